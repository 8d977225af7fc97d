/*
 * Cuts a picture's three planes into equal tiles, puts tiles back, and combines the tiles' PSNR
 * into the picture's. heif_grid_of fixes the geometry, and cutting and placing both read it
 * through window_of, so they address the same samples. Planes are packed without row padding,
 * chroma at half size each way.
 */
#include "app/heif_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/memory.h"

namespace {

// One plane's part of a tile: where it starts in the picture, and the sizes
// of picture and tile in that plane's samples (chroma halves them).
struct plane_window {
    // Also the row lengths of the picture's and the tile's planes.
    int picture_width, picture_height;
    int tile_width, tile_height;
    int x, y;          // the tile's first sample in the picture
    int inside_width, inside_height;   // of the tile, the samples the picture has
};

// Needs a grid in use, as columns divides. With width 2500 and three columns of 840, tile 2 has x
// 1680 and inside_width 820 in luma, 840 and 410 in chroma.
plane_window window_of(const heif_grid* g, int tile, int plane)
{
    const int shift = plane ? 1 : 0;
    plane_window w;
    w.picture_width = g->width >> shift;
    w.picture_height = g->height >> shift;
    w.tile_width = g->tile_width >> shift;
    w.tile_height = g->tile_height >> shift;
    w.x = tile % g->columns * w.tile_width;
    w.y = tile / g->columns * w.tile_height;
    w.inside_width = std::min(w.tile_width, w.picture_width - w.x);
    w.inside_height = std::min(w.tile_height, w.picture_height - w.y);
    return w;
}

} // namespace

// Side 2500 takes 3 tiles, 834 each after rounding up, then 840 as a multiple of 8. A side of 0
// would divide by zero.
int heif_auto_tile_side(int side)
{
    const int tiles = (side + HEIF_AUTO_TILE - 1) / HEIF_AUTO_TILE;
    const int tile = (side + tiles - 1) / tiles;
    return (tile + 7) / 8 * 8;
}

heif_grid heif_grid_of(int width, int height, int tile_width, int tile_height)
{
    heif_grid g;
    g.width = width;
    g.height = height;
    if (tile_width > 0 && tile_height > 0) {
        g.tile_width = tile_width;
        g.tile_height = tile_height;
        g.columns = (width + tile_width - 1) / tile_width;
        g.rows = (height + tile_height - 1) / tile_height;
    }
    return g;
}

void heif_grid_cut(const heif_grid* g, const uint8_t* const picture[3], int tile, uint8_t* const tile_planes[3])
{
    for (int c = 0; c < 3; c++) {
        const plane_window w = window_of(g, tile, c);
        for (int row = 0; row < w.tile_height; row++) {
            // Rows past the picture read its last row again.
            const uint8_t* from = picture[c] + (size_t)(w.y + std::min(row, w.inside_height - 1)) * w.picture_width + w.x;
            uint8_t* to = tile_planes[c] + (size_t)row * w.tile_width;
            memcpy(to, from, (size_t)w.inside_width);
            memset(to + w.inside_width, from[w.inside_width - 1], (size_t)(w.tile_width - w.inside_width));
        }
    }
}

void heif_grid_place(const heif_grid* g, const uint8_t* const tile_planes[3], int tile, uint8_t* const picture[3])
{
    for (int c = 0; c < 3; c++) {
        const plane_window w = window_of(g, tile, c);
        // Only the inside part is copied: a full tile width would run into the picture's next row.
        for (int row = 0; row < w.inside_height; row++)
            memcpy(picture[c] + (size_t)(w.y + row) * w.picture_width + w.x,
                   tile_planes[c] + (size_t)row * w.tile_width, (size_t)w.inside_width);
    }
}

heif_tile_planes::~heif_tile_planes()
{
    for (uint8_t* p : planes)
        free(p);
}

bool heif_tile_allocate(heif_tile_planes* t, const heif_grid* g)
{
    const size_t luma = (size_t)g->tile_width * g->tile_height;
    for (int c = 0; c < 3; c++) {
        t->planes[c] = (uint8_t*)allocate(c ? luma / 4 : luma, "a tile of the HEIF grid");
        // Planes already allocated stay in t for its destructor to free.
        if (!t->planes[c])
            return false;
    }
    return true;
}

// 8-bit samples: PSNR = 10 log10(255^2 / MSE); a tile coded without error
// has an infinite PSNR and adds no error.
constexpr double PEAK_SQUARED = 255.0 * 255.0;

// Decibels are logarithmic, so the errors are averaged instead: a tile at 40 dB adds 6.5025, and
// with one error-free tile the mean 3.25 gives about 43 dB.
void heif_grid_psnr_add(heif_grid_psnr* p, const double psnr[3])
{
    for (int c = 0; c < 3; c++)
        p->mse_sum[c] += std::isfinite(psnr[c]) ? PEAK_SQUARED / std::pow(10.0, psnr[c] / 10) : 0.0;
    p->tiles++;
}

void heif_grid_psnr_take(heif_grid_psnr* p, double psnr[3])
{
    for (int c = 0; c < 3; c++) {
        // With no tiles added the divisor is 1, so the result is infinity and not 0 / 0.
        const double mse = p->mse_sum[c] / std::max(p->tiles, 1);
        psnr[c] = mse > 0 ? 10 * std::log10(PEAK_SQUARED / mse) : INFINITY;
    }
    *p = heif_grid_psnr{};
}
