#include "encoder/frame_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "encoder/config.h"
#include "encoder/console.h"
#include "encoder/encoder_ctx.h"
#include "encoder/wavefront.h"
#include "entropy/cabac.h"
#include "picture/psnr.h"

namespace nuvex {

namespace {

// Where the picture is filtered, what decoders show is the filters' output,
// and the reconstruction before them is the frame's own.
bool recon_in_frame(const encoder_ctx* enc)
{
    return enc->deblocking || enc->sao_enabled;
}

// The slice of a picture follows from its number alone, so pictures coded
// side by side get the slices a one-at-a-time run gives them: a picture that
// is no key picture keeps the types of the key picture before it.
void setup_slice(frame_ctx* f, int qp)
{
    const encoder_ctx* enc = f->encoder;
    slice* s = &f->cur_slice;
    s->qp = qp;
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
    s->nal_unit_type = is_idr_picture(&enc->signalling, (int32_t)key) ? NAL_IDR_W_RADL : NAL_TRAIL_R;
}

// rd_mode 2 and the syntax read a CTU record's analysis_done flag, which is 0
// only while no earlier picture has analysed that record.
void mark_analysed_records(frame_ctx* f)
{
    const int n = f->encoder->num_ctus;
    for (int i = 0; i < n; i++)
        f->ctu_infos[i].analysis_done = i < f->analysed_ctus;
}

// The pool codes the rows; the frame thread waits for the last.
void code_ctu_rows(frame_ctx* f)
{
    pool_offer(f->encoder->pool, f);
    semaphore_wait(f->rows_coded);
}

void add_nalu(coded_picture* out, nalu* nal)
{
    out->nalus[out->count++] = nal;
}

bool assemble_slice(frame_ctx* f)
{
    encoder_ctx* enc = f->encoder;
    slice* s = &f->cur_slice;
    bitstream* data = &f->slice_data;
    write_slice_header(s, enc->num_ctus, enc->num_4x4_in_ctu, &enc->signalling, data);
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
    nalu* nal = &f->out->slice_nalu;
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
        coded_picture* due = nullptr;
        for (int i = 0; i < enc->num_coded; i++) {
            coded_picture* c = enc->coded[i];
            if (c->state == CODED_DONE && c->picture_number == enc->next_report)
                due = c;
        }
        if (!due)
            return;
        enc->next_report++;
        if (enc->frame_counter == 0)
            enc->psnr_sum[0] = enc->psnr_sum[1] = enc->psnr_sum[2] = 0;
        enc->frame_counter++;
        for (int c = 0; c < 3; c++)
            enc->psnr_sum[c] += due->psnr[c];
        console_print(&enc->console, "\r\nPSNRY: %.2f, PSNRU: %.2f,PSNRV: %.2f- Average PSNRY: %.2f, PSNRU: %.2f,PSNRV: %.2f\r\n",
                due->psnr[0], due->psnr[1], due->psnr[2], enc->psnr_sum[0] / enc->frame_counter,
                enc->psnr_sum[1] / enc->frame_counter, enc->psnr_sum[2] / enc->frame_counter);
    }
}

// Codes the frame's picture at qp into its coded picture.
void code_at_qp(frame_ctx* f, int qp)
{
    encoder_ctx* enc = f->encoder;
    coded_picture* out = f->out;
    out->count = 0;
    setup_slice(f, qp);
    compute_lambda(qp, enc->gop_size_minus1, &f->lambda, &f->sqrt_lambda);
    mark_analysed_records(f);
    // The parameter sets, written once at the start, go before every IDR picture.
    if (is_idr_picture(&enc->signalling, f->cur_slice.picture_number)) {
        add_nalu(out, &enc->vps_nalu);
        add_nalu(out, &enc->sps_nalu);
        add_nalu(out, &enc->pps_nalu);
    }
    loop_filters_start_picture(&f->filters, qp, f->cur_input, f->cur_recon, &out->filtered);
    code_ctu_rows(f);
    out->failed = !assemble_slice(f);
    add_nalu(out, &out->slice_nalu);
    if (nalu* hash = loop_filters_finish_picture(&f->filters))
        add_nalu(out, hash);
    out->stats.nal_bytes = 0;
    for (int i = 0; i < out->count; i++)
        out->stats.nal_bytes += out->nalus[i]->payload.byte_pos;
}

// Rate control chooses QPs in picture order. A picture waits for its turn,
// and at the start of a run also for the model to learn from a picture that
// is not flat; both wait only on earlier pictures, which the buffer check
// (strictly in order) waits on too, so no two pictures wait on each other.
int decide_qp(frame_ctx* f, double complexity, double* predicted)
{
    encoder_ctx* enc = f->encoder;
    const int32_t number = f->out->picture_number;
    std::unique_lock<std::mutex> hold(enc->pipe_lock);
    // A stop may leave an earlier picture unstarted: then nothing waits.
    enc->pipe_wake.wait(hold, [enc, number] {
        return (enc->next_rate_decision == number && !rc_needs_first_picture(&enc->rc)) || enc->run.load() != 1;
    });
    const int qp = rc_picture_qp(&enc->rc, complexity, predicted);
    enc->next_rate_decision = number + 1;
    enc->pipe_wake.notify_all();
    return qp;
}

// Re-codes the picture at higher QPs while it would drain the buffer below
// empty. The buffer's state is known once every earlier picture is in, so
// this waits for them. Returns the QP the picture keeps.
int fit_buffer(frame_ctx* f, int qp)
{
    constexpr int RETRIES = 6;
    encoder_ctx* enc = f->encoder;
    for (int tries = 0;; tries++) {
        const double bits = 8.0 * f->out->stats.nal_bytes;
        {
            std::unique_lock<std::mutex> hold(enc->pipe_lock);
            // A stop may leave an earlier picture uncoded: then nothing waits.
            enc->pipe_wake.wait(hold, [f, enc] {
                return enc->next_report == f->out->picture_number || enc->run.load() != 1;
            });
            if (rc_vbv_fits(&enc->rc, bits))
                return qp;
            if (qp == 51 || tries == RETRIES || f->out->failed)
                return qp;
            qp = tries + 1 == RETRIES ? 51 : rc_vbv_retry_qp(&enc->rc, qp, bits);
        }
        code_at_qp(f, qp);
    }
}

void code_frame(frame_ctx* f)
{
    encoder_ctx* enc = f->encoder;
    coded_picture* out = f->out;
    f->start_tick = tick_ms();
    f->cur_recon = recon_in_frame(enc) ? &f->recon_wnd : &out->recon_wnd;
    f->cur_slice.picture_number = out->picture_number;
    const bool rate_controlled = enc->rc.bitrate_mode || enc->rc.vbv;
    const double complexity = rate_controlled ? rc_complexity(f->cur_input, enc->pic_width[0], enc->pic_height[0]) : 0;
    double predicted = 0;
    int qp = enc->qp;
    if (rate_controlled)
        qp = decide_qp(f, complexity, &predicted);
    code_at_qp(f, qp);
    if (enc->rc.vbv)
        qp = fit_buffer(f, qp);
    // Of what decoders show: the picture after the loop filters.
    compute_psnr(f->cur_input, out->filtered.shown, enc->pic_width, enc->pic_height, out->psnr);

    nvx_frame_stats* st = &out->stats;
    st->picture_number = out->picture_number;
    st->qp = qp;
    for (int c = 0; c < 3; c++)
        st->psnr[c] = out->psnr[c];
    st->coding_ms = tick_ms() - f->start_tick;

    std::lock_guard<std::mutex> hold(enc->pipe_lock);
    if (rate_controlled) {
        rc_vbv_commit(&enc->rc, 8.0 * st->nal_bytes);
        rc_picture_done(&enc->rc, complexity, qp, 8.0 * st->nal_bytes, predicted);
    }
    out->state = CODED_DONE;
    f->out = nullptr;
    f->state = FRAME_IDLE;
    report_in_order(enc);
    enc->pipe_wake.notify_all();
}

bool allocate_frame(frame_ctx* f);

// Writes every page of the input window (zeros, as allocated).
void touch_input(frame_ctx* f)
{
    const wnd* in = &f->input_wnd;
    for (int c = 0; c < 3; c++)
        memset(in->pwnd[c], 0, (size_t)in->stride[c] * in->rows[c]);
}

// The frame's own memory and its share of the coded pictures, allocated by
// its thread, and its input window first touched. The first frame sets up
// alone and the first picture is read into it at once; the others set up
// side by side while that picture codes (at 2160p the frames' set-up,
// contending for the address space's lock and for fresh pages, took 12 ms
// and more before the first picture was read). Then the frame is free for a
// picture, or has failed; the coded pictures made go on the encoder's list
// either way, for any frame to code into.
void set_up_frame(frame_ctx* f)
{
    encoder_ctx* enc = f->encoder;
    if (f->index > 0) {
        const frame_ctx* first = enc->frames[0];
        std::unique_lock<std::mutex> hold(enc->pipe_lock);
        enc->pipe_wake.wait(hold, [first] { return first->state != FRAME_STARTING; });
    }
    // A first frame that failed ends the start: the others allocate nothing.
    bool ok = enc->run.load() == 1 && allocate_frame(f);
    coded_picture* made[CODED_PER_FRAME] = {};
    for (int k = 0; ok && k < CODED_PER_FRAME; k++) {
        made[k] = coded_picture_create(enc);
        ok = made[k] != nullptr;
    }
    if (ok)
        touch_input(f);
    std::lock_guard<std::mutex> hold(enc->pipe_lock);
    for (coded_picture* c : made)
        if (c)
            enc->coded[enc->num_coded++] = c;
    f->state = ok ? FRAME_IDLE : FRAME_FAILED;
    enc->pipe_wake.notify_all();
}

// At a stop each frame thread gives back the pages of its frame's windows,
// and once every frame thread is past its last picture (no window of a coded
// picture is written or read then), those of its share of the coded
// pictures: the frames clear their pages side by side, and the frees that
// follow on the caller's thread have little left to do (at 720p on 8
// processors one thread freeing every page took a tenth of the run).
void end_frame(frame_ctx* f)
{
    encoder_ctx* enc = f->encoder;
    wnd_give_back(&f->input_wnd);
    wnd_give_back(&f->recon_wnd);
    std::unique_lock<std::mutex> hold(enc->pipe_lock);
    enc->frames_ended++;
    enc->pipe_wake.notify_all();
    enc->pipe_wake.wait(hold, [enc] { return enc->frames_ended == enc->num_frames; });
    const int coded = enc->num_coded, frames = enc->num_frames;
    hold.unlock();
    for (int i = f->index; i < coded; i += frames) {
        wnd_give_back(&enc->coded[i]->recon_wnd);
        loop_filter_output_give_back(&enc->coded[i]->filtered);
    }
}

void frame_thread_main(void* arg)
{
    frame_ctx* f = (frame_ctx*)arg;
    set_up_frame(f);
    for (;;) {
        semaphore_wait(f->start);
        if (f->encoder->run.load() != 1)
            return end_frame(f);
        code_frame(f);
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
    if (!console_wnd_alloc(&enc->console, &f->input_wnd, w, h, 0, 0, 1))
        return false;
    if (recon_in_frame(enc) && !console_wnd_alloc(&enc->console, &f->recon_wnd, w, h, 0, 0, 1))
        return false;
    f->cur_input = &f->input_wnd;
    f->ctu_infos = (ctu_info*)calloc((size_t)enc->num_ctus, sizeof(ctu_info));
    if (!f->ctu_infos)
        return false;
    f->num_ctu_infos = enc->num_ctus;
    f->ctu_maps = ctu_maps_alloc(f->ctu_infos, enc->num_ctus);
    if (!f->ctu_maps)
        return false;
    f->num_cabac_coders = enc->wpp_enabled ? enc->num_substreams : 1;
    f->cabac_coders = create_coders(f->num_cabac_coders, ENTROPY_CODER);
    f->substreams = (bitstream*)calloc((size_t)enc->num_substreams, sizeof(bitstream));
    f->entry_sizes = (int32_t*)calloc((size_t)enc->num_substreams, sizeof(int32_t));
    f->rows = new (std::nothrow) row_state[(size_t)enc->pic_height_in_ctus];
    f->resumable = (int32_t*)calloc((size_t)enc->pic_height_in_ctus, sizeof(int32_t));
    if (!f->cabac_coders || !f->substreams || !f->entry_sizes || !f->rows || !f->resumable)
        return false;
    const int32_t bytes = slice_buffer_bytes(enc);
    for (int i = 0; i < enc->num_substreams; i++)
        if (!bitstream_init(&f->substreams[i], std::max(bytes / enc->num_substreams, 1 << 12)))
            return false;
    const loop_filter_setup filter_setup = loop_filter_setup_of(enc);
    return bitstream_init(&f->slice_data, bytes) && loop_filters_create(&f->filters, &filter_setup, f->ctu_infos);
}

void free_frame(frame_ctx* f)
{
    const encoder_ctx* enc = f->encoder;
    ctu_maps_free(f->ctu_maps);
    free(f->ctu_infos);
    release_coders(f->cabac_coders, f->num_cabac_coders);
    delete[] f->rows;
    free(f->resumable);
    if (f->substreams)
        for (int i = 0; i < enc->num_substreams; i++)
            bitstream_free(&f->substreams[i]);
    free(f->substreams);
    free(f->entry_sizes);
    bitstream_free(&f->slice_data);
    loop_filters_free(&f->filters);
    wnd_free(&f->input_wnd);
    wnd_free(&f->recon_wnd);
    semaphore_destroy(f->start);
    semaphore_destroy(f->rows_coded);
    delete f;
}

} // namespace

coded_picture* coded_picture_create(const encoder_ctx* enc)
{
    coded_picture* c = new (std::nothrow) coded_picture{};
    if (!c)
        return nullptr;
    const int32_t bytes = slice_buffer_bytes(enc);
    const loop_filter_setup filter_setup = loop_filter_setup_of(enc);
    if ((!recon_in_frame(enc) && !console_wnd_alloc(&enc->console, &c->recon_wnd, enc->pic_width[0], enc->pic_height[0], 0, 0, 1)) ||
        !bitstream_init(&c->slice_nalu.payload, bytes + bytes / 2) ||
        !loop_filter_output_create(&c->filtered, &filter_setup)) {
        console_report_wnd(&enc->console, &c->filtered.deblocked_wnd);
        console_report_wnd(&enc->console, &c->filtered.sao_wnd);
        coded_picture_destroy(c);
        return nullptr;
    }
    return c;
}

void coded_picture_destroy(coded_picture* c)
{
    wnd_free(&c->recon_wnd);
    bitstream_free(&c->slice_nalu.payload);
    loop_filter_output_free(&c->filtered);
    delete c;
}

frame_ctx* frame_create(encoder_ctx* enc, int index)
{
    frame_ctx* f = new (std::nothrow) frame_ctx{};
    if (!f)
        return nullptr;
    f->encoder = enc;
    f->index = index;
    f->state = FRAME_STARTING;
    f->start = semaphore_create(0, 1);
    f->rows_coded = semaphore_create(0, 1);
    if (!f->start || !f->rows_coded) {
        free_frame(f);
        return nullptr;
    }
    return f;
}

bool frame_start_threads(frame_ctx* f)
{
    return thread_start(&f->thread, frame_thread_main, f);
}

void frame_submit(frame_ctx* f)
{
    semaphore_release(f->start);
}

// The frame thread wakes, sees the run flag at 0 and ends once its picture is
// coded (the pool codes every row offered, so it does not wait on the run
// flag).
void frame_stop(frame_ctx* f)
{
    semaphore_release(f->start);
}

// A thread that never started is skipped.
void frame_join(frame_ctx* f)
{
    thread_join(&f->thread);
}

void frame_destroy(frame_ctx* f)
{
    free_frame(f);
}

}  // namespace nuvex
