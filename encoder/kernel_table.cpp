#include "encoder/kernel_table.h"

#include "encoder/console.h"
#include "encoder/nuvex.h"
#include "encoder/platform.h"
#include "kernels/kernels_avx2.h"
#include "kernels/kernels_sse42.h"

#include "kernels/deblock.h"
#include "kernels/intra_pred.h"
#include "kernels/sao.h"
#include "kernels/pixel.h"
#include "kernels/satd.h"
#include "transform/quant.h"
#include "transform/transform.h"

void kernels_install_portable(kernel_funcs* k)
{
    k->block_sad = block_sad;
    k->block_ssd = block_ssd;
    k->block_residual = block_residual;
    k->block_reconstruct = block_reconstruct;
    k->block_variance = block_variance;
    k->intra_planar = intra_planar;
    k->intra_angular = intra_angular;
    k->quantize = quantize;
    k->dequantize = dequantize;
    k->fwd_transform = fwd_transform;
    k->inv_transform = inv_transform;
    k->deblock_luma = deblock_luma;
    k->deblock_chroma = deblock_chroma;
    k->sao_band = sao_band;
    k->sao_edge = sao_edge;
    k->sao_band_stats = sao_band_stats;
    k->sao_edge_stats = sao_edge_stats;
    k->block_satd = block_satd;
}

const kernel_set KERNEL_SETS[KERNEL_SET_COUNT] = {
    {"portable", NVX_KERNELS_PORTABLE, nullptr, kernels_install_portable},
    {"sse42", NVX_KERNELS_SSE42, cpu_has_sse42, kernels_install_sse42},
    {"avx2", NVX_KERNELS_AVX2, cpu_has_avx2, kernels_install_avx2},
};

bool kernel_set_present(const kernel_set* set)
{
    return !set->present || set->present();
}

int kernels_fill(kernel_funcs* k, int choice)
{
    int top = 0;
    for (int i = 0; i < KERNEL_SET_COUNT; i++) {
        const kernel_set* set = &KERNEL_SETS[i];
        if (choice != NVX_KERNELS_AUTO && set->choice > choice)
            break;
        if (!kernel_set_present(set))
            break;
        set->install(k);
        top = set->choice;
    }
    return top;
}

bool NUVEX_cpu_has_sse42()
{
    return cpu_has_sse42();
}

bool NUVEX_cpu_can_run(int choice)
{
    for (int i = 0; i < KERNEL_SET_COUNT; i++)
        if (KERNEL_SETS[i].choice == choice)
            return kernel_set_present(&KERNEL_SETS[i]);
    return choice == NVX_KERNELS_AUTO;
}

const char* NUVEX_cpu_kernel_sets()
{
    static const char* const lists[KERNEL_SET_COUNT] = {"portable", "portable sse42", "portable sse42 avx2"};
    int count = 0;
    while (count < KERNEL_SET_COUNT && kernel_set_present(&KERNEL_SETS[count]))
        count++;
    return lists[count - 1];
}

void kernels_install(kernel_funcs* k, int choice)
{
    if (kernels_fill(k, choice) >= NVX_KERNELS_SSE42) {
        FILE* out = console_stream();
        fprintf(out, "tenemos SSE42!!");
        fflush(out);
    }
}
