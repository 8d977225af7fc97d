// The matrices of the vector DST/DCT for 8-bit samples and what its passes
// share, for the SSE4.2 and AVX2 forms (transform_forward_simd.h,
// transform_inverse_simd.h): included only by transform_sse42.cpp and
// transform_avx2.cpp, each compiled for its instruction set, so everything
// here has internal linkage and each file gets its own code. The templates
// take the register type R (__m128i: eight lines per pass, __m256i: sixteen)
// and reach the instructions through kernels/simd_ops.h.
//
// Every 1-D pass works on LINES<R> lines at once, one line per 16-bit lane:
// the input is transposed in 8x8 tiles so that each vector holds one
// position of the lines, the butterflies become whole-vector additions, and
// the products are pair-wise multiply-adds of two interleaved positions
// against a broadcast pair of matrix entries, summed in 32-bit lanes. The
// output of a pass is then naturally transposed (one vector per frequency),
// which is the order the next pass or the coefficient block wants. A 256-bit
// register holds lines 0 .. 7 in its low half and 8 .. 15 in its high half;
// the unpack, pack and multiply-add instructions all work within a half, so
// the same sequence serves both widths.
//
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/simd_ops.h"
#include "transform/transform.h"

namespace nuvex {

namespace {

// ---- Constant tables ----

// 90.5 * cos(m * pi / 64) as the integers of transMatrix, m = 1 .. 31: the
// first column of the 32-point matrix. Every entry of the N-point matrix is
// one of them with a sign.
constexpr int16_t dct_cos[32] = {0,  90, 90, 90, 89, 88, 87, 85, 83, 82, 80, 78, 75, 73, 70, 67,
                                 64, 61, 57, 54, 50, 46, 43, 38, 36, 31, 25, 22, 18, 13, 9,  4};

// Row k, column j of the N-point DCT matrix: row k * 32 / N of the 32-point
// one, whose entry is 90.5 * cos((2j + 1) * K * pi / 64) folded into the
// first quadrant (K < 32 never lands on a multiple of 32).
constexpr int dct_coef(int size, int k, int j)
{
    if (k == 0)
        return 64;
    const int m = ((2 * j + 1) * k * (32 / size)) % 128;
    if (m < 32)
        return dct_cos[m];
    if (m < 64)
        return -dct_cos[64 - m];
    if (m < 96)
        return -dct_cos[m - 64];
    return dct_cos[128 - m];
}

static_assert(dct_coef(32, 1, 16) == -4 && dct_coef(32, 3, 2) == 67 && dct_coef(32, 31, 31) == -4);
static_assert(dct_coef(16, 1, 0) == 90 && dct_coef(16, 15, 1) == -25 && dct_coef(8, 3, 2) == -89);
static_assert(dct_coef(4, 1, 0) == 83 && dct_coef(4, 3, 1) == -83 && dct_coef(4, 2, 3) == 64);

// DST-VII of 4x4 intra luma blocks.
constexpr int dst_coef(int k, int j)
{
    constexpr int16_t m[4][4] = {{29, 55, 74, 84}, {74, 74, 0, -74}, {84, -29, -74, 55}, {55, -84, 74, -29}};
    return m[k][j];
}

// A constant vector of four equal 32-bit lanes: a pair of matrix entries,
// the multiplier of a pair-wise multiply-add (first entry in the low half),
// or one entry for a 32-bit multiply.
struct alignas(16) coef_vector {
    int32_t v[4];
};

constexpr coef_vector coef_pair_of(int a, int b)
{
    const int32_t p = (int32_t)((uint32_t)(uint16_t)a | (uint32_t)(uint16_t)b << 16);
    return {{p, p, p, p}};
}

template <typename R>
R ld(const coef_vector& p);

template <>
inline __m128i ld<__m128i>(const coef_vector& p)
{
    return _mm_load_si128((const __m128i*)p.v);
}

#ifdef __AVX2__
template <>
inline __m256i ld<__m256i>(const coef_vector& p)
{
    return _mm256_set1_epi32(p.v[0]);
}
#endif

// Forward: rows[k][p] = (M[k][2p], M[k][2p + 1]); the butterfly level that
// works on L / 2 differences uses the first L / 4 pairs of its rows.
template <int N>
struct fwd_table {
    coef_vector rows[N][N / 2];
};

template <int N>
constexpr fwd_table<N> make_fwd_table()
{
    fwd_table<N> t{};
    for (int k = 0; k < N; k++)
        for (int p = 0; p < N / 2; p++)
            t.rows[k][p] = coef_pair_of(dct_coef(N, k, 2 * p), dct_coef(N, k, 2 * p + 1));
    return t;
}

constexpr int log2_of(int n)
{
    return n <= 1 ? 0 : 1 + log2_of(n / 2);
}

// Inverse: level[lv][n][q] for the butterfly level of L = 2 << lv points,
// whose inputs are the frequencies s * m (s = N / L, m odd): the pair of
// frequencies s * (4q + 1) and s * (4q + 3) at output n < L / 2. Level 0
// pairs the two 64-weighted frequencies 0 and N / 2.
template <int N>
struct inv_table {
    coef_vector level[log2_of(N)][N / 2][N / 4];
};

template <int N>
constexpr inv_table<N> make_inv_table()
{
    inv_table<N> t{};
    for (int n = 0; n < 2; n++)
        t.level[0][n][0] = coef_pair_of(dct_coef(N, 0, n), dct_coef(N, N / 2, n));
    for (int lv = 1; lv < log2_of(N); lv++) {
        const int L = 2 << lv, s = N / L;
        for (int n = 0; n < L / 2; n++)
            for (int q = 0; q < L / 4; q++)
                t.level[lv][n][q] = coef_pair_of(dct_coef(N, s * (4 * q + 1), n), dct_coef(N, s * (4 * q + 3), n));
    }
    return t;
}

// Forward, single entries M[k][j] in every 32-bit lane, for the 32-bit
// butterfly of the second pass.
template <int N>
struct fwd_single_table {
    coef_vector rows[N][N / 2];
};

template <int N>
constexpr fwd_single_table<N> make_fwd_single_table()
{
    fwd_single_table<N> t{};
    for (int k = 0; k < N; k++)
        for (int j = 0; j < N / 2; j++) {
            const int32_t v = dct_coef(N, k, j);
            t.rows[k][j] = {{v, v, v, v}};
        }
    return t;
}

constexpr fwd_table<8> fwd_8 = make_fwd_table<8>();
constexpr fwd_table<16> fwd_16 = make_fwd_table<16>();
constexpr fwd_table<32> fwd_32 = make_fwd_table<32>();
constexpr fwd_single_table<16> fwd_single_16 = make_fwd_single_table<16>();
constexpr fwd_single_table<32> fwd_single_32 = make_fwd_single_table<32>();
constexpr inv_table<8> inv_8 = make_inv_table<8>();
constexpr inv_table<16> inv_16 = make_inv_table<16>();
constexpr inv_table<32> inv_32 = make_inv_table<32>();

// ---- 4x4, 128-bit only ----

// 4x4: pairs[k][p] = (A[k][2p], A[k][2p + 1]) for the forward transform and
// (A[2p][k], A[2p + 1][k]) for the inverse one, A the DST or the DCT.
struct table_4x4 {
    coef_vector pairs[4][2];
};

constexpr table_4x4 make_4x4(bool dst, bool inverse)
{
    table_4x4 t{};
    for (int k = 0; k < 4; k++)
        for (int p = 0; p < 2; p++) {
            int a, b;
            if (inverse) {
                a = dst ? dst_coef(2 * p, k) : dct_coef(4, 2 * p, k);
                b = dst ? dst_coef(2 * p + 1, k) : dct_coef(4, 2 * p + 1, k);
            } else {
                a = dst ? dst_coef(k, 2 * p) : dct_coef(4, k, 2 * p);
                b = dst ? dst_coef(k, 2 * p + 1) : dct_coef(4, k, 2 * p + 1);
            }
            t.pairs[k][p] = coef_pair_of(a, b);
        }
    return t;
}

constexpr table_4x4 fwd_dst4 = make_4x4(true, false);
constexpr table_4x4 fwd_dct4 = make_4x4(false, false);
constexpr table_4x4 inv_dst4 = make_4x4(true, true);
constexpr table_4x4 inv_dct4 = make_4x4(false, true);

// ---- Lines of a pass ----

// Round, shift and narrow two halves of eight 32-bit results to 16 bits with
// signed saturation.
template <int S, typename R>
inline R round_narrow(R lo, R hi)
{
    const R r = set1_32<R>(1 << (S - 1));
    return packs32(sar32<S>(add32(lo, r)), sar32<S>(add32(hi, r)));
}

template <typename R>
struct line_sums {
    R lo, hi;   // 32-bit sums of lines 0 .. 3 and 4 .. 7 of each group of eight
};

// Loads the first LINES<R> rows (line stride `stride`) of an N-wide block
// and returns the N column vectors, column j in v[j].
template <int N, typename R>
inline void load_columns(const int16_t* src, int stride, R* v)
{
    for (int t = 0; t < N; t += 8) {
        load_tile(src + t, stride, v + t);
        transpose_8x8(v + t);
    }
}

// The reverse of load_columns: v[j] holds column j of LINES<R> rows.
template <int N, typename R>
inline void store_columns(R* v, int16_t* dst, int stride)
{
    for (int t = 0; t < N; t += 8) {
        transpose_8x8(v + t);
        store_tile(dst + t, stride, v + t);
    }
}

} // namespace

}  // namespace nuvex
