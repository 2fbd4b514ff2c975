// The SSE4.2 partition minimum: the unsigned 16-bit minimum instruction. Compiled with -msse4.2.
#include <smmintrin.h>

#include "internal/kernels_internal.h"

namespace avc::detail::sse42 {
namespace {

void partition_min(const quad_sad* quad, partition_best* best) {
  const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(quad->sad));
  const __m128i a = _mm_shufflelo_epi16(q, _MM_SHUFFLE(2, 0, 1, 0));  // q0 q1 q0 q2
  const __m128i b = _mm_shufflelo_epi16(q, _MM_SHUFFLE(3, 1, 3, 2));  // q2 q3 q1 q3
  const __m128i cand = _mm_unpacklo_epi64(q, _mm_adds_epu16(a, b));   // a saturated sum never lowers
  __m128i* bp = reinterpret_cast<__m128i*>(best->cost);
  _mm_storeu_si128(bp, _mm_min_epu16(_mm_loadu_si128(bp), cand));
}

}  // namespace

constinit const partition_cost_min_t partition_cost_min_sse42 = {kernel_level::sse42, partition_min};

}  // namespace avc::detail::sse42
