#include <sandrel_ui/update_dlg.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sandrel/kestrin_app.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/ui_common.h>
#include <tinyxml.h>
#include <win32/strings.h>

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sandrel::ui {

namespace {

constexpr const char* kAgent = "Sandrel";
constexpr long kConnectTimeoutSeconds = 15;
// A stalled transfer (below 1 byte/s for this long) is abandoned.
constexpr long kStallSeconds = 30;
constexpr long kDescriptionTimeoutSeconds = 60;
constexpr unsigned kBlock = 4096;

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The options both connections share: the agent, time-outs, HTTP(S) only, certificates checked.
void CommonOptions(CURL* curl, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kAgent);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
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

bool EqualsNoCase(const char* a, const QString& b) {
  return a && QString::fromUtf8(a).compare(b, Qt::CaseInsensitive) == 0;
}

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
  CURL* curl = curl_easy_init();
  CURLcode rc = CURLE_FAILED_INIT;
  if (curl) {
    CommonOptions(curl, (server + QStringLiteral("/sandrel1.xml")).toStdString());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDescriptionTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  if (rc != CURLE_OK) {
    ShowMessageBox(this, ReplaceAppName(Str(307)), MB_OK | MB_ICONWARNING);
    return false;
  }
  TiXmlDocument doc;
  doc.Parse(body.c_str(), nullptr, TIXML_ENCODING_LEGACY);
  TiXmlElement* root = doc.RootElement();
  if (!root) return false;
  const QString language = Str(105);
  for (TiXmlElement* b = root->FirstChildElement("build"); b; b = b->NextSiblingElement("build")) {
    if (!EqualsNoCase(b->Attribute("language"), language)) continue;
    if (TiXmlElement* url = b->FirstChildElement("setupurl"))
      setup_url_ = win32::utf8_to_utf16(url->GetText() ? url->GetText() : "");
    const char* number = b->Attribute("number");
    offered_build_ = number ? static_cast<int>(std::strtol(number, nullptr, 10)) : 0;
    const char* date = b->Attribute("date");
    date_ = win32::utf8_to_utf16(date ? date : "");
    const char* digest = b->Attribute("sha256");
    sha256_ = digest ? QString::fromUtf8(digest).trimmed().toLower().toStdString() : std::string();
  }
  return CKestrinApp::GetOwnBuild() < offered_build_;
}

void CUpdateDlg::OnInitDialog() {
  if (offered_build_ == -1) CheckForUpdate();
  check_->setChecked(true);
  link_->SetURL(ToQ(setup_url_));
}

void CUpdateDlg::OnOK() {
  if (worker_.joinable()) return;
  downloading_ = true;
  finished_ = false;
  failed_ = false;
  downloaded_ = 0;
  expected_size_ = 0;
  installer_path_ = FromQ(QDir::tempPath() + QStringLiteral("/KestrinUpdate.exe"));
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
  d.file = std::fopen(path.c_str(), "wb");
  bool ok = false;
  std::string error;
  if (!d.file) {
    error = "cannot write " + path;
  } else if (CURL* curl = curl_easy_init()) {
    d.curl = curl;
    char message[CURL_ERROR_SIZE] = "";
    CommonOptions(curl, win32::utf16_to_utf8(setup_url_));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBlock);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenFailed);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (std::fclose(std::exchange(d.file, nullptr)) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    if (failed_ || d.no_length) {
      // Aborted, or no length to check against: no message.
    } else if (rc != CURLE_OK) {
      error = *message ? message : curl_easy_strerror(rc);
    } else if (d.length < 0 || static_cast<curl_off_t>(downloaded_) != d.length) {
      error = "The download of the new build is incomplete.";
    } else if (!sha256_.empty() && Sha256Hex(path) != sha256_) {
      error = "The downloaded installer does not match the published checksum.";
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
  return Launcher().Start(ToQ(dlg.GetInstallerPath()), {});
}

}  // namespace sandrel::ui
