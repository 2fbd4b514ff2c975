// The kernel checker: every member of every level table against its reference member.
//
// Each case is one member (family, level). A new member in a level table adds its case here
// without further code; a new family adds one entry to the registry in checker.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "../m4_kernels.h"

namespace m4k::check {

struct check_case {
  std::string family;
  std::string level;
  // Runs `trials` random and extreme trials; "" or the first mismatch with its parameters.
  std::function<std::string(std::mt19937& rng, int trials)> check;
  // Seconds per call of (reference, member) on fixed inputs.
  std::function<std::pair<double, double>()> bench;
  std::string name() const { return family + "_" + level; }
};

inline void PrintTo(const check_case& c, std::ostream* os) { *os << c.name(); }

// Every member of every level table that this processor runs, except the portable table.
std::vector<check_case> all_cases();
// The cases of one table (to test the checker itself with a broken member).
std::vector<check_case> table_cases(const kernel_level_table& t);

// MP4VKERNELS_SEED when set, else a fixed value.
uint32_t run_seed();

}  // namespace m4k::check
