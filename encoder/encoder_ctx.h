// The encoder object: derived coding parameters, tables, queues, pictures,
// bit buffers, coders and the worker contexts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>

#include "bitstream/bitstream.h"
#include "bitstream/nal.h"
#include "bitstream/parameter_sets.h"
#include "encoder/console.h"
#include "encoder/kernel_table.h"
#include "encoder/nuvex.h"
#include "encoder/platform.h"
#include "encoder/rate_control.h"
#include "encoder/worker.h"
#include "filter/loop_filters.h"
#include "picture/wnd.h"
#include "transform/tables.h"

namespace nuvex {

struct row_pool;
struct row_state;

constexpr int OUTPUT_NALUS = 8;


// The states of frames and coded pictures, as the caller's thread and the
// frame threads see them (changed under the encoder's pipe_lock). A new
// frame's thread allocates the frame and first touches the pages of its input
// window, so the caller who fills it does not pay their faults one picture
// after another.
enum frame_state { FRAME_STARTING, FRAME_IDLE, FRAME_CODING, FRAME_FAILED };
enum coded_state {
    CODED_FREE,     // free for the next picture
    CODED_CODING,   // its frame is coding it
    CODED_DONE,     // coded, waiting for the caller to take it in order
    CODED_TAKEN,    // handed to the caller; free again at the caller's next call
};

// What a coded picture hands to the caller: its NAL units, reconstruction and
// measurements. Kept apart from the frame that codes it, so the frame takes
// the next picture at once even when pictures finish out of order or the
// caller is slow.
struct coded_picture {
    int32_t state;                       // coded_state
    int32_t picture_number;
    wnd recon_wnd;                       // only without loop filters: then it is what decoders show
    loop_filter_output filtered;         // the pictures after the loop filters, and the hash SEI
    nalu slice_nalu;
    nalu* nalus[OUTPUT_NALUS];
    int32_t count;
    double psnr[3];
    nvx_frame_stats stats;
    bool failed;                         // a buffer could not grow: the picture is lost
};

// Everything the coding of one picture writes: its input and reconstruction,
// CTU records, the coders of its rows' substreams and its slice NAL unit, and
// the state of its rows as jobs of the encoder's worker pool. One per picture
// in flight; pictures share only what stays read-only while they are coded.
struct frame_ctx {
    encoder_ctx* encoder;
    int32_t index;
    int32_t state;                       // frame_state
    coded_picture* out;                  // where the picture being coded goes
    wnd input_wnd;
    wnd* cur_input;
    wnd* cur_recon;                      // the frame's reconstruction, or out's without loop filters
    slice cur_slice;
    double lambda, sqrt_lambda;
    // Records below this index hold an earlier picture's decisions: their
    // analysis_done flag is what a picture coded after all earlier ones sees.
    int32_t analysed_ctus;
    ctu_info* ctu_infos;
    int32_t num_ctu_infos;
    uint8_t* ctu_maps;                   // the maps of every record, one block
    nvx_thread thread;
    nvx_semaphore* start;                // one count per submitted picture, or the stop signal
    // The rows as the pool's jobs, under the pool's lock: rows below next_row
    // are taken, rows below rows_ready may start at once (the row above has
    // saved its contexts), rows_active pool workers code runs of it now, and
    // the resumable rows were put aside and may go on.
    int32_t next_row, rows_ready, rows_active, rows_done;
    int32_t* resumable;
    int32_t num_resumable;
    nvx_semaphore* rows_coded;           // released once every row is coded
    row_state* rows;                     // per CTU row: its progress, and where it goes on
    entropy_enc** cabac_coders;          // per CTU row with wavefronts (a substream each), else one
    int32_t num_cabac_coders;
    bitstream* substreams;
    int32_t* entry_sizes;
    bitstream slice_data;
    loop_filters filters;                // the picture's deblocking, SAO and hash
    uint32_t start_tick;
    // The reconstruction before the loop filters where they run: read only
    // while the frame codes its picture, so one per frame rather than one
    // per coded picture (which keeps only what the filters made).
    wnd recon_wnd;
    bool lent;                           // idle, its input window lent to the caller until an encode or return
};

struct encoder_ctx {
    std::atomic<int32_t> run;
    nalu vps_nalu, sps_nalu, pps_nalu;
    bitstream parameter_set_rbsp;        // where a parameter set is formed before it is escaped
    vps_record vps;
    sps_record sps;
    pps_record pps;
    st_ref_pic_set st_rps[2];

    // Derived coding parameters, in the order they are computed.
    int32_t performance_mode, rd_mode;
    int32_t satd, all_modes, rd_candidates, rdoq, rd_tree_check, rd_chroma_candidates;
    int32_t split_exit, empty_cu_exit, skip_cu64, lambda_scale, chroma_dm, neighbour_depths;
    int32_t split_rate, cu_rate, rd_refine, rdoq_fast, rdoq_rate, rank_no_sbh;
    int32_t fast_rate, transform_skip;
    int32_t skip_nxn, rough_sparse;
    int32_t qp;
    int32_t max_cu_size, max_cu_size_log2;
    int32_t ctu_width[3], ctu_height[3];
    int32_t max_pred_depth, max_intra_tr_depth, max_inter_tr_depth, max_cu_size_log2_chroma;
    int32_t min_tu_size_log2, max_tu_size_log2;
    int32_t max_cu_depth, add_depth;
    int32_t min_cu_size, min_cu_size_log2;
    int32_t unit_area_log2, num_4x4_in_ctu;
    int32_t chroma_format, intra_period, gop_size_minus1;
    int32_t pad_left, pad_right, pad_top, pad_bottom;
    int32_t conformance_window;
    int32_t pic_width[3], pic_height[3];
    int32_t wpp_enabled, num_worker_threads, num_cabac_coders, num_rate_estimators;
    int32_t bit_depth;
    int32_t pic_width_in_ctus, pic_height_in_ctus, num_ctus;
    int32_t max_sub_layers;
    int32_t num_ref_idx_active[2];
    int32_t num_short_term_rps;
    int32_t sign_hiding;
    int32_t deblocking;
    int32_t sao_enabled;
    int32_t hash;                        // picture_hash_types
    int32_t input_width, input_height;   // the caller's picture size, before padding
    int32_t num_substreams;
    int32_t num_frames;                  // pictures in flight
    stream_signalling signalling;

    int32_t partition_depth_start[5];
    profile_tier_level ptl;
    coding_tables tables;
    kernel_funcs kernels;
    int32_t kernel_choice;               // nvx_kernel_choice
    console_sink console;                // where this encoder's messages go

    // The pipeline between the caller and the frame threads, and the pool of
    // workers that codes the rows of every picture in flight.
    frame_ctx* frames[NVX_MAX_FRAMES];
    row_pool* pool;
    coded_picture* coded[2 * NVX_MAX_FRAMES];
    int32_t num_coded;
    std::mutex pipe_lock;
    std::condition_variable pipe_wake;   // a picture was coded
    int32_t picture_number;              // of the next picture submitted
    int32_t frame_counter;               // pictures coded since creation: the PSNR averages' count
    int32_t next_output;                 // picture number the caller takes next
    int32_t next_report;                 // picture number whose PSNR lines are printed next
    int32_t next_rate_decision;          // picture number whose QP rate control chooses next
    int32_t analysed_ctus;               // records the pictures submitted so far analyse
    rate_control rc;                     // under pipe_lock
    coded_picture* taken;                // handed to the caller last
    frame_ctx* input_frame;              // idle, its input planes handed to the caller to fill
    double psnr_sum[3];
    int32_t frames_ended;                // frame threads past their last picture at a stop, under pipe_lock
};

// The loop filters' view of the encoder's derived parameters.
inline loop_filter_setup loop_filter_setup_of(const encoder_ctx* enc)
{
    loop_filter_setup s{};
    s.deblocking = enc->deblocking;
    s.sao_enabled = enc->sao_enabled;
    s.hash = enc->hash;
    for (int c = 0; c < 3; c++) {
        s.pic_width[c] = enc->pic_width[c];
        s.pic_height[c] = enc->pic_height[c];
    }
    s.width_in_ctus = enc->pic_width_in_ctus;
    s.height_in_ctus = enc->pic_height_in_ctus;
    s.num_ctus = enc->num_ctus;
    s.ctu_log2 = enc->max_cu_size_log2;
    s.raster_to_zscan = enc->tables.raster_to_zscan;
    return s;
}

}  // namespace nuvex
