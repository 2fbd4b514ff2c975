// Where the engine's bytes come from: its own file handle, or the host's reader callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mxf_demux/mxf_demux.h"

namespace mxfdemux {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The length now (a file may grow while it is read).
  virtual int64_t Length() = 0;
  // Reads up to n bytes at pos into buf; *got tells how many. False on a read failure.
  virtual bool Read(int64_t pos, uint8_t* buf, size_t n, size_t* got) = 0;
  // Reads exactly n bytes; false when they are not all there or a read failed.
  bool ReadExact(int64_t pos, uint8_t* buf, size_t n);
  // The file descriptor the bytes come from, or -1.
  virtual int fd() const { return -1; }
};

class FileSource : public ByteSource {
 public:
  ~FileSource() override;
  int fd() const override { return fd_; }
  // False with errno set when the file cannot be opened for reading.
  bool Open(const std::string& path);
  int64_t Length() override;
  bool Read(int64_t pos, uint8_t* buf, size_t n, size_t* got) override;

 private:
  int fd_ = -1;
};

// Reads through the host's seek and read callbacks; the length is the host's available length.
class CallbackSource : public ByteSource {
 public:
  CallbackSource(void* host, mxf_seek_fn seek, mxf_read_fn read, int64_t length)
      : host_(host), seek_(seek), read_(read), length_(length) {}
  int64_t Length() override { return length_; }
  bool Read(int64_t pos, uint8_t* buf, size_t n, size_t* got) override;

 private:
  void* host_;
  mxf_seek_fn seek_;
  mxf_read_fn read_;
  int64_t length_;
};

// One small read of a batch; when the batch is read, got and ok are as ByteSource::Read leaves them.
struct PieceRead {
  int64_t pos = 0;
  uint8_t* buf = nullptr;
  size_t n = 0;
  size_t got = 0;
  bool ok = false;
};

// Reads batches of small pieces of one source. For a file it hands each batch to the kernel in one
// io_uring call, where the kernel offers one: thousands of element keys at open would otherwise cost
// a system call each. Anything the ring does not read whole is read again by the source itself, and
// without a ring every piece is, so the bytes are always those of ByteSource::Read.
class BatchReader {
 public:
  // The ring is set up by the first batch large enough to pay for it.
  static constexpr size_t kRingMinPieces = 64;
  explicit BatchReader(ByteSource* src);
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;
  void Read(PieceRead* pieces, size_t count);
  // Whether the source is a file whose batches may go through a ring.
  bool by_file() const { return fd_ >= 0; }
  bool has_ring() const { return ring_ >= 0; }

 private:
  void SetUpRing();
  // Reads up to the ring's size of pieces; false when the ring failed before taking any of them.
  bool RingRead(PieceRead* pieces, size_t count);
  void CloseRing();

  ByteSource* src_;
  int fd_ = -1;
  bool ring_tried_ = false;
  int ring_ = -1;
  uint32_t entries_ = 0;
  void* sq_map_ = nullptr;
  size_t sq_map_size_ = 0;
  void* cq_map_ = nullptr;
  size_t cq_map_size_ = 0;
  void* sqes_ = nullptr;
  size_t sqes_size_ = 0;
  uint32_t* sq_tail_ = nullptr;
  uint32_t* sq_mask_ = nullptr;
  uint32_t* sq_array_ = nullptr;
  uint32_t* cq_head_ = nullptr;
  uint32_t* cq_tail_ = nullptr;
  uint32_t* cq_mask_ = nullptr;
  void* cqes_ = nullptr;
};

}  // namespace mxfdemux
