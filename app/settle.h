// Settling the options into a run: what follows from them (HEIF output,
// the kernel set), what the input's header gives, the signalled rate and
// level, the threads. Each check that fails prints one line.
#pragma once

#include "app/input.h"
#include "app/options.h"

// The checks that need no file (the options' own ranges are the table's):
// HEIF output and its grid, the encoder's settings, the kernel set, and outputs that
// would write over the input or each other.
bool settle_options(app_options* opts);
// The largest picture side the input may have: beyond one coded picture's
// only for HEIF output, which may code it as a grid.
int settle_input_side_limit(const app_options* opts);
// A Y4M input's header: its picture size, rate and range replace the
// options' (and the HEIF grid follows the size).
bool settle_input_header(app_options* opts, const picture_input* in);
// Once the picture size and rate are known: the signalled rate, and a level
// that the stream must fit.
bool settle_signalling(app_options* opts);
// The pictures' format into the configuration, as the encoder codes them:
// with an HEIF grid, its pictures are the tiles.
void settle_encoder_format(app_options* opts);
// The pictures coded at once, and the threads for a run of `limit` pictures
// (0: the whole input).
void settle_coding(app_options* opts, int limit);
