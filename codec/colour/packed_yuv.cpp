// Portable packed YUV to planar kernels: the reference every vector set must equal.
#include <cstring>

#include "avc_colour/colour.h"
#include "packed_internal.h"

namespace avc::packed {

// Splits pixel pairs into planes, one chroma column at a time. Columns are counted from the row
// start, so a caller can finish a row from c0 with unchanged pointers. A null b selects 4:2:2, and
// yb is then not used.
void convert_span(int lay, const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u,
                  uint8_t* v, int c0, int c1) {
  for (int j = c0; j < c1; ++j) {
    if (lay == vuya) {
      const uint8_t* pa = a + 8 * j;
      ya[2 * j] = pa[2];
      ya[2 * j + 1] = pa[6];
      if (b) {
        const uint8_t* pb = b + 8 * j;
        yb[2 * j] = pb[2];
        yb[2 * j + 1] = pb[6];
        // Four samples round half up, while the two-sample means in this function truncate: 100
        // and 101 give 100. Other sets must copy both rules to match.
        u[j] = uint8_t((pa[1] + pa[5] + pb[1] + pb[5] + 2) >> 2);
        v[j] = uint8_t((pa[0] + pa[4] + pb[0] + pb[4] + 2) >> 2);
      } else {
        u[j] = uint8_t((pa[1] + pa[5]) >> 1);
        v[j] = uint8_t((pa[0] + pa[4]) >> 1);
      }
      continue;
    }
    // Two pixels in four bytes.
    const int oy0 = lay == yuy2 ? 0 : 1, oy1 = oy0 + 2, ou = lay == yuy2 ? 1 : 0, ov = ou + 2;
    const uint8_t* pa = a + 4 * j;
    ya[2 * j] = pa[oy0];
    ya[2 * j + 1] = pa[oy1];
    if (b) {
      const uint8_t* pb = b + 4 * j;
      yb[2 * j] = pb[oy0];
      yb[2 * j + 1] = pb[oy1];
      u[j] = uint8_t((pa[ou] + pb[ou]) >> 1);
      v[j] = uint8_t((pa[ov] + pb[ov]) >> 1);
    } else {
      u[j] = pa[ou];
      v[j] = pa[ov];
    }
  }
}

namespace {

// Layout and mode are template arguments, so each instance fits the plain kernel pointer type. An
// odd last column is dropped, luma included.
template <int Lay, int Md>
void kernel(const uint8_t* src, int pitch, int stride, uint8_t* const planes[3], int width, int height) {
  const int wc = width >> 1;
  if (wc <= 0) return;
  for_each_chroma_row(Md, src, pitch, stride, planes, height,
                      [&](const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u,
                          uint8_t* v) { convert_span(Lay, a, b, ya, yb, u, v, 0, wc); });
}

}  // namespace
}  // namespace avc::packed

namespace avc {

const packed_kernels& packed_kernels_portable() {
  using namespace packed;
  // The entries must follow the order of packed_member, which indexes them. The empty list leaves
  // the stream pointers null.
  static const packed_kernels k = {"portable",
                                   {kernel<yuy2, i420_frame>, kernel<yuy2, i420_field>, kernel<yuy2, i422>,
                                    kernel<uyvy, i420_frame>, kernel<uyvy, i420_field>, kernel<uyvy, i422>,
                                    kernel<vuya, i420_frame>, kernel<vuya, i420_field>, kernel<vuya, i422>},
                                   {}};
  return k;
}

// A negative width counts as zero and gives 128. Width 720 needs 5888 bytes for VUYA 4:2:0 and
// 3008 for other members.
size_t packed_scratch_size(int member, int width) {
  if (width < 0) width = 0;
  return (member == pk_vuya_i420_frame || member == pk_vuya_i420_field) ? 8 * size_t(width) + 128
                                                                        : 4 * size_t(width) + 128;
}

}  // namespace avc
