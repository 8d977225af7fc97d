// The residual syntax's back ends on blocks of quantised levels: the
// estimator's price with its models adapting (from a copy of the coder's, as
// the decisions price), the price from the states as they stand, and the
// arithmetic coder writing them. Per side 4 to 32, at a sparse and a dense
// share of levels; ns_per_bin is the time per bin the walk visits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bitstream/bitstream.h"
#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "entropy/residual_coding.h"
#include "transform/tables.h"

using namespace nuvex;

namespace {

constexpr int BLOCKS = 256;

enum back_end : int { PRICE_ADAPTING = 0, PRICE_STATIC = 1, CODE = 2 };

// Levels as a quantiser leaves them: denser and larger towards the top-left,
// mostly 1 and 2, a few large ones.
std::vector<int16_t> make_levels(int log2n, int percent, uint32_t seed)
{
    const int n = 1 << log2n;
    std::vector<int16_t> v((size_t)BLOCKS * n * n, 0);
    for (int b = 0; b < BLOCKS; b++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                seed = seed * 1664525u + 1013904223u;
                const int chance = percent * 2 * n / (n + x + y);
                if ((int)(seed >> 25) % 100 >= chance)
                    continue;
                const uint32_t r = seed & 0xFFFF;
                int a = r < 40000 ? 1 : r < 56000 ? 2 : r < 63000 ? 3 + (int)(r & 3) : 8 + (int)(r & 63);
                v[(size_t)b * n * n + (size_t)y * n + x] = (int16_t)((seed >> 24) & 1 ? -a : a);
            }
    return v;
}

void BM_residual(benchmark::State& state)
{
    const int log2n = (int)state.range(0);
    const int percent = (int)state.range(1);
    const int which = (int)state.range(2);
    const int n = 1 << log2n;
    coding_tables tables{};
    tables_create(&tables);
    entropy_enc* coder = entropy_create(ENTROPY_CODER);
    ctx_init_slice(coder, 2, 32);
    bitstream bs{};
    bitstream_init(&bs, 1 << 24);
    coder->out = &bs;
    coder->ops.start(coder->coder);

    const std::vector<int16_t> levels = make_levels(log2n, percent, 7u + (uint32_t)log2n);
    std::vector<uint8_t> group_flag(64);
    residual_block b{};
    b.log2n = log2n;
    b.kind = log2n <= 3 ? SCAN_HORIZONTAL + (log2n & 1) : SCAN_DIAGONAL;
    b.component = 0;
    b.hiding = 1;
    b.transform_skip = -1;
    b.group_flag = group_flag.data();
    residual_block_scans(&b, &tables);

    int64_t bins = 0;
    uint64_t sink = 0;
    for (auto _ : state) {
        for (int k = 0; k < BLOCKS; k++) {
            b.level = levels.data() + (size_t)k * n * n;
            if (which == PRICE_ADAPTING) {
                residual_model_copy mc;
                int32_t count;
                sink += price_residual_block(copy_residual_models(coder, 1, &mc), b, &count);
                bins += count;
            } else if (which == PRICE_STATIC) {
                sink += price_residual_block_static(residual_models_of(coder, 1), b);
            } else {
                code_residual_block(coder, residual_models_of(coder, 1), b);
                if (bs.byte_pos > (1 << 23))
                    bitstream_reset(&bs);
            }
        }
    }
    benchmark::DoNotOptimize(sink);
    if (bins > 0)
        state.counters["ns_per_bin"] =
            benchmark::Counter((double)bins * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * BLOCKS);
    bitstream_free(&bs);
    entropy_release(coder);
    tables_free(&tables);
}

void residual_args(benchmark::internal::Benchmark* bm)
{
    for (int which = 0; which < 3; which++)
        for (int log2n = 2; log2n <= 5; log2n++)
            for (int percent : {10, 50})
                bm->Args({log2n, percent, which});
    bm->ArgNames({"log2n", "percent", "backend"});
}

} // namespace

BENCHMARK(BM_residual)->Apply(residual_args);

BENCHMARK_MAIN();
