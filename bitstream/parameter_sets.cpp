/*
 * Serialises encoder records into H.265 parameter sets, slice segment headers and entry point
 * lists. The format has no field markers, so the order, width and condition of each write must
 * match what a decoder derives from the flags it has already read; one bit too many shifts
 * everything after it. The three parameter set writers build their bits in a scratch buffer that
 * they reset first, then finish_parameter_set closes and escapes them into the NAL unit. The slice
 * header writer resets its buffer too, but adds no trailing bits. Allocation failures are not
 * returned: they show in the failed flag of the buffers.
 */
#include "bitstream/parameter_sets.h"

#include <cstring>

#include "bitstream/nal.h"

namespace nuvex {

// Unspecified, in the VUI's video_format and in the three colour codes.
constexpr uint32_t VIDEO_FORMAT_UNSPECIFIED = 5;
constexpr uint32_t COLOUR_UNSPECIFIED = 2;

namespace {

// A code of 0 counts as not given, so one non-zero code is enough to signal all three.
bool colour_described(const stream_signalling* sig)
{
    return sig->colour_primaries || sig->transfer_characteristics || sig->matrix_coeffs;
}

} // namespace

// Tests the same conditions as write_vui: when this is false, write_vui would write nothing but
// zero flags.
bool vui_present(const stream_signalling* sig)
{
    return sig->fps_num > 0 || sig->video_range != RANGE_UNSIGNALLED || colour_described(sig);
}

namespace {

// Fills the gaps of a partial description, since the three codes are sent together or not at all:
// 9, 0, 0 goes out as 9, 2, 2.
uint32_t colour_code(int32_t code)
{
    return code ? (uint32_t)code : COLOUR_UNSPECIFIED;
}

// vui_parameters(): the signal type and colour description, and the timing;
// nothing else is signalled.
void write_vui(bitstream* bs, const stream_signalling* sig)
{
    bitstream_write_bits(bs, 0, 1);                                   // aspect_ratio_info_present_flag
    bitstream_write_bits(bs, 0, 1);                                   // overscan_info_present_flag
    const bool signal_type = sig->video_range != RANGE_UNSIGNALLED || colour_described(sig);
    bitstream_write_bits(bs, signal_type, 1);                         // video_signal_type_present_flag
    if (signal_type) {
        bitstream_write_bits(bs, VIDEO_FORMAT_UNSPECIFIED, 3);
        // When only colour codes opened this block the range is unsignalled and the flag is 0, the
        // same value a decoder infers when the flag is absent.
        bitstream_write_bits(bs, sig->video_range == RANGE_FULL, 1); // video_full_range_flag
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
        // A tick lasts fps_den / fps_num seconds, so the denominator goes first: 30000/1001
        // pictures a second is written as 1001, then 30000.
        bitstream_write_bits(bs, (uint32_t)sig->fps_den, 32);         // vui_num_units_in_tick
        bitstream_write_bits(bs, (uint32_t)sig->fps_num, 32);         // vui_time_scale
        bitstream_write_bits(bs, 0, 1);                               // vui_poc_proportional_to_timing_flag
        bitstream_write_bits(bs, 0, 1);                               // vui_hrd_parameters_present_flag
    }
    bitstream_write_bits(bs, 0, 1);                                   // bitstream_restriction_flag
}

} // namespace

// Picture 0 is tested on its own because a period of 0 or less means no further IDR pictures. With
// a period of 30, pictures 0, 30 and 60 are IDR.
bool is_idr_picture(const stream_signalling* sig, int32_t n)
{
    return n == 0 || (sig->idr_period > 0 && n % sig->idr_period == 0);
}

// Counts from the latest IDR picture: with a period of 30, picture 31 gets 1. It must stay in step
// with is_idr_picture, because a decoder takes the order count of an IDR picture as 0 without
// reading it.
int32_t picture_order_count(const stream_signalling* sig, int32_t n)
{
    return sig->idr_period > 0 ? n % sig->idr_period : n;
}

// Writes exactly 88 bits: 8 for space, tier and profile, 32 compatibility flags, 4 source and
// constraint flags, and 44 reserved zeros.
void write_general_profile(bitstream* bs, const profile_entry* e)
{
    bitstream_write_bits(bs, (uint32_t)e->profile_space, 2);
    bitstream_write_bits(bs, (uint32_t)e->tier_flag, 1);
    bitstream_write_bits(bs, (uint32_t)e->profile_idc, 5);
    // Flag 0 goes first and so lands in the most significant bit of the 32-bit field.
    for (int j = 0; j < 32; j++)
        bitstream_write_bits(bs, (uint32_t)e->profile_compatibility_flag[j], 1);
    bitstream_write_bits(bs, (uint32_t)e->progressive_source_flag, 1);
    bitstream_write_bits(bs, (uint32_t)e->interlaced_source_flag, 1);
    bitstream_write_bits(bs, (uint32_t)e->non_packed_constraint_flag, 1);
    bitstream_write_bits(bs, (uint32_t)e->frame_only_constraint_flag, 1);
    // Split in three because one bitstream_write_bits call takes at most 32 bits; 16 + 16 + 12
    // makes the 44.
    bitstream_write_bits(bs, 0, 16);   // general_reserved_zero_44bits
    bitstream_write_bits(bs, 0, 16);
    bitstream_write_bits(bs, 0, 12);
}

void write_profile_tier_level(bitstream* bs, const profile_tier_level* ptl, int profile_present,
                              int max_sub_layers_minus1)
{
    // The level byte follows in either case. With the profile present, as in both calls from this
    // code, the structure takes 96 bits, or 12 bytes.
    if (profile_present)
        write_general_profile(bs, &ptl->general);
    bitstream_write_bits(bs, (uint32_t)ptl->general.level_idc, 8);
    // One temporal sub-layer: no sub_layer flags follow.
    (void)max_sub_layers_minus1;
}

void write_st_ref_pic_set(bitstream* bs, const st_ref_pic_set* set, int idx)
{
    // The first set has no earlier one to be predicted from, so the syntax carries no flag for it.
    if (idx > 0)
        bitstream_write_bits(bs, (uint32_t)set->inter_ref_pic_set_prediction_flag, 1);
    bitstream_write_ue(bs, (uint32_t)set->num_negative_pics);
    bitstream_write_ue(bs, (uint32_t)set->num_positive_pics);
}

namespace {

// The RBSPs are formed in the encoder's own buffer, then escaped into their
// NAL unit.
void finish_parameter_set(bitstream* rbsp, nalu* nal)
{
    // Must come before the copy: nal_write_payload takes whole bytes only and needs a non-zero
    // last byte, and the closing 1 bit provides both.
    bitstream_write_trailing_bits(rbsp);
    // The header is appended straight to the payload, outside the escaping. nal_unit_type must
    // already be set and the payload empty, or the new unit lands behind old bytes. Type 32 with
    // temporal id 0 and layer 0 gives the bytes 0x40 0x01.
    nal_write_header(&nal->payload, nal->nal_unit_type, 0, 0);
    nal_write_payload(rbsp, &nal->payload);
}

} // namespace

// bs is scratch space whose earlier content is lost; the result is left in nal->payload. write_sps
// and write_pps treat their arguments in the same way.
void write_vps(const vps_record* vps, bitstream* bs, nalu* nal)
{
    bitstream_reset(bs);
    bitstream_write_bits(bs, (uint32_t)vps->vps_video_parameter_set_id, 4);
    bitstream_write_bits(bs, 3, 2);                                   // vps_reserved_three_2bits
    bitstream_write_bits(bs, 0, 6);                                   // vps_max_layers_minus1
    bitstream_write_bits(bs, (uint32_t)vps->vps_max_sub_layers_minus1, 3);
    bitstream_write_bits(bs, (uint32_t)vps->vps_temporal_id_nesting_flag, 1);
    bitstream_write_bits(bs, 0xFFFF, 16);                             // vps_reserved_0xffff_16bits
    // The fields above add up to 32 bits, so the profile starts on a byte boundary, at byte 4 of
    // the RBSP.
    write_profile_tier_level(bs, vps->ptl, 1, vps->vps_max_sub_layers_minus1);
    bitstream_write_bits(bs, (uint32_t)vps->vps_sub_layer_ordering_info_present_flag, 1);
    // Only entry 0 is written, which is complete for a single sub-layer: the syntax then has one
    // round of these three values, whether the ordering flag is 0 or 1.
    bitstream_write_ue(bs, (uint32_t)vps->vps_max_dec_pic_buffering_minus1[0]);
    bitstream_write_ue(bs, (uint32_t)vps->vps_max_num_reorder_pics[0]);
    bitstream_write_ue(bs, (uint32_t)vps->vps_max_latency_increase_plus1[0]);
    bitstream_write_bits(bs, 0, 6);                                   // vps_max_layer_id
    bitstream_write_ue(bs, (uint32_t)vps->vps_num_layer_sets_minus1);
    bitstream_write_bits(bs, (uint32_t)vps->vps_timing_info_present_flag, 1);
    bitstream_write_bits(bs, 0, 1);                                   // vps_extension_flag
    finish_parameter_set(bs, nal);
}

void write_sps(const sps_record* sps, bitstream* bs, nalu* nal)
{
    bitstream_reset(bs);
    bitstream_write_bits(bs, (uint32_t)sps->sps_video_parameter_set_id, 4);
    bitstream_write_bits(bs, (uint32_t)sps->sps_max_sub_layers_minus1, 3);
    bitstream_write_bits(bs, (uint32_t)sps->sps_temporal_id_nesting_flag, 1);
    write_profile_tier_level(bs, sps->ptl, 1, sps->sps_max_sub_layers_minus1);
    bitstream_write_ue(bs, (uint32_t)sps->sps_seq_parameter_set_id);
    bitstream_write_ue(bs, (uint32_t)sps->chroma_format_idc);
    // The flag exists in the syntax only for 4:4:4, which is chroma_format_idc 3.
    if (sps->chroma_format_idc == 3)
        bitstream_write_bits(bs, 0, 1);                               // separate_colour_plane_flag
    bitstream_write_ue(bs, (uint32_t)sps->pic_width_in_luma_samples);
    bitstream_write_ue(bs, (uint32_t)sps->pic_height_in_luma_samples);
    bitstream_write_bits(bs, (uint32_t)sps->conformance_window_flag, 1);
    // The offsets count chroma sample units. In 4:2:0, 1080 rows coded as 1088 need a bottom
    // offset of 4, not 8.
    if (sps->conformance_window_flag) {
        bitstream_write_ue(bs, (uint32_t)sps->conf_win_left_offset);
        bitstream_write_ue(bs, (uint32_t)sps->conf_win_right_offset);
        bitstream_write_ue(bs, (uint32_t)sps->conf_win_top_offset);
        bitstream_write_ue(bs, (uint32_t)sps->conf_win_bottom_offset);
    }
    bitstream_write_ue(bs, (uint32_t)sps->bit_depth_luma_minus8);
    bitstream_write_ue(bs, (uint32_t)sps->bit_depth_chroma_minus8);
    // write_slice_header takes the width of the order count field from this same value, so the
    // record must not change between the SPS and the slices that use it.
    bitstream_write_ue(bs, (uint32_t)sps->log2_max_pic_order_cnt_lsb_minus4);
    bitstream_write_bits(bs, 1, 1);                                   // sps_sub_layer_ordering_info_present_flag
    bitstream_write_ue(bs, (uint32_t)sps->sps_max_dec_pic_buffering_minus1[0]);
    bitstream_write_ue(bs, (uint32_t)sps->sps_max_num_reorder_pics[0]);
    bitstream_write_ue(bs, (uint32_t)sps->sps_max_latency_increase_plus1[0]);
    // Block sizes go out as a log2 minimum and the difference to the maximum: coding blocks from 8
    // to 64 are written as 0 and 3, transform blocks from 4 to 32 also as 0 and 3.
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
    // The count also fixes the width of the set index in each slice header that sends one.
    bitstream_write_ue(bs, (uint32_t)sps->num_short_term_ref_pic_sets);
    for (int i = 0; i < sps->num_short_term_ref_pic_sets; i++)
        write_st_ref_pic_set(bs, &sps->st_ref_pic_sets[i], i);
    bitstream_write_bits(bs, (uint32_t)sps->long_term_ref_pics_present_flag, 1);
    bitstream_write_bits(bs, (uint32_t)sps->sps_temporal_mvp_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)sps->strong_intra_smoothing_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)sps->vui_parameters_present_flag, 1);
    // sps->vui is read only behind this flag and may stay unset without it.
    if (sps->vui_parameters_present_flag)
        write_vui(bs, sps->vui);
    bitstream_write_bits(bs, 0, 1);                                   // sps_extension_flag
    finish_parameter_set(bs, nal);
}

void write_pps(const pps_record* pps, bitstream* bs, nalu* nal)
{
    bitstream_reset(bs);
    // The ids form a chain: a slice header names its PPS by the first, and the PPS names its SPS
    // by the second.
    bitstream_write_ue(bs, (uint32_t)pps->pps_pic_parameter_set_id);
    bitstream_write_ue(bs, (uint32_t)pps->pps_seq_parameter_set_id);
    bitstream_write_bits(bs, (uint32_t)pps->dependent_slice_segments_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->output_flag_present_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->num_extra_slice_header_bits, 3);
    bitstream_write_bits(bs, (uint32_t)pps->sign_data_hiding_enabled_flag, 1);
    bitstream_write_bits(bs, (uint32_t)pps->cabac_init_present_flag, 1);
    bitstream_write_ue(bs, (uint32_t)pps->num_ref_idx_l0_default_active_minus1);
    bitstream_write_ue(bs, (uint32_t)pps->num_ref_idx_l1_default_active_minus1);
    // The base for the QP of each slice; write_slice_header sends only the difference from 26 plus
    // this value.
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
        // The offsets exist only while the filter is on. Zero for both keeps the default filter
        // strength and costs one bit each.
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
    finish_parameter_set(bs, nal);
}

namespace {

// The smallest n with 2^n >= v: 1 gives 0, 510 and 512 give 9. Values up to 1 need no bits, and v
// must not exceed 2^30, or the shift leaves the range of int.
int ceil_log2(int v)
{
    int n = 0;
    while ((1 << n) < v)
        n++;
    return n;
}

} // namespace

// Besides filling bs, this clears the reference counts in s for an intra slice. s->sps and s->pps
// must be the records already written to the stream, as the conditions below depend on their
// flags.
void write_slice_header(slice* s, int32_t pic_size_in_ctus, int32_t ctu_units, const stream_signalling* sig,
                        bitstream* bs)
{
    bitstream_reset(bs);
    const sps_record* sps = s->sps;
    const pps_record* pps = s->pps;
    // segment_address counts units smaller than a CTU, ctu_units of them to each: with 256 units,
    // address 2560 is CTU 10. ctu_units must not be 0.
    int address = s->segment_address / ctu_units;
    // Wide enough for the last CTU address: a 1920x1080 picture with 64x64 CTUs has 30 x 17 = 510
    // of them, so 9 bits.
    int address_bits = ceil_log2(pic_size_in_ctus);

    bitstream_write_bits(bs, address == 0, 1);                        // first_slice_segment_in_pic_flag
    // Types 16 to 21 are the BLA, IDR and CRA pictures, for which the syntax has this extra flag.
    if (s->nal_unit_type >= 16 && s->nal_unit_type <= 21)
        bitstream_write_bits(bs, 0, 1);                               // no_output_of_prior_pics_flag
    bitstream_write_ue(bs, (uint32_t)pps->pps_pic_parameter_set_id);
    // The first segment of a picture cannot be dependent, so no flag is sent for it.
    // s->dependent_slice_segment_flag must be 0 whenever the flag is not sent, because the test
    // further down reads it regardless.
    if (pps->dependent_slice_segments_enabled_flag && address != 0)
        bitstream_write_bits(bs, (uint32_t)s->dependent_slice_segment_flag, 1);
    if (address > 0)
        bitstream_write_bits(bs, (uint32_t)address, address_bits);
    // A dependent segment repeats none of these fields: a decoder takes them over from the
    // preceding independent segment.
    if (!s->dependent_slice_segment_flag) {
        for (int i = 0; i < pps->num_extra_slice_header_bits; i++)
            bitstream_write_bits(bs, 0, 1);                           // slice_reserved_flag
        bitstream_write_ue(bs, (uint32_t)s->slice_type);
        // Types 19 and 20 are the IDR pictures. Their order count is 0 and they reference no
        // earlier picture, so neither is signalled.
        if (s->nal_unit_type != NAL_IDR_W_RADL && s->nal_unit_type != 20) {
            int lsb_bits = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
            uint32_t poc = (uint32_t)picture_order_count(sig, s->picture_number);
            // Only the low bits are sent and a decoder restores the rest from earlier pictures:
            // with 8 bits, order count 300 goes out as 44.
            bitstream_write_bits(bs, poc & ((1u << lsb_bits) - 1), lsb_bits);
            bitstream_write_bits(bs, 1, 1);                           // short_term_ref_pic_set_sps_flag
            // Set 0 of the SPS is used for each such slice. A single set needs no index at all,
            // while three sets take 2 bits.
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
        // Changes the record, not the stream: an intra slice uses no reference lists, so both
        // counts must read 0 from here on.
        if (s->slice_type == SLICE_I)
            s->num_ref_idx_active[0] = s->num_ref_idx_active[1] = 0;
        // For qp 30 and init_qp_minus26 2 the difference is 30 - 28 = 2, written as 00100.
        bitstream_write_se(bs, s->qp - (26 + pps->init_qp_minus26));   // slice_qp_delta
        // A decoder reads the flag below only if SAO or deblocking runs on this slice. The SAO
        // flags in s must therefore be 0 when the SPS turns SAO off, since they count here even if
        // they were not sent.
        const bool filtered = s->sao_luma_flag || s->sao_chroma_flag || !s->deblocking_filter_disabled_flag;
        if (pps->pps_loop_filter_across_slices_enabled_flag && filtered)
            bitstream_write_bits(bs, (uint32_t)s->loop_filter_across_slices_enabled_flag, 1);
    }
    if (pps->slice_segment_header_extension_present_flag)
        bitstream_write_ue(bs, 0);
}

// Lists the size of each substream but the last, which runs to the end of the data. num_substreams
// must be at least 1 and entry_sizes must hold num_substreams - 1 values. The PPS is not
// consulted: the syntax has this list only with tiles or entropy_coding_sync enabled, so that
// choice is the caller's.
void write_entry_points(bitstream* bs, const bitstream* substreams, int num_substreams, int32_t* entry_sizes)
{
    int entries = num_substreams - 1;
    uint32_t largest = 0;
    for (int i = 0; i < entries; i++) {
        const bitstream* sub = &substreams[i];
        // Offsets count the bytes after escaping: 1000 bytes with 3 escapes make 1003. Each
        // substream is scanned alone and by whole bytes, so it must be byte aligned and end in a
        // non-zero byte, or a zero pair across a boundary would be missed.
        entry_sizes[i] = sub->byte_pos + nal_count_emulation_bytes(sub);
        if ((uint32_t)entry_sizes[i] > largest)
            largest = (uint32_t)entry_sizes[i];
    }
    // Finds the smallest b, at least 1, with largest < 2^b: 1003 gives 10. Sizes fit in int32_t,
    // so b stops at 31 and the b + 1 bits used below stay within the 32 a single write allows.
    int b = 1;
    while (b < 32 && largest >= (1u << b))
        b++;
    bitstream_write_ue(bs, (uint32_t)entries);                        // num_entry_point_offsets
    if (entries > 0) {
        // offset_len_minus1 = B gives B + 1 bits a value: one wider than
        // needed, which is still valid syntax.
        bitstream_write_ue(bs, (uint32_t)b);
        // Sizes are sent minus 1, so 1003 goes out as 1002 in 11 bits; an empty substream would
        // wrap around and is not allowed here.
        for (int i = 0; i < entries; i++)
            bitstream_write_bits(bs, (uint32_t)entry_sizes[i] - 1, b + 1);
    }
}

}  // namespace nuvex
