#include "player_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <dshow/comptr.h>
#include <ffmpeg_filters/ids.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>
#include <win32/registry.h>
#include <win32/strings.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testfilters.h"

namespace player_test {

const CLSID kAvcDecoder = CLSID_OutsidePlayerAvcDecoder;
const CLSID kAacDecoder = CLSID_OutsideAacDecoder;
const CLSID kMp4Demux = CLSID_OutsideMp4Demultiplexer;

QApplication* App() {
  static int argc = 1;
  static char arg0[] = "parvane_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = [] {
    // No sound device: the audio renderer paces by the clock.
    setenv("PULSE_SERVER", "unix:/nonexistent", 1);
    return new QApplication(argc, argv);
  }();
  return app;
}

void RegisterPlatform() {
  EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
  ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_qt_renderers.so"));
}

void RegisterCodecs() {
  for (const char* m : {"avc_decoder_filter.ax", "aac_decoder_filter.ax", "mp4_demux_filter.ax"})
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_TOOL_DIR) + "/Codecs/" + m)) << m;
}

std::string MakeClip(const std::string& name, const std::string& args) {
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  static std::string dir = suite_test::make_temp_dir("clips");
  std::string path = dir + "/" + name;
  std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
  EXPECT_EQ(suite_test::run_command(cmd), 0) << cmd;
  made[name] = path;
  return path;
}

std::string VideoClip(const std::string& name, int width, int height, double seconds,
                      const std::string& extra) {
  std::ostringstream a;
  a << "-f lavfi -i testsrc2=s=" << width << "x" << height << ":r=25:d=" << seconds
    << " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " << extra;
  return MakeClip(name, a.str());
}

std::string StartTrace(bool md5) {
  static int n = 0;
  std::string path = suite_test::private_root() + "/trace" + std::to_string(++n) + ".txt";
  std::filesystem::remove(path);
  setenv("SUITE_RENDERER_TRACE", path.c_str(), 1);
  setenv("SUITE_RENDERER_TRACE_MD5", md5 ? "1" : "0", 1);
  return path;
}

Trace ReadTrace(const std::string& path) {
  Trace t;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "video-frame") {
      Trace::Frame f{};
      words >> f.start >> f.md5;
      t.frames.push_back(f);
    } else if (kind == "video-stop") {
      std::sscanf(line.c_str(), "video-stop drawn=%d dropped=%d", &t.drawn, &t.dropped);
    } else if (kind == "audio-stop") {
      std::sscanf(line.c_str(), "audio-stop samples=%lld", &t.audio_samples);
    }
  }
  return t;
}

std::vector<std::string> ReferenceFrameMd5(const std::string& file, const std::string& more_args) {
  std::string out = suite_test::private_root() + "/ref.framemd5";
  std::string cmd = "ffmpeg -nostdin -v error -y " + more_args + " -i '" + file +
                    "' -map 0:v:0 -fps_mode passthrough -pix_fmt yuv420p -f framemd5 '" + out + "'";
  EXPECT_EQ(suite_test::run_command(cmd), 0) << cmd;
  std::vector<std::string> md5s;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    md5s.push_back(line.substr(line.rfind(',') + 2, 32));
  }
  return md5s;
}

long long ReferenceAudioSamples(const std::string& file) {
  std::string out;
  std::string cmd = "ffmpeg -nostdin -v error -flags2 +skip_manual -i '" + file +
                    "' -map 0:a:0 -f s16le -ac 1 -c:a pcm_s16le - | wc -c";
  EXPECT_EQ(suite_test::run_command(cmd, &out), 0) << cmd;
  return std::atoll(out.c_str()) / 2;
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms, const std::string& what) {
  return suite_test::eventually(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
      },
      what, std::chrono::milliseconds(timeout_ms));
}

std::string InprocServer(REFCLSID clsid) {
  char16_t text[64];
  StringFromGUID2(clsid, text, 64);
  std::u16string key = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
  char16_t value[1024] = {};
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return {};
  return win32::utf16_to_utf8(value);
}

// ---- the player as a program ----

const std::string kBin = SUITE_TOOL_DIR;
const std::string kModules = SUITE_MODULE_DIR;

std::string Registry(const std::vector<std::string>& modules) {
  std::string dir = suite_test::make_temp_dir("registry");
  for (const std::string& m : modules) {
    std::string cmd = "SUITE_REGISTRY_DIR='" + dir + "' '" + kBin + "/regsvr' '" + m + "' >/dev/null";
    EXPECT_EQ(suite_test::run_command(cmd), 0) << cmd;
  }
  return dir;
}

std::vector<std::string> PlatformModules() {
  return {kModules + "/dshow_runtime.so", kModules + "/dshow_qt_renderers.so"};
}

std::vector<std::string> CodecsModules() {
  return {kBin + "/Codecs/avc_decoder_filter.ax", kBin + "/Codecs/aac_decoder_filter.ax",
          kBin + "/Codecs/mp4_demux_filter.ax"};
}

PlayerRun RunPlayer(const std::string& program, const std::vector<std::string>& args,
                    const std::string& registry, const std::string& trace, const std::string& cwd,
                    const std::function<void(int)>& watch, double limit_seconds,
                    const std::string& platform) {
  static int runs = 0;
  const std::string out_file = suite_test::private_root() + "/player-out" + std::to_string(++runs);
  const std::string err_file = out_file + ".err";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (!std::freopen(out_file.c_str(), "w", stdout) || !std::freopen(err_file.c_str(), "w", stderr))
      _exit(125);
    setenv("SUITE_REGISTRY_DIR", registry.c_str(), 1);
    setenv("SUITE_RENDERER_TRACE", trace.c_str(), 1);
    setenv("SUITE_RENDERER_TRACE_MD5", "1", 1);
    if (platform.empty()) {
      unsetenv("QT_QPA_PLATFORM");
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
    } else {
      setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    }
    setenv("PULSE_SERVER", "unix:/nonexistent", 1);  // no sound device
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  PlayerRun r;
  int status = 0;
  const bool ended = suite_test::eventually(
      [&] {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        if (watch) watch(pid);
        return false;
      },
      "the player to end", std::chrono::milliseconds(static_cast<long long>(limit_seconds * 1000)));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  r.out = slurp(out_file);
  r.err = slurp(err_file);
  return r;
}

std::string NewTrace() {
  static int n = 0;
  return suite_test::private_root() + "/program-trace" + std::to_string(++n) + ".txt";
}

std::string InprocServerIn(const std::string& registry, const char* clsid) {
  std::string wanted = std::string("[Software\\Classes\\CLSID\\") + clsid + "\\InprocServer32]";
  for (const char* hive : {"/HKLM.reg", "/HKCU.reg"}) {
    std::ifstream in(registry + hive);
    std::string line;
    while (std::getline(in, line)) {
      if (line != wanted) continue;
      while (std::getline(in, line) && !line.empty() && line[0] != '[') {
        const std::string prefix = "\"\"=sz:\"";
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size(), line.size() - prefix.size() - 1);
      }
    }
  }
  return {};
}

}  // namespace player_test
