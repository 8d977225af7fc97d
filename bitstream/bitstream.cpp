/*
 * Appends values of 0 to 32 bits to a growing byte buffer by ORing big-endian words at the write
 * position, which works only while everything behind that position is zero. Init, reset, growth
 * and the failure path therefore clear memory, and the Exp-Golomb and alignment writers go through
 * bitstream_write_bits.
 */
#include "bitstream/bitstream.h"

#include <cstdlib>
#include <cstring>

namespace nuvex {

bool bitstream_init(bitstream* bs, int32_t size)
{
    size = size < 2 * BITSTREAM_HEADROOM ? 2 * BITSTREAM_HEADROOM : size;
    bs->buffer = (uint8_t*)calloc((size_t)size, 1);
    bs->capacity = bs->buffer ? size : 0;
    bs->byte_pos = 0;
    bs->bit_pos = 0;
    bs->failed = !bs->buffer;
    return bs->buffer != nullptr;
}

void bitstream_free(bitstream* bs)
{
    free(bs->buffer);
    bs->buffer = nullptr;
    bs->capacity = 0;
    bs->byte_pos = 0;
    bs->bit_pos = 0;
    bs->failed = false;
}

void bitstream_reset(bitstream* bs)
{
    // Only the written bytes need clearing: with byte_pos 5 and bit_pos 3 that is 6 bytes.
    if (bs->buffer)
        memset(bs->buffer, 0, (size_t)bs->byte_pos + (bs->bit_pos != 0));
    bs->byte_pos = 0;
    bs->bit_pos = 0;
    bs->failed = false;
}

namespace {

bool drop_content(bitstream* bs)
{
    if (bs->buffer)
        memset(bs->buffer, 0, (size_t)bs->capacity);
    bs->byte_pos = 0;
    bs->bit_pos = 0;
    bs->failed = true;
    return false;
}

} // namespace

bool bitstream_reserve(bitstream* bs, int64_t bytes)
{
    // Summed in 64 bits, so a large request cannot overflow before the comparison.
    int64_t need = (int64_t)bs->byte_pos + bytes + BITSTREAM_HEADROOM;
    if (need <= bs->capacity)
        return true;
    int64_t grown = (int64_t)bs->capacity * 2;
    if (grown < need)
        grown = need;
    if (grown > 0x7FFFFFF0)
        grown = 0x7FFFFFF0;
    // The result goes to a local first: realloc leaves the old block allocated on failure, and
    // drop_content still clears and keeps it.
    uint8_t* buffer = grown < need ? nullptr : (uint8_t*)realloc(bs->buffer, (size_t)grown);
    if (!buffer)
        return drop_content(bs);   // out of memory, or beyond 2 GiB for one picture
    memset(buffer + bs->capacity, 0, (size_t)(grown - bs->capacity));
    bs->buffer = buffer;
    bs->capacity = (int32_t)grown;
    return true;
}

namespace {

inline void or_word_be(uint8_t* p, uint32_t w)
{
    p[0] |= (uint8_t)(w >> 24);
    p[1] |= (uint8_t)(w >> 16);
    p[2] |= (uint8_t)(w >> 8);
    p[3] |= (uint8_t)w;
}

} // namespace

void bitstream_write_bits(bitstream* bs, uint32_t value, int n)
{
    if (n == 0)
        return;
    uint64_t bits = n == 32 ? value : value & ((1u << n) - 1);
    // Align the n bits right behind the bit_pos bits already in the byte.
    int used = bs->bit_pos + n;     // 1..39
    // With bit_pos 3 and n 7, used is 10: the bits move up by 54, then byte_pos advances by 1 and
    // bit_pos becomes 2.
    uint64_t word = bits << (64 - used);
    if (bs->byte_pos + BITSTREAM_HEADROOM > bs->capacity && !bitstream_reserve(bs, BITSTREAM_HEADROOM) &&
        bs->capacity < BITSTREAM_HEADROOM)
        return;
    uint8_t* p = bs->buffer + bs->byte_pos;
    or_word_be(p, (uint32_t)(word >> 32));
    if (used > 32)
        or_word_be(p + 4, (uint32_t)word);
    bs->byte_pos += used >> 3;
    bs->bit_pos = used & 7;
}

int32_t bitstream_bits_written(const bitstream* bs)
{
    return 8 * bs->byte_pos + bs->bit_pos;
}

void bitstream_write_ue(bitstream* bs, uint32_t v)
{
    // v must be below 0xFFFFFFFF, or x wraps to 0 and the loop never ends. For v = 4, x = 5 gives
    // len 5: two zeros, then 101.
    uint32_t x = v + 1;
    int len = 1;
    while (x != 1) {
        x >>= 1;
        len += 2;
    }
    bitstream_write_bits(bs, 0, len >> 1);
    bitstream_write_bits(bs, v + 1, (len + 1) >> 1);
}

void bitstream_write_se(bitstream* bs, int32_t v)
{
    // Positive values take the odd codes, the others the even ones: 1, -1, 2, -2 become 1, 2, 3,
    // 4.
    if (v > 0)
        bitstream_write_ue(bs, 2u * (uint32_t)v - 1);
    else
        bitstream_write_ue(bs, (uint32_t)(-2 * (int64_t)v));
}

void bitstream_write_trailing_bits(bitstream* bs)
{
    bitstream_write_bits(bs, 1, 1);
    bitstream_align_zero(bs);
}

void bitstream_align_zero(bitstream* bs)
{
    if (bs->bit_pos != 0)
        bitstream_write_bits(bs, 0, 8 - bs->bit_pos);
}

}  // namespace nuvex
