#include <sandrel_ui/update_dlg.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/update_description.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/ui_common.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/strings.h>

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace sandrel::ui {

namespace {

constexpr const char* kAgent = "Sandrel";
constexpr long kConnectTimeoutSeconds = 15;
// A stalled transfer (below 1 byte/s for this long) is abandoned.
constexpr long kStallSeconds = 30;
constexpr long kDescriptionTimeoutSeconds = 60;
constexpr unsigned kBlock = 4096;

std::string& TestAuthorities() {
  static std::string file;
  return file;
}

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The options both connections share: the agent, time-outs, the protocols allowed (no redirects
// are followed), certificates checked.
void CommonOptions(CURL* curl, const std::string& url, const char* protocols) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kAgent);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  if (!TestAuthorities().empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, TestAuthorities().c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool IsHttps(const QString& url) { return url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive); }

std::string Sha256Hex(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) EVP_DigestUpdate(ctx, buf, n);
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

// The update server is a setting (scheme, host and port); the program names none of its own, so
// an installation without one makes no request.
QString UpdateServer() {
  return ToQ(CKestrinApp::GetProfileString(u"General", u"UpdateServer", u"")).trimmed();
}

CUpdateDlg::CUpdateDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Update Notification"));
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(QStringLiteral("A new build is available. To download and install the new build, "
                                         "please click the download now button below."),
                          this);
  text->setWordWrap(true);
  layout->addWidget(text);
  layout->addWidget(new QLabel(QStringLiteral("Download progress:"), this));
  progress_ = new QProgressBar(this);
  progress_->setObjectName(IdName(1089));
  progress_->setRange(0, 100);
  progress_->setValue(0);
  layout->addWidget(progress_);
  check_ = new QCheckBox(
      ReplaceAppName(QStringLiteral("Check for updates when starting \u00A7APPNAME\u00A7")), this);
  check_->setObjectName(IdName(1114));
  layout->addWidget(check_);
  link_ = new CHyperLink(this);
  link_->setObjectName(IdName(1123));
  link_->setText(QStringLiteral("Download through browser"));
  layout->addWidget(link_);
  auto* buttons = new QHBoxLayout();
  download_ = new QPushButton(QStringLiteral("Download now"), this);
  download_->setObjectName(IdName(1));
  download_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(IdName(2));
  buttons->addStretch();
  buttons->addWidget(download_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(download_, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
  timer_.setInterval(100);
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
}

CUpdateDlg::~CUpdateDlg() {
  // The worker must not outlive the fields it writes.
  failed_ = true;
  if (worker_.joinable()) worker_.join();
  RemoveInstaller();
}

void CUpdateDlg::RemoveInstaller() {
  if (installer_folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(installer_folder_, ec);
  installer_folder_.clear();
}

void CUpdateDlg::showEvent(QShowEvent* event) {
  if (!initialised_) {
    initialised_ = true;
    OnInitDialog();
  }
  QDialog::showEvent(event);
}

bool CUpdateDlg::CheckForUpdate() {
  const QString server = UpdateServer();
  if (server.isEmpty()) return false;
  InitCurl();
  std::string body;
  char message[CURL_ERROR_SIZE] = "";
  CURL* curl = curl_easy_init();
  CURLcode rc = CURLE_FAILED_INIT;
  if (curl) {
    CommonOptions(curl, (server + QStringLiteral("/sandrel1.xml")).toStdString(), "http,https");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDescriptionTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  if (rc != CURLE_OK) {
    // Message 307, and what kept the server out of reach.
    const QString why = QString::fromUtf8(*message ? message : curl_easy_strerror(rc));
    ShowMessageBox(this,
                   ReplaceAppName(Str(307)) + QStringLiteral("\n\n") + server + QStringLiteral(": ") + why,
                   MB_OK | MB_ICONWARNING);
    return false;
  }
  UpdateOffer offer;
  offer.setup_url = setup_url_;
  offer.date = date_;
  offer.build = offered_build_;
  offer.sha256 = sha256_;
  if (!ReadUpdateDescription(body, FromQ(Str(105)), &offer)) return false;
  setup_url_ = offer.setup_url;
  date_ = offer.date;
  offered_build_ = offer.build;
  sha256_ = offer.sha256;
  description_over_https_ = IsHttps(server);
  return CKestrinApp::GetOwnBuild() < offered_build_;
}

void CUpdateDlg::OnInitDialog() {
  if (offered_build_ == -1) CheckForUpdate();
  check_->setChecked(true);
  link_->SetURL(ToQ(setup_url_));
}

QString CUpdateDlg::DownloadRefusal() const {
  const QString lead = QStringLiteral("The new build was not downloaded: ");
  const QString url = ToQ(setup_url_);
  if (!IsHttps(url)) return lead + QStringLiteral("its address is not an HTTPS address (%1).").arg(url);
  if (!description_over_https_)
    return lead + QStringLiteral(
                      "the update server %1 is not an HTTPS address, so its checksum cannot be "
                      "trusted.")
                      .arg(UpdateServer());
  if (!IsSha256Text(sha256_))
    return lead + QStringLiteral("the update description gives no SHA-256 checksum for it.");
  return {};
}

void CUpdateDlg::OnOK() {
  if (worker_.joinable()) return;
  QString refusal = DownloadRefusal();
  std::string folder;
  if (refusal.isEmpty()) {
    // A folder only this user can enter: nobody can plant or swap the file that is run.
    folder = (QDir::tempPath() + QStringLiteral("/sandrel-update-XXXXXX")).toStdString();
    if (!mkdtemp(folder.data()))
      refusal = QStringLiteral("The new build was not downloaded: cannot make a folder in %1: %2.")
                    .arg(QDir::tempPath(), QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (!refusal.isEmpty()) {
    ShowMessageBox(this, refusal, MB_OK | MB_ICONERROR);
    CKestrinApp::WriteProfileInt(u"General", u"UpdateCheck", check_->isChecked() ? 1 : 0);
    done(QDialog::Rejected);
    return;
  }
  RemoveInstaller();
  installer_folder_ = folder;
  downloading_ = true;
  finished_ = false;
  failed_ = false;
  downloaded_ = 0;
  expected_size_ = 0;
  installer_path_ = win32::utf8_to_utf16(folder + "/KestrinUpdate.exe");
  download_->setEnabled(false);
  worker_ = std::thread([this] { DownloadThreadProc(); });
  timer_.start();
}

void CUpdateDlg::OnCancel() {
  CKestrinApp::WriteProfileInt(u"General", u"UpdateCheck", check_->isChecked() ? 1 : 0);
  if (downloading_) {
    failed_ = true;  // the timer ends the dialog once the worker stops
    return;
  }
  done(QDialog::Rejected);
}

namespace {

struct Download {
  FILE* file = nullptr;
  std::atomic<unsigned>* downloaded;
  std::atomic<unsigned>* expected;
  std::atomic<bool>* failed;
  curl_off_t length = -1;
  bool no_length = false;
  CURL* curl = nullptr;
};

size_t WriteBlock(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  if (d->length < 0) {
    curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &d->length);
    if (d->length < 0) {
      d->no_length = true;
      return 0;  // without a length the download cannot be checked
    }
    *d->expected = static_cast<unsigned>(std::max<curl_off_t>(d->length, kBlock));
  }
  if (*d->failed) return 0;
  size_t n = size * count;
  if (std::fwrite(data, 1, n, d->file) != n) return 0;
  *d->downloaded += static_cast<unsigned>(n);
  return n;
}

int AbortWhenFailed(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return *static_cast<Download*>(user)->failed ? 1 : 0;
}

}  // namespace

void CUpdateDlg::DownloadThreadProc() {
  InitCurl();
  const std::string path = win32::utf16_to_utf8(installer_path_);
  Download d;
  d.downloaded = &downloaded_;
  d.expected = &expected_size_;
  d.failed = &failed_;
  // Made here, never found: a file of that name already there fails the download.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  d.file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (fd >= 0 && !d.file) ::close(fd);
  bool ok = false;
  std::string error;
  if (!d.file) {
    error = "The new build could not be downloaded: cannot write " + path + ": " + std::strerror(errno);
  } else if (CURL* curl = curl_easy_init()) {
    d.curl = curl;
    char message[CURL_ERROR_SIZE] = "";
    CommonOptions(curl, win32::utf16_to_utf8(setup_url_), "https");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBlock);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenFailed);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (std::fclose(std::exchange(d.file, nullptr)) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    if (failed_ && !d.no_length) {
      // Aborted: no message.
    } else if (d.no_length) {
      error = "The new build could not be downloaded: the server did not give the installer's size.";
    } else if (rc != CURLE_OK) {
      error = std::string("The new build could not be downloaded: ") +
              (*message ? message : curl_easy_strerror(rc));
    } else if (d.length < 0 || static_cast<curl_off_t>(downloaded_) != d.length) {
      error = "The download of the new build is incomplete.";
    } else if (Sha256Hex(path) != sha256_) {
      error = "The downloaded installer does not match the published checksum.";
    } else if (chmod(path.c_str(), 0700) != 0) {
      error = "The downloaded installer cannot be made executable: " + std::string(std::strerror(errno));
    } else {
      ok = true;
    }
  }
  if (d.file) std::fclose(d.file);
  // Only a complete, verified installer stays.
  if (!ok) {
    std::remove(path.c_str());
    error_ = error;
    failed_ = true;
  }
  finished_ = true;
}

void CUpdateDlg::OnTimer() {
  const unsigned expected = expected_size_;
  progress_->setValue(
      expected ? static_cast<int>(static_cast<unsigned long long>(downloaded_) * 100 / expected) : 0);
  if (!finished_) return;
  timer_.stop();
  if (worker_.joinable()) worker_.join();
  downloading_ = false;
  if (!error_.empty()) ShowMessageBox(this, QString::fromStdString(error_), MB_OK | MB_ICONERROR);
  done(failed_ ? QDialog::Rejected : QDialog::Accepted);
}

bool RunUpdateCheck() {
  CUpdateDlg dlg;
  if (!dlg.CheckForUpdate()) return false;
  if (RunModal(dlg) != QDialog::Accepted) return false;
  // Exactly the file verified, by its full path; the dialog deletes it and its folder after.
  const QString installer = ToQ(dlg.GetInstallerPath());
  QString why;
  const int status = Launcher().Run(installer, {}, &why);
  dlg.RemoveInstaller();
  if (status == 0) return true;
  if (why.isEmpty()) why = QStringLiteral("it ended with status %1").arg(status);
  ShowMessageBox(
      nullptr,
      QStringLiteral("The installer of the new build (%1) did not complete: %2.").arg(installer, why),
      MB_OK | MB_ICONERROR);
  return false;
}

void SetUpdateAuthoritiesForTests(const std::string& ca_file) { TestAuthorities() = ca_file; }

}  // namespace sandrel::ui
