// Sample adaptive offset of a picture: the parameters of each CTU, chosen by
// rate-distortion cost while the CTU's syntax is written, and their
// application to the deblocked picture a CTU row behind the deblocking.
#pragma once

#include <cstdint>

#include "entropy/sao_syntax.h"
#include "filter/deblock.h"
#include "picture/wnd.h"

namespace nuvex {

struct kernel_funcs;
struct entropy_enc;

struct sao_picture {
    // Fixed for a configuration.
    int32_t enabled;
    sao_ctu_params* ctus;              // one per CTU, raster order (owned by the encoder)
    int32_t width_in_ctus, height_in_ctus;
    int32_t ctu_log2;
    int32_t pic_width[2], pic_height[2];   // luma, chroma
    const deblock_picture* deblock;    // the picture's deblocking (for the edges still to come)
    // Per picture.
    const wnd* source;
    const wnd* deblocked;              // SAO's input: the deblocking filter's output
    wnd* out;
};

void sao_start_picture(sao_picture* s, const wnd* source, const wnd* deblocked, wnd* out);

// Chooses CTU (col, row)'s parameters from its deblocked samples as far as
// they are final now (edges still to be filtered at its right and lower
// border are left out of the statistics), pricing the syntax on estimator
// from coder's state, and writes its sao() with coder. The CTU's left and
// upper neighbours have had theirs chosen.
void sao_code_ctu(sao_picture* s, const kernel_funcs* k, entropy_enc* coder, entropy_enc* estimator,
                  double lambda, int col, int row);

// To be called after sao_code_ctu for the same CTU: applies the
// parameters of the CTUs of the row above (and of the last row itself) whose
// deblocked samples and neighbours are now final, into out. Once every CTU has
// been through it the whole picture is done.
void sao_ctu_deblocked(const sao_picture* s, const kernel_funcs* k, int col, int row);

// The picture after SAO: out when SAO is on, else the deblocked picture.
const wnd* sao_output(const sao_picture* s);

}  // namespace nuvex
