// mp4v_checkasm: checks every SIMD kernel member against its reference, or with --bench
// prints each member's speed-up over the portable member.
//   mp4v_checkasm [--bench] [--seed N] [--trials N] [filter]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checker.h"

int main(int argc, char** argv) {
  bool bench = false;
  int trials = 2000;
  uint32_t seed = m4k::check::run_seed();
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--bench"))
      bench = true;
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
      seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else if (!std::strcmp(argv[i], "--trials") && i + 1 < argc)
      trials = std::atoi(argv[++i]);
    else
      filter = argv[i];
  }
  std::printf("seed %u\n", seed);
  int failures = 0, run = 0;
  for (const auto& c : m4k::check::all_cases()) {
    const std::string name = c.name();
    if (!filter.empty() && name.find(filter) == std::string::npos) continue;
    ++run;
    if (bench) {
      auto [tp, tv] = c.bench();
      // Both times arrive in seconds, so 1e9 turns them into nanoseconds; 300 ns against 60 ns
      // prints x5.00, and a zero member time prints x0.00 instead of dividing by it.
      std::printf("%-24s %9.1f ns %9.1f ns  x%.2f\n", name.c_str(), tp * 1e9, tv * 1e9,
                  tv > 0 ? tp / tv : 0.0);
      continue;
    }
    // The generator starts afresh for each member from the seed mixed with its name, so the inputs
    // do not depend on which members ran before it: a run with a filter and the printed seed
    // repeats a failure seen in a full run.
    std::mt19937 rng(seed ^ static_cast<uint32_t>(std::hash<std::string>{}(name)));
    const std::string err = c.check(rng, trials);
    if (!err.empty()) {
      ++failures;
      std::printf("FAIL %s: %s\n", name.c_str(), err.c_str());
    }
  }
  if (!bench) std::printf("%d members checked, %d failed\n", run, failures);
  return failures ? 1 : 0;
}
