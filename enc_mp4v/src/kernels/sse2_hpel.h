// Sixteen half-sample predicted samples of one row, shared by the SSE2 prediction and SAD members.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace m4k::sse2 {

// Row at p (dxy bit 0 horizontal, bit 1 vertical half) with the rounding type, as 16 bytes. The
// two-sample averages use the byte average, which rounds up; rounding type 1 takes off the odd
// sums' half again.
inline __m128i hpel_row16(const uint8_t* p, int ss, int dxy, int rounding) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (dxy == 0) return a;
  if (dxy != 3) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dxy == 1 ? p + 1 : p + ss));
    const __m128i avg = _mm_avg_epu8(a, b);
    if (!rounding) return avg;
    return _mm_sub_epi8(avg, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
  }
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + ss));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + ss + 1));
  const __m128i z = _mm_setzero_si128(), round = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z)),
                             _mm_add_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(d, z)));
  __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)),
                             _mm_add_epi16(_mm_unpackhi_epi8(c, z), _mm_unpackhi_epi8(d, z)));
  lo = _mm_srli_epi16(_mm_add_epi16(lo, round), 2);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, round), 2);
  return _mm_packus_epi16(lo, hi);
}

}  // namespace m4k::sse2
