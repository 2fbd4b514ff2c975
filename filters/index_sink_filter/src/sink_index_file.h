// The sink's index file: a 264-byte name block, a 40-byte information block, then 24-byte picture
// records, all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace index_sink {

#pragma pack(push, 1)
struct IndexNameBlock {
  char name[256];    // ".\" + the media file's name without directory, NUL-padded
  char tag[4];       // "MVOS", "M2PR", "M2TR"; zero until the first header update
  uint16_t version;  // 0x0100
  uint16_t updated;  // 0 at creation, 1 from the first header update on
};
struct IndexInfoBlock {
  uint16_t version;  // 0x0100
  uint16_t reserved0;
  uint8_t format[16];     // {E6EC4B79-3952-4BB5-8BE9-826D48A025C8}
  char types[4];          // "IPB", "IP", "I" or zero
  uint16_t stream_flags;  // 4 when stream_id is not 0
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t stream_id;
  uint16_t reserved3;
  uint16_t reserved4;
  uint32_t count;
};
struct IndexEntry {
  int64_t time;     // 100 ns
  uint32_t number;  // display index less the file's number base
  char type[4];     // "I", "P", "B", NUL-padded
  int64_t offset;   // byte offset less the file's offset base
};
#pragma pack(pop)
static_assert(sizeof(IndexNameBlock) == 264, "index name block is 264 bytes");
static_assert(sizeof(IndexInfoBlock) == 40, "index information block is 40 bytes");
static_assert(sizeof(IndexEntry) == 24, "index record is 24 bytes");
static_assert(offsetof(IndexInfoBlock, types) == 20 && offsetof(IndexInfoBlock, stream_id) == 30 &&
                  offsetof(IndexInfoBlock, count) == 36,
              "information block layout");
static_assert(offsetof(IndexEntry, number) == 8 && offsetof(IndexEntry, type) == 12 &&
                  offsetof(IndexEntry, offset) == 16,
              "record layout");

enum class IndexStreamType { Elementary = 0, Program = 1, Transport = 2 };

// Pictures types seen in a run.
struct PictureTypesSeen {
  bool i = false, p = false, b = false;
};

// Name block and information block of a new index file. `name` is the media file's name (its
// directory, up to the last '\' or '/', is dropped); a name too long for the block is cut so that
// the terminator always fits.
void MakeIndexPrologue(const std::string& name, IndexNameBlock* name_block, IndexInfoBlock* info);

// Header update: tag, update flag, format, picture types (only when an I picture was seen), stream id
// and record count.
void UpdateIndexHeader(IndexNameBlock* name_block, IndexInfoBlock* info, IndexStreamType type,
                       const PictureTypesSeen& seen, uint32_t stream_id, uint32_t count);

IndexEntry MakeIndexEntry(int64_t time, uint32_t number, char type, int64_t offset);

// An index file on disk. Every operation reports failure (it is never taken for success).
class SinkIndexFile {
 public:
  SinkIndexFile() = default;
  SinkIndexFile(const SinkIndexFile&) = delete;
  SinkIndexFile& operator=(const SinkIndexFile&) = delete;
  ~SinkIndexFile() { Close(); }

  // Creates (truncates) the file and writes the prologue.
  bool Create(const std::string& path, const std::string& media_name);
  bool WriteRecord(const IndexEntry& e);
  // Reads both blocks back, updates them and writes them at offset 0.
  bool UpdateHeader(IndexStreamType type, const PictureTypesSeen& seen, uint32_t stream_id);
  bool Close();
  uint32_t GetCount() const { return count_; }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  uint32_t count_ = 0;
};

}  // namespace index_sink
