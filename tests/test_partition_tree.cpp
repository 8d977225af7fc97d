#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "analysis/partition_tree.h"
#include "encoder/encoder_ctx.h"
#include "encoder/worker.h"
#include "test_support.h"

using namespace nuvex;

namespace {

// Encoder and worker with the fields the tree reads; z-order maps built here.
struct tree_env {
    encoder_ctx* enc = new encoder_ctx{};
    enc_thread_ctx worker{};
    zscan_maps maps;
    std::vector<cu_partition_info> nodes = std::vector<cu_partition_info>(PARTITION_NODES);
    int32_t depth_start[5] = {};
    int units = 0;   // per CTU side

    tree_env(int ctu_size, int pic_w, int pic_h, int pred_depth = 4, int tr_depth = 4)
    {
        units = ctu_size / 4;
        maps.build(ctu_size);
        enc->tables.zscan_to_raster = maps.zscan_to_raster.data();
        enc->tables.raster_to_zscan = maps.raster_to_zscan.data();
        worker_link(&worker, enc, nullptr);
        worker.max_cu_size = ctu_size;
        worker.max_cu_size_log2 = log2_of(ctu_size);
        worker.unit_area_log2 = 4;
        worker.max_pred_depth = std::min(worker.max_cu_size_log2 - 2, pred_depth);
        worker.max_intra_tr_depth = std::min(worker.max_cu_size_log2 - 1, tr_depth);
        for (int c = 0; c < 3; c++) {
            worker.pic_width[c] = c ? pic_w / 2 : pic_w;
            worker.pic_height[c] = c ? pic_h / 2 : pic_h;
            worker.ctu_width[c] = worker.ctu_height[c] = c ? ctu_size / 2 : ctu_size;
        }
        worker.partition_depth_start = depth_start;
        build_partition_tree(&worker, nodes.data());
    }
    ~tree_env() { delete enc; }
    tree_env(const tree_env&) = delete;
    tree_env& operator=(const tree_env&) = delete;
};

// A CTU record at (col, row) of a picture cols x rows CTUs wide, with the
// neighbour links of a decoder's CTU order (below-left never coded).
struct ctu_at {
    ctu_info rec{};
    ctu_info other{};
    ctu_at(int col, int row, int cols, int ctu_size)
    {
        rec.x[0] = col * ctu_size;
        rec.y[0] = row * ctu_size;
        for (int c = 1; c < 3; c++) {
            rec.x[c] = rec.x[0] / 2;
            rec.y[c] = rec.y[0] / 2;
        }
        rec.left = col > 0 ? &other : nullptr;
        rec.top = row > 0 ? &other : nullptr;
        rec.top_right = row > 0 && col + 1 < cols ? &other : nullptr;
        rec.bottom_left = nullptr;
    }
};

TEST(PartitionTree, GeometryForEveryCtuSize)
{
    struct size_case {
        int ctu;
        int sides[5];
        int units[5];
        int root_left, root_top;
    };
    const size_case cases[] = {
        {64, {64, 32, 16, 8, 4}, {256, 64, 16, 4, 1}, 85, 170},
        {32, {32, 16, 8, 4, 2}, {64, 16, 4, 1, 0}, 21, 42},
        {16, {16, 8, 4, 2, 1}, {16, 4, 1, 0, 0}, 5, 10},
    };
    for (const auto& sc : cases) {
        SCOPED_TRACE(sc.ctu);
        tree_env env(sc.ctu, 1280, 720);
        const int w = env.units;
        const int32_t starts[6] = {0, 1, 5, 21, 85, PARTITION_NODES};
        for (int d = 0; d < 5; d++)
            EXPECT_EQ(env.depth_start[d], starts[d]);
        EXPECT_EQ(env.nodes[0].abs_index_left_partition, sc.root_left);
        EXPECT_EQ(env.nodes[0].abs_index_top_partition, sc.root_top);
        EXPECT_EQ(env.nodes[0].parent, nullptr);
        EXPECT_EQ(env.nodes[0].cost, 0x7FFFFFFFu);

        for (int d = 0; d < 5; d++)
            for (int i = starts[d]; i < starts[d + 1]; i++) {
                const cu_partition_info& n = env.nodes[i];
                SCOPED_TRACE(i);
                ASSERT_EQ(n.list_index, i);
                ASSERT_EQ(n.depth, d);
                ASSERT_EQ(n.size, sc.sides[d]);
                ASSERT_EQ(n.size_chroma, sc.sides[d] / 2);
                ASSERT_EQ(n.num_part_in_cu, sc.units[d]);
                ASSERT_EQ(n.x_position_chroma, n.x_position / 2);
                ASSERT_EQ(n.y_position_chroma, n.y_position / 2);
                if (d > 0) {
                    // Child (i - start) mod 4 of node (i - start) / 4 of the level above.
                    const cu_partition_info* p = &env.nodes[starts[d - 1] + (i - starts[d]) / 4];
                    ASSERT_EQ(n.parent, p);
                    ASSERT_EQ(p->children[(i - starts[d]) % 4], &n);
                    const int j = (i - starts[d]) % 4;
                    ASSERT_EQ(n.x_position, p->x_position + (j & 1) * n.size);
                    ASSERT_EQ(n.y_position, p->y_position + (j >> 1) * n.size);
                }
                if (d == 4) {
                    ASSERT_EQ(n.children[0], nullptr);
                }
                if (n.size < 4)
                    continue;   // nodes below a 4x4 unit exist but are never visited
                const int ux = n.x_position / 4, uy = n.y_position / 4;
                ASSERT_EQ(n.abs_index, morton(ux, uy));
                ASSERT_EQ(n.raster_index, uy * w + ux);
                ASSERT_EQ(n.abs_index_left_partition, morton((ux + w - 1) % w, uy));
                ASSERT_EQ(n.abs_index_top_partition, morton(ux, (uy + w - 1) % w));
            }
    }
}

TEST(PartitionTree, QuarterNodesOf64)
{
    tree_env env(64, 1280, 720);
    const cu_partition_info& top_right = env.nodes[2];
    EXPECT_EQ(top_right.abs_index, 64);
    EXPECT_EQ(top_right.raster_index, 8);
    EXPECT_EQ(top_right.x_position, 32);
    EXPECT_EQ(top_right.y_position, 0);
    EXPECT_EQ(top_right.abs_index_left_partition, 21);
    EXPECT_EQ(top_right.abs_index_top_partition, 234);

    const cu_partition_info& bottom_left = env.nodes[3];
    EXPECT_EQ(bottom_left.abs_index, 128);
    EXPECT_EQ(bottom_left.raster_index, 128);
    EXPECT_EQ(bottom_left.x_position, 0);
    EXPECT_EQ(bottom_left.y_position, 32);
    EXPECT_EQ(bottom_left.abs_index_left_partition, 213);
    EXPECT_EQ(bottom_left.abs_index_top_partition, 42);
}

// In a CTU wholly inside the picture the four flags of every visited node
// agree with the z-scan order availability of each whole segment.
TEST(PartitionTree, FlagsFollowZOrderInsideThePicture)
{
    struct position_case {
        const char* name;
        int ctu;
        int col, row;
    };
    // 4 x 3 CTUs, every picture a multiple of the CTU size.
    const position_case cases[] = {
        {"first CTU 64", 64, 0, 0},   {"first row 64", 64, 2, 0}, {"left column 64", 64, 0, 1},
        {"interior 64", 64, 1, 1},    {"last column 64", 64, 3, 2}, {"first CTU 32", 32, 0, 0},
        {"interior 32", 32, 2, 1},    {"last column 16", 16, 3, 1}, {"interior 16", 16, 1, 2},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.name);
        tree_env env(pc.ctu, 4 * pc.ctu, 3 * pc.ctu);
        ctu_at ctu(pc.col, pc.row, 4, pc.ctu);
        update_partition_availability(&env.worker, &ctu.rec, &env.nodes[0]);
        const int deepest = env.worker.max_cu_size_log2 - 2;   // 4x4 blocks
        for (int i = 0; i < env.depth_start[deepest] + (1 << (2 * deepest)); i++) {
            const cu_partition_info& n = env.nodes[i];
            SCOPED_TRACE(i);
            const int x = n.x_position, y = n.y_position, s = n.size, c = pc.ctu;
            ASSERT_TRUE(n.top_left_inside && n.bottom_inside && n.right_inside);
            // Below-left: left CTU or earlier in this CTU, never the CTU row below.
            int bl = 0;
            if (y + s < c)
                bl = x == 0 ? ctu.rec.left != nullptr : morton((x - 1) / 4, (y + s) / 4) < n.abs_index;
            // Above-right: CTU above, CTU above-right, or earlier in this CTU;
            // never the CTU to the right.
            int tr = 0;
            if (x + s >= c)
                tr = y == 0 && ctu.rec.top_right != nullptr;
            else
                tr = y == 0 ? ctu.rec.top != nullptr : morton((x + s) / 4, (y - 1) / 4) < n.abs_index;
            EXPECT_EQ(n.left_available, x > 0 || ctu.rec.left);
            EXPECT_EQ(n.top_available, y > 0 || ctu.rec.top);
            EXPECT_EQ(n.left_bottom_available, bl);
            EXPECT_EQ(n.top_right_available, tr);
        }
    }
}

// Last CTU column of a 72-wide, 40-high picture with 64x64 CTUs: 8 columns
// and 40 rows inside. Nodes starting outside are neither flagged nor entered.
TEST(PartitionTree, InsideFlagsAtRightAndBottomEdge)
{
    tree_env env(64, 72, 40);
    ctu_at ctu(1, 0, 2, 64);
    const uint16_t poison = 7;
    for (auto& n : env.nodes)
        n.top_left_inside = n.bottom_inside = n.right_inside = n.left_available = poison;
    update_partition_availability(&env.worker, &ctu.rec, &env.nodes[0]);

    struct inside_case {
        int index;   // (x, y, size)
        int top_left, bottom, right;
    };
    const inside_case cases[] = {
        {0, 1, 0, 0},    // (0, 0, 64)
        {1, 1, 1, 0},    // (0, 0, 32)
        {2, 0, 1, 0},    // (32, 0, 32)
        {3, 1, 0, 0},    // (0, 32, 32)
        {5, 1, 1, 0},    // (0, 0, 16)
        {6, 0, 1, 0},    // (16, 0, 16)
        {21, 1, 1, 1},   // (0, 0, 8)
        {22, 0, 1, 0},   // (8, 0, 8): x = 72 is the first column outside
        {23, 1, 1, 1},   // (0, 8, 8)
        {85, 1, 1, 1},   // (0, 0, 4)
    };
    for (const auto& ic : cases) {
        const cu_partition_info& n = env.nodes[ic.index];
        EXPECT_EQ(n.top_left_inside, ic.top_left) << ic.index;
        EXPECT_EQ(n.bottom_inside, ic.bottom) << ic.index;
        EXPECT_EQ(n.right_inside, ic.right) << ic.index;
    }
    // Children of nodes that start outside are not visited.
    for (int i : {9, 10, 11, 12, 25, 26, 27, 28})
        EXPECT_EQ(env.nodes[i].top_left_inside, poison) << i;
    // A node that starts outside keeps its earlier availability flags.
    EXPECT_EQ(env.nodes[2].left_available, poison);
    EXPECT_EQ(env.nodes[1].left_available, 1);
}

// The walk stops at the deepest transform level of the configuration.
TEST(PartitionTree, WalkStopsAtDeepestTransformLevel)
{
    struct depth_case {
        int ctu, pred_depth, tr_depth;
        int deepest;
    };
    const depth_case cases[] = {
        {64, 4, 4, 4}, {64, 1, 1, 1}, {64, 2, 1, 2}, {32, 4, 4, 3}, {16, 4, 4, 2},
    };
    for (const auto& dc : cases) {
        SCOPED_TRACE(testing::Message() << dc.ctu << " " << dc.pred_depth << " " << dc.tr_depth);
        tree_env env(dc.ctu, 1280, 720, dc.pred_depth, dc.tr_depth);
        for (auto& n : env.nodes)
            n.top_left_inside = 9;
        ctu_at ctu(1, 1, 20, dc.ctu);
        update_partition_availability(&env.worker, &ctu.rec, &env.nodes[0]);
        for (int i = 0; i < PARTITION_NODES; i++)
            ASSERT_EQ(env.nodes[i].top_left_inside, env.nodes[i].depth <= dc.deepest ? 1 : 9) << i;
    }
}

}   // namespace
