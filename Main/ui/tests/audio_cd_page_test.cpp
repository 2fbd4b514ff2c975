// The audio CD page over a drive map: drives and tracks listed, checks kept across a device
// arrival, tasks from the checked tracks, a double click opening the track's .cda file.
#include <sandrel/audio_cd_source.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/audio_cd_page.h>
#include <sandrel_ui/media_list.h>

#include <gtest/gtest.h>

#include <QComboBox>

#include <cstdlib>
#include <fstream>

#include "ui_test_support.h"

using namespace sandrel;
using namespace sandrel::ui;

namespace {

class AudioCdPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_test::App();
    map = sandrel_test::NewFolder("map") + "/drives.map";
    setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
  }
  void TearDown() override { unsetenv("SUITE_DRIVE_MAP"); }
  std::string map;
  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
};

TEST_F(AudioCdPageTest, ListsDrivesAndTracksAndKeepsChecksAcrossAnArrival) {
  const std::string twelve = sandrel_test::MakeCdImage(
      sandrel_test::NewFolder("twelve"), {75, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 18000});
  const std::string two = sandrel_test::MakeCdImage(sandrel_test::NewFolder("two"), {75, 150});
  ASSERT_FALSE(twelve.empty());
  ASSERT_FALSE(two.empty());
  std::ofstream(map) << "D: optical " << twelve << " \nE: optical -\n";
  CKestrinDoc doc(fake_ui, power);
  auto* cd = static_cast<CAudioCDSrcDev*>(doc.FindDeviceById(CAudioCDSrcDev::kId));
  ASSERT_NE(cd, nullptr);
  CAudioCDSrcPage page(&doc, cd);
  cd->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  QComboBox* combo = page.DriveCombo();
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(0), QStringLiteral("D: (Audio CD)"));
  EXPECT_EQ(combo->itemText(1), QStringLiteral("E: (no disc)"));
  CMediaListCtrl* list = page.List();
  ASSERT_EQ(list->GetItemCount(), 12);
  EXPECT_EQ(list->GetItem(0)->text, QStringLiteral("Track 1\nDuration:\t00:01"));
  EXPECT_EQ(list->GetItem(11)->text, QStringLiteral("Track 12\nDuration:\t04:00"));

  // Tracks 2 and 5 checked: two tasks, D:1 and D:4; the checks stay.
  list->SetCheck(1, true);
  list->SetCheck(4, true);
  std::vector<ITask*> tasks;
  cd->CreateTasks(tasks, static_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1)), nullptr);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(static_cast<CTranscodeTask*>(tasks[0])->GetItemName(), u"Audio CD - Track 2");
  EXPECT_EQ(static_cast<CTranscodeTask*>(tasks[0])->GetSourceLocation(), u"D:1");
  EXPECT_EQ(static_cast<CTranscodeTask*>(tasks[1])->GetSourceLocation(), u"D:4");
  for (ITask* t : tasks) delete t;
  EXPECT_TRUE(list->GetCheck(1));

  // Another disc arrives in D: the same positions stay checked where they exist.
  std::ofstream(map) << "D: optical " << two << "\nE: optical -\n";
  doc.BroadcastHint(HINT_DEVICE_ARRIVAL, nullptr);
  ASSERT_EQ(list->GetItemCount(), 2);
  EXPECT_FALSE(list->GetCheck(0));
  EXPECT_TRUE(list->GetCheck(1));

  // Picking the empty drive empties the list; picking D again lists its tracks.
  combo->setCurrentIndex(1);
  page.OnDriveChanged(1);
  EXPECT_EQ(list->GetItemCount(), 0);
  combo->setCurrentIndex(0);
  page.OnDriveChanged(0);
  EXPECT_EQ(list->GetItemCount(), 2);

  // A double click on the first track opens its .cda file with the shell.
  ui_test::RecordingLauncher launcher;
  list->setCurrentIndex(list->model()->index(0, list->DescriptionColumn()));
  page.OnListNotify(MLN_ITEM_OPENED);
  EXPECT_EQ(launcher.urls, std::vector<std::string>{"D:\\Track01.cda"});
}

}  // namespace
