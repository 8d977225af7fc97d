// SSE4.2 forms of quantisation and of the scaling process, eight coefficients
// to a vector; quantisation takes two vectors a step (every block side from 4
// to 32 has a multiple of 16 coefficients).
#include <smmintrin.h>

#include "encoder/worker.h"
#include "kernels/kernel_funcs.h"
#include "transform/quant.h"
#include "transform/tables.h"

namespace {

inline __m128i load16(const void* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}

inline void store16(void* p, __m128i v)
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
inline void quantize_8(const int16_t* coeffs, const int32_t* q, int16_t* levels, int16_t* rem, __m128i offset,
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
    const quant_block b = quant_block_setup(worker, ctu, scan_kind, depth, component, is_intra);
    const int32_t* q = b.q;
    int16_t* rem = b.rem;
    const __m128i offset_v = _mm_set1_epi32(b.offset);
    const __m128i qbits_v = _mm_cvtsi32_si128(b.qbits);
    const __m128i rem_shift_v = _mm_cvtsi32_si128(b.qbits - 8);
    __m128i sum = _mm_setzero_si128();
    const int count = n * n;
    for (int i = 0; i < count; i += 16) {
        quantize_8(coeffs + i, q + i, levels + i, rem + i, offset_v, qbits_v, rem_shift_v, sum);
        quantize_8(coeffs + i + 8, q + i + 8, levels + i + 8, rem + i + 8, offset_v, qbits_v, rem_shift_v, sum);
    }
    sum = _mm_add_epi32(sum, _mm_unpackhi_epi64(sum, sum));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x55));
    quant_block_finish(worker, &b, levels, coeffs, _mm_cvtsi128_si32(sum), sum_levels);
}

// Products of a level and a factor (at most 72 * 115) fit 32 bits for any
// 16-bit level; the pack saturates as Clip3(-32768, 32767) does.
void dequantize_sse42(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs,
                      int depth, int component, int is_intra, int n)
{
    const dequant_block b = dequant_block_setup(worker, ctu, depth, component, is_intra);
    const int32_t* d = b.d;
    const int count = n * n;
    if (b.right_shift) {
        const int s = b.right_shift;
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
        const __m128i sv = _mm_cvtsi32_si128(b.left_shift);
        for (int i = 0; i < count; i += 8) {
            const __m128i l = load16(levels + i);
            const __m128i lo = _mm_mullo_epi32(_mm_cvtepi16_epi32(l), load16(d + i));
            const __m128i hi = _mm_mullo_epi32(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(l, l)), load16(d + i + 4));
            store16(coeffs + i, _mm_packs_epi32(_mm_sll_epi32(lo, sv), _mm_sll_epi32(hi, sv)));
        }
    }
}

} // namespace

void quant_install_sse42(kernel_funcs* k)
{
    k->quantize = quantize_sse42;
    k->dequantize = dequantize_sse42;
}
