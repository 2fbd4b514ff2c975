// Defaults, presets, performance levels and the settings check of the public record.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <climits>
#include <limits>
#include <random>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "h264_api.h"
#include "h264_session.h"

extern "C" {
// C linkage carries no parameter types, so the linker would accept a signature that no longer
// matches. A change to one of these functions in settings_layout.c must be repeated here by hand.
size_t c_settings_size(void);
size_t c_offset_frame_rate(void);
size_t c_offset_inter_y_8x8(void);
int c_defaults_and_check(h264_settings* s);
}

namespace {

// The printf-style callbacks take no context pointer, so their messages collect in these globals.
// check() empties them before a call and copies them after it; a library call made with lookup
// outside check() appends to them until the next check().
std::vector<std::string> g_err, g_wrn, g_inf;

// Formats one message and appends it to the given list. Text is cut at 1023 characters, while the
// return value is the full length vsnprintf reports, as a printf would return. A message longer
// than that could not match an exact comparison in the tests.
int capture(std::vector<std::string>& to, const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  to.emplace_back(buf);
  return n;
}
// A variadic function cannot pass its arguments on directly, so each of the three callbacks opens
// a va_list, lets capture() consume it and closes it again. They differ only in the list they
// fill.
int err_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = capture(g_err, fmt, ap);
  va_end(ap);
  return n;
}
int wrn_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = capture(g_wrn, fmt, ap);
  va_end(ap);
  return n;
}
int inf_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = capture(g_inf, fmt, ap);
  va_end(ap);
  return n;
}
// Resolver handed to the library: it maps a callback name to a function pointer carried as void*,
// and answers null for a name it does not provide. Tests may also pass a null resolver, in which
// case no message reaches the lists.
void* lookup(const char* name) {
  if (!strcmp(name, "err_printf")) return reinterpret_cast<void*>(&err_printf);
  if (!strcmp(name, "wrn_printf")) return reinterpret_cast<void*>(&wrn_printf);
  if (!strcmp(name, "inf_printf")) return reinterpret_cast<void*>(&inf_printf);
  return nullptr;
}

// Outcome of one check() call. The lists are copies, so they stay valid when a later call clears
// the globals.
struct Check {
  int result;
  std::vector<std::string> err, wrn, inf;
  // Tests whether an error or a warning starts with the given text; rfind with position 0 can
  // match only at the start. Info messages are not searched. Some numbers are shared, for example
  // C050 is used for log2_max_poc and for min_idr_interval, so pass more of the text where the
  // number alone is ambiguous.
  bool has(const char* code) const {
    for (auto& m : err)
      if (m.rfind(code, 0) == 0) return true;
    for (auto& m : wrn)
      if (m.rfind(code, 0) == 0) return true;
    return false;
  }
};

// Runs the settings check on the record in place. Option bit 0 asks for correction, which turns
// the result for a record with errors from 1 into 4; bit 1, used here together with bit 0, lets
// the level be raised. Even with options 0 the record can change, since sizes are clamped and the
// timing is normalised, so pass a copy when the original is still needed.
Check check(h264_settings* s, uint32_t options) {
  g_err.clear();
  g_wrn.clear();
  g_inf.clear();
  Check c;
  c.result = h264OutVideoChkSettings(lookup, s, options, 0);
  c.err = g_err;
  c.wrn = g_wrn;
  c.inf = g_inf;
  return c;
}

// The record is zeroed first because the intra-class types (18 and 19) read the size and frame
// rate it already holds; stack garbage there would choose the wrong row.
h264_settings defaults(int type, int pal) {
  h264_settings s;
  memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, type, pal);
  return s;
}

// The HRD rounding of the defaults: up to a multiple of 2^(scale+6), scale the fewest shifts
// that leave at most 16 significant bits.
int64_t rate_round_up(int64_t v) {
  // Example: 54,300,000 >> 6 is 848,437, which needs four shifts to fit 16 bits (53,027), so the
  // unit is 2^10 = 1024 and the result is 53,028 * 1024 = 54,300,672.
  int s = 0;
  while (((v >> 6) >> s) > 0xFFFF) ++s;
  int64_t unit = int64_t(1) << (s + 6);
  // Integer ceiling to the unit. Zero stays zero here, whereas the library keeps one unit for a
  // missing rate, which is why the test for that case compares with a literal 64.
  return (v + unit - 1) / unit * unit;
}

// A rate of the preset row expressed in HRD units: a multiple of the unit, less than one unit away.
void expect_hrd_rate(int64_t got, int64_t row) {
  // The unit is taken from the row's rate, not from the value under test. Rounding in either
  // direction passes: 1,150,000 has unit 64 and accepts 1,149,952 or 1,150,016. A row that is
  // already a multiple, such as 600,000, accepts only itself.
  int s = 0;
  while (((row >> 6) >> s) > 0xFFFF) ++s;
  int64_t unit = int64_t(1) << (s + 6);
  EXPECT_EQ(got % unit, 0) << got;
  EXPECT_LT(std::llabs(got - row), unit) << got << " for " << row;
}

// Expected result of one preset. The level is ten times its number (31 is level 3.1), interlace is
// 0 for progressive, 1 for field pictures and 2 for interlaced frames, and mode is bit_rate_mode,
// where 0 is CBR. The rates are nominal values before HRD rounding.
struct PresetCase {
  int type, pal;
  const char* name;
  int profile, level, width, height, interlace, mode;
  int64_t bit_rate, max_bit_rate;
};

// Two rows per video type, PAL then NTSC. The rows for 18 and 19 hold for a record that carries no
// picture size. The type list in CheckAgreesWithNew is written out separately, so a new type
// belongs in both places.
const PresetCase preset_cases[] = {
    {0, 1, "H264 baseline PAL video", 0, 31, 320, 240, 0, 2, 600000, 1150000},
    {0, 0, "H264 baseline NTSC video", 0, 31, 320, 240, 0, 2, 600000, 1150000},
    {1, 1, "H264 baseline VideoCD PAL video", 0, 31, 352, 288, 0, 2, 600000, 1150000},
    {1, 0, "H264 baseline VideoCD NTSC video", 0, 31, 352, 240, 0, 2, 600000, 1150000},
    {2, 1, "H264 main PAL video", 1, 31, 704, 576, 0, 2, 3000000, 8000000},
    {2, 0, "H264 main NTSC video", 1, 31, 704, 480, 0, 2, 3000000, 8000000},
    {3, 1, "H264 main SuperVCD PAL video", 1, 31, 480, 576, 1, 2, 1150000, 2300000},
    {3, 0, "H264 main SuperVCD NTSC video", 1, 31, 480, 480, 1, 2, 1150000, 2300000},
    {4, 1, "H264 main DVD PAL video", 1, 31, 720, 576, 1, 2, 3000000, 8000000},
    {4, 0, "H264 main DVD NTSC video", 1, 31, 720, 480, 1, 2, 3000000, 8000000},
    {5, 1, "H264 high PAL video", 3, 41, 1920, 1080, 1, 2, 6000000, 8000000},
    {5, 0, "H264 high NTSC video", 3, 41, 1920, 1080, 1, 2, 6000000, 8000000},
    {6, 1, "H264 high DVD PAL video", 3, 32, 720, 576, 1, 2, 3000000, 8000000},
    {6, 0, "H264 high DVD NTSC video", 3, 32, 720, 480, 1, 2, 3000000, 8000000},
    {7, 1, "H264 high HD-DVD PAL video", 3, 41, 1920, 1080, 1, 2, 20000000, 24000000},
    {7, 0, "H264 high HD-DVD NTSC video", 3, 41, 1920, 1080, 1, 2, 20000000, 24000000},
    {8, 1, "H264 high DVD PAL video", 3, 32, 720, 576, 1, 2, 8000000, 10000000},
    {8, 0, "H264 high DVD NTSC video", 3, 32, 720, 480, 1, 2, 8000000, 10000000},
    {9, 1, "H264 high HD-DVD PAL video", 3, 41, 1920, 1080, 1, 2, 20000000, 24000000},
    {9, 0, "H264 high HD-DVD NTSC video", 3, 41, 1920, 1080, 1, 2, 20000000, 24000000},
    {10, 1, "H264 Sony PSP compatible PAL video", 1, 13, 320, 240, 0, 2, 700000, 768000},
    {10, 0, "H264 Sony PSP compatible NTSC video", 1, 13, 320, 240, 0, 2, 700000, 768000},
    {11, 1, "H264 high HDV HD1 PAL video", 3, 41, 1280, 720, 0, 2, 8000000, 8000000},
    {11, 0, "H264 high HDV HD1 NTSC video", 3, 41, 1280, 720, 0, 2, 8000000, 8000000},
    {12, 1, "H264 high HDV HD2 PAL video", 3, 41, 1920, 1080, 1, 2, 10000000, 10000000},
    {12, 0, "H264 high HDV HD2 NTSC video", 3, 41, 1920, 1080, 1, 2, 10000000, 10000000},
    {13, 1, "H264 Apple iPod compatible PAL video", 0, 13, 320, 240, 0, 2, 600000, 768000},
    {13, 0, "H264 Apple iPod compatible NTSC video", 0, 13, 320, 240, 0, 2, 600000, 768000},
    {14, 1, "H264 high HD-DVD PAL video", 3, 41, 1920, 1080, 1, 2, 20000000, 21000000},
    {14, 0, "H264 high HD-DVD NTSC video", 3, 41, 1920, 1080, 1, 2, 20000000, 21000000},
    {15, 1, "H264 Apple iPod compatible PAL video", 0, 30, 640, 480, 0, 2, 970000, 1200000},
    {15, 0, "H264 Apple iPod compatible NTSC video", 0, 30, 640, 480, 0, 2, 970000, 1200000},
    {16, 1, "H264 1seg compatible video", 0, 12, 320, 240, 0, 0, 384000, 384000},
    {16, 0, "H264 1seg compatible video", 0, 12, 320, 240, 0, 0, 384000, 384000},
    {17, 1, "H264 Intra High 10 PAL video", 4, 40, 1440, 1080, 1, 0, 54300000, 54300000},
    {17, 0, "H264 Intra High 10 NTSC video", 4, 40, 1440, 1080, 1, 0, 53500000, 53500000},
    {18, 1, "H264 Intra Class 50", 4, 40, 1440, 1080, 2, 1, 54300000, 54300000},
    {18, 0, "H264 Intra Class 50", 4, 40, 1440, 1080, 2, 1, 53500000, 53500000},
    {19, 1, "H264 Intra Class 100", 5, 41, 1920, 1080, 2, 1, 111800000, 111800000},
    {19, 0, "H264 Intra Class 100", 5, 41, 1920, 1080, 2, 1, 111000000, 111000000},
    {20, 1, "H264 Sony PSP 480x270 compatible PAL video", 1, 21, 480, 270, 0, 2, 900000, 1000000},
    {20, 0, "H264 Sony PSP 480x270 compatible NTSC video", 1, 21, 480, 270, 0, 2, 900000, 1000000},
    {21, 1, "H264 Sony PSP 640x480 compatible PAL video", 1, 30, 640, 480, 0, 2, 2000000, 3000000},
    {21, 0, "H264 Sony PSP 640x480 compatible NTSC video", 1, 30, 640, 480, 0, 2, 2000000, 3000000},
    {22, 1, "H264 DivX video", 3, 40, 1920, 1080, 0, 2, 20000000, 30000000},
    {22, 0, "H264 DivX video", 3, 40, 1920, 1080, 0, 2, 20000000, 30000000},
    {23, 1, "H264 Adobe Flash Low Resolution Web Content", 0, 31, 320, 240, 0, 2, 300000, 400000},
    {23, 0, "H264 Adobe Flash Low Resolution Web Content", 0, 31, 320, 240, 0, 2, 300000, 400000},
    {24, 1, "H264 Adobe Flash High Resolution Web Content", 1, 31, 640, 480, 0, 2, 670000, 872000},
    {24, 0, "H264 Adobe Flash High Resolution Web Content", 1, 31, 640, 480, 0, 2, 670000, 872000},
    {64, 1, "H264 Redundant HD-DVD & BD-MV PAL video", 3, 41, 1920, 1080, 1, 2, 20000000, 24000000},
    {64, 0, "H264 Redundant HD-DVD & BD-MV NTSC video", 3, 41, 1920, 1080, 1, 2, 20000000, 24000000},
};

}  // namespace

// For each row, the defaults are compared with the table, then run through the check, then their
// timing is compared. The fatal assertions leave the whole test, so rows after such a failure are
// not tried.
TEST(AvcSettings, EveryPresetHasItsRowAndPassesTheCheck) {
  for (const PresetCase& c : preset_cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " pal " << c.pal);
    h264_settings s;
    memset(&s, 0x5A, sizeof s);  // defaults must not depend on what the record held
    // The intra-class types take the picture size from the record, so the fill pattern would be
    // read as a size. Zero selects the size of the row.
    s.def_horizontal_size = s.def_vertical_size = 0;
    const char* name = h264OutVideoDefaults(&s, c.type, c.pal);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(s.video_type, c.type);
    EXPECT_EQ(s.profile_id, c.profile);
    EXPECT_EQ(s.level_id, c.level);
    EXPECT_EQ(s.def_horizontal_size, c.width);
    EXPECT_EQ(s.def_vertical_size, c.height);
    EXPECT_EQ(s.interlace_mode, c.interlace);
    EXPECT_EQ(s.bit_rate_mode, c.mode);
    expect_hrd_rate(s.bit_rate, c.bit_rate);
    expect_hrd_rate(s.max_bit_rate, c.max_bit_rate);
    // The reserved bytes stay zero.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&s);
    // The offset 6728 is written out, so this also fails if the reserved block moves within the
    // record.
    for (size_t i = 0; i < sizeof s.reserved_6728; ++i) ASSERT_EQ(raw[6728 + i], 0);
    // A preset passes its own check unchanged, or the check names only what this encoder cannot
    // code (the codes of its limits).
    h264_settings copy = s;
    // Options 0 only reports, so a nonzero result must be explained by the codes below. C001 is
    // among them because it is the closing count, which comes with any error.
    Check r = check(&copy, 0);
    if (r.result != 0) {
      for (const std::string& m : r.err) {
        bool limit = false;
        for (const char* code : {"C001:", "C063:", "C064:", "C065:", "C068:", "C069:", "C070:"})
          limit |= m.rfind(code, 0) == 0;
        EXPECT_TRUE(limit) << m;
      }
    }
    // The byte comparison proves that the check neither clamped nor normalised anything in a fresh
    // preset. It is meaningful because the record has no padding, which FieldListCoversTheRecord
    // establishes.
    EXPECT_EQ(memcmp(&copy, &s, sizeof s), 0);
    // The pair divides to the frame rate: 27,000,000 / 1,080,000 is 25 and 27,000,000 / 900,900 is
    // 30000/1001. Types 18 and 19 carry the short form of the same rates, and type 16 runs at
    // 15000/1001, about 14.99, for both values of pal.
    if (c.type == 18 || c.type == 19) {
      EXPECT_EQ(s.time_scale, c.pal ? 25 : 30000);
      EXPECT_EQ(s.num_units_in_tick, c.pal ? 1 : 1001);
    } else if (c.type == 16) {
      EXPECT_EQ(s.time_scale, 15000);
      EXPECT_EQ(s.num_units_in_tick, 1001);
    } else {
      EXPECT_EQ(s.time_scale, 27000000);
      EXPECT_EQ(s.num_units_in_tick, c.pal ? 1080000 : 900900);
    }
  }
}

// An alias code is replaced in the record by the type it stands for. An unknown code takes the
// values of type 0 but is stored as given.
TEST(AvcSettings, AliasesAndUnknownTypes) {
  struct {
    int code, type;
  } aliases[] = {{0x2000, 7},  {0x2800, 14}, {0x3000, 8},  {0x3001, 9},  {0x4000, 10},  {0x4001, 20},
                 {0x4002, 21}, {0x5000, 13}, {0x5001, 15}, {0x8500, 22}, {0x11010, 23}, {0x11011, 24}};
  for (auto a : aliases) {
    h264_settings s = defaults(a.code, 1);
    EXPECT_EQ(s.video_type, a.type) << a.code;
  }
  h264_settings s;
  memset(&s, 0, sizeof s);
  EXPECT_STREQ(h264OutVideoDefaults(&s, 0x2800, 1), "H264 high HD-DVD PAL video");
  // The pal argument still counts in the fallback: 0 picks the NTSC name. The code 99 remains in
  // video_type, so the caller's choice is not silently turned into type 0.
  EXPECT_STREQ(h264OutVideoDefaults(&s, 99, 0), "H264 baseline NTSC video");
  EXPECT_EQ(s.video_type, 99);
  EXPECT_EQ(s.def_horizontal_size, 320);
  EXPECT_EQ(s.def_vertical_size, 240);
}

TEST(AvcSettings, PresetDetails) {
  EXPECT_EQ(defaults(22, 0).idr_interval, 119);
  EXPECT_EQ(defaults(22, 1).idr_interval, 100);
  EXPECT_EQ(defaults(20, 1).idr_interval, 25);
  h264_settings vcd = defaults(1, 1);
  EXPECT_EQ(vcd.num_units_in_tick, 1080000);
  EXPECT_DOUBLE_EQ(vcd.frame_rate, 25.0);
  EXPECT_EQ(vcd.drop_frame_timecode, 0);
  EXPECT_EQ(defaults(1, 0).drop_frame_timecode, 1);
  // PSP: buffer of max_bit_rate / 8, not limited by the 3,750,000 cap.
  EXPECT_EQ(defaults(10, 1).bit_rate_buffer_size, 96000);
  // Four seconds of the maximum rate, limited by the level.
  h264_settings main = defaults(2, 1);
  // Four seconds at 8,000,000 bits would be 4,000,000 bytes, so the level limit decides. At this
  // size the buffer is counted in steps of 32 bytes, and 54,687 * 32 is 1,749,984.
  EXPECT_EQ(main.bit_rate_buffer_size, 1749984);  // level 3.1: 1,750,000 bytes, rounded down to the HRD unit
  h264_settings dvd = defaults(6, 0);
  EXPECT_EQ(dvd.sar_width, 10);
  EXPECT_EQ(dvd.sar_height, 11);
  EXPECT_EQ(dvd.pic_order_present_flag, 1);
  h264_settings seg = defaults(16, 1);
  EXPECT_EQ(seg.vui_presentation, 193);
  // Order count type 2 makes output order equal to decoding order, so it goes only with streams
  // without B frames; the check refuses other uses with C054.
  EXPECT_EQ(seg.pic_order_cnt_type, 2);
  EXPECT_EQ(seg.log2_max_frame_num, 7);
  h264_settings ci = defaults(18, 1);
  EXPECT_EQ(ci.enable_intra_pcm, 1);
  EXPECT_EQ(ci.enable_intra_4x4, 0);
  EXPECT_EQ(ci.vui_presentation, 95);
  EXPECT_EQ(ci.video_format, 1);
  EXPECT_EQ(ci.video_full_range, 0);
  EXPECT_EQ(ci.bit_depth_luma, 10);
  EXPECT_EQ(ci.chroma_format, 2);
  EXPECT_EQ(defaults(19, 1).chroma_format, 3);
  EXPECT_EQ(ci.aux_picture[0], -1);
  EXPECT_EQ(ci.aux_picture[1], 8);
}

// For types 18 and 19 the extended call derives interlacing, timing, level and bit rate from the
// size and rate passed in. The record starts uninitialised here, so the results must come from the
// arguments alone.
TEST(AvcSettings, IntraClassFromSizeAndRate) {
  h264_settings s;
  EXPECT_STREQ(h264OutVideoDefaultsExt(&s, 18, 1, 1920, 1080, 50.0), "H264 Intra Class 50");
  EXPECT_EQ(s.interlace_mode, 2);
  EXPECT_EQ(s.frame_mbs_mode, 1);
  // At 1920x1080 the argument 50.0 is read as a field rate, hence interlaced frames at 25 per
  // second. The 1280x720 case below stays progressive and keeps its rate as a frame rate.
  EXPECT_DOUBLE_EQ(s.frame_rate, 25.0);
  EXPECT_EQ(s.bit_rate, rate_round_up(54300000));
  EXPECT_EQ(s.level_id, 40);
  EXPECT_EQ(s.video_format, 0);
  EXPECT_EQ(s.video_full_range, 1);

  // A size that matches no intra-class row is not refused: the call still fills the record, but
  // with a time_scale of 0 and the smallest possible bit rate.
  h264OutVideoDefaultsExt(&s, 18, 1, 640, 480, 25.0);
  EXPECT_EQ(s.bit_rate, 64);  // no rate: the HRD rounding keeps one unit
  EXPECT_EQ(s.time_scale, 0);
  EXPECT_EQ(s.level_id, 32);

  h264OutVideoDefaultsExt(&s, 19, 0, 1280, 720, 60000.0 / 1001);
  EXPECT_EQ(s.profile_id, 5);
  EXPECT_EQ(s.interlace_mode, 0);
  EXPECT_EQ(s.frame_mbs_mode, 0);
  // The rate 60000/1001 is stored as an exact fraction, not as a rounded decimal.
  EXPECT_EQ(s.time_scale, 60000);
  EXPECT_EQ(s.num_units_in_tick, 1001);
  EXPECT_EQ(s.bit_rate, rate_round_up(111000000));

  // Defaults keeps the size and rate the record held for the intra-class types.
  memset(&s, 0, sizeof s);
  // Size and rate are placed in the record before the plain call, which has no arguments for them.
  // They change the bit rate: 53,300,000 here, rounded up to 53,300,224, against 54,300,000 for
  // the 1920x1080 call above.
  s.def_horizontal_size = 1280;
  s.def_vertical_size = 720;
  s.frame_rate = 59.94;
  h264OutVideoDefaults(&s, 18, 1);
  EXPECT_EQ(s.bit_rate, rate_round_up(53300000));
  EXPECT_EQ(s.def_horizontal_size, 1280);

  // Other types ignore size and rate.
  EXPECT_STREQ(h264OutVideoDefaultsExt(&s, 2, 1, 1920, 1080, 50.0), "H264 main PAL video");
  EXPECT_EQ(s.def_horizontal_size, 704);
}

// Applies each performance level to the same progressive High record and compares the fields it
// sets, then covers Main, the cap on reference frames and the records that are left alone.
TEST(AvcSettings, PerformanceLevels) {
  // 720x576 progressive High record: e = 648, step 16, search range at most 216 -> 208.
  struct Case {
    // The rows are filled by position and all the members are int, so a member inserted in the
    // middle shifts the later columns without a compile error. The columns are not all simple
    // thresholds: hadamard is on at level 12, off at 13 and on again from 14.
    int L, search, refs, entropy, subpel, shape, fast_sb, fast_mr, fast_inter, fast_intra, hadamard, fast_rd,
        intra8x8, inter_big, intra4x4, inter8x8, deblock, inter4x4, weighted_p, live;
  } cases[] = {
      {0, 16, 2, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
      {1, 16, 2, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
      {2, 32, 2, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
      {3, 48, 2, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {4, 64, 2, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0},
      {5, 80, 2, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0},
      {6, 96, 3, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0},
      {7, 112, 3, 0, 2, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0},
      {8, 128, 3, 1, 2, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 1, 0},
      {9, 144, 3, 1, 2, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0},
      {10, 160, 3, 1, 2, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0},
      {11, 176, 4, 1, 2, 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0},
      {12, 192, 4, 1, 2, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0},
      {13, 208, 4, 1, 2, 1, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0},
      {14, 208, 4, 1, 2, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0},
      {15, 208, 5, 1, 2, 1, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.L);
    // Every level starts from a fresh preset, so no value can carry over from the row before.
    // Level 100 is the automatic level, which keeps a fixed level's limits out of the expected
    // numbers.
    h264_settings s = defaults(5, 1);  // High
    s.def_horizontal_size = 720;
    s.def_vertical_size = 576;
    s.interlace_mode = 0;
    s.level_id = 100;
    // A marker value: performance levels below 12 clear this entry, and from 12 on it must come
    // through untouched.
    s.adaptive_quant_strength[2] = 7;
    EXPECT_EQ(h264OutVideoPerformance(&s, 0, c.L, 0), 0);
    // The range grows by 16 per level, with 16 as the minimum: level 0 gives 16 and level 12 gives
    // 192. Level 14 would give 224, which the picture size limits to 208.
    EXPECT_EQ(s.search_range, c.search);
    EXPECT_EQ(s.num_reference_frames, c.refs);
    EXPECT_EQ(s.entropy_coding_mode, c.entropy);
    EXPECT_EQ(s.me_subpel_mode, c.subpel);
    EXPECT_EQ(s.inter_search_shape, c.shape);
    EXPECT_EQ(s.fast_sub_block_me, c.fast_sb);
    EXPECT_EQ(s.fast_multi_ref_me, c.fast_mr);
    EXPECT_EQ(s.enable_fast_inter_decisions, c.fast_inter);
    EXPECT_EQ(s.enable_fast_intra_decisions, c.fast_intra);
    EXPECT_EQ(s.use_hadamard_transform, c.hadamard);
    EXPECT_EQ(s.fast_rd_optimization, c.fast_rd);
    EXPECT_EQ(s.enable_intra_8x8, c.intra8x8);
    EXPECT_EQ(s.enable_inter_big, c.inter_big);
    // On at every level, so the table has no column for it.
    EXPECT_EQ(s.enable_intra_big, 1);
    EXPECT_EQ(s.enable_intra_4x4, c.intra4x4);
    EXPECT_EQ(s.enable_inter_8x8, c.inter8x8);
    EXPECT_EQ(s.use_deblocking_filter, c.deblock);
    EXPECT_EQ(s.enable_inter_4x4, c.inter4x4);
    EXPECT_EQ(s.me_weighted_p_mode, c.weighted_p);
    EXPECT_EQ(s.live_mode, c.live);
    EXPECT_EQ(s.adaptive_quant_strength[2], c.L < 12 ? 0 : 7);
  }
  // Main profile: CABAC from level 8, no 8x8 tools (the check removes them).
  h264_settings m = defaults(2, 1);
  m.def_horizontal_size = 720;
  h264OutVideoPerformance(&m, 0, 0, 0);
  EXPECT_EQ(m.entropy_coding_mode, 0);
  EXPECT_EQ(m.num_reference_frames, 2);
  EXPECT_EQ(m.use_deblocking_filter, 0);
  // Works on the record level 0 has just changed, so level 15 must set again what level 0 turned
  // down: entropy mode from 0 to 1 and reference frames from 2 to 5.
  h264OutVideoPerformance(&m, 0, 15, 0);
  EXPECT_EQ(m.entropy_coding_mode, 1);
  EXPECT_EQ(m.num_reference_frames, 5);
  EXPECT_EQ(m.enable_intra_8x8, 0);
  // Interlaced 1080: the reference count is capped by 12,582,912 / frame bytes.
  h264_settings hd = defaults(5, 1);
  h264OutVideoPerformance(&hd, 0, 15, 0);
  // 1920 * 1080 * 1.5 is 3,110,400 bytes, which fits 4.04 times into the budget, so the 5 frames
  // that level 15 gives elsewhere become 4.
  EXPECT_EQ(hd.num_reference_frames, 4);
  // Unchanged: portable-player refs, intra-class records and levels above 15.
  h264_settings psp = defaults(10, 1);
  h264OutVideoPerformance(&psp, 0, 15, 0);
  // Only the reference count is compared here; for types 18 and 19 and for a level of 16 the whole
  // record must stay the same byte for byte.
  EXPECT_EQ(psp.num_reference_frames, 2);
  h264_settings ci = defaults(19, 1), ci2 = ci;
  h264OutVideoPerformance(&ci, 0, 0, 0);
  EXPECT_EQ(memcmp(&ci, &ci2, sizeof ci), 0);
  h264_settings x = defaults(2, 1), x2 = x;
  h264OutVideoPerformance(&x, 0, 16, 0);
  EXPECT_EQ(memcmp(&x, &x2, sizeof x), 0);
}

// With no record there is nothing to correct, so the result is 1 although option bit 0 is set. The
// message stands alone, without the closing C001 count.
TEST(AvcCheck, NullRecord) {
  Check r = check(nullptr, 1);
  EXPECT_EQ(r.result, 1);
  ASSERT_EQ(r.err.size(), 1u);
  EXPECT_EQ(r.err[0], "C000:H.264 Validation Check: No settings given.");
}

// With option 1 the level stays as given and the picture shrinks to fit it. 1280x720 is 80 * 45 =
// 3600 macroblocks; 1168x672 is 73 * 42 = 3066, and one more macroblock in either direction would
// exceed 3072.
TEST(AvcCheck, LevelFixedBranchResizes) {
  h264_settings s = defaults(11, 1);  // 1280x720, High
  s.level_id = 31;
  s.frame_mbs_mode = 0;
  s.interlace_mode = 0;
  s.frame_rate = 50;
  s.num_reference_frames = 2;
  s.b_slice_pyramid = 0;
  Check r = check(&s, 1);
  EXPECT_EQ(r.result, 4);
  ASSERT_TRUE(r.has("C025"));
  bool found = false;
  for (auto& m : r.err)
    if (m ==
        "C025:H.264 Validation Error: Level 3.1 does not allow frame_size to be greater than 3072 for "
        "current framerate.")
      found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(s.def_horizontal_size, 1168);
  EXPECT_EQ(s.def_vertical_size, 672);
  // Comparing the whole list also proves that the adjustment is announced once, however many
  // fields were changed.
  EXPECT_EQ(r.inf, std::vector<std::string>{"C002:H.264 Validation Check: parameters have been adjusted."});
}

// Two ways to fit a level: the first record loses picture size, the second loses frame rate.
TEST(AvcCheck, LevelFrameSizeAndRateRows) {
  h264_settings s = defaults(4, 1);  // 720x576
  s.interlace_mode = 0;
  s.frame_mbs_mode = 0;
  s.level_id = 30;
  s.search_range = 100;
  s.num_reference_frames = 2;
  h264_settings ok = s;
  // The starting point must pass, so that the later error comes from the frame rate alone. 720x576
  // is 45 * 36 = 1620 macroblocks, and at 25 frames that is 40,500 per second, exactly the level
  // 3.0 maximum.
  EXPECT_EQ(check(&ok, 0).result, 0);
  s.frame_rate = 30;
  Check r = check(&s, 1);
  EXPECT_TRUE(r.has("C025"));
  // At 30 frames the old size would need 48,600 macroblocks per second. 656x512 is 41 * 32 = 1312
  // macroblocks, or 39,360 per second.
  EXPECT_EQ(s.def_horizontal_size, 656);
  EXPECT_EQ(s.def_vertical_size, 512);

  h264_settings t = defaults(0, 1);
  t.frame_mbs_mode = 0;
  t.def_horizontal_size = 128;
  t.def_vertical_size = 96;
  t.level_id = 10;
  t.search_range = 32;
  t.num_reference_frames = 1;
  // 128x96 is 48 macroblocks. Level 1.0 allows 1485 per second, which is about 30.9 frames, so 31
  // is just too fast while the size itself is acceptable.
  t.frame_rate = 31;
  r = check(&t, 1);
  bool found = false;
  for (auto& m : r.err)
    found |= m ==
             "C023:H.264 Validation Error: Level 1.0 does not allow frame_rate to be greater than 30.90 for "
             "current resolution.";
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(t.frame_rate, 30.9);
}

// Level 100 asks for an automatic level and must still read 100 after the check; the level that
// was worked out is not written back.
TEST(AvcCheck, AutomaticLevelAndUndefinedLevel) {
  h264_settings s = defaults(2, 1);
  s.level_id = 100;
  Check r = check(&s, 0);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(s.level_id, 100);

  s = defaults(5, 1);  // 1920x1080 interlaced
  s.level_id = 21;
  // With both option bits set the level is raised to suit the picture. Under option 1 alone the
  // picture would be reduced instead, as in LevelFixedBranchResizes.
  r = check(&s, 3);
  EXPECT_TRUE(r.has("C024"));
  EXPECT_GE(s.level_id, 40);

  s = defaults(2, 1);
  s.level_id = 33;
  r = check(&s, 0);
  EXPECT_TRUE(r.has("C016:H.264 Validation Error: Level 3.3 is undefined."));
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(s.level_id, 33);
  // Continues with the same record, which the report-only call left at 33; with correction it
  // moves to the defined level 31.
  r = check(&s, 1);
  EXPECT_EQ(s.level_id, 31);
}

TEST(AvcCheck, ProfileRows) {
  h264_settings s = defaults(5, 1);
  // Profile 6 is accepted for the High preset, while profile 2 below is held to the Baseline rule
  // and refused with C012.
  s.profile_id = 6;
  EXPECT_FALSE(check(&s, 0).has("C012"));
  s = defaults(0, 1);
  s.profile_id = 2;
  Check r = check(&s, 0);
  // A fatal assertion, because the next line reads the first element and must not run on an empty
  // list.
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err[0], "C012:H.264 Validation Error: In 'Baseline' profile,'profile_id' must be 0.");
  // Sizes are clamped even without correction.
  s = defaults(2, 1);
  s.def_horizontal_size = 5000;
  r = check(&s, 0);
  EXPECT_TRUE(
      r.has("C011:H.264 Validation Error: In 'Main' profile, 'def_horizontal_size' must be in the range [16, "
            "4096]."));
  // The clamp happens although correction was not asked for, and the result is still 1. A caller
  // that only wants a report must not assume its record is unchanged.
  EXPECT_EQ(s.def_horizontal_size, 4096);
  EXPECT_EQ(r.result, 1);
  // Bit depth 10 needs High 10 or above.
  s = defaults(5, 1);
  s.bit_depth_luma = 10;
  EXPECT_TRUE(check(&s, 0).has("C011"));
  // C011 covers the depths of luma and chroma, so both are set to 10 for the profile that allows
  // it.
  s.profile_id = 4;
  s.bit_depth_chroma = 10;
  EXPECT_FALSE(check(&s, 0).has("C011"));
}

// The HRD fields are stored as a 16-bit value times a power of two, so rates and buffer sizes that
// do not fit such a product are reported and corrected.
TEST(AvcCheck, HrdModel) {
  h264_settings s = defaults(2, 1);
  s.bit_rate_mode = 0;
  s.hrd_maintain = 0;
  s.bit_rate_scale = 0;
  Check r = check(&s, 1);
  EXPECT_TRUE(r.has("C062:H.264 Validation Error: hrd_maintain must be 1 for CBR encoding."));
  EXPECT_EQ(s.hrd_maintain, 1);

  s = defaults(2, 1);
  s.bit_rate_mode = 0;
  s.hrd_maintain = 1;
  // 1,000,000 is 15,625 * 64, so 1,000,001 lies just above a multiple. The correction goes down to
  // it, while the defaults round up.
  s.bit_rate = s.max_bit_rate = 1000001;
  r = check(&s, 1);
  EXPECT_TRUE(
      r.has("C043:H.264 Validation Error: bit rate value does not match HRD model. Should be 1000000."));
  EXPECT_EQ(s.bit_rate, 1000000);
  EXPECT_EQ(s.max_bit_rate, 1000000);

  s = defaults(7, 1);
  s.bit_rate_buffer_size = 1000001;
  r = check(&s, 1);
  EXPECT_TRUE(r.has("C044"));
  // The buffer is held in bytes and coded in units of at least 16 bits. 1,000,001 bytes are
  // 8,000,008 bits, which leaves a remainder of 8. The cast keeps the multiplication out of 32-bit
  // range trouble.
  EXPECT_EQ(int64_t(s.bit_rate_buffer_size) * 8 % 16, 0);

  // A buffer that cannot hold reordering_delay frames.
  s = defaults(7, 1);
  // 100,000 bytes are 800,000 bits, less than a single frame of 24,000,000 / 25 = 960,000 bits.
  s.bit_rate_buffer_size = 100000;
  r = check(&s, 1);
  EXPECT_TRUE(r.has("C056"));
  // Three frames are 2,880,000 bits; a thirty-second part, 90,000 bits, is allowed for rounding,
  // so at least 2,790,000 bits are required.
  EXPECT_GE(int64_t(s.bit_rate_buffer_size) * 8,
            int64_t(24000000 / 25) * 3 - int64_t(24000000 / 25) * 3 / 32);
}

TEST(AvcCheck, BufferFullness) {
  h264_settings s = defaults(7, 1);
  // With units 0 the fullness is a percentage, clamped to 0 and 100. With units 1 it is counted in
  // bits, which a row of MessagesVerbatim covers.
  s.vbv_buffer_units = 0;
  s.vbv_buffer_fullness = 150;
  Check r = check(&s, 1);
  EXPECT_TRUE(
      r.has("C041:H.264 Validation Error: initial buffer fullness must be between 0 and 100 percent."));
  EXPECT_EQ(s.vbv_buffer_fullness, 100);
  s.vbv_buffer_fullness_trg = -5;
  r = check(&s, 1);
  EXPECT_TRUE(
      r.has("C042:H.264 Validation Error: target buffer fullness must be between 0 and 100 percent."));
  EXPECT_EQ(s.vbv_buffer_fullness_trg, 0);
}

TEST(AvcCheck, PulldownAndGopRules) {
  h264_settings s = defaults(4, 1);  // 25 fps, field pictures
  ASSERT_EQ(s.interlace_mode, 1);
  // Pulldown fails here for two independent reasons: the 25 fps rate is not among the accepted
  // target rates (C045) and the material is not progressive (C033). Both must be reported in a
  // single call.
  s.video_pulldown_flag = 1;
  Check r = check(&s, 1);
  EXPECT_TRUE(r.has("C045"));
  EXPECT_TRUE(r.has("C033"));
  EXPECT_EQ(s.video_pulldown_flag, 0);
  // Field pictures with pulldown become interlaced frames, which are coded as such.
  EXPECT_EQ(s.interlace_mode, 2);
  EXPECT_FALSE(r.has("C065"));

  s = defaults(2, 1);
  // A pyramid does not fit a reordering delay of 3, and the correction gives up the pyramid, not
  // the delay.
  s.reordering_delay = 3;
  s.b_slice_pyramid = 1;
  s.b_slice_reference = 0;
  r = check(&s, 1);
  EXPECT_TRUE(r.has("C034"));
  EXPECT_EQ(s.b_slice_pyramid, 0);

  s = defaults(2, 1);
  s.reordering_delay = 4;
  s.b_slice_pyramid = 1;
  s.b_slice_reference = 0;
  s.num_reference_frames = 2;
  s.idr_interval = 33;
  r = check(&s, 1);
  EXPECT_TRUE(r.has("C038"));

  s = defaults(2, 1);
  // Order counts advance by 2 per frame, so 9 frames span 18, and telling a wrap from a step needs
  // more than twice that. 2^5 = 32 is too small and 2^6 = 64 is enough.
  s.log2_max_poc = 4;
  s.reordering_delay = 9;
  s.num_reference_frames = 9;
  r = check(&s, 1);
  EXPECT_TRUE(r.has(
      "C050:H.264 Validation Error: log2_max_poc should be in the range of [6..16] for reordering delay 9."));
  EXPECT_EQ(s.log2_max_poc, 6);

  s = defaults(2, 1);
  // With a frequency of 0 the allowed range shrinks to 16 alone, the largest value the standard
  // permits for this field.
  s.idr_frequency = 0;
  r = check(&s, 1);
  EXPECT_TRUE(
      r.has("C051:H.264 Validation Error: log2_max_frame_num should be in the range of [16..16] for IDR "
            "frequency/interval 0/33."));
  EXPECT_EQ(s.log2_max_frame_num, 16);

  s = defaults(2, 1);
  // 576 / 16 gives 36 macroblock rows, so the limit corresponds to one slice per row.
  s.slice_arg = 100;
  r = check(&s, 1);
  EXPECT_TRUE(r.has("C052:H.264 Validation Error: number of slices must be less or equal than 36."));
  EXPECT_EQ(s.slice_arg, 36);
}

// Warnings leave the result at 0, yet with option bit 0 the field can still be corrected: 0x181
// loses the bits 0x180 and keeps 0x1.
TEST(AvcCheck, WarningsDoNotCount) {
  h264_settings s = defaults(2, 1);
  s.video_type = 30;
  s.vui_presentation = 0x181;
  Check r = check(&s, 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(r.has("C031:H.264 Validation Warning: unknown video type 30."));
  EXPECT_TRUE(r.has("C061"));
  EXPECT_EQ(r.wrn.size(), 2u);
  EXPECT_EQ(s.vui_presentation, 0x1);
}

// The same three contradictions are checked twice, once for a report and once for correction. The
// report must leave every byte alone and count all three errors.
TEST(AvcCheck, CorrectionAgainstReportOnly) {
  h264_settings bad = defaults(2, 1);
  bad.min_quant = 40;
  bad.max_quant = 30;
  bad.encoding_buffering = 5;
  bad.buffering = 2;
  bad.pic_order_cnt_type = 2;
  h264_settings a = bad, b = bad;
  Check r1 = check(&a, 0);
  EXPECT_EQ(r1.result, 1);
  EXPECT_EQ(memcmp(&a, &bad, sizeof a), 0);
  // The count is the last error message and does not include itself.
  EXPECT_EQ(r1.err.back(), "C001:H.264 Validation Check: 3 error(s) found.");
  Check r4 = check(&b, 1);
  EXPECT_EQ(r4.result, 4);
  // For each pair that disagrees the correction changes one side: min_quant comes down to
  // max_quant, and encoding_buffering comes down to buffering.
  EXPECT_EQ(b.min_quant, 30);
  EXPECT_EQ(b.encoding_buffering, 2);
  EXPECT_EQ(b.pic_order_cnt_type, 0);
  // The corrected record must pass on its own, so one correction is enough and no fix breaks
  // another rule.
  EXPECT_EQ(check(&b, 0).result, 0);
}

// Normalisation also runs with options 0. A decimal near a standard rate becomes the exact
// fraction, and the 1/1 pair that contradicts it is replaced.
TEST(AvcCheck, NormalisationSnapsRates) {
  h264_settings s = defaults(2, 1);
  s.frame_rate = 29.97;
  s.time_scale = 1;
  s.num_units_in_tick = 1;
  check(&s, 0);
  EXPECT_DOUBLE_EQ(s.frame_rate, 30000.0 / 1001);
  EXPECT_EQ(s.time_scale, 27000000);
  EXPECT_EQ(s.num_units_in_tick, 900900);
  s = defaults(16, 1);
  s.frame_rate = 12;
  check(&s, 0);
  // Type 16 keeps 1001 as its denominator, so a rate of 12 is stored as 12000/1001, about 11.99.
  EXPECT_EQ(s.time_scale, 12000);
  EXPECT_EQ(s.num_units_in_tick, 1001);
  EXPECT_EQ(h264OutVideoGetMaxBitrate(), 0);
}

// Rates from which no sensible tick can be derived: too large for the integer fields, not a
// number, zero or negative. The check may accept after normalising or may correct, but the pair it
// leaves must be positive.
TEST(AvcCheck, UnusableFrameRates) {
  for (double rate : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN(), 0.0, -25.0}) {
    h264_settings s = defaults(2, 1);
    s.frame_rate = rate;
    Check r = check(&s, 1);
    EXPECT_TRUE(r.result == 0 || r.result == 4) << rate;
    EXPECT_EQ(s.frame_rate, s.frame_rate) << rate;  // no NaN left
    EXPECT_GE(s.num_units_in_tick, 1);
    EXPECT_GE(s.time_scale, 1);
  }
}

// Each row changes a fresh Main preset and expects one exact text among the errors. Other errors
// may appear beside it, so two rows with the same change can each look for a different message.
TEST(AvcCheck, MessagesVerbatim) {
  struct Case {
    uint32_t options;
    // Receives the record by reference and edits it after the defaults have run, so a row lists
    // only what differs from the preset.
    std::function<void(h264_settings&)> change;
    const char* message;
  } cases[] = {
      {0, [](h264_settings& s) { s.interlace_mode = 1; },
       "C013:H.264 Validation Error: In 'Main' profile, 'b_slice_reference' must be 0 if 'interlace_mode' is "
       "1."},
      {0, [](h264_settings& s) { s.interlace_mode = 1; },
       "C013:H.264 Validation Error: In 'Main' profile, 'b_slice_pyramid' must be 0 if 'interlace_mode' is "
       "1."},
      {0,
       [](h264_settings& s) {
         s.hrd_maintain = 1;
         s.bit_rate = s.max_bit_rate + 64;
       },
       "C014:H.264 Validation Error: In 'Main' profile, 'bit_rate' must be in the range [0,'max_bit_rate']."},
      {0, [](h264_settings& s) { s.search_range = 1000; },
       "C018:H.264 Validation Error: Level 3.1 does not allow search_range to be greater than 613."},
      {0,
       [](h264_settings& s) {
         s.level_id = 13;
         s.interlace_mode = 1;
         // These are turned off because Main field pictures refuse them with C013, as the first
         // two rows show; what remains is the level rule for interlacing.
         s.b_slice_reference = s.b_slice_pyramid = 0;
       },
       "C020:H.264 Validation Error: interlace_mode must be 0 for Main Level 1.3."},
      {3,
       [](h264_settings& s) {
         // The text names level 3.0 although the record says 1.0. The frame size first raises the
         // level to 3.0, as the next row shows, and the search range is then judged against that
         // level and raises it to 3.1.
         s.level_id = 10;
         s.search_range = 400;
       },
       "C022:H.264 Validation Error: Level 3.0 does not allow given search_range. Level must be 3.1."},
      {3, [](h264_settings& s) { s.level_id = 10; },
       "C024:H.264 Validation Error: Level 1.0 does not allow given frame_size and frame_rate. Level must be "
       "3.0 at least."},
      {0, [](h264_settings& s) { s.num_reference_frames = 16; },
       "C036:H.264 Validation Error: num_ref_frames must be in range 0..10."},
      {0,
       [](h264_settings& s) {
         s.b_slice_pyramid = 0;
         s.num_reference_frames = 3;
       },
       "C037:H.264 Validation Error: reference B frames are not allowed for current configuration."},
      {0,
       [](h264_settings& s) {
         s.b_slice_pyramid = s.b_slice_reference = 0;
         s.reordering_delay = 3;
         s.num_reference_frames = 1;
       },
       "C039:H.264 Validation Error: B frames/slices are not allowed for current configuration."},
      {3, [](h264_settings& s) { s.num_reference_frames = 16; },
       "C040:H.264 Validation Error: Level must be 4.0 to allow this configuration (gop structure, "
       "num_ref_frames)."},
      {0,
       [](h264_settings& s) {
         s.profile_id = 0;
         s.me_weighted_p_mode = 1;
       },
       "C047:H.264 Validation Error: weighted prediction is not allowed for current configuration."},
      {0,
       [](h264_settings& s) {
         s.me_weighted_b_mode = 1;
         s.reordering_delay = 1;
       },
       "C048:H.264 Validation Error: weighted bi-prediction is not allowed for current configuration."},
      {0, [](h264_settings& s) { s.min_idr_interval = 40; },
       "C050:H.264 Validation Error: min_idr_interval must be less than or equal to idr_interval."},
      {0, [](h264_settings& s) { s.min_quant = 52; },
       "C051:H.264 Validation Error: min_quant must be less than or equal to max_quant."},
      {0, [](h264_settings& s) { s.enable_inter_8x8 = 1; },
       "C052:H.264 Validation Error: 8x8 intra prediction is only allowed for high profile."},
      {0, [](h264_settings& s) { s.enable_intra_big = s.enable_intra_8x8 = s.enable_intra_4x4 = 0; },
       "C053:H.264 Validation Error: all intra prediction modes are disabled."},
      {0, [](h264_settings& s) { s.pic_order_cnt_type = 2; },
       "C054:H.264 Validation Error: pic_order_cnt_type 2 is not allowed for video streams with B frames."},
      {0,
       [](h264_settings& s) {
         s.interlace_mode = 2;
         s.frame_mbs_mode = 0;
       },
       "C057:H.264 Validation Error: Invalid interlace_mode/frame_mbs_mode combination."},
      {0,
       [](h264_settings& s) {
         s.b_slice_pyramid = s.b_slice_reference = s.use_b_slices = 0;
         s.reordering_delay = 1;
         // Without reference frames only intra pictures can be coded, so the group of pictures
         // cannot be longer than 1.
         s.num_reference_frames = 0;
       },
       "C059:H.264 Validation Error: GOP length greater than 1 is not allowed for current configuration."},
      {0, [](h264_settings& s) { s.encoding_buffering = 3; },
       "C060:H.264 Validation Error: encoding_buffering must be less than or equal to buffering."},
      {0,
       [](h264_settings& s) {
         s.hrd_maintain = 1;
         s.vbv_buffer_units = 1;
         s.vbv_buffer_fullness = -1;
       },
       "C041:H.264 Validation Error: initial buffer fullness must be between 0 and 1749984 bits."},
      {0,
       [](h264_settings& s) {
         s.hrd_maintain = 1;
         // 1,000,001 bytes are 8,000,008 bits, which need a unit of 128 bits, or 16 bytes. 62,500
         // * 16 is the 1,000,000 in the message.
         s.bit_rate_buffer_size = 1000001;
       },
       "C044:H.264 Validation Error: bit rate buffer size value does not match HRD model. Should be "
       "1000000."},
      {0,
       [](h264_settings& s) {
         s.hrd_maintain = 1;
         // 2,000 bytes are 16,000 bits. A frame at the maximum rate takes 8,000,000 / 25 = 320,000
         // bits, and four of them make the 1,280,000 in the message.
         s.bit_rate_buffer_size = 2000;
       },
       "C056:H.264 Validation Error: Illegal bit rate, frame rate and CPB size combination. CPB should be "
       "able to hold at least 4 frames (1280000 bits)."},
      {0,
       [](h264_settings& s) {
         s.video_pulldown_flag = 4;
         s.interlace_mode = 1;
         s.b_slice_pyramid = s.b_slice_reference = 0;
       },
       "C045:H.264 Validation Error: Invalid target frame_rate/pulldown combination. Must be 29.97, 30, "
       "59.94 or 60."},
      {0,
       [](h264_settings& s) {
         s.video_pulldown_flag = 4;
         s.interlace_mode = 1;
         s.b_slice_pyramid = s.b_slice_reference = 0;
       },
       "C033:H.264 Validation Error: Invalid interlace/pulldown combination. Must be progressive."},
      {0, [](h264_settings& s) { s.reordering_delay = 3; },
       "C034:H.264 Validation Error: Invalid b_slice_pyramid/reordering_delay combination. Must be "
       "disabled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    h264_settings s = defaults(2, 1);  // Main, 704x576, level 3.1, B pyramid
    c.change(s);
    Check r = check(&s, c.options);
    bool found = false;
    for (auto& m : r.err) found |= m == c.message;
    EXPECT_TRUE(found) << (r.err.empty() ? std::string("no message") : r.err.front());
    // Every row must end in an error: correction turns it into 4, a report leaves 1. The closing
    // C001 count is then expected as the last error.
    EXPECT_EQ(r.result, c.options & 1 ? 4 : 1);
    EXPECT_EQ(r.err.back().rfind("C001:H.264 Validation Check: ", 0), 0u);
  }
}

// The numbers are written out because hosts built separately rely on them, and they are read
// through C functions so that both languages are compared. A size of 8316 is not a multiple of 8,
// so the record does not follow the usual 8-byte alignment of a double.
TEST(AvcSettings, SameLayoutFromC) {
  EXPECT_EQ(c_settings_size(), 8316u);
  EXPECT_EQ(c_offset_frame_rate(), 32u);
  EXPECT_EQ(c_offset_inter_y_8x8(), 6664u);
  h264_settings s;
  // The record is uninitialised on purpose of the call: type 2 ignores what it held. Zero means
  // that the defaults returned a name and the check, run without message callbacks, found no
  // error.
  EXPECT_EQ(c_defaults_and_check(&s), 0);
  EXPECT_EQ(s.def_horizontal_size, 704);
}

// The field list covers the record row after row: a member added to the record without its row
// (or a row of the wrong size) leaves a hole or an overlap, which the layout check refuses.
TEST(AvcSettings, FieldListCoversTheRecord) {
  constexpr size_t n = std::size(h264_settings_spans);
  EXPECT_TRUE(h264_settings_spans_tile(h264_settings_spans, n, sizeof(h264_settings)));
  // Removes one row at a time, first and last included, so that a gap at any place in the list is
  // shown to be noticed.
  for (size_t drop = 0; drop < n; ++drop) {
    std::vector<h264_settings_span> rows(h264_settings_spans, h264_settings_spans + n);
    rows.erase(rows.begin() + ptrdiff_t(drop));
    EXPECT_FALSE(h264_settings_spans_tile(rows.data(), rows.size(), sizeof(h264_settings))) << drop;
  }
  std::vector<h264_settings_span> rows(h264_settings_spans, h264_settings_spans + n);
  rows[1].bytes += 4;  // a row wider than its member
  EXPECT_FALSE(h264_settings_spans_tile(rows.data(), rows.size(), sizeof(h264_settings)));
  // A record grown by one member at its end.
  EXPECT_FALSE(h264_settings_spans_tile(h264_settings_spans, n, sizeof(h264_settings) + 4));
}

// The frame rate sets the timing: a time_scale / num_units_in_tick pair that agrees with it is
// kept, one the host chose that disagrees is replaced and named, and the 27 MHz pair the defaults
// derive from the rate follows a new rate without a word.
TEST(AvcCheck, TimingPairFollowsTheFrameRate) {
  struct Case {
    // The first three members go into the record, named tells whether a C076 warning must appear,
    // and the last three are the values expected afterwards.
    double rate;
    int32_t time_scale, nuit;
    bool named;
    double rate_after;
    int32_t time_scale_after, nuit_after;
  } cases[] = {
      {25, 25, 1, false, 25, 25, 1},  // agrees: kept
      {30000.0 / 1001, 30000, 1001, false, 30000.0 / 1001, 30000, 1001},
      {25, 60000, 1001, true, 25, 27000000, 1080000},        // disagrees: replaced, named
      {25, 50, 1, true, 25, 27000000, 1080000},              // the field rate is not the frame rate
      {30, 27000000, 1080000, false, 30, 27000000, 900000},  // the defaults' pair follows the rate
      {0, 30000, 1001, false, 30000.0 / 1001, 30000, 1001},  // no rate: the pair gives it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.time_scale) + "/" + std::to_string(c.nuit));
    h264_settings s = defaults(2, 1);
    s.frame_rate = c.rate;
    s.time_scale = c.time_scale;
    s.num_units_in_tick = c.nuit;
    // Options 0 is enough, because the timing is settled during normalisation and not as a
    // correction.
    const Check r = check(&s, 0);
    bool named = false;
    // One warning has to mention both fields; two warnings naming one field each would not count.
    for (const auto& m : r.wrn)
      named |= m.rfind("C076:", 0) == 0 && m.find("'time_scale'") != std::string::npos &&
               m.find("'num_units_in_tick'") != std::string::npos;
    EXPECT_EQ(named, c.named);
    EXPECT_NEAR(s.frame_rate, c.rate_after, 1e-9);
    EXPECT_EQ(s.time_scale, c.time_scale_after);
    EXPECT_EQ(s.num_units_in_tick, c.nuit_after);
  }
}

// Arbitrary records: the check and the performance levels stay defined and answer 0, 1 or 4.
TEST(AvcCheck, ArbitraryRecords) {
  // Set AVC_FUZZ_SEED to walk other records; with the same build, the same seed repeats the same
  // run. A value that is not a number counts as 0.
  std::mt19937 rng(unsigned(std::getenv("AVC_FUZZ_SEED") ? std::atoi(std::getenv("AVC_FUZZ_SEED")) : 2024));
  // Edge values such as the ends of the int range, where sums and products overflow most easily.
  // About half of the changed words come from this list and the rest are random.
  const int32_t specials[] = {0, 1, -1, 2, 3, 16, 100, 255, 4096, 27000000, INT32_MAX, INT32_MIN, 65535};
  for (int round = 0; round < 3000; ++round) {
    h264_settings s = defaults(int(rng() % 25), int(rng() % 2));
    // The record is treated as 32-bit words. Words 8 and 9 are bytes 32 to 39, the frame_rate
    // double.
    int32_t* words = reinterpret_cast<int32_t*>(&s);
    const int n = 1 + int(rng() % 12);
    for (int k = 0; k < n; ++k) {
      size_t w = rng() % (sizeof s / 4);
      if (w == 8 || w == 9) continue;  // the frame rate double is exercised separately
      words[w] = (rng() % 2) ? specials[rng() % (sizeof specials / sizeof specials[0])] : int32_t(rng());
    }
    // In about a quarter of the rounds the rate becomes a value from 0 to 199.99, zero included.
    if (rng() % 4 == 0) s.frame_rate = double(rng() % 20000) / 100.0;
    h264_settings copy = s;
    // The check works on a copy, so the performance call below still meets the raw record and not
    // a normalised one. The options run through all combinations of the two bits.
    int r = h264OutVideoChkSettings(nullptr, &copy, rng() % 4, 0);
    ASSERT_TRUE(r == 0 || r == 1 || r == 4) << r;
    // No result is compared: the call has only to return for an arbitrary record, which tells most
    // when the test runs under a sanitizer.
    h264OutVideoPerformance(&s, 0, int(rng() % 16), 0);
  }
}

// A host that checks first is told what New will say: for every video type and performance
// level the check accepts exactly the records New accepts (the engine's own limits included).
TEST(AvcCheck, CheckAgreesWithNew) {
  int accepted = 0, refused = 0;
  for (int type :
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 64})
    for (int level = 0; level < 16; ++level) {
      // Odd levels use PAL and even levels NTSC, so each type is seen in both forms without
      // doubling the run.
      const int pal = level & 1;
      h264_settings s = defaults(type, pal);
      h264OutVideoPerformance(&s, 0, level, 0);
      // New must receive the record the host would pass, not one the check has normalised.
      h264_settings copy = s;
      Check c = check(&copy, 0);
      // New reports through the same callbacks and so adds to the global lists, but c already
      // holds its own copies from the check.
      void* enc = h264OutVideoNew(lookup, &s);
      std::string said;
      for (auto& m : c.err) said += m + "\n";
      EXPECT_EQ(c.result == H264_CHECK_OK, enc != nullptr)
          << "type " << type << " level " << level << " check " << c.result << "\n"
          << said;
      (enc ? accepted : refused)++;
      // Each accepted encoder is released at once; otherwise the encoders of the whole walk would
      // be alive together.
      if (enc) h264OutVideoFree(enc);
    }
  // Both answers occur, so the walk compares something.
  EXPECT_GT(accepted, 0);
  // If either count stayed at zero, a check and a New that gave one constant answer would pass the
  // loop above.
  EXPECT_GT(refused, 0);
}

// The odd field height names its cause: field pictures, not the sampling.
TEST(AvcCheck, FieldHeightMessageNamesFrameMbsMode) {
  struct {
    int frame_mbs_mode, height;
    const char* says;
  } cases[] = {
      {1, 578, "'def_vertical_size' must be a multiple of 4 when 'frame_mbs_mode' is 1"},
      {0, 577, "'def_vertical_size' must be a multiple of 2 for 4:2:0 pictures"},
  };
  for (const auto& k : cases) {
    h264_settings s = defaults(2, 1);
    s.interlace_mode = 0;
    s.frame_mbs_mode = k.frame_mbs_mode;
    s.def_vertical_size = k.height;
    Check c = check(&s, 0);
    EXPECT_EQ(c.result, H264_CHECK_ERRORS);
    bool found = false;
    // The code and the wording must be found in the same message, since both cases share C069 and
    // only the text tells the causes apart.
    for (auto& m : c.err) found |= m.find(k.says) != std::string::npos && m.rfind("C069:", 0) == 0;
    EXPECT_TRUE(found) << k.says;
  }
}
