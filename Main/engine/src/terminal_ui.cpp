#include <sandrel/terminal_ui.h>

#include <sandrel/disc_engines.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <win32/strings.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace sandrel {

namespace {

std::string Utf8(const CString& s) { return win32::utf16_to_utf8(s); }

// Collects the file of every transfer that finished, for the line after the step's status.
class COutputCollector : public IDocumentView {
 public:
  void OnUpdate(LPARAM hint, void* object) override {
    if (hint != HINT_TRANSFER_FINISHED || !object) return;
    auto* task = dynamic_cast<CTranscodeTask*>(static_cast<ITask*>(object));
    if (task && !task->GetOutputFile().empty()) files.push_back(task->GetOutputFile());
  }
  std::vector<CString> files;
};

}  // namespace

int CTerminalUiServices::MessageBox(const CString& text, UINT style) {
  const bool problem = (style & 0xF0) == MB_ICONERROR || (style & 0xF0) == MB_ICONWARNING;
  FILE* to = problem ? err_ : out_;
  std::fprintf(to, "%s\n", Utf8(text).c_str());
  std::fflush(to);
  // Nobody can answer a question here: the answer that changes nothing.
  if ((style & 0x0F) == MB_YESNO) return IDNO;
  if ((style & 0x0F) == MB_OKCANCEL) return IDCANCEL;
  return IDOK;
}

void CTerminalUiServices::ShowErrorDialog(const CString& text) {
  std::fprintf(err_, "%s\n", Utf8(text).c_str());
  std::fflush(err_);
}

void CTerminalUiServices::ShowMissingComponent(const CString& message, const CString& link) {
  std::fprintf(err_, "%s\n%s\n", Utf8(message).c_str(), Utf8(link).c_str());
  std::fflush(err_);
}

void CTerminalUiServices::RunTaskList(CKestrinDoc& doc, bool) {
  COutputCollector written;
  doc.AddView(&written);
  CString shown;
  int shown_percent = -1;
  for (;;) {
    CString status;
    float progress = 0;
    bool idle = false;
    doc.ProcessQueue(&status, &progress, &idle);
    // Without a window nothing else can close the list: it ends once the queue is done.
    if (idle) break;
    const int percent = static_cast<int>(progress * 100);
    if (!status.empty() && (status != shown || percent != shown_percent)) {
      std::fprintf(out_, "%s %d%%\n", Utf8(status).c_str(), percent);
      shown = status;
      shown_percent = percent;
    }
    for (const CString& f : written.files) std::fprintf(out_, "%s\n", Utf8(f).c_str());
    written.files.clear();
    std::fflush(out_);
    // The list moves on only when polled (as the window's timer does): ten status lines a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  doc.RemoveView(&written);
}

bool CTerminalUiServices::RunBurnProgress(IDiscEngineJob* engine) {
  CString shown;
  int shown_percent = -1;
  for (;;) {
    float total = 0, current = 0;
    BSTR status = nullptr;
    VARIANT_BOOL done = VARIANT_FALSE;
    engine->GetProgress(&total, &current, &status, &done);
    const CString text = status ? CString(status, SysStringLen(status)) : CString();
    SysFreeString(status);
    const int percent = static_cast<int>(total * 100);
    if (!text.empty() && (text != shown || percent != shown_percent)) {
      std::fprintf(out_, "%s %d%%\n", Utf8(text).c_str(), percent);
      std::fflush(out_);
      shown = text;
      shown_percent = percent;
    }
    if (done) break;
    // The engine's job announces nothing: its progress is read ten times a second, as the window does.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  VARIANT_BOOL failed = VARIANT_FALSE;
  BSTR message = nullptr;
  engine->GetResult(&failed, &message);
  const CString text = message ? CString(message, SysStringLen(message)) : CString();
  SysFreeString(message);
  if (failed) MessageBox(text, MB_OK | MB_ICONERROR);
  return !failed;
}

void CSystemPowerService::TurnOffComputer() {
  if (std::system("systemctl poweroff") != 0) std::fprintf(stderr, "The computer could not be turned off.\n");
}

}  // namespace sandrel
