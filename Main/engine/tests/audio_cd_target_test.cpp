// The audio CD target: its place in the device list, fill level and play times from the work
// folder, the engine it burns through, and a missing engine reported instead of used.
#include <gtest/gtest.h>

#include <sandrel/audio_cd_target.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel_test/transfer_fixture.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using sandrel::CAudioCDTgtDev;
using sandrel::CKestrinDoc;

// XDG_DATA_HOME must be set, since a string cannot be built from a null pointer.
std::string WorkFolder() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/CD Audio Burning";
}

// Truncating upwards gives a file of any size without writing data; it reads as zeros. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void MakeFile(const std::string& path, off_t size) {
  std::ofstream(path).close();
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// The asterisk stands outside the quotes so that the shell expands it, while the blanks in the
// path stay quoted. With -f an already empty folder is no error.
void ClearWorkFolder() { suite_test::run_command("rm -f '" + WorkFolder() + "'/*"); }

class AudioCdTargetTest : public ::testing::Test {
 protected:
  void SetUp() override { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  // The environment and the work folder outlive a single test, so a leftover drive map or file
  // would change the result of the next one.
  void TearDown() override {
    unsetenv("SUITE_DRIVE_MAP");
    ClearWorkFolder();
  }
  // Null if the document has no such device or it is of another class.
  CAudioCDTgtDev* Target(CKestrinDoc& doc) {
    return dynamic_cast<CAudioCDTgtDev*>(doc.FindDeviceById(CAudioCDTgtDev::kId));
  }
  sandrel_test::FakeUi ui_;
  sandrel_test::FakePower power_;
};

TEST_F(AudioCdTargetTest, FollowsTheComputerTargetAndMakesItsWorkFolder) {
  CKestrinDoc doc(ui_, power_);
  const auto& devices = doc.GetDevices();
  // Both start at the device count, meaning "not found". A missing audio CD target fails the
  // ASSERT, and a missing computer target fails the order check, as the count is above every
  // index.
  size_t computer = devices.size(), audio_cd = devices.size();
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i]->GetKind() == 1 && devices[i]->GetName() == u"My Computer") computer = i;
    if (devices[i] == Target(doc)) audio_cd = i;
  }
  ASSERT_LT(audio_cd, devices.size());
  EXPECT_LT(computer, audio_cd);
  EXPECT_EQ(devices[audio_cd]->GetName(), u"Audio CD");
  EXPECT_EQ(devices[audio_cd]->GetBitmapId(), 352u);
  EXPECT_EQ(doc.FindDeviceByName(u"Audio CD", 1), devices[audio_cd]);
  struct stat st {};
  EXPECT_EQ(stat(WorkFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(AudioCdTargetTest, FillLevelCountsWaveFilesAgainstTheCdCapacity) {
  CKestrinDoc doc(ui_, power_);
  CAudioCDTgtDev* target = Target(doc);
  struct Case {
    off_t wave_bytes;
    // The capacity is 776,160,000 bytes, which is 4400 seconds at 176,400 bytes each, and counts
    // as level 1000. Half of it gives 500, one byte less than all of it gives 999 because the
    // level is rounded down, and twice as much gives 2000 because it is not capped.
    int level;
  } cases[] = {{0, 0}, {388080000, 500}, {776159999, 999}, {776160000, 1000}, {1552320000, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wave_bytes);
    ClearWorkFolder();
    // Split over two files; a file of another kind does not count.
    MakeFile(WorkFolder() + "/one.wav", c.wave_bytes / 2);
    // Takes the remainder, so odd sizes add up exactly: 776,159,999 is split into 388,079,999 and
    // 388,080,000. The capital suffix checks that case is ignored.
    MakeFile(WorkFolder() + "/two.WAV", c.wave_bytes - c.wave_bytes / 2);
    MakeFile(WorkFolder() + "/other.mpeg", 100000000);
    EXPECT_EQ(target->GetFillLevel(), c.level);
  }
}

TEST_F(AudioCdTargetTest, TitleListHasPlayTimesAndEmptyArtists) {
  CKestrinDoc doc(ui_, power_);
  CAudioCDTgtDev* target = Target(doc);
  // These files hold no Wave header, so the play time can only come from their size. 10,584,000
  // bytes are 60 seconds, one byte below 176,400 is still 0:00, and 125 seconds give 2:05.
  MakeFile(WorkFolder() + "/a minute.wav", 10584000);
  MakeFile(WorkFolder() + "/b short.wav", 176399);
  MakeFile(WorkFolder() + "/c long.wav", 176400 * 125);
  std::vector<sandrel::CDeviceTitle> titles;
  ASSERT_TRUE(target->GetTitleList(titles));
  ASSERT_EQ(titles.size(), 3u);
  const char16_t* names[] = {u"a minute", u"b short", u"c long"};
  const char16_t* times[] = {u"1:00", u"0:00", u"2:05"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(titles[i].title, names[i]);
    EXPECT_TRUE(titles[i].artist.empty());
    EXPECT_EQ(sandrel::FormatPlayTime(static_cast<LONGLONG>(titles[i].seconds)), times[i]);
  }
  ClearWorkFolder();
  titles.clear();
  // An empty folder is a valid, empty list and not a failure.
  EXPECT_TRUE(target->GetTitleList(titles));
  EXPECT_TRUE(titles.empty());
}

TEST_F(AudioCdTargetTest, MissingEngineIsReportedAndNothingBurns) {
  // The engine's module is not registered in this test's registry.
  sandrel_test::Regsvr("-u", "disc_engines");
  CKestrinDoc doc(ui_, power_);
  CAudioCDTgtDev* target = Target(doc);
  EXPECT_EQ(target->GetEngine(), nullptr);
  EXPECT_TRUE(FAILED(target->CreateResult()));
  // The old entry shows that the list is emptied even when there is no engine to ask.
  std::vector<sandrel::CString> burners{u"stale"};
  target->GetBurnerNames(burners);
  EXPECT_TRUE(burners.empty());
  EXPECT_TRUE(FAILED(target->AddTracks()));
  EXPECT_FALSE(target->Burn());
  // All the calls above together may show one message only, and no progress window opens.
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0], "The disc burning engine is not installed. Nothing was burned.");
  EXPECT_EQ(ui_.burn_progress, 0);
}

TEST_F(AudioCdTargetTest, BurnHandsTheTrackListToTheEngineInListOrder) {
  ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
  const std::string dir = suite_test::make_temp_dir("cdtarget");
  const std::string map = dir + "/drives.map";
  std::ofstream(map) << "E: optical " << dir << "/disc.cue\n";
  // Set before the document is created, so the map is in place for whatever looks up drives from
  // then on.
  setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
  // Two CD-audio WAVs of 3 and 1 sectors' data, written as the Wave format does.
  auto wave = [](const std::string& path, uint32_t bytes, char fill) {
    std::string f = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header without them is 36, so 7056
    // bytes of data give 7092.
    const uint32_t riff = 36 + bytes;
    f.append(reinterpret_cast<const char*>(&riff), 4);
    const unsigned char fmt[] = {'W', 'A', 'V', 'E', 'f', 'm',  't',  ' ', 16,  0,    0,
                                 0,   1,   0,   2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1,
                                 2,   0,   4,   0,   16,  0,    'd',  'a', 't', 'a'};
    f.append(reinterpret_cast<const char*>(fmt), sizeof fmt);
    f.append(reinterpret_cast<const char*>(&bytes), 4);
    f.append(bytes, fill);
    std::ofstream(path, std::ios::binary) << f;
  };
  // The device makes its work folder.
  CKestrinDoc doc(ui_, power_);
  CAudioCDTgtDev* target = Target(doc);
  // Whole sectors of 2352 bytes need no padding, and the different fill letters show in the image
  // which track came first.
  wave(WorkFolder() + "/first.wav", 2352 * 3, 'a');
  wave(WorkFolder() + "/second.wav", 2352, 'b');
  ASSERT_NE(target->GetEngine(), nullptr);
  std::vector<sandrel::CString> burners;
  target->GetBurnerNames(burners);
  ASSERT_EQ(burners.size(), 1u);
  EXPECT_EQ(burners[0].substr(0, 2), u"E:");
  EXPECT_TRUE(target->Burn());
  EXPECT_EQ(ui_.burn_progress, 1);
  // The image holds the bare sound data: no Wave header may appear in front of or between the
  // tracks.
  EXPECT_EQ(suite_test::read_file(dir + "/disc.bin"), std::string(2352 * 3, 'a') + std::string(2352, 'b'));
  // A second burn gives the same disc: the track list is handed over afresh each time.
  EXPECT_TRUE(target->Burn());
  // Four sectors are 9408 bytes; a track list that had grown from the first burn would give more.
  EXPECT_EQ(suite_test::read_file(dir + "/disc.bin").size(), 2352u * 4);
  EXPECT_TRUE(ui_.messages.empty());
}

}  // namespace
