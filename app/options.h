// The command line: the front end's settings, read through the library's
// table of options, and the usage text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <nuvex/nuvex.h>

#include "app/heif_grid.h"

struct config_free {
    void operator()(nvx_config* cfg) const { nvx_config_free(cfg); }
};
using config_ptr = std::unique_ptr<nvx_config, config_free>;

struct app_options {
    std::string input = "C:\\Patrones\\720p5994_parkrun_ter.yuv";
    std::string output = "output.265";
    std::string recon;
    std::string csv;
    bool size_given = false;
    std::string kernels = "auto";
    int32_t fps_num = 0, fps_den = 1;   // 0: frame rate unknown
    bool frames_given = false;
    int32_t frames = 0;     // with frames_given: 0 = the whole input
    int32_t stream = -1;    // of a media input, as ffprobe numbers them; -1: the first video stream
    int32_t seek = 0;       // input pictures passed over before the first coded one
    bool quiet = false;     // no per-picture lines
    int32_t progress = -1;  // 0 off, 1 on, -1: when standard error is a terminal of its own
    bool range_given = false;
    bool heif = false;      // write an HEIF image file (also for an output named *.heic or *.heif)
    bool heif_tile_given = false;
    int32_t heif_tile_width = 0, heif_tile_height = 0;   // 0x0: the whole picture
    heif_grid grid{};       // settled: the HEIF grid each picture is coded as, if any
    // The pictures' size, rate and signalling; the configuration holds them
    // as the encoder codes them (with a grid, the tile's size).
    nvx_format format{};
    config_ptr cfg;         // every setting of the coding, by the table's names
};

enum parse_result {
    PARSE_OK,
    PARSE_HELP,
    PARSE_VERSION,
    PARSE_UNKNOWN,   // an unknown option, a value option without its value, a flag with one
    PARSE_BAD_VALUE, // msg names the option and the value
};

// Reads argv into o, whose cfg holds the defaults. Every option is also
// accepted as --name value and --name=value. A help or version request
// anywhere wins over a bad value before it.
parse_result parse_options(app_options* o, int argc, char** argv, char* msg, size_t msg_size);

// The fixed usage text, then the added options' lines.
void print_usage(FILE* out);
