// The one description of the MPEG-1/2 video settings record: every field and every reserved gap,
// in record order, which is also the order of the "MP2V Settings" keys. The layout checks, the key
// table and the motion rows' column names are expanded from these lists, so a member is added here
// or nowhere: one without its row fails to compile.
//
// X(field, offset, type, count)
//   type   the settings-file type name: int (int32), dbl (double), uint8, int8, byte (uint8)
//   count  elements; 0 for motion_data, whose file count is M rows of 8 (the record holds 8 rows)
// GAP(member, offset, bytes): reserved bytes, not in the file.
#pragma once

// clang-format off
#define MP2V_SETTINGS_FIELDS(X, GAP) \
  X(video_type, 0, int, 1)                       \
  X(video_pulldown_flag, 4, int, 1)              \
  X(constrparms, 8, int, 1)                      \
  X(N, 12, int, 1)                               \
  X(M, 16, int, 1)                               \
  X(drop_frame_tc, 20, int, 1)                   \
  X(tc0, 24, int, 1)                             \
  X(ClosedGOP_Interval, 28, int, 1)              \
  X(deinterlacing_mode, 32, int, 1)              \
  X(ignore_frame_interval, 36, int, 1)           \
  X(features_flags, 40, int, 1)                  \
  X(fieldpic, 44, int, 1)                        \
  X(aspectratio, 48, int, 1)                     \
  X(frame_rate_code, 52, int, 1)                 \
  X(frame_rate, 56, dbl, 1)                      \
  X(bit_rate, 64, dbl, 1)                        \
  X(max_bit_rate, 72, dbl, 1)                    \
  X(mquant_limit, 80, int, 1)                    \
  X(vbv_buffer_size, 84, int, 1)                 \
  X(constant_bitrate, 88, int, 1)                \
  X(mquant_value, 92, int, 1)                    \
  X(write_sh, 96, int, 1)                        \
  X(write_sec, 100, int, 1)                      \
  X(profile, 104, int, 1)                        \
  X(level, 108, int, 1)                          \
  X(prog_seq, 112, int, 1)                       \
  X(chroma_format, 116, int, 1)                  \
  X(min_N, 120, int, 1)                          \
  X(motion_data, 124, int, 0)                    \
  X(adaptive_quant_mode, 380, uint8, 1)          \
  X(adaptive_quant_strength, 381, int8, 3)       \
  GAP(reserved_384, 384, 8)                      \
  X(video_format, 392, int, 1)                   \
  X(color_primaries, 396, int, 1)                \
  X(transfer_characteristics, 400, int, 1)       \
  X(matrix_coefficients, 404, int, 1)            \
  X(display_horizontal_size, 408, int, 1)        \
  X(display_vertical_size, 412, int, 1)          \
  X(write_sde, 416, int, 1)                      \
  X(prefiltering, 420, int, 1)                   \
  X(target_size_restriction, 424, int, 1)        \
  X(user_iquant, 428, int, 1)                    \
  X(user_niquant, 432, int, 1)                   \
  X(dc_prec, 436, int, 1)                        \
  X(topfirst, 440, int, 1)                       \
  X(frame_pred_dct_tab, 444, int, 3)             \
  X(conceal_tab, 456, int, 3)                    \
  X(qscale_tab, 468, int, 3)                     \
  X(intravlc_tab, 480, int, 3)                   \
  X(altscan_tab, 492, int, 3)                    \
  X(repeatfirst, 504, int, 1)                    \
  X(prog_frame, 508, int, 1)                     \
  GAP(reserved_512, 512, 32)                     \
  X(fixed_vbv_delay, 544, int, 1)                \
  X(min_frame_percent, 548, int, 1)              \
  X(pad_frame_percent, 552, int, 1)              \
  X(intra_q, 556, byte, 64)                      \
  X(inter_q, 620, byte, 64)                      \
  X(chroma_intra_q, 684, byte, 64)               \
  X(chroma_inter_q, 748, byte, 64)               \
  X(motion_search_type, 812, uint8, 1)           \
  X(frame_alignement_power_two, 813, int, 1)     \
  X(embed_SVCD_user_blocks, 817, int, 1)         \
  X(avg_bit_rate, 821, dbl, 1)                   \
  X(min_bit_rate, 829, dbl, 1)                   \
  X(calc_quality, 837, int, 1)                   \
  GAP(reserved_841, 841, 4)                      \
  X(rate_control_mode, 845, int, 1)              \
  X(qt_noise_sensitivity, 849, int, 1)           \
  GAP(reserved_853, 853, 4)                      \
  X(write_pde, 857, int, 1)                      \
  X(frame_centre_horizontal_offset, 861, int, 1) \
  X(frame_centre_vertical_offset, 865, int, 1)   \
  X(def_horizontal_size, 869, int, 1)            \
  X(def_vertical_size, 873, int, 1)

// The columns of one motion_data row, in row order: C(column).
#define MP2V_MOTION_COLUMNS(C) \
  C(forw_hor_f_code) C(forw_vert_f_code) C(sxf) C(syf) \
  C(back_hor_f_code) C(back_vert_f_code) C(sxb) C(syb)
// clang-format on
