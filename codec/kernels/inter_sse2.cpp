// SSE2 inter prediction kernels: luma and chroma interpolation, block copy and average,
// weighted prediction. The MMX-extensions level shares the 8-bit members on x86-64.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "internal/kernels_internal.h"

namespace avc::detail::sse2 {
namespace {

// Computes predicted samples in 128-bit registers, using 16-bit lanes for most 8-bit work and
// 32-bit lanes where sums of wider samples need them. Luma and the half-sample planes share one
// chain: widen the rows, form six-tap sums, then round, clip and pack. Where the centre sample is
// needed, block and plane routines slide a window of six rows of unrounded sums downwards, while
// the whole-row routine buffers vertical sums instead. The tables at the end bind these functions
// to a level, with portable ones for the narrowest widths, and the AVX2 members call two of them
// for an odd last row.
inline __m128i loadl(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void storel(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
// Touches exactly four bytes, so a 4-wide block does not read past its row. memcpy allows any
// alignment, and the upper lanes become zero.
inline __m128i load32(const void* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void store32(void* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

// ---------------------------------------------------------------------------------
// 8-bit luma: six-tap sums on 16-bit lanes (b1 of 8-bit samples lies in -2550..10710).

inline __m128i six_tap16(__m128i e, __m128i f, __m128i g, __m128i h, __m128i i, __m128i j) {
  // The taps are symmetric, so adding the samples that share a tap first leaves two
  // multiplications in place of four. With 8-bit input the largest partial product is 20 x 510 =
  // 10200, well inside a signed 16-bit lane.
  const __m128i outer = _mm_add_epi16(e, j), mid = _mm_add_epi16(f, i), inner = _mm_add_epi16(g, h);
  return _mm_add_epi16(_mm_sub_epi16(outer, _mm_mullo_epi16(mid, _mm_set1_epi16(5))),
                       _mm_mullo_epi16(inner, _mm_set1_epi16(20)));
}
inline __m128i row16(const uint8_t* p) { return _mm_unpacklo_epi8(loadl(p), _mm_setzero_si128()); }
// Unrounded horizontal sums b1 of the 8 half samples right of p[0..7] (reads p[-2..10]). Six
// unaligned loads cost fewer shuffles than shifting two registers into place.
inline __m128i hsum8(const uint8_t* p) {
  // Lane k of the six loads holds the six neighbours of sample k, so one vertical addition across
  // registers filters eight positions at once.
  return six_tap16(row16(p - 2), row16(p - 1), row16(p), row16(p + 1), row16(p + 2), row16(p + 3));
}
// Unrounded vertical sums h1 below p[0..7].
inline __m128i vsum8(const uint8_t* p, int st) {
  return six_tap16(row16(p - 2 * st), row16(p - st), row16(p), row16(p + st), row16(p + 2 * st),
                   row16(p + 3 * st));
}
inline __m128i round5(__m128i s) {  // Clip1((s + 16) >> 5) as bytes in the low half
  // The unsigned pack does the clipping: a sum of 10200 becomes 319 and saturates to 255, and a
  // negative value becomes 0. The shift must be arithmetic to keep the sign until then.
  const __m128i v = _mm_srai_epi16(_mm_add_epi16(s, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(v, v);
}
// Centre sample j from six rows of b1 (32-bit sums: the vertical pass exceeds 16 bits).
inline __m128i centre8(const __m128i (&b)[6]) {
  // Interleaving two rows that share a tap lets one madd both multiply and add them into 32 bits.
  // The sum of b1 rows can reach 42 x 10710 + 10 x 2550 = 475320.
  const __m128i k_outer = _mm_set1_epi16(1), k_mid = _mm_set1_epi16(-5), k_inner = _mm_set1_epi16(20);
  // Runs the same filter on the low or the high four columns, depending on the unpack passed in.
  auto half = [&](auto unpack) {
    __m128i s = _mm_madd_epi16(unpack(b[0], b[5]), k_outer);
    s = _mm_add_epi32(s, _mm_madd_epi16(unpack(b[1], b[4]), k_mid));
    s = _mm_add_epi32(s, _mm_madd_epi16(unpack(b[2], b[3]), k_inner));
    return _mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(512)), 10);
  };
  const __m128i lo = half([](__m128i a, __m128i c) { return _mm_unpacklo_epi16(a, c); });
  const __m128i hi = half([](__m128i a, __m128i c) { return _mm_unpackhi_epi16(a, c); });
  // After the shift j lies in -209..464, so the signed pack loses nothing and the unsigned pack
  // below does the clipping to 0..255.
  const __m128i w = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(w, w);
}

// Slot is a compile-time constant, so each instantiation keeps a single branch. The numbering is
// that of the portable luma_slot: 3 * vertical class + horizontal class.
template <int Slot>
void luma8(uint8_t* dst, const uint8_t* src, void*, int rows, int st, int xf, int yf) {
  if constexpr (Slot == 8 || Slot == 5 || Slot == 7) {
    // Positions with j: a window of six rows of b1 slides down the block.
    __m128i win[6];
    // Preloads rows -2 to 2 relative to the first output row; the loop adds row + 3. A block of 8
    // rows thus takes 13 horizontal filter passes instead of 48.
    for (int k = 0; k < 5; ++k) win[k] = hsum8(src + (k - 2) * st);
    for (int y = 0; y < rows; ++y, dst += 16, src += st) {
      win[5] = hsum8(src + 3 * st);
      __m128i v = centre8(win);
      // win[2] holds b1 of the current row and win[3] that of the row below, so b is rounded from
      // sums already at hand. Rounding is applied to a copy, because later rows still need the
      // unrounded window.
      if constexpr (Slot == 5) v = _mm_avg_epu8(v, round5(win[2 + (yf != 0)]));          // f, q
      if constexpr (Slot == 7) v = _mm_avg_epu8(v, round5(vsum8(src + (xf != 0), st)));  // i, k
      storel(dst, v);
      // Moves the window down one row, in step with src, so that win[k] is again row k - 2 when
      // the next iteration fills win[5].
      for (int k = 0; k < 5; ++k) win[k] = win[k + 1];
    }
    return;
  }
  for (int y = 0; y < rows; ++y, dst += 16, src += st) {
    __m128i v;
    // Slots without j need no window and filter each row on its own.
    if constexpr (Slot == 0) {
      v = loadl(src);
    } else if constexpr (Slot == 2) {
      v = round5(hsum8(src));
    } else if constexpr (Slot == 6) {
      v = round5(vsum8(src, st));
    } else if constexpr (Slot == 1) {
      // The flag picks the whole sample on the right (c) instead of the one on the left (a); the
      // half sample between them is the same in both cases.
      v = _mm_avg_epu8(round5(hsum8(src)), loadl(src + (xf != 0)));
    } else if constexpr (Slot == 3) {
      // As in slot 1 but vertically: yf picks the whole sample below (n) instead of the one above
      // (d).
      v = _mm_avg_epu8(round5(vsum8(src, st)), loadl(src + (yf != 0) * st));
    } else {  // Slot 4: b of row y (+1) with h of column x (+1)
      v = _mm_avg_epu8(round5(hsum8(src + (yf != 0) * st)), round5(vsum8(src + (xf != 0), st)));
    }
    // Writes eight bytes; the other eight of each 16-byte destination row are left untouched.
    storel(dst, v);
  }
}

// ---------------------------------------------------------------------------------
// 16-bit luma: sums on 32-bit lanes, four outputs per register.

inline __m128i widen4(const uint16_t* p) { return _mm_unpacklo_epi16(loadl(p), _mm_setzero_si128()); }
// SSE2 has no 32-bit low multiply, so 5 is formed as 4 + 1 and 20 as 16 + 4 with shifts. This also
// holds for the negative sums that centre16 passes in.
inline __m128i six_tap32(__m128i e, __m128i f, __m128i g, __m128i h, __m128i i, __m128i j) {
  const __m128i outer = _mm_add_epi32(e, j), mid = _mm_add_epi32(f, i), inner = _mm_add_epi32(g, h);
  const __m128i mid5 = _mm_add_epi32(_mm_slli_epi32(mid, 2), mid);
  const __m128i inner20 = _mm_add_epi32(_mm_slli_epi32(inner, 4), _mm_slli_epi32(inner, 2));
  return _mm_add_epi32(_mm_sub_epi32(outer, mid5), inner20);
}
// Eight 32-bit sums in column order, columns 0-3 in lo and 4-7 in hi. The width is needed because
// a six-tap sum of samples up to 1023 can reach 42 x 1023 = 42966, beyond a signed 16-bit lane.
struct s32x8 {
  __m128i lo, hi;
};
inline s32x8 hsum16(const uint16_t* p) {  // reads p[-2..10]
  s32x8 r;
  r.lo = six_tap32(widen4(p - 2), widen4(p - 1), widen4(p), widen4(p + 1), widen4(p + 2), widen4(p + 3));
  // The second half starts four samples further on, so its first two loads equal the last two
  // kinds of neighbour of the first half: p + 2 is tap -2 of column 4.
  r.hi = six_tap32(widen4(p + 2), widen4(p + 3), widen4(p + 4), widen4(p + 5), widen4(p + 6), widen4(p + 7));
  return r;
}
inline s32x8 vsum16(const uint16_t* p, int st) {
  s32x8 r;
  // h is the half being computed: q moves four columns to the right for the second one.
  for (int h = 0; h < 2; ++h) {
    const uint16_t* q = p + 4 * h;
    const __m128i v = six_tap32(widen4(q - 2 * st), widen4(q - st), widen4(q), widen4(q + st),
                                widen4(q + 2 * st), widen4(q + 3 * st));
    (h ? r.hi : r.lo) = v;
  }
  return r;
}
// SSE2 lacks an unsigned 32-to-16-bit pack, so the values are packed as signed and then clamped.
// Signed saturation does no harm, because anything beyond 32767 would be cut to 1023 anyway.
inline __m128i clip1023(__m128i lo, __m128i hi) {
  const __m128i w = _mm_packs_epi32(lo, hi);
  return _mm_min_epi16(_mm_max_epi16(w, _mm_setzero_si128()), _mm_set1_epi16(1023));
}
inline __m128i round5_16(const s32x8& s) {
  const __m128i k = _mm_set1_epi32(16);
  return clip1023(_mm_srai_epi32(_mm_add_epi32(s.lo, k), 5), _mm_srai_epi32(_mm_add_epi32(s.hi, k), 5));
}
inline __m128i centre16(const s32x8 (&b)[6]) {
  // The member pointer selects columns 0-3 or 4-7 across the six rows. The unrounded sums stay in
  // 32 bits: the largest result, about 1.9 million, is far below the limit.
  auto half = [&](__m128i s32x8::*m) {
    const __m128i s = six_tap32(b[0].*m, b[1].*m, b[2].*m, b[3].*m, b[4].*m, b[5].*m);
    return _mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(512)), 10);
  };
  return clip1023(half(&s32x8::lo), half(&s32x8::hi));
}

// Follows the same slots, window and flags as luma8, with two registers of sums for each row. Both
// st and the destination step of 16 count samples, not bytes.
template <int Slot>
void luma16(uint16_t* dst, const uint16_t* src, void*, int rows, int st, int xf, int yf) {
  if constexpr (Slot == 8 || Slot == 5 || Slot == 7) {
    s32x8 win[6];
    // The same preload as in luma8: rows -2 to 2, with row + 3 added inside the loop.
    for (int k = 0; k < 5; ++k) win[k] = hsum16(src + (k - 2) * st);
    for (int y = 0; y < rows; ++y, dst += 16, src += st) {
      win[5] = hsum16(src + 3 * st);
      __m128i v = centre16(win);
      // win[2] is the current row and win[3] the one below, so yf selects between f and q.
      if constexpr (Slot == 5) v = _mm_avg_epu16(v, round5_16(win[2 + (yf != 0)]));
      if constexpr (Slot == 7) v = _mm_avg_epu16(v, round5_16(vsum16(src + (xf != 0), st)));
      storeu(dst, v);
      for (int k = 0; k < 5; ++k) win[k] = win[k + 1];
    }
    return;
  }
  for (int y = 0; y < rows; ++y, dst += 16, src += st) {
    __m128i v;
    if constexpr (Slot == 0) {
      // Eight 16-bit samples fill the whole register, hence loadu and storeu where the 8-bit
      // version uses half registers.
      v = loadu(src);
    } else if constexpr (Slot == 2) {
      v = round5_16(hsum16(src));
    } else if constexpr (Slot == 6) {
      v = round5_16(vsum16(src, st));
    } else if constexpr (Slot == 1) {
      v = _mm_avg_epu16(round5_16(hsum16(src)), loadu(src + (xf != 0)));
    } else if constexpr (Slot == 3) {
      v = _mm_avg_epu16(round5_16(vsum16(src, st)), loadu(src + (yf != 0) * st));
    } else {
      v = _mm_avg_epu16(round5_16(hsum16(src + (yf != 0) * st)), round5_16(vsum16(src + (xf != 0), st)));
    }
    storeu(dst, v);
  }
}

// ---------------------------------------------------------------------------------
// Half-sample planes (inter.h), eight columns at a time; the last columns that do not fill eight
// are computed one by one. Loads stay within the reach (columns -3..w+3).

template <class P>
inline int tap_h_at(const P* p) {
  return p[-2] - 5 * p[-1] + 20 * p[0] + 20 * p[1] - 5 * p[2] + p[3];
}
template <class P>
inline int tap_v_at(const P* p, int st) {
  return p[-2 * st] - 5 * p[-st] + 20 * p[0] + 20 * p[st] - 5 * p[2 * st] + p[3 * st];
}
// Takes the limit at run time, since the 16-bit plane routine receives its maximum as an argument.
inline int clip_to(int v, int mx) { return v < 0 ? 0 : v > mx ? mx : v; }
// One column x of the H, V and HV planes.
template <class P>
void halfpel_column(const P* s, P* out, int x, int h, int st, int mx) {
  // H is needed on the full row range, while V and HV stop at rows -1 to h - 1, because their taps
  // reach two rows up and three down and so already use rows -3 to h + 2.
  for (int y = -3; y <= h + 2; ++y)
    out[(y + 3) * halfpel_row + 1 + 32 + x] = P(clip_to((tap_h_at(s + y * st + x) + 16) >> 5, mx));
  for (int y = -1; y < h; ++y) {
    const P* p = s + y * st + x;
    P* o = out + (y + 3) * halfpel_row + 1 + x;
    o[64] = P(clip_to((tap_v_at(p, st) + 16) >> 5, mx));
    // Filters vertically over unrounded horizontal sums, like centre_j in the portable file, so
    // single columns match the ones done by eight.
    const int j1 = tap_h_at(p - 2 * st) - 5 * tap_h_at(p - st) + 20 * tap_h_at(p) + 20 * tap_h_at(p + st) -
                   5 * tap_h_at(p + 2 * st) + tap_h_at(p + 3 * st);
    o[96] = P(clip_to((j1 + 512) >> 10, mx));
  }
}
template <class P>
void copy_full_plane(const P* s, P* out, int w, int h, int st) {
  // The copy starts at source column -1 and lands at the start of the stored row, which is why the
  // + 1 used for the other planes is missing here.
  for (int y = -3; y <= h + 2; ++y)
    std::memcpy(out + (y + 3) * halfpel_row, s + y * st - 1, sizeof(P) * size_t(w + 2));
}

// The H, V and HV planes of the eight columns x .. x + 7.
void halfpel8_columns(const uint8_t* s, uint8_t* out, int x, int h, int st) {
  __m128i win[6], col[6];  // six rows of b1 and of whole samples
  for (int y = -3; y <= h + 2; ++y) {
    const uint8_t* p = s + y * st + x;
    const __m128i b = hsum8(p);
    storel(out + (y + 3) * halfpel_row + 1 + 32 + x, round5(b));
    // Both windows move before the new row enters at index 5, so index 0 is the oldest row, five
    // rows above y.
    for (int k = 0; k < 5; ++k) win[k] = win[k + 1], col[k] = col[k + 1];
    win[5] = b;
    col[5] = row16(p);
    // The first six rows, -3 to 2, complete the window at y = 2, which yields output row -1.
    // Stored rows are offset by 3, so row y - 3 is stored at y * halfpel_row.
    if (y >= 2) {  // rows y - 5 .. y: the centre and vertical samples of row y - 3
      uint8_t* o = out + y * halfpel_row + 1 + x;
      storel(o + 96, centre8(win));
      // V comes from the widened whole samples kept in col, which avoids loading the six rows
      // again.
      storel(o + 64, round5(six_tap16(col[0], col[1], col[2], col[3], col[4], col[5])));
    }
  }
}
void halfpel8(const uint8_t* s, uint8_t* out, void*, int w, int h, int st) {
  copy_full_plane(s, out, w, h, st);
  int x = -1;
  // Columns run from -1 to w, w + 2 in total. For w = 16 this loop does -1..6 and 7..14, and the
  // final group at w - 7 = 9 covers 9..16.
  for (; x + 8 <= w + 1; x += 8) halfpel8_columns(s, out, x, h, st);
  // When w + 2 is a multiple of 8, as for w = 14, no columns remain.
  if (x > w) return;
  // The last columns by eight that overlap the ones done (the same values again).
  if (w + 2 >= 8)
    halfpel8_columns(s, out, w - 7, h, st);
  else
    for (; x <= w; ++x) halfpel_column(s, out, x, h, st, 255);
}

// Half-sample planes of whole rows (inter.h), row by row: the unrounded vertical sums h1 of a
// run of columns first, then eight columns at a time H from the samples, V from h1 and HV from
// h1 filtered horizontally (the same j as b1 filtered vertically). A last group that does not
// fill eight overlaps the one before (the same values again); runs narrower than eight go to
// the portable member.
constexpr int rows_run = 256;
void halfpel_rows8(const uint8_t* s, uint8_t* const out[3], int st, int w, int rows) {
  // The overlapping last group below starts at n - 8, which would be negative for a narrower row.
  if (w < 8) {
    halfpel_rows_portable.build(s, out, st, w, rows);
    return;
  }
  // The remainder rule below lets a run grow to 256 + 7 columns, and with the 5 extra ones 268
  // entries are used, which fits.
  alignas(16) int16_t h1[rows_run + 8 + 5];  // columns x0 - 2 .. x0 + n + 2
  for (int y = 0; y < rows; ++y) {
    const ptrdiff_t row = ptrdiff_t(y) * st;
    const uint8_t* p = s + row;
    for (int x0 = 0; x0 < w;) {
      int n = std::min(rows_run, w - x0);
      // With w = 260 the first run would leave 4 columns, so it takes all 260. With w = 264 the 8
      // left over form a run of their own.
      if (w - x0 - n < 8) n = w - x0;  // no run narrower than eight is left behind
      // HV needs two sums to the left of the run and three to its right. Entry i of h1 is
      // therefore column x0 - 2 + i.
      const int m = n + 5;
      for (int i = 0; i < m; i += 8) {
        const int c = std::min(i, m - 8);
        // The sums are stored unrounded because HV must filter them again; they fit int16_t for
        // 8-bit samples.
        storeu(h1 + c, vsum8(p + x0 - 2 + c, st));
      }
      for (int i = 0; i < n; i += 8) {
        const int c = std::min(i, n - 8), x = x0 + c;
        // H is filtered straight from the source row. The output planes must not share memory with
        // s, since the following rows still read this one.
        storel(out[0] + row + x, round5(hsum8(p + x)));
        const int16_t* t = h1 + c;
        // The + 2 skips the two extra columns on the left, so lane 0 is the vertical sum of column
        // x.
        storel(out[1] + row + x, round5(loadu(t + 2)));
        // Six loads, each shifted by one column, take the place of the six rows that centre8
        // expects, turning its vertical filter into a horizontal one.
        const __m128i win[6] = {loadu(t),     loadu(t + 1), loadu(t + 2),
                                loadu(t + 3), loadu(t + 4), loadu(t + 5)};
        storel(out[2] + row + x, centre8(win));
      }
      x0 += n;
    }
  }
}

// Same steps as clip1023 with a limit given in a register.
inline __m128i clip_max(__m128i lo, __m128i hi, __m128i mx) {
  return _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128()), mx);
}
void halfpel16(const uint16_t* s, uint16_t* out, void*, int w, int h, int st, int maxv) {
  copy_full_plane(s, out, w, h, st);
  const __m128i mx = _mm_set1_epi16(int16_t(maxv)), k16 = _mm_set1_epi32(16), k512 = _mm_set1_epi32(512);
  auto round5m = [&](const s32x8& v) {
    return clip_max(_mm_srai_epi32(_mm_add_epi32(v.lo, k16), 5), _mm_srai_epi32(_mm_add_epi32(v.hi, k16), 5),
                    mx);
  };
  // Handles the eight columns x to x + 7 like halfpel8_columns, with the same window of b1 rows
  // and the same start at y = 2.
  auto columns = [&](int x) {
    s32x8 win[6];
    for (int y = -3; y <= h + 2; ++y) {
      const s32x8 b = hsum16(s + y * st + x);
      storeu(out + (y + 3) * halfpel_row + 1 + 32 + x, round5m(b));
      for (int k = 0; k < 5; ++k) win[k] = win[k + 1];
      win[5] = b;
      if (y >= 2) {
        uint16_t* o = out + y * halfpel_row + 1 + x;
        auto half = [&](__m128i s32x8::*m) {
          const __m128i c = six_tap32(win[0].*m, win[1].*m, win[2].*m, win[3].*m, win[4].*m, win[5].*m);
          return _mm_srai_epi32(_mm_add_epi32(c, k512), 10);
        };
        storeu(o + 96, clip_max(half(&s32x8::lo), half(&s32x8::hi), mx));
        // The window holds horizontal sums only, so V is computed from the source again, at row y
        // - 3 where its taps cover rows y - 5 to y.
        storeu(o + 64, round5m(vsum16(s + (y - 3) * st + x, st)));
      }
    }
  };
  int x = -1;
  // Same split as in halfpel8: full groups first, then one overlapping group, or single columns
  // when w is below 6.
  for (; x + 8 <= w + 1; x += 8) columns(x);
  if (x > w) return;
  // The last columns by eight that overlap the ones done (the same values again).
  if (w + 2 >= 8)
    columns(w - 7);
  else
    for (; x <= w; ++x) halfpel_column(s, out, x, h, st, maxv);
}

// ---------------------------------------------------------------------------------
// Chroma: 8-bit weights and products fit 16-bit lanes (at most 64 x 255).

template <int W>
void chroma8(uint8_t* dst, const uint8_t* src, int rows, int st, int dx, int dy) {
  const __m128i z = _mm_setzero_si128();
  // The four weights add up to 64, so the sum with rounding is at most 64 x 255 + 32 = 16352 and
  // stays positive in a 16-bit lane.
  const __m128i wa = _mm_set1_epi16(int16_t((8 - dx) * (8 - dy))),
                wb = _mm_set1_epi16(int16_t(dx * (8 - dy)));
  const __m128i wc = _mm_set1_epi16(int16_t((8 - dx) * dy)), wd = _mm_set1_epi16(int16_t(dx * dy));
  auto load = [](const uint8_t* p) {
    if constexpr (W == 8)
      return loadl(p);
    else
      return load32(p);
  };
  // a and b hold the upper row at x and x + 1. They are carried from one iteration to the next, so
  // rows + 1 source rows are loaded in total.
  __m128i a = _mm_unpacklo_epi8(load(src), z), b = _mm_unpacklo_epi8(load(src + 1), z);
  for (int y = 0; y < rows; ++y, dst += 8) {
    // src moves first, so c and d come from the row below the current output row.
    src += st;
    const __m128i c = _mm_unpacklo_epi8(load(src), z), d = _mm_unpacklo_epi8(load(src + 1), z);
    __m128i s = _mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb));
    s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(c, wc), _mm_mullo_epi16(d, wd)));
    s = _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(32)), 6);
    s = _mm_packus_epi16(s, s);
    if constexpr (W == 8)
      storel(dst, s);
    else
      store32(dst, s);
    // The lower row becomes the upper row of the next output, which saves two loads.
    a = c, b = d;
  }
}

// 16-bit: products up to 64 x 1023 need the pairwise 32-bit multiply-add.
template <int W>
void chroma16(uint16_t* dst, const uint16_t* src, int rows, int st, int dx, int dy) {
  // The weight of the left sample sits in the low half and that of the right sample in the high
  // half, matching the order in which the unpacks interleave a and b. Swapping either one would
  // mirror the interpolation.
  const __m128i wab = _mm_set1_epi32(((dx * (8 - dy)) << 16) | ((8 - dx) * (8 - dy)));
  const __m128i wcd = _mm_set1_epi32(((dx * dy) << 16) | ((8 - dx) * dy));
  const __m128i k32 = _mm_set1_epi32(32);
  auto load = [](const uint16_t* p) {
    if constexpr (W == 8)
      return loadu(p);
    else
      return loadl(p);
  };
  __m128i a = load(src), b = load(src + 1);
  for (int y = 0; y < rows; ++y, dst += 8) {
    src += st;
    const __m128i c = load(src), d = load(src + 1);
    auto half = [&](__m128i ab, __m128i cd) {
      const __m128i s = _mm_add_epi32(_mm_madd_epi16(ab, wab), _mm_madd_epi16(cd, wcd));
      return _mm_srai_epi32(_mm_add_epi32(s, k32), 6);
    };
    // Columns 0-3; the high unpack below supplies 4-7 and is left out for W = 4, where load brings
    // in four samples.
    const __m128i lo = half(_mm_unpacklo_epi16(a, b), _mm_unpacklo_epi16(c, d));
    if constexpr (W == 8) {
      const __m128i hi = half(_mm_unpackhi_epi16(a, b), _mm_unpackhi_epi16(c, d));
      storeu(dst, _mm_packs_epi32(lo, hi));
    } else {
      // The mean cannot exceed the input samples, so for samples up to 1023 the signed pack only
      // narrows.
      storel(dst, _mm_packs_epi32(lo, lo));
    }
    a = c, b = d;
  }
}

// ---------------------------------------------------------------------------------
// Copies and rounded averages. Rows are moved in the widest unit that holds them.

template <int Bytes>
inline __m128i load_row(const void* p) {
  // Bytes is the row size in bytes, not samples, so one helper serves both sample types. Sizes
  // other than 4 and 8 are handled as a full 16-byte register.
  if constexpr (Bytes == 4)
    return load32(p);
  else if constexpr (Bytes == 8)
    return loadl(p);
  else
    return loadu(p);
}
template <int Bytes>
inline void store_row(void* p, __m128i v) {
  if constexpr (Bytes == 4)
    store32(p, v);
  else if constexpr (Bytes == 8)
    storel(p, v);
  else
    storeu(p, v);
}

template <int W, class P>
void copy_strided(P* dst, const P* src, int ds, int ss, int rows) {
  constexpr int bytes = W * int(sizeof(P));
  for (int y = 0; y < rows; ++y, dst += ds, src += ss) {
    // The sole table entry above 16 bytes is width 16 with 16-bit samples, which takes two
    // registers per row.
    if constexpr (bytes <= 16) {
      store_row<bytes>(dst, load_row<bytes>(src));
    } else {
      store_row<16>(dst, loadu(src));
      store_row<16>(reinterpret_cast<uint8_t*>(dst) + 16, loadu(reinterpret_cast<const uint8_t*>(src) + 16));
    }
  }
}
template <int W, class P>
void copy_packed(P* dst, const P* src) {
  // Rows are contiguous, so the block is copied as one run without regard to its shape: 4x4 of
  // 8-bit samples is one register, 16x16 of 16-bit samples is 32.
  constexpr int bytes = W * W * int(sizeof(P));
  if constexpr (bytes < 16) {
    std::memcpy(dst, src, bytes);
  } else {
    auto* d = reinterpret_cast<__m128i*>(dst);
    auto* s = reinterpret_cast<const __m128i*>(src);
    for (int i = 0; i < bytes / 16; ++i) _mm_storeu_si128(d + i, _mm_loadu_si128(s + i));
  }
}
template <int W, class P>
void copy_avg(P* dst, const P* a, const P* b, int ds, int ss, int rows) {
  constexpr int bytes = W * int(sizeof(P));
  // The averaging instructions compute (x + y + 1) >> 1 without overflowing the lane, the same
  // rounding as the portable copy_avg.
  auto avg = [](__m128i x, __m128i y) {
    if constexpr (sizeof(P) == 1)
      return _mm_avg_epu8(x, y);
    else
      return _mm_avg_epu16(x, y);
  };
  for (int y = 0; y < rows; ++y, dst += ds, a += ss, b += ss) {
    if constexpr (bytes <= 16) {
      store_row<bytes>(dst, avg(load_row<bytes>(a), load_row<bytes>(b)));
    } else {
      store_row<16>(dst, avg(loadu(a), loadu(b)));
      // Here + 8 counts samples. This branch is instantiated for 16-bit samples, where it equals
      // 16 bytes.
      store_row<16>(dst + 8, avg(loadu(a + 8), loadu(b + 8)));
    }
  }
}

// ---------------------------------------------------------------------------------
// Weighted prediction. 8-bit: 16-bit lanes (weight x p + rounding stays within
// -32,640..32,512). 16-bit: the product and rounding in one 32-bit multiply-add.

template <int W>
void weighted8(uint8_t* blk, int rows, int stride, int weight, int offset, int rounding, int shift) {
  const __m128i z = _mm_setzero_si128(), w = _mm_set1_epi16(int16_t(weight));
  const __m128i r = _mm_set1_epi16(int16_t(rounding)), o = _mm_set1_epi16(int16_t(offset));
  const __m128i sh = _mm_cvtsi32_si128(shift);
  auto one = [&](__m128i p16) {
    // mullo keeps the low 16 bits, which is exact within the stated range. With p = 50, weight
    // -20, rounding 16, shift 5 and offset 100: -984 >> 5 = -31, then 69. The offset is added with
    // saturation, and the unsigned pack clips to 0..255 afterwards.
    return _mm_adds_epi16(_mm_sra_epi16(_mm_add_epi16(_mm_mullo_epi16(p16, w), r), sh), o);
  };
  for (int y = 0; y < rows; ++y, blk += stride) {
    if constexpr (W == 8) {
      const __m128i v = one(_mm_unpacklo_epi8(loadl(blk), z));
      storel(blk, _mm_packus_epi16(v, v));
    } else {
      const __m128i p = loadu(blk);
      // Low and high halves are widened, weighted and packed back in the same order, so no
      // reordering is needed.
      storeu(blk, _mm_packus_epi16(one(_mm_unpacklo_epi8(p, z)), one(_mm_unpackhi_epi8(p, z))));
    }
  }
}
template <int W>
void weighted16(uint16_t* blk, int rows, int stride, int weight, int offset, int rounding, int shift) {
  // Sample and constant 1 are interleaved, so madd yields p * weight + 1 * rounding. The mask
  // matters for negative weights, whose sign bits would otherwise overwrite the rounding in the
  // upper half.
  const __m128i wr = _mm_set1_epi32((rounding << 16) | (weight & 0xFFFF));
  const __m128i one = _mm_set1_epi16(1), o = _mm_set1_epi32(offset), sh = _mm_cvtsi32_si128(shift);
  const __m128i z = _mm_setzero_si128(), mx = _mm_set1_epi16(1023);
  for (int y = 0; y < rows; ++y, blk += stride)
    for (int x = 0; x < W; x += 8) {
      const __m128i p = loadu(blk + x);
      auto half = [&](__m128i pp) { return _mm_add_epi32(_mm_sra_epi32(_mm_madd_epi16(pp, wr), sh), o); };
      const __m128i lo = half(_mm_unpacklo_epi16(p, one)), hi = half(_mm_unpackhi_epi16(p, one));
      // The signed pack may saturate large products, but the clamp to 0..1023 gives the same
      // result either way.
      storeu(blk + x, _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), z), mx));
    }
}

// Lists the instantiations in slot order, since callers index the table by slot number.
#define AVC_SLOTS(F) \
  { F<0>, F<1>, F<2>, F<3>, F<4>, F<5>, F<6>, F<7>, F<8> }

}  // namespace

constinit const luma_interp_kernels_t luma_interp_mmxext = {kernel_level::mmxext, AVC_SLOTS(luma8)};
// The AVX2 luma8 calls these slots with rows = 1 for an odd last row, so the functions must accept
// a single row and keep the same slot numbering.
constinit const luma_interp_kernels_t luma_interp_sse2 = {kernel_level::sse2, AVC_SLOTS(luma8)};
constinit const luma_interp_kernels_hbd_t luma_interp_hbd_sse2 = {kernel_level::sse2, AVC_SLOTS(luma16)};

// Width 4 of the weighted families, which no caller selects, stays portable in every table.
// The narrow chroma widths keep their portable members where the vector ones do not pay.
constinit const chroma_interp_kernels_t chroma_interp_mmxext = {
    kernel_level::mmxext, {chroma_w2_portable, chroma_w4_portable, chroma8<8>}};
// The AVX2 chroma member uses entries 1 and 2 of this table, widths 4 and 8, for an odd last row.
constinit const chroma_interp_kernels_t chroma_interp_sse2 = {kernel_level::sse2,
                                                              {chroma_w2_portable, chroma8<4>, chroma8<8>}};
constinit const chroma_interp_kernels_hbd_t chroma_interp_hbd_sse2 = {
    kernel_level::sse2, {chroma_w2_hbd_portable, chroma16<4>, chroma16<8>}};

// The three groups are packed copy, strided copy and average, each by width 4, 8, 16, in the same
// order as the portable table.
#define AVC_COPY_TABLE(P, level)                                         \
  {                                                                      \
    level, {copy_packed<4, P>, copy_packed<8, P>, copy_packed<16, P>},   \
        {copy_strided<4, P>, copy_strided<8, P>, copy_strided<16, P>}, { \
      copy_avg<4, P>, copy_avg<8, P>, copy_avg<16, P>                    \
    }                                                                    \
  }
constinit const block_copy_kernels_t block_copy_mmxext = AVC_COPY_TABLE(uint8_t, kernel_level::mmxext);
constinit const block_copy_kernels_t block_copy_sse2 = AVC_COPY_TABLE(uint8_t, kernel_level::sse2);
constinit const block_copy_kernels_hbd_t block_copy_hbd_sse2 = AVC_COPY_TABLE(uint16_t, kernel_level::sse2);

constinit const weighted_pred_kernels_t weighted_pred_mmxext = {
    kernel_level::mmxext, {weighted_w4_portable, weighted8<8>, weighted8<16>}};
constinit const halfpel_plane_kernels_t halfpel_plane_mmxext = {kernel_level::mmxext, halfpel8};
constinit const halfpel_plane_kernels_t halfpel_plane_sse2 = {kernel_level::sse2, halfpel8};
constinit const halfpel_plane_kernels_hbd_t halfpel_plane_hbd_sse2 = {kernel_level::sse2, halfpel16};
// The same function serves both levels, and the tables differ in the level they report.
constinit const halfpel_rows_kernels_t halfpel_rows_mmxext = {kernel_level::mmxext, halfpel_rows8};
constinit const halfpel_rows_kernels_t halfpel_rows_sse2 = {kernel_level::sse2, halfpel_rows8};
constinit const weighted_pred_kernels_hbd_t weighted_pred_hbd_sse2 = {
    kernel_level::sse2, {weighted_w4_hbd_portable, weighted16<8>, weighted16<16>}};

}  // namespace avc::detail::sse2
