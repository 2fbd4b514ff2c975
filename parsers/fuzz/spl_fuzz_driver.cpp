// Stand-alone driver for builds without libFuzzer: runs the entry point on the given files, on seeded
// random inputs rich in sync patterns, and on seeded mutations of the files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Supplied by the target that is linked in; this file adds the main that libFuzzer would otherwise
// bring.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Random and Mutate both pick from this table by its size, so entries can be added freely. Keep
// each one non-empty, since Random moves forward by the length of the pattern it copies.
const std::vector<std::vector<uint8_t>> kPatterns = {
    {0, 0, 1},
    {0, 0, 0, 1},
    {0, 0, 1, 0xB3},
    {0, 0, 1, 0xB5},
    {0, 0, 1, 0x00},
    {0, 0, 1, 0xB8},
    {0, 0, 1, 0x67},
    {0, 0, 1, 0x68},
    {0, 0, 1, 0x65},
    {0, 0, 1, 0x06},
    {0, 0, 1, 0x20},
    {0, 0, 1, 0xB6},
    {0, 0, 1, 0x0F},
    {0, 0, 1, 0x0E},
    {0, 0, 1, 0x0D},
    {0xFF, 0xFB},
    {0xFF, 0xF1},
    {0x0B, 0x77},
    {0x7F, 0xFE, 0x80, 0x01},
    {0x64, 0x58, 0x20, 0x25},
    {0x1F, 0xFF, 0xE8, 0x00, 0x07, 0xF0},
    {0, 0, 3},
    {0xFF, 0xFF, 0xFF, 0xFC},
    {0x47, 0x40, 0x00, 0x10, 0x00},
    {0x47, 0x41, 0x00, 0x30},
    {0, 0, 1, 0xBA, 0x44},
    {0, 0, 1, 0xE0, 0x00},
    {0, 0, 1, 0xBD, 0x00},
    {0, 0, 1, 0xBC},
    {0, 0, 1, 0xBB},
    {0x02, 0xB0},
    {0x00, 0xB0},
};

void Run(const std::vector<uint8_t>& v) {
  // Exact-size heap copy so that over-reads are caught by the sanitizers.
  uint8_t* p = static_cast<uint8_t*>(malloc(v.size() ? v.size() : 1));
  // An empty vector may have a null data pointer, so nothing is copied. The entry point still gets
  // a valid one-byte block with size 0.
  if (!v.empty()) memcpy(p, v.data(), v.size());
  LLVMFuzzerTestOneInput(p, v.size());
  free(p);
}

std::vector<uint8_t> Random(std::mt19937& rng) {
  // Lengths run from 0 to 2999, so the empty input turns up too.
  std::vector<uint8_t> v(rng() % 3000);
  for (size_t i = 0; i < v.size(); ++i) {
    // Of 16 equally likely values, 0 to 2 place a pattern, 3 to 5 a zero byte and the other ten a
    // random byte.
    const uint32_t r = rng() % 16;
    if (r < 3) {
      const auto& pat = kPatterns[rng() % kPatterns.size()];
      for (size_t k = 0; k < pat.size() && i < v.size(); ++k) v[i++] = pat[k];
      // The copy leaves i one past the pattern and the outer loop adds one more. A 4-byte pattern
      // at 10 ends with i at 14; stepping back to 13 lets the loop continue at 14.
      --i;
    } else {
      v[i] = r < 6 ? 0 : static_cast<uint8_t>(rng());
    }
  }
  return v;
}

std::vector<uint8_t> Mutate(const std::vector<uint8_t>& f, std::mt19937& rng) {
  if (f.empty()) return {};
  const size_t start = rng() % f.size();
  size_t len = 1 + rng() % 65536;
  // Cuts the window to what is left: with 100 bytes, start 90 and len 500, it becomes 10.
  if (len > f.size() - start) len = f.size() - start;
  std::vector<uint8_t> v(f.begin() + static_cast<long>(start), f.begin() + static_cast<long>(start + len));
  const int edits = 1 + static_cast<int>(rng() % 8);
  // A truncation at position 0 empties the vector, and the test for that keeps the next edit from
  // taking a remainder by zero.
  for (int e = 0; e < edits && !v.empty(); ++e) {
    const size_t at = rng() % v.size();
    switch (rng() % 5) {
      case 0:
        v[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        v[at] = static_cast<uint8_t>(rng());
        break;
      case 2:
        v.resize(at);
        break;  // truncation
      case 3: {
        const auto& pat = kPatterns[rng() % kPatterns.size()];
        v.insert(v.begin() + static_cast<long>(at), pat.begin(), pat.end());
        break;
      }
      default: {  // lengths that point past the end
        for (size_t k = at; k < v.size() && k < at + 4; ++k) v[k] = 0xFF;
        break;
      }
    }
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 500;
  unsigned seed = 1;
  std::vector<std::vector<uint8_t>> files;
  for (int i = 1; i < argc; ++i) {
    if (!strncmp(argv[i], "-runs=", 6)) {
      runs = atol(argv[i] + 6);
    } else if (!strncmp(argv[i], "-seed=", 6)) {
      seed = static_cast<unsigned>(atol(argv[i] + 6));
    } else if (argv[i][0] != '-') {
      std::ifstream f(argv[i], std::ios::binary);
      // A file that cannot be opened yields an empty vector, which is still run and counted as a
      // file.
      files.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& f : files) Run(f);
  // One generator drives every choice, so the same seed, files and run count replay the same
  // inputs.
  std::mt19937 rng(seed);
  // With files given, even turns use random data and odd turns a mutated file, so 500 runs split
  // into 250 of each. Without files every turn is random.
  for (long i = 0; i < runs; ++i)
    Run(files.empty() || i % 2 == 0 ? Random(rng) : Mutate(files[rng() % files.size()], rng));
  printf("%ld inputs, %zu files\n", runs + static_cast<long>(files.size()), files.size());
  return 0;
}
