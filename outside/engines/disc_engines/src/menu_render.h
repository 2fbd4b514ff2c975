// The title menu of the disc engines, drawn with QPainter: the background picture or colour, the
// header (the volume name) and one entry per title; the entries are the menu's buttons, marked in
// the highlight and select pictures that spumux turns into the button subpicture.
#pragma once

#include <QImage>
#include <QRect>

#include <cstdint>
#include <string>
#include <vector>

namespace disc_engines {

struct MenuFont {
  std::u16string face = u"Arial";
  bool bold = false;
  bool italic = false;
  int size = 36;
  uint32_t color = 0x00FFFFFF;  // COLORREF
};

struct MenuStyle {
  std::u16string picture;  // empty: the solid colour
  uint32_t background = 0;
  MenuFont header{u"Arial", true, false, 36, 0x00FFFFFF};
  MenuFont title;
};

struct MenuPictures {
  QImage background;
  QImage highlight;
  QImage select;
  std::vector<QRect> buttons;  // one per entry on the menu, in title order
};

// A DVD menu holds at most 36 buttons; titles beyond those that fit are left off the menu.
constexpr size_t kMaxMenuButtons = 36;

QColor FromColorRef(uint32_t color);
// Text drawing needs a GUI application; a process without one (a tool, a test) gets an offscreen one.
void EnsureGuiApplication();
MenuPictures RenderMenu(const MenuStyle& style, const std::u16string& header,
                        const std::vector<std::u16string>& entries, QSize size);

}  // namespace disc_engines
