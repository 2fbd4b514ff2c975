// The title menu of a Blu-ray disc as an interactive graphics stream: the segments (composition,
// palette, button pictures, end) that a player decodes into one page with a button per title.
#pragma once

#include <QImage>
#include <QVector>

#include <cstdint>
#include <string>
#include <vector>

namespace disc_engines::bdmv {

// The graphics stream's packet identifier in a clip.
constexpr uint16_t kMenuGraphicsPid = 0x1400;

// A button: its top-left corner on the picture, its pictures in the normal, selected and
// activated states (Format_Indexed8 over the menu's palette, all of one size), and the title
// (1-based) that activating it jumps to.
struct MenuButton {
  int x = 0, y = 0;
  QImage normal, selected, activated;
  uint16_t title = 1;
};

// The segments in stream order, each the whole payload of one packet: the interactive
// composition (one always-on page over a `width` x `height` picture, buttons numbered from 1,
// the first selected), the palette (index 0 transparent), the button pictures run-length coded,
// then the end of the display set. `palette` holds up to 256 colours with alpha.
std::vector<std::string> MenuSegments(const QVector<QRgb>& palette, const std::vector<MenuButton>& buttons,
                                      int width, int height, int frame_rate_code);

// One picture's pixels as the graphics run-length code: runs of an index per line, each line
// closed by its end mark.
std::string RunLengthCode(const QImage& indexed);

}  // namespace disc_engines::bdmv
