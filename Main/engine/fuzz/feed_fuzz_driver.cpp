// Stand-alone driver for builds without libFuzzer: seeded mutations (bytes flipped, cut, spliced)
// of a small feed and a player page, each run from an exact-size heap copy.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const char* kSeeds[] = {
    "<?xml version='1.0'?><feed><openSearch:totalResults>37</openSearch:totalResults>"
    "<entry><title>A &amp; B</title><content>x</content><media:group><media:thumbnail url='http://h/t.jpg'/>"
    "<media:player url='http://h/p'/></media:group></entry><entry><title/></entry></feed>",
    "<script>var swfArgs = {\"t\":\"abc\", \"video_id\": \"xyz\"}</script>",
    "swfArgs \"t\":\"",
    "<feed><entry><media:group><media:player/></media:group></entry>",
};

void Run(const std::string& v) {
  auto* p = static_cast<uint8_t*>(std::malloc(v.size() ? v.size() : 1));
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  LLVMFuzzerTestOneInput(p, v.size());
  std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::mt19937 rng(20261213);
  for (const char* s : kSeeds) Run(s);
  for (int i = 0; i < runs; ++i) {
    std::string v = kSeeds[rng() % std::size(kSeeds)];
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
          v.insert(at, kSeeds[rng() % std::size(kSeeds)], 0, rng() % 24);
          break;
        default:
          v.resize(at);
          break;
      }
    }
    Run(v);
  }
  std::printf("video_feed_fuzz: %d inputs\n", runs + static_cast<int>(std::size(kSeeds)));
  return 0;
}
