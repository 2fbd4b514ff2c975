// The harness end to end: a raw file from ffmpeg encoded through the exported interface,
// decoded by ffmpeg and compared with the reconstruction the harness wrote.
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include <fstream>
#include <string>
#include <vector>

#include "suite_test/test_env.h"

namespace {

class mp4v_harness : public ::testing::TestWithParam<const char*> {};

TEST_P(mp4v_harness, EncodesAFileThatDecodesToItsReconstruction) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::string dir = suite_test::make_temp_dir("m4v_encode");
  ASSERT_EQ(
      suite_test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 7 "
                              "-pix_fmt yuv420p -y " +
                              dir + "/in.yuv"),
      0);
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/m4v_encode";
  std::string out;
  const std::string cmd = tool + " -i " + dir + "/in.yuv -w 96 -h 64 -r 25/1 -n 7 -t 9 -o " + dir +
                          "/out.m4v --recon " + dir + "/rec.yuv " + GetParam() + " 2>&1";
  ASSERT_EQ(suite_test::run_command(cmd, &out), 0) << out;
  EXPECT_NE(out.find("7 pictures in, 7 coded"), std::string::npos) << out;
  std::string dec;
  ASSERT_EQ(suite_test::run_command(
                "ffmpeg -nostdin -v error -xerror -threads 1 -flags +bitexact -idct xvid -f m4v -i " + dir +
                    "/out.m4v -f rawvideo -pix_fmt yuv420p -y " + dir + "/dec.yuv 2>&1",
                &dec),
            0)
      << dec;
  const auto a = suite_test::read_bytes(dir + "/rec.yuv"), b = suite_test::read_bytes(dir + "/dec.yuv");
  ASSERT_EQ(a.size(), 96u * 64u * 3u / 2u * 7u);
  ASSERT_EQ(a.size(), b.size());
  // The harness runs at the processor's level (SSE2 inverse transform): within one step of the
  // decoder's transform on most samples, never far off.
  size_t far = 0;
  for (size_t i = 0; i < a.size(); ++i) far += std::abs(a[i] - b[i]) > 3;
  EXPECT_LT(far, a.size() / 200);
}

INSTANTIATE_TEST_SUITE_P(Fields, mp4v_harness,
                         ::testing::Values("rc_mode=3 b_vop_count=2", "rc_mode=1 target_bitrate=200000",
                                           "rc_mode=3 h263_mode=0 slice_count=2"));

TEST(mp4v_harness_usage, RejectsBadArguments) {
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/m4v_encode";
  EXPECT_NE(suite_test::run_command(tool + " -w 16 -h 16 2>/dev/null"), 0);
  EXPECT_NE(suite_test::run_command(tool + " -i /nonexistent -w 16 -h 16 -o /tmp/x.m4v 2>/dev/null"), 0);
  EXPECT_NE(
      suite_test::run_command(tool + " -i /dev/null -w 16 -h 16 -o /tmp/x.m4v no_such_field=1 2>/dev/null"),
      0);
}

// A refused setting names its reason, not only the refusal.
TEST(mp4v_harness_usage, RefusedSettingsSayWhy) {
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/m4v_encode";
  std::string out;
  EXPECT_NE(
      suite_test::run_command(tool + " -i /dev/null -w 1916 -h 1082 -o /tmp/x.263 h263_mode=2 2>&1", &out),
      0);
  EXPECT_NE(out.find("refused the settings"), std::string::npos) << out;
  EXPECT_NE(out.find("H.263 custom picture format needs width and height multiples of 4"), std::string::npos)
      << out;
}

}  // namespace
