// The code tables are complete prefix codes: no code is a prefix of another, and the lengths
// fill the code space as the standards' tables do (a wrong transcription shows here).
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "../src/engine/vlc.h"

namespace {

std::string bits(uint32_t code, int len) {
  std::string s;
  for (int i = len - 1; i >= 0; --i) s += ((code >> i) & 1) ? '1' : '0';
  return s;
}

// Kraft sum of the codes in units of 2^-max_len, and whether the set is prefix free.
double kraft(const std::vector<std::string>& codes, bool* prefix_free) {
  double k = 0;
  *prefix_free = true;
  for (size_t i = 0; i < codes.size(); ++i) {
    k += 1.0 / static_cast<double>(1u << codes[i].size());
    for (size_t j = 0; j < codes.size(); ++j)
      if (i != j && codes[j].compare(0, codes[i].size(), codes[i]) == 0) *prefix_free = false;
  }
  return k;
}

TEST(mp4v_vlc, CoefficientTablesArePrefixCodes) {
  for (const m4_tcoef_entry* t : {m4_tcoef_intra, m4_tcoef_inter}) {
    std::vector<std::string> codes = {"0000011"};  // escape
    for (int i = 0; i < 102; ++i) codes.push_back(bits(t[i].code, t[i].len));
    bool pf;
    const double k = kraft(codes, &pf);
    EXPECT_TRUE(pf);
    // With the sign bit every event takes two code words of length + 1.
    EXPECT_NEAR(k, 1.0, 1.0 / 256);
  }
  // Both tables use the same code words for different events.
  std::vector<std::string> a, b;
  for (int i = 0; i < 102; ++i) {
    a.push_back(bits(m4_tcoef_intra[i].code, m4_tcoef_intra[i].len));
    b.push_back(bits(m4_tcoef_inter[i].code, m4_tcoef_inter[i].len));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST(mp4v_vlc, HeaderTablesArePrefixCodes) {
  auto check = [](const m4_vlc* t, int n, double expect, std::vector<std::string> extra = {}) {
    std::vector<std::string> codes = extra;
    for (int i = 0; i < n; ++i) codes.push_back(bits(t[i].code, t[i].len));
    bool pf;
    EXPECT_NEAR(kraft(codes, &pf), expect, 1e-9);
    EXPECT_TRUE(pf);
  };
  check(m4_mcbpc_intra, 8, 505.0 / 512, {"000000001"});
  check(m4_mcbpc_inter, 20, 1.0 - 1.0 / 512, {"000000001"});
  check(m4_cbpy, 16, 62.0 / 64);
  check(m4_dc_size_luma, 13, 1.0 - 1.0 / 2048);
  check(m4_dc_size_chroma, 13, 1.0 - 1.0 / 4096);
  // Motion codes with their sign bits.
  std::vector<std::string> mv = {bits(m4_mvd[0].code, m4_mvd[0].len)};
  for (int i = 1; i < 33; ++i)
    for (const char* sign : {"0", "1"}) mv.push_back(bits(m4_mvd[i].code, m4_mvd[i].len) + sign);
  bool pf;
  EXPECT_NEAR(kraft(mv, &pf), 1.0 - 1.0 / 2048, 1e-9);
  EXPECT_TRUE(pf);
}

TEST(mp4v_vlc, ScansArePermutations) {
  for (const uint8_t* scan : {m4_zigzag, m4_alt_horizontal, m4_alt_vertical}) {
    std::vector<int> seen(64, 0);
    for (int i = 0; i < 64; ++i) seen[scan[i]]++;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(seen[i], 1);
  }
}

}  // namespace
