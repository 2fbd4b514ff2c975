// A small decoder over libxvidcore for the oracle tests: an MPEG-4 elementary stream in, every
// picture out in display order as I420 of the stream's size. Xvid's own inverse transform (its
// AP-922 members) is what the engine's MMX levels reproduce.
#pragma once

#include <xvid.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mp4v_test {

struct xvid_result {
  std::vector<std::vector<uint8_t>> pictures;
  std::string error;  // empty when the stream decoded without a failure
};

inline xvid_result xvid_decode(const std::vector<uint8_t>& stream, int w, int h) {
  xvid_result r;
  xvid_gbl_init_t init{};
  init.version = XVID_VERSION;
  xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
  xvid_dec_create_t create{};
  create.version = XVID_VERSION;
  create.width = w;
  create.height = h;
  if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) {
    r.error = "create failed";
    return r;
  }
  // The decoder writes whole macroblocks: room for the padded size, cropped afterwards.
  const int pw = (w + 15) & ~15, ph = (h + 15) & ~15;
  std::vector<uint8_t> out(static_cast<size_t>(pw) * ph * 3 / 2);
  // The stream is copied with zero bytes after it: the bit reader looks ahead.
  std::vector<uint8_t> bits(stream);
  bits.resize(stream.size() + 64, 0);
  size_t pos = 0;
  auto step = [&](bool flush, xvid_dec_stats_t* stats) {
    xvid_dec_frame_t f{};
    f.version = XVID_VERSION;
    f.bitstream = flush ? nullptr : bits.data() + pos;
    f.length = flush ? -1 : static_cast<int>(stream.size() - pos);
    f.output.csp = XVID_CSP_PLANAR;
    f.output.plane[0] = out.data();
    f.output.plane[1] = out.data() + static_cast<size_t>(pw) * ph;
    f.output.plane[2] = out.data() + static_cast<size_t>(pw) * ph * 5 / 4;
    f.output.stride[0] = pw;
    f.output.stride[1] = f.output.stride[2] = pw / 2;
    *stats = xvid_dec_stats_t{};
    stats->version = XVID_VERSION;
    return xvid_decore(create.handle, XVID_DEC_DECODE, &f, stats);
  };
  auto keep = [&] {
    std::vector<uint8_t> p;
    p.reserve(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y) p.insert(p.end(), out.begin() + y * pw, out.begin() + y * pw + w);
    for (int c = 0; c < 2; ++c) {
      const uint8_t* plane = out.data() + static_cast<size_t>(pw) * ph * (c ? 5 : 4) / 4;
      for (int y = 0; y < h / 2; ++y) p.insert(p.end(), plane + y * (pw / 2), plane + y * (pw / 2) + w / 2);
    }
    r.pictures.push_back(std::move(p));
  };
  while (pos < stream.size()) {
    xvid_dec_stats_t stats;
    const int used = step(false, &stats);
    if (used < 0) {
      r.error = "decode failed at byte " + std::to_string(pos);
      break;
    }
    if (stats.type > 0) keep();
    if (used == 0) break;
    pos += static_cast<size_t>(used);
  }
  for (int i = 0; i < 4; ++i) {  // the held reference
    xvid_dec_stats_t stats;
    if (step(true, &stats) < 0 || stats.type <= 0) break;
    keep();
  }
  xvid_decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
  return r;
}

}  // namespace mp4v_test
