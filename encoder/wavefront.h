// Wavefront rows as jobs: one pool of workers for the encoder, each taking the
// next CTU row that may start of the oldest picture in flight that has one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "encoder/nuvex.h"
#include "encoder/platform.h"

namespace nuvex {

struct encoder_ctx;
struct frame_ctx;
struct enc_thread_ctx;
struct ctu_info;

// A CTU row of a picture in flight. progress tells the row below how far it
// may go: CTU k of the row below may be coded once progress is k + 1 or more.
// A worker that finds the row above not far enough puts the row aside
// (waiting holds the progress it needs) and takes other work; the worker that
// brings the row above that far makes the row resumable.
struct row_state {
    std::atomic<int32_t> progress{0};
    std::atomic<int32_t> waiting{0};
    int32_t next_col = 0;                // owned by whoever codes the row
};

struct row_pool;

// What a pool thread starts from: its pool and the index of the worker it
// creates.
struct pool_slot {
    row_pool* pool;
    int32_t index;
};

// The pool's workers and the pictures whose rows they may take. A picture
// is offered once its slice is set up and stays offered until its last row is
// coded; a worker starts a row only when the row above has saved its contexts
// (or with one substream, is complete), and codes it as far as the row above
// allows. No worker ever waits on a row: a row put aside is taken up again by
// whoever codes the row above far enough, so every row offered is coded.
struct row_pool {
    encoder_ctx* encoder;
    std::mutex lock;
    std::condition_variable wake;        // a row may start, or the pool ends
    std::condition_variable started;     // a thread created its worker, or failed to
    bool quit;
    int32_t num_threads, num_workers;   // started, created
    int32_t num_reported;                // threads that created their worker or failed to
    enc_thread_ctx** workers;            // one record per thread, created by it, reused for every picture
    nvx_thread* threads;
    pool_slot* slots;
    frame_ctx* offered[NVX_MAX_FRAMES];
    int32_t num_offered;
    std::atomic<int32_t> jobs{0};        // rows that may start or go on, not yet taken (read without the lock as a hint)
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

// Codes CTU row `row` of the frame's picture with the worker's windows from
// where it stopped, as far as the row above allows: the row's substream with
// the contexts the row above saved after its second CTU. True when the row is
// complete, false when it was put aside.
bool code_ctu_run(enc_thread_ctx* worker, frame_ctx* frame, int row);
// Makes the CTU at (col, row) the worker's current one: its record's position
// and neighbour links, its source samples and reconstructed borders in the
// worker's windows, and the private copy of the record for rate estimates.
ctu_info* prepare_ctu(enc_thread_ctx* worker, int col, int row);

}  // namespace nuvex
