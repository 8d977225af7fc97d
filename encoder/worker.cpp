/*
 * Builds, links and frees the private state a thread codes CTUs with, and manages the per-CTU
 * records' maps and neighbour links. worker_create copies the encoder's parameters, then allocates
 * windows and scratch buffers sized from them; if anything fails, worker_destroy takes the
 * half-built worker apart. A worker owns its buffers but only borrows the encoder, frame, tables
 * and parameter sets. worker_link changes the frame, which code_ctu_run does at each run since
 * pool workers move between pictures.
 */
#include "encoder/worker.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "analysis/partition_tree.h"
#include "encoder/console.h"
#include "encoder/encoder_ctx.h"
#include "entropy/cabac.h"
#include "transform/rdoq.h"

namespace nuvex {

// The maps of a record: cbf_y, cbf_u, cbf_v, luma_mode, chroma_mode, tr_idx,
// pred_depth and part_size, 256 bytes each, in one block.
constexpr int CTU_MAPS = 8;

// Carves one block into the maps of count records, in record order. With 256-byte maps a record
// takes 2048 bytes, so tr_idx of record 2 starts at 2 * 2048 + 5 * 256 = 5376. The caller keeps
// the returned pointer to free the block; on failure the records are left untouched.
uint8_t* ctu_maps_alloc(ctu_info* ctus, int count)
{
    const size_t record_bytes = (size_t)CTU_MAPS * CTU_UNITS;
    uint8_t* block = (uint8_t*)alloc_aligned64((size_t)count, record_bytes);
    if (!block)
        return nullptr;
    for (int i = 0; i < count; i++) {
        uint8_t* maps = block + i * record_bytes;
        ctu_info* ctu = &ctus[i];
        ctu->cbf_y = maps;
        ctu->cbf_u = maps + 1 * CTU_UNITS;
        ctu->cbf_v = maps + 2 * CTU_UNITS;
        ctu->luma_mode = maps + 3 * CTU_UNITS;
        ctu->chroma_mode = maps + 4 * CTU_UNITS;
        ctu->tr_idx = maps + 5 * CTU_UNITS;
        ctu->pred_depth = maps + 6 * CTU_UNITS;
        ctu->part_size = maps + 7 * CTU_UNITS;
    }
    return block;
}

// Takes the pointer ctu_maps_alloc returned. Map pointers in the records are not cleared and must
// not be used afterwards.
void ctu_maps_free(uint8_t* block)
{
    free_aligned64(block);
}

// The block's address needs no separate field: cbf_y is the first map, so it equals the start of
// the block.
bool ctu_info_alloc(ctu_info* ctu)
{
    return ctu_maps_alloc(ctu, 1) != nullptr;
}

// Only for a record from ctu_info_alloc. In an array set up by ctu_maps_alloc, cbf_y of any record
// but the first points into the middle of the block.
void ctu_info_free(ctu_info* ctu)
{
    ctu_maps_free(ctu->cbf_y);
    ctu->cbf_y = nullptr;
}

// A shallow copy: afterwards dst shares the source's maps, so a write through them changes the
// source too. Only part_size stays dst's own buffer, and its contents are not copied.
void ctu_info_copy(const ctu_info* src, ctu_info* dst)
{
    // Without this, the assignment would lose dst's buffer and leave it pointing at the source's
    // map, which worker_destroy would then free through ctu_rd.
    uint8_t* own_part_size = dst->part_size;
    *dst = *src;
    dst->part_size = own_part_size;
}

// Works by pointer arithmetic, so ctu must lie in an array holding the picture's records in raster
// order. In a picture 10 CTUs wide, column 3 of row 2 is record 23: left is 22, top 13 and top
// right 14. At column 9 there is no top right.
void ctu_link_neighbours(ctu_info* ctu, int col, int row, int width_in_ctus)
{
    ctu->left = col > 0 ? ctu - 1 : nullptr;
    // The CTU below left comes later in coding order, so it is never available for prediction.
    ctu->bottom_left = nullptr;
    ctu->top = row > 0 ? ctu - width_in_ctus : nullptr;
    ctu->top_right = row > 0 && col + 1 < width_in_ctus ? ctu - width_in_ctus + 1 : nullptr;
}

namespace {

// One zeroed byte for each unit of a CTU, released with free, unlike the 64-byte aligned buffers.
uint8_t* alloc_map()
{
    return (uint8_t*)calloc(CTU_UNITS, 1);
}

// Takes a snapshot: a parameter changed in the encoder later does not reach workers that already
// exist. A new parameter that workers read has to be added here as well.
void copy_derived_parameters(enc_thread_ctx* w, const encoder_ctx* enc)
{
    for (int c = 0; c < 3; c++) {
        w->pic_width[c] = enc->pic_width[c];
        w->pic_height[c] = enc->pic_height[c];
        w->ctu_width[c] = enc->ctu_width[c];
        w->ctu_height[c] = enc->ctu_height[c];
    }
    w->pic_width_in_ctus = enc->pic_width_in_ctus;
    w->pic_height_in_ctus = enc->pic_height_in_ctus;
    w->num_ctus = enc->num_ctus;
    w->max_cu_size = enc->max_cu_size;
    w->max_cu_size_log2 = enc->max_cu_size_log2;
    w->max_cu_size_log2_chroma = enc->max_cu_size_log2_chroma;
    w->max_intra_tr_depth = enc->max_intra_tr_depth;
    w->max_inter_tr_depth = enc->max_inter_tr_depth;
    w->max_pred_depth = enc->max_pred_depth;
    w->num_4x4_in_ctu = enc->num_4x4_in_ctu;
    w->unit_area_log2 = enc->unit_area_log2;
    w->add_depth = enc->add_depth;
    w->max_cu_depth = enc->max_cu_depth;
    w->min_cu_size = enc->min_cu_size;
    w->min_cu_size_log2 = enc->min_cu_size_log2;
    w->min_tu_size_log2 = enc->min_tu_size_log2;
    w->max_tu_size_log2 = enc->max_tu_size_log2;
    w->chroma_format = enc->chroma_format;
    w->bit_depth = enc->bit_depth;
    w->rd_mode = enc->rd_mode;
    w->performance_mode = enc->performance_mode;
    w->satd = enc->satd;
    w->all_modes = enc->all_modes;
    w->rd_candidates = enc->rd_candidates;
    w->rdoq = enc->rdoq;
    w->rd_tree_check = enc->rd_tree_check;
    w->rd_chroma_candidates = enc->rd_chroma_candidates;
    w->split_rate = enc->split_rate;
    w->cu_rate = enc->cu_rate;
    w->rd_refine = enc->rd_refine;
    w->rdoq_fast = enc->rdoq_fast;
    w->rdoq_rate = enc->rdoq_rate;
    w->rank_no_sbh = enc->rank_no_sbh;
    w->split_exit = enc->split_exit;
    w->empty_cu_exit = enc->empty_cu_exit;
    w->skip_cu64 = enc->skip_cu64;
    w->lambda_scale = enc->lambda_scale;
    w->chroma_dm = enc->chroma_dm;
    w->neighbour_depths = enc->neighbour_depths;
    w->fast_rate = enc->fast_rate;
    w->transform_skip = enc->transform_skip;
    w->skip_nxn = enc->skip_nxn;
    w->rough_sparse = enc->rough_sparse;
}

// Every allocation of a worker, each checked by the caller through the
// pointers it leaves (a null one means memory ran out).
bool allocate_worker(enc_thread_ctx* w)
{
    w->partition_list = (cu_partition_info*)calloc(PARTITION_NODES, sizeof(cu_partition_info));
    if (!w->partition_list)
        return false;
    // Writes partition_depth_start too, so worker_create allocates that array before it calls this
    // function.
    build_partition_tree(w, w->partition_list);

    // Intra reference samples in one line: left and below left, the corner, above and above right.
    // A 64x64 CTU needs 128 + 1 + 128 = 257.
    w->ref_length = 2 * w->ctu_width[0] + 1 + 2 * w->ctu_height[0];
    w->ref_samples = (int16_t*)alloc_aligned64((size_t)w->ref_length, sizeof(int16_t));
    w->ref_samples_filtered = (int16_t*)alloc_aligned64((size_t)w->ref_length, sizeof(int16_t));
    // Room for a 64x64 prediction for each of HEVC's 35 intra modes: 35 * 4096 = 143360 bytes.
    w->mode_preds = (uint8_t*)alloc_aligned64((size_t)35 * 64 * 64, 1);
    bool ok = w->ref_samples && w->ref_samples_filtered && w->mode_preds;
    for (int16_t*& s : w->pred_scratch) {
        s = (int16_t*)alloc_aligned64((size_t)w->ref_length, sizeof(int16_t));
        ok = ok && s;
    }

    int cw = w->ctu_width[0], ch = w->ctu_height[0];
    // The call stands before && ok, so each window is attempted even after an earlier failure; the
    // failure is remembered and reported at the end.
    ok = console_wnd_alloc(&w->encoder->console, &w->orig_wnd, cw, ch, 0, 0, 1) && ok;
    w->coeff_scratch_length = SCRATCH_ENTRIES;
    w->coeff_scratch = (int16_t*)alloc_aligned64(SCRATCH_ENTRIES, sizeof(int16_t));
    ok = console_wnd_alloc(&w->encoder->console, &w->pred_wnd, cw, ch, 0, 0, 1) && ok;
    ok = console_wnd_alloc(&w->encoder->console, &w->residual_wnd, cw, ch, 0, 0, 2) && ok;
    w->quant_scratch = (int32_t*)alloc_aligned64(SCRATCH_ENTRIES, sizeof(int32_t));
    for (wnd& q : w->quant_wnd)
        ok = console_wnd_alloc(&w->encoder->console, &q, cw, ch, 0, 0, 2) && ok;
    ok = console_wnd_alloc(&w->encoder->console, &w->iquant_wnd, cw, ch, 0, 0, 2) && ok;
    // Twice the CTU's width and height, 128x128 for a 64x64 CTU, where the windows above cover a
    // single CTU.
    for (wnd& d : w->decoded_wnd)
        ok = console_wnd_alloc(&w->encoder->console, &d, 2 * cw, 2 * ch, 1, 1, 1) && ok;
    w->byte_scratch_length = SCRATCH_ENTRIES;
    w->byte_scratch = (uint8_t*)alloc_aligned64(SCRATCH_ENTRIES, 1);
    w->rdoq_scratch = rdoq_work_create();
    ok = ok && w->coeff_scratch && w->quant_scratch && w->byte_scratch && w->rdoq_scratch;

    for (int d = 0; d < MAP_DEPTHS; d++) {
        w->depth_cbf_y[d] = alloc_map();
        w->depth_cbf_u[d] = alloc_map();
        w->depth_cbf_v[d] = alloc_map();
        w->depth_luma_mode[d] = alloc_map();
        w->depth_chroma_mode[d] = alloc_map();
        w->depth_tr_idx[d] = alloc_map();
        ok = ok && w->depth_cbf_y[d] && w->depth_cbf_u[d] && w->depth_cbf_v[d] && w->depth_luma_mode[d] &&
             w->depth_chroma_mode[d] && w->depth_tr_idx[d];
    }
    w->cbf_scratch_u = alloc_map();
    w->cbf_scratch_v = alloc_map();
    // Only part_size gets a buffer here. The other map pointers stay null until ctu_info_copy
    // points them at the maps of the current CTU's record.
    w->ctu_rd = (ctu_info*)calloc(1, sizeof(ctu_info));
    if (w->ctu_rd)
        w->ctu_rd->part_size = alloc_map();
    return ok && w->cbf_scratch_u && w->cbf_scratch_v && w->ctu_rd && w->ctu_rd->part_size;
}

} // namespace

// Sets borrowed pointers only, so it can be repeated cheaply. The frame may be null, as when the
// pool creates its workers; cur_slice is then null until a row is taken.
void worker_link(enc_thread_ctx* w, encoder_ctx* enc, frame_ctx* frame)
{
    w->encoder = enc;
    w->frame = frame;
    w->tables = &enc->tables;
    w->cur_slice = frame ? &frame->cur_slice : nullptr;
}

enc_thread_ctx* worker_create(encoder_ctx* enc, frame_ctx* frame, int index)
{
    // The braces start the pointers off as null, which lets worker_destroy run on a worker whose
    // allocations stopped halfway.
    enc_thread_ctx* w = new (std::nothrow) enc_thread_ctx{};
    if (!w)
        return nullptr;
    worker_link(w, enc, frame);
    w->index = index;
    w->kernels = &enc->kernels;
    w->wpp_enabled = enc->wpp_enabled;
    w->vps = &enc->vps;
    w->sps = &enc->sps;
    w->pps = &enc->pps;
    // Has to come before allocate_worker, which sizes its buffers from the copied CTU dimensions.
    copy_derived_parameters(w, enc);
    // The worker's own: workers are created side by side on their threads,
    // and each one's partition tree writes it.
    w->partition_depth_start = (int32_t*)calloc(PARTITION_LEVELS, sizeof(int32_t));

    // A coder for estimating rates, owned by the worker and kept apart from cabac_coder, which
    // belongs to the frame and writes the substream.
    w->rate_estimator = entropy_create(ENTROPY_ESTIMATOR);
    // The order of the tests matters: allocate_worker runs only once partition_depth_start exists.
    if (!w->partition_depth_start || !w->rate_estimator || !allocate_worker(w)) {
        worker_destroy(w);
        return nullptr;
    }
    // Without a frame cabac_coder stays unset here; code_ctu_run assigns the row's coder before
    // coding.
    if (frame)
        w->cabac_coder = frame->cabac_coders[0];
    return w;
}

// Accepts a partly built worker, but not a null one. What the worker borrowed, such as the frame
// and its coders, is left alone.
void worker_destroy(enc_thread_ctx* w)
{
    if (w->rate_estimator)
        entropy_release(w->rate_estimator);
    free(w->partition_list);
    free(w->partition_depth_start);
    free_aligned64(w->ref_samples);
    free_aligned64(w->ref_samples_filtered);
    free_aligned64(w->mode_preds);
    for (int16_t* s : w->pred_scratch)
        free_aligned64(s);
    wnd_free(&w->orig_wnd);
    free_aligned64(w->coeff_scratch);
    wnd_free(&w->pred_wnd);
    wnd_free(&w->residual_wnd);
    free_aligned64(w->quant_scratch);
    for (wnd& q : w->quant_wnd)
        wnd_free(&q);
    wnd_free(&w->iquant_wnd);
    for (wnd& d : w->decoded_wnd)
        wnd_free(&d);
    free_aligned64(w->byte_scratch);
    rdoq_work_release(w->rdoq_scratch);
    for (int d = 0; d < MAP_DEPTHS; d++) {
        free(w->depth_cbf_y[d]);
        free(w->depth_cbf_u[d]);
        free(w->depth_cbf_v[d]);
        free(w->depth_luma_mode[d]);
        free(w->depth_chroma_mode[d]);
        free(w->depth_tr_idx[d]);
    }
    free(w->cbf_scratch_u);
    free(w->cbf_scratch_v);
    // Of the maps in ctu_rd only part_size is the worker's; the others are shared with the frame's
    // records and must not be freed here. The record itself may be null if its allocation failed.
    if (w->ctu_rd)
        free(w->ctu_rd->part_size);
    free(w->ctu_rd);
    delete w;
}

}  // namespace nuvex
