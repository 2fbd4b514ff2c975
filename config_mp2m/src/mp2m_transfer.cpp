// The "MP2M Settings" key table, defaults per multiplex type, load, save and stream import.
#include "mp2m_settings.h"

#include "config_common/cfg_file.h"
#include "config_common/import_lib.h"

#include <cstring>
#include <initializer_list>

const char kMp2mSection[] = "MP2M Settings";

// The member name doubles as the key text in the file, so renaming a field of mp2m_settings also
// changes the file format.
#define K(name, type) \
  { #name, type, offsetof(mp2m_settings, name), 1 }
// The length 20 is repeated as a plain number in the transfer, load and save calls below; adding
// or removing a key means changing it there too.
const CfgKeyDef kMp2mKeys[20] = {
    K(mplex_type, "int"),          K(sectors_delay, "int64"),
    K(video_delay_ms, "int64"),    K(audio_delay_ms, "int64"),
    K(sector_size, "int"),         K(packets_per_pack, "int"),
    K(extra_padding_packs, "int"), K(user_mux_rate_bps, "int"),
    K(vcd_audio_pad, "int"),       K(align_sequence_headers, "int"),
    K(put_private2, "int"),        K(frame_timestamps, "int"),
    K(VBR_multiplex, "int"),       K(mux_SVCD_scan_offsets, "int"),
    K(max_file_size, "int"),       K(feature_flags, "int"),
    K(reset_clocks, "int"),        K(write_pec, "int"),
    K(write_end_codes, "int"),     K(set_broken_link, "int"),
};
#undef K

namespace {
const char kWhat[] = "MPEG-1/2 multiplexer settings";
}

// A missing mode, list or record gives 1. The issues pointer is not checked here but handed
// straight on.
int MP2MTransferSettings(const char* mode, CfgNode* list, mp2m_settings* settings, CfgIssues* issues) {
  if (!mode || !list || !settings) return 1;
  return cfgTransferTable(list, mode, kMp2mSection, kMp2mKeys, 20, settings, issues);
}

void MP2MMuxDefaults(mp2m_settings* s, int type) {
  if (!s) return;
  // Clears the whole record, reserved bytes included, so nothing of the previous settings survives
  // and each case sets just its non-zero fields.
  memset(s, 0, sizeof *s);
  s->packets_per_pack = 1;
  s->write_pec = 1;
  // Stays true for types that get the three closing flags after the switch; the DVD group and the
  // default branch turn it off.
  bool closing = true;
  // Common part of the transport stream types, with 188-byte packets. The stored type is a
  // separate argument because it can differ from the requested one.
  auto ts = [&](int stored, int rate, int flags) {
    s->mplex_type = stored;
    s->sector_size = 188;
    s->user_mux_rate_bps = rate;
    s->feature_flags = flags;
  };
  switch (type) {
    case 0:
    case 2:
      s->mplex_type = type;
      s->sector_size = 2048;
      s->VBR_multiplex = 1;
      break;
    case 1:
      s->mplex_type = 1;
      s->sector_size = 2324;
      s->user_mux_rate_bps = 1411200;
      s->sectors_delay = 400;
      s->video_delay_ms = 344;
      s->audio_delay_ms = 344;
      s->vcd_audio_pad = 1;
      break;
    case 3:
      s->mplex_type = 3;
      s->sector_size = 2324;
      s->user_mux_rate_bps = 2788800;
      s->align_sequence_headers = 1;
      s->VBR_multiplex = 1;
      s->mux_SVCD_scan_offsets = 1;
      break;
    // These four differ in the stored type alone. They undo the write_pec set above and skip the
    // closing flags, so reset_clocks, write_end_codes and set_broken_link stay 0.
    case 4:
    case 13:
    case 14:
    case 15:
      s->mplex_type = type;
      s->sector_size = 2048;
      s->user_mux_rate_bps = 10080000;
      s->align_sequence_headers = 1;
      s->put_private2 = 1;
      s->frame_timestamps = 2;
      s->VBR_multiplex = 1;
      s->write_pec = 0;
      closing = false;
      break;
    case 5:
    case 9:
    case 10:
      ts(type, 0, 0);
      break;
    case 8:
      ts(8, 0, 4);
      break;
    case 11:
      ts(11, 19392658, 0);
      break;
    case 12:
      ts(12, 38785316, 0);
      break;
    case 18:
      ts(18, 19700000, 0);
      break;
    case 19:
      ts(19, 0, 0);
      s->video_delay_ms = 400;
      s->audio_delay_ms = 400;
      break;
    case 24:
      ts(24, 0, 16);
      break;
    case 27:
    case 44:
      ts(type, 0, 1);
      break;
    // These requests are stored as plain type 5: asking for 28 leaves mplex_type at 5, not 28.
    case 28:
    case 29:
    case 30:
    case 31:
      ts(5, 0, 0);
      break;
    // A type with no case, 99 for example, is stored as 7 with sector size and rate 0;
    // packets_per_pack and write_pec keep the 1 set before the switch.
    default:
      s->mplex_type = 7;
      closing = false;
      break;
  }
  if (closing) {
    s->reset_clocks = 1;
    s->write_end_codes = 1;
    s->set_broken_link = 1;
  }
}

int MP2MLoadSettingsFile(mp2m_settings* settings, const char* path) {
  if (!settings || !path) return 1;
  // The table decides which keys are read. Fields the file does not set end as 0 rather than
  // keeping their earlier value.
  return cfgLoadRecord(path, kMp2mSection, kMp2mKeys, 20, settings, sizeof *settings, kWhat);
}

int MP2MImportStreamInfo(mp2m_settings* settings, const char* path) {
  if (!settings || !path) return 1;
  ImportLib imp;
  auto* info = new mpeg_stream_info;
  // Failure is the starting assumption; a recognised kind has to set it to 0, so an unknown kind
  // or a failed describe returns 1 with the settings untouched.
  int result = 1;
  if (importLibDescribe(&imp, path, info) == 0) {
    int kind = info->i32(32);
    bool video = info->i32(36) != 0;
    int target = info->i32(3304);
    auto oneOf = [target](std::initializer_list<int> l) {
      for (int t : l)
        if (t == target) return true;
      return false;
    };
    // Stays -1 when no defaults are to be applied, which covers both the kinds that set mplex_type
    // directly and the unknown ones.
    int type = -1;
    switch (kind) {
      // These kinds switch the type to 7 and keep all other fields, unlike the kinds below, which
      // replace the whole record.
      case 0:
      case 4:
        settings->mplex_type = 7;
        result = 0;
        break;
      case 1:
        // The stream's own target counts only when there is video and the target fits this kind.
        // With video, target 13 gives 13, but target 4 falls back to 0.
        type = video && oneOf({1, 13, 15}) ? target : 0;
        break;
      case 2:
        type = video && oneOf({3, 4, 14}) ? target : 2;
        break;
      case 3:
        type = video && oneOf({9, 18, 19, 26, 27, 44}) ? target : 5;
        break;
      case 5:
        type = 32;
        break;
      case 6:
        // MP2MMuxDefaults turns 28 into stored type 5, so this kind ends with the same record as a
        // plain transport stream.
        type = 28;
        break;
      default:
        break;
    }
    if (type >= 0) {
      MP2MMuxDefaults(settings, type);
      result = 0;
    }
    // Closed only after a successful describe, whereas info is deleted on both paths.
    importLibClose(&imp);
  }
  delete info;
  return result;
}

int MP2MConfigLoad(mp2m_settings* settings, const char* path) {
  // A path without a dot is refused before its extension is examined.
  if (!settings || !path || !strchr(path, '.')) return 1;
  // Settings files are tried first; the stream extensions are looked at only if this test fails.
  // Either way the settings are filled, from stored keys or from defaults matching the stream.
  if (cfgIsSettingsPath(path)) return MP2MLoadSettingsFile(settings, path);
  static const char* const kStreams[] = {".m2p", ".m2t", ".mp2", ".mpeg", ".mpg", ".trp", ".ts", ".ifo"};
  if (cfgHasExtension(path, kStreams, sizeof kStreams / sizeof *kStreams))
    return MP2MImportStreamInfo(settings, path);
  return 1;
}

int MP2MConfigSave(mp2m_settings* settings, const char* path) {
  // The same path test that MP2MConfigLoad uses for settings files, so a saved file is read back
  // as settings and not as a stream.
  if (!settings || !path || !cfgIsSettingsPath(path)) return 1;
  return cfgSaveRecord(path, kMp2mSection, kMp2mKeys, 20, settings, kWhat);
}

int mp2mLocalDefaults(mp2m_settings* settings, int type) {
  // The module's own table: a preset restored without the engine keeps its type and gets its
  // sector size, rate and flags instead of a cleared record.
  MP2MMuxDefaults(settings, type);
  return 0;
}

int mp2mLocalChkSettings(callback_lookup_fn, mp2m_settings*, ...) { return 0; }
