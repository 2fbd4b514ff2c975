#include "video_widget.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace qtrender {

CVideoWidget::CVideoWidget(std::shared_ptr<VideoSurface> surface, QWidget* parent)
    : QWidget(parent), surface_(std::move(surface)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setMouseTracking(true);  // moves without a button reach the drain too
  setFocusPolicy(Qt::NoFocus);
  std::lock_guard<std::mutex> lk(surface_->mu);
  surface_->widget = this;
  surface_->window = size();
}

CVideoWidget::~CVideoWidget() {
  std::lock_guard<std::mutex> lk(surface_->mu);
  if (surface_->widget == this) surface_->widget = nullptr;
}

void CVideoWidget::resizeEvent(QResizeEvent* e) {
  {
    std::lock_guard<std::mutex> lk(surface_->mu);
    surface_->window = size();
  }
  QWidget::resizeEvent(e);
}

void CVideoWidget::paintEvent(QPaintEvent*) {
  QImage picture;
  QRect target;
  QRgb border;
  {
    std::lock_guard<std::mutex> lk(surface_->mu);
    picture = surface_->picture;  // shared, not copied
    target = surface_->Target();
    border = surface_->border;
  }
  QPainter p(this);
  QRegion bars(rect());
  if (!picture.isNull() && !target.isEmpty()) {
    bars -= QRegion(target);
    if (picture.size() == target.size()) {
      p.drawImage(target.topLeft(), picture);
    } else {
      // The window changed since the picture was made: the next one comes at the new size.
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(target, picture);
    }
  }
  p.setClipRegion(bars);
  p.fillRect(rect(), QColor(border));
}

bool CVideoWidget::event(QEvent* e) {
  QWidget* drain = drain_.data();
  if (!drain) return QWidget::event(e);
  switch (e->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
      auto* m = static_cast<QMouseEvent*>(e);
      QPointF global = m->globalPosition();
      QMouseEvent forwarded(m->type(), drain->mapFromGlobal(global), global, m->button(), m->buttons(),
                            m->modifiers(), m->pointingDevice());
      QCoreApplication::sendEvent(drain, &forwarded);
      return true;
    }
    case QEvent::Wheel: {
      auto* w = static_cast<QWheelEvent*>(e);
      QPointF global = w->globalPosition();
      QWheelEvent forwarded(drain->mapFromGlobal(global), global, w->pixelDelta(), w->angleDelta(),
                            w->buttons(), w->modifiers(), w->phase(), w->inverted(), w->source(),
                            w->pointingDevice());
      QCoreApplication::sendEvent(drain, &forwarded);
      return true;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(e);
      QKeyEvent forwarded(k->type(), k->key(), k->modifiers(), k->text(), k->isAutoRepeat(),
                          static_cast<quint16>(k->count()));
      QCoreApplication::sendEvent(drain, &forwarded);
      return true;
    }
    default:
      return QWidget::event(e);
  }
}

}  // namespace qtrender
