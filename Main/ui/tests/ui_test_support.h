// Shared pieces of the window tests: the offscreen application with a pinned font, a dialog runner
// that answers dialogs by script, a recording launcher, small media files made by ffmpeg, and a
// counting wrapper around the metadata reader.
#pragma once

#include <dravit/metareader.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/ui_common.h>

#include <QApplication>
#include <QDialog>
#include <QImage>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace ui_test {

// A GUID told apart by its first field alone (test devices and tabs).
inline GUID TestGuid(uint32_t n) {
  GUID g{};
  g.Data1 = n;
  return g;
}

// The QApplication of the test process: offscreen, "DejaVu Sans" 9 pt, the program's resources.
QApplication* App();

// Runs the event loop until `done`; fails the test naming `what` when the limit passes first.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 20000,
             const std::string& what = "the windows' state");

// Answers modal dialogs: each dialog goes to the first handler whose type fits; the handler's
// result is the dialog's. Unanswered dialogs are rejected and counted.
class ScriptedDialogs {
 public:
  ScriptedDialogs();
  ~ScriptedDialogs();
  template <class D>
  void On(std::function<int(D&)> handler) {
    handlers_.push_back([handler](QDialog& d) -> int {
      if (auto* typed = dynamic_cast<D*>(&d)) return handler(*typed);
      return -1000;
    });
  }
  std::vector<std::string> seen;  // object names of the dialogs shown, in order
  int unanswered = 0;

 private:
  std::vector<std::function<int(QDialog&)>> handlers_;
};

// Records what the program starts; windows "exist" once their program was started.
class RecordingLauncher : public sandrel::ui::ILauncher {
 public:
  RecordingLauncher() { sandrel::ui::SetLauncher(this); }
  ~RecordingLauncher() override { sandrel::ui::SetLauncher(nullptr); }
  bool Start(const QString& program, const QStringList& arguments) override {
    std::vector<std::string> line{program.toStdString()};
    for (const QString& a : arguments) line.push_back(a.toStdString());
    started.push_back(line);
    return start_result;
  }
  // Runs nothing: records the path and hands it to `on_run` while the file is still there.
  int Run(const QString& path, const QStringList& arguments, QString* /*error*/) override {
    std::vector<std::string> line{path.toStdString()};
    for (const QString& a : arguments) line.push_back(a.toStdString());
    ran.push_back(line);
    if (on_run) on_run(path.toStdString());
    return run_result;
  }
  bool WindowExists(const QString& /*window_class*/) override {
    ++window_queries;
    return !started.empty() && window_exists;
  }
  void Activate(const QString& window_class) override { activated.push_back(window_class.toStdString()); }
  int OpenUrl(const QString& url) override {
    urls.push_back(url.toStdString());
    return url_result;
  }
  std::vector<std::vector<std::string>> started;  // program and arguments of each start
  std::vector<std::vector<std::string>> ran;      // the same of each run to its end
  std::function<void(const std::string&)> on_run;
  int run_result = 0;
  std::vector<std::string> activated, urls;
  bool start_result = true, window_exists = true;
  int url_result = 42, window_queries = 0;
};

// A media file made once per process by ffmpeg: `args` between "ffmpeg -y" and the output.
std::string MakeMedia(const std::string& name, const std::string& args);
// Copies a file.
void CopyFile(const std::string& from, const std::string& to);

// Counts every reader created and every call made on the readers.
struct ReaderCounts {
  std::atomic<int> created{0};
  std::atomic<int> calls{0};
  std::vector<std::string> order;  // call names of the last reader, in order
};
// Installs a reader factory wrapping Dravit's MetaReader that counts into `counts`.
void CountReaders(ReaderCounts* counts);
// Registers Dravit in the test's private registry; false when it is not built.
bool RegisterDravit();

// PSNR in dB of two RGB pictures of one size (RGB channels).
double Psnr(const QImage& a, const QImage& b);

// Pixels of more than one colour: something is drawn there.
bool Drawn(const QImage& image);
// Pixels of `area` within `tolerance` of `colour` in each of red, green and blue.
int CountColour(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 8);
// The list's cell of a row and column as drawn on its viewport.
QImage GrabCell(sandrel::ui::CMediaListCtrl* list, int row, int column);

}  // namespace ui_test
