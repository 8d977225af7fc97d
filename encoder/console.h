// Where an encoder's console messages go: its own stream when the caller
// gave it one, else the process's console, which is nowhere until the caller
// sets a stream (the program sets standard output, or standard error when
// standard output carries the coded stream).
#pragma once

#include <cstdio>

namespace nuvex {

struct wnd;

struct console_sink {
    FILE* stream = nullptr;
    bool own = false;   // false: the process's console
};

// Writes one message in one call, so that lines the caller prints on its own
// threads never land inside it, and flushes it; nothing without a console.
void console_print(const console_sink* sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line on the console for each plane that found no memory, of a window
// whose allocation was tried (a window never allocated has no sample size).
void console_report_wnd(const console_sink* sink, const wnd* w);
// wnd_alloc, with console_report_wnd when it fails.
bool console_wnd_alloc(const console_sink* sink, wnd* w, int width, int height, int margin_x, int margin_y,
                       int sample_size);

}  // namespace nuvex
