// A settings record moved as one key table: load into a scratch copy that replaces the record
// only when the file is sound, save keeping the file's other content.
#pragma once

#include <cstddef>

struct CfgNode;
struct CfgIssues;

struct CfgKeyDef {
  const char* key;
  const char* type;
  size_t offset;
  int count;  // 1 for single values
};

// Moves every key of the table; the OR of the key results. found counts the keys moved.
int cfgTransferTable(CfgNode* list, const char* mode, const char* section, const CfgKeyDef* keys, int n,
                     void* record, CfgIssues* issues = nullptr, int* found = nullptr);

// Loads the section's keys into record (size bytes). 1 with the record unchanged for a missing or
// empty file, a file without the section or any of its keys, and values that do not fit; keys
// missing from a sound file keep their values and do not fail the load. what names the module in
// the debug output.
int cfgLoadRecord(const char* path, const char* section, const CfgKeyDef* keys, int n, void* record,
                  size_t size, const char* what);

// Saves every key of the table into the file, keeping its other content. 0, or 1 when the file
// could not be read whole or written.
int cfgSaveRecord(const char* path, const char* section, const CfgKeyDef* keys, int n, const void* record,
                  const char* what);

// True when the path ends in ".cfg" or ".ini", case ignored.
bool cfgIsSettingsPath(const char* path);
// True when the path's extension (from its last '.') is one of the list, case ignored.
bool cfgHasExtension(const char* path, const char* const* extensions, size_t n);
