// Where coded pictures go: the stream (or the HEIF file written at the end),
// the reconstruction, the statistics lines and the run's meter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/heif.h"
#include "app/media_output.h"
#include "app/meter.h"
#include "app/options.h"
#include "app/output.h"

struct coded_output {
    nvx_encoder* enc = nullptr;
    output_file stream, recon, csv;
    uint8_t* recon_planes[3] = {};
    int width = 0, height = 0;
    int written = 0;
    uint64_t stream_bytes = 0;
    bool heif = false;      // the pictures are kept for an HEIF file written at the end
    heif_image_file heif_file{};
    media_output* container = nullptr;   // an MP4, QuickTime or Matroska file instead of the stream
    // A picture coded as an HEIF grid: every coded picture is a tile, and a
    // picture is written (recon, meter) once its last tile is.
    heif_grid grid{};
    heif_tile_planes recon_tile;
    heif_grid_psnr grid_psnr;
    uint64_t grid_bytes = 0;
    int tiles_taken = 0;
    run_meter meter{};
};

// The reconstruction's planes when it is written (with a grid, also a
// tile's).
bool sink_allocate(coded_output* o, size_t luma_bytes, bool recon);
void sink_free(coded_output* o);
// Every output of the run, opened together; the HEIF and container files
// under a temporary name until they are complete. Then the csv header.
bool sink_open(coded_output* o, const app_options* opts);
// Writes the next coded picture: the one waiting, or with wait the one being
// coded. Returns 1 if one was written, 0 if none was there, -1 if it was lost
// or a write failed. With a grid the coded pictures are tiles: `written`
// counts the pictures whose last tile is written.
int sink_write_picture(coded_output* o, bool wait);
// After the last picture: the HEIF file of the pictures kept, with the
// colour description when one was set.
bool sink_write_heif(coded_output* o, const nvx_format* format);
// The csv's last line, the stream's rate, when the frame rate is known.
bool sink_write_bitrate(coded_output* o, int fps_num, int fps_den);
// Closes every file, also after a failure, reporting each that failed; the
// HEIF and container files get their names only when complete (a container
// gets its index first).
bool sink_close(coded_output* o, bool complete);
