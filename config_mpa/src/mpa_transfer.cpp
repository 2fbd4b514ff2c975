// The "MPA Settings" key table, load, save and stream import of the audio settings module.
#include "mpa_settings.h"

#include "config_common/cfg_file.h"
#include "config_common/import_lib.h"

#include <cstring>

const char kMpaSection[] = "MPA Settings";

#define K(name) \
  { #name, "int", offsetof(mpa_settings, name), 1 }
const CfgKeyDef kMpaKeys[11] = {
    K(audio_type), K(audio_frequency), K(audio_mode),       K(audio_layer), K(psych_model), K(audio_bitrate),
    K(emphasis),   K(extension),       K(error_protection), K(copyright),   K(original),
};
#undef K

namespace {
const char kWhat[] = "MPEG audio settings";
}

int MPATransferSettings(const char* mode, CfgNode* list, mpa_settings* settings, CfgIssues* issues) {
  if (!mode || !list || !settings) return 1;
  return cfgTransferTable(list, mode, kMpaSection, kMpaKeys, 11, settings, issues);
}

int MPALoadSettingsFile(mpa_settings* settings, const char* path) {
  if (!settings || !path) return 1;
  return cfgLoadRecord(path, kMpaSection, kMpaKeys, 11, settings, sizeof *settings, kWhat);
}

int MPAImportStreamInfo(mpa_settings* settings, const char* path) {
  if (!settings || !path) return 1;
  ImportLib imp;
  auto* info = new mpeg_stream_info;
  int result = 1;
  if (importLibDescribe(&imp, path, info) == 0) {
    if (info->i32(128) != 0 && info->i32(3320) != 0) {
      settings->audio_type = info->i32(3304);
      settings->audio_mode = info->i32(156);
      settings->audio_layer = info->i32(3260);
      settings->audio_bitrate = info->i32(3268);
      settings->emphasis = info->i32(3296);
      settings->extension = info->i32(3280);
      settings->copyright = info->i32(3288);
      settings->original = info->i32(3292);
      settings->audio_frequency = info->i32(140);
      settings->error_protection = info->i32(3264) == 0 ? 1 : 0;
      settings->psych_model = 2;
      result = 0;
    }
    importLibClose(&imp);
  }
  delete info;
  return result;
}

int MPAConfigLoad(mpa_settings* settings, const char* path) {
  if (!settings || !path || !strchr(path, '.')) return 1;
  if (cfgIsSettingsPath(path)) return MPALoadSettingsFile(settings, path);
  static const char* const kStreams[] = {".m2p",  ".m2t", ".m4p", ".mp2", ".mp4", ".mpa",
                                         ".mpeg", ".mpg", ".mxf", ".trp", ".ts",  ".ifo"};
  if (cfgHasExtension(path, kStreams, sizeof kStreams / sizeof *kStreams))
    return MPAImportStreamInfo(settings, path);
  return 1;
}

int MPAConfigSave(mpa_settings* settings, const char* path) {
  if (!settings || !path || !cfgIsSettingsPath(path)) return 1;
  return cfgSaveRecord(path, kMpaSection, kMpaKeys, 11, settings, kWhat);
}

int mpaLocalDefaults(mpa_settings* settings, int type) {
  if (!settings) return 0;
  memset(settings, 0, 4096);
  // The module's own defaults, so that a preset restored without the engine fills every field the
  // dialog shows: layer II, stereo, model 2, the original bit, and a bit rate of the type's usual
  // size in the table of the record's sampling rate.
  settings->audio_layer = 2;
  settings->audio_mode = 0;
  settings->psych_model = 2;
  settings->original = 1;
  const int f = settings->audio_frequency;
  const bool mpeg2Rates = f == 16000 || f == 22050 || f == 24000;
  const bool disc = type == 1 || type == 3 || type == 4 || type == 13 || type == 14 || type == 15;
  // Indexes into the layer II tables: 224 or 192 kbit/s (MPEG-1), 128 kbit/s (MPEG-2).
  settings->audio_bitrate = mpeg2Rates ? 12 : disc ? 11 : 10;
  return 0;
}

int mpaLocalChkSettings(callback_lookup_fn, mpa_settings*, ...) { return 0; }
