#include "alpha_bitmap/AlphaBitmap.h"

#include <QBuffer>
#include <QIODevice>
#include <QPainter>

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

namespace {

// Stretched pieces of the last draws: the views repaint the same frames at the same sizes on every
// paint (and every child that shows its host's background repaints them again), so a stretch is
// made once per picture, piece and size. The key holds the picture's cache key, which changes
// whenever the picture does.
struct Stretched {
  qint64 picture;
  QRect source;
  QSize size;
  QImage image;
};

QImage StretchedPiece(const QImage& picture, const QRect& source, const QSize& size) {
  static std::mutex mutex;
  static std::list<Stretched> cache;  // most recent first
  constexpr size_t kEntries = 32;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->picture == picture.cacheKey() && it->source == source && it->size == size) {
        cache.splice(cache.begin(), cache, it);
        return cache.front().image;
      }
    }
  }
  // Scaled from a copy of the piece alone, so that smoothing never reaches the pixels around it,
  // and before drawing, so that an axis kept at its size keeps its pixels exactly (a nine-slice
  // piece stays its own colours).
  const QImage piece = source == picture.rect() ? picture : picture.copy(source);
  QImage image = piece.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  std::lock_guard<std::mutex> lock(mutex);
  cache.push_front({picture.cacheKey(), source, size, image});
  if (cache.size() > kEntries) cache.pop_back();
  return image;
}

}  // namespace

void CAlphaBitmap::ReadHeader() {
  header = AlphaBitmapHeader{};
  if (bitmap.isNull()) return;
  header.bmWidth = bitmap.width();
  header.bmHeight = bitmap.height();
  header.bmPlanes = 1;
  header.bmBitsPixel = has_alpha ? 32 : 24;
  header.bmWidthBytes = (bitmap.width() * header.bmBitsPixel / 8 + 3) & ~3;
  header.bmBits = bitmap.bits();
}

bool CAlphaBitmap::Load(unsigned id, const QString& module) {
  QImage image(module + QLatin1Char('/') + QString::number(id) + QStringLiteral(".png"));
  if (image.isNull()) return false;
  Free();
  has_alpha = image.hasAlphaChannel();
  if (has_alpha) {
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        QRgb p = row[x];
        int a = qAlpha(p);
        row[x] = qRgba(qRed(p) * a / 255, qGreen(p) * a / 255, qBlue(p) * a / 255, a);
      }
    }
    // Already premultiplied: only the format's name changes.
    bitmap = QImage(image.constBits(), image.width(), image.height(), image.bytesPerLine(),
                    QImage::Format_ARGB32_Premultiplied)
                 .copy();
  } else {
    bitmap = image.convertToFormat(QImage::Format_RGB32);
  }
  ReadHeader();
  return true;
}

void CAlphaBitmap::Assign(QImage picture, bool alpha) {
  bitmap = std::move(picture);
  has_alpha = alpha && !bitmap.isNull();
  ReadHeader();
}

void CAlphaBitmap::Free() {
  bitmap = QImage();
  header = AlphaBitmapHeader{};
  has_alpha = false;
}

void CAlphaBitmap::Draw(QPainter& target, const CAlphaBitmap& bitmap, int opacity, int dl, int dt, int dr,
                        int db, int sl, int st, int sr, int sb) {
  if (bitmap.IsEmpty()) return;
  QRect dest(dl, dt, dr - dl, db - dt), source(sl, st, sr - sl, sb - st);
  if (dest.isEmpty() || source.isEmpty()) return;
  target.save();
  target.setCompositionMode(QPainter::CompositionMode_SourceOver);
  if (bitmap.has_alpha) {
    target.setOpacity(std::clamp(opacity, 0, 255) / 255.0);
  } else {
    target.setOpacity(1.0);
  }
  if (dest.size() == source.size()) {
    target.drawImage(dest.topLeft(), bitmap.bitmap, source);
  } else {
    target.drawImage(dest.topLeft(), StretchedPiece(bitmap.bitmap, source, dest.size()));
  }
  target.restore();
}

void CAlphaBitmap::DrawAt(const CAlphaBitmap& bitmap, int x, int y, QPainter& target, int opacity) {
  int w = bitmap.header.bmWidth, h = bitmap.header.bmHeight;
  Draw(target, bitmap, opacity, x, y, x + w, y + h, 0, 0, w, h);
}

namespace {
// Column or row edges of a nine-slice: [0, a), [a, b), [b, size).
struct Cuts {
  int a, b;
};
Cuts CutsFor(int size, int corner, int dest_size) {
  if (dest_size < 2 * corner) return {dest_size / 2, dest_size / 2};
  return {corner, size - corner};
}
}  // namespace

void CAlphaBitmap::DrawNineSlice(int corner, const CAlphaBitmap& bitmap, QPainter& target,
                                 const QRect& dest) {
  if (bitmap.IsEmpty()) return;
  int w = bitmap.header.bmWidth, h = bitmap.header.bmHeight;
  int W = dest.width(), H = dest.height();
  // Source and destination are cut alike: at the corner size, or in halves of the destination.
  Cuts sx = CutsFor(w, corner, W), sy = CutsFor(h, corner, H);
  Cuts dx = W < 2 * corner ? Cuts{W / 2, W / 2} : Cuts{corner, W - corner};
  Cuts dy = H < 2 * corner ? Cuts{H / 2, H / 2} : Cuts{corner, H - corner};
  int src_x[4] = {0, sx.a, sx.b, W < 2 * corner ? W : w};
  int src_y[4] = {0, sy.a, sy.b, H < 2 * corner ? H : h};
  int dst_x[4] = {0, dx.a, dx.b, W};
  int dst_y[4] = {0, dy.a, dy.b, H};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      if (dst_x[col + 1] <= dst_x[col] || dst_y[row + 1] <= dst_y[row]) continue;
      Draw(target, bitmap, 255, dest.left() + dst_x[col], dest.top() + dst_y[row],
           dest.left() + dst_x[col + 1], dest.top() + dst_y[row + 1], src_x[col], src_y[row], src_x[col + 1],
           src_y[row + 1]);
    }
  }
}

bool CAlphaBitmap::SaveToStream(QIODevice& stream) const {
  if (IsEmpty()) return false;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // Kept premultiplied, exactly as held.
  QImage held = has_alpha ? QImage(bitmap.constBits(), bitmap.width(), bitmap.height(), bitmap.bytesPerLine(),
                                   QImage::Format_ARGB32)
                          : bitmap;
  if (!held.save(&buffer, "PNG")) return false;
  png.append(static_cast<char>(has_alpha ? 1 : 0));
  return stream.write(png) == png.size();
}

bool CAlphaBitmap::LoadFromStream(QIODevice& stream) {
  QByteArray data = stream.readAll();
  if (data.size() < 2) return false;
  bool alpha = data.back() != 0;
  data.chop(1);
  QImage image;
  if (!image.loadFromData(data, "PNG")) return false;
  Free();
  has_alpha = alpha;
  if (alpha) {
    image = image.convertToFormat(QImage::Format_ARGB32);
    bitmap = QImage(image.constBits(), image.width(), image.height(), image.bytesPerLine(),
                    QImage::Format_ARGB32_Premultiplied)
                 .copy();
  } else {
    bitmap = image.convertToFormat(QImage::Format_RGB32);
  }
  ReadHeader();
  return true;
}

bool CAlphaBitmap::CreateSolid(const QColor& colour, CAlphaBitmap* bitmap) {
  if (!bitmap) return false;
  bitmap->Free();
  QImage one(1, 1, QImage::Format_ARGB32_Premultiplied);
  if (one.isNull()) return false;
  one.setPixel(0, 0, qRgba(colour.red(), colour.green(), colour.blue(), 255));
  bitmap->bitmap = one;
  bitmap->has_alpha = true;
  bitmap->ReadHeader();
  return true;
}
