// The registry of the AVC pixel kernels for the kernel checker (checkasm/checkasm.h): every SIMD
// member of every family of avc_kernels and avc_colour against its portable member. The engine's
// transform stages add theirs beside the engine (enc_avc/src/mb/testing).
//
// Each case is one member (family, slot, level). Adding a variant to a family's sub-table adds
// its cases here without further code; a new family adds one line to the registry in
// checker.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "avc_kernels/kernels.h"
#include "checkasm/checkasm.h"

namespace avc::check {

using checkasm::check_case;
using checkasm::params;

// Sample generators: uniform, extremes only, nearly flat, and a copy with small noise.
template <class T>
inline void fill_samples(std::mt19937& rng, T* p, size_t n, int maxv, int mode) {
  std::uniform_int_distribution<int> u(0, maxv);
  const int base = u(rng);
  for (size_t i = 0; i < n; ++i) {
    switch (mode) {
      case 0:
        p[i] = T(u(rng));
        break;
      case 1:
        p[i] = T((rng() & 1) ? maxv : 0);
        break;
      default:
        p[i] = T(std::clamp(base + int(rng() % 7) - 3, 0, maxv));
        break;
    }
  }
}

// One case over several outputs: `run` prepares the inputs of trial `trial` from its generator,
// calls the portable (variant false) or the checked member `reps` times and appends every output;
// the case compares the two output lists of identically seeded runs.
struct stage {
  std::string family, slot;
  kernel_level level;
  std::function<std::string(std::mt19937&, int trial, bool variant, std::vector<int64_t>& out, params&,
                            int reps)>
      run;
  int bench_reps = 1024;  // calls per timed batch (more for the cheapest kernels)
};
check_case stage_case(stage s);

template <class T>
void append_outputs(std::vector<int64_t>& out, const T* p, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(int64_t(p[i]));
}

// The inter prediction, search, activity and row families (checker_inter.cpp).
void add_inter_cases(std::vector<check_case>& out);

// Every member of every family that differs from the portable member, at every level the
// running processor has.
std::vector<check_case> all_cases();

// The cases whose level the running processor has, marked as the AVC engine's.
std::vector<check_case> runnable(std::vector<check_case> cases);

// The cases of one family's sub-tables (index = kernel_level), for testing the checker
// itself with deliberately broken members.
std::vector<check_case> distortion_cases(const std::string& family,
                                         const dist_kernels* const (&tables)[kernel_levels]);
std::vector<check_case> intra4x4_cases(const std::string& family,
                                       const intra_nxn_kernels_t* const (&tables)[kernel_levels]);

// Seed of the run: AVCKERNELS_SEED when set, else a fixed value.
uint32_t run_seed();

// The families of `cases`, in the order they first appear (one test instance each).
std::vector<std::string> families(const std::vector<check_case>& cases);

// Checks every case of `family` over `trials` trials, each from its own seed of the run; the
// failures, one line each with the checkasm command that reruns it ("" when all pass).
std::string check_family(const std::vector<check_case>& cases, const std::string& family, int trials);

}  // namespace avc::check
