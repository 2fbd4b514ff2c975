// The user's slide show file through the program's send-to path: whatever SlideShow.xml holds,
// the program runs, says what it found, and leaves the user's show whole (kept aside when it is
// damaged, untouched otherwise), also with four programs running at once.
#include <gtest/gtest.h>

#include <suite_test/test_env.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel_test;
namespace fs = std::filesystem;

namespace {

// Reads in binary so a show's bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Full paths, in no set order. With the error code, a folder that does not exist gives an empty
// list instead of an exception.
std::vector<std::string> Starting(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  return found;
}

// Tells whether a file was written again even with the same bytes: replacing it by a rename
// changes the inode, writing it in place changes the modification time.
struct Stamp {
  ino_t inode = 0;
  long sec = 0, nsec = 0;
  bool operator==(const Stamp&) const = default;
};
// All zeros when the file cannot be examined, so two missing files compare equal; the tests
// therefore compare the contents as well.
Stamp StampOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

class SlideShowFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    ASSERT_TRUE(RegisterTransferModules(&missing)) << missing;
  }
  void SetUp() override {
    folder = std::string(getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media";
    show = folder + "/SlideShow.xml";
    pictures = NewFolder("pictures");
    // p0.png to p61.png, enough for the longest show used here (62 slides). Each holds one byte
    // and is no real image.
    for (int i = 0; i < 62; ++i) std::ofstream(pictures + "/p" + std::to_string(i) + ".png") << "x";
    clips = NewFolder("clips");
    // Each program its own source, so that their outputs never share a name.
    for (int i = 0; i < 4; ++i)
      fs::copy_file(MakeClip(Clip::Mp4VideoOnly), clips + "/clip" + std::to_string(i) + ".mp4");
  }
  // Slides name p0.png upwards, so more than 62 would name missing pictures. Paths go into the XML
  // unescaped and must hold no quote, ampersand or angle bracket. Empty music still writes an
  // audio element, with an empty source.
  std::string Show(int slides, const std::string& extra_slide, const std::string& music) {
    std::string text = "<?xml version=\"1.0\" ?>\n<slideshow>\n";
    for (int i = 0; i < slides; ++i)
      text += "    <slide source=\"" + pictures + "/p" + std::to_string(i) + ".png\" duration=\"5.00\" />\n";
    if (!extra_slide.empty()) text += "    <slide source=\"" + extra_slide + "\" duration=\"5.00\" />\n";
    return text + "    <audio source=\"" + music + "\" />\n</slideshow>\n";
  }
  // Runs `count` send-to programs at once; their exit statuses and standard errors.
  std::vector<std::pair<int, std::string>> SendTo(int count = 1) {
    const std::string dir = NewFolder("run");
    // The output names in the loop are relative, so the shell must first change to the run folder.
    // `count` may be at most 4, the number of clips SetUp makes.
    std::string line = "unset DISPLAY WAYLAND_DISPLAY; cd '" + dir + "'; ";
    for (int i = 0; i < count; ++i)
      line += "( '" SUITE_TOOL_DIR "/Sandrel' '/sendto=My Computer' '" + clips + "/clip" + std::to_string(i) +
              ".mp4' >/dev/null 2>err" + std::to_string(i) + "; echo $? >status" + std::to_string(i) +
              " ) & ";
    // Without the wait the shell could return before the background programs end, and std::stoi
    // would throw on a status file still empty.
    Shell(line + "wait");
    std::vector<std::pair<int, std::string>> runs;
    for (int i = 0; i < count; ++i)
      runs.emplace_back(std::stoi(Slurp(dir + "/status" + std::to_string(i))),
                        Slurp(dir + "/err" + std::to_string(i)));
    return runs;
  }
  std::string folder, show, pictures, clips;
};

TEST_F(SlideShowFileTest, WhateverTheShowHoldsTheProgramRunsAndTheShowIsKept) {
  const std::string good = Show(3, "", "");
  const std::string utf8 = Show(1, pictures + "/caf\xC3\xA9.png", "");
  const std::string loop = pictures + "/loop.png";
  // The link names itself, relative to its own folder, so it can never be resolved.
  fs::create_symlink("loop.png", loop);
  struct Case {
    const char* name;
    std::string bytes;
    bool damaged;  // kept aside and reported; otherwise left exactly as it was, without a word
  };
  // The second case ends in "dura"; the third keeps the first byte of the two-byte é and drops the
  // second. The long name has 304 bytes, where common file systems allow 255.
  const Case cases[] = {
      {"junk byte before the declaration", "\x01" + good, true},
      {"cut inside an element", good.substr(0, good.find("duration") + 4), true},
      {"cut inside a UTF-8 sequence", utf8.substr(0, utf8.find("\xC3\xA9") + 1), true},
      {"a missing picture", Show(2, pictures + "/unplugged/gone.png", ""), false},
      {"missing music", Show(2, "", pictures + "/gone.mp3"), false},
      {"a picture name too long for the system", Show(1, pictures + "/" + std::string(300, 'n') + ".png", ""),
       false},
      {"a picture link that loops", Show(1, loop, ""), false},
      {"an unchanged show", Show(62, "", ""), false},
  };
  for (const Case& c : cases) {
    // Removes what the previous case kept aside, so that exactly one such file can be expected
    // below.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(show, std::ios::binary) << c.bytes;
    // A time in 2001, so that any rewrite during the run shows, however coarse the file system's
    // clock. It must be set after the write and before the stamp is taken.
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, show.c_str(), old, 0);
    const Stamp before = StampOf(show);
    const auto runs = SendTo();
    // Even a damaged show does not make the transfer fail.
    EXPECT_EQ(0, runs[0].first) << c.name << ": " << runs[0].second;
    if (c.damaged) {
      EXPECT_NE(std::string::npos, runs[0].second.find("The slide show \"" + show + "\" is damaged ("))
          << c.name << ": " << runs[0].second;
      EXPECT_NE(std::string::npos, runs[0].second.find("It was kept as \"" + show + ".corrupt-"))
          << c.name << ": " << runs[0].second;
      EXPECT_FALSE(fs::exists(show)) << c.name;
      const auto aside = Starting(folder, "SlideShow.xml.corrupt-");
      ASSERT_EQ(1u, aside.size()) << c.name;
      EXPECT_EQ(c.bytes, Slurp(aside[0])) << c.name;
    } else {
      EXPECT_EQ("", runs[0].second) << c.name;
      EXPECT_EQ(c.bytes, Slurp(show)) << c.name;
      EXPECT_TRUE(before == StampOf(show)) << c.name << ": the file is not rewritten";
      // The dot at the end leaves out the show itself and matches anything put beside it under a
      // longer name.
      EXPECT_TRUE(Starting(folder, "SlideShow.xml.").empty()) << c.name;
    }
  }
}

TEST_F(SlideShowFileTest, FourSendToRunsAtOnceLeaveTheShowAsItWas) {
  fs::create_directories(folder);
  const std::string bytes = Show(62, "", "");
  std::ofstream(show) << bytes;
  const Stamp before = StampOf(show);
  // The four programs convert different clips but share this one show file.
  for (const auto& [status, err] : SendTo(4)) {
    EXPECT_EQ(0, status) << err;
    EXPECT_EQ("", err);
  }
  EXPECT_EQ(bytes, Slurp(show));
  EXPECT_TRUE(before == StampOf(show));
}

}  // namespace
