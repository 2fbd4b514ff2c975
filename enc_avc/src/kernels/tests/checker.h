// The AVC engine's registry of the kernel checker (checkasm/checkasm.h): every SIMD member of
// every family against its portable member.
//
// Each case is one member (family, slot, level). Adding a variant to a family's sub-table adds
// its cases here without further code; a new family adds one line to the registry in
// checker.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avc_kernels/kernels.h"
#include "checkasm/checkasm.h"

namespace avc::check {

using checkasm::check_case;

// Every member of every family that differs from the portable member, at every level the
// running processor has.
std::vector<check_case> all_cases();

// The cases of one family's sub-tables (index = kernel_level), for testing the checker
// itself with deliberately broken members.
std::vector<check_case> distortion_cases(const std::string& family, const dist_kernels* const (&tables)[5]);
std::vector<check_case> intra4x4_cases(const std::string& family,
                                       const intra_nxn_kernels_t* const (&tables)[5]);

// Seed of the run: AVCKERNELS_SEED when set, else a fixed value.
uint32_t run_seed();

}  // namespace avc::check
