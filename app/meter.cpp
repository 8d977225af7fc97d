/*
 * Adds up pictures, bytes and PSNR in a run_meter and prints them as a progress line and a closing
 * summary. meter_start must come first, since it clears the sums and takes the start time;
 * meter_add then runs once per picture, and meter_finish closes the progress line before printing
 * the averages. Speed is measured against the clock, while the bit rate depends on the frame rate
 * alone.
 */
#include "app/meter.h"

#include <chrono>

uint32_t meter_tick_ms()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Redraws closer together than this only cost terminal time.
constexpr uint32_t REDRAW_MS = 100;

void meter_start(run_meter* m, FILE* out, bool show_progress, int expected, int fps_num, int fps_den)
{
    *m = run_meter{};
    m->out = out;
    m->show_progress = show_progress;
    m->expected = expected;
    m->fps_num = fps_num;
    m->fps_den = fps_den;
    m->start_tick = meter_tick_ms();
}

static double seconds_since_start(const run_meter* m)
{
    // Unsigned subtraction stays right across a wrap of the tick: from 4294967290 to 4 is 10 ms.
    return (meter_tick_ms() - m->start_tick) / 1000.0;
}

// The stream's rate at the frame rate; negative when that is not known.
static double kbps(const run_meter* m)
{
    if (m->fps_num <= 0 || m->pictures == 0)
        return -1;
    // Playing time, not coding time: 50 pictures at 25/1 last 2 s, so 250000 bytes make 1000 kb/s.
    double duration = (double)m->pictures * m->fps_den / m->fps_num;
    return m->bytes * 8 / duration / 1000;
}

static void draw_progress(run_meter* m)
{
    double seconds = seconds_since_start(m);
    double fps = seconds > 0 ? m->pictures / seconds : 0;
    char line[160];
    int n = 0;
    if (m->expected > 0)
        n += snprintf(line + n, sizeof(line) - n, "[%5.1f%%] %d/%d pictures", 100.0 * m->pictures / m->expected,
                      m->pictures, m->expected);
    else
        n += snprintf(line + n, sizeof(line) - n, "%d pictures", m->pictures);
    n += snprintf(line + n, sizeof(line) - n, ", %.1f fps", fps);
    if (kbps(m) >= 0)
        n += snprintf(line + n, sizeof(line) - n, ", %.1f kb/s", kbps(m));
    if (m->expected > 0 && fps > 0) {
        // Rounded to the nearest second: 90 pictures left at 4 fps are 22.5 s, shown as 0:00:23. A
        // run past its expected count shows zero.
        int left = m->expected > m->pictures ? (int)((m->expected - m->pictures) / fps + 0.5) : 0;
        snprintf(line + n, sizeof(line) - n, ", eta %d:%02d:%02d", left / 3600, left / 60 % 60, left % 60);
    }
    // Clear what a longer line drawn before left behind.
    fprintf(m->out, "\r%s\033[K", line);
    fflush(m->out);
    m->drawn = true;
    m->drawn_tick = meter_tick_ms();
}

void meter_add(run_meter* m, const double psnr[3], uint64_t bytes)
{
    m->pictures++;
    m->bytes += bytes;
    for (int c = 0; c < 3; c++)
        m->psnr_sum[c] += psnr[c];
    // The first picture draws at once, since drawn_tick holds no time until a line has been drawn.
    if (m->show_progress && (!m->drawn || meter_tick_ms() - m->drawn_tick >= REDRAW_MS))
        draw_progress(m);
}

void meter_end_progress(run_meter* m)
{
    if (!m->show_progress)
        return;
    // Drawn whatever the redraw interval, so the line ends on the final count.
    draw_progress(m);
    fprintf(m->out, "\n");
    // Keeps a later meter_finish from drawing the line again.
    m->show_progress = false;
}

void meter_finish(run_meter* m, bool interrupted)
{
    // The summary starts a line of its own, also after console text that
    // ends without a line end.
    meter_end_progress(m);
    fprintf(m->out, "\n");
    double seconds = seconds_since_start(m);
    // With no pictures the sums are zero, and dividing by 1 prints 0.00.
    int n = m->pictures > 0 ? m->pictures : 1;
    fprintf(m->out, "encoded %d pictures in %.2f s, %.2f fps", m->pictures, seconds,
            seconds > 0 ? m->pictures / seconds : 0.0);
    if (kbps(m) >= 0)
        fprintf(m->out, ", %.2f kb/s", kbps(m));
    fprintf(m->out, ", %llu bytes, PSNR Y %.2f U %.2f V %.2f%s\n", (unsigned long long)m->bytes, m->psnr_sum[0] / n,
            m->psnr_sum[1] / n, m->psnr_sum[2] / n, interrupted ? ", interrupted" : "");
    fflush(m->out);
}
