// The 128-bit routines of the intra predictors (planar, DC and the 33
// angular modes, with the luma boundary filters), shared by the SSE4.2 set
// and the AVX2 set, which replaces only the lines of 16 samples and more.
// Included only by intra_pred_sse42.cpp and intra_pred_avx2.cpp, each
// compiled for its instruction set, so everything here has internal linkage.
//
// Angular modes work on the main reference narrowed to bytes in a stack
// array: the two-tap interpolation ((32 - f) * a + f * b + 16) >> 5 is one
// unsigned-by-signed byte multiply-add of interleaved neighbours against the
// weight pair (32 - f, f), at most 32 * 255 + 16 in a 16-bit lane. With f = 0
// the same formula gives a itself, so whole-sample lines need no branch.
// Horizontal modes are predicted as vertical lines into a stack block and
// transposed on the way out.
#pragma once

#include <smmintrin.h>

#include <cstring>

#include "encoder/worker.h"
#include "kernels/intra_pred.h"

namespace nuvex {

namespace {

inline __m128i load16(const void* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}

inline __m128i load8(const void* p)
{
    return _mm_loadl_epi64((const __m128i*)p);
}

inline void store16(void* p, __m128i v)
{
    _mm_storeu_si128((__m128i*)p, v);
}

inline void store8(void* p, __m128i v)
{
    _mm_storel_epi64((__m128i*)p, v);
}

inline void store4(uint8_t* p, __m128i v)
{
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}

// Writes the first n bytes of v (n = 4, 8 or 16).
inline void store_row(uint8_t* p, __m128i v, int n)
{
    if (n == 4)
        store4(p, v);
    else if (n == 8)
        store8(p, v);
    else
        store16(p, v);
}

constexpr int log2_of(int n)
{
    return n <= 1 ? 0 : 1 + log2_of(n / 2);
}

inline bool is_block_side(int n)
{
    return n == 4 || n == 8 || n == 16 || n == 32 || n == 64;
}

// ---- Planar ----
// Row y, column x: (N - 1 - y) * top[x] + (y + 1) * bottom_left, kept per
// column and stepped by bottom_left - top[x] from row to row, plus
// (x + 1) * top_right + N and (N - 1 - x) * left[y]. The sum before the shift
// is at most 2N * 255 + N = 32704 for N = 64, so 16-bit lanes hold it.

inline void planar_4(uint8_t* dst, int stride, const int16_t* corner)
{
    const __m128i top = _mm_unpacklo_epi64(load8(corner + 1), load8(corner + 1));
    const __m128i step = _mm_sub_epi16(_mm_set1_epi16(corner[-5]), top);
    const __m128i v01 = _mm_add_epi16(_mm_slli_epi16(top, 2), _mm_unpacklo_epi64(step, _mm_add_epi16(step, step)));
    const __m128i v23 = _mm_add_epi16(v01, _mm_add_epi16(step, step));
    const __m128i h = _mm_add_epi16(_mm_mullo_epi16(_mm_setr_epi16(1, 2, 3, 4, 1, 2, 3, 4), _mm_set1_epi16(corner[5])),
                                    _mm_set1_epi16(4));
    const __m128i w = _mm_setr_epi16(3, 2, 1, 0, 3, 2, 1, 0);
    // corner[-4 .. -1] = left[3], left[2], left[1], left[0]: spread left[0] and
    // left[1] over the two rows of the first vector, left[2], left[3] over
    // the second.
    const __m128i left = load8(corner - 4);
    const __m128i l01 = _mm_shuffle_epi8(left, _mm_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 4, 5, 4, 5, 4, 5, 4, 5));
    const __m128i l23 = _mm_shuffle_epi8(left, _mm_setr_epi8(2, 3, 2, 3, 2, 3, 2, 3, 0, 1, 0, 1, 0, 1, 0, 1));
    const __m128i r01 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v01, h), _mm_mullo_epi16(w, l01)), 3);
    const __m128i r23 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v23, h), _mm_mullo_epi16(w, l23)), 3);
    const __m128i p = _mm_packus_epi16(r01, r23);
    store4(dst, p);
    store4(dst + stride, _mm_srli_si128(p, 4));
    store4(dst + 2 * stride, _mm_srli_si128(p, 8));
    store4(dst + 3 * stride, _mm_srli_si128(p, 12));
}

template <int N>
inline void planar_n(uint8_t* dst, int stride, const int16_t* corner)
{
    constexpr int C = N / 8, S = log2_of(N);
    const int16_t* top = corner + 1;
    const __m128i top_right = _mm_set1_epi16(top[N]);
    const __m128i bottom_left = _mm_set1_epi16(corner[-1 - N]);
    __m128i v[C], step[C], h[C], w[C];
    for (int c = 0; c < C; c++) {
        const __m128i t = load16(top + 8 * c);
        const __m128i x = _mm_add_epi16(_mm_set1_epi16((int16_t)(8 * c)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
        v[c] = _mm_slli_epi16(t, S);
        step[c] = _mm_sub_epi16(bottom_left, t);
        h[c] = _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), top_right), _mm_set1_epi16(N));
        w[c] = _mm_sub_epi16(_mm_set1_epi16(N - 1), x);
    }
    for (int y = 0; y < N; y++, dst += stride) {
        const __m128i left = _mm_set1_epi16(corner[-1 - y]);
        __m128i r[C];
        for (int c = 0; c < C; c++) {
            v[c] = _mm_add_epi16(v[c], step[c]);
            r[c] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v[c], h[c]), _mm_mullo_epi16(w[c], left)), S + 1);
        }
        if constexpr (N == 8) {
            store8(dst, _mm_packus_epi16(r[0], r[0]));
        } else {
            for (int c = 0; c < C; c += 2)
                store16(dst + 8 * c, _mm_packus_epi16(r[c], r[c + 1]));
        }
    }
}

// ---- DC ----

// Sum of top[0 .. n - 1] and left[0 .. n - 1] in 16-bit lanes: at most
// 2 * 64 * 255 = 32640.
inline int dc_sum(const int16_t* corner, int n)
{
    __m128i s;
    if (n == 4) {
        s = _mm_add_epi16(load8(corner + 1), load8(corner - 4));
    } else {
        s = _mm_setzero_si128();
        for (int x = 0; x < n; x += 8)
            s = _mm_add_epi16(s, _mm_add_epi16(load16(corner + 1 + x), load16(corner - n + x)));
    }
    s = _mm_madd_epi16(s, _mm_set1_epi16(1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x55));
    return _mm_cvtsi128_si32(s);
}

inline void predict_dc(const ctu_info* ctu, uint8_t* dst, int stride, const int16_t* corner, int n, int edge_filters)
{
    // Both sides are always available to the encoder's callers; the one-side
    // and no-side averages are left to the portable dc_value.
    int dc;
    if (ctu->dc_top_available && ctu->dc_left_available)
        dc = (dc_sum(corner, n) + n) >> (log2_of(n) + 1);
    else
        dc = dc_value(corner, n, n, ctu->dc_top_available, ctu->dc_left_available);

    const __m128i fill = _mm_set1_epi8((char)dc);
    const bool filtered = edge_filters && n < 32;
    for (int y = filtered ? 1 : 0; y < n; y++)
        for (int x = 0; x < n; x += 16)
            store_row(dst + y * stride + x, fill, n);
    if (!filtered)
        return;
    // First row (top[x] + 3 dc + 2) >> 2 with its corner sample from both
    // sides, first column (left[y] + 3 dc + 2) >> 2.
    const __m128i dc3 = _mm_set1_epi16((int16_t)(3 * dc + 2));
    __m128i row = _mm_srli_epi16(_mm_add_epi16(load16(corner + 1), dc3), 2);
    __m128i row_hi = row;
    if (n == 16)
        row_hi = _mm_srli_epi16(_mm_add_epi16(load16(corner + 9), dc3), 2);
    row = _mm_packus_epi16(row, row_hi);
    row = _mm_insert_epi8(row, (corner[-1] + corner[1] + 2 * dc + 2) >> 2, 0);
    store_row(dst, row, n);
    for (int y = 1; y < n; y++)
        dst[y * stride] = (uint8_t)((corner[-1 - y] + 3 * dc + 2) >> 2);
}

// ---- Angular ----

inline uint8_t clip_sample(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Modes 10 and 26: every line is a copy of the main reference; for luma up
// to 16x16 the first sample of each line follows the side reference.
inline void predict_pure(uint8_t* dst, int stride, const int16_t* corner, int n, bool vertical, bool filtered)
{
    if (vertical) {
        __m128i top[4];
        const int chunks = n < 16 ? 1 : n / 16;
        for (int c = 0; c < chunks; c++)
            top[c] = _mm_packus_epi16(load16(corner + 1 + 16 * c),
                                      n > 8 ? load16(corner + 9 + 16 * c) : _mm_setzero_si128());
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x += 16)
                store_row(dst + y * stride + x, top[x / 16], n);
        if (filtered)
            for (int y = 0; y < n; y++)
                dst[y * stride] = clip_sample(corner[1] + ((corner[-1 - y] - corner[0]) >> 1));
        return;
    }
    for (int y = filtered ? 1 : 0; y < n; y++) {
        const __m128i fill = _mm_set1_epi8((char)corner[-1 - y]);
        for (int x = 0; x < n; x += 16)
            store_row(dst + y * stride + x, fill, n);
    }
    if (filtered) {
        // Row 0: left[0] + ((top[x] - corner) >> 1), clipped by the pack.
        const __m128i base = _mm_set1_epi16(corner[-1]);
        const __m128i c0 = _mm_set1_epi16(corner[0]);
        const __m128i lo = _mm_add_epi16(base, _mm_srai_epi16(_mm_sub_epi16(load16(corner + 1), c0), 1));
        __m128i hi = lo;
        if (n == 16)
            hi = _mm_add_epi16(base, _mm_srai_epi16(_mm_sub_epi16(load16(corner + 9), c0), 1));
        store_row(dst, _mm_packus_epi16(lo, hi), n);
    }
}

// The main reference as bytes, m[0] = corner, m[k] = corner[dir * k]; for a
// negative angle extended below 0 with the side reference projected by the
// inverse angle. The 16-byte loads of short lines and the b operand of
// whole-sample lines read up to 16 bytes past the last sample, into lanes
// that are dropped or weighted 0; those bytes are zeroed so that nothing
// undefined is read at all (memory checkers stay quiet).
inline void build_main(uint8_t* m, const int16_t* corner, bool vertical, int angle, int inv, int n)
{
    const int count = angle < 0 ? (n < 8 ? 8 : n) : 2 * n;
    m[0] = (uint8_t)corner[0];
    if (vertical) {
        for (int j = 0; j < count; j += 8) {
            const __m128i v = load16(corner + 1 + j);
            store8(m + 1 + j, _mm_packus_epi16(v, v));
        }
    } else {
        const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        for (int j = 0; j < count; j += 8) {
            const __m128i v = load16(corner - 8 - j);
            store8(m + 1 + j, _mm_shuffle_epi8(_mm_packus_epi16(v, v), reverse));
        }
    }
    store16(m + 1 + count, _mm_setzero_si128());
    if (angle < 0) {
        const int dir = vertical ? 1 : -1;
        const int reach = (n * angle) >> 5;
        int sum = 128;
        for (int k = -1; k > reach; k--) {
            sum += inv;
            m[k] = (uint8_t)corner[-dir * (sum >> 8)];
        }
    }
}

// Weight pair (32 - f, f) of line k and the start of its reference run.
struct line_pos {
    const uint8_t* ref;
    __m128i weights;
};

inline line_pos line_at(const uint8_t* m, int angle, int k)
{
    const int pos = (k + 1) * angle;
    const int f = pos & 31;
    return {m + (pos >> 5) + 1, _mm_set1_epi16((int16_t)((f << 8) | (32 - f)))};
}

inline __m128i interpolate(__m128i pairs, __m128i weights)
{
    return _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(pairs, weights), _mm_set1_epi16(16)), 5);
}

// Eight neighbour pairs (ref[l], ref[l + 1]) of a line from one load.
inline __m128i pairs_8(const uint8_t* ref)
{
    const __m128i v = load16(ref);
    return _mm_unpacklo_epi8(v, _mm_srli_si128(v, 1));
}

// 4x4 blocks interpolate from a register rather than from the byte array:
// the main reference m[-4 .. 11] (byte j holds m[j - 4]) is narrowed and
// gathered in place, and each pair of lines takes its neighbour pairs with
// one byte shuffle. Lines read m[-3 .. 8]; m[9 ..] is zero as in build_main
// (read only with weight 0).
inline __m128i main_4(const int16_t* corner, bool vertical, int angle, int inv)
{
    __m128i r;
    if (vertical) {
        r = _mm_slli_si128(_mm_packus_epi16(load16(corner), _mm_setzero_si128()), 4);   // m[0 .. 7] = corner[0 .. 7]
    } else {
        // m[k] = corner[-k]: corner[-7 .. 0] narrowed and reversed into bytes 4 .. 11.
        const __m128i reverse = _mm_setr_epi8(-1, -1, -1, -1, 7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1);
        r = _mm_shuffle_epi8(_mm_packus_epi16(load16(corner - 7), _mm_setzero_si128()), reverse);
    }
    const int dir = vertical ? 1 : -1;
    if (angle > 0)
        return _mm_insert_epi8(r, corner[8 * dir], 12);
    // The side reference projected by the inverse angle onto m[-1 .. reach + 1].
    const int reach = (4 * angle) >> 5;
    int sum = 128 + inv;
    if (reach < -1)
        r = _mm_insert_epi8(r, corner[-dir * (sum >> 8)], 3);
    sum += inv;
    if (reach < -2)
        r = _mm_insert_epi8(r, corner[-dir * (sum >> 8)], 2);
    sum += inv;
    if (reach < -3)
        r = _mm_insert_epi8(r, corner[-dir * (sum >> 8)], 1);
    return r;
}

inline void angular_4_direct(uint8_t* dst, int stride, const int16_t* corner, bool vertical, int angle,
                                    int inv)
{
    const __m128i m = main_4(corner, vertical, angle, inv);
    const __m128i taps = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 0, 1, 1, 2, 2, 3, 3, 4);
    __m128i r[2];
    for (int k = 0; k < 4; k += 2) {
        const int pa = (k + 1) * angle, pb = (k + 2) * angle;
        // Line k starts at m[(pos >> 5) + 1], byte (pos >> 5) + 5 of the register.
        const __m128i start = _mm_unpacklo_epi64(_mm_set1_epi8((char)((pa >> 5) + 5)), _mm_set1_epi8((char)((pb >> 5) + 5)));
        const __m128i wa = _mm_set1_epi16((int16_t)(((pa & 31) << 8) | (32 - (pa & 31))));
        const __m128i wb = _mm_set1_epi16((int16_t)(((pb & 31) << 8) | (32 - (pb & 31))));
        r[k / 2] = interpolate(_mm_shuffle_epi8(m, _mm_add_epi8(taps, start)), _mm_unpacklo_epi64(wa, wb));
    }
    __m128i p = _mm_packus_epi16(r[0], r[1]);
    if (!vertical)
        p = _mm_shuffle_epi8(p, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    store4(dst, p);
    store4(dst + stride, _mm_srli_si128(p, 4));
    store4(dst + 2 * stride, _mm_srli_si128(p, 8));
    store4(dst + 3 * stride, _mm_srli_si128(p, 12));
}

// 8x8 blocks likewise: the main reference m[-8 .. 23] in two registers, lo
// (byte j holds m[j - 8]) and hi (m[j + 8]). Lines read m[-7 .. 16]; m[17 ..]
// is zero as in build_main.
struct main_8 {
    __m128i lo, hi;
};

inline main_8 gather_main_8(const int16_t* corner, bool vertical, int angle, int inv)
{
    const __m128i zero = _mm_setzero_si128();
    main_8 m;
    const int dir = vertical ? 1 : -1;
    if (vertical) {
        m.lo = _mm_slli_si128(_mm_packus_epi16(load16(corner), zero), 8);   // m[0 .. 7] = corner[0 .. 7]
        m.hi = angle > 0 ? _mm_packus_epi16(load16(corner + 8), _mm_cvtsi32_si128(corner[16]))
                         : _mm_cvtsi32_si128(corner[8]);
    } else {
        // m[k] = corner[-k]: runs of eight narrowed and reversed.
        const __m128i reverse_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m128i reverse_lo = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1);
        m.lo = _mm_shuffle_epi8(_mm_packus_epi16(load16(corner - 7), zero), reverse_hi);
        m.hi = angle > 0 ? _mm_insert_epi8(_mm_shuffle_epi8(_mm_packus_epi16(load16(corner - 15), zero), reverse_lo),
                                           corner[-16], 8)
                         : _mm_cvtsi32_si128(corner[-8]);
    }
    if (angle < 0) {
        // The side reference projected by the inverse angle onto m[-1 .. reach + 1],
        // bytes 7 .. of lo, gathered in a scalar.
        const int reach = (8 * angle) >> 5;
        uint64_t side = 0;
        int sum = 128;
        for (int k = -1; k > reach; k--) {
            sum += inv;
            side |= (uint64_t)(uint8_t)corner[-dir * (sum >> 8)] << (8 * (8 + k));
        }
        m.lo = _mm_or_si128(m.lo, _mm_cvtsi64_si128((long long)side));
    }
    return m;
}

// Line of an 8x8 block whose reference starts at m[(pos >> 5) + 1]: eight
// neighbour pairs, from lo for indices below 16 and from hi above (a byte
// shuffle gives zero for indices with the top bit set).
inline __m128i interpolate_8(const main_8& m, int pos)
{
    const __m128i taps = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
    const __m128i index = _mm_add_epi8(taps, _mm_set1_epi8((char)((pos >> 5) + 9)));
    const __m128i from_lo = _mm_shuffle_epi8(m.lo, _mm_or_si128(index, _mm_cmpgt_epi8(index, _mm_set1_epi8(15))));
    const __m128i from_hi = _mm_shuffle_epi8(m.hi, _mm_sub_epi8(index, _mm_set1_epi8(16)));
    const int f = pos & 31;
    return interpolate(_mm_or_si128(from_lo, from_hi), _mm_set1_epi16((int16_t)((f << 8) | (32 - f))));
}

// The eight lines of an 8x8 block, p[j] holding line 2j in its low half and
// line 2j + 1 in its high half: rows of a vertical mode, columns of a
// horizontal one.
inline void store_lines_8(uint8_t* dst, int stride, __m128i p[4], bool vertical)
{
    if (!vertical) {
        // Byte transpose: interleave the two lines of each vector, then
        // gather 2, 4 and 8 lines per row element.
        const __m128i il = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
        const __m128i a0 = _mm_shuffle_epi8(p[0], il), a1 = _mm_shuffle_epi8(p[1], il);
        const __m128i a2 = _mm_shuffle_epi8(p[2], il), a3 = _mm_shuffle_epi8(p[3], il);
        const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
        const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
        p[0] = _mm_unpacklo_epi32(b0, b2);
        p[1] = _mm_unpackhi_epi32(b0, b2);
        p[2] = _mm_unpacklo_epi32(b1, b3);
        p[3] = _mm_unpackhi_epi32(b1, b3);
    }
    for (int j = 0; j < 4; j++) {
        store8(dst + 2 * j * stride, p[j]);
        store8(dst + (2 * j + 1) * stride, _mm_unpackhi_epi64(p[j], p[j]));
    }
}

inline void angular_8(uint8_t* dst, int stride, const int16_t* corner, bool vertical, int angle, int inv)
{
    const main_8 m = gather_main_8(corner, vertical, angle, inv);
    // p[j]: line 2j in the low half, line 2j + 1 in the high half.
    __m128i p[4];
    for (int k = 0; k < 8; k += 2)
        p[k / 2] = _mm_packus_epi16(interpolate_8(m, (k + 1) * angle), interpolate_8(m, (k + 2) * angle));
    store_lines_8(dst, stride, p, vertical);
}

// r[i] holds row i of a 16x16 byte tile; afterwards r[j] holds column j.
inline void transpose_16x16(__m128i* r)
{
    __m128i a[16], b[16], c[16];
    for (int i = 0; i < 8; i++) {
        a[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);       // columns 0 .. 7 of rows 2i, 2i + 1
        a[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);   // columns 8 .. 15
    }
    for (int g = 0; g < 4; g++) {   // rows 4g .. 4g + 3, columns 4q .. 4q + 3 in b[4g + q]
        b[4 * g] = _mm_unpacklo_epi16(a[4 * g], a[4 * g + 2]);
        b[4 * g + 1] = _mm_unpackhi_epi16(a[4 * g], a[4 * g + 2]);
        b[4 * g + 2] = _mm_unpacklo_epi16(a[4 * g + 1], a[4 * g + 3]);
        b[4 * g + 3] = _mm_unpackhi_epi16(a[4 * g + 1], a[4 * g + 3]);
    }
    for (int h = 0; h < 2; h++)     // rows 8h .. 8h + 7, columns 2m, 2m + 1 in c[8h + m]
        for (int q = 0; q < 4; q++) {
            c[8 * h + 2 * q] = _mm_unpacklo_epi32(b[8 * h + q], b[8 * h + 4 + q]);
            c[8 * h + 2 * q + 1] = _mm_unpackhi_epi32(b[8 * h + q], b[8 * h + 4 + q]);
        }
    for (int m = 0; m < 8; m++) {
        r[2 * m] = _mm_unpacklo_epi64(c[m], c[8 + m]);
        r[2 * m + 1] = _mm_unpackhi_epi64(c[m], c[8 + m]);
    }
}

// The n x n block src transposed into dst, by 16x16 tiles through registers.
inline void block_transpose_simd(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int n)
{
    for (int k = 0; k < n; k += 16)
        for (int l = 0; l < n; l += 16) {
            __m128i r[16];
            for (int i = 0; i < 16; i++)
                r[i] = load16(src + (k + i) * src_stride + l);
            transpose_16x16(r);
            for (int i = 0; i < 16; i++)
                store16(dst + (l + i) * dst_stride + k, r[i]);
        }
}

// Line k of a horizontal mode, block[k * N ..], is column k of the block.
template <int N>
inline void store_transposed(const uint8_t* block, uint8_t* dst, int stride)
{
    block_transpose_simd(block, N, dst, stride, N);
}

template <int N>
inline void angular_n(uint8_t* dst, int stride, const uint8_t* m, int angle, bool vertical)
{
    alignas(16) uint8_t block[N * N];   // lines of a horizontal mode, before the transpose
    uint8_t* out = vertical ? dst : block;
    const int out_stride = vertical ? stride : N;
    for (int k = 0; k < N; k++) {
        const line_pos a = line_at(m, angle, k);
        uint8_t* line = out + k * out_stride;
        for (int x = 0; x < N; x += 16) {
            const __m128i v0 = load16(a.ref + x), v1 = load16(a.ref + x + 1);
            const __m128i lo = interpolate(_mm_unpacklo_epi8(v0, v1), a.weights);
            const __m128i hi = interpolate(_mm_unpackhi_epi8(v0, v1), a.weights);
            store16(line + x, _mm_packus_epi16(lo, hi));
        }
    }
    if (!vertical)
        store_transposed<N>(block, dst, stride);
}

// The intra_angular slot form of a set whose lines of 16 samples and more
// are interpolated by angular_wide<N>, which the including file defines.
template <int N>
void angular_wide(uint8_t* dst, int stride, const uint8_t* m, int angle, bool vertical);

// The lines of a block of side 16, 32 or 64 from its main reference m.
inline void wide_lines(uint8_t* dst, int stride, const uint8_t* m, int angle, bool vertical, int n)
{
    switch (n) {
    case 16:
        angular_wide<16>(dst, stride, m, angle, vertical);
        break;
    case 32:
        angular_wide<32>(dst, stride, m, angle, vertical);
        break;
    default:
        angular_wide<64>(dst, stride, m, angle, vertical);
        break;
    }
}

inline void intra_angular_simd(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride,
                               const int16_t* ref, int ref_length, int n, int mode, int edge_filters)
{
    if (!is_block_side(n)) {
        // No caller predicts another side.
        intra_angular(worker, ctu, dst, dst_stride, ref, ref_length, n, mode, edge_filters);
        return;
    }
    const int16_t* corner = ref + (ref_length >> 1);
    if (mode == INTRA_DC) {
        predict_dc(ctu, dst, dst_stride, corner, n, edge_filters);
        return;
    }
    const angular_direction a = angular_direction_of(mode);
    const bool vertical = a.vertical;
    const int angle = a.angle;
    if (angle == 0) {
        predict_pure(dst, dst_stride, corner, n, vertical, edge_filters && n < 32);
        return;
    }
    // m[-63 .. 144]: the extension below 0 reaches (64 * -32) >> 5 + 1 = -63,
    // the lines of a 64x64 block read up to 2 * 64 + 1 and the zero padding
    // runs 16 bytes past the last sample.
    if (n == 4) {
        angular_4_direct(dst, dst_stride, corner, vertical, angle, a.inv_angle);
        return;
    }
    if (n == 8) {
        angular_8(dst, dst_stride, corner, vertical, angle, a.inv_angle);
        return;
    }
    alignas(16) uint8_t main_buf[256];
    uint8_t* m = main_buf + 64;
    build_main(m, corner, vertical, angle, a.inv_angle, n);
    wide_lines(dst, dst_stride, m, angle, vertical, n);
}

// The intra_angular_lines slot of the SIMD sets: a horizontal mode's lines
// straight into dst, with no transpose.
inline void intra_angular_lines_simd(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length,
                                     int n, int mode, uint8_t* dst, int dst_stride)
{
    const angular_direction a = angular_direction_of(mode);
    if (a.vertical || n < 16) {
        intra_angular_simd(worker, ctu, dst, dst_stride, ref, ref_length, n, mode, 1);
        return;
    }
    alignas(16) uint8_t main_buf[256];
    uint8_t* m = main_buf + 64;
    build_main(m, ref + (ref_length >> 1), false, a.angle, a.inv_angle, n);
    wide_lines(dst, dst_stride, m, a.angle, true, n);
}

// ---- Many modes of one 4x4 block ----
// Each angular mode's lines read fixed entries of the reference line, so a
// table made once holds, per mode and pair of lines, the byte shuffle that
// takes the neighbour pairs of both lines straight from the line narrowed to
// bytes (the main reference and its projected extension composed into one
// index) and the weight pairs. Vertical modes read corner[-4 .. 8] (bytes 0 ..
// 12 of one register), horizontal ones corner[-8 .. 4]. A pair whose second
// weight is 0 may take any byte for it.
// The reference sample m[i] of a mode's main reference for a block of side n
// as its offset c from the corner (m[i] = corner[c]): the row above or the
// left column, below 0 the side reference projected by the inverse angle.
// Entries the lines never read give 0, those past 2n only ever weighted 0
// give the last sample.
inline int main_entry(const angular_direction& a, int n, int i)
{
    const int dir = a.vertical ? 1 : -1;
    if (i >= 0)
        return dir * (i > 2 * n ? 2 * n : i);
    const int reach = (n * a.angle) >> 5;
    return i <= reach ? 0 : -dir * ((128 - i * a.inv_angle) >> 8);
}

struct angular_4_entry {
    __m128i index[2];
    __m128i weights[2];
    bool vertical;
};

struct angular_4_table {
    angular_4_entry modes[35];
};

inline angular_4_table make_angular_4_table()
{
    angular_4_table t{};
    for (int mode = 2; mode <= 34; mode++) {
        const angular_direction a = angular_direction_of(mode);
        // Byte of the line register that holds m[i].
        auto byte_of = [&](int i) { return main_entry(a, 4, i) + (a.vertical ? 4 : 8); };
        angular_4_entry& e = t.modes[mode];
        e.vertical = a.vertical;
        for (int half = 0; half < 2; half++) {
            alignas(16) int8_t index[16];
            alignas(16) int16_t weights[8];
            for (int line = 0; line < 2; line++) {
                const int k = 2 * half + line;
                const int pos = (k + 1) * a.angle;
                const int f = pos & 31;
                const int start = (pos >> 5) + 1;
                for (int l = 0; l < 4; l++) {
                    index[8 * line + 2 * l] = (int8_t)byte_of(start + l);
                    index[8 * line + 2 * l + 1] = (int8_t)byte_of(start + l + 1);
                    weights[4 * line + l] = (int16_t)((f << 8) | (32 - f));
                }
            }
            e.index[half] = _mm_load_si128((const __m128i*)index);
            e.weights[half] = _mm_load_si128((const __m128i*)weights);
        }
    }
    return t;
}

inline void angular_4_modes(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length,
                            const int* modes, int count, uint8_t* const* dst, int dst_stride)
{
    static const angular_4_table table = make_angular_4_table();
    const int16_t* corner = ref + (ref_length >> 1);
    // corner[-4 .. 8] in bytes 0 .. 12 (the rest zero) and corner[-8 .. 7].
    const __m128i vertical_line = _mm_and_si128(_mm_packus_epi16(load16(corner - 4), load16(corner + 4)),
                                                _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0));
    const __m128i horizontal_line = _mm_packus_epi16(load16(corner - 8), load16(corner));
    const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (int i = 0; i < count; i++) {
        const int mode = modes[i];
        if (mode == INTRA_DC || mode == INTRA_HORIZONTAL || mode == INTRA_VERTICAL) {
            intra_angular_simd(worker, ctu, dst[i], dst_stride, ref, ref_length, 4, mode, 1);
            continue;
        }
        const angular_4_entry& e = table.modes[mode];
        const __m128i line = e.vertical ? vertical_line : horizontal_line;
        const __m128i r0 = interpolate(_mm_shuffle_epi8(line, e.index[0]), e.weights[0]);
        const __m128i r1 = interpolate(_mm_shuffle_epi8(line, e.index[1]), e.weights[1]);
        __m128i p = _mm_packus_epi16(r0, r1);
        if (!e.vertical)
            p = _mm_shuffle_epi8(p, transpose);
        uint8_t* out = dst[i];
        store4(out, p);
        store4(out + dst_stride, _mm_srli_si128(p, 4));
        store4(out + 2 * dst_stride, _mm_srli_si128(p, 8));
        store4(out + 3 * dst_stride, _mm_srli_si128(p, 12));
    }
}

// 8x8 blocks likewise, one line a shuffle pair: vertical modes read
// corner[-8 .. 16], horizontal ones corner[-16 .. 8], held as 16 bytes in a
// low register and 9 in a high one; a line's sixteen bytes come from the low
// register where its index (low_index) is below 16 and from the high one
// (high_index) elsewhere, the other index having its top bit set (a shuffle
// gives 0 there).
struct angular_8_entry {
    __m128i low_index[8];
    __m128i high_index[8];
    __m128i weights[8];
    bool vertical;
};

struct angular_8_table {
    angular_8_entry modes[35];
};

inline angular_8_table make_angular_8_table()
{
    angular_8_table t{};
    for (int mode = 2; mode <= 34; mode++) {
        const angular_direction a = angular_direction_of(mode);
        // Position of m[i] in the 32 bytes of the low and high registers.
        auto byte_of = [&](int i) {
            const int c = main_entry(a, 8, i);
            return a.vertical ? (c < 8 ? c + 8 : 16 + c - 8) : (c < 0 ? c + 16 : 16 + c);
        };
        angular_8_entry& e = t.modes[mode];
        e.vertical = a.vertical;
        for (int k = 0; k < 8; k++) {
            alignas(16) int8_t low[16], high[16];
            alignas(16) int16_t weights[8];
            const int pos = (k + 1) * a.angle;
            const int f = pos & 31;
            const int start = (pos >> 5) + 1;
            for (int j = 0; j < 16; j++) {
                const int b = byte_of(start + j / 2 + (j & 1));
                low[j] = (int8_t)(b < 16 ? b : 0x80);
                high[j] = (int8_t)(b < 16 ? 0x80 : b - 16);
            }
            for (int l = 0; l < 8; l++)
                weights[l] = (int16_t)((f << 8) | (32 - f));
            e.low_index[k] = _mm_load_si128((const __m128i*)low);
            e.high_index[k] = _mm_load_si128((const __m128i*)high);
            e.weights[k] = _mm_load_si128((const __m128i*)weights);
        }
    }
    return t;
}

inline void angular_8_modes(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length,
                            const int* modes, int count, uint8_t* const* dst, int dst_stride)
{
    static const angular_8_table table = make_angular_8_table();
    const int16_t* corner = ref + (ref_length >> 1);
    const __m128i first_nine = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0);
    // corner[-8 .. 7] and corner[8 .. 16]; corner[-16 .. -1] and corner[0 .. 8].
    const __m128i vertical_low = _mm_packus_epi16(load16(corner - 8), load16(corner));
    const __m128i vertical_high = _mm_and_si128(_mm_packus_epi16(load16(corner + 8), load16(corner + 16)), first_nine);
    const __m128i horizontal_low = _mm_packus_epi16(load16(corner - 16), load16(corner - 8));
    const __m128i horizontal_high = _mm_and_si128(_mm_packus_epi16(load16(corner), load16(corner + 8)), first_nine);
    for (int i = 0; i < count; i++) {
        const int mode = modes[i];
        if (mode == INTRA_DC || mode == INTRA_HORIZONTAL || mode == INTRA_VERTICAL) {
            intra_angular_simd(worker, ctu, dst[i], dst_stride, ref, ref_length, 8, mode, 1);
            continue;
        }
        const angular_8_entry& e = table.modes[mode];
        const __m128i low = e.vertical ? vertical_low : horizontal_low;
        const __m128i high = e.vertical ? vertical_high : horizontal_high;
        __m128i r[8];
        for (int k = 0; k < 8; k++) {
            const __m128i pairs = _mm_or_si128(_mm_shuffle_epi8(low, e.low_index[k]),
                                               _mm_shuffle_epi8(high, e.high_index[k]));
            r[k] = interpolate(pairs, e.weights[k]);
        }
        __m128i p[4];
        for (int j = 0; j < 4; j++)
            p[j] = _mm_packus_epi16(r[2 * j], r[2 * j + 1]);
        store_lines_8(dst[i], dst_stride, p, e.vertical);
    }
}

// The intra_angular_modes slot of the SIMD sets.
inline void intra_angular_modes_simd(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length,
                                     int n, const int* modes, int count, uint8_t* const* dst, int dst_stride)
{
    if (n == 4) {
        angular_4_modes(worker, ctu, ref, ref_length, modes, count, dst, dst_stride);
    } else if (n == 8) {
        angular_8_modes(worker, ctu, ref, ref_length, modes, count, dst, dst_stride);
    } else {
        for (int i = 0; i < count; i++)
            intra_angular_simd(worker, ctu, dst[i], dst_stride, ref, ref_length, n, modes[i], 1);
    }
}

} // namespace

}  // namespace nuvex
