// Bitmaps with per-pixel alpha for the programs' own look: loaded from the module's bitmap resources,
// premultiplied, and drawn copied, stretched or blended with a constant opacity.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

class QIODevice;
class QPainter;

// The bitmap's header as the system reports it.
struct AlphaBitmapHeader {
  int bmType = 0;
  int bmWidth = 0;
  int bmHeight = 0;
  int bmWidthBytes = 0;  // bytes per row (rows padded to 4 bytes)
  int bmPlanes = 0;
  int bmBitsPixel = 0;  // 32 with alpha, 24 without
  void* bmBits = nullptr;
};

struct CAlphaBitmap {
  // Premultiplied ARGB with alpha, opaque RGB without; null when empty.
  QImage bitmap;
  AlphaBitmapHeader header;
  bool has_alpha = false;

  // Bitmap resource `id` of a module: the image "<module>/<id>.png" (a resource folder such as
  // ":/bitmaps", or any folder). A picture with an alpha channel is premultiplied (each of blue, green
  // and red times alpha divided by 255, rounding down) and keeps the alpha flag. False when missing.
  bool Load(unsigned id, const QString& module = QStringLiteral(":/bitmaps"));
  // Takes a picture made in memory (premultiplied ARGB with alpha, RGB without) with its header, so
  // that it draws at its own size.
  void Assign(QImage picture, bool alpha);
  // The bitmap is deleted; the holder becomes empty.
  void Free();
  void DeleteBitmap() { Free(); }
  bool IsEmpty() const { return bitmap.isNull(); }

  // Source rectangle of `bitmap` onto the destination rectangle of `target` (left, top, right,
  // bottom). With alpha: blended with the constant opacity (0 to 255) and the per-pixel alpha;
  // without: copied when both have the same size, else stretched smoothly (opacity unused).
  static void Draw(QPainter& target, const CAlphaBitmap& bitmap, int opacity, int dl, int dt, int dr, int db,
                   int sl, int st, int sr, int sb);
  // The whole bitmap at its own size with its top-left corner at (x, y).
  static void DrawAt(const CAlphaBitmap& bitmap, int x, int y, QPainter& target, int opacity);
  // Corners of `corner` pixels at their size, edges stretched along, the centre both ways; a rectangle
  // narrower or lower than two corners is split in halves instead.
  static void DrawNineSlice(int corner, const CAlphaBitmap& bitmap, QPainter& target, const QRect& dest);

  // A copy through a stream: the picture (PNG) followed by one byte holding the alpha flag.
  bool SaveToStream(QIODevice& stream) const;
  bool LoadFromStream(QIODevice& stream);

  // A 1 x 1 bitmap of the colour at full alpha, with the alpha flag: drawing it blends with the
  // constant opacity only.
  static bool CreateSolid(const QColor& colour, CAlphaBitmap* bitmap);

 private:
  void ReadHeader();
};
