// Luma of one CU (or one NxN prediction block): the chosen intra mode carried
// through the transform tree, each transform block predicted, transformed,
// quantised and reconstructed as a decoder will, and the tree decided by cost.
// Results stay in the windows and maps of the depth being evaluated.
#pragma once

#include <cstdint>

#include "analysis/partition_tree.h"
#include "picture/wnd.h"

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;
struct known_luma_rate;

// The empty_cu_exit setting's values (1 is ctu_analysis's CU exit alone).
enum empty_exit_setting : int {
    EMPTY_EXIT_OFF = 0,
    EMPTY_EXIT_CU = 1,
    EMPTY_EXIT_TRANSFORM = 2,   // and a transform block without levels is not split
};

// node's block in plane c of a coefficient window: blocks lie in z-order, 16
// luma or 4 chroma values per 4x4 luma unit, each block row-major.
inline int16_t* coeff_block(const wnd* w, int c, const cu_partition_info* node)
{
    return wnd_ptr16(w, c, 0, 0) + (c == 0 ? 16 : 4) * node->abs_index;
}

// Codes node as one luma transform block of the CU at depth cu_depth
// (part_mode 3: of the NxN prediction block at that depth) with mode, into
// quant_wnd and decoded_wnd of node's depth and the maps of that depth.
// *sum_levels receives the quantiser's sum of absolute levels. Returns the
// SSD between source and reconstruction. *known (when given) receives the
// block's levels with their exact rate where RDOQ priced them so (rate -1
// where not).
uint32_t code_luma_tb(enc_thread_ctx* worker, ctu_info* ctu, cu_partition_info* node, int cu_depth, int mode,
                      int part_mode, int* sum_levels, known_luma_rate* known = nullptr);

// Mode search and transform tree of node index of level depth; part_mode 0
// for a 2Nx2N CU, 3 for one prediction block of an NxN CU. Returns the luma
// cost by rd_mode.
uint32_t evaluate_luma_cu(enc_thread_ctx* worker, ctu_info* ctu, int depth, int index, int part_mode);

// The last row and last column of node's luma block: all a later block can
// take as reference samples.
void copy_luma_border(enc_thread_ctx* worker, const cu_partition_info* node, const wnd* src, wnd* dst);
// node's luma coefficients and reconstruction.
void copy_luma_block(enc_thread_ctx* worker, const cu_partition_info* node, const wnd* src_quant, wnd* dst_quant,
                     const wnd* src_decoded, wnd* dst_decoded);
// node's units of all six per-depth maps.
void copy_partition_maps(enc_thread_ctx* worker, const cu_partition_info* node, int from_depth, int to_depth);

}  // namespace nuvex
