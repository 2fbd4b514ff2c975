// Settings record: layout, defaults, presets, speed levels, frame-rate normalisation, the
// parameter check with its messages, the information function and calls in the wrong order.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stream_recorder.h"

using namespace mp4v_test;

namespace {

// Both logs live for the whole test run, so an old entry could satisfy a later check. The
// mp4v_settings fixture empties them before each of its tests; a plain TEST that reads one has to
// clear it itself, as mp4v_update does.
std::vector<std::string> g_err, g_dbg;

// The message is formatted before it is stored, so checks compare the finished text. vsnprintf
// cuts it at 511 characters plus the terminator; a longer message would be kept shortened and
// would no longer equal its full text.
int cap_err(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_err.emplace_back(buf);
  return 0;
}
// Same capture as cap_err for a callback with two leading arguments, which are ignored; only the
// formatted text reaches g_dbg.
int cap_dbg(void*, int, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_dbg.emplace_back(buf);
  return 0;
}
// Handed to the encoder as its way to find functions by name. A name other than these two yields
// null. The pointers travel as void*, so the compiler can't check the signatures: they must match
// the way the engine calls them.
void* lookup(const char* name) {
  if (!std::strcmp(name, "err_printf")) return reinterpret_cast<void*>(cap_err);
  if (!std::strcmp(name, "dbg_printf")) return reinterpret_cast<void*>(cap_dbg);
  return nullptr;
}
// Compares whole strings, not parts, so an expected message needs its exact wording and final full
// stop, and a trailing newline in the logged text would make it fail.
bool logged(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}
// Copies the first four characters in host byte order, so on a little-endian machine "I420"
// becomes 0x30323449. The string must hold at least four characters.
uint32_t fourcc(const char* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

class mp4v_settings : public ::testing::Test {
 protected:
  void SetUp() override {
    g_err.clear();
    g_dbg.clear();
  }
};

// The record starts uninitialised, so a field that m4OutVideoDefaults left alone would show up
// here as a random value. Type 999 names no preset and is still accepted and stored unchanged in
// video_type.
TEST_F(mp4v_settings, InternalDefaultsFillFieldsNoPresetNames) {
  m4_settings s;
  m4OutVideoDefaults(&s, 999, 0);  // "Other"
  EXPECT_EQ(s.qp_intra, 4);
  EXPECT_EQ(s.qp_inter, 4);
  EXPECT_EQ(s.qp_bidir, 6);
  EXPECT_EQ(s.quality_index, 13);
  EXPECT_EQ(s.min_quant, 2);
  EXPECT_EQ(s.max_quant, 31);
  EXPECT_EQ(s.vol_header_every_ivop, 1);
  EXPECT_EQ(s.gov_headers, 1);
  EXPECT_EQ(s.four_mv, 1);
  EXPECT_EQ(s.subpel_depth, 1);
  EXPECT_EQ(s.rounding_control, 1);
  EXPECT_EQ(s.search_effort, 1);
  EXPECT_EQ(s.ac_prediction, 1);
  EXPECT_EQ(s.par_mode, 1);
  EXPECT_EQ(s.max_threads, 0);
  // The rate is kept twice, as a number and in hundredths: 15.0 goes with 1500.
  EXPECT_EQ(double(s.frame_rate), 15.0);
  EXPECT_EQ(s.frame_rate_x100, 1500);
  EXPECT_EQ(s.target_bitrate, 65536);
  EXPECT_EQ(s.max_bitrate, 128000);
  EXPECT_EQ(s.vbv_buffer_size, 128000);
  EXPECT_EQ(s.gop_length, 15);
  EXPECT_EQ(s.rc_mode, 1);
  EXPECT_EQ(s.video_type, 999);
}

// The first two fields are the inputs of m4OutVideoDefaults, the rest the expected result. Rows
// are filled by position, so a new or moved field means changing each row of preset_cases.
struct preset_case {
  int type, pal;
  // stored is the video_type expected afterwards. It differs from the requested type for three
  // rows: 0x4000 is stored as 16, 0x5000 as 15 and 0x5001 as 17.
  int stored, profile, level, w, h, target, maxrate, buffer, gop, bvops;
  double fps;
  int h263;
};

// Does not derive from mp4v_settings, so the logs are not cleared here; the test below reads
// neither of them.
class mp4v_presets : public ::testing::TestWithParam<preset_case> {};

TEST_P(mp4v_presets, FillTheRecord) {
  const auto& c = GetParam();
  m4_settings s;
  // An assertion rather than an expectation: after a failed call the remaining checks would read
  // an uninitialised record.
  ASSERT_EQ(m4OutVideoDefaults(&s, c.type, c.pal), 0);
  EXPECT_EQ(s.video_type, c.stored);
  EXPECT_EQ(s.profile, c.profile);
  EXPECT_EQ(s.level, c.level);
  EXPECT_EQ(s.width, c.w);
  EXPECT_EQ(s.height, c.h);
  EXPECT_EQ(s.target_bitrate, c.target);
  EXPECT_EQ(s.max_bitrate, c.maxrate);
  EXPECT_EQ(s.vbv_buffer_size, c.buffer);
  EXPECT_EQ(s.gop_length, c.gop);
  EXPECT_EQ(s.b_vop_count, c.bvops);
  // Compared with a tolerance of a few units in the last place, because a rate such as 15000.0 /
  // 1001 has no exact binary value.
  EXPECT_DOUBLE_EQ(double(s.frame_rate), c.fps);
  EXPECT_EQ(s.h263_mode, c.h263);
  EXPECT_EQ(s.rc_mode, 1);
  EXPECT_EQ(s.scene_change_detection, 1);
}

// Types 2 and 21 appear with both pal values. For 2 the flag changes only the height, 288 against
// 240; for 21 it changes the height from 480 to 576 and the rate from 30 to 25. The last two rows
// are the H.263 presets, told apart by h263 being 1 or 2.
const preset_case preset_cases[] = {
    {0, 0, 0, 0, 0, 176, 144, 65536, 163840, 163840, 15, 0, 15, 0},
    {2, 1, 2, 0, 2, 352, 288, 131072, 655360, 655360, 15, 0, 15, 0},
    {2, 0, 2, 0, 2, 352, 240, 131072, 655360, 655360, 15, 0, 15, 0},
    {3, 0, 3, 0, 3, 352, 240, 393216, 655360, 655360, 30, 0, 25, 0},
    {21, 1, 21, 0, 5, 720, 576, 8192000, 10192000, 1835008, 30, 0, 25, 0},
    {21, 0, 21, 0, 5, 720, 480, 8192000, 10192000, 1835008, 30, 0, 30, 0},
    {19, 0, 19, 0, 10, 176, 144, 131072, 327680, 327680, 15, 0, 15, 0},
    {9, 0, 9, 1, 5, 720, 576, 8192000, 16000000, 1835008, 50, 2, 30, 0},
    {10, 1, 10, 1, 2, 352, 288, 98304, 128000, 163840, 15, 0, 15, 0},
    {14, 0, 14, 1, 5, 1280, 720, 6144000, 9708400, 6291456, 50, 2, 25, 0},
    {0x4000, 0, 16, 1, 3, 320, 240, 768000, 900000, 2500000, 30, 0, 30, 0},
    {0x5000, 0, 15, 1, 5, 320, 240, 786432, 2500000, 2500000, 50, 0, 30, 0},
    {0x5001, 0, 17, 1, 5, 640, 480, 2048000, 2500000, 2500000, 50, 0, 30, 0},
    {18, 0, 18, 1, 5, 1920, 1080, 6144000, 9708400, 6291456, 50, 2, 25, 0},
    {30, 0, 30, 0, 0, 176, 144, 64000, 64000, 64000, 30, 0, 15000.0 / 1001, 1},
    {33, 0, 33, 0, 0, 176, 144, 64000, 64000, 64000, 30, 0, 15000.0 / 1001, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, mp4v_presets, ::testing::ValuesIn(preset_cases));

// Preset 33 is the one with h263_mode 2. It turns on annexes I, J and T but leaves D off;
// PerformanceLevels below shows D being turned on by a speed level instead.
TEST_F(mp4v_settings, H263Profile3PresetSwitchesAnnexes) {
  m4_settings s;
  m4OutVideoDefaults(&s, 33, 0);
  EXPECT_EQ(s.annex_i, 1);
  EXPECT_EQ(s.annex_j, 1);
  EXPECT_EQ(s.annex_t, 1);
  EXPECT_EQ(s.annex_d, 0);
  EXPECT_EQ(s.search_effort, 1);
}

TEST_F(mp4v_settings, PerformanceLevels) {
  m4_settings s;
  m4OutVideoDefaults(&s, 9, 0);
  // Snapshot for the comparison below, which shows that a refused level leaves the record
  // untouched.
  m4_settings before = s;
  // Levels run from 0 to 15. The values just outside, 16 and -1, are refused, while both ends of
  // the range are accepted further down.
  EXPECT_EQ(m4OutVideoPerformance(&s, 0, 16, 0), -1);
  EXPECT_EQ(m4OutVideoPerformance(&s, 0, -1, 0), -1);
  EXPECT_EQ(0, std::memcmp(&s, &before, sizeof s));
  ASSERT_EQ(m4OutVideoPerformance(&s, 0, 0, 0), 0);
  // Preset 9 had set two B-VOPs, so the zero here is the work of level 0.
  EXPECT_EQ(s.b_vop_count, 0);
  EXPECT_EQ(s.subpel_depth, 0);
  EXPECT_EQ(s.four_mv, 0);
  EXPECT_EQ(s.search_effort, 0);
  EXPECT_EQ(s.fast_bvop_search, 1);
  // Level 0 wiped the count, so it is put back to see that level 15 leaves it alone instead of
  // setting a number of its own.
  s.b_vop_count = 2;
  ASSERT_EQ(m4OutVideoPerformance(&s, 0, 15, 0), 0);
  EXPECT_EQ(s.b_vop_count, 2);
  EXPECT_EQ(s.subpel_depth, 1);
  EXPECT_EQ(s.four_mv, 1);
  EXPECT_EQ(s.rounding_control, 1);
  EXPECT_EQ(s.fast_bvop_search, 0);
  EXPECT_EQ(s.ac_prediction, 1);
  EXPECT_EQ(s.search_effort, 2);
  // Works on the record that level 15 just filled: ac_prediction falls from 1 to 0 and
  // search_effort from 2 to 1, so the lower level really writes both and doesn't rely on fresh
  // defaults.
  ASSERT_EQ(m4OutVideoPerformance(&s, 0, 8, 0), 0);
  EXPECT_EQ(s.ac_prediction, 0);
  EXPECT_EQ(s.search_effort, 1);
  // For an H.263 record the level also drives the annexes. Starting from preset 33 with D off,
  // level 10 switches D on and keeps I, J and T; level 2 then takes J and D away again.
  m4OutVideoDefaults(&s, 33, 0);
  ASSERT_EQ(m4OutVideoPerformance(&s, 0, 10, 0), 0);
  EXPECT_EQ(s.annex_j, 1);
  EXPECT_EQ(s.annex_i, 1);
  EXPECT_EQ(s.annex_t, 1);
  EXPECT_EQ(s.annex_d, 1);
  ASSERT_EQ(m4OutVideoPerformance(&s, 0, 2, 0), 0);
  EXPECT_EQ(s.annex_j, 0);
  EXPECT_EQ(s.annex_d, 0);
}

// One rule of the parameter check: set changes a default record, result is the expected return
// value, and verify looks at the corrected fields. verify and message may be null. The function
// pointers accept only lambdas without captures.
struct check_case {
  const char* name;
  void (*set)(m4_settings&);
  // 0 means the record was accepted, possibly after silent corrections; 1 means it was refused.
  int result;
  void (*verify)(const m4_settings&);
  const char* message;
};

// Takes the log clearing from the fixture and only the parameter access from WithParamInterface.
// Using TestWithParam as the second base would bring in a second ::testing::Test.
class mp4v_check : public mp4v_settings, public ::testing::WithParamInterface<check_case> {};

TEST_P(mp4v_check, CorrectsOrRejects) {
  const auto& c = GetParam();
  m4_settings s;
  // Each case starts from preset 0: 176x144, profile 0, level 0, 15 pictures per second and 65536
  // bits per second. A setter therefore names only the fields its rule depends on.
  m4OutVideoDefaults(&s, 0, 0);
  c.set(s);
  EXPECT_EQ(m4OutVideoChkSettings(lookup, &s), c.result);
  if (c.verify) c.verify(s);
  if (c.message) {
    EXPECT_TRUE(logged(g_dbg, c.message)) << c.message;
  }
  // A refusal logs this closing line as well as the specific reason. The wording must be kept
  // exactly, since logged() compares the whole text.
  if (c.result) {
    EXPECT_TRUE(logged(g_dbg, "MPEG4: Failed to checking settings."));
  }
}

// googletest finds this by argument lookup and prints the case name on failure. Without it the
// struct would be dumped as raw bytes, mostly pointer values.
inline void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

// Refusals carry a message; corrections carry a verify function. At 176x144 level 10 is kept but
// 7, which isn't usable there, becomes 5. Numbers out of range are often moved rather than
// refused: a target of 5000 is raised to 10000 and a buffer of 20000 to 32768.
const check_case check_cases[] = {
    {"qcif_level_10_stays", [](m4_settings& s) { s.level = 10; }, 0,
     [](const m4_settings& s) { EXPECT_EQ(s.level, 10); }, nullptr},
    {"qcif_level_7_becomes_5", [](m4_settings& s) { s.level = 7; }, 0,
     [](const m4_settings& s) { EXPECT_EQ(s.level, 5); }, nullptr},
    {"vga_level_2_becomes_4",
     [](m4_settings& s) {
       // 640x480 is 40 by 30 macroblocks, 1200 in all, too much for the requested level 2, so the
       // level is raised to 4 instead of the size being refused.
       s.width = 640;
       s.height = 480;
       s.level = 2;
     },
     0, [](const m4_settings& s) { EXPECT_EQ(s.level, 4); }, nullptr},
    {"hd_becomes_asp_level_5",
     [](m4_settings& s) {
       // The record still has profile 0 from the preset. A picture this large moves it to profile
       // 1 at level 5.
       s.width = 1280;
       s.height = 720;
     },
     0,
     [](const m4_settings& s) {
       EXPECT_EQ(s.profile, 1);
       EXPECT_EQ(s.level, 5);
     },
     nullptr},
    {"too_large",
     [](m4_settings& s) {
       // One pixel over the width limit of 1920 while the height is well inside its own, so the
       // width alone must cause the refusal.
       s.width = 1921;
       s.height = 1080;
     },
     1, nullptr, "MPEG4: Encoder does not support size of the picture more than (1920x1280)."},
    {"frame_rate_above_1000", [](m4_settings& s) { s.frame_rate = 1000.01; }, 1, nullptr,
     "MPEG4: Encoder does not support frame_rate more than 1000.0."},
    {"h263_custom_too_wide",
     [](m4_settings& s) {
       // Both sides are multiples of 4, so only the size limit can refuse this picture.
       s.h263_mode = 2;
       s.width = 2560;
       s.height = 1440;
     },
     1, nullptr,
     "MPEG4: H.263 custom picture format needs width and height multiples of 4 up to (2048x1152)."},
    {"h263_custom_too_large",
     [](m4_settings& s) {
       // Twice the allowed maximum in each direction, again with both sides divisible by 4.
       s.h263_mode = 2;
       s.width = 4096;
       s.height = 2304;
     },
     1, nullptr,
     "MPEG4: H.263 custom picture format needs width and height multiples of 4 up to (2048x1152)."},
    {"h263_custom_not_multiple_of_4",
     [](m4_settings& s) {
       // Small enough, but 98 and 66 each leave a remainder of 2 when divided by 4, which isolates
       // the second half of the rule.
       s.h263_mode = 2;
       s.width = 98;
       s.height = 66;
     },
     1, nullptr,
     "MPEG4: H.263 custom picture format needs width and height multiples of 4 up to (2048x1152)."},
    {"h263_custom_largest",
     [](m4_settings& s) {
       // Exactly the maximum, which shows that the limit is inclusive.
       s.h263_mode = 2;
       s.width = 2048;
       s.height = 1152;
     },
     0, nullptr, nullptr},
    {"short_header_larger_than_16cif",
     [](m4_settings& s) {
       // Mode 1 has a lower ceiling than mode 2, 1408x1152, and its own message.
       s.h263_mode = 1;
       s.width = 2560;
       s.height = 1440;
     },
     1, nullptr, "MPEG4: H.263 short header does not support size of the picture more than (1408x1152)."},
    {"short_header_small_picture_padded",
     [](m4_settings& s) {
       // The 98x66 picture that mode 2 refuses is accepted in mode 1.
       s.h263_mode = 1;
       s.width = 98;
       s.height = 66;
     },
     0, nullptr, nullptr},
    {"zero_size", [](m4_settings& s) { s.width = 0; }, 1, nullptr,
     "MPEG4: Encoder does not support size of the picture less or equal than (0x0)."},
    {"zero_frame_rate",
     [](m4_settings& s) {
       // Both fields have to be zero. With frame_rate alone at zero the check would take the rate
       // from frame_rate_x100, as FrameRateNormalisation shows.
       s.frame_rate = 0;
       s.frame_rate_x100 = 0;
     },
     1, nullptr, "MPEG4: Encoder does not support frame_rate less or equal than 0.0."},
    {"h263_level_10",
     [](m4_settings& s) {
       // At 176x144, 15000/1001 pictures per second and exactly 64000 bits per second, level 10
       // still fits. The level 3 set here is simply replaced.
       s.h263_mode = 1;
       s.frame_rate = 15000.0 / 1001;
       s.target_bitrate = 64000;
       s.level = 3;
     },
     0, [](const m4_settings& s) { EXPECT_EQ(s.level, 10); }, nullptr},
    {"h263_level_20",
     [](m4_settings& s) {
       s.h263_mode = 1;
       s.frame_rate = 15000.0 / 1001;
       // One bit per second above the previous case is enough to move the level from 10 to 20.
       s.target_bitrate = 64001;
       s.no_level_bitrate_limit = 1;
     },
     0, [](const m4_settings& s) { EXPECT_EQ(s.level, 20); }, nullptr},
    {"h263_cif_level_30",
     [](m4_settings& s) {
       s.h263_mode = 1;
       s.width = 352;
       s.height = 288;
       s.frame_rate = 30000.0 / 1001;
       s.target_bitrate = 384000;
     },
     0, [](const m4_settings& s) { EXPECT_EQ(s.level, 30); }, nullptr},
    {"b_vops_limited_by_gop",
     [](m4_settings& s) {
       // Profile 1 is needed because profile 0 would reset the B-VOP count to 0. In a GOP of 2
       // only one picture is left beside the I-VOP, so 3 becomes 1.
       s.profile = 1;
       s.b_vop_count = 3;
       s.gop_length = 2;
     },
     0, [](const m4_settings& s) { EXPECT_EQ(s.b_vop_count, 1); }, nullptr},
    {"bitrate_floor", [](m4_settings& s) { s.target_bitrate = 5000; }, 0,
     [](const m4_settings& s) { EXPECT_EQ(s.target_bitrate, 10000); }, nullptr},
    {"buffer_rounded_up", [](m4_settings& s) { s.vbv_buffer_size = 20000; }, 0,
     [](const m4_settings& s) { EXPECT_EQ(s.vbv_buffer_size, 32768); }, nullptr},
    {"simple_profile_restrictions",
     [](m4_settings& s) {
       // Profile 0 allows none of these three values, and they are lowered instead of the record
       // being refused. fixed_f_code is expected to be 1 too, although the setter doesn't touch
       // it.
       s.quant_type = 1;
       s.b_vop_count = 2;
       s.subpel_depth = 2;
     },
     0,
     [](const m4_settings& s) {
       EXPECT_EQ(s.quant_type, 0);
       EXPECT_EQ(s.b_vop_count, 0);
       EXPECT_EQ(s.subpel_depth, 1);
       EXPECT_EQ(s.fixed_f_code, 1);
     },
     nullptr},
    {"short_header_restrictions",
     [](m4_settings& s) {
       // Mode 1 clears four_mv, annex_j and gov_headers but keeps annex_d, so the annexes are not
       // dropped as a group.
       s.h263_mode = 1;
       s.four_mv = 1;
       s.annex_j = 1;
       s.gov_headers = 1;
       s.annex_d = 1;
     },
     0,
     [](const m4_settings& s) {
       EXPECT_EQ(s.four_mv, 0);
       EXPECT_EQ(s.annex_j, 0);
       EXPECT_EQ(s.gov_headers, 0);
       EXPECT_EQ(s.annex_d, 1);
     },
     nullptr},
    {"par_mode_unknown", [](m4_settings& s) { s.par_mode = 7; }, 0,
     [](const m4_settings& s) { EXPECT_EQ(s.par_mode, 1); }, nullptr},
    {"packets_from_slices",
     [](m4_settings& s) {
       // Several slices need resync markers to separate them, so a slice count of 3 switches the
       // marker on.
       s.slice_count = 3;
       s.resync_marker = 0;
     },
     0, [](const m4_settings& s) { EXPECT_EQ(s.resync_marker, 1); }, nullptr},
    {"h263_gob_count",
     [](m4_settings& s) {
       // In H.263 at this size a GOB is one macroblock row: 144 / 16 = 9. The requested count of 2
       // is replaced by that fixed number.
       s.h263_mode = 1;
       s.resync_marker = 1;
       s.slice_count = 2;
     },
     0, [](const m4_settings& s) { EXPECT_EQ(s.slice_count, 9); }, nullptr},
    {"cbr_writes_vbv",
     [](m4_settings& s) {
       // rc_mode 0 makes the check turn on write_vbv_params by itself.
       s.rc_mode = 0;
       s.target_bitrate = 50000;
     },
     0, [](const m4_settings& s) { EXPECT_EQ(s.write_vbv_params, 1); }, nullptr},
    {"quantiser_clamps",
     [](m4_settings& s) {
       // The quantiser range is settled at 2 to 31, and qp_intra 0 ends up at the corrected
       // minimum of 2, not at the requested 1. quality_index is cut from 20 to 15.
       s.min_quant = 1;
       s.max_quant = 40;
       s.qp_intra = 0;
       s.quality_index = 20;
     },
     0,
     [](const m4_settings& s) {
       EXPECT_EQ(s.min_quant, 2);
       EXPECT_EQ(s.max_quant, 31);
       EXPECT_EQ(s.qp_intra, 2);
       EXPECT_EQ(s.quality_index, 15);
     },
     nullptr},
};
// The case name becomes part of the test name, so it must be unique in the table and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, mp4v_check, ::testing::ValuesIn(check_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(mp4v_settings, FrameRateNormalisation) {
  m4_settings s;
  m4OutVideoDefaults(&s, 0, 0);
  // Close to a broadcast rate, so it is replaced by the fraction 30000/1001, about 29.97003. The
  // exact comparison below proves that the fraction itself is stored and not the rounded decimal.
  s.frame_rate = 29.97;
  ASSERT_EQ(m4OutVideoChkSettings(lookup, &s), 0);
  EXPECT_EQ(double(s.frame_rate), 30000.0 / 1001);
  // Near no such fraction, so the rate is only rounded to hundredths: 12.344 becomes 12.34.
  s.frame_rate = 12.344;
  ASSERT_EQ(m4OutVideoChkSettings(lookup, &s), 0);
  EXPECT_DOUBLE_EQ(double(s.frame_rate), 12.34);
  // A zero rate makes frame_rate_x100 the source: 2997 is read as 29.97 and then normalised to
  // 30000/1001, while the field in hundredths keeps 2997.
  s.frame_rate = 0;
  s.frame_rate_x100 = 2997;
  ASSERT_EQ(m4OutVideoChkSettings(lookup, &s), 0);
  EXPECT_EQ(double(s.frame_rate), 30000.0 / 1001);
  EXPECT_EQ(s.frame_rate_x100, 2997);
}

TEST_F(mp4v_settings, FailedCheckLeavesOnlyTheFrameRate) {
  m4_settings s;
  m4OutVideoDefaults(&s, 0, 0);
  s.width = 4000;
  // In an accepted record level 7 would become 5. Finding 7 afterwards shows that corrections are
  // not written back when the check refuses, whereas the frame rate has already been normalised by
  // then.
  s.level = 7;
  s.frame_rate = 29.97;
  EXPECT_EQ(m4OutVideoChkSettings(lookup, &s), 1);
  EXPECT_EQ(s.level, 7);
  EXPECT_EQ(double(s.frame_rate), 30000.0 / 1001);
  EXPECT_EQ(m4OutVideoChkSettings(lookup, nullptr), 1);
}

TEST_F(mp4v_settings, InformationFunction) {
  EXPECT_EQ(m4OutVideoGetAPIExt(2), nullptr);
  m4_api_info_fn f = m4OutVideoGetAPIExt(1);
  ASSERT_NE(f, nullptr);
  int v = 0;
  EXPECT_EQ(f(3, &v), 0);
  EXPECT_EQ(v, 2);
  char text[20];
  // The filler shows where writing stops. The version text has ten characters, and the eleventh is
  // still '#', so no terminator is written. The caller has to know the length, which is why the
  // strings here are built with an explicit one.
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(f(4, text), 0);
  EXPECT_EQ(std::string(text, 11), "8.5.0.9062#");
  EXPECT_EQ(f(5, text), 0);
  EXPECT_EQ(std::string(text, 15), "VXPLATFORM_IA32");
  // An unknown selector is refused with 1, and so is a null destination for a known one.
  EXPECT_EQ(f(6, text), 1);
  EXPECT_EQ(f(3, nullptr), 1);
}

TEST_F(mp4v_settings, D263InformationBlock) {
  m4_settings s;
  m4OutVideoDefaults(&s, 30, 0);
  uint8_t buf[1000];
  int len = 0;
  // No instance is needed: with a null encoder the block is built from the settings alone.
  ASSERT_EQ(m4OutVideoGetParSets(nullptr, &s, buf, &len), 0);
  ASSERT_EQ(len, 7);
  // Byte 5 is the H.263 level. Preset 30 runs at 15000/1001 pictures per second and 64000 bits per
  // second, which gives level 10.
  const uint8_t expect[7] = {0, 0, 0, 0, 1, 10, 0};
  EXPECT_EQ(0, std::memcmp(buf, expect, 7));
  // 15.0 is slightly above 15000/1001, about 14.985, and that small step already lifts the level
  // byte from 10 to 20.
  s.frame_rate = 15;
  ASSERT_EQ(m4OutVideoGetParSets(nullptr, &s, buf, &len), 0);
  EXPECT_EQ(buf[5], 20);
}

TEST_F(mp4v_settings, VisualObjectBytes) {
  m4_settings s;
  m4OutVideoDefaults(&s, 0, 0);
  uint8_t buf[1000];
  int len = 0;
  ASSERT_EQ(m4OutVideoGetParSets(nullptr, &s, buf, &len), 0);
  // Three start codes in a row: the sequence header B0 with its profile and level byte 0x08, the
  // visual object header B5 with one byte, and the first video object code. What follows isn't
  // compared.
  const uint8_t expect[] = {0, 0, 1, 0xB0, 0x08, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0};
  // Guards the comparison below, since bytes past len were never written.
  ASSERT_GE(len, 14);
  EXPECT_EQ(0, std::memcmp(buf, expect, sizeof expect));
}

// Bad input and calls out of order are refused with the engine's messages.
TEST_F(mp4v_settings, BadInputIsRefused) {
  m4_settings s;
  m4OutVideoDefaults(&s, 0, 0);
  stream_recorder rec;
  // Creating the instance attaches no stream; that is left to m4OutVideoInit.
  m4_instance* enc = m4OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  auto pic = make_picture(176, 144, 0);
  // Before Init there is no stream.
  EXPECT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), 0, nullptr), 1);
  // A null stream is refused, yet the instance stays usable: the next Init succeeds.
  EXPECT_EQ(m4OutVideoInit(enc, nullptr, 0, nullptr), 1);
  ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
  EXPECT_EQ(m4OutVideoPutFrame(enc, nullptr, 176, 176, 144, fourcc("I420"), 0, nullptr), 1);
  EXPECT_EQ(m4OutVideoPutFrame(nullptr, pic.data(), 176, 176, 144, fourcc("I420"), 0, nullptr), 1);
  EXPECT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("NV12"), 0, nullptr), 1);
  // The colour format complaint arrives through err_printf, unlike the settings messages, which go
  // to the debug log.
  EXPECT_TRUE(logged(g_err, "NV12 color space isn't supported"));
  // A short picture is refused instead of being read past its end.
  EXPECT_EQ(m4OutVideoPutFrame(enc, pic.data(), 88, 88, 72, fourcc("I420"), 0, nullptr), 1);
  // The same picture that was refused before Init is coded now, so none of the rejected calls in
  // between has damaged the engine's state.
  EXPECT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), 0, nullptr), 0);
  // The stream information went out once, first.
  ASSERT_FALSE(rec.controls.empty());
  EXPECT_EQ(rec.controls[0].id, static_cast<uint32_t>(STREAM_CTRL_MP4_STREAM_INFO));
  int infos = 0;
  for (auto id : rec.ids()) infos += id == STREAM_CTRL_MP4_STREAM_INFO;
  EXPECT_EQ(infos, 1);
  EXPECT_EQ(m4OutVideoDone(enc, 0), 0);
  // After Done the engine takes no more pictures until it is started again.
  EXPECT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), 0, nullptr), 1);
  m4OutVideoFree(enc);
  // From here on null instances are tried: Done, Flush and PutFrameV return 1, while Free simply
  // accepts null.
  EXPECT_EQ(m4OutVideoDone(nullptr, 0), 1);
  EXPECT_EQ(m4OutVideoFlush(nullptr, 0), 1);
  EXPECT_EQ(m4OutVideoPutFrameV(nullptr, nullptr, 0, nullptr), 1);
  m4OutVideoFree(nullptr);
  // Settings the check rejects give no instance.
  s.width = 0;
  EXPECT_EQ(m4OutVideoNew(lookup, &s), nullptr);
  EXPECT_TRUE(logged(g_dbg, "MPEG4: Failed to create encoder engine."));
}

// Control records around every coded picture, in the order the deliver buffer relies on.
TEST_F(mp4v_settings, ControlRecordOrder) {
  m4_settings s;
  m4OutVideoDefaults(&s, 0, 1);
  s.rc_mode = 3;
  // With a GOP of 3, pictures 0 and 3 are I-VOPs and 1 and 2 are P-VOPs, which the t % 3 tests
  // below rely on.
  s.gop_length = 3;
  s.frame_rate = 25;
  stream_recorder rec;
  m4_instance* enc = m4OutVideoNew(lookup, &s);
  ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
  m4_frame_times times{};
  // The first option slot points at times. The struct is reused, so its fields must be set before
  // each PutFrame.
  void* opts[1] = {&times};
  for (int t = 0; t < 4; ++t) {
    auto pic = make_picture(176, 144, t);
    // Times count in units of 100 ns: 400000 is 40 ms, one picture at 25 per second.
    times.start = 400000LL * t;
    times.stop = times.start + 400000;
    // A mark that differs for each picture, so a times record attached to the wrong picture would
    // be noticed.
    times.host_word0 = 0xABCD0000u + t;
    ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), 0x10000000, opts), 0);
  }
  m4OutVideoDone(enc, 0);
  m4OutVideoFree(enc);
  const std::vector<uint32_t> i_vop = {0x1B3, 0x1B8, 0x100, 0xF000000, 0xF000001, 0xF0001};
  const std::vector<uint32_t> p_vop = {0x100, 0xF000000, 0xF000001, 0xF0001};
  std::vector<uint32_t> expect = {0x2F000001};
  for (int t = 0; t < 4; ++t) {
    const auto& v = t % 3 == 0 ? i_vop : p_vop;
    expect.insert(expect.end(), v.begin(), v.end());
  }
  EXPECT_EQ(rec.ids(), expect);
  // Unit sizes, types, times and the stream information fields.
  size_t total = 0;
  int unit = 0;
  for (size_t i = 0; i < rec.controls.size(); ++i) {
    const auto& c = rec.controls[i];
    if (c.id == STREAM_CTRL_UNIT_COMPLETE) {
      access_unit_info au;
      ASSERT_EQ(c.data.size(), sizeof au);
      std::memcpy(&au, c.data.data(), sizeof au);
      // The record's offset is the end of its unit. Subtracting the end of the previous one must
      // give the reported size, so the units follow each other without a gap or overlap.
      EXPECT_EQ(static_cast<size_t>(au.byte_count), c.byte_offset - total);
      total = c.byte_offset;
      EXPECT_EQ(au.picture_type, unit % 3 == 0 ? 1 : 2);
      EXPECT_EQ(au.structure, unit % 3 == 0 ? 3 : 0);
      // Converts 100 ns units to a 27 MHz clock, a factor of 2.7: picture 2 starts at 800000,
      // which becomes 2160000.
      EXPECT_EQ(au.presentation_time, static_cast<int64_t>(400000LL * unit * 2.7));
      // Raised only after the completing record, so a times record matches its picture only if it
      // comes before that one.
      ++unit;
    }
    if (c.id == STREAM_CTRL_UNIT_TIMES) {
      m4_frame_times t;
      std::memcpy(&t, c.data.data(), sizeof t);
      EXPECT_EQ(t.host_word0, 0xABCD0000u + unit);
    }
    if (c.id == STREAM_CTRL_SEQUENCE_START) {
      // The size is asserted first because the copy below reads bytes 4 to 7.
      ASSERT_EQ(c.data.size(), 24u);
      int32_t w1;
      std::memcpy(&w1, c.data.data() + 4, 4);
      EXPECT_EQ(w1, 3);  // 25 pictures per second
    }
  }
  // The fields of this 43-byte block sit at odd offsets such as 1, 5 and 19, so they are copied
  // out with memcpy instead of being read through a cast pointer.
  const auto& si = rec.controls[0].data;
  ASSERT_EQ(si.size(), 43u);
  uint32_t v;
  std::memcpy(&v, si.data() + 1, 4);
  EXPECT_EQ(v, 27000000u);
  std::memcpy(&v, si.data() + 5, 4);
  // The clock ticks per picture: 27000000 / 25 = 1080000.
  EXPECT_EQ(v, 1080000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(si.data() + 19), 8), "DIVXDX50");
  std::memcpy(&v, si.data() + 27, 4);
  EXPECT_EQ(v, 176u * 144u * 3u);
}

TEST_F(mp4v_settings, ForcedIntraAndChapters) {
  m4_settings s;
  m4OutVideoDefaults(&s, 0, 0);
  s.rc_mode = 3;
  // Longer than the six pictures coded here, so an I-VOP after the first can only come from a flag
  // or a chapter.
  s.gop_length = 100;
  stream_recorder rec;
  // The entry with -1 ends the list; the single chapter is at picture 3.
  m4_chapter chapters[] = {{3, 0}, {-1, 0}};
  void* init_opts[1] = {chapters};
  m4_instance* enc = m4OutVideoNew(lookup, &s);
  // Here 0x1000 announces the chapter list in the first option slot. In m4OutVideoPutFrame the
  // same bit asks for an I-VOP.
  ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0x1000, init_opts), 0);
  void* opts[1] = {nullptr};
  for (int t = 0; t < 6; ++t) {
    auto pic = make_picture(176, 144, t);
    // Picture 1 gets the intra bit 0x1000 together with the skip bit 0x100. Picture 5 gets the
    // intra bit alone, but with a null option array, and then comes out as an ordinary P-VOP.
    const uint32_t flags = t == 1 ? 0x1100u : t == 5 ? 0x1000u : 0u;
    ASSERT_EQ(
        m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), flags, t == 5 ? nullptr : opts),
        0);
  }
  m4OutVideoDone(enc, 0);
  m4OutVideoFree(enc);
  // Collects the first byte of each picture start record: 1 for an I-VOP, 2 for a P-VOP.
  std::vector<int> types;
  for (const auto& c : rec.controls)
    if (c.id == STREAM_CTRL_PICTURE_START) types.push_back(c.data[0]);
  // 1: I forced (wins over the skip flag); 3: chapter; 5: the flag without an option array.
  EXPECT_EQ(types, (std::vector<int>{1, 1, 2, 1, 2, 2}));
}

}  // namespace

namespace {

// Rows run on the worker pool in wavefront order: the stream does not depend on the pool size.
TEST(mp4v_threads, OutputIndependentOfThreadCount) {
  // One complete stream per thread count. Entry 0, made with a single thread, is the reference for
  // the others.
  std::vector<std::vector<uint8_t>> outs;
  // A count far beyond what the rows can use is clamped, not honoured with threads.
  for (int threads : {1, 2, 16, 100000}) {
    m4_settings s;
    m4OutVideoDefaults(&s, 9, 1);
    s.width = 176;
    s.height = 144;
    // B-VOPs and three slices are switched on so that their coding is covered by the comparison as
    // well.
    s.b_vop_count = 1;
    s.slice_count = 3;
    s.max_threads = threads;
    stream_recorder rec;
    m4_instance* enc = m4OutVideoNew(nullptr, &s);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
    for (int t = 0; t < 5; ++t) {
      auto pic = make_picture(176, 144, t);
      ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), 0, nullptr), 0);
    }
    m4OutVideoDone(enc, 0);
    m4OutVideoFree(enc);
    outs.push_back(rec.bytes);
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
  EXPECT_EQ(outs[0], outs[3]);
}

// Narrow pictures make every row catch up with the one above, so rows are let go and taken back
// by other threads all the time; the row's own state (the adaptive quantiser's last value, the
// B-VOP vector predictors, GOB headers) must follow it. Each case is coded with 1, 3 and 8
// threads and must give the same stream.
TEST(mp4v_threads, NarrowPicturesSameStreamForAnyThreadCount) {
  // Picture size plus the three settings that are copied into the record; each row of the table
  // aims at different state that has to travel with a macroblock row.
  struct shape {
    int w, h;
    int aq, b_vops, h263;
  };
  const shape shapes[] = {
      {16, 160, 0, 2, 0},  // one macroblock wide: every row waits for the whole row above
      {32, 128, 1, 0, 0},  // two wide, adaptive quantisation in the I-VOPs
      {48, 96, 1, 1, 0},   // three wide, B-VOPs
      {80, 64, 1, 0, 0},   // five wide, adaptive quantisation
      {128, 96, 0, 0, 1},  // H.263 with a GOB header per row
  };
  for (const shape& sh : shapes) {
    std::vector<std::vector<uint8_t>> outs;
    for (int threads : {1, 3, 8}) {
      m4_settings s;
      m4OutVideoDefaults(&s, 9, 1);
      s.width = sh.w;
      s.height = sh.h;
      s.b_vop_count = sh.b_vops;
      s.adaptive_quant = sh.aq;
      s.h263_mode = sh.h263;
      // With seven pictures, a GOP of 4 brings a second I-VOP into the run, so intra coding is
      // also compared after inter pictures.
      s.gop_length = 4;
      s.max_threads = threads;
      stream_recorder rec;
      m4_instance* enc = m4OutVideoNew(nullptr, &s);
      ASSERT_NE(enc, nullptr) << sh.w << "x" << sh.h;
      ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
      for (int t = 0; t < 7; ++t) {
        auto pic = make_picture(sh.w, sh.h, t);
        ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), sh.w, sh.w, sh.h, fourcc("I420"), 0, nullptr), 0);
      }
      m4OutVideoDone(enc, 0);
      m4OutVideoFree(enc);
      // Without this, streams that were all empty would count as equal and the comparison below
      // would prove nothing.
      ASSERT_GT(rec.bytes.size(), 100u);
      outs.push_back(rec.bytes);
    }
    EXPECT_EQ(outs[0], outs[1]) << sh.w << "x" << sh.h << ", 3 threads";
    EXPECT_EQ(outs[0], outs[2]) << sh.w << "x" << sh.h << ", 8 threads";
  }
}

}  // namespace

namespace {

TEST(mp4v_update, SettingsChangeWhileRunning) {
  // No fixture runs for a plain TEST, so the log is emptied by hand; otherwise the message looked
  // for below could stem from an earlier test.
  g_dbg.clear();
  m4_settings s;
  m4OutVideoDefaults(&s, 5, 0);
  s.rc_mode = 3;
  // Needed for the PSNR value read from the statistics further down.
  s.calculate_psnr = 1;
  stream_recorder rec;
  m4_instance* enc = m4OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
  for (int t = 0; t < 6; ++t) {
    if (t == 3) {
      // Starts as a copy of the running settings, so the first update differs only in qp_inter.
      m4_settings u = s;
      u.qp_inter = 20;
      EXPECT_EQ(m4OutVideoUpdateSettings(enc, &u), 0);
      // The picture size can't change while running. The refused update leaves the encoder
      // working, and the loop goes on with 176x144 pictures.
      u.width = 352;
      EXPECT_EQ(m4OutVideoUpdateSettings(enc, &u), 1);
      EXPECT_TRUE(logged(g_dbg, "MPEG4: Failed to update settings."));
      EXPECT_EQ(m4OutVideoUpdateSettings(enc, nullptr), 1);
    }
    auto pic = make_picture(176, 144, t);
    ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), 0, nullptr), 0);
  }
  m4OutVideoDone(enc, 0);
  m4OutVideoFree(enc);
  // The statistics record carries the counts, the PSNR and the quantiser of each picture.
  std::vector<std::vector<uint8_t>> stats;
  for (const auto& c : rec.controls)
    if (c.id == STREAM_CTRL_PICTURE_STATS) stats.push_back(c.data);
  ASSERT_EQ(stats.size(), 6u);
  int32_t coded;
  double psnr_all, qp_before, qp_after;
  // The fields are read by byte offset: the running picture count at 4, the PSNR at 96 and the
  // quantiser at 120. The last record must therefore count 6.
  std::memcpy(&coded, stats[5].data() + 4, 4);
  std::memcpy(&psnr_all, stats[5].data() + 96, 8);
  // Picture 2 is the last one before the update and still uses the default quantiser 4; picture 4
  // comes after it and must show 20.
  std::memcpy(&qp_before, stats[2].data() + 120, 8);
  std::memcpy(&qp_after, stats[4].data() + 120, 8);
  EXPECT_EQ(coded, 6);
  EXPECT_GT(psnr_all, 25.0);
  EXPECT_EQ(qp_before, 4.0);
  EXPECT_EQ(qp_after, 20.0);
}

}  // namespace

namespace {

// Packed input: a YUY2 and a UYVY picture whose chroma repeats on both lines of each pair code
// exactly like the planar picture they were made from.
TEST(mp4v_input, PackedFormatsCodeLikePlanar) {
  const int w = 64, h = 48;
  auto planar = make_picture(w, h, 0);
  // The planar layout is luma, then Cb, then Cr, each chroma plane at half width and half height.
  // For 64x48, Cb starts at 3072 and Cr at 3840.
  const uint8_t* u = planar.data() + w * h;
  const uint8_t* v = u + (w / 2) * (h / 2);
  std::vector<uint8_t> yuy2(static_cast<size_t>(w) * h * 2), uyvy(yuy2.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 2) {
      const uint8_t y0 = planar[y * w + x], y1 = planar[y * w + x + 1];
      const uint8_t cb = u[(y / 2) * (w / 2) + x / 2], cr = v[(y / 2) * (w / 2) + x / 2];
      uint8_t* p = &yuy2[(static_cast<size_t>(y) * w + x) * 2];
      p[0] = y0, p[1] = cb, p[2] = y1, p[3] = cr;
      uint8_t* q = &uyvy[(static_cast<size_t>(y) * w + x) * 2];
      q[0] = cb, q[1] = y0, q[2] = cr, q[3] = y1;
    }
  auto encode = [&](const uint8_t* data, int stride, const char* fcc) {
    return code_one_picture(w, h, data, stride, fcc);
  };
  const auto a = encode(planar.data(), w, "I420");
  // An empty result would make the comparisons below pass for the wrong reason.
  ASSERT_FALSE(a.empty());
  // The stride is in bytes, hence 2 * w for packed data. YUY2 and YUYV name the same byte order,
  // so one buffer serves both.
  EXPECT_EQ(encode(yuy2.data(), 2 * w, "YUY2"), a);
  EXPECT_EQ(encode(yuy2.data(), 2 * w, "YUYV"), a);
  EXPECT_EQ(encode(uyvy.data(), 2 * w, "UYVY"), a);
  // YV12 carries the chroma planes in the other order.
  std::vector<uint8_t> yv12 = planar;
  // u and v still point into the planar original, so writing one plane of the copy can't spoil the
  // source of the other.
  std::memcpy(yv12.data() + w * h, v, (w / 2) * (h / 2));
  std::memcpy(yv12.data() + w * h + (w / 2) * (h / 2), u, (w / 2) * (h / 2));
  EXPECT_EQ(encode(yv12.data(), w, "YV12"), a);
}

}  // namespace

namespace {

// With user_data_after_vop (and no B-VOPs) every coded picture ends with a user data header.
// User data is allowed only behind the layer and GOV headers: with user_data_after_vop the
// data that follows a picture comes behind a GOV header before the next one.
TEST(mp4v_stream, UserDataAfterEveryPicture) {
  m4_settings s;
  m4OutVideoDefaults(&s, 0, 0);
  s.rc_mode = 3;
  s.user_data_after_vop = 1;
  // With regular GOV headers off, the ones found below are there because of the user data.
  s.gov_headers = 0;
  stream_recorder rec;
  m4_instance* enc = m4OutVideoNew(nullptr, &s);
  ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
  for (int t = 0; t < 3; ++t) {
    auto pic = make_picture(176, 144, t);
    ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), 0, nullptr), 0);
  }
  m4OutVideoDone(enc, 0);
  m4OutVideoFree(enc);
  // Each completing record marks the end of a unit and so the start of the next. Three pictures
  // give four entries, the last being the end of the stream.
  std::vector<size_t> starts = {0};
  for (const auto& c : rec.controls)
    if (c.id == STREAM_CTRL_UNIT_COMPLETE) starts.push_back(c.byte_offset);
  ASSERT_EQ(starts.size(), 4u);
  for (size_t u = 0; u < 3; ++u) {
    const uint8_t* p = rec.bytes.data() + starts[u];
    const uint8_t gov[4] = {0, 0, 1, 0xB3}, user[5] = {0, 0, 1, 0xB2, 0x20}, vop[4] = {0, 0, 1, 0xB6};
    // The first unit opens with the sequence header instead of a GOV header, since no picture came
    // before it.
    if (u == 0) {
      EXPECT_EQ(0, std::memcmp(p, "\0\0\1\xB0", 4));
      continue;
    }
    // GOV header (20 bits of time code and flags, then stuffing: 7 bytes), user data, VOP.
    EXPECT_EQ(0, std::memcmp(p, gov, 4)) << "unit " << u;
    // The GOV header takes bytes 0 to 6 and the user data bytes 7 to 11, so the VOP start code is
    // expected at 12. memcmp is used because the codes contain zero bytes.
    EXPECT_EQ(0, std::memcmp(p + 7, user, 5)) << "unit " << u;
    EXPECT_EQ(0, std::memcmp(p + 12, vop, 4)) << "unit " << u;
  }
  // The last picture ends with its own stuffing, no user data after it.
  EXPECT_NE(0, std::memcmp(rec.bytes.data() + rec.bytes.size() - 5, "\0\0\1\xB2\x20", 5));
}

}  // namespace

namespace {

// A skip request codes a VOP without texture (vop_coded 0) that repeats the reference.
TEST(mp4v_stream, SkipRequestCodesAnEmptyVop) {
  m4_settings s;
  m4OutVideoDefaults(&s, 0, 0);
  s.rc_mode = 3;
  // Keeps extra headers out of the units, so the size of the skipped one reflects the VOP itself.
  s.gov_headers = 0;
  stream_recorder rec;
  m4_instance* enc = m4OutVideoNew(nullptr, &s);
  ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
  void* opts[1] = {nullptr};
  for (int t = 0; t < 3; ++t) {
    auto pic = make_picture(176, 144, t);
    // Only the middle picture carries the skip bit, though its content differs from the one before
    // it.
    ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), t == 1 ? 0x100u : 0u, opts),
              0);
  }
  m4OutVideoDone(enc, 0);
  m4OutVideoFree(enc);
  std::vector<int32_t> sizes;
  for (const auto& c : rec.controls)
    if (c.id == STREAM_CTRL_UNIT_COMPLETE) {
      access_unit_info au;
      std::memcpy(&au, c.data.data(), sizeof au);
      sizes.push_back(au.byte_count);
    }
  ASSERT_EQ(sizes.size(), 3u);
  // A skipped picture is little more than a header. The next one exceeding 100 bytes shows that
  // the request applied to one picture only and that normal coding resumed.
  EXPECT_LT(sizes[1], 10);
  EXPECT_GT(sizes[2], 100);
}

}  // namespace
