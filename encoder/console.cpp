#include "encoder/console.h"

#include "encoder/nuvex.h"

static FILE* console = nullptr;

FILE* console_stream()
{
    return console ? console : stdout;
}

void NUVEX_set_console(FILE* stream)
{
    console = stream;
}
