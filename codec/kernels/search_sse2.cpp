// SSE2 search, activity and row kernels; the MMX-extensions search SADs (8-byte rows), the
// SSE2 partition minimum and transform activity.
#include <emmintrin.h>

#include "internal/kernels_internal.h"

namespace {
// The larger of x and -x is the magnitude; -32,768 has no positive counterpart in 16 bits and
// comes back unchanged.
inline __m128i abs16_sse2(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
}  // namespace
// The shared kernels in search_simd.inc are built from these three macros, so they must precede
// the include. The SSSE3 file sets them to its own namespace, level and absolute-value
// instruction.
#define SIMD_NS sse2
#define ABS16(x) abs16_sse2(x)
#define VEC_LEVEL kernel_level::sse2
#include "search_simd.inc"

namespace avc::detail::sse2 {
namespace {

// ---- 8-bit search SAD on 8-byte rows (the MMX-extensions member) ----
inline __m128i l8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
template <int W, int H>
int32_t ssad8_narrow(const uint8_t* src, const uint8_t* ref, int rs) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < H; ++y, src += 16, ref += rs) {
    acc = _mm_add_epi64(acc, _mm_sad_epu8(l8(src), l8(ref)));
    if constexpr (W == 16) acc = _mm_add_epi64(acc, _mm_sad_epu8(l8(src + 8), l8(ref + 8)));
  }
  // The 8-byte loads clear the upper halves, so the whole sum sits in the low 64 bits and no fold
  // is needed.
  return _mm_cvtsi128_si32(acc);
}
int32_t ssad8_narrow_quad(const uint8_t* src, const uint8_t* ref, int rs, quad_sad* q) {
  const int32_t s0 = ssad8_narrow<8, 8>(src, ref, rs), s1 = ssad8_narrow<8, 8>(src + 8, ref + 8, rs);
  // Offsets 128 and 136 start the bottom quadrants: eight source rows of 16 bytes, then 8 columns
  // more. A quadrant is at most 64 x 255 = 16,320, so the narrowing to 16 bits below loses
  // nothing.
  const int32_t s2 = ssad8_narrow<8, 8>(src + 128, ref + 8 * rs, rs);
  const int32_t s3 = ssad8_narrow<8, 8>(src + 136, ref + 8 * rs + 8, rs);
  q->sad[0] = uint16_t(s0), q->sad[1] = uint16_t(s1), q->sad[2] = uint16_t(s2), q->sad[3] = uint16_t(s3);
  return s0 + s1 + s2 + s3;
}

// ---- four candidates against one source: each source row is loaded once; 8-byte rows go two
// to a register ----
template <int W>
inline __m128i row_pair(const uint8_t* p, int stride, bool two) {
  if constexpr (W == 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    const __m128i lo = l8(p);
    // Without a second row the upper half is zero in source and candidate alike, so it adds
    // nothing to the SAD, and the row past the end is not read.
    return two ? _mm_unpacklo_epi64(lo, l8(p + stride)) : lo;
  }
}
inline int32_t sad_sum(__m128i v) { return _mm_cvtsi128_si32(_mm_add_epi64(v, _mm_srli_si128(v, 8))); }
template <int W, bool Avg>
inline void sad4(const uint8_t* src, const uint8_t* const r0[4], const uint8_t* const r1[4], int ss, int rs,
                 int rows, int32_t sad[4]) {
  constexpr int step = W == 16 ? 1 : 2;
  __m128i acc0 = _mm_setzero_si128(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  ptrdiff_t so = 0, ro = 0;
  for (int y = 0; y < rows; y += step, so += ptrdiff_t(step) * ss, ro += ptrdiff_t(step) * rs) {
    // An odd row count leaves an 8-wide block one row over: with rows = 5 the passes start at y =
    // 0, 2 and 4, and the last loads a single row. The 16-wide form takes one row per pass and
    // ignores this flag.
    const bool two = y + 1 < rows;
    const __m128i s = row_pair<W>(src + so, ss, two);
    auto cand = [&](int k) {
      __m128i r = row_pair<W>(r0[k] + ro, rs, two);
      // Averaging two cleared upper halves gives (0 + 0 + 1) >> 1 = 0, so a single last row stays
      // correct here too.
      if constexpr (Avg) r = _mm_avg_epu8(r, row_pair<W>(r1[k] + ro, rs, two));
      return _mm_sad_epu8(s, r);
    };
    acc0 = _mm_add_epi64(acc0, cand(0));
    acc1 = _mm_add_epi64(acc1, cand(1));
    acc2 = _mm_add_epi64(acc2, cand(2));
    acc3 = _mm_add_epi64(acc3, cand(3));
  }
  sad[0] = sad_sum(acc0), sad[1] = sad_sum(acc1), sad[2] = sad_sum(acc2), sad[3] = sad_sum(acc3);
}
template <int W>
void sad_x4(const uint8_t* src, const uint8_t* const ref[4], int ss, int rs, int rows, int32_t sad[4]) {
  // The third argument is read only when Avg is true; here ref just fills the place.
  sad4<W, false>(src, ref, ref, ss, rs, rows, sad);
}
template <int W>
void sad_x4_avg(const uint8_t* src, const uint8_t* const r0[4], const uint8_t* const r1[4], int ss, int rs,
                int rows, int32_t sad[4]) {
  sad4<W, true>(src, r0, r1, ss, rs, rows, sad);
}

// ---- partition minimum: saturating pair sums (a sum above 65,535 becomes 65,535, which never
// lowers an entry) and the unsigned minimum made from the signed one ----
void partition_min(const quad_sad* quad, partition_best* best) {
  const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(quad->sad));  // q0 q1 q2 q3
  const __m128i a = _mm_shufflelo_epi16(q, _MM_SHUFFLE(2, 0, 1, 0));               // q0 q1 q0 q2
  const __m128i b = _mm_shufflelo_epi16(q, _MM_SHUFFLE(3, 1, 3, 2));               // q2 q3 q1 q3
  // Left, right, top and bottom halves, in the order the portable member uses for entries 4 to 7.
  const __m128i pairs = _mm_adds_epu16(a, b);
  const __m128i cand = _mm_unpacklo_epi64(q, pairs);
  // SSE2 has a 16-bit minimum for signed lanes only. Flipping the top bit maps unsigned order onto
  // signed order, 0 to -32,768 and 65,535 to 32,767, so the signed minimum picks the right lane;
  // the flip at the store restores the values.
  const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
  __m128i* bp = reinterpret_cast<__m128i*>(best->cost);
  const __m128i cur = _mm_loadu_si128(bp);
  const __m128i m = _mm_min_epi16(_mm_xor_si128(cur, flip), _mm_xor_si128(cand, flip));
  _mm_storeu_si128(bp, _mm_xor_si128(m, flip));
}

// ---- transform activity: both passes on 16-bit lanes (every value of 8-bit samples fits) ----
struct rows8 {
  __m128i r[8];
};
inline void transform_lanes(rows8& v) {  // the 8-point transform down each lane
  // x points at the registers that are overwritten below. This works in place because a0 to a7 are
  // complete before the first store to v.r, and the stores read only those.
  const __m128i* x = v.r;
  const __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
  const __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
  const __m128i d07 = _mm_sub_epi16(x[0], x[7]), d16 = _mm_sub_epi16(x[1], x[6]);
  const __m128i d25 = _mm_sub_epi16(x[2], x[5]), d34 = _mm_sub_epi16(x[3], x[4]);
  const __m128i a0 = _mm_add_epi16(s07, s34), a1 = _mm_add_epi16(s16, s25);
  const __m128i a2 = _mm_sub_epi16(s07, s34), a3 = _mm_sub_epi16(s16, s25);
  const __m128i a4 = _mm_add_epi16(_mm_add_epi16(d16, d25), _mm_add_epi16(d07, _mm_srai_epi16(d07, 1)));
  const __m128i a5 = _mm_sub_epi16(_mm_sub_epi16(d07, d34), _mm_add_epi16(d25, _mm_srai_epi16(d25, 1)));
  const __m128i a6 = _mm_sub_epi16(_mm_add_epi16(d07, d34), _mm_add_epi16(d16, _mm_srai_epi16(d16, 1)));
  const __m128i a7 = _mm_add_epi16(_mm_sub_epi16(d16, d25), _mm_add_epi16(d34, _mm_srai_epi16(d34, 1)));
  v.r[0] = _mm_add_epi16(a0, a1);
  v.r[1] = _mm_add_epi16(a4, _mm_srai_epi16(a7, 2));
  v.r[2] = _mm_add_epi16(a2, _mm_srai_epi16(a3, 1));
  v.r[3] = _mm_add_epi16(a5, _mm_srai_epi16(a6, 2));
  v.r[4] = _mm_sub_epi16(a0, a1);
  v.r[5] = _mm_sub_epi16(a6, _mm_srai_epi16(a5, 2));
  v.r[6] = _mm_sub_epi16(_mm_srai_epi16(a2, 1), a3);
  v.r[7] = _mm_sub_epi16(_mm_srai_epi16(a4, 2), a7);
}
inline void transpose(rows8& v) {
  __m128i* r = v.r;
  // Interleaving goes by 16, then 32, then 64 bits. Lane 0 of the first four rows meets in b0 and
  // of the last four in b4, so the new r[0] is the old lane 0 of all eight rows.
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4), r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5), r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6), r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7), r[7] = _mm_unpackhi_epi64(b3, b7);
}
int32_t aq_activity(const uint8_t* b) {
  const __m128i z = _mm_setzero_si128();
  rows8 v;
  for (int y = 0; y < 8; ++y) v.r[y] = _mm_unpacklo_epi8(l8(b + 16 * y), z);
  transform_lanes(v);  // columns
  transpose(v);
  transform_lanes(v);  // rows (the result is transposed; the weight table is symmetric)
  const __m128i three = _mm_set1_epi16(3);
  __m128i acc = z;
  for (int y = 0; y < 8; ++y) {
    const __m128i c = v.r[y];
    const __m128i a = _mm_max_epi16(c, _mm_sub_epi16(z, c));
    const __m128i* wp = reinterpret_cast<const __m128i*>(activity_weight_table + 8 * y);
    const __m128i w = _mm_packs_epi32(_mm_loadu_si128(wp), _mm_loadu_si128(wp + 1));  // weights < 32,768
    const __m128i keep = _mm_cmpgt_epi16(a, three);
    // Lanes of 3 or less become zero and add nothing, which matches the portable test a > 3.
    const __m128i am = _mm_and_si128(a, keep);
    // |c| x w as 32-bit products, then floor(8 |c| w / 65,536) = (|c| w) >> 13.
    const __m128i lo = _mm_mullo_epi16(am, w), hi = _mm_mulhi_epu16(am, w);
    // The shift comes before the addition, as flooring only the total could give another result.
    // For 100 x 858 = 85,800 the term is 10, equal to the portable (8 x 85,800) >> 16.
    acc = _mm_add_epi32(acc, _mm_srli_epi32(_mm_unpacklo_epi16(lo, hi), 13));
    acc = _mm_add_epi32(acc, _mm_srli_epi32(_mm_unpackhi_epi16(lo, hi), 13));
  }
  return hsum32(acc);
}

}  // namespace

// Tagged with the MMX-extensions level although the members use SSE2 registers. The mixed tables
// in the selection start as copies of this one, so its four slots must stay filled.
constinit const search_sad_kernels_t search_sad_mmxext = {
    kernel_level::mmxext, {ssad8_narrow<8, 8>, ssad8_narrow<8, 16>, ssad8_narrow<16, 8>}, ssad8_narrow_quad};
// The AVX2 table takes three of its four members from here through with_members, so a null here
// would reach that table as well.
constinit const sad_x4_kernels_t sad_x4_sse2 = {
    kernel_level::sse2, {sad_x4<8>, sad_x4<16>}, {sad_x4_avg<8>, sad_x4_avg<16>}};
constinit const partition_cost_min_t partition_cost_min_sse2 = {kernel_level::sse2, partition_min};
constinit const aq_activity_kernel_t aq_activity_sse2 = {kernel_level::sse2, aq_activity};

}  // namespace avc::detail::sse2
