// Forward and inverse DST/DCT of square residual blocks (4x4 to 32x32), with
// the arithmetic of the H.265 transformation process so that the encoder's
// reconstruction matches a decoder's bit for bit.
#pragma once

#include <cstdint>

namespace nuvex {

// Passed as the intra mode of a chroma block: a 4x4 chroma block takes the DCT,
// every other mode value selects the DST for 4x4 luma.
constexpr int CHROMA_TRANSFORM_MODE = 65535;

// transMatrix of H.265, row = frequency. The N-point matrices (N = 4, 8, 16)
// are the first N entries of rows 0, 32/N, 2*32/N, ... of the 32-point one.
extern const int16_t transform_matrix_32x32[32][32];
extern const int16_t transform_matrix_16x16[16][16];
extern const int16_t transform_matrix_8x8[8][8];
extern const int16_t transform_matrix_4x4[4][4];

// Residual (line stride residual_stride) to coefficients (line stride N, index
// v*N + u for vertical frequency v, horizontal frequency u). scratch holds N*N
// values. Non-square blocks and sides other than 4, 8, 16, 32 are left alone.
void fwd_transform(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride,
                   int width, int height, int log2_width, int log2_height, uint16_t mode,
                   int16_t* scratch);
// Coefficients (line stride N) back to residual (line stride residual_stride),
// each pass clipped to 16 bits. Same size rules as fwd_transform.
void inv_transform(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride,
                   int width, int height, int mode, int16_t* scratch);

// One 1-D pass over all N lines of a block, rounded by 1 << (shift - 1).
// Forward stages read N lines of src (line stride `stride`) and write the
// result transposed into dst (line stride N). Inverse stages read the N columns
// of src (element stride N) and write each as a line of dst (line stride
// `stride`), clipped to 16 bits.
void fwd_stage_dst4(const int16_t* src, int16_t* dst, int shift, int stride);
void fwd_stage_dct4(const int16_t* src, int16_t* dst, int shift, int stride);
void fwd_stage_dct8(const int16_t* src, int16_t* dst, int shift, int stride);
void fwd_stage_dct16(const int16_t* src, int16_t* dst, int shift, int stride);
void fwd_stage_dct32(const int16_t* src, int16_t* dst, int shift, int stride);
void inv_stage_dst4(const int16_t* src, int16_t* dst, int shift, int stride);
void inv_stage_dct4(const int16_t* src, int16_t* dst, int shift, int stride);
void inv_stage_dct8(const int16_t* src, int16_t* dst, int shift, int stride);
void inv_stage_dct16(const int16_t* src, int16_t* dst, int shift, int stride);
void inv_stage_dct32(const int16_t* src, int16_t* dst, int shift, int stride);

// Transform skip of a 4x4 block: the residual scaled to the level of the 4x4
// transforms' coefficients (by 2^(15 - bit_depth - 2)), so that the same
// quantiser and scaling process apply, and back as the decoder does it:
// r = d << 7, then (r + 2^(bdShift - 1)) >> bdShift with bdShift = 20 - bit_depth.
void fwd_transform_skip4(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride);
void inv_transform_skip4(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride);

struct kernel_funcs;

// The transform slots of each kernel set. The SIMD forms are for 8-bit
// samples (the shifts are fixed; bit_depth, log2_width and log2_height are not
// read, nor scratch); the AVX2 set runs 16x16 and 32x32 sixteen lines a pass.
void transform_install_portable(kernel_funcs* k);
void transform_install_sse42(kernel_funcs* k);
void transform_install_avx2(kernel_funcs* k);

}  // namespace nuvex
