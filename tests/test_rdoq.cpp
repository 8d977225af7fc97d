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

} // namespace

TEST(Rdoq, NeverWorseThanRoundingAndAlwaysParsable)
{
    for (int hiding = 0; hiding < 2; hiding++)
        {
            SCOPED_TRACE(hiding ? "sign hiding" : "no sign hiding");
            syntax_env env(64, 64, 64, 4, 4, hiding, 32);
            env.worker.bit_depth = 8;
            frame_ctx frame{};
            frame.cur_slice.slice_type = SLICE_I;
            env.worker.frame = &frame;
            env.worker.cur_slice = &frame.cur_slice;
            rng r{(uint64_t)(7 + hiding)};
            std::vector<written_block> written;
            double total_rounded = 0, total_optimised = 0;
            for (int round = 0; round < 3; round++)
                for (const block_setup& s : SETUPS)
                    for (const residual_pattern& p : PATTERNS) {
                        const block_case& bc = s.bc;
                        SCOPED_TRACE(testing::Message() << bc.name << ", QP " << s.qp << ", " << p.name << ", round "
                                                        << round);
                        const int n = 1 << bc.log2_size;
                        const int depth = (bc.component ? 5 : 6) - bc.log2_size;
                        const int qp = bc.component ? chroma_qp_of(s.qp) : s.qp;
                        ctu_info& ctu = env.ctus[0];
                        ctu.qp = qp;
                        ctu.qp_div6 = qp / 6;
                        ctu.qp_mod6 = qp % 6;
                        double lambda, sqrt_lambda;
                        compute_lambda(s.qp, 0, &lambda, &sqrt_lambda);

                        std::vector<int16_t> residual((size_t)n * n), coeffs((size_t)n * n), scratch((size_t)n * n);
                        for (int y = 0; y < n; y++)
                            for (int x = 0; x < n; x++)
                                residual[(size_t)(y * n + x)] = (int16_t)std::clamp(p.f(r, x, y, n), -255, 255);
                        fwd_transform(8, residual.data(), coeffs.data(), n, n, n, bc.log2_size, bc.log2_size,
                                      (uint16_t)(bc.component ? CHROMA_TRANSFORM_MODE : 0), scratch.data());

                        const cu_partition_info* t = place_block(env, bc);
                        const int scan = get_scan_index(1, bc.component == 0, n, resolved_mode(bc), 0);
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
