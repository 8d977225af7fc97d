// The VPS, SPS and PPS records and the writers of the parameter sets, the
// slice segment header and its wavefront entry points.
#pragma once

#include <cstdint>

#include "bitstream/bitstream.h"

namespace nuvex {

struct nalu;


constexpr int MAX_SUB_LAYERS = 8;

struct profile_entry {
    int32_t profile_space;
    int32_t tier_flag;
    int32_t profile_idc;
    int32_t profile_compatibility_flag[32];
    int32_t progressive_source_flag;
    int32_t interlaced_source_flag;
    int32_t non_packed_constraint_flag;
    int32_t frame_only_constraint_flag;
    int32_t level_idc;
};

struct profile_tier_level {
    profile_entry general;
    profile_entry sub_layer[6];
    int32_t sub_layer_profile_present_flag[6];
    int32_t sub_layer_level_present_flag[6];
};

// The sample range the VUI signals: none, or video_full_range_flag 0 or 1
// (the values of the caller's nvx_video_range).
enum video_ranges { RANGE_UNSIGNALLED = 0, RANGE_LIMITED = 1, RANGE_FULL = 2 };

// What the parameter sets say about the stream beyond its coding tools, as
// the caller set it (the fields of NvxCfg of the same names).
struct stream_signalling {
    int32_t level_idc;   // 0: the lowest level the coded picture size and rate fit
    int32_t fps_num, fps_den;
    int32_t video_range;                 // video_ranges
    int32_t colour_primaries, transfer_characteristics, matrix_coeffs;
    int32_t idr_period;
};

// Whether the VUI has anything to say: a frame rate, a range or a colour.
bool vui_present(const stream_signalling* sig);
// Whether picture n (coding order, from 0) is an IDR picture: the first, and
// every idr_period-th when that is set.
bool is_idr_picture(const stream_signalling* sig, int32_t n);
// Picture n's picture order count: the pictures since the last IDR picture.
int32_t picture_order_count(const stream_signalling* sig, int32_t n);

struct st_ref_pic_set {
    int32_t inter_ref_pic_set_prediction_flag;
    int32_t num_negative_pics;
    int32_t num_positive_pics;
};

struct vps_record {
    int32_t vps_video_parameter_set_id;
    int32_t vps_max_sub_layers_minus1;
    int32_t vps_temporal_id_nesting_flag;
    const profile_tier_level* ptl;
    int32_t vps_sub_layer_ordering_info_present_flag;
    int32_t vps_max_dec_pic_buffering_minus1[MAX_SUB_LAYERS];
    int32_t vps_max_num_reorder_pics[MAX_SUB_LAYERS];
    int32_t vps_max_latency_increase_plus1[MAX_SUB_LAYERS];
    int32_t vps_num_layer_sets_minus1;
    int32_t vps_timing_info_present_flag;
};

struct sps_record {
    int32_t sps_video_parameter_set_id;
    int32_t sps_max_sub_layers_minus1;
    int32_t sps_temporal_id_nesting_flag;
    const profile_tier_level* ptl;
    int32_t sps_seq_parameter_set_id;
    int32_t chroma_format_idc;
    int32_t pic_width_in_luma_samples;
    int32_t pic_height_in_luma_samples;
    int32_t conformance_window_flag;
    int32_t conf_win_left_offset;
    int32_t conf_win_right_offset;
    int32_t conf_win_top_offset;
    int32_t conf_win_bottom_offset;
    int32_t bit_depth_luma_minus8;
    int32_t bit_depth_chroma_minus8;
    int32_t log2_max_pic_order_cnt_lsb_minus4;
    int32_t sps_max_dec_pic_buffering_minus1[MAX_SUB_LAYERS];
    int32_t sps_max_num_reorder_pics[MAX_SUB_LAYERS];
    int32_t sps_max_latency_increase_plus1[MAX_SUB_LAYERS];
    int32_t log2_min_luma_coding_block_size_minus3;
    int32_t log2_diff_max_min_luma_coding_block_size;
    int32_t log2_min_luma_transform_block_size_minus2;
    int32_t log2_diff_max_min_luma_transform_block_size;
    int32_t max_transform_hierarchy_depth_inter;
    int32_t max_transform_hierarchy_depth_intra;
    int32_t scaling_list_enabled_flag;
    int32_t sps_scaling_list_data_present_flag;
    int32_t amp_enabled_flag;
    int32_t sample_adaptive_offset_enabled_flag;
    int32_t pcm_enabled_flag;
    int32_t num_short_term_ref_pic_sets;
    int32_t long_term_ref_pics_present_flag;
    int32_t sps_temporal_mvp_enabled_flag;
    int32_t strong_intra_smoothing_enabled_flag;
    int32_t vui_parameters_present_flag;
    const st_ref_pic_set* st_ref_pic_sets;   // num_short_term_ref_pic_sets of them
    const stream_signalling* vui;            // what the VUI says, when it is present
};

struct pps_record {
    int32_t pps_pic_parameter_set_id;
    int32_t pps_seq_parameter_set_id;
    int32_t dependent_slice_segments_enabled_flag;
    int32_t output_flag_present_flag;
    int32_t num_extra_slice_header_bits;
    int32_t sign_data_hiding_enabled_flag;
    int32_t cabac_init_present_flag;
    int32_t num_ref_idx_l0_default_active_minus1;
    int32_t num_ref_idx_l1_default_active_minus1;
    int32_t init_qp_minus26;
    int32_t constrained_intra_pred_flag;
    int32_t transform_skip_enabled_flag;
    int32_t cu_qp_delta_enabled_flag;
    int32_t pps_cb_qp_offset;
    int32_t pps_cr_qp_offset;
    int32_t pps_slice_chroma_qp_offsets_present_flag;
    int32_t weighted_pred_flag;
    int32_t weighted_bipred_flag;
    int32_t transquant_bypass_enabled_flag;
    int32_t tiles_enabled_flag;
    int32_t entropy_coding_sync_enabled_flag;
    int32_t pps_loop_filter_across_slices_enabled_flag;
    int32_t deblocking_filter_control_present_flag;
    int32_t deblocking_filter_override_enabled_flag;
    int32_t pps_deblocking_filter_disabled_flag;
    int32_t pps_scaling_list_data_present_flag;
    int32_t lists_modification_present_flag;
    int32_t log2_parallel_merge_level_minus2;
    int32_t slice_segment_header_extension_present_flag;
};

// The slice segment being coded: its header's syntax elements and the
// parameter sets it refers to.
enum slice_types { SLICE_B = 0, SLICE_P = 1, SLICE_I = 2 };

struct slice {
    int32_t slice_type;
    int32_t nal_unit_type;
    int32_t segment_address;
    int32_t dependent_slice_segment_flag;
    int32_t temporal_mvp_enabled_flag;
    int32_t deblocking_filter_disabled_flag;
    int32_t sao_luma_flag, sao_chroma_flag;
    int32_t loop_filter_across_slices_enabled_flag;
    const sps_record* sps;
    const pps_record* pps;
    int32_t qp;
    int32_t picture_number;
    int32_t num_ref_idx_active[2];
};

// Each parameter set is formed in rbsp (reset first), then escaped into nal's
// payload after its NAL unit header.
void write_vps(const vps_record* vps, bitstream* rbsp, nalu* nal);
void write_sps(const sps_record* sps, bitstream* rbsp, nalu* nal);
void write_pps(const pps_record* pps, bitstream* rbsp, nalu* nal);
// The slice segment header of s into bs (reset first), for a picture of
// pic_size_in_ctus CTUs of ctu_units 4x4 units each.
void write_slice_header(slice* s, int32_t pic_size_in_ctus, int32_t ctu_units, const stream_signalling* sig,
                        bitstream* bs);
// entry_point_offset syntax for the substreams' escaped sizes, which are left
// in entry_sizes.
void write_entry_points(bitstream* bs, const bitstream* substreams, int num_substreams, int32_t* entry_sizes);
void write_profile_tier_level(bitstream* bs, const profile_tier_level* ptl, int profile_present, int max_sub_layers_minus1);
void write_general_profile(bitstream* bs, const profile_entry* entry);
void write_st_ref_pic_set(bitstream* bs, const st_ref_pic_set* set, int idx);

}  // namespace nuvex
