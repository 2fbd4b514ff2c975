// A BufferStream that records bytes and control records, for driving the engine in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "mpeg4_encoder.h"

namespace mp4v_test {

// Captures what an engine sends through a BufferStream. The engine reserves a block, fills it and
// commits its first n bytes, which are appended to bytes; control records are copied with the byte
// count at that moment, so they can be placed against the stream. The recorder must stay in place
// while bs is in use, since context points to it. The two functions below make repeatable input
// pictures and run a one-picture session into a recorder.
struct control_record {
  uint32_t id;
  std::vector<uint8_t> data;
  size_t byte_offset;  // bytes committed before the record
};

struct stream_recorder {
  BufferStream bs{};
  std::vector<uint8_t> bytes;
  std::vector<control_record> controls;
  std::vector<uint8_t> block;
  uint32_t block_bytes = 4096;
  // While set, reserve returns null, as a host out of space would.
  bool refuse = false;
  std::function<void(const access_unit_info&)> on_unit;  // called at every unit complete

  stream_recorder() {
    bs.context = this;
    bs.block_size = [](BufferStream* s) -> uint32_t { return self(s)->block_bytes; };
    bs.reserve = [](BufferStream* s, uint32_t n) -> uint8_t* {
      auto* r = self(s);
      if (r->refuse) return nullptr;
      // Reuses one vector, so a new reserve ends the use of the pointer given out before.
      r->block.assign(n, 0);
      return r->block.data();
    };
    bs.commit = [](BufferStream* s, uint32_t n) -> uint32_t {
      auto* r = self(s);
      // n must not exceed the size last reserved, or the copy runs past the block.
      r->bytes.insert(r->bytes.end(), r->block.begin(), r->block.begin() + n);
      return n;
    };
    bs.control = [](BufferStream* s, uint32_t, uint32_t id, void* data, uint32_t size) -> int32_t {
      auto* r = self(s);
      control_record c{id, {}, r->bytes.size()};
      if (data && size) c.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      r->controls.push_back(std::move(c));
      // Runs after the record is stored, so the callback already finds it in controls; a shorter
      // record is kept but not reported.
      if (id == STREAM_CTRL_UNIT_COMPLETE && r->on_unit && size >= sizeof(access_unit_info)) {
        access_unit_info au;
        std::memcpy(&au, data, sizeof au);
        r->on_unit(au);
      }
      return 0;
    };
  }
  static stream_recorder* self(BufferStream* s) { return static_cast<stream_recorder*>(s->context); }
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> v;
    for (const auto& c : controls) v.push_back(c.id);
    return v;
  }
};

// A deterministic moving test sequence (I420).
inline std::vector<uint8_t> make_picture(int w, int h, int t) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
  auto tex = [](int x, int y) {
    uint32_t v = static_cast<uint32_t>(x * 7919 + y * 104729);
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    // The largest sum is 127 + 63 + 40 = 230, so luma fits a byte without wrapping.
    return static_cast<int>((x * 2 + y * 3) & 127) + static_cast<int>(v & 63) +
           (((x / 8 + y / 8) & 1) ? 40 : 0);
  };
  // Picture t + 1 at (x, y) equals picture t at (x + 2, y + 1): the content moves two samples left
  // and one up per picture.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>(tex(x + 2 * t, y + t));
  uint8_t* u = p.data() + w * h;
  uint8_t* v = u + (w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // Stays within 98..157 here and 88..167 for v, so the chroma never wraps either.
      u[y * (w / 2) + x] = static_cast<uint8_t>(128 + ((x + t) * 3 % 60) - 30);
      v[y * (w / 2) + x] = static_cast<uint8_t>(128 + ((y + x + t) * 5 % 80) - 40);
    }
  return p;
}

// The stream of one picture (packed or planar, named by its four characters) coded at a
// constant quantiser with the defaults of video type 4; `threads` < 0 keeps the default count.
inline std::vector<uint8_t> code_one_picture(int w, int h, const uint8_t* data, int stride, const char* fcc,
                                             int threads = -1) {
  m4_settings s;
  m4OutVideoDefaults(&s, 4, 0);
  s.width = w;
  s.height = h;
  s.rc_mode = 3;
  if (threads >= 0) s.max_threads = threads;
  stream_recorder rec;
  m4_instance* enc = m4OutVideoNew(nullptr, &s);
  if (!enc) return {};
  uint32_t code = 0;
  std::memcpy(&code, fcc, 4);
  // A failed init skips the frame, but done and free still run. The bytes are read only after
  // done, so they include what it writes; an empty result means failure.
  const bool ok = m4OutVideoInit(enc, &rec.bs, 0, nullptr) == 0 &&
                  m4OutVideoPutFrame(enc, data, stride, w, h, code, 0, nullptr) == 0;
  m4OutVideoDone(enc, 0);
  m4OutVideoFree(enc);
  return ok ? rec.bytes : std::vector<uint8_t>{};
}

}  // namespace mp4v_test
