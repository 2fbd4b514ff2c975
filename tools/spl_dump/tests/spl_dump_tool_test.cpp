// spl_dump as a user runs it: missing, empty, folder, short, cut and malformed inputs, bad options
// and a standard output that cannot be written each give a non-zero exit and a message naming the
// file and the reason; a stream is never reported with sizes that wrapped around.
#include "cli_testing/run_tool.h"
#include "suite_test/files.h"
#include "suite_test/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace {

using cli_testing::run_tool;
using cli_testing::write_file;

const std::string kTool = SUITE_TOOL_DIR "/spl_dump";

int ffmpeg(const std::string& args) {
  return suite_test::run_command("ffmpeg -nostdin -v error " + args + " -y 2>&1");
}

// The inputs, made once for all the tests: audio streams whole and cut, a stream with a crop
// wider than the picture (as a broken muxer could write it) when ffmpeg has libx264, and files
// that are no stream at all. Empty when they could not be made.
std::string MakeInputs() {
  const std::string dir = suite_test::make_temp_dir("spl_dump");
  if (ffmpeg("-f lavfi -i sine=d=0.3 -c:a mp2 -f mp2 " + dir + "/a.mp2") ||
      ffmpeg("-f lavfi -i sine=d=0.3 -c:a ac3 -f ac3 " + dir + "/a.ac3"))
    return "";
  if (suite_test::run_command("ffmpeg -v error -h encoder=libx264 >/dev/null 2>&1") == 0 &&
      ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 2 -c:v libx264 -bsf:v "
             "h264_metadata=crop_right=200 -f h264 " +
             dir + "/crop.264"))
    return "";
  for (const char* name : {"a.mp2", "a.ac3"}) {
    const std::string whole = suite_test::read_file(dir + "/" + name);
    if (whole.size() < 2000 || !write_file(dir + "/cut_" + name, whole.substr(0, whole.size() - 50)))
      return "";
  }
  if (!write_file(dir + "/empty", "") || !write_file(dir + "/short", "\xff\xfd") ||
      !write_file(dir + "/text", std::string(5000, 'x')) || mkdir((dir + "/folder").c_str(), 0755) != 0)
    return "";
  return dir;
}

class SplDumpTool : public testing::Test {
 protected:
  void SetUp() override {
    if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    static const std::string inputs = MakeInputs();
    ASSERT_FALSE(inputs.empty());
    dir_ = inputs;
  }

  std::string dir_;
};

TEST_F(SplDumpTool, FailuresExitNonZeroAndNameTheFileAndReason) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> messages;
  } cases[] = {
      {{"--es", "mpa", dir_ + "/missing"},
       3,
       {"cannot open '" + dir_ + "/missing': No such file or directory"}},
      {{"--es", "mpa", dir_ + "/empty"}, 3, {"cannot read '" + dir_ + "/empty': the file is empty"}},
      {{"--ps", dir_ + "/empty"}, 3, {"cannot read '" + dir_ + "/empty': the file is empty"}},
      {{"--detect", dir_ + "/empty"}, 3, {"cannot read '" + dir_ + "/empty': the file is empty"}},
      {{"--es", "mpa", dir_ + "/folder"}, 3, {"cannot read '" + dir_ + "/folder': Is a directory"}},
      {{"--ts", dir_ + "/folder"}, 3, {"cannot read '" + dir_ + "/folder': Is a directory"}},
      {{"--es", "mpa", dir_ + "/cut_a.mp2"},
       3,
       {"cannot read '" + dir_ + "/cut_a.mp2': the mpa frame at offset ", " is cut short: "}},
      {{"--es", "ac3", dir_ + "/cut_a.ac3"}, 3, {"the ac3 frame at offset ", " is cut short: "}},
      {{"--ps", dir_ + "/a.mp2"},
       3,
       {"cannot read '" + dir_ + "/a.mp2': no PES packets found: not a program stream"}},
      {{"--ts", dir_ + "/text"}, 3, {"no PES packets found: not a transport stream"}},
      {{"--es", "mp3", dir_ + "/a.mp2"}, 2, {"option '--es': \"mp3\" is not one of", "mpa"}},
      {{"--es", "mpa"}, 2, {"missing FILE"}},
      {{"--es", "mpa", dir_ + "/a.mp2", dir_ + "/a.ac3"}, 2, {"unexpected argument"}},
      {{"--ps", "--ts", dir_ + "/a.mp2"}, 2, {"give one of --es KIND, --ps, --ts and --detect"}},
      {{dir_ + "/a.mp2"}, 2, {"give one of"}},
      {{"--bogus", dir_ + "/a.mp2"}, 2, {"unknown option '--bogus'", "usage: spl_dump"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = run_tool(argv);
    const std::string line = argv.back();
    EXPECT_EQ(run.code(), c.status) << line << "\n" << run.err;
    EXPECT_NE(run.err.find("spl_dump: error: "), std::string::npos) << line << "\n" << run.err;
    for (const std::string& m : c.messages)
      EXPECT_NE(run.err.find(m), std::string::npos) << line << "\n" << run.err;
    // Only a cut stream prints what it found before the error.
    if (line.find("cut_") == std::string::npos) {
      EXPECT_EQ(run.out, "") << line;
    }
  }
}

// Random bytes hold stray sync words of every kind; none is taken for a stream, in any mode.
TEST_F(SplDumpTool, GarbageIsNoStreamInAnyMode) {
  std::string garbage(1 << 20, '\0');
  uint32_t x = 777;
  for (char& c : garbage) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const std::string path = dir_ + "/garbage";
  ASSERT_TRUE(write_file(path, garbage));
  for (const char* kind : {"mpv", "mpa", "aac", "ac3", "dts", "h264", "m4v", "vc1"}) {
    const auto run = run_tool({kTool, "-q", "--es", kind, path});
    EXPECT_EQ(run.code(), 3) << kind << "\n" << run.out;
    EXPECT_NE(run.err.find(std::string("no ") + kind + " stream found"), std::string::npos) << kind << "\n"
                                                                                            << run.err;
  }
  // Pictures that no stream header announces: a lone picture start code, a lone slice.
  for (const auto& [kind, bytes] : {std::pair{"mpv", std::string("\0\0\1\0\0\x0f\xff\xf8", 8)},
                                    std::pair{"h264", std::string("\0\0\0\1\x65\x88\x84\0\x33\xff", 10)}}) {
    const std::string lone = dir_ + "/lone_" + kind;
    ASSERT_TRUE(write_file(lone, garbage.substr(0, 5000) + bytes + garbage.substr(5000, 5000)));
    const auto run = run_tool({kTool, "-q", "--es", kind, lone});
    EXPECT_EQ(run.code(), 3) << kind << "\n" << run.out;
    EXPECT_NE(run.err.find(std::string("no ") + kind + " stream found"), std::string::npos) << run.err;
  }
  for (const char* mode : {"--ps", "--ts"}) {
    const auto run = run_tool({kTool, "-q", mode, path});
    EXPECT_EQ(run.code(), 3) << mode << "\n" << run.out;
    EXPECT_NE(run.err.find("no PES packets found"), std::string::npos) << mode << "\n" << run.err;
  }
  // The streams themselves still are.
  for (const auto& [kind, name] : {std::pair{"mpa", "a.mp2"}, std::pair{"ac3", "a.ac3"}}) {
    const auto run = run_tool({kTool, "-q", "--es", kind, dir_ + "/" + name});
    EXPECT_EQ(run.code(), 0) << kind << "\n" << run.err;
    EXPECT_EQ(run.out.rfind("0,", 0), 0u) << run.out;
  }
}

TEST_F(SplDumpTool, CropWiderThanThePictureIsRefusedNotWrappedAround) {
  if (suite_test::read_file(dir_ + "/crop.264").empty()) GTEST_SKIP() << "ffmpeg has no libx264";
  const auto run = run_tool({kTool, "--es", "h264", dir_ + "/crop.264"});
  // The malformed parameter set gives no picture size and no frames; nothing wraps around.
  EXPECT_EQ(run.out, "stream,kind=h264\n") << run.err;
}

TEST_F(SplDumpTool, DumpsAndChecksItsStandardOutput) {
  auto run = run_tool({kTool, "--es", "mpa", dir_ + "/a.mp2"});
  ASSERT_EQ(run.code(), 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("0,", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\nstream,kind=mpa,layer=2"), std::string::npos) << run.out;
  run = run_tool({kTool, "--detect", dir_ + "/a.mp2"});
  EXPECT_EQ(run.code(), 0) << run.err;
  EXPECT_EQ(run.out, "container,unknown\n");
  run = run_tool({"/bin/sh", "-c", "exec \"$0\" --es mpa \"$1\" > /dev/full", kTool, dir_ + "/a.mp2"});
  EXPECT_EQ(run.code(), 4) << run.err;
  EXPECT_NE(run.err.find("cannot write '<standard output>': No space left on device"), std::string::npos)
      << run.err;
  run = run_tool({kTool, "--help"});
  EXPECT_EQ(run.code(), 0);
  for (const char* text : {"usage: spl_dump", "--es KIND", "--ps", "--ts", "--detect", "-q, --quiet", "FILE",
                           "Elementary stream kinds:", "mpa", "h264", "vc1", "Exit status:"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

TEST_F(SplDumpTool, InterruptedReadEndsThroughTheSignal) {
  cli_testing::RunOptions options;
  options.interrupt = SIGINT;
  options.interrupt_when = " per s";  // the progress line, a second into the job
  const auto run = run_tool({kTool, "--es", "mpv", "/dev/zero"}, options);
  EXPECT_EQ(run.signal, SIGINT) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
