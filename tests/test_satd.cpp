// SATD, whole and sparse, against a plain Hadamard transform written here as a
// matrix product (Sylvester's construction, natural order), and the SIMD forms
// against the portable one on random and extreme blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "encoder/kernel_table.h"
#include "kernels/satd.h"

#include "test_support.h"

using namespace nuvex;

namespace {

// Entry (i, j) of the s x s Hadamard matrix: (-1)^popcount(i & j).
int hadamard(int i, int j)
{
    return __builtin_popcount((unsigned)(i & j)) & 1 ? -1 : 1;
}

// sum |H D H| of the tile of side s at (x0, y0), normalised as the kernel
// documents: /2 for 4x4 tiles, /4 for 8x8, rounded.
uint32_t plain_satd_tile(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int stride, int x0, int y0,
                         int s)
{
    uint32_t sum = 0;
    for (int u = 0; u < s; u++)
        for (int v = 0; v < s; v++) {
            int c = 0;
            for (int y = 0; y < s; y++)
                for (int x = 0; x < s; x++)
                    c += hadamard(u, y) * (a[(y0 + y) * stride + x0 + x] - b[(y0 + y) * stride + x0 + x]) *
                         hadamard(x, v);
            sum += (uint32_t)std::abs(c);
        }
    return s == 4 ? (sum + 1) / 2 : (sum + 2) / 4;
}

uint32_t plain_satd(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int stride, int n)
{
    const int s = n == 4 ? 4 : 8;
    uint32_t sum = 0;
    for (int y = 0; y < n; y += s)
        for (int x = 0; x < n; x += s)
            sum += plain_satd_tile(a, b, stride, x, y, s);
    return sum;
}

// The sparse SATD from its definition: of the 16x8 units (two 8x8 tiles side
// by side) those whose unit column plus unit row is even, doubled; the whole
// SATD below side 16.
uint32_t plain_sparse_satd(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int stride, int n)
{
    if (n < 16)
        return plain_satd(a, b, stride, n);
    uint32_t sum = 0;
    for (int row = 0; row < n / 8; row++)
        for (int col = 0; col < n / 16; col++)
            if ((row + col) % 2 == 0)
                sum += plain_satd_tile(a, b, stride, 16 * col, 8 * row, 8) +
                       plain_satd_tile(a, b, stride, 16 * col + 8, 8 * row, 8);
    return 2 * sum;
}

struct pattern {
    const char* name;
    int (*a)(rng&, int x, int y);
    int (*b)(rng&, int x, int y);
};

const pattern PATTERNS[] = {
    {"random", [](rng& r, int, int) { return r.below(256); }, [](rng& r, int, int) { return r.below(256); }},
    {"255 against 0", [](rng&, int, int) { return 255; }, [](rng&, int, int) { return 0; }},
    {"0 against 255", [](rng&, int, int) { return 0; }, [](rng&, int, int) { return 255; }},
    // Every 8x8 coefficient but one vanishes; the survivor is the largest the
    // 16-bit lanes of the vector form must hold.
    {"checkerboard 0/255 against its inverse", [](rng&, int x, int y) { return (x + y) & 1 ? 255 : 0; },
     [](rng&, int x, int y) { return (x + y) & 1 ? 0 : 255; }},
    {"stripes", [](rng&, int x, int) { return x & 2 ? 255 : 0; }, [](rng&, int, int) { return 128; }},
    {"identical", [](rng&, int x, int y) { return (x * 7 + y * 13) & 255; },
     [](rng&, int x, int y) { return (x * 7 + y * 13) & 255; }},
};

} // namespace

TEST(Satd, EverySetMatchesPlainHadamard)
{
    // The block_satd slot of each set the processor runs.
    std::vector<kernel_funcs> sets;
    for (const kernel_set& set : KERNEL_SETS)
        if (kernel_set_present(&set)) {
            sets.emplace_back();
            kernels_fill(&sets.back(), set.choice);
        }
    rng r{77};
    for (const pattern& p : PATTERNS)
        for (int n : {4, 8, 16, 32, 64})
            for (int extra : {0, 5}) {
                const int stride = n + extra;
                // 16 spare bytes after the last row: the vector form reads
                // whole 8-byte rows.
                std::vector<uint8_t> a((size_t)stride * n + 16), b((size_t)stride * n + 16);
                for (int y = 0; y < n; y++)
                    for (int x = 0; x < n; x++) {
                        a[y * stride + x] = (uint8_t)p.a(r, x, y);
                        b[y * stride + x] = (uint8_t)p.b(r, x, y);
                    }
                SCOPED_TRACE(testing::Message() << p.name << ", " << n << "x" << n << ", stride " << stride);
                const uint32_t expected = plain_satd(a, b, stride, n);
                const uint32_t sparse = plain_sparse_satd(a, b, stride, n);
                EXPECT_EQ(block_satd(a.data(), stride, b.data(), stride, n), expected);
                EXPECT_EQ(block_satd_sparse(a.data(), stride, b.data(), stride, n), sparse);
                for (size_t i = 0; i < sets.size(); i++) {
                    EXPECT_EQ(sets[i].block_satd(a.data(), stride, b.data(), stride, n), expected)
                        << KERNEL_SETS[i].name;
                    EXPECT_EQ(sets[i].block_satd_sparse(a.data(), stride, b.data(), stride, n), sparse)
                        << KERNEL_SETS[i].name;
                }
            }
}

TEST(Satd, SingleDifferenceSpreadsEvenly)
{
    // One differing sample reaches every coefficient with magnitude 1: the
    // sums are 16 / 2 and 64 / 4.
    for (int n : {4, 8}) {
        std::vector<uint8_t> a((size_t)n * n + 16, 100), b((size_t)n * n + 16, 100);
        b[n + 1] = 101;
        EXPECT_EQ(block_satd(a.data(), n, b.data(), n, n), n == 4 ? 8u : 16u) << n;
    }
}
