#include "app/settle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "app/files.h"
#include "app/media_output.h"
#include "bitstream/level.h"
#include "encoder/config.h"
#include "encoder/platform.h"

using namespace nuvex;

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

// "4.1" for general_level_idc 123.
std::string level_name(int level_idc)
{
    std::string name = std::to_string(level_idc / 30);
    if (level_idc % 30) {
        name += '.';
        name += std::to_string(level_idc % 30 / 3);
    }
    return name;
}

// Every check but the frame-rate rule of rate control: the rate may still
// come from a Y4M header.
bool check_before_rate(const NvxCfg* cfg)
{
    NvxCfg early = *cfg;
    early.fps_num = early.fps_den = 1;
    char msg[256];
    if (!config_check(&early, msg, sizeof(msg)))
        return true;
    fprintf(stderr, "\r\nError: %s\r\n", msg);
    return false;
}

bool settle_kernels(const app_options* opts, int* kernel_choice)
{
    *kernel_choice = kernel_choice_of(opts->kernels);
    if (*kernel_choice < 0) {
        fprintf(stderr, "\r\nError: -kernels %s is not valid: use auto, portable, sse42 or avx2\r\n", opts->kernels.c_str());
        return false;
    }
    if (*kernel_choice == NVX_KERNELS_SSE42 && !NUVEX_cpu_can_run(*kernel_choice)) {
        fprintf(stderr, "\r\nError: -kernels sse42: this processor has no SSE4.2\r\n");
        return false;
    }
    if (*kernel_choice == NVX_KERNELS_AVX2 && !NUVEX_cpu_can_run(*kernel_choice)) {
        fprintf(stderr, "\r\nError: -kernels avx2: this processor has no AVX2\r\n");
        return false;
    }
    return true;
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
    if (!opts->heif && output_format_of(opts->output) == OUTPUT_CONTAINER && opts->cfg.idr_period == 0)
        opts->cfg.idr_period = 1;
    return true;
}

// The HEIF grid a picture of the settled size is coded as: the tiles asked
// for, or automatically above a size (HEIF_AUTO_GRID_SAMPLES) and wherever
// a side is beyond what one coded picture may have.
bool settle_grid(app_options* opts)
{
    const int width = opts->cfg.width, height = opts->cfg.height;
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

NvxCfg settle_encoder_cfg(const app_options* opts)
{
    NvxCfg cfg = opts->cfg;
    if (heif_grid_used(&opts->grid)) {
        cfg.width = opts->grid.tile_width;
        cfg.height = opts->grid.tile_height;
    }
    return cfg;
}

bool settle_options(app_options* opts, int* kernel_choice)
{
    if (wants_heif(opts->output))
        opts->heif = true;
    // Each image item of an HEIF file must decode alone: every picture an IDR.
    // A still image file holds the input's pictures, none repeated: without
    // -frames, all of them.
    if (opts->heif) {
        opts->cfg.idr_period = 1;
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
    const NvxCfg coded = settle_encoder_cfg(opts);
    if (!check_before_rate(&coded) || !settle_kernels(opts, kernel_choice))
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
    if (opts->size_given && (opts->cfg.width != in->width || opts->cfg.height != in->height))
        fprintf(stderr, "\r\nWarning: %s gives %dx%d; -widthxheight %dx%d is ignored\r\n",
                in->is_y4m ? "the YUV4MPEG2 header" : in->name, in->width, in->height, opts->cfg.width,
                opts->cfg.height);
    opts->cfg.width = in->width;
    opts->cfg.height = in->height;
    if (in->fps_num > 0) {
        opts->fps_num = in->fps_num;
        opts->fps_den = in->fps_den;
    }
    if (!opts->range_given)
        opts->cfg.video_range = in->range;
    // A media source's colour description, where no option gives one.
    int32_t* colour[3] = {&opts->cfg.colour_primaries, &opts->cfg.transfer_characteristics, &opts->cfg.matrix_coeffs};
    const int source_colour[3] = {in->source.colour_primaries, in->source.transfer_characteristics,
                                  in->source.matrix_coeffs};
    for (int k = 0; k < 3; k++)
        *colour[k] = *colour[k] ? *colour[k] : source_colour[k];
    if (!settle_grid(opts))
        return false;
    const NvxCfg coded = settle_encoder_cfg(opts);
    return check_before_rate(&coded);
}

bool settle_signalling(app_options* opts)
{
    opts->cfg.fps_num = opts->fps_num > 0 ? opts->fps_num : 0;
    opts->cfg.fps_den = opts->fps_num > 0 ? opts->fps_den : 0;
    // The coded pictures' level: with a grid, each tile's.
    const NvxCfg coded = settle_encoder_cfg(opts);
    const NvxCfg* cfg = &coded;
    char msg[256];
    if (config_check(cfg, msg, sizeof(msg))) {   // the rate options, now that the rate is known
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    }
    int width, height;
    config_coded_size(cfg, &width, &height);
    if (cfg->level_idc && !level_fits(cfg->level_idc, width, height, cfg->fps_num, cfg->fps_den)) {
        char rate[64] = "";
        if (cfg->fps_num && cfg->fps_den > 1)
            snprintf(rate, sizeof(rate), " at %d/%d pictures a second", cfg->fps_num, cfg->fps_den);
        else if (cfg->fps_num)
            snprintf(rate, sizeof(rate), " at %d pictures a second", cfg->fps_num);
        fprintf(stderr, "\r\nError: -level %s is too low for %dx%d%s: the lowest level it fits is %s\r\n",
                level_name(cfg->level_idc).c_str(), width, height, rate,
                level_name(level_lowest(width, height, cfg->fps_num, cfg->fps_den)).c_str());
        return false;
    }
    return true;
}

void settle_coding(app_options* opts, int limit)
{
    if (opts->cfg.frame_threads > NVX_MAX_FRAMES) {
        fprintf(stderr, "\r\nWarning: -frame_threads %d is more than %d: %d pictures are coded at once\r\n",
                opts->cfg.frame_threads, NVX_MAX_FRAMES, NVX_MAX_FRAMES);
        opts->cfg.frame_threads = NVX_MAX_FRAMES;
    }
    if (opts->qp_given)
        opts->cfg.rc_first_qp = opts->cfg.qp;
    // With a grid every tile is a picture to code: the threads are chosen
    // for them.
    NvxCfg coded = settle_encoder_cfg(opts);
    const int64_t pictures = (int64_t)limit * heif_grid_tiles(&opts->grid);
    config_choose_threads(&coded, available_processors(), (int)std::min<int64_t>(pictures, INT32_MAX), opts->wpp_given);
    opts->cfg.frame_threads = coded.frame_threads;
    opts->cfg.n_wpp_threads = coded.n_wpp_threads;
}
