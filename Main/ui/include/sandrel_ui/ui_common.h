// What the windows of Sandrel share: the string table of the user interface, control ids as object
// names, the modal-dialog runner (tests answer dialogs through it) and the launcher of outside
// programs (the player, Montavel, Sleevik).
#pragma once

#include <sandrel/cstring.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QDialog;
class QWidget;

namespace sandrel::ui {

// The entry of the string table ("" for an unknown id); "§APPNAME§" is left in place.
QString Str(UINT id);
QString ToQ(const CString& text);
CString FromQ(const QString& text);
// The application title (string 57344).
QString AppName();
// Every "§APPNAME§" replaced by the application title.
QString ReplaceAppName(const QString& text);

// A control id as the object name of its widget.
QString IdName(int id);
template <class T>
T* FindById(QWidget* parent, int id);

// Runs a modal dialog; returns its result. Tests install their own runner to answer dialogs; the
// default runs the dialog's own event loop.
using DialogRunner = std::function<int(QDialog&)>;
void SetDialogRunner(DialogRunner runner);
int RunModal(QDialog& dialog);

// A message box with the platform's style bits (MB_YESNO, MB_ICONERROR, ...) through the runner;
// returns IDOK, IDCANCEL, IDYES or IDNO.
int ShowMessageBox(QWidget* parent, const QString& text, UINT style);

// Starting outside programs ("Parvane.exe" with the file as its one argument) and finding their
// windows by class. The default starts the program found beside Sandrel or on the search path (a
// full path only as it stands: no other name is tried for it), the arguments handed over as they
// are (no shell, no re-splitting); a window of a class "Name:{...}" counts as open while the
// program "Name" it started still runs.
class ILauncher {
 public:
  virtual ~ILauncher() = default;
  // False when the program could not be started.
  virtual bool Start(const QString& program, const QStringList& arguments) = 0;
  // Runs exactly the program at that full path (no search, no other name) to its end: its exit
  // status, or -1 with the reason in `error` when it could not be started or crashed.
  virtual int Run(const QString& path, const QStringList& arguments, QString* error) = 0;
  virtual bool WindowExists(const QString& window_class) = 0;
  // Restores the window when minimised and brings it to the front.
  virtual void Activate(const QString& window_class) = 0;
  // Opens a web address; above 32 is success, otherwise the shell's error code.
  virtual int OpenUrl(const QString& url) = 0;
};
ILauncher& Launcher();
// Installs a launcher (not owned); null restores the default.
void SetLauncher(ILauncher* launcher);

// Starts a program through the launcher unless its window exists, then waits for its window in
// steps of 500 ms, at most `polls` steps, with the wait cursor shown. Montavel and Sleevik use it.
void StartOrActivate(const QString& program, const QStringList& arguments, const QString& window_class,
                     int polls = 20);
// Montavel, with a media file or none.
void RunMontavel(const QString& media_path);
inline constexpr const char* kMontavelClass = "Montavel:{C581044D-54CF-4630-A4EA-29EC018E4AFF}";
inline constexpr const char* kSleevikClass = "Sleevik:{51F4AC79-8F16-484e-8093-B81C41AD271F}";

}  // namespace sandrel::ui

#include <QWidget>

template <class T>
T* sandrel::ui::FindById(QWidget* parent, int id) {
  return parent ? parent->findChild<T*>(IdName(id)) : nullptr;
}
