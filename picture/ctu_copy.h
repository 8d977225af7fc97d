// Copies between the picture windows and a worker's CTU windows.
#pragma once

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

}  // namespace nuvex
