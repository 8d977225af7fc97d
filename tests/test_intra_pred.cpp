/*
 * Checks the encoder's intra predictors against a second, plain implementation, then against a few
 * blocks worked out by hand. Both sides take the same reference line of 4n + 1 samples: the left
 * column from the bottom up, the corner at index 2n, then the row above from left to right.
 * pred_env sets up the worker state the kernels need and runs them, while standard_prediction
 * computes the expected block from the line alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "encoder/encoder_ctx.h"
#include "encoder/worker.h"
#include "kernels/intra_pred.h"

using namespace nuvex;

namespace {

// intraPredAngle for modes 2..34 and invAngle for modes 11..25 (Tables 8-4, 8-5).
const int pred_angle[35] = {0,   0,   32,  26,  21,  17,  13,  9,   5,  2,  0,  -2,
                            -5,  -9,  -13, -17, -21, -26, -32, -26, -21, -17, -13, -9,
                            -5,  -2,  0,   2,   5,   9,   13,  17,  21,  26,  32};
// Used only with negative angles, where it is 8192 / angle, rounded: mode 17 has angle -26, and
// 8192 / -26 gives -315.
const int inv_angle_of[35] = {0,     0,    0,    0,    0,    0,    0,    0,    0,     0,    0,   -4096,
                              -1638, -910, -630, -482, -390, -315, -256, -315, -390,  -482, -630, -910,
                              -1638, -4096, 0,   0,    0,    0,    0,    0,    0,     0,    0};

constexpr int MAX_N = 64;

// The worker points into this object's scratch arrays and the destructor deletes enc, so copying
// is disabled: a copy would share those pointers and delete enc twice.
struct pred_env {
    encoder_ctx* enc = new encoder_ctx{};
    enc_thread_ctx worker{};
    ctu_info ctu{};
    std::vector<int16_t> scratch[4];

    pred_env()
    {
        worker_link(&worker, enc, nullptr);
        worker.bit_depth = 8;
        worker.ref_length = 4 * MAX_N + 1;
        for (int k = 0; k < 4; k++) {
            scratch[k].assign(worker.ref_length, 0);
            worker.pred_scratch[k] = scratch[k].data();
        }
        // Both sides count towards the DC value unless a test clears one of these flags.
        ctu.dc_top_available = ctu.dc_left_available = 1;
    }
    ~pred_env() { delete enc; }
    pred_env(const pred_env&) = delete;
    pred_env& operator=(const pred_env&) = delete;

    // Predicts into a buffer wider than the block, framed by a sentinel, so
    // that writes outside the block show up.
    std::vector<int> predict(const std::vector<int16_t>& line, int n, int mode, int edge_filters)
    {
        // Leaves 4 samples free on each side: for n = 4 the buffer is 12 x 12 and the block starts
        // at index 4 * 12 + 4 = 52. The loop below visits the whole buffer.
        const int stride = n + 8, margin = 4;
        std::vector<uint8_t> buf((size_t)stride * (n + 2 * margin), 0xA5);
        uint8_t* dst = buf.data() + margin * stride + margin;
        // Only planar has an entry of its own; DC goes through intra_angular as mode 1.
        if (mode == 0)
            intra_planar(&worker, dst, stride, line.data(), 4 * n + 1, n, __builtin_ctz(n));
        else
            intra_angular(&worker, &ctu, dst, stride, line.data(), 4 * n + 1, n, mode, edge_filters);
        std::vector<int> out((size_t)n * n);
        for (int y = -margin; y < n + margin; y++)
            for (int x = -margin; x < stride - margin; x++) {
                const uint8_t v = dst[y * stride + x];
                if (x >= 0 && x < n && y >= 0 && y < n)
                    out[y * n + x] = v;
                else
                    EXPECT_EQ(v, 0xA5) << "write outside the block at (" << x << ", " << y << ")";
            }
        return out;
    }
};

// 8.4.4.2.4 to 8.4.4.2.6 written from the standard on p[x][y], x = -1 or
// y = -1; luma with edge filters, chroma without.
std::vector<int> standard_prediction(const std::vector<int16_t>& line, int n, int mode, int luma)
{
    // Maps the standard's coordinates to the line: p(-1, -1) is the corner line[2n], p(-1, 0) is
    // just before it and p(0, -1) just after.
    auto p = [&](int x, int y) { return (int)(x < 0 ? line[2 * n - 1 - y] : line[2 * n + 1 + x]); };
    int log2n = 0;
    while ((1 << log2n) < n)
        log2n++;
    std::vector<int> pred((size_t)n * n);
    auto at = [&](int x, int y) -> int& { return pred[y * n + x]; };

    if (mode == 0) {
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                at(x, y) = ((n - 1 - x) * p(-1, y) + (x + 1) * p(n, -1) + (n - 1 - y) * p(x, -1) +
                            (y + 1) * p(-1, n) + n) >> (log2n + 1);
        return pred;
    }
    if (mode == 1) {
        // Starting at n rounds the division by 2n that the shift performs.
        int sum = n;
        for (int k = 0; k < n; k++)
            sum += p(k, -1) + p(-1, k);
        const int dc = sum >> (log2n + 1);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                at(x, y) = dc;
        if (luma && n < 32) {
            at(0, 0) = (p(-1, 0) + 2 * dc + p(0, -1) + 2) >> 2;
            for (int x = 1; x < n; x++)
                at(x, 0) = (p(x, -1) + 3 * dc + 2) >> 2;
            for (int y = 1; y < n; y++)
                at(0, y) = (p(-1, y) + 3 * dc + 2) >> 2;
        }
        return pred;
    }

    const int angle = pred_angle[mode];
    const int inv = inv_angle_of[mode];
    std::vector<int> ref_store(3 * n + 2);
    int* ref = ref_store.data() + n;   // ref[-n .. 2n]
    // Horizontal modes run the same process with the two sides swapped; main_p and side_p hide the
    // difference, and the final write swaps the coordinates back.
    const bool vertical = mode >= 18;
    auto main_p = [&](int k) { return vertical ? p(-1 + k, -1) : p(-1, -1 + k); };
    auto side_p = [&](int k) { return vertical ? p(-1, -1 + k) : p(-1 + k, -1); };
    for (int x = 0; x <= n; x++)
        ref[x] = main_p(x);
    if (angle < 0) {
        // Extends the reference to negative indices with samples of the other side. For n = 4 and
        // mode 18, x = -1 gives (256 + 128) >> 8 = 1, which is p(-1, 0). If the bound is not below
        // -1, the prediction reads nothing before ref[0] and no extension is needed.
        if (((n * angle) >> 5) < -1)
            for (int x = (n * angle) >> 5; x <= -1; x++)
                ref[x] = side_p((x * inv + 128) >> 8);
    } else {
        for (int x = n + 1; x <= 2 * n; x++)
            ref[x] = main_p(x);
    }
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            const int line_index = vertical ? y : x;   // the row for vertical modes, the column for horizontal
            const int elem = vertical ? x : y;
            // Splits the displacement into whole samples and 32nds, rounding down: with angle -26
            // the first line has idx -1 and fact 6, and -1 + 6/32 is -26/32.
            const int idx = ((line_index + 1) * angle) >> 5;
            const int fact = ((line_index + 1) * angle) & 31;
            // A zero fraction must copy, not interpolate: the last sample of mode 34 would
            // otherwise involve ref[2n + 1], which is not filled.
            at(x, y) = fact ? ((32 - fact) * ref[elem + idx + 1] + fact * ref[elem + idx + 2] + 16) >> 5
                            : ref[elem + idx + 1];
        }
    if (luma && n < 32) {
        if (mode == 26)
            for (int y = 0; y < n; y++)
                at(0, y) = std::clamp(p(0, -1) + ((p(-1, y) - p(-1, -1)) >> 1), 0, 255);
        if (mode == 10)
            for (int x = 0; x < n; x++)
                at(x, 0) = std::clamp(p(-1, 0) + ((p(x, -1) - p(-1, -1)) >> 1), 0, 255);
    }
    return pred;
}

TEST(IntraPred, EveryModeAndSizeMatchesTheStandardProcess)
{
    pred_env env;
    std::mt19937 rng(2024);
    for (int n : {4, 8, 16, 32, 64}) {
        const int t = 4 * n + 1;
        std::vector<std::vector<int16_t>> lines;
        for (int k = 0; k < 12; k++) {
            std::vector<int16_t> line(t);
            for (auto& s : line)
                s = (int16_t)(rng() & 255);
            lines.push_back(line);
        }
        // Extremes that drive the edge filters of modes 10 and 26 into both clips.
        std::vector<int16_t> alternating(t), steps(t);
        // The corner has an even index and is 0 in the alternating line, with 255 on both sides of
        // it, so mode 26 computes 255 + 127 in the top left sample and clips it to 255.
        for (int i = 0; i < t; i++) {
            alternating[i] = (int16_t)(i & 1 ? 255 : 0);
            steps[i] = (int16_t)(i < 2 * n ? 0 : 255);
        }
        lines.push_back(alternating);
        lines.push_back(steps);
        // The line pushed before was a copy, so inverting in place adds a third pattern: left 255,
        // corner and above 0.
        for (auto& s : steps)
            s = (int16_t)(255 - s);
        lines.push_back(steps);

        for (int mode = 0; mode < 35; mode++)
            for (int filters = 0; filters < 2; filters++)
                for (size_t l = 0; l < lines.size(); l++) {
                    const std::vector<int> want = standard_prediction(lines[l], n, mode, filters);
                    const std::vector<int> got = env.predict(lines[l], n, mode, filters);
                    ASSERT_EQ(got, want) << "n " << n << " mode " << mode << " edge_filters " << filters
                                         << " line " << l;
                }
    }
}

// Weights that do not add up to the divisor, or wrong rounding, would move a flat line off 128. An
// interpolated sample, for instance, is (32 * 128 + 16) >> 5 = 128.
TEST(IntraPred, MidGreyLineGivesMidGreyBlock)
{
    pred_env env;
    for (int n : {4, 8, 16, 32, 64}) {
        const std::vector<int16_t> line(4 * n + 1, 128);
        for (int mode = 0; mode < 35; mode++)
            for (int filters = 0; filters < 2; filters++) {
                const std::vector<int> got = env.predict(line, n, mode, filters);
                ASSERT_EQ(std::count(got.begin(), got.end(), 128), n * n) << n << " " << mode << " " << filters;
            }
    }
}

// Above row 100, left column 200, 4x4.
TEST(IntraPred, Worked4x4PlanarAndDc)
{
    pred_env env;
    std::vector<int16_t> line(17);
    for (int i = 0; i < 8; i++) {
        line[i] = 200;
        line[9 + i] = 100;
    }
    // Neither planar nor DC reads the corner, so this value must not show in the results.
    line[8] = 150;
    // The second sample of the top row is (2 * 200 + 2 * 100 + 3 * 100 + 1 * 200 + 4) >> 3 = 1104
    // >> 3 = 138.
    const std::vector<int> planar = {150, 138, 125, 113, 163, 150, 138, 125,
                                     175, 163, 150, 138, 188, 175, 163, 150};
    EXPECT_EQ(env.predict(line, 4, 0, 1), planar);
    EXPECT_EQ(env.predict(line, 4, 1, 0), std::vector<int>(16, 150));
    // DC is (800 + 400 + 4) >> 3 = 150. The filter gives (100 + 450 + 2) >> 2 = 138 along the top,
    // (200 + 450 + 2) >> 2 = 163 down the left and 150 in the corner.
    const std::vector<int> dc_filtered = {150, 138, 138, 138, 163, 150, 150, 150,
                                          163, 150, 150, 150, 163, 150, 150, 150};
    EXPECT_EQ(env.predict(line, 4, 1, 1), dc_filtered);
}

TEST(IntraPred, DcValueBySides)
{
    // Line of a 4x4 block: left column (bottom first) 8 x 40, corner 7, row above 4 x 10 then 4 x 90.
    std::vector<int16_t> line(17, 40);
    line[8] = 7;
    for (int i = 9; i < 17; i++)
        line[i] = (int16_t)(i < 13 ? 10 : 90);
    const int16_t* corner = line.data() + 8;
    struct side_case {
        int above, left, want;
    };
    // Both sides: (40 + 160 + 4) >> 3 = 25. Above alone: (40 + 2) >> 2 = 10, which the 90s past
    // the block would raise if they were counted. Left alone gives 40, and with neither side the
    // corner's 7 is the value.
    const side_case cases[] = {{1, 1, 25}, {1, 0, 10}, {0, 1, 40}, {0, 0, 7}};
    for (const auto& sc : cases)
        EXPECT_EQ(dc_value(corner, 4, 4, sc.above, sc.left), sc.want) << sc.above << sc.left;

    // The DC predictor takes its sides from the CTU record.
    pred_env env;
    env.ctu.dc_left_available = 0;
    EXPECT_EQ(env.predict(line, 4, 1, 0), std::vector<int>(16, 10));
}

}   // namespace
