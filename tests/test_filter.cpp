// The loop filters. The deblocking and SAO kernels, checkasm style: every
// kernel set the processor has against the portable forms on the same four-line segments, for vertical and horizontal
// edges, random and extreme samples, thresholds at both ends of the tables
// and strides wider than the segment. Every byte of the buffer is compared,
// and nothing outside p2 .. q2 (luma) or p0 .. q0 (chroma) may change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "encoder/kernel_table.h"
#include "filter/deblock.h"
#include "filter/picture_hash.h"
#include "kernels/deblock.h"
#include "kernels/sao.h"

#include "kernel_sets.h"
#include "test_support.h"

using namespace nuvex;

namespace {

// What deblock_thresholds derives from one QP: the decision limit beta and separate clipping
// limits for luma and chroma.
struct thresholds {
    int beta, tc, tc_chroma;
};

// The slice QPs where the tables start and end, and the largest values.
std::vector<thresholds> threshold_cases()
{
    std::vector<thresholds> out;
    for (int qp : {0, 15, 16, 17, 18, 29, 37, 45, 51}) {
        thresholds t;
        deblock_thresholds(qp, &t.beta, &t.tc, &t.tc_chroma);
        out.push_back(t);
    }
    out.push_back({64, 24, 24});
    // With tc at 1, tc >> 1 is 0, the small end of the integer limits.
    out.push_back({6, 1, 1});
    return out;
}

// The tests loop over these as ints up to COUNT_CONTENTS, so a new content goes before it and
// needs a case in sample_of; without one it falls into the default, EXTREMES.
enum content { RANDOM, STEP, RAMP, EXTREMES, COUNT_CONTENTS };

// Sample i across the edge (i < 0: P side) of line k.
int sample_of(content c, rng* r, int base, int jump, int i, int k)
{
    switch (c) {
    case RANDOM: return r->below(256);
    // Two flat sides with noise of -1 to 1, smooth enough for the luma decision to choose
    // filtering when jump is small.
    case STEP: return std::clamp(base + (i >= 0 ? jump : 0) + r->below(3) - 1, 0, 255);
    // A slope of jump / 8 per sample, in integer division: jump 20 climbs 2 per sample, while a
    // jump between -7 and 7 leaves the line flat. Adding k makes the four lines differ, so a
    // kernel that mixes up lines is caught.
    case RAMP: return std::clamp(base + i * (jump / 8) + k + r->below(2), 0, 255);
    default: return (i >= 0) == (k & 1) ? 255 : 0;
    }
}

// A segment in a buffer: edge across direction step, lines apart by line.
struct segment_buffer {
    int stride;
    bool vertical;
    std::vector<uint8_t> data;
    int q_offset;
    segment_buffer(int stride_, bool vertical_) : stride(stride_), vertical(vertical_)
    {
        data.assign((size_t)stride * 12 + 16, 0);
        // Leaves room on all sides of the segment. A vertical edge has q0 at row 2, column 5, so i
        // = -4 to 3 covers columns 1 to 8 and needs a stride of at least 9; the chroma test's
        // stride of 8 works because it goes only from i = -2 to 1. A horizontal edge has q0 at row
        // 6, column 3, and i = -4 to 3 covers rows 2 to 9 of the 12.
        q_offset = vertical ? 2 * stride + 5 : 6 * stride + 3;
    }
    intptr_t step() const { return vertical ? 1 : stride; }
    intptr_t line() const { return vertical ? stride : 1; }
    // The sum is formed in signed arithmetic, since i is negative on the P side, and is cast only
    // at the end. For a horizontal edge with stride 16, index(-4, 0) is 99 - 64 = 35.
    size_t index(int i, int k) const { return (size_t)(q_offset + i * step() + k * line()); }
};

// Each TEST_P on this fixture compares the kernel table called tested with the one called
// portable, which serves as the reference.
class FilterKernels : public KernelSetTest {};

} // namespace

TEST_P(FilterKernels, DeblockLumaMatchesPortableAndStaysInsideTheSegment)
{
    rng r{7};
    int modes[3] = {}, side_filters = 0;
    for (const thresholds& t : threshold_cases())
        for (bool vertical : {true, false})
            for (int stride : {16, 37, 1000})
                for (int c = 0; c < COUNT_CONTENTS; c++)
                    for (int trial = 0; trial < 40; trial++) {
                        segment_buffer buf(stride, vertical);
                        // Random bytes around the segment make a stray read likely to change the
                        // result, and a stray write likely to show.
                        for (uint8_t& b : buf.data)
                            b = (uint8_t)r.below(256);
                        // The step scales with tc to stay around the point where the filters
                        // switch: tc 5 gives jumps from -9 to 8. A fixed wide range would mostly
                        // look like a real edge at low QPs and leave the strong filter rarely
                        // used.
                        const int base = r.below(256), jump = r.below(2 * t.tc + 8) - t.tc - 4;
                        for (int k = 0; k < 4; k++)
                            for (int i = -4; i < 4; i++)
                                buf.data[buf.index(i, k)] = (uint8_t)sample_of((content)c, &r, base, jump, i, k);
                        // Taken from the unfiltered samples and used just for the counters below;
                        // the kernels get beta and tc and decide for themselves.
                        const luma_edge_decision d =
                            deblock_luma_decide(buf.data.data() + buf.q_offset, buf.step(), buf.line(), t.beta, t.tc);
                        modes[d.mode]++;
                        side_filters += d.mode == DEBLOCK_LUMA_NORMAL && (d.filter_p1 || d.filter_q1);

                        // Both kernels filter in place, so each gets a copy and buf.data keeps the
                        // input for the check after them.
                        std::vector<uint8_t> a = buf.data, b = buf.data;
                        portable.deblock_luma(a.data() + buf.q_offset, buf.step(), buf.line(), t.beta, t.tc);
                        tested.deblock_luma(b.data() + buf.q_offset, buf.step(), buf.line(), t.beta, t.tc);
                        SCOPED_TRACE(testing::Message() << (vertical ? "vertical" : "horizontal") << " edge, stride "
                                                        << stride << ", content " << c << ", beta " << t.beta
                                                        << ", tc " << t.tc);
                        ASSERT_EQ(a, b);
                        // Once a equals b, one check covers both kernels: put the input back at p2
                        // .. q2, i = -3 to 2, and whatever still differs was written outside.
                        for (int k2 = 0; k2 < 4; k2++)
                            for (int i = -3; i < 3; i++)
                                a[buf.index(i, k2)] = buf.data[buf.index(i, k2)];
                        ASSERT_EQ(a, buf.data) << "a sample outside p2 .. q2 changed";
                    }
    // The contents reach every filter.
    EXPECT_GT(modes[DEBLOCK_LUMA_OFF], 0);
    // Without these counts, a change to the contents or thresholds could leave a filter unused
    // while the comparisons still passed.
    EXPECT_GT(modes[DEBLOCK_LUMA_NORMAL], 0);
    EXPECT_GT(modes[DEBLOCK_LUMA_STRONG], 0);
    EXPECT_GT(side_filters, 0);
}

TEST_P(FilterKernels, DeblockChromaMatchesPortableAndStaysInsideTheSegment)
{
    rng r{11};
    for (const thresholds& t : threshold_cases())
        for (bool vertical : {true, false})
            for (int stride : {8, 29, 1000})
                for (int c = 0; c < COUNT_CONTENTS; c++)
                    for (int trial = 0; trial < 20; trial++) {
                        segment_buffer buf(stride, vertical);
                        for (uint8_t& b : buf.data)
                            b = (uint8_t)r.below(256);
                        // The chroma call takes no beta, just the clipping limit, so the jump need
                        // not follow tc; -32 to 31 gives steps on both sides of that limit.
                        const int base = r.below(256), jump = r.below(64) - 32;
                        for (int k = 0; k < 4; k++)
                            for (int i = -2; i < 2; i++)
                                buf.data[buf.index(i, k)] = (uint8_t)sample_of((content)c, &r, base, jump, i, k);
                        std::vector<uint8_t> a = buf.data, b = buf.data;
                        portable.deblock_chroma(a.data() + buf.q_offset, buf.step(), buf.line(), t.tc_chroma);
                        tested.deblock_chroma(b.data() + buf.q_offset, buf.step(), buf.line(), t.tc_chroma);
                        SCOPED_TRACE(testing::Message() << (vertical ? "vertical" : "horizontal") << " edge, stride "
                                                        << stride << ", content " << c << ", tc " << t.tc_chroma);
                        ASSERT_EQ(a, b);
                        // Chroma filtering may change one sample on each side, so just i = -1 and
                        // 0 are put back.
                        for (int k2 = 0; k2 < 4; k2++)
                            for (int i = -1; i < 1; i++)
                                a[buf.index(i, k2)] = buf.data[buf.index(i, k2)];
                        ASSERT_EQ(a, buf.data) << "a sample outside p0 .. q0 changed";
                    }
}

// H.265 8.7.2.5.7 worked by hand: a step of 10 between flat sides at QP 37
// (beta 36, tC 5) takes the strong filter, limited to 2 tC = 10 per sample.
TEST(DeblockKernels, StrongFilterOfAStepEdge)
{
    int beta, tc, tc_chroma;
    deblock_thresholds(37, &beta, &tc, &tc_chroma);
    // The expected samples below hold for these two limits, so the test stops here if the tables
    // give others.
    ASSERT_EQ(beta, 36);
    ASSERT_EQ(tc, 5);
    std::vector<uint8_t> rows(8 * 4);
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 8; i++)
            rows[k * 8 + i] = i < 4 ? 100 : 110;
    deblock_luma(rows.data() + 4, 1, 8, beta, tc);
    // For instance p0 = (100 + 2 * 100 + 2 * 100 + 2 * 110 + 110 + 4) >> 3 = 834 >> 3 = 104, and
    // q0 = 854 >> 3 = 106. The largest change is 4, so the limit of 10 does not cut in.
    const uint8_t want[8] = {100, 101, 103, 104, 106, 108, 109, 110};
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(rows[k * 8 + i], want[i]) << "line " << k << ", position " << i;
}

// MD5 known answers: the empty plane, and 150 bytes in rows of a wider
// stride (two blocks, the padding crossing into a third).
TEST(PictureHash, Md5OfPlanes)
{
    struct md5_case {
        int width, height, stride;
        const char* digest;
    };
    const md5_case cases[] = {
        {0, 0, 1, "d41d8cd98f00b204e9800998ecf8427e"},
        {50, 3, 64, "b991f1fc1d0a670941e0f4822d2cb21b"},
    };
    for (const md5_case& c : cases) {
        // Columns 50 to 63 of each row keep 0xEE, so hashing the stride instead of the width would
        // change the digest.
        std::vector<uint8_t> plane((size_t)c.stride * 3 + 64, 0xEE);
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++)
                plane[(size_t)y * c.stride + x] = (uint8_t)((x * 7 + y * 31) & 255);
        uint8_t digest[16];
        md5_plane(plane.data(), c.stride, c.width, c.height, digest);
        char hex[33];
        // Each call writes two digits and a terminator, which the next call overwrites; the last
        // one lands in hex[32], hence 33 characters.
        for (int i = 0; i < 16; i++)
            snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.digest) << c.width << "x" << c.height;
    }
}

namespace {

// A rectangle of samples with a one-sample frame (the edge neighbours) in a
// buffer with spare rows and columns; dst has a sentinel everywhere.
struct sao_buffers {
    int width, height, stride;
    std::vector<uint8_t> src, dst;
    sao_buffers(int w, int h, int extra) : width(w), height(h), stride(w + 2 + extra)
    {
        src.assign((size_t)stride * (h + 4), 0);
        dst.assign(src.size(), 0xA5);
    }
    // Two rows down and one column in, so the neighbours at row -1 and column -1 lie inside the
    // buffer. The h + 4 rows leave two below the block as well.
    size_t first() const { return (size_t)stride * 2 + 1; }
};

} // namespace

TEST_P(FilterKernels, SaoKernelsMatchPortableAndStayInsideTheBlock)
{
    rng r{23};
    const int8_t extreme[][4] = {{7, 7, -7, -7}, {0, 0, 0, 0}, {1, 0, 0, -1}, {-7, 7, -7, 7}};
    // Contents: random, 0 or 255, close values, and one band or ten at the
    // low or high end (the band statistics' vector loop) against a source of
    // 255 or 0, the largest differences; 40 rows of 64 in one band reach its
    // flushes at their largest.
    for (int width : {1, 7, 15, 16, 17, 31, 32, 33, 48, 63, 64, 100})
        for (int height : {1, 3, 8, 40})
            for (int extra : {0, 5, 900})
                for (int content = 0; content < 4; content++)
                    for (int trial = 0; trial < 6; trial++) {
                        sao_buffers b(width, height, extra);
                        // Close values run from 126 to 130, giving many ties between neighbours
                        // and straddling the border between bands 15 and 16. In the last content,
                        // trials 0 and 1 fill one band (0 to 7, or 248 to 255) and later trials
                        // ten (0 to 79, or 176 to 255).
                        for (uint8_t& v : b.src)
                            v = content == 0 ? (uint8_t)r.below(256)
                                : content == 1 ? (r.chance(0.5) ? 255 : 0)
                                : content == 2 ? (uint8_t)(128 + r.below(5) - 2)
                                               : (uint8_t)((trial & 1 ? (trial < 2 ? 248 : 176) : 0) +
                                                           r.below(trial < 2 ? 8 : 80));
                        int8_t offsets[4];
                        for (int i = 0; i < 4; i++)
                            offsets[i] = trial < 4 ? extreme[trial][i] : (int8_t)(r.below(15) - 7);
                        // Trials 0 to 3 go through the four edge classes. The band position varies
                        // with width too: width 31 at trial 0 gives 31, where four consecutive
                        // bands run past the last one.
                        const int eo_class = trial & 3, band_position = (trial * 11 + width) & 31;
                        const uint8_t* src = b.src.data() + b.first();
                        SCOPED_TRACE(testing::Message() << width << "x" << height << ", stride " << b.stride
                                                        << ", content " << content << ", trial " << trial);
                        std::vector<uint8_t> a = b.dst, v = b.dst;
                        portable.sao_edge(a.data() + b.first(), b.stride, src, b.stride, width, height, eo_class,
                                            offsets);
                        tested.sao_edge(v.data() + b.first(), b.stride, src, b.stride, width, height, eo_class,
                                         offsets);
                        ASSERT_EQ(a, v) << "edge class " << eo_class;
                        // Back to the sentinel, so that samples left by the edge kernels cannot
                        // pass for output of the band kernels.
                        a = b.dst;
                        v = b.dst;
                        portable.sao_band(a.data() + b.first(), b.stride, src, b.stride, width, height,
                                            band_position, offsets);
                        tested.sao_band(v.data() + b.first(), b.stride, src, b.stride, width, height, band_position,
                                         offsets);
                        ASSERT_EQ(a, v) << "band position " << band_position;
                        for (int y = 0; y < height; y++)
                            for (int x = 0; x < width; x++)
                                a[b.first() + (size_t)y * b.stride + x] = 0xA5;
                        ASSERT_EQ(a, b.dst) << "a sample outside the block was written";

                        // The statistics of the same samples against a source.
                        std::vector<uint8_t> org(b.src.size());
                        // The last content sets the source opposite to the samples: 0 against the
                        // high end, 255 against the low. Over 64 x 40 samples a band's sum can
                        // approach 2560 * 255 = 652800, far beyond 16 bits.
                        for (uint8_t& o : org)
                            o = content == 1 ? (uint8_t)(255 - r.below(2) * 255)
                                : content == 3 ? (trial & 1 ? 0 : 255)
                                               : (uint8_t)r.below(256);
                        // The first index is 0 for portable and 1 for tested, then edge class and
                        // category. One call fills all four classes, whereas sao_edge applies a
                        // single one.
                        int32_t count[2][4][5] = {}, diff[2][4][5] = {};
                        portable.sao_edge_stats(src, b.stride, org.data() + b.first(), b.stride, width, height,
                                                  count[0], diff[0]);
                        tested.sao_edge_stats(src, b.stride, org.data() + b.first(), b.stride, width, height,
                                               count[1], diff[1]);
                        for (int e = 0; e < 4; e++)
                            for (int i = 0; i < 5; i++) {
                                ASSERT_EQ(count[0][e][i], count[1][e][i]) << "edge class " << e << ", category " << i;
                                ASSERT_EQ(diff[0][e][i], diff[1][e][i]) << "edge class " << e << ", category " << i;
                            }
                        // 32 bands of 8 sample values each, so a sample's band is its value >> 3.
                        int32_t band_count[2][32] = {}, band_diff[2][32] = {};
                        portable.sao_band_stats(src, b.stride, org.data() + b.first(), b.stride, width, height,
                                                band_count[0], band_diff[0]);
                        tested.sao_band_stats(src, b.stride, org.data() + b.first(), b.stride, width, height,
                                              band_count[1], band_diff[1]);
                        for (int i = 0; i < 32; i++) {
                            ASSERT_EQ(band_count[0][i], band_count[1][i]) << "band " << i;
                            ASSERT_EQ(band_diff[0][i], band_diff[1][i]) << "band " << i;
                        }
                    }
}

// The categories of H.265 Table 8-13's edgeIdx: valleys 1 and 2, peaks 3 and
// 4, everything else 0.
TEST(SaoKernels, EdgeCategories)
{
    struct category_case {
        int a, s, b, category;
    };
    // Each neighbour adds the sign of s minus it to 2, and the sums 0, 1, 2 become 1, 2, 0. So 5 3
    // 5 gives 0 and category 1, 3 3 5 gives 1 and category 2, and the slope 3 4 5 gives 2 and
    // category 0.
    const category_case cases[] = {{5, 3, 5, 1}, {3, 3, 5, 2}, {5, 3, 3, 2}, {3, 5, 5, 3},
                                   {5, 5, 3, 3}, {3, 5, 3, 4}, {3, 4, 5, 0}, {4, 4, 4, 0}};
    for (const category_case& c : cases)
        EXPECT_EQ(sao_edge_category(c.s, c.a, c.b), c.category) << c.a << " " << c.s << " " << c.b;
}

// A TEST_P body runs only once its fixture is instantiated, here over the kernel sets.
INSTANTIATE_OVER_KERNEL_SETS(FilterKernels);
