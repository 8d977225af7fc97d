#include "encoder/kernel_table.h"

#include "encoder/console.h"
#include "encoder/nuvex.h"
#include "encoder/platform.h"
#include "kernels/kernels_sse42.h"

#include "kernels/intra_pred.h"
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
    k->block_satd = block_satd;
}

bool NUVEX_cpu_has_sse42()
{
    return cpu_has_sse42();
}

void kernels_install(kernel_funcs* k, int choice)
{
    bool sse42 = choice == NVX_KERNELS_SSE42 || (choice == NVX_KERNELS_AUTO && cpu_has_sse42());
    if (sse42) {
        FILE* out = console_stream();
        fprintf(out, "tenemos SSE42!!");
        fflush(out);
        kernels_install_sse42(k);
    } else {
        kernels_install_portable(k);
    }
}
