// What a run has coded so far: the progress line while it runs and the
// summary line after it.
#pragma once

#include <cstdint>
#include <cstdio>


struct run_meter {
    FILE* out;              // where the progress and summary lines go
    bool show_progress;
    int expected;           // pictures the run will code; 0 when not known
    int fps_num, fps_den;   // 0/1 when the frame rate is not known
    uint32_t start_tick;
    uint32_t drawn_tick;    // when the progress line was last drawn
    bool drawn;
    int pictures;
    uint64_t bytes;
    double psnr_sum[3];
};

// Milliseconds on a monotonic clock, wrapping at 2^32.
uint32_t meter_tick_ms();

void meter_start(run_meter* m, FILE* out, bool show_progress, int expected, int fps_num, int fps_den);
// One coded picture of `bytes` stream bytes; redraws the progress line at
// most ten times a second.
void meter_add(run_meter* m, const double psnr[3], uint64_t bytes);
// Draws the last progress line and ends it; nothing when it is not shown.
void meter_end_progress(run_meter* m);
// The last progress line (if not ended yet), then the summary line, which
// ends in ", interrupted" for a run stopped by Ctrl-C.
void meter_finish(run_meter* m, bool interrupted);
