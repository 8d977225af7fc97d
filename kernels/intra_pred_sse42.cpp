// SSE4.2 forms of the intra predictors: the routines of intra_pred_simd.h,
// 16 samples of a line per vector.
#include "kernels/kernels_sse42.h"

#include "kernels/intra_pred_simd.h"

namespace {

template <int N>
void angular_wide(uint8_t* dst, int stride, const uint8_t* m, int angle, bool vertical)
{
    angular_n<N>(dst, stride, m, angle, vertical);
}

} // namespace

void intra_planar_sse42(enc_thread_ctx* worker, uint8_t* dst, int dst_stride, const int16_t* ref, int ref_length,
                        int n, int log2n)
{
    const int16_t* corner = ref + (ref_length >> 1);
    switch (n) {
    case 4:
        planar_4(dst, dst_stride, corner);
        break;
    case 8:
        planar_n<8>(dst, dst_stride, corner);
        break;
    case 16:
        planar_n<16>(dst, dst_stride, corner);
        break;
    case 32:
        planar_n<32>(dst, dst_stride, corner);
        break;
    case 64:
        planar_n<64>(dst, dst_stride, corner);
        break;
    default:
        // No caller predicts another side.
        intra_planar(worker, dst, dst_stride, ref, ref_length, n, log2n);
        break;
    }
}

void intra_angular_sse42(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride,
                         const int16_t* ref, int ref_length, int n, int mode, int edge_filters)
{
    intra_angular_simd(worker, ctu, dst, dst_stride, ref, ref_length, n, mode, edge_filters);
}
