#include "sink_index_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace index_sink {

namespace {
// {E6EC4B79-3952-4BB5-8BE9-826D48A025C8} in its standard byte layout.
constexpr uint8_t kFormat[16] = {0x79, 0x4B, 0xEC, 0xE6, 0x52, 0x39, 0xB5, 0x4B,
                                 0x8B, 0xE9, 0x82, 0x6D, 0x48, 0xA0, 0x25, 0xC8};

bool WriteAll(int fd, const void* p, size_t n, off_t at) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t w = at >= 0 ? pwrite(fd, b, n, at) : write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
    if (at >= 0) at += w;
  }
  return true;
}
}  // namespace

void MakeIndexPrologue(const std::string& name, IndexNameBlock* nb, IndexInfoBlock* info) {
  memset(nb, 0, sizeof *nb);
  memset(info, 0, sizeof *info);
  std::string base = name.size() > 260 ? name.substr(0, 260) : name;
  const size_t slash = base.find_last_of("\\/");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  // ".\" + name + NUL within 256 bytes.
  if (base.size() > sizeof nb->name - 3) base.resize(sizeof nb->name - 3);
  nb->name[0] = '.';
  nb->name[1] = '\\';
  memcpy(nb->name + 2, base.data(), base.size());
  nb->version = 0x0100;
  info->version = 0x0100;
}

void UpdateIndexHeader(IndexNameBlock* nb, IndexInfoBlock* info, IndexStreamType type,
                       const PictureTypesSeen& seen, uint32_t stream_id, uint32_t count) {
  static const char* kTags[3] = {"MVOS", "M2PR", "M2TR"};
  memcpy(nb->tag, kTags[static_cast<int>(type)], 4);
  nb->updated = 1;
  info->version = 0x0100;
  memcpy(info->format, kFormat, 16);
  if (seen.i) {
    memset(info->types, 0, 4);
    const char* t = seen.p ? (seen.b ? "IPB" : "IP") : "I";
    memcpy(info->types, t, strlen(t));
  }
  info->stream_id = static_cast<uint16_t>(stream_id);
  info->stream_flags = info->stream_id ? 4 : 0;
  info->reserved1 = info->reserved2 = info->reserved3 = 0;
  info->count = count;
}

IndexEntry MakeIndexEntry(int64_t time, uint32_t number, char type, int64_t offset) {
  IndexEntry e{};
  e.time = time;
  e.number = number;
  e.type[0] = type;
  e.offset = offset;
  return e;
}

bool SinkIndexFile::Create(const std::string& path, const std::string& media_name) {
  Close();
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  count_ = 0;
  IndexNameBlock nb;
  IndexInfoBlock info;
  MakeIndexPrologue(media_name, &nb, &info);
  return WriteAll(fd_, &nb, sizeof nb, -1) && WriteAll(fd_, &info, sizeof info, -1);
}

bool SinkIndexFile::WriteRecord(const IndexEntry& e) {
  if (fd_ < 0) return false;
  const off_t at =
      static_cast<off_t>(sizeof(IndexNameBlock) + sizeof(IndexInfoBlock)) + off_t(count_) * off_t(sizeof e);
  if (!WriteAll(fd_, &e, sizeof e, at)) return false;
  ++count_;
  return true;
}

bool SinkIndexFile::UpdateHeader(IndexStreamType type, const PictureTypesSeen& seen, uint32_t stream_id) {
  if (fd_ < 0) return false;
  IndexNameBlock nb;
  IndexInfoBlock info;
  if (pread(fd_, &nb, sizeof nb, 0) != static_cast<ssize_t>(sizeof nb)) return false;
  if (pread(fd_, &info, sizeof info, sizeof nb) != static_cast<ssize_t>(sizeof info)) return false;
  UpdateIndexHeader(&nb, &info, type, seen, stream_id, count_);
  return WriteAll(fd_, &nb, sizeof nb, 0) && WriteAll(fd_, &info, sizeof info, sizeof nb) &&
         fdatasync(fd_) == 0;
}

bool SinkIndexFile::Close() {
  if (fd_ < 0) return true;
  const bool ok = close(fd_) == 0;
  fd_ = -1;
  return ok;
}

}  // namespace index_sink
