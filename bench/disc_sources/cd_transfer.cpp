// One audio CD track to the Wave format through the computer target, as the program runs it: the
// track of the drive in the caller's drive map; prints the wall time in seconds.
#include <sandrel/audio_cd_source.h>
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_cd_transfer TRACK FOLDER (the first optical drive of the map)\n");
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "bench_cd_transfer: the component layer did not start\n");
    return 1;
  }
  CTerminalUiServices ui;
  CSystemPowerService power;
  int failed = 0;
  {
    CKestrinDoc doc(ui, power);
    auto* cd = static_cast<CAudioCDSrcDev*>(doc.FindDeviceById(CAudioCDSrcDev::kId));
    auto* computer = static_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
    if (!cd || !computer || !cd->ReadTracks()) {
      std::fprintf(stderr, "no disc in the first optical drive\n");
      return 1;
    }
    computer->GetFolderPage()->ShowFolder(win32::utf8_to_utf16(argv[2]));
    computer->SelectHandler(7);  // Wave, the source's rate
    computer->GetSelectedHandler()->SelectProfile(0);
    cd->GetTrackPage()->SetMarkedItems({std::atoi(argv[1]) - 1});
    const auto start = std::chrono::steady_clock::now();
    doc.AddTasks(cd, nullptr, computer);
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
