#include "analysis/ctu_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "analysis/chroma_coding.h"
#include "analysis/luma_tree.h"
#include "analysis/partition_tree.h"
#include "encoder/worker.h"
#include "entropy/coding_tree.h"
#include "kernels/kernel_funcs.h"

namespace nuvex {

constexpr uint32_t SKIPPED_COST = 0xFFFFFFFFu;

static int wholly_inside(const cu_partition_info* node)
{
    return node->bottom_inside && node->right_inside;
}

static int level_index(const enc_thread_ctx* w, const cu_partition_info* node)
{
    return node->list_index - w->partition_depth_start[node->depth];
}

static uint32_t saturate32(uint64_t v)
{
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)v;
}

// Sample sums and sums of squares of every CU of one depth, per plane, in
// raster order of the CUs: the variance of a CU follows from those of its
// four quarters, so the samples are read once, into the grid of 4x4 luma
// (2x2 chroma) cells, and each shallower depth's grid is the 2x2 sums of the
// one below.
struct sum_grid {
    uint32_t sum[3][CTU_UNITS], squares[3][CTU_UNITS];
    int side;           // CUs in a row of the CTU
};

// The cells of the CTU's part inside the picture, by the block_sums kernel;
// cells past the picture edge hold zero.
static void measure_cells(const enc_thread_ctx* w, const ctu_info* ctu, sum_grid* cells)
{
    const wnd* src = &w->orig_wnd;
    cells->side = w->ctu_width[0] >> 2;
    const int width = std::min(w->ctu_width[0], w->pic_width[0] - ctu->x[0]);
    const int height = std::min(w->ctu_height[0], w->pic_height[0] - ctu->y[0]);
    if (width < w->ctu_width[0] || height < w->ctu_height[0]) {
        memset(cells->sum, 0, sizeof(cells->sum));
        memset(cells->squares, 0, sizeof(cells->squares));
    }
    for (int c = 0; c < 3; c++) {
        const int cell_log2 = c ? 1 : 2;
        const int plane_w = std::min(w->ctu_width[c], w->pic_width[c] - ctu->x[c]);
        const int plane_h = std::min(w->ctu_height[c], w->pic_height[c] - ctu->y[c]);
        w->kernels->block_sums(wnd_ptr8(src, c, 0, 0), src->stride[c], cell_log2, plane_w >> cell_log2,
                               plane_h >> cell_log2, cells->sum[c], cells->squares[c], cells->side);
    }
}

static void sum_quarters(const sum_grid* in, sum_grid* out)
{
    const int side = in->side >> 1, s = in->side;
    out->side = side;
    for (int c = 0; c < 3; c++)
        for (int gy = 0; gy < side; gy++)
            for (int gx = 0; gx < side; gx++) {
                const int i = 2 * gy * s + 2 * gx;
                out->sum[c][gy * side + gx] = in->sum[c][i] + in->sum[c][i + 1] + in->sum[c][i + s] + in->sum[c][i + s + 1];
                out->squares[c][gy * side + gx] =
                    in->squares[c][i] + in->squares[c][i + 1] + in->squares[c][i + s] + in->squares[c][i + s + 1];
            }
}

// What the block_variance kernel gives for the block of side 1 << log2n of
// sums s and squares q: the sum of (k (x - mean) + 1)^2 over the samples, the
// mean truncated, in 32-bit arithmetic (the expansion holds modulo 2^32).
static uint32_t variance_from_sums(uint32_t s, uint32_t q, int log2n, uint32_t k)
{
    const uint32_t count = 1u << (2 * log2n);
    const uint32_t mean = s >> (2 * log2n);
    const uint32_t centred_squares = q - 2 * mean * s + count * mean * mean;
    const uint32_t centred_sum = s - count * mean;
    return k * k * centred_squares + 2 * k * centred_sum + count;
}

// The variance of every CU of a grid of side 1 << log2s CUs, in raster
// order: luma / (s * s) + 1.25 (Cb + Cr) / (sc * sc), truncated, the chroma
// part in chroma. Sides are powers of two, so both divisions are shifts:
// 1.25 v / (sc * sc) is (5 v) >> (2 + 2 log2(sc)) exactly.
static void grid_variances(const sum_grid* grid, int log2s, uint32_t* variance, uint32_t* chroma)
{
    const int log2c = log2s - 1, count = grid->side * grid->side;
    for (int g = 0; g < count; g++) {
        const uint32_t luma = variance_from_sums(grid->sum[0][g], grid->squares[0][g], log2s, 1);
        const uint64_t u = variance_from_sums(grid->sum[1][g], grid->squares[1][g], log2c, 2);
        const uint64_t v = variance_from_sums(grid->sum[2][g], grid->squares[2][g], log2c, 2);
        chroma[g] = (uint32_t)((5 * u) >> (2 + 2 * log2c)) + (uint32_t)((5 * v) >> (2 + 2 * log2c));
        variance[g] = (luma >> (2 * log2s)) + chroma[g];
    }
}

// Variance and split_required of node from its grid entries; a CU crossing
// the picture edge must split and carries no variance.
static void measure_homogeneity(cu_partition_info* node, uint32_t variance, uint32_t chroma)
{
    const int inside = wholly_inside(node);
    node->variance = inside ? variance : 0;
    node->variance_chroma = inside ? chroma : 0;
    node->split_required = !inside;
    node->fast_split = !inside;
}

int64_t split_margin(uint32_t parent_variance, int t, int performance_mode)
{
    const int64_t p = (int64_t)(sqrt((double)parent_variance) + 0.5);
    const int64_t bound = 4 * p - 2 - 16 * (int64_t)performance_mode * t;
    return bound > 0 ? bound * bound : 0;
}

// Whether parent's activity stands out against one of its quarters (at depth
// t), by a margin that grows with depth and with the performance mode.
static int stands_out(const cu_partition_info* parent, int t, int performance_mode)
{
    const int64_t margin = split_margin(parent->variance, t, performance_mode);
    for (const cu_partition_info* child : parent->children)
        if (quarter_stands_out(child->variance, t, margin))
            return 1;
    return 0;
}

// parent needs splitting when its activity stands out against one of its
// quarters, or one of them needs splitting; fast_split the same by the fast
// mode's margins.
static void decide_homogeneity(const enc_thread_ctx* w, cu_partition_info* parent, int t)
{
    int split = stands_out(parent, t, w->performance_mode);
    int fast = w->performance_mode == PERFORMANCE_FAST ? split
                                                       : w->skip_cu64 && stands_out(parent, t, PERFORMANCE_FAST);
    for (const cu_partition_info* child : parent->children) {
        split |= child->split_required;
        fast |= child->fast_split;
    }
    if (split)
        parent->split_required = 1;
    if (fast)
        parent->fast_split = 1;
}

// The skip_cu64 setting: one mode over the whole 64x64 CU (four 32x32
// transform trees) rarely beats four 32x32 CUs with a mode each where the
// fast mode would split it; there it is left out in every performance mode.
static int cu64_worth_trying(const enc_thread_ctx* w, const cu_partition_info* root)
{
    return !w->skip_cu64 || w->max_cu_size != 64 || w->max_pred_depth < 2 || !root->fast_split;
}

// Whether node's luma and chroma, as coded at depth t, have no level at all.
static int coded_without_levels(const enc_thread_ctx* w, const cu_partition_info* node, int t)
{
    const int a = node->abs_index, n = node->num_part_in_cu;
    return !any_units(w->depth_cbf_y[t] + a, n) && !any_units(w->depth_cbf_u[t] + a, n) &&
           !any_units(w->depth_cbf_v[t] + a, n);
}

static void write_cu_decision(enc_thread_ctx* w, ctu_info* ctu, const cu_partition_info* node, int depth, int part_mode)
{
    const int a = node->abs_index, n = node->num_part_in_cu;
    fill_units(ctu->pred_depth + a, depth, n);
    fill_units(ctu->part_size + a, part_mode, n);
    if (w->rd_mode == RD_FULL) {
        fill_units(w->ctu_rd->pred_depth + a, depth, n);
        fill_units(w->ctu_rd->part_size + a, part_mode, n);
    }
}

// node at depth t is final: later candidates at deeper depths must see its
// edge samples and its maps.
static void propagate_final_cu(enc_thread_ctx* w, const cu_partition_info* node, int t)
{
    int last = w->max_pred_depth - 1 + w->max_intra_tr_depth;
    if (last > MAP_DEPTHS - 1)
        last = MAP_DEPTHS - 1;
    for (int e = t + 1; e <= last; e++) {
        copy_luma_border(w, node, &w->decoded_wnd[t], &w->decoded_wnd[e]);
        copy_chroma_border(w, node, &w->decoded_wnd[t], &w->decoded_wnd[e]);
        copy_partition_maps(w, node, t, e);
    }
}

// The four children of parent (at depth t) replace it. Their levels and
// samples stay in the windows of the depth they were coded at until the
// tree is decided (gather_final_cus); what parent's depth needs of them now
// is the edge a later sibling predicts from.
static void take_split(enc_thread_ctx* w, ctu_info* ctu, cu_partition_info* parent, int t)
{
    copy_luma_border(w, parent, &w->decoded_wnd[t], &w->decoded_wnd[t - 1]);
    copy_chroma_border(w, parent, &w->decoded_wnd[t], &w->decoded_wnd[t - 1]);
    copy_partition_maps(w, parent, t, t - 1);
    if (t < w->max_pred_depth)
        return;
    // An NxN CU: its transform tree always splits once, and the CU's depth-0
    // luma bit says whether any prediction block has coefficients.
    uint8_t f = 0;
    for (const cu_partition_info* pb : parent->children)
        f |= (w->depth_cbf_y[t][pb->abs_index] >> 1) & 1;
    uint8_t* cbf = w->depth_cbf_y[t - 1] + parent->abs_index;
    for (int u = 0; u < parent->num_part_in_cu; u++)
        cbf[u] |= f;
    write_cu_decision(w, ctu, parent, t - 1, PART_NxN);
}

// In ultra fast mode every CU marked split_required is left to its sub-CUs;
// in fast mode only one whose four quarters are marked too.
static int skip_cu(const enc_thread_ctx* w, const cu_partition_info* node)
{
    if (!node->split_required)
        return 0;
    if (w->performance_mode == PERFORMANCE_ULTRAFAST)
        return 1;
    if (w->performance_mode != PERFORMANCE_FAST || !node->children[0])
        return 0;
    for (const cu_partition_info* c : node->children)
        if (!c->split_required)
            return 0;
    return 1;
}

// Depth of the CU that covers unit z of ctu, an NxN CU counted one deeper.
static int unit_depth(const ctu_info* ctu, int z)
{
    return ctu->pred_depth[z] + (ctu->part_size[z] == 3);
}

// The neighbour_depths setting: the shallower and the deeper of the depths
// of the CUs left of and above node (decided before it in z-order, or in the
// CTUs left and above). Returns 0 when either is outside the picture.
static int neighbour_depth_range(const enc_thread_ctx* w, const ctu_info* ctu, const cu_partition_info* node,
                                 int* lo, int* hi)
{
    if (!w->neighbour_depths)
        return 0;
    const ctu_info* left = node->x_position ? ctu : ctu->left;
    const ctu_info* top = node->y_position ? ctu : ctu->top;
    if (!left || !top)
        return 0;
    const int l = unit_depth(left, node->abs_index_left_partition), a = unit_depth(top, node->abs_index_top_partition);
    *lo = l < a ? l : a;
    *hi = l < a ? a : l;
    return 1;
}

// A CU two depths above both neighbours rarely wins against its sub-CUs.
static int far_above_neighbours(const enc_thread_ctx* w, const ctu_info* ctu, const cu_partition_info* node, int t)
{
    int lo, hi;
    return neighbour_depth_range(w, ctu, node, &lo, &hi) && t + 1 < lo;
}

// A CU already below both neighbours rarely gains by splitting further.
static int below_neighbours(const enc_thread_ctx* w, const ctu_info* ctu, const cu_partition_info* node, int t)
{
    int lo, hi;
    return neighbour_depth_range(w, ctu, node, &lo, &hi) && t > hi;
}

// With skip_nxn the CUs of the last 2Nx2N depth are the smallest tried: they
// are never left out and never split into NxN prediction blocks.
static int smallest_cu(const enc_thread_ctx* w, int t)
{
    return w->skip_nxn && t == w->max_pred_depth - 1;
}

static uint32_t evaluate_cu(enc_thread_ctx* w, ctu_info* ctu, const cu_partition_info* node, int t, int part_mode)
{
    if (smallest_cu(w, t) && wholly_inside(node)) {
        const int i = level_index(w, node);
        return saturate32((uint64_t)evaluate_luma_cu(w, ctu, t, i, PART_2Nx2N) +
                          evaluate_chroma_cu(w, ctu, t, i, PART_2Nx2N));
    }
    if (skip_cu(w, node) || (t == 0 && !cu64_worth_trying(w, node)) ||
        (part_mode == PART_2Nx2N && far_above_neighbours(w, ctu, node, t)))
        return SKIPPED_COST;
    const int i = level_index(w, node);
    uint64_t cost = evaluate_luma_cu(w, ctu, t, i, part_mode);
    if (part_mode == PART_2Nx2N)
        cost += evaluate_chroma_cu(w, ctu, t, i, PART_2Nx2N);
    return saturate32(cost);
}

// State of the CU walk: per depth, the siblings visited so far and the sum
// of their costs.
struct cu_walk {
    enc_thread_ctx* worker;
    ctu_info* ctu;
    int root_inside;
    int depth_state[PARTITION_LEVELS];
    uint64_t cost_sum[PARTITION_LEVELS];
};

// The cu_rate setting: split_cu_flag (part_mode at the smallest CU size) of
// node, a CU that may split, as coded whole (split 0) or split, at lambda.
// The whole CU's cost carries the first, its sub-CUs' running sum starts at
// the second, so that every comparison of the two (the early exits too) sees
// both.
static uint64_t cu_syntax_cost(const enc_thread_ctx* w, const ctu_info* ctu, const cu_partition_info* node, int t,
                               int split)
{
    if (!w->cu_rate || w->rd_mode != RD_FULL || t >= w->max_pred_depth || !wholly_inside(node))
        return 0;
    return (uint64_t)(cu_split_syntax_cost(w, ctu, node, split) * (w->lambda / 32768.0) + 0.5);
}

// Codes and counts node at depth t. Returns 1 when node is final without
// looking at its sub-CUs (the fast modes' stop).
static int visit_cu(cu_walk* cw, cu_partition_info* node, int t)
{
    enc_thread_ctx* w = cw->worker;
    const int part_mode = t < w->max_pred_depth ? 0 : 3;
    const int inside = wholly_inside(node);
    node->cost = inside ? evaluate_cu(w, cw->ctu, node, t, part_mode) : 0;
    if (node->cost != SKIPPED_COST)
        node->cost = saturate32(node->cost + cu_syntax_cost(w, cw->ctu, node, t, 0));
    cw->depth_state[t]++;
    cw->cost_sum[t] += node->cost;

    // The NxN split has lost once its first blocks cost more than the CU.
    if (part_mode == PART_NxN && cw->depth_state[t] < 4 && cw->root_inside && cw->cost_sum[t] > node->parent->cost)
        cw->depth_state[t] = 4;

    // With empty_cu_exit a CU that needs no residual is not split further,
    // with neighbour_depths one below both neighbours.
    const int empty = part_mode == PART_2Nx2N && inside && node->cost != SKIPPED_COST &&
                      ((w->empty_cu_exit && coded_without_levels(w, node, t)) ||
                       below_neighbours(w, cw->ctu, node, t));
    // A CU left out (by the fast modes only where it needs splitting) is never
    // final.
    if (node->cost == SKIPPED_COST)
        return 0;
    const int last = smallest_cu(w, t) && inside;
    if (!empty && !last && (w->performance_mode == PERFORMANCE_FULL || part_mode != PART_2Nx2N || !inside || (node->split_required && node->cost != 0)))
        return 0;
    write_cu_decision(w, cw->ctu, node, t, PART_2Nx2N);
    propagate_final_cu(w, node, t);
    // With split_exit a split has lost once its first sub-CUs cost more than
    // their CU (a sub-CU that is tried split is counted when it closes).
    if (w->split_exit && t > 0 && cw->depth_state[t] < 4 && cw->root_inside && cw->cost_sum[t] > node->parent->cost)
        cw->depth_state[t] = 4;
    return 1;
}

// The last node of level t is done: decides its parent, and every ancestor
// whose last child that completes, against their sub-CUs. Returns the node
// that became final; *t becomes its depth.
static cu_partition_info* close_levels(cu_walk* cw, cu_partition_info* node, int* t)
{
    enc_thread_ctx* w = cw->worker;
    uint64_t chroma = 0;
    if (*t == w->max_pred_depth && wholly_inside(node) && cw->cost_sum[*t] < node->parent->cost)
        chroma = evaluate_chroma_cu(w, cw->ctu, *t, level_index(w, node->parent->children[0]), PART_NxN);
    while (cw->depth_state[*t] == 4 && *t > 0) {
        const int d = *t;
        cu_partition_info* parent = node->parent;
        cw->depth_state[d] = 0;
        const uint64_t split_cost = cw->cost_sum[d] + chroma;
        // A CU that crosses the picture edge cannot be coded, and one that was
        // skipped has nothing coded: their split is taken.
        if (split_cost < parent->cost || parent->cost == SKIPPED_COST || !wholly_inside(parent)) {
            cw->cost_sum[d - 1] = cw->cost_sum[d - 1] - parent->cost + split_cost;
            parent->cost = saturate32(split_cost);
            take_split(w, cw->ctu, parent, d);
        } else {
            write_cu_decision(w, cw->ctu, parent, d - 1, PART_2Nx2N);
        }
        cw->cost_sum[d] = 0;
        node = parent;
        *t = d - 1;
        // Full computation: the remaining sub-CUs are not worth coding once
        // the first ones cost more than their parent.
        const int up = d - 1;
        if ((w->performance_mode == PERFORMANCE_FULL || w->split_exit) && up > 0 && up < w->max_pred_depth && cw->depth_state[up] < 4 &&
            cw->root_inside && (double)cw->cost_sum[up] > node->parent->cost)
            cw->depth_state[up] = 4;
        chroma = 0;
    }
    return node;
}

// Every final CU's levels and reconstruction, luma and chroma, from the
// windows of the depth it was coded at (an NxN CU's: its prediction blocks')
// into quant_wnd[0] and decoded_wnd[0], once each. No later candidate codes
// over a decided CU at its depth or deeper, so they are still there.
static void gather_final_cus(enc_thread_ctx* w, const ctu_info* ctu)
{
    int depth_state[PARTITION_LEVELS] = {};
    const cu_partition_info* node = w->partition_list;
    int t = 0;
    for (;;) {
        const int final_cu = wholly_inside(node) && ctu->pred_depth[node->abs_index] == t;
        if (!final_cu && node->top_left_inside && t < w->max_pred_depth) {
            node = node->children[0];
            t++;
            continue;
        }
        const int coded_at = t + (ctu->part_size[node->abs_index] == PART_NxN);
        if (final_cu && coded_at > 0) {
            copy_luma_block(w, node, &w->quant_wnd[coded_at], &w->quant_wnd[0], &w->decoded_wnd[coded_at],
                            &w->decoded_wnd[0]);
            copy_chroma_block(w, node, &w->quant_wnd[coded_at], &w->quant_wnd[0], &w->decoded_wnd[coded_at],
                              &w->decoded_wnd[0]);
        }
        while (t > 0 && ++depth_state[t] == 4) {
            depth_state[t] = 0;
            node = node->parent;
            t--;
        }
        if (t == 0)
            return;
        node = node->parent->children[depth_state[t]];
    }
}

// Pre-order over the CU quad-tree: every CU is coded before its sub-CUs and
// decided against them as soon as they are done.
static void decide_cu_tree(enc_thread_ctx* w, ctu_info* ctu)
{
    cu_partition_info* root = w->partition_list;
    cu_walk cw = {w, ctu, wholly_inside(root), {}, {}};
    cu_partition_info* node = root;
    int t = 0;
    for (;;) {
        const int final_now = visit_cu(&cw, node, t);
        if (!final_now && t < w->max_pred_depth && node->top_left_inside) {
            cw.cost_sum[t + 1] += cu_syntax_cost(w, ctu, node, t, 1);
            node = node->children[0];
            t++;
            continue;
        }
        if (cw.depth_state[t] == 4) {
            node = close_levels(&cw, node, &t);
            propagate_final_cu(w, node, t);
        }
        if (t == 0)
            return;
        node = node->parent->children[cw.depth_state[t]];
    }
}

// Level by level from the deepest up: a CU's sums are its four quarters'
// (at the deepest level, its cells'), so every CU is measured, and decided
// against its quarters, after them.
void analyse_ctu_variance(enc_thread_ctx* worker, ctu_info* ctu)
{
    sum_grid grids[2];
    measure_cells(worker, ctu, &grids[0]);
    int cur = 0;
    const int deepest = worker->max_pred_depth;
    for (int t = worker->max_cu_size_log2 - 2; t > deepest; t--, cur ^= 1)
        sum_quarters(&grids[cur], &grids[cur ^ 1]);
    cu_partition_info* list = worker->partition_list;
    for (int t = deepest; t >= 0; t--) {
        const sum_grid* grid = &grids[cur];
        const int first = worker->partition_depth_start[t], end = first + (1 << (2 * t));
        const int log2_size = worker->max_cu_size_log2 - t;
        uint32_t variance[CTU_UNITS], chroma[CTU_UNITS];
        grid_variances(grid, log2_size, variance, chroma);
        for (int i = first; i < end; i++) {
            cu_partition_info* node = &list[i];
            measure_homogeneity(node, variance[node->level_raster], chroma[node->level_raster]);
            if (t < deepest)
                decide_homogeneity(worker, node, t + 1);
        }
        if (t > 0) {
            sum_quarters(grid, &grids[cur ^ 1]);
            cur ^= 1;
        }
    }
}

// The tree's inside and availability flags of a CTU follow from which
// neighbouring CTUs exist and how much of the CTU the picture covers alone:
// the walk over the nodes is left out while consecutive CTUs have the same
// ones (a row's inner CTUs, the cut CTUs of the last row).
static void refresh_availability(enc_thread_ctx* w, const ctu_info* ctu)
{
    const int width = std::min(w->max_cu_size, w->pic_width[0] - ctu->x[0]);
    const int height = std::min(w->max_cu_size, w->pic_height[0] - ctu->y[0]);
    const int key = AVAILABILITY_KNOWN | (ctu->left ? 2 : 0) | (ctu->top ? 4 : 0) | (ctu->top_right ? 8 : 0) |
                    (ctu->bottom_left ? 16 : 0) | width << 5 | height << 13;
    if (key == w->availability_key)
        return;
    update_partition_availability(w, ctu, w->partition_list);
    w->availability_key = key;
}

void analyse_ctu(enc_thread_ctx* worker, ctu_info* ctu)
{
    if (worker->rd_mode == RD_FULL) {
        ctu_info_copy(ctu, worker->ctu_rd);
        worker->ctu_rd->analysis_done = 1;
    }
    refresh_availability(worker, ctu);
    if (worker->performance_mode != PERFORMANCE_FULL || worker->skip_cu64)
        analyse_ctu_variance(worker, ctu);
    // lambda_scale weighs the rate in this CTU's decisions (the loop filters
    // keep the slice's lambda).
    const double lambda = worker->lambda, sqrt_lambda = worker->sqrt_lambda;
    if (worker->lambda_scale != 0 && worker->lambda_scale != 100) {
        worker->lambda = lambda * worker->lambda_scale / 100.0;
        worker->sqrt_lambda = sqrt(worker->lambda);
    }
    decide_cu_tree(worker, ctu);
    gather_final_cus(worker, ctu);
    worker->lambda = lambda;
    worker->sqrt_lambda = sqrt_lambda;

    const size_t units = (size_t)worker->num_4x4_in_ctu;
    memcpy(ctu->cbf_y, worker->depth_cbf_y[0], units);
    memcpy(ctu->cbf_u, worker->depth_cbf_u[0], units);
    memcpy(ctu->cbf_v, worker->depth_cbf_v[0], units);
    memcpy(ctu->luma_mode, worker->depth_luma_mode[0], units);
    memcpy(ctu->chroma_mode, worker->depth_chroma_mode[0], units);
    memcpy(ctu->tr_idx, worker->depth_tr_idx[0], units);
    ctu->analysis_done = 1;
}

}  // namespace nuvex
