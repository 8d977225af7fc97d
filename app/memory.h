// The front end's large buffers: pictures and coded bytes.
#pragma once

#include <cstddef>

// Zeroed memory, or one line naming what it was for and a null pointer.
void* allocate(size_t bytes, const char* what);
