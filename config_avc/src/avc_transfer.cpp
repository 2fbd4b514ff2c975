// Load and save of the AVC encoder's settings as settings files.
#include "avc_settings.h"

#include "config_common/cfg_file.h"
#include "config_common/module_info.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Only the lower-case extensions, as hosts of this module have always written them.
bool isSettingsPath(const char* path) {
  // The last dot decides: "a.cfg.bak" is refused, and so is "dir.cfg/file", whose tail is
  // ".cfg/file".
  const char* ext = strrchr(path, '.');
  return ext && (strcmp(ext, ".cfg") == 0 || strcmp(ext, ".ini") == 0);
}

void report(const char* path, const char* what, const std::string& why) {
  configDebugOutput(("AVC settings: " + std::string(path) + " " + what + ": " + why).c_str());
}

}  // namespace

int AVCTransferSettings(const char* mode, CfgNode* list, h264_settings* settings, CfgIssues* issues) {
  unsigned char* base = reinterpret_cast<unsigned char*>(settings);
  int result = 0;
  for (const AvcKey& k : kAvcKeys) {
    int count = k.count;
    // The element count is handed over only for arrays, as a pointer to a local copy because the
    // table is const. A failing key does not stop the loop.
    result |= cfgTransferValue(list, mode, kAvcSection, k.key, k.type, base + k.offset,
                               k.count > 1 ? &count : nullptr, issues);
  }
  return result;
}

void AVCSnapFrameRate(h264_settings* s) {
  double scaled = s->frame_rate * 100;
  // Written as a negated comparison so that NaN leaves too; converting NaN or a value beyond int
  // is undefined.
  if (!(std::fabs(scaled) < 2147483647.0)) return;
  // Truncates: 23.976 gives 2397 while 23.98 scales to about 2398, hence two numbers for that
  // rate. Snapped rates map to themselves, so a second call changes nothing.
  int r = static_cast<int>(scaled);
  if (r == 2997)
    s->frame_rate = 30000.0 / 1001;
  else if (r == 2397 || r == 2398)
    s->frame_rate = 24000.0 / 1001;
  else if (r == 5994)
    s->frame_rate = 60000.0 / 1001;
}

int AVCLoadSettingsFile(h264_settings* settings, const char* path) {
  CfgIssues issues;
  CfgNode* list = cfgReadFile(path, &issues);
  if (cfgIsEmptyList(list)) {
    cfgFreeList(list);
    return 1;
  }
  if (issues.count == 0 && !cfgHasSection(list, kAvcSection))
    issues.add(std::string("no [") + kAvcSection + "] section");
  // Everything lands in a copy first: a refused file changes nothing.
  h264_settings scratch;
  // Copies the whole record, so fields without a key come back unchanged when the copy is
  // committed.
  memcpy(&scratch, settings, sizeof scratch);
  if (issues.count == 0) {
    int missing = 0;
    for (const AvcKey& k : kAvcKeys)
      if (!cfgFindValue(list, kAvcSection, k.key)) ++missing;
    // One known key is enough to go on; a section holding none of the 125 is refused.
    if (missing == 125)
      issues.add(std::string("no key of [") + kAvcSection + "]");
    else
      AVCTransferSettings("load", list, &scratch, &issues);
  }
  cfgFreeList(list);
  if (issues.count) {
    report(path, "refused", issues.first);
    return 1;
  }
  // Snapping works on the copy, before the commit, so the caller's record receives the final rate
  // in one step.
  AVCSnapFrameRate(&scratch);
  memcpy(settings, &scratch, sizeof scratch);
  return 0;  // missing keys keep their values and do not fail the load
}

int AVCConfigLoad(h264_settings* settings, const char* path) {
  if (!settings || !path || !isSettingsPath(path)) return 1;
  return AVCLoadSettingsFile(settings, path);
}

int AVCConfigSave(h264_settings* settings, const char* path) {
  if (!settings || !path || !isSettingsPath(path)) return 1;
  CfgIssues issues;
  // The save starts from the list read from the same path, and the keys are then stored into that
  // list.
  CfgNode* list = cfgReadFile(path, &issues);
  if (issues.count) {
    // Writing back would cut the file's overlong lines.
    report(path, "not saved", issues.first);
    cfgFreeList(list);
    return 1;
  }
  AVCTransferSettings("save", list, settings);
  if (cfgWriteFile(list, path, 1, &issues) != 0) {
    report(path, "not saved", issues.first);
    return 1;
  }
  return 0;
}
