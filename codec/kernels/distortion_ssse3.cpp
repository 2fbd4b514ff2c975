// SSSE3 distortion kernels (packed absolute values); compiled with -mssse3.
#include <tmmintrin.h>

#include "internal/kernels_internal.h"

#define SIMD_NS ssse3
#define ABS16(x) _mm_abs_epi16(x)
#define ABS32(x) _mm_abs_epi32(x)
#include "distortion_simd.inc"

constinit const dist_kernels sad_ssse3 = AVC_DIST_TABLE(dist_kernels, kernel_level::ssse3, sad);
constinit const dist_kernels satd_ssse3 = AVC_DIST_TABLE(dist_kernels, kernel_level::ssse3, satd);
constinit const dist_kernels_hbd sad_hbd_ssse3 = AVC_DIST_TABLE(dist_kernels_hbd, kernel_level::ssse3, sadh);
constinit const dist_kernels_hbd ssd_hbd_ssse3 = AVC_DIST_TABLE(dist_kernels_hbd, kernel_level::ssse3, ssdh);
constinit const dist_kernels_hbd satd_hbd_ssse3 =
    AVC_DIST_TABLE(dist_kernels_hbd, kernel_level::ssse3, satdh);

}  // namespace avc::detail::ssse3
