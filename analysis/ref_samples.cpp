// Reference samples of an intra block, exact at the picture's right and bottom
// edges.
//
// Availability follows the z-scan order rule of 6.4.1 for one slice, one tile
// and constrained_intra_pred_flag 0: a neighbour is available when it lies in
// the picture, in the left CTU or the CTU row above (above-left and above-right
// included), or in the current CTU at an earlier z-order position than the
// block. Along the left column (downwards) and along the row above (to the
// right) z-order and CTU order only grow and the picture edge is crossed once,
// so the available samples of each side form one run starting at the corner:
// the column and the row are each described by a count. Inside the CTU the
// below-left and above-right N x N squares of an aligned block lie in z-order
// wholly before or wholly after it, so one z-order comparison per square
// decides them; the picture edge then cuts the runs per sample.
#include "analysis/ref_samples.h"

#include "analysis/partition_tree.h"
#include "encoder/worker.h"
#include "transform/tables.h"

namespace nuvex {

const int32_t intra_filter_threshold[5] = {10, 7, 1, 0, 10};

static inline int clamp_run(int run, int room)
{
    run = run < room ? run : room;
    return run > 0 ? run : 0;
}

void build_ref_samples(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int t,
                       const uint8_t* corner, int stride, int n, int smoothing, int component)
{
    const int is_chroma = component != 0;
    const int bx = is_chroma ? node->x_position_chroma : node->x_position;
    const int by = is_chroma ? node->y_position_chroma : node->y_position;
    const int ctu_size = worker->ctu_width[component];
    const int unit_log2 = 2 - is_chroma;   // a 4x4 luma unit is 2x2 in 4:2:0 chroma
    const int units_per_row = worker->max_cu_size >> 2;
    const int16_t* raster_to_zscan = worker->tables->raster_to_zscan;
    const int z_cur = node->abs_index;

    ctu->dc_top_available = 1;
    ctu->dc_left_available = 1;

    // Column x = -1, rows 0 .. 2n - 1: left CTU or current CTU, never the CTU
    // row below.
    int left_run = 0;
    if (bx > 0 || ctu->left) {
        int below_left = by + n < ctu_size;
        if (below_left && bx > 0) {
            const int ux = (bx - 1) >> unit_log2;
            const int uy = (by + n) >> unit_log2;
            below_left = raster_to_zscan[uy * units_per_row + ux] < z_cur;
        }
        left_run = clamp_run(n << below_left, worker->pic_height[component] - ctu->y[component] - by);
    }

    // Row y = -1, columns 0 .. 2n - 1: the CTU row above (current or above-right
    // CTU) or the current CTU, never the CTU to the right.
    int top_run = 0;
    if (by > 0 || ctu->top) {
        int above_right;
        if (bx + n >= ctu_size) {
            above_right = by == 0 && ctu->top_right;
        } else if (by == 0) {
            above_right = 1;
        } else {
            const int ux = (bx + n) >> unit_log2;
            const int uy = (by - 1) >> unit_log2;
            above_right = raster_to_zscan[uy * units_per_row + ux] < z_cur;
        }
        top_run = clamp_run(n << above_right, worker->pic_width[component] - ctu->x[component] - bx);
    }

    const int corner_available = (bx > 0 || ctu->left) && (by > 0 || ctu->top);

    int16_t* ref = worker->ref_samples;
    const int mid = 2 * n;
    // The column is read downwards and stored from mid - 1 towards 0, four
    // samples a step (left_run is a multiple of four or 0 below a picture
    // edge cut; the tail loop takes the rest).
    const uint8_t* column = corner + stride;
    int16_t* down = ref + mid - 1;
    int k = 0;
    for (; k + 4 <= left_run; k += 4, column += 4 * stride) {
        down[-k] = column[0];
        down[-k - 1] = column[stride];
        down[-k - 2] = column[2 * stride];
        down[-k - 3] = column[3 * stride];
    }
    for (; k < left_run; k++, column += stride)
        down[-k] = column[0];
    for (int k = 0; k < top_run; k++)
        ref[mid + 1 + k] = corner[1 + k];
    if (corner_available)
        ref[mid] = corner[0];

    // 8.4.4.2.2: scanning from (-1, 2n - 1) up and then right, a missing sample
    // takes the previous one; missing samples before the first available one take
    // that one.
    if (left_run == 0 && top_run == 0 && !corner_available) {
        const int16_t mid_grey = (int16_t)(1 << (worker->bit_depth - 1));
        for (int i = 0; i < t; i++)
            ref[i] = mid_grey;
    } else {
        const int first = left_run ? mid - left_run : corner_available ? mid : mid + 1;
        const int16_t first_value = ref[first];
        for (int i = 0; i < first; i++)
            ref[i] = first_value;
        if (!corner_available && left_run)
            ref[mid] = ref[mid - 1];
        const int16_t last_value = ref[mid + top_run];
        for (int i = mid + 1 + top_run; i < t; i++)
            ref[i] = last_value;
    }

    if (smoothing) {
        int16_t* filtered = worker->ref_samples_filtered;
        filtered[0] = ref[0];
        for (int i = 1; i < t - 1; i++)
            filtered[i] = (int16_t)((ref[i - 1] + 2 * ref[i] + ref[i + 1] + 2) >> 2);
        filtered[t - 1] = ref[t - 1];
    }
}

}  // namespace nuvex
