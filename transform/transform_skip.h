// The transform-skip choice of a 4x4 transform block: its residual coded
// without the transform, compared by D + lambda R with the transform's result.
#pragma once

#include <cstdint>

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;

// One 4x4 block already coded with its transform: levels (4x4, raster), the
// reconstruction dst and *sum_levels hold that result, *ssd its squared error
// against src. The block is coded again without the transform (quantised as
// the transform's levels were: RDOQ where use_rdoq says so, at lambda); when
// that is cheaper in SSD + lambda R (R the residual bits, transform_skip_flag
// included, from the coder's context states) its levels, reconstruction, sum
// and SSD replace the others and 1 is returned, else 0 and nothing changes.
// While RD candidates are compared (rd_candidate_pass) nothing is tried:
// only the chosen modes' blocks may skip the transform.
int choose_transform_skip4(enc_thread_ctx* worker, const ctu_info* ctu, int depth, int component, int scan_kind,
                           const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride, uint8_t* dst,
                           int dst_stride, int16_t* levels, int* sum_levels, uint32_t* ssd, double lambda);

}  // namespace nuvex
