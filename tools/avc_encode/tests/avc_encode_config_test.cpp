// avc_encode with an engine configuration file: a written file codes the same stream again; the
// scaling-matrix and offsets files and the progress line it names reach the stream and the
// output; a file the engine cannot use refuses the job with its reason and leaves nothing.
#include "cli_testing/run_tool.h"
#include "suite_test/files.h"
#include "suite_test/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cli_testing::list_folder;
using cli_testing::run_tool;
using cli_testing::write_file;

const std::string kTool = SUITE_TOOL_DIR "/avc_encode";

class AvcEncodeConfig : public testing::Test {
 protected:
  void SetUp() override {
    if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    dir_ = suite_test::make_temp_dir("avc_encode_config");
    out_ = dir_ + "/out";
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    clip_ = dir_ + "/clip.yuv";
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25 "
                                      "-frames:v 6 -pix_fmt yuv420p -f rawvideo -y " +
                                      clip_),
              0);
  }

  // A High-profile job (scaling matrices need one) with the given extra arguments.
  cli_testing::Run encode(const std::string& stream, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {kTool, "-w", "64",   "-h", "48",   "-i",
                                     clip_, "-o", stream, "-t", "main", "profile_id=3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_tool(argv);
  }

  std::string config(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(write_file(path, text));
    return path;
  }

  std::string dir_, out_, clip_;
};

// The zig-zag scan of a 4x4 list: the stream carries its entries in this order.
const int kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// The lists of the first sequence parameter set as trace_headers prints them: present flag and
// the entries (in raster order) of each 4x4 list present.
std::vector<std::vector<int>> traced_4x4_lists(const std::string& trace) {
  std::vector<std::vector<int>> lists(6);
  std::istringstream in(trace);
  int current = -1, last = 8, count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("pic_parameter_set_id") != std::string::npos) break;  // the first SPS is enough
    const size_t eq = line.rfind("= ");
    if (eq == std::string::npos) continue;
    const int value = std::atoi(line.c_str() + eq + 2);
    for (int i = 0; i < 6; ++i)
      if (line.find("seq_scaling_list_present_flag[" + std::to_string(i) + "]") != std::string::npos) {
        current = value ? i : -1;
        last = 8;
        count = 0;
        if (value) lists[i].assign(16, 0);
      }
    if (current >= 0 && line.find("delta_scale[") != std::string::npos && count < 16) {
      last = (last + value + 256) % 256;
      lists[current][kZigzag4x4[count++]] = last;
    }
  }
  return lists;
}

}  // namespace

// A configuration file written by one job codes the same stream in the next.
TEST_F(AvcEncodeConfig, WrittenFileCodesTheSameStream) {
  const std::string written = dir_ + "/written.cfg";
  auto first = encode(out_ + "/a.264", {"--perf", "12", "quant_pI=24", "--write-config", written});
  ASSERT_EQ(first.code(), 0) << first.err;
  const std::string text = suite_test::read_file(written);
  EXPECT_NE(text.find("QuantI                      = 24\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Width                       = 64\n"), std::string::npos);
  auto second = encode(out_ + "/b.264", {"--config", written});
  ASSERT_EQ(second.code(), 0) << second.err;
  EXPECT_TRUE(suite_test::read_bytes(out_ + "/a.264") == suite_test::read_bytes(out_ + "/b.264"));
  // Without the file the defaults of the type code something else.
  auto third = encode(out_ + "/c.264", {});
  ASSERT_EQ(third.code(), 0) << third.err;
  EXPECT_FALSE(suite_test::read_bytes(out_ + "/a.264") == suite_test::read_bytes(out_ + "/c.264"));
}

// A scaling matrix named in a configuration file is carried by the sequence parameter set and
// decodes exactly; an offsets file changes the coding and decodes exactly; a progress line is
// printed for every picture, under one header.
TEST_F(AvcEncodeConfig, MatrixOffsetsAndProgressThroughTheFile) {
  std::vector<int> intra(16), inter(16);
  std::string matrix = "# raster order\nINTRA4X4_LUMA =";
  for (int i = 0; i < 16; ++i) matrix += " " + std::to_string(intra[i] = 8 + 4 * i) + ",";
  matrix += "\nINTER4X4_LUMA =";
  for (int i = 0; i < 16; ++i) matrix += " " + std::to_string(inter[i] = 40 - 2 * i);
  matrix += "\n";
  const std::string m = config("m.txt", matrix);
  std::string offsets = "INTRA4X4_LUMA_INTRA =";
  for (int i = 0; i < 16; ++i) offsets += i < 3 ? " 500" : " 80";
  offsets += "\n";
  const std::string o = config("o.txt", offsets);

  struct job {
    const char* name;
    std::string cfg;
  } jobs[] = {
      {"plain", "CalcQuality = 1\n"},
      {"matrix",
       "UseScalingMatrix = 1\nScalingMatrixFile = \"" + m + "\"\nCalcQuality = 1\nPrintProgress = 2\n"},
      {"offsets", "UseOffsetsMatrix = 1\nOffsetsMatrixFile = " + o + "\nCalcQuality = 1\n"},
  };
  std::vector<std::vector<uint8_t>> streams;
  for (const job& j : jobs) {
    const std::string cfg = config(std::string(j.name) + ".cfg", j.cfg);
    const std::string stream = out_ + "/" + j.name + ".264", recon = out_ + "/" + j.name + ".yuv";
    auto run = encode(stream, {"--config", cfg, "--recon", recon, "-q"});
    ASSERT_EQ(run.code(), 0) << j.name << "\n" << run.err;
    std::string log;
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v error -xerror -threads 1 -f h264 -i " + stream +
                                          " -f rawvideo -pix_fmt yuv420p -y " + out_ + "/dec.yuv 2>&1",
                                      &log),
              0)
        << j.name << log;
    EXPECT_TRUE(suite_test::read_bytes(out_ + "/dec.yuv") == suite_test::read_bytes(recon)) << j.name;
    streams.push_back(suite_test::read_bytes(stream));

    std::string trace;
    ASSERT_EQ(suite_test::run_command("ffmpeg -nostdin -v info -f h264 -i " + stream +
                                          " -c copy -bsf:v trace_headers -f null - 2>&1",
                                      &trace),
              0);
    const auto lists = traced_4x4_lists(trace);
    if (std::string(j.name) == "matrix") {
      EXPECT_EQ(lists[0], intra);
      EXPECT_EQ(lists[3], inter);
      for (int i : {1, 2, 4, 5}) EXPECT_TRUE(lists[i].empty()) << i;
      // The header once, then a line per picture (the last one again at the end).
      size_t headers = 0, at = 0;
      while ((at = run.out.find("Frames Speed BitRate(Desired)  FRate  YPSNR  UPSNR  VPSNR  OPSNR", at)) !=
             std::string::npos)
        ++headers, ++at;
      EXPECT_EQ(headers, 1u) << run.out;
      for (int n = 1; n <= 6; ++n)
        EXPECT_NE(run.out.find("\n     " + std::to_string(n) + " "), std::string::npos) << n << run.out;
      EXPECT_EQ(run.out.find("Summary information"), std::string::npos) << run.out;
    } else {
      EXPECT_NE(trace.find("seq_scaling_matrix_present_flag                             0 = 0"),
                std::string::npos)
          << j.name;
      EXPECT_NE(run.out.find("Summary information"), std::string::npos) << run.out;
    }
  }
  EXPECT_FALSE(streams[0] == streams[1]);
  EXPECT_FALSE(streams[0] == streams[2]);
}

// A file the job cannot use ends it before anything is coded, naming the file and the reason.
TEST_F(AvcEncodeConfig, RefusedFilesEndTheJobAndLeaveNothing) {
  const std::string bad_matrix = config("bad.txt", "INTRA4X4_LUMA = 300\n");
  struct refusal {
    const char* name;
    std::string text;
    int status;
    std::string message;
  } cases[] = {
      {"unknown", "QuantI = 20\nQuantX = 20\n", 3, "line 2: unknown key 'QuantX'"},
      {"bad value", "QuantI = twenty\n", 3, "line 1: 'QuantI' takes a whole number, not 'twenty'"},
      {"size", "Width = 720\n", 3, "sets 'Width' and 'Height' to 720x48, the pictures are 64x48"},
      {"pass", "Pass = 1\n", 3, "sets 'Pass' or 'StatFile'"},
      {"missing matrix", "UseScalingMatrix = 1\nScalingMatrixFile = " + dir_ + "/none.txt\n", 3,
       "the scaling-matrix file '" + dir_ + "/none.txt'"},
      {"bad matrix", "UseScalingMatrix = 1\nScalingMatrixFile = " + bad_matrix + "\n", 3,
       "cannot be read or holds a bad list"},
      {"sample depth", "BitDepthLuma = 12\n", 3,
       "'BitDepthLuma' is 12: only 8- and 10-bit samples are coded"},
  };
  for (const refusal& c : cases) {
    const std::string cfg = config(std::string(c.name) + ".cfg", c.text);
    auto run = encode(out_ + "/a.264", {"--config", cfg});
    EXPECT_EQ(run.code(), c.status) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find("the configuration file is refused"), std::string::npos) << run.err;
    EXPECT_EQ(list_folder(out_), std::vector<std::string>{}) << c.name;
  }
  auto run = encode(out_ + "/a.264", {"--write-config", out_ + "/none/x.cfg"});
  EXPECT_EQ(run.code(), 4) << run.err;
  EXPECT_NE(run.err.find("x.cfg'"), std::string::npos) << run.err;
  EXPECT_EQ(list_folder(out_), std::vector<std::string>{});
}
