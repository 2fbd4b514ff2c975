// The transport bar along the bottom of the view: play/pause, stop and full-screen buttons and a
// progress bar on which a click seeks.
#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "alpha_bitmap/AlphaBitmap.h"

// Where a click on the progress bar goes.
class CTransportCallback {
 public:
  virtual ~CTransportCallback() = default;
  virtual void OnSeek(float seconds) = 0;
};

// A rectangle by its edges; right and bottom lie outside it.
struct EdgeRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool Contains(const QPoint& p) const {
    return p.x() >= left && p.x() < right && p.y() >= top && p.y() < bottom;
  }
  EdgeRect Shrunk(int d) const { return {left + d, top + d, right - d, bottom - d}; }
};

struct CToolbarBtn {
  unsigned bitmap;
  int command;
  bool hot = false;
};

class CTransportWnd : public QWidget {
  Q_OBJECT

 public:
  explicit CTransportWnd(QWidget* parent = nullptr);

  void SetCallback(CTransportCallback* callback) { callback_ = callback; }
  // The play/pause button's picture: 312 (play) or 317 (pause).
  void SetPlayImage(unsigned bitmap);
  // Written by the view's timer while the bar is shown.
  void SetProgress(float position, float duration) {
    position_ = position;
    duration_ = duration;
  }
  // The hover state follows the point (client coordinates); the view hands its own moves here too.
  void OnMouseMove(const QPoint& point);

  float duration() const { return duration_; }
  float position() const { return position_; }
  // The progress bar, as of the last paint.
  EdgeRect bar() const { return bar_; }
  // The cell of button `index`.
  static EdgeRect Cell(int index) { return {index * 64, 0, index * 64 + 64, 64}; }
  const std::vector<std::unique_ptr<CToolbarBtn>>& buttons() const { return buttons_; }

 signals:
  // A button was clicked: its command for the main window.
  void command(int id);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void DrawTransport(QPainter& p);
  void DrawProgressBar(QPainter& p);
  const CAlphaBitmap& Bitmap(unsigned id);

  std::vector<std::unique_ptr<CToolbarBtn>> buttons_;
  EdgeRect bar_;
  float duration_ = 1.0f;
  float position_ = 0.0f;
  CTransportCallback* callback_ = nullptr;
  std::vector<std::pair<unsigned, CAlphaBitmap>> bitmaps_;
};
