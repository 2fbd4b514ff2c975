// Shared description of the packed YUV layouts and the portable row converters, used by the
// portable kernels and by the vector kernels for the remainder of a row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace avc::packed {

enum layout : int { yuy2, uyvy, vuya };
enum mode : int { i420_frame, i420_field, i422 };

// Converts chroma columns [c0, c1) of one output row. For 4:2:0, a and b are the two source rows
// whose chroma is averaged and ya/yb the luma rows they feed; for 4:2:2, b and yb are null.
void convert_span(int lay, const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u,
                  uint8_t* v, int c0, int c1);

// Row schedule shared by every set: calls rows(a, b, ya, yb, u, v) for each chroma row.
template <class F>
void for_each_chroma_row(int md, const uint8_t* src, int pitch, int stride, uint8_t* const planes[3],
                         int height, F&& rows) {
  const int cstride = stride >> 1;
  auto srow = [&](int r) { return src + std::ptrdiff_t(r) * pitch; };
  auto yrow = [&](int r) { return planes[0] + std::ptrdiff_t(r) * stride; };
  auto crow = [&](int p, int c) { return planes[p] + std::ptrdiff_t(c) * cstride; };
  if (md == i420_frame) {
    for (int k = 0; k < (height >> 1); ++k)
      rows(srow(2 * k), srow(2 * k + 1), yrow(2 * k), yrow(2 * k + 1), crow(1, k), crow(2, k));
  } else if (md == i420_field) {
    for (int k = 0; k < (height >> 2); ++k) {
      rows(srow(4 * k), srow(4 * k + 2), yrow(4 * k), yrow(4 * k + 2), crow(1, 2 * k), crow(2, 2 * k));
      rows(srow(4 * k + 1), srow(4 * k + 3), yrow(4 * k + 1), yrow(4 * k + 3), crow(1, 2 * k + 1),
           crow(2, 2 * k + 1));
    }
  } else {
    for (int r = 0; r < height; ++r) rows(srow(r), nullptr, yrow(r), nullptr, crow(1, r), crow(2, r));
  }
}

inline int bytes_per_pair(int lay) { return lay == vuya ? 8 : 4; }

}  // namespace avc::packed
