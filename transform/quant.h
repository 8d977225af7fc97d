// Quantisation with sign data hiding, and the scaling process that inverts
// it; the kernel-table forms of both.
#pragma once

#include <cstdint>

struct enc_thread_ctx;
struct ctu_info;

// Levels of an n x n block of transform coefficients at the CTU's QP, with
// the default scaling lists. *sum_levels receives the sum of the absolute
// levels before sign hiding; sign hiding runs when the PPS enables it and
// that sum is at least 2. The quantisation remainders are left in
// worker->quant_scratch (as int16_t). mode is not read.
void quantize(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels, int scan_kind,
              int depth, int component, int mode, int is_intra, int* sum_levels, int n);

// Scaling process (8.6.4.2) of an n x n block of levels at the CTU's QP.
void dequantize(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* levels, int16_t* coeffs, int depth,
                int component, int is_intra, int n);

// Adjusts, in every 4x4 group of the scan whose first and last non-zero
// levels are at least four scan positions apart, one level by one where
// needed, so that the parity of the group's sum of absolute levels gives
// the sign of its first non-zero level (odd = negative), at the least cost
// by the quantisation remainders rem (1/256 step, raster order).
void sign_data_hiding(int16_t* levels, const int16_t* coeffs, const uint32_t* scan, const int16_t* rem, int width,
                      int height);
