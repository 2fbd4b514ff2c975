// SSSE3 4x4 intra prediction: the directional modes as byte shuffles of the smoothed
// neighbour edge, and the 4x4 mode cost steps built on them.
#include <tmmintrin.h>

#include "internal/kernels_internal.h"

namespace avc {

namespace {

// Edge layout: e[0] = e[1] = left[3], e[2..4] = left[2..0], e[5] = corner, e[6..13] = top[0..7],
// e[14], e[15] = top[7]. E2[i] = (e[i] + e[i+1] + 1) >> 1; E3[i] = three-tap centred at e[i].
// Every Intra_4x4 directional sample is one entry of E2 or E3.
struct shuffle_pair {
  // pshufb writes zero where the index byte has its top bit set, so -128 marks a pixel that comes
  // from the other table. In modes 3 to 8 each pixel has a real index in just one table, which
  // lets predict merge both lookups with OR.
  int8_t from_e2[16];
  int8_t from_e3[16];
};

// Maps pixel (x, y), stored at byte 4 * y + x, to one entry of E2 or E3. Index 5 is the corner;
// lower ones go down the left column, higher ones along the top. In mode 4 pixel (0, 3) gets index
// 2, the three-tap centred at left[2].
constexpr shuffle_pair make_shuffle(int mode) {
  shuffle_pair s{};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      int src = 3, idx = 0;
      switch (mode) {
        case 3:
          idx = 7 + x + y;
          break;
        case 4:
          idx = 5 + x - y;
          break;
        case 5:
          // Only pixels (0, 2) and (0, 3) take the else branch, with indices 4 and 3, centred at
          // left[0] and left[1].
          if (2 * x - y >= -1)
            src = (y & 1) ? 3 : 2, idx = 5 + x - (y >> 1);
          else
            idx = 6 + 2 * x - y;
          break;
        case 6:
          if (2 * y - x >= -1) {
            if (x & 1)
              idx = 5 - y + (x >> 1);
            else
              src = 2, idx = 4 - y + (x >> 1);
          } else {
            idx = 4 + x - 2 * y;
          }
          break;
        case 7:
          if (y & 1)
            idx = 7 + x + (y >> 1);
          else
            src = 2, idx = 6 + x + (y >> 1);
          break;
        case 8: {
          // z counts half steps down the left column. Past its end the doubled left[3] does the
          // padding: z = 5 takes E3[1] = (left[2] + 3 * left[3] + 2) >> 2, and larger z takes
          // E2[0], which is left[3].
          const int z = x + 2 * y;
          if (z < 5 && !(z & 1))
            src = 2, idx = 3 - (y + (x >> 1));
          else if (z < 5)
            idx = 3 - y - (x >> 1);
          else if (z == 5)
            idx = 1;
          else
            src = 2, idx = 0;
          break;
        }
      }
      s.from_e2[4 * y + x] = int8_t(src == 2 ? idx : -128);
      s.from_e3[4 * y + x] = int8_t(src == 3 ? idx : -128);
    }
  return s;
}

// Indexed directly by mode number. Entries 0 to 2 are zero-filled and describe no mode, so predict
// must get 3 to 8.
alignas(16) constexpr shuffle_pair kShuffle[9] = {{},
                                                  {},
                                                  {},
                                                  make_shuffle(3),
                                                  make_shuffle(4),
                                                  make_shuffle(5),
                                                  make_shuffle(6),
                                                  make_shuffle(7),
                                                  make_shuffle(8)};

inline __m128i smooth3(__m128i a, __m128i b, __m128i c) {
  __m128i ac = _mm_avg_epu8(a, c);
  ac = _mm_sub_epi8(ac, _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
  return _mm_avg_epu8(ac, b);
}

struct edges {
  __m128i e2, e3;
};

// Reads left[0..3] and top[-1..7]. The 8-byte load from top - 1 ends at top[6], so top[7] comes
// from the separate 4-byte load and to_pad copies it to e[13..15]. The three shuffles fill
// disjoint bytes, so OR joins them.
inline edges build_edges(const uint8_t* top, const uint8_t* left) {
  int32_t l, t4;
  __builtin_memcpy(&l, left, 4);
  __builtin_memcpy(&t4, top + 4, 4);
  const __m128i to_left =
      _mm_setr_epi8(3, 3, 2, 1, 0, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  const __m128i to_top =
      _mm_setr_epi8(-128, -128, -128, -128, -128, 0, 1, 2, 3, 4, 5, 6, 7, -128, -128, -128);
  const __m128i to_pad =
      _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 3, 3, 3);
  __m128i e =
      _mm_or_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(l), to_left),
                   _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top - 1)), to_top));
  e = _mm_or_si128(e, _mm_shuffle_epi8(_mm_cvtsi32_si128(t4), to_pad));
  // The byte shifts bring in zeros, which distort E3[0], E2[15] and E3[15]. The tables stay within
  // E2[0..10] and E3[1..13], so none of these reaches a pixel.
  const __m128i before = _mm_slli_si128(e, 1), after = _mm_srli_si128(e, 1);
  return {_mm_avg_epu8(e, after), smooth3(before, e, after)};
}

inline __m128i predict(const edges& g, int mode) {
  const shuffle_pair& s = kShuffle[mode];
  return _mm_or_si128(_mm_shuffle_epi8(g.e2, _mm_load_si128(reinterpret_cast<const __m128i*>(s.from_e2))),
                      _mm_shuffle_epi8(g.e3, _mm_load_si128(reinterpret_cast<const __m128i*>(s.from_e3))));
}

template <int Mode>
void i4_dir(uint8_t* out, const uint8_t* top, const uint8_t* left) {
  _mm_store_si128(reinterpret_cast<__m128i*>(out), predict(build_edges(top, left), Mode));
}

// ----- the mode cost steps -----
struct mode_sad_state {
  // Both pointers are kept from begin on: src must stay valid through the last cost call and out
  // until the store. Both need 16-byte alignment and hold the 4x4 block as 16 consecutive bytes.
  const uint8_t* src = nullptr;
  uint8_t* out = nullptr;
  __m128i top_row, left_col, last;
  edges g;
};

// Each thread (row job) keeps its own cost state.
thread_local mode_sad_state g_state;

// Records pred even when an earlier mode was cheaper, so last is the latest prediction, not the
// best one. The cost is at most 16 * 255 = 4080.
inline uint32_t sad_of(__m128i pred) {
  mode_sad_state& s = g_state;
  s.last = pred;
  __m128i v = _mm_sad_epu8(pred, _mm_load_si128(reinterpret_cast<const __m128i*>(s.src)));
  return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(v, _mm_srli_si128(v, 8))));
}

}  // namespace

namespace detail::ssse3 {
void i4_ddl(uint8_t* o, const uint8_t* t, const uint8_t* l) { i4_dir<3>(o, t, l); }
void i4_ddr(uint8_t* o, const uint8_t* t, const uint8_t* l) { i4_dir<4>(o, t, l); }
void i4_vr(uint8_t* o, const uint8_t* t, const uint8_t* l) { i4_dir<5>(o, t, l); }
void i4_hd(uint8_t* o, const uint8_t* t, const uint8_t* l) { i4_dir<6>(o, t, l); }
void i4_vl(uint8_t* o, const uint8_t* t, const uint8_t* l) { i4_dir<7>(o, t, l); }
void i4_hu(uint8_t* o, const uint8_t* t, const uint8_t* l) { i4_dir<8>(o, t, l); }
}  // namespace detail::ssse3

// Must run before the cost calls of each block, on the same thread. The edges are smoothed once
// here and shared by modes 3 to 8.
void intra4x4_mode_sad_begin(const uint8_t* top, const uint8_t* left, const uint8_t* src, uint8_t* out) {
  mode_sad_state& s = g_state;
  s.src = src;
  s.out = out;
  int32_t t, l;
  __builtin_memcpy(&t, top, 4);
  __builtin_memcpy(&l, left, 4);
  s.top_row = _mm_set1_epi32(t);
  s.left_col =
      _mm_shuffle_epi8(_mm_cvtsi32_si128(l), _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
  // The edges read the corner and above-right too; modes that need them are called only
  // when they are available, so the values of the others do not matter.
  s.g = build_edges(top, left);
}
uint32_t intra4x4_mode_sad_0() { return sad_of(g_state.top_row); }
uint32_t intra4x4_mode_sad_1() { return sad_of(g_state.left_col); }
uint32_t intra4x4_mode_sad_3() { return sad_of(predict(g_state.g, 3)); }
uint32_t intra4x4_mode_sad_4() { return sad_of(predict(g_state.g, 4)); }
uint32_t intra4x4_mode_sad_5() { return sad_of(predict(g_state.g, 5)); }
uint32_t intra4x4_mode_sad_6() { return sad_of(predict(g_state.g, 6)); }
uint32_t intra4x4_mode_sad_7() { return sad_of(predict(g_state.g, 7)); }
uint32_t intra4x4_mode_sad_8() { return sad_of(predict(g_state.g, 8)); }
// Writes the mode evaluated last, so to keep a given mode, call this before another cost call
// replaces it.
void intra4x4_mode_sad_store() { _mm_store_si128(reinterpret_cast<__m128i*>(g_state.out), g_state.last); }

}  // namespace avc
