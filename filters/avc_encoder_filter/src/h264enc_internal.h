// What the AVC encoder filter's source files share beyond the filter's own header.
#pragma once

#include <cstdint>

#include "h264enc_filter.h"

// A picture's duration in 100 ns units at a frame rate; 25 frames a second when the rate is unset.
inline int64_t DurationOf(double rate) {
  return static_cast<int64_t>(10000000.0 / (rate > 0.1 ? rate : 25.0));
}
