/* The one description of the public settings record: every field and every reserved gap, in
 * record order. The settings file keys, the tools' FIELD=VALUE list, the range check and the
 * layout checks are all expanded from this list, so a field is added here or nowhere.
 *
 * X(field, offset, type, count, key, range, help)
 *   type   i32, f64 or u8 (the element type; count elements)
 *   key    the settings file key: key (the field's name), key16 (the name and "[16]", as the
 *          scaling lists are stored) or nokey (not in settings files)
 *   range  the range check: RNONE, RALL(group, lo, hi) for every profile, or
 *          RPROF(group, six ranges) per profile column (Baseline, Main, High, High 10,
 *          High 4:2:2, High 4:4:4), each R(lo, hi) or FREE; the groups run in the order
 *          structure, coding, aspect, tail at their places in the check
 *   help   the tools' help text, or 0
 * GAP(member, offset, bytes): reserved bytes, kept at zero.
 */
#ifndef ENC_AVC_H264_SETTINGS_FIELDS_H
#define ENC_AVC_H264_SETTINGS_FIELDS_H

/* clang-format off */
#define H264_SETTINGS_FIELDS(X, GAP) \
  X(profile_id, 0, i32, 1, key, RPROF(structure, R(0, 0), R(1, 1), R(3, 3), R(4, 4), R(5, 5), R(6, 6)), "0 Baseline, 1 Main, 2 Extended, 3 High, 4 High 10, 5 High 4:2:2, 6 High 4:4:4") \
  X(level_id, 4, i32, 1, key, RNONE, "level times ten (100 automatic)") \
  X(idr_interval, 8, i32, 1, key, RALL(structure, 0, 300), 0) \
  X(reordering_delay, 12, i32, 1, key, RPROF(structure, R(1, 1), R(1, 11), R(1, 11), R(1, 11), R(1, 11), R(1, 11)), "longest run of B pictures + 1") \
  X(use_b_slices, 16, i32, 1, key, RNONE, 0) \
  X(interlace_mode, 20, i32, 1, key, RPROF(structure, R(0, 0), R(0, 2), R(0, 2), R(0, 2), R(0, 2), R(0, 2)), "0 progressive, 1 field pictures, 2 interlaced frames") \
  X(def_horizontal_size, 24, i32, 1, key, RALL(coding, 16, 4096), 0) \
  X(def_vertical_size, 28, i32, 1, key, RALL(coding, 16, 2304), 0) \
  X(frame_rate, 32, f64, 1, key, RNONE, "pictures per second (-r)") \
  X(num_reference_frames, 40, i32, 1, key, RPROF(coding, R(1, 16), R(2, 16), R(2, 16), R(0, 16), R(0, 16), R(0, 16)), 0) \
  X(search_range, 44, i32, 1, key, RNONE, 0) \
  X(rd_optimization, 48, i32, 1, key, RALL(coding, 0, 1), 0) \
  X(max_l0_active, 52, i32, 1, key, RALL(coding, 0, 31), 0) \
  X(max_l1_active, 56, i32, 1, key, RALL(coding, 0, 31), 0) \
  X(quant_pI, 60, i32, 1, key, RALL(coding, 0, 51), "quantiser of I pictures") \
  X(quant_pP, 64, i32, 1, key, RALL(coding, 0, 51), "quantiser of P pictures") \
  X(quant_pB, 68, i32, 1, key, RALL(coding, 0, 51), "quantiser of B pictures") \
  X(bit_rate_mode, 72, i32, 1, key, RALL(coding, 0, 3), 0) \
  X(bit_rate_buffer_size, 76, i32, 1, key, RNONE, 0) \
  X(bit_rate, 80, i32, 1, key, RNONE, 0) \
  X(max_bit_rate, 84, i32, 1, key, RNONE, 0) \
  X(inter_search_shape, 88, i32, 1, key, RALL(coding, 0, 1), 0) \
  X(entropy_coding_mode, 92, i32, 1, key, RPROF(coding, R(0, 0), R(0, 1), R(0, 1), R(0, 1), R(0, 1), R(0, 1)), "0 CAVLC, 1 CABAC") \
  X(use_hadamard_transform, 96, i32, 1, key, RALL(coding, 0, 1), 0) \
  X(sar_width, 100, i32, 1, key, RALL(aspect, 1, 1024), 0) \
  X(sar_height, 104, i32, 1, key, RALL(aspect, 1, 1024), 0) \
  X(video_format, 108, i32, 1, key, RALL(tail, -1, 5), 0) \
  X(video_full_range, 112, i32, 1, key, RALL(tail, 0, 1), 0) \
  X(num_units_in_tick, 116, i32, 1, key, RALL(tail, 1, 27000000), 0) \
  X(time_scale, 120, i32, 1, key, RALL(tail, 1, 27000000), 0) \
  X(vbv_buffer_fullness, 124, i32, 1, key, RNONE, 0) \
  X(vbv_buffer_fullness_trg, 128, i32, 1, key, RNONE, 0) \
  X(vbv_buffer_units, 132, i32, 1, key, RNONE, 0) \
  X(cpb_removal_delay, 136, i32, 1, key, RNONE, 0) \
  GAP(reserved_140, 140, 12) \
  X(bit_rate_scale, 152, i32, 1, key, RNONE, 0) \
  X(cpb_size_scale, 156, i32, 1, key, RNONE, 0) \
  X(max_frame_size, 160, i32, 4, key, RNONE, 0) \
  X(hrd_maintain, 176, i32, 1, key, RNONE, 0) \
  GAP(reserved_180, 180, 76) \
  X(use_deblocking_filter, 256, i32, 1, key, RALL(tail, 0, 1), 0) \
  X(deblocking_alphaC0_offset, 260, i32, 1, key, RALL(tail, -6, 6), 0) \
  X(deblocking_beta_offset, 264, i32, 1, key, RALL(tail, -6, 6), 0) \
  X(adaptive_deblocking, 268, i32, 1, key, RNONE, 0) \
  GAP(reserved_272, 272, 1532) \
  X(video_type, 1804, i32, 1, key, RNONE, "set by -t") \
  X(video_pulldown_flag, 1808, i32, 1, key, RNONE, 0) \
  GAP(reserved_1812, 1812, 400) \
  X(stream_type, 2212, i32, 1, key, RNONE, 0) \
  X(frame_mbs_mode, 2216, i32, 1, key, RPROF(structure, R(0, 0), R(0, 1), R(0, 1), R(0, 1), R(0, 1), R(0, 1)), 0) \
  GAP(reserved_2220, 2220, 24) \
  X(bit_depth_luma, 2244, i32, 1, key, RPROF(tail, R(0, 8), R(0, 8), R(0, 8), R(0, 10), R(0, 10), R(0, 10)), 0) \
  X(bit_depth_chroma, 2248, i32, 1, key, RPROF(tail, R(0, 8), R(0, 8), R(0, 8), R(0, 10), R(0, 10), R(0, 10)), 0) \
  X(chroma_format, 2252, i32, 1, key, RPROF(tail, R(2, 2), R(2, 2), R(1, 2), R(1, 2), R(1, 3), R(1, 4)), 0) \
  GAP(reserved_2256, 2256, 56) \
  X(vui_presentation, 2312, i32, 1, key, RNONE, 0) \
  X(write_au_delimiters, 2316, i32, 1, key, RALL(tail, 0, 1), 0) \
  X(write_seq_end_code, 2320, i32, 1, key, RALL(tail, 0, 1), 0) \
  X(write_timestamps, 2324, i32, 1, key, RALL(tail, 0, 1), 0) \
  X(timestamp_offset, 2328, i32, 1, key, RALL(tail, 0, 9999999), 0) \
  X(drop_frame_timecode, 2332, i32, 1, key, RNONE, 0) \
  X(write_single_sei_per_nalu, 2336, i32, 1, key, RNONE, 0) \
  X(write_seq_par_set, 2340, i32, 1, key, RNONE, 0) \
  X(write_pic_par_set, 2344, i32, 1, key, RNONE, 0) \
  X(log2_max_poc, 2348, i32, 1, key, RNONE, 0) \
  X(log2_max_frame_num, 2352, i32, 1, key, RNONE, 0) \
  X(pic_order_cnt_type, 2356, i32, 1, key, RNONE, 0) \
  X(pic_order_present_flag, 2360, i32, 1, key, RNONE, 0) \
  X(fixed_frame_rate, 2364, i32, 1, key, RNONE, 0) \
  X(frame_based_timing, 2368, i32, 1, key, RNONE, 0) \
  GAP(reserved_2372, 2372, 464) \
  X(vcsd_mode, 2836, i32, 1, key, RNONE, 0) \
  X(vcsd_sensibility, 2840, i32, 1, key, RALL(tail, 0, 100), 0) \
  X(slice_mode, 2844, i32, 1, key, RNONE, 0) \
  X(slice_arg, 2848, i32, 1, key, RNONE, 0) \
  X(b_slice_reference, 2852, i32, 1, key, RALL(tail, 0, 1), 0) \
  X(b_slice_pyramid, 2856, i32, 1, key, RALL(tail, 0, 1), 0) \
  X(cb_offset, 2860, i32, 1, key, RNONE, 0) \
  X(cr_offset, 2864, i32, 1, key, RNONE, 0) \
  X(me_subpel_mode, 2868, i32, 1, key, RNONE, 0) \
  X(me_weighted_p_mode, 2872, i32, 1, key, RNONE, 0) \
  X(me_weighted_b_mode, 2876, i32, 1, key, RNONE, 0) \
  X(enable_fast_intra_decisions, 2880, i32, 1, key, RNONE, 0) \
  X(enable_fast_inter_decisions, 2884, i32, 1, key, RNONE, 0) \
  X(pic_ar_x, 2888, i32, 1, key, RNONE, 0) \
  X(pic_ar_y, 2892, i32, 1, key, RNONE, 0) \
  X(calc_quality, 2896, i32, 1, key, RNONE, 0) \
  X(cpu_opt, 2900, i32, 1, key, RNONE, 0) \
  X(num_threads, 2904, i32, 1, key, RNONE, 0) \
  X(live_mode, 2908, i32, 1, key, RNONE, 0) \
  X(buffering, 2912, i32, 1, key, RNONE, 0) \
  X(min_quant, 2916, i32, 1, key, RNONE, 0) \
  X(max_quant, 2920, i32, 1, key, RNONE, 0) \
  X(max_slice_size, 2924, i32, 1, key, RNONE, 0) \
  GAP(reserved_2928, 2928, 12) \
  X(encoding_buffering, 2940, i32, 1, key, RNONE, 0) \
  X(low_delay, 2944, i32, 1, key, RNONE, 0) \
  X(air_mode, 2948, i32, 1, key, RNONE, 0) \
  X(detach_thread, 2952, i32, 1, key, RNONE, 0) \
  X(constrained_intra, 2956, i32, 1, nokey, RNONE, 0) \
  GAP(reserved_2960, 2960, 1140) \
  X(min_idr_interval, 4100, i32, 1, key, RNONE, 0) \
  X(adaptive_b_frames, 4104, i32, 1, key, RNONE, 0) \
  X(idr_frequency, 4108, i32, 1, key, RNONE, 0) \
  X(field_order, 4112, i32, 1, key, RNONE, 0) \
  X(fixed_i_position, 4116, i32, 1, nokey, RPROF(tail, R(0, 1), R(0, 1), R(0, 1), FREE, R(0, 1), R(0, 1)), 0) \
  X(isolated_gops, 4120, i32, 1, nokey, RPROF(tail, R(0, 1), R(0, 1), R(0, 1), FREE, R(0, 1), R(0, 1)), 0) \
  GAP(reserved_4124, 4124, 192) \
  X(fast_multi_ref_me, 4316, i32, 1, key, RNONE, 0) \
  X(fast_sub_block_me, 4320, i32, 1, key, RNONE, 0) \
  X(allow_out_of_pic_mvs, 4324, i32, 1, key, RNONE, 0) \
  X(constrained_ref_list, 4328, i32, 1, key, RNONE, 0) \
  GAP(reserved_4332, 4332, 384) \
  X(enable_intra_big, 4716, i32, 1, key, RNONE, 0) \
  X(enable_intra_8x8, 4720, i32, 1, key, RNONE, 0) \
  X(enable_intra_4x4, 4724, i32, 1, key, RNONE, 0) \
  X(enable_intra_pcm, 4728, i32, 1, key, RNONE, 0) \
  X(enable_inter_big, 4732, i32, 1, key, RNONE, 0) \
  X(enable_inter_8x8, 4736, i32, 1, key, RNONE, 0) \
  X(enable_inter_4x4, 4740, i32, 1, key, RNONE, 0) \
  X(enable_inter_pcm, 4744, i32, 1, key, RNONE, 0) \
  GAP(reserved_4748, 4748, 368) \
  X(fast_rd_optimization, 5116, i32, 1, key, RNONE, 0) \
  X(quant_mode, 5120, i32, 1, key, RNONE, 0) \
  X(grain_mode, 5124, i32, 1, key, RNONE, 0) \
  X(grain_opt_strength, 5128, i32, 1, key, RNONE, 0) \
  GAP(reserved_5132, 5132, 360) \
  X(adaptive_quant_strength, 5492, i32, 8, key, RNONE, 0) \
  X(denoise_strength_y, 5524, i32, 1, key, RNONE, 0) \
  X(denoise_strength_c, 5528, i32, 1, key, RNONE, 0) \
  X(black_norm_level, 5532, i32, 1, key, RNONE, 0) \
  GAP(reserved_5536, 5536, 512) \
  X(aux_picture, 6048, i32, 5, nokey, RNONE, 0) \
  GAP(reserved_6068, 6068, 400) \
  X(seq_scaling_matrix_present_flag, 6468, i32, 1, key, RNONE, 0) \
  X(seq_scaling_list_present_flag, 6472, i32, 8, key, RNONE, 0) \
  X(intra_y_4x4_scaling_list, 6504, u8, 16, key16, RNONE, 0) \
  X(intra_cb_4x4_scaling_list, 6520, u8, 16, key16, RNONE, 0) \
  X(intra_cr_4x4_scaling_list, 6536, u8, 16, key16, RNONE, 0) \
  X(inter_y_4x4_scaling_list, 6552, u8, 16, key16, RNONE, 0) \
  X(inter_cb_4x4_scaling_list, 6568, u8, 16, key16, RNONE, 0) \
  X(inter_cr_4x4_scaling_list, 6584, u8, 16, key16, RNONE, 0) \
  X(intra_y_8x8_scaling_list, 6600, u8, 64, key16, RNONE, 0) \
  X(inter_y_8x8_scaling_list, 6664, u8, 64, key16, RNONE, 0) \
  GAP(reserved_6728, 6728, 1588)
/* clang-format on */

#endif /* ENC_AVC_H264_SETTINGS_FIELDS_H */
