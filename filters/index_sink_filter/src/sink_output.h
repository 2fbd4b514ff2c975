// The sink's media output: the write modes, splitting into numbered files by size or time, the file
// limit and the byte statistics. Every failure is reported to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace index_sink {

enum class WriteMode { Null = 0, Overwrite = 1, Append = 2, OverwriteNoBuffering = 3 };
enum class CropMode { None = 0, BySize = 1, ByTime = 2 };

struct OutputSettings {
  std::string file_name;
  WriteMode mode = WriteMode::Overwrite;
  CropMode crop_mode = CropMode::None;
  uint32_t crop_size = 0;   // KiB (by size) or milliseconds (by time)
  uint32_t file_limit = 0;  // 0: no limit; else at most this many files
};

// "%s%06d%s" of the name without extension, the number and the extension (the extension starts at the
// last '.' after the last '\' or '/', not at the first character).
std::string MakeSplitFileName(const std::string& file_name, int number);
// The index file's name: the media name with its extension replaced by "." + extension.
std::string MakeIndexFileName(const std::string& media_name, const std::string& extension);

class SinkOutput {
 public:
  SinkOutput() = default;
  SinkOutput(const SinkOutput&) = delete;
  SinkOutput& operator=(const SinkOutput&) = delete;
  ~SinkOutput() { Close(); }

  // Opens the first file; 0 or an errno value.
  int Open(const OutputSettings& s);
  // Writes one block at sample time `time` (100 ns), splitting first when the settings say so.
  // 0, or the errno value of a failed open or write (the bytes are then not counted).
  int Write(const uint8_t* data, uint64_t length, int64_t time);
  // Writes what is held for whole sectors and closes; 0 or an errno value.
  int Close();

  const std::string& CurrentFileName() const { return current_; }
  uint64_t FileBytes() const { return file_bytes_; }
  uint64_t TotalBytes() const { return total_bytes_; }
  int FilesOpened() const { return files_opened_; }
  bool LimitReached() const { return limit_reached_; }

 private:
  int OpenFile(const std::string& name);
  int CloseFile();
  int WriteRaw(const uint8_t* data, uint64_t length);
  int StartNextFile(int64_t time);

  OutputSettings s_;
  std::string current_;
  int fd_ = -1;
  bool direct_ = false;
  size_t sector_ = 4096;
  uint8_t* stage_ = nullptr;  // aligned staging for unbuffered writes
  size_t staged_ = 0;
  uint64_t file_bytes_ = 0;
  uint64_t total_bytes_ = 0;
  int64_t file_start_time_ = 0;
  bool have_start_time_ = false;
  int split_number_ = 0;
  int files_opened_ = 0;
  bool limit_reached_ = false;
};

}  // namespace index_sink
