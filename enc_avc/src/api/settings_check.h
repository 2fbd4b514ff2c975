// Settings check and normalisation of the public record (internal entry points).
#pragma once

#include "h264_api.h"

// The check without normalisation (options as h264OutVideoChkSettings).
int h264_check_settings(callback_lookup_fn lookup, h264_settings* s, uint32_t options);
// What this encoder codes: 8-bit 4:2:0 progressive pictures of even size, CAVLC, without
// auxiliary pictures; rate control and inter prediction are not built yet. Refuses what it cannot
// code (with correction: repairs it) and warns about fields that take no effect.
int h264_check_engine_limits(callback_lookup_fn lookup, h264_settings* s, uint32_t options);
// Brings frame rate and timing words into agreement (type 16 rates, common rates snapped).
void h264_normalize_settings(h264_settings* s);
// Largest coded picture buffer of a level in bytes (0 for an undefined level).
int64_t h264_level_buffer_bytes(int level);
