// The user-interface services of the windowed program: message boxes and dialogs as Qt dialogs
// (modal ones through the dialog runner), the wait cursor, the task list, and the windows of the
// program (splash, main window, first-start wizard).
#pragma once

#include <sandrel/ui_services.h>

#include <QPointer>

#include <functional>

class QWidget;

namespace sandrel::ui {

class CMainFrame;
class CDeviceMonitor;
class CErrorDialog;

class CQtUiServices : public IUiServices {
 public:
  int MessageBox(const CString& text, UINT style) override;
  // One error window collects every failure until the user closes it.
  void ShowErrorDialog(const CString& text) override;
  void ShowMissingComponent(const CString& message, const CString& link) override;
  void BeginWaitCursor() override;
  void EndWaitCursor() override;
  // After a send-to the program ends with the task list: failures it showed stay on the screen
  // until the user closes their window.
  void RunTaskList(CKestrinDoc& doc, bool send_to) override;
  int AskCloseWhileBusy() override;
  void RunPowerOffWait(CKestrinDoc& doc) override;
  // The burn progress dialog, modal.
  bool RunBurnProgress(IDiscEngineJob* engine) override;
  // Splash for 1.5 s, the main window, the setup wizard on the first start; runs the event loop
  // until the main window closes.
  int RunMainWindow(CKestrinApp& app) override;

  // Called with the main window once it is shown (tests and screenshots drive it from there).
  std::function<void(CMainFrame&)> on_main_window;
  // Device changes; the libudev monitor when none is given.
  CDeviceMonitor* monitor = nullptr;

 private:
  QWidget* Parent() const;
  CMainFrame* frame_ = nullptr;
  QPointer<CErrorDialog> errors_;
};

}  // namespace sandrel::ui
