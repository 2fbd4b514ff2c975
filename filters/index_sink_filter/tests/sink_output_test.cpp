// Media output: every byte once, in order, across split files with their names; failures reported.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include "sink_output.h"
#include "suite_test/test_env.h"

namespace {

using namespace index_sink;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(SinkOutput, Names) {
  EXPECT_EQ(MakeSplitFileName("C:\\cap\\a.mpg", 0), "C:\\cap\\a000000.mpg");
  EXPECT_EQ(MakeSplitFileName("C:\\cap\\a.mpg", 12), "C:\\cap\\a000012.mpg");
  EXPECT_EQ(MakeSplitFileName("/x.d/a", 1), "/x.d/a000001");
  EXPECT_EQ(MakeSplitFileName("a.mpg", -1), "a.mpg");
  EXPECT_EQ(MakeIndexFileName("C:\\cap\\a000000.mpg", "index"), "C:\\cap\\a000000.index");
  EXPECT_EQ(MakeIndexFileName("/x.d/a", "index"), "/x.d/a.index");
  EXPECT_EQ(MakeIndexFileName(".hidden", "index"), ".hidden.index");
}

struct ModeCase {
  WriteMode mode;
  const char* name;
};

class SinkOutputModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SinkOutputModes, SplitBySizeKeepsEveryByteInOrder) {
  const std::string dir = suite_test::make_temp_dir("sink_out");
  // Also a real disk folder when there is one, so that unbuffered writes meet a file system that
  // supports them (a tmpfs refuses them and the writer falls back).
  const auto data = Pattern(200000);
  OutputSettings s;
  s.file_name = dir + "/a.mpg";
  s.mode = GetParam().mode;
  s.crop_mode = CropMode::BySize;
  s.crop_size = 16;  // KiB
  SinkOutput out;
  ASSERT_EQ(out.Open(s), 0);
  std::mt19937 rng(3);
  size_t off = 0;
  bool first = true;
  while (off < data.size()) {
    // The first block is three times the split size; then random sample sizes.
    size_t n = first ? 3 * 16384 : 1 + rng() % 9000;
    first = false;
    n = std::min(n, data.size() - off);
    ASSERT_EQ(out.Write(data.data() + off, n, 0), 0);
    off += n;
  }
  ASSERT_EQ(out.Close(), 0);
  EXPECT_EQ(out.TotalBytes(), data.size());
  // The first file holds exactly the split size; the rest follow in numbered files, none larger.
  std::vector<uint8_t> all = ReadFile(dir + "/a.mpg");
  EXPECT_EQ(all.size(), 16384u);
  for (int i = 0; i < out.FilesOpened(); ++i) {
    const auto part = ReadFile(MakeSplitFileName(dir + "/a.mpg", i));
    ASSERT_FALSE(part.empty()) << i;
    if (i > 0) {
      EXPECT_LE(part.size(), 16384u) << i;
    }
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_EQ(all, data);
}

INSTANTIATE_TEST_SUITE_P(Sink, SinkOutputModes,
                         ::testing::Values(ModeCase{WriteMode::Overwrite, "buffered"},
                                           ModeCase{WriteMode::OverwriteNoBuffering, "unbuffered"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SinkOutput, AppendTimeSplitAndLimit) {
  const std::string dir = suite_test::make_temp_dir("sink_out");
  const auto data = Pattern(1000);
  {
    std::ofstream(dir + "/b.mpg", std::ios::binary) << "head";
    OutputSettings s{dir + "/b.mpg", WriteMode::Append, CropMode::ByTime, 1000, 0};
    SinkOutput out;
    ASSERT_EQ(out.Open(s), 0);
    // Samples 0.4 s apart: the split comes at the first sample more than 1 s after the file began.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(out.Write(data.data() + i * 100, 100, int64_t(i) * 4000000), 0);
    ASSERT_EQ(out.Close(), 0);
    EXPECT_EQ(ReadFile(dir + "/b.mpg").size(), 4u + 300u);
    EXPECT_EQ(ReadFile(dir + "/b000000.mpg").size(), 200u);
  }
  {
    OutputSettings s{dir + "/c.mpg", WriteMode::Overwrite, CropMode::BySize, 1, 1};
    SinkOutput out;
    ASSERT_EQ(out.Open(s), 0);
    ASSERT_EQ(out.Write(data.data(), 1000, 0), 0);
    ASSERT_EQ(out.Write(data.data(), 1000, 0), 0);  // the limit: closed, nothing more written
    EXPECT_TRUE(out.LimitReached());
    ASSERT_EQ(out.Close(), 0);
    EXPECT_EQ(ReadFile(dir + "/c.mpg").size(), 1000u);
    EXPECT_TRUE(ReadFile(dir + "/c000000.mpg").empty());
  }
  {
    OutputSettings s{"", WriteMode::Null, CropMode::BySize, 1, 0};
    SinkOutput out;
    ASSERT_EQ(out.Open(s), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(out.Write(data.data(), 1000, 0), 0);
    EXPECT_EQ(out.TotalBytes(), 3000u);
  }
}

TEST(SinkOutput, FailuresAreReportedNotCounted) {
  SinkOutput out;
  EXPECT_NE(out.Open(OutputSettings{"/nonexistent-dir/x/a.mpg", WriteMode::Overwrite, CropMode::None, 0, 0}),
            0);
  EXPECT_NE(out.Open(OutputSettings{"", WriteMode::Overwrite, CropMode::None, 0, 0}), 0);
  if (access("/dev/full", W_OK) == 0) {
    ASSERT_EQ(out.Open(OutputSettings{"/dev/full", WriteMode::Append, CropMode::None, 0, 0}), 0);
    const uint8_t b[100] = {};
    EXPECT_EQ(out.Write(b, sizeof b, 0), ENOSPC);
    EXPECT_EQ(out.TotalBytes(), 0u);
    out.Close();
  }
}

}  // namespace
