/*
 * Checks how the reference line for intra prediction is built and smoothed, against a slow
 * per-sample model and against hand-worked cases. A ref_env holds a known picture, one current CTU
 * and a reconstruction window. A test moves to a CTU with set_ctu, stages the window around one
 * block, then builds, and reads the result from ref and filtered, which the next build overwrites.
 * A line for block side n has 4n+1 entries: the left column from the bottom up, the corner at 2n,
 * then the row above from left to right.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "analysis/partition_tree.h"
#include "analysis/ref_samples.h"
#include "encoder/encoder_ctx.h"
#include "encoder/worker.h"
#include "picture/wnd.h"
#include "test_support.h"

using namespace nuvex;

namespace {

// One CTU of a picture whose reconstruction is known, with a reconstruction
// window filled the way the encoder fills it: the margins hold what
// load_ctu_borders copies, the CTU area holds the blocks coded before the
// current one, and every other sample holds a poison value.
struct ref_env {
    // Owned by this object and released in the destructor; the worker is linked to it, so it has
    // to outlive every build.
    encoder_ctx* enc = new encoder_ctx{};
    enc_thread_ctx worker{};
    zscan_maps maps;
    std::vector<cu_partition_info> nodes = std::vector<cu_partition_info>(PARTITION_NODES);
    // Index in nodes of the first node of each depth. Within a depth the tests count in z-order,
    // so depth_start[2] + 8 is the 16x16 block at (0, 32) of a 64 CTU.
    int32_t depth_start[5] = {};
    std::vector<int16_t> ref, filtered;
    wnd window{};
    std::vector<uint8_t> pic[3];
    ctu_info rec{}, other{};
    int ctu_size, cols, rows, col = 0, row = 0;

    ref_env(int ctu, int pic_w, int pic_h) : ctu_size(ctu)
    {
        // The maps come first because the encoder tables only borrow their storage; maps must not
        // be rebuilt or moved while enc is in use.
        maps.build(ctu);
        enc->tables.zscan_to_raster = maps.zscan_to_raster.data();
        enc->tables.raster_to_zscan = maps.raster_to_zscan.data();
        worker_link(&worker, enc, nullptr);
        worker.max_cu_size = ctu;
        worker.max_cu_size_log2 = log2_of(ctu);
        worker.unit_area_log2 = 4;
        // The depth limits shrink with the CTU: 64 gives 4, 32 gives 3 and 16 gives 2, so the
        // smallest node stays 4x4.
        worker.max_pred_depth = std::min(worker.max_cu_size_log2 - 2, 4);
        worker.max_intra_tr_depth = std::min(worker.max_cu_size_log2 - 1, 4);
        worker.bit_depth = 8;
        for (int c = 0; c < 3; c++) {
            worker.pic_width[c] = c ? pic_w / 2 : pic_w;
            worker.pic_height[c] = c ? pic_h / 2 : pic_h;
            worker.ctu_width[c] = worker.ctu_height[c] = c ? ctu / 2 : ctu;
            pic[c].assign((size_t)worker.pic_width[c] * worker.pic_height[c], 0);
        }
        // Rounded up, so a partly covered CTU at the right or bottom edge counts: 72 samples at
        // CTU 32 make 3 columns, the last with 8 samples inside.
        cols = (pic_w + ctu - 1) / ctu;
        rows = (pic_h + ctu - 1) / ctu;
        // Sized for the largest block, the whole CTU: at 64 the line has 257 entries.
        worker.ref_length = 4 * ctu + 1;
        ref.resize(worker.ref_length);
        filtered.resize(worker.ref_length);
        worker.ref_samples = ref.data();
        worker.ref_samples_filtered = filtered.data();
        // Has to be set before the tree is built, since the tests look nodes up through
        // depth_start afterwards.
        worker.partition_depth_start = depth_start;
        build_partition_tree(&worker, nodes.data());
        // Twice the CTU each way, because the root block's line runs to 2 * ctu - 1 to the right
        // and downwards. Coordinate -1 is written as well.
        wnd_alloc(&window, 2 * ctu, 2 * ctu, 1, 1, 1);
    }
    ~ref_env()
    {
        wnd_free(&window);
        delete enc;
    }
    // A copy would share enc and free it twice, and its worker would still point at the first
    // object's buffers.
    ref_env(const ref_env&) = delete;
    ref_env& operator=(const ref_env&) = delete;

    uint8_t& sample(int c, int x, int y) { return pic[c][(size_t)y * worker.pic_width[c] + x]; }

    // The generator's sequence is fixed by the seed, so a failing case can be repeated exactly.
    void fill_random(uint32_t seed)
    {
        std::mt19937 rng(seed);
        for (auto& plane : pic)
            for (auto& s : plane)
                s = (uint8_t)(rng() & 255);
    }

    // Must run before stage, build or reference_line, all of which take the CTU's position from
    // rec. Node availability depends on the neighbours, so it is refreshed here for each CTU.
    void set_ctu(int c, int r)
    {
        col = c;
        row = r;
        rec = ctu_info{};
        for (int k = 0; k < 3; k++) {
            rec.x[k] = c * worker.ctu_width[k];
            rec.y[k] = r * worker.ctu_height[k];
        }
        // One shared record stands for every neighbour, as stored() asks only whether the pointer
        // is null.
        rec.left = c > 0 ? &other : nullptr;
        rec.top = r > 0 ? &other : nullptr;
        rec.top_right = r > 0 && c + 1 < cols ? &other : nullptr;
        update_partition_availability(&worker, &rec, nodes.data());
    }

    // Positions are relative to the CTU, in samples of the plane asked for; add rec.x or rec.y for
    // picture coordinates.
    int block_x(const cu_partition_info& n, int c) const { return c ? n.x_position_chroma : n.x_position; }
    int block_y(const cu_partition_info& n, int c) const { return c ? n.y_position_chroma : n.y_position; }

    // What the window holds at (wx, wy) of plane c, CTU-relative, while the
    // block at luma unit z-order z_cur is being predicted.
    int stored(int c, int wx, int wy, int z_cur, int poison)
    {
        const int size = worker.ctu_width[c];
        const int x = rec.x[c] + wx, y = rec.y[c] + wy;
        const int pw = worker.pic_width[c], ph = worker.pic_height[c];
        const int sub = c ? 1 : 0;
        if (wx >= 0 && wy >= 0) {
            // Chroma offsets are doubled before the 4x4 luma unit is found: chroma x = 4 is luma
            // 8, unit 2. Only units strictly before z_cur count, since the current block is not
            // reconstructed yet.
            const int coded = wx < size && wy < size && x < pw && y < ph &&
                              morton((wx << sub) / 4, (wy << sub) / 4) < z_cur;
            return coded ? sample(c, x, y) : poison;
        }
        if (wx < 0 && wy < 0)
            return rec.left && rec.top ? sample(c, x, y) : poison;
        if (wy < 0) {
            // The row above reaches over the CTU above and the one above-right, cut at the
            // picture's right edge. With CTU 32 in a picture 72 wide, column 1 starts at 32 and
            // gets min(64, 40) = 40 samples.
            const int len = std::min((rec.top ? size : 0) + (rec.top_right ? size : 0), pw - rec.x[c]);
            return wx < len ? sample(c, x, y) : poison;
        }
        // The left margin ends with the CTU, so below-left samples past its last row are poison
        // even if the picture goes on. In a 1080-line picture, CTU row 16 at size 64 has 1080 -
        // 1024 = 56 valid rows.
        const int len = std::min(rec.left ? size : 0, ph - rec.y[c]);
        return wy < len ? sample(c, x, y) : poison;
    }

    // Writes the window samples a reference line of side n can touch.
    void stage(const cu_partition_info& node, int c, int n, int poison)
    {
        const int bx = block_x(node, c), by = block_y(node, c);
        // Starts at -1 to take in the corner, which the left column's loop then leaves out.
        for (int k = -1; k < 2 * n; k++)
            *wnd_ptr8(&window, c, bx + k, by - 1) = (uint8_t)stored(c, bx + k, by - 1, node.abs_index, poison);
        for (int k = 0; k < 2 * n; k++)
            *wnd_ptr8(&window, c, bx - 1, by + k) = (uint8_t)stored(c, bx - 1, by + k, node.abs_index, poison);
    }

    void build(const cu_partition_info& node, int c, int n, int smoothing)
    {
        // The source pointer is the corner sample, one up and one left of the block, and the
        // results land in ref and filtered through the worker's pointers.
        build_ref_samples(&worker, &rec, &node, 4 * n + 1,
                          wnd_ptr8(&window, c, block_x(node, c) - 1, block_y(node, c) - 1), window.stride[c], n,
                          smoothing, c);
    }

    int entry(int i) const { return ref[i]; }
};

// The standard's process written out per sample: 6.4.1 availability of each
// neighbour from its position (luma positions for chroma), then 8.4.4.2.2
// substitution and, for luma, the 8.4.4.2.3 filter.
struct model_line {
    // p and avail run parallel, one entry per line position; avail keeps the state before
    // substitution, so the tests can count what was really there.
    std::vector<int> p, avail, filtered;
};

model_line reference_line(ref_env& e, const cu_partition_info& node, int c, int n)
{
    const int sub = c ? 1 : 0;
    const int size = e.ctu_size;
    const int bx = e.rec.x[c] + e.block_x(node, c), by = e.rec.y[c] + e.block_y(node, c);
    const int x_cur = bx << sub, y_cur = by << sub;
    // Raster address of the current CTU. An earlier address means already coded, a later one not
    // yet, which settles every neighbour outside the current CTU.
    const int ctb_cur = e.row * e.cols + e.col;
    const int z_cur = morton((x_cur % size) / 4, (y_cur % size) / 4);
    auto available = [&](int x, int y) {
        const int xl = x << sub, yl = y << sub;
        if (x < 0 || y < 0 || xl >= e.worker.pic_width[0] || yl >= e.worker.pic_height[0])
            return 0;
        const int ctb = (yl / size) * e.cols + xl / size;
        if (ctb != ctb_cur)
            return ctb < ctb_cur ? 1 : 0;
        // Inside the same CTU the z-order of the 4x4 units decides: a neighbour later than the
        // current block's first unit is still to be coded.
        return morton((xl % size) / 4, (yl % size) / 4) <= z_cur ? 1 : 0;
    };
    const int t = 4 * n + 1;
    model_line m;
    m.p.assign(t, 0);
    m.avail.assign(t, 0);
    for (int i = 0; i < t; i++) {
        // For n = 4, entry 0 is (bx - 1, by + 7), entry 7 is (bx - 1, by), entry 8 the corner,
        // entry 9 (bx, by - 1) and entry 16 (bx + 7, by - 1).
        const int x = i < 2 * n ? bx - 1 : i == 2 * n ? bx - 1 : bx + i - 2 * n - 1;
        const int y = i < 2 * n ? by + 2 * n - 1 - i : by - 1;
        m.avail[i] = available(x, y);
        if (m.avail[i])
            m.p[i] = e.sample(c, x, y);
    }
    // With no neighbour at all the line is mid-grey, 1 << 7 for 8 bits. This test also guarantees
    // that the search below finds an entry and stops.
    if (std::find(m.avail.begin(), m.avail.end(), 1) == m.avail.end()) {
        std::fill(m.p.begin(), m.p.end(), 128);
    } else {
        // Entry 0 has nothing before it, so it takes the first available sample further along. It
        // must be filled before the pass below, which copies each gap from its predecessor and so
        // carries a value over a gap of any length.
        if (!m.avail[0]) {
            int k = 1;
            while (!m.avail[k])
                k++;
            m.p[0] = m.p[k];
        }
        for (int i = 1; i < t; i++)
            if (!m.avail[i])
                m.p[i] = m.p[i - 1];
    }
    // Copying first leaves both end entries unfiltered, and reading from p keeps one smoothed
    // value from feeding the next.
    m.filtered = m.p;
    for (int i = 1; i < t - 1; i++)
        m.filtered[i] = (m.p[i - 1] + 2 * m.p[i] + m.p[i + 1] + 2) >> 2;
    return m;
}

void expect_line(const ref_env& e, const std::vector<int>& want, int t)
{
    // ASSERT_EQ leaves only this function, so a caller that should stop as well has to wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    for (int i = 0; i < t; i++)
        ASSERT_EQ(e.ref[i], want[i]) << "entry " << i;
}

struct picture_case {
    const char* name;
    int width, height, ctu;
    int first_row;   // CTU rows tested: 0 and first_row .. last
};

// Every node starting inside the picture, every component, in the CTUs of
// pictures whose sizes are not multiples of the CTU size: the line equals the
// per-sample process, whatever the samples the builder must not read hold.
TEST(RefSamples, MatchesPerSampleProcessAtPictureEdges)
{
    // In the 1080-line pictures only row 0 and the last two CTU rows are tested: for CTU 64, which
    // has 17 rows, these are 0, 15 and 16.
    const picture_case cases[] = {
        {"72x40 ctu64", 72, 40, 64, 0},     {"72x40 ctu32", 72, 40, 32, 0},
        {"72x40 ctu16", 72, 40, 16, 0},     {"88x72 ctu64", 88, 72, 64, 0},
        {"88x72 ctu32", 88, 72, 32, 0},     {"136x1080 ctu64", 136, 1080, 64, 15},
        {"136x1080 ctu32", 136, 1080, 32, 32}, {"136x1080 ctu16", 136, 1080, 16, 66},
    };
    // Blocks whose above-right or below-left segment is only partly available, luma at 0 and
    // chroma at 1. They show that the table really reaches the cut segments.
    int partial_above_right[2] = {}, partial_below_left[2] = {};
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.name);
        ref_env e(pc.ctu, pc.width, pc.height);
        e.fill_random((uint32_t)(pc.width * 7 + pc.height * 13 + pc.ctu));
        for (int row = 0; row < e.rows; row++) {
            if (row > 0 && row < pc.first_row)
                continue;
            for (int col = 0; col < e.cols; col++) {
                e.set_ctu(col, row);
                for (const auto& node : e.nodes) {
                    // Nodes that start outside the picture are never coded. The size test also
                    // passes over any entry of the array left at zero.
                    if (node.size < 4 || e.rec.x[0] + node.x_position >= pc.width ||
                        e.rec.y[0] + node.y_position >= pc.height)
                        continue;
                    for (int c = 0; c < 3; c++) {
                        const int n = c ? node.size_chroma : node.size;
                        if (n < 4)
                            continue;
                        SCOPED_TRACE(testing::Message() << "CTU (" << col << ", " << row << ") node "
                                                        << node.list_index << " component " << c);
                        const model_line m = reference_line(e, node, c, n);
                        const int t = 4 * n + 1;
                        // Two opposite poison values: a forbidden sample that is read by mistake
                        // may happen to match one of them, but not both.
                        for (int poison : {0, 255}) {
                            e.stage(node, c, n, poison);
                            e.build(node, c, n, c == 0);
                            ASSERT_NO_FATAL_FAILURE(expect_line(e, m.p, t));
                            if (c == 0) {
                                for (int i = 0; i < t; i++)
                                    ASSERT_EQ(e.filtered[i], m.filtered[i]) << "filtered entry " << i;
                            }
                        }
                        // Both flags are expected to be 1 for every block, even where there is no
                        // row above or no column on the left.
                        ASSERT_EQ(e.rec.dc_top_available, 1);
                        ASSERT_EQ(e.rec.dc_left_available, 1);
                        // The last n entries, from 3n + 1, are above-right and the first n are
                        // below-left; a count strictly between 0 and n is a segment cut part way.
                        const int ar = std::count(m.avail.begin() + 3 * n + 1, m.avail.end(), 1);
                        const int bl = std::count(m.avail.begin(), m.avail.begin() + n, 1);
                        partial_above_right[c > 0] += ar > 0 && ar < n;
                        partial_below_left[c > 0] += bl > 0 && bl < n;
                    }
                }
            }
        }
    }
    // The cases above include segments cut by the picture edge.
    for (int k = 0; k < 2; k++) {
        EXPECT_GT(partial_above_right[k], 0) << k;
        EXPECT_GT(partial_below_left[k], 0) << k;
    }
}

// An above-right segment inside a CTU above-right that crosses the picture's
// right edge: the part inside is taken, the rest repeats its last sample.
TEST(RefSamples, AboveRightCutAtRightEdge)
{
    // 72 wide, CTU 32: the third CTU column holds 8 luma columns.
    ref_env e(32, 72, 64);
    e.fill_random(5);
    // The CTU starts at (32, 32), so the block's row above covers x = 48 to 63 and its above-right
    // segment 64 to 79, of which 64 to 71 exist.
    e.set_ctu(1, 1);
    const cu_partition_info& node = e.nodes[2];   // (16, 0), 16x16
    for (int c : {0, 1}) {
        const int n = c ? 8 : 16;
        const int x0 = e.rec.x[c] + e.block_x(node, c), y = e.rec.y[c] - 1;
        // Luma: 72 - (48 + 16) = 8. Chroma: 36 - (24 + 8) = 4.
        const int inside = e.worker.pic_width[c] - (x0 + n);   // 8 luma, 4 chroma
        e.stage(node, c, n, 0);
        e.build(node, c, n, 0);
        for (int k = 0; k < 2 * n; k++) {
            // Past the edge x stays on the last picture column, 71 in luma and 35 in chroma.
            const int x = x0 + std::min(k, n + inside - 1);
            EXPECT_EQ(e.entry(2 * n + 1 + k), e.sample(c, x, y)) << c << " " << k;
        }
    }
}

// A below-left segment in the left CTU that crosses the picture's bottom
// edge (last CTU row of a 1080-line picture, 56 rows inside).
TEST(RefSamples, BelowLeftCutAtBottomEdge)
{
    ref_env e(64, 128, 1080);
    e.fill_random(6);
    // The CTU starts at y = 1024 and the block at 1056, so its below-left rows are 1072 to 1087
    // and the picture ends after 1079.
    e.set_ctu(1, 16);
    const cu_partition_info& node = e.nodes[e.depth_start[2] + 8];   // (0, 32), 16x16
    ASSERT_EQ(node.y_position, 32);
    ASSERT_EQ(node.size, 16);
    e.stage(node, 0, 16, 0);
    e.build(node, 0, 16, 0);
    const int x = e.rec.x[0] - 1, y0 = e.rec.y[0] + 32;
    // Entries 0 to 7 are rows 1087 to 1080, outside the picture; they take the first available
    // sample, entry 8 at row 1079.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(e.entry(i), e.sample(0, x, 1079)) << i;
    for (int i = 8; i < 32; i++)
        EXPECT_EQ(e.entry(i), e.sample(0, x, y0 + 31 - i)) << i;
}

TEST(RefSamples, FirstBlockOfPictureIsMidGrey)
{
    ref_env e(64, 1280, 720);
    e.fill_random(1);
    e.set_ctu(0, 0);
    // The first node of each depth, 64x64 down to 4x4: every depth has four times the nodes of the
    // one before, hence 0, 1, 5, 21 and 85. All start at the CTU's origin and so have no
    // neighbours.
    for (int index : {0, 1, 5, 21, 85}) {
        const cu_partition_info& node = e.nodes[index];
        for (int c = 0; c < 3; c++) {
            const int n = c ? node.size_chroma : node.size;
            if (n < 4)
                continue;
            e.stage(node, c, n, 7);
            e.build(node, c, n, 1);
            for (int i = 0; i < 4 * n + 1; i++) {
                ASSERT_EQ(e.ref[i], 128) << index << " " << c << " " << i;
                ASSERT_EQ(e.filtered[i], 128) << index << " " << c << " " << i;
            }
        }
    }
}

// Substitution when whole sides are missing, on 4x4, 64x64 and 16x16 luma blocks.
TEST(RefSamples, SubstitutionAtFirstRowAndLeftEdge)
{
    {
        // First CTU, block (4, 0): left present, below-left not yet coded, no row above.
        ref_env e(64, 1280, 720);
        e.fill_random(2);
        e.set_ctu(0, 0);
        // The second 4x4 node, after the one at 85. Its left neighbour is coded, while the unit
        // below that comes third in z-order and is not.
        const cu_partition_info& node = e.nodes[86];
        e.stage(node, 0, 4, 0);
        e.build(node, 0, 4, 0);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(e.entry(i), e.sample(0, 3, 3)) << i;
        for (int i = 4; i < 8; i++)
            EXPECT_EQ(e.entry(i), e.sample(0, 3, 7 - i)) << i;
        // The corner and the whole row above are missing and repeat the last left sample, entry 7
        // at (3, 0).
        for (int i = 8; i < 17; i++)
            EXPECT_EQ(e.entry(i), e.sample(0, 3, 0)) << i;
    }
    {
        // Left picture edge of a one-CTU-wide picture, second row: no left, no above-right.
        ref_env e(64, 64, 128);
        e.fill_random(3);
        e.set_ctu(0, 1);
        const cu_partition_info& root = e.nodes[0];
        e.stage(root, 0, 64, 0);
        e.build(root, 0, 64, 0);
        // The left column and the corner are all missing, so 129 entries take the first sample of
        // the row above.
        for (int i = 0; i <= 128; i++)
            EXPECT_EQ(e.entry(i), e.sample(0, 0, 63)) << i;
        for (int i = 129; i <= 192; i++)
            EXPECT_EQ(e.entry(i), e.sample(0, i - 129, 63)) << i;
        // Above-right lies outside the picture and repeats its last column, x = 63.
        for (int i = 193; i <= 256; i++)
            EXPECT_EQ(e.entry(i), e.sample(0, 63, 63)) << i;

        // Block (0, 0) 16x16 of the same CTU sees the CTU above up to x = 31.
        const cu_partition_info& node = e.nodes[5];
        e.stage(node, 0, 16, 0);
        e.build(node, 0, 16, 0);
        for (int i = 0; i <= 32; i++)
            EXPECT_EQ(e.entry(i), e.sample(0, 0, 63)) << i;
        for (int i = 33; i <= 64; i++)
            EXPECT_EQ(e.entry(i), e.sample(0, i - 33, 63)) << i;
    }
}

TEST(RefSamples, FlatNeighbourhoodAndSmoothing)
{
    ref_env e(64, 256, 256);
    e.set_ctu(1, 1);
    // Block (0, 8) 8x8: left and below-left in the left CTU, above-right coded.
    const cu_partition_info& node8 = e.nodes[e.depth_start[3] + 2];
    ASSERT_EQ(node8.y_position, 8);
    for (auto& plane : e.pic)
        std::fill(plane.begin(), plane.end(), 77);
    // Poison 0 differs from the flat 77, so a single sample taken from the wrong place would show
    // in both lines.
    e.stage(node8, 0, 8, 0);
    e.build(node8, 0, 8, 1);
    for (int i = 0; i < 33; i++) {
        EXPECT_EQ(e.ref[i], 77) << i;
        EXPECT_EQ(e.filtered[i], 77) << i;
    }

    // Block (0, 8) 4x4, every segment available: set the neighbours so that
    // the line steps 10, 20, 30 (corner), 40, 50 and the smoothing shows at each step.
    const cu_partition_info& node4 = e.nodes[e.depth_start[4] + 8];
    // Guards the index: unit 8 in z-order is column 0, row 2, so y = 8.
    ASSERT_EQ(node4.y_position, 8);
    ASSERT_EQ(node4.size, 4);
    const int line[17] = {10, 10, 10, 10, 20, 20, 20, 20, 30, 40, 40, 40, 40, 50, 50, 50, 50};
    // Worked with (a + 2b + c + 2) >> 2. Entry 3 is (10 + 20 + 20 + 2) >> 2 = 13, entry 4 is (10 +
    // 40 + 20 + 2) >> 2 = 18, and the corner is (20 + 60 + 40 + 2) >> 2 = 30. Entries 0 and 16
    // stay as they are.
    const int smoothed[17] = {10, 10, 10, 13, 18, 20, 20, 23, 30, 38, 40, 40, 43, 48, 50, 50, 50};
    const int x0 = e.rec.x[0], y0 = e.rec.y[0] + 8;
    // The samples go into the picture, not the window, so this has to come before stage, which
    // copies them over.
    for (int i = 0; i < 8; i++)
        e.sample(0, x0 - 1, y0 + 7 - i) = (uint8_t)line[i];
    e.sample(0, x0 - 1, y0 - 1) = (uint8_t)line[8];
    for (int i = 0; i < 8; i++)
        e.sample(0, x0 + i, y0 - 1) = (uint8_t)line[9 + i];
    e.stage(node4, 0, 4, 0);
    e.build(node4, 0, 4, 1);
    for (int i = 0; i < 17; i++) {
        EXPECT_EQ(e.ref[i], line[i]) << i;
        EXPECT_EQ(e.filtered[i], smoothed[i]) << i;
    }
}

TEST(RefSamples, SmoothingDecisionPerSize)
{
    struct size_case {
        int log2n;
        std::vector<int> smoothed;
    };
    // Modes 10 and 26 are pure horizontal and vertical. Smoothing depends on the distance to the
    // nearer one: at 16x16 it must exceed 1, at 32x32 it must exceed 0, and at 8x8 it must exceed
    // 7, which leaves 2, 18, 34 and planar. DC (mode 1) is never smoothed.
    std::vector<int> all_but_dc_9_to_11_25_to_27;
    std::vector<int> all_but_dc_10_26;
    for (int m = 0; m < 35; m++) {
        if (m != 1 && (m < 9 || m > 11) && (m < 25 || m > 27))
            all_but_dc_9_to_11_25_to_27.push_back(m);
        if (m != 1 && m != 10 && m != 26)
            all_but_dc_10_26.push_back(m);
    }
    const size_case cases[] = {
        {2, {}}, {3, {0, 2, 18, 34}}, {4, all_but_dc_9_to_11_25_to_27}, {5, all_but_dc_10_26}, {6, {}},
    };
    for (const auto& sc : cases)
        for (int m = 0; m < 35; m++) {
            // Each of the 35 modes is checked at each size, so a mode smoothed wrongly fails just
            // like one left out.
            const bool want = std::find(sc.smoothed.begin(), sc.smoothed.end(), m) != sc.smoothed.end();
            EXPECT_EQ(use_filtered_ref(m, sc.log2n) != 0, want) << "log2n " << sc.log2n << " mode " << m;
        }
}

}   // namespace
