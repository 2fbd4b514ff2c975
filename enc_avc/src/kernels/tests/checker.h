// The kernel checker: every SIMD member of every family against its portable member.
//
// Each case is one member (family, slot, level). Adding a variant to a family's
// sub-table adds its cases here without further code; a new family adds one line to
// the registry in checker.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "avc_kernels/kernels.h"

namespace avc::check {

struct check_case {
  std::string family;
  std::string slot;
  kernel_level level;
  // Runs `trials` random and extreme trials; returns "" or the first mismatch with its
  // parameters.
  std::function<std::string(std::mt19937& rng, int trials)> check;
  // Seconds per call of (portable, variant) on fixed inputs.
  std::function<std::pair<double, double>()> bench;

  std::string name() const;
};

// Test output shows the member's name, not its bytes.
inline void PrintTo(const check_case& c, std::ostream* os) { *os << c.name(); }

// Every member of every family that differs from the portable member, at every level
// the running processor has.
std::vector<check_case> all_cases();

// The cases of one family's sub-tables (index = kernel_level), for testing the checker
// itself with deliberately broken members.
std::vector<check_case> distortion_cases(const std::string& family, const dist_kernels* const (&tables)[5]);
std::vector<check_case> intra4x4_cases(const std::string& family,
                                       const intra_nxn_kernels_t* const (&tables)[5]);

// Seed of the run: AVCKERNELS_SEED when set, else a fixed value.
uint32_t run_seed();

}  // namespace avc::check
