// Frame threads: each picture in flight has its own frame_ctx, coded by its
// own frame thread and wavefront workers, which live as long as the encoder's
// start.
#pragma once

struct encoder_ctx;
struct frame_ctx;

// A frame with everything one picture's coding writes, its frame thread and
// its worker threads running and waiting for a picture. Returns nullptr when
// memory runs out (nothing is left allocated then).
frame_ctx* frame_create(encoder_ctx* enc, int index);
// With the encoder's run flag at 0: ends the frame's threads once they finish
// the picture they code. Every frame is stopped before any is destroyed, since
// a frame thread reads the other frames when it reports.
void frame_stop(frame_ctx* frame);
void frame_destroy(frame_ctx* frame);
// Starts coding the picture already copied into the frame's input window.
void frame_submit(frame_ctx* frame);
