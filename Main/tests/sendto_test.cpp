// The program's send-to path, run as a user runs it: `Sandrel "/sendto=My Computer" FILE...` with no
// window, writing MPEG-2 program streams (the computer target's first format) to the desktop of the
// test's private home; messages on stderr, status lines and output paths on stdout, and an exit
// status that says whether everything arrived.
#include <gtest/gtest.h>

#include <suite_test/test_env.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel_test;
namespace fs = std::filesystem;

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
  EXPECT_EQ("Unable to send files to my computer.\n", r.err);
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
  EXPECT_NE(std::string::npos, r.out.find("1 transfer(s) left\nTransferring first ")) << "it started and ran";
  EXPECT_TRUE(Desktop().empty());
  EXPECT_EQ(std::string::npos, r.out.find(desktop + "/first.mpeg")) << "no success reported";
  EXPECT_EQ(1, r.status);
}

TEST_F(SendToTest, WithoutASendToTargetThereIsNoWindowToOpen) {
  Result r = Sandrel("");
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("/sendto=My Computer"));
}

}  // namespace
