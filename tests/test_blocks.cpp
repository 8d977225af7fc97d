// Large blocks: zero-filled, aligned, writable to their last byte whichever
// way they are allocated (calloc, or a mapping of their own at 2 MiB and up),
// and the blocks that several records or planes share kept apart.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encoder/worker.h"
#include "picture/wnd.h"

using namespace nuvex;

namespace {

bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

} // namespace

TEST(Blocks, ZeroedAlignedAndWritableAtEverySize)
{
    constexpr size_t MiB = (size_t)1 << 20;
    // Below and at the 2 MiB threshold, with tails under and over a quarter
    // of a large page, and two whole large pages.
    const size_t sizes[] = {64, MiB, 2 * MiB - 64, 2 * MiB, 2 * MiB + 100, 2 * MiB + MiB / 2, 4 * MiB - 64, 4 * MiB};
    for (size_t bytes : sizes) {
        uint8_t* p = (uint8_t*)alloc_aligned64(bytes, 1);
        ASSERT_NE(p, nullptr) << bytes;
        EXPECT_EQ((uintptr_t)p % 64, 0u) << bytes;
        EXPECT_TRUE(all_zero(p, bytes)) << bytes;
        memset(p, 0xA5, bytes);
        EXPECT_EQ(p[bytes - 1], 0xA5) << bytes;
        free_aligned64(p);
    }
    // Blocks handed back and taken again come zeroed again.
    for (int round = 0; round < 3; round++) {
        uint8_t* p = (uint8_t*)alloc_aligned64(3 * MiB, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(all_zero(p, 3 * MiB)) << round;
        memset(p, 0x5A, 3 * MiB);
        free_aligned64(p);
    }
}

TEST(Blocks, WindowPlanesDoNotOverlap)
{
    struct { int w, h, mx, my, size; } cases[] = {
        {1920, 1080, 0, 0, 1},   // 3.1 MB: one mapped block
        {1280, 720, 0, 0, 2},    // 2.8 MB of 16-bit values
        {1000, 8, 1, 1, 1},      // small, margins and padded rows
        {4032, 3024, 0, 0, 1},
    };
    for (const auto& c : cases) {
        wnd w{};
        ASSERT_TRUE(wnd_alloc(&w, c.w, c.h, c.mx, c.my, c.size)) << c.w;
        // Each plane filled with its own value, then read back whole.
        for (int p = 0; p < 3; p++)
            memset(w.pwnd[p], 1 + p, (size_t)w.stride[p] * w.rows[p] * c.size);
        for (int p = 0; p < 3; p++) {
            const uint8_t* b = (const uint8_t*)w.pwnd[p];
            const size_t n = (size_t)w.stride[p] * w.rows[p] * c.size;
            EXPECT_EQ((uintptr_t)b % 64, 0u) << c.w << " plane " << p;
            EXPECT_EQ(b[0], 1 + p) << c.w << " plane " << p;
            EXPECT_EQ(b[n - 1], 1 + p) << c.w << " plane " << p;
        }
        wnd_free(&w);
        for (void* p : w.pwnd)
            EXPECT_EQ(p, nullptr);
    }
}

// A window's pages given back at a stop: the blocks allocated around it keep
// every byte (only whole pages inside the window go), the window stays
// writable, and it frees as usual.
TEST(Blocks, WindowGivenBackLeavesItsNeighboursAlone)
{
    struct { int w, h, mx, my; } cases[] = {
        {1000, 8, 1, 1},     // small: in the allocator's heap, beside others
        {1280, 720, 0, 0},   // 1.4 MB from calloc
        {1920, 1080, 0, 0},  // one mapped block
    };
    for (const auto& c : cases) {
        const size_t near_bytes[] = {100, 5000, (size_t)3 << 20};
        uint8_t* before[3];
        for (int i = 0; i < 3; i++)
            before[i] = (uint8_t*)alloc_aligned64(near_bytes[i], 1);
        wnd w{};
        ASSERT_TRUE(wnd_alloc(&w, c.w, c.h, c.mx, c.my, 1)) << c.w;
        uint8_t* after[3];
        for (int i = 0; i < 3; i++)
            after[i] = (uint8_t*)alloc_aligned64(near_bytes[i], 1);
        for (int i = 0; i < 3; i++) {
            memset(before[i], 0x11, near_bytes[i]);
            memset(after[i], 0x22, near_bytes[i]);
        }
        for (int p = 0; p < 3; p++)
            memset(w.pwnd[p], 0x33, (size_t)w.stride[p] * w.rows[p]);
        wnd_give_back(&w);
        for (int i = 0; i < 3; i++) {
            std::vector<uint8_t> b(near_bytes[i], 0x11), a(near_bytes[i], 0x22);
            EXPECT_EQ(memcmp(before[i], b.data(), near_bytes[i]), 0) << c.w << " block before, " << near_bytes[i];
            EXPECT_EQ(memcmp(after[i], a.data(), near_bytes[i]), 0) << c.w << " block after, " << near_bytes[i];
        }
        for (int p = 0; p < 3; p++) {
            uint8_t* b = (uint8_t*)w.pwnd[p];
            const size_t n = (size_t)w.stride[p] * w.rows[p];
            b[0] = b[n - 1] = 0x44;
            EXPECT_EQ(b[0] + b[n - 1], 2 * 0x44) << c.w << " plane " << p;
        }
        wnd_free(&w);
        for (int i = 0; i < 3; i++) {
            free_aligned64(before[i]);
            free_aligned64(after[i]);
        }
    }
}

TEST(Blocks, CtuRecordsShareOneBlockWithoutOverlap)
{
    // 8160 records: 16 MB of maps, a mapped block; 3 records: a small one.
    for (int count : {3, 8160}) {
        std::vector<ctu_info> ctus((size_t)count);
        uint8_t* block = ctu_maps_alloc(ctus.data(), count);
        ASSERT_NE(block, nullptr) << count;
        for (int i = 0; i < count; i += count / 3) {
            uint8_t* maps[] = {ctus[i].cbf_y, ctus[i].cbf_u, ctus[i].cbf_v, ctus[i].luma_mode,
                               ctus[i].chroma_mode, ctus[i].tr_idx, ctus[i].pred_depth, ctus[i].part_size};
            for (int m = 0; m < 8; m++) {
                EXPECT_TRUE(all_zero(maps[m], CTU_UNITS)) << count << " record " << i << " map " << m;
                memset(maps[m], 1 + m, CTU_UNITS);
            }
        }
        for (int i = 0; i < count; i += count / 3) {
            const uint8_t* maps[] = {ctus[i].cbf_y, ctus[i].cbf_u, ctus[i].cbf_v, ctus[i].luma_mode,
                                     ctus[i].chroma_mode, ctus[i].tr_idx, ctus[i].pred_depth, ctus[i].part_size};
            for (int m = 0; m < 8; m++) {
                EXPECT_EQ(maps[m][0], 1 + m) << count << " record " << i << " map " << m;
                EXPECT_EQ(maps[m][CTU_UNITS - 1], 1 + m) << count << " record " << i << " map " << m;
            }
            // The next record's first map is untouched by this record's last.
            if (i + 1 < count && (i + 1) % (count / 3) != 0) {
                EXPECT_TRUE(all_zero(ctus[i + 1].cbf_y, CTU_UNITS)) << count << " record " << i + 1;
            }
        }
        ctu_maps_free(block);
    }
}
