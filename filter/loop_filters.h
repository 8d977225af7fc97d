// The loop filters of one picture in flight: deblocking behind the wavefront,
// SAO chosen while each CTU is coded and applied a row behind the deblocking,
// and the hash of the result. The working state belongs to the frame that
// codes the picture; the filtered pictures and the hash NAL unit belong to the
// coded picture, which the caller may hold after its frame has moved on. The
// reconstruction intra prediction reads is never changed.
#pragma once

#include <cstdint>

#include "bitstream/bitstream.h"
#include "bitstream/nal.h"
#include "filter/deblock.h"
#include "filter/picture_hash.h"
#include "filter/sao.h"
#include "picture/wnd.h"

namespace nuvex {

struct ctu_info;
struct kernel_funcs;
struct entropy_enc;

// What the filters take of the encoder's configuration.
struct loop_filter_setup {
    int32_t deblocking, sao_enabled;
    int32_t hash;                      // picture_hash_types
    int32_t pic_width[3], pic_height[3];
    int32_t width_in_ctus, height_in_ctus, num_ctus;
    int32_t ctu_log2;
    const int16_t* raster_to_zscan;    // of the CTU's 4x4 units
};

// What a coded picture keeps of its filters.
struct loop_filter_output {
    wnd deblocked_wnd, sao_wnd;        // allocated only for the filters that are on
    nalu hash_nalu;
    const wnd* shown;                  // what decoders show, once the picture is finished
};

struct loop_filters {
    deblock_picture deblock;
    sao_picture sao;
    int32_t hash_type;                 // picture_hash_types
    sao_ctu_params* sao_params;
    bitstream hash_rbsp;
    loop_filter_output* out;           // of the picture being coded
};

// For the filters the encoder's configuration turns on. False when memory
// runs out (what was allocated is freed by the free calls).
bool loop_filter_output_create(loop_filter_output* out, const loop_filter_setup* setup);
void loop_filter_output_free(loop_filter_output* out);
// Gives the output windows' pages back to the system (see wnd_give_back).
void loop_filter_output_give_back(const loop_filter_output* out);
// For the frame whose CTU records are ctus.
bool loop_filters_create(loop_filters* lf, const loop_filter_setup* setup, const ctu_info* ctus);
void loop_filters_free(loop_filters* lf);

// A new picture (or the same picture again at another QP): its slice QP, its
// source, the reconstruction its CTUs are coded into, and where its filtered
// pictures go.
void loop_filters_start_picture(loop_filters* lf, int qp, const wnd* input, const wnd* recon,
                                loop_filter_output* out);

// From the wavefront worker, once CTU (col, row) is reconstructed and its
// maps are final (the row above at least two CTUs ahead, or complete):
// deblocking as far as it can go now.
void loop_filters_ctu_reconstructed(loop_filters* lf, const kernel_funcs* k, int col, int row);

// From the wavefront worker, just before the CTU's coding tree is written
// with coder: its SAO parameters and sao() syntax, then SAO applied to the
// CTUs whose deblocked neighbourhood is final.
void loop_filters_code_ctu(loop_filters* lf, const kernel_funcs* k, entropy_enc* coder, entropy_enc* estimator,
                           double lambda, int col, int row);

// After every CTU is coded: sets out->shown and returns the suffix SEI with
// the picture's hash to send after the slice, or null.
nalu* loop_filters_finish_picture(loop_filters* lf);

}  // namespace nuvex
