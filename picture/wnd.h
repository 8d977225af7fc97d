// Sample windows: three planes (Y, U, V; chroma half size each way) with a
// left and a top margin, each plane on a 64-byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuvex {

struct wnd {
    void* pwnd[3];       // allocated block of each plane
    int32_t stride[3];   // row length in samples, margins included
    int32_t rows[3];     // allocated rows, top margin included
    int32_t pad_x;       // left margin in samples
    int32_t pad_y;       // top margin in rows
    int32_t sample_size; // 1 (8-bit samples) or 2 (16-bit values); 0: never allocated
};

// A zero-filled block aligned to 64 bytes, or nullptr.
void* alloc_aligned64(size_t count, size_t elem_size);
void free_aligned64(void* p);

// Returns false when a plane cannot be allocated: that plane is left null,
// for the caller to say which.
bool wnd_alloc(wnd* w, int width, int height, int margin_x, int margin_y, int sample_size);
void wnd_free(wnd* w);
// Hands the window's pages back to the system, its contents lost, the window
// still allocated (freed later by wnd_free at little cost).
void wnd_give_back(const wnd* w);

// Address of sample (x, y) of plane c; row -1 and column -1 are the margins.
inline uint8_t* wnd_ptr8(const wnd* w, int c, int x, int y)
{
    return (uint8_t*)w->pwnd[c] + ((ptrdiff_t)(w->pad_y + y) * w->stride[c] + w->pad_x + x);
}
inline int16_t* wnd_ptr16(const wnd* w, int c, int x, int y)
{
    return (int16_t*)w->pwnd[c] + ((ptrdiff_t)(w->pad_y + y) * w->stride[c] + w->pad_x + x);
}

void copy_block_2d(const void* src, void* dst, int row_bytes, int rows, int src_pitch, int dst_pitch);

}  // namespace nuvex
