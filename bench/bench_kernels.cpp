// Every kernel-table slot through the table of each kernel set (portable,
// SSE4.2, AVX2: the layers the encoder installs for that choice), at each
// block side the vector forms are specialised for, registered side by side
// so that BM_block_sad<portable>/16, BM_block_sad<sse42>/16 and
// BM_block_sad<avx2>/16 print one after another. Inputs are made once per
// benchmark, outside the timed loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder_ctx.h"
#include "encoder/kernel_table.h"
#include "encoder/worker.h"
#include "kernels/intra_pred.h"
#include "picture/wnd.h"
#include "transform/quant.h"
#include "transform/tables.h"
#include "transform/transform.h"

namespace {

// Set: index in KERNEL_SETS.
template <int Set>
kernel_funcs table_of()
{
    kernel_funcs k{};
    kernels_fill(&k, KERNEL_SETS[Set].choice);
    return k;
}

template <int Set>
bool ready(benchmark::State& state)
{
    if (kernel_set_present(&KERNEL_SETS[Set]))
        return true;
    state.SkipWithError((std::string("this processor cannot run the ") + KERNEL_SETS[Set].name + " kernels").c_str());
    return false;
}

constexpr int STRIDE = 64 + 32;   // a picture-window-like stride, wider than any block

std::vector<uint8_t> random_samples(size_t count, unsigned seed, int lo = 0, int hi = 255)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint8_t> v(count);
    for (uint8_t& s : v)
        s = (uint8_t)d(rng);
    return v;
}

std::vector<int16_t> random_values(size_t count, unsigned seed, int lo, int hi)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int16_t> v(count);
    for (int16_t& s : v)
        s = (int16_t)d(rng);
    return v;
}

template <int Set>
void BM_block_sad(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto a = random_samples(STRIDE * 65, 1), b = random_samples(STRIDE * 65, 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(k.block_sad(a.data(), STRIDE, b.data() + 1, STRIDE, n));
}

template <int Set>
void BM_block_ssd(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto a = random_samples(STRIDE * 65, 3), b = random_samples(STRIDE * 65, 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(k.block_ssd(a.data(), STRIDE, b.data() + 1, STRIDE, n));
}

template <int Set>
void BM_block_satd(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto a = random_samples(STRIDE * 65, 14), b = random_samples(STRIDE * 65, 15);
    for (auto _ : state)
        benchmark::DoNotOptimize(k.block_satd(a.data(), STRIDE, b.data() + 1, STRIDE, n));
}

template <int Set>
void BM_block_residual(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto src = random_samples(STRIDE * 65, 5), pred = random_samples(STRIDE * 65, 6);
    std::vector<int16_t> residual(STRIDE * 65);
    for (auto _ : state) {
        k.block_residual(src.data(), STRIDE, pred.data(), STRIDE, residual.data(), STRIDE, n);
        benchmark::ClobberMemory();
    }
}

template <int Set>
void BM_block_reconstruct(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto pred = random_samples(STRIDE * 65, 7);
    const auto residual = random_values(STRIDE * 65, 8, -60, 60);
    std::vector<uint8_t> dst(STRIDE * 65);
    for (auto _ : state) {
        k.block_reconstruct(pred.data(), STRIDE, residual.data(), STRIDE, dst.data(), STRIDE, n);
        benchmark::ClobberMemory();
    }
}

template <int Set>
void BM_block_variance(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto s = random_samples(STRIDE * 65, 9);
    for (auto _ : state)
        benchmark::DoNotOptimize(k.block_variance(s.data(), n, STRIDE, 1));
}

// A worker with the angle tables and scratch arrays, and a smooth reference
// line with some noise, as picture content gives.
struct pred_env {
    std::unique_ptr<encoder_ctx> enc{new encoder_ctx{}};
    enc_thread_ctx worker{};
    ctu_info ctu{};
    std::vector<int16_t> scratch[4];
    std::vector<int16_t> ref;
    std::vector<uint8_t> dst;

    explicit pred_env(int n)
    {
        worker_link(&worker, enc.get(), nullptr);
        worker.bit_depth = 8;
        worker.ref_length = 4 * 64 + 1;
        for (auto& s : scratch) {
            s.assign((size_t)worker.ref_length, 0);
        }
        for (int i = 0; i < 4; i++)
            worker.pred_scratch[i] = scratch[i].data();
        ctu.dc_top_available = ctu.dc_left_available = 1;
        std::mt19937 rng(10);
        ref.resize((size_t)(4 * n + 1));
        for (int i = 0; i < 4 * n + 1; i++)
            ref[(size_t)i] = (int16_t)(64 + i * 127 / (4 * n) + (int)(rng() % 16));
        dst.assign(STRIDE * 65, 0);
    }
};

template <int Set>
void BM_intra_planar(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    pred_env env(n);
    for (auto _ : state) {
        k.intra_planar(&env.worker, env.dst.data(), STRIDE, env.ref.data(), 4 * n + 1, n, __builtin_ctz(n));
        benchmark::ClobberMemory();
    }
}

// One call per iteration, the modes 1 .. 34 in turn, as the mode search
// tries them.
template <int Set>
void BM_intra_angular(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    pred_env env(n);
    int mode = 1;
    for (auto _ : state) {
        k.intra_angular(&env.worker, &env.ctu, env.dst.data(), STRIDE, env.ref.data(), 4 * n + 1, n, mode, 1);
        benchmark::ClobberMemory();
        mode = mode == 34 ? 1 : mode + 1;
    }
}

// Tables, a worker of a 64x64-CTU configuration at QP 27 with sign hiding,
// and coefficients of a noisy residual block.
struct quant_env {
    std::unique_ptr<encoder_ctx> enc{new encoder_ctx{}};
    frame_ctx frame{};
    pps_record pps{};
    enc_thread_ctx worker{};
    ctu_info ctu{};
    std::vector<int16_t> coeffs, levels, out;
    int depth;

    explicit quant_env(int n)
    {
        tables_create(&enc->tables);
        frame.cur_slice.slice_type = SLICE_I;
        pps.sign_data_hiding_enabled_flag = 1;
        worker_link(&worker, enc.get(), &frame);
        worker.pps = &pps;
        worker.max_cu_size_log2 = 6;
        worker.bit_depth = 8;
        worker.quant_scratch = (int32_t*)alloc_aligned64(SCRATCH_ENTRIES, sizeof(int32_t));
        ctu.qp = 27;
        ctu.qp_div6 = 4;
        ctu.qp_mod6 = 3;
        depth = 6 - __builtin_ctz(n);
        const int log2n = __builtin_ctz(n);
        const auto residual = random_values((size_t)(n * n), 11, -40, 40);
        std::vector<int16_t> scratch((size_t)(n * n));
        coeffs.resize((size_t)(n * n));
        levels.resize((size_t)(n * n));
        out.resize((size_t)(n * n));
        fwd_transform(8, residual.data(), coeffs.data(), n, n, n, log2n, log2n, 1, scratch.data());
        int sum;
        quantize(&worker, &ctu, coeffs.data(), levels.data(), SCAN_DIAGONAL, depth, 0, 1, 1, &sum, n);
    }
    ~quant_env()
    {
        free_aligned64(worker.quant_scratch);
        tables_free(&enc->tables);
    }
    quant_env(const quant_env&) = delete;
    quant_env& operator=(const quant_env&) = delete;
};

template <int Set>
void BM_quantize(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    quant_env env(n);
    int sum = 0;
    for (auto _ : state) {
        k.quantize(&env.worker, &env.ctu, env.coeffs.data(), env.out.data(), SCAN_DIAGONAL, env.depth, 0, 1, 1, &sum,
                   n);
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
}

// The same without sign data hiding: the quantisation loop alone (both forms
// share sign_data_hiding, which dominates the calls above on busy blocks).
template <int Set>
void BM_quantize_without_sign_hiding(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    quant_env env(n);
    env.pps.sign_data_hiding_enabled_flag = 0;
    int sum = 0;
    for (auto _ : state) {
        k.quantize(&env.worker, &env.ctu, env.coeffs.data(), env.out.data(), SCAN_DIAGONAL, env.depth, 0, 1, 1, &sum,
                   n);
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
}

template <int Set>
void BM_dequantize(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    quant_env env(n);
    for (auto _ : state) {
        k.dequantize(&env.worker, &env.ctu, env.levels.data(), env.out.data(), env.depth, 0, 1, n);
        benchmark::ClobberMemory();
    }
}

// Side 4 runs the DST (a luma mode); the sides above the DCT.
template <int Set>
void BM_fwd_transform(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0), log2n = __builtin_ctz(n);
    const auto residual = random_values(STRIDE * 33, 12, -255, 255);
    std::vector<int16_t> coeffs((size_t)(n * n)), scratch((size_t)(n * n));
    for (auto _ : state) {
        k.fwd_transform(8, residual.data(), coeffs.data(), STRIDE, n, n, log2n, log2n, 1, scratch.data());
        benchmark::ClobberMemory();
    }
}

template <int Set>
void BM_fwd_transform_chroma4(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const auto residual = random_values(STRIDE * 4, 13, -255, 255);
    std::vector<int16_t> coeffs(16), scratch(16);
    for (auto _ : state) {
        k.fwd_transform(8, residual.data(), coeffs.data(), STRIDE, 4, 4, 2, 2, CHROMA_TRANSFORM_MODE, scratch.data());
        benchmark::ClobberMemory();
    }
}

template <int Set>
void BM_inv_transform(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto coeffs = random_values((size_t)(n * n), 14, -3000, 3000);
    std::vector<int16_t> residual(STRIDE * 33), scratch((size_t)(n * n));
    for (auto _ : state) {
        k.inv_transform(8, residual.data(), coeffs.data(), STRIDE, n, n, 1, scratch.data());
        benchmark::ClobberMemory();
    }
}

template <int Set>
void BM_inv_transform_chroma4(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const auto coeffs = random_values(16, 15, -3000, 3000);
    std::vector<int16_t> residual(STRIDE * 4), scratch(16);
    for (auto _ : state) {
        k.inv_transform(8, residual.data(), coeffs.data(), STRIDE, 4, 4, CHROMA_TRANSFORM_MODE, scratch.data());
        benchmark::ClobberMemory();
    }
}

// A 64-sample run of deblocking segments across edges 8 apart (the argument
// 0: vertical edges, 1: horizontal), smooth sides with a step, so that the
// normal and strong filters both run; thresholds of QP 37.
template <int Set>
void BM_deblock_luma(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    std::vector<uint8_t> plane(STRIDE * 72);
    for (int y = 0; y < 72; y++)
        for (int x = 0; x < STRIDE; x++)
            plane[y * STRIDE + x] = (uint8_t)(100 + ((state.range(0) ? y : x) & 8) + ((x * 7 + y * 3) & 3));
    const intptr_t step = state.range(0) ? STRIDE : 1, line = state.range(0) ? 1 : STRIDE;
    const std::vector<uint8_t> original = plane;
    for (auto _ : state) {
        for (int e = 8; e < 64; e += 8)
            for (int a = 0; a < 64; a += 4)
                k.deblock_luma(plane.data() + e * step + a * line, step, line, 36, 5);
        benchmark::ClobberMemory();
        state.PauseTiming();
        plane = original;
        state.ResumeTiming();
    }
}

template <int Set>
void BM_deblock_chroma(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    auto plane = random_samples(STRIDE * 40, 9, 90, 130);
    const intptr_t step = state.range(0) ? STRIDE : 1, line = state.range(0) ? 1 : STRIDE;
    for (auto _ : state) {
        for (int e = 8; e < 32; e += 8)
            for (int a = 0; a < 32; a += 4)
                k.deblock_chroma(plane.data() + e * step + a * line, step, line, 4);
        benchmark::ClobberMemory();
    }
}

// One n x n block: SAO edge offsets of class 2, band offsets, and the edge
// statistics of all four classes.
template <int Set>
void BM_sao_edge(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto src = random_samples(STRIDE * 66, 10, 100, 108);
    std::vector<uint8_t> dst(STRIDE * 66);
    const int8_t offsets[4] = {2, 1, -1, -2};
    for (auto _ : state) {
        k.sao_edge(dst.data() + STRIDE + 1, STRIDE, src.data() + STRIDE + 1, STRIDE, n, n, 2, offsets);
        benchmark::ClobberMemory();
    }
}

template <int Set>
void BM_sao_band(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto src = random_samples(STRIDE * 64, 11);
    std::vector<uint8_t> dst(STRIDE * 64);
    const int8_t offsets[4] = {3, -2, 1, -1};
    for (auto _ : state) {
        k.sao_band(dst.data(), STRIDE, src.data(), STRIDE, n, n, 12, offsets);
        benchmark::ClobberMemory();
    }
}

template <int Set>
void BM_sao_edge_stats(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto deb = random_samples(STRIDE * 66, 12, 100, 108), org = random_samples(STRIDE * 66, 13, 98, 110);
    for (auto _ : state) {
        int32_t count[4][5] = {}, diff[4][5] = {};
        k.sao_edge_stats(deb.data() + STRIDE + 1, STRIDE, org.data() + STRIDE + 1, STRIDE, n - 1, n - 1, count, diff);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(diff);
    }
}

// Deblocked samples spanning seven bands, as a smooth area's do.
template <int Set>
void BM_sao_band_stats(benchmark::State& state)
{
    if (!ready<Set>(state))
        return;
    const kernel_funcs k = table_of<Set>();
    const int n = (int)state.range(0);
    const auto deb = random_samples(STRIDE * 64, 16, 90, 140), org = random_samples(STRIDE * 64, 17, 88, 142);
    for (auto _ : state) {
        int32_t count[32] = {}, diff[32] = {};
        k.sao_band_stats(deb.data(), STRIDE, org.data(), STRIDE, n, n, count, diff);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(diff);
    }
}

using bench_fn = void (*)(benchmark::State&);

void register_sets(const char* name, const bench_fn (&with_set)[KERNEL_SET_COUNT], std::initializer_list<int> sides)
{
    for (int n : sides)
        for (int i = 0; i < KERNEL_SET_COUNT; i++)
            benchmark::RegisterBenchmark((std::string(name) + "<" + KERNEL_SETS[i].name + ">").c_str(), with_set[i])
                ->Arg(n);
}

static_assert(KERNEL_SET_COUNT == 3, "one instantiation per kernel set");
#define BENCH_SETS(fn, ...) register_sets(#fn, {fn<0>, fn<1>, fn<2>}, {__VA_ARGS__})

} // namespace

int main(int argc, char** argv)
{
    BENCH_SETS(BM_block_sad, 4, 8, 16, 32, 64);
    BENCH_SETS(BM_block_ssd, 4, 8, 16, 32, 64);
    BENCH_SETS(BM_block_satd, 4, 8, 16, 32, 64);
    BENCH_SETS(BM_block_residual, 4, 8, 16, 32, 64);
    BENCH_SETS(BM_block_reconstruct, 4, 8, 16, 32, 64);
    BENCH_SETS(BM_block_variance, 2, 4, 8, 16, 32, 64);
    BENCH_SETS(BM_intra_planar, 4, 8, 16, 32, 64);
    BENCH_SETS(BM_intra_angular, 4, 8, 16, 32, 64);
    BENCH_SETS(BM_quantize, 4, 8, 16, 32);
    BENCH_SETS(BM_quantize_without_sign_hiding, 4, 8, 16, 32);
    BENCH_SETS(BM_dequantize, 4, 8, 16, 32);
    BENCH_SETS(BM_fwd_transform, 4, 8, 16, 32);
    BENCH_SETS(BM_fwd_transform_chroma4, 4);
    BENCH_SETS(BM_inv_transform, 4, 8, 16, 32);
    BENCH_SETS(BM_inv_transform_chroma4, 4);
    BENCH_SETS(BM_deblock_luma, 0, 1);
    BENCH_SETS(BM_deblock_chroma, 0, 1);
    BENCH_SETS(BM_sao_edge, 8, 16, 32, 64);
    BENCH_SETS(BM_sao_band, 8, 16, 32, 64);
    BENCH_SETS(BM_sao_edge_stats, 16, 32, 64);
    BENCH_SETS(BM_sao_band_stats, 16, 32, 64);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
