// Converters that compute every sample themselves (paths above 8 bits, v210, 10-bit planar).
#pragma once

#include "avc_colour/colour.h"

namespace avc {

void convert_bgr4_deep(colour_convert_job* job, bool c422);
void convert_v210_luma(colour_convert_job* job);
void convert_v210_420(colour_convert_job* job);
void convert_v210_422(colour_convert_job* job);
void convert_i420_10be_420(colour_convert_job* job);

}  // namespace avc
