#include "sink_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace index_sink {

namespace {

// Position of the extension's '.', or npos.
size_t ExtensionDot(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  const size_t sep = name.find_last_of("\\/");
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  if (sep != std::string::npos && dot < sep) return std::string::npos;
  return dot;
}

int WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

std::string MakeSplitFileName(const std::string& file_name, int number) {
  if (number < 0) return file_name;
  const size_t dot = ExtensionDot(file_name);
  const std::string base = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : file_name.substr(dot);
  char num[16];
  snprintf(num, sizeof num, "%06d", number);
  return base + num + ext;
}

std::string MakeIndexFileName(const std::string& media_name, const std::string& extension) {
  const size_t dot = ExtensionDot(media_name);
  return (dot == std::string::npos ? media_name : media_name.substr(0, dot)) + "." + extension;
}

int SinkOutput::Open(const OutputSettings& s) {
  Close();
  s_ = s;
  file_bytes_ = total_bytes_ = 0;
  split_number_ = files_opened_ = 0;
  limit_reached_ = false;
  have_start_time_ = false;
  if (s_.mode != WriteMode::Null && s_.file_name.empty()) return ENOENT;
  return OpenFile(s_.file_name);
}

int SinkOutput::OpenFile(const std::string& name) {
  current_ = name;
  file_bytes_ = 0;
  if (s_.mode == WriteMode::Null) return 0;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= s_.mode == WriteMode::Append ? O_APPEND : O_TRUNC;
  direct_ = false;
  if (s_.mode == WriteMode::OverwriteNoBuffering) {
    // Unbuffered where the file system allows it; otherwise buffered writes flushed each time.
    fd_ = open(name.c_str(), flags | O_DIRECT, 0644);
    if (fd_ >= 0) direct_ = true;
    if (!stage_ && posix_memalign(reinterpret_cast<void**>(&stage_), 4096, 1 << 20) != 0) stage_ = nullptr;
    staged_ = 0;
  }
  if (fd_ < 0) fd_ = open(name.c_str(), flags, 0644);
  return fd_ < 0 ? errno : 0;
}

int SinkOutput::CloseFile() {
  if (fd_ < 0) return 0;
  int err = 0;
  if (direct_ && staged_ > 0) {
    // Whole sectors go out unbuffered; the tail through a buffered handle of the same file.
    const size_t whole = staged_ / sector_ * sector_;
    if (whole) err = WriteAll(fd_, stage_, whole);
    if (!err) {
      const int tail_fd = open(current_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (tail_fd < 0) {
        err = errno;
      } else {
        err = WriteAll(tail_fd, stage_ + whole, staged_ - whole);
        if (!err && fdatasync(tail_fd) != 0) err = errno;
        close(tail_fd);
      }
    }
    staged_ = 0;
  }
  if (close(fd_) != 0 && !err) err = errno;
  fd_ = -1;
  return err;
}

int SinkOutput::Close() {
  const int err = CloseFile();
  free(stage_);
  stage_ = nullptr;
  staged_ = 0;
  return err;
}

int SinkOutput::WriteRaw(const uint8_t* p, uint64_t n) {
  if (s_.mode == WriteMode::Null) return 0;
  if (fd_ < 0) return EBADF;
  if (!direct_) {
    const int err = WriteAll(fd_, p, n);
    if (!err && s_.mode == WriteMode::OverwriteNoBuffering && fdatasync(fd_) != 0) return errno;
    return err;
  }
  if (!stage_) return ENOMEM;
  const size_t cap = 1 << 20;
  while (n > 0) {
    const size_t c = n < cap - staged_ ? static_cast<size_t>(n) : cap - staged_;
    memcpy(stage_ + staged_, p, c);
    staged_ += c;
    p += c;
    n -= c;
    const size_t whole = staged_ / sector_ * sector_;
    if (staged_ == cap && whole) {
      if (int err = WriteAll(fd_, stage_, whole)) return err;
      memmove(stage_, stage_ + whole, staged_ - whole);
      staged_ -= whole;
    }
  }
  return 0;
}

int SinkOutput::StartNextFile(int64_t time) {
  if (int err = CloseFile()) return err;
  // The file being closed is never reopened: the next file always takes a new number.
  const std::string next = MakeSplitFileName(s_.file_name, split_number_);
  if (s_.file_limit != 0 && static_cast<uint32_t>(files_opened_) + 1 >= s_.file_limit) {
    limit_reached_ = true;
    return 0;
  }
  if (int err = OpenFile(next)) return err;
  ++files_opened_;
  ++split_number_;
  if (time != 0) file_start_time_ = time;
  return 0;
}

int SinkOutput::Write(const uint8_t* data, uint64_t length, int64_t time) {
  if (limit_reached_) return 0;
  if (!have_start_time_) {
    file_start_time_ = time;
    have_start_time_ = true;
  }
  const uint64_t split_bytes = uint64_t(s_.crop_size) * 1024;
  if (s_.crop_mode == CropMode::BySize && split_bytes > 0 && file_bytes_ + length > split_bytes) {
    if (files_opened_ == 0 && length > split_bytes && file_bytes_ == 0) {
      // A first block longer than the split size: the first file gets exactly the split size.
      if (int err = WriteRaw(data, split_bytes)) return err;
      file_bytes_ += split_bytes;
      total_bytes_ += split_bytes;
      if (int err = StartNextFile(time)) return err;
      if (limit_reached_) return 0;
      return Write(data + split_bytes, length - split_bytes, 0);
    }
    // Otherwise the block starts the next file whole.
    if (file_bytes_ > 0) {
      if (int err = StartNextFile(time)) return err;
      if (limit_reached_) return 0;
    }
  } else if (s_.crop_mode == CropMode::ByTime && file_bytes_ > 0 &&
             time - file_start_time_ > int64_t(s_.crop_size) * 10000) {
    if (int err = StartNextFile(time)) return err;
    if (limit_reached_) return 0;
    file_start_time_ = time;
  }
  if (length == 0) return 0;
  if (int err = WriteRaw(data, length)) return err;
  file_bytes_ += length;
  total_bytes_ += length;
  return 0;
}

}  // namespace index_sink
