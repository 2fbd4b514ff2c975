// The checker cases of the AVC engine's transform stages, and the engine's whole registry for
// the checkasm tool: the pixel kernels' (codec/kernels/testing) and these.
#pragma once

#include <vector>

#include "checker.h"

namespace avc::check {

// Every transform member that differs from the portable one, at the levels this processor has.
std::vector<check_case> transform_cases();

// all_cases() and transform_cases().
std::vector<check_case> engine_cases();

}  // namespace avc::check
