// Wavefront row workers: worker j codes CTU rows j, j + n, j + 2n, ...
#pragma once

struct enc_thread_ctx;

void wavefront_worker_main(void* arg);
