/*
 * Draws a title menu into three pictures of one size and records a button rectangle for each entry
 * drawn. The background gets its colour, picture, header and titles in that order, each over the
 * last. The highlight and select pictures stay transparent except for a bar at the foot of each
 * button. The grid follows from the title font's height and the number of entries, so there can be
 * fewer buttons than entries.
 */
#include "menu_render.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>

#include <algorithm>
#include <mutex>

namespace disc_engines {

namespace {

QString Q(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QFont MakeFont(const MenuFont& f) {
  QFont font(Q(f.face));
  // Sizes are pixels of the 720-wide menu picture, so a design looks the same on every screen.
  font.setPixelSize(std::clamp(f.size, 8, 144));
  font.setBold(f.bold);
  font.setItalic(f.italic);
  return font;
}

// Rounds down to an even number: 37 gives 36.
int Even(int v) { return v & ~1; }

}  // namespace

// 0x0096F5EB gives red 235, green 245, blue 150.
QColor FromColorRef(uint32_t color) {
  return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                static_cast<int>((color >> 16) & 0xFF));
}

void EnsureGuiApplication() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (QCoreApplication::instance()) return;
    // QGuiApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 3;
    static char arg0[] = "disc_engines", arg1[] = "-platform", arg2[] = "offscreen";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    // Kept for the life of the process: other Qt users in it may come to rely on it.
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
  });
}

MenuPictures RenderMenu(const MenuStyle& style, const std::u16string& header,
                        const std::vector<std::u16string>& entries, QSize size) {
  EnsureGuiApplication();
  MenuPictures out;
  out.background = QImage(size, QImage::Format_RGB32);
  out.background.fill(FromColorRef(style.background));
  out.highlight = QImage(size, QImage::Format_ARGB32);
  out.highlight.fill(Qt::transparent);
  out.select = out.highlight;

  QPainter paint(&out.background);
  paint.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!style.picture.empty()) {
    // The picture is stretched to the full size whatever its proportions; one that can't be loaded
    // leaves the background colour showing.
    const QImage picture(Q(style.picture));
    if (!picture.isNull()) paint.drawImage(QRect(QPoint(0, 0), size), picture);
  }
  const int w = size.width(), h = size.height();
  const int mx = w / 10, top = h / 12;

  const QFont header_font = MakeFont(style.header);
  const QFontMetrics hm(header_font);
  paint.setFont(header_font);
  paint.setPen(FromColorRef(style.header.color));
  const QRect header_rect(mx, top, w - 2 * mx, hm.height());
  paint.drawText(header_rect, Qt::AlignHCenter | Qt::AlignVCenter,
                 hm.elidedText(Q(header), Qt::ElideRight, header_rect.width()));

  const QFont title_font = MakeFont(style.title);
  const QFontMetrics tm(title_font);
  paint.setFont(title_font);
  paint.setPen(FromColorRef(style.title.color));
  const int y0 = header_rect.bottom() + std::max(16, tm.height() / 2);
  const int row_h = Even(tm.height() + 12);
  // At 720x576 with both fonts 41 pixels high, y0 is 108 and row_h 52, so (576 - 48 - 108) / 52
  // gives 8 rows.
  const int rows = std::max(1, (h - top - y0) / row_h);
  const size_t fit = std::min(kMaxMenuButtons, entries.size());
  // Rounded up, then held to 3: with 8 rows, 20 entries need 3 columns, and 30 also get 3, which
  // hold 24. No entries give 0, hence the guard in the division below.
  const int cols = std::min(3, static_cast<int>((fit + rows - 1) / rows));
  const int col_w = cols > 0 ? (w - 2 * mx) / cols : w - 2 * mx;

  QPainter hl(&out.highlight), sel(&out.select);
  for (size_t i = 0; i < fit; ++i) {
    // Columns fill from top to bottom: with 8 rows, entry 9 lands in column 1, row 1.
    const int col = static_cast<int>(i) / rows, row = static_cast<int>(i) % rows;
    if (col >= cols) break;
    const QRect cell(mx + col * col_w, y0 + row * row_h, col_w - 8, tm.height());
    const QString text = tm.elidedText(Q(entries[i]), Qt::ElideRight, cell.width());
    paint.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter, text);
    // Button areas on even lines: the subpicture is interlaced.
    const int x0 = Even(cell.left() - 4), y_top = Even(cell.top() - 2);
    // The button ends with the elided text, not the cell, and stays inside the picture.
    const int x1 = std::min(w - 2, Even(cell.left() + tm.horizontalAdvance(text) + 6));
    const int y1 = std::min(h - 2, Even(cell.bottom() + 6));
    out.buttons.emplace_back(QPoint(x0, y_top), QPoint(x1, y1));
    // One solid colour each and no smoothing: a subpicture has four colours at most.
    const QRect bar(x0, y1 - 4, x1 - x0, 4);
    // Highlight and select use the same bar in different colours, so choosing a button changes
    // only its colour.
    hl.fillRect(bar, FromColorRef(style.header.color));
    sel.fillRect(bar, FromColorRef(style.title.color));
  }
  return out;
}

}  // namespace disc_engines
