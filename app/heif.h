// HEIF still-image files: the coded pictures as image items of type hvc1,
// the first one the primary image, with the decoder configuration (hvcC)
// built from the stream's parameter sets. A picture coded as tiles is a
// grid item whose dimg references name its tiles, each a hidden hvc1 item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/heif_grid.h"
#include <nuvex/nuvex.h>

struct heif_colour {
    bool present;   // write a colr box (nclx)
    uint16_t colour_primaries, transfer_characteristics, matrix_coeffs;
    bool full_range;
};

struct heif_image_file {
    int width, height;                 // of the decoded (cropped) image, for ispe
    heif_colour colour;
    std::vector<uint8_t> icc;                          // an ICC profile, for a colr box of type prof; empty: none
    std::vector<uint8_t> vps, sps, pps;                // NAL units, header included
    std::vector<std::vector<uint8_t>> pictures;       // each: its slice NAL units, 4-byte length before each
    // With tiles, every picture is a grid of grid.columns x grid.rows of the
    // coded pictures, in order: the grid item first, then its tiles.
    heif_grid grid;
    std::vector<uint8_t> grid_data;    // the grid items' payload (ImageGrid), the same for each
};

// Takes one coded picture's NAL units: the parameter sets of the first go to
// the decoder configuration, the slices become an image item. Every picture
// must be an IDR picture, so that each item decodes alone.
void heif_add_picture(heif_image_file* f, const nvx_nal* nals, uint32_t count);
// Makes every picture a grid of g's tiles (f's pictures then being tiles).
void heif_set_grid(heif_image_file* f, const heif_grid* g);
// Each item's data in file order: for a grid, its payload, then its tiles.
std::vector<const std::vector<uint8_t>*> heif_items(const heif_image_file* f);
// The size of each item's data, in file order.
std::vector<uint64_t> heif_item_sizes(const heif_image_file* f);
// The file up to its items' data: ftyp, meta (hdlr, pitm, iinf, iloc, iprp)
// and the mdat header, for items of these sizes; the items' data follow in
// order. Up to 65,535 items and 4 GiB the boxes have their 16-bit item IDs
// and 32-bit offsets; beyond, the forms with 32-bit IDs (iinf 1, infe 3,
// iloc 2, pitm 1, ipma 1, iref 1) and 64-bit offsets (iloc sizes 8, mdat
// largesize). With a grid, item_sizes are those of heif_item_sizes: a
// grid's payload, then its tiles, for each picture.
std::vector<uint8_t> heif_head_bytes(const heif_image_file* f, const std::vector<uint64_t>& item_sizes);

// libheif (1.15) refuses a file of more items than this: its boxes may have
// at most 20,000 children.
constexpr size_t HEIF_LIBHEIF_MAX_ITEMS = 20000;
