// AVX2 SATD of blocks 16 and wider: two horizontally adjacent 8x8 tiles per
// pass, one in each 128-bit half of the vectors. Every step of the 8x8
// transform (butterflies, the in-lane transpose, the folded last stage) works
// on the halves independently, so each tile gets exactly the sums of the
// SSE4.2 form; the tiles are rounded apart before they are added. Blocks of
// 4 and 8 take the SSE4.2 routines (kernels/satd_simd.h).
#include <immintrin.h>

#include "kernels/kernel_funcs.h"
#include "kernels/satd.h"
#include "kernels/satd_simd.h"

namespace {

inline void butterfly(__m256i& p, __m256i& q)
{
    const __m256i s = _mm256_add_epi16(p, q);
    q = _mm256_sub_epi16(p, q);
    p = s;
}

// Butterfly stages of half 1, 2, 4 .. below `end` across eight registers.
inline void hadamard_stages(__m256i r[8], int end)
{
    for (int half = 1; half < end; half *= 2)
        for (int i = 0; i < 8; i += 2 * half)
            for (int j = i; j < i + half; j++)
                butterfly(r[j], r[j + half]);
}


inline uint32_t sum_epi32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_unpackhi_epi64(v, v));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x55));
    return (uint32_t)_mm_cvtsi128_si32(v);
}

// Tiles (x, y) and (x + 8, y); the sum of their rounded SATDs.
inline uint32_t satd_two_8x8(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m256i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(a + y * as))),
                                _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(b + y * bs))));
    hadamard_stages(r, 8);
    transpose_8x8(r);
    // The last stage folded into the sum: |p + q| + |p - q| = 2 max(|p|, |q|).
    hadamard_stages(r, 4);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc = _mm256_setzero_si256();
    for (int j = 0; j < 4; j++)
        acc = _mm256_add_epi32(
            acc, _mm256_madd_epi16(_mm256_max_epi16(_mm256_abs_epi16(r[j]), _mm256_abs_epi16(r[j + 4])), ones));
    const uint32_t left = sum_epi32(_mm256_castsi256_si128(acc));
    const uint32_t right = sum_epi32(_mm256_extracti128_si256(acc, 1));
    return ((2 * left + 2) >> 2) + ((2 * right + 2) >> 2);
}

uint32_t block_satd_avx2(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    if (n == 4)
        return satd_4x4(a, a_stride, b, b_stride);
    if (n == 8)
        return satd_8x8(a, a_stride, b, b_stride);
    uint32_t sum = 0;
    for (int y = 0; y < n; y += 8)
        for (int x = 0; x < n; x += 16)
            sum += satd_two_8x8(a + y * a_stride + x, a_stride, b + y * b_stride + x, b_stride);
    return sum;
}

} // namespace

void satd_install_avx2(kernel_funcs* k)
{
    k->block_satd = block_satd_avx2;
}
