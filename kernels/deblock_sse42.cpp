// SSE4.2 forms of the deblocking sample filters: the segment's four lines are
// the four lanes of 16-bit vectors, one vector per sample position across the
// edge. The decisions are the portable ones.
#include <nmmintrin.h>

#include <cstring>

#include "kernels/deblock.h"
#include "kernels/kernel_funcs.h"

namespace nuvex {

namespace {

// Positions p3 .. q3 (luma) or p1 .. q1 (chroma, first four used) of the
// segment's four lines, 16 bits a lane.
struct segment {
    // Luma has p3 in v[0] and q0 in v[4]; chroma has p1 in v[0] and q0 in v[2]. The four lines
    // occupy the low four lanes.
    __m128i v[8];
};

// Goes through memcpy so that exactly four bytes are read, at any alignment; the upper four lanes
// become zero.
inline __m128i load4(const uint8_t* p)
{
    int32_t w;
    memcpy(&w, p, 4);
    return _mm_cvtepu8_epi16(_mm_cvtsi32_si128(w));
}

// Narrows the low four lanes to bytes with unsigned saturation and writes exactly four bytes,
// leaving the samples beyond the segment alone.
inline void store4(uint8_t* p, __m128i v)
{
    int32_t w = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    memcpy(p, &w, 4);
}

// Lines of a vertical edge are rows: positions first .. first + count - 1
// (count 4 or 8) lie side by side in each row, so a 4 x count byte block is
// transposed.
void load_rows(segment* s, const uint8_t* first, intptr_t line, int count)
{
    __m128i r[4];
    for (int k = 0; k < 4; k++) {
        // Chroma reads only its four bytes per row, not eight.
        if (count == 8) {
            r[k] = _mm_loadl_epi64((const __m128i*)(first + k * line));
        } else {
            int32_t w;
            memcpy(&w, first + k * line, 4);
            r[k] = _mm_cvtsi32_si128(w);
        }
    }
    const __m128i a = _mm_unpacklo_epi8(r[0], r[1]), b = _mm_unpacklo_epi8(r[2], r[3]);
    alignas(16) int32_t words[8];   // position i: its four lines' samples
    _mm_store_si128((__m128i*)words, _mm_unpacklo_epi16(a, b));
    _mm_store_si128((__m128i*)(words + 4), _mm_unpackhi_epi16(a, b));
    for (int i = 0; i < count; i++)
        s->v[i] = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(words[i]));
}

// Writes positions from .. to of each row back.
void store_rows(const segment* s, uint8_t* first, intptr_t line, int from, int to)
{
    // Packs all eight vectors whatever the range to be written, so each must hold a defined value.
    // lo gets positions 0 to 3, four line samples apiece, and hi positions 4 to 7.
    const __m128i lo = _mm_packus_epi16(_mm_unpacklo_epi64(s->v[0], s->v[1]), _mm_unpacklo_epi64(s->v[2], s->v[3]));
    const __m128i hi = _mm_packus_epi16(_mm_unpacklo_epi64(s->v[4], s->v[5]), _mm_unpacklo_epi64(s->v[6], s->v[7]));
    const __m128i to_lines = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m128i l_lo = _mm_shuffle_epi8(lo, to_lines), l_hi = _mm_shuffle_epi8(hi, to_lines);
    alignas(16) uint8_t rows[2][16];
    _mm_store_si128((__m128i*)rows[0], _mm_unpacklo_epi32(l_lo, l_hi));   // lines 0, 1: 8 positions each
    _mm_store_si128((__m128i*)rows[1], _mm_unpackhi_epi32(l_lo, l_hi));   // lines 2, 3
    for (int k = 0; k < 4; k++)
        memcpy(first + k * line + from, &rows[k >> 1][(k & 1) * 8 + from], (size_t)(to - from + 1));
}

inline __m128i clamp16(__m128i v, __m128i lo, __m128i hi)
{
    return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

// The shift is arithmetic because the normal and chroma filters pass negative sums, which must
// round as the portable >> does.
inline __m128i round_shift(__m128i sum, int bias, int shift)
{
    return _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16((short)bias)), shift);
}

// The same sums as the portable strong filter, four lines at once. The weights add up to at most
// 8, so a sum with its bias is at most 8 * 255 + 4 = 2044 and fits a 16-bit lane. All inputs are
// copied out first because s->v is overwritten as the results appear.
void strong_filter(segment* s, int tc)
{
    const __m128i p3 = s->v[0], p2 = s->v[1], p1 = s->v[2], p0 = s->v[3];
    const __m128i q0 = s->v[4], q1 = s->v[5], q2 = s->v[6], q3 = s->v[7];
    const __m128i t2 = _mm_set1_epi16((short)(2 * tc));
    auto limit = [&](__m128i v, __m128i centre) {
        return clamp16(v, _mm_sub_epi16(centre, t2), _mm_add_epi16(centre, t2));
    };
    const __m128i p0q0 = _mm_add_epi16(p0, q0);
    // 2 p3 + 3 p2 + p1 + p0 + q0
    __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p3, 1), _mm_mullo_epi16(p2, _mm_set1_epi16(3))),
                                _mm_add_epi16(p1, p0q0));
    s->v[1] = limit(round_shift(sum, 4, 3), p2);
    s->v[2] = limit(round_shift(_mm_add_epi16(_mm_add_epi16(p2, p1), p0q0), 2, 2), p1);
    // p2 + 2 (p1 + p0 + q0) + q1; the sum for q0 below mirrors it around the edge.
    sum = _mm_add_epi16(_mm_add_epi16(p2, _mm_slli_epi16(_mm_add_epi16(p1, p0q0), 1)), q1);
    s->v[3] = limit(round_shift(sum, 4, 3), p0);
    sum = _mm_add_epi16(_mm_add_epi16(p1, _mm_slli_epi16(_mm_add_epi16(p0q0, q1), 1)), q2);
    s->v[4] = limit(round_shift(sum, 4, 3), q0);
    s->v[5] = limit(round_shift(_mm_add_epi16(_mm_add_epi16(q2, q1), p0q0), 2, 2), q1);
    sum = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q3, 1), _mm_mullo_epi16(q2, _mm_set1_epi16(3))),
                        _mm_add_epi16(q1, p0q0));
    s->v[6] = limit(round_shift(sum, 4, 3), q2);
}

// Matches the portable normal filter lane by lane. The largest magnitude before the shift is 12 *
// 255 + 8 = 3068, within 16 bits.
void normal_filter(segment* s, int tc, int filter_p1, int filter_q1)
{
    const __m128i p2 = s->v[1], p1 = s->v[2], p0 = s->v[3];
    const __m128i q0 = s->v[4], q1 = s->v[5], q2 = s->v[6];
    const __m128i zero = _mm_setzero_si128(), max = _mm_set1_epi16(255);
    const __m128i vtc = _mm_set1_epi16((short)tc), ntc = _mm_set1_epi16((short)-tc);
    // 9 (q0 - p0) - 3 (q1 - p1)
    __m128i delta = _mm_sub_epi16(_mm_mullo_epi16(_mm_sub_epi16(q0, p0), _mm_set1_epi16(9)),
                                  _mm_mullo_epi16(_mm_sub_epi16(q1, p1), _mm_set1_epi16(3)));
    delta = round_shift(delta, 8, 4);
    // Lines with |delta| >= 10 tc keep every sample.
    const __m128i on = _mm_cmplt_epi16(_mm_abs_epi16(delta), _mm_set1_epi16((short)(10 * tc)));
    // Clamped only after the mask is taken, since the mask tests the raw delta; the p1 and q1
    // corrections below need the clamped value.
    delta = clamp16(delta, ntc, vtc);
    // The portable form returns early for a line that stays off; here every lane is computed and
    // the mask picks the old sample. With tc = 2 a delta of 19 is filtered, clamped to 2, while 20
    // leaves its line unchanged.
    auto keep_off = [&](__m128i filtered, __m128i old) { return _mm_blendv_epi8(old, filtered, on); };
    s->v[3] = keep_off(clamp16(_mm_add_epi16(p0, delta), zero, max), p0);
    s->v[4] = keep_off(clamp16(_mm_sub_epi16(q0, delta), zero, max), q0);
    const __m128i half = _mm_set1_epi16((short)(tc >> 1)), nhalf = _mm_set1_epi16((short)-(tc >> 1));
    const __m128i one = _mm_set1_epi16(1);
    if (filter_p1) {
        __m128i d = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p2, p0), one), 1);
        // Uses the unfiltered p0 and p2 read at the top, not the p0 just stored in s->v[3].
        d = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(d, p1), delta), 1);
        s->v[2] = keep_off(clamp16(_mm_add_epi16(p1, clamp16(d, nhalf, half)), zero, max), p1);
    }
    if (filter_q1) {
        __m128i d = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(q2, q0), one), 1);
        // delta is subtracted on this side because q0 moves opposite to p0.
        d = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(d, q1), delta), 1);
        s->v[5] = keep_off(clamp16(_mm_add_epi16(q1, clamp16(d, nhalf, half)), zero, max), q1);
    }
}

// With p1 = p0 = 80, q0 = q1 = 90 and tc = 3, delta is (40 - 10 + 4) >> 3 = 4, clamped to 3, so p0
// becomes 83 and q0 87.
void chroma_filter(segment* s, int tc)
{
    const __m128i p1 = s->v[0], p0 = s->v[1], q0 = s->v[2], q1 = s->v[3];
    const __m128i zero = _mm_setzero_si128(), max = _mm_set1_epi16(255);
    __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    delta = clamp16(round_shift(delta, 4, 3), _mm_set1_epi16((short)-tc), _mm_set1_epi16((short)tc));
    s->v[1] = clamp16(_mm_add_epi16(p0, delta), zero, max);
    s->v[2] = clamp16(_mm_sub_epi16(q0, delta), zero, max);
}

void deblock_luma_sse42(uint8_t* q, intptr_t step, intptr_t line, int beta, int tc)
{
    // Decided on the samples in place, before any vector load, so a segment that stays off costs
    // no transpose.
    const luma_edge_decision d = deblock_luma_decide(q, step, line, beta, tc);
    if (d.mode == DEBLOCK_LUMA_OFF)
        return;
    if (step != 1 && line != 1) {
        deblock_luma(q, step, line, beta, tc);   // no layout the encoder uses
        return;
    }
    segment s;
    // With step 1 the samples across the edge are neighbours in memory and need a transpose;
    // otherwise line is 1 and each position is already four adjacent bytes.
    const bool rows = step == 1;
    if (rows)
        load_rows(&s, q - 4, line, 8);
    else
        for (int i = 0; i < 8; i++)
            s.v[i] = load4(q + (i - 4) * step);   // line == 1: the four lines side by side
    if (d.mode == DEBLOCK_LUMA_STRONG)
        strong_filter(&s, tc);
    else
        normal_filter(&s, tc, d.filter_p1, d.filter_q1);
    // Writes back p2 to q2 only; p3 and q3 are inputs. Positions the chosen filter did not change
    // get their loaded values again.
    if (rows)
        store_rows(&s, q - 4, line, 1, 6);
    else
        for (int i = 1; i < 7; i++)
            store4(q + (i - 4) * step, s.v[i]);
}

void deblock_chroma_sse42(uint8_t* q, intptr_t step, intptr_t line, int tc)
{
    if (step != 1 && line != 1) {
        deblock_chroma(q, step, line, tc);
        return;
    }
    segment s;
    const bool rows = step == 1;
    if (rows)
        load_rows(&s, q - 2, line, 4);
    else
        for (int i = 0; i < 4; i++)
            s.v[i] = load4(q + (i - 2) * step);
    chroma_filter(&s, tc);
    if (rows) {
        // load_rows filled only four vectors, but store_rows packs eight; the zeros are never
        // written out, as the range ends at position 2.
        for (int i = 4; i < 8; i++)
            s.v[i] = _mm_setzero_si128();
        store_rows(&s, q - 2, line, 1, 2);
    } else {
        store4(q - step, s.v[1]);
        store4(q, s.v[2]);
    }
}

} // namespace

// Sets these two slots and touches no other slot of the table.
void deblock_install_sse42(kernel_funcs* k)
{
    k->deblock_luma = deblock_luma_sse42;
    k->deblock_chroma = deblock_chroma_sse42;
}

}  // namespace nuvex
