// SSE4.2 forms of the SAO kernels: kernels/sao_simd.h with 128-bit
// registers, sixteen samples a step.
#include "kernels/kernel_funcs.h"
#include "kernels/sao.h"
#include "kernels/sao_simd.h"

namespace nuvex {

void sao_install_sse42(kernel_funcs* k)
{
    k->sao_band = sao_band_simd<__m128i>;
    k->sao_edge = sao_edge_simd<__m128i>;
    k->sao_band_stats = sao_band_stats_simd<__m128i>;
    k->sao_edge_stats = sao_edge_stats_simd<__m128i>;
}

}  // namespace nuvex
