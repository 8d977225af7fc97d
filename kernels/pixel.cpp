/*
 * Scalar loops that compare, subtract, rebuild and measure square blocks of 8-bit samples, one
 * sample at a time. pixel_install_portable places them in a kernel_funcs table, through which
 * callers can reach them. They keep no state: each call walks the caller's buffers row by row,
 * adding the stride to the row pointers. block_variance also serves the SIMD sets, whose variance
 * dispatch passes it the sides they have no form for.
 */
#include "kernels/pixel.h"

#include <algorithm>
#include <cstdlib>

#include "kernels/kernel_funcs.h"

namespace nuvex {

uint32_t block_sad(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    uint32_t sum = 0;
    for (int y = 0; y < n; y++, a += a_stride, b += b_stride)
        for (int x = 0; x < n; x++)
            sum += (uint32_t)std::abs(a[x] - b[x]);
    return sum;
}

uint32_t block_ssd(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    // Rounds n down to a multiple of 4: n = 10 gives 8, leaving columns 8 and 9 to the tail loop,
    // and n = 2 gives 0, so the tail does everything.
    const int n4 = n & ~3;
    uint32_t sum = 0;
    for (int y = 0; y < n; y++, a += a_stride, b += b_stride) {
        for (int x = 0; x < n4; x += 4) {
            const int d0 = a[x] - b[x];
            const int d1 = a[x + 1] - b[x + 1];
            const int d2 = a[x + 2] - b[x + 2];
            const int d3 = a[x + 3] - b[x + 3];
            sum += (uint32_t)(d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3);
        }
        // Sides that are not a multiple of 4 never come from the encoder; they
        // are still summed in full rather than cut short.
        for (int x = n4; x < n; x++) {
            const int d = a[x] - b[x];
            sum += (uint32_t)(d * d);
        }
    }
    return sum;
}

void block_residual(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
                    int16_t* residual, int residual_stride, int n)
{
    for (int y = 0; y < n; y++, src += src_stride, pred += pred_stride, residual += residual_stride)
        for (int x = 0; x < n; x++)
            residual[x] = (int16_t)(src[x] - pred[x]);
}

// The bound is 255 whatever the configuration: samples are 8-bit throughout.
void block_reconstruct(const uint8_t* pred, int pred_stride, const int16_t* residual,
                       int residual_stride, uint8_t* dst, int dst_stride, int n)
{
    // The sum is formed in int and clamped before narrowing: 250 + 20 stores 255, where the bare
    // cast would wrap to 14.
    for (int y = 0; y < n; y++, pred += pred_stride, residual += residual_stride, dst += dst_stride)
        for (int x = 0; x < n; x++)
            dst[x] = (uint8_t)std::clamp(pred[x] + residual[x], 0, 255);
}

uint32_t block_variance(const uint8_t* samples, int n, int stride, int k)
{
    uint32_t total = 0;
    const uint8_t* row = samples;
    for (int y = 0; y < n; y++, row += stride)
        for (int x = 0; x < n; x++)
            total += row[x];
    // n must not be 0 because of this division. The mean is made signed so that samples below it
    // give negative differences in the second pass.
    const int32_t mean = (int32_t)(total / (uint32_t)(n * n));

    uint32_t sum = 0;
    row = samples;
    for (int y = 0; y < n; y++, row += stride)
        for (int x = 0; x < n; x++) {
            // With k = 2, mean 10 and sample 12, t is 5 and adds 25; sample 8 gives t = -3 and
            // adds 9.
            const int32_t t = k * (row[x] - mean) + 1;
            sum += (uint32_t)(t * t);
        }
    return sum;
}

// The cell side fixed, so that the compiler unrolls the cell's loops.
template <int CELL>
static void sums_of_cells(const uint8_t* samples, int stride, int cols, int rows, uint32_t* sums, uint32_t* squares,
                          int out_stride)
{
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            // Moves r * CELL rows down and c * CELL samples right: for CELL 4, cell (2, 1) starts
            // at 4 * stride + 8.
            const uint8_t* p = samples + (intptr_t)(r * stride + c) * CELL;
            uint32_t sum = 0, square = 0;
            for (int y = 0; y < CELL; y++, p += stride)
                for (int x = 0; x < CELL; x++) {
                    sum += p[x];
                    square += (uint32_t)p[x] * p[x];
                }
            // Results overwrite the output entries; nothing accumulates between calls.
            sums[r * out_stride + c] = sum;
            squares[r * out_stride + c] = square;
        }
}

void block_sums(const uint8_t* samples, int stride, int cell_log2, int cols, int rows, uint32_t* sums,
                uint32_t* squares, int out_stride)
{
    // Any cell_log2 other than 1 is handled as side 4.
    if (cell_log2 == 1)
        sums_of_cells<2>(samples, stride, cols, rows, sums, squares, out_stride);
    else
        sums_of_cells<4>(samples, stride, cols, rows, sums, squares, out_stride);
}

// Sets these six slots and leaves the rest of the table alone. The SIMD installers write the same
// six, so whichever runs last wins.
void pixel_install_portable(kernel_funcs* k)
{
    k->block_sad = block_sad;
    k->block_ssd = block_ssd;
    k->block_residual = block_residual;
    k->block_reconstruct = block_reconstruct;
    k->block_variance = block_variance;
    k->block_sums = block_sums;
}

}  // namespace nuvex
