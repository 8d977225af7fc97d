#include "transform/quant.h"

#include <cassert>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bitstream/parameter_sets.h"
#include "encoder/worker.h"
#include "entropy/residual_coding.h"
#include "kernels/kernel_funcs.h"
#include "transform/rdoq.h"
#include "transform/tables.h"

namespace nuvex {

namespace {

// matrixId of the block: component, plus 3 for inter blocks; 32x32 blocks
// have only the luma intra (0) and inter (1) matrices.
int list_index(int size_index, int component, int is_intra)
{
    if (size_index == 3)
        return is_intra ? 0 : 1;
    return component + (is_intra ? 0 : 3);
}

int block_log2(const enc_thread_ctx* worker, int depth, int component)
{
    return worker->max_cu_size_log2 - depth - (component ? 1 : 0);
}

int16_t clip16(int32_t v)
{
    return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Lowest cost of changing one level of the group p[0..15] by one, where
// sign_bit is the sign the group's parity must give and the scan may only
// go up to last (the group of the block's last level) or to 15. Levels and
// remainders fall randomly, so each position's cost is selected without
// branches; the scan runs from last down and keeps the first of equal costs.
void fix_group_parity(int16_t* levels, const int16_t* coeffs, const uint32_t* p, const int16_t* rem, int first_nz,
                      int last, int sign_bit)
{
    int min_cost = INT_MAX, min_pos = -1, change = 0;
    for (int n = last; n >= 0; n--) {
        const int pos = (int)p[n];
        const int d = rem[pos];
        const int level = levels[pos];
        // Up by one (cost -d) for a zero level or a level rounded down
        // (d > 0), else down by one (cost d). A level going down must not
        // vanish where it carries the hidden sign; a new first level must
        // have the sign the parity encodes. All of it in 0/1 arithmetic and
        // masks, which the compiler keeps free of branches.
        const int nz = level != 0;
        const int up = (nz ^ 1) | (d > 0);
        const int barred = (nz & (up ^ 1) & (n == first_nz) & ((level == 1) | (level == -1))) |
                           ((nz ^ 1) & (n < first_nz) & ((coeffs[pos] < 0) ^ sign_bit));
        const int cost = barred ? INT_MAX : (d ^ -up) + up;   // -d when up, else d
        const int better = -(cost < min_cost);
        min_cost = (cost & better) | (min_cost & ~better);
        change = ((2 * up - 1) & better) | (change & ~better);
        min_pos = (pos & better) | (min_pos & ~better);
    }
    if (min_pos < 0)
        return;
    if (levels[min_pos] == 32767 || levels[min_pos] == -32768)
        change = -1;
    if (coeffs[min_pos] < 0)
        levels[min_pos] = (int16_t)(levels[min_pos] - change);
    else
        levels[min_pos] = (int16_t)(levels[min_pos] + change);
}

#if defined(__SSE2__)

// The four rows of four of a group at top_left (row stride width) as two
// vectors of eight, raster order.
struct group_rows {
    __m128i r01, r23;
};
inline group_rows load_group(const int16_t* top_left, int width)
{
    return {_mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)top_left),
                               _mm_loadl_epi64((const __m128i*)(top_left + width))),
            _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(top_left + 2 * width)),
                               _mm_loadl_epi64((const __m128i*)(top_left + 3 * width)))};
}

// The raster-order mask of the lanes of r where a 16-bit lane is all ones.
inline uint32_t lane_mask(group_rows r)
{
    return (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(r.r01, r.r23));
}

// The smallest signed lane of two vectors.
inline int min_lane(__m128i a, __m128i b)
{
    __m128i m = _mm_min_epi16(a, b);
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_min_epi16(m, _mm_shufflelo_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return (int16_t)_mm_cvtsi128_si32(m);
}

// fix_group_parity over the group's 16 positions at once: each lane's cost
// as there, packed with its scan position into one 16-bit key (cost * 16 +
// 15 - n, so that the smallest key is the lowest cost and, among equal
// costs, the highest scan position, which the scan from last down keeps),
// barred lanes and those past last at the largest key. Remainders beyond
// +-2046 (RDOQ's, for levels kept far below their rounding) do not fit
// the key: such groups take the scalar form.
void fix_group_parity_lanes(int16_t* levels, const int16_t* coeffs, const uint32_t* p, const int16_t* rem, int width,
                            const uint8_t* scan_pos, int first_nz, int last, int sign_bit)
{
    const group_rows lv = load_group(levels + p[0], width);
    const group_rows d = load_group(rem + p[0], width);
    const group_rows c = load_group(coeffs + p[0], width);
    const __m128i limit = _mm_set1_epi16(2046);
    const __m128i wide = _mm_or_si128(
        _mm_or_si128(_mm_cmpgt_epi16(d.r01, limit), _mm_cmpgt_epi16(d.r23, limit)),
        _mm_or_si128(_mm_cmplt_epi16(d.r01, _mm_sub_epi16(_mm_setzero_si128(), limit)),
                     _mm_cmplt_epi16(d.r23, _mm_sub_epi16(_mm_setzero_si128(), limit))));
    if (_mm_movemask_epi8(wide)) {
        fix_group_parity(levels, coeffs, p, rem, first_nz, last, sign_bit);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i pos8 = _mm_loadu_si128((const __m128i*)scan_pos);
    const __m128i n_lanes[2] = {_mm_unpacklo_epi8(pos8, zero), _mm_unpackhi_epi8(pos8, zero)};
    const __m128i first = _mm_set1_epi16((int16_t)first_nz);
    const __m128i last_v = _mm_set1_epi16((int16_t)last);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i sign = _mm_set1_epi16((int16_t)-sign_bit);
    const __m128i barred_key = _mm_set1_epi16(0x7FFF);
    const __m128i lv_r[2] = {lv.r01, lv.r23}, d_r[2] = {d.r01, d.r23}, c_r[2] = {c.r01, c.r23};
    __m128i key[2];
    for (int h = 0; h < 2; h++) {
        const __m128i n = n_lanes[h];
        const __m128i is_zero = _mm_cmpeq_epi16(lv_r[h], zero);
        const __m128i up = _mm_or_si128(is_zero, _mm_cmpgt_epi16(d_r[h], zero));
        const __m128i at_first = _mm_cmpeq_epi16(n, first);
        const __m128i unit = _mm_or_si128(_mm_cmpeq_epi16(lv_r[h], one),
                                          _mm_cmpeq_epi16(lv_r[h], _mm_sub_epi16(zero, one)));
        // A level going down from +-1 where the hidden sign sits.
        const __m128i vanishes = _mm_andnot_si128(up, _mm_and_si128(at_first, unit));
        // A new first level of the wrong sign.
        const __m128i wrong_sign = _mm_xor_si128(_mm_cmplt_epi16(c_r[h], zero), sign);
        const __m128i new_first = _mm_and_si128(is_zero, _mm_and_si128(_mm_cmplt_epi16(n, first), wrong_sign));
        const __m128i out = _mm_or_si128(_mm_or_si128(vanishes, new_first), _mm_cmpgt_epi16(n, last_v));
        // -d when up, else d.
        const __m128i cost = _mm_sub_epi16(_mm_xor_si128(d_r[h], up), up);
        const __m128i k = _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(cost, 4), _mm_set1_epi16(15)), n);
        key[h] = _mm_or_si128(_mm_and_si128(out, barred_key), _mm_andnot_si128(out, k));
    }
    const int best = min_lane(key[0], key[1]);
    if (best == 0x7FFF)
        return;
    const int min_pos = (int)p[15 - (best & 15)];
    const int level = levels[min_pos];
    int change = level == 0 || rem[min_pos] > 0 ? 1 : -1;
    if (level == 32767 || level == -32768)
        change = -1;
    levels[min_pos] = (int16_t)(coeffs[min_pos] < 0 ? level - change : level + change);
}

#endif

// The scan kind of a block's scan from its first group: the 4x4 groups of
// every scan run the same order of positions, which positions 1 and 2
// tell apart. 0 when they match none of the three.
int group_scan_kind(const uint32_t* scan, int width)
{
    if (scan[1] == scan[0] + 1)
        return SCAN_HORIZONTAL;
    if (scan[1] != scan[0] + (uint32_t)width)
        return 0;
    return scan[2] == scan[0] + 1 ? SCAN_DIAGONAL : SCAN_VERTICAL;
}

} // namespace

void sign_data_hiding_below(int16_t* levels, const int16_t* coeffs, const uint32_t* scan, const int16_t* rem,
                            int width, int top_group, group_remainders fill, const void* fill_ctx)
{
#if defined(__SSE2__)
    // Each group's levels are read as four rows of four: which positions
    // hold a level and the parity of their sum come from two vectors, and
    // the scan order from the kind's table.
    const int kind = group_scan_kind(scan, width);
    if (kind != 0) {
        const uint8_t* scan_pos = group_scan_position[kind].data();
        int in_last_group = 1;   // the first group found holding a level is the block's last
        for (int g = top_group; g >= 0; g--) {
            const uint32_t* p = scan + 16 * g;
            const group_rows lv = load_group(levels + p[0], width);
            const __m128i zero = _mm_setzero_si128();
            const uint32_t zeros = lane_mask({_mm_cmpeq_epi16(lv.r01, zero), _mm_cmpeq_epi16(lv.r23, zero)});
            if (zeros == 0xFFFF)
                continue;
            const uint32_t mask = group_scan_mask(kind, ~zeros & 0xFFFF);
            const int last_nz = 31 - __builtin_clz(mask);
            const int first_nz = __builtin_ctz(mask);
            // signHidden of 7.3.8.11: lastSigScanPos - firstSigScanPos > 3.
            if (last_nz - first_nz >= 4) {
                // The parity of the sum is that of the count of odd levels.
                const uint32_t odd = lane_mask({_mm_slli_epi16(lv.r01, 15), _mm_slli_epi16(lv.r23, 15)});
                const int sign_bit = levels[p[first_nz]] < 1 ? 1 : 0;
                if (sign_bit != __builtin_parity(odd)) {
                    if (fill)
                        fill(fill_ctx, p);
                    fix_group_parity_lanes(levels, coeffs, p, rem, width, scan_pos, first_nz,
                                           in_last_group ? last_nz : 15, sign_bit);
                }
            }
            in_last_group = 0;
        }
        return;
    }
#endif
    int in_last_group = 1;   // the first group found holding a level is the block's last
    for (int g = top_group; g >= 0; g--) {
        const uint32_t* p = scan + 16 * g;
        // Most groups hold no level at all and leave everything as it is:
        // they are told by their four rows of four (p[0] is the group's
        // top-left position in every scan) before any search along the scan.
        if (group_is_zero(levels + p[0], width))
            continue;
        // One pass along the scan: which positions hold a level, and the
        // group's sum (its parity is that of the absolute levels).
        uint32_t mask = 0;
        int group_sum = 0;
        for (int n = 0; n < 16; n++) {
            const int v = levels[p[n]];
            mask |= (uint32_t)(v != 0) << n;
            group_sum += v;
        }
        const int last_nz = 31 - __builtin_clz(mask);
        const int first_nz = __builtin_ctz(mask);
        // signHidden of 7.3.8.11: lastSigScanPos - firstSigScanPos > 3.
        if (last_nz - first_nz >= 4) {
            int sign_bit = levels[p[first_nz]] < 1 ? 1 : 0;
            if (sign_bit != (group_sum & 1) && fill)
                fill(fill_ctx, p);
            if (sign_bit != (group_sum & 1))
                fix_group_parity(levels, coeffs, p, rem, first_nz, in_last_group ? last_nz : 15, sign_bit);
        }
        in_last_group = 0;
    }
}

void sign_data_hiding(int16_t* levels, const int16_t* coeffs, const uint32_t* scan, const int16_t* rem, int width,
                      int height)
{
    sign_data_hiding_below(levels, coeffs, scan, rem, width, (width * height - 1) >> 4);
}

bool quantiser_hides_signs(const enc_thread_ctx* worker)
{
    // rdoq 2 codes the winning candidate again with RDOQ, so the candidates'
    // own levels never reach the stream and may leave the parity alone.
    return worker->pps->sign_data_hiding_enabled_flag != 0 &&
           !(worker->rank_no_sbh && worker->rd_candidate_pass && worker->rdoq == RDOQ_CHOSEN);
}

void quantize(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels, int scan_kind,
              int depth, int component, int mode, int is_intra, int* sum_levels, int n)
{
    (void)mode;
    const coding_tables* t = worker->tables;
    int log2n = block_log2(worker, depth, component);
    assert(n == 1 << log2n);
    int size_index = log2n - 2;
    const int32_t* q = t->quant_coef[size_index][list_index(size_index, component, is_intra)][ctu->qp_mod6];
    const uint32_t* scan = t->coef_scan[scan_kind][log2n - 1];
    int transform_shift = 15 - worker->bit_depth - log2n;
    int qbits = 14 + ctu->qp_div6 + transform_shift;
    int offset = (worker->cur_slice->slice_type == SLICE_I ? 171 : 85) << (qbits - 9);
    int16_t* rem = (int16_t*)worker->quant_scratch;

    int sum = 0;
    for (int i = 0; i < n * n; i++) {
        int c = coeffs[i];
        int32_t a = c < 0 ? -c : c;
        int32_t level = (a * q[i] + offset) >> qbits;
        rem[i] = (int16_t)((a * q[i] - (level << qbits)) >> (qbits - 8));
        sum += level;
        levels[i] = clip16(c < 0 ? -level : level);
    }
    *sum_levels = sum;
    if (sum > 1 && quantiser_hides_signs(worker))
        sign_data_hiding(levels, coeffs, scan, rem, n, n);
}

// bdShift = BitDepth + log2 N - 5 is split against qP / 6, which is exact:
// the left shift by qP / 6 only adds zero bits below the rounding point.
void dequantize(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs, int depth,
                int component, int is_intra, int n)
{
    const coding_tables* t = worker->tables;
    int log2n = block_log2(worker, depth, component);
    assert(n == 1 << log2n);
    int size_index = log2n - 2;
    const int32_t* d = t->dequant_coef[size_index][list_index(size_index, component, is_intra)][ctu->qp_mod6];
    int shift = 10 - (15 - worker->bit_depth - log2n);
    int qp_div6 = ctu->qp_div6;
    if (qp_div6 < shift) {
        int s = shift - qp_div6;
        int32_t round = 1 << (s - 1);
        for (int i = 0; i < n * n; i++)
            coeffs[i] = clip16((levels[i] * d[i] + round) >> s);
    } else {
        int s = qp_div6 - shift;
        for (int i = 0; i < n * n; i++)
            coeffs[i] = clip16((levels[i] * d[i]) << s);
    }
}

quant_block quant_block_setup(enc_thread_ctx* worker, const ctu_info* ctu, int scan_kind, int depth, int component,
                              int is_intra)
{
    const coding_tables* t = worker->tables;
    quant_block b;
    b.log2n = block_log2(worker, depth, component);
    const int size_index = b.log2n - 2;
    b.q = t->quant_coef[size_index][list_index(size_index, component, is_intra)][ctu->qp_mod6];
    b.scan = t->coef_scan[scan_kind][b.log2n - 1];
    b.qbits = 14 + ctu->qp_div6 + 15 - worker->bit_depth - b.log2n;
    b.offset = (worker->cur_slice->slice_type == SLICE_I ? 171 : 85) << (b.qbits - 9);
    b.rem = (int16_t*)worker->quant_scratch;
    return b;
}

void quant_block_finish(enc_thread_ctx* worker, const quant_block* b, int16_t* levels, const int16_t* coeffs,
                        int sum, int* sum_levels)
{
    *sum_levels = sum;
    if (sum > 1 && quantiser_hides_signs(worker))
        sign_data_hiding(levels, coeffs, b->scan, b->rem, 1 << b->log2n, 1 << b->log2n);
}

dequant_block dequant_block_setup(const enc_thread_ctx* worker, const ctu_info* ctu, int depth, int component,
                                  int is_intra)
{
    const coding_tables* t = worker->tables;
    const int log2n = block_log2(worker, depth, component);
    const int size_index = log2n - 2;
    const int list = is_intra ? 0 : list_index(size_index, component, is_intra);
    dequant_block b;
    b.d = t->dequant_coef[size_index][list][ctu->qp_mod6];
    const int shift = 10 - (15 - worker->bit_depth - log2n);
    b.right_shift = shift > ctu->qp_div6 ? shift - ctu->qp_div6 : 0;
    b.left_shift = shift > ctu->qp_div6 ? 0 : ctu->qp_div6 - shift;
    return b;
}

void quant_install_portable(kernel_funcs* k)
{
    k->quantize = quantize;
    k->dequantize = dequantize;
}

}  // namespace nuvex
