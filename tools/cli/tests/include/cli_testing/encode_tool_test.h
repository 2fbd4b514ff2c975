// The fixture of the encoder tools' tests: a temporary folder whose in/ holds 64x48 I420 inputs
// (three.yuv of three pictures, an empty one, one of half a picture, one cut 100 bytes into its
// third picture, a folder named folder.yuv), whose out/ holds only kept.<ext> ("mine"), and a
// plain file "afile"; the tool run at 64x48; and the table check of runs that must fail.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli_testing/run_tool.h"
#include "suite_test/files.h"
#include "suite_test/test_env.h"

namespace cli_testing {

class EncodeToolTest : public testing::Test {
 public:
  static constexpr size_t kPicture = 64 * 48 * 3 / 2;

 protected:
  // `tool` is the program's path, `ext` its streams' file ending ("264").
  EncodeToolTest(std::string tool, std::string ext) : tool_(std::move(tool)), ext_(std::move(ext)) {}

  void SetUp() override {
    const std::string name = tool_.substr(tool_.rfind('/') + 1);
    dir_ = suite_test::make_temp_dir(name);
    in_ = dir_ + "/in";
    out_ = dir_ + "/out";
    kept_ = out_ + "/kept." + ext_;
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    std::string pictures;
    for (size_t i = 0; i < 3 * kPicture; ++i) pictures += char((i * 7 + i / 64) & 0xff);
    ASSERT_TRUE(write_file(in_ + "/three.yuv", pictures));
    ASSERT_TRUE(write_file(in_ + "/empty.yuv", ""));
    ASSERT_TRUE(write_file(in_ + "/short.yuv", pictures.substr(0, kPicture / 2)));
    ASSERT_TRUE(write_file(in_ + "/cut.yuv", pictures.substr(0, 2 * kPicture + 100)));
    ASSERT_EQ(mkdir((in_ + "/folder.yuv").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(kept_, "mine"));
    ASSERT_TRUE(write_file(dir_ + "/afile", "x"));
  }

  // The tool at 64x48 with `args` after the size.
  cli_testing::Run encode(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> argv = {tool_, "-w", "64", "-h", "48"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, options);
  }

  struct Failure {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> messages;
  };
  // What every encoder tool refuses alike: inputs that are missing, empty, shorter than a picture,
  // cut short or a folder (status 3), outputs it cannot create or write, or that are the input or
  // each other (4 and 2).
  std::vector<Failure> FileFailures() const {
    const std::string three = in_ + "/three.yuv", a = out_ + "/a." + ext_;
    const std::string& kept = kept_;
    return {
        // Inputs.
        {{"-i", in_ + "/missing.yuv", "-o", a},
         3,
         {"cannot open '" + in_ + "/missing.yuv': No such file or directory"}},
        {{"-i", in_ + "/empty.yuv", "-o", a}, 3, {"cannot read '" + in_ + "/empty.yuv': the file is empty"}},
        {{"-i", in_ + "/short.yuv", "-o", a},
         3,
         {"cannot read '" + in_ + "/short.yuv': holds 2304 bytes, less than one 64x48 picture (4608 bytes)"}},
        {{"-i", in_ + "/cut.yuv", "-o", a},
         3,
         {"cannot read '" + in_ + "/cut.yuv': picture 3 is cut short: 100 of 4608"}},
        {{"-i", in_ + "/folder.yuv", "-o", a}, 3, {"cannot read '" + in_ + "/folder.yuv': Is a directory"}},
        // Outputs.
        {{"-i", three, "-o", out_ + "/none/a." + ext_},
         4,
         {"cannot create '" + out_ + "/none/a." + ext_ + "': No such file"}},
        {{"-i", three, "-o", dir_ + "/afile/a." + ext_},
         4,
         {"cannot create '" + dir_ + "/afile/a." + ext_ + "': Not a directory"}},
        {{"-i", three, "-o", "/dev/full"}, 4, {"cannot write '/dev/full': No space left on device"}},
        {{"-i", three, "-o", a, "--recon", "/dev/full"},
         4,
         {"cannot write '/dev/full': No space left on device"}},
        {{"-i", three, "-o", three}, 2, {"output '" + three + "' is the input", "refusing to overwrite it"}},
        {{"-i", three, "-o", a, "--recon", three}, 2, {"is the input"}},
        {{"-i", three, "-o", kept, "--recon", kept}, 2, {"are the same file"}},
    };
  }

  // Each run exits with its status, says "<tool>: error: " and its messages, never prints
  // `finished` (what a finished job says), leaves only kept.<ext> (untouched) in out/ and the
  // input whole.
  void ExpectFailures(const std::vector<Failure>& cases, const std::string& finished) {
    const std::string error = tool_.substr(tool_.rfind('/') + 1) + ": error: ";
    const std::string three = in_ + "/three.yuv";
    for (const Failure& c : cases) {
      const auto run = encode(c.args);
      std::string line;
      for (const auto& arg : c.args) line += arg + " ";
      EXPECT_EQ(run.code(), c.status) << line << "\n" << run.err;
      EXPECT_NE(run.err.find(error), std::string::npos) << line << "\n" << run.err;
      for (const std::string& m : c.messages)
        EXPECT_NE(run.err.find(m), std::string::npos) << line << "\n" << run.err;
      EXPECT_EQ(run.out.find(finished), std::string::npos) << line << "\n" << run.out;
      EXPECT_EQ(list_folder(out_), std::vector<std::string>{"kept." + ext_}) << line;
      EXPECT_EQ(suite_test::read_file(kept_), "mine") << line;
      EXPECT_EQ(suite_test::read_file(three).size(), 3 * kPicture) << line;
    }
  }

  std::string tool_, ext_, dir_, in_, out_, kept_;
};

}  // namespace cli_testing
