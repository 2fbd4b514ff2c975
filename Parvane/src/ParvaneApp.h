// The player's application object: start-up, registration of the decoders in "Codecs" beside the
// program, the command line and the frame.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class CMainFrame;

class CParvaneApp {
 public:
  // `program_folder`: the folder of the program (the "Codecs" folder and the page of files are there).
  explicit CParvaneApp(const QString& program_folder);
  ~CParvaneApp();

  // `arguments`: the command line after the program's name. False ends the program.
  bool InitInstance(const QStringList& arguments);
  void RegisterCodecs();
  // Loads the library, calls its DllRegisterServer and unloads it: false without library or entry.
  static bool RegisterServerDll(const QString& path);
  // The message on standard error and, on a screen, in a box of its own.
  void ShowFailure(const QString& message);

  bool file_given() const { return file_given_; }
  // The file given on the command line could not be played (the program ends with a failure status).
  bool failed() const { return failed_; }
  CMainFrame* main_frame() const { return frame_.get(); }

 private:
  QString folder_;
  bool file_given_ = false;
  bool failed_ = false;
  bool com_ = false;
  std::unique_ptr<CMainFrame> frame_;
};
