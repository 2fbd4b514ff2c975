// The update check: the description of the offered builds read from the update server, the
// dialog that downloads the installer on a worker thread, and the start-up hook that opens it.
#pragma once

#include <sandrel/cstring.h>

#include <QDialog>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>

class QCheckBox;
class QProgressBar;
class QPushButton;

namespace sandrel::ui {

class CHyperLink;

// The server's address ("https://host[:port]"): the profile value General/UpdateServer; empty
// when none is set (there is no built-in one).
QString UpdateServer();

class CUpdateDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CUpdateDlg(QWidget* parent = nullptr);
  ~CUpdateDlg() override;

  // Reads "/sandrel1.xml"; true when it offers a newer build than this one. No connection:
  // message 307 with libcurl's reason, and false. No server set: false without a request or a
  // message (the Help menu says so when the check is switched on).
  bool CheckForUpdate();
  void OnInitDialog();
  // "Download now": refused with a message (the dialog ends with Cancel) unless the installer's
  // address is HTTPS, the description came over HTTPS and it gives the installer's SHA-256. The
  // installer goes into a folder of its own (mode 0700) that the dialog removes when it goes.
  void OnOK();
  void OnCancel();
  void OnTimer();

  const CString& GetSetupUrl() const { return setup_url_; }
  const CString& GetDate() const { return date_; }
  int GetOfferedBuild() const { return offered_build_; }
  const CString& GetInstallerPath() const { return installer_path_; }
  // The installer's folder and everything in it; also done when the dialog goes.
  void RemoveInstaller();
  unsigned GetExpectedSize() const { return expected_size_; }
  unsigned GetDownloaded() const { return downloaded_; }
  QProgressBar* Progress() const { return progress_; }
  QCheckBox* CheckBox() const { return check_; }

 protected:
  void reject() override { OnCancel(); }
  void showEvent(QShowEvent* event) override;

 private:
  void DownloadThreadProc();
  // Why the offered installer must not be downloaded; empty when it may be.
  QString DownloadRefusal() const;

  CString setup_url_;
  CString date_;
  int offered_build_ = -1;
  CString installer_path_;
  std::string installer_folder_;
  // The "sha256" attribute of the build: the installer's digest in hex; empty when not given.
  std::string sha256_;
  // The description came from an "https://" server (its certificate checked).
  bool description_over_https_ = false;
  // Why the download failed, written by the worker before it sets finished.
  std::string error_;
  std::atomic<unsigned> expected_size_{0};
  std::atomic<unsigned> downloaded_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> downloading_{false};
  bool initialised_ = false;
  std::thread worker_;
  QTimer timer_;
  QProgressBar* progress_ = nullptr;
  QCheckBox* check_ = nullptr;
  CHyperLink* link_ = nullptr;
  QPushButton* download_ = nullptr;
};

// The start-up hook: true when a newer build was downloaded, and its installer run to its end
// through the launcher and then deleted (the program then ends). An installer that cannot be run
// or fails is reported, and start-up goes on.
bool RunUpdateCheck();

// Tests only: a file of certificate authorities trusted instead of the system's, so a loopback
// HTTPS server can stand in for the update server. The program never calls it; there is no
// setting, variable or switch behind it.
void SetUpdateAuthoritiesForTests(const std::string& ca_file);

}  // namespace sandrel::ui
