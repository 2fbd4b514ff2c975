// Defaults, presets and performance levels of the public settings record.
#include <cmath>
#include <cstring>

#include "settings_check.h"
#include "avc_control/hrd_units.h"
#include "avc_control/settings_map.h"
#include "win32/types.h"

namespace {

// Both members point to string literals, which live as long as the program. A pointer taken from a
// temporary Names therefore stays usable after the struct is gone, and the caller must not free
// it.
struct Names {
  const char* pal;
  const char* ntsc;
};

// Expects a type that has already been through translate_alias. A raw alias such as 0x4000 would
// land in the default case and be given the baseline name instead of the one for type 10. Type 0
// and unknown numbers take that default on purpose, matching kBaselinePreset.
Names preset_names(int type) {
  switch (type) {
    case 1:
      return {"H264 baseline VideoCD PAL video", "H264 baseline VideoCD NTSC video"};
    case 2:
      return {"H264 main PAL video", "H264 main NTSC video"};
    case 3:
      return {"H264 main SuperVCD PAL video", "H264 main SuperVCD NTSC video"};
    case 4:
      return {"H264 main DVD PAL video", "H264 main DVD NTSC video"};
    case 5:
      return {"H264 high PAL video", "H264 high NTSC video"};
    case 6:
    case 8:
      return {"H264 high DVD PAL video", "H264 high DVD NTSC video"};
    case 7:
    case 9:
    case 14:
      return {"H264 high HD-DVD PAL video", "H264 high HD-DVD NTSC video"};
    case 10:
      return {"H264 Sony PSP compatible PAL video", "H264 Sony PSP compatible NTSC video"};
    case 11:
      return {"H264 high HDV HD1 PAL video", "H264 high HDV HD1 NTSC video"};
    case 12:
      return {"H264 high HDV HD2 PAL video", "H264 high HDV HD2 NTSC video"};
    case 13:
    case 15:
      return {"H264 Apple iPod compatible PAL video", "H264 Apple iPod compatible NTSC video"};
    case 16:
      return {"H264 1seg compatible video", "H264 1seg compatible video"};
    case 17:
      return {"H264 Intra High 10 PAL video", "H264 Intra High 10 NTSC video"};
    case 18:
      return {"H264 Intra Class 50", "H264 Intra Class 50"};
    case 19:
      return {"H264 Intra Class 100", "H264 Intra Class 100"};
    case 20:
      return {"H264 Sony PSP 480x270 compatible PAL video", "H264 Sony PSP 480x270 compatible NTSC video"};
    case 21:
      return {"H264 Sony PSP 640x480 compatible PAL video", "H264 Sony PSP 640x480 compatible NTSC video"};
    case 22:
      return {"H264 DivX video", "H264 DivX video"};
    case 23:
      return {"H264 Adobe Flash Low Resolution Web Content", "H264 Adobe Flash Low Resolution Web Content"};
    case 24:
      return {"H264 Adobe Flash High Resolution Web Content", "H264 Adobe Flash High Resolution Web Content"};
    case 64:
      return {"H264 Redundant HD-DVD & BD-MV PAL video", "H264 Redundant HD-DVD & BD-MV NTSC video"};
    default:
      return {"H264 baseline PAL video", "H264 baseline NTSC video"};
  }
}

const char* preset_name(int type, int pal) {
  Names n = preset_names(type);
  return pal ? n.pal : n.ntsc;
}

// Maps alternative type codes to the small numbers used by the preset table, the name table and
// the type tests. Other values pass through unchanged. No result is itself an alias, so
// translating twice is harmless, which happens when h264OutVideoDefaultsExt hands its translated
// type to h264OutVideoDefaults.
int translate_alias(int type) {
  switch (type) {
    case 0x2000:
      return 7;
    case 0x2800:
      return 14;
    case 0x2802:
      return 18;
    case 0x2803:
      return 19;
    case 0x3000:
      return 8;
    case 0x3001:
      return 9;
    case 0x4000:
      return 10;
    case 0x4001:
      return 20;
    case 0x4002:
      return 21;
    case 0x5000:
      return 13;
    case 0x5001:
      return 15;
    case 0x8500:
      return 22;
    case 0x11010:
      return 23;
    case 0x11011:
      return 24;
    default:
      return type;
  }
}

// Writes mainly the fields whose default is not zero, so the record must have been cleared first;
// any field not named here keeps what it held. Presets are laid over these values afterwards, so a
// change here reaches every type that does not override the field.
void base_defaults(h264_settings* s, int pal) {
  s->profile_id = 1;
  s->level_id = 31;
  s->idr_interval = 33;
  s->reordering_delay = 2;
  s->use_b_slices = 1;
  s->interlace_mode = 0;
  s->frame_rate = pal ? 25.0 : 30000.0 / 1001.0;
  s->num_reference_frames = 4;
  s->search_range = 127;
  s->rd_optimization = 1;
  s->quant_pI = 24;
  s->quant_pP = 25;
  s->quant_pB = 27;
  s->bit_rate_mode = 2;
  s->bit_rate_buffer_size = 1000000;
  s->bit_rate = 500000;
  s->inter_search_shape = 1;
  s->entropy_coding_mode = 1;
  s->use_hadamard_transform = 1;
  s->sar_width = 1;
  s->sar_height = 1;
  s->video_format = pal ? 1 : 2;
  s->time_scale = 27000000;
  // Ticks per picture on the 27000000 clock, with 0.5 added to round to the nearest integer:
  // 27000000 / 25 gives 1080000 for PAL, and 27000000 / (30000 / 1001) gives 900900 for NTSC.
  // frame_rate must be set before this line.
  s->num_units_in_tick = int32_t(27000000 / s->frame_rate + 0.5);
  s->vbv_buffer_fullness = 10;
  s->vbv_buffer_fullness_trg = 100;
  s->use_deblocking_filter = 1;
  s->deblocking_alphaC0_offset = -1;
  s->deblocking_beta_offset = -1;
  s->stream_type = 2;
  s->frame_mbs_mode = 1;
  s->bit_depth_luma = 8;
  s->bit_depth_chroma = 8;
  s->chroma_format = 2;
  s->write_au_delimiters = 1;
  s->write_seq_end_code = 1;
  s->write_timestamps = 1;
  s->drop_frame_timecode = pal ? 0 : 1;
  s->log2_max_poc = 8;
  s->log2_max_frame_num = 8;
  s->fixed_frame_rate = 1;
  s->vcsd_mode = 1;
  s->vcsd_sensibility = 50;
  s->slice_mode = 1;
  s->slice_arg = 1;
  s->cb_offset = 1;
  s->cr_offset = 1;
  s->me_subpel_mode = 2;
  s->me_weighted_p_mode = 1;
  s->enable_fast_intra_decisions = 1;
  s->enable_fast_inter_decisions = 1;
  s->pic_ar_x = -1;
  s->pic_ar_y = -1;
  s->max_quant = 51;
  s->detach_thread = 1;
  s->min_idr_interval = 1;
  s->adaptive_b_frames = 1;
  s->idr_frequency = 1;
  s->fast_multi_ref_me = 1;
  s->fast_sub_block_me = 1;
  s->allow_out_of_pic_mvs = 1;
  s->enable_intra_big = 1;
  s->enable_intra_8x8 = 1;
  s->enable_intra_4x4 = 1;
  s->enable_inter_big = 1;
  s->enable_inter_8x8 = 1;
  s->enable_inter_4x4 = 1;
  s->fast_rd_optimization = 1;
  s->quant_mode = 2;
  s->aux_picture[0] = -1;
  s->aux_picture[1] = 8;
}

// The leading columns of a preset row.
struct PresetRow {
  // Rows are filled by position, both from the preset table and from h264OutVideoDefaultsExt. All
  // columns are int, so two swapped values would still compile; keep this order and both
  // initialisers in step.
  int profile, level, search, refs, mode, bit_rate, max_bit_rate, interlace, width, height;
};

// Copies the leading columns, then switches off tools according to the profile. It must run after
// base_defaults, whose values it replaces, and before a row's further settings, which may override
// it again: type 20 sets frame_mbs_mode back to 0 that way.
void apply_preset(h264_settings* s, const PresetRow& r) {
  s->profile_id = r.profile;
  s->level_id = r.level;
  s->search_range = r.search;
  s->num_reference_frames = r.refs;
  s->bit_rate_mode = r.mode;
  s->bit_rate = r.bit_rate;
  s->max_bit_rate = r.max_bit_rate;
  s->interlace_mode = r.interlace;
  s->frame_mbs_mode = 1;
  s->def_horizontal_size = r.width;
  s->def_vertical_size = r.height;
  // Profiles numbered below 3 start without the 8x8 intra and inter modes. The base defaults turn
  // both on, so they have to be cleared here.
  if (r.profile < 3) {
    s->enable_intra_8x8 = 0;
    s->enable_inter_8x8 = 0;
  }
  if (r.profile == 0) {
    // Baseline codes frames only: left at 1, the check below corrects it with a message that
    // every Baseline default printed.
    s->frame_mbs_mode = 0;
    // With B slices off there is nothing to reorder, so the delay drops from the default 2 to 1,
    // and the adaptive B decision and both weighted prediction modes go off with it.
    s->reordering_delay = 1;
    s->adaptive_b_frames = 0;
    s->use_b_slices = 0;
    s->entropy_coding_mode = 0;
    s->me_weighted_p_mode = 0;
    s->me_weighted_b_mode = 0;
  }
}

void set_sar(h264_settings* s, int w, int h) {
  s->sar_width = w;
  s->sar_height = h;
}

// Intra-class presets (types 18 and 19).
void intra_preset(h264_settings* s, int type, bool from_size) {
  // Every picture is an IDR picture. The settings below follow from that: no B slices, a delay of
  // 1, no reference frames and no weighted prediction. Call this after apply_preset, because it
  // replaces some of the values set there.
  s->idr_interval = 1;
  s->slice_mode = 1;
  s->slice_arg = 10;
  s->log2_max_frame_num = 4;
  s->log2_max_poc = 4;
  s->use_b_slices = 0;
  s->reordering_delay = 1;
  s->adaptive_b_frames = 0;
  s->me_weighted_p_mode = 0;
  s->me_weighted_b_mode = 0;
  s->bit_depth_luma = 10;
  s->bit_depth_chroma = 10;
  s->num_reference_frames = 0;
  s->cb_offset = 4;
  s->cr_offset = 4;
  s->pic_order_cnt_type = 0;
  s->enable_intra_4x4 = 0;
  s->enable_intra_big = 0;
  s->enable_intra_pcm = 1;
  s->enable_intra_8x8 = 1;
  s->write_au_delimiters = 1;
  s->vui_presentation = 95;
  // from_size tells the two callers apart. The size-driven form leaves the video format at 0 and
  // signals full range; the fixed form writes 1 and limited range, even when the pal flag is 0.
  s->video_format = from_size ? 0 : 1;
  s->video_full_range = from_size ? 1 : 0;
  s->quant_pI = 10;
  s->write_seq_end_code = 0;
  s->fixed_frame_rate = 1;
  s->hrd_maintain = 1;
  s->write_single_sei_per_nalu = 1;
  s->use_deblocking_filter = 0;
  s->entropy_coding_mode = type == 18 ? 1 : 0;
  // Type 18 uses pixels wider than they are high: 1440 columns at 4:3 display as 1440 * 4 / 3 =
  // 1920, which gives 16:9 with 1080 rows. Type 19 stores square pixels.
  if (type == 18)
    set_sar(s, 4, 3);
  else
    set_sar(s, 1, 1);
  // Type 19 gets chroma format 3 in both forms. Type 18 gets 2 in the fixed form; in the
  // size-driven form the field is left alone and keeps the 2 written by base_defaults.
  if (type == 19 || !from_size) s->chroma_format = type == 18 ? 2 : 3;
}

// Derives the buffer in bytes from video_type, level_id and max_bit_rate, so all three must be set
// beforehand. An undefined level has a level buffer of 0 and brings the size to 0; hrd_rounding
// then raises it to one unit.
void buffer_size(h264_settings* s) {
  int64_t level_buffer = h264_level_buffer_bytes(s->level_id);
  int t = s->video_type;
  int64_t size;
  if (t == 8 || t == 9 || t == 10 || t == 14 || t == 20 || t == 21) {
    // These types hold one second of the maximum rate, limited by the level and, except for type
    // 10, by 3750000 bytes. Type 8 has 10000000 / 8 = 1250000 bytes before the level limit.
    size = std::min<int64_t>(s->max_bit_rate / 8, level_buffer);
    if (t != 10) size = std::min<int64_t>(size, 3750000);
  } else {
    // T is a duration in 90000ths of a second: 360000 is four seconds, 130000 about 1.44. Type 0
    // gets 1150000 / 8 * 4 = 575000 bytes before the level limit. T is 64-bit because the product
    // 360000 * 143750 does not fit in 32 bits.
    int64_t T = t == 16 ? 130000 : 360000;
    size = std::min<int64_t>(level_buffer, T * (s->max_bit_rate / 8) / 90000);
  }
  s->bit_rate_buffer_size = int32_t(size);
}

// HRD syntax stores a rate as an integer times a power of two of at least 64, so the rate is
// raised to the next such multiple. With a scale of 0, 1150000 becomes 17969 * 64 = 1150016. The
// minimum of 1 keeps a zero rate from staying 0, since the syntax cannot express it.
int32_t round_rate_up(int64_t rate) {
  int sh = hrd_rate_scale(0, rate) + 6;
  return int32_t(std::max<int64_t>(1, (rate + (int64_t(1) << sh) - 1) >> sh) << sh);
}

// Rates are rounded up but the buffer is rounded down, so the rounding does not push the buffer
// past the limit set in buffer_size, unless it is smaller than one unit.
void hrd_rounding(h264_settings* s) {
  // With vbv_buffer_units at 0 the field counts bytes, while the HRD counts bits, hence the factor
  // of 8 here and the division at the end. With a scale of 0, 69333 bytes are 554664 bits, rounded
  // down to 554656, or 69332 bytes.
  int64_t b = s->vbv_buffer_units == 0 ? int64_t(s->bit_rate_buffer_size) * 8 : s->bit_rate_buffer_size;
  int sh = hrd_size_scale(0, b) + 4;
  b = std::max<int64_t>(1, b >> sh) << sh;
  s->bit_rate = round_rate_up(s->bit_rate);
  s->max_bit_rate = round_rate_up(s->max_bit_rate);
  s->bit_rate_buffer_size = int32_t(s->vbv_buffer_units == 0 ? b / 8 : b);
}

// A value that differs between PAL and NTSC.
struct Pal {
  int pal, ntsc;
  int of(int pal_flag) const { return pal_flag ? pal : ntsc; }
};

constexpr Pal one(int v) { return {v, v}; }
constexpr Pal pn(int pal, int ntsc) { return {pal, ntsc}; }

// One of a preset's further settings: a field and its value.
struct FieldValue {
  // A pointer to an int32_t member, so only fields of that type can appear in a row. frame_rate is
  // a double and has to be set through a `derived` function instead, as one_seg_rate does.
  int32_t h264_settings::*field;
  Pal value;
};

// Upper bound on the entries in one row; a longer row does not compile. The SAR, DISC and
// PSP_TIMING macros count as two entries each, so the longest row, type 20, uses 12. Unused slots
// are zero-initialised and have a null field pointer.
constexpr int kMaxFurther = 14;

// A row of the preset table. `derived` writes the settings computed from others, after the row's
// fields.
struct TypePreset {
  int type;
  // For types other than 18 and 19, h264OutVideoPerformance recomputes the search range
  // afterwards. It also replaces refs, except for types 10, 13, 15, 20 and 21, so editing these
  // two columns often has no effect on the final defaults.
  int profile, level, search, refs, mode;
  Pal bit_rate, max_bit_rate;
  int interlace, width;
  Pal height;
  FieldValue further[kMaxFurther];
  void (*derived)(h264_settings*, int pal);
};

// idr_interval of the PSP presets: the frame rate truncated, 30 for a rate of 0.
void idr_from_rate(h264_settings* s, int) { s->idr_interval = s->frame_rate == 0 ? 30 : int(s->frame_rate); }

// idr_interval of the DivX preset: four seconds of pictures.
void idr_four_seconds(h264_settings* s, int) { s->idr_interval = int(4 * s->frame_rate); }

// 15000 / 1001 matches the time_scale and num_units_in_tick in the row for type 16; change them
// together.
void one_seg_rate(h264_settings* s, int) { s->frame_rate = 15000.0 / 1001.0; }

// The fixed form of the intra-class types; the size-driven form is h264OutVideoDefaultsExt.
void intra_fixed_timing(h264_settings* s, int pal) {
  // The same rates that base_defaults puts in frame_rate, 25 and 30000 / 1001, written as exact
  // fractions in place of the 27000000 clock.
  s->time_scale = pal ? 25 : 30000;
  s->num_units_in_tick = pal ? 1 : 1001;
}

// Runs as the last step of the row, so intra_preset can replace what apply_preset wrote, for
// instance the frame reference count and the entropy mode. The timing is set afterwards and
// depends on the pal flag alone.
void intra_class_50(h264_settings* s, int pal) {
  intra_preset(s, 18, false);
  intra_fixed_timing(s, pal);
}

void intra_class_100(h264_settings* s, int pal) {
  intra_preset(s, 19, false);
  intra_fixed_timing(s, pal);
}

using S = h264_settings;
// Expands to two table entries, width then height, without outer braces, so it can stand in the
// middle of a row's list. Arguments may differ by standard: pn(12, 10) with one(11) gives 12:11
// for PAL and 10:11 for NTSC.
#define SAR(w, h) \
  {&S::sar_width, w}, { &S::sar_height, h }
#define DISC \
  {&S::constrained_ref_list, one(1)}, { &S::write_single_sei_per_nalu, one(1) }
// Changes only the timing words. frame_rate keeps its base value of 25 or 30000 / 1001, and that
// is the value the derived idr functions read.
#define PSP_TIMING \
  {&S::time_scale, one(30)}, { &S::num_units_in_tick, one(1) }

// clang-format off
const TypePreset kTypePresets[] = {
  // type, profile, level, search, refs, mode, bit_rate, max_bit_rate, interlace, width, height (PAL, NTSC)
  {1, 0, 31, 63, 1, 2, one(600000), one(1150000), 0, 352, pn(288, 240), {}, nullptr},
  {2, 1, 31, 127, 4, 2, one(3000000), one(8000000), 0, 704, pn(576, 480),
   {{&S::reordering_delay, one(4)}, {&S::b_slice_reference, one(1)}, {&S::b_slice_pyramid, one(1)}}, nullptr},
  {3, 1, 31, 127, 4, 2, one(1150000), one(2300000), 1, 480, pn(576, 480), {}, nullptr},
  {4, 1, 31, 127, 4, 2, one(3000000), one(8000000), 1, 720, pn(576, 480), {}, nullptr},
  {5, 3, 41, 255, 4, 2, one(6000000), one(8000000), 1, 1920, one(1080), {{&S::reordering_delay, one(3)}}, nullptr},
  {6, 3, 32, 255, 4, 2, one(3000000), one(8000000), 1, 720, pn(576, 480),
   {SAR(pn(12, 10), one(11)), {&S::pic_order_present_flag, one(1)}}, nullptr},
  {7, 3, 41, 511, 4, 2, one(20000000), one(24000000), 1, 1920, one(1080),
   {{&S::hrd_maintain, one(1)}, {&S::idr_interval, one(18)}, {&S::reordering_delay, one(3)}, SAR(one(1), one(1)),
    {&S::pic_order_present_flag, one(1)}}, nullptr},
  {8, 3, 32, 255, 4, 2, one(8000000), one(10000000), 1, 720, pn(576, 480),
   {{&S::idr_interval, pn(25, 30)}, {&S::hrd_maintain, one(1)}, {&S::reordering_delay, one(3)},
    SAR(pn(12, 10), one(11)), DISC}, nullptr},
  {9, 3, 41, 511, 4, 2, one(20000000), one(24000000), 1, 1920, one(1080),
   {{&S::hrd_maintain, one(1)}, {&S::reordering_delay, one(3)}, SAR(one(1), one(1)), {&S::idr_interval, pn(25, 30)},
    {&S::slice_mode, one(1)}, {&S::slice_arg, one(4)}, DISC}, nullptr},
  {10, 1, 13, 127, 2, 2, one(700000), one(768000), 0, 320, one(240),
   {{&S::hrd_maintain, one(1)}, {&S::idr_interval, one(30)}, {&S::reordering_delay, one(3)},
    {&S::min_idr_interval, one(2)}, SAR(one(1), one(1)), PSP_TIMING, DISC}, nullptr},
  {11, 3, 41, 255, 4, 2, one(8000000), one(8000000), 0, 1280, one(720),
   {{&S::reordering_delay, one(3)}, SAR(one(1), one(1))}, nullptr},
  {12, 3, 41, 511, 4, 2, one(10000000), one(10000000), 1, 1920, one(1080),
   {{&S::reordering_delay, one(3)}, SAR(one(1), one(1))}, nullptr},
  {13, 0, 13, 127, 2, 2, one(600000), one(768000), 0, 320, one(240),
   {{&S::hrd_maintain, one(1)}, {&S::idr_interval, one(32)}, SAR(one(1), one(1))}, nullptr},
  {14, 3, 41, 511, 4, 2, one(20000000), one(21000000), 1, 1920, one(1080),
   {{&S::hrd_maintain, one(1)}, {&S::idr_interval, one(18)}, {&S::reordering_delay, one(3)}, SAR(one(1), one(1)),
    {&S::slice_mode, one(1)}, {&S::slice_arg, one(4)}, DISC}, nullptr},
  {15, 0, 30, 127, 2, 2, one(970000), one(1200000), 0, 640, one(480),
   {{&S::hrd_maintain, one(1)}, {&S::idr_interval, one(32)}, SAR(one(1), one(1)),
    {&S::use_deblocking_filter, one(1)}}, nullptr},
  {16, 0, 12, 63, 3, 0, one(384000), one(384000), 0, 320, one(240),
   {{&S::hrd_maintain, one(1)}, {&S::video_format, one(2)}, {&S::time_scale, one(15000)},
    {&S::num_units_in_tick, one(1001)}, {&S::log2_max_frame_num, one(7)}, {&S::pic_order_cnt_type, one(2)},
    {&S::vui_presentation, one(193)}}, one_seg_rate},
  {17, 4, 40, 0, 0, 0, pn(54300000, 53500000), pn(54300000, 53500000), 1, 1440, one(1080),
   {{&S::hrd_maintain, one(1)}, {&S::idr_interval, one(1)}, {&S::use_b_slices, one(0)},
    {&S::reordering_delay, one(1)}, {&S::adaptive_b_frames, one(0)}, {&S::me_weighted_p_mode, one(0)},
    {&S::me_weighted_b_mode, one(0)}, {&S::bit_depth_luma, one(10)}, {&S::bit_depth_chroma, one(10)}}, nullptr},
  {18, 4, 40, 0, 0, 1, pn(54300000, 53500000), pn(54300000, 53500000), 2, 1440, one(1080), {}, intra_class_50},
  {19, 5, 41, 0, 0, 1, pn(111800000, 111000000), pn(111800000, 111000000), 2, 1920, one(1080), {},
   intra_class_100},
  // 270 rows are no pair of fields of whole macroblock pairs: frames only, as the PSP codes them.
  {20, 1, 21, 127, 2, 2, one(900000), one(1000000), 0, 480, one(270),
   {{&S::hrd_maintain, one(1)}, {&S::reordering_delay, one(3)}, {&S::min_idr_interval, one(2)},
    SAR(one(1), one(1)), PSP_TIMING, DISC, {&S::write_au_delimiters, one(1)}, {&S::entropy_coding_mode, one(1)},
    {&S::frame_mbs_mode, one(0)}},
   idr_from_rate},
  {21, 1, 30, 127, 2, 2, one(2000000), one(3000000), 0, 640, one(480),
   {{&S::hrd_maintain, one(1)}, {&S::reordering_delay, one(3)}, {&S::min_idr_interval, one(2)},
    SAR(one(1), one(1)), PSP_TIMING, DISC, {&S::write_au_delimiters, one(1)}, {&S::entropy_coding_mode, one(1)}},
   idr_from_rate},
  {22, 3, 40, 127, 2, 2, one(20000000), one(30000000), 0, 1920, one(1080),
   {{&S::hrd_maintain, one(1)}, {&S::reordering_delay, one(3)}, {&S::min_idr_interval, one(2)},
    SAR(one(1), one(1)), DISC, {&S::write_au_delimiters, one(1)}, {&S::entropy_coding_mode, one(1)}},
   idr_four_seconds},
  {23, 0, 31, 63, 1, 2, one(300000), one(400000), 0, 320, one(240), {SAR(one(1), one(1)), PSP_TIMING}, nullptr},
  {24, 1, 31, 127, 4, 2, one(670000), one(872000), 0, 640, one(480),
   {{&S::reordering_delay, one(4)}, {&S::b_slice_reference, one(1)}, {&S::b_slice_pyramid, one(1)},
    SAR(one(1), one(1)), PSP_TIMING}, nullptr},
  {64, 3, 41, 511, 4, 2, one(20000000), one(24000000), 1, 1920, one(1080),
   {{&S::hrd_maintain, one(1)}, {&S::idr_interval, one(18)}, {&S::reordering_delay, one(3)}, SAR(one(1), one(1)),
    DISC, {&S::pic_order_present_flag, one(1)}}, nullptr},
};

// Type 0 and every number without a row of its own.
const TypePreset kBaselinePreset = {0, 0, 31, 63, 1, 2, one(600000), one(1150000), 0, 320, one(240), {}, nullptr};
// clang-format on

#undef SAR
#undef DISC
#undef PSP_TIMING

// Applies a row in three layers: the leading columns, the further fields, then the derived
// function. Later layers win, and derived functions may read what the earlier ones wrote. An
// unmatched type falls back to the baseline row, while video_type keeps the number the caller
// gave.
void apply_type_preset(h264_settings* s, int type, int pal) {
  const TypePreset* row = &kBaselinePreset;
  for (const TypePreset& p : kTypePresets)
    if (p.type == type) row = &p;
  apply_preset(s, {row->profile, row->level, row->search, row->refs, row->mode, row->bit_rate.of(pal),
                   row->max_bit_rate.of(pal), row->interlace, row->width, row->height.of(pal)});
  for (const FieldValue& f : row->further)
    if (f.field) s->*f.field = f.value.of(pal);
  if (row->derived) row->derived(s, pal);
}

// Replaces a rate given to about two decimals by its exact value, so 29.97 becomes 30000 / 1001.
// Both 2397 and 2398 are accepted for 24000 / 1001, about 23.976. Rates off the list, including 0,
// come back unchanged.
double snap_rate(double rate) {
  switch (h264_hundredfold(rate)) {
    case 2397:
    case 2398:
      return 24000.0 / 1001;
    case 2400:
      return 24;
    case 2500:
      return 25;
    case 2997:
      return 30000.0 / 1001;
    case 3000:
      return 30;
    case 5000:
      return 50;
    case 5994:
      return 60000.0 / 1001;
    case 6000:
      return 60;
    default:
      return rate;
  }
}

// Returned by position from intra_timing. A zero time_scale, nuit and bit_rate mean that the size
// or the rate matched no table entry.
struct IntraTiming {
  int interlace, frame_mbs;
  double rate;
  int time_scale, nuit, bit_rate;
};

// Picture structure, timing and bit rate of the intra-class types from size and rate.
IntraTiming intra_timing(int type, int pal, int width, int height, double rate) {
  const int r = h264_hundredfold(rate);
  // The code is the index into all the tables below, so their order must agree. Rates such as 24,
  // 30 and 60 have no code and stay at -1.
  int code = -1;  // 0 23.976, 1 25, 2 29.97, 3 50, 4 59.94
  if (r == 2397 || r == 2398)
    code = 0;
  else if (r == 2500)
    code = 1;
  else if (r == 2997)
    code = 2;
  else if (r == 5000)
    code = 3;
  else if (r == 5994)
    code = 4;
  static const double rates[5] = {24000.0 / 1001, 25, 30000.0 / 1001, 50, 60000.0 / 1001};
  static const int ts[5] = {24000, 25, 30000, 50, 60000};
  static const int nu[5] = {1001, 1, 1001, 1, 1001};
  // The size classes are minimum sizes, not exact matches, so 1920x1088 still counts as big. Type
  // 18 accepts narrower pictures than type 19: 1440 against 1920 columns, and 960 against 1280.
  const bool big = type == 18 ? (width >= 1440 && height >= 1080) : (width >= 1920 && height >= 1080);
  const bool mid = type == 18 ? (width >= 960 && height >= 720) : (width >= 1280 && height >= 720);
  IntraTiming t{0, 1, pal ? 25.0 : 30000.0 / 1001, 0, 0, 0};
  // Without a known rate and a large enough picture, the result is the PAL or NTSC frame rate with
  // no bit rate and no timing words. The rate that was asked for is dropped.
  if (code < 0 || !(big || mid)) return t;
  // The smaller class is progressive at all five rates: type 19 at 1280x720 and 50 gives 50 frames
  // per second, timing 50 / 1 and 111600000 bits per second.
  if (!big) {
    static const int br18[5] = {21300000, 27000000, 26400000, 54100000, 53300000};
    static const int br19[5] = {44300000, 55800000, 55400000, 111600000, 111000000};
    return {0, 0, rates[code], ts[code], nu[code], type == 18 ? br18[code] : br19[code]};
  }
  if (code <= 2) {
    static const int br18[3] = {42600000, 54300000, 53500000};
    static const int br19[3] = {88800000, 111800000, 111000000};
    return {0, 0, rates[code], ts[code], nu[code], type == 18 ? br18[code] : br19[code]};
  }
  // 50 and 59.94 fields per second: interlaced frames.
  bool p50 = code == 3;
  // Two fields make a frame, so the frame rate is half the rate asked for. Type 18 at 1440x1080
  // and 50 yields 25 frames per second, timing 25 / 1, interlace 2 and 54300000 bits per second,
  // the same bit rate as 25 progressive frames.
  int br = type == 18 ? (p50 ? 54300000 : 53500000) : (p50 ? 111800000 : 111000000);
  return {2, 1, p50 ? 25.0 : 30000.0 / 1001, p50 ? 25 : 30000, p50 ? 1 : 1001, br};
}

}  // namespace

MODULE_EXPORT const char* h264OutVideoDefaultsExt(h264_settings* s, int32_t video_type, int32_t pal,
                                                  int32_t width, int32_t height, double frame_rate) {
  if (!s) return nullptr;
  std::memset(s, 0, sizeof(*s));
  const int type = translate_alias(video_type);
  // For other types the size and rate arguments are ignored and the table supplies them. The two
  // entry points call each other, but this one passes on only types other than 18 and 19 and
  // h264OutVideoDefaults passes back only those two, so the calls cannot loop.
  if (type != 18 && type != 19) return h264OutVideoDefaults(s, type, pal);
  s->video_type = type;
  base_defaults(s, pal);
  s->time_scale = 0;
  s->num_units_in_tick = 0;
  s->fixed_frame_rate = 0;

  IntraTiming t = intra_timing(type, pal, width, height, frame_rate);
  s->frame_rate = t.rate;
  s->time_scale = t.time_scale;
  s->num_units_in_tick = t.nuit;
  const bool t18 = type == 18;
  const int level = t18 ? (width >= 1440 && height >= 1080 ? 40 : 32) : 41;
  // Target and maximum rate are the same value. apply_preset always sets frame_mbs_mode to 1, so
  // the mode from intra_timing has to be written after it.
  apply_preset(s, {t18 ? 4 : 5, level, 0, 0, 1, t.bit_rate, t.bit_rate, t.interlace, width, height});
  s->frame_mbs_mode = t.frame_mbs;
  intra_preset(s, type, true);
  buffer_size(s);
  hrd_rounding(s);
  return preset_name(type, pal);
}

// Clears the record, then layers base defaults, the type's row, the buffer size, the performance
// level and the HRD rounding. It returns the preset's name, or null for a null record. For types
// 18 and 19 the old size, rate and timing are input, so the caller must have initialised them.
MODULE_EXPORT const char* h264OutVideoDefaults(h264_settings* s, int32_t video_type, int32_t pal) {
  if (!s) return nullptr;
  // Saved before the memset, which would otherwise wipe the values that select the size-driven
  // form below.
  const int32_t old_ts = s->time_scale, old_nuit = s->num_units_in_tick;
  const double old_rate = s->frame_rate;
  const int32_t old_w = s->def_horizontal_size, old_h = s->def_vertical_size;
  std::memset(s, 0, sizeof(*s));
  base_defaults(s, pal);
  const int type = translate_alias(video_type);
  s->video_type = type;

  if (type == 18 || type == 19) {
    // The rate is taken from the first source that works: the old frame_rate if finite and not 0,
    // then the old timing words, then the base default. With no frame_rate, 50000 / 2000 gives 25.
    double rate = std::isfinite(old_rate) ? snap_rate(old_rate) : 0.0;
    if (rate == 0) {
      if (old_nuit != 0)
        rate = double(uint32_t(old_ts)) / uint32_t(old_nuit);
      else
        rate = s->frame_rate;
    }
    // Needs both dimensions and a rate. If one is 0, control falls through to the table row, which
    // gives the fixed form at 1440x1080 or 1920x1080.
    if (old_w != 0 && old_h != 0 && rate != 0)
      return h264OutVideoDefaultsExt(s, type, pal, old_w, old_h, rate);
  } else {
    s->time_scale = 27000000;
    s->num_units_in_tick = int32_t(27000000 / s->frame_rate + 0.5);
  }

  apply_type_preset(s, type, pal);
  buffer_size(s);
  // Level 9 is the default performance level. The call needs the preset in place, because it reads
  // the type, profile, size and interlace mode. It changes nothing for types 18 and 19.
  h264OutVideoPerformance(s, 0, 9, 0);
  hrd_rounding(s);
  return preset_name(type, pal);
}

// Maps L, from 0 for fastest to 15 for most thorough, onto the search and mode decision settings.
// A null record, an L out of range or an intra-class type returns 0 with nothing changed;
// otherwise the result is that of the closing check. The unnamed parameters are ignored.
MODULE_EXPORT int32_t h264OutVideoPerformance(h264_settings* s, int32_t, int32_t L, int32_t) {
  if (!s || L < 0 || L > 15 || s->video_type == 18 || s->video_type == 19) return 0;
  s->entropy_coding_mode = (L >= 8 && s->profile_id != 0 && s->profile_id != 2) ? 1 : 0;
  s->me_subpel_mode = L <= 6 ? 0 : 2;
  s->inter_search_shape = L > 8;
  s->fast_sub_block_me = L <= 10;
  s->fast_multi_ref_me = L < 10;
  const int t = s->video_type;
  if (t != 10 && t != 13 && t != 15 && t != 20 && t != 21) {
    int refs = L <= 5 ? 2 : L <= 10 ? 3 : L <= 14 ? 4 : 5;
    int64_t F = int64_t(s->def_horizontal_size) * s->def_vertical_size * 12 / 8;
    // For interlaced presets the count is also limited by how many frames of F bytes, at 12 bits a
    // pixel, fit in 12582912. At 1920x1080 F is 3110400, so at most 4 fit and level 15 gets 4
    // instead of 5. The test on F avoids dividing by zero when no size is set.
    if (s->interlace_mode != 0 && F > 0) refs = int(std::min<int64_t>(refs, 12582912 / F));
    s->num_reference_frames = refs;
  }
  s->enable_fast_inter_decisions = L < 13;
  s->enable_fast_intra_decisions = L < 15;
  s->use_hadamard_transform = L == 12 || L > 13;
  s->fast_rd_optimization = L < 10;
  // These switches depend on L alone, even where apply_preset had cleared them for the profile.
  // The check at the end of this function runs after them, with correction on.
  s->enable_intra_8x8 = L > 2;
  s->enable_inter_big = L > 4;
  s->enable_intra_big = 1;
  s->enable_intra_4x4 = L > 8;
  s->enable_inter_8x8 = L > 3;
  s->use_deblocking_filter = L > 8;
  s->enable_inter_4x4 = L > 7;
  s->me_weighted_p_mode = L > 7;
  {
    // The fastest level still searches (one step of the range): without a search, moving content
    // is coded from co-located blocks and loses 10-20 dB.
    int64_t e = (int64_t(s->def_horizontal_size) + s->def_vertical_size) >> (s->interlace_mode == 1 ? 2 : 1);
    int64_t f = e <= 320 ? 8 : e <= 1000 ? 16 : 32;
    int64_t sr = std::max(L, 1) * f;
    // Limits the range to a third of e, rounded down to a whole step of f. For 320x240 at level
    // 15, e is 280 and f is 8, so 120 exceeds 93 and becomes 88. The inner minimum keeps a small
    // picture from rounding down to 0 while e / 3 is at least 1.
    if (sr > e / 3) sr = std::max<int64_t>((e / 3) / f * f, std::min<int64_t>(f, e / 3));
    s->search_range = int32_t(sr);
  }
  s->live_mode = L < 3;
  if (L < 12) s->adaptive_quant_strength[2] = 0;
  return h264_check_settings(nullptr, s, H264_CHECK_CORRECT | H264_CHECK_AUTO_LEVEL);
}

MODULE_EXPORT int32_t h264OutVideoChkSettings(callback_lookup_fn lookup, h264_settings* s, uint32_t options,
                                              int32_t) {
  // The warning has to see the host's own timing words, which the next call replaces. The check
  // then judges the normalised record. Normalising does not depend on options, so the record can
  // change even when no correction was requested.
  h264_timing_warning(lookup, s);
  h264_normalize_settings(s);
  return h264_check_record(lookup, s, options);
}

MODULE_EXPORT int32_t h264OutVideoGetMaxBitrate(void) { return 0; }
