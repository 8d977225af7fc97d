// SSE4.2 forms of the SAO kernels: sixteen samples a step, the category or
// band of each sample looked up with byte shuffles; the rest of each row goes
// through the portable row functions.
#include <nmmintrin.h>

#include "kernels/kernels_sse42.h"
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

} // namespace

void sao_edge_sse42(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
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
        }
        if (x < width)
            sao_edge_row(dst, src, src_stride, x, width, eo_class, offsets);
    }
}

void sao_band_sse42(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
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
        }
        if (x < width)
            sao_band_row(dst, src, x, width, band_position, offsets);
    }
}
