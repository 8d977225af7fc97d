// Where the encoder's console messages go: nowhere until the caller sets a
// stream (the program sets standard output, or standard error when standard
// output carries the coded stream).
#pragma once

#include <cstdio>

namespace nuvex {

// Writes one message in one call, so that lines the caller prints on its own
// threads never land inside it, and flushes it; nothing without a console.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nuvex
