// Wavefront row workers: worker j codes CTU rows j, j + n, j + 2n, ...
#pragma once

struct enc_thread_ctx;
struct ctu_info;

void wavefront_worker_main(void* arg);
// Makes the CTU at (col, row) the worker's current one: its record's position
// and neighbour links, its source samples and reconstructed borders in the
// worker's windows, and the private copy of the record for rate estimates.
ctu_info* prepare_ctu(enc_thread_ctx* worker, int col, int row);
