// AVX2 members of the 8-bit search families: the 16-wide search SADs and the four-candidate
// SAD of 16-wide blocks. Compiled with -mavx2 and reached only through the selection; everything
// here is internal to this file.
#include <immintrin.h>

#include <cstddef>

#include "internal/kernels_internal.h"

namespace avc::detail::avx2 {
namespace {

inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
// Row a in the low lane, row b in the high lane.
inline __m256i two(const uint8_t* a, const uint8_t* b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(loadu(a)), loadu(b), 1);
}

// ---- search SADs: source rows are 16 apart, so one 32-byte load holds two of them; each
// packed SAD then leaves (row y left, row y right, row y + 1 left, row y + 1 right) ----
template <int H>
inline __m256i rows16(const uint8_t* src, const uint8_t* ref, ptrdiff_t rs) {
  __m256i acc = _mm256_sad_epu8(load32(src), two(ref, ref + rs));
#pragma GCC unroll 8
  for (int y = 2; y < H; y += 2) {
    ref += 2 * rs;
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(load32(src + 16 * y), two(ref, ref + rs)));
  }
  return acc;
}
int32_t sad16x8(const uint8_t* src, const uint8_t* ref, int rs) {
  const __m256i acc = rows16<8>(src, ref, rs);
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8)));
}
// With the bottom half's sums moved to the odd dwords, one lane fold gives (top left, bottom
// left, top right, bottom right); each is at most 64 x 255, so it fits its 16-bit slot.
int32_t sad16x16_quad(const uint8_t* src, const uint8_t* ref, int rs, quad_sad* q) {
  const __m256i top = rows16<8>(src, ref, rs), bottom = rows16<8>(src + 128, ref + ptrdiff_t(8) * rs, rs);
  const __m256i both = _mm256_add_epi64(top, _mm256_slli_epi64(bottom, 32));
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  const __m128i order = _mm_setr_epi8(0, 1, 8, 9, 4, 5, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(q->sad), _mm_shuffle_epi8(s, order));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1))));
}

// ---- four candidates, 16 wide: the source row in both lanes against candidates 0 and 2 in one
// register and 1 and 3 in the other, so a row costs two packed SADs instead of four ----
void sad_x4_w16(const uint8_t* src, const uint8_t* const ref[4], int ss, int rs, int rows, int32_t sad[4]) {
  __m256i even = _mm256_setzero_si256(), odd = even;
  ptrdiff_t so = 0, ro = 0;
#pragma GCC unroll 4
  for (int y = 0; y < rows; ++y, so += ss, ro += rs) {
    const __m256i s = _mm256_broadcastsi128_si256(loadu(src + so));
    even = _mm256_add_epi64(even, _mm256_sad_epu8(s, two(ref[0] + ro, ref[2] + ro)));
    odd = _mm256_add_epi64(odd, _mm256_sad_epu8(s, two(ref[1] + ro, ref[3] + ro)));
  }
  // Dwords (0 left, 1 left, 0 right, 1 right | 2 left, 3 left, 2 right, 3 right), then the
  // halves added: (0, 1, 0, 1 | 2, 3, 2, 3).
  const __m256i m = _mm256_add_epi64(even, _mm256_slli_epi64(odd, 32));
  const __m256i f = _mm256_add_epi32(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sad),
                   _mm_unpacklo_epi64(_mm256_castsi256_si128(f), _mm256_extracti128_si256(f, 1)));
}

}  // namespace

// Null slots keep the level below's member: the 8-wide search SADs measured no gain, nor did the
// averaging four-candidate SAD in this layout (eight row loads per source row bound both members);
// the 8-wide four-candidate SAD was not tried.
constinit const search_sad_kernels_t search_sad_avx2 = {
    kernel_level::avx2, {nullptr, nullptr, sad16x8}, sad16x16_quad};
constinit const sad_x4_kernels_t sad_x4_avx2 = {
    kernel_level::avx2, {nullptr, sad_x4_w16}, {nullptr, nullptr}};

}  // namespace avc::detail::avx2
