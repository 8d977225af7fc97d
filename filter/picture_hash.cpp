/*
 * Hashes the three planes of a picture and packs the values into a suffix SEI NAL unit.
 * compute_picture_hash runs the chosen algorithm on each plane and stores the results as bytes,
 * which write_picture_hash_nal then serialises. The MD5 helpers carry their state between calls,
 * so a plane is fed row by row without its stride padding.
 */
#include "filter/picture_hash.h"

#include <algorithm>
#include <cstring>

namespace nuvex {

namespace {

// MD5 (RFC 1321) over a byte sequence fed in pieces.
struct md5_state {
    uint32_t h[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    uint8_t block[64];
    // Stays within 0 to 63 between calls, because md5_update empties the block as soon as it is
    // full.
    int fill = 0;
    uint64_t bytes = 0;
};

const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Four rotations per round, used in turn: step 21 is in round 1 with i & 3 = 1, so it takes entry
// 5, a rotation by 9.
const int md5_r[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

inline uint32_t rotl(uint32_t v, int n)
{
    // n must be 1 to 31, as a shift by 32 is undefined; md5_r stays within 4 to 23.
    return (v << n) | (v >> (32 - n));
}

void md5_block(md5_state* s, const uint8_t* p)
{
    uint32_t m[16];
    // Words are assembled low byte first, whatever the host's byte order or the alignment of p.
    for (int i = 0; i < 16; i++)
        m[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
               (uint32_t)p[4 * i + 3] << 24;
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
    for (int i = 0; i < 64; i++) {
        const int round = i >> 4;
        uint32_t f;
        int g;
        if (round == 0) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (round == 1) {
            f = (d & b) | (~d & c);
            // The odd multiplier makes a round visit each of the 16 words once: steps 16, 17 and
            // 18 read words 1, 6 and 11.
            g = (5 * i + 1) & 15;
        } else if (round == 2) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // Computed before the registers move, since it needs all four old values; the sums wrap
        // modulo 2^32.
        const uint32_t next = b + rotl(a + f + md5_k[i] + m[g], md5_r[round * 4 + (i & 3)]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
}

void md5_update(md5_state* s, const uint8_t* p, size_t n)
{
    s->bytes += n;
    while (n > 0) {
        // Takes no more than the block has room for: with fill 60 and n 10, 4 bytes complete the
        // block and 6 start the next.
        const size_t take = std::min(n, (size_t)(64 - s->fill));
        memcpy(s->block + s->fill, p, take);
        s->fill += (int)take;
        p += take;
        n -= take;
        if (s->fill == 64) {
            md5_block(s, s->block);
            s->fill = 0;
        }
    }
}

void md5_final(md5_state* s, uint8_t digest[16])
{
    // Read before padding, because md5_update counts the padding bytes too.
    const uint64_t bits = s->bytes * 8;
    const uint8_t one = 0x80, zero = 0;
    md5_update(s, &one, 1);
    // Leaves exactly 8 bytes for the length. If fill is already past 56, the zeros run through the
    // end of this block and on to 56 in the next.
    while (s->fill != 56)
        md5_update(s, &zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; i++)
        length[i] = (uint8_t)(bits >> (8 * i));
    // Fills bytes 56 to 63, which makes md5_update process the last block before the digest is
    // read.
    md5_update(s, length, 8);
    for (int i = 0; i < 16; i++)
        digest[i] = (uint8_t)(s->h[i >> 2] >> (8 * (i & 3)));
}

} // namespace

void md5_plane(const uint8_t* samples, int stride, int width, int height, uint8_t digest[16])
{
    md5_state s;
    for (int y = 0; y < height; y++)
        md5_update(&s, samples + (ptrdiff_t)y * stride, (size_t)width);
    md5_final(&s, digest);
}

uint16_t crc_plane(const uint8_t* samples, int stride, int width, int height)
{
    uint32_t crc = 0xFFFF;
    auto shift_in = [&crc](uint32_t bit) {
        // The top bit is taken before the shift drops it, and decides whether the polynomial is
        // applied. From 0xFFFF, a 1 bit gives 0xFFFF ^ 0x1021 = 0xEFDE.
        const uint32_t msb = (crc >> 15) & 1;
        crc = (((crc << 1) + bit) & 0xFFFF) ^ (msb * 0x1021);
    };
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int b = 7; b >= 0; b--)
                shift_in((samples[(ptrdiff_t)y * stride + x] >> b) & 1);
    // Bits enter at the low end, so 16 zeros are needed to push the last samples' bits through the
    // register.
    for (int b = 0; b < 16; b++)
        shift_in(0);
    return (uint16_t)crc;
}

uint32_t checksum_plane(const uint8_t* samples, int stride, int width, int height)
{
    uint32_t sum = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Ties each sample to its position, so that swapped samples can change the sum. At x =
            // 258, y = 5 the mask is 2 ^ 5 ^ 1 ^ 0 = 6, and a sample of 10 adds 12.
            const uint32_t mask = (uint32_t)((x & 0xFF) ^ (y & 0xFF) ^ (x >> 8) ^ (y >> 8));
            sum += samples[(ptrdiff_t)y * stride + x] ^ mask;
        }
    return sum;
}

void compute_picture_hash(const wnd* pic, int luma_width, int luma_height, int type, picture_hash* out)
{
    const int width[3] = {luma_width, luma_width >> 1, luma_width >> 1};
    const int height[3] = {luma_height, luma_height >> 1, luma_height >> 1};
    *out = picture_hash{};
    out->type = type;
    // Types other than MD5 and CRC take the checksum path, so the caller must rule out
    // PICTURE_HASH_NONE first.
    out->length = type == PICTURE_HASH_MD5 ? 16 : type == PICTURE_HASH_CRC ? 2 : 4;
    for (int c = 0; c < 3; c++) {
        const uint8_t* p = wnd_ptr8(pic, c, 0, 0);
        const int stride = pic->stride[c];
        uint8_t* v = out->planes[c];
        if (type == PICTURE_HASH_MD5) {
            md5_plane(p, stride, width[c], height[c], v);
        } else {
            const uint32_t value = type == PICTURE_HASH_CRC ? crc_plane(p, stride, width[c], height[c])
                                                            : checksum_plane(p, stride, width[c], height[c]);
            // Most significant byte first: the CRC 0xEFDE is stored as 0xEF, 0xDE.
            for (int i = 0; i < out->length; i++)
                v[i] = (uint8_t)(value >> (8 * (out->length - 1 - i)));
        }
    }
}

void write_picture_hash_nal(const picture_hash* hash, bitstream* rbsp, nalu* nal)
{
    bitstream_reset(rbsp);
    // One byte of hash_type plus three planes: 49 for MD5, 7 for CRC, 13 for the checksum, so one
    // size byte is enough.
    const int payload_size = 1 + 3 * hash->length;
    bitstream_write_bits(rbsp, SEI_DECODED_PICTURE_HASH, 8);     // last_payload_type_byte
    bitstream_write_bits(rbsp, (uint32_t)payload_size, 8);       // last_payload_size_byte
    bitstream_write_bits(rbsp, (uint32_t)(hash->type - 1), 8);   // hash_type
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < hash->length; i++)
            bitstream_write_bits(rbsp, hash->planes[c][i], 8);
    bitstream_write_trailing_bits(rbsp);                          // rbsp_trailing_bits of sei_rbsp()
    nal->nal_unit_type = NAL_SUFFIX_SEI;
    nal->temporal_id = 0;
    nal->layer_id = 0;
    // Emptied first, so coding the picture again replaces the NAL unit instead of appending to it.
    bitstream_reset(&nal->payload);
    nal_write_header(&nal->payload, NAL_SUFFIX_SEI, 0, 0);
    nal_write_payload(rbsp, &nal->payload);
}

}  // namespace nuvex
