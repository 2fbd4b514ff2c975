// SSE2 preview converters: eight pixels a step for RGB (16-bit lanes, chroma terms computed
// once per chroma sample and duplicated to both pixels), sixteen for packed YUV (byte clamps
// and interleaves). The last pixels of a row go through the portable converter.
#include <emmintrin.h>

#include <cstring>

#include "avc_colour/colour.h"

namespace avc {
namespace {

inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Reads exactly four bytes through memcpy, so the chroma row is not read past the block and p
// needs no alignment.
inline __m128i load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

template <bool C420, class F>
void for_rows(uint8_t* dst, int pitch, int sy, const uint8_t* const planes[3], int height, F&& row) {
  const int cs = sy >> 1;
  // Must give the same row count as the portable version, since tail converts the right-hand
  // columns of these rows through it.
  const int rows = C420 ? 2 * (height >> 1) : height;
  for (int r = 0; r < rows; ++r) {
    const int c = C420 ? r >> 1 : r;
    row(planes[0] + ptrdiff_t(r) * sy, planes[1] + ptrdiff_t(c) * cs, planes[2] + ptrdiff_t(c) * cs,
        dst + ptrdiff_t(r) * pitch);
  }
}

// The columns from x0 on (x0 even) through the portable member.
void tail(int m, int bpp, uint8_t* dst, int pitch, int sy, const uint8_t* const planes[3], int x0, int width,
          int height) {
  if (x0 >= width) return;
  // Shifting the plane pointers makes column x0 the new column 0; strides stay unchanged. x0 must
  // be even so that x0 / 2 lands on the chroma sample of that pixel. Width 21 in RGB gives x0 =
  // 16, chroma from 8 and five columns left.
  const uint8_t* const p[3] = {planes[0] + x0, planes[1] + x0 / 2, planes[2] + x0 / 2};
  preview_converters_portable().fn[m](dst + ptrdiff_t(bpp) * x0, pitch, sy, p, width - x0, height);
}

template <bool C420, int Bpp>
void to_rgb(uint8_t* dst, int pitch, int sy, const uint8_t* const planes[3], int width, int height) {
  const __m128i z = _mm_setzero_si128(), k16 = _mm_set1_epi16(16), k128 = _mm_set1_epi16(128);
  const __m128i ky = _mm_set1_epi16(19079), krv = _mm_set1_epi16(26150), kgv = _mm_set1_epi16(-26639);
  const __m128i kgu = _mm_set1_epi16(12836), kbu = _mm_set1_epi16(16525), ff = _mm_set1_epi8(-1);
  const int blocks = width >> 3;
  for_rows<C420>(
      dst, pitch, sy, planes, height, [&](const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d) {
        for (int b = 0; b < blocks; ++b) {
          const __m128i yy = _mm_unpacklo_epi8(load8(y + 8 * b), z);
          __m128i uu = _mm_unpacklo_epi8(load4(u + 4 * b), z), vv = _mm_unpacklo_epi8(load4(v + 4 * b), z);
          // Doubling each word gives both pixels of a pair the same chroma. After the shift the
          // range is -16384 to 16256, which fits a signed lane.
          uu = _mm_slli_epi16(_mm_sub_epi16(_mm_unpacklo_epi16(uu, uu), k128), 7);
          vv = _mm_slli_epi16(_mm_sub_epi16(_mm_unpacklo_epi16(vv, vv), k128), 7);
          const __m128i t =
              _mm_add_epi16(_mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(yy, k16), 7), ky), k16);
          const __m128i bu = _mm_mulhi_epi16(uu, kbu), gu = _mm_mulhi_epi16(uu, kgu);
          const __m128i rv = _mm_mulhi_epi16(vv, krv), gv = _mm_mulhi_epi16(vv, kgv);
          // Sums stay inside 16 bits: the largest, for Y and Cb 255, is 8922 + 2 * 4098 = 17118.
          // The unsigned packs below then clamp to 0..255.
          const __m128i B = _mm_srai_epi16(_mm_add_epi16(t, _mm_add_epi16(bu, bu)), 5);
          const __m128i G = _mm_srai_epi16(_mm_add_epi16(t, _mm_srai_epi16(_mm_sub_epi16(gv, gu), 1)), 5);
          const __m128i R = _mm_srai_epi16(_mm_add_epi16(t, rv), 5);
          const __m128i bg = _mm_unpacklo_epi8(_mm_packus_epi16(B, B), _mm_packus_epi16(G, G));
          // Pairing red with 255 supplies the opaque alpha byte.
          const __m128i ra = _mm_unpacklo_epi8(_mm_packus_epi16(R, R), ff);
          const __m128i lo = _mm_unpacklo_epi16(bg, ra), hi = _mm_unpackhi_epi16(bg, ra);
          if (Bpp == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32 * b), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32 * b + 16), hi);
          } else {
            // A block may write only 24 bytes here, so the pixels go through px and lose their
            // fourth byte; direct 16-byte stores would reach past the last pixel of a tight row.
            alignas(16) uint8_t px[32];
            _mm_store_si128(reinterpret_cast<__m128i*>(px), lo);
            _mm_store_si128(reinterpret_cast<__m128i*>(px + 16), hi);
            for (int i = 0; i < 8; ++i) std::memcpy(d + 24 * b + 3 * i, px + 4 * i, 3);
          }
        }
      });
  // Table index of the portable counterpart; the 4:2:2 member must directly follow its 4:2:0 one.
  constexpr int m = (Bpp == 4 ? pv_i420_to_bgra : pv_i420_to_bgr24) + (C420 ? 0 : 1);
  tail(m, Bpp, dst, pitch, sy, planes, 8 * blocks, width, height);
}

template <bool C420, bool Uyvy>
void to_packed(uint8_t* dst, int pitch, int sy, const uint8_t* const planes[3], int width, int height) {
  // The byte minimum and maximum used below compare unsigned, so 235 and 240 work even where char
  // is signed. ylo is also the lower chroma limit.
  const __m128i ylo = _mm_set1_epi8(16), yhi = _mm_set1_epi8(char(235)), chi = _mm_set1_epi8(char(240));
  const int blocks = width >> 4;
  for_rows<C420>(
      dst, pitch, sy, planes, height, [&](const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d) {
        for (int b = 0; b < blocks; ++b) {
          const __m128i yy = _mm_min_epu8(
              _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 16 * b)), ylo), yhi);
          const __m128i uu = _mm_min_epu8(_mm_max_epu8(load8(u + 8 * b), ylo), chi);
          const __m128i vv = _mm_min_epu8(_mm_max_epu8(load8(v + 8 * b), ylo), chi);
          const __m128i uv = _mm_unpacklo_epi8(uu, vv);
          // uv alternates Cb and Cr, so interleaving it with luma yields Y Cb Y Cr, or Cb Y Cr Y
          // when uv comes first.
          const __m128i lo = Uyvy ? _mm_unpacklo_epi8(uv, yy) : _mm_unpacklo_epi8(yy, uv);
          const __m128i hi = Uyvy ? _mm_unpackhi_epi8(uv, yy) : _mm_unpackhi_epi8(yy, uv);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32 * b), lo);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32 * b + 16), hi);
        }
      });
  constexpr int m = (Uyvy ? pv_i420_to_uyvy : pv_i420_to_yuy2) + (C420 ? 0 : 1);
  tail(m, 2, dst, pitch, sy, planes, 16 * blocks, width, height);
}

}  // namespace

const preview_converters& preview_converters_sse2() {
  static const preview_converters k = {
      "sse2",
      {to_rgb<true, 4>, to_rgb<false, 4>, to_rgb<true, 3>, to_rgb<false, 3>, to_packed<true, false>,
       to_packed<false, false>, to_packed<true, true>, to_packed<false, true>}};
  return k;
}

preview_fn preview_converter_for(uint32_t f, bool c420) {
  return preview_converter_for(preview_converters_sse2(), f, c420);
}

preview_fn preview_converter_for(const preview_converters& set, uint32_t f, bool c420) {
  // Builds the code with the first character in the low byte, so YUY2 is 0x32595559. The uint8_t
  // casts stop a negative char from spreading its sign bits.
  auto cc = [](const char* s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
  };
  int m = -1;
  if (f == cc("BGRA") || f == cc("BGR4"))
    m = pv_i420_to_bgra;
  else if (f == cc("BGR3"))
    m = pv_i420_to_bgr24;
  else if (f == cc("YUY2") || f == cc("YUYV"))
    m = pv_i420_to_yuy2;
  else if (f == cc("UYVY"))
    m = pv_i420_to_uyvy;
  // An unknown format yields null, so callers must test the result before calling it.
  if (m < 0) return nullptr;
  return set.fn[m + (c420 ? 0 : 1)];
}

}  // namespace avc
