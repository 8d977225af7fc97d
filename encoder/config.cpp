/*
 * Checks a configuration and turns it into the sizes, depths, counts and flags an encoder runs
 * with. The derivation relies on a configuration that config_check accepts: it divides by sizes
 * and doubles up to the CTU size without testing them again. The automatic thread choice has two
 * routes. config_choose_threads settles it in the configuration beforehand, or a frame_threads
 * still at 0 is resolved by frames_in_flight at the end of the derivation. Both routes weigh
 * processors against the same memory estimate and budget.
 */
#include "encoder/config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "encoder/encoder_ctx.h"
#include "encoder/platform.h"

namespace nuvex {

// The reset comes before the assignments, so earlier settings are dropped and fields not named
// below keep the initial values of NvxCfg{}.
void config_set_defaults(NvxCfg* cfg)
{
    *cfg = NvxCfg{};
    cfg->chroma_format = 1;
    cfg->width = 1280;
    cfg->height = 720;
    cfg->intra_period = 1;
    cfg->gop_size = 1;
    cfg->qp = 32;
    cfg->cu_size = 64;
    cfg->max_intra_pred_depth = 4;
    cfg->max_intra_tr_depth = 4;
    cfg->max_inter_tr_depth = 3;
    cfg->wpp_enabled = 1;
    cfg->n_wpp_threads = 1;
    cfg->sign_hiding = 1;
    cfg->performance_mode = 1;
    cfg->rd_mode = 1;
    cfg->rd_tree_check = 1;
    cfg->rd_chroma_candidates = 5;
    cfg->rc_first_qp = -1;
    cfg->deblocking = 1;
}

// Stops at the first rule broken, so one message describes one option. The pointer returned on
// failure is the caller's own msg and lives as long as that buffer. performance_mode and rd_mode
// have no rule here, as derive_coding_parameters clamps them to 0 to 2.
const char* config_check(const NvxCfg* cfg, char* msg, size_t msg_size)
{
    // Both bounds are inclusive. A hi of 0x7FFFFFFF stands for no upper limit, since an int cannot
    // exceed it.
    struct range_rule { const char* option; int value; int lo, hi; };
    const range_rule rules[] = {
        {"-qp", cfg->qp, 0, 51},
        {"-max_intra_pred_depth", cfg->max_intra_pred_depth, 0, 0x7FFFFFFF},
        {"-max_intra_tr_depth", cfg->max_intra_tr_depth, 0, 0x7FFFFFFF},
        {"-max_inter_tr_depth", cfg->max_inter_tr_depth, 0, 0x7FFFFFFF},
        {"-n_wpp_threads", cfg->n_wpp_threads, 0, 0x7FFFFFFF},
        {"-sign_hiding", cfg->sign_hiding, 0, 1},
        {"-satd", cfg->satd, 0, 1},
        {"-all_modes", cfg->all_modes, 0, 1},
        {"-rd_candidates", cfg->rd_candidates, 0, NVX_MAX_RD_CANDIDATES},
        {"-rdoq", cfg->rdoq, 0, 3},
        {"-rd_tree_check", cfg->rd_tree_check, 0, 1},
        {"-rd_chroma_candidates", cfg->rd_chroma_candidates, 1, 5},
        {"-split_rate", cfg->split_rate, 0, 1},
        {"-cu_rate", cfg->cu_rate, 0, 1},
        {"-rd_refine", cfg->rd_refine, 0, 38},
        {"-rdoq_fast", cfg->rdoq_fast, 0, 3},
        {"-rdoq_rate", cfg->rdoq_rate, 0, 1},
        {"-rank_no_sbh", cfg->rank_no_sbh, 0, 1},
        {"-split_exit", cfg->split_exit, 0, 1},
        {"-empty_cu_exit", cfg->empty_cu_exit, 0, 2},
        {"-skip_cu64", cfg->skip_cu64, 0, 1},
        {"-lambda_scale", cfg->lambda_scale, 0, 400},
        {"-chroma_dm", cfg->chroma_dm, 0, 1},
        {"-neighbour_depths", cfg->neighbour_depths, 0, 1},
        {"-fast_rate", cfg->fast_rate, 0, 3},
        {"-transform_skip", cfg->transform_skip, 0, 1},
        {"-skip_nxn", cfg->skip_nxn, 0, 1},
        {"-rough_sparse", cfg->rough_sparse, 0, 64},
        {"-keyint", cfg->idr_period, 0, 0x7FFFFFFF},
        {"-frame_threads", cfg->frame_threads, 0, 0x7FFFFFFF},
        {"-bitrate", cfg->bitrate_kbps, 0, 0x7FFFFFFF},
        {"-vbv_maxrate", cfg->vbv_maxrate_kbps, 0, 0x7FFFFFFF},
        {"-vbv_bufsize", cfg->vbv_bufsize_kbits, 0, 0x7FFFFFFF},
        {"-deblocking", cfg->deblocking, 0, 1},
        {"-hash", cfg->hash, 0, 3},
        {"-sao", cfg->sao, 0, 1},
    };
    // The log2 loops below double until they reach cu_size, so it must be a power of two: 48 would
    // give 6, the log2 of 64.
    if (cfg->cu_size != 16 && cfg->cu_size != 32 && cfg->cu_size != 64) {
        snprintf(msg, msg_size, "-cu_size %d is not valid: use 16, 32 or 64", cfg->cu_size);
        return msg;
    }
    for (const range_rule& r : rules) {
        if (r.value < r.lo || r.value > r.hi) {
            // A qp of 60 reads "use 0 to 51", while a keyint of -1 reads "use a value of 0 or
            // more" rather than showing the largest int.
            if (r.hi == 0x7FFFFFFF)
                snprintf(msg, msg_size, "%s %d is not valid: use a value of %d or more", r.option, r.value, r.lo);
            else
                snprintf(msg, msg_size, "%s %d is not valid: use %d to %d", r.option, r.value, r.lo, r.hi);
            return msg;
        }
    }
    // The table has already refused negative values, so above 0 means given, and the test is true
    // when exactly one of the two is.
    if ((cfg->vbv_maxrate_kbps > 0) != (cfg->vbv_bufsize_kbits > 0)) {
        snprintf(msg, msg_size, "-vbv_maxrate and -vbv_bufsize go together: give both, above 0");
        return msg;
    }
    // With both a bitrate and a VBV rate set, the message names -bitrate.
    if ((cfg->bitrate_kbps > 0 || cfg->vbv_maxrate_kbps > 0) && (cfg->fps_num <= 0 || cfg->fps_den <= 0)) {
        snprintf(msg, msg_size, "%s needs the frame rate: use Y4M input or give -fps",
                 cfg->bitrate_kbps > 0 ? "-bitrate" : "-vbv_maxrate");
        return msg;
    }
    // 4:2:0 halves both sizes: an odd size would leave a luma column or row
    // the conformance window cannot crop.
    if (cfg->width <= 0 || cfg->height <= 0 || cfg->width % 2 || cfg->height % 2 ||
        cfg->width > NVX_MAX_PICTURE_SIDE || cfg->height > NVX_MAX_PICTURE_SIDE) {
        snprintf(msg, msg_size, "-widthxheight %dx%d is not valid: use even sizes from 2 to %d", cfg->width,
                 cfg->height, NVX_MAX_PICTURE_SIDE);
        return msg;
    }
    return nullptr;
}

// The zero case is needed because an exact multiple would otherwise gain a whole extra one: 1280
// to a multiple of 8 adds 0, 1366 adds 8 - 6 = 2.
static int pad_to(int size, int multiple)
{
    return size % multiple == 0 ? 0 : multiple - size % multiple;
}

// Repeats the depth limits of derive_coding_parameters without needing an encoder, so the two must
// change together. With CTU 64 and depth 4 the smallest CU is 64 >> 3 = 8, and 1366x768 becomes
// 1368x768.
void config_coded_size(const NvxCfg* cfg, int* width, int* height)
{
    int log2 = 0;
    while ((1 << log2) < cfg->cu_size)
        log2++;
    // The limit of log2 - 2 keeps the smallest CU at 8 or more: CTU 16 allows depth 2 at most,
    // which gives 16 >> 1 = 8.
    int pred_depth = std::min(log2 - 2, std::max(cfg->max_intra_pred_depth, 1));
    int min_cu = cfg->cu_size >> (pred_depth - 1);
    *width = cfg->width + pad_to(cfg->width, min_cu);
    *height = cfg->height + pad_to(cfg->height, min_cu);
}

// Later steps read what earlier ones stored: the smallest CU size sets the padding, the padded
// height sets the substreams, these cap the workers, and the workers enter the choice of frames in
// flight.
void derive_coding_parameters(encoder_ctx* enc, const NvxCfg* cfg)
{
    enc->performance_mode = std::clamp(cfg->performance_mode, 0, 2);
    enc->rd_mode = std::clamp(cfg->rd_mode, 0, 2);
    enc->satd = cfg->satd;
    enc->all_modes = cfg->all_modes;
    enc->rd_candidates = cfg->rd_candidates;
    enc->rdoq = cfg->rdoq;
    enc->rd_tree_check = cfg->rd_tree_check;
    enc->rd_chroma_candidates = cfg->rd_chroma_candidates;
    enc->split_rate = cfg->split_rate;
    enc->cu_rate = cfg->cu_rate;
    enc->rd_refine = cfg->rd_refine;
    enc->rdoq_fast = cfg->rdoq_fast;
    enc->rdoq_rate = cfg->rdoq_rate;
    enc->rank_no_sbh = cfg->rank_no_sbh;
    enc->split_exit = cfg->split_exit;
    enc->empty_cu_exit = cfg->empty_cu_exit;
    enc->skip_cu64 = cfg->skip_cu64;
    enc->lambda_scale = cfg->lambda_scale;
    enc->chroma_dm = cfg->chroma_dm;
    enc->neighbour_depths = cfg->neighbour_depths;
    enc->fast_rate = cfg->fast_rate;
    enc->transform_skip = cfg->transform_skip;
    enc->skip_nxn = cfg->skip_nxn;
    enc->rough_sparse = cfg->rough_sparse;

    enc->max_cu_size = cfg->cu_size;
    enc->ctu_width[0] = enc->ctu_height[0] = cfg->cu_size;
    enc->ctu_width[1] = enc->ctu_height[1] = cfg->cu_size >> 1;
    enc->ctu_width[2] = enc->ctu_height[2] = cfg->cu_size >> 1;
    enc->qp = cfg->qp;
    // Rate control is given the input size; the padded size is not derived until further down.
    rc_init(&enc->rc, cfg->width, cfg->height, cfg->qp, cfg->rc_first_qp, cfg->bitrate_kbps, cfg->vbv_maxrate_kbps,
            cfg->vbv_bufsize_kbits, cfg->fps_num, cfg->fps_den);

    enc->max_cu_size_log2 = 0;
    while ((1 << enc->max_cu_size_log2) < enc->max_cu_size)
        enc->max_cu_size_log2++;

    // A depth of 0 would leave no smallest CU (or a negative transform
    // hierarchy depth in the SPS): it codes as 1.
    int pred_depth = std::max(cfg->max_intra_pred_depth, 1);
    int intra_tr_depth = std::max(cfg->max_intra_tr_depth, 1);
    int inter_tr_depth = std::max(cfg->max_inter_tr_depth, 1);
    // For CTU 16 the log2 is 4, so prediction depth is held to 2 and both transform depths to 3,
    // whatever larger values were asked for.
    enc->max_pred_depth = std::min(enc->max_cu_size_log2 - 2, pred_depth);
    enc->max_intra_tr_depth = std::min(enc->max_cu_size_log2 - 1, intra_tr_depth);
    enc->max_inter_tr_depth = std::min(enc->max_cu_size_log2 - 1, inter_tr_depth);
    enc->max_cu_size_log2_chroma = enc->max_cu_size_log2 - 1;

    // Transforms run from 4x4 up to the CTU size, but no further than 32x32: CTU 64 gives 5, CTU
    // 16 gives 4.
    enc->min_tu_size_log2 = 2;
    enc->max_tu_size_log2 = std::min(enc->max_cu_size_log2, 5);

    // a counts the levels left between the deepest prediction depth and 4x4, and cannot be
    // negative because of the limit above. CTU 64 with depth 4 gives a = 0, max_cu_depth 4 and
    // add_depth 1; with depth 2 it gives 2, 4 and 3.
    int a = enc->max_cu_size_log2 - enc->max_pred_depth - enc->min_tu_size_log2;
    enc->max_cu_depth = enc->max_pred_depth + a;
    enc->add_depth = a + 1;

    // a cancels out, so the shift is max_pred_depth - 1: depth 4 gives 64 >> 3 = 8, depth 2 gives
    // 64 >> 1 = 32.
    enc->min_cu_size = enc->max_cu_size >> (enc->max_cu_depth - enc->add_depth);
    enc->min_cu_size_log2 = 0;
    for (int s = enc->min_cu_size; s > 1; s >>= 1)
        enc->min_cu_size_log2++;

    enc->unit_area_log2 = 4;
    enc->num_4x4_in_ctu = (enc->max_cu_size * enc->max_cu_size) >> 4;

    enc->chroma_format = cfg->chroma_format;
    enc->intra_period = cfg->intra_period;
    enc->gop_size_minus1 = std::max(cfg->gop_size - 1, 0);

    enc->signalling = stream_signalling{cfg->level_idc, cfg->fps_num, cfg->fps_den, cfg->video_range,
                                        cfg->colour_primaries, cfg->transfer_characteristics, cfg->matrix_coeffs,
                                        cfg->idr_period};

    enc->input_width = cfg->width;
    enc->input_height = cfg->height;
    // Padding goes right and bottom only, so input sample (0, 0) stays at the picture's origin.
    enc->pad_left = enc->pad_top = 0;
    enc->pad_right = pad_to(cfg->width, enc->min_cu_size);
    enc->pad_bottom = pad_to(cfg->height, enc->min_cu_size);
    enc->conformance_window = 1;
    enc->pic_width[0] = cfg->width + enc->pad_left + enc->pad_right;
    enc->pic_height[0] = cfg->height + enc->pad_top + enc->pad_bottom;
    // The padded size is a multiple of at least 8, so halving it for chroma loses nothing.
    enc->pic_width[1] = enc->pic_width[2] = enc->pic_width[0] >> 1;
    enc->pic_height[1] = enc->pic_height[2] = enc->pic_height[0] >> 1;

    enc->wpp_enabled = cfg->wpp_enabled;
    // Wavefront processing with no worker asked for would code nothing: one
    // worker at least; the worker table holds NVX_MAX_WORKERS.
    int requested = std::clamp(cfg->n_wpp_threads, 1, NVX_MAX_WORKERS);
    if (enc->wpp_enabled) {
        // One substream per CTU row, a partial last row included: 720 rows with CTU 64 give 783 /
        // 64 = 12. Workers are then capped at that number.
        enc->num_substreams = (enc->pic_height[0] + enc->ctu_height[0] - 1) / enc->ctu_height[0];
        enc->num_worker_threads = std::min(enc->num_substreams, requested);
        enc->num_cabac_coders = 2 * enc->num_worker_threads;
        enc->num_rate_estimators = enc->num_worker_threads;
    } else {
        enc->num_substreams = 1;
        enc->num_worker_threads = 1;
        enc->num_cabac_coders = 1;
        enc->num_rate_estimators = 1;
    }
    // Must follow the picture size and the worker count, as frames_in_flight reads both from enc.
    enc->num_frames = frames_in_flight(enc, cfg->frame_threads);
    enc->num_ref_idx_active[0] = enc->num_ref_idx_active[1] = 4;
    enc->num_short_term_rps = 2;
    enc->sign_hiding = cfg->sign_hiding;
    enc->deblocking = cfg->deblocking;
    enc->hash = cfg->hash;
    enc->sao_enabled = cfg->sao;

    enc->bit_depth = 8;
    // Adds one for a partial CTU at the edge: 720 with CTU 64 gives 11 + 1 = 12.
    enc->pic_width_in_ctus = (enc->pic_width[0] >> enc->max_cu_size_log2) + (enc->pic_width[0] % enc->max_cu_size != 0);
    enc->pic_height_in_ctus = (enc->pic_height[0] >> enc->max_cu_size_log2) + (enc->pic_height[0] % enc->max_cu_size != 0);
    enc->num_ctus = enc->pic_width_in_ctus * enc->pic_height_in_ctus;
    enc->max_sub_layers = 1;
}

int64_t frame_memory_bytes(int width, int height, int workers)
{
    // Widened before multiplying, so the product is formed in 64 bits. For 1280x720 and one worker
    // the sum below is 4147200 + 691200 + 7200 + 1048576 = 5894176 bytes.
    const int64_t luma = (int64_t)width * height;
    // the input, two coded pictures' reconstructions (1.5 bytes a sample
    // each) and NAL units, the slice data (about a bit per sample each), CTU
    // records (2 KiB per 16x16 CTU at most) and the workers' windows.
    return 9 * luma / 2 + 3 * luma / 4 + luma / 128 + (int64_t)workers * (1 << 20);
}

int frames_in_flight(const encoder_ctx* enc, int frame_threads)
{
    if (frame_threads > 0)
        return std::min(frame_threads, NVX_MAX_FRAMES);
    int64_t per_frame = frame_memory_bytes(enc->pic_width[0], enc->pic_height[0], enc->num_worker_threads);
    // At 5894176 bytes a frame the 1 GiB budget holds 182 frames. A picture larger than the whole
    // budget still gets one.
    int64_t by_memory = std::max<int64_t>(1, FRAME_MEMORY_BUDGET / per_frame);
    // More workers than processors would divide to 0, so one frame is the floor.
    int by_threads = std::max(1, available_processors() / enc->num_worker_threads);
    return (int)std::min<int64_t>({by_threads, by_memory, NVX_MAX_FRAMES});
}

constexpr int ROWS_PER_WORKER = 6;

// An explicit frame_threads leaves the whole configuration as it is, n_wpp_threads included.
// Otherwise the result is above 0, so frames_in_flight later takes it as a request and does not
// choose again.
void config_choose_threads(NvxCfg* cfg, int processors, int pictures, bool wpp_given)
{
    if (cfg->frame_threads != 0)
        return;
    processors = std::max(processors, 1);
    const int rows = (cfg->height + cfg->cu_size - 1) / cfg->cu_size;
    // Every frame in flight costs its own pictures in memory, while the pool
    // of P workers takes rows of any picture in flight: a picture for every
    // P / (rows / 6) processors keeps the workers busy through the
    // wavefront's ramps, and one picture more is read while the others are
    // coded (measured on 720p to 2160p with 8 and 15 processors; fewer frames
    // left workers idle while a picture was read, more cost memory and
    // lengthened the run's last round). Without wavefronts the pictures are
    // all there is to share: one per processor.
    int frames = processors;
    // Divides with rounding to nearest: 720p with CTU 64 has 12 rows, so 12 / 6 = 2 workers a
    // picture, and 8 processors give (8 + 1) / 2 = 4 frames, 5 with the one added below.
    if (!wpp_given && cfg->wpp_enabled)
        frames = std::max(1, (processors + rows / ROWS_PER_WORKER / 2) / std::max(1, rows / ROWS_PER_WORKER));
    if (processors > 1)
        frames++;
    // A count of 0 means unknown and sets no limit; otherwise frames beyond the number of pictures
    // would have nothing to code.
    if (pictures > 0)
        frames = std::min(frames, pictures);
    // Any worker of the pool may join the oldest picture: its rows, as many
    // as are ready, go before those of later pictures.
    if (!wpp_given && cfg->wpp_enabled)
        cfg->n_wpp_threads = std::clamp(processors, 1, std::min(rows, NVX_MAX_WORKERS));
    const int workers = cfg->wpp_enabled ? std::max(cfg->n_wpp_threads, 1) : 1;
    // A worker count the caller fixed is kept and the frames give way: 8 processors with 4 workers
    // each leave 2 frames.
    if (wpp_given)
        frames = std::max(1, std::min(frames, processors / workers));
    // Workers spread over the frames in flight, so each frame is charged only for its share,
    // rounded up: 8 processors over 5 frames count as 2 workers each.
    const int share = (processors + frames - 1) / frames;
    const int64_t by_memory = std::max<int64_t>(
        1, FRAME_MEMORY_BUDGET / frame_memory_bytes(cfg->width, cfg->height, std::min(workers, share)));
    cfg->frame_threads = (int)std::min<int64_t>({frames, by_memory, NVX_MAX_FRAMES});
}

// Lambda doubles with every 3 steps of QP. At QP 32 and gop_size_minus1 0 it is 0.57 * 2^(20/3),
// about 57.9, with a square root of about 7.6.
void compute_lambda(int qp, int gop_size_minus1, double* lambda, double* sqrt_lambda)
{
    // The reduction reaches its cap of 0.5 at gop_size_minus1 10, which halves the factor to
    // 0.285.
    double d = std::clamp(0.05 * gop_size_minus1, 0.0, 0.5);
    double factor = 0.57 * (1.0 - d);   // I slices, the only type coded
    *lambda = factor * pow(2.0, (qp - 12) / 3.0);
    *sqrt_lambda = sqrt(*lambda);
}

}  // namespace nuvex
