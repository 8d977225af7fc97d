// The kernel table: one slot for every pixel, prediction, transform,
// quantisation, deblocking and SAO kernel, each filled with the fastest form
// the processor runs (encoder/kernel_table.h fills it once per start call).
#pragma once

#include <cstdint>

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;

typedef uint32_t (*block_sad_fn)(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
// A measure that may stop early: the exact value when it is below bound,
// otherwise some partial sum at or above bound.
typedef uint32_t (*block_bounded_fn)(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n,
                                     uint32_t bound);
// One source block against count predictions (preds[i], all with the same
// stride): costs[i] = block_satd(src, preds[i]).
typedef void (*block_satd_modes_fn)(const uint8_t* src, uint32_t src_stride, const uint8_t* const* preds,
                                    uint32_t pred_stride, int count, int n, uint32_t* costs);
typedef uint32_t (*block_ssd_fn)(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
typedef void (*block_residual_fn)(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
                                  int16_t* residual, int residual_stride, int n);
typedef void (*block_reconstruct_fn)(const uint8_t* pred, int pred_stride, const int16_t* residual, int residual_stride,
                                     uint8_t* dst, int dst_stride, int n);
typedef uint32_t (*block_variance_fn)(const uint8_t* samples, int n, int stride, int k);
typedef void (*block_sums_fn)(const uint8_t* samples, int stride, int cell_log2, int cols, int rows, uint32_t* sums,
                              uint32_t* squares, int out_stride);
typedef void (*intra_planar_fn)(enc_thread_ctx* worker, uint8_t* dst, int dst_stride, const int16_t* ref,
                                int ref_length, int n, int log2n);
typedef void (*intra_angular_fn)(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride,
                                 const int16_t* ref, int ref_length, int n, int mode, int edge_filters);
// Modes 1 .. 34 of an n x n luma block (edge filters on) into dst[i] for modes[i].
typedef void (*intra_angular_modes_fn)(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref,
                                       int ref_length, int n, const int* modes, int count, uint8_t* const* dst,
                                       int dst_stride);
// Line k of the edge-filtered prediction of angular mode 2 .. 34 (not 10 or
// 26 below 32x32) into row k of dst: a vertical mode's prediction, a
// horizontal mode's transposed (n = 16 to 64).
typedef void (*intra_angular_lines_fn)(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref,
                                       int ref_length, int n, int mode, uint8_t* dst, int dst_stride);
// dst = the n x n block src transposed (n = 16, 32 or 64).
typedef void (*block_transpose_fn)(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int n);
typedef void (*quantize_fn)(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                            int scan_kind, int depth, int component, int mode, int is_intra, int* sum_levels, int n);
// RDOQ's first pass over the count coefficients of a block (raster, count a
// multiple of 16): nonzero[i] = 1 where |coeffs[i]| * q[i] reaches half (the
// level rounded to nearest is not 0), else 0. Returns how many products
// reach one (the rounding quantiser's non-zero levels); *above_one = 1 where
// any reaches two, else 0 (transform/rdoq.h).
typedef int (*rdoq_marks_fn)(const int16_t* coeffs, const int32_t* q, int count, int32_t half, int32_t one,
                             int32_t two, uint8_t* nonzero, int* above_one);
typedef void (*dequantize_fn)(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs,
                              int depth, int component, int is_intra, int n);
typedef void (*fwd_transform_fn)(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride,
                                 int width, int height, int log2_width, int log2_height, uint16_t mode,
                                 int16_t* scratch);
typedef void (*inv_transform_fn)(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride,
                                 int width, int height, int mode, int16_t* scratch);
// Deblocking of one four-line edge segment (kernels/deblock.h).
typedef void (*deblock_luma_fn)(uint8_t* q, intptr_t step, intptr_t line, int beta, int tc);
typedef void (*deblock_chroma_fn)(uint8_t* q, intptr_t step, intptr_t line, int tc);
// SAO of a rectangle and its statistics (kernels/sao.h).
typedef void (*sao_band_fn)(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                            int height, int band_position, const int8_t offsets[4]);
typedef void (*sao_edge_fn)(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                            int height, int eo_class, const int8_t offsets[4]);
typedef void (*sao_band_stats_fn)(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                                  int width, int height, int32_t count[32], int32_t diff[32]);
typedef void (*sao_edge_stats_fn)(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                                  int width, int height, int32_t count[4][5], int32_t diff[4][5]);

struct kernel_funcs {
    block_sad_fn block_sad;
    block_ssd_fn block_ssd;
    block_residual_fn block_residual;
    block_reconstruct_fn block_reconstruct;
    block_variance_fn block_variance;
    block_sums_fn block_sums;   // kernels/pixel.h
    intra_planar_fn intra_planar;
    intra_angular_fn intra_angular;
    intra_angular_modes_fn intra_angular_modes;   // kernels/intra_pred.h
    quantize_fn quantize;
    dequantize_fn dequantize;
    fwd_transform_fn fwd_transform;
    inv_transform_fn inv_transform;
    deblock_luma_fn deblock_luma;
    deblock_chroma_fn deblock_chroma;
    sao_band_fn sao_band;
    sao_edge_fn sao_edge;
    sao_band_stats_fn sao_band_stats;
    sao_edge_stats_fn sao_edge_stats;
    // The mode searches' measure with the satd setting.
    block_sad_fn block_satd;
    // Its sparse form for large blocks: half the 16x8 units, doubled.
    block_sad_fn block_satd_sparse;
    // Both with a bound: they stop after the first row of 8x8 tiles that
    // brings the sum to it (kernels/satd.h).
    block_bounded_fn block_satd_bounded;
    block_bounded_fn block_satd_sparse_bounded;
    // block_satd of several predictions of one block (kernels/satd.h).
    block_satd_modes_fn block_satd_modes;
    rdoq_marks_fn rdoq_marks;   // transform/rdoq.h
    // The rough pass's form for the horizontal modes of large blocks: a
    // mode's lines untransposed, and a block's transpose
    // (kernels/intra_pred.h).
    intra_angular_lines_fn intra_angular_lines;
    block_transpose_fn block_transpose;
};

}  // namespace nuvex
