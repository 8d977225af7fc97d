#include "analysis/intra_mode_search.h"

#include <cstring>

#include "analysis/partition_tree.h"
#include "analysis/ref_samples.h"
#include "encoder/worker.h"
#include "entropy/coding_tree.h"
#include "kernels/intra_pred.h"
#include "kernels/kernel_funcs.h"

namespace nuvex {

// One pass of the luma search: candidates center + offset inside [lo, hi];
// a center of -1 is the best mode found before the pass.
struct luma_search_pass {
    int center;
    int count;
    int offsets[5];
    int lo, hi;
};

// Planar and DC, five angular modes spread over 2..34, then refinement by
// +-4, +-2 and +-1 around the best so far: at most 13 predictions.
const luma_search_pass luma_passes[4] = {
    {0, 2, {0, 1}, 0, 1},
    {2, 5, {2, 10, 16, 22, 30}, 2, 34},
    {-1, 4, {-4, -2, 2, 4}, 2, 34},
    {-1, 2, {-1, 1}, 2, 34},
};

constexpr uint32_t NO_COST = 0xFFFFFFFFu;

// Full RD prices MPMs with the estimator; any other luma mode is a flag and
// five bypass bins.
constexpr int REM_MODE_BITS = 6;

static int in_list(const int list[3], int mode)
{
    return list[0] == mode || list[1] == mode || list[2] == mode;
}

static uint32_t add_bits(uint32_t cost, int bits, double weight)
{
    return (uint32_t)(cost + bits * weight);
}

static int luma_mode_bits(enc_thread_ctx* worker, const cu_partition_info* node, int cu_depth, int mode,
                          const int preds[3])
{
    const int mpm = in_list(preds, mode);
    if (worker->rd_mode == RD_FULL) {
        if (!mpm)
            return REM_MODE_BITS;
        int preds_aux[3] = {preds[0], preds[1], preds[2]};
        return estimate_luma_mode_bits(worker, node, cu_depth, mode, preds_aux, PART_NxN);
    }
    return mpm ? FAST_RD_CHEAP_BITS : FAST_RD_EXPENSIVE_BITS;
}

// The block the chroma mode is chosen on: the top-left 32x32 quadrant stands
// in for a 64x64 CU (chroma blocks are at most 16x16 there), and the 8x8 CU
// for its 4x4 prediction blocks (4:2:0 chroma does not go below 4x4).
static const cu_partition_info* chroma_search_node(const enc_thread_ctx* worker, const cu_partition_info* node,
                                                   int depth, int part_mode)
{
    if (part_mode == PART_2Nx2N)
        return depth == 0 && worker->max_cu_size == 64 ? node->children[0] : node;
    return node->size_chroma == 2 ? node->parent : node;
}

static bool sparse_measure(const enc_thread_ctx* worker, int n)
{
    return worker->rough_sparse && n >= worker->rough_sparse;
}

// The measure of the mode searches: SAD, or with satd the SATD, of half the
// samples for blocks of side rough_sparse and larger.
static block_sad_fn rough_measure(const enc_thread_ctx* worker, int n)
{
    const kernel_funcs* k = worker->kernels;
    if (!worker->satd)
        return k->block_sad;
    return sparse_measure(worker, n) ? k->block_satd_sparse : k->block_satd;
}

// The luma pass's measure of one mode, which only has to be exact below
// bound: a mode measured at bound or more can neither be the best nor enter
// the list, as its mode bits only add to it. The SATD stops once a row of
// tiles brings it there.
static uint32_t measure_mode(const enc_thread_ctx* worker, int n, const uint8_t* src, uint32_t src_stride,
                             const uint8_t* pred, uint32_t bound)
{
    const kernel_funcs* k = worker->kernels;
    if (!worker->satd)
        return k->block_sad(src, src_stride, pred, MODE_PRED_STRIDE, n);
    const block_bounded_fn f = sparse_measure(worker, n) ? k->block_satd_sparse_bounded : k->block_satd_bounded;
    return f(src, src_stride, pred, MODE_PRED_STRIDE, n, bound);
}

void predict_intra_block(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, uint8_t* dst, int stride,
                         int n, int log2n, int mode, int edge_filters)
{
    const kernel_funcs* k = worker->kernels;
    if (mode == INTRA_PLANAR)
        k->intra_planar(worker, dst, stride, ref, 4 * n + 1, n, log2n);
    else
        k->intra_angular(worker, ctu, dst, stride, ref, 4 * n + 1, n, mode, edge_filters);
}

// Sorted insertion of a candidate into the rough pass's list of the keep
// best; a mode already listed (a refinement step may land on it again) is not
// added twice, and an equal cost stays behind the entries already there.
static void keep_candidate(luma_candidates* list, int keep, int mode, uint32_t cost, int bits)
{
    for (int i = 0; i < list->count; i++)
        if (list->modes[i] == mode)
            return;
    int i = list->count < keep ? list->count++ : keep;
    if (i == keep && cost >= list->costs[keep - 1])
        return;
    if (i == keep)
        i = keep - 1;
    for (; i > 0 && list->costs[i - 1] > cost; i--) {
        list->modes[i] = list->modes[i - 1];
        list->costs[i] = list->costs[i - 1];
        list->bits[i] = list->bits[i - 1];
    }
    list->modes[i] = mode;
    list->costs[i] = cost;
    list->bits[i] = bits;
}

static uint8_t* mode_pred_slot(const enc_thread_ctx* worker, int mode)
{
    return worker->mode_preds + mode * 64 * 64;
}

const uint8_t* kept_prediction(const enc_thread_ctx* worker, const cu_partition_info* node, int mode)
{
    if (worker->mode_preds_node != node || !(worker->mode_preds_done >> mode & 1))
        return nullptr;
    return mode_pred_slot(worker, mode);
}

// The predictions of a pass's modes into their slots: the angular and DC
// modes of 4x4 and 8x8 blocks in batches, one per reference line (4x4
// blocks are never smoothed; an 8x8 block's modes 2, 18 and 34 are).
static void predict_modes(enc_thread_ctx* worker, const ctu_info* ctu, int n, int log2n, const int* modes, int count)
{
    uint8_t* slots[2][MAX_LUMA_CANDIDATES];
    int batch_modes[2][MAX_LUMA_CANDIDATES];
    int batch[2] = {0, 0};
    const int16_t* refs[2] = {worker->ref_samples, worker->ref_samples_filtered};
    for (int i = 0; i < count; i++) {
        const int mode = modes[i];
        const int filtered = use_filtered_ref(mode, log2n);
        if (n <= 8 && mode != INTRA_PLANAR) {
            batch_modes[filtered][batch[filtered]] = mode;
            slots[filtered][batch[filtered]++] = mode_pred_slot(worker, mode);
            continue;
        }
        predict_intra_block(worker, ctu, refs[filtered], mode_pred_slot(worker, mode), MODE_PRED_STRIDE, n, log2n,
                            mode, 1);
    }
    for (int f = 0; f < 2; f++)
        if (batch[f])
            worker->kernels->intra_angular_modes(worker, ctu, refs[f], 4 * n + 1, n, batch_modes[f], batch[f],
                                                 slots[f], MODE_PRED_STRIDE);
}

// Over all 35 modes with the SATD measured whole, the horizontal modes
// (2 .. 17) of blocks of 16 and more keep their lines untransposed in the
// slots and are measured against the source transposed once per block: a
// stored horizontal prediction is made as lines and then transposed, and a
// tile's Hadamard coefficients only trade places when it is transposed, so
// the block's SATD is the same. Mode 10 below 32x32 (its edge filter) is
// stored as the vertical modes are. With the 13-mode pattern too few
// horizontal modes are tried to pay for the transpose and the predictions
// made after the pass.
static bool lines_block(const enc_thread_ctx* worker, int n)
{
    return worker->satd && worker->all_modes && n >= 16 && !sparse_measure(worker, n);
}

// Whether a lines block measures mode on its lines.
static bool measured_as_lines(int n, int mode)
{
    return mode > INTRA_DC && mode < 18 && (mode != INTRA_HORIZONTAL || n >= 32);
}

// The predictions the coding of the block may take after a pass that kept
// only some (lines_block): the listed candidates, the MPMs the RD check
// adds to them and the best mode, from the reference lines the pass built.
static void keep_coded_predictions(enc_thread_ctx* worker, const ctu_info* ctu, int n, int log2n, uint64_t tried,
                                   const luma_candidates* list, int best_mode)
{
    int modes[MAX_LUMA_CANDIDATES + 4];
    int count = 0;
    modes[count++] = best_mode;
    if (list) {
        for (int i = 0; i < list->count; i++)
            modes[count++] = list->modes[i];
        for (int p : list->preds)
            modes[count++] = p;
    }
    const int16_t* refs[2] = {worker->ref_samples, worker->ref_samples_filtered};
    for (int i = 0; i < count; i++) {
        const int mode = modes[i];
        if (!(tried >> mode & 1) || (worker->mode_preds_done >> mode & 1))
            continue;
        worker->mode_preds_done |= (uint64_t)1 << mode;
        predict_intra_block(worker, ctu, refs[use_filtered_ref(mode, log2n)], mode_pred_slot(worker, mode),
                            MODE_PRED_STRIDE, n, log2n, mode, 1);
    }
}

// All 35 modes once, for the all_modes setting.
const luma_search_pass all_luma_modes[1] = {{0, 35, {}, 0, 34}};

// One block's rough pass: its source (and, for a lines block, the source
// transposed, rows of n) and MPMs.
struct rough_block {
    const cu_partition_info* node;
    int n, log2n, cu_depth;
    const int* preds;
    const uint8_t* src;
    uint32_t src_stride;
    const uint8_t* transposed;
};

// The passes over the block's modes; returns the best mode's bits and
// leaves the mode in *best. Lines: whether the block is a lines block (the
// common path without it carries none of its tests).
template <bool Lines>
static int run_passes(enc_thread_ctx* worker, ctu_info* ctu, const rough_block& b, luma_candidates* list, int keep,
                      int* best)
{
    const int n = b.n, log2n = b.log2n;
    const uint8_t* src = b.src;
    const uint32_t src_stride = b.src_stride;
    const int pred_stride = MODE_PRED_STRIDE;
    const luma_search_pass* passes = worker->all_modes ? all_luma_modes : luma_passes;
    const int num_passes = worker->all_modes ? 1 : 4;

    uint64_t tried = 0;
    int best_mode = 0, best_bits = 0;
    uint32_t best_cost = NO_COST;
    // Small blocks measure a pass's modes together (the SATD kernel takes
    // several predictions a pass there); larger ones one at a time against
    // the best so far, stopping early.
    const bool batched = worker->satd && n <= 8;
    for (int p = 0; p < num_passes; p++) {
        const luma_search_pass& pass = passes[p];
        const int center = pass.center < 0 ? best_mode : pass.center;
        int modes[MAX_LUMA_CANDIDATES];
        const uint8_t* pass_preds[MAX_LUMA_CANDIDATES];
        int stored_modes[MAX_LUMA_CANDIDATES];
        int count = 0, stored_count = 0;
        for (int j = 0; j < pass.count; j++) {
            const int mode = worker->all_modes ? j : center + pass.offsets[j];
            if (mode < pass.lo || mode > pass.hi)
                continue;
            // A refinement step may land on a mode tried before: its cost is
            // the same, so neither the best nor the list can change.
            if (tried >> mode & 1)
                continue;
            tried |= (uint64_t)1 << mode;
            if (Lines && !measured_as_lines(n, mode))
                stored_modes[stored_count++] = mode;
            modes[count] = mode;
            pass_preds[count++] = mode_pred_slot(worker, mode);
        }
        // The slots the pass fills, marked once it has its modes.
        if (!Lines) {
            predict_modes(worker, ctu, n, log2n, modes, count);
            worker->mode_preds_done = tried;
        } else {
            predict_modes(worker, ctu, n, log2n, stored_modes, stored_count);
            for (int i = 0; i < stored_count; i++)
                worker->mode_preds_done |= (uint64_t)1 << stored_modes[i];
        }
        uint32_t measured[MAX_LUMA_CANDIDATES];
        if (batched)
            worker->kernels->block_satd_modes(src, src_stride, pass_preds, (uint32_t)pred_stride, count, n, measured);
        for (int j = 0; j < count; j++) {
            const int mode = modes[j];
            // Past this a mode is out (its cost only grows with its bits).
            const uint32_t bound = !list ? best_cost : list->count < keep ? NO_COST : list->costs[keep - 1];
            uint32_t cost;
            if (batched) {
                cost = measured[j];
            } else if (Lines && measured_as_lines(n, mode)) {
                const int16_t* ref = use_filtered_ref(mode, log2n) ? worker->ref_samples_filtered : worker->ref_samples;
                worker->kernels->intra_angular_lines(worker, ctu, ref, 4 * n + 1, n, mode, mode_pred_slot(worker, mode),
                                                     MODE_PRED_STRIDE);
                cost = measure_mode(worker, n, b.transposed, (uint32_t)n, pass_preds[j], bound);
            } else {
                cost = measure_mode(worker, n, src, src_stride, pass_preds[j], bound);
            }
            if (cost >= bound)
                continue;
            int bits = 0;
            if (worker->rd_mode != RD_OFF) {
                bits = luma_mode_bits(worker, b.node, b.cu_depth, mode, b.preds);
                cost = add_bits(cost, bits, worker->sqrt_lambda);
            }
            if (list)
                keep_candidate(list, keep, mode, cost, bits);
            if (cost < best_cost) {
                best_cost = cost;
                best_mode = mode;
                best_bits = bits;
            }
        }
    }
    if (Lines)
        keep_coded_predictions(worker, ctu, n, log2n, tried, list, best_mode);
    *best = best_mode;
    return best_bits;
}

// run_passes for a lines block; the transposed source lives only in this
// frame, not in the common path's.
[[gnu::noinline]] static int run_lines_passes(enc_thread_ctx* worker, ctu_info* ctu, rough_block b,
                                              luma_candidates* list, int keep, int* best)
{
    alignas(64) uint8_t transposed[64 * 64];
    worker->kernels->block_transpose(b.src, (int)b.src_stride, transposed, b.n, b.n);
    b.transposed = transposed;
    return run_passes<true>(worker, ctu, b, list, keep, best);
}

int search_luma_mode(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int depth, int part_mode,
                     int best_pred_modes[3], luma_candidates* list, int keep)
{
    const int log2n = worker->max_cu_size_log2 - node->depth;
    const int n = 1 << log2n;
    const int x = node->x_position, y = node->y_position;

    best_pred_modes[0] = best_pred_modes[1] = best_pred_modes[2] = NO_INTRA_MODE;
    const wnd* rec = &worker->decoded_wnd[depth];
    build_ref_samples(worker, ctu, node, 4 * n + 1, wnd_ptr8(rec, 0, x - 1, y - 1), rec->stride[0], n,
                      any_filtered_ref(log2n), 0);

    int preds[3] = {0, 1, 26};
    if (worker->rd_mode != RD_OFF) {
        worker->ctu_rd->luma_mode = worker->depth_luma_mode[node->depth];
        derive_mpm_list(worker->ctu_rd, node, preds);
    }
    if (list) {
        list->count = 0;
        for (int i = 0; i < 3; i++)
            list->preds[i] = preds[i];
    }

    // The predictions go to their modes' slots: the block's first transform
    // block, coded next with one of these modes, takes it from there.
    worker->mode_preds_node = node;
    worker->mode_preds_done = 0;
    const rough_block b = {node,
                           n,
                           log2n,
                           depth - (part_mode == PART_NxN),
                           preds,
                           wnd_ptr8(&worker->orig_wnd, 0, x, y),
                           (uint32_t)worker->orig_wnd.stride[0],
                           nullptr};
    int best_mode;
    const int bits = lines_block(worker, n) ? run_lines_passes(worker, ctu, b, list, keep, &best_mode)
                                            : run_passes<false>(worker, ctu, b, list, keep, &best_mode);
    best_pred_modes[0] = best_mode;
    return bits;
}

void build_chroma_mode_list(int mode_list[CHROMA_MODE_CANDIDATES], int luma_mode)
{
    static const int explicit_modes[4] = {0, 26, 10, 1};
    for (int k = 0; k < 4; k++)
        mode_list[k] = explicit_modes[k] == luma_mode ? 34 : explicit_modes[k];
    mode_list[4] = CHROMA_DERIVED_MODE;
}

void insert_best3(int mode, double cost, int modes[3], double costs[3])
{
    for (int i = 0; i < 3; i++) {
        if (cost < costs[i]) {
            const int m = modes[i];
            const double c = costs[i];
            modes[i] = mode;
            costs[i] = cost;
            mode = m;
            cost = c;
        }
    }
}

int search_chroma_mode(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int depth,
                       int part_mode, int luma_mode, int* best3)
{
    const cu_partition_info* c = chroma_search_node(worker, node, depth, part_mode);
    const int m_side = c->size_chroma;
    const block_sad_fn measure = rough_measure(worker, m_side);
    const int log2m = worker->max_cu_size_log2 - (c->depth + 1);
    const int x = c->x_position_chroma, y = c->y_position_chroma;
    const wnd* rec = &worker->decoded_wnd[depth];
    uint8_t* cu_chroma_mode = worker->depth_chroma_mode[depth];

    int mode_list[CHROMA_MODE_CANDIDATES];
    build_chroma_mode_list(mode_list, luma_mode);
    int best_pred_modes[3] = {NO_INTRA_MODE, NO_INTRA_MODE, NO_INTRA_MODE};
    double best_pred_cost[3] = {1.7e308, 1.7e308, 1.7e308};

    if (worker->rd_mode == RD_FULL) {
        worker->ctu_rd->chroma_mode = cu_chroma_mode;
        worker->ctu_rd->luma_mode = worker->depth_luma_mode[depth];
    }
    // Each plane's reference line once, then every candidate's prediction.
    uint32_t measured[2][CHROMA_MODE_CANDIDATES];
    for (int comp = 1; comp <= 2; comp++) {
        build_ref_samples(worker, ctu, c, 4 * m_side + 1, wnd_ptr8(rec, comp, x - 1, y - 1), rec->stride[comp],
                          m_side, 0, comp);
        uint8_t* pred = wnd_ptr8(&worker->pred_wnd, comp, x, y);
        for (int k = 0; k < CHROMA_MODE_CANDIDATES; k++) {
            const int mode = mode_list[k] == CHROMA_DERIVED_MODE ? luma_mode : mode_list[k];
            predict_intra_block(worker, ctu, worker->ref_samples, pred, worker->pred_wnd.stride[comp], m_side, log2m,
                                mode, 0);
            const uint8_t* src = wnd_ptr8(&worker->orig_wnd, comp, x, y);
            measured[comp - 1][k] = measure(src, (uint32_t)worker->orig_wnd.stride[comp], pred,
                                            (uint32_t)worker->pred_wnd.stride[comp], m_side);
        }
    }
    for (int k = 0; k < CHROMA_MODE_CANDIDATES; k++) {
        const int code = mode_list[k];
        // Cb counts twice: the running sum after Cb is added again with Cr.
        uint32_t cost = 2 * measured[0][k] + measured[1][k];
        if (worker->rd_mode == RD_FULL) {
            memset(cu_chroma_mode + c->abs_index, code, c->num_part_in_cu);
            const int bits = estimate_chroma_mode_bits(worker, worker->ctu_rd, c, depth - (part_mode == PART_NxN));
            cost = add_bits(cost, bits, worker->sqrt_lambda);
        } else if (worker->rd_mode == RD_FAST) {
            const int bits = code == CHROMA_DERIVED_MODE ? FAST_RD_CHEAP_BITS : FAST_RD_EXPENSIVE_BITS;
            cost = add_bits(cost, bits, worker->sqrt_lambda);
        }
        insert_best3(code, cost, best_pred_modes, best_pred_cost);
    }
    if (best3)
        for (int i = 0; i < 3; i++)
            best3[i] = best_pred_modes[i];
    return best_pred_modes[0];
}

}  // namespace nuvex
