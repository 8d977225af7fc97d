// SSE4.2 forms of quantisation and of the scaling process, eight coefficients
// to a vector; quantisation takes two vectors a step (every block side from 4
// to 32 has a multiple of 16 coefficients).
#include <smmintrin.h>

#include "encoder/encoder_ctx.h"
#include "encoder/worker.h"
#include "kernels/kernels_sse42.h"
#include "transform/quant.h"
#include "transform/tables.h"

static int block_log2(const enc_thread_ctx* worker, int depth, int component)
{
    return worker->max_cu_size_log2 - depth - (component ? 1 : 0);
}

static inline __m128i load16(const void* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}

static inline void store16(void* p, __m128i v)
{
    _mm_storeu_si128((__m128i*)p, v);
}

// Eight coefficients: levels (signed, 16-bit), remainders (16-bit) and the
// running sum of the absolute levels (32-bit lanes).
//
// |c| goes through packed absolute value and zero extension, so -32768 is
// taken as 32768. |c| * q < 32768 * 26214 < 2^31 fits a 32-bit lane, and so
// does the sum with the rounding offset. A level is at most 13107 (|c| =
// 32768 at QP 0), so the signed saturation of the pack never bites and the
// sign operation gives the same value as the clipped level * sign(c); for
// c = 0 it gives 0, which the level is anyway since the offset is below one
// step. The remainder lies within -171 .. 256 (1/256 step), well inside 16
// bits.
static inline void quantize_8(const int16_t* coeffs, const int32_t* q, int16_t* levels, int16_t* rem, __m128i offset,
                       __m128i qbits, __m128i rem_shift, __m128i& sum)
{
    const __m128i c = load16(coeffs);
    const __m128i a = _mm_abs_epi16(c);
    const __m128i a_lo = _mm_cvtepu16_epi32(a);
    const __m128i a_hi = _mm_unpackhi_epi16(a, _mm_setzero_si128());
    const __m128i p_lo = _mm_mullo_epi32(a_lo, load16(q));
    const __m128i p_hi = _mm_mullo_epi32(a_hi, load16(q + 4));
    const __m128i l_lo = _mm_sra_epi32(_mm_add_epi32(p_lo, offset), qbits);
    const __m128i l_hi = _mm_sra_epi32(_mm_add_epi32(p_hi, offset), qbits);
    const __m128i r_lo = _mm_sra_epi32(_mm_sub_epi32(p_lo, _mm_sll_epi32(l_lo, qbits)), rem_shift);
    const __m128i r_hi = _mm_sra_epi32(_mm_sub_epi32(p_hi, _mm_sll_epi32(l_hi, qbits)), rem_shift);
    sum = _mm_add_epi32(sum, _mm_add_epi32(l_lo, l_hi));
    store16(levels, _mm_sign_epi16(_mm_packs_epi32(l_lo, l_hi), c));
    store16(rem, _mm_packs_epi32(r_lo, r_hi));
}

void quantize_sse42(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                    int scan_kind, int depth, int component, int mode, int is_intra, int* sum_levels, int n)
{
    (void)mode;
    const coding_tables* t = &worker->encoder->tables;
    const int log2n = block_log2(worker, depth, component);
    const int size_index = log2n - 2;
    // matrixId: the component, plus 3 for inter blocks; 32x32 has only the
    // luma intra (0) and inter (1) matrices.
    const int list = size_index == 3 ? (is_intra ? 0 : 1) : component + (is_intra ? 0 : 3);
    const int32_t* q = t->quant_coef[size_index][list][ctu->qp_mod6];
    const int transform_shift = 15 - worker->bit_depth - log2n;
    const int qbits = 14 + ctu->qp_div6 + transform_shift;
    const int offset = (worker->frame->cur_slice.slice_type == SLICE_I ? 171 : 85) << (qbits - 9);
    int16_t* rem = (int16_t*)worker->quant_scratch;

    const __m128i offset_v = _mm_set1_epi32(offset);
    const __m128i qbits_v = _mm_cvtsi32_si128(qbits);
    const __m128i rem_shift_v = _mm_cvtsi32_si128(qbits - 8);
    __m128i sum = _mm_setzero_si128();
    const int count = n * n;
    for (int i = 0; i < count; i += 16) {
        quantize_8(coeffs + i, q + i, levels + i, rem + i, offset_v, qbits_v, rem_shift_v, sum);
        quantize_8(coeffs + i + 8, q + i + 8, levels + i + 8, rem + i + 8, offset_v, qbits_v, rem_shift_v, sum);
    }
    sum = _mm_add_epi32(sum, _mm_unpackhi_epi64(sum, sum));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x55));
    const int total = _mm_cvtsi128_si32(sum);
    *sum_levels = total;
    if (worker->pps->sign_data_hiding_enabled_flag != 0 && total > 1)
        sign_data_hiding(levels, coeffs, t->coef_scan[scan_kind][log2n - 1], rem, n, n);
}

// Products of a level and a factor (at most 72 * 115) fit 32 bits for any
// 16-bit level; the pack saturates as Clip3(-32768, 32767) does. Intra blocks
// read list 0: the default scaling lists give the three intra components the
// same factors.
void dequantize_sse42(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs,
                      int depth, int component, int is_intra, int n)
{
    const coding_tables* t = &worker->encoder->tables;
    const int log2n = block_log2(worker, depth, component);
    const int size_index = log2n - 2;
    const int list = is_intra ? 0 : (size_index == 3 ? 1 : component + 3);
    const int32_t* d = t->dequant_coef[size_index][list][ctu->qp_mod6];
    const int shift = 10 - (15 - worker->bit_depth - log2n);
    const int qp_div6 = ctu->qp_div6;
    const int count = n * n;
    if (qp_div6 < shift) {
        const int s = shift - qp_div6;
        const __m128i round = _mm_set1_epi32(1 << (s - 1));
        const __m128i sv = _mm_cvtsi32_si128(s);
        for (int i = 0; i < count; i += 8) {
            const __m128i l = load16(levels + i);
            const __m128i lo = _mm_mullo_epi32(_mm_cvtepi16_epi32(l), load16(d + i));
            const __m128i hi = _mm_mullo_epi32(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(l, l)), load16(d + i + 4));
            store16(coeffs + i, _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(lo, round), sv),
                                                _mm_sra_epi32(_mm_add_epi32(hi, round), sv)));
        }
    } else {
        const __m128i sv = _mm_cvtsi32_si128(qp_div6 - shift);
        for (int i = 0; i < count; i += 8) {
            const __m128i l = load16(levels + i);
            const __m128i lo = _mm_mullo_epi32(_mm_cvtepi16_epi32(l), load16(d + i));
            const __m128i hi = _mm_mullo_epi32(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(l, l)), load16(d + i + 4));
            store16(coeffs + i, _mm_packs_epi32(_mm_sll_epi32(lo, sv), _mm_sll_epi32(hi, sv)));
        }
    }
}
