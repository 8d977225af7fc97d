#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "syntax_parser.h"

#include "entropy/residual_coding.h"
#include "transform/quant.h"
#include "transform/tables.h"
#include "transform/transform.h"

using namespace nuvex;

using namespace test_syntax;

namespace {

int32_t random_magnitude(rng& r, bool allow_min)
{
    const int pick = r.below(100);
    if (pick < 60)
        return 1;
    if (pick < 85)
        return 2 + r.below(2);
    if (pick < 95)
        return 4 + r.below(17);
    if (pick < 99)
        return 21 + r.below(1000);
    return allow_min && r.chance(0.5) ? 32768 : 32767;
}

// density: share of non-zero positions; at least one level is non-zero.
std::vector<int32_t> random_levels(rng& r, int log2_size, double density, bool allow_min)
{
    const int n = 1 << log2_size;
    std::vector<int32_t> levels((size_t)n * n, 0);
    bool any = false;
    for (int32_t& v : levels)
        if (r.chance(density)) {
            const int32_t m = random_magnitude(r, allow_min);
            v = m == 32768 ? -32768 : (r.chance(0.5) ? -m : m);
            any = true;
        }
    if (!any)
        levels[(size_t)r.below(n * n)] = r.chance(0.5) ? 1 : -1;
    return levels;
}

const block_case round_trip_cases[] = {
    {"luma4_horizontal", 2, 0, 26, 26, 0},
    {"luma4_vertical", 2, 0, 10, 10, 0},
    {"luma4_diagonal", 2, 0, 0, 0, 0},
    {"luma8_horizontal", 3, 0, 24, 24, 0},
    {"luma8_vertical", 3, 0, 14, 14, 0},
    {"luma8_diagonal", 3, 0, 18, 18, 0},
    {"luma16_diagonal", 4, 0, 26, 26, 0},
    {"luma32_diagonal", 5, 0, 10, 10, 0},
    {"luma8_column_offset", 3, 0, 1, 1, 2},
    {"chroma4_horizontal", 2, 1, 26, 0, 0},
    {"chroma4_vertical", 2, 2, 10, 1, 0},
    {"chroma4_diagonal", 2, 1, 1, 26, 0},
    {"chroma4_derived_vertical", 2, 2, CHROMA_DERIVED_MODE, 8, 0},
    {"chroma8_diagonal", 3, 1, 26, 0, 0},
    {"chroma16_diagonal", 4, 2, 34, 26, 0},
};

// The coder's encode_bin slot behind a trampoline: the walk no longer
// recognises the coder and sends every bin through the slots.
void (*slot_coder_bin)(entropy_enc*, context_model*, int) = nullptr;
void code_through_slots(entropy_enc* e)
{
    slot_coder_bin = e->ops.encode_bin;
    e->ops.encode_bin = [](entropy_enc* x, context_model* c, int bin) { slot_coder_bin(x, c, bin); };
}

// Writes a run of random blocks of every kind (sparse to full, levels up to
// the int16 limits) into one substream, so that the contexts of all kinds
// adapt together, and reads them back with the test parser. The walk codes
// on the coder's registers; the same blocks coded bin by bin through the
// slots must give the same bytes.
TEST(ResidualCoding, RoundTripRecoversLevels)
{
    const double densities[] = {0.02, 0.15, 0.5, 1.0};
    const int num_cases = (int)(sizeof(round_trip_cases) / sizeof(round_trip_cases[0]));
    for (int hiding = 0; hiding < 2; hiding++) {
        SCOPED_TRACE(hiding ? "sign hiding" : "no sign hiding");
        syntax_env env(64, 64, 64, 4, 4, hiding, 27 + 7 * hiding);
        syntax_env slots(64, 64, 64, 4, 4, hiding, 27 + 7 * hiding);
        code_through_slots(slots.coder);
        rng r{(uint64_t)(hiding + 1)};
        std::vector<written_block> written;
        for (int b = 0; b < 16 * num_cases; b++) {
            // every case four times per density, in random order
            const int c = b < 4 * num_cases ? b % num_cases : r.below(num_cases);
            const block_case& bc = round_trip_cases[c];
            const cu_partition_info* t = place_block(env, bc);
            std::vector<int32_t> levels = random_levels(r, bc.log2_size, densities[b % 4], !hiding);
            if (hiding)
                make_sign_hiding_consistent(levels.data(), bc.log2_size,
                                            intra_scan_idx(bc.log2_size, bc.component, resolved_mode(bc)));
            store_levels(env, bc, levels);
            code_residual(&env.worker, env.coder, &env.ctus[0], t, bc.component, bc.a);
            const cu_partition_info* ts = place_block(slots, bc);
            store_levels(slots, bc, levels);
            code_residual(&slots.worker, slots.coder, &slots.ctus[0], ts, bc.component, bc.a);
            written.push_back({bc, levels});
        }
        expect_parsed_back(env, written, hiding);
        slots.coder->ops.encode_terminate(slots.coder, 1);
        slots.coder->ops.finish(slots.coder);
        bitstream_write_trailing_bits(&slots.bs);
        EXPECT_EQ(slots.bytes(), env.bytes());
    }
}

// A 4x4 chroma block stands for the chroma of four 4x4 luma blocks: a 4x4
// luma node codes its 8x8 parent's chroma block, reading the parent's levels.
TEST(ResidualCoding, FourByFourLumaNodeCodesParentChroma)
{
    syntax_env env(64, 64, 64);
    const cu_partition_info* parent = env.node(3, 1);   // 8x8 at (8, 0)
    const cu_partition_info* child = parent->children[3];
    ctu_info& ctu = env.ctus[0];
    for (int u = 0; u < 256; u++) {
        ctu.luma_mode[u] = 10;
        ctu.chroma_mode[u] = CHROMA_DERIVED_MODE;
        ctu.pred_depth[u] = 3;
    }
    std::vector<int32_t> levels(16, 0);
    levels[3] = 5;   // (3, 0): vertical scan
    levels[4] = -1;
    int16_t* dst = env.plane(0, 1) + 4 * parent->abs_index;
    for (int i = 0; i < 16; i++)
        dst[i] = (int16_t)levels[(size_t)i];
    code_residual(&env.worker, env.coder, &ctu, child, 1, 0);
    env.coder->ops.encode_terminate(env.coder, 1);
    env.coder->ops.finish(env.coder);
    bitstream_write_trailing_bits(&env.bs);

    const std::vector<uint8_t> bytes = env.bytes();
    test_cabac::decoder d{};
    test_cabac::init(d, bytes.data(), bytes.size());
    contexts ctx = env.initial;
    std::vector<int32_t> parsed(16);
    parse_residual(d, ctx, 2, 1, 2, 0, parsed.data(), 4);
    EXPECT_EQ(parsed, levels);
    EXPECT_EQ(test_cabac::decode_terminate(d), 1);
}

struct level_at {
    int x, y, value;
};

struct bins_case {
    const char* name;
    int log2_size;
    int mode;
    int sign_hiding;
    std::vector<level_at> levels;
    // Expected bins; a slot of -2 means "the whole sequence", otherwise only
    // the bins of that context-set slot, or (-1) the bypass bins, are compared.
    int compare_slot;
    std::vector<recorded_bin> expected;
};

std::vector<recorded_bin> bypass_string(const char* bits)
{
    std::vector<recorded_bin> r;
    for (const char* p = bits; *p; p++)
        r.push_back(bypass_bin(*p - '0'));
    return r;
}

std::vector<recorded_bin> concat(std::vector<recorded_bin> a, const std::vector<recorded_bin>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<recorded_bin> last_prefix_ones(int slot, int count, int offset, int shift)
{
    std::vector<recorded_bin> r;
    for (int i = 0; i < count; i++)
        r.push_back(ctx_bin(slot, offset + (i >> shift), 1));
    return r;
}

std::vector<recorded_bin> select(const std::vector<recorded_bin>& bins, int slot)
{
    std::vector<recorded_bin> r;
    for (const recorded_bin& b : bins)
        if (slot == -2 || (slot == -1 ? b.kind == BIN_BYPASS : b.slot == slot))
            r.push_back(b);
    return r;
}

// Diagonal 4x4 positions by scan index.
const int diag4_x[16] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3, 1, 2, 3, 2, 3, 3};
const int diag4_y[16] = {0, 1, 0, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 3, 2, 3};

std::vector<level_at> diag_levels(std::initializer_list<std::pair<int, int>> pos_value)
{
    std::vector<level_at> r;
    for (auto [k, v] : pos_value)
        r.push_back({diag4_x[k], diag4_y[k], v});
    return r;
}

std::vector<level_at> nine_ones()
{
    std::vector<level_at> r;
    for (int k = 8; k >= 1; k--)
        r.push_back({diag4_x[k], diag4_y[k], 1});
    r.push_back({0, 0, -1});   // sum 9 is odd: the hidden sign is negative
    return r;
}

std::vector<recorded_bin> greater1_run(std::initializer_list<int> models)
{
    std::vector<recorded_bin> r;
    for (int m : models)
        r.push_back(ctx_bin(CTX_COEFF_ABS_LEVEL_GREATER1_FLAG, m, 0));
    return r;
}

const int SIG = CTX_SIG_COEFF_FLAG, LX = CTX_LAST_SIG_COEFF_X_PREFIX, LY = CTX_LAST_SIG_COEFF_Y_PREFIX;
const int G1 = CTX_COEFF_ABS_LEVEL_GREATER1_FLAG, CSBF = CTX_CODED_SUB_BLOCK_FLAG;

TEST(ResidualCoding, DocumentedBinSequences)
{
    const bins_case cases[] = {
        {"single +1 at DC", 2, 0, 0, {{0, 0, 1}}, -2,
         {ctx_bin(LX, 0, 0), ctx_bin(LY, 0, 0), ctx_bin(G1, 1, 0), bypass_bin(0)}},
        {"vertical scan swaps the last position", 2, 10, 0, {{3, 0, 1}}, -2,
         concat(concat({ctx_bin(LX, 0, 0), ctx_bin(LY, 0, 1), ctx_bin(LY, 1, 1), ctx_bin(LY, 2, 1)},
                       // positions 11..0 of the vertical scan: column-major (x = k / 4, y = k % 4)
                       {ctx_bin(SIG, 8, 0), ctx_bin(SIG, 8, 0), ctx_bin(SIG, 4, 0), ctx_bin(SIG, 4, 0),
                        ctx_bin(SIG, 7, 0), ctx_bin(SIG, 6, 0), ctx_bin(SIG, 3, 0), ctx_bin(SIG, 1, 0),
                        ctx_bin(SIG, 7, 0), ctx_bin(SIG, 6, 0), ctx_bin(SIG, 2, 0), ctx_bin(SIG, 0, 0)}),
                {ctx_bin(G1, 1, 0), bypass_bin(0)})},
        {"32x32 last at (31, 31): no closing prefix bin, 3-bin suffixes", 5, 0, 0, {{31, 31, 1}}, -1,
         concat(bypass_string("111111"), bypass_string("0"))},
        {"32x32 last at (31, 31): x prefix", 5, 0, 0, {{31, 31, 1}}, LX, last_prefix_ones(LX, 9, 10, 1)},
        {"32x32 last at (31, 31): y prefix", 5, 0, 0, {{31, 31, 1}}, LY, last_prefix_ones(LY, 9, 10, 1)},
        {"Rice parameter rises after a remaining level of 4", 2, 0, 0, diag_levels({{1, 7}, {0, 5}}), -1,
         bypass_string("00" "111100" "101")},
        {"nine ones: eight greater1 flags", 2, 0, 1, nine_ones(), G1, greater1_run({1, 2, 3, 3, 3, 3, 3, 3})},
        {"nine ones with hiding: eight signs, remaining 0", 2, 0, 1, nine_ones(), -1, bypass_string("000000000")},
        {"nine ones without hiding: nine signs, remaining 0", 2, 0, 0, nine_ones(), -1,
         bypass_string("0000000010")},
        {"span of 4 hides a sign", 2, 0, 1, diag_levels({{5, 1}, {1, 1}}), -1, bypass_string("0")},
        {"span of 3 hides none", 2, 0, 1, diag_levels({{4, 1}, {1, 1}}), -1, bypass_string("00")},
        {"hiding off keeps every sign", 2, 0, 0, diag_levels({{5, 1}, {1, -1}}), -1, bypass_string("01")},
        // 8x8 diagonal: groups TL, BL, TR, BR. Last at TR's first position, BL
        // holds only its first position, TL is empty.
        {"middle group's only coefficient at its first position", 3, 0, 0, {{4, 0, 1}, {0, 4, 2}}, CSBF,
         {ctx_bin(CSBF, 0, 1)}},
        {"all zero writes nothing", 2, 0, 0, {}, -2, {}},
    };
    for (const bins_case& c : cases) {
        SCOPED_TRACE(c.name);
        syntax_env env(64, 64, 64, 4, 4, c.sign_hiding);
        const block_case bc{c.name, c.log2_size, 0, c.mode, c.mode, 0};
        const cu_partition_info* t = place_block(env, bc);
        const int n = 1 << c.log2_size;
        std::vector<int32_t> levels((size_t)n * n, 0);
        for (const level_at& l : c.levels)
            levels[(size_t)(l.y * n + l.x)] = l.value;
        store_levels(env, bc, levels);
        bin_recorder rec;
        code_residual(&env.worker, rec.e, &env.ctus[0], t, 0, 0);
        EXPECT_EQ(select(rec.bins, c.compare_slot), c.expected);
    }
}

TEST(ResidualCoding, MiddleGroupFirstPositionIsInferred)
{
    syntax_env env(64, 64, 64);
    const block_case bc{"8x8", 3, 0, 0, 0, 0};
    const cu_partition_info* t = place_block(env, bc);
    std::vector<int32_t> levels(64, 0);
    levels[0 * 8 + 4] = 1;   // TR group, first position: the last coefficient
    levels[4 * 8 + 0] = 2;   // BL group, first position
    store_levels(env, bc, levels);
    bin_recorder rec;
    code_residual(&env.worker, rec.e, &env.ctus[0], t, 0, 0);
    // TR: nothing below the last position; BL: positions 15..1 (0 inferred);
    // TL: all 16, its coded_sub_block_flag being inferred.
    EXPECT_EQ(rec.of_slot(SIG).size(), 15u + 16u);
}

TEST(ResidualCoding, CoeffAbsLevelRemainingBins)
{
    struct {
        int rice;
        uint32_t value;
        const char* bins;
    } const cases[] = {
        {0, 0, "0"},
        {0, 2, "110"},
        {0, 3, "1110"},
        {0, 4, "111100"},
        {1, 5, "1101"},
        {1, 6, "11100"},
        {1, 8, "1111000"},
        {0, 7, "11111001"},
        {4, 47, "1101111"},
        {4, 48, "11100000"},
        {2, 11, "11011"},
        {0, 32767 - 3, "11111111111111111" "0" "11111111111010"},
        {4, 32767 - 1, "1111111111111" "0" "11111111011110"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rice) + " / " + std::to_string(c.value));
        bin_recorder rec;
        code_coeff_abs_level_remaining(rec.e, c.value, c.rice);
        EXPECT_EQ(rec.bins, bypass_string(c.bins));
    }
}

TEST(ResidualCoding, SigCtxOfDocumentedPositions)
{
    struct {
        int pattern, kind, x, y, log2, component, expected;
    } const cases[] = {
        {0, SCAN_DIAGONAL, 0, 0, 4, 0, 0},   // DC
        {3, SCAN_DIAGONAL, 3, 3, 2, 0, 8},   // 4x4: ctxIdxMap
        {0, SCAN_DIAGONAL, 1, 0, 3, 0, 10},  // 8x8 diagonal, first group
        {0, SCAN_HORIZONTAL, 1, 0, 3, 0, 16},
        {1, SCAN_DIAGONAL, 4, 1, 3, 0, 9 + 3 + 1},
        {2, SCAN_DIAGONAL, 5, 5, 4, 0, 21 + 3 + 1},
        {3, SCAN_DIAGONAL, 7, 7, 5, 0, 21 + 3 + 2},
        {0, SCAN_DIAGONAL, 2, 1, 3, 1, 9 + 0},
        {0, SCAN_DIAGONAL, 4, 4, 4, 2, 12 + 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sig_ctx(c.pattern, c.kind, c.x, c.y, c.log2, c.component), c.expected)
            << c.x << "," << c.y << " log2 " << c.log2;
}

// RDOQ takes a group's sig_coeff_flag contexts in scan order from
// group_sig_contexts: they must be sig_ctx's for every size, component,
// kind, neighbour pattern and for the DC group and a later one.
TEST(ResidualCoding, GroupContextsFollowSigCtx)
{
    coding_tables tables{};
    tables_create(&tables);
    for (int log2n = 2; log2n <= 5; log2n++)
        for (int component = 0; component < 2; component++)
            for (int kind = SCAN_HORIZONTAL; kind <= SCAN_DIAGONAL; kind++)
                for (int pattern = 0; pattern < 4; pattern++)
                    for (int i = 0; i < (log2n == 2 ? 1 : 2); i++) {
                        const uint32_t* scan4 = tables.coef_scan[kind][1];
                        uint8_t ctx[16];
                        group_sig_contexts(ctx, pattern, i, kind, log2n, component == 0);
                        // Group i = 1 stands at column 1, row 0 of groups.
                        for (int j = 0; j < 16; j++) {
                            const int x = 4 * i + (int)(scan4[j] & 3), y = (int)(scan4[j] >> 2);
                            ASSERT_EQ(ctx[j], sig_ctx(log2n == 2 ? 0 : pattern, kind, x, y, log2n, component))
                                << "log2 " << log2n << " component " << component << " kind " << kind
                                << " pattern " << pattern << " group " << i << " position " << j;
                        }
                    }
    tables_free(&tables);
}

} // namespace

namespace {

// The residual syntax has one statement (the walk in residual_coding.cpp)
// that the coder, the estimator, RDOQ's pricing and the transform-skip
// choice run through different back ends. Here each back end prices the same
// blocks from the same context states: the bins the coder sends through its
// slots, priced one by one from bin_cost, must cost exactly what the
// estimator adds up and what residual_rate gives from the coder's states,
// priced at each model's state before the block they must cost what
// price_residual_block_static gives, and the estimator's models must end
// where the coder's do. Then every block is written and read
// back, transform_skip_flag included.
struct agreement_setup {
    block_case bc;
    int hiding;
    int transform_skip;   // -1: the PPS disallows it, else the block's flag
};

const agreement_setup AGREEMENT_SETUPS[] = {
    {{"luma4 diagonal", 2, 0, 0, 0, 0}, 0, -1},
    {{"luma4 horizontal, skipped", 2, 0, 26, 26, 0}, 1, 1},
    {{"luma4 vertical, not skipped", 2, 0, 10, 10, 0}, 1, 0},
    {{"luma8 vertical", 3, 0, 10, 10, 0}, 1, -1},
    {{"luma8 diagonal, skip allowed", 3, 0, 18, 18, 0}, 0, 0},
    {{"luma16 diagonal", 4, 0, 1, 1, 0}, 1, -1},
    {{"luma32 diagonal", 5, 0, 30, 30, 0}, 0, -1},
    {{"chroma4 horizontal, skipped", 2, 1, 26, 0, 0}, 1, 1},
    {{"chroma4 derived vertical, not skipped", 2, 2, CHROMA_DERIVED_MODE, 10, 0}, 0, 0},
    {{"chroma8 diagonal", 3, 1, 0, 0, 0}, 1, -1},
    {{"chroma16 diagonal", 4, 2, 34, 26, 0}, 0, -1},
};

struct level_pattern {
    const char* name;
    std::vector<int32_t> (*make)(rng& r, int log2_size);
};

std::vector<int32_t> with_density(rng& r, int log2_size, double density)
{
    return random_levels(r, log2_size, density, false);
}

const level_pattern LEVEL_PATTERNS[] = {
    {"one level at DC", [](rng& r, int log2_size) {
         std::vector<int32_t> v((size_t)1 << (2 * log2_size), 0);
         v[0] = r.chance(0.5) ? 1 : -3;
         return v;
     }},
    {"last at the far corner", [](rng& r, int log2_size) {
         std::vector<int32_t> v((size_t)1 << (2 * log2_size), 0);
         v.back() = 1 + r.below(40);
         v[1] = -1;
         return v;
     }},
    {"sparse", [](rng& r, int log2_size) { return with_density(r, log2_size, 0.05); }},
    {"half", [](rng& r, int log2_size) { return with_density(r, log2_size, 0.5); }},
    {"full", [](rng& r, int log2_size) { return with_density(r, log2_size, 1.0); }},
    {"large levels: escapes and Rice steps", [](rng& r, int log2_size) {
         std::vector<int32_t> v((size_t)1 << (2 * log2_size), 0);
         for (size_t i = 0; i < v.size(); i += 3)
             v[i] = (r.chance(0.5) ? -1 : 1) * (1 + r.below(3000));
         return v;
     }},
    {"only the first row", [](rng& r, int log2_size) {
         std::vector<int32_t> v((size_t)1 << (2 * log2_size), 0);
         for (int x = 0; x < (1 << log2_size); x++)
             v[(size_t)x] = r.below(3) - 1;
         v[0] = 2;
         return v;
     }},
};

residual_block residual_block_of(syntax_env& env, const std::vector<int16_t>& levels, const block_case& bc, int flag)
{
    residual_block b;
    b.level = levels.data();
    b.log2n = bc.log2_size;
    b.kind = get_scan_index(1, bc.component == 0, 1 << bc.log2_size, bc.mode, bc.luma_mode);
    b.component = bc.component;
    b.hiding = env.pps.sign_data_hiding_enabled_flag;
    b.transform_skip = flag;
    b.group_flag = env.worker.byte_scratch;
    residual_block_scans(&b, &env.enc->tables);
    return b;
}

void mark_transform_skip(syntax_env& env, const cu_partition_info* t, int component, int flag)
{
    ctu_info& ctu = env.ctus[0];
    uint8_t* cbf = component == 0 ? ctu.cbf_y : component == 1 ? ctu.cbf_u : ctu.cbf_v;
    for (int u = 0; u < t->num_part_in_cu; u++)
        cbf[t->abs_index + u] = (uint8_t)(flag > 0 ? CBF_TRANSFORM_SKIP : 0);
}

uint64_t models_hash(const entropy_enc* e)
{
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
        h = (h ^ e->contexts[i].state) * 1099511628211ull;
    return h;
}

} // namespace

TEST(ResidualCoding, CoderEstimatorAndPricingAgree)
{
    for (int skip_allowed = 0; skip_allowed < 2; skip_allowed++)
        for (int hiding = 0; hiding < 2; hiding++) {
            SCOPED_TRACE(testing::Message() << (skip_allowed ? "transform skip allowed" : "no transform skip")
                                            << (hiding ? ", sign hiding" : ""));
            syntax_env env(64, 64, 64, 4, 4, hiding, 30);
            env.pps.transform_skip_enabled_flag = skip_allowed;
            rng r{(uint64_t)(11 + 2 * skip_allowed + hiding)};
            std::vector<written_block> written;
            for (const agreement_setup& s : AGREEMENT_SETUPS) {
                if ((s.transform_skip >= 0) != (skip_allowed != 0) || s.hiding != hiding)
                    continue;
                for (const level_pattern& p : LEVEL_PATTERNS) {
                    const block_case& bc = s.bc;
                    SCOPED_TRACE(testing::Message() << bc.name << ", " << p.name);
                    const cu_partition_info* t = place_block(env, bc);
                    std::vector<int32_t> levels = p.make(r, bc.log2_size);
                    if (hiding)
                        make_sign_hiding_consistent(levels.data(), bc.log2_size,
                                                    intra_scan_idx(bc.log2_size, bc.component, resolved_mode(bc)));
                    store_levels(env, bc, levels);
                    mark_transform_skip(env, t, bc.component, s.transform_skip);
                    const int flag = bc.log2_size == 2 ? s.transform_skip : -1;

                    bin_recorder rec(bin_cost);
                    ctx_copy_all(env.coder, rec.e);
                    code_residual(&env.worker, rec.e, &env.ctus[0], t, bc.component, 0);
                    if (flag >= 0) {
                        EXPECT_EQ(rec.bins.front(), ctx_bin(CTX_TRANSFORM_SKIP_FLAG, bc.component ? 1 : 0, flag));
                    }

                    ctx_copy_all(env.coder, env.estimator);
                    env.estimator->coder->frac_bits = 0;
                    code_residual(&env.worker, env.estimator, &env.ctus[0], t, bc.component, 0);
                    EXPECT_EQ(env.estimator->coder->frac_bits, rec.cost);
                    EXPECT_EQ(models_hash(env.estimator), models_hash(rec.e));

                    const std::vector<int16_t> lv(levels.begin(), levels.end());
                    // The static pricing: the same bins, each at its model's
                    // state before the block.
                    uint64_t frozen = 0;
                    for (const recorded_bin& bin : rec.bins)
                        frozen += bin.kind == BIN_BYPASS
                                      ? 32768u
                                      : bin_cost[env.coder->ctx_sets[bin.slot].models[bin.model].state ^ bin.value];
                    EXPECT_EQ(price_residual_block_static(residual_models_of(env.coder, bc.component == 0),
                                                          residual_block_of(env, lv, bc, flag)),
                              frozen);

                    const int kind = get_scan_index(1, bc.component == 0, 1 << bc.log2_size, bc.mode, bc.luma_mode);
                    EXPECT_EQ(residual_rate(&env.worker, lv.data(), bc.log2_size, bc.component, kind, flag), rec.cost);

                    code_residual(&env.worker, env.coder, &env.ctus[0], t, bc.component, 0);
                    written.push_back({bc, levels, skip_allowed && bc.log2_size == 2 ? flag : -1});
                }
            }
            expect_parsed_back(env, written, hiding);
        }
}

namespace {

// One 128x128 luma picture of a lavfi source, or nothing when ffmpeg is
// missing.
std::vector<uint8_t> lavfi_picture(const char* source)
{
    const std::string cmd = std::string("ffmpeg -v error -f lavfi -i ") + source +
                            "=size=128x128:rate=1 -frames:v 1 -pix_fmt gray -f rawvideo - 2>/dev/null";
    std::vector<uint8_t> y(128 * 128);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return {};
    const size_t got = fread(y.data(), 1, y.size(), p);
    pclose(p);
    if (got != y.size())
        return {};
    return y;
}

} // namespace

// The fast estimate ranks candidates instead of the estimator; here both
// price the same real blocks: every block of three lavfi pictures at each
// size, less the DC prediction from its neighbours (what an intra predictor
// leaves, roughly), transformed and rounded at three QPs, priced from the
// contexts of a new slice at that QP. Over each size and component the fast
// estimate's total stays within 15 % of the estimator's (it runs at 0.88 to
// 1.13), its mean error per block below 12 % for luma (0.05 to 0.11) and 20 %
// for chroma (0.12 to 0.18), and of two blocks in a row whose rates differ by
// a fifth or more it names the dearer one 93 % of the time or more (0.95 to
// 1); it is exactly 0 for blocks without levels. The pictures' blocks stand
// in for chroma too.
TEST(ResidualCoding, FastEstimateStaysNearTheEstimatorOnRealBlocks)
{
    std::vector<std::vector<uint8_t>> pictures;
    for (const char* source : {"testsrc2", "mandelbrot", "smptehdbars"}) {
        pictures.push_back(lavfi_picture(source));
        if (pictures.back().empty())
            GTEST_SKIP() << "ffmpeg with lavfi is needed for the pictures";
    }
    for (const int qp : {22, 32, 37}) {
        syntax_env env(64, 64, 64, 4, 4, 1, qp);
        env.worker.bit_depth = 8;
        frame_ctx frame{};
        frame.cur_slice.slice_type = SLICE_I;
        env.worker.frame = &frame;
        env.worker.cur_slice = &frame.cur_slice;
        ctu_info& ctu = env.ctus[0];
        ctu.qp = qp;
        ctu.qp_div6 = qp / 6;
        ctu.qp_mod6 = qp % 6;
        for (int component = 0; component < 2; component++)
            for (int log2n = 2; log2n <= (component ? 4 : 5); log2n++) {
                SCOPED_TRACE(testing::Message() << "QP " << qp << ", component " << component << ", "
                                                << (1 << log2n) << "x" << (1 << log2n));
                const int n = 1 << log2n;
                const int depth = (component ? 5 : 6) - log2n;
                const int kind = get_scan_index(1, component == 0, n, 0, 0);
                double total_exact = 0, total_fast = 0, error = 0;
                int blocks = 0, pairs = 0, agreeing = 0;
                uint32_t previous_exact = 0, previous_fast = 0;
                std::vector<int16_t> residual((size_t)n * n), coeffs((size_t)n * n), scratch((size_t)n * n),
                    levels((size_t)n * n);
                for (const std::vector<uint8_t>& y : pictures)
                    for (int by = n; by + n <= 128; by += n)
                        for (int bx = n; bx + n <= 128; bx += n) {
                            int dc = 0;
                            for (int i = 0; i < n; i++)
                                dc += y[(size_t)((by - 1) * 128 + bx + i)] + y[(size_t)((by + i) * 128 + bx - 1)];
                            dc = (dc + n) / (2 * n);
                            for (int j = 0; j < n; j++)
                                for (int i = 0; i < n; i++)
                                    residual[(size_t)(j * n + i)] = (int16_t)(y[(size_t)((by + j) * 128 + bx + i)] - dc);
                            fwd_transform(8, residual.data(), coeffs.data(), n, n, n, log2n, log2n,
                                          (uint16_t)(component ? CHROMA_TRANSFORM_MODE : 0), scratch.data());
                            int sum = 0;
                            quantize(&env.worker, &ctu, coeffs.data(), levels.data(), kind, depth, component, 0, 1,
                                     &sum, n);
                            residual_block b;
                            b.level = levels.data();
                            b.log2n = log2n;
                            b.kind = kind;
                            b.component = component;
                            b.hiding = 1;
                            b.transform_skip = -1;
                            b.group_flag = env.worker.byte_scratch;
                            residual_block_scans(&b, &env.enc->tables);
                            const uint32_t fast = fast_residual_bits(residual_models_of(env.coder, component == 0), b);
                            if (sum == 0) {
                                EXPECT_EQ(fast, 0u);
                                continue;
                            }
                            residual_model_copy mc;
                            int32_t bins;
                            const uint32_t exact =
                                price_residual_block(copy_residual_models(env.coder, component == 0, &mc), b, &bins);
                            total_exact += exact;
                            total_fast += fast;
                            error += std::fabs((double)fast - exact) / exact;
                            blocks++;
                            // Ranking: of two blocks whose rates differ by a
                            // fifth or more, the estimate names the dearer one.
                            if (exact > 1.2 * previous_exact || previous_exact > 1.2 * exact) {
                                pairs++;
                                agreeing += (exact > previous_exact) == (fast > previous_fast);
                            }
                            previous_exact = exact;
                            previous_fast = fast;
                        }
                ASSERT_GT(blocks, 20);
                EXPECT_NEAR(total_fast / total_exact, 1.0, 0.15);
                EXPECT_LT(error / blocks, component ? 0.20 : 0.12);
                EXPECT_GT(agreeing, 0.93 * pairs);
            }
    }
}

// The memo of the last position's prices must answer as a fresh pricing does
// after any model the block's size and component read has moved, and keep
// one size's or component's prices apart from another's.
TEST(ResidualCoding, LastPrefixMemoFollowsTheStates)
{
    entropy_enc* coder = entropy_create(ENTROPY_CODER);
    ctx_init_slice(coder, 2, 32);
    last_prefix_memo memo;
    struct {
        int component, log2n;
    } const cases[] = {{0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 2}, {1, 3}, {1, 4}, {2, 3}};
    for (int round = 0; round < 2; round++)
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "component " << c.component << ", 1 << " << c.log2n);
            const residual_models m = residual_models_of(coder, c.component == 0);
            last_pos_prices fresh, memoised;
            price_last_prefixes(m, c.log2n, c.component, SCAN_VERTICAL, &fresh);
            price_last_prefixes_memo(&memo, m, c.log2n, c.component, SCAN_VERTICAL, &memoised);
            for (int v = 0; v <= last_group_idx[(1 << c.log2n) - 1]; v++) {
                EXPECT_EQ(memoised.prefix[0][v], fresh.prefix[0][v]);
                EXPECT_EQ(memoised.prefix[1][v], fresh.prefix[1][v]);
            }
            EXPECT_EQ(memoised.transposed, 1);
            // The next round's pricing reads a moved model of each coordinate:
            // the closing zero of the largest prefix but one.
            int offset, shift;
            last_prefix_contexts(c.log2n, c.component, &offset, &shift);
            const int model = offset + ((last_group_idx[(1 << c.log2n) - 1] - 1) >> shift);
            m.last_x[model].state = (uint8_t)((m.last_x[model].state + 6) & 127);
            m.last_y[model].state = (uint8_t)((m.last_y[model].state + 10) & 127);
        }
    entropy_release(coder);
}
