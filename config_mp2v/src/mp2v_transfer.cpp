// The "MP2V Settings" key table and the module's load and save of settings files.
#include "mp2v_settings.h"

#include "config_common/cfg_file.h"
#include "config_common/import_lib.h"
#include "config_common/module_info.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <strings.h>

const char kMp2vSection[] = "MP2V Settings";

// Each key is the field's own name turned into a string, so renaming a field also renames its key
// in settings files. Gaps expand to nothing and get no key.
#define MP2V_KEY_ROW(f, off, type, count) Mp2vKey{#f, #type, (off), (count)},
#define MP2V_KEY_GAP(m, off, bytes)
// M must stand before motion_data in the field list, because transferKeys sizes the motion rows by
// the M it has just loaded.
const Mp2vKey kMp2vKeys[kMp2vKeyCount] = {MP2V_SETTINGS_FIELDS(MP2V_KEY_ROW, MP2V_KEY_GAP)};
#undef MP2V_KEY_ROW
#undef MP2V_KEY_GAP

#define MP2V_COLUMN_NAME(c) #c,
const char* const kMp2vMotionColumns[8] = {MP2V_MOTION_COLUMNS(MP2V_COLUMN_NAME)};
#undef MP2V_COLUMN_NAME

// Types 0, 1, 13 and 15 count as MPEG-1, and so does a negative type, because the first test has
// no lower bound.
bool mp2vIsMpeg1(int t) { return t < 2 || t == 13 || t == 15; }

// Code 0 and codes outside 0 .. 8 give a rate of 0, so a caller that divides by the result must
// test it first.
double mp2vTableRate(int code) {
  static const double kRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  return code >= 0 && code <= 8 ? kRates[code] : 0;
}

namespace {

// Only Loaded means that the caller's record was written; after NoContent or Refused it is as it
// was.
enum class LoadOutcome { Loaded, NoContent, Refused };

// Moves every key of the table between list and record. Returns the OR of the key results.
int transferKeys(CfgNode* list, const char* mode, mpeg_v_settings* s, CfgIssues* issues, int* found) {
  bool load = strcmp(mode, "load") == 0;
  unsigned char* base = reinterpret_cast<unsigned char*>(s);
  int result = 0;
  if (found) *found = 0;
  for (const Mp2vKey& k : kMp2vKeys) {
    int r;
    // A count of 0 in the table marks motion_data, whose length depends on M.
    if (k.count == 0) {
      // motion_data: M rows of 8, with the M the record holds now (on load, the one just read).
      int m = s->M;
      if (m < 1 || m > 8) {
        r = 0;
        if (load) {
          // A bad M is held against the file only if the file itself sets it; otherwise it was
          // already in the record.
          if (issues && cfgFindValue(list, kMp2vSection, "M"))
            issues->add("M = " + std::to_string(m) + " is outside 1 .. 8");
          // With M unusable no row is read. The key's presence alone decides whether it counts as
          // found or missing.
          r = cfgFindValue(list, kMp2vSection, k.key) ? 0 : 1;
        } else if (m > 8) {
          // The record has room for 8 rows only.
          int count = 64;
          r = cfgTransferValue(list, mode, kMp2vSection, k.key, k.type, base + k.offset, &count);
        }
      } else {
        // M = 3 moves 3 x 8 = 24 values.
        int count = m * 8;
        r = cfgTransferValue(list, mode, kMp2vSection, k.key, k.type, base + k.offset, &count);
        // count goes in as at most 64, so a larger number here can only have been set by the call.
        if (load && r == 0 && count > 64 && issues)
          issues->add("motion_data holds " + std::to_string(count) + " values, at most 64 fit");
      }
    } else {
      // The table is const, so the call gets a copy of the count; single values pass null instead.
      int count = k.count;
      r = cfgTransferValue(list, mode, kMp2vSection, k.key, k.type, base + k.offset,
                           k.count > 1 ? &count : nullptr, issues);
    }
    if (r == 0 && found) ++*found;
    // A failing key does not stop the loop: the remaining keys are still moved, and the nonzero
    // result survives in the OR.
    result |= r;
  }
  return result;
}

// Reads the file, moves its keys into a scratch record and copies that back only if no issue was
// noted. *result gets the OR from transferKeys, so a Loaded file can still carry a nonzero result
// for missing keys.
LoadOutcome loadFile(const char* path, mpeg_v_settings* settings, int* result) {
  CfgIssues issues;
  CfgNode* list = cfgReadFile(path, &issues);
  if (cfgIsEmptyList(list)) {
    cfgFreeList(list);
    return LoadOutcome::NoContent;
  }
  // Everything lands in a copy first: a refused file changes nothing.
  mpeg_v_settings scratch;
  // Starting from the current settings lets keys that the file lacks keep their present values.
  memcpy(&scratch, settings, sizeof scratch);
  int found = 0;
  *result = 0;
  if (issues.count == 0 && !cfgHasSection(list, kMp2vSection))
    issues.add(std::string("no [") + kMp2vSection + "] section");
  if (issues.count == 0) {
    *result = transferKeys(list, "load", &scratch, &issues, &found);
    // A file that has the section but none of its known keys is refused, not loaded as a file with
    // no changes.
    if (issues.count == 0 && found == 0) issues.add(std::string("no key of [") + kMp2vSection + "]");
  }
  cfgFreeList(list);
  if (issues.count) {
    configDebugOutput(
        ("MPEG-1/2 video settings: " + std::string(path) + " refused: " + issues.first).c_str());
    return LoadOutcome::Refused;
  }
  memcpy(settings, &scratch, sizeof scratch);
  return LoadOutcome::Loaded;
}

// Finds the last dot of the whole path: "/a.b/file" gives ".b/file", which matches no known
// extension. A path without a dot gives null.
const char* extensionOf(const char* path) { return strrchr(path, '.'); }

bool isSettingsExtension(const char* ext) {
  return ext && (strcasecmp(ext, ".cfg") == 0 || strcasecmp(ext, ".ini") == 0);
}

}  // namespace

// Works directly on the caller's record, with no scratch copy, so on load the values moved before
// a bad key stay in place.
int MP2VTransferList(const char* mode, CfgNode* list, mpeg_v_settings* settings, CfgIssues* issues) {
  if (!mode || !list || !settings) return 1;
  return transferKeys(list, mode, settings, issues, nullptr);
}

// Unlike MP2VLoadSettingsFile, a load through here returns nonzero when a key is missing, even
// though the values that were found have been applied.
int MP2VTransferSettings(const char* mode, const char* path, mpeg_v_settings* settings) {
  if (!mode || !path || !settings) return 1;
  if (strcmp(mode, "load") == 0) {
    int result = 1;
    return loadFile(path, settings, &result) == LoadOutcome::Loaded ? result : 1;
  }
  if (strcmp(mode, "save") != 0) return 1;
  CfgIssues issues;
  // Saving starts from the file's present list and sets the keys in it, so what else the list
  // holds is written back with them.
  CfgNode* list = cfgReadFile(path, &issues);
  if (issues.count) {
    // Writing back would cut the file's overlong lines.
    configDebugOutput(
        ("MPEG-1/2 video settings: " + std::string(path) + " not saved: " + issues.first).c_str());
    cfgFreeList(list);
    return 1;
  }
  int result = transferKeys(list, "save", settings, nullptr, nullptr);
  if (cfgWriteFile(list, path, 1, &issues) != 0) {
    configDebugOutput(("MPEG-1/2 video settings: " + issues.first).c_str());
    return 1;
  }
  return result;
}

// Turns rounded decimal rates into exact fractions by their first two decimals: 23.976 x 100 is
// cut to 2397 and becomes 24000/1001, while 24 gives 2400 and stays.
void MP2VSnapFrameRate(mpeg_v_settings* s) {
  double scaled = s->frame_rate * 100;
  // The negated comparison also catches NaN, which fails every comparison; casting such a value to
  // int would be undefined.
  if (!(std::fabs(scaled) < 2147483647.0)) return;
  int r = static_cast<int>(scaled);
  if (r == 2397 || r == 2398)
    s->frame_rate = 24000.0 / 1001;
  else if (r == 2997)
    s->frame_rate = 30000.0 / 1001;
  else if (r == 5994)
    s->frame_rate = 60000.0 / 1001;
}

int MP2VLoadSettingsFile(mpeg_v_settings* settings, const char* path) {
  if (!settings || !path || !isSettingsExtension(extensionOf(path))) return 1;
  int result = 1;
  if (loadFile(path, settings, &result) != LoadOutcome::Loaded) return 1;
  MP2VSnapFrameRate(settings);
  return 0;  // keys missing from a file with content do not fail the load
}

// Fills the settings from the description of an existing stream. Nothing is written before the
// description has succeeded, so a failed import leaves the settings alone.
int MP2VImportStreamInfo(mpeg_v_settings* settings, const char* path) {
  if (!settings || !path) return 1;
  ImportLib imp;
  auto* info = new mpeg_stream_info;
  if (importLibDescribe(&imp, path, info) != 0 || info->i32(36) == 0) {
    importLibClose(&imp);
    delete info;
    return 1;
  }
  const mpeg_stream_info& in = *info;
  mpeg_v_settings& s = *settings;
  s.video_type = in.i32(3304);
  s.def_horizontal_size = in.i32(44);
  s.def_vertical_size = in.i32(48);
  s.video_format = in.i32(416);
  // Kept apart because the pulldown branch may replace s.frame_rate_code, while the time code
  // below needs the stream's own code.
  const int stream_rate_code = in.i32(376);
  s.frame_rate_code = stream_rate_code;
  s.vbv_buffer_size = in.i32(384);
  if (in.i32(52) != 0) {
    const int prog_seq = in.i32(396);
    if (in.dbl(72) != in.dbl(64)) {
      // A pulldown stream: its coded rate differs from its display rate.
      if (s.frame_rate_code == 6) {
        s.video_pulldown_flag = 6 + (prog_seq != 0);
      } else {
        // This gives 4 or 5 for a progressive sequence and 1 or 2 otherwise, never 3. The next
        // line then puts the film rate in place: display code 5 or 8 becomes 2 (24 fps), other
        // codes become 1 (24000/1001).
        s.video_pulldown_flag = prog_seq != 0 ? 4 + (in.i32(232) != 0) : 1 + (in.i32(200) != 0);
        s.frame_rate_code = (s.frame_rate_code == 5 || s.frame_rate_code == 8) ? 2 : 1;
      }
    }
    s.profile = in.i32(344);
    s.level = in.i32(348);
    s.chroma_format = in.i32(400);
    if (s.chroma_format == 2) s.profile = 7;
    s.dc_prec = in.i32(492);
    s.fieldpic = in.i32(496) != 3 ? 1 : 0;
    s.prog_seq = prog_seq;
    s.prog_frame = in.i32(524);
    s.topfirst = in.i32(500);
    for (int i = 0; i < 3; ++i) {
      s.intravlc_tab[i] = in.i32(512);
      s.frame_pred_dct_tab[i] = in.i32(504);
      s.qscale_tab[i] = in.i32(1668);
      s.altscan_tab[i] = in.i32(1672);
    }
    if (in.i32(1680) != 0 && in.i32(420) != 0) {
      // A code outside 1 .. hi is replaced by 2: with hi = 7, a 9 becomes 2 and a 5 stays.
      auto code = [](int v, int hi) { return v >= 1 && v <= hi ? v : 2; };
      s.write_sde = 1;
      s.color_primaries = code(in.i32(424), 7);
      s.transfer_characteristics = code(in.i32(428), 8);
      s.matrix_coefficients = code(in.i32(432), 7);
      s.video_format = in.i32(416);
      s.display_horizontal_size = in.i32(436);
      s.display_vertical_size = in.i32(440);
    } else {
      s.write_sde = 0;
    }
    if (in.i32(1684) != 0) {
      s.write_pde = 1;
      if (in.i32(1676) != 0) {
        s.frame_centre_horizontal_offset = in.i32(552);
        s.frame_centre_vertical_offset = in.i32(564);
      }
    } else {
      s.write_pde = 0;
    }
  }
  s.aspectratio = in.i32(372);
  s.N = std::max(1, in.i32(364));
  // M counts the motion_data rows in use: the record has eight.
  s.M = std::clamp(in.i32(360), 1, 8);
  s.min_N = s.M;
  // The value 0xFFFF selects variable rate. The average is then held to 80% of the maximum: a
  // maximum of 10000000 cuts an average of 9000000 to 8000000.
  if (in.i32(456) == 0xFFFF) {
    s.max_bit_rate = in.dbl(56);
    s.constant_bitrate = 0;
    // Packed fields: compare copies, never references.
    const double avg = s.avg_bit_rate, cap = 0.8 * s.max_bit_rate;
    s.avg_bit_rate = avg < cap ? avg : cap;
    // Must read the average after it was lowered, or the minimum could end up above it.
    const double low = s.min_bit_rate, now = s.avg_bit_rate;
    s.min_bit_rate = low < now ? low : now;
    s.fixed_vbv_delay = 1;
  } else {
    s.bit_rate = in.dbl(56);
    s.constant_bitrate = 1;
    s.fixed_vbv_delay = 0;
  }
  // Widening to 64 bits before the first multiplication keeps large fields from overflowing.
  // Values 1, 0 and 10 give 3610 seconds.
  const int64_t t = (static_cast<int64_t>(in.i32(604)) * 60 + in.i32(608)) * 60 + in.i32(612);
  double frames = stream_rate_code == 5 && in.i32(600) == 0 ? static_cast<double>(t) * 30
                                                            : std::ceil(in.dbl(64) * static_cast<double>(t));
  frames += in.i32(616);
  // Time codes of a damaged stream stay inside the field's range.
  s.tc0 = static_cast<int32_t>(std::clamp(frames, -2147483648.0, 2147483647.0));
  s.drop_frame_tc = in.i32(600);
  s.constrparms = in.i32(388);
  // Set but never cleared here, so a value already in the settings survives; the two matrix flags
  // below behave the same way.
  if (in.i32(368) != 0) s.ClosedGOP_Interval = 1;
  if (in.i32(1652) != 0) {
    s.user_iquant = 1;
    for (int i = 0; i < 64; ++i) s.intra_q[i] = static_cast<uint8_t>(in.i32(628 + 4 * i));
  }
  if (in.i32(1656) != 0) {
    s.user_niquant = 1;
    for (int i = 0; i < 64; ++i) s.inter_q[i] = static_cast<uint8_t>(in.i32(884 + 4 * i));
  }
  // Uses the code left by the pulldown branch. Code 2 with extension values 0 and 1 gives 24 x 1 /
  // 2 = 12 fps; a code outside 1 .. 8 keeps the old frame_rate.
  if (s.frame_rate_code >= 1 && s.frame_rate_code <= 8)
    s.frame_rate = mp2vTableRate(s.frame_rate_code) * (in.i32(408) + 1.0) / (in.i32(412) + 1.0);
  // Must follow both the copy of constrparms and the choice of constant_bitrate, since it
  // overrides the first by the second.
  if (s.video_type == 1)
    s.constrparms = 1;
  else if (s.video_type == 13 || s.video_type == 15)
    s.constrparms = s.constant_bitrate == 1 ? 1 : 0;
  importLibClose(&imp);
  delete info;
  return 0;
}

// Chooses by extension, ignoring case: settings files are loaded, stream files are imported, and
// anything else returns 1 with the settings untouched.
int MP2VConfigLoad(mpeg_v_settings* settings, const char* path) {
  if (!settings || !path) return 1;
  const char* ext = extensionOf(path);
  if (!ext) return 1;
  if (isSettingsExtension(ext)) return MP2VLoadSettingsFile(settings, path);
  static const char* const kStreams[] = {".m2p", ".m2t", ".m2v", ".m4p", ".mp2", ".mp4", ".mpeg",
                                         ".mpg", ".mpv", ".mxf", ".trp", ".ts",  ".vob", ".ifo"};
  for (const char* s : kStreams)
    if (strcasecmp(ext, s) == 0) return MP2VImportStreamInfo(settings, path);
  return 1;
}

int MP2VConfigSave(mpeg_v_settings* settings, const char* path) {
  if (!settings || !path || !isSettingsExtension(extensionOf(path))) return 1;
  // A key table save sets every key; only a file that could not be written fails.
  return MP2VTransferSettings("save", path, settings) == 0 ? 0 : 1;
}
