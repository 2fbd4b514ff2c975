// m4v_encode as a user runs it: every bad input, output, option and value gives a non-zero exit,
// a message naming the file or value and the reason, and leaves no file behind (nor touches an
// existing one); Ctrl-C removes the partial outputs. (harness_test.cpp checks the stream against
// the reconstruction.)
#include "cli_testing/encode_tool_test.h"
#include "cli_testing/run_tool.h"
#include "suite_test/files.h"
#include "suite_test/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace {

using cli_testing::list_folder;
using cli_testing::run_tool;
using cli_testing::write_file;

const std::string kTool = SUITE_TOOL_DIR "/m4v_encode";
constexpr size_t kPicture = cli_testing::EncodeToolTest::kPicture;

class M4vEncode : public cli_testing::EncodeToolTest {
 protected:
  M4vEncode() : EncodeToolTest(kTool, "m4v") {}
};

TEST_F(M4vEncode, FailuresExitNonZeroNameTheCauseAndLeaveNothing) {
  const std::string three = in_ + "/three.yuv", kept = out_ + "/kept.m4v", a = out_ + "/a.m4v";
  std::vector<Failure> cases = FileFailures();
  cases.insert(
      cases.end(),
      {
          // Options and values: refused before anything is read or written.
          {{"-i", three, "-o", kept, "-t", "99"}, 2, {"option '-t': \"99\" is not one of 0 sp-l0"}},
          {{"-i", three, "-o", kept, "--perf", "16"}, 2, {"option '--perf': \"16\" is not one of 0 fastest"}},
          {{"-i", three, "-o", kept, "-r", "-25"}, 2, {"option '-r': \"-25\""}},
          {{"-i", three, "-o", kept, "-r", "abc"}, 2, {"option '-r': \"abc\""}},
          {{"-i", three, "-o", kept, "-w", "2000"}, 2, {"option '-w': \"2000\" is out of range 16..1920"}},
          {{"-i", three, "-o", kept, "-h", "47"}, 2, {"the picture size 64x47 is not even"}},
          {{"-i", three, "-o", kept, "qp_intra=abc"}, 2, {"field qp_intra: \"abc\" is not a whole number"}},
          {{"-i", three, "-o", kept, "qp_intra=4x"}, 2, {"field qp_intra: \"4x\" is not a whole number"}},
          {{"-i", three, "-o", kept, "frame_rate=abc"}, 2, {"field frame_rate: \"abc\" is not a number"}},
          {{"-i", three, "-o", kept, "frame_rate=-25"}, 2, {"field frame_rate: \"-25\" is out of range"}},
          {{"-i", three, "-o", kept, "width=32"}, 2, {"unknown field \"width\""}},
          {{"-i", three, "-o", kept, "--bogus"}, 2, {"unknown option '--bogus'", "usage: m4v_encode"}},
          // Two passes: the statistics file of the encoding pass must be the analysis pass's.
          {{"-i", three, "-o", a, "rc_mode=1", "--pass", "1"}, 2, {"--pass 1 needs --stats FILE"}},
          {{"-i", three, "-o", a, "--stats", out_ + "/s"}, 2, {"--stats needs --pass 1 or 2"}},
          {{"-i", three, "-o", a, "rc_mode=3", "--pass", "1", "--stats", out_ + "/s"},
           2,
           {"needs a target rate"}},
          {{"-i", three, "-o", a, "rc_mode=1", "--pass", "2", "--stats", in_ + "/missing.stats"},
           3,
           {"cannot open '" + in_ + "/missing.stats': No such file or directory"}},
          {{"-i", three, "-o", a, "rc_mode=1", "--pass", "2", "--stats", three},
           3,
           {"it is not an MPEG-4 statistics file", "refused the statistics file '" + three + "'"}},
          {{"-i", three, "-o", a, "rc_mode=1", "--pass", "1", "--stats", dir_ + "/afile/s"},
           4,
           {"cannot create '" + dir_ + "/afile/s': Not a directory"}},
          {{"-i", three}, 2, {"-o"}},
      });
  ExpectFailures(cases, "coded");
}

TEST_F(M4vEncode, InterruptedJobLeavesNoPartialStream) {
  cli_testing::RunOptions options;
  options.interrupt = SIGINT;
  options.interrupt_when = " fps";  // the progress line, a second into the job
  const auto run = encode({"-i", "/dev/zero", "-o", out_ + "/a.m4v", "--recon", out_ + "/a.yuv"}, options);
  EXPECT_EQ(run.signal, SIGINT) << run.err;
  EXPECT_NE(run.err.find("m4v_encode: interrupted; removed"), std::string::npos) << run.err;
  EXPECT_EQ(list_folder(out_), std::vector<std::string>{"kept.m4v"});
  // With -q there is no progress line; the result names the pictures.
  const auto quiet =
      encode({"-q", "-i", in_ + "/three.yuv", "-o", out_ + "/b.m4v", "-t", "asp-l1", "--perf", "best"});
  EXPECT_EQ(quiet.code(), 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "m4v_encode: 3 pictures in, 3 coded\n");
}

// Two passes: the analysis pass writes the statistics file beside its stream, the encoding pass
// codes with it; statistics of another picture size are refused with the file's name.
TEST_F(M4vEncode, TwoPassesThroughTheStatisticsFile) {
  const std::string three = in_ + "/three.yuv", stats = out_ + "/two.stats";
  const auto first =
      encode({"-q", "-i", three, "-o", out_ + "/1.m4v", "rc_mode=1", "--pass", "1", "--stats", stats});
  ASSERT_EQ(first.code(), 0) << first.err;
  const std::string file = suite_test::read_file(stats);
  ASSERT_EQ(file.size(), 8u + 3 * 44u);
  EXPECT_EQ(file.substr(0, 4), "M4VS");
  const auto second =
      encode({"-q", "-i", three, "-o", out_ + "/2.m4v", "rc_mode=1", "--pass", "2", "--stats", stats});
  EXPECT_EQ(second.code(), 0) << second.err;
  EXPECT_EQ(second.out, "m4v_encode: 3 pictures in, 3 coded\n");
  const auto other = run_tool({kTool, "-w", "96", "-h", "48", "-i", three, "-o", out_ + "/3.m4v", "-n", "1",
                               "rc_mode=1", "--pass", "2", "--stats", stats});
  EXPECT_EQ(other.code(), 3) << other.err;
  EXPECT_NE(other.err.find("another picture size"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("'" + stats + "'"), std::string::npos) << other.err;
  EXPECT_EQ(list_folder(out_), (std::vector<std::string>{"1.m4v", "2.m4v", "kept.m4v", "two.stats"}));
}

TEST_F(M4vEncode, HelpListsOptionsVideoTypesLevelsAndFields) {
  const auto run = run_tool({kTool, "--help"});
  ASSERT_EQ(run.code(), 0) << run.err;
  for (const char* text : {"usage: m4v_encode",
                           "-i IN.yuv",
                           "-w W",
                           "-h H",
                           "-o OUT.m4v",
                           "--recon REC.yuv",
                           "-r NUM/DEN",
                           "-n FRAMES",
                           "-t TYPE",
                           "--perf LEVEL",
                           "--pal",
                           "-q, --quiet",
                           "--pass N",
                           "--stats FILE",
                           "FIELD=VALUE",
                           "Video types:",
                           "sp-l0",
                           "short-header",
                           "Performance levels:",
                           "best",
                           "Fields:",
                           "qp_intra",
                           "frame_rate",
                           "double",
                           "max_threads",
                           "Exit status:"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

}  // namespace
