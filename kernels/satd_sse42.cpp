// SSE4.2 SATD: 4x4 blocks, and larger ones 8x8 tile by tile
// (kernels/satd_simd.h).
#include "kernels/kernel_funcs.h"
#include "kernels/satd.h"

#include "kernels/satd_simd.h"

namespace {

uint32_t block_satd_sse42(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    if (n == 4)
        return satd_4x4(a, a_stride, b, b_stride);
    uint32_t sum = 0;
    for (int y = 0; y < n; y += 8)
        for (int x = 0; x < n; x += 8)
            sum += satd_8x8(a + y * a_stride + x, a_stride, b + y * b_stride + x, b_stride);
    return sum;
}

} // namespace

void satd_install_sse42(kernel_funcs* k)
{
    k->block_satd = block_satd_sse42;
}
