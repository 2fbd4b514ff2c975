// The "AVC Settings" key table: every key with its type, count and place in h264_settings.
#include "avc_settings.h"

#include <cstddef>

const char kAvcSection[] = "AVC Settings";

const AvcKey kAvcKeys[125] = {
    {"profile_id", "int", offsetof(h264_settings, profile_id), 1},
    {"level_id", "int", offsetof(h264_settings, level_id), 1},
    {"idr_interval", "int", offsetof(h264_settings, idr_interval), 1},
    {"reordering_delay", "int", offsetof(h264_settings, reordering_delay), 1},
    {"use_b_slices", "int", offsetof(h264_settings, use_b_slices), 1},
    {"interlace_mode", "int", offsetof(h264_settings, interlace_mode), 1},
    {"def_horizontal_size", "int", offsetof(h264_settings, def_horizontal_size), 1},
    {"def_vertical_size", "int", offsetof(h264_settings, def_vertical_size), 1},
    {"frame_rate", "dbl", offsetof(h264_settings, frame_rate), 1},
    {"num_reference_frames", "int", offsetof(h264_settings, num_reference_frames), 1},
    {"search_range", "int", offsetof(h264_settings, search_range), 1},
    {"rd_optimization", "int", offsetof(h264_settings, rd_optimization), 1},
    {"max_l0_active", "int", offsetof(h264_settings, max_l0_active), 1},
    {"max_l1_active", "int", offsetof(h264_settings, max_l1_active), 1},
    {"quant_pI", "int", offsetof(h264_settings, quant_pI), 1},
    {"quant_pP", "int", offsetof(h264_settings, quant_pP), 1},
    {"quant_pB", "int", offsetof(h264_settings, quant_pB), 1},
    {"bit_rate_mode", "int", offsetof(h264_settings, bit_rate_mode), 1},
    {"bit_rate_buffer_size", "int", offsetof(h264_settings, bit_rate_buffer_size), 1},
    {"bit_rate", "int", offsetof(h264_settings, bit_rate), 1},
    {"max_bit_rate", "int", offsetof(h264_settings, max_bit_rate), 1},
    {"inter_search_shape", "int", offsetof(h264_settings, inter_search_shape), 1},
    {"entropy_coding_mode", "int", offsetof(h264_settings, entropy_coding_mode), 1},
    {"use_hadamard_transform", "int", offsetof(h264_settings, use_hadamard_transform), 1},
    {"sar_width", "int", offsetof(h264_settings, sar_width), 1},
    {"sar_height", "int", offsetof(h264_settings, sar_height), 1},
    {"video_format", "int", offsetof(h264_settings, video_format), 1},
    {"video_full_range", "int", offsetof(h264_settings, video_full_range), 1},
    {"num_units_in_tick", "int", offsetof(h264_settings, num_units_in_tick), 1},
    {"time_scale", "int", offsetof(h264_settings, time_scale), 1},
    {"vbv_buffer_fullness", "int", offsetof(h264_settings, vbv_buffer_fullness), 1},
    {"vbv_buffer_fullness_trg", "int", offsetof(h264_settings, vbv_buffer_fullness_trg), 1},
    {"vbv_buffer_units", "int", offsetof(h264_settings, vbv_buffer_units), 1},
    {"cpb_removal_delay", "int", offsetof(h264_settings, cpb_removal_delay), 1},
    {"bit_rate_scale", "int", offsetof(h264_settings, bit_rate_scale), 1},
    {"cpb_size_scale", "int", offsetof(h264_settings, cpb_size_scale), 1},
    {"max_frame_size", "int", offsetof(h264_settings, max_frame_size), 4},
    {"hrd_maintain", "int", offsetof(h264_settings, hrd_maintain), 1},
    {"use_deblocking_filter", "int", offsetof(h264_settings, use_deblocking_filter), 1},
    {"deblocking_alphaC0_offset", "int", offsetof(h264_settings, deblocking_alphaC0_offset), 1},
    {"deblocking_beta_offset", "int", offsetof(h264_settings, deblocking_beta_offset), 1},
    {"adaptive_deblocking", "int", offsetof(h264_settings, adaptive_deblocking), 1},
    {"video_type", "int", offsetof(h264_settings, video_type), 1},
    {"video_pulldown_flag", "int", offsetof(h264_settings, video_pulldown_flag), 1},
    {"stream_type", "int", offsetof(h264_settings, stream_type), 1},
    {"frame_mbs_mode", "int", offsetof(h264_settings, frame_mbs_mode), 1},
    {"bit_depth_luma", "int", offsetof(h264_settings, bit_depth_luma), 1},
    {"bit_depth_chroma", "int", offsetof(h264_settings, bit_depth_chroma), 1},
    {"chroma_format", "int", offsetof(h264_settings, chroma_format), 1},
    {"vui_presentation", "int", offsetof(h264_settings, vui_presentation), 1},
    {"write_au_delimiters", "int", offsetof(h264_settings, write_au_delimiters), 1},
    {"write_seq_end_code", "int", offsetof(h264_settings, write_seq_end_code), 1},
    {"write_timestamps", "int", offsetof(h264_settings, write_timestamps), 1},
    {"timestamp_offset", "int", offsetof(h264_settings, timestamp_offset), 1},
    {"drop_frame_timecode", "int", offsetof(h264_settings, drop_frame_timecode), 1},
    {"write_single_sei_per_nalu", "int", offsetof(h264_settings, write_single_sei_per_nalu), 1},
    {"write_seq_par_set", "int", offsetof(h264_settings, write_seq_par_set), 1},
    {"write_pic_par_set", "int", offsetof(h264_settings, write_pic_par_set), 1},
    {"log2_max_poc", "int", offsetof(h264_settings, log2_max_poc), 1},
    {"log2_max_frame_num", "int", offsetof(h264_settings, log2_max_frame_num), 1},
    {"pic_order_cnt_type", "int", offsetof(h264_settings, pic_order_cnt_type), 1},
    {"pic_order_present_flag", "int", offsetof(h264_settings, pic_order_present_flag), 1},
    {"fixed_frame_rate", "int", offsetof(h264_settings, fixed_frame_rate), 1},
    {"frame_based_timing", "int", offsetof(h264_settings, frame_based_timing), 1},
    {"vcsd_mode", "int", offsetof(h264_settings, vcsd_mode), 1},
    {"vcsd_sensibility", "int", offsetof(h264_settings, vcsd_sensibility), 1},
    {"slice_mode", "int", offsetof(h264_settings, slice_mode), 1},
    {"slice_arg", "int", offsetof(h264_settings, slice_arg), 1},
    {"b_slice_reference", "int", offsetof(h264_settings, b_slice_reference), 1},
    {"b_slice_pyramid", "int", offsetof(h264_settings, b_slice_pyramid), 1},
    {"cb_offset", "int", offsetof(h264_settings, cb_offset), 1},
    {"cr_offset", "int", offsetof(h264_settings, cr_offset), 1},
    {"me_subpel_mode", "int", offsetof(h264_settings, me_subpel_mode), 1},
    {"me_weighted_p_mode", "int", offsetof(h264_settings, me_weighted_p_mode), 1},
    {"me_weighted_b_mode", "int", offsetof(h264_settings, me_weighted_b_mode), 1},
    {"enable_fast_intra_decisions", "int", offsetof(h264_settings, enable_fast_intra_decisions), 1},
    {"enable_fast_inter_decisions", "int", offsetof(h264_settings, enable_fast_inter_decisions), 1},
    {"pic_ar_x", "int", offsetof(h264_settings, pic_ar_x), 1},
    {"pic_ar_y", "int", offsetof(h264_settings, pic_ar_y), 1},
    {"calc_quality", "int", offsetof(h264_settings, calc_quality), 1},
    {"cpu_opt", "int", offsetof(h264_settings, cpu_opt), 1},
    {"num_threads", "int", offsetof(h264_settings, num_threads), 1},
    {"live_mode", "int", offsetof(h264_settings, live_mode), 1},
    {"buffering", "int", offsetof(h264_settings, buffering), 1},
    {"min_quant", "int", offsetof(h264_settings, min_quant), 1},
    {"max_quant", "int", offsetof(h264_settings, max_quant), 1},
    {"max_slice_size", "int", offsetof(h264_settings, max_slice_size), 1},
    {"encoding_buffering", "int", offsetof(h264_settings, encoding_buffering), 1},
    {"low_delay", "int", offsetof(h264_settings, low_delay), 1},
    {"air_mode", "int", offsetof(h264_settings, air_mode), 1},
    {"detach_thread", "int", offsetof(h264_settings, detach_thread), 1},
    {"min_idr_interval", "int", offsetof(h264_settings, min_idr_interval), 1},
    {"adaptive_b_frames", "int", offsetof(h264_settings, adaptive_b_frames), 1},
    {"idr_frequency", "int", offsetof(h264_settings, idr_frequency), 1},
    {"field_order", "int", offsetof(h264_settings, field_order), 1},
    {"fast_multi_ref_me", "int", offsetof(h264_settings, fast_multi_ref_me), 1},
    {"fast_sub_block_me", "int", offsetof(h264_settings, fast_sub_block_me), 1},
    {"allow_out_of_pic_mvs", "int", offsetof(h264_settings, allow_out_of_pic_mvs), 1},
    {"constrained_ref_list", "int", offsetof(h264_settings, constrained_ref_list), 1},
    {"enable_intra_big", "int", offsetof(h264_settings, enable_intra_big), 1},
    {"enable_intra_8x8", "int", offsetof(h264_settings, enable_intra_8x8), 1},
    {"enable_intra_4x4", "int", offsetof(h264_settings, enable_intra_4x4), 1},
    {"enable_intra_pcm", "int", offsetof(h264_settings, enable_intra_pcm), 1},
    {"enable_inter_big", "int", offsetof(h264_settings, enable_inter_big), 1},
    {"enable_inter_8x8", "int", offsetof(h264_settings, enable_inter_8x8), 1},
    {"enable_inter_4x4", "int", offsetof(h264_settings, enable_inter_4x4), 1},
    {"enable_inter_pcm", "int", offsetof(h264_settings, enable_inter_pcm), 1},
    {"fast_rd_optimization", "int", offsetof(h264_settings, fast_rd_optimization), 1},
    {"quant_mode", "int", offsetof(h264_settings, quant_mode), 1},
    {"grain_mode", "int", offsetof(h264_settings, grain_mode), 1},
    {"grain_opt_strength", "int", offsetof(h264_settings, grain_opt_strength), 1},
    {"adaptive_quant_strength", "int", offsetof(h264_settings, adaptive_quant_strength), 8},
    {"denoise_strength_y", "int", offsetof(h264_settings, denoise_strength_y), 1},
    {"denoise_strength_c", "int", offsetof(h264_settings, denoise_strength_c), 1},
    {"black_norm_level", "int", offsetof(h264_settings, black_norm_level), 1},
    {"seq_scaling_matrix_present_flag", "int", offsetof(h264_settings, seq_scaling_matrix_present_flag), 1},
    {"seq_scaling_list_present_flag", "int", offsetof(h264_settings, seq_scaling_list_present_flag), 8},
    {"intra_y_4x4_scaling_list[16]", "byte", offsetof(h264_settings, intra_y_4x4_scaling_list), 16},
    {"intra_cb_4x4_scaling_list[16]", "byte", offsetof(h264_settings, intra_cb_4x4_scaling_list), 16},
    {"intra_cr_4x4_scaling_list[16]", "byte", offsetof(h264_settings, intra_cr_4x4_scaling_list), 16},
    {"inter_y_4x4_scaling_list[16]", "byte", offsetof(h264_settings, inter_y_4x4_scaling_list), 16},
    {"inter_cb_4x4_scaling_list[16]", "byte", offsetof(h264_settings, inter_cb_4x4_scaling_list), 16},
    {"inter_cr_4x4_scaling_list[16]", "byte", offsetof(h264_settings, inter_cr_4x4_scaling_list), 16},
    {"intra_y_8x8_scaling_list[16]", "byte", offsetof(h264_settings, intra_y_8x8_scaling_list), 64},
    {"inter_y_8x8_scaling_list[16]", "byte", offsetof(h264_settings, inter_y_8x8_scaling_list), 64},
};

// The file keys sit at these offsets of the encoder's record.
static_assert(offsetof(h264_settings, profile_id) == 0);
static_assert(offsetof(h264_settings, level_id) == 4);
static_assert(offsetof(h264_settings, idr_interval) == 8);
static_assert(offsetof(h264_settings, reordering_delay) == 12);
static_assert(offsetof(h264_settings, use_b_slices) == 16);
static_assert(offsetof(h264_settings, interlace_mode) == 20);
static_assert(offsetof(h264_settings, def_horizontal_size) == 24);
static_assert(offsetof(h264_settings, def_vertical_size) == 28);
static_assert(offsetof(h264_settings, frame_rate) == 32);
static_assert(offsetof(h264_settings, num_reference_frames) == 40);
static_assert(offsetof(h264_settings, search_range) == 44);
static_assert(offsetof(h264_settings, rd_optimization) == 48);
static_assert(offsetof(h264_settings, max_l0_active) == 52);
static_assert(offsetof(h264_settings, max_l1_active) == 56);
static_assert(offsetof(h264_settings, quant_pI) == 60);
static_assert(offsetof(h264_settings, quant_pP) == 64);
static_assert(offsetof(h264_settings, quant_pB) == 68);
static_assert(offsetof(h264_settings, bit_rate_mode) == 72);
static_assert(offsetof(h264_settings, bit_rate_buffer_size) == 76);
static_assert(offsetof(h264_settings, bit_rate) == 80);
static_assert(offsetof(h264_settings, max_bit_rate) == 84);
static_assert(offsetof(h264_settings, inter_search_shape) == 88);
static_assert(offsetof(h264_settings, entropy_coding_mode) == 92);
static_assert(offsetof(h264_settings, use_hadamard_transform) == 96);
static_assert(offsetof(h264_settings, sar_width) == 100);
static_assert(offsetof(h264_settings, sar_height) == 104);
static_assert(offsetof(h264_settings, video_format) == 108);
static_assert(offsetof(h264_settings, video_full_range) == 112);
static_assert(offsetof(h264_settings, num_units_in_tick) == 116);
static_assert(offsetof(h264_settings, time_scale) == 120);
static_assert(offsetof(h264_settings, vbv_buffer_fullness) == 124);
static_assert(offsetof(h264_settings, vbv_buffer_fullness_trg) == 128);
static_assert(offsetof(h264_settings, vbv_buffer_units) == 132);
static_assert(offsetof(h264_settings, cpb_removal_delay) == 136);
static_assert(offsetof(h264_settings, bit_rate_scale) == 152);
static_assert(offsetof(h264_settings, cpb_size_scale) == 156);
static_assert(offsetof(h264_settings, max_frame_size) == 160);
static_assert(offsetof(h264_settings, hrd_maintain) == 176);
static_assert(offsetof(h264_settings, use_deblocking_filter) == 256);
static_assert(offsetof(h264_settings, deblocking_alphaC0_offset) == 260);
static_assert(offsetof(h264_settings, deblocking_beta_offset) == 264);
static_assert(offsetof(h264_settings, adaptive_deblocking) == 268);
static_assert(offsetof(h264_settings, video_type) == 1804);
static_assert(offsetof(h264_settings, video_pulldown_flag) == 1808);
static_assert(offsetof(h264_settings, stream_type) == 2212);
static_assert(offsetof(h264_settings, frame_mbs_mode) == 2216);
static_assert(offsetof(h264_settings, bit_depth_luma) == 2244);
static_assert(offsetof(h264_settings, bit_depth_chroma) == 2248);
static_assert(offsetof(h264_settings, chroma_format) == 2252);
static_assert(offsetof(h264_settings, vui_presentation) == 2312);
static_assert(offsetof(h264_settings, write_au_delimiters) == 2316);
static_assert(offsetof(h264_settings, write_seq_end_code) == 2320);
static_assert(offsetof(h264_settings, write_timestamps) == 2324);
static_assert(offsetof(h264_settings, timestamp_offset) == 2328);
static_assert(offsetof(h264_settings, drop_frame_timecode) == 2332);
static_assert(offsetof(h264_settings, write_single_sei_per_nalu) == 2336);
static_assert(offsetof(h264_settings, write_seq_par_set) == 2340);
static_assert(offsetof(h264_settings, write_pic_par_set) == 2344);
static_assert(offsetof(h264_settings, log2_max_poc) == 2348);
static_assert(offsetof(h264_settings, log2_max_frame_num) == 2352);
static_assert(offsetof(h264_settings, pic_order_cnt_type) == 2356);
static_assert(offsetof(h264_settings, pic_order_present_flag) == 2360);
static_assert(offsetof(h264_settings, fixed_frame_rate) == 2364);
static_assert(offsetof(h264_settings, frame_based_timing) == 2368);
static_assert(offsetof(h264_settings, vcsd_mode) == 2836);
static_assert(offsetof(h264_settings, vcsd_sensibility) == 2840);
static_assert(offsetof(h264_settings, slice_mode) == 2844);
static_assert(offsetof(h264_settings, slice_arg) == 2848);
static_assert(offsetof(h264_settings, b_slice_reference) == 2852);
static_assert(offsetof(h264_settings, b_slice_pyramid) == 2856);
static_assert(offsetof(h264_settings, cb_offset) == 2860);
static_assert(offsetof(h264_settings, cr_offset) == 2864);
static_assert(offsetof(h264_settings, me_subpel_mode) == 2868);
static_assert(offsetof(h264_settings, me_weighted_p_mode) == 2872);
static_assert(offsetof(h264_settings, me_weighted_b_mode) == 2876);
static_assert(offsetof(h264_settings, enable_fast_intra_decisions) == 2880);
static_assert(offsetof(h264_settings, enable_fast_inter_decisions) == 2884);
static_assert(offsetof(h264_settings, pic_ar_x) == 2888);
static_assert(offsetof(h264_settings, pic_ar_y) == 2892);
static_assert(offsetof(h264_settings, calc_quality) == 2896);
static_assert(offsetof(h264_settings, cpu_opt) == 2900);
static_assert(offsetof(h264_settings, num_threads) == 2904);
static_assert(offsetof(h264_settings, live_mode) == 2908);
static_assert(offsetof(h264_settings, buffering) == 2912);
static_assert(offsetof(h264_settings, min_quant) == 2916);
static_assert(offsetof(h264_settings, max_quant) == 2920);
static_assert(offsetof(h264_settings, max_slice_size) == 2924);
static_assert(offsetof(h264_settings, encoding_buffering) == 2940);
static_assert(offsetof(h264_settings, low_delay) == 2944);
static_assert(offsetof(h264_settings, air_mode) == 2948);
static_assert(offsetof(h264_settings, detach_thread) == 2952);
static_assert(offsetof(h264_settings, min_idr_interval) == 4100);
static_assert(offsetof(h264_settings, adaptive_b_frames) == 4104);
static_assert(offsetof(h264_settings, idr_frequency) == 4108);
static_assert(offsetof(h264_settings, field_order) == 4112);
static_assert(offsetof(h264_settings, fast_multi_ref_me) == 4316);
static_assert(offsetof(h264_settings, fast_sub_block_me) == 4320);
static_assert(offsetof(h264_settings, allow_out_of_pic_mvs) == 4324);
static_assert(offsetof(h264_settings, constrained_ref_list) == 4328);
static_assert(offsetof(h264_settings, enable_intra_big) == 4716);
static_assert(offsetof(h264_settings, enable_intra_8x8) == 4720);
static_assert(offsetof(h264_settings, enable_intra_4x4) == 4724);
static_assert(offsetof(h264_settings, enable_intra_pcm) == 4728);
static_assert(offsetof(h264_settings, enable_inter_big) == 4732);
static_assert(offsetof(h264_settings, enable_inter_8x8) == 4736);
static_assert(offsetof(h264_settings, enable_inter_4x4) == 4740);
static_assert(offsetof(h264_settings, enable_inter_pcm) == 4744);
static_assert(offsetof(h264_settings, fast_rd_optimization) == 5116);
static_assert(offsetof(h264_settings, quant_mode) == 5120);
static_assert(offsetof(h264_settings, grain_mode) == 5124);
static_assert(offsetof(h264_settings, grain_opt_strength) == 5128);
static_assert(offsetof(h264_settings, adaptive_quant_strength) == 5492);
static_assert(offsetof(h264_settings, denoise_strength_y) == 5524);
static_assert(offsetof(h264_settings, denoise_strength_c) == 5528);
static_assert(offsetof(h264_settings, black_norm_level) == 5532);
static_assert(offsetof(h264_settings, seq_scaling_matrix_present_flag) == 6468);
static_assert(offsetof(h264_settings, seq_scaling_list_present_flag) == 6472);
static_assert(offsetof(h264_settings, intra_y_4x4_scaling_list) == 6504);
static_assert(offsetof(h264_settings, intra_cb_4x4_scaling_list) == 6520);
static_assert(offsetof(h264_settings, intra_cr_4x4_scaling_list) == 6536);
static_assert(offsetof(h264_settings, inter_y_4x4_scaling_list) == 6552);
static_assert(offsetof(h264_settings, inter_cb_4x4_scaling_list) == 6568);
static_assert(offsetof(h264_settings, inter_cr_4x4_scaling_list) == 6584);
static_assert(offsetof(h264_settings, intra_y_8x8_scaling_list) == 6600);
static_assert(offsetof(h264_settings, inter_y_8x8_scaling_list) == 6664);
