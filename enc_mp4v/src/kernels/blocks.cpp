// Portable members of the motion-compensation, block-transfer, deblocking and measuring kernels.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "m4_kernels.h"

namespace m4k {

namespace {

inline uint8_t clip_u8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The 8-tap half-sample value between q[i] and q[i + 1] of a run of n + 1 samples, mirrored at
// both ends of the run (q[-k] = q[k - 1], q[n + k] = q[n + 1 - k]).
inline int qpel_tap(const uint8_t* q, int step, int n, int i, int rounding) {
  // The mirroring keeps each read within samples 0 to n: with n = 8, position -3 reads sample 2
  // and position 11 reads sample 6.
  auto at = [&](int k) {
    if (k < 0) k = -k - 1;
    if (k > n) k = 2 * n + 1 - k;
    return static_cast<int>(q[k * step]);
  };
  // The weights add up to 32, which the shift by 5 takes out, so flat areas keep their value.
  // Rounding 1 lowers the offset from 16 to 15.
  const int v = 20 * (at(i) + at(i + 1)) - 6 * (at(i - 1) + at(i + 2)) + 3 * (at(i - 2) + at(i + 3)) -
                (at(i - 3) + at(i + 4));
  return clip_u8((v + 16 - rounding) >> 5);
}

// One direction of the quarter-sample interpolation: `lines` lines of n outputs, each from n + 1
// samples of the source line; frac 1 quarter, 2 half, 3 three-quarter.
void qpel_pass(uint8_t* dst, int d_line, int d_step, const uint8_t* src, int s_line, int s_step, int n,
               int lines, int frac, int rounding) {
  // Separate line and step distances let the same loop filter rows or columns: a caller swaps the
  // two for the vertical direction.
  for (int l = 0; l < lines; ++l, dst += d_line, src += s_line) {
    for (int i = 0; i < n; ++i) {
      const int h = qpel_tap(src, s_step, n, i, rounding);
      int v = h;
      // Quarter positions average the half-sample value with the nearer full sample, the left one
      // here and the right one for frac 3. For 10 and 13 this gives 12, or 11 with rounding 1.
      if (frac == 1) v = (src[i * s_step] + h + 1 - rounding) >> 1;
      if (frac == 3) v = (src[(i + 1) * s_step] + h + 1 - rounding) >> 1;
      dst[i * d_step] = static_cast<uint8_t>(v);
    }
  }
}

// Annex J filter of one position across an edge: a, b on one side (b next to the edge), c, d
// on the other.
inline void deblock_one(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d, int s) {
  const int A = *a, B = *b, C = *c, D = *d;
  const int t = (A - 4 * B + 4 * C - D) / 8;
  // The correction follows t up to the strength, falls back to 0 at twice the strength and stays 0
  // beyond, so strong edges in the picture survive. With s = 4, t = 3 gives 3, t = 6 gives 2 and t
  // = 8 gives 0.
  int d1;
  if (t < -2 * s)
    d1 = 0;
  else if (t < -s)
    d1 = -2 * s - t;
  else if (t < s)
    d1 = t;
  else if (t < 2 * s)
    d1 = 2 * s - t;
  else
    d1 = 0;
  const int lim = std::abs(d1) >> 1;
  // d2 moves the outer samples towards each other by a quarter of their distance at most, so they
  // need no clipping. Samples 100, 100, 108, 108 with s = 4 become 101, 103, 105, 107.
  const int d2 = std::clamp((A - D) / 4, -lim, lim);
  *b = clip_u8(B + d1);
  *c = clip_u8(C - d1);
  *a = static_cast<uint8_t>(A - d2);
  *d = static_cast<uint8_t>(D + d2);
}

}  // namespace

uint32_t hpel_sad_c(const uint8_t* cur, int cs, const uint8_t* ref, int rs, int size, int dxy, int rounding) {
  // The prediction has a stride of 16 for size 8 as well.
  alignas(16) uint8_t pred[256];
  hpel_c(pred, 16, ref, rs, size, dxy, rounding);
  return size == 16 ? sad16_c(cur, cs, pred, 16) : sad8_c(cur, cs, pred, 16);
}

// size may be 16 at most because of tmp. A fractional direction reads size + 1 samples of the
// source.
void qpel_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int rounding) {
  if (!fx && !fy) {
    for (int y = 0; y < size; ++y) std::memcpy(dst + y * ds, src + y * ss, static_cast<size_t>(size));
    return;
  }
  if (!fy) {
    qpel_pass(dst, ds, 1, src, ss, 1, size, size, fx, rounding);
    return;
  }
  if (!fx) {
    qpel_pass(dst, 1, ds, src, 1, ss, size, size, fy, rounding);
    return;
  }
  // Horizontally into size + 1 rows, then vertically on that result.
  alignas(16) uint8_t tmp[17 * 16];
  // The extra row is the last sample that the vertical pass needs. This pass already rounds and
  // clips to 8 bits, so swapping the two passes would change the result.
  qpel_pass(tmp, 16, 1, src, ss, 1, size, size + 1, fx, rounding);
  qpel_pass(dst, 1, ds, tmp, 1, 16, size, size, fy, rounding);
}

void residual_c(int16_t* res, const uint8_t* cur, int cs, const uint8_t* pred, int ps) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) res[8 * y + x] = static_cast<int16_t>(cur[y * cs + x] - pred[y * ps + x]);
}

void add_clip_c(uint8_t* dst, int ds, const int16_t* res, const uint8_t* pred, int ps) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * ds + x] = clip_u8(pred[y * ps + x] + res[8 * y + x]);
}

void store_clip_c(uint8_t* dst, int ds, const int16_t* block) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * ds + x] = clip_u8(block[8 * y + x]);
}

void load_c(int16_t* block, const uint8_t* src, int ss) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) block[8 * y + x] = src[y * ss + x];
}

// Halves round up, with no rounding control: 10 and 11 give 11.
void average_c(uint8_t* dst, int ds, const uint8_t* a, int as, const uint8_t* b, int bs, int size) {
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      dst[y * ds + x] = static_cast<uint8_t>((a[y * as + x] + b[y * bs + x] + 1) >> 1);
}

void copy8_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int rows) {
  for (int y = 0; y < rows; ++y) std::memcpy(dst + y * ds, src + y * ss, 8);
}

void copy16_c(uint8_t* dst, int ds, const uint8_t* src, int ss, int rows) {
  for (int y = 0; y < rows; ++y) std::memcpy(dst + y * ds, src + y * ss, 16);
}

// p is the first row below the edge, and two rows on either side may change.
void deblock_h_c(uint8_t* p, int stride, int strength) {
  for (int i = 0; i < 8; ++i)
    deblock_one(p + i - 2 * stride, p + i - stride, p + i, p + i + stride, strength);
}

void deblock_v_c(uint8_t* p, int stride, int strength) {
  // p is the first column right of the edge.
  for (int j = 0; j < 8; ++j) {
    uint8_t* r = p + j * stride;
    deblock_one(r - 2, r - 1, r, r + 1, strength);
  }
}

uint64_t sse_c(const uint8_t* a, int as, const uint8_t* b, int bs, int width, int height) {
  uint64_t s = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int d = a[y * as + x] - b[y * bs + x];
      s += static_cast<uint64_t>(d * d);
    }
  return s;
}

// Compares the activity between neighbouring lines with that between lines of the same field, and
// returns 1 for field order. Lines that alternate between 0 and 100 give 22400 against 0, so field
// wins, while a tie stays with frame.
int field_decision_c(const int16_t* mb) {
  int32_t frame = 0, field = 0;
  for (int x = 0; x < 16; ++x) {
    for (int l = 0; l < 15; ++l)
      if (l != 7) frame += std::abs(mb[(l + 1) * 16 + x] - mb[l * 16 + x]);
    for (int l = 0; l < 14; ++l) field += std::abs(mb[(l + 2) * 16 + x] - mb[l * 16 + x]);
  }
  return frame > field ? 1 : 0;
}

}  // namespace m4k
