// Sixteen half-sample predicted samples of one row, shared by the SSE2 prediction and SAD members.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace m4k::sse2 {

// (a + b + c + d + 2 - rounding) / 4 for each of 16 bytes.
inline __m128i avg4(__m128i a, __m128i b, __m128i c, __m128i d, int rounding) {
  const __m128i z = _mm_setzero_si128(), round = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z)),
                             _mm_add_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(d, z)));
  __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)),
                             _mm_add_epi16(_mm_unpackhi_epi8(c, z), _mm_unpackhi_epi8(d, z)));
  lo = _mm_srli_epi16(_mm_add_epi16(lo, round), 2);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, round), 2);
  return _mm_packus_epi16(lo, hi);
}

// Two rows of eight at p and p + ss side by side (low and high halves of one register).
inline __m128i load_two8(const uint8_t* p, int ss) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + ss)));
}

// Rows y and y + 1 of an 8-wide block at p as 16 bytes, the same arithmetic as hpel_rows16.
inline __m128i hpel_two8(const uint8_t* p, int ss, int dxy, int rounding) {
  const __m128i a = load_two8(p, ss);
  if (dxy == 0) return a;
  if (dxy != 3) {
    const __m128i b = load_two8(dxy == 1 ? p + 1 : p + ss, ss);
    const __m128i avg = _mm_avg_epu8(a, b);
    if (!rounding) return avg;
    return _mm_sub_epi8(avg, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
  }
  const __m128i b = load_two8(p + 1, ss), c = load_two8(p + ss, ss), d = load_two8(p + ss + 1, ss);
  return avg4(a, b, c, d, rounding);
}

// The 16 rows of a 16x16 block with both halves (dxy 3): each row's horizontal pair sums serve
// the output rows above and below it. out(y, row) receives row y's 16 predicted samples.
template <class Out>
inline void hpel_rows16_both(const uint8_t* p, int ss, int rounding, Out out) {
  const __m128i z = _mm_setzero_si128(), round = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  auto pair_sums = [&](const uint8_t* q, __m128i* lo, __m128i* hi) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    *lo = _mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    *hi = _mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z));
  };
  __m128i lo0, hi0;
  pair_sums(p, &lo0, &hi0);
  lo0 = _mm_add_epi16(lo0, round);
  hi0 = _mm_add_epi16(hi0, round);
  for (int y = 0; y < 16; ++y) {
    __m128i lo1, hi1;
    pair_sums(p + static_cast<ptrdiff_t>(y + 1) * ss, &lo1, &hi1);
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(lo0, lo1), 2);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(hi0, hi1), 2);
    out(y, _mm_packus_epi16(lo, hi));
    lo0 = _mm_add_epi16(lo1, round);
    hi0 = _mm_add_epi16(hi1, round);
  }
}

// The 16 rows of a 16x16 block at p (dxy bit 0 horizontal, bit 1 vertical half) with the rounding
// type: each case in its own loop, and a vertical half reads every row once. out(y, row)
// receives row y.
template <class Out>
inline void hpel_rows16(const uint8_t* p, int ss, int dxy, int rounding, Out out) {
  auto row = [&](int y) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + static_cast<ptrdiff_t>(y) * ss));
  };
  const __m128i one = _mm_set1_epi8(1);
  // The byte average rounds up; rounding type 1 takes off the odd sums' half again.
  auto pair = [&](__m128i a, __m128i b) {
    const __m128i avg = _mm_avg_epu8(a, b);
    return rounding ? _mm_sub_epi8(avg, _mm_and_si128(_mm_xor_si128(a, b), one)) : avg;
  };
  switch (dxy) {
    case 0:
      for (int y = 0; y < 16; ++y) out(y, row(y));
      return;
    case 1:
      for (int y = 0; y < 16; ++y) {
        const uint8_t* q = p + static_cast<ptrdiff_t>(y) * ss;
        out(y, pair(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1))));
      }
      return;
    case 2: {
      __m128i a = row(0);
      for (int y = 0; y < 16; ++y) {
        const __m128i b = row(y + 1);
        out(y, pair(a, b));
        a = b;
      }
      return;
    }
    default:
      hpel_rows16_both(p, ss, rounding, out);
  }
}

}  // namespace m4k::sse2
