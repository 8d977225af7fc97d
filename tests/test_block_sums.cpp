// The block_sums kernel and the variance analysis built on it: every kernel
// set gives the portable form's sums on grids of every width (whole
// registers and left-over columns), and every CU's variance from the summed
// cells equals the block_variance kernel's measure of the CU itself.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "analysis/ctu_analysis.h"
#include "analysis/partition_tree.h"
#include "kernels/pixel.h"

#include "analysis_fixture.h"
#include "kernel_sets.h"

using namespace nuvex;

namespace {

constexpr uint32_t UNTOUCHED = 0xdeadbeefu;

// A grid of cells of side 1 << cell_log2 in a sample buffer, and its output
// arrays (rows of out_stride entries, filled with UNTOUCHED).
struct grid_case {
    int cell_log2, cols, rows, extra_stride, offset;
    int stride() const { return (cols << cell_log2) + extra_stride; }
};

std::vector<uint8_t> samples_for(const grid_case& g, int pattern, unsigned seed)
{
    std::mt19937 rng(seed);
    // Room after the last row: the SIMD forms read whole registers.
    std::vector<uint8_t> s((size_t)(g.offset + g.stride() * (g.rows << g.cell_log2) + 64));
    for (size_t i = 0; i < s.size(); i++)
        s[i] = pattern == 0 ? (uint8_t)rng() : pattern == 1 ? 255 : (uint8_t)(i & 1 ? 255 : 0);
    return s;
}

}  // namespace

TEST(BlockSums, PortableSumsEachCellIntoItsGridPlace)
{
    // 3x2 cells of 4x4: cell (c, r) holds the value 10 r + c + 1 everywhere,
    // the sample after the grid's last column a large value no cell reads.
    const int cols = 3, rows = 2, stride = 13, out_stride = 5;
    std::vector<uint8_t> s((size_t)(stride * 8), 250);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 12; x++)
            s[(size_t)(y * stride + x)] = (uint8_t)(10 * (y / 4) + x / 4 + 1);
    std::vector<uint32_t> sums(out_stride * rows, UNTOUCHED), squares(out_stride * rows, UNTOUCHED);
    block_sums(s.data(), stride, 2, cols, rows, sums.data(), squares.data(), out_stride);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < out_stride; c++) {
            const uint32_t v = (uint32_t)(10 * r + c + 1);
            EXPECT_EQ(sums[r * out_stride + c], c < cols ? 16 * v : UNTOUCHED) << c << "," << r;
            EXPECT_EQ(squares[r * out_stride + c], c < cols ? 16 * v * v : UNTOUCHED) << c << "," << r;
        }
}

class BlockSumsSet : public KernelSetTest {};

TEST_P(BlockSumsSet, MatchesPortable)
{
    // Widths below, at and between whole registers of 4 and 8 cells, with
    // strides wider than the grid and unaligned first samples.
    const grid_case grids[] = {
        {2, 16, 16, 0, 0}, {1, 16, 16, 0, 0}, {2, 1, 3, 5, 1},  {1, 3, 2, 0, 7},  {2, 4, 1, 0, 3},
        {2, 7, 5, 9, 2},   {1, 8, 4, 16, 5},  {1, 13, 9, 3, 1}, {2, 12, 2, 40, 0}, {1, 9, 16, 1, 6},
    };
    for (const grid_case& g : grids)
        for (int pattern = 0; pattern < 3; pattern++) {
            const std::vector<uint8_t> s = samples_for(g, pattern, (unsigned)(g.cols * 31 + g.rows));
            const int out_stride = g.cols + 2, entries = out_stride * g.rows;
            std::vector<uint32_t> sums_p(entries, UNTOUCHED), squares_p(entries, UNTOUCHED);
            std::vector<uint32_t> sums_t(entries, UNTOUCHED), squares_t(entries, UNTOUCHED);
            portable.block_sums(s.data() + g.offset, g.stride(), g.cell_log2, g.cols, g.rows, sums_p.data(),
                                squares_p.data(), out_stride);
            tested.block_sums(s.data() + g.offset, g.stride(), g.cell_log2, g.cols, g.rows, sums_t.data(),
                              squares_t.data(), out_stride);
            EXPECT_EQ(sums_t, sums_p) << "cell " << (1 << g.cell_log2) << ", " << g.cols << "x" << g.rows
                                      << ", pattern " << pattern;
            EXPECT_EQ(squares_t, squares_p) << "cell " << (1 << g.cell_log2) << ", " << g.cols << "x" << g.rows
                                            << ", pattern " << pattern;
        }
}

INSTANTIATE_OVER_KERNEL_SETS(BlockSumsSet);

// Each CU's variance as analyse_ctu_variance leaves it, against the
// block_variance kernel on the CU's own samples: luma / (s * s) plus
// 1.25 (Cb + Cr, weight 2) / (sc * sc), truncated; CUs across the picture
// edge must split and carry no variance. Pictures cut the last CTUs at 8
// samples past a CTU edge so that whole CTUs and cut ones are both measured.
TEST(VarianceAnalysis, EveryCuMatchesTheVarianceKernel)
{
    struct picture_case {
        int ctu_size, width, height, content, pred_depth;
    };
    const picture_case cases[] = {
        {64, 72, 72, CONTENT_NOISE, 4},
        {64, 72, 136, CONTENT_EDGES, 3},
        {64, 128, 64, CONTENT_EDGES, 4},
        {32, 40, 48, CONTENT_GRADIENT, 3},
        {16, 48, 24, CONTENT_NOISE, 2},
    };
    for (const picture_case& p : cases) {
        SCOPED_TRACE(::testing::Message() << p.ctu_size << " " << p.width << "x" << p.height);
        analysis_env env({p.ctu_size, p.width, p.height, 32, 1, 1, p.pred_depth});
        fill_picture(&env.input, p.width, p.height, p.content, 3);
        const kernel_funcs* k = &env.enc->kernels;
        for (int row = 0; row < env.rows(); row++)
            for (int col = 0; col < env.cols(); col++) {
                ctu_info* ctu = env.prepare_ctu(col, row);
                update_partition_availability(env.worker, ctu, env.worker->partition_list);
                analyse_ctu_variance(env.worker, ctu);
                const wnd* src = &env.worker->orig_wnd;
                const int mpd = env.worker->max_pred_depth;
                const int nodes = env.worker->partition_depth_start[mpd] + (1 << (2 * mpd));
                for (int i = 0; i < nodes; i++) {
                    const cu_partition_info* n = &env.worker->partition_list[i];
                    const int x = ctu->x[0] + n->x_position, y = ctu->y[0] + n->y_position;
                    if (x + n->size > p.width || y + n->size > p.height) {
                        // Only CUs whose top-left sample is inside are measured.
                        if (x < p.width && y < p.height) {
                            EXPECT_EQ(n->split_required, 1) << i;
                        }
                        continue;
                    }
                    const int s = n->size, sc = n->size_chroma;
                    const uint32_t luma =
                        k->block_variance(wnd_ptr8(src, 0, n->x_position, n->y_position), s, src->stride[0], 1);
                    uint32_t chroma = 0;
                    for (int c = 1; c <= 2; c++) {
                        const uint64_t v = k->block_variance(
                            wnd_ptr8(src, c, n->x_position_chroma, n->y_position_chroma), sc, src->stride[c], 2);
                        chroma += (uint32_t)(5 * v / (4 * (uint64_t)sc * sc));
                    }
                    EXPECT_EQ(n->variance_chroma, chroma) << "CTU " << col << "," << row << " node " << i;
                    EXPECT_EQ(n->variance, luma / (uint32_t)(s * s) + chroma)
                        << "CTU " << col << "," << row << " node " << i;
                }
                env.finish_ctu(ctu);
            }
    }
}
