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

#include "h264_settings_fields.h"

#ifdef __cplusplus
#include <cstddef>
#define H264_SETTINGS_ASSERT(cond, text) static_assert(cond, text)
#else
#include <stddef.h>
#define H264_SETTINGS_ASSERT(cond, text) _Static_assert(cond, text)
#endif

H264_SETTINGS_ASSERT(sizeof(h264_settings) == 8316, "h264_settings size");

/* Every row of the field list sits where it says and is as large as it says. */
#define H264_SETTINGS_ELEM_i32 4
#define H264_SETTINGS_ELEM_f64 8
#define H264_SETTINGS_ELEM_u8 1
#define H264_SETTINGS_ROW_BYTES(member) sizeof(((h264_settings*)0)->member)
#define H264_SETTINGS_CHECK_FIELD(f, off, type, count, key, range, help)                    \
  H264_SETTINGS_ASSERT(offsetof(h264_settings, f) == (off) &&                               \
                           H264_SETTINGS_ROW_BYTES(f) == (count)*H264_SETTINGS_ELEM_##type, \
                       "h264_settings." #f ": the field list row does not match the record");
#define H264_SETTINGS_CHECK_GAP(m, off, bytes)                                                       \
  H264_SETTINGS_ASSERT(offsetof(h264_settings, m) == (off) && H264_SETTINGS_ROW_BYTES(m) == (bytes), \
                       "h264_settings." #m ": the field list row does not match the record");
H264_SETTINGS_FIELDS(H264_SETTINGS_CHECK_FIELD, H264_SETTINGS_CHECK_GAP)
#undef H264_SETTINGS_CHECK_FIELD
#undef H264_SETTINGS_CHECK_GAP

#ifdef __cplusplus
/* The rows cover the record exactly, one after the other: a member added to the record without
 * its row leaves a hole or an overlap here. */
struct h264_settings_span {
  size_t offset, bytes;
};
#define H264_SETTINGS_SPAN_FIELD(f, off, type, count, key, range, help) \
  h264_settings_span{(off), size_t(count) * H264_SETTINGS_ELEM_##type},
#define H264_SETTINGS_SPAN_GAP(m, off, bytes) h264_settings_span{(off), (bytes)},
inline constexpr h264_settings_span h264_settings_spans[] = {
    H264_SETTINGS_FIELDS(H264_SETTINGS_SPAN_FIELD, H264_SETTINGS_SPAN_GAP)};
#undef H264_SETTINGS_SPAN_FIELD
#undef H264_SETTINGS_SPAN_GAP

constexpr bool h264_settings_spans_tile(const h264_settings_span* rows, size_t n, size_t record_bytes) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].offset != at || rows[i].bytes == 0) return false;
    at += rows[i].bytes;
  }
  return at == record_bytes;
}
static_assert(h264_settings_spans_tile(h264_settings_spans,
                                       sizeof h264_settings_spans / sizeof h264_settings_spans[0],
                                       sizeof(h264_settings)),
              "h264_settings: a member has no row in the field list (h264_settings_fields.h)");
#endif
#undef H264_SETTINGS_ASSERT

#endif /* ENC_AVC_H264_SETTINGS_H */
