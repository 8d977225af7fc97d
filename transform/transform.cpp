#include "transform/transform.h"

#include <algorithm>

#include "kernels/kernel_funcs.h"

namespace nuvex {

const int16_t transform_matrix_32x32[32][32] = {
    {  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64 },
    {  90,  90,  88,  85,  82,  78,  73,  67,  61,  54,  46,  38,  31,  22,  13,   4,  -4, -13, -22, -31, -38, -46, -54, -61, -67, -73, -78, -82, -85, -88, -90, -90 },
    {  90,  87,  80,  70,  57,  43,  25,   9,  -9, -25, -43, -57, -70, -80, -87, -90, -90, -87, -80, -70, -57, -43, -25,  -9,   9,  25,  43,  57,  70,  80,  87,  90 },
    {  90,  82,  67,  46,  22,  -4, -31, -54, -73, -85, -90, -88, -78, -61, -38, -13,  13,  38,  61,  78,  88,  90,  85,  73,  54,  31,   4, -22, -46, -67, -82, -90 },
    {  89,  75,  50,  18, -18, -50, -75, -89, -89, -75, -50, -18,  18,  50,  75,  89,  89,  75,  50,  18, -18, -50, -75, -89, -89, -75, -50, -18,  18,  50,  75,  89 },
    {  88,  67,  31, -13, -54, -82, -90, -78, -46,  -4,  38,  73,  90,  85,  61,  22, -22, -61, -85, -90, -73, -38,   4,  46,  78,  90,  82,  54,  13, -31, -67, -88 },
    {  87,  57,   9, -43, -80, -90, -70, -25,  25,  70,  90,  80,  43,  -9, -57, -87, -87, -57,  -9,  43,  80,  90,  70,  25, -25, -70, -90, -80, -43,   9,  57,  87 },
    {  85,  46, -13, -67, -90, -73, -22,  38,  82,  88,  54,  -4, -61, -90, -78, -31,  31,  78,  90,  61,   4, -54, -88, -82, -38,  22,  73,  90,  67,  13, -46, -85 },
    {  83,  36, -36, -83, -83, -36,  36,  83,  83,  36, -36, -83, -83, -36,  36,  83,  83,  36, -36, -83, -83, -36,  36,  83,  83,  36, -36, -83, -83, -36,  36,  83 },
    {  82,  22, -54, -90, -61,  13,  78,  85,  31, -46, -90, -67,   4,  73,  88,  38, -38, -88, -73,  -4,  67,  90,  46, -31, -85, -78, -13,  61,  90,  54, -22, -82 },
    {  80,   9, -70, -87, -25,  57,  90,  43, -43, -90, -57,  25,  87,  70,  -9, -80, -80,  -9,  70,  87,  25, -57, -90, -43,  43,  90,  57, -25, -87, -70,   9,  80 },
    {  78,  -4, -82, -73,  13,  85,  67, -22, -88, -61,  31,  90,  54, -38, -90, -46,  46,  90,  38, -54, -90, -31,  61,  88,  22, -67, -85, -13,  73,  82,   4, -78 },
    {  75, -18, -89, -50,  50,  89,  18, -75, -75,  18,  89,  50, -50, -89, -18,  75,  75, -18, -89, -50,  50,  89,  18, -75, -75,  18,  89,  50, -50, -89, -18,  75 },
    {  73, -31, -90, -22,  78,  67, -38, -90, -13,  82,  61, -46, -88,  -4,  85,  54, -54, -85,   4,  88,  46, -61, -82,  13,  90,  38, -67, -78,  22,  90,  31, -73 },
    {  70, -43, -87,   9,  90,  25, -80, -57,  57,  80, -25, -90,  -9,  87,  43, -70, -70,  43,  87,  -9, -90, -25,  80,  57, -57, -80,  25,  90,   9, -87, -43,  70 },
    {  67, -54, -78,  38,  85, -22, -90,   4,  90,  13, -88, -31,  82,  46, -73, -61,  61,  73, -46, -82,  31,  88, -13, -90,  -4,  90,  22, -85, -38,  78,  54, -67 },
    {  64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64 },
    {  61, -73, -46,  82,  31, -88, -13,  90,  -4, -90,  22,  85, -38, -78,  54,  67, -67, -54,  78,  38, -85, -22,  90,   4, -90,  13,  88, -31, -82,  46,  73, -61 },
    {  57, -80, -25,  90,  -9, -87,  43,  70, -70, -43,  87,   9, -90,  25,  80, -57, -57,  80,  25, -90,   9,  87, -43, -70,  70,  43, -87,  -9,  90, -25, -80,  57 },
    {  54, -85,  -4,  88, -46, -61,  82,  13, -90,  38,  67, -78, -22,  90, -31, -73,  73,  31, -90,  22,  78, -67, -38,  90, -13, -82,  61,  46, -88,   4,  85, -54 },
    {  50, -89,  18,  75, -75, -18,  89, -50, -50,  89, -18, -75,  75,  18, -89,  50,  50, -89,  18,  75, -75, -18,  89, -50, -50,  89, -18, -75,  75,  18, -89,  50 },
    {  46, -90,  38,  54, -90,  31,  61, -88,  22,  67, -85,  13,  73, -82,   4,  78, -78,  -4,  82, -73, -13,  85, -67, -22,  88, -61, -31,  90, -54, -38,  90, -46 },
    {  43, -90,  57,  25, -87,  70,   9, -80,  80,  -9, -70,  87, -25, -57,  90, -43, -43,  90, -57, -25,  87, -70,  -9,  80, -80,   9,  70, -87,  25,  57, -90,  43 },
    {  38, -88,  73,  -4, -67,  90, -46, -31,  85, -78,  13,  61, -90,  54,  22, -82,  82, -22, -54,  90, -61, -13,  78, -85,  31,  46, -90,  67,   4, -73,  88, -38 },
    {  36, -83,  83, -36, -36,  83, -83,  36,  36, -83,  83, -36, -36,  83, -83,  36,  36, -83,  83, -36, -36,  83, -83,  36,  36, -83,  83, -36, -36,  83, -83,  36 },
    {  31, -78,  90, -61,   4,  54, -88,  82, -38, -22,  73, -90,  67, -13, -46,  85, -85,  46,  13, -67,  90, -73,  22,  38, -82,  88, -54,  -4,  61, -90,  78, -31 },
    {  25, -70,  90, -80,  43,   9, -57,  87, -87,  57,  -9, -43,  80, -90,  70, -25, -25,  70, -90,  80, -43,  -9,  57, -87,  87, -57,   9,  43, -80,  90, -70,  25 },
    {  22, -61,  85, -90,  73, -38,  -4,  46, -78,  90, -82,  54, -13, -31,  67, -88,  88, -67,  31,  13, -54,  82, -90,  78, -46,   4,  38, -73,  90, -85,  61, -22 },
    {  18, -50,  75, -89,  89, -75,  50, -18, -18,  50, -75,  89, -89,  75, -50,  18,  18, -50,  75, -89,  89, -75,  50, -18, -18,  50, -75,  89, -89,  75, -50,  18 },
    {  13, -38,  61, -78,  88, -90,  85, -73,  54, -31,   4,  22, -46,  67, -82,  90, -90,  82, -67,  46, -22,  -4,  31, -54,  73, -85,  90, -88,  78, -61,  38, -13 },
    {   9, -25,  43, -57,  70, -80,  87, -90,  90, -87,  80, -70,  57, -43,  25,  -9,  -9,  25, -43,  57, -70,  80, -87,  90, -90,  87, -80,  70, -57,  43, -25,   9 },
    {   4, -13,  22, -31,  38, -46,  54, -61,  67, -73,  78, -82,  85, -88,  90, -90,  90, -90,  88, -85,  82, -78,  73, -67,  61, -54,  46, -38,  31, -22,  13,  -4 },
};

const int16_t transform_matrix_16x16[16][16] = {
    {  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64 },
    {  90,  87,  80,  70,  57,  43,  25,   9,  -9, -25, -43, -57, -70, -80, -87, -90 },
    {  89,  75,  50,  18, -18, -50, -75, -89, -89, -75, -50, -18,  18,  50,  75,  89 },
    {  87,  57,   9, -43, -80, -90, -70, -25,  25,  70,  90,  80,  43,  -9, -57, -87 },
    {  83,  36, -36, -83, -83, -36,  36,  83,  83,  36, -36, -83, -83, -36,  36,  83 },
    {  80,   9, -70, -87, -25,  57,  90,  43, -43, -90, -57,  25,  87,  70,  -9, -80 },
    {  75, -18, -89, -50,  50,  89,  18, -75, -75,  18,  89,  50, -50, -89, -18,  75 },
    {  70, -43, -87,   9,  90,  25, -80, -57,  57,  80, -25, -90,  -9,  87,  43, -70 },
    {  64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64 },
    {  57, -80, -25,  90,  -9, -87,  43,  70, -70, -43,  87,   9, -90,  25,  80, -57 },
    {  50, -89,  18,  75, -75, -18,  89, -50, -50,  89, -18, -75,  75,  18, -89,  50 },
    {  43, -90,  57,  25, -87,  70,   9, -80,  80,  -9, -70,  87, -25, -57,  90, -43 },
    {  36, -83,  83, -36, -36,  83, -83,  36,  36, -83,  83, -36, -36,  83, -83,  36 },
    {  25, -70,  90, -80,  43,   9, -57,  87, -87,  57,  -9, -43,  80, -90,  70, -25 },
    {  18, -50,  75, -89,  89, -75,  50, -18, -18,  50, -75,  89, -89,  75, -50,  18 },
    {   9, -25,  43, -57,  70, -80,  87, -90,  90, -87,  80, -70,  57, -43,  25,  -9 },
};

const int16_t transform_matrix_8x8[8][8] = {
    {  64,  64,  64,  64,  64,  64,  64,  64 },
    {  89,  75,  50,  18, -18, -50, -75, -89 },
    {  83,  36, -36, -83, -83, -36,  36,  83 },
    {  75, -18, -89, -50,  50,  89,  18, -75 },
    {  64, -64, -64,  64,  64, -64, -64,  64 },
    {  50, -89,  18,  75, -75, -18,  89, -50 },
    {  36, -83,  83, -36, -36,  83, -83,  36 },
    {  18, -50,  75, -89,  89, -75,  50, -18 },
};

const int16_t transform_matrix_4x4[4][4] = {
    {  64,  64,  64,  64 },
    {  83,  36, -36, -83 },
    {  64, -64, -64,  64 },
    {  36, -83,  83, -36 },
};

// Every product below is an exact 32-bit integer, so the butterfly gives the
// same values as the plain matrix product of the standard's equations.

namespace {

inline int32_t dot(const int16_t* m, const int32_t* v, int count)
{
    int32_t sum = 0;
    for (int j = 0; j < count; j++)
        sum += m[j] * v[j];
    return sum;
}

// Sum over frequencies of one matrix column times one coefficient column; both
// step over the frequencies that share a butterfly level.
inline int32_t column_dot(const int16_t* m, int m_step, const int16_t* t, int t_step, int count)
{
    int32_t sum = 0;
    for (int j = 0; j < count; j++)
        sum += m[j * m_step] * t[j * t_step];
    return sum;
}

// Forward outputs are kept in 16 bits without saturation: with residuals of
// 8-bit samples no pass leaves the range.
inline int16_t fwd_round(int32_t sum, int32_t add, int shift)
{
    return (int16_t)((sum + add) >> shift);
}

inline int16_t inv_round(int32_t sum, int32_t add, int shift)
{
    return (int16_t)std::clamp((sum + add) >> shift, -32768, 32767);
}

// Shift 0 would make 1 << (shift - 1) undefined; (1 << shift) >> 1 is the same
// rounding offset for every shift the encoder uses and 0 there.
inline int32_t rounding(int shift)
{
    return (1 << shift) >> 1;
}

} // namespace

// DST-VII, rows {29, 55, 74, 84}, {74, 74, 0, -74}, {84, -29, -74, 55},
// {55, -84, 74, -29}, factored so that each output takes two or three products.
void fwd_stage_dst4(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const int32_t add = rounding(shift);
    for (int i = 0; i < 4; i++, src += stride) {
        const int32_t c0 = src[0] + src[3];
        const int32_t c1 = src[1] + src[3];
        const int32_t c2 = src[0] - src[1];
        const int32_t c3 = 74 * src[2];
        dst[0 * 4 + i] = fwd_round(29 * c0 + 55 * c1 + c3, add, shift);
        dst[1 * 4 + i] = fwd_round(74 * (src[0] + src[1] - src[3]), add, shift);
        dst[2 * 4 + i] = fwd_round(29 * c2 + 55 * c0 - c3, add, shift);
        dst[3 * 4 + i] = fwd_round(55 * c2 - 29 * c1 + c3, add, shift);
    }
}

void inv_stage_dst4(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const int32_t add = rounding(shift);
    for (int i = 0; i < 4; i++, dst += stride) {
        const int16_t* t = src + i;
        const int32_t c0 = t[0] + t[2 * 4];
        const int32_t c1 = t[2 * 4] + t[3 * 4];
        const int32_t c2 = t[0] - t[3 * 4];
        const int32_t c3 = 74 * t[1 * 4];
        dst[0] = inv_round(29 * c0 + 55 * c1 + c3, add, shift);
        dst[1] = inv_round(55 * c2 - 29 * c1 + c3, add, shift);
        dst[2] = inv_round(74 * (t[0] - t[2 * 4] + t[3 * 4]), add, shift);
        dst[3] = inv_round(55 * c0 + 29 * c2 - c3, add, shift);
    }
}

// Forward DCT: even basis functions are symmetric and odd ones antisymmetric
// about the middle of the line, so the odd frequencies need only the
// differences O of mirrored inputs and the even ones are the half-size DCT of
// the sums E; the split repeats on E down to two points.

void fwd_stage_dct4(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const auto& m = transform_matrix_4x4;
    const int32_t add = rounding(shift);
    for (int i = 0; i < 4; i++, src += stride) {
        int32_t E[2], O[2];
        for (int j = 0; j < 2; j++) {
            E[j] = src[j] + src[3 - j];
            O[j] = src[j] - src[3 - j];
        }
        for (int k = 0; k < 4; k += 2)
            dst[k * 4 + i] = fwd_round(dot(m[k], E, 2), add, shift);
        for (int k = 1; k < 4; k += 2)
            dst[k * 4 + i] = fwd_round(dot(m[k], O, 2), add, shift);
    }
}

void fwd_stage_dct8(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const auto& m = transform_matrix_8x8;
    const int32_t add = rounding(shift);
    for (int i = 0; i < 8; i++, src += stride) {
        int32_t E[4], O[4], EE[2], EO[2];
        for (int j = 0; j < 4; j++) {
            E[j] = src[j] + src[7 - j];
            O[j] = src[j] - src[7 - j];
        }
        for (int j = 0; j < 2; j++) {
            EE[j] = E[j] + E[3 - j];
            EO[j] = E[j] - E[3 - j];
        }
        for (int k = 0; k < 8; k += 4)
            dst[k * 8 + i] = fwd_round(dot(m[k], EE, 2), add, shift);
        for (int k = 2; k < 8; k += 4)
            dst[k * 8 + i] = fwd_round(dot(m[k], EO, 2), add, shift);
        for (int k = 1; k < 8; k += 2)
            dst[k * 8 + i] = fwd_round(dot(m[k], O, 4), add, shift);
    }
}

void fwd_stage_dct16(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const auto& m = transform_matrix_16x16;
    const int32_t add = rounding(shift);
    for (int i = 0; i < 16; i++, src += stride) {
        int32_t E[8], O[8], EE[4], EO[4], EEE[2], EEO[2];
        for (int j = 0; j < 8; j++) {
            E[j] = src[j] + src[15 - j];
            O[j] = src[j] - src[15 - j];
        }
        for (int j = 0; j < 4; j++) {
            EE[j] = E[j] + E[7 - j];
            EO[j] = E[j] - E[7 - j];
        }
        for (int j = 0; j < 2; j++) {
            EEE[j] = EE[j] + EE[3 - j];
            EEO[j] = EE[j] - EE[3 - j];
        }
        for (int k = 0; k < 16; k += 8)
            dst[k * 16 + i] = fwd_round(dot(m[k], EEE, 2), add, shift);
        for (int k = 4; k < 16; k += 8)
            dst[k * 16 + i] = fwd_round(dot(m[k], EEO, 2), add, shift);
        for (int k = 2; k < 16; k += 4)
            dst[k * 16 + i] = fwd_round(dot(m[k], EO, 4), add, shift);
        for (int k = 1; k < 16; k += 2)
            dst[k * 16 + i] = fwd_round(dot(m[k], O, 8), add, shift);
    }
}

void fwd_stage_dct32(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const auto& m = transform_matrix_32x32;
    const int32_t add = rounding(shift);
    for (int i = 0; i < 32; i++, src += stride) {
        int32_t E[16], O[16], EE[8], EO[8], EEE[4], EEO[4], EEEE[2], EEEO[2];
        for (int j = 0; j < 16; j++) {
            E[j] = src[j] + src[31 - j];
            O[j] = src[j] - src[31 - j];
        }
        for (int j = 0; j < 8; j++) {
            EE[j] = E[j] + E[15 - j];
            EO[j] = E[j] - E[15 - j];
        }
        for (int j = 0; j < 4; j++) {
            EEE[j] = EE[j] + EE[7 - j];
            EEO[j] = EE[j] - EE[7 - j];
        }
        for (int j = 0; j < 2; j++) {
            EEEE[j] = EEE[j] + EEE[3 - j];
            EEEO[j] = EEE[j] - EEE[3 - j];
        }
        for (int k = 0; k < 32; k += 16)
            dst[k * 32 + i] = fwd_round(dot(m[k], EEEE, 2), add, shift);
        for (int k = 8; k < 32; k += 16)
            dst[k * 32 + i] = fwd_round(dot(m[k], EEEO, 2), add, shift);
        for (int k = 4; k < 32; k += 8)
            dst[k * 32 + i] = fwd_round(dot(m[k], EEO, 4), add, shift);
        for (int k = 2; k < 32; k += 4)
            dst[k * 32 + i] = fwd_round(dot(m[k], EO, 8), add, shift);
        for (int k = 1; k < 32; k += 2)
            dst[k * 32 + i] = fwd_round(dot(m[k], O, 16), add, shift);
    }
}

// Inverse DCT: the same tree run backwards. Each level's odd part comes from
// the frequencies of that level alone (column_dot over every 2nd, 4th, ...
// frequency), and the even part of the next level up is rebuilt from the
// mirrored sum and difference.

void inv_stage_dct4(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const auto& m = transform_matrix_4x4;
    const int32_t add = rounding(shift);
    for (int i = 0; i < 4; i++, dst += stride) {
        const int16_t* t = src + i;
        int32_t E[2], O[2];
        for (int n = 0; n < 2; n++) {
            O[n] = column_dot(&m[1][n], 2 * 4, t + 1 * 4, 2 * 4, 2);
            E[n] = column_dot(&m[0][n], 2 * 4, t, 2 * 4, 2);
        }
        for (int n = 0; n < 2; n++) {
            dst[n] = inv_round(E[n] + O[n], add, shift);
            dst[3 - n] = inv_round(E[n] - O[n], add, shift);
        }
    }
}

void inv_stage_dct8(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const auto& m = transform_matrix_8x8;
    const int32_t add = rounding(shift);
    for (int i = 0; i < 8; i++, dst += stride) {
        const int16_t* t = src + i;
        int32_t O[4], EO[2], EE[2], E[4];
        for (int n = 0; n < 4; n++)
            O[n] = column_dot(&m[1][n], 2 * 8, t + 1 * 8, 2 * 8, 4);
        for (int n = 0; n < 2; n++) {
            EO[n] = column_dot(&m[2][n], 4 * 8, t + 2 * 8, 4 * 8, 2);
            EE[n] = column_dot(&m[0][n], 4 * 8, t, 4 * 8, 2);
        }
        for (int n = 0; n < 2; n++) {
            E[n] = EE[n] + EO[n];
            E[3 - n] = EE[n] - EO[n];
        }
        for (int n = 0; n < 4; n++) {
            dst[n] = inv_round(E[n] + O[n], add, shift);
            dst[7 - n] = inv_round(E[n] - O[n], add, shift);
        }
    }
}

void inv_stage_dct16(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const auto& m = transform_matrix_16x16;
    const int32_t add = rounding(shift);
    for (int i = 0; i < 16; i++, dst += stride) {
        const int16_t* t = src + i;
        int32_t O[8], EO[4], EEO[2], EEE[2], EE[4], E[8];
        for (int n = 0; n < 8; n++)
            O[n] = column_dot(&m[1][n], 2 * 16, t + 1 * 16, 2 * 16, 8);
        for (int n = 0; n < 4; n++)
            EO[n] = column_dot(&m[2][n], 4 * 16, t + 2 * 16, 4 * 16, 4);
        for (int n = 0; n < 2; n++) {
            EEO[n] = column_dot(&m[4][n], 8 * 16, t + 4 * 16, 8 * 16, 2);
            EEE[n] = column_dot(&m[0][n], 8 * 16, t, 8 * 16, 2);
        }
        for (int n = 0; n < 2; n++) {
            EE[n] = EEE[n] + EEO[n];
            EE[3 - n] = EEE[n] - EEO[n];
        }
        for (int n = 0; n < 4; n++) {
            E[n] = EE[n] + EO[n];
            E[7 - n] = EE[n] - EO[n];
        }
        for (int n = 0; n < 8; n++) {
            dst[n] = inv_round(E[n] + O[n], add, shift);
            dst[15 - n] = inv_round(E[n] - O[n], add, shift);
        }
    }
}

void inv_stage_dct32(const int16_t* src, int16_t* dst, int shift, int stride)
{
    const auto& m = transform_matrix_32x32;
    const int32_t add = rounding(shift);
    for (int i = 0; i < 32; i++, dst += stride) {
        const int16_t* t = src + i;
        int32_t O[16], EO[8], EEO[4], EEEO[2], EEEE[2], EEE[4], EE[8], E[16];
        for (int n = 0; n < 16; n++)
            O[n] = column_dot(&m[1][n], 2 * 32, t + 1 * 32, 2 * 32, 16);
        for (int n = 0; n < 8; n++)
            EO[n] = column_dot(&m[2][n], 4 * 32, t + 2 * 32, 4 * 32, 8);
        for (int n = 0; n < 4; n++)
            EEO[n] = column_dot(&m[4][n], 8 * 32, t + 4 * 32, 8 * 32, 4);
        for (int n = 0; n < 2; n++) {
            EEEO[n] = column_dot(&m[8][n], 16 * 32, t + 8 * 32, 16 * 32, 2);
            EEEE[n] = column_dot(&m[0][n], 16 * 32, t, 16 * 32, 2);
        }
        for (int n = 0; n < 2; n++) {
            EEE[n] = EEEE[n] + EEEO[n];
            EEE[3 - n] = EEEE[n] - EEEO[n];
        }
        for (int n = 0; n < 4; n++) {
            EE[n] = EEE[n] + EEO[n];
            EE[7 - n] = EEE[n] - EEO[n];
        }
        for (int n = 0; n < 8; n++) {
            E[n] = EE[n] + EO[n];
            E[15 - n] = EE[n] - EO[n];
        }
        for (int n = 0; n < 16; n++) {
            dst[n] = inv_round(E[n] + O[n], add, shift);
            dst[31 - n] = inv_round(E[n] - O[n], add, shift);
        }
    }
}

typedef void (*transform_stage)(const int16_t* src, int16_t* dst, int shift, int stride);

void fwd_transform(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride,
                   int width, int height, int log2_width, int log2_height, uint16_t mode,
                   int16_t* scratch)
{
    if (width != height)
        return;
    transform_stage stage;
    switch (width) {
    case 4:
        stage = mode != CHROMA_TRANSFORM_MODE ? fwd_stage_dst4 : fwd_stage_dct4;
        break;
    case 8:
        stage = fwd_stage_dct8;
        break;
    case 16:
        stage = fwd_stage_dct16;
        break;
    case 32:
        stage = fwd_stage_dct32;
        break;
    default:
        return;
    }
    stage(residual, scratch, log2_width + bit_depth - 9, residual_stride);
    stage(scratch, coeffs, log2_height + 6, width);
}

void inv_transform(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride,
                   int width, int height, int mode, int16_t* scratch)
{
    if (width != height)
        return;
    transform_stage stage;
    switch (width) {
    case 4:
        stage = mode != CHROMA_TRANSFORM_MODE ? inv_stage_dst4 : inv_stage_dct4;
        break;
    case 8:
        stage = inv_stage_dct8;
        break;
    case 16:
        stage = inv_stage_dct16;
        break;
    case 32:
        stage = inv_stage_dct32;
        break;
    default:
        return;
    }
    stage(coeffs, scratch, 7, width);
    stage(scratch, residual, 20 - bit_depth, residual_stride);
}

void fwd_transform_skip4(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride)
{
    const int shift = 15 - bit_depth - 2;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            coeffs[4 * y + x] = (int16_t)(residual[y * residual_stride + x] * (1 << shift));
}

void inv_transform_skip4(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride)
{
    const int bd_shift = 20 - bit_depth;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const int32_t r = (int32_t)coeffs[4 * y + x] * 128;
            residual[y * residual_stride + x] = (int16_t)((r + (1 << (bd_shift - 1))) >> bd_shift);
        }
}

void transform_install_portable(kernel_funcs* k)
{
    k->fwd_transform = fwd_transform;
    k->inv_transform = inv_transform;
}

}  // namespace nuvex
