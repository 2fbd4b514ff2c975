// The update check against a loopback HTTP server with canned descriptions and installers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sandrel/kestrin_app.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/main_frame.h>
#include <sandrel_ui/qt_ui_services.h>
#include <sandrel_ui/update_dlg.h>
#include <win32/strings.h>
#include <sys/socket.h>
#include <suite_test/wait.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QMessageBox>
#include <QAction>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <fstream>
#include <string>
#include <thread>

#include <sandrel_test/transfer_fixture.h>
#include <suite_test/wait.h>

#include "ui_test_support.h"

using sandrel::CKestrinApp;
using sandrel::ui::CUpdateDlg;
using sandrel::ui::ToQ;

namespace {

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// Files of its folder over plain HTTP and over HTTPS with two certificates (the first one the tests
// trust), plus "/short.exe" (claims 5000 bytes, sends 1000) and "/slow.exe" (4 KiB every 200 ms of
// a long file).
const char* kServer = R"(import http.server, ssl, sys, time, os, threading
LOG = os.path.join(sys.argv[2], 'requests.log')
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        with open(LOG, 'a') as f: f.write(self.requestline + '\n')
    def do_GET(self):
        if self.path == '/short.exe':
            self.send_response(200); self.send_header('Content-Length', '5000'); self.end_headers()
            self.wfile.write(b'x' * 1000); self.wfile.flush(); self.close_connection = True; return
        if self.path == '/slow.exe':
            self.send_response(200); self.send_header('Content-Length', '10000000'); self.end_headers()
            try:
                for i in range(2000):
                    self.wfile.write(b'y' * 4096); self.wfile.flush(); time.sleep(0.2)
            except OSError: pass
            return
        return super().do_GET()
os.chdir(sys.argv[2])
servers = [http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H)]
for port, cert, key in ((sys.argv[3], sys.argv[4], sys.argv[5]), (sys.argv[6], sys.argv[7], sys.argv[8])):
    s = http.server.ThreadingHTTPServer(('127.0.0.1', int(port)), H)
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(cert, key)
    s.socket = c.wrap_socket(s.socket, server_side=True)
    servers.append(s)
for s in servers[1:]: threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
)";

// A self-signed certificate for 127.0.0.1 in `folder`/NAME.pem with its key in NAME.key.
bool MakeCertificate(const std::string& folder, const std::string& name) {
  return sandrel_test::Shell(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
             "-keyout '" +
             folder + "/" + name + ".key' -out '" + folder + "/" + name +
             ".pem' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
             ">/dev/null 2>&1") == 0;
}

// An installer of exactly 1000 bytes: a script that writes its path, its mode and its folder's mode
// to `marker`, then exits with `status`.
std::string InstallerScript(const std::string& marker, int status) {
  std::string script = "#!/bin/sh\n{ echo \"$0\"; stat -c %a \"$0\" \"$(dirname \"$0\")\"; } > '" + marker +
                       "'\nexit " + std::to_string(status) + "\n#";
  script.resize(999, 'i');
  return script + "\n";
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_test::App();
    dir_ = sandrel_test::NewFolder("update");
    tmp_ = sandrel_test::NewFolder("tmp");
    tls_ = sandrel_test::NewFolder("tls");
    setenv("TMPDIR", tmp_.c_str(), 1);
    ASSERT_TRUE(MakeCertificate(tls_, "trusted"));
    ASSERT_TRUE(MakeCertificate(tls_, "stranger"));
    std::ofstream(dir_ + "/server.py") << kServer;
    installer_ = InstallerScript(dir_ + "/ran", 0);
    std::ofstream(dir_ + "/setup.exe", std::ios::binary) << installer_;
    std::ofstream(dir_ + "/fails.exe", std::ios::binary) << InstallerScript(dir_ + "/ran", 3);
    const int ports[] = {FreePort(), FreePort(), FreePort()};
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", (dir_ + "/server.py").c_str(), std::to_string(ports[0]).c_str(),
             dir_.c_str(), std::to_string(ports[1]).c_str(), (tls_ + "/trusted.pem").c_str(),
             (tls_ + "/trusted.key").c_str(), std::to_string(ports[2]).c_str(),
             (tls_ + "/stranger.pem").c_str(), (tls_ + "/stranger.key").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    base_ = "http://127.0.0.1:" + std::to_string(ports[0]);
    https_ = "https://127.0.0.1:" + std::to_string(ports[1]);
    stranger_ = "https://127.0.0.1:" + std::to_string(ports[2]);
    sandrel::ui::SetUpdateAuthoritiesForTests(tls_ + "/trusted.pem");
    CKestrinApp::WriteProfileString(u"General", u"UpdateServer", win32::utf8_to_utf16(https_));
    // Wait until the three answer.
    for (const std::string& url : {base_, https_, stranger_})
      ASSERT_TRUE(suite_test::eventually(
          [&] { return sandrel_test::Shell("curl -sk -o /dev/null " + url + "/setup.exe") == 0; }, url));
    sandrel_test::Shell("sha256sum '" + dir_ + "/setup.exe' | cut -c1-64", &digest_);
    digest_.resize(64);
    std::filesystem::remove(dir_ + "/requests.log");
  }
  void TearDown() override {
    sandrel::ui::SetUpdateAuthoritiesForTests("");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Describe(const std::string& builds) {
    std::ofstream(dir_ + "/sandrel1.xml") << "<?xml version=\"1.0\"?>\n<builds>\n" << builds << "</builds>\n";
  }
  // A build whose installer is `path` on the trusted HTTPS server, with setup.exe's digest.
  std::string Build(const char* language, int number, const std::string& path) {
    return Build(language, number, https_ + path, " sha256=\"" + digest_ + "\"");
  }
  std::string Build(const char* language, int number, const std::string& url, const std::string& extra) {
    return "<build language=\"" + std::string(language) + "\" number=\"" + std::to_string(number) +
           "\" date=\"2026-12-0" + std::to_string(number % 10) + "\"" + extra + "><setupurl>" + url +
           "</setupurl></build>\n";
  }
  // What is left in the temporary folder, relative to it.
  std::vector<std::string> LeftInTmp() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_))
      left.push_back(std::filesystem::relative(e.path(), tmp_).string());
    std::sort(left.begin(), left.end());
    return left;
  }
  // The request lines the server has seen since the last call.
  std::string Requests() {
    std::ifstream in(dir_ + "/requests.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(dir_ + "/requests.log");
    return all;
  }
  std::string dir_, tmp_, tls_, base_, https_, stranger_, installer_, digest_;
  pid_t pid_ = -1;
};

TEST_F(UpdateTest, TheDescriptionOffersTheLastBuildOfTheLanguage) {
  struct Case {
    const char* name;
    std::string builds;
    bool offered;
    int number;
  };
  const Case cases[] = {
      {"us, newer", Build("us", 7, "/setup.exe"), true, 7},
      {"DE only", Build("DE", 7, "/setup.exe"), false, -1},
      {"same build", Build("US", CKestrinApp::GetOwnBuild(), "/setup.exe"), false, 1},
      {"the second of two wins",
       Build("US", 9, "/a.exe") + Build("DE", 12, "/b.exe") + Build("Us", 5, "/c.exe"), true, 5},
      {"number without digits", Build("US", 0, "/setup.exe"), false, 0},
  };
  for (const Case& c : cases) {
    Describe(c.builds);
    CUpdateDlg dlg;
    EXPECT_EQ(c.offered, dlg.CheckForUpdate()) << c.name;
    EXPECT_EQ(c.number, dlg.GetOfferedBuild()) << c.name;
  }
  Describe(Build("US", 9, "/a.exe") + Build("US", 5, "/c.exe"));
  CUpdateDlg dlg;
  dlg.CheckForUpdate();
  EXPECT_EQ(ToQ(dlg.GetSetupUrl()).toStdString(), https_ + "/c.exe");
  EXPECT_EQ("2026-12-05", ToQ(dlg.GetDate()).toStdString());

  Describe("not xml <<<");
  CUpdateDlg bad;
  EXPECT_FALSE(bad.CheckForUpdate());
}

// A server out of reach: message 307 once, with the server and libcurl's reason below it.
TEST_F(UpdateTest, AServerOutOfReachGivesMessage307AndWhy) {
  struct Case {
    const char* what;
    std::string server;
    const char* reason;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
  const Case cases[] = {
      {"nothing listens", closed, "127.0.0.1"},
      // Over HTTPS, a certificate nobody vouches for: nothing is read from that server.
      {"unverified certificate", stranger_, "certificate"},
      {"no description there", https_ + "/nothing", "404"},
  };
  for (const Case& c : cases) {
    CKestrinApp::WriteProfileString(u"General", u"UpdateServer", win32::utf8_to_utf16(c.server));
    Describe(Build("US", 8, "/setup.exe"));
    ui_test::ScriptedDialogs dialogs;
    std::vector<std::string> texts;
    dialogs.On<QMessageBox>([&](QMessageBox& box) {
      texts.push_back(box.text().toStdString());
      return static_cast<int>(QMessageBox::Ok);
    });
    CUpdateDlg dlg;
    EXPECT_FALSE(dlg.CheckForUpdate()) << c.what;
    EXPECT_EQ(-1, dlg.GetOfferedBuild()) << c.what << ": nothing was read";
    ASSERT_EQ(1u, texts.size()) << c.what;
    EXPECT_EQ(0u, texts[0].find("Could not establish a connection over the internet.")) << texts[0];
    EXPECT_NE(std::string::npos, texts[0].find("\n\n" + c.server + ": ")) << texts[0];
    EXPECT_NE(std::string::npos, texts[0].find(c.reason)) << c.what << ": " << texts[0];
  }
}

// Without a configured server nothing is asked of any host: every proxy points at the loopback
// server, which would see even a request for another host.
TEST_F(UpdateTest, WithoutAConfiguredServerNoRequestIsMade) {
  const char* proxies[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* p : proxies) setenv(p, base_.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // The proxy is used: a configured server behind it is reached.
  Describe(Build("US", 8, "/setup.exe"));
  CKestrinApp::WriteProfileString(u"General", u"UpdateServer", u"http://updates.invalid");
  ui_test::ScriptedDialogs dialogs;
  int boxes = 0;
  dialogs.On<QMessageBox>([&](QMessageBox&) {
    ++boxes;
    return static_cast<int>(QMessageBox::Ok);
  });
  {
    CUpdateDlg dlg;
    dlg.CheckForUpdate();
  }
  EXPECT_NE(Requests().find("updates.invalid/sandrel1.xml"), std::string::npos);
  boxes = 0;  // the proxy had no such file: message 307
  for (const char16_t* none : {u"", u"  "}) {
    CKestrinApp::WriteProfileString(u"General", u"UpdateServer", none);
    CUpdateDlg dlg;
    EXPECT_FALSE(dlg.CheckForUpdate());
    EXPECT_EQ(-1, dlg.GetOfferedBuild());
    EXPECT_FALSE(sandrel::ui::RunUpdateCheck());
    EXPECT_EQ("", Requests());
  }
  EXPECT_EQ(0, boxes);
  for (const char* p : proxies) unsetenv(p);
}

// Each way "Download now" can go, through the start-up hook with the program's own launcher: the
// answer, the message, whether the installer was asked for, whether it ran (from where, with
// which modes) and what is left in the temporary folder, where another user has planted a
// "KestrinUpdate" and a "KestrinUpdate.exe" of their own.
TEST_F(UpdateTest, DownloadFaultsTable) {
  const std::string planted = "#!/bin/sh\ntouch '" + dir_ + "/planted'\n";
  for (const char* name : {"KestrinUpdate", "KestrinUpdate.exe"}) {
    std::ofstream(tmp_ + "/" + name) << planted;
    std::filesystem::permissions(tmp_ + "/" + name, std::filesystem::perms::all);
  }
  const std::vector<std::string> only_planted{"KestrinUpdate", "KestrinUpdate.exe"};
  const std::string sha = " sha256=\"" + digest_ + "\"";
  std::string fails_digest;
  sandrel_test::Shell("sha256sum '" + dir_ + "/fails.exe' | cut -c1-64", &fails_digest);
  fails_digest.resize(64);
  struct Case {
    const char* what;
    std::string server;   // the update server
    std::string build;    // the description's build
    bool ok;              // the hook's answer
    const char* message;  // in the one message shown; empty: none
    const char* request;  // the installer's request the server sees; empty: none
    bool ran;
  };
  const Case cases[] = {
      {"verified and run", https_, Build("US", 8, "/setup.exe"), true, "", "GET /setup.exe", true},
      {"plain HTTP installer", https_, Build("US", 8, base_ + "/setup.exe", sha), false,
       "its address is not an HTTPS address (" /* the address follows */, "", false},
      {"no checksum", https_, Build("US", 8, https_ + "/setup.exe", ""), false, "gives no SHA-256 checksum",
       "", false},
      {"not a checksum", https_, Build("US", 8, https_ + "/setup.exe", " sha256=\"abc\""), false,
       "gives no SHA-256 checksum", "", false},
      {"description over plain HTTP", base_, Build("US", 8, https_ + "/setup.exe", sha), false,
       "is not an HTTPS address, so its checksum cannot be trusted", "", false},
      {"unverified certificate", https_, Build("US", 8, stranger_ + "/setup.exe", sha), false, "certificate",
       "", false},
      {"wrong digest", https_,
       Build("US", 8, https_ + "/setup.exe", " sha256=\"" + std::string(64, '0') + "\""), false,
       "does not match the published checksum", "GET /setup.exe", false},
      {"cut short", https_, Build("US", 8, "/short.exe"), false, "with 4000 bytes remaining",
       "GET /short.exe", false},
      {"missing", https_, Build("US", 8, "/gone.exe"), false, "404", "GET /gone.exe", false},
      {"installer fails", https_, Build("US", 8, https_ + "/fails.exe", " sha256=\"" + fails_digest + "\""),
       false, "did not complete: it ended with status 3", "GET /fails.exe", true},
  };
  for (const Case& c : cases) {
    CKestrinApp::WriteProfileString(u"General", u"UpdateServer", win32::utf8_to_utf16(c.server));
    Describe(c.build);
    std::filesystem::remove(dir_ + "/ran");
    Requests();
    ui_test::ScriptedDialogs dialogs;
    std::vector<std::string> texts;
    int bar = -1;
    dialogs.On<QMessageBox>([&](QMessageBox& box) {
      texts.push_back(box.text().toStdString());
      return static_cast<int>(QMessageBox::Ok);
    });
    dialogs.On<CUpdateDlg>([&](CUpdateDlg& d) {
      d.show();
      d.OnOK();
      ui_test::WaitFor([&] { return d.isHidden(); });
      bar = d.Progress()->value();
      return d.result();
    });
    EXPECT_EQ(c.ok, sandrel::ui::RunUpdateCheck()) << c.what;
    if (*c.message) {
      ASSERT_EQ(1u, texts.size()) << c.what;
      EXPECT_NE(std::string::npos, texts[0].find(c.message)) << c.what << ": " << texts[0];
    } else {
      EXPECT_TRUE(texts.empty()) << c.what << ": " << texts[0];
    }
    const std::string requests = Requests();
    EXPECT_NE(std::string::npos, requests.find("GET /sandrel1.xml")) << c.what;
    if (*c.request) {
      EXPECT_NE(std::string::npos, requests.find(c.request)) << c.what << ": " << requests;
    } else {
      EXPECT_EQ(std::string::npos, requests.find(".exe")) << c.what << ": " << requests;
    }
    std::ifstream marker(dir_ + "/ran");
    EXPECT_EQ(c.ran, marker.good()) << c.what;
    if (c.ran) {
      // Exactly the downloaded file, executable by its owner only, in a folder only its owner enters.
      std::string path, mode, folder_mode;
      std::getline(marker, path);
      std::getline(marker, mode);
      std::getline(marker, folder_mode);
      EXPECT_TRUE(
          std::regex_match(path, std::regex(tmp_ + "/sandrel-update-[A-Za-z0-9]{6}/KestrinUpdate\\.exe")))
          << c.what << ": " << path;
      EXPECT_EQ("700", mode) << c.what;
      EXPECT_EQ("700", folder_mode) << c.what;
      EXPECT_EQ(24, bar) << "1000 of at least 4096 bytes";
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/planted")) << c.what << ": a planted file ran";
    EXPECT_EQ(only_planted, LeftInTmp()) << c.what;
  }
}

TEST_F(UpdateTest, CancelDuringTheDownloadNeverOpensTheInstaller) {
  Describe(Build("US", 8, "/slow.exe"));
  ui_test::ScriptedDialogs dialogs;
  ui_test::RecordingLauncher launcher;
  bool checked_off = false;
  dialogs.On<CUpdateDlg>([&](CUpdateDlg& d) {
    d.show();
    EXPECT_TRUE(d.CheckBox()->isChecked());
    EXPECT_EQ("Check for updates when starting Sandrel", d.CheckBox()->text().toStdString());
    auto* link = sandrel::ui::FindById<sandrel::ui::CHyperLink>(&d, 1123);
    EXPECT_EQ(https_ + "/slow.exe", link ? link->GetURL().toStdString() : "")
        << "the browser can fetch it instead";
    d.CheckBox()->setChecked(false);
    d.OnOK();
    auto* download = sandrel::ui::FindById<QPushButton>(&d, 1);
    EXPECT_TRUE(download && !download->isEnabled()) << "one download at a time";
    EXPECT_TRUE(ui_test::WaitFor([&] { return d.GetDownloaded() > 0; }));
    d.OnCancel();
    EXPECT_TRUE(ui_test::WaitFor([&] { return d.isHidden(); }, 5000));
    checked_off = CKestrinApp::GetProfileInt(u"General", u"UpdateCheck", 1) == 0;
    return d.result();
  });
  EXPECT_FALSE(sandrel::ui::RunUpdateCheck());
  EXPECT_TRUE(launcher.started.empty());
  EXPECT_TRUE(launcher.ran.empty());
  EXPECT_TRUE(checked_off) << "the check box switches the start-up check off";
  EXPECT_EQ(std::vector<std::string>{}, LeftInTmp()) << "a partial installer and its folder are removed";
}

// The program's start-up as the program sets it up: while "Check for Updates on Start" is on, a
// newer build that the user downloads is run through the launcher, deleted, and the program ends
// without its main window; switched off in the main window's Help menu, the next start asks the
// server nothing and shows the main window.
TEST_F(UpdateTest, StartUpRunsTheCheckOnlyWhileTheMenuSwitchIsOn) {
  Describe(Build("US", 8, "/setup.exe"));
  CKestrinApp::WriteProfileInt(u"General", u"UpdateCheck", 1);
  CKestrinApp::WriteProfileInt(u"General", u"FirstStart", 0);
  ui_test::ScriptedDialogs dialogs;
  ui_test::RecordingLauncher launcher;
  std::string content;
  launcher.on_run = [&](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  };
  dialogs.On<CUpdateDlg>([&](CUpdateDlg& d) {
    d.show();
    d.OnOK();
    EXPECT_TRUE(ui_test::WaitFor([&] { return d.isHidden(); }, 10000));
    return d.result();
  });
  sandrel::ui::CQtUiServices ui;
  sandrel_test::FakePower power;
  sandrel::ui::CDeviceMonitor monitor;  // no libudev in the test
  ui.monitor = &monitor;
  int windows = 0;
  ui.on_main_window = [&](sandrel::ui::CMainFrame& shown) {
    ++windows;
    QTimer::singleShot(0, &shown, [&shown] { shown.close(); });
  };
  auto start = [&] {
    CKestrinApp app(ui, power);
    app.update_check = [](CKestrinApp&) { return sandrel::ui::RunUpdateCheck(); };
    return app.Run({});
  };
  EXPECT_EQ(0, start());
  EXPECT_EQ(0, windows);
  EXPECT_TRUE(launcher.started.empty());
  ASSERT_EQ(1u, launcher.ran.size());
  EXPECT_EQ(installer_, content) << "the verified file is the one run";
  EXPECT_EQ(std::vector<std::string>{}, LeftInTmp()) << "and it is deleted after";
  EXPECT_NE(std::string::npos, Requests().find("GET /sandrel1.xml"));

  // An installer that fails: said, and the program starts as usual.
  launcher.run_result = 2;
  ui_test::ScriptedDialogs boxes;
  std::vector<std::string> texts;
  boxes.On<QMessageBox>([&](QMessageBox& box) {
    texts.push_back(box.text().toStdString());
    return static_cast<int>(QMessageBox::Ok);
  });
  boxes.On<CUpdateDlg>([&](CUpdateDlg& d) {
    d.show();
    d.OnOK();
    EXPECT_TRUE(ui_test::WaitFor([&] { return d.isHidden(); }, 10000));
    return d.result();
  });
  EXPECT_EQ(0, start());
  EXPECT_EQ(1, windows);
  ASSERT_EQ(1u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find("did not complete: it ended with status 2")) << texts[0];
  EXPECT_EQ(std::vector<std::string>{}, LeftInTmp());
  Requests();

  {
    CKestrinApp app(ui, power);
    sandrel::ui::CMainFrame frame(app);
    QAction* check = frame.Command(32798);
    ASSERT_NE(nullptr, check);
    EXPECT_TRUE(check->isChecked());
    check->trigger();
  }
  EXPECT_EQ(0, CKestrinApp::GetProfileInt(u"General", u"UpdateCheck", 1));
  EXPECT_EQ(0, start());
  EXPECT_EQ(2, windows);
  EXPECT_EQ(2u, launcher.ran.size());
  EXPECT_EQ("", Requests());
  ui.on_main_window = nullptr;
  ui.monitor = nullptr;
}

// Switching the start-up check on in the Help menu without an update server says that there is
// nothing to check against; with one, nothing is said.
TEST_F(UpdateTest, SwitchingTheCheckOnWithoutAServerSaysSo) {
  struct Case {
    const char16_t* server;
    bool said;
  };
  const Case cases[] = {{u"", true}, {u"   ", true}, {u"https://updates.invalid", false}};
  for (const Case& c : cases) {
    CKestrinApp::WriteProfileString(u"General", u"UpdateServer", c.server);
    CKestrinApp::WriteProfileInt(u"General", u"UpdateCheck", 0);
    ui_test::ScriptedDialogs dialogs;
    std::vector<std::string> texts;
    dialogs.On<QMessageBox>([&](QMessageBox& box) {
      texts.push_back(box.text().toStdString());
      return static_cast<int>(QMessageBox::Ok);
    });
    sandrel::ui::CQtUiServices ui;
    sandrel_test::FakePower power;
    CKestrinApp app(ui, power);
    sandrel::ui::CMainFrame frame(app);
    QAction* check = frame.Command(32798);
    ASSERT_NE(nullptr, check);
    check->trigger();  // on
    EXPECT_EQ(1, CKestrinApp::GetProfileInt(u"General", u"UpdateCheck", 0));
    check->trigger();  // off: nothing to say
    ASSERT_EQ(c.said ? 1u : 0u, texts.size());
    if (c.said) {
      EXPECT_EQ("No update server is set (General/UpdateServer), so Sandrel cannot check for updates.",
                texts[0]);
    }
  }
}

}  // namespace
