/*
 * Checks how CABAC context models are initialised, laid out and copied. An encoder from
 * entropy_create holds one flat contexts array plus ctx_sets, descriptors whose models pointers
 * lead into that array and whose init_values lead to the initial values. The step from QP and
 * value to state is checked first with worked numbers, then serves as the reference for a whole
 * slice start. The layout test pins set order and sizes, on which the index range in the copy test
 * depends.
 */
#include <gtest/gtest.h>

#include "entropy/cabac.h"
#include "entropy/contexts.h"

using namespace nuvex;

namespace {

struct enc_fixture {
    entropy_enc* e = entropy_create(ENTROPY_CODER);
    ~enc_fixture() { entropy_release(e); }
    const ctx_set& set(int slot) const { return e->ctx_sets[slot]; }
    // Rows of the table are count values long, so row 2 starts at 2 * count; with 3 split_cu_flag
    // models, i = 1 reads entry 7.
    uint8_t row2(int slot, int i) const { return set(slot).init_values[2 * set(slot).count + i]; }
};

} // namespace

TEST(ContextInit, StateFromInitValue)
{
    // The state is 2 * pStateIdx + valMps. Value 63 at QP 32: slope 3 * 5 - 45 = -30 and offset 15
    // * 8 - 16 = 104 give pre = (-30 * 32 >> 4) + 104 = 44; below 64 means valMps 0, pStateIdx 63
    // - 44 = 19, state 38.
    struct { int qp, value, state; } cases[] = {
        {0, 154, 1}, {26, 154, 1}, {51, 154, 1},        // pre 64: pStateIdx 0, valMps 1
        {32, 63, 38},                                   // pre 44
        {0, 184, 30}, {51, 184, 31},                    // pre 48, pre 79
        {32, 139, 2}, {32, 141, 29}, {32, 157, 49},     // split_cu_flag at QP 32
        {1, 63, 77},                                    // (-30 >> 4) = -2: arithmetic shift, pre 102
        {51, 255, 125}, {0, 255, 81},                   // pre 199 -> 126 at QP 51; 104 at QP 0
        {0, 0, 124}, {51, 0, 124},                      // pre below 1 -> 1: pStateIdx 62, valMps 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctx_init_state(c.qp, c.value), c.state) << "QP " << c.qp << " value " << c.value;
}

TEST(ContextInit, SliceInitialisesEveryModel)
{
    for (int qp : {0, 32, 51}) {
        enc_fixture f;
        // Initialisation cannot produce 0xEE, its largest state being 2 * 62 + 1 = 125, so a model
        // still holding it was missed.
        for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
            f.e->contexts[i] = {0xEE};
        ctx_init_slice(f.e, 2, qp);
        for (int slot = 0; slot < NUM_CTX_SETS; slot++)
            for (int i = 0; i < f.set(slot).count; i++) {
                const context_model& m = f.set(slot).models[i];
                EXPECT_EQ(m.state, ctx_init_state(qp, f.row2(slot, i))) << "slot " << slot << " model " << i;
            }
        for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
            ASSERT_NE(f.e->contexts[i].state, 0xEE) << "model " << i << " belongs to no set";
        // Fixed numbers, so an error shared by ctx_init_slice and ctx_init_state shows too. Models
        // 0 to 2 are split_cu_flag (139, 141, 157); model 15 is the first of
        // intra_chroma_pred_mode (63).
        if (qp == 32) {
            EXPECT_EQ(f.e->contexts[0].state, 2);
            EXPECT_EQ(f.e->contexts[1].state, 29);
            EXPECT_EQ(f.e->contexts[2].state, 49);
            EXPECT_EQ(f.e->contexts[15].state, 38);
        }
    }
}

TEST(ContextLayout, SetsTileTheModelArray)
{
    // In the order of the contexts array: slot, size, sub-sets, first and last
    // value of row 2.
    struct { int slot, set_size, num_sets, first_value, last_value; } rows[] = {
        {CTX_SPLIT_CU_FLAG, 3, 1, 139, 157}, {CTX_CU_SKIP_FLAG, 3, 1, 154, 154},
        {CTX_MERGE_FLAG, 1, 1, 154, 154}, {CTX_MERGE_IDX, 1, 1, 154, 154},
        {CTX_PART_MODE, 4, 1, 184, 154}, {CTX_UNUSED_22, 1, 1, 154, 154},
        {CTX_PRED_MODE_FLAG, 1, 1, 154, 154}, {CTX_PREV_INTRA_LUMA_PRED_FLAG, 1, 1, 184, 184},
        {CTX_INTRA_CHROMA_PRED_MODE, 2, 1, 63, 139}, {CTX_INTER_PRED_IDC, 5, 1, 154, 154},
        {CTX_ABS_MVD_GREATER_FLAGS, 2, 1, 154, 154}, {CTX_REF_IDX, 2, 1, 154, 154},
        {CTX_UNUSED_8, 3, 1, 154, 154}, {CTX_CBF, 5, 2, 111, 154},
        {CTX_RQT_ROOT_CBF, 1, 1, 154, 154}, {CTX_CODED_SUB_BLOCK_FLAG, 2, 2, 91, 141},
        {CTX_SIG_COEFF_FLAG, 42, 1, 111, 111}, {CTX_LAST_SIG_COEFF_X_PREFIX, 15, 2, 110, 154},
        {CTX_LAST_SIG_COEFF_Y_PREFIX, 15, 2, 110, 154}, {CTX_COEFF_ABS_LEVEL_GREATER1_FLAG, 24, 1, 140, 197},
        {CTX_COEFF_ABS_LEVEL_GREATER2_FLAG, 6, 1, 138, 152}, {CTX_MVP_FLAG, 2, 1, 154, 154},
        {CTX_SPLIT_TRANSFORM_FLAG, 3, 1, 153, 138}, {CTX_SAO_MERGE_FLAG, 1, 1, 153, 153},
        {CTX_SAO_TYPE_IDX, 1, 1, 200, 200}, {CTX_TRANSFORM_SKIP_FLAG, 1, 2, 139, 139},
        {CTX_UNUSED_26, 1, 1, 154, 154},
    };
    static_assert(sizeof rows / sizeof rows[0] == NUM_CTX_SETS);
    enc_fixture f;
    // Index where the next set must start. It grows with each row, so a set that overlaps, leaves
    // a gap or is listed twice fails the start check.
    int first = 0;
    for (const auto& r : rows) {
        const ctx_set& s = f.set(r.slot);
        EXPECT_EQ(s.models - f.e->contexts, first) << "slot " << r.slot;
        EXPECT_EQ(s.set_size, r.set_size) << "slot " << r.slot;
        EXPECT_EQ(s.num_sets, r.num_sets) << "slot " << r.slot;
        EXPECT_EQ(s.count, r.set_size * r.num_sets) << "slot " << r.slot;
        EXPECT_EQ(f.row2(r.slot, 0), r.first_value) << "slot " << r.slot;
        EXPECT_EQ(f.row2(r.slot, s.count - 1), r.last_value) << "slot " << r.slot;
        first += r.set_size * r.num_sets;
    }
    EXPECT_EQ(first, NUM_CONTEXT_MODELS);
    EXPECT_EQ(NUM_CONTEXT_MODELS, 186);

    // Indexes run on through the sub-sets: CTX_CBF has 5 models in each, so index 5 is the first
    // of the second.
    struct { int slot, index, value; } inner[] = {
        {CTX_CBF, 5, 94}, {CTX_CBF, 7, 182}, {CTX_CBF, 8, 154}, {CTX_CODED_SUB_BLOCK_FLAG, 1, 171},
        {CTX_SIG_COEFF_FLAG, 27, 140}, {CTX_SIG_COEFF_FLAG, 28, 139}, {CTX_LAST_SIG_COEFF_X_PREFIX, 14, 79},
        {CTX_LAST_SIG_COEFF_X_PREFIX, 17, 63}, {CTX_LAST_SIG_COEFF_X_PREFIX, 18, 154},
        {CTX_COEFF_ABS_LEVEL_GREATER1_FLAG, 21, 227}, {CTX_COEFF_ABS_LEVEL_GREATER2_FLAG, 3, 167},
    };
    for (const auto& v : inner)
        EXPECT_EQ(f.row2(v.slot, v.index), v.value) << "slot " << v.slot << " index " << v.index;

    // The two last-position sets share one table but own separate models.
    EXPECT_EQ(f.set(CTX_LAST_SIG_COEFF_X_PREFIX).init_values, f.set(CTX_LAST_SIG_COEFF_Y_PREFIX).init_values);
    EXPECT_EQ(f.set(CTX_LAST_SIG_COEFF_X_PREFIX).models - f.e->contexts, 86);
    EXPECT_EQ(f.set(CTX_LAST_SIG_COEFF_Y_PREFIX).models - f.e->contexts, 116);
}

TEST(ContextCopy, AllAndOneSet)
{
    enc_fixture src, dst;
    for (int i = 0; i < NUM_CONTEXT_MODELS; i++) {
        // No source state in the sig_coeff_flag range comes out as 0x7E, so a model left uncopied
        // there is noticed.
        src.e->contexts[i] = {(uint8_t)((i * 37) & 0x7F)};
        dst.e->contexts[i] = {0x7E};
    }
    ctx_copy_set(&src.set(CTX_SIG_COEFF_FLAG), &dst.e->ctx_sets[CTX_SIG_COEFF_FLAG]);
    for (int i = 0; i < NUM_CONTEXT_MODELS; i++) {
        // The sets before CTX_SIG_COEFF_FLAG add up to 44 models and it has 42, hence 44 to 85.
        bool in_set = i >= 44 && i < 86;
        const context_model& want = in_set ? src.e->contexts[i] : context_model{0x7E};
        EXPECT_EQ(dst.e->contexts[i].state, want.state)
            << "after ctx_copy_set, model " << i;
    }
    ctx_copy_all(src.e, dst.e);
    for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
        EXPECT_EQ(dst.e->contexts[i].state, src.e->contexts[i].state)
            << "after ctx_copy_all, model " << i;
    // Copying the models pointers along with the states would leave dst's sets pointing into src's
    // array.
    EXPECT_EQ(dst.set(CTX_SPLIT_CU_FLAG).models, dst.e->contexts) << "descriptors stay the owner's";
}
