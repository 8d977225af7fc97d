// AVX2 forms of the SAO kernels: kernels/sao_simd.h with 256-bit registers,
// thirty-two samples a step; blocks narrower than 32 take the 128-bit
// routines.
#include "kernels/kernel_funcs.h"
#include "kernels/sao.h"
#include "kernels/sao_simd.h"

namespace nuvex {

void sao_install_avx2(kernel_funcs* k)
{
    k->sao_band = sao_band_simd<__m256i>;
    k->sao_edge = sao_edge_simd<__m256i>;
    k->sao_band_stats = sao_band_stats_simd<__m256i>;
    k->sao_edge_stats = sao_edge_stats_simd<__m256i>;
}

}  // namespace nuvex
