// H.264 elementary streams (ITU-T H.264 | ISO/IEC 14496-10): NAL headers, parameter sets, slices, SEI.
#pragma once

#include <vector>

#include "spl/spl_processor.h"

namespace SPL_H264 {

// Start-code length at data (4, 3, or 0 when there is none).
int StartCodeLength(const uint8_t* data, int32_t size);

class H264NalBase : public SPL::BaseHeaderSimple {
 public:
  uint8_t start_code_length = 0, nal_ref_idc = 0, nal_unit_type = 0;

 protected:
  // Reads the start code and the NAL header byte; false when either is missing or forbidden.
  bool ReadPrefix(const uint8_t* data, int32_t size);
  // Splits the header byte: 0x67 gives nal_ref_idc 3 and nal_unit_type 7, a sequence parameter
  // set. Both fields are written even when the top bit is set and the result is false.
  bool ReadNalByte(uint8_t b) {
    nal_ref_idc = (b >> 5) & 3;
    nal_unit_type = b & 31;
    return (b & 0x80) == 0;
  }
};

class H264HdrNU : public H264NalBase {
 public:
  bool Parse(const uint8_t* data, int32_t size);
};

class H264HdrAccessUD : public H264NalBase {
 public:
  bool Parse(const uint8_t* data, int32_t size);
};

class H264HdrFiller : public H264NalBase {
 public:
  bool Parse(const uint8_t* data, int32_t size);
};

struct H264HRD {
  // A count less one, so the used entries of the arrays below run from 0 up to and including this
  // value, and it must stay at or below 31 to index them.
  uint32_t cpb_cnt_minus1 = 0;
  // The scales are exponents shared by all entries. With bit_rate_scale 0, a bit_rate_value_minus1
  // of 15624 stands for 15625 * 64 = 1000000 bits per second.
  uint8_t bit_rate_scale = 0, cpb_size_scale = 0;
  uint32_t bit_rate_value_minus1[32] = {}, cpb_size_value_minus1[32] = {};
  uint8_t cbr_flag[32] = {};
  // These are field widths in bits, less one except for time_offset_length. The SEI messages
  // cannot be split into fields without them, which is why H264HdrSEI needs the sequence parameter
  // set.
  uint8_t initial_cpb_removal_delay_length_minus1 = 0, cpb_removal_delay_length_minus1 = 0;
  uint8_t dpb_output_delay_length_minus1 = 0, time_offset_length = 0;
};

class H264HdrSeqParSet : public H264NalBase {
 public:
  bool Parse(const uint8_t* data, int32_t size);    // start-code form
  bool ParseNAL(const uint8_t* nal, int32_t size);  // from the NAL header byte

  uint8_t profile_idc = 0, constraint_set0_flag = 0, constraint_set1_flag = 0, constraint_set2_flag = 0,
          constraint_set3_flag = 0, constraint_set4_flag = 0, constraint_set5_flag = 0,
          reserved_zero_2bits = 0, level_idc = 0;
  uint32_t seq_parameter_set_id = 0;
  // The two log2 values set the widths of frame_num and pic_order_cnt_lsb in each slice header. A
  // stored 0 means 4 bits, so the number wraps after 15.
  uint32_t log2_max_frame_num_minus4 = 0, pic_order_cnt_type = 0, log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t delta_pic_order_always_zero_flag = 0;
  int32_t offset_for_non_ref_pic = 0, offset_for_top_to_bottom_field = 0;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  int32_t offset_for_ref_frame[128] = {};
  uint32_t max_num_ref_frames = 0;
  uint8_t gaps_in_frame_num_value_allowed_flag = 0;
  // Stored less one and in macroblock units: 119 and 67 mean 120 by 68, or 1920 by 1088 samples
  // when frame_mbs_only_flag is 1. When that flag is 0 a map unit covers two macroblock rows and
  // the height doubles.
  uint32_t pic_width_in_mbs_minus1 = 0, pic_height_in_map_units_minus1 = 0;
  uint8_t frame_mbs_only_flag = 0, mb_adaptive_frame_field_flag = 0, direct_8x8_inference_flag = 0,
          frame_cropping_flag = 0;
  // Counted in crop units, not in luma samples. For 4:2:0 frame-only video a unit is two rows, so
  // a bottom offset of 4 removes 8 rows and turns 1088 into 1080.
  uint32_t frame_crop_left_offset = 0, frame_crop_right_offset = 0, frame_crop_top_offset = 0,
           frame_crop_bottom_offset = 0;
  uint8_t vui_parameters_present_flag = 0;
  // Only some profiles send chroma_format_idc. The others imply 4:2:0, so the default has to be 1
  // and not 0, which would mean monochrome.
  uint32_t chroma_format_idc = 1, bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
  uint8_t qpprime_y_zero_transform_bypass_flag = 0, separate_colour_plane_flag = 0,
          seq_scaling_matrix_present_flag = 0;
  // One index space covers both list sizes: 0 to 5 are the 4x4 lists and 6 to 11 the 8x8 lists, so
  // flag 7 belongs to scaling_list_8x8[1].
  uint8_t seq_scaling_list_present_flag[12] = {};
  uint16_t scaling_list_4x4[6][16] = {};
  uint16_t scaling_list_8x8[6][64] = {};
  // Uses the same 0 to 11 index. A set entry means the standard's default list applies, so the
  // matching scaling_list array is not the one to use.
  uint8_t use_default_scaling_matrix[12] = {};
  // VUI
  uint8_t aspect_ratio_info_present_flag = 0, aspect_ratio_idc = 0;
  // Sent only when aspect_ratio_idc is 255; for other codes the ratio comes from the standard's
  // table and these say nothing.
  uint16_t sar_width = 0, sar_height = 0;
  uint8_t overscan_info_present_flag = 0, overscan_appropriate_flag = 0, video_signal_type_present_flag = 0,
          video_format = 0, video_full_range_flag = 0, colour_description_present_flag = 0,
          colour_primaries = 0, transfer_characteristics = 0, matrix_coefficients = 0,
          chroma_loc_info_present_flag = 0;
  uint32_t chroma_sample_loc_type_top_field = 0, chroma_sample_loc_type_bottom_field = 0;
  uint8_t timing_info_present_flag = 0;
  // A tick lasts num_units_in_tick / time_scale seconds and a frame normally spans two: 1001 and
  // 60000 give 60000 / 2002, about 29.97 frames per second. Both are 0 when no timing was sent, so
  // test before dividing.
  uint32_t num_units_in_tick = 0, time_scale = 0;
  uint8_t fixed_frame_rate_flag = 0, nal_hrd_parameters_present_flag = 0, vcl_hrd_parameters_present_flag = 0,
          low_delay_hrd_flag = 0, pic_struct_present_flag = 0, bitstream_restriction_flag = 0,
          motion_vectors_over_pic_boundaries_flag = 0;
  uint32_t max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0, log2_max_mv_length_horizontal = 0,
           log2_max_mv_length_vertical = 0, max_num_reorder_frames = 0, max_dec_frame_buffering = 0;
  // The two sets are independent, each with its own presence flag and its own entry count.
  H264HRD nal_hrd, vcl_hrd;

  // Derived picture size after cropping.
  uint32_t Width() const;
  uint32_t Height() const;

 private:
  bool ParseBody(SPL::BitstreamReader& r);
  // The n entries go into list, so n has to match the array passed: 16 for a 4x4 list and 64 for
  // an 8x8 one.
  void ParseScalingList(SPL::BitstreamReader& r, uint16_t* list, int n, uint8_t* use_default);
  void ParseHRD(SPL::BitstreamReader& r, H264HRD& h);
};

class H264HdrPictParSet : public H264NalBase {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  bool ParseNAL(const uint8_t* nal, int32_t size);
  // The ids form a chain: a slice names its picture parameter set, and that set names the sequence
  // parameter set it relies on.
  uint32_t pic_parameter_set_id = 0, seq_parameter_set_id = 0;
  // The second flag decides whether a frame's slice headers carry delta_pic_order_cnt_bottom, so a
  // wrong value shifts every field read after it.
  uint8_t entropy_coding_mode_flag = 0, bottom_field_pic_order_in_frame_present_flag = 0;
  uint32_t num_slice_groups_minus1 = 0, slice_group_map_type = 0;
  uint8_t slice_group_change_direction_flag = 0;
  uint32_t slice_group_change_rate_minus1 = 0, pic_size_in_map_units_minus1 = 0;
  // Used for a slice that does not set num_ref_idx_active_override_flag; stored less one, so 0
  // means one active reference.
  uint32_t num_ref_idx_l0_default_active_minus1 = 0, num_ref_idx_l1_default_active_minus1 = 0;
  uint8_t weighted_pred_flag = 0, weighted_bipred_idc = 0;
  // A slice starts at QP 26 + pic_init_qp_minus26 + slice_qp_delta: -2 here and 4 in the slice
  // give 28.
  int32_t pic_init_qp_minus26 = 0, pic_init_qs_minus26 = 0, chroma_qp_index_offset = 0;
  // The deblocking and redundant picture flags tell whether the slice header has those fields at
  // all, so they must be known before a slice is read.
  uint8_t deblocking_filter_control_present_flag = 0, constrained_intra_pred_flag = 0,
          redundant_pic_cnt_present_flag = 0;
};

class H264HdrSlice : public H264NalBase {
 public:
  // Fails on purpose: which fields a slice header has, and how wide they are, depends on both
  // parameter sets, so only the overloads below can read one.
  bool Parse(const uint8_t*, int32_t) { return false; }
  bool Parse(const uint8_t* data, int32_t size, const H264HdrSeqParSet& sps, const H264HdrPictParSet& pps);
  bool ParseNAL(const uint8_t* nal, int32_t size, const H264HdrSeqParSet& sps, const H264HdrPictParSet& pps);

  // slice_type runs from 0 to 9, where 5 to 9 repeat 0 to 4 and add that the whole picture uses
  // that type. PictureType folds them with the modulo: 7 gives index 2, which is I.
  uint32_t first_mb_in_slice = 0, slice_type = 0, pic_parameter_set_id = 0, frame_num = 0;
  uint8_t field_pic_flag = 0, bottom_field_flag = 0;
  // idr_pic_id is present only in IDR slices (nal_unit_type 5); elsewhere its 0 carries no
  // information.
  uint32_t idr_pic_id = 0, pic_order_cnt_lsb = 0;
  int32_t delta_pic_order_cnt_bottom = 0, delta_pic_order_cnt[2] = {0, 0};
  uint32_t redundant_pic_cnt = 0;
  uint8_t direct_spatial_mv_pred_flag = 0, num_ref_idx_active_override_flag = 0;
  uint32_t num_ref_idx_l0_active_minus1 = 0, num_ref_idx_l1_active_minus1 = 0;
  uint8_t ref_pic_list_modification_flag_l0 = 0, ref_pic_list_modification_flag_l1 = 0;
  // The syntax repeats these in a loop for each reference list, but there is one variable for
  // each, so they cannot describe a whole reordering.
  uint32_t modification_of_pic_nums_idc = 0, abs_diff_pic_num_minus1 = 0, long_term_pic_num = 0;
  uint32_t luma_log2_weight_denom = 0, chroma_log2_weight_denom = 0;
  uint8_t no_output_of_prior_pics_flag = 0, long_term_reference_flag = 0,
          adaptive_ref_pic_marking_mode_flag = 0, mmco5 = 0;
  uint32_t cabac_init_idc = 0;
  int32_t slice_qp_delta = 0;
  uint8_t sp_for_switch_flag = 0;
  int32_t slice_qs_delta = 0;
  uint32_t disable_deblocking_filter_idc = 0;
  int32_t slice_alpha_c0_offset_div2 = 0, slice_beta_offset_div2 = 0;

  // I, P or B for slice_type (SP counts as P, SI as I).
  char PictureType() const { return "PBIPI"[slice_type % 5]; }

 private:
  bool ParseBody(SPL::BitstreamReader& r, const H264HdrSeqParSet& sps, const H264HdrPictParSet& pps);
};

struct H264ClockTimestamp {
  // The time values count only when sent: full_timestamp_flag brings all three, otherwise
  // seconds_flag, minutes_flag and hours_flag each open the next. A zero without its flag is not a
  // time of zero.
  uint8_t clock_timestamp_flag = 0, ct_type = 0, nuit_field_based_flag = 0, counting_type = 0,
          full_timestamp_flag = 0, discontinuity_flag = 0, cnt_dropped_flag = 0, n_frames = 0,
          seconds_flag = 0, seconds_value = 0, minutes_flag = 0, minutes_value = 0, hours_flag = 0,
          hours_value = 0;
  // Signed, and read with the HRD's time_offset_length bits; a length of 0 means it is not sent.
  int32_t time_offset = 0;
};

class H264HdrSEI : public H264NalBase {
 public:
  static constexpr int kWorkArea = 512;
  // Fails on purpose, because delay widths and entry counts come from the sequence parameter set;
  // use the overload that takes one.
  bool Parse(const uint8_t*, int32_t) { return false; }
  bool Parse(const uint8_t* data, int32_t size, const H264HdrSeqParSet& sps);
  void Reset() override {
    H264NalBase::Reset();
    // The base Reset cannot reach this vector, so without the clear the types of the previous
    // message would still be listed.
    payload_types.clear();
  }

  std::vector<int32_t> payload_types;
  struct BufferingPeriod {
    bool valid = false;
    uint32_t seq_parameter_set_id = 0;
    // Entry i of the delay and offset arrays belongs to entry i of the matching HRD in the
    // sequence parameter set; both sides have room for 32.
    uint32_t nal_count = 0, vcl_count = 0;
    uint32_t nal_delay[32] = {}, nal_offset[32] = {}, vcl_delay[32] = {}, vcl_offset[32] = {};
  } buffering_period;
  struct PicTiming {
    bool valid = false;
    uint32_t cpb_removal_delay = 0, dpb_output_delay = 0;
    // NumClockTS follows from pic_struct: a plain frame (0) has one time stamp, top and bottom
    // field (3) two, and three fields (5) three. It bounds the use of clock, which has three
    // entries.
    uint8_t pic_struct = 0, NumClockTS = 0;
    float frame_duration_factor = 1.0f;
    H264ClockTimestamp clock[3];
  } pic_timing;

 private:
  bool ParseBufferingPeriod(SPL::BitstreamReader& r, const H264HdrSeqParSet& sps);
  bool ParsePicTiming(SPL::BitstreamReader& r, const H264HdrSeqParSet& sps);
};

class H264Parser : public SPL::StartCodeParserT<true> {
 public:
  H264Parser() : StartCodeParserT(4, 21) {}
};

class H264ParserConsumer : public SPL::BaseParserConsumer {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;
  virtual SPL::BaseEvent* CreateEventNALU(int64_t position, const uint8_t* nal, int32_t size);

  // There is room for one set of each kind and no table by id, so slices and SEI messages are read
  // against whatever these two hold.
  H264HdrSeqParSet sps;
  H264HdrPictParSet pps;
  H264HdrSEI sei;
  H264HdrSlice slice;
  H264HdrAccessUD aud;
  H264HdrFiller filler;

 private:
  // Separate from the public sps and pps. Parsing straight into those would damage the sets that
  // slices depend on whenever a new one broke off half way.
  H264HdrSeqParSet tmp_sps_;
  H264HdrPictParSet tmp_pps_;
  SPL::BaseEventParser<H264HdrSeqParSet> ev_sps_;
  SPL::BaseEventParser<H264HdrPictParSet> ev_pps_;
  SPL::BaseEventParser<H264HdrSEI> ev_sei_;
  SPL::BaseEventParser<H264HdrSlice> ev_slice_;
  SPL::BaseEventParser<H264HdrAccessUD> ev_aud_;
  SPL::BaseEventParser<H264HdrFiller> ev_filler_;
};

// These values are this program's own and not nal_unit_type: a sequence parameter set is 7 in the
// stream but 0 here.
enum E_H264StreamState {
  H264_SPS = 0,
  H264_PPS = 1,
  H264_SEI = 2,
  H264_SLICE = 3,
  H264_AUD = 4,
  H264_FILLER = 5
};

class H264Stream : public SPL::ElementaryStream<E_H264StreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

using H264Processor = SPL::ParserProcessor<H264Parser, H264ParserConsumer, H264Stream>;
using H264ProcessorInPlace = SPL::ParserProcessorInPlace<H264Parser, H264ParserConsumer, H264Stream>;

// NAL units carried with 4-byte big-endian length prefixes instead of start codes.
class H264ParserProcessorNALU : public H264ProcessorInPlace {
 public:
  bool ProcessData(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                   bool unit_start) override;
  // Makes a fresh default instance that shares no state with this one, and the caller owns it. The
  // override is needed so that a clone also reads length prefixes and not start codes.
  H264ParserProcessorNALU* CreateInstance() const override { return new H264ParserProcessorNALU(); }

  void Reset() override {
    // The base class does not know this flag, so it has to be dropped here or the object would
    // still count as synced after a reset.
    synced_ = false;
    H264ProcessorInPlace::Reset();
  }

 private:
  int64_t offset_ = 0;
  bool synced_ = false;
};

}  // namespace SPL_H264
