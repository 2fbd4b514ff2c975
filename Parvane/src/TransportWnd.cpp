#include "TransportWnd.h"

#include <QMouseEvent>
#include <QPainter>

#include "Resource.h"

CTransportWnd::CTransportWnd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Transport"));
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  buttons_.push_back(std::make_unique<CToolbarBtn>(CToolbarBtn{IDB_PLAY, ID_PLAY_PAUSE}));
  buttons_.push_back(std::make_unique<CToolbarBtn>(CToolbarBtn{IDB_STOP, ID_STOP}));
  buttons_.push_back(std::make_unique<CToolbarBtn>(CToolbarBtn{IDB_FULLSCREEN, ID_SHOW_FULLSCREEN}));
}

const CAlphaBitmap& CTransportWnd::Bitmap(unsigned id) {
  for (auto& [key, b] : bitmaps_)
    if (key == id) return b;
  bitmaps_.emplace_back(id, CAlphaBitmap{});
  bitmaps_.back().second.Load(id);
  return bitmaps_.back().second;
}

void CTransportWnd::SetPlayImage(unsigned bitmap) {
  for (auto& b : buttons_)
    if (b->command == ID_PLAY_PAUSE) b->bitmap = bitmap;
  update();
}

void CTransportWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DrawTransport(p);
}

void CTransportWnd::DrawTransport(QPainter& p) {
  const CAlphaBitmap& back = Bitmap(IDB_TRANSPORT);
  CAlphaBitmap::Draw(p, back, 255, 0, 0, width(), height(), 0, 0, back.header.bmWidth, back.header.bmHeight);
  int end = 0;
  for (size_t i = 0; i < buttons_.size(); ++i) {
    EdgeRect cell = Cell(static_cast<int>(i));
    if (buttons_[i]->hot) {
      const CAlphaBitmap& hot = Bitmap(IDB_HOT);
      CAlphaBitmap::Draw(p, hot, 128, cell.left, cell.top, cell.right, cell.bottom, 0, 0, hot.header.bmWidth,
                         hot.header.bmHeight);
    }
    const CAlphaBitmap& image = Bitmap(buttons_[i]->bitmap);
    CAlphaBitmap::Draw(p, image, 255, cell.left, cell.top, cell.right, cell.bottom, 0, 0,
                       image.header.bmWidth, image.header.bmHeight);
    end = cell.right;
  }
  bar_ = EdgeRect{end + 16, (height() - 16) / 2, width() - 16, (height() + 16) / 2};
  DrawProgressBar(p);
}

void CTransportWnd::DrawProgressBar(QPainter& p) {
  CAlphaBitmap back, fill;
  CAlphaBitmap::CreateSolid(QColor(212, 212, 255), &back);
  CAlphaBitmap::CreateSolid(QColor(64, 128, 212), &fill);
  CAlphaBitmap::Draw(p, back, 64, bar_.left, bar_.top, bar_.right, bar_.bottom, 0, 0, 1, 1);
  // Without a duration there is nothing to show a part of.
  if (duration_ > 0.0f) {
    EdgeRect filled = bar_.Shrunk(2);
    filled.right = filled.left + static_cast<int>(static_cast<float>(filled.width()) * position_ / duration_);
    if (filled.right > filled.left)
      CAlphaBitmap::Draw(p, fill, 148, filled.left, filled.top, filled.right, filled.bottom, 0, 0, 1, 1);
  }
}

void CTransportWnd::OnMouseMove(const QPoint& point) {
  bool changed = false;
  for (size_t i = 0; i < buttons_.size(); ++i) {
    bool hot = Cell(static_cast<int>(i)).Contains(point);
    if (hot != buttons_[i]->hot) {
      buttons_[i]->hot = hot;
      changed = true;
    }
  }
  if (changed) update();
}

void CTransportWnd::mouseMoveEvent(QMouseEvent* e) {
  OnMouseMove(e->position().toPoint());
  QWidget::mouseMoveEvent(e);
}

void CTransportWnd::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(e);
    return;
  }
  QPoint point = e->position().toPoint();
  for (auto& b : buttons_) {
    if (!b->hot) continue;
    // Not hot any more: a second click without a move does nothing.
    b->hot = false;
    update();
    emit command(b->command);
    return;
  }
  // A bar of no width or a stream of no length has no place to seek to.
  if (bar_.Contains(point) && callback_ && bar_.width() > 0 && duration_ > 0.0f)
    callback_->OnSeek(static_cast<float>(point.x() - bar_.left) * duration_ /
                      static_cast<float>(bar_.width()));
}
