// Parvane: plays the file named on its command line and ends, or lists the "*.mp4" files beside it.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ParvaneApp.h"

namespace {

const char kUsage[] =
    "usage: Parvane [FILE]\n"
    "\n"
    "Plays FILE and ends when playback stops; without FILE shows the \"*.mp4\" files beside the\n"
    "program and plays the one clicked. F11 switches to full screen and back.\n"
    "\n"
    "Exit status: 0 played to its end or closed; 1 the file could not be played (the message\n"
    "says why); 2 no display to play on.\n";

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    for (const char* help : {"--help", "-help", "-h", "/?", "/help"})
      if (std::strcmp(argv[i], help) == 0) return true;
  return false;
}

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Neither needs a window, and without a display Qt would abort.
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!HaveDisplay()) {
    std::fprintf(stderr, "Parvane: error: no display to play on (DISPLAY is not set)\n");
    return 2;
  }
  QApplication app(argc, argv);
  CParvaneApp player(QCoreApplication::applicationDirPath());
  if (!player.InitInstance(QCoreApplication::arguments().mid(1))) return 1;
  const int code = app.exec();
  return player.failed() ? 1 : code;
}
