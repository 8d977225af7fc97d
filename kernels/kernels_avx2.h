// AVX2 forms of the kernel-table slots, a layer over the SSE4.2 set: each
// takes the arguments of its portable counterpart and gives the same results
// for every input the encoder produces. Where 256-bit vectors do not pay (4-
// and 8-sample rows, mostly) a form hands the block to its SSE4.2 twin. They
// may be called only on a processor with AVX2 and an operating system that
// saves YMM state (cpu_has_avx2). Loads and writes follow the SSE4.2 rules
// (kernels/kernels_sse42.h).
#pragma once

#include <cstdint>

#include "kernels/kernel_funcs.h"

struct enc_thread_ctx;
struct ctu_info;

uint32_t block_sad_avx2(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
uint32_t block_ssd_avx2(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
void block_residual_avx2(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
                         int16_t* residual, int residual_stride, int n);
void block_reconstruct_avx2(const uint8_t* pred, int pred_stride, const int16_t* residual, int residual_stride,
                            uint8_t* dst, int dst_stride, int n);
uint32_t block_variance_avx2(const uint8_t* samples, int n, int stride, int k);
// Sides 16, 32, 64 two 8x8 tiles a pass; 4 and 8 as the SSE4.2 form.
uint32_t block_satd_avx2(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);

// Lines of 16 samples and more 32 samples per vector; planar stays with the
// SSE4.2 form (its rows are a few adds each, and the 128-bit form is not
// the bottleneck).
void intra_angular_avx2(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride,
                        const int16_t* ref, int ref_length, int n, int mode, int edge_filters);

void quantize_avx2(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                   int scan_kind, int depth, int component, int mode, int is_intra, int* sum_levels, int n);
void dequantize_avx2(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs,
                     int depth, int component, int is_intra, int n);

// 16x16 and 32x32 DCT; other sizes as the SSE4.2 forms.
void fwd_transform_avx2(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride, int width,
                        int height, int log2_width, int log2_height, uint16_t mode, int16_t* scratch);
void inv_transform_avx2(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride, int width,
                        int height, int mode, int16_t* scratch);

// SAO offsets and edge statistics, 32 samples a step for blocks 32 wide
// and more (the statistics up to 64); other widths as the SSE4.2 forms.
void sao_band_avx2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                   int height, int band_position, const int8_t offsets[4]);
void sao_edge_avx2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                   int height, int eo_class, const int8_t offsets[4]);
void sao_edge_stats_avx2(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                         int width, int height, int32_t count[4][5], int32_t diff[4][5]);
void sao_band_stats_avx2(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                         int width, int height, int32_t count[32], int32_t diff[32]);

// Overwrites the slots above (and the others the AVX2 set has forms for).
void kernels_install_avx2(kernel_funcs* k);
