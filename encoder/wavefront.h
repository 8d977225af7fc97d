// Wavefront rows as jobs: one pool of workers for the encoder, each taking the
// next CTU row that may start of the oldest picture in flight that has one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "encoder/nuvex.h"
#include "encoder/platform.h"

struct encoder_ctx;
struct frame_ctx;
struct enc_thread_ctx;
struct ctu_info;

// The pool's workers and the pictures whose rows they may take. A picture
// is offered once its slice is set up and stays offered until its last row is
// taken; a worker takes a row only when the row above has saved its contexts
// (or with one substream, is complete), so a taken row waits only on rows
// already being coded and every row offered is coded.
struct row_pool {
    encoder_ctx* encoder;
    std::mutex lock;
    std::condition_variable wake;        // a row may start, or the pool ends
    bool quit;
    int32_t num_threads, num_workers;   // started, created
    enc_thread_ctx** workers;            // one record per thread, reused for every picture
    nvx_thread* threads;
    frame_ctx* offered[NVX_MAX_FRAMES];
    int32_t num_offered;
};

// Creates threads workers and starts them; nullptr when memory or the system
// refuses (nothing is left running then).
row_pool* pool_create(encoder_ctx* enc, int threads);
// Once no picture is offered (every frame thread has ended): ends the
// workers and frees the pool.
void pool_destroy(row_pool* pool);
// Offers every CTU row of the frame's picture; the frame's rows_coded
// semaphore is released once the last one is coded.
void pool_offer(row_pool* pool, frame_ctx* frame);

// Codes CTU row `row` of the frame's picture with the worker's windows: the
// row's substream with the contexts the row above saved after its second CTU.
void code_ctu_row(enc_thread_ctx* worker, frame_ctx* frame, int row);
// Makes the CTU at (col, row) the worker's current one: its record's position
// and neighbour links, its source samples and reconstructed borders in the
// worker's windows, and the private copy of the record for rate estimates.
ctu_info* prepare_ctu(enc_thread_ctx* worker, int col, int row);
