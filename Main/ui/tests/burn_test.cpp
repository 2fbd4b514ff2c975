// The burn progress dialog against a scripted engine (bars, status, result, success flag, abort)
// and the audio CD target's page over its work folder and the engine's burners.
#include <gtest/gtest.h>

#include <sandrel/audio_cd_target.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/burn_dialogs.h>
#include <sandrel_ui/disc_pages.h>
#include <win32/strings.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>

#include "ui_test_support.h"

namespace {

using namespace sandrel;
using namespace sandrel::ui;

// One scripted answer of the engine. total and current are fractions of 1, not percentages, so
// 0.6f means 60 percent. status points to a string literal, and GetProgress allocates a new BSTR
// from it at each call. The row with done set should be the last, because the dialog asks for the
// result once it has seen it.
struct Tick {
  float total, current;
  const char16_t* status;
  bool done;
};

// An engine that answers each progress call with the next row of its script.
class ScriptedEngine : public IDiscEngineJob {
 public:
  // The rows are moved in, but message is kept as a bare pointer, so its text must outlive the
  // engine. The string literals used in the tests do.
  ScriptedEngine(std::vector<Tick> ticks, bool failed, const char16_t* message)
      : ticks_(std::move(ticks)), failed_(failed), message_(message) {}
  // Each query is refused, so the dialog has to work through the IDiscEngineJob pointer it was
  // given.
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  // Only counts and never deletes, because the tests keep the engine on the stack. A count back at
  // 1 means that just the test's own reference is left.
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  STDMETHODIMP AutomationSlot3() override { return E_NOTIMPL; }
  STDMETHODIMP AutomationSlot4() override { return E_NOTIMPL; }
  STDMETHODIMP AutomationSlot5() override { return E_NOTIMPL; }
  STDMETHODIMP AutomationSlot6() override { return E_NOTIMPL; }
  STDMETHODIMP GetProgress(float* total, float* current, BSTR* status, VARIANT_BOOL* done) override {
    // The index stops at the last row, so extra calls repeat it: with three rows the fourth call
    // reads row 2 again. The script needs at least one row, since size() - 1 wraps around on an
    // empty vector.
    const Tick& t = ticks_[std::min(next_, ticks_.size() - 1)];
    ++next_;
    *total = t.total;
    *current = t.current;
    *status = SysAllocString(t.status);
    *done = t.done ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // The message is a fresh BSTR that the caller has to free. The call count lets a test tell a
  // result fetched once from one fetched at each tick, or not at all after an abort.
  STDMETHODIMP GetResult(VARIANT_BOOL* failed, BSTR* message) override {
    ++results;
    *failed = failed_ ? VARIANT_TRUE : VARIANT_FALSE;
    *message = SysAllocString(message_);
    return S_OK;
  }
  // Leaves the script as it is: GetProgress would go on with the next row. What the tests check is
  // therefore how the dialog behaves after it has asked for the abort, not how the engine does.
  STDMETHODIMP Abort() override {
    ++aborts;
    return S_OK;
  }
  int aborts = 0, results = 0;
  std::atomic<ULONG> refs_{1};

 private:
  std::vector<Tick> ticks_;
  size_t next_ = 0;
  bool failed_;
  const char16_t* message_;
};

// Calls OnTimer() directly, one call per scripted row, so the checks between ticks don't depend on
// real time. The rows cover a normal end, a failure with its message, and a job that is already
// done at the first tick.
TEST(BurnProgressDlg, FollowsTheEngineUntilItsResult) {
  ui_test::App();
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    bool failed;
    const char16_t* message;
    // Bars (total, current) and status after each tick.
    std::vector<std::tuple<int, int, QString>> shown;
    bool success;
  } cases[] = {
      {"success",
       {{0.1f, 0.5f, u"Writing track 1 of 2", false},
        {0.6f, 0.999f, u"Writing track 2 of 2", false},
        {1.f, 1.f, u"Done.", true}},
       false,
       u"The disc was written successfully.",
       {{10, 50, "Writing track 1 of 2"}, {60, 99, "Writing track 2 of 2"}, {100, 100, "Done."}},
       true},
      {"failure",
       {{0.25f, 0.f, u"Writing the audio CD", false}, {0.25f, 0.4f, u"Disc full", true}},
       true,
       u"Cannot write the disc image: the disk may be full.",
       {{25, 0, "Writing the audio CD"}, {25, 40, "Disc full"}},
       false},
      {"done at once", {{0.f, 0.f, u"", true}}, false, u"", {{0, 0, ""}}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::ScriptedDialogs dialogs;
    std::vector<std::string> boxes;
    // Records each message box and answers it, as nobody is there to click. Only the failing case
    // may bring one up, and it must carry the engine's own message.
    dialogs.On<QMessageBox>([&](QMessageBox& box) {
      boxes.push_back(box.text().toStdString());
      EXPECT_EQ(box.icon(), QMessageBox::Critical);
      return QMessageBox::Ok;
    });
    ScriptedEngine engine(c.ticks, c.failed, c.message);
    {
      // The inner scope destroys the dialog before the engine, so that the count can be checked
      // afterwards: 2 while the dialog holds its reference, 1 once it has released it.
      CBurnProgressDlg dlg(&engine);
      EXPECT_EQ(engine.refs_, 2u);
      for (const auto& [total, current, status] : c.shown) {
        dlg.OnTimer();
        // Fractions become whole percentages by cutting off, not rounding: 0.999 gives 99, so the
        // bar reaches 100 only when the engine reports the full 1.0.
        EXPECT_EQ(FindById<QProgressBar>(&dlg, 1036)->value(), total);
        EXPECT_EQ(FindById<QProgressBar>(&dlg, 1037)->value(), current);
        EXPECT_EQ(FindById<QLabel>(&dlg, 1038)->text(), status);
      }
      // Accepted means only that the engine came to its end, which holds for the failed job too.
      // Whether the disc was written has to be read from Succeeded().
      EXPECT_EQ(dlg.result(), QDialog::Accepted);
      EXPECT_EQ(dlg.Succeeded(), c.success);
      EXPECT_EQ(engine.results, 1);
      // Ticks after the end change nothing; a later close aborts nothing.
      dlg.OnTimer();
      // The same button aborts a running job in the next test. Here the job has ended, so the
      // click must not reach the engine.
      FindById<QPushButton>(&dlg, 2)->click();
      EXPECT_EQ(engine.aborts, 0);
    }
    EXPECT_EQ(engine.refs_, 1u);
    if (c.failed)
      EXPECT_EQ(boxes, std::vector<std::string>{QString::fromStdU16String(c.message).toStdString()});
    else
      EXPECT_TRUE(boxes.empty());
  }
}

// The only row has done unset and is repeated at each call, so this job can't end by itself and
// the button is the one way out.
TEST(BurnProgressDlg, AbortStopsTheRunningJob) {
  ui_test::App();
  ScriptedEngine engine({{0.3f, 0.3f, u"Writing", false}}, false, u"");
  CBurnProgressDlg dlg(&engine);
  dlg.OnTimer();
  FindById<QPushButton>(&dlg, 2)->click();
  EXPECT_EQ(engine.aborts, 1);
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_FALSE(dlg.Succeeded());
  // An aborted job is not asked for its result, so no message of the engine can turn up after the
  // user has cancelled.
  EXPECT_EQ(engine.results, 0);
  // The timer is gone: no more polling after the abort.
  dlg.OnTimer();
  EXPECT_EQ(engine.results, 0);
}

// Needs XDG_DATA_HOME to be set, because std::string can't be built from a null pointer. The
// folder itself is not created here, and an ofstream makes no directories, so it must exist before
// a test puts files into it.
std::string WorkFolder() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/CD Audio Burning";
}

TEST(AudioCDTgtPage, ListsTracksBurnersAndFillLevel) {
  ui_test::App();
  ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
  const std::string dir = suite_test::make_temp_dir("cdpage");
  // The temporary stream is closed at the end of the statement, so the map is complete on disk
  // before the variable points to it. E: is backed by a file name in the temporary folder, F: has
  // none.
  std::ofstream(dir + "/drives.map") << "E: optical " << dir << "/disc.cue\nF: optical -\n";
  setenv("SUITE_DRIVE_MAP", (dir + "/drives.map").c_str(), 1);
  sandrel_test::FakeUi ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc(ui, power);
  auto* device = dynamic_cast<CAudioCDTgtDev*>(doc.FindDeviceById(CAudioCDTgtDev::kId));
  ASSERT_NE(device, nullptr);
  // 388,080,000 bytes of tracks fill half the disc; a video file is not a track.
  for (const char* name : {"b.wav", "a.wav"}) {
    // Creates an empty file and lets truncate() extend it with zero bytes. There is no WAV header
    // in it, so the fill level can come only from the file size: 194,040,000 bytes are 1100
    // seconds of 44.1 kHz 16-bit stereo.
    std::ofstream(WorkFolder() + "/" + name).close();
    ASSERT_EQ(truncate((WorkFolder() + "/" + name).c_str(), 194040000), 0);
  }
  std::ofstream(WorkFolder() + "/clip.mpeg") << "x";
  CAudioCDTgtPage page(&doc, device);
  device->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  // The position counts thousandths of the disc: 388,080,000 of 776,160,000 bytes give 500. With
  // one track left, 194,040,000 bytes give the 250 expected further down.
  EXPECT_EQ(page.FillLevel()->GetPos(), 500);
  // The empty drive F: writes nothing and is not offered.
  ASSERT_EQ(page.Burners()->count(), 1);
  EXPECT_TRUE(page.Burners()->itemText(0).startsWith("E: "));
  EXPECT_EQ(page.Burners()->currentIndex(), 0);
  std::vector<CString> files;
  device->GetTrackPage()->GetAllFiles(files);
  ASSERT_EQ(files.size(), 2u);
  // Checks only the extension, as the order in which the folder's files are listed is not part of
  // the test.
  for (const CString& f : files) EXPECT_EQ(f.substr(f.size() - 4), u".wav");

  // Removing a track and the hint of a changed folder bring the fill level down.
  unlink((WorkFolder() + "/a.wav").c_str());
  doc.BroadcastHint(HINT_FOLDER_CHANGED, nullptr);
  EXPECT_EQ(page.FillLevel()->GetPos(), 250);
  // The page is declared after the document and so is destroyed before it. Detaching it first
  // keeps the device from holding a pointer to a window that is gone.
  device->GetPage()->AttachWindow(nullptr);
  unlink((WorkFolder() + "/b.wav").c_str());
  unsetenv("SUITE_DRIVE_MAP");
}

// Unregisters the engine itself instead of relying on the test order, since the tests around it
// register the module and leave it so.
TEST(AudioCDTgtPage, WithoutEngineTheDiscPagesListNoBurnerAndReportIt) {
  ui_test::App();
  sandrel_test::Regsvr("-u", "disc_engines");
  sandrel_test::FakeUi ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc(ui, power);
  auto* device = dynamic_cast<CAudioCDTgtDev*>(doc.FindDeviceById(CAudioCDTgtDev::kId));
  CAudioCDTgtPage page(&doc, device);
  page.OnFirstShow();
  EXPECT_EQ(page.Burners()->count(), 0);
  // Burn says why nothing happens.
  FindById<QPushButton>(&page, 1003)->click();
  EXPECT_EQ(ui.messages,
            std::vector<std::string>{"The disc burning engine is not installed. Nothing was burned."});
  EXPECT_EQ(ui.burn_progress, 0);
  auto* dvd = dynamic_cast<CVideoDVDTgtDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdTarget));
  CVideoDVDTgtPage dvd_page(&doc, dvd);
  dvd_page.OnFirstShow();
  EXPECT_EQ(dvd_page.Burners()->count(), 0);
  FindById<QPushButton>(&dvd_page, 1003)->click();
  // Answers the file dialog with a name, so that a cancelled choice can't be the reason why no
  // image is written. Any end without a message would then show in the count below.
  ui_test::ScriptedDialogs dialogs;
  dialogs.On<QFileDialog>([](QFileDialog& d) {
    d.selectFile(QStringLiteral("/tmp/never.iso"));
    return static_cast<int>(QDialog::Accepted);
  });
  FindById<QPushButton>(&dvd_page, 1006)->click();
  // The messages add up over both pages: one from Burn on the audio page, one from Burn on the DVD
  // page and one from the ISO button.
  EXPECT_EQ(ui.messages.size(), 3u);
  EXPECT_EQ(ui.burn_progress, 0);
}

std::string DvdWorkFolder() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Ubrex Digital Media/Sandrel/DVD Video Burning";
}

// The progress window driven to the engine's end, as its timer would.
int RunProgress(CBurnProgressDlg& dlg) {
  // Ticks by hand until the dialog is accepted. A new QDialog has the result Rejected, so the loop
  // can't end before the first tick has done its work. A burn that fails ends here as well; the
  // callers tell it from a success by the message boxes and the written file.
  suite_test::eventually(
      [&] {
        dlg.OnTimer();
        return dlg.result() == QDialog::Accepted;
      },
      "the progress window to close", std::chrono::seconds(30));
  return dlg.result();
}

// Gives each test two burners backed by files in a temporary folder, so a burned disc can be read
// back as a file. Neither e.iso nor f.iso exists at the start. The variable is process-wide, which
// is why TearDown() removes it.
class DiscCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_test::App();
    ASSERT_EQ(sandrel_test::Regsvr("", "disc_engines"), 0);
    dir_ = suite_test::make_temp_dir("isoburn");
    std::ofstream(dir_ + "/drives.map")
        << "E: optical " << dir_ << "/e.iso\nF: optical " << dir_ << "/f.iso\n";
    setenv("SUITE_DRIVE_MAP", (dir_ + "/drives.map").c_str(), 1);
  }
  void TearDown() override { unsetenv("SUITE_DRIVE_MAP"); }
  std::string dir_;
};

TEST_F(DiscCommandTest, BurnIsoImageHandsImageAndChosenDriveToTheEngine) {
  const std::string image = dir_ + "/source.iso";
  // 70,000 bytes are 34 sectors of 2048 bytes and 368 bytes more. The later comparison is byte for
  // byte, so the image must arrive without padding.
  std::ofstream(image) << std::string(70000, 'i');
  sandrel_test::FakeUi ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc(ui, power);
  struct Case {
    const char* name;
    bool pick_file;
    bool pick_burner;
    std::vector<std::string> boxes;
    bool written;
  } cases[] = {
      {"cancelled file", false, true, {}, false},
      {"cancelled burner", true, false, {}, false},
      {"burned", true, true, {"The ISO image was successfully burned to the disc."}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier case may have burned, so the file compared below can only come from
    // this one.
    unlink((dir_ + "/f.iso").c_str());
    ui_test::ScriptedDialogs dialogs;
    std::vector<std::string> boxes;
    std::vector<std::string> burners;
    dialogs.On<QFileDialog>([&](QFileDialog& d) {
      if (!c.pick_file) return static_cast<int>(QDialog::Rejected);
      d.selectFile(QString::fromStdString(image));
      return static_cast<int>(QDialog::Accepted);
    });
    dialogs.On<CSelectBurnerDlg>([&](CSelectBurnerDlg& d) {
      for (int i = 0; i < d.Burners()->count(); ++i)
        burners.push_back(d.Burners()->itemText(i).left(2).toStdString());
      if (!c.pick_burner) return static_cast<int>(QDialog::Rejected);
      // Picks the second drive, F:, so that a command which ignored the choice and took the first
      // would write e.iso and fail the last check. accept() is called as the OK button would,
      // before the code is returned to the caller.
      d.Burners()->setCurrentIndex(1);
      d.accept();
      return static_cast<int>(QDialog::Accepted);
    });
    dialogs.On<CBurnProgressDlg>([](CBurnProgressDlg& d) { return RunProgress(d); });
    dialogs.On<QMessageBox>([&](QMessageBox& box) {
      boxes.push_back(box.text().toStdString());
      return static_cast<int>(QMessageBox::Ok);
    });
    BurnIsoImage(doc, nullptr);
    EXPECT_EQ(boxes, c.boxes);
    // The burner dialog follows the file dialog. With the file cancelled it isn't expected, so
    // there is no drive list to check.
    if (c.pick_file) EXPECT_EQ(burners, (std::vector<std::string>{"E:", "F:"}));
    EXPECT_EQ(suite_test::read_file(dir_ + "/f.iso") == suite_test::read_file(image), c.written);
    EXPECT_TRUE(suite_test::read_file(dir_ + "/e.iso").empty());
  }
}

TEST_F(DiscCommandTest, VideoDvdPageDiscTypeVolumeNameAndIsoCommand) {
  sandrel_test::FakeUi ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc(ui, power);
  auto* device = dynamic_cast<CVideoDVDTgtDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdTarget));
  ASSERT_NE(device, nullptr);
  std::ofstream(DvdWorkFolder() + "/big.mpeg").close();
  // 2,350,000,000 bytes are half of 4.7 billion, hence position 500. The size is also beyond
  // 2,147,483,647, the limit of a signed 32-bit integer, so it must be carried in a wider type all
  // the way to the bar.
  ASSERT_EQ(truncate((DvdWorkFolder() + "/big.mpeg").c_str(), 2350000000), 0);
  CVideoDVDTgtPage page(&doc, device);
  device->GetPage()->AttachWindow(&page);
  page.OnFirstShow();
  EXPECT_EQ(page.FillLevel()->GetPos(), 500);
  EXPECT_EQ(page.VolumeName()->text(), QStringLiteral("Untitled Volume"));
  ASSERT_EQ(page.Burners()->count(), 2);
  page.DiscType()->setCurrentIndex(1);
  // Calls the handler directly, so the test doesn't depend on whether a change made by code
  // triggers it. The same bytes on a disc of 8.5 billion are 0.2764 of it, which is cut to 276.
  page.OnDiscType(1);
  EXPECT_EQ(device->GetDiscType(), 1);
  EXPECT_EQ(page.FillLevel()->GetPos(), 276);
  page.VolumeName()->setText(QStringLiteral("SUMMER"));
  // The name reaches the device as the text changes; the page has no OK step that would store it
  // later.
  EXPECT_EQ(device->GetVolumeName(), u"SUMMER");
  // Create ISO Image cancelled: nothing happens.
  {
    ui_test::ScriptedDialogs dialogs;
    int saves = 0;
    dialogs.On<QFileDialog>([&](QFileDialog& d) {
      ++saves;
      EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptSave);
      return static_cast<int>(QDialog::Rejected);
    });
    page.OnCreateIso();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(ui.burn_progress, 0);
  }
  device->GetPage()->AttachWindow(nullptr);
  unlink((DvdWorkFolder() + "/big.mpeg").c_str());
}

// A one-title video DVD folder made with ffmpeg and dvdauthor.
std::string MakeDvd(const std::string& dir) {
  const std::string disc = dir + "/disc";
  // Makes two seconds of PAL picture and tone, then runs dvdauthor twice: first for the title set,
  // then with -T for the table of contents, which needs the title set in place. The && chain stops
  // at the first step that fails. The paths stand in single quotes, so dir must not contain one.
  suite_test::run_command(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=r=48000 -t 2 "
      "-target pal-dvd '" +
      dir + "/t.mpeg' && VIDEO_FORMAT=PAL dvdauthor -o '" + disc + "' -t '" + dir +
      "/t.mpeg' >/dev/null 2>&1 && VIDEO_FORMAT=PAL dvdauthor -o '" + disc +
      "' -T >/dev/null 2>&1 && mkdir -p '" + disc + "/AUDIO_TS'");
  return disc;
}

TEST_F(DiscCommandTest, CopyVideoDvdCopiesEveryFileThenBurnsTheCopy) {
  if (!suite_test::have_program("dvdauthor") || !suite_test::have_program("lsdvd")) GTEST_SKIP();
  std::string missing;
  ASSERT_TRUE(sandrel_test::RegisterTransferModules(&missing)) << missing;
  const std::string disc = MakeDvd(dir_);
  // D: the source DVD (a folder), E: a burner mapped onto a file, F: a folder without a DVD, G: a
  // DVD image, which a burner could also write.
  std::ofstream(dir_ + "/g.iso") << "an image";
  // Overwrites the map from SetUp() under the same path, so the variable needs no change. The
  // order of the lines gives the list positions used below: D: is 0, E: 1, F: 2 and G: 3.
  std::ofstream(dir_ + "/drives.map")
      << "D: optical " << disc << " MOVIE\nE: optical " << dir_ << "/e.iso\nF: optical " << dir_
      << "/nodvd\nG: optical " << dir_ << "/g.iso BACKUP\n";
  mkdir((dir_ + "/nodvd").c_str(), 0755);
  // What the user does at each blank-disc prompt: the burner file is what its drive holds.
  enum Answer { kCancel, kOkNoDisc, kOkUsedDisc, kOkBlankDisc };
  const std::string prompt = "Please insert a blank disc in the target drive and click OK.";
  struct Case {
    const char* name;
    // Position in the source list: 0 is the real DVD in D:, 2 the folder without one in F:. The
    // answers are used up one per blank-disc prompt, and boxes holds the text of each message in
    // the order shown.
    int source;
    std::vector<Answer> answers;
    std::vector<std::string> boxes;
    bool burned;
    bool cancel_burn = false;  // "Abort" as soon as the engine was told to burn
  } cases[] = {
      {"not a video DVD", 2, {}, {"The source disc is not a valid video DVD."}, false},
      {"cancel at the blank-disc prompt", 0, {kCancel}, {prompt}, false},
      {"asked again until a blank disc is in",
       0,
       {kOkNoDisc, kOkUsedDisc, kOkBlankDisc},
       {prompt, prompt, prompt},
       true},
      {"cancel after a used disc", 0, {kOkUsedDisc, kCancel}, {prompt, prompt}, false},
      {"aborted while burning", 0, {kOkBlankDisc}, {prompt}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir_ + "/e.iso").c_str());
    sandrel_test::FakeUi ui;
    sandrel_test::FakePower power;
    CKestrinDoc doc(ui, power);
    auto* target = dynamic_cast<CVideoDVDTgtDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdTarget));
    ui_test::ScriptedDialogs dialogs;
    std::vector<std::string> boxes;
    size_t asked = 0;
    dialogs.On<QMessageBox>([&](QMessageBox& box) {
      boxes.push_back(box.text().toStdString());
      if (!box.text().startsWith("Please insert")) return static_cast<int>(QMessageBox::Ok);
      // Prompts beyond the scripted answers are cancelled, so a dialog that asks too often ends
      // instead of looping, and the additional text then breaks the comparison of boxes.
      const Answer a = asked < c.answers.size() ? c.answers[asked++] : kCancel;
      // Puts the drive into the state the answer stands for: no file is an empty drive, a file
      // with text a used disc, a file of zero length a blank one. Cancel leaves the drive empty
      // too.
      unlink((dir_ + "/e.iso").c_str());
      if (a == kOkUsedDisc) std::ofstream(dir_ + "/e.iso") << "an earlier disc";
      if (a == kOkBlankDisc) std::ofstream(dir_ + "/e.iso").flush();
      return static_cast<int>(a == kCancel ? QMessageBox::Cancel : QMessageBox::Ok);
    });
    dialogs.On<CCopyDiscDlg>([&](CCopyDiscDlg& d) {
      EXPECT_EQ(d.SourceDrives()->count(), 4);
      // Only the drives that can write, by letter and label; never the source by default.
      EXPECT_EQ(d.Burners()->count(), 2);
      EXPECT_EQ(d.Burners()->itemText(0).toStdString(), "E: (Burner)");
      EXPECT_EQ(d.Burners()->itemText(1).toStdString(), "G: (BACKUP)");
      // Taking G: as the source moves the burner to E:, as a drive can't copy onto itself. Then G:
      // is chosen as the burner, and it stays chosen when the source changes to another drive.
      // Last, E: is set for the real burn, which is why g.iso must be unchanged at the end.
      d.SourceDrives()->setCurrentIndex(3);
      EXPECT_TRUE(d.Burners()->currentText().startsWith("E: "));
      d.Burners()->setCurrentIndex(1);
      d.SourceDrives()->setCurrentIndex(c.source);
      EXPECT_TRUE(d.Burners()->currentText().startsWith("G: "));
      d.Burners()->setCurrentIndex(0);
      bool finished = false;
      // Connected before the start so that no end of the dialog is missed, however early it comes.
      QObject::connect(&d, &QDialog::finished, [&finished] { finished = true; });
      d.OnStart();
      // Not a video DVD: the dialog stays open until it is cancelled.
      if (c.source == 2) {
        EXPECT_FALSE(finished);
        FindById<QPushButton>(&d, 2)->click();
        return d.result();
      }
      suite_test::eventually(
          [&] {
            d.OnTimer();
            // The prompt was answered in this tick, so the engine is now writing the disc.
            if (c.cancel_burn && !boxes.empty() && !finished) {
              FindById<QPushButton>(&d, 2)->click();
              EXPECT_TRUE(finished);
              // The engine's job was stopped: it reports its end at once.
              float total = 0, current = 0;
              BSTR status = nullptr;
              VARIANT_BOOL done = VARIANT_FALSE;
              // Asks the engine directly, because the closed dialog no longer polls it. The status
              // comes back as a BSTR that the caller frees, and SysFreeString also accepts the
              // null it starts with.
              target->GetEngine()->GetProgress(&total, &current, &status, &done);
              SysFreeString(status);
              EXPECT_TRUE(done);
              return true;
            }
            return finished;
          },
          "the copy to finish", std::chrono::minutes(1));
      EXPECT_TRUE(finished);
      return d.result();
    });
    CopyVideoDvd(doc, nullptr);
    EXPECT_EQ(boxes, c.boxes);
    // Cancel burns nothing: the drive keeps what it held.
    const std::string held = suite_test::read_file(dir_ + "/e.iso");
    // The text of the used disc has only 15 bytes, so more than 1000 can only be a burned image.
    // After a cancel or an abort the file must stay below that.
    EXPECT_EQ(held.size() > 1000, c.burned) << held.size();
    EXPECT_EQ(suite_test::read_file(dir_ + "/g.iso"), "an image");
    struct stat st {};
    // A non-zero result from stat() means that the file doesn't exist: no partial image may be
    // left beside the disc, whether the burn was finished, aborted or never begun.
    EXPECT_NE(stat((dir_ + "/e.iso.part").c_str(), &st), 0);
    if (!c.burned) continue;
    // Every copied file equals the disc's; the burned copy is a video DVD again.
    const std::string copy = win32::utf16_to_utf8(CCopyDiscDlg::CopyFolder(target));
    for (const char* f : {"/VIDEO_TS/VIDEO_TS.IFO", "/VIDEO_TS/VTS_01_0.IFO", "/VIDEO_TS/VTS_01_1.VOB"})
      EXPECT_EQ(suite_test::read_file(copy + f), suite_test::read_file(disc + f)) << f;
    std::string out;
    // Reads the burned file with a separate program, so the check doesn't rest on the code under
    // test. The length of two seconds is the one MakeDvd() asked ffmpeg for.
    suite_test::run_command("lsdvd '" + dir_ + "/e.iso' 2>/dev/null", &out);
    EXPECT_NE(out.find("Title: 01, Length: 00:00:02"), std::string::npos) << out;
  }
}

}  // namespace
