// The 128-bit SAO routines: sixteen samples a step, the category or band of
// each sample looked up with byte shuffles; the rest of each row goes through
// the portable row functions. Included only by sao_sse42.cpp (the SSE4.2
// forms) and sao_avx2.cpp (its blocks narrower than 32), each compiled for
// its instruction set, so everything here has internal linkage.
#pragma once

#include <nmmintrin.h>

#include <algorithm>
#include <cstdint>

#include "kernels/sao.h"

namespace {

// Unsigned byte comparisons as signed ones.
inline __m128i biased(__m128i v)
{
    return _mm_xor_si128(v, _mm_set1_epi8((char)0x80));
}

// s + offset (signed bytes), limited to 0 .. 255.
inline __m128i add_offsets(__m128i s, __m128i offset)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(s, zero), _mm_cvtepi8_epi16(offset));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(s, zero), _mm_cvtepi8_epi16(_mm_srli_si128(offset, 8)));
    return _mm_packus_epi16(lo, hi);
}

// Sign(s - n) as -1, 0, 1 in each byte (a true comparison is -1).
inline __m128i sign_of_difference(__m128i s_biased, __m128i n)
{
    const __m128i nb = biased(n);
    return _mm_sub_epi8(_mm_cmpgt_epi8(nb, s_biased), _mm_cmpgt_epi8(s_biased, nb));
}

void sao_edge_128(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                         int height, int eo_class, const int8_t offsets[4])
{
    const intptr_t a = sao_edge_neighbours[eo_class][0][0] + sao_edge_neighbours[eo_class][0][1] * src_stride;
    const intptr_t b = sao_edge_neighbours[eo_class][1][0] + sao_edge_neighbours[eo_class][1][1] * src_stride;
    // Offset by edgeIdx (2 + the two signs): categories 1, 2, 0, 3, 4.
    const __m128i offset_of = _mm_setr_epi8(offsets[0], offsets[1], 0, offsets[2], offsets[3], 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0);
    const __m128i two = _mm_set1_epi8(2);
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride) {
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i s = _mm_loadu_si128((const __m128i*)(src + x));
            const __m128i sb = biased(s);
            const __m128i na = _mm_loadu_si128((const __m128i*)(src + x + a));
            const __m128i nb = _mm_loadu_si128((const __m128i*)(src + x + b));
            const __m128i idx = _mm_add_epi8(_mm_add_epi8(two, sign_of_difference(sb, na)), sign_of_difference(sb, nb));
            _mm_storeu_si128((__m128i*)(dst + x), add_offsets(s, _mm_shuffle_epi8(offset_of, idx)));
            // The last part of a row: one more vector ending at the row's end
            // (dst is not src, so samples done twice come out the same).
            if (x + 16 < width && x + 32 > width)
                x = width - 32;
        }
        if (x < width)
            sao_edge_row(dst, src, src_stride, x, width, eo_class, offsets);
    }
}

void sao_band_128(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                         int height, int band_position, const int8_t offsets[4])
{
    alignas(16) int8_t table[32] = {};
    for (int k = 0; k < 4; k++)
        table[(k + band_position) & 31] = offsets[k];
    const __m128i low_bands = _mm_load_si128((const __m128i*)table);
    const __m128i high_bands = _mm_load_si128((const __m128i*)(table + 16));
    const __m128i band_mask = _mm_set1_epi8(31), high_bit = _mm_set1_epi8(16);
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride) {
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i s = _mm_loadu_si128((const __m128i*)(src + x));
            const __m128i band = _mm_and_si128(_mm_srli_epi16(s, 3), band_mask);
            const __m128i low = _mm_shuffle_epi8(low_bands, band);   // uses the band's low four bits
            const __m128i high = _mm_shuffle_epi8(high_bands, band);
            const __m128i is_high = _mm_cmpeq_epi8(_mm_and_si128(band, high_bit), high_bit);
            _mm_storeu_si128((__m128i*)(dst + x), add_offsets(s, _mm_blendv_epi8(low, high, is_high)));
            if (x + 16 < width && x + 32 > width)
                x = width - 32;   // as in sao_edge_128
        }
        if (x < width)
            sao_band_row(dst, src, x, width, band_position, offsets);
    }
}

void sao_edge_stats_128(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                               int width, int height, int32_t count[4][5], int32_t diff[4][5])
{
    // Rows up to 64 samples: 16-bit row sums of pairs (at most 4 x 510)
    // cannot overflow.
    if (width < 16 || width > 64) {
        sao_edge_stats(deb, deb_stride, org, org_stride, width, height, count, diff);
        return;
    }
    intptr_t na[4], nb[4];
    sao_neighbour_offsets(deb_stride, na, nb);
    const __m128i two = _mm_set1_epi8(2), one8 = _mm_set1_epi8(1), ones16 = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    // Categories 1 .. 4 are edgeIdx 0, 1, 3, 4; category 0 (edgeIdx 2) is
    // what the others leave of the totals.
    const __m128i edge_index[4] = {_mm_set1_epi8(0), _mm_set1_epi8(1), _mm_set1_epi8(3), _mm_set1_epi8(4)};
    // A row's last samples come in a vector ending at the row's end, without
    // the lanes the vector before counted (they get edgeIdx 2, category 0,
    // and are left out of the totals).
    const int tail = width & 15;
    alignas(16) int8_t tail_lanes[16];
    for (int i = 0; i < 16; i++)
        tail_lanes[i] = i < 16 - tail ? 0 : -1;
    const __m128i tail_mask = _mm_load_si128((const __m128i*)tail_lanes), all = _mm_set1_epi8(-1);
    __m128i sums[4][4], counts[4][4], total = zero;
    for (int e = 0; e < 4; e++)
        for (int k = 0; k < 4; k++)
            sums[e][k] = counts[e][k] = zero;
    int samples = 0;
    for (int y = 0; y < height; y++, deb += deb_stride, org += org_stride) {
        // One class at a time, so that its accumulators stay in registers:
        // per category, bytes counting samples and 16-bit pair sums of source
        // and of deblocked samples.
        for (int e = 0; e < 4; e++) {
            __m128i row_counts[4], row_org[4], row_deb[4];
            for (int k = 0; k < 4; k++)
                row_counts[k] = row_org[k] = row_deb[k] = zero;
            for (int x = 0; x < width; x += 16) {
                const bool last = x + 16 > width;
                const int at = last ? width - 16 : x;
                const __m128i valid = last ? tail_mask : all;
                const __m128i s = _mm_loadu_si128((const __m128i*)(deb + at));
                const __m128i o = _mm_loadu_si128((const __m128i*)(org + at));
                if (e == 0) {   // the totals, for category 0
                    const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(o, zero), _mm_unpacklo_epi8(s, zero));
                    const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(o, zero), _mm_unpackhi_epi8(s, zero));
                    const __m128i d_lo = _mm_and_si128(lo, _mm_unpacklo_epi8(valid, valid));
                    const __m128i d_hi = _mm_and_si128(hi, _mm_unpackhi_epi8(valid, valid));
                    total = _mm_add_epi32(total, _mm_madd_epi16(_mm_add_epi16(d_lo, d_hi), ones16));
                }
                const __m128i sb = biased(s);
                const __m128i sign_a = sign_of_difference(sb, _mm_loadu_si128((const __m128i*)(deb + at + na[e])));
                const __m128i sign_b = sign_of_difference(sb, _mm_loadu_si128((const __m128i*)(deb + at + nb[e])));
                const __m128i idx = _mm_blendv_epi8(two, _mm_add_epi8(_mm_add_epi8(two, sign_a), sign_b), valid);
                for (int k = 0; k < 4; k++) {
                    const __m128i m = _mm_cmpeq_epi8(idx, edge_index[k]);
                    const __m128i m01 = _mm_and_si128(m, one8);
                    row_counts[k] = _mm_sub_epi8(row_counts[k], m);
                    row_org[k] = _mm_add_epi16(row_org[k], _mm_maddubs_epi16(o, m01));
                    row_deb[k] = _mm_add_epi16(row_deb[k], _mm_maddubs_epi16(s, m01));
                }
            }
            for (int k = 0; k < 4; k++) {
                counts[e][k] = _mm_add_epi64(counts[e][k], _mm_sad_epu8(row_counts[k], zero));
                sums[e][k] = _mm_add_epi32(sums[e][k], _mm_madd_epi16(_mm_sub_epi16(row_org[k], row_deb[k]), ones16));
            }
        }
        samples += width;
    }
    auto lanes32 = [](__m128i v) {
        alignas(16) int32_t l[4];
        _mm_store_si128((__m128i*)l, v);
        return l[0] + l[1] + l[2] + l[3];
    };
    auto lanes64 = [](__m128i v) {
        alignas(16) int64_t l[2];
        _mm_store_si128((__m128i*)l, v);
        return (int)(l[0] + l[1]);
    };
    const int error = lanes32(total);
    int32_t counted[4][4], summed[4][4];
    for (int e = 0; e < 4; e++)
        for (int k = 0; k < 4; k++) {
            counted[e][k] = lanes64(counts[e][k]);
            summed[e][k] = lanes32(sums[e][k]);
        }
    sao_edge_stats_add(counted, summed, samples, error, count, diff);
}

// Rows whose samples span more bands than this go through the portable loop:
// the vector loop spends a comparison and three adds per band present.
constexpr int VECTOR_BANDS = 10;
// 16-bit pair sums grow by at most 2 x 255 a step, 8-bit counts by 1.
constexpr int STEPS_BEFORE_FLUSH = 64;

struct band_accumulators {
    __m128i count8[32], diff16[32], count64[32], diff32[32];
    int low = 32, high = -1;   // the bands touched so far
};

void flush(band_accumulators& acc)
{
    const __m128i zero = _mm_setzero_si128(), ones16 = _mm_set1_epi16(1);
    for (int b = acc.low; b <= acc.high; b++) {
        acc.count64[b] = _mm_add_epi64(acc.count64[b], _mm_sad_epu8(acc.count8[b], zero));
        acc.diff32[b] = _mm_add_epi32(acc.diff32[b], _mm_madd_epi16(acc.diff16[b], ones16));
        acc.count8[b] = acc.diff16[b] = zero;
    }
}

void sao_band_stats_128(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                               int width, int height, int32_t count[32], int32_t diff[32])
{
    // Rows of 16 are no quicker this way than the portable loop (measured:
    // the per-row set-up eats the gain); rows above 64 do not fit the
    // registers.
    if (width < 32 || width > 64) {
        sao_band_stats(deb, deb_stride, org, org_stride, width, height, count, diff);
        return;
    }
    band_accumulators acc;
    const __m128i zero = _mm_setzero_si128();
    for (int b = 0; b < 32; b++)
        acc.count8[b] = acc.diff16[b] = acc.count64[b] = acc.diff32[b] = zero;
    // As in the edge statistics: a row's last samples come in a vector
    // ending at the row's end, the lanes counted before moved out of every
    // band.
    const int tail = width & 15;
    alignas(16) int8_t tail_lanes[16];
    for (int i = 0; i < 16; i++)
        tail_lanes[i] = i < 16 - tail ? -1 : 0;
    const __m128i tail_outside = _mm_load_si128((const __m128i*)tail_lanes);
    const __m128i band_mask = _mm_set1_epi8(31);
    int steps = 0;
    for (int y = 0; y < height; y++, deb += deb_stride, org += org_stride) {
        __m128i lo = _mm_set1_epi8(-1), hi = zero;
        for (int x = 0; x < width; x += 16) {
            const __m128i s = _mm_loadu_si128((const __m128i*)(deb + (x + 16 > width ? width - 16 : x)));
            lo = _mm_min_epu8(lo, s);
            hi = _mm_max_epu8(hi, s);
        }
        lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 8));
        lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
        lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 2));
        lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 1));
        hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 8));
        hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
        hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 2));
        hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 1));
        const int low = (_mm_cvtsi128_si32(lo) & 255) >> 3, high = (_mm_cvtsi128_si32(hi) & 255) >> 3;
        if (high - low >= VECTOR_BANDS) {
            sao_band_stats(deb, deb_stride, org, org_stride, width, 1, count, diff);
            continue;
        }
        acc.low = std::min(acc.low, low);
        acc.high = std::max(acc.high, high);
        // The row's vectors stay in registers while each band present takes
        // its accumulators through all of them.
        __m128i s[4], o[4], band[4];
        const int vectors = (width + 15) >> 4;
        for (int i = 0; i < vectors; i++) {
            const bool last = 16 * i + 16 > width;
            const int at = last ? width - 16 : 16 * i;
            s[i] = _mm_loadu_si128((const __m128i*)(deb + at));
            o[i] = _mm_loadu_si128((const __m128i*)(org + at));
            band[i] = _mm_and_si128(_mm_srli_epi16(s[i], 3), band_mask);
            if (last)
                band[i] = _mm_or_si128(band[i], tail_outside);   // band 255 matches none
        }
        for (int b = low; b <= high; b++) {
            const __m128i this_band = _mm_set1_epi8((char)b);
            __m128i c = acc.count8[b], d = acc.diff16[b];
            // A true comparison is -1: maddubs by it gives minus the pair
            // sums, so the source's are subtracted and the deblocked added.
            for (int i = 0; i < vectors; i++) {
                const __m128i m = _mm_cmpeq_epi8(band[i], this_band);
                c = _mm_sub_epi8(c, m);
                d = _mm_add_epi16(d, _mm_sub_epi16(_mm_maddubs_epi16(s[i], m), _mm_maddubs_epi16(o[i], m)));
            }
            acc.count8[b] = c;
            acc.diff16[b] = d;
        }
        steps += vectors;
        if (steps > STEPS_BEFORE_FLUSH - 4) {
            flush(acc);
            steps = 0;
        }
    }
    flush(acc);
    for (int b = acc.low; b <= acc.high; b++) {
        alignas(16) int64_t c[2];
        alignas(16) int32_t d[4];
        _mm_store_si128((__m128i*)c, acc.count64[b]);
        _mm_store_si128((__m128i*)d, acc.diff32[b]);
        count[b] += (int32_t)(c[0] + c[1]);
        diff[b] += d[0] + d[1] + d[2] + d[3];
    }
}

} // namespace
