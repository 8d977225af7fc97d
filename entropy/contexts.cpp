/*
 * Lays out an encoder's CABAC context models and sets their starting states. A compile-time table,
 * layout_order, gives each syntax element's set its size, initial values and place in one flat
 * array. ctx_layout must run first on an entropy_enc, because it points the sets into that array;
 * ctx_init_slice then computes each state from the slice QP. The copy functions move states
 * between two encoders laid out this way, either all at once or one set at a time.
 */
#include "entropy/contexts.h"

#include <cstddef>
#include <cstring>

#include "entropy/cabac.h"

namespace nuvex {

namespace {

// Rows 0 and 1 belong to the predictive slice types, which are never coded:
// they hold 154 (pStateIdx 0 at every QP). Row 2 is the standard's initValue
// for initType 0 (I slices).
template <size_t N>
struct init_table {
    // Three rows of N values stored end to end, so row r starts at r * N.
    uint8_t v[3 * N];
};

// Runs at compile time, and N comes from the array's length. For a set of three, entries 0 to 5
// become 154 and entries 6 to 8 hold row2.
template <size_t N>
constexpr init_table<N> make_table(const uint8_t (&row2)[N])
{
    init_table<N> t{};
    for (size_t i = 0; i < 2 * N; i++)
        t.v[i] = 154;
    for (size_t i = 0; i < N; i++)
        t.v[2 * N + i] = row2[i];
    return t;
}

constexpr uint8_t split_cu_flag_r2[] = {139, 141, 157};
constexpr uint8_t cu_skip_flag_r2[] = {154, 154, 154};
constexpr uint8_t one_154_r2[] = {154};
constexpr uint8_t part_mode_r2[] = {184, 154, 154, 154};
constexpr uint8_t prev_intra_luma_pred_flag_r2[] = {184};
constexpr uint8_t intra_chroma_pred_mode_r2[] = {63, 139};
constexpr uint8_t five_154_r2[] = {154, 154, 154, 154, 154};
constexpr uint8_t two_154_r2[] = {154, 154};
constexpr uint8_t three_154_r2[] = {154, 154, 154};
constexpr uint8_t cbf_r2[] = {111, 141, 154, 154, 154, 94, 138, 182, 154, 154};
constexpr uint8_t coded_sub_block_flag_r2[] = {91, 171, 134, 141};
constexpr uint8_t sig_coeff_flag_r2[] = {
    111, 111, 125, 110, 110, 94, 124, 108, 124, 107, 125, 141, 179, 153, 125, 107, 125, 141, 179, 153, 125,
    107, 125, 141, 179, 153, 125, 140, 139, 182, 182, 152, 136, 152, 136, 153, 136, 139, 111, 136, 139, 111,
};
constexpr uint8_t last_sig_coeff_prefix_r2[] = {
    110, 110, 124, 125, 140, 153, 125, 127, 140, 109, 111, 143, 127, 111, 79,
    108, 123, 63, 154, 154, 154, 154, 154, 154, 154, 154, 154, 154, 154, 154,
};
constexpr uint8_t greater1_flag_r2[] = {
    140, 92, 137, 138, 140, 152, 138, 139, 153, 74, 149, 92, 139, 107, 122, 152, 140, 179, 166, 182, 140, 227, 122, 197,
};
constexpr uint8_t greater2_flag_r2[] = {138, 153, 136, 167, 152, 152};
constexpr uint8_t split_transform_flag_r2[] = {153, 138, 138};
constexpr uint8_t sao_merge_flag_r2[] = {153};
constexpr uint8_t sao_type_idx_r2[] = {200};
constexpr uint8_t transform_skip_flag_r2[] = {139, 139};

constexpr auto split_cu_flag_init = make_table(split_cu_flag_r2);
constexpr auto cu_skip_flag_init = make_table(cu_skip_flag_r2);
constexpr auto one_154_init = make_table(one_154_r2);
constexpr auto part_mode_init = make_table(part_mode_r2);
constexpr auto prev_intra_luma_pred_flag_init = make_table(prev_intra_luma_pred_flag_r2);
constexpr auto intra_chroma_pred_mode_init = make_table(intra_chroma_pred_mode_r2);
constexpr auto five_154_init = make_table(five_154_r2);
constexpr auto two_154_init = make_table(two_154_r2);
constexpr auto three_154_init = make_table(three_154_r2);
constexpr auto cbf_init = make_table(cbf_r2);
constexpr auto coded_sub_block_flag_init = make_table(coded_sub_block_flag_r2);
constexpr auto sig_coeff_flag_init = make_table(sig_coeff_flag_r2);
constexpr auto last_sig_coeff_prefix_init = make_table(last_sig_coeff_prefix_r2);   // x and y
constexpr auto greater1_flag_init = make_table(greater1_flag_r2);
constexpr auto greater2_flag_init = make_table(greater2_flag_r2);
constexpr auto split_transform_flag_init = make_table(split_transform_flag_r2);
constexpr auto sao_merge_flag_init = make_table(sao_merge_flag_r2);
constexpr auto sao_type_idx_init = make_table(sao_type_idx_r2);
constexpr auto transform_skip_flag_init = make_table(transform_skip_flag_r2);

// Shape of one context set: slot is its index in ctx_sets, and it owns num_sets * set_size
// consecutive models. init_values is a bare pointer, so the row length behind it must equal that
// product; ctx_init_set uses it to find the row. The cbf entry, 2 groups of 5, needs 10 values per
// row.
struct set_shape {
    int slot;
    int num_sets;
    int set_size;
    const uint8_t* init_values;
};

// In the order of the contexts array.
constexpr set_shape layout_order[NUM_CTX_SETS] = {
    {CTX_SPLIT_CU_FLAG, 1, 3, split_cu_flag_init.v},
    {CTX_CU_SKIP_FLAG, 1, 3, cu_skip_flag_init.v},
    {CTX_MERGE_FLAG, 1, 1, one_154_init.v},
    {CTX_MERGE_IDX, 1, 1, one_154_init.v},
    {CTX_PART_MODE, 1, 4, part_mode_init.v},
    {CTX_UNUSED_22, 1, 1, one_154_init.v},
    {CTX_PRED_MODE_FLAG, 1, 1, one_154_init.v},
    {CTX_PREV_INTRA_LUMA_PRED_FLAG, 1, 1, prev_intra_luma_pred_flag_init.v},
    {CTX_INTRA_CHROMA_PRED_MODE, 1, 2, intra_chroma_pred_mode_init.v},
    {CTX_INTER_PRED_IDC, 1, 5, five_154_init.v},
    {CTX_ABS_MVD_GREATER_FLAGS, 1, 2, two_154_init.v},
    {CTX_REF_IDX, 1, 2, two_154_init.v},
    {CTX_UNUSED_8, 1, 3, three_154_init.v},
    {CTX_CBF, 2, 5, cbf_init.v},
    {CTX_RQT_ROOT_CBF, 1, 1, one_154_init.v},
    {CTX_CODED_SUB_BLOCK_FLAG, 2, 2, coded_sub_block_flag_init.v},
    {CTX_SIG_COEFF_FLAG, 1, 42, sig_coeff_flag_init.v},
    {CTX_LAST_SIG_COEFF_X_PREFIX, 2, 15, last_sig_coeff_prefix_init.v},
    {CTX_LAST_SIG_COEFF_Y_PREFIX, 2, 15, last_sig_coeff_prefix_init.v},
    {CTX_COEFF_ABS_LEVEL_GREATER1_FLAG, 1, 24, greater1_flag_init.v},
    {CTX_COEFF_ABS_LEVEL_GREATER2_FLAG, 1, 6, greater2_flag_init.v},
    {CTX_MVP_FLAG, 1, 2, two_154_init.v},
    {CTX_SPLIT_TRANSFORM_FLAG, 1, 3, split_transform_flag_init.v},
    {CTX_SAO_MERGE_FLAG, 1, 1, sao_merge_flag_init.v},
    {CTX_SAO_TYPE_IDX, 1, 1, sao_type_idx_init.v},
    {CTX_TRANSFORM_SKIP_FLAG, 2, 1, transform_skip_flag_init.v},
    {CTX_UNUSED_26, 1, 1, one_154_init.v},
};

// Adds up the models of all sets, so that the assertion below stops the build when a set is added
// or resized without changing NUM_CONTEXT_MODELS. ctx_layout would otherwise hand out pointers
// past the end of the array, or leave models unused.
constexpr int total_models()
{
    int n = 0;
    for (const set_shape& s : layout_order)
        n += s.num_sets * s.set_size;
    return n;
}
static_assert(total_models() == NUM_CONTEXT_MODELS, "context layout must cover 186 models");

// The models from the coded_sub_block_flag set to the end of the residual
// sets, if those sets follow it one after another.
constexpr int residual_span()
{
    int first = 0;
    // If the slot were missing from the table, the index would run off its end, which a constant
    // expression does not allow, so the build would fail.
    while (layout_order[first].slot != CTX_CODED_SUB_BLOCK_FLAG)
        first++;
    int n = 0;
    // Checks the six entries from there on; their order among themselves is free, but a foreign
    // slot returns -1, which fails the assertion. The sum is 4 + 42 + 30 + 30 + 24 + 6 = 136
    // models.
    for (int i = first; i < first + 6; i++) {
        const int slot = layout_order[i].slot;
        if (slot != CTX_CODED_SUB_BLOCK_FLAG && slot != CTX_SIG_COEFF_FLAG && slot != CTX_LAST_SIG_COEFF_X_PREFIX &&
            slot != CTX_LAST_SIG_COEFF_Y_PREFIX && slot != CTX_COEFF_ABS_LEVEL_GREATER1_FLAG &&
            slot != CTX_COEFF_ABS_LEVEL_GREATER2_FLAG)
            return -1;
        n += layout_order[i].num_sets * layout_order[i].set_size;
    }
    return n;
}
static_assert(residual_span() == RESIDUAL_SPAN_MODELS, "the residual sets must lie together");

} // namespace

// Hands out the contexts array front to back in layout_order, which need not follow the slot
// numbers. The models pointers refer to e's own array, so each encoder needs its own call. Model
// states are not touched here.
void ctx_layout(entropy_enc* e)
{
    context_model* next = e->contexts;
    for (const set_shape& s : layout_order) {
        ctx_set* set = &e->ctx_sets[s.slot];
        set->models = next;
        set->set_size = s.set_size;
        set->num_sets = s.num_sets;
        set->count = s.num_sets * s.set_size;
        set->init_values = s.init_values;
        next += set->count;
    }
}

void ctx_init_slice(entropy_enc* e, int slice_type, int qp)
{
    // Row 2 serves I slices (slice_type 2); no other slice type is ever coded,
    // so there is no other row to choose.
    (void)slice_type;
    const int init_type = 2;
    for (int slot = 0; slot < NUM_CTX_SETS; slot++)
        ctx_init_set(&e->ctx_sets[slot], init_type, qp);
}

void ctx_init_set(ctx_set* set, int init_type, int qp)
{
    // count covers all groups of the set, so the row holds one value for each model and init_type
    // must be 0, 1 or 2.
    const uint8_t* row = set->init_values + init_type * set->count;
    for (int i = 0; i < set->count; i++)
        set->models[i].state = ctx_init_state(qp, row[i]);
}

// H.265 9.3.2.2: m = slopeIdx * 5 - 45, n = (offsetIdx << 3) - 16,
// preCtxState = Clip3(1, 126, ((m * QP) >> 4) + n).
uint8_t ctx_init_state(int qp, int init_value)
{
    // For init_value 139 at QP 30: slope is 8 * 5 - 45 = -5 and offset is 88 - 16 = 72. The shift
    // rounds down, so -150 >> 4 is -10 and pre is 62. That is below 64, so the likely bin is 0
    // with p_state 63 - 62 = 1, and the state is 2.
    int slope = (init_value >> 4) * 5 - 45;
    int offset = ((init_value & 15) << 3) - 16;
    int pre = ((slope * qp) >> 4) + offset;
    // The clamp keeps p_state within 0..62 on both sides: pre 1 gives 63 - 1 and pre 126 gives 126
    // - 64.
    pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
    int val_mps = pre >= 64;
    int p_state = val_mps ? pre - 64 : 63 - pre;
    // Packs the probability index above the most probable bin value in bit 0. Code that prices a
    // bin by XORing it into the state, such as cu_split_syntax_cost, depends on this layout. Value
    // 154 has slope 0 and pre 64, so it gives state 1 at any QP.
    return (uint8_t)((p_state << 1) | val_mps);
}

// Copies the states only and leaves dst's ctx_sets pointing at its own models. This works because
// ctx_layout gives every encoder the same order.
void ctx_copy_all(const entropy_enc* src, entropy_enc* dst)
{
    memcpy(dst->contexts, src->contexts, sizeof(context_model) * NUM_CONTEXT_MODELS);
}

// The length comes from src, so dst must have at least as many models; passing the same slot of
// two laid-out encoders ensures that.
void ctx_copy_set(const ctx_set* src, ctx_set* dst)
{
    for (int i = 0; i < src->count; i++)
        dst->models[i] = src->models[i];
}

}  // namespace nuvex
