// HEIF still-image files: the coded pictures as image items of type hvc1,
// the first one the primary image, with the decoder configuration (hvcC)
// built from the stream's parameter sets.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream/nal.h"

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
};

// Takes one coded picture's NAL units: the parameter sets of the first go to
// the decoder configuration, the slices become an image item. Every picture
// must be an IDR picture, so that each item decodes alone.
void heif_add_picture(heif_image_file* f, nalu* const* nalus, uint32_t count);
// The whole file: ftyp, meta (hdlr, pitm, iinf, iloc, iprp), mdat.
std::vector<uint8_t> heif_file_bytes(const heif_image_file* f);
