// dialog_art: draws the settings dialogs' images (button icons, banners, backgrounds of the two
// skins) and writes them as PNG files. The files in config_common/dialog/art are its output:
//   QT_QPA_PLATFORM=offscreen dialog_art config_common/dialog/art
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// main() sets the folder before anything is drawn. Failures are only counted, so one unwritable
// image does not stop the others, and the exit status tells at the end.
QString g_out;
int g_failures = 0;

void save(const QImage& img, const QString& name) {
  const QString path = g_out + "/" + name;
  // The name may carry a subfolder, as in "icons/ok.png", so the folder is made from the full
  // path; one that already exists is fine.
  QDir().mkpath(QFileInfo(path).absolutePath());
  if (!img.save(path, "PNG")) {
    std::fprintf(stderr, "dialog_art: cannot write %s\n", qPrintable(path));
    ++g_failures;
  }
}

// An icon drawn on a 24 x 24 grid, written at 24 and 48 pixels ("@2x").
void icon(const QString& name, const std::function<void(QPainter&)>& draw) {
  // The drawing runs once per size in the same grid coordinates. At scale 2 the painter maps the
  // point (12, 12) to pixel (24, 24), so the large icon is drawn afresh with sharp edges and not
  // enlarged from the small one.
  for (int scale : {1, 2}) {
    QImage img(24 * scale, 24 * scale, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the parts that the drawing leaves free must be
    // cleared first.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    draw(p);
    p.end();
    save(img, "icons/" + name + (scale == 2 ? "@2x.png" : ".png"));
  }
}

// A round badge with a light rim and a soft highlight.
void badge(QPainter& p, QColor base) {
  // The badge's centre is (12, 12), since 2.5 + 19 / 2 = 12. The gradient's centre lies up and
  // left of it, so the light seems to fall from there.
  QRadialGradient g(QPointF(9, 8), 14);
  g.setColorAt(0, base.lighter(135));
  g.setColorAt(1, base.darker(115));
  p.setPen(QPen(base.darker(150), 1));
  p.setBrush(g);
  // With half of the 1-unit pen outside the ellipse, the badge spans 2 to 22 and stays within the
  // grid.
  p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
}

// Round caps and joins keep the ends and corners of the thick check marks, crosses and arrows
// soft.
QPen stroke(QColor c, double w) {
  QPen pen(c, w);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

void triangle(QPainter& p, QPointF a, QPointF b, QPointF c) {
  p.setPen(stroke(QColor(40, 60, 90), 1));
  p.setBrush(QColor(70, 100, 150));
  p.drawPolygon(QPolygonF({a, b, c}));
}

void drawIcons() {
  icon("ok", [](QPainter& p) {
    badge(p, QColor(46, 160, 67));
    p.setPen(stroke(Qt::white, 2.6));
    p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.8, 15.8), QPointF(16.8, 8.6)}));
  });
  icon("cancel", [](QPainter& p) {
    badge(p, QColor(205, 50, 45));
    p.setPen(stroke(Qt::white, 2.6));
    p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
    p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
  });
  icon("load", [](QPainter& p) {
    // An open folder with an arrow coming out of it.
    p.setPen(stroke(QColor(150, 105, 20), 1));
    p.setBrush(QColor(240, 190, 70));
    // The lambda is called on the spot; it only keeps the path's building steps inside the
    // argument.
    p.drawPath([] {
      QPainterPath s;
      s.moveTo(2.5, 8);
      s.lineTo(2.5, 20.5);
      s.lineTo(19.5, 20.5);
      s.lineTo(19.5, 9.5);
      s.lineTo(10.5, 9.5);
      s.lineTo(8.5, 7);
      s.lineTo(3.5, 7);
      s.closeSubpath();
      return s;
    }());
    // The front flap comes after the folder's back and covers its lower part; the arrow comes
    // last, over both.
    p.setBrush(QColor(250, 214, 110));
    p.drawPolygon(QPolygonF({QPointF(4.5, 12), QPointF(22, 12), QPointF(19.5, 20.5), QPointF(2.5, 20.5)}));
    p.setPen(stroke(QColor(30, 90, 170), 2.2));
    p.drawLine(QPointF(14.5, 10), QPointF(14.5, 2.5));
    p.drawPolyline(QPolygonF({QPointF(11.5, 5.5), QPointF(14.5, 2.5), QPointF(17.5, 5.5)}));
  });
  icon("save", [](QPainter& p) {
    // A diskette.
    p.setPen(stroke(QColor(25, 55, 105), 1));
    p.setBrush(QColor(55, 105, 180));
    p.drawRoundedRect(QRectF(3.5, 3.5, 17, 17), 2, 2);
    p.setBrush(QColor(235, 240, 248));
    p.drawRect(QRectF(7, 3.5, 10, 6.5));
    p.setBrush(QColor(55, 105, 180));
    p.drawRect(QRectF(13.5, 4.5, 2, 4));
    p.setBrush(QColor(250, 250, 250));
    p.drawRect(QRectF(6.5, 13, 11, 7.5));
    p.setPen(stroke(QColor(150, 160, 175), 1));
    p.drawLine(QPointF(8, 15.5), QPointF(16, 15.5));
    p.drawLine(QPointF(8, 18), QPointF(16, 18));
  });
  icon("restore", [](QPainter& p) {
    // A circular arrow turning back.
    p.setPen(stroke(QColor(35, 95, 160), 2.4));
    p.setBrush(Qt::NoBrush);
    // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. This one
    // starts at 100 degrees and spans 290, ending at 390, which is 30 degrees, so a gap of 70
    // degrees stays open at the top. The arrow head below sits on the starting end.
    p.drawArc(QRectF(5, 5, 14, 14), 100 * 16, 290 * 16);
    p.setPen(stroke(QColor(35, 95, 160), 1));
    p.setBrush(QColor(35, 95, 160));
    p.drawPolygon(QPolygonF({QPointF(4, 3.5), QPointF(11.5, 4.5), QPointF(6, 10.5)}));
  });
  icon("down", [](QPainter& p) { triangle(p, QPointF(6, 8.5), QPointF(18, 8.5), QPointF(12, 16)); });
  icon("right", [](QPainter& p) { triangle(p, QPointF(8.5, 6), QPointF(16, 12), QPointF(8.5, 18)); });
  icon("up", [](QPainter& p) { triangle(p, QPointF(6, 15.5), QPointF(18, 15.5), QPointF(12, 8)); });
  icon("prev", [](QPainter& p) {
    p.setPen(stroke(QColor(45, 70, 110), 2.6));
    p.drawPolyline(QPolygonF({QPointF(14.5, 5.5), QPointF(8, 12), QPointF(14.5, 18.5)}));
  });
  icon("next", [](QPainter& p) {
    p.setPen(stroke(QColor(45, 70, 110), 2.6));
    p.drawPolyline(QPolygonF({QPointF(9.5, 5.5), QPointF(16, 12), QPointF(9.5, 18.5)}));
  });
}

struct Skin {
  const char* name;
  QColor top, bottom, ink, accent;
  // Chooses streaked metal over smooth gradients, for the banners as well as for the tiles.
  bool brushed;
};

const Skin kSkins[] = {
    {"default", QColor(24, 62, 112), QColor(36, 118, 168), QColor(255, 255, 255), QColor(120, 200, 240),
     false},
    {"metal", QColor(150, 155, 162), QColor(96, 101, 110), QColor(250, 250, 252), QColor(210, 214, 220),
     true},
};

// Fine horizontal streaks of brushed metal.
void brush(QImage& img, int seed, int strength) {
  // The seed is fixed by the caller, so a repeated run draws the same streaks and the image does
  // not change from run to run.
  QRandomGenerator rnd(static_cast<quint32>(seed));
  for (int y = 0; y < img.height(); ++y) {
    // One shift for the whole row makes the streak. With strength 2, bounded(5) gives 0 to 4, so
    // the shift is -2 to 2.
    const int shift = static_cast<int>(rnd.bounded(2 * strength + 1)) - strength;
    // Reading the row as QRgb needs a 32-bit image, and the channels are changed without regard to
    // premultiplied alpha, so the image should be opaque, as those passed here are.
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      // Each pixel adds -1, 0 or 1 to its row's shift, so strength 2 changes a channel by 3 at
      // most. The three colour channels get the same amount, which keeps the tint, and are clamped
      // to 0 to 255.
      const int d = shift + static_cast<int>(rnd.bounded(3)) - 1;
      const QRgb c = line[x];
      line[x] = qRgba(qBound(0, qRed(c) + d, 255), qBound(0, qGreen(c) + d, 255),
                      qBound(0, qBlue(c) + d, 255), qAlpha(c));
    }
  }
}

// What a module's banner shows beside its title.
enum class Motif { Video, Audio, Multiplex };

// The motifs are placed around the centre of the area and reach 36 units to either side. The
// banner's area is 84 wide with its centre at x = 360, so they span 324 to 396 inside 318 to 402.
// The area does not clip them.
void drawMotif(QPainter& p, Motif m, const Skin& s, QRectF area) {
  p.save();
  QColor line = s.accent;
  line.setAlpha(170);
  p.setPen(stroke(line, 2));
  p.setBrush(Qt::NoBrush);
  const double cx = area.center().x(), cy = area.center().y();
  switch (m) {
    case Motif::Video: {
      // A strip of film frames.
      for (int i = -1; i <= 1; ++i) {
        // Frames 18 wide at a step of 22 leave gaps of 4: they cover -31 to -13, -9 to 9 and 13 to
        // 31 around the centre.
        QRectF f(cx + i * 22 - 9, cy - 12, 18, 24);
        p.drawRoundedRect(f, 2, 2);
      }
      p.drawLine(QPointF(cx - 36, cy - 17), QPointF(cx + 36, cy - 17));
      p.drawLine(QPointF(cx - 36, cy + 17), QPointF(cx + 36, cy + 17));
      break;
    }
    case Motif::Audio: {
      // A sound wave.
      QPainterPath w;
      w.moveTo(cx - 36, cy);
      // One point per unit. The exponential shrinks the swing away from the middle, from 18 to
      // about 5 at the ends, as exp(-36 / 28) is about 0.28.
      for (int x = -36; x <= 36; ++x)
        w.lineTo(cx + x, cy - 18 * std::sin(x / 4.0) * std::exp(-std::abs(x) / 28.0));
      p.drawPath(w);
      break;
    }
    case Motif::Multiplex: {
      // Streams joining into one.
      for (int i = -1; i <= 1; ++i) {
        QPainterPath b;
        b.moveTo(cx - 36, cy + i * 14);
        // Each control point is level with its own end of the curve, so the three streams leave
        // and arrive horizontally and run smoothly into the thick line.
        b.cubicTo(cx - 12, cy + i * 14, cx - 12, cy, cx + 8, cy);
        p.drawPath(b);
      }
      p.setPen(stroke(line, 4));
      p.drawLine(QPointF(cx + 8, cy), QPointF(cx + 36, cy));
      break;
    }
  }
  p.restore();
}

void drawBanner(const Skin& s, const QString& file, const QString& title, Motif motif) {
  QImage img(600, 75, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 75);
  g.setColorAt(0, s.top);
  g.setColorAt(1, s.bottom);
  p.fillRect(img.rect(), g);
  // The painter is closed while brush() writes the pixels directly. Reopening it resets its state,
  // so the render hints are set again.
  p.end();
  // The streaks go in before the sweep, the text and the motif, which therefore stay smooth.
  if (s.brushed) brush(img, 7, 2);
  p.begin(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // A light sweep across the upper half.
  QLinearGradient sweep(0, 0, 0, 38);
  sweep.setColorAt(0, QColor(255, 255, 255, 60));
  sweep.setColorAt(1, QColor(255, 255, 255, 0));
  p.fillRect(QRect(0, 0, 600, 38), sweep);
  QFont maker("DejaVu Sans");
  maker.setPixelSize(13);
  maker.setLetterSpacing(QFont::AbsoluteSpacing, 3);
  p.setFont(maker);
  p.setPen(s.accent);
  p.drawText(QRectF(16, 8, 300, 18), Qt::AlignLeft | Qt::AlignVCenter, "VELTRANE");
  QFont big("DejaVu Sans");
  big.setPixelSize(21);
  big.setBold(true);
  p.setFont(big);
  // The title is drawn twice: first in translucent black, one pixel right and down, as a shadow
  // that sets it off from the background.
  p.setPen(QColor(0, 0, 0, 90));
  p.drawText(QRectF(17, 29, 420, 32), Qt::AlignLeft | Qt::AlignVCenter, title);
  p.setPen(s.ink);
  p.drawText(QRectF(16, 28, 420, 32), Qt::AlignLeft | Qt::AlignVCenter, title);
  // Right of the title, inside the width of a dialog of the least size.
  drawMotif(p, motif, s, QRectF(318, 0, 84, 75));
  p.end();
  save(img, file);
}

void drawBackgrounds(const Skin& s) {
  const QString dir = QString(s.name) + "/";
  QImage back(64, 64, QImage::Format_ARGB32_Premultiplied);
  QImage box(64, 64, QImage::Format_ARGB32_Premultiplied);
  if (s.brushed) {
    back.fill(QColor(184, 188, 194));
    // The two tiles use different seeds, so their streaks do not match.
    brush(back, 11, 3);
    box.fill(QColor(166, 170, 177));
    brush(box, 13, 2);
    // A bevel at the top of the box tile.
    QPainter p(&box);
    // The painter ends with its block, before the tile is saved.
    p.setPen(QColor(205, 208, 213));
    p.drawLine(0, 0, 63, 0);
  } else {
    // A quiet surface with a faint grain; it tiles without seams.
    back.fill(QColor(238, 241, 246));
    brush(back, 5, 1);
    QPainter q(&box);
    QLinearGradient h(0, 0, 0, 64);
    h.setColorAt(0, QColor(252, 253, 255));
    h.setColorAt(1, QColor(236, 240, 246));
    q.fillRect(box.rect(), h);
  }
  save(back, dir + "background.png");
  save(box, dir + "box.png");
}

}  // namespace

int main(int argc, char** argv) {
  // Text drawing needs the application object. It also takes Qt's own options, such as -platform,
  // out of argc and argv, so it must come before the argument count is checked.
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: dialog_art OUTPUT_FOLDER\n");
    return 2;
  }
  g_out = QString::fromLocal8Bit(argv[1]);
  drawIcons();
  const struct {
    const char* module;
    const char* title;
    Motif motif;
  } banners[] = {
      {"mp2v", "MPEG-1/2 Video Encoder", Motif::Video},
      {"mpa", "MPEG-1/2 Audio Encoder", Motif::Audio},
      {"mp2m", "MPEG-1/2 Multiplexer", Motif::Multiplex},
  };
  // Each skin gets two tiles and three banners, while the ten icons are shared. With two sizes per
  // icon that makes 20 + 2 * 5 = 30 files.
  for (const Skin& s : kSkins) {
    drawBackgrounds(s);
    for (const auto& b : banners)
      drawBanner(s, QString(s.name) + "/banner_" + b.module + ".png", b.title, b.motif);
  }
  return g_failures ? 1 : 0;
}
