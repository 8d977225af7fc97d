// The 128-bit routines of the distortion, residual, reconstruction and
// activity kernels, one per block side with fixed loop counts. Rows of 4 and
// 8 samples are paired into one vector; wider rows go 16 samples at a time.
// Included only by pixel_sse42.cpp (the whole SSE4.2 set) and pixel_avx2.cpp
// (its 4- and 8-sample blocks), each compiled for its instruction set, so
// everything here has internal linkage and each file gets its own code.
#pragma once

#include <smmintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/by_size.h"
#include "kernels/pixel.h"

namespace nuvex {

namespace {

// The per-size forms of the slots: the slot's arguments without n.
typedef uint32_t (*distortion_form)(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride);
typedef void (*residual_form)(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
                              int16_t* residual, int residual_stride);
typedef void (*reconstruct_form)(const uint8_t* pred, int pred_stride, const int16_t* residual, int residual_stride,
                                 uint8_t* dst, int dst_stride);

inline __m128i load4(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline void store4(uint8_t* p, __m128i v)
{
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}

inline __m128i load8(const void* p)
{
    return _mm_loadl_epi64((const __m128i*)p);
}

inline __m128i load16(const void* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}

inline void store8(void* p, __m128i v)
{
    _mm_storel_epi64((__m128i*)p, v);
}

inline void store16(void* p, __m128i v)
{
    _mm_storeu_si128((__m128i*)p, v);
}

// Sum of the two 64-bit halves (the partial sums of psadbw).
inline uint32_t sum_halves(__m128i v)
{
    return (uint32_t)_mm_cvtsi128_si32(v) + (uint32_t)_mm_cvtsi128_si32(_mm_unpackhi_epi64(v, v));
}

inline uint32_t sum_lanes32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_unpackhi_epi64(v, v));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x55));
    return (uint32_t)_mm_cvtsi128_si32(v);
}

// |a - b| of unsigned bytes.
inline __m128i abs_diff_u8(__m128i a, __m128i b)
{
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Four 4-sample rows as one vector, row r in bytes 4r .. 4r + 3.
inline __m128i rows4x4(const uint8_t* p, size_t stride)
{
    const __m128i r01 = _mm_unpacklo_epi32(load4(p), load4(p + stride));
    const __m128i r23 = _mm_unpacklo_epi32(load4(p + 2 * stride), load4(p + 3 * stride));
    return _mm_unpacklo_epi64(r01, r23);
}

// Two 8-sample rows as one vector.
inline __m128i rows2x8(const uint8_t* p, size_t stride)
{
    return _mm_unpacklo_epi64(load8(p), load8(p + stride));
}

// ---- block_sad ----

inline uint32_t sad_4(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    return sum_halves(_mm_sad_epu8(rows4x4(a, as), rows4x4(b, bs)));
}

inline uint32_t sad_8(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 8; y += 2, a += 2 * as, b += 2 * bs)
        acc = _mm_add_epi32(acc, _mm_sad_epu8(rows2x8(a, as), rows2x8(b, bs)));
    return sum_halves(acc);
}

// Each 64-bit half gathers at most 64 * 64 / 2 * 255 < 2^20, so 32-bit adds
// are enough.
// Two accumulators, for even and odd rows, keep two additions in flight.
template <int N>
inline uint32_t sad_wide(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    for (int y = 0; y < N; y += 2, a += 2 * as, b += 2 * bs)
        for (int x = 0; x < N; x += 16) {
            acc0 = _mm_add_epi32(acc0, _mm_sad_epu8(load16(a + x), load16(b + x)));
            acc1 = _mm_add_epi32(acc1, _mm_sad_epu8(load16(a + as + x), load16(b + bs + x)));
        }
    return sum_halves(_mm_add_epi32(acc0, acc1));
}

// ---- block_ssd ----

// Squares of byte differences, summed in pairs into 32-bit lanes; a lane
// gathers at most 64 * 64 / 4 * 255^2 < 2^27.
inline __m128i ssd_16(__m128i a, __m128i b)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = abs_diff_u8(a, b);
    const __m128i lo = _mm_unpacklo_epi8(d, zero);
    const __m128i hi = _mm_unpackhi_epi8(d, zero);
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

inline __m128i ssd_8(__m128i a, __m128i b)
{
    const __m128i d = _mm_sub_epi16(_mm_cvtepu8_epi16(a), _mm_cvtepu8_epi16(b));
    return _mm_madd_epi16(d, d);
}

inline uint32_t ssd_4(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    return sum_lanes32(ssd_16(rows4x4(a, as), rows4x4(b, bs)));
}

inline uint32_t ssd_8x8(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 8; y++, a += as, b += bs)
        acc = _mm_add_epi32(acc, ssd_8(load8(a), load8(b)));
    return sum_lanes32(acc);
}

template <int N>
inline uint32_t ssd_wide(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < N; y++, a += as, b += bs)
        for (int x = 0; x < N; x += 16)
            acc = _mm_add_epi32(acc, ssd_16(load16(a + x), load16(b + x)));
    return sum_lanes32(acc);
}

// ---- block_residual ----

inline void residual_4(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* res, int rs)
{
    for (int y = 0; y < 4; y++, src += ss, pred += ps, res += rs)
        store8(res, _mm_sub_epi16(_mm_cvtepu8_epi16(load4(src)), _mm_cvtepu8_epi16(load4(pred))));
}

inline void residual_8(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* res, int rs)
{
    for (int y = 0; y < 8; y++, src += ss, pred += ps, res += rs)
        store16(res, _mm_sub_epi16(_mm_cvtepu8_epi16(load8(src)), _mm_cvtepu8_epi16(load8(pred))));
}

template <int N>
inline void residual_wide(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* res, int rs)
{
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < N; y++, src += ss, pred += ps, res += rs)
        for (int x = 0; x < N; x += 16) {
            const __m128i s = load16(src + x);
            const __m128i p = load16(pred + x);
            store16(res + x, _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero)));
            store16(res + x + 8, _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero)));
        }
}

// ---- block_reconstruct ----
// prediction + residual with signed 16-bit saturation, then unsigned 8-bit
// saturation: the true sum lies in -32768 .. 33022, and saturating it to
// 32767 first keeps it above 255, so the result is Clip3(0, 255, sum).

inline void reconstruct_4(const uint8_t* pred, int ps, const int16_t* res, int rs, uint8_t* dst, int ds)
{
    for (int y = 0; y < 4; y++, pred += ps, res += rs, dst += ds) {
        const __m128i v = _mm_adds_epi16(_mm_cvtepu8_epi16(load4(pred)), load8(res));
        store4(dst, _mm_packus_epi16(v, v));
    }
}

inline void reconstruct_8(const uint8_t* pred, int ps, const int16_t* res, int rs, uint8_t* dst, int ds)
{
    for (int y = 0; y < 8; y++, pred += ps, res += rs, dst += ds) {
        const __m128i v = _mm_adds_epi16(_mm_cvtepu8_epi16(load8(pred)), load16(res));
        store8(dst, _mm_packus_epi16(v, v));
    }
}

template <int N>
inline void reconstruct_wide(const uint8_t* pred, int ps, const int16_t* res, int rs, uint8_t* dst, int ds)
{
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < N; y++, pred += ps, res += rs, dst += ds)
        for (int x = 0; x < N; x += 16) {
            const __m128i p = load16(pred + x);
            const __m128i lo = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), load16(res + x));
            const __m128i hi = _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), load16(res + x + 8));
            store16(dst + x, _mm_packus_epi16(lo, hi));
        }
}

// ---- block_variance ----
// The terms k * (x - mean) + 1 = k * x - (k * mean - 1) are formed in 16-bit
// lanes: for the weights in use (1 for luma, 2 for chroma) they stay within
// +-511, so their squares summed in pairs fit 32-bit lanes with room to spare.

inline __m128i variance_terms(__m128i samples16, __m128i k, __m128i bias)
{
    const __m128i t = _mm_sub_epi16(_mm_mullo_epi16(samples16, k), bias);
    return _mm_madd_epi16(t, t);
}

inline __m128i variance_16(__m128i v, __m128i k, __m128i bias)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi32(variance_terms(_mm_unpacklo_epi8(v, zero), k, bias),
                         variance_terms(_mm_unpackhi_epi8(v, zero), k, bias));
}

inline uint32_t variance_2(const uint8_t* p, int stride, int k)
{
    uint16_t r0, r1;
    std::memcpy(&r0, p, 2);
    std::memcpy(&r1, p + stride, 2);
    const __m128i v = _mm_cvtsi32_si128((int32_t)(r0 | (uint32_t)r1 << 16));
    const int mean = _mm_cvtsi128_si32(_mm_sad_epu8(v, _mm_setzero_si128())) >> 2;
    const __m128i sq = variance_terms(_mm_cvtepu8_epi16(v), _mm_set1_epi16((int16_t)k),
                                      _mm_set1_epi16((int16_t)(k * mean - 1)));
    // Lanes 0 and 1 hold the four samples; the others are padding.
    return (uint32_t)_mm_cvtsi128_si32(sq) + (uint32_t)_mm_extract_epi32(sq, 1);
}

inline uint32_t variance_4(const uint8_t* p, int stride, int k)
{
    const __m128i v = rows4x4(p, (size_t)stride);
    const int mean = (int)(sum_halves(_mm_sad_epu8(v, _mm_setzero_si128())) >> 4);
    return sum_lanes32(variance_16(v, _mm_set1_epi16((int16_t)k), _mm_set1_epi16((int16_t)(k * mean - 1))));
}

inline uint32_t variance_8(const uint8_t* p, int stride, int k)
{
    __m128i rows[4];
    __m128i total = _mm_setzero_si128();
    for (int y = 0; y < 4; y++) {
        rows[y] = rows2x8(p + 2 * y * (size_t)stride, (size_t)stride);
        total = _mm_add_epi32(total, _mm_sad_epu8(rows[y], _mm_setzero_si128()));
    }
    const int mean = (int)(sum_halves(total) >> 6);
    const __m128i kv = _mm_set1_epi16((int16_t)k);
    const __m128i bias = _mm_set1_epi16((int16_t)(k * mean - 1));
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 4; y++)
        acc = _mm_add_epi32(acc, variance_16(rows[y], kv, bias));
    return sum_lanes32(acc);
}

// Sides that are multiples of 16: one pass for the mean, one for the terms.
inline uint32_t variance_wide(const uint8_t* p, int n, int stride, int k)
{
    __m128i total = _mm_setzero_si128();
    const uint8_t* row = p;
    for (int y = 0; y < n; y++, row += stride)
        for (int x = 0; x < n; x += 16)
            total = _mm_add_epi32(total, _mm_sad_epu8(load16(row + x), _mm_setzero_si128()));
    const int mean = (int)(sum_halves(total) / (uint32_t)(n * n));
    const __m128i kv = _mm_set1_epi16((int16_t)k);
    const __m128i bias = _mm_set1_epi16((int16_t)(k * mean - 1));
    __m128i acc = _mm_setzero_si128();
    row = p;
    for (int y = 0; y < n; y++, row += stride)
        for (int x = 0; x < n; x += 16)
            acc = _mm_add_epi32(acc, variance_16(load16(row + x), kv, bias));
    return sum_lanes32(acc);
}

// The variance slot over a set's form for sides that are multiples of 16.
// Sides 2, 4, 8 and multiples of 16; others go to the portable loop (no
// caller asks for one).
template <uint32_t (*variance_wide_form)(const uint8_t* p, int n, int stride, int k)>
uint32_t variance_by_side(const uint8_t* samples, int n, int stride, int k)
{
    switch (n) {
    case 2:
        return variance_2(samples, stride, k);
    case 4:
        return variance_4(samples, stride, k);
    case 8:
        return variance_8(samples, stride, k);
    default:
        if (n > 0 && n % 16 == 0)
            return variance_wide_form(samples, n, stride, k);
        return block_variance(samples, n, stride, k);
    }
}

} // namespace

}  // namespace nuvex
