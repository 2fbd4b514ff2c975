// transfer_job: one transfer to the computer target in a chosen output format and profile,
// selected the way the target's page selects them (the format by its position in the list of
// format names, then the profile by its position in that format's list), then queued and run as
// the task list runs it. The send-to path of the program always takes the first format, so this
// is how a benchmark reaches the other formats' jobs.
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/target_handler.h>
#include <sandrel/terminal_ui.h>
#include <win32/strings.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int Usage(FILE* f) {
  std::fprintf(f,
               "usage: transfer_job FORMAT PROFILE OUT_DIR FILE...\n"
               "  FORMAT   a format name of the computer target (\"MPEG-4\")\n"
               "  PROFILE  a profile name of that format (\"Computer playback (AVC / H.264 encoder)\")\n"
               "  OUT_DIR  the target folder\n"
               "Exit status: 0 when every file arrived, 1 when a transfer failed, 2 for bad arguments.\n");
  return f == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") return Usage(stdout);
  if (argc < 5) return Usage(stderr);
  using sandrel::CString;
  const CString format = win32::utf8_to_utf16(argv[1]), profile = win32::utf8_to_utf16(argv[2]);
  std::vector<CString> files;
  for (int i = 4; i < argc; ++i) files.push_back(win32::utf8_to_utf16(argv[i]));

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "transfer_job: error: COM did not start\n");
    return 1;
  }
  int status = 0;
  {
    sandrel::CTerminalUiServices ui;
    sandrel::CSystemPowerService power;
    // The program's start-up step that matters to a graph: its preferred decoders.
    sandrel::CKestrinApp app(ui, power);
    app.SetPreferredDecoders();
    sandrel::CKestrinDoc doc(ui, power);
    auto* target = dynamic_cast<sandrel::CComputerTgtDev*>(
        doc.FindDeviceByName(sandrel::LoadString(sandrel::IDS_MY_COMPUTER), 1));
    auto* source =
        static_cast<sandrel::CSourceDevice*>(doc.FindDeviceById(sandrel::CKestrinDoc::kComputerSource));
    if (!target || !source) {
      std::fprintf(stderr, "transfer_job: error: no computer source or target\n");
      status = 1;
    } else {
      // The format list and the profile list, as the page fills its two lists.
      std::vector<CString> names;
      target->GetHandlerNames(names);
      int f = -1;
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == format) f = static_cast<int>(i);
      if (f >= 0) target->SelectHandler(f);
      sandrel::CTargetHandler* handler = f >= 0 ? target->GetSelectedHandler() : nullptr;
      int p = -1;
      if (handler)
        for (size_t i = 0; i < handler->GetProfiles().size(); ++i)
          if (handler->GetProfiles()[i]->name == profile) p = static_cast<int>(i);
      if (f < 0) {
        std::fprintf(stderr, "transfer_job: error: the computer target has no format \"%s\"; its formats:\n",
                     argv[1]);
        for (const CString& n : names) std::fprintf(stderr, "  %s\n", win32::utf16_to_utf8(n).c_str());
        status = 2;
      } else if (p < 0) {
        std::fprintf(stderr, "transfer_job: error: the format \"%s\" has no profile \"%s\"; its profiles:\n",
                     argv[1], argv[2]);
        for (const sandrel::CTargetProfile* q : handler->GetProfiles())
          std::fprintf(stderr, "  %s\n", win32::utf16_to_utf8(q->name).c_str());
        status = 2;
      } else {
        handler->SelectProfile(p);
        target->GetFolderPage()->ShowFolder(win32::utf8_to_utf16(argv[3]));
        doc.AddTasks(source, &files, target);
        ui.RunTaskList(doc, true);
        status = doc.GetFailedCount() > 0 ? 1 : 0;
      }
    }
  }
  CoUninitialize();
  return status;
}
