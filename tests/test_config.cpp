#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "encoder/config.h"
#include "encoder/encoder_ctx.h"
#include "encoder/presets.h"

using namespace nuvex;

namespace {

NvxCfg default_cfg()
{
    NvxCfg c;
    config_set_defaults(&c);
    return c;
}

} // namespace

TEST(Config, DerivedParameters)
{
    struct row {
        int width, height, cu_size, pred_depth, tr_depth, wpp, threads, perf, rd;
        int log2, max_pred, max_intra_tr, max_tu, max_cu_depth, add_depth, min_cu;
        int pad_right, pad_bottom, pic_w, ctus_w, ctus_h, substreams, workers, coders, estimators, out_perf, out_rd;
    };
    const row rows[] = {
        // The defaults.
        {1280, 720, 64, 4, 4, 1, 1, 1, 1, 6, 4, 4, 5, 4, 1, 8, 0, 0, 1280, 20, 12, 12, 1, 2, 1, 1, 1},
        // A padded width: min CU 16, ten columns of padding, 22 x 12 CTUs.
        {1366, 768, 64, 3, 4, 1, 1, 1, 1, 6, 3, 4, 5, 4, 2, 16, 10, 0, 1376, 22, 12, 12, 1, 2, 1, 1, 1},
        // 1080 lines: a 56-line last CTU row, ten workers.
        {1920, 1080, 64, 4, 4, 1, 10, 1, 1, 6, 4, 4, 5, 4, 1, 8, 0, 0, 1920, 30, 17, 17, 10, 20, 10, 1, 1},
        // 16x16 CTUs: the depths are limited by the CTU size.
        {1920, 1080, 16, 4, 4, 1, 1, 1, 1, 4, 2, 3, 4, 2, 1, 8, 0, 0, 1920, 120, 68, 68, 1, 2, 1, 1, 1},
        // More threads than CTU rows; modes clamped to 0..2.
        {128, 64, 32, 4, 9, 1, 8, 7, -1, 5, 3, 4, 5, 3, 1, 8, 0, 0, 128, 4, 2, 2, 2, 4, 2, 2, 0},
        // No wavefronts: one substream, one worker, whatever was asked for.
        {1280, 720, 64, 4, 4, 0, 6, 0, 2, 6, 4, 4, 5, 4, 1, 8, 0, 0, 1280, 20, 12, 1, 1, 1, 1, 0, 2},
        // Depth 0 codes as depth 1: the smallest CU is the CTU, so 1278x720 pads to 1280x768.
        {1278, 720, 64, 0, 0, 1, 1, 1, 1, 6, 1, 1, 5, 4, 4, 64, 2, 48, 1280, 20, 12, 12, 1, 2, 1, 1, 1},
        // More threads than the worker table holds are cut to its size.
        {1920, 4320, 64, 4, 4, 1, 100, 1, 1, 6, 4, 4, 5, 4, 1, 8, 0, 0, 1920, 30, 68, 68, 32, 64, 32, 1, 1},
    };
    for (const row& r : rows) {
        NvxCfg cfg = default_cfg();
        cfg.width = r.width;
        cfg.height = r.height;
        cfg.cu_size = r.cu_size;
        cfg.max_intra_pred_depth = r.pred_depth;
        cfg.max_intra_tr_depth = r.tr_depth;
        cfg.wpp_enabled = r.wpp;
        cfg.n_wpp_threads = r.threads;
        cfg.performance_mode = r.perf;
        cfg.rd_mode = r.rd;
        encoder_ctx* enc = new encoder_ctx{};
        derive_coding_parameters(enc, &cfg);
        std::string at = std::to_string(r.width) + "x" + std::to_string(r.height) + " ctu " + std::to_string(r.cu_size);
        EXPECT_EQ(enc->max_cu_size_log2, r.log2) << at;
        EXPECT_EQ(enc->max_pred_depth, r.max_pred) << at;
        EXPECT_EQ(enc->max_intra_tr_depth, r.max_intra_tr) << at;
        EXPECT_EQ(enc->max_tu_size_log2, r.max_tu) << at;
        EXPECT_EQ(enc->max_cu_depth, r.max_cu_depth) << at;
        EXPECT_EQ(enc->add_depth, r.add_depth) << at;
        EXPECT_EQ(enc->min_cu_size, r.min_cu) << at;
        EXPECT_EQ(1 << enc->min_cu_size_log2, r.min_cu) << at;
        EXPECT_EQ(enc->pad_right, r.pad_right) << at;
        EXPECT_EQ(enc->pad_bottom, r.pad_bottom) << at;
        EXPECT_EQ(enc->pic_width[0], r.pic_w) << at;
        EXPECT_EQ(enc->pic_width[1], r.pic_w / 2) << at;
        EXPECT_EQ(enc->pic_width_in_ctus, r.ctus_w) << at;
        EXPECT_EQ(enc->pic_height_in_ctus, r.ctus_h) << at;
        EXPECT_EQ(enc->num_ctus, r.ctus_w * r.ctus_h) << at;
        EXPECT_EQ(enc->num_substreams, r.substreams) << at;
        EXPECT_EQ(enc->num_worker_threads, r.workers) << at;
        EXPECT_EQ(enc->num_cabac_coders, r.coders) << at;
        EXPECT_EQ(enc->num_rate_estimators, r.estimators) << at;
        EXPECT_EQ(enc->performance_mode, r.out_perf) << at;
        EXPECT_EQ(enc->rd_mode, r.out_rd) << at;
        EXPECT_EQ(enc->num_4x4_in_ctu, (r.cu_size * r.cu_size) >> 4) << at;
        // The front end checks a level against the same coded size.
        int coded_w, coded_h;
        config_coded_size(&cfg, &coded_w, &coded_h);
        EXPECT_EQ(coded_w, enc->pic_width[0]) << at;
        EXPECT_EQ(coded_h, enc->pic_height[0]) << at;
        delete enc;
    }
}

TEST(Config, RefusesWhatCannotBeCoded)
{
    struct bad { void (*edit)(NvxCfg*); const char* message; };
    const bad cases[] = {
        {[](NvxCfg* c) { c->cu_size = 8; }, "-cu_size 8 is not valid: use 16, 32 or 64"},
        {[](NvxCfg* c) { c->qp = 52; }, "-qp 52 is not valid: use 0 to 51"},
        {[](NvxCfg* c) { c->qp = -1; }, "-qp -1 is not valid: use 0 to 51"},
        {[](NvxCfg* c) { c->width = 1279; }, "-widthxheight 1279x720 is not valid: use even sizes from 2 to 8192"},
        {[](NvxCfg* c) { c->height = 0; }, "-widthxheight 1280x0 is not valid: use even sizes from 2 to 8192"},
        {[](NvxCfg* c) { c->width = 8194; }, "-widthxheight 8194x720 is not valid: use even sizes from 2 to 8192"},
        {[](NvxCfg* c) { c->max_intra_tr_depth = -1; }, "-max_intra_tr_depth -1 is not valid: use a value of 0 or more"},
        {[](NvxCfg* c) { c->n_wpp_threads = -2; }, "-n_wpp_threads -2 is not valid: use a value of 0 or more"},
        {[](NvxCfg* c) { c->sign_hiding = 2; }, "-sign_hiding 2 is not valid: use 0 to 1"},
    };
    char msg[256];
    NvxCfg ok = default_cfg();
    EXPECT_EQ(config_check(&ok, msg, sizeof(msg)), nullptr);
    for (const bad& b : cases) {
        NvxCfg cfg = default_cfg();
        b.edit(&cfg);
        const char* got = config_check(&cfg, msg, sizeof(msg));
        ASSERT_NE(got, nullptr) << b.message;
        EXPECT_STREQ(got, b.message);
    }
}

TEST(Config, Lambda)
{
    struct { int qp, gop_minus1; double lambda; } cases[] = {
        {32, 0, 57.908}, {22, 0, 5.745}, {37, 0, 183.85}, {32, 3, 49.22}, {32, 10, 57.908 / 2}, {32, 30, 57.908 / 2},
    };
    for (const auto& c : cases) {
        double lambda, sqrt_lambda;
        compute_lambda(c.qp, c.gop_minus1, &lambda, &sqrt_lambda);
        EXPECT_NEAR(lambda, c.lambda, 0.01) << c.qp << " " << c.gop_minus1;
        EXPECT_DOUBLE_EQ(sqrt_lambda * sqrt_lambda, lambda);
    }
}

TEST(Config, PresetsSetTheirSettingsOnly)
{
    // Every preset differs from its neighbours, keeps the options that are no
    // decision setting, and gives a configuration the check accepts; the
    // slowest ones search at least as much as the fastest.
    NvxCfg previous{};
    int count = 0;
    for (const char* name; (name = preset_name(count)) != nullptr; count++) {
        NvxCfg c = default_cfg();
        c.qp = 27;
        c.cu_size = 32;
        ASSERT_TRUE(config_apply_preset(&c, name)) << name;
        EXPECT_EQ(c.qp, 27) << name;
        EXPECT_EQ(c.cu_size, 32) << name;
        char msg[200];
        EXPECT_EQ(config_check(&c, msg, sizeof msg), nullptr) << name;
        if (count > 0) {
            EXPECT_NE(memcmp(&c, &previous, sizeof c), 0) << name << " is the preset before it";
        }
        previous = c;
    }
    EXPECT_EQ(count, 10);
    NvxCfg fastest = default_cfg(), slowest = default_cfg();
    config_apply_preset(&fastest, "ultrafast");
    config_apply_preset(&slowest, "placebo");
    EXPECT_EQ(fastest.performance_mode, 2);
    EXPECT_EQ(fastest.rd_mode, 2);
    EXPECT_LT(slowest.performance_mode, fastest.performance_mode);
    EXPECT_GT(slowest.rd_candidates, fastest.rd_candidates);
    EXPECT_EQ(slowest.rd_tree_check, 1);
    EXPECT_EQ(slowest.all_modes, 1);
    EXPECT_GE(slowest.rdoq, fastest.rdoq);

    NvxCfg c = default_cfg();
    const NvxCfg before = c;
    EXPECT_FALSE(config_apply_preset(&c, "quick"));
    EXPECT_FALSE(config_apply_preset(&c, "Medium"));
    EXPECT_EQ(memcmp(&c, &before, sizeof c), 0);
}

// The automatic choice of pictures in flight and the workers a picture may
// have: a picture per six CTU rows' worth of processors, and one picture
// more to read while the others are coded; never more pictures than the run has,
// each picture open to the whole pool (at most a worker per row), and the
// workers the caller asked for kept.
TEST(Config, AutomaticThreadsCoverTheProcessors)
{
    struct row { int width, height, processors, pictures; bool wpp_given; int wpp; int frames, workers; };
    const row rows[] = {
        {1280, 720, 1, 40, false, 1, 1, 1},
        {1280, 720, 2, 40, false, 1, 2, 2},
        {1280, 720, 4, 40, false, 1, 3, 4},
        {3840, 2160, 4, 40, false, 1, 2, 4},
        {1280, 720, 15, 40, false, 1, 9, 12},
        {1920, 1080, 8, 40, false, 1, 5, 8},
        {3840, 2160, 15, 8, false, 1, 4, 15},
        {1280, 720, 15, 1, false, 1, 1, 12},   // one picture: wavefronts on every row
        {416, 240, 15, 40, false, 1, 16, 4},   // four CTU rows: a picture per processor and one
        {1280, 720, 15, 40, true, 4, 3, 4},    // -n_wpp_threads 4 given
        {1280, 720, 8, 0, false, 1, 5, 8},     // the count of pictures unknown
    };
    for (const row& r : rows) {
        NvxCfg c = default_cfg();
        c.width = r.width;
        c.height = r.height;
        c.n_wpp_threads = r.wpp;
        config_choose_threads(&c, r.processors, r.pictures, r.wpp_given);
        EXPECT_EQ(c.frame_threads, r.frames) << r.width << "x" << r.height << " on " << r.processors;
        EXPECT_EQ(c.n_wpp_threads, r.workers) << r.width << "x" << r.height << " on " << r.processors;
    }
    NvxCfg asked = default_cfg();
    asked.frame_threads = 3;
    config_choose_threads(&asked, 15, 40, false);
    EXPECT_EQ(asked.frame_threads, 3);
    EXPECT_EQ(asked.n_wpp_threads, 1);
}
