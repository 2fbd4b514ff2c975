// Stand-alone driver for builds without libFuzzer: runs the entry point on the given files, on
// seeded random inputs made of MXF keys and lengths, and on seeded mutations of the files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// The entry point that libFuzzer would call itself. It is defined elsewhere, and the driver
// ignores its result, so a failing input shows up only as a crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Rows differ in length and are inserted whole by their own size, so a new row needs no other
// change. It does change the modulus used to pick a row, and with it the inputs that a given seed
// produces.
const std::vector<std::vector<uint8_t>> kPatterns = {
    // Partition packs (header, body, footer), primer, random index pack, fill, index segment.
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x03, 0x04, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x04, 0x04, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x11, 0x01, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00},
    // Header metadata sets and essence elements.
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x3B, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x37, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x15, 0x01, 0x05, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x16, 0x01, 0x03, 0x00},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x06, 0x01, 0x10, 0x00},
    // Long and odd BER lengths.
    {0x83, 0x00, 0x00, 0x10},
    {0x88, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x89, 0xFF},
    {0x80},
    {0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
};

void Run(const std::vector<uint8_t>& v) {
  // Exact-size heap copy so that over-reads are caught by the sanitizers.
  uint8_t* p = static_cast<uint8_t*>(malloc(v.size() ? v.size() : 1));
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes. The entry point still gets a one-byte block with size 0.
  if (!v.empty()) memcpy(p, v.data(), v.size());
  LLVMFuzzerTestOneInput(p, v.size());
  free(p);
}

std::vector<uint8_t> Random(std::mt19937& rng) {
  std::vector<uint8_t> v;
  // The target is 0 to 3999 bytes. The last append may be a whole pattern, so the result can run a
  // little past it: at 3998 of 3999, a 16-byte key gives 4014.
  const size_t n = rng() % 4000;
  while (v.size() < n) {
    const uint32_t r = rng() % 8;
    // Half of the draws (0 to 3) add a pattern, a quarter (4 and 5) a zero byte and a quarter (6
    // and 7) a random byte.
    if (r < 4) {
      const auto& pat = kPatterns[rng() % kPatterns.size()];
      v.insert(v.end(), pat.begin(), pat.end());
    } else {
      v.push_back(r < 6 ? 0 : static_cast<uint8_t>(rng()));
    }
  }
  return v;
}

// Works on a copy, so each seed file stays unchanged for later rounds, and applies one to eight
// edits that build on one another.
std::vector<uint8_t> Mutate(const std::vector<uint8_t>& f, std::mt19937& rng) {
  std::vector<uint8_t> v = f;
  // The position is drawn modulo the size, which must not be zero. The loop condition repeats the
  // test because a truncation at position 0 empties the vector midway.
  if (v.empty()) return v;
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits && !v.empty(); ++e) {
    const size_t at = rng() % v.size();
    switch (rng() % 6) {
      case 0:
        v[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        v[at] = static_cast<uint8_t>(rng());
        break;
      case 2:
        v.resize(at);  // truncation
        break;
      case 3: {
        const auto& pat = kPatterns[rng() % kPatterns.size()];
        v.insert(v.begin() + static_cast<long>(at), pat.begin(), pat.end());
        break;
      }
      case 4: {  // lengths and offsets that point past the end
        // Overwrites up to eight bytes and stops at the end: in a 100-byte input, position 97
        // changes three bytes and the size stays the same.
        for (size_t k = at; k < v.size() && k < at + 8; ++k) v[k] = 0xFF;
        break;
      }
      default: {  // a byte range copied elsewhere
        const size_t from = rng() % v.size();
        // The length is limited by whichever position is nearer the end. With 100 bytes, from 40
        // and at 90, at most 10 bytes move. The ranges may overlap, hence memmove.
        const size_t len = std::min<size_t>(rng() % 64, v.size() - std::max(from, at));
        std::memmove(v.data() + at, v.data() + from, len);
        break;
      }
    }
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 300;
  unsigned seed = 1;
  std::vector<std::vector<uint8_t>> files;
  // Options may stand anywhere among the files, since nothing runs until the loop ends. Other
  // arguments that start with a dash are skipped silently. A file that cannot be opened is kept as
  // an empty input.
  for (int i = 1; i < argc; ++i) {
    if (!strncmp(argv[i], "-runs=", 6)) {
      runs = atol(argv[i] + 6);
    } else if (!strncmp(argv[i], "-seed=", 6)) {
      seed = static_cast<unsigned>(atol(argv[i] + 6));
    } else if (argv[i][0] != '-') {
      std::ifstream f(argv[i], std::ios::binary);
      files.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& f : files) Run(f);
  // One generator feeds every choice below, so the same seed, run count and files in the same
  // order repeat the same inputs.
  std::mt19937 rng(seed);
  // With files, every third round is random and the others mutate a file: 300 runs give 100 random
  // inputs and 200 mutations. Without files, each round is random.
  for (long i = 0; i < runs; ++i)
    Run(files.empty() || i % 3 == 0 ? Random(rng) : Mutate(files[rng() % files.size()], rng));
  printf("%ld inputs, %zu files\n", runs + static_cast<long>(files.size()), files.size());
  return 0;
}
