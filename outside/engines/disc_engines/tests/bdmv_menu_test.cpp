// The title menu's graphics segments read back by a decoder written from the format: the
// run-length code of pictures with every kind of run, and a picture too big for one segment cut
// into fragments that join back into it.
#include <gtest/gtest.h>

#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

#include "../src/bdmv_menu.h"

namespace {

using disc_engines::bdmv::MenuButton;
using disc_engines::bdmv::MenuSegments;
using disc_engines::bdmv::RunLengthCode;

uint32_t Be(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Lines of indexes from the code; an empty result when a line does not fill its width.
std::vector<std::vector<uint8_t>> Decode(const std::string& code, int width) {
  std::vector<std::vector<uint8_t>> lines(1);
  for (size_t i = 0; i < code.size();) {
    const uint8_t first = static_cast<uint8_t>(code[i++]);
    if (first != 0) {
      lines.back().push_back(first);
      continue;
    }
    const uint8_t flags = static_cast<uint8_t>(code[i++]);
    if (flags == 0) {
      if (static_cast<int>(lines.back().size()) != width) return {};
      lines.emplace_back();
      continue;
    }
    uint32_t run = flags & 0x3F;
    if (flags & 0x40) run = run << 8 | static_cast<uint8_t>(code[i++]);
    const uint8_t colour = flags & 0x80 ? static_cast<uint8_t>(code[i++]) : 0;
    lines.back().insert(lines.back().end(), run, colour);
  }
  lines.pop_back();  // after the last line's end
  return lines;
}

QImage Indexed(int w, int h) {
  QImage image(w, h, QImage::Format_Indexed8);
  image.setColorCount(256);
  image.fill(0);
  return image;
}

TEST(BdmvMenuTest, RunLengthCodeKeepsEveryKindOfRun) {
  // Each line: runs of (index, length), covering the short and long forms of both the clear
  // index and the others, and single and double pixels written as they stand.
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, int>> runs;
    size_t bytes;  // the code's size, line end included
  } const cases[] = {
      {"one pixel", {{5, 1}}, 3},
      {"two pixels", {{5, 2}}, 4},
      {"three pixels", {{5, 3}}, 5},
      {"short clear", {{0, 63}}, 4},
      {"long clear", {{0, 64}}, 5},
      {"short colour", {{7, 63}}, 5},
      {"long colour", {{7, 64}}, 6},
      {"longest run", {{9, 16383}}, 6},
      {"beyond the longest run", {{9, 16384}}, 7},
      {"mixed", {{0, 3}, {1, 1}, {2, 2}, {0, 100}, {255, 70}}, 2 + 1 + 2 + 3 + 4 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int width = 0;
    for (const auto& [index, length] : c.runs) width += length;
    QImage image = Indexed(width, 2);
    for (int y = 0; y < 2; ++y) {
      int x = 0;
      for (const auto& [index, length] : c.runs)
        for (int i = 0; i < length; ++i) image.scanLine(y)[x++] = index;
    }
    const std::string code = RunLengthCode(image);
    EXPECT_EQ(code.size(), 2 * c.bytes);
    const auto lines = Decode(code, width);
    ASSERT_EQ(lines.size(), 2u);
    for (int y = 0; y < 2; ++y)
      EXPECT_EQ(lines[y], std::vector<uint8_t>(image.constScanLine(y), image.constScanLine(y) + width));
  }
}

// A noisy button picture needs more than a segment's 65,535 bytes: its object comes in fragments
// of one identifier, the first marked first and carrying the whole code's length, the last marked
// last, and their data joined is the picture.
TEST(BdmvMenuTest, BigPicturesComeInFragmentsThatJoinBack) {
  MenuButton b;
  b.normal = Indexed(400, 300);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) b.normal.scanLine(y)[x] = static_cast<uint8_t>(1 + (x * 7 + y * 13) % 200);
  b.selected = b.activated = Indexed(400, 300);
  const std::vector<std::string> segments =
      MenuSegments({qRgba(0, 0, 0, 0), qRgb(255, 0, 0)}, {b}, 1920, 1080, 3);
  ASSERT_GE(segments.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(segments.front()[0]), 0x18);
  EXPECT_EQ(static_cast<uint8_t>(segments[1][0]), 0x14);
  EXPECT_EQ(static_cast<uint8_t>(segments.back()[0]), 0x80);
  std::string joined;
  uint32_t declared = 0;
  int fragments = 0;
  bool first = false, last = false;
  for (const std::string& s : segments) {
    ASSERT_EQ(Be(s, 1, 2), s.size() - 3);  // each segment's length field holds its body
    if (static_cast<uint8_t>(s[0]) != 0x15 || Be(s, 3, 2) != 0) continue;  // object 0: the normal picture
    const uint8_t sequence = static_cast<uint8_t>(s[6]);
    EXPECT_EQ((sequence & 0x80) != 0, fragments == 0);
    first |= sequence & 0x80;
    last = sequence & 0x40;
    if (fragments == 0) {
      declared = Be(s, 7, 3);
      joined += s.substr(10);
    } else {
      joined += s.substr(7);
    }
    ++fragments;
  }
  EXPECT_GT(fragments, 1);
  EXPECT_TRUE(first);
  EXPECT_TRUE(last);
  ASSERT_EQ(joined.size(), declared);
  EXPECT_EQ(Be(joined, 0, 2), 400u);
  EXPECT_EQ(Be(joined, 2, 2), 300u);
  const auto lines = Decode(joined.substr(4), 400);
  ASSERT_EQ(lines.size(), 300u);
  for (int y = 0; y < 300; ++y)
    ASSERT_EQ(lines[y], std::vector<uint8_t>(b.normal.constScanLine(y), b.normal.constScanLine(y) + 400))
        << y;
}

}  // namespace
