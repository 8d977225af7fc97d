/*
 * Checks the bit writer, Exp-Golomb codes, emulation prevention and Annex B output against
 * hand-worked results. Each test writes values through the bitstream or NAL functions, then reads
 * the buffer and its write position directly, so both the bytes and the counters are covered.
 * Expected data comes from literal code words and byte lists, or from the same bits written one at
 * a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/bitstream.h"
#include "bitstream/nal.h"

using namespace nuvex;

namespace {

// Owns one stream for the length of a scope, so the buffer is freed even when a failed ASSERT
// returns from the test early.
struct stream_fixture {
    bitstream bs{};
    stream_fixture() { bitstream_init(&bs, 256); }
    ~stream_fixture() { bitstream_free(&bs); }
};

// The written bits as a string of '0' and '1', in writing order.
std::string bits_of(const bitstream& bs)
{
    std::string s;
    // Bits fill each byte from the top: bit 10 is in byte 1 at shift 5.
    for (int i = 0; i < bitstream_bits_written(&bs); i++)
        s += (bs.buffer[i >> 3] >> (7 - (i & 7))) & 1 ? '1' : '0';
    return s;
}

std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp)
{
    stream_fixture src, dst;
    for (uint8_t b : rbsp)
        bitstream_write_bits(&src.bs, b, 8);
    nal_write_payload(&src.bs, &dst.bs);
    // The counter must agree with the real growth: {0, 0, 1} becomes 4 bytes, so it must report 1.
    // EXPECT is needed here because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(nal_count_emulation_bytes(&src.bs), dst.bs.byte_pos - (int)rbsp.size());
    return std::vector<uint8_t>(dst.bs.buffer, dst.bs.buffer + dst.bs.byte_pos);
}

} // namespace

TEST(ExpGolomb, CodeWords)
{
    // ue(v) is v + 1 in binary behind one zero fewer than its digits: 6 gives 7 = 111, so 00111.
    // se(v) first maps v > 0 to 2v - 1 and the rest to -2v: -26 gives 52, then 53 = 110101 behind
    // five zeros.
    struct { bool is_signed; int v; const char* bits; } cases[] = {
        {false, 0, "1"}, {false, 1, "010"}, {false, 2, "011"}, {false, 3, "00100"},
        {false, 6, "00111"}, {false, 7, "0001000"},
        {true, 0, "1"}, {true, 1, "010"}, {true, -1, "011"}, {true, 2, "00100"}, {true, -2, "00101"},
        {true, -26, "00000110101"}, {true, 25, "00000110010"},
    };
    for (const auto& c : cases) {
        stream_fixture f;
        if (c.is_signed)
            bitstream_write_se(&f.bs, c.v);
        else
            bitstream_write_ue(&f.bs, (uint32_t)c.v);
        EXPECT_EQ(bits_of(f.bs), c.bits) << (c.is_signed ? "se " : "ue ") << c.v;
    }
    // v + 1 is 0xFFFFFFFF here, which still fits in 32 bits.
    stream_fixture big;
    bitstream_write_ue(&big.bs, 0xFFFFFFFEu);   // the largest ue(v): 31 zeros, then 32 bits
    EXPECT_EQ(bitstream_bits_written(&big.bs), 63);
}

TEST(BitWriter, WordWritesEqualBitWrites)
{
    uint32_t value = 0xDEADBEEF;
    // Leads 0 to 7 start the write at every bit offset within a byte; lead 7 with n 32 ends at bit
    // 39 and so touches five bytes.
    for (int lead = 0; lead < 8; lead++) {
        for (int n = 1; n <= 32; n++) {
            stream_fixture word, bit;
            bitstream_write_bits(&word.bs, 0x55, lead);
            bitstream_write_bits(&bit.bs, 0x55, lead);
            bitstream_write_bits(&word.bs, value, n);
            for (int i = n - 1; i >= 0; i--)
                bitstream_write_bits(&bit.bs, (value >> i) & 1, 1);
            ASSERT_EQ(bits_of(word.bs), bits_of(bit.bs)) << "lead " << lead << " n " << n;
            // Nothing behind the write position may be set.
            for (int i = word.bs.byte_pos + 1; i < 16; i++)
                ASSERT_EQ(word.bs.buffer[i], 0);
        }
    }
}

TEST(BitWriter, TrailingBitsAlignmentAndReset)
{
    stream_fixture f;
    bitstream_write_trailing_bits(&f.bs);
    EXPECT_EQ(f.bs.byte_pos, 1);
    EXPECT_EQ(f.bs.buffer[0], 0x80);
    // Seven zeros leave room for just the stop bit, so the next call completes byte 1 without
    // padding.
    bitstream_write_bits(&f.bs, 0, 7);
    bitstream_write_trailing_bits(&f.bs);       // bit_pos 7: a single 1 bit
    EXPECT_EQ(bitstream_bits_written(&f.bs), 16);
    EXPECT_EQ(f.bs.buffer[1], 0x01);
    // The stream is already on a byte boundary, so aligning must add nothing.
    bitstream_align_zero(&f.bs);
    EXPECT_EQ(bitstream_bits_written(&f.bs), 16);

    // Leaves byte 2 full and five bits in byte 3, giving reset a partial byte to clear.
    bitstream_write_bits(&f.bs, 0x1FFF, 13);
    EXPECT_EQ(bitstream_bits_written(&f.bs), 29);
    bitstream_reset(&f.bs);
    EXPECT_EQ(bitstream_bits_written(&f.bs), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(f.bs.buffer[i], 0) << i;      // the partial byte is cleared too
    bitstream_write_bits(&f.bs, 0xFFFFFFFFu, 3);
    EXPECT_EQ(f.bs.buffer[0], 0xE0);            // only the low n bits are taken
}

TEST(EmulationPrevention, Examples)
{
    using v = std::vector<uint8_t>;
    // After two zeros, a byte of 0 to 3 gets a 3 put before it, while 4 passes unchanged. The
    // inserted 3 restarts the zero count, so {0, 0, 0, 0, 1} needs two.
    struct { v in, out; } cases[] = {
        {{0x12, 0x34, 0x80}, {0x12, 0x34, 0x80}},
        {{0, 0, 0, 0x80}, {0, 0, 3, 0, 0x80}},
        {{0, 0, 1}, {0, 0, 3, 1}},
        {{0, 0, 2}, {0, 0, 3, 2}},
        {{0, 0, 3}, {0, 0, 3, 3}},
        {{0, 0, 4}, {0, 0, 4}},
        {{0, 0, 0, 0, 1}, {0, 0, 3, 0, 0, 3, 1}},
        {{1, 0, 0, 2}, {1, 0, 0, 3, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape(c.in), c.out);
    stream_fixture empty;
    EXPECT_EQ(nal_count_emulation_bytes(&empty.bs), 0);
}

TEST(AnnexB, HeadersAndStartCodes)
{
    // The first header byte is the unit type shifted left by one: IDR_W_RADL is 19, giving 0x26.
    struct { uint32_t type; uint8_t b0; } headers[] = {
        {NAL_VPS, 0x40}, {NAL_SPS, 0x42}, {NAL_PPS, 0x44}, {NAL_IDR_W_RADL, 0x26}, {NAL_TRAIL_R, 0x02}};
    nalu units[5]{};
    nalu* list[5];
    for (int i = 0; i < 5; i++) {
        units[i].nal_unit_type = headers[i].type;
        bitstream_init(&units[i].payload, 16);
        nal_write_header(&units[i].payload, headers[i].type, 0, 0);
        EXPECT_EQ(units[i].payload.buffer[0], headers[i].b0);
        EXPECT_EQ(units[i].payload.buffer[1], 0x01);
        list[i] = &units[i];
    }
    std::vector<uint8_t> buf(256);
    byte_stream out{buf.data(), 0};
    // VPS, SPS, PPS, IDR slice: 4, 4, 4 and 3 bytes of start code.
    EXPECT_EQ(NUVEX_enc_write_annex_b_output(list, 4, &out), 4u * 2 + 4 + 4 + 4 + 3);
    const uint8_t expect[] = {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x26, 1};
    // out.size, set by the call, marks the end of the output: 23 bytes here.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + out.size), std::vector<uint8_t>(expect, expect + sizeof(expect)));
    EXPECT_EQ(NUVEX_enc_write_annex_b_output(list + 4, 1, &out), 6u);   // a lone slice: 4-byte code
    EXPECT_EQ(buf[3], 1);
    EXPECT_EQ(NUVEX_enc_write_annex_b_output(list, 0, &out), 0u);
    for (auto& u : units)
        bitstream_free(&u.payload);
}

TEST(BitWriter, GrowsInsteadOfOverrunning)
{
    bitstream bs{};
    bitstream_init(&bs, 16);
    // The unsigned product wraps modulo 2^32, giving varied words that the read-back loop can
    // recompute from i alone.
    for (int i = 0; i < 1000; i++)
        bitstream_write_bits(&bs, (uint32_t)(i * 2654435761u), 32);
    // Fatal on failure, because the loop below reads 4000 bytes of the buffer.
    ASSERT_GE(bs.capacity, 4000 + BITSTREAM_HEADROOM);
    for (int i = 0; i < 1000; i++) {
        uint32_t v = (uint32_t)(i * 2654435761u);
        // The first byte is widened before the shift by 24, which could otherwise reach the sign
        // bit of int.
        uint32_t got = (uint32_t)bs.buffer[4 * i] << 24 | bs.buffer[4 * i + 1] << 16 | bs.buffer[4 * i + 2] << 8 |
                       bs.buffer[4 * i + 3];
        ASSERT_EQ(got, v) << i;
    }
    // An escaped payload of zeros needs half as much again: the destination grows.
    bitstream zeros{}, dst{};
    bitstream_init(&zeros, 4096);
    bitstream_init(&dst, 8);
    bitstream_write_bits(&zeros, 0, 32);
    // Makes 4000 zero bytes in all. A 3 goes between each two pairs, 1999 in total, and none
    // before the closing 0x80, so 4001 bytes become 6000.
    for (int i = 0; i < 999; i++)
        bitstream_write_bits(&zeros, 0, 32);
    bitstream_write_bits(&zeros, 0x80, 8);
    nal_write_payload(&zeros, &dst);
    EXPECT_EQ(dst.byte_pos, zeros.byte_pos + nal_count_emulation_bytes(&zeros));
    // The last input byte must still end the output after the destination has grown.
    EXPECT_EQ(dst.buffer[dst.byte_pos - 1], 0x80);
    bitstream_free(&bs);
    bitstream_free(&zeros);
    bitstream_free(&dst);
}
