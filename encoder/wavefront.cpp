#include "encoder/wavefront.h"

#include <chrono>
#include <cstdlib>
#include <new>

#include "analysis/ctu_analysis.h"
#include "encoder/encoder_ctx.h"
#include "entropy/cabac.h"
#include "entropy/coding_tree.h"
#include "entropy/contexts.h"
#include "picture/ctu_copy.h"

namespace nuvex {

namespace {

void start_substream(entropy_enc* coder, bitstream* out)
{
    coder->out = out;
    bitstream_reset(out);
    coder->ops.start(coder->coder);
    coder->ops.reset_bits(coder->coder);
}

// The row below may start: the row above it saved its contexts (or, with one
// substream carried from row to row, is complete).
void row_may_start(row_pool* p, frame_ctx* f, int row)
{
    {
        std::lock_guard<std::mutex> hold(p->lock);
        if (f->rows_ready < row + 1) {
            p->jobs.fetch_add(row + 1 - f->rows_ready, std::memory_order_relaxed);
            f->rows_ready = row + 1;
        }
    }
    p->wake.notify_one();
}

// Row `row` has come so far that the row below may code CTU progress - 1.
// If the row below was put aside waiting for this, exactly one of this call
// and the row's own second look (in may_code) takes it out of waiting.
void advance(row_pool* p, frame_ctx* f, int row, int progress)
{
    f->rows[row].progress.store(progress, std::memory_order_seq_cst);
    if (row + 1 == p->encoder->pic_height_in_ctus)
        return;
    std::atomic<int32_t>& waiting = f->rows[row + 1].waiting;
    int32_t need = waiting.load(std::memory_order_seq_cst);
    if (need == 0 || progress < need || !waiting.compare_exchange_strong(need, 0))
        return;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        f->resumable[f->num_resumable++] = row + 1;
        p->jobs.fetch_add(1, std::memory_order_relaxed);
    }
    p->wake.notify_one();
}

// Polls of the row above before a row is put aside: a few microseconds, less
// than handing the row to a sleeping worker costs; and while the pool has no
// other job, up to about a CTU's time more, since the worker would only sleep
// and the row go on elsewhere with cold caches.
constexpr int SPIN_POLLS = 256;
constexpr int IDLE_POLLS = 8192;

// Whether CTU col of the row may be coded now; if not, the row is put aside
// (its next column saved first) and false returned.
bool may_code(const row_pool* p, frame_ctx* f, int row, int col)
{
    const int32_t need = col + 1;
    const std::atomic<int32_t>& above = f->rows[row - 1].progress;
    for (int i = 0; i < IDLE_POLLS; i++) {
        if (above.load(std::memory_order_acquire) >= need)
            return true;
        if (i >= SPIN_POLLS && p->jobs.load(std::memory_order_relaxed) > 0)
            break;
        cpu_relax();
    }
    row_state* r = &f->rows[row];
    r->next_col = col;
    r->waiting.store(need, std::memory_order_seq_cst);
    if (above.load(std::memory_order_seq_cst) < need)
        return false;
    // The row above got there meanwhile: go on, unless its worker has
    // already made the row resumable.
    int32_t expected = need;
    return r->waiting.compare_exchange_strong(expected, 0);
}

// The oldest picture with work for one more worker (at most
// num_worker_threads on a picture): a row put aside that may go on, or a new
// row that may start. Under the pool's lock.
frame_ctx* next_job(const row_pool* p)
{
    const int limit = p->encoder->num_worker_threads;
    frame_ctx* best = nullptr;
    for (int i = 0; i < p->num_offered; i++) {
        frame_ctx* f = p->offered[i];
        if ((f->num_resumable > 0 || f->next_row < f->rows_ready) && f->rows_active < limit &&
            (!best || f->cur_slice.picture_number < best->cur_slice.picture_number))
            best = f;
    }
    return best;
}

void withdraw(row_pool* p, const frame_ctx* f)
{
    for (int i = 0; i < p->num_offered; i++)
        if (p->offered[i] == f) {
            p->offered[i] = p->offered[--p->num_offered];
            return;
        }
}

// The resumable row nearest the top goes first: the rows below wait on it.
int take_row(frame_ctx* f)
{
    if (f->num_resumable == 0)
        return f->next_row++;
    int best = 0;
    for (int i = 1; i < f->num_resumable; i++)
        if (f->resumable[i] < f->resumable[best])
            best = i;
    const int row = f->resumable[best];
    f->resumable[best] = f->resumable[--f->num_resumable];
    return row;
}

// How long a worker with nothing to take watches the pool's job count before
// it sleeps. Rows become ready about once a CTU (tens to hundreds of
// microseconds), and a sleeping worker woken for one starts it late on a
// loaded machine; a watching worker takes it at once.
constexpr int IDLE_WATCH_US = 50;

// Returns once a job may have come, or after the watch.
void watch_for_job(const row_pool* p)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point end = clock::now() + std::chrono::microseconds(IDLE_WATCH_US);
    do {
        for (int i = 0; i < 32; i++) {
            if (p->jobs.load(std::memory_order_relaxed) > 0)
                return;
            cpu_relax();
        }
    } while (clock::now() < end);
}

void pool_worker_main(void* arg)
{
    enc_thread_ctx* w = (enc_thread_ctx*)arg;
    row_pool* p = w->encoder->pool;
    const int rows = w->pic_height_in_ctus;
    bool watched = false;
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        frame_ctx* f = next_job(p);
        if (!f) {
            if (p->quit)
                return;
            if (!watched) {
                hold.unlock();
                watch_for_job(p);
                hold.lock();
                watched = true;
                continue;
            }
            p->wake.wait(hold);
            watched = false;
            continue;
        }
        watched = false;
        const int row = take_row(f);
        p->jobs.fetch_sub(1, std::memory_order_relaxed);
        f->rows_active++;
        hold.unlock();
        const bool complete = code_ctu_run(w, f, row);
        hold.lock();
        f->rows_active--;
        // The frame thread may reuse the frame at once: nothing of it is
        // touched after this.
        if (complete && ++f->rows_done == rows) {
            withdraw(p, f);
            semaphore_release(f->rows_coded);
        }
    }
}

// Each thread creates its own worker record and frees it as it ends: the
// records' allocation and first touch run side by side on the workers'
// processors, not one after another on the caller's (15 workers took 8 ms of
// a 5-picture run's 33 ms to set up, and 1.5 to 5 ms to free).
void pool_thread_main(void* arg)
{
    pool_slot* slot = (pool_slot*)arg;
    row_pool* p = slot->pool;
    enc_thread_ctx* w = worker_create(p->encoder, nullptr, slot->index);
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->workers[slot->index] = w;
        p->num_workers += w != nullptr;
        p->num_reported++;
    }
    p->started.notify_one();
    if (!w)
        return;
    pool_worker_main(w);
    worker_destroy(w);
}

} // namespace

ctu_info* prepare_ctu(enc_thread_ctx* w, int col, int row)
{
    w->ctu_index = w->pic_width_in_ctus * row + col;
    ctu_info* ctu = &w->frame->ctu_infos[w->ctu_index];
    w->cur_ctu = ctu;
    ctu->ctu_index = w->ctu_index;
    for (int c = 0; c < 3; c++) {
        ctu->x[c] = col * w->ctu_width[c];
        ctu->y[c] = row * w->ctu_height[c];
    }
    ctu->size = w->max_cu_size;
    ctu->num_partitions = w->num_4x4_in_ctu;
    ctu->partition_list = w->partition_list;
    ctu_link_neighbours(ctu, col, row, w->pic_width_in_ctus);
    load_ctu_source(w, w->frame->cur_input, col, row);
    load_ctu_borders(w, w->frame->cur_recon, ctu);
    ctu_info_copy(ctu, w->ctu_rd);
    return ctu;
}

// Row r + 1 may code CTU k once row r's progress is k + 1: 1 after its second
// CTU is fully coded (contexts saved), then c after each later CTU c is
// reconstructed, and the row's width once it is complete. So the samples
// above and above-right of a CTU are reconstructed before it is analysed, and
// each row inherits the contexts of the row above after its second CTU,
// whichever workers code either row.
bool code_ctu_run(enc_thread_ctx* w, frame_ctx* f, int row)
{
    const slice* s = &f->cur_slice;
    const int width = w->pic_width_in_ctus, height = w->pic_height_in_ctus;
    const bool wpp = w->wpp_enabled;
    const bool has_row_below = row + 1 != height;
    entropy_enc* coder = f->cabac_coders[wpp ? row : 0];
    row_pool* pool = w->encoder->pool;
    int col = f->rows[row].next_col;

    worker_link(w, w->encoder, f);
    w->lambda = f->lambda;
    w->sqrt_lambda = f->sqrt_lambda;
    w->cabac_coder = coder;
    if (col == 0) {
        // A one-CTU-wide picture saves no contexts: every row starts afresh.
        if (row == 0 || (wpp && width == 1))
            ctx_init_slice(coder, s->slice_type, s->qp);
        if (row == 0 || wpp)
            start_substream(coder, &f->substreams[wpp ? row : 0]);
    }
    w->ctu_row = row;
    for (; col < width; col++) {
        if (row > 0 && !may_code(pool, f, row, col))
            return false;
        w->ctu_col = col;
        ctu_info* ctu = prepare_ctu(w, col, row);
        analyse_ctu(w, ctu);
        store_ctu_recon(w, f->cur_recon, ctu);
        loop_filters_ctu_reconstructed(&f->filters, w->kernels, col, row);

        if (col > 1)
            advance(pool, f, row, col);
        ctu->quant_wnds = w->quant_wnd;
        loop_filters_code_ctu(&f->filters, w->kernels, coder, w->rate_estimator, w->lambda, col, row);
        code_ctu(w, coder, s, ctu, 0);
        if (col == 1 && has_row_below) {
            if (wpp)
                ctx_copy_all(coder, f->cabac_coders[row + 1]);
            advance(pool, f, row, 1);
            if (wpp)
                row_may_start(pool, f, row + 1);
        }
    }
    advance(pool, f, row, width);
    if (has_row_below && (!wpp || width == 1))
        row_may_start(pool, f, row + 1);
    if (wpp || !has_row_below)
        end_substream(coder);
    return true;
}

row_pool* pool_create(encoder_ctx* enc, int threads)
{
    row_pool* p = new (std::nothrow) row_pool{};
    if (!p)
        return nullptr;
    p->encoder = enc;
    enc->pool = p;
    p->workers = (enc_thread_ctx**)calloc((size_t)threads, sizeof(enc_thread_ctx*));
    p->threads = new (std::nothrow) nvx_thread[(size_t)threads];
    p->slots = new (std::nothrow) pool_slot[(size_t)threads];
    bool ok = p->workers && p->threads && p->slots;
    for (int j = 0; ok && j < threads; j++) {
        p->slots[j] = {p, j};
        ok = thread_start(&p->threads[j], pool_thread_main, &p->slots[j]);
        p->num_threads += ok;
    }
    {
        // Every thread started says whether its worker was created.
        std::unique_lock<std::mutex> hold(p->lock);
        p->started.wait(hold, [p] { return p->num_reported == p->num_threads; });
        ok = ok && p->num_workers == threads;
    }
    if (!ok) {
        pool_destroy(p);
        return nullptr;
    }
    return p;
}

void pool_destroy(row_pool* p)
{
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->quit = true;
    }
    p->wake.notify_all();
    // Each thread frees its own worker as it ends.
    for (int j = 0; j < p->num_threads; j++)
        thread_join(&p->threads[j]);
    free(p->workers);
    delete[] p->threads;
    delete[] p->slots;
    p->encoder->pool = nullptr;
    delete p;
}

void pool_offer(row_pool* p, frame_ctx* f)
{
    for (int r = 0; r < f->encoder->pic_height_in_ctus; r++) {
        f->rows[r].progress.store(0, std::memory_order_relaxed);
        f->rows[r].waiting.store(0, std::memory_order_relaxed);
        f->rows[r].next_col = 0;
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        f->next_row = 0;
        f->rows_ready = 1;
        f->rows_active = 0;
        f->rows_done = 0;
        f->num_resumable = 0;
        p->offered[p->num_offered++] = f;
        p->jobs.fetch_add(1, std::memory_order_relaxed);
    }
    p->wake.notify_one();
}

}  // namespace nuvex
