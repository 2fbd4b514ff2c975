// The pages of the netbook, cell phone and console targets over a drive map: the drives and
// folders they show, what they tell the devices, and what follows a device arrival or removal.
#include <sandrel/itunes_devices.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/portable_devices.h>
#include <sandrel/target_handler.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/portable_pages.h>
#include <win32/known_folders.h>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "ui_test_support.h"

using namespace sandrel;
using namespace sandrel::ui;

namespace {

// Drives the device pages through text files that describe which drives are plugged in. A test
// writes a map of letter, kind, folder and optional label, builds a CKestrinDoc, attaches a page
// to its device and calls OnFirstShow. It then compares the page's list and combos with what the
// device reports as its target. Where a test changes the map under a live document, it also
// broadcasts an arrival or removal hint before looking again. The map path travels in an
// environment variable, which is state of the whole process, so two of these tests must not run at
// once in one process.
class PortablePagesTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the one-second clip is encoded a single time and the tests copy it
  // under the names they need.
  static void SetUpTestSuite() {
    ui_test::App();
    ASSERT_TRUE(ui_test::RegisterDravit());
    video = ui_test::MakeMedia("clip.mp4",
                               "-f lavfi -i testsrc2=s=320x240:r=25 -t 1 -c:v libx264 -pix_fmt yuv420p");
    ASSERT_FALSE(video.empty());
  }
  void SetUp() override {
    // Only the path is fixed here; the file appears with the first call of Map. setenv keeps its
    // own copy of the text.
    map = sandrel_test::NewFolder("map") + "/drives.map";
    setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
  }
  // Without this, later tests in the same process would still be pointed at this test's folder.
  void TearDown() override { unsetenv("SUITE_DRIVE_MAP"); }
  // Opening the stream truncates the file, so each call replaces the whole map and a drive left
  // out is a drive unplugged. The temporary stream is closed at the end of the statement, so the
  // lines are written out before a test broadcasts its hint.
  void Map(const std::string& lines) { std::ofstream(map) << lines; }
  // Names come in row order, so comparing them checks the sorting of the list as well as its
  // content.
  static QStringList Names(const CMediaListCtrl* list) {
    QStringList names;
    for (int i = 0; i < list->GetItemCount(); ++i) names << list->GetItem(i)->name;
    return names;
  }
  static inline std::string video;
  std::string map;
  // Members of the fixture outlive the documents, which are locals of the test bodies and are
  // handed these two. Some tests read fake_ui.errors at the end to see that nothing was reported
  // to the user.
  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
};

// Each page's template, labels and what its media list shows, as the user sees them.
TEST_F(PortablePagesTest, ThePagesCarryTheirLabelsAndListSettings) {
  CKestrinDoc doc(fake_ui, power);
  const char* console_text =
      "To transfer videos, please connect your Sony PSP to your computer using the included USB cable. On "
      "your Sony PSP, choose \"Settings\" from the main menu, choose \"USB Connection\" and press the \"X\" "
      "key.";
  // Declared after doc, so the pages are destroyed before the document whose address they were
  // given.
  std::vector<std::unique_ptr<sandrel::ui::CDevicePage>> pages;
  // The downcast is unchecked here and below: it holds only while each id belongs to a device of
  // the named class.
  pages.emplace_back(std::make_unique<CSonyPSPSrcPage>(
      &doc, static_cast<CSonyPSPSrcDev*>(doc.FindDeviceById(CSonyPSPSrcDev::kId))));
  pages.emplace_back(std::make_unique<CNetbookTgtPage>(
      &doc, static_cast<CNetbookTgtDev*>(doc.FindDeviceById(CNetbookTgtDev::kId))));
  pages.emplace_back(std::make_unique<CCellPhoneTgtPage>(
      &doc, static_cast<CCellPhoneTgtDev*>(doc.FindDeviceById(CCellPhoneTgtDev::kId))));
  pages.emplace_back(std::make_unique<CSonyPSPTgtPage>(
      &doc, static_cast<CSonyPSPTgtDev*>(doc.FindDeviceById(CSonyPSPTgtDev::kId))));
  // The iTunes page is reached through the iPod's id, whose device is used as a CITunesTgtDev.
  pages.emplace_back(std::make_unique<CITunesTgtPage>(
      &doc, static_cast<CITunesTgtDev*>(doc.FindDeviceById(CIPodTgtDev::kId))));
  // One row per page, in the order the pages were added above: want[0] describes the console's
  // source page, want[4] the iTunes page. Moving a page means moving its row.
  struct Want {
    int template_id;
    std::vector<std::pair<int, std::string>> labels;
    bool checks, folders, audio;
  } const want[] = {
      {356, {{1093, console_text}, {1020, "Videos on Device"}}, true, false, false},
      {397,
       {{1054, "Drive with USB Stick:"}, {1020, "Current Content of USB Stick"}, {1022, "Profile:"}},
       false,
       false,
       false},
      {361,
       {{1093,
         "Please connect your cell phone to your computer and browse to the video folder of your cell "
         "phone."},
        {1007, "Target folder:"},
        {1020, "Videos on Device"},
        {1022, "Profile:"}},
       false,
       true,
       false},
      {327, {{1093, console_text}, {1020, "Videos on Device"}}, false, false, false},
      {360, {{1020, "Current Content of Target Folder"}}, false, false, true},
  };
  // Must stop the test on a mismatch, because the loop indexes want by the page's position and
  // would read past its end.
  ASSERT_EQ(std::size(want), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(want[i].template_id);
    EXPECT_EQ(want[i].template_id, pages[i]->GetTemplateId());
    for (const auto& [id, text] : want[i].labels) {
      auto* label = FindById<CExStatic>(pages[i].get(), id);
      ASSERT_NE(nullptr, label) << id;
      EXPECT_EQ(text, label->text().toStdString()) << id;
    }
    // The media list has the same control id, 1044, on every page in the table, while the labels
    // differ from page to page.
    auto* list = FindById<CMediaListCtrl>(pages[i].get(), 1044);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(want[i].checks, list->HasChecks());
    EXPECT_EQ(want[i].folders, list->show_folders);
    EXPECT_EQ(want[i].audio, list->show_audio);
    EXPECT_TRUE(list->show_video);
  }
  // Index 1 is the netbook page and index 2 the cell phone page. Both have a profile combo under
  // 1018, but their folder combos have different ids, 1053 and 1014.
  EXPECT_NE(nullptr, FindById<CFolderCombo>(pages[1].get(), 1053));
  EXPECT_NE(nullptr, FindById<QComboBox>(pages[1].get(), 1018));
  EXPECT_NE(nullptr, FindById<CFolderCombo>(pages[2].get(), 1014));
  EXPECT_NE(nullptr, FindById<CFlatButton>(pages[2].get(), 1017));
  EXPECT_NE(nullptr, FindById<QComboBox>(pages[2].get(), 1018));
}

TEST_F(PortablePagesTest, NetbookPageOffersTheRemovableDrivesAndFollowsArrivalAndRemoval) {
  // The folder called fixed stands behind both C: and E:, the two drives that must not be offered
  // for different reasons: one for its letter, the other for its kind.
  const std::string fixed = sandrel_test::NewFolder("c"), f = sandrel_test::NewFolder("f"),
                    g = sandrel_test::NewFolder("g");
  ui_test::CopyFile(video, g + "/on g.mp4");
  // C: is removable here too, and still never offered.
  Map("C: removable " + fixed + "\nE: fixed " + fixed + "\nF: removable " + f + "\n");
  // Built after the map is written, so whatever the document reads while it is constructed is
  // already there.
  CKestrinDoc doc(fake_ui, power);
  auto* netbook = static_cast<CNetbookTgtDev*>(doc.FindDeviceById(CNetbookTgtDev::kId));
  ASSERT_NE(netbook, nullptr);
  CNetbookTgtPage page(&doc, netbook);
  // The window is attached before the first show, which then fills the combo and selects a drive.
  // The target folder checked below follows from that selection.
  netbook->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  CFolderCombo* combo = page.DriveCombo();
  // Of the three drives in the map only F: is left, so the count also proves that C: and E: were
  // dropped.
  ASSERT_EQ(1, combo->count());
  EXPECT_EQ(QStringLiteral("Removable Disk (F:)"), combo->itemText(0));
  EXPECT_EQ(u"F:\\", netbook->GetTargetFolder());
  EXPECT_EQ(QStringLiteral("Optimized for Netbooks"), page.ProfileCombo()->currentText());
  EXPECT_TRUE(netbook->IsAvailable());

  // A second stick arrives, one with a label, one with nothing in it: the list is rebuilt in
  // letter order, every entry a drive at indent 0 holding its folder, and shows the first
  // drive again.
  Map("E: fixed " + fixed + "\nF: removable " + f + "\nG: removable " + g + " STICK\nH: removable -\n");
  // Rewriting the map is silent; this hint is what tells the pages to look at the drives again.
  doc.BroadcastHint(HINT_DEVICE_ARRIVAL, nullptr);
  // What each combo entry must hold: its text, the drive root the device works with, and the
  // folder behind it as path items. H: is mapped to "-", so it has a name and a root but no folder
  // items.
  struct Entry {
    const char* name;
    const char16_t* root;
    QStringList folder;
  } const entries[] = {
      {"Removable Disk (F:)", u"F:\\", CNameSpaceItem::FromPath(QString::fromStdString(f))},
      {"STICK (G:)", u"G:\\", CNameSpaceItem::FromPath(QString::fromStdString(g))},
      {"Removable Disk (H:)", u"H:\\", {}},
  };
  // Fatal on purpose: the loop runs to the combo's count and indexes entries with it.
  ASSERT_EQ(static_cast<int>(std::size(entries)), combo->count());
  for (int i = 0; i < combo->count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(QString::fromUtf8(entries[i].name), combo->itemText(i));
    EXPECT_EQ(QString::fromUtf16(entries[i].root), combo->itemData(i, CFolderCombo::kDriveRole).toString());
    EXPECT_EQ(entries[i].folder, combo->itemData(i, CFolderCombo::kFolderRole).toStringList());
    EXPECT_EQ(0, combo->itemData(i, CFolderCombo::kIndentRole).toInt());
    EXPECT_FALSE(combo->itemIcon(i).isNull());
  }
  // The rebuilt combo is back at F:, whose folder has no files. The list therefore stays empty
  // although G: already holds a clip.
  EXPECT_EQ(0, combo->currentIndex());
  EXPECT_EQ(entries[0].folder, combo->GetFolder().Items());
  EXPECT_TRUE(Names(page.List()).isEmpty());

  // The user picks G in the combo: its root is listed and is where the next transfer goes.
  emit combo->activated(1);
  // Emitting activated does not by itself move a QComboBox, so index 1 here shows that the handler
  // of the signal took over the choice.
  EXPECT_EQ(1, combo->currentIndex());
  EXPECT_EQ(entries[1].folder, combo->GetFolder().Items());
  EXPECT_EQ(u"G:\\", netbook->GetTargetFolder());
  EXPECT_EQ(QStringList{QStringLiteral("on g.mp4")}, Names(page.List()));
  // An empty drive lists nothing.
  emit combo->activated(2);
  // A drive with no folder behind it can still be chosen as the target; only its listing is empty.
  EXPECT_EQ(u"H:\\", netbook->GetTargetFolder());
  EXPECT_EQ(0, page.List()->GetItemCount());

  // Both sticks pulled: nothing offered, nothing listed, the device unavailable, no error.
  Map("E: fixed " + fixed + "\n");
  doc.BroadcastHint(HINT_DEVICE_REMOVAL, nullptr);
  EXPECT_EQ(0, combo->count());
  EXPECT_EQ(0, page.List()->GetItemCount());
  EXPECT_FALSE(netbook->IsAvailable());
  // With no drive to choose, the target is an empty string and not the last root, H:\, that was
  // picked.
  EXPECT_EQ(u"", netbook->GetTargetFolder());
  EXPECT_TRUE(fake_ui.errors.empty());
}

// A console and a stick plugged in, no drive chosen: the netbook's files and its player go to the
// stick, never onto the console's drive; a drive chosen before it turned out to be the console's
// takes nothing.
TEST_F(PortablePagesTest, NetbookNeverWritesOntoTheConsolesDrive) {
  // f becomes the console's drive through its "PSP" folder, g stays a plain stick, and program is
  // where the player files are copied from.
  const std::string f = sandrel_test::NewFolder("console"), g = sandrel_test::NewFolder("stick"),
                    program = sandrel_test::NewFolder("program");
  QDir().mkpath(QString::fromStdString(f + "/PSP"));
  QDir().mkpath(QString::fromStdString(f + "/VIDEO"));
  // The Codecs folder has to exist first, since an ofstream does not create folders.
  QDir().mkpath(QString::fromStdString(program + "/Codecs"));
  // Each file's content is just its own relative name; the checks below look only at whether the
  // copies exist.
  for (const char* name :
       {"Parvane", "Codecs/mp4_demux_filter.ax", "Codecs/avc_decoder_filter.ax", "Codecs/avc_decoder.dll",
        "Codecs/aac_decoder_filter.ax", "Codecs/aac_decoder.dll"})
    std::ofstream(program + "/" + name) << name;
  Map("F: removable " + f + "\nG: removable " + g + "\n");
  CKestrinDoc doc(fake_ui, power);
  auto* netbook = static_cast<CNetbookTgtDev*>(doc.FindDeviceById(CNetbookTgtDev::kId));
  ASSERT_NE(netbook, nullptr);
  // The path is widened character by character, which gives the right name as long as the
  // temporary path is plain ASCII.
  netbook->SetProgramFolder(sandrel::CString(program.begin(), program.end()));

  // No page shown yet: nothing chosen.
  EXPECT_EQ(u"G:\\", netbook->GetTargetFolder());
  EXPECT_TRUE(netbook->IsAvailable());
  EXPECT_TRUE(netbook->CopyPlayerFiles());
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(g + "/Parvane")));
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(g + "/Codecs/aac_decoder.dll")));
  // The console's root still holds exactly the two folders made above. Sorting by name gives the
  // comparison a fixed order.
  EXPECT_EQ(QStringList{QStringLiteral("PSP")} << QStringLiteral("VIDEO"),
            QDir(QString::fromStdString(f)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name));

  // The page offers the stick alone.
  CNetbookTgtPage page(&doc, netbook);
  netbook->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  ASSERT_EQ(1, page.DriveCombo()->count());
  EXPECT_EQ(QStringLiteral("Removable Disk (G:)"), page.DriveCombo()->itemText(0));
  EXPECT_EQ(u"G:\\", netbook->GetTargetFolder());

  // F: chosen while it was a plain stick, then recognised as the console: nothing goes there.
  netbook->GetFolderPage()->SetTargetFolder(u"F:\\");
  // The folder page has just been given F:\, yet the device answers with an empty target. The
  // chosen drive is thus tested against the console when the target is asked for, and not only
  // when the combo is filled.
  EXPECT_EQ(u"", netbook->GetTargetFolder());
  EXPECT_FALSE(netbook->CopyPlayerFiles());
  // A refused copy must leave nothing behind, neither the player nor a half-made Codecs folder.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(f + "/Parvane")));
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(f + "/Codecs")));

  // Only the console plugged in: the netbook has no stick.
  Map("F: removable " + f + "\n");
  doc.BroadcastHint(HINT_DEVICE_REMOVAL, nullptr);
  EXPECT_EQ(0, page.DriveCombo()->count());
  EXPECT_FALSE(netbook->IsAvailable());
  EXPECT_EQ(u"", netbook->GetTargetFolder());
  // Detached while both are alive: page was declared after doc and is destroyed first, and the
  // device should not be left with a window that is gone.
  netbook->GetPage()->AttachWindow(nullptr);
}

TEST_F(PortablePagesTest, ConsolePageListsTheVideoFolderAndEmptiesWhenTheConsoleGoes) {
  const std::string psp = sandrel_test::NewFolder("psp");
  QDir().mkpath(QString::fromStdString(psp + "/PSP"));
  QDir().mkpath(QString::fromStdString(psp + "/VIDEO"));
  ui_test::CopyFile(video, psp + "/VIDEO/movie.mp4");
  Map("F: removable " + psp + "\n");
  CKestrinDoc doc(fake_ui, power);
  auto* console = static_cast<CSonyPSPTgtDev*>(doc.FindDeviceById(CSonyPSPTgtDev::kId));
  ASSERT_NE(console, nullptr);
  CSonyPSPTgtPage page(&doc, console);
  console->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  EXPECT_TRUE(console->IsAvailable());
  // The device speaks in drive paths: F:\VIDEO stands for the VIDEO folder inside psp, where the
  // clip was copied.
  EXPECT_EQ(u"F:\\VIDEO", console->GetVideoFolder());
  EXPECT_EQ(QStringList{QStringLiteral("movie.mp4")}, Names(page.List()));

  // An empty map means no drives at all.
  Map("");
  doc.BroadcastHint(HINT_DEVICE_REMOVAL, nullptr);
  EXPECT_FALSE(console->IsAvailable());
  EXPECT_EQ(0, page.List()->GetItemCount());
}

// The console's source page follows the drives as its target page does: the first removable drive
// with a "PSP" folder wins, a removal empties the list, an arrival lists the console found then.
TEST_F(PortablePagesTest, ConsoleSourcePageListsTheFirstConsoleAndFollowsTheDrives) {
  // All three roots get a PSP and a VIDEO folder and a clip named after the drive, so the name in
  // the list tells which one was taken. "on e.mp4" is in no expected list because E: is fixed.
  const std::string fixed = sandrel_test::NewFolder("e"), f = sandrel_test::NewFolder("f"),
                    g = sandrel_test::NewFolder("g");
  for (const std::string& root : {fixed, f, g}) QDir().mkpath(QString::fromStdString(root + "/PSP"));
  for (const std::string& root : {fixed, f, g}) QDir().mkpath(QString::fromStdString(root + "/VIDEO"));
  ui_test::CopyFile(video, fixed + "/VIDEO/on e.mp4");
  ui_test::CopyFile(video, f + "/VIDEO/on f.mp4");
  ui_test::CopyFile(video, g + "/VIDEO/on g.mp4");
  Map("E: fixed " + fixed + "\nF: removable " + f + "\nG: removable " + g + "\n");
  CKestrinDoc doc(fake_ui, power);
  auto* console = static_cast<CSonyPSPSrcDev*>(doc.FindDeviceById(CSonyPSPSrcDev::kId));
  ASSERT_NE(console, nullptr);
  CSonyPSPSrcPage page(&doc, console);
  console->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  // The steps build on each other. The first has no map of its own and sends no hint, because it
  // checks what the first show already listed.
  struct Step {
    const char* what;
    std::string map;  // empty: the map as it is
    bool available;
    QStringList listed;
  } const steps[] = {
      {"F and G hold a console: F wins", "", true, {QStringLiteral("on f.mp4")}},
      {"both pulled", "E: fixed " + fixed + "\n", false, {}},
      {"G arrives", "E: fixed " + fixed + "\nG: removable " + g + "\n", true, {QStringLiteral("on g.mp4")}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.map.empty()) {
      Map(s.map);
      // The hint follows from the expected result: the step that ends without a console sends a
      // removal, the one that ends with a console sends an arrival.
      doc.BroadcastHint(s.available ? HINT_DEVICE_ARRIVAL : HINT_DEVICE_REMOVAL, nullptr);
    }
    EXPECT_EQ(s.available, console->IsAvailable());
    EXPECT_EQ(s.listed, Names(page.List()));
  }
  // The checked video is what a transfer takes.
  page.List()->SetCheck(0, true);
  // The last step left "on g.mp4" as the only row, so the check on row 0 must yield exactly one
  // file.
  std::vector<sandrel::CString> files;
  page.GetSelectedFiles(files);
  ASSERT_EQ(1u, files.size());
  // The file comes back as its real path inside g and not as a path on G:.
  EXPECT_EQ(QString::fromStdString(g + "/VIDEO/on g.mp4"), ToQ(files[0]));
  console->GetPage()->AttachWindow(nullptr);
  EXPECT_TRUE(fake_ui.errors.empty());
}

TEST_F(PortablePagesTest, CellPhoneFolderAndProfileComeBackAfterARestart) {
  const std::string phone = sandrel_test::NewFolder("phone");
  const QString my_videos = QString::fromStdString(win32::known_folder_path(CSIDL_MYVIDEO));
  const QString desktop = QString::fromStdString(win32::known_folder_path(CSIDL_DESKTOPDIRECTORY));
  // Clears what earlier runs may have stored. An empty folder counts as a first start, for which
  // the page proposes the user's video folder.
  CKestrinApp::WriteProfileString(u"Cell Phone", u"TargetDirectory", u"");
  CKestrinApp::WriteProfileInt(u"Cell Phone", u"TargetProfile", 0);
  {
    // This block plays the first run of the program. Leaving it destroys the page and then the
    // document, and the cases below depend on the folder and profile stored by then.
    CKestrinDoc doc(fake_ui, power);
    auto* device = static_cast<CCellPhoneTgtDev*>(doc.FindDeviceById(CCellPhoneTgtDev::kId));
    ASSERT_NE(device, nullptr);
    CCellPhoneTgtPage page(&doc, device);
    device->GetPage()->AttachWindow(&page);
    page.OnFirstShow();
    EXPECT_EQ(my_videos, page.GetTargetFolder()) << "first start";
    EXPECT_EQ(0, page.ProfileCombo()->currentIndex());
    page.GoToFolder(QString::fromStdString(phone));
    // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user, so the
    // signal is sent by hand for the device to learn of profile 4.
    page.ProfileCombo()->setCurrentIndex(4);
    emit page.ProfileCombo()->activated(4);
    EXPECT_EQ(4, device->GetHandler()->GetSelectedProfile());
    EXPECT_EQ(sandrel::CString(phone.begin(), phone.end()), device->GetTargetFolder());
  }  // the program ends: the page's window goes and stores both
  // The order matters: the second case deletes the phone's folder, which the first still needs. A
  // stored folder that no longer exists falls back to the desktop, unlike an empty setting, which
  // gives the video folder.
  struct Case {
    const char* what;
    QString expected;
  } cases[] = {{"the phone is there", QString::fromStdString(phone)}, {"the phone is gone", desktop}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.expected == desktop) QDir(QString::fromStdString(phone)).removeRecursively();
    CKestrinDoc doc(fake_ui, power);
    auto* device = static_cast<CCellPhoneTgtDev*>(doc.FindDeviceById(CCellPhoneTgtDev::kId));
    // Read before a page is created, so the profile must come from the device's own start and not
    // from the combo.
    EXPECT_EQ(4, device->GetHandler()->GetSelectedProfile()) << "converted with the stored profile";
    auto page = std::make_unique<CCellPhoneTgtPage>(&doc, device);
    device->GetPage()->AttachWindow(page.get());
    page->OnFirstShow();
    EXPECT_EQ(c.expected, page->GetTargetFolder());
    EXPECT_EQ(c.expected, page->Combo()->GetFolder().Path());
    EXPECT_EQ(4, page->ProfileCombo()->currentIndex());
    // The window is detached before page, the later local, is destroyed at the end of the round.
    device->GetPage()->AttachWindow(nullptr);
  }
}

TEST_F(PortablePagesTest, ITunesPageListsTheWorkFolderAgainAfterATransfer) {
  CKestrinDoc doc(fake_ui, power);
  auto* ipod = static_cast<CITunesTgtDev*>(doc.FindDeviceById(CIPodTgtDev::kId));
  ASSERT_NE(ipod, nullptr);
  const std::string work = win32::known_folder_path(CSIDL_MYVIDEO) + "/iTunes";
  EXPECT_EQ(sandrel::CString(work.begin(), work.end()), ipod->GetWorkFolder());
  ASSERT_TRUE(QDir(QString::fromStdString(work)).exists()) << "made by the device";
  // The folder lies under the user's video folder and may hold files from elsewhere, so it is
  // emptied and remade with nothing but a subfolder.
  QDir(QString::fromStdString(work)).removeRecursively();
  QDir().mkpath(QString::fromStdString(work + "/sub"));
  CITunesTgtPage page(&doc, ipod);
  ipod->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  EXPECT_TRUE(Names(page.List()).isEmpty()) << "no subfolders";
  ui_test::CopyFile(video, work + "/clip.mp4");
  std::ofstream(work + "/song.m4a") << "x";
  // Both files are on disk by now, so an empty list after this hint shows that the page ignored it
  // and not that there was nothing to find.
  doc.BroadcastHint(HINT_FOLDER_CHANGED, nullptr);
  EXPECT_TRUE(Names(page.List()).isEmpty()) << "only transfers refresh the list";
  doc.BroadcastHint(HINT_TRANSFER_ABORTED, nullptr);
  // An aborted transfer refreshes the list too, as files may have been written before it stopped.
  // The song appears because this page shows audio, and its one-byte content shows that listing
  // does not require playable media.
  EXPECT_EQ((QStringList{QStringLiteral("clip.mp4"), QStringLiteral("song.m4a")}), Names(page.List()));
  ipod->GetPage()->AttachWindow(nullptr);
}

}  // namespace
