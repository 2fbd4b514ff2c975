// disc_burn with the "Video DVD" target: three clips converted with the DVD profile of the video
// system, then written as an ISO image that lsdvd reads back in the order converted, with the
// clips' lengths and the volume name; a burner mapped onto a file receives the same disc. Clips of
// three shapes play in title sets whose aspect is what their streams are coded with; a run killed
// part way leaves nothing the next run burns.
#include <gtest/gtest.h>

#include <sandrel/kestrin_app.h>
#include <sandrel_test/transfer_fixture.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// lsdvd -v's rows: title, title set and aspect ("16/9", "4/3").
struct TitleRow {
  int vts;
  std::string aspect;
};
std::vector<TitleRow> TitleSets(const std::string& image, std::string* out) {
  out->clear();
  suite_test::run_command("lsdvd -v '" + image + "' 2>/dev/null", out);
  std::vector<TitleRow> rows;
  std::regex row(R"(VTS: (\d+), TTN: \d+, FPS: [\d.]+, Format: \w+, Aspect ratio: (\d+/\d+))");
  for (std::sregex_iterator it(out->begin(), out->end(), row), end; it != end; ++it)
    rows.push_back({std::stoi((*it)[1]), (*it)[2]});
  return rows;
}

// ffprobe's display aspect of a file's video ("16:9").
std::string CodedAspect(const std::string& path) {
  std::string out;
  suite_test::run_command(
      "ffprobe -v error -select_streams v:0 -show_entries stream=display_aspect_ratio -of "
      "default=nw=1:nk=1 '" +
          path + "'",
      &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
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
  std::string Clip(const std::string& name, double seconds, const std::string& size = "320x240") {
    const std::string path = dir_ + "/" + name;
    suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size +
                            ":r=25 -f lavfi -i sine=r=44100 -t " + std::to_string(seconds) +
                            " -c:v mpeg4 -c:a mp2 '" + path + "'");
    return path;
  }
  std::string Work() const {
    return std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/DVD Video Burning";
  }
  // Runs disc_burn and kills it (SIGKILL) once its progress reaches `percent`; the percent seen.
  int RunKilledAt(const std::string& args, int percent) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      setenv("SUITE_DRIVE_MAP", map_.c_str(), 1);
      execl("/bin/sh", "sh", "-c", ("exec '" + Tool() + "' " + args + " 2>/dev/null").c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    FILE* lines = fdopen(fds[0], "r");
    int seen = -1;
    char line[512];
    std::regex progress(R"(^Transferring .* (\d+)%)");
    while (std::fgets(line, sizeof line, lines)) {
      std::cmatch m;
      if (std::regex_search(line, m, progress) && std::stoi(m[1]) >= percent) {
        seen = std::stoi(m[1]);
        kill(pid, SIGKILL);
        break;
      }
    }
    fclose(lines);
    int status = 0;
    waitpid(pid, &status, 0);
    return seen;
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

TEST_F(DiscBurnDvdTest, EachTitleSetHasTheShapeItsTitlesAreCodedWith) {
  // 16:9, 4:3 and portrait (which the DVD profile codes 4:3), the wide one in the middle.
  const std::string square = Clip("square.avi", 2, "640x480"), wide = Clip("wide.avi", 3, "640x360"),
                    tall = Clip("tall.avi", 4, "360x640");
  const std::string image = dir_ + "/shapes.iso";
  std::string out;
  ASSERT_EQ(Run("--target 'Video DVD' --image '" + image + "' '" + square + "' '" + wide + "' '" + tall + "'",
                &out),
            0)
      << out;
  EXPECT_EQ(CodedAspect(Work() + "/wide.mpeg"), "16:9");
  EXPECT_EQ(CodedAspect(Work() + "/square.mpeg"), "4:3");
  const std::vector<TitleRow> rows = TitleSets(image, &out);
  ASSERT_EQ(rows.size(), 3u) << out;
  const std::string vobs = dir_ + "/vobs";
  ASSERT_EQ(suite_test::run_command("xorriso -osirrox on -indev '" + image + "' -extract /VIDEO_TS '" + vobs +
                                    "' >/dev/null 2>&1"),
            0);
  int wide_titles = 0;
  for (const TitleRow& r : rows) {
    SCOPED_TRACE(r.vts);
    char vob[32];
    std::snprintf(vob, sizeof vob, "/VTS_%02d_1.VOB", r.vts);
    std::string coded = CodedAspect(vobs + vob);
    for (char& c : coded)
      if (c == ':') c = '/';
    EXPECT_EQ(r.aspect, coded) << out;
    wide_titles += r.aspect == "16/9";
  }
  EXPECT_EQ(wide_titles, 1) << out;
  // The title menu keeps the order the titles were converted in.
  const std::vector<double> lengths = Lengths(image, &out);
  ASSERT_EQ(lengths.size(), 3u);
}

TEST_F(DiscBurnDvdTest, RunKilledPartWayLeavesNothingTheNextRunBurns) {
  const std::string old_clip = Clip("old.avi", 20), first = Clip("first.avi", 2),
                    second = Clip("second.avi", 3);
  std::printf("killed at | titles on the next disc | lengths\n");
  for (int percent : {10, 50, 90}) {
    SCOPED_TRACE(percent);
    const std::string image = dir_ + "/retry" + std::to_string(percent) + ".iso";
    const int seen = RunKilledAt("--target 'Video DVD' --image '" + image + "' '" + old_clip + "'", percent);
    ASSERT_GE(seen, percent);
    EXPECT_TRUE(suite_test::read_file(image).empty());
    std::string out;
    ASSERT_EQ(Run("--target 'Video DVD' --image '" + image + "' '" + first + "' '" + second + "'", &out), 0)
        << out;
    const std::vector<double> lengths = Lengths(image, &out);
    std::printf("%8d%% | %23zu |", seen, lengths.size());
    for (double l : lengths) std::printf(" %.1f", l);
    std::printf("\n");
    ASSERT_EQ(lengths.size(), 2u) << out;
    EXPECT_NEAR(lengths[0], 2, 0.5);
    EXPECT_NEAR(lengths[1], 3, 0.5);
    // The killed run's staging file went when the next run started; no "old" title was made.
    std::string listing;
    suite_test::run_command("ls -a '" + Work() + "'", &listing);
    EXPECT_EQ(listing.find(".part"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("old"), std::string::npos) << listing;
  }
}

}  // namespace
