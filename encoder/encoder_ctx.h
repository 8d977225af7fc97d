// The encoder object: derived coding parameters, tables, queues, pictures,
// bit buffers, coders and the worker contexts.
#pragma once

#include <atomic>
#include <cstdint>

#include "bitstream/bitstream.h"
#include "bitstream/nal.h"
#include "bitstream/parameter_sets.h"
#include "encoder/kernel_table.h"
#include "encoder/nuvex.h"
#include "encoder/platform.h"
#include "encoder/queues.h"
#include "encoder/worker.h"
#include "picture/wnd.h"
#include "transform/tables.h"

constexpr int32_t SLICE_BUFFER_BYTES = 0x8000000;   // 128 MiB: one picture's slice data
constexpr int32_t PARAMETER_SET_BYTES = 256;
constexpr int INPUT_SLOTS = 2;
constexpr int RECON_PICTURES = 5;
constexpr int OUTPUT_RECORDS = 4;
constexpr int OUTPUT_NALUS = 8;
constexpr int DEFAULT_CTU_RECORDS = 8160;           // 1920x1088 in 16x16 CTUs

enum slice_types { SLICE_B = 0, SLICE_P = 1, SLICE_I = 2 };

struct slice {
    int32_t slice_type;
    int32_t nal_unit_type;
    int32_t segment_address;
    int32_t dependent_slice_segment_flag;
    int32_t temporal_mvp_enabled_flag;
    int32_t deblocking_filter_disabled_flag;
    int32_t loop_filter_across_slices_enabled_flag;
    const sps_record* sps;
    const pps_record* pps;
    int32_t qp;
    int32_t picture_number;
    int32_t num_ref_idx_active[2];
};

struct output_record {
    nalu* nalus[OUTPUT_NALUS];
    int32_t count;
    const wnd* recon;   // the picture's reconstruction, valid until its window is reused
    nvx_frame_stats stats;
};

struct encoder_ctx {
    int32_t frame_counter;
    enc_thread_ctx* workers[NVX_MAX_WORKERS];
    nvx_thread worker_handles[NVX_MAX_WORKERS];
    nvx_thread frame_thread;
    std::atomic<int32_t> run;
    nalu vps_nalu, sps_nalu, pps_nalu;
    nalu slice_nalus[OUTPUT_RECORDS];
    nalu* cur_slice_nalu;
    bitstream slice_data;
    bitstream* substreams;
    int32_t num_substreams;
    int32_t* entry_sizes;
    vps_record vps;
    sps_record sps;
    pps_record pps;
    st_ref_pic_set st_rps[2];

    // Derived coding parameters, in the order they are computed.
    int32_t performance_mode, rd_mode;
    int32_t satd, all_modes, rd_candidates, rdoq, rd_tree_check, rd_chroma_candidates;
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
    int32_t input_width, input_height;   // the caller's picture size, before padding

    int32_t partition_depth_start[5];
    profile_tier_level ptl;
    slice cur_slice;
    wnd* cur_input;
    wnd* cur_recon;
    wnd recon_windows[RECON_PICTURES];
    ptr_ring recon_pool;
    int32_t picture_number;
    int32_t slice_type;
    ctu_info* ctu_infos;
    int32_t num_ctu_infos;               // records allocated
    coding_tables tables;
    int16_t intra_pred_angle[9];
    int16_t inv_angle[9];
    entropy_enc** cabac_coders;
    entropy_enc** rate_estimators;
    double lambda, sqrt_lambda;
    kernel_funcs kernels;
    int32_t kernel_choice;               // nvx_kernel_choice
    wnd input_slots[INPUT_SLOTS];
    frame_queue input_queue;
    output_record output_records[OUTPUT_RECORDS];
    ptr_ring output_list;
    const wnd* polled_recon;             // reconstruction of the picture polled last
    nvx_frame_stats polled_stats;
    double psnr[3], psnr_sum[3];
};
