// RDOQ's first pass over register width R (kernels/simd_ops.h): LINES<R>
// coefficients a step, eight with 128-bit registers and sixteen with 256-bit
// ones; every block has a multiple of 16 coefficients. Included only by
// rdoq_sse42.cpp and rdoq_avx2.cpp, each compiled for its instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/simd_ops.h"

namespace nuvex {

namespace {

// The 32-bit comparisons, and the bytes of a step's marks: 16-bit masks of
// -1 or 0, stored in element order as 1 or 0.
inline __m128i cmpgt32(__m128i a, __m128i b)
{
    return _mm_cmpgt_epi32(a, b);
}

inline void store_marks(uint8_t* dst, __m128i mask16)
{
    _mm_storel_epi64((__m128i*)dst, _mm_abs_epi8(_mm_packs_epi16(mask16, mask16)));
}

inline int any_lane(__m128i v)
{
    return !_mm_testz_si128(v, v);
}

#ifdef __AVX2__
inline __m256i cmpgt32(__m256i a, __m256i b)
{
    return _mm256_cmpgt_epi32(a, b);
}

inline void store_marks(uint8_t* dst, __m256i mask16)
{
    const __m128i bytes = _mm_packs_epi16(_mm256_castsi256_si128(mask16), _mm256_extracti128_si256(mask16, 1));
    _mm_storeu_si128((__m128i*)dst, _mm_abs_epi8(bytes));
}

inline int any_lane(__m256i v)
{
    return !_mm256_testz_si256(v, v);
}
#endif

// |c| goes through packed absolute value and zero extension, so -32768 is
// taken as 32768, as the portable form does; |c| * q < 32768 * 26214 < 2^31
// fits a signed 32-bit lane, so "reaches t" is "greater than t - 1". The
// count's 16-bit lanes take at most 1024 / LINES<R> ones each.
template <typename R>
int rdoq_marks_simd(const int16_t* coeffs, const int32_t* q, int count, int32_t half, int32_t one, int32_t two,
                    uint8_t* nonzero, int* above_one)
{
    constexpr int HALF = LINES<R> / 2;
    const R t_half = set1_32<R>(half - 1), t_one = set1_32<R>(one - 1), t_two = set1_32<R>(two - 1);
    R rounded = zerov<R>(), above = zerov<R>();
    for (int i = 0; i < count; i += LINES<R>) {
        const R a = abs16(loadv<R>(coeffs + i));
        const R p_lo = mullo32(zext_lo(a), loadv<R>(q + i));
        const R p_hi = mullo32(zext_hi(a), loadv<R>(q + i + HALF));
        store_marks(nonzero + i, packs32_ordered(cmpgt32(p_lo, t_half), cmpgt32(p_hi, t_half)));
        // Lane order does not matter to a count or an "any".
        rounded = sub16(rounded, packs32(cmpgt32(p_lo, t_one), cmpgt32(p_hi, t_one)));
        above = orv(above, orv(cmpgt32(p_lo, t_two), cmpgt32(p_hi, t_two)));
    }
    *above_one = any_lane(above);
    return hsum32(madd16(rounded, set1_16<R>(1)));
}

} // namespace

}  // namespace nuvex
