/*
 * Turns the encoder's derived parameters into the VPS, SPS and PPS and writes each into its own
 * NAL unit. fill_parameter_sets zeroes and refills the records held in encoder_ctx;
 * write_parameter_sets then serialises them, so filling has to come first. The records point to
 * the shared profile and level, the signalling and the reference picture sets instead of copying
 * them, so those must still hold their values when the sets are written.
 */
#include "encoder/stream_headers.h"

#include "bitstream/level.h"
#include "bitstream/nal.h"
#include "bitstream/parameter_sets.h"
#include "encoder/encoder_ctx.h"
#include "encoder/nuvex.h"

namespace nuvex {

// The caller's range codes go into stream_signalling as they are.
static_assert((int)NVX_RANGE_UNSIGNALLED == RANGE_UNSIGNALLED && (int)NVX_RANGE_LIMITED == RANGE_LIMITED &&
              (int)NVX_RANGE_FULL == RANGE_FULL);

namespace {

// The profile (Main for 4:2:0), and the lowest level the picture size and
// rate fit unless the caller chose one.
void fill_profile_tier_level(encoder_ctx* enc)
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
    // A level_idc of 0 means that the caller chose none; any other value is used as it is, without
    // a comparison with the picture size.
    g->level_idc = sig->level_idc ? sig->level_idc
                                  : level_lowest(enc->pic_width[0], enc->pic_height[0], sig->fps_num, sig->fps_den);
}

void fill_vps(encoder_ctx* enc)
{
    vps_record* vps = &enc->vps;
    *vps = vps_record{};
    // Syntax elements ending in minus1 hold the count less one: a single sub-layer is written as
    // 0. HEVC requires the nesting flag to be 1 in that case.
    vps->vps_max_sub_layers_minus1 = enc->max_sub_layers - 1;
    vps->vps_temporal_id_nesting_flag = 1;
    vps->ptl = &enc->ptl;
    vps->vps_sub_layer_ordering_info_present_flag = 1;
}

void fill_sps(encoder_ctx* enc)
{
    const stream_signalling* sig = &enc->signalling;
    sps_record* sps = &enc->sps;
    *sps = sps_record{};
    sps->sps_max_sub_layers_minus1 = enc->max_sub_layers - 1;
    sps->sps_temporal_id_nesting_flag = 1;
    sps->ptl = &enc->ptl;
    sps->chroma_format_idc = enc->chroma_format;
    sps->pic_width_in_luma_samples = enc->pic_width[0];
    sps->pic_height_in_luma_samples = enc->pic_height[0];
    sps->conformance_window_flag = enc->conformance_window;
    // Conformance window offsets count chroma units, so luma padding is divided by the chroma
    // subsampling, looked up by chroma format. In 4:2:0 a bottom padding of 8 luma rows becomes 8
    // / 2 = 4. The division truncates, so padding must be a multiple of the divisor to be
    // signalled exactly.
    static const int sub_width_c[4] = {1, 2, 2, 1};
    static const int sub_height_c[4] = {1, 2, 1, 1};
    int cf = enc->chroma_format & 3;
    sps->conf_win_left_offset = enc->pad_left / sub_width_c[cf];
    sps->conf_win_right_offset = enc->pad_right / sub_width_c[cf];
    sps->conf_win_top_offset = enc->pad_top / sub_height_c[cf];
    sps->conf_win_bottom_offset = enc->pad_bottom / sub_height_c[cf];
    sps->bit_depth_luma_minus8 = enc->bit_depth - 8;
    sps->bit_depth_chroma_minus8 = enc->bit_depth - 8;
    // 4 + 4 gives 8 bits: the picture order count sent in slice headers wraps at 256.
    sps->log2_max_pic_order_cnt_lsb_minus4 = 4;
    sps->log2_min_luma_coding_block_size_minus3 = enc->min_cu_size_log2 - 3;
    // A decoder adds this to the minimum size to find the CTU size: for 64x64 CTUs and 8x8 minimum
    // CUs it has to be 6 - 3 = 3.
    sps->log2_diff_max_min_luma_coding_block_size = enc->max_cu_depth - enc->add_depth;
    sps->log2_min_luma_transform_block_size_minus2 = enc->min_tu_size_log2 - 2;
    sps->log2_diff_max_min_luma_transform_block_size = enc->max_tu_size_log2 - enc->min_tu_size_log2;
    // The encoder's depths count levels while the syntax counts splits, so a depth of 1 is written
    // as 0.
    sps->max_transform_hierarchy_depth_inter = enc->max_inter_tr_depth - 1;
    sps->max_transform_hierarchy_depth_intra = enc->max_intra_tr_depth - 1;
    sps->scaling_list_enabled_flag = 1;
    sps->amp_enabled_flag = 1;
    sps->num_short_term_ref_pic_sets = enc->num_short_term_rps;
    sps->sps_temporal_mvp_enabled_flag = 1;
    sps->vui_parameters_present_flag = vui_present(sig);
    sps->sample_adaptive_offset_enabled_flag = enc->sao_enabled;
    // Empties every set in the encoder's array, so nothing of an earlier fill remains when the SPS
    // is pointed at it.
    for (st_ref_pic_set& set : enc->st_rps)
        set = st_ref_pic_set{};
    sps->st_ref_pic_sets = enc->st_rps;
    sps->vui = sig;
}

void fill_pps(encoder_ctx* enc)
{
    pps_record* pps = &enc->pps;
    *pps = pps_record{};
    pps->sign_data_hiding_enabled_flag = enc->sign_hiding;
    pps->transform_skip_enabled_flag = enc->transform_skip;
    // Makes P and B slice headers carry cabac_init_flag, so the slice header writer has to agree
    // with this value.
    pps->cabac_init_present_flag = 1;
    pps->num_ref_idx_l0_default_active_minus1 = enc->num_ref_idx_active[0] - 1;
    pps->num_ref_idx_l1_default_active_minus1 = enc->num_ref_idx_active[1] - 1;
    // With this flag a decoder expects a substream per CTU row, its contexts taken from the row
    // above after the second CTU; code_ctu_run codes the rows that way under the same setting.
    pps->entropy_coding_sync_enabled_flag = enc->wpp_enabled;
    pps->pps_loop_filter_across_slices_enabled_flag = 1;
    // Deblocking off is signalled in the PPS, for every slice; on is the
    // default that needs no syntax.
    pps->deblocking_filter_control_present_flag = !enc->deblocking;
    pps->pps_deblocking_filter_disabled_flag = !enc->deblocking;
}

} // namespace

void fill_parameter_sets(encoder_ctx* enc)
{
    fill_profile_tier_level(enc);
    fill_vps(enc);
    fill_sps(enc);
    fill_pps(enc);
}

void write_parameter_sets(encoder_ctx* enc)
{
    const struct { nalu* nal; uint32_t type; } sets[] = {
        {&enc->vps_nalu, NAL_VPS},
        {&enc->sps_nalu, NAL_SPS},
        {&enc->pps_nalu, NAL_PPS},
    };
    for (const auto& s : sets) {
        // Emptying the payload first keeps a repeated call from appending to the sets written
        // before.
        bitstream_reset(&s.nal->payload);
        s.nal->nal_unit_type = s.type;
        s.nal->temporal_id = 0;
        s.nal->layer_id = 0;
    }
    // The three writers share one RBSP buffer, so they have to run one after another.
    write_vps(&enc->vps, &enc->parameter_set_rbsp, &enc->vps_nalu);
    write_sps(&enc->sps, &enc->parameter_set_rbsp, &enc->sps_nalu);
    write_pps(&enc->pps, &enc->parameter_set_rbsp, &enc->pps_nalu);
}

}  // namespace nuvex
