/*
 * Reads the command line into options, then walks the case list and either checks or times each
 * member whose name holds the filter text. A case the filter drops is neither run nor counted.
 * Checking and timing exclude each other: a timed run never calls check, so it returns zero
 * failures.
 */
#include "checkasm/checkasm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace checkasm {

bool parse_options(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--bench")) {
      o.bench = true;
    } else if (!std::strcmp(a, "--seed") && i + 1 < argc) {
      // Base 0 takes decimal, 0x hexadecimal and leading-0 octal. A trailing --seed with no value
      // fails the i + 1 test and ends in the usage message.
      o.seed = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    } else if (!std::strcmp(a, "--trials") && i + 1 < argc) {
      o.trials = std::atoi(argv[++i]);
      if (o.trials < 1) {
        std::fprintf(stderr, "checkasm: --trials needs a positive count\n");
        return false;
      }
    } else if (a[0] == '-') {
      std::fprintf(stderr, "usage: checkasm [--bench] [--seed N] [--trials N] [filter]\n");
      return false;
    } else {
      o.filter = a;
    }
  }
  return true;
}

int run(const std::vector<check_case>& cases, const options& o, std::ostream& out) {
  char line[256];
  if (!o.bench) out << "seed " << o.seed << " (rerun with --seed " << o.seed << ")\n";
  if (o.bench) {
    std::snprintf(line, sizeof line, "%-64s %12s %12s %9s\n", "member", "portable", "member", "speed-up");
    out << line;
  }
  int failures = 0, run = 0;
  for (const check_case& c : cases) {
    const std::string name = c.name();
    if (!o.filter.empty() && name.find(o.filter) == std::string::npos) continue;
    ++run;
    if (o.bench) {
      const auto [tp, tm] = c.bench();
      std::snprintf(line, sizeof line, "%-64s %9.1f ns %9.1f ns %8.2fx\n", name.c_str(), tp * 1e9, tm * 1e9,
                    tm > 0 ? tp / tm : 0.0);
      out << line;
      continue;
    }
    // A new generator for each case keeps its inputs independent of how many numbers earlier cases
    // drew.
    std::mt19937 rng(case_seed(o.seed, c));
    const std::string err = c.check(rng, o.trials);
    if (!err.empty()) {
      ++failures;
      out << "FAIL " << name << ": " << err << "\n";
    }
  }
  if (!o.bench) out << run << " members checked, " << failures << " failed\n";
  return failures;
}

}  // namespace checkasm
