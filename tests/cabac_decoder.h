// Test oracle: the CABAC arithmetic decoding engine of H.265 9.3.4.3, written
// from the standard with its own copy of Tables 9-46 and 9-47 and no use of
// the encoder's tables. It reads one substream from a byte buffer.
//
// Usage: init() at the first byte of the substream; decode_decision() with the
// context's state byte ((pStateIdx << 1) | valMps, the same packing as
// context_model::state, updated in place); decode_bypass() / decode_bypass_bins();
// decode_terminate(). After a terminate bin of 1 (end_of_slice_segment_flag,
// end_of_subset_one_bit) the last bit the engine has read is the
// rbsp_stop_one_bit / alignment one bit: stop_bit_ok() checks that pattern and
// next_byte() gives the start of the following substream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace test_cabac {

struct decoder {
    const uint8_t* buf;
    size_t size;        // bytes
    size_t bit_pos;     // next bit to read
    uint32_t range;     // ivlCurrRange
    uint32_t offset;    // ivlOffset
    int overrun;        // bits requested beyond the end of the buffer (read as 0)
};

// Table 9-46, rangeTabLps[pStateIdx][qRangeIdx].
inline constexpr uint16_t range_tab_lps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158}, {90, 110, 130, 150}, {85, 104, 123, 142}, {81, 99, 117, 135},
    {77, 94, 111, 128}, {73, 89, 105, 122}, {69, 85, 100, 116}, {66, 80, 95, 110},
    {62, 76, 90, 104}, {59, 72, 86, 99}, {56, 69, 81, 94}, {53, 65, 77, 89},
    {51, 62, 73, 85}, {48, 59, 69, 80}, {46, 56, 66, 76}, {43, 53, 63, 72},
    {41, 50, 59, 69}, {39, 48, 56, 65}, {37, 45, 54, 62}, {35, 43, 51, 59},
    {33, 41, 48, 56}, {32, 39, 46, 53}, {30, 37, 43, 50}, {29, 35, 41, 48},
    {27, 33, 39, 45}, {26, 31, 37, 43}, {24, 30, 35, 41}, {23, 28, 33, 39},
    {22, 27, 32, 37}, {21, 26, 30, 35}, {20, 24, 29, 33}, {19, 23, 27, 31},
    {18, 22, 26, 30}, {17, 21, 25, 28}, {16, 20, 23, 27}, {15, 19, 22, 25},
    {14, 18, 21, 24}, {14, 17, 20, 23}, {13, 16, 19, 22}, {12, 15, 18, 21},
    {12, 14, 17, 20}, {11, 14, 16, 19}, {11, 13, 15, 18}, {10, 12, 15, 17},
    {10, 12, 14, 16}, {9, 11, 13, 15}, {9, 11, 12, 14}, {8, 10, 12, 14},
    {8, 9, 11, 13}, {7, 9, 11, 12}, {7, 9, 10, 12}, {7, 8, 10, 11},
    {6, 8, 9, 11}, {6, 7, 9, 10}, {6, 7, 8, 9}, {2, 2, 2, 2},
};

// Table 9-47.
inline constexpr uint8_t trans_idx_lps[64] = {
    0, 0, 1, 2, 2, 4, 4, 5, 6, 7, 8, 9, 9, 11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30,
    30, 30, 31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38,
    38, 63,
};

inline constexpr int trans_idx_mps(int p_state)
{
    return p_state < 62 ? p_state + 1 : p_state;
}

inline int read_bit(decoder& d)
{
    size_t byte = d.bit_pos >> 3;
    int bit = 0;
    if (byte < d.size)
        bit = (d.buf[byte] >> (7 - (d.bit_pos & 7))) & 1;
    else
        d.overrun++;
    d.bit_pos++;
    return bit;
}

// 9.3.2.5: ivlCurrRange = 510, ivlOffset = read_bits(9).
inline void init(decoder& d, const uint8_t* buffer, size_t size)
{
    d.buf = buffer;
    d.size = size;
    d.bit_pos = 0;
    d.overrun = 0;
    d.range = 510;
    d.offset = 0;
    for (int i = 0; i < 9; i++)
        d.offset = (d.offset << 1) | (uint32_t)read_bit(d);
}

// 9.3.4.3.3 RenormD.
inline void renorm(decoder& d)
{
    while (d.range < 256) {
        d.range <<= 1;
        d.offset = (d.offset << 1) | (uint32_t)read_bit(d);
    }
}

// 9.3.4.3.2 DecodeDecision; state is (pStateIdx << 1) | valMps.
inline int decode_decision(decoder& d, uint8_t& state)
{
    int p_state = state >> 1;
    int val_mps = state & 1;
    uint32_t lps = range_tab_lps[p_state][(d.range >> 6) & 3];
    d.range -= lps;
    int bin;
    if (d.offset >= d.range) {
        bin = 1 - val_mps;
        d.offset -= d.range;
        d.range = lps;
        if (p_state == 0)
            val_mps = 1 - val_mps;
        p_state = trans_idx_lps[p_state];
    } else {
        bin = val_mps;
        p_state = trans_idx_mps(p_state);
    }
    state = (uint8_t)((p_state << 1) | val_mps);
    renorm(d);
    return bin;
}

// 9.3.4.3.4 DecodeBypass.
inline int decode_bypass(decoder& d)
{
    d.offset = (d.offset << 1) | (uint32_t)read_bit(d);
    if (d.offset >= d.range) {
        d.offset -= d.range;
        return 1;
    }
    return 0;
}

// n (0..32) bypass bins, the first one in the most significant position.
inline uint32_t decode_bypass_bins(decoder& d, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 1) | (uint32_t)decode_bypass(d);
    return v;
}

// 9.3.4.3.5 DecodeTerminate.
inline int decode_terminate(decoder& d)
{
    d.range -= 2;
    if (d.offset >= d.range)
        return 1;   // no renormalisation: decoding of this substream is finished
    renorm(d);
    return 0;
}

inline size_t bits_read(const decoder& d)
{
    return d.bit_pos;
}

// After decode_terminate() returned 1: the last bit read is a 1 and the rest
// of its byte is zero (rbsp_trailing_bits / byte_alignment()), inside the buffer.
inline bool stop_bit_ok(const decoder& d)
{
    if (d.overrun != 0 || d.bit_pos == 0)
        return false;
    size_t last = d.bit_pos - 1;
    if (((d.buf[last >> 3] >> (7 - (last & 7))) & 1) == 0)
        return false;
    int rest = (int)(8 - (d.bit_pos & 7)) & 7;
    return (d.buf[last >> 3] & ((1u << rest) - 1)) == 0;
}

// Byte where the next substream starts, after a terminate bin of 1.
inline size_t next_byte(const decoder& d)
{
    return (d.bit_pos + 7) >> 3;
}

} // namespace test_cabac
