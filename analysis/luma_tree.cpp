#include "analysis/luma_tree.h"

#include <cstring>

#include "analysis/intra_mode_search.h"
#include "analysis/ref_samples.h"
#include "bitstream/parameter_sets.h"
#include "encoder/worker.h"
#include "entropy/coding_tree.h"
#include "entropy/residual_coding.h"
#include "kernels/kernel_funcs.h"
#include "picture/ctu_copy.h"
#include "transform/rdoq.h"
#include "transform/tables.h"
#include "transform/transform_skip.h"

namespace nuvex {

// What every node of one transform-tree walk shares.
struct luma_walk {
    enc_thread_ctx* worker;
    ctu_info* ctu;
    int cu_depth;      // depth of the node evaluate_luma_cu was called for
    int mode;
    int part_mode;
    int max_depth;     // deepest transform level
};

constexpr uint32_t ROOT64_COST = 0x7FFFFFFF;
// Fast RD takes a transform split only when it lowers the SSD by more than a
// fifth of the split's SSD.
constexpr double FAST_RD_SPLIT_BIAS = 1.25;

static void set_luma_qp(const enc_thread_ctx* worker, ctu_info* ctu)
{
    const int qp = worker->cur_slice->qp;
    ctu->qp = qp;
    ctu->qp_div6 = qp / 6;
    ctu->qp_mod6 = qp % 6;
}

static uint32_t cost_with_rate(uint32_t distortion, int bits, double lambda)
{
    const double c = distortion + bits * lambda + 0.5;
    return c >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)c;
}

static void copy_luma_maps(enc_thread_ctx* worker, const cu_partition_info* node, int from, int to)
{
    const int a = node->abs_index, n = node->num_part_in_cu;
    copy_units(worker->depth_cbf_y[to] + a, worker->depth_cbf_y[from] + a, n);
    copy_units(worker->depth_luma_mode[to] + a, worker->depth_luma_mode[from] + a, n);
    copy_units(worker->depth_tr_idx[to] + a, worker->depth_tr_idx[from] + a, n);
}

// The RD record with the maps and coefficients of depth maps_depth.
static ctu_info* rd_maps(const luma_walk* lw, int maps_depth)
{
    enc_thread_ctx* w = lw->worker;
    ctu_info* rd = w->ctu_rd;
    rd->cbf_y = w->depth_cbf_y[maps_depth];
    rd->tr_idx = w->depth_tr_idx[maps_depth];
    rd->luma_mode = w->depth_luma_mode[maps_depth];
    rd->quant_wnds = &w->quant_wnd[maps_depth];
    return rd;
}

// Luma transform-tree bits (with the CU header) of node as the maps of
// maps_depth lay it out.
static int luma_tree_bits(const luma_walk* lw, const cu_partition_info* node, int maps_depth)
{
    return estimate_tu_bits(lw->worker, rd_maps(lw, maps_depth), node, lw->cu_depth, 1, 0);
}

// The split_rate setting, in 1/32768 bit: node's bits as a leaf, priced once
// (only the CU's root carries the CU header; a block below it carries its
// own split flag, cbf and residual), and a split's, which adds up its four
// blocks' as they were kept.
static uint32_t leaf_bits_once(const luma_walk* lw, const cu_partition_info* node, int t, const known_luma_rate* known)
{
    return estimate_luma_subtree_bits(lw->worker, rd_maps(lw, t), node, t == lw->cu_depth, known);
}

static uint32_t split_bits_once(const luma_walk* lw, const cu_partition_info* parent, int t)
{
    uint32_t bits = estimate_luma_split_bits(lw->worker, rd_maps(lw, t), parent, parent->depth == lw->cu_depth);
    for (const cu_partition_info* c : parent->children)
        bits += c->frac_bits;
    return bits;
}

static uint32_t cost_with_frac_rate(uint32_t distortion, uint32_t frac_bits, double lambda)
{
    const double c = distortion + frac_bits * (lambda / 32768.0) + 0.5;
    return c >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)c;
}

static void code_tree_node(const luma_walk* lw, cu_partition_info* node)
{
    int sum_levels;
    known_luma_rate known;
    node->distortion =
        code_luma_tb(lw->worker, lw->ctu, node, lw->cu_depth, lw->mode, lw->part_mode, &sum_levels, &known);
    node->cost = node->distortion;
    node->bits = -1;
    // Without split_rate a leaf at the deepest level carries no rate: its
    // parent's split cost prices the four of them together.
    const int t = node->depth;
    if (lw->worker->rd_mode == RD_FULL && lw->worker->split_rate) {
        node->frac_bits = leaf_bits_once(lw, node, t, &known);
        node->bits = (int)((node->frac_bits + 16384) >> 15);
        node->cost = cost_with_frac_rate(node->distortion, node->frac_bits, lw->worker->lambda);
    } else if (lw->worker->rd_mode == RD_FULL && (t < lw->max_depth || t == lw->cu_depth)) {
        node->bits = luma_tree_bits(lw, node, t);
        node->cost = cost_with_rate(node->distortion, node->bits, lw->worker->lambda);
    }
}

// The four children of parent, at depth t, are done: keep the cheaper of the
// parent's own block and the split.
static void decide_split(const luma_walk* lw, cu_partition_info* parent, int t, int forced)
{
    enc_thread_ctx* w = lw->worker;
    uint32_t d_split = 0;
    for (const cu_partition_info* c : parent->children)
        d_split += c->distortion;
    uint32_t c_split = d_split;
    int bits_split = -1;
    uint32_t frac_split = 0;
    if (w->rd_mode == RD_FULL && w->split_rate) {
        frac_split = split_bits_once(lw, parent, t);
        bits_split = (int)((frac_split + 16384) >> 15);
        c_split = cost_with_frac_rate(d_split, frac_split, w->lambda);
    } else if (w->rd_mode == RD_FULL) {
        bits_split = luma_tree_bits(lw, parent, t);
        c_split = cost_with_rate(d_split, bits_split, w->lambda);
    }
    const int split = forced || (w->rd_mode == RD_FAST ? FAST_RD_SPLIT_BIAS * c_split < parent->cost
                                                 : c_split < parent->cost);
    if (split) {
        parent->cost = c_split;
        parent->bits = bits_split;
        parent->frac_bits = frac_split;
        parent->distortion = d_split;
        copy_luma_maps(w, parent, t, t - 1);
        copy_luma_block(w, parent, &w->quant_wnd[t], &w->quant_wnd[t - 1], &w->decoded_wnd[t],
                        &w->decoded_wnd[t - 1]);
    } else {
        copy_luma_border(w, parent, &w->decoded_wnd[t - 1], &w->decoded_wnd[t]);
    }
}

// node at depth t is final within the tree; depth t + 1 has its result
// already. Deeper blocks evaluated later read their references there.
static void propagate_final(const luma_walk* lw, const cu_partition_info* node, int t)
{
    enc_thread_ctx* w = lw->worker;
    for (int e = t + 2; e <= lw->max_depth; e++) {
        copy_luma_border(w, node, &w->decoded_wnd[t], &w->decoded_wnd[e]);
        if (w->rd_mode == RD_FULL)
            copy_luma_maps(w, node, t, e);
    }
}

// The empty_cu_exit setting 2: a transform block that quantises to no level
// is final, its split is not tried (smaller blocks seldom find levels worth
// their bits where the whole block found none). Its result then stands at
// depth t + 1 as well, where the blocks after it read their references.
static int final_empty_block(const luma_walk* lw, const cu_partition_info* node, int t)
{
    enc_thread_ctx* w = lw->worker;
    if (w->empty_cu_exit != EMPTY_EXIT_TRANSFORM || node->sum_abs_levels != 0)
        return 0;
    copy_luma_border(w, node, &w->decoded_wnd[t], &w->decoded_wnd[t + 1]);
    if (w->rd_mode == RD_FULL)
        copy_luma_maps(w, node, t, t + 1);
    return 1;
}

// Pre-order over the tree below top, each node decided against its children
// once they are done. With visit_top clear top itself is not coded (the 64x64
// CU, which has no transform of its size) and its four children always win.
static void walk_luma_tree(const luma_walk* lw, cu_partition_info* top, int visit_top)
{
    int depth_state[PARTITION_LEVELS] = {};
    cu_partition_info* node = visit_top ? top : top->children[0];
    int t = node->depth;
    for (;;) {
        code_tree_node(lw, node);
        if (t < lw->max_depth && !final_empty_block(lw, node, t)) {
            node = node->children[0];
            t++;
            continue;
        }
        for (;;) {
            if (node == top) {
                propagate_final(lw, node, t);
                return;
            }
            if (++depth_state[t] < 4)
                break;
            depth_state[t] = 0;
            node = node->parent;
            t--;
            decide_split(lw, node, t + 1, !visit_top && node == top);
        }
        propagate_final(lw, node, t);
        node = node->parent->children[depth_state[t]];
    }
}

// Deepest transform level of a CU (or NxN prediction block) at depth:
// max_intra_tr_depth - 1 splits below the CU, never below 4x4, and at most two
// levels below depth in the fast modes.
static int deepest_tr_level(const enc_thread_ctx* w, int depth, int is_nxn)
{
    const int log2_cu = w->max_cu_size_log2 - (depth - is_nxn);
    int log2_min_tb = log2_cu - (w->max_intra_tr_depth - 1 + is_nxn);
    if (log2_min_tb < w->min_tu_size_log2)
        log2_min_tb = w->min_tu_size_log2;
    int level = w->max_cu_size_log2 - log2_min_tb;
    if (w->performance_mode != PERFORMANCE_FULL && level > depth + 2)
        level = depth + 2;
    return level;
}

uint32_t code_luma_tb(enc_thread_ctx* worker, ctu_info* ctu, cu_partition_info* node, int cu_depth, int mode,
                      int part_mode, int* sum_levels, known_luma_rate* known)
{
    const kernel_funcs* k = worker->kernels;
    const int t = node->depth;
    const int log2n = worker->max_cu_size_log2 - t;
    const int n = 1 << log2n;
    const int x = node->x_position, y = node->y_position;
    wnd* rec = &worker->decoded_wnd[t];
    const int rec_stride = rec->stride[0];

    const int scan = get_scan_index(1, 1, n, mode, 0);
    // The block's rough pass left its prediction with this mode unless the
    // block is a transform block below the one searched.
    const uint8_t* pred = kept_prediction(worker, node, mode);
    int pred_stride = MODE_PRED_STRIDE;
    if (!pred) {
        const int smoothing = use_filtered_ref(mode, log2n);
        build_ref_samples(worker, ctu, node, 4 * n + 1, wnd_ptr8(rec, 0, x - 1, y - 1), rec_stride, n, smoothing, 0);
        const int16_t* ref = smoothing ? worker->ref_samples_filtered : worker->ref_samples;
        uint8_t* made = wnd_ptr8(&worker->pred_wnd, 0, x, y);
        pred_stride = worker->pred_wnd.stride[0];
        predict_intra_block(worker, ctu, ref, made, pred_stride, n, log2n, mode, 1);
        pred = made;
    }

    const uint8_t* src = wnd_ptr8(&worker->orig_wnd, 0, x, y);
    const int src_stride = worker->orig_wnd.stride[0];
    int16_t* residual = wnd_ptr16(&worker->residual_wnd, 0, x, y);
    const int res_stride = worker->residual_wnd.stride[0];
    k->block_residual(src, src_stride, pred, pred_stride, residual, res_stride, n);
    int16_t* levels = coeff_block(&worker->quant_wnd[t], 0, node);
    k->fwd_transform(worker->bit_depth, residual, worker->coeff_scratch, res_stride, n, n, log2n, log2n,
                     (uint16_t)mode, levels);
    int sum = 0;
    node->rdoq_bits = -1;
    known_luma_rate exact = {levels, scan, -1};
    if (use_rdoq(worker)) {
        if (quantize_rdoq(worker, ctu, worker->coeff_scratch, levels, scan, t, 0, &sum, n, worker->lambda))
            exact.rate = worker->rdoq_bits;
        if (worker->rdoq_rate) {
            node->rdoq_bits = worker->rdoq_bits;
            node->rdoq_levels = levels;
        }
    } else {
        k->quantize(worker, ctu, worker->coeff_scratch, levels, scan, t, 0, mode, 1, &sum, n);
    }

    uint8_t* dst = wnd_ptr8(rec, 0, x, y);
    if (sum == 0) {
        // No level: the inverse transform would give a zero residual.
        copy_block_2d(pred, dst, n, n, pred_stride, rec_stride);
    } else {
        int16_t* coeffs = coeff_block(&worker->iquant_wnd, 0, node);
        k->dequantize(worker, ctu, levels, coeffs, t, 0, 1, n);
        k->inv_transform(worker->bit_depth, residual, coeffs, res_stride, n, n, mode, worker->coeff_scratch);
        k->block_reconstruct(pred, pred_stride, residual, res_stride, dst, rec_stride, n);
    }
    uint32_t ssd = k->block_ssd(src, (uint32_t)src_stride, dst, (uint32_t)rec_stride, n);
    const int skip = n == 4 && worker->transform_skip &&
                     choose_transform_skip4(worker, ctu, t, 0, scan, src, src_stride, pred, pred_stride, dst,
                                            rec_stride, levels, &sum, &ssd, worker->lambda);
    if (skip) {
        node->rdoq_bits = -1;
        exact.rate = -1;
    }
    if (known)
        *known = exact;
    *sum_levels = sum;
    node->sum_abs_levels = sum;

    const int tr_depth = t - cu_depth + (part_mode == PART_NxN);
    const int a = node->abs_index, units = node->num_part_in_cu;
    fill_units(worker->depth_cbf_y[t] + a, ((sum != 0) << tr_depth) | (skip ? CBF_TRANSFORM_SKIP : 0), units);
    fill_units(worker->depth_tr_idx[t] + a, tr_depth, units);
    fill_units(worker->depth_luma_mode[t] + a, mode, units);
    return ssd;
}

// The leaf of the transform tree below top that the maps of top's depth
// give for 4x4 unit pos.
static cu_partition_info* chosen_leaf(const luma_walk* lw, const cu_partition_info* top, int pos)
{
    enc_thread_ctx* w = lw->worker;
    const int t = lw->cu_depth + w->depth_tr_idx[top->depth][pos] - (lw->part_mode == PART_NxN);
    const int units = w->partition_list[0].num_part_in_cu >> (2 * t);
    return &w->partition_list[w->partition_depth_start[t] + pos / units];
}

// rdoq 3: the tree below top was decided on rounded levels; its leaves are
// quantised again with RDOQ, in coding order, each reconstruction copied to
// every depth of the walk so that the next leaves predict from it, and the
// result priced once. top's cost becomes that of the blocks as they stay.
static void requantise_chosen_tree(luma_walk* lw, cu_partition_info* top)
{
    enc_thread_ctx* w = lw->worker;
    const int d = top->depth;
    const int end = top->abs_index + top->num_part_in_cu;
    uint32_t distortion = 0;
    w->rd_candidate_pass = 0;
    for (int pos = top->abs_index; pos < end;) {
        cu_partition_info* leaf = chosen_leaf(lw, top, pos);
        const int t = leaf->depth;
        int sum_levels;
        leaf->distortion = code_luma_tb(w, lw->ctu, leaf, lw->cu_depth, lw->mode, lw->part_mode, &sum_levels);
        distortion += leaf->distortion;
        for (int e = d; e <= lw->max_depth; e++)
            if (e != t)
                copy_luma_block(w, leaf, &w->quant_wnd[t], &w->quant_wnd[e], &w->decoded_wnd[t],
                                &w->decoded_wnd[e]);
        if (t != d)
            copy_luma_maps(w, leaf, t, d);
        pos += leaf->num_part_in_cu;
    }
    top->distortion = distortion;
    top->cost = distortion;
    top->bits = -1;
    if (w->rd_mode == RD_FULL) {
        top->bits = luma_tree_bits(lw, top, lw->cu_depth);
        top->cost = cost_with_rate(distortion, top->bits, w->lambda);
    }
}

// The candidates of the full RD check: the rough pass's best, then the MPMs
// not among them. Returns their number.
static int rd_candidate_modes(const luma_candidates* list, int modes[MAX_LUMA_CANDIDATES + 3], int bits[])
{
    int count = 0;
    for (int i = 0; i < list->count; i++) {
        modes[count] = list->modes[i];
        bits[count++] = list->bits[i];
    }
    for (int p : list->preds) {
        int listed = 0;
        for (int i = 0; i < count; i++)
            listed |= modes[i] == p;
        if (!listed) {
            modes[count] = p;
            bits[count++] = FAST_RD_CHEAP_BITS;   // what fast RD would have counted for an MPM
        }
    }
    return count;
}

// Codes node's luma tree with mode; returns D + lambda R of the tree kept.
static double code_candidate(luma_walk* lw, cu_partition_info* node, int root64, int mode)
{
    lw->mode = mode;
    if (root64)
        node->cost = ROOT64_COST;
    walk_luma_tree(lw, node, !root64);
    // The walk priced the tree it kept, on the maps it left at the CU's depth.
    const int tree_bits = node->bits >= 0 ? node->bits : luma_tree_bits(lw, node, lw->cu_depth);
    return node->distortion + tree_bits * lw->worker->lambda;
}

// The rd_refine setting (with rdoq 2): the rd_refine candidates of the
// lowest cost on rounded levels are coded again through the whole tree with
// RDOQ, and the cheapest of those wins. Returns its index; *last is the one
// coded last.
static int refine_candidates(luma_walk* lw, cu_partition_info* node, int root64, const int* modes,
                             const double* costs, int count, int* last)
{
    int order[MAX_LUMA_CANDIDATES + 3];
    for (int i = 0; i < count; i++) {
        int j = i;
        for (; j > 0 && costs[order[j - 1]] > costs[i]; j--)
            order[j] = order[j - 1];
        order[j] = i;
    }
    const int refine = lw->worker->rd_refine < count ? lw->worker->rd_refine : count;
    int best = -1;
    double best_cost = 0;
    for (int r = 0; r < refine; r++) {
        const int i = order[r];
        const double cost = code_candidate(lw, node, root64, modes[i]);
        if (best < 0 || cost < best_cost) {
            best_cost = cost;
            best = i;
        }
        *last = i;
    }
    return best;
}

// Codes node's luma tree with each candidate mode and keeps the one of the
// lowest D + lambda R, R the estimator's bits of the CU header and the luma
// tree. The depth windows end holding the winner's result: when it was not
// the last one coded, its tree is coded again.
static void choose_rd_luma_mode(luma_walk* lw, cu_partition_info* node, int root64, const luma_candidates* list,
                                int* mode_bits)
{
    enc_thread_ctx* w = lw->worker;
    int modes[MAX_LUMA_CANDIDATES + 3], bits[MAX_LUMA_CANDIDATES + 3];
    const int count = rd_candidate_modes(list, modes, bits);
    double best_cost = 0;
    int best = -1;
    // With the rd_tree_check setting clear, candidates are compared on the
    // largest transform blocks only; the winner gets the whole tree.
    const int full_depth = lw->max_depth;
    if (!w->rd_tree_check)
        lw->max_depth = node->depth + root64;
    w->rd_candidate_pass = 1;
    double costs[MAX_LUMA_CANDIDATES + 3];
    for (int i = 0; i < count; i++) {
        costs[i] = code_candidate(lw, node, root64, modes[i]);
        if (best < 0 || costs[i] < best_cost) {
            best_cost = costs[i];
            best = i;
        }
    }
    w->rd_candidate_pass = 0;
    int last = count - 1;
    const int refined = w->rdoq == RDOQ_CHOSEN && w->rd_refine > 1 && count > 1;
    if (refined) {
        lw->max_depth = full_depth;
        best = refine_candidates(lw, node, root64, modes, costs, count, &last);
    }
    // The winner is coded again unless its last coding was already final:
    // the whole tree, quantised (and its 4x4 blocks offered transform skip)
    // as outside the candidate pass.
    if (best != last || lw->max_depth != full_depth || (w->rdoq == RDOQ_CHOSEN && !refined) ||
        (w->transform_skip && w->rdoq != RDOQ_CHOSEN_TREE && !refined)) {
        // rdoq 3 decides the winner's tree on rounded levels too.
        w->rd_candidate_pass = w->rdoq == RDOQ_CHOSEN_TREE;
        lw->max_depth = full_depth;
        lw->mode = modes[best];
        if (root64)
            node->cost = ROOT64_COST;
        walk_luma_tree(lw, node, !root64);
    }
    *mode_bits = bits[best];
}

uint32_t evaluate_luma_cu(enc_thread_ctx* worker, ctu_info* ctu, int depth, int index, int part_mode)
{
    const int is_nxn = part_mode == PART_NxN;
    set_luma_qp(worker, ctu);
    cu_partition_info* node = &worker->partition_list[worker->partition_depth_start[depth] + index];
    ctu_info* rd = worker->ctu_rd;
    fill_units(rd->part_size + node->abs_index, part_mode, node->num_part_in_cu);
    fill_units(rd->pred_depth + node->abs_index, depth - is_nxn, node->num_part_in_cu);

    const int keep = worker->rd_candidates;
    int best_pred_modes[3];
    luma_candidates list;
    int mode_bits = search_luma_mode(worker, ctu, node, depth, part_mode, best_pred_modes, keep ? &list : nullptr,
                                     keep);

    luma_walk lw = {worker, ctu, depth, best_pred_modes[0], part_mode, deepest_tr_level(worker, depth, is_nxn)};
    const int root64 = depth == 0 && worker->max_cu_size == 64;
    const int chosen_tree = worker->rdoq == RDOQ_CHOSEN_TREE;
    if (keep) {
        choose_rd_luma_mode(&lw, node, root64, &list, &mode_bits);
    } else {
        if (root64)
            node->cost = ROOT64_COST;
        worker->rd_candidate_pass = chosen_tree;
        walk_luma_tree(&lw, node, !root64);
    }
    if (chosen_tree)
        requantise_chosen_tree(&lw, node);

    if (worker->rd_mode == RD_FAST)
        return cost_with_rate(node->cost, mode_bits / 2, worker->lambda);
    return node->cost;
}

void copy_luma_border(enc_thread_ctx* worker, const cu_partition_info* node, const wnd* src, wnd* dst)
{
    (void)worker;
    const int n = node->size;
    const int x = node->x_position, y = node->y_position + n - 1;
    memcpy(wnd_ptr8(dst, 0, x, y), wnd_ptr8(src, 0, x, y), n);
    const int col = node->x_position + n - 1;
    copy_column(wnd_ptr8(dst, 0, col, node->y_position), dst->stride[0], wnd_ptr8(src, 0, col, node->y_position),
                src->stride[0], n - 1);
}

void copy_luma_block(enc_thread_ctx* worker, const cu_partition_info* node, const wnd* src_quant, wnd* dst_quant,
                     const wnd* src_decoded, wnd* dst_decoded)
{
    (void)worker;
    const int n = node->size;
    memcpy(coeff_block(dst_quant, 0, node), coeff_block(src_quant, 0, node), (size_t)n * n * sizeof(int16_t));
    const int x = node->x_position, y = node->y_position;
    copy_block_2d(wnd_ptr8(src_decoded, 0, x, y), wnd_ptr8(dst_decoded, 0, x, y), n, n, src_decoded->stride[0],
                  dst_decoded->stride[0]);
}

void copy_partition_maps(enc_thread_ctx* worker, const cu_partition_info* node, int from_depth, int to_depth)
{
    const int a = node->abs_index, n = node->num_part_in_cu;
    uint8_t** maps[6] = {worker->depth_cbf_y, worker->depth_cbf_u, worker->depth_cbf_v,
                         worker->depth_luma_mode, worker->depth_chroma_mode, worker->depth_tr_idx};
    for (uint8_t** m : maps)
        copy_units(m[to_depth] + a, m[from_depth] + a, n);
}

}  // namespace nuvex
