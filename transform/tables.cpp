#include "transform/tables.h"

#include <cstdlib>

#include "picture/wnd.h"

namespace nuvex {

// A constant of the program, so that encoders created on different threads
// never write shared storage.
constexpr uint32_t diag_scan_8x8[64] = {
    0,  8,  1,  16, 9,  2,  24, 17, 10, 3,  32, 25, 18, 11, 4,  40,
    33, 26, 19, 12, 5,  48, 41, 34, 27, 20, 13, 6,  56, 49, 42, 35,
    28, 21, 14, 7,  57, 50, 43, 36, 29, 22, 15, 58, 51, 44, 37, 30,
    23, 59, 52, 45, 38, 31, 60, 53, 46, 39, 61, 54, 47, 62, 55, 63,
};

namespace {

// quantScale of the forward quantiser and levelScale of the scaling process
// (8.6.4.2), indexed by QP mod 6.
constexpr int32_t quant_scale[6] = {26214, 23302, 20560, 18396, 16384, 14564};
constexpr int32_t inv_quant_scale[6] = {40, 45, 51, 57, 64, 72};

// Default scaling lists (Table 7-6) in raster order.
constexpr int16_t default_list_4x4[16] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
};
constexpr int16_t default_list_intra_8x8[64] = {
    16, 16, 16, 16, 17, 18, 21, 24,
    16, 16, 16, 16, 17, 19, 22, 25,
    16, 16, 17, 18, 20, 22, 25, 29,
    16, 16, 18, 21, 24, 27, 31, 36,
    17, 17, 20, 24, 30, 35, 41, 47,
    18, 19, 22, 27, 35, 44, 54, 65,
    21, 22, 25, 31, 41, 54, 70, 88,
    24, 25, 29, 36, 47, 65, 88, 115,
};
constexpr int16_t default_list_inter_8x8[64] = {
    16, 16, 16, 16, 17, 18, 20, 24,
    16, 16, 16, 17, 18, 20, 24, 25,
    16, 16, 17, 18, 20, 24, 25, 28,
    16, 17, 18, 20, 24, 25, 28, 33,
    17, 18, 20, 24, 25, 28, 33, 41,
    18, 20, 24, 25, 28, 33, 41, 54,
    20, 24, 25, 28, 33, 41, 54, 71,
    24, 25, 28, 33, 41, 54, 71, 91,
};

// Matrices per size: 6 for 4x4, 8x8 and 16x16; 32x32 has only the luma
// intra (0) and inter (1) matrices.
constexpr int lists_per_size[QUANT_SIZES] = {6, 6, 6, 2};

// scaling_list_dc_coef of the default lists (16x16 and 32x32).
constexpr int SCALING_DC = 16;

// Chroma mode code for "the luma mode" (intra_chroma_pred_mode 4).
constexpr int CHROMA_MODE_FROM_LUMA = 36;

// Every scan and scale is a constant of the program, built by the compiler:
// a run of a small picture is a few milliseconds, and building and freeing
// some 460 KiB of tables per encoder was a twentieth of it. The scans of all
// sizes lie one after another, 2x2 first; the scales of a size lie list by
// list, QP mod 6 by QP mod 6.
constexpr int scan_offset(int s)
{
    int offset = 0;
    for (int k = 0; k < s; k++)
        offset += (2 << k) * (2 << k);
    return offset;
}

constexpr int quant_offset(int size_index, int list, int r)
{
    int offset = 0;
    for (int k = 0; k < size_index; k++)
        offset += lists_per_size[k] * 6 * (16 << (2 * k));
    return offset + (list * 6 + r) * (16 << (2 * size_index));
}

constexpr int SCAN_ENTRIES = scan_offset(SCAN_SIZES);
constexpr int QUANT_ENTRIES = quant_offset(QUANT_SIZES, 0, 0);

struct constant_tables {
    uint32_t scan[3][SCAN_ENTRIES];   // by kind - 1
    int32_t quant[QUANT_ENTRIES];
    int32_t dequant[QUANT_ENTRIES];
};

// Up-right diagonal of a whole n x n block: each anti-diagonal from its
// bottom-left end to its top-right end.
constexpr void build_whole_diagonal(uint32_t* dst, int n)
{
    int k = 0;
    for (int line = 0; k < n * n; line++) {
        int y = line, x = 0;
        while (y >= n) {
            y--;
            x++;
        }
        for (; y >= 0 && x < n; x++, y--)
            dst[k++] = (uint32_t)(y * n + x);
    }
}

// Diagonal of an n x n block by 4x4 coefficient groups (6.5.3 applied to the
// group grid and inside each group): the groups follow group_order, a scan
// of the g x g grid, and each group is walked by the 4x4 diagonal.
constexpr void build_grouped_diagonal(uint32_t* dst, int n, const uint32_t* group_order, const uint32_t* diag4)
{
    int g = n / 4;
    for (int b = 0; b < g * g; b++) {
        int gy = (int)group_order[b] / g, gx = (int)group_order[b] % g;
        for (int k = 0; k < 16; k++) {
            int y = (int)diag4[k] / 4, x = (int)diag4[k] % 4;
            dst[16 * b + k] = (uint32_t)((y + 4 * gy) * n + x + 4 * gx);
        }
    }
}

// Horizontal (6.5.4) and vertical (6.5.5) scans by 4x4 groups; n = 2 has no
// groups and is plain raster or column order.
constexpr void build_horizontal(uint32_t* dst, int n)
{
    if (n < 4) {
        for (int i = 0; i < n * n; i++)
            dst[i] = (uint32_t)i;
        return;
    }
    int g = n / 4, k = 0;
    for (int gy = 0; gy < g; gy++)
        for (int gx = 0; gx < g; gx++)
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    dst[k++] = (uint32_t)((4 * gy + y) * n + 4 * gx + x);
}

constexpr void build_vertical(uint32_t* dst, int n)
{
    if (n < 4) {
        int k = 0;
        for (int x = 0; x < n; x++)
            for (int y = 0; y < n; y++)
                dst[k++] = (uint32_t)(y * n + x);
        return;
    }
    int g = n / 4, k = 0;
    for (int gx = 0; gx < g; gx++)
        for (int gy = 0; gy < g; gy++)
            for (int x = 0; x < 4; x++)
                for (int y = 0; y < 4; y++)
                    dst[k++] = (uint32_t)((4 * gy + y) * n + 4 * gx + x);
}

// Sizes in increasing order, so that the group order of size n (the diagonal
// of side n / 4) already exists; the 8x8 whole-block diagonal is the constant
// diag_scan_8x8, whose 32x32 groups it orders.
constexpr void build_scans(constant_tables* t, const uint32_t* diag8)
{
    for (int s = 0; s < SCAN_SIZES; s++) {
        int n = 2 << s;
        build_horizontal(t->scan[SCAN_HORIZONTAL - 1] + scan_offset(s), n);
        build_vertical(t->scan[SCAN_VERTICAL - 1] + scan_offset(s), n);
        uint32_t* diag = t->scan[SCAN_DIAGONAL - 1];
        if (n < 8) {
            build_whole_diagonal(diag + scan_offset(s), n);
        } else {
            const uint32_t* group_order = n == 32 ? diag8 : diag + scan_offset(s - 2);
            build_grouped_diagonal(diag + scan_offset(s), n, group_order, diag + scan_offset(1));
        }
    }
}

constexpr const int16_t* default_list(int size_index, int list)
{
    if (size_index == 0)
        return default_list_4x4;
    if (size_index == 3)
        return list == 0 ? default_list_intra_8x8 : default_list_inter_8x8;
    return list < 3 ? default_list_intra_8x8 : default_list_inter_8x8;
}

// ScalingFactor of 7.4.5 for the default lists: the 8x8 list upsampled by
// ratio, with the DC entry replaced by scaling_list_dc_coef for 16x16 and
// 32x32; combined with quantScale (forward) and levelScale (inverse).
constexpr void build_quant_tables(constant_tables* t)
{
    for (int size_index = 0; size_index < QUANT_SIZES; size_index++) {
        int n = 4 << size_index;
        int side = n < 8 ? n : 8;
        int ratio = n / side;
        for (int list = 0; list < lists_per_size[size_index]; list++) {
            const int16_t* m = default_list(size_index, list);
            for (int r = 0; r < 6; r++) {
                int32_t* q = t->quant + quant_offset(size_index, list, r);
                int32_t* d = t->dequant + quant_offset(size_index, list, r);
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < n; i++) {
                        int f = m[side * (j / ratio) + i / ratio];
                        q[j * n + i] = quant_scale[r] * 16 / f;
                        d[j * n + i] = inv_quant_scale[r] * f;
                    }
                if (ratio > 1) {
                    q[0] = quant_scale[r] * 16 / SCALING_DC;
                    d[0] = inv_quant_scale[r] * SCALING_DC;
                }
            }
        }
    }
}

constexpr constant_tables build_constant_tables()
{
    constant_tables t{};
    build_scans(&t, diag_scan_8x8);
    build_quant_tables(&t);
    return t;
}

constexpr constant_tables CONSTANT_TABLES = build_constant_tables();

} // namespace

// Points the encoder's table at the program's constants; only the z-scan maps,
// which follow the CTU size, are the encoder's own.
void tables_create(coding_tables* t)
{
    for (int s = 0; s < SCAN_SIZES; s++)
        for (int kind = SCAN_HORIZONTAL; kind <= SCAN_DIAGONAL; kind++)
            t->coef_scan[kind][s] = CONSTANT_TABLES.scan[kind - 1] + scan_offset(s);
    for (int size_index = 0; size_index < QUANT_SIZES; size_index++)
        for (int list = 0; list < lists_per_size[size_index]; list++)
            for (int r = 0; r < 6; r++) {
                t->quant_coef[size_index][list][r] = CONSTANT_TABLES.quant + quant_offset(size_index, list, r);
                t->dequant_coef[size_index][list][r] = CONSTANT_TABLES.dequant + quant_offset(size_index, list, r);
            }
    t->zscan_to_raster = (uint16_t*)alloc_aligned64(4096, sizeof(uint16_t));
    t->raster_to_zscan = (int16_t*)alloc_aligned64(64 * 64, sizeof(int16_t));
    tables_build_zscan(t, 64);
}

// Z-order of the 4x4 units of a CTU: the bits of the z index alternate
// between the unit column (even bits) and row (odd bits), which is the
// quad-tree order top-left, top-right, bottom-left, bottom-right at every
// level. Entries beyond the CTU's unit count keep their earlier values.
void tables_build_zscan(coding_tables* t, int ctu_size)
{
    int w = ctu_size / 4;
    for (int z = 0; z < w * w; z++) {
        int x = 0, y = 0;
        for (int b = 0; (1 << (2 * b)) < w * w; b++) {
            x |= ((z >> (2 * b)) & 1) << b;
            y |= ((z >> (2 * b + 1)) & 1) << b;
        }
        t->zscan_to_raster[z] = (uint16_t)(y * w + x);
    }
    for (int z = 0; z < w * w; z++)
        t->raster_to_zscan[t->zscan_to_raster[z]] = (int16_t)z;
}

void tables_free(coding_tables* t)
{
    for (int kind = 0; kind < 4; kind++)
        for (int s = 0; s < SCAN_SIZES; s++)
            t->coef_scan[kind][s] = nullptr;
    for (int size_index = 0; size_index < QUANT_SIZES; size_index++)
        for (int list = 0; list < QUANT_LISTS; list++)
            for (int r = 0; r < 6; r++) {
                t->quant_coef[size_index][list][r] = nullptr;
                t->dequant_coef[size_index][list][r] = nullptr;
            }
    free_aligned64(t->zscan_to_raster);
    free_aligned64(t->raster_to_zscan);
    t->zscan_to_raster = nullptr;
    t->raster_to_zscan = nullptr;
}

// scanIdx of 7.4.9.11: intra luma 4x4/8x8 and chroma 4x4 (2x2 included)
// blocks with a near-vertical mode scan horizontally, near-horizontal
// vertically; a chroma code of 36 means the luma mode.
int get_scan_index(int is_intra, int is_luma, int n, int mode, int luma_mode)
{
    if (!is_intra)
        return SCAN_DIAGONAL;
    bool mode_dependent = is_luma ? (n == 4 || n == 8) : (n == 2 || n == 4);
    if (!mode_dependent)
        return SCAN_DIAGONAL;
    if (!is_luma && mode == CHROMA_MODE_FROM_LUMA)
        mode = luma_mode;
    if (abs(mode - 26) < 5)
        return SCAN_HORIZONTAL;
    if (abs(mode - 10) < 5)
        return SCAN_VERTICAL;
    return SCAN_DIAGONAL;
}

namespace {

// QpC for qPi 30 .. 43; below 30 QpC = qPi, above 43 QpC = qPi - 6.
const uint8_t chroma_qp_30_43[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};

} // namespace

int chroma_qp(int qp)
{
    if (qp > 57)
        qp = 57;
    if (qp < 30)
        return qp;
    if (qp > 43)
        return qp - 6;
    return chroma_qp_30_43[qp - 30];
}

}  // namespace nuvex
