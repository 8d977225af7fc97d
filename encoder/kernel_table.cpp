#include "encoder/kernel_table.h"

#include "kernels/intra_pred.h"
#include "kernels/pixel.h"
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
}
