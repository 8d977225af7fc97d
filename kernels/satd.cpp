/*
 * Measures how far two blocks of 8-bit samples differ, in plain scalar code. Each whole-block form
 * reduces to one tile routine, which takes differences, transforms rows and then columns in place,
 * and sums the magnitudes. The bounded loops hold the logic, and the unbounded forms call them
 * with a limit that no sum of supported sides reaches. The install function puts these routines
 * into the kernel table.
 */
#include "kernels/satd.h"

#include <cstdlib>

#include "kernels/kernel_funcs.h"

namespace nuvex {

namespace {

// In-place Hadamard butterflies over count values spaced step apart; count is
// 4 or 8. The order of the outputs is not the natural one, which the sum of
// their magnitudes does not see.
void hadamard_line(int32_t* v, int step, int count)
{
    for (int half = 1; half < count; half *= 2)
        for (int i = 0; i < count; i += 2 * half)
            for (int j = i; j < i + half; j++) {
                // Both inputs are read before either is overwritten, since the outputs land in the
                // same two places.
                const int32_t p = v[j * step], q = v[(j + half) * step];
                v[j * step] = p + q;
                v[(j + half) * step] = p - q;
            }
}

uint32_t satd_tile(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int side)
{
    // Room for side 8; side 4 packs its rows four apart and uses the first 16 entries.
    int32_t d[64];
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++)
            d[y * side + x] = a[y * a_stride + x] - b[y * b_stride + x];
    for (int y = 0; y < side; y++)
        hadamard_line(d + y * side, 1, side);
    for (int x = 0; x < side; x++)
        hadamard_line(d + x, side, side);
    uint32_t sum = 0;
    for (int i = 0; i < side * side; i++)
        sum += (uint32_t)std::abs(d[i]);
    // Each tile is rounded by itself. A constant difference of 1 leaves one nonzero coefficient:
    // 16 for side 4, giving 8, and 64 for side 8, giving 16.
    return side == 4 ? (sum + 1) >> 1 : (sum + 2) >> 2;
}

} // namespace

uint32_t block_satd_bounded(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n,
                            uint32_t bound)
{
    // A single tile has nothing to cut short, so bound is not looked at.
    if (n == 4)
        return satd_tile(a, a_stride, b, b_stride, 4);
    uint32_t sum = 0;
    for (int y = 0; y < n; y += 8) {
        for (int x = 0; x < n; x += 8)
            sum += satd_tile(a + y * a_stride + x, a_stride, b + y * b_stride + x, b_stride, 8);
        // Tested only after a full row of tiles, so the result may exceed bound; a bound of 0
        // stops after the first row.
        if (sum >= bound)
            break;
    }
    return sum;
}

uint32_t block_satd(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    return block_satd_bounded(a, a_stride, b, b_stride, n, UINT32_MAX);
}

uint32_t block_satd_sparse_bounded(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n,
                                   uint32_t bound)
{
    if (n < 16)
        return block_satd_bounded(a, a_stride, b, b_stride, n, bound);
    uint32_t sum = 0;
    for (int y = 0; y < n; y += 8) {
        // Tile rows alternate between starting at x = 0 and x = 16. With n = 32, row 0 covers 0 to
        // 15 and row 8 covers 16 to 31; with n = 16, row 8 adds nothing.
        for (int x = (y & 8) * 2; x < n; x += 32)
            for (int t = x; t < x + 16; t += 8)
                sum += satd_tile(a + y * a_stride + t, a_stride, b + y * b_stride + t, b_stride, 8);
        // Compared doubled because the doubled sum is what is returned.
        if (2 * sum >= bound)
            break;
    }
    return 2 * sum;
}

uint32_t block_satd_sparse(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n)
{
    return block_satd_sparse_bounded(a, a_stride, b, b_stride, n, UINT32_MAX);
}

void block_satd_modes(const uint8_t* src, uint32_t src_stride, const uint8_t* const* preds, uint32_t pred_stride,
                      int count, int n, uint32_t* costs)
{
    // All predictions share pred_stride, and costs[i] belongs to preds[i].
    for (int i = 0; i < count; i++)
        costs[i] = block_satd(src, src_stride, preds[i], pred_stride, n);
}

void satd_install_portable(kernel_funcs* k)
{
    k->block_satd_modes = block_satd_modes;
    k->block_satd = block_satd;
    k->block_satd_sparse = block_satd_sparse;
    k->block_satd_bounded = block_satd_bounded;
    k->block_satd_sparse_bounded = block_satd_sparse_bounded;
}

}  // namespace nuvex
