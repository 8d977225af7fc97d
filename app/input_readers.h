// Pictures of a regular file read ahead by threads of their own, each at its
// offset with pread, straight into an input picture the encoder lends: the
// pictures in flight are read side by side instead of one after another by
// the thread that submits them (a 2160p picture is 12.4 MB). That thread
// reads the picture it wants next itself when no reader has taken it.
//
// Only what has a fixed layout is read this way: raw pictures, and Y4M
// pictures whose FRAME lines are plain ("FRAME" and the line's end, 6 bytes).
// Anything else stops the readers at that picture, with the input positioned
// there, for the reading of one picture after another to take it up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/input.h"

#include <nuvex/nuvex.h>

struct input_readers;

enum readers_result {
    READERS_PICTURE,   // the next picture is whole in the lent planes
    READERS_STOPPED,   // the readers have ended; the input is positioned at the next picture
    READERS_FAILED,    // a read error (errno says which); the readers have ended
};

// Starts the readers at the input's position, when it is a regular raw or Y4M
// file and the encoder lends its input pictures; at most `pictures` are read
// (-1: to the file's end). nullptr when the input is read one picture after
// another.
input_readers* readers_start(picture_input* in, nvx_encoder* enc, int width, int height, int64_t pictures);
// The next picture in order, its planes lent by the encoder (an encode with
// them takes it without a copy; nvx_encoder_return_input gives it back).
// After READERS_STOPPED or READERS_FAILED only readers_last_picture and
// readers_stop remain.
readers_result readers_next(input_readers* r, uint8_t* planes[3]);
// Where the picture readers_next gave last begins (its samples): to read
// it again. -1 before the first.
int64_t readers_last_picture(const input_readers* r);
// Waits for the reads under way, gives their pictures back to the encoder,
// positions the input after the last picture handed out and frees the
// readers. Before the encoder closes.
void readers_stop(input_readers* r);
