/* Public settings record of the AVC encoder engine.
 *
 * The record crosses module boundaries unchanged (the encoder filter embeds it,
 * the settings module reads and writes it field by field under these names), so
 * its layout is fixed: 8,316 bytes, little-endian, 4-byte packing. The record
 * holds no pointers. Bytes that no field names are reserved and kept at zero.
 *
 * Note for embedders: with 4-byte packing `frame_rate` may sit on a 4-byte
 * boundary; read it through the record, not through a stored double pointer.
 */
#ifndef ENC_AVC_H264_SETTINGS_H
#define ENC_AVC_H264_SETTINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

typedef struct h264_settings {
  int32_t profile_id;
  int32_t level_id;
  int32_t idr_interval;
  int32_t reordering_delay;
  int32_t use_b_slices;
  int32_t interlace_mode;
  int32_t def_horizontal_size;
  int32_t def_vertical_size;
  double frame_rate;
  int32_t num_reference_frames;
  int32_t search_range;
  int32_t rd_optimization;
  int32_t max_l0_active;
  int32_t max_l1_active;
  int32_t quant_pI;
  int32_t quant_pP;
  int32_t quant_pB;
  int32_t bit_rate_mode;
  int32_t bit_rate_buffer_size;
  int32_t bit_rate;
  int32_t max_bit_rate;
  int32_t inter_search_shape;
  int32_t entropy_coding_mode;
  int32_t use_hadamard_transform;
  int32_t sar_width;
  int32_t sar_height;
  int32_t video_format;
  int32_t video_full_range;
  int32_t num_units_in_tick;
  int32_t time_scale;
  int32_t vbv_buffer_fullness;
  int32_t vbv_buffer_fullness_trg;
  int32_t vbv_buffer_units;
  int32_t cpb_removal_delay;
  uint8_t reserved_140[12];
  int32_t bit_rate_scale;
  int32_t cpb_size_scale;
  int32_t max_frame_size[4];
  int32_t hrd_maintain;
  uint8_t reserved_180[76];
  int32_t use_deblocking_filter;
  int32_t deblocking_alphaC0_offset;
  int32_t deblocking_beta_offset;
  int32_t adaptive_deblocking;
  uint8_t reserved_272[1532];
  int32_t video_type;
  int32_t video_pulldown_flag;
  uint8_t reserved_1812[400];
  int32_t stream_type;
  int32_t frame_mbs_mode;
  uint8_t reserved_2220[24];
  int32_t bit_depth_luma;
  int32_t bit_depth_chroma;
  int32_t chroma_format;
  uint8_t reserved_2256[56];
  int32_t vui_presentation;
  int32_t write_au_delimiters;
  int32_t write_seq_end_code;
  int32_t write_timestamps;
  int32_t timestamp_offset;
  int32_t drop_frame_timecode;
  int32_t write_single_sei_per_nalu;
  int32_t write_seq_par_set;
  int32_t write_pic_par_set;
  int32_t log2_max_poc;
  int32_t log2_max_frame_num;
  int32_t pic_order_cnt_type;
  int32_t pic_order_present_flag;
  int32_t fixed_frame_rate;
  int32_t frame_based_timing;
  uint8_t reserved_2372[464];
  int32_t vcsd_mode;
  int32_t vcsd_sensibility;
  int32_t slice_mode;
  int32_t slice_arg;
  int32_t b_slice_reference;
  int32_t b_slice_pyramid;
  int32_t cb_offset;
  int32_t cr_offset;
  int32_t me_subpel_mode;
  int32_t me_weighted_p_mode;
  int32_t me_weighted_b_mode;
  int32_t enable_fast_intra_decisions;
  int32_t enable_fast_inter_decisions;
  int32_t pic_ar_x;
  int32_t pic_ar_y;
  int32_t calc_quality;
  int32_t cpu_opt;
  int32_t num_threads;
  int32_t live_mode;
  int32_t buffering;
  int32_t min_quant;
  int32_t max_quant;
  int32_t max_slice_size;
  uint8_t reserved_2928[12];
  int32_t encoding_buffering;
  int32_t low_delay;
  int32_t air_mode;
  int32_t detach_thread;
  int32_t constrained_intra; /* constrained intra prediction (no settings-file key) */
  uint8_t reserved_2960[1140];
  int32_t min_idr_interval;
  int32_t adaptive_b_frames;
  int32_t idr_frequency;
  int32_t field_order;
  int32_t fixed_i_position;
  int32_t isolated_gops;
  uint8_t reserved_4124[192];
  int32_t fast_multi_ref_me;
  int32_t fast_sub_block_me;
  int32_t allow_out_of_pic_mvs;
  int32_t constrained_ref_list;
  uint8_t reserved_4332[384];
  int32_t enable_intra_big;
  int32_t enable_intra_8x8;
  int32_t enable_intra_4x4;
  int32_t enable_intra_pcm;
  int32_t enable_inter_big;
  int32_t enable_inter_8x8;
  int32_t enable_inter_4x4;
  int32_t enable_inter_pcm;
  uint8_t reserved_4748[368];
  int32_t fast_rd_optimization;
  int32_t quant_mode;
  int32_t grain_mode;
  int32_t grain_opt_strength;
  uint8_t reserved_5132[360];
  int32_t adaptive_quant_strength[8];
  int32_t denoise_strength_y;
  int32_t denoise_strength_c;
  int32_t black_norm_level;
  uint8_t reserved_5536[512];
  int32_t aux_picture
      [5]; /* auxiliary picture: format idc, bit depth, alpha incr flag, opaque, transparent (no settings-file key) */
  uint8_t reserved_6068[400];
  int32_t seq_scaling_matrix_present_flag;
  int32_t seq_scaling_list_present_flag[8];
  uint8_t intra_y_4x4_scaling_list[16];
  uint8_t intra_cb_4x4_scaling_list[16];
  uint8_t intra_cr_4x4_scaling_list[16];
  uint8_t inter_y_4x4_scaling_list[16];
  uint8_t inter_cb_4x4_scaling_list[16];
  uint8_t inter_cr_4x4_scaling_list[16];
  uint8_t intra_y_8x8_scaling_list[64];
  uint8_t inter_y_8x8_scaling_list[64];
  uint8_t reserved_6728[1588];
} h264_settings;

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
#define H264_SETTINGS_OFFSET(field, off) \
  static_assert(offsetof(h264_settings, field) == (off), "h264_settings." #field " offset")
#else
#include <stddef.h>
#define H264_SETTINGS_OFFSET(field, off) \
  _Static_assert(offsetof(h264_settings, field) == (off), "h264_settings." #field " offset")
#endif

#ifdef __cplusplus
static_assert(sizeof(h264_settings) == 8316, "h264_settings size");
#else
_Static_assert(sizeof(h264_settings) == 8316, "h264_settings size");
#endif

H264_SETTINGS_OFFSET(profile_id, 0);
H264_SETTINGS_OFFSET(level_id, 4);
H264_SETTINGS_OFFSET(idr_interval, 8);
H264_SETTINGS_OFFSET(reordering_delay, 12);
H264_SETTINGS_OFFSET(use_b_slices, 16);
H264_SETTINGS_OFFSET(interlace_mode, 20);
H264_SETTINGS_OFFSET(def_horizontal_size, 24);
H264_SETTINGS_OFFSET(def_vertical_size, 28);
H264_SETTINGS_OFFSET(frame_rate, 32);
H264_SETTINGS_OFFSET(num_reference_frames, 40);
H264_SETTINGS_OFFSET(search_range, 44);
H264_SETTINGS_OFFSET(rd_optimization, 48);
H264_SETTINGS_OFFSET(max_l0_active, 52);
H264_SETTINGS_OFFSET(max_l1_active, 56);
H264_SETTINGS_OFFSET(quant_pI, 60);
H264_SETTINGS_OFFSET(quant_pP, 64);
H264_SETTINGS_OFFSET(quant_pB, 68);
H264_SETTINGS_OFFSET(bit_rate_mode, 72);
H264_SETTINGS_OFFSET(bit_rate_buffer_size, 76);
H264_SETTINGS_OFFSET(bit_rate, 80);
H264_SETTINGS_OFFSET(max_bit_rate, 84);
H264_SETTINGS_OFFSET(inter_search_shape, 88);
H264_SETTINGS_OFFSET(entropy_coding_mode, 92);
H264_SETTINGS_OFFSET(use_hadamard_transform, 96);
H264_SETTINGS_OFFSET(sar_width, 100);
H264_SETTINGS_OFFSET(sar_height, 104);
H264_SETTINGS_OFFSET(video_format, 108);
H264_SETTINGS_OFFSET(video_full_range, 112);
H264_SETTINGS_OFFSET(num_units_in_tick, 116);
H264_SETTINGS_OFFSET(time_scale, 120);
H264_SETTINGS_OFFSET(vbv_buffer_fullness, 124);
H264_SETTINGS_OFFSET(vbv_buffer_fullness_trg, 128);
H264_SETTINGS_OFFSET(vbv_buffer_units, 132);
H264_SETTINGS_OFFSET(cpb_removal_delay, 136);
H264_SETTINGS_OFFSET(bit_rate_scale, 152);
H264_SETTINGS_OFFSET(cpb_size_scale, 156);
H264_SETTINGS_OFFSET(max_frame_size, 160);
H264_SETTINGS_OFFSET(hrd_maintain, 176);
H264_SETTINGS_OFFSET(use_deblocking_filter, 256);
H264_SETTINGS_OFFSET(deblocking_alphaC0_offset, 260);
H264_SETTINGS_OFFSET(deblocking_beta_offset, 264);
H264_SETTINGS_OFFSET(adaptive_deblocking, 268);
H264_SETTINGS_OFFSET(video_type, 1804);
H264_SETTINGS_OFFSET(video_pulldown_flag, 1808);
H264_SETTINGS_OFFSET(stream_type, 2212);
H264_SETTINGS_OFFSET(frame_mbs_mode, 2216);
H264_SETTINGS_OFFSET(bit_depth_luma, 2244);
H264_SETTINGS_OFFSET(bit_depth_chroma, 2248);
H264_SETTINGS_OFFSET(chroma_format, 2252);
H264_SETTINGS_OFFSET(vui_presentation, 2312);
H264_SETTINGS_OFFSET(write_au_delimiters, 2316);
H264_SETTINGS_OFFSET(write_seq_end_code, 2320);
H264_SETTINGS_OFFSET(write_timestamps, 2324);
H264_SETTINGS_OFFSET(timestamp_offset, 2328);
H264_SETTINGS_OFFSET(drop_frame_timecode, 2332);
H264_SETTINGS_OFFSET(write_single_sei_per_nalu, 2336);
H264_SETTINGS_OFFSET(write_seq_par_set, 2340);
H264_SETTINGS_OFFSET(write_pic_par_set, 2344);
H264_SETTINGS_OFFSET(log2_max_poc, 2348);
H264_SETTINGS_OFFSET(log2_max_frame_num, 2352);
H264_SETTINGS_OFFSET(pic_order_cnt_type, 2356);
H264_SETTINGS_OFFSET(pic_order_present_flag, 2360);
H264_SETTINGS_OFFSET(fixed_frame_rate, 2364);
H264_SETTINGS_OFFSET(frame_based_timing, 2368);
H264_SETTINGS_OFFSET(vcsd_mode, 2836);
H264_SETTINGS_OFFSET(vcsd_sensibility, 2840);
H264_SETTINGS_OFFSET(slice_mode, 2844);
H264_SETTINGS_OFFSET(slice_arg, 2848);
H264_SETTINGS_OFFSET(b_slice_reference, 2852);
H264_SETTINGS_OFFSET(b_slice_pyramid, 2856);
H264_SETTINGS_OFFSET(cb_offset, 2860);
H264_SETTINGS_OFFSET(cr_offset, 2864);
H264_SETTINGS_OFFSET(me_subpel_mode, 2868);
H264_SETTINGS_OFFSET(me_weighted_p_mode, 2872);
H264_SETTINGS_OFFSET(me_weighted_b_mode, 2876);
H264_SETTINGS_OFFSET(enable_fast_intra_decisions, 2880);
H264_SETTINGS_OFFSET(enable_fast_inter_decisions, 2884);
H264_SETTINGS_OFFSET(pic_ar_x, 2888);
H264_SETTINGS_OFFSET(pic_ar_y, 2892);
H264_SETTINGS_OFFSET(calc_quality, 2896);
H264_SETTINGS_OFFSET(cpu_opt, 2900);
H264_SETTINGS_OFFSET(num_threads, 2904);
H264_SETTINGS_OFFSET(live_mode, 2908);
H264_SETTINGS_OFFSET(buffering, 2912);
H264_SETTINGS_OFFSET(min_quant, 2916);
H264_SETTINGS_OFFSET(max_quant, 2920);
H264_SETTINGS_OFFSET(max_slice_size, 2924);
H264_SETTINGS_OFFSET(encoding_buffering, 2940);
H264_SETTINGS_OFFSET(low_delay, 2944);
H264_SETTINGS_OFFSET(air_mode, 2948);
H264_SETTINGS_OFFSET(detach_thread, 2952);
H264_SETTINGS_OFFSET(constrained_intra, 2956);
H264_SETTINGS_OFFSET(min_idr_interval, 4100);
H264_SETTINGS_OFFSET(adaptive_b_frames, 4104);
H264_SETTINGS_OFFSET(idr_frequency, 4108);
H264_SETTINGS_OFFSET(field_order, 4112);
H264_SETTINGS_OFFSET(fixed_i_position, 4116);
H264_SETTINGS_OFFSET(isolated_gops, 4120);
H264_SETTINGS_OFFSET(fast_multi_ref_me, 4316);
H264_SETTINGS_OFFSET(fast_sub_block_me, 4320);
H264_SETTINGS_OFFSET(allow_out_of_pic_mvs, 4324);
H264_SETTINGS_OFFSET(constrained_ref_list, 4328);
H264_SETTINGS_OFFSET(enable_intra_big, 4716);
H264_SETTINGS_OFFSET(enable_intra_8x8, 4720);
H264_SETTINGS_OFFSET(enable_intra_4x4, 4724);
H264_SETTINGS_OFFSET(enable_intra_pcm, 4728);
H264_SETTINGS_OFFSET(enable_inter_big, 4732);
H264_SETTINGS_OFFSET(enable_inter_8x8, 4736);
H264_SETTINGS_OFFSET(enable_inter_4x4, 4740);
H264_SETTINGS_OFFSET(enable_inter_pcm, 4744);
H264_SETTINGS_OFFSET(fast_rd_optimization, 5116);
H264_SETTINGS_OFFSET(quant_mode, 5120);
H264_SETTINGS_OFFSET(grain_mode, 5124);
H264_SETTINGS_OFFSET(grain_opt_strength, 5128);
H264_SETTINGS_OFFSET(adaptive_quant_strength, 5492);
H264_SETTINGS_OFFSET(denoise_strength_y, 5524);
H264_SETTINGS_OFFSET(denoise_strength_c, 5528);
H264_SETTINGS_OFFSET(black_norm_level, 5532);
H264_SETTINGS_OFFSET(aux_picture, 6048);
H264_SETTINGS_OFFSET(seq_scaling_matrix_present_flag, 6468);
H264_SETTINGS_OFFSET(seq_scaling_list_present_flag, 6472);
H264_SETTINGS_OFFSET(intra_y_4x4_scaling_list, 6504);
H264_SETTINGS_OFFSET(intra_cb_4x4_scaling_list, 6520);
H264_SETTINGS_OFFSET(intra_cr_4x4_scaling_list, 6536);
H264_SETTINGS_OFFSET(inter_y_4x4_scaling_list, 6552);
H264_SETTINGS_OFFSET(inter_cb_4x4_scaling_list, 6568);
H264_SETTINGS_OFFSET(inter_cr_4x4_scaling_list, 6584);
H264_SETTINGS_OFFSET(intra_y_8x8_scaling_list, 6600);
H264_SETTINGS_OFFSET(inter_y_8x8_scaling_list, 6664);
#undef H264_SETTINGS_OFFSET

#endif /* ENC_AVC_H264_SETTINGS_H */
