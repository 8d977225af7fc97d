/*
 * Checks the block kernels for difference sums, residuals, reconstruction and variance against
 * worked results and plain scalar loops. A table of small cases pins the extremes and the
 * clipping, then two random tests compare each kernel with a reference computed from the same
 * samples. The two inputs of a call have different margins and so different strides. The last test
 * refills its residual output and feeds it to the reconstruction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernels/pixel.h"

using namespace nuvex;

namespace {

// An n x n block inside a wider buffer; the margin holds values that would
// change the result if a kernel ignored the stride.
template <typename T>
struct block {
    int n, stride;
    std::vector<T> data;
    // The margin extends each row on the right, and fill covers it too: n 8 with margin 7 gives
    // stride 15 and 120 elements, with sample (2, 1) at index 17.
    block(int n_, int margin, T fill) : n(n_), stride(n_ + margin), data(n_ * (n_ + margin), fill) {}
    T& at(int x, int y) { return data[y * stride + x]; }
    T* ptr() { return data.data(); }
};

// None of the table's reconstruct cases expects 165, so an output sample left unwritten there
// fails.
const uint8_t SAMPLE_SENTINEL = 0xa5;
// 23130 lies outside -255..255, so no difference of two 8-bit samples can equal it.
const int16_t RESIDUAL_SENTINEL = 0x5a5a;

enum class kernel { sad, ssd, residual, reconstruct, variance };

} // namespace

// a and b fill the two inputs: the blocks compared (sad, ssd), source and
// prediction (residual), prediction and residual (reconstruct), or the two
// colours of a checkerboard, a on even x + y (variance). expected is the
// result, or the value every output sample must hold.
TEST(PixelKernels, DocumentedCases)
{
    struct {
        const char* what;
        kernel op;
        int n, a, b, k;
        // Signed, so that one column holds both residuals down to -255 and the sums. The largest
        // sum, 64 * 64 * 255 * 255 = 266342400, also fits the int it is computed in and the
        // uint32_t it is compared as.
        int64_t expected;
    } cases[] = {
        {"identical blocks", kernel::sad, 8, 77, 77, 0, 0},
        {"identical blocks", kernel::ssd, 8, 77, 77, 0, 0},
        {"differ by 1", kernel::sad, 16, 101, 100, 0, 256},
        {"differ by 1", kernel::ssd, 16, 101, 100, 0, 256},
        {"differ by -1", kernel::sad, 4, 0, 1, 0, 16},
        {"differ by -1", kernel::ssd, 4, 0, 1, 0, 16},
        {"largest 64x64 difference", kernel::sad, 64, 0, 255, 0, 64 * 64 * 255},
        {"largest 64x64 difference", kernel::ssd, 64, 255, 0, 0, 64 * 64 * 255 * 255},
        {"source 0, prediction 255", kernel::residual, 4, 0, 255, 0, -255},
        {"source 255, prediction 0", kernel::residual, 8, 255, 0, 0, 255},
        {"clipped at 255", kernel::reconstruct, 4, 250, 10, 0, 255},
        {"clipped at 0", kernel::reconstruct, 4, 5, -10, 0, 0},
        {"inside the range", kernel::reconstruct, 8, 100, -37, 0, 63},
        {"largest residual", kernel::reconstruct, 4, 0, 255, 0, 255},
        {"smallest residual", kernel::reconstruct, 4, 255, -255, 0, 0},
        {"flat 8x8", kernel::variance, 8, 200, 200, 1, 64},
        {"flat 8x8", kernel::variance, 8, 200, 200, 2, 64},
        {"flat 8x8 of zeros", kernel::variance, 8, 0, 0, 1, 64},
        {"4x4 checkerboard, mean 127", kernel::variance, 4, 0, 255, 1, 8 * (129 * 129 + 126 * 126)},
        {"4x4 checkerboard, mean 127", kernel::variance, 4, 0, 255, 2, 8 * (257 * 257 + 253 * 253)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = c.n;
        // A negative c.b such as -10 wraps to 246 in b, but only reconstruct cases have one, and
        // they build their residual from c.b directly.
        block<uint8_t> a(n, 7, (uint8_t)c.a), b(n, 3, (uint8_t)c.b);
        switch (c.op) {
        case kernel::sad:
            EXPECT_EQ(block_sad(a.ptr(), a.stride, b.ptr(), b.stride, n), (uint32_t)c.expected);
            break;
        case kernel::ssd:
            EXPECT_EQ(block_ssd(a.ptr(), a.stride, b.ptr(), b.stride, n), (uint32_t)c.expected);
            break;
        case kernel::residual: {
            block<int16_t> res(n, 5, 0);
            block_residual(a.ptr(), a.stride, b.ptr(), b.stride, res.ptr(), res.stride, n);
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    EXPECT_EQ(res.at(x, y), c.expected);
            break;
        }
        case kernel::reconstruct: {
            block<int16_t> res(n, 5, (int16_t)c.b);
            block<uint8_t> dst(n, 5, SAMPLE_SENTINEL);
            block_reconstruct(a.ptr(), a.stride, res.ptr(), res.stride, dst.ptr(), dst.stride, n);
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    EXPECT_EQ(dst.at(x, y), c.expected);
            break;
        }
        // Each sample adds (k * (sample - mean) + 1) squared, with the mean rounded down. Eight
        // samples of 0 and eight of 255 average 127.5, so the mean is 127: the terms are -126 and
        // 129 for k 1, -253 and 257 for k 2. A flat block leaves 1 per sample, hence 64 for 8x8
        // with either k.
        case kernel::variance:
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    a.at(x, y) = (uint8_t)((x + y) % 2 ? c.b : c.a);
            EXPECT_EQ(block_variance(a.ptr(), n, a.stride, c.k), (uint32_t)c.expected) << "k=" << c.k;
            break;
        }
    }
}

// Every side from 4 to 64, plus 2 (chroma of a 4x4 luma block) and 6, which the
// encoder never asks for but the portable forms still sum in full.
const int random_sides[] = {2, 4, 6, 8, 16, 32, 64};

TEST(PixelKernels, SumsMatchPlainLoops)
{
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> sample(0, 255);
    for (int n : random_sides) {
        for (int trial = 0; trial < 5; trial++) {
            block<uint8_t> a(n, 11, 0), b(n, 3, 0);
            // The margin gets random samples as well, so a kernel stepping by the wrong stride
            // picks up other values than the loops below.
            for (auto& v : a.data)
                v = (uint8_t)sample(rng);
            for (auto& v : b.data)
                v = (uint8_t)sample(rng);
            uint32_t sad = 0, ssd = 0, total = 0;
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++) {
                    const int d = a.at(x, y) - b.at(x, y);
                    sad += (uint32_t)std::abs(d);
                    ssd += (uint32_t)(d * d);
                    total += a.at(x, y);
                }
            EXPECT_EQ(block_sad(a.ptr(), a.stride, b.ptr(), b.stride, n), sad) << "n=" << n;
            EXPECT_EQ(block_ssd(a.ptr(), a.stride, b.ptr(), b.stride, n), ssd) << "n=" << n;
            const int mean = (int)(total / (uint32_t)(n * n));
            for (int k : {1, 2}) {
                // 32 bits are enough: with k 2 a term is at most 511 squared, and 4096 of those
                // make 1069551616.
                uint32_t variance = 0;
                for (int y = 0; y < n; y++)
                    for (int x = 0; x < n; x++) {
                        const int t = k * (a.at(x, y) - mean) + 1;
                        variance += (uint32_t)(t * t);
                    }
                EXPECT_EQ(block_variance(a.ptr(), n, a.stride, k), variance) << "n=" << n << " k=" << k;
            }
        }
    }
}

TEST(PixelKernels, ResidualAndReconstructMatchPlainLoops)
{
    std::mt19937 rng(22);
    std::uniform_int_distribution<int> sample(0, 255), residual(-255, 255);
    for (int n : random_sides) {
        for (int trial = 0; trial < 5; trial++) {
            block<uint8_t> src(n, 9, 0), pred(n, 2, 0);
            for (auto& v : src.data)
                v = (uint8_t)sample(rng);
            for (auto& v : pred.data)
                v = (uint8_t)sample(rng);

            block<int16_t> res(n, 6, RESIDUAL_SENTINEL);
            block_residual(src.ptr(), src.stride, pred.ptr(), pred.stride, res.ptr(), res.stride, n);
            // Columns from n up to the stride must still hold the sentinel, which catches a kernel
            // that writes past the end of its row.
            for (int y = 0; y < n; y++)
                for (int x = 0; x < res.stride; x++)
                    ASSERT_EQ(res.at(x, y), x < n ? src.at(x, y) - pred.at(x, y) : RESIDUAL_SENTINEL)
                        << "n=" << n << " at " << x << "," << y;

            // Source minus prediction would add back to the source and never need clipping.
            // Independent residuals do: prediction 200 with residual 100 gives 300, clipped to
            // 255.
            for (auto& v : res.data)
                v = (int16_t)residual(rng);
            block<uint8_t> dst(n, 4, SAMPLE_SENTINEL);
            block_reconstruct(pred.ptr(), pred.stride, res.ptr(), res.stride, dst.ptr(), dst.stride, n);
            for (int y = 0; y < n; y++)
                for (int x = 0; x < dst.stride; x++)
                    ASSERT_EQ(dst.at(x, y), x < n ? std::clamp(pred.at(x, y) + res.at(x, y), 0, 255) : SAMPLE_SENTINEL)
                        << "n=" << n << " at " << x << "," << y;
        }
    }
}
