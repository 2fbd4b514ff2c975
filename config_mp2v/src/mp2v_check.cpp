// Built-in settings check, used when the outside encoder engine is missing.
// Every rule prints its message through the host's err_printf; the first failure's code is the
// result. Option 0x2 keeps checking after a failure, option 0x1 skips the target rules.
#include "mp2v_settings.h"

#include "config_common/module_info.h"

#include <algorithm>
#include <tuple>
#include <span>
#include <array>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Lets the compiler check each rule's arguments against its message.
[[maybe_unused]] void fmtcheck(const char*, ...) __attribute__((format(printf, 1, 2)));
// The body is empty because RULE calls it only under if (0): the compiler checks the argument
// types against the message, but nothing is evaluated or run.
void fmtcheck(const char*, ...) {}

// Collects the outcome of one check run. mp2vLocalChkSettings makes one, and Ctx holds a reference
// to it, so all groups and rule tables record into the same result.
struct Chk {
  // Not null once the struct is built: mp2vLocalChkSettings puts mp2vDebugPrintf here when the
  // host offers no printer.
  mp2v_printf_fn print;
  // Bit mask. fail and failRow test kMp2vCheckContinue, and the main run tests
  // kMp2vCheckSkipTarget before it goes on to the target rules.
  int options;
  // Zero means that no rule has failed so far, which is why a rule's code must not be zero: such a
  // failure would be printed and then lost.
  int result = 0;
  template <class... A>
  bool fail(int code, const char* fmt, A... a) {
    // The arguments travel as C varargs, so nothing converts them on the way: "%d" needs an int
    // and "%.2f" a double. That is why bit rates, which are doubles, go through I() first.
    print(fmt, a...);
    // Keeps the first code. With checking continued, a failure 0x20009 followed by 0x2000D prints
    // both messages, but the result stays 0x20009.
    if (!result) result = code;
    // True tells the caller to stop. RULE turns it into a return from the enclosing function, so
    // without the continue option the first failure ends the whole run.
    return !(options & kMp2vCheckContinue);
  }
};

// A rule: when cond holds, print and record; return from the group when checking stops.
#define RULE(cond, code, ...)                     \
  do {                                            \
    if (cond) {                                   \
      if (0) fmtcheck(__VA_ARGS__);               \
      if (c.fail(code, __VA_ARGS__)) return true; \
    }                                             \
  } while (0)

// Doubles printed with "%d" are passed as ints: truncated and kept inside the int range.
int I(double v) {
  // NaN has to be caught first: it compares false with both bounds below and would reach the cast,
  // which is undefined for it.
  if (std::isnan(v)) return 0;
  // Casting a double outside the int range is undefined, so large values are pinned: a rate of
  // 3000000000 prints as 2147483647.
  if (v >= 2147483647.0) return 2147483647;
  // The lowest int is written as a subtraction because 2147483648 does not fit an int, so negating
  // that literal would give a wider type.
  if (v <= -2147483648.0) return -2147483647 - 1;
  // Drops the fraction towards zero, so 9800000.7 prints as 9800000 although a rule with the limit
  // 9800000 has rightly refused it.
  return static_cast<int>(v);
}

// Turns a frame rate into whole hundredths by truncation, so that rates can be compared as
// integers. 30000/1001 is 29.97003 and gives 2997, 24000/1001 is 23.97602 and gives 2397, and
// 60000/1001 is 59.94006 and gives 5994.
long long hundredfold(double f) {
  double v = f * 100;
  // NaN gets a value of its own. Very large negative rates map to LLONG_MIN + 1 below, so a NaN
  // does not count as the same rate as any number.
  if (std::isnan(v)) return LLONG_MIN;
  // 9.0e18 lies just below the largest long long, about 9.22e18, so whatever passes both bounds
  // can be cast without overflow.
  if (v >= 9.0e18) return LLONG_MAX;
  if (v <= -9.0e18) return LLONG_MIN + 1;
  return static_cast<long long>(v);
}

// Two frame rates are the same when their hundredfolds truncate to the same integer.
bool same(double a, double b) { return hundredfold(a) == hundredfold(b); }

// Largest search distance that goes with a motion f code: 1 gives (4 << 1) - 1 = 7, 4 gives 63 and
// 9 gives 2047. The clamp keeps the shift defined when a code far out of range gets here, which
// happens when checking continues after groupA has refused it.
long long L(int f) { return (4LL << std::clamp(f, 0, 40)) - 1; }

// Division rounded up, for a positive b. 1080 over 16 gives 1095 / 16 = 68. Zero and negative
// sizes can arrive when checking continues after a size rule failed; there plain truncation
// already rounds up, so -20 over 16 gives -1.
long long ceilDiv(long long a, long long b) { return a > 0 ? (a + b - 1) / b : -((-a) / b); }

// Everything a rule looks at: the settings themselves plus a few values derived from them once,
// before the first rule runs. It is filled by position in mp2vLocalChkSettings, so the order of
// the fields matters. It holds references and must not outlive that call.
struct Ctx {
  // A reference, so failures from all groups meet in one result. Rule conditions receive a const
  // Ctx, yet runRules can still record through it.
  Chk& c;
  // The caller's record, read only. mpeg1Dvd, which needs a changed flag, works on a copy.
  const mpeg_v_settings& s;
  // Picture width and height, copied from def_horizontal_size and def_vertical_size. They are
  // unchecked values until pictureSize has passed them.
  int W, H;
  // Selects between the MPEG-1 and MPEG-2 ranges. It follows from video_type alone, through
  // mp2vIsMpeg1.
  bool mpeg2;
  // Frames per second as effectiveRate works them out. Rules should use this and not s.frame_rate,
  // which may be zero when the rate is given by its code.
  double F;
  int rows;  // motion_data rows in use, never more than the record holds
  // True only for constant_bitrate equal to 1; any other value is treated as variable bit rate.
  bool cbr;
  double rate;  // bit_rate for CBR, max_bit_rate otherwise
};

// Picks the frame rate that the rules work with, from the rate code or from the explicit
// frame_rate. For MPEG-2 a positive frame_rate wins over the code: code 3 with frame_rate 50 gives
// 50, and code 3 with frame_rate 0 gives the table's rate.
double effectiveRate(const mpeg_v_settings& s, bool mpeg2) {
  // Looked up before groupA has judged frame_rate_code, so mp2vTableRate has to cope with codes
  // outside 1 .. 8.
  double table = mp2vTableRate(s.frame_rate_code);
  // MPEG-1 is judged by the rate code alone, so frame_rate is ignored here.
  if (!mpeg2) return table;
  if (s.frame_rate_code >= 1 && s.frame_rate_code <= 8 && s.frame_rate <= 0) return table;
  // Also reached when the code is out of range and frame_rate is not positive. The useless rate
  // then goes into Ctx, and V039 in groupA reports the cause.
  return s.frame_rate;
}

// ---- group A: stream parameters ----
bool groupA(Ctx& x) {
  // RULE refers to a variable named c, so a function that uses the macro needs this alias in
  // scope.
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  // The same code 0x20007 serves both standards. As mpeg2 is either true or false, at most one of
  // the two rules can fire.
  RULE(!x.mpeg2 && (s.aspectratio < 1 || s.aspectratio > 14), 0x20007,
       "V037:Invalid video aspect ratio (%d) for MPEG-1, range is 1 .. 14.", s.aspectratio);
  RULE(x.mpeg2 && (s.aspectratio < 1 || s.aspectratio > 4), 0x20007,
       "V038:Invalid video aspect ratio (%d) for MPEG-2, range is 1 .. 4.", s.aspectratio);
  // For MPEG-2 a code of 0 or less is accepted when an explicit frame_rate is given: code 0 with
  // 23.5 fps passes. Code 9 fails even with a positive frame_rate, and MPEG-1 needs a code from 1
  // to 8 in any case.
  RULE((s.frame_rate_code < 1 || s.frame_rate_code > 8) &&
           !(x.mpeg2 && s.frame_rate_code <= 0 && s.frame_rate > 0),
       0x20008, "V039:Invalid video frame rate code (%d), range is 1 .. 8.", s.frame_rate_code);
  // Constant bit rate is judged by bit_rate alone, variable bit rate by the minimum, average and
  // maximum. The fields of the other mode are not looked at in this group.
  if (x.cbr) {
    RULE(!x.mpeg2 && (s.bit_rate < 192000 || s.bit_rate > 15000000), 0x20009,
         "V040:Invalid video bit rate (%d) for MPEG-1, range is %d .. %d.", I(s.bit_rate), 192000, 15000000);
    RULE(x.mpeg2 && (s.bit_rate < 192000 || s.bit_rate > 300000000), 0x20009,
         "V041:Invalid video bit rate (%d) for MPEG-2, range is %d .. %d.", I(s.bit_rate), 192000, 300000000);
  } else {
    // The first three rules build a chain, 0 <= minimum <= average <= maximum. Once they pass, the
    // upper limit on the maximum that follows binds all three rates.
    RULE(s.min_bit_rate < 0, 0x2000C, "V042:Invalid video minimum bit rate (%d), must be >= 0.",
         I(s.min_bit_rate));
    RULE(s.min_bit_rate > s.avg_bit_rate, 0x2000B,
         "V043:Invalid video average bit rate (%d), must be >= minimum bit rate (%d).", I(s.avg_bit_rate),
         I(s.min_bit_rate));
    RULE(s.avg_bit_rate > s.max_bit_rate, 0x2000A,
         "V044:Invalid video maximum bit rate (%d), must be >= average bit rate (%d).", I(s.max_bit_rate),
         I(s.avg_bit_rate));
    RULE(!x.mpeg2 && s.max_bit_rate > 15000000, 0x2000A,
         "V045:Invalid video maximum bit rate (%d) for MPEG-1, maximum is %d.", I(s.max_bit_rate), 15000000);
    RULE(x.mpeg2 && s.max_bit_rate > 300000000, 0x2000A,
         "V046:Invalid video maximum bit rate (%d) for MPEG-2, maximum is %d (high level).",
         I(s.max_bit_rate), 300000000);
    // A zero average marks constant quantization here. With minimum, average and maximum all 0 the
    // chain above holds, so this rule is the one that asks for a real maximum.
    RULE(s.constant_bitrate == 0 && s.avg_bit_rate == 0 && s.max_bit_rate <= 0, 0x2000A,
         "V300:Invalid video maximum bit rate (%d) for constant quantization, recommended is max. allowed "
         "(level "
         "limit).",
         I(s.max_bit_rate));
  }
  RULE(!x.mpeg2 && (s.vbv_buffer_size < 0 || s.vbv_buffer_size > 1023), 0x2000D,
       "V047:Invalid video vbv buffer size (%d) for MPEG-1, range is 0 .. 1023.", s.vbv_buffer_size);
  RULE(x.mpeg2 && (s.vbv_buffer_size < 0 || s.vbv_buffer_size > 262143), 0x2000D,
       "V048:Invalid video vbv buffer size (%d) for MPEG-2, range is 0 .. 262143.", s.vbv_buffer_size);
  // Just the outer range. groupB narrows it by profile for MPEG-2, except for profile 7 with level
  // 15, and mpeg1Flags accepts only 1 for MPEG-1.
  RULE(s.chroma_format < 1 || s.chroma_format > 3, 0x2000E,
       "V049:Invalid video chroma format (%d), range is %d .. %d.", s.chroma_format, 1, 3);
  // The display and colour fields are judged only when they are to be written, so leftover values
  // in them do no harm to this group. The hdv2 and bd rules read the colour codes without this
  // condition.
  if (s.write_sde) {
    RULE(s.video_format < 0 || s.video_format > 5, 0x2000F,
         "V050:Invalid video format (%d), range is 0 .. 5.", s.video_format);
    // Value 3 lies inside the range but is refused, since the MPEG-2 video standard reserves it.
    // The two rules that follow treat 3 in the same way.
    RULE(s.color_primaries < 1 || s.color_primaries > 7 || s.color_primaries == 3, 0x20010,
         "V051:Invalid video color primaries (%d), should be 1, 2 or 4 .. 7.", s.color_primaries);
    RULE(s.transfer_characteristics < 1 || s.transfer_characteristics > 12 || s.transfer_characteristics == 3,
         0x20011, "V052:Invalid video transfer characteristics (%d), should be 1, 2 or 4 .. 12.",
         s.transfer_characteristics);
    RULE(s.matrix_coefficients < 1 || s.matrix_coefficients > 8 || s.matrix_coefficients == 3, 0x20012,
         "V053:Invalid video matrix coefficients (%d), should be 1, 2 or 4 .. 8.", s.matrix_coefficients);
    RULE(s.display_horizontal_size < 0 || s.display_horizontal_size > 16383, 0x20013,
         "V054:Invalid video display horizontal size (%d), range is 0 .. 16383.", s.display_horizontal_size);
    RULE(s.display_vertical_size < 0 || s.display_vertical_size > 16383, 0x20014,
         "V055:Invalid video display vertical size (%d), range is 0 .. 16383.", s.display_vertical_size);
  }
  RULE(s.dc_prec < 0 || s.dc_prec > 3, 0x20015, "V056:Invalid video dc precision (%d), range is 0 .. 3.",
       s.dc_prec);
  // Value 3 falls between the accepted flags and is refused. Which of the others fit is decided
  // later: pictureFlags ties them to the progressive flags, and hdDvd to size and frame rate.
  RULE(s.video_pulldown_flag < 0 || s.video_pulldown_flag > 7 || s.video_pulldown_flag == 3, 0x20016,
       "V057:Invalid video pulldown flag (%d), range is %d .. %d.", s.video_pulldown_flag, 0, 7);
  // Walks the motion rows in use, one per unit of s.M. With M = 3 these are rows 0, 1 and 2; an M
  // out of range has been clamped, so the index stays inside the array.
  for (int i = 0; i < x.rows; ++i) {
    const auto& r = s.motion_data[i];
    // These are the widest f code ranges of the two standards, 1 .. 7 and 1 .. 9. groupB and
    // groupC apply the tighter limits of level and constrained parameters later.
    RULE(!x.mpeg2 && (r.forw_hor_f_code < 1 || r.forw_hor_f_code > 7), 0x20017,
         "V058:Invalid video motion_data[%d].forw_hor_f_code (%d) for MPEG-1, range is 1 .. 7.", i,
         r.forw_hor_f_code);
    RULE(!x.mpeg2 && (r.forw_vert_f_code < 1 || r.forw_vert_f_code > 7), 0x20018,
         "V059:Invalid video motion_data[%d].forw_vert_f_code (%d) for MPEG-1, range is 1 .. 7.", i,
         r.forw_vert_f_code);
    RULE(x.mpeg2 && (r.forw_hor_f_code < 1 || r.forw_hor_f_code > 9), 0x20017,
         "V060:Invalid video motion_data[%d].forw_hor_f_code (%d) for MPEG-2, range is 1 .. 9.", i,
         r.forw_hor_f_code);
    RULE(x.mpeg2 && (r.forw_vert_f_code < 1 || r.forw_vert_f_code > 9), 0x20018,
         "V061:Invalid video motion_data[%d].forw_vert_f_code (%d) for MPEG-2, range is 1 .. 9.", i,
         r.forw_vert_f_code);
    // Only the lower end of the search distance is checked here. The upper end depends on the f
    // code and is compared with L() in pictureFlags.
    RULE(r.sxf < 1, 0x20019, "V062:Invalid video motion_data[%d].sxf (%d), must be > 0.", i, r.sxf);
    RULE(r.syf < 1, 0x2001A, "V063:Invalid video motion_data[%d].syf (%d), must be > 0.", i, r.syf);
    // Row 0 has only its forward fields checked; the backward ones count from row 1 on. With M = 1
    // there is one row, so no backward value is looked at.
    if (i >= 1) {
      RULE(!x.mpeg2 && (r.back_hor_f_code < 1 || r.back_hor_f_code > 7), 0x2001B,
           "V064:Invalid video motion_data[%d].back_hor_f_code (%d) for MPEG-1, range is 1 .. 7.", i,
           r.back_hor_f_code);
      RULE(!x.mpeg2 && (r.back_vert_f_code < 1 || r.back_vert_f_code > 7), 0x2001C,
           "V065:Invalid video motion_data[%d].back_vert_f_code (%d) for MPEG-1, range is 1 .. 7.", i,
           r.back_vert_f_code);
      RULE(x.mpeg2 && (r.back_hor_f_code < 1 || r.back_hor_f_code > 9), 0x2001B,
           "V066:Invalid video motion_data[%d].back_hor_f_code (%d) for MPEG-2, range is 1 .. 9.", i,
           r.back_hor_f_code);
      RULE(x.mpeg2 && (r.back_vert_f_code < 1 || r.back_vert_f_code > 9), 0x2001C,
           "V067:Invalid video motion_data[%d].back_vert_f_code (%d) for MPEG-2, range is 1 .. 9.", i,
           r.back_vert_f_code);
      RULE(r.sxb < 1, 0x2001D, "V068:Invalid video motion_data[%d].sxb (%d), must be > 0.", i, r.sxb);
      RULE(r.syb < 1, 0x2001E, "V069:Invalid video motion_data[%d].syb (%d), must be > 0.", i, r.syb);
    }
  }
  // False means go on, not that all rules passed: with checking continued, failures show only in
  // the recorded result.
  return false;
}

// ---- picture sizes ----
bool pictureSize(Ctx& x) {
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  const int W = x.W, H = x.H;
  // MPEG-1 has one plain range for each dimension, so it leaves before the profile and level
  // rules, whose fields do not concern it.
  if (!x.mpeg2) {
    RULE(W < 16 || W > 4095, 0x20000,
         "V027:Invalid video horizontal size (%d) for MPEG-1, range is 16 .. 4095.", W);
    RULE(H < 16 || H > 4095, 0x20001,
         "V028:Invalid video vertical size (%d) for MPEG-1, range is 16 .. 4095.", H);
    return false;
  }
  // Profile 7 is excused from the upper limit here and in the next rule, but not from the lower
  // one, so a width of 8 fails for it too.
  RULE(W < 16 || (W > 1920 && s.profile != 7), 0x20002,
       "V029:Invalid video horizontal size (%d) for MPEG-2, range is 16 .. 1920.", W);
  RULE(H < 16 || (H > 1152 && s.profile != 7), 0x20003,
       "V030:Invalid video vertical size (%d) for MPEG-2, range is 16 .. 1152.", H);
  // Profile 7 with level 15 has its own, much larger range and then skips the level rules below.
  // When checking continues, a width under 16 is reported both here and by the rule above.
  if (s.profile == 7 && s.level == 15) {
    RULE(W < 16 || W > 16384, 0x20002,
         "V301:Invalid video horizontal size (%d) for MPEG-2, range is 16 .. 16384.", W);
    RULE(H < 16 || H > 16384, 0x20003,
         "V302:Invalid video vertical size (%d) for MPEG-2, range is 16 .. 16384.", H);
    return false;
  }
  // Level numbers fall as the level rises: 4 is high, 6 high1440 and 8 main. So "level > 6" means
  // main or lower. A width of 1920 needs level 4, 1440 needs 6 or 4, and 720 still passes at 8.
  // With checking continued, 1920 at level 8 fails this rule and the next.
  RULE(W > 1440 && s.level != 4, 0x20004, "V031:Invalid video horizontal size(%d)/level combination.", W);
  RULE(W > 720 && s.level > 6, 0x20004, "V032:Invalid video horizontal size(%d)/level combination.", W);
  RULE(H > 608 && s.level > 6, 0x20005, "V033:Invalid video vertical size(%d)/level combination.", H);
  // Level codes above 8 allow no more than 352 by 288, so 352 passes and 480 fails.
  RULE(W > 352 && s.level > 8, 0x20004, "V034:Invalid video horizontal size(%d)/level combination.", W);
  RULE(H > 288 && s.level > 8, 0x20005, "V035:Invalid video vertical size(%d)/level combination.", H);
  return false;
}

// ---- group B: MPEG-2 profile and level ----
struct Limits {
  // The key of a row. No pair occurs twice in kLimits, so findLimits may stop at its first match.
  int profile, level;
  // The largest values that groupB accepts: horizontal f code, vertical f code for frame and for
  // field pictures, width, and height at 25 or 50 fps and at other rates.
  int hf, vfFrame, vfField, width, height25, heightOther;
  // Luma samples per second for 4:2:0 and for 4:2:2. They are long long, as the products they are
  // compared with outgrow an int easily.
  long long rate420, rate422;
  // Bit rate limit in units of 1000000 bit/s, and the limit for vbv_buffer_size in that setting's
  // own unit.
  int mbits, vbv;
};

// One row per allowed profile and level pair, its columns in the order of the fields of Limits.
// The sample rates are picture size times frame rate: the 10368000 of profile 4 at level 8 is 720
// x 576 x 25.
const Limits kLimits[] = {
    {1, 4, 9, 5, 4, 1920, 1152, 1152, 83558400, 62668800, 100, 746},
    {1, 6, 9, 5, 4, 1440, 1152, 1152, 62668800, 47001600, 80, 597},
    {1, 8, 8, 5, 4, 720, 576, 576, 14745600, 11059200, 20, 149},
    {4, 4, 9, 5, 4, 1920, 1152, 1152, 62668800, 0, 80, 597},
    {4, 6, 9, 5, 4, 1440, 1152, 1152, 47001600, 0, 60, 448},
    {4, 8, 8, 5, 4, 720, 576, 576, 10368000, 0, 15, 112},
    {4, 10, 7, 4, 3, 352, 288, 288, 3041280, 0, 4, 29},
    {5, 8, 8, 5, 4, 720, 576, 576, 10368000, 0, 15, 112},
    {7, 4, 9, 5, 4, 1920, 1152, 1152, 62668800, 62668800, 300, 2880},
    {7, 8, 8, 5, 4, 720, 608, 512, 11059200, 11059200, 50, 576},
    // Profile codes 2 and 3 pass the pair test but have no limits.
    {2, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {3, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {3, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Returns null when the pair has no row, as for profile 7 with level 6. groupB depends on that to
// report V072.
const Limits* findLimits(int profile, int level) {
  for (const Limits& l : kLimits)
    if (l.profile == profile && l.level == level) return &l;
  return nullptr;
}

// Checks MPEG-2 settings against their profile and level. It first finds the row of limits for the
// pair, then tests combinations that depend on the profile, and last compares f codes, size,
// sample rate, bit rate and buffer with the row.
bool groupB(Ctx& x) {
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  const int p = s.profile, lv = s.level;
  RULE(p != 1 && p != 4 && p != 5 && p != 7, 0x2001F,
       "V070:Invalid video MPEG-2 profile (%d), must be 1, 4, 5 or 7.", p);
  // Level 15 is let through for the pair with profile 7. With any other profile it has no row in
  // the table and fails as a combination below.
  RULE(lv != 4 && lv != 6 && lv != 8 && lv != 10 && lv != 15, 0x20020,
       "V071:Invalid video MPEG-2 level (%d), must be 4, 6, 8 or 10.", lv);
  // Has to come before the lookup: this pair has no row in kLimits and would otherwise be reported
  // as an invalid combination.
  if (p == 7 && lv == 15) return false;
  const Limits* found = findLimits(p, lv);
  // Limits used when the pair is unknown. When checking continues, the rules below still need
  // something to compare with; against zeros they report nearly any value, and print 0 as the
  // limit.
  static const Limits kNone = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Limits& lim = found ? *found : kNone;
  // Placed after lim is bound, so that the reference is usable whether the run stops here or goes
  // on.
  RULE(!found, 0x20021, "V072:Invalid video profile/level combination.");
  // Profile 5 is the simple profile, which has no B pictures. The distance between P frames must
  // therefore be 1.
  RULE(p == 5 && s.M != 1, 0x20022, "V073:Invalid video profile/ P frame distance(%d) combination.", s.M);
  // The two chroma rules share the profiles between them: 1 and 7 take 4:2:0 or 4:2:2, the others
  // 4:2:0 alone. At most one of them can fail for a given setting.
  RULE(p != 1 && p != 7 && s.chroma_format != 1, 0x20023,
       "V074:Invalid video profile/chroma format combination");
  RULE((p == 1 || p == 7) && s.chroma_format != 1 && s.chroma_format != 2, 0x20024,
       "V075:Invalid video profile/chroma format combination");
  // Profiles 4, 5 and 7 are the ones that the two repeatfirst rules below apply to.
  const bool p457 = p == 4 || p == 5 || p == 7;
  // Concerns repeatfirst set by hand, with no pulldown flag, at 24 fps or less; 23.976 and 24 are
  // both caught.
  RULE(p457 && s.video_pulldown_flag == 0 && x.F <= 24 && s.repeatfirst != 0, 0x20025,
       "V076:Invalid video profile/frame rate(%.2f fps)/repeatfirst(%d) combination.", x.F, s.repeatfirst);
  // For a progressive sequence the bound on the rate is 50 fps. A progressive 23.976 fps stream
  // with repeatfirst breaks this rule and the previous one, and gets both messages if checking
  // continues.
  RULE(
      p457 && s.video_pulldown_flag == 0 && x.F <= 50 && s.prog_seq != 0 && s.repeatfirst != 0, 0x20026,
      "V077:Invalid video profile/frame rate(%.2f fps)/progressive sequence(%d)/repeatfirst(%d) combination.",
      x.F, s.prog_seq, s.repeatfirst);
  // dc_prec counts up from 8 bits, so 3 stands for 11 bits, which is left to profiles 1 and 7.
  RULE(p != 1 && p != 7 && s.dc_prec == 3, 0x20027, "V078:Invalid video profile/DC precision combination");
  // Levels 8 and 10 end at 30 fps, so 50 or 59.94 fps needs level 6 or 4.
  RULE(x.F > 30 && lv > 7, 0x20028, "V079:Invalid video level/frame rate(%.2f fps) combination.", x.F);
  // Field pictures have half the lines, and their vertical f code limit in the table is one less
  // than that for frame pictures.
  const int vlim = s.fieldpic ? lim.vfField : lim.vfFrame;
  // The same fields as in groupA, now against the limits of the level. A horizontal code of 9
  // passes groupA but fails here at profile 4, level 8, where the limit is 8.
  for (int i = 0; i < x.rows; ++i) {
    const auto& r = s.motion_data[i];
    RULE(r.forw_hor_f_code > lim.hf, 0x20017,
         "V080:Invalid video motion_data[%d].forw_hor_f_code (%d), must be <= %d.", i, r.forw_hor_f_code,
         lim.hf);
    RULE(r.forw_vert_f_code > vlim, 0x20018,
         "V081:Invalid video motion_data[%d].forw_vert_f_code (%d), must be <= %d.", i, r.forw_vert_f_code,
         vlim);
    if (i >= 1) {
      RULE(r.back_hor_f_code > lim.hf, 0x2001B,
           "V082:Invalid video motion_data[%d].back_hor_f_code (%d), must be <= %d.", i, r.back_hor_f_code,
           lim.hf);
      RULE(r.back_vert_f_code > vlim, 0x2001C,
           "V083:Invalid video motion_data[%d].back_vert_f_code (%d), must be <= %d.", i, r.back_vert_f_code,
           vlim);
    }
  }
  // The width limit comes from the pair as a whole, so it holds in addition to the level rules of
  // pictureSize.
  RULE(x.W > lim.width, 0x20029,
       "V084:Invalid video horizontal size(%d)/profile/level combination, must be <= %d.", x.W, lim.width);
  // The rate is compared in whole hundredths, so a value such as 25.001 still counts as 25 fps.
  const long long f100 = hundredfold(x.F);
  const int hlim = (f100 == 2500 || f100 == 5000) ? lim.height25 : lim.heightOther;
  // Profile 7 is left out of this height test; its height is bounded by pictureSize and, through
  // the sample rate below, by the frame rate.
  RULE(p != 7 && x.H > hlim, 0x2002A,
       "V085:Invalid video vertical size(%d)/profile/level combination, must be <= %d.", x.H, hlim);
  // Width in macroblocks of 16 samples, rounded up, because a partly filled macroblock is coded in
  // full: 1920 gives 120.
  const long long mbw = ceilDiv(x.W, 16);
  // Luma samples in one coded picture. Interlaced heights are rounded to 32 lines, so that both
  // fields hold whole macroblocks: 496 lines count as 496 when progressive (31 x 16) but as 512
  // when interlaced (16 x 32). At 1080 lines both ways give 1088.
  const long long S = s.prog_seq ? mbw * ceilDiv(x.H, 16) * 256 : mbw * ceilDiv(x.H, 32) * 512;
  // Multiplied as doubles, so that sizes that already failed a range rule cannot overflow an
  // integer.
  const double lumaRate = x.F * static_cast<double>(S);
  // The 4:2:2 column is taken for chroma format 2 alone. Profiles 4 and 5 have 0 there, so for
  // them such a stream fails this limit as well if checking continues after V074.
  const long long rateLimit = s.chroma_format == 2 ? lim.rate422 : lim.rate420;
  // Written as "not within the limit" so that a NaN frame rate fails instead of slipping through.
  // 1920 x 1088 at 30 fps gives exactly 62668800 and passes at profile 4, level 4; 720 x 576 at 30
  // fps gives 12441600 and fails at level 8, where 10368000 is the limit.
  RULE(!(std::trunc(lumaRate) <= static_cast<double>(rateLimit)), 0x2002B,
       "V086:Invalid video horizontal size(%d)/vertical size(%d)/frame rate(%.2f fps) combination.", x.W, x.H,
       x.F);
  // Compares the constant rate or the maximum rate, whichever Ctx chose. The largest entry, 300,
  // gives 300000000, which still fits the int printed in the message.
  RULE(x.rate > lim.mbits * 1000000.0, 0x20009,
       "V087:Invalid video bit rate(%d)/level combination, must be <= %d.", I(x.rate), lim.mbits * 1000000);
  // Buffer sizes are compared without conversion: profile 4 at level 8 accepts 112 and refuses
  // 113.
  RULE(s.vbv_buffer_size > lim.vbv, 0x2000D,
       "V088:Invalid video vbv buffer size(%d)/level combination, must be <= %d.", s.vbv_buffer_size,
       lim.vbv);
  return false;
}

// ---- group C: MPEG-1 constrained parameters ----
bool groupC(Ctx& x, const mpeg_v_settings& s) {
  // The settings come as a parameter of their own and not from x, so that mpeg1Dvd can pass a copy
  // with the flag forced on. Size, bit rate and row count still come from x.
  Chk& c = x.c;
  // A stream that does not claim to be constrained has nothing to keep to here.
  if (s.constrparms == 0) return false;
  // Taken straight from the rate code, which for MPEG-1 is also what effectiveRate returns.
  const double F = mp2vTableRate(s.frame_rate_code);
  // Picture size in whole macroblocks: 352 x 288 gives 22 x 18 = 396, just the largest number
  // allowed.
  const long long mb = ceilDiv(x.W, 16) * ceilDiv(x.H, 16);
  // Five limits share one message. 352 x 288 at 25 fps has 396 macroblocks and 9900 per second and
  // passes on the edge, as does 352 x 240 at 30 fps with 330 x 30 = 9900. 352 x 288 at 29.97 fps
  // fails by the product alone.
  RULE(x.W > 768 || x.H > 576 || mb > 396 || F * static_cast<double>(mb) > 9900 || F > 30, 0x20030,
       "V139:Invalid video constrained parameters setting (%d) for width/height/frame rate.", s.constrparms);
  RULE(x.rate > 1856000, 0x20009,
       "V140:Invalid video bit rate(%d)/constrained(%d) combination, must be <= %d.", I(x.rate),
       s.constrparms, 1856000);
  RULE(s.vbv_buffer_size > 20, 0x2000D,
       "V141:Invalid video vbv buffer(%d)/constrained(%d) combination, must be <= 20.", s.vbv_buffer_size,
       s.constrparms);
  // Constrained streams may use f codes up to 4, which limits the search distance to L(4) = 63,
  // while groupA lets MPEG-1 go up to 7.
  for (int i = 0; i < x.rows; ++i) {
    const auto& r = s.motion_data[i];
    RULE(r.forw_hor_f_code > 4, 0x20017,
         "V142:Invalid video motion_data[%d].forw_hor_f_code (%d) for MPEG-1, must be <= 4.", i,
         r.forw_hor_f_code);
    RULE(r.forw_vert_f_code > 4, 0x20018,
         "V143:Invalid video motion_data[%d].forw_vert_f_code (%d) for MPEG-1, must be <= 4.", i,
         r.forw_vert_f_code);
    if (i >= 1) {
      RULE(r.back_hor_f_code > 4, 0x2001B,
           "V144:Invalid video motion_data[%d].back_hor_f_code (%d) for MPEG-1, must be <= 4.", i,
           r.back_hor_f_code);
      RULE(r.back_vert_f_code > 4, 0x2001C,
           "V145:Invalid video motion_data[%d].back_vert_f_code (%d) for MPEG-1, must be <= 4.", i,
           r.back_vert_f_code);
    }
  }
  return false;
}

// Pins the settings that exist only for MPEG-2 to the single value that describes an MPEG-1
// stream. It runs for MPEG-1 types alone, so an MPEG-2 stream may hold other values in these
// fields.
bool mpeg1Flags(Ctx& x) {
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  // The message gets a literal 0, as the rule fails for no other value.
  RULE(s.prog_seq == 0, 0x20031, "V146:Invalid video progressive sequence (%d) for MPEG-1, must be 1.", 0);
  RULE(s.chroma_format != 1, 0x20032, "V147:Invalid video chroma format for MPEG-1, must be 4:2:0.");
  RULE(s.dc_prec != 0, 0x20033, "V148:Invalid video DC precision for MPEG-1, must be 8 bit.");
  RULE(s.video_pulldown_flag != 0, 0x20034, "V149:Invalid video pulldown flag for MPEG-1, must be none.");
  // The three entries of these tables belong to the three picture types. All tables are tested for
  // one type before the next type is looked at.
  for (int i = 0; i < 3; ++i) {
    RULE(s.qscale_tab[i] != 0, 0x20035, "V150:Invalid video qscale_tab[%d] (%d) for MPEG-1, must be 0.", i,
         s.qscale_tab[i]);
    RULE(s.intravlc_tab[i] != 0, 0x20036, "V151:Invalid video intravlc_tab[%d] (%d) for MPEG-1, must be 0.",
         i, s.intravlc_tab[i]);
    RULE(s.altscan_tab[i] != 0, 0x20037, "V152:Invalid video altscan_tab[%d] (%d) for MPEG-1, must be 0.", i,
         s.altscan_tab[i]);
  }
  return false;
}

// Checks how flags fit together, for both standards. It runs after the range rules, as the f codes
// used at its end should by then be known to be in range.
bool pictureFlags(Ctx& x) {
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  // The first three rules form a hierarchy: a progressive sequence needs progressive frames,
  // progressive frames cannot be coded as fields, and without progressive frames there may be
  // neither repeatfirst nor pulldown.
  RULE(s.prog_seq != 0 && s.prog_frame == 0, 0x20039,
       "V154:Invalid video progressive sequence(%d)/progressive frame(%d) combination, progressive frame "
       "must be 1.",
       s.prog_seq, 0);
  RULE(s.prog_frame != 0 && s.fieldpic != 0, 0x2003A,
       "V155:Invalid video progressive frame(%d)/fieldpic(%d) combination, fieldpic must be 0.", s.prog_frame,
       s.fieldpic);
  // A pulldown flag is refused together with repeatfirst, although the message prints only the
  // latter, so it can show repeatfirst(0) when pulldown is what failed.
  RULE(s.prog_frame == 0 && (s.repeatfirst != 0 || s.video_pulldown_flag != 0), 0x2003B,
       "V156:Invalid video progressive frame(%d)/repeatfirst(%d) combination, repeatfirst must be 0.", 0,
       s.repeatfirst);
  // Progressive frames need frame prediction and frame DCT for all three picture types, and each
  // type is reported on its own. The loop needs no braces because RULE expands to a single
  // statement.
  for (int i = 0; i < 3; ++i)
    RULE(s.prog_frame != 0 && s.frame_pred_dct_tab[i] == 0, 0x2003C,
         "V157:Invalid video progressive frame (%d)/frame_pred_dct_tab[%d](%d) combination, must be 1.",
         s.prog_frame, i, 0);
  // In a progressive sequence topfirst may be set only along with repeatfirst, and the pulldown
  // flags 1 and 2 are refused. The flags 4 and 5, which hdDvd prints as 3:2p and 2:3p, do pass
  // here.
  RULE(s.prog_seq != 0 && ((s.repeatfirst == 0 && s.topfirst != 0) || s.video_pulldown_flag == 1 ||
                           s.video_pulldown_flag == 2),
       0x2003D,
       "V158:Invalid video progressive sequence(%d)/repeatfirst(%d)/topfirst(%d) combination, must be 0.",
       s.prog_seq, s.repeatfirst, s.topfirst);
  // Constant bit rate must not have fixed_vbv_delay at 1, and variable bit rate must not have it
  // at 0. So CBR with 0 and VBR with 1 pass, while VBR with 0 fails.
  RULE((s.constant_bitrate == 1 && s.fixed_vbv_delay == 1) ||
           (s.constant_bitrate != 1 && s.fixed_vbv_delay == 0),
       0x2003E,
       "V159:Invalid video constant bitrate(%d)/fixed vbv delay(%d) combination, must be 0 for CBR or 1 for "
       "VBR.",
       s.constant_bitrate, s.fixed_vbv_delay);
  // Compares the search distances with what their f codes can express. Code 1 reaches 7, so a
  // distance of 8 needs code 2, which reaches 15.
  for (int i = 0; i < x.rows; ++i) {
    const auto& r = s.motion_data[i];
    RULE(r.sxf > L(r.forw_hor_f_code), 0x2003F,
         "V160:Invalid video motion_data[%d].sxf(%d)/forw_hor_f_code(%d) combination.", i, r.sxf,
         r.forw_hor_f_code);
    RULE(r.syf > L(r.forw_vert_f_code), 0x20040,
         "V162:Invalid video motion_data[%d].syf(%d)/forw_vert_f_code(%d) combination.", i, r.syf,
         r.forw_vert_f_code);
    // As in groupA, the backward half of a row counts from row 1 on.
    if (i >= 1) {
      RULE(r.sxb > L(r.back_hor_f_code), 0x20041,
           "V163:Invalid video motion_data[%d].sxb(%d)/back_hor_f_code(%d) combination.", i, r.sxb,
           r.back_hor_f_code);
      RULE(r.syb > L(r.back_vert_f_code), 0x20042,
           "V164:Invalid video motion_data[%d].syb(%d)/back_vert_f_code(%d) combination.", i, r.syb,
           r.back_vert_f_code);
    }
  }
  return false;
}

// Declared ahead because the main run below calls it, while its definition comes at the end, after
// the tables it dispatches to. Both unnamed namespace blocks are the same namespace, so the
// declaration and the definition match.
bool targetRules(Ctx& x);

int nullPrinter(const char*, ...) { return 0; }

}  // namespace

// Printer used when the host supplies none: formats the message, adds a newline and hands it to
// configDebugOutput. It returns what vsnprintf returned, which excludes the newline and, for a
// text that was cut, exceeds what was sent. A null format sends an empty line and returns 0.
int mp2vDebugPrintf(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = 0;
  // Makes the buffer a valid empty string, since strlen below runs even when there was no format.
  buf[0] = '\0';
  // One byte less than the buffer is offered, so at most 510 characters are written before the
  // terminator. That leaves index 510 for the newline and 511 for the new terminator.
  if (format) n = vsnprintf(buf, sizeof buf - 1, format, ap);
  va_end(ap);
  // After a formatting error the content of the buffer cannot be relied on, so it is emptied
  // before its length is taken.
  if (n < 0) buf[0] = '\0';
  // The length is measured and not taken from n, because n counts the full text even when only 510
  // characters of it fitted.
  size_t len = strlen(buf);
  buf[len] = '\n';
  buf[len + 1] = '\0';
  configDebugOutput(buf);
  return n;
}

// Checks one settings record and returns 0 when no rule failed, the code of the first failed rule,
// or 2 for a null record. It picks the printer, derives the values in Ctx, and runs the groups
// from general ranges to target rules. The extra arguments after options are not read, and the
// settings are not changed.
int mp2vLocalChkSettings(callback_lookup_fn lookup, mpeg_v_settings* settings, int options, ...) {
  // lookup may be null, and may return null for the name. What it does return is cast without a
  // check, so the host has to supply a function of printf style under "err_printf".
  mp2v_printf_fn print = lookup ? reinterpret_cast<mp2v_printf_fn>(lookup("err_printf")) : nullptr;
  if (!print) print = mp2vDebugPrintf;
  (void)nullPrinter;
  // Tested before the reference below is bound. No Chk exists yet at this point, so the message is
  // printed directly and the code returned by hand.
  if (!settings) {
    print("V165:Invalid mpeg_v_settings parameter.");
    return 2;
  }
  const mpeg_v_settings& s = *settings;
  // result is not listed and so starts from its default of 0.
  Chk c{print, options};
  const bool mpeg2 = !mp2vIsMpeg1(s.video_type);
  // Compared with 1 exactly, as elsewhere in the rules; 0 and any other value mean variable bit
  // rate.
  const bool cbr = s.constant_bitrate == 1;
  // Built before any rule has run, so the derived values may stem from invalid settings. The clamp
  // is what makes the motion loops stay in bounds: M = 12 gives 8 rows and M = -1 gives none, and
  // V137 reports the bad value itself.
  Ctx x{c,
        s,
        s.def_horizontal_size,
        s.def_vertical_size,
        mpeg2,
        effectiveRate(s, mpeg2),
        std::clamp(s.M, 0, 8),
        cbr,
        cbr ? s.bit_rate : s.max_bit_rate};

  // A lambda, because RULE contains a return: it leaves this lambda and not the function around
  // it, and the recorded result can still be returned afterwards.
  auto run = [&]() -> bool {
    const int t = s.video_type;
    // Refuses negative types and the four listed ones. Other types without a target are not
    // stopped here and simply get no target rules.
    RULE(t < 0 || t == 5 || t == 6 || t == 7 || t == 44, 0x2002C,
         "V135:Invalid video mpeg type (%d), range is %d .. %d.", t, 0, 15);
    RULE(s.N < 1 || s.N > 128, 0x2002D, "V136:Invalid video I frame distance (%d), range is 1 .. %d.", s.N,
         128);
    // Runs after Ctx has clamped its row count, so it looks at the original s.M.
    RULE(s.M < 1 || s.M > 8, 0x2002E, "V137:Invalid video P frame distance (%d), range is 1 .. %d.", s.M, 8);
    RULE(s.N < s.M, 0x2002F,
         "V138:Invalid video I frame distance(%d)/P frame distance(%d) combination, I distance must be a "
         "greater then "
         "the P distance.",
         s.N, s.M);
    // From here on each call returns true only to stop the run. The order matters, because the
    // first failure decides the result: plain ranges come before combinations, and combinations
    // before the rules of a target.
    if (groupA(x)) return true;
    if (pictureSize(x)) return true;
    if (mpeg2) {
      if (groupB(x)) return true;
      // Stands outside groupB, so it also applies to profile 7 with level 15, where groupB leaves
      // early.
      RULE(s.constrparms != 0, 0x20038,
           "V153:Invalid video constrained parameters flag (%d) for MPEG-2, must be 0.", s.constrparms);
    } else {
      // Passes the settings unchanged, so the limits apply only if constrparms is set.
      if (groupC(x, s)) return true;
      if (mpeg1Flags(x)) return true;
    }
    if (pictureFlags(x)) return true;
    // The skip option drops only this last step; the general rules above have run by then in any
    // case.
    if (!(options & kMp2vCheckSkipTarget) && targetRules(x)) return true;
    return false;
  };
  // The returned flag is not needed any more. It only ended the run early, and the outcome is
  // already in c.
  run();
  return c.result;
}

// ---- target rules ----
namespace {

// NotAllowed covers rates that the disc formats refuse. Tables that test only for Pal treat it
// like Ntsc once its own rule has been reported.
enum class Std { Pal, Ntsc, NotAllowed };

// PAL, NTSC or a rate the disc formats do not allow.
Std discStandard(const Ctx& x) {
  // Works on whole hundredths, so 30000/1001 and a plain 29.971 both become 2997.
  long long r = hundredfold(x.F);
  if (r == 2500) return Std::Pal;
  if (r == 2997) return Std::Ntsc;
  // 23.976 fps counts as NTSC only if a pulldown flag is set or the target is type 1, the Video
  // CD. Otherwise it falls through to NotAllowed.
  if (r == 2397 && (x.s.video_pulldown_flag != 0 || x.s.video_type == 1)) return Std::Ntsc;
  // 24, 30, 50 and 59.94 fps end here, among others.
  return Std::NotAllowed;
}

// A wider test than discStandard, as 50 fps counts as PAL too. Callers treat all other rates as
// NTSC, including 24 fps.
bool isPal(const Ctx& x) {
  long long r = hundredfold(x.F);
  return r == 2500 || r == 5000;
}

// True if f equals one of the rates in whole hundredths, so a rate entered as 23.976 matches
// 24000.0 / 1001, since both give 2397, but does not match 24.
bool any(double f, std::initializer_list<double> rates) {
  for (double r : rates)
    if (same(f, r)) return true;
  return false;
}

// ---- rule tables ----
// A target's rules are rows as the format's rule tables list them: result code, message, the
// condition under which the rule fails, and the message's arguments. Rows run in order.

struct Arg {
  // Says which of the value fields below holds the argument. None also marks the end of the list:
  // printArgs stops at the first one.
  enum Kind { None, Int, Real, Text } kind = None;
  int i = 0;
  double d = 0;
  const char* t = nullptr;
  // Gives kind None, so the places of an Args that a rule leaves out are empty without being
  // spelled out.
  Arg() = default;
  // The three constructors are implicit on purpose of use: a rule can write {x.F, "25.0 fps"} and
  // the C++ type of each value picks its kind. An int given for "%.2f" would thus be passed as an
  // int, which is wrong for printf.
  Arg(int v) : kind(Int), i(v) {}
  Arg(double v) : kind(Real), d(v) {}
  // Stores the pointer without copying the text. The tables pass string literals, which live as
  // long as the program.
  Arg(const char* v) : kind(Text), t(v) {}
};
using Args = std::array<Arg, 4>;

// One row of a target's table. runRules calls fails for each row in order, and args only for a row
// that failed.
struct Rule {
  // Need not be unique: rows that test the same setting for PAL and NTSC often share a code, like
  // the two 0x102 rows for the Video CD height.
  int code;
  // A printf format that must match args in number, order and type. The compiler does not compare
  // the two as it does with RULE, so they have to be changed together; four arguments are the most
  // an Args can hold.
  const char* message;
  // A plain function pointer, so a lambda put here must not capture anything; all it needs has to
  // come from Ctx.
  bool (*fails)(const Ctx&);
  Args (*args)(const Ctx&);  // null: the message takes none
};

// Rules on the three per-picture-type tables: each entry must hold `want`.
struct TabRule {
  int code;
  // Must contain exactly one "%d", as runTabRules passes just the value it found and not the
  // picture type.
  const char* message;
  // Pointer to one of the three-entry members of the settings, so that one loop can serve all such
  // tables.
  int32_t (mpeg_v_settings::*tab)[3];
  int want;
};

// Passes the arguments to the host's printf-style function with their own types.
template <class... T>
void printArgs(mp2v_printf_fn print, const char* fmt, const Args& a, T... done) {
  // The number of arguments already unpacked, and so the index of the next one to look at.
  constexpr size_t n = sizeof...(T);
  // Ends the recursion at compile time. Without this bound the compiler would go on creating
  // versions with ever more arguments, and a[n] would leave the array.
  if constexpr (n < std::tuple_size_v<Args>) {
    // Each step appends one value under its real type and calls itself again. {x.F, "25.0 fps"}
    // adds a double, then a const char*, meets None at index 2 and prints with exactly these two
    // arguments.
    switch (a[n].kind) {
      case Arg::Int:
        return printArgs(print, fmt, a, done..., a[n].i);
      case Arg::Real:
        return printArgs(print, fmt, a, done..., a[n].d);
      case Arg::Text:
        return printArgs(print, fmt, a, done..., a[n].t);
      case Arg::None:
        break;
    }
  }
  // Reached at the first None or when all four places are used. Values after a None are therefore
  // not passed.
  print(fmt, done...);
}

// Does for table rows what Chk::fail does for RULE: prints, keeps the first code and returns true
// when checking should stop. It exists beside fail because the types of a row's arguments are
// known only at run time.
bool failRow(Ctx& x, int code, const char* message, const Args& args) {
  printArgs(x.c.print, message, args);
  if (!x.c.result) x.c.result = code;
  return !(x.c.options & kMp2vCheckContinue);
}

// Runs rows in order; true when checking stops.
bool runRules(Ctx& x, std::span<const Rule> rules) {
  // The && keeps the order right: a message is printed only for a failing row, and its arguments
  // are built only then. A null args gives an empty Args.
  for (const Rule& r : rules)
    if (r.fails(x) && failRow(x, r.code, r.message, r.args ? r.args(x) : Args{})) return true;
  return false;
}

// Tests the three-entry tables by picture type first and by rule second, so all flags of the first
// type are reported before those of the second.
bool runTabRules(Ctx& x, std::span<const TabRule> rules) {
  for (int i = 0; i < 3; ++i)
    for (const TabRule& r : rules) {
      // The parentheses are needed because [] binds tighter than .*, and the member has to be
      // selected before it can be indexed.
      const int v = (x.s.*r.tab)[i];
      if (v != r.want && failRow(x, r.code, r.message, Args{v})) return true;
    }
  return false;
}

// Short form for the rule tables, which use it as the condition that picks a PAL or an NTSC row.
bool pal(const Ctx& x) { return isPal(x); }
// False for NTSC and for a refused rate alike. If checking continues after the rate rule, a 30 fps
// stream is therefore measured against the NTSC rows.
bool discPal(const Ctx& x) { return discStandard(x) == Std::Pal; }

// clang-format off
const Rule kVcdRules[] = {
  {0x100, "V089:Invalid video frame rate (%.2f fps) for VCD, should be 23.98, 25.0 or 29.97 fps.",
   [](const Ctx& x) { return discStandard(x) == Std::NotAllowed; }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x102, "V090:Invalid video vertical size (%d) for VCD, should be 288.",
   [](const Ctx& x) { return discPal(x) && x.H != 288; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x102, "V091:Invalid video vertical size (%d) for VCD, should be 240.",
   [](const Ctx& x) { return !discPal(x) && x.H != 240; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x101, "V092:Invalid video horizontal size (%d) for VCD, should be 352.",
   [](const Ctx& x) { return x.W != 352; }, [](const Ctx& x) -> Args { return {x.W}; }},
  {0x103, "V093:Invalid video bitrate mode (VBR) for VCD, should be CBR",
   [](const Ctx& x) { return x.s.constant_bitrate != 1; }, nullptr},
  {0x104, "V094:Invalid video bit rate (%d) for VCD, range is %d .. %d.",
   [](const Ctx& x) { return x.rate < 1140000 || x.rate > 1151929; },
   [](const Ctx& x) -> Args { return {I(x.rate), 1140000, 1151929}; }},
};
// clang-format on

bool vcd(Ctx& x) { return runRules(x, kVcdRules); }

// clang-format off
const Rule kSvcdRules[] = {
  {0x800, "V095:Invalid video frame rate (%.2f fps) for SVCD, should be 25.0 or 29.97 fps.",
   [](const Ctx& x) { return discStandard(x) == Std::NotAllowed; }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x801, "V096:Invalid video I frame distance (%d) for PAL SVCD, should be <= 15.",
   [](const Ctx& x) { return discPal(x) && x.s.N > 15; }, [](const Ctx& x) -> Args { return {x.s.N}; }},
  {0x802, "V097:Invalid video vertical size (%d) for PAL SVCD, should be 576.",
   [](const Ctx& x) { return discPal(x) && x.H != 576; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x801, "V098:Invalid video I frame distance (%d) for NTSC SVCD, should be <= 18.",
   [](const Ctx& x) { return !discPal(x) && x.s.N > 18; }, [](const Ctx& x) -> Args { return {x.s.N}; }},
  {0x802, "V099:Invalid video vertical size (%d) for NTSC SVCD, should be 480.",
   [](const Ctx& x) { return !discPal(x) && x.H != 480; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x803, "V100:Invalid video horizontal size (%d) for SVCD, should be 480.",
   [](const Ctx& x) { return x.W != 480; }, [](const Ctx& x) -> Args { return {x.W}; }},
  {0x804, "V101:Invalid video P frame distance (%d) for SVCD, should be <= 3.",
   [](const Ctx& x) { return x.s.M > 3; }, [](const Ctx& x) -> Args { return {x.s.M}; }},
  {0x805, "V102:Invalid video profile for SVCD, should be main",
   [](const Ctx& x) { return x.s.profile != 4; }, nullptr},
  {0x806, "V103:Invalid video level for SVCD, should be main",
   [](const Ctx& x) { return x.s.level != 8; }, nullptr},
  {0x807, "V104:Invalid video svcd embed SVCD user blocks settings (%d), should be 1.",
   [](const Ctx& x) { return x.s.embed_SVCD_user_blocks != 1; },
   [](const Ctx& x) -> Args { return {x.s.embed_SVCD_user_blocks}; }},
  {0x808, "V105:Invalid video progressive sequence (%d) for SVCD, should be 0.",
   [](const Ctx& x) { return x.s.prog_seq != 0; }, [](const Ctx& x) -> Args { return {x.s.prog_seq}; }},
  {0x809, "V106:Invalid video aspect ratio for SVCD, should be 4:3 or 16:9",
   [](const Ctx& x) { return x.s.aspectratio != 2 && x.s.aspectratio != 3; }, nullptr},
  {0x80A, "V107:Invalid video bit rate (%d) for SVCD, should be <= %d.",
   [](const Ctx& x) { return x.cbr && x.s.bit_rate > 2646848; },
   [](const Ctx& x) -> Args { return {I(x.s.bit_rate), 2646848}; }},
  {0x80B, "V108:Invalid video maximum bit rate (%d) for SVCD, should be <= %d.",
   [](const Ctx& x) { return !x.cbr && x.s.max_bit_rate > 2646848; },
   [](const Ctx& x) -> Args { return {I(x.s.max_bit_rate), 2646848}; }},
  {0x80C, "V109:Invalid video vbv buffer size (%d) for SVCD, should be <= 112.",
   [](const Ctx& x) { return x.s.vbv_buffer_size > 112; },
   [](const Ctx& x) -> Args { return {x.s.vbv_buffer_size}; }},
};
// clang-format on

bool svcd(Ctx& x) { return runRules(x, kSvcdRules); }

// Rules for MPEG-2 on DVD, types 4 and 14. The frame rate selects the PAL or NTSC limits, rules
// for both follow, and then the picture width decides which display sizes, heights and centre
// offsets are allowed.
bool dvd(Ctx& x) {
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  // Type 14 is DVD-VR. It allows the extra widths 480 and 544 and has display sizes of its own.
  const bool vr = s.video_type == 14;
  const int W = x.W, H = x.H, D = s.display_horizontal_size;
  Std st = discStandard(x);
  // If checking goes on after this failure, the stream is treated as NTSC below, as the branch
  // asks only for Pal.
  RULE(st == Std::NotAllowed, 0x4000,
       "V110:Invalid video frame rate (%.2f) for DVD, should be 25.0 or 29.97 fps.", x.F);
  if (st == Std::Pal) {
    // The limit on N differs so that a group of pictures lasts about 0.6 seconds in both systems:
    // 15 / 25 = 0.6 and 18 / 29.97 = 0.6.
    RULE(s.N > 15, 0x4001, "V111:Invalid video I frame distance (%d) for PAL DVD, should be <= 15.", s.N);
    RULE(H != 576 && H != 288, 0x4003,
         "V112:Invalid video vertical size (%d) for PAL DVD, should be 576 or 288.", H);
    // Colour codes are tested only when write_sde puts them into the stream. PAL has one accepted
    // value, 5, while NTSC below accepts 4 or 6.
    RULE(s.write_sde && s.transfer_characteristics != 5, 0x4004,
         "V113:Invalid video transfer characteristics for PAL DVD, should be ITU-R BT.470-2 System B,G");
    RULE(s.write_sde && s.color_primaries != 5, 0x4005,
         "V114:Invalid video color primaries for PAL DVD, should be ITU-R BT.470-2 System B,G");
  } else {
    RULE(s.N > 18, 0x4001, "V115:Invalid video I frame distance (%d) for NTSC DVD, should be <= 18.", s.N);
    RULE(H != 480 && H != 240, 0x4003,
         "V116:Invalid video vertical size (%d) for NTSC DVD, should be 480 or 240.", H);
    RULE(s.write_sde && s.transfer_characteristics != 4 && s.transfer_characteristics != 6, 0x4004,
         "V117:Invalid video transfer characteristics for NTSC DVD, should be ITU-R BT.470-2 System M or "
         "SMPTE 170M");
    RULE(s.write_sde && s.color_primaries != 4 && s.color_primaries != 6, 0x4005,
         "V118:Invalid video color primaries for NTSC DVD, should be ITU-R BT.470-2 System M or SMPTE 170M");
  }
  // Profile codes 4 and 5 are main and simple.
  RULE(s.profile != 4 && s.profile != 5, 0x4007,
       "V120:Invalid video profile for DVD, should be simple or main");
  RULE(s.level != 8, 0x4008, "V121:Invalid video level for DVD, should be main");
  RULE(s.write_sh == 0, 0x4011,
       "V166:Invalid write sequence header setting (disabled) for DVD, should be enabled");
  // Tests only 240 lines, the reduced NTSC height, so the message can print both values as
  // constants.
  RULE(H == 240 && s.prog_seq == 0, 0x4009,
       "V122:Invalid video progressive sequence(%d)/vertical size(%d) combination for DVD, progressive "
       "sequence should "
       "be 1.",
       0, 240);
  RULE(s.aspectratio != 2 && s.aspectratio != 3, 0x400A,
       "V123:Invalid video aspect ratio for DVD, should be 4:3 or 16:9");
  // Code 3 is 16:9. It is refused for 352 samples with 240 or 288 lines, but 352 x 480 and 352 x
  // 576 may use it.
  RULE(s.aspectratio == 3 && W == 352 && H < 480, 0x400A,
       "V124:Invalid video aspect ratio/horizontal size(%d) combination for DVD, aspect ratio should be 4:3.",
       352);
  // One limit with two codes: a constant stream is judged by bit_rate and reports 0x400B, any
  // other by max_bit_rate and reports 0x400C.
  RULE(x.cbr && s.bit_rate > 9800000, 0x400B, "V125:Invalid video bit rate (%d) for DVD, should be <= %d.",
       I(s.bit_rate), 9800000);
  RULE(!x.cbr && s.max_bit_rate > 9800000, 0x400C,
       "V126:Invalid video maximum bit rate (%d) for DVD, should be <= %d.", I(s.max_bit_rate), 9800000);
  // These texts go straight to c.fail as the last part of a condition. Its true result, which
  // means stop, then leads to the return, just as in RULE.
  const char* kV128 =
      "V128:Invalid video horizontal size(%d)/vertical size(%d) combination for DVD, vertical size should be "
      "480 or 576.";
  const char* kV255 =
      "V255:Invalid video horizontal size(%d)/display horizontal size(%d) combination for DVD-VR, display "
      "size should be "
      "%d or %d.";
  const char* kV130 = "V130:Invalid video horizontal size (%d) for DVD, should be 720, 704 or 352.";
  if (W == 352) {
    // At width 352 a plain DVD may show 352 or 360 samples, and DVD-VR 270 or 360. The test on vr
    // makes the two rules exclude each other.
    RULE(!vr && s.write_sde && D != 352 && D != 360, 0x400D,
         "V129:Invalid video horizontal size(%d)/display horizontal size(%d) combination for DVD, display "
         "size should "
         "be 352 or 360.",
         W, D);
    // The && chain matters: c.fail prints, so it must come last and run only when all the tests
    // before it hold.
    if (vr && s.write_sde && D != 270 && D != 360 && c.fail(0x4015, kV255, W, D, 270, 360)) return true;
  } else if (W == 704 || W == 720) {
    // Applies to plain DVD and DVD-VR alike. 540 and 720 are the two display widths accepted for
    // full-size pictures.
    RULE(s.write_sde && D != 720 && D != 540, 0x400D,
         "V127:Invalid video horizontal size(%d)/display horizontal size(%d) combination for DVD, display "
         "size should "
         "be 720 or 540.",
         W, D);
    // The heights 240 and 288 have passed the rules above and are refused here, as they go only
    // with a width of 352.
    if (H != 480 && H != 576 && c.fail(0x4002, kV128, W, H)) return true;
  } else if ((W == 480 || W == 544) && vr) {
    // Reached only for DVD-VR; on a plain DVD the widths 480 and 544 end in the last branch.
    if (s.write_sde && D != 480 && D != 540 && c.fail(0x4015, kV255, W, D, 480, 540)) return true;
    if (H != 480 && H != 576 && c.fail(0x4002, kV128, W, H)) return true;
  } else {
    // No width rule was met. With checking continued the rules below still run, but those tied to
    // a certain width do not apply.
    if (c.fail(0x4002, kV130, W)) return true;
  }
  // Centre offsets count only if they are written to the stream. The permitted span is symmetrical
  // around 0 and shrinks with the picture width.
  if (s.write_pde) {
    const int off = s.frame_centre_horizontal_offset;
    RULE(W == 720 && (off < -1440 || off > 1440), 0x400E,
         "V131:Invalid video horizontal size(%d)/frame centre horizontal offset(%d) combination for DVD, "
         "offset range "
         "is -1440 .. 1440.",
         W, off);
    RULE(W == 704 && (off < -1312 || off > 1312), 0x400E,
         "V132:Invalid video horizontal size(%d)/frame centre horizontal offset(%d) combination for DVD, "
         "offset range "
         "is -1312 .. 1312.",
         W, off);
    // The limits for 720 and 704 above hold for DVD-VR as well; this part adds those for the
    // narrower widths.
    if (vr) {
      const char* kV256 =
          "V256:Invalid video horizontal size(%d)/frame centre horizontal offset(%d) combination for DVD-VR, "
          "offset "
          "range is %d .. %d.";
      if (W == 544 && (off < -1080 || off > 1080) && c.fail(0x4016, kV256, W, off, -1080, 1080)) return true;
      if (W == 480 && (off < -960 || off > 960) && c.fail(0x4016, kV256, W, off, -960, 960)) return true;
      if (W == 352 && (off < -656 || off > 656) && c.fail(0x4016, kV256, W, off, -656, 656)) return true;
    }
    RULE(s.frame_centre_vertical_offset != 0, 0x400F,
         "V133:Invalid video frame centre vertical offset (%d) for DVD, should be 0.",
         s.frame_centre_vertical_offset);
  }
  // The display extension must not contradict the picture, so its height has to equal the coded
  // one.
  if (s.write_sde) {
    RULE(H != s.display_vertical_size, 0x4006,
         "V119:Invalid video vertical size(%d)/display vertical size(%d) combination for DVD, they should be "
         "equal.",
         H, s.display_vertical_size);
    // Accepts 5 or 6 whatever the frame rate, while the other two colour codes were matched to PAL
    // or NTSC above.
    RULE(s.matrix_coefficients != 5 && s.matrix_coefficients != 6, 0x4010,
         "V134:Invalid video matrix coefficients for DVD, should be ITU-R BT.470-2 System B,G or SMPTE 170M");
  }
  return false;
}

// Tells type 15 from type 13, which share one rule table. Type 15 additionally accepts a 16:9
// aspect code, 3 for PAL and 6 for NTSC.
bool mpeg1DvdVr(const Ctx& x) { return x.s.video_type == 15; }

// clang-format off
const Rule kMpeg1DvdRules[] = {
  {0x4000, "V110:Invalid video frame rate (%.2f) for DVD, should be 25.0 or 29.97 fps.",
   [](const Ctx& x) { return discStandard(x) == Std::NotAllowed; }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x4012, "V248:Invalid video horizontal size (%d) for MPEG-1 DVD, should be 352.",
   [](const Ctx& x) { return x.W != 352; }, [](const Ctx& x) -> Args { return {x.W}; }},
  {0x4001, "V111:Invalid video I frame distance (%d) for PAL DVD, should be <= 15.",
   [](const Ctx& x) { return discPal(x) && x.s.N > 15; }, [](const Ctx& x) -> Args { return {x.s.N}; }},
  {0x4014, "V249:Invalid video vertical size (%d) for MPEG-1 PAL DVD, should be 288.",
   [](const Ctx& x) { return discPal(x) && x.H != 288; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x4013, "V250:Invalid video aspect ratio for MPEG-1 PAL DVD, should be 8(4:3)",
   [](const Ctx& x) { return discPal(x) && !mpeg1DvdVr(x) && x.s.aspectratio != 8; }, nullptr},
  {0x4013, "V251:Invalid video aspect ratio for MPEG-1 PAL DVD-VR, should be 8(4:3) or 3(16:9)",
   [](const Ctx& x) { return discPal(x) && mpeg1DvdVr(x) && x.s.aspectratio != 8 && x.s.aspectratio != 3; }, nullptr},
  {0x4001, "V115:Invalid video I frame distance (%d) for NTSC DVD, should be <= 18.",
   [](const Ctx& x) { return !discPal(x) && x.s.N > 18; }, [](const Ctx& x) -> Args { return {x.s.N}; }},
  {0x4014, "V252:Invalid video vertical size (%d) for MPEG-1 NTSC DVD, should be 240.",
   [](const Ctx& x) { return !discPal(x) && x.H != 240; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x4013, "V253:Invalid video aspect ratio for MPEG-1 NTSC DVD, should be 12(4:3)",
   [](const Ctx& x) { return !discPal(x) && !mpeg1DvdVr(x) && x.s.aspectratio != 12; }, nullptr},
  {0x4013, "V254:Invalid video aspect ratio for MPEG-1 NTSC DVD-VR, should be 12(4:3) or 6(16:9)",
   [](const Ctx& x) { return !discPal(x) && mpeg1DvdVr(x) && x.s.aspectratio != 12 && x.s.aspectratio != 6; },
   nullptr},
  {0x4011, "V166:Invalid write sequence header setting (disabled) for DVD, should be enabled",
   [](const Ctx& x) { return x.s.write_sh == 0; }, nullptr},
  {0x4017, "V257:Invalid constrained parameters flag (%d) for MPEG-1 DVD, should be %d.",
   [](const Ctx& x) { return !x.cbr && x.s.constrparms != 0; }, [](const Ctx& x) -> Args { return {x.s.constrparms, 0}; }},
  {0x4017, "V257:Invalid constrained parameters flag (%d) for MPEG-1 DVD, should be %d.",
   [](const Ctx& x) { return x.cbr && x.s.constrparms == 0; }, [](const Ctx&) -> Args { return {0, 1}; }},
};
// clang-format on

bool mpeg1Dvd(Ctx& x) {
  // The table comes first, so its codes take precedence over those of the constrained-parameter
  // limits.
  if (runRules(x, kMpeg1DvdRules)) return true;
  // The constrained-parameter limits always apply to MPEG-1 DVD.
  mpeg_v_settings copy;
  // The settings belong to the caller and are read only, so the flag is changed in a local copy.
  memcpy(&copy, &x.s, sizeof copy);
  // groupC returns at once when the flag is 0, so it is set for this call. The messages then print
  // 1, even if the caller's record holds 0.
  copy.constrparms = 1;
  // If the caller had set the flag, groupC has already run once in the main sequence, and with
  // checking continued its messages can appear a second time.
  return groupC(x, copy);
}

// Level codes 8 and above are standard definition, the lower codes 4 and 6 high definition. Most
// rows of the table ask this first.
bool dvbSd(const Ctx& x) { return x.s.level >= 8; }
// The widths that go with 480 or 576 lines. 640 and 352 are accepted too but have height rules of
// their own.
bool dvbSdWidth(const Ctx& x) { return x.W == 720 || x.W == 544 || x.W == 480; }

// clang-format off
const Rule kDvbRules[] = {
  {0x12000, "V167:Invalid video profile (%d) for DVB, should be simple or main.",
   [](const Ctx& x) { return x.s.profile != 4 && x.s.profile != 5; }, [](const Ctx& x) -> Args { return {x.s.profile}; }},
  {0x12001, "V168:Invalid video vertical size (%d) for PAL DVB SDTV, should be 576 or 288.",
   [](const Ctx& x) { return dvbSd(x) && pal(x) && x.H != 576 && x.H != 288; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x12002, "V169:Invalid video frame rate (%.2f) for PAL DVB SDTV, should be 25.0 fps.",
   [](const Ctx& x) { return dvbSd(x) && pal(x) && !same(x.F, 25); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x12001, "V170:Invalid video vertical size (%d) for NTSC DVB SDTV, should be 480 or 240.",
   [](const Ctx& x) { return dvbSd(x) && !pal(x) && x.H != 480 && x.H != 240; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x12002, "V171:Invalid video frame rate (%.2f) for NTSC DVB SDTV, should be 23.98, 24.0, 29.97 or 30.0 fps.",
   [](const Ctx& x) { return dvbSd(x) && !pal(x) && !any(x.F, {24000.0 / 1001, 24, 30000.0 / 1001, 30}); },
   [](const Ctx& x) -> Args { return {x.F}; }},
  {0x12003, "V172:Invalid video chroma format for DVB, must be 4:2:0.",
   [](const Ctx& x) { return x.s.chroma_format != 1; }, nullptr},
  {0x12004, "V173:Invalid write sequence header setting (disabled) for DVB, should be enabled.",
   [](const Ctx& x) { return x.s.write_sh == 0; }, nullptr},
  {0x12005, "V174:Invalid video aspect ratio for DVB HDTV, should be 16:9 or 2.21:1.",
   [](const Ctx& x) { return !dvbSd(x) && x.s.aspectratio != 3 && x.s.aspectratio != 4; }, nullptr},
  {0x12006, "V175:Invalid video horizontal size(%d)/vertical size(%d) combination for DVB SDTV, vertical size "
            "should be 480 or 576.",
   [](const Ctx& x) { return dvbSd(x) && dvbSdWidth(x) && x.H != 480 && x.H != 576; },
   [](const Ctx& x) -> Args { return {x.W, x.H}; }},
  {0x12006, "V176:Invalid video horizontal size(%d)/vertical size(%d) combination for DVB SDTV, vertical size "
            "should be 480.",
   [](const Ctx& x) { return dvbSd(x) && x.W == 640 && x.H != 480; }, [](const Ctx& x) -> Args { return {x.W, x.H}; }},
  {0x12006, "V177:Invalid video horizontal size(%d)/vertical size(%d) combination for DVB SDTV, vertical size "
            "should be 576 or 288.",
   [](const Ctx& x) { return dvbSd(x) && x.W == 352 && pal(x) && x.H != 576 && x.H != 288; },
   [](const Ctx& x) -> Args { return {x.W, x.H}; }},
  {0x12006, "V178:Invalid video horizontal size(%d)/vertical size(%d) combination for DVB SDTV, vertical size "
            "should be 480 or 240.",
   [](const Ctx& x) { return dvbSd(x) && x.W == 352 && !pal(x) && x.H != 480 && x.H != 240; },
   [](const Ctx& x) -> Args { return {x.W, x.H}; }},
  {0x12006, "V179:Invalid video horizontal size (%d) for DVB, should be 720, 640, 544, 480 or 352.",
   [](const Ctx& x) { return dvbSd(x) && !dvbSdWidth(x) && x.W != 640 && x.W != 352; },
   [](const Ctx& x) -> Args { return {x.W}; }},
};
// clang-format on

bool dvb(Ctx& x) { return runRules(x, kDvbRules); }

// clang-format off
const Rule kMicroMvRules[] = {
  {0x13000, "V180:Invalid video profile for MicroMV, should be main",
   [](const Ctx& x) { return x.s.profile != 4; }, nullptr},
  {0x13001, "V181:Invalid video level for MicroMV, should be main",
   [](const Ctx& x) { return x.s.level != 8; }, nullptr},
  {0x13002, "V182:Invalid video I frame distance (%d) for PAL MicroMV, should be <= 12.",
   [](const Ctx& x) { return pal(x) && x.s.N > 12; }, [](const Ctx& x) -> Args { return {x.s.N}; }},
  {0x13003, "V183:Invalid video vertical size (%d) for PAL MicroMV, should be 576.",
   [](const Ctx& x) { return pal(x) && x.H != 576; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x13004, "V184:Invalid video frame rate (%.2f) for PAL MicroMV, should be 25.0 fps",
   [](const Ctx& x) { return pal(x) && !same(x.F, 25); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x13002, "V185:Invalid video I frame distance (%d) for NTSC MicroMV, should be <= 15.",
   [](const Ctx& x) { return !pal(x) && x.s.N > 15; }, [](const Ctx& x) -> Args { return {x.s.N}; }},
  {0x13003, "V186:Invalid video vertical size (%d) for NTSC MicroMV, should be 480.",
   [](const Ctx& x) { return !pal(x) && x.H != 480; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x13004, "V187:Invalid video frame rate (%.2f) for NTSC MicroMV, should be 29.97 fps.",
   [](const Ctx& x) { return !pal(x) && !same(x.F, 30000.0 / 1001); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x13005, "V188:Invalid video P frame distance (%d) for MicroMV, should be <= 3.",
   [](const Ctx& x) { return x.s.M > 3; }, [](const Ctx& x) -> Args { return {x.s.M}; }},
  {0x13006, "V189:Invalid write sequence header setting (disabled) for MicroMV, should be enabled",
   [](const Ctx& x) { return x.s.write_sh == 0; }, nullptr},
  {0x13007, "V190:Invalid video aspect ratio for MicroMV, should be 4:3 or 16:9",
   [](const Ctx& x) { return x.s.aspectratio != 2 && x.s.aspectratio != 3; }, nullptr},
  {0x13008, "V191:Invalid video horizontal size(%d) for MicroMV, should be 720.",
   [](const Ctx& x) { return x.W != 720; }, [](const Ctx& x) -> Args { return {x.W}; }},
};
// clang-format on

bool microMV(Ctx& x) { return runRules(x, kMicroMvRules); }

// Counterpart of any() for whole numbers, with exact comparison.
bool oneOf(int v, std::initializer_list<int> values) {
  for (int x : values)
    if (v == x) return true;
  return false;
}
// Unlike dvbSd this asks for level 8 exactly, so with checking continued a level of 10 is handled
// as high definition after V193 has reported it.
bool dvhsSd(const Ctx& x) { return x.s.level == 8; }
// High-definition DVHS by picture width.
bool dvhsHd(const Ctx& x, int w) { return !dvhsSd(x) && x.W == w; }
// Contains the level test, so a row built on it stays silent for high definition: 720 samples at
// level 4 are left to the rows that use dvhsHd.
bool dvhsSdWidth(const Ctx& x, std::initializer_list<int> widths) { return dvhsSd(x) && oneOf(x.W, widths); }
// Arguments for the messages on a combination of sizes, which print the horizontal size first and
// the vertical one second.
Args widthHeight(const Ctx& x) { return {x.W, x.H}; }
// For rules that fail only when prog_seq is 0, so the value to print is known. The literal 0
// selects the int constructor of Arg, which fits the "%d" in these messages.
Args zero(const Ctx&) { return {0}; }

// clang-format off
const Rule kDvhsRules[] = {
  {0x14000, "V192:Invalid video profile for DVHS, should be main",
   [](const Ctx& x) { return x.s.profile != 4; }, nullptr},
  {0x14001, "V193:Invalid video level for DVHS, should be main, high1440 or high",
   [](const Ctx& x) { return x.s.level > 8; }, nullptr},
  {0x14002, "V194:Invalid video vertical size (%d) for PAL DVHS SDTV, should be 576 or 288.",
   [](const Ctx& x) { return dvhsSd(x) && pal(x) && !oneOf(x.H, {576, 288}); }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x14003, "V195:Invalid video frame rate (%.2f) for PAL DVHS SDTV, should be 25.0 fps.",
   [](const Ctx& x) { return dvhsSd(x) && pal(x) && !same(x.F, 25); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x14002, "V196:Invalid video vertical size (%d) for NTSC DVHS SDTV, should be 480 or 240.",
   [](const Ctx& x) { return dvhsSd(x) && !pal(x) && !oneOf(x.H, {480, 240}); }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x14003, "V197:Invalid video frame rate (%.2f) for NTSC DVHS SDTV, should be 23.98, 24.0, 29.97 or 30.0 fps.",
   [](const Ctx& x) { return dvhsSd(x) && !pal(x) && !any(x.F, {24000.0 / 1001, 24, 30000.0 / 1001, 30}); },
   [](const Ctx& x) -> Args { return {x.F}; }},
  {0x14002, "V198:Invalid video vertical size (%d) for PAL DVHS HDTV, should be 576, 720 or 1080.",
   [](const Ctx& x) { return !dvhsSd(x) && pal(x) && !oneOf(x.H, {576, 720, 1080}); },
   [](const Ctx& x) -> Args { return {x.H}; }},
  {0x14002, "V199:Invalid video vertical size (%d) for NTSC DVHS HDTV, should be 480, 720 or 1080.",
   [](const Ctx& x) { return !dvhsSd(x) && !pal(x) && !oneOf(x.H, {480, 720, 1080}); },
   [](const Ctx& x) -> Args { return {x.H}; }},
  {0x14004, "V200:Invalid video chroma format for DVHS, must be 4:2:0",
   [](const Ctx& x) { return x.s.chroma_format != 1; }, nullptr},
  {0x14005, "V201:Invalid write sequence header setting (disabled) for DVHS, should be enabled",
   [](const Ctx& x) { return x.s.write_sh == 0; }, nullptr},
  // Standard definition, by width.
  {0x14008, "V222:Invalid video progressive sequence (%d) for DVHS SDTV, should be 1.",
   [](const Ctx& x) { return dvhsSd(x) && x.F < 25 && x.s.prog_seq == 0; }, zero},
  {0x14006, "V223:Invalid video horizontal size(%d)/vertical size(%d) combination for DVHS SDTV, vertical "
            "size should be 480 or 576.",
   [](const Ctx& x) { return dvhsSdWidth(x, {720, 544, 480}) && !oneOf(x.H, {480, 576}); }, widthHeight},
  {0x14006, "V224:Invalid video horizontal size(%d)/vertical size(%d) combination for DVHS SDTV, vertical "
            "size should be 480.",
   [](const Ctx& x) { return dvhsSdWidth(x, {704, 640}) && x.H != 480; }, widthHeight},
  {0x14006, "V225:Invalid video horizontal size(%d)/vertical size(%d) combination for DVHS SDTV, vertical "
            "size should be 576 or 288.",
   [](const Ctx& x) { return dvhsSdWidth(x, {352}) && pal(x) && !oneOf(x.H, {576, 288}); }, widthHeight},
  {0x14006, "V226:Invalid video horizontal size(%d)/vertical size(%d) combination for DVHS SDTV, vertical "
            "size should be 480 or 240.",
   [](const Ctx& x) { return dvhsSdWidth(x, {352}) && !pal(x) && !oneOf(x.H, {480, 240}); }, widthHeight},
  {0x14008, "V227:Invalid video progressive sequence (%d) for DVHS SDTV, should be 1.",
   [](const Ctx& x) { return dvhsSdWidth(x, {352}) && x.H < 480 && x.s.prog_seq == 0; }, zero},
  {0x14006, "V228:Invalid video horizontal size (%d) for DVHS, should be 720, 704, 640, 544, 480 or 352.",
   [](const Ctx& x) { return dvhsSd(x) && !oneOf(x.W, {720, 544, 480, 704, 640, 352}); },
   [](const Ctx& x) -> Args { return {x.W}; }},
  // High definition, by width.
  {0x14006, "V202:Invalid video horizontal size(%d)/vertical size(%d) combination for DVHS HDTV, vertical size "
            "should be 480 or 576.",
   [](const Ctx& x) { return dvhsHd(x, 720) && !oneOf(x.H, {480, 576}); }, widthHeight},
  {0x14007, "V203:Invalid video aspect ratio for 720 DVHS HDTV, should be 4:3 or 16:9",
   [](const Ctx& x) { return dvhsHd(x, 720) && !oneOf(x.s.aspectratio, {2, 3}); }, nullptr},
  {0x14003, "V204:Invalid video frame rate (%.2f) for PAL DVHS 720 HDTV, should be 50.0 fps.",
   [](const Ctx& x) { return dvhsHd(x, 720) && pal(x) && !same(x.F, 50); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x14003, "V205:Invalid video frame rate (%.2f) for NTSC DVHS 720 HDTV, should be 59.94 fps.",
   [](const Ctx& x) { return dvhsHd(x, 720) && !pal(x) && !same(x.F, 60000.0 / 1001); },
   [](const Ctx& x) -> Args { return {x.F}; }},
  {0x14008, "V206:Invalid video progressive sequence (%d) for DVHS 720 HDTV, should be 1.",
   [](const Ctx& x) { return dvhsHd(x, 720) && x.s.prog_seq == 0; }, zero},
  {0x14006, "V207:Invalid video horizontal size(%d)/vertical size(%d) combination for DVHS HDTV, vertical size "
            "should be 720.",
   [](const Ctx& x) { return dvhsHd(x, 1280) && x.H != 720; }, widthHeight},
  {0x14007, "V208:Invalid video aspect ratio for DVHS HDTV, should be 16:9",
   [](const Ctx& x) { return dvhsHd(x, 1280) && x.s.aspectratio != 3; }, nullptr},
  {0x14008, "V209:Invalid video progressive sequence (%d) for DVHS HDTV, should be 1.",
   [](const Ctx& x) { return dvhsHd(x, 1280) && x.s.prog_seq == 0; }, zero},
  {0x14006, "V210:Invalid video horizontal size(%d)/vertical size(%d) combination for PAL DVHS HDTV, vertical "
            "size should be 1080.",
   [](const Ctx& x) { return dvhsHd(x, 1440) && pal(x) && x.H != 1080; }, widthHeight},
  {0x14003, "V211:Invalid video frame rate (%.2f) for PAL DVHS HDTV, should be 25.0 fps.",
   [](const Ctx& x) { return dvhsHd(x, 1440) && pal(x) && !same(x.F, 25); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x14006, "V212:Invalid video horizontal size(%d)/vertical size(%d) combination for NTSC DVHS HDTV, "
            "vertical size should be 1080.",
   [](const Ctx& x) { return dvhsHd(x, 1440) && !pal(x) && x.H != 1080; }, widthHeight},
  {0x14003, "V213:Invalid video frame rate (%.2f) for NTSC DVHS HDTV, should be 29.97 or 30.0 fps.",
   [](const Ctx& x) { return dvhsHd(x, 1440) && !pal(x) && !any(x.F, {30000.0 / 1001, 30}); },
   [](const Ctx& x) -> Args { return {x.F}; }},
  {0x14007, "V214:Invalid video aspect ratio for DVHS HDTV, should be 16:9.",
   [](const Ctx& x) { return dvhsHd(x, 1440) && x.s.aspectratio != 3; }, nullptr},
  {0x14008, "V215:Invalid video progressive sequence (%d) for DVHS HDTV, should be 0.",
   [](const Ctx& x) { return dvhsHd(x, 1440) && x.s.prog_seq != 0; }, [](const Ctx& x) -> Args { return {x.s.prog_seq}; }},
  {0x14006, "V216:Invalid video horizontal size(%d)/vertical size(%d) combination for PAL DVHS HDTV, vertical "
            "size should be 1080.",
   [](const Ctx& x) { return dvhsHd(x, 1920) && x.H != 1080; }, widthHeight},
  {0x14003, "V217:Invalid video frame rate (%.2f) for PAL DVHS HDTV, should be 25.0 fps.",
   [](const Ctx& x) { return dvhsHd(x, 1920) && pal(x) && !same(x.F, 25); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x14003, "V218:Invalid video frame rate (%.2f) for NTSC DVHS HDTV, should be 23.98, 24.0, 29.97 or 30.0 fps.",
   [](const Ctx& x) { return dvhsHd(x, 1920) && !pal(x) && !any(x.F, {24000.0 / 1001, 24, 30000.0 / 1001, 30}); },
   [](const Ctx& x) -> Args { return {x.F}; }},
  {0x14007, "V219:Invalid video aspect ratio for DVHS HDTV, should be 16:9.",
   [](const Ctx& x) { return dvhsHd(x, 1920) && x.s.aspectratio != 3; }, nullptr},
  {0x14008, "V220:Invalid video progressive sequence (%d) for DVHS HDTV, should be 1.",
   [](const Ctx& x) { return dvhsHd(x, 1920) && x.F < 25 && x.s.prog_seq == 0; }, zero},
  {0x14006, "V221:Invalid video horizontal size (%d) for DVHS HDTV, should be 720, 1280, 1440 or 1920.",
   [](const Ctx& x) { return !dvhsSd(x) && !oneOf(x.W, {720, 1280, 1440, 1920}); },
   [](const Ctx& x) -> Args { return {x.W}; }},
};
// clang-format on

bool dvhs(Ctx& x) { return runRules(x, kDvhsRules); }

// The widths 704 and 640 use this as an exception: at 29.97 or 30 fps they may be interlaced, at
// any other rate prog_seq has to be set.
bool atscNtscRate(const Ctx& x) { return any(x.F, {30000.0 / 1001, 30}); }
// The five frame rates up to 30 fps that ATSC streams may have here. The table applies it by size:
// above 720 lines, below 640 samples, and again for a width of 1920.
bool atscFilmRate(const Ctx& x) { return any(x.F, {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30}); }
// Aspect codes 2 and 3 are 4:3 and 16:9.
bool atscAspect23(const Ctx& x) { return oneOf(x.s.aspectratio, {2, 3}); }
// These widths share an aspect rule but not a height: the table asks for 480 lines at 704 samples
// and for 576 at the other three.
bool atscSdWidth(const Ctx& x) { return oneOf(x.W, {480, 544, 720, 704}); }

// clang-format off
const Rule kAtscRules[] = {
  {0x15000, "V229:Invalid video profile (%d) for ATSC HDTV, should be main.",
   [](const Ctx& x) { return x.s.profile != 4; }, [](const Ctx& x) -> Args { return {x.s.profile}; }},
  {0x15001, "V230:Invalid video vertical size (%d) for PAL ATSC HDTV, should be 288, 576, 720 or 1080.",
   [](const Ctx& x) { return pal(x) && !oneOf(x.H, {288, 576, 720, 1080}); }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x15001, "V231:Invalid video vertical size (%d) for NTSC ATSC HDTV, should be 480, 720 or 1080.",
   [](const Ctx& x) { return !pal(x) && !oneOf(x.H, {480, 720, 1080}); }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x15002, "V232:Invalid video frame rate (%.2f) for ATSC HDTV, should be 23.98, 24.0, 25.0, 29.97 or 30.0 fps.",
   [](const Ctx& x) { return (x.H > 720 || x.W < 640) && !atscFilmRate(x); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x15003, "V233:Invalid video bit rate(%d) for ATSC HDR, must be <= %d.",
   [](const Ctx& x) { return (x.s.video_type == 12 || pal(x)) && x.rate > 38800000; },
   [](const Ctx& x) -> Args { return {I(x.rate), 38800000}; }},
  {0x15003, "V234:Invalid video bit rate(%d) for ATSC, must be <= %d.",
   [](const Ctx& x) { return x.s.video_type == 11 && !pal(x) && x.rate > 19400000; },
   [](const Ctx& x) -> Args { return {I(x.rate), 19400000}; }},
  {0x15004, "V235:Invalid video chroma format for ATSC HDTV, must be 4:2:0",
   [](const Ctx& x) { return x.s.chroma_format != 1; }, nullptr},
  {0x15005, "V236:Invalid video vbv buffer size (%d) for ATSC HDTV, should be <= 488.",
   [](const Ctx& x) { return x.s.vbv_buffer_size > 488; }, [](const Ctx& x) -> Args { return {x.s.vbv_buffer_size}; }},
  {0x15006, "V237:Invalid write sequence header setting (disabled) for ATSC HDTV, should be enabled.",
   [](const Ctx& x) { return x.s.write_sh == 0; }, nullptr},
  // By picture width.
  {0x15007, "V238:Invalid video horizontal size(%d)/vertical size(%d) combination for ATSC HDTV, vertical size "
            "should be 288 or 576.",
   [](const Ctx& x) { return x.W == 352 && !oneOf(x.H, {288, 576}); }, widthHeight},
  {0x15008, "V239:Invalid video aspect ratio for ATSC HDTV, should be 4:3 or 16:9.",
   [](const Ctx& x) { return x.W == 352 && !atscAspect23(x); }, nullptr},
  {0x15009, "V240:Invalid video progressive sequence (%d) for ATSC HDTV, should be 1.",
   [](const Ctx& x) { return x.W == 352 && x.H == 288 && x.s.prog_seq == 0; }, zero},
  {0x15008, "V239:Invalid video aspect ratio for ATSC HDTV, should be 4:3 or 16:9.",
   [](const Ctx& x) { return atscSdWidth(x) && !atscAspect23(x); }, nullptr},
  {0x15007, "V241:Invalid video horizontal size(%d)/vertical size(%d) combination for ATSC HDTV, vertical size "
            "should be %s.",
   [](const Ctx& x) { return atscSdWidth(x) && x.W != 704 && x.H != 576; },
   [](const Ctx& x) -> Args { return {x.W, x.H, "576"}; }},
  {0x15007, "V241:Invalid video horizontal size(%d)/vertical size(%d) combination for ATSC HDTV, vertical size "
            "should be %s.",
   [](const Ctx& x) { return x.W == 704 && x.H != 480; }, [](const Ctx& x) -> Args { return {x.W, x.H, "480"}; }},
  {0x15009, "V240:Invalid video progressive sequence (%d) for ATSC HDTV, should be 1.",
   [](const Ctx& x) { return x.W == 704 && !atscNtscRate(x) && x.s.prog_seq == 0; }, zero},
  {0x15007, "V241:Invalid video horizontal size(%d)/vertical size(%d) combination for ATSC HDTV, vertical size "
            "should be %s.",
   [](const Ctx& x) { return x.W == 640 && x.H != 480; }, [](const Ctx& x) -> Args { return {x.W, x.H, "480"}; }},
  {0x15008, "V242:Invalid video aspect ratio for ATSC HDTV, should be square or 4:3.",
   [](const Ctx& x) { return x.W == 640 && !oneOf(x.s.aspectratio, {1, 2}); }, nullptr},
  {0x15009, "V240:Invalid video progressive sequence (%d) for ATSC HDTV, should be 1.",
   [](const Ctx& x) { return x.W == 640 && !atscNtscRate(x) && x.s.prog_seq == 0; }, zero},
  {0x15007, "V243:Invalid video horizontal size(%d)/vertical size(%d) combination for ATSC HDTV, vertical size "
            "should be 720.",
   [](const Ctx& x) { return x.W == 1280 && x.H != 720; }, widthHeight},
  {0x15008, "V244:Invalid video aspect ratio for ATSC HDTV, should be square or 16:9.",
   [](const Ctx& x) { return x.W == 1280 && !oneOf(x.s.aspectratio, {1, 3}); }, nullptr},
  {0x15009, "V240:Invalid video progressive sequence (%d) for ATSC HDTV, should be 1.",
   [](const Ctx& x) { return x.W == 1280 && x.s.prog_seq == 0; }, zero},
  {0x15007, "V245:Invalid video horizontal size(%d)/vertical size(%d) combination for ATSC HDTV, vertical size "
            "should be 1080.",
   [](const Ctx& x) { return x.W == 1920 && x.H != 1080; }, widthHeight},
  {0x15002, "V246:Invalid video frame rate (%.2f) for ATSC HDTV, should be 23.98, 24.0, 25.0, 29.97 or 30.0 fps.",
   [](const Ctx& x) { return x.W == 1920 && !atscFilmRate(x); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x15008, "V244:Invalid video aspect ratio for ATSC HDTV, should be square or 16:9.",
   [](const Ctx& x) { return x.W == 1920 && !oneOf(x.s.aspectratio, {1, 3}); }, nullptr},
  {0x15009, "V240:Invalid video progressive sequence (%d) for ATSC HDTV, should be 1.",
   [](const Ctx& x) { return x.W == 1920 && x.F < 25 && x.s.prog_seq == 0; }, zero},
  {0x15007, "V247:Invalid video horizontal size (%d) for ATSC HDTV, should be 352, 480, 544, 640, 704, 720, "
            "1280 or 1920.",
   [](const Ctx& x) { return !oneOf(x.W, {352, 480, 544, 720, 704, 640, 1280, 1920}); },
   [](const Ctx& x) -> Args { return {x.W}; }},
};
// clang-format on

bool atsc(Ctx& x) { return runRules(x, kAtscRules); }

// Rules for HDV HD1, type 18. The width selects between two families, 720 and 1280 samples, whose
// height, level and GOP size depend on the frame rate. The rules after the branches hold for both.
bool hdv1(Ctx& x) {
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  // Hides the function of the same name in this scope, so pal is a plain value from here on.
  const bool pal = isPal(x);
  const int W = x.W, H = x.H;
  const double F = x.F;
  // The expected value is a "%s" in these texts, so branches that want different values can share
  // one message.
  const char* kV261 = "V261:Invalid video level for HDV, should be %s.";
  const char* kV263 = "V263:Invalid video vertical size (%d) for HDV HD1, should be %s.";
  const char* kV264 = "V264:Invalid video frame rate (%.2f) for HDV HD1, should be %s.";
  const char* kV271 = "V271:Invalid video GOP size (%d) for HDV HD1, should be %s.";
  const char* kV272 = "V272:Invalid video P frame distance (%d) for HDV HD1, should be %s.";
  RULE(s.profile != 4, 0x16000, "V260:Invalid video profile for HDV, should be %s.", "main");
  // The doubled rates, 50 and 59.94 fps. They ask for twice the GOP size below.
  const bool fast = any(F, {50, 60000.0 / 1001});
  if (W == 720) {
    // Both frame rate families at 720 samples need level 6, high1440.
    if (s.level != 6 && c.fail(0x16001, kV261, "high1440.")) return true;
    // The height follows the frame rate: 576 lines at 25 or 50 fps and 480 at anything else.
    if (H != (pal ? 576 : 480) && c.fail(0x16003, kV263, H, pal ? "576" : "480")) return true;
    if (pal && !any(F, {25, 50}) && c.fail(0x16004, kV264, F, "25.0 or 50.0 fps")) return true;
    // On the NTSC side only 59.94 fps is accepted at this width, so 29.97 fps fails here although
    // it is fine at 1280.
    if (!pal && !same(F, 60000.0 / 1001) && c.fail(0x16004, kV264, F, "59.94 fps")) return true;
    // GOP size 12 at 50 fps and for all NTSC rates, 6 at 25 fps. At 50 and 25 fps that is the same
    // duration: 12 / 50 = 6 / 25 = 0.24 seconds.
    if (!pal || fast) {
      if (s.N != 12 && c.fail(0x16002, kV271, s.N, "12")) return true;
    } else if (same(F, 25)) {
      if (s.N != 6 && c.fail(0x16002, kV271, s.N, "6")) return true;
    }
    if (s.M != 3 && c.fail(0x1600F, kV272, s.M, "3")) return true;
  } else if (W == 1280) {
    if (H != 720 && c.fail(0x16003, kV263, H, "720")) return true;
    // The rates that go with the shorter GOP. Those in neither set are refused in the else branch
    // below.
    const bool slow = any(F, {24000.0 / 1001, 25, 30000.0 / 1001});
    if (fast || slow) {
      // At 1280 x 720 the doubled rates need level 4, high, and the slower ones level 6.
      if (fast && s.level != 4 && c.fail(0x16001, kV261, "high")) return true;
      if (slow && s.level != 6 && c.fail(0x16001, kV261, "high1440.")) return true;
      // At this point the rate is known to be either fast or slow, so testing fast alone is enough
      // to choose between 12 and 6.
      if (s.N != (fast ? 12 : 6) && c.fail(0x16002, kV271, s.N, fast ? "12" : "6")) return true;
      if (s.M != 3 && c.fail(0x1600F, kV272, s.M, "3")) return true;
    } else {
      // For an unknown rate only the rate is reported. Level and GOP size depend on it, so there
      // is nothing to compare them with.
      if (c.fail(0x16004, kV264, F, "23.98, 25.0, 29.97, 50.0 or 59.94 fps")) return true;
    }
  } else {
    // The condition is constant because the branch itself is the failure. When checking continues,
    // the common rules below still run.
    RULE(true, 0x16007, "V262:Invalid video horizontal size (%d) for HDV HD1, should be %s.", W,
         "720 or 1280");
  }
  RULE(s.aspectratio != 3, 0x16006, "V265:Invalid video aspect ratio for HDV HD1, should be %s.", "16:9");
  RULE(s.chroma_format != 1, 0x16010, "V266:Invalid chroma format (%d) for HDV HD1, should be %s.",
       s.chroma_format, "1 (4:2:0)");
  RULE(s.prog_seq == 0, 0x16008, "V267:Invalid video progressive sequence (%d) for HDV HD1, should be %s.", 0,
       "1");
  // No value is printed: the rule fails for 0 alone, and the text already says "disabled".
  RULE(s.write_sh == 0, 0x16005,
       "V268:Invalid write sequence header setting (disabled) for HDV, should be enabled.");
  // Only the mode is tested here. The rate itself is left to the general limits in groupA and
  // groupB.
  RULE(s.constant_bitrate != 1, 0x16009,
       "V269:Invalid video variable bitrate for HDV HD1, should be constant.");
  return false;
}

// clang-format off
const Rule kHdv2Rules[] = {
  {0x16000, "V260:Invalid video profile for HDV, should be %s.",
   [](const Ctx& x) { return x.s.profile != 4; }, [](const Ctx&) -> Args { return {"main"}; }},
  {0x16001, "V261:Invalid video level for HDV, should be %s.",
   [](const Ctx& x) { return x.s.level != 6; }, [](const Ctx&) -> Args { return {"high1440."}; }},
  {0x16004, "V278:Invalid video frame rate (%.2f fps) for HDV HD2, should be %s.",
   [](const Ctx& x) { return pal(x) && !same(x.F, 25); }, [](const Ctx& x) -> Args { return {x.F, "25.0 fps"}; }},
  {0x16004, "V278:Invalid video frame rate (%.2f fps) for HDV HD2, should be %s.",
   [](const Ctx& x) { return !pal(x) && !any(x.F, {24000.0 / 1001, 30000.0 / 1001}); },
   [](const Ctx& x) -> Args { return {x.F, "23.98 or 29.97 fps"}; }},
  {0x16002, "V279:Invalid video GOP size (%d) for HDV, should be %s.",
   [](const Ctx& x) { return pal(x) && x.s.N > 15; }, [](const Ctx& x) -> Args { return {x.s.N, "<= 15"}; }},
  {0x16002, "V279:Invalid video GOP size (%d) for HDV, should be %s.",
   [](const Ctx& x) { return !pal(x) && x.s.N > 18; }, [](const Ctx& x) -> Args { return {x.s.N, "<= 18"}; }},
  {0x16007, "V280:Invalid video horizontal size (%d) for HDV HD2, should be %s.",
   [](const Ctx& x) { return x.W != 1440; }, [](const Ctx& x) -> Args { return {x.W, "1440"}; }},
  {0x16003, "V281:Invalid video vertical size (%d) for HDV HD2, should be %s.",
   [](const Ctx& x) { return x.H != 1080; }, [](const Ctx& x) -> Args { return {x.H, "1080"}; }},
  {0x16005, "V268:Invalid write sequence header setting (disabled) for HDV, should be enabled.",
   [](const Ctx& x) { return x.s.write_sh == 0; }, nullptr},
  {0x16006, "V282:Invalid video aspect ratio for HDV HD2, should be %s.",
   [](const Ctx& x) { return x.s.aspectratio != 3; }, [](const Ctx&) -> Args { return {"16:9"}; }},
  {0x16009, "V283:Invalid video variable bitrate for HDV HD2, should be constant.",
   [](const Ctx& x) { return x.s.constant_bitrate != 1; }, nullptr},
  {0x1600A, "V284:Invalid video bitrate (%d) for HDV HD2, should be %d Mbps.",
   [](const Ctx& x) { return I(x.s.bit_rate) != 25000000; },
   [](const Ctx& x) -> Args { return {I(x.s.bit_rate), 25000000}; }},
  {0x16008, "V285:Invalid video progressive sequence (%d) for HDV HD2, should be %s.",
   [](const Ctx& x) { return x.s.prog_seq != 0; }, [](const Ctx& x) -> Args { return {x.s.prog_seq, "0"}; }},
  {0x1600B, "V286:Invalid video color primaries (%d) for HDV HD2, should be %s.",
   [](const Ctx& x) { return x.s.color_primaries != 1; },
   [](const Ctx& x) -> Args { return {x.s.color_primaries, "1"}; }},
  {0x1600C, "V287:Invalid video transfer characteristics (%d) for HDV HD2, should be %s.",
   [](const Ctx& x) { return x.s.transfer_characteristics != 1; },
   [](const Ctx& x) -> Args { return {x.s.transfer_characteristics, "1"}; }},
  {0x1600D, "V288:Invalid video matrix coefficients (%d) for HDV HD2, should be %s.",
   [](const Ctx& x) { return x.s.matrix_coefficients != 1; },
   [](const Ctx& x) -> Args { return {x.s.matrix_coefficients, "1"}; }},
  {0x1600E, "V289:Invalid video sequence end code (%d) for HDV HD2, should be %s.",
   [](const Ctx& x) { return x.s.write_sec != 0; }, [](const Ctx& x) -> Args { return {x.s.write_sec, "0"}; }},
};
// clang-format on

bool hdv2(Ctx& x) { return runRules(x, kHdv2Rules); }

// True when the type is one of the two given and bit_rate differs from the wanted rate. The types
// 20 to 23 and 28 to 31 pair up four rates, so one row serves two types. The comparison is exact:
// 25000000.5 fails, although the message prints it as 25000000.
bool d10Rate(const Ctx& x, int first, int second, double rate) {
  const int t = x.s.video_type;
  return (t == first || t == second) && x.s.bit_rate != rate;
}

// clang-format off
const Rule kD10Rules[] = {
  {0x18500, "V700:Invalid video profile for D10:IMX, should be 4:2:2.",
   [](const Ctx& x) { return x.s.profile != 7; }, nullptr},
  {0x18501, "V701:Invalid video level for D10:IMX, should be main.",
   [](const Ctx& x) { return x.s.level != 8; }, nullptr},
  {0x18502, "V702:Invalid frame rate (%.2f fps) for D10:IMX, should be %.2f or %.2f fps.",
   [](const Ctx& x) { return !any(x.F, {25, 30000.0 / 1001}); },
   [](const Ctx& x) -> Args { return {x.F, 25.0, 29.97}; }},
  {0x18510, "V703:Invalid horizontal size (%d) for D10:IMX, should be 720.",
   [](const Ctx& x) { return x.W != 720; }, [](const Ctx& x) -> Args { return {x.W}; }},
  {0x18512, "V704:Invalid vertical size (%d) for PAL D10:IMX, should be 608.",
   [](const Ctx& x) { return same(x.F, 25) && x.H != 608; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x18511, "V705:Invalid vertical size (%d) for NTSC D10:IMX, should be 512.",
   [](const Ctx& x) { return !same(x.F, 25) && x.H != 512; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x18503, "V706:Invalid GOP structure, must be I frame only.",
   [](const Ctx& x) { return x.s.N != 1 || x.s.M != 1; }, nullptr},
  {0x18504, "V707:Invalid chroma format (%d) for D10:IMX, should be 2 (4:2:2).",
   [](const Ctx& x) { return x.s.chroma_format != 2; }, [](const Ctx& x) -> Args { return {x.s.chroma_format}; }},
  {0x18505, "V708:Invalid VBR bitrate for D10:IMX, should be CBR.",
   [](const Ctx& x) { return x.s.constant_bitrate != 1; }, nullptr},
  {0x18506, "V709:Invalid bitrate (%d) for 25Mbit D10:IMX, should be 25Mbit.",
   [](const Ctx& x) { return d10Rate(x, 20, 28, 25000000); }, [](const Ctx& x) -> Args { return {I(x.s.bit_rate)}; }},
  {0x18506, "V710:Invalid bitrate (%d) for 30Mbit D10:IMX, should be 30Mbit.",
   [](const Ctx& x) { return d10Rate(x, 21, 29, 30000000); }, [](const Ctx& x) -> Args { return {I(x.s.bit_rate)}; }},
  {0x18506, "V711:Invalid bitrate (%d) for 40Mbit D10:IMX, should be 40Mbit.",
   [](const Ctx& x) { return d10Rate(x, 22, 30, 40000000); }, [](const Ctx& x) -> Args { return {I(x.s.bit_rate)}; }},
  {0x18506, "V712:Invalid bitrate (%d) for 50Mbit D10:IMX, should be 50Mbit.",
   [](const Ctx& x) { return d10Rate(x, 23, 31, 50000000); }, [](const Ctx& x) -> Args { return {I(x.s.bit_rate)}; }},
  {0x18507, "V713:Invalid DC precision (%d) for D10:IMX, should be 2 (10bit).",
   [](const Ctx& x) { return x.s.dc_prec != 2; }, [](const Ctx& x) -> Args { return {x.s.dc_prec}; }},
  {0x18508, "V714:Invalid progressive sequence flag (%d) for D10:IMX, should be 0.",
   [](const Ctx& x) { return x.s.prog_seq != 0; }, [](const Ctx& x) -> Args { return {x.s.prog_seq}; }},
  {0x18509, "V715:Invalid progressive frame flag (%d) for D10:IMX, should be 0.",
   [](const Ctx& x) { return x.s.prog_frame != 0; }, [](const Ctx& x) -> Args { return {x.s.prog_frame}; }},
  {0x1850A, "V716:Invalid top field first flag (%d) for D10:IMX, should be 1.",
   [](const Ctx& x) { return x.s.topfirst != 1; }, [](const Ctx& x) -> Args { return {x.s.topfirst}; }},
  {0x1850B, "V717:Invalid repeat first field flag (%d) for D10:IMX, should be 0.",
   [](const Ctx& x) { return x.s.repeatfirst != 0; }, [](const Ctx& x) -> Args { return {x.s.repeatfirst}; }},
};

// Every picture type's entry, type by type.
const TabRule kD10TabRules[] = {
  {0x1850C, "V718:Invalid frame pred frame DCT flag (%d) for D10:IMX, should be 0.",
   &mpeg_v_settings::frame_pred_dct_tab, 0},
  {0x1850D, "V719:Invalid qscale flag (%d) for D10:IMX, should be 1.", &mpeg_v_settings::qscale_tab, 1},
  {0x1850E, "V720:Invalid intra VLC flag (%d) for D10:IMX, should be 1.", &mpeg_v_settings::intravlc_tab, 1},
  {0x1850F, "V721:Invalid alt scan flag (%d) for D10:IMX, should be 0.", &mpeg_v_settings::altscan_tab, 0},
};
// clang-format on

bool d10(Ctx& x) { return runRules(x, kD10Rules) || runTabRules(x, kD10TabRules); }

// Level 4 selects the high-definition rows, and any other level the standard-definition ones, even
// if V401 has just refused it.
bool cableHd(const Ctx& x) { return x.s.level == 4; }

// clang-format off
const Rule kCableLabsRules[] = {
  {0x17000, "V400:Invalid video profile for CableLabs, should be main.",
   [](const Ctx& x) { return x.s.profile != 4; }, nullptr},
  {0x17001, "V401:Invalid video level for CableLabs, should be main or high.",
   [](const Ctx& x) { return x.s.level != 8 && x.s.level != 4; }, nullptr},
  {0x17002, "V402:Invalid video aspect ratio for HD CableLabs, should be 16:9.",
   [](const Ctx& x) { return cableHd(x) && x.s.aspectratio != 3; }, nullptr},
  {0x17007, "V403:Invalid video bitrate (%d) for HD CableLabs, should be <= %d Mbps.",
   [](const Ctx& x) { return cableHd(x) && I(x.s.bit_rate) > 18100000; },
   [](const Ctx& x) -> Args { return {I(x.s.bit_rate), 18100000}; }},
  {0x1700A, "V404:Invalid video horizontal size (%d) for HD CableLabs, should be 1920.",
   [](const Ctx& x) { return cableHd(x) && x.W != 1920; }, [](const Ctx& x) -> Args { return {x.W}; }},
  {0x17002, "V405:Invalid video aspect ratio for SD CableLabs, should be 4:3.",
   [](const Ctx& x) { return !cableHd(x) && x.s.aspectratio != 2; }, nullptr},
  {0x17006, "V406:Invalid video variable bitrate for CableLabs, should be constant.",
   [](const Ctx& x) { return !cableHd(x) && x.s.constant_bitrate != 1; }, nullptr},
  {0x17007, "V407:Invalid video bitrate (%d) for SD CableLabs, should be <= %d Mbps.",
   [](const Ctx& x) { return !cableHd(x) && I(x.s.bit_rate) > 3180000; },
   [](const Ctx& x) -> Args { return {I(x.s.bit_rate), 3180000}; }},
  {0x1700A, "V408:Invalid video horizontal size (%d) for SD CableLabs, should be 528 or 352.",
   [](const Ctx& x) { return !cableHd(x) && x.W != 528 && x.W != 352; }, [](const Ctx& x) -> Args { return {x.W}; }},
  {0x17003, "V409:Invalid video frame rate (%.2f fps) for PAL CableLabs, should be 25.0 fps.",
   [](const Ctx& x) { return pal(x) && !same(x.F, 25); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x1700B, "V410:Invalid video vertical size (%d) for PAL HD CableLabs, should be 1080.",
   [](const Ctx& x) { return pal(x) && cableHd(x) && x.H != 1080; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x1700B, "V411:Invalid video vertical size (%d) for PAL SD CableLabs, should be 576.",
   [](const Ctx& x) { return pal(x) && !cableHd(x) && x.H != 576; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x17003, "V412:Invalid video frame rate (%.2f fps) for NTSC CableLabs, should be 29.97 fps.",
   [](const Ctx& x) { return !pal(x) && !same(x.F, 30000.0 / 1001); }, [](const Ctx& x) -> Args { return {x.F}; }},
  {0x1700B, "V413:Invalid video vertical size (%d) for NTSC HD CableLabs, should be 1080.",
   [](const Ctx& x) { return !pal(x) && cableHd(x) && x.H != 1080; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x1700B, "V414:Invalid video vertical size (%d) for NTSC SD CableLabs, should be 480.",
   [](const Ctx& x) { return !pal(x) && !cableHd(x) && x.H != 480; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x17004, "V415:Invalid video GOP size (%d) for CableLabs, should be 15 or 12.",
   [](const Ctx& x) { return x.s.N != 15 && x.s.N != 12; }, [](const Ctx& x) -> Args { return {x.s.N}; }},
  {0x17005, "V416:Invalid video P frame distance (%d) for CableLabs, should be 3.",
   [](const Ctx& x) { return x.s.M != 3; }, [](const Ctx& x) -> Args { return {x.s.M}; }},
  {0x17008, "V417:Invalid write sequence header setting (disabled) for CableLabs, should be enabled.",
   [](const Ctx& x) { return x.s.write_sh == 0; }, nullptr},
  {0x17009, "V418:Invalid picture structure setting (%d) for CableLabs, should be 0.",
   [](const Ctx& x) { return x.s.fieldpic == 1; }, [](const Ctx& x) -> Args { return {x.s.fieldpic}; }},
};
// clang-format on

bool cableLabs(Ctx& x) { return runRules(x, kCableLabsRules); }

// Rules for HD DVD, type 25. After profile and level, the width selects a case that ties height,
// display width, aspect, pulldown flag and frame rate together. A case ends with a return of its
// own or of one of the lambdas, so no two cases run for one stream.
bool hdDvd(Ctx& x) {
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  const int W = x.W, H = x.H, D = s.display_horizontal_size, A = s.aspectratio, P = s.video_pulldown_flag;
  const double F = x.F;
  // All failures of this target share one code; only the message tells them apart.
  const int kCode = 0x19000;
  // Compared in whole hundredths, so at most one of the five flags is true. If none is, the rate
  // tests of the cases refuse the stream.
  const bool f2397 = same(F, 24000.0 / 1001), f25 = same(F, 25), f2997 = same(F, 30000.0 / 1001);
  const bool f50 = same(F, 50), f5994 = same(F, 60000.0 / 1001);
// Shortens RULE by the fixed code. It contains a return, so inside one of the lambdas it leaves
// the lambda alone, and the case has to pass the result on.
#define HR(cond, ...) RULE(cond, kCode, __VA_ARGS__)
  HR(s.profile != 4 && s.profile != 5, "V500:Invalid video profile for HD DVD, should be main or simple.");
  HR(s.level != 4 && s.level != 8, "V501:Invalid video level for HD DVD, should be high or main.");
  // Final step for the widths 960, 1440 and 1920 without pulldown. The test on P is there for 960,
  // which also comes here with pulldown set when its height is wrong; V502 has reported that
  // already.
  auto endRate = [&]() -> bool {  // R
    if (P != 0) return false;
    if (f2997 || f25) return false;
    // The accepted rates have returned above, so the rule needs no condition. The return after it
    // is reached only when checking continues.
    HR(true, "V504:Invalid frame rate, should be 29.97 or 25.0 fps.");
    return false;
  };
  // Final step for the same widths with pulldown: the flag has to be 1 or 2, and the rate before
  // pulldown 23.976 fps.
  auto endPulldown = [&]() -> bool {  // Q
    HR(P != 1 && P != 2, "V511:Invalid pulldown flag, should be %s or %s.", "3:2", "2:3");
    HR(!f2397, "V512:Invalid frame rate/pulldown combination, should be %s fps.", "23.98");
    return false;
  };
  // Final step for the other widths. The caller works out whether rate and height fit, and this
  // prints V507 if they do not.
  auto endFrameRate = [&](bool ok) -> bool {  // U
    if (ok) return false;
    HR(true, "V507:Invalid frame rate and vertical size combination.");
    return false;
  };
  // Aspect code 2 is 4:3 and code 3 is 16:9.
  const bool a23 = A == 2 || A == 3;
  switch (W) {
    case 352:
      HR(H != 240 && H != 288 && H != 480 && H != 576,
         "V515:Invalid video vertical size(%d), should be %s, %s, %s or %s.", H, "240", "288", "480", "576");
      HR(!a23, "V505:Invalid aspect ratio, should be 16:9 or 4:3.");
      // Some display widths imply one aspect. 270 for a width of 352 goes with 4:3 only, while
      // other display widths are not tested here.
      HR(D == 270 && A != 2, "V503:Invalid aspect ratio, should be %s.", "4:3");
      if (P != 0) {
        // Pulldown makes NTSC out of film, so at this width it is accepted for 480 and 240 lines
        // and refused for the others.
        if (H != 480 && H != 240) {
          HR(true, "V510:Invalid pulldown flag, should be %s.", "'None'");
        } else {
          HR(P != 1 && P != 2, "V511:Invalid pulldown flag, should be %s or %s.", "3:2", "2:3");
          HR(!f2397, "V512:Invalid frame rate/pulldown combination, should be %s fps.", "23.98");
        }
        // With pulldown the rate has been judged above, and the plain pairs of rate and height
        // below do not apply.
        return false;
      }
      // The accepted pairs without pulldown are 29.97 fps with 480 or 240 lines and 25 fps with
      // 576 or 288. The last pair is left to the final call, which reports anything that matches
      // none.
      if (f2997 && (H == 480 || H == 240)) return false;
      if (f25 && H == 576) return false;
      return endFrameRate(f25 && H == 288);
    case 480:
    case 544:
      HR(H != 480 && H != 576, "V514:Invalid video vertical size(%d), should be %s or %s.", H, "480", "576");
      HR(!a23, "V505:Invalid aspect ratio, should be 16:9 or 4:3.");
      // The narrow display widths, 405 for 544 samples and 360 for 480, are tied to 4:3 as well.
      HR(W == 544 && D == 405 && A != 2, "V503:Invalid aspect ratio, should be %s.", "4:3");
      HR(W == 480 && D == 360 && A != 2, "V503:Invalid aspect ratio, should be %s.", "4:3");
      if (P != 0) {
        // Here only 480 lines may carry a pulldown flag, as 240 is not a valid height for these
        // widths.
        if (H != 480) {
          HR(true, "V510:Invalid pulldown flag, should be %s.", "'None'");
        } else {
          HR(P != 1 && P != 2, "V511:Invalid pulldown flag, should be %s or %s.", "3:2", "2:3");
          HR(!f2397, "V512:Invalid frame rate/pulldown combination, should be %s fps.", "23.98");
        }
        return false;
      }
      if (f2997 && H == 480) return false;
      return endFrameRate(f25 && H == 576);
    case 704:
    case 720:
      HR(H != 480 && H != 576, "V508:Invalid video vertical size(%d), should be 480 or 576.", H);
      HR(!a23, "V505:Invalid aspect ratio, should be 16:9 or 4:3.");
      HR(D == 540 && A != 2, "V503:Invalid aspect ratio, should be %s.", "4:3");
      // 480 lines take the flags 1, 2, 4 and 5, the last two being the progressive forms, and
      // start from 23.976 fps.
      if (P != 0 && H == 480) {
        HR(P != 1 && P != 2 && P != 4 && P != 5, "V511:Invalid pulldown flag, should be %s or %s.",
           "3:2 (3:2p)", "2:3 (2:3p)");
        HR(!f2397, "V512:Invalid frame rate/pulldown combination, should be %s fps.", "23.98");
      }
      // 576 lines take the flags 6 and 7, the two 2:2 forms, and start from 25 fps.
      if (P != 0 && H == 576) {
        HR(P != 6 && P != 7, "V511:Invalid pulldown flag, should be %s or %s.", "2:2", "2:2p");
        HR(!f25, "V512:Invalid frame rate/pulldown combination, should be %s fps.", "25.0");
      }
      // A flag combined with any other height gets no message of its own, as V508 has already
      // refused that height.
      if (P != 0) return false;
      // These widths also accept the doubled rates: 59.94 fps with 480 lines and 50 fps with 576.
      if ((f2997 || f5994) && H == 480) return false;
      return endFrameRate((f25 || f50) && H == 576);
    case 960:
      HR(H != 1080, "V502:Invalid video vertical size(%d), should be 1080.", H);
      HR(!a23, "V505:Invalid aspect ratio, should be 16:9 or 4:3.");
      // The coded width is squeezed, so the display width tells the shape: 960 goes with 16:9 and
      // 720 with 4:3.
      HR(D == 960 && A != 3, "V503:Invalid aspect ratio, should be %s.", "16:9");
      HR(D == 720 && A != 2, "V503:Invalid aspect ratio, should be %s.", "4:3");
      // Pulldown rules run only for a correct height. All other cases go to endRate, which has
      // nothing to add when a flag is set.
      return (P != 0 && H == 1080) ? endPulldown() : endRate();
    case 1280:
      HR(H != 1080 && H != 720, "V506:Invalid video vertical size(%d), should be 1080 or 720.", H);
      HR(D == 1280 && A != 3, "V503:Invalid aspect ratio, should be %s.", "16:9");
      HR(D == 960 && A != 2, "V503:Invalid aspect ratio, should be %s.", "4:3");
      if (P != 0 && H == 720) {
        // At 720 lines the flag depends on the rate: 23.976 fps takes 4 or 5, and 25 fps takes 6
        // or 7. Any other rate fails the third rule, so no rate is reported twice.
        HR(f2397 && P != 4 && P != 5, "V511:Invalid pulldown flag, should be %s or %s.", "3:2p", "2:3p");
        HR(f25 && P != 6 && P != 7, "V511:Invalid pulldown flag, should be %s or %s.", "2:2p", "2:2p");
        HR(!f2397 && !f25, "V513:Invalid frame rate/pulldown combination, should be %s or %s fps.", "23.98",
           "25.0");
      }
      // At 1080 lines the flags are the same as for the wider pictures, 1 or 2 at 23.976 fps.
      if (P != 0 && H == 1080) {
        HR(P != 1 && P != 2, "V511:Invalid pulldown flag, should be %s or %s.", "3:2", "2:3");
        HR(!f2397, "V512:Invalid frame rate/pulldown combination, should be %s fps.", "23.98");
      }
      if (P != 0) return false;
      // At this width the height depends on the rate: 29.97 and 25 fps need 1080 lines, while
      // 59.94 and 50 fps need 720.
      if ((f2997 || f25) && H == 1080) return false;
      if (f5994 || f50) return endFrameRate(H == 720);
      // Left over are rates that fit neither height, and 29.97 or 25 fps with a height other than
      // 1080.
      HR(true, "V507:Invalid frame rate and vertical size combination.");
      return false;
    case 1440:
    case 1920:
      HR(H != 1080, "V502:Invalid video vertical size(%d), should be 1080.", H);
      // A display as wide as the picture means 16:9. The next rule takes three quarters of that
      // width, 1080 of 1440 or 1440 of 1920, as 4:3.
      HR(D == W && A != 3, "V503:Invalid aspect ratio, should be %s.", "16:9");
      HR(D == (W == 1440 ? 1080 : 1440) && A != 2, "V503:Invalid aspect ratio, should be %s.", "4:3");
      // The height is not asked again here, unlike for 960, so a wrong one still leads to the
      // pulldown or rate rules when checking continues.
      return P != 0 ? endPulldown() : endRate();
    default:
      // The sizes, aspect and rates of an unknown width have nothing to be compared with, so this
      // is the last rule for it.
      HR(true, "V509:Invalid horizontal size (%d).", W);
      return false;
  }
#undef HR
}

// Rules for Blu-ray HDMV, types 26 and 27. The width selects the colour codes, the scan type, the
// rates and the height. Some failures end the target rules even with checking continued, because
// what follows depends on the value that was wrong.
bool bd(Ctx& x) {
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  const int W = x.W, H = x.H;
  const double F = x.F;
  // As with HD DVD, one code covers the whole target.
  const int kCode = 0x19500;
#define BR(cond, ...) RULE(cond, kCode, __VA_ARGS__)
  BR(s.profile != 4, "V800:Invalid video profile for BD-HDMV, should be main.");
  BR(s.level != 4 && s.level != 8, "V801:Invalid video level for BD-HDMV, should be high or main.");
  // A group of pictures may last about one second: the rate is rounded up, so 23.976 fps allows 24
  // pictures, 29.97 allows 30 and 25 allows 25.
  const double ceilF = std::ceil(F);
  BR(s.N > ceilF, "V813:Invalid GOP length for BD-HDMV, should not exceed %d.", I(ceilF));
  // Interlaced and progressive sequences accept different rates, so each has its own text, with
  // the list of rates filled in by the branch.
  const char* kV820i = "V820:Invalid video frame rate (%.2f) for interlaced BD-HDMV sequence, should be %s.";
  const char* kV820p = "V820:Invalid video frame rate (%.2f) for progressive BD-HDMV sequence, should be %s.";
  const char* kV821 = "V821:Invalid video progressive sequence (%d) for BD-HDMV, should be %d.";
  if (W == 720) {
    BR(H != 480 && H != 576, "V804:Invalid video vertical size (%d) for BD-HDMV, should be 480 or 576.", H);
    BR(s.aspectratio != 2 && s.aspectratio != 3,
       "V806:Invalid aspect ratio for BD-HDMV, should be 16:9 or 4:3.");
    if (H == 480 || H == 576) {
      // 6 stands for SMPTE 170M and 5 for ITU-R BT.470-2 System B,G. The same number is wanted for
      // primaries, transfer and matrix, hence the single variable.
      const int want = H == 480 ? 6 : 5;
      BR(s.color_primaries != want, "V810:Invalid color primaries for BD-HDMV, should be %d.", want);
      BR(s.transfer_characteristics != want,
         "V811:Invalid transfer characteristics for BD-HDMV, should be %d.", want);
      BR(s.matrix_coefficients != want, "V812:Invalid matrix coefficients for BD-HDMV, should be %d.", want);
    }
    // Standard definition has to be interlaced here.
    if (s.prog_seq != 0) {
      // The result of fail is dropped on purpose of flow: the return below follows whether or not
      // checking continues. The same pattern is used for the scan and rate failures further down.
      c.fail(kCode, kV821, s.prog_seq, 0);
      return true;  // the target rules end here
    }
    // Needs an interlaced sequence, which the test before it has made certain.
    if (!any(F, {25, 30000.0 / 1001})) {
      c.fail(kCode, kV820i, F, "25.0 or 29.97 fps");
      return true;
    }
  } else if (W == 1280) {
    // High-definition pictures use colour code 1 in all three places, here and in the branch for
    // 1440 and 1920.
    BR(s.color_primaries != 1, "V810:Invalid color primaries BD-HDMV, should be %d.", 1);
    BR(s.transfer_characteristics != 1, "V811:Invalid transfer characteristics for BD-HDMV, should be %d.",
       1);
    BR(s.matrix_coefficients != 1, "V812:Invalid matrix coefficients for BD-HDMV, should be %d.", 1);
    // 720-line pictures must be progressive, the opposite of the branch above. The comparison is
    // with 1, so other nonzero values are refused as well.
    if (s.prog_seq != 1) {
      c.fail(kCode, kV821, s.prog_seq, 1);
      return true;
    }
    if (!any(F, {24000.0 / 1001, 24, 50, 60000.0 / 1001})) {
      c.fail(kCode, kV820p, F, "23.98, 24.0, 50.0 or 59.94 fps");
      return true;
    }
    // Runs only once scan type and rate are right, so a wrong height can go unreported until those
    // have been corrected.
    BR(H != 720, "V803:Invalid video vertical size (%d) for BD-HDMV, should be 720.", H);
    // Code 1, square samples, is accepted too, since 1280 x 720 then has the shape of 16:9.
    BR(s.aspectratio != 1 && s.aspectratio != 3, "V805:Invalid aspect ratio for BD-HDMV, should be %s.",
       "16:9");
  } else if (W == 1440 || W == 1920) {
    BR(s.color_primaries != 1, "V810:Invalid color primaries for BD-HDMV, should be %d.", 1);
    BR(s.transfer_characteristics != 1, "V811:Invalid transfer characteristics for BD-HDMV, should be %d.",
       1);
    BR(s.matrix_coefficients != 1, "V812:Invalid matrix coefficients for BD-HDMV, should be %d.", 1);
    // 1080-line pictures may be of either scan type, but the rates differ: 23.976 and 24 fps are
    // progressive, 25 and 29.97 interlaced. 25 fps with prog_seq set fails here.
    if (s.prog_seq != 0 && !any(F, {24000.0 / 1001, 24})) {
      c.fail(kCode, kV820p, F, "23.98 or 24.0 fps");
      return true;
    }
    if (s.prog_seq == 0 && !any(F, {25, 30000.0 / 1001})) {
      c.fail(kCode, kV820i, F, "25.0 or 29.97 fps");
      return true;
    }
    const int D = s.display_horizontal_size;
    // The aspect is judged only for a display width of 1920 or 1440; any other display width
    // passes without a test.
    BR((D == 1920 || D == 1440) && s.aspectratio != 1 && s.aspectratio != 3,
       "V805:Invalid aspect ratio for BD-HDMV, should be %s.", "16:9");
    BR(H != 1080, "V802:Invalid video vertical size (%d) for BD-HDMV, should be 1080.", H);
  } else {
    // None of the width branches applies, so there are no further rules for this picture.
    c.fail(kCode, "V809:Invalid horizontal size (%d) for BD-HDMV.", W);
    return true;
  }
#undef BR
  return false;
}

// The GOP rule of XDCAM: N / M - 1 must not exceed k, and M not 3.
bool xdcamGop(Ctx& x, int k) {
  Chk& c = x.c;
  const mpeg_v_settings& s = x.s;
  if (s.M < 1) return false;  // already reported; no division by zero
  // N / M is an integer division. With k = 4 and M = 3, N = 15 gives 5 - 1 = 4 and passes, as does
  // N = 17; N = 18 gives 5 and fails, and the message proposes 3 x 5 = 15. M itself may be at most
  // 3. The product is formed as a double so that it cannot overflow.
  RULE(s.M > 3 || s.N / s.M - 1 > k, 0x1800A,
       "V613:Invalid GOP structure (N=%d, M=%d) for XDCAM, should be for example N = %d, M = %d.", s.N, s.M,
       I(static_cast<double>(s.M) * (k + 1)), std::min(s.M, 3));
  return false;
}

// Splits the types 32 to 37 that reach this table: up to 34 the picture has 1080 lines, above that
// 540.
bool xdcamTall(const Ctx& x) { return x.s.video_type <= 34; }
// The buffer size must match exactly and depends on the level. 597 and 448 are also the limits
// that kLimits gives for profile 4 at levels 4 and 6.
int xdcamVbv(const Ctx& x) { return x.s.level == 4 ? 597 : 448; }

// clang-format off
const Rule kXdcamHdRules[] = {
  {0x18000, "V600:Invalid video profile for XDCAM, should be %s.",
   [](const Ctx& x) { return x.s.profile != 4; }, [](const Ctx&) -> Args { return {"main"}; }},
  {0x18001, "V601:Invalid video level for XDCAM, should be %s.",
   [](const Ctx& x) { return x.s.level != 4 && x.s.level != 6; }, [](const Ctx&) -> Args { return {"high or high1440"}; }},
  {0x18002, "V602:Invalid VBV buffer size for XDCAM, should be %d.",
   [](const Ctx& x) { return x.s.vbv_buffer_size != xdcamVbv(x); }, [](const Ctx& x) -> Args { return {xdcamVbv(x)}; }},
  {0x1800D, "V614:Invalid chroma format for XDCAM, should be %s.",
   [](const Ctx& x) { return x.s.chroma_format != 1; }, [](const Ctx&) -> Args { return {"4:2:0"}; }},
  {0x18011, "V630:Invalid aspect ratio for XDCAM, should be %s.",
   [](const Ctx& x) { return x.s.aspectratio != 3; }, [](const Ctx&) -> Args { return {"16:9"}; }},
  {0x18003, "V603:Invalid horizontal size (%d) for XDCAM, should be 1440.",
   [](const Ctx& x) { return x.W != 1440; }, [](const Ctx& x) -> Args { return {x.W}; }},
  {0x18004, "V604:Invalid display horizontal size (%d) for XDCAM, should be 1440.",
   [](const Ctx& x) { return x.s.display_horizontal_size != 1440; },
   [](const Ctx& x) -> Args { return {x.s.display_horizontal_size}; }},
  {0x18005, "V606:Invalid frame rate (%.2f fps) for XDCAM, should be %.2f, %.2f or %.2f fps.",
   [](const Ctx& x) { return !any(x.F, {24000.0 / 1001, 25, 30000.0 / 1001}); },
   [](const Ctx& x) -> Args { return {x.F, 23.976, 25.0, 29.97}; }},
  {0x18006, "V607:Invalid vertical size (%d) for XDCAM 1080, should be 1080.",
   [](const Ctx& x) { return xdcamTall(x) && x.H != 1080; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x18007, "V608:Invalid display vertical size (%d) for XDCAM 1080, should be 1080.",
   [](const Ctx& x) { return xdcamTall(x) && x.s.display_vertical_size != 1080; },
   [](const Ctx& x) -> Args { return {x.s.display_vertical_size}; }},
  {0x1800B, "V612:Invalid progressive sequence flag (%d) for XDCAM, should be %d.",
   [](const Ctx& x) { return xdcamTall(x) && x.s.prog_seq != x.s.prog_frame; },
   [](const Ctx& x) -> Args { return {x.s.prog_seq, x.s.prog_frame}; }},
  {0x18008, "V610:Invalid video vertical size (%d) for XDCAM 540, should be 540.",
   [](const Ctx& x) { return !xdcamTall(x) && x.H != 540; }, [](const Ctx& x) -> Args { return {x.H}; }},
  {0x18009, "V611:Invalid display vertical size (%d) for XDCAM 540, should be 540.",
   [](const Ctx& x) { return !xdcamTall(x) && x.s.display_vertical_size != 540; },
   [](const Ctx& x) -> Args { return {x.s.display_vertical_size}; }},
  {0x1800B, "V612:Invalid progressive sequence flag (%d) for XDCAM, should be %d.",
   [](const Ctx& x) { return !xdcamTall(x) && x.s.prog_seq != 1; }, [](const Ctx& x) -> Args { return {x.s.prog_seq, 1}; }},
  {0x1800C, "V609:Invalid top-first flag (%d) for XDCAM, should be %d.",
   [](const Ctx& x) { return x.s.topfirst == x.s.prog_seq; },
   [](const Ctx& x) -> Args { return {x.s.topfirst, !x.s.topfirst ? 1 : 0}; }},
};

// After the GOP rule.
const Rule kXdcamHdRateRules[] = {
  {0x1800E, "V615:Invalid VBR bitrate for CBR XDCAM, should be CBR.",
   [](const Ctx& x) { return (x.s.video_type == 32 || x.s.video_type == 35) && x.s.constant_bitrate != 1; }, nullptr},
  {0x1800F, "V616:Invalid CBR bitrate for VBR XDCAM, should be VBR.",
   [](const Ctx& x) { return x.s.video_type != 32 && x.s.video_type != 35 && x.s.constant_bitrate == 1; }, nullptr},
  {0x18010, "V617:Invalid bitrate (%d) for 25Mbit XDCAM, should be 25Mbit.",
   [](const Ctx& x) { return x.s.video_type == 32 && x.s.bit_rate != 25000000; },
   [](const Ctx& x) -> Args { return {I(x.s.bit_rate)}; }},
  {0x18010, "V618:Invalid bitrate (%d) for 12.5Mbit XDCAM, should be 12.5Mbit.",
   [](const Ctx& x) { return x.s.video_type == 35 && x.s.bit_rate != 12500000; },
   [](const Ctx& x) -> Args { return {I(x.s.bit_rate)}; }},
  {0x18010, "V619:Invalid bitrate (%d) for 17.5Mbit XDCAM, should be 17.5Mbit.",
   [](const Ctx& x) { return (x.s.video_type == 33 || x.s.video_type == 37) && x.s.max_bit_rate != 17500000; },
   [](const Ctx& x) -> Args { return {I(x.s.max_bit_rate)}; }},
  {0x18010, "V620:Invalid bitrate (%d) for 35Mbit XDCAM, should be 35Mbit.",
   [](const Ctx& x) { return x.s.video_type == 34 && x.s.max_bit_rate != 35000000; },
   [](const Ctx& x) -> Args { return {I(x.s.max_bit_rate)}; }},
  {0x18010, "V621:Invalid bitrate (%d) for 8.75Mbit XDCAM, should be 8.75Mbit.",
   [](const Ctx& x) { return x.s.video_type == 36 && x.s.max_bit_rate != 8750000; },
   [](const Ctx& x) -> Args { return {I(x.s.max_bit_rate)}; }},
};
// clang-format on

bool xdcamHd(Ctx& x) {
  // The || chain runs the three parts in order and ends at the first that returns true. The GOP
  // rule thus comes after the format rows and before the bit rate rows.
  return runRules(x, kXdcamHdRules) || xdcamGop(x, x.H == 720 ? 3 : 4) || runRules(x, kXdcamHdRateRules);
}

// The types coded as 4:2:2. They need profile 7 and chroma format 2, while the other types of this
// target need profile 4.
bool xdcam422(const Ctx& x) {
  const int t = x.s.video_type;
  return t == 39 || t == 40 || t == 46;
}
// The types that must be a progressive sequence. For the rest prog_seq only has to agree with
// prog_frame.
bool xdcamProgressive(const Ctx& x) {
  const int t = x.s.video_type;
  return t == 38 || t == 40 || t == 43 || t == 46;
}
// Exact buffer size by type: 448 for type 42, which is the high1440 one, 1088 for the 4:2:2 types
// and 597 for the others.
int xdcam422Vbv(const Ctx& x) { return x.s.video_type == 42 ? 448 : xdcam422(x) ? 1088 : 597; }

// clang-format off
const Rule kXdcamHd422Rules[] = {
  {0x18000, "V600:Invalid video profile for XDCAM, should be %s.",
   [](const Ctx& x) { return !xdcam422(x) && x.s.profile != 4; }, [](const Ctx&) -> Args { return {"main"}; }},
  {0x18000, "V600:Invalid video profile for XDCAM, should be %s.",
   [](const Ctx& x) { return xdcam422(x) && x.s.profile != 7; }, [](const Ctx&) -> Args { return {"4:2:2"}; }},
  {0x18001, "V601:Invalid video level for XDCAM, should be %s.",
   [](const Ctx& x) { return x.s.video_type == 42 && x.s.level != 6; }, [](const Ctx&) -> Args { return {"high1440"}; }},
  {0x18001, "V601:Invalid video level for XDCAM, should be %s.",
   [](const Ctx& x) { return x.s.video_type != 42 && x.s.level != 4; }, [](const Ctx&) -> Args { return {"high"}; }},
  {0x18002, "V602:Invalid VBV buffer size for XDCAM, should be %d.",
   [](const Ctx& x) { return x.s.vbv_buffer_size != xdcam422Vbv(x); }, [](const Ctx& x) -> Args { return {xdcam422Vbv(x)}; }},
  {0x1800D, "V614:Invalid chroma format for XDCAM, should be %s.",
   [](const Ctx& x) { return xdcam422(x) && x.s.chroma_format != 2; }, [](const Ctx&) -> Args { return {"4:2:2"}; }},
  {0x18011, "V630:Invalid aspect ratio for XDCAM, should be %s.",
   [](const Ctx& x) { return x.s.aspectratio != 3; }, [](const Ctx&) -> Args { return {"16:9"}; }},
  {0x18005, "V605:Invalid frame rate (%.2f fps) for XDCAM, should be %s.",
   [](const Ctx& x) { return (x.s.video_type == 38 || x.s.video_type == 40) && !any(x.F, {50, 60000.0 / 1001}); },
   [](const Ctx& x) -> Args { return {x.F, "50.0 or 59.94 fps"}; }},
  {0x18005, "V605:Invalid frame rate (%.2f fps) for XDCAM, should be %s.",
   [](const Ctx& x) {
     // Type 43 accepts both the normal and the doubled rates. The rows before and after it cover
     // the other types, so each type of this target meets one rate row.
     return x.s.video_type == 43 && !any(x.F, {24000.0 / 1001, 25, 30000.0 / 1001, 50, 60000.0 / 1001});
   },
   [](const Ctx& x) -> Args { return {x.F, "23.98, 25.0, 29.97, 50.0 or 59.94 fps"}; }},
  {0x18005, "V606:Invalid frame rate (%.2f fps) for XDCAM, should be %.2f, %.2f or %.2f fps.",
   [](const Ctx& x) {
     // Kept in a local because four types are compared.
     const int t = x.s.video_type;
     // These types accept the three normal rates only; 50 or 59.94 fps belongs to types 38, 40 and
     // 43.
     return (t == 39 || t == 41 || t == 42 || t == 46) && !any(x.F, {24000.0 / 1001, 25, 30000.0 / 1001});
   },
   [](const Ctx& x) -> Args { return {x.F, 23.976, 25.0, 29.97}; }},
  {0x1800B, "V612:Invalid progressive sequence flag (%d) for XDCAM, should be %d.",
   [](const Ctx& x) { return xdcamProgressive(x) && x.s.prog_seq != 1; },
   [](const Ctx& x) -> Args { return {x.s.prog_seq, 1}; }},
  {0x1800B, "V612:Invalid progressive sequence flag (%d) for XDCAM, should be %d.",
   [](const Ctx& x) { return !xdcamProgressive(x) && x.s.prog_seq != x.s.prog_frame; },
   [](const Ctx& x) -> Args { return {x.s.prog_seq, x.s.prog_frame}; }},
  {0x1800C, "V609:Invalid top-first flag (%d) for XDCAM, should be %d.",
   [](const Ctx& x) { return x.s.topfirst == x.s.prog_seq; },
   [](const Ctx& x) -> Args { return {x.s.topfirst, !x.s.topfirst ? 1 : 0}; }},
};
// clang-format on

bool xdcamHd422(Ctx& x) {
  // Stops here before the GOP rule; with checking continued the table returns false and the GOP is
  // judged as well.
  if (runRules(x, kXdcamHd422Rules)) return true;
  const int t = x.s.video_type;
  int k;
  // The types 41 to 43 allow longer groups, set by the rate and not by the height. With M = 3, k =
  // 11 makes the message propose N = 36 at 50 or 59.94 fps, and k = 5 makes it 18 at other rates;
  // the remaining types get 12 at 720 lines and 15 otherwise.
  if (t >= 41 && t <= 43)
    k = any(x.F, {50, 60000.0 / 1001}) ? 11 : 5;
  else
    k = x.H == 720 ? 3 : 4;
  return xdcamGop(x, k);
}

// Target by video type; types without a row have no target rules.
struct Target {
  // Both ends are included, so a single type is written with the same number twice.
  int first, last;
  bool (*rules)(Ctx&);
};
// The ranges do not overlap, so the order of the rows has no effect. Targets with separate type
// numbers, such as d10 with 20 to 23 and 28 to 31, take several rows that name the same function.
const Target kTargets[] = {
    {1, 1, vcd},        {3, 3, svcd},   {4, 4, dvd},       {14, 14, dvd},        {13, 13, mpeg1Dvd},
    {15, 15, mpeg1Dvd}, {8, 8, dvb},    {9, 9, microMV},   {10, 10, dvhs},       {11, 12, atsc},
    {18, 18, hdv1},     {19, 19, hdv2}, {20, 23, d10},     {28, 31, d10},        {24, 24, cableLabs},
    {25, 25, hdDvd},    {26, 27, bd},   {32, 37, xdcamHd}, {38, 43, xdcamHd422}, {46, 46, xdcamHd422},
};

// Last step of a run: finds the row for the video type and hands over to its rules, whose return
// value, true for stop, is passed on unchanged.
bool targetRules(Ctx& x) {
  const int t = x.s.video_type;
  for (const Target& target : kTargets)
    if (t >= target.first && t <= target.last) return target.rules(x);
  // A type outside all ranges, such as 0 or 2, has passed once the general rules have.
  return false;
}

}  // namespace
