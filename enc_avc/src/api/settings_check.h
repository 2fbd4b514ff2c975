// Settings check and normalisation of the public record (internal entry points).
#pragma once

#include "h264_api.h"

// The check without normalisation (options as h264OutVideoChkSettings).
int h264_check_settings(callback_lookup_fn lookup, h264_settings* s, uint32_t options);
// The check of h264OutVideoChkSettings and h264OutVideoNew: the rules of the record, then what this
// encoder cannot code (refused, or repaired with correction) and the fields that take no effect.
int h264_check_record(callback_lookup_fn lookup, h264_settings* s, uint32_t options);
// Names a time_scale / num_units_in_tick pair the host chose that disagrees with frame_rate, which
// the normalisation below replaces (the frame rate sets the timing); call it before normalising.
void h264_timing_warning(callback_lookup_fn lookup, const h264_settings* s);
// Brings frame rate and timing words into agreement (type 16 rates, common rates snapped).
void h264_normalize_settings(h264_settings* s);
// Largest coded picture buffer of a level in bytes (0 for an undefined level).
int64_t h264_level_buffer_bytes(int level);
