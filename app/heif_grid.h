// A picture as an HEIF grid: tiles of one size, each coded as a picture of
// its own, side by side in rows. The tiles on the right and bottom edges
// reach past the picture: their outside is filled from the picture's last
// column and row, and the grid's output size crops it away again.
#pragma once

#include <cstdint>

struct heif_grid {
    int width = 0, height = 0;              // the picture's: the grid's output size
    int tile_width = 0, tile_height = 0;    // 0: no grid, the picture is one image item
    int columns = 0, rows = 0;
};

// The grid's rows and columns are counted in a byte each, its references
// to the tiles in 16 bits, its output size in 16 bits.
constexpr int HEIF_GRID_MAX_TILES_PER_SIDE = 256;
constexpr int HEIF_GRID_MAX_TILES = 65535;
constexpr int HEIF_GRID_MAX_SIDE = 65535;
// Automatic tiling: pictures of more samples than this are coded as a grid
// of tiles of about HEIF_AUTO_TILE a side (measured in README.md, "HEIF").
constexpr int64_t HEIF_AUTO_GRID_SAMPLES = 4096 * 2160;
constexpr int HEIF_AUTO_TILE = 1024;
// The smallest tile side -heif_tile takes.
constexpr int HEIF_MIN_TILE = 16;

inline bool heif_grid_used(const heif_grid* g) { return g->tile_width > 0; }
inline int heif_grid_tiles(const heif_grid* g) { return heif_grid_used(g) ? g->columns * g->rows : 1; }

// The automatic tile side for a picture side: as many tiles of about
// HEIF_AUTO_TILE as cover it, sharing it evenly so that little is padded,
// rounded up to a multiple of 8 (the smallest CU).
int heif_auto_tile_side(int side);
// The grid of tiles of the given size over a picture: columns and rows to
// cover it. A tile size of 0 leaves the picture whole.
heif_grid heif_grid_of(int width, int height, int tile_width, int tile_height);
// Tile `tile` (row by row) of the picture's planes into planes of the tile
// size, the parts past the picture filled from its last column and row.
void heif_grid_cut(const heif_grid* g, const uint8_t* const picture[3], int tile, uint8_t* const tile_planes[3]);
// The reverse: the part of tile `tile` inside the picture, into its place.
void heif_grid_place(const heif_grid* g, const uint8_t* const tile_planes[3], int tile, uint8_t* const picture[3]);

// The planes of one tile, owned.
struct heif_tile_planes {
    uint8_t* planes[3] = {};
    heif_tile_planes() = default;
    heif_tile_planes(const heif_tile_planes&) = delete;
    heif_tile_planes& operator=(const heif_tile_planes&) = delete;
    ~heif_tile_planes();
};
// Room for a tile of g; false after a line saying memory ran out.
bool heif_tile_allocate(heif_tile_planes* t, const heif_grid* g);

// The PSNR of a picture from its tiles': their mean squared error averaged
// (the tiles have one size; the parts of edge tiles past the picture count
// too).
struct heif_grid_psnr {
    double mse_sum[3] = {};
    int tiles = 0;
};
void heif_grid_psnr_add(heif_grid_psnr* p, const double psnr[3]);
// The picture's PSNR, and the sum starts again.
void heif_grid_psnr_take(heif_grid_psnr* p, double psnr[3]);
