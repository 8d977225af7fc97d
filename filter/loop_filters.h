// The loop filters of one picture in flight: deblocking behind the wavefront,
// SAO chosen while each CTU is coded and applied a row behind the deblocking,
// and the hash of the result. Each picture has its own record and
// output pictures; the reconstruction intra prediction reads is never
// changed.
#pragma once

#include <cstdint>

#include "bitstream/bitstream.h"
#include "bitstream/nal.h"
#include "filter/deblock.h"
#include "filter/picture_hash.h"
#include "filter/sao.h"
#include "picture/wnd.h"

struct encoder_ctx;
struct ctu_info;
struct kernel_funcs;

struct loop_filters {
    deblock_picture deblock;
    sao_picture sao;
    int32_t hash_type;                 // picture_hash_types
    wnd deblocked_wnd, sao_wnd;        // allocated only for the filters that are on
    sao_ctu_params* sao_params;
    bitstream hash_rbsp;
    nalu hash_nalu;
    const wnd* output;                 // what decoders show, once the picture is finished
};

// Sets up the filters the encoder's configuration turns on, for the picture
// whose CTU records are ctus. False when memory runs out.
bool loop_filters_create(loop_filters* lf, const encoder_ctx* enc, const ctu_info* ctus);
void loop_filters_free(loop_filters* lf);

// A new picture: its source and the reconstruction its CTUs are coded into.
void loop_filters_start_picture(loop_filters* lf, const wnd* input, const wnd* recon);

// From the wavefront worker, once CTU (col, row) is reconstructed and its
// maps are final (the row above at least two CTUs ahead, or complete):
// deblocking as far as it can go now.
void loop_filters_ctu_reconstructed(loop_filters* lf, const kernel_funcs* k, int col, int row);

// From the wavefront worker, just before the CTU's coding tree is written
// with coder: its SAO parameters and sao() syntax, then SAO applied to the
// CTUs whose deblocked neighbourhood is final.
void loop_filters_code_ctu(loop_filters* lf, const kernel_funcs* k, entropy_enc* coder, entropy_enc* estimator,
                           double lambda, int col, int row);

// After every CTU is coded: the hash of the filtered picture. Returns the
// picture decoders show (also left in output) and sets *hash_nal to the suffix
// SEI to send after the slice, or null.
const wnd* loop_filters_finish_picture(loop_filters* lf, nalu** hash_nal);
