// libFuzzer entry of the MXF engine's parser: the input is a whole file given through the host's
// reader callbacks; every track is enabled and read, then a few seeks are tried.
#include <mxf_demux/mxf_demux.h>

#include <cstring>
#include <vector>

namespace {

struct Memory {
  const uint8_t* data;
  size_t size;
  int64_t pos = 0;
};

int32_t Seek(void* host, void*, uint32_t low, uint32_t high) {
  // Joins the two halves: high 1 and low 5 give 4294967301. The position is stored unchecked, and
  // Read deals with one that is negative or past the end.
  static_cast<Memory*>(host)->pos = static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low);
  return 0;
}

int32_t Read(void* host, void*, uint8_t* buffer, uint32_t length) {
  auto* m = static_cast<Memory*>(host);
  if (m->pos < 0 || static_cast<size_t>(m->pos) >= m->size) return 0;
  // A request that crosses the end is cut short: 64 bytes asked at position 90 of 100 return 10,
  // and the next call returns 0.
  const size_t n = std::min<size_t>(length, m->size - static_cast<size_t>(m->pos));
  std::memcpy(buffer, m->data + m->pos, n);
  m->pos += static_cast<int64_t>(n);
  return static_cast<int32_t>(n);
}

// Receives the units of one track. `used` counts the bytes of the unit being written, while `sum`
// gathers what is read back and is not checked.
struct Sink {
  BufferStream bs{};
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
  uint32_t used = 0;
  uint64_t sum = 0;
};

Sink* Of(BufferStream* b) { return static_cast<Sink*>(b->context); }
uint32_t Available(BufferStream* b) { return static_cast<uint32_t>(Of(b)->buf.size()) - Of(b)->used; }
// Returns the write position without advancing it, so a second call before Commit gives the same
// address. Null means that the rest of the buffer is too small.
uint8_t* Reserve(BufferStream* b, uint32_t n) {
  Sink* s = Of(b);
  return n <= s->buf.size() - s->used ? s->buf.data() + s->used : nullptr;
}
// Does not check n: the caller must have reserved that much, or `used` would pass the buffer's
// size and the subtraction in Available would wrap.
uint32_t Commit(BufferStream* b, uint32_t n) {
  Of(b)->used += n;
  return n;
}
uint32_t Transfer(BufferStream* b, uint8_t* d, uint32_t n) {
  uint8_t* at = Reserve(b, n);
  if (!at) return 0;
  std::memcpy(at, d, n);
  return Commit(b, n);
}
uint32_t Block(BufferStream*) { return 65536; }
int32_t Control(BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t size) {
  Sink* s = Of(b);
  // The record is copied out before use, so the data pointer need not be aligned for it.
  if (id == STREAM_CTRL_MXF_UNIT_INFO && data && size == sizeof(MxfUnitInfo)) {
    MxfUnitInfo info;
    std::memcpy(&info, data, sizeof(info));
    // Touch every byte the engine says it wrote.
    for (uint32_t i = 0; i < info.size && i < s->used; ++i) s->sum += s->buf[i];
    // Each unit is written from the start of the buffer, so the space is given back once the unit
    // has been described. Without this the buffer would fill up after 1 MiB.
    s->used = 0;
  }
  return 0;
}
int32_t Split(BufferStream*) { return 0; }
void Finish(BufferStream*, int32_t) {}
void Release(BufferStream*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Memory m{data, size};
  MxfDemuxOpenSettings settings{};
  settings.version = 1;
  settings.seek = Seek;
  settings.read = Read;
  settings.host = &m;
  settings.available_length = static_cast<int64_t>(size);
  mxf_demux_engine* e = mxfInDemuxNew(nullptr, &m, &settings);
  if (!e) return 0;
  if (mxfInDemuxOpen(e, nullptr, "") == 0) {
    // The result of the call is not looked at; a record left unfilled stays zero and means no
    // tracks.
    MxfFileInfo info{};
    mxfInDemuxGetFileInfo(e, &info);
    // Sized once and not resized afterwards, because the streams bound below point into its
    // elements. Each sink holds a 1 MiB buffer.
    std::vector<Sink> sinks(info.track_count);
    mxf_demux_reader* r = mxfInDemuxNewReader(e, nullptr);
    for (uint32_t i = 0; i < info.track_count && r; ++i) {
      MxfTrackInfo t{};
      mxfInDemuxGetTrackInfo(e, &t, i);
      // The index entries must lie inside the file.
      for (uint32_t k = 0; k < t.format.index_entry_count && t.format.index_entries; ++k)
        if (t.format.index_entries[11 * k] == 0xEE) sinks[i].sum++;
      Sink& s = sinks[i];
      // The fields are given by position and must follow the order of BufferStream. The last is
      // the context from which Of finds the sink, so it has to be set before the track is enabled.
      s.bs = BufferStream{Available, Reserve, Commit,  Transfer,     Block, Control,
                          Split,     Finish,  Release, {0, 0, 1, 0}, &s};
      MxfTrackBinding b{i, &s.bs};
      mxfInDemuxEnableTrack(e, r, &b);
    }
    // Stops at the end of the essence or an error, and after 2000 units at the latest, which
    // bounds the time one input can take.
    for (int k = 0; r && k < 2000 && mxfInDemuxReadNext(e, r) > 0; ++k) {}
    // For 300 bytes these are 0, 100, 280 and 400. Inputs shorter than 20 bytes make the third one
    // negative, so that case is tried too.
    const int64_t positions[] = {0, static_cast<int64_t>(size / 3), static_cast<int64_t>(size) - 20,
                                 static_cast<int64_t>(size) + 100};
    for (int64_t p : positions) {
      if (!r) break;
      mxfInDemuxSeek(e, r, p);
      for (int k = 0; k < 50 && mxfInDemuxReadNext(e, r) > 0; ++k) {}
    }
    // The reader goes before the engine it belongs to. The sinks live until the end of this block
    // and so outlast both the reader and the close. An engine that failed to open is still freed
    // below.
    if (r) mxfInDemuxFreeReader(e, r);
    mxfInDemuxClose(e);
  }
  mxfInDemuxFree(e);
  return 0;
}
