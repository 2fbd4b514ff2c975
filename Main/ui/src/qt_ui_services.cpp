/*
 * Carries out the program's requests for user interface with Qt: messages, the wait cursor, modal
 * dialogs and the main window. Dialogs live on the stack, take their parent from Parent() and run
 * through RunModal. RunMainWindow sets frame_ for the time of the event loop, and Parent() and the
 * error window depend on it.
 */
#include <sandrel_ui/qt_ui_services.h>

#include <sandrel/kestrin_app.h>
#include <sandrel_ui/burn_dialogs.h>
#include <sandrel_ui/dialogs.h>
#include <sandrel_ui/main_frame.h>
#include <sandrel_ui/menu_designer.h>
#include <sandrel_ui/ui_common.h>

#include <QApplication>
#include <QTimer>

#include <memory>

namespace sandrel::ui {

// A modal dialog comes first, so that a new dialog opens above it and not behind it.
QWidget* CQtUiServices::Parent() const {
  if (QWidget* active = QApplication::activeModalWidget()) return active;
  if (QWidget* active = QApplication::activeWindow()) return active;
  return frame_;
}

int CQtUiServices::MessageBox(const CString& text, UINT style) {
  return ShowMessageBox(Parent(), ToQ(text), style);
}

// While errors_ is set, further messages join the same window instead of opening another.
void CQtUiServices::ShowErrorDialog(const CString& text) {
  if (errors_) {
    errors_->AddMessage(ToQ(text));
    return;
  }
  // Not over a modal dialog such as the task list: the window outlives it.
  errors_ = new CErrorDialog(ToQ(text), frame_);
}

void CQtUiServices::ShowMissingComponent(const CString& message, const CString& link) {
  CMissingComponentDlg dlg(ToQ(message), ToQ(link), Parent());
  RunModal(dlg);
}

void CQtUiServices::BeginWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

void CQtUiServices::EndWaitCursor() { QApplication::restoreOverrideCursor(); }

// The inner block destroys the task list before the error window runs as a modal dialog.
void CQtUiServices::RunTaskList(CKestrinDoc& doc, bool send_to) {
  {
    CTaskListDlg dlg(&doc, send_to, Parent());
    RunModal(dlg);
  }
  if (send_to && errors_ && errors_->isVisible()) RunModal(*errors_);
}

// Closing the dialog without accepting it gives 1116, whatever Result() holds.
int CQtUiServices::AskCloseWhileBusy() {
  CCloseAppDlg dlg(Parent());
  return RunModal(dlg) == QDialog::Accepted ? dlg.Result() : 1116;
}

void CQtUiServices::RunPowerOffWait(CKestrinDoc&) {
  CPowerOffWaitDlg dlg(Parent());
  RunModal(dlg);
}

bool CQtUiServices::RunBurnProgress(IDiscEngineJob* engine) {
  CBurnProgressDlg dlg(engine, Parent());
  RunModal(dlg);
  return dlg.Succeeded();
}

int CQtUiServices::RunMainWindow(CKestrinApp& app) {
  if (!qApp) return -1;
  // Declared before the frame and therefore destroyed after it, since the frame uses the monitor.
  // A monitor set by the caller is kept.
  std::unique_ptr<CUdevDeviceMonitor> udev;
  if (!monitor) {
    udev = std::make_unique<CUdevDeviceMonitor>();
    monitor = udev.get();
  }
  InstallMenuPresetPictures();
  CSplashScreen splash(false);
  splash.show();
  splash.repaint();
  splash.StartTimer(1500);

  CMainFrame frame(app, monitor);
  frame_ = &frame;
  frame.resize(1024, 700);
  frame.show();
  splash.raise();
  // A missing entry counts as a first start. The zero timer delays the command until the event
  // loop runs.
  if (CKestrinApp::GetProfileInt(u"General", u"FirstStart", 1) != 0) {
    CKestrinApp::WriteProfileInt(u"General", u"FirstStart", 0);
    QTimer::singleShot(0, &frame, [&frame] { frame.Command(32790)->trigger(); });
  }
  if (on_main_window) QTimer::singleShot(0, &frame, [this, &frame] { on_main_window(frame); });
  QApplication::setQuitOnLastWindowClosed(true);
  const int code = QApplication::exec();
  frame_ = nullptr;
  // Clears the pointer to the local monitor before that is destroyed.
  if (udev) monitor = nullptr;
  return code;
}

}  // namespace sandrel::ui
