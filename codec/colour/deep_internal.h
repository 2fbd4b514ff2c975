// Converters that compute every sample themselves (paths above 8 bits, v210, 10-bit planar).
#pragma once

#include "avc_colour/colour.h"

namespace avc {

void convert_bgr4_deep(colour_convert_job* job, bool c422);
void convert_v210_luma(colour_convert_job* job);
void convert_v210_420(colour_convert_job* job);
void convert_v210_422(colour_convert_job* job);
void convert_i420_10be_420(colour_convert_job* job);
// YUY2 (code 2), UYVY (4) and VUYA (5) above 8 bits, to 4:2:0 or 4:2:2.
void convert_packed_deep(colour_convert_job* job, int code, bool c422);
// Y32F (code 14) and B32F (15) to 4:2:0, 4:2:2 or 4:4:4 at any depth.
void convert_float(colour_convert_job* job, int code, int target);
template <int Code, int Target>
void convert_float_at(colour_convert_job* job) {
  convert_float(job, Code, Target);
}

}  // namespace avc
