/*
 * Forwards the data calls to the inner stream unchanged and holds the file corrections back until
 * Finish, which opens the output by name on a descriptor of its own. The inner stream's bytes must
 * therefore already be in that file when Finish runs. Patches are written before the insertion, so
 * their offsets refer to the layout as it was streamed, not to the rearranged one. Finish frees
 * the context and Release the record; the inner stream stays the caller's and is neither finished
 * nor released here.
 */
#include "file_fixup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

FileFixupContext* Ctx(BufferStream* bs) { return static_cast<FileFixupContext*>(bs->context); }
BufferStream* Inner(BufferStream* bs) { return Ctx(bs)->inner; }

uint32_t Available(BufferStream* bs) { return Inner(bs)->available(Inner(bs)); }
uint8_t* Reserve(BufferStream* bs, uint32_t n) { return Inner(bs)->reserve(Inner(bs), n); }
uint32_t Commit(BufferStream* bs, uint32_t n) { return Inner(bs)->commit(Inner(bs), n); }
uint32_t Transfer(BufferStream* bs, uint8_t* p, uint32_t n) { return Inner(bs)->transfer(Inner(bs), p, n); }
uint32_t BlockSize(BufferStream* bs) { return Inner(bs)->block_size(Inner(bs)); }
// The inner stream may leave its split slot empty, which reads as 0.
int32_t Split(BufferStream* bs) {
  BufferStream* in = Inner(bs);
  return in->split ? in->split(in) : 0;
}

// Answers 0 on every path, even when a patch is refused or the inner stream returns something
// else, so the result tells the engine nothing about success.
int32_t Control(BufferStream* bs, uint32_t sub_id, uint32_t id, void* data, uint32_t size) {
  FileFixupContext* c = Ctx(bs);
  if (id == STREAM_CTRL_PATCH) {
    if (size != sizeof(stream_patch_info) || !data) return 0;
    const auto* rec = static_cast<const stream_patch_info*>(data);
    auto* p = static_cast<FixupPatch*>(std::calloc(1, sizeof(FixupPatch)));
    // The bytes are copied because they are written only at finish, when the engine may have
    // reused its buffer. Asking for at least one byte lets a null result mean lack of memory, even
    // for an empty patch.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(rec->size ? rec->size : 1));
    if (!p || !copy || (rec->size && !rec->data)) {
      std::free(p);
      std::free(copy);
      return 0;
    }
    if (rec->size) std::memcpy(copy, rec->data, rec->size);
    p->offset = static_cast<uint64_t>(rec->offset);
    p->data = copy;
    p->size = rec->size;
    // Appending keeps arrival order, which decides overlaps: 300 bytes at 500 followed by 50 bytes
    // at 600 leave the second patch in 600 to 649.
    if (c->last)
      c->last->next = p;
    else
      c->first = p;
    c->last = p;
    return 0;
  }
  if (id == STREAM_CTRL_INSERT_FRONT) {
    // The last triple's unused word may be left out; a shorter record asks for nothing.
    c->insert = stream_insert_info{};
    // 64 bytes reach the end of the body's length and count as a request; 63 do not, and they also
    // cancel an earlier request.
    c->has_insert = data && size >= offsetof(stream_insert_info, body.unused);
    if (c->has_insert) std::memcpy(&c->insert, data, std::min<size_t>(size, sizeof(c->insert)));
    return 0;
  }
  BufferStream* in = c->inner;
  if (in && in->control) in->control(in, sub_id, id, data, size);
  return 0;
}

std::string Utf8(const char16_t* s) {
  std::string out;
  for (size_t i = 0; s[i]; ++i) {
    uint32_t c = s[i];
    // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, four bytes in UTF-8. Reading s[i + 1] stays inside the string, as it is at worst
    // the terminator. An unpaired surrogate falls through to the three-byte form.
    if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Without O_CREAT a missing file is an error rather than a new empty one; an unset name also gives
// -1, and the callers then leave the disk alone.
int OpenFile(const FileFixupContext* c) {
  if (!c->file_name[0]) return -1;
  return ::open(Utf8(c->file_name).c_str(), O_RDWR | O_CLOEXEC);
}

// Repeats after short writes. A range past the end of the file extends it, so a patch may append.
bool WriteAll(int fd, const uint8_t* p, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, static_cast<off_t>(at));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return true;
}

// Needs all n bytes: reaching the end of the file early counts as failure, just like a read error.
bool ReadAll(int fd, uint8_t* p, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, static_cast<off_t>(at));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

int ApplyPatches(FileFixupContext* c) {
  int fd = OpenFile(c);
  if (fd < 0) return 1;
  for (FixupPatch* p = c->first; p; p = p->next) {
    if (!WriteAll(fd, p->data, p->size, p->offset)) {
      ::close(fd);
      return 1;
    }
  }
  ::close(fd);
  return 0;
}

// Moves the body up behind the block and puts the block at the header's end.
int Insert(FileFixupContext* c) {
  const stream_insert_info& rec = c->insert;
  const uint64_t H = static_cast<uint64_t>(rec.header.length), S = static_cast<uint64_t>(rec.block.offset),
                 D = static_cast<uint64_t>(rec.block.length), B = static_cast<uint64_t>(rec.body.offset),
                 L = static_cast<uint64_t>(rec.body.length);
  // T is the length of header, block and body together. With H 100, L 150 and D 50, the block at
  // 250 goes to 100, the body at 100 goes to 150, and T is 300.
  uint64_t T = H + D + L;
  uint32_t d = static_cast<uint32_t>(D);
  int fd = OpenFile(c);
  if (fd < 0) return 1;
  int result = 0;
  uint8_t* block = static_cast<uint8_t*>(std::malloc(d ? d : 1));
  uint8_t* move = nullptr;
  if (!block) {
    result = 1;
  } else if (T <= 5120) {
    // Small file: both parts fit in memory.
    move = static_cast<uint8_t*>(std::malloc(L ? L : 1));
    // Both parts are read before either is written, because each destination may cover the other
    // part's source.
    if (!move || !ReadAll(fd, move, L, B) || !ReadAll(fd, block, d, S) || !WriteAll(fd, block, d, H) ||
        !WriteAll(fd, move, L, H + d))
      result = 1;
  } else {
    const uint64_t kPiece = 1 << 20;
    move = static_cast<uint8_t*>(std::calloc(kPiece, 1));
    // The block has to be in memory first, since the first body piece written lands on its old
    // place.
    if (!move || !ReadAll(fd, block, d, S)) {
      result = 1;
    } else {
      // The distance that puts the body's end at T. For H 40, a 2 MiB body and a 5000-byte block,
      // S is 2097192, T is 2102192 and the shift 5000.
      uint64_t shift = T - S;
      uint64_t top = S;
      bool first = true;
      // Works from the body's end downwards: the body moves up, so going upwards would overwrite
      // bytes not yet read. In the example the piece at 1048616 goes to 1053616, then the one at
      // 40 goes to 5040.
      while (top > B && result == 0) {
        uint64_t len = top - B > kPiece ? kPiece : top - B;
        if (first || len < kPiece || top - B == len) std::memset(move, 0, kPiece);
        first = false;
        uint64_t from = top - len;
        if (!ReadAll(fd, move, len, from) || !WriteAll(fd, move, len, from + shift)) result = 1;
        top = from;
      }
      // The block comes last because its new place is the body's old start, which is free only
      // once the body has moved.
      if (result == 0 && !WriteAll(fd, block, d, H)) result = 1;
    }
  }
  std::free(block);
  std::free(move);
  ::close(fd);
  return result;
}

void FreePatches(FileFixupContext* c) {
  while (c->first) {
    FixupPatch* p = c->first;
    c->first = p->next;
    std::free(p->data);
    std::free(p);
  }
  c->last = nullptr;
}

// An abort drops the patches unwritten but does not stop the insertion. The context is gone
// afterwards, so a second call does nothing and no data or control call may follow.
void Finish(BufferStream* bs, int32_t abort) {
  FileFixupContext* c = Ctx(bs);
  if (!c) return;
  if (c->first) {
    if (!abort) ApplyPatches(c);
    FreePatches(c);
  }
  if (c->has_insert) {
    Insert(c);
    c->has_insert = false;
  }
  std::free(c);
  bs->context = nullptr;
}

// Releasing a stream that was not finished finishes it without abort, so queued patches still
// reach the file.
void Release(BufferStream* bs) {
  if (bs->context) Finish(bs, 0);
  std::free(bs);
}

}  // namespace

// Zeroed memory gives an empty queue, no insertion and an empty file name.
BufferStream* file_fixup_create(BufferStream* inner) {
  auto* bs = static_cast<BufferStream*>(std::calloc(1, sizeof(BufferStream)));
  auto* c = static_cast<FileFixupContext*>(std::calloc(1, sizeof(FileFixupContext)));
  if (!bs || !c) {
    std::free(bs);
    std::free(c);
    return nullptr;
  }
  c->inner = inner;
  bs->available = Available;
  bs->reserve = Reserve;
  bs->commit = Commit;
  bs->transfer = Transfer;
  bs->block_size = BlockSize;
  bs->control = Control;
  bs->split = Split;
  bs->finish = Finish;
  bs->release = Release;
  bs->context = c;
  return bs;
}

const FixupPatch* file_fixup_first_patch(BufferStream* bs) {
  return bs && bs->context ? Ctx(bs)->first : nullptr;
}

void file_fixup_drop_first_patch(BufferStream* bs) {
  if (!bs || !bs->context) return;
  FileFixupContext* c = Ctx(bs);
  FixupPatch* p = c->first;
  if (!p) return;
  c->first = p->next;
  if (!c->first) c->last = nullptr;
  std::free(p->data);
  std::free(p);
}

bool file_fixup_set_file_name(BufferStream* bs, const char16_t* name) {
  if (!bs || !bs->context || !name) return false;
  size_t n = 0;
  while (name[n]) ++n;
  // The terminator needs a unit too, so 32767 units is the longest name that fits.
  if (n >= 32768) return false;
  std::memcpy(Ctx(bs)->file_name, name, (n + 1) * sizeof(char16_t));
  return true;
}
