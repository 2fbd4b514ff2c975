// Index files byte for byte: prologue, header updates and records at their file offsets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "sink_index_file.h"
#include "suite_test/test_env.h"

namespace {

using namespace index_sink;

// Checks the index writer through files read back from disk and through header blocks filled in
// memory. The file test creates an index, adds records, updates the header and closes it before
// reading again, then decodes fields at fixed offsets. A file that cannot be opened reads as an
// empty vector, so the size is asserted before any byte is indexed.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) { return U16(b, at) | uint32_t(U16(b, at + 2)) << 16; }
// Joins two little-endian halves: 12345678901 is stored as low 0xDFDC1C35 and high 2. The index is
// unchecked.
int64_t I64(const std::vector<uint8_t>& b, size_t at) {
  return int64_t(U32(b, at)) | int64_t(U32(b, at + 4)) << 32;
}

TEST(SinkIndexFile, ElementaryStreamWithRecords) {
  const std::string dir = suite_test::make_temp_dir("sink_index");
  SinkIndexFile f;
  ASSERT_TRUE(f.Create(dir + "/a.index", "C:\\media\\out\\a.mpg"));
  auto b = ReadFile(dir + "/a.index");
  ASSERT_EQ(b.size(), 304u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data()), ".\\a.mpg");
  // The stored name is 7 characters, its folder replaced by ".\", so byte 7 is the terminator.
  for (size_t i = 7; i < 260; ++i) ASSERT_EQ(b[i], 0) << i;  // name padding and a zero tag
  EXPECT_EQ(U16(b, 260), 0x0100);
  EXPECT_EQ(U16(b, 262), 0);
  EXPECT_EQ(U16(b, 264), 0x0100);
  for (size_t i = 266; i < 304; ++i) ASSERT_EQ(b[i], 0) << i;

  ASSERT_TRUE(f.WriteRecord(MakeIndexEntry(0, 0, 'I', 0)));
  ASSERT_TRUE(f.WriteRecord(MakeIndexEntry(400000, 1, 'P', 12345678901LL)));
  // The update comes after the records and must rewrite the header in place: the size below stays
  // at 304 plus two records of 24 bytes.
  ASSERT_TRUE(f.UpdateHeader(IndexStreamType::Elementary, PictureTypesSeen{true, true, false}, 0));
  ASSERT_TRUE(f.Close());
  b = ReadFile(dir + "/a.index");
  ASSERT_EQ(b.size(), 304u + 48u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[256]), 4), "MVOS");
  EXPECT_EQ(U16(b, 262), 1);
  const uint8_t guid[16] = {0x79, 0x4B, 0xEC, 0xE6, 0x52, 0x39, 0xB5, 0x4B,
                            0x8B, 0xE9, 0x82, 0x6D, 0x48, 0xA0, 0x25, 0xC8};
  EXPECT_EQ(memcmp(&b[268], guid, 16), 0);
  // Compared as raw bytes, because a string comparison would stop at the first zero.
  EXPECT_EQ(memcmp(&b[284], "IP\0\0", 4), 0);
  EXPECT_EQ(U16(b, 288), 0);
  EXPECT_EQ(U16(b, 294), 0);
  EXPECT_EQ(U32(b, 300), 2u);
  // The second record starts at 304 + 24 = 328.
  EXPECT_EQ(I64(b, 328), 400000);
  EXPECT_EQ(U32(b, 336), 1u);
  EXPECT_EQ(memcmp(&b[340], "P\0\0\0", 4), 0);
  EXPECT_EQ(I64(b, 344), 12345678901LL);
}

TEST(SinkIndexFile, HeaderCases) {
  struct Case {
    IndexStreamType type;
    PictureTypesSeen seen;
    uint32_t stream_id;
    const char* tag;
    const char types[4];
    uint16_t flags;
  } cases[] = {
      {IndexStreamType::Program, {true, true, true}, 224, "M2PR", {'I', 'P', 'B', 0}, 4},
      {IndexStreamType::Transport, {true, false, false}, 0x10100, "M2TR", {'I', 0, 0, 0}, 4},
      {IndexStreamType::Elementary, {false, true, true}, 0, "MVOS", {0, 0, 0, 0}, 0},  // no I picture yet
  };
  for (const auto& c : cases) {
    IndexNameBlock nb;
    IndexInfoBlock info;
    MakeIndexPrologue("x.ts", &nb, &info);
    UpdateIndexHeader(&nb, &info, c.type, c.seen, c.stream_id, 0);
    EXPECT_EQ(memcmp(nb.tag, c.tag, 4), 0) << c.tag;
    EXPECT_EQ(memcmp(info.types, c.types, 4), 0) << c.tag;
    EXPECT_EQ(info.stream_flags, c.flags) << c.tag;
    // Only the low 16 bits are kept: 0x10100 becomes 0x0100.
    EXPECT_EQ(info.stream_id, static_cast<uint16_t>(c.stream_id)) << c.tag;
    EXPECT_EQ(info.count, 0u);
  }
}

TEST(SinkIndexFile, LongNamesAreCutWithTheirTerminator) {
  IndexNameBlock nb;
  IndexInfoBlock info;
  MakeIndexPrologue("/dir/" + std::string(300, 'n'), &nb, &info);
  // 255 characters and the terminator fill the field; strnlen stays inside it even if the
  // terminator is missing.
  EXPECT_EQ(strnlen(nb.name, sizeof nb.name), 255u);
  EXPECT_EQ(nb.name[255], 0);
  EXPECT_EQ(nb.version, 0x0100);
}

TEST(SinkIndexFile, FailuresAreReported) {
  SinkIndexFile f;
  EXPECT_FALSE(f.Create("/nonexistent-dir/x/a.index", "a.mpg"));
  EXPECT_FALSE(f.WriteRecord(MakeIndexEntry(0, 0, 'I', 0)));
  EXPECT_FALSE(f.UpdateHeader(IndexStreamType::Elementary, {}, 0));
  // This device opens normally but fails each write with ENOSPC, so Create must notice a failed
  // prologue write, not just a failed open.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(f.Create("/dev/full", "a.mpg"));
  }
}

}  // namespace
