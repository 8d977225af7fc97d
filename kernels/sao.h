// Sample adaptive offset kernels (H.265 8.7.3) on a rectangle of 8-bit
// samples: applying band or edge offsets from the deblocked samples src into
// dst, and gathering the statistics the encoder decides offsets from. Edge
// forms read one sample around the rectangle in the class's direction; the
// caller keeps those inside the picture.
#pragma once

#include <cstdint>

namespace nuvex {

// Neighbours a and b of an edge class: (dx, dy) each.
extern const int8_t sao_edge_neighbours[4][2][2];

// edgeIdx = 2 + Sign(s - a) + Sign(s - b), as the category it becomes: 0 (no
// change), 1 and 2 (a valley, offsets >= 0), 3 and 4 (a peak, offsets <= 0).
inline int sao_edge_category(int s, int a, int b)
{
    static const int8_t category_of[5] = {1, 2, 0, 3, 4};
    const int sign_a = (s > a) - (s < a), sign_b = (s > b) - (s < b);
    return category_of[2 + sign_a + sign_b];
}

// offsets: SaoOffsetVal[1..4].
void sao_band(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width, int height,
              int band_position, const int8_t offsets[4]);
void sao_edge(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width, int height,
              int eo_class, const int8_t offsets[4]);

// One row of sao_edge: the part the vector forms leave to the end of a row.
void sao_edge_row(uint8_t* dst, const uint8_t* src, intptr_t src_stride, int from, int to, int eo_class,
                  const int8_t offsets[4]);
void sao_band_row(uint8_t* dst, const uint8_t* src, int from, int to, int band_position, const int8_t offsets[4]);

// The vector forms' scalar parts: the address offsets of every class's
// neighbours a and b, and the statistics of categories 1 .. 4 (from the
// sample counts and differences summed per class and category) added with
// category 0 as what they leave of the block's totals.
void sao_neighbour_offsets(intptr_t stride, intptr_t a[4], intptr_t b[4]);
void sao_edge_stats_add(const int32_t counted[4][4], const int32_t summed[4][4], int samples, int32_t error,
                        int32_t count[4][5], int32_t diff[4][5]);

// Per category (edge: class and category 0..4, 0 unused; band: 0..31) the
// number of samples and the sum of source minus deblocked, added to count and
// diff. The edge form does all four classes in one pass: every sample's eight
// neighbours are read.
void sao_edge_stats(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride, int width,
                    int height, int32_t count[4][5], int32_t diff[4][5]);
void sao_band_stats(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride, int width,
                    int height, int32_t count[32], int32_t diff[32]);

struct kernel_funcs;

// The SAO slots of each kernel set. The SSE4.2 forms go sixteen samples a
// step (the rest of a row portable); their band statistics compare each
// vector with every band its row spans, so rows spanning many bands (noise,
// sharp texture), and blocks narrower than 32 or wider than 64, go through
// the portable loop. The AVX2 forms go 32 samples a step for blocks 32 wide
// and more (the statistics up to 64) and take the 128-bit routines below.
void sao_install_portable(kernel_funcs* k);
void sao_install_sse42(kernel_funcs* k);
void sao_install_avx2(kernel_funcs* k);

}  // namespace nuvex
