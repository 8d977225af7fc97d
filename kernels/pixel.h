// Distortion, residual, reconstruction and activity kernels on N x N blocks of
// 8-bit samples, portable forms. Every block is a pointer to its top-left
// sample and a line stride in elements. Sums are unsigned 32-bit and wrap.
#pragma once

#include <cstdint>

namespace nuvex {

// Sum of |a - b|.
uint32_t block_sad(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
// Sum of (a - b)^2; the encoder's sides are multiples of 4.
uint32_t block_ssd(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
// residual = src - pred, -255..255.
void block_residual(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
                    int16_t* residual, int residual_stride, int n);
// dst = Clip3(0, 255, pred + residual).
void block_reconstruct(const uint8_t* pred, int pred_stride, const int16_t* residual,
                       int residual_stride, uint8_t* dst, int dst_stride, int n);
// Activity: sum over the block of (k * (x - mean) + 1)^2 with the truncated
// mean. The + 1 belongs to the measure: a flat block gives n^2, not 0.
uint32_t block_variance(const uint8_t* samples, int n, int stride, int k);

// Activity of a grid: the sample sum and sum of squares of each of cols x
// rows cells of side 1 << cell_log2 (1 or 2), cell (c, r) at samples + (c +
// r * stride) << cell_log2, into sums / squares[r * out_stride + c].
void block_sums(const uint8_t* samples, int stride, int cell_log2, int cols, int rows, uint32_t* sums,
                uint32_t* squares, int out_stride);

struct kernel_funcs;

// The slots block_sad, block_ssd, block_residual, block_reconstruct,
// block_variance and block_sums of each kernel set. The SIMD forms take sides 4 to 64 (2 too
// for the variance) and may read 16 bytes from the start of every source row.
void pixel_install_portable(kernel_funcs* k);
void pixel_install_sse42(kernel_funcs* k);
void pixel_install_avx2(kernel_funcs* k);

}  // namespace nuvex
