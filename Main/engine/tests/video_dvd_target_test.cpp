// The video DVD target: its place among the targets, the profile of the video system, the size
// check before queueing (reduced bit rate, refusals, an empty selection on a full disc), the fill
// level of both disc types, the engine's project and a used disc.
#include <gtest/gtest.h>

#include <sandrel/audio_cd_target.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/video_dvd_target.h>
#include <sandrel_test/transfer_fixture.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using sandrel::CKestrinDoc;
using sandrel::CVideoDVDTgtDev;

// Files in this folder count as used space on the disc. XDG_DATA_HOME must be set, and the tests
// build a CKestrinDoc before they put files here, because MakeFile does not create the folder.
std::string WorkFolder() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/DVD Video Burning";
}

// truncate sets the length without writing data, so files of several gigabytes cost little where
// the file system supports holes.
void MakeFile(const std::string& path, off_t size) {
  std::ofstream(path).close();
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

const char kNoRoom[] = "There is not enough free space on the target medium.";
const char kReduce[] =
    "There is not enough free space on the target medium. Do you want to reduce the video bit rate?";

class VideoDvdTargetTest : public ::testing::Test {
 protected:
  void SetUp() override { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  // Undoes what a test may have changed: leftover files would count as used space in the next
  // test, and the video system and drive map would carry over.
  void TearDown() override {
    suite_test::run_command("rm -rf '" + WorkFolder() + "'");
    sandrel::CKestrinApp::WriteProfileString(u"Devices", u"Video System", u"PAL");
    unsetenv("SUITE_DRIVE_MAP");
  }
  // Null when the document has no such device or when it is of another class.
  CVideoDVDTgtDev* Target(CKestrinDoc& doc) {
    return dynamic_cast<CVideoDVDTgtDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdTarget));
  }
  sandrel_test::FakeUi ui_;
  sandrel_test::FakePower power_;
};

TEST_F(VideoDvdTargetTest, SecondTargetBeforeTheAudioCd) {
  CKestrinDoc doc(ui_, power_);
  std::vector<sandrel::CString> targets;
  for (sandrel::CBaseDevice* d : doc.GetDevices())
    if (d->GetKind() == 1) targets.push_back(d->GetName());
  ASSERT_GE(targets.size(), 3u);
  EXPECT_EQ(targets[0], u"My Computer");
  EXPECT_EQ(targets[1], u"Video DVD");
  EXPECT_EQ(targets[2], u"Blu-Ray Video");
  EXPECT_EQ(targets[3], u"Audio CD");
  CVideoDVDTgtDev* dvd = Target(doc);
  ASSERT_NE(dvd, nullptr);
  EXPECT_EQ(dvd->GetBitmapId(), 353u);
  EXPECT_EQ(dvd->GetVolumeName(), u"Untitled Volume");
  struct stat st {};
  EXPECT_EQ(stat(WorkFolder().c_str(), &st), 0);
}

TEST_F(VideoDvdTargetTest, ProfileFollowsTheVideoSystemAndUndoesAReduction) {
  CKestrinDoc doc(ui_, power_);
  CVideoDVDTgtDev* dvd = Target(doc);
  EXPECT_EQ(dvd->GetHandler().GetSelectedProfile(), 1);
  // Plays the part of a reduction made by an earlier size check; PrepareTransfer has to replace it
  // with the 8000 of the newly chosen profile.
  dvd->GetHandler().CurrentVideo().bit_rate = 1363;
  sandrel::CKestrinApp::WriteProfileString(u"Devices", u"Video System", u"ntsc");
  EXPECT_TRUE(dvd->PrepareTransfer(nullptr));
  EXPECT_EQ(dvd->GetHandler().GetSelectedProfile(), 2);
  EXPECT_EQ(dvd->GetHandler().CurrentVideo().height, 480);
  EXPECT_EQ(dvd->GetHandler().CurrentVideo().bit_rate, 8000);
  sandrel::CKestrinApp::WriteProfileString(u"Devices", u"Video System", u"PAL");
  EXPECT_TRUE(dvd->PrepareTransfer(nullptr));
  EXPECT_EQ(dvd->GetHandler().GetSelectedProfile(), 1);
  EXPECT_EQ(dvd->GetHandler().CurrentVideo().height, 576);
}

TEST_F(VideoDvdTargetTest, SizeCheckCases) {
  // Disc type 0 holds 4.7e9 bytes, type 1 holds 8.5e9, and sound takes 192 kbit/s, or 86.4e6 bytes
  // an hour. An hour at 8000 kbit/s needs 3.6864e9 bytes, which fits beside 1e9 used bytes but not
  // beside 4e9 on type 0. There 700e6 - 86.4e6 = 613.6e6 bytes remain for the picture, and x 8 /
  // 3.6e6 gives 1363 kbit/s. A reduction is offered above 500 kbit/s; at or below that the
  // transfer is refused without a question.
  struct Case {
    const char* name;
    off_t used;
    int disc_type;
    double seconds;
    std::vector<int> answers;
    bool queued;
    std::vector<std::string> messages;
    int video_rate;
  } cases[] = {
      {"fits", 1000000000, 0, 3600, {}, true, {}, 8000},
      {"reduced after OK", 4000000000, 0, 3600, {sandrel::IDOK}, true, {kReduce}, 1363},
      {"reduction refused", 4000000000, 0, 3600, {sandrel::IDCANCEL}, false, {kReduce}, 8000},
      {"fits on a dual-layer disc", 4000000000, 1, 3600, {}, true, {}, 8000},
      // 100,000,000 bytes left for an hour: (100e6 - 86.4e6) x 8 / 3.6e6 = 30 kbit/s.
      {"500 or less", 4600000000, 0, 3600, {}, false, {kNoRoom}, 8000},
      // Exactly 500 kbit/s: 86.4e6 of sound and 225e6 of picture.
      {"exactly 500", 4700000000 - 86400000 - 225000000, 0, 3600, {}, false, {kNoRoom}, 8000},
      // A full disc and nothing measurable selected: no rate to compute.
      {"full disc, duration 0", 4800000000, 0, 0, {}, false, {kNoRoom}, 8000},
      {"room, duration 0", 0, 0, 0, {}, true, {}, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandrel_test::FakeUi ui;
    ui.answers = c.answers;
    CKestrinDoc doc(ui, power_);
    CVideoDVDTgtDev* dvd = Target(doc);
    // The cases share one folder, so the previous case's file has to go first. The * stays outside
    // the quotes for the shell to expand it.
    suite_test::run_command("rm -f '" + WorkFolder() + "'/*");
    MakeFile(WorkFolder() + "/old.mpeg", c.used);
    dvd->SetDiscType(c.disc_type);
    dvd->ChooseProfile();
    EXPECT_EQ(dvd->CheckSize(c.seconds), c.queued);
    EXPECT_EQ(ui.messages, c.messages);
    EXPECT_EQ(dvd->GetHandler().CurrentVideo().bit_rate, c.video_rate);
  }
}

TEST_F(VideoDvdTargetTest, FillLevelOfBothDiscTypes) {
  CKestrinDoc doc(ui_, power_);
  CVideoDVDTgtDev* dvd = Target(doc);
  MakeFile(WorkFolder() + "/a.mpeg", 2350000000);
  MakeFile(WorkFolder() + "/b.MPEG", 0);
  // Must not count towards the level: with it the result would be 3.35e9 x 1000 / 4.7e9 = 712
  // instead of 500.
  MakeFile(WorkFolder() + "/c.wav", 1000000000);
  EXPECT_EQ(dvd->GetFillLevel(), 500);
  dvd->SetDiscType(1);
  EXPECT_EQ(dvd->GetFillLevel(), 276);  // 2,350,000,000 x 1000 / 8,500,000,000
}

TEST_F(VideoDvdTargetTest, MissingEngineIsReportedAndNothingBurns) {
  // The exit status goes unchecked; the null from GetEngine below confirms the state this test
  // needs. The engine is not registered again here, so a test that needs it registers it itself.
  sandrel_test::Regsvr("-u", "disc_engines");
  CKestrinDoc doc(ui_, power_);
  CVideoDVDTgtDev* dvd = Target(doc);
  EXPECT_EQ(dvd->GetEngine(), nullptr);
  // The stale entry shows that GetBurnerNames empties the list even without an engine.
  std::vector<sandrel::CString> burners{u"stale"};
  dvd->GetBurnerNames(burners);
  EXPECT_TRUE(burners.empty());
  EXPECT_FALSE(dvd->Burn(u"/tmp/x.iso", true));
  EXPECT_EQ(ui_.messages,
            std::vector<std::string>{"The disc burning engine is not installed. Nothing was burned."});
  EXPECT_EQ(ui_.burn_progress, 0);
}

TEST_F(VideoDvdTargetTest, UsedDiscIsErasedOnlyOnYes) {
  ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
  const std::string dir = suite_test::make_temp_dir("dvdtarget");
  // Maps drive E: to a plain file, so an erase shows in the file's size. The variable is set
  // before the document and its engine are created.
  std::ofstream(dir + "/drives.map") << "E: optical " << dir << "/disc.iso\n";
  setenv("SUITE_DRIVE_MAP", (dir + "/drives.map").c_str(), 1);
  const char kErase[] = "The inserted disc is not empty. Do you want to erase the contenct of the disc?";
  struct Case {
    const char* name;
    int answer;
    int progress_windows;  // the erase's, then the burn's
    bool erased;
  } cases[] = {{"No burns over it", sandrel::IDNO, 1, false}, {"Yes erases first", sandrel::IDYES, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case so that both start with a disc that has content.
    std::ofstream(dir + "/disc.iso") << "old data";
    // A FakeUi of its own instead of ui_, so that messages and progress windows are counted from
    // zero in each case.
    sandrel_test::FakeUi ui;
    ui.answers = {c.answer};
    CKestrinDoc doc(ui, power_);
    CVideoDVDTgtDev* dvd = Target(doc);
    ASSERT_NE(dvd->GetEngine(), nullptr);
    // No titles: the burn itself fails, after the question and the erase.
    EXPECT_FALSE(dvd->Burn(u"E:", false));
    ASSERT_GE(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0], kErase);
    EXPECT_EQ(ui.burn_progress, c.progress_windows);
    // An empty file is the erased disc. After No it must still have content, although the burn was
    // attempted and failed.
    EXPECT_EQ(suite_test::read_file(dir + "/disc.iso").empty(), c.erased);
    EXPECT_EQ(ui.messages.back(), "There are no titles to burn.");
  }
}

}  // namespace
