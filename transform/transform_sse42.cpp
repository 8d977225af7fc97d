// SSE4.2 forms of the forward and inverse DST/DCT for 8-bit samples: the
// routines of transform_forward_simd.h and transform_inverse_simd.h with
// 128-bit registers, eight lines per pass.
#include <smmintrin.h>

#include <cstdint>

#include "kernels/kernel_funcs.h"
#include "transform/transform.h"
#include "transform/transform_forward_simd.h"
#include "transform/transform_inverse_simd.h"

namespace nuvex {

namespace {

void fwd_transform_sse42(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride, int width,
                         int height, int log2_width, int log2_height, uint16_t mode, int16_t* scratch)
{
    (void)bit_depth;
    (void)log2_width;
    (void)log2_height;
    (void)scratch;
    fwd_transform_simd<__m128i>(residual, coeffs, residual_stride, width, height, mode);
}

void inv_transform_sse42(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride, int width,
                         int height, int mode, int16_t* scratch)
{
    (void)bit_depth;
    (void)scratch;
    inv_transform_simd<__m128i>(residual, coeffs, residual_stride, width, height, mode);
}

} // namespace

void transform_install_sse42(kernel_funcs* k)
{
    k->fwd_transform = fwd_transform_sse42;
    k->inv_transform = inv_transform_sse42;
}

}  // namespace nuvex
