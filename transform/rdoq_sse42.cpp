// SSE4.2 form of RDOQ's first pass: rdoq_simd.h with 128-bit registers.
#include <smmintrin.h>

#include "kernels/kernel_funcs.h"
#include "transform/rdoq.h"
#include "transform/rdoq_simd.h"

namespace nuvex {

void rdoq_install_sse42(kernel_funcs* k)
{
    k->rdoq_marks = rdoq_marks_simd<__m128i>;
}

}  // namespace nuvex
