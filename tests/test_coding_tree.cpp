#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "syntax_parser.h"

#include "entropy/cabac.h"
#include "entropy/coding_tree.h"
#include "entropy/residual_coding.h"
#include "transform/tables.h"

using namespace nuvex;

using namespace test_syntax;

namespace {

int smallest_cu_depth(const syntax_env& env)
{
    return env.worker.max_cu_depth - env.worker.add_depth;
}

// Writes value over the units of node n in one of a CTU's maps.
void set_units(uint8_t* map, const cu_partition_info* n, int value)
{
    for (int u = 0; u < n->num_part_in_cu; u++)
        map[n->abs_index + u] = (uint8_t)value;
}

int chroma_code(int syntax_index, int luma_mode)
{
    static const int modes[4] = {0, 26, 10, 1};
    if (syntax_index == 4)
        return CHROMA_DERIVED_MODE;
    return modes[syntax_index] == luma_mode ? 34 : modes[syntax_index];
}

struct gen_options {
    double p_split;      // optional split_cu_flag
    double p_nxn;        // NxN at the smallest CU size
    double p_tr_split;   // optional split_transform_flag
    double p_cbf;        // coded block
};

// The levels a CTU's syntax must carry, as picture planes (luma, Cb, Cr).
struct expected_levels {
    std::vector<int32_t> plane[3];
    int stride[3];
    expected_levels(int w, int h)
    {
        stride[0] = w;
        stride[1] = stride[2] = w / 2;
        plane[0].assign((size_t)w * h, 0);
        plane[1].assign((size_t)w * h / 4, 0);
        plane[2].assign((size_t)w * h / 4, 0);
    }
};

// Fills one CTU record the way the analysis leaves it: a random coding
// quadtree (split wherever the picture edge crosses a node), modes, transform
// trees with consistent coded-block bits, and levels in z-order layout.
// Units outside the picture and blocks without coded bits keep garbage.
struct ctu_generator {
    syntax_env& env;
    rng& r;
    gen_options o;
    expected_levels& exp;
    int ci;
    ctu_info& ctu;

    ctu_generator(syntax_env& e, rng& g, const gen_options& opt, expected_levels& x, int index)
        : env(e), r(g), o(opt), exp(x), ci(index), ctu(e.ctus[(size_t)index])
    {
    }

    void run()
    {
        for (uint8_t* map : {ctu.cbf_y, ctu.cbf_u, ctu.cbf_v, ctu.luma_mode, ctu.chroma_mode, ctu.tr_idx,
                             ctu.pred_depth, ctu.part_size})
            for (int u = 0; u < 256; u++)
                map[u] = (uint8_t)r.below(256);
        for (int c = 0; c < 3; c++) {
            int16_t* p = env.plane(ci, c);
            const int n = c ? env.worker.num_4x4_in_ctu * 4 : env.worker.num_4x4_in_ctu * 16;
            for (int i = 0; i < n; i++)
                p[i] = (int16_t)(r.below(7) - 3);
        }
        cu_tree(env.nodes.data());
    }

    void cu_tree(const cu_partition_info* n)
    {
        if (!n->top_left_inside)
            return;
        const int d = n->depth;
        if (!(n->right_inside && n->bottom_inside)) {
            for (const cu_partition_info* c : n->children)
                cu_tree(c);
            return;
        }
        if (d < smallest_cu_depth(env) && r.chance(o.p_split)) {
            for (const cu_partition_info* c : n->children)
                cu_tree(c);
            return;
        }
        make_cu(n);
    }

    int pick_mode()
    {
        static const int common[7] = {0, 1, 10, 26, 2, 34, 18};
        return r.chance(0.5) ? common[r.below(7)] : r.below(35);
    }

    void make_cu(const cu_partition_info* n)
    {
        const int d = n->depth;
        const int nxn = d == smallest_cu_depth(env) && r.chance(o.p_nxn);
        set_units(ctu.pred_depth, n, d);
        set_units(ctu.part_size, n, nxn ? 3 : 0);
        if (nxn)
            for (const cu_partition_info* pb : n->children)
                set_units(ctu.luma_mode, pb, pick_mode());
        else
            set_units(ctu.luma_mode, n, pick_mode());
        const int luma0 = ctu.luma_mode[n->abs_index];
        const int code = chroma_code(r.below(5), luma0);
        set_units(ctu.chroma_mode, n, code);
        set_units(ctu.cbf_y, n, 0);
        set_units(ctu.cbf_u, n, 0);
        set_units(ctu.cbf_v, n, 0);
        transform_node(n, 0, nxn, code == CHROMA_DERIVED_MODE ? luma0 : code);
    }

    void or_units(uint8_t* map, const cu_partition_info* n, int bits)
    {
        for (int u = 0; u < n->num_part_in_cu; u++)
            map[n->abs_index + u] |= (uint8_t)bits;
    }

    void write_block(const cu_partition_info* n, int c, int mode)
    {
        const int log2 = (c ? env.worker.max_cu_size_log2_chroma : env.worker.max_cu_size_log2) - n->depth;
        const int side = 1 << log2;
        const double densities[3] = {0.05, 0.3, 0.8};
        std::vector<int32_t> levels((size_t)side * side, 0);
        bool any = false;
        const double p = densities[r.below(3)];
        for (int32_t& v : levels)
            if (r.chance(p)) {
                const int m = r.chance(0.8) ? 1 + r.below(3) : 1 + r.below(300);
                v = r.chance(0.5) ? -m : m;
                any = true;
            }
        if (!any)
            levels[(size_t)r.below(side * side)] = 1;
        if (env.pps.sign_data_hiding_enabled_flag)
            make_sign_hiding_consistent(levels.data(), log2, intra_scan_idx(log2, c, mode));
        int16_t* dst = env.plane(ci, c) + (c ? 4 : 16) * n->abs_index;
        const int x0 = c ? ctu.x[1] + n->x_position_chroma : ctu.x[0] + n->x_position;
        const int y0 = c ? ctu.y[1] + n->y_position_chroma : ctu.y[0] + n->y_position;
        for (int y = 0; y < side; y++)
            for (int x = 0; x < side; x++) {
                dst[y * side + x] = (int16_t)levels[(size_t)(y * side + x)];
                exp.plane[c][(size_t)(y0 + y) * exp.stride[c] + x0 + x] = levels[(size_t)(y * side + x)];
            }
    }

    // Chroma block of node n; returns its Cb and Cr coded bits (bit 0, bit 1).
    int chroma_block(const cu_partition_info* n, int chroma_mode)
    {
        int bits = 0;
        for (int c = 1; c < 3; c++)
            if (r.chance(o.p_cbf)) {
                write_block(n, c, chroma_mode);
                bits |= 1 << (c - 1);
            }
        return bits;
    }

    // Returns the Cb / Cr coded bits of the subtree (bit 0, bit 1).
    int transform_node(const cu_partition_info* n, int tr_depth, int nxn, int chroma_mode)
    {
        const enc_thread_ctx& w = env.worker;
        const int log2 = w.max_cu_size_log2 - n->depth;
        const int max_depth = w.max_intra_tr_depth - 1 + nxn;
        const int forced = log2 > w.max_tu_size_log2 || (nxn && tr_depth == 0);
        const int optional = log2 > w.min_tu_size_log2 && log2 <= w.max_tu_size_log2 && tr_depth < max_depth;
        int bits = 0;
        if (forced || (optional && r.chance(o.p_tr_split))) {
            if (log2 == 3) {
                // Four 4x4 luma blocks share one 4x4 chroma block, whose bit
                // stands at both transform depths.
                for (const cu_partition_info* c : n->children)
                    transform_node(c, tr_depth + 1, nxn, chroma_mode);
                bits = chroma_block(n, chroma_mode);
                or_units(ctu.cbf_u, n, (bits & 1) * (3 << tr_depth));
                or_units(ctu.cbf_v, n, (bits >> 1) * (3 << tr_depth));
                return bits;
            }
            for (const cu_partition_info* c : n->children)
                bits |= transform_node(c, tr_depth + 1, nxn, chroma_mode);
            or_units(ctu.cbf_u, n, (bits & 1) << tr_depth);
            or_units(ctu.cbf_v, n, (bits >> 1) << tr_depth);
            return bits;
        }
        set_units(ctu.tr_idx, n, tr_depth);
        if (r.chance(o.p_cbf)) {
            write_block(n, 0, ctu.luma_mode[n->abs_index]);
            or_units(ctu.cbf_y, n, 1 << tr_depth);
        }
        if (log2 >= 3) {
            bits = chroma_block(n, chroma_mode);
            or_units(ctu.cbf_u, n, (bits & 1) << tr_depth);
            or_units(ctu.cbf_v, n, (bits >> 1) << tr_depth);
        }
        return bits;
    }
};

// Compares the maps of CTU ci with what the parser recovered, unit by unit.
void expect_maps_parsed(syntax_env& env, int ci, const picture_syntax& pic)
{
    const ctu_info& ctu = env.ctus[(size_t)ci];
    const int units_side = env.worker.max_cu_size / 4;
    for (int z = 0; z < env.worker.num_4x4_in_ctu; z++) {
        const int raster = env.enc->tables.zscan_to_raster[z];
        const int x = ctu.x[0] + 4 * (raster % units_side), y = ctu.y[0] + 4 * (raster / units_side);
        if (x >= env.sps.pic_width_in_luma_samples || y >= env.sps.pic_height_in_luma_samples)
            continue;
        SCOPED_TRACE("CTU " + std::to_string(ci) + " unit (" + std::to_string(x) + ", " + std::to_string(y) + ")");
        const int p = (y >> 2) * pic.units_w + (x >> 2);
        ASSERT_EQ(pic.ct_depth[(size_t)p], ctu.pred_depth[z]);
        ASSERT_EQ(pic.part_nxn[(size_t)p], ctu.part_size[z] != 0);
        ASSERT_EQ(pic.luma_mode[(size_t)p], ctu.luma_mode[z]);
        const int cu_units = env.worker.num_4x4_in_ctu >> (2 * ctu.pred_depth[z]);
        const int chroma =
            ctu.chroma_mode[z] == CHROMA_DERIVED_MODE ? ctu.luma_mode[z & ~(cu_units - 1)] : ctu.chroma_mode[z];
        ASSERT_EQ(pic.chroma_mode[(size_t)p], chroma);
        const int t = ctu.tr_idx[z];
        ASSERT_EQ(pic.tr_depth[(size_t)p], t);
        ASSERT_EQ(pic.cbf_luma[(size_t)p], (ctu.cbf_y[z] >> t) & 1);
        const int mask = (2 << t) - 1;
        ASSERT_EQ(pic.cbf_cb[(size_t)p], ctu.cbf_u[z] & mask);
        ASSERT_EQ(pic.cbf_cr[(size_t)p], ctu.cbf_v[z] & mask);
    }
}

struct picture_case {
    const char* name;
    int ctu_size, width, height;
    int pred_depth, tr_depth, sign_hiding;
    gen_options opt;
};

const picture_case picture_cases[] = {
    {"64x64 CU unsplit", 64, 64, 64, 4, 4, 0, {0.0, 0.0, 0.5, 0.6}},
    {"8x8 NxN CUs", 16, 32, 32, 4, 4, 0, {1.0, 1.0, 0.5, 0.6}},
    {"right and bottom picture edges", 64, 104, 80, 4, 4, 0, {0.5, 0.4, 0.5, 0.5}},
    {"one CTU row", 32, 96, 32, 4, 4, 0, {0.5, 0.4, 0.5, 0.5}},
    {"16x16 CTUs with sign hiding", 16, 80, 48, 4, 4, 1, {0.6, 0.5, 0.5, 0.6}},
    {"single transform level", 32, 64, 64, 3, 1, 0, {0.5, 0.5, 0.5, 0.5}},
    {"16x16 smallest CUs, 8x8 NxN blocks split to 4x4", 64, 128, 64, 3, 4, 1, {0.6, 0.5, 0.5, 0.5}},
    {"deep random trees", 64, 128, 128, 4, 4, 1, {0.7, 0.5, 0.6, 0.4}},
};

// Codes whole pictures CTU by CTU into one substream and parses them back with
// the test coding_quadtree() parser: depths, part modes, luma and chroma
// modes, transform depths, coded-block flags, levels and the
// end_of_slice_segment_flags all come back.
TEST(CodingTree, PictureRoundTrip)
{
    for (const picture_case& pc : picture_cases)
        for (uint64_t seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(std::string(pc.name) + " seed " + std::to_string(seed));
            syntax_env env(pc.ctu_size, pc.width, pc.height, pc.pred_depth, pc.tr_depth, pc.sign_hiding);
            rng r{seed * 7919 + (uint64_t)pc.ctu_size};
            expected_levels exp(pc.width, pc.height);
            for (int i = 0; i < env.worker.num_ctus; i++) {
                env.enter_ctu(i);
                ctu_generator(env, r, pc.opt, exp, i).run();
                code_ctu(&env.worker, env.coder, nullptr, &env.ctus[(size_t)i], 0);
            }
            end_substream(env.coder);

            const std::vector<uint8_t> bytes = env.bytes();
            tree_parser p(env.config(), env.initial);
            test_cabac::init(p.d, bytes.data(), bytes.size());
            for (int i = 0; i < env.worker.num_ctus; i++) {
                const int end = p.coding_tree_unit(env.ctus[(size_t)i].x[0], env.ctus[(size_t)i].y[0]);
                ASSERT_EQ(end, i == env.worker.num_ctus - 1) << "end_of_slice_segment_flag of CTU " << i;
            }
            EXPECT_TRUE(test_cabac::stop_bit_ok(p.d));
            EXPECT_EQ(test_cabac::next_byte(p.d), bytes.size());
            for (int i = 0; i < env.worker.num_ctus; i++)
                expect_maps_parsed(env, i, p.pic);
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(p.pic.levels[c], exp.plane[c]) << "levels of component " << c;
        }
}

// A hand-filled CU: its units get the depth, part mode, modes and a transform
// depth with no coded blocks.
void fill_cu(ctu_info& ctu, const cu_partition_info* n, int part, int luma_mode, int chroma, int tr_idx)
{
    set_units(ctu.pred_depth, n, n->depth);
    set_units(ctu.part_size, n, part);
    set_units(ctu.luma_mode, n, luma_mode);
    set_units(ctu.chroma_mode, n, chroma);
    set_units(ctu.tr_idx, n, tr_idx);
    set_units(ctu.cbf_y, n, 0);
    set_units(ctu.cbf_u, n, 0);
    set_units(ctu.cbf_v, n, 0);
}

const int SPLIT = CTX_SPLIT_CU_FLAG, PART = CTX_PART_MODE, PREV = CTX_PREV_INTRA_LUMA_PRED_FLAG;
const int CHROMA = CTX_INTRA_CHROMA_PRED_MODE, CBF = CTX_CBF, SPLIT_TR = CTX_SPLIT_TRANSFORM_FLAG;

// One 2Nx2N 64x64 CU: split_cu_flag 0, no part_mode, no split_transform_flag
// at 64x64 (inferred split), chroma cbfs at depth 0, and one
// split_transform_flag (model 5 - 5) and cbf_luma per 32x32 block.
TEST(CodingTree, Unsplit64x64CuBins)
{
    syntax_env env(64, 64, 64);
    env.enter_ctu(0);
    fill_cu(env.ctus[0], env.node(0, 0), 0, 1, CHROMA_DERIVED_MODE, 1);
    bin_recorder rec;
    code_ctu(&env.worker, rec.e, nullptr, &env.ctus[0], 0);
    std::vector<recorded_bin> expected = {
        ctx_bin(SPLIT, 0, 0),
        ctx_bin(PREV, 0, 1), bypass_bin(1), bypass_bin(0),   // DC: mpm_idx 1 of 0, 1, 26
        ctx_bin(CHROMA, 0, 0),
        ctx_bin(CBF, 5, 0), ctx_bin(CBF, 5, 0),
    };
    for (int b = 0; b < 4; b++) {
        expected.push_back(ctx_bin(SPLIT_TR, 0, 0));
        expected.push_back(ctx_bin(CBF, 0, 0));
    }
    EXPECT_EQ(rec.bins, expected);
}

// An 8x8 NxN CU: part_mode bin 0, four prev_intra_luma_pred_flags before the
// four mpm_idx, one intra_chroma_pred_mode, no split_transform_flag, cbf_cb
// and cbf_cr at depth 0 and a cbf_luma per 4x4 block; then the next CU.
TEST(CodingTree, NxN8x8CuBins)
{
    syntax_env env(16, 16, 16);
    env.enter_ctu(0);
    ctu_info& ctu = env.ctus[0];
    const cu_partition_info* cu = env.node(1, 0);
    fill_cu(ctu, cu, 3, 0, CHROMA_DERIVED_MODE, 1);
    for (int i = 1; i < 4; i++)
        fill_cu(ctu, env.node(1, i), 0, 0, CHROMA_DERIVED_MODE, 0);
    bin_recorder rec;
    code_ctu(&env.worker, rec.e, nullptr, &ctu, 0);
    std::vector<recorded_bin> expected = {ctx_bin(SPLIT, 0, 1), ctx_bin(PART, 0, 0)};
    for (int b = 0; b < 4; b++)
        expected.push_back(ctx_bin(PREV, 0, 1));
    // All four blocks planar. mpm_idx 0 (list 0, 1, 26), except for the
    // bottom-left block: DC left (outside the picture), planar above, list
    // 1, 0, 26, mpm_idx 1.
    for (int bin : {0, 0, 1, 0, 0})
        expected.push_back(bypass_bin(bin));
    expected.push_back(ctx_bin(CHROMA, 0, 0));
    expected.push_back(ctx_bin(CBF, 5, 0));
    expected.push_back(ctx_bin(CBF, 5, 0));
    for (int b = 0; b < 4; b++)
        expected.push_back(ctx_bin(CBF, 0, 0));
    expected.push_back(ctx_bin(PART, 0, 1));   // the next CU is 2Nx2N
    ASSERT_GE(rec.bins.size(), expected.size());
    EXPECT_EQ(std::vector<recorded_bin>(rec.bins.begin(), rec.bins.begin() + (long)expected.size()), expected);
}

// A CTU whose right half lies outside the picture: the root (crossing the
// edge) and the two outside 32x32 nodes code no split_cu_flag; the last CU
// inside is found by the picture width and ends the CTU with
// end_of_slice_segment_flag 0.
TEST(CodingTree, RightEdgeCtu)
{
    syntax_env env(64, 96, 128);
    env.enter_ctu(1);
    ctu_info& ctu = env.ctus[1];
    fill_cu(ctu, env.node(1, 0), 0, 26, CHROMA_DERIVED_MODE, 0);
    fill_cu(ctu, env.node(1, 2), 0, 10, CHROMA_DERIVED_MODE, 0);
    bin_recorder rec;
    code_ctu(&env.worker, rec.e, nullptr, &ctu, 0);
    EXPECT_EQ(rec.of_slot(SPLIT).size(), 2u);
    EXPECT_EQ(rec.count(BIN_TERMINATE), 1);
    EXPECT_EQ(rec.bins.back(), (recorded_bin{BIN_TERMINATE, -1, -1, 0}));
}

// end_of_slice_segment_flag 0 after every CTU but the picture's last, which
// gets none (also when it lies partly outside the picture).
TEST(CodingTree, EndOfSliceSegmentFlags)
{
    const struct {
        int ctu, width, height;
    } cases[] = {{32, 96, 32}, {64, 104, 80}, {64, 128, 80}, {16, 16, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        syntax_env env(c.ctu, c.width, c.height);
        rng r{5};
        expected_levels exp(c.width, c.height);
        for (int i = 0; i < env.worker.num_ctus; i++) {
            env.enter_ctu(i);
            ctu_generator(env, r, {0.5, 0.5, 0.5, 0.3}, exp, i).run();
            bin_recorder rec;
            code_ctu(&env.worker, rec.e, nullptr, &env.ctus[(size_t)i], 0);
            const int last = i == env.worker.num_ctus - 1;
            EXPECT_EQ(rec.count(BIN_TERMINATE), last ? 0 : 1) << "CTU " << i;
            if (!last) {
                EXPECT_EQ(rec.bins.back().kind, BIN_TERMINATE) << "CTU " << i;
            }
        }
    }
}

// A 2x2-CTU picture of 64x64 CTUs; CTU 3 has its left and upper neighbours.
struct neighbour_env {
    syntax_env env{64, 128, 128};
    int zscan(int x, int y) const { return env.enc->tables.raster_to_zscan[(y / 4) * 16 + x / 4]; }
    neighbour_env()
    {
        for (ctu_info& c : env.ctus)
            for (int u = 0; u < 256; u++) {
                c.luma_mode[u] = 1;
                c.pred_depth[u] = 0;
            }
    }
};

TEST(CodingTree, MpmListOfNeighbourModes)
{
    const struct {
        int cand_a, cand_b, list[3];
    } cases[] = {
        {1, 1, {0, 1, 26}},  {10, 10, {10, 9, 11}}, {2, 2, {2, 33, 3}},  {0, 1, {0, 1, 26}},
        {0, 26, {0, 26, 1}}, {26, 10, {26, 10, 0}}, {1, 26, {1, 26, 0}}, {34, 34, {34, 33, 3}},
    };
    for (const auto& c : cases) {
        neighbour_env ne;
        ctu_info& ctu = ne.env.ctus[3];
        const cu_partition_info* n = ne.env.node(2, 3);   // 16x16 at (16, 16)
        ctu.luma_mode[ne.zscan(12, 16)] = (uint8_t)c.cand_a;
        ctu.luma_mode[ne.zscan(16, 12)] = (uint8_t)c.cand_b;
        int preds[3];
        EXPECT_EQ(derive_mpm_list(&ctu, n, preds), 3);
        EXPECT_EQ(std::vector<int>(preds, preds + 3), std::vector<int>(c.list, c.list + 3))
            << c.cand_a << ", " << c.cand_b;
    }
}

TEST(CodingTree, MpmNeighbourAvailability)
{
    neighbour_env ne;
    std::vector<ctu_info>& ctus = ne.env.ctus;
    int preds[3];

    // Top unit row: candB is DC although the CTU above has a mode there.
    ctus[1].luma_mode[ne.zscan(16, 60)] = 26;
    ctus[3].luma_mode[ne.zscan(12, 0)] = 10;
    derive_mpm_list(&ctus[3], ne.env.node(2, 1), preds);
    EXPECT_EQ(std::vector<int>(preds, preds + 3), (std::vector<int>{10, 1, 0}));

    // Left column: candA comes from the left CTU.
    ctus[2].luma_mode[ne.zscan(60, 16)] = 18;
    ctus[3].luma_mode[ne.zscan(0, 12)] = 18;
    derive_mpm_list(&ctus[3], ne.env.node(2, 2), preds);
    EXPECT_EQ(std::vector<int>(preds, preds + 3), (std::vector<int>{18, 17, 19}));

    // A neighbour record not yet analysed counts as DC.
    ctus[2].analysis_done = 0;
    derive_mpm_list(&ctus[3], ne.env.node(2, 2), preds);
    EXPECT_EQ(std::vector<int>(preds, preds + 3), (std::vector<int>{1, 18, 0}));

    // Picture's left edge: no candA.
    ctus[2].analysis_done = 1;
    ctus[2].luma_mode[ne.zscan(0, 12)] = 26;
    derive_mpm_list(&ctus[2], ne.env.node(2, 2), preds);
    EXPECT_EQ(std::vector<int>(preds, preds + 3), (std::vector<int>{1, 26, 0}));
}

// split_cu_flag ctxInc counts the left and above CU depths greater than the
// node's, looking into the CTU above as well.
TEST(CodingTree, SplitCuFlagContext)
{
    neighbour_env ne;
    std::vector<ctu_info>& ctus = ne.env.ctus;
    ctus[2].pred_depth[ne.zscan(60, 0)] = 2;   // left of CTU 3's root
    ctus[1].pred_depth[ne.zscan(0, 60)] = 0;   // above it
    ctus[3].pred_depth[ne.zscan(28, 0)] = 1;   // left of node (32, 0)
    ctus[1].pred_depth[ne.zscan(32, 60)] = 2;  // above node (32, 0)
    ctus[0].pred_depth[0] = 3;
    const struct {
        int ctu;
        const cu_partition_info* node;
        int inc;
    } cases[] = {
        {3, ne.env.node(0, 0), 1},
        {3, ne.env.node(1, 1), 1},
        {0, ne.env.node(0, 0), 0},
    };
    for (const auto& c : cases) {
        bin_recorder rec;
        code_split_cu_flag(rec.e, &ctus[(size_t)c.ctu], c.node, 1);
        EXPECT_EQ(rec.bins, std::vector<recorded_bin>{ctx_bin(SPLIT, c.inc, 1)}) << "CTU " << c.ctu;
    }
    ctus[1].pred_depth[ne.zscan(0, 60)] = 1;
    bin_recorder rec;
    code_split_cu_flag(rec.e, &ctus[3], ne.env.node(0, 0), 0);
    EXPECT_EQ(rec.bins, std::vector<recorded_bin>{ctx_bin(SPLIT, 2, 0)});
}

TEST(CodingTree, ChromaModeCodes)
{
    const struct {
        int code, luma;
        std::vector<recorded_bin> bins;
    } cases[] = {
        {CHROMA_DERIVED_MODE, 26, {ctx_bin(CHROMA, 0, 0)}},
        {34, 26, {ctx_bin(CHROMA, 0, 1), bypass_bin(0), bypass_bin(1)}},
        {0, 5, {ctx_bin(CHROMA, 0, 1), bypass_bin(0), bypass_bin(0)}},
        {10, 0, {ctx_bin(CHROMA, 0, 1), bypass_bin(1), bypass_bin(0)}},
        {1, 26, {ctx_bin(CHROMA, 0, 1), bypass_bin(1), bypass_bin(1)}},
        {34, 1, {ctx_bin(CHROMA, 0, 1), bypass_bin(1), bypass_bin(1)}},
        {26, 26, {ctx_bin(CHROMA, 0, 0)}},   // the luma mode itself is the derived mode
    };
    for (const auto& c : cases) {
        syntax_env env(16, 16, 16);
        const cu_partition_info* n = env.node(0, 0);
        set_units(env.ctus[0].chroma_mode, n, c.code);
        set_units(env.ctus[0].luma_mode, n, c.luma);
        bin_recorder rec;
        code_chroma_mode(rec.e, &env.ctus[0], n);
        EXPECT_EQ(rec.bins, c.bins) << c.code << " with luma " << c.luma;
    }
}

TEST(CodingTree, LumaModeSingleBins)
{
    const struct {
        int mode;
        int list[3];
        std::vector<recorded_bin> bins;
        int sorted[3];
    } cases[] = {
        // rem_intra_luma_pred_mode: 20 less the three candidates below it
        {20, {26, 1, 0},
         {ctx_bin(PREV, 0, 0), bypass_bin(1), bypass_bin(0), bypass_bin(0), bypass_bin(1), bypass_bin(0)},
         {0, 1, 26}},
        {34, {2, 18, 33},
         {ctx_bin(PREV, 0, 0), bypass_bin(1), bypass_bin(1), bypass_bin(1), bypass_bin(1), bypass_bin(1)},
         {2, 18, 33}},
        {26, {10, 9, 26}, {ctx_bin(PREV, 0, 1), bypass_bin(1), bypass_bin(1)}, {10, 9, 26}},
        {9, {10, 9, 26}, {ctx_bin(PREV, 0, 1), bypass_bin(1), bypass_bin(0)}, {10, 9, 26}},
        {10, {10, 9, 26}, {ctx_bin(PREV, 0, 1), bypass_bin(0)}, {10, 9, 26}},
    };
    for (const auto& c : cases) {
        int list[3] = {c.list[0], c.list[1], c.list[2]};
        bin_recorder rec;
        code_luma_mode_single(rec.e, c.mode, list);
        EXPECT_EQ(rec.bins, c.bins) << "mode " << c.mode;
        EXPECT_EQ(std::vector<int>(list, list + 3), std::vector<int>(c.sorted, c.sorted + 3));
    }
}

// Whether seq is an interleaving of a and b (each kept in order).
bool interleaves(const std::vector<recorded_bin>& a, const std::vector<recorded_bin>& b,
                 const std::vector<recorded_bin>& seq)
{
    if (a.size() + b.size() != seq.size())
        return false;
    const size_t w = b.size() + 1;
    std::vector<char> ok((a.size() + 1) * w, 0);
    ok[0] = 1;
    for (size_t i = 0; i <= a.size(); i++)
        for (size_t j = 0; j <= b.size(); j++) {
            if (!ok[i * w + j])
                continue;
            if (i < a.size() && a[i] == seq[i + j])
                ok[(i + 1) * w + j] = 1;
            if (j < b.size() && b[j] == seq[i + j])
                ok[i * w + j + 1] = 1;
        }
    return ok[a.size() * w + b.size()] != 0;
}

struct coder_snapshot {
    std::vector<context_model> contexts;
    cabac_state state;
    int32_t bytes;
    explicit coder_snapshot(const entropy_enc* e)
        : contexts(e->contexts, e->contexts + NUM_CONTEXT_MODELS), state(*e->coder), bytes(e->out->byte_pos)
    {
    }
    bool same_as(const entropy_enc* e) const
    {
        for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
            if (contexts[(size_t)i].state != e->contexts[i].state)
                return false;
        return memcmp(&state, e->coder, sizeof state) == 0 && bytes == e->out->byte_pos;
    }
};

// Cost in whole bits of running fn on a recorder that starts from the coder's
// context states.
template <typename F>
uint32_t recorded_bits(const syntax_env& env, F fn, std::vector<recorded_bin>* bins = nullptr)
{
    bin_recorder rec(bin_cost);
    ctx_copy_all(env.coder, rec.e);
    fn(rec.e);
    if (bins)
        *bins = rec.bins;
    return (uint32_t)(rec.cost >> 15);
}

// Random CTUs in env (one generator setting for the estimate tests), the first
// coded, so the coder's contexts and arithmetic state are away from the start.
void fill_and_code_first_ctu(syntax_env& env, uint64_t seed)
{
    rng r{seed};
    expected_levels exp(64, 32);
    for (int i = 0; i < env.worker.num_ctus; i++) {
        env.enter_ctu(i);
        ctu_generator(env, r, {0.6, 0.5, 0.5, 0.3}, exp, i).run();
    }
    code_ctu(&env.worker, env.coder, nullptr, &env.ctus[0], 0);
}

// Every CU of random CTUs: the luma and the chroma transform-tree estimates
// together code exactly the bins of coding_unit() (part_mode aside where the
// estimate leaves it out), each estimate equals the summed bin costs in whole
// bits, and the coder is left as it was.
TEST(CodingTree, TransformTreeEstimates)
{
    for (uint64_t seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        syntax_env env(32, 64, 32, 4, 4, seed & 1);
        fill_and_code_first_ctu(env, seed);
        const coder_snapshot before(env.coder);

        ctu_info& ctu = env.ctus[1];
        env.enter_ctu(1);
        const int smallest = smallest_cu_depth(env);
        int checked = 0;
        for (const cu_partition_info& n : env.nodes) {
            if (n.depth > smallest || !n.top_left_inside || n.depth != ctu.pred_depth[n.abs_index] ||
                n.x_position + n.size > 32 || n.y_position + n.size > 32)
                continue;
            // n is a CU of CTU 1
            const bool nxn = ctu.part_size[n.abs_index] != 0;
            const uint32_t luma = estimate_tu_bits(&env.worker, &ctu, &n, n.depth, 1, 0);
            const uint32_t chroma = estimate_tu_bits(&env.worker, &ctu, &n, n.depth, 0, 0);
            std::vector<recorded_bin> luma_bins, chroma_bins, cu_bins;
            EXPECT_EQ(luma, recorded_bits(env, [&](entropy_enc* e) {
                          code_cu_header_rate(&env.worker, e, &ctu, &n, 1);
                          code_transform_tree_rate(&env.worker, e, &ctu, &n, 1, 0);
                      }, &luma_bins));
            EXPECT_EQ(chroma, recorded_bits(env, [&](entropy_enc* e) {
                          code_cu_header_rate(&env.worker, e, &ctu, &n, 0);
                          code_transform_tree_rate(&env.worker, e, &ctu, &n, 0, 0);
                      }, &chroma_bins));
            if (!nxn) {
                recorded_bits(env, [&](entropy_enc* e) { code_cu(&env.worker, e, &ctu, &n, 0); }, &cu_bins);
                if (n.abs_index != 0 && n.depth == smallest)
                    cu_bins.erase(cu_bins.begin());   // part_mode
                EXPECT_TRUE(interleaves(luma_bins, chroma_bins, cu_bins)) << "CU at " << n.x_position << ", "
                                                                          << n.y_position;
            }
            checked++;
        }
        EXPECT_GT(checked, 0);
        EXPECT_TRUE(before.same_as(env.coder));
    }
}

TEST(CodingTree, ModeEstimates)
{
    syntax_env env(16, 16, 16);
    ctu_info& ctu = env.ctus[0];
    const cu_partition_info* n = env.node(0, 0);
    // Coder and estimator models of intra_chroma_pred_mode in opposite states.
    env.coder->ctx_sets[CHROMA].models[0].state = 2 * 62;
    env.estimator->ctx_sets[CHROMA].models[0].state = 2 * 62 + 1;
    env.coder->ctx_sets[PREV].models[0].state = 2 * 20 + 1;
    const coder_snapshot before(env.coder);

    const uint32_t flag_one = bin_cost[(2 * 20 + 1) ^ 1], flag_zero = bin_cost[(2 * 20 + 1) ^ 0];
    const struct {
        int mode;
        int list[3];
        uint32_t bits;
    } luma_cases[] = {
        {0, {0, 1, 26}, (flag_one + 32768) >> 15},
        {26, {0, 1, 26}, (flag_one + 2 * 32768) >> 15},
        {20, {26, 1, 0}, (flag_zero + 5 * 32768) >> 15},
    };
    for (const auto& c : luma_cases) {
        int list[3] = {c.list[0], c.list[1], c.list[2]};
        EXPECT_EQ(estimate_luma_mode_bits(&env.worker, n, 0, c.mode, list, 3), c.bits) << "mode " << c.mode;
    }

    // intra_chroma_pred_mode is priced with the estimator's own model: bin 0
    // is its LPS there (pStateIdx 62), the coder's MPS.
    set_units(ctu.chroma_mode, n, CHROMA_DERIVED_MODE);
    EXPECT_EQ(estimate_chroma_mode_bits(&env.worker, &ctu, n, 0), bin_cost[(2 * 62 + 1) ^ 0] >> 15);
    EXPECT_TRUE(before.same_as(env.coder));
}

} // namespace

// Cost in 1/32768 bit of running fn on a recorder that starts from the
// coder's context states (adapting as the estimator does).
template <typename F>
uint64_t recorded_frac_bits(const syntax_env& env, F fn, std::vector<recorded_bin>* bins)
{
    bin_recorder rec(bin_cost);
    ctx_copy_all(env.coder, rec.e);
    fn(rec.e);
    *bins = rec.bins;
    return rec.cost;
}

// The split_rate setting prices a luma tree in parts: the CU header with the
// root's split flag, then each transform block of the root's split alone.
// On every CU of random CTUs the parts, laid end to end, are exactly the bins
// of the header and the whole luma tree (no split flag or cbf lost or counted
// twice), each part's price is what its bins cost from the coder's states,
// and an unsplit CU is priced as the whole estimate prices it.
TEST(CodingTree, SplitRateParts)
{
    for (uint64_t seed = 5; seed <= 8; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        syntax_env env(32, 64, 32, 4, 4, seed & 1);
        fill_and_code_first_ctu(env, seed);
        ctu_info& ctu = env.ctus[1];
        env.enter_ctu(1);
        const int smallest = smallest_cu_depth(env);
        int split_cus = 0, whole_cus = 0, known_cus = 0;
        for (const cu_partition_info& n : env.nodes) {
            if (n.depth > smallest || !n.top_left_inside || n.depth != ctu.pred_depth[n.abs_index] ||
                n.x_position + n.size > 32 || n.y_position + n.size > 32)
                continue;
            SCOPED_TRACE("CU at " + std::to_string(n.x_position) + ", " + std::to_string(n.y_position));
            std::vector<recorded_bin> whole;
            const uint64_t whole_cost = recorded_frac_bits(env, [&](entropy_enc* e) {
                code_cu_header_rate(&env.worker, e, &ctu, &n, 1);
                code_transform_tree_rate(&env.worker, e, &ctu, &n, 1, 0);
            }, &whole);
            if (ctu.tr_idx[n.abs_index] == 0) {
                EXPECT_EQ(estimate_luma_subtree_bits(&env.worker, &ctu, &n, 1, nullptr), whole_cost);
                EXPECT_EQ(estimate_tu_bits(&env.worker, &ctu, &n, n.depth, 1, 0), whole_cost >> 15);
                whole_cus++;
                if ((ctu.cbf_y[n.abs_index] & 1) == 0)
                    continue;
                // A known rate of the block's levels (in their scan) stands
                // in for their walk, once; for other levels or another scan
                // the walk runs.
                const int16_t* levels = wnd_ptr16(ctu.quant_wnds, 0, 0, 0) + 16 * n.abs_index;
                const int log2n = env.worker.max_cu_size_log2 - n.depth;
                const int kind = get_scan_index(1, 1, n.size, ctu.luma_mode[n.abs_index], 0);
                const uint32_t walk = residual_rate(&env.worker, levels, log2n, 0, kind, -1);
                struct known_case {
                    const int16_t* levels;
                    int kind;
                    int64_t cost;
                };
                const known_case known_cases[] = {
                    {levels, kind, (int64_t)whole_cost - walk + 12345},
                    {levels + 1, kind, (int64_t)whole_cost},
                    {levels, kind == SCAN_DIAGONAL ? SCAN_VERTICAL : SCAN_DIAGONAL, (int64_t)whole_cost},
                };
                for (const known_case& kc : known_cases) {
                    const known_luma_rate known = {kc.levels, kc.kind, 12345};
                    EXPECT_EQ(estimate_luma_subtree_bits(&env.worker, &ctu, &n, 1, &known), kc.cost);
                }
                known_cus++;
                continue;
            }
            std::vector<recorded_bin> parts;
            for (const cu_partition_info* c : n.children) {
                std::vector<recorded_bin> b;
                const uint64_t cost = recorded_frac_bits(env, [&](entropy_enc* e) {
                    code_transform_tree_rate(&env.worker, e, &ctu, c, 1, 0);
                }, &b);
                EXPECT_EQ(estimate_luma_subtree_bits(&env.worker, &ctu, c, 0, nullptr), cost);
                parts.insert(parts.end(), b.begin(), b.end());
            }
            ASSERT_LE(parts.size(), whole.size());
            const std::vector<recorded_bin> head(whole.begin(), whole.end() - (long)parts.size());
            EXPECT_TRUE(std::equal(parts.begin(), parts.end(), whole.begin() + (long)head.size()));
            std::vector<recorded_bin> header;
            const uint64_t header_cost = recorded_frac_bits(env, [&](entropy_enc* e) {
                code_cu_header_rate(&env.worker, e, &ctu, &n, 1);
            }, &header);
            // The head is the header and, where it is coded, split_transform_flag = 1.
            const bool flag = split_transform_flag_coded(&env.worker, &ctu, &n);
            ASSERT_EQ(head.size(), header.size() + flag);
            EXPECT_TRUE(std::equal(header.begin(), header.end(), head.begin()));
            if (flag) {
                EXPECT_EQ(head.back().slot, CTX_SPLIT_TRANSFORM_FLAG);
            }
            const uint32_t split_bits = estimate_luma_split_bits(&env.worker, &ctu, &n, 1);
            EXPECT_GE(split_bits, header_cost);
            if (!flag) {
                EXPECT_EQ(split_bits, header_cost);
            }
            split_cus++;
        }
        EXPECT_GT(split_cus, 0);
        EXPECT_GT(whole_cus, 0);
        EXPECT_GT(known_cus, 0);
    }
}

// cu_split_syntax_cost prices from the coder's states the bin that
// coding_quadtree() codes: split_cu_flag above the smallest CU size,
// part_mode (1 for 2Nx2N) at it.
TEST(CodingTree, CuSplitSyntaxCost)
{
    syntax_env env(32, 64, 32, 4, 4, 0);
    rng r{3};
    expected_levels exp(64, 32);
    for (int i = 0; i < env.worker.num_ctus; i++) {
        env.enter_ctu(i);
        ctu_generator(env, r, {0.6, 0.5, 0.5, 0.3}, exp, i).run();
    }
    code_ctu(&env.worker, env.coder, nullptr, &env.ctus[0], 0);
    ctu_info& ctu = env.ctus[1];
    env.enter_ctu(1);
    const int smallest = smallest_cu_depth(env);
    int checked = 0;
    for (const cu_partition_info& n : env.nodes) {
        if (n.depth > smallest || !n.top_left_inside || n.x_position + n.size > 32 || n.y_position + n.size > 32)
            continue;
        for (int split = 0; split <= 1; split++) {
            std::vector<recorded_bin> bins;
            const uint64_t cost = recorded_frac_bits(env, [&](entropy_enc* e) {
                if (n.depth == smallest)
                    e->ops.encode_bin(e, e->ctx_sets[CTX_PART_MODE].models, !split);
                else
                    code_split_cu_flag(e, &ctu, &n, split);
            }, &bins);
            EXPECT_EQ(cu_split_syntax_cost(&env.worker, &ctu, &n, split), cost) << "depth " << n.depth;
            checked++;
        }
    }
    EXPECT_GT(checked, 4);
}
