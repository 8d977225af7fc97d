// Quantisation and the scaling process over register width R
// (kernels/simd_ops.h): LINES<R> coefficients a vector, eight with 128-bit
// registers and sixteen with 256-bit ones; every block side from 4 to 32 has
// a multiple of 16 coefficients. Included only by quant_sse42.cpp and
// quant_avx2.cpp, each compiled for its instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/simd_ops.h"
#include "transform/quant.h"

namespace nuvex {

namespace {

// LINES<R> coefficients: levels (signed, 16-bit), remainders (16-bit) and the
// running sum of the absolute levels (32-bit lanes).
//
// |c| goes through packed absolute value and zero extension, so -32768 is
// taken as 32768. |c| * q < 32768 * 26214 < 2^31 fits a 32-bit lane, and so
// does the sum with the rounding offset. A level is at most 13107 (|c| =
// 32768 at QP 0), so the signed saturation of the pack never bites and the
// sign operation gives the same value as the clipped level * sign(c); for
// c = 0 it gives 0, which the level is anyway since the offset is below one
// step. The remainder lies within -171 .. 256 (1/256 step), well inside 16
// bits.
template <typename R>
inline void quantize_vector(const int16_t* coeffs, const int32_t* q, int16_t* levels, int16_t* rem, R offset,
                            __m128i qbits, __m128i rem_shift, R& sum)
{
    constexpr int HALF = LINES<R> / 2;
    const R c = loadv<R>(coeffs);
    const R a = abs16(c);
    const R p_lo = mullo32(zext_lo(a), loadv<R>(q));
    const R p_hi = mullo32(zext_hi(a), loadv<R>(q + HALF));
    const R l_lo = sra32(add32(p_lo, offset), qbits);
    const R l_hi = sra32(add32(p_hi, offset), qbits);
    const R r_lo = sra32(sub32(p_lo, sll32(l_lo, qbits)), rem_shift);
    const R r_hi = sra32(sub32(p_hi, sll32(l_hi, qbits)), rem_shift);
    sum = add32(sum, add32(l_lo, l_hi));
    storev(levels, sign16(packs32_ordered(l_lo, l_hi), c));
    storev(rem, packs32_ordered(r_lo, r_hi));
}

template <typename R>
void quantize_simd(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                   int scan_kind, int depth, int component, int mode, int is_intra, int* sum_levels, int n)
{
    (void)mode;
    const quant_block b = quant_block_setup(worker, ctu, scan_kind, depth, component, is_intra);
    const R offset = set1_32<R>(b.offset);
    const __m128i qbits = _mm_cvtsi32_si128(b.qbits);
    const __m128i rem_shift = _mm_cvtsi32_si128(b.qbits - 8);
    R sum = zerov<R>();
    const int count = n * n;
    for (int i = 0; i < count; i += LINES<R>)
        quantize_vector(coeffs + i, b.q + i, levels + i, b.rem + i, offset, qbits, rem_shift, sum);
    quant_block_finish(worker, &b, levels, coeffs, hsum32(sum), sum_levels);
}

// Products of a level and a factor (at most 72 * 115) fit 32 bits for any
// 16-bit level; the pack saturates as Clip3(-32768, 32767) does.
template <typename R>
void dequantize_simd(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs, int depth,
                     int component, int is_intra, int n)
{
    constexpr int HALF = LINES<R> / 2;
    const dequant_block b = dequant_block_setup(worker, ctu, depth, component, is_intra);
    const int32_t* d = b.d;
    const int count = n * n;
    if (b.right_shift) {
        const R round = set1_32<R>(1 << (b.right_shift - 1));
        const __m128i shift = _mm_cvtsi32_si128(b.right_shift);
        for (int i = 0; i < count; i += LINES<R>) {
            const R l = loadv<R>(levels + i);
            const R lo = mullo32(sext_lo(l), loadv<R>(d + i));
            const R hi = mullo32(sext_hi(l), loadv<R>(d + i + HALF));
            storev(coeffs + i, packs32_ordered(sra32(add32(lo, round), shift), sra32(add32(hi, round), shift)));
        }
    } else {
        const __m128i shift = _mm_cvtsi32_si128(b.left_shift);
        for (int i = 0; i < count; i += LINES<R>) {
            const R l = loadv<R>(levels + i);
            const R lo = mullo32(sext_lo(l), loadv<R>(d + i));
            const R hi = mullo32(sext_hi(l), loadv<R>(d + i + HALF));
            storev(coeffs + i, packs32_ordered(sll32(lo, shift), sll32(hi, shift)));
        }
    }
}

} // namespace

}  // namespace nuvex
