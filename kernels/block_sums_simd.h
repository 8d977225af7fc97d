// The block_sums kernel over register width R (kernels/simd_ops.h): the
// sample sum and sum of squares of every cell of a grid of 4x4 (luma) or
// 2x2 (4:2:0 chroma) cells. Samples are widened to 16-bit lanes, one row of
// LINES<R> samples a register; the multiply-add with ones gives the sums of
// sample pairs, with the samples themselves the sums of their squares, both
// in 32-bit lanes (at most 2 * 255 * 255). A 2x2 cell row is one pair; a 4x4
// cell row two neighbouring pairs, added after the rows of the cell, so one
// horizontal add per cell. Included only by pixel_sse42.cpp and
// pixel_avx2.cpp, each compiled for its instruction set, so everything here
// has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/pixel.h"
#include "kernels/simd_ops.h"

namespace nuvex {

namespace {

// LINES<R> samples from p, zero-extended to 16 bits, in order.
template <typename R>
R load_widened(const uint8_t* p);

template <>
inline __m128i load_widened<__m128i>(const uint8_t* p)
{
    return _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)p));
}

// The sums of neighbouring 32-bit lanes of a, then of b, in element order.
inline __m128i hadd32_ordered(__m128i a, __m128i b)
{
    return _mm_hadd_epi32(a, b);
}

#ifdef __AVX2__
template <>
inline __m256i load_widened<__m256i>(const uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)p));
}

// The in-lane add leaves the 64-bit quarters in the order 0, 2, 1, 3.
inline __m256i hadd32_ordered(__m256i a, __m256i b)
{
    return _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0xd8);
}
#endif

// LINES<R> / 2 cells of 2x2 from the two rows at p.
template <typename R>
inline void sums_2x2(const uint8_t* p, int stride, uint32_t* sums, uint32_t* squares)
{
    const R ones = set1_16<R>(1);
    const R r0 = load_widened<R>(p), r1 = load_widened<R>(p + stride);
    storev(sums, add32(madd16(r0, ones), madd16(r1, ones)));
    storev(squares, add32(madd16(r0, r0), madd16(r1, r1)));
}

// LINES<R> / 2 cells of 4x4 from the four rows at p (2 LINES<R> samples wide).
template <typename R>
inline void sums_4x4(const uint8_t* p, int stride, uint32_t* sums, uint32_t* squares)
{
    const R ones = set1_16<R>(1);
    R sa = zerov<R>(), sb = zerov<R>(), qa = zerov<R>(), qb = zerov<R>();
    for (int y = 0; y < 4; y++, p += stride) {
        const R a = load_widened<R>(p), b = load_widened<R>(p + LINES<R>);
        sa = add32(sa, madd16(a, ones));
        sb = add32(sb, madd16(b, ones));
        qa = add32(qa, madd16(a, a));
        qb = add32(qb, madd16(b, b));
    }
    storev(sums, hadd32_ordered(sa, sb));
    storev(squares, hadd32_ordered(qa, qb));
}

// The block_sums slot: whole strips of LINES<R> / 2 cells in registers, the
// columns left over by the portable form.
template <typename R>
void block_sums_simd(const uint8_t* samples, int stride, int cell_log2, int cols, int rows, uint32_t* sums,
                     uint32_t* squares, int out_stride)
{
    constexpr int STRIP = LINES<R> / 2;
    const int cell = 1 << cell_log2, whole = cols - cols % STRIP;
    for (int r = 0; r < rows; r++) {
        const uint8_t* row = samples + (intptr_t)r * cell * stride;
        uint32_t* s = sums + r * out_stride;
        uint32_t* q = squares + r * out_stride;
        for (int c = 0; c < whole; c += STRIP) {
            if (cell_log2 == 1)
                sums_2x2<R>(row + c * 2, stride, s + c, q + c);
            else
                sums_4x4<R>(row + c * 4, stride, s + c, q + c);
        }
        if (whole < cols)
            block_sums(row + whole * cell, stride, cell_log2, cols - whole, 1, s + whole, q + whole, out_stride);
    }
}

} // namespace

}  // namespace nuvex
