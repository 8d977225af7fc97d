// The inverse DST/DCT over register width R for 8-bit samples: the passes,
// the 4x4 transforms (128-bit only) and the slot form of a set. Included only
// by transform_sse42.cpp and transform_avx2.cpp.
//
// The inverse passes take any 16-bit input: the butterfly sums are formed in
// 32-bit lanes (|sum| <= 32 * 90 * 32768 < 2^31), and the signed saturation
// of the final pack is the Clip3(-32768, 32767) of each pass.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/simd_ops.h"
#include "transform/transform.h"
#include "transform/transform_matrices.h"

namespace nuvex {

namespace {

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

// ---- Slot form ----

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

}  // namespace nuvex
