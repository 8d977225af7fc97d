// The 128-bit SATD routines of 4x4 blocks and 8x8 tiles: the rows of the
// difference in 16-bit lanes, the vertical butterflies between registers, a
// transpose, and the horizontal ones again between registers. Eight-bit
// differences grow to at most 64 * 255 < 2^15 through the six stages of an
// 8x8 transform, so 16-bit lanes never wrap. Included only by satd_sse42.cpp
// and satd_avx2.cpp (its 4- and 8-sample blocks), each compiled for its
// instruction set, so everything here has internal linkage.
#pragma once

#include <smmintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/simd_ops.h"

namespace {

inline __m128i diff_row8(const uint8_t* a, const uint8_t* b)
{
    return _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)a)),
                         _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)b)));
}

inline __m128i diff_row4(const uint8_t* a, const uint8_t* b)
{
    int32_t va, vb;
    std::memcpy(&va, a, 4);
    std::memcpy(&vb, b, 4);
    return _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_cvtsi32_si128(va)), _mm_cvtepu8_epi16(_mm_cvtsi32_si128(vb)));
}

inline void butterfly(__m128i& p, __m128i& q)
{
    const __m128i s = _mm_add_epi16(p, q);
    q = _mm_sub_epi16(p, q);
    p = s;
}

// Hadamard across eight registers (one lane column per transform).
inline void hadamard8(__m128i r[8])
{
    for (int half = 1; half < 8; half *= 2)
        for (int i = 0; i < 8; i += 2 * half)
            for (int j = i; j < i + half; j++)
                butterfly(r[j], r[j + half]);
}

inline uint32_t sum_abs16(const __m128i* r, int count)
{
    const __m128i ones = _mm_set1_epi16(1);
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < count; i++)
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_abs_epi16(r[i]), ones));
    acc = _mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x55));
    return (uint32_t)_mm_cvtsi128_si32(acc);
}

// The last butterfly stage is folded into the sum: |p + q| + |p - q| is
// 2 max(|p|, |q|).
uint32_t satd_8x8(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m128i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = diff_row8(a + y * as, b + y * bs);
    hadamard8(r);
    transpose_8x8(r);
    for (int half = 1; half < 4; half *= 2)
        for (int i = 0; i < 8; i += 2 * half)
            for (int j = i; j < i + half; j++)
                butterfly(r[j], r[j + half]);
    __m128i m[4];
    for (int j = 0; j < 4; j++)
        m[j] = _mm_max_epi16(_mm_abs_epi16(r[j]), _mm_abs_epi16(r[j + 4]));
    return (2 * sum_abs16(m, 4) + 2) >> 2;
}

// The four rows sit in the low four lanes, and after the transpose the four
// columns; the upper lanes are kept zero throughout.
uint32_t satd_4x4(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m128i r[4];
    for (int y = 0; y < 4; y++)
        r[y] = diff_row4(a + y * as, b + y * bs);
    butterfly(r[0], r[1]);
    butterfly(r[2], r[3]);
    butterfly(r[0], r[2]);
    butterfly(r[1], r[3]);
    const __m128i t01 = _mm_unpacklo_epi16(r[0], r[1]), t23 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i c01 = _mm_unpacklo_epi32(t01, t23), c23 = _mm_unpackhi_epi32(t01, t23);
    r[0] = _mm_move_epi64(c01);
    r[1] = _mm_srli_si128(c01, 8);
    r[2] = _mm_move_epi64(c23);
    r[3] = _mm_srli_si128(c23, 8);
    butterfly(r[0], r[1]);
    butterfly(r[2], r[3]);
    butterfly(r[0], r[2]);
    butterfly(r[1], r[3]);
    const __m128i lo = _mm_unpacklo_epi64(r[0], r[1]), hi = _mm_unpacklo_epi64(r[2], r[3]);
    const __m128i both[2] = {lo, hi};
    return (sum_abs16(both, 2) + 1) >> 1;
}

} // namespace
