#include "encoder/frame_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "encoder/config.h"
#include "encoder/console.h"
#include "encoder/encoder_ctx.h"
#include "encoder/wavefront.h"
#include "picture/psnr.h"

static void setup_slice(encoder_ctx* enc)
{
    slice* s = &enc->cur_slice;
    s->qp = enc->qp;
    s->picture_number = enc->picture_number;
    s->sps = &enc->sps;
    s->pps = &enc->pps;
    s->segment_address = 0;
    s->temporal_mvp_enabled_flag = enc->sps.sps_temporal_mvp_enabled_flag;
    s->deblocking_filter_disabled_flag = !enc->deblocking;
    s->sao_luma_flag = s->sao_chroma_flag = enc->sao_enabled;
    s->loop_filter_across_slices_enabled_flag = 1;
    s->num_ref_idx_active[0] = enc->num_ref_idx_active[0];
    s->num_ref_idx_active[1] = enc->num_ref_idx_active[1];
    if ((uint32_t)s->picture_number % (uint32_t)enc->intra_period == 0) {
        enc->slice_type = SLICE_I;
        s->slice_type = SLICE_I;
        s->dependent_slice_segment_flag = 0;
        s->nal_unit_type = s->picture_number == 0 ? NAL_IDR_W_RADL : NAL_TRAIL_R;
    }
}

static void add_parameter_set(encoder_ctx* enc, output_record* rec, nalu* nal, uint32_t type,
                              void (*write)(encoder_ctx*))
{
    nal->nal_unit_type = type;
    nal->temporal_id = 0;
    nal->layer_id = 0;
    rec->nalus[rec->count++] = nal;
    write(enc);
}

// The loop filters' pictures for the reconstruction just taken: each
// reconstruction window has its deblocked and SAO twins.
static void start_picture_filters(encoder_ctx* enc)
{
    const ptrdiff_t i = enc->cur_recon - enc->recon_windows;
    deblock_start_picture(&enc->deblock, enc->cur_recon, &enc->filtered_windows[i]);
    sao_start_picture(&enc->sao, enc->cur_input, deblock_output(&enc->deblock), &enc->sao_windows[i]);
}

// The loop filters' work after the picture's CTUs are coded: SAO over the
// deblocked picture, then the picture decoders show, and its hash SEI after
// the slice when one is asked for.
static const wnd* finish_picture_filters(encoder_ctx* enc, output_record* rec, int k)
{
    sao_apply_picture(&enc->sao, &enc->kernels);
    const wnd* shown = sao_output(&enc->sao);
    if (enc->hash != PICTURE_HASH_NONE) {
        picture_hash h;
        compute_picture_hash(shown, enc->pic_width, enc->pic_height, enc->hash, &h);
        write_picture_hash_nal(&h, &enc->hash_rbsp, &enc->hash_nalus[k]);
        rec->nalus[rec->count++] = &enc->hash_nalus[k];
    }
    return shown;
}

// Runs workers 0 .. n-2 on their own threads and the last one here.
static void code_picture(encoder_ctx* enc)
{
    int n = enc->num_worker_threads;
    for (int j = 0; j < n; j++) {
        enc_thread_ctx* w = enc->workers[j];
        w->lambda = enc->lambda;
        w->sqrt_lambda = enc->sqrt_lambda;
        while (semaphore_try_wait(w->wait_sem)) {}
    }
    for (int j = 0; j < n - 1; j++)
        thread_start(&enc->worker_handles[j], wavefront_worker_main, enc->workers[j]);
    wavefront_worker_main(enc->workers[n - 1]);
    thread_join_all(enc->worker_handles, n - 1);
}

static void assemble_slice(encoder_ctx* enc)
{
    slice* s = &enc->cur_slice;
    write_slice_header(enc, s);
    if (enc->wpp_enabled)
        write_entry_points(enc);
    bitstream_write_trailing_bits(&enc->slice_data);   // byte_alignment()
    bitstream* data = &enc->slice_data;
    int64_t substream_bytes = 0;
    for (int i = 0; i < enc->num_substreams; i++)
        substream_bytes += enc->substreams[i].byte_pos;
    bitstream_reserve(data, substream_bytes);
    for (int i = 0; i < enc->num_substreams; i++) {
        const bitstream* sub = &enc->substreams[i];
        std::copy(sub->buffer, sub->buffer + sub->byte_pos, data->buffer + data->byte_pos);
        data->byte_pos += sub->byte_pos;
    }
    nalu* nal = enc->cur_slice_nalu;
    nal_write_header(&nal->payload, (uint32_t)s->nal_unit_type, 0, 0);
    nal_write_payload(data, &nal->payload);
}

void frame_thread_main(void* arg)
{
    encoder_ctx* enc = (encoder_ctx*)arg;
    while (enc->run.load() == 1) {
        int k = enc->frame_counter & 3;
        output_record* rec = &enc->output_records[k];
        for (nalu*& p : rec->nalus)
            p = nullptr;
        rec->count = 0;
        enc->cur_slice_nalu = &enc->slice_nalus[k];
        bitstream_reset(&enc->cur_slice_nalu->payload);

        enc->cur_input = (wnd*)queue_get_filled(&enc->input_queue);
        if (!enc->cur_input)
            break;   // the stop signal of close or of a new start
        uint32_t start_tick = tick_ms();
        if (enc->frame_counter == 0)
            enc->psnr_sum[0] = enc->psnr_sum[1] = enc->psnr_sum[2] = 0;

        setup_slice(enc);
        compute_lambda(enc->qp, enc->gop_size_minus1, &enc->lambda, &enc->sqrt_lambda);
        enc->cur_recon = (wnd*)ring_pop(&enc->recon_pool);
        start_picture_filters(enc);

        if (enc->cur_slice.picture_number == 0) {
            bitstream_reset(&enc->vps_nalu.payload);
            bitstream_reset(&enc->sps_nalu.payload);
            bitstream_reset(&enc->pps_nalu.payload);
            add_parameter_set(enc, rec, &enc->vps_nalu, NAL_VPS, write_vps);
            add_parameter_set(enc, rec, &enc->sps_nalu, NAL_SPS, write_sps);
            add_parameter_set(enc, rec, &enc->pps_nalu, NAL_PPS, write_pps);
        }
        enc->picture_number++;

        code_picture(enc);
        ring_push(&enc->recon_pool, enc->cur_recon);

        nalu* nal = enc->cur_slice_nalu;
        nal->nal_unit_type = (uint32_t)enc->cur_slice.nal_unit_type;
        nal->temporal_id = 0;
        nal->layer_id = 0;
        rec->nalus[rec->count++] = nal;
        assemble_slice(enc);
        const wnd* shown = finish_picture_filters(enc, rec, k);
        enc->frame_counter++;

        // Of what decoders show: the picture after the loop filters.
        compute_psnr(enc->cur_input, shown, enc->pic_width, enc->pic_height, enc->psnr);
        for (int c = 0; c < 3; c++)
            enc->psnr_sum[c] += enc->psnr[c];
        FILE* out = console_stream();
        fprintf(out, "\r\nPSNRY: %.2f, PSNRU: %.2f,PSNRV: %.2f", enc->psnr[0], enc->psnr[1], enc->psnr[2]);
        fprintf(out, "- Average PSNRY: %.2f, PSNRU: %.2f,PSNRV: %.2f\r\n", enc->psnr_sum[0] / enc->frame_counter,
                enc->psnr_sum[1] / enc->frame_counter, enc->psnr_sum[2] / enc->frame_counter);
        fflush(out);

        queue_put_free(&enc->input_queue, enc->cur_input);
        rec->recon = shown;
        rec->stats.picture_number = enc->cur_slice.picture_number;
        rec->stats.nal_bytes = 0;
        for (int i = 0; i < rec->count; i++)
            rec->stats.nal_bytes += rec->nalus[i]->payload.byte_pos;
        for (int c = 0; c < 3; c++)
            rec->stats.psnr[c] = enc->psnr[c];
        rec->stats.coding_ms = tick_ms() - start_tick;
        ring_push(&enc->output_list, rec);
    }
}
