#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "transform/quant.h"
#include "transform/tables.h"
#include "quant_fixture.h"
#include "test_support.h"

using namespace nuvex;

namespace {

// quant_fixture with a helper that quantises an n x n intra block.
struct quant_test : quant_fixture {
    // Quantises an n x n intra block of the component; returns the sum.
    int quant(const std::vector<int16_t>& coeffs, std::vector<int16_t>& levels, int n, int kind = SCAN_DIAGONAL,
              int component = 0)
    {
        levels.assign(n * n, 0x5555);
        int sum = -1;
        quantize(&worker, &ctu, coeffs.data(), levels.data(), kind, depth_of(n, component), component, 0, 1, &sum, n);
        return sum;
    }
};

// Default ScalingList of Table 7-6 (coefficient order, the up-right diagonal
// of the 8x8 list), intra matrices only.
const int std_list_intra[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115,
};

// ScalingFactor m[y * n + x] of 7.4.5 for an intra block of side n with the
// default lists: the 8x8 list upsampled, DC 16 for 16x16 and 32x32.
std::vector<int> std_intra_scaling_factor(int n)
{
    std::vector<int> m(n * n, 16);
    if (n == 4)
        return m;
    // Up-right diagonal of 6.5.3 for the 8x8 list.
    std::vector<int> dx, dy;
    for (int x = 0, y = 0; (int)dx.size() < 64; y = x, x = 0)
        for (; y >= 0; y--, x++)
            if (x < 8 && y < 8) {
                dx.push_back(x);
                dy.push_back(y);
            }
    int ratio = n / 8;
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < ratio; j++)
            for (int k = 0; k < ratio; k++)
                m[(dy[i] * ratio + j) * n + dx[i] * ratio + k] = std_list_intra[i];
    if (n >= 16)
        m[0] = 16;
    return m;
}

// Plain rounding quantisation, no sign hiding, in 64-bit arithmetic:
// |level| = (|c| * (quantScale * 16 / m) + offset) >> qbits.
std::vector<int16_t> plain_levels(const std::vector<int16_t>& coeffs, int n, int qp)
{
    const int quant_scale[6] = {26214, 23302, 20560, 18396, 16384, 14564};
    std::vector<int> m = std_intra_scaling_factor(n);
    int qbits = 14 + qp / 6 + 15 - 8 - log2_of(n);
    int64_t offset = (int64_t)171 << (qbits - 9);
    std::vector<int16_t> out(n * n);
    for (int i = 0; i < n * n; i++) {
        int64_t a = std::abs((int)coeffs[i]);
        int64_t level = (a * (quant_scale[qp % 6] * 16 / m[i]) + offset) >> qbits;
        out[i] = (int16_t)(coeffs[i] < 0 ? -level : level);
    }
    return out;
}

} // namespace

TEST(QuantQuantize, WorkedCaseQp22)
{
    quant_test f;
    f.set_qp(22);
    std::vector<int16_t> c(16, 0), lv;
    c[0] = 520;
    c[2] = -300;
    EXPECT_EQ(f.quant(c, lv, 4), 3);
    EXPECT_EQ(f.rem()[0], 8);
    EXPECT_EQ(f.rem()[2], 44);
    EXPECT_EQ(lv[0], 2);
    EXPECT_EQ(lv[2], -2);   // was -1: the wrong parity is fixed at the cheapest place
    for (int i : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
        EXPECT_EQ(lv[i], 0) << i;

    // Without sign hiding the rounding result stays.
    f.pps.sign_data_hiding_enabled_flag = 0;
    EXPECT_EQ(f.quant(c, lv, 4), 3);
    EXPECT_EQ(lv[0], 2);
    EXPECT_EQ(lv[2], -1);
    f.pps.sign_data_hiding_enabled_flag = 1;

    // A third level makes the parity right: nothing changes.
    c[5] = 200;
    EXPECT_EQ(f.quant(c, lv, 4), 4);
    EXPECT_EQ(f.rem()[5], -56);
    EXPECT_EQ(lv[0], 2);
    EXPECT_EQ(lv[2], -1);
    EXPECT_EQ(lv[5], 1);
}

TEST(QuantQuantize, Qp0Thresholds)
{
    quant_test f;
    f.set_qp(0);
    f.pps.sign_data_hiding_enabled_flag = 0;
    std::vector<int16_t> c(16, 0), lv;
    c[0] = 13;
    c[1] = 14;
    c[2] = -14;
    c[3] = -13;
    EXPECT_EQ(f.quant(c, lv, 4), 2);
    EXPECT_EQ(lv[0], 0);
    EXPECT_EQ(lv[1], 1);
    EXPECT_EQ(lv[2], -1);
    EXPECT_EQ(lv[3], 0);
}

TEST(QuantQuantize, AllZeroBlock)
{
    quant_test f;
    for (int n : {4, 8, 16, 32}) {
        std::vector<int16_t> c(n * n, 0), lv;
        EXPECT_EQ(f.quant(c, lv, n), 0);
        for (int v : lv)
            ASSERT_EQ(v, 0);
    }
}

TEST(QuantQuantize, SingleLevelOneUntouched)
{
    quant_test f;
    f.set_qp(22);
    std::vector<int16_t> c(64, 0), lv;
    c[27] = -150;   // level 1 alone, and the other coefficients all quantise to 0
    c[3] = 40;
    c[60] = -150;
    EXPECT_EQ(f.quant(c, lv, 8), 1);
    EXPECT_EQ(lv, plain_levels(c, 8, 22));
    EXPECT_EQ(lv[27], -1);
}

// Levels 1 at scan position 0 and 2 at position 3 or 4 of a 4x4 diagonal:
// the sum 3 is odd while the first level is positive.
TEST(QuantQuantize, SpanThreeUntouchedSpanFourChanged)
{
    quant_test f;
    f.set_qp(22);
    const uint32_t* scan = f.scan(SCAN_DIAGONAL, 4);
    for (int last : {3, 4}) {
        std::vector<int16_t> c(16, 0), lv;
        c[scan[0]] = 300;
        c[scan[last]] = 600;
        std::vector<int16_t> plain = plain_levels(c, 4, 22);
        ASSERT_EQ(plain[scan[0]], 1);
        ASSERT_EQ(plain[scan[last]], 2);
        EXPECT_EQ(f.quant(c, lv, 4), 3);
        int changed = 0;
        for (int i = 0; i < 16; i++)
            if (lv[i] != plain[i]) {
                changed++;
                EXPECT_EQ(std::abs(lv[i] - plain[i]), 1);
            }
        EXPECT_EQ(changed, last == 3 ? 0 : 1) << "span " << last;
    }
}

TEST(QuantSignHiding, ExtremeLevelsAreReduced)
{
    quant_test f;
    const uint32_t* scan = f.scan(SCAN_DIAGONAL, 4);
    for (int sign : {1, -1}) {
        std::vector<int16_t> lv(16, 0), c(16, 0), rem(16, 0);
        lv[scan[0]] = (int16_t)(2 * sign);
        lv[scan[5]] = sign > 0 ? 32767 : -32768;
        c[scan[0]] = (int16_t)(600 * sign);
        c[scan[5]] = sign > 0 ? 32767 : -32768;
        rem[scan[5]] = 100;   // the cheapest change, by far, would round this level up
        sign_data_hiding(lv.data(), c.data(), scan, rem.data(), 4, 4);
        EXPECT_EQ(lv[scan[5]], sign > 0 ? 32766 : -32767);
        EXPECT_EQ(lv[scan[0]], 2 * sign);
    }
}

// A level equal to 1 at the first position may not vanish; a zero before it
// may only become the first level with the sign the parity encodes.
TEST(QuantSignHiding, FirstLevelKeepsItsSign)
{
    quant_test f;
    const uint32_t* scan = f.scan(SCAN_DIAGONAL, 4);
    std::vector<int16_t> lv(16, 0), c(16, 0), rem(16, 0);
    lv[scan[2]] = 1;
    c[scan[2]] = 300;
    rem[scan[2]] = -80;   // rounded up: dropping it would be the cheapest change
    lv[scan[8]] = 2;
    c[scan[8]] = 600;
    rem[scan[8]] = -10;
    c[scan[1]] = -100;    // negative: may not become the new first level
    rem[scan[1]] = 90;
    c[scan[0]] = 50;
    rem[scan[0]] = 40;
    sign_data_hiding(lv.data(), c.data(), scan, rem.data(), 4, 4);
    EXPECT_EQ(lv[scan[0]], 1);   // cost -40, the lowest allowed
    EXPECT_EQ(lv[scan[1]], 0);
    EXPECT_EQ(lv[scan[2]], 1);
    EXPECT_EQ(lv[scan[8]], 2);
}

// Which level of a 4x4 diagonal group takes the parity change: on equal
// costs the highest scan position; among RDOQ's remainders (levels kept far
// below their rounding run to thousands of 1/256 steps) still the cheapest.
TEST(QuantSignHiding, ChangeGoesToTheCheapestLevel)
{
    struct position {
        int k;              // scan position
        int16_t level, coeff, rem, expected;
    };
    struct sdh_case {
        const char* name;
        std::vector<position> group;
    };
    const sdh_case cases[] = {
        {"tie_to_highest_scan_position",
         {{0, 1, 300, -10, 1},
          {5, 2, 600, -30, 1},      // cost -30 by rounding down
          {3, 0, 150, 30, 0}}},     // cost -30 by rounding up
        {"large_remainders",
         {{0, 1, 300, -10, 1},
          {6, 2, 9000, -3000, 2},   // cost -3000 by rounding down
          {2, 0, 5000, 4000, 1},    // cost -4000 by rounding up: the cheapest
          {4, 0, 4000, 3500, 0}}},
    };
    quant_test f;
    const uint32_t* scan = f.scan(SCAN_DIAGONAL, 4);
    for (const sdh_case& c : cases) {
        std::vector<int16_t> lv(16, 0), co(16, 0), rem(16, 0);
        for (const position& p : c.group) {
            lv[scan[p.k]] = p.level;
            co[scan[p.k]] = p.coeff;
            rem[scan[p.k]] = p.rem;
        }
        sign_data_hiding(lv.data(), co.data(), scan, rem.data(), 4, 4);
        for (const position& p : c.group)
            EXPECT_EQ(lv[scan[p.k]], p.expected) << c.name << " scan position " << p.k;
    }
}

// In the group of the block's last level nothing after that level may
// become non-zero; earlier groups may use all 16 positions.
TEST(QuantSignHiding, LastGroupStopsAtLastLevel)
{
    quant_test f;
    const uint32_t* scan = f.scan(SCAN_DIAGONAL, 8);
    for (int group : {1, 0}) {
        std::vector<int16_t> lv(64, 0), c(64, 0), rem(64, 0);
        int b = 16 * group;
        lv[scan[b + 0]] = 2;   // levels 2 and 1: odd sum, positive first level
        c[scan[b + 0]] = 600;
        rem[scan[b + 0]] = -10;
        lv[scan[b + 5]] = 1;
        c[scan[b + 5]] = 250;
        rem[scan[b + 5]] = -20;   // cost -20 by dropping the level
        c[scan[b + 10]] = 160;
        rem[scan[b + 10]] = 80;   // cost -80 by a new level after the last one
        if (group == 0) {
            lv[scan[40]] = 1;     // the block's last level lies in a later group
            c[scan[40]] = 300;
        }
        sign_data_hiding(lv.data(), c.data(), scan, rem.data(), 8, 8);
        EXPECT_EQ(lv[scan[b + 10]], group == 0 ? 1 : 0) << "group " << group;
        EXPECT_EQ(lv[scan[b + 5]], group == 0 ? 1 : 0) << "group " << group;
        EXPECT_EQ(lv[scan[b + 0]], 2);
    }
}

// After quantisation with sign hiding, every group the decoder hides a sign
// in has the parity of its first level's sign, each group differs from
// plain rounding in at most one level, by one, and the walk that starts at
// the last group holding a level gives the same levels.
TEST(QuantQuantize, SignHidingPropertyRandomBlocks)
{
    quant_test f;
    std::mt19937 rng(12345);
    for (int n : {4, 8, 16, 32})
        for (int kind = 1; kind <= 3; kind++)
            for (int qp : {0, 12, 22, 27, 32, 37, 45, 51})
                for (int trial = 0; trial < 6; trial++) {
                    f.set_qp(qp);
                    int range = trial == 5 ? 32768 : 40 << (qp / 6);
                    std::uniform_int_distribution<int> value(-range, range - 1), zero(0, 3);
                    std::vector<int16_t> c(n * n), lv;
                    for (auto& v : c)
                        v = zero(rng) == 0 ? 0 : (int16_t)value(rng);
                    std::vector<int16_t> plain = plain_levels(c, n, qp);
                    int plain_sum = 0;
                    for (int v : plain)
                        plain_sum += std::abs(v);
                    ASSERT_EQ(f.quant(c, lv, n, kind), plain_sum);
                    const uint32_t* scan = f.scan(kind, n);
                    // The last significant scan position never moves forward.
                    int plain_last = -1, last_pos = -1;
                    for (int k = 0; k < n * n; k++) {
                        if (plain[scan[k]] != 0)
                            plain_last = k;
                        if (lv[scan[k]] != 0)
                            last_pos = k;
                    }
                    ASSERT_LE(last_pos, plain_last);
                    // Started at the last group that holds a level, the
                    // walk hides the same signs as from the block's end.
                    if (plain_sum > 1 && plain_last >= 0) {
                        std::vector<int16_t> below = plain;
                        sign_data_hiding_below(below.data(), c.data(), scan, f.rem(), n, plain_last >> 4);
                        ASSERT_EQ(below, lv) << "N " << n << " kind " << kind << " qp " << qp;
                    }
                    for (int g = 0; g < n * n / 16; g++) {
                        int first = 16, last = -1, abs_sum = 0, changed = 0;
                        for (int k = 0; k < 16; k++) {
                            int pos = (int)scan[16 * g + k];
                            if (lv[pos] != 0) {
                                first = std::min(first, k);
                                last = k;
                            }
                            abs_sum += std::abs(lv[pos]);
                            if (lv[pos] != plain[pos]) {
                                changed++;
                                ASSERT_EQ(std::abs(lv[pos] - plain[pos]), 1);
                            }
                        }
                        ASSERT_LE(changed, 1) << "N " << n << " kind " << kind << " qp " << qp << " group " << g;
                        if (last - first >= 4) {
                            int negative = lv[scan[16 * g + first]] < 0 ? 1 : 0;
                            ASSERT_EQ(abs_sum & 1, negative)
                                << "N " << n << " kind " << kind << " qp " << qp << " group " << g;
                        }
                    }
                }
}

TEST(QuantQuantize, ChromaUsesTheChromaBlockSize)
{
    quant_test f;
    f.set_qp(30);
    f.pps.sign_data_hiding_enabled_flag = 0;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-3000, 3000);
    for (int component : {1, 2})
        for (int n : {4, 8, 16}) {
            std::vector<int16_t> c(n * n), lv;
            for (auto& v : c)
                v = (int16_t)value(rng);
            f.quant(c, lv, n, SCAN_DIAGONAL, component);
            EXPECT_EQ(lv, plain_levels(c, n, 30)) << "component " << component << " N " << n;
        }
}

namespace {

// Scaling process of 8.6.4.2 with m from the default lists: bdShift =
// BitDepth + log2(nTbS) + 10 - 15, levelScale by qP % 6, result clipped to
// the coefficient range.
int16_t std_scaled(int level, int m, int qp, int n)
{
    const int level_scale[6] = {40, 45, 51, 57, 64, 72};
    int bd_shift = 8 + log2_of(n) + 10 - 15;
    int64_t v = (((int64_t)level * m * level_scale[qp % 6]) << (qp / 6)) + ((int64_t)1 << (bd_shift - 1));
    v >>= bd_shift;
    return (int16_t)std::min<int64_t>(32767, std::max<int64_t>(-32768, v));
}

} // namespace

TEST(QuantDequantize, MatchesScalingProcess)
{
    quant_test f;
    std::mt19937 rng(99);
    for (int component = 0; component < 3; component++)
        for (int n : {4, 8, 16, 32}) {
            if (component != 0 && n == 32)
                continue;   // 4:2:0 chroma blocks stop at 16x16
            std::vector<int> m = std_intra_scaling_factor(n);
            for (int qp = 0; qp <= 51; qp++) {
                f.set_qp(qp);
                std::vector<int16_t> lv(n * n), out(n * n, 0x5555);
                // Mostly small levels, some anywhere in the 16-bit range, and the extremes.
                std::uniform_int_distribution<int> small(-300, 300), any(-32768, 32767);
                for (int i = 0; i < n * n; i++)
                    lv[i] = (int16_t)(i % 5 == 0 ? any(rng) : small(rng));
                lv[0] = -32768;
                lv[n * n - 1] = 32767;
                dequantize(&f.worker, &f.ctu, lv.data(), out.data(), quant_test::depth_of(n, component), component,
                           1, n);
                for (int i = 0; i < n * n; i++)
                    ASSERT_EQ(out[i], std_scaled(lv[i], m[i], qp, n))
                        << "component " << component << " N " << n << " qp " << qp << " i " << i;
            }
        }
}

TEST(QuantDequantize, LevelOneAtQp51)
{
    quant_test f;
    f.set_qp(51);
    std::vector<int16_t> lv(16, 0), out(16);
    lv[0] = 1;
    lv[5] = -1;
    dequantize(&f.worker, &f.ctu, lv.data(), out.data(), quant_test::depth_of(4, 0), 0, 1, 4);
    EXPECT_EQ(out[0], 7296);
    EXPECT_EQ(out[5], -7296);
    EXPECT_EQ(out[1], 0);
}

// Levels from quantisation dequantise to within one step of the coefficient.
TEST(QuantDequantize, RoundTripWithinOneStep)
{
    quant_test f;
    f.pps.sign_data_hiding_enabled_flag = 0;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> value(-4000, 4000);
    for (int n : {4, 8, 16, 32})
        for (int qp : {4, 22, 37}) {
            f.set_qp(qp);
            std::vector<int16_t> c(n * n), lv, out(n * n);
            for (auto& v : c)
                v = (int16_t)value(rng);
            f.quant(c, lv, n);
            dequantize(&f.worker, &f.ctu, lv.data(), out.data(), quant_test::depth_of(n, 0), 0, 1, n);
            std::vector<int> m = std_intra_scaling_factor(n);
            for (int i = 0; i < n * n; i++) {
                // One step of this position, in coefficient units, rounded up.
                int step = std_scaled(1, m[i], qp, n) + 1;
                ASSERT_LE(std::abs(out[i] - c[i]), step) << "N " << n << " qp " << qp << " i " << i;
            }
        }
}
