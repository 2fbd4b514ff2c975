// The first title of a video DVD to MP4 (computer playback) through the computer target, as the
// program runs it: the disc of the first optical drive of the caller's drive map; prints the wall
// time in seconds.
#include <sandrel/computer_devices.h>
#include <sandrel/dvd_source_device.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/terminal_ui.h>
#include <win32/strings.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace sandrel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: bench_dvd_transfer FOLDER (title 1 of the first optical drive of the map)\n");
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "bench_dvd_transfer: the component layer did not start\n");
    return 1;
  }
  CTerminalUiServices ui;
  CSystemPowerService power;
  int failed = 0;
  {
    CKestrinDoc doc(ui, power);
    auto* dvd = static_cast<CVideoDVDSrcDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdSource));
    auto* computer = static_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
    if (!dvd || !computer || !dvd->ReadDisc() || dvd->GetTitles().empty()) {
      std::fprintf(stderr, "no video DVD in the first optical drive\n");
      return 1;
    }
    computer->GetFolderPage()->ShowFolder(win32::utf8_to_utf16(argv[1]));
    computer->SelectHandler(1);  // MPEG-4, computer playback
    computer->GetSelectedHandler()->SelectProfile(0);
    dvd->GetTitlePage()->SetChecked({0});
    const auto start = std::chrono::steady_clock::now();
    doc.AddTasks(dvd, nullptr, computer);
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
