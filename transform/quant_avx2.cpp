// AVX2 forms of quantisation and of the scaling process: sixteen
// coefficients to a step, in two 256-bit vectors of eight 32-bit lanes. The
// arithmetic and its bounds are those of the SSE4.2 forms (quant_sse42.cpp);
// only the vector width differs. The in-lane packs leave 64-bit quarters in
// the order 0, 2, 1, 3, which one permutation undoes.
#include <immintrin.h>

#include "encoder/worker.h"
#include "kernels/kernel_funcs.h"
#include "transform/quant.h"
#include "transform/tables.h"

namespace {

inline __m256i load32(const void* p)
{
    return _mm256_loadu_si256((const __m256i*)p);
}

inline void store32(void* p, __m256i v)
{
    _mm256_storeu_si256((__m256i*)p, v);
}

inline __m256i pack_ordered(__m256i lo, __m256i hi)
{
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xd8);
}

inline void quantize_16(const int16_t* coeffs, const int32_t* q, int16_t* levels, int16_t* rem,
                               __m256i offset, __m128i qbits, __m128i rem_shift, __m256i& sum)
{
    const __m256i c = load32(coeffs);
    const __m256i a = _mm256_abs_epi16(c);
    const __m256i a_lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(a));
    const __m256i a_hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(a, 1));
    const __m256i p_lo = _mm256_mullo_epi32(a_lo, load32(q));
    const __m256i p_hi = _mm256_mullo_epi32(a_hi, load32(q + 8));
    const __m256i l_lo = _mm256_sra_epi32(_mm256_add_epi32(p_lo, offset), qbits);
    const __m256i l_hi = _mm256_sra_epi32(_mm256_add_epi32(p_hi, offset), qbits);
    const __m256i r_lo = _mm256_sra_epi32(_mm256_sub_epi32(p_lo, _mm256_sll_epi32(l_lo, qbits)), rem_shift);
    const __m256i r_hi = _mm256_sra_epi32(_mm256_sub_epi32(p_hi, _mm256_sll_epi32(l_hi, qbits)), rem_shift);
    sum = _mm256_add_epi32(sum, _mm256_add_epi32(l_lo, l_hi));
    store32(levels, _mm256_sign_epi16(pack_ordered(l_lo, l_hi), c));
    store32(rem, pack_ordered(r_lo, r_hi));
}

void quantize_avx2(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                   int scan_kind, int depth, int component, int mode, int is_intra, int* sum_levels, int n)
{
    (void)mode;
    const quant_block b = quant_block_setup(worker, ctu, scan_kind, depth, component, is_intra);
    const int32_t* q = b.q;
    int16_t* rem = b.rem;
    const int count = n * n;
    const __m256i offset_v = _mm256_set1_epi32(b.offset);
    const __m128i qbits_v = _mm_cvtsi32_si128(b.qbits);
    const __m128i rem_shift_v = _mm_cvtsi32_si128(b.qbits - 8);
    __m256i sum = _mm256_setzero_si256();
    for (int i = 0; i < count; i += 16)
        quantize_16(coeffs + i, q + i, levels + i, rem + i, offset_v, qbits_v, rem_shift_v, sum);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x55));
    quant_block_finish(worker, &b, levels, coeffs, _mm_cvtsi128_si32(s), sum_levels);
}

void dequantize_avx2(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs,
                     int depth, int component, int is_intra, int n)
{
    const dequant_block b = dequant_block_setup(worker, ctu, depth, component, is_intra);
    const int32_t* d = b.d;
    const int count = n * n;
    if (b.right_shift) {
        const int s = b.right_shift;
        const __m256i round = _mm256_set1_epi32(1 << (s - 1));
        const __m128i sv = _mm_cvtsi32_si128(s);
        for (int i = 0; i < count; i += 16) {
            const __m256i l = load32(levels + i);
            const __m256i lo = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(l)), load32(d + i));
            const __m256i hi =
                _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(l, 1)), load32(d + i + 8));
            store32(coeffs + i, pack_ordered(_mm256_sra_epi32(_mm256_add_epi32(lo, round), sv),
                                             _mm256_sra_epi32(_mm256_add_epi32(hi, round), sv)));
        }
    } else {
        const __m128i sv = _mm_cvtsi32_si128(b.left_shift);
        for (int i = 0; i < count; i += 16) {
            const __m256i l = load32(levels + i);
            const __m256i lo = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(l)), load32(d + i));
            const __m256i hi =
                _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(l, 1)), load32(d + i + 8));
            store32(coeffs + i, pack_ordered(_mm256_sll_epi32(lo, sv), _mm256_sll_epi32(hi, sv)));
        }
    }
}

} // namespace

void quant_install_avx2(kernel_funcs* k)
{
    k->quantize = quantize_avx2;
    k->dequantize = dequantize_avx2;
}
