// The program's windows on the real transfer engine: files checked on the computer source page go
// to the computer target page as MPEG-4; closing while busy; errors that do not stop the queue; the
// cover hand-over file.
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/portable_devices.h>
#include <sandrel/task.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/dialogs.h>
#include <sandrel_ui/main_frame.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/pages.h>
#include <sandrel_ui/portable_pages.h>
#include <sandrel_ui/qt_ui_services.h>
#include <suite_test/test_env.h>
#include <win32/known_folders.h>
#include <win32/strings.h>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QRadioButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <fstream>

#include "ui_test_support.h"

using namespace sandrel;
using namespace sandrel::ui;

namespace {

class FlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ui_test::App();
    std::string missing;
    ASSERT_TRUE(sandrel_test::RegisterTransferModules(&missing)) << missing;
    ASSERT_TRUE(ui_test::RegisterDravit());
  }
  void SetUp() override {
    videos = QString::fromStdString(win32::known_folder_path(CSIDL_MYVIDEO));
    QDir().mkpath(videos);
    out = QString::fromStdString(suite_test::make_temp_dir("out"));
    app = std::make_unique<CKestrinApp>(ui, power);
    frame = std::make_unique<CMainFrame>(*app);
    frame->resize(1100, 720);
  }
  void TearDown() override { frame.reset(); }

  std::string Clip(const std::string& name, int seconds) {
    return ui_test::MakeMedia(name, "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t " +
                                        std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p -c:a aac");
  }
  // Shows the window with both computer pages where they start.
  void ShowPages() {
    frame->show();
    CKestrinView& view = *frame->View();
    source = dynamic_cast<CComputerSrcPage*>(view.PageOf(frame->Document().GetDevices()[0]));
    target =
        dynamic_cast<CComputerTgtPage*>(view.PageOf(frame->Document().FindDeviceByName(u"My Computer", 1)));
    ASSERT_TRUE(source && target);
    ASSERT_TRUE(ui_test::WaitFor([&] { return source->isVisible() && target->isVisible(); }));
  }
  // Shows the window, the source page on My Videos and the target page on the output folder as MPEG-4.
  void Open() {
    ShowPages();
    if (HasFatalFailure()) return;
    EXPECT_EQ(videos, source->List()->GetFolderPath());
    target->GoToFolder(out);
    const int mpeg4 = target->FormatCombo()->findText(QStringLiteral("MPEG-4"));
    ASSERT_GE(mpeg4, 0);
    target->FormatCombo()->setCurrentIndex(mpeg4);
    target->OnFormatChanged(mpeg4);
    ASSERT_TRUE(source->List()->WaitForDescriptions());
  }
  void Check(const QString& name) {
    CMediaListCtrl* list = source->List();
    for (int i = 0; i < list->GetItemCount(); ++i)
      if (list->GetItem(i)->name == name) list->SetCheck(i, true);
  }

  CQtUiServices ui;
  sandrel_test::FakePower power;
  std::unique_ptr<CKestrinApp> app;
  std::unique_ptr<CMainFrame> frame;
  CComputerSrcPage* source = nullptr;
  CComputerTgtPage* target = nullptr;
  QString videos, out;
};

struct Finished : IDocumentView {
  void OnUpdate(LPARAM hint, void* object) override {
    if (hint == HINT_TRANSFER_FINISHED)
      files << ToQ(static_cast<CTranscodeTask*>(static_cast<ITask*>(object))->GetOutputFile());
    if (hint == HINT_TRANSFER_ABORTED) ++aborted;
  }
  QStringList files;
  int aborted = 0;
};

TEST_F(FlowTest, TwoCheckedFilesTransferToTheTargetPageWithThumbnails) {
  ui_test::CopyFile(Clip("first.mp4", 2), (videos + "/first.mp4").toStdString());
  ui_test::CopyFile(Clip("second.mp4", 2), (videos + "/second.mp4").toStdString());
  Open();
  Check(QStringLiteral("first.mp4"));
  Check(QStringLiteral("second.mp4"));
  Finished finished;
  frame->Document().AddView(&finished);
  CKestrinView& view = *frame->View();
  ASSERT_TRUE(view.TransferButton()->isEnabled());
  QTest::mouseClick(view.TransferButton(), Qt::LeftButton);
  EXPECT_EQ(2u, frame->Document().GetQueue().size());
  // The files just queued are no longer checked.
  for (int i = 0; i < source->List()->GetItemCount(); ++i) EXPECT_FALSE(source->List()->GetCheck(i));

  CAlphaBitmap placeholder;
  LoadBitmap(placeholder, 342);
  QStringList texts;
  float last_progress = 0;
  QString last_text;
  int checked_files = 0;
  const bool done = ui_test::WaitFor(
      [&] {
        const CStatusPane& s = view.Status();
        if (!s.idle) {
          if (texts.isEmpty() || texts.last() != s.text) {
            texts << s.text;
            last_progress = 0;
          }
          EXPECT_GE(s.progress, last_progress) << s.text.toStdString();
          last_progress = s.progress;
        }
        // After each finished transfer the target list shows the new file with its thumbnail.
        while (checked_files < finished.files.size()) {
          const QString file = QFileInfo(finished.files[checked_files]).fileName();
          if (!target->List()->WaitForDescriptions()) return false;
          bool found = false;
          for (int i = 0; i < target->List()->GetItemCount(); ++i) {
            const CMediaListItem* item = target->List()->GetItem(i);
            if (item->name != file) continue;
            found = true;
            EXPECT_EQ(64, item->thumbnail.header.bmWidth) << file.toStdString();
            EXPECT_NE(placeholder.bitmap, item->thumbnail.bitmap) << file.toStdString();
            EXPECT_TRUE(item->text.contains(QStringLiteral("Duration:"))) << item->text.toStdString();
          }
          EXPECT_TRUE(found) << file.toStdString();
          ++checked_files;
        }
        return finished.files.size() == 2 && checked_files == 2 && view.Status().idle;
      },
      600000);
  frame->Document().RemoveView(&finished);
  ASSERT_TRUE(done);
  ASSERT_EQ(2, texts.size()) << texts.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(texts[0].startsWith(QStringLiteral("2 transfer(s) left\n"))) << texts[0].toStdString();
  EXPECT_TRUE(texts[1].startsWith(QStringLiteral("1 transfer(s) left\n"))) << texts[1].toStdString();
  EXPECT_EQ(out + "/first.mp4", finished.files[0]);
  EXPECT_EQ(out + "/second.mp4", finished.files[1]);
}

// As a new user: both pages stay on My Videos where they started, a file is checked and the
// Transfer button pressed; when the transfer ends, both lists show the new file again with its
// thumbnail, without the user moving anywhere.
TEST_F(FlowTest, AfterATransferBothFolderPagesListTheNewFile) {
  for (const QString& name : QDir(videos).entryList(QDir::Files)) QFile::remove(videos + "/" + name);
  ui_test::CopyFile(Clip("holiday.mp4", 1), (videos + "/holiday.mp4").toStdString());
  ShowPages();
  if (HasFatalFailure()) return;
  CKestrinView& view = *frame->View();
  ASSERT_TRUE(source->List()->WaitForDescriptions());
  auto names = [](CMediaListCtrl* list) {
    QStringList n;
    for (int i = 0; i < list->GetItemCount(); ++i)
      if (list->GetItem(i)->kind != kFolderItem) n << list->GetItem(i)->name;
    return n;
  };
  EXPECT_EQ(QStringList{QStringLiteral("holiday.mp4")}, names(source->List()));
  EXPECT_EQ(QStringList{QStringLiteral("holiday.mp4")}, names(target->List()));
  Check(QStringLiteral("holiday.mp4"));
  Finished finished;
  frame->Document().AddView(&finished);
  QTest::mouseClick(view.TransferButton(), Qt::LeftButton);
  ASSERT_TRUE(ui_test::WaitFor([&] { return finished.files.size() == 1 && view.Status().idle; }, 600000));
  frame->Document().RemoveView(&finished);
  const QString made = QFileInfo(finished.files[0]).fileName();
  ASSERT_NE(QStringLiteral("holiday.mp4"), made);
  ASSERT_TRUE(QFileInfo::exists(finished.files[0]));
  for (CMediaListCtrl* list : {source->List(), target->List()}) {
    SCOPED_TRACE(list == source->List() ? "source" : "target");
    EXPECT_TRUE(names(list).contains(made)) << names(list).join(QLatin1Char(' ')).toStdString();
    ASSERT_TRUE(list->WaitForDescriptions());
    for (int i = 0; i < list->GetItemCount(); ++i)
      if (list->GetItem(i)->name == made) EXPECT_EQ(64, list->GetItem(i)->thumbnail.header.bmWidth);
  }
}

// A console's video checked on its page in the main window goes to the computer target like a file of
// the computer.
TEST_F(FlowTest, AConsoleVideoCheckedOnItsPageTransfersToTheComputer) {
  const std::string console = suite_test::make_temp_dir("console");
  QDir().mkpath(QString::fromStdString(console + "/PSP"));
  QDir().mkpath(QString::fromStdString(console + "/VIDEO"));
  ui_test::CopyFile(Clip("movie.mp4", 1), console + "/VIDEO/movie.mp4");
  const std::string map = suite_test::make_temp_dir("map") + "/drives.map";
  std::ofstream(map) << "F: removable " << console << "\n";
  setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
  frame = std::make_unique<CMainFrame>(*app);
  frame->resize(1100, 720);
  Open();
  CKestrinView& view = *frame->View();
  auto* device = frame->Document().FindDeviceById(CSonyPSPSrcDev::kId);
  ASSERT_NE(nullptr, device);
  EXPECT_TRUE(device->IsAvailable());
  int tab = -1;
  for (size_t i = 0; i < view.SourceBar().Tabs().size(); ++i)
    if (view.SourceBar().Tabs()[i]->name == QStringLiteral("Sony PSP")) tab = static_cast<int>(i);
  ASSERT_GE(tab, 0);
  view.SourceBar().SetSelected(tab);
  view.LayoutPages();
  auto* page = dynamic_cast<CSonyPSPSrcPage*>(view.PageOf(device));
  ASSERT_NE(nullptr, page);
  ASSERT_TRUE(ui_test::WaitFor([&] { return page->isVisible() && page->List()->GetItemCount() == 1; }));
  page->List()->SetCheck(0, true);
  Finished finished;
  frame->Document().AddView(&finished);
  view.OnTransfer();
  ASSERT_TRUE(ui_test::WaitFor([&] { return finished.files.size() == 1 && view.Status().idle; }, 600000));
  frame->Document().RemoveView(&finished);
  unsetenv("SUITE_DRIVE_MAP");
  EXPECT_EQ(out + "/movie.mp4", finished.files[0]);
  EXPECT_FALSE(page->List()->GetCheck(0));
  EXPECT_EQ("", sandrel_test::DecodeErrors((out + "/movie.mp4").toStdString()));
}

TEST_F(FlowTest, AFailedTransferShowsAnErrorWindowAndTheQueueGoesOn) {
  std::ofstream((videos + "/broken.mp4").toStdString()) << "not a video at all";
  ui_test::CopyFile(Clip("second.mp4", 2), (videos + "/second.mp4").toStdString());
  Open();
  Check(QStringLiteral("broken.mp4"));
  Check(QStringLiteral("second.mp4"));
  Finished finished;
  frame->Document().AddView(&finished);
  frame->View()->OnTransfer();
  auto error_window = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* e = qobject_cast<CErrorDialog*>(w); e && e->isVisible()) return e;
    return static_cast<CErrorDialog*>(nullptr);
  };
  ASSERT_TRUE(ui_test::WaitFor([&] { return error_window() != nullptr; }, 120000));
  // Message 219, and below it the file and why it failed.
  EXPECT_EQ(ToQ(LoadString(IDS_TRANSFER_ERROR)) + "\ncannot read '" + videos + "/broken.mp4': ",
            error_window()->Message().left(ToQ(LoadString(IDS_TRANSFER_ERROR)).size() + videos.size() + 28));
  // The error stays open while the next transfer runs to its end.
  ASSERT_TRUE(
      ui_test::WaitFor([&] { return finished.files.size() == 1 && frame->View()->Status().idle; }, 600000));
  frame->Document().RemoveView(&finished);
  EXPECT_NE(nullptr, error_window());
  EXPECT_TRUE(QFile::exists(out + "/second.mp4"));
  EXPECT_FALSE(QFile::exists(out + "/broken.mp4"));
  error_window()->close();
}

TEST_F(FlowTest, ClosingWhileBusyAsksAndYesDeletesThePartialOutput) {
  ui_test::CopyFile(Clip("long.mp4", 30), (videos + "/long.mp4").toStdString());
  Open();
  Check(QStringLiteral("long.mp4"));
  frame->View()->OnTransfer();
  const QString output = out + "/long.mp4";
  // The transfer writes under a hidden temporary name until it is whole.
  auto unfinished = [&] {
    return QDir(out).entryList({QStringLiteral(".long.*.mp4")}, QDir::Files | QDir::Hidden);
  };
  ASSERT_TRUE(ui_test::WaitFor(
      [&] { return !unfinished().isEmpty() && frame->View()->Status().progress > 0; }, 120000));
  ui_test::ScriptedDialogs dialogs;
  int answer = 1116;
  dialogs.On<CCloseAppDlg>([&](CCloseAppDlg& d) {
    FindById<QRadioButton>(&d, answer)->setChecked(true);
    d.accept();
    return static_cast<int>(QDialog::Accepted);
  });
  // "No" keeps the program open and the transfer running.
  EXPECT_FALSE(frame->close());
  EXPECT_TRUE(frame->isVisible());
  answer = 1115;
  EXPECT_TRUE(frame->close());
  EXPECT_EQ((std::vector<std::string>{"393", "393"}), dialogs.seen);
  frame.reset();
  EXPECT_FALSE(QFile::exists(output));
  EXPECT_TRUE(unfinished().isEmpty());
}

// A target with a title list for the cover hand-over.
class TitledTarget : public CTargetDevice {
 public:
  explicit TitledTarget(CKestrinDoc* doc) : CTargetDevice(doc) {
    name_ = u"Disc";
    id_ = ui_test::TestGuid(0x77);
    bitmap_id_ = 312;
  }
  HRESULT BuildGraph(CSourceDevice*, CTranscodeTask*) override { return E_FAIL; }
  CString GetVolumeName() override { return u"Holiday & Friends"; }
  bool GetTitleList(std::vector<CDeviceTitle>& titles) override {
    titles.push_back({u"Beach", u"Anna", 125});
    titles.push_back({u"Mountains <2>", u"", 61});
    titles.push_back({u"\u00DCberfahrt", u"Ben", 3600});
    return true;
  }
};

TEST_F(FlowTest, CoverCommandWritesNewXmlThatPythonReadsBack) {
  ui_test::RecordingLauncher launcher;
  frame->Document().AddDevice(new TitledTarget(&frame->Document()));
  frame->View()->BuildDeviceBars();
  // The added target comes after the built-in ones.
  frame->View()->TargetBar().SetSelected(static_cast<int>(frame->View()->TargetBar().Tabs().size()) - 1);
  frame->View()->LayoutPages();
  frame->Command(32771)->trigger();
  const QString path = CKestrinView::NewXmlPath();
  ASSERT_TRUE(QFile::exists(path));
  EXPECT_EQ(path.toStdString(), win32::known_folder_path(CSIDL_APPDATA) + "/Ubrex Digital Media/New.xml");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Sleevik.exe", path.toStdString()}}), launcher.started);
  const std::string script =
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.parse(sys.argv[1]).getroot()\n"
      "assert r.tag == 'discinfo', r.tag\n"
      "f = r.findall('field')\n"
      "print(r[0].tag, r[1].tag, r[2].tag)\n"
      "print(f[0].get('name'), f[0].text, '|', f[1].get('name'), f[1].text)\n"
      "for t in r.find('tracklist').findall('track'):\n"
      "  print([c.tag for c in t], [c.text or '' for c in t])\n";
  const std::string py = suite_test::make_temp_dir("py") + "/read.py";
  std::ofstream(py) << script;
  std::string printed;
  ASSERT_EQ(0, suite_test::run_command("python3 '" + py + "' '" + path.toStdString() + "'", &printed))
      << printed;
  EXPECT_EQ(
      "field field tracklist\n"
      "disctitle Holiday & Friends | discartist Unknown Artist\n"
      "['title', 'artist', 'playtime'] ['Beach', 'Anna', '2:05']\n"
      "['title', 'artist', 'playtime'] ['Mountains <2>', '', '1:01']\n"
      "['title', 'artist', 'playtime'] ['\u00DCberfahrt', 'Ben', '60:00']\n",
      printed);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readLine().startsWith("<?xml version=\"1.0\" ?>"));
}

TEST_F(FlowTest, ANewXmlThatCannotBeWrittenIsReportedAndSleevikStillStarts) {
  ui_test::RecordingLauncher launcher;
  frame->Document().AddDevice(new TitledTarget(&frame->Document()));
  frame->View()->BuildDeviceBars();
  // The added target comes after the built-in ones.
  frame->View()->TargetBar().SetSelected(static_cast<int>(frame->View()->TargetBar().Tabs().size()) - 1);
  // A folder where the file should be: the write fails.
  QDir().mkpath(CKestrinView::NewXmlPath() + "/blocked");
  frame->Command(32771)->trigger();
  bool reported = false;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* e = qobject_cast<CErrorDialog*>(w)) {
      reported = e->Message().contains(QStringLiteral("New.xml"));
      e->close();
    }
  EXPECT_TRUE(reported);
  EXPECT_EQ(1u, launcher.started.size());
  // A target without a title list writes nothing; Sleevik, already running, comes to the front.
  QDir(CKestrinView::NewXmlPath()).removeRecursively();
  frame->View()->TargetBar().SetSelected(0);
  frame->Command(32771)->trigger();
  EXPECT_FALSE(QFile::exists(CKestrinView::NewXmlPath()));
  EXPECT_EQ(1u, launcher.started.size());
  EXPECT_EQ(1u, launcher.activated.size());
}

}  // namespace

namespace {

// The program's own start without a send-to: the splash, the main window, the setup wizard on the
// first start only; the program ends when the main window closes.
TEST_F(FlowTest, TheProgramShowsTheSplashThenTheMainWindowAndTheWizardOnTheFirstStartOnly) {
  frame.reset();
  ui_test::ScriptedDialogs dialogs;
  int wizards = 0;
  dialogs.On<CSetupWizard>([&](CSetupWizard&) {
    ++wizards;
    return static_cast<int>(QDialog::Rejected);
  });
  CDeviceMonitor monitor;  // no libudev in the test
  ui.monitor = &monitor;
  auto splash = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<CSplashScreen*>(w) && w->isVisible()) return true;
    return false;
  };
  struct Start {
    bool splash_first = false, frame_shown = false;
    QSize minimum;
    qint64 splash_ms = 0;
  };
  std::vector<Start> starts;
  // Timed from the start of Run: the splash shows at once and hides 1.5 s later, however long the
  // main window took to come on a loaded machine.
  QElapsedTimer run;
  ui.on_main_window = [&](CMainFrame& shown) {
    Start s;
    s.splash_first = splash();
    s.frame_shown = shown.isVisible();
    s.minimum = shown.minimumSize();
    ui_test::WaitFor([&] { return !splash(); }, 20000, "the splash to close");  // fails when it stays
    s.splash_ms = run.elapsed();
    starts.push_back(s);
    QTimer::singleShot(0, &shown, [&shown] { shown.close(); });
  };
  run.start();
  EXPECT_EQ(0, app->Run({}));
  EXPECT_EQ(1, wizards);
  EXPECT_EQ(0, CKestrinApp::GetProfileInt(u"General", u"FirstStart", 1));
  app = std::make_unique<CKestrinApp>(ui, power);
  run.start();
  EXPECT_EQ(0, app->Run({}));
  EXPECT_EQ(1, wizards);  // not on later starts
  ASSERT_EQ(2u, starts.size());
  for (const Start& s : starts) {
    EXPECT_TRUE(s.splash_first);
    EXPECT_TRUE(s.frame_shown);
    EXPECT_EQ(QSize(800, 560), s.minimum);
    EXPECT_GE(s.splash_ms, 1425);  // the splash stays its 1.5 s (a coarse timer may fire 5 % early)
  }
  EXPECT_EQ(0, dialogs.unanswered);
  ui.on_main_window = nullptr;
  ui.monitor = nullptr;
}

// The setup wizard's choices in the program's own main window: a device unticked on the first start
// loses its tabs at once and after a restart; ticked again through the File menu, its tabs come
// back and stay after the next restart.
TEST_F(FlowTest, TheWizardsChoicesShowAndHideTabsAcrossRestarts) {
  frame.reset();
  CKestrinApp::WriteProfileInt(u"General", u"FirstStart", 1);
  CKestrinApp::WriteProfileInt(u"Devices", u"Sony PSP", 1);
  ui_test::ScriptedDialogs dialogs;
  bool tick = false;  // what the wizard does with its first row, "Sony PSP"
  int wizards = 0;
  dialogs.On<CSetupWizard>([&](CSetupWizard& w) {
    ++wizards;
    w.List()->SetCheck(0, tick);
    w.accept();
    return static_cast<int>(QDialog::Accepted);
  });
  CDeviceMonitor monitor;  // no libudev in the test
  ui.monitor = &monitor;
  auto names = [](const CDeviceTabHandler& bar) {
    QStringList n;
    for (const auto& t : bar.Tabs()) n << t->name;
    return n;
  };
  struct Seen {
    QStringList sources, targets;
  };
  std::vector<Seen> seen;
  bool from_menu = false;
  ui.on_main_window = [&](CMainFrame& shown) {
    if (from_menu) shown.Command(32790)->trigger();
    seen.push_back({names(shown.View()->SourceBar()), names(shown.View()->TargetBar())});
    QTimer::singleShot(0, &shown, [&shown] { shown.close(); });
  };
  auto restart = [&] {
    app = std::make_unique<CKestrinApp>(ui, power);
    return app->Run({});
  };
  EXPECT_EQ(0, restart());  // the first start's wizard unticks it
  EXPECT_EQ(0, restart());
  tick = from_menu = true;
  EXPECT_EQ(0, restart());  // ticked again through the menu
  from_menu = false;
  EXPECT_EQ(0, restart());
  EXPECT_EQ(2, wizards);
  ASSERT_EQ(4u, seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    const bool shownPsp = i >= 2;
    EXPECT_EQ(shownPsp, seen[i].sources.contains(QStringLiteral("Sony PSP"))) << i;
    EXPECT_EQ(shownPsp, seen[i].targets.contains(QStringLiteral("Sony PSP"))) << i;
    EXPECT_TRUE(seen[i].sources.contains(QStringLiteral("My Computer"))) << i;
    EXPECT_EQ(seen[i].targets.size(), seen[0].targets.size() + (shownPsp ? 1 : 0)) << i;
  }
  EXPECT_EQ(0, dialogs.unanswered);
  ui.on_main_window = nullptr;
  ui.monitor = nullptr;
}

// A send-to with windows whose file fails: the error window, which collects the failures, stays until
// the user closes it (the program would otherwise end under it), and the exit status says so.
TEST_F(FlowTest, ASendToWithWindowsKeepsItsErrorsOnTheScreenUntilClosed) {
  frame.reset();
  const QString desktop = QDir::homePath() + "/Desktop";
  QDir(desktop).removeRecursively();
  const std::string missing = suite_test::make_temp_dir("gone") + "/missing.mp4";
  const std::string noise = suite_test::make_temp_dir("noise") + "/noise.mp4";
  std::ofstream(noise) << std::string(50000, 'x');
  ui_test::ScriptedDialogs script;
  QString shown;
  script.On<CTaskListDlg>([](CTaskListDlg& d) { return d.exec(); });
  script.On<CErrorDialog>([&](CErrorDialog& d) {
    shown = d.Message();
    d.close();
    return 0;
  });
  EXPECT_EQ(1,
            app->Run({u"/sendto=My Computer", win32::utf8_to_utf16(missing), win32::utf8_to_utf16(noise)}));
  EXPECT_EQ(1, std::count(script.seen.begin(), script.seen.end(), "396")) << "one window for both";
  const QString error = ToQ(LoadString(IDS_TRANSFER_ERROR));
  EXPECT_TRUE(shown.startsWith(error + "\ncannot read '" + QString::fromStdString(missing) +
                               "': no such file\n\n" + error + "\ncannot read '" +
                               QString::fromStdString(noise) + "': "))
      << shown.toStdString();
  EXPECT_TRUE(QDir(desktop).entryList(QDir::Files).isEmpty());
}

// A send-to with windows shows the task list alone; it closes itself once the queue is idle, and
// the file is on the desktop.
TEST_F(FlowTest, ASendToShowsOnlyTheTaskListUntilTheQueueIsIdle) {
  frame.reset();
  const QString desktop = QDir::homePath() + "/Desktop";
  QDir(desktop).removeRecursively();
  const std::string clip = Clip("sent.mp4", 2);
  int main_windows = 0;
  ui.on_main_window = [&](CMainFrame&) { ++main_windows; };
  bool task_list = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<CTaskListDlg*>(w) && w->isVisible()) task_list = true;
  });
  watch.start(20);
  EXPECT_EQ(0, app->Run({u"/sendto=My Computer", win32::utf8_to_utf16(clip)}));
  watch.stop();
  EXPECT_TRUE(task_list);
  EXPECT_EQ(0, main_windows);
  // The first of My Computer's formats is the MPEG-2 program stream.
  EXPECT_EQ(QStringList{QStringLiteral("sent.mpeg")}, QDir(desktop).entryList(QDir::Files));
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
  ui.on_main_window = nullptr;
}

}  // namespace
