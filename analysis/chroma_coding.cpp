#include "analysis/chroma_coding.h"

#include <cmath>
#include <cstring>

#include "analysis/intra_mode_search.h"
#include "analysis/luma_tree.h"
#include "analysis/partition_tree.h"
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
#include "transform/transform.h"

namespace nuvex {

// What every transform block of one CU's chroma shares.
struct chroma_walk {
    enc_thread_ctx* worker;
    ctu_info* ctu;
    int cu_depth;        // depth evaluate_chroma_cu was called for
    int tr_base;         // depth of the CU's transform tree root
    wnd* quant;          // the windows of cu_depth: the chroma is coded in place
    wnd* rec;
    int mode;            // resolved chroma prediction mode
    double weight;
    uint8_t cbf_split[2][PARTITION_LEVELS];   // Cb, Cr: any coded block at this level or below
};

// Cb then Cr of one chroma block of node at depth t; leaf_depth is the depth of
// the luma block it was reached from (one deeper for a merged 4x4 block).
static uint32_t code_chroma_tb(chroma_walk* cw, const cu_partition_info* node, int t, int leaf_depth)
{
    enc_thread_ctx* w = cw->worker;
    const kernel_funcs* k = w->kernels;
    const int m = node->size_chroma;
    const int log2m = w->max_cu_size_log2 - t - 1;
    const int x = node->x_position_chroma, y = node->y_position_chroma;
    const int scan = get_scan_index(1, 0, m, cw->mode, 0);
    wnd* rec = cw->rec;
    uint8_t* scratch[2] = {w->cbf_scratch_u, w->cbf_scratch_v};
    uint32_t distortion = 0;
    for (int c = 1; c <= 2; c++) {
        const int rec_stride = rec->stride[c];
        build_ref_samples(w, cw->ctu, node, 4 * m + 1, wnd_ptr8(rec, c, x - 1, y - 1), rec_stride, m, 0, c);
        uint8_t* pred = wnd_ptr8(&w->pred_wnd, c, x, y);
        const int pred_stride = w->pred_wnd.stride[c];
        predict_intra_block(w, cw->ctu, w->ref_samples, pred, pred_stride, m, log2m, cw->mode, 0);

        const uint8_t* src = wnd_ptr8(&w->orig_wnd, c, x, y);
        const int src_stride = w->orig_wnd.stride[c];
        int16_t* residual = wnd_ptr16(&w->residual_wnd, c, x, y);
        const int res_stride = w->residual_wnd.stride[c];
        k->block_residual(src, src_stride, pred, pred_stride, residual, res_stride, m);
        int16_t* levels = coeff_block(cw->quant, c, node);
        k->fwd_transform(w->bit_depth, residual, w->coeff_scratch, res_stride, m, m, log2m, log2m,
                         (uint16_t)CHROMA_TRANSFORM_MODE, levels);
        int sum = 0;
        // The chroma cost weighs the SSD by weight: the same trade-off per bit
        // is lambda / weight on the unweighted SSD.
        if (use_rdoq(w))
            quantize_rdoq(w, cw->ctu, w->coeff_scratch, levels, scan, t, c, &sum, m, w->lambda / cw->weight);
        else
            k->quantize(w, cw->ctu, w->coeff_scratch, levels, scan, t, c, cw->mode, 1, &sum, m);

        uint8_t* dst = wnd_ptr8(rec, c, x, y);
        if (sum == 0) {
            copy_block_2d(pred, dst, m, m, pred_stride, rec_stride);
        } else {
            int16_t* coeffs = coeff_block(&w->iquant_wnd, c, node);
            k->dequantize(w, cw->ctu, levels, coeffs, t, c, 1, m);
            k->inv_transform(w->bit_depth, residual, coeffs, res_stride, m, m, CHROMA_TRANSFORM_MODE,
                             w->coeff_scratch);
            k->block_reconstruct(pred, pred_stride, residual, res_stride, dst, rec_stride, m);
        }
        uint32_t ssd = k->block_ssd(src, (uint32_t)src_stride, dst, (uint32_t)rec_stride, m);
        const int skip = m == 4 && w->transform_skip &&
                         choose_transform_skip4(w, cw->ctu, t, c, scan, src, src_stride, pred, pred_stride, dst,
                                                rec_stride, levels, &sum, &ssd, w->lambda / cw->weight);

        const int coded = sum != 0;
        const uint8_t bits = (uint8_t)((coded << (leaf_depth - cw->tr_base)) | (coded << (t - cw->tr_base)) |
                                       (skip ? CBF_TRANSFORM_SKIP : 0));
        fill_units(scratch[c - 1] + node->abs_index, bits, node->num_part_in_cu);
        cw->cbf_split[c - 1][t] |= (uint8_t)coded;
        distortion += (uint32_t)(cw->weight * ssd);
    }
    return distortion;
}

// The four blocks of level t below parent are done: parent's bit at its own
// transform depth is set when any block below has coefficients.
static void close_level(chroma_walk* cw, const cu_partition_info* parent, int t)
{
    enc_thread_ctx* w = cw->worker;
    uint8_t* scratch[2] = {w->cbf_scratch_u, w->cbf_scratch_v};
    for (int c = 0; c < 2; c++) {
        const uint8_t bit = (uint8_t)(cw->cbf_split[c][t] << (t - 1 - cw->tr_base));
        uint8_t* s = scratch[c] + parent->abs_index;
        for (int u = 0; u < parent->num_part_in_cu; u++)
            s[u] |= bit;
        cw->cbf_split[c][t - 1] |= cw->cbf_split[c][t];
        cw->cbf_split[c][t] = 0;
    }
}

// Follows the luma transform tree of the CU below cu (its children when
// visit_cu is clear) and codes the chroma of every transform block. Returns
// the weighted distortion.
static uint32_t walk_chroma_tree(chroma_walk* cw, const cu_partition_info* cu, int visit_cu)
{
    const uint8_t* tr_idx = cw->worker->depth_tr_idx[cw->cu_depth];
    int depth_state[PARTITION_LEVELS] = {};
    const cu_partition_info* node = visit_cu ? cu : cu->children[0];
    int t = node->depth;
    uint32_t total = 0;
    for (;;) {
        if (t < tr_idx[node->abs_index] + cw->tr_base) {
            node = node->children[0];
            t++;
            continue;
        }
        const int leaf_depth = t;
        if (node->size_chroma == 2) {
            // Four 4x4 luma blocks share the 4x4 chroma block of their parent.
            node = node->parent;
            t--;
        }
        total += code_chroma_tb(cw, node, t, leaf_depth);
        for (;;) {
            if (node == cu)
                return total;
            if (++depth_state[t] < 4)
                break;
            depth_state[t] = 0;
            node = node->parent;
            close_level(cw, node, t);
            t--;
        }
        node = node->parent->children[depth_state[t]];
    }
}

static void set_chroma_qp(ctu_info* ctu, int qpc)
{
    ctu->qp = qpc;
    ctu->qp_div6 = qpc / 6;
    ctu->qp_mod6 = qpc % 6;
}

double chroma_distortion_weight(int qp)
{
    // Every chroma evaluation asks for it: the slice QPs of 8-bit video
    // from a table made once.
    static const struct weights {
        double w[52];
        weights()
        {
            for (int q = 0; q < 52; q++)
                w[q] = pow(2.0, (q - chroma_qp(q)) / 3.0);
        }
    } table;
    return qp >= 0 && qp < 52 ? table.w[qp] : pow(2.0, (qp - chroma_qp(qp)) / 3.0);
}

// Estimated bits of cu's chroma (mode and transform tree) as the scratch maps
// and the chroma window hold it, with code written over cu's units.
static int chroma_tree_bits(enc_thread_ctx* worker, const cu_partition_info* cu, int depth, int code)
{
    fill_units(worker->depth_chroma_mode[depth] + cu->abs_index, code, cu->num_part_in_cu);
    ctu_info* rd = worker->ctu_rd;
    rd->cbf_u = worker->cbf_scratch_u;
    rd->cbf_v = worker->cbf_scratch_v;
    rd->chroma_mode = worker->depth_chroma_mode[depth];
    rd->luma_mode = worker->depth_luma_mode[depth];
    rd->tr_idx = worker->depth_tr_idx[depth];
    rd->quant_wnds = &worker->quant_wnd[depth];
    return estimate_tu_bits(worker, rd, cu, depth, 0, 0);
}

// Codes the chroma of cu with code; returns the weighted distortion.
static uint32_t code_chroma_with(enc_thread_ctx* worker, ctu_info* ctu, const cu_partition_info* cu, int depth,
                                 int is_nxn, int code, int luma_mode, double weight)
{
    chroma_walk cw = {worker,
                      ctu,
                      depth,
                      depth - is_nxn,
                      &worker->quant_wnd[depth],
                      &worker->decoded_wnd[depth],
                      code == CHROMA_DERIVED_MODE ? luma_mode : code,
                      weight,
                      {}};
    // A 64x64 CU has no 32x32 chroma transform: its tree always splits.
    const int visit_cu = !is_nxn && !(depth == 0 && worker->max_cu_size == 64);
    return walk_chroma_tree(&cw, cu, visit_cu);
}

// The chroma candidates of the RD check: all five codes, or with the
// rd_chroma_candidates setting below five that many of the rough search's
// best and the derived mode. Returns their number.
static int rd_chroma_codes(enc_thread_ctx* worker, ctu_info* ctu, cu_partition_info* node, int depth, int part_mode,
                           int luma_mode, int codes[CHROMA_MODE_CANDIDATES])
{
    const int wanted = worker->rd_chroma_candidates;
    if (wanted >= CHROMA_MODE_CANDIDATES) {
        build_chroma_mode_list(codes, luma_mode);
        return CHROMA_MODE_CANDIDATES;
    }
    int best3[3];
    search_chroma_mode(worker, ctu, node, depth, part_mode, luma_mode, best3);
    int count = 0, derived = 0;
    for (int i = 0; i < wanted && i < 3; i++) {
        codes[count++] = best3[i];
        derived |= best3[i] == CHROMA_DERIVED_MODE;
    }
    if (!derived)
        codes[count++] = CHROMA_DERIVED_MODE;
    return count;
}

// The full RD check of the rd_candidates setting: every candidate code
// coded, the lowest weighted SSD + lambda R kept; the winner is coded again
// when it was not the last one.
static int choose_rd_chroma_mode(enc_thread_ctx* worker, ctu_info* ctu, cu_partition_info* node,
                                 const cu_partition_info* cu, int depth, int part_mode, int luma_mode, double weight,
                                 uint32_t* distortion)
{
    const int is_nxn = part_mode == PART_NxN;
    int mode_list[CHROMA_MODE_CANDIDATES];
    const int count = rd_chroma_codes(worker, ctu, node, depth, part_mode, luma_mode, mode_list);
    int best = 0;
    double best_cost = 0;
    worker->rd_candidate_pass = 1;
    for (int k = 0; k < count; k++) {
        const uint32_t d = code_chroma_with(worker, ctu, cu, depth, is_nxn, mode_list[k], luma_mode, weight);
        const double cost = d + chroma_tree_bits(worker, cu, depth, mode_list[k]) * worker->lambda;
        if (k == 0 || cost < best_cost) {
            best_cost = cost;
            best = k;
            *distortion = d;
        }
    }
    worker->rd_candidate_pass = 0;
    if (best != count - 1 || worker->rdoq == RDOQ_CHOSEN || worker->transform_skip)
        *distortion = code_chroma_with(worker, ctu, cu, depth, is_nxn, mode_list[best], luma_mode, weight);
    return mode_list[best];
}

uint32_t evaluate_chroma_cu(enc_thread_ctx* worker, ctu_info* ctu, int depth, int index, int part_mode)
{
    const int is_nxn = part_mode == PART_NxN;
    const int qp = worker->cur_slice->qp;
    set_chroma_qp(ctu, chroma_qp(qp));

    cu_partition_info* node = &worker->partition_list[worker->partition_depth_start[depth] + index];
    cu_partition_info* cu = is_nxn ? node->parent : node;
    const int luma_mode = worker->depth_luma_mode[depth][node->abs_index];
    const double weight = chroma_distortion_weight(qp);
    uint32_t cost;
    int code;
    if (worker->rd_candidates && !worker->chroma_dm) {
        code = choose_rd_chroma_mode(worker, ctu, node, cu, depth, part_mode, luma_mode, weight, &cost);
    } else {
        // With chroma_dm the luma mode, the cheapest code, serves chroma too.
        code = worker->chroma_dm ? CHROMA_DERIVED_MODE
                                 : search_chroma_mode(worker, ctu, node, depth, part_mode, luma_mode);
        cost = code_chroma_with(worker, ctu, cu, depth, is_nxn, code, luma_mode, weight);
    }

    const int a = cu->abs_index, units = cu->num_part_in_cu;
    fill_units(worker->depth_chroma_mode[depth] + a, code, units);
    if (worker->rd_mode == RD_FULL) {
        const int bits = chroma_tree_bits(worker, cu, depth, code);
        const double c = cost + bits * worker->lambda + 0.5;
        cost = c >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)c;
    }

    cu->chroma_cost = cost;
    copy_units(worker->depth_cbf_u[depth] + a, worker->cbf_scratch_u + a, units);
    copy_units(worker->depth_cbf_v[depth] + a, worker->cbf_scratch_v + a, units);
    return cost;
}

void copy_chroma_border(enc_thread_ctx* worker, const cu_partition_info* node, const wnd* src, wnd* dst)
{
    (void)worker;
    const int n = node->size_chroma;
    const int x = node->x_position_chroma, y = node->y_position_chroma;
    for (int c = 1; c <= 2; c++) {
        memcpy(wnd_ptr8(dst, c, x, y + n - 1), wnd_ptr8(src, c, x, y + n - 1), n);
        copy_column(wnd_ptr8(dst, c, x + n - 1, y), dst->stride[c], wnd_ptr8(src, c, x + n - 1, y), src->stride[c],
                    n - 1);
    }
}

void copy_chroma_block(enc_thread_ctx* worker, const cu_partition_info* node, const wnd* src_quant, wnd* dst_quant,
                       const wnd* src_decoded, wnd* dst_decoded)
{
    (void)worker;
    const int n = node->size_chroma;
    const int x = node->x_position_chroma, y = node->y_position_chroma;
    for (int c = 1; c <= 2; c++) {
        memcpy(coeff_block(dst_quant, c, node), coeff_block(src_quant, c, node), (size_t)n * n * sizeof(int16_t));
        copy_block_2d(wnd_ptr8(src_decoded, c, x, y), wnd_ptr8(dst_decoded, c, x, y), n, n, src_decoded->stride[c],
                      dst_decoded->stride[c]);
    }
}

}  // namespace nuvex
