// The forward DST/DCT over register width R for 8-bit samples: the passes,
// the 4x4 transforms (128-bit only) and the slot form of a set. Included only
// by transform_sse42.cpp and transform_avx2.cpp (transform_matrices.h says
// how a pass holds its lines).
//
// The forward first pass forms the even/odd sums in 16-bit lanes: residuals
// of 8-bit samples lie within +-255 and the deepest sum (EEEE of 32x32) adds
// 16 of them, at most 4080. The inputs of the forward second pass reach
// 32640, so E = a + b would not fit 16 bits: its odd frequencies are plain
// pair-wise products of the 16-bit inputs (exact in 32 bits), its even ones
// the butterfly on E formed in 32-bit lanes with 32-bit products (8x8 keeps
// the plain product for all frequencies).
//
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/simd_ops.h"
#include "transform/transform.h"
#include "transform/transform_matrices.h"

namespace nuvex {

namespace {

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

// ---- Slot form ----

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

} // namespace

}  // namespace nuvex
