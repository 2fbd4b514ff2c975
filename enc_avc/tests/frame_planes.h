// The three planes of a decoded 8-bit 4:2:0 frame, packed one after the other.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> frame_planes(const AVFrame* fr) {
  std::vector<uint8_t> p;
  for (int c = 0; c < 3; ++c) {
    const int w = c ? fr->width / 2 : fr->width, h = c ? fr->height / 2 : fr->height;
    for (int y = 0; y < h; ++y)
      p.insert(p.end(), fr->data[c] + ptrdiff_t(y) * fr->linesize[c],
               fr->data[c] + ptrdiff_t(y) * fr->linesize[c] + w);
  }
  return p;
}
