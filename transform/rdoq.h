// Rate-distortion optimised quantisation: the levels of a transform block
// chosen to minimise D + lambda * R instead of by rounding. D is the squared
// error of the dequantised coefficients, brought to the sample domain by the
// transform's scale; R is priced with the current context states of the
// worker's arithmetic coder (read, never changed), the way the residual
// coder will code the block.
#pragma once

#include <cstdint>

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;
struct kernel_funcs;

// The rdoq setting.
enum rdoq_setting : int {
    RDOQ_OFF = 0,
    RDOQ_ON = 1,          // every transform block the analysis codes
    RDOQ_CHOSEN = 2,      // the cheaper form: with RD candidates, only the chosen mode's blocks
    RDOQ_CHOSEN_TREE = 3, // cheaper still: only the luma blocks of the chosen mode's chosen transform tree
};

// The rdoq_fast setting.
enum rdoq_fast_setting : int {
    RDOQ_FAST_CHECKED = 0,      // the search's levels priced again against rounding's, the cheaper kept
    RDOQ_FAST_KEPT = 1,         // the search's levels kept unchecked
    RDOQ_FAST_SKIP_EMPTY = 2,   // as 1, and no search where rounding leaves the block empty
    RDOQ_FAST_SKIP_SINGLE = 3,  // as 2, and none where rounding leaves one level of 1
};

// The search's working arrays, one per worker (enc_thread_ctx::rdoq_scratch).
struct rdoq_work;
rdoq_work* rdoq_work_create();
void rdoq_work_release(rdoq_work* w);

// Whether the block being coded now is quantised by RDOQ.
bool use_rdoq(const enc_thread_ctx* worker);

// Same arguments and results as the quantize kernel (levels, *sum_levels =
// sum of absolute levels before sign hiding, sign hiding on top when the PPS
// enables it; worker->quant_scratch and worker->rdoq_scratch are
// overwritten), plus lambda per bit for
// the block's component. Levels, coded_sub_block_flags and the last
// position are chosen together. Each level is the value rounded to
// nearest, one less, or zero; the result is never worse in D + lambda R than
// the quantize kernel's levels. Returns true where worker->rdoq_bits is the
// exact rate of the levels left: the estimator's walk of them with adapting
// contexts from the coder's states (the search's levels priced again against
// rounding's); false where it is the search's estimate or there is none.
bool quantize_rdoq(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                   int scan_kind, int depth, int component, int* sum_levels, int n, double lambda);

// The rdoq_marks kernel (the search's first pass) in each set.
int rdoq_marks(const int16_t* coeffs, const int32_t* q, int count, int32_t half, int32_t one, int32_t two,
               uint8_t* nonzero, int* above_one);
void rdoq_install_portable(kernel_funcs* k);
void rdoq_install_sse42(kernel_funcs* k);
void rdoq_install_avx2(kernel_funcs* k);

}  // namespace nuvex
