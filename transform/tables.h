// Coefficient scans, the z-order maps of a CTU's 4x4 units and the
// quantisation factors built from the default scaling lists.
#pragma once

#include <cstdint>

namespace nuvex {

enum scan_kinds { SCAN_HORIZONTAL = 1, SCAN_VERTICAL = 2, SCAN_DIAGONAL = 3 };

constexpr int SCAN_SIZES = 7;      // N = 2 .. 128, indexed by log2(N) - 1
constexpr int QUANT_SIZES = 4;     // N = 4 .. 32, indexed by log2(N) - 2
constexpr int QUANT_LISTS = 6;     // matrixId: component + 3 for inter

struct coding_tables {
    const uint32_t* coef_scan[4][SCAN_SIZES];   // kind 0 unused; the program's constants
    uint16_t* zscan_to_raster;            // 4096 entries
    int16_t* raster_to_zscan;             // 4096 entries
    const int32_t* quant_coef[QUANT_SIZES][QUANT_LISTS][6];     // the program's constants
    const int32_t* dequant_coef[QUANT_SIZES][QUANT_LISTS][6];
};

// Up-right diagonal order of a whole 8x8 block; also the order of the 64
// coefficient groups of a 32x32 block.
extern const uint32_t diag_scan_8x8[64];

void tables_create(coding_tables* t);
void tables_build_zscan(coding_tables* t, int ctu_size);
void tables_free(coding_tables* t);

// QpC of 4:2:0 (Table 8-10) for the luma QP qp (cut at 57).
int chroma_qp(int qp);

int get_scan_index(int is_intra, int is_luma, int n, int mode, int luma_mode);

}  // namespace nuvex
