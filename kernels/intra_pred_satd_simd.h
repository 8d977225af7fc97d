// The rough luma pass's measure of one angular mode of a block of side 16 to
// 64, over register width R (kernels/simd_ops.h), without the prediction
// ever going to memory: each line's samples are interpolated in 16-bit lanes
// (the two-tap sum is at most 255, so no pack and no clip are needed) and
// subtracted from the source, widened once per block, straight into the rows
// of the 8x8 Hadamard tiles. Horizontal modes keep their lines as rows,
// against the source transposed: a tile's Hadamard coefficients only trade
// places when the tile is transposed, so its SATD, and the SATD of the whole
// block tile by tile, is the same. The sparse form's checkerboard of 16x8
// units turns into one of 8x16 units that way.
//
// Included only by intra_pred_sse42.cpp and intra_pred_avx2.cpp, after
// intra_pred_simd.h; everything here has internal linkage.
#pragma once

#include "kernels/intra_pred_simd.h"
#include "kernels/satd_simd.h"

namespace nuvex {

namespace {

inline __m128i hadd32(__m128i a, __m128i b)
{
    return _mm_hadd_epi32(a, b);
}

// Samples x0 .. x0 + 7 of a line and of a source row (128-bit), or x0 ..
// x0 + 7 in the low half and x1 .. x1 + 7 in the high one (256-bit), in
// 16-bit lanes. Source rows are 16-byte aligned.
template <typename R>
R line_samples(const uint8_t* ref, int x0, int x1, R weights);
template <typename R>
R source_samples(const int16_t* row, int x0, int x1);

template <>
inline __m128i line_samples<__m128i>(const uint8_t* ref, int x0, int, __m128i weights)
{
    return interpolate(pairs_8(ref + x0), weights);
}

template <>
inline __m128i source_samples<__m128i>(const int16_t* row, int x0, int)
{
    return _mm_load_si128((const __m128i*)(row + x0));
}

#ifdef __AVX2__
inline __m256i hadd32(__m256i a, __m256i b)
{
    return _mm256_hadd_epi32(a, b);
}

inline __m256i interpolate_16(__m256i pairs, __m256i weights)
{
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(pairs, weights), _mm256_set1_epi16(16)), 5);
}

template <>
inline __m256i line_samples<__m256i>(const uint8_t* ref, int x0, int x1, __m256i weights)
{
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(ref + x0)), load16(ref + x1), 1);
    return interpolate_16(_mm256_unpacklo_epi8(v, _mm256_srli_si256(v, 1)), weights);
}

template <>
inline __m256i source_samples<__m256i>(const int16_t* row, int x0, int x1)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128((const __m128i*)(row + x0))),
                                   _mm_load_si128((const __m128i*)(row + x1)), 1);
}

// The tiles at x and x + 8 of eight lines: the neighbour pairs of 16
// samples of a line from two 16-byte loads.
inline __m256i adjacent_tiles(const uint8_t* const refs[8], const __m256i weights[8], const int16_t* src, int stride,
                              int x)
{
    __m256i r[8];
    for (int y = 0; y < 8; y++) {
        const __m128i v0 = load16(refs[y] + x), v1 = load16(refs[y] + x + 1);
        const __m256i pairs = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(v0, v1)),
                                                      _mm_unpackhi_epi8(v0, v1), 1);
        r[y] = _mm256_sub_epi16(_mm256_loadu_si256((const __m256i*)(src + y * stride + x)),
                                interpolate_16(pairs, weights[y]));
    }
    return tile_sums(r);
}

// The tiles at x + 8 * HALF and x + 16 + 8 * HALF of eight lines: the
// neighbour pairs of 32 samples of a line from two loads, their low
// (HALF 0) or high (HALF 1) unpack.
template <int HALF>
inline __m256i wide_tiles(const uint8_t* const refs[8], const __m256i weights[8], const int16_t* src, int stride,
                          int x)
{
    __m256i r[8];
    for (int y = 0; y < 8; y++) {
        const __m256i v0 = _mm256_loadu_si256((const __m256i*)(refs[y] + x));
        const __m256i v1 = _mm256_loadu_si256((const __m256i*)(refs[y] + x + 1));
        const __m256i pairs = HALF ? _mm256_unpackhi_epi8(v0, v1) : _mm256_unpacklo_epi8(v0, v1);
        r[y] = _mm256_sub_epi16(source_samples<__m256i>(src + y * stride, x + 8 * HALF, x + 16 + 8 * HALF),
                                interpolate_16(pairs, weights[y]));
    }
    return tile_sums(r);
}
#endif

// The tile_sums of the tile(s) at columns x0 (and x1) of eight lines, line
// y interpolated from refs[y] with the weight pairs (32 - f, f) in
// weights[y].
template <typename R>
inline R line_tiles(const uint8_t* const refs[8], const R weights[8], const int16_t* src, int stride, int x0, int x1)
{
    R r[8];
    for (int y = 0; y < 8; y++)
        r[y] = sub16(source_samples<R>(src + y * stride, x0, x1), line_samples<R>(refs[y], x0, x1, weights[y]));
    return tile_sums(r);
}

// The SATDs of the tiles of two tile_sums (one or two tiles each, b may be
// zero), each rounded as rounded_tiles does, one a lane (the other lanes 0).
template <typename R>
inline R rounded_pair(R a, R b)
{
    return sar32<1>(add32(hadd32(hadd32(a, b), zerov<R>()), set1_32<R>(1)));
}

// Whether the sparse measure counts the tile in column t of tile row b, in
// the orientation of the lines: 16x8 units (tile pairs) of a checkerboard for
// vertical modes, 8x16 units for horizontal ones.
inline bool sparse_tile(int t, int b, bool vertical)
{
    return vertical ? ((t >> 1) + b) % 2 == 0 : ((b >> 1) + t) % 2 == 0;
}

// The fallback of the modes with an edge filter (10 and 26 below 32x32):
// predicted into a block, then measured.
template <typename R>
uint32_t predicted_satd(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length, int n,
                        int mode, const uint8_t* src, uint32_t src_stride, int sparse, uint32_t bound)
{
    alignas(32) uint8_t pred[64 * 64];
    intra_angular_simd(worker, ctu, pred, 64, ref, ref_length, n, mode, 1);
    return sparse ? satd_sparse_bounded_simd<R>(src, src_stride, pred, 64, n, bound)
                  : satd_bounded_simd<R>(src, src_stride, pred, 64, n, bound);
}

// One row of tiles (lines 8b .. 8b + 7) of a mode against the source rows
// from src, its tiles' SATDs added to the lanes of total: with 256-bit
// registers the whole measure takes the tiles of 32 samples of a line from
// two loads; the sparse one pairs the tiles it counts (an odd one out, the
// sparse 16x16 block's in the lines of a horizontal mode, goes alone and is
// returned).
template <typename R>
uint32_t tile_row(const uint8_t* m, int angle, bool vertical, const int16_t* src, int n, int b, int sparse, R& total)
{
    const uint8_t* refs[8];
    R weights[8];
    for (int y = 0; y < 8; y++) {
        const int pos = (8 * b + y + 1) * angle;
        const int f = pos & 31;
        refs[y] = m + (pos >> 5) + 1;
        weights[y] = set1_16<R>((int16_t)((f << 8) | (32 - f)));
    }
#ifdef __AVX2__
    if constexpr (LINES<R> >= 16) {
        if (!sparse && n >= 32) {
            for (int x = 0; x < n; x += 32)
                total = add32(total, rounded_pair(wide_tiles<0>(refs, weights, src, n, x),
                                                  wide_tiles<1>(refs, weights, src, n, x)));
            return 0;
        }
    }
#endif
    int cols[8], count = 0;
    for (int t = 0; t < n / 8; t++)
        if (!sparse || sparse_tile(t, b, vertical))
            cols[count++] = 8 * t;
    int i = 0;
    if constexpr (LINES<R> >= 16) {
#ifdef __AVX2__
        for (; i + 2 <= count; i += 2) {
            const R acc = cols[i + 1] == cols[i] + 8 ? adjacent_tiles(refs, weights, src, n, cols[i])
                                                     : line_tiles<R>(refs, weights, src, n, cols[i], cols[i + 1]);
            total = add32(total, rounded_pair(acc, zerov<R>()));
        }
#endif
        if (i < count) {
            __m128i narrow[8];
            for (int y = 0; y < 8; y++)
                narrow[y] = _mm256_castsi256_si128(weights[y]);
            return rounded_tiles(line_tiles<__m128i>(refs, narrow, src, n, cols[i], 0));
        }
    } else {
        for (; i + 2 <= count; i += 2)
            total = add32(total, rounded_pair(line_tiles<R>(refs, weights, src, n, cols[i], 0),
                                              line_tiles<R>(refs, weights, src, n, cols[i + 1], 0)));
        if (i < count)
            total = add32(total, rounded_pair(line_tiles<R>(refs, weights, src, n, cols[i], 0), zerov<R>()));
    }
    return 0;
}

// The intra_angular_satd slot over register width R: row of tiles by row
// of the lines, checked against bound after each row as the bounded SATD
// is.
template <typename R>
uint32_t angular_satd_simd(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length, int n,
                           int mode, const uint8_t* src, uint32_t src_stride, const int16_t* rows,
                           const int16_t* cols, int sparse, uint32_t bound)
{
    const angular_direction a = angular_direction_of(mode);
    if (a.angle == 0 && n < 32)
        return predicted_satd<R>(worker, ctu, ref, ref_length, n, mode, src, src_stride, sparse, bound);
    alignas(16) uint8_t main_buf[256];
    uint8_t* m = main_buf + 64;
    build_main(m, ref + (ref_length >> 1), a.vertical, a.angle, a.inv_angle, n);
    const int16_t* s = a.vertical ? rows : cols;
    R total = zerov<R>();
    uint32_t alone = 0, sum = 0;
    for (int b = 0; b < n / 8; b++) {
        alone += tile_row<R>(m, a.angle, a.vertical, s + 8 * b * n, n, b, sparse, total);
        sum = (uint32_t)hsum32(total) + alone;
        if ((sparse ? 2 * sum : sum) >= bound)
            break;
    }
    return sparse ? 2 * sum : sum;
}

// The intra_rough_source slot: the transpose by 16x16 tiles through
// registers, then both widened.
inline void rough_source_simd(const uint8_t* src, int src_stride, int n, int16_t* rows, int16_t* cols)
{
    alignas(16) uint8_t t[64 * 64];
    block_transpose_simd(src, src_stride, t, n, n);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x += 8) {
            _mm_store_si128((__m128i*)(rows + y * n + x), _mm_cvtepu8_epi16(load8(src + y * src_stride + x)));
            _mm_store_si128((__m128i*)(cols + y * n + x), _mm_cvtepu8_epi16(load8(t + y * n + x)));
        }
}

} // namespace

}  // namespace nuvex
