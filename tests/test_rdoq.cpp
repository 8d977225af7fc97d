// Rate-distortion optimised quantisation: on a table of random and
// structured residual blocks at every size, both components, several QPs and
// scan kinds, with and without sign hiding, the chosen levels are never worse
// in D + lambda R than rounding's, with D the squared error of the dequantised
// coefficients in sample units and R the residual coder's bits on the
// estimator from the coder's current context states; over the whole table
// they are also better with D measured on the reconstructed residual (block by
// block that D also carries the rounding of the inverse transform, which no
// choice of levels controls). Every block the coder writes is read back by the
// test parser with the same levels.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "syntax_parser.h"

#include "encoder/config.h"
#include "encoder/kernel_table.h"
#include "entropy/residual_coding.h"
#include "transform/quant.h"
#include "transform/rdoq.h"
#include "transform/transform.h"

using namespace nuvex;

using namespace test_syntax;

namespace {

struct residual_pattern {
    const char* name;
    std::function<int(rng&, int x, int y, int n)> f;
};

int noise(rng& r, int amplitude)
{
    return r.below(2 * amplitude + 1) - amplitude;
}

const residual_pattern PATTERNS[] = {
    {"uniform noise 255", [](rng& r, int, int, int) { return noise(r, 255); }},
    {"uniform noise 12", [](rng& r, int, int, int) { return noise(r, 12); }},
    {"low noise 3", [](rng& r, int, int, int) { return noise(r, 3); }},
    // What intra prediction leaves on real pictures: a slope the predictor
    // missed, an edge, a texture, each with a little noise.
    {"ramp", [](rng& r, int x, int y, int n) { return (3 * x - 2 * y) * 16 / n + noise(r, 2); }},
    {"edge", [](rng& r, int x, int y, int) { return (x > y + 1 ? 40 : -25) + noise(r, 4); }},
    {"texture",
     [](rng& r, int x, int y, int) { return (int)(30 * std::sin(x * 1.3) * std::cos(y * 0.7)) + noise(r, 6); }},
    {"one corner", [](rng& r, int x, int y, int n) { return x >= n - 2 && y >= n - 2 ? 90 : noise(r, 1); }},
};

struct block_setup {
    block_case bc;
    int qp;
};

const block_setup SETUPS[] = {
    {{"luma4 dst diagonal", 2, 0, 0, 0, 0}, 22},
    {{"luma4 dst horizontal", 2, 0, 26, 26, 0}, 37},
    {{"luma8 vertical", 3, 0, 10, 10, 0}, 27},
    {{"luma8 diagonal", 3, 0, 18, 18, 0}, 32},
    {{"luma16 diagonal", 4, 0, 1, 1, 0}, 22},
    {{"luma32 diagonal", 5, 0, 30, 30, 0}, 37},
    {{"luma32 diagonal qp 4", 5, 0, 3, 3, 0}, 4},
    {{"chroma4 horizontal", 2, 1, 26, 0, 0}, 27},
    {{"chroma8 derived vertical", 3, 2, CHROMA_DERIVED_MODE, 10, 0}, 32},
    {{"chroma16 diagonal", 4, 1, 0, 0, 0}, 22},
};

int chroma_qp_of(int qp)
{
    static const int map[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
    return qp < 30 ? qp : qp > 43 ? qp - 6 : map[qp - 30];
}

// Squared error of the dequantised coefficients, in sample units (the
// transforms scale by 2^(15 - 8 - log2 n)).
double coefficient_error(syntax_env& env, const std::vector<int16_t>& coeffs, const int16_t* levels, int depth,
                         int component, int n)
{
    std::vector<int16_t> back((size_t)n * n);
    dequantize(&env.worker, &env.ctus[0], levels, back.data(), depth, component, 1, n);
    double d = 0;
    for (size_t i = 0; i < back.size(); i++)
        d += (double)(back[i] - coeffs[i]) * (back[i] - coeffs[i]);
    const int shift = 7 - log2_of(n);
    return d / (double)(1 << (2 * shift));
}

// Squared error of the residual reconstructed from levels.
double reconstruction_error(syntax_env& env, const std::vector<int16_t>& residual, const int16_t* levels,
                            int depth, int component, int n)
{
    std::vector<int16_t> coeffs((size_t)n * n), back((size_t)n * n), scratch((size_t)n * n);
    dequantize(&env.worker, &env.ctus[0], levels, coeffs.data(), depth, component, 1, n);
    inv_transform(8, back.data(), coeffs.data(), n, n, n, component ? CHROMA_TRANSFORM_MODE : 0, scratch.data());
    double d = 0;
    for (size_t i = 0; i < back.size(); i++)
        d += (double)(back[i] - residual[i]) * (back[i] - residual[i]);
    return d;
}

// Bits of the block's residual_coding() on the estimator, from the coder's
// current context states.
double residual_bits(syntax_env& env, const cu_partition_info* t, const block_case& bc,
                     const std::vector<int16_t>& levels)
{
    store_levels(env, bc, std::vector<int32_t>(levels.begin(), levels.end()));
    ctx_copy_all(env.coder, env.estimator);
    env.estimator->coder->frac_bits = 0;
    code_residual(&env.worker, env.estimator, &env.ctus[0], t, bc.component, 0);
    return env.estimator->coder->frac_bits / 32768.0;
}

// One block of the table: the pattern's residual at the set-up's size,
// transformed, the CTU at the set-up's QP and the block placed in the maps.
struct table_block {
    std::vector<int16_t> residual, coeffs;
    const cu_partition_info* t;
    int n, depth, scan;
    double lambda;
};

table_block make_block(syntax_env& env, const block_setup& s, const residual_pattern& p, rng& r)
{
    const block_case& bc = s.bc;
    table_block b;
    b.n = 1 << bc.log2_size;
    const int n = b.n;
    b.depth = (bc.component ? 5 : 6) - bc.log2_size;
    const int qp = bc.component ? chroma_qp_of(s.qp) : s.qp;
    ctu_info& ctu = env.ctus[0];
    ctu.qp = qp;
    ctu.qp_div6 = qp / 6;
    ctu.qp_mod6 = qp % 6;
    double sqrt_lambda;
    compute_lambda(s.qp, 0, &b.lambda, &sqrt_lambda);
    b.residual.resize((size_t)n * n);
    b.coeffs.resize((size_t)n * n);
    std::vector<int16_t> scratch((size_t)n * n);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            b.residual[(size_t)(y * n + x)] = (int16_t)std::clamp(p.f(r, x, y, n), -255, 255);
    fwd_transform(8, b.residual.data(), b.coeffs.data(), n, n, n, bc.log2_size, bc.log2_size,
                  (uint16_t)(bc.component ? CHROMA_TRANSFORM_MODE : 0), scratch.data());
    b.t = place_block(env, bc);
    b.scan = get_scan_index(1, bc.component == 0, n, resolved_mode(bc), 0);
    return b;
}

void set_up_intra(syntax_env& env, frame_ctx* frame)
{
    env.worker.bit_depth = 8;
    frame->cur_slice.slice_type = SLICE_I;
    env.worker.frame = frame;
    env.worker.cur_slice = &frame->cur_slice;
    kernels_install_portable(&env.enc->kernels);
    env.worker.kernels = &env.enc->kernels;
}

} // namespace

TEST(Rdoq, NeverWorseThanRoundingAndAlwaysParsable)
{
    for (int hiding = 0; hiding < 2; hiding++)
        {
            SCOPED_TRACE(hiding ? "sign hiding" : "no sign hiding");
            syntax_env env(64, 64, 64, 4, 4, hiding, 32);
            frame_ctx frame{};
            set_up_intra(env, &frame);
            rng r{(uint64_t)(7 + hiding)};
            std::vector<written_block> written;
            double total_rounded = 0, total_optimised = 0;
            for (int round = 0; round < 3; round++)
                for (const block_setup& s : SETUPS)
                    for (const residual_pattern& p : PATTERNS) {
                        const block_case& bc = s.bc;
                        SCOPED_TRACE(testing::Message() << bc.name << ", QP " << s.qp << ", " << p.name << ", round "
                                                        << round);
                        const table_block b = make_block(env, s, p, r);
                        const int n = b.n, depth = b.depth, scan = b.scan;
                        const double lambda = b.lambda;
                        const std::vector<int16_t>& residual = b.residual;
                        const std::vector<int16_t>& coeffs = b.coeffs;
                        const cu_partition_info* t = b.t;
                        ctu_info& ctu = env.ctus[0];
                        std::vector<int16_t> rounded((size_t)n * n), optimised((size_t)n * n);
                        int sum_rounded = 0, sum_optimised = 0;
                        quantize(&env.worker, &ctu, coeffs.data(), rounded.data(), scan, depth, bc.component, 0, 1,
                                 &sum_rounded, n);
                        quantize_rdoq(&env.worker, &ctu, coeffs.data(), optimised.data(), scan, depth,
                                      bc.component, &sum_optimised, n, lambda);
                        int sum_abs = 0;
                        for (int16_t v : optimised)
                            sum_abs += std::abs(v);
                        // The sum before sign hiding, which moves it by at most one per group.
                        EXPECT_LE(std::abs(sum_abs - sum_optimised), n * n / 16);
                        EXPECT_EQ(sum_optimised == 0, sum_abs == 0);

                        const double r_rounded = residual_bits(env, t, bc, rounded);
                        const double r_optimised = residual_bits(env, t, bc, optimised);
                        EXPECT_LE(coefficient_error(env, coeffs, optimised.data(), depth, bc.component, n) +
                                      lambda * r_optimised,
                                  coefficient_error(env, coeffs, rounded.data(), depth, bc.component, n) +
                                      lambda * r_rounded + 1e-6);
                        total_rounded += reconstruction_error(env, residual, rounded.data(), depth, bc.component, n) +
                                         lambda * r_rounded;
                        total_optimised +=
                            reconstruction_error(env, residual, optimised.data(), depth, bc.component, n) +
                            lambda * r_optimised;

                        // Written for real: the contexts move on as in a picture.
                        std::vector<int32_t> levels(optimised.begin(), optimised.end());
                        store_levels(env, bc, levels);
                        code_residual(&env.worker, env.coder, &ctu, t, bc.component, 0);
                        if (sum_abs)
                            written.push_back({bc, levels});
                    }
            EXPECT_LT(total_optimised, 0.97 * total_rounded);
            expect_parsed_back(env, written, hiding);
        }
}

// The rdoq_rate setting: the rate quantize_rdoq reports for its levels
// against the estimator's walk of them from the same context states. Where
// the search's levels were priced again against rounding's the walk's rate
// comes back; else (and always with rdoq_fast) the search's own, which
// prices every level from the states as the block began: on real pictures'
// blocks (sparse, mostly) measured at about 3 % from the walk, but on this
// table's dense noise, where sig_coeff_flag's contexts move far within the
// block, up to 1.8 times the walk.
TEST(Rdoq, ReportedRateNearTheWalk)
{
    struct rate_case {
        int hiding, rdoq_fast;
        double block_error;                // a block's bound: 4 bits and this part of its walk
        double max_mean_error, max_bias;   // over the table, parts of the walk's total
    };
    const rate_case cases[] = {
        {0, 0, 0.05, 0.005, 0.005}, {1, 0, 0.05, 0.005, 0.005}, {0, 1, 1.0, 0.15, 0.15}, {1, 1, 1.0, 0.15, 0.15}};
    for (const rate_case& rc : cases) {
        SCOPED_TRACE(testing::Message() << "sign hiding " << rc.hiding << ", rdoq_fast " << rc.rdoq_fast);
        syntax_env env(64, 64, 64, 4, 4, rc.hiding, 32);
        frame_ctx frame{};
        set_up_intra(env, &frame);
        env.worker.rdoq_rate = 1;
        env.worker.rdoq_fast = rc.rdoq_fast;
        rng r{(uint64_t)(11 + rc.hiding)};
        double walk_total = 0, error_total = 0, bias_total = 0;
        for (int round = 0; round < 3; round++)
            for (const block_setup& s : SETUPS)
                for (const residual_pattern& p : PATTERNS) {
                    SCOPED_TRACE(testing::Message() << s.bc.name << ", QP " << s.qp << ", " << p.name);
                    const table_block b = make_block(env, s, p, r);
                    std::vector<int16_t> levels((size_t)b.n * b.n);
                    int sum = 0;
                    const bool exact = quantize_rdoq(&env.worker, &env.ctus[0], b.coeffs.data(), levels.data(),
                                                     b.scan, b.depth, s.bc.component, &sum, b.n, b.lambda);
                    const double reported = env.worker.rdoq_bits / 32768.0;
                    const double walk = residual_bits(env, b.t, s.bc, levels);
                    // Only a rate priced again is said to be the walk's.
                    EXPECT_TRUE(!exact || (rc.rdoq_fast == 0 && reported == walk));
                    if (sum == 0) {
                        EXPECT_EQ(env.worker.rdoq_bits, 0);
                        continue;
                    }
                    EXPECT_NEAR(reported, walk, 4.0 + rc.block_error * walk);
                    walk_total += walk;
                    error_total += std::fabs(reported - walk);
                    bias_total += reported - walk;
                    // Written for real: the next blocks start from moved contexts.
                    store_levels(env, s.bc, std::vector<int32_t>(levels.begin(), levels.end()));
                    code_residual(&env.worker, env.coder, &env.ctus[0], b.t, s.bc.component, 0);
                }
        ASSERT_GT(walk_total, 0);
        EXPECT_LE(error_total / walk_total, rc.max_mean_error);
        EXPECT_LE(std::fabs(bias_total) / walk_total, rc.max_bias);
    }
}

// rdoq_fast 2 and 3: a block the rounding quantiser leaves empty (and under
// 3 one it leaves with a single level of 1) is taken as rounded without a
// search; every other block gets the search's levels and rate of rdoq_fast 1.
TEST(Rdoq, SparseBlocksSettledByRounding)
{
    for (int setting : {RDOQ_FAST_SKIP_EMPTY, RDOQ_FAST_SKIP_SINGLE}) {
        SCOPED_TRACE(testing::Message() << "rdoq_fast " << setting);
        syntax_env env(64, 64, 64, 4, 4, 1, 32);
        frame_ctx frame{};
        set_up_intra(env, &frame);
        rng r{23};
        int empty = 0, single = 0, searched = 0, single_above_one = 0;
        for (int round = 0; round < 3; round++)
            for (const block_setup& s : SETUPS)
                for (const residual_pattern& p : PATTERNS) {
                    SCOPED_TRACE(testing::Message() << s.bc.name << ", QP " << s.qp << ", " << p.name);
                    table_block b = make_block(env, s, p, r);
                    const size_t nn = (size_t)b.n * b.n;
                    // Every other round keeps only the block's largest
                    // coefficient: single levels of 1 and above.
                    if (round == 1) {
                        size_t top = 0;
                        for (size_t i = 0; i < nn; i++)
                            top = std::abs(b.coeffs[i]) > std::abs(b.coeffs[top]) ? i : top;
                        for (size_t i = 0; i < nn; i++)
                            b.coeffs[i] = i == top ? b.coeffs[i] : 0;
                    }
                    std::vector<int16_t> rounded(nn), search(nn), got(nn);
                    int sum_rounded = 0, sum_search = 0, sum_got = 0;
                    quantize(&env.worker, &env.ctus[0], b.coeffs.data(), rounded.data(), b.scan, b.depth,
                             s.bc.component, 0, 1, &sum_rounded, b.n);
                    env.worker.rdoq_fast = RDOQ_FAST_KEPT;
                    quantize_rdoq(&env.worker, &env.ctus[0], b.coeffs.data(), search.data(), b.scan, b.depth,
                                  s.bc.component, &sum_search, b.n, b.lambda);
                    const int32_t search_bits = env.worker.rdoq_bits;
                    env.worker.rdoq_fast = setting;
                    quantize_rdoq(&env.worker, &env.ctus[0], b.coeffs.data(), got.data(), b.scan, b.depth,
                                  s.bc.component, &sum_got, b.n, b.lambda);
                    const bool one_level = sum_rounded == 1;
                    single_above_one += round == 1 && sum_rounded > 1;
                    if (sum_rounded == 0 || (one_level && setting == RDOQ_FAST_SKIP_SINGLE)) {
                        EXPECT_EQ(got, rounded);
                        EXPECT_EQ(sum_got, sum_rounded);
                        EXPECT_EQ(env.worker.rdoq_bits, sum_rounded ? -1 : 0);
                        (sum_rounded ? single : empty)++;
                    } else {
                        EXPECT_EQ(got, search);
                        EXPECT_EQ(sum_got, sum_search);
                        EXPECT_EQ(env.worker.rdoq_bits, search_bits);
                        searched++;
                    }
                }
        EXPECT_GT(empty, 0);
        EXPECT_GT(searched, 0);
        EXPECT_GT(single_above_one, 0);
        EXPECT_EQ(single > 0, setting == RDOQ_FAST_SKIP_SINGLE);
    }
}
