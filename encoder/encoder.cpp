// The encoder object's six calls: create, start, encode, poll and close (the
// Annex B writer lives with the NAL units).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/partition_tree.h"
#include "encoder/config.h"
#include "encoder/encoder_ctx.h"
#include "encoder/frame_thread.h"
#include "entropy/cabac.h"
#include "kernels/intra_pred.h"

static void stop_frame_thread(encoder_ctx* enc)
{
    if (enc->run.load() != 1)
        return;
    enc->run.store(0);
    // The frame thread may be waiting for a picture: a null slot on the filled
    // side wakes it and tells it to stop.
    queue_put_filled(&enc->input_queue, nullptr);
    thread_join(&enc->frame_thread);
}

static void ensure_ctu_records(encoder_ctx* enc, int needed)
{
    if (needed <= enc->num_ctu_infos)
        return;
    ctu_info* grown = (ctu_info*)calloc((size_t)needed, sizeof(ctu_info));
    if (enc->ctu_infos)
        memcpy(grown, enc->ctu_infos, sizeof(ctu_info) * (size_t)enc->num_ctu_infos);
    for (int i = enc->num_ctu_infos; i < needed; i++)
        ctu_info_alloc(&grown[i]);
    free(enc->ctu_infos);
    enc->ctu_infos = grown;
    enc->num_ctu_infos = needed;
}

encoder_ctx* NUVEX_enc_init()
{
    encoder_ctx* enc = new encoder_ctx{};
    enc->ctu_width[0] = enc->ctu_height[0] = 64;
    enc->ctu_width[1] = enc->ctu_height[1] = 32;
    enc->ctu_width[2] = enc->ctu_height[2] = 32;
    enc->bit_depth = 8;
    tables_create(&enc->tables);
    memcpy(enc->intra_pred_angle, intra_pred_angle_table, sizeof(enc->intra_pred_angle));
    memcpy(enc->inv_angle, inv_angle_table, sizeof(enc->inv_angle));
    queue_create(&enc->input_queue);
    ring_reset(&enc->output_list);
    ring_reset(&enc->recon_pool);
    ensure_ctu_records(enc, DEFAULT_CTU_RECORDS);
    bitstream_init(&enc->slice_data, SLICE_BUFFER_BYTES);
    bitstream_init(&enc->vps_nalu.payload, PARAMETER_SET_BYTES);
    bitstream_init(&enc->sps_nalu.payload, PARAMETER_SET_BYTES);
    bitstream_init(&enc->pps_nalu.payload, PARAMETER_SET_BYTES);
    for (nalu& n : enc->slice_nalus)
        bitstream_init(&n.payload, SLICE_BUFFER_BYTES);
    for (nalu& n : enc->hash_nalus)
        bitstream_init(&n.payload, PARAMETER_SET_BYTES);
    bitstream_init(&enc->hash_rbsp, PARAMETER_SET_BYTES);
    return enc;
}

static void free_workers(encoder_ctx* enc)
{
    for (enc_thread_ctx*& w : enc->workers) {
        if (w)
            worker_destroy(w);
        w = nullptr;
    }
}

static void free_substreams(encoder_ctx* enc)
{
    for (int i = 0; i < enc->num_substreams; i++)
        bitstream_free(&enc->substreams[i]);
    free(enc->substreams);
    free(enc->entry_sizes);
    enc->substreams = nullptr;
    enc->entry_sizes = nullptr;
}

static void release_coders(entropy_enc** coders, int count)
{
    for (int i = 0; i < count; i++)
        entropy_release(coders[i]);
    free(coders);
}

static entropy_enc** create_coders(int count, int kind)
{
    entropy_enc** coders = (entropy_enc**)calloc((size_t)count, sizeof(entropy_enc*));
    for (int i = 0; i < count; i++)
        coders[i] = entropy_create(kind);
    return coders;
}

static void configure_loop_filters(encoder_ctx* enc)
{
    deblock_picture* d = &enc->deblock;
    *d = deblock_picture{};
    d->enabled = enc->deblocking;
    d->ctus = enc->ctu_infos;
    d->raster_to_zscan = enc->tables.raster_to_zscan;
    d->width_in_ctus = enc->pic_width_in_ctus;
    d->height_in_ctus = enc->pic_height_in_ctus;
    d->ctu_log2 = enc->max_cu_size_log2;
    for (int p = 0; p < 2; p++) {
        d->pic_width[p] = enc->pic_width[p];
        d->pic_height[p] = enc->pic_height[p];
    }
    deblock_thresholds(enc->qp, &d->beta, &d->tc, &d->tc_chroma);

    if (enc->num_sao_params < enc->num_ctus) {
        free(enc->sao_params);
        enc->sao_params = (sao_ctu_params*)calloc((size_t)enc->num_ctus, sizeof(sao_ctu_params));
        enc->num_sao_params = enc->num_ctus;
    }
    sao_picture* s = &enc->sao;
    *s = sao_picture{};
    s->enabled = enc->sao_enabled;
    s->ctus = enc->sao_params;
    s->width_in_ctus = enc->pic_width_in_ctus;
    s->height_in_ctus = enc->pic_height_in_ctus;
    s->ctu_log2 = enc->max_cu_size_log2;
    for (int p = 0; p < 2; p++) {
        s->pic_width[p] = enc->pic_width[p];
        s->pic_height[p] = enc->pic_height[p];
    }
}

int NUVEX_enc_control(encoder_ctx* enc, int code, const NvxCfg* cfg)
{
    if (code != 0)
        return 1;
    stop_frame_thread(enc);

    int old_substreams = enc->num_substreams;
    int old_coders = enc->num_cabac_coders;
    int old_estimators = enc->num_rate_estimators;
    derive_coding_parameters(enc, cfg);
    tables_build_zscan(&enc->tables, enc->max_cu_size);

    queue_reset(&enc->input_queue);
    for (wnd& slot : enc->input_slots) {
        wnd_realloc(&slot, enc->pic_width[0], enc->pic_height[0], 0, 0, 1);
        queue_put_free(&enc->input_queue, &slot);
    }
    ring_reset(&enc->output_list);
    enc->polled_recon = nullptr;
    ring_reset(&enc->recon_pool);
    for (wnd& rec : enc->recon_windows) {
        wnd_realloc(&rec, enc->pic_width[0], enc->pic_height[0], 0, 0, 1);
        ring_push(&enc->recon_pool, &rec);
    }
    for (wnd& out : enc->filtered_windows)
        wnd_realloc(&out, enc->pic_width[0], enc->pic_height[0], 0, 0, 1);
    for (wnd& out : enc->sao_windows)
        wnd_realloc(&out, enc->pic_width[0], enc->pic_height[0], 0, 0, 1);

    if (enc->num_substreams != old_substreams) {
        int new_count = enc->num_substreams;
        enc->num_substreams = old_substreams;
        free_substreams(enc);
        enc->num_substreams = new_count;
        enc->substreams = (bitstream*)calloc((size_t)new_count, sizeof(bitstream));
        for (int i = 0; i < new_count; i++)
            bitstream_init(&enc->substreams[i], SLICE_BUFFER_BYTES / new_count);
        enc->entry_sizes = (int32_t*)calloc((size_t)new_count, sizeof(int32_t));
    }
    if (enc->num_cabac_coders != old_coders || !enc->cabac_coders) {
        if (enc->cabac_coders)
            release_coders(enc->cabac_coders, old_coders);
        enc->cabac_coders = create_coders(enc->num_cabac_coders, ENTROPY_CODER);
    }
    if (enc->num_rate_estimators != old_estimators || !enc->rate_estimators) {
        if (enc->rate_estimators)
            release_coders(enc->rate_estimators, old_estimators);
        enc->rate_estimators = create_coders(enc->num_rate_estimators, ENTROPY_ESTIMATOR);
    }

    // The CTU records are sized for the configured picture (at least the
    // 1920x1088-in-16x16 default), so any accepted size fits.
    ensure_ctu_records(enc, enc->num_ctus);
    kernels_install(&enc->kernels, enc->kernel_choice);
    configure_loop_filters(enc);

    free_workers(enc);
    int n = enc->num_worker_threads;
    for (int j = 0; j < n; j++)
        enc->workers[j] = worker_create(enc, j);
    for (int j = 0; j < n; j++)
        enc->workers[j]->wait_sem = enc->workers[(j - 1 + n) % n]->row_sem;

    fill_parameter_sets(enc);
    enc->run.store(1);
    thread_start(&enc->frame_thread, frame_thread_main, enc);
    return 1;
}

void NUVEX_enc_set_kernels(encoder_ctx* enc, int choice)
{
    enc->kernel_choice = choice;
}

int NUVEX_enc_encode(encoder_ctx* enc, const video_frame* frame)
{
    wnd* slot = (wnd*)queue_get_free(&enc->input_queue);
    // The caller's planes hold the input size; the padded columns and rows
    // repeat the last input column and row, which codes cheaply.
    for (int c = 0; c < 3; c++) {
        int in_w = c ? enc->input_width >> 1 : enc->input_width;
        int in_h = c ? enc->input_height >> 1 : enc->input_height;
        for (int y = 0; y < enc->pic_height[c]; y++) {
            const uint8_t* src = frame->planes[c] + (size_t)(y < in_h ? y : in_h - 1) * in_w;
            uint8_t* dst = wnd_ptr8(slot, c, 0, y);
            memcpy(dst, src, (size_t)in_w);
            memset(dst + in_w, src[in_w - 1], (size_t)(enc->pic_width[c] - in_w));
        }
    }
    queue_put_filled(&enc->input_queue, slot);
    return 0;
}

int NUVEX_enc_get_coded_frame(encoder_ctx* enc, nalu** nalus, uint32_t* count)
{
    if (ring_size(&enc->output_list) == 0) {
        *count = 0;
        return 0;
    }
    output_record* rec = (output_record*)ring_pop(&enc->output_list);
    for (int i = 0; i < rec->count; i++)
        nalus[i] = rec->nalus[i];
    *count = (uint32_t)rec->count;
    enc->polled_recon = rec->recon;
    enc->polled_stats = rec->stats;
    return 0;
}

int NUVEX_enc_get_frame_stats(encoder_ctx* enc, nvx_frame_stats* stats)
{
    if (!enc->polled_recon)
        return -1;
    *stats = enc->polled_stats;
    return 0;
}

int NUVEX_enc_copy_recon(encoder_ctx* enc, uint8_t* const planes[3])
{
    if (!enc->polled_recon)
        return -1;
    const wnd* rec = enc->polled_recon;
    for (int c = 0; c < 3; c++) {
        int w = c ? enc->input_width >> 1 : enc->input_width;
        int h = c ? enc->input_height >> 1 : enc->input_height;
        copy_block_2d(wnd_ptr8(rec, c, 0, 0), planes[c], w, h, rec->stride[c], w);
    }
    return 0;
}

void NUVEX_enc_close(encoder_ctx* enc)
{
    stop_frame_thread(enc);
    free_workers(enc);
    for (wnd& slot : enc->input_slots)
        wnd_free(&slot);
    for (wnd& rec : enc->recon_windows)
        wnd_free(&rec);
    for (wnd& out : enc->filtered_windows)
        wnd_free(&out);
    for (wnd& out : enc->sao_windows)
        wnd_free(&out);
    free(enc->sao_params);
    free_substreams(enc);
    if (enc->cabac_coders)
        release_coders(enc->cabac_coders, enc->num_cabac_coders);
    if (enc->rate_estimators)
        release_coders(enc->rate_estimators, enc->num_rate_estimators);
    tables_free(&enc->tables);
    for (int i = 0; i < enc->num_ctu_infos; i++)
        ctu_info_free(&enc->ctu_infos[i]);
    free(enc->ctu_infos);
    bitstream_free(&enc->slice_data);
    bitstream_free(&enc->vps_nalu.payload);
    bitstream_free(&enc->sps_nalu.payload);
    bitstream_free(&enc->pps_nalu.payload);
    for (nalu& n : enc->slice_nalus)
        bitstream_free(&n.payload);
    for (nalu& n : enc->hash_nalus)
        bitstream_free(&n.payload);
    bitstream_free(&enc->hash_rbsp);
    queue_destroy(&enc->input_queue);
    delete enc;
}
