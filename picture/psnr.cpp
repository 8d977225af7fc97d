/*
 * Sums squared sample differences per plane in integers, then turns each sum into decibels against
 * the largest possible error.
 */
#include "picture/psnr.h"

#include <cmath>
#include <cstdint>

namespace nuvex {

void compute_psnr(const wnd* src, const wnd* rec, const int pic_width[3], const int pic_height[3], double psnr[3])
{
    for (int c = 0; c < 3; c++) {
        uint64_t ssd = 0;
        for (int y = 0; y < pic_height[c]; y++) {
            const uint8_t* a = wnd_ptr8(src, c, 0, y);
            const uint8_t* b = wnd_ptr8(rec, c, 0, y);
            uint32_t row = 0;   // at most 8192 * 255^2 < 2^32
            for (int x = 0; x < pic_width[c]; x++) {
                int d = a[x] - b[x];
                row += (uint32_t)(d * d);
            }
            ssd += row;
        }
        int pc = c == 0 ? 0 : 1;
        // 65025 is 255 squared, the largest squared error of one sample; an average squared error
        // of 1 gives about 48.13 dB.
        double peak = 65025.0 * pic_width[pc] * pic_height[pc];
        psnr[c] = ssd == 0 ? 99.99 : 10.0 * log10(peak / (double)ssd);
    }
}

}  // namespace nuvex
