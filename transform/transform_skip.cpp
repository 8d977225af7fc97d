/*
 * Tries a second coding of a 4x4 block in local buffers: residual, forward skip scaling,
 * quantisation, then the inverse path to a reconstruction whose SSD can be measured. The caller's
 * levels, dst, sum and SSD serve as the rival result and stay untouched until the comparison is
 * won, so each early return leaves them valid.
 */
#include "transform/transform_skip.h"

#include <cstring>

#include "kernels/kernel_funcs.h"
#include "encoder/worker.h"
#include "entropy/residual_coding.h"
#include "transform/rdoq.h"
#include "transform/transform.h"

namespace nuvex {

int choose_transform_skip4(enc_thread_ctx* worker, const ctu_info* ctu, int depth, int component, int scan_kind,
                           const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride, uint8_t* dst,
                           int dst_stride, int16_t* levels, int* sum_levels, uint32_t* ssd, double lambda)
{
    if (worker->rd_candidate_pass)
        return 0;
    const kernel_funcs* k = worker->kernels;
    alignas(32) int16_t residual[16], coeffs[16], ts_levels[16];
    alignas(32) uint8_t rec[16];
    k->block_residual(src, src_stride, pred, pred_stride, residual, 4, 4);
    fwd_transform_skip4(worker->bit_depth, residual, coeffs, 4);
    int sum = 0;
    if (use_rdoq(worker))
        quantize_rdoq(worker, ctu, coeffs, ts_levels, scan_kind, depth, component, &sum, 4, lambda);
    else
        k->quantize(worker, ctu, coeffs, ts_levels, scan_kind, depth, component, 0, 1, &sum, 4);
    if (sum == 0)
        return 0;   // no level either way: the flag is not coded
    // Overwrites coeffs, and the next step overwrites residual; both are finished with as inputs
    // once ts_levels exists.
    k->dequantize(worker, ctu, ts_levels, coeffs, depth, component, 1, 4);
    inv_transform_skip4(worker->bit_depth, residual, coeffs, 4);
    k->block_reconstruct(pred, pred_stride, residual, 4, rec, 4, 4);
    const uint32_t ts_ssd = k->block_ssd(src, (uint32_t)src_stride, rec, 4, 4);

    // Rates count 32768 to the bit: with lambda 10, a rate of 65536 adds 20 to the SSD.
    const double scale = lambda / 32768.0;
    const double ts_cost = ts_ssd + scale * residual_rate(worker, ts_levels, 2, component, scan_kind, 1);
    // With a zero level sum the rival costs its SSD alone.
    const double cost = *ssd + (*sum_levels ? scale * residual_rate(worker, levels, 2, component, scan_kind, 0) : 0.0);
    // A tie keeps the transform.
    if (ts_cost >= cost)
        return 0;
    memcpy(levels, ts_levels, sizeof ts_levels);
    for (int y = 0; y < 4; y++)
        memcpy(dst + y * dst_stride, rec + 4 * y, 4);
    *sum_levels = sum;
    *ssd = ts_ssd;
    return 1;
}

}  // namespace nuvex
