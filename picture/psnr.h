// Peak signal-to-noise ratio of a reconstructed picture against its source.
#pragma once

#include "picture/wnd.h"

namespace nuvex {

// Measures the whole pic_width x pic_height area of each plane (padding
// included); 99.99 for a plane without error.
void compute_psnr(const wnd* src, const wnd* rec, const int pic_width[3], const int pic_height[3], double psnr[3]);

}  // namespace nuvex
