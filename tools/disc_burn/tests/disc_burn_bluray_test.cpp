// disc_burn with the "Blu-Ray Video" target: clips converted with the Blu-ray profile (or, for the
// AVCHD disc types, to H.264), then authored as BDMV and written as a UDF image, which libbluray
// reads as it is: a title each behind the top menu and one playlist of all clips with their
// lengths; each clip holds 1920x1080 MPEG-2 (AVCHD: H.264) and 48 kHz Blu-ray PCM.
#include <gtest/gtest.h>
#include <libbluray/bluray.h>

#include <sandrel_test/transfer_fixture.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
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
    for (const char* p : {"bd_info", "udfinfo", "ffmpeg", "ffprobe"})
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

// What libbluray reads of a disc (a folder or an image file): bd_info's report, and the playlist
// 00000's clips with their lengths.
struct Disc {
  std::string info;
  std::vector<std::string> clips;
  std::vector<double> seconds;
  std::vector<int> coding;  // each clip's video coding type
};

Disc ReadDisc(const std::string& where) {
  Disc d;
  suite_test::run_command("bd_info '" + where + "' 2>&1", &d.info);
  BLURAY* bd = bd_open(where.c_str(), nullptr);
  if (!bd) return d;
  const uint32_t playlists = bd_get_titles(bd, TITLES_ALL, 0);
  for (uint32_t t = 0; t < playlists; ++t) {
    BLURAY_TITLE_INFO* title = bd_get_title_info(bd, t, 0);
    if (title && title->playlist == 0)
      for (uint32_t i = 0; i < title->clip_count; ++i) {
        d.clips.push_back(title->clips[i].clip_id);
        d.seconds.push_back(static_cast<double>(title->clips[i].out_time - title->clips[i].in_time) /
                            90000.0);
        d.coding.push_back(title->clips[i].video_stream_count ? title->clips[i].video_streams[0].coding_type
                                                              : 0);
      }
    if (title) bd_free_title_info(title);
  }
  bd_close(bd);
  return d;
}

// Each disc type: the image itself read by bd_info and libbluray (a title each behind the top
// menu, one playlist of both clips in name order with their lengths), each clip's streams by
// ffprobe, and the volume by udfinfo.
TEST_F(DiscBurnBluRayTest, TwoTitlesAsOnePlaylistInAnImage) {
  const std::string a = Clip("a.avi", 2), b = Clip("b.avi", 1);
  struct Case {
    int disc_type;
    const char* video;  // ffprobe's codec
    int coding;         // the clip information's
  } const cases[] = {{0, "mpeg2video", BLURAY_STREAM_TYPE_VIDEO_MPEG2},
                     {1, "h264", BLURAY_STREAM_TYPE_VIDEO_H264}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disc_type);
    suite_test::run_command("rm -rf '" + WorkFolder() + "'");
    const std::string image = dir_ + "/movie" + std::to_string(c.disc_type) + ".iso";
    std::string out;
    ASSERT_EQ(Run("--target 'Blu-Ray Video' --disc-type " + std::to_string(c.disc_type) + " --image '" +
                      image + "' --volume HOLIDAY '" + a + "' '" + b + "'",
                  &out),
              0)
        << out;

    const Disc disc = ReadDisc(image);
    EXPECT_NE(disc.info.find("BluRay detected     : yes"), std::string::npos) << disc.info;
    EXPECT_NE(disc.info.find("HDMV titles         : 2"), std::string::npos) << disc.info;
    EXPECT_NE(disc.info.find("First Play supported: yes"), std::string::npos) << disc.info;
    EXPECT_NE(disc.info.find("Top menu supported  : yes"), std::string::npos) << disc.info;
    EXPECT_NE(disc.info.find("Volume Identifier   : HOLIDAY"), std::string::npos) << disc.info;
    ASSERT_EQ(disc.clips, (std::vector<std::string>{"00000", "00001"})) << disc.info;
    EXPECT_EQ(disc.coding, (std::vector<int>{c.coding, c.coding}));
    const double lengths[] = {2, 1};
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(disc.seconds[i], lengths[i], 0.5);
      std::string probe;
      suite_test::run_command(
          "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact '" +
              WorkFolder() + "/BDMV/STREAM/" + disc.clips[i] + ".m2ts' 2>&1",
          &probe);
      EXPECT_NE(probe.find(std::string("codec_name=") + c.video + "|width=1920|height=1080"),
                std::string::npos)
          << probe;
      EXPECT_NE(probe.find("codec_name=pcm_bluray|sample_rate=48000"), std::string::npos) << probe;
    }
    // The pictures come out at evenly rising times, B pictures in their place.
    std::string times;
    suite_test::run_command("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 '" +
                                WorkFolder() + "/BDMV/STREAM/00000.m2ts' 2>&1",
                            &times);
    std::string numbers = times;
    std::replace(numbers.begin(), numbers.end(), ',', ' ');
    std::istringstream lines(numbers);
    std::vector<long> pts;
    for (long t; lines >> t;) pts.push_back(t);
    ASSERT_GE(pts.size(), 40u) << times;
    for (size_t i = 1; i < pts.size(); ++i) ASSERT_EQ(pts[i] - pts[i - 1], 3600) << i << "\n" << times;
    // The disc's image holds what the work folder does.
    EXPECT_EQ(ReadDisc(WorkFolder()).clips, disc.clips);

    suite_test::run_command("udfinfo '" + image + "' 2>&1", &out);
    EXPECT_NE(out.find("\nlabel=HOLIDAY\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nudfrev=2.50\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nintegrity=closed\n"), std::string::npos) << out;
    // The root, BDMV with its ten folders and CERTIFICATE.
    EXPECT_NE(out.find("\nnumdirs=13\n"), std::string::npos) << out;
  }

  // The same titles on the mapped burner, without converting again.
  std::string out;
  ASSERT_EQ(Run("--target 'Blu-Ray Video' --drive e:", &out), 0) << out;
  EXPECT_EQ(ReadDisc(dir_ + "/burner.iso").clips, (std::vector<std::string>{"00000", "00001"}));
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
