// AVX2 members of the 8-bit SAD and SSD families. A packed block's rows are contiguous, so one
// 32-byte load holds two 16-wide rows or four 8-wide ones; strided 16-wide rows go two to a
// register, the first block's in one load when its rows are 16 apart. Compiled with -mavx2 and
// reached only through the selection.
#include <immintrin.h>

#include <cstddef>

#include "internal/kernels_internal.h"

namespace avc::detail::avx2 {
namespace {

inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m256i two(const uint8_t* p, ptrdiff_t stride) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(loadu(p)), loadu(p + stride), 1);
}
inline int32_t sum64(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(s, _mm_srli_si128(s, 8)));
}
inline int32_t sum32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1))));
}

// ---- SAD ----
// W x W bytes each (W = 8 or 16); two sums so that the adds do not wait on each other.
template <int W>
int32_t sad_packed(const uint8_t* a, const uint8_t* b) {
  constexpr int n = W * W / 32;
  __m256i acc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 8
  for (int i = 0; i < n; ++i)
    acc[i & 1] = _mm256_add_epi64(acc[i & 1], _mm256_sad_epu8(load32(a + 32 * i), load32(b + 32 * i)));
  return sum64(_mm256_add_epi64(acc[0], acc[1]));
}
// Contiguous: a's rows are 16 apart (the callers' macroblock buffers), one load per pair.
template <int R, bool Contiguous>
inline int32_t sad16_rows(const uint8_t* a, const uint8_t* b, ptrdiff_t sa, ptrdiff_t sb) {
  __m256i acc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 8
  for (int y = 0; y < R; y += 2) {
    const __m256i ra = Contiguous ? load32(a + 16 * y) : two(a + y * sa, sa);
    acc[(y >> 1) & 1] = _mm256_add_epi64(acc[(y >> 1) & 1], _mm256_sad_epu8(ra, two(b + y * sb, sb)));
  }
  return sum64(_mm256_add_epi64(acc[0], acc[1]));
}
int32_t sad_strided16(const uint8_t* a, const uint8_t* b, int sa, int sb, int rows) {
  if (sa == 16 && rows == 16) return sad16_rows<16, true>(a, b, sa, sb);
  if (sa == 16 && rows == 8) return sad16_rows<8, true>(a, b, sa, sb);
  if (rows == 16) return sad16_rows<16, false>(a, b, sa, sb);
  if (rows == 8) return sad16_rows<8, false>(a, b, sa, sb);
  __m256i acc = _mm256_setzero_si256();
  int y = 0;
  for (; y + 2 <= rows; y += 2, a += 2 * ptrdiff_t(sa), b += 2 * ptrdiff_t(sb))
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(two(a, sa), two(b, sb)));
  if (y < rows) acc = _mm256_add_epi64(acc, _mm256_zextsi128_si256(_mm_sad_epu8(loadu(a), loadu(b))));
  return sum64(acc);
}

// ---- SSD: the bytes of a and b interleaved and multiplied by (1, -1) pairs give a - b in
// 16-bit lanes (|a - b| <= 255, so nothing saturates); squares summed in pairs ----
template <int W>
int32_t ssd_packed(const uint8_t* a, const uint8_t* b) {
  constexpr int n = W * W / 32;
  const __m256i pm = _mm256_set1_epi16(int16_t(0xFF01));
  __m256i acc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 8
  for (int i = 0; i < n; ++i) {
    const __m256i ra = load32(a + 32 * i), rb = load32(b + 32 * i);
    const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(ra, rb), pm);
    const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(ra, rb), pm);
    acc[i & 1] =
        _mm256_add_epi32(acc[i & 1], _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
  }
  return sum32(_mm256_add_epi32(acc[0], acc[1]));
}

}  // namespace

// Null slots keep the level below's member; only the slots an encode spends its time in have
// AVX2 members.
constinit const dist_kernels sad_avx2 = {
    kernel_level::avx2, {nullptr, sad_packed<8>, sad_packed<16>}, {nullptr, nullptr, sad_strided16}, {}};
constinit const dist_kernels ssd_avx2 = {
    kernel_level::avx2, {nullptr, ssd_packed<8>, ssd_packed<16>}, {nullptr, nullptr, nullptr}, {}};

}  // namespace avc::detail::avx2
