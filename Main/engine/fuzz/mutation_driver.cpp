// Stand-alone driver for builds without libFuzzer: seeded mutations (bytes changed, cut, erased,
// spliced) of the target's seed texts, each run from an exact-size heap copy. The seeds come with the target
// (fuzz_seeds.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <suite_test/mutate.h>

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
  std::vector<std::string> texts(seeds.texts, seeds.texts + seeds.count);
  for (const std::string& t : texts) Run(t);
  suite_test::Mutations how;
  how.erase_max = 15;
  suite_test::Mutator<std::string> mutator(20261213, texts, how);
  for (int i = 0; i < runs; ++i) Run(mutator.Next());
  std::printf("%s: %d inputs\n", seeds.name, runs + static_cast<int>(seeds.count));
  return 0;
}
