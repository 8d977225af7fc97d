#include <gtest/gtest.h>

#include "bitstream/level.h"

using namespace nuvex;

TEST(Level, LowestLevelTheStreamFits)
{
    struct row { int width, height, fps_num, fps_den, level_idc; };
    const row rows[] = {
        {416, 240, 0, 1, 60},            // level 2 by picture size
        {416, 240, 30, 1, 60},
        {416, 240, 60, 1, 63},           // the sample rate needs 2.1
        {1280, 720, 0, 1, 93},
        {1920, 1080, 0, 1, 120},
        {1920, 1080, 60000, 1001, 123},  // 124 M samples/s: beyond level 4's 66.8 M
        {8192, 4320, 0, 1, 180},
        {8192, 4320, 120, 1, 186},
        {8192, 4320, 240, 1, 255},       // beyond 6.2: level 8.5
        {8192, 8192, 0, 1, 255},
        {8192, 16, 0, 1, 150},           // few samples, but a row only level 5's sqrt(8 x MaxLumaPs) admits
        {2, 2, 0, 1, 30},
    };
    for (const row& r : rows) {
        EXPECT_EQ(level_lowest(r.width, r.height, r.fps_num, r.fps_den), r.level_idc)
            << r.width << "x" << r.height << " at " << r.fps_num << "/" << r.fps_den;
        EXPECT_TRUE(level_fits(r.level_idc, r.width, r.height, r.fps_num, r.fps_den));
        EXPECT_TRUE(level_fits(LEVEL_IDC_UNLIMITED, r.width, r.height, r.fps_num, r.fps_den));
    }
    EXPECT_FALSE(level_fits(90, 1280, 720, 0, 1));
    EXPECT_FALSE(level_fits(93, 1280, 720, 60, 1));
    EXPECT_FALSE(level_is_known(0));
    EXPECT_FALSE(level_is_known(91));
    EXPECT_FALSE(level_fits(91, 2, 2, 0, 1));
    EXPECT_TRUE(level_is_known(186));
}
