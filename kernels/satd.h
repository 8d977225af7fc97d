// Sum of absolute Hadamard-transformed differences (SATD) of two N x N blocks
// of 8-bit samples: the difference goes through a 4x4 Hadamard transform for
// N = 4 and through 8x8 transforms tile by tile for larger sides, and the
// absolute coefficients are summed. A 4x4 sum is halved and an 8x8 sum
// quartered (rounded), which keeps the measure on the scale of the SAD, so
// that the same mode-bit weights apply to both.
#pragma once

#include <cstdint>

namespace nuvex {

// Sides 4, 8, 16, 32, 64.
uint32_t block_satd(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);

// The SATD of a block of side 16 or more from half its samples: the block in
// units of 16x8 (two 8x8 tiles side by side), the units of a checkerboard
// (those whose column and row of units add up to an even number) summed and
// doubled. Smaller sides get the whole SATD. A rough ranking of intra modes
// on large blocks loses little by it, and it costs half.
uint32_t block_satd_sparse(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);

struct kernel_funcs;

// The block_satd slot of each kernel set: the same sums, the SIMD forms with
// the transforms in 16-bit lanes (AVX2: two 8x8 tiles a pass from side 16).
void satd_install_portable(kernel_funcs* k);
void satd_install_sse42(kernel_funcs* k);
void satd_install_avx2(kernel_funcs* k);

}  // namespace nuvex
