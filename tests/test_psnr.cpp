/*
 * Checks the PSNR of each plane on pictures with a known error, and the strides, row counts and
 * alignment of allocated windows. The PSNR cases share one pair of pictures and edit its luma in
 * turn, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "picture/psnr.h"
#include "picture/wnd.h"

using namespace nuvex;

namespace {

struct picture_pair {
    wnd src{}, rec{};
    int width[3], height[3];
    picture_pair(int w, int h)
    {
        wnd_alloc(&src, w, h, 0, 0, 1);
        wnd_alloc(&rec, w, h, 0, 0, 1);
        for (int c = 0; c < 3; c++) {
            width[c] = c ? w / 2 : w;
            height[c] = c ? h / 2 : h;
            // Rows are filled one at a time because a window's stride may exceed the plane's
            // width.
            for (int y = 0; y < height[c]; y++) {
                memset(wnd_ptr8(&src, c, 0, y), 100, (size_t)width[c]);
                memset(wnd_ptr8(&rec, c, 0, y), 100, (size_t)width[c]);
            }
        }
    }
    ~picture_pair()
    {
        wnd_free(&src);
        wnd_free(&rec);
    }
};

} // namespace

TEST(Psnr, IdenticalOffByOneAndSingleSample)
{
    picture_pair p(1280, 720);
    double psnr[3];
    compute_psnr(&p.src, &p.rec, p.width, p.height, psnr);
    for (double v : psnr)
        EXPECT_EQ(v, 99.99);

    for (int y = 0; y < 720; y++)
        memset(wnd_ptr8(&p.rec, 0, 0, y), 101, 1280);
    // An error of 1 everywhere makes the mean squared error 1, so luma gives 10 * log10(255 * 255)
    // = 48.13.
    compute_psnr(&p.src, &p.rec, p.width, p.height, psnr);
    EXPECT_NEAR(psnr[0], 48.13, 0.005);
    EXPECT_EQ(psnr[1], 99.99);

    for (int y = 0; y < 720; y++)
        memset(wnd_ptr8(&p.rec, 0, 0, y), 100, 1280);
    *wnd_ptr8(&p.src, 0, 17, 3) = 255;
    *wnd_ptr8(&p.rec, 0, 17, 3) = 0;
    // One error of 255 among 921600 samples leaves 10 * log10(921600), about 59.645.
    compute_psnr(&p.src, &p.rec, p.width, p.height, psnr);
    EXPECT_NEAR(psnr[0], 59.65, 0.005);
}

TEST(Wnd, Geometry)
{
    // Rows are the plane height plus my: 128 + 1 and 64 + 1 in the second case, whose strides add
    // pad_x, 128 + 16 and 64 + 16.
    struct { int w, h, mx, my, size, pad_x, stride_y, stride_c, rows_y, rows_c; } cases[] = {
        {1280, 720, 0, 0, 1, 0, 1280, 640, 720, 360},
        {128, 128, 1, 1, 1, 16, 144, 80, 129, 65},
        {64, 64, 1, 1, 2, 8, 72, 40, 65, 33},
        {1000, 8, 0, 0, 1, 0, 1016, 516, 8, 4},
    };
    for (const auto& c : cases) {
        wnd w{};
        wnd_alloc(&w, c.w, c.h, c.mx, c.my, c.size);
        EXPECT_EQ(w.pad_x, c.pad_x) << c.w;
        EXPECT_EQ(w.stride[0], c.stride_y) << c.w;
        EXPECT_EQ(w.stride[1], c.stride_c) << c.w;
        EXPECT_EQ(w.stride[2], c.stride_c) << c.w;
        EXPECT_EQ(w.rows[0], c.rows_y) << c.w;
        EXPECT_EQ(w.rows[2], c.rows_c) << c.w;
        for (void* p : w.pwnd)
            EXPECT_EQ((uintptr_t)p % 64, 0u);
        wnd_free(&w);
    }
}
