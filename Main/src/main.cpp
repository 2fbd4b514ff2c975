// Sandrel: the application on the windows' user-interface services when a display is there, on the
// terminal's otherwise (the send-to path).
#include <cli/report.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/terminal_ui.h>
#include <sandrel_ui/qt_ui_services.h>
#include <sandrel_ui/update_dlg.h>
#include <win32/strings.h>

#include <QApplication>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Named in the line SIGINT or SIGTERM leaves after removing the unfinished output.
  cli::set_program_name(argv[0]);
  std::vector<sandrel::CString> args;
  for (int i = 1; i < argc; ++i) args.push_back(win32::utf8_to_utf16(argv[i]));
  sandrel::CSystemPowerService power;
  // The help goes to the terminal it was asked from, display or not.
  if (HaveDisplay() && !sandrel::CExCommandLineInfo::AsksForHelp(args)) {
    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sandrel"));
    sandrel::ui::CQtUiServices ui;
    sandrel::CKestrinApp app(ui, power);
    app.update_check = [](sandrel::CKestrinApp&) { return sandrel::ui::RunUpdateCheck(); };
    return app.Run(args);
  }
  // Without windows still a Qt application of the main thread: the disc engines draw their menus
  // with Qt, and one they had to make on a job thread would outlive that thread.
  static char qt_name[] = "Sandrel", qt_platform[] = "-platform", qt_offscreen[] = "offscreen";
  char* qt_argv[] = {qt_name, qt_platform, qt_offscreen, nullptr};
  int qt_argc = 3;
  // Its diagnostics (a missing runtime folder and the like) are not this program's to print.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
  });
  QGuiApplication qt(qt_argc, qt_argv);
  sandrel::CTerminalUiServices ui;
  sandrel::CKestrinApp app(ui, power);
  return app.Run(args);
}
