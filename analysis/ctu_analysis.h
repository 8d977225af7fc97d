// CTU analysis: walks the CU quad-tree of a CTU, codes every candidate CU (and
// the NxN split of the smallest CUs), keeps the cheaper of each square and its
// four sub-squares, and leaves the final maps in the CTU record, the
// coefficients in quant_wnd[0] and the reconstruction in decoded_wnd[0].
#pragma once

#include <cstdint>

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;

// Expects the CTU's source in orig_wnd, the neighbouring reconstruction in the
// margins of every decoded_wnd, the record's position and neighbour links set
// and the record copied into the worker's ctu_rd.
void analyse_ctu(enc_thread_ctx* worker, ctu_info* ctu);

// Homogeneity pre-analysis of the fast modes: variance and split_required of
// every node down to max_pred_depth.
void analyse_ctu_variance(enc_thread_ctx* worker, ctu_info* ctu);

// The split rule of the pre-analysis: a CU stands out against a quarter (at
// depth t) when the rounded square root p of its variance exceeds
// floor(t / 4 sqrt(v) + 0.5 + 4 pm t), v the quarter's variance and pm the
// performance mode. That is t sqrt(v) < 4 p - 2 - 16 pm t, compared in
// squares, exactly, in integers: split_margin gives the right side squared
// (0 when it is not positive) once per CU, quarter_stands_out the comparison.
int64_t split_margin(uint32_t parent_variance, int t, int performance_mode);
inline int quarter_stands_out(uint32_t quarter_variance, int t, int64_t margin)
{
    return (int64_t)t * t * quarter_variance < margin;
}

}  // namespace nuvex
