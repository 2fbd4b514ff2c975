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
#include <filesystem>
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

// Files of its folder, plus "/short.exe" (claims 5000 bytes, sends 1000) and "/slow.exe" (4 KiB
// every 200 ms of a long file).
const char* kServer = R"(import http.server, sys, time, os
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
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_test::App();
    dir_ = sandrel_test::NewFolder("update");
    tmp_ = sandrel_test::NewFolder("tmp");
    setenv("TMPDIR", tmp_.c_str(), 1);
    std::ofstream(dir_ + "/server.py") << kServer;
    installer_ = std::string(1000, 'i');
    std::ofstream(dir_ + "/setup.exe", std::ios::binary) << installer_;
    port_ = FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", (dir_ + "/server.py").c_str(), std::to_string(port_).c_str(), dir_.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    CKestrinApp::WriteProfileString(u"General", u"UpdateServer", win32::utf8_to_utf16(base_));
    ASSERT_TRUE(suite_test::eventually(
        [&] { return sandrel_test::Shell("curl -s -o /dev/null " + base_ + "/setup.exe") == 0; },
        "the update server to answer"));
    std::filesystem::remove(dir_ + "/requests.log");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Describe(const std::string& builds) {
    std::ofstream(dir_ + "/sandrel1.xml") << "<?xml version=\"1.0\"?>\n<builds>\n" << builds << "</builds>\n";
  }
  std::string Build(const char* language, int number, const std::string& path,
                    const std::string& extra = "") {
    return "<build language=\"" + std::string(language) + "\" number=\"" + std::to_string(number) +
           "\" date=\"2026-12-0" + std::to_string(number % 10) + "\"" + extra + "><setupurl>" + base_ + path +
           "</setupurl></build>\n";
  }
  std::string Installer() const { return tmp_ + "/KestrinUpdate.exe"; }
  // The request lines the server has seen since the last call.
  std::string Requests() {
    std::ifstream in(dir_ + "/requests.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(dir_ + "/requests.log");
    return all;
  }
  std::string dir_, tmp_, base_, installer_;
  int port_ = 0;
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
  EXPECT_EQ(ToQ(dlg.GetSetupUrl()).toStdString(), base_ + "/c.exe");
  EXPECT_EQ("2026-12-05", ToQ(dlg.GetDate()).toStdString());

  Describe("not xml <<<");
  CUpdateDlg bad;
  EXPECT_FALSE(bad.CheckForUpdate());
}

TEST_F(UpdateTest, NoServerGivesMessage307Once) {
  CKestrinApp::WriteProfileString(u"General", u"UpdateServer",
                                  win32::utf8_to_utf16("http://127.0.0.1:" + std::to_string(FreePort())));
  ui_test::ScriptedDialogs dialogs;
  std::vector<std::string> texts;
  dialogs.On<QMessageBox>([&](QMessageBox& box) {
    texts.push_back(box.text().toStdString());
    return static_cast<int>(QMessageBox::Ok);
  });
  EXPECT_FALSE(sandrel::ui::RunUpdateCheck());
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find("Could not establish a connection over the internet.")) << texts[0];
}

// A server over HTTPS whose certificate nobody vouches for is refused: nothing is read from it,
// message 307 as for no server at all.
TEST_F(UpdateTest, AnUnverifiedCertificateIsRefused) {
  Describe(Build("US", 8, "/setup.exe"));
  const std::string tls = sandrel_test::NewFolder("tls");
  ASSERT_EQ(0, sandrel_test::Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + tls +
                                   "/key.pem' -out '" + tls +
                                   "/cert.pem' -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1"));
  const int port = FreePort();
  std::ofstream(tls + "/server.py")
      << "import http.server, ssl, sys, os\nos.chdir(sys.argv[2])\n"
         "s = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), "
         "http.server.SimpleHTTPRequestHandler)\n"
         "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[3], sys.argv[4])\n"
         "s.socket = c.wrap_socket(s.socket, server_side=True)\ns.serve_forever()\n";
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("python3", "python3", (tls + "/server.py").c_str(), std::to_string(port).c_str(), dir_.c_str(),
           (tls + "/cert.pem").c_str(), (tls + "/key.pem").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The server goes however the test ends.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  const std::string https = "https://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(suite_test::eventually(
      [&] { return sandrel_test::Shell("curl -sk -o /dev/null " + https + "/sandrel1.xml") == 0; },
      "the TLS server to answer a client that skips the check"));
  CKestrinApp::WriteProfileString(u"General", u"UpdateServer", win32::utf8_to_utf16(https));
  ui_test::ScriptedDialogs dialogs;
  std::vector<std::string> texts;
  dialogs.On<QMessageBox>([&](QMessageBox& box) {
    texts.push_back(box.text().toStdString());
    return static_cast<int>(QMessageBox::Ok);
  });
  CUpdateDlg dlg;
  EXPECT_FALSE(dlg.CheckForUpdate());
  EXPECT_EQ(-1, dlg.GetOfferedBuild()) << "nothing was read from the unverified server";
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find("Could not establish a connection over the internet.")) << texts[0];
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

TEST_F(UpdateTest, DownloadsEndWithTheInstallerOnlyWhenItIsComplete) {
  std::string digest;
  sandrel_test::Shell("sha256sum '" + dir_ + "/setup.exe' | cut -c1-64", &digest);
  digest.resize(64);
  struct Case {
    const char* name;
    std::string extra;
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"complete", "", "/setup.exe", true},
      {"complete, digest matches", " sha256=\"" + digest + "\"", "/setup.exe", true},
      {"wrong digest", " sha256=\"" + std::string(64, '0') + "\"", "/setup.exe", false},
      {"cut short", "", "/short.exe", false},
      {"missing", "", "/gone.exe", false},
  };
  for (const Case& c : cases) {
    Describe(Build("US", 8, c.path, c.extra));
    std::filesystem::remove(Installer());
    ui_test::ScriptedDialogs dialogs;
    ui_test::RecordingLauncher launcher;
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
    EXPECT_EQ(c.ok, sandrel::ui::RunUpdateCheck()) << c.name;
    EXPECT_EQ(c.ok, std::filesystem::exists(Installer())) << c.name;
    if (c.ok) {
      ASSERT_EQ(1u, launcher.started.size()) << c.name;
      EXPECT_EQ(Installer(), launcher.started[0][0]);
      std::ifstream in(Installer(), std::ios::binary);
      EXPECT_EQ(installer_, std::string(std::istreambuf_iterator<char>(in), {})) << c.name;
      EXPECT_EQ(24, bar) << "1000 of at least 4096 bytes";
      EXPECT_TRUE(texts.empty()) << c.name;
    } else {
      EXPECT_TRUE(launcher.started.empty()) << c.name;
      EXPECT_EQ(1u, texts.size()) << c.name;
    }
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
    EXPECT_EQ(base_ + "/slow.exe", link ? link->GetURL().toStdString() : "")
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
  EXPECT_TRUE(checked_off) << "the check box switches the start-up check off";
  EXPECT_FALSE(std::filesystem::exists(Installer())) << "a partial installer is removed";
}

// The program's start-up as the program sets it up: while "Check for Updates on Start" is on, a
// newer build that the user downloads is opened through the launcher and the program ends without
// its main window; switched off in the main window's Help menu, the next start asks the server
// nothing and shows the main window.
TEST_F(UpdateTest, StartUpRunsTheCheckOnlyWhileTheMenuSwitchIsOn) {
  Describe(Build("US", 8, "/setup.exe"));
  CKestrinApp::WriteProfileInt(u"General", u"UpdateCheck", 1);
  CKestrinApp::WriteProfileInt(u"General", u"FirstStart", 0);
  ui_test::ScriptedDialogs dialogs;
  ui_test::RecordingLauncher launcher;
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
  ASSERT_EQ(1u, launcher.started.size());
  EXPECT_EQ(std::vector<std::string>{Installer()}, launcher.started[0]);
  EXPECT_EQ(installer_.size(), std::filesystem::file_size(Installer()));
  EXPECT_NE(std::string::npos, Requests().find("GET /sandrel1.xml"));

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
  EXPECT_EQ(1, windows);
  EXPECT_EQ(1u, launcher.started.size());
  EXPECT_EQ("", Requests());
  ui.on_main_window = nullptr;
  ui.monitor = nullptr;
}

}  // namespace
