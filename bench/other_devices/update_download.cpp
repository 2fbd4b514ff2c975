// bench_update_download SERVER: the update dialog's download of the offered installer, timed.
#include <sandrel/kestrin_app.h>
#include <sandrel_ui/update_dlg.h>
#include <win32/strings.h>

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_update_download SERVER\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  sandrel::CKestrinApp::WriteProfileString(u"General", u"UpdateServer", win32::utf8_to_utf16(argv[1]));
  sandrel::ui::CUpdateDlg dlg;
  if (!dlg.CheckForUpdate()) {
    std::fprintf(stderr, "bench_update_download: no newer build offered\n");
    return 1;
  }
  QElapsedTimer timer;
  timer.start();
  dlg.OnOK();
  const int result = dlg.exec();
  std::printf("%.3f\n", timer.nsecsElapsed() / 1e9);
  return result == QDialog::Accepted ? 0 : 1;
}
