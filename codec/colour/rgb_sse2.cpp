// SSE2 RGB to planar YUV kernels: sixteen pixels a step in eight 16-bit lanes of even and
// eight of odd pixels, so a lane's pair is one chroma sample. 24-bit pixels are separated into
// component runs by two passes of byte interleaves. The streaming set copies each source row
// into the scratch area after a non-temporal prefetch and writes the planes with
// non-temporal stores.
#include <emmintrin.h>

#include <cstring>

#include "avc_colour/colour.h"
#include "packed_internal.h"
#include "rgb_internal.h"

namespace avc::rgb {
namespace {

struct plain_store {
  static void put16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static void put8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
};
// Streams eight bytes at a time, as _mm_stream_si64 takes any address while a 16-byte streaming
// store needs alignment. The stores are weakly ordered and rely on the fence at the end of
// kernel_nt.
struct stream_store {
  static void put8(uint8_t* p, __m128i v) {
    _mm_stream_si64(reinterpret_cast<long long*>(p), _mm_cvtsi128_si64(v));
  }
  static void put16(uint8_t* p, __m128i v) {
    put8(p, v);
    put8(p + 8, _mm_srli_si128(v, 8));
  }
};

// Components of the even (e) and odd (o) pixels of 16 pixels; lane j is chroma column j.
struct block {
  __m128i be, ge, re, bo, go, ro;
};

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

template <int Bpp>
inline block gather(const uint8_t* p) {
  block k;
  if (Bpp == 4) {
    // The shuffle reorders pixels 0 1 2 3 to 0 2 1 3, so joining low halves gives pixels 0 2 4 6
    // and joining high halves 1 3 5 7.
    auto evod = [](__m128i a, __m128i b, __m128i& ev, __m128i& od) {
      a = _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0));
      b = _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0));
      ev = _mm_unpacklo_epi64(a, b);
      od = _mm_unpackhi_epi64(a, b);
    };
    __m128i e0, o0, e1, o1;
    evod(load(p), load(p + 16), e0, o0);
    evod(load(p + 32), load(p + 48), e1, o1);
    const __m128i m = _mm_set1_epi32(0xff);
    // Takes one byte of each pixel; the fourth byte is never selected, so its content has no
    // effect.
    auto comp = [&](int sh, __m128i a, __m128i b) {
      return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, sh), m),
                             _mm_and_si128(_mm_srli_epi32(b, sh), m));
    };
    k.be = comp(0, e0, e1);
    k.ge = comp(8, e0, e1);
    k.re = comp(16, e0, e1);
    k.bo = comp(0, o0, o1);
    k.go = comp(8, o0, o1);
    k.ro = comp(16, o0, o1);
    return k;
  }
  // Eight pixels in three 8-byte words; each pass interleaves halves of the words.
  const __m128i z = _mm_setzero_si128();
  __m128i w[2][3];
  for (int g = 0; g < 2; ++g) {
    __m128i x0 = load8(p + 24 * g), x1 = load8(p + 24 * g + 8), x2 = load8(p + 24 * g + 16);
    // Numbering the 24 bytes 0 to 23, the first pass makes x0 = 0 12 1 13 2 14 3 15, and the
    // second 0 6 12 18 1 7 13 19: blue, then green, of pixels 0 2 4 6. Only the low eight bytes of
    // each register count.
    for (int pass = 0; pass < 2; ++pass) {
      const __m128i y0 = _mm_unpacklo_epi8(x0, _mm_srli_epi64(x1, 32));
      const __m128i y1 = _mm_unpacklo_epi8(_mm_srli_epi64(x0, 32), x2);
      const __m128i y2 = _mm_unpacklo_epi8(x1, _mm_srli_epi64(x2, 32));
      x0 = y0;
      x1 = y1;
      x2 = y2;
    }
    // Words: B even | G even, R even | B odd, G odd | R odd.
    w[g][0] = _mm_unpacklo_epi8(x0, z);
    w[g][1] = _mm_unpacklo_epi8(x1, z);
    w[g][2] = _mm_unpacklo_epi8(x2, z);
  }
  // Group 0 fills lanes 0 to 3 and group 1 lanes 4 to 7, which keeps lane j on chroma column j.
  k.be = _mm_unpacklo_epi64(w[0][0], w[1][0]);
  k.ge = _mm_unpackhi_epi64(w[0][0], w[1][0]);
  k.re = _mm_unpacklo_epi64(w[0][1], w[1][1]);
  k.bo = _mm_unpackhi_epi64(w[0][1], w[1][1]);
  k.go = _mm_unpacklo_epi64(w[0][2], w[1][2]);
  k.ro = _mm_unpackhi_epi64(w[0][2], w[1][2]);
  return k;
}

// Must truncate each product separately, as the scalar luma_sum does. Inputs peak at 255 * 128 =
// 32640, inside a signed lane, and white sums to 9580 + 4880 + 1860 = 16320, which is 255 * 64.
inline __m128i luma_sum(__m128i b, __m128i g, __m128i r) {
  return _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epi16(_mm_slli_epi16(g, 7), _mm_set1_epi16(19237)),
                                     _mm_mulhi_epi16(_mm_slli_epi16(r, 6), _mm_set1_epi16(19597))),
                       _mm_mulhi_epi16(_mm_slli_epi16(b, 6), _mm_set1_epi16(7471)));
}

// For white, 16320 gives 7008 + 528 = 7536 and 7536 >> 5 = 235 in studio range, or 16352 >> 6 =
// 255 in full range. Black gives 528 >> 5 = 16 or 0.
template <bool Studio>
inline __m128i luma(__m128i l) {
  if (Studio)
    return _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epi16(l, _mm_set1_epi16(28142)), _mm_set1_epi16(528)), 5);
  return _mm_srli_epi16(_mm_add_epi16(l, _mm_set1_epi16(32)), 6);
}

// 8224 is 128 * 64 + 32, the chroma centre plus the rounding half, so a zero difference gives 128.
// The pack saturates to 0..255 like the clamp in the scalar chroma.
inline __m128i chroma(__m128i d, int k) {
  const __m128i c =
      _mm_srai_epi16(_mm_add_epi16(_mm_mulhi_epi16(d, _mm_set1_epi16(int16_t(k))), _mm_set1_epi16(8224)), 6);
  return _mm_packus_epi16(c, c);
}

template <int Bpp, bool Studio, class Store>
inline void step16(const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
  const block ka = gather<Bpp>(a);
  const __m128i le = luma_sum(ka.be, ka.ge, ka.re), lo = luma_sum(ka.bo, ka.go, ka.ro);
  auto put_luma = [](uint8_t* y, __m128i le, __m128i lo) {
    const __m128i e = luma<Studio>(le), o = luma<Studio>(lo);
    // Interleaving even and odd lanes restores pixel order before the pack.
    Store::put16(y, _mm_packus_epi16(_mm_unpacklo_epi16(e, o), _mm_unpackhi_epi16(e, o)));
  };
  put_luma(ya, le, lo);
  const __m128i ls = _mm_add_epi16(le, lo);
  __m128i du = _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(ka.be, ka.bo), 6), ls);
  __m128i dv = _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(ka.re, ka.ro), 6), ls);
  if (b) {
    const block kb = gather<Bpp>(b);
    const __m128i me = luma_sum(kb.be, kb.ge, kb.re), mo = luma_sum(kb.bo, kb.go, kb.ro);
    put_luma(yb, me, mo);
    const __m128i hl = _mm_srli_epi16(_mm_add_epi16(me, mo), 1);
    // Four full-scale pixels would reach 65280, so the pair sums are halved before they are added.
    // The order of shifts must match span, because each drops a low bit. Four pure blue pixels
    // give 28920 >> 1 = 14460, then 16320 - 1860 = 14460 more: 28920, which chroma turns into 240
    // in studio range.
    du = _mm_add_epi16(_mm_srai_epi16(du, 1),
                       _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(kb.be, kb.bo), 5), hl));
    dv = _mm_add_epi16(_mm_srai_epi16(dv, 1),
                       _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(kb.re, kb.ro), 5), hl));
  }
  constexpr coeffs c = Studio ? studio_coeffs : full_coeffs;
  Store::put8(u, chroma(du, c.ku));
  Store::put8(v, chroma(dv, c.kv));
}

template <int Bpp, bool Studio, class Store>
inline void convert_row(const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v,
                        int wc) {
  int j = 0;
  for (; j + 8 <= wc; j += 8)
    step16<Bpp, Studio, Store>(a + 2 * Bpp * j, b ? b + 2 * Bpp * j : nullptr, ya + 2 * j,
                               yb ? yb + 2 * j : nullptr, u + j, v + j);
  // span indexes columns [j, wc) from the row starts, so the pointers are passed unshifted.
  if (j < wc) span(Studio ? studio_coeffs : full_coeffs, Bpp, a, b, ya, yb, u, v, j, wc);
}

template <int M>
void kernel(const uint8_t* src, int pitch, int stride, uint8_t* const planes[3], int width, int height) {
  constexpr int bpp = M < 6 ? 4 : 3;
  constexpr bool studio = (M / 3) % 2 == 0;
  const int wc = width >> 1;
  if (wc <= 0) return;
  packed::for_each_chroma_row(
      M % 3, src, pitch, stride, planes, height,
      [&](const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
        convert_row<bpp, studio, plain_store>(a, b, ya, yb, u, v, wc);
      });
}

inline void stage_row(const uint8_t* row, size_t n, uint8_t* dst) {
  // Bytes to the next 32-byte boundary, so each prefetch names a new aligned piece.
  const size_t first = size_t(-reinterpret_cast<uintptr_t>(row)) & 31;
  for (size_t o = first; o < n; o += 32) _mm_prefetch(reinterpret_cast<const char*>(row + o), _MM_HINT_NTA);
  std::memcpy(dst, row, n);
}

template <int M>
void kernel_nt(const uint8_t* src, int pitch, int stride, uint8_t* const planes[3], int width, int height,
               uint8_t* scratch) {
  constexpr int bpp = M < 6 ? 4 : 3;
  constexpr bool studio = (M / 3) % 2 == 0;
  const int wc = width >> 1;
  if (wc > 0) {
    // Staged rows follow each other without padding: 17 pixels of 24 bits put copy_b 51 bytes
    // after copy_a, which the unaligned loads allow.
    const size_t row_bytes = size_t(bpp) * size_t(width);
    uint8_t* copy_a = scratch + 64;
    uint8_t* copy_b = scratch + 64 + row_bytes;
    packed::for_each_chroma_row(
        M % 3, src, pitch, stride, planes, height,
        [&](const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
          stage_row(a, row_bytes, copy_a);
          if (b) stage_row(b, row_bytes, copy_b);
          convert_row<bpp, studio, stream_store>(copy_a, b ? copy_b : nullptr, ya, yb, u, v, wc);
        });
  }
  // Orders the streamed samples before later stores, such as a flag that hands the picture to
  // another thread.
  _mm_sfence();
}

}  // namespace
}  // namespace avc::rgb

namespace avc {

const rgb_kernels& rgb_kernels_sse2() {
  using namespace rgb;
  // The order must be the one that member_bpp, member_coeffs and member_mode decode: format first,
  // mode fastest. The stream list stays null.
  static const rgb_kernels k = {"sse2",
                                {kernel<0>, kernel<1>, kernel<2>, kernel<3>, kernel<4>, kernel<5>, kernel<6>,
                                 kernel<7>, kernel<8>, kernel<9>, kernel<10>, kernel<11>},
                                {}};
  return k;
}

const rgb_kernels& rgb_kernels_sse2_nt() {
  using namespace rgb;
  static const rgb_kernels k = {
      "sse2_nt",
      {},
      {kernel_nt<0>, kernel_nt<1>, kernel_nt<2>, kernel_nt<3>, kernel_nt<4>, kernel_nt<5>, kernel_nt<6>,
       kernel_nt<7>, kernel_nt<8>, kernel_nt<9>, kernel_nt<10>, kernel_nt<11>}};
  return k;
}

}  // namespace avc
