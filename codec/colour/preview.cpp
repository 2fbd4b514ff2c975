// Preview converters: planar 4:2:0 / 4:2:2 reconstructions to the host's packed layouts.
// Nearest chroma siting; the RGB ones invert the BT.601 studio-range matrix in fixed point
// (products of inputs pre-scaled by 128, upper halves of 16 x 16-bit products). No staging
// buffer, so any width converts.
#include <emmintrin.h>

#include <algorithm>

#include "avc_colour/colour.h"

namespace avc {
namespace {

// Keeps the high half like the vector multiply; the shift rounds towards minus infinity, so
// mulhi(-128, 26150) is -52, not -51.
inline int mulhi(int a, int k) { return (a * k) >> 16; }
inline uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Works at 32 times the output scale, with 16 added to t as the rounding half. Luma 235 gives 8160
// + 16 = 8176, and 8176 >> 5 = 255. The blue factor is halved and bu doubled, since 33050 would
// not fit a signed 16-bit lane; the green factors are doubled and their sum halved.
inline void yuv_to_rgb(int y, int u, int v, uint8_t* bgr) {
  const int t = mulhi((y - 16) * 128, 19079) + 16;
  const int rv = mulhi((v - 128) * 128, 26150), gv = mulhi((v - 128) * 128, -26639);
  const int gu = mulhi((u - 128) * 128, 12836), bu = mulhi((u - 128) * 128, 16525);
  bgr[0] = clamp8((t + 2 * bu) >> 5);
  bgr[1] = clamp8((t + ((gv - gu) >> 1)) >> 5);
  bgr[2] = clamp8((t + rv) >> 5);
}

// Calls row(luma row, cb row, cr row, destination row) for every converted row.
template <bool C420, class F>
void for_rows(uint8_t* dst, int pitch, int sy, const uint8_t* const planes[3], int height, F&& row) {
  const int cs = sy >> 1;
  // 4:2:0 needs whole row pairs, so height 5 converts four rows, while 4:2:2 converts all five.
  const int rows = C420 ? 2 * (height >> 1) : height;
  for (int r = 0; r < rows; ++r) {
    const int c = C420 ? r >> 1 : r;
    row(planes[0] + ptrdiff_t(r) * sy, planes[1] + ptrdiff_t(c) * cs, planes[2] + ptrdiff_t(c) * cs,
        dst + ptrdiff_t(r) * pitch);
  }
}

template <bool C420, int Bpp>
void to_rgb(uint8_t* dst, int pitch, int sy, const uint8_t* const planes[3], int width, int height) {
  for_rows<C420>(dst, pitch, sy, planes, height,
                 [&](const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d) {
                   for (int x = 0; x < width; ++x) {
                     yuv_to_rgb(y[x], u[x >> 1], v[x >> 1], d + Bpp * x);
                     if (Bpp == 4) d[4 * x + 3] = 255;
                   }
                 });
}

template <bool C420, bool Uyvy>
void to_packed(uint8_t* dst, int pitch, int sy, const uint8_t* const planes[3], int width, int height) {
  // Limits samples to studio range, which keeps codes such as 0 and 255 out of the packed picture.
  auto cy = [](int v) { return uint8_t(std::clamp(v, 16, 235)); };
  auto cc = [](int v) { return uint8_t(std::clamp(v, 16, 240)); };
  for_rows<C420>(dst, pitch, sy, planes, height,
                 [&](const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d) {
                   for (int j = 0; 2 * j < width; ++j) {
                     uint8_t* g = d + 4 * j;
                     // An odd width ends in half a group: width 5 writes only g[0] and g[1] for j
                     // = 2, so the row ends exactly at 2 * width bytes.
                     const bool whole = 2 * j + 1 < width;
                     if (Uyvy) {
                       g[0] = cc(u[j]);
                       g[1] = cy(y[2 * j]);
                       if (whole) {
                         g[2] = cc(v[j]);
                         g[3] = cy(y[2 * j + 1]);
                       }
                     } else {
                       g[0] = cy(y[2 * j]);
                       g[1] = cc(u[j]);
                       if (whole) {
                         g[2] = cy(y[2 * j + 1]);
                         g[3] = cc(v[j]);
                       }
                     }
                   }
                 });
}

}  // namespace

const preview_converters& preview_converters_portable() {
  // Even entries are 4:2:0 and odd ones 4:2:2; preview_converter_for and the SSE2 tails index on
  // that pairing.
  static const preview_converters k = {
      "portable",
      {to_rgb<true, 4>, to_rgb<false, 4>, to_rgb<true, 3>, to_rgb<false, 3>, to_packed<true, false>,
       to_packed<false, false>, to_packed<true, true>, to_packed<false, true>}};
  return k;
}

}  // namespace avc
