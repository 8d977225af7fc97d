// Copies between the picture windows and a worker's CTU windows.
#pragma once

#include <cstdint>

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;
struct wnd;

// The source of CTU (col, row) into the worker's orig_wnd.
void load_ctu_source(enc_thread_ctx* worker, const wnd* input, int col, int row);
// The reconstructed neighbours of the CTU into every decoded_wnd.
void load_ctu_borders(enc_thread_ctx* worker, const wnd* recon, const ctu_info* ctu);
// The CTU's reconstruction (decoded_wnd[0]) into the picture.
void store_ctu_recon(enc_thread_ctx* worker, wnd* recon, const ctu_info* ctu);

// count samples of a column, four rows a step: the right edge of a block
// that later blocks predict from.
inline void copy_column(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int count)
{
    int r = 0;
    for (; r + 4 <= count; r += 4) {
        dst[0] = src[0];
        dst[dst_stride] = src[src_stride];
        dst[2 * dst_stride] = src[2 * src_stride];
        dst[3 * dst_stride] = src[3 * src_stride];
        dst += 4 * dst_stride;
        src += 4 * src_stride;
    }
    for (; r < count; r++, dst += dst_stride, src += src_stride)
        *dst = *src;
}

}  // namespace nuvex
