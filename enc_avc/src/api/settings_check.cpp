// Settings check of the public record: profile and level rules, field consistency and the HRD model.
#include "settings_check.h"
#include "avc_control/settings_map.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <string>

#include "avc_control/avc_levels.h"
#include "avc_control/hrd_units.h"
#include "h264_settings_fields.h"

namespace {

// Indexed by the column that profile_column returns, never by a raw profile_id. The order has to
// match the six ranges of a FieldRule, because check_rules uses one column number for both the
// name and the range.
const char* const profile_names[6] = {"Baseline", "Main", "High", "High10", "High422", "High444"};

// Index into the profile columns: every unknown profile (2 included) is checked as Baseline.
int profile_column(int profile_id) {
  // Ids 3 to 6 sit one column lower than their number because id 2 has no column of its own: id 3
  // gives column 2, High. Range rules work on the column, while many later rules compare
  // profile_id directly, so the two numberings must not be mixed.
  switch (profile_id) {
    case 1:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    case 5:
      return 4;
    case 6:
      return 5;
    default:
      return 0;
  }
}

// The level checks scale every level limit by the profile's NAL factor (units of 1,000).
int nal_factor(int profile_id) { return avc_public_cpb_factor(profile_id, true); }

// Level codes hold ten times the level number, so 31 prints as 3.1 in the messages that use %.1f.
double level_print(int level) { return level / 10.0; }

// Carries the message printers, the correction flag and the error count through one check. It
// never repairs anything itself: a rule reports first, then asks correct() before writing its fix.
// The count is what finish turns into the return code, so a rule that must make the check fail has
// to report through error or table_error.
class Reporter {
 public:
  // The printers are fetched once by name. Without a lookup the three pointers stay null and
  // messages are dropped, except those of table_error, but errors are still counted and the return
  // code is unaffected.
  Reporter(callback_lookup_fn lookup, bool correct) : correct_(correct) {
    if (lookup) {
      err_ = reinterpret_cast<host_printf_fn>(lookup("err_printf"));
      wrn_ = reinterpret_cast<host_printf_fn>(lookup("wrn_printf"));
      inf_ = reinterpret_cast<host_printf_fn>(lookup("inf_printf"));
    }
  }

  bool correct() const { return correct_; }
  int errors() const { return errors_; }

  // The count goes up before print looks at the pointer, so a host without an error printer still
  // gets the failing return code.
  template <typename... A>
  void error(const char* fmt, A... a) {
    ++errors_;
    print(err_, fmt, a...);
  }
  // Messages of the table-driven checks fall back to standard output without a printer.
  template <typename... A>
  void table_error(const char* fmt, A... a) {
    ++errors_;
    // The line feed is added on standard output only. A host printer receives the bare text and
    // has to end the line itself.
    if (err_) {
      print(err_, fmt, a...);
    } else {
      // A message without arguments goes out through fputs, not printf, so a percent sign in it
      // would be printed and not read as a conversion.
      if constexpr (sizeof...(A) == 0)
        std::fputs(fmt, stdout);
      else
        std::printf(fmt, a...);
      std::fputc('\n', stdout);
    }
  }
  // Warnings leave the error count alone. A record that draws only warnings therefore ends as
  // H264_CHECK_OK, even when a correcting check has rewritten some of its fields on the way.
  template <typename... A>
  void warning(const char* fmt, A... a) {
    print(wrn_, fmt, a...);
  }
  template <typename... A>
  void info(const char* fmt, A... a) {
    print(inf_, fmt, a...);
  }
  // Uses the error printer without counting, so the closing line does not add itself to the total
  // it states.
  template <typename... A>
  void summary(const char* fmt, A... a) {
    print(err_, fmt, a...);
  }

 private:
  template <typename... A>
  static void print(host_printf_fn f, const char* fmt, A... a) {
    if (!f) return;
    // Text without arguments is handed over as data for "%s", so the host's formatter does not
    // interpret it. Messages with arguments are passed on as format strings and must match their
    // argument types exactly, since the host function is variadic.
    if constexpr (sizeof...(A) == 0)
      f("%s", fmt);
    else
      f(fmt, a...);
  }

  host_printf_fn err_ = nullptr;
  host_printf_fn wrn_ = nullptr;
  host_printf_fn inf_ = nullptr;
  bool correct_;
  int errors_ = 0;
};

// Both bounds are inclusive. The checked flag is needed because FREE has the bounds 0 and 0, which
// would otherwise read as a field that must be 0.
struct Range {
  int lo, hi;
  bool checked;
};
constexpr Range R(int lo, int hi) { return {lo, hi, true}; }
constexpr Range FREE = {0, 0, false};

// The range check's groups, run at their places in the check.
enum RangeGroup { kRangeNone, kRangeStructure, kRangeCoding, kRangeAspect, kRangeTail };

// One table row: the field's name for messages, its byte offset in the record, the group that
// decides when it is checked, and one range for each profile column.
struct FieldRule {
  const char* name;
  size_t offset;
  RangeGroup group;
  Range range[6];
};

// Expands to two initialisers, the group and the braced range list, so a single argument of the
// field table fills the last two members of FieldRule. kRangeNone matches no group that
// record_rules asks for, so such rows are skipped.
#define RNONE \
  kRangeNone, { FREE, FREE, FREE, FREE, FREE, FREE }
#define RALL(g, lo, hi) RPROF(g, R(lo, hi), R(lo, hi), R(lo, hi), R(lo, hi), R(lo, hi), R(lo, hi))
// The group word is pasted onto kRange_, so the field table can write structure, coding, aspect or
// tail. The constants below give those pasted names their enum values, and a new group needs an
// entry there as well.
#define RPROF(g, a, b, c, d, e, f) \
  kRange_##g, { a, b, c, d, e, f }
constexpr RangeGroup kRange_structure = kRangeStructure, kRange_coding = kRangeCoding,
                     kRange_aspect = kRangeAspect, kRange_tail = kRangeTail;
// Only the name, offset and range of a table entry are kept; type, count, key and help are
// dropped. Nothing here checks the type, so an entry with a checked range has to describe a 32-bit
// integer field, which is how field_at reads it.
#define RULE_ROW(f, off, type, count, key, range, help) FieldRule{#f, (off), range},
// Gaps in the record expand to nothing, so they produce no row. Offsets are taken from the table
// entries and not counted up, so leaving a gap out does not shift the fields after it.
#define RULE_GAP(m, off, bytes)
// Every field of the record with its range per profile column, in record order.
const FieldRule field_rules[] = {H264_SETTINGS_FIELDS(RULE_ROW, RULE_GAP)};
#undef RULE_ROW
#undef RULE_GAP
#undef RNONE
#undef RALL
#undef RPROF

// Returns a reference into the record, so check_rules can test a field and write its repair
// through the same name. The offset must come from a row that describes a 32-bit integer.
int32_t& field_at(h264_settings* s, size_t offset) {
  return *reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(s) + offset);
}

// Walks the whole table on each call and handles only the rows of the wanted group. That lets
// record_rules run the groups in a chosen order and leave one out by condition, although the rows
// themselves stay in record order.
void check_rules(RangeGroup group, h264_settings* s, int column, Reporter& rep) {
  const char* pname = profile_names[column];
  for (const FieldRule& rule : field_rules) {
    if (rule.group != group) continue;
    const Range& r = rule.range[column];
    if (!r.checked) continue;
    int32_t& v = field_at(s, rule.offset);
    if (v >= r.lo && v <= r.hi) continue;
    // A range with equal bounds allows a single value and gets the "must be" text; a real interval
    // gets the text that names both ends.
    if (r.lo == r.hi)
      rep.table_error("C012:H.264 Validation Error: In '%s' profile,'%s' must be %d.", pname, rule.name,
                      r.lo);
    else
      rep.table_error("C011:H.264 Validation Error: In '%s' profile, '%s' must be in the range [%d, %d].",
                      pname, rule.name, r.lo, r.hi);
    // The picture size is brought into range even by a check that only reports, because the
    // macroblock counts and the slice limit computed later start from these two fields.
    bool size_field = rule.offset == offsetof(h264_settings, def_horizontal_size) ||
                      rule.offset == offsetof(h264_settings, def_vertical_size);
    // The value is known to be outside the range here, so one comparison picks the nearer bound.
    // With a range of [0, 3], -1 becomes 0 and 7 becomes 3.
    if (rep.correct() || size_field) v = v < r.lo ? r.lo : r.hi;
  }
}

// Frame size in macroblocks, with partial ones counted as whole. With frame_mbs_mode set, each
// field's height is rounded up on its own and then doubled. So 1280x720 gives 80 x 45 = 3600 in
// frame mode but 80 x 46 = 3680 otherwise, because a field of 360 lines needs 23 rows. For
// 1920x1080 both forms give 8160.
int64_t frame_size_mbs(const h264_settings* s) {
  int64_t w = s->def_horizontal_size, h = s->def_vertical_size;
  if (s->frame_mbs_mode == 0) return ((w + 15) >> 4) * ((h + 15) >> 4);
  return (((h / 2 + 15) & ~int64_t(15)) * 2 * ((w + 15) & ~int64_t(15))) / 256;
}

bool level_defined(int level) { return avc_level_find(level) != nullptr; }

// The search range is scaled by the NAL factor like every other limit of the check.
int64_t search_range_limit(const avc_level_row& r, int factor) {
  return avc_level_scaled(r.max_vmv_r, factor);
}

// Looks for the level that fits the settings, where level_fixed fits the settings to the level.
// Every stage works out the level one property needs and, with correction, writes it only if it is
// above the current one. Later stages compare against the raised value, so the level never drops
// here, and size, rates and buffer stay untouched.
void level_auto(h264_settings* s, Reporter& rep) {
  const int nal = nal_factor(s->profile_id);
  const int64_t F = frame_size_mbs(s);

  // Frame size and rate.
  const int L = avc_level_first(
      [&](const avc_level_row& r) {
        // Size and rate have to be met by the same row. Testing them separately would accept a
        // level that allows large frames at a low rate and small frames at a high one, but not the
        // wanted pair.
        for (const avc_rate_row& row : avc_frame_rate_rows(r.level_idc))
          if (row.size_mbs >= F && row.rate >= s->frame_rate) return true;
        return false;
      },
      51);
  // Levels are compared by rank, not by the number of their code, here and in raise_for. The
  // picture buffer step at the end is the one that compares codes.
  if (avc_level_rank(L) > avc_level_rank(s->level_id)) {
    rep.table_error(
        "C024:H.264 Validation Error: Level %.1f does not allow given %s and %s. Level must be %.1f at "
        "least.",
        level_print(s->level_id), "frame_size", "frame_rate", level_print(L));
    if (rep.correct()) s->level_id = L;
  }

  // Shared step for limits that are a single number per level. The limit function receives the
  // level row and the profile's NAL factor, and the first level whose limit reaches the value is
  // the one needed.
  auto raise_for = [&](const char* name, int64_t value, int64_t (*limit)(const avc_level_row&, int)) {
    const int need = avc_level_first([&](const avc_level_row& r) { return limit(r, nal) >= value; }, 51);
    if (avc_level_rank(need) > avc_level_rank(s->level_id)) {
      rep.table_error("C022:H.264 Validation Error: Level %.1f does not allow given %s. Level must be %.1f.",
                      level_print(s->level_id), name, level_print(need));
      if (rep.correct()) s->level_id = need;
    }
  };

  raise_for("search_range", s->search_range, search_range_limit);
  // Rates and buffer size are held against the level only while the HRD is maintained, as in
  // level_fixed. pair_rules runs earlier and turns hrd_maintain on for constant bit rate when
  // correcting, so those records are covered here.
  if (s->hrd_maintain) {
    raise_for("bit_rate", s->bit_rate, avc_level_max_bit_rate);
    raise_for("max_bit_rate", s->max_bit_rate, avc_level_max_bit_rate);
    // With nonzero vbv_buffer_units the field counts bits, otherwise bytes, while the level limit
    // is in bytes. A field of 1,000,000 bits is compared as 125,000 bytes.
    int64_t buffer = s->vbv_buffer_units ? s->bit_rate_buffer_size / 8 : s->bit_rate_buffer_size;
    raise_for("bit_rate_buffer_size", buffer, avc_level_max_cpb_bytes);
  }

  // Decoded picture buffer; level codes compare numerically here.
  const int64_t need = avc_dpb_bytes(int64_t(s->def_vertical_size >> 4) * (s->def_horizontal_size >> 4),
                                     int64_t(s->b_slice_pyramid) + s->num_reference_frames);
  // The amount needed counts one picture more than num_reference_frames when the B pyramid flag is
  // 1. With 4 reference frames and the pyramid on, the level must hold 5 pictures.
  const int Ldpb = avc_level_first([&](const avc_level_row& r) { return avc_check_dpb_bytes(r) >= need; }, 0);
  if (s->level_id < Ldpb) {
    rep.error(
        "C040:H.264 Validation Error: Level must be %1.1f to allow this configuration (gop structure, "
        "num_ref_frames).",
        level_print(Ldpb));
    if (rep.correct()) s->level_id = Ldpb;
  }
}

// Keeps the given level and lowers the settings that exceed it: search range, rates, buffer, then
// frame rate or frame size, then reference frames. The order matters at the end, because the
// number of reference frames that fit depends on the picture size left by the resize.
void level_fixed(h264_settings* s, Reporter& rep) {
  const int nal = nal_factor(s->profile_id);
  // The result is dereferenced at once, so the level must have a table row. level_rules tests
  // level_defined just before the call, and another caller would have to do the same.
  const avc_level_row& lim = *avc_level_find(s->level_id);
  const double lv = level_print(s->level_id);

  int64_t limit = search_range_limit(lim, nal);
  if (s->search_range > limit) {
    rep.table_error("C018:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d.", lv,
                    "search_range", int(limit));
    if (rep.correct()) s->search_range = int32_t(limit);
  }

  if (s->hrd_maintain) {
    // Average and maximum rate share one limit. Both are cut to it separately, so an average above
    // the limit cannot survive next to a corrected maximum.
    limit = avc_level_max_bit_rate(lim, nal);
    if (s->bit_rate > limit) {
      rep.table_error("C018:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d.", lv,
                      "bit_rate", int(limit));
      if (rep.correct()) s->bit_rate = int32_t(limit);
    }
    if (s->max_bit_rate > limit) {
      rep.table_error("C018:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d.", lv,
                      "max_bit_rate", int(limit));
      if (rep.correct()) s->max_bit_rate = int32_t(limit);
    }
    limit = avc_level_max_cpb_bytes(lim, nal);
    if (s->vbv_buffer_units == 0) {
      if (s->bit_rate_buffer_size > limit) {
        rep.table_error("C018:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d.",
                        lv, "bit_rate_buffer_size", int(limit));
        if (rep.correct()) s->bit_rate_buffer_size = int32_t(limit);
      }
    } else {
      int64_t bytes = s->bit_rate_buffer_size / 8;
      if (bytes > limit) {
        rep.table_error("C018:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d.",
                        lv, "bit_rate_buffer_size", int(limit));
        if (rep.correct()) bytes = limit;
      }
      // Written back without asking for correction. Going through bytes rounds a bit count down to
      // a multiple of 8: 1,000,003 bits becomes 1,000,000 even in a check that only reports.
      s->bit_rate_buffer_size = int32_t(bytes * 8);
    }
  }

  // Frame size and rate against the level's example sizes.
  const int64_t F = frame_size_mbs(s);
  // S is the frame size the level admits. It starts as the current size and changes only where a
  // message complains about the size, so a difference from the current size further down is the
  // signal to resize.
  int64_t S = F;
  const std::vector<avc_rate_row>& rows = avc_frame_rate_rows(s->level_id);
  bool reported = false, all_reject = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    const avc_rate_row& row = rows[i];
    // Rows are read as growing sizes with falling rates, and P is the size of the row before. The
    // row with P < F <= size_mbs is the smallest that holds the frame, so its rate is the highest
    // one allowed. The first row has no predecessor and starts from 0.
    int64_t P = i ? rows[i - 1].size_mbs : 0;
    if (P < F && F <= row.size_mbs && row.rate < s->frame_rate) {
      rep.table_error(
          "C023:H.264 Validation Error: Level %.1f does not allow %s to be greater than %.2f for current "
          "resolution.",
          lv, "frame_rate", row.rate);
      if (rep.correct()) s->frame_rate = row.rate;
      reported = true;
      break;
    }
    if (i > 0) {
      // Comparing the rate with itself filters out NaN, and the clamp keeps the conversion to int
      // defined for absurd values. The rounding that follows makes 29.97 count as 30 when it is
      // compared with the row rates.
      const double fr = s->frame_rate == s->frame_rate ? std::clamp(s->frame_rate, -1e6, 1e6) : 0.0;
      int T = int(fr + 0.5);
      // The frame is larger than this row, and the rate falls between this row's rate and the one
      // before, so this row gives the largest size for that rate. With rows of 1350 macroblocks at
      // 30 fps and 1620 at 25, a frame of 3600 at 25 fps is cut to 1620.
      if (F > row.size_mbs && row.rate <= T && T < rows[i - 1].rate) {
        rep.table_error(
            "C025:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d for current "
            "framerate.",
            lv, "frame_size", row.size_mbs);
        S = row.size_mbs;
        reported = true;
        break;
      }
    }
    // One row that takes both the size and the rate is enough to accept the pair. The flag stays
    // true only if the loop finds no such row.
    if (!(F > row.size_mbs || row.rate < s->frame_rate)) all_reject = false;
  }
  // Catches records that no row admits but for which neither specific message fired. The last row
  // then supplies the limit, and size is tested before rate, so at most one error is counted here.
  if (!reported && all_reject && !rows.empty()) {
    const avc_rate_row& last = rows.back();
    if (F > last.size_mbs) {
      rep.table_error("C018:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d.", lv,
                      "frame_size", last.size_mbs);
      S = last.size_mbs;
    } else if (last.rate < s->frame_rate) {
      rep.table_error("C019:H.264 Validation Error: Level %.1f does not allow %s to be greater than %.2f.",
                      lv, "frame_rate", last.rate);
      if (rep.correct()) s->frame_rate = last.rate;
    }
  }

  // Resize to the admitted frame size, keeping the aspect ratio roughly.
  if (rep.correct() && S != frame_size_mbs(s)) {
    int64_t w = s->def_horizontal_size, h = s->def_vertical_size;
    // The width comes from the admitted macroblock count times the aspect ratio, and the height
    // from what the width leaves. Cutting 1920x1080 to 3600 macroblocks gives sqrt(1920 * 3600 /
    // 1080) = 80 columns, so 1280, and then 45 rows, so 720. With frame_mbs_mode set, rows are
    // kept in pairs: 45 / 2 * 32 = 704.
    int64_t nw = int64_t(std::sqrt(double(w * S / h))) * 16;
    if (nw < 16) nw = 16;  // at least one macroblock column for extreme aspect ratios
    int64_t nh = s->frame_mbs_mode == 0 ? (S * 16 / nw) * 16 : ((S * 16 / nw) / 2) * 32;
    // Integer division can leave no row at all for very wide pictures, so one macroblock row, or
    // one pair of rows with frame_mbs_mode set, is the least height written.
    if (nh < 16) nh = s->frame_mbs_mode == 0 ? 16 : 32;
    s->def_horizontal_size = int32_t(nw);
    s->def_vertical_size = int32_t(nh);
  }

  // Reference frames that fit the level's DPB.
  const int64_t frame_mbs = int64_t(s->def_vertical_size >> 4) * (s->def_horizontal_size >> 4);
  // A picture with a side under 16 has no whole macroblock by this count, and the question of how
  // many such frames fit would have no meaning.
  if (frame_mbs > 0) {
    const int64_t m = avc_dpb_max_refs(avc_check_dpb_bytes(lim), frame_mbs, s->b_slice_pyramid);
    if (s->num_reference_frames > m) {
      rep.error("C036:H.264 Validation Error: num_ref_frames must be in range 0..%d.", int(m));
      if (rep.correct()) s->num_reference_frames = int32_t(m);
    }
  }
}

// Checks that rate and buffer size are values the stream can carry, then that the buffer holds
// enough frames for the reordering. Calculation is in bits throughout; sizes are converted back to
// the unit of vbv_buffer_units only when they are written or printed.
void hrd_checks(h264_settings* s, Reporter& rep) {
  int64_t rate = s->bit_rate_mode == 0 ? s->bit_rate : s->max_bit_rate;
  int64_t B = s->vbv_buffer_units ? int64_t(s->bit_rate_buffer_size) : int64_t(s->bit_rate_buffer_size) * 8;
  // The units the engine rounds to and the stream carries.
  const int64_t M = hrd_carried_rate(s->bit_rate_scale, rate);
  const int64_t W = hrd_carried_size(s->cpb_size_scale, B);
  if (M != rate) {
    rep.error("C043:H.264 Validation Error: bit rate value does not match HRD model. Should be %d.", int(M));
    if (rep.correct()) {
      // The maximum always takes the carried rate. At constant rate the average is set to the same
      // value; otherwise it is only pulled down when it lies above the new maximum, so a lower
      // average is kept.
      s->max_bit_rate = int32_t(M);
      s->bit_rate = s->bit_rate_mode == 0 ? int32_t(M) : int32_t(std::min<int64_t>(s->bit_rate, M));
    }
  }
  if (W != B) {
    int64_t v = s->vbv_buffer_units ? W : W / 8;
    rep.error(
        "C044:H.264 Validation Error: bit rate buffer size value does not match HRD model. Should be %d.",
        int(v));
    if (rep.correct()) s->bit_rate_buffer_size = int32_t(v);
  }
  // Rate and buffer are read again because the two repairs above may have changed them. Using the
  // earlier copies would test the old record.
  int64_t rate2 = std::max(s->bit_rate, s->max_bit_rate);
  B = s->vbv_buffer_units ? int64_t(s->bit_rate_buffer_size) : int64_t(s->bit_rate_buffer_size) * 8;
  // Whole bits per frame, then frames; records far outside any usable range count no need.
  const double frame_bits = s->time_scale != 0 ? double(rate2) / s->time_scale * s->num_units_in_tick : 0.0;
  // Stays 0 when the time scale is 0 or the bits per frame are NaN or huge, which keeps the cast
  // defined and the product within 64 bits. As a worked case, 10,000,000 bit/s at 25 fps is
  // 400,000 bits a frame, and a reordering_delay of 3 asks for 1,200,000.
  int64_t need = 0;
  if (frame_bits == frame_bits && std::fabs(frame_bits) < 4e9)
    need = int64_t(frame_bits) * s->reordering_delay;
  // A shortfall under 1/32 of the need is forgiven. For a need of 1,200,000 bits the margin is
  // 37,500, so a buffer of 1,170,000 passes and one of 1,150,000 is reported. A buffer that
  // already holds the need gives a zero or negative difference.
  if (need - B < need / 32) need = 0;
  if (B < need) {
    rep.error(
        "C056:H.264 Validation Error: Illegal bit rate, frame rate and CPB size combination. CPB should be "
        "able to hold at least %d frames (%d bits).",
        s->reordering_delay, int(need));
    if (rep.correct()) s->bit_rate_buffer_size = int32_t(s->vbv_buffer_units ? need : need / 8);
  }
}

// Main and High at the levels whose streams are frame-coded only require progressive coding.
bool interlace_needs_progressive(int column, int level) {
  return (column == 1 || column == 2) && avc_level_frame_only(level);
}

}  // namespace

// Buffer size of a level at the plain factor of 1000, without a profile's own factor. A level that
// has no table row yields 0, which callers have to tell apart from a real size.
int64_t h264_level_buffer_bytes(int level) {
  const avc_level_row* r = avc_level_find(level);
  return r ? avc_level_max_cpb_bytes(*r, 1000) : 0;
}

// Warns when time_scale and num_units_in_tick were set to a rate that frame_rate overrides. It
// belongs before h264_normalize_settings: that call rewrites the two words to agree with
// frame_rate, after which there is no conflict left to report.
void h264_timing_warning(callback_lookup_fn lookup, const h264_settings* s) {
  // The negated comparison also turns away a NaN rate. Without a positive rate and two positive
  // words there are no two timings to compare.
  if (!s || !(s->frame_rate > 0) || s->num_units_in_tick < 1 || s->time_scale < 1) return;
  // The 27 MHz form is what the defaults derive from frame_rate: a rate set alone leaves it behind.
  if (s->time_scale == 27000000) return;
  const double q = double(s->time_scale) / s->num_units_in_tick;
  // Compared in hundredths of a frame per second, so 29.97 and 30000/1001 count as the same rate
  // and draw no warning.
  if (h264_hundredfold(s->frame_rate) == h264_hundredfold(q)) return;
  Reporter rep(lookup, false);
  rep.warning(
      "C076:H.264 Validation Warning: 'time_scale' %d and 'num_units_in_tick' %d take no effect: they give "
      "%.3f frames per second and 'frame_rate' %.3f sets the timing.",
      s->time_scale, s->num_units_in_tick, q, s->frame_rate);
}

// Brings frame_rate and the two timing words into agreement before a check. The order is fixed:
// type 16 picks its rate first, then common rates are snapped to exact fractions, and only then
// are the words tested against the rate, so they are derived from the exact value. A null record
// is ignored.
void h264_normalize_settings(h264_settings* s) {
  if (!s) return;
  if (s->video_type == 16) {
    // The 1seg rates: 15000 or 12000 over multiples of 1001.
    int best_n = 15000, best_d = 1001;
    double best = 15000.0 / 1001.0;
    // Odd k tries 12000 and even k 15000, over k / 2 times 1001, keeping the closest; k of 0 and 1
    // give a zero divisor and are skipped. For a rate of 12, k = 3 gives 12000/1001 = 11.988,
    // nearer than the starting 14.985. The loop stops as soon as the best is within 0.01.
    for (int k = 0; k <= 20 && std::fabs(best - s->frame_rate) >= 0.01; ++k) {
      int n = (k & 1) ? 12000 : 15000, d = (k >> 1) * 1001;
      if (d == 0) continue;
      double c = double(n) / d;
      if (c <= 1.43) continue;
      if (std::fabs(c - s->frame_rate) < std::fabs(best - s->frame_rate)) {
        best = c;
        best_n = n;
        best_d = d;
      }
    }
    s->time_scale = best_n;
    s->num_units_in_tick = best_d;
    // The record's own rate is replaced by the exact quotient, so the comparison of words and rate
    // further down finds them equal and leaves these two numbers standing.
    s->frame_rate = double(best_n) / best_d;
  }
  // Rates typed with two or three decimals become exact fractions. 23.976 may be written as 23.97
  // or 23.98, hence two labels for one rate. Rates that match no label pass unchanged.
  switch (h264_hundredfold(s->frame_rate)) {
    case 2397:
    case 2398:
      s->frame_rate = 24000.0 / 1001;
      break;
    case 2400:
      s->frame_rate = 24;
      break;
    case 2500:
      s->frame_rate = 25;
      break;
    case 2997:
      s->frame_rate = 30000.0 / 1001;
      break;
    case 3000:
      s->frame_rate = 30;
      break;
    case 5000:
      s->frame_rate = 50;
      break;
    case 5994:
      s->frame_rate = 60000.0 / 1001;
      break;
    case 6000:
      s->frame_rate = 60;
      break;
    default:
      break;
  }
  if (s->frame_rate > 0) {
    // A units value below 1 makes the quotient 0, which differs from a usable positive rate and so
    // forces both words to be derived again.
    double q = s->num_units_in_tick > 0 ? double(s->time_scale) / s->num_units_in_tick : 0.0;
    if (h264_hundredfold(s->frame_rate) != h264_hundredfold(q)) {
      // Above 5 fps the 27 MHz scale is used: 25 fps gives 1,080,000 units. At 5 fps and below the
      // scale shrinks with the rate, so the units stay near 2,700,000 and do not grow without
      // bound; 2 fps gives 5,400,000 over 2,700,000.
      s->time_scale = s->frame_rate > 5 ? 27000000 : int32_t(s->frame_rate * 2700000 + 0.5);
      s->num_units_in_tick = int32_t(s->time_scale / s->frame_rate + 0.5);
    }
  } else if (s->num_units_in_tick > 0) {
    s->frame_rate = double(s->time_scale) / s->num_units_in_tick;
  } else {
    // Neither the rate nor the words say anything, so the record gets 25 fps, and the words match
    // it: 27,000,000 / 1,080,000 = 25.
    s->frame_rate = 25;
    s->time_scale = 27000000;
    s->num_units_in_tick = 1080000;
  }
}

namespace {

// Device and format rules of the video types that name one (Blu-ray / AVCHD, PSP, iPod, the AVC
// intra classes, DivXPlus). Each failed rule counts one error; with correction its fix is written
// and the later rules see it.
void set_rate(h264_settings* s, double rate) {
  s->frame_rate = rate;
  s->time_scale = 27000000;
  // Rate and words are written together, so rules that read either see the same timing. For
  // 30000/1001 the units come to 900,900.
  s->num_units_in_tick = int32_t(27000000 / rate + 0.5);
}

// Index of the candidate rate nearest to the record's, and whether it is within 0.0001.
int nearest_rate(const h264_settings* s, const double* candidates, int n, bool* within) {
  int best = 0;
  double best_d = 0;
  for (int i = 0; i < n; ++i) {
    // The deviation is relative, so one tolerance suits slow and fast rates. It tells 24 from
    // 23.976, which differ by 0.001, and it is strict: 23.98 against 24000/1001 deviates by about
    // 0.00017 and is not within 0.0001.
    double d = std::fabs(s->frame_rate / candidates[i] - 1);
    if (i == 0) d = std::min(d, 100.0);
    // The strict comparison keeps the earlier candidate on a tie. The index is returned even when
    // nothing is within tolerance, so callers can use it as the rate to repair to.
    if (i == 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  *within = best_d <= 0.0001;
  return best;
}

bool sar_given(const h264_settings* s) { return s->sar_width >= 1 && s->sar_height >= 1; }

// A square-pixel (or 4:3 for 1440) size: the given SAR must be w:h, or without one the picture
// ratio must be 16:9.
bool sar_is(const h264_settings* s, int w, int h) {
  if (sar_given(s)) return s->sar_width == w && s->sar_height == h;
  return s->pic_ar_x == 16 && s->pic_ar_y == 9;
}

void set_sar(h264_settings* s, int w, int h) {
  s->sar_width = w;
  s->sar_height = h;
}

// The picture size selects one of three rule sets, for 720x480 or 720x576, 1280x720, and 1440 or
// 1920x1080, and each returns when done. Size is never changed here, so the copies of width and
// height stay valid throughout.
void device_bluray(Reporter& rep, h264_settings* s) {
  const int w = s->def_horizontal_size, h = s->def_vertical_size;
  const bool fix = rep.correct();
  if ((w == 720 && h == 480) || (w == 720 && h == 576)) {
    const bool ntsc = h == 480;
    if (s->frame_mbs_mode == 0) {
      if (ntsc)
        rep.error(
            "C300:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 "
            "for this resolution (frame_mbs_mode = H264_FRAME_MBS_OFF).");
      else
        rep.error(
            "C303:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 "
            "for this resolution (frame_mbs_mode = H264_FRAME_MBS_OFF).");
      if (fix) s->frame_mbs_mode = 1;
    }
    // These bounds are the nominal rate divided and multiplied by 1.0001, the same tolerance that
    // nearest_rate applies: 25 gives 24.9975 to 25.0025. Writing the test as a negated range also
    // reports a NaN rate.
    const double lo = ntsc ? 29.967033266703304 : 24.997500249975;
    const double hi = ntsc ? 29.973026973026975 : 25.0025;
    if (!(s->frame_rate >= lo && s->frame_rate <= hi)) {
      if (ntsc)
        rep.error(
            "C301:H.264 Validation Error: this resolution can only be encoded as 29.97 fps Blu-ray / AVCHD "
            "video.");
      else
        rep.error(
            "C304:H.264 Validation Error: this resolution can only be encoded as 25 fps Blu-ray / AVCHD "
            "video.");
      if (fix) set_rate(s, ntsc ? 30000.0 / 1001 : 25.0);
    }
    // These sizes need an explicitly given sample ratio. The picture ratio is not accepted in its
    // place, unlike in sar_is for the larger sizes, so a record with only pic_ar_x and pic_ar_y
    // set is reported.
    const int a = s->sar_width, b = s->sar_height;
    const bool ok =
        ntsc ? (a == 10 && b == 11) || (a == 40 && b == 33) : (a == 12 && b == 11) || (a == 16 && b == 11);
    if (!ok) {
      if (ntsc)
        rep.error(
            "C302:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect "
            "ratio "
            "(shall be 10:11 or 40:33).");
      else
        rep.error(
            "C305:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect "
            "ratio "
            "(shall be 12:11 or 16:11).");
      if (fix) set_sar(s, ntsc ? 10 : 12, 11);
    }
    return;
  }
  if (w == 1280 && h == 720) {
    if (s->interlace_mode != 0 || s->frame_mbs_mode != 0) {
      rep.error(
          "C306:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 1 "
          "for "
          "this resolution (frame_mbs_mode = H264_FRAME_MBS_ON).");
      if (fix) s->interlace_mode = s->frame_mbs_mode = 0;
    }
    if (!sar_is(s, 1, 1)) {
      rep.error(
          "C307:H.264 Validation Error: Blu-ray / AVCHD specifications do not allow using this aspect ratio "
          "(shall be 1:1).");
      if (fix) set_sar(s, 1, 1);
    }
    static const double rates[] = {24000.0 / 1001, 24, 50, 60000.0 / 1001};
    bool within = false;
    const int n = nearest_rate(s, rates, 4, &within);
    if (!within) {
      rep.error(
          "C308:H.264 Validation Error: this resolution can only be encoded as 23.976, 24, 50 or 59.94 fps "
          "progressive Blu-ray / AVCHD video.");
      if (fix) set_rate(s, rates[n]);
    }
    return;
  }
  if ((w == 1440 || w == 1920) && h == 1080) {
    static const double rates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001};
    bool within = false;
    // n stays meaningful even if the rate is off, because it names the rate that the repair
    // writes. The scan rules below use it: indexes 0 and 1 are the film rates, 2 and 3 are 25 and
    // 29.97.
    const int n = nearest_rate(s, rates, 4, &within);
    if (!within) {
      rep.error(
          "C309:H.264 Validation Error: this resolution can only be encoded as 23.976, 24, 25 or 29.97 fps "
          "Blu-ray / AVCHD video.");
      if (fix) set_rate(s, rates[n]);
    }
    // The two scan rules exclude each other through n: 25 and 29.97 must have frame_mbs_mode set,
    // while 23.976 and 24 must be fully progressive. Inserting a rate in the list above would
    // shift the index that divides them.
    if (n >= 2 && s->frame_mbs_mode == 0) {
      rep.error(
          "C311:H.264 Validation Error: Blu-ray / AVCHD specifications require frame_mbs_only_flag to be 0 "
          "(frame_mbs_mode = H264_FRAME_MBS_OFF) for 1920/1440x1080 at 25/29.97 fps.");
      if (fix) s->frame_mbs_mode = 1;
    }
    if (n < 2 && (s->interlace_mode != 0 || s->frame_mbs_mode != 0)) {
      rep.error(
          "C310:H.264 Validation Error: 1920/1440x1080 at 24/23.976 fps can only be encoded as progressive "
          "Blu-ray / AVCHD video.");
      if (fix) s->interlace_mode = s->frame_mbs_mode = 0;
    }
    if (w == 1440 && !sar_is(s, 4, 3)) {
      rep.error(
          "C312:H.264 Validation Error: Blu-ray / AVCHD specification does not allow using this aspect ratio "
          "(shall be 4:3).");
      if (fix) set_sar(s, 4, 3);
    }
    if (w == 1920 && !sar_is(s, 1, 1)) {
      rep.error(
          "C313:H.264 Validation Error: Blu-ray / AVCHD specification does not allow using this aspect ratio "
          "(shall be 1:1).");
      if (fix) set_sar(s, 1, 1);
    }
    return;
  }
  // No repair goes with this error, since there is no single size to choose. The record keeps its
  // size also in a correcting check.
  rep.error(
      "C314:H.264 Validation Error: it is not possible to encode this resolution to Blu-ray / AVCHD video.");
}

// The portable players' limit of 30 frames a second.
bool above_30_frames(const h264_settings* s) {
  // Both the words and frame_rate are tested, so a record fails if either one exceeds the limit.
  // Truncation to hundredths leaves a little room: 30.009 gives 3000 and passes.
  const bool words =
      s->num_units_in_tick > 0 && int64_t(double(s->time_scale) / s->num_units_in_tick * 100) > 3000;
  return words || int64_t(s->frame_rate * 100) > 3000;
}
// Writes the rate and both words, 27,000,000 / 900,000 = 30, because above_30_frames would still
// fail if one of the two sources kept its old value.
void fix_30_frames(h264_settings* s) {
  s->frame_rate = 30;
  s->time_scale = 27000000;
  s->num_units_in_tick = 900000;
}

// Bit-rate limit of a level: its rate (bit/s) times a profile's CPB factor, rounded; 0 when the
// level is undefined.
int64_t device_rate_limit(int level, int factor) {
  const avc_level_row* row = avc_level_find(level);
  return row ? avc_level_max_bit_rate(*row, factor) : 0;
}

// Fixes are written as the rules go, and later ones depend on them: the rate limit near the end
// uses the profile and level left by the first two rules.
void device_psp(Reporter& rep, h264_settings* s) {
  const bool fix = rep.correct();
  // Level 100 asks for automatic choice and has no limits of its own, so the highest permitted
  // level stands in for it. Only the local copy changes; level_id is written when a rule fails and
  // correction is on.
  int L = s->level_id == 100 ? 32 : s->level_id;
  if (s->profile_id != 0 && s->profile_id != 1) {
    rep.error("C100:H.264 Validation Error: Sony PSP only allows baseline or main profile.");
    if (fix) s->profile_id = 1;
  }
  if (L > 32) {
    rep.error("C101:H.264 Validation Error: Sony PSP only allows level up to 3.2.");
    if (fix) s->level_id = L = 32;
  }
  if (s->reordering_delay > 10) {
    rep.error("C102:H.264 Validation Error: Sony PSP only allows B-frames up to 9.");
    if (fix) s->reordering_delay = 10;
  }
  if (s->interlace_mode != 0) {
    rep.error("C103:H.264 Validation Error: Sony PSP only allows progressive mode.");
    if (fix) s->interlace_mode = 0;
  }
  const int w = s->def_horizontal_size, h = s->def_vertical_size;
  // Two larger sizes are admitted as exact pairs. Outside them width and height are judged
  // separately, so a picture too large in both directions counts two errors and each side is cut
  // on its own.
  if (!((w == 720 && h == 480) || (w == 352 && h == 480))) {
    if (w > 480) {
      rep.error(
          "C104:H.264 Validation Error: Sony PSP only allows horizontal resolution up to 480 pixel (v3.30 "
          "also "
          "includes support for 720x480 and 352x480).");
      if (fix) s->def_horizontal_size = 480;
    }
    if (h > 272) {
      rep.error(
          "C105:H.264 Validation Error: Sony PSP only allows vertical resolution up to 272 pixel (v3.30 also "
          "includes support for 720x480 and 352x480).");
      if (fix) s->def_vertical_size = 272;
    }
  }
  if (above_30_frames(s)) {
    rep.error("C106:H.264 Validation Error: Sony PSP only allows framerate up to 30.");
    if (fix) fix_30_frames(s);
  }
  if (s->num_reference_frames > 4) {
    rep.error("C107:H.264 Validation Error: Sony PSP only allows reference frames up to 4.");
    if (fix) s->num_reference_frames = 4;
  }
  if (s->bit_rate_mode != 0 && s->bit_rate_mode != 2) {
    rep.error("C108:H.264 Validation Error: Sony PSP only allows CBR or VBR.");
    if (fix) s->bit_rate_mode = 2;
  }
  // Read after the profile rule, so a repaired profile is judged by its own factor. The limit is 0
  // for a level without a table row, and the rate rules are then skipped.
  const int factor = avc_public_cpb_factor(s->profile_id, false);
  if (const int64_t limit = device_rate_limit(L, factor)) {
    if (s->bit_rate > limit) {
      rep.error("C109:H.264 Validation Error: Sony PSP only allows avg. bit_rate up to %d kBits.",
                int(limit / 1000));
      if (fix) s->bit_rate = int32_t(limit);
    }
    if (s->max_bit_rate > limit) {
      rep.error("C110:H.264 Validation Error: Sony PSP only allows max. bit_rate up to %d kBits.",
                int(limit / 1000));
      if (fix) s->max_bit_rate = int32_t(limit);
    }
  }
  if (s->b_slice_reference) {
    rep.error("C111:H.264 Validation Error: Sony PSP does not allow B-frames as reference.");
    if (fix) s->b_slice_reference = 0;
  }
  if (s->b_slice_pyramid) {
    rep.error("C112:H.264 Validation Error: Sony PSP does not allow pyramidical B-frame encoding.");
    if (fix) s->b_slice_pyramid = 0;
  }
  // Value 6 is turned into 0 without a message and without asking for correction; other nonzero
  // values are errors.
  if (s->video_pulldown_flag == 6) s->video_pulldown_flag = 0;
  if (s->video_pulldown_flag != 0) {
    rep.error("C113:H.264 Validation Error: Sony PSP does not allow pulldown mode.");
    if (fix) s->video_pulldown_flag = 0;
  }
}

// A reordering_delay of 1 stands for no B pictures. The reference and pyramid flags are cleared
// with it, so no later rule finds B options on a record that has no B pictures.
void no_b_frames(h264_settings* s) {
  s->reordering_delay = 1;
  s->use_b_slices = 0;
  s->b_slice_reference = 0;
  s->b_slice_pyramid = 0;
}

// Both iPod types: the rules they share, with each type's own codes and texts.
struct ipod_texts {
  // Filled by position from the braces in the two callers. The members share one type, so texts
  // given in the wrong order would still compile and only show up as the wrong message.
  const char *b_frames, *progressive, *rate30, *cavlc, *cbr_vbr;
};

// Between the two callers only the texts and the exact 320x240 rule differ; the VGA type does its
// own size check before calling. Both run the profile and level rules first and the rate limits
// afterwards.
void ipod_tail(Reporter& rep, h264_settings* s, const ipod_texts& t, bool check_size_320) {
  const bool fix = rep.correct();
  if (s->reordering_delay > 1 || s->use_b_slices) {
    rep.error(t.b_frames);
    if (fix) no_b_frames(s);
  }
  if (s->interlace_mode != 0) {
    rep.error(t.progressive);
    if (fix) s->interlace_mode = 0;
  }
  if (check_size_320 && (s->def_horizontal_size != 320 || s->def_vertical_size != 240)) {
    rep.error("C204:H.264 Validation Error: Apple iPod only allows framesize of 320x240 pixel.");
    if (fix) {
      s->def_horizontal_size = 320;
      s->def_vertical_size = 240;
    }
  }
  if (above_30_frames(s)) {
    rep.error(t.rate30);
    if (fix) fix_30_frames(s);
  }
  if (s->entropy_coding_mode != 0) {
    rep.error(t.cavlc);
    if (fix) s->entropy_coding_mode = 0;
  }
  if (s->bit_rate_mode != 0 && s->bit_rate_mode != 2) {
    rep.error(t.cbr_vbr);
    if (fix) s->bit_rate_mode = 2;
  }
}

void ipod_pulldown(Reporter& rep, h264_settings* s, const char* text) {
  if (s->video_pulldown_flag == 6) s->video_pulldown_flag = 0;
  if (s->video_pulldown_flag != 0) {
    rep.error(text);
    if (rep.correct()) s->video_pulldown_flag = 0;
  }
}

void device_ipod(Reporter& rep, h264_settings* s) {
  const bool fix = rep.correct();
  int L = s->level_id == 100 ? 13 : s->level_id;
  if (s->profile_id != 0) {
    rep.error("C200:H.264 Validation Error: Apple iPod only allows baseline profile.");
    if (fix) s->profile_id = 0;
  }
  if (s->level_id != 13 && s->level_id != 16 && s->level_id > 12) {
    rep.error("C201:H.264 Validation Error: Apple iPod only allows level up to 1.3.");
    if (fix) s->level_id = L = 13;
  }
  ipod_tail(rep, s,
            {"C202:H.264 Validation Error: Apple iPod does not allow B-frames.",
             "C203:H.264 Validation Error: Apple iPod only allows progressive mode.",
             "C205:H.264 Validation Error: Apple iPod only allows framerate up to 30.",
             "C206:H.264 Validation Error: Apple iPod only allows CAVLC.",
             "C207:H.264 Validation Error: Apple iPod only allows CBR or VBR."},
            true);
  // The limit is taken after the profile repair and uses the NAL factor, whereas device_psp asks
  // avc_public_cpb_factor for the other one. Without a level row the limit is 0 and both rate
  // rules are passed over.
  if (const int64_t limit = device_rate_limit(L, nal_factor(s->profile_id))) {
    if (s->bit_rate > limit) {
      rep.error("C208:H.264 Validation Error: Apple iPod only allows avg. bit_rate up to %d kBits.",
                int(limit / 1000));
      if (fix) s->bit_rate = int32_t(limit);
    }
    if (s->max_bit_rate > limit) {
      rep.error("C209:H.264 Validation Error: Apple iPod only allows max. bit_rate up to %d kBits.",
                int(limit / 1000));
      if (fix) s->max_bit_rate = int32_t(limit);
    }
  }
  ipod_pulldown(rep, s, "C210:H.264 Validation Error: Apple iPod does not allow pulldown mode.");
}

void device_ipod_vga(Reporter& rep, h264_settings* s) {
  const bool fix = rep.correct();
  const int L = s->level_id == 100 ? 30 : s->level_id;
  if (s->def_horizontal_size > 640 || s->def_vertical_size > 480) {
    rep.error("C220:H.264 Validation Error: Apple iPod only allows framesize of up to 640x480.");
    // Exceeding either side replaces both, so the result is always the full 640x480: a 320x600
    // picture is not cut to 320x480.
    if (fix) {
      s->def_horizontal_size = 640;
      s->def_vertical_size = 480;
    }
  }
  if (s->profile_id != 0) {
    rep.error("C221:H.264 Validation Error: Apple iPod only allows baseline profile.");
    if (fix) s->profile_id = 0;
  }
  if (L > 30) {
    rep.error("C222:H.264 Validation Error: Apple iPod (640x480) only allows level up to 3.0.");
    if (fix) s->level_id = 30;
  }
  ipod_tail(rep, s,
            {"C223:H.264 Validation Error: Apple iPod does not allow B frames.",
             "C224:H.264 Validation Error: Apple iPod only allows progressive mode.",
             "C225:H.264 Validation Error: Apple iPod only allows frame rate up to 30 fps.",
             "C226:H.264 Validation Error: Apple iPod only allows CAVLC.",
             "C227:H.264 Validation Error: Apple iPod only allows CBR or VBR."},
            false);
  // The rate limit here is a fixed number for the device and does not follow the level, unlike the
  // table lookup in device_ipod.
  if (s->bit_rate > 2500000) {
    rep.error(
        "C228:H.264 Validation Error: Apple iPod (640x480) only allows average bit rate up to 2.5 Mbps.");
    if (fix) s->bit_rate = 2500000;
  }
  if (s->max_bit_rate > 2500000) {
    rep.error("C229:H.264 Validation Error: Apple iPod (640x480) only allows max bit rate up to 2.5 Mbps.");
    if (fix) s->max_bit_rate = 2500000;
  }
  ipod_pulldown(rep, s, "C230:H.264 Validation Error: Apple iPod does not allow pulldown mode.");
}

// One routine serves both intra classes, with type 18 as Class 50 and the other as Class 100. They
// differ in profile, entropy coding and chroma format; the remaining rules demand the same values
// and differ only in text.
void device_avc_intra(Reporter& rep, h264_settings* s) {
  const bool c50 = s->video_type == 18;
  const bool fix = rep.correct();
  // One call states a rule: whether it fails, its two texts, the field and the value to write. The
  // condition is evaluated when the call is made, so a rule sees the repairs of the rules before
  // it.
  auto rule = [&](bool fails, const char* m50, const char* m100, int32_t* field, int value) {
    if (!fails) return;
    rep.error(c50 ? m50 : m100);
    if (fix) *field = value;
  };
  const int profile = c50 ? 4 : 5;
  rule(s->profile_id != profile, "C500:H.264 Validation Error: AVC Intra Class 50 shall use High 10 profile.",
       "C550:H.264 Validation Error: AVC Intra Class 100 shall use High 4:2:2 profile.", &s->profile_id,
       profile);
  // Field coding is changed to 2, not 0, so the record stays interlaced while giving up field
  // pictures. Progressive records, with 0, pass as they are.
  rule(s->interlace_mode == 1,
       "C501:H.264 Validation Error: AVC Intra Class 50 does not allow field based coding.",
       "C551:H.264 Validation Error: AVC Intra Class 100 does not allow field based coding.",
       &s->interlace_mode, 2);
  const int entropy = c50 ? 1 : 0;
  rule(s->entropy_coding_mode != entropy,
       "C502:H.264 Validation Error: AVC Intra Class 50 does not allow CAVLC coding.",
       "C552:H.264 Validation Error: AVC Intra Class 100 does not allow CABAC coding.",
       &s->entropy_coding_mode, entropy);
  rule(s->use_deblocking_filter != 0,
       "C503:H.264 Validation Error: AVC Intra Class 50 does not allow deblocking filter.",
       "C553:H.264 Validation Error: AVC Intra Class 100 does not allow deblocking filter.",
       &s->use_deblocking_filter, 0);
  // An interval and a frequency of 1 together make every picture an IDR picture, which is why both
  // fields are tested.
  rule(s->idr_interval != 1, "C504:H.264 Validation Error: AVC Intra Class 50 allows I frames only.",
       "C554:H.264 Validation Error: AVC Intra Class 100 allows I frames only.", &s->idr_interval, 1);
  rule(s->idr_frequency != 1, "C505:H.264 Validation Error: AVC Intra Class 50 allows IDR frames only.",
       "C555:H.264 Validation Error: AVC Intra Class 100 allows IDR frames only.", &s->idr_frequency, 1);
  for (int32_t* depth : {&s->bit_depth_luma, &s->bit_depth_chroma})
    rule(*depth != 10, "C506:H.264 Validation Error: AVC Intra Class 50 allows 10 bit depth only.",
         "C556:H.264 Validation Error: AVC Intra Class 100 allows 10 bit depth only.", depth, 10);
  rule(s->enable_intra_big != 0,
       "C507:H.264 Validation Error: AVC Intra Class 50 doesn't allow 16x16 intra prediction.",
       "C557:H.264 Validation Error: AVC Intra Class 100 doesn't allow 16x16 intra prediction.",
       &s->enable_intra_big, 0);
  rule(s->enable_intra_4x4 != 0,
       "C508:H.264 Validation Error: AVC Intra Class 50 doesn't allow 4x4 intra prediction.",
       "C558:H.264 Validation Error: AVC Intra Class 100 doesn't allow 4x4 intra prediction.",
       &s->enable_intra_4x4, 0);
  const int chroma = c50 ? 2 : 3;
  rule(s->chroma_format != chroma, "C510:H.264 Validation Error: AVC Intra Class 50 shall use 4:2:0 chroma.",
       "C560:H.264 Validation Error: AVC Intra Class 100 shall use 4:2:2 chroma.", &s->chroma_format, chroma);
  rule(s->slice_arg != 10, "C511:H.264 Validation Error: AVC Intra Class 50 shall use 10 slices per frame.",
       "C561:H.264 Validation Error: AVC Intra Class 100 shall use 10 slices per frame.", &s->slice_arg, 10);
}

bool size_in(int w, int h, std::initializer_list<std::pair<int, int>> sizes) {
  for (const auto& [a, b] : sizes)
    if (w == a && h == b) return true;
  return false;
}

// Works in two layers: rules that always apply, and limits on size and rate that depend on the
// scan and on level 4.0. The level repair writes 40, so a record with a refused level goes on to
// meet the level 4.0 limits too.
void device_divx(Reporter& rep, h264_settings* s) {
  const bool fix = rep.correct();
  const double fallback = s->video_format == 1 ? 25.0 : 30000.0 / 1001;
  // Rate in hundredths, truncated: 30000/1001 becomes 2997 and 24000/1001 becomes 2397. It is a
  // lambda and not a value because set_rate may change the rate between the interlaced rules and
  // the level 4.0 rules.
  auto R = [&] { return int64_t(s->frame_rate * 100); };
  if (s->profile_id != 1 && s->profile_id != 3) {
    rep.error("C900:H.264 Validation Error: DivXPlus only allows main and high profile.");
    if (fix) s->profile_id = 3;
  }
  if (s->level_id != 30 && s->level_id != 31 && s->level_id != 32 && s->level_id != 40) {
    rep.error("C900:H.264 Validation Error: DivXPlus only allows level 3.0, 3.1, 3.2 and 4.0.");
    if (fix) s->level_id = 40;
  }
  if (s->interlace_mode != 0) {
    const int w = s->def_horizontal_size, h = s->def_vertical_size;
    const int64_t r = R();
    // The size is judged only for 25 and 29.97 fps, the two rates that have a list. With another
    // rate the flag stays true, and the rate itself is the one thing reported.
    bool size_ok = true;
    if (r == 2500)
      size_ok = size_in(w, h, {{1920, 1080}, {1440, 1080}, {720, 576}, {704, 576}, {480, 576}, {352, 576}});
    else if (r == 2997)
      size_ok = size_in(w, h, {{1920, 1080}, {1440, 1080}, {720, 480}, {704, 480}, {640, 480}, {352, 480}});
    if (r != 2500 && r != 2997) {
      rep.error("C900:H.264 Validation Error: DivXPlus (interlaced) does not allow framerate of %.2f fps.",
                s->frame_rate);
      if (fix) set_rate(s, fallback);
    } else if (!size_ok) {
      rep.error(
          "C900:H.264 Validation Error: DivXPlus (interlaced, %.2f fps) does not allow resolution of %d x %d "
          "pixels.",
          s->frame_rate, w, h);
      // 1920x1080 appears in both size lists, so the replacement is valid at either of the two
      // rates.
      if (fix) {
        s->def_horizontal_size = 1920;
        s->def_vertical_size = 1080;
      }
    }
  }
  if (s->level_id == 40) {
    // Zero means that no size limit is known. It stays zero when the rate is refused and
    // correction is off, and the size rules are then skipped; a repaired rate sets the 1920x1080
    // limits, so the sizes are still checked.
    int max_w = 0, max_h = 0;
    const int64_t r = R();
    if (r == 5000 || r == 5994 || r == 6000) {
      max_w = 1280;
      max_h = 720;
    } else if (r == 2397 || r == 2398 || r == 2400 || r == 2500 || r == 2997 || r == 3000) {
      max_w = 1920;
      max_h = 1080;
    } else {
      rep.error("C900:H.264 Validation Error: DivXPlus (Level %.1f) does not allow frame rate of %.2f fps.",
                4.0, s->frame_rate);
      if (fix) {
        set_rate(s, fallback);
        max_w = 1920;
        max_h = 1080;
      }
    }
    if (max_w) {
      const char* text =
          "C900:H.264 Validation Error: DivXPlus (Level %1.f, %.2f fps) only allows %s of %d pixels.";
      const double lv = s->level_id / 10.0;
      struct bound {
        bool fails;
        const char* name;
        int limit;
        int32_t* field;
      };
      // The fails flags are computed while the array is built, before any field is changed. Width
      // and height each have a lower and an upper bound, and only one of a pair can fail, so one
      // repair cannot undo another.
      const bound bounds[] = {
          {s->def_horizontal_size < 320, "min picture width", 320, &s->def_horizontal_size},
          {s->def_horizontal_size > max_w, "max picture width", max_w, &s->def_horizontal_size},
          {s->def_vertical_size < 240, "min picture height", 240, &s->def_vertical_size},
          {s->def_vertical_size > max_h, "max picture height", max_h, &s->def_vertical_size},
      };
      for (const bound& b : bounds)
        if (b.fails) {
          rep.error(text, lv, s->frame_rate, b.name, b.limit);
          if (fix) *b.field = b.limit;
        }
      const char* multiple =
          "C900:H.264 Validation Error: DivXPlus (Level %1.f, %.2f fps) only allows %s to be a multiple of "
          "8.";
      for (int32_t* d : {&s->def_horizontal_size, &s->def_vertical_size})
        if (*d % 8) {
          rep.error(multiple, lv, s->frame_rate,
                    d == &s->def_horizontal_size ? "picture width" : "picture height");
          // Clearing the low three bits rounds down, so 1918 becomes 1912. Rounding down cannot
          // exceed the upper bound just applied, and the lower bounds 320 and 240 are multiples of
          // 8 themselves.
          if (fix) *d &= ~7;
        }
    }
  }
  const char* limit_text = "C900:H.264 Validation Error: DivXPlus does not allow %s to be %s %d %s.";
  // Four seconds expressed in frames, rounded: 100 at 25 fps and 120 at 29.97. It uses the rate as
  // repaired above, so the permitted length matches the rate that is kept.
  const int gop = int(s->frame_rate * 4 + 0.5);
  if (gop < s->idr_interval) {
    rep.error(limit_text, "gop length", "greater than", 4, "seconds");
    if (fix) s->idr_interval = gop;
  }
  if (s->reordering_delay > 4) {
    rep.error(limit_text, "reordering delay", "greater than", 4, "");
    if (fix) s->reordering_delay = 4;
  }
  if (s->chroma_format != 2) {
    rep.error("C900:H.264 Validation Error: DivXPlus only allows chroma format 4:2:0.");
    if (fix) s->chroma_format = 2;
  }
  if (s->hrd_maintain == 0) {
    rep.error("C900:H.264 Validation Error: DivXPlus does not allow HRD maintenance to be %s.", "off");
    if (fix) s->hrd_maintain = 1;
  }
}

// Maps the video type to its device rules. Types without a case add no rules. It runs after the
// level and structure rules, so device limits are applied to values that those have already
// settled.
void device_rules(Reporter& rep, h264_settings* s) {
  switch (s->video_type) {
    case 8:
    case 9:
    case 14:
      device_bluray(rep, s);
      break;
    case 10:
      device_psp(rep, s);
      break;
    case 13:
      device_ipod(rep, s);
      break;
    case 15:
      device_ipod_vga(rep, s);
      break;
    case 18:
    case 19:
      device_avc_intra(rep, s);
      break;
    case 22:
      device_divx(rep, s);
      break;
    default:
      break;
  }
}

// Timing repair, also without correction: the frame rate and the time scale agree.
void timing_rules(h264_settings* s) {
  // Gives the later rules one timing to work from: the HRD check and the pulldown rule read the
  // words, the level tables read frame_rate. Unlike h264_normalize_settings it snaps nothing to
  // exact fractions, and derived words always use 27 MHz.
  double q = s->num_units_in_tick > 0 ? double(s->time_scale) / s->num_units_in_tick : 0.0;
  if (s->frame_rate > 0) {
    if (h264_hundredfold(s->frame_rate) != h264_hundredfold(q)) {
      s->time_scale = 27000000;
      // Very low rates would overflow the 32-bit field, so the units are capped: 0.01 fps would
      // need 2,700,000,000 and gets 2,147,483,647.
      s->num_units_in_tick = int32_t(std::min(27000000 / s->frame_rate + 0.5, 2147483647.0));
    }
  } else if (s->num_units_in_tick < 1) {
    s->time_scale = 27000000;
    s->num_units_in_tick = 1080000;
    s->frame_rate = 25;
  } else {
    s->frame_rate = q;
  }
}

// Settings that must agree pairwise, whatever the profile.
void pair_rules(Reporter& rep, h264_settings* s) {
  // Comes before the level rules on purpose. Once hrd_maintain is on, level_rules also checks the
  // rates and the buffer, which it would skip for a constant-rate record with the flag still at 0.
  if (s->bit_rate_mode == 0 && s->hrd_maintain == 0) {
    rep.error("C062:H.264 Validation Error: hrd_maintain must be 1 for CBR encoding.");
    if (rep.correct()) s->hrd_maintain = 1;
  }

  if (s->profile_id == 0) {
    if (s->me_weighted_p_mode) {
      rep.error("C047:H.264 Validation Error: weighted prediction is not allowed for current configuration.");
      if (rep.correct()) s->me_weighted_p_mode = 0;
    }
    if (s->me_weighted_b_mode) {
      rep.error(
          "C048:H.264 Validation Error: weighted bi-prediction is not allowed for current configuration.");
      if (rep.correct()) s->me_weighted_b_mode = 0;
    }
  }
  // A delay of 1 means there are no B pictures to weight. In a correcting check a Baseline record
  // was already cleared above and is not reported again; without correction both rules can count.
  if (s->reordering_delay == 1 && s->me_weighted_b_mode) {
    rep.error(
        "C048:H.264 Validation Error: weighted bi-prediction is not allowed for current configuration.");
    if (rep.correct()) s->me_weighted_b_mode = 0;
  }

  // Type 2 derives output order from decoding order, so it cannot describe pictures that are
  // output in a different order than they are coded. Type 0 carries the order explicitly.
  if (s->reordering_delay > 1 && s->pic_order_cnt_type == 2) {
    rep.error(
        "C054:H.264 Validation Error: pic_order_cnt_type 2 is not allowed for video streams with B frames.");
    if (rep.correct()) s->pic_order_cnt_type = 0;
  }
  if (s->min_idr_interval > s->idr_interval) {
    rep.error("C050:H.264 Validation Error: min_idr_interval must be less than or equal to idr_interval.");
    if (rep.correct()) s->min_idr_interval = s->idr_interval;
  }
  if (s->min_quant > s->max_quant) {
    rep.error("C051:H.264 Validation Error: min_quant must be less than or equal to max_quant.");
    if (rep.correct()) s->min_quant = s->max_quant;
  }
  if (s->encoding_buffering > s->buffering) {
    rep.error("C060:H.264 Validation Error: encoding_buffering must be less than or equal to buffering.");
    if (rep.correct()) s->encoding_buffering = s->buffering;
  }
  // Interlaced coding needs frame_mbs_mode set. The repair has to precede the level rules, because
  // frame_size_mbs rounds the height by field or by frame depending on this flag.
  if (s->interlace_mode != 0 && s->frame_mbs_mode == 0) {
    rep.error("C057:H.264 Validation Error: Invalid interlace_mode/frame_mbs_mode combination.");
    if (rep.correct()) s->frame_mbs_mode = 1;
  }
}

// Interlace and rate rules of the 8-bit profiles.
void interlace_rate_rules(Reporter& rep, h264_settings* s, int column, const char* pname) {
  // Columns 0 to 2 are Baseline, Main and High. For the higher profiles these combinations raise
  // no error here; unread_field_rules warns about the B flags instead.
  if (column <= 2) {
    if (s->interlace_mode == 1 || s->interlace_mode == 2) {
      if (s->b_slice_reference != 0) {
        rep.table_error("C013:H.264 Validation Error: In '%s' profile, '%s' must be %d if '%s' is %d.", pname,
                        "b_slice_reference", 0, "interlace_mode", s->interlace_mode);
        if (rep.correct()) s->b_slice_reference = 0;
      }
      if (s->b_slice_pyramid != 0) {
        rep.table_error("C013:H.264 Validation Error: In '%s' profile, '%s' must be %d if '%s' is %d.", pname,
                        "b_slice_pyramid", 0, "interlace_mode", s->interlace_mode);
        if (rep.correct()) s->b_slice_pyramid = 0;
      }
    }
    if (s->bit_rate_mode == 2 && s->hrd_maintain != 0 && (s->bit_rate < 0 || s->bit_rate > s->max_bit_rate)) {
      rep.table_error("C014:H.264 Validation Error: In '%s' profile, '%s' must be in the range [0,'%s'].",
                      pname, "bit_rate", "max_bit_rate");
      // A negative average becomes 0 and one above the maximum becomes the maximum, so the repair
      // lands on the bound that was crossed.
      if (rep.correct()) s->bit_rate = s->bit_rate < 0 ? 0 : s->max_bit_rate;
    }
  }
}

// Reference frames that the GOP structure needs.
void reference_frame_rules(Reporter& rep, h264_settings* s) {
  const int64_t rd = s->reordering_delay;
  int64_t N;
  // The least number of reference frames for the structure. With a delay of 4 the pyramid needs 3
  // / 2 + 2 = 3, reference B pictures without it need 4, and plain B pictures need 2. Without B
  // pictures one is enough, and an interval under 2 needs none because no picture predicts from
  // another.
  if (s->idr_interval < 2)
    N = 0;
  else if (s->b_slice_pyramid)
    N = (rd - 1) / 2 + 2;
  else if (s->b_slice_reference)
    N = rd;
  else
    N = rd >= 2 ? 2 : 1;
  if (s->num_reference_frames < N) {
    auto clear_b = [&] {
      s->reordering_delay = 1;
      s->use_b_slices = 0;
      s->b_slice_pyramid = 0;
      s->b_slice_reference = 0;
    };
    // The chain names the feature that asks for too many frames, and one branch runs per check.
    // Reference B pictures are tried first, then the pyramid, then B pictures as a whole. Only
    // when none is in use is the GOP length itself given up.
    if (s->b_slice_reference && s->num_reference_frames < rd) {
      rep.error("C037:H.264 Validation Error: reference B frames are not allowed for current configuration.");
      if (rep.correct()) s->b_slice_pyramid = s->b_slice_reference = 0;
    } else if (s->b_slice_pyramid && s->num_reference_frames < (rd - 1) / 2 + 2) {
      rep.error("C038:H.264 Validation Error: pyramidical coding is not allowed for current configuration.");
      if (rep.correct()) s->b_slice_pyramid = s->b_slice_reference = 0;
    } else if (s->use_b_slices || rd > 1) {
      rep.error("C039:H.264 Validation Error: B frames/slices are not allowed for current configuration.");
      if (rep.correct()) clear_b();
    } else {
      rep.error(
          "C059:H.264 Validation Error: GOP length greater than 1 is not allowed for current "
          "configuration.");
      if (rep.correct()) {
        // With an interval of 1 the need computed above drops to zero, so any reference count
        // satisfies it.
        s->idr_interval = 1;
        clear_b();
      }
    }
  }
}

// The level, given or chosen, and what it asks of the rates, buffer and scan.
void level_rules(Reporter& rep, h264_settings* s, uint32_t options, int column, const char* pname) {
  // Stays true for level 100, which always asks for a choice. A stated level is kept and enforced
  // unless the caller's options ask for automatic adjustment.
  bool automatic = true;
  if (s->level_id != 100) {
    if (!level_defined(s->level_id)) {
      rep.table_error("C016:H.264 Validation Error: Level %.1f is undefined.", level_print(s->level_id));
      // Replaced before the choice below, so a corrected record takes the normal path with level
      // 3.1. Without correction the undefined level remains, and level_fixed must not be entered
      // with it.
      if (rep.correct()) s->level_id = 31;
    }
    automatic = (options & H264_CHECK_AUTO_LEVEL) != 0;
  }
  if (automatic)
    level_auto(s, rep);
  else if (level_defined(s->level_id))
    level_fixed(s, rep);

  // Follows the level step because level_fixed may have cut the rate and the buffer, and the
  // values that count are the ones left after that. Mode 1 is excluded from the HRD rules.
  if (s->bit_rate_mode != 1 && s->hrd_maintain != 0) hrd_checks(s, rep);

  // Must wait until the level is settled: a level raised by level_auto can leave the frame-only
  // range and make interlaced coding acceptable.
  if (s->interlace_mode != 0 && interlace_needs_progressive(column, s->level_id)) {
    rep.table_error("C020:H.264 Validation Error: %s must be %i for %s Level %.1f.", "interlace_mode", 0,
                    pname, level_print(s->level_id));
    if (rep.correct()) s->interlace_mode = 0;
  }
}

// Pulldown, the B pyramid's delay and the number of slices.
void structure_rules(Reporter& rep, h264_settings* s) {
  // Pulldown.
  if (s->video_pulldown_flag == 1 || s->video_pulldown_flag == 2 || s->video_pulldown_flag == 4 ||
      s->video_pulldown_flag == 5) {
    // The frame rate meant here is the one given by the timing words, which timing_rules has
    // already brought in line with frame_rate. Only rates near 30 and 60 can take these pulldown
    // modes.
    double q = s->num_units_in_tick > 0 ? double(s->time_scale) / s->num_units_in_tick : 0.0;
    int r = h264_hundredfold(q);
    if (r != 2997 && r != 3000 && r != 5994 && r != 6000) {
      rep.error(
          "C045:H.264 Validation Error: Invalid target frame_rate/pulldown combination. Must be 29.97, 30, "
          "59.94 or 60.");
      if (rep.correct()) s->video_pulldown_flag = 0;
    }
    if (s->interlace_mode == 1) {
      rep.error("C033:H.264 Validation Error: Invalid interlace/pulldown combination. Must be progressive.");
      if (rep.correct()) s->interlace_mode = 2;
    }
  }

  // Under a delay of 4 there are fewer than three B pictures between the others, too few for a
  // middle one with B pictures on both sides of it.
  if (s->reordering_delay < 4 && s->b_slice_pyramid) {
    rep.error(
        "C034:H.264 Validation Error: Invalid b_slice_pyramid/reordering_delay combination. Must be "
        "disabled.");
    if (rep.correct()) s->b_slice_pyramid = 0;
  }

  {
    int h = s->def_vertical_size;
    // A slice cannot be smaller than one macroblock row, so the row count is the limit. Interlaced
    // pictures count rows by field: a height of 720 gives 45 rows progressive, and 23 * 2 = 46
    // interlaced.
    int rows = s->interlace_mode == 0 ? (h + 15) >> 4 : ((h / 2 + 15) >> 4) * 2;  // h is clamped to 16..2304
    if (s->slice_arg > rows) {
      rep.error("C052:H.264 Validation Error: number of slices must be less or equal than %d.", rows);
      if (rep.correct()) s->slice_arg = rows;
    }
  }
}

// The HRD information, the video type and the buffer fullness.
void buffer_rules(Reporter& rep, h264_settings* s) {
  // Bit 0x1 can trigger the warning, but correction clears only 0x80 and 0x100. Nothing is counted
  // as an error, because the stream stays valid without this information.
  if (s->hrd_maintain == 0 && (s->vui_presentation & (0x1 | 0x80 | 0x100))) {
    rep.warning("C061:H.264 Validation Warning: HRD info will not be available in coded bitstream.");
    if (rep.correct()) s->vui_presentation &= ~(0x80 | 0x100);
  }
  if (s->video_type < 0 || s->video_type > 25)
    rep.warning("C031:H.264 Validation Warning: unknown video type %d.", s->video_type);

  // Buffer fullness.
  if (s->bit_rate_mode != 1 && s->hrd_maintain != 0) {
    int limit;
    const char* unit;
    if (s->vbv_buffer_units == 2) {
      // The buffer expressed as time: 4,000,000 bits at 8,000,000 bit/s last half a second, which
      // is 45,000 ticks of the 90 kHz clock. Without a positive maximum rate the limit is 0,
      // avoiding the division.
      limit =
          s->max_bit_rate > 0 ? int(double(s->bit_rate_buffer_size) * 90000.0 / s->max_bit_rate + 0.5) : 0;
      unit = "(90kHz)";
    } else if (s->vbv_buffer_units == 1) {
      limit = s->bit_rate_buffer_size;
      unit = "bits";
    } else {
      limit = 100;
      unit = "percent";
    }
    if (s->vbv_buffer_fullness < 0 || s->vbv_buffer_fullness > limit) {
      rep.error("C041:H.264 Validation Error: initial buffer fullness must be between %d and %d %s.", 0,
                limit, unit);
      // The limit rests on the buffer size and rate after hrd_checks has rounded them, so this
      // rule has to come later than the level rules.
      if (rep.correct()) s->vbv_buffer_fullness = s->vbv_buffer_fullness < 0 ? 0 : limit;
    }
    if (s->vbv_buffer_fullness_trg < 0 || s->vbv_buffer_fullness_trg > limit) {
      rep.error("C042:H.264 Validation Error: target buffer fullness must be between %d and %d %s.", 0, limit,
                unit);
      if (rep.correct()) s->vbv_buffer_fullness_trg = s->vbv_buffer_fullness_trg < 0 ? 0 : limit;
    }
  }
}

// The intra prediction modes.
void intra_mode_rules(Reporter& rep, h264_settings* s) {
  if (s->profile_id != 3 && s->profile_id != 4 && s->profile_id != 5 && s->profile_id != 6 &&
      (s->enable_intra_8x8 || s->enable_inter_8x8)) {
    rep.error("C052:H.264 Validation Error: 8x8 intra prediction is only allowed for high profile.");
    if (rep.correct()) s->enable_intra_8x8 = s->enable_inter_8x8 = 0;
  }
  // Placed after the 8x8 rule because clearing 8x8 outside the High profiles may leave no mode at
  // all. The 16x16 mode is switched on since H.264 offers it in all profiles.
  if (!s->enable_intra_big && !s->enable_intra_8x8 && !s->enable_intra_4x4) {
    rep.error("C053:H.264 Validation Error: all intra prediction modes are disabled.");
    if (rep.correct()) s->enable_intra_big = 1;
  }
}

// The lengths of the picture order count and the frame number.
void header_length_rules(Reporter& rep, h264_settings* s) {
  // POC length.
  {
    // Searches for the smallest length whose half range holds twice the reordering delay. A delay
    // of 4 needs 8, which 2^3 reaches, so 4 bits do; a delay of 5 needs 10 and takes 5 bits. If no
    // length suffices, 16 is kept.
    int n = 16;
    for (int i = 4; i <= 16; ++i)
      if ((int64_t(1) << (i - 1)) >= 2 * int64_t(s->reordering_delay)) {
        n = i;
        break;
      }
    if (s->log2_max_poc < n || s->log2_max_poc > 16) {
      rep.error(
          "C050:H.264 Validation Error: log2_max_poc should be in the range of [%d..16] for reordering delay "
          "%d.",
          n, s->reordering_delay);
      if (rep.correct()) s->log2_max_poc = std::clamp(s->log2_max_poc, n, 16);
    }
  }
  // Frame-number length.
  {
    // K is the distance between IDR pictures in frames, and the field must be long enough to
    // number them. With frequency 1 and interval 30, 2^4 is too small and 2^5 fits, so 5. Without
    // regular IDR pictures K is 65535, which gives 16.
    int64_t K = s->idr_frequency < 1 ? 65535 : int64_t(s->idr_frequency) * s->idr_interval;
    int i = 4;
    while ((int64_t(1) << i) < K && i < 16) ++i;
    if (s->log2_max_frame_num < i || s->log2_max_frame_num > 16) {
      rep.error(
          "C051:H.264 Validation Error: log2_max_frame_num should be in the range of [%d..16] for IDR "
          "frequency/interval %d/%d.",
          i, s->idr_frequency, s->idr_interval);
      if (rep.correct()) s->log2_max_frame_num = std::clamp(s->log2_max_frame_num, i, 16);
    }
  }
}

// The rules of the record, every one reported through rep.
void record_rules(Reporter& rep, h264_settings* s, uint32_t options) {
  // Taken once from the profile as given and used for the ranges, the messages and the interlace
  // rules. A device rule that changes profile_id later does not change the column of this run.
  const int column = profile_column(s->profile_id);
  const char* pname = profile_names[column];

  // Profile restrictions.
  check_rules(kRangeStructure, s, column, rep);
  check_rules(kRangeCoding, s, column, rep);
  // The aspect group applies only when no picture ratio is given. One positive value in either
  // field is enough to leave the group out.
  if (s->pic_ar_x < 1 && s->pic_ar_y < 1) check_rules(kRangeAspect, s, column, rep);
  check_rules(kRangeTail, s, column, rep);

  // The order from here on matters. Timing comes first because rate rules read it, pair rules set
  // flags that the level rules depend on, and device rules may still change the delay and the IDR
  // interval. The header lengths are derived from those two, so they are checked last.
  timing_rules(s);
  pair_rules(rep, s);
  interlace_rate_rules(rep, s, column, pname);
  reference_frame_rules(rep, s);
  level_rules(rep, s, options, column, pname);
  structure_rules(rep, s);
  buffer_rules(rep, s);
  intra_mode_rules(rep, s);
  device_rules(rep, s);
  header_length_rules(rep, s);
}

// What this encoder cannot code, refused (or repaired), and what it codes differently, said.
void engine_limit_rules(Reporter& rep, h264_settings* s) {
  // What the encoder cannot code is refused.
  // Samples of 8 or 10 bits (the intra classes 10), luma and chroma alike; monochrome, 4:2:0,
  // 4:2:2 and 4:4:4 where the profile allows them (Class 50 pictures are 4:2:0, Class 100
  // pictures 4:2:2).
  const bool intra_class = s->video_type == 18 || s->video_type == 19;
  // Profiles 4 to 6 are the ones that may exceed 8 bits; the intra classes are left to their own
  // rule, which accepts 10 only. Luma and chroma are repaired one by one first and compared
  // afterwards, so the comparison works on depths that can be coded.
  if (!intra_class && s->profile_id >= 4 && s->profile_id <= 6) {
    for (int32_t* d : {&s->bit_depth_luma, &s->bit_depth_chroma})
      if (*d != 8 && *d != 10) {
        rep.error(
            "C063:H.264 Validation Error: this encoder codes 8-bit and 10-bit samples: '%s' must be 8 or 10.",
            d == &s->bit_depth_luma ? "bit_depth_luma" : "bit_depth_chroma");
        if (rep.correct()) *d = *d > 8 ? 10 : 8;
      }
    if (s->bit_depth_chroma != s->bit_depth_luma) {
      rep.error(
          "C063:H.264 Validation Error: this encoder codes luma and chroma at one depth: 'bit_depth_chroma' "
          "must equal 'bit_depth_luma'.");
      if (rep.correct()) s->bit_depth_chroma = s->bit_depth_luma;
    }
  }
  if (intra_class) {
    for (int32_t* d : {&s->bit_depth_luma, &s->bit_depth_chroma})
      if (*d != 10) {
        rep.error("C063:H.264 Validation Error: the intra classes code 10-bit samples: '%s' must be 10.",
                  d == &s->bit_depth_luma ? "bit_depth_luma" : "bit_depth_chroma");
        if (rep.correct()) *d = 10;
      }
  }
  if (s->video_type == 18 && s->chroma_format != 2) {
    rep.error(
        "C064:H.264 Validation Error: this encoder codes 4:2:0 pictures for this video type: 'chroma_format' "
        "must be 2.");
    if (rep.correct()) s->chroma_format = 2;
  }
  if (s->video_type == 19 && s->chroma_format != 3) {
    rep.error("C064:H.264 Validation Error: Class 100 pictures are coded 4:2:2: 'chroma_format' must be 3.");
    if (rep.correct()) s->chroma_format = 3;
  }
  // Interlaced monochrome and 4:4:4 video is coded as intra-only field pictures.
  const bool mono_or_444 = s->chroma_format == 1 || s->chroma_format == 4;
  // The single interlaced combination let through is field coding with an interval of 1, that is,
  // intra pictures only. The repair goes to progressive coding and leaves the chroma format as
  // chosen.
  if (s->interlace_mode != 0 && mono_or_444 && !(s->interlace_mode == 1 && s->idr_interval == 1)) {
    rep.error(
        "C065:H.264 Validation Error: this encoder codes interlaced monochrome and 4:4:4 pictures as "
        "intra-only field pictures: 'interlace_mode' must be 0, or 1 with 'idr_interval' 1.");
    if (rep.correct()) s->interlace_mode = 0;
  }
  if (intra_class) {
    if (s->use_deblocking_filter != 0) {
      rep.error(
          "C070:H.264 Validation Error: the intra classes are coded without deblocking: "
          "'use_deblocking_filter' must be 0.");
      if (rep.correct()) s->use_deblocking_filter = 0;
    }
    if (s->idr_interval != 1 || s->idr_frequency != 1) {
      rep.error(
          "C070:H.264 Validation Error: the intra classes code IDR pictures only: 'idr_interval' and "
          "'idr_frequency' must be 1.");
      if (rep.correct()) s->idr_interval = s->idr_frequency = 1;
    }
    // Tested after the chroma repair above, so a type 19 record that has just been set to 4:2:2 is
    // held to CAVLC in the same pass.
    if (s->chroma_format == 3 && s->entropy_coding_mode != 0) {
      rep.error(
          "C070:H.264 Validation Error: 4:2:2 pictures are coded with CAVLC: 'entropy_coding_mode' must be "
          "0.");
      if (rep.correct()) s->entropy_coding_mode = 0;
    }
  }
  // Auxiliary (alpha) pictures: the alpha plane of 8-bit planar 4:2:0 input, coded beside
  // progressive 8-bit 4:2:0 pictures.
  if (s->aux_picture[0] > 3) {
    rep.error("C068:H.264 Validation Error: 'aux_picture[0]' (aux_format_idc) must be -1 to 3.");
    if (rep.correct()) s->aux_picture[0] = -1;
  }
  if (s->aux_picture[0] > 0) {
    // Counts any value other than 1, 3 and 4 as 4:2:0, so the test refuses the known other formats
    // and does not demand exactly 2.
    const bool c420 = s->chroma_format != 1 && s->chroma_format != 3 && s->chroma_format != 4;
    if (s->interlace_mode != 0 || s->bit_depth_luma != 8 || s->bit_depth_chroma != 8 || !c420 ||
        intra_class) {
      rep.error(
          "C068:H.264 Validation Error: auxiliary (alpha) pictures are coded with progressive 8-bit 4:2:0 "
          "pictures of the ordinary video types: 'aux_picture[0]' must be -1 or 0.");
      if (rep.correct()) s->aux_picture[0] = -1;
    }
  }
  // Asked again because the repair above may have switched the alpha picture off. The remaining
  // alpha fields matter only while it is still on.
  if (s->aux_picture[0] > 0) {
    if (s->aux_picture[1] != 8) {
      rep.error(
          "C068:H.264 Validation Error: the alpha plane has 8-bit samples: 'aux_picture[1]' (bit_depth_aux) "
          "must be 8.");
      if (rep.correct()) s->aux_picture[1] = 8;
    }
    if (s->aux_picture[2] != 0 && s->aux_picture[2] != 1) {
      rep.error("C068:H.264 Validation Error: 'aux_picture[2]' (alpha_incr_flag) must be 0 or 1.");
      if (rep.correct()) s->aux_picture[2] = s->aux_picture[2] != 0;
    }
    // alpha_opaque_value and alpha_transparent_value take bit_depth_aux + 1 bits.
    for (int i = 3; i < 5; ++i)
      if (s->aux_picture[i] < 0 || s->aux_picture[i] > 511) {
        rep.error("C068:H.264 Validation Error: 'aux_picture[%d]' must lie in 0..511.", i);
        if (rep.correct()) s->aux_picture[i] = std::clamp(s->aux_picture[i], 0, 511);
      }
  }
  // In 4:2:0 a chroma sample covers two luma columns, so an odd width has no whole chroma row. The
  // repair drops the last column.
  if (s->def_horizontal_size & 1) {
    rep.error("C069:H.264 Validation Error: '%s' must be a multiple of %d for 4:2:0 pictures.",
              "def_horizontal_size", 2);
    if (rep.correct()) s->def_horizontal_size &= ~1;
  }
  {
    // Fields halve the height and 4:2:0 halves it again, so 4 is the unit with frame_mbs_mode set
    // and 2 without. A height of 1082 becomes 1080 in the first case and passes in the second.
    const int unit = s->frame_mbs_mode ? 4 : 2;
    if (s->def_vertical_size % unit) {
      if (s->frame_mbs_mode)
        rep.error(
            "C069:H.264 Validation Error: '%s' must be a multiple of %d when 'frame_mbs_mode' is 1 (4:2:0 "
            "fields of even height).",
            "def_vertical_size", unit);
      else
        rep.error("C069:H.264 Validation Error: '%s' must be a multiple of %d for 4:2:0 pictures.",
                  "def_vertical_size", unit);
      if (rep.correct()) s->def_vertical_size -= s->def_vertical_size % unit;
    }
  }
  // What it codes differently is said.
  const bool high = s->profile_id >= 3;
  if (!high && s->cr_offset != s->cb_offset) {
    rep.warning(
        "C071:H.264 Validation Warning: 'cr_offset' %d is not carried outside the High profiles: Cr is coded "
        "with 'cb_offset' %d.",
        s->cr_offset, s->cb_offset);
    if (rep.correct()) s->cr_offset = s->cb_offset;
  }
  if (!high && s->seq_scaling_matrix_present_flag) {
    rep.warning(
        "C072:H.264 Validation Warning: scaling matrices need a High profile: "
        "'seq_scaling_matrix_present_flag' is ignored.");
    if (rep.correct()) s->seq_scaling_matrix_present_flag = 0;
  }
  {
    // Gathers the names of the fields that are set, so one warning covers both. Nothing is
    // repaired here, and the values stay in the record.
    std::string fields;
    auto add = [&](const char* name, int32_t v) {
      if (v) fields += fields.empty() ? std::string("'") + name + "'" : std::string(", '") + name + "'";
    };
    add("grain_mode", s->grain_mode);
    add("isolated_gops", s->isolated_gops);
    if (!fields.empty())
      rep.warning(
          "C074:H.264 Validation Warning: the film-grain mode and isolated groups are not available "
          "in this encoder: %s take no effect.",
          fields.c_str());
  }
}

// Sample depths other than 8 and 10 have no coding path: they are refused, never coded as
// something else.
void depth_rule(Reporter& rep, h264_settings* s) {
  for (int32_t* d : {&s->bit_depth_luma, &s->bit_depth_chroma})
    if (*d != 8 && *d != 10) {
      rep.error("C075:H.264 Validation Error: '%s' %d is not coded: sample depths are 8 or 10 bits.",
                d == &s->bit_depth_luma ? "bit_depth_luma" : "bit_depth_chroma", *d);
      // 10 is chosen only when the profile can carry it: 9 bits in profile 5 becomes 10, while 12
      // bits in profile 3 becomes 8. Depths below 8 become 8 in any profile.
      if (rep.correct()) *d = *d > 8 && s->profile_id >= 4 ? 10 : 8;
    }
}

// Fields the engine does not read: a value that would ask for something else is named, and a
// correcting check writes the value that says what is coded.
void unread_field_rules(Reporter& rep, h264_settings* s) {
  // This function only warns, so it cannot make a check fail. With correction it still writes
  // fields, and the record then states what will be coded while the return code may be
  // H264_CHECK_OK.
  const bool fix = rep.correct();
  if (s->use_b_slices == 0 && s->reordering_delay > 1) {
    rep.warning(
        "C076:H.264 Validation Warning: 'use_b_slices' 0 takes no effect: 'reordering_delay' %d decides the "
        "B "
        "pictures.",
        s->reordering_delay);
    if (fix) s->use_b_slices = 1;
  }
  // The 8-bit profiles refuse reference B pictures with interlace (C013); the others pass the
  // record's rules, but interlaced B pictures are never references here.
  if (s->interlace_mode != 0 && profile_column(s->profile_id) > 2 &&
      (s->b_slice_reference != 0 || s->b_slice_pyramid != 0)) {
    rep.warning(
        "C076:H.264 Validation Warning: 'b_slice_reference' %d and 'b_slice_pyramid' %d take no effect with "
        "'interlace_mode' %d: interlaced B pictures are not references.",
        s->b_slice_reference, s->b_slice_pyramid, s->interlace_mode);
    if (fix) s->b_slice_reference = s->b_slice_pyramid = 0;
  }
  // Comes after the interlace case, which clears both flags when correcting, so a pyramid already
  // dropped there does not draw a second warning.
  if (s->b_slice_pyramid != 0 && s->b_slice_reference == 0) {
    rep.warning(
        "C076:H.264 Validation Warning: 'b_slice_pyramid' %d takes no effect without 'b_slice_reference' 1.",
        s->b_slice_pyramid);
    if (fix) s->b_slice_pyramid = 0;
  }
  if (s->slice_mode != 0 && s->slice_mode != 1) {
    rep.warning(
        "C076:H.264 Validation Warning: 'slice_mode' %d takes no effect: 'slice_arg' is the number of "
        "slices.",
        s->slice_mode);
    if (fix) s->slice_mode = 1;
  }
  if (s->me_weighted_b_mode != 0) {
    rep.warning(
        "C076:H.264 Validation Warning: 'me_weighted_b_mode' %d takes no effect: B pictures use the default "
        "weights.",
        s->me_weighted_b_mode);
    if (fix) s->me_weighted_b_mode = 0;
  }
  if (s->vcsd_sensibility != 50) {
    rep.warning(
        "C076:H.264 Validation Warning: 'vcsd_sensibility' %d takes no effect: scene cuts are found with one "
        "fixed threshold.",
        s->vcsd_sensibility);
    if (fix) s->vcsd_sensibility = 50;
  }
  if (s->low_delay != 0) {
    rep.warning("C076:H.264 Validation Warning: 'low_delay' %d takes no effect.", s->low_delay);
    if (fix) s->low_delay = 0;
  }
  // The stream carries four bits of each HRD scale; 0 lets the encoder choose.
  for (int32_t* scale : {&s->bit_rate_scale, &s->cpb_size_scale})
    if (const int used = hrd_scale_carried(*scale); used != *scale) {
      rep.warning("C076:H.264 Validation Warning: '%s' %d takes no effect: the stream carries %d.",
                  scale == &s->bit_rate_scale ? "bit_rate_scale" : "cpb_size_scale", *scale, used);
      if (fix) *scale = used;
    }
  if (s->pic_order_cnt_type == 1) {
    // The type that replaces 1: type 2 for video type 16 when there are no B pictures, where
    // output order equals coding order, and type 0 for the rest. The warning and the repair use
    // the same value.
    const int coded = s->video_type == 16 && s->reordering_delay <= 1 ? 2 : 0;
    rep.warning(
        "C076:H.264 Validation Warning: 'pic_order_cnt_type' 1 is not coded: the stream carries picture "
        "order "
        "counts of type %d.",
        coded);
    if (fix) s->pic_order_cnt_type = coded;
  }
}

// Turns the count into the return code. With correction on, a counted error yields
// H264_CHECK_CORRECTED, whichever rule it came from. Warnings play no part, so a record with
// warnings alone returns before the summary is printed.
int finish(Reporter& rep) {
  if (rep.errors() == 0) return H264_CHECK_OK;
  rep.summary("C001:H.264 Validation Check: %d error(s) found.", rep.errors());
  if (!rep.correct()) return H264_CHECK_ERRORS;
  rep.info("C002:H.264 Validation Check: parameters have been adjusted.");
  return H264_CHECK_CORRECTED;
}

}  // namespace

// Runs the rules of the record alone: profile, level, HRD and device limits. It does not ask
// whether this encoder can code the result; h264_check_record does. The record may be written even
// without H264_CHECK_CORRECT, since size limits and timing repair apply to it regardless.
int h264_check_settings(callback_lookup_fn lookup, h264_settings* s, uint32_t options) {
  Reporter rep(lookup, (options & H264_CHECK_CORRECT) != 0);
  if (!s) {
    rep.summary("C000:H.264 Validation Check: No settings given.");
    return H264_CHECK_ERRORS;
  }
  record_rules(rep, s, options);
  return finish(rep);
}

// The fuller check: the record's rules first, then what this encoder can code. The stages share
// one Reporter, so their errors add up to one count and one summary, and in a correcting check
// each stage works on what the one before left behind.
int h264_check_record(callback_lookup_fn lookup, h264_settings* s, uint32_t options) {
  Reporter rep(lookup, (options & H264_CHECK_CORRECT) != 0);
  if (!s) {
    rep.summary("C000:H.264 Validation Check: No settings given.");
    return H264_CHECK_ERRORS;
  }
  record_rules(rep, s, options);
  // Depths are settled before the encoder's other limits, which test them for the alpha picture
  // and for equal luma and chroma. The warnings about unread fields come last, so they describe
  // the record in its final state.
  depth_rule(rep, s);
  engine_limit_rules(rep, s);
  unread_field_rules(rep, s);
  return finish(rep);
}
