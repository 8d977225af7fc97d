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

// block_satd and block_satd_sparse for a search that only wants a value below
// bound: the block is summed by rows of 8x8 tiles (of 16x8 units for the
// sparse form), and once the running sum reaches bound (doubled, for the
// sparse form) that sum is returned. A value below bound is the exact one;
// the partial sums grow with every row, so a block whose measure is bound or
// more never returns less than bound.
uint32_t block_satd_bounded(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n,
                            uint32_t bound);
uint32_t block_satd_sparse_bounded(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n,
                                   uint32_t bound);

// block_satd of one source block against count predictions, for a search
// that has predicted several modes of the block; the AVX2 form measures four
// 4x4 or two 8x8 predictions a pass.
void block_satd_modes(const uint8_t* src, uint32_t src_stride, const uint8_t* const* preds, uint32_t pred_stride,
                      int count, int n, uint32_t* costs);

struct kernel_funcs;

// The block_satd slot of each kernel set: the same sums, the SIMD forms with
// the transforms in 16-bit lanes (AVX2: two 8x8 tiles a pass from side 16).
void satd_install_portable(kernel_funcs* k);
void satd_install_sse42(kernel_funcs* k);
void satd_install_avx2(kernel_funcs* k);

}  // namespace nuvex
