// Portable RGB to planar YUV kernels: the reference every vector set must equal.
#include "avc_colour/colour.h"
#include "packed_internal.h"
#include "rgb_internal.h"

namespace avc::rgb {
namespace {

// M fixes format and mode at compile time: member 7 has 3 bytes per pixel, studio coefficients and
// mode 1.
template <int M>
void kernel(const uint8_t* src, int pitch, int stride, uint8_t* const planes[3], int width, int height) {
  const int wc = width >> 1;
  if (wc <= 0) return;
  packed::for_each_chroma_row(
      member_mode(M), src, pitch, stride, planes, height,
      [&](const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
        span(member_coeffs(M), member_bpp(M), a, b, ya, yb, u, v, 0, wc);
      });
}

}  // namespace
}  // namespace avc::rgb

namespace avc {

const rgb_kernels& rgb_kernels_portable() {
  using namespace rgb;
  static const rgb_kernels k = {"portable",
                                {kernel<0>, kernel<1>, kernel<2>, kernel<3>, kernel<4>, kernel<5>, kernel<6>,
                                 kernel<7>, kernel<8>, kernel<9>, kernel<10>, kernel<11>},
                                {}};
  return k;
}

size_t rgb_scratch_size(int member, int width) {
  // A negative width would otherwise become a huge size_t.
  if (width < 0) width = 0;
  const size_t bpp = size_t(rgb::member_bpp(member));
  // The 4:2:2 mode stages one row and the others two. At width 64 and 4 bytes per pixel that is
  // 256 + 128 = 384 bytes against 2 * 256 + 128 = 640.
  if (rgb::member_mode(member) == 2) return bpp * size_t(width) + (bpp == 4 ? 128 : 112);
  return 2 * bpp * size_t(width) + 128;
}

}  // namespace avc
