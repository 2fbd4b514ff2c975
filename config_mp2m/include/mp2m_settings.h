// The MPEG-1/2 multiplexer settings record shared byte for byte by the host, this module and the
// outside multiplexer engine, and the module's functions on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config_common/cfg_record.h"

struct CfgNode;
struct CfgIssues;

#pragma pack(push, 4)
struct mp2m_settings {
  int32_t mplex_type;
  int64_t sectors_delay;
  int64_t video_delay_ms;
  int64_t audio_delay_ms;
  int32_t sector_size;
  int32_t packets_per_pack;
  int32_t extra_padding_packs;
  int32_t user_mux_rate_bps;
  int32_t vcd_audio_pad;
  int32_t align_sequence_headers;
  int32_t put_private2;
  int32_t frame_timestamps;
  int32_t VBR_multiplex;
  int32_t mux_SVCD_scan_offsets;
  int32_t max_file_size;
  int32_t feature_flags;
  int32_t reset_clocks;
  int32_t write_pec;
  int32_t write_end_codes;
  int32_t set_broken_link;
  uint8_t reserved[128];
};
#pragma pack(pop)
static_assert(sizeof(mp2m_settings) == 220);
static_assert(offsetof(mp2m_settings, sectors_delay) == 4);
static_assert(offsetof(mp2m_settings, audio_delay_ms) == 20);
static_assert(offsetof(mp2m_settings, sector_size) == 28);
static_assert(offsetof(mp2m_settings, vcd_audio_pad) == 44);
static_assert(offsetof(mp2m_settings, mux_SVCD_scan_offsets) == 64);
static_assert(offsetof(mp2m_settings, write_pec) == 80);
static_assert(offsetof(mp2m_settings, set_broken_link) == 88);

extern const char kMp2mSection[];
extern const CfgKeyDef kMp2mKeys[20];

typedef void* (*callback_lookup_fn)(const char* name);

int MP2MTransferSettings(const char* mode, CfgNode* list, mp2m_settings* settings,
                         CfgIssues* issues = nullptr);
int MP2MConfigLoad(mp2m_settings* settings, const char* path);
int MP2MConfigSave(mp2m_settings* settings, const char* path);
int MP2MLoadSettingsFile(mp2m_settings* settings, const char* path);
int MP2MImportStreamInfo(mp2m_settings* settings, const char* path);
// The module's own defaults of a multiplex type (used by the import).
void MP2MMuxDefaults(mp2m_settings* settings, int type);

// Built-in replacements for the multiplexer engine's Defaults and ChkSettings exports.
int mp2mLocalDefaults(mp2m_settings* settings, int type);
int mp2mLocalChkSettings(callback_lookup_fn lookup, mp2m_settings* settings, ...);
