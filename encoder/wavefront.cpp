#include "encoder/wavefront.h"

#include <utility>

#include "analysis/ctu_analysis.h"
#include "encoder/encoder_ctx.h"
#include "entropy/cabac.h"
#include "entropy/coding_tree.h"
#include "entropy/contexts.h"
#include "picture/ctu_copy.h"

namespace {

void start_substream(entropy_enc* coder, bitstream* out)
{
    coder->out = out;
    bitstream_reset(out);
    coder->ops.start(coder->coder);
    coder->ops.reset_bits(coder->coder);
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

// Row r + 1 may start CTU k once row r has released k + 1 times: after its
// second CTU is fully coded (contexts saved), then after each later CTU's
// reconstruction, and once more when the row is complete. So the samples
// above and above-right of a CTU are reconstructed before it is analysed, and
// each row inherits the contexts of the row above after its second CTU.
void wavefront_worker_main(void* arg)
{
    enc_thread_ctx* w = (enc_thread_ctx*)arg;
    frame_ctx* f = w->frame;
    const slice* s = &f->cur_slice;
    const int width = w->pic_width_in_ctus, height = w->pic_height_in_ctus;
    const int n = w->num_worker_threads, j = w->index;
    entropy_enc** coders = f->cabac_coders;

    w->ctu_index = 0;
    w->ctu_col = 0;
    w->ctu_row = j;
    if (j == 0) {
        w->rate_estimator = f->rate_estimators[0];
        w->cabac_coder = coders[0];
        ctx_init_slice(w->cabac_coder, s->slice_type, s->qp);
        start_substream(w->cabac_coder, &f->substreams[0]);
    }
    while (w->ctu_index < w->num_ctus) {
        if (w->ctu_row > 0)
            semaphore_wait(w->wait_sem);
        if (w->ctu_col == 0 && w->wpp_enabled) {
            if (w->ctu_row > 0)
                std::swap(coders[2 * j], coders[(2 * j - 1 + 2 * n) % (2 * n)]);
            w->rate_estimator = f->rate_estimators[j];
            w->cabac_coder = coders[2 * j];
            // A one-CTU-wide picture saves no contexts: every row starts afresh.
            if (width == 1 && w->ctu_row > 0)
                ctx_init_slice(w->cabac_coder, s->slice_type, s->qp);
            start_substream(w->cabac_coder, &f->substreams[w->ctu_row]);
        }

        ctu_info* ctu = prepare_ctu(w, w->ctu_col, w->ctu_row);
        analyse_ctu(w, ctu);
        store_ctu_recon(w, f->cur_recon, ctu);
        loop_filters_ctu_reconstructed(&f->filters, w->kernels, w->ctu_col, w->ctu_row);

        const bool has_row_below = w->ctu_row + 1 != height;
        if (w->ctu_col > 1 && has_row_below)
            semaphore_release(w->row_sem);
        ctu->quant_wnds = w->quant_wnd;
        loop_filters_code_ctu(&f->filters, w->kernels, w->cabac_coder, w->rate_estimator, w->lambda, w->ctu_col,
                              w->ctu_row);
        code_ctu(w, w->cabac_coder, s, ctu, 0);
        w->ctu_col++;
        if (w->ctu_col == 2 && has_row_below) {
            if (w->wpp_enabled)
                ctx_copy_all(w->cabac_coder, coders[(2 * j + 1) % (2 * n)]);
            semaphore_release(w->row_sem);
        }
        if (w->ctu_col == width && has_row_below)
            semaphore_release(w->row_sem);
        if (w->ctu_col == width) {
            if (w->wpp_enabled)
                end_substream(w->cabac_coder);
            w->ctu_row += n;
            w->ctu_col = 0;
        }
        w->ctu_index = width * w->ctu_row + w->ctu_col;
    }
    if (!w->wpp_enabled)
        end_substream(w->cabac_coder);
}
