/*
 * Checks the coefficient scans, quantiser scales, z-scan maps and scan choice of
 * transform/tables.h against a second computation of each, written here from the formulas of the
 * HEVC standard. The std_ helpers return plain vectors and take nothing from the tables under
 * test, so a mistake in the builder cannot cancel itself out. Most tests build a fresh
 * coding_tables through tables_fixture, copy ranges out of it with table() and compare them entry
 * by entry. The lifecycle tests also call tables_create and tables_free by hand, to see what a
 * free leaves behind and what two sets of tables have in common.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "transform/tables.h"

using namespace nuvex;

namespace {

// A position with x as the column and y as the row; in a block of side n its raster index is y * n
// + x.
struct xy {
    int x, y;
};

// Up-right diagonal scan order array of the standard (6.5.3).
std::vector<xy> std_diag_scan(int blk)
{
    std::vector<xy> s;
    int x = 0, y = 0;
    bool stop = false;
    while (!stop) {
        // Walks one anti-diagonal from its lower left end to its upper right. The walk also
        // crosses positions outside the block, which are skipped: for blk 2 the third diagonal
        // visits (0,2), (1,1) and (2,0) and keeps only (1,1).
        while (y >= 0) {
            if (x < blk && y < blk)
                s.push_back({x, y});
            y--;
            x++;
        }
        // Diagonal k starts at (0, k) and leaves the loop with x = k + 1 and y = -1, so x is
        // already the starting row of the next diagonal.
        y = x;
        x = 0;
        // Tested only between diagonals. The last one that meets the block holds just its bottom
        // right corner, so the count reaches blk * blk exactly there.
        if ((int)s.size() >= blk * blk)
            stop = true;
    }
    return s;
}

// Horizontal (6.5.4) and vertical (6.5.5) scan order arrays.
std::vector<xy> std_hor_scan(int blk)
{
    std::vector<xy> s;
    for (int y = 0; y < blk; y++)
        for (int x = 0; x < blk; x++)
            s.push_back({x, y});
    return s;
}

std::vector<xy> std_ver_scan(int blk)
{
    std::vector<xy> s;
    for (int x = 0; x < blk; x++)
        for (int y = 0; y < blk; y++)
            s.push_back({x, y});
    return s;
}

// Any kind other than horizontal and vertical falls through to the diagonal, so callers must keep
// to the kinds 1 to 3.
std::vector<xy> std_scan(int kind, int blk)
{
    return kind == SCAN_HORIZONTAL ? std_hor_scan(blk) : kind == SCAN_VERTICAL ? std_ver_scan(blk) : std_diag_scan(blk);
}

// Raster positions in the order residual_coding visits them: sub-blocks in
// ScanOrder[log2 - 2][scanIdx], coefficients inside in ScanOrder[2][scanIdx].
std::vector<uint32_t> std_block_scan(int kind, int n)
{
    // A 2x2 block is smaller than a 4x4 group: n / 4 would be 0 and the grouped walk below would
    // have no group to visit, so it is scanned directly.
    if (n == 2) {
        std::vector<uint32_t> r;
        for (xy p : std_scan(kind, 2))
            r.push_back((uint32_t)(p.y * 2 + p.x));
        return r;
    }
    std::vector<xy> groups = std_scan(kind, n / 4), inner = std_scan(kind, 4);
    std::vector<uint32_t> r;
    // The group order is the outer loop, which makes each 16 consecutive entries one 4x4 group.
    // For n = 8 and the horizontal kind the second group is (1, 0), so entry 16 is raster position
    // 4.
    for (xy g : groups)
        for (xy c : inner)
            r.push_back((uint32_t)((4 * g.y + c.y) * n + 4 * g.x + c.x));
    return r;
}

// Ties the tables to the scope of a test, so they are freed even when a failed ASSERT returns
// early. It must not be copied, since both copies would free the same pointers.
struct tables_fixture {
    coding_tables t{};
    tables_fixture() { tables_create(&t); }
    ~tables_fixture() { tables_free(&t); }
};

// Copies count entries into a vector, so that EXPECT_EQ compares and prints contents; two raw
// pointers would be compared by address.
std::vector<uint32_t> table(const uint32_t* p, int count)
{
    return std::vector<uint32_t>(p, p + count);
}

// Default ScalingList values of Table 7-6 in coefficient order i (the
// up-right diagonal of the 8x8 list).
const int std_list_intra[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115,
};
const int std_list_inter[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 20,
    20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28,
    28, 28, 28, 28, 28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91,
};

// ScalingFactor[sizeId][matrixId] of 7.4.5 for the default lists, raster
// order (y * n + x); 32x32 matrixId 1 is inter luma.
std::vector<int> std_scaling_factor(int size_id, int matrix_id)
{
    int n = 4 << size_id;
    std::vector<int> m(n * n);
    if (size_id == 0) {
        std::fill(m.begin(), m.end(), 16);
        return m;
    }
    // The 32x32 size has only two matrices, intra 0 and inter 1, while the smaller sizes have
    // three intra ones followed by three inter ones.
    bool inter = size_id == 3 ? matrix_id == 1 : matrix_id >= 3;
    const int* list = inter ? std_list_inter : std_list_intra;
    int ratio = n / 8;
    std::vector<xy> d8 = std_diag_scan(8);
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < ratio; j++)
            for (int k = 0; k < ratio; k++)
                m[(d8[i].y * ratio + j) * n + d8[i].x * ratio + k] = list[i];
    if (size_id >= 2)
        m[0] = 16;   // scaling_list_dc_coef_minus8 + 8 of the default lists
    return m;
}

// Forward and inverse scales, indexed by the QP modulo 6. Each pair multiplies to about 2^20, for
// example 16384 * 64 = 1048576 and 26214 * 40 = 1048560, so a change to one needs a matching
// change to the other.
const int quant_scale[6] = {26214, 23302, 20560, 18396, 16384, 14564};
const int level_scale[6] = {40, 45, 51, 57, 64, 72};

} // namespace

TEST(TablesScan, DocumentedExamples)
{
    tables_fixture f;
    std::vector<uint32_t> diag4 = {0, 4, 1, 8, 5, 2, 12, 9, 6, 3, 13, 10, 7, 14, 11, 15};
    EXPECT_EQ(table(f.t.coef_scan[SCAN_DIAGONAL][1], 16), diag4);

    const uint32_t* d8 = f.t.coef_scan[SCAN_DIAGONAL][2];
    EXPECT_EQ(table(d8, 8), (std::vector<uint32_t>{0, 8, 1, 16, 9, 2, 24, 17}));
    // The second group of the diagonal scan is the lower left one, because each diagonal of the
    // group grid also starts at its lower end.
    for (int k = 16; k < 32; k++) {
        int y = (int)d8[k] / 8, x = (int)d8[k] % 8;
        EXPECT_TRUE(y >= 4 && x < 4) << "entry " << k;
    }

    const uint32_t* h8 = f.t.coef_scan[SCAN_HORIZONTAL][2];
    EXPECT_EQ(table(h8, 8), (std::vector<uint32_t>{0, 1, 2, 3, 8, 9, 10, 11}));
    EXPECT_EQ(h8[16], 4u);
}

TEST(TablesScan, KindZeroIsNotBuilt)
{
    tables_fixture f;
    for (int s = 0; s < SCAN_SIZES; s++)
        EXPECT_EQ(f.t.coef_scan[0][s], nullptr);
}

// N = 2 .. 32 equal the scans the standard's residual coding walks.
TEST(TablesScan, MatchStandardScanOrders)
{
    tables_fixture f;
    for (int kind = 1; kind <= 3; kind++)
        for (int s = 0; s <= 4; s++) {
            // Size index s stands for side 2 << s, so 0 is 2x2 and 4 is 32x32.
            int n = 2 << s;
            ASSERT_NE(f.t.coef_scan[kind][s], nullptr);
            EXPECT_EQ(table(f.t.coef_scan[kind][s], n * n), std_block_scan(kind, n)) << "kind " << kind << " N " << n;
        }
}

// diag_scan_8x8 runs over the whole block without 4x4 groups, unlike coef_scan[SCAN_DIAGONAL][2].
// The two agree for ten entries and then part: entry 10 is position 32 here, but 25 in the grouped
// scan, which first finishes its group.
TEST(TablesScan, Diag8x8IsWholeBlockDiagonal)
{
    tables_fixture f;
    std::vector<uint32_t> expect;
    for (xy p : std_diag_scan(8))
        expect.push_back((uint32_t)(p.y * 8 + p.x));
    EXPECT_EQ(table(diag_scan_8x8, 64), expect);
}

// Every table, N = 64 and 128 included, is a permutation of the block's
// positions; from N = 4 on, each run of 16 entries is one 4x4 group.
TEST(TablesScan, PermutationsWithContiguousGroups)
{
    tables_fixture f;
    for (int kind = 1; kind <= 3; kind++)
        for (int s = 0; s < SCAN_SIZES; s++) {
            int n = 2 << s;
            const uint32_t* scan = f.t.coef_scan[kind][s];
            ASSERT_NE(scan, nullptr);
            // Sorted, a permutation of the n * n positions must read 0, 1, 2 and so on; a repeated
            // or missing position shows at the first index that differs.
            std::vector<uint32_t> sorted = table(scan, n * n);
            std::sort(sorted.begin(), sorted.end());
            for (int i = 0; i < n * n; i++)
                ASSERT_EQ(sorted[i], (uint32_t)i) << "kind " << kind << " N " << n;
            if (n < 4)
                continue;
            for (int b = 0; b < n * n / 16; b++) {
                // The operators apply left to right: position % n is the column, position / n the
                // row, and a further / 4 gives the group. With n = 8, position 44 is column 4, row
                // 5, hence group (1, 1).
                int gx = (int)scan[16 * b] % n / 4, gy = (int)scan[16 * b] / n / 4;
                for (int k = 1; k < 16; k++) {
                    ASSERT_EQ((int)scan[16 * b + k] % n / 4, gx) << "kind " << kind << " N " << n << " group " << b;
                    ASSERT_EQ((int)scan[16 * b + k] / n / 4, gy) << "kind " << kind << " N " << n << " group " << b;
                }
            }
        }
}

// Group order of the grouped scans: the same kind of scan over the group grid.
TEST(TablesScan, GroupOrderFollowsGroupGrid)
{
    tables_fixture f;
    for (int kind = 1; kind <= 3; kind++)
        for (int s = 2; s <= 4; s++) {
            int n = 2 << s, g = n / 4;
            std::vector<xy> grid = std_scan(kind, g);
            const uint32_t* scan = f.t.coef_scan[kind][s];
            // Looking at the first entry of each run is enough, since
            // PermutationsWithContiguousGroups checks that the other 15 lie in the same group.
            for (int b = 0; b < g * g; b++) {
                EXPECT_EQ((int)scan[16 * b] % n / 4, grid[b].x) << "kind " << kind << " N " << n << " group " << b;
                EXPECT_EQ((int)scan[16 * b] / n / 4, grid[b].y) << "kind " << kind << " N " << n << " group " << b;
            }
        }
}

namespace {

// MinTbAddrZs of 6.5.2 inside one CTB, in 4x4 units: bit i of x adds
// m * m and bit i of y adds 2 * m * m, m = 1 << i.
int std_zscan_address(int x, int y, int units_log2)
{
    int p = 0;
    for (int i = 0; i < units_log2; i++) {
        int m = 1 << i;
        // For x = 3 and y = 1 the sum is 1 + 2 from bit 0 and 4 from bit 1, address 7. In a 64x64
        // CTU, 16 units wide, that is raster unit 19.
        p += (m & x ? m * m : 0) + (m & y ? 2 * m * m : 0);
    }
    return p;
}

// Expects the maps of t to have been built last for ctu_size; the raster index depends on the
// CTU's width in units, so maps of another size do not match.
void expect_zscan(const coding_tables& t, int ctu_size)
{
    int w = ctu_size / 4, units_log2 = 0;
    while ((1 << units_log2) < w)
        units_log2++;
    for (int y = 0; y < w; y++)
        for (int x = 0; x < w; x++) {
            int z = std_zscan_address(x, y, units_log2);
            EXPECT_EQ(t.zscan_to_raster[z], y * w + x) << "C " << ctu_size << " z " << z;
            EXPECT_EQ(t.raster_to_zscan[y * w + x], z) << "C " << ctu_size;
        }
    for (int z = 0; z < w * w; z++)
        EXPECT_EQ(t.raster_to_zscan[t.zscan_to_raster[z]], z);
}

} // namespace

TEST(TablesZscan, Ctu64AtCreation)
{
    tables_fixture f;
    EXPECT_EQ(std::vector<uint16_t>(f.t.zscan_to_raster, f.t.zscan_to_raster + 8),
              (std::vector<uint16_t>{0, 1, 16, 17, 2, 3, 18, 19}));
    expect_zscan(f.t, 64);
}

TEST(TablesZscan, RebuiltForEachCtuSize)
{
    tables_fixture f;
    // 256 is the 16 x 16 units of a 64x64 CTU. The copy is needed because the rebuild writes into
    // the same arrays.
    std::vector<uint16_t> z64(f.t.zscan_to_raster, f.t.zscan_to_raster + 256);
    tables_build_zscan(&f.t, 32);
    EXPECT_EQ(std::vector<uint16_t>(f.t.zscan_to_raster, f.t.zscan_to_raster + 8),
              (std::vector<uint16_t>{0, 1, 8, 9, 2, 3, 10, 11}));
    expect_zscan(f.t, 32);
    // Entries beyond the 64 units of a 32x32 CTU keep their earlier values.
    EXPECT_EQ(std::vector<uint16_t>(f.t.zscan_to_raster + 64, f.t.zscan_to_raster + 256),
              std::vector<uint16_t>(z64.begin() + 64, z64.end()));
    tables_build_zscan(&f.t, 16);
    EXPECT_EQ(std::vector<uint16_t>(f.t.zscan_to_raster, f.t.zscan_to_raster + 16),
              (std::vector<uint16_t>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));
    expect_zscan(f.t, 16);
    // Growing back must rewrite the leading entries that the smaller sizes replaced; the whole
    // 64x64 map is checked again.
    tables_build_zscan(&f.t, 64);
    expect_zscan(f.t, 64);
}

TEST(TablesQuant, DocumentedExamples)
{
    tables_fixture f;
    for (int list = 0; list < 6; list++)
        for (int r = 0; r < 6; r++)
            for (int i = 0; i < 16; i++) {
                // The default 4x4 lists are flat 16, which cancels the factor 16 in quant_scale *
                // 16 / 16 and stays as a factor of 16 in the inverse scale.
                EXPECT_EQ(f.t.quant_coef[0][list][r][i], quant_scale[r]);
                EXPECT_EQ(f.t.dequant_coef[0][list][r][i], 16 * level_scale[r]);
            }
    // The last 8x8 intra entry is 115: 26214 * 16 / 115 is 3647 after truncation, and 40 * 115 is
    // 4600.
    EXPECT_EQ(f.t.quant_coef[1][0][0][63], 3647);
    EXPECT_EQ(f.t.dequant_coef[1][0][0][63], 4600);
    // 16x16: (0,1), (1,0), (1,1) take the 8x8 list's (0,0) entry, 16, as DC does.
    for (int r = 0; r < 6; r++)
        for (int pos : {0, 1, 16, 17}) {
            EXPECT_EQ(f.t.quant_coef[2][0][r][pos], quant_scale[r]) << "pos " << pos;
            EXPECT_EQ(f.t.dequant_coef[2][0][r][pos], 16 * level_scale[r]) << "pos " << pos;
        }
    // 32x32 bottom-right covers the 8x8 list's 115 (intra) and 91 (inter).
    EXPECT_EQ(f.t.dequant_coef[3][0][0][1023], 40 * 115);
    EXPECT_EQ(f.t.dequant_coef[3][1][0][1023], 40 * 91);
}

TEST(TablesQuant, MatchStandardScalingFactors)
{
    tables_fixture f;
    const int lists[4] = {6, 6, 6, 2};
    for (int size_id = 0; size_id < 4; size_id++) {
        int n = 4 << size_id;
        for (int list = 0; list < 6; list++) {
            // Lists that a size does not have must be null rather than point at another list's
            // scales; this concerns lists 2 to 5 of 32x32.
            if (list >= lists[size_id]) {
                for (int r = 0; r < 6; r++) {
                    EXPECT_EQ(f.t.quant_coef[size_id][list][r], nullptr);
                    EXPECT_EQ(f.t.dequant_coef[size_id][list][r], nullptr);
                }
                continue;
            }
            std::vector<int> m = std_scaling_factor(size_id, list);
            for (int r = 0; r < 6; r++) {
                const int32_t* q = f.t.quant_coef[size_id][list][r];
                const int32_t* d = f.t.dequant_coef[size_id][list][r];
                ASSERT_NE(q, nullptr);
                ASSERT_NE(d, nullptr);
                for (int i = 0; i < n * n; i++) {
                    // The forward scale is an integer division that truncates: for r = 1 and
                    // factor 17, 23302 * 16 / 17 gives 21931. The inverse scale is an exact
                    // product, here 45 * 17 = 765.
                    ASSERT_EQ(q[i], quant_scale[r] * 16 / m[i]) << "N " << n << " list " << list << " i " << i;
                    ASSERT_EQ(d[i], level_scale[r] * m[i]) << "N " << n << " list " << list << " i " << i;
                }
            }
        }
    }
}

TEST(TablesLifecycle, FreeNullsEveryPointer)
{
    // Held without tables_fixture, whose destructor would free the tables a second time after the
    // explicit call.
    coding_tables t{};
    tables_create(&t);
    tables_free(&t);
    for (int kind = 0; kind < 4; kind++)
        for (int s = 0; s < SCAN_SIZES; s++)
            EXPECT_EQ(t.coef_scan[kind][s], nullptr);
    for (int size_id = 0; size_id < QUANT_SIZES; size_id++)
        for (int list = 0; list < QUANT_LISTS; list++)
            for (int r = 0; r < 6; r++) {
                EXPECT_EQ(t.quant_coef[size_id][list][r], nullptr);
                EXPECT_EQ(t.dequant_coef[size_id][list][r], nullptr);
            }
    EXPECT_EQ(t.zscan_to_raster, nullptr);
    EXPECT_EQ(t.raster_to_zscan, nullptr);
}

// The scans and scales are the program's one set, shared by every encoder;
// only the z-scan maps, which follow the CTU size, are an encoder's own. An
// encoder that rebuilds its maps for another CTU size and frees its tables
// leaves every other encoder's tables whole.
TEST(TablesLifecycle, SharedScalesOutliveAnotherEncodersFree)
{
    tables_fixture a;
    // Contents are copied before the second encoder exists, so the later comparison is with the
    // old values and not with the same memory.
    const std::vector<uint32_t> diag32 = table(a.t.coef_scan[SCAN_DIAGONAL][4], 32 * 32);
    const std::vector<int32_t> quant32(a.t.quant_coef[3][0][0], a.t.quant_coef[3][0][0] + 32 * 32);
    {
        coding_tables b{};
        tables_create(&b);
        // Compares addresses, not contents: equal for scans and scales, different for the z-scan
        // map.
        EXPECT_EQ(b.coef_scan[SCAN_DIAGONAL][4], a.t.coef_scan[SCAN_DIAGONAL][4]);
        EXPECT_EQ(b.dequant_coef[2][4][5], a.t.dequant_coef[2][4][5]);
        EXPECT_NE(b.zscan_to_raster, a.t.zscan_to_raster);
        tables_build_zscan(&b, 16);
        tables_free(&b);
    }
    EXPECT_EQ(table(a.t.coef_scan[SCAN_DIAGONAL][4], 32 * 32), diag32);
    EXPECT_EQ(std::vector<int32_t>(a.t.quant_coef[3][0][0], a.t.quant_coef[3][0][0] + 32 * 32), quant32);
    // Were the maps shared, the rebuild for 16 above would have replaced the first 16 entries and
    // this check for 64 would fail.
    expect_zscan(a.t, 64);
}

TEST(TablesScanIndex, ModeDependentScans)
{
    // Modes within 4 of vertical (26) take scan 1, those within 4 of horizontal (10) take scan 2,
    // and all others, planar and DC included, take the diagonal, 3.
    auto expected = [](int mode) { return mode >= 22 && mode <= 30 ? 1 : mode >= 6 && mode <= 14 ? 2 : 3; };
    for (int mode = 0; mode <= 34; mode++) {
        for (int n : {4, 8})
            EXPECT_EQ(get_scan_index(1, 1, n, mode, 0), expected(mode)) << "luma N " << n << " mode " << mode;
        // The side is counted in samples of the block's own component, so the chroma sizes with a
        // mode-dependent scan are half the luma ones.
        for (int n : {2, 4})
            EXPECT_EQ(get_scan_index(1, 0, n, mode, 0), expected(mode)) << "chroma N " << n << " mode " << mode;
        for (int n : {16, 32})
            EXPECT_EQ(get_scan_index(1, 1, n, mode, 0), 3) << "luma N " << n;
        for (int n : {8, 16})
            EXPECT_EQ(get_scan_index(1, 0, n, mode, 0), 3) << "chroma N " << n;
        // With the first argument 0 the mode has no influence: the scan is diagonal at every size,
        // for luma and chroma.
        for (int n : {2, 4, 8, 16, 32}) {
            EXPECT_EQ(get_scan_index(0, 1, n, mode, 0), 3);
            EXPECT_EQ(get_scan_index(0, 0, n, mode, 0), 3);
        }
        // Chroma code 36 takes the luma mode.
        EXPECT_EQ(get_scan_index(1, 0, 4, 36, mode), expected(mode)) << "luma mode " << mode;
        EXPECT_EQ(get_scan_index(1, 0, 8, 36, mode), 3);
    }
    // The edges of both ranges as plain numbers, independent of the lambda: 22 is the first mode
    // of its range and 14 the last of the other, while their neighbours 21 and 15 are already
    // diagonal.
    EXPECT_EQ(get_scan_index(1, 1, 4, 22, 0), 1);
    EXPECT_EQ(get_scan_index(1, 1, 4, 21, 0), 3);
    EXPECT_EQ(get_scan_index(1, 1, 8, 14, 0), 2);
    EXPECT_EQ(get_scan_index(1, 1, 8, 15, 0), 3);
}
