// An in-memory side-file stream as encoder hosts hand it to the engine for multi-pass encoding
// (the STREAM_CTRL_MP_* ids on files 0..7).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "mpeg4_encoder.h"

namespace mp4v_test {

// Keeps up to eight files in memory and serves them to the engine through the control callback of
// bs. Each call goes to the file at index: opening for write empties it, writes append, and a
// later open for read starts at its first byte. Files outlive a close, so one pass can read what
// an earlier one wrote. bs.context holds this object's address, so the object must stay in place
// while bs is in use.
struct side_files {
  BufferStream bs{};
  struct file {
    bool exists = false, open = false, writing = false;
    size_t pos = 0;
    std::vector<uint8_t> data;
  } files[8];
  std::vector<uint32_t> ids;

  side_files() {
    bs.context = this;
    bs.control = [](BufferStream* s, uint32_t index, uint32_t id, void* data, uint32_t size) -> int32_t {
      auto* me = static_cast<side_files*>(s->context);
      // Logged before the checks, so refused calls and ids without a case appear too.
      me->ids.push_back(id);
      if (index >= 8) return -1;
      file& f = me->files[index];
      switch (id) {
        case STREAM_CTRL_MP_OPEN_WRITE:
          if (f.open) return -1;
          f = file{};
          f.exists = f.open = f.writing = true;
          return 0;
        case STREAM_CTRL_MP_OPEN_READ:
          if (f.open || !f.exists) return -1;
          f.open = true, f.writing = false, f.pos = 0;
          return 0;
        case STREAM_CTRL_MP_CLOSE:
          f.open = false;
          return 0;
        case STREAM_CTRL_MP_WRITE:
          if (!f.open || !f.writing || !data) return -1;
          f.data.insert(f.data.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
          return 0;
        case STREAM_CTRL_MP_READ:
          // A read is all or nothing: with 10 bytes stored and pos 8, asking for 4 returns -1 and
          // leaves pos at 8.
          if (!f.open || f.writing || !data || f.pos + size > f.data.size()) return -1;
          std::memcpy(data, f.data.data() + f.pos, size);
          f.pos += size;
          return 0;
        case STREAM_CTRL_MP_DELETE:
          if (f.open) return -1;
          f = file{};
          return 0;
        case STREAM_CTRL_MP_SIZE: {
          if (!f.open || !data) return -1;
          const uint32_t n = static_cast<uint32_t>(f.data.size());
          std::memcpy(data, &n, 4);
          return 0;
        }
        default:
          return 0;
      }
    };
  }
};

}  // namespace mp4v_test
