// Portable kernel members: the reference every processor-specific member is checked against.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "m4_kernels.h"

namespace m4k {

// Entry q holds 65536 / (2q) + 1, so (a * entry) >> 16 divides by 2q without a division. The added
// 1 keeps exact multiples exact: for q = 3 the entry is 10923 and 12 * 10923 >> 16 is 2, while
// 10922 would give 1. Entry 0 is 0, which turns any product into level 0.
const int32_t qp_reciprocal[32] = {0,
                                   65536 / 2 + 1,
                                   65536 / 4 + 1,
                                   65536 / 6 + 1,
                                   65536 / 8 + 1,
                                   65536 / 10 + 1,
                                   65536 / 12 + 1,
                                   65536 / 14 + 1,
                                   65536 / 16 + 1,
                                   65536 / 18 + 1,
                                   65536 / 20 + 1,
                                   65536 / 22 + 1,
                                   65536 / 24 + 1,
                                   65536 / 26 + 1,
                                   65536 / 28 + 1,
                                   65536 / 30 + 1,
                                   65536 / 32 + 1,
                                   65536 / 34 + 1,
                                   65536 / 36 + 1,
                                   65536 / 38 + 1,
                                   65536 / 40 + 1,
                                   65536 / 42 + 1,
                                   65536 / 44 + 1,
                                   65536 / 46 + 1,
                                   65536 / 48 + 1,
                                   65536 / 50 + 1,
                                   65536 / 52 + 1,
                                   65536 / 54 + 1,
                                   65536 / 56 + 1,
                                   65536 / 58 + 1,
                                   65536 / 60 + 1,
                                   65536 / 62 + 1};

// The samples promote to int before the subtraction, so the difference can go negative before abs.
// The largest result is 256 * 255 = 65280.
uint32_t sad16_c(const uint8_t* cur, int cs, const uint8_t* ref, int rs) {
  uint32_t s = 0;
  for (int y = 0; y < 16; ++y, cur += cs, ref += rs)
    for (int x = 0; x < 16; ++x) s += std::abs(cur[x] - ref[x]);
  return s;
}

uint32_t sad8_c(const uint8_t* cur, int cs, const uint8_t* ref, int rs) {
  uint32_t s = 0;
  for (int y = 0; y < 8; ++y, cur += cs, ref += rs)
    for (int x = 0; x < 8; ++x) s += std::abs(cur[x] - ref[x]);
  return s;
}

// Reads one column beyond size when dxy has bit 0 and one row beyond it when dxy has bit 1, so the
// source area must extend that far. The whole-sample case ignores rounding.
void hpel_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int dxy, int rounding) {
  for (int y = 0; y < size; ++y, dst += ds, src += ss) {
    for (int x = 0; x < size; ++x) {
      switch (dxy) {
        case 0:
          dst[x] = src[x];
          break;
        case 1:
          // The rounding type decides ties: samples 10 and 11 give 22 >> 1 = 11 with rounding 0
          // and 21 >> 1 = 10 with rounding 1.
          dst[x] = static_cast<uint8_t>((src[x] + src[x + 1] + 1 - rounding) >> 1);
          break;
        case 2:
          dst[x] = static_cast<uint8_t>((src[x] + src[x + ss] + 1 - rounding) >> 1);
          break;
        // Both half-sample bits are set here. Samples 1, 2, 3 and 4 sum to 10, so rounding 0 gives
        // 12 >> 2 = 3 and rounding 1 gives 11 >> 2 = 2.
        default:
          dst[x] =
              static_cast<uint8_t>((src[x] + src[x + 1] + src[x + ss] + src[x + ss + 1] + 2 - rounding) >> 2);
      }
    }
  }
}

// Needs two passes over the block, because the deviations can only be summed once the mean is
// known.
uint32_t activity16_c(const uint8_t* src, int stride) {
  uint32_t sum = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) sum += src[y * stride + x];
  // The 128 is half of the 256 samples and rounds the mean to nearest: a sum of 384 (1.5 per
  // sample) gives 2.
  const int mean = static_cast<int>((sum + 128) >> 8);
  uint32_t dev = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) dev += std::abs(src[y * stride + x] - mean);
  return dev;
}

namespace {

// Eight-point forward transform. The inputs fold into mirrored sums, which feed the even outputs,
// and mirrored differences, which feed the odd ones. The constants are cosines scaled by 2048, or
// by 4096 in the first odd step. The odd terms keep a factor of 4 after their >> 10, so s2 must be
// s1 + 2 to give all outputs one scale.
void fdct_1d(const int32_t* z, int32_t* y, int s1, int s2) {
  const int32_t s07 = z[0] + z[7], s16 = z[1] + z[6], s25 = z[2] + z[5], s34 = z[3] + z[4];
  const int32_t e0 = s07 + s34, e1 = s07 - s34, e2 = s16 + s25, e3 = s16 - s25;
  const int32_t d0 = (z[0] - z[7]) * 4096, d3 = (z[3] - z[4]) * 4096;
  const int32_t t = ((z[1] - z[6]) - (z[2] - z[5])) * 2896, h = ((z[1] - z[6]) + (z[2] - z[5])) * 2896;
  const int32_t o0 = (d3 + t) >> 10, o1 = (d3 - t) >> 10, o2 = (d0 - h) >> 10, o3 = (d0 + h) >> 10;
  y[0] = ((e0 + e2) * 1448) >> s1;
  y[4] = ((e0 - e2) * 1448) >> s1;
  y[2] = (e3 * 784 + e1 * 1892) >> s1;
  y[6] = (e1 * 784 - e3 * 1892) >> s1;
  y[1] = (o0 * 400 + o3 * 2009) >> s2;
  y[7] = (o3 * 400 - o0 * 2009) >> s2;
  y[3] = (o2 * 1703 - o1 * 1138) >> s2;
  y[5] = (o1 * 1703 + o2 * 1138) >> s2;
}

// Final range of the Chen-Wang column pass; the wider intermediate value is limited before it is
// narrowed to 16 bits.
int16_t clip_table_value(int v) { return static_cast<int16_t>(std::clamp(v, -256, 255)); }

inline int32_t sat16(int32_t v) { return std::clamp(v, -32768, 32767); }
// High half of a product, rounded towards minus infinity. Both operands must lie in the signed
// 16-bit range so that the product fits 32 bits, which is why callers saturate sums first.
inline int32_t mulhi(int32_t a, int32_t b) { return (a * b) >> 16; }

// Row weights in the order W4, W1, W2, W3, W5, W6, W7. Each set is the first one scaled by a
// cosine factor that the tangent-based column passes leave out, so these row weights and those
// column steps only work together.
const int32_t ap922_rows[4][7] = {
    {16384, 22725, 21407, 19266, 12873, 8867, 4520},
    {22725, 31521, 29692, 26722, 17855, 12299, 6270},
    {21407, 29692, 27969, 25172, 16819, 11585, 5906},
    {19266, 26722, 25172, 22654, 15137, 10426, 5315},
};
// Maps a row to its weight set: rows 1 and 7, 2 and 6, 3 and 5, and 0 and 4 share one.
const int ap922_row_of[8] = {0, 1, 2, 3, 0, 3, 2, 1};
// Offsets added to a row's sums before the inverse transform's >> 11, by rounding set and row. Row
// 0 also carries the rounding of the column pass: 65536 >> 11 is 32, half of the divisor of the
// final >> 6, and it reaches all eight rows through the column's DC term.
const int32_t ap922_round[2][8] = {{65536, 3597, 2260, 1203, 0, 120, 512, 512},
                                   {65535, 3612, 2271, 1203, 1023, 102, 398, 469}};

}  // namespace

// Transforms columns first and stores them transposed in tmp, so the second pass gathers one
// vertical frequency k across all columns and writes it back as row k in raster order.
void fdct_c(int16_t* block) {
  int16_t tmp[64];
  int32_t z[8], y[8];
  for (int c = 0; c < 8; ++c) {
    for (int r = 0; r < 8; ++r) z[r] = block[8 * r + c];
    // The first pass keeps extra precision and the second removes it with shifts of 16 and 18, so
    // DC ends near 8 times the mean. A block of 10s gives 80 * 1448 >> 8 = 452 per column, then
    // 3616 * 1448 >> 16 = 79, as the shifts drop fractions.
    fdct_1d(z, y, 8, 10);
    for (int k = 0; k < 8; ++k) tmp[8 * c + k] = static_cast<int16_t>(y[k]);
  }
  for (int k = 0; k < 8; ++k) {
    for (int c = 0; c < 8; ++c) z[c] = tmp[8 * c + k];
    fdct_1d(z, y, 16, 18);
    for (int u = 0; u < 8; ++u) block[8 * k + u] = static_cast<int16_t>(y[u]);
  }
}

namespace {

// 16-bit steps of the processor forward transform: saturating sums, wrapping left shifts, the
// high half of a signed product.
inline int16_t add_s(int32_t a, int32_t b) { return static_cast<int16_t>(std::clamp(a + b, -32768, 32767)); }
inline int16_t sub_s(int32_t a, int32_t b) { return static_cast<int16_t>(std::clamp(a - b, -32768, 32767)); }
// Shifts through an unsigned type so that high bits fall off as in a 16-bit vector lane: 0x3000
// shifted by 3 becomes 0x8000, that is -32768.
inline int16_t shl_w(int16_t a, int n) { return static_cast<int16_t>(static_cast<uint16_t>(a) << n); }
inline int16_t mulhi16(int16_t a, int16_t b) { return static_cast<int16_t>((int32_t{a} * b) >> 16); }
// Sets the lowest bit, a small upward bias after truncating products: 6 becomes 7, -4 becomes -3,
// and odd values stay.
inline int16_t odd(int16_t a) { return static_cast<int16_t>(a | 1); }

}  // namespace

// Added to the high half of each row sum just before >> 4. The usual 8 rounds to nearest; the
// entries of 6 and 10 shift that point, so the vector members must use the same table to match bit
// for bit.
const int16_t fdct_row_correction[8][8] = {
    {6, 8, 8, 8, 6, 8, 8, 8}, {10, 8, 8, 8, 8, 8, 8, 8}, {8, 8, 8, 8, 8, 8, 8, 8}, {8, 8, 8, 8, 8, 8, 8, 8},
    {6, 8, 8, 8, 6, 8, 8, 8}, {8, 8, 8, 8, 8, 8, 8, 8},  {8, 8, 8, 8, 8, 8, 8, 8}, {8, 8, 8, 8, 8, 8, 8, 8}};

// Fills out[i][j] with the weight of input pair j in output i. Pair j joins samples j and 7 - j,
// as a sum for even i and as a difference for odd i; row must be 0..7.
void fdct_row_coefficients(int row, int32_t out[8][4]) {
  const int32_t* w = ap922_rows[ap922_row_of[row]];
  const int32_t W4 = w[0], W1 = w[1], W2 = w[2], W3 = w[3], W5 = w[4], W6 = w[5], W7 = w[6];
  const int32_t c[8][4] = {{W4, W4, W4, W4},   {W1, W3, W5, W7},  {W2, W6, -W6, -W2}, {W3, -W7, -W1, -W5},
                           {W4, -W4, -W4, W4}, {W5, -W1, W7, W3}, {W6, -W2, W2, -W6}, {W7, -W5, W3, -W1}};
  std::memcpy(out, c, sizeof c);
}

// Columns run first with tangent multiplications, then rows apply the weights that complete the
// scaling. Saturation, truncation and wrapping are part of the result, so reordering the 16-bit
// steps can change output bits.
void fdct_ap922(int16_t* blk) {
  // T1 and T2 are the tangents of pi/16 and pi/8 times 65536. The tangent of 3pi/16 would be
  // 43790, too large for a signed 16-bit value, so T3 holds it minus 65536 and each use adds the
  // operand back. C4 is the cosine of pi/4 times 32768.
  constexpr int16_t T1 = 13036, T2 = 27146, T3 = -21746, C4 = 23170;
  for (int col = 0; col < 8; ++col) {
    int16_t x[8];
    for (int r = 0; r < 8; ++r) x[r] = blk[8 * r + col];
    const int16_t tp07 = add_s(x[0], x[7]), tp16 = add_s(x[1], x[6]), tp25 = add_s(x[2], x[5]),
                  tp34 = add_s(x[3], x[4]);
    int16_t tm07 = sub_s(x[0], x[7]), tm16 = sub_s(x[1], x[6]), tm25 = sub_s(x[2], x[5]),
            tm34 = sub_s(x[3], x[4]);
    int16_t tm03 = sub_s(tp07, tp34), tm12 = sub_s(tp16, tp25), tp03 = add_s(tp07, tp34),
            tp12 = add_s(tp16, tp25);
    // These two differences get one more bit than the others because the high-half product with
    // C4, a 15-bit fraction, halves its result; after it they are on the same scale of 8.
    tm16 = shl_w(tm16, 4), tm25 = shl_w(tm25, 4);
    tp03 = shl_w(tp03, 3), tp12 = shl_w(tp12, 3), tm03 = shl_w(tm03, 3), tm12 = shl_w(tm12, 3);
    tm34 = shl_w(tm34, 3), tm07 = shl_w(tm07, 3);
    int16_t y[8];
    y[0] = add_s(tp03, tp12);
    y[4] = sub_s(tp03, tp12);
    y[2] = odd(add_s(tm03, mulhi16(tm12, T2)));
    y[6] = odd(sub_s(mulhi16(tm03, T2), tm12));
    const int16_t s = odd(mulhi16(add_s(tm16, tm25), C4)), d = mulhi16(sub_s(tm16, tm25), C4);
    const int16_t p0 = sub_s(tm07, s), p2 = add_s(tm07, s), p1 = add_s(tm34, d), p3 = sub_s(tm34, d);
    y[1] = add_s(p2, mulhi16(p1, T1));
    y[7] = sub_s(mulhi16(p2, T1), p1);
    // p3 plus its product with T3 is p3 times the tangent of 3pi/16, about 0.668.
    y[3] = sub_s(p0, add_s(p3, mulhi16(p3, T3)));
    y[5] = add_s(p3, add_s(p0, mulhi16(p0, T3)));
    for (int r = 0; r < 8; ++r) blk[8 * r + col] = y[r];
  }
  for (int row = 0; row < 8; ++row) {
    int16_t* x = blk + 8 * row;
    // Sums and differences are taken before the output loop, since that loop overwrites the same
    // row.
    const int16_t sums[4] = {add_s(x[0], x[7]), add_s(x[1], x[6]), add_s(x[2], x[5]), add_s(x[3], x[4])};
    const int16_t diffs[4] = {sub_s(x[0], x[7]), sub_s(x[1], x[6]), sub_s(x[2], x[5]), sub_s(x[3], x[4])};
    int32_t c[8][4];
    fdct_row_coefficients(row, c);
    for (int i = 0; i < 8; ++i) {
      const int16_t* v = (i & 1) ? diffs : sums;
      // 32-bit sums that wrap, as the vector members' multiply-adds do.
      uint32_t F = 0;
      for (int j = 0; j < 4; ++j) F += static_cast<uint32_t>(c[i][j] * v[j]);
      const int32_t hi = static_cast<int32_t>(F) >> 16;
      // A block of 10s reaches row 0 as eight values of 640. The four sums of 1280 weighted by
      // 16384 have the high half 1280, and (1280 + 6) >> 4 gives a DC of 80.
      x[i] = static_cast<int16_t>(add_s(std::clamp(hi, -32768, 32767), fdct_row_correction[row][i]) >> 4);
    }
  }
}

// Works in place, rows then columns. Rows leave values scaled up by 8, and columns remove the rest
// and clamp. A lone DC of 80 becomes a first row of 640s, and each column then yields (640 + 32)
// >> 6 = 10.
void idct_chen_wang(int16_t* blk) {
  constexpr int W1 = 2841, W3 = 2408, W6 = 1108, W7 = 565;
  for (int r = 0; r < 8; ++r) {
    int16_t* X = blk + 8 * r;
    // Shortcut for a row with only its first coefficient. It equals the full path, where (X[0] *
    // 2048 + 128) >> 8 is X[0] * 8, so it saves work without changing bits.
    if (!(X[1] | X[2] | X[3] | X[4] | X[5] | X[6] | X[7])) {
      const int16_t v = static_cast<int16_t>(X[0] * 8);
      for (int i = 0; i < 8; ++i) X[i] = v;
      continue;
    }
    const int32_t x0 = X[0] * 2048 + 128, x1 = X[4] * 2048;
    const int32_t a = W7 * (X[1] + X[7]);
    // Sharing the product a gives a rotation with three multiplications instead of four: p4 is
    // 2841 * X[1] + 565 * X[7] and p5 is 565 * X[1] - 2841 * X[7]. The pairs below use the same
    // scheme.
    const int32_t p4 = a + 2276 * X[1], p5 = a - 3406 * X[7];
    const int32_t b = W3 * (X[5] + X[3]);
    const int32_t p6 = b - 799 * X[5], p7 = b - 4017 * X[3];
    const int32_t q8 = x0 + x1, q0 = x0 - x1;
    const int32_t c = W6 * (X[2] + X[6]);
    const int32_t q2 = c - 3784 * X[6], q3 = c + 1568 * X[2];
    const int32_t r1 = p4 + p6, r4 = p4 - p6, r6 = p5 + p7, r5 = p5 - p7;
    const int32_t u7 = q8 + q3, u8 = q8 - q3, u3 = q0 + q2, u0 = q0 - q2;
    // 181 / 256 approximates 1 / sqrt(2), and the 128 rounds the >> 8.
    const int32_t g2 = (181 * (r4 + r5) + 128) >> 8, g4 = (181 * (r4 - r5) + 128) >> 8;
    X[0] = static_cast<int16_t>((u7 + r1) >> 8);
    X[1] = static_cast<int16_t>((u3 + g2) >> 8);
    X[2] = static_cast<int16_t>((u0 + g4) >> 8);
    X[3] = static_cast<int16_t>((u8 + r6) >> 8);
    X[4] = static_cast<int16_t>((u8 - r6) >> 8);
    X[5] = static_cast<int16_t>((u0 - g4) >> 8);
    X[6] = static_cast<int16_t>((u3 - g2) >> 8);
    X[7] = static_cast<int16_t>((u7 - r1) >> 8);
  }
  for (int col = 0; col < 8; ++col) {
    int16_t* X = blk + col;
    auto at = [&](int i) -> int32_t { return X[8 * i]; };
    if (!(at(1) | at(2) | at(3) | at(4) | at(5) | at(6) | at(7))) {
      const int16_t v = clip_table_value((at(0) + 32) >> 6);
      for (int i = 0; i < 8; ++i) X[8 * i] = v;
      continue;
    }
    // The 8192 is half of the final divisor 1 << 14. It enters through the DC term and so rounds
    // all eight outputs. The products below drop 3 bits, with 4 added for rounding, to match this
    // scale of 256.
    const int32_t x0 = at(0) * 256 + 8192, x1 = at(4) * 256;
    const int32_t a = W7 * (at(1) + at(7)) + 4;
    const int32_t p4 = (a + 2276 * at(1)) >> 3, p5 = (a - 3406 * at(7)) >> 3;
    const int32_t b = W3 * (at(5) + at(3)) + 4;
    const int32_t p6 = (b - 799 * at(5)) >> 3, p7 = (b - 4017 * at(3)) >> 3;
    const int32_t c = W6 * (at(2) + at(6)) + 4;
    const int32_t q2 = (c - 3784 * at(6)) >> 3, q3 = (c + 1568 * at(2)) >> 3;
    const int32_t q8 = x0 + x1, q0 = x0 - x1;
    const int32_t r1 = p4 + p6, r4 = p4 - p6, r6 = p5 + p7, r5 = p5 - p7;
    const int32_t u7 = q8 + q3, u8 = q8 - q3, u3 = q0 + q2, u0 = q0 - q2;
    const int32_t g2 = (181 * (r4 + r5) + 128) >> 8, g4 = (181 * (r4 - r5) + 128) >> 8;
    const int32_t out[8] = {u7 + r1, u3 + g2, u0 + g4, u8 + r6, u8 - r6, u0 - g4, u3 - g2, u7 - r1};
    for (int i = 0; i < 8; ++i) X[8 * i] = clip_table_value(out[i] >> 14);
  }
  (void)W1;
}

// Rows use wide sums with one rounding offset, columns use saturated 16-bit steps. The set must be
// 0 or 1, and it changes only the row offsets.
void idct_ap922(int16_t* blk, int set) {
  for (int r = 0; r < 8; ++r) {
    int16_t* X = blk + 8 * r;
    const int32_t* w = ap922_rows[ap922_row_of[r]];
    const int32_t W4 = w[0], W1 = w[1], W2 = w[2], W3 = w[3], W5 = w[4], W6 = w[5], W7 = w[6];
    const int32_t R = ap922_round[set][r];
    const int32_t x0 = X[0], x1 = X[1], x2 = X[2], x3 = X[3], x4 = X[4], x5 = X[5], x6 = X[6], x7 = X[7];
    // R goes into the even half only, so each output, a sum or a difference of the halves,
    // receives it exactly once.
    const int32_t a0 = W4 * x0 + W2 * x2 + W4 * x4 + W6 * x6 + R;
    const int32_t a1 = W4 * x0 + W6 * x2 - W4 * x4 - W2 * x6 + R;
    const int32_t a2 = W4 * x0 - W6 * x2 - W4 * x4 + W2 * x6 + R;
    const int32_t a3 = W4 * x0 - W2 * x2 + W4 * x4 - W6 * x6 + R;
    const int32_t b0 = W1 * x1 + W3 * x3 + W5 * x5 + W7 * x7;
    const int32_t b1 = W3 * x1 - W7 * x3 - W1 * x5 - W5 * x7;
    const int32_t b2 = W5 * x1 - W1 * x3 + W7 * x5 + W3 * x7;
    const int32_t b3 = W7 * x1 - W5 * x3 + W3 * x5 - W1 * x7;
    X[0] = static_cast<int16_t>(sat16((a0 + b0) >> 11));
    X[7] = static_cast<int16_t>(sat16((a0 - b0) >> 11));
    X[1] = static_cast<int16_t>(sat16((a1 + b1) >> 11));
    X[6] = static_cast<int16_t>(sat16((a1 - b1) >> 11));
    X[2] = static_cast<int16_t>(sat16((a2 + b2) >> 11));
    X[5] = static_cast<int16_t>(sat16((a2 - b2) >> 11));
    X[3] = static_cast<int16_t>(sat16((a3 + b3) >> 11));
    X[4] = static_cast<int16_t>(sat16((a3 - b3) >> 11));
  }
  constexpr int32_t T1 = 13036, T2 = 27146, T3 = -21746, C4 = 23170;
  for (int c = 0; c < 8; ++c) {
    int16_t* X = blk + c;
    const int32_t x0 = X[0], x1 = X[8], x2 = X[16], x3 = X[24], x4 = X[32], x5 = X[40], x6 = X[48],
                  x7 = X[56];
    const int32_t tp17 = sat16(x1 + mulhi(x7, T1));
    const int32_t tm17 = sat16(mulhi(x1, T1) - x7);
    // T3 is stored as the tangent minus one, so x5 is added back to its own product. The inner sum
    // saturates separately, as a 16-bit lane would.
    const int32_t tp35 = sat16(x3 + sat16(x5 + mulhi(x5, T3)));
    const int32_t tm35 = sat16(sat16(x3 + mulhi(x3, T3)) - x5);
    const int32_t b0 = sat16(tp17 + tp35), t1 = sat16(tp17 - tp35);
    const int32_t b3 = sat16(tm17 - tm35), t2 = sat16(tm17 + tm35);
    // The product with the 15-bit C4 comes out halved and is doubled afterwards. The bit lost in
    // between stays lost, so the result is even unless it saturates.
    const int32_t b1 = sat16(2 * mulhi(sat16(t1 + t2), C4));
    const int32_t b2 = sat16(2 * mulhi(sat16(t1 - t2), C4));
    const int32_t tp26 = sat16(x2 + mulhi(x6, T2)), tm26 = sat16(mulhi(x2, T2) - x6);
    const int32_t tp04 = sat16(x0 + x4), tm04 = sat16(x0 - x4);
    const int32_t a0 = sat16(tp04 + tp26), a3 = sat16(tp04 - tp26);
    const int32_t a1 = sat16(tm04 + tm26), a2 = sat16(tm04 - tm26);
    // Saturates before shifting, which bounds outputs to -512..511; unlike idct_chen_wang there is
    // no clamp to -256..255.
    X[0] = static_cast<int16_t>(sat16(a0 + b0) >> 6);
    X[8] = static_cast<int16_t>(sat16(a1 + b1) >> 6);
    X[16] = static_cast<int16_t>(sat16(a2 + b2) >> 6);
    X[24] = static_cast<int16_t>(sat16(a3 + b3) >> 6);
    X[32] = static_cast<int16_t>(sat16(a3 - b3) >> 6);
    X[40] = static_cast<int16_t>(sat16(a2 - b2) >> 6);
    X[48] = static_cast<int16_t>(sat16(a1 - b1) >> 6);
    X[56] = static_cast<int16_t>(sat16(a0 - b0) >> 6);
  }
}

void idct_ap922_a(int16_t* block) { idct_ap922(block, 0); }
void idct_ap922_b(int16_t* block) { idct_ap922(block, 1); }

namespace {
inline int16_t limit_rec(int32_t v) { return static_cast<int16_t>(std::clamp(v, -2048, 2047)); }
}  // namespace

// Position 0 of both arrays is left untouched, so the caller must handle the intra DC itself. The
// offset argument is ignored, and the return value of 0 says nothing about the levels.
int quant_h263_intra_c(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int,
                       int32_t* distortion) {
  int32_t dist = 0;
  for (int i = 1; i < 64; ++i) {
    const int32_t c = coef[i];
    const int32_t a = std::abs(c);
    // With step 10, recip 6554 and add 5, a coefficient of -37 has 37 * 6554 >> 16 = 3, so its
    // level is -3, its reconstruction -(30 + 5) = -35 and its distortion 4.
    int32_t L = a < step ? 0 : (a * recip) >> 16;
    int32_t rec = 0;
    if (L) rec = limit_rec(c < 0 ? -(step * L + add) : step * L + add);
    level[i] = static_cast<int16_t>(c < 0 ? -L : L);
    dist += (c - rec) * (c - rec);
    coef[i] = static_cast<int16_t>(rec);
  }
  *distortion = dist;
  return 0;
}

// Covers all 64 positions, DC included, and takes offset from each magnitude to widen the zone
// that quantises to zero.
int quant_h263_inter_c(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                       int32_t* distortion) {
  int32_t dist = 0;
  int sum = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t c = coef[i];
    const int32_t t = std::abs(c) - offset;
    // The comparison also catches a negative t. With step 10, offset 2 and recip 6554, a magnitude
    // of 11 gives t = 9 and level 0, while 12 gives t = 10 and level 1.
    int32_t L = t < step ? 0 : (t * recip) >> 16;
    int32_t rec = 0;
    if (L) rec = limit_rec(c < 0 ? -(step * L + add) : step * L + add);
    level[i] = static_cast<int16_t>(c < 0 ? -L : L);
    dist += (c - rec) * (c - rec);
    coef[i] = static_cast<int16_t>(rec);
    sum += L;
  }
  *distortion = dist;
  return sum;
}

const int16_t mpeg_intra_matrix[64] = {8,  17, 18, 19, 21, 23, 25, 27, 17, 18, 19, 21, 23, 25, 27, 28,
                                       20, 21, 22, 23, 24, 26, 28, 30, 21, 22, 23, 24, 26, 28, 30, 32,
                                       22, 23, 24, 26, 28, 30, 32, 35, 23, 24, 26, 28, 30, 32, 35, 38,
                                       25, 26, 28, 30, 32, 35, 38, 41, 27, 28, 30, 32, 35, 38, 41, 45};
const int16_t mpeg_inter_matrix[64] = {16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24,
                                       18, 19, 20, 21, 22, 23, 24, 25, 19, 20, 21, 22, 23, 24, 26, 27,
                                       20, 21, 22, 23, 25, 26, 27, 28, 21, 22, 23, 24, 26, 27, 28, 30,
                                       22, 23, 24, 26, 27, 28, 30, 31, 23, 24, 25, 27, 28, 30, 31, 33};

namespace {
// Computes 16 * a / W rounded to nearest through a rounded-up reciprocal: a = 100 and W = 17 give
// 1608 * 3856 >> 16 = 94. The product must fit 32 bits, which holds easily for magnitudes up to
// 2048.
inline int32_t weighted(int32_t a, int32_t W) { return ((16 * a + (W >> 1)) * (65536 / W + 1)) >> 16; }
// Takes a magnitude; callers restore the sign and limit the range. For L = 3, W = 16 and qp = 4,
// intra gives 192 >> 3 = 24 and inter, which adds half a level, gives 448 >> 4 = 28.
int32_t mpeg_rec(int32_t L, int32_t W, int qp, bool intra) {
  return intra ? (L * W * qp) >> 3 : ((2 * L + 1) * W * qp) >> 4;
}
}  // namespace

// Uses the same arithmetic as the two MPEG quantisers, so unchanged levels rebuild the same
// coefficients. Intra leaves coef[0] alone.
void dequant_mpeg(const int16_t* level, int16_t* coef, int qp, bool intra) {
  const int16_t* m = intra ? mpeg_intra_matrix : mpeg_inter_matrix;
  int32_t parity = 0;
  for (int i = intra ? 1 : 0; i < 64; ++i) {
    const int32_t L = level[i];
    int32_t v = 0;
    // Zero must bypass the formula, because the inter form would turn level 0 into W * qp >> 4.
    if (L) {
      const int32_t p = mpeg_rec(std::abs(L), m[i], qp, intra);
      v = L < 0 ? std::max(-p, -2048) : std::min(p, 2047);
    }
    coef[i] = static_cast<int16_t>(v);
    parity ^= v;
  }
  // Bit 0 of the XOR is the parity of the coefficient sum. When the sum is even, flipping the
  // lowest bit of the last coefficient makes it odd, so an inter block of zero levels ends with
  // coef[63] = 1.
  if (!intra && !(parity & 1)) coef[63] = static_cast<int16_t>(coef[63] ^ 1);
}

int quant_mpeg_intra_c(int16_t* level, int16_t* coef, int32_t recip, int k, int qp, int32_t* distortion) {
  int32_t dist = 0;
  for (int i = 1; i < 64; ++i) {
    const int32_t c = coef[i], a = std::abs(c);
    // The test on c keeps a zero coefficient at level 0 whatever k is. With W 17, qp 4, recip 8193
    // and k 0, a coefficient of 100 weighs 94, gets level 11 and is rebuilt as 11 * 17 * 4 >> 3 =
    // 93.
    const int32_t L = c ? (recip * (weighted(a, mpeg_intra_matrix[i]) + k)) >> 16 : 0;
    int32_t rec = 0;
    if (L) {
      const int32_t p = mpeg_rec(L, mpeg_intra_matrix[i], qp, true);
      rec = c < 0 ? std::max(-p, -2048) : std::min(p, 2047);
    }
    level[i] = static_cast<int16_t>(c < 0 ? -L : L);
    dist += (c - rec) * (c - rec);
    coef[i] = static_cast<int16_t>(rec);
  }
  *distortion = dist;
  return 0;
}

// Quantises all 64 positions without a rounding term, so fractions of a level are dropped. With W
// 16, qp 4 and recip 8193, a coefficient of 100 weighs 100, gets level 12 and is rebuilt as 25 *
// 64 >> 4 = 100.
int quant_mpeg_inter_c(int16_t* level, int16_t* coef, int32_t recip, int, int qp, int32_t* distortion) {
  int32_t dist = 0, parity = 0;
  int sum = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t c = coef[i], a = std::abs(c);
    const int32_t L = c ? (recip * weighted(a, mpeg_inter_matrix[i])) >> 16 : 0;
    int32_t rec = 0;
    if (L) {
      const int32_t p = mpeg_rec(L, mpeg_inter_matrix[i], qp, false);
      rec = c < 0 ? std::max(-p, -2048) : std::min(p, 2047);
    }
    level[i] = static_cast<int16_t>(c < 0 ? -L : L);
    dist += (c - rec) * (c - rec);
    coef[i] = static_cast<int16_t>(rec);
    parity ^= rec;
    sum += L;
  }
  // Runs after the loop because it needs the parity of all 64 values. The distortion was summed
  // before this flip and does not include it, and level[63] keeps its value.
  if (!(parity & 1)) coef[63] = static_cast<int16_t>(coef[63] ^ 1);
  *distortion = dist;
  return sum;
}

}  // namespace m4k
