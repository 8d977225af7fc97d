// The decoded picture hash SEI (H.265 D.2.20 / D.3.19): an MD5, CRC or
// checksum of each plane of the picture decoders output, in a suffix SEI
// NAL unit after the picture's slice, so that a decoder can check every
// picture it reconstructs.
#pragma once

#include <cstdint>

#include "bitstream/bitstream.h"
#include "bitstream/nal.h"
#include "picture/wnd.h"

namespace nuvex {

// The -hash values; the SEI's hash_type is one less.
enum picture_hash_types {
    PICTURE_HASH_NONE = 0,
    PICTURE_HASH_MD5 = 1,
    PICTURE_HASH_CRC = 2,
    PICTURE_HASH_CHECKSUM = 3,
};

constexpr uint32_t NAL_SUFFIX_SEI = 40;
constexpr int SEI_DECODED_PICTURE_HASH = 132;

struct picture_hash {
    int32_t type;              // picture_hash_types
    int32_t length;            // bytes per plane: 16, 2 or 4
    uint8_t planes[3][16];     // each plane's value, most significant byte first
};

// Hash of the planes of a 4:2:0 picture of width x height luma samples.
void compute_picture_hash(const wnd* pic, int width, int height, int type, picture_hash* out);
// The NAL unit: header and escaped sei_rbsp(), built in rbsp.
void write_picture_hash_nal(const picture_hash* hash, bitstream* rbsp, nalu* nal);

// The plain algorithms, on one plane of 8-bit samples.
void md5_plane(const uint8_t* samples, int stride, int width, int height, uint8_t digest[16]);
uint16_t crc_plane(const uint8_t* samples, int stride, int width, int height);
uint32_t checksum_plane(const uint8_t* samples, int stride, int width, int height);

}  // namespace nuvex
