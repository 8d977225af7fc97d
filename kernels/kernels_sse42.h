// SSE4.2 forms of the kernel-table slots. Each takes the arguments of
// its portable counterpart and gives the same results for every input the
// encoder produces; each dispatches on the block side to a routine with
// fixed loop counts. They may be called only on a processor with SSE4.2.
//
// Sample rows are read as whole 16-byte vectors where that is quicker, also
// for 4- and 8-sample rows, so every source row needs 16 readable bytes from
// its first sample (the picture windows and worker buffers have them).
// Writes stay inside the block.
#pragma once

#include <cstdint>

#include "kernels/kernel_funcs.h"

struct enc_thread_ctx;
struct ctu_info;

// Sides 4, 8, 16, 32; any other side is taken as 64.
uint32_t block_sad_sse42(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
uint32_t block_ssd_sse42(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
// Sides 4, 8, 16, 32, 64; any other side writes nothing.
void block_residual_sse42(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
                          int16_t* residual, int residual_stride, int n);
void block_reconstruct_sse42(const uint8_t* pred, int pred_stride, const int16_t* residual, int residual_stride,
                             uint8_t* dst, int dst_stride, int n);
// Sides 2, 4, 8 and multiples of 16 (others go to the portable form);
// weights k of 1 and 2 (the callers'), or any with |k| * 255 + 1 < 32768.
uint32_t block_variance_sse42(const uint8_t* samples, int n, int stride, int k);

// Sides 4, 8, 16, 32, 64 (others go to the portable form). The worker's
// pred_scratch is not used: the row and column terms and the extended
// reference live on the stack.
void intra_planar_sse42(enc_thread_ctx* worker, uint8_t* dst, int dst_stride, const int16_t* ref, int ref_length,
                        int n, int log2n);
void intra_angular_sse42(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride,
                         const int16_t* ref, int ref_length, int n, int mode, int edge_filters);

// Sides 4 to 32, eight coefficients to a vector; quantize leaves the
// remainders in worker->quant_scratch and hides signs with sign_data_hiding,
// as the portable form does.
void quantize_sse42(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                    int scan_kind, int depth, int component, int mode, int is_intra, int* sum_levels, int n);
void dequantize_sse42(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs,
                      int depth, int component, int is_intra, int n);

// 4x4 DST or DCT by mode, 8x8, 16x16, 32x32 DCT, for 8-bit samples (the
// shifts are fixed; bit_depth, log2_width and log2_height are not read). Other
// sizes leave the destination alone. scratch is accepted but not used.
void fwd_transform_sse42(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride, int width,
                         int height, int log2_width, int log2_height, uint16_t mode, int16_t* scratch);
void inv_transform_sse42(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride, int width,
                         int height, int mode, int16_t* scratch);

// One four-line deblocking segment; the decisions are the portable ones. A
// layout with neither step nor line 1 goes to the portable form.
void deblock_luma_sse42(uint8_t* q, intptr_t step, intptr_t line, int beta, int tc);
void deblock_chroma_sse42(uint8_t* q, intptr_t step, intptr_t line, int tc);

// SAO offsets, sixteen samples a step (the rest of a row portable); they read
// the same samples as the portable forms.
void sao_band_sse42(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                    int height, int band_position, const int8_t offsets[4]);
void sao_edge_sse42(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                    int height, int eo_class, const int8_t offsets[4]);

// SAO statistics, sixteen samples a step. The band form compares each
// vector with every band its row spans, so rows spanning many bands (noise,
// sharp texture), and blocks narrower than 32 or wider than 64, go through
// the portable loop.
void sao_edge_stats_sse42(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                          int width, int height, int32_t count[4][5], int32_t diff[4][5]);
void sao_band_stats_sse42(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                          int width, int height, int32_t count[32], int32_t diff[32]);

// Fills every slot with the forms above.
void kernels_install_sse42(kernel_funcs* k);
