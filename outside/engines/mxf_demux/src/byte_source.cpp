#include "byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mxfdemux {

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
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd_);
    fd_ = -1;
    errno = EISDIR;
    return false;
  }
  return true;
}

int64_t FileSource::Length() {
  struct stat st {};
  return fd_ >= 0 && fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool FileSource::Read(int64_t pos, uint8_t* buf, size_t n, size_t* got) {
  *got = 0;
  if (pos < 0) return false;
  while (*got < n) {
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
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - pos));
  while (*got < n) {
    const int64_t at = pos + static_cast<int64_t>(*got);
    seek_(host_, nullptr, static_cast<uint32_t>(at), static_cast<uint32_t>(static_cast<uint64_t>(at) >> 32));
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(n - *got, 1u << 30));
    const int32_t r = read_(host_, nullptr, buf + *got, want);
    if (r < 0) return false;
    if (r == 0) break;
    *got += std::min<size_t>(static_cast<size_t>(r), want);
  }
  return true;
}

}  // namespace mxfdemux
