// bench_player_copy PROGRAM_DIR WORK_DIR ROUNDS: the netbook target's copy of the player and its
// decoders onto ROUNDS fresh sticks (folders mapped as F: through SUITE_DRIVE_MAP), timed.
#include <sandrel/kestrin_doc.h>
#include <sandrel/portable_devices.h>
#include <sandrel/terminal_ui.h>
#include <win32/strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Times repeated runs of one copy operation and prints the summed seconds, not a mean. The map
// file named by SUITE_DRIVE_MAP exists, empty, before the document is built, and each round
// rewrites it to point F: at that round's own folder. A failed copy or a missing decoder ends the
// run with no time printed.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_player_copy PROGRAM_DIR WORK_DIR ROUNDS\n");
    return 2;
  }
  const std::string work = argv[2];
  const int rounds = std::atoi(argv[3]);
  const std::string map = work + "/drives.map";
  std::filesystem::create_directories(work);
  std::ofstream(map) << "";
  setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
  sandrel::CTerminalUiServices ui;
  sandrel::CSystemPowerService power;
  sandrel::CKestrinDoc doc(ui, power);
  auto* netbook = static_cast<sandrel::CNetbookTgtDev*>(doc.FindDeviceById(sandrel::CNetbookTgtDev::kId));
  if (!netbook) return 1;
  netbook->SetProgramFolder(win32::utf8_to_utf16(argv[1]));
  double seconds = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string stick = work + "/stick" + std::to_string(i);
    std::filesystem::create_directories(stick);
    // The temporary stream closes at the end of this statement, so the new mapping is on disk
    // before the clock starts.
    std::ofstream(map, std::ios::trunc) << "F: removable " << stick << "\n";
    const auto start = std::chrono::steady_clock::now();
    const bool ok = netbook->CopyPlayerFiles();
    // Only the copy is timed; making the folder and rewriting the map stay outside.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || !std::filesystem::exists(stick + "/Codecs/aac_decoder.dll")) {
      std::fprintf(stderr, "bench_player_copy: the copy to %s failed\n", stick.c_str());
      return 1;
    }
  }
  std::printf("%.6f\n", seconds);
  return 0;
}
