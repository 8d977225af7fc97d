// SSE4.2 forms of the distortion, residual, reconstruction and activity
// kernels: the routines of pixel_simd.h in per-size arrays. Sample rows are
// read as whole 16-byte vectors where that is quicker, also for 4- and
// 8-sample rows, so every source row needs 16 readable bytes from its first
// sample (the picture windows and worker buffers have them); writes stay
// inside the block.
#include "kernels/kernel_funcs.h"
#include "kernels/pixel.h"
#include "kernels/block_sums_simd.h"
#include "kernels/pixel_simd.h"

namespace nuvex {

namespace {

constexpr distortion_form SAD[BLOCK_SIZES] = {sad_4, sad_8, sad_wide<16>, sad_wide<32>, sad_wide<64>};
constexpr distortion_form SSD[BLOCK_SIZES] = {ssd_4, ssd_8x8, ssd_wide<16>, ssd_wide<32>, ssd_wide<64>};
constexpr residual_form RESIDUAL[BLOCK_SIZES] = {residual_4, residual_8, residual_wide<16>, residual_wide<32>,
                                                 residual_wide<64>};
constexpr reconstruct_form RECONSTRUCT[BLOCK_SIZES] = {reconstruct_4, reconstruct_8, reconstruct_wide<16>,
                                                       reconstruct_wide<32>, reconstruct_wide<64>};

} // namespace

void pixel_install_sse42(kernel_funcs* k)
{
    k->block_sad = by_size<distortion_form>::slot<SAD>;
    k->block_ssd = by_size<distortion_form>::slot<SSD>;
    k->block_residual = by_size<residual_form>::slot<RESIDUAL>;
    k->block_reconstruct = by_size<reconstruct_form>::slot<RECONSTRUCT>;
    k->block_variance = variance_by_side<variance_wide>;
    k->block_sums = block_sums_simd<__m128i>;
}

}  // namespace nuvex
