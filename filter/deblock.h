// The deblocking filter of a picture, run CTU by CTU behind the wavefront:
// which edges are filtered, with which thresholds, and in which order.
//
// The reconstruction that intra prediction reads is never filtered: each CTU
// is copied into a second picture once it is reconstructed and filtered
// there, so the stream does not depend on the filter.
#pragma once

#include <cstdint>

#include "picture/wnd.h"

namespace nuvex {

struct ctu_info;
struct kernel_funcs;

struct deblock_picture {
    // Fixed for a configuration.
    int32_t enabled;
    const ctu_info* ctus;              // the picture's CTU records, raster order
    const int16_t* raster_to_zscan;    // 4x4 units of a CTU
    int32_t width_in_ctus, height_in_ctus;
    int32_t ctu_log2;
    int32_t pic_width[2], pic_height[2];   // luma, chroma
    int32_t beta, tc, tc_chroma;       // every edge joins two blocks of the slice QP
    // Per picture.
    const wnd* recon;                  // read only
    wnd* out;                          // the deblocked picture
};

// Thresholds for slice QP qp: beta and tC of a bS 2 edge (both sides intra).
void deblock_thresholds(int qp, int* beta, int* tc, int* tc_chroma);

// Starts a picture: recon is what intra prediction reads, out receives the
// deblocked picture (same size).
void deblock_start_picture(deblock_picture* d, const wnd* recon, wnd* out);

// To be called once CTU (col, row) is reconstructed and its decision maps are
// final, in each row from left to right, while the row above is at least two
// CTUs ahead (or complete), as the wavefront guarantees. Copies the CTU, filters
// its vertical edges, then the horizontal edges of the CTU to its left (and
// its own at the end of the row), whose samples on both sides have now had
// every vertical edge filtered.
void deblock_ctu_reconstructed(const deblock_picture* d, const kernel_funcs* k, int col, int row);

// Samples addressed in picture coordinates: sample (x, y) of plane c is at
// planes[c] + (y - y[c]) * stride[c] + (x - x[c]).
struct deblock_target {
    uint8_t* planes[3];
    intptr_t stride[3];
    int32_t x[3], y[3];
};

// The horizontal edges of CTU (col, row), which deblock_ctu_reconstructed
// filters only once the next CTU is reconstructed, filtered now in a copy:
// t holds the CTU and the four rows above it, already vertically filtered.
void deblock_preview_horizontal(const deblock_picture* d, const kernel_funcs* k, int col, int row,
                                const deblock_target* t);

// The picture decoders show after deblocking: out when the filter is on,
// else the reconstruction itself.
const wnd* deblock_output(const deblock_picture* d);

}  // namespace nuvex
