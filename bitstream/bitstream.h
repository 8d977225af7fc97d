// Bit writer: a byte buffer filled most significant bit first, in the bit
// order in which H.265 syntax is read. The buffer is sized at creation for
// what its owner expects and grows when a write would not fit, so that no
// picture, however large or noisy, writes past its end.
#pragma once

#include <cstdint>

namespace nuvex {

struct bitstream {
    uint8_t* buffer;    // owned, zero behind the write position
    int32_t capacity;   // bytes
    int32_t byte_pos;   // complete bytes written
    int32_t bit_pos;    // bits already in buffer[byte_pos], 0..7
    bool failed;        // a growth failed: the content is lost, writes restart at 0
};

// The writer stores whole 32-bit words: a write may touch up to this many
// bytes from byte_pos.
constexpr int32_t BITSTREAM_HEADROOM = 8;

// Returns false when the buffer cannot be allocated.
bool bitstream_init(bitstream* bs, int32_t size);
void bitstream_free(bitstream* bs);
void bitstream_reset(bitstream* bs);
// Makes room for bytes more bytes after byte_pos (plus the headroom). When
// memory runs out it returns false and marks the buffer failed, with its
// content dropped, so that later writes stay inside it.
bool bitstream_reserve(bitstream* bs, int64_t bytes);
void bitstream_write_bits(bitstream* bs, uint32_t value, int n);
int32_t bitstream_bits_written(const bitstream* bs);
void bitstream_write_ue(bitstream* bs, uint32_t v);
void bitstream_write_se(bitstream* bs, int32_t v);
// rbsp_trailing_bits(), byte_alignment() and the alignment after
// end_of_subset_one_bit all share this pattern: a 1, then zeros to the byte end.
void bitstream_write_trailing_bits(bitstream* bs);
void bitstream_align_zero(bitstream* bs);

}  // namespace nuvex
