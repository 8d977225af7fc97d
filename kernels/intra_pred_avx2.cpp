// AVX2 form of the angular intra predictor: the routines of
// intra_pred_simd.h, with the lines of 16 samples and more interpolated 32
// samples per vector (two 16-sample lines, or 32 samples of one line). The
// byte unpacks, multiply-adds and packs all work within 128-bit halves, so
// the samples come out in order without a permutation.
#include <immintrin.h>

#include "kernels/intra_pred_simd.h"
#include "kernels/kernel_funcs.h"

namespace nuvex {

namespace {

inline __m256i load32(const uint8_t* p)
{
    return _mm256_loadu_si256((const __m256i*)p);
}

inline __m256i pair16(const uint8_t* a, const uint8_t* b)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(a)), load16(b), 1);
}

// 32 interpolated samples from 32 reference pairs (v0[l], v1[l]).
inline __m256i interpolate_32(__m256i v0, __m256i v1, __m256i weights)
{
    const __m256i round = _mm256_set1_epi16(16);
    const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(v0, v1), weights);
    const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(v0, v1), weights);
    return _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, round), 5),
                               _mm256_srli_epi16(_mm256_add_epi16(hi, round), 5));
}

template <int N>
void angular_wide(uint8_t* dst, int stride, const uint8_t* m, int angle, bool vertical)
{
    alignas(32) uint8_t block[N * N];   // lines of a horizontal mode, before the transpose
    uint8_t* out = vertical ? dst : block;
    const int out_stride = vertical ? stride : N;
    if constexpr (N == 16) {
        for (int k = 0; k < N; k += 2) {
            const line_pos a = line_at(m, angle, k), b = line_at(m, angle, k + 1);
            const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(a.weights), b.weights, 1);
            const __m256i p = interpolate_32(pair16(a.ref, b.ref), pair16(a.ref + 1, b.ref + 1), w);
            uint8_t* line = out + k * out_stride;
            _mm_storeu_si128((__m128i*)line, _mm256_castsi256_si128(p));
            _mm_storeu_si128((__m128i*)(line + out_stride), _mm256_extracti128_si256(p, 1));
        }
    } else {
        for (int k = 0; k < N; k++) {
            const line_pos a = line_at(m, angle, k);
            const __m256i w = _mm256_broadcastsi128_si256(a.weights);
            uint8_t* line = out + k * out_stride;
            for (int x = 0; x < N; x += 32)
                _mm256_storeu_si256((__m256i*)(line + x), interpolate_32(load32(a.ref + x), load32(a.ref + x + 1), w));
        }
    }
    if (!vertical)
        store_transposed<N>(block, dst, stride);
}

void intra_angular_avx2(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride,
                        const int16_t* ref, int ref_length, int n, int mode, int edge_filters)
{
    intra_angular_simd(worker, ctu, dst, dst_stride, ref, ref_length, n, mode, edge_filters);
}

} // namespace

void intra_pred_install_avx2(kernel_funcs* k)
{
    k->intra_angular = intra_angular_avx2;
    k->intra_angular_modes = intra_angular_modes_simd;
    k->intra_angular_lines = intra_angular_lines_simd;
    k->block_transpose = block_transpose_simd;
}

}  // namespace nuvex
