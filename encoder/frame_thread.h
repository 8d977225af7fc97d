// Frame threads: each picture in flight has its own frame_ctx and frame
// thread, which sets the picture up, offers its rows to the encoder's worker
// pool and assembles the slice; they live as long as the encoder's start.
#pragma once

namespace nuvex {

struct encoder_ctx;
struct frame_ctx;
struct coded_picture;

// Where a frame puts a picture for the caller; nullptr when memory runs out.
coded_picture* coded_picture_create(const encoder_ctx* enc);
void coded_picture_destroy(coded_picture* picture);

// Each frame makes this many of the encoder's coded pictures (from index
// CODED_PER_FRAME x its own): a frame moves on to the next picture while the
// caller has yet to take the ones before.
constexpr int CODED_PER_FRAME = 2;

// A frame whose thread will allocate everything one picture's coding writes.
// Returns nullptr when memory runs out (nothing is left allocated then).
frame_ctx* frame_create(encoder_ctx* enc, int index);
// Starts the frame thread, which allocates the frame and its coded pictures
// (once the first frame has, when it is not the first), adds the coded
// pictures to the encoder's list, then leaves FRAME_STARTING (for
// FRAME_IDLE, or FRAME_FAILED when memory ran out) and waits for a picture;
// false when the system refuses the thread.
bool frame_start_threads(frame_ctx* frame);
// With the encoder's run flag at 0: makes the frame thread end once it
// finishes setting up or the picture it codes (the pool must run until
// then); frame_join waits for that. Every frame is stopped before any is
// destroyed, since a frame thread reads the other frames when it reports.
void frame_stop(frame_ctx* frame);
void frame_join(frame_ctx* frame);
void frame_destroy(frame_ctx* frame);
// Starts coding the picture already copied into the frame's input window,
// into the frame's coded picture.
void frame_submit(frame_ctx* frame);

}  // namespace nuvex
