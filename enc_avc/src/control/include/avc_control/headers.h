// Sequence and picture parameter sets, VUI and HRD, SEI messages, slice headers and NAL units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avc_control/bit_io.h"
#include "avc_control/engine_settings.h"

struct avc_hrd {
  int present;
  int cpb_cnt_minus1;
  int bit_rate_scale, cpb_size_scale;
  uint32_t bit_rate_value_minus1, cpb_size_value_minus1;
  int cbr_flag;
  int initial_cpb_removal_delay_length_minus1;
  int cpb_removal_delay_length_minus1;
  int dpb_output_delay_length_minus1;
  int time_offset_length;
};

struct avc_vui {
  int aspect_ratio_info_present, aspect_ratio_idc, sar_width, sar_height;
  int overscan_info_present, overscan_appropriate;
  int video_signal_type_present, video_format, video_full_range;
  int colour_description_present, colour_primaries, transfer_characteristics, matrix_coefficients;
  int chroma_loc_info_present;
  int timing_info_present;
  uint32_t num_units_in_tick, time_scale;
  int fixed_frame_rate;
  avc_hrd nal_hrd, vcl_hrd;
  int low_delay_hrd;
  int pic_struct_present;
  int bitstream_restriction;
  int mv_over_pic_boundaries, max_bytes_per_pic_denom, max_bits_per_mb_denom;
  int log2_max_mv_length_horizontal, log2_max_mv_length_vertical;
  int num_reorder_frames, max_dec_frame_buffering;
};

struct avc_sps {
  int profile_idc;
  int constraint_set[4];
  int level_idc;
  int sps_id;
  int chroma_format_idc, separate_colour_plane;
  int bit_depth_luma_minus8, bit_depth_chroma_minus8;
  int qpprime_y_zero_transform_bypass;
  int seq_scaling_matrix_present;
  int scaling_list_present[8];
  int use_default[8];
  uint16_t scaling_4x4[6][16];  // raster order
  uint16_t scaling_8x8[2][64];
  int log2_max_frame_num_minus4;
  int poc_type, log2_max_poc_lsb_minus4;
  int num_ref_frames;
  int gaps_in_frame_num_allowed;
  int width_mbs_minus1, height_map_units_minus1;
  int frame_mbs_only, mb_adaptive_frame_field, field_coding;
  int direct_8x8_inference;
  int frame_cropping;
  int crop_left, crop_right, crop_top, crop_bottom;
  int vui_present;
  avc_vui vui;
};

struct avc_sps_ext {
  int sps_id;
  int aux_format_idc;  // -1: no extension
  int bit_depth_aux_minus8, alpha_incr, alpha_opaque, alpha_transparent;
};

struct avc_pps {
  int pps_id, sps_id;
  int entropy_coding_mode;
  int bottom_field_pic_order_in_frame_present;
  int num_ref_idx_default_minus1[2];
  int weighted_pred, weighted_bipred_idc;
  int pic_init_qp_minus26, pic_init_qs_minus26;
  int chroma_qp_index_offset, second_chroma_qp_index_offset;
  int deblocking_filter_control_present;
  int constrained_intra_pred;
  int redundant_pic_cnt_present;
  int high;  // writes the 8x8 transform flag, scaling flag and second offset
  int transform_8x8_mode;
  int pic_scaling_matrix_present;
};

// Derivation from the engine settings (level from the settings or their minimum level).
void sps_setup(avc_sps* sps, const avc_engine_settings* s, const avc_frame_geometry* g);
void sps_ext_setup(avc_sps_ext* ext, const avc_engine_settings* s);
void pps_setup(avc_pps* pps, const avc_engine_settings* s);
// Aspect ratio: aspect_ratio_idc (0 none, 255 explicit) and the explicit ratio.
int sar_derive(const avc_engine_settings* s, int width, int height, int* sar_w, int* sar_h);

void sps_write(bit_writer* w, const avc_sps* sps);
void sps_ext_write(bit_writer* w, const avc_sps_ext* ext);
void pps_write(bit_writer* w, const avc_pps* pps);

// Slice header of one slice.
struct avc_slice_header {
  int first_mb;
  int slice_type;  // 0 P, 1 B, 2 I
  int pps_id;
  int frame_num;
  int field_pic, bottom_field;
  int idr_pic_id;
  int poc_lsb;
  int delta_poc_bottom;
  int direct_spatial_mv_pred;
  int num_ref_idx_active[2];
  int num_ref_idx_override;
  int modification_count;  // list-0 commands, P slices
  int modification_frame_num[32];
  int luma_log2_weight_denom;  // 5 when weights are used, else 0
  int uses_weights;
  int uses_chroma_weights;  // chroma weights other than the identity are written
  int luma_weight[32], luma_offset[32];
  int chroma_weight[32][2], chroma_offset[32][2];
  int no_output_of_prior_pics, long_term_reference, adaptive_ref_pic_marking;
  int cabac_init_idc;
  int slice_qp;
  int disable_deblocking_filter_idc;
  int alpha_offset, beta_offset;  // the div2 values written
  int primary_idr;  // an auxiliary slice (NAL type 19) of an IDR picture: written as an IDR slice
};

struct avc_headers {
  avc_sps sps;
  avc_sps_ext ext;
  avc_pps pps;
};

void slice_header_write(bit_writer* w, const avc_slice_header* h, int nal_unit_type, int nal_ref,
                        const avc_headers* hd, const avc_engine_settings* s);
// Filler data RBSP; returns the payload bytes (0 when n is too small).
int filler_payload_write(bit_writer* w, int n, int annexb);
void aud_write(bit_writer* w, int primary_pic_type);

struct avc_nal_header {
  int nal_ref_idc;
  int nal_unit_type;
  size_t min_payload;  // cabac_zero_words are appended up to this size
  int annexb;
};
// Wraps the RBSP of rbsp (closed by trailing bits or an alignment fill) into out with emulation
// prevention; returns the bytes added. out is left byte-aligned and flushed.
size_t nal_wrap(const bit_writer* rbsp, bit_writer* out, const avc_nal_header& h);
// Zero bytes (escaped where they would form a start code) after a unit of n bytes just written
// to out, until it has total bytes; returns the unit's bytes.
size_t nal_pad(bit_writer* out, size_t n, size_t total);
// As nal_wrap, then nal_pad.
size_t nal_wrap_padded(const bit_writer* rbsp, bit_writer* out, const avc_nal_header& h, size_t total);
// Emulation prevention of a raw byte run into a byte-aligned writer.
size_t nal_escape(const uint8_t* rbsp, size_t n, bit_writer* out);

// One picture as the SEI messages describe it.
struct avc_sei_picture {
  uint32_t initial_cpb_removal_delay, initial_cpb_removal_delay_offset;
  uint32_t cpb_removal_delay, dpb_output_delay;
  int pic_struct;       // for frames
  int field;            // 0 frame, 1 top field, 2 bottom field
  int64_t time_fields;  // the picture's time in field units
  int width_mbs;
  const uint8_t* user_data;  // registered (country code first) or unregistered (UUID first) payload
  size_t user_data_size;
};

// SEI bits: 0x01 buffering period, 0x02 pic_timing, 0x04 pan-scan, 0x10 registered user data,
// 0x20 unregistered user data. Messages go into rbsp for one SEI NAL unit (the return value is its
// size in bytes), or with WriteSingleSEI each into its own NAL unit in out (the result is then 0).
size_t sei_write(bit_writer* rbsp, bit_writer* out, const avc_sei_picture* pic, const avc_headers* hd,
                 const avc_engine_settings* s, uint32_t mask, int bp_with_timing);

// Clock timestamp of pic_timing.
struct avc_clock_ts {
  int ct_type, nuit_field_based, counting_type, cnt_dropped;
  int n_frames, seconds, minutes, hours;
  int seconds_flag, minutes_flag, hours_flag;
  int time_offset;
};
avc_clock_ts clock_timestamp(int64_t t, const avc_headers* hd, const avc_engine_settings* s);

// Intra-class user data (video types 18 and 19) for an IDR picture: the UMID message and the
// user-data message, each in its own SEI NAL unit, then zero bytes up to the size of the SEI
// section. Returns the section's bytes, 0 when there is no user-data area.
// A user-data item may carry its own time code and binary group: "UMID", one byte, "TIME" and
// four time-code bytes, optionally followed by "BINA" and four bytes.
constexpr size_t intra_umid_payload = 481;
size_t intra_class_sei_size(int intra_format_index);  // 9,210 or 5,114 bytes
size_t sei_write_intra_class(bit_writer* out, const avc_engine_settings* s, const avc_sei_picture* pic,
                             int64_t display_fields, uint8_t* user_area, size_t user_area_size);
// The four time-code bytes (frames, seconds, minutes, hours in BCD) of an intra-class picture.
void intra_class_time_code(const avc_engine_settings* s, int64_t display_fields, uint8_t out[4]);
