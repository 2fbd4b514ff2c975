// Stream pipe and file fix-up stream.
#include <gtest/gtest.h>

#include <suite_test/test_env.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "file_fixup.h"
#include "stream_pipe.h"

namespace {

constexpr uint32_t M = 0xFFFF;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Pipe {
  StreamPipe* p;
  explicit Pipe(uint32_t n) : p(stream_pipe_create(n)) {}
  ~Pipe() { stream_pipe_destroy(p); }
  BufferStream* w() { return &p->writer; }
  BufferStream* r() { return &p->reader; }
};

TEST(StreamPipeTest, CreationLimitsAndBlockSize) {
  EXPECT_EQ(stream_pipe_create(65535), nullptr);
  Pipe pipe(65536);
  ASSERT_NE(pipe.p, nullptr);
  EXPECT_EQ(pipe.w()->block_size(pipe.w()), M);
  EXPECT_EQ(pipe.r()->block_size(pipe.r()), M);
  EXPECT_EQ(pipe.w()->data[2], 1u);
  EXPECT_EQ(pipe.w()->release, nullptr);
  EXPECT_EQ(pipe.w()->split, nullptr);
  // A fresh pipe takes all of its ring in one transfer, and then nothing more.
  auto data = Pattern(65536, 1);
  EXPECT_EQ(pipe.w()->transfer(pipe.w(), data.data(), 65536), 65536u);
  EXPECT_EQ(pipe.p->ring->write_pos, pipe.p->ring->end_pos);
  EXPECT_EQ(pipe.w()->transfer(pipe.w(), data.data(), 1), 0u);
  std::vector<uint8_t> back(65536);
  EXPECT_EQ(pipe.r()->transfer(pipe.r(), back.data(), 65536), 65536u);
  EXPECT_EQ(back, data);
  // The variant with a block size.
  EXPECT_EQ(stream_pipe_create_block(0xFFFF, 0x10000), nullptr);
  StreamPipe* v = stream_pipe_create_block(0x10000, 0x10000);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->ring->margin, M);
  stream_pipe_destroy(v);
}

// A reservation across the end lies in the margin; the reader sees the bytes in order.
TEST(StreamPipeTest, WrappedReservationAndRead) {
  Pipe pipe(100000);
  StreamRing* ring = pipe.p->ring;
  auto fill = Pattern(90000, 2);
  ASSERT_EQ(pipe.w()->transfer(pipe.w(), fill.data(), 90000), 90000u);
  std::vector<uint8_t> sink(90000);
  ASSERT_EQ(pipe.r()->transfer(pipe.r(), sink.data(), 90000), 90000u);
  uint32_t t = ring->end_pos - ring->write_pos;  // 10,000 left before the end
  ASSERT_EQ(t, 10000u);
  auto unit = Pattern(30000, 3);
  uint8_t* p = pipe.w()->reserve(pipe.w(), 30000);
  ASSERT_EQ(p, ring->buffer + (M - t));
  std::memcpy(p, unit.data(), unit.size());
  EXPECT_EQ(pipe.w()->commit(pipe.w(), 30000), 30000u);
  EXPECT_EQ(pipe.r()->available(pipe.r()), 30000u);
  std::vector<uint8_t> got(30000);
  EXPECT_EQ(pipe.r()->transfer(pipe.r(), got.data(), 30000), 30000u);
  EXPECT_EQ(got, unit);
}

TEST(StreamPipeTest, ReaderRefusals) {
  Pipe pipe(300000);
  StreamRing* ring = pipe.p->ring;
  auto a = Pattern(200000, 4);
  ASSERT_EQ(pipe.w()->transfer(pipe.w(), a.data(), 200000), 200000u);
  std::vector<uint8_t> sink(200000);
  // Fewer buffered than asked: nothing consumed.
  EXPECT_EQ(pipe.r()->transfer(pipe.r(), sink.data(), 200001), 0u);
  EXPECT_EQ(pipe.r()->available(pipe.r()), 200000u);
  ASSERT_EQ(pipe.r()->transfer(pipe.r(), sink.data(), 170000), 170000u);
  ASSERT_EQ(pipe.r()->transfer(pipe.r(), sink.data(), 30000), 30000u);
  // Now write 100,000 up to the end and 50,000 after the wrap; read 20,000 so the end part
  // (80,000) is longer than the margin.
  auto b = Pattern(150000, 5);
  ASSERT_EQ(pipe.w()->transfer(pipe.w(), b.data(), 150000), 150000u);
  ASSERT_LT(ring->write_pos, ring->read_pos);
  ASSERT_EQ(pipe.r()->transfer(pipe.r(), sink.data(), 20000), 20000u);
  EXPECT_EQ(pipe.r()->reserve(pipe.r(), 100000), nullptr);  // enough buffered, but not contiguous
  EXPECT_EQ(pipe.r()->available(pipe.r()), 130000u);
  ASSERT_EQ(pipe.r()->transfer(pipe.r(), sink.data(), 80000), 80000u);
  std::vector<uint8_t> rest(50000);
  ASSERT_EQ(pipe.r()->transfer(pipe.r(), rest.data(), 50000), 50000u);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), b.begin() + 100000));
}

// With bytes free before the read position, a transfer of the free space copies one less.
TEST(StreamPipeTest, WriterStopsBeforeReadPosition) {
  Pipe pipe(100000);
  auto a = Pattern(100000, 6);
  ASSERT_EQ(pipe.w()->transfer(pipe.w(), a.data(), 60000), 60000u);
  std::vector<uint8_t> sink(60000);
  ASSERT_EQ(pipe.r()->transfer(pipe.r(), sink.data(), 60000), 60000u);
  uint32_t g = pipe.w()->available(pipe.w());
  EXPECT_EQ(g, 100000u);
  EXPECT_EQ(pipe.w()->transfer(pipe.w(), a.data(), 100000), g - 1);
  EXPECT_EQ(pipe.w()->transfer(pipe.w(), a.data(), 10), 0u);
}

TEST(StreamPipeTest, ControlReachesTheReaderSlot) {
  Pipe pipe(65536);
  int payload = 7;
  EXPECT_EQ(pipe.w()->control(pipe.w(), 0, STREAM_CTRL_UNIT_TIMES, &payload, 4), 0);
  static BufferStream* seen;
  static uint32_t seen_id, seen_size;
  static void* seen_data;
  pipe.r()->control = [](BufferStream* bs, uint32_t, uint32_t id, void* data, uint32_t size) -> int32_t {
    seen = bs;
    seen_id = id;
    seen_data = data;
    seen_size = size;
    return -1;
  };
  EXPECT_EQ(pipe.w()->control(pipe.w(), 0, 0x2F000001, &payload, 43), -1);
  EXPECT_EQ(seen, pipe.r());
  EXPECT_EQ(seen_id, 0x2F000001u);
  EXPECT_EQ(seen_data, &payload);
  EXPECT_EQ(seen_size, 43u);
}

// Random traffic keeps the byte order through wraps, reservations and transfers.
TEST(StreamPipeTest, RandomTrafficKeepsOrder) {
  Pipe pipe(70000);
  std::mt19937 rng(9);
  uint8_t next_write = 0, next_read = 0;
  for (int round = 0; round < 3000; ++round) {
    uint32_t n = rng() % 30000 + 1;
    if (rng() % 2) {
      std::vector<uint8_t> buf(n);
      for (auto& b : buf) b = next_write++;
      uint32_t done;
      if (rng() % 2 && n <= M) {
        uint8_t* p = pipe.w()->reserve(pipe.w(), n);
        if (!p) {
          next_write -= static_cast<uint8_t>(n);
          continue;
        }
        std::memcpy(p, buf.data(), n);
        done = pipe.w()->commit(pipe.w(), n);
      } else {
        done = pipe.w()->transfer(pipe.w(), buf.data(), n);
      }
      next_write = static_cast<uint8_t>(next_write - (n - done));
    } else {
      n = std::min(n, M);
      uint8_t* p = pipe.r()->reserve(pipe.r(), n);
      if (!p) continue;
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(p[i], next_read++) << round;
      pipe.r()->commit(pipe.r(), n);
    }
  }
}

// A large pipe holds memory for what is in flight, not for its size: it starts with 256 KiB of
// ring, grows when a write needs more (also when the buffered bytes wrap) and keeps the order.
TEST(StreamPipeTest, LargePipeGrowsWithTheBytesInFlight) {
  const uint32_t n = 0x2580000;
  Pipe pipe(n);
  ASSERT_NE(pipe.p, nullptr);
  StreamRing* ring = pipe.p->ring;
  EXPECT_EQ(ring->end_pos, M + (1u << 18));
  EXPECT_EQ(pipe.w()->available(pipe.w()), n);
  uint8_t next_write = 0, next_read = 0;
  auto write = [&](uint32_t count, bool reserve) {
    std::vector<uint8_t> buf(count);
    for (auto& b : buf) b = next_write++;
    if (reserve) {
      for (uint32_t at = 0; at < count; at += M) {
        const uint32_t k = std::min(count - at, M);
        uint8_t* p = pipe.w()->reserve(pipe.w(), k);
        ASSERT_NE(p, nullptr);
        std::memcpy(p, buf.data() + at, k);
        ASSERT_EQ(pipe.w()->commit(pipe.w(), k), k);
      }
    } else {
      ASSERT_EQ(pipe.w()->transfer(pipe.w(), buf.data(), count), count);
    }
  };
  auto read = [&](uint32_t count) {
    while (count > 0) {
      const uint32_t k = std::min(count, M);
      uint8_t* p = pipe.r()->reserve(pipe.r(), k);
      ASSERT_NE(p, nullptr);
      for (uint32_t i = 0; i < k; ++i) ASSERT_EQ(p[i], next_read++);
      pipe.r()->commit(pipe.r(), k);
      count -= k;
    }
  };
  // Steady traffic of 300,000 bytes with 65,536 left behind: the ring grows once, then stays.
  write(300000, false);
  read(300000 - 65536);
  const uint32_t settled = ring->end_pos;
  EXPECT_GT(settled, M + (1u << 18));
  EXPECT_LE(settled, M + (1u << 20));
  for (int i = 0; i < 40; ++i) {
    write(300000, i % 3 == 0);
    read(pipe.r()->available(pipe.r()) - 65536);
  }
  EXPECT_EQ(ring->end_pos, settled);
  // Wrapped bytes in flight, then a write larger than the ring: the wrapped part moves behind the
  // old end and the ring grows.
  while (true) {
    write(200000, false);
    if (ring->write_pos < ring->read_pos) break;
    read(200000);
  }
  const uint32_t buffered = pipe.r()->available(pipe.r());
  write(5000000, false);
  EXPECT_GT(ring->end_pos, settled);
  EXPECT_LE(ring->end_pos, ring->capacity);
  EXPECT_EQ(pipe.r()->available(pipe.r()), buffered + 5000000);
  EXPECT_EQ(pipe.w()->available(pipe.w()) + pipe.r()->available(pipe.r()), n);
  read(pipe.r()->available(pipe.r()));
  // Filled to its capacity (the write position stops one short of the read position).
  write(65536, true);
  read(65536);
  const uint32_t room = pipe.w()->available(pipe.w());
  std::vector<uint8_t> big(room);
  for (auto& b : big) b = next_write++;
  EXPECT_EQ(pipe.w()->transfer(pipe.w(), big.data(), room), room - 1);
  next_write = static_cast<uint8_t>(next_write - 1);
  EXPECT_EQ(ring->end_pos, ring->capacity);
  EXPECT_EQ(pipe.w()->transfer(pipe.w(), big.data(), 10), 0u);
  read(pipe.r()->available(pipe.r()));
}

// ---------------------------------------------------------------------------------------------

struct Inner {
  BufferStream bs{};
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ids;
  Inner() {
    bs.context = this;
    bs.transfer = [](BufferStream* b, uint8_t* p, uint32_t n) -> uint32_t {
      auto* i = static_cast<Inner*>(b->context);
      i->bytes.insert(i->bytes.end(), p, p + n);
      return n;
    };
    bs.control = [](BufferStream* b, uint32_t, uint32_t id, void*, uint32_t) -> int32_t {
      static_cast<Inner*>(b->context)->ids.push_back(id);
      return -1;
    };
    bs.block_size = [](BufferStream*) -> uint32_t { return 1234; };
  }
};

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void WriteFile(const std::string& path, const std::vector<uint8_t>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

int Sh(const std::string& cmd) { return suite_test::run_command(cmd); }

TEST(FileFixupTest, PassesDataAndOtherControls) {
  Inner in;
  BufferStream* f = file_fixup_create(&in.bs);
  ASSERT_NE(f, nullptr);
  uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(f->transfer(f, data, 3), 3u);
  EXPECT_EQ(f->block_size(f), 1234u);
  EXPECT_EQ(f->control(f, 0, 0x1B3, nullptr, 0), 0);  // inner said -1
  stream_patch_info bad{0, data, 3};
  EXPECT_EQ(f->control(f, 0, STREAM_CTRL_PATCH, &bad, sizeof(bad) - 1), 0);
  EXPECT_EQ(f->control(f, 0, STREAM_CTRL_PATCH, &bad, sizeof(bad) + 1), 0);
  EXPECT_EQ(file_fixup_first_patch(f), nullptr);
  EXPECT_EQ(in.ids, std::vector<uint32_t>{0x1B3});
  EXPECT_EQ(in.bytes, std::vector<uint8_t>({1, 2, 3}));
  // Queue order, and taking patches one by one.
  stream_patch_info a{5, data, 2}, b{9, data + 1, 2};
  f->control(f, 0, STREAM_CTRL_PATCH, &a, sizeof(a));
  f->control(f, 0, STREAM_CTRL_PATCH, &b, sizeof(b));
  ASSERT_NE(file_fixup_first_patch(f), nullptr);
  EXPECT_EQ(file_fixup_first_patch(f)->offset, 5u);
  file_fixup_drop_first_patch(f);
  EXPECT_EQ(file_fixup_first_patch(f)->offset, 9u);
  EXPECT_EQ(file_fixup_first_patch(f)->data[0], 2);
  f->release(f);  // finishes first; no name: nothing on disk
}

// Patches land where dd conv=notrunc puts the same bytes on a copy; overlapping ones in order.
TEST(FileFixupTest, PatchesMatchDd) {
  std::string dir = suite_test::make_temp_dir("fixup");
  auto content = Pattern(100000, 11);
  WriteFile(dir + "/a", content);
  WriteFile(dir + "/b", content);
  Inner in;
  BufferStream* f = file_fixup_create(&in.bs);
  struct P {
    uint64_t off;
    std::vector<uint8_t> bytes;
  };
  std::vector<P> patches = {{10, Pattern(4, 1)},
                            {99990, Pattern(10, 2)},
                            {500, Pattern(300, 3)},
                            {600, Pattern(50, 4)},
                            {100000, Pattern(8, 5)}};
  for (auto& p : patches) {
    stream_patch_info rec{static_cast<int64_t>(p.off), p.bytes.data(), static_cast<uint32_t>(p.bytes.size())};
    f->control(f, 0, STREAM_CTRL_PATCH, &rec, sizeof(rec));
    WriteFile(dir + "/patch", p.bytes);
    ASSERT_EQ(Sh("dd if='" + dir + "/patch' of='" + dir + "/b' bs=1 seek=" + std::to_string(p.off) +
                 " conv=notrunc status=none"),
              0);
  }
  std::u16string name = U16(dir + "/a");
  ASSERT_TRUE(file_fixup_set_file_name(f, name.c_str()));
  f->finish(f, 0);
  EXPECT_EQ(f->context, nullptr);
  f->release(f);
  EXPECT_EQ(Sh("cmp -s '" + dir + "/a' '" + dir + "/b'"), 0);
  // Abort drops the patches without touching the file.
  BufferStream* g = file_fixup_create(&in.bs);
  stream_patch_info rec{0, content.data(), 100};
  g->control(g, 0, STREAM_CTRL_PATCH, &rec, sizeof(rec));
  file_fixup_set_file_name(g, name.c_str());
  g->finish(g, 1);
  g->release(g);
  EXPECT_EQ(Sh("cmp -s '" + dir + "/a' '" + dir + "/b'"), 0);
}

// Insertion moves the body behind the block and the block to the header's end: the file equals
// one assembled with head/tail/dd, for the small path, the large path and body sizes around the
// 1 MiB piece.
TEST(FileFixupTest, InsertionMatchesAssembledFile) {
  std::string dir = suite_test::make_temp_dir("insert");
  struct Case {
    uint64_t H, L, D;
  };
  const uint64_t MiB = 1 << 20;
  for (const Case& c : std::vector<Case>{{100, 3000, 2000},
                                         {100, 3000, 2021},
                                         {100, 3000, 2020},
                                         {40, 2 * MiB, 5000},
                                         {40, 2 * MiB + 1, 70000},
                                         {32, 10, 5100}}) {
    SCOPED_TRACE(std::to_string(c.H) + "/" + std::to_string(c.L) + "/" + std::to_string(c.D));
    uint64_t S = c.H + c.L;
    auto content = Pattern(S + c.D, static_cast<uint32_t>(c.L));
    WriteFile(dir + "/f", content);
    std::string q = "'" + dir + "/";
    ASSERT_EQ(Sh("head -c " + std::to_string(c.H) + " " + q + "f' > " + q + "want' && tail -c " +
                 std::to_string(c.D) + " " + q + "f' >> " + q + "want' && dd if=" + q +
                 "f' bs=1M skip=" + std::to_string(c.H) + " count=" + std::to_string(c.L) +
                 " iflag=skip_bytes,count_bytes status=none >> " + q + "want'"),
              0);
    Inner in;
    BufferStream* f = file_fixup_create(&in.bs);
    stream_insert_info rec{{0, static_cast<int64_t>(c.H), 0},
                           {static_cast<int64_t>(S), static_cast<int64_t>(c.D), 0},
                           {static_cast<int64_t>(c.H), static_cast<int64_t>(c.L), 0}};
    f->control(f, 0, STREAM_CTRL_INSERT_FRONT, &rec, sizeof(rec));
    std::u16string name = U16(dir + "/f");
    file_fixup_set_file_name(f, name.c_str());
    f->finish(f, 1);  // abort does not stop the insertion
    f->release(f);
    EXPECT_EQ(Sh("cmp -s " + q + "f' " + q + "want'"), 0);
  }
  // A record that stops before the body's length (64 bytes) asks for nothing; one without the
  // body's unused word is whole.
  for (const uint32_t size : {63u, 64u}) {
    SCOPED_TRACE(size);
    const auto content = Pattern(300, 7);
    WriteFile(dir + "/g", content);
    Inner in;
    BufferStream* f = file_fixup_create(&in.bs);
    stream_insert_info rec{{0, 100, 0}, {250, 50, 0}, {100, 150, 0}};
    f->control(f, 0, STREAM_CTRL_INSERT_FRONT, &rec, size);
    const std::u16string name = U16(dir + "/g");
    file_fixup_set_file_name(f, name.c_str());
    f->finish(f, 0);
    f->release(f);
    std::vector<uint8_t> want = content;
    if (size == 64) {
      want.assign(content.begin(), content.begin() + 100);
      want.insert(want.end(), content.begin() + 250, content.end());
      want.insert(want.end(), content.begin() + 100, content.begin() + 250);
    }
    std::ifstream got(dir + "/g", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(got), {}), want);
  }
}

}  // namespace
