// The video DVD source's page and title properties, offscreen: the drive combo, the title list's
// texts over a hand-built disc, checks kept over a device arrival and carried into the tasks, and
// the dialog over a dvdauthor-made disc (streams, preview rebuilt for another audio stream, trim
// selection).
#include <gtest/gtest.h>

#include <sandrel/dvd_source_device.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <sandrel_test/ifo_builder.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/dvd_pages.h>
#include <sandrel_ui/media_list.h>
#include <sys/stat.h>
#include <win32/strings.h>

#include <QComboBox>
#include <QPushButton>

#include <cstdlib>
#include <fstream>

#include "testfilters.h"
#include "ui_test_support.h"

using namespace sandrel;
using namespace sandrel::ui;
using sandrel_test::ChainSpec;
using sandrel_test::IfoSpec;

namespace {

// E: a hand-built disc whose third title lasts 95:07 (no VOB files); F: a dvdauthor-made one.
std::string MakeDrives() {
  const std::string hand = sandrel_test::NewFolder("hand");
  mkdir((hand + "/VIDEO_TS").c_str(), 0755);
  IfoSpec spec;
  spec.audio = {{0x00, 0x05, 'e', 'n', 0, 0, 0, 0}, {0x40, 0x01, 'd', 'e', 0, 0, 0, 0}};
  spec.subtitles = {"de"};
  const int lengths[3][3] = {{0, 1, 0}, {0, 2, 30}, {1, 35, 7}};
  for (uint32_t n = 1; n <= 3; ++n) {
    ChainSpec c;
    c.hours = lengths[n - 1][0];
    c.minutes = lengths[n - 1][1];
    c.seconds = lengths[n - 1][2];
    c.cells = {{n * 1000, n * 1000 + 999}};
    c.entry_cells = {1};
    spec.chains.push_back(c);
  }
  spec.titles = {{1}, {2}, {3}};
  const std::vector<uint8_t> ifo = sandrel_test::BuildIfo(spec);
  std::ofstream(hand + "/VIDEO_TS/VTS_01_0.IFO", std::ios::binary)
      .write(reinterpret_cast<const char*>(ifo.data()), static_cast<std::streamsize>(ifo.size()));
  const std::string real = sandrel_test::NewFolder("real");
  std::string log;
  if (sandrel_test::Shell("sh " SUITE_SOURCE_DIR "/tests/support/dvd/make_video_dvd.sh " + real + " 2>&1",
                          &log))
    return log;
  const std::string map = sandrel_test::NewFolder("map") + "/drives";
  std::ofstream(map) << "E: optical " << hand << " MOVIE\nF: optical " << real << " REAL\n";
  setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
  return "";
}

class DvdPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ui_test::App();
    std::string missing;
    ASSERT_TRUE(sandrel_test::RegisterTransferModules(&missing)) << missing;
    const std::string failure = MakeDrives();
    ASSERT_EQ(failure, "");
  }
  void SetUp() override { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  CVideoDVDSrcDev* Dvd() {
    return static_cast<CVideoDVDSrcDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdSource));
  }

  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc{fake_ui, power};
};

TEST_F(DvdPageTest, TitleListTextsChecksAndTasks) {
  CVideoDVDSrcPage page(&doc, Dvd());
  Dvd()->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  ASSERT_EQ(page.DriveCombo()->count(), 2);
  EXPECT_EQ(page.DriveCombo()->itemText(0), "E: (MOVIE)");
  EXPECT_EQ(page.DriveCombo()->itemText(1), "F: (REAL)");
  ASSERT_EQ(page.List()->GetItemCount(), 3);
  EXPECT_EQ(page.List()->GetItem(2)->text,
            "Title 3\nDuration:\t95:07\nAudio:\tEnglish (Dolby Digital, 5.1 Surround)\nSubtitles:\tDeutsch");
  EXPECT_EQ(page.List()->GetItem(1)->text.section('\n', 1, 1), "Duration:\t2:30");

  // A device arrival reads the disc again; the checks stay on their positions.
  page.List()->SetCheck(0, true);
  page.List()->SetCheck(2, true);
  page.OnUpdate(HINT_DEVICE_ARRIVAL, nullptr);
  EXPECT_TRUE(page.List()->GetCheck(0));
  EXPECT_FALSE(page.List()->GetCheck(1));
  EXPECT_TRUE(page.List()->GetCheck(2));

  std::vector<ITask*> tasks;
  Dvd()->CreateTasks(tasks, static_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1)), nullptr);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(win32::utf16_to_utf8(static_cast<CTranscodeTask*>(tasks[0])->GetItemName()), "MOVIE - Title 1");
  EXPECT_EQ(win32::utf16_to_utf8(static_cast<CTranscodeTask*>(tasks[1])->GetItemName()), "MOVIE - Title 3");
  for (ITask* t : tasks) delete t;
  EXPECT_FALSE(page.List()->GetCheck(0));

  // A title whose VOB files are missing has no preview: the dialog ends at once.
  CTitlePropertiesDlg dlg(Dvd(), Dvd()->GetTitles()[2].get(), &page);
  EXPECT_TRUE(dlg.EndsAtOnce());
  EXPECT_EQ(dlg.AudioCombo()->count(), 2);
  EXPECT_EQ(dlg.SubtitleCombo()->itemText(0), "Deutsch");
  EXPECT_EQ(dlg.SubtitleCombo()->itemText(1), "No subtitles");
  Dvd()->GetPage()->AttachWindow(nullptr);
}

TEST_F(DvdPageTest, TitlePropertiesPreviewAndTrim) {
  CVideoDVDSrcPage page(&doc, Dvd());
  page.OnFirstShow();
  page.DriveCombo()->setCurrentIndex(1);
  page.OnDriveChanged(1);
  ASSERT_EQ(page.List()->GetItemCount(), 3);
  CTitleInfo* title = Dvd()->GetTitles()[0].get();
  CTitlePropertiesDlg dlg(Dvd(), title, &page);
  ASSERT_FALSE(dlg.EndsAtOnce());
  ASSERT_NE(dlg.PreviewGraph(), nullptr);
  EXPECT_EQ(dlg.PreviewBuilds(), 1);
  ASSERT_EQ(dlg.AudioCombo()->count(), 2);
  EXPECT_EQ(dlg.AudioCombo()->itemText(1), "Deutsch (MPEG-1, Stereo)");
  EXPECT_EQ(dlg.AudioCombo()->currentIndex(), 0);
  EXPECT_EQ(dlg.SubtitleCombo()->currentIndex(), 0);
  EXPECT_EQ(dlg.Slider()->maximum(), 1000);
  EXPECT_EQ(dlg.PlayButton()->text(), "Play");

  // Another audio stream rebuilds the preview; choosing the same one does not.
  IGraphBuilder* first = dlg.PreviewGraph();
  dlg.OnAudioChanged(1);
  EXPECT_EQ(title->audio, 1);
  EXPECT_EQ(dlg.PreviewBuilds(), 2);
  EXPECT_NE(dlg.PreviewGraph(), nullptr);
  (void)first;
  dlg.OnAudioChanged(1);
  EXPECT_EQ(dlg.PreviewBuilds(), 2);
  dlg.OnSubtitlesChanged(1);
  EXPECT_EQ(title->subtitles, -1);
  EXPECT_EQ(dlg.PreviewBuilds(), 3);

  // Start at about 80 %, stop at about 20 %: the selection collapses onto the stop point, the
  // title keeps both times as set.
  dlg.Slider()->setValue(800);
  dlg.OnSliderMoved(800);
  dlg.OnSetStart();
  dlg.Slider()->setValue(200);
  dlg.OnSliderMoved(200);
  dlg.OnSetStop();
  EXPECT_GT(title->start_time, title->stop_time);
  EXPECT_EQ(dlg.Slider()->GetSelStart(), dlg.Slider()->GetSelEnd());
  EXPECT_NEAR(dlg.Slider()->GetSelEnd(), 200, 20);
  // Setting the start after the stop again collapses onto the start.
  dlg.Slider()->setValue(900);
  dlg.OnSliderMoved(900);
  dlg.OnSetStart();
  EXPECT_EQ(dlg.Slider()->GetSelStart(), dlg.Slider()->GetSelEnd());
  EXPECT_NEAR(dlg.Slider()->GetSelStart(), 900, 20);

  // Play runs the preview from where it stands and the timer moves the slider; Stop stops it.
  dlg.OnPlay();
  EXPECT_EQ(dlg.PlayButton()->text(), "Stop");
  EXPECT_TRUE(ui_test::WaitFor([&] {
    dlg.OnTimer();
    return dlg.Slider()->value() > 900;
  }));
  dlg.OnPlay();
  EXPECT_EQ(dlg.PlayButton()->text(), "Play");
}

// The preview shows the title's first picture, or its trim start's, as soon as the dialog opens,
// not a black window until Play: the video renderer draws that one picture (its trace lists each
// picture drawn with its time) and the preview stays stopped.
TEST_F(DvdPageTest, PreviewShowsThePictureBeforePlay) {
  CVideoDVDSrcPage page(&doc, Dvd());
  page.OnFirstShow();
  page.DriveCombo()->setCurrentIndex(1);
  page.OnDriveChanged(1);
  CTitleInfo* title = Dvd()->GetTitles()[0].get();
  // The renderers Sandrel shows its previews with.
  ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_qt_renderers.so"));
  const std::string trace = sandrel_test::NewFolder("trace") + "/renderer.txt";
  setenv("SUITE_RENDERER_TRACE", trace.c_str(), 1);
  // The times of the pictures drawn so far, in 100-ns units.
  auto drawn = [&] {
    std::vector<long long> times;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("video-frame ", 0) == 0) times.push_back(std::stoll(line.substr(12)));
    return times;
  };
  struct Case {
    long long start, stop;
    long long picture;  // the time of the picture shown
  };
  const Case cases[] = {{-1, -1, 0}, {1200000000, 1250000000, 1200000000}, {-1, 1250000000, 0}};
  for (const Case& c : cases) {
    std::remove(trace.c_str());
    title->start_time = c.start;
    title->stop_time = c.stop;
    CTitlePropertiesDlg dlg(Dvd(), title, &page);
    dlg.show();
    EXPECT_TRUE(ui_test::WaitFor([&] { return !drawn().empty(); })) << c.start;
    const std::vector<long long> times = drawn();
    ASSERT_FALSE(times.empty()) << c.start;
    // The picture at the position, or the one before it of its group of pictures.
    EXPECT_LE(times[0], c.picture + 400000) << c.start;
    EXPECT_GE(times[0], c.picture - 6000000) << c.start;
    EXPECT_EQ(dlg.PlayButton()->text(), "Play");
  }
  unsetenv("SUITE_RENDERER_TRACE");
  title->start_time = title->stop_time = -1;
}

TEST_F(DvdPageTest, PropertiesOfTheSelectedTitleChangeItsTextOnOk) {
  CVideoDVDSrcPage page(&doc, Dvd());
  page.OnFirstShow();
  page.DriveCombo()->setCurrentIndex(1);
  page.OnDriveChanged(1);
  ASSERT_EQ(page.List()->GetItemCount(), 3);
  EXPECT_TRUE(page.List()->GetItem(0)->text.endsWith(
      "Audio:\tEnglish (Dolby Digital, 5.1 Surround)\nSubtitles:\tDeutsch"));
  ui_test::ScriptedDialogs dialogs;
  dialogs.On<CTitlePropertiesDlg>([](CTitlePropertiesDlg& dlg) {
    dlg.OnAudioChanged(1);
    dlg.OnSubtitlesChanged(1);
    return static_cast<int>(QDialog::Accepted);
  });
  // Nothing selected: nothing opens.
  page.ShowTitleProperties();
  EXPECT_TRUE(dialogs.seen.empty());
  page.List()->selectRow(0);
  page.ShowTitleProperties();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(Dvd()->GetTitles()[0]->audio, 1);
  EXPECT_EQ(Dvd()->GetTitles()[0]->subtitles, -1);
  EXPECT_TRUE(
      page.List()->GetItem(0)->text.endsWith("Audio:\tDeutsch (MPEG-1, Stereo)\nSubtitles:\tNo subtitles"))
      << page.List()->GetItem(0)->text.toStdString();
}

}  // namespace
