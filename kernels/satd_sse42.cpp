// SSE4.2 SATD: kernels/satd_simd.h with 128-bit registers, one 8x8 tile a
// pass.
#include "kernels/kernel_funcs.h"
#include "kernels/satd.h"
#include "kernels/satd_simd.h"

namespace nuvex {

void satd_install_sse42(kernel_funcs* k)
{
    k->block_satd = satd_simd<__m128i>;
    k->block_satd_sparse = satd_sparse_simd<__m128i>;
    k->block_satd_bounded = satd_bounded_simd<__m128i>;
    k->block_satd_sparse_bounded = satd_sparse_bounded_simd<__m128i>;
    k->block_satd_modes = satd_modes_simd<__m128i>;
}

}  // namespace nuvex
