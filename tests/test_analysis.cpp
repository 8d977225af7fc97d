#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/chroma_coding.h"
#include "analysis/ctu_analysis.h"
#include "analysis/intra_mode_search.h"
#include "analysis/luma_tree.h"
#include "analysis/partition_tree.h"
#include "analysis/ref_samples.h"
#include "analysis_fixture.h"

using namespace nuvex;

namespace {

// ---------------------------------------------------------------------------
// Whole pictures: what the analysis leaves must decode to what it leaves.

struct picture_case {
    int ctu_size;
    int rd_mode;
    int performance_mode;
    int content;
    int pred_depth = 4;
    int tr_depth = 4;
    decision_tools tools = {};
    const char* preset = nullptr;
};

// Two CTU columns and two rows, the last of each cut by the picture edge, so
// that CTUs with every combination of left, top and top-right neighbours occur.
analysis_config picture_config(const picture_case& pc)
{
    static const int qp_by_content[4] = {32, 22, 37, 27};
    const int c = pc.ctu_size;
    return {c,           2 * c - (c == 16 ? 8 : 24), 2 * c - (c == 16 ? 8 : 40), qp_by_content[pc.content], pc.rd_mode,
            pc.performance_mode, pc.pred_depth, pc.tr_depth, pc.tools, pc.preset};
}

class AnalysisReconstruction : public ::testing::TestWithParam<picture_case> {};

TEST_P(AnalysisReconstruction, DecodesFromTheMapsAlone)
{
    const picture_case pc = GetParam();
    const analysis_config cfg = picture_config(pc);
    analysis_env env(cfg);
    // The second picture finds the records of the first (analysis_done set,
    // maps not cleared), as every picture after the first does.
    for (unsigned picture = 0; picture < 2; picture++) {
        SCOPED_TRACE(picture);
        fill_picture(&env.input, env.enc->pic_width[0], env.enc->pic_height[0], pc.content, 11 + picture);
        mini_decoder dec(env);
        for (int row = 0; row < env.rows(); row++)
            for (int col = 0; col < env.cols(); col++) {
                ctu_info* ctu = env.prepare_ctu(col, row);
                analyse_ctu(env.worker, ctu);
                dec.decode_ctu(ctu);
                dec.compare_ctu(ctu);
                env.finish_ctu(ctu);
            }
        for (const std::string& f : dec.faults)
            ADD_FAILURE() << f;
        ASSERT_TRUE(dec.faults.empty());
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < env.enc->pic_height[c]; y++)
                ASSERT_EQ(0, memcmp(wnd_ptr8(&env.recon, c, 0, y), &dec.pic[c][(size_t)y * dec.width[c]],
                                    (size_t)dec.width[c]))
                    << "stored reconstruction, plane " << c << " row " << y;
        // Decodable is not enough: a CU left out must not leave stale samples
        // behind. Luma PSNR of the reconstruction, 3 dB below the lowest any
        // mode or tool gives these contents (at their QPs 32, 22, 37, 27).
        static const double lowest_psnr[4] = {45, 47, 15.5, 29};
        uint64_t ssd = 0;
        for (int y = 0; y < cfg.height; y++)
            for (int x = 0; x < cfg.width; x++) {
                const int d = wnd_ptr8(&env.recon, 0, x, y)[0] - wnd_ptr8(&env.input, 0, x, y)[0];
                ssd += (uint64_t)(d * d);
            }
        const double mse = (double)ssd / ((double)cfg.width * cfg.height) + 1e-9;
        EXPECT_GE(10 * log10(255.0 * 255.0 / mse), lowest_psnr[pc.content]);
    }
}

// The default depths at every CTU size, and depth limits that give large NxN
// prediction blocks with transform trees of their own (64x64 CTU with
// max_intra_pred_depth 1 and 2, 32x32 with 2), single-block transform trees
// (max_intra_tr_depth 1) and a shallow tree (16x16 CTU, 1 and 2).
std::vector<picture_case> all_picture_cases()
{
    struct depths {
        int ctu_size, pred_depth, tr_depth;
    };
    const depths layouts[] = {{16, 4, 4}, {32, 4, 4}, {64, 4, 4}, {64, 1, 4},
                              {64, 2, 4}, {32, 2, 3}, {64, 4, 1}, {16, 1, 2}};
    std::vector<picture_case> cases;
    for (const depths& l : layouts)
        for (int rd = 0; rd < 3; rd++)
            for (int perf = 0; perf < 3; perf++)
                for (int content = 0; content < 4; content++)
                    cases.push_back({l.ctu_size, rd, perf, content, l.pred_depth, l.tr_depth});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AnalysisPictures, AnalysisReconstruction, ::testing::ValuesIn(all_picture_cases()),
                         [](const ::testing::TestParamInfo<picture_case>& info) {
                             const picture_case& p = info.param;
                             return "Ctu" + std::to_string(p.ctu_size) + "Pred" + std::to_string(p.pred_depth) +
                                    "Tr" + std::to_string(p.tr_depth) + "Rd" + std::to_string(p.rd_mode) + "Perf" +
                                    std::to_string(p.performance_mode) + content_name(p.content);
                         });

// The decision tools change which CUs are tried and how they are priced,
// never what the maps can carry: every tool on in each mode, each tool alone
// where it has most to cut (full computation), and every preset.
std::vector<picture_case> decision_cases()
{
    const decision_tools all = {1, 1, 1, 130, 1, 1};
    const decision_tools alone[] = {{1, 0, 0, 0, 0, 0},        {0, 1, 0, 0, 0, 0},          {0, 0, 1, 0, 0, 0},
                                    {0, 0, 0, 60, 0, 0},       {0, 0, 0, 0, 1, 0},          {0, 0, 0, 0, 0, 1},
                                    {0, 0, 0, 0, 0, 0, 1, 16}, {0, 0, 0, 0, 0, 0, 0, 0, 1}};
    std::vector<picture_case> cases;
    for (int content = 0; content < 4; content++) {
        for (int perf = 0; perf < 3; perf++)
            for (int rd : {1, 2})
                cases.push_back({64, rd, perf, content, 4, 4, all});
        cases.push_back({32, 1, 0, content, 4, 4, all});
        cases.push_back({16, 1, 1, content, 4, 4, all});
        cases.push_back({64, 1, 0, content, 2, 4, all});
        cases.push_back({64, 2, 2, content, 1, 2, all});
        for (const decision_tools& t : alone)
            cases.push_back({64, 1, 0, content, 4, 4, t});
        for (int i = 0; preset_name(i); i++)
            cases.push_back({i % 3 ? 64 : 32, 1, 1, content, 4, 4, {}, preset_name(i)});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AnalysisDecisions, AnalysisReconstruction, ::testing::ValuesIn(decision_cases()),
                         [](const ::testing::TestParamInfo<picture_case>& info) {
                             const picture_case& p = info.param;
                             const decision_tools& t = p.tools;
                             std::string name = p.preset ? std::string(p.preset) : "Tools";
                             for (int v : {t.split_exit, t.empty_cu_exit, t.skip_cu64, t.lambda_scale, t.chroma_dm,
                                           t.neighbour_depths, t.satd, t.rough_sparse, t.skip_nxn})
                             {
                                 name += '_';
                                 name += std::to_string(v);
                             }
                             return name + "Ctu" + std::to_string(p.ctu_size) + "Pred" +
                                    std::to_string(p.pred_depth) + "Rd" + std::to_string(p.rd_mode) + "Perf" +
                                    std::to_string(p.performance_mode) + content_name(p.content);
                         });

// A flat first CTU predicts exactly everywhere (all costs 0): the strict
// comparisons keep the 64x64 CU, whether or not the sub-CUs are coded.
TEST(AnalysisCtu, FlatFirstCtuStaysOneCu)
{
    for (int perf = 0; perf < 3; perf++) {
        SCOPED_TRACE(perf);
        analysis_env env({64, 64, 64, 32, 0, perf});
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < (c ? 32 : 64); y++)
                memset(wnd_ptr8(&env.input, c, 0, y), 128, c ? 32 : 64);
        ctu_info* ctu = env.prepare_ctu(0, 0);
        analyse_ctu(env.worker, ctu);
        for (int u = 0; u < 256; u++) {
            ASSERT_EQ(ctu->pred_depth[u], 0) << u;
            ASSERT_EQ(ctu->part_size[u], 0) << u;
            ASSERT_EQ(ctu->luma_mode[u], 0) << u;
            ASSERT_EQ(ctu->cbf_y[u] | ctu->cbf_u[u] | ctu->cbf_v[u], 0) << u;
        }
        EXPECT_EQ(env.worker->partition_list[0].cost, 0u);
        EXPECT_EQ(ctu->analysis_done, 1);
    }
}

// What the decision tools leave out, on one 64x64 CTU, grey (128, predicted
// exactly from the substituted references) or noise (a CU that is coded
// gets its chroma cost written; the nodes' cost fields also serve the
// transform trees): the 64x64 CU is tried only where its quarters do not
// stand out with skip_cu64; with empty_cu_exit the sub-CUs of a CU coded
// without a level are never coded (the first one always is otherwise);
// chroma_dm gives every CU the derived chroma code. Faint luma noise (+-15,
// grey chroma) is split by the fast mode's margin but not by ultra fast's: the left-out
// 64x64 CU must not end final there. Whatever is left out, the CTU is coded.
TEST(AnalysisCtu, DecisionToolsLeaveOutWhatTheyPromise)
{
    constexpr int FAINT_NOISE = -1;
    struct tool_case {
        const char* what;
        int content, performance_mode;
        decision_tools tools;
        int root_tried, children_tried, all_derived;
    };
    const tool_case cases[] = {
        {"grey, no tool", CONTENT_FLAT, 0, {}, 1, 1, 0},
        {"grey, skip_cu64", CONTENT_FLAT, 0, {0, 0, 1, 0, 0, 0}, 1, 1, 0},
        {"noise, skip_cu64", CONTENT_NOISE, 0, {0, 0, 1, 0, 0, 0}, 0, 1, 0},
        {"faint noise, skip_cu64, ultra fast", FAINT_NOISE, 2, {0, 0, 1, 0, 0, 0}, 0, 1, 0},
        {"faint noise, skip_cu64, fast", FAINT_NOISE, 1, {0, 0, 1, 0, 0, 0}, 0, 1, 0},
        {"grey, empty_cu_exit", CONTENT_FLAT, 0, {0, 1, 0, 0, 0, 0}, 1, 0, 0},
        {"noise, empty_cu_exit", CONTENT_NOISE, 0, {0, 1, 0, 0, 0, 0}, 1, 1, 0},
        {"noise, chroma_dm", CONTENT_NOISE, 0, {0, 0, 0, 0, 1, 0}, 1, 1, 1},
    };
    constexpr uint32_t MARK = 0xABCDEFu;
    for (const tool_case& tc : cases) {
        SCOPED_TRACE(tc.what);
        analysis_config cfg{64, 64, 64, 27, 1, tc.performance_mode};
        cfg.tools = tc.tools;
        analysis_env env(cfg);
        fill_picture(&env.input, 64, 64, tc.content == FAINT_NOISE ? CONTENT_NOISE : tc.content, 9);
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < (c ? 32 : 64); y++) {
                uint8_t* row = wnd_ptr8(&env.input, c, 0, y);
                for (int x = 0; x < (c ? 32 : 64); x++)
                    if (tc.content == CONTENT_FLAT || (tc.content == FAINT_NOISE && c))
                        row[x] = 128;
                    else if (tc.content == FAINT_NOISE)
                        row[x] = (uint8_t)(113 + row[x] * 31 / 256);
            }
        ctu_info* ctu = env.prepare_ctu(0, 0);
        cu_partition_info* nodes = env.worker->partition_list;
        for (int i = 0; i < PARTITION_NODES; i++)
            nodes[i].chroma_cost = MARK;
        analyse_ctu(env.worker, ctu);
        int pred_depth0 = 0, derived = 0;
        for (int u = 0; u < 256; u++) {
            pred_depth0 += ctu->pred_depth[u] == 0;
            derived += ctu->chroma_mode[u] == CHROMA_DERIVED_MODE;
        }
        EXPECT_EQ(nodes[0].chroma_cost != MARK, tc.root_tried);
        if (!tc.root_tried) {
            EXPECT_EQ(pred_depth0, 0);
        }
        EXPECT_EQ(nodes[1].chroma_cost != MARK, tc.children_tried);
        if (tc.all_derived) {
            EXPECT_EQ(derived, 256);
        }
        uint64_t ssd = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                const int d = wnd_ptr8(&env.worker->decoded_wnd[0], 0, x, y)[0] - wnd_ptr8(&env.input, 0, x, y)[0];
                ssd += (uint64_t)(d * d);
            }
        EXPECT_LT(ssd, 64u * 64u * 150u) << "luma MSE of the coded CTU";
    }
}

// skip_nxn on edges, which the search codes with NxN blocks somewhere:
// with it no CU is NxN and the smallest CUs are still chosen, at every CTU
// size and in every performance mode.
TEST(AnalysisCtu, SkipNxnKeepsTheSmallestCusWhole)
{
    struct nxn_case {
        int ctu_size, pred_depth, performance_mode;
    };
    const nxn_case cases[] = {{64, 4, 0}, {64, 4, 1}, {64, 4, 2}, {32, 3, 0}, {16, 2, 1}};
    for (const nxn_case& nc : cases) {
        SCOPED_TRACE(testing::Message() << nc.ctu_size << " " << nc.performance_mode);
        int nxn[2] = {}, smallest[2] = {};
        for (int skip : {0, 1}) {
            analysis_config cfg{nc.ctu_size, nc.ctu_size, nc.ctu_size, 22, 1, nc.performance_mode, nc.pred_depth};
            cfg.tools.skip_nxn = skip;
            analysis_env env(cfg);
            fill_picture(&env.input, nc.ctu_size, nc.ctu_size, CONTENT_EDGES, 5);
            ctu_info* ctu = env.prepare_ctu(0, 0);
            analyse_ctu(env.worker, ctu);
            for (int u = 0; u < env.enc->num_4x4_in_ctu; u++) {
                nxn[skip] += ctu->part_size[u] == PART_NxN;
                smallest[skip] += ctu->pred_depth[u] == nc.pred_depth - 1;
            }
        }
        EXPECT_GT(nxn[0], 0) << "the search without skip_nxn should choose NxN on edges";
        EXPECT_EQ(nxn[1], 0);
        EXPECT_GT(smallest[1], 0);
    }
}

// neighbour_depths on the bottom-right CTU of four, the other three coded
// and then given one CU depth everywhere: with 8x8 CUs around (depth 3) the
// 64x64 and the first 32x32 CU are left out and the first 16x16 CU is
// tried; with 64x64 CUs around (depth 0) the 64x64 CU and the first 32x32
// CU are tried, and that 32x32 CU is not split (its 16x16 CUs never tried).
TEST(AnalysisCtu, NeighbourDepthsBoundTheDepthsTried)
{
    struct depth_case {
        int neighbour_depth;
        int root_tried, first_32_tried, first_16_tried;
    };
    const depth_case cases[] = {{3, 0, 0, 1}, {0, 1, 1, 0}};
    constexpr uint32_t MARK = 0xABCDEFu;
    for (const depth_case& dc : cases) {
        SCOPED_TRACE(dc.neighbour_depth);
        analysis_config cfg{64, 128, 128, 27, 1, 0};
        cfg.tools.neighbour_depths = 1;
        analysis_env env(cfg);
        fill_picture(&env.input, 128, 128, CONTENT_NOISE, 4);
        const int done[3][2] = {{0, 0}, {1, 0}, {0, 1}};
        for (const auto& d : done) {
            ctu_info* c = env.prepare_ctu(d[0], d[1]);
            analyse_ctu(env.worker, c);
            env.finish_ctu(c);
            memset(c->pred_depth, dc.neighbour_depth, 256);
            memset(c->part_size, 0, 256);
        }
        ctu_info* ctu = env.prepare_ctu(1, 1);
        cu_partition_info* nodes = env.worker->partition_list;
        for (int i = 0; i < PARTITION_NODES; i++)
            nodes[i].chroma_cost = MARK;
        analyse_ctu(env.worker, ctu);
        EXPECT_EQ(nodes[0].chroma_cost != MARK, dc.root_tried);
        EXPECT_EQ(nodes[1].chroma_cost != MARK, dc.first_32_tried);
        EXPECT_EQ(nodes[5].chroma_cost != MARK, dc.first_16_tried);
    }
}

// The inside and availability flags a CTU's analysis works with are those
// derived for that CTU, also where they are kept from the CTU before (same
// neighbours, same part inside the picture): every CTU of two pictures 6 x 3
// CTUs, the last row cut by the picture edge, taken in wavefront order as a
// worker that follows the rows may take them (CTU (3, 1) then the cut (1, 2)
// differ by their height alone, the whole last column from the one before by
// its missing top-right CTU alone), checked against a fresh derivation.
TEST(AnalysisCtu, AvailabilityFlagsAreThoseOfEachCtu)
{
    struct flags {
        uint16_t v[7];
        bool operator==(const flags& o) const { return memcmp(v, o.v, sizeof(v)) == 0; }
    };
    auto read = [](const cu_partition_info& n) {
        return flags{{n.left_available, n.top_available, n.left_bottom_available, n.top_right_available,
                      n.top_left_inside, n.bottom_inside, n.right_inside}};
    };
    analysis_env env({64, 6 * 64, 3 * 64 - 40, 32, 1, 1});
    cu_partition_info* nodes = env.worker->partition_list;
    for (unsigned picture = 0; picture < 2; picture++) {
        fill_picture(&env.input, env.enc->pic_width[0], env.enc->pic_height[0], CONTENT_EDGES, 7 + picture);
        for (int step = 0; step < env.cols() + 2 * env.rows(); step++)
            for (int row = 0; row < env.rows(); row++) {
                const int col = step - 2 * row;
                if (col < 0 || col >= env.cols())
                    continue;
                SCOPED_TRACE(::testing::Message() << "picture " << picture << " CTU " << col << "," << row);
                ctu_info* ctu = env.prepare_ctu(col, row);
                analyse_ctu(env.worker, ctu);
                std::vector<flags> kept;
                for (int i = 0; i < PARTITION_NODES; i++)
                    kept.push_back(read(nodes[i]));
                const int32_t key = env.worker->availability_key;
                update_partition_availability(env.worker, ctu, nodes);
                for (int i = 0; i < PARTITION_NODES; i++)
                    ASSERT_TRUE(kept[(size_t)i] == read(nodes[i])) << "node " << i;
                env.worker->availability_key = key;   // the next CTU may keep them again
                env.finish_ctu(ctu);
            }
    }
}

// The split rule in integers against its floating-point form, at the
// variances where either side changes: parents around squares and half-way
// points of their roots (where the rounding of p steps), quarters around the
// crossing of t sqrt(v) with the margin, in every mode and depth, up to the
// largest variances.
TEST(AnalysisCtu, SplitMarginAgreesWithTheRootForm)
{
    std::vector<uint32_t> parents = {0, 1, 2, 3, 0xFFFFFFFFu, 0xFFFE0001u};
    for (uint32_t k : {1u, 2u, 3u, 7u, 10u, 31u, 100u, 255u, 1000u, 4095u, 40000u, 65535u})
        for (int64_t d : {-1, 0, 1})
            for (uint64_t base : {(uint64_t)k * k, (uint64_t)k * k + k})
                if ((int64_t)base + d >= 0 && (int64_t)base + d <= 0xFFFFFFFFll)
                    parents.push_back((uint32_t)(base + d));
    int checked = 0;
    for (int pm = 0; pm < 3; pm++)
        for (int t = 1; t <= 4; t++)
            for (uint32_t pv : parents) {
                const uint32_t p = (uint32_t)(sqrt((double)pv) + 0.5);
                const int64_t margin = split_margin(pv, t, pm);
                const double crossing = (4.0 * p - 2 - 16.0 * pm * t) / t;
                std::vector<uint32_t> quarters = {0, 1, 0xFFFFFFFFu};
                if (crossing > 0)
                    for (int64_t d = -2; d <= 2; d++) {
                        const int64_t v = (int64_t)(crossing * crossing) + d;
                        if (v >= 0 && v <= 0xFFFFFFFFll)
                            quarters.push_back((uint32_t)v);
                    }
                for (uint32_t qv : quarters) {
                    const int expected = p > (uint32_t)((t / 4.0) * sqrt((double)qv) + 0.5 + 4 * pm * t);
                    ASSERT_EQ(quarter_stands_out(qv, t, margin), expected)
                        << "pm " << pm << " t " << t << " parent " << pv << " quarter " << qv;
                    checked++;
                }
            }
    EXPECT_GT(checked, 3000);
}

// The fast modes' split rule: a CU whose rounded root of variance p exceeds
// floor(t / 4 sqrt(v) + 0.5 + 4 pm t) for a quarter's variance v (t the
// quarters' depth, pm the performance mode), or with a quarter that must
// split, must split; one crossing the picture edge always does. Checked in
// that floating-point form on every CU of cut pictures in each mode.
TEST(AnalysisCtu, SplitRequiredFollowsTheVarianceMargins)
{
    struct split_case {
        int ctu_size, performance_mode, content;
        unsigned seed;
    };
    const split_case cases[] = {
        {64, 1, CONTENT_NOISE, 3}, {64, 2, CONTENT_EDGES, 5}, {64, 0, CONTENT_GRADIENT, 9},
        {32, 1, CONTENT_EDGES, 2}, {16, 2, CONTENT_NOISE, 8}, {64, 1, CONTENT_EDGES, 12},
    };
    for (const split_case& sc : cases) {
        SCOPED_TRACE(::testing::Message() << sc.ctu_size << " pm " << sc.performance_mode << " seed " << sc.seed);
        const int c = sc.ctu_size;
        analysis_env env({c, 2 * c - 8, 2 * c - 24, 27, 1, sc.performance_mode});
        fill_picture(&env.input, 2 * c - 8, 2 * c - 24, sc.content, sc.seed);
        enc_thread_ctx* w = env.worker;
        for (int row = 0; row < env.rows(); row++)
            for (int col = 0; col < env.cols(); col++) {
                ctu_info* ctu = env.prepare_ctu(col, row);
                update_partition_availability(w, ctu, w->partition_list);
                analyse_ctu_variance(w, ctu);
                const int deepest = w->max_pred_depth;
                for (int i = 0; i < w->partition_depth_start[deepest] + (1 << (2 * deepest)); i++) {
                    const cu_partition_info& n = w->partition_list[i];
                    if (!n.top_left_inside || (n.depth > 0 && !n.parent->top_left_inside))
                        continue;
                    const int inside = n.bottom_inside && n.right_inside;
                    int expected = !inside;
                    if (inside && n.depth < deepest) {
                        const int t = n.depth + 1, pm = sc.performance_mode;
                        const uint32_t p = (uint32_t)(sqrt((double)n.variance) + 0.5);
                        for (const cu_partition_info* q : n.children)
                            expected |= q->split_required ||
                                        p > (uint32_t)((t / 4.0) * sqrt((double)q->variance) + 0.5 + 4 * pm * t);
                    }
                    ASSERT_EQ(n.split_required, expected) << "CTU " << col << "," << row << " node " << i;
                }
                env.finish_ctu(ctu);
            }
    }
}

// ---------------------------------------------------------------------------
// Mode search.

// A worker on the first CTU of a one-CTU picture, ready for direct calls.
struct single_ctu {
    analysis_env env;
    ctu_info* ctu;
    explicit single_ctu(const analysis_config& cfg, int content = CONTENT_NOISE, unsigned seed = 5) : env(cfg)
    {
        fill_picture(&env.input, cfg.width, cfg.height, content, seed);
        ctu = env.prepare_ctu(0, 0);
        update_partition_availability(env.worker, ctu, env.worker->partition_list);
    }
    cu_partition_info* node(int depth, int index) const
    {
        return &env.worker->partition_list[env.worker->partition_depth_start[depth] + index];
    }
    void fill_source(int c, uint8_t v)
    {
        const int n = env.enc->ctu_width[c];
        for (int y = 0; y < n; y++)
            memset(wnd_ptr8(&env.worker->orig_wnd, c, 0, y), v, (size_t)n);
    }
    // Every reconstruction window, margins included, filled with noise, as if
    // earlier blocks had been reconstructed.
    void fill_reconstruction(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint8_t> plane;
        for (int c = 0; c < 3; c++) {
            const wnd* d0 = &env.worker->decoded_wnd[0];
            plane.resize((size_t)d0->stride[c] * d0->rows[c]);
            for (uint8_t& v : plane)
                v = (uint8_t)(rng() & 255);
            for (wnd& d : env.worker->decoded_wnd)
                memcpy(d.pwnd[c], plane.data(), plane.size());
        }
    }
};

TEST(ModeSearch, FlatBlockPicksTheCheapestFirstCandidate)
{
    // rd_mode 0: every SAD is 0 and planar, tried first, wins. rd_mode 2: in
    // the first picture the MPMs are planar, DC and vertical, so planar is
    // also the cheapest. Chroma follows the candidate list: with a planar luma
    // mode its first code is 34; with fast RD the derived mode (1 bit) wins.
    struct flat_case {
        int rd_mode;
        int luma_mode;
        int chroma_code;
    };
    const flat_case cases[] = {{0, 0, 34}, {2, 0, CHROMA_DERIVED_MODE}};
    for (const flat_case& fc : cases) {
        SCOPED_TRACE(fc.rd_mode);
        single_ctu s({32, 32, 32, 30, fc.rd_mode, 0});
        for (int c = 0; c < 3; c++)
            s.fill_source(c, 128);
        int best[3];
        search_luma_mode(s.env.worker, s.ctu, s.node(1, 0), 1, 0, best);
        EXPECT_EQ(best[0], fc.luma_mode);
        EXPECT_EQ(best[1], NO_INTRA_MODE);
        EXPECT_EQ(best[2], NO_INTRA_MODE);
        EXPECT_EQ(search_chroma_mode(s.env.worker, s.ctu, s.node(1, 0), 1, 0, best[0]), fc.chroma_code);
        EXPECT_EQ(search_chroma_mode(s.env.worker, s.ctu, s.node(1, 0), 1, 0, 7), fc.rd_mode == 0 ? 0 : 36);
    }
}

// The predictions the search asks for, in order.
std::vector<int> predicted_modes;
void (*real_planar)(enc_thread_ctx*, uint8_t*, int, const int16_t*, int, int, int);
void (*real_angular)(enc_thread_ctx*, const ctu_info*, uint8_t*, int, const int16_t*, int, int, int, int);

void recording_planar(enc_thread_ctx* w, uint8_t* dst, int stride, const int16_t* ref, int len, int n, int log2n)
{
    predicted_modes.push_back(0);
    real_planar(w, dst, stride, ref, len, n, log2n);
}

void recording_angular(enc_thread_ctx* w, const ctu_info* ctu, uint8_t* dst, int stride, const int16_t* ref,
                       int len, int n, int mode, int edge_filters)
{
    predicted_modes.push_back(mode);
    real_angular(w, ctu, dst, stride, ref, len, n, mode, edge_filters);
}

// The worker's kernels with the predictions recorded, for the life of the
// object.
struct recording_kernels {
    enc_thread_ctx* worker;
    const kernel_funcs* saved;
    kernel_funcs recording;
    explicit recording_kernels(enc_thread_ctx* w) : worker(w), saved(w->kernels), recording(*w->kernels)
    {
        real_planar = recording.intra_planar;
        real_angular = recording.intra_angular;
        recording.intra_planar = recording_planar;
        recording.intra_angular = recording_angular;
        w->kernels = &recording;
        predicted_modes.clear();
    }
    ~recording_kernels() { worker->kernels = saved; }
    recording_kernels(const recording_kernels&) = delete;
    recording_kernels& operator=(const recording_kernels&) = delete;
};

TEST(ModeSearch, RefinesAroundTheBestOfEachPass)
{
    // The source is the mode-34 prediction from noisy neighbours: pass 1
    // ends on 32, pass 2 tries 28, 30 and 34 (36 is out of range) and finds
    // 34, pass 3 tries its only neighbour in range, 33.
    single_ctu s({32, 32, 32, 30, 0, 0});
    s.fill_reconstruction(3);
    enc_thread_ctx* w = s.env.worker;
    cu_partition_info* n = s.node(1, 3);   // the bottom-right 16x16: left and top available
    const wnd* rec = &w->decoded_wnd[1];
    build_ref_samples(w, s.ctu, n, 65, wnd_ptr8(rec, 0, 15, 15), rec->stride[0], 16, 1, 0);
    w->kernels->intra_angular(w, s.ctu, wnd_ptr8(&w->orig_wnd, 0, 16, 16), w->orig_wnd.stride[0],
                              w->ref_samples_filtered, 65, 16, 34, 1);

    recording_kernels recording(w);
    int best[3];
    search_luma_mode(w, s.ctu, n, 1, 0, best);

    EXPECT_EQ(predicted_modes, (std::vector<int>{0, 1, 4, 12, 18, 24, 32, 28, 30, 34, 33}));
    EXPECT_EQ(best[0], 34);
}

// Coding the block just searched with a mode of its rough pass takes the kept
// prediction: no prediction is made, and levels, reconstruction and SSD are
// those of a fresh prediction. A mode the pass did not try is predicted.
TEST(ModeSearch, SearchedBlockIsCodedFromItsKeptPrediction)
{
    single_ctu s({32, 32, 32, 27, 1, 0});
    s.fill_reconstruction(8);
    enc_thread_ctx* w = s.env.worker;
    cu_partition_info* n = s.node(1, 3);
    int best[3];
    search_luma_mode(w, s.ctu, n, 1, 0, best);
    recording_kernels recording(w);
    struct coded {
        uint32_t ssd;
        std::vector<int16_t> levels;
        std::vector<uint8_t> rec;
        std::vector<int> predicted;
    };
    auto code = [&](int mode) {
        predicted_modes.clear();
        int sum;
        coded c;
        c.ssd = code_luma_tb(w, s.ctu, n, 1, mode, 0, &sum);
        const int16_t* lv = coeff_block(&w->quant_wnd[1], 0, n);
        c.levels.assign(lv, lv + 256);
        for (int y = 0; y < 16; y++) {
            const uint8_t* r = wnd_ptr8(&w->decoded_wnd[1], 0, 16, 16 + y);
            c.rec.insert(c.rec.end(), r, r + 16);
        }
        c.predicted = predicted_modes;
        return c;
    };
    for (int mode : {best[0], 0, 7}) {
        SCOPED_TRACE(mode);
        w->mode_preds_node = n;
        const coded kept = code(mode);
        w->mode_preds_node = nullptr;
        const coded fresh = code(mode);
        EXPECT_EQ(kept.predicted, mode == 7 ? std::vector<int>{7} : std::vector<int>{});
        EXPECT_EQ(fresh.predicted, std::vector<int>{mode});
        EXPECT_EQ(kept.ssd, fresh.ssd);
        EXPECT_EQ(kept.levels, fresh.levels);
        EXPECT_EQ(kept.rec, fresh.rec);
    }
}

TEST(ModeSearch, ChromaModeList)
{
    struct list_case {
        int luma_mode;
        int list[5];
    };
    const list_case cases[] = {
        {26, {0, 34, 10, 1, 36}},
        {0, {34, 26, 10, 1, 36}},
        {10, {0, 26, 34, 1, 36}},
        {1, {0, 26, 10, 34, 36}},
        {17, {0, 26, 10, 1, 36}},
        {34, {0, 26, 10, 1, 36}},
    };
    for (const list_case& lc : cases) {
        int list[5];
        build_chroma_mode_list(list, lc.luma_mode);
        EXPECT_EQ(std::vector<int>(list, list + 5), std::vector<int>(lc.list, lc.list + 5)) << lc.luma_mode;
    }
}

TEST(ModeSearch, InsertBest3KeepsTheThreeLowestFirstComeFirst)
{
    int modes[3] = {NO_INTRA_MODE, NO_INTRA_MODE, NO_INTRA_MODE};
    double costs[3] = {1.7e308, 1.7e308, 1.7e308};
    const int in_modes[] = {0, 26, 10, 1, 36};
    const double in_costs[] = {50, 40, 50, 60, 40};
    for (int k = 0; k < 5; k++)
        insert_best3(in_modes[k], in_costs[k], modes, costs);
    EXPECT_EQ(std::vector<int>(modes, modes + 3), (std::vector<int>{26, 36, 10}));
    EXPECT_EQ(std::vector<double>(costs, costs + 3), (std::vector<double>{40, 40, 50}));
}

// ---------------------------------------------------------------------------
// Luma transform tree.

TEST(LumaTree, Ctu64CuIsCodedAsFourTransformTrees)
{
    // Flat content would cost nothing as one block: the 64x64 CU still has
    // transform depth 1 or more everywhere, and its cost is its four trees'.
    for (int tr_depth : {1, 4}) {
        for (int rd : {0, 2}) {
            SCOPED_TRACE(tr_depth * 10 + rd);
            single_ctu s({64, 64, 64, 30, rd, 0, 4, tr_depth});
            for (int c = 0; c < 3; c++)
                s.fill_source(c, 128);
            enc_thread_ctx* w = s.env.worker;
            const uint32_t cost = evaluate_luma_cu(w, s.ctu, 0, 0, 0);
            uint32_t sum = 0;
            for (int k = 0; k < 4; k++)
                sum += s.node(1, k)->cost;
            for (int u = 0; u < 256; u++) {
                if (tr_depth == 1)
                    ASSERT_EQ(w->depth_tr_idx[0][u], 1) << u;
                else
                    ASSERT_GE(w->depth_tr_idx[0][u], 1) << u;
            }
            EXPECT_EQ(s.node(0, 0)->cost, sum);
            // Planar is an MPM: 1 bit, of which fast RD counts half (0).
            EXPECT_EQ(cost, sum);
        }
    }
}

TEST(LumaTree, SplitTakenExactlyWhenItLowersTheDistortion)
{
    // One 16x16 CU that may split once. rd_mode 0 splits when the four 8x8
    // SSDs add up to less than the 16x16 SSD, rd_mode 2 only when they are
    // lower by a fifth of their sum.
    for (int rd : {0, 2}) {
        int outcomes[2] = {};
        for (int trial = 0; trial < 24; trial++) {
            SCOPED_TRACE(rd * 100 + trial);
            const int qp = 22 + (trial % 4) * 6;
            single_ctu s({32, 32, 32, qp, rd, 0, 4, 2}, trial % 2 ? CONTENT_NOISE : CONTENT_EDGES, 40 + trial);
            s.fill_reconstruction(100 + trial);
            enc_thread_ctx* w = s.env.worker;
            cu_partition_info* n = s.node(1, 3);
            const uint32_t cost = evaluate_luma_cu(w, s.ctu, 1, 3, 0);
            const int split = w->depth_tr_idx[1][n->abs_index] == 1;
            uint32_t split_ssd = 0;
            for (const cu_partition_info* c : n->children)
                split_ssd += c->distortion;
            int sum_levels;
            const uint32_t whole_ssd = code_luma_tb(w, s.ctu, n, 1, w->depth_luma_mode[1][n->abs_index], 0,
                                                    &sum_levels);
            const int expected = rd == 0 ? split_ssd < whole_ssd : 1.25 * split_ssd < whole_ssd;
            EXPECT_EQ(split, expected) << split_ssd << " against " << whole_ssd;
            if (rd == 0) {
                EXPECT_EQ(cost, split ? split_ssd : whole_ssd);
            }
            outcomes[split]++;
        }
        EXPECT_GT(outcomes[0], 0);
        EXPECT_GT(outcomes[1], 0);
    }
}

// ---------------------------------------------------------------------------
// Chroma.

TEST(ChromaCoding, QpAndDistortionWeight)
{
    struct qp_case {
        int qp, qpc;
        double weight;
    };
    const qp_case cases[] = {
        {22, 22, 1.0}, {29, 29, 1.0}, {30, 29, std::pow(2.0, 1 / 3.0)}, {32, 31, std::pow(2.0, 1 / 3.0)},
        {35, 33, std::pow(2.0, 2 / 3.0)}, {43, 37, 4.0}, {44, 38, 4.0}, {51, 45, 4.0}, {57, 51, 4.0}, {60, 51, 0},
    };
    for (const qp_case& qc : cases) {
        EXPECT_EQ(chroma_qp(qc.qp), qc.qpc) << qc.qp;
        if (qc.weight > 0) {
            EXPECT_DOUBLE_EQ(chroma_distortion_weight(qc.qp), qc.weight) << qc.qp;
        }
    }
}

} // namespace
