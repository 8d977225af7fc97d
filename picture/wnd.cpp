#include "picture/wnd.h"

#include <cstdlib>
#include <cstring>

namespace nuvex {

// Zero-filled through calloc: large blocks come as untouched zero pages, so a
// picture's windows cost nothing until they are written, by the threads that
// code it, rather than a memset of every plane at start.
void* alloc_aligned64(size_t count, size_t elem_size)
{
    uint8_t* raw = (uint8_t*)calloc(count * elem_size + 64 + 8, 1);
    if (!raw)
        return nullptr;
    uintptr_t aligned = ((uintptr_t)raw + 72) & ~(uintptr_t)63;
    memcpy((uint8_t*)aligned - 8, &raw, sizeof(raw));
    return (void*)aligned;
}

void free_aligned64(void* p)
{
    if (!p)
        return;
    uint8_t* raw;
    memcpy(&raw, (uint8_t*)p - 8, sizeof(raw));
    free(raw);
}

bool wnd_alloc(wnd* w, int width, int height, int margin_x, int margin_y, int sample_size)
{
    bool ok = true;
    int left_bytes = (margin_x * sample_size) % 16 == 0 ? 0 : 16;
    w->sample_size = sample_size;
    w->pad_x = left_bytes / sample_size;
    w->pad_y = margin_y;
    for (int c = 0; c < 3; c++) {
        int pw = c == 0 ? width : width >> 1;
        int ph = c == 0 ? height : height >> 1;
        int right_bytes = (pw * sample_size) % 16 == 0 ? 0 : 16;
        w->stride[c] = w->pad_x + pw + right_bytes / sample_size;
        w->rows[c] = ph + w->pad_y;
        w->pwnd[c] = alloc_aligned64((size_t)w->stride[c] * w->rows[c] * sample_size, 1);
        ok = ok && w->pwnd[c];
    }
    return ok;
}

void wnd_free(wnd* w)
{
    for (int c = 0; c < 3; c++) {
        free_aligned64(w->pwnd[c]);
        w->pwnd[c] = nullptr;
    }
}

namespace {

// Rows of a fixed width: the copy of each row is a few register moves
// rather than a call.
template <int W>
void copy_rows(const uint8_t* s, uint8_t* d, int rows, int src_pitch, int dst_pitch)
{
    for (int y = 0; y < rows; y++, s += src_pitch, d += dst_pitch)
        memcpy(d, s, W);
}

} // namespace

void copy_block_2d(const void* src, void* dst, int row_bytes, int rows, int src_pitch, int dst_pitch)
{
    const uint8_t* s = (const uint8_t*)src;
    uint8_t* d = (uint8_t*)dst;
    switch (row_bytes) {
    case 1:   // the left neighbour column of a CTU
        return copy_rows<1>(s, d, rows, src_pitch, dst_pitch);
    case 4:
        return copy_rows<4>(s, d, rows, src_pitch, dst_pitch);
    case 8:
        return copy_rows<8>(s, d, rows, src_pitch, dst_pitch);
    case 16:
        return copy_rows<16>(s, d, rows, src_pitch, dst_pitch);
    case 32:
        return copy_rows<32>(s, d, rows, src_pitch, dst_pitch);
    case 64:
        return copy_rows<64>(s, d, rows, src_pitch, dst_pitch);
    default:
        break;
    }
    for (int y = 0; y < rows; y++) {
        memcpy(d, s, (size_t)row_bytes);
        s += src_pitch;
        d += dst_pitch;
    }
}

}  // namespace nuvex
