// SSE4.2 forms of the intra predictors: the routines of intra_pred_simd.h,
// 16 samples of a line per vector.
#include "kernels/by_size.h"
#include "kernels/intra_pred_simd.h"
#include "kernels/kernel_funcs.h"

namespace nuvex {

namespace {

template <int N>
void angular_wide(uint8_t* dst, int stride, const uint8_t* m, int angle, bool vertical)
{
    angular_n<N>(dst, stride, m, angle, vertical);
}

typedef void (*planar_form)(uint8_t* dst, int stride, const int16_t* corner);
// Indexed by block_size_of(n), so the entries must keep that function's order, smallest side
// first; a swapped pair would predict a block of the wrong size.
constexpr planar_form PLANAR[BLOCK_SIZES] = {planar_4, planar_n<8>, planar_n<16>, planar_n<32>, planar_n<64>};

void intra_planar_sse42(enc_thread_ctx* worker, uint8_t* dst, int dst_stride, const int16_t* ref, int ref_length,
                        int n, int log2n)
{
    // This test guards the PLANAR lookup below, which has no range check of its own.
    if (!is_block_side(n)) {
        // No caller predicts another side.
        intra_planar(worker, dst, dst_stride, ref, ref_length, n, log2n);
        return;
    }
    // The planar forms take a pointer to the middle of ref, the corner sample, and not its start:
    // with ref_length 129 that is ref + 64.
    PLANAR[block_size_of(n)](dst, dst_stride, ref + (ref_length >> 1));
}

void intra_angular_sse42(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride,
                         const int16_t* ref, int ref_length, int n, int mode, int edge_filters)
{
    intra_angular_simd(worker, ctu, dst, dst_stride, ref, ref_length, n, mode, edge_filters);
}

} // namespace

// Sets five slots and leaves the rest of k as they were. It does not test the processor, so the
// caller must know that SSE4.2 is present.
void intra_pred_install_sse42(kernel_funcs* k)
{
    k->intra_planar = intra_planar_sse42;
    k->intra_angular = intra_angular_sse42;
    k->intra_angular_modes = intra_angular_modes_simd;
    k->intra_angular_lines = intra_angular_lines_simd;
    k->block_transpose = block_transpose_simd;
}

}  // namespace nuvex
