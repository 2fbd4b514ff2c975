// The video window: a widget that shows the renderer's last picture in its destination rectangle, the
// rest in the border colour, and hands mouse and keyboard input to the message drain.
#pragma once

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>
#include <mutex>

namespace qtrender {

// What the streaming thread and the window share.
struct VideoSurface {
  std::mutex mu;
  QWidget* widget = nullptr;   // the window while it exists (cleared by its destructor)
  QImage picture;              // the last picture, scaled for the target it had then
  QSize window;                // the window's size
  bool default_target = true;  // the picture fills the window
  QRect dest;                  // else it goes here (window coordinates)
  QRgb border = qRgb(0, 0, 0);
  QRect Target() const { return default_target ? QRect(QPoint(0, 0), window) : dest; }
};

class CVideoWidget : public QWidget {
 public:
  CVideoWidget(std::shared_ptr<VideoSurface> surface, QWidget* parent);
  ~CVideoWidget() override;
  void SetDrain(QWidget* drain) { drain_ = drain; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;

 private:
  std::shared_ptr<VideoSurface> surface_;
  QPointer<QWidget> drain_;
};

}  // namespace qtrender
