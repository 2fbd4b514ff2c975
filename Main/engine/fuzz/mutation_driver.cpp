// Stand-alone driver for builds without libFuzzer: seeded mutations (bytes flipped, cut, spliced)
// of the target's seed texts, each run from an exact-size heap copy. The seeds come with the target
// (fuzz_seeds.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Run(const std::string& v) {
  auto* p = static_cast<uint8_t*>(std::malloc(v.size() ? v.size() : 1));
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  LLVMFuzzerTestOneInput(p, v.size());
  std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const FuzzSeeds seeds = TargetSeeds();
  std::mt19937 rng(20261213);
  auto seed = [&](size_t i) { return std::string(seeds.texts[i]); };
  for (size_t i = 0; i < seeds.count; ++i) Run(seed(i));
  for (int i = 0; i < runs; ++i) {
    std::string v = seed(rng() % seeds.count);
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !v.empty(); ++e) {
      const size_t at = rng() % v.size();
      switch (rng() % 4) {
        case 0:
          v[at] = static_cast<char>(rng());
          break;
        case 1:
          v.erase(at, rng() % 16);
          break;
        case 2:
          v.insert(at, seed(rng() % seeds.count), 0, rng() % 24);
          break;
        default:
          v.resize(at);
          break;
      }
    }
    Run(v);
  }
  std::printf("%s: %d inputs\n", seeds.name, runs + static_cast<int>(seeds.count));
  return 0;
}
