// The frame encoding thread: codes submitted pictures one at a time.
#pragma once

struct encoder_ctx;

void frame_thread_main(void* arg);
