/*
 * Moves bytes from writer to reader through storage laid out as a margin followed by the ring,
 * which runs from margin to end_pos. A write position below the read position means the data
 * wraps; equal positions mean empty, so a wrapping writer stops one byte short. The margin lets
 * either side see a region crossing the end as one run, at the price of a copy. Nothing here
 * locks, so the caller must serialize both sides, and growth can move the storage, which
 * invalidates pointers from earlier reserve calls.
 */
#include "stream_pipe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Rings up to 1 MiB are allocated whole; larger ones start with 256 KiB and grow when more is in
// flight.
constexpr uint64_t kWholeRing = 1u << 20;
constexpr uint64_t kFirstRing = 1u << 18;

StreamRing* Ring(BufferStream* bs) { return static_cast<StreamPipe*>(bs->context)->ring; }

// Counts the whole gap, including the byte Writable holds back. A read position inside the margin
// leaves nothing free at the ring's start.
uint32_t FreeSpace(const StreamRing* r) {
  if (r->write_pos < r->read_pos) return r->read_pos - r->write_pos;
  return (r->end_pos - r->write_pos) + (r->read_pos > r->margin ? r->read_pos - r->margin : 0);
}

uint32_t Buffered(const StreamRing* r) {
  if (r->write_pos < r->read_pos) return (r->end_pos - r->read_pos) + (r->write_pos - r->margin);
  return r->write_pos - r->read_pos;
}

// What the ring can still take once grown to its capacity.
uint32_t WriterAvailable(BufferStream* bs) {
  const StreamRing* r = Ring(bs);
  return FreeSpace(r) + (r->capacity - r->end_pos);
}

// Grows the ring so that `need` bytes fit contiguously at the write position: buffered bytes that
// wrapped go behind the old end (they are then one run), and the storage at least doubles, capped
// at the capacity. False when nothing could be gained.
bool Grow(StreamRing* r, uint32_t need) {
  if (r->end_pos >= r->capacity) return false;
  const uint32_t wrapped = r->write_pos < r->read_pos ? r->write_pos - r->margin : 0;
  const uint64_t data_end =
      r->write_pos < r->read_pos ? static_cast<uint64_t>(r->end_pos) + wrapped : r->write_pos;
  // The extra byte keeps the write position off the read position. For an empty ring with margin
  // 65535 and end_pos 327679, a need of 300000 compares 365536 with 589823; the larger, rounded up
  // to a multiple of 64 KiB, is 589824.
  uint64_t want = std::max<uint64_t>(data_end + need + 1, 2ull * r->end_pos - r->margin);
  want = (want + 0xFFFF) & ~0xFFFFull;
  want = std::min<uint64_t>(want, r->capacity);
  if (want < data_end || want <= r->end_pos) return false;
  auto* grown = static_cast<uint8_t*>(std::realloc(r->buffer, want));
  if (!grown) return false;
  r->buffer = grown;
  if (wrapped) {
    std::memcpy(r->buffer + r->end_pos, r->buffer + r->margin, wrapped);
    r->write_pos = r->end_pos + wrapped;
  }
  r->end_pos = static_cast<uint32_t>(want);
  return true;
}

// Writable bytes now, without growing: the write position stops one short of the read position.
uint32_t Writable(const StreamRing* r) {
  if (r->write_pos < r->read_pos) return r->read_pos - r->write_pos - 1;
  return (r->end_pos - r->write_pos) + (r->read_pos > r->margin ? r->read_pos - r->margin - 1 : 0);
}

uint8_t* ReserveIn(StreamRing* r, uint32_t n) {
  uint32_t start;
  bool ok;
  if (r->write_pos < r->read_pos) {
    ok = n < r->read_pos - r->write_pos;
    start = r->write_pos;
  } else if (r->end_pos - r->write_pos >= n) {
    ok = true;
    start = r->write_pos;
  } else {
    // Crosses the end: the first t bytes go into the margin just before the ring's start.
    uint32_t t = r->end_pos - r->write_pos;
    uint32_t before = r->read_pos > r->margin ? r->read_pos - r->margin : 0;
    // A start in the margin needs t below its size, which also keeps that start above 0, the mark
    // of a failed reservation. With end_pos 165535, both positions at 155535 and n 30000, t is
    // 10000 and the reservation starts at 55535.
    ok = static_cast<uint64_t>(t) + before > n && t < r->margin;
    start = r->margin - t;
  }
  if (!ok) {
    r->reserved_pos = 0;
    return nullptr;
  }
  r->reserved_pos = start;
  return r->buffer + start;
}

uint8_t* WriterReserve(BufferStream* bs, uint32_t n) {
  StreamRing* r = Ring(bs);
  uint8_t* p = ReserveIn(r, n);
  if (!p && Grow(r, n)) p = ReserveIn(r, n);
  return p;
}

// Must follow a successful reserve, with n no larger than was reserved. A reservation made at the
// write position is already in place and only advances it.
uint32_t WriterCommit(BufferStream* bs, uint32_t n) {
  StreamRing* r = Ring(bs);
  if (r->reserved_pos == r->write_pos) {
    r->write_pos += n;
    return n;
  }
  // The reservation was made in the margin and the committed bytes reach the ring's start: the
  // head goes to the ring's end, the rest already lies right. In the example above 10000 bytes
  // move to 155535 and the write position becomes 85535.
  if (r->reserved_pos + n >= r->margin) {
    uint32_t head = r->margin - r->reserved_pos;
    std::memmove(r->buffer + r->write_pos, r->buffer + r->reserved_pos, head);
    r->write_pos = r->reserved_pos + n;
  } else {
    // A short commit stays before the end: 4000 of those 30000 bytes move to 155535, and the write
    // position becomes 159535 without wrapping.
    std::memmove(r->buffer + r->write_pos, r->buffer + r->reserved_pos, n);
    r->write_pos += n;
  }
  return n;
}

// Takes what fits and returns that count, so a caller must handle a partial write; a failed growth
// just means less fits.
uint32_t WriterTransfer(BufferStream* bs, uint8_t* data, uint32_t n) {
  StreamRing* r = Ring(bs);
  if (Writable(r) < n) Grow(r, n);
  if (r->write_pos < r->read_pos) {
    uint32_t k = std::min(n, r->read_pos - r->write_pos - 1);
    std::memcpy(r->buffer + r->write_pos, data, k);
    r->write_pos += k;
    return k;
  }
  uint32_t first = std::min(n, r->end_pos - r->write_pos);
  std::memcpy(r->buffer + r->write_pos, data, first);
  r->write_pos += first;
  uint32_t rest = n - first;
  if (rest == 0 || r->read_pos <= r->margin) return first;
  // With 100000 ring bytes, both positions 60000 into the ring and 100000 bytes to write, 40000 go
  // before the end and 59999 after the wrap, 99999 in all.
  uint32_t second = std::min(rest, r->read_pos - r->margin - 1);
  std::memcpy(r->buffer + r->margin, data + first, second);
  r->write_pos = r->margin + second;
  return first + second;
}

uint32_t BlockSize(BufferStream* bs) { return Ring(bs)->margin; }

int32_t WriterControl(BufferStream* bs, uint32_t sub_id, uint32_t id, void* data, uint32_t size) {
  BufferStream* reader = &static_cast<StreamPipe*>(bs->context)->reader;
  if (!reader->control) return 0;
  return reader->control(reader, sub_id, id, data, size);
}

// Nothing is marked or freed at finish, so buffered bytes stay readable.
void Finish(BufferStream*, int32_t) {}

uint32_t ReaderAvailable(BufferStream* bs) { return Buffered(Ring(bs)); }

uint8_t* ReaderReserve(BufferStream* bs, uint32_t n) {
  StreamRing* r = Ring(bs);
  if (r->write_pos < r->read_pos) {
    uint32_t t = r->end_pos - r->read_pos;
    if (t >= n) return r->buffer + r->read_pos;
    // An end part longer than the margin cannot be moved in front of the start, so the request
    // fails even with enough bytes buffered: 80000 before the end and 50000 after it cannot give
    // 100000 in one run. Reading the end part first clears the way.
    if (t > r->margin) return nullptr;
    // Move the end part in front of the ring's start so that the buffered bytes are one run.
    std::memmove(r->buffer + (r->margin - t), r->buffer + r->read_pos, t);
    r->read_pos = r->margin - t;
  }
  if (Buffered(r) < n) return nullptr;
  return r->buffer + r->read_pos;
}

uint32_t ReaderCommit(BufferStream* bs, uint32_t n) {
  StreamRing* r = Ring(bs);
  n = std::min(n, Buffered(r));
  if (r->write_pos < r->read_pos) {
    uint32_t t = r->end_pos - r->read_pos;
    // Consuming past the end continues at the ring's start: with 10000 bytes before the end, a
    // commit of 30000 leaves the read position at margin + 20000.
    if (n > t) {
      r->read_pos = r->margin + (n - t);
      return n;
    }
  }
  r->read_pos += n;
  return n;
}

// All or nothing, unlike the writer's transfer: with fewer than n contiguous bytes it returns 0
// and consumes none.
uint32_t ReaderTransfer(BufferStream* bs, uint8_t* data, uint32_t n) {
  uint8_t* p = ReaderReserve(bs, n);
  if (!p) return 0;
  std::memcpy(data, p, n);
  ReaderCommit(bs, n);
  return n;
}

int32_t ReaderControl(BufferStream*, uint32_t, uint32_t, void*, uint32_t) { return 0; }

StreamPipe* Create(uint32_t n, uint32_t margin) {
  auto* pipe = static_cast<StreamPipe*>(std::calloc(1, sizeof(StreamPipe)));
  if (!pipe) return nullptr;
  auto* ring = static_cast<StreamRing*>(std::calloc(1, sizeof(StreamRing)));
  // Summed in 64 bits so that a total beyond the 32-bit positions is refused instead of wrapping
  // to a small buffer.
  uint64_t capacity = static_cast<uint64_t>(n) + margin;
  const uint64_t first = n <= kWholeRing ? capacity : static_cast<uint64_t>(margin) + kFirstRing;
  uint8_t* buffer =
      capacity <= 0xFFFFFFFFull ? static_cast<uint8_t*>(std::malloc(first ? first : 1)) : nullptr;
  if (!ring || !buffer) {
    std::free(buffer);
    std::free(ring);
    std::free(pipe);
    return nullptr;
  }
  ring->buffer = buffer;
  ring->capacity = static_cast<uint32_t>(capacity);
  ring->element_size = 1;
  ring->margin = margin;
  // Both positions start behind the margin, which makes the ring empty.
  ring->read_pos = ring->write_pos = margin;
  ring->end_pos = static_cast<uint32_t>(first);
  ring->reserved_pos = 0;
  pipe->ring = ring;

  BufferStream& w = pipe->writer;
  w.available = WriterAvailable;
  w.reserve = WriterReserve;
  w.commit = WriterCommit;
  w.transfer = WriterTransfer;
  w.block_size = BlockSize;
  w.control = WriterControl;
  w.finish = Finish;
  w.data[2] = 1;
  w.context = pipe;

  BufferStream& rd = pipe->reader;
  rd.available = ReaderAvailable;
  rd.reserve = ReaderReserve;
  rd.commit = ReaderCommit;
  rd.transfer = ReaderTransfer;
  rd.block_size = BlockSize;
  rd.control = ReaderControl;
  rd.finish = Finish;
  rd.context = pipe;
  return pipe;
}

}  // namespace

StreamPipe* stream_pipe_create(uint32_t n) {
  if (n < 0x10000) return nullptr;
  return Create(n, 0xFFFF);
}

StreamPipe* stream_pipe_create_block(uint32_t n, uint32_t block) {
  if (n < block) return nullptr;
  // Blocks of 0 and 1 both give no margin, and a block of 65536 gives the usual 65535.
  return Create(n, block ? block - 1 : 0);
}

// Both stream records live inside the pipe, so pointers to them end here as well.
void stream_pipe_destroy(StreamPipe* pipe) {
  if (!pipe) return;
  if (pipe->ring) std::free(pipe->ring->buffer);
  std::free(pipe->ring);
  std::free(pipe);
}
