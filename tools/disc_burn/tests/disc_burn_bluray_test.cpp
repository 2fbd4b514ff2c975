// disc_burn with the "Blu-Ray Video" target: two clips converted with the Blu-ray profile, then
// authored as BDMV in the work folder (libbluray reads a title each behind the top menu and one
// playlist of both clips with their lengths; each clip holds 1920x1080 MPEG-2 and 48 kHz Blu-ray
// PCM) and written as an ISO image.
#include <gtest/gtest.h>
#include <libbluray/bluray.h>

#include <sandrel_test/transfer_fixture.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Tool() { return std::string(SUITE_TOOL_DIR) + "/disc_burn"; }

std::string WorkFolder() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/Blu-Ray Video Burning";
}

class DiscBurnBluRayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"bd_info", "xorriso", "ffmpeg", "ffprobe"})
      if (!suite_test::have_program(p)) GTEST_SKIP() << p << " missing";
    std::string missing;
    ASSERT_TRUE(sandrel_test::RegisterTransferModules(&missing)) << missing;
    ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
    dir_ = suite_test::make_temp_dir("brburn");
    map_ = dir_ + "/drives.map";
    std::ofstream(map_) << "E: optical " << dir_ << "/burner.iso\n";
    suite_test::run_command("rm -rf '" + WorkFolder() + "'");
  }
  std::string Clip(const std::string& name, double seconds) {
    const std::string path = dir_ + "/" + name;
    suite_test::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc2=s=160x120:r=25 -f lavfi -i sine=r=44100 -t " +
        std::to_string(seconds) + " -c:v mpeg4 -c:a mp2 '" + path + "'");
    return path;
  }
  int Run(const std::string& args, std::string* out) {
    return suite_test::run_command("SUITE_DRIVE_MAP='" + map_ + "' '" + Tool() + "' " + args + " 2>&1", out);
  }
  std::string dir_, map_;
};

TEST_F(DiscBurnBluRayTest, TwoTitlesAsOnePlaylistInAnImage) {
  const std::string a = Clip("a.avi", 2), b = Clip("b.avi", 1);
  const std::string image = dir_ + "/movie.iso";
  std::string out;
  ASSERT_EQ(
      Run("--target 'Blu-Ray Video' --image '" + image + "' --volume HOLIDAY '" + a + "' '" + b + "'", &out),
      0)
      << out;

  std::string info;
  suite_test::run_command("bd_info '" + WorkFolder() + "' 2>&1", &info);
  EXPECT_NE(info.find("BluRay detected     : yes"), std::string::npos) << info;
  // A title for each behind the title menu, which the disc starts in.
  EXPECT_NE(info.find("HDMV titles         : 2"), std::string::npos) << info;
  EXPECT_NE(info.find("Top menu supported  : yes"), std::string::npos) << info;
  BLURAY* bd = bd_open(WorkFolder().c_str(), nullptr);
  ASSERT_NE(bd, nullptr);
  // Playlists: all titles (00000), each title (00001, 00002) and the menu (99999).
  const uint32_t playlists = bd_get_titles(bd, TITLES_ALL, 0);
  ASSERT_EQ(playlists, 4u);
  BLURAY_TITLE_INFO* title = nullptr;
  for (uint32_t t = 0; t < playlists && !title; ++t) {
    title = bd_get_title_info(bd, t, 0);
    if (title && title->playlist != 0) bd_free_title_info(title), title = nullptr;
  }
  ASSERT_NE(title, nullptr);
  ASSERT_EQ(title->clip_count, 2u);
  // The title list is the work folder's, in name order here: a, then b.
  const double lengths[] = {2, 1};
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const BLURAY_CLIP_INFO& clip = title->clips[i];
    EXPECT_EQ(std::string(clip.clip_id), i == 0 ? "00000" : "00001");
    EXPECT_NEAR(static_cast<double>(clip.out_time - clip.in_time) / 90000.0, lengths[i], 0.5);
    std::string probe;
    suite_test::run_command(
        "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact '" +
            WorkFolder() + "/BDMV/STREAM/" + clip.clip_id + ".m2ts' 2>&1",
        &probe);
    EXPECT_NE(probe.find("codec_name=mpeg2video|width=1920|height=1080"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=pcm_bluray|sample_rate=48000"), std::string::npos) << probe;
  }
  bd_free_title_info(title);
  bd_close(bd);

  suite_test::run_command("xorriso -indev '" + image + "' -pvd_info -find / -type d 2>&1", &out);
  EXPECT_NE(out.find("Volume Id    : HOLIDAY"), std::string::npos) << out;
  EXPECT_NE(out.find("'/BDMV'"), std::string::npos) << out;
  EXPECT_NE(out.find("'/CERTIFICATE'"), std::string::npos) << out;
  // The staged titles stay off the disc.
  EXPECT_EQ(out.find(".mpv"), std::string::npos) << out;

  // The same titles on the mapped burner, without converting again.
  ASSERT_EQ(Run("--target 'Blu-Ray Video' --drive e:", &out), 0) << out;
  out.clear();
  suite_test::run_command("xorriso -indev '" + dir_ + "/burner.iso' -find /BDMV/STREAM 2>&1", &out);
  EXPECT_NE(out.find("00001.m2ts"), std::string::npos) << out;
}

TEST_F(DiscBurnBluRayTest, NoTitlesOrNoBurnerExitNonZero) {
  std::string out;
  EXPECT_EQ(Run("--target 'Blu-Ray Video' --image '" + dir_ + "/none.iso'", &out), 1);
  EXPECT_NE(out.find("There are no titles to burn."), std::string::npos) << out;
  EXPECT_TRUE(suite_test::read_file(dir_ + "/none.iso").empty());
  out.clear();
  EXPECT_EQ(Run("--target 'Blu-Ray Video' --drive Q:", &out), 1);
  EXPECT_NE(out.find("Q: is not a burner."), std::string::npos) << out;
}

}  // namespace
