// CTU analysis: walks the CU quad-tree of a CTU, codes every candidate CU (and
// the NxN split of the smallest CUs), keeps the cheaper of each square and its
// four sub-squares, and leaves the final maps in the CTU record, the
// coefficients in quant_wnd[0] and the reconstruction in decoded_wnd[0].
#pragma once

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

}  // namespace nuvex
