// Portable intra predictors. Horizontal angular modes are predicted as the
// transposed vertical case by swapping the line and element steps of the
// destination, so no transpose pass is needed.
#include "kernels/intra_pred.h"

#include "encoder/worker.h"
#include "kernels/kernel_funcs.h"

namespace nuvex {

// Displacement per line in 1/32 sample; the sign is added by angular_direction_of.
const int16_t intra_pred_angle_table[9] = {0, 2, 5, 9, 13, 17, 21, 26, 32};
// 8192 / angle, rounded: 8192 / 13 gives 630. Entry 0 is a placeholder, as angle 0 projects
// nothing.
const int16_t inv_angle_table[9] = {0, 4096, 1638, 910, 630, 482, 390, 315, 256};

// The row above runs upwards in index from corner[1], the left column downwards from corner[-1].
// The mean is rounded by half the count: for 4x4 with 100 above and 103 at the left, (812 + 4) / 8
// = 102. It divides because width + height need not be a power of two.
int16_t dc_value(const int16_t* corner, int width, int height, int above_available, int left_available)
{
    int sum = 0;
    int count = 0;
    if (above_available) {
        for (int x = 0; x < width; x++)
            sum += corner[1 + x];
        count += width;
    }
    if (left_available) {
        for (int y = 0; y < height; y++)
            sum += corner[-1 - y];
        count += height;
    }
    if (count == 0)
        return corner[0];
    return (int16_t)((sum + (count >> 1)) / count);
}

void intra_planar(enc_thread_ctx* worker, uint8_t* dst, int dst_stride, const int16_t* ref, int ref_length,
                  int n, int log2n)
{
    const int16_t* corner = ref + (ref_length >> 1);
    const int16_t* top = corner + 1;
    const int bottom_left = corner[-1 - n];
    const int top_right = top[n];
    int16_t* top_row = worker->pred_scratch[0];
    int16_t* left_column = worker->pred_scratch[1];
    int16_t* bottom_row = worker->pred_scratch[2];
    int16_t* right_column = worker->pred_scratch[3];

    for (int k = 0; k < n; k++) {
        const int left = corner[-1 - k];
        // The change of the vertical term from one row to the next; right_column is the change of
        // the horizontal term from one sample to the next.
        bottom_row[k] = (int16_t)(bottom_left - top[k]);
        right_column[k] = (int16_t)(top_right - left);
        top_row[k] = (int16_t)(top[k] << log2n);
        left_column[k] = (int16_t)(left << log2n);
    }
    // Row y, column x: (n-1-x)*left[y] + (x+1)*top_right + (n-1-y)*top[x] +
    // (y+1)*bottom_left + n, accumulated by rows and columns.
    const int shift = log2n + 1;
    for (int y = 0; y < n; y++) {
        // Starts with the rounding term n. On a flat 4x4 block of 100 the steps are 0, so each
        // sample is (404 + 400) >> 3 = 100.
        int h = left_column[y] + n;
        uint8_t* row = dst + y * dst_stride;
        for (int x = 0; x < n; x++) {
            h += right_column[y];
            // Keeps a running value per column, so rows must be produced in order from 0. Adding
            // the step before use gives row y its y + 1 steps.
            top_row[x] = (int16_t)(top_row[x] + bottom_row[x]);
            row[x] = (uint8_t)((h + top_row[x]) >> shift);
        }
    }
}

namespace {

void intra_dc(const ctu_info* ctu, uint8_t* dst, int dst_stride, const int16_t* corner, int n,
                     int edge_filters)
{
    const int dc = dc_value(corner, n, n, ctu->dc_top_available, ctu->dc_left_available);
    for (int y = 0; y < n; y++) {
        uint8_t* row = dst + y * dst_stride;
        for (int x = 0; x < n; x++)
            row[x] = (uint8_t)dc;
    }
    // From here on the first row and column are rewritten, blended with their reference
    // neighbours: with dc = 100 and 120 above, (120 + 300 + 2) >> 2 = 105. The corner sample takes
    // both neighbours.
    if (!edge_filters || n >= 32)
        return;
    const int16_t* top = corner + 1;
    dst[0] = (uint8_t)((corner[-1] + 2 * dc + top[0] + 2) >> 2);
    for (int x = 1; x < n; x++)
        dst[x] = (uint8_t)((top[x] + 3 * dc + 2) >> 2);
    for (int y = 1; y < n; y++)
        dst[y * dst_stride] = (uint8_t)((corner[-1 - y] + 3 * dc + 2) >> 2);
}

} // namespace

// Handles DC through intra_dc, then builds a main reference and predicts line by line along it.
// mode must be 1 to 34: planar's 0 would index past the nine-entry angle tables.
void intra_angular(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride, const int16_t* ref,
                   int ref_length, int n, int mode, int edge_filters)
{
    const int16_t* corner = ref + (ref_length >> 1);
    if (mode == INTRA_DC) {
        intra_dc(ctu, dst, dst_stride, corner, n, edge_filters);
        return;
    }

    const angular_direction a = angular_direction_of(mode);
    const bool vertical = a.vertical;
    const int angle = a.angle;
    // Main reference main[k] = corner[dir * k] (the row above for vertical
    // modes, the left column for horizontal ones); side[k] = corner[-dir * k].
    const int dir = vertical ? 1 : -1;
    const int line_step = vertical ? dst_stride : 1;
    const int elem_step = vertical ? 1 : dst_stride;

    // A vertical mode with angle >= 0 reads the reference line directly; the others need a copy,
    // either to reverse the left column or to make room for projected samples.
    const int16_t* main_ref = corner;
    if (!vertical || angle < 0) {
        // Starts n entries into the scratch row because negative angles fill indices down to -n +
        // 1.
        int16_t* ext = worker->pred_scratch[0] + n;
        // Negative angles read no further than main[n]; positive ones reach main[2 * n] on the
        // last line.
        const int last = angle < 0 ? n : 2 * n;
        for (int k = 0; k <= last; k++)
            ext[k] = corner[dir * k];
        if (angle < 0) {
            // Project the side reference onto the main one as far as the last
            // line reaches: ref[x] = side[(x * invAngle + 128) >> 8], x < 0.
            const int inv = a.inv_angle;
            // The last line starts reading at reach + 1, so the loop stops before reach. For n = 8
            // and angle = -13 reach is -4, and indices -1, -2, -3 take side samples 2, 5 and 7.
            const int reach = (n * angle) >> 5;
            int sum = 128;
            for (int k = -1; k > reach; k--) {
                sum += inv;
                ext[k] = corner[-dir * (sum >> 8)];
            }
        }
        main_ref = ext;
    }

    if (angle == 0) {
        for (int k = 0; k < n; k++) {
            uint8_t* line = dst + k * line_step;
            for (int l = 0; l < n; l++)
                line[l * elem_step] = (uint8_t)main_ref[l + 1];
        }
        if (edge_filters && n < 32) {
            // First sample of each line: p[0][-1] + ((p[-1][y] - p[-1][-1]) >> 1)
            // for mode 26, transposed for mode 10.
            const int max_value = (1 << worker->bit_depth) - 1;
            for (int k = 0; k < n; k++) {
                int v = main_ref[1] + ((corner[-dir * (k + 1)] - corner[0]) >> 1);
                v = v < 0 ? 0 : v > max_value ? max_value : v;
                dst[k * line_step] = (uint8_t)v;
            }
        }
        return;
    }

    // Position in 1/32 sample. The shift rounds down and the mask stays in 0..31 for negative
    // angles too: at angle -13 the first line has pos >> 5 = -1 and f = 19, so its first sample is
    // (13 * main[0] + 19 * main[1] + 16) >> 5.
    int pos = 0;
    for (int k = 0; k < n; k++) {
        pos += angle;
        const int f = pos & 31;
        const int16_t* m = main_ref + (pos >> 5) + 1;
        uint8_t* line = dst + k * line_step;
        // A whole-sample position is copied without touching m[l + 1], which at angle 32 would lie
        // past main[2 * n] on the last line.
        if (f) {
            for (int l = 0; l < n; l++)
                line[l * elem_step] = (uint8_t)(((32 - f) * m[l] + f * m[l + 1] + 16) >> 5);
        } else {
            for (int l = 0; l < n; l++)
                line[l * elem_step] = (uint8_t)m[l];
        }
    }
}

void intra_angular_modes(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length, int n,
                         const int* modes, int count, uint8_t* const* dst, int dst_stride)
{
    // The modes share pred_scratch[0], which each call refills before reading it.
    for (int i = 0; i < count; i++)
        intra_angular(worker, ctu, dst[i], dst_stride, ref, ref_length, n, modes[i], 1);
}

// src and dst must not overlap, since samples are stored while others are still to be read.
void block_transpose(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int n)
{
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            dst[x * dst_stride + y] = src[y * src_stride + x];
}

void intra_angular_lines(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length, int n,
                         int mode, uint8_t* dst, int dst_stride)
{
    if (angular_direction_of(mode).vertical) {
        intra_angular(worker, ctu, dst, dst_stride, ref, ref_length, n, mode, 1);
        return;
    }
    // A horizontal mode's line k is column k of the block, so it is predicted into a temporary
    // sized for the largest n, then transposed to bring line k into row k.
    uint8_t pred[64 * 64];
    intra_angular(worker, ctu, pred, 64, ref, ref_length, n, mode, 1);
    block_transpose(pred, 64, dst, dst_stride, n);
}

void intra_pred_install_portable(kernel_funcs* k)
{
    k->intra_angular_lines = intra_angular_lines;
    k->block_transpose = block_transpose;
    k->intra_angular_modes = intra_angular_modes;
    k->intra_planar = intra_planar;
    k->intra_angular = intra_angular;
}

}  // namespace nuvex
