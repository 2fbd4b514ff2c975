// The program's send-to path, run as a user runs it: `Sandrel "/sendto=My Computer" FILE...` with no
// window, writing MPEG-2 program streams (the computer target's first format) to the desktop of the
// test's private home; messages on stderr, status lines and output paths on stdout, and an exit
// status that says whether everything arrived.
#include <gtest/gtest.h>

#include <suite_test/test_env.h>
#include <suite_test/wait.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel_test;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const char kTransferError[] =
    "An error occured during the transfer. The source item was not transferred to the target.";

struct Result {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SendToTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    ASSERT_TRUE(RegisterTransferModules(&missing)) << missing;
  }
  void SetUp() override {
    desktop = std::string(getenv("HOME")) + "/Desktop";
    fs::remove_all(desktop);
    fs::create_directories(desktop);
    sources = NewFolder("sources");
  }
  // Runs the program (through a shell line prefix such as limits) and collects its outputs.
  Result Sandrel(const std::string& args, const std::string& prefix = "") {
    const std::string dir = NewFolder("run");
    Result r;
    std::string status;
    Shell(
        // Without a display, as on a build machine: with one the program would open its windows.
        "unset DISPLAY WAYLAND_DISPLAY; " + prefix + "'" SUITE_TOOL_DIR "/Sandrel' " + args + " >'" + dir +
            "/out' 2>'" + dir + "/err'; echo $?",
        &status);
    r.status = std::stoi(status);
    r.out = Slurp(dir + "/out");
    r.err = Slurp(dir + "/err");
    return r;
  }
  std::vector<std::string> Desktop() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(desktop)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Source(const std::string& name) {
    const std::string path = sources + "/" + name;
    fs::copy_file(MakeClip(Clip::Mp4VideoOnly), path);
    return path;
  }
  std::string desktop, sources;
};

TEST_F(SendToTest, FilesGoToTheDesktopWithoutAWindowWithEitherSwitchForm) {
  const std::string a = Source("first.mp4"), b = Source("second.mp4");
  Result r = Sandrel("\"/sendto=My Computer\" '" + a + "' '" + b + "'");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ((std::vector<std::string>{"first.mpeg", "second.mpeg"}), Desktop());
  EXPECT_NE(std::string::npos, r.out.find("2 transfer(s) left\nTransferring first "));
  EXPECT_NE(std::string::npos, r.out.find("1 transfer(s) left\nTransferring second"));
  EXPECT_EQ(1, Count(r.out, desktop + "/first.mpeg\n"));
  EXPECT_EQ(1, Count(r.out, desktop + "/second.mpeg\n"));
  for (auto& f : Desktop()) {
    EXPECT_EQ("", DecodeErrors(desktop + "/" + f));
    Probe p = ProbeFile(desktop + "/" + f);
    EXPECT_EQ("mpeg", p.Get("format.format_name")) << f << ": an MPEG program stream";
    EXPECT_EQ("mpeg2video", p.Get(p.Stream("video") + "codec_name")) << f;
  }

  r = Sandrel("'" + a + "' \"-sendto=My Computer\"");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::vector<std::string>{"first (2).mpeg", "first.mpeg", "second.mpeg"}), Desktop());
}

TEST_F(SendToTest, ATargetNameInOtherLettersIsUnknown) {
  const std::string a = Source("first.mp4");
  Result r = Sandrel("\"/sendto=my computer\" '" + a + "'");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "Unable to send files to my computer.\nThe targets are: \"My Computer\", \"Video DVD\", \"Blu-Ray "
      "Video\", \"Audio CD\", "
      "\"Netbook\", \"Cell Phone\", \"Sony PSP\", \"Apple iPod\", \"Apple iPhone\".\n",
      r.err);
  EXPECT_TRUE(Desktop().empty());
}

TEST_F(SendToTest, AFileWithoutExtensionIsReportedAndTheOthersGoOn) {
  const std::string bare = Source("bare"), a = Source("first.mp4");
  Result r = Sandrel("\"/sendto=My Computer\" '" + bare + "' '" + a + "'");
  EXPECT_EQ("The format of " + bare + " is not supported.\n", r.err);
  EXPECT_EQ((std::vector<std::string>{"first.mpeg"}), Desktop());
  EXPECT_EQ(1, r.status) << "not everything that was named arrived";
}

TEST_F(SendToTest, BrokenFilesFailWithTheTransferErrorAndLeaveNoFile) {
  // An MP4 cut off before its index, and random bytes under an MP4 name.
  const std::string whole = MakeClip(Clip::Mp4Avc640x360);
  const std::string cut = sources + "/cut.mp4";
  {
    std::ifstream in(whole, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
  }
  const std::string noise = sources + "/noise.mp4";
  {
    std::mt19937 rng(7);
    std::ofstream out(noise, std::ios::binary);
    for (int i = 0; i < 200000; ++i) out.put(static_cast<char>(rng() & 0xFF));
  }
  const std::string good = Source("good.mp4");
  Result r = Sandrel("\"/sendto=My Computer\" '" + cut + "' '" + noise + "' '" + good + "'");
  EXPECT_EQ(2, Count(r.err, kTransferError)) << r.err;
  EXPECT_EQ((std::vector<std::string>{"good.mpeg"}), Desktop());
  EXPECT_EQ(1, Count(r.out, desktop + "/good.mpeg\n"));
  EXPECT_EQ(1, r.status);
}

TEST_F(SendToTest, AWriteFailureWhileStreamingFailsTheTransferAndRemovesTheFile) {
  const std::string a = Source("first.mp4");
  // Files of the program may not grow beyond 32 KB: the writer's error stops the graph.
  Result r = Sandrel("\"/sendto=My Computer\" '" + a + "'", "trap '' XFSZ; ulimit -f 64; ");
  EXPECT_EQ(1, Count(r.err, kTransferError)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("\ncannot write '" + desktop + "/first.mpeg' from '" + a +
                                          "': the file is too large (a file size limit was reached)\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.out.find("1 transfer(s) left\nTransferring first ")) << "it started and ran";
  EXPECT_TRUE(Desktop().empty());
  EXPECT_EQ(std::string::npos, r.out.find(desktop + "/first.mpeg")) << "no success reported";
  EXPECT_EQ(1, r.status);
}

// Every way a transfer fails, through the program: message 219, then a line that names the source
// (and the output where writing failed) and the cause; exit status 1; no partial file. Where the
// cause is the file's own, the next file still converts; a read-only target or a missing component
// fails every file. The target folder is mounted in a mount namespace of its own for the read-only
// and the full-disk rows (a small tmpfs, so a real "no space left on the device").
TEST_F(SendToTest, EachFailureNamesTheFileAndItsCauseAndLeavesNoPartialFile) {
  const std::string good = Source("good.mp4");
  const std::string noise = sources + "/noise.mp4";
  {
    std::mt19937 rng(11);
    std::ofstream out(noise, std::ios::binary);
    for (int i = 0; i < 100000; ++i) out.put(static_cast<char>(rng() & 0xFF));
  }
  // The full disk holds the good file's output twice, the long clip's not once.
  Result sized = Sandrel("\"/sendto=My Computer\" '" + good + "'");
  ASSERT_EQ(0, sized.status) << sized.err;
  const auto good_size = fs::file_size(desktop + "/good.mpeg");
  fs::remove(desktop + "/good.mpeg");
  const std::string long_clip = sources + "/long.mp4";
  ASSERT_EQ(0, Shell("ffmpeg -v error -y -f lavfi -i testsrc2=s=176x144:r=25 -t 12 -c:v libx264 -preset "
                     "ultrafast -pix_fmt yuv420p '" +
                     long_clip + "'"));
  // Every module as the install registers them, but the MPEG-2 video encoder.
  const std::string no_encoder = NewFolder("registry");
  ASSERT_EQ(0, Shell("export SUITE_REGISTRY_DIR='" + no_encoder +
                     "'; '" SUITE_SOURCE_DIR "/tools/register-modules.sh' '" SUITE_BINARY_DIR
                     "' >/dev/null && '" SUITE_TOOL_DIR "/regsvr' -u '" SUITE_MODULE_DIR
                     "/mpeg2_video_encoder.so' >/dev/null"));
  const bool can_mount = Shell("unshare -rm sh -c 'mount -t tmpfs tmpfs \"$HOME\"' 2>/dev/null") == 0;

  const std::string missing = sources + "/missing.mp4";
  const std::string out_good = desktop + "/good.mpeg";
  struct Case {
    const char* what;
    std::string failing;  // the file that fails
    std::string detail;   // the line below message 219 (beginning)
    std::string mount;    // tmpfs options for the desktop, empty for none
    std::string env;      // before the program
    bool next_converts;
  } cases[] = {
      {"corrupt file", noise, "cannot read '" + noise + "': ", "", "", true},
      {"missing file (an absolute path)", missing, "cannot read '" + missing + "': no such file", "", "",
       true},
      {"full disk", long_clip,
       "cannot write '" + desktop + "/long.mpeg' from '" + long_clip + "': the disk is full",
       "size=" + std::to_string(good_size * 2 + 65536), "", true},
      {"read-only target folder", good,
       "cannot write '" + out_good + "' from '" + good + "': permission denied", "ro", "", false},
      {"missing component", good,
       "cannot convert '" + good +
           "' (setting up the output format): a component is missing (not installed or not registered)",
       "", "export SUITE_REGISTRY_DIR='" + no_encoder + "'; ", false},
  };
  std::string unchecked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.mount.empty() && !can_mount) {
      unchecked += std::string(unchecked.empty() ? "" : ", ") + c.what;
      continue;
    }
    const std::string args = "\"/sendto=My Computer\" '" + c.failing + "' '" + good + "'";
    Result r;
    std::vector<std::string> left;
    if (c.mount.empty()) {
      r = Sandrel(args, c.env);
      left = Desktop();
    } else {
      // The listing is taken inside the namespace, before its mount goes away.
      const std::string dir = NewFolder("ns");
      std::ofstream(dir + "/run.sh") << "mount -t tmpfs -o " << c.mount
                                     << " tmpfs \"$HOME/Desktop\" || exit 99\n"
                                     << "unset DISPLAY WAYLAND_DISPLAY\n'" SUITE_TOOL_DIR "/Sandrel' " << args
                                     << " >'" << dir << "/out' 2>'" << dir
                                     << "/err'\nstatus=$?\nls -A \"$HOME/Desktop\" >'" << dir
                                     << "/left'\nexit $status\n";
      std::string status;
      Shell("unshare -rm sh '" + dir + "/run.sh'; echo $?", &status);
      r.status = std::stoi(status);
      r.out = Slurp(dir + "/out");
      r.err = Slurp(dir + "/err");
      std::istringstream names(Slurp(dir + "/left"));
      for (std::string n; std::getline(names, n);) left.push_back(n);
    }
    EXPECT_EQ(1, r.status) << r.err;
    const size_t at = r.err.find(std::string(kTransferError) + "\n" + c.detail);
    EXPECT_NE(std::string::npos, at) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find(desktop + "/" + fs::path(c.failing).stem().string() + ".mpeg\n"))
        << "no success reported";
    if (c.next_converts) {
      EXPECT_EQ((std::vector<std::string>{"good.mpeg"}), left) << "only the next file arrived";
      EXPECT_EQ(1, Count(r.err, kTransferError)) << r.err;
    } else {
      EXPECT_TRUE(left.empty()) << left.front();
      EXPECT_EQ(2, Count(r.err, kTransferError)) << r.err;
    }
    fs::remove_all(desktop);
    fs::create_directories(desktop);
  }
  if (!unchecked.empty()) GTEST_SKIP() << "no mount namespace here (unshare -rm), not checked: " << unchecked;
}

// The program started as a child of the test (no shell between), so that signals reach it.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& dir) : out(dir + "/out"), err(dir + "/err") {
    std::vector<char*> argv;
    std::string program = SUITE_TOOL_DIR "/Sandrel";
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0 && std::string(*e).rfind("WAYLAND_DISPLAY=", 0) != 0)
        env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A test runner started in the background ignores SIGINT; the program must see it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      Wait();
    }
  }
  bool Ended() {
    if (!ended && waitpid(pid, &raw, WNOHANG) == pid) ended = true;
    return ended;
  }
  // The status as a shell reports it: 128 + the signal for a process the signal ended.
  int Wait() {
    if (!ended && waitpid(pid, &raw, 0) == pid) ended = true;
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
  }
  pid_t pid = -1;
  int raw = 0;
  bool ended = false;
  std::string out, err;
};

// The hidden temporary file a running transfer of `stem` writes in `folder`, empty when none.
std::string TemporaryOf(const std::string& folder, const std::string& stem) {
  if (!fs::exists(folder)) return {};
  for (auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("." + stem + ".", 0) == 0) return e.path().string();
  }
  return {};
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// A transfer interrupted half way, as a user interrupts it: SIGINT (Ctrl+C), SIGTERM (the session
// ends), or its target folder removed. The file is written under a hidden temporary name and
// renamed when complete, so the final name never holds part of it; the interruption removes the
// temporary file and the program ends with a status that is not 0 and says why.
TEST_F(SendToTest, AnInterruptedTransferLeavesNoFileAndExitsWithAFailure) {
  const std::string long_clip = sources + "/long.mp4";
  ASSERT_EQ(0, Shell("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25 -t 30 -c:v libx264 -preset "
                     "ultrafast -pix_fmt yuv420p '" +
                     long_clip + "'"));
  enum Action { kSignal, kRemoveFolder };
  struct Case {
    const char* what;
    Action action;
    int signal;
    int status;
    std::string message;  // part of stderr
  } cases[] = {
      {"SIGINT", kSignal, SIGINT, 128 + SIGINT, "Sandrel: interrupted; removed '" + desktop + "/.long."},
      {"SIGTERM", kSignal, SIGTERM, 128 + SIGTERM, "Sandrel: terminated; removed '" + desktop + "/.long."},
      {"target folder removed", kRemoveFolder, 0, 1,
       std::string(kTransferError) + "\ncannot write '" + desktop + "/long.mpeg' from '" + long_clip +
           "': the folder '" + desktop + "' was removed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(desktop);
    Child child({"/sendto=My Computer", long_clip}, NewFolder("child"));
    ASSERT_GT(child.pid, 0);
    // Half way: the temporary file holds part of the output.
    std::string temp;
    ASSERT_TRUE(suite_test::eventually(
        [&] {
          temp = TemporaryOf(desktop, "long");
          return (!temp.empty() && SizeOf(temp) > 0) || child.Ended();
        },
        "the output being written"));
    ASSERT_FALSE(child.Ended()) << Slurp(child.err);
    EXPECT_FALSE(fs::exists(desktop + "/long.mpeg")) << "nothing under the final name while it runs";
    if (c.action == kSignal)
      kill(child.pid, c.signal);
    else
      fs::remove_all(desktop);
    EXPECT_EQ(c.status, child.Wait());
    const std::string err = Slurp(child.err), out = Slurp(child.out);
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    EXPECT_EQ(std::string::npos, out.find("/long.mpeg\n")) << "no success reported\n" << out;
    if (fs::exists(desktop)) EXPECT_TRUE(Desktop().empty()) << Desktop().front();
    fs::remove_all(desktop);
  }
}

// SIGKILL cannot be caught: killed at any moment, the target folder holds either no output or the
// whole output under its name, never part of it under that name. A hidden temporary file may stay
// behind; the next run ignores it (it is not "clip.mpeg" and does not make the next name
// "clip (2).mpeg").
TEST_F(SendToTest, KilledAtAnyMomentTheFinalNameHoldsTheWholeOutputOrNothing) {
  const std::string clip = Source("clip.mp4");
  Result reference = Sandrel("\"/sendto=My Computer\" '" + clip + "'");
  ASSERT_EQ(0, reference.status) << reference.err;
  const std::string whole = Slurp(desktop + "/clip.mpeg");
  ASSERT_FALSE(whole.empty());
  fs::remove(desktop + "/clip.mpeg");
  std::mt19937 rng(63);
  int complete = 0, none = 0, leftovers = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The moment: once the temporary file holds `at` bytes (0: as soon as it is made; past the
    // size: once the output is complete or the program ended).
    const uintmax_t at = rng() % (whole.size() + whole.size() / 4);
    Child child({"/sendto=My Computer", clip}, NewFolder("kill"));
    ASSERT_GT(child.pid, 0);
    suite_test::eventually(
        [&] {
          const std::string temp = TemporaryOf(desktop, "clip");
          return (!temp.empty() && SizeOf(temp) >= at) || fs::exists(desktop + "/clip.mpeg") || child.Ended();
        },
        "the moment to kill");
    kill(child.pid, SIGKILL);
    child.Wait();
    if (fs::exists(desktop + "/clip.mpeg")) {
      ++complete;
      EXPECT_TRUE(Slurp(desktop + "/clip.mpeg") == whole) << "the final name holds the whole output";
    } else {
      ++none;
    }
    for (const std::string& name : Desktop())
      if (name != "clip.mpeg")
        EXPECT_EQ(0u, name.rfind(".clip.", 0)) << "only a hidden temporary file may stay: " << name;
    fs::remove(desktop + "/clip.mpeg");
  }
  leftovers = static_cast<int>(Desktop().size());
  // Left behind on purpose: the next run is not confused by them.
  Result next = Sandrel("\"/sendto=My Computer\" '" + clip + "'");
  EXPECT_EQ(0, next.status) << next.err;
  EXPECT_TRUE(Slurp(desktop + "/clip.mpeg") == whole);
  EXPECT_FALSE(fs::exists(desktop + "/clip (2).mpeg"));
  EXPECT_EQ(1, Count(next.out, desktop + "/clip.mpeg\n"));
  RecordProperty("complete", complete);
  RecordProperty("none", none);
  RecordProperty("leftovers", leftovers);
  std::printf("killed 50 times: %d complete, %d without output, %d hidden temporary files left\n", complete,
              none, leftovers);
}

TEST_F(SendToTest, HelpPrintsTheUsageWithOrWithoutADisplay) {
  // A display that is not there: the help must not need it.
  for (const std::string prefix : {"", "export DISPLAY=:97; "}) {
    for (const char* help : {"--help", "-h", "/?", "-HELP"}) {
      Result r = Sandrel(help, prefix);
      SCOPED_TRACE(prefix + help);
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ("", r.err);
      for (const char* text :
           {"usage: Sandrel [\"/sendto=TARGET\" FILE...]", "\"My Computer\"", "Exit status:"})
        EXPECT_NE(std::string::npos, r.out.find(text)) << text << "\n" << r.out;
    }
  }
  EXPECT_TRUE(Desktop().empty());
}

TEST_F(SendToTest, ASendToWithoutFilesFailsAndSaysSo) {
  for (const char* form : {"\"/sendto=My Computer\"", "\"-sendto=My Computer\""}) {
    Result r = Sandrel(form);
    EXPECT_EQ(1, r.status) << form;
    EXPECT_NE(std::string::npos, r.err.find("No file to send to My Computer")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("usage: Sandrel")) << r.err;
  }
}

TEST_F(SendToTest, WithoutASendToTargetThereIsNoWindowToOpen) {
  Result r = Sandrel("");
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("/sendto=My Computer"));
}

}  // namespace
