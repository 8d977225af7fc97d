// The stream console messages go to: standard output, or standard error when
// standard output carries the coded stream.
#pragma once

#include <cstdio>

FILE* console_stream();
