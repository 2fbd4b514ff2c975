// SSE2 members of the motion-compensation, block-transfer, deblocking and measuring kernels;
// each gives its portable member's result bit for bit.
#include <emmintrin.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "m4_kernels.h"
#include "sse2_hpel.h"

namespace m4k::sse2 {

namespace {

// Predicts, transfers, deblocks and compares pixel blocks. Most paths widen bytes to 16-bit lanes
// with load8, calculate there with sign, and narrow with store8, whose saturation is the final
// clip. Quarter-sample prediction runs a row filter, a column filter or both through a temporary
// block; both deblocking directions share deblock8 and differ only in how they gather the four
// samples across the edge. The measuring functions add up in vector lanes and return a scalar.
// Nothing is kept between calls.
inline __m128i load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
// The pack limits to 0..255, so -5 is stored as 0 and 300 as 255. Just the lower eight bytes are
// written.
inline void store8(uint8_t* p, __m128i v16) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
}

// Eight half-sample values of one row (16-bit lanes).
inline __m128i hpel_row(const uint8_t* p, int ss, int dxy, __m128i round) {
  // A set bit 0 in dxy needs a ninth sample in the row, a set bit 1 the row below.
  switch (dxy) {
    case 0:
      return load8(p);
    case 1:
      return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(load8(p), load8(p + 1)), round), 1);
    case 2:
      return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(load8(p), load8(p + ss)), round), 1);
    default: {
      const __m128i s = _mm_add_epi16(_mm_add_epi16(load8(p), load8(p + 1)),
                                      _mm_add_epi16(load8(p + ss), load8(p + ss + 1)));
      return _mm_srli_epi16(_mm_add_epi16(s, round), 2);
    }
  }
}

// Eight 8-tap half-sample values from the 8 + 7 samples at e (e[k] is q[i - 3 + k] of output
// i = 0), before the quarter averaging: clip((...) + 16 - rounding) >> 5, 16-bit lanes.
inline __m128i tap8(const uint8_t* e, __m128i bias) {
  const __m128i m3 = load8(e), m2 = load8(e + 1), m1 = load8(e + 2), q0 = load8(e + 3);
  const __m128i q1 = load8(e + 4), q2 = load8(e + 5), q3 = load8(e + 6), q4 = load8(e + 7);
  const __m128i c20 = _mm_set1_epi16(20), c6 = _mm_set1_epi16(6), c3 = _mm_set1_epi16(3);
  // The weights -1, 3, -6, 20, 20, -6, 3, -1 add up to 32, so a flat area of 100 gives (3200 + 16)
  // >> 5 = 100. Intermediate sums lie between -14 * 255 = -3570 and 46 * 255 = 11730, well inside
  // a signed 16-bit lane.
  __m128i v = _mm_mullo_epi16(_mm_add_epi16(q0, q1), c20);
  v = _mm_sub_epi16(v, _mm_mullo_epi16(_mm_add_epi16(m1, q2), c6));
  v = _mm_add_epi16(v, _mm_mullo_epi16(_mm_add_epi16(m2, q3), c3));
  v = _mm_sub_epi16(v, _mm_add_epi16(m3, q4));
  v = _mm_srai_epi16(_mm_add_epi16(v, bias), 5);
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// Rows of n (8 or 16) quarter-sample values from rows of n + 1 samples.
void qpel_rows(uint8_t* dst, int ds, const uint8_t* src, int ss, int n, int rows, int frac, int rounding) {
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(16 - rounding));
  const __m128i one = _mm_set1_epi16(static_cast<int16_t>(1 - rounding));
  // At most 24 entries are filled, for n = 16; the second group of eight outputs reads up to entry
  // 22.
  alignas(16) uint8_t e[32];
  for (int r = 0; r < rows; ++r, dst += ds, src += ss) {
    // e[k] = q[k - 3], mirrored at both ends.
    for (int k = 0; k < n + 8; ++k) {
      int i = k - 3;
      // The mirror repeats the border sample: -1 maps to 0 and -3 to 2, and for n = 8 position 9
      // maps to 8 and 12 to 5. So the filter reads nothing outside the n + 1 samples of the row.
      if (i < 0) i = -i - 1;
      if (i > n) i = 2 * n + 1 - i;
      e[k] = src[i];
    }
    for (int x = 0; x < n; x += 8) {
      __m128i h = tap8(e + x, bias);
      // A fraction of 1 averages the half-sample value with the full sample on its left, 3 with
      // the one on its right, and 2 keeps it unchanged. With rounding 1 the average rounds down
      // instead of up.
      if (frac == 1) h = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h, load8(e + x + 3)), one), 1);
      if (frac == 3) h = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h, load8(e + x + 4)), one), 1);
      store8(dst + x, h);
    }
  }
}

// Columns: the vertical filter over n + 1 source rows, 8 columns at a time.
void qpel_cols(uint8_t* dst, int ds, const uint8_t* src, int ss, int n, int frac, int rounding) {
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(16 - rounding));
  const __m128i one = _mm_set1_epi16(static_cast<int16_t>(1 - rounding));
  const __m128i c20 = _mm_set1_epi16(20), c6 = _mm_set1_epi16(6), c3 = _mm_set1_epi16(3);
  const uint8_t* row[24];
  // Mirrors row pointers by the rule of qpel_rows, so no pixels are copied and only rows 0 to n
  // are read.
  for (int k = 0; k < n + 8; ++k) {
    int i = k - 3;
    if (i < 0) i = -i - 1;
    if (i > n) i = 2 * n + 1 - i;
    row[k] = src + i * ss;
  }
  for (int x = 0; x < n; x += 8) {
    for (int y = 0; y < n; ++y) {
      // A sliding window of eight rows: r[3] and r[4] lie directly above and below the half-sample
      // position of output row y.
      const uint8_t* const* r = row + y;
      __m128i v = _mm_mullo_epi16(_mm_add_epi16(load8(r[3] + x), load8(r[4] + x)), c20);
      v = _mm_sub_epi16(v, _mm_mullo_epi16(_mm_add_epi16(load8(r[2] + x), load8(r[5] + x)), c6));
      v = _mm_add_epi16(v, _mm_mullo_epi16(_mm_add_epi16(load8(r[1] + x), load8(r[6] + x)), c3));
      v = _mm_sub_epi16(v, _mm_add_epi16(load8(r[0] + x), load8(r[7] + x)));
      v = _mm_srai_epi16(_mm_add_epi16(v, bias), 5);
      v = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
      if (frac == 1) v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, load8(r[3] + x)), one), 1);
      if (frac == 3) v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, load8(r[4] + x)), one), 1);
      store8(dst + y * ds + x, v);
    }
  }
}

// Annex J filter of eight positions held in 16-bit lanes.
inline void deblock8(__m128i& A, __m128i& B, __m128i& C, __m128i& D, int strength) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i S = _mm_set1_epi16(static_cast<int16_t>(strength));
  const __m128i S2 = _mm_set1_epi16(static_cast<int16_t>(2 * strength));
  // t = (A - 4B + 4C - D) / 8, truncating towards zero.
  __m128i t = _mm_sub_epi16(_mm_add_epi16(A, _mm_slli_epi16(_mm_sub_epi16(C, B), 2)), D);
  __m128i neg = _mm_cmplt_epi16(t, zero);
  // The arithmetic shift rounds down, so negative values get 7 added first: -9 becomes -2 >> 3 =
  // -1, not -2.
  t = _mm_srai_epi16(_mm_add_epi16(t, _mm_and_si128(neg, _mm_set1_epi16(7))), 3);
  neg = _mm_cmplt_epi16(t, zero);
  const __m128i at = _mm_sub_epi16(_mm_xor_si128(t, neg), neg);
  // Ramp on the magnitude: |t| below S, 2S - |t| below 2S, else 0.
  const __m128i below_s = _mm_cmplt_epi16(at, S), below_2s = _mm_cmplt_epi16(at, S2);
  // Small steps are corrected in full, larger ones less and less, and from 2S on not at all, which
  // spares real picture edges. With S = 4 a magnitude of 6 gives 2, and 8 gives 0.
  __m128i m = _mm_or_si128(_mm_and_si128(below_s, at),
                           _mm_andnot_si128(below_s, _mm_and_si128(below_2s, _mm_sub_epi16(S2, at))));
  const __m128i d1 = _mm_sub_epi16(_mm_xor_si128(m, neg), neg);
  // d2 = (A - D) / 4 truncating, limited to +-(|d1| >> 1).
  __m128i u = _mm_sub_epi16(A, D);
  const __m128i uneg = _mm_cmplt_epi16(u, zero);
  u = _mm_srai_epi16(_mm_add_epi16(u, _mm_and_si128(uneg, _mm_set1_epi16(3))), 2);
  // m is never negative, so the logical shift halves it correctly.
  const __m128i lim = _mm_srli_epi16(m, 1);
  u = _mm_min_epi16(_mm_max_epi16(u, _mm_sub_epi16(zero, lim)), lim);
  const __m128i hi = _mm_set1_epi16(255);
  B = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(B, d1), zero), hi);
  C = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(C, d1), zero), hi);
  // No clip is needed: u is at most a quarter of A - D, so both samples move towards each other
  // and stay within the byte range.
  A = _mm_sub_epi16(A, u);
  D = _mm_add_epi16(D, u);
}

inline int32_t hsum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

// Measures the prediction against cur without storing it. Sizes other than 16 and 8 take the last
// loop, which works in steps of eight columns and so needs a multiple of 8.
uint32_t hpel_sad(const uint8_t* cur, int cs, const uint8_t* ref, int rs, int size, int dxy, int rounding) {
  if (size == 16) {
    __m128i acc = _mm_setzero_si128();
    hpel_rows16(ref, rs, dxy, rounding, [&](int y, __m128i row) {
      acc = _mm_add_epi64(
          acc,
          _mm_sad_epu8(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + static_cast<ptrdiff_t>(y) * cs)), row));
    });
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
  }
  if (size == 8) {
    __m128i acc = _mm_setzero_si128();
    // Two rows are compared per step, so here both 64-bit sums count.
    for (int y = 0; y < 8; y += 2, cur += 2 * cs, ref += 2 * rs)
      acc = _mm_add_epi64(acc, _mm_sad_epu8(load_two8(cur, cs), hpel_two8(ref, rs, dxy, rounding)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
  }
  const __m128i round = _mm_set1_epi16(static_cast<int16_t>((dxy == 3 ? 2 : 1) - rounding));
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < size; ++y, cur += cs, ref += rs) {
    for (int x = 0; x < size; x += 8) {
      const __m128i p = hpel_row(ref + x, rs, dxy, round);
      const __m128i pb = _mm_packus_epi16(p, p);
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur + x)), pb));
    }
  }
  // The high 64-bit lane compares zeros with the duplicated prediction and is not used.
  return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

void qpel(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int rounding) {
  // Without a fraction the block is copied; any size but 16 copies eight columns per row.
  if (!fx && !fy) {
    for (int y = 0; y < size; ++y)
      if (size == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y * ss)));
      else
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * ss)));
    return;
  }
  if (!fy) {
    qpel_rows(dst, ds, src, ss, size, size, fx, rounding);
    return;
  }
  if (!fx) {
    qpel_cols(dst, ds, src, ss, size, fy, rounding);
    return;
  }
  // Rows are filtered first, and one extra, because the column filter needs size + 1 rows: 17 at a
  // stride of 16 for the largest block. Both passes clip and apply the same rounding, so their
  // order must not be swapped.
  alignas(16) uint8_t tmp[17 * 16];
  qpel_rows(tmp, 16, src, ss, size, size + 1, fx, rounding);
  qpel_cols(dst, ds, tmp, 16, size, fy, rounding);
}

void residual(int16_t* res, const uint8_t* cur, int cs, const uint8_t* pred, int ps) {
  for (int y = 0; y < 8; ++y)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(res + 8 * y),
                     _mm_sub_epi16(load8(cur + y * cs), load8(pred + y * ps)));
}

void add_clip(uint8_t* dst, int ds, const int16_t* res, const uint8_t* pred, int ps) {
  for (int y = 0; y < 8; ++y) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + 8 * y));
    // The saturating add keeps a large residual from wrapping round to negative before the pack
    // clips it.
    store8(dst + y * ds, _mm_adds_epi16(r, load8(pred + y * ps)));
  }
}

void store_clip(uint8_t* dst, int ds, const int16_t* block) {
  for (int y = 0; y < 8; ++y)
    store8(dst + y * ds, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * y)));
}

void load(int16_t* block, const uint8_t* src, int ss) {
  for (int y = 0; y < 8; ++y)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * y), load8(src + y * ss));
}

void average(uint8_t* dst, int ds, const uint8_t* a, int as, const uint8_t* b, int bs, int size) {
  if (size == 16) {
    for (int y = 0; y < 16; ++y) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * as));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * bs));
      // This average always rounds halves up, so 4 and 5 give 5; there is no rounding control as
      // in hpel_sad.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds), _mm_avg_epu8(va, vb));
    }
    return;
  }
  // size counts only rows here, while the width stays eight columns.
  for (int y = 0; y < size; ++y) {
    const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * as));
    const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * bs));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds), _mm_avg_epu8(va, vb));
  }
}

void copy8(uint8_t* dst, int ds, const uint8_t* src, int ss, int rows) {
  for (int y = 0; y < rows; ++y)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds),
                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * ss)));
}

void copy16(uint8_t* dst, int ds, const uint8_t* src, int ss, int rows) {
  for (int y = 0; y < rows; ++y)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y * ss)));
}

void deblock_h(uint8_t* p, int stride, int strength) {
  // p is the first row below the horizontal edge; two rows on either side are read and rewritten,
  // over eight columns. All four are loaded before the first store.
  __m128i A = load8(p - 2 * stride), B = load8(p - stride), C = load8(p), D = load8(p + stride);
  deblock8(A, B, C, D, strength);
  store8(p - 2 * stride, A);
  store8(p - stride, B);
  store8(p, C);
  store8(p + stride, D);
}

void deblock_v(uint8_t* p, int stride, int strength) {
  // The four columns around the edge, gathered into lanes.
  alignas(16) int16_t a[8], b[8], c[8], d[8];
  for (int j = 0; j < 8; ++j) {
    // p is the first column right of the vertical edge, so the filter touches two columns on each
    // side over eight rows.
    const uint8_t* r = p + j * stride;
    a[j] = r[-2], b[j] = r[-1], c[j] = r[0], d[j] = r[1];
  }
  __m128i A = _mm_load_si128(reinterpret_cast<const __m128i*>(a));
  __m128i B = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
  __m128i C = _mm_load_si128(reinterpret_cast<const __m128i*>(c));
  __m128i D = _mm_load_si128(reinterpret_cast<const __m128i*>(d));
  deblock8(A, B, C, D, strength);
  _mm_store_si128(reinterpret_cast<__m128i*>(a), A);
  _mm_store_si128(reinterpret_cast<__m128i*>(b), B);
  _mm_store_si128(reinterpret_cast<__m128i*>(c), C);
  _mm_store_si128(reinterpret_cast<__m128i*>(d), D);
  for (int j = 0; j < 8; ++j) {
    uint8_t* r = p + j * stride;
    // The casts lose nothing, because deblock8 leaves all four samples within 0..255.
    r[-2] = static_cast<uint8_t>(a[j]), r[-1] = static_cast<uint8_t>(b[j]);
    r[0] = static_cast<uint8_t>(c[j]), r[1] = static_cast<uint8_t>(d[j]);
  }
}

uint64_t sse(const uint8_t* a, int as, const uint8_t* b, int bs, int width, int height) {
  uint64_t total = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* pa = a + static_cast<ptrdiff_t>(y) * as;
    const uint8_t* pb = b + static_cast<ptrdiff_t>(y) * bs;
    // The 32-bit lanes start afresh on each row and empty into a 64-bit total, so the height
    // cannot overflow them. A row is limited only by its 32-bit sum, enough for 66051 pixels at
    // the largest difference.
    __m128i acc = _mm_setzero_si128();
    int x = 0;
    for (; x + 8 <= width; x += 8) {
      const __m128i d = _mm_sub_epi16(load8(pa + x), load8(pb + x));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    }
    // The cast to unsigned comes before widening; a sum above 2^31 would otherwise be extended as
    // a negative number.
    uint64_t row = static_cast<uint32_t>(hsum32(acc));
    // Handles the width left over after groups of eight: a width of 20 takes two vector steps and
    // four single pixels.
    for (; x < width; ++x) {
      const int d = pa[x] - pb[x];
      row += static_cast<uint64_t>(d * d);
    }
    total += row;
  }
  return total;
}

// Compares how much neighbouring lines of a 16x16 block differ with how much lines of the same
// parity differ, and returns 1 if the former is strictly greater, so a tie gives 0. Lines
// alternating between 0 and 10 give 14 * 16 * 10 = 2240 against 0, hence 1.
int field_decision(const int16_t* mb) {
  const __m128i ones = _mm_set1_epi16(1);
  __m128i frame = _mm_setzero_si128(), field = _mm_setzero_si128();
  auto absdiff = [](__m128i x, __m128i y) {
    const __m128i d = _mm_sub_epi16(x, y);
    const __m128i s = _mm_srai_epi16(d, 15);
    return _mm_sub_epi16(_mm_xor_si128(d, s), s);
  };
  // The left and the right eight columns are taken in turn and add to the same two sums.
  for (int half = 0; half < 16; half += 8) {
    __m128i line[16];
    for (int l = 0; l < 16; ++l)
      line[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mb + l * 16 + half));
    for (int l = 0; l < 15; ++l)
      if (l != 7) frame = _mm_add_epi32(frame, _mm_madd_epi16(absdiff(line[l + 1], line[l]), ones));
    for (int l = 0; l < 14; ++l)
      field = _mm_add_epi32(field, _mm_madd_epi16(absdiff(line[l + 2], line[l]), ones));
  }
  return hsum32(frame) > hsum32(field) ? 1 : 0;
}

}  // namespace m4k::sse2
