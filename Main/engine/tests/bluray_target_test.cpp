// The Blu-ray target: its place among the devices, the profile of the video system chosen once, the
// fill level of the staged video and sound for each disc type, the project handed to the engine
// with the old disc structure cleared, and a missing engine.
#include <gtest/gtest.h>

#include <sandrel/bluray_target.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/video_dvd_target.h>
#include <sandrel_test/transfer_fixture.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using sandrel::CBluRayTgtDev;
using sandrel::CKestrinDoc;

std::string WorkFolder() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/Blu-Ray Video Burning";
}

void MakeFile(const std::string& path, off_t size) {
  std::ofstream(path).close();
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class BluRayTargetTest : public ::testing::Test {
 protected:
  void SetUp() override { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override {
    suite_test::run_command("rm -rf '" + WorkFolder() + "'");
    sandrel::CKestrinApp::WriteProfileString(u"Devices", u"Video System", u"PAL");
  }
  CBluRayTgtDev* Target(CKestrinDoc& doc) {
    return dynamic_cast<CBluRayTgtDev*>(doc.FindDeviceById(CBluRayTgtDev::kId));
  }
  sandrel_test::FakeUi ui_;
  sandrel_test::FakePower power_;
};

TEST_F(BluRayTargetTest, NinthDeviceBetweenTheDiscTargets) {
  CKestrinDoc doc(ui_, power_);
  const auto& devices = doc.GetDevices();
  ASSERT_GE(devices.size(), 10u);
  EXPECT_NE(dynamic_cast<sandrel::CVideoDVDTgtDev*>(devices[7]), nullptr);
  ASSERT_EQ(devices[8], Target(doc));
  EXPECT_EQ(devices[9]->GetName(), u"Audio CD");
  CBluRayTgtDev* br = Target(doc);
  EXPECT_EQ(br->GetName(), u"Blu-Ray Video");
  EXPECT_EQ(br->GetKind(), 1);
  EXPECT_EQ(br->GetBitmapId(), 367u);
  EXPECT_EQ(doc.FindDeviceByName(u"Blu-Ray Video", 1), br);
  EXPECT_EQ(br->GetVolumeName(), u"Untitled Volume");
  EXPECT_TRUE(Exists(WorkFolder()));
}

TEST_F(BluRayTargetTest, ProfileOfTheVideoSystemAtConstructionOnly) {
  CKestrinDoc pal(ui_, power_);
  EXPECT_EQ(Target(pal)->GetHandler().GetSelectedProfile(), 3);
  EXPECT_EQ(Target(pal)->GetHandler().CurrentVideo().height, 1080);
  // The setting changes while the program runs: the next start takes it.
  sandrel::CKestrinApp::WriteProfileString(u"Devices", u"Video System", u"NTSC");
  EXPECT_TRUE(Target(pal)->PrepareTransfer(nullptr));
  EXPECT_EQ(Target(pal)->GetHandler().GetSelectedProfile(), 3);
  CKestrinDoc ntsc(ui_, power_);
  EXPECT_EQ(Target(ntsc)->GetHandler().GetSelectedProfile(), 4);
  // The AVCHD coding follows the same setting, chosen as rarely.
  EXPECT_EQ(Target(pal)->GetAvchdHandler().GetSelectedProfile(), 0);
  EXPECT_EQ(Target(ntsc)->GetAvchdHandler().GetSelectedProfile(), 1);
  EXPECT_EQ(Target(ntsc)->GetAvchdHandler().CurrentVideo().frame_rate, -2997);
}

// The DVD disc types are AVCHD: their transfers stage 1920x1080 H.264 ("NAME.264") beside the PCM
// sound, and the title list takes those with the MPEG-2 titles of a Blu-ray disc, in name order.
TEST_F(BluRayTargetTest, AvchdDiscTypesStageH264) {
  CKestrinDoc doc(ui_, power_);
  CBluRayTgtDev* br = Target(doc);
  struct Case {
    int type;
    const char16_t* video;
  } const cases[] = {{0, u"/w/x.mpv"}, {1, u"/w/x.264"}, {2, u"/w/x.264"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    br->SetDiscType(c.type);
    sandrel::CMPEG2TargetHandler& h = br->GetStagingHandler();
    EXPECT_EQ(&h == &br->GetHandler(), c.type == 0);
    EXPECT_EQ(h.CurrentVideo().width, 1920);
    EXPECT_EQ(h.CurrentVideo().height, 1080);
    std::vector<sandrel::CString> files;
    h.GetOutputFiles(u"/w/x.mpeg", files);
    EXPECT_EQ(files, (std::vector<sandrel::CString>{c.video, u"/w/x.wav"}));
  }
  MakeFile(WorkFolder() + "/b.mpv", 1000);
  MakeFile(WorkFolder() + "/a.264", 2350000000);
  MakeFile(WorkFolder() + "/a.wav", 1000);
  std::vector<sandrel::CDeviceTitle> titles;
  ASSERT_TRUE(br->GetTitleList(titles));
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0].title, u"a");
  EXPECT_EQ(titles[1].title, u"b");
  br->SetDiscType(1);
  // The H.264 titles count: half of a single layer DVD.
  EXPECT_EQ(br->GetFillLevel(), 500);
}

TEST_F(BluRayTargetTest, FillLevelCountsTheStagedVideoAndSound) {
  CKestrinDoc doc(ui_, power_);
  CBluRayTgtDev* br = Target(doc);
  EXPECT_EQ(br->GetFillLevel(), 0);
  // 12,110,004,224 bytes staged: half a Blu-ray disc. Program streams are not this target's.
  MakeFile(WorkFolder() + "/a.mpv", 8000000000);
  MakeFile(WorkFolder() + "/a.wav", 4110004224);
  MakeFile(WorkFolder() + "/old.mpeg", 5000000000);
  struct Case {
    int type;
    int level;
  } const cases[] = {{0, 500}, {1, 2576}, {2, 1424}, {7, 1424}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    br->SetDiscType(c.type);
    EXPECT_EQ(br->GetFillLevel(), c.level);
  }
}

TEST_F(BluRayTargetTest, BurnClearsTheOldDiscAndHandsTheTitlesInOrder) {
  ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
  CKestrinDoc doc(ui_, power_);
  CBluRayTgtDev* br = Target(doc);
  ASSERT_NE(br->GetEngine(), nullptr);
  mkdir((WorkFolder() + "/BDMV").c_str(), 0755);
  mkdir((WorkFolder() + "/CERTIFICATE").c_str(), 0755);
  std::ofstream(WorkFolder() + "/BDMV/index.bdmv") << "old";
  std::ofstream(WorkFolder() + "/CERTIFICATE/id.bdmv") << "old";
  std::ofstream(WorkFolder() + "/b.mpv") << "not video";
  std::ofstream(WorkFolder() + "/a.mpv") << "not video either";
  const std::string image = suite_test::make_temp_dir("brtarget") + "/out.iso";
  EXPECT_FALSE(br->Burn(sandrel::CString(image.begin(), image.end()), true));
  EXPECT_EQ(ui_.burn_progress, 1);
  // The first title in list order is the one the engine refuses.
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].rfind("Cannot multiplex the title: " + WorkFolder() + "/a.mpv", 0), 0u)
      << ui_.messages[0];
  EXPECT_FALSE(Exists(WorkFolder() + "/BDMV/index.bdmv"));
  EXPECT_FALSE(Exists(WorkFolder() + "/CERTIFICATE/id.bdmv"));
  EXPECT_FALSE(Exists(image));
}

TEST_F(BluRayTargetTest, MissingEngineIsReportedAndNothingBurns) {
  sandrel_test::Regsvr("-u", "disc_engines");
  CKestrinDoc doc(ui_, power_);
  CBluRayTgtDev* br = Target(doc);
  EXPECT_EQ(br->GetEngine(), nullptr);
  EXPECT_TRUE(FAILED(br->CreateResult()));
  std::vector<sandrel::CString> burners{u"stale"};
  br->GetBurnerNames(burners);
  EXPECT_TRUE(burners.empty());
  for (bool iso : {true, false}) {
    SCOPED_TRACE(iso);
    ui_.messages.clear();
    EXPECT_FALSE(br->Burn(iso ? u"/tmp/x.iso" : u"E:", iso));
    EXPECT_EQ(ui_.messages,
              std::vector<std::string>{"The disc burning engine is not installed. Nothing was burned."});
  }
  EXPECT_EQ(ui_.burn_progress, 0);
}

}  // namespace

namespace {

// The engine draws the disc's menu with Qt; like Sandrel, the test owns the application on its
// main thread.
struct QtApplication : ::testing::Environment {
  void SetUp() override {
    static int argc = 3;
    static char name[] = "sandrel_bluray_target_test", platform[] = "-platform", offscreen[] = "offscreen";
    static char* argv[] = {name, platform, offscreen, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
  }
};
const ::testing::Environment* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace
