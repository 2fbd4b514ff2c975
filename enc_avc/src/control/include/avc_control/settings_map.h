// Translation of the public settings record into the engine settings.
#pragma once

#include "avc_control/engine_settings.h"
#include "h264_settings.h"

// Writes the engine words that the public record determines; every other word keeps its value.
void h264_map_settings(const h264_settings* pub, avc_engine_settings* eng);
// 0 for rates up to 1 or unusual rates, else 1 23.976, 2 24, 3 25, 4 29.97, 5 30, 6 50, 7 59.94, 8 60.
int h264_frame_rate_code(double rate);
// A rate's hundredfold, truncated; -1 for rates that are not finite or far outside any frame rate.
inline int h264_hundredfold(double rate) {
  return rate == rate && rate > -1e6 && rate < 1e6 ? int(rate * 100) : -1;
}
// Pulldown offset in fields for a frame offset and pulldown mode.
int h264_pulldown_offset(int timestamp_offset, int pulldown_mode);
