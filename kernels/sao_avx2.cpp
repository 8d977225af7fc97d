// AVX2 forms of the SAO kernels: thirty-two samples a step, the byte
// look-ups of the SSE4.2 forms with their tables in both 128-bit halves.
// A row's last samples come in one more vector ending at the row's end, as
// in the SSE4.2 forms; blocks narrower than 32 take their 128-bit routines.
#include <immintrin.h>

#include <algorithm>

#include "kernels/kernel_funcs.h"
#include "kernels/sao.h"
#include "kernels/sao_simd.h"

namespace {

inline __m256i biased(__m256i v)
{
    return _mm256_xor_si256(v, _mm256_set1_epi8((char)0x80));
}

// s + offset (signed bytes), limited to 0 .. 255; the unpacks and the pack
// work within each half, so the order comes back unchanged.
inline __m256i add_offsets(__m256i s, __m256i offset)
{
    const __m256i zero = _mm256_setzero_si256(), sign = _mm256_cmpgt_epi8(zero, offset);
    const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(offset, sign));
    const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(offset, sign));
    return _mm256_packus_epi16(lo, hi);
}

inline __m256i sign_of_difference(__m256i s_biased, __m256i n)
{
    const __m256i nb = biased(n);
    return _mm256_sub_epi8(_mm256_cmpgt_epi8(nb, s_biased), _mm256_cmpgt_epi8(s_biased, nb));
}

inline __m256i load(const uint8_t* p)
{
    return _mm256_loadu_si256((const __m256i*)p);
}

inline __m256i broadcast(const int8_t* p)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)p));
}

// The lanes of a row's last vector that the vector before it counted, -1.
inline __m256i lanes_counted_before(int width)
{
    const int tail = width & 31;
    alignas(32) int8_t lanes[32];
    for (int i = 0; i < 32; i++)
        lanes[i] = tail && i < 32 - tail ? -1 : 0;
    return _mm256_load_si256((const __m256i*)lanes);
}

inline int32_t sum_epi32(__m256i v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x55));
    return _mm_cvtsi128_si32(s);
}

inline int32_t sum_epi64(__m256i v)
{
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
    return (int32_t)_mm_cvtsi128_si64(s);
}

void sao_edge_avx2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                   int height, int eo_class, const int8_t offsets[4])
{
    if (width < 32) {
        sao_edge_128(dst, dst_stride, src, src_stride, width, height, eo_class, offsets);
        return;
    }
    const intptr_t a = sao_edge_neighbours[eo_class][0][0] + sao_edge_neighbours[eo_class][0][1] * src_stride;
    const intptr_t b = sao_edge_neighbours[eo_class][1][0] + sao_edge_neighbours[eo_class][1][1] * src_stride;
    // Offset by edgeIdx (2 + the two signs): categories 1, 2, 0, 3, 4.
    const int8_t table[16] = {offsets[0], offsets[1], 0, offsets[2], offsets[3]};
    const __m256i offset_of = broadcast(table), two = _mm256_set1_epi8(2);
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < width; x += 32) {
            const int at = std::min(x, width - 32);   // dst is not src: samples done twice come out the same
            const __m256i s = load(src + at), sb = biased(s);
            const __m256i idx = _mm256_add_epi8(_mm256_add_epi8(two, sign_of_difference(sb, load(src + at + a))),
                                                sign_of_difference(sb, load(src + at + b)));
            _mm256_storeu_si256((__m256i*)(dst + at), add_offsets(s, _mm256_shuffle_epi8(offset_of, idx)));
        }
}

void sao_band_avx2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                   int height, int band_position, const int8_t offsets[4])
{
    if (width < 32) {
        sao_band_128(dst, dst_stride, src, src_stride, width, height, band_position, offsets);
        return;
    }
    int8_t table[32] = {};
    for (int k = 0; k < 4; k++)
        table[(k + band_position) & 31] = offsets[k];
    const __m256i low_bands = broadcast(table), high_bands = broadcast(table + 16);
    const __m256i band_mask = _mm256_set1_epi8(31), high_bit = _mm256_set1_epi8(16);
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < width; x += 32) {
            const int at = std::min(x, width - 32);
            const __m256i s = load(src + at);
            const __m256i band = _mm256_and_si256(_mm256_srli_epi16(s, 3), band_mask);
            const __m256i low = _mm256_shuffle_epi8(low_bands, band), high = _mm256_shuffle_epi8(high_bands, band);
            const __m256i is_high = _mm256_cmpeq_epi8(_mm256_and_si256(band, high_bit), high_bit);
            _mm256_storeu_si256((__m256i*)(dst + at), add_offsets(s, _mm256_blendv_epi8(low, high, is_high)));
        }
}

void sao_edge_stats_avx2(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                         int width, int height, int32_t count[4][5], int32_t diff[4][5])
{
    // Rows of 32 to 64 samples: two steps a row, so 16-bit row sums of pairs
    // (at most 2 x 510) cannot overflow.
    if (width < 32 || width > 64) {
        sao_edge_stats_128(deb, deb_stride, org, org_stride, width, height, count, diff);
        return;
    }
    intptr_t na[4], nb[4];
    sao_neighbour_offsets(deb_stride, na, nb);
    const __m256i two = _mm256_set1_epi8(2), one8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    // Categories 1 .. 4 are edgeIdx 0, 1, 3, 4; category 0 (edgeIdx 2) is
    // what the others leave of the totals, and takes the lanes counted before.
    const __m256i edge_index[4] = {_mm256_set1_epi8(0), _mm256_set1_epi8(1), _mm256_set1_epi8(3),
                                   _mm256_set1_epi8(4)};
    const __m256i counted_before = lanes_counted_before(width), none = zero;
    __m256i sums[4][4], counts[4][4], total = zero;
    for (int e = 0; e < 4; e++)
        for (int k = 0; k < 4; k++)
            sums[e][k] = counts[e][k] = zero;
    int samples = 0;
    for (int y = 0; y < height; y++, deb += deb_stride, org += org_stride) {
        for (int e = 0; e < 4; e++) {
            __m256i row_counts[4], row_org[4], row_deb[4];
            for (int k = 0; k < 4; k++)
                row_counts[k] = row_org[k] = row_deb[k] = zero;
            for (int x = 0; x < width; x += 32) {
                const bool last = x + 32 > width;
                const int at = last ? width - 32 : x;
                const __m256i skip = last ? counted_before : none;
                const __m256i s = load(deb + at), o = load(org + at);
                if (e == 0) {   // the totals, for category 0
                    const __m256i lo = _mm256_sub_epi16(_mm256_unpacklo_epi8(o, zero), _mm256_unpacklo_epi8(s, zero));
                    const __m256i hi = _mm256_sub_epi16(_mm256_unpackhi_epi8(o, zero), _mm256_unpackhi_epi8(s, zero));
                    const __m256i d_lo = _mm256_andnot_si256(_mm256_unpacklo_epi8(skip, skip), lo);
                    const __m256i d_hi = _mm256_andnot_si256(_mm256_unpackhi_epi8(skip, skip), hi);
                    total = _mm256_add_epi32(total, _mm256_madd_epi16(_mm256_add_epi16(d_lo, d_hi), ones16));
                }
                const __m256i sb = biased(s);
                const __m256i sign_a = sign_of_difference(sb, load(deb + at + na[e]));
                const __m256i sign_b = sign_of_difference(sb, load(deb + at + nb[e]));
                const __m256i idx = _mm256_blendv_epi8(_mm256_add_epi8(_mm256_add_epi8(two, sign_a), sign_b), two, skip);
                for (int k = 0; k < 4; k++) {
                    const __m256i m = _mm256_cmpeq_epi8(idx, edge_index[k]);
                    const __m256i m01 = _mm256_and_si256(m, one8);
                    row_counts[k] = _mm256_sub_epi8(row_counts[k], m);
                    row_org[k] = _mm256_add_epi16(row_org[k], _mm256_maddubs_epi16(o, m01));
                    row_deb[k] = _mm256_add_epi16(row_deb[k], _mm256_maddubs_epi16(s, m01));
                }
            }
            for (int k = 0; k < 4; k++) {
                counts[e][k] = _mm256_add_epi64(counts[e][k], _mm256_sad_epu8(row_counts[k], zero));
                sums[e][k] = _mm256_add_epi32(sums[e][k],
                                              _mm256_madd_epi16(_mm256_sub_epi16(row_org[k], row_deb[k]), ones16));
            }
        }
        samples += width;
    }
    const int error = sum_epi32(total);
    int32_t counted[4][4], summed[4][4];
    for (int e = 0; e < 4; e++)
        for (int k = 0; k < 4; k++) {
            counted[e][k] = sum_epi64(counts[e][k]);
            summed[e][k] = sum_epi32(sums[e][k]);
        }
    sao_edge_stats_add(counted, summed, samples, error, count, diff);
}

namespace {

// The limits of the 128-bit form (VECTOR_BANDS, STEPS_BEFORE_FLUSH) hold.
struct band_accumulators_256 {
    __m256i count8[32], diff16[32], count64[32], diff32[32];
    int low = 32, high = -1;   // the bands touched so far
};

void flush(band_accumulators_256& acc)
{
    const __m256i zero = _mm256_setzero_si256(), ones16 = _mm256_set1_epi16(1);
    for (int b = acc.low; b <= acc.high; b++) {
        acc.count64[b] = _mm256_add_epi64(acc.count64[b], _mm256_sad_epu8(acc.count8[b], zero));
        acc.diff32[b] = _mm256_add_epi32(acc.diff32[b], _mm256_madd_epi16(acc.diff16[b], ones16));
        acc.count8[b] = acc.diff16[b] = zero;
    }
}

// The smallest (or largest) byte of v.
template <bool Largest>
inline int extreme_byte(__m256i v)
{
    auto pick = [](__m128i x, __m128i y) { return Largest ? _mm_max_epu8(x, y) : _mm_min_epu8(x, y); };
    __m128i m = pick(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = pick(m, _mm_srli_si128(m, 8));
    m = pick(m, _mm_srli_si128(m, 4));
    m = pick(m, _mm_srli_si128(m, 2));
    m = pick(m, _mm_srli_si128(m, 1));
    return _mm_cvtsi128_si32(m) & 255;
}

} // namespace

void sao_band_stats_avx2(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                         int width, int height, int32_t count[32], int32_t diff[32])
{
    if (width < 32 || width > 64) {
        sao_band_stats_128(deb, deb_stride, org, org_stride, width, height, count, diff);
        return;
    }
    band_accumulators_256 acc;
    const __m256i zero = _mm256_setzero_si256();
    for (int b = 0; b < 32; b++)
        acc.count8[b] = acc.diff16[b] = acc.count64[b] = acc.diff32[b] = zero;
    const __m256i counted_before = lanes_counted_before(width), band_mask = _mm256_set1_epi8(31);
    const int vectors = (width + 31) >> 5;
    int steps = 0;
    for (int y = 0; y < height; y++, deb += deb_stride, org += org_stride) {
        __m256i s[2], o[2], band[2];
        for (int i = 0; i < vectors; i++) {
            const bool last = 32 * i + 32 > width;
            const int at = last ? width - 32 : 32 * i;
            s[i] = load(deb + at);
            o[i] = load(org + at);
            band[i] = _mm256_and_si256(_mm256_srli_epi16(s[i], 3), band_mask);
            if (last)
                band[i] = _mm256_or_si256(band[i], counted_before);   // band 255 matches none
        }
        const __m256i lo = vectors == 2 ? _mm256_min_epu8(s[0], s[1]) : s[0];
        const __m256i hi = vectors == 2 ? _mm256_max_epu8(s[0], s[1]) : s[0];
        const int low = extreme_byte<false>(lo) >> 3, high = extreme_byte<true>(hi) >> 3;
        if (high - low >= VECTOR_BANDS) {
            sao_band_stats(deb, deb_stride, org, org_stride, width, 1, count, diff);
            continue;
        }
        acc.low = std::min(acc.low, low);
        acc.high = std::max(acc.high, high);
        for (int b = low; b <= high; b++) {
            const __m256i this_band = _mm256_set1_epi8((char)b);
            __m256i c = acc.count8[b], d = acc.diff16[b];
            // maddubs by a true comparison (-1) gives minus the pair sums.
            for (int i = 0; i < vectors; i++) {
                const __m256i m = _mm256_cmpeq_epi8(band[i], this_band);
                c = _mm256_sub_epi8(c, m);
                d = _mm256_add_epi16(d, _mm256_sub_epi16(_mm256_maddubs_epi16(s[i], m), _mm256_maddubs_epi16(o[i], m)));
            }
            acc.count8[b] = c;
            acc.diff16[b] = d;
        }
        steps += vectors;
        if (steps > STEPS_BEFORE_FLUSH - 2) {
            flush(acc);
            steps = 0;
        }
    }
    flush(acc);
    for (int b = acc.low; b <= acc.high; b++) {
        count[b] += sum_epi64(acc.count64[b]);
        diff[b] += sum_epi32(acc.diff32[b]);
    }
}

} // namespace

void sao_install_avx2(kernel_funcs* k)
{
    k->sao_band = sao_band_avx2;
    k->sao_edge = sao_edge_avx2;
    k->sao_band_stats = sao_band_stats_avx2;
    k->sao_edge_stats = sao_edge_stats_avx2;
}
