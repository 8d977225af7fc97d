// AVX2 SATD: kernels/satd_simd.h with 256-bit registers for blocks 16 and
// wider, two horizontally adjacent 8x8 tiles a pass, one in each 128-bit
// half; single blocks of 4 and 8 take the 128-bit routines, and the mode
// searches' batches of them go four 4x4 or two 8x8 predictions a pass.
#include <cstring>

#include "kernels/kernel_funcs.h"
#include "kernels/satd.h"
#include "kernels/satd_simd.h"

namespace nuvex {

namespace {

inline int32_t load_row4(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Four 4x4 predictions a pass: row y of the four differences in one register,
// prediction i in 16-bit lanes 4i .. 4i + 3. The butterflies between the four
// row registers transform the columns of all four at once; the transpose
// (unpacks within 128-bit halves) leaves column c of the predictions 0 and 1
// (2 and 3 in the upper half) in one register, whose butterflies transform
// the rows. Coefficients stay below 16 * 255, their absolute sums over the
// four registers below 2^15.
inline void satd_4x4_four(const __m256i src_rows[4], const uint8_t* const* preds, uint32_t pred_stride,
                          uint32_t* costs)
{
    __m256i r[4];
    for (int y = 0; y < 4; y++) {
        const uint8_t* p = preds[0] + y * pred_stride;
        const __m128i rows = _mm_setr_epi32(load_row4(p), load_row4(preds[1] + y * pred_stride),
                                            load_row4(preds[2] + y * pred_stride), load_row4(preds[3] + y * pred_stride));
        r[y] = _mm256_sub_epi16(src_rows[y], _mm256_cvtepu8_epi16(rows));
    }
    butterfly(r[0], r[1]);
    butterfly(r[2], r[3]);
    butterfly(r[0], r[2]);
    butterfly(r[1], r[3]);
    const __m256i t01 = _mm256_unpacklo_epi16(r[0], r[1]), t23 = _mm256_unpacklo_epi16(r[2], r[3]);
    const __m256i u01 = _mm256_unpackhi_epi16(r[0], r[1]), u23 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i c01 = _mm256_unpacklo_epi32(t01, t23), c23 = _mm256_unpackhi_epi32(t01, t23);
    const __m256i d01 = _mm256_unpacklo_epi32(u01, u23), d23 = _mm256_unpackhi_epi32(u01, u23);
    __m256i c[4] = {_mm256_unpacklo_epi64(c01, d01), _mm256_unpackhi_epi64(c01, d01), _mm256_unpacklo_epi64(c23, d23),
                    _mm256_unpackhi_epi64(c23, d23)};
    butterfly(c[0], c[1]);
    butterfly(c[2], c[3]);
    butterfly(c[0], c[2]);
    butterfly(c[1], c[3]);
    const __m256i abs = _mm256_add_epi16(_mm256_add_epi16(_mm256_abs_epi16(c[0]), _mm256_abs_epi16(c[1])),
                                         _mm256_add_epi16(_mm256_abs_epi16(c[2]), _mm256_abs_epi16(c[3])));
    // 32-bit pairs per prediction, then one sum each: 0, 1 in the low half, 2, 3 in the high.
    const __m256i pairs = _mm256_madd_epi16(abs, _mm256_set1_epi16(1));
    const __m256i sums = _mm256_hadd_epi32(pairs, pairs);
    const __m128i lo = _mm256_castsi256_si128(sums), hi = _mm256_extracti128_si256(sums, 1);
    costs[0] = ((uint32_t)_mm_cvtsi128_si32(lo) + 1) >> 1;
    costs[1] = ((uint32_t)_mm_extract_epi32(lo, 1) + 1) >> 1;
    costs[2] = ((uint32_t)_mm_cvtsi128_si32(hi) + 1) >> 1;
    costs[3] = ((uint32_t)_mm_extract_epi32(hi, 1) + 1) >> 1;
}

// Two 8x8 predictions a pass, one per 128-bit half, through the tile
// transform of the wider blocks; out of line for the reason satd_tiles is.
[[gnu::noinline]] void satd_8x8_two(const uint8_t* src, uint32_t src_stride, const uint8_t* const* preds, uint32_t pred_stride,
                         uint32_t* costs)
{
    __m256i r[8];
    for (int y = 0; y < 8; y++) {
        const __m128i s = _mm_loadl_epi64((const __m128i*)(src + y * src_stride));
        const __m128i p = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(preds[0] + y * pred_stride)),
                                             _mm_loadl_epi64((const __m128i*)(preds[1] + y * pred_stride)));
        r[y] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(s, s)), _mm256_cvtepu8_epi16(p));
    }
    const __m256i acc = tile_sums(r);
    costs[0] = rounded_tiles(_mm256_castsi256_si128(acc));
    costs[1] = rounded_tiles(_mm256_extracti128_si256(acc, 1));
}

void satd_modes_avx2(const uint8_t* src, uint32_t src_stride, const uint8_t* const* preds, uint32_t pred_stride,
                     int count, int n, uint32_t* costs)
{
    int i = 0;
    if (n == 4) {
        __m256i src_rows[4];
        for (int y = 0; y < 4; y++)
            src_rows[y] = _mm256_cvtepu8_epi16(_mm_set1_epi32(load_row4(src + y * src_stride)));
        for (; i + 4 <= count; i += 4)
            satd_4x4_four(src_rows, preds + i, pred_stride, costs + i);
    } else if (n == 8) {
        for (; i + 2 <= count; i += 2)
            satd_8x8_two(src, src_stride, preds + i, pred_stride, costs + i);
    }
    for (; i < count; i++)
        costs[i] = satd_simd<__m256i>(src, src_stride, preds[i], pred_stride, n);
}

} // namespace

void satd_install_avx2(kernel_funcs* k)
{
    k->block_satd = satd_simd<__m256i>;
    k->block_satd_sparse = satd_sparse_simd<__m256i>;
    k->block_satd_bounded = satd_bounded_simd<__m256i>;
    k->block_satd_sparse_bounded = satd_sparse_bounded_simd<__m256i>;
    k->block_satd_modes = satd_modes_avx2;
}

}  // namespace nuvex
