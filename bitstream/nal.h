// NAL units: the two-byte header, emulation prevention and the Annex B byte
// stream format.
#pragma once

#include <cstdint>

#include "bitstream/bitstream.h"

namespace nuvex {

enum nal_unit_types : uint32_t {
    NAL_TRAIL_R = 1,
    NAL_IDR_W_RADL = 19,
    NAL_VPS = 32,
    NAL_SPS = 33,
    NAL_PPS = 34,
};

// First size of the buffers of parameter sets and SEI messages (they grow).
constexpr int32_t PARAMETER_SET_BYTES = 256;

struct nalu {
    uint32_t nal_unit_type;
    uint32_t temporal_id;
    uint32_t layer_id;
    bitstream payload;  // header bytes, then the escaped RBSP
};

struct byte_stream {
    uint8_t* data;
    int32_t size;
};

void nal_write_header(bitstream* dst, uint32_t nal_unit_type, uint32_t temporal_id, uint32_t layer_id);
// Appends src's bytes to dst with emulation_prevention_three_byte inserted.
// src must end in a non-zero byte (every RBSP ends with its trailing bits).
void nal_write_payload(const bitstream* src, bitstream* dst);
int32_t nal_count_emulation_bytes(const bitstream* bs);

uint32_t NUVEX_enc_write_annex_b_output(nalu** nalus, uint32_t count, byte_stream* out);
// The most bytes NUVEX_enc_write_annex_b_output writes for these units.
uint32_t annex_b_size(nalu* const* nalus, uint32_t count);

}  // namespace nuvex
