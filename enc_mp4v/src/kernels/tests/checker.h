// The MPEG-4 engine's registry of the kernel checker (checkasm/checkasm.h): every member of
// every family at every level against the family's reference member.
//
// A member added to a level of the catalogue (select.cpp) adds its case without further code;
// a new family adds one line to the registry in checker.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "../m4_kernels.h"
#include "checkasm/checkasm.h"

namespace m4k::check {

using checkasm::check_case;

// Every member above the portable level that this processor runs.
std::vector<check_case> all_cases();
// The cases of a catalogue (to test the checker itself with broken members), every level.
std::vector<check_case> catalogue_cases(const kernel_catalogue& k);

// MP4VKERNELS_SEED when set, else a fixed value.
uint32_t run_seed();

}  // namespace m4k::check
