// Pixels: nine-slice drawing of solid pieces, the progress control at its limits, the status strip.
#include <sandrel_ui/controls.h>
#include <sandrel_ui/main_frame.h>

#include <gtest/gtest.h>

#include <QPainter>

#include "ui_test_support.h"

using namespace sandrel::ui;

namespace {

// A 60 x 60 picture of nine solid pieces of 20 pixels, each its own colour.
CAlphaBitmap NinePieces() {
  CAlphaBitmap b;
  b.bitmap = QImage(60, 60, QImage::Format_RGB32);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) b.bitmap.setPixel(x, y, qRgb(40 + (x / 20) * 80, 40 + (y / 20) * 80, 90));
  b.header.bmWidth = b.header.bmHeight = 60;
  b.header.bmBitsPixel = 24;
  return b;
}

// The colour the formula puts at a destination pixel: the piece (column, row) it falls into, by
// the cuts of the corner size or of the halves.
QRgb Expected(int x, int y, int W, int H, int c, int size) {
  auto piece = [&](int v, int D) {
    if (D < 2 * c) return v < D / 2 ? 0 : (v < size ? v / 20 : 2);  // halves: source pixels 1:1
    return v < c ? 0 : v < D - c ? 1 : 2;
  };
  auto src_index = [&](int v, int D) {
    if (D < 2 * c) return v / 20;  // rows [0, D/2) and [D/2, D) of the source, unscaled
    return piece(v, D);
  };
  return qRgb(40 + src_index(x, W) * 80, 40 + src_index(y, H) * 80, 90);
}

TEST(Pixels, NineSliceOfSolidPiecesMatchesTheFormulaPixelForPixel) {
  ui_test::App();
  const CAlphaBitmap b = NinePieces();
  struct Case {
    int W, H;
  } cases[] = {{60, 60}, {100, 90}, {100, 30}, {30, 100}, {140, 41}};
  for (const Case& c : cases) {
    QImage canvas(c.W, c.H, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    {
      QPainter p(&canvas);
      CAlphaBitmap::DrawNineSlice(20, b, p, QRect(0, 0, c.W, c.H));
    }
    int wrong = 0;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x)
        if (canvas.pixel(x, y) != Expected(x, y, c.W, c.H, 20, 60) && ++wrong < 4)
          ADD_FAILURE() << c.W << "x" << c.H << " at " << x << "," << y << ": " << std::hex
                        << canvas.pixel(x, y) << " instead of " << Expected(x, y, c.W, c.H, 20, 60);
    EXPECT_EQ(0, wrong) << c.W << "x" << c.H;
  }
  // 40 high into 30: the top and bottom rows get 15 pixels each.
  QImage canvas(60, 30, QImage::Format_RGB32);
  {
    QPainter p(&canvas);
    CAlphaBitmap::DrawNineSlice(20, b, p, QRect(0, 0, 60, 30));
  }
  EXPECT_EQ(qRgb(40, 40, 90), canvas.pixel(0, 14));
  EXPECT_EQ(qRgb(40, 40, 90), canvas.pixel(0, 15));  // source row 15 is still the top piece
  EXPECT_EQ(qRgb(40, 120, 90), canvas.pixel(0, 29));
}

TEST(Pixels, OurBitmapsArePremultipliedAndKeepTheirSizes) {
  ui_test::App();
  struct Size {
    unsigned id;
    int w, h;
  } sizes[] = {{310, 64, 768}, {311, 139, 72}, {327, 8, 8},    {329, 12, 40},  {330, 12, 40},   {331, 87, 40},
               {332, 32, 32},  {333, 32, 32},  {336, 343, 40}, {337, 343, 40}, {338, 24, 24},   {339, 24, 24},
               {341, 48, 48},  {342, 48, 48},  {343, 8, 50},   {344, 8, 50},   {346, 400, 300}, {351, 48, 48},
               {365, 24, 24},  {366, 24, 24},  {377, 231, 21}, {378, 231, 21}, {340, 32, 32},   {319, 32, 32},
               {371, 32, 32},  {320, 32, 32}};
  for (const Size& s : sizes) {
    CAlphaBitmap b;
    ASSERT_TRUE(LoadBitmap(b, s.id)) << s.id;
    EXPECT_EQ(s.w, b.header.bmWidth) << s.id;
    EXPECT_EQ(s.h, b.header.bmHeight) << s.id;
    EXPECT_TRUE(b.has_alpha) << s.id;
    // Premultiplied: no colour byte above its alpha; alpha 0 is black.
    for (int y = 0; y < b.bitmap.height(); y += 3)
      for (int x = 0; x < b.bitmap.width(); x += 3) {
        const QRgb p = b.bitmap.pixel(x, y);
        ASSERT_LE(std::max({qRed(p), qGreen(p), qBlue(p)}), qAlpha(p)) << s.id << " at " << x << "," << y;
      }
  }
}

TEST(Pixels, ProgressControlShowsTheFrameAtItsLowAndTheFillAtItsHighLimit) {
  ui_test::App();
  CExProgressCtrl ctrl;
  ctrl.SetRange(10, 110);
  const QSize size(231, 21);
  CAlphaBitmap frame, fill;
  LoadBitmap(frame, 378);
  LoadBitmap(fill, 377);
  QImage empty(size, QImage::Format_ARGB32_Premultiplied), full(size, QImage::Format_ARGB32_Premultiplied);
  empty.fill(Qt::transparent);
  full.fill(Qt::transparent);
  {
    QPainter e(&empty);
    CAlphaBitmap::DrawNineSlice(8, frame, e, QRect(QPoint(0, 0), size));
    QPainter f(&full);
    CAlphaBitmap::DrawNineSlice(8, frame, f, QRect(QPoint(0, 0), size));
    CAlphaBitmap::DrawNineSlice(8, fill, f, QRect(1, 1, 229, 19));
  }
  ctrl.SetPos(10);
  EXPECT_EQ(empty, ctrl.Render(size));
  ctrl.SetPos(110);
  const QImage high = ctrl.Render(size);
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 229; ++x) ASSERT_EQ(full.pixel(x, y), high.pixel(x, y)) << x << "," << y;
    for (int x = 229; x < 231; ++x) ASSERT_EQ(empty.pixel(x, y), high.pixel(x, y)) << x << "," << y;
  }
  ctrl.SetRange(5, 5);  // an empty range shows no fill
  EXPECT_EQ(empty, ctrl.Render(size));
}

TEST(Pixels, TheStripIsFullAtProgressOneAndAboveAndEmptyWhenIdle) {
  ui_test::App();
  auto draw = [](float progress, bool idle) {
    CStatusPane pane;
    pane.rect = QRect(0, 0, 800, 40);
    pane.idle = idle;
    pane.progress = progress;
    QImage img(800, 40, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    pane.Draw(p);
    return std::make_pair(img, pane.cancel);
  };
  auto [one, cancel] = draw(1.0f, false);
  auto [over, cancel2] = draw(1.5f, false);
  EXPECT_EQ(one, over);
  // The cancel button sits 172 pixels before the right cap's end plus 10.
  EXPECT_EQ(QRect(800 - 12 + 10 - 172, 8, 24, 24), cancel);
  // The fill reaches the cancel button: a fill colour just before it, a frame colour at half.
  auto [half, c3] = draw(0.5f, false);
  const int PL = 87 + 10, CL = cancel.left();
  EXPECT_NE(one.pixel(CL - 25, 20), half.pixel(CL - 25, 20));
  EXPECT_EQ(one.pixel(PL + 25, 20), half.pixel(PL + 25, 20));
  auto [idle, c4] = draw(0.5f, true);
  auto [idle0, c5] = draw(0.0f, true);
  EXPECT_EQ(idle, idle0);
  EXPECT_NE(idle.pixel(CL + 5, 20), half.pixel(CL + 5, 20));
}

}  // namespace
