// The interactive graphics segments of the title menu, big-endian throughout.
#include "bdmv_menu.h"

#include <algorithm>
#include <cmath>

namespace disc_engines::bdmv {

namespace {

enum : uint8_t { kPalette = 0x14, kObject = 0x15, kComposition = 0x18, kEnd = 0x80 };
constexpr uint16_t kNone = 0xFFFF;
constexpr uint8_t kNoSound = 0xFF;
// A segment's length field is 16 bits; longer pictures are cut into fragments.
constexpr size_t kMaxSegment = 0xFFFF;

void U8(std::string& b, uint32_t v) { b += static_cast<char>(v & 0xFF); }
void U16(std::string& b, uint32_t v) {
  U8(b, v >> 8);
  U8(b, v);
}
void U24(std::string& b, uint32_t v) {
  U8(b, v >> 16);
  U16(b, v);
}
void U32(std::string& b, uint32_t v) {
  U16(b, v >> 16);
  U16(b, v);
}

std::string Segment(uint8_t type, const std::string& body) {
  std::string s;
  U8(s, type);
  U16(s, static_cast<uint32_t>(body.size()));
  return s + body;
}

// Studio-range BT.709, as HD video carries its colours.
void YCrCb(QRgb c, uint8_t* y, uint8_t* cr, uint8_t* cb) {
  const double r = qRed(c), g = qGreen(c), b = qBlue(c);
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 16L, 240L)); };
  *y = static_cast<uint8_t>(std::clamp(std::lround(16 + luma * 219 / 255), 16L, 235L));
  *cb = clamp(128 + (b - luma) / 1.8556 * 224 / 255);
  *cr = clamp(128 + (r - luma) / 1.5748 * 224 / 255);
}

// The button in the same column (same left edge) or row (same top) nearest in a direction; the
// button itself when there is none.
uint16_t Neighbour(const std::vector<MenuButton>& buttons, size_t self, int dx, int dy) {
  const MenuButton& me = buttons[self];
  int best_distance = 0;
  uint16_t best = static_cast<uint16_t>(self + 1);
  for (size_t i = 0; i < buttons.size(); ++i) {
    const MenuButton& b = buttons[i];
    const bool in_line = dx != 0 ? b.y == me.y : b.x == me.x;
    const int distance = dx != 0 ? (b.x - me.x) * dx : (b.y - me.y) * dy;
    if (i == self || !in_line || distance <= 0) continue;
    if (best_distance == 0 || distance < best_distance) {
      best_distance = distance;
      best = static_cast<uint16_t>(i + 1);
    }
  }
  return best;
}

// A picture as object segments: one, or fragments of the code when it does not fit one.
void ObjectSegments(std::vector<std::string>& out, uint16_t id, const QImage& picture) {
  std::string data;
  U16(data, static_cast<uint32_t>(picture.width()));
  U16(data, static_cast<uint32_t>(picture.height()));
  data += RunLengthCode(picture);
  // The first fragment carries the code's length and fewer of its bytes.
  const size_t first_room = kMaxSegment - 7, room = kMaxSegment - 4;
  size_t at = 0;
  bool first = true;
  do {
    const size_t take = std::min(data.size() - at, first ? first_room : room);
    const bool last = at + take == data.size();
    std::string body;
    U16(body, id);
    U8(body, 0);  // version
    U8(body, (first ? 0x80 : 0) | (last ? 0x40 : 0));
    if (first) U24(body, static_cast<uint32_t>(data.size()));
    body.append(data, at, take);
    out.push_back(Segment(kObject, body));
    at += take;
    first = false;
  } while (at < data.size());
}

}  // namespace

std::string RunLengthCode(const QImage& indexed) {
  std::string code;
  const int w = indexed.width();
  for (int y = 0; y < indexed.height(); ++y) {
    const uchar* line = indexed.constScanLine(y);
    for (int x = 0; x < w;) {
      const uint8_t colour = line[x];
      int run = 1;
      while (x + run < w && line[x + run] == colour && run < 0x3FFF) ++run;
      x += run;
      if (colour != 0 && run <= 2) {
        code.append(static_cast<size_t>(run), static_cast<char>(colour));
        continue;
      }
      U8(code, 0);
      const uint32_t long_run = run >= 64 ? 0x40 : 0;
      const uint32_t has_colour = colour != 0 ? 0x80 : 0;
      if (long_run)
        U16(code, (has_colour | long_run) << 8 | static_cast<uint32_t>(run));
      else
        U8(code, has_colour | static_cast<uint32_t>(run));
      if (colour != 0) U8(code, colour);
    }
    U16(code, 0);  // end of line
  }
  return code;
}

std::vector<std::string> MenuSegments(const QVector<QRgb>& palette, const std::vector<MenuButton>& buttons,
                                      int width, int height, int frame_rate_code) {
  std::vector<std::string> out;

  // The interactive composition: one page of one-button groups.
  std::string page;
  U8(page, 0);  // page id
  U8(page, 0);  // version
  page.append(8, '\0');
  for (int effects = 0; effects < 2; ++effects) {  // in and out effects: none
    U8(page, 0);
    U8(page, 0);
  }
  U8(page, 0);  // animation frame rate
  U16(page, buttons.empty() ? kNone : 1);
  U16(page, kNone);  // nothing activated by itself
  U8(page, 0);       // palette 0
  U8(page, static_cast<uint32_t>(buttons.size()));
  for (size_t i = 0; i < buttons.size(); ++i) {
    const MenuButton& b = buttons[i];
    const uint16_t id = static_cast<uint16_t>(i + 1);
    const uint16_t object = static_cast<uint16_t>(3 * i);
    U16(page, id);  // the group's default button
    U8(page, 1);
    U16(page, id);
    U16(page, id);  // chosen by its number too
    U8(page, 0);    // no auto action
    U16(page, static_cast<uint32_t>(b.x));
    U16(page, static_cast<uint32_t>(b.y));
    U16(page, Neighbour(buttons, i, 0, -1));
    U16(page, Neighbour(buttons, i, 0, 1));
    U16(page, Neighbour(buttons, i, -1, 0));
    U16(page, Neighbour(buttons, i, 1, 0));
    for (int state = 0; state < 3; ++state) {
      if (state > 0) U8(page, kNoSound);
      U16(page, object + state);
      U16(page, object + state);
      if (state < 2) U8(page, 0);  // no repeat
    }
    // JumpTitle with an immediate operand: the title's object plays its playlist.
    U16(page, 1);
    U8(page, 0x21);
    U8(page, 0x81);
    U16(page, 0);
    U32(page, b.title);
    U32(page, 0);
  }
  std::string composition;
  U8(composition, 0);            // multiplexed stream, always-on menu
  composition.append(10, '\0');  // no composition or selection timeouts
  U24(composition, 0);           // no user timeout
  U8(composition, 1);
  composition += page;

  std::string ics;
  U16(ics, static_cast<uint32_t>(width));
  U16(ics, static_cast<uint32_t>(height));
  U8(ics, static_cast<uint32_t>(frame_rate_code) << 4);
  U16(ics, 0);    // composition number
  U8(ics, 0x80);  // epoch start
  U8(ics, 0xC0);  // first and last of its sequence
  U24(ics, static_cast<uint32_t>(composition.size()));
  out.push_back(Segment(kComposition, ics + composition));

  std::string pds;
  U8(pds, 0);  // palette id
  U8(pds, 0);  // version
  for (int i = 0; i < palette.size() && i < 256; ++i) {
    uint8_t y = 16, cr = 128, cb = 128;
    YCrCb(palette[i], &y, &cr, &cb);
    U8(pds, static_cast<uint32_t>(i));
    U8(pds, y);
    U8(pds, cr);
    U8(pds, cb);
    U8(pds, static_cast<uint32_t>(qAlpha(palette[i])));
  }
  out.push_back(Segment(kPalette, pds));

  for (size_t i = 0; i < buttons.size(); ++i) {
    const uint16_t object = static_cast<uint16_t>(3 * i);
    ObjectSegments(out, object, buttons[i].normal);
    ObjectSegments(out, object + 1, buttons[i].selected);
    ObjectSegments(out, object + 2, buttons[i].activated);
  }
  out.push_back(Segment(kEnd, std::string()));
  return out;
}

}  // namespace disc_engines::bdmv
