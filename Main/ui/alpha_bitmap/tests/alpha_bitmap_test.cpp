// CAlphaBitmap: premultiplication on load, copy versus blend, nine-slicing, streams and solid bitmaps.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>

#include "alpha_bitmap/AlphaBitmap.h"
#include "suite_test/test_env.h"

namespace {

QString Folder() {
  static QString dir = QString::fromStdString(suite_test::make_temp_dir("bitmaps"));
  return dir;
}

// Saves a picture as bitmap `id` of the test folder.
void SaveBitmap(unsigned id, const QImage& image) {
  ASSERT_TRUE(image.save(Folder() + "/" + QString::number(id) + ".png"));
}

QImage Canvas(int w, int h, QRgb fill) {
  QImage c(w, h, QImage::Format_RGB32);
  c.fill(fill);
  return c;
}

}  // namespace

TEST(AlphaBitmap, LoadPremultipliesWithIntegerDivisionAndSetsTheFlag) {
  QImage src(4, 1, QImage::Format_ARGB32);
  src.setPixel(0, 0, qRgba(200, 100, 50, 0));    // alpha 0: black
  src.setPixel(1, 0, qRgba(200, 100, 50, 255));  // alpha 255: unchanged
  src.setPixel(2, 0, qRgba(1, 1, 1, 200));       // 200/255 rounds up but is cut to 0
  src.setPixel(3, 0, qRgba(255, 128, 10, 128));
  SaveBitmap(301, src);
  CAlphaBitmap b;
  ASSERT_TRUE(b.Load(301, Folder()));
  EXPECT_TRUE(b.has_alpha);
  EXPECT_EQ(b.header.bmBitsPixel, 32);
  EXPECT_EQ(b.header.bmWidth, 4);
  EXPECT_EQ(b.header.bmHeight, 1);
  EXPECT_EQ(b.header.bmWidthBytes, 16);
  EXPECT_EQ(b.bitmap.format(), QImage::Format_ARGB32_Premultiplied);
  auto px = [&](int x) { return reinterpret_cast<const QRgb*>(b.bitmap.constScanLine(0))[x]; };
  EXPECT_EQ(px(0), qRgba(0, 0, 0, 0));
  EXPECT_EQ(px(1), qRgba(200, 100, 50, 255));
  EXPECT_EQ(px(2), qRgba(0, 0, 0, 200));
  EXPECT_EQ(px(3), qRgba(128, 64, 5, 128));
}

TEST(AlphaBitmap, LoadFailsForAMissingResourceAndKeepsWhatItHeld) {
  CAlphaBitmap b;
  ASSERT_TRUE(CAlphaBitmap::CreateSolid(QColor(1, 2, 3), &b));
  EXPECT_FALSE(b.Load(999, Folder()));
  EXPECT_FALSE(b.IsEmpty());
  b.Free();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.has_alpha);
  EXPECT_EQ(b.header.bmWidth, 0);
}

TEST(AlphaBitmap, APictureWithoutAlphaIsCopiedOrStretchedWhateverTheOpacity) {
  QImage src = Canvas(4, 4, qRgb(10, 200, 30));
  src.setPixel(1, 1, qRgb(250, 0, 0));
  SaveBitmap(302, src);
  CAlphaBitmap b;
  ASSERT_TRUE(b.Load(302, Folder()));
  EXPECT_FALSE(b.has_alpha);
  EXPECT_EQ(b.header.bmBitsPixel, 24);
  EXPECT_EQ(b.header.bmWidthBytes, 12);
  for (int opacity : {0, 10, 255}) {
    QImage canvas = Canvas(20, 20, qRgb(255, 255, 255));
    {
      QPainter p(&canvas);
      CAlphaBitmap::Draw(p, b, opacity, 2, 3, 6, 7, 0, 0, 4, 4);      // same size: a copy
      CAlphaBitmap::Draw(p, b, opacity, 10, 10, 18, 18, 0, 0, 4, 4);  // twice the size
    }
    EXPECT_EQ(canvas.pixel(2, 3), qRgb(10, 200, 30)) << opacity;
    EXPECT_EQ(canvas.pixel(3, 4), qRgb(250, 0, 0)) << opacity;
    EXPECT_EQ(canvas.pixel(1, 3), qRgb(255, 255, 255)) << opacity;
    EXPECT_EQ(canvas.pixel(17, 17), qRgb(10, 200, 30)) << opacity;
    EXPECT_EQ(canvas.pixel(18, 18), qRgb(255, 255, 255)) << opacity;
  }
}

TEST(AlphaBitmap, SolidBitmapsBlendWithTheConstantOpacityOnly) {
  CAlphaBitmap solid;
  ASSERT_TRUE(CAlphaBitmap::CreateSolid(QColor(64, 128, 212), &solid));
  EXPECT_TRUE(solid.has_alpha);
  EXPECT_EQ(solid.header.bmWidth, 1);
  EXPECT_EQ(solid.header.bmHeight, 1);
  EXPECT_EQ(solid.header.bmBitsPixel, 32);
  EXPECT_EQ(solid.bitmap.pixel(0, 0), qRgba(64, 128, 212, 255));
  struct Case {
    int opacity;
  } cases[] = {{0}, {64}, {148}, {255}};
  for (const Case& c : cases) {
    QImage canvas = Canvas(10, 10, qRgb(255, 255, 255));
    {
      QPainter p(&canvas);
      CAlphaBitmap::Draw(p, solid, c.opacity, 0, 0, 10, 5, 0, 0, 1, 1);
    }
    double a = c.opacity / 255.0;
    auto expect = [&](int src) { return src * a + 255 * (1 - a); };
    QRgb got = canvas.pixel(5, 2);
    EXPECT_NEAR(qRed(got), expect(64), 1.5) << c.opacity;
    EXPECT_NEAR(qGreen(got), expect(128), 1.5) << c.opacity;
    EXPECT_NEAR(qBlue(got), expect(212), 1.5) << c.opacity;
    EXPECT_EQ(canvas.pixel(5, 7), qRgb(255, 255, 255)) << "outside the destination";
  }
}

TEST(AlphaBitmap, DrawAtPlacesTheWholeBitmapAtItsOwnSize) {
  CAlphaBitmap solid;
  ASSERT_TRUE(CAlphaBitmap::CreateSolid(QColor(0, 0, 0), &solid));
  QImage canvas = Canvas(5, 5, qRgb(255, 255, 255));
  {
    QPainter p(&canvas);
    CAlphaBitmap::DrawAt(solid, 2, 3, p, 255);
  }
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(canvas.pixel(x, y), (x == 2 && y == 3) ? qRgb(0, 0, 0) : qRgb(255, 255, 255))
          << x << "," << y;
}

// Each source row and column is marked by its index, so the destination tells where it came from.
TEST(AlphaBitmap, NineSliceCutsAtTheCornerOrInHalves) {
  QImage src(40, 40, QImage::Format_RGB32);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) src.setPixel(x, y, qRgb(x * 6, y * 6, 0));
  SaveBitmap(303, src);
  CAlphaBitmap b;
  ASSERT_TRUE(b.Load(303, Folder()));
  struct Case {
    int w, h;
    int dx, dy;  // destination pixel
    int sx, sy;  // the source pixel it shows
  } cases[] = {
      // 40 x 40 into 40 x 40: corners only, the middle row and column are empty.
      {40, 40, 0, 0, 0, 0},
      {40, 40, 39, 39, 39, 39},
      {40, 40, 19, 20, 19, 20},
      // 40 high into 30: rows [0, 15) and [15, 30) of the source, 1:1.
      {40, 30, 5, 0, 5, 0},
      {40, 30, 5, 14, 5, 14},
      {40, 30, 5, 15, 5, 15},
      {40, 30, 5, 29, 5, 29},
      // Wider than two corners: the corners stay, the middle column is stretched from nothing.
      {80, 40, 0, 5, 0, 5},
      {80, 40, 79, 5, 39, 5},
      {80, 40, 60, 5, 20, 5},
  };
  for (const Case& c : cases) {
    QImage canvas = Canvas(c.w, c.h, qRgb(0, 0, 255));
    {
      QPainter p(&canvas);
      CAlphaBitmap::DrawNineSlice(20, b, p, QRect(0, 0, c.w, c.h));
    }
    EXPECT_EQ(canvas.pixel(c.dx, c.dy), src.pixel(c.sx, c.sy))
        << c.w << "x" << c.h << " at " << c.dx << "," << c.dy;
  }
}

TEST(AlphaBitmap, AStreamCopyKeepsThePixelsAndTheFlagInItsLastByte) {
  for (bool alpha : {true, false}) {
    CAlphaBitmap b;
    if (alpha) {
      QImage src(3, 2, QImage::Format_ARGB32);
      src.fill(qRgba(90, 60, 30, 128));
      SaveBitmap(304, src);
    } else {
      SaveBitmap(304, Canvas(3, 2, qRgb(9, 8, 7)));
    }
    ASSERT_TRUE(b.Load(304, Folder()));
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    ASSERT_TRUE(b.SaveToStream(out));
    EXPECT_EQ(bytes.back(), alpha ? 1 : 0);
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    CAlphaBitmap copy;
    ASSERT_TRUE(copy.LoadFromStream(in));
    EXPECT_EQ(copy.has_alpha, alpha);
    EXPECT_EQ(copy.header.bmBitsPixel, b.header.bmBitsPixel);
    EXPECT_EQ(copy.bitmap, b.bitmap);
  }
  QByteArray junk("xy");
  QBuffer in(&junk);
  in.open(QIODevice::ReadOnly);
  CAlphaBitmap none;
  EXPECT_FALSE(none.LoadFromStream(in));
}
