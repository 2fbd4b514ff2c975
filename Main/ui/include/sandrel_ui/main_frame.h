// The main window: the frame with its menus and the view with the source and target bars, the
// Transfer button and the status strip, whose timer drives the transfer queue.
#pragma once

#include <sandrel/device.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel_ui/device_page.h>

#include <QBasicTimer>
#include <QMainWindow>
#include <QObject>

#include <map>
#include <memory>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace sandrel {
class CKestrinApp;
}

namespace sandrel::ui {

// The strip along the bottom of the view: the running transfer's text, progress and cancel button.
class CStatusPane {
 public:
  CStatusPane();
  void Draw(QPainter& dc);
  QRect rect;    // set by the view
  QRect cancel;  // computed by each draw
  bool idle = true;
  float progress = 0;
  QString text;
  bool hover = false;
  int Height() const { return back_.header.bmHeight; }

 private:
  CAlphaBitmap back_, left_, right_, frame_, fill_, cancel_, cancel_hover_;
};

class CKestrinView : public QWidget, public IDocumentView, public CEraseHandler {
  Q_OBJECT
 public:
  explicit CKestrinView(CKestrinDoc& doc, QWidget* parent = nullptr);
  ~CKestrinView() override;

  void BuildDeviceBars();
  void LayoutPages();
  void UpdateStatus();
  void OnTransfer();
  void OnSleevik();
  void OnSetupWizard();
  void OnUpdate(LPARAM hint, void* object) override;
  void EraseBackground(QPainter& dc) override;
  QWidget* GetEraseWnd() override { return this; }

  CKestrinDoc& Document() const { return doc_; }
  CDeviceTabHandler& SourceBar() { return source_bar_; }
  CDeviceTabHandler& TargetBar() { return target_bar_; }
  CStatusPane& Status() { return status_; }
  CFlatButton* TransferButton() const { return transfer_; }
  CDevicePage* PageOf(sandrel::CBaseDevice* device) const;
  sandrel::CBaseDevice* SelectedDevice(int kind) const;
  // The hand-over file of the cover design (the user's application data, "Ubrex Digital Media").
  static QString NewXmlPath();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  CKestrinDoc& doc_;
  CDeviceTabHandler source_bar_, target_bar_;
  CStatusPane status_;
  CFlatButton* transfer_;
  CAlphaBitmap background_;
  QRect bars_;
  std::map<sandrel::CBaseDevice*, CDevicePage*> pages_;
  QBasicTimer timer_;
};

// Writes the cover hand-over file: declaration, "discinfo" with the disc title, the artist and one
// track per title; written to a temporary file and renamed over the old one. False with the
// reason when it could not be written.
bool WriteNewXml(const QString& path, const QString& disc_title, const std::vector<CDeviceTitle>& titles,
                 QString* error);

// Device arrival and removal (0x8000, 0x8004) as a signal; the libudev monitor raises them for
// block devices, tests raise them by hand.
class CDeviceMonitor : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void Raise(int event) { emit deviceChange(event); }
 signals:
  void deviceChange(int event);
};

class CUdevDeviceMonitor : public CDeviceMonitor {
  Q_OBJECT
 public:
  explicit CUdevDeviceMonitor(QObject* parent = nullptr);
  ~CUdevDeviceMonitor() override;
  bool IsWatching() const { return monitor_ != nullptr; }

 private:
  void OnReadable();
  ::udev* udev_ = nullptr;
  ::udev_monitor* monitor_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
};

class CMainFrame : public QMainWindow {
  Q_OBJECT
 public:
  // The frame owns the document; `monitor` (not owned) reports device changes, null for none.
  CMainFrame(sandrel::CKestrinApp& app, CDeviceMonitor* monitor = nullptr);
  ~CMainFrame() override;
  CKestrinView* View() const { return view_; }
  CKestrinDoc& Document() const { return *doc_; }
  void OnDeviceChange(int event);
  // The command's action (object name = command id).
  QAction* Command(int id) const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildMenus();
  sandrel::CKestrinApp& app_;
  std::unique_ptr<CKestrinDoc> doc_;
  CKestrinView* view_;
};

}  // namespace sandrel::ui
