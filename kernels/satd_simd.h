// SATD over register width R (kernels/simd_ops.h): 4x4 blocks, and 8x8 tiles
// one per 128-bit half of a register. The rows of the difference are in
// 16-bit lanes, the vertical butterflies between registers, a transpose, and
// the horizontal ones again between registers. Eight-bit differences grow to
// at most 64 * 255 < 2^15 through the six stages of an 8x8 transform, so
// 16-bit lanes never wrap. Included only by satd_sse42.cpp and
// satd_avx2.cpp, each compiled for its instruction set, so everything here
// has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/simd_ops.h"

namespace nuvex {

namespace {

// Row y of the difference of LINES<R> / 8 horizontally adjacent 8x8 tiles,
// one tile per 128-bit half.
template <typename R>
R diff_row(const uint8_t* a, const uint8_t* b);

template <>
inline __m128i diff_row<__m128i>(const uint8_t* a, const uint8_t* b)
{
    return _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)a)),
                         _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)b)));
}

#ifdef __AVX2__
template <>
inline __m256i diff_row<__m256i>(const uint8_t* a, const uint8_t* b)
{
    return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)a)),
                            _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)b)));
}
#endif

inline __m128i diff_row4(const uint8_t* a, const uint8_t* b)
{
    int32_t va, vb;
    std::memcpy(&va, a, 4);
    std::memcpy(&vb, b, 4);
    return _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_cvtsi32_si128(va)), _mm_cvtepu8_epi16(_mm_cvtsi32_si128(vb)));
}

template <typename R>
inline void butterfly(R& p, R& q)
{
    const R s = add16(p, q);
    q = sub16(p, q);
    p = s;
}

// Butterfly stages of half 1, 2, 4 .. below END across eight registers
// (one lane column per transform). END is a template argument and the
// stages are written out so that the compiler keeps all eight registers in
// registers: with a run-time end it kept the loops and sent every butterfly
// through the stack.
template <int END, typename R>
inline void hadamard_stages(R r[8])
{
    butterfly(r[0], r[1]);
    butterfly(r[2], r[3]);
    butterfly(r[4], r[5]);
    butterfly(r[6], r[7]);
    butterfly(r[0], r[2]);
    butterfly(r[1], r[3]);
    butterfly(r[4], r[6]);
    butterfly(r[5], r[7]);
    if constexpr (END > 4) {
        butterfly(r[0], r[4]);
        butterfly(r[1], r[5]);
        butterfly(r[2], r[6]);
        butterfly(r[3], r[7]);
    }
}

inline uint32_t sum_abs16(const __m128i* r, int count)
{
    const __m128i ones = _mm_set1_epi16(1);
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < count; i++)
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_abs_epi16(r[i]), ones));
    return (uint32_t)hsum32(acc);
}

// An 8x8 SATD from the sum of its absolute coefficients, quartered (rounded);
// with 256-bit registers the two tiles are rounded apart before they are
// added.
inline uint32_t rounded_tiles(__m128i acc)
{
    return (2 * (uint32_t)hsum32(acc) + 2) >> 2;
}

#ifdef __AVX2__
inline uint32_t rounded_tiles(__m256i acc)
{
    return rounded_tiles(_mm256_castsi256_si128(acc)) + rounded_tiles(_mm256_extracti128_si256(acc, 1));
}
#endif

// The absolute coefficients of the 8x8 differences in r (row y of each tile
// in r[y], one tile per 128-bit half), summed into each half's 32-bit lanes.
// Every step of the 8x8 transform (butterflies, the in-half transpose, the
// folded last stage) works on the 128-bit halves independently, so each tile
// gets exactly the sums of the 128-bit form. The last butterfly stage is
// folded into the sum: |p + q| + |p - q| is 2 max(|p|, |q|).
template <typename R>
[[gnu::always_inline]] inline R tile_sums(R r[8])
{
    hadamard_stages<8>(r);
    transpose_8x8(r);
    hadamard_stages<4>(r);
    const R ones = set1_16<R>(1);
    R acc = zerov<R>();
    for (int j = 0; j < 4; j++)
        acc = add32(acc, madd16(max16(abs16(r[j]), abs16(r[j + 4])), ones));
    return acc;
}

// The SATDs of the tiles at (0, 0) .. (LINES<R> - 8, 0) of a and b.
// Kept out of line: inlined, its eight live registers would make the
// callers' entry heavier for their 4x4 paths too.
template <typename R>
[[gnu::noinline]] uint32_t satd_tiles(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    R r[8];
    for (int y = 0; y < 8; y++)
        r[y] = diff_row<R>(a + y * as, b + y * bs);
    return rounded_tiles(tile_sums(r));
}

// The four rows sit in the low four lanes, and after the transpose the four
// columns; the upper lanes are kept zero throughout.
inline uint32_t satd_4x4(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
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

// The block_satd_bounded slot over register width R: 4x4 and 8x8 blocks
// with 128-bit registers, wider ones LINES<R> / 8 tiles a pass, checked
// against bound after each row of tiles.
template <typename R>
uint32_t satd_bounded_simd(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n,
                           uint32_t bound)
{
    if (n == 4)
        return satd_4x4(a, a_stride, b, b_stride);
    if (n == 8)
        return satd_tiles<__m128i>(a, a_stride, b, b_stride);
    uint32_t sum = 0;
    for (int y = 0; y < n; y += 8) {
        for (int x = 0; x < n; x += LINES<R>)
            sum += satd_tiles<R>(a + y * a_stride + x, a_stride, b + y * b_stride + x, b_stride);
        if (sum >= bound)
            break;
    }
    return sum;
}

// The block_satd slot: no bound.
template <typename R>
uint32_t satd_simd(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    return satd_bounded_simd<R>(a, a_stride, b, b_stride, n, UINT32_MAX);
}

// The block_satd_modes slot, one prediction at a time.
template <typename R>
void satd_modes_simd(const uint8_t* src, uint32_t src_stride, const uint8_t* const* preds, uint32_t pred_stride,
                     int count, int n, uint32_t* costs)
{
    for (int i = 0; i < count; i++)
        costs[i] = satd_simd<R>(src, src_stride, preds[i], pred_stride, n);
}

// One 16x8 unit of the sparse SATD: two tiles, in one pass with 256-bit
// registers.
template <typename R>
inline uint32_t satd_unit(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    if constexpr (LINES<R> >= 16)
        return satd_tiles<R>(a, as, b, bs);
    else
        return satd_tiles<R>(a, as, b, bs) + satd_tiles<R>(a + 8, as, b + 8, bs);
}

// The block_satd_sparse_bounded slot over register width R (kernels/satd.h).
template <typename R>
uint32_t satd_sparse_bounded_simd(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n,
                                  uint32_t bound)
{
    if (n < 16)
        return satd_bounded_simd<R>(a, a_stride, b, b_stride, n, bound);
    uint32_t sum = 0;
    for (int y = 0; y < n; y += 8) {
        for (int x = (y & 8) * 2; x < n; x += 32)
            sum += satd_unit<R>(a + y * a_stride + x, a_stride, b + y * b_stride + x, b_stride);
        if (2 * sum >= bound)
            break;
    }
    return 2 * sum;
}

template <typename R>
uint32_t satd_sparse_simd(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    return satd_sparse_bounded_simd<R>(a, a_stride, b, b_stride, n, UINT32_MAX);
}

} // namespace

}  // namespace nuvex
