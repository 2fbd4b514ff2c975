// The kernel checker of both encoder engines: every member of every family against the family's
// portable member, on random and extreme inputs, with guard bytes around the buffers a member
// writes; the seed and the failing parameters are printed, and `--bench` prints each member's
// speed-up over the portable one.
//
// Each engine registers its families (avc::check::all_cases, m4k::check::all_cases); a family
// registers every member its level tables hold, so adding a variant to a table adds its case
// without further code, and a new family is one line in its engine's registry.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace checkasm {

struct check_case {
  std::string engine;  // "avc" or "m4v"
  std::string family;
  std::string slot;  // empty for single-kernel families
  std::string level;
  // Runs `trials` random and extreme trials; "" or the first mismatch with its parameters.
  std::function<std::string(std::mt19937& rng, int trials)> check;
  // Seconds per call of (portable, member) on fixed inputs.
  std::function<std::pair<double, double>()> bench;

  std::string name() const { return engine + ":" + family + "/" + (slot.empty() ? "" : slot + "/") + level; }
};

// Test output shows the member's name, not its bytes.
inline void PrintTo(const check_case& c, std::ostream* os) { *os << c.name(); }

// The seed of one case in a run: the run's seed mixed with the case's name, so a filtered run
// repeats exactly what the full run did for that case.
inline uint32_t case_seed(uint32_t run_seed, const check_case& c) {
  return run_seed ^ uint32_t(std::hash<std::string>{}(c.name()));
}

struct options {
  bool bench = false;
  int trials = 2000;
  uint32_t seed = 0x5EED2026u;
  std::string filter;  // a substring of the case names to run
};
// checkasm [--bench] [--seed N] [--trials N] [filter]; false (after a message) on a bad argument.
bool parse_options(int argc, char** argv, options& o);
// Checks (or times) the cases that match the filter; prints one line per failure or per timed
// member and a summary. Returns the number of failures.
int run(const std::vector<check_case>& cases, const options& o, std::ostream& out);

// ---------------------------------------------------------------------------------
// Buffers.

// Input of exactly `n` elements after a misalignment of `offset` elements, so that a read past
// its end or before its start is caught by the address sanitizer.
template <class T>
struct input {
  std::vector<T> v;
  T* p;
  input(size_t n, size_t offset) : v(offset + n), p(v.data() + offset) {}
};

// Output of `count` elements, 64-byte aligned, with 64 guard bytes or more on both sides.
template <class T>
struct guarded {
  static constexpr size_t G = 64;
  static constexpr uint8_t pattern = 0xA5;
  std::vector<uint8_t> raw;
  T* p;
  size_t n;
  explicit guarded(size_t count) : raw(2 * G + count * sizeof(T) + 64, pattern), n(count) {
    uintptr_t a = (reinterpret_cast<uintptr_t>(raw.data()) + G + 63) & ~uintptr_t(63);
    p = reinterpret_cast<T*>(a);
  }
  guarded(const guarded&) = delete;
  guarded& operator=(const guarded&) = delete;
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(p); }
  bool guards_intact() const {
    const uint8_t* b = bytes();
    for (const uint8_t* q = raw.data(); q < b; ++q)
      if (*q != pattern) return false;
    for (const uint8_t* q = b + n * sizeof(T); q < raw.data() + raw.size(); ++q)
      if (*q != pattern) return false;
    return true;
  }
};

template <class T>
std::string first_diff(const T* a, const T* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) {
      std::ostringstream s;
      s << "first difference at index " << i << ": portable " << int64_t(a[i]) << ", member "
        << int64_t(b[i]);
      return s.str();
    }
  return {};
}

// The failing parameters of a trial: params p; p("rows", 13)("stride", 40);
struct params {
  std::ostringstream s;
  template <class V>
  params& operator()(const char* k, V v) {
    s << k << "=" << v << " ";
    return *this;
  }
};

inline std::string fail(int trial, params& p, const std::string& what) {
  std::ostringstream s;
  s << "trial " << trial << " [" << p.s.str() << "] " << what;
  return s.str();
}

// Seconds per call: the best of five batches that take at least 10 ms each.
template <class F>
double time_per_call(F&& f) {
  using clock = std::chrono::steady_clock;
  int reps = 16;
  double s = 0;
  for (;;) {
    auto t0 = clock::now();
    for (int i = 0; i < reps; ++i) f();
    s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s > 0.01 || reps > (1 << 24)) break;
    reps *= 4;
  }
  double best = s;
  for (int k = 0; k < 4; ++k) {
    auto t0 = clock::now();
    for (int i = 0; i < reps; ++i) f();
    best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count());
  }
  return best / reps;
}

}  // namespace checkasm
