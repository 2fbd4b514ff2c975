// CAVLC: the code tables form prefix codes of the right sizes, known blocks give known bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avc_mbcode/cavlc.h"

using namespace avc;

namespace {

std::string bits_of(bit_writer& w) {
  const int64_t n = bs_bit_count(&w);
  bs_write_trailing_bits(&w, 0);
  std::string s;
  for (int64_t i = 0; i < n; ++i) s += (w.start[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return s;
}

std::string code_block(std::vector<int16_t> c, int max_coeff, int nc) {
  bit_writer w;
  bs_create(&w, 256);
  cavlc_write_block(&w, c.data(), max_coeff, nc);
  std::string s = bits_of(w);
  bs_free(&w);
  return s;
}

// Kraft sum and prefix freedom of a code set.
void check_code(const std::vector<vlc_code>& v, double expected_sum, const char* what) {
  double k = 0;
  for (auto c : v) k += 1.0 / double(1u << c.len);
  EXPECT_NEAR(k, expected_sum, 1e-9) << what;
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = 0; j < v.size(); ++j)
      if (i != j && v[i].len <= v[j].len) {
        ASSERT_NE(v[j].code >> (v[j].len - v[i].len), v[i].code) << what << " " << i << " prefixes " << j;
      }
}

}  // namespace

TEST(avc_intra_cavlc, tables_are_prefix_codes) {
  // Unused codes per table: one of 15 bits, one of 13, one of 10, two of six, none.
  const double sums[5] = {1 - 1.0 / 32768, 1 - 1.0 / 8192, 1 - 1.0 / 1024, 1 - 2.0 / 64, 1};
  for (int t = 0; t < 5; ++t) {
    std::vector<vlc_code> v;
    for (int tc = 0; tc <= (t == 4 ? 4 : 16); ++tc)
      for (int t1 = 0; t1 <= std::min(tc, 3); ++t1) v.push_back(cavlc_coeff_token(t, t1, tc));
    check_code(v, sums[t], "coeff_token");
  }
  for (int tc = 1; tc <= 15; ++tc) {
    std::vector<vlc_code> v;
    for (int tz = 0; tz <= 16 - tc; ++tz) v.push_back(cavlc_total_zeros(tc, tz));
    check_code(v, tc == 1 ? 1 - 1.0 / 512 : 1, "total_zeros");
  }
  for (int tc = 1; tc <= 3; ++tc) {
    std::vector<vlc_code> v;
    for (int tz = 0; tz <= 4 - tc; ++tz) v.push_back(cavlc_total_zeros_dc2x2(tc, tz));
    check_code(v, 1, "total_zeros 2x2");
  }
  for (int zl = 1; zl <= 7; ++zl) {
    std::vector<vlc_code> v;
    for (int r = 0; r <= (zl == 7 ? 14 : zl); ++r) v.push_back(cavlc_run_before(zl, r));
    check_code(v, zl == 7 ? 1 - 1.0 / 2048 : 1, "run_before");
  }
}

TEST(avc_intra_cavlc, known_blocks) {
  struct {
    std::vector<int16_t> coeffs;
    int max_coeff, nc;
    const char* bits;
  } cases[] = {
      // The textbook block: TotalCoeff 5, three trailing ones, total_zeros 3.
      {{0, 3, 0, 1, -1, -1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 16, 0, "000010001110010111101101"},
      // Empty blocks in each nC class and for chroma DC.
      {std::vector<int16_t>(16, 0), 16, 0, "1"},
      {std::vector<int16_t>(16, 0), 16, 3, "11"},
      {std::vector<int16_t>(16, 0), 16, 5, "1111"},
      {std::vector<int16_t>(16, 0), 16, 9, "000011"},
      {{0, 0, 0, 0}, 4, -1, "01"},
      // One trailing one at the first position of a chroma DC block: token 1, sign, total_zeros 0.
      {{-1, 0, 0, 0}, 4, -1, "111"},
      // A single level 20: levelCode 2 x 20 - 2, less 2 as the first level after fewer than three
      // trailing ones = 36; with suffixLength 0 the escape prefix 15 carries 36 - 30 in 12 bits.
      {{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       16,
       0,
       "000101"
       "0000000000000001"
       "000000000110"
       "1"},
      // Fixed-length token for nC >= 8: TotalCoeff 1, T1 1 -> 000001; sign; total_zeros 0 (1).
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       16,
       8,
       "000001"
       "0"
       "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_block(c.coeffs, c.max_coeff, c.nc), c.bits);
}

TEST(avc_intra_cavlc, cbp_mapping) {
  // H.264 Table 9-4: intra codeNum 0 is cbp 47, 3 is cbp 0; inter codeNum 0 is cbp 0.
  EXPECT_EQ(cavlc_cbp_code(47, 0), 0);
  EXPECT_EQ(cavlc_cbp_code(0, 0), 3);
  EXPECT_EQ(cavlc_cbp_code(15, 0), 2);
  EXPECT_EQ(cavlc_cbp_code(0, 1), 0);
  EXPECT_EQ(cavlc_cbp_code(16, 1), 1);
  std::vector<int> seen(48, 0);
  for (int cbp = 0; cbp < 48; ++cbp) ++seen[cavlc_cbp_code(cbp, 0)];
  for (int v : seen) EXPECT_EQ(v, 1);
}
