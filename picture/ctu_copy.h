// Copies between the picture windows and a worker's CTU windows.
#pragma once

struct enc_thread_ctx;
struct ctu_info;

void load_ctu_source(enc_thread_ctx* worker, int col, int row);
void load_ctu_borders(enc_thread_ctx* worker, const ctu_info* ctu);
void store_ctu_recon(enc_thread_ctx* worker, const ctu_info* ctu);
