#include "filter/deblock.h"

#include <algorithm>

#include "encoder/worker.h"
#include "kernels/kernel_funcs.h"
#include "transform/tables.h"

namespace nuvex {

namespace {

// beta' and tC' of H.265 Table 8-12 (8-bit samples).
const uint8_t beta_table[52] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64};
const uint8_t tc_table[54] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  1,  1,  1,  1,  1,  1,  1,  1,
    2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22, 24};

} // namespace

void deblock_thresholds(int qp, int* beta, int* tc, int* tc_chroma)
{
    constexpr int BS_INTRA = 2;
    // Both sides share the slice QP, so qPL is that QP; the offsets are 0.
    *beta = beta_table[std::clamp(qp, 0, 51)];
    *tc = tc_table[std::clamp(qp + 2 * (BS_INTRA - 1), 0, 53)];
    *tc_chroma = tc_table[std::clamp(chroma_qp(qp) + 2, 0, 53)];
}

void deblock_start_picture(deblock_picture* d, const wnd* recon, wnd* out)
{
    d->recon = recon;
    d->out = out;
}

const wnd* deblock_output(const deblock_picture* d)
{
    return d->enabled ? d->out : d->recon;
}

namespace {

// Log2 side of the transform block holding luma sample (x, y) of the CTU.
// Every CU is intra, so every edge of a transform block on the 8x8 grid has
// bS 2 and prediction block edges add none there (NxN only splits 8x8 CUs).
int transform_log2(const deblock_picture* d, const ctu_info* ctu, int x, int y)
{
    const int units = 1 << (d->ctu_log2 - 2);
    const int z = d->raster_to_zscan[(y >> 2) * units + (x >> 2)];
    return std::min(d->ctu_log2 - ctu->pred_depth[z] - ctu->tr_idx[z], 5);
}

// An edge at offset e (x for vertical edges, y for horizontal ones) of the
// CTU, at luma position (x, y) on its Q side, is a transform edge when the
// block there starts at e.
bool is_transform_edge(const deblock_picture* d, const ctu_info* ctu, int x, int y, int e)
{
    return (e & ((1 << transform_log2(d, ctu, x, y)) - 1)) == 0;
}

} // namespace

enum edge_direction { EDGE_VERTICAL = 0, EDGE_HORIZONTAL = 1 };

namespace {

inline uint8_t* target_ptr(const deblock_target* t, int c, int x, int y)
{
    return t->planes[c] + (ptrdiff_t)(y - t->y[c]) * t->stride[c] + (x - t->x[c]);
}

void filter_ctu_edges(const deblock_picture* d, const kernel_funcs* k, int col, int row, edge_direction dir,
                             const deblock_target* t)
{
    const ctu_info* ctu = &d->ctus[row * d->width_in_ctus + col];
    const int size = 1 << d->ctu_log2;
    const int x0 = col * size, y0 = row * size;
    const int w = std::min(size, d->pic_width[0] - x0), h = std::min(size, d->pic_height[0] - y0);
    const bool vertical = dir == EDGE_VERTICAL;
    // Edges at the picture's left or top border are not filtered.
    const int first = (vertical ? x0 : y0) == 0 ? 8 : 0;
    const int edge_len = vertical ? w : h, along_len = vertical ? h : w;

    const intptr_t luma_stride = t->stride[0];
    const intptr_t step = vertical ? 1 : luma_stride, line = vertical ? luma_stride : 1;
    for (int e = first; e < edge_len; e += 8) {
        for (int a = 0; a < along_len; a += 4) {
            const int x = vertical ? e : a, y = vertical ? a : e;
            if (is_transform_edge(d, ctu, x, y, e))
                k->deblock_luma(target_ptr(t, 0, x0 + x, y0 + y), step, line, d->beta, d->tc);
        }
    }
    // Chroma edges lie on the 8x8 chroma grid (16 luma samples); each
    // four-line chroma segment takes the edge of luma line 8 m.
    const intptr_t chroma_stride = t->stride[1];
    const intptr_t cstep = vertical ? 1 : chroma_stride, cline = vertical ? chroma_stride : 1;
    for (int e = first * 2; e < edge_len; e += 16) {
        for (int a = 0; a < along_len; a += 8) {
            const int x = vertical ? e : a, y = vertical ? a : e;
            if (!is_transform_edge(d, ctu, x, y, e))
                continue;
            for (int c = 1; c < 3; c++)
                k->deblock_chroma(target_ptr(t, c, (x0 + x) >> 1, (y0 + y) >> 1), cstep, cline, d->tc_chroma);
        }
    }
}

void copy_ctu(const deblock_picture* d, int col, int row)
{
    for (int c = 0; c < 3; c++) {
        const int p = c ? 1 : 0;
        const int size = 1 << (d->ctu_log2 - p);
        const int x = col * size, y = row * size;
        const int w = std::min(size, d->pic_width[p] - x), h = std::min(size, d->pic_height[p] - y);
        copy_block_2d(wnd_ptr8(d->recon, c, x, y), wnd_ptr8(d->out, c, x, y), w, h, d->recon->stride[c],
                      d->out->stride[c]);
    }
}

} // namespace

void deblock_ctu_reconstructed(const deblock_picture* d, const kernel_funcs* k, int col, int row)
{
    if (!d->enabled)
        return;
    deblock_target whole{};
    for (int c = 0; c < 3; c++) {
        whole.planes[c] = wnd_ptr8(d->out, c, 0, 0);
        whole.stride[c] = d->out->stride[c];
    }
    copy_ctu(d, col, row);
    filter_ctu_edges(d, k, col, row, EDGE_VERTICAL, &whole);
    if (col > 0)
        filter_ctu_edges(d, k, col - 1, row, EDGE_HORIZONTAL, &whole);
    if (col == d->width_in_ctus - 1)
        filter_ctu_edges(d, k, col, row, EDGE_HORIZONTAL, &whole);
}

void deblock_preview_horizontal(const deblock_picture* d, const kernel_funcs* k, int col, int row,
                                const deblock_target* t)
{
    if (d->enabled)
        filter_ctu_edges(d, k, col, row, EDGE_HORIZONTAL, t);
}

}  // namespace nuvex
