"""Parameter sets and slice headers as ffmpeg's trace_headers filter reads them."""
import re
import subprocess
import sys

FIELD = re.compile(r'^\[trace_headers[^\]]*\]\s+\d+\s+(\S+)\s+[01]+\s+=\s+(-?\d+)\s*$')
TITLE = re.compile(r'^\[trace_headers[^\]]*\]\s+([A-Za-z].*?)\s*$')


def trace(stream):
    """Returns a list of (structure title, {field: value}) in stream order."""
    out = subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'trace', '-i', stream, '-c', 'copy',
                          '-bsf:v', 'trace_headers', '-f', 'null', '-'],
                         capture_output=True, text=True, check=True).stderr
    units = []
    for line in out.splitlines():
        if not line.startswith('[trace_headers'):
            continue
        m = FIELD.match(line)
        if m:
            if units:
                units[-1][1].setdefault(m.group(1), int(m.group(2)))
            continue
        t = TITLE.match(line)
        if t and ('Parameter Set' in t.group(1) or 'Slice Segment' in t.group(1)):
            units.append((t.group(1), {}))
    return units


def expect(unit, fields, where):
    title, got = unit
    for name, value in fields.items():
        if got.get(name) != value:
            sys.exit(f'{where} {title}: {name} = {got.get(name)}, expected {value}')


def check(stream, width, height, pad_right, min_cu_log2, diff_cu, diff_tu, tr_intra, rows, qp, level):
    units = trace(stream)
    kinds = [t for t, _ in units]
    vps = [u for u in units if u[0].startswith('Video Parameter Set')]
    sps = [u for u in units if u[0].startswith('Sequence Parameter Set')]
    pps = [u for u in units if u[0].startswith('Picture Parameter Set')]
    slices = [u for u in units if 'Slice Segment' in u[0]]
    # ffmpeg reads the parameter sets once more when it opens the stream.
    if not vps or not sps or not pps or len(slices) != 40:
        sys.exit(f'{stream}: unexpected structures {kinds[:8]}... ({len(slices)} slice headers)')
    profile = {'general_profile_space': 0, 'general_tier_flag': 0, 'general_profile_idc': 1,
               'general_profile_compatibility_flag[0]': 0, 'general_profile_compatibility_flag[1]': 1,
               'general_profile_compatibility_flag[2]': 1, 'general_profile_compatibility_flag[3]': 0,
               'general_progressive_source_flag': 1, 'general_interlaced_source_flag': 0,
               'general_non_packed_constraint_flag': 0, 'general_frame_only_constraint_flag': 1,
               'general_level_idc': level}
    expect(vps[0], dict(profile, vps_video_parameter_set_id=0, vps_max_layers_minus1=0,
                        vps_max_sub_layers_minus1=0, vps_temporal_id_nesting_flag=1,
                        vps_sub_layer_ordering_info_present_flag=1,
                        **{'vps_max_dec_pic_buffering_minus1[0]': 0, 'vps_max_num_reorder_pics[0]': 0,
                           'vps_max_latency_increase_plus1[0]': 0},
                        vps_max_layer_id=0, vps_num_layer_sets_minus1=0, vps_timing_info_present_flag=0,
                        vps_extension_flag=0), stream)
    expect(sps[0], dict(profile, sps_video_parameter_set_id=0, sps_max_sub_layers_minus1=0,
                        sps_temporal_id_nesting_flag=1, sps_seq_parameter_set_id=0, chroma_format_idc=1,
                        pic_width_in_luma_samples=width + pad_right, pic_height_in_luma_samples=height,
                        conformance_window_flag=1, conf_win_left_offset=0, conf_win_right_offset=pad_right // 2,
                        conf_win_top_offset=0, conf_win_bottom_offset=0, bit_depth_luma_minus8=0,
                        bit_depth_chroma_minus8=0, log2_max_pic_order_cnt_lsb_minus4=4,
                        sps_sub_layer_ordering_info_present_flag=1,
                        **{'sps_max_dec_pic_buffering_minus1[0]': 0, 'sps_max_num_reorder_pics[0]': 0,
                           'sps_max_latency_increase_plus1[0]': 0},
                        log2_min_luma_coding_block_size_minus3=min_cu_log2 - 3,
                        log2_diff_max_min_luma_coding_block_size=diff_cu,
                        log2_min_luma_transform_block_size_minus2=0,
                        log2_diff_max_min_luma_transform_block_size=diff_tu,
                        max_transform_hierarchy_depth_inter=2, max_transform_hierarchy_depth_intra=tr_intra,
                        scaling_list_enabled_flag=1, sps_scaling_list_data_present_flag=0, amp_enabled_flag=1,
                        sample_adaptive_offset_enabled_flag=0, pcm_enabled_flag=0, num_short_term_ref_pic_sets=2,
                        long_term_ref_pics_present_flag=0, sps_temporal_mvp_enabled_flag=1,
                        strong_intra_smoothing_enabled_flag=0, vui_parameters_present_flag=0,
                        sps_extension_present_flag=0), stream)
    expect(pps[0], dict(pps_pic_parameter_set_id=0, pps_seq_parameter_set_id=0,
                        dependent_slice_segments_enabled_flag=0, output_flag_present_flag=0,
                        num_extra_slice_header_bits=0, sign_data_hiding_enabled_flag=1,
                        cabac_init_present_flag=1, num_ref_idx_l0_default_active_minus1=3,
                        num_ref_idx_l1_default_active_minus1=3, init_qp_minus26=0, constrained_intra_pred_flag=0,
                        transform_skip_enabled_flag=0, cu_qp_delta_enabled_flag=0, pps_cb_qp_offset=0,
                        pps_cr_qp_offset=0, pps_slice_chroma_qp_offsets_present_flag=0, weighted_pred_flag=0,
                        weighted_bipred_flag=0, transquant_bypass_enabled_flag=0, tiles_enabled_flag=0,
                        entropy_coding_sync_enabled_flag=1, pps_loop_filter_across_slices_enabled_flag=1,
                        deblocking_filter_control_present_flag=0, pps_scaling_list_data_present_flag=0,
                        lists_modification_present_flag=0, log2_parallel_merge_level_minus2=0,
                        slice_segment_header_extension_present_flag=0, pps_extension_present_flag=0), stream)
    common = dict(first_slice_segment_in_pic_flag=1, slice_pic_parameter_set_id=0, slice_type=2,
                  slice_qp_delta=qp - 26, slice_loop_filter_across_slices_enabled_flag=1,
                  num_entry_point_offsets=rows - 1)
    expect(slices[0], dict(common, no_output_of_prior_pics_flag=0), stream + ' picture 0')
    for k in range(1, 40):
        expect(slices[k], dict(common, slice_pic_order_cnt_lsb=k, short_term_ref_pic_set_sps_flag=1,
                               short_term_ref_pic_set_idx=0, slice_temporal_mvp_enabled_flag=1),
               f'{stream} picture {k}')
        if 'no_output_of_prior_pics_flag' in slices[k][1]:
            sys.exit(f'{stream} picture {k}: a TRAIL_R slice carries no_output_of_prior_pics_flag')


if __name__ == '__main__':
    args = [sys.argv[1]] + [int(a) for a in sys.argv[2:]]
    check(*args)
