#include "encoder/console.h"

#include <atomic>
#include <cstdarg>

#include "encoder/nuvex.h"

namespace nuvex {

// Set before the encoders start and read by their threads.
static std::atomic<FILE*> console{nullptr};

void console_print(const char* format, ...)
{
    FILE* out = console.load(std::memory_order_acquire);
    if (!out)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fflush(out);
}

void NUVEX_set_console(FILE* stream)
{
    console.store(stream, std::memory_order_release);
}

}  // namespace nuvex
