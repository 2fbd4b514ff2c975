// sandrel_art: draws Sandrel's bitmaps and writes them as PNG files named by resource id. The
// files in Main/ui/res/bitmaps are its output:
//   QT_QPA_PLATFORM=offscreen sandrel_art Main/ui/res/bitmaps
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <functional>

namespace {

// Paints a fixed set of images in code and saves each as a PNG named by its number in the folder
// held here. main sets this folder first and then calls bitmap once per image; bitmap prepares the
// canvas, hands a painter to the drawing callback and writes the result. The helpers between them
// draw shapes that several images share, such as panels, discs and round buttons. A failed write
// is counted and the run goes on, so one bad file does not hide the others, and the count decides
// the exit status.
QString g_out;
// Raised by bitmap for each image that could not be saved.
int g_failures = 0;

// Calls draw before it returns and does not keep it, so callbacks may capture main's locals by
// reference.
void bitmap(int id, int w, int h, const std::function<void(QPainter&, int, int)>& draw) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it is cleared before antialiased edges are blended
  // onto it.
  img.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is converted and saved; an image should
    // not be read while a painter is still active on it.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, w, h);
  }
  // Stored straight (not premultiplied): the loader premultiplies.
  const QString path = g_out + "/" + QString::number(id) + ".png";
  if (!img.convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) {
    std::fprintf(stderr, "sandrel_art: cannot write %s\n", qPrintable(path));
    ++g_failures;
  }
}

QLinearGradient vertical(int h, const QColor& top, const QColor& bottom) {
  // The gradient is laid over the bitmap's full height, not over the shape being filled. With h =
  // 48, a screen from y 9.5 to 31.5 shows only the part from about 20% to 66% of the way from top
  // to bottom colour.
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  return g;
}

void roundedPanel(QPainter& p, const QRectF& r, qreal radius, const QBrush& fill, const QColor& edge) {
  p.setPen(QPen(edge, 1));
  p.setBrush(fill);
  // A 1-pixel pen is centred on its path, so the half-pixel inset puts the outline on whole pixels
  // and keeps it inside r. A 64-pixel width is stroked from 0.5 to 63.5.
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// A 48 x 48 (or smaller) document-like icon with a coloured band and a glyph.
void fileIcon(QPainter& p, int w, int h, const QColor& band, const std::function<void(QPainter&)>& glyph) {
  // The sheet's top right corner is cut off. At 48 x 48 the top edge runs from x 8 to 32, then
  // slants to (41, 12) and goes down to y 45.
  QPainterPath sheet;
  sheet.moveTo(8, 3);
  sheet.lineTo(w - 16, 3);
  sheet.lineTo(w - 7, 12);
  sheet.lineTo(w - 7, h - 3);
  sheet.lineTo(8, h - 3);
  sheet.closeSubpath();
  p.setPen(QPen(QColor(90, 110, 140), 1.2));
  p.setBrush(vertical(h, QColor(255, 255, 255), QColor(226, 234, 246)));
  p.drawPath(sheet);
  p.setPen(Qt::NoPen);
  p.setBrush(band);
  // At 48 x 48 the band covers x 9 to 40 and y 32 to 41, one pixel inside the sheet's sides, so
  // the outline stays visible.
  p.drawRect(QRectF(9, h - 16, w - 17, 9));
  // Drawn last, over sheet and band. The painter arrives with no pen and the band's colour as
  // brush, so the glyph sets its own.
  glyph(p);
}

// Only prepares the pen and brush and then lets screen draw. The body colour fills what screen
// paints before setting a brush of its own, while the dark pen outlines its shapes until it is
// changed.
void deviceGlyph(QPainter& p, int w, int h, const QColor& body,
                 const std::function<void(QPainter&)>& screen) {
  Q_UNUSED(w);
  Q_UNUSED(h);
  p.setPen(QPen(QColor(40, 50, 70), 1));
  p.setBrush(body);
  screen(p);
}

// A 48 x 48 disc: a radial sheen from `light` over `mid` to `edge`, its ring and its hole.
void disc(QPainter& q, const QColor& light, const QColor& mid, const QColor& edge, const QColor& ring) {
  // The sheen is centred at (20, 18), up and left of the disc's middle at (24, 24), as if lit from
  // there. The three circles below share that middle.
  QRadialGradient g(20, 18, 28);
  g.setColorAt(0, light);
  g.setColorAt(0.6, mid);
  g.setColorAt(1, edge);
  q.setBrush(g);
  q.drawEllipse(QRectF(3.5, 3.5, 41, 41));
  q.setBrush(ring);
  q.drawEllipse(QRectF(17.5, 17.5, 13, 13));
  // The hole is painted white, not cut out, so it does not show the background behind the icon.
  q.setBrush(Qt::white);
  q.drawEllipse(QRectF(21.5, 21.5, 5, 5));
}

// A round button filling the bitmap: a radial sheen from `light` at the top to `dark`, outlined.
void roundButton(QPainter& p, int w, int h, const QColor& light, const QColor& dark, const QPen& edge) {
  // The light sits a third of the way down. For 24 x 24 the radius is about 17, and the circle's
  // lowest point is 14.5 away, so the edge comes close to the dark colour without quite reaching
  // it.
  QRadialGradient g(w / 2.0, h / 3.0, w / 1.4);
  g.setColorAt(0, light);
  g.setColorAt(1, dark);
  p.setPen(edge);
  p.setBrush(g);
  p.drawEllipse(QRectF(1.5, 1.5, w - 3, h - 3));
}

}  // namespace

int main(int argc, char** argv) {
  // Text drawing needs Qt's font system, which exists only once the application object does.
  QGuiApplication app(argc, argv);
  // Without an argument the files go to the current folder.
  g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  // Creates missing parent folders too. Its result is not tested here; a folder that could not be
  // made shows up as failed saves.
  QDir().mkpath(g_out);

  // Colours used by several of the images below.
  const QColor sky(212, 232, 255), deep(24, 64, 128), mid(58, 110, 190);

  // 327: the view's background (stretched).
  bitmap(327, 8, 8, [&](QPainter& p, int w, int h) {
    // The colour changes only from top to bottom, so stretching this 8-pixel bitmap sideways does
    // not alter it.
    p.fillRect(0, 0, w, h, vertical(h, QColor(236, 243, 252), QColor(196, 214, 238)));
  });

  // 310: a bar's page area, nine-sliced with 16 to 24-pixel corners.
  bitmap(310, 64, 768, [&](QPainter& p, int w, int h) {
    // A radius of 14 stays within the 16-pixel corners, so slicing never stretches a curve. The
    // fill's alpha of 245 lets a little of the background through.
    roundedPanel(p, QRectF(0, 0, w, h), 14,
                 vertical(h, QColor(255, 255, 255, 245), QColor(238, 244, 252, 245)),
                 QColor(120, 150, 195, 220));
  });

  // 311: the selected tab, open towards the page below it.
  bitmap(311, 139, 72, [&](QPainter& p, int w, int h) {
    QPainterPath tab;
    // The outline starts at the bottom left and ends at the bottom right without being closed. The
    // fill treats it as closed but the pen leaves the bottom edge bare, so no line separates the
    // tab from its page.
    tab.moveTo(0.5, h);
    tab.lineTo(0.5, 14);
    tab.quadTo(0.5, 0.5, 14, 0.5);
    tab.lineTo(w - 14, 0.5);
    tab.quadTo(w - 0.5, 0.5, w - 0.5, 14);
    tab.lineTo(w - 0.5, h);
    p.setPen(QPen(QColor(120, 150, 195, 220), 1));
    p.setBrush(vertical(h, QColor(255, 255, 255, 250), QColor(255, 255, 255, 245)));
    p.drawPath(tab);
  });

  // 332, 333: the bars' scroll arrows (right, left).
  for (int id : {332, 333}) {
    // Both arrows share the button and differ only in the triangle, mirrored about x = 16: 13
    // becomes 19 and 22 becomes 10.
    bitmap(id, 32, 32, [&](QPainter& p, int w, int h) {
      p.setPen(QPen(QColor(255, 255, 255), 1.5));
      QRadialGradient g(w / 2.0, h / 3.0, w / 1.6);
      g.setColorAt(0, QColor(120, 170, 235));
      g.setColorAt(1, deep);
      p.setBrush(g);
      p.drawEllipse(QRectF(2, 2, w - 4, h - 4));
      QPolygonF arrow;
      if (id == 332)
        arrow << QPointF(13, 9) << QPointF(22, 16) << QPointF(13, 23);
      else
        arrow << QPointF(19, 9) << QPointF(10, 16) << QPointF(19, 23);
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::white);
      p.drawPolygon(arrow);
    });
  }

  // 312: the computer (a monitor on a foot).
  bitmap(312, 48, 48, [&](QPainter& p, int, int) {
    deviceGlyph(p, 48, 48, QColor(70, 80, 100), [&](QPainter& q) {
      // The case takes the body colour already set by deviceGlyph; the screen is then painted on
      // top with a margin of 3 pixels.
      q.drawRoundedRect(QRectF(4.5, 6.5, 39, 28), 3, 3);
      q.setBrush(vertical(48, QColor(120, 190, 255), QColor(30, 90, 180)));
      q.drawRect(QRectF(7.5, 9.5, 33, 22));
      q.setBrush(QColor(90, 100, 120));
      // The neck starts at y 34.5, where the case ends, and reaches 39.5, where the foot begins.
      // Moving one part means moving the others.
      q.drawRect(QRectF(20.5, 34.5, 7, 5));
      q.drawRoundedRect(QRectF(12.5, 39.5, 23, 4), 2, 2);
    });
  });

  // 352: the audio CD (a disc with its hole and a note).
  bitmap(352, 48, 48, [&](QPainter& p, int, int) {
    deviceGlyph(p, 48, 48, QColor(70, 80, 100), [&](QPainter& q) {
      disc(q, QColor(250, 250, 255), QColor(190, 200, 225), QColor(150, 170, 210), QColor(235, 238, 245));
    });
  });

  // 353: the video DVD (a disc with a film strip across it).
  bitmap(353, 48, 48, [&](QPainter& p, int, int) {
    deviceGlyph(p, 48, 48, QColor(70, 80, 100), [&](QPainter& q) {
      disc(q, QColor(255, 250, 235), QColor(215, 200, 170), QColor(170, 150, 120), QColor(245, 240, 228));
      q.setBrush(QColor(40, 44, 56));
      // The strip is painted after the disc and covers its lower part, from y 27.5 to 41.5.
      q.drawRect(QRectF(2.5, 27.5, 43, 14));
      q.setPen(Qt::NoPen);
      q.setBrush(Qt::white);
      // Six holes at a pitch of 7 start at x 5, 12 and so on up to 40, the last ending at 43,
      // inside the strip's right edge at 45.5.
      for (int i = 0; i < 6; ++i) q.drawRect(QRectF(5 + i * 7, 29.5, 3, 2.5));
      q.setFont([] {
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPixelSize(8);
        f.setBold(true);
        return f;
      }());
      // Text is drawn with the pen, which was switched off for the holes, so it has to be set
      // again.
      q.setPen(QColor(255, 210, 80));
      q.drawText(QRectF(2.5, 32, 43, 10), Qt::AlignCenter, QStringLiteral("DVD"));
    });
  });

  // 367: the Blu-ray disc (a disc with a blue sheen).
  bitmap(367, 48, 48, [&](QPainter& p, int, int) {
    deviceGlyph(p, 48, 48, QColor(40, 60, 110), [&](QPainter& q) {
      disc(q, QColor(230, 240, 255), QColor(90, 140, 230), QColor(20, 50, 150), QColor(225, 232, 248));
    });
  });

  // 356: the online video source (a player window with a play button).
  bitmap(356, 48, 48, [&](QPainter& p, int, int) {
    deviceGlyph(p, 48, 48, QColor(70, 80, 100), [&](QPainter& q) {
      q.setBrush(vertical(48, QColor(250, 250, 252), QColor(210, 214, 224)));
      q.drawRoundedRect(QRectF(2.5, 6.5, 43, 34), 6, 6);
      q.setBrush(vertical(48, QColor(240, 70, 60), QColor(170, 20, 20)));
      q.drawRoundedRect(QRectF(11.5, 13.5, 25, 20), 5, 5);
      // Without a pen the triangle gets no dark outline from deviceGlyph.
      q.setPen(Qt::NoPen);
      q.setBrush(Qt::white);
      q.drawPolygon(QPolygonF() << QPointF(20, 17.5) << QPointF(20, 29.5) << QPointF(30, 23.5));
    });
  });

  // 387: the slide show (two stacked photos, a landscape on the top one).
  bitmap(387, 48, 48, [&](QPainter& p, int, int) {
    deviceGlyph(p, 48, 48, QColor(70, 80, 100), [&](QPainter& q) {
      // The rear photo goes first, so the front one, shifted left and down, covers part of it.
      q.setBrush(QColor(235, 238, 245));
      q.drawRect(QRectF(10.5, 4.5, 34, 27));
      q.setBrush(Qt::white);
      q.drawRect(QRectF(3.5, 14.5, 34, 28));
      q.setBrush(vertical(48, QColor(130, 190, 255), QColor(200, 230, 255)));
      q.setPen(Qt::NoPen);
      q.drawRect(QRectF(6, 17, 29, 22));
      q.setBrush(QColor(250, 200, 60));
      q.drawEllipse(QRectF(25, 19, 6, 6));
      q.setBrush(QColor(60, 150, 70));
      // The hills stand on y 39, the bottom of the picture area (17 + 22), and span its full width
      // from x 6 to 35. Sun and hills come after the sky because they lie over it.
      q.drawPolygon(QPolygonF() << QPointF(6, 39) << QPointF(15, 26) << QPointF(22, 34) << QPointF(27, 29)
                                << QPointF(35, 39));
    });
  });

  // 399: the netbook (a small opened laptop).
  bitmap(399, 48, 48, [&](QPainter& p, int, int) {
    deviceGlyph(p, 48, 48, QColor(60, 64, 76), [&](QPainter& q) {
      q.drawRoundedRect(QRectF(7.5, 8.5, 33, 24), 2, 2);
      q.setBrush(vertical(48, QColor(120, 190, 255), QColor(30, 90, 180)));
      q.drawRect(QRectF(10.5, 11.5, 27, 18));
      q.setBrush(vertical(48, QColor(190, 194, 204), QColor(120, 124, 136)));
      QPolygonF base;
      // The base widens from 35 pixels at the hinge to 43 at the front, which makes it look laid
      // flat. It starts one pixel below the lid's lower edge at 32.5.
      base << QPointF(6.5, 33.5) << QPointF(41.5, 33.5) << QPointF(45.5, 40.5) << QPointF(2.5, 40.5);
      q.drawPolygon(base);
      q.setPen(Qt::NoPen);
      q.setBrush(QColor(90, 94, 104));
      q.drawRect(QRectF(18, 37, 12, 2));
    });
  });

  // 314: the Transfer button's image (an arrow to the right).
  bitmap(314, 48, 48, [&](QPainter& p, int w, int h) {
    QRadialGradient g(w / 2.0, h / 3.0, w / 1.5);
    g.setColorAt(0, QColor(110, 200, 110));
    g.setColorAt(1, QColor(20, 120, 40));
    p.setPen(QPen(QColor(10, 80, 20), 1));
    p.setBrush(g);
    p.drawEllipse(QRectF(1.5, 1.5, w - 3, h - 3));
    QPolygonF arrow;
    // The arrow is symmetric about y 24, the middle of the icon: the shaft spans 19 to 29 and the
    // head 11 to 37, with the tip at x 38.
    arrow << QPointF(12, 19) << QPointF(26, 19) << QPointF(26, 11) << QPointF(38, 24) << QPointF(26, 37)
          << QPointF(26, 29) << QPointF(12, 29);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPolygon(arrow);
  });

  // 319 iPod, 320 cell phone, 340 portable console, 371 iPhone: the wizard's 32 x 32 icons.
  bitmap(319, 32, 32, [&](QPainter& p, int, int) {
    p.setPen(QPen(QColor(60, 60, 70), 1));
    p.setBrush(vertical(32, QColor(250, 250, 252), QColor(200, 204, 212)));
    p.drawRoundedRect(QRectF(7.5, 1.5, 17, 29), 3, 3);
    p.setBrush(QColor(40, 60, 100));
    p.drawRect(QRectF(10.5, 4.5, 11, 9));
    p.setBrush(Qt::white);
    // The wheel and the button in it share the centre (16, 22), so both rectangles must move
    // together.
    p.drawEllipse(QRectF(10.5, 16.5, 11, 11));
    p.setBrush(QColor(200, 204, 212));
    p.drawEllipse(QRectF(14, 20, 4, 4));
  });
  bitmap(320, 32, 32, [&](QPainter& p, int, int) {
    p.setPen(QPen(QColor(40, 40, 50), 1));
    p.setBrush(vertical(32, QColor(90, 96, 110), QColor(40, 44, 52)));
    p.drawRoundedRect(QRectF(9.5, 1.5, 14, 29), 3, 3);
    p.setBrush(QColor(150, 200, 240));
    p.drawRect(QRectF(11.5, 4.5, 10, 9));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 220, 230));
    // A keypad of four rows by three columns, with 2.2-pixel keys at a pitch of 3.3. The last key
    // ends at about (20.8, 28.1), still inside the body, which ends at (23.5, 30.5).
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 3; ++c) p.drawRect(QRectF(12 + c * 3.3, 16 + r * 3.3, 2.2, 2.2));
  });
  bitmap(340, 32, 32, [&](QPainter& p, int, int) {
    p.setPen(QPen(QColor(30, 30, 35), 1));
    p.setBrush(vertical(32, QColor(70, 72, 80), QColor(20, 20, 24)));
    // A radius of 7 on a height of 15 makes the ends almost half circles.
    p.drawRoundedRect(QRectF(0.5, 8.5, 31, 15), 7, 7);
    p.setBrush(vertical(32, QColor(120, 180, 240), QColor(40, 90, 170)));
    p.drawRect(QRectF(9.5, 10.5, 13, 11));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 200, 210));
    p.drawEllipse(QRectF(3, 14, 4, 4));
    p.drawEllipse(QRectF(25, 14, 4, 4));
  });
  bitmap(371, 32, 32, [&](QPainter& p, int, int) {
    p.setPen(QPen(QColor(30, 30, 35), 1));
    p.setBrush(QColor(25, 25, 30));
    p.drawRoundedRect(QRectF(8.5, 0.5, 15, 31), 3, 3);
    p.setBrush(vertical(32, QColor(110, 180, 250), QColor(30, 80, 160)));
    p.drawRect(QRectF(10, 4, 12, 22));
    // The pen is off from here on, so the small button is a plain dot without an outline.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 120, 130));
    p.drawEllipse(QRectF(14.5, 27, 3, 3));
  });

  // The status strip: 330 background (stretched), 331 left part, 329 right cap.
  bitmap(330, 12, 40, [&](QPainter& p, int w, int h) {
    // The three strip pieces use the same height, gradient and 1-pixel highlight, so they join
    // without a visible seam. A change to one has to be made in the other two.
    p.fillRect(0, 0, w, h, vertical(h, QColor(70, 110, 170), QColor(24, 52, 100)));
    p.fillRect(0, 0, w, 1, QColor(150, 185, 235));
  });
  bitmap(331, 87, 40, [&](QPainter& p, int w, int h) {
    p.fillRect(0, 0, w, h, vertical(h, QColor(70, 110, 170), QColor(24, 52, 100)));
    p.fillRect(0, 0, w, 1, QColor(150, 185, 235));
    QFont f(QStringLiteral("DejaVu Sans"));
    // A size in pixels keeps the text the same whatever resolution the platform reports.
    f.setPixelSize(13);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(255, 255, 255, 230));
    p.drawText(QRect(8, 0, w - 8, h), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Status"));
  });
  bitmap(329, 12, 40, [&](QPainter& p, int w, int h) {
    p.fillRect(0, 0, w, h, vertical(h, QColor(70, 110, 170), QColor(24, 52, 100)));
    p.fillRect(0, 0, w, 1, QColor(150, 185, 235));
    // A dark 2-pixel line closes the strip on its right.
    p.fillRect(w - 2, 0, 2, h, QColor(20, 40, 80));
  });
  // 336 the strip's progress frame, 337 its fill (nine-sliced with a 20-pixel border).
  bitmap(336, 343, 40, [&](QPainter& p, int w, int h) {
    // The frame is 22 pixels high, from y 9 to 31, centred in the 40-pixel strip.
    roundedPanel(p, QRectF(2, 9, w - 4, h - 18), 6,
                 vertical(h, QColor(20, 36, 70, 220), QColor(40, 60, 100, 220)), QColor(150, 185, 235));
  });
  bitmap(337, 343, 40, [&](QPainter& p, int w, int h) {
    // One pixel further in than the frame on each side, with a radius smaller by one, so the
    // frame's outline stays visible around the fill.
    roundedPanel(p, QRectF(3, 10, w - 6, h - 20), 5, vertical(h, QColor(140, 230, 140), QColor(30, 150, 60)),
                 QColor(20, 110, 40));
  });
  // 338, 339: the strip's cancel button, and under the mouse.
  for (int id : {338, 339}) {
    bitmap(id, 24, 24, [&](QPainter& p, int w, int h) {
      // Both states have the same shape, and 339 only uses brighter reds, so the button does not
      // jump when the two are swapped.
      roundButton(p, w, h, id == 339 ? QColor(255, 150, 140) : QColor(230, 110, 100),
                  id == 339 ? QColor(200, 30, 20) : QColor(150, 20, 20), QPen(QColor(255, 255, 255, 200), 1));
      p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
      // The cross runs from 8 to 16 both ways and is centred on the button's middle at (12, 12).
      p.drawLine(QPointF(8, 8), QPointF(16, 16));
      p.drawLine(QPointF(16, 8), QPointF(8, 16));
    });
  }

  // The media list: 341 folder, 342 video, 351 audio (48 x 48).
  bitmap(341, 48, 48, [&](QPainter& p, int w, int h) {
    p.setPen(QPen(QColor(170, 120, 20), 1));
    p.setBrush(QColor(240, 190, 70));
    // The folder's tab is drawn first; the body starts at y 12.5 and hides the tab's lower part,
    // which ends at 16.5.
    p.drawRoundedRect(QRectF(3.5, 8.5, 18, 8), 2, 2);
    p.setBrush(vertical(h, QColor(255, 224, 120), QColor(235, 170, 40)));
    p.drawRoundedRect(QRectF(3.5, 12.5, w - 7, h - 22), 3, 3);
  });
  bitmap(342, 48, 48, [&](QPainter& p, int w, int h) {
    fileIcon(p, w, h, mid, [&](QPainter& q) {
      q.setPen(QPen(QColor(60, 70, 90), 1));
      q.setBrush(QColor(60, 70, 90));
      // The frame ends at y 26.5 and leaves the band, which starts at 32, uncovered.
      q.drawRect(QRectF(13.5, 12.5, 20, 14));
      q.setPen(Qt::NoPen);
      q.setBrush(Qt::white);
      q.drawPolygon(QPolygonF() << QPointF(20, 15) << QPointF(20, 24) << QPointF(28, 19.5));
    });
  });
  bitmap(351, 48, 48, [&](QPainter& p, int w, int h) {
    fileIcon(p, w, h, QColor(150, 80, 180), [&](QPainter& q) {
      q.setPen(QPen(QColor(60, 40, 90), 2));
      // The stem ends at (27, 24), inside the note's head, which is painted over it and spans x 20
      // to 28 and y 21 to 27.
      q.drawLine(QPointF(27, 11), QPointF(27, 24));
      q.drawLine(QPointF(27, 11), QPointF(33, 13));
      q.setPen(Qt::NoPen);
      q.setBrush(QColor(60, 40, 90));
      q.drawEllipse(QRectF(20, 21, 8, 6));
    });
  });
  // 343 selected row with the focus, 344 without (nine-sliced, 2-pixel border).
  bitmap(343, 8, 50, [&](QPainter& p, int w, int h) {
    // Same size and corners as 344; only the colours tell the focused row from the unfocused one.
    roundedPanel(p, QRectF(0, 0, w, h), 2, vertical(h, QColor(225, 238, 255), sky), QColor(110, 160, 230));
  });
  bitmap(344, 8, 50, [&](QPainter& p, int w, int h) {
    roundedPanel(p, QRectF(0, 0, w, h), 2, vertical(h, QColor(245, 245, 248), QColor(226, 228, 234)),
                 QColor(180, 184, 194));
  });
  // 365 unchecked, 366 checked (24 x 24).
  for (int id : {365, 366}) {
    bitmap(id, 24, 24, [&](QPainter& p, int, int) {
      roundedPanel(p, QRectF(3, 3, 18, 18), 3, vertical(24, QColor(255, 255, 255), QColor(222, 230, 242)),
                   QColor(90, 120, 170));
      // The box is drawn alike for both ids and only the tick is added, so toggling changes
      // nothing else.
      if (id == 366) {
        p.setPen(QPen(QColor(20, 120, 40), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF() << QPointF(7, 12) << QPointF(11, 16) << QPointF(18, 7));
      }
    });
  }
  // 372: the parent-folder button (a folder with an arrow up).
  bitmap(372, 24, 24, [&](QPainter& p, int, int) {
    p.setPen(QPen(QColor(170, 120, 20), 1));
    p.setBrush(vertical(24, QColor(255, 224, 120), QColor(235, 170, 40)));
    p.drawRoundedRect(QRectF(1.5, 6.5, 21, 15), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(deep);
    // One outline makes the whole arrow: a head 12 pixels wide from y 8 to 14, then a shaft 4
    // pixels wide down to 19.
    p.drawPolygon(QPolygonF() << QPointF(12, 8) << QPointF(18, 14) << QPointF(14, 14) << QPointF(14, 19)
                              << QPointF(10, 19) << QPointF(10, 14) << QPointF(6, 14));
  });
  // 374: the search button (a magnifier).
  bitmap(374, 24, 24, [&](QPainter& p, int, int) {
    p.setPen(QPen(deep, 2.5));
    p.setBrush(QColor(225, 238, 255));
    p.drawEllipse(QRectF(3.5, 3.5, 12, 12));
    // The handle is thicker than the rim, and its round cap reaches back to the lens's edge, so no
    // gap shows where they meet.
    p.setPen(QPen(deep, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(15, 15), QPointF(20.5, 20.5));
  });
  // 388: the music file's button (a note on a round button).
  bitmap(388, 24, 24, [&](QPainter& p, int w, int h) {
    roundButton(p, w, h, QColor(190, 150, 235), QColor(110, 50, 160), QPen(QColor(70, 30, 110), 1));
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(QPointF(14, 6), QPointF(14, 15));
    p.drawLine(QPointF(14, 6), QPointF(18, 8));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The head is drawn after the stem and covers its lower end at (14, 15).
    p.drawEllipse(QRectF(8.5, 13, 6.5, 5));
  });
  // 389: the preview button (a play triangle on a round button).
  bitmap(389, 24, 24, [&](QPainter& p, int w, int h) {
    roundButton(p, w, h, QColor(110, 200, 110), QColor(20, 120, 40), QPen(QColor(10, 80, 20), 1));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The corners average to (12, 12), so the triangle looks centred although its box sits to the
    // right of the middle.
    p.drawPolygon(QPolygonF() << QPointF(9, 6.5) << QPointF(9, 17.5) << QPointF(18, 12));
  });
  // 378 the progress control's frame, 377 its fill (231 x 21, 8-pixel corners).
  bitmap(378, 231, 21, [&](QPainter& p, int w, int h) {
    // Frame and fill cover the whole bitmap with the same radius of 5, so they line up exactly,
    // and their curves stay inside the 8-pixel corners.
    roundedPanel(p, QRectF(0, 0, w, h), 5, vertical(h, QColor(235, 238, 244), QColor(250, 251, 253)),
                 QColor(120, 140, 170));
  });
  bitmap(377, 231, 21, [&](QPainter& p, int w, int h) {
    roundedPanel(p, QRectF(0, 0, w, h), 5, vertical(h, QColor(130, 190, 255), QColor(30, 100, 200)),
                 QColor(20, 70, 150));
  });
  // 346: the splash and about picture.
  bitmap(346, 400, 300, [&](QPainter& p, int w, int h) {
    p.fillRect(0, 0, w, h, vertical(h, QColor(250, 252, 255), QColor(196, 216, 244)));
    QRadialGradient glow(w * 0.25, h * 0.1, w * 0.9);
    // Both stops are white and only the alpha falls, from 90 to 0, so the glow fades out without
    // tinting the gradient beneath it.
    glow.setColorAt(0, QColor(255, 255, 255, 90));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(0, 0, w, h, glow);
    p.setPen(QPen(QColor(58, 110, 190, 70), 14, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this one
    // starts at 20 degrees and spans 140. The ellipse is wider than the picture, so the ends run
    // off its sides.
    p.drawArc(QRectF(-120, 150, 640, 260), 20 * 16, 140 * 16);
    p.setPen(QPen(QColor(40, 160, 60, 90), 8, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(-80, 180, 560, 220), 30 * 16, 120 * 16);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(44);
    f.setBold(true);
    p.setFont(f);
    p.setPen(deep);
    p.drawText(QRect(24, 28, w - 48, 60), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Sandrel"));
    f.setPixelSize(14);
    f.setBold(false);
    // The painter holds its own copy of the font, so the smaller size takes effect only once it is
    // set again.
    p.setFont(f);
    p.setPen(mid);
    p.drawText(QRect(26, 84, w - 48, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Move and convert your videos"));
  });

  // The exit status is 1 if any image could not be written, however many that were.
  return g_failures ? 1 : 0;
}
