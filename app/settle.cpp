#include "app/settle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "app/files.h"
#include "app/media_output.h"

namespace {

int kernel_choice_of(const std::string& name)
{
    if (name == "auto")
        return NVX_KERNELS_AUTO;
    if (name == "portable")
        return NVX_KERNELS_PORTABLE;
    if (name == "sse42")
        return NVX_KERNELS_SSE42;
    if (name == "avx2")
        return NVX_KERNELS_AVX2;
    return -1;
}

bool wants_heif(const std::string& output)
{
    for (const char* ending : {".heic", ".heif", ".HEIC", ".HEIF"}) {
        size_t n = strlen(ending);
        if (output.size() > n && output.compare(output.size() - n, n, ending) == 0)
            return true;
    }
    return false;
}

// The pictures' format as the encoder codes them: with an HEIF grid, its
// pictures are the tiles.
nvx_format encoder_format(const app_options* opts)
{
    nvx_format coded = opts->format;
    if (heif_grid_used(&opts->grid)) {
        coded.width = opts->grid.tile_width;
        coded.height = opts->grid.tile_height;
    }
    return coded;
}

bool refused(int status, const nvx_config* cfg)
{
    if (status == NVX_OK)
        return false;
    fprintf(stderr, "\r\nError: %s\r\n", nvx_config_message(cfg));
    return true;
}

// Every check but the frame-rate rule of rate control: the rate may still
// come from a Y4M header.
bool check_before_rate(app_options* opts)
{
    nvx_format early = encoder_format(opts);
    early.fps_num = early.fps_den = 1;
    nvx_config_set_format(opts->cfg.get(), &early);
    const int status = nvx_config_check(opts->cfg.get());
    settle_encoder_format(opts);
    return !refused(status, opts->cfg.get());
}

bool settle_kernels(app_options* opts)
{
    const int choice = kernel_choice_of(opts->kernels);
    if (choice < 0) {
        fprintf(stderr, "\r\nError: -kernels %s is not valid: use auto, portable, sse42 or avx2\r\n", opts->kernels.c_str());
        return false;
    }
    if (choice == NVX_KERNELS_SSE42 && !nvx_cpu_can_run(choice)) {
        fprintf(stderr, "\r\nError: -kernels sse42: this processor has no SSE4.2\r\n");
        return false;
    }
    if (choice == NVX_KERNELS_AVX2 && !nvx_cpu_can_run(choice)) {
        fprintf(stderr, "\r\nError: -kernels avx2: this processor has no AVX2\r\n");
        return false;
    }
    return !refused(nvx_config_kernels(opts->cfg.get(), choice), opts->cfg.get());
}

// An output name whose extension no writer takes is refused. A container
// marks sync samples, so that each picture is one (every picture an IDR)
// unless -keyint says otherwise.
bool settle_output_format(app_options* opts)
{
    char msg[512];
    if (!opts->heif && output_refusal(opts->output, msg, sizeof(msg))) {
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    }
    if (!opts->heif && output_format_of(opts->output) == OUTPUT_CONTAINER && opts->format.idr_period == 0) {
        opts->format.idr_period = 1;
        settle_encoder_format(opts);
    }
    return true;
}

// The HEIF grid a picture of the settled size is coded as: the tiles asked
// for, or automatically above a size (HEIF_AUTO_GRID_SAMPLES) and wherever
// a side is beyond what one coded picture may have.
bool settle_grid(app_options* opts)
{
    const int width = opts->format.width, height = opts->format.height;
    int tile_width = opts->heif_tile_width, tile_height = opts->heif_tile_height;
    if (!opts->heif) {
        tile_width = tile_height = 0;
    } else if (!opts->heif_tile_given &&
               ((int64_t)width * height > HEIF_AUTO_GRID_SAMPLES || width > NVX_MAX_PICTURE_SIDE ||
                height > NVX_MAX_PICTURE_SIDE)) {
        tile_width = heif_auto_tile_side(width);
        tile_height = heif_auto_tile_side(height);
    }
    opts->grid = heif_grid_of(width, height, tile_width, tile_height);
    settle_encoder_format(opts);
    if (!heif_grid_used(&opts->grid))
        return true;
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || width > HEIF_GRID_MAX_SIDE ||
        height > HEIF_GRID_MAX_SIDE) {
        fprintf(stderr, "\r\nError: -widthxheight %dx%d is not valid: use even sizes from 2 to %d for an HEIF grid\r\n",
                width, height, HEIF_GRID_MAX_SIDE);
        return false;
    }
    if (opts->grid.columns > HEIF_GRID_MAX_TILES_PER_SIDE || opts->grid.rows > HEIF_GRID_MAX_TILES_PER_SIDE ||
        opts->grid.columns * opts->grid.rows > HEIF_GRID_MAX_TILES) {
        fprintf(stderr,
                "\r\nError: -heif_tile %dx%d is too small for %dx%d: an HEIF grid has at most %d tiles a side, %d in all\r\n",
                tile_width, tile_height, width, height, HEIF_GRID_MAX_TILES_PER_SIDE, HEIF_GRID_MAX_TILES);
        return false;
    }
    return true;
}

} // namespace

void settle_encoder_format(app_options* opts)
{
    const nvx_format coded = encoder_format(opts);
    nvx_config_set_format(opts->cfg.get(), &coded);
}

bool settle_options(app_options* opts)
{
    if (wants_heif(opts->output))
        opts->heif = true;
    // Each image item of an HEIF file must decode alone: every picture an IDR.
    // A still image file holds the input's pictures, none repeated: without
    // -frames, all of them.
    if (opts->heif) {
        opts->format.idr_period = 1;
        if (!opts->frames_given) {
            opts->frames_given = true;
            opts->frames = 0;
        }
    }
    if (opts->heif_tile_given && !opts->heif) {
        fprintf(stderr, "\r\nError: -heif_tile needs HEIF output: -heif, or -o *.heic or *.heif\r\n");
        return false;
    }
    if (!settle_grid(opts))
        return false;
    if (!check_before_rate(opts) || !settle_kernels(opts))
        return false;
    const named_file files[] = {{"-i", &opts->input, STDIN_FILENO}, {"-o", &opts->output, STDOUT_FILENO},
                                {"-recon", &opts->recon, STDOUT_FILENO}, {"-csv", &opts->csv, STDOUT_FILENO}};
    return files_are_distinct(files, 4) && settle_output_format(opts);
}

int settle_input_side_limit(const app_options* opts)
{
    const bool whole = opts->heif_tile_given && opts->heif_tile_width == 0;
    return opts->heif && !whole ? HEIF_GRID_MAX_SIDE : NVX_MAX_PICTURE_SIDE;
}

bool settle_input_header(app_options* opts, const picture_input* in)
{
    if (!in->is_y4m && !in->is_media)
        return true;
    nvx_format* format = &opts->format;
    if (opts->size_given && (format->width != in->width || format->height != in->height))
        fprintf(stderr, "\r\nWarning: %s gives %dx%d; -widthxheight %dx%d is ignored\r\n",
                in->is_y4m ? "the YUV4MPEG2 header" : in->name, in->width, in->height, format->width,
                format->height);
    format->width = in->width;
    format->height = in->height;
    if (in->fps_num > 0) {
        opts->fps_num = in->fps_num;
        opts->fps_den = in->fps_den;
    }
    if (!opts->range_given)
        format->range = in->range;
    // A media source's colour description, where no option gives one.
    int32_t* colour[3] = {&format->colour_primaries, &format->transfer_characteristics, &format->matrix_coeffs};
    const int source_colour[3] = {in->source.colour_primaries, in->source.transfer_characteristics,
                                  in->source.matrix_coeffs};
    for (int k = 0; k < 3; k++)
        *colour[k] = *colour[k] ? *colour[k] : source_colour[k];
    if (!settle_grid(opts))
        return false;
    return check_before_rate(opts);
}

bool settle_signalling(app_options* opts)
{
    opts->format.fps_num = opts->fps_num > 0 ? opts->fps_num : 0;
    opts->format.fps_den = opts->fps_num > 0 ? opts->fps_den : 0;
    // The coded pictures' level: with a grid, each tile's.
    settle_encoder_format(opts);
    nvx_config* cfg = opts->cfg.get();
    // The rate options, now that the rate is known, then the level.
    return !refused(nvx_config_check(cfg), cfg) && !refused(nvx_config_check_level(cfg), cfg);
}

void settle_coding(app_options* opts, int limit)
{
    const char* frame_threads = nvx_option_value(opts->cfg.get(), "-frame_threads");
    if (frame_threads && strtol(frame_threads, nullptr, 10) > NVX_MAX_FRAMES) {
        fprintf(stderr, "\r\nWarning: -frame_threads %d is more than %d: %d pictures are coded at once\r\n",
                (int)strtol(frame_threads, nullptr, 10), NVX_MAX_FRAMES, NVX_MAX_FRAMES);
        nvx_param_parse(opts->cfg.get(), "frame_threads", std::to_string(NVX_MAX_FRAMES).c_str());
    }
    // With a grid every tile is a picture to code: the threads are chosen
    // for them.
    nvx_config_expect_pictures(opts->cfg.get(), (int64_t)limit * heif_grid_tiles(&opts->grid));
}
