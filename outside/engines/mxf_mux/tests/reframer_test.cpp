// MPEG-2 pictures found in a byte stream: the start code search must stop at each header wherever it
// falls against the blocks it tests at once, and never at a near miss (00 01, 00 00 02).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "essence.h"

namespace {

// A picture: its header, one slice, then `payload` bytes full of near misses.
std::vector<uint8_t> Picture(size_t payload) {
  std::vector<uint8_t> v = {0, 0, 1, 0x00, 0x00, 0x4F, 0xFF, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x01};
  static const uint8_t kNearMisses[] = {0x00, 0x01, 0x07, 0x00, 0x00, 0x02, 0x01, 0x01};
  for (size_t i = 0; i < payload; ++i) v.push_back(kNearMisses[i % sizeof kNearMisses]);
  return v;
}

struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<size_t> sizes;
};

// Pictures of every payload length from 0 to 200, after a lead of `lead` bytes (a sequence header
// and its padding), so that the headers fall on every position of the search's blocks.
Stream Make(size_t lead) {
  Stream s;
  s.bytes = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x33, 0xFF, 0xFF, 0xE0, 0x00};
  s.bytes.insert(s.bytes.end(), lead, 0xAA);
  for (size_t payload = 0; payload <= 200; ++payload) {
    const std::vector<uint8_t> p = Picture(payload);
    s.sizes.push_back(p.size());
    s.bytes.insert(s.bytes.end(), p.begin(), p.end());
  }
  s.sizes.front() += 12 + lead;  // the sequence header belongs to the first picture
  return s;
}

std::vector<size_t> Sizes(const mxfmux::Reframer& r) {
  std::vector<size_t> v;
  for (const mxfmux::Picture& p : r.ready) v.push_back(p.size());
  return v;
}

TEST(MxfMuxReframer, Mpeg2PicturesEndAtEachHeaderWhereverItFalls) {
  for (size_t lead : {0, 1, 2, 13, 31, 33, 63, 64, 65}) {
    SCOPED_TRACE(lead);
    const Stream s = Make(lead);
    // All at once, in pieces of odd sizes, and one held unit per picture.
    auto whole = mxfmux::MakeReframer(mxfmux::Codec::kMpeg2);
    ASSERT_TRUE(whole->Append(s.bytes.data(), s.bytes.size()));
    ASSERT_TRUE(whole->Flush());
    EXPECT_EQ(Sizes(*whole), s.sizes);

    auto pieces = mxfmux::MakeReframer(mxfmux::Codec::kMpeg2);
    for (size_t at = 0, step = 1; at < s.bytes.size(); at += step, step = step * 7 % 97 + 1)
      ASSERT_TRUE(pieces->Append(s.bytes.data() + at, std::min(step, s.bytes.size() - at)));
    ASSERT_TRUE(pieces->Flush());
    EXPECT_EQ(Sizes(*pieces), s.sizes);

    auto held = mxfmux::MakeReframer(mxfmux::Codec::kMpeg2);
    auto keep = std::make_shared<std::vector<uint8_t>>(s.bytes);
    size_t at = 0;
    for (size_t size : s.sizes) {
      ASSERT_TRUE(held->AppendHeld(keep->data() + at, size, keep));
      at += size;
    }
    ASSERT_TRUE(held->Flush());
    EXPECT_EQ(Sizes(*held), s.sizes);
  }
}

}  // namespace
