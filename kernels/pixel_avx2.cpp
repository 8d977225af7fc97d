// AVX2 forms of the distortion, residual, reconstruction and activity
// kernels. A 256-bit vector holds 16 samples widened to 16 bits, one
// 32-sample row or half a 64-sample row; 4- and 8-sample blocks, and the
// 16x16 SAD, take the 128-bit routines of the SSE4.2 set (pixel_simd.h), here
// with VEX encoding: pairing two 16-byte rows in one register costs an insert
// per pair, and the three-operand VEX psadbw with an unaligned memory operand
// is already quicker than the SSE4.2 form (measured).
#include <immintrin.h>

#include "kernels/kernel_funcs.h"
#include "kernels/pixel.h"
#include "kernels/block_sums_simd.h"
#include "kernels/pixel_simd.h"

namespace nuvex {

namespace ymm {

namespace {

inline __m256i load32(const void* p)
{
    return _mm256_loadu_si256((const __m256i*)p);
}

inline void store32(void* p, __m256i v)
{
    _mm256_storeu_si256((__m256i*)p, v);
}

inline uint32_t sum_lanes32(__m256i v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x55));
    return (uint32_t)_mm_cvtsi128_si32(s);
}

// Sum of the four 64-bit partial sums of vpsadbw (each below 2^32).
inline uint32_t sum_sad(__m256i v)
{
    const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return (uint32_t)_mm_cvtsi128_si32(s) + (uint32_t)_mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s));
}


// ---- block_sad ----

// A 64-bit partial sum gathers at most 64 * 64 / 4 * 255 < 2^20.
template <int N>
uint32_t sad_wide(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (int y = 0; y < N; y += 2, a += 2 * as, b += 2 * bs)
        for (int x = 0; x < N; x += 32) {
            acc0 = _mm256_add_epi32(acc0, _mm256_sad_epu8(load32(a + x), load32(b + x)));
            acc1 = _mm256_add_epi32(acc1, _mm256_sad_epu8(load32(a + as + x), load32(b + bs + x)));
        }
    return sum_sad(_mm256_add_epi32(acc0, acc1));
}


// ---- block_ssd ----

// 16 samples widened to 16 bits, their differences squared and summed in
// pairs. A 32-bit lane of a 64x64 sum gathers 256 squares, below 2^24.
inline __m256i ssd_16(__m128i a, __m128i b)
{
    const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(a), _mm256_cvtepu8_epi16(b));
    return _mm256_madd_epi16(d, d);
}

// 32 samples: |a - b| as bytes, widened in lane order (the sum ignores it).
inline __m256i ssd_32(__m256i a, __m256i b)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i d = _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
    const __m256i lo = _mm256_unpacklo_epi8(d, zero), hi = _mm256_unpackhi_epi8(d, zero);
    return _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
}

uint32_t ssd_16x16(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (int y = 0; y < 16; y += 2, a += 2 * as, b += 2 * bs) {
        acc0 = _mm256_add_epi32(acc0, ssd_16(load16(a), load16(b)));
        acc1 = _mm256_add_epi32(acc1, ssd_16(load16(a + as), load16(b + bs)));
    }
    return sum_lanes32(_mm256_add_epi32(acc0, acc1));
}

template <int N>
uint32_t ssd_wide(const uint8_t* a, uint32_t as, const uint8_t* b, uint32_t bs)
{
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (int y = 0; y < N; y += 2, a += 2 * as, b += 2 * bs)
        for (int x = 0; x < N; x += 32) {
            acc0 = _mm256_add_epi32(acc0, ssd_32(load32(a + x), load32(b + x)));
            acc1 = _mm256_add_epi32(acc1, ssd_32(load32(a + as + x), load32(b + bs + x)));
        }
    return sum_lanes32(_mm256_add_epi32(acc0, acc1));
}


// ---- block_residual ----

template <int N>
void residual_wide(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* res, int rs)
{
    for (int y = 0; y < N; y++, src += ss, pred += ps, res += rs)
        for (int x = 0; x < N; x += 16)
            store32(res + x,
                    _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(src + x)), _mm256_cvtepu8_epi16(load16(pred + x))));
}

} // namespace

// ---- block_reconstruct ----
// As in the SSE4.2 form: signed 16-bit saturation, then unsigned 8-bit
// saturation, is Clip3(0, 255, pred + residual). The in-lane pack of two
// 16-sample halves is put back in order by a 64-bit permutation.

namespace {

void reconstruct_16(const uint8_t* pred, int ps, const int16_t* res, int rs, uint8_t* dst, int ds)
{
    for (int y = 0; y < 16; y += 2, pred += 2 * ps, res += 2 * rs, dst += 2 * ds) {
        const __m256i v0 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(load16(pred)), load32(res));
        const __m256i v1 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(load16(pred + ps)), load32(res + rs));
        const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(v0, v1), 0xd8);
        _mm_storeu_si128((__m128i*)dst, _mm256_castsi256_si128(p));
        _mm_storeu_si128((__m128i*)(dst + ds), _mm256_extracti128_si256(p, 1));
    }
}

template <int N>
void reconstruct_wide(const uint8_t* pred, int ps, const int16_t* res, int rs, uint8_t* dst, int ds)
{
    for (int y = 0; y < N; y++, pred += ps, res += rs, dst += ds)
        for (int x = 0; x < N; x += 32) {
            const __m256i v0 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(load16(pred + x)), load32(res + x));
            const __m256i v1 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(load16(pred + x + 16)), load32(res + x + 16));
            store32(dst + x, _mm256_permute4x64_epi64(_mm256_packus_epi16(v0, v1), 0xd8));
        }
}

} // namespace

// ---- block_variance ----
// The terms k * x - (k * mean - 1) in 16-bit lanes, as in the SSE4.2 form.

namespace {

inline __m256i variance_terms(__m128i samples, __m256i k, __m256i bias)
{
    const __m256i t = _mm256_sub_epi16(_mm256_mullo_epi16(_mm256_cvtepu8_epi16(samples), k), bias);
    return _mm256_madd_epi16(t, t);
}

// Sides that are multiples of 16.
uint32_t variance_wide(const uint8_t* p, int n, int stride, int k)
{
    __m128i total = _mm_setzero_si128();
    const uint8_t* row = p;
    for (int y = 0; y < n; y++, row += stride)
        for (int x = 0; x < n; x += 16)
            total = _mm_add_epi32(total, _mm_sad_epu8(load16(row + x), _mm_setzero_si128()));
    const uint32_t sum = (uint32_t)_mm_cvtsi128_si32(total) + (uint32_t)_mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total));
    const int mean = (int)(sum / (uint32_t)(n * n));
    const __m256i kv = _mm256_set1_epi16((int16_t)k);
    const __m256i bias = _mm256_set1_epi16((int16_t)(k * mean - 1));
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    row = p;
    for (int y = 0; y < n; y += 2, row += 2 * stride)
        for (int x = 0; x < n; x += 16) {
            acc0 = _mm256_add_epi32(acc0, variance_terms(load16(row + x), kv, bias));
            acc1 = _mm256_add_epi32(acc1, variance_terms(load16(row + stride + x), kv, bias));
        }
    return sum_lanes32(_mm256_add_epi32(acc0, acc1));
}

} // namespace

} // namespace ymm

namespace {

constexpr distortion_form SAD[BLOCK_SIZES] = {sad_4, sad_8, sad_wide<16>, ymm::sad_wide<32>, ymm::sad_wide<64>};
constexpr distortion_form SSD[BLOCK_SIZES] = {ssd_4, ssd_8x8, ymm::ssd_16x16, ymm::ssd_wide<32>, ymm::ssd_wide<64>};
constexpr residual_form RESIDUAL[BLOCK_SIZES] = {residual_4, residual_8, ymm::residual_wide<16>,
                                                 ymm::residual_wide<32>, ymm::residual_wide<64>};
constexpr reconstruct_form RECONSTRUCT[BLOCK_SIZES] = {reconstruct_4, reconstruct_8, ymm::reconstruct_16,
                                                       ymm::reconstruct_wide<32>, ymm::reconstruct_wide<64>};

} // namespace

void pixel_install_avx2(kernel_funcs* k)
{
    k->block_sad = by_size<distortion_form>::slot<SAD>;
    k->block_ssd = by_size<distortion_form>::slot<SSD>;
    k->block_residual = by_size<residual_form>::slot<RESIDUAL>;
    k->block_reconstruct = by_size<reconstruct_form>::slot<RECONSTRUCT>;
    k->block_variance = variance_by_side<ymm::variance_wide>;
    k->block_sums = block_sums_simd<__m256i>;
}

}  // namespace nuvex
