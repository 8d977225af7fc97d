// The vector core of the forward and inverse DCT for 8-bit samples, shared
// by the SSE4.2 and AVX2 forms: included only by transform_sse42.cpp and
// transform_avx2.cpp, each compiled for its instruction set, so everything
// here has internal linkage and each file gets its own code. The templates
// take the register type R (__m128i: eight lines per pass, __m256i: sixteen)
// and reach the instructions through the overloads below.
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
// The forward first pass forms the even/odd sums in 16-bit lanes: residuals
// of 8-bit samples lie within +-255 and the deepest sum (EEEE of 32x32) adds
// 16 of them, at most 4080. The inputs of the forward second pass reach
// 32640, so E = a + b would not fit 16 bits: its odd frequencies are plain
// pair-wise products of the 16-bit inputs (exact in 32 bits), its even ones
// the butterfly on E formed in 32-bit lanes with 32-bit products (8x8 keeps
// the plain product for all frequencies).
//
// The inverse passes take any 16-bit input: the butterfly sums are formed in
// 32-bit lanes (|sum| <= 32 * 90 * 32768 < 2^31), and the signed saturation
// of the final pack is the Clip3(-32768, 32767) of each pass.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/simd_transpose.h"
#include "transform/transform.h"

namespace {

// ---- Instructions by register width ----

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
    inline void storev(int16_t* p, R v) { P##_storeu_##S((R*)p, v); }

NVX_SIMD_OPS(__m128i, _mm, si128)
#ifdef __AVX2__
NVX_SIMD_OPS(__m256i, _mm256, si256)
#endif
#undef NVX_SIMD_OPS

template <typename R>
R set1_32(int32_t v);
template <typename R>
R loadv(const int16_t* p);

template <>
inline __m128i set1_32<__m128i>(int32_t v)
{
    return _mm_set1_epi32(v);
}

template <>
inline __m128i loadv<__m128i>(const int16_t* p)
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
inline __m256i loadv<__m256i>(const int16_t* p)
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

// ---- Forward DCT, LINES<R> lines per call ----

// Butterfly level of L points on x[0 .. L - 1] (16-bit, exact for residuals):
// the odd outputs of the level from the differences, then the sums go on to
// the next level. y[k] receives frequency k of the eight lines.
template <int N, int L, int S, typename R>
inline void fwd_level(R* x, R* y, const fwd_table<N>& t)
{
    if constexpr (L == 2) {
        const R lo = unpacklo16(x[0], x[1]), hi = unpackhi16(x[0], x[1]);
        y[0] = round_narrow<S>(madd16(lo, ld<R>(t.rows[0][0])), madd16(hi, ld<R>(t.rows[0][0])));
        y[N / 2] = round_narrow<S>(madd16(lo, ld<R>(t.rows[N / 2][0])),
                                   madd16(hi, ld<R>(t.rows[N / 2][0])));
    } else {
        constexpr int step = N / L;
        R lo[L / 4], hi[L / 4];
        for (int p = 0; p < L / 4; p++) {
            const R o0 = sub16(x[2 * p], x[L - 1 - 2 * p]);
            const R o1 = sub16(x[2 * p + 1], x[L - 2 - 2 * p]);
            lo[p] = unpacklo16(o0, o1);
            hi[p] = unpackhi16(o0, o1);
        }
        for (int j = 0; j < L / 2; j++)
            x[j] = add16(x[j], x[L - 1 - j]);
        for (int m = 0; m < L / 2; m++) {
            const int k = step * (2 * m + 1);
            R acc_lo = madd16(lo[0], ld<R>(t.rows[k][0]));
            R acc_hi = madd16(hi[0], ld<R>(t.rows[k][0]));
            for (int p = 1; p < L / 4; p++) {
                acc_lo = add32(acc_lo, madd16(lo[p], ld<R>(t.rows[k][p])));
                acc_hi = add32(acc_hi, madd16(hi[p], ld<R>(t.rows[k][p])));
            }
            y[k] = round_narrow<S>(acc_lo, acc_hi);
        }
        fwd_level<N, L / 2, S>(x, y, t);
    }
}

// Plain matrix product for the second pass, whose inputs use the whole
// 16-bit range: y[k] = sum over j of M[k][j] * x[j]. Four outputs are summed
// side by side, so each interleaved operand is loaded once for four
// multiply-adds.
template <int N, int S, typename R>
inline void fwd_product(const R* x, R* y, const fwd_table<N>& t)
{
    R lo[N / 2], hi[N / 2];
    for (int p = 0; p < N / 2; p++) {
        lo[p] = unpacklo16(x[2 * p], x[2 * p + 1]);
        hi[p] = unpackhi16(x[2 * p], x[2 * p + 1]);
    }
    for (int k = 0; k < N; k += 4) {
        R acc_lo[4], acc_hi[4];
        for (int r = 0; r < 4; r++) {
            acc_lo[r] = madd16(lo[0], ld<R>(t.rows[k + r][0]));
            acc_hi[r] = madd16(hi[0], ld<R>(t.rows[k + r][0]));
        }
        for (int p = 1; p < N / 2; p++)
            for (int r = 0; r < 4; r++) {
                const R c = ld<R>(t.rows[k + r][p]);
                acc_lo[r] = add32(acc_lo[r], madd16(lo[p], c));
                acc_hi[r] = add32(acc_hi[r], madd16(hi[p], c));
            }
        for (int r = 0; r < 4; r++)
            y[k + r] = round_narrow<S>(acc_lo[r], acc_hi[r]);
    }
}

// Butterfly level of L points on 32-bit sums, for the even half of the
// second pass: the odd outputs of the level from the differences (32-bit
// products), then the sums go on to the next level.
template <int N, int L, typename R>
inline void fwd_level_32(line_sums<R>* e, line_sums<R>* y, const fwd_single_table<N>& t)
{
    if constexpr (L == 2) {
        // Rows 0 and N / 2 start with 64, 64 and 64, -64.
        y[0] = {shl32<6>(add32(e[0].lo, e[1].lo)), shl32<6>(add32(e[0].hi, e[1].hi))};
        y[N / 2] = {shl32<6>(sub32(e[0].lo, e[1].lo)),
                    shl32<6>(sub32(e[0].hi, e[1].hi))};
    } else {
        constexpr int step = N / L;
        line_sums<R> o[L / 2];
        for (int j = 0; j < L / 2; j++) {
            o[j] = {sub32(e[j].lo, e[L - 1 - j].lo), sub32(e[j].hi, e[L - 1 - j].hi)};
            e[j] = {add32(e[j].lo, e[L - 1 - j].lo), add32(e[j].hi, e[L - 1 - j].hi)};
        }
        for (int m = 0; m < L / 2; m++) {
            const int k = step * (2 * m + 1);
            R acc_lo = mullo32(o[0].lo, ld<R>(t.rows[k][0]));
            R acc_hi = mullo32(o[0].hi, ld<R>(t.rows[k][0]));
            for (int j = 1; j < L / 2; j++) {
                acc_lo = add32(acc_lo, mullo32(o[j].lo, ld<R>(t.rows[k][j])));
                acc_hi = add32(acc_hi, mullo32(o[j].hi, ld<R>(t.rows[k][j])));
            }
            y[k] = {acc_lo, acc_hi};
        }
        fwd_level_32<N, L / 2>(e, y, t);
    }
}

// Second pass of the larger blocks: the odd frequencies need every input, as
// pair-wise multiply-adds of the 16-bit inputs; the even ones are the
// half-size DCT of E[i] = x[i] + x[N - 1 - i], formed in 32-bit lanes (E
// reaches 2 * 32640) and taken through the butterfly with 32-bit products.
template <int N, int S, typename R>
inline void fwd_second_pass(const R* x, R* y, const fwd_table<N>& t,
                                   const fwd_single_table<N>& t32)
{
    R lo[N / 2], hi[N / 2];
    for (int p = 0; p < N / 2; p++) {
        lo[p] = unpacklo16(x[2 * p], x[2 * p + 1]);
        hi[p] = unpackhi16(x[2 * p], x[2 * p + 1]);
    }
    for (int k = 1; k < N; k += 8) {
        R acc_lo[4], acc_hi[4];
        for (int r = 0; r < 4; r++) {
            acc_lo[r] = madd16(lo[0], ld<R>(t.rows[k + 2 * r][0]));
            acc_hi[r] = madd16(hi[0], ld<R>(t.rows[k + 2 * r][0]));
        }
        for (int p = 1; p < N / 2; p++)
            for (int r = 0; r < 4; r++) {
                const R c = ld<R>(t.rows[k + 2 * r][p]);
                acc_lo[r] = add32(acc_lo[r], madd16(lo[p], c));
                acc_hi[r] = add32(acc_hi[r], madd16(hi[p], c));
            }
        for (int r = 0; r < 4; r++)
            y[k + 2 * r] = round_narrow<S>(acc_lo[r], acc_hi[r]);
    }
    line_sums<R> e[N / 2], even[N];
    for (int i = 0; i < N / 2; i++) {
        const R a = x[i], b = x[N - 1 - i];
        e[i] = {add32(widen_lo(a), widen_lo(b)), add32(widen_hi(a), widen_hi(b))};
    }
    fwd_level_32<N, N / 2>(e, even, t32);
    for (int k = 0; k < N; k += 2)
        y[k] = round_narrow<S>(even[k].lo, even[k].hi);
}

// Shifts for 8-bit samples: log2 N - 1 and log2 N + 6.
template <int N, typename R>
void fwd_dct(const int16_t* residual, int16_t* coeffs, int stride, const fwd_table<N>& t,
                    const fwd_single_table<N>* t32)
{
    constexpr int shift1 = log2_of(N) - 1, shift2 = log2_of(N) + 6;
    R x[N], y[N];
    if constexpr (N == 8) {
        static_assert(LINES<R> == 8, "an 8x8 block is one tile of eight lines");
        load_columns<8>(residual, stride, x);
        fwd_level<8, 8, shift1>(x, y, t);
        transpose_8x8(y);
        fwd_product<8, shift2>(y, x, t);
        for (int k = 0; k < 8; k++)
            storev(coeffs + 8 * k, x[k]);
    } else {
        // First pass: LINES<R> residual rows at a time; tmp row k collects
        // frequency k of every row.
        alignas(32) int16_t tmp[N * N];
        for (int i = 0; i < N; i += LINES<R>) {
            load_columns<N>(residual + i * stride, stride, x);
            fwd_level<N, N, shift1>(x, y, t);
            for (int k = 0; k < N; k++)
                storev(tmp + k * N + i, y[k]);
        }
        // Second pass: LINES<R> rows of tmp at a time give as many columns
        // of every coefficient row.
        for (int k = 0; k < N; k += LINES<R>) {
            load_columns<N>(tmp + k * N, N, x);
            fwd_second_pass<N, shift2>(x, y, t, *t32);
            for (int l = 0; l < N; l++)
                storev(coeffs + l * N + k, y[l]);
        }
    }
}

// ---- Inverse DCT, LINES<R> lines per call ----

// The even part e[0 .. L - 1] of the L-point level, from the frequencies
// that are multiples of N / L: the half-size even part plus or minus the odd
// part of this level.
template <int N, int L, typename R>
inline void inv_even(const R* c, line_sums<R>* e, const inv_table<N>& t)
{
    if constexpr (L == 2) {
        const R lo = unpacklo16(c[0], c[N / 2]), hi = unpackhi16(c[0], c[N / 2]);
        for (int n = 0; n < 2; n++)
            e[n] = {madd16(lo, ld<R>(t.level[0][n][0])), madd16(hi, ld<R>(t.level[0][n][0]))};
    } else {
        constexpr int s = N / L, lv = log2_of(L) - 1;
        line_sums<R> half[L / 2];
        inv_even<N, L / 2>(c, half, t);
        R lo[L / 4], hi[L / 4];
        for (int q = 0; q < L / 4; q++) {
            lo[q] = unpacklo16(c[s * (4 * q + 1)], c[s * (4 * q + 3)]);
            hi[q] = unpackhi16(c[s * (4 * q + 1)], c[s * (4 * q + 3)]);
        }
        for (int n = 0; n < L / 2; n++) {
            R o_lo = madd16(lo[0], ld<R>(t.level[lv][n][0]));
            R o_hi = madd16(hi[0], ld<R>(t.level[lv][n][0]));
            for (int q = 1; q < L / 4; q++) {
                o_lo = add32(o_lo, madd16(lo[q], ld<R>(t.level[lv][n][q])));
                o_hi = add32(o_hi, madd16(hi[q], ld<R>(t.level[lv][n][q])));
            }
            e[n] = {add32(half[n].lo, o_lo), add32(half[n].hi, o_hi)};
            e[L - 1 - n] = {sub32(half[n].lo, o_lo), sub32(half[n].hi, o_hi)};
        }
    }
}

// c[k]: frequency k of eight lines; out[n]: sample n of the eight lines.
template <int N, int S, typename R>
inline void inv_lines(const R* c, R* out, const inv_table<N>& t)
{
    line_sums<R> e[N];
    inv_even<N, N>(c, e, t);
    for (int n = 0; n < N; n++)
        out[n] = round_narrow<S>(e[n].lo, e[n].hi);
}

// Shifts 7 and 12 (8-bit samples). The first pass reads LINES<R> columns of
// coefficients at a time (each coefficient row is a vector) and leaves tmp
// row n = sample n of those columns; the second pass transposes LINES<R>
// rows of tmp back into columns and the result once more into residual rows.
template <int N, typename R>
void inv_dct(int16_t* residual, const int16_t* coeffs, int stride, const inv_table<N>& t)
{
    R c[N], r[N];
    if constexpr (N == 8) {
        static_assert(LINES<R> == 8, "an 8x8 block is one tile of eight lines");
        for (int k = 0; k < 8; k++)
            c[k] = loadv<R>(coeffs + 8 * k);
        inv_lines<8, 7>(c, r, t);
        transpose_8x8(r);
        inv_lines<8, 12>(r, c, t);
        store_columns<8>(c, residual, stride);
    } else {
        alignas(32) int16_t tmp[N * N];
        for (int i = 0; i < N; i += LINES<R>) {
            for (int k = 0; k < N; k++)
                c[k] = loadv<R>(coeffs + k * N + i);
            inv_lines<N, 7>(c, r, t);
            for (int n = 0; n < N; n++)
                storev(tmp + n * N + i, r[n]);
        }
        for (int j = 0; j < N; j += LINES<R>) {
            load_columns<N>(tmp + j * N, N, c);
            inv_lines<N, 12>(c, r, t);
            store_columns<N>(r, residual + j * stride, stride);
        }
    }
}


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


// 4x4 DST or DCT: the whole block in two vectors. A pair of neighbouring
// samples of a row is one 32-bit lane, so gathering lane 0 (or 1) of four
// rows gives the interleaved operands of the multiply-add directly.
inline void fwd_4x4(const int16_t* residual, int16_t* coeffs, int stride, const table_4x4& t)
{
    const __m128i r0 = _mm_loadl_epi64((const __m128i*)residual);
    const __m128i r1 = _mm_loadl_epi64((const __m128i*)(residual + stride));
    const __m128i r2 = _mm_loadl_epi64((const __m128i*)(residual + 2 * stride));
    const __m128i r3 = _mm_loadl_epi64((const __m128i*)(residual + 3 * stride));
    const __m128i u01 = _mm_unpacklo_epi32(r0, r1), u23 = _mm_unpacklo_epi32(r2, r3);
    const __m128i p0 = _mm_unpacklo_epi64(u01, u23), p1 = _mm_unpackhi_epi64(u01, u23);
    __m128i y[4];
    for (int k = 0; k < 4; k++)
        y[k] = _mm_add_epi32(_mm_madd_epi16(p0, ld<__m128i>(t.pairs[k][0])), _mm_madd_epi16(p1, ld<__m128i>(t.pairs[k][1])));
    // Shift 1: frequency k of rows 0 .. 3 in ya (k = 0, 1) and yb (k = 2, 3).
    const __m128i ya = round_narrow<1>(y[0], y[1]), yb = round_narrow<1>(y[2], y[3]);
    const __m128 fa = _mm_castsi128_ps(ya), fb = _mm_castsi128_ps(yb);
    const __m128i q0 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i q1 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    for (int k = 0; k < 4; k++)
        y[k] = _mm_add_epi32(_mm_madd_epi16(q0, ld<__m128i>(t.pairs[k][0])), _mm_madd_epi16(q1, ld<__m128i>(t.pairs[k][1])));
    storev(coeffs, round_narrow<8>(y[0], y[1]));
    storev(coeffs + 8, round_narrow<8>(y[2], y[3]));
}


inline void inv_4x4(int16_t* residual, const int16_t* coeffs, int stride, const table_4x4& t)
{
    // Coefficient rows 0 | 1 and 2 | 3; interleaving each pair of rows gives
    // the operands (C[0][i], C[1][i]) and (C[2][i], C[3][i]) of column i.
    const __m128i v0 = loadv<__m128i>(coeffs), v1 = loadv<__m128i>(coeffs + 8);
    const __m128i p0 = _mm_unpacklo_epi16(v0, _mm_unpackhi_epi64(v0, v0));
    const __m128i p1 = _mm_unpacklo_epi16(v1, _mm_unpackhi_epi64(v1, v1));
    __m128i s[4];
    for (int n = 0; n < 4; n++)
        s[n] = _mm_add_epi32(_mm_madd_epi16(p0, ld<__m128i>(t.pairs[n][0])), _mm_madd_epi16(p1, ld<__m128i>(t.pairs[n][1])));
    // Sample n of columns 0 .. 3: sa = n 0, 1 and sb = n 2, 3. The second pass
    // reads column j as (sample 0, 1) and (sample 2, 3) of that column.
    const __m128i sa = round_narrow<7>(s[0], s[1]), sb = round_narrow<7>(s[2], s[3]);
    const __m128 fa = _mm_castsi128_ps(sa), fb = _mm_castsi128_ps(sb);
    const __m128i q0 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i q1 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    for (int n = 0; n < 4; n++)
        s[n] = _mm_add_epi32(_mm_madd_epi16(q0, ld<__m128i>(t.pairs[n][0])), _mm_madd_epi16(q1, ld<__m128i>(t.pairs[n][1])));
    // Sample n of rows 0 .. 3, transposed into rows.
    const __m128i ca = round_narrow<12>(s[0], s[1]), cb = round_narrow<12>(s[2], s[3]);
    const __m128i lo = _mm_unpacklo_epi16(ca, cb), hi = _mm_unpackhi_epi16(ca, cb);
    const __m128i rows01 = _mm_unpacklo_epi16(lo, hi), rows23 = _mm_unpackhi_epi16(lo, hi);
    _mm_storel_epi64((__m128i*)residual, rows01);
    _mm_storel_epi64((__m128i*)(residual + stride), _mm_unpackhi_epi64(rows01, rows01));
    _mm_storel_epi64((__m128i*)(residual + 2 * stride), rows23);
    _mm_storel_epi64((__m128i*)(residual + 3 * stride), _mm_unpackhi_epi64(rows23, rows23));
}

// ---- Slot forms ----

// The slot forms of a set whose 16x16 and 32x32 DCTs run on registers R
// (4x4 and 8x8 always take 128-bit ones). The shifts are fixed for 8-bit
// samples, so bit_depth, log2_width and log2_height are not read; scratch is
// not used either.
template <typename R>
inline void fwd_transform_simd(const int16_t* residual, int16_t* coeffs, int residual_stride, int width, int height,
                               uint16_t mode)
{
    if (width != height)
        return;
    switch (width) {
    case 4:
        fwd_4x4(residual, coeffs, residual_stride, mode != CHROMA_TRANSFORM_MODE ? fwd_dst4 : fwd_dct4);
        break;
    case 8:
        fwd_dct<8, __m128i>(residual, coeffs, residual_stride, fwd_8, nullptr);
        break;
    case 16:
        fwd_dct<16, R>(residual, coeffs, residual_stride, fwd_16, &fwd_single_16);
        break;
    case 32:
        fwd_dct<32, R>(residual, coeffs, residual_stride, fwd_32, &fwd_single_32);
        break;
    default:
        break;
    }
}

template <typename R>
inline void inv_transform_simd(int16_t* residual, const int16_t* coeffs, int residual_stride, int width, int height,
                               int mode)
{
    if (width != height)
        return;
    switch (width) {
    case 4:
        inv_4x4(residual, coeffs, residual_stride, mode != CHROMA_TRANSFORM_MODE ? inv_dst4 : inv_dct4);
        break;
    case 8:
        inv_dct<8, __m128i>(residual, coeffs, residual_stride, inv_8);
        break;
    case 16:
        inv_dct<16, R>(residual, coeffs, residual_stride, inv_16);
        break;
    case 32:
        inv_dct<32, R>(residual, coeffs, residual_stride, inv_32);
        break;
    default:
        break;
    }
}

} // namespace
