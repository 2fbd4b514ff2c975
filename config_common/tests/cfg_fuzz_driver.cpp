// Runs the fuzz entry over a bounded number of seeded, mutated inputs (no libFuzzer needed).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The generator has a fixed seed, so the same run count gives the same inputs each time and a
// failure can be repeated. The first argument sets that count; without it there are 2000 runs.
int main(int argc, char** argv) {
  long runs = argc > 1 ? atol(argv[1]) : 2000;
  const std::vector<std::string> seeds = {
      "# config file\n\n[S]\nk = 5\na = {1,2,3}\n",
      "[S]   # c\nk=0x1F # hex\nN = 3000000000\nmotion_data = {1, 2 ,3,,}\n",
      "[s]\n  two words = 1\nflag\n=x\n#y\n\r\n[S]\nk=#c\nk= #c\n",
      "[S]\nk = -99999999999999999999999\na = 1e999\nN = nan\nmotion_data = {0x7fffffff,-0x80000000}\n",
      "[S\nk\n[]\n[S]k=1\n\x00\x01\xff=\n",
  };
  std::mt19937 rng(20261212);
  const std::string alphabet = "[]#= \t\r\n{},0123456789xX-+.eESkaNmotion_dat";
  // The seeds go in unchanged first; the loop then works on altered copies.
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  for (long i = 0; i < runs; ++i) {
    std::string in = seeds[rng() % seeds.size()];
    int edits = 1 + rng() % 12;
    for (int e = 0; e < edits; ++e) {
      // pos may be one past the last character. That is a valid place to insert, but overwriting
      // and erasing need a real character and check for it.
      size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
      switch (rng() % 6) {
        case 0:
          if (!in.empty() && pos < in.size()) in[pos] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          in.insert(pos, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          if (pos < in.size()) in.erase(pos, 1 + rng() % 8);
          break;
        case 3:
          in.insert(pos, 1, static_cast<char>(rng() & 0xFF));
          break;
        case 4: {
          size_t a = rng() % (in.size() + 1);
          // Repeats up to 31 bytes of the input elsewhere, which makes doubled keys and sections.
          in.insert(pos, in.substr(a, rng() % 32));
          break;
        }
        case 5:
          // Only one in sixteen of these picks adds the 4000 to 4299 equal characters, so very
          // long lines and arrays turn up without filling every input.
          if (rng() % 16 == 0) in.insert(pos, std::string(4000 + rng() % 300, "7,"[rng() % 2]));
          break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
  printf("%ld inputs\n", runs + static_cast<long>(seeds.size()));
  return 0;
}
