// AVX2 forms of the forward and inverse DCT for 16x16 and 32x32 blocks: the
// shared vector core (transform_forward_simd.h, transform_inverse_simd.h) at
// sixteen lines per pass, so a 16x16 pass is one call and a 32x32 pass two.
// 4x4 and 8x8 blocks fill at most one 128-bit tile per pass and keep the
// 128-bit routines.
#include <immintrin.h>

#include <cstdint>

#include "kernels/kernel_funcs.h"
#include "transform/transform.h"
#include "transform/transform_forward_simd.h"
#include "transform/transform_inverse_simd.h"

namespace nuvex {

namespace {

void fwd_transform_avx2(int bit_depth, const int16_t* residual, int16_t* coeffs, int residual_stride, int width,
                        int height, int log2_width, int log2_height, uint16_t mode, int16_t* scratch)
{
    (void)bit_depth;
    (void)log2_width;
    (void)log2_height;
    (void)scratch;
    fwd_transform_simd<__m256i>(residual, coeffs, residual_stride, width, height, mode);
}

void inv_transform_avx2(int bit_depth, int16_t* residual, const int16_t* coeffs, int residual_stride, int width,
                        int height, int mode, int16_t* scratch)
{
    (void)bit_depth;
    (void)scratch;
    inv_transform_simd<__m256i>(residual, coeffs, residual_stride, width, height, mode);
}

} // namespace

void transform_install_avx2(kernel_funcs* k)
{
    k->fwd_transform = fwd_transform_avx2;
    k->inv_transform = inv_transform_avx2;
}

}  // namespace nuvex
