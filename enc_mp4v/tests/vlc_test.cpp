// The code tables are complete prefix codes: no code is a prefix of another, and the lengths
// fill the code space as the standards' tables do (a wrong transcription shows here). The block
// writer writes what the bit count prices, escapes included, and the search's vector bits equal
// the writer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../src/engine/bitwriter.h"
#include "../src/engine/texture.h"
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

// The bits a writer holds, as '0' and '1'.
std::string written(m4_bit_writer& w) {
  const uint64_t n = w.position();
  w.flush();
  const auto* bytes = reinterpret_cast<const uint8_t*>(w.begin);
  std::string s;
  for (uint64_t i = 0; i < n; ++i) s += ((bytes[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

TEST(mp4v_vlc, BlockWriterWritesWhatItsCountPrices) {
  // Dense noise-like blocks with levels from 1 to beyond every table and the 12-bit escape,
  // through every coder, scan and first position.
  std::mt19937 rng(52);
  uint32_t buffer[256];
  for (int trial = 0; trial < 400; ++trial) {
    int16_t level[64] = {};
    const int density = 1 + trial % 8;
    for (int i = 0; i < 64; ++i) {
      if (static_cast<int>(rng() % 8) >= density) continue;
      const int big = rng() % 5 == 0 ? 200 : 4;
      level[i] = static_cast<int16_t>((1 + static_cast<int>(rng() % big)) * (rng() & 1 ? 1 : -1));
    }
    for (int coder = 0; coder < 4; ++coder)
      for (int scan = 0; scan < 3; ++scan)
        for (int start = 0; start < 2; ++start) {
          m4_bit_writer w;
          w.init(buffer, sizeof buffer, true);
          m4_put_block(&w, level, m4_scan(scan), start, coder, coder >= 2);
          ASSERT_FALSE(w.overflow);
          EXPECT_EQ(static_cast<int>(w.position()),
                    m4_block_bits(level, m4_scan(scan), start, coder, coder >= 2))
              << "trial " << trial << " coder " << coder << " scan " << scan << " start " << start;
        }
  }
}

TEST(mp4v_vlc, EscapeOfALargeLevelHoldsLastRunAndLevel) {
  // One level of -300 at zigzag index 5: no table reaches it, so the 30-bit escape: 0000011 11,
  // last 1, run 5, marker, the level in 12 bits two's complement, marker.
  int16_t level[64] = {};
  level[m4_zigzag[5]] = -300;
  uint32_t buffer[8];
  m4_bit_writer w;
  w.init(buffer, sizeof buffer, true);
  m4_put_block(&w, level, m4_zigzag, 0, m4_coder_mpeg4_inter, false);
  EXPECT_EQ(written(w),
            "0000011"
            "11"
            "1"
            "000101"
            "1" +
                bits(static_cast<uint32_t>(-300) & 0xFFF, 12) + "1");
}

TEST(mp4v_vlc, VectorBitTableEqualsTheCount) {
  for (int f_code = 1; f_code <= 7; ++f_code) {
    const uint8_t* row = m4_mvd_bits_row(f_code);
    const int half = 32 << f_code;
    for (int d = -half; d < half; ++d)
      ASSERT_EQ(row[d], m4_mvd_bits(d, f_code)) << "f_code " << f_code << " d " << d;
  }
}

}  // namespace
