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
};

class FileSource : public ByteSource {
 public:
  ~FileSource() override;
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

}  // namespace mxfdemux
