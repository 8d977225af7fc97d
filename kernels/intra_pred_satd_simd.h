// The rough luma pass's measure of one angular mode of a block of side 16 to
// 64, over register width R (kernels/simd_ops.h), without the prediction
// ever going to memory: each line's samples are interpolated in 16-bit lanes
// (the two-tap sum is at most 255, so no pack and no clip are needed) and
// subtracted from the source straight into the rows of the 8x8 Hadamard
// tiles. Horizontal modes keep their lines as rows, against the source
// transposed once per block: a tile's Hadamard coefficients only trade places
// when the tile is transposed, so its SATD, and the SATD of the whole block
// tile by tile, is the same. The sparse form's checkerboard of 16x8 units
// turns into one of 8x16 units that way.
//
// Included only by intra_pred_sse42.cpp and intra_pred_avx2.cpp, after
// intra_pred_simd.h; everything here has internal linkage.
#pragma once

#include "kernels/intra_pred_simd.h"
#include "kernels/satd_simd.h"

namespace nuvex {

namespace {

template <typename R>
R widen_weights(__m128i w);

template <>
inline __m128i widen_weights<__m128i>(__m128i w)
{
    return w;
}

// Samples x0 .. x0 + 7 of a line and of the source row (128-bit), or x0 ..
// x0 + 7 in the low half and x1 .. x1 + 7 in the high one (256-bit), in
// 16-bit lanes.
template <typename R>
R line_samples(const uint8_t* ref, int x0, int x1, R weights);
template <typename R>
R source_samples(const uint8_t* row, int x0, int x1);

template <>
inline __m128i line_samples<__m128i>(const uint8_t* ref, int x0, int, __m128i weights)
{
    return interpolate(pairs_8(ref + x0), weights);
}

template <>
inline __m128i source_samples<__m128i>(const uint8_t* row, int x0, int)
{
    return _mm_cvtepu8_epi16(load8(row + x0));
}

#ifdef __AVX2__
template <>
inline __m256i widen_weights<__m256i>(__m128i w)
{
    return _mm256_broadcastsi128_si256(w);
}

template <>
inline __m256i line_samples<__m256i>(const uint8_t* ref, int x0, int x1, __m256i weights)
{
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(ref + x0)), load16(ref + x1), 1);
    const __m256i pairs = _mm256_unpacklo_epi8(v, _mm256_srli_si256(v, 1));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(pairs, weights), _mm256_set1_epi16(16)), 5);
}

template <>
inline __m256i source_samples<__m256i>(const uint8_t* row, int x0, int x1)
{
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load8(row + x0), load8(row + x1)));
}
#endif

// The SATD of the tile(s) at columns x0 (and x1) of eight lines, line y
// interpolated from refs[y] with the weight pairs (32 - f, f) in weights[y].
template <typename R>
inline uint32_t line_tiles(const uint8_t* const refs[8], const R weights[8], const uint8_t* src, int stride, int x0,
                           int x1)
{
    R r[8];
    for (int y = 0; y < 8; y++)
        r[y] = sub16(source_samples<R>(src + y * stride, x0, x1), line_samples<R>(refs[y], x0, x1, weights[y]));
    return rounded_tiles(tile_sums(r));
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

// The intra_angular_satd slot over register width R: tile row by tile row
// of the lines, LINES<R> / 8 tiles a pass, checked against bound after each
// row as the bounded SATD is.
template <typename R>
uint32_t angular_satd_simd(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length, int n,
                           int mode, const uint8_t* src, uint32_t src_stride, const uint8_t* src_t, int sparse,
                           uint32_t bound)
{
    const angular_direction a = angular_direction_of(mode);
    if (a.angle == 0 && n < 32)
        return predicted_satd<R>(worker, ctu, ref, ref_length, n, mode, src, src_stride, sparse, bound);
    const int16_t* corner = ref + (ref_length >> 1);
    alignas(16) uint8_t main_buf[256];
    uint8_t* m = main_buf + 64;
    build_main(m, corner, a.vertical, a.angle, a.inv_angle, n);
    const uint8_t* s = a.vertical ? src : src_t;
    const int stride = a.vertical ? (int)src_stride : n;
    const int tiles = n / 8;
    uint32_t sum = 0;
    for (int b = 0; b < tiles; b++) {
        const uint8_t* refs[8];
        __m128i narrow[8];
        R weights[8];
        for (int y = 0; y < 8; y++) {
            const line_pos p = line_at(m, a.angle, 8 * b + y);
            refs[y] = p.ref;
            narrow[y] = p.weights;
            weights[y] = widen_weights<R>(p.weights);
        }
        int cols[8], count = 0;
        for (int t = 0; t < tiles; t++)
            if (!sparse || sparse_tile(t, b, a.vertical))
                cols[count++] = 8 * t;
        const uint8_t* row = s + 8 * b * stride;
        int i = 0;
        if constexpr (LINES<R> >= 16)
            for (; i + 2 <= count; i += 2)
                sum += line_tiles<R>(refs, weights, row, stride, cols[i], cols[i + 1]);
        // One tile a pass with 128-bit registers; with 256-bit ones an odd
        // tile out (the sparse 16x16 block's in the lines of a horizontal mode).
        for (; i < count; i++)
            sum += line_tiles<__m128i>(refs, narrow, row, stride, cols[i], 0);
        if ((sparse ? 2 * sum : sum) >= bound)
            break;
    }
    return sparse ? 2 * sum : sum;
}

} // namespace

}  // namespace nuvex
