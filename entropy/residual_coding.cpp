#include "entropy/residual_coding.h"

#include <cstring>

#include "analysis/partition_tree.h"
#include "bitstream/parameter_sets.h"
#include "encoder/worker.h"
#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "picture/wnd.h"
#include "transform/tables.h"

const uint8_t last_group_idx[32] = {
    0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9,
};

const uint8_t last_min_in_group[10] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24};

const uint8_t ctxIndMap[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};

const uint32_t group_scan_2x2[4][4] = {
    {0, 0, 0, 0},
    {0, 1, 2, 3},   // horizontal: groups row by row
    {0, 2, 1, 3},   // vertical: column by column
    {0, 2, 1, 3},   // up-right diagonal
};

int sig_ctx(int pattern, int scan_kind, int x, int y, int log2_size, int component)
{
    if (x + y == 0)
        return 0;
    if (log2_size == 2)
        return ctxIndMap[4 * y + x];
    const int xp = x & 3;
    const int yp = y & 3;
    int ctx;
    switch (pattern) {
    case 0:
        ctx = xp + yp == 0 ? 2 : (xp + yp <= 2 ? 1 : 0);
        break;
    case 1:
        ctx = yp == 0 ? 2 : (yp == 1 ? 1 : 0);
        break;
    case 2:
        ctx = xp == 0 ? 2 : (xp == 1 ? 1 : 0);
        break;
    default:
        ctx = 2;
        break;
    }
    if (component == 0) {
        if ((x >> 2) + (y >> 2) > 0)
            ctx += 3;
        if (log2_size == 3)
            return ctx + (scan_kind == SCAN_DIAGONAL ? 9 : 15);
        return ctx + 21;
    }
    return ctx + (log2_size == 3 ? 9 : 12);
}

namespace {

// sig_coeff_flag ctxInc inside a coefficient group of a block larger than
// 4x4, by the group's raster position (yp * 4 + xp), for each pattern of the
// right and below coded_sub_block_flags (9.3.4.2.5).
const uint8_t group_sig_ctx[4][16] = {
    {2, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0},
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
};

// The sig_coeff_flag ctxInc of the 16 positions of group i in scan order, as
// sig_ctx gives them: every scan walks each group by the 4x4 scan of its kind
// (scan4, raster indices), so only the group's pattern and whether it is the
// DC group vary within a block.
void group_sig_contexts(uint8_t* ctx, const uint32_t* scan4, int pattern, int i, int kind, int log2n, int luma)
{
    if (log2n == 2) {
        for (int j = 0; j < 16; j++)
            ctx[j] = ctxIndMap[scan4[j]];
        return;
    }
    int offset;
    if (luma)
        offset = (i > 0 ? 3 : 0) + (log2n == 3 ? (kind == SCAN_DIAGONAL ? 9 : 15) : 21);
    else
        offset = log2n == 3 ? 9 : 12;
    const uint8_t* row = group_sig_ctx[pattern];
    for (int j = 0; j < 16; j++)
        ctx[j] = (uint8_t)(row[scan4[j]] + offset);
    if (i == 0)
        ctx[0] = 0;   // the DC coefficient has a context of its own
}

// The bins of a residual block: through the entropy slots, or priced inline
// when the slots are the estimator's (the rate estimation of every candidate
// block), which saves an indirect call per bin. The priced bins gather their
// cost and count in registers and add them to the estimator at the end.
struct slot_bins {
    entropy_enc* e;
    void bin(context_model* c, int b) { e->ops.encode_bin(e, c, b); }
    void bypass(uint32_t value, int n) { e->ops.encode_bypass_bins(e, value, n); }
    void flush() {}
};

struct priced_bins {
    cabac_state* s;
    int32_t step;
    uint32_t frac_bits = 0;
    int32_t bins = 0;
    explicit priced_bins(cabac_state* state) : s(state), step(state->bin_count_step) {}
    void bin(context_model* c, int b)
    {
        bins++;
        frac_bits += estimator_price_bin(c, b);
    }
    void bypass(uint32_t, int n)
    {
        bins += n;
        frac_bits += 32768u * (uint32_t)n;
    }
    void flush()
    {
        s->bin_count += bins * step;
        s->frac_bits += frac_bits;
    }
};

// One truncated-unary last_sig_coeff prefix: value ones, and the closing zero
// unless value is the largest prefix of the block.
template <typename Bins>
void code_last_prefix(Bins& bins, context_model* models, int value, int max_value, int offset, int shift)
{
    for (int i = 0; i < value; i++)
        bins.bin(models + offset + (i >> shift), 1);
    if (value < max_value)
        bins.bin(models + offset + (value >> shift), 0);
}

template <typename Bins>
void code_abs_level_remaining_with(Bins& bins, uint32_t value, int rice)
{
    if (value < (3u << rice)) {
        // Truncated Rice: prefix ones and a zero, then rice bits, at most 8 bins.
        const uint32_t prefix = value >> rice;
        const uint32_t code = (((1u << (prefix + 1)) - 2) << rice) | (value & ((1u << rice) - 1));
        bins.bypass(code, (int)prefix + 1 + rice);
        return;
    }
    // Past three prefix ones the code continues as Exp-Golomb of order rice + 1;
    // len ends as the suffix length.
    value -= 3u << rice;
    int len = rice;
    while (value >= (1u << len)) {
        value -= 1u << len;
        len++;
    }
    const int ones = len - rice + 3;
    bins.bypass((1u << (ones + 1)) - 2, ones + 1);
    bins.bypass(value, len);
}

template <typename Bins>
void code_residual_with(Bins& bins, enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu,
                        const cu_partition_info* t, int component, int a);

} // namespace

void last_prefix_contexts(int log2_size, int component, int* offset, int* shift)
{
    if (component == 0) {
        *offset = 3 * (log2_size - 2) + ((log2_size - 1) >> 2);
        *shift = (log2_size + 1) >> 2;
    } else {
        *offset = CHROMA_LAST;
        *shift = log2_size - 2;
    }
}

namespace {

template <typename Bins>
void code_last_pos_with(Bins& bins, entropy_enc* e, int x, int y, int width, int height, int log2_width,
                        int log2_height, int component, int scan_kind)
{
    // The vertical scan codes the last position transposed.
    if (scan_kind == SCAN_VERTICAL) {
        const int t = x;
        x = y;
        y = t;
    }
    int offset_x, offset_y, shift_x, shift_y;
    last_prefix_contexts(log2_width, component, &offset_x, &shift_x);
    last_prefix_contexts(log2_height, component, &offset_y, &shift_y);
    const int px = last_group_idx[x];
    const int py = last_group_idx[y];
    code_last_prefix(bins, e->ctx_sets[CTX_LAST_SIG_COEFF_X_PREFIX].models, px, last_group_idx[width - 1], offset_x,
                     shift_x);
    code_last_prefix(bins, e->ctx_sets[CTX_LAST_SIG_COEFF_Y_PREFIX].models, py, last_group_idx[height - 1], offset_y,
                     shift_y);
    if (px > 3)
        bins.bypass((uint32_t)(x - last_min_in_group[px]), (px - 2) >> 1);
    if (py > 3)
        bins.bypass((uint32_t)(y - last_min_in_group[py]), (py - 2) >> 1);
}

} // namespace

void code_coeff_abs_level_remaining(entropy_enc* e, uint32_t value, int rice)
{
    slot_bins bins{e};
    code_abs_level_remaining_with(bins, value, rice);
}

void code_last_pos(entropy_enc* e, int x, int y, int width, int height, int log2_width, int log2_height,
                   int component, int scan_kind)
{
    slot_bins bins{e};
    code_last_pos_with(bins, e, x, y, width, height, log2_width, log2_height, component, scan_kind);
}

void code_residual(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* t,
                   int component, int a)
{
    if (entropy_prices_bins(e)) {
        priced_bins bins(e->coder);
        code_residual_with(bins, worker, e, ctu, t, component, a);
        bins.flush();
    } else {
        slot_bins bins{e};
        code_residual_with(bins, worker, e, ctu, t, component, a);
    }
}

namespace {

template <typename Bins>
void code_residual_with(Bins& bins, enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu,
                        const cu_partition_info* t, int component, int a)
{
    const int luma = component == 0;
    // 4:2:0 chroma is never split below 4x4: a 4x4 luma block carries the
    // chroma block of its 8x8 parent.
    if (!luma && t->size_chroma < 3)
        t = t->parent;
    const int log2n = (luma ? worker->max_cu_size_log2 : worker->max_cu_size_log2_chroma) - t->depth;
    const int n = 1 << log2n;
    const int abs_index = t->abs_index;
    const int16_t* level =
        wnd_ptr16(ctu->quant_wnds, component, 0, 0) + (luma ? 16 : 4) * abs_index + a * worker->ctu_width[component];

    int mode, luma_mode = 0;
    if (luma) {
        mode = ctu->luma_mode[abs_index];
    } else {
        mode = ctu->chroma_mode[abs_index];
        // The derived chroma mode follows the CU's first prediction block.
        int units = worker->num_4x4_in_ctu >> (2 * ctu->pred_depth[abs_index]);
        if (units < 1)
            units = 1;
        luma_mode = ctu->luma_mode[abs_index & ~(units - 1)];
    }
    const int kind = get_scan_index(ctu->analysis_done == 1, luma, n, mode, luma_mode);
    const uint32_t* scan = worker->tables->coef_scan[kind][log2n - 1];
    const uint32_t* scan4 = worker->tables->coef_scan[kind][1];
    const uint32_t* group_scan;
    if (log2n <= 3)
        group_scan = group_scan_2x2[kind];
    else if (log2n == 4)
        group_scan = worker->tables->coef_scan[kind][1];
    else
        group_scan = diag_scan_8x8;

    // Every scan visits the 4x4 coefficient groups one after another in the
    // order of group_scan, so the groups are marked from their rows in raster
    // order (four levels per 64-bit load), the last group is the last marked
    // one in group_scan, and only that group is searched for the last level.
    const int groups_log2 = log2n - 2;
    const int groups_side = 1 << groups_log2;
    const int num_groups = 1 << (2 * groups_log2);
    uint8_t* group_flag = worker->byte_scratch;
    for (int gy = 0; gy < groups_side; gy++) {
        const int16_t* rows = level + 4 * gy * n;
        for (int gx = 0; gx < groups_side; gx++) {
            uint64_t r0, r1, r2, r3;
            memcpy(&r0, rows + 4 * gx, 8);
            memcpy(&r1, rows + n + 4 * gx, 8);
            memcpy(&r2, rows + 2 * n + 4 * gx, 8);
            memcpy(&r3, rows + 3 * n + 4 * gx, 8);
            group_flag[(gy << groups_log2) + gx] = (r0 | r1 | r2 | r3) != 0;
        }
    }
    int last_group = num_groups - 1;
    while (last_group >= 0 && !group_flag[group_scan[last_group]])
        last_group--;
    if (last_group < 0)
        return;
    int last_k = 16 * last_group + 15;
    while (level[scan[last_k]] == 0)
        last_k--;
    const uint32_t last_pos = scan[last_k];

    code_last_pos_with(bins, e, (int)(last_pos & (n - 1)), (int)(last_pos >> log2n), n, n, log2n, log2n, component, kind);

    context_model* csbf_models = e->ctx_sets[CTX_CODED_SUB_BLOCK_FLAG].models + (luma ? 0 : CHROMA_CSBF);
    context_model* sig_models = e->ctx_sets[CTX_SIG_COEFF_FLAG].models + (luma ? 0 : CHROMA_SIG);
    context_model* g1_models = e->ctx_sets[CTX_COEFF_ABS_LEVEL_GREATER1_FLAG].models + (luma ? 0 : CHROMA_GREATER1);
    context_model* g2_models = e->ctx_sets[CTX_COEFF_ABS_LEVEL_GREATER2_FLAG].models + (luma ? 0 : CHROMA_GREATER2);
    const int hiding = worker->pps->sign_data_hiding_enabled_flag;
    uint16_t* abs_level = (uint16_t*)worker->quant_scratch;

    int c1 = 1;   // greater1Ctx, carried into the next group's ctxSet
    for (int i = last_group; i >= 0; i--) {
        int num_nz = 0;
        uint32_t signs = 0;
        int last = -1, first = 0;   // highest and lowest significant scan positions
        int k = 16 * i + 15;
        if (i == last_group) {
            const int v = level[last_pos];
            abs_level[0] = (uint16_t)(v < 0 ? -v : v);
            signs = v < 0;
            num_nz = 1;
            first = last = last_k;
            k = last_k - 1;
        }

        const int g = (int)group_scan[i];
        const int gx = g & (groups_side - 1);
        const int gy = g >> groups_log2;
        const int right = gx < groups_side - 1 ? group_flag[g + 1] : 0;
        const int below = gy < groups_side - 1 ? group_flag[g + groups_side] : 0;
        // coded_sub_block_flag is inferred 1 for the DC group and the last group.
        if (i != last_group && i != 0) {
            bins.bin(csbf_models + (right | below), group_flag[g]);
            if (!group_flag[g])
                continue;
        }

        const int pattern = right + 2 * below;
        const int group_start = 16 * i;
        uint8_t sig_inc[16];
        group_sig_contexts(sig_inc, scan4, pattern, i, kind, log2n, luma);
        for (; k >= group_start; k--) {
            const uint32_t pos = scan[k];
            const int v = level[pos];
            // The group's first sig_coeff_flag is inferred 1 when the coded
            // coded_sub_block_flag found no other coefficient.
            if (k != group_start || i == 0 || i == last_group || num_nz != 0)
                bins.bin(sig_models + sig_inc[k - group_start], v != 0);
            if (v != 0) {
                abs_level[num_nz++] = (uint16_t)(v < 0 ? -v : v);
                signs = 2 * signs + (v < 0);
                if (last < 0)
                    last = k;
                first = k;
            }
        }
        if (num_nz == 0)
            continue;

        int ctx_set = (luma && i > 0) ? 2 : 0;
        if (c1 == 0)
            ctx_set++;
        c1 = 1;
        int first_g1 = -1;
        const int num_flags = num_nz < 8 ? num_nz : 8;
        for (int j = 0; j < num_flags; j++) {
            const int g1 = abs_level[j] > 1;
            bins.bin(g1_models + 4 * ctx_set + c1, g1);
            if (g1) {
                c1 = 0;
                if (first_g1 < 0)
                    first_g1 = j;
            } else if (c1 > 0 && c1 < 3) {
                c1++;
            }
        }
        if (first_g1 >= 0)
            bins.bin(g2_models + ctx_set, abs_level[first_g1] > 2);

        // With sign data hiding the sign of the lowest scan position is left to
        // the parity of the group's sum of levels, which the quantiser set.
        if (hiding && last - first > 3)
            bins.bypass(signs >> 1, num_nz - 1);
        else
            bins.bypass(signs, num_nz);

        if (first_g1 >= 0 || num_nz > 8) {
            int rice = 0;
            int before_g2 = 1;   // the level carrying coeff_abs_level_greater2_flag is still ahead
            for (int j = 0; j < num_nz; j++) {
                const int v = abs_level[j];
                const int base = j < 8 ? 2 + before_g2 : 1;
                if (v >= base) {
                    code_abs_level_remaining_with(bins, (uint32_t)(v - base), rice);
                    if (v > (3 << rice) && rice < 4)
                        rice++;
                }
                if (v >= 2)
                    before_g2 = 0;
            }
        }
    }
}

} // namespace
