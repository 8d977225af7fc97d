// The register-width layer of the SIMD twins: one name per instruction for
// 128-bit registers (SSE4.2) and 256-bit ones (AVX2), so that a kernel written
// once over the register type R serves both sets. Included only by
// *_sse42.cpp and *_avx2.cpp files (directly or through a family's *_simd.h),
// each compiled for its instruction set, so everything here has internal
// linkage; the __m256i forms exist where __AVX2__ is defined.
//
// A 256-bit register is two 128-bit halves, and the unpack, pack and
// multiply-add instructions work within each half. Kernels whose lanes are
// independent lines (the transforms, SATD) use them as they are; where the
// element order matters across the halves (quantisation), the *_ordered
// forms keep it.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace nuvex {

namespace {

// ---- Lanes, loads and stores ----

template <typename R>
constexpr int LINES = sizeof(R) / 2;

#define NVX_SIMD_OPS(R, P, S)                                                                        \
    inline R add16(R a, R b) { return P##_add_epi16(a, b); }                                         \
    inline R sub16(R a, R b) { return P##_sub_epi16(a, b); }                                         \
    inline R add32(R a, R b) { return P##_add_epi32(a, b); }                                         \
    inline R sub32(R a, R b) { return P##_sub_epi32(a, b); }                                         \
    inline R madd16(R a, R b) { return P##_madd_epi16(a, b); }                                       \
    inline R mullo32(R a, R b) { return P##_mullo_epi32(a, b); }                                     \
    inline R packs32(R a, R b) { return P##_packs_epi32(a, b); }                                     \
    template <int C>                                                                                 \
    inline R sar32(R a) { return P##_srai_epi32(a, C); }                                             \
    template <int C>                                                                                 \
    inline R shl32(R a) { return P##_slli_epi32(a, C); }                                             \
    inline void storev(void* p, R v) { P##_storeu_##S((R*)p, v); }

NVX_SIMD_OPS(__m128i, _mm, si128)
#ifdef __AVX2__
NVX_SIMD_OPS(__m256i, _mm256, si256)
#endif
#undef NVX_SIMD_OPS

template <typename R>
R set1_32(int32_t v);
template <typename R>
R loadv(const void* p);

template <>
inline __m128i set1_32<__m128i>(int32_t v)
{
    return _mm_set1_epi32(v);
}

template <>
inline __m128i loadv<__m128i>(const void* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}

// 32-bit sign extension of lines 0 .. 3 and 4 .. 7.
inline __m128i widen_lo(__m128i a)
{
    return _mm_cvtepi16_epi32(a);
}

inline __m128i widen_hi(__m128i a)
{
    return _mm_cvtepi16_epi32(_mm_unpackhi_epi64(a, a));
}

// Eight rows of an 8-column tile.
inline void load_tile(const int16_t* src, int stride, __m128i* v)
{
    for (int i = 0; i < 8; i++)
        v[i] = _mm_loadu_si128((const __m128i*)(src + i * stride));
}

inline void store_tile(int16_t* dst, int stride, const __m128i* v)
{
    for (int i = 0; i < 8; i++)
        _mm_storeu_si128((__m128i*)(dst + i * stride), v[i]);
}

#ifdef __AVX2__
template <>
inline __m256i set1_32<__m256i>(int32_t v)
{
    return _mm256_set1_epi32(v);
}

template <>
inline __m256i loadv<__m256i>(const void* p)
{
    return _mm256_loadu_si256((const __m256i*)p);
}

// Lines 0 .. 3 | 8 .. 11 and 4 .. 7 | 12 .. 15, the order of the multiply-add
// sums of unpacklo16 and unpackhi16.
inline __m256i widen_lo(__m256i a)
{
    return _mm256_srai_epi32(_mm256_unpacklo_epi16(a, a), 16);
}

inline __m256i widen_hi(__m256i a)
{
    return _mm256_srai_epi32(_mm256_unpackhi_epi16(a, a), 16);
}

// Sixteen rows of an 8-column tile: row i in the low half of v[i], row i + 8
// in its high half.
inline void load_tile(const int16_t* src, int stride, __m256i* v)
{
    for (int i = 0; i < 8; i++)
        v[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)(src + i * stride))),
                                       _mm_loadu_si128((const __m128i*)(src + (i + 8) * stride)), 1);
}

inline void store_tile(int16_t* dst, int stride, const __m256i* v)
{
    for (int i = 0; i < 8; i++) {
        _mm_storeu_si128((__m128i*)(dst + i * stride), _mm256_castsi256_si128(v[i]));
        _mm_storeu_si128((__m128i*)(dst + (i + 8) * stride), _mm256_extracti128_si256(v[i], 1));
    }
}
#endif

// ---- Element-wise operations, and widening and packing in element order ----

#define NVX_ORDERED_OPS(R, P)                                                                        \
    inline R abs16(R a) { return P##_abs_epi16(a); }                                                 \
    inline R max16(R a, R b) { return P##_max_epi16(a, b); }                                         \
    inline R sign16(R a, R b) { return P##_sign_epi16(a, b); }                                       \
    inline R sra32(R a, __m128i count) { return P##_sra_epi32(a, count); }                           \
    inline R sll32(R a, __m128i count) { return P##_sll_epi32(a, count); }

NVX_ORDERED_OPS(__m128i, _mm)
#ifdef __AVX2__
NVX_ORDERED_OPS(__m256i, _mm256)
#endif
#undef NVX_ORDERED_OPS

template <typename R>
R zerov();
template <typename R>
R set1_16(int16_t v);

template <>
inline __m128i set1_16<__m128i>(int16_t v)
{
    return _mm_set1_epi16(v);
}

template <>
inline __m128i zerov<__m128i>()
{
    return _mm_setzero_si128();
}

// The 16-bit lanes 0 .. LINES/2 - 1 and LINES/2 .. LINES - 1 of a, zero- or
// sign-extended to 32 bits, in element order.
inline __m128i zext_lo(__m128i a)
{
    return _mm_cvtepu16_epi32(a);
}

inline __m128i zext_hi(__m128i a)
{
    return _mm_unpackhi_epi16(a, _mm_setzero_si128());
}

inline __m128i sext_lo(__m128i a)
{
    return _mm_cvtepi16_epi32(a);
}

inline __m128i sext_hi(__m128i a)
{
    return _mm_cvtepi16_epi32(_mm_unpackhi_epi64(a, a));
}

// The 32-bit lanes of lo, then of hi, packed to 16 bits with signed
// saturation, in element order.
inline __m128i packs32_ordered(__m128i lo, __m128i hi)
{
    return _mm_packs_epi32(lo, hi);
}

// The sum of the 32-bit lanes (wrapping).
inline int32_t hsum32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_unpackhi_epi64(v, v));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x55));
    return _mm_cvtsi128_si32(v);
}

#ifdef __AVX2__
template <>
inline __m256i set1_16<__m256i>(int16_t v)
{
    return _mm256_set1_epi16(v);
}

template <>
inline __m256i zerov<__m256i>()
{
    return _mm256_setzero_si256();
}

inline __m256i zext_lo(__m256i a)
{
    return _mm256_cvtepu16_epi32(_mm256_castsi256_si128(a));
}

inline __m256i zext_hi(__m256i a)
{
    return _mm256_cvtepu16_epi32(_mm256_extracti128_si256(a, 1));
}

inline __m256i sext_lo(__m256i a)
{
    return _mm256_cvtepi16_epi32(_mm256_castsi256_si128(a));
}

inline __m256i sext_hi(__m256i a)
{
    return _mm256_cvtepi16_epi32(_mm256_extracti128_si256(a, 1));
}

// The in-lane pack leaves the 64-bit quarters in the order 0, 2, 1, 3; one
// permutation undoes it.
inline __m256i packs32_ordered(__m256i lo, __m256i hi)
{
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xd8);
}

inline int32_t hsum32(__m256i v)
{
    return hsum32(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}
#endif

// ---- Bytes (SAO) ----

#define NVX_BYTE_OPS(R, P, S)                                                                        \
    inline R andv(R a, R b) { return P##_and_##S(a, b); }                                            \
    inline R andnotv(R a, R b) { return P##_andnot_##S(a, b); }                                      \
    inline R orv(R a, R b) { return P##_or_##S(a, b); }                                              \
    inline R xorv(R a, R b) { return P##_xor_##S(a, b); }                                            \
    inline R add8(R a, R b) { return P##_add_epi8(a, b); }                                           \
    inline R sub8(R a, R b) { return P##_sub_epi8(a, b); }                                           \
    inline R cmpgt8(R a, R b) { return P##_cmpgt_epi8(a, b); }                                       \
    inline R cmpeq8(R a, R b) { return P##_cmpeq_epi8(a, b); }                                       \
    inline R min_u8(R a, R b) { return P##_min_epu8(a, b); }                                         \
    inline R max_u8(R a, R b) { return P##_max_epu8(a, b); }                                         \
    inline R blendv8(R a, R b, R mask) { return P##_blendv_epi8(a, b, mask); }                       \
    inline R shuffle8(R table, R idx) { return P##_shuffle_epi8(table, idx); }                       \
    inline R unpacklo8(R a, R b) { return P##_unpacklo_epi8(a, b); }                                 \
    inline R unpackhi8(R a, R b) { return P##_unpackhi_epi8(a, b); }                                 \
    inline R packus16(R a, R b) { return P##_packus_epi16(a, b); }                                   \
    inline R maddubs16(R a, R b) { return P##_maddubs_epi16(a, b); }                                 \
    inline R sad_u8(R a, R b) { return P##_sad_epu8(a, b); }                                         \
    inline R add64(R a, R b) { return P##_add_epi64(a, b); }                                         \
    template <int C>                                                                                 \
    inline R srli16(R a) { return P##_srli_epi16(a, C); }

NVX_BYTE_OPS(__m128i, _mm, si128)
#ifdef __AVX2__
NVX_BYTE_OPS(__m256i, _mm256, si256)
#endif
#undef NVX_BYTE_OPS

template <typename R>
R set1_8(int8_t v);
// 16 bytes at p, in every 128-bit half (the table of a byte shuffle).
template <typename R>
R broadcast16(const void* p);

template <>
inline __m128i set1_8<__m128i>(int8_t v)
{
    return _mm_set1_epi8(v);
}

template <>
inline __m128i broadcast16<__m128i>(const void* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}

// The sum of the 64-bit lanes.
inline int64_t hsum64(__m128i v)
{
    return _mm_cvtsi128_si64(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v)));
}

// The smallest and the largest byte of v.
inline int min_byte(__m128i m)
{
    m = _mm_min_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_min_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_min_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_min_epu8(m, _mm_srli_si128(m, 1));
    return _mm_cvtsi128_si32(m) & 255;
}

inline int max_byte(__m128i m)
{
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return _mm_cvtsi128_si32(m) & 255;
}

#ifdef __AVX2__
template <>
inline __m256i set1_8<__m256i>(int8_t v)
{
    return _mm256_set1_epi8(v);
}

template <>
inline __m256i broadcast16<__m256i>(const void* p)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)p));
}

inline int64_t hsum64(__m256i v)
{
    return hsum64(_mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

inline int min_byte(__m256i v)
{
    return min_byte(_mm_min_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

inline int max_byte(__m256i v)
{
    return max_byte(_mm_max_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}
#endif

// ---- The 8x8 transpose of 16-bit lanes ----
// One tile in eight 128-bit registers, or one tile in each 128-bit half of
// eight 256-bit registers (the transforms and SATD).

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

}  // namespace nuvex
