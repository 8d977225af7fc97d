// Intra reference line of a block: the reconstructed neighbours gathered from
// the worker's reconstruction window, with unavailable samples substituted as
// a decoder does (8.4.4.2.2), and optionally the [1 2 1] smoothed copy
// (8.4.4.2.3, strong smoothing off).
//
// Layout for a block of side N (4N + 1 entries): entry 0 is (-1, 2N - 1), the
// column runs upwards to the corner (-1, -1) at entry 2N, then the row runs
// rightwards to (2N - 1, -1) at entry 4N.
#pragma once

#include <cstdint>

#include "kernels/intra_pred.h"

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;
struct cu_partition_info;

// intraHorVerDistThres by log2(N) - 2, for N = 4 .. 64; 4x4 and 64x64 are
// never smoothed.
extern const int32_t intra_filter_threshold[5];

// filterFlag of 8.4.4.2.3 for a luma block of side 1 << log2n; chroma is never
// smoothed.
inline int use_filtered_ref(int mode, int log2n)
{
    const int dv = mode > 26 ? mode - 26 : 26 - mode;
    const int dh = mode > 10 ? mode - 10 : 10 - mode;
    return mode != INTRA_DC && (dv < dh ? dv : dh) > intra_filter_threshold[log2n - 2];
}

// Whether any luma mode of a block of side 1 << log2n takes the smoothed line:
// planar's distance from the pure directions, 10, is the largest a mode has,
// so 4x4 and 64x64 blocks never do.
inline int any_filtered_ref(int log2n)
{
    return intra_filter_threshold[log2n - 2] < 10;
}

// Fills worker->ref_samples (and worker->ref_samples_filtered when smoothing
// is set) for the block of side n at node's position in plane component
// (0 = Y at x_position/y_position, 1 or 2 = chroma at the halved positions).
// corner points at the block's (-1, -1) in that plane of the reconstruction
// window, stride is the plane's row length. t is the line length, 4n + 1.
// Sets ctu->dc_top_available and ctu->dc_left_available.
void build_ref_samples(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int t,
                       const uint8_t* corner, int stride, int n, int smoothing, int component);

}  // namespace nuvex
