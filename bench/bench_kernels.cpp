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
#include "tests/quant_fixture.h"
#include "transform/quant.h"
#include "transform/tables.h"
#include "transform/transform.h"

using namespace nuvex;

namespace {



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

// ---- The one benchmark body ----

// BM_slot<Set, Case>: Case(n) makes the inputs once, outside the timed loop;
// each iteration is Case::run on the table of kernel set Set (its index in
// KERNEL_SETS). A case with restore() gets it called untimed after each run.
template <int Set, typename Case>
void BM_slot(benchmark::State& state)
{
    if (!kernel_set_present(&KERNEL_SETS[Set])) {
        state.SkipWithError(
            (std::string("this processor cannot run the ") + KERNEL_SETS[Set].name + " kernels").c_str());
        return;
    }
    kernel_funcs k{};
    kernels_fill(&k, KERNEL_SETS[Set].choice);
    Case c((int)state.range(0));
    for (auto _ : state) {
        c.run(k);
        benchmark::ClobberMemory();
        if constexpr (requires { c.restore(); }) {
            state.PauseTiming();
            c.restore();
            state.ResumeTiming();
        }
    }
}

// ---- Cases: the inputs and the call of each slot ----

// block_sad, block_ssd and block_satd of two random blocks, the second one
// sample off the first's alignment.
template <block_sad_fn kernel_funcs::*Slot, unsigned Seed>
struct distortion_case {
    int n;
    std::vector<uint8_t> a = random_samples(STRIDE * 65, Seed), b = random_samples(STRIDE * 65, Seed + 1);
    explicit distortion_case(int side) : n(side) {}
    void run(const kernel_funcs& k) { benchmark::DoNotOptimize((k.*Slot)(a.data(), STRIDE, b.data() + 1, STRIDE, n)); }
};

struct residual_case {
    int n;
    std::vector<uint8_t> src = random_samples(STRIDE * 65, 5), pred = random_samples(STRIDE * 65, 6);
    std::vector<int16_t> residual = std::vector<int16_t>(STRIDE * 65);
    explicit residual_case(int side) : n(side) {}
    void run(const kernel_funcs& k)
    {
        k.block_residual(src.data(), STRIDE, pred.data(), STRIDE, residual.data(), STRIDE, n);
    }
};

struct reconstruct_case {
    int n;
    std::vector<uint8_t> pred = random_samples(STRIDE * 65, 7), dst = std::vector<uint8_t>(STRIDE * 65);
    std::vector<int16_t> residual = random_values(STRIDE * 65, 8, -60, 60);
    explicit reconstruct_case(int side) : n(side) {}
    void run(const kernel_funcs& k)
    {
        k.block_reconstruct(pred.data(), STRIDE, residual.data(), STRIDE, dst.data(), STRIDE, n);
    }
};

struct variance_case {
    int n;
    std::vector<uint8_t> s = random_samples(STRIDE * 65, 9);
    explicit variance_case(int side) : n(side) {}
    void run(const kernel_funcs& k) { benchmark::DoNotOptimize(k.block_variance(s.data(), n, STRIDE, 1)); }
};

// The sums of every cell of a 64x64 CTU: 4x4 luma cells (Arg 4) or the 2x2
// cells of a 32x32 chroma plane (Arg 2).
struct block_sums_case {
    int cell;
    std::vector<uint8_t> s = random_samples(STRIDE * 65, 10);
    uint32_t sums[256], squares[256];
    explicit block_sums_case(int side) : cell(side) {}
    void run(const kernel_funcs& k)
    {
        k.block_sums(s.data(), STRIDE, cell == 4 ? 2 : 1, 16, 16, sums, squares, 16);
        benchmark::DoNotOptimize(sums);
        benchmark::DoNotOptimize(squares);
    }
};

// A worker with the scratch arrays, and a smooth reference line with some
// noise, as picture content gives.
struct pred_case {
    int n;
    std::unique_ptr<encoder_ctx> enc{new encoder_ctx{}};
    enc_thread_ctx worker{};
    ctu_info ctu{};
    std::vector<int16_t> scratch[4];
    std::vector<int16_t> ref;
    std::vector<uint8_t> dst = std::vector<uint8_t>(STRIDE * 65);
    int mode = 1;

    explicit pred_case(int side) : n(side)
    {
        worker_link(&worker, enc.get(), nullptr);
        worker.bit_depth = 8;
        worker.ref_length = 4 * 64 + 1;
        for (int i = 0; i < 4; i++) {
            scratch[i].assign((size_t)worker.ref_length, 0);
            worker.pred_scratch[i] = scratch[i].data();
        }
        ctu.dc_top_available = ctu.dc_left_available = 1;
        std::mt19937 rng(10);
        ref.resize((size_t)(4 * n + 1));
        for (int i = 0; i < 4 * n + 1; i++)
            ref[(size_t)i] = (int16_t)(64 + i * 127 / (4 * n) + (int)(rng() % 16));
    }
};

struct planar_case : pred_case {
    using pred_case::pred_case;
    void run(const kernel_funcs& k)
    {
        k.intra_planar(&worker, dst.data(), STRIDE, ref.data(), 4 * n + 1, n, __builtin_ctz(n));
    }
};

// One call per iteration, the modes 1 .. 34 in turn, as the mode search
// tries them.
struct angular_case : pred_case {
    using pred_case::pred_case;
    void run(const kernel_funcs& k)
    {
        k.intra_angular(&worker, &ctu, dst.data(), STRIDE, ref.data(), 4 * n + 1, n, mode, 1);
        mode = mode == 34 ? 1 : mode + 1;
    }
};

// The modes 1 .. 34 of a block per iteration, in one batch as the rough pass
// predicts those of 4x4 and 8x8 blocks (Arg: the side, negative for one call
// a mode instead).
struct angular_modes_case : pred_case {
    int batched;
    int modes[34];
    uint8_t* slots[34];
    std::vector<uint8_t> out = std::vector<uint8_t>(34 * 8 * STRIDE);
    explicit angular_modes_case(int arg) : pred_case(arg < 0 ? -arg : arg), batched(arg > 0)
    {
        for (int i = 0; i < 34; i++) {
            modes[i] = i + 1;
            slots[i] = out.data() + i * 8 * STRIDE;
        }
    }
    void run(const kernel_funcs& k)
    {
        if (batched) {
            k.intra_angular_modes(&worker, &ctu, ref.data(), 4 * n + 1, n, modes, 34, slots, STRIDE);
            return;
        }
        for (int i = 0; i < 34; i++)
            k.intra_angular(&worker, &ctu, slots[i], STRIDE, ref.data(), 4 * n + 1, n, modes[i], 1);
    }
};

// The SATD of one block against 35 predictions, as the rough pass measures
// a pass of all modes.
struct satd_modes_case {
    int n;
    std::vector<uint8_t> src = random_samples(STRIDE * 65, 15), preds = random_samples(35 * 64 * STRIDE, 16);
    const uint8_t* slots[35];
    uint32_t costs[35];
    explicit satd_modes_case(int side) : n(side)
    {
        for (int i = 0; i < 35; i++)
            slots[i] = preds.data() + i * 64 * STRIDE;
    }
    void run(const kernel_funcs& k)
    {
        k.block_satd_modes(src.data(), STRIDE, slots, STRIDE, 35, n, costs);
        benchmark::DoNotOptimize(costs);
    }
};

// The rough pass's measure of the horizontal modes 2 .. 17 of a block of
// side 16 and more, unbounded, in both its forms: predicted into a slot
// (through the transpose) and then measured, or (Lines) the lines kept
// untransposed and measured against the source transposed, made once per
// iteration as the pass makes it once per block.
template <bool Lines>
struct horizontal_satd_case : pred_case {
    std::vector<uint8_t> src = random_samples(STRIDE * 65, 17), pred = std::vector<uint8_t>(64 * 64);
    std::vector<uint8_t> transposed = std::vector<uint8_t>(64 * 64);
    using pred_case::pred_case;
    void run(const kernel_funcs& k)
    {
        uint32_t sum = 0;
        if (Lines)
            k.block_transpose(src.data(), STRIDE, transposed.data(), n, n);
        for (int mode = 2; mode < 18; mode++) {
            if (Lines && (mode != INTRA_HORIZONTAL || n >= 32)) {
                k.intra_angular_lines(&worker, &ctu, ref.data(), 4 * n + 1, n, mode, pred.data(), 64);
                sum += k.block_satd_bounded(transposed.data(), n, pred.data(), 64, n, UINT32_MAX);
            } else {
                k.intra_angular(&worker, &ctu, pred.data(), 64, ref.data(), 4 * n + 1, n, mode, 1);
                sum += k.block_satd_bounded(src.data(), STRIDE, pred.data(), 64, n, UINT32_MAX);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
};

// The quantisation fixture at QP 27 with sign hiding (or without: the
// quantisation loop alone, since sign_data_hiding, which both forms share,
// dominates the calls on busy blocks), and coefficients of a noisy residual
// block with their levels.
template <int SignHiding>
struct quant_case : quant_fixture {
    int n, depth;
    std::vector<int16_t> coeffs, levels, out;
    int sum = 0;

    explicit quant_case(int side) : quant_fixture(27, SignHiding), n(side), depth(depth_of(side, 0))
    {
        const int log2n = __builtin_ctz(n);
        const auto residual = random_values((size_t)(n * n), 11, -40, 40);
        std::vector<int16_t> scratch((size_t)(n * n));
        coeffs.resize((size_t)(n * n));
        levels.resize((size_t)(n * n));
        out.resize((size_t)(n * n));
        fwd_transform(8, residual.data(), coeffs.data(), n, n, n, log2n, log2n, 1, scratch.data());
        quantize(&worker, &ctu, coeffs.data(), levels.data(), SCAN_DIAGONAL, depth, 0, 1, 1, &sum, n);
    }
};

template <int SignHiding>
struct quantize_case : quant_case<SignHiding> {
    using quant_case<SignHiding>::quant_case;
    void run(const kernel_funcs& k)
    {
        k.quantize(&this->worker, &this->ctu, this->coeffs.data(), this->out.data(), SCAN_DIAGONAL, this->depth, 0, 1,
                   1, &this->sum, this->n);
        benchmark::DoNotOptimize(this->sum);
    }
};

struct dequantize_case : quant_case<1> {
    using quant_case<1>::quant_case;
    void run(const kernel_funcs& k)
    {
        k.dequantize(&worker, &ctu, levels.data(), out.data(), depth, 0, 1, n);
    }
};

// Side 4 runs the DST (a luma mode) or, for Mode CHROMA_TRANSFORM_MODE, the
// DCT; the sides above the DCT.
template <int Mode>
struct fwd_transform_case {
    int n;
    std::vector<int16_t> residual = random_values(STRIDE * 33, Mode == 1 ? 12 : 13, -255, 255);
    std::vector<int16_t> coeffs, scratch;
    explicit fwd_transform_case(int side) : n(side), coeffs((size_t)(n * n)), scratch((size_t)(n * n)) {}
    void run(const kernel_funcs& k)
    {
        const int log2n = __builtin_ctz(n);
        k.fwd_transform(8, residual.data(), coeffs.data(), STRIDE, n, n, log2n, log2n, Mode, scratch.data());
    }
};

template <int Mode>
struct inv_transform_case {
    int n;
    std::vector<int16_t> coeffs, residual = std::vector<int16_t>(STRIDE * 33), scratch;
    explicit inv_transform_case(int side)
        : n(side), coeffs(random_values((size_t)(n * n), Mode == 1 ? 14 : 15, -3000, 3000)), scratch((size_t)(n * n))
    {
    }
    void run(const kernel_funcs& k)
    {
        k.inv_transform(8, residual.data(), coeffs.data(), STRIDE, n, n, Mode, scratch.data());
    }
};

// A 64-sample run of deblocking segments across edges 8 apart (the argument
// 0: vertical edges, 1: horizontal), smooth sides with a step, so that the
// normal and strong filters both run; thresholds of QP 37. The plane is
// restored after each run.
struct deblock_luma_case {
    intptr_t step, line;
    std::vector<uint8_t> plane = std::vector<uint8_t>(STRIDE * 72), original;
    explicit deblock_luma_case(int horizontal) : step(horizontal ? STRIDE : 1), line(horizontal ? 1 : STRIDE)
    {
        for (int y = 0; y < 72; y++)
            for (int x = 0; x < STRIDE; x++)
                plane[y * STRIDE + x] = (uint8_t)(100 + ((horizontal ? y : x) & 8) + ((x * 7 + y * 3) & 3));
        original = plane;
    }
    void run(const kernel_funcs& k)
    {
        for (int e = 8; e < 64; e += 8)
            for (int a = 0; a < 64; a += 4)
                k.deblock_luma(plane.data() + e * step + a * line, step, line, 36, 5);
    }
    void restore() { plane = original; }
};

struct deblock_chroma_case {
    intptr_t step, line;
    std::vector<uint8_t> plane = random_samples(STRIDE * 40, 9, 90, 130);
    explicit deblock_chroma_case(int horizontal) : step(horizontal ? STRIDE : 1), line(horizontal ? 1 : STRIDE) {}
    void run(const kernel_funcs& k)
    {
        for (int e = 8; e < 32; e += 8)
            for (int a = 0; a < 32; a += 4)
                k.deblock_chroma(plane.data() + e * step + a * line, step, line, 4);
    }
};

// One n x n block: SAO edge offsets of class 2, band offsets, the edge
// statistics of all four classes, and the band statistics of deblocked
// samples spanning seven bands, as a smooth area's do.
struct sao_edge_case {
    int n;
    std::vector<uint8_t> src = random_samples(STRIDE * 66, 10, 100, 108), dst = std::vector<uint8_t>(STRIDE * 66);
    explicit sao_edge_case(int side) : n(side) {}
    void run(const kernel_funcs& k)
    {
        const int8_t offsets[4] = {2, 1, -1, -2};
        k.sao_edge(dst.data() + STRIDE + 1, STRIDE, src.data() + STRIDE + 1, STRIDE, n, n, 2, offsets);
    }
};

struct sao_band_case {
    int n;
    std::vector<uint8_t> src = random_samples(STRIDE * 64, 11), dst = std::vector<uint8_t>(STRIDE * 64);
    explicit sao_band_case(int side) : n(side) {}
    void run(const kernel_funcs& k)
    {
        const int8_t offsets[4] = {3, -2, 1, -1};
        k.sao_band(dst.data(), STRIDE, src.data(), STRIDE, n, n, 12, offsets);
    }
};

struct sao_edge_stats_case {
    int n;
    std::vector<uint8_t> deb = random_samples(STRIDE * 66, 12, 100, 108);
    std::vector<uint8_t> org = random_samples(STRIDE * 66, 13, 98, 110);
    explicit sao_edge_stats_case(int side) : n(side) {}
    void run(const kernel_funcs& k)
    {
        int32_t count[4][5] = {}, diff[4][5] = {};
        k.sao_edge_stats(deb.data() + STRIDE + 1, STRIDE, org.data() + STRIDE + 1, STRIDE, n - 1, n - 1, count, diff);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(diff);
    }
};

struct sao_band_stats_case {
    int n;
    std::vector<uint8_t> deb = random_samples(STRIDE * 64, 16, 90, 140);
    std::vector<uint8_t> org = random_samples(STRIDE * 64, 17, 88, 142);
    explicit sao_band_stats_case(int side) : n(side) {}
    void run(const kernel_funcs& k)
    {
        int32_t count[32] = {}, diff[32] = {};
        k.sao_band_stats(deb.data(), STRIDE, org.data(), STRIDE, n, n, count, diff);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(diff);
    }
};

// Registers name<set>/n for every side and set, the sets of a side together.
template <typename Case>
void register_sets(const char* name, std::initializer_list<int> sides)
{
    static_assert(KERNEL_SET_COUNT == 3, "one instantiation per kernel set");
    using bench_fn = void (*)(benchmark::State&);
    const bench_fn with_set[KERNEL_SET_COUNT] = {BM_slot<0, Case>, BM_slot<1, Case>, BM_slot<2, Case>};
    for (int n : sides)
        for (int i = 0; i < KERNEL_SET_COUNT; i++)
            benchmark::RegisterBenchmark((std::string(name) + "<" + KERNEL_SETS[i].name + ">").c_str(), with_set[i])
                ->Arg(n);
}

} // namespace

int main(int argc, char** argv)
{
    register_sets<distortion_case<&kernel_funcs::block_sad, 1>>("BM_block_sad", {4, 8, 16, 32, 64});
    register_sets<distortion_case<&kernel_funcs::block_ssd, 3>>("BM_block_ssd", {4, 8, 16, 32, 64});
    register_sets<distortion_case<&kernel_funcs::block_satd, 14>>("BM_block_satd", {4, 8, 16, 32, 64});
    register_sets<distortion_case<&kernel_funcs::block_satd_sparse, 14>>("BM_block_satd_sparse", {16, 32, 64});
    register_sets<residual_case>("BM_block_residual", {4, 8, 16, 32, 64});
    register_sets<reconstruct_case>("BM_block_reconstruct", {4, 8, 16, 32, 64});
    register_sets<variance_case>("BM_block_variance", {2, 4, 8, 16, 32, 64});
    register_sets<block_sums_case>("BM_block_sums", {2, 4});
    register_sets<planar_case>("BM_intra_planar", {4, 8, 16, 32, 64});
    register_sets<angular_case>("BM_intra_angular", {4, 8, 16, 32, 64});
    register_sets<angular_modes_case>("BM_intra_angular_modes", {-4, 4, -8, 8});
    register_sets<satd_modes_case>("BM_block_satd_modes", {4, 8, 16});
    register_sets<horizontal_satd_case<false>>("BM_rough_horizontal_stored", {16, 32, 64});
    register_sets<horizontal_satd_case<true>>("BM_rough_horizontal_lines", {16, 32, 64});
    register_sets<quantize_case<1>>("BM_quantize", {4, 8, 16, 32});
    register_sets<quantize_case<0>>("BM_quantize_without_sign_hiding", {4, 8, 16, 32});
    register_sets<dequantize_case>("BM_dequantize", {4, 8, 16, 32});
    register_sets<fwd_transform_case<1>>("BM_fwd_transform", {4, 8, 16, 32});
    register_sets<fwd_transform_case<CHROMA_TRANSFORM_MODE>>("BM_fwd_transform_chroma4", {4});
    register_sets<inv_transform_case<1>>("BM_inv_transform", {4, 8, 16, 32});
    register_sets<inv_transform_case<CHROMA_TRANSFORM_MODE>>("BM_inv_transform_chroma4", {4});
    register_sets<deblock_luma_case>("BM_deblock_luma", {0, 1});
    register_sets<deblock_chroma_case>("BM_deblock_chroma", {0, 1});
    register_sets<sao_edge_case>("BM_sao_edge", {8, 16, 32, 64});
    register_sets<sao_band_case>("BM_sao_band", {8, 16, 32, 64});
    register_sets<sao_edge_stats_case>("BM_sao_edge_stats", {16, 32, 64});
    register_sets<sao_band_stats_case>("BM_sao_band_stats", {16, 32, 64});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
