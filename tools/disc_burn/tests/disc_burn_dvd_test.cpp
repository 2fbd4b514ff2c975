// disc_burn with the "Video DVD" target: three clips converted with the DVD profile of the video
// system, then written as an ISO image that lsdvd reads back in the order converted, with the
// clips' lengths and the volume name; a burner mapped onto a file receives the same disc.
#include <gtest/gtest.h>

#include <sandrel/kestrin_app.h>
#include <sandrel_test/transfer_fixture.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string Tool() { return std::string(SUITE_TOOL_DIR) + "/disc_burn"; }

std::vector<double> Lengths(const std::string& image, std::string* out) {
  out->clear();
  suite_test::run_command("lsdvd -v '" + image + "' 2>/dev/null", out);
  std::vector<double> lengths;
  std::regex row(R"(Title: \d+, Length: (\d+):(\d+):(\d+)\.(\d+))");
  for (std::sregex_iterator it(out->begin(), out->end(), row), end; it != end; ++it)
    lengths.push_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]) +
                      std::stoi((*it)[4]) / 1000.0);
  return lengths;
}

class DiscBurnDvdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"lsdvd", "xorriso", "dvdauthor", "genisoimage", "ffmpeg"})
      if (!suite_test::have_program(p)) GTEST_SKIP() << p << " missing";
    std::string missing;
    ASSERT_TRUE(sandrel_test::RegisterTransferModules(&missing)) << missing;
    ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
    dir_ = suite_test::make_temp_dir("dvdburn");
    map_ = dir_ + "/drives.map";
    std::ofstream(map_) << "E: optical " << dir_ << "/burner.iso\n";
    // Titles of earlier runs in this process would join the disc.
    suite_test::run_command("rm -rf '" + std::string(std::getenv("XDG_DATA_HOME")) +
                            "/Ubrex Digital Media/Sandrel/DVD Video Burning'");
  }
  void TearDown() override { sandrel::CKestrinApp::WriteProfileString(u"Devices", u"Video System", u"PAL"); }
  std::string Clip(const std::string& name, double seconds) {
    const std::string path = dir_ + "/" + name;
    suite_test::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=r=44100 -t " +
        std::to_string(seconds) + " -c:v mpeg4 -c:a mp2 '" + path + "'");
    return path;
  }
  int Run(const std::string& args, std::string* out) {
    return suite_test::run_command("SUITE_DRIVE_MAP='" + map_ + "' '" + Tool() + "' " + args + " 2>&1", out);
  }
  std::string dir_, map_;
};

TEST_F(DiscBurnDvdTest, ThreeTitlesInConversionOrderAsAnImage) {
  // Not in name order: the title list is oldest first.
  const std::string c = Clip("c.avi", 3), a = Clip("a.avi", 4.5), b = Clip("b.avi", 2);
  const std::string image = dir_ + "/holiday.iso";
  std::string out;
  ASSERT_EQ(Run("--target 'Video DVD' --image '" + image + "' --volume 'MY HOLIDAY' '" + c + "' '" + a +
                    "' '" + b + "'",
                &out),
            0)
      << out;
  const std::vector<double> lengths = Lengths(image, &out);
  ASSERT_EQ(lengths.size(), 3u) << out;
  const double expected[] = {3, 4.5, 2};
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(lengths[i], expected[i], 0.5) << i;
  EXPECT_NE(out.find("PAL"), std::string::npos) << out;
  suite_test::run_command("xorriso -indev '" + image + "' -pvd_info 2>&1", &out);
  EXPECT_NE(out.find("Volume Id    : MY HOLIDAY"), std::string::npos) << out;

  // The same title list burned on the mapped burner, without converting again.
  ASSERT_EQ(Run("--target 'Video DVD' --drive e: --volume 'MY HOLIDAY'", &out), 0) << out;
  EXPECT_EQ(Lengths(dir_ + "/burner.iso", &out).size(), 3u) << out;
}

TEST_F(DiscBurnDvdTest, NtscVideoSystemGivesNtscTitles) {
  sandrel::CKestrinApp::WriteProfileString(u"Devices", u"Video System", u"NTSC");
  const std::string clip = Clip("n.avi", 2);
  const std::string image = dir_ + "/ntsc.iso";
  std::string out;
  ASSERT_EQ(Run("--target 'Video DVD' --image '" + image + "' '" + clip + "'", &out), 0) << out;
  const std::vector<double> lengths = Lengths(image, &out);
  ASSERT_EQ(lengths.size(), 1u) << out;
  EXPECT_NEAR(lengths[0], 2, 0.5);
  EXPECT_NE(out.find("NTSC"), std::string::npos) << out;
  EXPECT_EQ(out.find("PAL"), std::string::npos) << out;
  suite_test::run_command("xorriso -indev '" + image + "' -pvd_info 2>&1", &out);
  EXPECT_NE(out.find("Volume Id    : Untitled Volume"), std::string::npos) << out;
}

TEST_F(DiscBurnDvdTest, FailuresExitNonZeroAndLeaveNoImage) {
  std::string out;
  // No titles yet: the engine refuses.
  EXPECT_EQ(Run("--target 'Video DVD' --image '" + dir_ + "/none.iso'", &out), 1);
  EXPECT_NE(out.find("There are no titles to burn."), std::string::npos) << out;
  EXPECT_TRUE(suite_test::read_file(dir_ + "/none.iso").empty());
  // A drive that cannot be burned on is refused before any authoring.
  out.clear();
  EXPECT_EQ(Run("--target 'Video DVD' --drive Q:", &out), 1);
  EXPECT_NE(out.find("Q: is not a burner."), std::string::npos) << out;
  EXPECT_EQ(out.find("Authoring"), std::string::npos) << out;
}

}  // namespace
