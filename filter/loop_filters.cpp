/*
 * Joins deblocking, SAO and the picture hash behind one set of calls for a picture in flight.
 * Samples go from the reconstruction through the deblocked window to the SAO window, and a filter
 * that is off passes its input on. loop_filters_start_picture must run before the CTU calls, since
 * it sets the thresholds and windows they read; loop_filters_finish_picture then picks the picture
 * to show and hashes it.
 */
#include "filter/loop_filters.h"

#include <cstdlib>

namespace nuvex {


bool loop_filter_output_create(loop_filter_output* out, const loop_filter_setup* setup)
{
    *out = loop_filter_output{};
    const int w = setup->pic_width[0], h = setup->pic_height[0];
    if (setup->deblocking && !wnd_alloc(&out->deblocked_wnd, w, h, 0, 0, 1))
        return false;
    if (setup->sao_enabled && !wnd_alloc(&out->sao_wnd, w, h, 0, 0, 1))
        return false;
    return setup->hash == PICTURE_HASH_NONE || bitstream_init(&out->hash_nalu.payload, PARAMETER_SET_BYTES);
}

void loop_filter_output_free(loop_filter_output* out)
{
    wnd_free(&out->deblocked_wnd);
    wnd_free(&out->sao_wnd);
    bitstream_free(&out->hash_nalu.payload);
    *out = loop_filter_output{};
}

void loop_filter_output_give_back(const loop_filter_output* out)
{
    wnd_give_back(&out->deblocked_wnd);
    wnd_give_back(&out->sao_wnd);
}

bool loop_filters_create(loop_filters* lf, const loop_filter_setup* setup, const ctu_info* ctus)
{
    *lf = loop_filters{};
    deblock_picture* d = &lf->deblock;
    d->enabled = setup->deblocking;
    d->ctus = ctus;
    d->raster_to_zscan = setup->raster_to_zscan;
    d->width_in_ctus = setup->width_in_ctus;
    d->height_in_ctus = setup->height_in_ctus;
    d->ctu_log2 = setup->ctu_log2;
    sao_picture* s = &lf->sao;
    s->enabled = setup->sao_enabled;
    // SAO previews deblocking through this pointer into lf itself, so lf must stay at its address
    // after this call.
    s->deblock = d;
    s->width_in_ctus = setup->width_in_ctus;
    s->height_in_ctus = setup->height_in_ctus;
    s->ctu_log2 = setup->ctu_log2;
    for (int p = 0; p < 2; p++) {
        d->pic_width[p] = s->pic_width[p] = setup->pic_width[p];
        d->pic_height[p] = s->pic_height[p] = setup->pic_height[p];
    }
    lf->hash_type = setup->hash;
    if (s->enabled) {
        // One zeroed record per CTU, owned through sao_params; s->ctus is only an alias.
        // sao_code_ctu reads the left and upper records as merge candidates.
        s->ctus = lf->sao_params = (sao_ctu_params*)calloc((size_t)setup->num_ctus, sizeof(sao_ctu_params));
        if (!lf->sao_params)
            return false;
    }
    return lf->hash_type == PICTURE_HASH_NONE || bitstream_init(&lf->hash_rbsp, PARAMETER_SET_BYTES);
}

void loop_filters_free(loop_filters* lf)
{
    free(lf->sao_params);
    bitstream_free(&lf->hash_rbsp);
    *lf = loop_filters{};
}

void loop_filters_start_picture(loop_filters* lf, int qp, const wnd* input, const wnd* recon,
                                loop_filter_output* out)
{
    lf->out = out;
    out->shown = nullptr;
    deblock_thresholds(qp, &lf->deblock.beta, &lf->deblock.tc, &lf->deblock.tc_chroma);
    deblock_start_picture(&lf->deblock, recon, &out->deblocked_wnd);
    // Must follow deblock_start_picture: deblock_output picks between the two windows just stored.
    sao_start_picture(&lf->sao, input, deblock_output(&lf->deblock), &out->sao_wnd);
}

void loop_filters_ctu_reconstructed(loop_filters* lf, const kernel_funcs* k, int col, int row)
{
    deblock_ctu_reconstructed(&lf->deblock, k, col, row);
}

void loop_filters_code_ctu(loop_filters* lf, const kernel_funcs* k, entropy_enc* coder, entropy_enc* estimator,
                           double lambda, int col, int row)
{
    // Stores the CTU's parameters, which the next call reads. With SAO off, both return at once
    // and no syntax is written.
    sao_code_ctu(&lf->sao, k, coder, estimator, lambda, col, row);
    // After the CTU's own parameters: the last row applies its own.
    sao_ctu_deblocked(&lf->sao, k, col, row);
}

nalu* loop_filters_finish_picture(loop_filters* lf)
{
    loop_filter_output* out = lf->out;
    // With both filters off this is the reconstruction, a window that out does not own.
    out->shown = sao_output(&lf->sao);
    if (lf->hash_type == PICTURE_HASH_NONE)
        return nullptr;
    picture_hash h;
    compute_picture_hash(out->shown, lf->sao.pic_width[0], lf->sao.pic_height[0], lf->hash_type, &h);
    write_picture_hash_nal(&h, &lf->hash_rbsp, &out->hash_nalu);
    return &out->hash_nalu;
}

}  // namespace nuvex
