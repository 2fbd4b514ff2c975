// 4x4 intra mode cost steps (SSSE3 level): predict one mode and measure its SAD at once,
// storing the prediction only when the caller asks.
#include <tmmintrin.h>

#include "internal/kernels_internal.h"

namespace avc {

namespace {

struct mode_sad_state {
  const uint8_t* top = nullptr;
  const uint8_t* left = nullptr;
  const uint8_t* src = nullptr;
  uint8_t* out = nullptr;
  alignas(16) uint8_t pred[16] = {};
  alignas(16) uint8_t top4[4] = {}, left4[4] = {};
};

// Each thread (row job) keeps its own cost state.
thread_local mode_sad_state g_state;

uint32_t measure(void (*predict)(uint8_t*, const uint8_t*, const uint8_t*)) {
  mode_sad_state& s = g_state;
  predict(s.pred, s.top, s.left);
  __m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(s.pred));
  __m128i v = _mm_sad_epu8(p, _mm_load_si128(reinterpret_cast<const __m128i*>(s.src)));
  return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(v, _mm_srli_si128(v, 8))));
}

// The vertical and horizontal steps work from the four samples saved by begin.
void pred_saved_v(uint8_t* out, const uint8_t*, const uint8_t*) {
  int32_t t;
  __builtin_memcpy(&t, g_state.top4, 4);
  _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_set1_epi32(t));
}
void pred_saved_h(uint8_t* out, const uint8_t*, const uint8_t*) {
  const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  int32_t l;
  __builtin_memcpy(&l, g_state.left4, 4);
  _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_cvtsi32_si128(l), spread));
}

}  // namespace

void intra4x4_mode_sad_begin(const uint8_t* top, const uint8_t* left, const uint8_t* src, uint8_t* out) {
  mode_sad_state& s = g_state;
  s.top = top;
  s.left = left;
  s.src = src;
  s.out = out;
  __builtin_memcpy(s.top4, top, 4);
  __builtin_memcpy(s.left4, left, 4);
}
uint32_t intra4x4_mode_sad_0() { return measure(pred_saved_v); }
uint32_t intra4x4_mode_sad_1() { return measure(pred_saved_h); }
uint32_t intra4x4_mode_sad_3() { return measure(detail::intra4x4_portable.mode[3]); }
uint32_t intra4x4_mode_sad_4() { return measure(detail::intra4x4_portable.mode[4]); }
uint32_t intra4x4_mode_sad_5() { return measure(detail::intra4x4_portable.mode[5]); }
uint32_t intra4x4_mode_sad_6() { return measure(detail::intra4x4_portable.mode[6]); }
uint32_t intra4x4_mode_sad_7() { return measure(detail::intra4x4_portable.mode[7]); }
uint32_t intra4x4_mode_sad_8() { return measure(detail::intra4x4_portable.mode[8]); }
void intra4x4_mode_sad_store() {
  _mm_store_si128(reinterpret_cast<__m128i*>(g_state.out), _mm_load_si128(reinterpret_cast<const __m128i*>(g_state.pred)));
}

}  // namespace avc
