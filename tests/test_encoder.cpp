#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "encoder/config.h"
#include "encoder/encoder_ctx.h"
#include "encoder/wavefront.h"
#include "encoder/nuvex.h"
#include "config_fixture.h"

using namespace nuvex;

namespace {

NvxCfg small_cfg(int width, int height)
{
    NvxCfg c = one_frame_thread_cfg(width, height);
    c.cu_size = 16;
    c.n_wpp_threads = 2;
    return c;
}

struct test_picture {
    std::vector<uint8_t> planes[3];
    video_frame frame{};
    test_picture(int width, int height)
    {
        for (int c = 0; c < 3; c++) {
            int size = c ? (width / 2) * (height / 2) : width * height;
            planes[c].resize((size_t)size);
            for (int i = 0; i < size; i++)
                planes[c][(size_t)i] = (uint8_t)(i * 7 + c * 50);
            frame.planes[c] = planes[c].data();
        }
    }
};

// Polls until a coded picture arrives (the frame thread works meanwhile).
uint32_t wait_coded(encoder_ctx* enc, nalu** nalus)
{
    uint32_t count = 0;
    for (int tries = 0; tries < 20000 && count == 0; tries++) {
        NUVEX_enc_get_coded_frame(enc, nalus, &count);
        if (count == 0)
            sleep_ms(1);
    }
    return count;
}

} // namespace

TEST(EncoderApi, CloseWhileWaitingForInputReturns)
{
    encoder_ctx* enc = NUVEX_enc_init();
    NvxCfg cfg = small_cfg(64, 48);
    EXPECT_EQ(NUVEX_enc_control(enc, 0, &cfg), 1);
    nalu* nalus[8];
    uint32_t count = 8;
    EXPECT_EQ(NUVEX_enc_get_coded_frame(enc, nalus, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(NUVEX_enc_control(enc, 1, &cfg), 1);   // any other code does nothing
    auto start = std::chrono::steady_clock::now();
    NUVEX_enc_close(enc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(EncoderApi, KernelTableAndWorkers)
{
    encoder_ctx* enc = NUVEX_enc_init();
    NvxCfg cfg = small_cfg(64, 64);
    cfg.n_wpp_threads = 3;
    NUVEX_enc_control(enc, 0, &cfg);
    const void* const* slots = (const void* const*)&enc->kernels;
    for (size_t i = 0; i < sizeof(kernel_funcs) / sizeof(void*); i++)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    cfg.frame_threads = 2;
    NUVEX_enc_control(enc, 0, &cfg);
    ASSERT_EQ(enc->num_worker_threads, 3);
    ASSERT_EQ(NUVEX_enc_pictures_in_flight(enc), 2);
    // One pool for both pictures, a worker record per thread, each with its
    // own rate estimator.
    const int workers = std::min(6, available_processors());
    ASSERT_EQ(enc->pool->num_workers, workers);
    for (int j = 0; j < workers; j++) {
        EXPECT_EQ(enc->pool->workers[j]->kernels, &enc->kernels);
        EXPECT_NE(enc->pool->workers[j]->rate_estimator, nullptr);
        for (int k = 0; k < j; k++)
            EXPECT_NE(enc->pool->workers[j]->rate_estimator, enc->pool->workers[k]->rate_estimator);
    }
    NUVEX_enc_close(enc);
}

TEST(EncoderApi, NalUnitsPerPictureAndRestart)
{
    encoder_ctx* enc = NUVEX_enc_init();
    NvxCfg cfg = small_cfg(64, 48);
    NUVEX_enc_control(enc, 0, &cfg);
    test_picture pic(64, 48);
    nalu* nalus[8];
    for (int k = 0; k < 3; k++) {
        NUVEX_enc_encode(enc, &pic.frame);
        uint32_t count = wait_coded(enc, nalus);
        if (k == 0) {
            ASSERT_EQ(count, 4u);
            EXPECT_EQ(nalus[0]->nal_unit_type, 32u);
            EXPECT_EQ(nalus[1]->nal_unit_type, 33u);
            EXPECT_EQ(nalus[2]->nal_unit_type, 34u);
            EXPECT_EQ(nalus[3]->nal_unit_type, 19u);
        } else {
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(nalus[0]->nal_unit_type, 1u);
        }
    }
    // A second start with another configuration: no parameter sets again,
    // since the picture counter goes on.
    NvxCfg other = small_cfg(32, 32);
    other.n_wpp_threads = 0;
    other.wpp_enabled = 0;
    NUVEX_enc_control(enc, 0, &other);
    test_picture small(32, 32);
    NUVEX_enc_encode(enc, &small.frame);
    ASSERT_EQ(wait_coded(enc, nalus), 1u);
    EXPECT_EQ(nalus[0]->nal_unit_type, 1u);
    NUVEX_enc_close(enc);
}

TEST(EncoderApi, LargePicturesGetEnoughCtuRecords)
{
    encoder_ctx* enc = NUVEX_enc_init();
    NvxCfg cfg = small_cfg(3840, 2160);   // 240 x 135 CTUs of 16x16
    NUVEX_enc_control(enc, 0, &cfg);
    EXPECT_GE(enc->frames[0]->num_ctu_infos, 240 * 135);
    NUVEX_enc_close(enc);
}

namespace {

// Every picture's coded bytes in the order the encoder hands them out, for a
// caller that polls as the front end does (prompt) or late and slowly.
std::vector<std::vector<uint8_t>> code_pictures(int frame_threads, int pictures, bool slow_caller)
{
    encoder_ctx* enc = NUVEX_enc_init();
    NvxCfg cfg = small_cfg(48, 32);
    cfg.frame_threads = frame_threads;
    NUVEX_enc_control(enc, 0, &cfg);
    std::vector<std::vector<uint8_t>> coded;
    auto take = [&](bool wait) {
        nalu* nalus[8];
        uint32_t count = 0;
        EXPECT_EQ(wait ? NUVEX_enc_wait_coded_frame(enc, nalus, &count) : NUVEX_enc_get_coded_frame(enc, nalus, &count), 0);
        if (count == 0)
            return false;
        nvx_frame_stats st;
        EXPECT_EQ(NUVEX_enc_get_frame_stats(enc, &st), 0);
        EXPECT_EQ(st.picture_number, (int)coded.size());
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < count; i++) {
            if (slow_caller)
                sleep_ms(1);   // a slow reader of each unit
            const bitstream& p = nalus[i]->payload;
            bytes.insert(bytes.end(), p.buffer, p.buffer + p.byte_pos);
        }
        coded.push_back(bytes);
        return true;
    };
    for (int k = 0; k < pictures; k++) {
        test_picture pic(48, 32);
        for (auto& plane : pic.planes)
            for (uint8_t& v : plane)
                v = (uint8_t)(v + 37 * k);   // every picture different
        while (NUVEX_enc_encode(enc, &pic.frame) < 0) {
            if (slow_caller)
                sleep_ms(2);
            take(!slow_caller);
        }
        if (!slow_caller)
            while (take(false)) {}
    }
    while (take(true)) {}
    NUVEX_enc_close(enc);
    return coded;
}

} // namespace

// A caller that takes pictures late and slowly only slows the encoder: every
// picture comes out once, in order, with the bytes a prompt one-at-a-time run
// gives it, however many pictures are in flight.
TEST(EncoderApi, LateSlowCallerGetsEveryPictureOnceInOrder)
{
    const int pictures = 24;
    const auto reference = code_pictures(1, pictures, false);
    ASSERT_EQ(reference.size(), (size_t)pictures);
    for (int frames : {1, 3, 8}) {
        const auto coded = code_pictures(frames, pictures, true);
        ASSERT_EQ(coded.size(), (size_t)pictures) << frames << " frames";
        for (int k = 0; k < pictures; k++)
            EXPECT_EQ(coded[(size_t)k], reference[(size_t)k]) << "picture " << k << ", " << frames << " frames";
    }
}

// With every coded picture waiting for the caller, a submission is refused
// rather than waiting for a caller that cannot come. Frames after the first
// may still be setting up their coded pictures when the first submissions
// come (the more frames, the likelier): those are waited for, not refused.
TEST(EncoderApi, FullPipelineRefusesUntilAPictureIsTaken)
{
    for (int frames : {2, 8}) {
        encoder_ctx* enc = NUVEX_enc_init();
        NvxCfg cfg = small_cfg(32, 32);
        cfg.frame_threads = frames;   // keeps 2 coded pictures each
        NUVEX_enc_control(enc, 0, &cfg);
        test_picture pic(32, 32);
        for (int k = 0; k < 2 * frames; k++)
            EXPECT_EQ(NUVEX_enc_encode(enc, &pic.frame), 0) << frames << " frames, picture " << k;
        EXPECT_EQ(NUVEX_enc_encode(enc, &pic.frame), -1) << frames;
        nalu* nalus[8];
        uint32_t count = 0;
        NUVEX_enc_wait_coded_frame(enc, nalus, &count);
        EXPECT_EQ(count, 4u) << frames;   // parameter sets and the first slice
        EXPECT_EQ(NUVEX_enc_encode(enc, &pic.frame), 0) << frames;   // the picture taken gave its place back
        for (int k = 1; k <= 2 * frames; k++) {
            NUVEX_enc_wait_coded_frame(enc, nalus, &count);
            EXPECT_EQ(count, 1u) << frames << " frames, picture " << k;
        }
        NUVEX_enc_wait_coded_frame(enc, nalus, &count);
        EXPECT_EQ(count, 0u) << frames;   // nothing in flight
        NUVEX_enc_close(enc);
    }
}

namespace {

// The coded bytes of every picture and the reconstruction of the last, for
// `count` pictures that differ (each source shifted by its number), read in
// place into the encoder's frames when `in_place` and the encoder allows.
struct coded_run {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> recon;
    bool took_in_place = false;
};

coded_run code_pictures(NvxCfg cfg, int count, bool in_place)
{
    coded_run run;
    encoder_ctx* enc = NUVEX_enc_init();
    EXPECT_EQ(NUVEX_enc_control(enc, 0, &cfg), 1);
    test_picture pic(cfg.width, cfg.height);
    nalu* nalus[8];
    int taken = 0;
    std::vector<uint8_t> planes[3];
    uint8_t* out[3];
    for (int c = 0; c < 3; c++) {
        planes[c].resize(c ? (size_t)(cfg.width / 2) * (cfg.height / 2) : (size_t)cfg.width * cfg.height);
        out[c] = planes[c].data();
    }
    // The reconstruction of a taken picture lasts only until the caller's
    // next call, so it is read at once, each time (the last one stays).
    auto take = [&](uint32_t n) {
        if (n == 0)
            return;
        for (uint32_t i = 0; i < n; i++)
            run.bytes.insert(run.bytes.end(), nalus[i]->payload.buffer, nalus[i]->payload.buffer + nalus[i]->payload.byte_pos);
        taken++;
        EXPECT_EQ(NUVEX_enc_copy_recon(enc, out), 0);
    };
    for (int k = 0; k < count; k++) {
        video_frame frame = pic.frame;
        uint8_t* planes[3];
        if (in_place && NUVEX_enc_input_planes(enc, planes) == 0) {
            run.took_in_place = true;
            for (int c = 0; c < 3; c++) {
                for (size_t i = 0; i < pic.planes[c].size(); i++)
                    planes[c][i] = (uint8_t)(pic.planes[c][i] + k);
                frame.planes[c] = planes[c];
            }
        } else {
            for (int c = 0; c < 3; c++)
                for (uint8_t& v : pic.planes[c])
                    v = (uint8_t)(v + (k > 0));
        }
        while (NUVEX_enc_encode(enc, &frame) < 0) {
            uint32_t n = 0;
            NUVEX_enc_wait_coded_frame(enc, nalus, &n);
            take(n);
        }
        uint32_t n = 0;
        while (NUVEX_enc_get_coded_frame(enc, nalus, &n) == 0 && n > 0)
            take(n);
    }
    while (taken < count) {
        uint32_t n = 0;
        NUVEX_enc_wait_coded_frame(enc, nalus, &n);
        take(n);
    }
    for (auto& p : planes)
        run.recon.insert(run.recon.end(), p.begin(), p.end());
    NUVEX_enc_close(enc);
    return run;
}

} // namespace

// Rows go to whichever pool worker is free and may be put aside half done and
// taken up by another: the stream and reconstruction are those of one picture
// at a time on one worker, for more workers than rows, many pictures on few
// workers and every CTU size; pictures read in place code as copied ones.
TEST(EncoderApi, SharedPoolCodesAsOneWorker)
{
    struct row { int width, height, cu_size, frames, workers; bool in_place; };
    const row rows[] = {
        {96, 64, 16, 3, 32, false},   // 4 rows, 32 workers allowed on each
        {96, 64, 16, 8, 2, true},
        {200, 136, 32, 4, 5, true},   // rows not a multiple of 16 samples: copied
        {128, 68, 64, 2, 3, true},    // rows padded below the picture
        {64, 200, 16, 5, 13, false},  // a narrow picture: rows put aside often
    };
    for (const row& r : rows) {
        NvxCfg cfg = small_cfg(r.width, r.height);
        cfg.cu_size = r.cu_size;
        cfg.sao = 1;
        const coded_run want = code_pictures(cfg, 5, false);
        cfg.frame_threads = r.frames;
        cfg.n_wpp_threads = r.workers;
        const coded_run got = code_pictures(cfg, 5, r.in_place);
        const std::string at = std::to_string(r.width) + "x" + std::to_string(r.height) + " " +
                               std::to_string(r.frames) + "x" + std::to_string(r.workers);
        EXPECT_EQ(got.took_in_place, r.in_place && r.width % 32 == 0) << at;
        EXPECT_TRUE(got.bytes == want.bytes) << at;
        EXPECT_TRUE(got.recon == want.recon) << at;
    }
}
