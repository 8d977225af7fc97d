// The encoder object's calls: create, start, encode, take coded pictures and
// close (the Annex B writer lives with the NAL units).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/partition_tree.h"
#include "encoder/config.h"
#include "encoder/encoder_ctx.h"
#include "encoder/frame_thread.h"
#include "encoder/stream_headers.h"
#include "encoder/wavefront.h"

namespace nuvex {

namespace {

// Frames in flight finish the picture they code; pictures submitted but not
// started are dropped (a caller takes every picture before it closes).
void stop_frames(encoder_ctx* enc)
{
    {
        // Frames waiting for earlier pictures wake and see the stop.
        std::lock_guard<std::mutex> hold(enc->pipe_lock);
        enc->run.store(0);
        enc->pipe_wake.notify_all();
    }
    // All woken before any is joined: they end side by side.
    for (frame_ctx* f : enc->frames)
        if (f)
            frame_stop(f);
    for (frame_ctx* f : enc->frames)
        if (f)
            frame_join(f);
    // Every frame thread has ended, so no picture is offered: the pool's
    // workers are idle and end.
    if (enc->pool)
        pool_destroy(enc->pool);
    for (frame_ctx*& f : enc->frames) {
        if (f)
            frame_destroy(f);
        f = nullptr;
    }
    for (coded_picture*& c : enc->coded) {
        if (c)
            coded_picture_destroy(c);
        c = nullptr;
    }
    enc->num_frames = 0;
    enc->frames_ended = 0;
    enc->num_coded = 0;
    enc->taken = nullptr;
    enc->input_frame = nullptr;
}

// The picture the caller took last is done with once it calls again.
void hand_back(encoder_ctx* enc)
{
    if (enc->taken)
        enc->taken->state = CODED_FREE;
    enc->taken = nullptr;
}

// The picture being coded or waiting under this number, if any.
coded_picture* coded_of_number(const encoder_ctx* enc, int32_t number)
{
    for (int i = 0; i < enc->num_coded; i++) {
        coded_picture* c = enc->coded[i];
        if ((c->state == CODED_CODING || c->state == CODED_DONE) && c->picture_number == number)
            return c;
    }
    return nullptr;
}

// Hands out the next picture in order when it is coded. Returns 1 when a
// picture was taken, 0 when none was ready, -1 when the picture taken was lost
// (memory ran out while it was coded).
int take_next(encoder_ctx* enc, coded_picture* c, nalu** nalus, uint32_t* count)
{
    *count = 0;
    if (!c || c->state != CODED_DONE)
        return 0;
    c->state = CODED_TAKEN;
    enc->taken = c;
    enc->next_output++;
    if (c->failed)
        return -1;
    for (int i = 0; i < c->count; i++)
        nalus[i] = c->nalus[i];
    *count = (uint32_t)c->count;
    return 1;
}

template <typename T>
T* first_in_state(T* const* items, int count, int32_t state)
{
    for (int i = 0; i < count; i++)
        if (items[i]->state == state)
            return items[i];
    return nullptr;
}

void copy_into_window(const encoder_ctx* enc, const video_frame* frame, wnd* slot)
{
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
}

// A worker for each of the frames' num_worker_threads, but no more than the
// processors the process may run on: no worker ever waits on a row, so more
// threads than processors would only take turns.
int pool_threads(const encoder_ctx* enc, int frames)
{
    return std::max(1, std::min(frames * enc->num_worker_threads, available_processors()));
}

// The caller may fill the window itself when its rows are the packed rows of
// the input: no padded column and no margin in any plane.
bool packed_input(const encoder_ctx* enc, const wnd* w)
{
    for (int c = 0; c < 3; c++)
        if (w->stride[c] != (c ? enc->input_width >> 1 : enc->input_width) || w->pad_x || w->pad_y)
            return false;
    return true;
}

// An idle frame whose window the caller does not hold: free for a picture.
frame_ctx* free_frame(const encoder_ctx* enc, const frame_ctx* besides)
{
    for (int i = 0; i < enc->num_frames; i++) {
        frame_ctx* f = enc->frames[i];
        if (f->state == FRAME_IDLE && !f->lent && f != besides)
            return f;
    }
    return nullptr;
}

// The lent frame whose input window starts at luma, if any.
frame_ctx* lent_frame(const encoder_ctx* enc, const uint8_t* luma)
{
    for (int i = 0; i < enc->num_frames; i++) {
        frame_ctx* f = enc->frames[i];
        if (f->lent && wnd_ptr8(&f->input_wnd, 0, 0, 0) == luma)
            return f;
    }
    return nullptr;
}

// Whether the caller may fill frames' windows itself: several pictures in
// flight, and rows that are the packed rows of the input.
bool lends_windows(const encoder_ctx* enc)
{
    return enc->num_frames >= 2 && packed_input(enc, &enc->frames[0]->input_wnd);
}

// The padded rows of a window the caller filled in place.
void repeat_last_rows(const encoder_ctx* enc, wnd* slot)
{
    for (int c = 0; c < 3; c++) {
        const int in_h = c ? enc->input_height >> 1 : enc->input_height;
        const int row_bytes = c ? enc->input_width >> 1 : enc->input_width;
        for (int y = in_h; y < enc->pic_height[c]; y++)
            memcpy(wnd_ptr8(slot, c, 0, y), wnd_ptr8(slot, c, 0, in_h - 1), (size_t)row_bytes);
    }
}

// Waits for the first frame to allocate its frame and coded pictures; false
// when memory ran out for it. The other frames set up while the first
// picture is read and coded, and join the pipeline as they become idle (a
// frame that runs out of memory then never does, and the run goes on with
// fewer pictures in flight).
bool first_frame_set_up(encoder_ctx* enc)
{
    const frame_ctx* first = enc->frames[0];
    std::unique_lock<std::mutex> hold(enc->pipe_lock);
    enc->pipe_wake.wait(hold, [first] { return first->state != FRAME_STARTING; });
    return first->state != FRAME_FAILED;
}

} // namespace

encoder_ctx* NUVEX_enc_init()
{
    encoder_ctx* enc = new encoder_ctx{};
    enc->ctu_width[0] = enc->ctu_height[0] = 64;
    enc->ctu_width[1] = enc->ctu_height[1] = 32;
    enc->ctu_width[2] = enc->ctu_height[2] = 32;
    enc->bit_depth = 8;
    tables_create(&enc->tables);
    bool ok = bitstream_init(&enc->parameter_set_rbsp, PARAMETER_SET_BYTES);
    ok = bitstream_init(&enc->vps_nalu.payload, PARAMETER_SET_BYTES) && ok;
    ok = bitstream_init(&enc->sps_nalu.payload, PARAMETER_SET_BYTES) && ok;
    ok = bitstream_init(&enc->pps_nalu.payload, PARAMETER_SET_BYTES) && ok;
    if (!ok) {
        NUVEX_enc_close(enc);
        return nullptr;
    }
    return enc;
}

int NUVEX_enc_control(encoder_ctx* enc, int code, const NvxCfg* cfg)
{
    if (code != 0)
        return 1;
    stop_frames(enc);
    derive_coding_parameters(enc, cfg);
    tables_build_zscan(&enc->tables, enc->max_cu_size);
    kernels_install(&enc->kernels, enc->kernel_choice, &enc->console);
    fill_parameter_sets(enc);
    write_parameter_sets(enc);

    enc->run.store(1);
    const int frames = enc->num_frames;
    enc->num_frames = 0;
    // The frame threads allocate their frames while this thread creates the
    // pool's workers: neither needs the other until a picture is coded.
    // Coded pictures join the list as their frames set them up.
    enc->num_coded = 0;
    for (int i = 0; i < frames; i++) {
        frame_ctx* f = frame_create(enc, i);
        enc->frames[i] = f;
        if (!f || !frame_start_threads(f)) {
            stop_frames(enc);
            return 0;
        }
        enc->num_frames++;
    }
    if (!pool_create(enc, pool_threads(enc, frames)) || !first_frame_set_up(enc)) {
        stop_frames(enc);
        return 0;
    }
    enc->next_output = enc->next_report = enc->next_rate_decision = enc->picture_number;
    return 1;
}

void NUVEX_enc_set_kernels(encoder_ctx* enc, int choice)
{
    enc->kernel_choice = choice;
}

int NUVEX_enc_input_planes(encoder_ctx* enc, uint8_t* planes[3])
{
    // With one picture in flight, reading ahead into the caller's own planes
    // overlaps the read with the coding, and the copy costs less than that.
    std::unique_lock<std::mutex> hold(enc->pipe_lock);
    if (!lends_windows(enc))
        return -1;
    // Frames end their pictures without the caller, so this wait ends (a
    // frame lent and never handed back waits for the caller, but then another
    // frame is coding or idle).
    while (!enc->input_frame) {
        enc->input_frame = free_frame(enc, nullptr);
        if (!enc->input_frame)
            enc->pipe_wake.wait(hold);
    }
    for (int c = 0; c < 3; c++)
        planes[c] = wnd_ptr8(&enc->input_frame->input_wnd, c, 0, 0);
    return 0;
}

int NUVEX_enc_lend_input(encoder_ctx* enc, uint8_t* planes[3], int wait)
{
    std::unique_lock<std::mutex> hold(enc->pipe_lock);
    if (!lends_windows(enc))
        return -1;
    frame_ctx* f;
    // Only a frame that is coding or still setting up comes free without
    // the caller.
    while (!(f = free_frame(enc, enc->input_frame))) {
        if (!wait || (!first_in_state(enc->frames, enc->num_frames, FRAME_CODING) &&
                      !first_in_state(enc->frames, enc->num_frames, FRAME_STARTING)))
            return -1;
        enc->pipe_wake.wait(hold);
    }
    f->lent = true;
    for (int c = 0; c < 3; c++)
        planes[c] = wnd_ptr8(&f->input_wnd, c, 0, 0);
    return 0;
}

int NUVEX_enc_return_input(encoder_ctx* enc, uint8_t* const planes[3])
{
    std::lock_guard<std::mutex> hold(enc->pipe_lock);
    frame_ctx* f = lent_frame(enc, planes[0]);
    if (!f)
        return -1;
    f->lent = false;
    // A submission waiting for an idle frame may take this one.
    enc->pipe_wake.notify_all();
    return 0;
}

int NUVEX_enc_encode(encoder_ctx* enc, const video_frame* frame)
{
    frame_ctx* f;
    bool in_place;
    {
        std::unique_lock<std::mutex> hold(enc->pipe_lock);
        hand_back(enc);
        frame_ctx* held = enc->input_frame;
        if (!held || frame->planes[0] != wnd_ptr8(&held->input_wnd, 0, 0, 0))
            held = lent_frame(enc, frame->planes[0]);
        in_place = held != nullptr;
        coded_picture* out;
        // Every frame busy: one finishes soon. Every coded picture untaken:
        // only the caller can free one, unless a frame still sets up more.
        for (;;) {
            out = first_in_state(enc->coded, enc->num_coded, CODED_FREE);
            f = in_place ? held : free_frame(enc, nullptr);
            const bool more_coded = first_in_state(enc->frames, enc->num_frames, FRAME_STARTING) != nullptr;
            if ((!out && !more_coded) || (out && f) || enc->num_frames == 0)
                break;
            enc->pipe_wake.wait(hold);
        }
        if (!out || !f)
            return -1;
        if (f == enc->input_frame)
            enc->input_frame = nullptr;
        f->lent = false;
        f->state = FRAME_CODING;
        f->out = out;
        out->state = CODED_CODING;
        out->picture_number = enc->picture_number++;
        f->analysed_ctus = enc->analysed_ctus;
        enc->analysed_ctus = std::max(enc->analysed_ctus, enc->num_ctus);
    }
    // The frame thread reads the window only after the submission below.
    if (in_place)
        repeat_last_rows(enc, f->cur_input);
    else
        copy_into_window(enc, frame, f->cur_input);
    frame_submit(f);
    return 0;
}

int NUVEX_enc_get_coded_frame(encoder_ctx* enc, nalu** nalus, uint32_t* count)
{
    std::lock_guard<std::mutex> hold(enc->pipe_lock);
    hand_back(enc);
    return take_next(enc, coded_of_number(enc, enc->next_output), nalus, count) < 0 ? -1 : 0;
}

int NUVEX_enc_wait_coded_frame(encoder_ctx* enc, nalu** nalus, uint32_t* count)
{
    std::unique_lock<std::mutex> hold(enc->pipe_lock);
    hand_back(enc);
    coded_picture* c = coded_of_number(enc, enc->next_output);
    enc->pipe_wake.wait(hold, [c] { return !c || c->state == CODED_DONE; });
    return take_next(enc, c, nalus, count) < 0 ? -1 : 0;
}

int NUVEX_enc_pictures_in_flight(encoder_ctx* enc)
{
    return enc->num_frames;
}

int NUVEX_enc_get_frame_stats(encoder_ctx* enc, nvx_frame_stats* stats)
{
    std::lock_guard<std::mutex> hold(enc->pipe_lock);
    if (!enc->taken)
        return -1;
    *stats = enc->taken->stats;
    return 0;
}

int64_t NUVEX_enc_vbv_underflows(encoder_ctx* enc, double* needed_bits)
{
    std::lock_guard<std::mutex> hold(enc->pipe_lock);
    *needed_bits = enc->rc.vbv_needed_bits;
    return enc->rc.vbv ? enc->rc.vbv_underflows : 0;
}

int NUVEX_enc_copy_recon(encoder_ctx* enc, uint8_t* const planes[3])
{
    const wnd* rec;
    {
        std::lock_guard<std::mutex> hold(enc->pipe_lock);
        if (!enc->taken)
            return -1;
        rec = enc->taken->filtered.shown;
    }
    // Taken frames stay untouched until the caller's next call.
    for (int c = 0; c < 3; c++) {
        int w = c ? enc->input_width >> 1 : enc->input_width;
        int h = c ? enc->input_height >> 1 : enc->input_height;
        copy_block_2d(wnd_ptr8(rec, c, 0, 0), planes[c], w, h, rec->stride[c], w);
    }
    return 0;
}

void NUVEX_enc_close(encoder_ctx* enc)
{
    stop_frames(enc);
    tables_free(&enc->tables);
    bitstream_free(&enc->parameter_set_rbsp);
    bitstream_free(&enc->vps_nalu.payload);
    bitstream_free(&enc->sps_nalu.payload);
    bitstream_free(&enc->pps_nalu.payload);
    delete enc;
}

}  // namespace nuvex
