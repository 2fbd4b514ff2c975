/*
 * Collects the bytes an engine hands over for one track and turns them into whole sound units,
 * behind the callbacks of a BufferStream. A copying sink buffers the bytes, and each sound unit
 * description sent to Control makes Process unpack or interleave them into the staging area, from
 * which the unit is read or taken. A counting sink only adds up sizes, because its units are cut
 * from the input window, which it can lend for peeking. Init picks between the two, and the
 * Context hung on the record carries the state between calls.
 */
#include "track_sink.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace veltrane {
namespace mxfsplitter {

namespace {

enum class Mode { kNone, kAes3, kInterleave, kCopy };

struct Context {
  std::unique_ptr<uint8_t[]> buffer;  // not cleared: counting sinks never touch it
  uint32_t used = 0;
  uint32_t capacity = 0;
  uint32_t block = 0;
  bool copying = false;
  bool have_info = false;
  MxfUnitInfo info{};
  Mode mode = Mode::kNone;
  uint32_t channels = 0, channel_index = 0, rate = 0, bits = 0, word = 0;
  std::vector<uint8_t> staging;
  // Grows across the channel parts of one unit; complete turns true once the last part is in.
  uint32_t assembled = 0;
  bool complete = false;
  const char* error = nullptr;
  // The input window while the engine reads from it: lent for KLV keys (STREAM_CTRL_MXF_PEEK).
  const uint8_t* window = nullptr;
  int64_t window_position = 0;
  uint32_t window_bytes = 0;
};

Context* Ctx(BufferStream* bs) { return bs ? static_cast<Context*>(bs->context) : nullptr; }

uint32_t Available(BufferStream* bs) {
  Context* c = Ctx(bs);
  return c ? c->capacity - c->used : 0;
}

// Beyond the capacity there is no room: null, never the start of a buffer still in use.
uint8_t* Reserve(BufferStream* bs, uint32_t n) {
  Context* c = Ctx(bs);
  if (!c || n > c->capacity - c->used) return nullptr;
  return c->buffer.get() + c->used;
}

uint32_t Commit(BufferStream* bs, uint32_t n) {
  Context* c = Ctx(bs);
  if (!c) return 0;
  c->used += std::min(n, c->capacity - c->used);
  return n;
}

uint32_t TransferCopy(BufferStream* bs, uint8_t* data, uint32_t n) {
  uint8_t* at = Reserve(bs, n);
  if (!at) return 0;
  if (n) std::memcpy(at, data, n);
  return Commit(bs, n);
}

uint32_t TransferCount(BufferStream* bs, uint8_t*, uint32_t n) {
  Context* c = Ctx(bs);
  if (!c) return 0;
  c->used += n;  // the bytes are taken from the input window, not from here
  return n;
}

uint32_t BlockSize(BufferStream* bs) {
  Context* c = Ctx(bs);
  return c ? c->block : 0;
}

// Growing may move the area, so pointers from TakeUnit or Staging last only until the next larger
// unit.
bool Stage(Context* c, size_t bytes) {
  if (bytes > kMaxStagingBytes) {
    c->error = "an assembled sound unit is larger than the staging area may grow";
    return false;
  }
  if (c->staging.size() < bytes) c->staging.resize(bytes, 0);
  return true;
}

// The unit is taken from the start of the buffer, so its description must come after all its bytes
// and before any of the next. An error stays set until a reset and is reported by Failed.
void Process(Context* c, uint32_t n) {
  if (n > c->used || !c->copying) {
    c->error = "a unit description names bytes the stream was not given";
    return;
  }
  const uint8_t* p = c->buffer.get();
  switch (c->mode) {
    case Mode::kAes3: {
      if (c->channels == 0) {
        c->error = "an AES3 unit without channel bits";
        return;
      }
      const uint32_t subframes = n / 4;
      if (!Stage(c, static_cast<size_t>(subframes) * 3)) return;
      uint8_t* out = c->staging.data();
      for (uint32_t i = 0; i < subframes; ++i) {
        const uint32_t w = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
                           static_cast<uint32_t>(p[4 * i + 2]) << 16 |
                           static_cast<uint32_t>(p[4 * i + 3]) << 24;
        // The sample sits in bits 4 to 27 of the little-endian word. Bytes 10 32 54 76 (hex) give
        // 0x76543210, then 0x654321, written low byte first as 21 43 65.
        const uint32_t s = (w >> 4) & 0xFFFFFF;
        out[3 * i] = static_cast<uint8_t>(s);
        out[3 * i + 1] = static_cast<uint8_t>(s >> 8);
        out[3 * i + 2] = static_cast<uint8_t>(s >> 16);
      }
      c->assembled = subframes * 3;
      c->complete = true;
      break;
    }
    case Mode::kInterleave: {
      const uint32_t size = c->bits == 16 ? 2 : c->bits == 24 ? 3 : 0;
      if (size == 0 || c->channels == 0 || c->channel_index >= c->channels) {
        c->error = "a channel part that cannot be placed";
        return;
      }
      const uint32_t samples = (n + size - 1) / size;
      const size_t need = (static_cast<size_t>(samples) * c->channels) * size;
      if (!Stage(c, need)) return;
      for (uint32_t k = 0; k < samples; ++k) {
        // Each part fills its own column: in 24-bit stereo, sample 2 of channel 1 goes to byte (2
        // * 2 + 1) * 3 = 15.
        const size_t at = (static_cast<size_t>(k) * c->channels + c->channel_index) * size;
        const uint32_t have = std::min(size, n - k * size);
        std::memcpy(c->staging.data() + at, p + static_cast<size_t>(k) * size, have);
      }
      // Adds up over the parts: two channels of 960 24-bit samples give 2880 and then 5760 bytes.
      // Completion rests on the highest channel index, so that part must come last.
      c->assembled += samples * size;
      c->complete = c->channel_index == c->channels - 1;
      break;
    }
    case Mode::kCopy:
      if (!Stage(c, n)) return;
      if (n) std::memcpy(c->staging.data(), p, n);
      c->assembled = n;
      c->complete = true;
      break;
    case Mode::kNone:
      break;
  }
}

int32_t Control(BufferStream* bs, uint32_t, uint32_t id, void* data, uint32_t size) {
  Context* c = Ctx(bs);
  if (!c) return -1;
  switch (id) {
    case STREAM_CTRL_MXF_UNIT_INFO: {
      if (!data || size != sizeof(MxfUnitInfo)) return 0;
      MxfUnitInfo info;
      std::memcpy(&info, data, sizeof(info));
      const bool sound = (info.flags & (MXF_UNIT_AES3 | MXF_UNIT_CHANNEL | MXF_UNIT_PCM | 0x1000000u)) != 0;
      if (info.flags & MXF_UNIT_AES3) {
        c->mode = Mode::kAes3;
        c->bits = 24;
        c->channels = static_cast<uint32_t>(__builtin_popcount(info.channel_valid));
        c->rate = 48000;
      } else if (info.flags & MXF_UNIT_CHANNEL) {
        c->mode = Mode::kInterleave;
        c->bits = info.bits;
        c->channels = info.channels;
        c->rate = info.rate_code == 1 ? 96000 : 48000;
      } else if (info.flags & (MXF_UNIT_PCM | 0x1000000u)) {
        c->mode = Mode::kCopy;
        c->bits = info.bits;
        c->channels = info.channels;
        c->rate = info.rate_code == 1 ? 96000 : 48000;
      }
      // A counting sink was given no bytes to process: its units are cut from the input window.
      if (sound && c->copying) {
        c->channel_index = info.channel_index;
        c->word = info.word70;
        Process(c, info.size);
      }
      c->info = info;
      c->have_info = true;
      // Cleared only after Process, which checks the size against it; the next unit then starts at
      // the front of the buffer.
      c->used = 0;
      return 0;
    }
    case STREAM_CTRL_MXF_GET_UNIT_INFO:
      // A description can be fetched once: it is cleared here, and a second call gets -1 until the
      // next unit.
      if (!c->have_info || !data || size != sizeof(MxfUnitInfo)) return -1;
      std::memcpy(data, &c->info, sizeof(MxfUnitInfo));
      c->info = MxfUnitInfo{};
      c->have_info = false;
      return 0;
    case STREAM_CTRL_MXF_GET_UNIT_SIZE:
      // Returns 0 even while parts are missing and leaves data untouched, so the caller must
      // preset the value to tell the cases apart.
      if (c->complete && data && size == 4) std::memcpy(data, &c->assembled, 4);
      return 0;
    case STREAM_CTRL_MXF_READ_UNIT:
      if (c->assembled == 0 || size != c->assembled || !data) return -1;
      std::memcpy(data, c->staging.data(), c->assembled);
      c->assembled = 0;
      c->complete = false;
      return 0;
    // Drops a half-built unit and the recorded error; the zero fill keeps old samples out of
    // channels that the next unit may not bring.
    case STREAM_CTRL_MXF_RESET:
      c->assembled = 0;
      c->complete = false;
      std::fill(c->staging.begin(), c->staging.end(), 0);
      c->error = nullptr;
      return 0;
    case STREAM_CTRL_MXF_CLEAR_COUNT:
      c->assembled = 0;
      return 0;
    case STREAM_CTRL_MXF_PEEK: {
      if (c->copying || !c->window || !data || size != sizeof(MxfPeek)) return 0;
      MxfPeek peek;
      std::memcpy(&peek, data, sizeof(peek));
      if (peek.position < c->window_position ||
          peek.position >= c->window_position + static_cast<int64_t>(c->window_bytes))
        return 0;
      // For a window of 500 bytes at 1000, a peek at 1200 skips 200 and lends 300; one at 1500 is
      // outside.
      const auto skip = static_cast<uint32_t>(peek.position - c->window_position);
      peek.data = c->window + skip;
      peek.size = c->window_bytes - skip;
      std::memcpy(data, &peek, sizeof(peek));
      return 0;
    }
    case STREAM_CTRL_MXF_COUNTS_ONLY:
      // Units of the opened file are cut from the input window: the engine need not read them.
      if (!c->copying && data && size == 4) {
        const uint32_t yes = 1;
        std::memcpy(data, &yes, 4);
      }
      return 0;
    default:
      return 0;
  }
}

int32_t Split(BufferStream*) { return 0; }

// Nulling the context makes later callbacks on the record find no state and keeps Release from
// freeing it twice.
void Finish(BufferStream* bs, int32_t) {
  if (!bs) return;
  delete Ctx(bs);
  bs->context = nullptr;
}

// Deletes the record itself, so it suits one from Create; a record that Init filled in the
// caller's own storage ends with Finish.
void Release(BufferStream* bs) {
  if (!bs) return;
  if (bs->context) Finish(bs, 0);
  delete bs;
}

}  // namespace

namespace MxfTrackSink {

int Init(BufferStream* record, uint32_t buffer_size, bool copying, const MxfTrackInfo* track) {
  if (!record) return -1;
  auto* c = new (std::nothrow) Context;
  if (!c) return -1;
  try {
    c->buffer.reset(new uint8_t[buffer_size]);
    c->staging.resize(kStagingBytes);
  } catch (const std::bad_alloc&) {
    delete c;
    return -1;
  }
  const uint32_t kind = track ? track->format.kind : 0;
  const bool picture = kind >= 2 && kind <= 127;
  // Plain PCM needs no assembly: like pictures, its bytes are taken from the input window.
  c->copying = !(picture || kind == MXF_KIND_PCM) || (track && track->format.external) || copying;
  c->capacity = c->block = buffer_size;
  *record = BufferStream{Available, Reserve,      Commit, c->copying ? TransferCopy : TransferCount,
                         BlockSize, Control,      Split,  Finish,
                         Release,   {0, 0, 1, 0}, c};
  return 0;
}

BufferStream* Create(uint32_t buffer_size, bool copying, const MxfTrackInfo* track) {
  auto* bs = new (std::nothrow) BufferStream{};
  if (!bs) return nullptr;
  if (Init(bs, buffer_size, copying, track) != 0) {
    delete bs;
    return nullptr;
  }
  return bs;
}

bool Counts(BufferStream* record) {
  Context* c = Ctx(record);
  return c && !c->copying;
}

bool Failed(BufferStream* record, const char** why) {
  Context* c = Ctx(record);
  if (!c || !c->error) return false;
  if (why) *why = c->error;
  return true;
}

// Hands out the staging area without copying and marks it consumed; the bytes must be used before
// the next unit overwrites them. A wrong n returns null and consumes nothing.
const uint8_t* TakeUnit(BufferStream* record, uint32_t n) {
  Context* c = Ctx(record);
  if (!c || c->assembled == 0 || n != c->assembled) return nullptr;
  c->assembled = 0;
  c->complete = false;
  return c->staging.data();
}

// The window is borrowed: it must be set to null before its memory goes away, or a peek would lend
// a stale pointer.
void SetWindow(BufferStream* record, const uint8_t* data, int64_t position, uint32_t bytes) {
  Context* c = Ctx(record);
  if (!c) return;
  c->window = data;
  c->window_position = position;
  c->window_bytes = data ? bytes : 0;
}

const uint8_t* Staging(BufferStream* record) {
  Context* c = Ctx(record);
  return c ? c->staging.data() : nullptr;
}

}  // namespace MxfTrackSink

}  // namespace mxfsplitter
}  // namespace veltrane
