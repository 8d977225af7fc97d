/*
 * Moves 8-bit samples of the three planes between whole-picture windows and one worker's CTU-sized
 * windows. Source samples and neighbouring reconstructed samples are copied in, and the finished
 * block is copied back out. Copy sizes are clipped at the right and bottom edges.
 */
#include "picture/ctu_copy.h"

#include <algorithm>

#include "encoder/worker.h"
#include "picture/wnd.h"

namespace nuvex {

void load_ctu_source(enc_thread_ctx* w, const wnd* src, int col, int row)
{
    for (int c = 0; c < 3; c++) {
        int x = col * w->ctu_width[c], y = row * w->ctu_height[c];
        // A CTU crossing the edge is cut short: with 1080 rows and 64-row CTUs, row 16 starts at
        // 1024 and copies 56.
        int width = std::min(w->ctu_width[c], w->pic_width[c] - x);
        int height = std::min(w->ctu_height[c], w->pic_height[c] - y);
        copy_block_2d(wnd_ptr8(src, c, x, y), wnd_ptr8(&w->orig_wnd, c, 0, 0), width, height, src->stride[c],
                      w->orig_wnd.stride[c]);
    }
}

// The reconstructed row above (with the part above the next CTU), the column
// to the left and the corner: the neighbours intra prediction of the CTU's
// blocks may read, cut at the picture edge.
void load_ctu_borders(enc_thread_ctx* w, const wnd* rec, const ctu_info* ctu)
{
    if (!ctu->left && !ctu->top)
        return;
    for (int c = 0; c < 3; c++) {
        int n = w->ctu_width[c];
        int x = ctu->x[c], y = ctu->y[c];
        int left_len = (ctu->left ? n : 0) + (ctu->bottom_left ? n : 0);
        int top_len = (ctu->top ? n : 0) + (ctu->top_right ? n : 0);
        // Two CTUs' worth of neighbours can reach past the picture: at y 960 of 1080 with 64-row
        // CTUs, 128 becomes 120.
        left_len = std::min(left_len, w->pic_height[c] - y);
        top_len = std::min(top_len, w->pic_width[c] - x);
        int rs = rec->stride[c];
        for (wnd& d : w->decoded_wnd) {
            int ds = d.stride[c];
            if (ctu->left && ctu->top)
                *wnd_ptr8(&d, c, -1, -1) = *wnd_ptr8(rec, c, x - 1, y - 1);
            if (top_len > 0)
                copy_block_2d(wnd_ptr8(rec, c, x, y - 1), wnd_ptr8(&d, c, 0, -1), top_len, 1, rs, ds);
            if (left_len > 0)
                copy_column(wnd_ptr8(&d, c, -1, 0), ds, wnd_ptr8(rec, c, x - 1, y), rs, left_len);
        }
    }
}

void store_ctu_recon(enc_thread_ctx* w, wnd* rec, const ctu_info* ctu)
{
    const wnd* dec = &w->decoded_wnd[0];
    for (int c = 0; c < 3; c++) {
        int x = ctu->x[c], y = ctu->y[c];
        // Clipped to the window's stride and rows rather than pic_width and pic_height, so padding
        // past the picture edge can be stored too.
        int width = std::min(w->ctu_width[c], rec->stride[c] - x);
        int height = std::min(w->ctu_height[c], rec->rows[c] - y);
        copy_block_2d(wnd_ptr8(dec, c, 0, 0), wnd_ptr8(rec, c, x, y), width, height, dec->stride[c], rec->stride[c]);
    }
}

}  // namespace nuvex
