// SSE4.2 forms of quantisation and of the scaling process: quant_simd.h with
// 128-bit registers, eight coefficients a vector.
#include <smmintrin.h>

#include "kernels/kernel_funcs.h"
#include "transform/quant.h"
#include "transform/quant_simd.h"

namespace nuvex {

void quant_install_sse42(kernel_funcs* k)
{
    k->quantize = quantize_simd<__m128i>;
    k->dequantize = dequantize_simd<__m128i>;
}

}  // namespace nuvex
