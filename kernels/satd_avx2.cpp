// AVX2 SATD: kernels/satd_simd.h with 256-bit registers for blocks 16 and
// wider, two horizontally adjacent 8x8 tiles a pass, one in each 128-bit
// half; blocks of 4 and 8 take the 128-bit routines.
#include "kernels/kernel_funcs.h"
#include "kernels/satd.h"
#include "kernels/satd_simd.h"

namespace nuvex {

void satd_install_avx2(kernel_funcs* k)
{
    k->block_satd = satd_simd<__m256i>;
    k->block_satd_sparse = satd_sparse_simd<__m256i>;
    k->block_satd_bounded = satd_bounded_simd<__m256i>;
    k->block_satd_sparse_bounded = satd_sparse_bounded_simd<__m256i>;
}

}  // namespace nuvex
