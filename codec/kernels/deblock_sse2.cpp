// SSE2 deblocking edge kernels: eight lines at a time in 16-bit lanes; vertical edges are
// transposed in and out.
#include <emmintrin.h>

#include <cstddef>

#include "avc_kernels/deblock.h"

namespace avc {
namespace {

// Transposes in place by interleaving 16-, 32- and then 64-bit units: lane j of r[i] swaps with
// lane i of r[j]. A second call restores the input, which is why loading and storing share it.
inline void transpose8(__m128i r[8]) {
  __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  // b0 now holds lane 0 of r[0] to r[3] followed by lane 1 of the same four; b4 holds the same
  // lanes of r[4] to r[7].
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// v[k] = sample p3, p2, p1, p0, q0, q1, q2, q3 (k = 0..7) of eight lines in 16-bit lanes.
inline void load_lines(const uint8_t* p, int step, int line, __m128i v[8]) {
  const __m128i z = _mm_setzero_si128();
  // With step 1 each register first receives one line across the edge, from p - 4 to p + 3, and
  // the transpose turns lines into sample positions. Otherwise one load takes eight neighbouring
  // bytes of a row, which is correct only when line is 1.
  if (step == 1) {
    for (int i = 0; i < 8; ++i)
      v[i] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p - 4 + ptrdiff_t(i) * line)),
                               z);
    transpose8(v);
  } else {
    for (int k = 0; k < 8; ++k)
      v[k] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + ptrdiff_t(k - 4) * step)),
                               z);
  }
}

// Packing saturates to 0..255. The step 1 path transposes v in place, so its contents are no
// longer ordered by sample position afterwards.
inline void store_lines(uint8_t* p, int step, int line, __m128i v[8]) {
  if (step == 1) {
    transpose8(v);
    for (int i = 0; i < 8; ++i)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p - 4 + ptrdiff_t(i) * line), _mm_packus_epi16(v[i], v[i]));
  } else {
    // p3 and q3 are never modified by the filters, so their rows are not written. The path above
    // rewrites them with the values it loaded, because it stores whole 8-byte lines.
    for (int k = 1; k < 7; ++k)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p + ptrdiff_t(k - 4) * step), _mm_packus_epi16(v[k], v[k]));
  }
}

// Samples are at most 255, so both differences fit a signed lane and the larger one is the
// magnitude.
inline __m128i absdiff(__m128i a, __m128i b) {
  return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a));
}
inline __m128i clamp(__m128i x, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(x, lo), hi); }
// Takes a where the mask lane is all ones and b where it is zero; the masks come from lane
// compares, so no lane is mixed.
inline __m128i blend(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The common condition |p0 - q0| < alpha, |p1 - p0| < beta, |q1 - q0| < beta.
inline __m128i edge_mask(const __m128i v[8], __m128i alpha, __m128i beta) {
  // The compares are strict, so a zero alpha or beta clears every lane and the later blends return
  // the original samples.
  return _mm_and_si128(
      _mm_cmplt_epi16(absdiff(v[3], v[4]), alpha),
      _mm_and_si128(_mm_cmplt_epi16(absdiff(v[2], v[3]), beta), _mm_cmplt_epi16(absdiff(v[5], v[4]), beta)));
}

// bS 1..3 on eight lines; tc0 per lane (negative: line not filtered). chroma: tC = tC0 + 1, p1/q1 kept.
inline void normal8(__m128i v[8], __m128i alpha, __m128i beta, __m128i tc0, bool chroma) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), four = _mm_set1_epi16(4),
                max = _mm_set1_epi16(255);
  // Lanes with negative tc0 still run through the arithmetic, where their clamp limits are
  // meaningless; clearing them here makes the blends discard those results.
  __m128i mask = _mm_and_si128(edge_mask(v, alpha, beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
  const __m128i p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6];
  __m128i tc;
  __m128i ap = zero, aq = zero;
  if (chroma) {
    tc = _mm_add_epi16(tc0, one);
  } else {
    ap = _mm_cmplt_epi16(absdiff(p2, p0), beta);
    aq = _mm_cmplt_epi16(absdiff(q2, q0), beta);
    // Subtracting a true compare adds one: tc0 = 2 with both sides smooth gives tc = 4.
    tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // masks are -1
  }
  // The shift must be arithmetic because the sum is negative when q0 lies sufficiently below p0.
  __m128i delta = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1)), four), 3);
  delta = clamp(delta, _mm_sub_epi16(zero, tc), tc);
  v[3] = blend(mask, clamp(_mm_add_epi16(p0, delta), zero, max), p0);
  v[4] = blend(mask, clamp(_mm_sub_epi16(q0, delta), zero, max), q0);
  if (chroma) return;
  // Uses the saved p0 and q0, not v[3] and v[4], which have already been overwritten with filtered
  // values.
  const __m128i avg = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p0, q0), one), 1);
  const __m128i ntc0 = _mm_sub_epi16(zero, tc0);
  __m128i dp =
      clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_slli_epi16(p1, 1)), 1), ntc0, tc0);
  __m128i dq =
      clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_slli_epi16(q1, 1)), 1), ntc0, tc0);
  // p1 moves only where the line is filtered and its own side is smooth; the limit is tc0 rather
  // than the widened tc.
  v[2] = blend(_mm_and_si128(mask, ap), _mm_add_epi16(p1, dp), p1);
  v[5] = blend(_mm_and_si128(mask, aq), _mm_add_epi16(q1, dq), q1);
}

// Computes both the long and the short form for every lane and picks by mask, since lanes cannot
// branch separately. The largest sum is 8 * 255 + 4 = 2044, well inside 16 bits, and no sum is
// negative, so logical shifts suffice.
inline void strong8(__m128i v[8], __m128i alpha, __m128i beta, bool chroma) {
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  const __m128i mask = edge_mask(v, alpha, beta);
  const __m128i p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];
  // Weak forms: p0' = (2p1 + p0 + q1 + 2) >> 2.
  const __m128i p0w =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p1, p1), _mm_add_epi16(p0, q1)), two), 2);
  const __m128i q0w =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q1, q1), _mm_add_epi16(q0, p1)), two), 2);
  // Chroma uses the short form alone, leaving p1 and q1 as loaded.
  if (chroma) {
    v[3] = blend(mask, p0w, p0);
    v[4] = blend(mask, q0w, q0);
    return;
  }
  // Folding this test into ap and aq makes each mask mean "long form on this side"; alpha = 40
  // gives a limit of 12.
  const __m128i small_gap = _mm_cmplt_epi16(absdiff(p0, q0), _mm_add_epi16(_mm_srli_epi16(alpha, 2), two));
  const __m128i ap = _mm_and_si128(_mm_cmplt_epi16(absdiff(p2, p0), beta), small_gap);
  const __m128i aq = _mm_and_si128(_mm_cmplt_epi16(absdiff(q2, q0), beta), small_gap);
  // The three-sample sums are shared: p2 + 2s + q1 equals p2 + 2p1 + 2p0 + 2q0 + q1, and t does
  // the same for the q side.
  const __m128i s = _mm_add_epi16(_mm_add_epi16(p1, p0), q0);  // p1 + p0 + q0
  const __m128i t = _mm_add_epi16(_mm_add_epi16(q1, q0), p0);  // q1 + q0 + p0
  // p0' = (p2 + 2p1 + 2p0 + 2q0 + q1 + 4) >> 3; p1' = (p2 + p1 + p0 + q0 + 2) >> 2;
  // p2' = (2p3 + 3p2 + p1 + p0 + q0 + 4) >> 3.
  const __m128i p0s =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p2, _mm_add_epi16(s, s)), q1), four), 3);
  const __m128i p1s = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p2, s), two), 2);
  const __m128i p2s = _mm_srli_epi16(
      _mm_add_epi16(
          _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p3, p3), _mm_add_epi16(_mm_add_epi16(p2, p2), p2)), s),
          four),
      3);
  const __m128i q0s =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q2, _mm_add_epi16(t, t)), p1), four), 3);
  const __m128i q1s = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(q2, t), two), 2);
  const __m128i q2s = _mm_srli_epi16(
      _mm_add_epi16(
          _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q3, q3), _mm_add_epi16(_mm_add_epi16(q2, q2), q2)), t),
          four),
      3);
  // The inner blend picks the long or short form, and the outer one restores p0 on unfiltered
  // lines. p1 and p2 have no short form, so they need both masks at once.
  v[3] = blend(mask, blend(ap, p0s, p0w), p0);
  v[2] = blend(_mm_and_si128(mask, ap), p1s, p1);
  v[1] = blend(_mm_and_si128(mask, ap), p2s, p2);
  v[4] = blend(mask, blend(aq, q0s, q0w), q0);
  v[5] = blend(_mm_and_si128(mask, aq), q1s, q1);
  v[6] = blend(_mm_and_si128(mask, aq), q2s, q2);
}

// tc0 of eight lines from the per-group values (groups of `per` lines).
inline __m128i tc0_lanes(const int8_t* tc0, int per) {
  int16_t t[8];
  // With per = 4 two values fill four lanes each; with per = 2 four values fill two each. Widening
  // from int8_t keeps the sign, so -1 still marks a line to skip.
  for (int i = 0; i < 8; ++i) t[i] = tc0[i / per];
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
}

void luma_normal(uint8_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4]) {
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  // Sixteen lines take two rounds of eight. The second starts eight lines further along the edge
  // and uses tc0[2] and tc0[3].
  for (int half = 0; half < 2; ++half) {
    uint8_t* q = p + ptrdiff_t(8 * half) * line;
    __m128i v[8];
    load_lines(q, step, line, v);
    normal8(v, a, b, tc0_lanes(tc0 + 2 * half, 4), false);
    store_lines(q, step, line, v);
  }
}

void luma_strong(uint8_t* p, int step, int line, int alpha, int beta) {
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  for (int half = 0; half < 2; ++half) {
    uint8_t* q = p + ptrdiff_t(8 * half) * line;
    __m128i v[8];
    load_lines(q, step, line, v);
    strong8(v, a, b, false);
    store_lines(q, step, line, v);
  }
}

// Chroma edges touch p1..q1 only; the transposed load reads two samples further on each
// side, which lie inside the plane for every chroma edge but the left picture border, which
// is never filtered. Horizontal edges load rows p3..q3 likewise.
void chroma_normal(uint8_t* p, int step, int line, int alpha, int beta, const int8_t tc0[4]) {
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  __m128i v[8];
  load_lines(p, step, line, v);
  // Eight lines fit one round, with two lines per tc0 value. Samples other than p0 and q0 are
  // stored back as they were loaded.
  normal8(v, a, b, tc0_lanes(tc0, 2), true);
  store_lines(p, step, line, v);
}

void chroma_strong(uint8_t* p, int step, int line, int alpha, int beta) {
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  __m128i v[8];
  load_lines(p, step, line, v);
  strong8(v, a, b, true);
  store_lines(p, step, line, v);
}

}  // namespace

// The table pairs these kernels with the sse2 level; they apply the same thresholds, rounding and
// clamps as the portable 8-bit ones.
const deblock_edge_kernels& deblock_kernels_sse2() {
  static const deblock_edge_kernels k = {kernel_level::sse2, "sse2",        luma_normal,
                                         luma_strong,        chroma_normal, chroma_strong};
  return k;
}

}  // namespace avc
