// The device and format rules of the video types that name one, through the exported check
// (h264OutVideoChkSettings) and h264OutVideoNew: for each rule its limit and one value past it,
// the message as the device's rule states it, and the value a correcting check writes. Also the
// sample depths the check refuses and the presets' silence about their own values.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "h264_api.h"
#include "h264_session.h"

namespace {

// Drives the settings check with records that sit at a rule's limit or just past it, and compares
// the messages and the corrected fields with expected ones. A preset fills a record, a table case
// alters it, and the library prints through the functions that lookup hands it, which append to
// the two global vectors g_err and g_wrn. run_table sends one copy through a check that only
// reports and another through a check that corrects. Both vectors grow across calls, so they must
// be cleared before a call whose messages are examined. h264OutVideoNew is tested with the same
// records and the same error list.
std::vector<std::string> g_err;

// Formats one message and appends it as one element, so the number of elements equals the number
// of print calls. vsnprintf cuts the text at 1023 characters plus the terminator, which keeps a
// long message inside buf. The text is stored exactly as printed, and the expected strings are
// compared whole, so a line end added by the library would break the comparisons.
int err_printf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_err.emplace_back(buf);
  return 0;
}
// Warnings are kept apart from errors because the tests judge them separately: the C076 messages
// are looked for here, the device messages and C075 in g_err. device_messages does not clear this
// vector, so a test that reads it clears it itself.
std::vector<std::string> g_wrn;
int wrn_printf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_wrn.emplace_back(buf);
  return 0;
}
// Swallows every other kind of output. It never touches its variable arguments, so any format and
// argument list can be passed to it.
int ignore_printf(const char*, ...) { return 0; }
// Gives the library its print functions by name. A name other than the two recorded ones gets
// ignore_printf rather than null, so whatever else is asked for can still be called. That also
// means every name is answered as if it were a printer, so a request for a function of another
// kind would need a branch of its own here.
void* lookup(const char* name) {
  if (!strcmp(name, "err_printf")) return reinterpret_cast<void*>(&err_printf);
  if (!strcmp(name, "wrn_printf")) return reinterpret_cast<void*>(&wrn_printf);
  return reinterpret_cast<void*>(&ignore_printf);
}

// The device messages (codes C100 and up) of a check.
std::vector<std::string> device_messages(h264_settings* s, uint32_t options) {
  // Drops what earlier calls left, so the result belongs to this check alone. The complete list,
  // general errors included, stays in g_err after the return.
  g_err.clear();
  // The record is passed by pointer and may be changed, with H264_CHECK_CORRECT by design and with
  // options 0 in the case of pulldown mode 6. Callers that still need the unchanged record must
  // pass a copy.
  h264OutVideoChkSettings(lookup, s, options, 0);
  std::vector<std::string> out;
  // Keeps a message only if a digit from 1 to 9 follows the 'C'. "C204:..." passes, while
  // "C075:..." and "C011:..." are dropped because of the zero, so a general error that a device
  // case also happens to raise does not disturb the comparison. The size test comes first so that
  // the indexing stays within the string.
  for (const std::string& m : g_err)
    if (m.size() > 4 && m[0] == 'C' && m[1] >= '1' && m[1] <= '9') out.push_back(m);
  return out;
}

// Writes the rate in both forms the record holds, as a number and as a clock pair, so that the two
// agree. The added 0.5 rounds to the nearest tick: 25 gives 1080000, 30000/1001 gives 900900, and
// 25.01 gives 1079568 from 1079568.17. A rate of zero would divide by zero, so callers pass
// positive values.
void set_rate(h264_settings& s, double rate) {
  s.frame_rate = rate;
  s.time_scale = 27000000;
  s.num_units_in_tick = int32_t(27000000 / rate + 0.5);
}

// One row of a rule table. The set function alters a base record that otherwise passes, and expect
// lists the messages in the order they are printed. An empty list means the altered record must
// still be accepted, which is how the values exactly at a limit are tested.
struct device_case {
  const char* name;
  std::function<void(h264_settings&)> set;
  std::vector<std::string> expect;
  // What a correcting check leaves (null: nothing to see).
  std::function<bool(const h264_settings&)> fixed;
};

// Takes the base as a function rather than a record, so every case starts from a newly built one
// and no alteration leaks into the next. Rows can therefore be added, removed or moved without
// affecting the others.
void run_table(const std::function<h264_settings()>& base, const std::vector<device_case>& cases) {
  for (const device_case& c : cases) {
    h264_settings s = base();
    c.set(s);
    // The report runs on a copy because even a check without correction can write to the record.
    // The correcting run below must start from the case as it was set, not from what the report
    // left.
    h264_settings report = s;
    // Compares the whole list, so an extra message, a lacking one or a different order fails the
    // case. A record that breaks two rules must therefore name both, as the PSP case of 720x576
    // does with width before height.
    EXPECT_EQ(device_messages(&report, 0), c.expect) << c.name;
    // A null in the table makes an empty std::function, which tests false here and would throw if
    // it were called.
    if (c.fixed) {
      h264_settings fix = s;
      // The messages of the correcting run are discarded, since only the values left in the record
      // matter. The options argument is the only difference from the report above.
      device_messages(&fix, H264_CHECK_CORRECT);
      EXPECT_TRUE(c.fixed(fix)) << c.name;
    }
  }
}

// Clears the record before the defaults are filled in, so any byte the defaults function leaves
// alone is zero and not stack content. The byte comparison in EveryPresetPassesItsOwnCheck depends
// on this. The second argument is handed on as it is; the tests pass 1 or 0.
h264_settings preset(int type, int pal) {
  h264_settings s;
  memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, type, pal);
  return s;
}

// Changes the two size fields and nothing else. Aspect ratio, rate and level stay as the base
// record had them, so a case that moves to another size may also have to adjust those, as the
// 1440-wide cases do with the sample aspect ratio.
void size(h264_settings& s, int w, int h) {
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
}

// C300 to C302 belong to 720x480: coding mode, rate and aspect ratio in that order. The texts are
// compared character by character, so the breaks between the literals are only layout, and a
// changed space inside a literal changes the expectation.
const char* const C300 =
    "C300:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 for "
    "this "
    "resolution (frame_mbs_mode = H264_FRAME_MBS_OFF).";
const char* const C301 =
    "C301:H.264 Validation Error: this resolution can only be encoded as 29.97 fps Blu-ray / AVCHD video.";
const char* const C302 =
    "C302:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio (shall "
    "be "
    "10:11 or 40:33).";
// C303 to C305 repeat the three rules for 720x576. C303 has the same wording as C300, so only the
// code tells which size drew the message. The rate and aspect ratio texts differ, with 25 fps in
// place of 29.97 and 12:11 or 16:11 in place of 10:11 or 40:33.
const char* const C303 =
    "C303:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 for "
    "this "
    "resolution (frame_mbs_mode = H264_FRAME_MBS_OFF).";
const char* const C304 =
    "C304:H.264 Validation Error: this resolution can only be encoded as 25 fps Blu-ray / AVCHD video.";
const char* const C305 =
    "C305:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio (shall "
    "be "
    "12:11 or 16:11).";
// C306 to C308 belong to 1280x720, where the coding mode rule is the reverse of the one for the
// smaller sizes: frames are required here and refused there.
const char* const C306 =
    "C306:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 1 for "
    "this "
    "resolution (frame_mbs_mode = H264_FRAME_MBS_ON).";
const char* const C307 =
    "C307:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio (shall "
    "be "
    "1:1).";
const char* const C308 =
    "C308:H.264 Validation Error: this resolution can only be encoded as 23.976, 24, 50 or 59.94 fps "
    "progressive "
    "Blu-ray / AVCHD video.";
// C309 to C313 belong to the 1080-line sizes. C309 judges the rate itself; C310 and C311 judge how
// the picture is coded once the rate is an allowed one, progressive at 23.976 and 24, not as plain
// frames at 25 and 29.97.
const char* const C309 =
    "C309:H.264 Validation Error: this resolution can only be encoded as 23.976, 24, 25 or 29.97 fps Blu-ray "
    "/ "
    "AVCHD video.";
const char* const C310 =
    "C310:H.264 Validation Error: 1920/1440x1080 at 24/23.976 fps can only be encoded as progressive Blu-ray "
    "/ "
    "AVCHD video.";
const char* const C311 =
    "C311:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 "
    "(frame_mbs_mode = H264_FRAME_MBS_OFF) for 1920/1440x1080 at 25/29.97 fps.";
// The two widths need different sample shapes to fill the same 16:9 picture. 1440 samples that are
// 4:3 wide cover 1440 * 4 / 3 = 1920 square ones, so 1440 takes C312 and 4:3, while 1920 takes
// C313 and 1:1.
const char* const C312 =
    "C312:H.264 Validation Error: Blu-ray / AVCHD specification does not allow using this aspect ratio "
    "(shall be "
    "4:3).";
const char* const C313 =
    "C313:H.264 Validation Error: Blu-ray / AVCHD specification does not allow using this aspect ratio "
    "(shall be "
    "1:1).";
// Drawn when the size is not one of those with rules of its own. It then stands alone, without a
// verdict on rate, coding mode or aspect ratio.
const char* const C314 =
    "C314:H.264 Validation Error: it is not possible to encode this resolution to Blu-ray / AVCHD video.";

}  // namespace

// Runs the same tables for three video types, since they share one set of rules and one set of
// messages. The base records overwrite level, size, rate, coding mode and aspect ratio, so the
// differences between the three presets in those fields do not reach the cases.
TEST(AvcDeviceCheck, BluRayAndAvchd) {
  for (const int type : {8, 9, 14}) {
    // Adds the type to every failure inside the loop. The case names are the same for all three
    // types and would not tell which one failed.
    SCOPED_TRACE(type);
    // 1080 lines at 25 frames a second, interlaced, square samples: every rule holds.
    auto hd = [type] {
      h264_settings s = preset(type, 1);
      s.level_id = 100;
      size(s, 1920, 1080);
      set_rate(s, 25);
      s.interlace_mode = 1;
      // The numbers run opposite to the stream flag named in the messages: 1 here stands for
      // frame_mbs_only_flag 0, and 0 stands for flag 1. That is why the cases "as frames" set 0
      // and a corrected 1080 record at 25 fps holds 1.
      s.frame_mbs_mode = 1;
      s.sar_width = s.sar_height = 1;
      return s;
    };
    // With both sample aspect fields at zero, the picture aspect ratio decides. 16:9 over
    // 1920x1080 gives (16 * 1080) / (9 * 1920) = 1:1 and passes, while 4:3 gives 4320 / 5760 = 3:4
    // and draws C313. A rate outside the allowed set is moved to the nearest member, so 30 becomes
    // 30000/1001 and 25.01 becomes 25.
    run_table(hd,
              {
                  {"1080 at 25", [](h264_settings&) {}, {}, nullptr},
                  {"1080 rate past the tolerance",
                   [](h264_settings& s) { set_rate(s, 25.01); },
                   {C309},
                   [](const h264_settings& s) { return s.frame_rate == 25; }},
                  {"1080 at 25 as frames",
                   [](h264_settings& s) { s.frame_mbs_mode = 0; },
                   {C311},
                   [](const h264_settings& s) { return s.frame_mbs_mode == 1; }},
                  {"1080 at 29.97 as frames",
                   [](h264_settings& s) { set_rate(s, 30000.0 / 1001), s.frame_mbs_mode = 0; },
                   {C311},
                   nullptr},
                  {"1080 at 24 progressive",
                   [](h264_settings& s) { set_rate(s, 24), s.interlace_mode = s.frame_mbs_mode = 0; },
                   {},
                   nullptr},
                  {"1080 at 23.976 interlaced",
                   [](h264_settings& s) { set_rate(s, 24000.0 / 1001); },
                   {C310},
                   [](const h264_settings& s) { return s.interlace_mode == 0 && s.frame_mbs_mode == 0; }},
                  {"1080 at 30: nearest 29.97, interlaced allowed",
                   [](h264_settings& s) { set_rate(s, 30); },
                   {C309},
                   [](const h264_settings& s) { return std::abs(s.frame_rate - 30000.0 / 1001) < 1e-9; }},
                  {"1920 with SAR 4:3",
                   [](h264_settings& s) { s.sar_width = 4, s.sar_height = 3; },
                   {C313},
                   [](const h264_settings& s) { return s.sar_width == 1 && s.sar_height == 1; }},
                  {"1920 without SAR at 16:9",
                   [](h264_settings& s) { s.sar_width = s.sar_height = 0, s.pic_ar_x = 16, s.pic_ar_y = 9; },
                   {},
                   nullptr},
                  {"1920 without SAR at 4:3",
                   [](h264_settings& s) { s.sar_width = s.sar_height = 0, s.pic_ar_x = 4, s.pic_ar_y = 3; },
                   {C313},
                   nullptr},
                  {"1440 with SAR 4:3",
                   [](h264_settings& s) { size(s, 1440, 1080), s.sar_width = 4, s.sar_height = 3; },
                   {},
                   nullptr},
                  {"1440 with SAR 1:1",
                   [](h264_settings& s) { size(s, 1440, 1080); },
                   {C312},
                   [](const h264_settings& s) { return s.sar_width == 4 && s.sar_height == 3; }},
              });
    auto hd720 = [type] {
      h264_settings s = preset(type, 1);
      s.level_id = 100;
      size(s, 1280, 720);
      set_rate(s, 50);
      // Both fields must be 0 at this size. Either one alone is enough for C306, as the cases with
      // frame_mbs_mode 1 and with interlace_mode 2 show, and a correction resets the two together.
      s.interlace_mode = s.frame_mbs_mode = 0;
      s.sar_width = s.sar_height = 1;
      return s;
    };
    // The distances in the last case are relative to the allowed rate, not to the given one: for
    // 24 it is (30 - 24) / 24 = 0.25, for 50 it is 20 / 50 = 0.4. The correction also rewrites the
    // clock, 27000000 / 24 = 1125000 units.
    run_table(
        hd720,
        {
            {"720 at 50", [](h264_settings&) {}, {}, nullptr},
            {"720 at 59.94", [](h264_settings& s) { set_rate(s, 60000.0 / 1001); }, {}, nullptr},
            {"720 with frame_mbs_mode 1",
             [](h264_settings& s) { s.frame_mbs_mode = 1; },
             {C306},
             [](const h264_settings& s) { return s.frame_mbs_mode == 0 && s.interlace_mode == 0; }},
            {"720 interlaced", [](h264_settings& s) { s.interlace_mode = 2; }, {C306}, nullptr},
            {"720 with SAR 4:3",
             [](h264_settings& s) { s.sar_width = 4, s.sar_height = 3; },
             {C307},
             [](const h264_settings& s) { return s.sar_width == 1 && s.sar_height == 1; }},
            // Deviations 0.2513, 0.25, 0.4 and 0.4995: 24 is the nearest.
            {"720 at 30",
             [](h264_settings& s) { set_rate(s, 30); },
             {C308},
             [](const h264_settings& s) { return s.frame_rate == 24 && s.num_units_in_tick == 1125000; }},
        });
    // Returns a base function for 480 or 576 lines, so both heights share one description. The
    // inner function holds type and lines by value because it is called after the outer one has
    // returned. Rate, sample width and the preset's second argument all follow from the height.
    auto sd = [type](int lines) {
      return [type, lines] {
        h264_settings s = preset(type, lines == 576);
        s.level_id = 100;
        size(s, 720, lines);
        set_rate(s, lines == 576 ? 25 : 30000.0 / 1001);
        s.interlace_mode = 1;
        s.frame_mbs_mode = 1;
        // The height stays 11 for both formats, so the cases that use 10:11, 12:11 or 16:11 change
        // the width alone. Each format's own default is refused by the other: 12:11 draws C302 at
        // 480 lines and 10:11 draws C305 at 576.
        s.sar_width = lines == 576 ? 12 : 10;
        s.sar_height = 11;
        return s;
      };
    };
    // The rate may differ from 30000/1001 by a factor of 1.0001 either way. Dividing gives the low
    // bound 29.967033..., multiplying gives the high one 29.973026.... These cases write
    // frame_rate alone and leave the clock pair at its nominal value, so it is frame_rate that
    // decides. The correction is compared for equality and must write exactly 30000.0 / 1001.
    run_table(sd(480), {
                           {"480 at 29.97", [](h264_settings&) {}, {}, nullptr},
                           {"480 at the low bound",
                            [](h264_settings& s) { s.frame_rate = 29.967033266703304; },
                            {},
                            nullptr},
                           {"480 below it",
                            [](h264_settings& s) { s.frame_rate = 29.967; },
                            {C301},
                            [](const h264_settings& s) { return s.frame_rate == 30000.0 / 1001; }},
                           {"480 at the high bound",
                            [](h264_settings& s) { s.frame_rate = 29.973026973026975; },
                            {},
                            nullptr},
                           {"480 above it", [](h264_settings& s) { s.frame_rate = 29.98; }, {C301}, nullptr},
                           {"480 as frames",
                            [](h264_settings& s) { s.frame_mbs_mode = 0; },
                            {C300},
                            [](const h264_settings& s) { return s.frame_mbs_mode == 1; }},
                           {"480 with SAR 40:33",
                            [](h264_settings& s) { s.sar_width = 40, s.sar_height = 33; },
                            {},
                            nullptr},
                           {"480 with SAR 12:11",
                            [](h264_settings& s) { s.sar_width = 12; },
                            {C302},
                            [](const h264_settings& s) { return s.sar_width == 10 && s.sar_height == 11; }},
                       });
    // The same factor around 25 gives 25 * 1.0001 = 25.0025 and 25 / 1.0001 = 24.99750025. Both
    // bounds are accepted, and 25.01 lies outside because its ratio is 1.0004.
    run_table(
        sd(576),
        {
            {"576 at 25", [](h264_settings&) {}, {}, nullptr},
            {"576 at the high bound", [](h264_settings& s) { s.frame_rate = 25.0025; }, {}, nullptr},
            {"576 above it",
             [](h264_settings& s) { s.frame_rate = 25.01; },
             {C304},
             [](const h264_settings& s) { return s.frame_rate == 25; }},
            {"576 at the low bound", [](h264_settings& s) { s.frame_rate = 24.997500249975; }, {}, nullptr},
            {"576 as frames", [](h264_settings& s) { s.frame_mbs_mode = 0; }, {C303}, nullptr},
            {"576 with SAR 16:11", [](h264_settings& s) { s.sar_width = 16; }, {}, nullptr},
            {"576 with SAR 10:11",
             [](h264_settings& s) { s.sar_width = 10; },
             {C305},
             [](const h264_settings& s) { return s.sar_width == 12 && s.sar_height == 11; }},
        });
    // The record also has frame_mbs_mode 0, which would be refused at 25 fps for 1920x1080, yet
    // only C314 is expected. A correcting check leaves the width at 640, so this is a fault that
    // correction does not repair.
    run_table(hd, {
                      {"640x480: only the size",
                       [](h264_settings& s) { size(s, 640, 480), s.frame_mbs_mode = 0; },
                       {C314},
                       [](const h264_settings& s) { return s.def_horizontal_size == 640; }},
                  });
  }
}

// Covers one video type whose rules are upper limits, each tried at the limit and just past it.
// The base sets level 3.2, the highest allowed, so the level rule is silent and the bit rate limit
// is known.
TEST(AvcDeviceCheck, SonyPsp) {
  auto psp = [] {
    h264_settings s = preset(10, 1);
    s.level_id = 32;
    return s;
  };
  const std::string up_to_480 =
      "C104:H.264 Validation Error: Sony PSP only allows horizontal resolution up to 480 pixel (v3.30 also "
      "includes support for 720x480 and 352x480).";
  const std::string up_to_272 =
      "C105:H.264 Validation Error: Sony PSP only allows vertical resolution up to 272 pixel (v3.30 also "
      "includes "
      "support for 720x480 and 352x480).";
  // A reordering delay counts one more than the B pictures in a row, so the limit of 9 appears as
  // a delay of 10, and 11 is corrected to 10. 720x480 and 352x480 pass only as complete pairs:
  // 720x576 matches neither and is then judged against both the 480 and the 272 limit.
  run_table(psp,
            {
                {"preset at level 3.2", [](h264_settings&) {}, {}, nullptr},
                {"High profile",
                 [](h264_settings& s) { s.profile_id = 3; },
                 {"C100:H.264 Validation Error: Sony PSP only allows baseline or main profile."},
                 [](const h264_settings& s) { return s.profile_id == 1; }},
                {"level 4",
                 [](h264_settings& s) { s.level_id = 40; },
                 {"C101:H.264 Validation Error: Sony PSP only allows level up to 3.2."},
                 [](const h264_settings& s) { return s.level_id == 32; }},
                {"reordering delay 10",
                 [](h264_settings& s) { s.reordering_delay = 10, s.num_reference_frames = 4; },
                 {},
                 nullptr},
                {"reordering delay 11",
                 [](h264_settings& s) { s.reordering_delay = 11, s.num_reference_frames = 4; },
                 {"C102:H.264 Validation Error: Sony PSP only allows B-frames up to 9."},
                 [](const h264_settings& s) { return s.reordering_delay == 10; }},
                {"interlaced",
                 [](h264_settings& s) { s.interlace_mode = 1; },
                 {"C103:H.264 Validation Error: Sony PSP only allows progressive mode."},
                 [](const h264_settings& s) { return s.interlace_mode == 0; }},
                {"480x272", [](h264_settings& s) { size(s, 480, 272); }, {}, nullptr},
                {"482x272",
                 [](h264_settings& s) { size(s, 482, 272); },
                 {up_to_480},
                 [](const h264_settings& s) { return s.def_horizontal_size == 480; }},
                {"480x274",
                 [](h264_settings& s) { size(s, 480, 274); },
                 {up_to_272},
                 [](const h264_settings& s) { return s.def_vertical_size == 272; }},
                {"720x480", [](h264_settings& s) { size(s, 720, 480); }, {}, nullptr},
                {"352x480", [](h264_settings& s) { size(s, 352, 480); }, {}, nullptr},
                {"720x576", [](h264_settings& s) { size(s, 720, 576); }, {up_to_480, up_to_272}, nullptr},
                {"30 fps", [](h264_settings& s) { set_rate(s, 30); }, {}, nullptr},
                {"30.01 fps",
                 [](h264_settings& s) { set_rate(s, 30.01); },
                 {"C106:H.264 Validation Error: Sony PSP only allows framerate up to 30."},
                 [](const h264_settings& s) {
                   // A corrected rate has to reach all three fields. Writing frame_rate alone
                   // would leave the clock pair describing 30.01, while 27000000 / 900000 is
                   // exactly 30.
                   return s.frame_rate == 30 && s.time_scale == 27000000 && s.num_units_in_tick == 900000;
                 }},
                {"4 references", [](h264_settings& s) { s.num_reference_frames = 4; }, {}, nullptr},
                {"5 references",
                 [](h264_settings& s) { s.num_reference_frames = 5; },
                 {"C107:H.264 Validation Error: Sony PSP only allows reference frames up to 4."},
                 [](const h264_settings& s) { return s.num_reference_frames == 4; }},
                {"constant quantiser", [](h264_settings& s) { s.bit_rate_mode = 0; }, {}, nullptr},
                {"rate mode 1",
                 [](h264_settings& s) { s.bit_rate_mode = 1; },
                 {"C108:H.264 Validation Error: Sony PSP only allows CBR or VBR."},
                 [](const h264_settings& s) { return s.bit_rate_mode == 2; }},
                // Level 3.2 carries 20,000 kbit/s; Main's VCL factor is 1.
                {"rates at the limit",
                 [](h264_settings& s) { s.bit_rate = s.max_bit_rate = 20000000; },
                 {},
                 nullptr},
                {"rates past it",
                 [](h264_settings& s) {
                   // One bit per second past the limit in both fields, so the average and the
                   // maximum are each reported, the average first. The limit is 20,000 * 1000 * 1
                   // = 20000000, and the texts print it in thousands.
                   s.bit_rate = s.max_bit_rate = 20000001;
                   s.hrd_maintain = 0;
                 },
                 {"C109:H.264 Validation Error: Sony PSP only allows avg. bit_rate up to 20000 kBits.",
                  "C110:H.264 Validation Error: Sony PSP only allows max. bit_rate up to 20000 kBits."},
                 [](const h264_settings& s) { return s.bit_rate == 20000000 && s.max_bit_rate == 20000000; }},
                // The automatic level is read as 3.2 for the limit and stays automatic.
                {"automatic level",
                 [](h264_settings& s) {
                   s.level_id = 100;
                   s.bit_rate = s.max_bit_rate = 20000001;
                   s.hrd_maintain = 0;
                 },
                 {"C109:H.264 Validation Error: Sony PSP only allows avg. bit_rate up to 20000 kBits.",
                  "C110:H.264 Validation Error: Sony PSP only allows max. bit_rate up to 20000 kBits."},
                 nullptr},
                {"reference B pictures",
                 [](h264_settings& s) { s.reordering_delay = 3, s.b_slice_reference = 1; },
                 {"C111:H.264 Validation Error: Sony PSP does not allow B-frames as reference."},
                 [](const h264_settings& s) { return s.b_slice_reference == 0; }},
                {"pyramid",
                 [](h264_settings& s) { s.reordering_delay = 4, s.b_slice_pyramid = 1; },
                 {"C112:H.264 Validation Error: Sony PSP does not allow pyramidical B-frame encoding."},
                 [](const h264_settings& s) { return s.b_slice_pyramid == 0; }},
                {"pulldown",
                 [](h264_settings& s) { s.video_pulldown_flag = 3; },
                 {"C113:H.264 Validation Error: Sony PSP does not allow pulldown mode."},
                 [](const h264_settings& s) { return s.video_pulldown_flag == 0; }},
            });
  // Pulldown mode 6 is cleared without a word, also by a check that corrects nothing.
  h264_settings s = psp();
  s.video_pulldown_flag = 6;
  EXPECT_EQ(device_messages(&s, 0), std::vector<std::string>{});
  EXPECT_EQ(s.video_pulldown_flag, 0);
}

// Covers the type that is tied to one frame size and to Baseline without B pictures. Here the
// automatic level is refused and corrected to 1.3, unlike the PSP type and the 640x480 type, which
// read it as their highest level.
TEST(AvcDeviceCheck, AppleIpod) {
  auto ipod = [] { return preset(13, 1); };
  const std::vector<std::string> no_b = {"C202:H.264 Validation Error: Apple iPod does not allow B-frames."};
  // B pictures are governed by several fields, so the correction has to clear all of them
  // together. A delay of 2 and use_b_slices 1 are each enough to draw C202, and both cases share
  // this condition.
  auto no_b_fixed = [](const h264_settings& s) {
    return s.reordering_delay == 1 && !s.use_b_slices && !s.b_slice_reference && !s.b_slice_pyramid;
  };
  // Level 1b is stored as 16, above the 13 of level 1.3, yet it is accepted, so the level rule
  // cannot be a plain comparison with 13. The rate limit is 768 * 1.2 = 921.6 kbit/s: 921600
  // passes and 921601 fails, while the message shows the whole number 921.
  run_table(
      ipod,
      {
          {"preset", [](h264_settings&) {}, {}, nullptr},
          {"Main profile",
           [](h264_settings& s) { s.profile_id = 1; },
           {"C200:H.264 Validation Error: Apple iPod only allows baseline profile."},
           [](const h264_settings& s) { return s.profile_id == 0; }},
          {"level 1.2",
           [](h264_settings& s) { s.level_id = 12, s.bit_rate = s.max_bit_rate = 150000; },
           {},
           nullptr},
          {"level 1b",
           [](h264_settings& s) { s.level_id = 16, s.bit_rate = s.max_bit_rate = 150000; },
           {},
           nullptr},
          {"level 2",
           [](h264_settings& s) { s.level_id = 20; },
           {"C201:H.264 Validation Error: Apple iPod only allows level up to 1.3."},
           [](const h264_settings& s) { return s.level_id == 13; }},
          {"automatic level",
           [](h264_settings& s) { s.level_id = 100; },
           {"C201:H.264 Validation Error: Apple iPod only allows level up to 1.3."},
           [](const h264_settings& s) { return s.level_id == 13; }},
          {"reordering delay 2", [](h264_settings& s) { s.reordering_delay = 2; }, no_b, no_b_fixed},
          {"B slices", [](h264_settings& s) { s.use_b_slices = 1; }, no_b, no_b_fixed},
          {"interlaced",
           [](h264_settings& s) { s.interlace_mode = 1; },
           {"C203:H.264 Validation Error: Apple iPod only allows progressive mode."},
           nullptr},
          {"320x256",
           [](h264_settings& s) { size(s, 320, 256); },
           {"C204:H.264 Validation Error: Apple iPod only allows framesize of 320x240 pixel."},
           [](const h264_settings& s) { return s.def_horizontal_size == 320 && s.def_vertical_size == 240; }},
          {"30 fps", [](h264_settings& s) { set_rate(s, 30); }, {}, nullptr},
          {"30.01 fps",
           [](h264_settings& s) { set_rate(s, 30.01); },
           {"C205:H.264 Validation Error: Apple iPod only allows framerate up to 30."},
           [](const h264_settings& s) { return s.frame_rate == 30; }},
          {"CABAC",
           [](h264_settings& s) { s.entropy_coding_mode = 1; },
           {"C206:H.264 Validation Error: Apple iPod only allows CAVLC."},
           [](const h264_settings& s) { return s.entropy_coding_mode == 0; }},
          {"rate mode 1",
           [](h264_settings& s) { s.bit_rate_mode = 1; },
           {"C207:H.264 Validation Error: Apple iPod only allows CBR or VBR."},
           nullptr},
          // Level 1.3 carries 768 kbit/s; Baseline's NAL factor is 1.2.
          {"rates at the limit",
           [](h264_settings& s) { s.bit_rate = s.max_bit_rate = 921600, s.hrd_maintain = 0; },
           {},
           nullptr},
          {"rates past it",
           [](h264_settings& s) { s.bit_rate = s.max_bit_rate = 921601, s.hrd_maintain = 0; },
           {"C208:H.264 Validation Error: Apple iPod only allows avg. bit_rate up to 921 kBits.",
            "C209:H.264 Validation Error: Apple iPod only allows max. bit_rate up to 921 kBits."},
           [](const h264_settings& s) { return s.bit_rate == 921600 && s.max_bit_rate == 921600; }},
          {"pulldown",
           [](h264_settings& s) { s.video_pulldown_flag = 3; },
           {"C210:H.264 Validation Error: Apple iPod does not allow pulldown mode."},
           nullptr},
      });
  // Pulldown mode 6 is treated as on the PSP: no message, and the field is zero afterwards even
  // though the options ask for no correction. Mode 3 is an error in the table above.
  h264_settings s = ipod();
  s.video_pulldown_flag = 6;
  EXPECT_EQ(device_messages(&s, 0), std::vector<std::string>{});
  EXPECT_EQ(s.video_pulldown_flag, 0);
}

// Covers the larger iPod type, which has its own codes from C220 on and slightly different
// wording, so the strings of the smaller type cannot be reused. Its bit rate limit is the fixed
// 2.5 Mbit/s.
TEST(AvcDeviceCheck, AppleIpod640) {
  auto ipod = [] { return preset(15, 1); };
  const std::vector<std::string> too_big = {
      "C220:H.264 Validation Error: Apple iPod only allows framesize of up to 640x480."};
  // The size is an upper bound here and not a single permitted value. One dimension past it is
  // enough for the message, and the correction writes 640 and 480 together.
  run_table(
      ipod,
      {
          {"preset", [](h264_settings&) {}, {}, nullptr},
          {"automatic level reads as 3.0", [](h264_settings& s) { s.level_id = 100; }, {}, nullptr},
          {"642x480", [](h264_settings& s) { size(s, 642, 480); }, too_big,
           [](const h264_settings& s) { return s.def_horizontal_size == 640 && s.def_vertical_size == 480; }},
          {"640x482", [](h264_settings& s) { size(s, 640, 482); }, too_big, nullptr},
          {"Main profile",
           [](h264_settings& s) { s.profile_id = 1; },
           {"C221:H.264 Validation Error: Apple iPod only allows baseline profile."},
           nullptr},
          {"level 3.1",
           [](h264_settings& s) { s.level_id = 31; },
           {"C222:H.264 Validation Error: Apple iPod (640x480) only allows level up to 3.0."},
           [](const h264_settings& s) { return s.level_id == 30; }},
          {"reordering delay 2",
           [](h264_settings& s) { s.reordering_delay = 2; },
           {"C223:H.264 Validation Error: Apple iPod does not allow B frames."},
           [](const h264_settings& s) { return s.reordering_delay == 1 && !s.use_b_slices; }},
          {"interlaced",
           [](h264_settings& s) { s.interlace_mode = 1; },
           {"C224:H.264 Validation Error: Apple iPod only allows progressive mode."},
           nullptr},
          {"30 fps", [](h264_settings& s) { set_rate(s, 30); }, {}, nullptr},
          {"30.01 fps",
           [](h264_settings& s) { set_rate(s, 30.01); },
           {"C225:H.264 Validation Error: Apple iPod only allows frame rate up to 30 fps."},
           nullptr},
          {"CABAC",
           [](h264_settings& s) { s.entropy_coding_mode = 1; },
           {"C226:H.264 Validation Error: Apple iPod only allows CAVLC."},
           nullptr},
          {"rate mode 1",
           [](h264_settings& s) { s.bit_rate_mode = 1; },
           {"C227:H.264 Validation Error: Apple iPod only allows CBR or VBR."},
           nullptr},
          {"rates at 2.5 Mbit/s",
           [](h264_settings& s) { s.bit_rate = s.max_bit_rate = 2500000, s.hrd_maintain = 0; },
           {},
           nullptr},
          {"rates past it",
           [](h264_settings& s) { s.bit_rate = s.max_bit_rate = 2500001, s.hrd_maintain = 0; },
           {"C228:H.264 Validation Error: Apple iPod (640x480) only allows average bit rate up to 2.5 Mbps.",
            "C229:H.264 Validation Error: Apple iPod (640x480) only allows max bit rate up to 2.5 Mbps."},
           [](const h264_settings& s) { return s.bit_rate == 2500000 && s.max_bit_rate == 2500000; }},
          {"pulldown",
           [](h264_settings& s) { s.video_pulldown_flag = 3; },
           {"C230:H.264 Validation Error: Apple iPod does not allow pulldown mode."},
           nullptr},
      });
  // The third device with the silent reset of mode 6, checked separately because each type has its
  // own block of messages.
  h264_settings s = ipod();
  s.video_pulldown_flag = 6;
  EXPECT_EQ(device_messages(&s, 0), std::vector<std::string>{});
  EXPECT_EQ(s.video_pulldown_flag, 0);
}

// Runs one table for two classes whose requirements differ in profile, entropy coder and chroma
// format. Where they differ, the case sets the value that belongs to the other class, and the
// correction must bring back the right one: profile 4, coder 1 and chroma 2 for type 18, and 5, 0
// and 3 for type 19.
TEST(AvcDeviceCheck, AvcIntraClasses) {
  for (const int type : {18, 19}) {
    SCOPED_TRACE(type);
    const bool c50 = type == 18;
    auto intra = [type] {
      h264_settings s;
      memset(&s, 0, sizeof s);
      // Uses the extended defaults because size and rate are arguments there. The record is
      // cleared first for the same reason as in preset.
      h264OutVideoDefaultsExt(&s, type, 1, 1920, 1080, 25.0);
      return s;
    };
    // Picks the code and the class number for the type under test. The codes of the second class
    // lie 50 above those of the first, C500 beside C550, but both are written out at the call so
    // they can be searched for.
    auto m = [c50](const char* n50, const char* n100, const char* text) {
      return std::string(c50 ? n50 : n100) + ":H.264 Validation Error: AVC Intra Class " +
             (c50 ? "50" : "100") + " " + text;
    };
    // Luma and chroma share this text, which does not name the field. With both at 8 bits the same
    // message is therefore expected twice, and with luma alone once.
    const std::string depth = m("C506", "C556", "allows 10 bit depth only.");
    run_table(intra,
              {
                  {"preset", [](h264_settings&) {}, {}, nullptr},
                  {"profile",
                   [c50](h264_settings& s) { s.profile_id = c50 ? 5 : 4; },
                   {m("C500", "C550", c50 ? "shall use High 10 profile." : "shall use High 4:2:2 profile.")},
                   [c50](const h264_settings& s) { return s.profile_id == (c50 ? 4 : 5); }},
                  {"progressive", [](h264_settings& s) { s.interlace_mode = 0; }, {}, nullptr},
                  {"field pictures",
                   [](h264_settings& s) { s.interlace_mode = 1; },
                   {m("C501", "C551", "does not allow field based coding.")},
                   [](const h264_settings& s) { return s.interlace_mode != 1; }},
                  {"entropy coder",
                   [c50](h264_settings& s) { s.entropy_coding_mode = c50 ? 0 : 1; },
                   {m("C502", "C552", c50 ? "does not allow CAVLC coding." : "does not allow CABAC coding.")},
                   [c50](const h264_settings& s) { return s.entropy_coding_mode == (c50 ? 1 : 0); }},
                  {"deblocking",
                   [](h264_settings& s) { s.use_deblocking_filter = 1; },
                   {m("C503", "C553", "does not allow deblocking filter.")},
                   nullptr},
                  {"I frames only",
                   [](h264_settings& s) { s.idr_interval = 2; },
                   {m("C504", "C554", "allows I frames only.")},
                   [](const h264_settings& s) { return s.idr_interval == 1; }},
                  {"IDR frames only",
                   [](h264_settings& s) { s.idr_frequency = 2; },
                   {m("C505", "C555", "allows IDR frames only.")},
                   nullptr},
                  {"8-bit luma",
                   [](h264_settings& s) { s.bit_depth_luma = 8; },
                   {depth},
                   [](const h264_settings& s) { return s.bit_depth_luma == 10; }},
                  {"8-bit samples",
                   [](h264_settings& s) { s.bit_depth_luma = s.bit_depth_chroma = 8; },
                   {depth, depth},
                   nullptr},
                  {"16x16 intra",
                   [](h264_settings& s) { s.enable_intra_big = 1; },
                   {m("C507", "C557", "doesn't allow 16x16 intra prediction.")},
                   nullptr},
                  {"4x4 intra",
                   [](h264_settings& s) { s.enable_intra_4x4 = 1; },
                   {m("C508", "C558", "doesn't allow 4x4 intra prediction.")},
                   [](const h264_settings& s) { return s.enable_intra_4x4 == 0; }},
                  {"chroma",
                   [c50](h264_settings& s) { s.chroma_format = c50 ? 3 : 2; },
                   {m("C510", "C560", c50 ? "shall use 4:2:0 chroma." : "shall use 4:2:2 chroma.")},
                   [c50](const h264_settings& s) { return s.chroma_format == (c50 ? 2 : 3); }},
                  {"9 slices",
                   [](h264_settings& s) { s.slice_arg = 9; },
                   {m("C511", "C561", "shall use 10 slices per frame.")},
                   [](const h264_settings& s) { return s.slice_arg == 10; }},
              });
  }
}

// Covers a type whose size and rate rules depend on the level and on interlacing, so one change
// can make a different rule apply. At level 4 the limits also shrink with the rate, from 1920x1080
// at 25 fps to 1280x720 at 50.
TEST(AvcDeviceCheck, DivXPlus) {
  auto divx = [] {
    h264_settings s = preset(22, 1);
    // Fixes the rate because several expectations are computed from it. The limit of 4 seconds on
    // the GOP is 4 * 25 = 100 frames, so 100 passes and 101 is corrected to 100.
    set_rate(s, 25);
    return s;
  };
  // All rules of this type share the code C900, so only the text tells them apart. The sizes in
  // the cases are chosen to break one kind of rule at a time: 312, 232, 1928 and 1088 are
  // multiples of 8 and violate only the range, while 1284 and 724 lie inside the range and violate
  // only the multiple.
  const std::string E = "C900:H.264 Validation Error: DivXPlus ";
  run_table(
      divx,
      {
          {"preset at 25", [](h264_settings&) {}, {}, nullptr},
          {"Baseline",
           [](h264_settings& s) { s.profile_id = 0; },
           {E + "only allows main and high profile."},
           [](const h264_settings& s) { return s.profile_id == 3; }},
          {"Main", [](h264_settings& s) { s.profile_id = 1; }, {}, nullptr},
          {"level 4.1",
           [](h264_settings& s) { s.level_id = 41; },
           {E + "only allows level 3.0, 3.1, 3.2 and 4.0."},
           [](const h264_settings& s) { return s.level_id == 40; }},
          {"automatic level",
           [](h264_settings& s) { s.level_id = 100; },
           {E + "only allows level 3.0, 3.1, 3.2 and 4.0."},
           nullptr},
          {"interlaced 1920x1080 at 25", [](h264_settings& s) { s.interlace_mode = 1; }, {}, nullptr},
          {"interlaced 1280x720 at 25",
           [](h264_settings& s) { s.interlace_mode = 1, size(s, 1280, 720); },
           {E + "(interlaced, 25.00 fps) does not allow resolution of 1280 x 720 pixels."},
           [](const h264_settings& s) {
             // An interlaced size that is not permitted is replaced by 1920x1080, a complete
             // permitted pair, and not by the closest value in each direction.
             return s.def_horizontal_size == 1920 && s.def_vertical_size == 1080;
           }},
          {"interlaced 640x480 at 29.97",
           [](h264_settings& s) { s.interlace_mode = 1, size(s, 640, 480), set_rate(s, 30000.0 / 1001); },
           {},
           nullptr},
          {"interlaced at 24",
           [](h264_settings& s) {
             s.interlace_mode = 1, set_rate(s, 24);
             s.video_format = 1;
             // The limit of 4 seconds is 96 frames at this rate, so an interval of 12 keeps the
             // GOP rule silent and leaves the rate as the only complaint. The cases at 50 and 20
             // fps use the same interval.
             s.idr_interval = 12;
           },
           {E + "(interlaced) does not allow framerate of 24.00 fps."},
           [](const h264_settings& s) { return s.frame_rate == 25; }},
          {"level 4 at 50 with 1920x1080",
           [](h264_settings& s) { set_rate(s, 50), s.idr_interval = 12; },
           {E + "(Level 4, 50.00 fps) only allows max picture width of 1280 pixels.",
            E + "(Level 4, 50.00 fps) only allows max picture height of 720 pixels."},
           [](const h264_settings& s) {
             // Width and height are limited separately, which gives two messages, and each field
             // is brought down to its own limit.
             return s.def_horizontal_size == 1280 && s.def_vertical_size == 720;
           }},
          {"level 4 at 20",
           [](h264_settings& s) { set_rate(s, 20), s.idr_interval = 12; },
           {E + "(Level 4.0) does not allow frame rate of 20.00 fps."},
           nullptr},
          {"level 4, 320x240", [](h264_settings& s) { size(s, 320, 240); }, {}, nullptr},
          {"level 4, 312x232",
           [](h264_settings& s) { size(s, 312, 232); },
           {E + "(Level 4, 25.00 fps) only allows min picture width of 320 pixels.",
            E + "(Level 4, 25.00 fps) only allows min picture height of 240 pixels."},
           [](const h264_settings& s) { return s.def_horizontal_size == 320 && s.def_vertical_size == 240; }},
          {"level 4, 1928x1088",
           [](h264_settings& s) { size(s, 1928, 1088); },
           {E + "(Level 4, 25.00 fps) only allows max picture width of 1920 pixels.",
            E + "(Level 4, 25.00 fps) only allows max picture height of 1080 pixels."},
           nullptr},
          {"level 4, 1284x724",
           [](h264_settings& s) { size(s, 1284, 724); },
           {E + "(Level 4, 25.00 fps) only allows picture width to be a multiple of 8.",
            E + "(Level 4, 25.00 fps) only allows picture height to be a multiple of 8."},
           [](const h264_settings& s) {
             // Both values are rounded down to a multiple of 8: 1284 is 160 * 8 + 4 and becomes
             // 1280, 724 is 90 * 8 + 4 and becomes 720.
             return s.def_horizontal_size == 1280 && s.def_vertical_size == 720;
           }},
          {"level 3.1, 1000x700: no size rules",
           [](h264_settings& s) { s.level_id = 31, size(s, 1000, 700); },
           {},
           nullptr},
          {"GOP of 4 seconds", [](h264_settings& s) { s.idr_interval = 100; }, {}, nullptr},
          {"GOP past 4 seconds",
           [](h264_settings& s) { s.idr_interval = 101; },
           {E + "does not allow gop length to be greater than 4 seconds."},
           [](const h264_settings& s) { return s.idr_interval == 100; }},
          {"reordering delay 4", [](h264_settings& s) { s.reordering_delay = 4; }, {}, nullptr},
          {"reordering delay 5",
           [](h264_settings& s) { s.reordering_delay = 5; },
           {E + "does not allow reordering delay to be greater than 4 ."},
           [](const h264_settings& s) { return s.reordering_delay == 4; }},
          {"4:2:2",
           [](h264_settings& s) { s.chroma_format = 3; },
           {E + "only allows chroma format 4:2:0."},
           nullptr},
          {"no HRD",
           [](h264_settings& s) { s.hrd_maintain = 0; },
           {E + "does not allow HRD maintenance to be off."},
           [](const h264_settings& s) { return s.hrd_maintain == 1; }},
      });
}

// Types without a device block draw none of these messages, whatever their size.
TEST(AvcDeviceCheck, OtherTypesHaveNoBlock) {
  // The size, the rate and the HRD setting would each offend at least one of the device blocks
  // tested above. General errors may still be printed for such a record, but device_messages
  // leaves them out.
  for (const int type : {0, 2, 5, 11, 16, 23}) {
    h264_settings s = preset(type, 1);
    size(s, 1000, 700);
    set_rate(s, 60);
    s.hrd_maintain = 0;
    EXPECT_EQ(device_messages(&s, 0), std::vector<std::string>{}) << type;
  }
}

// The encoder refuses a record that breaks its device's rules, naming the rule.
TEST(AvcDeviceCheck, NewRefusesAndNames) {
  // Only the size breaks a device rule: the entropy coder is set to the CAVLC value the type
  // demands, and the height is 256 where 240 is required.
  h264_settings s = preset(13, 1);
  s.entropy_coding_mode = 0;
  size(s, 320, 256);
  // h264OutVideoNew is called directly and not through device_messages, so the list has to be
  // emptied here.
  g_err.clear();
  void* enc = h264OutVideoNew(lookup, &s);
  EXPECT_EQ(enc, nullptr);
  // Releases an encoder that was created against expectation, so that a failing test does not leak
  // it.
  if (enc) h264OutVideoFree(enc);
  bool named = false;
  // Searches for the message instead of comparing the list, because creation may print other lines
  // besides this one.
  for (const std::string& m : g_err)
    named |= m == "C204:H.264 Validation Error: Apple iPod only allows framesize of 320x240 pixel.";
  EXPECT_TRUE(named);
}

// Sample depths other than 8 and 10 have no coding path: the check refuses them, naming the
// field, and so does h264OutVideoNew.
TEST(AvcCheck, SampleDepthsOtherThan8And10) {
  // The fixed depths are the values expected after correction. They are compared exactly only for
  // type 2; the rows of type 17 are held to the looser condition that both depths are 8 or 10.
  struct depth_case {
    int type, luma, chroma;
    std::vector<std::string> expect;
    int fixed_luma, fixed_chroma;
  };
  const std::string luma = "C075:H.264 Validation Error: 'bit_depth_luma' ",
                    chroma = "C075:H.264 Validation Error: 'bit_depth_chroma' ";
  const std::string tail = " is not coded: sample depths are 8 or 10 bits.";
  const depth_case cases[] = {
      {2, 8, 8, {}, 8, 8},
      {2, 7, 8, {luma + "7" + tail}, 8, 8},
      {2, 8, 0, {chroma + "0" + tail}, 8, 8},
      {17, 10, 10, {}, 10, 10},
      {17, 9, 10, {luma + "9" + tail}, 10, 10},
      {17, 10, 1, {chroma + "1" + tail}, 10, 8},
  };
  for (const depth_case& c : cases) {
    h264_settings s = preset(c.type, 1);
    s.bit_depth_luma = c.luma;
    s.bit_depth_chroma = c.chroma;
    h264_settings report = s;
    // The codes here start with C0, which device_messages filters out, so the check is called
    // directly and the list is searched for C075 afterwards. rfind with position 0 tests whether a
    // text begins with the code.
    g_err.clear();
    h264OutVideoChkSettings(lookup, &report, 0, 0);
    std::vector<std::string> got;
    for (const std::string& m : g_err)
      if (m.rfind("C075", 0) == 0) got.push_back(m);
    EXPECT_EQ(got, c.expect) << c.type << " " << c.luma << " " << c.chroma;
    // Correction writes a coded depth (what else this encoder codes for the type may follow).
    h264_settings fix = s;
    h264OutVideoChkSettings(lookup, &fix, H264_CHECK_CORRECT, 0);
    for (const int d : {fix.bit_depth_luma, fix.bit_depth_chroma}) EXPECT_TRUE(d == 8 || d == 10) << d;
    if (c.type == 2) {
      EXPECT_EQ(fix.bit_depth_luma, c.fixed_luma) << c.luma;
      EXPECT_EQ(fix.bit_depth_chroma, c.fixed_chroma) << c.chroma;
    }
    if (!c.expect.empty()) {
      // Creation gets the uncorrected record, and an invalid depth must lead to a null result as
      // well as to the same message the check gives. Rows with two valid depths skip this part, so
      // no encoder is built for them.
      g_err.clear();
      void* enc = h264OutVideoNew(lookup, &s);
      EXPECT_EQ(enc, nullptr);
      if (enc) h264OutVideoFree(enc);
      bool named = false;
      for (const std::string& m : g_err) named |= m == c.expect[0];
      EXPECT_TRUE(named) << c.expect[0];
    }
  }
}

// No preset draws a message from the check of its own values: the defaults functions print
// nothing (their check falls back to standard output without a printer), and the intra High 10
// preset's own values pass the record's rules.
TEST(AvcCheck, PresetsDrawNoMessageForTheirOwnValues) {
  for (const int type :
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 64})
    for (const int pal : {0, 1}) {
      // The capture surrounds only the defaults call and is ended before the comparison. Otherwise
      // a failure report would be captured too, and the next round could not start a capture of
      // its own.
      testing::internal::CaptureStdout();
      h264_settings s = preset(type, pal);
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(printed, "") << type << "/" << pal;
    }
  // The check runs with the recording printer this time, and only messages beginning with C011
  // count as failures. Expecting npos from rfind at position 0 means that the text does not begin
  // with that code.
  h264_settings s = preset(17, 1);
  EXPECT_EQ(s.reordering_delay, 1);
  g_err.clear();
  h264OutVideoChkSettings(lookup, &s, 0, 0);
  for (const std::string& m : g_err) EXPECT_EQ(m.rfind("C011", 0), std::string::npos) << m;
}

// Every type's own size and rate pass its own check as they stand: no error, nothing corrected.
TEST(AvcCheck, EveryPresetPassesItsOwnCheck) {
  for (const int type :
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 64})
    for (const int pal : {0, 1}) {
      h264_settings s = preset(type, pal);
      // Keeps the preset as it was, because the first check may write to the record even without
      // the correcting option. The second check must start from the same values, and the byte
      // comparison needs them as its reference.
      const h264_settings before = s;
      g_err.clear();
      EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), H264_CHECK_OK) << type << "/" << pal;
      // Reports each error with type and size, even if the return value was H264_CHECK_OK, so a
      // printed error cannot go unnoticed.
      for (const std::string& m : g_err)
        ADD_FAILURE() << type << "/" << pal << " at " << before.def_horizontal_size << "x"
                      << before.def_vertical_size << ": " << m;
      h264_settings fixed = before;
      EXPECT_EQ(h264OutVideoChkSettings(lookup, &fixed, H264_CHECK_CORRECT, 0), H264_CHECK_OK)
          << type << "/" << pal;
      // Compares every byte, padding included, which works because preset clears the whole record
      // before it is filled. A single corrected field fails the test, even if the check returned
      // H264_CHECK_OK.
      EXPECT_EQ(memcmp(&fixed, &before, sizeof fixed), 0) << type << "/" << pal << ": the check corrected it";
    }
}

// Fields the engine does not read are named when their value asks for something else, and a
// correcting check writes what is coded; the presets' own values draw no such message.
TEST(AvcCheck, UnreadFieldsAreNamed) {
  // One row for a setting that is accepted but has no effect. Such a value brings a warning and
  // not an error, so these messages are read from g_wrn.
  struct unread_case {
    const char* name;
    std::function<void(h264_settings&)> set;
    std::string message;  // "" none
    std::function<bool(const h264_settings&)> fixed;
  };
  const std::string W = "C076:H.264 Validation Warning: ";
  const unread_case cases[] = {
      {"B pictures asked off", [](h264_settings& s) { s.reordering_delay = 3, s.use_b_slices = 0; },
       W + "'use_b_slices' 0 takes no effect: 'reordering_delay' 3 decides the B pictures.",
       [](const h264_settings& s) { return s.use_b_slices == 1 && s.reordering_delay == 3; }},
      {"B pictures on without any", [](h264_settings& s) { s.reordering_delay = 1, s.use_b_slices = 1; }, "",
       nullptr},
      {"pyramid with reference B",
       [](h264_settings& s) { s.reordering_delay = 4, s.b_slice_reference = 1, s.b_slice_pyramid = 1; }, "",
       nullptr},
      {"pyramid without reference B",
       [](h264_settings& s) { s.reordering_delay = 4, s.b_slice_reference = 0, s.b_slice_pyramid = 1; },
       W + "'b_slice_pyramid' 1 takes no effect without 'b_slice_reference' 1.",
       [](const h264_settings& s) { return s.b_slice_pyramid == 0; }},
      {"reference B with fields in High 10",
       [](h264_settings& s) {
         // One warning names both reference fields at once, so this row still expects a single
         // message although two settings are without effect. The correction clears the two
         // together.
         s.profile_id = 4, s.interlace_mode = 1, s.reordering_delay = 4, s.b_slice_reference = 1,
         s.b_slice_pyramid = 1;
       },
       W + "'b_slice_reference' 1 and 'b_slice_pyramid' 1 take no effect with 'interlace_mode' 1: interlaced "
           "B "
           "pictures are not references.",
       [](const h264_settings& s) { return s.b_slice_reference == 0 && s.b_slice_pyramid == 0; }},
      {"reference B with macroblock-adaptive frames in Main (refused by C013 instead)",
       [](h264_settings& s) {
         // Interlace mode 2 in Main takes another path than the fields in High 10 above: the
         // combination is an error there, so the C076 warning must not appear as well.
         s.profile_id = 1, s.interlace_mode = 2, s.reordering_delay = 4, s.b_slice_reference = 1,
         s.b_slice_pyramid = 1;
       },
       "", nullptr},
      {"slice mode 1", [](h264_settings& s) { s.slice_mode = 1; }, "", nullptr},
      {"slice mode 2", [](h264_settings& s) { s.slice_mode = 2; },
       W + "'slice_mode' 2 takes no effect: 'slice_arg' is the number of slices.",
       [](const h264_settings& s) { return s.slice_mode == 1; }},
      {"weighted B", [](h264_settings& s) { s.me_weighted_b_mode = 1; },
       W + "'me_weighted_b_mode' 1 takes no effect: B pictures use the default weights.",
       [](const h264_settings& s) { return s.me_weighted_b_mode == 0; }},
      {"scene-cut sensibility 50", [](h264_settings& s) { s.vcsd_sensibility = 50; }, "", nullptr},
      {"scene-cut sensibility 51", [](h264_settings& s) { s.vcsd_sensibility = 51; },
       W + "'vcsd_sensibility' 51 takes no effect: scene cuts are found with one fixed threshold.",
       [](const h264_settings& s) { return s.vcsd_sensibility == 50; }},
      {"low delay", [](h264_settings& s) { s.low_delay = 1; }, W + "'low_delay' 1 takes no effect.",
       [](const h264_settings& s) { return s.low_delay == 0; }},
      {"POC type 1", [](h264_settings& s) { s.pic_order_cnt_type = 1; },
       W + "'pic_order_cnt_type' 1 is not coded: the stream carries picture order counts of type 0.",
       [](const h264_settings& s) { return s.pic_order_cnt_type == 0; }},
      {"POC type 2", [](h264_settings& s) { s.pic_order_cnt_type = 2, s.reordering_delay = 1; }, "", nullptr},
  };
  for (const unread_case& c : cases) {
    // All rows start from type 2 and set every field their message depends on, such as the
    // reordering delay beside the B-picture fields.
    h264_settings s = preset(2, 1);
    c.set(s);
    h264_settings report = s;
    g_wrn.clear();
    h264OutVideoChkSettings(lookup, &report, 0, 0);
    std::vector<std::string> got;
    for (const std::string& m : g_wrn)
      if (m.rfind("C076", 0) == 0) got.push_back(m);
    // An empty message expects an empty list, any other text exactly one entry. A second C076
    // warning for the same record therefore fails the row, while warnings with other codes are
    // ignored.
    EXPECT_EQ(got, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message})
        << c.name;
    if (c.fixed) {
      // Corrects s itself, which is still as the row set it because the report ran on a copy.
      // Nothing reads the record after this row, so no further copy is needed.
      h264OutVideoChkSettings(lookup, &s, H264_CHECK_CORRECT, 0);
      EXPECT_TRUE(c.fixed(s)) << c.name;
    }
  }
  // Checks the other direction for all presets: a default that asked for something without effect
  // would warn users who changed nothing. Only the C076 prefix counts here, since a preset may
  // draw other warnings.
  for (const int type :
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 64})
    for (const int pal : {0, 1}) {
      h264_settings s = preset(type, pal);
      g_wrn.clear();
      h264OutVideoChkSettings(lookup, &s, 0, 0);
      for (const std::string& m : g_wrn)
        EXPECT_EQ(m.rfind("C076", 0), std::string::npos) << type << ": " << m;
    }
}
