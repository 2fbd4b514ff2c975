// The AVC settings module: the AVC encoder's h264_settings moved to and from settings files.
#pragma once

#include <cstddef>

#include "h264_settings.h"

struct AvcKey {
  const char* key;
  const char* type;
  size_t offset;
  int count;
};
// Generated from the record's field list (h264_settings_fields.h).
extern const AvcKey (&kAvcKeys)[125];
extern const char kAvcSection[];

struct CfgNode;
struct CfgIssues;

// Moves every key between list and record; the OR of the key results.
int AVCTransferSettings(const char* mode, CfgNode* list, h264_settings* settings,
                        CfgIssues* issues = nullptr);
void AVCSnapFrameRate(h264_settings* settings);
int AVCLoadSettingsFile(h264_settings* settings, const char* path);
int AVCConfigLoad(h264_settings* settings, const char* path);
int AVCConfigSave(h264_settings* settings, const char* path);
