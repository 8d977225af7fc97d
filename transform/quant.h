// Quantisation with sign data hiding, and the scaling process that inverts
// it; the kernel-table forms of both.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nuvex {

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

// Whether quantize hides signs now: the PPS enables it, and the block is
// not an rdoq 2 candidate's under the rank_no_sbh setting.
bool quantiser_hides_signs(const enc_thread_ctx* worker);

// Whether the 4x4 group at top_left (row stride stride) is all 0: levels,
// or RDOQ's marks of coefficients that round to a non-zero level.
template <typename T>
inline bool group_is_zero(const T* top_left, int stride)
{
    using row = std::conditional_t<sizeof(T) == 2, uint64_t, uint32_t>;
    static_assert(sizeof(row) == 4 * sizeof(T));
    row r0, r1, r2, r3;
    memcpy(&r0, top_left, sizeof(row));
    memcpy(&r1, top_left + stride, sizeof(row));
    memcpy(&r2, top_left + 2 * stride, sizeof(row));
    memcpy(&r3, top_left + 3 * stride, sizeof(row));
    return (r0 | r1 | r2 | r3) == 0;
}

// Adjusts, in every 4x4 group of the scan whose first and last non-zero
// levels are at least four scan positions apart, one level by one where
// needed, so that the parity of the group's sum of absolute levels gives
// the sign of its first non-zero level (odd = negative), at the least cost
// by the quantisation remainders rem (1/256 step, raster order).
void sign_data_hiding(int16_t* levels, const int16_t* coeffs, const uint32_t* scan, const int16_t* rem, int width,
                      int height);
// The same for a square block of side width whose groups after scan group
// top_group hold no level: the walk starts there. With fill, rem is filled
// group by group (fill(fill_ctx, p) for the group's 16 scan positions p)
// just before a group's parity is fixed, and only then: the remainders of
// the other groups are never read.
using group_remainders = void (*)(const void* fill_ctx, const uint32_t* p);
void sign_data_hiding_below(int16_t* levels, const int16_t* coeffs, const uint32_t* scan, const int16_t* rem,
                            int width, int top_group, group_remainders fill = nullptr,
                            const void* fill_ctx = nullptr);

// The scalar set-up of one block shared by the vector forms of quantize
// and dequantize: the factor tables, the shifts and the rounding.
struct quant_block {
    const int32_t* q;       // quant_coef of the block's size, list and QP
    const uint32_t* scan;   // the coefficient scan of scan_kind
    int log2n;
    int qbits;
    int offset;             // 171/512 of a step in I slices, else 85/512
    int16_t* rem;           // worker->quant_scratch
};
quant_block quant_block_setup(enc_thread_ctx* worker, const ctu_info* ctu, int scan_kind, int depth, int component,
                              int is_intra);
// Stores the sum of the levels and hides signs as quantize does.
void quant_block_finish(enc_thread_ctx* worker, const quant_block* b, int16_t* levels, const int16_t* coeffs,
                        int sum, int* sum_levels);

struct dequant_block {
    const int32_t* d;   // dequant_coef of the block's size and QP, list 0 for intra blocks
    int right_shift;    // > 0: (level * d + rounding) >> right_shift
    int left_shift;     // otherwise (level * d) << left_shift
};
// Intra blocks read list 0: the default scaling lists give the three intra
// components the same factors, so the result is that of dequantize.
dequant_block dequant_block_setup(const enc_thread_ctx* worker, const ctu_info* ctu, int depth, int component,
                                  int is_intra);

struct kernel_funcs;

// The quantize and dequantize slots of each kernel set. The SIMD forms take
// sides 4 to 32, eight (SSE4.2) or sixteen (AVX2) coefficients a step, and
// leave the remainders and hide signs as the portable form does.
void quant_install_portable(kernel_funcs* k);
void quant_install_sse42(kernel_funcs* k);
void quant_install_avx2(kernel_funcs* k);

}  // namespace nuvex
