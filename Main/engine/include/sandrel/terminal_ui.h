// The user-interface services of the windowless paths: messages go to the terminal (errors to
// stderr), and the task list runs the queue every 100 ms, printing a line when the status text or
// the whole percent changes and the path of each file written.
#pragma once

#include <sandrel/ui_services.h>

#include <cstdio>

namespace sandrel {

class CTerminalUiServices : public IUiServices {
 public:
  CTerminalUiServices(FILE* out = stdout, FILE* err = stderr) : out_(out), err_(err) {}
  int MessageBox(const CString& text, UINT style) override;
  void ShowErrorDialog(const CString& text) override;
  void ShowMissingComponent(const CString& message, const CString& link) override;
  void BeginWaitCursor() override {}
  void EndWaitCursor() override {}
  void RunTaskList(CKestrinDoc& doc, bool send_to) override;
  // Prints the status and whole percent whenever they change; the failure goes to stderr.
  bool RunBurnProgress(IDiscEngineJob* engine) override;

 private:
  FILE* out_;
  FILE* err_;
};

// The system's power: turning off goes through the service manager ("systemctl poweroff"); staying
// awake needs nothing here, as nothing suspends a machine for an idle program on this platform.
class CSystemPowerService : public IPowerService {
 public:
  void KeepSystemAwake() override {}
  void TurnOffComputer() override;
};

}  // namespace sandrel
