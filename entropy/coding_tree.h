// Slice-data syntax of an intra CTU (H.265 7.3.8.2 to 7.3.8.10 for I slices:
// coding_quadtree, coding_unit, transform_tree, transform_unit,
// end_of_slice_segment_flag) read from the CTU record's per-4x4 maps, and the
// rate estimates that price parts of the same syntax on the bit-count
// estimator.
#pragma once

#include <cstdint>

namespace nuvex {

struct enc_thread_ctx;
struct entropy_enc;
struct known_luma_rate;
struct ctu_info;
struct cu_partition_info;
struct slice;

// Writes the CTU's coding quadtree with its residuals (coefficients shifted by
// a, see code_residual) and, after the last CU of every CTU but the picture's
// last, end_of_slice_segment_flag = 0.
void code_ctu(enc_thread_ctx* worker, entropy_enc* e, const slice* sl, ctu_info* ctu, int a);

// Terminating bin 1 (end_of_slice_segment_flag or end_of_subset_one_bit), the
// coder's flush, then the trailing one bit and alignment.
void end_substream(entropy_enc* e);

// The three most probable luma modes of prediction block n (8.4.2); returns 3.
int derive_mpm_list(const ctu_info* ctu, const cu_partition_info* n, int preds[3]);

// Whole bits of the luma mode syntax of one prediction block whose mode is
// mode, with list its candidate list (sorted in place when mode is not in it).
uint32_t estimate_luma_mode_bits(enc_thread_ctx* worker, const cu_partition_info* node, int depth, int mode, int* list,
                                 int count);
// Whole bits of intra_chroma_pred_mode of CU cu.
uint32_t estimate_chroma_mode_bits(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* cu, int depth);
// Whole bits of node's luma (luma != 0) or chroma transform tree with its
// residuals, plus the part_mode and luma mode, or the chroma mode, in front.
uint32_t estimate_tu_bits(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int depth, int luma,
                          int a);
// The split_rate setting's parts of a luma transform tree, in 1/32768 bit
// (summed over blocks, whole bits would lose a fraction each): the tree from
// node (a transform block inside a CU) with its residuals, and what a split of
// node adds in front of its four blocks' trees (split_transform_flag = 1);
// both with the CU header in front when header is set (the CU's own root).
// known (or null): the exact rate of the tree's one luma block, which is not
// walked again.
uint32_t estimate_luma_subtree_bits(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int header,
                                    const known_luma_rate* known);
uint32_t estimate_luma_split_bits(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int header);

// The cu_rate setting: the cost in 1/32768 bit, from the coder's context
// states, of coding CU n (wholly inside the picture) whole (split 0) or split
// (1): split_cu_flag, or at the smallest CU size part_mode (2Nx2N or NxN).
uint32_t cu_split_syntax_cost(const enc_thread_ctx* worker, const ctu_info* ctu, const cu_partition_info* n, int split);

// The syntax steps the functions above are built from.

// split_cu_flag of node n; ctxInc from the CU depths left and above.
void code_split_cu_flag(entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n, int split);
// coding_unit(): part_mode, prediction modes, transform tree.
void code_cu(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n, int a);
// part_mode of an intra CU of the smallest size; nothing for larger CUs.
void code_part_mode(const enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n);
// prev_intra_luma_pred_flag of every prediction block, then their mpm_idx or
// rem_intra_luma_pred_mode; the four children of an NxN CU when all is set,
// otherwise n alone.
void code_luma_modes(entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n, int all);
// The luma mode syntax of one block from its mode and candidate list.
void code_luma_mode_single(entropy_enc* e, int mode, int* list);
void code_chroma_mode(entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n);
// transform_tree() of CU n, luma and chroma.
void code_transform_tree(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n,
                         int a);
// Whether split_transform_flag is coded for transform block node of the CU
// the maps of ctu place it in.
int split_transform_flag_coded(const enc_thread_ctx* worker, const ctu_info* ctu, const cu_partition_info* node);
// cbf_luma (component 0) or cbf_cb / cbf_cr at transform depth tr_depth.
void code_cbf(entropy_enc* e, int component, int tr_depth, int value);
// end_of_slice_segment_flag = 0 after the last CU of a CTU that is not the
// picture's last.
void code_end_of_slice_flag(const enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu,
                            const cu_partition_info* n);
// The header part of estimate_tu_bits: luma, part_mode (for a node at the
// CTU's first unit) and the node's luma mode; chroma, the chroma mode.
void code_cu_header_rate(const enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu,
                         const cu_partition_info* node, int luma);
// The transform tree from node for one component class: luma codes the split
// flags, cbf_luma and the luma residuals; chroma the chroma cbfs and residuals.
void code_transform_tree_rate(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu,
                              const cu_partition_info* node, int luma, int a);

// The CTU record and z-order unit left of / above n's first unit, or null when
// there is none; above_unit with stop_at_ctu_row set finds none in the CTU row
// above (intra mode candidates stay inside the CTU row).
const ctu_info* left_unit(const ctu_info* ctu, const cu_partition_info* n, int* aux_part_idx);
const ctu_info* above_unit(const ctu_info* ctu, const cu_partition_info* n, int* aux_part_idx, int stop_at_ctu_row);

}  // namespace nuvex
