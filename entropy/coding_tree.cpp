/*
 * Walks a CTU's quadtree, and the transform tree of each CU in it, in pre-order and turns
 * decisions already stored in the CTU record into CABAC bins, so the record's maps must be filled
 * in before a call. Bins go through the ops table of the entropy_enc passed in, which lets the
 * same syntax functions write the stream or only count bits. For output, code_ctu calls code_cu,
 * which codes part mode, prediction modes and transform tree in that order. The estimates share
 * the worker's one rate_estimator: they copy the arithmetic state and some or all contexts from
 * cabac_coder, zero the count, code the syntax and return the count.
 */
#include "entropy/coding_tree.h"

#include "analysis/partition_tree.h"
#include "bitstream/bitstream.h"
#include "bitstream/parameter_sets.h"
#include "encoder/worker.h"
#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "entropy/residual_coding.h"

namespace nuvex {

namespace {

constexpr int PART_NXN = 3;
constexpr int CHROMA_CBF_MODELS = 5;   // cbf_cb / cbf_cr sub-set of the cbf models

// Bit flags for walk_transform_tree, combined with |. TREE_RATE selects no component of its own;
// it only makes cbf_luma be coded even where the stream would leave it to be inferred.
enum tree_parts { TREE_LUMA = 1, TREE_CHROMA = 2, TREE_RATE = 4 };

int smallest_cu_depth(const enc_thread_ctx* worker)
{
    return worker->max_cu_depth - worker->add_depth;
}

// Next node of a pre-order walk below root once node's subtree is done, or
// null when the walk is over.
const cu_partition_info* next_node(const cu_partition_info* node, const cu_partition_info* root)
{
    // Climbs until node is not its parent's last child, then steps to the next sibling. Reaching
    // root ends the walk, so root's own siblings are not visited, and a call with node == root
    // returns null at once.
    while (node != root) {
        const cu_partition_info* parent = node->parent;
        int i = 0;
        // Has no bound of its own: it relies on node being one of its parent's four children.
        while (parent->children[i] != node)
            i++;
        if (i < 3)
            return parent->children[i + 1];
        node = parent;
    }
    return nullptr;
}

// part_size counts only at the smallest CU depth; at any other depth the CU is taken as 2Nx2N,
// whatever the map holds.
int is_nxn_cu(const enc_thread_ctx* worker, const ctu_info* ctu, int abs_index, int cu_depth)
{
    return cu_depth == smallest_cu_depth(worker) && ctu->part_size[abs_index] != PART_2Nx2N;
}

// Log2 size at which trafoDepth reaches MaxTrafoDepth
// (max_transform_hierarchy_depth_intra + IntraSplitFlag) for a CU of log2
// size log2_cu, clamped into the transform size range.
int min_split_log2(const enc_thread_ctx* worker, int log2_cu, int nxn)
{
    // An NxN CU gets one more level, since its first split is implied. With max_intra_tr_depth 1,
    // an 8x8 NxN CU (log2_cu 3) has reach 1 and a limit of 3 - 1 = 2, so 4x4 blocks; as 2Nx2N,
    // reach is 0 and the limit 3.
    const int reach = worker->max_intra_tr_depth - 1 + nxn;
    // Compared before subtracting, so a deep hierarchy on a small CU stops at the smallest
    // transform instead of going below it.
    if (log2_cu < worker->min_tu_size_log2 + reach)
        return worker->min_tu_size_log2;
    const int l = log2_cu - reach;
    return l < worker->max_tu_size_log2 ? l : worker->max_tu_size_log2;
}

} // namespace

// The flag is left out where the decoder can tell the answer: above the largest transform (split),
// at the smallest transform or the depth limit (no split), and at the root of an NxN CU (split).
// The walk and estimate_luma_split_bits both ask here, so the bins written and the bins priced
// follow one rule.
int split_transform_flag_coded(const enc_thread_ctx* worker, const ctu_info* ctu, const cu_partition_info* node)
{
    const int cu_depth = ctu->pred_depth[node->abs_index];
    const int tr_depth = node->depth - cu_depth;
    const int log2_size = worker->max_cu_size_log2 - node->depth;
    const int nxn = is_nxn_cu(worker, ctu, node->abs_index, cu_depth);
    return log2_size <= worker->max_tu_size_log2 && log2_size != worker->min_tu_size_log2 &&
           log2_size != min_split_log2(worker, worker->max_cu_size_log2 - cu_depth, nxn) && !(nxn && tr_depth == 0);
}

namespace {

// Visits root's transform tree, coding flags on the way down and residuals at the leaves. Bit t of
// a cbf map entry belongs to transform depth t, and tr_idx holds how many levels below its CU a
// unit's transform block lies. root may lie below the CU's own root, as it can for rate estimates;
// depths are still counted from the CU.
void walk_transform_tree(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* root,
                         int a, int parts)
{
    const int intra = ctu->analysis_done == 1;
    const cu_partition_info* node = root;
    while (node) {
        const int d = node->depth;
        const int abs_index = node->abs_index;
        const int cu_depth = ctu->pred_depth[abs_index];
        const int tr_depth = d - cu_depth;
        const int log2_size = worker->max_cu_size_log2 - d;
        const int nxn = is_nxn_cu(worker, ctu, abs_index, cu_depth);

        // split_transform_flag; where it is not coded a decoder infers a split
        // above the largest transform size and at the NxN CU's root.
        int split;
        if (split_transform_flag_coded(worker, ctu, node)) {
            // A CU at depth 1 with tr_idx 2 splits at depths 1 and 2 and has its leaf at depth 3.
            split = d < cu_depth + ctu->tr_idx[abs_index];
            // Model 5 - log2_size is 0 for 32x32, 1 for 16x16 and 2 for 8x8, which fills the
            // three-model set. A chroma-only walk still follows the split but does not pay for the
            // flag.
            if (parts & TREE_LUMA)
                e->ops.encode_bin(e, e->ctx_sets[CTX_SPLIT_TRANSFORM_FLAG].models + 5 - log2_size, split);
        } else {
            split = log2_size > worker->max_tu_size_log2 || (nxn && tr_depth == 0);
        }
        // A 4x4 block is a leaf under any settings, so the walk does not go below it.
        if (log2_size <= 2)
            split = 0;

        const int cbf_u = ctu->cbf_u[abs_index];
        const int cbf_v = ctu->cbf_v[abs_index];
        // Chroma cbfs come before the descent because a child's flag is coded only when the
        // parent's bit is set. A 4x4 luma block below the CU root codes none: a decoder takes its
        // parent's value, so the map's bit at this depth has to match the bit one level up.
        if ((parts & TREE_CHROMA) && (tr_depth == 0 || log2_size > 2)) {
            if (tr_depth == 0 || ((cbf_u >> (tr_depth - 1)) & 1))
                code_cbf(e, 1, tr_depth, (cbf_u >> tr_depth) & 1);
            if (tr_depth == 0 || ((cbf_v >> (tr_depth - 1)) & 1))
                code_cbf(e, 2, tr_depth, (cbf_v >> tr_depth) & 1);
        }

        if (split) {
            node = node->children[0];
            continue;
        }

        if (parts & TREE_LUMA) {
            const int cbf_y = (ctu->cbf_y[abs_index] >> tr_depth) & 1;
            // In the stream, a non-intra CU with an unsplit tree and no chroma coefficients leaves
            // out cbf_luma, and the decoder infers 1.
            if ((parts & TREE_RATE) || intra || tr_depth != 0 || ((cbf_u | cbf_v) & 1))
                code_cbf(e, 0, tr_depth, cbf_y);
            if (cbf_y)
                code_residual(worker, e, ctu, node, 0, a);
        }
        // Chroma of four 4x4 luma blocks is coded once, after the fourth.
        if ((parts & TREE_CHROMA) && (log2_size >= 3 || node == node->parent->children[3])) {
            if ((cbf_u >> tr_depth) & 1)
                code_residual(worker, e, ctu, node, 1, a);
            if ((cbf_v >> tr_depth) & 1)
                code_residual(worker, e, ctu, node, 2, a);
        }
        node = next_node(node, root);
    }
}

} // namespace

// The index is written even when the returned record is null, so callers must test the record
// before using it.
const ctu_info* left_unit(const ctu_info* ctu, const cu_partition_info* n, int* aux_part_idx)
{
    *aux_part_idx = n->abs_index_left_partition;
    // raster_index counts 4x4 units row by row, and the mask keeps the column. In a 64x64 CTU a
    // row has 16 units: index 35 gives 35 & 15 = 3, inside this CTU, while 32 gives 0, so the
    // neighbour is in the left CTU. This needs a power-of-two CTU size.
    if (n->raster_index & ((ctu->size >> 2) - 1))
        return ctu;
    return ctu->left;
}

const ctu_info* above_unit(const ctu_info* ctu, const cu_partition_info* n, int* aux_part_idx, int stop_at_ctu_row)
{
    *aux_part_idx = n->abs_index_top_partition;
    // Indices below one row's unit count are the top row, whose upper neighbour is in the CTU
    // above.
    if (n->raster_index >= (ctu->size >> 2))
        return ctu;
    return stop_at_ctu_row ? nullptr : ctu->top;
}

namespace {

// Yields 0 to 2: one for each available neighbour split deeper than n. Missing neighbours add
// nothing.
int split_cu_flag_context(const ctu_info* ctu, const cu_partition_info* n)
{
    int aux;
    int ctx = 0;
    const ctu_info* left = left_unit(ctu, n, &aux);
    if (left && left->pred_depth[aux] > n->depth)
        ctx++;
    const ctu_info* above = above_unit(ctu, n, &aux, 0);
    if (above && above->pred_depth[aux] > n->depth)
        ctx++;
    return ctx;
}

} // namespace

void code_split_cu_flag(entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n, int split)
{
    e->ops.encode_bin(e, e->ctx_sets[CTX_SPLIT_CU_FLAG].models + split_cu_flag_context(ctu, n), split);
}

// Prices one bin without coding it, so neither contexts nor any bit count change.
uint32_t cu_split_syntax_cost(const enc_thread_ctx* worker, const ctu_info* ctu, const cu_partition_info* n, int split)
{
    const entropy_enc* coder = worker->cabac_coder;
    if (n->depth == smallest_cu_depth(worker)) {
        // part_mode: 1 for 2Nx2N, 0 for NxN.
        const context_model* m = coder->ctx_sets[CTX_PART_MODE].models;
        // The low bit of state is the most probable value, so the XOR leaves it 0 for a match and
        // 1 for a miss. State 11 gives entry 10 for bin 1 and entry 11 for bin 0. The bin here is
        // !split, because part_mode codes "not split" as 1.
        return bin_cost[m->state ^ (uint32_t)!split];
    }
    const context_model* m = coder->ctx_sets[CTX_SPLIT_CU_FLAG].models + split_cu_flag_context(ctu, n);
    return bin_cost[m->state ^ (uint32_t)split];
}

void code_part_mode(const enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n)
{
    if (ctu->analysis_done == 1 && n->depth == smallest_cu_depth(worker))
        e->ops.encode_bin(e, e->ctx_sets[CTX_PART_MODE].models, ctu->part_size[n->abs_index] == PART_2Nx2N);
}

int derive_mpm_list(const ctu_info* ctu, const cu_partition_info* n, int preds[3])
{
    int aux;
    // Both candidates default to DC (1), which stands when a neighbour is missing or its CTU is
    // not intra.
    int cand_a = 1, cand_b = 1;
    const ctu_info* left = left_unit(ctu, n, &aux);
    if (left && left->analysis_done == 1)
        cand_a = left->luma_mode[aux];
    const ctu_info* above = above_unit(ctu, n, &aux, 1);
    if (above && above->analysis_done == 1)
        cand_b = above->luma_mode[aux];

    if (cand_a == cand_b) {
        if (cand_a < 2) {
            preds[0] = 0;
            preds[1] = 1;
            preds[2] = 26;
        } else {
            preds[0] = cand_a;
            // The two angular neighbours of the shared mode, wrapping within 2..34. Mode 10 gives
            // 9 and 11; mode 2 gives 2 + 31 % 32 = 33 and 2 + 1 % 32 = 3. Adding 29 rather than
            // subtracting 3 keeps the operand of % from going negative.
            preds[1] = 2 + ((cand_a + 29) % 32);
            preds[2] = 2 + ((cand_a - 1) % 32);
        }
    } else {
        preds[0] = cand_a;
        preds[1] = cand_b;
        // The third entry is the first of planar (0), DC (1) and vertical (26) not yet in the
        // list. When one candidate is 0, the sum equals the other, so a sum above 1 means DC is
        // still free; 0 and 1 sum to 1 and leave 26.
        if (cand_a != 0 && cand_b != 0)
            preds[2] = 0;
        else if (cand_a + cand_b > 1)
            preds[2] = 1;
        else
            preds[2] = 26;
    }
    return 3;
}

namespace {

int find_mode(const int* list, int mode)
{
    for (int i = 0; i < 3; i++)
        if (list[i] == mode)
            return i;
    return -1;
}

// mpm_idx (truncated unary, bypass) or rem_intra_luma_pred_mode (5 bypass
// bins: the mode less the candidates below it).
void code_mode_index(entropy_enc* e, int idx, int mode, int* list)
{
    if (idx >= 0) {
        // Index 0 is the single bin 0; indices 1 and 2 become the two-bit values 2 and 3, that is
        // 10 and 11.
        if (idx == 0)
            e->ops.encode_bypass(e, 0);
        else
            e->ops.encode_bypass_bins(e, (uint32_t)idx + 1, 2);
        return;
    }
    // Three exchanges put the list in ascending order, in the caller's array.
    int t;
    if (list[0] > list[1]) {
        t = list[0];
        list[0] = list[1];
        list[1] = t;
    }
    if (list[0] > list[2]) {
        t = list[0];
        list[0] = list[2];
        list[2] = t;
    }
    if (list[1] > list[2]) {
        t = list[1];
        list[1] = list[2];
        list[2] = t;
    }
    // Must run from the largest candidate down, as mode shrinks on the way. For mode 11 and list
    // 9, 10, 12: 12 is skipped, 10 gives 10, 9 gives 9. Going up would stop at 10. Removing three
    // of the 35 modes leaves 0..31, which fits the 5 bits.
    for (int i = 2; i >= 0; i--)
        if (list[i] < mode)
            mode--;
    e->ops.encode_bypass_bins(e, (uint32_t)mode, 5);
}

} // namespace

// The syntax puts the flags of all blocks before their indices, hence two loops, with list and
// match kept per block. Lists of later blocks in an NxN CU read the luma modes of earlier ones
// from the map, so all four modes must be stored there first.
void code_luma_modes(entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n, int all)
{
    const cu_partition_info* blocks[4] = {n, nullptr, nullptr, nullptr};
    int count = 1;
    if (all && ctu->part_size[n->abs_index] == PART_NXN) {
        for (int b = 0; b < 4; b++)
            blocks[b] = n->children[b];
        count = 4;
    }
    int dir[4], preds[4][3], pred_idx[4];
    context_model* flag_model = e->ctx_sets[CTX_PREV_INTRA_LUMA_PRED_FLAG].models;
    for (int b = 0; b < count; b++) {
        dir[b] = ctu->luma_mode[blocks[b]->abs_index];
        derive_mpm_list(ctu, blocks[b], preds[b]);
        pred_idx[b] = find_mode(preds[b], dir[b]);
        e->ops.encode_bin(e, flag_model, pred_idx[b] >= 0);
    }
    for (int b = 0; b < count; b++)
        code_mode_index(e, pred_idx[b], dir[b], preds[b]);
}

void code_luma_mode_single(entropy_enc* e, int mode, int* list)
{
    const int idx = find_mode(list, mode);
    e->ops.encode_bin(e, e->ctx_sets[CTX_PREV_INTRA_LUMA_PRED_FLAG].models, idx >= 0);
    code_mode_index(e, idx, mode, list);
}

void code_chroma_mode(entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n)
{
    static const int candidates[4] = {0, 26, 10, 1};
    context_model* model = e->ctx_sets[CTX_INTRA_CHROMA_PRED_MODE].models;
    const int code = ctu->chroma_mode[n->abs_index];
    if (code != CHROMA_DERIVED_MODE) {
        // intra_chroma_pred_mode 0..3; the candidate equal to the luma mode
        // stands for mode 34. A code equal to the luma mode is the derived one.
        const int luma_mode = ctu->luma_mode[n->abs_index];
        // With luma mode 26 the candidates read 0, 34, 10, 1, so code 34 is sent as bin 1 and
        // index 1. Code 26 then matches nothing and falls through to the single bin 0.
        for (int p = 0; p < 4; p++) {
            const int mode = candidates[p] == luma_mode ? 34 : candidates[p];
            if (mode == code) {
                e->ops.encode_bin(e, model, 1);
                e->ops.encode_bypass_bins(e, (uint32_t)p, 2);
                return;
            }
        }
    }
    e->ops.encode_bin(e, model, 0);
}

// Luma uses model 1 at the CU root and model 0 below it. Cb and Cr share the second group of five
// models, picked by depth, so tr_depth must stay within 0..4.
void code_cbf(entropy_enc* e, int component, int tr_depth, int value)
{
    context_model* models = e->ctx_sets[CTX_CBF].models;
    if (component == 0)
        e->ops.encode_bin(e, models + (tr_depth == 0 ? 1 : 0), value);
    else
        e->ops.encode_bin(e, models + CHROMA_CBF_MODELS + tr_depth, value);
}

void code_transform_tree(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n,
                         int a)
{
    walk_transform_tree(worker, e, ctu, n, a, TREE_LUMA | TREE_CHROMA);
}

void code_cu(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* n, int a)
{
    code_part_mode(worker, e, ctu, n);
    if (ctu->analysis_done == 1) {
        code_luma_modes(e, ctu, n, 1);
        code_chroma_mode(e, ctu, n);
    }
    code_transform_tree(worker, e, ctu, n, a);
}

// Called after every coded CU, but emits a bin only for the one whose right and bottom edges both
// end the CTU.
void code_end_of_slice_flag(const enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu,
                            const cu_partition_info* n)
{
    const int right = ctu->x[0] + n->x_position + n->size;
    const int bottom = ctu->y[0] + n->y_position + n->size;
    const int mask = worker->max_cu_size - 1;
    // The picture-size tests cover cut-off CTUs: with 64x64 CTUs and a width of 200, the last
    // column's CUs end at 200, and 200 & 63 is 8, not 0.
    const int last_in_ctu = ((right & mask) == 0 || right == worker->sps->pic_width_in_luma_samples) &&
                            ((bottom & mask) == 0 || bottom == worker->sps->pic_height_in_luma_samples);
    // The picture's last CTU ends with end_substream's terminating bin 1.
    if (last_in_ctu && ctu->ctu_index != worker->num_ctus - 1)
        e->ops.encode_terminate(e, 0);
}

void code_ctu(enc_thread_ctx* worker, entropy_enc* e, const slice*, ctu_info* ctu, int a)
{
    const int smallest = smallest_cu_depth(worker);
    const cu_partition_info* root = worker->partition_list;
    const cu_partition_info* node = root;
    while (node) {
        // A node starting outside the picture is skipped with its whole subtree and leaves no
        // syntax.
        if (!node->top_left_inside) {
            node = next_node(node, root);
            continue;
        }
        const int d = node->depth;
        const int inside = node->right_inside && node->bottom_inside;
        // Across the picture edge split_cu_flag is not coded and inferred 1.
        int split = d < smallest;
        if (inside) {
            // pred_depth holds the chosen CU depth; the walk splits until it gets there. At the
            // smallest size no flag is coded, since no further split is possible.
            split = d < ctu->pred_depth[node->abs_index] && d < smallest;
            if (d != smallest)
                code_split_cu_flag(e, ctu, node, split);
        }
        if (split) {
            node = node->children[0];
            continue;
        }
        if (inside) {
            code_cu(worker, e, ctu, node, a);
            code_end_of_slice_flag(worker, e, ctu, node);
        }
        node = next_node(node, root);
    }
}

void end_substream(entropy_enc* e)
{
    // The order matters: the terminating bin must pass through the arithmetic coder before finish
    // empties it, and the trailing bits go straight to the bitstream behind the coder's last
    // output.
    e->ops.encode_terminate(e, 1);
    e->ops.finish(e);
    bitstream_write_trailing_bits(e->out);
}

void code_cu_header_rate(const enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu,
                         const cu_partition_info* node, int luma)
{
    if (luma) {
        if (node->abs_index == 0)
            code_part_mode(worker, e, ctu, node);
        // Passes all = 0: only node's own mode is priced, even in an NxN CU, where each quarter is
        // estimated by itself.
        code_luma_modes(e, ctu, node, 0);
    } else {
        code_chroma_mode(e, ctu, node);
    }
}

void code_transform_tree_rate(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu,
                              const cu_partition_info* node, int luma, int a)
{
    walk_transform_tree(worker, e, ctu, node, a, TREE_RATE | (luma ? TREE_LUMA : TREE_CHROMA));
}

namespace {

// The estimator starts from the coder's arithmetic state (whose frac_bits is
// 0) with its whole bits dropped.
entropy_enc* prepare_estimator(enc_thread_ctx* worker)
{
    entropy_enc* est = worker->rate_estimator;
    entropy_copy_state(worker->cabac_coder->coder, est->coder);
    return est;
}

uint32_t estimated_bits(entropy_enc* est)
{
    return (uint32_t)est->ops.bits_written(est->out, est->coder);
}

} // namespace

uint32_t estimate_luma_mode_bits(enc_thread_ctx* worker, const cu_partition_info*, int, int mode, int* list, int)
{
    entropy_enc* est = prepare_estimator(worker);
    // One set is enough, because this flag is the only context-coded bin in the luma mode syntax;
    // the index or remainder is bypass coded.
    ctx_copy_set(&worker->cabac_coder->ctx_sets[CTX_PREV_INTRA_LUMA_PRED_FLAG],
                 &est->ctx_sets[CTX_PREV_INTRA_LUMA_PRED_FLAG]);
    est->ops.reset_bits(est->coder);
    code_luma_mode_single(est, mode, list);
    return estimated_bits(est);
}

uint32_t estimate_chroma_mode_bits(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* cu, int)
{
    entropy_enc* est = prepare_estimator(worker);
    // Only prev_intra_luma_pred_flag is refreshed: intra_chroma_pred_mode is
    // priced with the estimator's model as the last estimate left it.
    ctx_copy_set(&worker->cabac_coder->ctx_sets[CTX_PREV_INTRA_LUMA_PRED_FLAG],
                 &est->ctx_sets[CTX_PREV_INTRA_LUMA_PRED_FLAG]);
    est->ops.reset_bits(est->coder);
    code_chroma_mode(est, ctu, cu);
    return estimated_bits(est);
}

uint32_t estimate_tu_bits(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int, int luma, int a)
{
    entropy_enc* est = prepare_estimator(worker);
    // A transform tree can touch the split, cbf and residual sets as well as the header's, so all
    // models are refreshed.
    ctx_copy_all(worker->cabac_coder, est);
    est->ops.reset_bits(est->coder);
    code_cu_header_rate(worker, est, ctu, node, luma);
    code_transform_tree_rate(worker, est, ctu, node, luma, a);
    return estimated_bits(est);
}

namespace {

// The estimator with the coder's contexts, its count at zero, and the luma CU
// header already priced when `header`: the start of a luma part's price.
entropy_enc* start_luma_estimate(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node,
                                 int header)
{
    entropy_enc* est = prepare_estimator(worker);
    ctx_copy_all(worker->cabac_coder, est);
    est->ops.reset_bits(est->coder);
    if (header)
        code_cu_header_rate(worker, est, ctu, node, 1);
    return est;
}

} // namespace

uint32_t estimate_luma_subtree_bits(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int header,
                                    const known_luma_rate* known)
{
    entropy_enc* est = start_luma_estimate(worker, ctu, node, header);
    // Set only for this walk. The rate goes back to -1 afterwards, so a later estimate on the
    // shared estimator cannot pick up this block's value.
    if (known)
        est->known = *known;
    code_transform_tree_rate(worker, est, ctu, node, 1, 0);
    est->known.rate = -1;
    return est->coder->frac_bits;
}

uint32_t estimate_luma_split_bits(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* node, int header)
{
    entropy_enc* est = start_luma_estimate(worker, ctu, node, header);
    const int log2_size = worker->max_cu_size_log2 - node->depth;
    // Where the split is inferred it costs nothing, and the result is the header's price alone, or
    // zero without a header.
    if (split_transform_flag_coded(worker, ctu, node))
        est->ops.encode_bin(est, est->ctx_sets[CTX_SPLIT_TRANSFORM_FLAG].models + 5 - log2_size, 1);
    return est->coder->frac_bits;
}

}  // namespace nuvex
