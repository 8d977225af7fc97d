// AVX2 forms of quantisation and of the scaling process: quant_simd.h with
// 256-bit registers, sixteen coefficients a vector in two vectors of eight
// 32-bit lanes. The arithmetic and its bounds are those of the SSE4.2 forms;
// only the vector width differs.
#include <immintrin.h>

#include "kernels/kernel_funcs.h"
#include "transform/quant.h"
#include "transform/quant_simd.h"

namespace nuvex {

void quant_install_avx2(kernel_funcs* k)
{
    k->quantize = quantize_simd<__m256i>;
    k->dequantize = dequantize_simd<__m256i>;
}

}  // namespace nuvex
