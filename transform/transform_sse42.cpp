// SSE4.2 forms of the forward and inverse DST/DCT for 8-bit samples.
//
// Every 1-D pass works on eight lines at once, one line per 16-bit lane: the
// input is transposed in 8x8 tiles so that each vector holds one position of
// eight lines, the butterflies become whole-vector additions, and the
// products are pair-wise multiply-adds of two interleaved positions against a
// broadcast pair of matrix entries, summed in 32-bit lanes. The output of a
// pass is then naturally transposed (one vector per frequency), which is the
// order the next pass or the coefficient block wants.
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
#include <smmintrin.h>

#include <cstdint>

#include "kernels/kernels_sse42.h"
#include "kernels/sse42_shared.h"
#include "transform/transform.h"

// ---- Constant tables ----

// 90.5 * cos(m * pi / 64) as the integers of transMatrix, m = 1 .. 31: the
// first column of the 32-point matrix. Every entry of the N-point matrix is
// one of them with a sign.
constexpr int16_t dct_cos[32] = {0,  90, 90, 90, 89, 88, 87, 85, 83, 82, 80, 78, 75, 73, 70, 67,
                                 64, 61, 57, 54, 50, 46, 43, 38, 36, 31, 25, 22, 18, 13, 9,  4};

// Row k, column j of the N-point DCT matrix: row k * 32 / N of the 32-point
// one, whose entry is 90.5 * cos((2j + 1) * K * pi / 64) folded into the
// first quadrant (K < 32 never lands on a multiple of 32).
static constexpr int dct_coef(int size, int k, int j)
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
static constexpr int dst_coef(int k, int j)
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

static constexpr coef_vector coef_pair_of(int a, int b)
{
    const int32_t p = (int32_t)((uint32_t)(uint16_t)a | (uint32_t)(uint16_t)b << 16);
    return {{p, p, p, p}};
}

static inline __m128i ld(const coef_vector& p)
{
    return _mm_load_si128((const __m128i*)p.v);
}

// Forward: rows[k][p] = (M[k][2p], M[k][2p + 1]); the butterfly level that
// works on L / 2 differences uses the first L / 4 pairs of its rows.
template <int N>
struct fwd_table {
    coef_vector rows[N][N / 2];
};

template <int N>
static constexpr fwd_table<N> make_fwd_table()
{
    fwd_table<N> t{};
    for (int k = 0; k < N; k++)
        for (int p = 0; p < N / 2; p++)
            t.rows[k][p] = coef_pair_of(dct_coef(N, k, 2 * p), dct_coef(N, k, 2 * p + 1));
    return t;
}

static constexpr int log2_of(int n)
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
static constexpr inv_table<N> make_inv_table()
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
static constexpr fwd_single_table<N> make_fwd_single_table()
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

// 4x4: pairs[k][p] = (A[k][2p], A[k][2p + 1]) for the forward transform and
// (A[2p][k], A[2p + 1][k]) for the inverse one, A the DST or the DCT.
struct table_4x4 {
    coef_vector pairs[4][2];
};

static constexpr table_4x4 make_4x4(bool dst, bool inverse)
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

// ---- Vector helpers ----

static inline __m128i load16(const void* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}

static inline void store16(void* p, __m128i v)
{
    _mm_storeu_si128((__m128i*)p, v);
}

// Round, shift and narrow two halves of eight 32-bit results to 16 bits with
// signed saturation.
template <int S>
static inline __m128i round_narrow(__m128i lo, __m128i hi)
{
    const __m128i r = _mm_set1_epi32(1 << (S - 1));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, r), S), _mm_srai_epi32(_mm_add_epi32(hi, r), S));
}

struct line_sums {
    __m128i lo, hi;   // 32-bit sums of lines 0 .. 3 and 4 .. 7
};

// Loads rows 0 .. 7 (line stride `stride`) of an N-wide block and returns the
// N column vectors, column j in v[j].
template <int N>
static inline void load_columns(const int16_t* src, int stride, __m128i* v)
{
    for (int t = 0; t < N; t += 8) {
        for (int i = 0; i < 8; i++)
            v[t + i] = load16(src + i * stride + t);
        transpose_8x8(v + t);
    }
}

// The reverse of load_columns: v[j] holds column j of eight rows.
template <int N>
static inline void store_columns(__m128i* v, int16_t* dst, int stride)
{
    for (int t = 0; t < N; t += 8) {
        transpose_8x8(v + t);
        for (int i = 0; i < 8; i++)
            store16(dst + i * stride + t, v[t + i]);
    }
}

// ---- Forward DCT, eight lines per call ----

// Butterfly level of L points on x[0 .. L - 1] (16-bit, exact for residuals):
// the odd outputs of the level from the differences, then the sums go on to
// the next level. y[k] receives frequency k of the eight lines.
template <int N, int L, int S>
static inline void fwd_level(__m128i* x, __m128i* y, const fwd_table<N>& t)
{
    if constexpr (L == 2) {
        const __m128i lo = _mm_unpacklo_epi16(x[0], x[1]), hi = _mm_unpackhi_epi16(x[0], x[1]);
        y[0] = round_narrow<S>(_mm_madd_epi16(lo, ld(t.rows[0][0])), _mm_madd_epi16(hi, ld(t.rows[0][0])));
        y[N / 2] = round_narrow<S>(_mm_madd_epi16(lo, ld(t.rows[N / 2][0])),
                                   _mm_madd_epi16(hi, ld(t.rows[N / 2][0])));
    } else {
        constexpr int step = N / L;
        __m128i lo[L / 4], hi[L / 4];
        for (int p = 0; p < L / 4; p++) {
            const __m128i o0 = _mm_sub_epi16(x[2 * p], x[L - 1 - 2 * p]);
            const __m128i o1 = _mm_sub_epi16(x[2 * p + 1], x[L - 2 - 2 * p]);
            lo[p] = _mm_unpacklo_epi16(o0, o1);
            hi[p] = _mm_unpackhi_epi16(o0, o1);
        }
        for (int j = 0; j < L / 2; j++)
            x[j] = _mm_add_epi16(x[j], x[L - 1 - j]);
        for (int m = 0; m < L / 2; m++) {
            const int k = step * (2 * m + 1);
            __m128i acc_lo = _mm_madd_epi16(lo[0], ld(t.rows[k][0]));
            __m128i acc_hi = _mm_madd_epi16(hi[0], ld(t.rows[k][0]));
            for (int p = 1; p < L / 4; p++) {
                acc_lo = _mm_add_epi32(acc_lo, _mm_madd_epi16(lo[p], ld(t.rows[k][p])));
                acc_hi = _mm_add_epi32(acc_hi, _mm_madd_epi16(hi[p], ld(t.rows[k][p])));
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
template <int N, int S>
static inline void fwd_product(const __m128i* x, __m128i* y, const fwd_table<N>& t)
{
    __m128i lo[N / 2], hi[N / 2];
    for (int p = 0; p < N / 2; p++) {
        lo[p] = _mm_unpacklo_epi16(x[2 * p], x[2 * p + 1]);
        hi[p] = _mm_unpackhi_epi16(x[2 * p], x[2 * p + 1]);
    }
    for (int k = 0; k < N; k += 4) {
        __m128i acc_lo[4], acc_hi[4];
        for (int r = 0; r < 4; r++) {
            acc_lo[r] = _mm_madd_epi16(lo[0], ld(t.rows[k + r][0]));
            acc_hi[r] = _mm_madd_epi16(hi[0], ld(t.rows[k + r][0]));
        }
        for (int p = 1; p < N / 2; p++)
            for (int r = 0; r < 4; r++) {
                const __m128i c = ld(t.rows[k + r][p]);
                acc_lo[r] = _mm_add_epi32(acc_lo[r], _mm_madd_epi16(lo[p], c));
                acc_hi[r] = _mm_add_epi32(acc_hi[r], _mm_madd_epi16(hi[p], c));
            }
        for (int r = 0; r < 4; r++)
            y[k + r] = round_narrow<S>(acc_lo[r], acc_hi[r]);
    }
}

// Butterfly level of L points on 32-bit sums, for the even half of the
// second pass: the odd outputs of the level from the differences (32-bit
// products), then the sums go on to the next level.
template <int N, int L>
static inline void fwd_level_32(line_sums* e, line_sums* y, const fwd_single_table<N>& t)
{
    if constexpr (L == 2) {
        // Rows 0 and N / 2 start with 64, 64 and 64, -64.
        y[0] = {_mm_slli_epi32(_mm_add_epi32(e[0].lo, e[1].lo), 6), _mm_slli_epi32(_mm_add_epi32(e[0].hi, e[1].hi), 6)};
        y[N / 2] = {_mm_slli_epi32(_mm_sub_epi32(e[0].lo, e[1].lo), 6),
                    _mm_slli_epi32(_mm_sub_epi32(e[0].hi, e[1].hi), 6)};
    } else {
        constexpr int step = N / L;
        line_sums o[L / 2];
        for (int j = 0; j < L / 2; j++) {
            o[j] = {_mm_sub_epi32(e[j].lo, e[L - 1 - j].lo), _mm_sub_epi32(e[j].hi, e[L - 1 - j].hi)};
            e[j] = {_mm_add_epi32(e[j].lo, e[L - 1 - j].lo), _mm_add_epi32(e[j].hi, e[L - 1 - j].hi)};
        }
        for (int m = 0; m < L / 2; m++) {
            const int k = step * (2 * m + 1);
            __m128i acc_lo = _mm_mullo_epi32(o[0].lo, ld(t.rows[k][0]));
            __m128i acc_hi = _mm_mullo_epi32(o[0].hi, ld(t.rows[k][0]));
            for (int j = 1; j < L / 2; j++) {
                acc_lo = _mm_add_epi32(acc_lo, _mm_mullo_epi32(o[j].lo, ld(t.rows[k][j])));
                acc_hi = _mm_add_epi32(acc_hi, _mm_mullo_epi32(o[j].hi, ld(t.rows[k][j])));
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
template <int N, int S>
static inline void fwd_second_pass(const __m128i* x, __m128i* y, const fwd_table<N>& t,
                                   const fwd_single_table<N>& t32)
{
    __m128i lo[N / 2], hi[N / 2];
    for (int p = 0; p < N / 2; p++) {
        lo[p] = _mm_unpacklo_epi16(x[2 * p], x[2 * p + 1]);
        hi[p] = _mm_unpackhi_epi16(x[2 * p], x[2 * p + 1]);
    }
    for (int k = 1; k < N; k += 8) {
        __m128i acc_lo[4], acc_hi[4];
        for (int r = 0; r < 4; r++) {
            acc_lo[r] = _mm_madd_epi16(lo[0], ld(t.rows[k + 2 * r][0]));
            acc_hi[r] = _mm_madd_epi16(hi[0], ld(t.rows[k + 2 * r][0]));
        }
        for (int p = 1; p < N / 2; p++)
            for (int r = 0; r < 4; r++) {
                const __m128i c = ld(t.rows[k + 2 * r][p]);
                acc_lo[r] = _mm_add_epi32(acc_lo[r], _mm_madd_epi16(lo[p], c));
                acc_hi[r] = _mm_add_epi32(acc_hi[r], _mm_madd_epi16(hi[p], c));
            }
        for (int r = 0; r < 4; r++)
            y[k + 2 * r] = round_narrow<S>(acc_lo[r], acc_hi[r]);
    }
    line_sums e[N / 2], even[N];
    for (int i = 0; i < N / 2; i++) {
        const __m128i a = x[i], b = x[N - 1 - i];
        e[i] = {_mm_add_epi32(_mm_cvtepi16_epi32(a), _mm_cvtepi16_epi32(b)),
                _mm_add_epi32(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(a, a)),
                              _mm_cvtepi16_epi32(_mm_unpackhi_epi64(b, b)))};
    }
    fwd_level_32<N, N / 2>(e, even, t32);
    for (int k = 0; k < N; k += 2)
        y[k] = round_narrow<S>(even[k].lo, even[k].hi);
}

// Shifts for 8-bit samples: log2 N - 1 and log2 N + 6.
template <int N>
static void fwd_dct(const int16_t* residual, int16_t* coeffs, int stride, const fwd_table<N>& t,
                    const fwd_single_table<N>* t32)
{
    constexpr int shift1 = log2_of(N) - 1, shift2 = log2_of(N) + 6;
    __m128i x[N], y[N];
    if constexpr (N == 8) {
        load_columns<8>(residual, stride, x);
        fwd_level<8, 8, shift1>(x, y, t);
        transpose_8x8(y);
        fwd_product<8, shift2>(y, x, t);
        for (int k = 0; k < 8; k++)
            store16(coeffs + 8 * k, x[k]);
    } else {
        // First pass: eight residual rows at a time; tmp row k collects
        // frequency k of every row.
        alignas(16) int16_t tmp[N * N];
        for (int i = 0; i < N; i += 8) {
            load_columns<N>(residual + i * stride, stride, x);
            fwd_level<N, N, shift1>(x, y, t);
            for (int k = 0; k < N; k++)
                store16(tmp + k * N + i, y[k]);
        }
        // Second pass: eight rows of tmp at a time give eight columns of
        // every coefficient row.
        for (int k = 0; k < N; k += 8) {
            load_columns<N>(tmp + k * N, N, x);
            fwd_second_pass<N, shift2>(x, y, t, *t32);
            for (int l = 0; l < N; l++)
                store16(coeffs + l * N + k, y[l]);
        }
    }
}

// 4x4 DST or DCT: the whole block in two vectors. A pair of neighbouring
// samples of a row is one 32-bit lane, so gathering lane 0 (or 1) of four
// rows gives the interleaved operands of the multiply-add directly.
static void fwd_4x4(const int16_t* residual, int16_t* coeffs, int stride, const table_4x4& t)
{
    const __m128i r0 = _mm_loadl_epi64((const __m128i*)residual);
    const __m128i r1 = _mm_loadl_epi64((const __m128i*)(residual + stride));
    const __m128i r2 = _mm_loadl_epi64((const __m128i*)(residual + 2 * stride));
    const __m128i r3 = _mm_loadl_epi64((const __m128i*)(residual + 3 * stride));
    const __m128i u01 = _mm_unpacklo_epi32(r0, r1), u23 = _mm_unpacklo_epi32(r2, r3);
    const __m128i p0 = _mm_unpacklo_epi64(u01, u23), p1 = _mm_unpackhi_epi64(u01, u23);
    __m128i y[4];
    for (int k = 0; k < 4; k++)
        y[k] = _mm_add_epi32(_mm_madd_epi16(p0, ld(t.pairs[k][0])), _mm_madd_epi16(p1, ld(t.pairs[k][1])));
    // Shift 1: frequency k of rows 0 .. 3 in ya (k = 0, 1) and yb (k = 2, 3).
    const __m128i ya = round_narrow<1>(y[0], y[1]), yb = round_narrow<1>(y[2], y[3]);
    const __m128 fa = _mm_castsi128_ps(ya), fb = _mm_castsi128_ps(yb);
    const __m128i q0 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i q1 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    for (int k = 0; k < 4; k++)
        y[k] = _mm_add_epi32(_mm_madd_epi16(q0, ld(t.pairs[k][0])), _mm_madd_epi16(q1, ld(t.pairs[k][1])));
    store16(coeffs, round_narrow<8>(y[0], y[1]));
    store16(coeffs + 8, round_narrow<8>(y[2], y[3]));
}

// ---- Inverse DCT, eight lines per call ----

// The even part e[0 .. L - 1] of the L-point level, from the frequencies
// that are multiples of N / L: the half-size even part plus or minus the odd
// part of this level.
template <int N, int L>
static inline void inv_even(const __m128i* c, line_sums* e, const inv_table<N>& t)
{
    if constexpr (L == 2) {
        const __m128i lo = _mm_unpacklo_epi16(c[0], c[N / 2]), hi = _mm_unpackhi_epi16(c[0], c[N / 2]);
        for (int n = 0; n < 2; n++)
            e[n] = {_mm_madd_epi16(lo, ld(t.level[0][n][0])), _mm_madd_epi16(hi, ld(t.level[0][n][0]))};
    } else {
        constexpr int s = N / L, lv = log2_of(L) - 1;
        line_sums half[L / 2];
        inv_even<N, L / 2>(c, half, t);
        __m128i lo[L / 4], hi[L / 4];
        for (int q = 0; q < L / 4; q++) {
            lo[q] = _mm_unpacklo_epi16(c[s * (4 * q + 1)], c[s * (4 * q + 3)]);
            hi[q] = _mm_unpackhi_epi16(c[s * (4 * q + 1)], c[s * (4 * q + 3)]);
        }
        for (int n = 0; n < L / 2; n++) {
            __m128i o_lo = _mm_madd_epi16(lo[0], ld(t.level[lv][n][0]));
            __m128i o_hi = _mm_madd_epi16(hi[0], ld(t.level[lv][n][0]));
            for (int q = 1; q < L / 4; q++) {
                o_lo = _mm_add_epi32(o_lo, _mm_madd_epi16(lo[q], ld(t.level[lv][n][q])));
                o_hi = _mm_add_epi32(o_hi, _mm_madd_epi16(hi[q], ld(t.level[lv][n][q])));
            }
            e[n] = {_mm_add_epi32(half[n].lo, o_lo), _mm_add_epi32(half[n].hi, o_hi)};
            e[L - 1 - n] = {_mm_sub_epi32(half[n].lo, o_lo), _mm_sub_epi32(half[n].hi, o_hi)};
        }
    }
}

// c[k]: frequency k of eight lines; out[n]: sample n of the eight lines.
template <int N, int S>
static inline void inv_lines(const __m128i* c, __m128i* out, const inv_table<N>& t)
{
    line_sums e[N];
    inv_even<N, N>(c, e, t);
    for (int n = 0; n < N; n++)
        out[n] = round_narrow<S>(e[n].lo, e[n].hi);
}

// Shifts 7 and 12 (8-bit samples). The first pass reads eight columns of
// coefficients at a time (each coefficient row is a vector) and leaves tmp
// row n = sample n of those columns; the second pass transposes eight rows
// of tmp back into columns and the result once more into residual rows.
template <int N>
static void inv_dct(int16_t* residual, const int16_t* coeffs, int stride, const inv_table<N>& t)
{
    __m128i c[N], r[N];
    if constexpr (N == 8) {
        for (int k = 0; k < 8; k++)
            c[k] = load16(coeffs + 8 * k);
        inv_lines<8, 7>(c, r, t);
        transpose_8x8(r);
        inv_lines<8, 12>(r, c, t);
        store_columns<8>(c, residual, stride);
    } else {
        alignas(16) int16_t tmp[N * N];
        for (int i = 0; i < N; i += 8) {
            for (int k = 0; k < N; k++)
                c[k] = load16(coeffs + k * N + i);
            inv_lines<N, 7>(c, r, t);
            for (int n = 0; n < N; n++)
                store16(tmp + n * N + i, r[n]);
        }
        for (int j = 0; j < N; j += 8) {
            load_columns<N>(tmp + j * N, N, c);
            inv_lines<N, 12>(c, r, t);
            store_columns<N>(r, residual + j * stride, stride);
        }
    }
}

static void inv_4x4(int16_t* residual, const int16_t* coeffs, int stride, const table_4x4& t)
{
    // Coefficient rows 0 | 1 and 2 | 3; interleaving each pair of rows gives
    // the operands (C[0][i], C[1][i]) and (C[2][i], C[3][i]) of column i.
    const __m128i v0 = load16(coeffs), v1 = load16(coeffs + 8);
    const __m128i p0 = _mm_unpacklo_epi16(v0, _mm_unpackhi_epi64(v0, v0));
    const __m128i p1 = _mm_unpacklo_epi16(v1, _mm_unpackhi_epi64(v1, v1));
    __m128i s[4];
    for (int n = 0; n < 4; n++)
        s[n] = _mm_add_epi32(_mm_madd_epi16(p0, ld(t.pairs[n][0])), _mm_madd_epi16(p1, ld(t.pairs[n][1])));
    // Sample n of columns 0 .. 3: sa = n 0, 1 and sb = n 2, 3. The second pass
    // reads column j as (sample 0, 1) and (sample 2, 3) of that column.
    const __m128i sa = round_narrow<7>(s[0], s[1]), sb = round_narrow<7>(s[2], s[3]);
    const __m128 fa = _mm_castsi128_ps(sa), fb = _mm_castsi128_ps(sb);
    const __m128i q0 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i q1 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    for (int n = 0; n < 4; n++)
        s[n] = _mm_add_epi32(_mm_madd_epi16(q0, ld(t.pairs[n][0])), _mm_madd_epi16(q1, ld(t.pairs[n][1])));
    // Sample n of rows 0 .. 3, transposed into rows.
    const __m128i ca = round_narrow<12>(s[0], s[1]), cb = round_narrow<12>(s[2], s[3]);
    const __m128i lo = _mm_unpacklo_epi16(ca, cb), hi = _mm_unpackhi_epi16(ca, cb);
    const __m128i rows01 = _mm_unpacklo_epi16(lo, hi), rows23 = _mm_unpackhi_epi16(lo, hi);
    _mm_storel_epi64((__m128i*)residual, rows01);
    _mm_storel_epi64((__m128i*)(residual + stride), _mm_unpackhi_epi64(rows01, rows01));
    _mm_storel_epi64((__m128i*)(residual + 2 * stride), rows23);
    _mm_storel_epi64((__m128i*)(residual + 3 * stride), _mm_unpackhi_epi64(rows23, rows23));
}

void fwd_transform_sse42(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride, int width,
                         int height, int log2_width, int log2_height, uint16_t mode, int16_t* scratch)
{
    (void)bit_depth;
    (void)log2_width;
    (void)log2_height;
    (void)scratch;
    if (width != height)
        return;
    switch (width) {
    case 4:
        fwd_4x4(residual, coeffs, residual_stride, mode != CHROMA_TRANSFORM_MODE ? fwd_dst4 : fwd_dct4);
        break;
    case 8:
        fwd_dct<8>(residual, coeffs, residual_stride, fwd_8, nullptr);
        break;
    case 16:
        fwd_dct<16>(residual, coeffs, residual_stride, fwd_16, &fwd_single_16);
        break;
    case 32:
        fwd_dct<32>(residual, coeffs, residual_stride, fwd_32, &fwd_single_32);
        break;
    default:
        break;
    }
}

void inv_transform_sse42(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride, int width,
                         int height, int mode, int16_t* scratch)
{
    (void)bit_depth;
    (void)scratch;
    if (width != height)
        return;
    switch (width) {
    case 4:
        inv_4x4(residual, coeffs, residual_stride, mode != CHROMA_TRANSFORM_MODE ? inv_dst4 : inv_dct4);
        break;
    case 8:
        inv_dct<8>(residual, coeffs, residual_stride, inv_8);
        break;
    case 16:
        inv_dct<16>(residual, coeffs, residual_stride, inv_16);
        break;
    case 32:
        inv_dct<32>(residual, coeffs, residual_stride, inv_32);
        break;
    default:
        break;
    }
}
