/*
 * Reads bytes at given file positions, either from a file descriptor or through the host's seek
 * and read callbacks. In both sources a successful Read may return fewer bytes than asked, which
 * means the end of the data. Lists of pieces go through an io_uring ring when the source has a
 * descriptor and the list is long enough, and otherwise piece by piece through the source. Pieces
 * that the ring leaves short or failed are read again by the source. The ring is set up at most
 * once per reader, and after a failure the reader carries on without it.
 */
#include "byte_source.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mxfdemux {

// Turns a short read into a failure, for callers that cannot use part of the bytes.
bool ByteSource::ReadExact(int64_t pos, uint8_t* buf, size_t n) {
  size_t got = 0;
  return Read(pos, buf, n, &got) && got == n;
}

FileSource::~FileSource() {
  if (fd_ >= 0) close(fd_);
}

bool FileSource::Open(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st {};
  // Opening a directory read-only succeeds on Linux, so the type is checked here rather than at
  // the first read.
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd_);
    fd_ = -1;
    // Set after close, which may itself change errno.
    errno = EISDIR;
    return false;
  }
  return true;
}

// Asks the system each time, so a file that grows is seen at its new length. A source that is not
// open has length 0.
int64_t FileSource::Length() {
  struct stat st {};
  return fd_ >= 0 && fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool FileSource::Read(int64_t pos, uint8_t* buf, size_t n, size_t* got) {
  *got = 0;
  if (pos < 0) return false;
  while (*got < n) {
    // pread takes the position as an argument and leaves the descriptor's own offset alone. It may
    // return less than asked, so the loop goes on until n bytes or the end of the file.
    ssize_t r = pread(fd_, buf + *got, n - *got, pos + static_cast<int64_t>(*got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

bool CallbackSource::Read(int64_t pos, uint8_t* buf, size_t n, size_t* got) {
  *got = 0;
  if (pos < 0 || !seek_ || !read_) return false;
  // Never ask past the end: the host's reader reports a short read as the end of the file.
  if (pos >= length_) return true;
  // With a length of 1000, a request for 500 bytes at 900 becomes 100.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - pos));
  while (*got < n) {
    const int64_t at = pos + static_cast<int64_t>(*got);
    // Seeks before every read, so the result does not depend on where the host's reader was left.
    // The position travels in two halves: 4294967301 goes out as low 5 and high 1.
    seek_(host_, nullptr, static_cast<uint32_t>(at), static_cast<uint32_t>(static_cast<uint64_t>(at) >> 32));
    // The cap keeps the byte count within the signed 32-bit result of the callback.
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(n - *got, 1u << 30));
    const int32_t r = read_(host_, nullptr, buf + *got, want);
    if (r < 0) return false;
    if (r == 0) break;
    *got += std::min<size_t>(static_cast<size_t>(r), want);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Batches

namespace {

constexpr uint32_t kRingEntries = 128;

// The ring indices are plain integers in memory shared with the kernel. Acquire makes the entries
// behind an index visible before they are read; release publishes our writes before the index
// moves.
uint32_t LoadAcquire(uint32_t* p) { return std::atomic_ref<uint32_t>(*p).load(std::memory_order_acquire); }
void StoreRelease(uint32_t* p, uint32_t v) {
  std::atomic_ref<uint32_t>(*p).store(v, std::memory_order_release);
}

}  // namespace

// The descriptor is taken once, here, so the source has to be open already for the ring to be
// used.
BatchReader::BatchReader(ByteSource* src) : src_(src), fd_(src ? src->fd() : -1) {}

void BatchReader::SetUpRing() {
  // Marked before anything can fail, so an unsuccessful setup is not tried again on each batch.
  ring_tried_ = true;
#if defined(__NR_io_uring_setup) && defined(__NR_io_uring_enter)
  if (fd_ < 0) return;
  io_uring_params p{};
  const long fd = syscall(__NR_io_uring_setup, kRingEntries, &p);
  if (fd < 0) return;  // no io_uring here (old kernel, seccomp, disabled): piece by piece
  ring_ = static_cast<int>(fd);
  entries_ = p.sq_entries;
  // Each ring ends with its array, so the array's offset plus its length is the size to map. For
  // 128 entries the submission indices take the last 512 bytes.
  sq_map_size_ = p.sq_off.array + p.sq_entries * sizeof(uint32_t);
  cq_map_size_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  // Newer kernels put both rings into one mapping, which must be large enough for the bigger of
  // the two.
  if (single) sq_map_size_ = cq_map_size_ = std::max(sq_map_size_, cq_map_size_);
  // The rings the kernel shares with us (no file's bytes are mapped).
  sq_map_ = mmap(nullptr, sq_map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_,
                 IORING_OFF_SQ_RING);
  if (sq_map_ == MAP_FAILED) {
    // CloseRing unmaps whatever is not null, and MAP_FAILED is not null, so it has to be cleared
    // first.
    sq_map_ = nullptr;
    CloseRing();
    return;
  }
  if (single) {
    cq_map_ = sq_map_;
  } else {
    cq_map_ = mmap(nullptr, cq_map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_,
                   IORING_OFF_CQ_RING);
    if (cq_map_ == MAP_FAILED) {
      cq_map_ = nullptr;
      CloseRing();
      return;
    }
  }
  sqes_size_ = p.sq_entries * sizeof(io_uring_sqe);
  sqes_ =
      mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_, IORING_OFF_SQES);
  if (sqes_ == MAP_FAILED) {
    sqes_ = nullptr;
    CloseRing();
    return;
  }
  auto* sq = static_cast<uint8_t*>(sq_map_);
  auto* cq = static_cast<uint8_t*>(cq_map_);
  sq_tail_ = reinterpret_cast<uint32_t*>(sq + p.sq_off.tail);
  sq_mask_ = reinterpret_cast<uint32_t*>(sq + p.sq_off.ring_mask);
  sq_array_ = reinterpret_cast<uint32_t*>(sq + p.sq_off.array);
  cq_head_ = reinterpret_cast<uint32_t*>(cq + p.cq_off.head);
  cq_tail_ = reinterpret_cast<uint32_t*>(cq + p.cq_off.tail);
  cq_mask_ = reinterpret_cast<uint32_t*>(cq + p.cq_off.ring_mask);
  cqes_ = cq + p.cq_off.cqes;
#endif
}

BatchReader::~BatchReader() { CloseRing(); }

// Copes with a half-built ring and with repeated calls. A shared mapping is unmapped once. The
// index pointers are left dangling, and a negative ring_ is what keeps Read from using them.
void BatchReader::CloseRing() {
  if (sqes_) munmap(sqes_, sqes_size_);
  if (cq_map_ && cq_map_ != sq_map_) munmap(cq_map_, cq_map_size_);
  if (sq_map_) munmap(sq_map_, sq_map_size_);
  sqes_ = cq_map_ = sq_map_ = nullptr;
  if (ring_ >= 0) close(ring_);
  ring_ = -1;
}

// Handles the first min(count, entries_) pieces. True means each of them has its final result,
// which may be a failure; false means the caller must read them another way.
bool BatchReader::RingRead(PieceRead* pieces, size_t count) {
#if defined(__NR_io_uring_setup) && defined(__NR_io_uring_enter)
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, entries_));
  const uint32_t tail = *sq_tail_;
  const uint32_t mask = *sq_mask_;
  auto* sqes = static_cast<io_uring_sqe*>(sqes_);
  for (uint32_t i = 0; i < n; ++i) {
    // The tail counts on without being reset, and the mask turns it into a slot: with mask 127,
    // tail 126 and i 3 give slot 1.
    const uint32_t slot = (tail + i) & mask;
    io_uring_sqe& e = sqes[slot];
    std::memset(&e, 0, sizeof(e));
    // An offset of -1 would read at the file position: a negative one is left to the source.
    e.opcode = pieces[i].pos >= 0 && pieces[i].n > 0 ? IORING_OP_READ : IORING_OP_NOP;
    e.fd = fd_;
    e.off = static_cast<uint64_t>(pieces[i].pos);
    e.addr = reinterpret_cast<uint64_t>(pieces[i].buf);
    e.len = static_cast<uint32_t>(std::min<size_t>(pieces[i].n, 1u << 30));
    // Completions may arrive in any order; this number leads back to the piece.
    e.user_data = i;
    sq_array_[slot] = slot;
    pieces[i].got = 0;
    pieces[i].ok = false;
  }
  // The entries must be complete before the kernel can see the new tail.
  StoreRelease(sq_tail_, tail + n);
  long submitted;
  do {
    submitted = syscall(__NR_io_uring_enter, ring_, n, n, IORING_ENTER_GETEVENTS, nullptr, 0);
  } while (submitted < 0 && errno == EINTR);
  if (submitted <= 0) {
    // Nothing was taken: the ring is left as it is and not used again.
    CloseRing();
    return false;
  }
  // Every piece taken must complete before its buffer is given back; a wait cut short waits again.
  std::vector<bool> done(n, false);
  uint32_t reaped = 0;
  auto* cqes = static_cast<io_uring_cqe*>(cqes_);
  while (reaped < static_cast<uint32_t>(submitted)) {
    uint32_t head = *cq_head_;
    const uint32_t ctail = LoadAcquire(cq_tail_);
    for (; head != ctail; ++head) {
      const io_uring_cqe& c = cqes[head & *cq_mask_];
      const uint64_t i = c.user_data;
      // Counts each piece once, so the loop cannot end while another one is still in flight.
      if (i < n && !done[i]) {
        done[i] = true;
        ++reaped;
        // A no-op also completes with result 0, which would pass for a full read of an empty
        // piece, so the opcode is checked. Reads cut at the 1 GiB cap fail the length test and go
        // to the source.
        if (sqes[(tail + i) & mask].opcode == IORING_OP_READ && c.res >= 0 &&
            static_cast<size_t>(c.res) == pieces[i].n) {
          pieces[i].got = pieces[i].n;
          pieces[i].ok = true;
        }
      }
    }
    // Gives the slots back to the kernel, so it comes after their contents have been read.
    StoreRelease(cq_head_, head);
    if (reaped < static_cast<uint32_t>(submitted)) {
      const long r = syscall(__NR_io_uring_enter, ring_, 0, static_cast<uint32_t>(submitted) - reaped,
                             IORING_ENTER_GETEVENTS, nullptr, 0);
      // The kernel owns the buffers of the pieces in flight: returning without them is no option.
      if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) std::abort();
    }
  }
  // Short, failed and pieces never taken: read by the source, as Read would.
  for (uint32_t i = 0; i < n; ++i)
    if (!pieces[i].ok) pieces[i].ok = src_->Read(pieces[i].pos, pieces[i].buf, pieces[i].n, &pieces[i].got);
  // A later call would submit these old entries, whose buffers the caller may have released by
  // then.
  if (static_cast<uint32_t>(submitted) < n) CloseRing();  // the untaken entries stay in the ring
  return true;
#else
  (void)pieces;
  (void)count;
  return false;
#endif
}

void BatchReader::Read(PieceRead* pieces, size_t count) {
  if (!ring_tried_ && fd_ >= 0 && count >= kRingMinPieces) SetUpRing();
  size_t at = 0;
  while (at < count && ring_ >= 0) {
    if (!RingRead(pieces + at, count - at)) break;
    // Relies on entries_ keeping its value after CloseRing, since RingRead may close the ring and
    // still return true. With 128 entries, 300 pieces go in rounds of 128, 128 and 44.
    at += std::min<size_t>(count - at, entries_);
  }
  // Takes up whatever the ring did not handle, which is the whole list when there is no ring.
  for (; at < count; ++at) {
    PieceRead& p = pieces[at];
    p.ok = src_->Read(p.pos, p.buf, p.n, &p.got);
  }
}

}  // namespace mxfdemux
