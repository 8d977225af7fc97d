// One table of kernel pointers for every pixel, prediction, transform and
// quantisation kernel; filled once by the start call.
#pragma once

#include <cstdint>

struct enc_thread_ctx;
struct ctu_info;

typedef uint32_t (*block_sad_fn)(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
typedef uint32_t (*block_ssd_fn)(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
typedef void (*block_residual_fn)(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
                                  int16_t* residual, int residual_stride, int n);
typedef void (*block_reconstruct_fn)(const uint8_t* pred, int pred_stride, const int16_t* residual, int residual_stride,
                                     uint8_t* dst, int dst_stride, int n);
typedef uint32_t (*block_variance_fn)(const uint8_t* samples, int n, int stride, int k);
typedef void (*intra_planar_fn)(enc_thread_ctx* worker, uint8_t* dst, int dst_stride, const int16_t* ref,
                                int ref_length, int n, int log2n);
typedef void (*intra_angular_fn)(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride,
                                 const int16_t* ref, int ref_length, int n, int mode, int edge_filters);
typedef void (*quantize_fn)(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                            int scan_kind, int depth, int component, int mode, int is_intra, int* sum_levels, int n);
typedef void (*dequantize_fn)(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs,
                              int depth, int component, int is_intra, int n);
typedef void (*fwd_transform_fn)(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride,
                                 int width, int height, int log2_width, int log2_height, uint16_t mode,
                                 int16_t* scratch);
typedef void (*inv_transform_fn)(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride,
                                 int width, int height, int mode, int16_t* scratch);

struct kernel_funcs {
    block_sad_fn block_sad;
    block_ssd_fn block_ssd;
    block_residual_fn block_residual;
    block_reconstruct_fn block_reconstruct;
    block_variance_fn block_variance;
    intra_planar_fn intra_planar;
    intra_angular_fn intra_angular;
    quantize_fn quantize;
    dequantize_fn dequantize;
    fwd_transform_fn fwd_transform;
    inv_transform_fn inv_transform;
    // Beyond the eleven specified slots: the mode searches' measure with
    // the satd setting.
    block_sad_fn block_satd;
};

// Installs the portable forms in every slot.
void kernels_install_portable(kernel_funcs* k);
// Fills the table for a start call: the processor's flags (CPUID leaf 1) and
// the choice (nvx_kernel_choice) decide between the portable and SSE4.2 set.
void kernels_install(kernel_funcs* k, int choice);
