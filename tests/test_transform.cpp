#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "transform/transform.h"

using namespace nuvex;

namespace {

// DST-VII of H.265 for 4x4 intra luma, row = frequency.
const int dst_matrix[4][4] = {
    {29, 55, 74, 84},
    {74, 74, 0, -74},
    {84, -29, -74, 55},
    {55, -84, 74, -29},
};

struct transform_case {
    const char* name;
    int n;
    int log2_n;
    int mode;              // intra luma mode or CHROMA_TRANSFORM_MODE
    int round_trip_bound;  // largest |forward then inverse - input| for residuals in -255..255
};

// The bounds are the worst errors seen over 60000 random blocks of each size
// with samples uniform in -255..255; blocks of +-255 with random signs reach
// 2, 7 and 9 at 8, 16 and 32 points.
const transform_case all_transforms[] = {
    {"DST4", 4, 2, 0, 1},
    {"DCT4", 4, 2, CHROMA_TRANSFORM_MODE, 0},
    {"DCT8", 8, 3, CHROMA_TRANSFORM_MODE, 2},
    {"DCT16", 16, 4, CHROMA_TRANSFORM_MODE, 4},
    {"DCT32", 32, 5, CHROMA_TRANSFORM_MODE, 6},
};

const transform_case* dct_case(int n)
{
    for (const auto& c : all_transforms)
        if (c.n == n && c.mode == CHROMA_TRANSFORM_MODE)
            return &c;
    return nullptr;
}

int basis(const transform_case& c, int k, int n)
{
    if (c.n == 4 && c.mode != CHROMA_TRANSFORM_MODE)
        return dst_matrix[k][n];
    return transform_matrix_32x32[k * (32 / c.n)][n];
}

int16_t clip16(int32_t v)
{
    return (int16_t)std::clamp(v, -32768, 32767);
}

// The 2-D products written out plainly, one pass at a time, 8-bit samples.
std::vector<int16_t> reference_forward(const transform_case& c, const int16_t* res, int stride)
{
    const int N = c.n;
    const int shift1 = c.log2_n - 1, shift2 = c.log2_n + 6;
    std::vector<int16_t> tmp(N * N), out(N * N);
    for (int i = 0; i < N; i++)          // row of the residual
        for (int k = 0; k < N; k++) {    // horizontal frequency
            int32_t sum = 0;
            for (int n = 0; n < N; n++)
                sum += basis(c, k, n) * res[i * stride + n];
            tmp[i * N + k] = (int16_t)((sum + (1 << (shift1 - 1))) >> shift1);
        }
    for (int v = 0; v < N; v++)
        for (int u = 0; u < N; u++) {
            int32_t sum = 0;
            for (int i = 0; i < N; i++)
                sum += basis(c, v, i) * tmp[i * N + u];
            out[v * N + u] = (int16_t)((sum + (1 << (shift2 - 1))) >> shift2);
        }
    return out;
}

// Vertical pass, then horizontal, each clipped to 16 bits; counts the clipped
// values so that a test can tell the clipping was reached.
std::vector<int16_t> reference_inverse(const transform_case& c, const int16_t* coeffs, int* clipped)
{
    const int N = c.n;
    std::vector<int16_t> g(N * N), out(N * N);
    auto clip_count = [&](int32_t v) {
        if (v < -32768 || v > 32767)
            ++*clipped;
        return clip16(v);
    };
    for (int u = 0; u < N; u++)
        for (int y = 0; y < N; y++) {
            int32_t sum = 0;
            for (int v = 0; v < N; v++)
                sum += basis(c, v, y) * coeffs[v * N + u];
            g[y * N + u] = clip_count((sum + 64) >> 7);
        }
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            int32_t sum = 0;
            for (int u = 0; u < N; u++)
                sum += basis(c, u, x) * g[y * N + u];
            out[y * N + x] = clip_count((sum + 2048) >> 12);
        }
    return out;
}

// A residual block with a wider line than the block; the margin holds values
// that would show up in the result if the stride were ignored.
struct strided_block {
    int n, stride;
    std::vector<int16_t> data;
    strided_block(int n_, int margin, int16_t fill) : n(n_), stride(n_ + margin), data(n_ * (n_ + margin), fill) {}
    int16_t& at(int x, int y) { return data[y * stride + x]; }
};

const int16_t SENTINEL = 0x5a5a;

void run_forward(const transform_case& c, const int16_t* res, int stride, int16_t* coeffs)
{
    std::vector<int16_t> scratch(c.n * c.n, SENTINEL);
    fwd_transform(8, res, coeffs, stride, c.n, c.n, c.log2_n, c.log2_n, (uint16_t)c.mode, scratch.data());
}

void run_inverse(const transform_case& c, const int16_t* coeffs, int16_t* res, int stride)
{
    std::vector<int16_t> scratch(c.n * c.n, SENTINEL);
    inv_transform(8, res, coeffs, stride, c.n, c.n, c.mode, scratch.data());
}

// Forward then inverse, the result compared with the input inside the block
// and the margin checked untouched.
int round_trip_error(const transform_case& c, strided_block& res)
{
    std::vector<int16_t> coeffs(c.n * c.n);
    run_forward(c, res.data.data(), res.stride, coeffs.data());
    strided_block back(c.n, res.stride - c.n, SENTINEL);
    run_inverse(c, coeffs.data(), back.data.data(), back.stride);
    int worst = 0;
    for (int y = 0; y < c.n; y++)
        for (int x = 0; x < back.stride; x++) {
            if (x < c.n)
                worst = std::max(worst, std::abs(back.at(x, y) - res.at(x, y)));
            else
                EXPECT_EQ(back.at(x, y), SENTINEL) << c.name << " margin written at " << x << "," << y;
        }
    return worst;
}

} // namespace

TEST(TransformMatrix, IsTheStandardTable)
{
    const int first_column[9] = {64, 90, 90, 90, 89, 88, 87, 85, 83};
    for (int k = 0; k < 9; k++)
        EXPECT_EQ(transform_matrix_32x32[k][0], first_column[k]) << "row " << k;
    // Even rows are symmetric, odd rows antisymmetric, and every entry lies
    // within 1.5 of the scaled DCT-II basis it approximates.
    const double pi = std::acos(-1.0);
    for (int k = 0; k < 32; k++)
        for (int n = 0; n < 32; n++) {
            const int m = transform_matrix_32x32[k][n];
            EXPECT_EQ(transform_matrix_32x32[k][31 - n], k % 2 ? -m : m) << k << "," << n;
            const double ideal = k == 0 ? 64.0 : 64.0 * std::sqrt(2.0) * std::cos((2 * n + 1) * k * pi / 64);
            EXPECT_NEAR(m, ideal, 1.5) << k << "," << n;
        }
    for (int k = 0; k < 16; k++)
        for (int n = 0; n < 16; n++)
            EXPECT_EQ(transform_matrix_16x16[k][n], transform_matrix_32x32[2 * k][n]);
    for (int k = 0; k < 8; k++)
        for (int n = 0; n < 8; n++)
            EXPECT_EQ(transform_matrix_8x8[k][n], transform_matrix_32x32[4 * k][n]);
    for (int k = 0; k < 4; k++)
        for (int n = 0; n < 4; n++)
            EXPECT_EQ(transform_matrix_4x4[k][n], transform_matrix_32x32[8 * k][n]);
}

TEST(Transform, ForwardEqualsMatrixProduct)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> sample(-255, 255);
    for (const auto& c : all_transforms) {
        for (int trial = 0; trial < 20; trial++) {
            strided_block res(c.n, 5, 0);
            for (auto& v : res.data)
                v = (int16_t)sample(rng);
            std::vector<int16_t> coeffs(c.n * c.n, SENTINEL);
            run_forward(c, res.data.data(), res.stride, coeffs.data());
            ASSERT_EQ(coeffs, reference_forward(c, res.data.data(), res.stride)) << c.name << " trial " << trial;
        }
    }
}

TEST(Transform, InverseEqualsMatrixProductWithClipping)
{
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> coefficient(-32768, 32767);
    for (const auto& c : all_transforms) {
        int clipped = 0;
        for (int trial = 0; trial < 20; trial++) {
            std::vector<int16_t> coeffs(c.n * c.n);
            for (auto& v : coeffs)
                v = (int16_t)coefficient(rng);
            const std::vector<int16_t> expect = reference_inverse(c, coeffs.data(), &clipped);
            strided_block res(c.n, 3, SENTINEL);
            run_inverse(c, coeffs.data(), res.data.data(), res.stride);
            for (int y = 0; y < c.n; y++)
                for (int x = 0; x < res.stride; x++)
                    ASSERT_EQ(res.at(x, y), x < c.n ? expect[y * c.n + x] : SENTINEL)
                        << c.name << " trial " << trial << " at " << x << "," << y;
        }
        EXPECT_GT(clipped, 0) << c.name << ": the inputs never reached the 16-bit clipping";
    }
}

// Without quantisation the integer transform pair is not lossless: the
// matrices are only nearly orthogonal (rows of the 32-point one differ in norm
// by up to 0.13%) and each of the four passes rounds, so the error grows with N.
TEST(Transform, RoundTripWithinRoundingError)
{
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> sample(-255, 255);
    for (const auto& c : all_transforms) {
        for (int trial = 0; trial < 50; trial++) {
            strided_block res(c.n, 9, 0);
            for (auto& v : res.data)
                v = (int16_t)sample(rng);
            ASSERT_LE(round_trip_error(c, res), c.round_trip_bound) << c.name << " trial " << trial;
        }
    }
}

TEST(Transform, ConstantResidualIsDcOnlyAndComesBack)
{
    for (int n : {4, 8, 16, 32}) {
        const transform_case& c = *dct_case(n);
        for (int v : {-255, -1, 1, 37, 255}) {
            strided_block res(n, 4, (int16_t)v);
            std::vector<int16_t> coeffs(n * n, SENTINEL);
            run_forward(c, res.data.data(), res.stride, coeffs.data());
            std::vector<int16_t> expect(n * n, 0);
            expect[0] = (int16_t)(128 * v);
            EXPECT_EQ(coeffs, expect) << c.name << " v=" << v;
            EXPECT_EQ(round_trip_error(c, res), 0) << c.name << " v=" << v;
        }
    }
    // The DST has no flat basis function: compare with the product instead.
    for (int v : {-255, 255}) {
        const transform_case& c = all_transforms[0];
        strided_block res(4, 4, (int16_t)v);
        std::vector<int16_t> coeffs(16);
        run_forward(c, res.data.data(), res.stride, coeffs.data());
        EXPECT_EQ(coeffs, reference_forward(c, res.data.data(), res.stride)) << "v=" << v;
        EXPECT_LE(round_trip_error(c, res), c.round_trip_bound) << "v=" << v;
    }
}

// One impulse of 64 at the top-left: the mode picks the DST for any luma mode
// and the DCT only for CHROMA_TRANSFORM_MODE, which the inverse compares as a
// full int (so -1 is a luma mode there).
TEST(Transform, Impulse4x4SelectsDstOrDctByMode)
{
    const std::vector<int16_t> dst_coeffs = {
        105, 268, 305, 199, 268, 685, 777, 509, 305, 777, 882, 578, 199, 509, 578, 378,
    };
    const std::vector<int16_t> dct_coeffs = {
        512, 664, 512, 288, 664, 861, 664, 374, 512, 664, 512, 288, 288, 374, 288, 162,
    };
    struct {
        uint16_t fwd_mode;
        int inv_mode;
        const std::vector<int16_t>* expect;
    } cases[] = {
        {0, 0, &dst_coeffs},
        {26, 26, &dst_coeffs},
        {34, 34, &dst_coeffs},
        {65534, -1, &dst_coeffs},
        {65535, CHROMA_TRANSFORM_MODE, &dct_coeffs},
    };
    for (const auto& c : cases) {
        strided_block res(4, 6, 0);
        res.at(0, 0) = 64;
        std::vector<int16_t> coeffs(16, SENTINEL), scratch(16);
        fwd_transform(8, res.data.data(), coeffs.data(), res.stride, 4, 4, 2, 2, c.fwd_mode, scratch.data());
        EXPECT_EQ(coeffs, *c.expect) << "forward mode " << c.fwd_mode;

        strided_block back(4, 6, SENTINEL);
        inv_transform(8, back.data.data(), c.expect->data(), back.stride, 4, 4, c.inv_mode, scratch.data());
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                EXPECT_EQ(back.at(x, y), x == 0 && y == 0 ? 64 : 0) << "inverse mode " << c.inv_mode;
    }
}

TEST(Transform, UnsupportedSizesLeaveDestinationAlone)
{
    struct { int width, height, log2_width, log2_height; } cases[] = {
        {8, 4, 3, 2}, {4, 8, 2, 3}, {32, 16, 5, 4}, {64, 64, 6, 6}, {2, 2, 1, 1},
    };
    const size_t size = 64 * 64;
    std::vector<int16_t> input(size, 100), scratch(size);
    for (const auto& c : cases) {
        for (int mode : {0, CHROMA_TRANSFORM_MODE}) {
            std::vector<int16_t> out(size, SENTINEL);
            fwd_transform(8, input.data(), out.data(), 64, c.width, c.height, c.log2_width, c.log2_height,
                          (uint16_t)mode, scratch.data());
            EXPECT_EQ(std::count(out.begin(), out.end(), SENTINEL), (long)size)
                << "forward " << c.width << "x" << c.height;
            inv_transform(8, out.data(), input.data(), 64, c.width, c.height, mode, scratch.data());
            EXPECT_EQ(std::count(out.begin(), out.end(), SENTINEL), (long)size)
                << "inverse " << c.width << "x" << c.height;
        }
    }
}
