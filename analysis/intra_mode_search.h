// Intra mode decision: one luma mode per CU (or NxN prediction block) from a
// fixed coarse-to-fine pattern of 13 candidates ranked by SAD plus mode bits,
// and one chroma mode code per CU out of the five intra_chroma_pred_mode
// candidates.
#pragma once

#include <cstdint>

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;
struct cu_partition_info;

constexpr int NO_INTRA_MODE = 100;        // a best_pred_modes entry without a mode
constexpr int CHROMA_MODE_CANDIDATES = 5;
// Fixed bit counts of fast RD: an MPM costs about one bin, a mode coded with
// rem_intra_luma_pred_mode (or an explicit chroma code) a dozen.
constexpr int FAST_RD_CHEAP_BITS = 1;
constexpr int FAST_RD_EXPENSIVE_BITS = 12;

// Planar through intra_planar, DC and angular through intra_angular;
// edge_filters is 1 for luma blocks. ref is the 4n + 1 entry reference line.
void predict_intra_block(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, uint8_t* dst, int stride,
                         int n, int log2n, int mode, int edge_filters);

// The rough pass's prediction of node with mode (rows MODE_PRED_STRIDE
// apart: the prediction kernels may write past the block's side), or null
// when the last rough pass was not node's or did not try mode.
constexpr int MODE_PRED_STRIDE = 64;
const uint8_t* kept_prediction(const enc_thread_ctx* worker, const cu_partition_info* node, int mode);

// The rough pass's best luma modes, lowest cost first, for the full RD
// check of the rd_candidates setting; preds are the block's three MPMs.
constexpr int MAX_LUMA_CANDIDATES = 35;
struct luma_candidates {
    int count;
    int modes[MAX_LUMA_CANDIDATES];
    int bits[MAX_LUMA_CANDIDATES];
    uint32_t costs[MAX_LUMA_CANDIDATES];
    int preds[3];
};

// Luma mode of node (the CU for part_mode 0, one NxN prediction block for 3)
// with reference samples from decoded_wnd[depth]. Writes best_pred_modes[0]
// (entries 1 and 2 are NO_INTRA_MODE) and returns the mode bits of the chosen
// mode, which only rd_mode 1 and 2 count. With list given, it also receives
// the keep best distinct modes tried (keep <= MAX_LUMA_CANDIDATES).
int search_luma_mode(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int depth, int part_mode,
                     int best_pred_modes[3], luma_candidates* list = nullptr, int keep = 0);

// Candidate codes in order: planar, vertical, horizontal, DC (the one equal to
// luma_mode replaced by 34) and CHROMA_DERIVED_MODE.
void build_chroma_mode_list(int mode_list[CHROMA_MODE_CANDIDATES], int luma_mode);

// Keeps modes/costs as the three lowest costs in increasing order; an equal
// cost stays behind the entries already there.
void insert_best3(int mode, double cost, int modes[3], double costs[3]);

// Chroma mode code of the CU whose node is given (the CU for part_mode 0, its
// first prediction block for 3), luma_mode being that node's luma mode.
// Reference samples come from decoded_wnd[depth]. With best3 given it receives
// the three lowest-cost codes, lowest first.
int search_chroma_mode(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int depth,
                       int part_mode, int luma_mode, int* best3 = nullptr);

}  // namespace nuvex
