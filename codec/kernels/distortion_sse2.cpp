// SSE2 distortion kernels; the MMX-extensions level shares them on x86-64.
#include <emmintrin.h>

#include "internal/kernels_internal.h"

#define SIMD_NS sse2
namespace {
inline __m128i abs16_sse2(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
inline __m128i abs32_sse2(__m128i x) {
  __m128i s = _mm_srai_epi32(x, 31);
  return _mm_sub_epi32(_mm_xor_si128(x, s), s);
}
}  // namespace
#define ABS16(x) abs16_sse2(x)
#define ABS32(x) abs32_sse2(x)
#include "distortion_simd.inc"

constinit const dist_kernels sad_mmxext = AVC_DIST_TABLE(dist_kernels, kernel_level::mmxext, sad);
constinit const dist_kernels ssd_mmxext = AVC_DIST_TABLE(dist_kernels, kernel_level::mmxext, ssd);
constinit const dist_kernels satd_mmxext = AVC_DIST_TABLE(dist_kernels, kernel_level::mmxext, satd);
constinit const dist_kernels sad_sse2 = AVC_DIST_TABLE(dist_kernels, kernel_level::sse2, sad);
constinit const dist_kernels ssd_sse2 = AVC_DIST_TABLE(dist_kernels, kernel_level::sse2, ssd);
constinit const dist_kernels satd_sse2 = AVC_DIST_TABLE(dist_kernels, kernel_level::sse2, satd);
constinit const dist_kernels_hbd sad_hbd_sse2 = AVC_DIST_TABLE(dist_kernels_hbd, kernel_level::sse2, sadh);
constinit const dist_kernels_hbd ssd_hbd_sse2 = AVC_DIST_TABLE(dist_kernels_hbd, kernel_level::sse2, ssdh);
constinit const dist_kernels_hbd satd_hbd_sse2 = AVC_DIST_TABLE(dist_kernels_hbd, kernel_level::sse2, satdh);

}  // namespace avc::detail::sse2
