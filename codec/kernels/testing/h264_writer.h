// A minimal H.264 bit writer for the oracle tests: fixed and Exp-Golomb fields, and NAL units
// with emulation prevention.
#pragma once

#include <cstdint>
#include <vector>

namespace avc::test {

// Packs fields most significant bit first into out, which nal() then appends to a stream behind a
// start code and a header byte; a partial byte waits in acc until trailing() or align_zero()
// completes it.
struct bits {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int n = 0;
  void put(int count, uint32_t v) {
    for (int i = count - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++n == 8) out.push_back(uint8_t(acc)), acc = 0, n = 0;
    }
  }
  void ue(uint32_t v) {
    int len = 0;
    while ((v + 1) >> (len + 1)) ++len;
    put(len, 0);
    put(len + 1, v + 1);
  }
  void se(int v) { ue(v <= 0 ? uint32_t(-2 * v) : uint32_t(2 * v - 1)); }
  void align_zero() {
    while (n) put(1, 0);
  }
  void trailing() {
    put(1, 1);
    align_zero();
  }
};

inline void nal(std::vector<uint8_t>& stream, int ref_idc, int type, const std::vector<uint8_t>& rbsp) {
  const uint8_t start[4] = {0, 0, 0, 1};
  stream.insert(stream.end(), start, start + 4);
  stream.push_back(uint8_t(ref_idc << 5 | type));
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // After two zeros a byte of 0 to 3 gets a 3 in front, so 0 0 1 goes out as 0 0 3 1.
    if (zeros >= 2 && b <= 3) stream.push_back(3), zeros = 0;
    stream.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

}  // namespace avc::test
