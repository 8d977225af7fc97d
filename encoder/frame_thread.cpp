#include "encoder/frame_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "encoder/config.h"
#include "encoder/console.h"
#include "encoder/encoder_ctx.h"
#include "encoder/wavefront.h"
#include "entropy/cabac.h"
#include "picture/psnr.h"

namespace {

// The slice of a picture follows from its number alone, so pictures coded
// side by side get the slices a one-at-a-time run gives them: a picture that
// is no key picture keeps the types of the key picture before it.
void setup_slice(frame_ctx* f)
{
    const encoder_ctx* enc = f->encoder;
    slice* s = &f->cur_slice;
    s->qp = enc->qp;
    s->sps = &enc->sps;
    s->pps = &enc->pps;
    s->segment_address = 0;
    s->temporal_mvp_enabled_flag = enc->sps.sps_temporal_mvp_enabled_flag;
    s->deblocking_filter_disabled_flag = !enc->deblocking;
    s->sao_luma_flag = s->sao_chroma_flag = enc->sao_enabled;
    s->loop_filter_across_slices_enabled_flag = 1;
    s->num_ref_idx_active[0] = enc->num_ref_idx_active[0];
    s->num_ref_idx_active[1] = enc->num_ref_idx_active[1];
    const uint32_t number = (uint32_t)s->picture_number;
    const uint32_t key = number - number % (uint32_t)enc->intra_period;
    s->slice_type = SLICE_I;
    s->dependent_slice_segment_flag = 0;
    s->nal_unit_type = key == 0 ? NAL_IDR_W_RADL : NAL_TRAIL_R;
}

// rd_mode 2 and the syntax read a CTU record's analysis_done flag, which is 0
// only while no earlier picture has analysed that record.
void mark_analysed_records(frame_ctx* f)
{
    const int n = f->encoder->num_ctus;
    for (int i = 0; i < n; i++)
        f->ctu_infos[i].analysis_done = i < f->analysed_ctus;
}

// Runs workers 0 .. n-2 on their threads and the last one here.
void code_ctu_rows(frame_ctx* f)
{
    const int n = f->encoder->num_worker_threads;
    for (int j = 0; j < n; j++) {
        enc_thread_ctx* w = f->workers[j];
        w->lambda = f->lambda;
        w->sqrt_lambda = f->sqrt_lambda;
        while (semaphore_try_wait(w->wait_sem)) {}
    }
    for (int j = 0; j < n - 1; j++)
        semaphore_release(f->worker_start[j]);
    wavefront_worker_main(f->workers[n - 1]);
    for (int j = 0; j < n - 1; j++)
        semaphore_wait(f->workers_done);
}

void add_nalu(frame_ctx* f, nalu* nal)
{
    f->nalus[f->count++] = nal;
}

bool assemble_slice(frame_ctx* f)
{
    encoder_ctx* enc = f->encoder;
    slice* s = &f->cur_slice;
    bitstream* data = &f->slice_data;
    write_slice_header(enc, s, data);
    if (enc->wpp_enabled)
        write_entry_points(data, f->substreams, enc->num_substreams, f->entry_sizes);
    bitstream_write_trailing_bits(data);   // byte_alignment()
    int64_t substream_bytes = 0;
    for (int i = 0; i < enc->num_substreams; i++)
        substream_bytes += f->substreams[i].byte_pos;
    if (!bitstream_reserve(data, substream_bytes))
        return false;
    for (int i = 0; i < enc->num_substreams; i++) {
        const bitstream* sub = &f->substreams[i];
        std::copy(sub->buffer, sub->buffer + sub->byte_pos, data->buffer + data->byte_pos);
        data->byte_pos += sub->byte_pos;
    }
    nalu* nal = &f->slice_nalu;
    bitstream_reset(&nal->payload);
    nal->nal_unit_type = (uint32_t)s->nal_unit_type;
    nal->temporal_id = 0;
    nal->layer_id = 0;
    nal_write_header(&nal->payload, nal->nal_unit_type, 0, 0);
    nal_write_payload(data, &nal->payload);
    bool failed = data->failed || nal->payload.failed;
    for (int i = 0; i < enc->num_substreams; i++)
        failed = failed || f->substreams[i].failed;
    return !failed;
}

// The PSNR lines go out in picture order with running averages, whichever
// frame finishes first: each finished frame prints every line that is due.
void report_in_order(encoder_ctx* enc)
{
    for (;;) {
        frame_ctx* due = nullptr;
        for (int i = 0; i < enc->num_frames; i++) {
            frame_ctx* f = enc->frames[i];
            if (f->state == FRAME_DONE && f->cur_slice.picture_number == enc->next_report)
                due = f;
        }
        if (!due)
            return;
        enc->next_report++;
        if (enc->frame_counter == 0)
            enc->psnr_sum[0] = enc->psnr_sum[1] = enc->psnr_sum[2] = 0;
        enc->frame_counter++;
        for (int c = 0; c < 3; c++)
            enc->psnr_sum[c] += due->psnr[c];
        FILE* out = console_stream();
        fprintf(out, "\r\nPSNRY: %.2f, PSNRU: %.2f,PSNRV: %.2f", due->psnr[0], due->psnr[1], due->psnr[2]);
        fprintf(out, "- Average PSNRY: %.2f, PSNRU: %.2f,PSNRV: %.2f\r\n", enc->psnr_sum[0] / enc->frame_counter,
                enc->psnr_sum[1] / enc->frame_counter, enc->psnr_sum[2] / enc->frame_counter);
        fflush(out);
    }
}

void code_frame(frame_ctx* f)
{
    encoder_ctx* enc = f->encoder;
    f->start_tick = tick_ms();
    f->count = 0;
    setup_slice(f);
    compute_lambda(f->cur_slice.qp, enc->gop_size_minus1, &f->lambda, &f->sqrt_lambda);
    mark_analysed_records(f);
    if (f->cur_slice.picture_number == 0) {
        add_nalu(f, &enc->vps_nalu);
        add_nalu(f, &enc->sps_nalu);
        add_nalu(f, &enc->pps_nalu);
    }
    loop_filters_start_picture(&f->filters, f->cur_input, f->cur_recon);
    code_ctu_rows(f);
    f->failed = !assemble_slice(f);
    add_nalu(f, &f->slice_nalu);
    nalu* hash_nal;
    // PSNR of what decoders show: the picture after the loop filters.
    const wnd* shown = loop_filters_finish_picture(&f->filters, &hash_nal);
    if (hash_nal)
        add_nalu(f, hash_nal);
    compute_psnr(f->cur_input, shown, enc->pic_width, enc->pic_height, f->psnr);

    nvx_frame_stats* st = &f->stats;
    st->picture_number = f->cur_slice.picture_number;
    st->nal_bytes = 0;
    for (int i = 0; i < f->count; i++)
        st->nal_bytes += f->nalus[i]->payload.byte_pos;
    for (int c = 0; c < 3; c++)
        st->psnr[c] = f->psnr[c];
    st->coding_ms = tick_ms() - f->start_tick;

    std::lock_guard<std::mutex> hold(enc->pipe_lock);
    f->state = FRAME_DONE;
    report_in_order(enc);
    enc->pipe_wake.notify_all();
}

void frame_thread_main(void* arg)
{
    frame_ctx* f = (frame_ctx*)arg;
    for (;;) {
        semaphore_wait(f->start);
        if (f->encoder->run.load() != 1)
            return;
        code_frame(f);
    }
}

struct worker_thread_arg {
    frame_ctx* frame;
    int index;
};

void worker_thread_main(void* arg)
{
    frame_ctx* f = ((worker_thread_arg*)arg)->frame;
    const int j = ((worker_thread_arg*)arg)->index;
    delete (worker_thread_arg*)arg;
    for (;;) {
        semaphore_wait(f->worker_start[j]);
        if (f->encoder->run.load() != 1)
            return;
        wavefront_worker_main(f->workers[j]);
        semaphore_release(f->workers_done);
    }
}

entropy_enc** create_coders(int count, int kind)
{
    entropy_enc** coders = (entropy_enc**)calloc((size_t)count, sizeof(entropy_enc*));
    if (!coders)
        return nullptr;
    for (int i = 0; i < count; i++) {
        coders[i] = entropy_create(kind);
        if (!coders[i]) {
            for (int k = 0; k < i; k++)
                entropy_release(coders[k]);
            free(coders);
            return nullptr;
        }
    }
    return coders;
}

void release_coders(entropy_enc** coders, int count)
{
    if (!coders)
        return;
    for (int i = 0; i < count; i++)
        entropy_release(coders[i]);
    free(coders);
}

// The slice data of one picture, sized for about one bit per sample (it grows
// when a picture needs more), shared out evenly among the substreams.
int32_t slice_buffer_bytes(const encoder_ctx* enc)
{
    int64_t samples = (int64_t)enc->pic_width[0] * enc->pic_height[0] * 3 / 2;
    return (int32_t)std::clamp<int64_t>(samples / 8, 1 << 14, 1 << 26);
}

bool allocate_frame(frame_ctx* f)
{
    encoder_ctx* enc = f->encoder;
    const int w = enc->pic_width[0], h = enc->pic_height[0];
    if (!wnd_alloc(&f->input_wnd, w, h, 0, 0, 1) || !wnd_alloc(&f->recon_wnd, w, h, 0, 0, 1))
        return false;
    f->cur_input = &f->input_wnd;
    f->cur_recon = &f->recon_wnd;
    f->ctu_infos = (ctu_info*)calloc((size_t)enc->num_ctus, sizeof(ctu_info));
    if (!f->ctu_infos)
        return false;
    f->num_ctu_infos = enc->num_ctus;
    for (int i = 0; i < enc->num_ctus; i++)
        if (!ctu_info_alloc(&f->ctu_infos[i]))
            return false;
    f->cabac_coders = create_coders(enc->num_cabac_coders, ENTROPY_CODER);
    f->rate_estimators = create_coders(enc->num_rate_estimators, ENTROPY_ESTIMATOR);
    f->substreams = (bitstream*)calloc((size_t)enc->num_substreams, sizeof(bitstream));
    f->entry_sizes = (int32_t*)calloc((size_t)enc->num_substreams, sizeof(int32_t));
    if (!f->cabac_coders || !f->rate_estimators || !f->substreams || !f->entry_sizes)
        return false;
    const int32_t bytes = slice_buffer_bytes(enc);
    for (int i = 0; i < enc->num_substreams; i++)
        if (!bitstream_init(&f->substreams[i], std::max(bytes / enc->num_substreams, 1 << 12)))
            return false;
    if (!bitstream_init(&f->slice_data, bytes) || !bitstream_init(&f->slice_nalu.payload, bytes + bytes / 2))
        return false;
    const int n = enc->num_worker_threads;
    for (int j = 0; j < n; j++) {
        f->workers[j] = worker_create(enc, f, j);
        if (!f->workers[j])
            return false;
    }
    for (int j = 0; j < n; j++)
        f->workers[j]->wait_sem = f->workers[(j - 1 + n) % n]->row_sem;
    if (!loop_filters_create(&f->filters, enc, f->ctu_infos))
        return false;
    f->start = semaphore_create(0, 1);
    f->workers_done = semaphore_create(0, NVX_MAX_WORKERS);
    for (int j = 0; j < n - 1; j++)
        f->worker_start[j] = semaphore_create(0, 1);
    return true;
}

void free_frame(frame_ctx* f)
{
    const encoder_ctx* enc = f->encoder;
    for (enc_thread_ctx* w : f->workers)
        if (w)
            worker_destroy(w);
    if (f->ctu_infos)
        for (int i = 0; i < f->num_ctu_infos; i++)
            ctu_info_free(&f->ctu_infos[i]);
    free(f->ctu_infos);
    release_coders(f->cabac_coders, enc->num_cabac_coders);
    release_coders(f->rate_estimators, enc->num_rate_estimators);
    if (f->substreams)
        for (int i = 0; i < enc->num_substreams; i++)
            bitstream_free(&f->substreams[i]);
    free(f->substreams);
    free(f->entry_sizes);
    bitstream_free(&f->slice_data);
    bitstream_free(&f->slice_nalu.payload);
    wnd_free(&f->input_wnd);
    wnd_free(&f->recon_wnd);
    loop_filters_free(&f->filters);
    semaphore_destroy(f->start);
    semaphore_destroy(f->workers_done);
    for (nvx_semaphore* s : f->worker_start)
        semaphore_destroy(s);
    delete f;
}

} // namespace

frame_ctx* frame_create(encoder_ctx* enc, int index)
{
    frame_ctx* f = new (std::nothrow) frame_ctx{};
    if (!f)
        return nullptr;
    f->encoder = enc;
    f->index = index;
    f->state = FRAME_IDLE;
    if (!allocate_frame(f)) {
        free_frame(f);
        return nullptr;
    }
    const int n = enc->num_worker_threads;
    for (int j = 0; j < n - 1; j++)
        thread_start(&f->worker_threads[j], worker_thread_main, new worker_thread_arg{f, j});
    thread_start(&f->thread, frame_thread_main, f);
    return f;
}

void frame_submit(frame_ctx* f)
{
    semaphore_release(f->start);
}

// Each thread wakes, sees the run flag at 0 and ends.
void frame_stop(frame_ctx* f)
{
    const int n = f->encoder->num_worker_threads;
    semaphore_release(f->start);
    thread_join(&f->thread);
    for (int j = 0; j < n - 1; j++) {
        semaphore_release(f->worker_start[j]);
        thread_join(&f->worker_threads[j]);
    }
}

void frame_destroy(frame_ctx* f)
{
    free_frame(f);
}
