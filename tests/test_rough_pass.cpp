// What the rough luma pass leaves out must be what no mode needs: the
// smoothed reference line is built for a block side exactly when some luma
// mode of that side predicts from it, and a mode's measure stops only where
// the mode can no longer win.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "analysis/ref_samples.h"
#include "encoder/kernel_table.h"
#include "encoder/worker.h"
#include "kernels/intra_pred.h"
#include "kernels/kernel_funcs.h"

using namespace nuvex;

TEST(RoughPass, SmoothedLineBuiltExactlyWhereAModeTakesIt)
{
    for (int log2n = 2; log2n <= 6; log2n++) {
        int taken = 0;
        for (int mode = INTRA_PLANAR; mode <= 34; mode++)
            taken |= use_filtered_ref(mode, log2n);
        EXPECT_EQ(any_filtered_ref(log2n) != 0, taken != 0) << (1 << log2n) << "x" << (1 << log2n);
    }
}

// The pass measures a mode against the best cost so far: the bounded SATD
// must give the exact sum whenever that is below the bound, never less than
// the bound when the sum reaches it, and on blocks of several rows of tiles
// really stop early (that is what it is for), in every kernel set (the
// parameter is the set's index in KERNEL_SETS).
class RoughPassSet : public testing::TestWithParam<int> {
protected:
    kernel_funcs k{};
    void SetUp() override
    {
        const kernel_set& set = KERNEL_SETS[GetParam()];
        if (!kernel_set_present(&set))
            GTEST_SKIP() << "this processor cannot run the " << set.name << " kernels";
        kernels_fill(&k, set.choice);
    }
};

TEST_P(RoughPassSet, BoundedSatdExactBelowBoundAndNeverBelowItAbove)
{
    std::mt19937 r(29);
    for (int n : {4, 8, 16, 32, 64}) {
        const int stride = n + 3;
        std::vector<uint8_t> a((size_t)stride * n + 16), b((size_t)stride * n + 16);
        for (size_t i = 0; i < a.size(); i++) {
            a[i] = (uint8_t)r();
            b[i] = (uint8_t)r();
        }
        for (int sparse = 0; sparse < 2; sparse++) {
            const block_bounded_fn bounded = sparse ? k.block_satd_sparse_bounded : k.block_satd_bounded;
            const uint32_t full = (sparse ? k.block_satd_sparse : k.block_satd)(a.data(), stride, b.data(), stride, n);
            SCOPED_TRACE(testing::Message() << (sparse ? "sparse " : "") << n << "x" << n << ", whole " << full);
            ASSERT_GT(full, 2u);
            for (uint32_t bound : {0u, 1u, full / 3, full - 1, full, full + 1, UINT32_MAX}) {
                const uint32_t got = bounded(a.data(), stride, b.data(), stride, n, bound);
                if (full < bound) {
                    EXPECT_EQ(got, full) << "bound " << bound;
                } else {
                    EXPECT_TRUE(got >= bound && got <= full) << "bound " << bound << " gave " << got;
                }
            }
            if (n >= (sparse ? 32 : 16)) {   // the sparse 16x16 has one unit
                EXPECT_LT(bounded(a.data(), stride, b.data(), stride, n, 1), full);
            }
        }
    }
}

// The pass measures the modes of a small block together: each cost must be
// the block's SATD against that prediction, whatever the number of modes
// (the kernel takes four 4x4 or two 8x8 a pass and the rest one by one), for
// random samples and for the extremes that give the largest coefficients.
TEST_P(RoughPassSet, SatdOfSeveralPredictionsIsEachOnesSatd)
{
    struct pattern {
        const char* name;
        int (*sample)(std::mt19937& r, int x, int y, int which);   // which: 0 the source, 1.. a prediction
    };
    const pattern patterns[] = {
        {"random", [](std::mt19937& r, int, int, int) { return (int)(r() & 255); }},
        {"flat extremes", [](std::mt19937&, int, int, int which) { return which ? 0 : 255; }},
        {"checkerboards", [](std::mt19937&, int x, int y, int which) { return ((x + y + which) & 1) * 255; }},
    };
    constexpr int MAX_PREDS = 7;
    constexpr int STRIDE = 64;
    std::mt19937 r(2029);
    for (const pattern& p : patterns)
        for (int n : {4, 8, 16, 32}) {
            const int src_stride = n + 5;
            std::vector<uint8_t> src((size_t)src_stride * n + 16), preds((size_t)MAX_PREDS * STRIDE * n + 16);
            const uint8_t* pred_ptrs[MAX_PREDS];
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++) {
                    src[y * src_stride + x] = (uint8_t)p.sample(r, x, y, 0);
                    for (int i = 0; i < MAX_PREDS; i++)
                        preds[((size_t)i * n + y) * STRIDE + x] = (uint8_t)p.sample(r, x, y, i + 1);
                }
            for (int i = 0; i < MAX_PREDS; i++)
                pred_ptrs[i] = preds.data() + (size_t)i * n * STRIDE;
            for (int count = 1; count <= MAX_PREDS; count++) {
                uint32_t costs[MAX_PREDS];
                k.block_satd_modes(src.data(), src_stride, pred_ptrs, STRIDE, count, n, costs);
                for (int i = 0; i < count; i++)
                    EXPECT_EQ(costs[i], k.block_satd(src.data(), src_stride, pred_ptrs[i], STRIDE, n))
                        << p.name << ", " << n << "x" << n << ", prediction " << i << " of " << count;
            }
        }
}

// What the predictors read of a worker and a CTU: 8-bit samples, the scratch
// lines of the portable forms, both DC sides.
struct predictor_state {
    enc_thread_ctx worker{};
    ctu_info ctu{};
    std::vector<int16_t> scratch[4];
    predictor_state()
    {
        worker.bit_depth = 8;
        for (int i = 0; i < 4; i++) {
            scratch[i].assign(4 * 64 + 1, 0);
            worker.pred_scratch[i] = scratch[i].data();
        }
        ctu.dc_top_available = ctu.dc_left_available = 1;
    }
};

// A reference line of length entries with 16 of margin each side, as the
// reference buffers have: kind 0 random, 1 and 2 its two sides at opposite
// extremes.
static std::vector<int16_t> reference_line(std::mt19937& r, int length, int kind)
{
    std::vector<int16_t> line(length + 32, 0);
    for (int i = 0; i < length; i++)
        line[16 + i] = (int16_t)(kind == 0 ? r() & 255 : (i < length / 2) == (kind == 1) ? 255 : 0);
    return line;
}

// The pass predicts the modes of 4x4 and 8x8 blocks in batches: each must be
// the block's prediction with that mode, on lines of random samples and on
// lines whose two sides differ most (where a wrong tap shows), at every side.
TEST_P(RoughPassSet, BatchPredictsEachModeAsAlone)
{
    predictor_state state;
    enc_thread_ctx& worker = state.worker;
    ctu_info& ctu = state.ctu;
    std::mt19937 r(4);
    for (int n : {4, 8, 16}) {
        const int length = 4 * n + 1, stride = n + 5, size = n * stride;
        for (int line_kind = 0; line_kind < 3; line_kind++) {
            const std::vector<int16_t> line = reference_line(r, length, line_kind);
            const int16_t* ref = line.data() + 16;
            int modes[34];
            uint8_t* dst[34];
            std::vector<uint8_t> batch(34 * size, 0xA5), alone(34 * size, 0xA5);
            for (int i = 0; i < 34; i++) {
                modes[i] = 34 - i;   // any order
                dst[i] = batch.data() + i * size;
                k.intra_angular(&worker, &ctu, alone.data() + i * size, stride, ref, length, n, modes[i], 1);
            }
            k.intra_angular_modes(&worker, &ctu, ref, length, n, modes, 34, dst, stride);
            for (int i = 0; i < 34; i++)
                for (int j = 0; j < size; j++)
                    ASSERT_EQ(batch[i * size + j], alone[i * size + j])
                        << n << "x" << n << ", line " << line_kind << ", mode " << modes[i] << ", byte " << j;
        }
    }
}

// Blocks of 16 and more measure the lines of a horizontal mode against the
// source transposed: the lines must be the prediction transposed (a vertical
// mode's the prediction itself), and the source's transpose exact, at every
// side and mode the pass takes them for.
TEST_P(RoughPassSet, LinesAreThePredictionLineByLine)
{
    predictor_state p;
    std::mt19937 r(16);
    for (int n : {16, 32, 64}) {
        const int length = 4 * n + 1;
        std::vector<uint8_t> src(64 * 64), src_t(64 * 64);
        for (uint8_t& v : src)
            v = (uint8_t)r();
        k.block_transpose(src.data(), 64, src_t.data(), n, n);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                ASSERT_EQ(src_t[x * n + y], src[y * 64 + x]) << n << "x" << n << " transpose at " << x << ", " << y;
        for (int kind = 0; kind < 3; kind++) {
            const std::vector<int16_t> line = reference_line(r, length, kind);
            for (int mode = 2; mode <= 34; mode++) {
                if (n < 32 && (mode == INTRA_HORIZONTAL || mode == INTRA_VERTICAL))
                    continue;
                std::vector<uint8_t> pred(64 * 64), lines(64 * 64, 0xA5);
                k.intra_angular(&p.worker, &p.ctu, pred.data(), 64, line.data() + 16, length, n, mode, 1);
                k.intra_angular_lines(&p.worker, &p.ctu, line.data() + 16, length, n, mode, lines.data(), 64);
                const bool vertical = angular_direction_of(mode).vertical;
                for (int i = 0; i < n; i++)
                    for (int j = 0; j < n; j++)
                        ASSERT_EQ(lines[i * 64 + j], vertical ? pred[i * 64 + j] : pred[j * 64 + i])
                            << n << "x" << n << ", line " << kind << ", mode " << mode << ", line " << i << " sample " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, RoughPassSet, testing::Range(0, KERNEL_SET_COUNT),
                         [](const testing::TestParamInfo<int>& info) { return std::string(KERNEL_SETS[info.param].name); });
