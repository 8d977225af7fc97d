// Test-side set-up for the intra analysis: an encoder object with the derived
// parameters, tables, kernels, coders and one worker; a picture coded CTU by
// CTU the way a wavefront row worker does it; and an independent decoder of
// one CTU that rebuilds the reconstruction from the CTU record's maps and the
// levels of quant_wnd[0] alone, checking on the way that the syntax can carry
// every decision.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/ctu_analysis.h"
#include "analysis/partition_tree.h"
#include "bitstream/parameter_sets.h"
#include "encoder/config.h"
#include "encoder/encoder_ctx.h"
#include "encoder/kernel_table.h"
#include "encoder/presets.h"
#include "encoder/stream_headers.h"
#include "encoder/worker.h"
#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "kernels/intra_pred.h"
#include "picture/ctu_copy.h"

namespace nuvex {

// The decision tools beyond the performance and RD modes (all 0: off).
struct decision_tools {
    // analysis_env copies these one to one into the NvxCfg fields of the same names, before a
    // preset is applied.
    int split_exit = 0, empty_cu_exit = 0, skip_cu64 = 0, lambda_scale = 0, chroma_dm = 0, neighbour_depths = 0;
    int satd = 0, rough_sparse = 0, skip_nxn = 0;
};

// A brace initializer fills the fields in declaration order, and those before tools are all int,
// so a field inserted among them would shift the values of existing initializers without a compile
// error.
struct analysis_config {
    int ctu_size;
    int width, height;
    int qp;
    int rd_mode;
    int performance_mode;
    int pred_depth = 4;
    int tr_depth = 4;
    decision_tools tools = {};
    const char* preset = nullptr;   // applied last: its modes and tools win
};

// Owns the encoder, frame, worker, records and windows, which is why copying is deleted below. A
// test fills input, then takes the CTUs in raster order: prepare_ctu, the analysis, finish_ctu.
// The order matters because prepare_ctu reads the neighbours' samples from recon, where finish_ctu
// put them.
struct analysis_env {
    encoder_ctx* enc = new encoder_ctx{};
    frame_ctx* frame = new frame_ctx{};
    enc_thread_ctx* worker = nullptr;
    // One record per CTU in raster order. prepare_ctu hands out pointers into this vector, so it
    // must not be resized after construction.
    std::vector<ctu_info> ctus;
    wnd input{}, recon{};

    // The steps build on one another: derive_coding_parameters comes first because the tables, the
    // lambda, the worker and the windows are made from the values in enc.
    explicit analysis_env(const analysis_config& c)
    {
        // Starts from zeros and not from config_set_defaults, so a setting not assigned below
        // stays 0 unless the preset changes it.
        NvxCfg cfg{};
        // 1 is 4:2:0, which the halved chroma sizes in fill_picture and mini_decoder rely on.
        cfg.chroma_format = 1;
        cfg.width = c.width;
        cfg.height = c.height;
        cfg.intra_period = 1;
        cfg.gop_size = 1;
        cfg.qp = c.qp;
        cfg.cu_size = c.ctu_size;
        cfg.max_intra_pred_depth = c.pred_depth;
        cfg.max_intra_tr_depth = c.tr_depth;
        cfg.max_inter_tr_depth = 3;
        cfg.wpp_enabled = 1;
        cfg.n_wpp_threads = 1;
        cfg.sign_hiding = 1;
        cfg.performance_mode = c.performance_mode;
        cfg.rd_mode = c.rd_mode;
        cfg.split_exit = c.tools.split_exit;
        cfg.empty_cu_exit = c.tools.empty_cu_exit;
        cfg.skip_cu64 = c.tools.skip_cu64;
        cfg.lambda_scale = c.tools.lambda_scale;
        cfg.chroma_dm = c.tools.chroma_dm;
        cfg.neighbour_depths = c.tools.neighbour_depths;
        cfg.satd = c.tools.satd;
        cfg.rough_sparse = c.tools.rough_sparse;
        cfg.skip_nxn = c.tools.skip_nxn;
        // Comes after the assignments above so that the preset overrides them. An unknown name
        // marks the test failed, but ADD_FAILURE does not stop the set-up, which goes on to build
        // a usable object.
        if (c.preset && !config_apply_preset(&cfg, c.preset))
            ADD_FAILURE() << "no preset " << c.preset;
        derive_coding_parameters(enc, &cfg);
        tables_create(&enc->tables);
        tables_build_zscan(&enc->tables, enc->max_cu_size);
        kernels_install_portable(&enc->kernels);
        fill_parameter_sets(enc);
        frame->encoder = enc;
        frame->cur_slice.slice_type = SLICE_I;
        frame->cur_slice.qp = enc->qp;
        // Takes the QP and GOP size out of enc, so it has to follow the derivation.
        compute_lambda(enc->qp, enc->gop_size_minus1, &frame->lambda, &frame->sqrt_lambda);

        frame->cabac_coders = (entropy_enc**)calloc(2, sizeof(entropy_enc*));
        for (int i = 0; i < 2; i++)
            frame->cabac_coders[i] = entropy_create(ENTROPY_CODER);
        // Coder 0 alone gets the slice's initial contexts and a started arithmetic coder with its
        // bit count reset; coder 1 stays as it was created.
        ctx_init_slice(frame->cabac_coders[0], SLICE_I, enc->qp);
        frame->cabac_coders[0]->ops.start(frame->cabac_coders[0]->coder);
        frame->cabac_coders[0]->ops.reset_bits(frame->cabac_coders[0]->coder);

        worker = worker_create(enc, frame, 0);
        // The worker holds its own copy of the pair: changing the frame's values later does not
        // reach it.
        worker->lambda = frame->lambda;
        worker->sqrt_lambda = frame->sqrt_lambda;

        ctus.resize((size_t)enc->num_ctus);
        for (ctu_info& r : ctus)
            ctu_info_alloc(&r);
        // 8-bit windows without margins, so row -1 and column -1 do not exist in input and recon.
        wnd_alloc(&input, enc->pic_width[0], enc->pic_height[0], 0, 0, 1);
        wnd_alloc(&recon, enc->pic_width[0], enc->pic_height[0], 0, 0, 1);
        frame->cur_input = &input;
        frame->cur_recon = &recon;
    }

    ~analysis_env()
    {
        // The worker goes first, while the frame and encoder it was created from still exist. The
        // encoder goes last, as its tables are freed through it.
        worker_destroy(worker);
        for (ctu_info& r : ctus)
            ctu_info_free(&r);
        wnd_free(&input);
        wnd_free(&recon);
        for (int i = 0; i < 2; i++)
            entropy_release(frame->cabac_coders[i]);
        free(frame->cabac_coders);
        delete frame;
        tables_free(&enc->tables);
        delete enc;
    }
    analysis_env(const analysis_env&) = delete;
    analysis_env& operator=(const analysis_env&) = delete;

    int cols() const { return enc->pic_width_in_ctus; }
    int rows() const { return enc->pic_height_in_ctus; }

    // Position, links, source, borders and the ctu_rd copy, as the row worker
    // prepares a CTU before its analysis.
    ctu_info* prepare_ctu(int col, int row)
    {
        // For a picture 5 CTUs wide, column 2 of row 1 is index 7.
        const int index = row * cols() + col;
        ctu_info* ctu = &ctus[(size_t)index];
        ctu->ctu_index = index;
        for (int c = 0; c < 3; c++) {
            // Positions are in samples of the plane itself: with 64x64 CTUs, column 2 starts at
            // luma 128 and chroma 64.
            ctu->x[c] = col * enc->ctu_width[c];
            ctu->y[c] = row * enc->ctu_height[c];
        }
        ctu->size = enc->max_cu_size;
        ctu->num_partitions = enc->num_4x4_in_ctu;
        // The list belongs to the worker and is shared by the records, so ctu_info_free is not
        // what ends its life.
        ctu->partition_list = worker->partition_list;
        ctu_link_neighbours(ctu, col, row, cols());
        worker->ctu_index = index;
        worker->ctu_col = col;
        worker->ctu_row = row;
        worker->cur_ctu = ctu;
        load_ctu_source(worker, &input, col, row);
        // The borders come from the reconstructed picture, so the neighbours already coded must
        // have been through finish_ctu.
        load_ctu_borders(worker, &recon, ctu);
        // Comes last so that ctu_rd receives the position and links set above.
        ctu_info_copy(ctu, worker->ctu_rd);
        return ctu;
    }

    // Call it after the analysis of a CTU and before prepare_ctu of the next one, which takes its
    // borders from recon.
    void finish_ctu(ctu_info* ctu)
    {
        store_ctu_recon(worker, &recon, ctu);
        // The record points at the worker's windows and holds no levels of its own. A CTU
        // therefore has to be decoded by mini_decoder before the next one is analysed.
        ctu->quant_wnds = worker->quant_wnd;
    }
};

// Content of a test picture, per plane.
enum content_kind { CONTENT_FLAT, CONTENT_GRADIENT, CONTENT_NOISE, CONTENT_EDGES };

// The names follow the order of content_kind, and kind must be one of its values, 0 to 3.
inline const char* content_name(int kind)
{
    static const char* names[] = {"Flat", "Gradient", "Noise", "Edges"};
    return names[kind];
}

// The same arguments give the same picture with any standard library: the sequence of std::mt19937
// is fixed by the standard, and its numbers are reduced with & and %, not with a distribution,
// whose results may differ between libraries. Samples outside width x height are left as they
// were.
inline void fill_picture(wnd* pic, int width, int height, int kind, unsigned seed)
{
    std::mt19937 rng(seed);
    for (int c = 0; c < 3; c++) {
        const int w = c ? width / 2 : width, h = c ? height / 2 : height;
        for (int y = 0; y < h; y++) {
            uint8_t* row = wnd_ptr8(pic, c, 0, y);
            for (int x = 0; x < w; x++) {
                int v = 0;
                switch (kind) {
                case CONTENT_FLAT:
                    // Seed 10 gives 93, 123 and 153 for Y, U and V, so a mix-up of planes shows in
                    // the values.
                    v = 90 + 30 * c + (int)(seed % 7);
                    break;
                case CONTENT_GRADIENT:
                    // Luma rises by one per column and by one every second row, and saturates at
                    // 255 from column 239 of row 0. V falls by one per row and is 0 from row 200
                    // on.
                    v = c == 0 ? 16 + x + y / 2 : c == 1 ? 64 + x / 2 + (int)seed % 5 : 200 - y;
                    break;
                case CONTENT_NOISE:
                    v = (int)(rng() & 255);
                    break;
                default: {
                    // A diagonal and a vertical step edge with some texture.
                    const int s = (int)(seed % 5);
                    // Bands 13 samples wide that move two samples left with each row: with s = 0,
                    // row 0 has columns 0 to 12 in the dark band and 13 to 25 in the bright one.
                    const int diagonal = ((x + 2 * y + s) / 13) & 1;
                    const int vertical = x > w / 3 + s;
                    // Luma spans 10 to 208. In the dark band right of the vertical edge, V comes
                    // to -50 to -42, which the clamp below turns into 0.
                    v = (diagonal ? 200 : 50) - (vertical ? 40 : 0) + (int)(rng() % 9) - 30 * c;
                    break;
                }
                }
                row[x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
}

// Rebuilds CTUs from their records alone, in a decoder's order, into its own
// picture, with reference samples per sample from what it has decoded so far.
// Every decision that the coding-tree syntax could not carry is a failure.
struct mini_decoder {
    // Held by reference, so the environment must outlive the decoder.
    const analysis_env& env;
    // Decoding takes the kernels and quant_wnd[0] from the worker; its decoded_wnd[0] is read in
    // compare_ctu alone, so the analysis' own samples cannot leak into the result.
    enc_thread_ctx* w;
    int width[3], height[3];
    std::vector<uint8_t> pic[3];
    // 1 for a sample already decoded. It drives reference availability in place of any z-order
    // rule, and it persists from CTU to CTU.
    std::vector<uint8_t> done[3];
    int log2_ctu, log2_min_cb, max_trafo_depth;
    // Otherwise empty records that carry the QP of luma and of chroma to the prediction and
    // dequantization kernels.
    ctu_info qp_luma{}, qp_chroma{};
    // Set by decode_ctu and compare_ctu; unit() and fault() read it, so neither may be called
    // before one of them.
    const ctu_info* ctu = nullptr;
    // Empty when everything checked so far was right; a test reads it after decoding.
    std::vector<std::string> faults;

    explicit mini_decoder(const analysis_env& e) : env(e), w(e.worker)
    {
        for (int c = 0; c < 3; c++) {
            width[c] = e.enc->pic_width[c];
            height[c] = e.enc->pic_height[c];
            pic[c].assign((size_t)width[c] * height[c], 0);
            done[c].assign((size_t)width[c] * height[c], 0);
        }
        log2_ctu = e.enc->max_cu_size_log2;
        log2_min_cb = e.enc->min_cu_size_log2;
        max_trafo_depth = e.enc->sps.max_transform_hierarchy_depth_intra;
        const int qp = e.enc->qp;
        // QpC of Table 8-10 for ChromaArrayType 1.
        static const int qpc_30_43[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
        // QP 29 stays 29, QP 37 takes entry 7 and becomes 34, and QP 45 becomes 39. No chroma QP
        // offset is added.
        const int qpc = qp < 30 ? qp : qp > 43 ? qp - 6 : qpc_30_43[qp - 30];
        qp_luma.qp = qp;
        qp_luma.qp_div6 = qp / 6;
        qp_luma.qp_mod6 = qp % 6;
        qp_chroma.qp = qpc;
        qp_chroma.qp_div6 = qpc / 6;
        qp_chroma.qp_mod6 = qpc % 6;
        // Held at 1 for every block: in H.265 missing neighbours are substituted before
        // prediction, so DC prediction does not depend on their existence.
        qp_luma.dc_top_available = qp_luma.dc_left_available = 1;
        qp_chroma.dc_top_available = qp_chroma.dc_left_available = 1;
    }

    // x and y are luma positions, so callers working in a chroma plane double theirs first.
    void fault(const std::string& what, int x, int y)
    {
        // Decoding goes on after a fault, and one wrong decision can cause many more, so the list
        // stops at 20.
        if (faults.size() < 20)
            faults.push_back(what + " at luma (" + std::to_string(x) + ", " + std::to_string(y) + ") of CTU " +
                             std::to_string(ctu->ctu_index));
    }

    // z-order index inside the CTU of the 4x4 unit holding luma (x, y).
    int unit(int x, int y) const
    {
        // Unit coordinates are interleaved with x in the even bits. Luma (20, 8) from the CTU's
        // corner is unit (5, 2): x gives 1 + 16, y gives 8, so the index is 25.
        const int ux = (x - ctu->x[0]) >> 2, uy = (y - ctu->y[0]) >> 2;
        int z = 0;
        for (int b = 0; b < 5; b++)
            z |= ((ux >> b) & 1) << (2 * b) | ((uy >> b) & 1) << (2 * b + 1);
        return z;
    }

    // The same map value (its bits in mask) over the whole square, or a fault.
    int uniform(const uint8_t* map, int x, int y, int size, const char* name, int mask = 0xFF)
    {
        // The top-left unit's value is the one returned even after a fault, so decoding continues
        // with it. The return at the first difference keeps it to one fault per block.
        const int v = map[unit(x, y)] & mask;
        for (int j = 0; j < size; j += 4)
            for (int i = 0; i < size; i += 4)
                if ((map[unit(x + i, y + j)] & mask) != v) {
                    fault(std::string(name) + " not uniform over a block of " + std::to_string(size), x, y);
                    return v;
                }
        return v;
    }

    // CTUs must come in raster order, each while quant_wnd[0] still holds its levels.
    void decode_ctu(const ctu_info* record)
    {
        ctu = record;
        coding_quadtree(ctu->x[0], ctu->y[0], log2_ctu, 0);
    }

    void coding_quadtree(int x0, int y0, int log2, int depth)
    {
        // Quadrants wholly outside the picture are not coded, so their map entries are not looked
        // at.
        if (x0 >= width[0] || y0 >= height[0])
            return;
        const int size = 1 << log2;
        const int inside = x0 + size <= width[0] && y0 + size <= height[0];
        int split = 0;
        // A block crossing the edge has no split flag and must split. At height 1080 with 64x64
        // CTUs, the last row starts at 1024: the 64, 32 and 16 sizes reaching past 1080 split,
        // until 8x8 blocks end exactly there. At the smallest size no flag exists either, and the
        // recorded depth must match.
        if (log2 > log2_min_cb)
            split = inside ? ctu->pred_depth[unit(x0, y0)] > depth : 1;
        else if (ctu->pred_depth[unit(x0, y0)] != depth)
            fault("CU depth below the smallest CU", x0, y0);
        if (split) {
            const int h = size / 2;
            coding_quadtree(x0, y0, log2 - 1, depth + 1);
            coding_quadtree(x0 + h, y0, log2 - 1, depth + 1);
            coding_quadtree(x0, y0 + h, log2 - 1, depth + 1);
            coding_quadtree(x0 + h, y0 + h, log2 - 1, depth + 1);
            return;
        }
        // Reached at the smallest CU size alone, because larger crossing blocks were split above.
        if (!inside) {
            fault("CU crossing the picture edge", x0, y0);
            return;
        }
        coding_unit(x0, y0, log2, depth);
    }

    // State of the current CU, set by coding_unit and read by transform_tree. Entries 1 to 3 keep
    // old values in a 2Nx2N CU, where entry 0 is the one used.
    int pb_mode[4] = {};
    int chroma_pred_mode = 0;
    int intra_split = 0;

    void coding_unit(int x0, int y0, int log2, int depth)
    {
        const int size = 1 << log2;
        if (uniform(ctu->pred_depth, x0, y0, size, "pred_depth") != depth)
            fault("pred_depth differs from the CU's depth", x0, y0);
        const int part = uniform(ctu->part_size, x0, y0, size, "part_size");
        // 0 stands for 2Nx2N and 3 for NxN; the other partitions exist for inter CUs alone.
        if (part != 0 && part != 3)
            fault("part_size neither 2Nx2N nor NxN", x0, y0);
        if (part == 3 && log2 != log2_min_cb)
            fault("NxN above the smallest CU", x0, y0);
        intra_split = part == 3;
        const int pb = intra_split ? size / 2 : size;
        for (int k = 0; k < (intra_split ? 4 : 1); k++) {
            pb_mode[k] = uniform(ctu->luma_mode, x0 + (k & 1) * pb, y0 + (k >> 1) * pb, pb, "luma_mode");
            // Modes run from 0 to 34. A bad one is replaced by planar so that the prediction
            // kernels still get a legal mode.
            if (pb_mode[k] > 34) {
                fault("luma mode out of range", x0, y0);
                pb_mode[k] = 0;
            }
        }
        const int code = uniform(ctu->chroma_mode, x0, y0, size, "chroma_mode");
        // intra_chroma_pred_mode 0..3 name planar, vertical, horizontal and DC,
        // with 34 standing for the one equal to the luma mode; 4 is the luma mode.
        const int luma = pb_mode[0];
        // With luma mode 10, code 34 is valid and code 10 is a fault: the horizontal entry then
        // means 34, and mode 10 itself is sent as the derived mode. With luma mode 18, the codes
        // 0, 26, 10 and 1 are valid and 34 is a fault, since no syntax value yields it.
        const int listed = luma == 0 || luma == 26 || luma == 10 || luma == 1;
        if (code == CHROMA_DERIVED_MODE)
            chroma_pred_mode = luma;
        else if ((code == 0 || code == 26 || code == 10 || code == 1) && code != luma)
            chroma_pred_mode = code;
        else if (code == 34 && listed)
            chroma_pred_mode = 34;
        else {
            fault("chroma mode code " + std::to_string(code) + " with luma mode " + std::to_string(luma), x0, y0);
            chroma_pred_mode = 0;
        }
        transform_tree(x0, y0, x0, y0, log2, 0, 0, x0, y0, size);
    }

    // The cbf maps keep one bit per transform depth: bit t is the flag at depth t.
    int bit(const uint8_t* map, int x, int y, int t) const { return (map[unit(x, y)] >> t) & 1; }

    // (x_base, y_base) is the parent's corner and blk_idx the position among its four children;
    // both serve the chroma of 4x4 luma blocks. The CU's corner and size are passed down unchanged
    // to find the prediction block.
    void transform_tree(int x0, int y0, int x_base, int y_base, int log2, int tr_depth, int blk_idx, int cu_x,
                        int cu_y, int cu_size)
    {
        const int size = 1 << log2;
        // NxN forces one split at the root, which the standard grants on top of the configured
        // depth.
        const int max_depth = max_trafo_depth + intra_split;
        const int split = ctu->tr_idx[unit(x0, y0)] > tr_depth;
        // Transforms run from 4x4 to 32x32, so a 4x4 cannot split and a 64x64 must.
        if ((split && log2 == 2) || (!split && log2 > 5)) {
            fault("transform block size out of range", x0, y0);
            return;
        }
        if (!split)
            uniform(ctu->tr_idx, x0, y0, size, "tr_idx");
        // True where a split flag is sent. Elsewhere the decoder infers it: 1 for a 64x64 block
        // and for the root of an NxN CU, otherwise 0. In an 8x8 NxN CU the root is inferred split
        // and its 4x4 children unsplit.
        const int interior = log2 <= 5 && log2 > 2 && tr_depth < max_depth && !(intra_split && tr_depth == 0);
        if (!interior) {
            const int inferred = log2 > 5 || (intra_split && tr_depth == 0);
            if (split != inferred)
                fault("transform split the syntax infers otherwise", x0, y0);
        }
        if (log2 > 2) {
            const uint8_t* maps[2] = {ctu->cbf_u, ctu->cbf_v};
            for (const uint8_t* m : maps) {
                const int v = uniform(m, x0, y0, size, "chroma cbf", 1 << tr_depth) >> tr_depth;
                // A child's chroma flag is sent only when the parent's is set, so a set child
                // under a clear parent could not be written.
                if (tr_depth > 0 && v && !bit(m, x0, y0, tr_depth - 1))
                    fault("chroma cbf set under a clear parent", x0, y0);
            }
        }
        if (split) {
            const int h = size / 2;
            for (int k = 0; k < 4; k++)
                transform_tree(x0 + (k & 1) * h, y0 + (k >> 1) * h, x0, y0, log2 - 1, tr_depth + 1, k, cu_x, cu_y,
                               cu_size);
            return;
        }
        const int pb = intra_split ? cu_size / 2 : cu_size;
        // In an 8x8 NxN CU, pb is 4, and the transform block 4 samples to the right of the corner
        // gives k = 1.
        const int k = intra_split ? ((x0 - cu_x) >= pb) + 2 * ((y0 - cu_y) >= pb) : 0;
        decode_block(0, x0, y0, log2, pb_mode[k], bit(ctu->cbf_y, x0, y0, tr_depth), unit(x0, y0));
        if (log2 > 2) {
            decode_block(1, x0 / 2, y0 / 2, log2 - 1, chroma_pred_mode, bit(ctu->cbf_u, x0, y0, tr_depth),
                         unit(x0, y0));
            decode_block(2, x0 / 2, y0 / 2, log2 - 1, chroma_pred_mode, bit(ctu->cbf_v, x0, y0, tr_depth),
                         unit(x0, y0));
            return;
        }
        // cbf_cb and cbf_cr of a 4x4 luma block are inferred from the parent.
        const uint8_t* maps[2] = {ctu->cbf_u, ctu->cbf_v};
        // CUs are at least 8x8, so a 4x4 block has depth 1 or more and the shift by tr_depth - 1
        // is defined.
        for (const uint8_t* m : maps)
            if (bit(m, x0, y0, tr_depth) != bit(m, x0, y0, tr_depth - 1))
                fault("chroma cbf of a 4x4 luma block differs from its parent's", x0, y0);
        // Four 4x4 luma blocks share one 4x4 chroma block per plane, decoded after the fourth. It
        // lies at the parent's corner: luma (8, 8) gives chroma (4, 4), with its levels at the
        // parent's first unit.
        if (blk_idx == 3) {
            decode_block(1, x_base / 2, y_base / 2, 2, chroma_pred_mode, bit(ctu->cbf_u, x0, y0, tr_depth),
                         unit(x_base, y_base));
            decode_block(2, x_base / 2, y_base / 2, 2, chroma_pred_mode, bit(ctu->cbf_v, x0, y0, tr_depth),
                         unit(x_base, y_base));
        }
    }

    int sample_available(int c, int x, int y) const
    {
        return x >= 0 && y >= 0 && x < width[c] && y < height[c] && done[c][(size_t)y * width[c] + x];
    }

    // 8.4.4.2.2 and 8.4.4.2.3 (strong smoothing off) into line, in the layout
    // of the predictors: entry 2n is the corner.
    void reference_line(int c, int x0, int y0, int n, int mode, int16_t* line) const
    {
        // The line runs up the left column, through the corner, then along the top. For n = 4 it
        // has 17 entries: 0 is (x0 - 1, y0 + 7), 7 is (x0 - 1, y0), 8 the corner, 9 is (x0, y0 -
        // 1) and 16 is (x0 + 7, y0 - 1).
        const int count = 4 * n + 1;
        int px[4 * 64 + 1], py[4 * 64 + 1], avail[4 * 64 + 1];
        for (int i = 0; i < count; i++) {
            if (i < 2 * n) {
                px[i] = x0 - 1;
                py[i] = y0 + 2 * n - 1 - i;
            } else {
                px[i] = x0 + i - 2 * n - 1;
                py[i] = y0 - 1;
            }
            avail[i] = sample_available(c, px[i], py[i]);
        }
        int first = -1;
        for (int i = 0; i < count && first < 0; i++)
            if (avail[i])
                first = i;
        // With nothing available the line is 128, mid-grey for 8 bits. Otherwise a missing entry 0
        // takes the first available sample, and a later gap repeats the entry before it, which is
        // already filled when going upwards.
        for (int i = 0; i < count; i++) {
            if (first < 0)
                line[i] = 128;
            else if (avail[i])
                line[i] = pic[c][(size_t)py[i] * width[c] + px[i]];
            else
                line[i] = i == 0 ? pic[c][(size_t)py[first] * width[c] + px[first]] : line[i - 1];
        }
        // Chroma, DC and 4x4 blocks use the unsmoothed line.
        if (c != 0 || mode == 1 || n == 4)
            return;
        // Distance from pure vertical (26) and pure horizontal (10). At n = 8, mode 18 is 8 away
        // from both and is smoothed, while mode 17 is 7 from horizontal and is not. Planar gives
        // 10, above every threshold; at n = 32 the angular modes 10 and 26 alone escape.
        const int dv = mode > 26 ? mode - 26 : 26 - mode, dh = mode > 10 ? mode - 10 : 10 - mode;
        const int threshold = n == 8 ? 7 : n == 16 ? 1 : 0;
        if ((dv < dh ? dv : dh) <= threshold)
            return;
        int16_t plain[4 * 64 + 1];
        // The filter needs the unsmoothed neighbours, and filtering in place would feed line[i -
        // 1] back in. The two end entries stay as they are.
        memcpy(plain, line, sizeof(int16_t) * count);
        for (int i = 1; i < count - 1; i++)
            line[i] = (int16_t)((plain[i - 1] + 2 * plain[i] + plain[i + 1] + 2) >> 2);
    }

    // x0, y0 and log2 are in samples of plane c, while first_unit is the z-order index of a luma
    // 4x4 unit for all planes.
    void decode_block(int c, int x0, int y0, int log2, int mode, int cbf, int first_unit)
    {
        const int n = 1 << log2;
        int16_t line[4 * 64 + 1];
        reference_line(c, x0, y0, n, mode, line);
        uint8_t pred[32 * 32];
        const ctu_info* qp_rec = c ? &qp_chroma : &qp_luma;
        if (mode == 0)
            w->kernels->intra_planar(w, pred, n, line, 4 * n + 1, n, log2);
        else
            w->kernels->intra_angular(w, qp_rec, pred, n, line, 4 * n + 1, n, mode, c == 0);

        // Levels are packed in z-order, 16 luma or 4 chroma values per 4x4 luma unit, with a
        // block's n * n values contiguous. Unit 25 starts at luma level 400 and chroma level 100.
        const int16_t* levels = wnd_ptr16(&w->quant_wnd[0], c, 0, 0) + (c ? 4 : 16) * first_unit;
        int any = 0;
        for (int i = 0; i < n * n; i++)
            any |= levels[i] != 0;
        const int lx = c ? 2 * x0 : x0, ly = c ? 2 * y0 : y0;
        if (any != cbf)
            fault(std::string(c ? "chroma" : "luma") + " cbf " + std::to_string(cbf) +
                      (any ? " with levels" : " without levels"),
                  lx, ly);
        int16_t residual[32 * 32] = {};
        if (cbf) {
            int16_t coeffs[32 * 32], scratch[32 * 32];
            // The fifth argument is the depth below the CTU: in a 64x64 CTU, a 16x16 luma block
            // gives 6 - 4 = 2 and its 8x8 chroma block 6 - 3 - 1 = 2.
            w->kernels->dequantize(w, qp_rec, levels, coeffs, log2_ctu - log2 - (c ? 1 : 0), c, 1, n);
            // Chroma passes 65535, outside the mode range, in place of its mode: H.265 keeps the
            // 4x4 sine transform for intra luma.
            w->kernels->inv_transform(8, residual, coeffs, n, n, n, c ? 65535 : mode, scratch);
        }
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                if (x0 + x >= width[c] || y0 + y >= height[c])
                    continue;
                int v = pred[y * n + x] + residual[y * n + x];
                const size_t at = (size_t)(y0 + y) * width[c] + x0 + x;
                pic[c][at] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
                // Marked together with the sample, so the next block can already use it as a
                // reference.
                done[c][at] = 1;
            }
    }

    // The worker's decoded_wnd[0] against this decoder, inside the picture.
    void compare_ctu(const ctu_info* record)
    {
        // Call it after decode_ctu of the same record and before the next CTU is analysed, while
        // decoded_wnd[0] still holds this one.
        ctu = record;
        for (int c = 0; c < 3; c++) {
            const int n = env.enc->ctu_width[c];
            for (int y = 0; y < n && record->y[c] + y < height[c]; y++)
                for (int x = 0; x < n && record->x[c] + x < width[c]; x++) {
                    const int mine = pic[c][(size_t)(record->y[c] + y) * width[c] + record->x[c] + x];
                    const int theirs = *wnd_ptr8(&w->decoded_wnd[0], c, x, y);
                    if (mine != theirs) {
                        fault("plane " + std::to_string(c) + " sample (" + std::to_string(x) + ", " +
                                  std::to_string(y) + ") decodes to " + std::to_string(mine) + ", analysis left " +
                                  std::to_string(theirs),
                              record->x[0] + (c ? 2 * x : x), record->y[0] + (c ? 2 * y : y));
                        // Later differences mostly follow from the first through prediction, so
                        // one per CTU is reported.
                        return;
                    }
                }
        }
    }
};

}  // namespace nuvex
