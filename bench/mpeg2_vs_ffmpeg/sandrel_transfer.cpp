// One transfer through the computer target, as the program runs it, with the format and profile
// chosen: prints the output path and the wall time in seconds.
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/terminal_ui.h>
#include <win32/strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace sandrel;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_sandrel_transfer FORMAT PROFILE INPUT FOLDER\n");
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "bench_sandrel_transfer: the component layer did not start\n");
    return 1;
  }
  CTerminalUiServices ui;
  CSystemPowerService power;
  int failed = 0;
  {
    CKestrinDoc doc(ui, power);
    auto* source = static_cast<CSourceDevice*>(doc.FindDeviceById(CKestrinDoc::kComputerSource));
    auto* computer = static_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
    if (!source || !computer) return 1;
    computer->GetFolderPage()->ShowFolder(win32::utf8_to_utf16(argv[4]));
    computer->SelectHandler(std::atoi(argv[1]));
    if (!computer->GetSelectedHandler()) {
      std::fprintf(stderr, "no format %s\n", argv[1]);
      return 2;
    }
    computer->GetSelectedHandler()->SelectProfile(std::atoi(argv[2]));
    std::vector<CString> files{win32::utf8_to_utf16(argv[3])};
    const auto start = std::chrono::steady_clock::now();
    doc.AddTasks(source, &files, computer);
    for (;;) {
      CString status;
      float progress = 0;
      bool idle = false;
      doc.ProcessQueue(&status, &progress, &idle);
      if (idle) break;
      // The list moves on only when polled, as the window's timer does.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failed = doc.GetFailedCount();
    std::printf("%.3f\n", seconds);
  }
  CoUninitialize();
  return failed ? 1 : 0;
}
