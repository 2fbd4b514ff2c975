// What the transfer engine asks of the user interface and of the system, injected by the program:
// a terminal implementation for the windowless paths (terminal_ui.h), a Qt one with the windows.
#pragma once

#include <sandrel/cstring.h>

struct IDiscEngineJob;  // a disc engine's job (disc_engines.h)

namespace sandrel {

using ::IDiscEngineJob;
class CKestrinApp;
class CKestrinDoc;

// Message box styles and answers, as the platform numbers them.
enum : UINT {
  MB_OK = 0x00,
  MB_OKCANCEL = 0x01,
  MB_YESNO = 0x04,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

class IUiServices {
 public:
  virtual ~IUiServices() = default;
  // A modal message box (questions included); returns the answer (IDOK, IDYES, ...).
  virtual int MessageBox(const CString& text, UINT style) = 0;
  // The non-modal error dialog: shown and left open while the program goes on.
  virtual void ShowErrorDialog(const CString& text) = 0;
  // The missing-component notice with its download link, modal.
  virtual void ShowMissingComponent(const CString& message, const CString& link) = 0;
  // The wait cursor, shown while a task builds its graph; calls nest.
  virtual void BeginWaitCursor() = 0;
  virtual void EndWaitCursor() = 0;
  // The task list, modal; it runs the document's queue every 100 ms and, in send-to mode, closes
  // itself as soon as the queue is idle.
  virtual void RunTaskList(CKestrinDoc& doc, bool send_to) = 0;
  // The question before the main window closes while transfers run: 1115 close and abort them,
  // 1116 keep the program open, 1117 turn the computer off once they are done, then close.
  virtual int AskCloseWhileBusy() { return 1116; }
  // The power-off wait, modal, until the user cancels it; the queue keeps running meanwhile.
  virtual void RunPowerOffWait(CKestrinDoc&) {}
  // The burn progress of a started engine job, modal, until the job ends or the user aborts it
  // (then the engine's abort is called); true when the job ended without failure. A failure shows
  // the engine's message.
  virtual bool RunBurnProgress(IDiscEngineJob* engine) = 0;
  // The windows of the program (splash, main window, first-start wizard) until the main window
  // closes; returns the exit code, or -1 where there are no windows.
  virtual int RunMainWindow(CKestrinApp&) { return -1; }
};

// Keeping the computer awake during a transfer and turning it off after the last one.
class IPowerService {
 public:
  virtual ~IPowerService() = default;
  virtual void KeepSystemAwake() = 0;
  virtual void TurnOffComputer() = 0;
};

// Shows the wait cursor for the lifetime of the object.
class CWaitCursor {
 public:
  explicit CWaitCursor(IUiServices& ui) : ui_(ui) { ui_.BeginWaitCursor(); }
  ~CWaitCursor() { ui_.EndWaitCursor(); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;

 private:
  IUiServices& ui_;
};

}  // namespace sandrel
