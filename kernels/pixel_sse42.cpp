// SSE4.2 forms of the distortion, residual, reconstruction and activity
// kernels, one routine per block side with fixed loop counts. Rows of 4 and 8
// samples are paired into one vector; wider rows go 16 samples at a time.
#include "kernels/kernels_sse42.h"

#include <smmintrin.h>

#include <cstring>

#include "kernels/pixel.h"
#include "kernels/satd.h"

static inline __m128i load4(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

static inline void store4(uint8_t* p, __m128i v)
{
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}

static inline __m128i load8(const void* p)
{
    return _mm_loadl_epi64((const __m128i*)p);
}

static inline __m128i load16(const void* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}

static inline void store8(void* p, __m128i v)
{
    _mm_storel_epi64((__m128i*)p, v);
}

static inline void store16(void* p, __m128i v)
{
    _mm_storeu_si128((__m128i*)p, v);
}

// Sum of the two 64-bit halves (the partial sums of psadbw).
static inline uint32_t sum_halves(__m128i v)
{
    return (uint32_t)_mm_cvtsi128_si32(v) + (uint32_t)_mm_cvtsi128_si32(_mm_unpackhi_epi64(v, v));
}

static inline uint32_t sum_lanes32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_unpackhi_epi64(v, v));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x55));
    return (uint32_t)_mm_cvtsi128_si32(v);
}

// |a - b| of unsigned bytes.
static inline __m128i abs_diff_u8(__m128i a, __m128i b)
{
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Four 4-sample rows as one vector, row r in bytes 4r .. 4r + 3.
static inline __m128i rows4x4(const uint8_t* p, size_t stride)
{
    const __m128i r01 = _mm_unpacklo_epi32(load4(p), load4(p + stride));
    const __m128i r23 = _mm_unpacklo_epi32(load4(p + 2 * stride), load4(p + 3 * stride));
    return _mm_unpacklo_epi64(r01, r23);
}

// Two 8-sample rows as one vector.
static inline __m128i rows2x8(const uint8_t* p, size_t stride)
{
    return _mm_unpacklo_epi64(load8(p), load8(p + stride));
}

// ---- block_sad ----

static uint32_t sad_4(const uint8_t* a, size_t as, const uint8_t* b, size_t bs)
{
    return sum_halves(_mm_sad_epu8(rows4x4(a, as), rows4x4(b, bs)));
}

static uint32_t sad_8(const uint8_t* a, size_t as, const uint8_t* b, size_t bs)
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
static uint32_t sad_wide(const uint8_t* a, size_t as, const uint8_t* b, size_t bs)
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
static inline __m128i ssd_16(__m128i a, __m128i b)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = abs_diff_u8(a, b);
    const __m128i lo = _mm_unpacklo_epi8(d, zero);
    const __m128i hi = _mm_unpackhi_epi8(d, zero);
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

static inline __m128i ssd_8(__m128i a, __m128i b)
{
    const __m128i d = _mm_sub_epi16(_mm_cvtepu8_epi16(a), _mm_cvtepu8_epi16(b));
    return _mm_madd_epi16(d, d);
}

static uint32_t ssd_4(const uint8_t* a, size_t as, const uint8_t* b, size_t bs)
{
    return sum_lanes32(ssd_16(rows4x4(a, as), rows4x4(b, bs)));
}

static uint32_t ssd_8x8(const uint8_t* a, size_t as, const uint8_t* b, size_t bs)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 8; y++, a += as, b += bs)
        acc = _mm_add_epi32(acc, ssd_8(load8(a), load8(b)));
    return sum_lanes32(acc);
}

template <int N>
static uint32_t ssd_wide(const uint8_t* a, size_t as, const uint8_t* b, size_t bs)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < N; y++, a += as, b += bs)
        for (int x = 0; x < N; x += 16)
            acc = _mm_add_epi32(acc, ssd_16(load16(a + x), load16(b + x)));
    return sum_lanes32(acc);
}

// ---- block_residual ----

static void residual_4(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* res, int rs)
{
    for (int y = 0; y < 4; y++, src += ss, pred += ps, res += rs)
        store8(res, _mm_sub_epi16(_mm_cvtepu8_epi16(load4(src)), _mm_cvtepu8_epi16(load4(pred))));
}

static void residual_8(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* res, int rs)
{
    for (int y = 0; y < 8; y++, src += ss, pred += ps, res += rs)
        store16(res, _mm_sub_epi16(_mm_cvtepu8_epi16(load8(src)), _mm_cvtepu8_epi16(load8(pred))));
}

template <int N>
static void residual_wide(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* res, int rs)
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

static void reconstruct_4(const uint8_t* pred, int ps, const int16_t* res, int rs, uint8_t* dst, int ds)
{
    for (int y = 0; y < 4; y++, pred += ps, res += rs, dst += ds) {
        const __m128i v = _mm_adds_epi16(_mm_cvtepu8_epi16(load4(pred)), load8(res));
        store4(dst, _mm_packus_epi16(v, v));
    }
}

static void reconstruct_8(const uint8_t* pred, int ps, const int16_t* res, int rs, uint8_t* dst, int ds)
{
    for (int y = 0; y < 8; y++, pred += ps, res += rs, dst += ds) {
        const __m128i v = _mm_adds_epi16(_mm_cvtepu8_epi16(load8(pred)), load16(res));
        store8(dst, _mm_packus_epi16(v, v));
    }
}

template <int N>
static void reconstruct_wide(const uint8_t* pred, int ps, const int16_t* res, int rs, uint8_t* dst, int ds)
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

static inline __m128i variance_terms(__m128i samples16, __m128i k, __m128i bias)
{
    const __m128i t = _mm_sub_epi16(_mm_mullo_epi16(samples16, k), bias);
    return _mm_madd_epi16(t, t);
}

static inline __m128i variance_16(__m128i v, __m128i k, __m128i bias)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi32(variance_terms(_mm_unpacklo_epi8(v, zero), k, bias),
                         variance_terms(_mm_unpackhi_epi8(v, zero), k, bias));
}

static uint32_t variance_2(const uint8_t* p, int stride, int k)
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

static uint32_t variance_4(const uint8_t* p, int stride, int k)
{
    const __m128i v = rows4x4(p, (size_t)stride);
    const int mean = (int)(sum_halves(_mm_sad_epu8(v, _mm_setzero_si128())) >> 4);
    return sum_lanes32(variance_16(v, _mm_set1_epi16((int16_t)k), _mm_set1_epi16((int16_t)(k * mean - 1))));
}

static uint32_t variance_8(const uint8_t* p, int stride, int k)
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
static uint32_t variance_wide(const uint8_t* p, int n, int stride, int k)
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

uint32_t block_sad_sse42(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    switch (n) {
    case 4:
        return sad_4(a, a_stride, b, b_stride);
    case 8:
        return sad_8(a, a_stride, b, b_stride);
    case 16:
        return sad_wide<16>(a, a_stride, b, b_stride);
    case 32:
        return sad_wide<32>(a, a_stride, b, b_stride);
    default:
        return sad_wide<64>(a, a_stride, b, b_stride);
    }
}

uint32_t block_ssd_sse42(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    switch (n) {
    case 4:
        return ssd_4(a, a_stride, b, b_stride);
    case 8:
        return ssd_8x8(a, a_stride, b, b_stride);
    case 16:
        return ssd_wide<16>(a, a_stride, b, b_stride);
    case 32:
        return ssd_wide<32>(a, a_stride, b, b_stride);
    default:
        return ssd_wide<64>(a, a_stride, b, b_stride);
    }
}

void block_residual_sse42(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
                          int16_t* residual, int residual_stride, int n)
{
    switch (n) {
    case 4:
        residual_4(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    case 8:
        residual_8(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    case 16:
        residual_wide<16>(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    case 32:
        residual_wide<32>(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    case 64:
        residual_wide<64>(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    default:
        break;
    }
}

void block_reconstruct_sse42(const uint8_t* pred, int pred_stride, const int16_t* residual, int residual_stride,
                             uint8_t* dst, int dst_stride, int n)
{
    switch (n) {
    case 4:
        reconstruct_4(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    case 8:
        reconstruct_8(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    case 16:
        reconstruct_wide<16>(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    case 32:
        reconstruct_wide<32>(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    case 64:
        reconstruct_wide<64>(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    default:
        break;
    }
}

uint32_t block_variance_sse42(const uint8_t* samples, int n, int stride, int k)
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
            return variance_wide(samples, n, stride, k);
        // No caller asks for another side; the portable loop covers any.
        return block_variance(samples, n, stride, k);
    }
}

void kernels_install_sse42(kernel_funcs* k)
{
    k->block_sad = block_sad_sse42;
    k->block_ssd = block_ssd_sse42;
    k->block_residual = block_residual_sse42;
    k->block_reconstruct = block_reconstruct_sse42;
    k->block_variance = block_variance_sse42;
    k->intra_planar = intra_planar_sse42;
    k->intra_angular = intra_angular_sse42;
    k->quantize = quantize_sse42;
    k->dequantize = dequantize_sse42;
    k->fwd_transform = fwd_transform_sse42;
    k->inv_transform = inv_transform_sse42;
    k->block_satd = block_satd_sse42;
}
