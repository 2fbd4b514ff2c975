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

int mpaLocalDefaults(mpa_settings* settings, int) {
  if (settings) memset(settings, 0, 4096);
  return 0;
}

int mpaLocalChkSettings(callback_lookup_fn, mpa_settings*, ...) { return 0; }
