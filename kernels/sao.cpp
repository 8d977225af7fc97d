/*
 * Applies sample adaptive offsets to 8-bit blocks and gathers the statistics for choosing them.
 * Edge mode picks a sample's offset by comparing it with two opposite neighbours, band mode by its
 * top five bits. The block functions run the row functions line by line, while the statistics
 * functions classify samples in the same way but add up counts and original-minus-deblocked
 * differences per category. Both edge paths take their neighbour positions from one table, so
 * measured and applied categories agree.
 */
#include "kernels/sao.h"

#include <algorithm>

#include "kernels/kernel_funcs.h"

namespace nuvex {

// Indexed by edge class, then neighbour, each entry being {dx, dy}: horizontal, vertical, then the
// two diagonals. The two neighbours of a class are mirror images about the sample.
const int8_t sao_edge_neighbours[4][2][2] = {
    {{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};

namespace {

// Turns {dx, dy} into a pointer step: class 3, neighbour 0 with stride 100 gives 1 - 100 = -99.
inline intptr_t neighbour_offset(int eo_class, int k, intptr_t stride)
{
    return sao_edge_neighbours[eo_class][k][0] + sao_edge_neighbours[eo_class][k][1] * stride;
}

} // namespace

// src must be readable at both neighbours of every sample in from .. to - 1, even outside that
// range. dst must not overlay src, or later samples would be compared with already changed ones.
void sao_edge_row(uint8_t* dst, const uint8_t* src, intptr_t src_stride, int from, int to, int eo_class,
                  const int8_t offsets[4])
{
    const intptr_t a = neighbour_offset(eo_class, 0, src_stride), b = neighbour_offset(eo_class, 1, src_stride);
    // Category 0 gets no offset, so the four given offsets serve categories 1 to 4.
    const int offset_of[5] = {0, offsets[0], offsets[1], offsets[2], offsets[3]};
    for (int x = from; x < to; x++) {
        const int s = src[x];
        dst[x] = (uint8_t)std::clamp(s + offset_of[sao_edge_category(s, src[x + a], src[x + b])], 0, 255);
    }
}

void sao_band_row(uint8_t* dst, const uint8_t* src, int from, int to, int band_position, const int8_t offsets[4])
{
    // Bands outside the four signalled ones keep offset 0. The mask wraps the run around:
    // band_position 30 covers bands 30, 31, 0 and 1.
    int offset_of[32] = {};
    for (int k = 0; k < 4; k++)
        offset_of[(k + band_position) & 31] = offsets[k];
    // Each band spans 8 values, so sample 100 falls in band 12.
    for (int x = from; x < to; x++)
        dst[x] = (uint8_t)std::clamp(src[x] + offset_of[src[x] >> 3], 0, 255);
}

void sao_band(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width, int height,
              int band_position, const int8_t offsets[4])
{
    for (int y = 0; y < height; y++)
        sao_band_row(dst + y * dst_stride, src + y * src_stride, 0, width, band_position, offsets);
}

// Except for class 0, the rows just above and below the source block are read too.
void sao_edge(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width, int height,
              int eo_class, const int8_t offsets[4])
{
    for (int y = 0; y < height; y++)
        sao_edge_row(dst + y * dst_stride, src + y * src_stride, src_stride, 0, width, eo_class, offsets);
}

void sao_neighbour_offsets(intptr_t stride, intptr_t a[4], intptr_t b[4])
{
    for (int e = 0; e < 4; e++) {
        a[e] = neighbour_offset(e, 0, stride);
        b[e] = neighbour_offset(e, 1, stride);
    }
}

// Takes counts and difference sums for categories 1 to 4 only and derives category 0 from the
// totals. samples and error must therefore cover exactly the samples that were classified.
void sao_edge_stats_add(const int32_t counted[4][4], const int32_t summed[4][4], int samples, int32_t error,
                        int32_t count[4][5], int32_t diff[4][5])
{
    for (int e = 0; e < 4; e++) {
        int32_t n = 0, d = 0;
        for (int k = 0; k < 4; k++) {
            count[e][k + 1] += counted[e][k];
            diff[e][k + 1] += summed[e][k];
            n += counted[e][k];
            d += summed[e][k];
        }
        // With 64 samples, 40 of them in categories 1 to 4, category 0 gains 24.
        count[e][0] += samples - n;
        diff[e][0] += error - d;
    }
}

void sao_edge_stats(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride, int width,
                    int height, int32_t count[4][5], int32_t diff[4][5])
{
    intptr_t a[4], b[4];
    sao_neighbour_offsets(deb_stride, a, b);
    for (int y = 0; y < height; y++, deb += deb_stride, org += org_stride)
        for (int x = 0; x < width; x++) {
            // A positive d means the deblocked sample is too dark and needs a positive offset.
            const int s = deb[x], d = org[x] - s;
            for (int e = 0; e < 4; e++) {
                const int c = sao_edge_category(s, deb[x + a[e]], deb[x + b[e]]);
                count[e][c]++;
                diff[e][c] += d;
            }
        }
}

void sao_band_stats(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride, int width,
                    int height, int32_t count[32], int32_t diff[32])
{
    // Neighbouring samples mostly share a band: four sets of counters let
    // their updates overlap instead of waiting on each other.
    int32_t c4[4][32] = {}, d4[4][32] = {};
    for (int y = 0; y < height; y++, deb += deb_stride, org += org_stride) {
        int x = 0;
        for (; x + 4 <= width; x += 4)
            for (int i = 0; i < 4; i++) {
                const int band = deb[x + i] >> 3;
                c4[i][band]++;
                d4[i][band] += org[x + i] - deb[x + i];
            }
        // Leftover columns go to the first counter set: width 10 leaves x = 8 and 9.
        for (; x < width; x++) {
            c4[0][deb[x] >> 3]++;
            d4[0][deb[x] >> 3] += org[x] - deb[x];
        }
    }
    // Adds to the caller's totals without clearing them, so blocks can be accumulated, and the
    // arrays must be initialised before the first call.
    for (int b = 0; b < 32; b++) {
        count[b] += c4[0][b] + c4[1][b] + c4[2][b] + c4[3][b];
        diff[b] += d4[0][b] + d4[1][b] + d4[2][b] + d4[3][b];
    }
}

void sao_install_portable(kernel_funcs* k)
{
    k->sao_band = sao_band;
    k->sao_edge = sao_edge;
    k->sao_band_stats = sao_band_stats;
    k->sao_edge_stats = sao_edge_stats;
}

}  // namespace nuvex
