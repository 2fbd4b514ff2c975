// CAVLC tables (H.264 Tables 9-5, 9-7, 9-8, 9-9a and b, 9-10) and the residual block writer.
#include "avc_mbcode/cavlc.h"

#include <cstdlib>

namespace avc {
namespace {

// The tables are written as bit strings, as the standard prints them.
constexpr vlc_code S(const char* s) {
  // The value goes in c and the length in n, because leading zeros belong to the code but vanish
  // from the value: "000101" gives c = 5 and n = 6. Sixteen bits are enough for the longest
  // entries in the tables below.
  uint16_t c = 0;
  uint8_t n = 0;
  for (; *s; ++s) {
    if (*s == ' ') continue;
    c = uint16_t((c << 1) | (*s == '1'));
    ++n;
  }
  return {c, n};
}

// [TotalCoeff][TrailingOnes] per nC class 0..2 (class 3 is a fixed-length code).
constexpr vlc_code token_table[3][17][4] = {
    {
        {S("1")},
        {S("000101"), S("01")},
        {S("00000111"), S("000100"), S("001")},
        {S("000000111"), S("00000110"), S("0000101"), S("00011")},
        {S("0000000111"), S("000000110"), S("00000101"), S("000011")},
        {S("00000000111"), S("0000000110"), S("000000101"), S("0000100")},
        {S("0000000001111"), S("00000000110"), S("0000000101"), S("00000100")},
        {S("0000000001011"), S("0000000001110"), S("00000000101"), S("000000100")},
        {S("0000000001000"), S("0000000001010"), S("0000000001101"), S("0000000100")},
        {S("00000000001111"), S("00000000001110"), S("0000000001001"), S("00000000100")},
        {S("00000000001011"), S("00000000001010"), S("00000000001101"), S("0000000001100")},
        {S("000000000001111"), S("000000000001110"), S("00000000001001"), S("00000000001100")},
        {S("000000000001011"), S("000000000001010"), S("000000000001101"), S("00000000001000")},
        {S("0000000000001111"), S("000000000000001"), S("000000000001001"), S("000000000001100")},
        {S("0000000000001011"), S("0000000000001110"), S("0000000000001101"), S("000000000001000")},
        {S("0000000000000111"), S("0000000000001010"), S("0000000000001001"), S("0000000000001100")},
        {S("0000000000000100"), S("0000000000000110"), S("0000000000000101"), S("0000000000001000")},
    },
    {
        {S("11")},
        {S("001011"), S("10")},
        {S("000111"), S("00111"), S("011")},
        {S("0000111"), S("001010"), S("001001"), S("0101")},
        {S("00000111"), S("000110"), S("000101"), S("0100")},
        {S("00000100"), S("0000110"), S("0000101"), S("00110")},
        {S("000000111"), S("00000110"), S("00000101"), S("001000")},
        {S("00000001111"), S("000000110"), S("000000101"), S("000100")},
        {S("00000001011"), S("00000001110"), S("00000001101"), S("0000100")},
        {S("000000001111"), S("00000001010"), S("00000001001"), S("000000100")},
        {S("000000001011"), S("000000001110"), S("000000001101"), S("00000001100")},
        {S("000000001000"), S("000000001010"), S("000000001001"), S("00000001000")},
        {S("0000000001111"), S("0000000001110"), S("0000000001101"), S("000000001100")},
        {S("0000000001011"), S("0000000001010"), S("0000000001001"), S("0000000001100")},
        {S("0000000000111"), S("00000000001011"), S("0000000000110"), S("0000000001000")},
        {S("00000000001001"), S("00000000001000"), S("00000000001010"), S("0000000000001")},
        {S("00000000000111"), S("00000000000110"), S("00000000000101"), S("00000000000100")},
    },
    {
        {S("1111")},
        {S("001111"), S("1110")},
        {S("001011"), S("01111"), S("1101")},
        {S("001000"), S("01100"), S("01110"), S("1100")},
        {S("0001111"), S("01010"), S("01011"), S("1011")},
        {S("0001011"), S("01000"), S("01001"), S("1010")},
        {S("0001001"), S("001110"), S("001101"), S("1001")},
        {S("0001000"), S("001010"), S("001001"), S("1000")},
        {S("00001111"), S("0001110"), S("0001101"), S("01101")},
        {S("00001011"), S("00001110"), S("0001010"), S("001100")},
        {S("000001111"), S("00001010"), S("00001101"), S("0001100")},
        {S("000001011"), S("000001110"), S("00001001"), S("00001100")},
        {S("000001000"), S("000001010"), S("000001101"), S("00001000")},
        {S("0000001101"), S("000000111"), S("000001001"), S("000001100")},
        {S("0000001001"), S("0000001100"), S("0000001011"), S("0000001010")},
        {S("0000000101"), S("0000001000"), S("0000000111"), S("0000000110")},
        {S("0000000001"), S("0000000100"), S("0000000011"), S("0000000010")},
    },
};

// 4:2:0 chroma DC (nC = -1), indexed [TotalCoeff][TrailingOnes] for up to four coefficients.
// Trailing ones cannot outnumber the coefficients, so the first rows are shorter.
constexpr vlc_code token_dc_table[5][4] = {
    {S("01")},
    {S("000111"), S("1")},
    {S("000100"), S("000110"), S("001")},
    {S("000011"), S("0000011"), S("0000010"), S("000101")},
    {S("000010"), S("00000011"), S("00000010"), S("0000000")},
};

// Row TotalCoeff - 1, column total_zeros. With tc coefficients at most 16 - tc zeros can lie below
// the last one, so each row is one entry shorter than the row before. A block of 16 coefficients
// has no row, and the writer sends no total_zeros for it.
constexpr vlc_code total_zeros_table[15][16] = {
    {S("1"), S("011"), S("010"), S("0011"), S("0010"), S("00011"), S("00010"), S("000011"), S("000010"),
     S("0000011"), S("0000010"), S("00000011"), S("00000010"), S("000000011"), S("000000010"),
     S("000000001")},
    {S("111"), S("110"), S("101"), S("100"), S("011"), S("0101"), S("0100"), S("0011"), S("0010"), S("00011"),
     S("00010"), S("000011"), S("000010"), S("000001"), S("000000")},
    {S("0101"), S("111"), S("110"), S("101"), S("0100"), S("0011"), S("100"), S("011"), S("0010"), S("00011"),
     S("00010"), S("000001"), S("00001"), S("000000")},
    {S("00011"), S("111"), S("0101"), S("0100"), S("110"), S("101"), S("100"), S("0011"), S("011"), S("0010"),
     S("00010"), S("00001"), S("00000")},
    {S("0101"), S("0100"), S("0011"), S("111"), S("110"), S("101"), S("100"), S("011"), S("0010"), S("00001"),
     S("0001"), S("00000")},
    {S("000001"), S("00001"), S("111"), S("110"), S("101"), S("100"), S("011"), S("010"), S("0001"), S("001"),
     S("000000")},
    {S("000001"), S("00001"), S("101"), S("100"), S("011"), S("11"), S("010"), S("0001"), S("001"),
     S("000000")},
    {S("000001"), S("0001"), S("00001"), S("011"), S("11"), S("10"), S("010"), S("001"), S("000000")},
    {S("000001"), S("000000"), S("0001"), S("11"), S("10"), S("001"), S("01"), S("00001")},
    {S("00001"), S("00000"), S("001"), S("11"), S("10"), S("01"), S("0001")},
    {S("0000"), S("0001"), S("001"), S("010"), S("1"), S("011")},
    {S("0000"), S("0001"), S("01"), S("1"), S("001")},
    {S("000"), S("001"), S("1"), S("01")},
    {S("00"), S("01"), S("1")},
    {S("0"), S("1")},
};

// 4:2:2 chroma DC (nC = -2): [TotalCoeff][TrailingOnes].
constexpr vlc_code token_dc422_table[9][4] = {
    {S("1")},
    {S("0001111"), S("01")},
    {S("0001110"), S("0001101"), S("001")},
    {S("000000111"), S("0001100"), S("0001011"), S("00001")},
    {S("000000110"), S("000000101"), S("0001010"), S("000001")},
    {S("0000000111"), S("0000000110"), S("000000100"), S("0001001")},
    {S("00000000111"), S("00000000110"), S("0000000101"), S("0001000")},
    {S("000000000111"), S("000000000110"), S("00000000101"), S("0000000100")},
    {S("0000000000111"), S("000000000101"), S("000000000100"), S("00000000100")},
};

// Row TotalCoeff - 1, column total_zeros, for the eight coefficients of 4:2:2 chroma DC. A full
// block of eight has no row.
constexpr vlc_code total_zeros_dc422_table[7][8] = {
    {S("1"), S("010"), S("011"), S("0010"), S("0011"), S("0001"), S("00001"), S("00000")},
    {S("000"), S("01"), S("001"), S("100"), S("101"), S("110"), S("111")},
    {S("000"), S("001"), S("01"), S("10"), S("110"), S("111")},
    {S("110"), S("00"), S("01"), S("10"), S("111")},
    {S("00"), S("01"), S("10"), S("11")},
    {S("00"), S("01"), S("1")},
    {S("0"), S("1")},
};

// The same layout for the four coefficients of 4:2:0 chroma DC, with rows for one to three of
// them.
constexpr vlc_code total_zeros_dc_table[3][4] = {
    {S("1"), S("01"), S("001"), S("000")},
    {S("1"), S("01"), S("00")},
    {S("1"), S("0")},
};

// Row zeros_left - 1, column run. The first six rows hold runs from 0 to zeros_left; the last row
// serves all larger zeros_left, with runs up to 14, since a coded run implies at least two
// coefficients among 16.
constexpr vlc_code run_before_table[7][15] = {
    {S("1"), S("0")},
    {S("1"), S("01"), S("00")},
    {S("11"), S("10"), S("01"), S("00")},
    {S("11"), S("10"), S("01"), S("001"), S("000")},
    {S("11"), S("10"), S("011"), S("010"), S("001"), S("000")},
    {S("11"), S("000"), S("001"), S("011"), S("010"), S("101"), S("100")},
    {S("111"), S("110"), S("101"), S("100"), S("011"), S("010"), S("001"), S("0001"), S("00001"), S("000001"),
     S("0000001"), S("00000001"), S("000000001"), S("0000000001"), S("00000000001")},
};

// Table 9-4, codeNum -> coded_block_pattern, chroma_format_idc 1 or 2: intra and inter columns.
constexpr uint8_t cbp_from_code[48][2] = {
    {47, 0},  {31, 16}, {15, 1},  {0, 2},   {23, 4},  {27, 8},  {29, 32}, {30, 3},  {7, 5},   {11, 10},
    {13, 12}, {14, 15}, {39, 47}, {43, 7},  {45, 11}, {46, 13}, {16, 14}, {3, 6},   {5, 9},   {10, 31},
    {12, 35}, {19, 37}, {21, 42}, {26, 44}, {28, 33}, {35, 34}, {37, 36}, {42, 40}, {44, 39}, {1, 43},
    {2, 45},  {4, 46},  {8, 17},  {17, 18}, {18, 20}, {20, 24}, {24, 19}, {6, 21},  {9, 26},  {22, 28},
    {25, 23}, {32, 27}, {33, 29}, {34, 30}, {36, 22}, {40, 25}, {38, 38}, {41, 41},
};

// Inverts cbp_from_code during constant evaluation, so an encoder can look up codeNum by pattern
// without a search. Each column of the source table holds every value from 0 to 47 once, so no
// entry stays unset. The first row, {47, 0}, makes code[47][0] and code[0][1] both 0. An edit that
// repeats a pattern would overwrite one codeNum and leave another pattern at 0.
struct cbp_inverse {
  uint8_t code[48][2];
  constexpr cbp_inverse() : code{} {
    for (int k = 0; k < 48; ++k)
      for (int i = 0; i < 2; ++i) code[cbp_from_code[k][i]][i] = uint8_t(k);
  }
};
constexpr cbp_inverse cbp_codes;

}  // namespace

// Tables 0 to 2 are the variable-length classes, 3 is the fixed-length class, 4 is 4:2:0 chroma DC
// and 5 is 4:2:2 chroma DC. t1 must not exceed tc or 3, as the entries beyond that hold no code.
vlc_code cavlc_coeff_token(int table, int t1, int tc) {
  if (table == 4) return token_dc_table[tc][t1];
  if (table == 5) return token_dc422_table[tc][t1];
  // Six bits: four for tc - 1, then two for t1, so tc = 5 with t1 = 2 gives 010010. An empty block
  // takes 000011, which would otherwise mean one coefficient with three trailing ones and so
  // cannot clash.
  if (table == 3) return tc == 0 ? vlc_code{3, 6} : vlc_code{uint16_t(((tc - 1) << 2) | t1), 6};
  return token_table[table][tc][t1];
}

// tc must be at least 1 here and in the two variants below, because row tc - 1 is read unchecked.
vlc_code cavlc_total_zeros(int tc, int tz) { return total_zeros_table[tc - 1][tz]; }
vlc_code cavlc_total_zeros_dc2x2(int tc, int tz) { return total_zeros_dc_table[tc - 1][tz]; }
vlc_code cavlc_total_zeros_dc2x4(int tc, int tz) { return total_zeros_dc422_table[tc - 1][tz]; }
// zeros_left must be at least 1, and run must not exceed it.
vlc_code cavlc_run_before(int zeros_left, int run) {
  return run_before_table[(zeros_left > 6 ? 7 : zeros_left) - 1][run];
}

// Returns codeNum, not the bits themselves. cbp must lie in 0 to 47.
int cavlc_cbp_code(int cbp, int inter) { return cbp_codes.code[cbp][inter ? 1 : 0]; }

// Table 9-4, chroma_format_idc 0 or 3 (no chroma bits): coded_block_pattern -> codeNum.
int cavlc_cbp_code_no_chroma(int cbp, int inter) {
  static constexpr uint8_t code[16][2] = {{1, 0},   {10, 1}, {11, 2}, {6, 5},   {12, 3}, {7, 6},
                                          {14, 14}, {2, 10}, {13, 4}, {15, 15}, {8, 7},  {3, 11},
                                          {9, 8},   {4, 12}, {5, 13}, {0, 9}};
  // The mask drops any chroma bits, so just the four luma bits choose the row.
  return code[cbp & 15][inter ? 1 : 0];
}

static inline void put(bit_writer* w, vlc_code c) { bs_put_bits(c.len, w, c.code); }

// Writes coeff_token, the trailing-one signs, the other levels, total_zeros and the runs, in the
// order a decoder needs them. coeffs is in scan order, and max_coeff may not exceed 16, the size
// of the local arrays. For 3, 0, 1, -1 and twelve zeros with nc = 0, the levels are -1, 1, 3, the
// runs 0, 1, 0, and the bits 0000101 1 0 001 111 1 0. Returns the number of nonzero coefficients.
int cavlc_write_block(bit_writer* w, const int16_t* coeffs, int max_coeff, int nc, bool allow_long_escape) {
  // Levels from the highest frequency down, with the run of zeros before each.
  int level[16], run[16];
  // last stays -1 for an all-zero block, which skips the collecting loop and leaves tc at 0.
  int tc = 0, total_zeros = 0, last = -1;
  for (int i = max_coeff - 1; i >= 0; --i)
    if (coeffs[i]) {
      last = i;
      break;
    }
  for (int i = last; i >= 0; --i) {
    if (coeffs[i]) {
      level[tc] = coeffs[i];
      run[tc] = 0;
      ++tc;
    } else {
      // tc is at least 1 here, because the loop starts on the nonzero coefficient at last.
      ++run[tc - 1];
      ++total_zeros;
    }
  }
  // Runs were counted after each level (towards lower frequencies): run[k] = zeros below level k.
  int t1 = 0;
  while (t1 < tc && t1 < 3 && std::abs(level[t1]) == 1) ++t1;
  // nc of -1 and -2 mark the chroma DC blocks; otherwise 0-1, 2-3, 4-7 and 8 upwards select
  // classes 0 to 3.
  const int table = nc == -1 ? 4 : nc == -2 ? 5 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  put(w, cavlc_coeff_token(table, t1, tc));
  // An empty block consists of its coeff_token alone.
  if (tc == 0) return 0;
  for (int k = 0; k < t1; ++k) bs_put_bits(1, w, level[k] < 0);
  // Blocks with many coefficients tend to have larger levels, so they start with a one-bit suffix.
  int suffix_len = (tc > 10 && t1 < 3) ? 1 : 0;
  for (int k = t1; k < tc; ++k) {
    const int lv = level[k];
    // Interleaves the signs: 1, -1, 2, -2 become 0, 1, 2, 3.
    int code = lv > 0 ? 2 * lv - 2 : -2 * lv - 1;
    // With fewer than three trailing ones, the next level cannot be 1 or -1, or it would have been
    // counted among them. The two unused codes are skipped, so 2 becomes 0.
    if (k == t1 && t1 < 3) code -= 2;
    if (suffix_len == 0 && code < 14) {
      // A value of 1 in code + 1 bits is a prefix of code zeros and a closing one.
      bs_put_bits(code + 1, w, 1);
    } else if (suffix_len == 0 && code < 30) {
      // Prefix 14 with a four-bit suffix covers codes 14 to 29 while there is no suffix length
      // yet.
      bs_put_bits(15, w, 1);
      bs_put_bits(4, w, uint32_t(code - 14));
    } else if (suffix_len > 0 && code < (15 << suffix_len)) {
      // The high part goes into the prefix and the low suffix_len bits follow: code 9 with
      // suffix_len 2 is 001 then 01.
      bs_put_bits((code >> suffix_len) + 1, w, 1);
      bs_put_bits(suffix_len, w, uint32_t(code & ((1 << suffix_len) - 1)));
    } else {
      // Escape: level_prefix 15 with a 12-bit suffix, or longer prefixes where allowed.
      int rest = code - (15 << suffix_len) - (suffix_len == 0 ? 15 : 0);
      if (rest < 4096 || !allow_long_escape) {
        if (rest >= 4096) rest = 4095;  // unreachable for callers that clamp levels
        bs_put_bits(16, w, 1);
        bs_put_bits(12, w, uint32_t(rest));
      } else {
        // Prefix p carries p - 3 suffix bits and covers rest from (1 << (p - 3)) - 4096 up to just
        // below (1 << (p - 2)) - 4096. Prefix 16 thus takes 4096 to 12287; a rest of 5000 is sent
        // as 904 in 13 bits.
        int prefix = 16;
        while (rest >= (1 << (prefix - 2)) - 4096) ++prefix;
        bs_put_bits(prefix + 1, w, 1);
        bs_put_bits(prefix - 3, w, uint32_t(rest - ((1 << (prefix - 3)) - 4096)));
      }
    }
    // This step must precede the next test, so that a first level above 3 in magnitude moves
    // suffix_len from 0 straight to 2. The thresholds are then 3, 6, 12, 24 and 48, compared with
    // the real level and not the reduced code.
    if (suffix_len == 0) suffix_len = 1;
    if (std::abs(lv) > (3 << (suffix_len - 1)) && suffix_len < 6) ++suffix_len;
  }
  // A full block has no room for zeros, so the decoder infers total_zeros as 0.
  if (tc < max_coeff) {
    if (nc == -1)
      put(w, cavlc_total_zeros_dc2x2(tc, total_zeros));
    else if (nc == -2)
      put(w, cavlc_total_zeros_dc2x4(tc, total_zeros));
    else
      put(w, cavlc_total_zeros(tc, total_zeros));
  }
  int zeros_left = total_zeros;
  // The run below the lowest coefficient is not sent: it is whatever remains of total_zeros. Once
  // zeros_left reaches 0, the remaining runs are known to be 0 as well.
  for (int k = 0; k < tc - 1 && zeros_left > 0; ++k) {
    put(w, cavlc_run_before(zeros_left, run[k]));
    zeros_left -= run[k];
  }
  return tc;
}

}  // namespace avc
