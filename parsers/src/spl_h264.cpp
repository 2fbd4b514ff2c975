/*
 * Parses H.264 NAL units into header structures and events, from a byte stream with start codes or
 * from units with a four-byte length prefix. CreateEvent serves the first form and CreateEventNALU
 * the second, which H264ParserProcessorNALU cuts out of its buffer. Both keep the latest good
 * sequence and picture parameter sets in the consumer, because a slice header cannot be decoded
 * without them: they give field widths and tell which fields are present. H264Stream::ProcessEvent
 * maps each event to a stream state and announces it. Parameter sets therefore have to arrive
 * before the slices that use them.
 */
#include "spl/spl_h264.h"

#include <cstring>

namespace SPL_H264 {
namespace {

// Maps the position in coded order to the row by row index: the third coded value goes to index 4,
// the start of the second row. ParseScalingList uses both tables this way.
const uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kZigzag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

bool IsB(uint32_t t) { return t % 5 == 1; }
bool IsP(uint32_t t) { return t % 5 == 0; }
bool IsSP(uint32_t t) { return t % 5 == 3; }
bool IsI(uint32_t t) { return t % 5 == 2; }
bool IsSI(uint32_t t) { return t % 5 == 4; }

}  // namespace

// Returns 0 for null data, for data too short and for data that does not begin with a start code,
// so callers can treat 0 as a refusal.
int StartCodeLength(const uint8_t* d, int32_t size) {
  if (!d) return 0;
  if (size >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return 4;
  if (size >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return 3;
  return 0;
}

bool H264NalBase::ReadPrefix(const uint8_t* data, int32_t size) {
  const int n = StartCodeLength(data, size);
  // At least one byte must follow the start code, since the NAL header is read from data[n].
  if (!n || size <= n) return false;
  start_code_length = static_cast<uint8_t>(n);
  return ReadNalByte(data[n]);
}

bool H264HdrNU::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!ReadPrefix(data, size)) return false;
  const uint8_t t = nal_unit_type;
  // Accepts types 1 to 15, 19 and 20; the others are refused even behind a proper start code.
  if (t == 0 || (t >= 16 && t <= 18) || t >= 21) return false;
  valid = true;
  return true;
}

bool H264HdrAccessUD::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!ReadPrefix(data, size) || nal_unit_type != 9) return false;
  valid = true;
  return true;
}

bool H264HdrFiller::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!ReadPrefix(data, size) || nal_unit_type != 12) return false;
  valid = true;
  return true;
}

// ---- sequence parameter set

bool H264HdrSeqParSet::Parse(const uint8_t* data, int32_t size) {
  Reset();
  const int n = StartCodeLength(data, size);
  if (!n || size <= n) return false;
  const bool ok = ParseNAL(data + n, size - n);
  // Set after ParseNAL because that method replaces the whole object. The length is recorded even
  // when the parse failed.
  start_code_length = static_cast<uint8_t>(n);
  return ok;
}

bool H264HdrSeqParSet::ParseNAL(const uint8_t* nal, int32_t size) {
  // Assigning a fresh object clears whatever an earlier set left behind, so optional fields absent
  // from this one cannot keep old values. The start code length belongs to the framing, not to the
  // NAL unit, and is carried across.
  const uint8_t scl = start_code_length;
  *this = H264HdrSeqParSet();
  start_code_length = scl;
  if (!nal || size < 2) return false;
  if (!ReadNalByte(nal[0]) || nal_unit_type != 7) return false;
  SPL::BitstreamReader r(nal + 1, size - 1, true);
  if (!ParseBody(r)) return false;
  valid = true;
  return true;
}

// Each coded delta is added to the previous entry modulo 256. Once the result is 0, no further
// deltas are read and the rest of the list repeats the last value. A 0 at the very first entry,
// for example from delta -8 on the initial 8, raises use_default and leaves a flat list of 8.
void H264HdrSeqParSet::ParseScalingList(SPL::BitstreamReader& r, uint16_t* list, int n,
                                        uint8_t* use_default) {
  int last = 8, next = 8;
  const uint8_t* scan = n == 16 ? kZigzag4x4 : kZigzag8x8;
  for (int j = 0; j < n; ++j) {
    if (next != 0) {
      const int delta = r.GetSE();
      next = (last + delta + 256) % 256;
      // The C++ remainder can be negative: last 8 with delta -300 gives -36, which becomes 220.
      if (next < 0) next += 256;
      *use_default = (j == 0 && next == 0);
    }
    list[scan[j]] = static_cast<uint16_t>(next == 0 ? last : next);
    last = list[scan[j]];
    // The list may be half filled here; ParseBody refuses the whole set through its final error
    // test.
    if (r.Error()) return;
  }
}

void H264HdrSeqParSet::ParseHRD(SPL::BitstreamReader& r, H264HRD& h) {
  h.cpb_cnt_minus1 = r.GetUE();
  h.bit_rate_scale = static_cast<uint8_t>(r.GetBits(4));
  h.cpb_size_scale = static_cast<uint8_t>(r.GetBits(4));
  // Every entry is read so that the fields behind the loop stay aligned, but only the first 32 are
  // stored. The error test ends the loop when a damaged count exceeds the data.
  for (uint32_t i = 0; i <= h.cpb_cnt_minus1 && !r.Error(); ++i) {
    // Declarators are evaluated from left to right, which keeps these three reads in bitstream
    // order.
    const uint32_t br = r.GetUE(), cs = r.GetUE(), cbr = r.GetBit();
    if (i < 32) {
      h.bit_rate_value_minus1[i] = br;
      h.cpb_size_value_minus1[i] = cs;
      h.cbr_flag[i] = static_cast<uint8_t>(cbr);
    }
  }
  // The three lengths stored minus one stand for 1 to 32 bits. time_offset_length is stored as it
  // is, and 0 means that the field is absent.
  h.initial_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(r.GetBits(5));
  h.cpb_removal_delay_length_minus1 = static_cast<uint8_t>(r.GetBits(5));
  h.dpb_output_delay_length_minus1 = static_cast<uint8_t>(r.GetBits(5));
  h.time_offset_length = static_cast<uint8_t>(r.GetBits(5));
}

// Reads the fields strictly in stream order, as each flag decides whether the next bits exist at
// all. Range checks that guard array indexes or later read widths return at once; running out of
// data is detected at the end.
bool H264HdrSeqParSet::ParseBody(SPL::BitstreamReader& r) {
  profile_idc = static_cast<uint8_t>(r.GetBits(8));
  constraint_set0_flag = static_cast<uint8_t>(r.GetBit());
  constraint_set1_flag = static_cast<uint8_t>(r.GetBit());
  constraint_set2_flag = static_cast<uint8_t>(r.GetBit());
  constraint_set3_flag = static_cast<uint8_t>(r.GetBit());
  // constraint_set4/5 are defined flags; only the last two bits are reserved.
  constraint_set4_flag = static_cast<uint8_t>(r.GetBit());
  constraint_set5_flag = static_cast<uint8_t>(r.GetBit());
  reserved_zero_2bits = static_cast<uint8_t>(r.GetBits(2));
  if (reserved_zero_2bits) return false;
  level_idc = static_cast<uint8_t>(r.GetBits(8));
  seq_parameter_set_id = r.GetUE();
  if (seq_parameter_set_id >= 32) return false;
  // Only these profiles carry the chroma format, bit depth and scaling matrix fields. Reading them
  // for another profile would shift everything that follows.
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
    case 144: {
      chroma_format_idc = r.GetUE();
      if (chroma_format_idc == 3) separate_colour_plane_flag = static_cast<uint8_t>(r.GetBit());
      bit_depth_luma_minus8 = r.GetUE();
      bit_depth_chroma_minus8 = r.GetUE();
      qpprime_y_zero_transform_bypass_flag = static_cast<uint8_t>(r.GetBit());
      seq_scaling_matrix_present_flag = static_cast<uint8_t>(r.GetBit());
      if (chroma_format_idc > 3 || bit_depth_luma_minus8 > 4 || bit_depth_chroma_minus8 > 4) return false;
      if (seq_scaling_matrix_present_flag) {
        // Lists 0 to 5 are 4x4 and the rest 8x8, so index 7 lands in scaling_list_8x8[1]. Chroma
        // format 3 has six 8x8 lists instead of two.
        const int count = chroma_format_idc == 3 ? 12 : 8;
        for (int i = 0; i < count && !r.Error(); ++i) {
          seq_scaling_list_present_flag[i] = static_cast<uint8_t>(r.GetBit());
          if (!seq_scaling_list_present_flag[i]) continue;
          if (i < 6)
            ParseScalingList(r, scaling_list_4x4[i], 16, &use_default_scaling_matrix[i]);
          else
            ParseScalingList(r, scaling_list_8x8[i - 6], 64, &use_default_scaling_matrix[i]);
        }
      }
      break;
    }
    default:
      break;
  }
  log2_max_frame_num_minus4 = r.GetUE();
  // The slice parser reads frame_num with this value plus 4 bits, so the limit keeps that read
  // within 32 bits.
  if (log2_max_frame_num_minus4 > 28) log2_max_frame_num_minus4 = 28;
  pic_order_cnt_type = r.GetUE();
  if (pic_order_cnt_type > 2) return false;
  if (pic_order_cnt_type == 0) {
    log2_max_pic_order_cnt_lsb_minus4 = r.GetUE();
    if (log2_max_pic_order_cnt_lsb_minus4 > 12) return false;  // keeps the slice's u(v) within 16 bits
  } else if (pic_order_cnt_type == 1) {
    delta_pic_order_always_zero_flag = static_cast<uint8_t>(r.GetBit());
    offset_for_non_ref_pic = r.GetSE();
    offset_for_top_to_bottom_field = r.GetSE();
    num_ref_frames_in_pic_order_cnt_cycle = r.GetUE();
    // Entries past 128 are read but not stored, to keep the bit position right without overrunning
    // the array.
    for (uint32_t i = 0; i < num_ref_frames_in_pic_order_cnt_cycle && !r.Error(); ++i) {
      const int32_t v = r.GetSE();
      if (i < 128) offset_for_ref_frame[i] = v;
    }
  }
  max_num_ref_frames = r.GetUE();
  gaps_in_frame_num_value_allowed_flag = static_cast<uint8_t>(r.GetBit());
  pic_width_in_mbs_minus1 = r.GetUE();
  pic_height_in_map_units_minus1 = r.GetUE();
  frame_mbs_only_flag = static_cast<uint8_t>(r.GetBit());
  // This flag exists only when field coding is possible.
  if (!frame_mbs_only_flag) mb_adaptive_frame_field_flag = static_cast<uint8_t>(r.GetBit());
  direct_8x8_inference_flag = static_cast<uint8_t>(r.GetBit());
  frame_cropping_flag = static_cast<uint8_t>(r.GetBit());
  if (frame_cropping_flag) {
    frame_crop_left_offset = r.GetUE();
    frame_crop_right_offset = r.GetUE();
    frame_crop_top_offset = r.GetUE();
    frame_crop_bottom_offset = r.GetUE();
    // A crop that takes the whole picture or more is malformed: the size would wrap around.
    const uint64_t sub_w =
        (chroma_format_idc == 1 || chroma_format_idc == 2) && !separate_colour_plane_flag ? 2 : 1;
    const uint64_t sub_h = chroma_format_idc == 1 && !separate_colour_plane_flag ? 2 : 1;
    const bool mono = chroma_format_idc == 0 || separate_colour_plane_flag;
    // Crop offsets count chroma-aligned units, and vertical units double when fields are allowed.
    // With 34 map units, frame_mbs_only_flag 0 and 4:2:0, the coded height is 34 * 16 * 2 = 1088
    // and unit_y is 4, so a bottom offset of 2 leaves 1080.
    const uint64_t unit_x = mono ? 1 : sub_w, unit_y = (mono ? 1 : sub_h) * (2 - frame_mbs_only_flag);
    // The sums are formed in 64 bits because two large 32-bit offsets could wrap and slip below
    // the limit.
    const uint64_t width = (uint64_t(pic_width_in_mbs_minus1) + 1) * 16;
    const uint64_t height = (uint64_t(pic_height_in_map_units_minus1) + 1) * 16 * (2 - frame_mbs_only_flag);
    if (unit_x * (uint64_t(frame_crop_left_offset) + frame_crop_right_offset) >= width ||
        unit_y * (uint64_t(frame_crop_top_offset) + frame_crop_bottom_offset) >= height)
      return false;
  }
  vui_parameters_present_flag = static_cast<uint8_t>(r.GetBit());
  if (vui_parameters_present_flag) {
    aspect_ratio_info_present_flag = static_cast<uint8_t>(r.GetBit());
    if (aspect_ratio_info_present_flag) {
      aspect_ratio_idc = static_cast<uint8_t>(r.GetBits(8));
      // Value 255 means that the ratio is written out as two 16-bit numbers; other values are
      // table indexes without further data.
      if (aspect_ratio_idc == 255) {
        sar_width = static_cast<uint16_t>(r.GetBits(16));
        sar_height = static_cast<uint16_t>(r.GetBits(16));
      }
    }
    overscan_info_present_flag = static_cast<uint8_t>(r.GetBit());
    if (overscan_info_present_flag) overscan_appropriate_flag = static_cast<uint8_t>(r.GetBit());
    video_signal_type_present_flag = static_cast<uint8_t>(r.GetBit());
    if (video_signal_type_present_flag) {
      video_format = static_cast<uint8_t>(r.GetBits(3));
      video_full_range_flag = static_cast<uint8_t>(r.GetBit());
      colour_description_present_flag = static_cast<uint8_t>(r.GetBit());
      if (colour_description_present_flag) {
        colour_primaries = static_cast<uint8_t>(r.GetBits(8));
        transfer_characteristics = static_cast<uint8_t>(r.GetBits(8));
        matrix_coefficients = static_cast<uint8_t>(r.GetBits(8));
      }
    }
    chroma_loc_info_present_flag = static_cast<uint8_t>(r.GetBit());
    if (chroma_loc_info_present_flag) {
      chroma_sample_loc_type_top_field = r.GetUE();
      chroma_sample_loc_type_bottom_field = r.GetUE();
    }
    timing_info_present_flag = static_cast<uint8_t>(r.GetBit());
    if (timing_info_present_flag) {
      num_units_in_tick = r.GetBits(32);
      time_scale = r.GetBits(32);
      fixed_frame_rate_flag = static_cast<uint8_t>(r.GetBit());
    }
    nal_hrd_parameters_present_flag = static_cast<uint8_t>(r.GetBit());
    if (nal_hrd_parameters_present_flag) ParseHRD(r, nal_hrd);
    vcl_hrd_parameters_present_flag = static_cast<uint8_t>(r.GetBit());
    if (vcl_hrd_parameters_present_flag) ParseHRD(r, vcl_hrd);
    // The low delay flag is present once if either HRD block is, not once for each block.
    if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag)
      low_delay_hrd_flag = static_cast<uint8_t>(r.GetBit());
    pic_struct_present_flag = static_cast<uint8_t>(r.GetBit());
    bitstream_restriction_flag = static_cast<uint8_t>(r.GetBit());
    if (bitstream_restriction_flag) {
      motion_vectors_over_pic_boundaries_flag = static_cast<uint8_t>(r.GetBit());
      max_bytes_per_pic_denom = r.GetUE();
      max_bits_per_mb_denom = r.GetUE();
      log2_max_mv_length_horizontal = r.GetUE();
      log2_max_mv_length_vertical = r.GetUE();
      max_num_reorder_frames = r.GetUE();
      max_dec_frame_buffering = r.GetUE();
    }
  }
  // The reads above are not checked one by one, so a set cut short is refused here.
  return !r.Error();
}

// Expects a set that parsed successfully: ParseBody has refused crops that reach the coded width.
// For 4:2:0 with 120 macroblocks and no crop the result is 1920.
uint32_t H264HdrSeqParSet::Width() const {
  const uint32_t sub_w =
      (chroma_format_idc == 1 || chroma_format_idc == 2) && !separate_colour_plane_flag ? 2 : 1;
  const uint32_t crop_unit = chroma_format_idc == 0 || separate_colour_plane_flag ? 1 : sub_w;
  return (pic_width_in_mbs_minus1 + 1) * 16 - crop_unit * (frame_crop_left_offset + frame_crop_right_offset);
}

uint32_t H264HdrSeqParSet::Height() const {
  const uint32_t sub_h = chroma_format_idc == 1 && !separate_colour_plane_flag ? 2 : 1;
  // Uses the same units as the crop check in ParseBody; the two have to change together. With 68
  // map units, frames only, 4:2:0 and a bottom offset of 4, the result is 1088 - 2 * 4 = 1080.
  const uint32_t crop_unit =
      (chroma_format_idc == 0 || separate_colour_plane_flag ? 1 : sub_h) * (2 - frame_mbs_only_flag);
  return (pic_height_in_map_units_minus1 + 1) * 16 * (2 - frame_mbs_only_flag) -
         crop_unit * (frame_crop_top_offset + frame_crop_bottom_offset);
}

// ---- picture parameter set

bool H264HdrPictParSet::Parse(const uint8_t* data, int32_t size) {
  Reset();
  const int n = StartCodeLength(data, size);
  if (!n || size <= n) return false;
  const bool ok = ParseNAL(data + n, size - n);
  start_code_length = static_cast<uint8_t>(n);
  return ok;
}

// Needs no sequence parameter set. The slice group maps are walked only to reach the fields behind
// them, and whatever follows redundant_pic_cnt_present_flag is left unread.
bool H264HdrPictParSet::ParseNAL(const uint8_t* nal, int32_t size) {
  const uint8_t scl = start_code_length;
  *this = H264HdrPictParSet();
  start_code_length = scl;
  if (!nal || size < 2) return false;
  if (!ReadNalByte(nal[0]) || nal_unit_type != 8) return false;
  SPL::BitstreamReader r(nal + 1, size - 1, true);
  pic_parameter_set_id = r.GetUE();
  seq_parameter_set_id = r.GetUE();
  entropy_coding_mode_flag = static_cast<uint8_t>(r.GetBit());
  bottom_field_pic_order_in_frame_present_flag = static_cast<uint8_t>(r.GetBit());
  num_slice_groups_minus1 = r.GetUE();
  // Allows at most eight slice groups, which also bounds the loops and the shift below.
  if (num_slice_groups_minus1 > 7) return false;
  if (num_slice_groups_minus1 > 0) {
    slice_group_map_type = r.GetUE();
    if (slice_group_map_type == 0) {
      // One run length for each group, hence the inclusive bound.
      for (uint32_t i = 0; i <= num_slice_groups_minus1 && !r.Error(); ++i) r.GetUE();
    } else if (slice_group_map_type == 2) {
      // One corner pair for each group except the last, hence the exclusive bound.
      for (uint32_t i = 0; i < num_slice_groups_minus1 && !r.Error(); ++i) {
        r.GetUE();
        r.GetUE();
      }
    } else if (slice_group_map_type >= 3 && slice_group_map_type <= 5) {
      slice_group_change_direction_flag = static_cast<uint8_t>(r.GetBit());
      slice_group_change_rate_minus1 = r.GetUE();
    } else if (slice_group_map_type == 6) {
      pic_size_in_map_units_minus1 = r.GetUE();
      // Finds the smallest width that can number all groups: five groups need 3 bits, as 4 < 5 <=
      // 8.
      int bits = 0;
      while ((1u << bits) < num_slice_groups_minus1 + 1) ++bits;
      // The count comes straight from the stream and may be huge; the error test stops the loop
      // once the data is used up.
      for (uint32_t i = 0; i <= pic_size_in_map_units_minus1 && !r.Error(); ++i) r.GetBits(bits);
    }
  }
  num_ref_idx_l0_default_active_minus1 = r.GetUE();
  num_ref_idx_l1_default_active_minus1 = r.GetUE();
  weighted_pred_flag = static_cast<uint8_t>(r.GetBit());
  weighted_bipred_idc = static_cast<uint8_t>(r.GetBits(2));
  pic_init_qp_minus26 = r.GetSE();
  pic_init_qs_minus26 = r.GetSE();
  chroma_qp_index_offset = r.GetSE();
  deblocking_filter_control_present_flag = static_cast<uint8_t>(r.GetBit());
  constrained_intra_pred_flag = static_cast<uint8_t>(r.GetBit());
  redundant_pic_cnt_present_flag = static_cast<uint8_t>(r.GetBit());
  if (r.Error()) return false;
  valid = true;
  return true;
}

// ---- slice header

bool H264HdrSlice::Parse(const uint8_t* data, int32_t size, const H264HdrSeqParSet& sps,
                         const H264HdrPictParSet& pps) {
  Reset();
  const int n = StartCodeLength(data, size);
  // Asks for the NAL header byte and at least one byte of slice data.
  if (!n || size <= n + 1) return false;
  start_code_length = static_cast<uint8_t>(n);
  if (!ReadNalByte(data[n]) || (nal_unit_type != 1 && nal_unit_type != 5)) return false;
  // Both sets must be valid because ParseBody takes field widths and presence flags from them
  // without checking again.
  if (!sps.IsValid() || !pps.IsValid()) return false;
  SPL::BitstreamReader r(data + n + 1, size - n - 1, true);
  if (!ParseBody(r, sps, pps) || r.Error()) return false;
  valid = true;
  return true;
}

bool H264HdrSlice::ParseNAL(const uint8_t* nal, int32_t size, const H264HdrSeqParSet& sps,
                            const H264HdrPictParSet& pps) {
  Reset();
  if (!nal || size < 2) return false;
  if (!ReadNalByte(nal[0]) || (nal_unit_type != 1 && nal_unit_type != 5)) return false;
  if (!sps.IsValid() || !pps.IsValid()) return false;
  SPL::BitstreamReader r(nal + 1, size - 1, true);
  if (!ParseBody(r, sps, pps)) return false;
  valid = true;
  return true;
}

// Every optional field hangs on the parameter sets, the NAL type or the slice type, so one wrong
// condition misplaces all later fields. Loops driven by the stream have a limit on rounds or on
// remaining bits.
bool H264HdrSlice::ParseBody(SPL::BitstreamReader& r, const H264HdrSeqParSet& sps,
                             const H264HdrPictParSet& pps) {
  first_mb_in_slice = r.GetUE();
  slice_type = r.GetUE();
  if (slice_type > 9) return false;
  pic_parameter_set_id = r.GetUE();
  // The width depends on the sequence set: a stored 0 means 4 bits, the limit of 28 means 32.
  frame_num = r.GetBits(static_cast<int>(sps.log2_max_frame_num_minus4) + 4);
  field_pic_flag = bottom_field_flag = 0;
  if (!sps.frame_mbs_only_flag) {
    field_pic_flag = static_cast<uint8_t>(r.GetBit());
    if (field_pic_flag) bottom_field_flag = static_cast<uint8_t>(r.GetBit());
  }
  idr_pic_id = nal_unit_type == 5 ? r.GetUE() : 0;
  delta_pic_order_cnt_bottom = 0;
  delta_pic_order_cnt[0] = delta_pic_order_cnt[1] = 0;
  if (sps.pic_order_cnt_type == 0) {
    pic_order_cnt_lsb = r.GetBits(static_cast<int>(sps.log2_max_pic_order_cnt_lsb_minus4) + 4);
    // The bottom field needs its own delta only when the picture is a whole frame.
    if (pps.bottom_field_pic_order_in_frame_present_flag && !field_pic_flag)
      delta_pic_order_cnt_bottom = r.GetSE();
  }
  if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    delta_pic_order_cnt[0] = r.GetSE();
    if (pps.bottom_field_pic_order_in_frame_present_flag && !field_pic_flag)
      delta_pic_order_cnt[1] = r.GetSE();
  }
  if (pps.redundant_pic_cnt_present_flag) redundant_pic_cnt = r.GetUE();
  if (IsB(slice_type)) direct_spatial_mv_pred_flag = static_cast<uint8_t>(r.GetBit());
  num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
  num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
  if (IsP(slice_type) || IsSP(slice_type) || IsB(slice_type)) {
    num_ref_idx_active_override_flag = static_cast<uint8_t>(r.GetBit());
    if (num_ref_idx_active_override_flag) {
      num_ref_idx_l0_active_minus1 = r.GetUE();
      if (IsB(slice_type)) num_ref_idx_l1_active_minus1 = r.GetUE();
    }
  }
  // The limit of 32 entries bounds the weight table loops further down.
  if (num_ref_idx_l0_active_minus1 > 31 || num_ref_idx_l1_active_minus1 > 31) return false;
  // ref_pic_list_modification()
  auto modification = [&](uint8_t& flag) -> bool {
    flag = static_cast<uint8_t>(r.GetBit());
    if (!flag) return true;
    // Commands repeat until idc 3, and the fields keep only the values of the last ones read. A
    // list without a terminator fails on the remaining bits or after 100 rounds.
    for (int guard = 0; guard < 100; ++guard) {
      if (r.BitsLeft() < 4) return false;
      modification_of_pic_nums_idc = r.GetUE();
      if (modification_of_pic_nums_idc == 3) return true;
      if (modification_of_pic_nums_idc == 0 || modification_of_pic_nums_idc == 1)
        abs_diff_pic_num_minus1 = r.GetUE();
      else if (modification_of_pic_nums_idc == 2)
        long_term_pic_num = r.GetUE();
      else
        return false;
    }
    return false;
  };
  if (!IsI(slice_type) && !IsSI(slice_type)) {
    if (!modification(ref_pic_list_modification_flag_l0)) return false;
    if (IsB(slice_type) && !modification(ref_pic_list_modification_flag_l1)) return false;
  }
  // pred_weight_table()
  if ((pps.weighted_pred_flag && (IsP(slice_type) || IsSP(slice_type))) ||
      (pps.weighted_bipred_idc == 1 && IsB(slice_type))) {
    luma_log2_weight_denom = r.GetUE();
    chroma_log2_weight_denom = r.GetUE();
    auto table = [&](uint32_t count) -> bool {
      // The count is stored minus one, hence the inclusive bound. The weights themselves are
      // dropped, as they are read only to reach the marking and quantiser fields.
      for (uint32_t i = 0; i <= count; ++i) {
        if (r.BitsLeft() < 4) return false;
        if (r.GetBit()) {
          r.GetSE();
          r.GetSE();
        }
        if (r.GetBit()) {
          for (int j = 0; j < 2; ++j) {
            r.GetSE();
            r.GetSE();
          }
        }
      }
      return true;
    };
    if (!table(num_ref_idx_l0_active_minus1)) return false;
    if (IsB(slice_type)) {
      if (r.BitsLeft() < 4) return false;
      if (!table(num_ref_idx_l1_active_minus1)) return false;
    }
  }
  // dec_ref_pic_marking()
  if (nal_ref_idc) {
    // An IDR picture has two plain flags here, other reference pictures an optional command list.
    if (nal_unit_type == 5) {
      no_output_of_prior_pics_flag = static_cast<uint8_t>(r.GetBit());
      long_term_reference_flag = static_cast<uint8_t>(r.GetBit());
    } else {
      adaptive_ref_pic_marking_mode_flag = static_cast<uint8_t>(r.GetBit());
      if (adaptive_ref_pic_marking_mode_flag) {
        for (int guard = 0;; ++guard) {
          // Limits a list that never reaches the terminating 0 to 67 rounds.
          if (guard > 66 || r.BitsLeft() < 4) return false;
          const uint32_t op = r.GetUE();
          if (op == 0) break;
          // Operation 3 takes two values, here and two lines below. Operations 1, 2, 4 and 6 take
          // one, and 5 takes none but is remembered in mmco5.
          if (op == 1 || op == 3) r.GetUE();
          if (op == 2) r.GetUE();
          if (op == 3 || op == 6) r.GetUE();
          if (op == 4) r.GetUE();
          if (op == 5) mmco5 = 1;
          if (op > 6) return false;
        }
      }
    }
  }
  // Present only with CABAC coding and in slices that use prediction from other pictures.
  if (pps.entropy_coding_mode_flag && !IsI(slice_type) && !IsSI(slice_type)) cabac_init_idc = r.GetUE();
  slice_qp_delta = r.GetSE();
  if (IsSP(slice_type) || IsSI(slice_type)) {
    if (IsSP(slice_type)) sp_for_switch_flag = static_cast<uint8_t>(r.GetBit());
    slice_qs_delta = r.GetSE();
  }
  if (pps.deblocking_filter_control_present_flag) {
    disable_deblocking_filter_idc = r.GetUE();
    // With idc 1 the filter is off and no offsets are coded.
    if (disable_deblocking_filter_idc != 1) {
      slice_alpha_c0_offset_div2 = r.GetSE();
      slice_beta_offset_div2 = r.GetSE();
    }
  }
  return true;
}

// ---- SEI

bool H264HdrSEI::Parse(const uint8_t* data, int32_t size, const H264HdrSeqParSet& sps) {
  Reset();
  if (!ReadPrefix(data, size) || nal_unit_type != 6) return false;
  const uint8_t* in = data + start_code_length + 1;
  const int32_t in_size = size - start_code_length - 1;
  // Copy the RBSP into the work area without emulation bytes; only the bytes written are walked.
  uint8_t work[kWorkArea];
  int32_t written = 0;
  int zeros = 0;
  // A message area larger than kWorkArea is cut there, and the walk below copes with the cut.
  for (int32_t i = 0; i < in_size && written < kWorkArea; ++i) {
    const uint8_t b = in[i];
    // After two zeros a 3 is only an escape: 00 00 03 01 becomes 00 00 01. Resetting the zero
    // count keeps that 1 from being taken for a start code.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    if (zeros >= 2 && b == 1) {  // next start code: the zeros belong to it
      written -= 2;
      break;
    }
    work[written++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (written < 0) written = 0;
  int32_t pos = 0;
  while (pos < written) {
    const uint8_t type = work[pos++];
    // 0x80 in the place of a type is the stop bit with its padding, so no message follows.
    if (type == 0x80) break;
    int32_t psize = 0;
    // Sizes above 254 are coded as a run of FF bytes plus a last byte: FF 0A means 255 + 10 = 265.
    while (pos < written && work[pos] == 0xFF) {
      psize += 255;
      ++pos;
    }
    if (pos >= written) break;
    psize += work[pos++];
    if (psize == 0) break;
    if (psize > size) return false;  // larger than the whole NAL unit
    if (type >= 36) return true;     // recognised, but not walked further
    const int32_t avail = written - pos;
    // The reader gets only bytes that were really copied, even when the declared size reaches
    // further.
    const int32_t n = psize < avail ? psize : avail;
    if (type == 0 || type == 1) {
      SPL::BitstreamReader r(work + pos, n);
      // These two types are listed only when they decode, so their presence in payload_types means
      // that the matching structure is filled.
      if (type == 0 ? ParseBufferingPeriod(r, sps) : ParsePicTiming(r, sps)) payload_types.push_back(type);
    } else {
      payload_types.push_back(type);
    }
    // Moves by the declared size, whatever the decoder consumed. Passing the end of the copied
    // bytes simply ends the loop.
    pos += psize;
  }
  valid = true;
  return true;
}

bool H264HdrSEI::ParseBufferingPeriod(SPL::BitstreamReader& r, const H264HdrSeqParSet& sps) {
  // Collected in a local object and assigned only on success, so a failed message does not leave
  // half a result. ParsePicTiming works the same way.
  BufferingPeriod bp;
  bp.seq_parameter_set_id = r.GetUE();
  if (sps.nal_hrd_parameters_present_flag) {
    bp.nal_count = sps.nal_hrd.cpb_cnt_minus1 + 1;
    // ParseHRD keeps the coded count even when it stores only 32 entries, so larger counts are
    // refused before the arrays are indexed.
    if (bp.nal_count > 32) return false;
    // The field width comes from the HRD block of the sequence set and is 1 to 32 bits.
    const int len = sps.nal_hrd.initial_cpb_removal_delay_length_minus1 + 1;
    for (uint32_t i = 0; i < bp.nal_count; ++i) {
      bp.nal_delay[i] = r.GetBits(len);
      bp.nal_offset[i] = r.GetBits(len);
    }
  }
  if (sps.vcl_hrd_parameters_present_flag) {
    bp.vcl_count = sps.vcl_hrd.cpb_cnt_minus1 + 1;
    if (bp.vcl_count > 32) return false;
    const int len = sps.vcl_hrd.initial_cpb_removal_delay_length_minus1 + 1;
    for (uint32_t i = 0; i < bp.vcl_count; ++i) {
      bp.vcl_delay[i] = r.GetBits(len);
      bp.vcl_offset[i] = r.GetBits(len);
    }
  }
  if (r.Error()) return false;
  bp.valid = true;
  buffering_period = bp;
  return true;
}

bool H264HdrSEI::ParsePicTiming(SPL::BitstreamReader& r, const H264HdrSeqParSet& sps) {
  // Picture timing is decoded only when the sequence set also has timing information.
  if (!sps.IsValid() || !sps.timing_info_present_flag) return false;
  PicTiming pt;
  if (sps.nal_hrd_parameters_present_flag || sps.vcl_hrd_parameters_present_flag) {
    // When both HRD blocks are present, the NAL one supplies the lengths.
    const H264HRD& h = sps.nal_hrd_parameters_present_flag ? sps.nal_hrd : sps.vcl_hrd;
    pt.cpb_removal_delay = r.GetBits(h.cpb_removal_delay_length_minus1 + 1);
    pt.dpb_output_delay = r.GetBits(h.dpb_output_delay_length_minus1 + 1);
  }
  if (sps.pic_struct_present_flag) {
    // Both tables are indexed by pic_struct 0 to 8. Value 5 means three clock timestamps and a
    // duration of 1.5 frames.
    static const uint8_t kNumClockTS[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
    static const float kFactor[9] = {1, 1, 1, 1, 1, 1.5f, 1.5f, 2, 3};
    pt.pic_struct = static_cast<uint8_t>(r.GetBits(4));
    pt.NumClockTS = pt.pic_struct <= 8 ? kNumClockTS[pt.pic_struct] : 0;
    pt.frame_duration_factor = pt.pic_struct <= 8 ? kFactor[pt.pic_struct] : 1.0f;
    // Values above 8 got a count of 0 and are refused here.
    if (pt.NumClockTS == 0) return false;
    const H264HRD& h = sps.nal_hrd_parameters_present_flag ? sps.nal_hrd : sps.vcl_hrd;
    for (int i = 0; i < pt.NumClockTS; ++i) {
      H264ClockTimestamp& c = pt.clock[i];
      c.clock_timestamp_flag = static_cast<uint8_t>(r.GetBit());
      // A timestamp that is not present occupies just this one bit.
      if (!c.clock_timestamp_flag) continue;
      c.ct_type = static_cast<uint8_t>(r.GetBits(2));
      c.nuit_field_based_flag = static_cast<uint8_t>(r.GetBit());
      c.counting_type = static_cast<uint8_t>(r.GetBits(5));
      c.full_timestamp_flag = static_cast<uint8_t>(r.GetBit());
      c.discontinuity_flag = static_cast<uint8_t>(r.GetBit());
      c.cnt_dropped_flag = static_cast<uint8_t>(r.GetBit());
      c.n_frames = static_cast<uint8_t>(r.GetBits(8));
      if (c.full_timestamp_flag) {
        c.seconds_value = static_cast<uint8_t>(r.GetBits(6));
        c.minutes_value = static_cast<uint8_t>(r.GetBits(6));
        c.hours_value = static_cast<uint8_t>(r.GetBits(5));
      } else {
        // In the short form the parts nest: minutes can follow only seconds, and hours only
        // minutes.
        c.seconds_flag = static_cast<uint8_t>(r.GetBit());
        if (c.seconds_flag) {
          c.seconds_value = static_cast<uint8_t>(r.GetBits(6));
          c.minutes_flag = static_cast<uint8_t>(r.GetBit());
          if (c.minutes_flag) {
            c.minutes_value = static_cast<uint8_t>(r.GetBits(6));
            c.hours_flag = static_cast<uint8_t>(r.GetBit());
            if (c.hours_flag) c.hours_value = static_cast<uint8_t>(r.GetBits(5));
          }
        }
      }
      if (h.time_offset_length > 0) c.time_offset = static_cast<int32_t>(r.GetBits(h.time_offset_length));
    }
  }
  if (r.Error()) return false;
  pt.valid = true;
  pic_timing = pt;
  return true;
}

// ---- consumer, stream, length-prefixed processor

SPL::BaseEvent* H264ParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (sps.IsValid() && pps.IsValid() && slice.Parse(data, size, sps, pps)) {
    ev_slice_.Set(&slice, position, data, size, false, false);
    return &ev_slice_;
  }
  if (sps.IsValid() && sei.Parse(data, size, sps)) {
    ev_sei_.Set(&sei, position, data, size, false, false);
    return &ev_sei_;
  }
  if (aud.Parse(data, size)) {
    ev_aud_.Set(&aud, position, data, size, false, false);
    return &ev_aud_;
  }
  // Parsed into a temporary so that a damaged set or another unit type does not destroy the set in
  // use. The picture set below is handled alike.
  if (tmp_sps_.Parse(data, size)) {
    sps = tmp_sps_;
    ev_sps_.Set(&sps, position, data, size, false, false);
    return &ev_sps_;
  }
  if (tmp_pps_.Parse(data, size)) {
    pps = tmp_pps_;
    ev_pps_.Set(&pps, position, data, size, false, false);
    return &ev_pps_;
  }
  // A local object takes the attempt, which leaves the filler member untouched unless the unit
  // matches.
  H264HdrFiller f;
  if (f.Parse(data, size)) {
    filler.valid = true;
    filler.start_code_length = f.start_code_length;
    filler.nal_ref_idc = f.nal_ref_idc;
    filler.nal_unit_type = f.nal_unit_type;
    ev_filler_.Set(&filler, position, data, size, false, false);
    return &ev_filler_;
  }
  return nullptr;
}

// Counterpart of CreateEvent for units without a start code: nal points at the NAL header byte.
// Filler and other unhandled types give null.
SPL::BaseEvent* H264ParserConsumer::CreateEventNALU(int64_t position, const uint8_t* nal, int32_t size) {
  if (sps.IsValid() && pps.IsValid() && slice.ParseNAL(nal, size, sps, pps)) {
    ev_slice_.Set(&slice, position, nal, size, false, false);
    return &ev_slice_;
  }
  if (tmp_sps_.ParseNAL(nal, size)) {
    sps = tmp_sps_;
    ev_sps_.Set(&sps, position, nal, size, false, false);
    return &ev_sps_;
  }
  if (tmp_pps_.ParseNAL(nal, size)) {
    pps = tmp_pps_;
    ev_pps_.Set(&pps, position, nal, size, false, false);
    return &ev_pps_;
  }
  // Delimiters and SEI are reported by type alone: they mark where an access unit begins.
  if (size >= 1 && !(nal[0] & 0x80)) {
    // The low five bits hold the type and the two above them nal_ref_idc: 0x67 splits into type 7
    // and 3.
    const uint8_t t = nal[0] & 31;
    if (t == 9) {
      aud.Reset();
      aud.nal_ref_idc = (nal[0] >> 5) & 3;
      aud.nal_unit_type = t;
      aud.valid = true;
      ev_aud_.Set(&aud, position, nal, size, false, false);
      return &ev_aud_;
    }
    if (t == 6) {
      sei.Reset();
      sei.nal_unit_type = t;
      // Valid here means only that the unit was recognised; no messages have been decoded.
      sei.valid = true;
      ev_sei_.Set(&sei, position, nal, size, false, false);
      return &ev_sei_;
    }
  }
  return nullptr;
}

// The type of the header inside the event decides the state; a foreign event returns false without
// being announced.
bool H264Stream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  E_H264StreamState s;
  uint8_t scl = 0;
  if (auto* a = dynamic_cast<SPL::BaseEventParser<H264HdrSeqParSet>*>(e)) {
    s = H264_SPS;
    scl = a->GetHeader()->start_code_length;
  } else if (auto* b = dynamic_cast<SPL::BaseEventParser<H264HdrPictParSet>*>(e)) {
    s = H264_PPS;
    scl = b->GetHeader()->start_code_length;
  } else if (auto* c = dynamic_cast<SPL::BaseEventParser<H264HdrSEI>*>(e)) {
    s = H264_SEI;
    scl = c->GetHeader()->start_code_length;
  } else if (auto* d = dynamic_cast<SPL::BaseEventParser<H264HdrSlice>*>(e)) {
    s = H264_SLICE;
    scl = d->GetHeader()->start_code_length;
  } else if (auto* f = dynamic_cast<SPL::BaseEventParser<H264HdrAccessUD>*>(e)) {
    s = H264_AUD;
    scl = f->GetHeader()->start_code_length;
  } else if (auto* g = dynamic_cast<SPL::BaseEventParser<H264HdrFiller>*>(e)) {
    s = H264_FILLER;
    scl = g->GetHeader()->start_code_length;
  } else {
    return false;
  }
  Announce(s, e);
  // Skips just the start code and not the unit, so the search goes on inside the unit until the
  // next start code.
  if (skip) skip->skip = scl;
  return true;
}

// Collects input in buffer_ and hands over each complete unit. State kept between calls is the
// unfinished unit, the sync flag and the number of tail bytes still to drop.
bool H264ParserProcessorNALU::ProcessData(int64_t position, const uint8_t* data, int32_t size,
                                          bool discontinuity, bool unit_start) {
  if (buffer_.GetCapacity() != kCapacity) {
    buffer_.Reset();
    buffer_.Allocate(kCapacity);
  }
  if (size < 1 || !data) return true;
  // Bytes held from before the gap cannot be joined with new ones, and a pending drop no longer
  // matches the data.
  if (discontinuity) {
    buffer_.Reset();
    pending_drop_ = 0;
    synced_ = false;
  }
  offset_ = 0;
  // Data that does not start a unit is refused until a unit start has been seen; after that a
  // piece that begins exactly at a unit boundary continues the stream.
  if (unit_start) synced_ = true;
  if (!synced_) return false;
  if (!AppendWithDrop(position, data, size)) return true;
  // The length prefix needs four bytes; a shorter rest waits for the next call.
  while (buffer_.GetSize() >= 4) {
    const uint8_t* p = buffer_.GetData();
    const int32_t held = buffer_.GetSize();
    // Big-endian: 00 00 00 05 means five bytes, so the unit takes nine with its prefix.
    const uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    // A length that cannot advance (or wraps) ends this buffer.
    if (len > 0x7FFFFFF0u) {
      buffer_.Reset();
      synced_ = false;
      break;
    }
    const int64_t unit = int64_t(len) + 4;
    // A unit cut by the end of this piece waits for the rest when the buffer can hold it, so that
    // units split across packets are not lost; only a longer one is reported cut and its tail dropped.
    if (unit > held && unit <= kCapacity) break;
    const int64_t pos = buffer_.MapOffset(0);
    // The size passed on is the smaller of the declared and the held length, so a cut unit is
    // never read past the buffer.
    if (SPL::BaseEvent* ev = consumer_.CreateEventNALU(
            pos, p + 4, held - 4 < static_cast<int32_t>(len) ? held - 4 : static_cast<int32_t>(len))) {
      SPL::SkipInfo& o = skip_;
      static_cast<SPL::BaseEventConsumer&>(stream_).ProcessEvent(ev, &o);
      // The skip is cleared because the length prefix, not the event, decides how far to move.
      o.skip = 0;
    }
    if (unit > held) {
      // Reached only by units longer than the buffer. The missing bytes are remembered so that the
      // tail in later input is not taken for a length prefix.
      pending_drop_ = static_cast<int32_t>(unit - held);
      buffer_.Reset();
      break;
    }
    // Also moves on for a zero length, which removes the four prefix bytes alone.
    buffer_.Drop(static_cast<int32_t>(unit));
    offset_ += unit;
  }
  if (buffer_.GetSize() > 0 && buffer_.GetSize() < 4) {
    // A partial length prefix stays for the next buffer.
  }
  return true;
}

}  // namespace SPL_H264
