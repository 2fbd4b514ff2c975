/* The one description of the public MPEG-4 settings record: every field and every reserved gap,
 * in record order. The layout checks, the engine's copy to and from its parameters and the
 * tool's FIELD=VALUE list are expanded from this list, so a field is added here or nowhere.
 *
 * X(field, offset, type, copy, tool, help)
 *   type  i32 or f64
 *   copy  plain (copied as it stands to and from the engine's parameters), rate (the frame
 *         rate pair, converted by hand) or host (the host's own word, not an engine parameter)
 *   tool  cli (a FIELD=VALUE of m4v_encode), cli_rate (one, from 0.001 to 1000) or nocli (set by
 *         the tool's own options)
 *   help  the tool's help text, or 0
 * GAP(member, offset, bytes): reserved bytes, kept at zero.
 */
#ifndef ENC_MP4V_MPEG4_SETTINGS_FIELDS_H
#define ENC_MP4V_MPEG4_SETTINGS_FIELDS_H

/* clang-format off */
#define M4_SETTINGS_FIELDS(X, GAP) \
  X(profile, 0, i32, plain, cli, "0 simple, 1 advanced simple") \
  X(level, 4, i32, plain, cli, 0) \
  X(width, 8, i32, plain, nocli, 0) \
  X(height, 12, i32, plain, nocli, 0) \
  X(video_type, 16, i32, plain, cli, "set by -t") \
  X(deinterlace_vop, 20, i32, plain, cli, 0) \
  X(field_order, 24, i32, plain, cli, 0) \
  X(alternate_vertical_scan, 28, i32, plain, cli, 0) \
  X(quant_type, 32, i32, plain, cli, "0 H.263, 1 MPEG") \
  X(qp_intra, 36, i32, plain, cli, 0) \
  X(quality_index, 40, i32, plain, cli, 0) \
  X(max_quant, 44, i32, plain, cli, 0) \
  X(min_quant, 48, i32, plain, cli, 0) \
  X(adaptive_quant, 52, i32, plain, cli, 0) \
  X(qp_inter, 56, i32, plain, cli, 0) \
  X(qp_bidir, 60, i32, plain, cli, 0) \
  GAP(reserved0, 64, 60) \
  X(coding_mode, 124, i32, plain, cli, 0) \
  X(pulldown_mode, 128, i32, plain, cli, 0) \
  GAP(reserved1, 132, 48) \
  X(no_level_bitrate_limit, 180, i32, plain, cli, 0) \
  X(target_bitrate, 184, i32, plain, cli, "bits per second") \
  X(rc_mode, 188, i32, plain, cli, 0) \
  X(adaptive_b_vops, 192, i32, plain, cli, 0) \
  X(b_vop_count, 196, i32, plain, cli, 0) \
  X(scene_change_detection, 200, i32, plain, cli, 0) \
  X(gop_length, 204, i32, plain, cli, 0) \
  X(max_bitrate, 208, i32, plain, cli, 0) \
  X(vbv_buffer_size, 212, i32, plain, cli, 0) \
  X(write_vbv_params, 216, i32, plain, cli, 0) \
  GAP(reserved2, 220, 112) \
  X(frame_rate, 332, f64, rate, cli_rate, "pictures per second (-r)") \
  X(frame_rate_x100, 340, i32, rate, cli, 0) \
  GAP(reserved3, 344, 8) \
  X(h263_mode, 352, i32, plain, cli, 0) \
  X(host_flag, 356, i32, host, nocli, 0) \
  X(resync_marker, 360, i32, plain, cli, 0) \
  X(slice_count, 364, i32, plain, cli, 0) \
  X(closed_gov, 368, i32, plain, cli, 0) \
  X(vol_header_every_ivop, 372, i32, plain, cli, 0) \
  X(user_data_after_vop, 376, i32, plain, cli, 0) \
  X(par_mode, 380, i32, plain, cli, 0) \
  X(par_x, 384, i32, plain, cli, 0) \
  X(par_y, 388, i32, plain, cli, 0) \
  X(gov_headers, 392, i32, plain, cli, 0) \
  GAP(reserved4, 396, 4) \
  X(annex_d, 400, i32, plain, cli, 0) \
  X(annex_i, 404, i32, plain, cli, 0) \
  X(annex_j, 408, i32, plain, cli, 0) \
  X(annex_k, 412, i32, plain, cli, 0) \
  X(annex_t, 416, i32, plain, cli, 0) \
  GAP(reserved5, 420, 88) \
  X(four_mv, 508, i32, plain, cli, 0) \
  X(subpel_depth, 512, i32, plain, cli, 0) \
  X(fixed_f_code, 516, i32, plain, cli, 0) \
  X(rounding_control, 520, i32, plain, cli, 0) \
  X(fast_bvop_search, 524, i32, plain, cli, 0) \
  X(search_effort, 528, i32, plain, cli, 0) \
  GAP(reserved6, 532, 112) \
  X(ac_prediction, 644, i32, plain, cli, 0) \
  GAP(reserved7, 648, 64) \
  X(avi_b_vop_times, 712, i32, plain, cli, 0) \
  GAP(reserved8, 716, 8) \
  X(calculate_psnr, 724, i32, plain, cli, 0) \
  X(max_threads, 728, i32, plain, cli, 0) \
  GAP(reserved9, 732, 2040)
/* clang-format on */

#endif /* ENC_MP4V_MPEG4_SETTINGS_FIELDS_H */
