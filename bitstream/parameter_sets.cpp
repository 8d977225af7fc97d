#include "bitstream/parameter_sets.h"

#include <cstring>

#include "bitstream/level.h"
#include "bitstream/nal.h"
#include "encoder/encoder_ctx.h"

// Unspecified, in the VUI's video_format and in the three colour codes.
constexpr uint32_t VIDEO_FORMAT_UNSPECIFIED = 5;
constexpr uint32_t COLOUR_UNSPECIFIED = 2;

static bool colour_described(const stream_signalling* sig)
{
    return sig->colour_primaries || sig->transfer_characteristics || sig->matrix_coeffs;
}

static bool vui_present(const stream_signalling* sig)
{
    return sig->fps_num > 0 || sig->video_range != NVX_RANGE_UNSIGNALLED || colour_described(sig);
}

static uint32_t colour_code(int32_t code)
{
    return code ? (uint32_t)code : COLOUR_UNSPECIFIED;
}

// vui_parameters(): the signal type and colour description, and the timing;
// nothing else is signalled.
static void write_vui(bitstream* bs, const stream_signalling* sig)
{
    bitstream_write_bits(bs, 0, 1);                                   // aspect_ratio_info_present_flag
    bitstream_write_bits(bs, 0, 1);                                   // overscan_info_present_flag
    const bool signal_type = sig->video_range != NVX_RANGE_UNSIGNALLED || colour_described(sig);
    bitstream_write_bits(bs, signal_type, 1);                         // video_signal_type_present_flag
    if (signal_type) {
        bitstream_write_bits(bs, VIDEO_FORMAT_UNSPECIFIED, 3);
        bitstream_write_bits(bs, sig->video_range == NVX_RANGE_FULL, 1); // video_full_range_flag
        bitstream_write_bits(bs, colour_described(sig), 1);           // colour_description_present_flag
        if (colour_described(sig)) {
            bitstream_write_bits(bs, colour_code(sig->colour_primaries), 8);
            bitstream_write_bits(bs, colour_code(sig->transfer_characteristics), 8);
            bitstream_write_bits(bs, colour_code(sig->matrix_coeffs), 8);
        }
    }
    bitstream_write_bits(bs, 0, 1);                                   // chroma_loc_info_present_flag
    bitstream_write_bits(bs, 0, 1);                                   // neutral_chroma_indication_flag
    bitstream_write_bits(bs, 0, 1);                                   // field_seq_flag
    bitstream_write_bits(bs, 0, 1);                                   // frame_field_info_present_flag
    bitstream_write_bits(bs, 0, 1);                                   // default_display_window_flag
    const bool timing = sig->fps_num > 0;
    bitstream_write_bits(bs, timing, 1);                              // vui_timing_info_present_flag
    if (timing) {
        bitstream_write_bits(bs, (uint32_t)sig->fps_den, 32);         // vui_num_units_in_tick
        bitstream_write_bits(bs, (uint32_t)sig->fps_num, 32);         // vui_time_scale
        bitstream_write_bits(bs, 0, 1);                               // vui_poc_proportional_to_timing_flag
        bitstream_write_bits(bs, 0, 1);                               // vui_hrd_parameters_present_flag
    }
    bitstream_write_bits(bs, 0, 1);                                   // bitstream_restriction_flag
}

bool is_idr_picture(const stream_signalling* sig, int32_t n)
{
    return n == 0 || (sig->idr_period > 0 && n % sig->idr_period == 0);
}

int32_t picture_order_count(const stream_signalling* sig, int32_t n)
{
    return sig->idr_period > 0 ? n % sig->idr_period : n;
}

void fill_parameter_sets(encoder_ctx* enc)
{
    profile_tier_level* ptl = &enc->ptl;
    *ptl = profile_tier_level{};
    profile_entry* g = &ptl->general;
    g->profile_idc = enc->chroma_format;   // 1: Main
    g->profile_compatibility_flag[g->profile_idc] = 1;
    // A Main stream also conforms to Main 10; an 8-bit Main 10 stream to Main.
    if (g->profile_idc == 1)
        g->profile_compatibility_flag[2] = 1;
    if (g->profile_idc == 2 && enc->bit_depth == 8)
        g->profile_compatibility_flag[1] = 1;
    // Every picture is a progressive frame: the input is never interlaced.
    g->progressive_source_flag = 1;
    g->frame_only_constraint_flag = 1;
    const stream_signalling* sig = &enc->signalling;
    g->level_idc = sig->level_idc ? sig->level_idc
                                  : level_lowest(enc->pic_width[0], enc->pic_height[0], sig->fps_num, sig->fps_den);

    vps_record* vps = &enc->vps;
    *vps = vps_record{};
    vps->vps_temporal_id_nesting_flag = 1;
    vps->ptl = ptl;
    vps->vps_sub_layer_ordering_info_present_flag = 1;

    sps_record* sps = &enc->sps;
    *sps = sps_record{};
    sps->sps_temporal_id_nesting_flag = 1;
    sps->ptl = ptl;
    sps->chroma_format_idc = enc->chroma_format;
    sps->pic_width_in_luma_samples = enc->pic_width[0];
    sps->pic_height_in_luma_samples = enc->pic_height[0];
    sps->conformance_window_flag = enc->conformance_window;
    static const int sub_width_c[4] = {1, 2, 2, 1};
    static const int sub_height_c[4] = {1, 2, 1, 1};
    int cf = enc->chroma_format & 3;
    sps->conf_win_left_offset = enc->pad_left / sub_width_c[cf];
    sps->conf_win_right_offset = enc->pad_right / sub_width_c[cf];
    sps->conf_win_top_offset = enc->pad_top / sub_height_c[cf];
    sps->conf_win_bottom_offset = enc->pad_bottom / sub_height_c[cf];
    sps->bit_depth_luma_minus8 = enc->bit_depth - 8;
    sps->bit_depth_chroma_minus8 = enc->bit_depth - 8;
    sps->log2_max_pic_order_cnt_lsb_minus4 = 4;
    sps->log2_min_luma_coding_block_size_minus3 = enc->min_cu_size_log2 - 3;
    sps->log2_diff_max_min_luma_coding_block_size = enc->max_cu_depth - enc->add_depth;
    sps->log2_min_luma_transform_block_size_minus2 = enc->min_tu_size_log2 - 2;
    sps->log2_diff_max_min_luma_transform_block_size = enc->max_tu_size_log2 - enc->min_tu_size_log2;
    sps->max_transform_hierarchy_depth_inter = enc->max_inter_tr_depth - 1;
    sps->max_transform_hierarchy_depth_intra = enc->max_intra_tr_depth - 1;
    sps->scaling_list_enabled_flag = 1;
    sps->amp_enabled_flag = 1;
    sps->num_short_term_ref_pic_sets = enc->num_short_term_rps;
    sps->sps_temporal_mvp_enabled_flag = 1;
    sps->vui_parameters_present_flag = vui_present(sig);
    sps->sample_adaptive_offset_enabled_flag = enc->sao_enabled;
    for (st_ref_pic_set& set : enc->st_rps)
        set = st_ref_pic_set{};

    pps_record* pps = &enc->pps;
    *pps = pps_record{};
    pps->sign_data_hiding_enabled_flag = enc->sign_hiding;
    pps->transform_skip_enabled_flag = enc->transform_skip;
    pps->cabac_init_present_flag = 1;
    pps->num_ref_idx_l0_default_active_minus1 = enc->num_ref_idx_active[0] - 1;
    pps->num_ref_idx_l1_default_active_minus1 = enc->num_ref_idx_active[1] - 1;
    pps->entropy_coding_sync_enabled_flag = enc->wpp_enabled;
    pps->pps_loop_filter_across_slices_enabled_flag = 1;
    // Deblocking off is signalled in the PPS, for every slice; on is the
    // default that needs no syntax.
    pps->deblocking_filter_control_present_flag = !enc->deblocking;
    pps->pps_deblocking_filter_disabled_flag = !enc->deblocking;
}

void write_general_profile(bitstream* bs, const profile_entry* e)
{
    bitstream_write_bits(bs, (uint32_t)e->profile_space, 2);
    bitstream_write_bits(bs, (uint32_t)e->tier_flag, 1);
    bitstream_write_bits(bs, (uint32_t)e->profile_idc, 5);
    for (int j = 0; j < 32; j++)
        bitstream_write_bits(bs, (uint32_t)e->profile_compatibility_flag[j], 1);
    bitstream_write_bits(bs, (uint32_t)e->progressive_source_flag, 1);
    bitstream_write_bits(bs, (uint32_t)e->interlaced_source_flag, 1);
    bitstream_write_bits(bs, (uint32_t)e->non_packed_constraint_flag, 1);
    bitstream_write_bits(bs, (uint32_t)e->frame_only_constraint_flag, 1);
    bitstream_write_bits(bs, 0, 16);   // general_reserved_zero_44bits
    bitstream_write_bits(bs, 0, 16);
    bitstream_write_bits(bs, 0, 12);
}

void write_profile_tier_level(bitstream* bs, const profile_tier_level* ptl, int profile_present,
                              int max_sub_layers_minus1)
{
    if (profile_present)
        write_general_profile(bs, &ptl->general);
    bitstream_write_bits(bs, (uint32_t)ptl->general.level_idc, 8);
    // One temporal sub-layer: no sub_layer flags follow.
    (void)max_sub_layers_minus1;
}

void write_st_ref_pic_set(bitstream* bs, const st_ref_pic_set* set, int idx)
{
    if (idx > 0)
        bitstream_write_bits(bs, (uint32_t)set->inter_ref_pic_set_prediction_flag, 1);
    bitstream_write_ue(bs, (uint32_t)set->num_negative_pics);
    bitstream_write_ue(bs, (uint32_t)set->num_positive_pics);
}

// The RBSPs are formed in the encoder's own buffer, then escaped into their
// NAL unit.
static void finish_parameter_set(bitstream* rbsp, nalu* nal)
{
    bitstream_write_trailing_bits(rbsp);
    nal_write_header(&nal->payload, nal->nal_unit_type, 0, 0);
    nal_write_payload(rbsp, &nal->payload);
}

void write_vps(encoder_ctx* enc)
{
    const vps_record* vps = &enc->vps;
    bitstream* bs = &enc->parameter_set_rbsp;
    bitstream_reset(bs);
    bitstream_write_bits(bs, (uint32_t)vps->vps_video_parameter_set_id, 4);
    bitstream_write_bits(bs, 3, 2);                                   // vps_reserved_three_2bits
    bitstream_write_bits(bs, 0, 6);                                   // vps_max_layers_minus1
    bitstream_write_bits(bs, (uint32_t)enc->max_sub_layers - 1, 3);
    bitstream_write_bits(bs, (uint32_t)vps->vps_temporal_id_nesting_flag, 1);
    bitstream_write_bits(bs, 0xFFFF, 16);                             // vps_reserved_0xffff_16bits
    write_profile_tier_level(bs, vps->ptl, 1, enc->max_sub_layers - 1);
    bitstream_write_bits(bs, (uint32_t)vps->vps_sub_layer_ordering_info_present_flag, 1);
    bitstream_write_ue(bs, (uint32_t)vps->vps_max_dec_pic_buffering_minus1[0]);
    bitstream_write_ue(bs, (uint32_t)vps->vps_max_num_reorder_pics[0]);
    bitstream_write_ue(bs, (uint32_t)vps->vps_max_latency_increase_plus1[0]);
    bitstream_write_bits(bs, 0, 6);                                   // vps_max_layer_id
    bitstream_write_ue(bs, (uint32_t)vps->vps_num_layer_sets_minus1);
    bitstream_write_bits(bs, (uint32_t)vps->vps_timing_info_present_flag, 1);
    bitstream_write_bits(bs, 0, 1);                                   // vps_extension_flag
    finish_parameter_set(bs, &enc->vps_nalu);
}

void write_sps(encoder_ctx* enc)
{
    const sps_record* sps = &enc->sps;
    bitstream* bs = &enc->parameter_set_rbsp;
    bitstream_reset(bs);
    bitstream_write_bits(bs, (uint32_t)sps->sps_video_parameter_set_id, 4);
    bitstream_write_bits(bs, (uint32_t)enc->max_sub_layers - 1, 3);
    bitstream_write_bits(bs, (uint32_t)sps->sps_temporal_id_nesting_flag, 1);
    write_profile_tier_level(bs, sps->ptl, 1, enc->max_sub_layers - 1);
    bitstream_write_ue(bs, (uint32_t)sps->sps_seq_parameter_set_id);
    bitstream_write_ue(bs, (uint32_t)sps->chroma_format_idc);
    if (sps->chroma_format_idc == 3)
        bitstream_write_bits(bs, 0, 1);                               // separate_colour_plane_flag
    bitstream_write_ue(bs, (uint32_t)sps->pic_width_in_luma_samples);
    bitstream_write_ue(bs, (uint32_t)sps->pic_height_in_luma_samples);
    bitstream_write_bits(bs, (uint32_t)sps->conformance_window_flag, 1);
    if (sps->conformance_window_flag) {
        bitstream_write_ue(bs, (uint32_t)sps->conf_win_left_offset);
        bitstream_write_ue(bs, (uint32_t)sps->conf_win_right_offset);
        bitstream_write_ue(bs, (uint32_t)sps->conf_win_top_offset);
        bitstream_write_ue(bs, (uint32_t)sps->conf_win_bottom_offset);
    }
    bitstream_write_ue(bs, (uint32_t)sps->bit_depth_luma_minus8);
    bitstream_write_ue(bs, (uint32_t)sps->bit_depth_chroma_minus8);
    bitstream_write_ue(bs, (uint32_t)sps->log2_max_pic_order_cnt_lsb_minus4);
    bitstream_write_bits(bs, 1, 1);                                   // sps_sub_layer_ordering_info_present_flag
    bitstream_write_ue(bs, (uint32_t)sps->sps_max_dec_pic_buffering_minus1[0]);
    bitstream_write_ue(bs, (uint32_t)sps->sps_max_num_reorder_pics[0]);
    bitstream_write_ue(bs, (uint32_t)sps->sps_max_latency_increase_plus1[0]);
    bitstream_write_ue(bs, (uint32_t)sps->log2_min_luma_coding_block_size_minus3);
    bitstream_write_ue(bs, (uint32_t)sps->log2_diff_max_min_luma_coding_block_size);
    bitstream_write_ue(bs, (uint32_t)sps->log2_min_luma_transform_block_size_minus2);
    bitstream_write_ue(bs, (uint32_t)sps->log2_diff_max_min_luma_transform_block_size);
    bitstream_write_ue(bs, (uint32_t)sps->max_transform_hierarchy_depth_inter);
    bitstream_write_ue(bs, (uint32_t)sps->max_transform_hierarchy_depth_intra);
    bitstream_write_bits(bs, (uint32_t)sps->scaling_list_enabled_flag, 1);
    if (sps->scaling_list_enabled_flag)
        bitstream_write_bits(bs, (uint32_t)sps->sps_scaling_list_data_present_flag, 1);
    bitstream_write_bits(bs, (uint32_t)sps->amp_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)sps->sample_adaptive_offset_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)sps->pcm_enabled_flag, 1);
    bitstream_write_ue(bs, (uint32_t)sps->num_short_term_ref_pic_sets);
    for (int i = 0; i < sps->num_short_term_ref_pic_sets; i++)
        write_st_ref_pic_set(bs, &enc->st_rps[i], i);
    bitstream_write_bits(bs, (uint32_t)sps->long_term_ref_pics_present_flag, 1);
    bitstream_write_bits(bs, (uint32_t)sps->sps_temporal_mvp_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)sps->strong_intra_smoothing_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)sps->vui_parameters_present_flag, 1);
    if (sps->vui_parameters_present_flag)
        write_vui(bs, &enc->signalling);
    bitstream_write_bits(bs, 0, 1);                                   // sps_extension_flag
    finish_parameter_set(bs, &enc->sps_nalu);
}

void write_pps(encoder_ctx* enc)
{
    const pps_record* pps = &enc->pps;
    bitstream* bs = &enc->parameter_set_rbsp;
    bitstream_reset(bs);
    bitstream_write_ue(bs, (uint32_t)pps->pps_pic_parameter_set_id);
    bitstream_write_ue(bs, (uint32_t)pps->pps_seq_parameter_set_id);
    bitstream_write_bits(bs, (uint32_t)pps->dependent_slice_segments_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->output_flag_present_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->num_extra_slice_header_bits, 3);
    bitstream_write_bits(bs, (uint32_t)pps->sign_data_hiding_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->cabac_init_present_flag, 1);
    bitstream_write_ue(bs, (uint32_t)pps->num_ref_idx_l0_default_active_minus1);
    bitstream_write_ue(bs, (uint32_t)pps->num_ref_idx_l1_default_active_minus1);
    bitstream_write_se(bs, pps->init_qp_minus26);
    bitstream_write_bits(bs, (uint32_t)pps->constrained_intra_pred_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->transform_skip_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->cu_qp_delta_enabled_flag, 1);
    bitstream_write_se(bs, pps->pps_cb_qp_offset);
    bitstream_write_se(bs, pps->pps_cr_qp_offset);
    bitstream_write_bits(bs, (uint32_t)pps->pps_slice_chroma_qp_offsets_present_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->weighted_pred_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->weighted_bipred_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->transquant_bypass_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->tiles_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->entropy_coding_sync_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->pps_loop_filter_across_slices_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->deblocking_filter_control_present_flag, 1);
    if (pps->deblocking_filter_control_present_flag) {
        bitstream_write_bits(bs, (uint32_t)pps->deblocking_filter_override_enabled_flag, 1);
        bitstream_write_bits(bs, (uint32_t)pps->pps_deblocking_filter_disabled_flag, 1);
        if (!pps->pps_deblocking_filter_disabled_flag) {
            bitstream_write_se(bs, 0);                                // pps_beta_offset_div2
            bitstream_write_se(bs, 0);                                // pps_tc_offset_div2
        }
    }
    bitstream_write_bits(bs, (uint32_t)pps->pps_scaling_list_data_present_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->lists_modification_present_flag, 1);
    bitstream_write_ue(bs, (uint32_t)pps->log2_parallel_merge_level_minus2);
    bitstream_write_bits(bs, (uint32_t)pps->slice_segment_header_extension_present_flag, 1);
    bitstream_write_bits(bs, 0, 1);                                   // pps_extension_flag
    finish_parameter_set(bs, &enc->pps_nalu);
}

static int ceil_log2(int v)
{
    int n = 0;
    while ((1 << n) < v)
        n++;
    return n;
}

void write_slice_header(const encoder_ctx* enc, slice* s, bitstream* bs)
{
    bitstream_reset(bs);
    const sps_record* sps = s->sps;
    const pps_record* pps = s->pps;
    int address = s->segment_address / enc->num_4x4_in_ctu;
    int address_bits = ceil_log2(enc->num_ctus);

    bitstream_write_bits(bs, address == 0, 1);                        // first_slice_segment_in_pic_flag
    if (s->nal_unit_type >= 16 && s->nal_unit_type <= 21)
        bitstream_write_bits(bs, 0, 1);                               // no_output_of_prior_pics_flag
    bitstream_write_ue(bs, (uint32_t)pps->pps_pic_parameter_set_id);
    if (pps->dependent_slice_segments_enabled_flag && address != 0)
        bitstream_write_bits(bs, (uint32_t)s->dependent_slice_segment_flag, 1);
    if (address > 0)
        bitstream_write_bits(bs, (uint32_t)address, address_bits);
    if (!s->dependent_slice_segment_flag) {
        for (int i = 0; i < pps->num_extra_slice_header_bits; i++)
            bitstream_write_bits(bs, 0, 1);                           // slice_reserved_flag
        bitstream_write_ue(bs, (uint32_t)s->slice_type);
        if (s->nal_unit_type != NAL_IDR_W_RADL && s->nal_unit_type != 20) {
            int lsb_bits = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
            uint32_t poc = (uint32_t)picture_order_count(&enc->signalling, s->picture_number);
            bitstream_write_bits(bs, poc & ((1u << lsb_bits) - 1), lsb_bits);
            bitstream_write_bits(bs, 1, 1);                           // short_term_ref_pic_set_sps_flag
            int idx_bits = ceil_log2(sps->num_short_term_ref_pic_sets);
            if (idx_bits > 0)
                bitstream_write_bits(bs, 0, idx_bits);                // short_term_ref_pic_set_idx
            if (sps->sps_temporal_mvp_enabled_flag)
                bitstream_write_bits(bs, (uint32_t)s->temporal_mvp_enabled_flag, 1);
        }
        if (sps->sample_adaptive_offset_enabled_flag) {
            bitstream_write_bits(bs, (uint32_t)s->sao_luma_flag, 1);
            bitstream_write_bits(bs, (uint32_t)s->sao_chroma_flag, 1);   // ChromaArrayType 1
        }
        if (s->slice_type == SLICE_I)
            s->num_ref_idx_active[0] = s->num_ref_idx_active[1] = 0;
        bitstream_write_se(bs, s->qp - (26 + pps->init_qp_minus26));   // slice_qp_delta
        const bool filtered = s->sao_luma_flag || s->sao_chroma_flag || !s->deblocking_filter_disabled_flag;
        if (pps->pps_loop_filter_across_slices_enabled_flag && filtered)
            bitstream_write_bits(bs, (uint32_t)s->loop_filter_across_slices_enabled_flag, 1);
    }
    if (pps->slice_segment_header_extension_present_flag)
        bitstream_write_ue(bs, 0);
}

void write_entry_points(bitstream* bs, const bitstream* substreams, int num_substreams, int32_t* entry_sizes)
{
    int entries = num_substreams - 1;
    uint32_t largest = 0;
    for (int i = 0; i < entries; i++) {
        const bitstream* sub = &substreams[i];
        entry_sizes[i] = sub->byte_pos + nal_count_emulation_bytes(sub);
        if ((uint32_t)entry_sizes[i] > largest)
            largest = (uint32_t)entry_sizes[i];
    }
    int b = 1;
    while (b < 32 && largest >= (1u << b))
        b++;
    bitstream_write_ue(bs, (uint32_t)entries);                        // num_entry_point_offsets
    if (entries > 0) {
        // offset_len_minus1 = B gives B + 1 bits a value: one wider than
        // needed, which is still valid syntax.
        bitstream_write_ue(bs, (uint32_t)b);
        for (int i = 0; i < entries; i++)
            bitstream_write_bits(bs, (uint32_t)entry_sizes[i] - 1, b + 1);
    }
}
