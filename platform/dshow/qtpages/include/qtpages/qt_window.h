// The Qt host of the window layer: every CWindow of a page's dialog is mirrored by a widget that
// shows its state, and the widget's signals come back as the user actions of CWindow, which send
// the messages the pages handle.
#pragma once

#include <dshow/window.h>

#include <QFont>
#include <QPointer>
#include <QWidget>
#include <map>

class QPainter;
class QTimer;

namespace qtpages {

// Message boxes are shown as dialogs unless switched off (offscreen tests, screenshots); a box
// that is not shown answers OK and is only recorded on the root window.
void SetShowMessageBoxes(bool on);

class QtWindow : public CWindow {
 public:
  // A root window over a widget of the host (a frame's tab); the pages' dialogs are its children.
  explicit QtWindow(QWidget* host);
  ~QtWindow() override;

  QWidget* Widget() const { return widget_; }
  // The widget of a control of a page's dialog (tests drive them with QTest).
  static QWidget* WidgetOf(HWND h);
  // Called by the dialog's widget while it paints.
  void PaintDialog(QPainter* painter);

 protected:
  QtWindow(QtWindow* parent, WindowKind kind, int id, const std::u16string& text, RECT rect, DWORD style);
  CWindow* NewChild(WindowKind kind, int id, const std::u16string& text, RECT rect, DWORD style) override;
  void StateChanged() override;
  void WakeOwnerThread() override;
  int ShowMessageBox(const std::u16string& text, const std::u16string& caption, UINT type) override;
  void StartTimer(UINT_PTR id, UINT ms) override;
  void StopTimer(UINT_PTR id) override;
  void Blend(int x, int y, int w, int h, const uint32_t* pixels) override;
  void Repaint() override;
  void TakeFocus() override;
  SIZE HostBaseUnits() const override;

 private:
  void MakeWidget(QWidget* parent_widget);
  void Connect();

  QPointer<QWidget> widget_;
  bool owns_widget_ = true;
  std::map<UINT_PTR, QTimer*> qtimers_;
  QPainter* painter_ = nullptr;
  QObject* watch_ = nullptr;
  SIZE base_{6, 13};
  friend class FocusWatch;
};

// Dialog base units of a font: the average width of the Latin letters and the line height.
SIZE DialogBaseUnits(const QFont& font);
// The font of the pages' dialogs ("MS Sans Serif" 8 pt, or what stands in for it).
QFont DialogFont();

}  // namespace qtpages
