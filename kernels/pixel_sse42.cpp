// SSE4.2 forms of the distortion, residual, reconstruction and activity
// kernels: dispatchers by block side over the routines of pixel_simd.h.
#include "kernels/kernels_sse42.h"
#include "kernels/sao.h"
#include "kernels/satd.h"

#include "kernels/pixel_simd.h"

uint32_t block_sad_sse42(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    switch (n) {
    case 4:
        return sad_4(a, a_stride, b, b_stride);
    case 8:
        return sad_8(a, a_stride, b, b_stride);
    case 16:
        return sad_wide<16>(a, a_stride, b, b_stride);
    case 32:
        return sad_wide<32>(a, a_stride, b, b_stride);
    default:
        return sad_wide<64>(a, a_stride, b, b_stride);
    }
}

uint32_t block_ssd_sse42(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    switch (n) {
    case 4:
        return ssd_4(a, a_stride, b, b_stride);
    case 8:
        return ssd_8x8(a, a_stride, b, b_stride);
    case 16:
        return ssd_wide<16>(a, a_stride, b, b_stride);
    case 32:
        return ssd_wide<32>(a, a_stride, b, b_stride);
    default:
        return ssd_wide<64>(a, a_stride, b, b_stride);
    }
}

void block_residual_sse42(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
                          int16_t* residual, int residual_stride, int n)
{
    switch (n) {
    case 4:
        residual_4(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    case 8:
        residual_8(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    case 16:
        residual_wide<16>(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    case 32:
        residual_wide<32>(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    case 64:
        residual_wide<64>(src, src_stride, pred, pred_stride, residual, residual_stride);
        break;
    default:
        break;
    }
}

void block_reconstruct_sse42(const uint8_t* pred, int pred_stride, const int16_t* residual, int residual_stride,
                             uint8_t* dst, int dst_stride, int n)
{
    switch (n) {
    case 4:
        reconstruct_4(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    case 8:
        reconstruct_8(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    case 16:
        reconstruct_wide<16>(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    case 32:
        reconstruct_wide<32>(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    case 64:
        reconstruct_wide<64>(pred, pred_stride, residual, residual_stride, dst, dst_stride);
        break;
    default:
        break;
    }
}

uint32_t block_variance_sse42(const uint8_t* samples, int n, int stride, int k)
{
    switch (n) {
    case 2:
        return variance_2(samples, stride, k);
    case 4:
        return variance_4(samples, stride, k);
    case 8:
        return variance_8(samples, stride, k);
    default:
        if (n > 0 && n % 16 == 0)
            return variance_wide(samples, n, stride, k);
        // No caller asks for another side; the portable loop covers any.
        return block_variance(samples, n, stride, k);
    }
}

void kernels_install_sse42(kernel_funcs* k)
{
    k->block_sad = block_sad_sse42;
    k->block_ssd = block_ssd_sse42;
    k->block_residual = block_residual_sse42;
    k->block_reconstruct = block_reconstruct_sse42;
    k->block_variance = block_variance_sse42;
    k->intra_planar = intra_planar_sse42;
    k->intra_angular = intra_angular_sse42;
    k->quantize = quantize_sse42;
    k->dequantize = dequantize_sse42;
    k->fwd_transform = fwd_transform_sse42;
    k->inv_transform = inv_transform_sse42;
    k->deblock_luma = deblock_luma_sse42;
    k->deblock_chroma = deblock_chroma_sse42;
    k->sao_band = sao_band_sse42;
    k->sao_edge = sao_edge_sse42;
    k->sao_band_stats = sao_band_stats_sse42;
    k->sao_edge_stats = sao_edge_stats_sse42;
    k->block_satd = block_satd_sse42;
}
