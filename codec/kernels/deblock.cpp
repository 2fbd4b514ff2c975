// Deblocking tables and portable edge kernels (H.264 clause 8.7.2).
#include "avc_kernels/deblock.h"

#include <algorithm>
#include <cstdlib>

namespace avc {

// Entries below index 16 are 0. The kernels skip a line when |p0 - q0| >= alpha, so a zero alpha
// leaves the whole edge unchanged.
const uint8_t deblock_alpha_table[52] = {0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                         0,  0,  0,  4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
                                         15, 17, 20, 22,  25,  28,  32,  36,  40,  45,  50,  56,  63,
                                         71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const uint8_t deblock_beta_table[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 2,  2,
                                        2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9, 10, 10,
                                        11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// The second index is bS - 1 for bS 1 to 3. A zero entry still allows filtering; skipping a line
// takes a negative tc0 value, which this table does not contain.
const uint8_t deblock_tc0_table[52][3] = {
    {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 0},  {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 0},  {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},   {0, 0, 1},    {0, 0, 1},    {0, 0, 1},   {0, 0, 1},  {0, 1, 1},  {0, 1, 1},   {1, 1, 1},
    {1, 1, 1},   {1, 1, 1},    {1, 1, 1},    {1, 1, 2},   {1, 1, 2},  {1, 1, 2},  {1, 1, 2},   {1, 2, 3},
    {1, 2, 3},   {2, 2, 3},    {2, 2, 4},    {2, 3, 4},   {2, 3, 4},  {3, 3, 5},  {3, 4, 6},   {3, 4, 6},
    {4, 5, 7},   {4, 5, 8},    {4, 6, 9},    {5, 7, 10},  {6, 8, 11}, {6, 8, 13}, {7, 10, 14}, {8, 11, 16},
    {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};

namespace {

// p points at q0. step crosses the edge and line moves along it, so the p side lies at negative
// multiples of step and one body serves both edge directions.
template <class S>
void luma_normal_t(S* p, int step, int line, int alpha, int beta, const int8_t tc0[4], int maxv) {
  for (int i = 0; i < 16; ++i, p += line) {
    // One tc0 value covers four lines, and a negative one leaves them untouched.
    const int tc_0 = tc0[i >> 2];
    if (tc_0 < 0) continue;
    // The samples are copied first because the p1 and q1 updates below need p0 and q0 as they were
    // before filtering.
    const int p0 = p[-step], p1 = p[-2 * step], p2 = p[-3 * step];
    const int q0 = p[0], q1 = p[step], q2 = p[2 * step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
    const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
    const int tc = tc_0 + (ap < beta) + (aq < beta);
    // With p samples of 60, q samples of 68 and tc_0 = 1, both sides are smooth, so tc = 3 and
    // delta = (32 - 8 + 4) >> 3 = 3. The edge becomes 63 | 65, while p1 and q1, limited by tc_0,
    // move to 61 and 67.
    const int delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
    p[-step] = S(std::clamp(p0 + delta, 0, maxv));
    p[0] = S(std::clamp(q0 - delta, 0, maxv));
    // No clamp to maxv is needed: the result lies between p1 and the mean of p2 and the edge
    // average, both already in range.
    if (ap < beta)
      p[-2 * step] = S(p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc_0, tc_0));
    if (aq < beta) p[step] = S(q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc_0, tc_0));
  }
}

// Each output is a weighted mean whose weights add up to its divisor, so it cannot leave the input
// range and no maxv is passed. A step from 60 to 68 that passes the tests becomes the ramp 60, 61,
// 62, 63 | 65, 66, 67, 68.
template <class S>
void luma_strong_t(S* p, int step, int line, int alpha, int beta) {
  for (int i = 0; i < 16; ++i, p += line) {
    const int p0 = p[-step], p1 = p[-2 * step], p2 = p[-3 * step], p3 = p[-4 * step];
    const int q0 = p[0], q1 = p[step], q2 = p[2 * step], q3 = p[3 * step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
    // A large step is more likely real picture content, so the long filter needs a tighter limit
    // than alpha: alpha = 40 requires a gap below 12. Each side then decides separately between
    // the long and the short form.
    const bool small_gap = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    if (std::abs(p2 - p0) < beta && small_gap) {
      p[-step] = S((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      p[-2 * step] = S((p2 + p1 + p0 + q0 + 2) >> 2);
      p[-3 * step] = S((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      p[-step] = S((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (std::abs(q2 - q0) < beta && small_gap) {
      p[0] = S((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      p[step] = S((p0 + q0 + q1 + q2 + 2) >> 2);
      p[2 * step] = S((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      p[0] = S((2 * q1 + q0 + p1 + 2) >> 2);
    }
  }
}

// Covers eight lines with one tc0 value per two lines. Just p0 and q0 change, and the + 1 lets
// them move by one even when tc_0 is 0.
template <class S>
void chroma_normal_t(S* p, int step, int line, int alpha, int beta, const int8_t tc0[4], int maxv) {
  for (int i = 0; i < 8; ++i, p += line) {
    const int tc_0 = tc0[i >> 1];
    if (tc_0 < 0) continue;
    const int p0 = p[-step], p1 = p[-2 * step], q0 = p[0], q1 = p[step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
    const int tc = tc_0 + 1;
    const int delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
    p[-step] = S(std::clamp(p0 + delta, 0, maxv));
    p[0] = S(std::clamp(q0 - delta, 0, maxv));
  }
}

template <class S>
void chroma_strong_t(S* p, int step, int line, int alpha, int beta) {
  for (int i = 0; i < 8; ++i, p += line) {
    const int p0 = p[-step], p1 = p[-2 * step], q0 = p[0], q1 = p[step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
    p[-step] = S((2 * p1 + p0 + q1 + 2) >> 2);
    p[0] = S((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

// The 8-bit wrappers fix maxv at 255 and give the templates plain function addresses for the
// kernel table.
void luma_normal(uint8_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4]) {
  luma_normal_t(p, step, line, alpha, beta, tc0, 255);
}
void luma_strong(uint8_t* p, int step, int line, int alpha, int beta) {
  luma_strong_t(p, step, line, alpha, beta);
}
void chroma_normal(uint8_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4]) {
  chroma_normal_t(p, step, line, alpha, beta, tc0, 255);
}
void chroma_strong(uint8_t* p, int step, int line, int alpha, int beta) {
  chroma_strong_t(p, step, line, alpha, beta);
}
// alpha, beta and tc0 are compared with the samples unscaled, so they must already be on the scale
// of the bit depth that maxv describes.
void luma_normal16(uint16_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4], int maxv) {
  luma_normal_t(p, step, line, alpha, beta, tc0, maxv);
}
void luma_strong16(uint16_t* p, int step, int line, int alpha, int beta) {
  luma_strong_t(p, step, line, alpha, beta);
}
void chroma_normal16(uint16_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4], int maxv) {
  chroma_normal_t(p, step, line, alpha, beta, tc0, maxv);
}
void chroma_strong16(uint16_t* p, int step, int line, int alpha, int beta) {
  chroma_strong_t(p, step, line, alpha, beta);
}

}  // namespace

// The table is a function-local static, so the returned reference stays valid and the first call
// may come from another static initialiser.
const deblock_edge_kernels& deblock_kernels_portable() {
  static const deblock_edge_kernels k = {kernel_level::portable, "portable",   luma_normal, luma_strong,
                                         chroma_normal,          chroma_strong};
  return k;
}

const deblock_edge_kernels_hbd& deblock_kernels_hbd_portable() {
  static const deblock_edge_kernels_hbd k = {kernel_level::portable, "portable",      luma_normal16,
                                             luma_strong16,          chroma_normal16, chroma_strong16};
  return k;
}

}  // namespace avc
