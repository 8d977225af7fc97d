/*
 * Takes zero-filled buffers from calloc; callers must check for null.
 */
#include "app/memory.h"

#include <cstdio>
#include <cstdlib>

void* allocate(size_t bytes, const char* what)
{
    void* p = calloc(bytes, 1);
    if (!p)
        fprintf(stderr, "\r\nError: out of memory for %s (%zu bytes)\r\n", what, bytes);
    return p;
}
