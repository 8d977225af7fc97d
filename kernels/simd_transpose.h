// The 8x8 transpose of 16-bit lanes shared by the transforms and SATD: one
// tile in eight 128-bit registers, or one tile in each 128-bit half of eight
// 256-bit registers (the AVX2 unpacks work per half). Included only by
// *_sse42.cpp and *_avx2.cpp files, each compiled for its instruction set, so
// everything here has internal linkage.
#pragma once

#include <immintrin.h>

namespace {

#define NVX_UNPACK_OPS(R, P)                                                                         \
    inline R unpacklo16(R a, R b) { return P##_unpacklo_epi16(a, b); }                               \
    inline R unpackhi16(R a, R b) { return P##_unpackhi_epi16(a, b); }                               \
    inline R unpacklo32(R a, R b) { return P##_unpacklo_epi32(a, b); }                               \
    inline R unpackhi32(R a, R b) { return P##_unpackhi_epi32(a, b); }                               \
    inline R unpacklo64(R a, R b) { return P##_unpacklo_epi64(a, b); }                               \
    inline R unpackhi64(R a, R b) { return P##_unpackhi_epi64(a, b); }

NVX_UNPACK_OPS(__m128i, _mm)
#ifdef __AVX2__
NVX_UNPACK_OPS(__m256i, _mm256)
#endif
#undef NVX_UNPACK_OPS

// r[i] holds row i of an 8x8 tile (in each 128-bit half); afterwards r[j]
// holds column j.
template <typename R>
inline void transpose_8x8(R* r)
{
    const R a0 = unpacklo16(r[0], r[1]), a1 = unpackhi16(r[0], r[1]);
    const R a2 = unpacklo16(r[2], r[3]), a3 = unpackhi16(r[2], r[3]);
    const R a4 = unpacklo16(r[4], r[5]), a5 = unpackhi16(r[4], r[5]);
    const R a6 = unpacklo16(r[6], r[7]), a7 = unpackhi16(r[6], r[7]);
    const R b0 = unpacklo32(a0, a2), b1 = unpackhi32(a0, a2);
    const R b2 = unpacklo32(a1, a3), b3 = unpackhi32(a1, a3);
    const R b4 = unpacklo32(a4, a6), b5 = unpackhi32(a4, a6);
    const R b6 = unpacklo32(a5, a7), b7 = unpackhi32(a5, a7);
    r[0] = unpacklo64(b0, b4);
    r[1] = unpackhi64(b0, b4);
    r[2] = unpacklo64(b1, b5);
    r[3] = unpackhi64(b1, b5);
    r[4] = unpacklo64(b2, b6);
    r[5] = unpackhi64(b2, b6);
    r[6] = unpacklo64(b3, b7);
    r[7] = unpackhi64(b3, b7);
}

} // namespace
