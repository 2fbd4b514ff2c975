// Batches of small reads (the keys of every edit unit read at open) against reads one by one: the
// same bytes, counts and failures for pieces inside, across and past the end of a file, at negative
// positions and in batches larger than the kernel's ring.
#include <gtest/gtest.h>

#include <suite_test/test_env.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "byte_source.h"

namespace {

using mxfdemux::BatchReader;
using mxfdemux::FileSource;
using mxfdemux::PieceRead;

// A source over memory, with no file descriptor: batches fall back to reading piece by piece.
class MemorySource : public mxfdemux::ByteSource {
 public:
  explicit MemorySource(const std::vector<uint8_t>& b) : bytes_(b) {}
  int64_t Length() override { return static_cast<int64_t>(bytes_.size()); }
  bool Read(int64_t pos, uint8_t* buf, size_t n, size_t* got) override {
    *got = 0;
    if (pos < 0) return false;
    if (static_cast<size_t>(pos) >= bytes_.size()) return true;
    *got = std::min(n, bytes_.size() - static_cast<size_t>(pos));
    std::memcpy(buf, bytes_.data() + pos, *got);
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
};

struct Want {
  int64_t pos;
  size_t n;
};

std::vector<uint8_t> Bytes() {
  std::vector<uint8_t> bytes(300000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return bytes;
}

std::vector<Want> Wants(int64_t end) {
  std::vector<Want> wants = {{0, 1024},         {12345, 1024}, {end - 1024, 1024},
                             {end - 300, 1024}, {end, 1024},   {end + 5000, 16},
                             {-1, 1024},        {-4096, 16},   {77, 0},
                             {4096, 200000},    {1, 1}};
  // More pieces than the ring holds, at the spacing of edit units.
  for (int64_t k = 0; k < 700; ++k) wants.push_back({(k * 4099) % (end + 2000), 1024});
  return wants;
}

// Reads the pieces in batches and each one by one from the source: the same bytes, counts and
// failures. Whether the batches went through a ring goes to *ring.
void ExpectBatchesAsOneByOne(mxfdemux::ByteSource* src, bool by_file, bool* ring) {
  const std::vector<Want> wants = Wants(src->Length());
  BatchReader batch(src);
  EXPECT_EQ(batch.by_file(), by_file);
  // A batch too small for a ring first (read piece by piece), then the whole list twice: a ring,
  // where the kernel gives one, serves one batch after another.
  for (size_t round = 0; round < 3; ++round) {
    const size_t count = round == 0 ? 11 : wants.size();
    ASSERT_LT(11u, BatchReader::kRingMinPieces);
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<PieceRead> pieces;
    for (const Want& w : wants) bufs.emplace_back(w.n + 8, 0xEE);
    for (size_t i = 0; i < count; ++i) {
      PieceRead p;
      p.pos = wants[i].pos;
      p.buf = bufs[i].data();
      p.n = wants[i].n;
      p.got = 12345;  // whatever the caller left there
      pieces.push_back(p);
    }
    batch.Read(pieces.data(), pieces.size());
    if (round == 0 || !by_file) {
      EXPECT_FALSE(batch.has_ring());
    }
    if (round == 1) *ring = batch.has_ring();
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", piece " + std::to_string(i) + " at " +
                   std::to_string(wants[i].pos));
      std::vector<uint8_t> one(wants[i].n + 8, 0xEE);
      size_t got = 0;
      const bool ok = src->Read(wants[i].pos, one.data(), wants[i].n, &got);
      EXPECT_EQ(pieces[i].ok, ok);
      EXPECT_EQ(pieces[i].got, got);
      EXPECT_EQ(bufs[i], one);  // nothing written past the bytes read
    }
  }
}

// Why the kernel gives no ring, as io_uring_setup says it.
std::string NoRingReason() {
#if defined(__NR_io_uring_setup)
  io_uring_params p{};
  const long fd = syscall(__NR_io_uring_setup, 4, &p);
  if (fd < 0) return std::string("io_uring_setup: ") + std::strerror(errno);
  close(static_cast<int>(fd));
  return "io_uring_setup works, but the ring could not be mapped";
#else
  return "io_uring_setup is not in this system's headers";
#endif
}

TEST(MxfBatchRead, MemoryPiecesReadAsOneByOne) {
  const std::vector<uint8_t> bytes = Bytes();
  MemorySource memory(bytes);
  bool ring = false;
  ExpectBatchesAsOneByOne(&memory, false, &ring);
}

TEST(MxfBatchRead, FilePiecesReadAsOneByOne) {
  const std::vector<uint8_t> bytes = Bytes();
  const std::string path = suite_test::make_temp_dir("batch") + "/bytes.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  FileSource file;
  ASSERT_TRUE(file.Open(path));
  bool ring = false;
  ExpectBatchesAsOneByOne(&file, true, &ring);
  // The pieces were checked read one by one; the ring itself was not tried.
  if (!ring && !HasFailure()) GTEST_SKIP() << "no io_uring here (" << NoRingReason() << ")";
}

}  // namespace
