// Chroma of one CU: its chroma mode, and the Cb and Cr transform blocks laid
// out on the CU's luma transform tree by the 4:2:0 rules (a 4x4 chroma block
// for every four 4x4 luma blocks), coded at the chroma QP.
#pragma once

#include <cstdint>

#include "picture/wnd.h"

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;
struct cu_partition_info;

// Factor that makes chroma SSD at chroma_qp(qp) comparable with luma SSD at
// qp: 2^((qp - QpC) / 3).
double chroma_distortion_weight(int qp);

// Chroma of the CU evaluated last at depth: node index of level depth is the
// CU for part_mode 0, the first NxN prediction block for part_mode 3. Leaves
// the coefficients, reconstruction, coded-block bits and mode code at depth
// and returns the chroma cost by rd_mode (also kept as the CU's chroma_cost).
uint32_t evaluate_chroma_cu(enc_thread_ctx* worker, ctu_info* ctu, int depth, int index, int part_mode);

// node's last chroma row and column, Cb and Cr.
void copy_chroma_border(enc_thread_ctx* worker, const cu_partition_info* node, const wnd* src, wnd* dst);
// node's chroma coefficients and reconstruction, Cb and Cr.
void copy_chroma_block(enc_thread_ctx* worker, const cu_partition_info* node, const wnd* src_quant, wnd* dst_quant,
                       const wnd* src_decoded, wnd* dst_decoded);

}  // namespace nuvex
