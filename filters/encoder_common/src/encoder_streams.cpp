/*
 * Implements two kinds of BufferStream, a record of function pointers with a context behind it.
 * The deliver stream gathers encoded bytes in a buffer from IBufferDeliver: the writer reserves,
 * fills and commits, and the unit-complete control hands the buffer on together with the side
 * records kept so far. The multi-pass stream works through control calls that open, read, write
 * and delete up to eight numbered side files. BufferStream_Close runs finish and then release, so
 * each release function must cope with a finish that has already run.
 */
#include "encoder_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// ---- deliver buffer ----

struct DeliverContext {
  // Borrowed: the stream takes no reference, so the deliverer has to outlive it.
  IBufferDeliver* deliver;
  // Null between units; DbReserve fetches a buffer when the next bytes are about to come.
  uint8_t* buffer;
  uint32_t used;
  // Holds the block size given at creation until the first buffer arrives, then the size of the
  // latest buffer.
  uint32_t size;
  // This record and the picture statistics are not cleared after a unit, so a unit without new
  // ones is delivered with the previous values.
  FrameInfo frame_info;
  picture_stats_info picture_stats;
  uint8_t picture_start[24];
  DeliverUnitRecord mode;
};

DeliverContext* Ctx(BufferStream* bs) { return bs ? static_cast<DeliverContext*>(bs->context) : nullptr; }

uint32_t DbAvailable(BufferStream* bs) {
  DeliverContext* c = Ctx(bs);
  return c ? c->size - c->used : 0;
}

// Reserving does not move the write position, only DbCommit does, so two reserves in a row give
// the same address. A unit has to fit into one buffer: with 60 of 64 bytes used, a request for 5
// gives null and the 60 bytes stay pending.
uint8_t* DbReserve(BufferStream* bs, uint32_t n) {
  DeliverContext* c = Ctx(bs);
  if (!c) return nullptr;
  if (!c->buffer) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (FAILED(c->deliver->GetBuffer(&data, &size)) || !data) {
      c->buffer = nullptr;
    } else {
      c->buffer = data;
      c->size = size;
    }
    c->used = 0;
  }
  if (c->buffer && c->size - c->used >= n) return c->buffer + c->used;
  return nullptr;
}

uint32_t DbCommit(BufferStream* bs, uint32_t n) {
  DeliverContext* c = Ctx(bs);
  if (!c) return 0;
  // Never count more than the held sample can hold.
  if (!c->buffer || n > c->size - c->used) return 0;
  c->used += n;
  return n;
}

uint32_t DbTransfer(BufferStream*, uint8_t*, uint32_t) { return 0; }

uint32_t DbBlockSize(BufferStream* bs) {
  DeliverContext* c = Ctx(bs);
  return c ? c->size : 0;
}

// Answers 0 in every case, so a caller cannot tell from the result that a record was too short or
// an id was ignored.
int32_t DbControl(BufferStream* bs, uint32_t, uint32_t id, void* data, uint32_t size) {
  DeliverContext* c = Ctx(bs);
  if (!c) return 0;
  switch (id) {
    case STREAM_CTRL_UNIT_TIMES:
      if (data && size >= sizeof(FrameInfo)) std::memcpy(&c->frame_info, data, sizeof(FrameInfo));
      break;
    case STREAM_CTRL_PICTURE_STATS:
      if (data && size >= sizeof(c->picture_stats))
        std::memcpy(&c->picture_stats, data, sizeof(c->picture_stats));
      break;
    case STREAM_CTRL_PICTURE_START:
      if (c->mode == DELIVER_UNIT_PICTURE_START && data && size >= sizeof(c->picture_start))
        std::memcpy(c->picture_start, data, sizeof(c->picture_start));
      break;
    case STREAM_CTRL_UNIT_COMPLETE:
      // Without committed bytes nothing is delivered, and a buffer already reserved is kept for
      // the next unit.
      if (c->buffer && c->used) {
        const void* unit =
            c->mode == DELIVER_UNIT_PICTURE_START ? static_cast<const void*>(c->picture_start) : data;
        c->deliver->Deliver(c->buffer, static_cast<int32_t>(c->used), &c->frame_info, &c->picture_stats,
                            unit);
        // The buffer is given up after delivery; clearing the pointer makes the next reserve ask
        // for a new one.
        c->buffer = nullptr;
        c->used = 0;
      }
      break;
    default:
      break;
  }
  return 0;
}

int32_t DbSplit(BufferStream*) { return 0; }

// Calls Deliver even when nothing is pending, then possibly with a null buffer and length 0. The
// cleared context pointer makes a second finish do nothing and tells DbRelease that the work is
// done.
void DbFinish(BufferStream* bs, int32_t) {
  DeliverContext* c = Ctx(bs);
  if (!c) return;
  const void* unit =
      c->mode == DELIVER_UNIT_PICTURE_START ? static_cast<const void*>(c->picture_start) : nullptr;
  c->deliver->Deliver(c->buffer, static_cast<int32_t>(c->used), &c->frame_info, &c->picture_stats, unit);
  delete c;
  bs->context = nullptr;
}

void DbRelease(BufferStream* bs) {
  if (!bs) return;
  if (bs->context) DbFinish(bs, 0);
  delete bs;
}

// ---- multi-pass side files ----

constexpr int kSideFiles = 8;

// Lies in the same allocation as its BufferStream and is freed with it.
struct MultipassContext {
  BufferStream* inner;
  FILE* files[kSideFiles];
  char base_name[256];
  // One flag for the whole stream: it covers all eight names, also those this stream did not open.
  int delete_on_close;
};

MultipassContext* Mp(BufferStream* bs) { return bs ? static_cast<MultipassContext*>(bs->context) : nullptr; }

// The longest base name has 255 characters; with ".md7" and the terminator that makes 260 bytes,
// which fits the callers' 300.
void SideName(const MultipassContext* c, uint32_t index, char* out, size_t n) {
  std::snprintf(out, n, "%s.md%u", c->base_name, index);
}

// A new file for writing: whatever has the name (an old file, or a link planted there) goes first,
// then the file is created exclusively, so the writes never land in someone else's file.
FILE* CreateSideFile(const char* name) {
  if (::unlink(name) != 0 && errno != ENOENT) return nullptr;
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "wb");
  // Once fdopen succeeds, fclose also closes the descriptor, so it is closed by hand only on
  // failure.
  if (!f) ::close(fd);
  return f;
}

// An existing regular file for reading, never through a link (a FIFO would block the engine).
FILE* OpenSideFile(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The test looks at the open descriptor and not at the name, so the file tested is the file
  // read. Non-blocking mode was needed only to get past the open and is switched off again here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "rb");
  if (!f) ::close(fd);
  return f;
}

void RemoveSideFile(const char* name) { ::unlink(name); }

int32_t MpControl(BufferStream* bs, uint32_t index, uint32_t id, void* data, uint32_t size) {
  MultipassContext* c = Mp(bs);
  if (!c) return -1;
  // The range test relies on the multi-pass ids being consecutive, with the open-write id first
  // and the size id last.
  const bool known = id >= STREAM_CTRL_MP_OPEN_WRITE && id <= STREAM_CTRL_MP_SIZE;
  if (!known) return c->inner && c->inner->control ? c->inner->control(c->inner, index, id, data, size) : -1;
  // Checked before the id is looked at, so even delete-on-close, which uses no index, is refused
  // for index 8.
  if (index >= kSideFiles) return -1;
  // A reference, so that opening and closing below change the slot in the context.
  FILE*& f = c->files[index];
  char name[300];
  switch (id) {
    case STREAM_CTRL_MP_OPEN_WRITE:
      if (f) return -1;
      SideName(c, index, name, sizeof(name));
      f = CreateSideFile(name);
      return f ? 0 : -1;
    case STREAM_CTRL_MP_OPEN_READ:
      if (f) return -1;
      SideName(c, index, name, sizeof(name));
      f = OpenSideFile(name);
      return f ? 0 : -1;
    case STREAM_CTRL_MP_CLOSE:
      if (f) {
        std::fclose(f);
        f = nullptr;
      }
      return 0;
    case STREAM_CTRL_MP_WRITE:
      if (!f || !data || size == 0) return -1;
      // The block counts as one item, so a partial transfer is a failure: reading 100 bytes when
      // 40 are left gives -1.
      return std::fwrite(data, size, 1, f) == 1 ? 0 : -1;
    case STREAM_CTRL_MP_READ:
      if (!f || !data || size == 0) return -1;
      return std::fread(data, size, 1, f) == 1 ? 0 : -1;
    case STREAM_CTRL_MP_REWIND:
      if (!f) return -1;
      std::rewind(f);
      return 0;
    case STREAM_CTRL_MP_DELETE:
      // An open file is not deleted. The result of the removal is ignored, so a name without a
      // file also counts as success.
      if (f) return -1;
      SideName(c, index, name, sizeof(name));
      RemoveSideFile(name);
      return 0;
    case STREAM_CTRL_MP_DELETE_ON_CLOSE:
      c->delete_on_close = 1;
      return 0;
    // Finds the length by seeking to the end, then returns to the old position so that the next
    // read continues where it was.
    case STREAM_CTRL_MP_SIZE: {
      if (!f || !data) return -1;
      const long pos = std::ftell(f);
      if (pos < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
      const long end = std::ftell(f);
      std::fseek(f, pos, SEEK_SET);
      if (end < 0) return -1;
      const uint32_t len = static_cast<uint32_t>(end);
      std::memcpy(data, &len, sizeof(len));
      return 0;
    }
    default:
      return -1;
  }
}

// Can run twice, as it does when finish is followed by release: closed slots are null, and
// removing an absent file changes nothing.
void MpCloseFiles(MultipassContext* c) {
  char name[300];
  for (uint32_t i = 0; i < kSideFiles; ++i) {
    if (c->files[i]) {
      std::fclose(c->files[i]);
      c->files[i] = nullptr;
    }
    if (c->delete_on_close) {
      SideName(c, i, name, sizeof(name));
      RemoveSideFile(name);
    }
  }
}

void MpFinish(BufferStream* bs, int32_t abort) {
  MultipassContext* c = Mp(bs);
  if (!c) return;
  MpCloseFiles(c);
  if (c->inner && c->inner->finish) c->inner->finish(c->inner, abort);
}

void MpRelease(BufferStream* bs) {
  MultipassContext* c = Mp(bs);
  if (!c) return;
  MpCloseFiles(c);
  if (c->inner && c->inner->release) c->inner->release(c->inner);
  // Frees the context as well, because both came from one calloc.
  std::free(bs);
}

}  // namespace

// Gives null without a deliverer or without memory. The block size only serves as the reported
// size until the first buffer comes; the printer is used only when the context cannot be
// allocated.
BufferStream* DeliverBufferStream_Create(IBufferDeliver* deliver, uint32_t block_size, uint32_t,
                                         deliver_printer_fn printer, DeliverUnitRecord mode) {
  if (!deliver) return nullptr;
  auto* bs = new (std::nothrow) BufferStream{};
  if (!bs) return nullptr;
  auto* c = new (std::nothrow) DeliverContext{};
  if (!c) {
    if (printer) printer("Unable to allocate memory for deliver buffer.");
    delete bs;
    return nullptr;
  }
  c->deliver = deliver;
  c->size = block_size;
  c->mode = mode;
  bs->available = DbAvailable;
  bs->reserve = DbReserve;
  bs->commit = DbCommit;
  bs->transfer = DbTransfer;
  bs->block_size = DbBlockSize;
  bs->control = DbControl;
  bs->split = DbSplit;
  bs->finish = DbFinish;
  bs->release = DbRelease;
  bs->context = c;
  return bs;
}

void BufferStream_Close(BufferStream** stream, int32_t abort) {
  if (!stream || !*stream) return;
  BufferStream* bs = *stream;
  // Finish goes first so that the caller's abort value reaches it. A deliver stream has then lost
  // its context and release only frees the record, while a multi-pass stream keeps its context for
  // release.
  if (bs->finish) bs->finish(bs, abort);
  if (bs->release) bs->release(bs);
  *stream = nullptr;
}

BufferStream* MultipassFileStream_Create(const char* base_name) {
  if (!base_name || !*base_name) return nullptr;
  const size_t len = std::strlen(base_name);
  if (len >= 256) return nullptr;
  // One allocation: the record, then its context.
  void* mem = std::calloc(1, sizeof(BufferStream) + sizeof(MultipassContext));
  if (!mem) return nullptr;
  auto* bs = static_cast<BufferStream*>(mem);
  auto* c = reinterpret_cast<MultipassContext*>(bs + 1);
  std::memcpy(c->base_name, base_name, len + 1);
  // The zeroed memory leaves the other function pointers null, so reserve or commit must not be
  // called on this stream.
  bs->control = MpControl;
  bs->finish = MpFinish;
  bs->release = MpRelease;
  bs->context = c;
  return bs;
}

// Must follow the same pattern as SideName, or callers would look for files under names the stream
// does not use.
void MultipassSideFileName(const char* base_name, int index, char* out, size_t out_size) {
  std::snprintf(out, out_size, "%s.md%d", base_name ? base_name : "", index);
}
