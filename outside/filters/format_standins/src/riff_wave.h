// A RIFF WAVE file written front to back: the header with the format chunk and an open data
// chunk, the data as it comes, then the pad byte and the RIFF and data sizes written back. A file
// whose RIFF size would pass 32 bits is refused before any byte of the offending block is written.
#pragma once

#include <win32/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace format_standins {

// Where the bytes go (a file; a counting sink in tests).
class IByteSink {
 public:
  virtual ~IByteSink() = default;
  virtual bool WriteAt(uint64_t position, const void* data, size_t size) = 0;
};

class CRiffWave {
 public:
  explicit CRiffWave(IByteSink* sink) : sink_(sink) {}
  // Writes the header; `format` is the WAVEFORMATEX (or WAVEFORMATEXTENSIBLE) of the data. Plain PCM
  // gets the 16-byte format chunk of the canonical header.
  HRESULT Begin(const BYTE* format, size_t format_size);
  // Appends data; past the 32-bit limit: HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), nothing written.
  HRESULT Append(const BYTE* data, size_t size);
  // The pad byte of an odd data size, then both sizes; once.
  HRESULT Finish();

  uint64_t data_size() const { return data_size_; }
  uint64_t header_size() const { return data_start_; }
  bool finished() const { return finished_; }

  static constexpr uint64_t kMaxRiffSize = 0xFFFFFFFFull;

 private:
  uint64_t RiffSize(uint64_t data) const { return 4 + (8 + fmt_size_) + 8 + data + (data & 1); }
  IByteSink* sink_;
  uint64_t fmt_size_ = 0;
  uint64_t data_start_ = 0;
  uint64_t data_size_ = 0;
  bool begun_ = false;
  bool finished_ = false;
};

}  // namespace format_standins
