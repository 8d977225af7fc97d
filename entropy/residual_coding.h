// residual_coding() of one transform block (H.265 7.3.8.11) with the context
// selection of 9.3.4.2.4 to 9.3.4.2.7, for blocks without transform skip and
// without transquant bypass. It runs on the arithmetic coder when a CTU is
// written and on the bit-count estimator when a rate is priced.
#pragma once

#include <cstdint>

struct enc_thread_ctx;
struct entropy_enc;
struct ctu_info;
struct cu_partition_info;

// Prefix of last_sig_coeff_x/y for a coordinate 0..31.
extern const uint8_t last_group_idx[32];
// Smallest coordinate of each prefix value; the suffix is coded relative to it.
extern const uint8_t last_min_in_group[10];
// sig_coeff_flag ctxInc of a 4x4 block by raster position (ctxIdxMap).
extern const uint8_t ctxIndMap[16];
// Raster indices of the four coefficient groups of an 8x8 block in the order
// of each scan kind (kind 0 unused); entry 0 also serves the single group of
// a 4x4 block.
extern const uint32_t group_scan_2x2[4][4];

// Context offsets of the chroma models inside each residual set.
constexpr int CHROMA_CSBF = 2;
constexpr int CHROMA_SIG = 27;
constexpr int CHROMA_LAST = 15;
constexpr int CHROMA_GREATER1 = 16;
constexpr int CHROMA_GREATER2 = 4;

// First model and ctxInc shift of the last_sig_coeff prefix bins of one
// coordinate of a block of log2 side log2_size (9.3.4.2.3).
void last_prefix_contexts(int log2_size, int component, int* offset, int* shift);

// Writes the residual of component (0 Y, 1 Cb, 2 Cr) of transform block t,
// reading the levels from ctu->quant_wnds[0] in z-order layout, shifted by a
// rows of the component's CTU width. A 4x4 luma node stands for the 4x4
// chroma block of its 8x8 parent. Writes nothing when every level is 0.
void code_residual(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* t,
                   int component, int a);

// last_sig_coeff_x_prefix, last_sig_coeff_y_prefix, then the two suffixes;
// (x, y) is the column and row of the last significant coefficient.
void code_last_pos(entropy_enc* e, int x, int y, int width, int height, int log2_width, int log2_height,
                   int component, int scan_kind);

// ctxInc of sig_coeff_flag within the luma (0..26) or chroma (0..14) models;
// pattern = coded_sub_block_flag of the right group + 2 x that of the group below.
int sig_ctx(int pattern, int scan_kind, int x, int y, int log2_size, int component);

// coeff_abs_level_remaining with Rice parameter rice (0..4): a truncated Rice
// prefix of at most four ones, escaping to an Exp-Golomb code of order rice + 1.
void code_coeff_abs_level_remaining(entropy_enc* e, uint32_t value, int rice);
