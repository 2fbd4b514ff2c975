/*
 * Turns engine settings into H.264 parameter sets and serialises those sets, slice headers, SEI
 * messages, delimiters and filler into NAL units. The setup functions fill plain structs, the
 * write functions emit them as unescaped bits, and nal_wrap adds the start code, header byte and
 * emulation prevention bytes. sps_setup and pps_setup have to run before slice headers or SEI are
 * written, because these take field widths and presence flags from the stored SPS and PPS. The
 * parameter set and delimiter writers reset their bit writer first, while slice headers, filler
 * and SEI append to what it already holds. Time codes are derived from field counts, either for
 * picture timing SEI or for the fixed-size user data section of the intra classes.
 */
#include "avc_control/headers.h"
#include "avc_control/hrd_units.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "avc_control/quant.h"

namespace {

// Both scans map a coding position to a raster index. In the 4x4 scan, position 2 holds 4, which
// is row 1, column 0.
const int zigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const int zigzag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                           12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                           35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                           58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// H.264 Table E-1, indexes 1..13.
const int sar_table[14][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
                              {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}};

// The zero test is needed because __builtin_clz is undefined for 0. 256 gives 9, and 255 gives 8.
int bit_length(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// These profiles carry the chroma format, bit depth and scaling matrix fields in the SPS.
// sps_write and pps_setup must agree on the set, or the extra PPS fields would not match the
// profile that was sent.
bool high_profile(int p) { return p == 100 || p == 110 || p == 122 || p == 144 || p == 244; }

// Describes a single delivery schedule: cpb_cnt_minus1 stays 0 from the memset, so the loop in
// hrd_write runs once. Scale, shift and carried value are all computed from the same setting pair
// and must stay consistent, since a decoder rebuilds the rate and size from scale and value alone.
void hrd_setup(avc_hrd* h, const avc_engine_settings* s) {
  std::memset(h, 0, sizeof(*h));
  h->present = 1;
  h->bit_rate_scale = hrd_rate_scale(s->bit_rate_scale, s->HssRate);
  h->cpb_size_scale = hrd_size_scale(s->cpb_size_scale, s->CpbSize);
  const int rate_shift = hrd_rate_shift(s->bit_rate_scale, s->HssRate);
  const int size_shift = hrd_size_shift(s->cpb_size_scale, s->CpbSize);
  h->bit_rate_value_minus1 = uint32_t((hrd_carried_rate(s->bit_rate_scale, s->HssRate) >> rate_shift) - 1);
  h->cpb_size_value_minus1 = uint32_t((hrd_carried_size(s->cpb_size_scale, s->CpbSize) >> size_shift) - 1);
  h->cbr_flag = s->RCMode == 2;
  // Lengths are stored minus one, so the initial delay takes 32 bits and the other two delays 18
  // bits each. The buffering period and picture timing payloads read their widths from here, so a
  // change alters those messages too.
  h->initial_cpb_removal_delay_length_minus1 = 31;
  h->cpb_removal_delay_length_minus1 = 17;
  h->dpb_output_delay_length_minus1 = 17;
  // A length of 0 drops the time offset from each clock timestamp in payload_pic_timing.
  h->time_offset_length = s->VideoType == 16 ? 0 : 24;
}

void hrd_write(bit_writer* w, const avc_hrd& h) {
  bs_put_ue(uint32_t(h.cpb_cnt_minus1), w);
  bs_put_bits(4, w, uint32_t(h.bit_rate_scale));
  bs_put_bits(4, w, uint32_t(h.cpb_size_scale));
  for (int i = 0; i <= h.cpb_cnt_minus1; ++i) {
    bs_put_ue(h.bit_rate_value_minus1, w);
    bs_put_ue(h.cpb_size_value_minus1, w);
    bs_put_bits(1, w, uint32_t(h.cbr_flag));
  }
  bs_put_bits(5, w, uint32_t(h.initial_cpb_removal_delay_length_minus1));
  bs_put_bits(5, w, uint32_t(h.cpb_removal_delay_length_minus1));
  bs_put_bits(5, w, uint32_t(h.dpb_output_delay_length_minus1));
  bs_put_bits(5, w, uint32_t(h.time_offset_length));
}

// Codes each entry as the difference from the one before it in scan order, starting from 8.
// Entries have to be 1 to 255, because a decoder gives a running value of 0 a special meaning.
void scaling_list_write(bit_writer* w, const uint16_t* raster, int n, bool use_default) {
  if (use_default) {
    // A first delta of -8 takes the starting value 8 to 0, which tells the decoder to use its
    // default list. No further deltas may follow.
    bs_put_se(-8, w);
    return;
  }
  const int* scan = n == 16 ? zigzag4x4 : zigzag8x8;
  int last = 8;
  for (int i = 0; i < n; ++i) {
    int v = raster[scan[i]];
    int delta = v - last;
    // Deltas are limited to -128..127 and the decoder adds them modulo 256, so larger steps go the
    // other way round. From 8 to 200 the delta 192 becomes -64, and 8 - 64 + 256 is 200 again.
    if (delta > 127)
      delta -= 256;
    else if (delta < -128)
      delta += 256;
    bs_put_se(delta, w);
    last = v;
  }
}

// Each presence flag decides whether its group follows, so flag and group have to be tested on the
// same field. The order is fixed by the syntax, and one bit too many shifts everything after it.
void vui_write(bit_writer* w, const avc_vui& v) {
  bs_put_bits(1, w, uint32_t(v.aspect_ratio_info_present));
  if (v.aspect_ratio_info_present) {
    bs_put_bits(8, w, uint32_t(v.aspect_ratio_idc));
    // 255 is the extended code, the one case in which the ratio is sent explicitly instead of by
    // table index.
    if (v.aspect_ratio_idc == 255) {
      bs_put_bits(16, w, uint32_t(v.sar_width));
      bs_put_bits(16, w, uint32_t(v.sar_height));
    }
  }
  bs_put_bits(1, w, uint32_t(v.overscan_info_present));
  if (v.overscan_info_present) bs_put_bits(1, w, uint32_t(v.overscan_appropriate));
  bs_put_bits(1, w, uint32_t(v.video_signal_type_present));
  if (v.video_signal_type_present) {
    bs_put_bits(3, w, uint32_t(v.video_format));
    bs_put_bits(1, w, uint32_t(v.video_full_range));
    bs_put_bits(1, w, uint32_t(v.colour_description_present));
    if (v.colour_description_present) {
      bs_put_bits(8, w, uint32_t(v.colour_primaries));
      bs_put_bits(8, w, uint32_t(v.transfer_characteristics));
      bs_put_bits(8, w, uint32_t(v.matrix_coefficients));
    }
  }
  bs_put_bits(1, w, uint32_t(v.chroma_loc_info_present));
  bs_put_bits(1, w, uint32_t(v.timing_info_present));
  if (v.timing_info_present) {
    bs_put_bits(32, w, v.num_units_in_tick);
    bs_put_bits(32, w, v.time_scale);
    bs_put_bits(1, w, uint32_t(v.fixed_frame_rate));
  }
  bs_put_bits(1, w, uint32_t(v.nal_hrd.present));
  if (v.nal_hrd.present) hrd_write(w, v.nal_hrd);
  bs_put_bits(1, w, uint32_t(v.vcl_hrd.present));
  if (v.vcl_hrd.present) hrd_write(w, v.vcl_hrd);
  // The low delay flag exists in the syntax only when at least one HRD was written, and it appears
  // once even if both were.
  if (v.nal_hrd.present || v.vcl_hrd.present) bs_put_bits(1, w, uint32_t(v.low_delay_hrd));
  bs_put_bits(1, w, uint32_t(v.pic_struct_present));
  bs_put_bits(1, w, uint32_t(v.bitstream_restriction));
  if (v.bitstream_restriction) {
    bs_put_bits(1, w, uint32_t(v.mv_over_pic_boundaries));
    bs_put_ue(uint32_t(v.max_bytes_per_pic_denom), w);
    bs_put_ue(uint32_t(v.max_bits_per_mb_denom), w);
    bs_put_ue(uint32_t(v.log2_max_mv_length_horizontal), w);
    bs_put_ue(uint32_t(v.log2_max_mv_length_vertical), w);
    bs_put_ue(uint32_t(v.num_reorder_frames), w);
    bs_put_ue(uint32_t(v.max_dec_frame_buffering), w);
  }
}

}  // namespace

// Returns the aspect ratio code and fills sar_w and sar_h only for some results of 255. An
// explicit SAR_IDC other than 0 or 300 wins, then an explicit sample ratio, then one worked out
// from the picture ratio. A result of 0 makes sps_setup leave the aspect ratio out.
int sar_derive(const avc_engine_settings* s, int width, int height, int* sar_w, int* sar_h) {
  *sar_w = *sar_h = 0;
  if (s->SAR_IDC != 0 && s->SAR_IDC != 300) return s->SAR_IDC;
  if (s->SAR_Width > 0 && s->SAR_Height > 0) {
    int best = 1, best_d = INT32_MAX;
    for (int i = 1; i <= 13; ++i) {
      // The distance compares the numbers themselves and not the ratio. 12:11 is found at distance
      // 0 and returns 2, but 24:22 has no exact entry and is sent as 255 with its own width and
      // height.
      int d = std::abs(sar_table[i][0] - s->SAR_Width) + std::abs(sar_table[i][1] - s->SAR_Height);
      if (d < best_d) {
        best_d = d;
        best = i;
      }
    }
    if (best_d == 0) return best;
    *sar_w = s->SAR_Width;
    *sar_h = s->SAR_Height;
    return 255;
  }
  // Without a picture ratio the frame size stands in for it, which makes the wanted sample ratio 1
  // and selects index 1.
  const int64_t pw = s->PAR_Width > 0 ? s->PAR_Width : width;
  const int64_t ph = s->PAR_Height > 0 ? s->PAR_Height : height;
  if (width <= 0 || height <= 0 || pw <= 0 || ph <= 0) return 0;
  // The sample ratio is the display ratio divided by the frame's own ratio. For 16:9 at 720x576 it
  // is 9216/6480, about 1.422. The nearest entry is 16:11, off by about 2.3 percent, so the 5
  // percent limit accepts index 4.
  const double wanted = double(pw * height) / double(ph * width);
  int best = 0;
  double best_err = 10;
  for (int i = 1; i <= 13; ++i) {
    double err = std::fabs(double(sar_table[i][0]) / sar_table[i][1] / wanted - 1);
    if (err < best_err) {
      best_err = err;
      best = i;
    }
  }
  if (best_err < 0.05) return best;
  // With no table entry close enough, a negative SAR_Width or SAR_Height asks for the exact ratio.
  // Otherwise 255 is returned with 0:0, which H.264 treats as unspecified.
  if (s->SAR_Width < 0 || s->SAR_Height < 0) {
    int64_t n = pw * height, d = ph * width;
    int64_t g = std::gcd(n, d);
    n /= g;
    d /= g;
    // vui_write has 16 bits for each term, so both are halved together until they fit. The ratio
    // can shift slightly, as when 100000:70001 becomes 50000:35000.
    while (n > 65535 || d > 65535) {
      n /= 2;
      d /= 2;
    }
    *sar_w = int(n);
    *sar_h = int(d);
  }
  return 255;
}

// Fills the whole SPS, VUI included, from settings and frame geometry. The memset matters: the
// ids, the left and top crop and any VUI group not chosen below rely on being 0.
void sps_setup(avc_sps* sps, const avc_engine_settings* s, const avc_frame_geometry* g) {
  std::memset(sps, 0, sizeof(*sps));
  avc_geometry_set planes;
  engine_geometry_derive(s, g, &planes);
  const int P = s->Profile;
  const int L = engine_level(s, g);
  sps->profile_idc = P;
  sps->constraint_set[0] = P == 66;
  sps->constraint_set[1] = P == 77 || s->VideoType == 16;
  sps->constraint_set[2] = P == 88 || s->VideoType == 16;
  sps->constraint_set[3] = s->VideoType == 18 || s->VideoType == 19;
  sps->level_idc = L;
  // Level 1b has no level number of its own in H.264. The three older profiles signal it as level
  // 11 with constraint flag 3 set, the others as level 9.
  if (L == 16) {
    if (P == 66 || P == 77 || P == 88) {
      sps->level_idc = 11;
      sps->constraint_set[3] = 1;
    } else {
      sps->level_idc = 9;
    }
  }
  sps->chroma_format_idc = s->ChromaFormat;
  sps->separate_colour_plane = 0;
  sps->bit_depth_luma_minus8 = s->BitDepthLuma - 8;
  sps->bit_depth_chroma_minus8 = s->BitDepthChroma - 8;
  sps->qpprime_y_zero_transform_bypass = s->LosslessCompression != 0;
  const bool intra_class = s->VideoType == 18 || s->VideoType == 19;
  // The intra classes always send scaling lists, whatever UseScalingMatrix says, because theirs
  // come from quant_intra_lists.
  sps->seq_scaling_matrix_present = s->UseScalingMatrix != 0 || intra_class;
  if (sps->seq_scaling_matrix_present) {
    if (intra_class) {
      avc_scaling_state st;
      // The state has to be loaded from the settings before quant_intra_lists works on it, and the
      // SPS copies are taken only after both calls.
      scaling_state_from_settings(&st, s);
      quant_intra_lists(&st, s);
      for (int i = 0; i < 8; ++i) sps->scaling_list_present[i] = 1;
      std::memcpy(sps->scaling_4x4, st.list4x4, sizeof sps->scaling_4x4);
      std::memcpy(sps->scaling_8x8, st.list8x8, sizeof sps->scaling_8x8);
    } else {
      for (int i = 0; i < 8; ++i) {
        sps->scaling_list_present[i] = s->scaling_list_present[i] != 0;
        // Lists 0 to 5 are 4x4 and lists 6 and 7 are 8x8. The entries are widened from 8 to 16
        // bits, so they are copied one by one and not with memcpy.
        const uint8_t* src = i < 6 ? s->scaling_4x4[i] : s->scaling_8x8[i - 6];
        uint16_t* dst = i < 6 ? sps->scaling_4x4[i] : sps->scaling_8x8[i - 6];
        for (int k = 0; k < (i < 6 ? 16 : 64); ++k) dst[k] = src[k];
        // A leading 0 in a list marked present selects the default matrix, and scaling_list_write
        // then ignores the other entries.
        sps->use_default[i] = sps->scaling_list_present[i] && src[0] == 0;
      }
    }
  }
  sps->log2_max_frame_num_minus4 = s->Log2MaxFrameNum - 4;
  sps->poc_type = s->poc_type;
  sps->log2_max_poc_lsb_minus4 = s->Log2MaxPOC - 4;
  sps->num_ref_frames = std::clamp(s->NumRefFrames, 0, 16);
  sps->gaps_in_frame_num_allowed = s->VideoType == 6 || s->VideoType == 7;
  sps->frame_mbs_only = s->InterlaceMode == 0 && s->FrameMBsMode == 0;
  sps->mb_adaptive_frame_field = s->InterlaceMode == 2;
  sps->field_coding = s->InterlaceMode == 1;
  sps->width_mbs_minus1 = planes.luma.width / 16 - 1;
  // With field or adaptive coding allowed, a map unit covers 32 luma lines instead of 16, so
  // frame_mbs_only must be set first. A padded height of 1088 gives 67 for progressive and 33
  // otherwise.
  sps->height_map_units_minus1 = planes.luma.height / (sps->frame_mbs_only ? 16 : 32) - 1;
  sps->direct_8x8_inference = 1;
  const int pad_w = planes.luma.width - g->Width, pad_h = planes.luma.height - g->Height;
  if (pad_w || pad_h) {
    sps->frame_cropping = 1;
    // Cropping is counted in chroma units horizontally, so padding is halved for the formats with
    // half-width chroma.
    sps->crop_right = (s->ChromaFormat == 1 || s->ChromaFormat == 2) ? pad_w / 2 : pad_w;
    // The vertical unit doubles for 4:2:0 chroma and again when fields are allowed. Padding 1080
    // lines to 1088 leaves 8, which is sent as 4 for progressive 4:2:0 and as 2 for interlaced
    // 4:2:0.
    sps->crop_bottom = pad_h >> ((1 - sps->frame_mbs_only) + (s->ChromaFormat == 1 ? 1 : 0));
  }

  // VUI.
  avc_vui& v = sps->vui;
  int sw = 0, sh = 0;
  int idc = sar_derive(s, g->Width, g->Height, &sw, &sh);
  const bool has_nal = s->UseNalHRD != 0, has_vcl = s->UseVclHRD != 0;
  // The intra classes get a fixed VUI and ignore VUIFlags. Their HRD, pic_struct and bitstream
  // restriction groups stay absent, even when UseNalHRD or UseVclHRD is set.
  if (intra_class) {
    v.aspect_ratio_info_present = idc != 0;
    v.overscan_info_present = 1;
    v.overscan_appropriate = 1;
    v.video_signal_type_present = 1;
    v.colour_description_present = 1;
    v.colour_primaries = v.transfer_characteristics = v.matrix_coefficients = 1;
    v.timing_info_present = 1;
  } else {
    // Bit 0 of VUIFlags switches to selection. While it is clear, the groups tested below are
    // allowed regardless of the other bits; once it is set, each needs its own bit. An HRD also
    // needs its Use setting in both cases.
    const int f = s->VUIFlags;
    const bool select = (f & 1) != 0;
    v.aspect_ratio_info_present = idc != 0 && (!select || (f & 0x2));
    v.video_signal_type_present = !select || (f & 0x8);
    if (high_profile(P) && (!select || (f & 0x10))) {
      v.colour_description_present = 1;
      // One code serves primaries, transfer and matrix: 1 above 720 luma samples of padded width,
      // otherwise 5 or 6 for video_format 1 or 2, and 2, meaning unspecified, for the rest.
      int c = (planes.luma.width > 720) ? 1 : s->video_format == 1 ? 5 : s->video_format == 2 ? 6 : 2;
      v.colour_primaries = v.transfer_characteristics = v.matrix_coefficients = c;
    }
    v.timing_info_present = !select || (f & 0x40);
    if (has_nal && (!select || (f & 0x80))) hrd_setup(&v.nal_hrd, s);
    if (has_vcl && (!select || (f & 0x100))) hrd_setup(&v.vcl_hrd, s);
    v.pic_struct_present = !select || (f & 0x200);
    v.bitstream_restriction = !select || (f & 0x400);
  }
  if (v.aspect_ratio_info_present) {
    v.aspect_ratio_idc = idc;
    v.sar_width = sw;
    v.sar_height = sh;
  }
  v.video_format = s->video_format;
  v.video_full_range = s->video_full_range;
  // The colour description is nested inside the video signal group, so it cannot stay set when
  // that group is not sent.
  if (v.video_signal_type_present == 0) v.colour_description_present = 0;
  sps->vui_present = v.aspect_ratio_info_present || v.overscan_info_present || v.video_signal_type_present ||
                     v.timing_info_present || v.nal_hrd.present || v.vcl_hrd.present ||
                     v.pic_struct_present || v.bitstream_restriction;
  // Once a VUI is sent for any reason, timing goes with it. This has to follow the vui_present
  // test, or timing alone would force a VUI into every SPS.
  if (sps->vui_present) v.timing_info_present = 1;
  {
    // The tick is one field, hence the doubled time scale. 1000 units at 25000 become 1000/50000
    // and reduce to 1/50. The values are set even when no VUI is sent, because clock_timestamp
    // reads them from here.
    uint64_t nuit = uint64_t(std::max(1, s->NumUnitsInTick));
    uint64_t ts = 2 * uint64_t(std::max(1, s->TimeScale));
    if (s->VideoType != 16) {
      uint64_t gcd = std::gcd(nuit, ts);
      nuit /= gcd;
      ts /= gcd;
    }
    // Frame-based timing makes the tick twice as long, for example 2/50. It comes after the
    // reduction so that the factor is not cancelled, and payload_pic_timing halves its delays to
    // match.
    if (s->frame_based_timing) nuit *= 2;
    v.num_units_in_tick = uint32_t(nuit);
    v.time_scale = uint32_t(ts);
    v.fixed_frame_rate = s->fixed_frame_rate != 0;
  }
  v.low_delay_hrd = 0;
  v.mv_over_pic_boundaries = s->OutOfPicMVs != 0;
  v.max_bytes_per_pic_denom = 2;
  v.max_bits_per_mb_denom = 1;
  // The search range is converted to quarter samples, and the bit length leaves room for the end
  // value itself. A range of 64 gives 256 and so 9, which allows vectors up to 2^9 quarter
  // samples.
  v.log2_max_mv_length_horizontal = v.log2_max_mv_length_vertical = bit_length(uint32_t(4 * s->SearchRange));
  // The reorder depth follows the B-frame structure: 7 B-frames give 4 with PyramidCoding, 7 when
  // B-frames are references without it, and 1 when they are not.
  v.num_reorder_frames = s->PyramidCoding      ? s->BFramesCount / 2 + 1
                         : s->BFramesReference ? s->BFramesCount
                         : s->BFramesCount > 0 ? 1
                                               : 0;
  v.max_dec_frame_buffering = sps->num_ref_frames + s->PyramidCoding;
}

// Bit depth is stored less 8, and sps_ext_write derives the width of the alpha values from it.
void sps_ext_setup(avc_sps_ext* ext, const avc_engine_settings* s) {
  std::memset(ext, 0, sizeof(*ext));
  ext->aux_format_idc = s->AuxFormatIdc;
  ext->bit_depth_aux_minus8 = s->BitDepthAux - 8;
  ext->alpha_incr = s->AlphaIncrFlag;
  ext->alpha_opaque = s->AlphaOpaqueValue;
  ext->alpha_transparent = s->AlphaTransparentValue;
}

// Fills the PPS from settings alone. pic_init_qp_minus26 stays 0 from the memset, and
// slice_header_write depends on that when it codes the slice QP.
void pps_setup(avc_pps* pps, const avc_engine_settings* s) {
  std::memset(pps, 0, sizeof(*pps));
  const int P = s->Profile;
  pps->entropy_coding_mode = s->EntropyMode == 1;
  pps->bottom_field_pic_order_in_frame_present = s->bottom_field_poc != 0;
  const int field = s->InterlaceMode == 1 ? 1 : 0;
  // Field coding doubles the references, since each frame supplies two fields. NumRefFrames 4
  // gives 8 entries, stored as 7. At least one entry is assumed, so 0 frames also store 0.
  int l0 = std::max(s->NumRefFrames << field, 1) - 1;
  int l1 = s->BFramesCount > 0 ? l0 : 0;
  // -1 means not set; other values are taken as already reduced by one, with negatives raised to
  // 0. List 1 is never set below the list 0 setting: 1 for list 1 and 3 for list 0 store 3.
  if (s->max_l0_active != -1) l0 = std::max(s->max_l0_active, 0);
  if (s->max_l1_active != -1) l1 = std::max({s->max_l1_active, s->max_l0_active, 0});
  pps->num_ref_idx_default_minus1[0] = l0;
  pps->num_ref_idx_default_minus1[1] = l1;
  // Either setting turns on explicit weights for P slices. B slices keep default weighting through
  // idc 0, which is why slice_header_write emits a weight table for P only.
  pps->weighted_pred = s->WeightedPred || s->WeightedBiPred;
  pps->weighted_bipred_idc = 0;
  pps->chroma_qp_index_offset = (s->VideoType == 19 && s->intra_format_index < 5) ? 3 : s->CbOffset;
  // The second offset is sent only when the high flag is set. Elsewhere a decoder applies the
  // first offset to both chroma planes, which the fallback mirrors.
  pps->second_chroma_qp_index_offset =
      (P >= 100 || s->VideoType == 18 || s->VideoType == 19) ? s->CrOffset : pps->chroma_qp_index_offset;
  pps->deblocking_filter_control_present = 1;
  pps->constrained_intra_pred = s->constrained_intra != 0;
  pps->high = high_profile(P);
  pps->transform_8x8_mode = s->TransformType != 0;
}

void sps_write(bit_writer* w, const avc_sps* sps) {
  bs_reset(w);
  bs_put_bits(8, w, uint32_t(sps->profile_idc));
  for (int i = 0; i < 4; ++i) bs_put_bits(1, w, uint32_t(sps->constraint_set[i]));
  bs_put_bits(4, w, 0);
  bs_put_bits(8, w, uint32_t(sps->level_idc));
  bs_put_ue(uint32_t(sps->sps_id), w);
  if (high_profile(sps->profile_idc)) {
    bs_put_ue(uint32_t(sps->chroma_format_idc), w);
    if (sps->chroma_format_idc == 3) bs_put_bits(1, w, uint32_t(sps->separate_colour_plane));
    bs_put_ue(uint32_t(sps->bit_depth_luma_minus8), w);
    bs_put_ue(uint32_t(sps->bit_depth_chroma_minus8), w);
    bs_put_bits(1, w, uint32_t(sps->qpprime_y_zero_transform_bypass));
    bs_put_bits(1, w, uint32_t(sps->seq_scaling_matrix_present));
    if (sps->seq_scaling_matrix_present) {
      // 4:4:4 has six 8x8 lists in the syntax but only two are stored here. The last four are
      // flagged absent, which leaves them to the decoder's fall-back rule.
      const int lists = sps->chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        const int present = i < 8 ? sps->scaling_list_present[i] : 0;
        bs_put_bits(1, w, uint32_t(present));
        if (!present) continue;
        if (i < 6)
          scaling_list_write(w, sps->scaling_4x4[i], 16, sps->use_default[i]);
        else
          scaling_list_write(w, sps->scaling_8x8[i - 6], 64, sps->use_default[i]);
      }
    }
  }
  bs_put_ue(uint32_t(sps->log2_max_frame_num_minus4), w);
  bs_put_ue(uint32_t(sps->poc_type), w);
  if (sps->poc_type == 0) bs_put_ue(uint32_t(sps->log2_max_poc_lsb_minus4), w);
  bs_put_ue(uint32_t(sps->num_ref_frames), w);
  bs_put_bits(1, w, uint32_t(sps->gaps_in_frame_num_allowed));
  bs_put_ue(uint32_t(sps->width_mbs_minus1), w);
  bs_put_ue(uint32_t(sps->height_map_units_minus1), w);
  bs_put_bits(1, w, uint32_t(sps->frame_mbs_only));
  if (!sps->frame_mbs_only) bs_put_bits(1, w, uint32_t(sps->mb_adaptive_frame_field));
  bs_put_bits(1, w, uint32_t(sps->direct_8x8_inference));
  bs_put_bits(1, w, uint32_t(sps->frame_cropping));
  if (sps->frame_cropping) {
    bs_put_ue(uint32_t(sps->crop_left), w);
    bs_put_ue(uint32_t(sps->crop_right), w);
    bs_put_ue(uint32_t(sps->crop_top), w);
    bs_put_ue(uint32_t(sps->crop_bottom), w);
  }
  bs_put_bits(1, w, uint32_t(sps->vui_present));
  if (sps->vui_present) vui_write(w, sps->vui);
  bs_write_trailing_bits(w, 0);
}

void sps_ext_write(bit_writer* w, const avc_sps_ext* ext) {
  bs_reset(w);
  // A negative aux_format_idc means no extension: the writer is left reset and empty, without
  // trailing bits.
  if (ext->aux_format_idc < 0) return;
  bs_put_ue(uint32_t(ext->sps_id), w);
  bs_put_ue(uint32_t(ext->aux_format_idc), w);
  if (ext->aux_format_idc > 0) {
    // Alpha values need one bit more than the sample depth, so 8-bit alpha is written in 9 bits.
    // The mask keeps higher bits out of the neighbouring fields.
    const int bits = ext->bit_depth_aux_minus8 + 9;
    bs_put_ue(uint32_t(ext->bit_depth_aux_minus8), w);
    bs_put_bits(1, w, uint32_t(ext->alpha_incr));
    bs_put_bits(bits, w, uint32_t(ext->alpha_opaque) & ((1u << bits) - 1));
    bs_put_bits(bits, w, uint32_t(ext->alpha_transparent) & ((1u << bits) - 1));
  }
  bs_put_bits(1, w, 0);  // additional_extension_flag
  bs_write_trailing_bits(w, 0);
}

void pps_write(bit_writer* w, const avc_pps* p) {
  bs_reset(w);
  bs_put_ue(uint32_t(p->pps_id), w);
  bs_put_ue(uint32_t(p->sps_id), w);
  bs_put_bits(1, w, uint32_t(p->entropy_coding_mode));
  bs_put_bits(1, w, uint32_t(p->bottom_field_pic_order_in_frame_present));
  bs_put_ue(0, w);  // num_slice_groups_minus1
  bs_put_ue(uint32_t(p->num_ref_idx_default_minus1[0]), w);
  bs_put_ue(uint32_t(p->num_ref_idx_default_minus1[1]), w);
  bs_put_bits(1, w, uint32_t(p->weighted_pred));
  bs_put_bits(2, w, uint32_t(p->weighted_bipred_idc));
  bs_put_se(p->pic_init_qp_minus26, w);
  bs_put_se(p->pic_init_qs_minus26, w);
  bs_put_se(p->chroma_qp_index_offset, w);
  bs_put_bits(1, w, uint32_t(p->deblocking_filter_control_present));
  bs_put_bits(1, w, uint32_t(p->constrained_intra_pred));
  bs_put_bits(1, w, uint32_t(p->redundant_pic_cnt_present));
  if (p->high) {
    bs_put_bits(1, w, uint32_t(p->transform_8x8_mode));
    bs_put_bits(1, w, uint32_t(p->pic_scaling_matrix_present));
    bs_put_se(p->second_chroma_qp_index_offset, w);
  }
  bs_write_trailing_bits(w, 0);
}

// Appends the slice header without resetting the writer. hd must hold the parameter sets the
// decoder has for this slice, since they fix the field widths and decide which fields exist.
void slice_header_write(bit_writer* w, const avc_slice_header* h, int nal_unit_type, int nal_ref,
                        const avc_headers* hd, const avc_engine_settings* s) {
  const avc_sps& sps = hd->sps;
  const avc_pps& pps = hd->pps;
  const bool P = h->slice_type == 0, B = h->slice_type == 1;
  // An auxiliary picture's slices take the IDR syntax of their primary picture.
  const bool idr = nal_unit_type == 5 || (nal_unit_type == 19 && h->primary_idr);
  bs_put_ue(uint32_t(h->first_mb), w);
  // Types 5 to 9 promise that every slice of the picture has the same type. Mixing types within a
  // picture would need the plain value.
  bs_put_ue(uint32_t(h->slice_type + 5), w);
  bs_put_ue(uint32_t(h->pps_id), w);
  const int fn_bits = sps.log2_max_frame_num_minus4 + 4;
  // Only the low bits are sent, so the number wraps: with 4 bits, frame 17 is written as 1. The
  // picture order count below wraps the same way.
  bs_put_bits(fn_bits, w, uint32_t(h->frame_num) & ((1u << fn_bits) - 1));
  if (!sps.frame_mbs_only) {
    bs_put_bits(1, w, uint32_t(h->field_pic));
    if (h->field_pic) bs_put_bits(1, w, uint32_t(h->bottom_field));
  }
  if (idr) bs_put_ue(uint32_t(h->idr_pic_id), w);
  if (sps.poc_type == 0) {
    const int poc_bits = sps.log2_max_poc_lsb_minus4 + 4;
    bs_put_bits(poc_bits, w, uint32_t(h->poc_lsb) & ((1u << poc_bits) - 1));
    if (pps.bottom_field_pic_order_in_frame_present && !h->field_pic) bs_put_se(h->delta_poc_bottom, w);
  }
  if (B) bs_put_bits(1, w, uint32_t(h->direct_spatial_mv_pred));
  if (P || B) {
    bs_put_bits(1, w, uint32_t(h->num_ref_idx_override));
    if (h->num_ref_idx_override) {
      bs_put_ue(uint32_t(h->num_ref_idx_active[0] - 1), w);
      if (B) bs_put_ue(uint32_t(h->num_ref_idx_active[1] - 1), w);
    }
    // List modification: list 0 of P slices only.
    const bool modify = P && s->BFramesReference && h->modification_count > 0;
    bs_put_bits(1, w, modify);
    if (modify) {
      int pred = h->frame_num;
      for (int i = 0; i < h->modification_count; ++i) {
        // Each target is coded relative to the one before it, starting from the current frame
        // number. From 10, targets 8 and 9 give "subtract, 1" and then "add, 0", as the distance
        // is stored less one. Neighbouring targets must differ, since a distance of 0 has no code,
        // and the 3 after the loop ends the list.
        int d = h->modification_frame_num[i] - pred;
        bs_put_ue(d > 0 ? 1u : 0u, w);
        bs_put_ue(uint32_t(std::abs(d) - 1), w);
        pred = h->modification_frame_num[i];
      }
      bs_put_ue(3, w);
    }
    // List 1 of a B slice has its own modification flag, sent as 0 to keep the default order.
    if (B) bs_put_bits(1, w, 0);
  }
  if (pps.weighted_pred && P) {
    // A denominator of 5 makes 32 the neutral luma weight. The chroma denominator is 0, so there 1
    // is neutral.
    bs_put_ue(uint32_t(h->uses_weights ? 5 : 0), w);
    if (sps.chroma_format_idc != 0) bs_put_ue(0, w);
    // The decoder reads one entry per active reference. When no override is sent,
    // num_ref_idx_active[0] must therefore equal the PPS default plus one, or the rest of the
    // header is misread.
    for (int i = 0; i < h->num_ref_idx_active[0]; ++i) {
      bs_put_bits(1, w, uint32_t(h->uses_weights));
      if (h->uses_weights) {
        bs_put_se(h->luma_weight[i], w);
        bs_put_se(h->luma_offset[i], w);
      }
      // Chroma is predicted unweighted: its weights are the identity (flag 0) unless the
      // picture weights chroma too.
      if (sps.chroma_format_idc != 0) {
        const bool cw = h->uses_weights && h->uses_chroma_weights;
        bs_put_bits(1, w, uint32_t(cw));
        if (cw)
          for (int c = 0; c < 2; ++c) {
            bs_put_se(h->chroma_weight[i][c], w);
            bs_put_se(h->chroma_offset[i][c], w);
          }
      }
    }
  }
  // Marking syntax exists only for reference pictures, and its form depends on IDR. The idr value
  // also covers auxiliary slices, so both tests in this function have to use it and not the NAL
  // type.
  if (nal_ref) {
    if (idr) {
      bs_put_bits(1, w, uint32_t(h->no_output_of_prior_pics));
      bs_put_bits(1, w, uint32_t(h->long_term_reference));
    } else {
      bs_put_bits(1, w, uint32_t(h->adaptive_ref_pic_marking));
    }
  }
  if (pps.entropy_coding_mode && !(h->slice_type == 2)) bs_put_ue(uint32_t(h->cabac_init_idc), w);
  // The delta is taken against 26 because pps_setup leaves the initial QP offset at 0. A nonzero
  // offset would have to be subtracted here as well.
  bs_put_se(h->slice_qp - 26, w);
  if (pps.deblocking_filter_control_present) {
    bs_put_ue(uint32_t(h->disable_deblocking_filter_idc), w);
    if (h->disable_deblocking_filter_idc != 1) {
      int a = h->alpha_offset, b = h->beta_offset;
      // Shifts both filter offsets by slice QP, weaker at low QP and stronger above 49. At QP 30
      // the term is -3, so an offset of 2 becomes -1. The clamp keeps the sum within the -6 to 6
      // the syntax allows.
      if (s->AdaptiveStrength) {
        const int q = h->slice_qp;
        int term = q <= 24   ? -6
                   : q <= 26 ? -5
                   : q <= 28 ? -4
                   : q <= 31 ? -3
                   : q <= 34 ? -2
                   : q <= 39 ? -1
                   : q <= 49 ? 0
                             : 1;
        a = std::clamp(a + term, -6, 6);
        b = std::clamp(b + term, -6, 6);
      }
      bs_put_se(a, w);
      bs_put_se(b, w);
    }
  }
  // CABAC slice data starts on a byte boundary, and the gap before it is filled with one bits.
  if (pps.entropy_coding_mode) bs_align_fill(w, 0xFFFFFFFFu);
}

// n is the wanted size of the finished unit. In Annex B form, 4 start code bytes, the header and
// the trailing byte are taken off, so 100 leaves 94 bytes of 0xFF. If n is too small, nothing is
// written and 0 is returned.
int filler_payload_write(bit_writer* w, int n, int annexb) {
  const int payload = n - (annexb ? 6 : 1);
  if (payload < 0) return 0;
  for (int i = 0; i < payload; ++i) bs_put_bits(8, w, 0xFF);
  bs_write_trailing_bits(w, 0);
  return payload;
}

void aud_write(bit_writer* w, int primary_pic_type) {
  bs_reset(w);
  bs_put_bits(3, w, uint32_t(primary_pic_type));
  bs_write_trailing_bits(w, 0);
}

// Puts a 3 before a byte of 0 to 3 that follows two zeros, so no start code pattern can appear in
// the payload: 00 00 01 becomes 00 00 03 01. The inserted bytes are included in the returned
// count.
size_t nal_escape(const uint8_t* rbsp, size_t n, bit_writer* out) {
  size_t written = 0;
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && rbsp[i] <= 3) {
      bs_put_bits(8, out, 3);
      ++written;
      zeros = 0;
    }
    bs_put_bits(8, out, rbsp[i]);
    ++written;
    zeros = rbsp[i] == 0 ? zeros + 1 : 0;
  }
  return written;
}

// Appends one complete unit and returns its size in bytes, start code included. The input must be
// unescaped and already end in its trailing bits.
size_t nal_wrap(const bit_writer* rbsp, bit_writer* out, const avc_nal_header& h) {
  size_t added = 0;
  if (h.annexb) {
    bs_put_bits(32, out, 1);
    added += 4;
  }
  // The top bit stays 0, then come 2 bits of reference priority and 5 of type. Priority 3 with
  // type 5 gives 0x65.
  bs_put_bits(8, out, uint32_t((h.nal_ref_idc & 3) << 5 | (h.nal_unit_type & 31)));
  ++added;
  size_t payload = nal_escape(rbsp->start, bs_bytes(rbsp), out);
  // min_payload excludes start code and header. Padding goes in as whole triplets of two zeros
  // with their emulation byte, so it may overshoot by up to 2: 95 bytes with a minimum of 100 end
  // at 101.
  while (payload < h.min_payload) {
    bs_put_bits(24, out, 0x000003);
    payload += 3;
  }
  bs_align_fill(out, 0);  // the output stays byte-addressable
  return added + payload;
}

// n is the unit's current size and total the wanted one; a unit already that large is left alone.
// The writer must be byte aligned with its bytes stored, because the loop below looks back through
// wp.
size_t nal_pad(bit_writer* out, size_t n, size_t total) {
  // Zero bytes (escaped) after what the unit holds; the last position never holds an emulation
  // byte. The zero run so far is read from the bytes already written.
  int zeros = 0;
  for (size_t i = std::min<size_t>(n, 2); i > 0; --i) zeros = out->wp[-ptrdiff_t(i)] == 0 ? zeros + 1 : 0;
  while (n < total) {
    // An emulation byte goes in after two zeros unless only one position is left, which then gets
    // a zero. Five bytes after a nonzero byte come out as 00 00 03 00 00.
    if (zeros >= 2 && n + 1 < total) {
      bs_put_bits(8, out, 3);
      ++n;
      zeros = 0;
      continue;
    }
    bs_put_bits(8, out, 0);
    ++n;
    ++zeros;
  }
  bs_align_fill(out, 0);
  return n;
}

size_t nal_wrap_padded(const bit_writer* rbsp, bit_writer* out, const avc_nal_header& h, size_t total) {
  // nal_wrap returns a size that includes the start code, so total has to include it too.
  return nal_pad(out, nal_wrap(rbsp, out, h), total);
}

// ---- SEI ----

avc_clock_ts clock_timestamp(int64_t t, const avc_headers* hd, const avc_engine_settings* s) {
  // t counts fields, and the VUI tick set by sps_setup gives their rate. The fields set before the
  // WriteTS test are sent either way, so without time stamps the message still has a valid layout
  // with a time of zero.
  avc_clock_ts c{};
  c.nuit_field_based = 1;
  c.ct_type = (s->InterlaceMode == 1 || s->InterlaceMode == 2) ? 1 : 0;
  c.seconds_flag = 1;
  if (!s->WriteTS) return c;
  const uint32_t nuit = hd->sps.vui.num_units_in_tick, ts = hd->sps.vui.time_scale;
  uint32_t nuit_even = nuit > 1001 ? nuit & ~1u : nuit;
  uint32_t g = std::gcd(ts, nuit_even ? nuit_even : 1);
  const double fps = nuit ? double(ts) / nuit : 0;
  if (s->drop_frame_timecode && g && nuit / g == 1001 && ts / g == 60000) {
    const int64_t F = t / 2;
    // Ten minutes of drop-frame time hold 17982 frames: a first minute of 1800 and nine of 1798.
    // Frame 1800 falls in minute 1 and, with the 2 added back, gets number 2, so it reads 00:01:00
    // frame 2.
    const int64_t m = F % 17982;
    int minute_in_block, frame_in_minute;
    if (m < 1800) {
      minute_in_block = 0;
      frame_in_minute = int(m);
    } else {
      minute_in_block = 1 + int((m - 1800) / 1798);
      frame_in_minute = int((m - 1800) % 1798) + 2;  // frame numbers 0 and 1 dropped
    }
    c.counting_type = 4;
    c.cnt_dropped = minute_in_block > 0 && frame_in_minute == 2;
    c.n_frames = frame_in_minute % 30;
    c.seconds = frame_in_minute / 30;
    // t is still in fields here, so a ten-minute block is 35964, twice 17982.
    int64_t minutes = minute_in_block + 10 * (t / 35964);
    c.hours = int((minutes / 60) % 24);
    c.minutes = int(minutes % 60);
  } else if (fps > 0.99) {
    // The rounded rate is in fields per second, which is why the remainder is halved to get a
    // frame number. At 50, t = 125 gives 2 seconds and frame 12.
    const int64_t e = std::llround(fps);
    c.counting_type = 1;
    c.n_frames = int((t % e) / 2);
    c.seconds = int((t / e) % 60);
    c.minutes = int((t / e / 60) % 60);
    c.hours = int((t / e / 3600) % 24);
  } else if (fps > 0) {
    c.seconds = int(std::llround(t / fps)) % 60;
  }
  // Hours are nested inside minutes in the message, so a nonzero hour must also raise the minutes
  // flag.
  c.minutes_flag = c.minutes != 0 || c.hours != 0;
  c.hours_flag = c.hours != 0;
  // Halving t loses the second field of a frame. An odd t restores it as an offset of one tick.
  c.time_offset = (t & 1) ? int(nuit) : 0;
  return c;
}

namespace {

int num_clock_ts(int pic_struct) {
  static const int n[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
  return pic_struct >= 0 && pic_struct <= 8 ? n[pic_struct] : 1;
}

// The NAL HRD takes precedence when both exist. The pointer refers into v, and null means that no
// delays are sent.
const avc_hrd* first_hrd(const avc_vui& v) {
  return v.nal_hrd.present ? &v.nal_hrd : v.vcl_hrd.present ? &v.vcl_hrd : nullptr;
}

// Sends the same initial delays for each HRD present, NAL first. The count and widths have to
// match what hrd_write put in the SPS.
void payload_buffering_period(bit_writer* w, const avc_sei_picture* pic, const avc_headers* hd) {
  bs_put_ue(uint32_t(hd->sps.sps_id), w);
  for (const avc_hrd* h : {&hd->sps.vui.nal_hrd, &hd->sps.vui.vcl_hrd}) {
    if (!h->present) continue;
    const int bits = h->initial_cpb_removal_delay_length_minus1 + 1;
    bs_put_bits(bits, w, pic->initial_cpb_removal_delay);
    bs_put_bits(bits, w, pic->initial_cpb_removal_delay_offset);
  }
}

void payload_pic_timing(bit_writer* w, const avc_sei_picture* pic, const avc_headers* hd,
                        const avc_engine_settings* s) {
  const avc_vui& v = hd->sps.vui;
  if (const avc_hrd* h = first_hrd(v)) {
    uint32_t cpb = pic->cpb_removal_delay, dpb = pic->dpb_output_delay;
    // The delays are counted in fields, while sps_setup doubled the tick for this mode, so they
    // are halved to keep the same time.
    if (s->frame_based_timing) {
      cpb /= 2;
      dpb /= 2;
    }
    const int cb = v.nal_hrd.present ? v.nal_hrd.cpb_removal_delay_length_minus1 + 1
                                     : h->cpb_removal_delay_length_minus1 + 1;
    const int db = v.nal_hrd.present ? v.nal_hrd.dpb_output_delay_length_minus1 + 1
                                     : h->dpb_output_delay_length_minus1 + 1;
    bs_put_bits(cb, w, cpb & ((1u << cb) - 1));
    bs_put_bits(db, w, dpb & ((1u << db) - 1));
  }
  if (v.pic_struct_present) {
    // A single field overrides pic_struct with 1 or 2. The result also sets how many timestamps
    // the decoder expects, and each of them gets the same clock value.
    const int ps = pic->field == 1 ? 1 : pic->field == 2 ? 2 : pic->pic_struct;
    bs_put_bits(4, w, uint32_t(ps));
    const avc_clock_ts c = clock_timestamp(pic->time_fields, hd, s);
    const int tol = v.nal_hrd.present && v.nal_hrd.time_offset_length ? v.nal_hrd.time_offset_length
                    : v.vcl_hrd.present                               ? v.vcl_hrd.time_offset_length
                                                                      : 0;
    for (int i = 0; i < num_clock_ts(ps); ++i) {
      bs_put_bits(1, w, 1);  // clock_timestamp_flag
      bs_put_bits(2, w, uint32_t(c.ct_type));
      bs_put_bits(1, w, uint32_t(c.nuit_field_based));
      bs_put_bits(5, w, uint32_t(c.counting_type));
      bs_put_bits(1, w, 0);  // full_timestamp_flag
      bs_put_bits(1, w, 0);  // discontinuity_flag
      bs_put_bits(1, w, uint32_t(c.cnt_dropped));
      bs_put_bits(8, w, uint32_t(c.n_frames));
      bs_put_bits(1, w, uint32_t(c.seconds_flag));
      if (c.seconds_flag) {
        bs_put_bits(6, w, uint32_t(c.seconds));
        bs_put_bits(1, w, uint32_t(c.minutes_flag));
        if (c.minutes_flag) {
          bs_put_bits(6, w, uint32_t(c.minutes));
          bs_put_bits(1, w, uint32_t(c.hours_flag));
          if (c.hours_flag) bs_put_bits(5, w, uint32_t(c.hours));
        }
      }
      // 1u cannot be shifted by 32, so that width uses 0 - 1, which wraps to a mask of all ones.
      if (tol > 0) bs_put_bits(tol, w, uint32_t(c.time_offset) & ((tol == 32 ? 0 : (1u << tol)) - 1));
    }
  }
}

void payload_pan_scan(bit_writer* w, const avc_sei_picture* pic, const avc_headers* hd,
                      const avc_engine_settings* s) {
  const bool dvd = s->VideoType == 6 || s->VideoType == 7 || s->VideoType == 64;
  bs_put_ue(dvd ? 0x32445644u : 0u, w);  // "2DVD"
  bs_put_bits(1, w, 0);                  // cancel flag
  bs_put_ue(0, w);                       // pan_scan_cnt_minus1
  const bool narrow = dvd && hd->sps.width_mbs_minus1 * 16 == 528;
  (void)pic;
  // These offsets are in sixteenths of a luma sample, so 32 and -32 move the left and right edges
  // inward by 2 samples each.
  bs_put_se(narrow ? 32 : 0, w);
  bs_put_se(narrow ? -32 : 0, w);
  bs_put_se(0, w);
  bs_put_se(0, w);
  bs_put_ue(0, w);  // repetition period
}

void payload_bytes(bit_writer* w, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) bs_put_bits(8, w, p[i]);
}

// One message: type, size (measured in a scratch writer), payload and its alignment.
template <typename F>
void sei_message(bit_writer* w, int type, F payload) {
  // The size has to come before the payload but is known only once the payload is written, so it
  // is built in a 64 KiB scratch writer and then copied.
  bit_writer scratch{};
  bs_create(&scratch, 1 << 16);
  payload(&scratch);
  bs_write_trailing_bits(&scratch, 1);
  size_t size = bs_bytes(&scratch);
  for (int t = type; t >= 255; t -= 255) bs_put_bits(8, w, 0xFF);
  bs_put_bits(8, w, uint32_t(type % 255));
  size_t n = size;
  // Type and size are coded as a run of 0xFF bytes plus a remainder below 255. A size of 300 is FF
  // 2D, and exactly 255 is FF 00.
  for (; n >= 255; n -= 255) bs_put_bits(8, w, 0xFF);
  bs_put_bits(8, w, uint32_t(n));
  payload_bytes(w, scratch.start, size);
  bs_free(&scratch);
}

}  // namespace

// Works in two modes. With WriteSingleSEI each message becomes its own unit in out and the result
// is 0. Otherwise the messages collect in rbsp and its size in bytes is returned, and the caller
// still has to add the trailing bits and wrap it. An empty mask also returns 0.
size_t sei_write(bit_writer* rbsp, bit_writer* out, const avc_sei_picture* pic, const avc_headers* hd,
                 const avc_engine_settings* s, uint32_t mask, int bp_with_timing) {
  mask &= uint32_t(s->sei_mask);
  if (!mask) return 0;
  const bool single = s->WriteSingleSEI != 0;
  auto emit = [&](int type, auto payload) {
    if (!single) {
      sei_message(rbsp, type, payload);
      return;
    }
    bit_writer one{};
    bs_create(&one, 1 << 16);
    sei_message(&one, type, payload);
    bs_write_trailing_bits(&one, 0);
    nal_wrap(&one, out, {0, 6, 0, s->AnnexB});
    bs_free(&one);
  };
  // The buffering period must come before the other messages, as H.264 wants it first. It is also
  // sent when only timing is requested, if bp_with_timing is set.
  if ((mask & 0x01) || ((mask & 0x02) && bp_with_timing))
    emit(0, [&](bit_writer* w) { payload_buffering_period(w, pic, hd); });
  if (mask & 0x02) emit(1, [&](bit_writer* w) { payload_pic_timing(w, pic, hd, s); });
  if (mask & 0x04) emit(2, [&](bit_writer* w) { payload_pan_scan(w, pic, hd, s); });
  if ((mask & 0x10) && pic->user_data && pic->user_data_size > 1)
    emit(4, [&](bit_writer* w) { payload_bytes(w, pic->user_data, pic->user_data_size); });
  // Unregistered user data begins with a 16-byte UUID, so anything shorter cannot form this
  // message.
  if ((mask & 0x20) && pic->user_data && pic->user_data_size >= 16)
    emit(5, [&](bit_writer* w) { payload_bytes(w, pic->user_data, pic->user_data_size); });
  if (single) return 0;
  return size_t(bs_bit_count(rbsp) / 8);
}

// ---- Intra-class user data ----

namespace {

const uint8_t intra_uuid[16] = {0xF7, 0x49, 0x3E, 0xB3, 0xD4, 0x00, 0x47, 0x96,
                                0x86, 0x86, 0xC9, 0x70, 0x7B, 0x64, 0x37, 0x2A};

// Packs two decimal digits into one byte, so v must be 0 to 99. 37 becomes 0x37.
uint8_t bcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

void unregistered_unit(bit_writer* out, const uint8_t* payload, size_t n, int annexb) {
  bit_writer one{};
  // The 64 spare bytes cover the UUID, the type and size bytes and the trailing bits.
  bs_create(&one, n + 64);
  sei_message(&one, 5, [&](bit_writer* w) {
    payload_bytes(w, intra_uuid, 16);
    payload_bytes(w, payload, n);
  });
  bs_write_trailing_bits(&one, 0);
  nal_wrap(&one, out, {0, 6, 0, annexb});
  bs_free(&one);
}

}  // namespace

size_t intra_class_sei_size(int intra_format_index) { return intra_format_index < 5 ? 9210 : 5114; }

// Computes the time code from the display position in fields, as four BCD bytes in the order
// frames, seconds, minutes, hours.
void intra_class_time_code(const avc_engine_settings* s, int64_t display_fields, uint8_t out[4]) {
  int64_t n = (int64_t(s->PicNumOffset) + display_fields) / 2;
  const double r = s->NumUnitsInTick > 0 ? double(s->TimeScale) / s->NumUnitsInTick : 0.0;
  const bool layout50 = std::fabs(r - 25) < 1e-9 || std::fabs(r - 50) < 1e-9 || std::fabs(r - 100) < 1e-9;
  const bool drop = s->drop_frame_timecode && ((r > 29 && r < 30) || (r > 59 && r < 60));
  const bool pairs = r >= 50;
  // From 50 frames per second up, two frames share one number, so the frame digits stay below the
  // halved rate. At 50, n counts pairs and e becomes 25.
  if (pairs) n /= 2;
  int frames, seconds, minutes, hours;
  if (drop) {
    // The same ten-minute split as in clock_timestamp, but n already counts frames or pairs at
    // about 29.97 per second.
    const int64_t m = n % 17982;
    int minute_in_block, frame_in_minute;
    if (m < 1800) {
      minute_in_block = 0;
      frame_in_minute = int(m);
    } else {
      minute_in_block = 1 + int((m - 1800) / 1798);
      frame_in_minute = int((m - 1800) % 1798) + 2;
    }
    frames = frame_in_minute % 30;
    seconds = frame_in_minute / 30;
    const int64_t total_minutes = minute_in_block + 10 * (n / 17982);
    minutes = int(total_minutes % 60);
    hours = int(total_minutes / 60 % 24);
  } else {
    int64_t e = std::llround(pairs ? r / 2 : r);
    // A missing rate gives 0, which would divide by zero below.
    if (e < 1) e = 1;
    frames = int(n % e);
    seconds = int(n / e % 60);
    minutes = int(n / e / 60 % 60);
    hours = int(n / e / 3600 % 24);
  }
  out[0] = bcd(frames);
  // Frame numbers stay below 30 here, so their tens digit never reaches bit 6 and the flag can
  // share the byte.
  if (!layout50 && drop) out[0] |= 0x40;  // drop-frame flag of the 60-Hz layout
  out[1] = bcd(seconds);
  out[2] = bcd(minutes);
  out[3] = bcd(hours);
}

// Appends two user data units, time code first, then fills the section with zeros up to its fixed
// size. It returns the bytes added, or 0 when there is no user area. The user area can be
// overwritten with the picture's item.
size_t sei_write_intra_class(bit_writer* out, const avc_engine_settings* s, const avc_sei_picture* pic,
                             int64_t display_fields, uint8_t* user_area, size_t user_area_size) {
  if (!user_area || user_area_size == 0) return 0;
  const size_t start = bs_bytes(out);
  static const uint8_t classes18[10] = {1, 2, 3, 4, 3, 8, 9, 8, 9, 8};
  static const uint8_t classes19[10] = {33, 34, 35, 36, 35, 40, 41, 40, 41, 40};
  // The clamped index is safe for the ten-entry tables and also picks the section size.
  const int fi = std::clamp(s->intra_format_index, 0, 9);

  uint8_t umid[intra_umid_payload];
  // Bytes not assigned below go out as 0xFF, such as 8 and 11 between the parts of the time code.
  std::memset(umid, 0xFF, sizeof umid);
  std::memcpy(umid, "UMID", 4);
  umid[4] = 0x13;
  uint8_t tc[4];
  intra_class_time_code(s, display_fields, tc);
  const uint8_t* item = pic ? pic->user_data : nullptr;
  const size_t item_size = pic ? pic->user_data_size : 0;
  // An item tagged this way replaces the computed time code with its bytes 9 to 12, hence the
  // minimum of 13. A second tag at 13 adds four more bytes and needs 21.
  if (item && item_size >= 13 && std::memcmp(item, "UMID", 4) == 0 && std::memcmp(item + 5, "TIME", 4) == 0) {
    std::memcpy(tc, item + 9, 4);
    if (item_size >= 21 && std::memcmp(item + 13, "BINA", 4) == 0) {
      umid[14] = item[17];
      umid[15] = item[18];
      umid[17] = item[19];
      umid[18] = item[20];
    }
  }
  umid[6] = tc[0];
  umid[7] = tc[1];
  umid[9] = tc[2];
  umid[10] = tc[3];
  umid[12] = 0x14;
  umid[20] = 0x60;
  umid[25] = s->VideoType == 19 ? classes19[fi] : classes18[fi];
  unregistered_unit(out, umid, sizeof umid, s->AnnexB);

  // The user-data message: the picture's item when it fits the area, else the area itself.
  const size_t area_used = fi < 5 ? 9216 : 5120;
  // The item must fit both the format's area and the caller's buffer, or the memcpy would run past
  // its end. A null or oversized item sends what the area already holds.
  if (item && item_size <= std::min(area_used, user_area_size)) {
    std::memcpy(user_area, item, item_size);
    unregistered_unit(out, user_area, item_size, s->AnnexB);
  } else {
    // This gives 5764 bytes for indexes below 5 and 2884 otherwise, cut to the size of the buffer.
    const size_t n = std::min((fi < 5 ? size_t(5760) : size_t(2880)) + 20 - 16, user_area_size);
    unregistered_unit(out, user_area, n, s->AnnexB);
  }
  const size_t section = intra_class_sei_size(fi);
  size_t written = bs_bytes(out) - start;
  // The count runs from this call's first byte and includes both units. If they already exceed
  // 9210 or 5114 bytes, no zeros are added and the larger size is returned.
  for (; written < section; ++written) bs_put_bits(8, out, 0);
  bs_align_fill(out, 0);
  return bs_bytes(out) - start;
}
