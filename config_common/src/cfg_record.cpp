// Key-table load and save shared by the settings modules.
#include "config_common/cfg_record.h"

#include "config_common/cfg_file.h"
#include "config_common/module_info.h"

#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

// Moves a whole record, described by a table of keys, types and offsets, between memory and a
// settings file. cfgTransferTable walks the table for both directions. cfgLoadRecord fills a copy
// and replaces the record only if no issue came up, while cfgSaveRecord reads the existing file
// first so that its other lines are written back. Refusals by either are reported with the first
// issue as text.
int cfgTransferTable(CfgNode* list, const char* mode, const char* section, const CfgKeyDef* keys, int n,
                     void* record, CfgIssues* issues, int* found) {
  unsigned char* base = static_cast<unsigned char*>(record);
  int result = 0;
  if (found) *found = 0;
  for (int i = 0; i < n; ++i) {
    const CfgKeyDef& k = keys[i];
    // A copy, because a load overwrites the count it is given and the table must stay unchanged.
    int count = k.count;
    int r = cfgTransferValue(list, mode, section, k.key, k.type, base + k.offset,
                             k.count > 1 ? &count : nullptr, issues);
    if (r == 0 && found) ++*found;
    result |= r;
  }
  return result;
}

int cfgLoadRecord(const char* path, const char* section, const CfgKeyDef* keys, int n, void* record,
                  size_t size, const char* what) {
  if (!path || !record) return 1;
  CfgIssues issues;
  CfgNode* list = cfgReadFile(path, &issues);
  if (cfgIsEmptyList(list)) {
    cfgFreeList(list);
    return 1;
  }
  // Everything lands in a copy first: a refused file changes nothing.
  std::vector<unsigned char> scratch(static_cast<unsigned char*>(record),
                                     static_cast<unsigned char*>(record) + size);
  // The section is checked only after a clean read, so the first issue names the real cause.
  if (issues.count == 0 && !cfgHasSection(list, section))
    issues.add(std::string("no [") + section + "] section");
  if (issues.count == 0) {
    int found = 0;
    // The result is ignored on purpose: it is 1 as soon as one key is missing, which is allowed.
    // found tells whether there was any key.
    cfgTransferTable(list, "load", section, keys, n, scratch.data(), &issues, &found);
    if (issues.count == 0 && found == 0) issues.add(std::string("no key of [") + section + "]");
  }
  cfgFreeList(list);
  if (issues.count) {
    configDebugOutput((std::string(what) + ": " + path + " refused: " + issues.first).c_str());
    return 1;
  }
  memcpy(record, scratch.data(), size);
  return 0;
}

int cfgSaveRecord(const char* path, const char* section, const CfgKeyDef* keys, int n, const void* record,
                  const char* what) {
  if (!path || !record) return 1;
  CfgIssues issues;
  CfgNode* list = cfgReadFile(path, &issues);
  if (issues.count) {
    // Writing back would cut the file's overlong lines.
    configDebugOutput((std::string(what) + ": " + path + " not saved: " + issues.first).c_str());
    cfgFreeList(list);
    return 1;
  }
  // The cast is sound because saving only reads the record.
  cfgTransferTable(list, "save", section, keys, n, const_cast<void*>(record));
  // The list is gone after this call whatever the result, so neither branch frees it.
  if (cfgWriteFile(list, path, 1, &issues) != 0) {
    configDebugOutput((std::string(what) + ": " + path + " not saved: " + issues.first).c_str());
    return 1;
  }
  return 0;
}

bool cfgHasExtension(const char* path, const char* const* extensions, size_t n) {
  if (!path) return false;
  // The extension includes its dot, and only the last one counts: "a.cfg.bak" has ".bak".
  const char* ext = strrchr(path, '.');
  if (!ext) return false;
  for (size_t i = 0; i < n; ++i)
    if (strcasecmp(ext, extensions[i]) == 0) return true;
  return false;
}

bool cfgIsSettingsPath(const char* path) {
  static const char* const kExt[] = {".cfg", ".ini"};
  return cfgHasExtension(path, kExt, 2);
}
