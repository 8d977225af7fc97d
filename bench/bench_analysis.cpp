// analyse_ctu on every 64x64 CTU of a generated 1280x720 picture, for each
// performance_mode, rd_mode and kernel set: s_per_ctu is the benchmark's time
// divided by the 240 CTUs of the picture.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "analysis/ctu_analysis.h"
#include "encoder/config.h"
#include "encoder/encoder_ctx.h"
#include "encoder/wavefront.h"
#include "entropy/contexts.h"
#include "picture/ctu_copy.h"
#include "tests/config_fixture.h"

using namespace nuvex;

namespace {

constexpr int WIDTH = 1280, HEIGHT = 720;

NvxCfg bench_cfg(int performance_mode, int rd_mode)
{
    NvxCfg c = one_frame_thread_cfg(WIDTH, HEIGHT);
    c.performance_mode = performance_mode;
    c.rd_mode = rd_mode;
    return c;
}

// Gradients, edges at several angles and a little noise: content that makes
// the search split, pick angular modes and code coefficients.
void fill_picture(wnd* pic)
{
    uint32_t seed = 12345;
    for (int c = 0; c < 3; c++) {
        int w = c ? WIDTH / 2 : WIDTH, h = c ? HEIGHT / 2 : HEIGHT;
        for (int y = 0; y < h; y++) {
            uint8_t* row = wnd_ptr8(pic, c, 0, y);
            for (int x = 0; x < w; x++) {
                seed = seed * 1664525u + 1013904223u;
                double v = 128 + 60 * sin(x * 0.05 + c) + 40 * ((x / 37 + y / 23) % 2 ? 1 : -1) +
                           30 * sin((x + 2 * y) * 0.11) + (int)(seed >> 28) - 8;
                row[x] = (uint8_t)std::fmax(0, std::fmin(255, v));
            }
        }
    }
}

void BM_analyse_ctu(benchmark::State& state)
{
    static FILE* quiet = fopen("/dev/null", "w");
    NUVEX_set_console(quiet);
    encoder_ctx* enc = NUVEX_enc_init();
    NUVEX_enc_set_kernels(enc, (int)state.range(2));
    NvxCfg cfg = bench_cfg((int)state.range(0), (int)state.range(1));
    NUVEX_enc_control(enc, 0, &cfg);   // the frame thread waits for input meanwhile
    // Frame 0 waits for a picture meanwhile: its windows and records are free.
    frame_ctx* frame = enc->frames[0];
    {
        // Its thread first touches the input window's pages.
        std::unique_lock<std::mutex> hold(enc->pipe_lock);
        enc->pipe_wake.wait(hold, [frame] { return frame->state == FRAME_IDLE; });
    }
    enc_thread_ctx* w = enc->pool->workers[0];
    worker_link(w, enc, frame);
    w->cabac_coder = frame->cabac_coders[0];
    fill_picture(frame->cur_input);
    // A frame gets its coded picture's reconstruction when it starts one.
    wnd recon{};
    wnd_alloc(&recon, enc->pic_width[0], enc->pic_height[0], 0, 0, 1);
    frame->cur_recon = &recon;
    frame->cur_slice.qp = cfg.qp;
    frame->cur_slice.slice_type = SLICE_I;
    w->lambda = 57.908;
    w->sqrt_lambda = std::sqrt(w->lambda);
    ctx_init_slice(w->cabac_coder, SLICE_I, cfg.qp);
    for (auto _ : state) {
        for (int row = 0; row < enc->pic_height_in_ctus; row++) {
            for (int col = 0; col < enc->pic_width_in_ctus; col++) {
                ctu_info* ctu = prepare_ctu(w, col, row);
                analyse_ctu(w, ctu);
                store_ctu_recon(w, frame->cur_recon, ctu);
            }
        }
    }
    // Seconds per CTU (printed with an SI prefix: 1.2m is 1.2 ms).
    state.counters["s_per_ctu"] = benchmark::Counter((double)enc->num_ctus * (double)state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    frame->cur_recon = nullptr;
    wnd_free(&recon);
    NUVEX_enc_close(enc);
}

} // namespace

// kernels: 1 portable, 2 SSE4.2, 3 AVX2 (nvx_kernel_choice).
BENCHMARK(BM_analyse_ctu)->ArgNames({"performance_mode", "rd_mode", "kernels"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {NVX_KERNELS_PORTABLE, NVX_KERNELS_SSE42, NVX_KERNELS_AVX2}})->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK_MAIN();
