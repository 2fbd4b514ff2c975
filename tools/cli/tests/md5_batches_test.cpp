// Batches digested on the hashing threads give each run the digest it has alone, in the order the
// runs were added, although the caller reuses its buffer at once and adds more than the threads
// may hold unhashed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/md5.h"

namespace {

std::string Alone(const uint8_t* data, size_t size) {
  cli::Md5 md5;
  md5.Update(data, size);
  return md5.HexDigest();
}

TEST(CliMd5Batches, DigestsEveryRunAsAloneInTheOrderAdded) {
  cli::Md5Batches hasher;
  std::vector<std::string> want;
  std::vector<size_t> want_tags;
  std::vector<uint8_t> buffer;
  uint32_t seed = 1;
  // 40 batches of about a megabyte: more than the threads hold unhashed, so adding waits at times.
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<size_t> sizes;
    if (batch % 7 == 3) {
      sizes = {0};  // a batch of one empty run
    } else {
      for (size_t n : {size_t(0), size_t(55), size_t(64), size_t(300000), size_t(1), size_t(700000)})
        sizes.push_back(n + static_cast<size_t>(batch));
    }
    size_t total = 0;
    for (size_t n : sizes) total += n;
    buffer.assign(total, 0);
    for (uint8_t& b : buffer) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(seed >> 24);
    }
    std::vector<cli::Md5Run> runs;
    std::vector<size_t> tags;
    size_t at = 0;
    for (size_t n : sizes) {
      runs.push_back({buffer.data() + at, n});
      tags.push_back(1000 * static_cast<size_t>(batch) + tags.size());
      want.push_back(Alone(buffer.data() + at, n));
      want_tags.push_back(tags.back());
      at += n;
    }
    hasher.Add(runs, tags);
    std::fill(buffer.begin(), buffer.end(), uint8_t(0xA5));  // the hasher holds its own copy
  }
  const std::vector<cli::Md5Batches::Digest> got = hasher.Finish();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tag, want_tags[i]) << i;
    EXPECT_EQ(got[i].hex, want[i]) << "run " << i;
  }

  // A finished hasher starts a new list; one with nothing added finishes empty.
  EXPECT_TRUE(hasher.Finish().empty());
  const std::string abc = "abc";
  hasher.Add({{reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}}, {7});
  const std::vector<cli::Md5Batches::Digest> again = hasher.Finish();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tag, 7u);
  EXPECT_EQ(again[0].hex, "900150983cd24fb0d6963f7d28e17f72");
}

// A hasher that goes with batches it was never asked to finish: its threads hash what is queued and
// end, and nothing is left behind.
TEST(CliMd5Batches, GoesWithBatchesNotFinished) {
  std::vector<uint8_t> bytes(1 << 20, 3);
  cli::Md5Batches hasher;
  for (int i = 0; i < 4; ++i) hasher.Add({{bytes.data(), bytes.size()}}, {size_t(i)});
}

}  // namespace
