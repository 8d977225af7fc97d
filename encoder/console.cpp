/*
 * Sends formatted messages to an encoder's own stream or to one shared by the process, and reports
 * window planes that found no memory the same way.
 */
#include "encoder/console.h"

#include <atomic>
#include <cstdarg>

#include "encoder/encoder_ctx.h"
#include "encoder/nuvex.h"
#include "picture/wnd.h"

namespace nuvex {

// The process's console: set before the encoders that use it start, and read
// by their threads.
static std::atomic<FILE*> process_console{nullptr};

void console_print(const console_sink* sink, const char* format, ...)
{
    // The acquire pairs with the release in NUVEX_set_console, so a thread that sees the stream
    // also sees what was done to it before it was set.
    FILE* out = sink->own ? sink->stream : process_console.load(std::memory_order_acquire);
    if (!out)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fflush(out);
}

bool console_wnd_alloc(const console_sink* sink, wnd* w, int width, int height, int margin_x, int margin_y,
                       int sample_size)
{
    if (wnd_alloc(w, width, height, margin_x, margin_y, sample_size))
        return true;
    console_report_wnd(sink, w);
    return false;
}

void console_report_wnd(const console_sink* sink, const wnd* w)
{
    for (int c = 0; c < 3 && w->sample_size; c++) {
        if (!w->pwnd[c])
            console_print(sink, "wnd_alloc - unable to allocate memory for wnd->pwnd[%d]\r\n", c);
    }
}

void NUVEX_set_console(FILE* stream)
{
    process_console.store(stream, std::memory_order_release);
}

void NUVEX_enc_set_console(encoder_ctx* enc, FILE* stream)
{
    // A null stream clears own, so the encoder's messages go back to the process's console.
    enc->console = console_sink{stream, stream != nullptr};
}

}  // namespace nuvex
