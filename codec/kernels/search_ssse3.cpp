// SSSE3 search, activity and row kernels (packed absolute values); the SSSE3 search SADs read
// whole 16-byte rows, two 8-wide rows per register. Compiled with -mssse3.
#include <tmmintrin.h>

#include "internal/kernels_internal.h"

#define SIMD_NS ssse3
#define ABS16(x) _mm_abs_epi16(x)
#define VEC_LEVEL kernel_level::ssse3
#include "search_simd.inc"

namespace avc::detail::ssse3 {
namespace {

inline __m128i l8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i two_rows(const uint8_t* p, int stride) { return _mm_unpacklo_epi64(l8(p), l8(p + stride)); }

template <int W, int H>
int32_t ssad8_wide(const uint8_t* src, const uint8_t* ref, int rs) {
  __m128i acc = _mm_setzero_si128();
  if constexpr (W == 16) {
    for (int y = 0; y < H; ++y, src += 16, ref += rs)
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref))));
  } else {
    for (int y = 0; y < H; y += 2, src += 32, ref += 2 * rs)
      acc = _mm_add_epi64(acc, _mm_sad_epu8(two_rows(src, 16), two_rows(ref, rs)));
  }
  return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_srli_si128(acc, 8)));
}
// 16x16 with its quadrants: the two 64-bit halves of each row's packed SAD are the left and
// the right quadrant.
int32_t ssad8_wide_quad(const uint8_t* src, const uint8_t* ref, int rs, quad_sad* q) {
  __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y, src += 16, ref += rs)
    top = _mm_add_epi64(top, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref))));
  for (int y = 0; y < 8; ++y, src += 16, ref += rs)
    bottom = _mm_add_epi64(bottom, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref))));
  const __m128i packed = _mm_packs_epi32(top, bottom);  // 16-bit lanes 0, 2, 4, 6
  const __m128i quad =
      _mm_shufflelo_epi16(_mm_shufflehi_epi16(packed, _MM_SHUFFLE(3, 3, 2, 0)), _MM_SHUFFLE(3, 3, 2, 0));
  const __m128i four = _mm_unpacklo_epi32(quad, _mm_srli_si128(quad, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(q->sad), four);
  const int32_t t = _mm_cvtsi128_si32(_mm_add_epi32(top, _mm_srli_si128(top, 8)));
  return t + _mm_cvtsi128_si32(_mm_add_epi32(bottom, _mm_srli_si128(bottom, 8)));
}

}  // namespace

constinit const search_sad_kernels_t search_sad_ssse3 = {
    kernel_level::ssse3, {ssad8_wide<8, 8>, ssad8_wide<8, 16>, ssad8_wide<16, 8>}, ssad8_wide_quad};

}  // namespace avc::detail::ssse3
