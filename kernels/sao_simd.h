// The SAO kernels over register width R (kernels/simd_ops.h): W = sizeof(R)
// samples a step, sixteen with 128-bit registers and thirty-two with 256-bit
// ones, the category or band of each sample looked up with byte shuffles
// (their tables are in every 128-bit half). A row's last samples come in one
// more vector ending at the row's end. Blocks narrower than W go to the next
// narrower form: the 128-bit one, or for that the portable loop. Included
// only by sao_sse42.cpp and sao_avx2.cpp, each compiled for its instruction
// set, so everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "kernels/sao.h"
#include "kernels/simd_ops.h"

namespace nuvex {

namespace {

// Unsigned byte comparisons as signed ones.
template <typename R>
inline R biased(R v)
{
    return xorv(v, set1_8<R>((int8_t)0x80));
}

// s + offset (signed bytes), limited to 0 .. 255; the unpacks and the pack
// work within each half, so the order comes back unchanged.
template <typename R>
inline R add_offsets(R s, R offset)
{
    const R zero = zerov<R>(), sign = cmpgt8(zero, offset);
    const R lo = add16(unpacklo8(s, zero), unpacklo8(offset, sign));
    const R hi = add16(unpackhi8(s, zero), unpackhi8(offset, sign));
    return packus16(lo, hi);
}

// Sign(s - n) as -1, 0, 1 in each byte (a true comparison is -1).
template <typename R>
inline R sign_of_difference(R s_biased, R n)
{
    const R nb = biased(n);
    return sub8(cmpgt8(nb, s_biased), cmpgt8(s_biased, nb));
}

// The lanes of a row's last vector that the vector before it counted, -1.
template <typename R>
inline R lanes_counted_before(int width)
{
    constexpr int W = sizeof(R);
    const int tail = width % W;
    alignas(32) int8_t lanes[W];
    for (int i = 0; i < W; i++)
        lanes[i] = tail && i < W - tail ? -1 : 0;
    return loadv<R>(lanes);
}

template <typename R>
void sao_edge_simd(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                   int height, int eo_class, const int8_t offsets[4])
{
    constexpr int W = sizeof(R);
    if (width < W) {
        if constexpr (W == 16)
            sao_edge(dst, dst_stride, src, src_stride, width, height, eo_class, offsets);
        else
            sao_edge_simd<__m128i>(dst, dst_stride, src, src_stride, width, height, eo_class, offsets);
        return;
    }
    const intptr_t a = sao_edge_neighbours[eo_class][0][0] + sao_edge_neighbours[eo_class][0][1] * src_stride;
    const intptr_t b = sao_edge_neighbours[eo_class][1][0] + sao_edge_neighbours[eo_class][1][1] * src_stride;
    // Offset by edgeIdx (2 + the two signs): categories 1, 2, 0, 3, 4.
    const int8_t table[16] = {offsets[0], offsets[1], 0, offsets[2], offsets[3]};
    const R offset_of = broadcast16<R>(table), two = set1_8<R>(2);
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < width; x += W) {
            const int at = std::min(x, width - W);   // dst is not src: samples done twice come out the same
            const R s = loadv<R>(src + at), sb = biased(s);
            const R idx = add8(add8(two, sign_of_difference(sb, loadv<R>(src + at + a))),
                               sign_of_difference(sb, loadv<R>(src + at + b)));
            storev(dst + at, add_offsets(s, shuffle8(offset_of, idx)));
        }
}

template <typename R>
void sao_band_simd(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                   int height, int band_position, const int8_t offsets[4])
{
    constexpr int W = sizeof(R);
    if (width < W) {
        if constexpr (W == 16)
            sao_band(dst, dst_stride, src, src_stride, width, height, band_position, offsets);
        else
            sao_band_simd<__m128i>(dst, dst_stride, src, src_stride, width, height, band_position, offsets);
        return;
    }
    int8_t table[32] = {};
    for (int k = 0; k < 4; k++)
        table[(k + band_position) & 31] = offsets[k];
    const R low_bands = broadcast16<R>(table), high_bands = broadcast16<R>(table + 16);
    const R band_mask = set1_8<R>(31), high_bit = set1_8<R>(16);
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < width; x += W) {
            const int at = std::min(x, width - W);
            const R s = loadv<R>(src + at);
            const R band = andv(srli16<3>(s), band_mask);
            const R low = shuffle8(low_bands, band), high = shuffle8(high_bands, band);   // the low four bits
            const R is_high = cmpeq8(andv(band, high_bit), high_bit);
            storev(dst + at, add_offsets(s, blendv8(low, high, is_high)));
        }
}

template <typename R>
void sao_edge_stats_simd(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride, int width,
                         int height, int32_t count[4][5], int32_t diff[4][5])
{
    constexpr int W = sizeof(R);
    // Rows of W to 64 samples: at most four steps a row, so 16-bit row sums
    // of pairs (at most 4 x 510) cannot overflow.
    if (width < W || width > 64) {
        if constexpr (W == 16)
            sao_edge_stats(deb, deb_stride, org, org_stride, width, height, count, diff);
        else
            sao_edge_stats_simd<__m128i>(deb, deb_stride, org, org_stride, width, height, count, diff);
        return;
    }
    intptr_t na[4], nb[4];
    sao_neighbour_offsets(deb_stride, na, nb);
    const R two = set1_8<R>(2), one8 = set1_8<R>(1), ones16 = set1_16<R>(1), zero = zerov<R>();
    // Categories 1 .. 4 are edgeIdx 0, 1, 3, 4; category 0 (edgeIdx 2) is
    // what the others leave of the totals, and takes the lanes counted before.
    const R edge_index[4] = {set1_8<R>(0), set1_8<R>(1), set1_8<R>(3), set1_8<R>(4)};
    const R counted_before = lanes_counted_before<R>(width);
    R sums[4][4], counts[4][4], total = zero;
    for (int e = 0; e < 4; e++)
        for (int k = 0; k < 4; k++)
            sums[e][k] = counts[e][k] = zero;
    int samples = 0;
    for (int y = 0; y < height; y++, deb += deb_stride, org += org_stride) {
        // One class at a time, so that its accumulators stay in registers:
        // per category, bytes counting samples and 16-bit pair sums of source
        // and of deblocked samples.
        for (int e = 0; e < 4; e++) {
            R row_counts[4], row_org[4], row_deb[4];
            for (int k = 0; k < 4; k++)
                row_counts[k] = row_org[k] = row_deb[k] = zero;
            for (int x = 0; x < width; x += W) {
                const bool last = x + W > width;
                const int at = last ? width - W : x;
                const R skip = last ? counted_before : zero;
                const R s = loadv<R>(deb + at), o = loadv<R>(org + at);
                if (e == 0) {   // the totals, for category 0
                    const R lo = sub16(unpacklo8(o, zero), unpacklo8(s, zero));
                    const R hi = sub16(unpackhi8(o, zero), unpackhi8(s, zero));
                    const R d_lo = andnotv(unpacklo8(skip, skip), lo);
                    const R d_hi = andnotv(unpackhi8(skip, skip), hi);
                    total = add32(total, madd16(add16(d_lo, d_hi), ones16));
                }
                const R sb = biased(s);
                const R sign_a = sign_of_difference(sb, loadv<R>(deb + at + na[e]));
                const R sign_b = sign_of_difference(sb, loadv<R>(deb + at + nb[e]));
                const R idx = blendv8(add8(add8(two, sign_a), sign_b), two, skip);
                for (int k = 0; k < 4; k++) {
                    const R m = cmpeq8(idx, edge_index[k]);
                    const R m01 = andv(m, one8);
                    row_counts[k] = sub8(row_counts[k], m);
                    row_org[k] = add16(row_org[k], maddubs16(o, m01));
                    row_deb[k] = add16(row_deb[k], maddubs16(s, m01));
                }
            }
            for (int k = 0; k < 4; k++) {
                counts[e][k] = add64(counts[e][k], sad_u8(row_counts[k], zero));
                sums[e][k] = add32(sums[e][k], madd16(sub16(row_org[k], row_deb[k]), ones16));
            }
        }
        samples += width;
    }
    int32_t counted[4][4], summed[4][4];
    for (int e = 0; e < 4; e++)
        for (int k = 0; k < 4; k++) {
            counted[e][k] = (int32_t)hsum64(counts[e][k]);
            summed[e][k] = hsum32(sums[e][k]);
        }
    sao_edge_stats_add(counted, summed, samples, hsum32(total), count, diff);
}

// Rows whose samples span more bands than this go through the portable loop:
// the vector loop spends a comparison and three adds per band present.
constexpr int VECTOR_BANDS = 10;
// 16-bit pair sums grow by at most 2 x 255 a step, 8-bit counts by 1.
constexpr int STEPS_BEFORE_FLUSH = 64;

template <typename R>
struct band_accumulators {
    R count8[32], diff16[32], count64[32], diff32[32];
    int low = 32, high = -1;   // the bands touched so far
};

template <typename R>
void flush(band_accumulators<R>& acc)
{
    const R zero = zerov<R>(), ones16 = set1_16<R>(1);
    for (int b = acc.low; b <= acc.high; b++) {
        acc.count64[b] = add64(acc.count64[b], sad_u8(acc.count8[b], zero));
        acc.diff32[b] = add32(acc.diff32[b], madd16(acc.diff16[b], ones16));
        acc.count8[b] = acc.diff16[b] = zero;
    }
}

template <typename R>
void sao_band_stats_simd(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride, int width,
                         int height, int32_t count[32], int32_t diff[32])
{
    constexpr int W = sizeof(R);
    constexpr int MAX_VECTORS = 64 / W;
    // Rows of 16 are no quicker this way than the portable loop (measured:
    // the per-row set-up eats the gain); rows above 64 do not fit the
    // registers.
    if (width < 32 || width > 64) {
        sao_band_stats(deb, deb_stride, org, org_stride, width, height, count, diff);
        return;
    }
    band_accumulators<R> acc;
    const R zero = zerov<R>();
    for (int b = 0; b < 32; b++)
        acc.count8[b] = acc.diff16[b] = acc.count64[b] = acc.diff32[b] = zero;
    const R counted_before = lanes_counted_before<R>(width), band_mask = set1_8<R>(31);
    const int vectors = (width + W - 1) / W;
    int steps = 0;
    for (int y = 0; y < height; y++, deb += deb_stride, org += org_stride) {
        // The row's vectors stay in registers while each band present takes
        // its accumulators through all of them.
        R s[MAX_VECTORS], o[MAX_VECTORS], band[MAX_VECTORS];
        R lo = set1_8<R>(-1), hi = zero;
        for (int i = 0; i < vectors; i++) {
            const bool last = W * i + W > width;
            const int at = last ? width - W : W * i;
            s[i] = loadv<R>(deb + at);
            o[i] = loadv<R>(org + at);
            lo = min_u8(lo, s[i]);
            hi = max_u8(hi, s[i]);
            band[i] = andv(srli16<3>(s[i]), band_mask);
            if (last)
                band[i] = orv(band[i], counted_before);   // band 255 matches none
        }
        const int low = min_byte(lo) >> 3, high = max_byte(hi) >> 3;
        if (high - low >= VECTOR_BANDS) {
            sao_band_stats(deb, deb_stride, org, org_stride, width, 1, count, diff);
            continue;
        }
        acc.low = std::min(acc.low, low);
        acc.high = std::max(acc.high, high);
        for (int b = low; b <= high; b++) {
            const R this_band = set1_8<R>((int8_t)b);
            R c = acc.count8[b], d = acc.diff16[b];
            // A true comparison is -1: maddubs by it gives minus the pair
            // sums, so the source's are subtracted and the deblocked added.
            for (int i = 0; i < vectors; i++) {
                const R m = cmpeq8(band[i], this_band);
                c = sub8(c, m);
                d = add16(d, sub16(maddubs16(s[i], m), maddubs16(o[i], m)));
            }
            acc.count8[b] = c;
            acc.diff16[b] = d;
        }
        steps += vectors;
        if (steps > STEPS_BEFORE_FLUSH - MAX_VECTORS) {
            flush(acc);
            steps = 0;
        }
    }
    flush(acc);
    for (int b = acc.low; b <= acc.high; b++) {
        count[b] += (int32_t)hsum64(acc.count64[b]);
        diff[b] += hsum32(acc.diff32[b]);
    }
}

} // namespace

}  // namespace nuvex
