// The MPEG audio settings record as this module handles it, and the module's functions on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config_common/cfg_record.h"

struct CfgNode;
struct CfgIssues;

// The first 4096 bytes are the audio engine's record, of which the module knows nine fields.
struct mpa_settings {
  int32_t audio_mode;
  int32_t audio_layer;
  int32_t psych_model;
  int32_t audio_bitrate;
  int32_t emphasis;
  int32_t extension;
  int32_t error_protection;
  int32_t copyright;
  int32_t original;
  uint8_t engine_rest[4096 - 36];
  int32_t audio_type;
  int32_t audio_frequency;
};
static_assert(sizeof(mpa_settings) == 4104);
static_assert(offsetof(mpa_settings, original) == 32);
static_assert(offsetof(mpa_settings, audio_type) == 4096);
static_assert(offsetof(mpa_settings, audio_frequency) == 4100);

extern const char kMpaSection[];
extern const CfgKeyDef kMpaKeys[11];

typedef void* (*callback_lookup_fn)(const char* name);

int MPATransferSettings(const char* mode, CfgNode* list, mpa_settings* settings, CfgIssues* issues = nullptr);
int MPAConfigLoad(mpa_settings* settings, const char* path);
int MPAConfigSave(mpa_settings* settings, const char* path);
int MPALoadSettingsFile(mpa_settings* settings, const char* path);
int MPAImportStreamInfo(mpa_settings* settings, const char* path);

// Built-in replacements for the audio engine's Defaults and ChkSettings exports. The defaults clear
// the engine's part of the record and set layer II, stereo, model 2, the original bit and a bit-rate
// index for the type; audio_type and audio_frequency stay.
int mpaLocalDefaults(mpa_settings* settings, int type);
int mpaLocalChkSettings(callback_lookup_fn lookup, mpa_settings* settings, ...);
