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
  // message 307 and false. No server set: false without a request or a message.
  bool CheckForUpdate();
  void OnInitDialog();
  void OnOK();
  void OnCancel();
  void OnTimer();

  const CString& GetSetupUrl() const { return setup_url_; }
  const CString& GetDate() const { return date_; }
  int GetOfferedBuild() const { return offered_build_; }
  const CString& GetInstallerPath() const { return installer_path_; }
  unsigned GetExpectedSize() const { return expected_size_; }
  unsigned GetDownloaded() const { return downloaded_; }
  QProgressBar* Progress() const { return progress_; }
  QCheckBox* CheckBox() const { return check_; }

 protected:
  void reject() override { OnCancel(); }
  void showEvent(QShowEvent* event) override;

 private:
  void DownloadThreadProc();

  CString setup_url_;
  CString date_;
  int offered_build_ = -1;
  CString installer_path_;
  // The "sha256" attribute of the build, when it has one: the installer's digest in hex.
  std::string sha256_;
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

// The start-up hook: true when a newer build was downloaded and its installer opened through
// the launcher (the program then ends).
bool RunUpdateCheck();

}  // namespace sandrel::ui
