// SSE4.2 forms of the SAO kernels (kernels/sao_simd.h).
#include "kernels/kernel_funcs.h"
#include "kernels/sao.h"
#include "kernels/sao_simd.h"

namespace {

void sao_edge_sse42(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                    int height, int eo_class, const int8_t offsets[4])
{
    sao_edge_128(dst, dst_stride, src, src_stride, width, height, eo_class, offsets);
}

void sao_band_sse42(uint8_t* dst, intptr_t dst_stride, const uint8_t* src, intptr_t src_stride, int width,
                    int height, int band_position, const int8_t offsets[4])
{
    sao_band_128(dst, dst_stride, src, src_stride, width, height, band_position, offsets);
}

void sao_edge_stats_sse42(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                          int width, int height, int32_t count[4][5], int32_t diff[4][5])
{
    sao_edge_stats_128(deb, deb_stride, org, org_stride, width, height, count, diff);
}

void sao_band_stats_sse42(const uint8_t* deb, intptr_t deb_stride, const uint8_t* org, intptr_t org_stride,
                          int width, int height, int32_t count[32], int32_t diff[32])
{
    sao_band_stats_128(deb, deb_stride, org, org_stride, width, height, count, diff);
}

} // namespace

void sao_install_sse42(kernel_funcs* k)
{
    k->sao_band = sao_band_sse42;
    k->sao_edge = sao_edge_sse42;
    k->sao_band_stats = sao_band_stats_sse42;
    k->sao_edge_stats = sao_edge_stats_sse42;
}
