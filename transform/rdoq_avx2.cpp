// AVX2 form of RDOQ's first pass: rdoq_simd.h with 256-bit registers,
// sixteen coefficients a step; the arithmetic is that of the SSE4.2 form.
#include <immintrin.h>

#include "kernels/kernel_funcs.h"
#include "transform/rdoq.h"
#include "transform/rdoq_simd.h"

namespace nuvex {

void rdoq_install_avx2(kernel_funcs* k)
{
    k->rdoq_marks = rdoq_marks_simd<__m256i>;
}

}  // namespace nuvex
