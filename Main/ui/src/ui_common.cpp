/*
 * Holds the helpers shared by the user interface: text conversion, modal dialogs, message boxes
 * and starting other programs. Two replaceable hooks sit behind them: a dialog runner, through
 * which RunModal sends dialogs, and a launcher, which StartOrActivate uses. Without a replacement,
 * dialogs run with exec() and programs start through CDefaultLauncher.
 */
#include <sandrel_ui/ui_common.h>

#include <sandrel/ui_services.h>
#include <win32/strings.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QDesktopServices>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <map>

namespace sandrel::ui {

namespace {

// A static inside a function is built on first use, so the runner can be set at any point of
// program start. An empty runner means plain exec().
DialogRunner& Runner() {
  static DialogRunner runner;
  return runner;
}

// Programs started by the default launcher, by program name, for the window look-up.
class CDefaultLauncher : public ILauncher {
 public:
  bool Start(const QString& program, const QStringList& arguments) override {
    QString path = Locate(program);
    if (path.isEmpty()) return false;
    qint64 pid = 0;
    if (!QProcess::startDetached(path, arguments, QString(), &pid)) return false;
    // The key is the lower-case name without folder and ".exe". Starting the same program again
    // replaces the earlier process id.
    started_[Stem(program)] = pid;
    return true;
  }
  // Waits without a time limit. A program that cannot start or that crashes gives -1 and fills in
  // the error; after a normal end the exit code is returned and the error text is left alone.
  int Run(const QString& path, const QStringList& arguments, QString* error) override {
    QProcess process;
    process.setProgram(path);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start();
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1) ||
        process.exitStatus() != QProcess::NormalExit) {
      *error = process.errorString();
      return -1;
    }
    return process.exitCode();
  }
  bool WindowExists(const QString& window_class) override {
    // The part of the class name before the first colon, in lower case, must match the key that
    // Start stored.
    auto it = started_.find(window_class.section(QLatin1Char(':'), 0, 0).toLower());
    if (it == started_.end()) return false;
    // Reap it when it has ended; a live process stands for its window.
    int status = 0;
    if (waitpid(static_cast<pid_t>(it->second), &status, WNOHANG) != 0) {
      started_.erase(it);
      return false;
    }
    return true;
  }
  void Activate(const QString&) override {}
  int OpenUrl(const QString& url) override { return QDesktopServices::openUrl(QUrl(url)) ? 42 : 31; }

 private:
  static QString Stem(const QString& program) {
    QString name = QFileInfo(program).fileName();
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) name.chop(4);
    return name.toLower();
  }
  // "Name.exe" is looked for as given and without ".exe", beside the program first.
  static QString Locate(const QString& program) {
    // A full path names exactly one file.
    if (QFileInfo(program).isAbsolute()) return QFileInfo(program).isExecutable() ? program : QString();
    QStringList names{program};
    if (program.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) names << program.chopped(4);
    // Both places are tried for one name before the next name is tried, so "Name.exe" on the
    // search path wins over "Name" beside the program.
    for (const QString& n : names) {
      QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(n);
      if (QFileInfo(beside).isExecutable() && QFileInfo(beside).isFile()) return beside;
      QString found = QStandardPaths::findExecutable(n);
      if (!found.isEmpty()) return found;
    }
    return {};
  }
  std::map<QString, qint64> started_;
};

ILauncher*& InstalledLauncher() {
  static ILauncher* launcher = nullptr;
  return launcher;
}

}  // namespace

QString Str(UINT id);  // ui_strings.cpp

// The length is passed along, so the text needs no terminator and zero characters inside it
// survive. FromQ does the same in the other direction.
QString ToQ(const CString& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

CString FromQ(const QString& text) {
  return CString(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

QString AppName() { return Str(IDS_APP_NAME); }

QString ReplaceAppName(const QString& text) {
  QString out = text;
  out.replace(QStringLiteral("\u00A7APPNAME\u00A7"), AppName());
  return out;
}

QString IdName(int id) { return QString::number(id); }

void SetDialogRunner(DialogRunner runner) { Runner() = std::move(runner); }

int RunModal(QDialog& dialog) {
  if (Runner()) return Runner()(dialog);
  return dialog.exec();
}

// Splits a Win32 style into its icon and button bits: a question with Yes and No is 0x24, where
// 0x20 picks the icon and 0x04 the buttons. Unknown icon bits show no icon, and unknown button
// bits give a single OK.
int ShowMessageBox(QWidget* parent, const QString& text, UINT style) {
  QMessageBox box(parent);
  box.setWindowTitle(AppName());
  box.setText(text);
  switch (style & 0xF0) {
    case MB_ICONERROR:
      box.setIcon(QMessageBox::Critical);
      break;
    case MB_ICONQUESTION:
      box.setIcon(QMessageBox::Question);
      break;
    case MB_ICONWARNING:
      box.setIcon(QMessageBox::Warning);
      break;
    case MB_ICONINFORMATION:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      break;
  }
  switch (style & 0x0F) {
    case MB_YESNO:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    case MB_OKCANCEL:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    default:
      box.setStandardButtons(QMessageBox::Ok);
      break;
  }
  switch (RunModal(box)) {
    case QMessageBox::Yes:
      return IDYES;
    case QMessageBox::No:
      return IDNO;
    case QMessageBox::Cancel:
      return IDCANCEL;
    case QMessageBox::Ok:
      return IDOK;
    default:
      // Covers a result that matches no button, which a dialog runner may return. A Yes/No caller
      // gets IDNO, since it does not expect IDCANCEL.
      return (style & 0x0F) == MB_YESNO ? IDNO : IDCANCEL;
  }
}

ILauncher& Launcher() {
  static CDefaultLauncher fallback;
  return InstalledLauncher() ? *InstalledLauncher() : fallback;
}

// Keeps the bare pointer, so the launcher must outlive its use. Passing null brings back the
// default one.
void SetLauncher(ILauncher* launcher) { InstalledLauncher() = launcher; }

void StartOrActivate(const QString& program, const QStringList& arguments, const QString& window_class,
                     int polls) {
  ILauncher& launcher = Launcher();
  if (launcher.WindowExists(window_class)) {
    launcher.Activate(window_class);
    return;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (launcher.Start(program, arguments)) {
    // Bounded: a program that never shows that window cannot hold the user interface.
    for (int i = 0; i < polls && !launcher.WindowExists(window_class); ++i) {
      QElapsedTimer step;
      step.start();
      while (step.elapsed() < 500) {
        // Painting goes on during the wait, but clicks and keys are held back, so the user cannot
        // start the program a second time meanwhile.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
        // Another program's window announces itself to no one here: it is looked for.
        QThread::msleep(10);
      }
    }
  }
  // Stands outside the test so that the cursor is also restored when the program could not be
  // started.
  QApplication::restoreOverrideCursor();
}

void RunMontavel(const QString& media_path) {
  // An empty path must give no argument at all, as an empty string would reach the program as an
  // argument of its own.
  const QStringList arguments = media_path.isEmpty() ? QStringList() : QStringList{media_path};
  StartOrActivate(QStringLiteral("Montavel.exe"), arguments, QString::fromLatin1(kMontavelClass));
}

}  // namespace sandrel::ui
