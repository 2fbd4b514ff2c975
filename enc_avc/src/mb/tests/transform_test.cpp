// Transform, quantisation and chroma DC stages against textbook computations and the
// H.264 rules they must reproduce.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "avc_mb/transform.h"

namespace {

using namespace avc;

// H.264 flat-matrix tables for one QP.
struct flat_tables {
  alignas(16) uint16_t mult[64];
  alignas(16) int16_t deq[64];
  alignas(16) int32_t rnd[64];
  quant4x4_params q{};
  // The tables are eight entries wide because quant4x4 reads them at x + 8 * y, so the four-column
  // pattern repeats twice along a row. q points into this object's own arrays, so a copy would
  // still read the tables of the original.
  explicit flat_tables(int qp, int rounding_num = 341) {
    static const int m[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
    static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    for (int i = 0; i < 64; ++i) {
      const int x = i % 8 % 4, y = i / 8;
      // Class 0 has both coordinates even, class 1 both odd and class 2 one of each: the three
      // scaling groups of the 4x4 core transform.
      const int cls = (x % 2 == 0 && y % 2 == 0) ? 0 : (x % 2 && y % 2) ? 1 : 2;
      mult[i] = uint16_t(m[qp % 6][cls]);
      deq[i] = int16_t(16 * v[qp % 6][cls]);
      // The quantiser shifts by 15 + qp / 6, so this offset is rounding_num / 1024 of one step.
      // The default 341 gives about a third: 341 << 5 = 10912 against 32768 at QP 0.
      rnd[i] = rounding_num << (qp / 6 + 5);
    }
    q.qp_div6 = qp / 6;
    for (int r = 0; r < 2; ++r) {
      q.mult[r] = q.mult_dc[r] = mult;
      q.dequant[r] = q.dequant_dc[r] = deq;
      q.rounding[r] = q.rounding_dc[r] = rnd;
    }
    q.qp_div6_dc = q.qp_div6;
  }
};

// Residuals of at most 255 in magnitude grow by at most 6 x 6 = 36, to 9180, so the 16-bit version
// has room and must agree with the 32-bit one.
TEST(avckernels_TransformReference, ForwardFourByFourIsTheCoreTransformMatrix) {
  static const int T[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    int16_t c[16];
    int32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = c[i] = int16_t(int(rng() % 511) - 255);
    int X[4][4], Y[4][4], M[4][4];
    for (int i = 0; i < 16; ++i) X[i / 4][i % 4] = c[i];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        M[i][j] = 0;
        for (int k = 0; k < 4; ++k) M[i][j] += T[i][k] * X[k][j];
      }
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        Y[i][j] = 0;
        for (int k = 0; k < 4; ++k) Y[i][j] += M[i][k] * T[j][k];
      }
    fwd4x4(1, c);
    fwd4x4_wide(1, w);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(c[i], Y[i / 4][i % 4]);  // first index: vertical frequency
      EXPECT_EQ(w[i], Y[i / 4][i % 4]);
    }
  }
}

// The inverse leaves the division by 64 to reconstruction, so a lone DC of 192 appears unchanged
// at each position and stands for a residual of 3.
TEST(avckernels_TransformReference, DcOnlyInverseSpreadsEvenly) {
  int16_t c4[16] = {64 * 3};
  inv4x4(1, c4);
  for (int16_t v : c4) EXPECT_EQ(v, 64 * 3);
  int16_t c8[64] = {64 * 5};
  inv8x8(1, c8);
  for (int16_t v : c8) EXPECT_EQ(v, 64 * 5);
}

// Runs the stages in the order they depend on each other. The quantisers overwrite c with
// dequantised coefficients, so the inverse transform can follow on the same buffer.
TEST(avckernels_TransformReference, RoundTripAtQpZeroStaysWithinOneStep) {
  std::mt19937 rng(12);
  flat_tables t(0);
  quant8x8_params q8{};
  alignas(16) uint16_t m8[64];
  alignas(16) int16_t d8[64];
  alignas(16) int32_t r8[64];
  {
    // 8x8 flat tables for QP 0 (H.264 normAdjust8x8 classes).
    static const int m[6] = {13107, 11428, 20972, 12222, 16777, 15481};
    static const int v[6] = {20, 18, 32, 19, 25, 24};
    for (int i = 0; i < 64; ++i) {
      const int x = i % 8, y = i / 8;
      int cls;
      // The class depends on whether each coordinate is a multiple of 4, odd, or 2 modulo 4. What
      // is left for class 5 is one odd coordinate and one that is 2 modulo 4, such as (1, 2).
      if (x % 4 == 0 && y % 4 == 0)
        cls = 0;
      else if (x % 2 == 1 && y % 2 == 1)
        cls = 1;
      else if (x % 4 == 2 && y % 4 == 2)
        cls = 2;
      else if ((x % 4 == 0 && y % 2 == 1) || (x % 2 == 1 && y % 4 == 0))
        cls = 3;
      else if ((x % 4 == 0 && y % 4 == 2) || (x % 4 == 2 && y % 4 == 0))
        cls = 4;
      else
        cls = 5;
      m8[i] = uint16_t(m[cls]);
      d8[i] = int16_t(16 * v[cls]);
      // At QP 0 the 8x8 quantiser shifts by 16, one more than the 4x4 one, so a third of a step is
      // 341 << 6.
      r8[i] = 341 << 6;
    }
    q8.mult[0] = m8, q8.dequant[0] = d8, q8.rounding[0] = r8, q8.cabac = 1;
  }
  for (int trial = 0; trial < 50; ++trial) {
    alignas(16) uint8_t src[64], pred[64], rec[64];
    for (int i = 0; i < 64; ++i) src[i] = uint8_t(rng()), pred[i] = uint8_t(rng());
    alignas(16) int16_t c[64];
    int16_t lv[64];
    residual4x4_8bit(src, 8, pred, 8, 2, 2, c);
    fwd4x4(4, c);
    quant4x4(4, 0, c, lv, &t.q, 0);
    inv4x4(4, c);
    recon4x4_8bit(pred, 8, c, rec, 8, 2, 2);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // recon4x4 walks the 2x2 grid of blocks in raster order.
        EXPECT_LE(std::abs(int(rec[8 * y + x]) - int(src[8 * y + x])), 1) << "4x4 " << x << "," << y;
      }
    // The 4x4 path has overwritten c, so the residual is taken again, now as one 8x8 block.
    residual8x8_8bit(src, 8, pred, 8, 1, 1, c);
    fwd8x8(1, c);
    quant8x8(0, &q8, c, lv, 1);
    inv8x8(1, c);
    recon8x8_8bit(pred, 8, c, rec, 8, 1, 1);
    for (int i = 0; i < 64; ++i) EXPECT_LE(std::abs(int(rec[i]) - int(src[i])), 1) << "8x8 " << i;
  }
}

TEST(avckernels_Quantiser, SignSymmetryDeadZoneAndTruncation) {
  flat_tables t(20, 0);
  std::mt19937 rng(13);
  for (int trial = 0; trial < 100; ++trial) {
    int16_t a[16], b[16], la[16], lb[16];
    for (int i = 0; i < 16; ++i) {
      a[i] = int16_t(int(rng() % 4001) - 2000);
      b[i] = int16_t(-a[i]);
    }
    quant4x4(1, 0, a, la, &t.q, 0);
    quant4x4(1, 0, b, lb, &t.q, 0);
    for (int p = 0; p < 16; ++p) EXPECT_EQ(la[p], -lb[p]);
  }
  // Rounding offset 0 truncates toward zero; below the step a value gives level 0.
  int16_t c[16] = {}, l[16];
  const int s = t.q.qp_div6 + 15;
  // This is the largest value whose product stays below 1 << s. At QP 20, s = 18 and 262143 /
  // 10082 = 26, and 26 x 10082 = 262132 still shifts to 0. c[1] meets a smaller multiplier, so it
  // gives 0 too.
  c[0] = int16_t(((1 << s) - 1) / t.mult[0]);
  c[1] = int16_t(-c[0]);
  EXPECT_EQ(quant4x4(1, 0, c, l, &t.q, 0), 0u);
}

TEST(avckernels_Quantiser, DequantisationRoundsLikeTheStandard) {
  for (int qp = 0; qp < 52; ++qp) {
    flat_tables t(qp, 0);
    const int qd = qp / 6, scale = t.deq[0];
    // A coefficient that quantises to level L: L x 2^s / m, rounded up.
    for (int L : {1, 3, -7, 100}) {
      // Adding m - 1 rounds the division up; rounding down would fall just short of the step and
      // give a lower level. At QP 0 and L = 1, 45874 / 13107 = 3, and 3 x 13107 >> 15 = 1.
      const int64_t need = (int64_t(std::abs(L)) << (qd + 15)) + t.mult[0] - 1;
      const int64_t cabs = need / t.mult[0];
      // Large levels at high QP need a coefficient that int16_t cannot hold, about 89600 for L =
      // 100 at QP 51.
      if (cabs > 32767) continue;
      int16_t c[16] = {}, lv[16];
      c[0] = int16_t(L < 0 ? -cabs : cabs);
      quant4x4(1, 0, c, lv, &t.q, 0);
      ASSERT_EQ(lv[0], L) << "qp " << qp;
      // Below QP 24 the scaling is a rounded right shift, from there on an exact left shift. L = 1
      // gives (160 + 8) >> 4 = 10 at QP 0 and 160 << 1 = 320 at QP 30.
      const int want = qd < 4 ? (L * scale + (1 << (3 - qd))) >> (4 - qd) : (L * scale) << (qd - 4);
      if (std::abs(want) > 32767) continue;  // beyond what 8-bit residuals reach
      EXPECT_EQ(c[0], want) << "qp " << qp << " level " << L;
    }
  }
}

// The two quantisers number their mask bits in opposite directions, so the second of four blocks
// is 0b0100 for quant4x4 and 0b0010 for quant8x8.
TEST(avckernels_Quantiser, MasksOfFourBlocks) {
  flat_tables t(10);
  alignas(16) int16_t c[64] = {}, lv[64];
  c[16] = 500;  // the second 4x4 block alone
  EXPECT_EQ(quant4x4(4, 0, c, lv, &t.q, 0), 0b0100u);
  // First position 1 skips the DC: a DC-only block counts as empty and keeps its DC.
  int16_t d[16] = {500}, dl[16];
  EXPECT_EQ(quant4x4(1, 0, d, dl, &t.q, 1), 0u);
  EXPECT_EQ(d[0], 500);

  alignas(16) uint16_t m8[64];
  alignas(16) int16_t d8[64];
  alignas(16) int32_t r8[64];
  std::fill(m8, m8 + 64, uint16_t(13107));
  std::fill(d8, d8 + 64, int16_t(320));
  std::fill(r8, r8 + 64, 0);
  quant8x8_params q8{};
  q8.mult[1] = m8, q8.dequant[1] = d8, q8.rounding[1] = r8, q8.qp_div6 = 1;
  std::vector<int16_t> c8(256, 0), l8(256);
  c8[64 + 9] = 3000;
  EXPECT_EQ(quant8x8(1, &q8, c8.data(), l8.data(), 4), 0b0010u);
  // CAVLC places scan position p in list p % 4, slot p / 4: position 4 (raster 9 in
  // zig-zag) goes to list 0, slot 1.
  EXPECT_NE(l8[64 + 1], 0);
  q8.cabac = 1;
  // The first call replaced the coefficients in place and left l8[4] at 0, so a non-zero value
  // there now must come from the plain scan-order layout.
  c8.assign(256, 0);
  c8[9] = 3000;
  quant8x8(1, &q8, c8.data(), l8.data(), 1);
  EXPECT_NE(l8[4], 0);
}

// (640 + 32) >> 6 = 10 takes 250 to 260, and 1920 gives 30, which takes 1000 to 1030; both pass
// the limit of their sample range.
TEST(avckernels_Reconstruction, ClipsToTheSampleRange) {
  alignas(16) uint8_t pred[16], rec[16];
  std::fill(pred, pred + 16, 250);
  alignas(16) int16_t c[16];
  std::fill(c, c + 16, 640);
  recon4x4_8bit(pred, 4, c, rec, 4, 1, 1);
  for (uint8_t v : rec) EXPECT_EQ(v, 255);
  alignas(16) uint16_t p16[16], r16[16];
  std::fill(p16, p16 + 16, 1000);
  alignas(16) int32_t c16[16];
  std::fill(c16, c16 + 16, 64 * 30);
  recon4x4_16bit(p16, 4, c16, r16, 4, 1, 1, 1023);
  for (uint16_t v : r16) EXPECT_EQ(v, 1023);
}

TEST(avckernels_DcHadamard, QuantiseAndInvertSixteenDcs) {
  std::vector<int16_t> blocks(256, 0);
  for (int k = 0; k < 16; ++k) blocks[16 * k] = 400;  // equal DCs: only F(0,0)
  dc_hadamard4x4(blocks.data());
  // Each DC is halved before the sums, which makes 400 count as 200.
  EXPECT_EQ(blocks[0], 16 * 200);
  for (int k = 1; k < 16; ++k) EXPECT_EQ(blocks[16 * k], 0);
  flat_tables t(28);
  int16_t list[16];
  // The DC stage shifts one bit more than the AC stage, so its offset is doubled to keep the same
  // rounding fraction. Here (3200 x 8192 + 349184) >> 20 = 25.
  EXPECT_NE(quant_dc4x4(t.q.qp_div6 + 16, blocks.data(), list, t.mult[0], 2 * t.rnd[0], 0), 0);
  EXPECT_NE(list[0], 0);
  for (int p = 1; p < 16; ++p) EXPECT_EQ(list[p], 0);
  // Level 25 with scale 4096 gives 1600 in each block. That is a residual of 25 times 64, which
  // matches the input DC of 400 = 16 x 25.
  dequant_dc4x4(blocks.data(), int32_t(t.deq[0]) << t.q.qp_div6);
  for (int k = 1; k < 16; ++k) EXPECT_EQ(blocks[16 * k], blocks[0]);
}

TEST(avckernels_ChromaDc, TwoByTwo) {
  flat_tables t(30);
  t.q.table_row = 0;
  int16_t b[4] = {200, 200, 200, 200}, lv[4];
  int16_t* dc[4] = {&b[0], &b[1], &b[2], &b[3]};
  // f(0,0) = 800 gives level 5 at QP 30: (800 x 13107 + 698368) >> 21.
  EXPECT_EQ(chroma_dc2x2_8bit(dc, lv, &t.q), 1);
  EXPECT_NE(lv[0], 0);
  EXPECT_EQ(lv[1], 0);
  EXPECT_EQ(lv[2], 0);
  EXPECT_EQ(lv[3], 0);
  // Negated coefficients give negated levels.
  int16_t n[4] = {-200, -200, -200, -200}, ln[4];
  int16_t* dn[4] = {&n[0], &n[1], &n[2], &n[3]};
  chroma_dc2x2_8bit(dn, ln, &t.q);
  EXPECT_EQ(ln[0], -lv[0]);
  // All levels zero: the DCs are cleared.
  int16_t s[4] = {3, -2, 1, 0}, ls[4];
  int16_t* ds[4] = {&s[0], &s[1], &s[2], &s[3]};
  // The largest transformed value is 3 + 2 + 1 = 6, far too small to reach level 1 at this QP.
  EXPECT_EQ(chroma_dc2x2_8bit(ds, ls, &t.q), 0);
  for (int16_t v : s) EXPECT_EQ(v, 0);
  // Dequantisation has no rounding term: t x g below 64 gives 0 (t = 31 << 1, g = 1).
  alignas(16) uint16_t m1[64];
  alignas(16) int16_t d1[64];
  alignas(16) int32_t r1[64];
  std::fill(m1, m1 + 64, uint16_t(16384));
  std::fill(d1, d1 + 64, int16_t(31));
  std::fill(r1, r1 + 64, 0);
  quant4x4_params q{};
  q.mult[0] = m1, q.dequant[0] = d1, q.rounding[0] = r1, q.qp_div6 = 0;
  int16_t e[4] = {1, 1, 1, 1}, le[4];  // f(0,0) = 4 -> level 1, the others 0
  int16_t* de[4] = {&e[0], &e[1], &e[2], &e[3]};
  // The return value reports a non-zero level, not a non-zero DC: here 62 >> 6 clears all four
  // outputs and the result is still 1.
  EXPECT_EQ(chroma_dc2x2_8bit(de, le, &q), 1);
  EXPECT_EQ(le[0], 1);
  for (int16_t v : e) EXPECT_EQ(v, 0);
}

// f(0,0) = 1200 + 400 = 1600 and f(0,1) = 1200 - 400 = 800 give levels 10 and 5, and the inverse
// returns 1200 for the top blocks and 400 for the bottom ones. Both columns are equal, so the
// horizontal difference terms vanish.
TEST(avckernels_ChromaDc, TwoByFour) {
  flat_tables t(30);
  std::vector<int16_t> b(128, 0);
  for (int k = 0; k < 8; ++k) b[16 * k] = int16_t(k < 4 ? 300 : 100);  // top half differs from bottom
  int16_t lv[8];
  EXPECT_EQ(chroma_dc2x4_8bit(b.data(), lv, &t.q), 1);
  for (int i = 0; i < 8; ++i) {
    if (i == 0 || i == 1)
      EXPECT_NE(lv[i], 0) << i;  // f(0,0) and f(0,1)
    else
      EXPECT_EQ(lv[i], 0) << i;
  }
  std::vector<int32_t> w(128, 0);
  for (int k = 0; k < 8; ++k) w[16 * k] = k < 4 ? 300 : 100;
  int16_t lw[8];
  chroma_dc2x4_16bit(w.data(), lw, &t.q);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lw[i], lv[i]);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(w[16 * k], b[16 * k]);
}

// A scan that repeated a position would miss another, and the quantisers would then process one
// coefficient twice and leave one unquantised.
TEST(avckernels_ScanTables, ArePermutationsAndZigZagFollowsTheDiagonals) {
  for (const uint8_t* s : {zigzag_scan4x4, field_scan4x4}) {
    std::vector<int> seen(16, 0);
    for (int i = 0; i < 16; ++i) ++seen[s[i]];
    for (int v : seen) EXPECT_EQ(v, 1);
  }
  for (const uint8_t* s : {zigzag_scan8x8, field_scan8x8}) {
    std::vector<int> seen(64, 0);
    for (int i = 0; i < 64; ++i) ++seen[s[i]];
    for (int v : seen) EXPECT_EQ(v, 1);
  }
  // Zig-zag: anti-diagonals in turn, alternating direction.
  std::vector<int> zz;
  for (int d = 0; d < 15; ++d)
    for (int k = 0; k <= d; ++k) {
      // Odd diagonals run down from the top edge and even ones up from the left edge: 0, then 1,
      // 8, then 16, 9, 2. From d = 8 on, part of the diagonal lies outside the block and is
      // skipped.
      const int y = (d % 2) ? k : d - k, x = d - y;
      if (x < 8 && y < 8) zz.push_back(x + 8 * y);
    }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zigzag_scan8x8[i], zz[size_t(i)]) << i;
}

}  // namespace
