// The Blu-ray target's page: the staged pictures listed as titles (their sound files not), the
// three disc types and their fill levels, the volume name, the engine's burners, Create ISO Image
// through the engine, and a missing engine.
#include <gtest/gtest.h>
#include <sandrel/bluray_target.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/bluray_page.h>
#include <sandrel_ui/media_list.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ui_test_support.h"

namespace {

using namespace sandrel;
using namespace sandrel::ui;

std::string WorkFolder() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/Blu-Ray Video Burning";
}

class BluRayPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_test::App();
    dir_ = suite_test::make_temp_dir("brpage");
    std::ofstream(dir_ + "/drives.map")
        << "E: optical " << dir_ << "/e.iso\nF: optical " << dir_ << "/f.iso\n";
    setenv("SUITE_DRIVE_MAP", (dir_ + "/drives.map").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SUITE_DRIVE_MAP");
    suite_test::run_command("rm -rf '" + WorkFolder() + "'");
  }
  std::string dir_;
  sandrel_test::FakeUi ui_;
  sandrel_test::FakePower power_;
};

TEST_F(BluRayPageTest, TitlesDiscTypesVolumeAndCreateIsoImage) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("xorriso")) GTEST_SKIP();
  ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
  CKestrinDoc doc(ui_, power_);
  auto* device = dynamic_cast<CBluRayTgtDev*>(doc.FindDeviceById(CBluRayTgtDev::kId));
  ASSERT_NE(device, nullptr);
  // One short title as the profile stages it, its pair a quarter of the disc.
  const std::string base = WorkFolder() + "/clip";
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25 -t 1 -c:v "
                                    "mpeg2video -f mpeg2video '" +
                                    base + ".mpv' -f lavfi -i sine=r=48000 -ac 2 -t 1 '" + base + ".wav'"),
            0);
  std::ofstream(WorkFolder() + "/pad.wav").close();
  ASSERT_EQ(truncate((WorkFolder() + "/pad.wav").c_str(), 6055002112), 0);
  CBluRayTgtPage page(&doc, device);
  device->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  ASSERT_EQ(page.List()->GetItemCount(), 1);
  std::vector<CString> files;
  page.GetAllFiles(files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], CString(base.begin(), base.end()) + u".mpv");
  EXPECT_EQ(page.FillLevel()->GetPos(), 250);
  ASSERT_EQ(page.DiscType()->count(), 3);
  EXPECT_EQ(page.DiscType()->itemText(1), QStringLiteral("DVD-5 Single Layer DVD (AVCHD)"));
  // Overfull on a single layer DVD: the bar shows full.
  struct Case {
    int index;
    int level;
  } const cases[] = {{1, 1288}, {2, 712}, {0, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    page.DiscType()->setCurrentIndex(c.index);
    page.OnDiscType(c.index);
    EXPECT_EQ(device->GetDiscType(), c.index);
    EXPECT_EQ(device->GetFillLevel(), c.level);
    EXPECT_EQ(page.FillLevel()->GetPos(), c.level);
  }
  EXPECT_EQ(page.VolumeName()->text(), QStringLiteral("Untitled Volume"));
  page.VolumeName()->setText(QStringLiteral("SUMMER"));
  EXPECT_EQ(device->GetVolumeName(), u"SUMMER");
  ASSERT_EQ(page.Burners()->count(), 2);
  EXPECT_EQ(page.Burners()->itemText(1).left(2), QStringLiteral("F:"));
  unlink((WorkFolder() + "/pad.wav").c_str());

  const std::string image = dir_ + "/summer.iso";
  {
    ui_test::ScriptedDialogs dialogs;
    dialogs.On<QFileDialog>([&](QFileDialog& d) {
      EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptSave);
      d.selectFile(QString::fromStdString(image));
      return static_cast<int>(QDialog::Accepted);
    });
    FindById<QPushButton>(&page, 1006)->click();
  }
  EXPECT_EQ(ui_.burn_progress, 1);
  EXPECT_TRUE(ui_.messages.empty()) << ui_.messages.front();
  std::string out;
  suite_test::run_command("xorriso -indev '" + image + "' -pvd_info -find / 2>&1", &out);
  EXPECT_NE(out.find("Volume Id    : SUMMER"), std::string::npos) << out;
  EXPECT_NE(out.find("'/BDMV/STREAM/00000.m2ts'"), std::string::npos) << out;
  EXPECT_NE(out.find("'/CERTIFICATE'"), std::string::npos) << out;
  device->GetPage()->AttachWindow(nullptr);
}

TEST_F(BluRayPageTest, MissingEngineListsNoBurnerAndBothCommandsReportIt) {
  sandrel_test::Regsvr("-u", "disc_engines");
  CKestrinDoc doc(ui_, power_);
  auto* device = dynamic_cast<CBluRayTgtDev*>(doc.FindDeviceById(CBluRayTgtDev::kId));
  ASSERT_NE(device, nullptr);
  CBluRayTgtPage page(&doc, device);
  device->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  EXPECT_EQ(page.Burners()->count(), 0);
  page.OnBurn();
  {
    ui_test::ScriptedDialogs dialogs;
    dialogs.On<QFileDialog>([&](QFileDialog& d) {
      d.selectFile(QString::fromStdString(dir_ + "/never.iso"));
      return static_cast<int>(QDialog::Accepted);
    });
    page.OnCreateIso();
  }
  const std::string missing = "The disc burning engine is not installed. Nothing was burned.";
  EXPECT_EQ(ui_.messages, (std::vector<std::string>{missing, missing}));
  EXPECT_EQ(ui_.burn_progress, 0);
  EXPECT_TRUE(suite_test::read_file(dir_ + "/never.iso").empty());
  device->GetPage()->AttachWindow(nullptr);
}

}  // namespace
