// The dialogs: output format, setup wizard, task list, properties, close-while-busy, error and
// missing-component windows.
#include <sandrel/kestrin_app.h>
#include <sandrel/mpeg4_handlers.h>
#include <sandrel/task.h>
#include <sandrel_test/transfer_fixture.h>
#include <sandrel_ui/dialogs.h>
#include <sandrel_ui/main_frame.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/qt_ui_services.h>
#include <win32/strings.h>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include "ui_test_support.h"

using namespace sandrel;
using namespace sandrel::ui;

namespace {

const GUID kEncA = ui_test::TestGuid(0xA), kEncB = ui_test::TestGuid(0xB), kAudio = ui_test::TestGuid(0xC);

// An output format with lists chosen to show the dialog's cases.
class FakeHandler : public CTargetHandler {
 public:
  // The number of video encoders selects the case: two give a real choice, one a disabled box,
  // none disabled video controls. The size {0, 0} is the entry shown as "Source".
  explicit FakeHandler(int video_encoders,
                       std::vector<std::pair<int, int>> sizes = {{0, 0}, {320, 240}, {640, 480}})
      : video_encoders_(video_encoders), sizes_(std::move(sizes)) {
    // A frame rate is stored in hundredths, with a negative sign for 29.97: 2500 shows as 25.00
    // and -2997 as 29.97. The third row has a size of 333 x 222 that the default list doesn't
    // offer, for the test of a format without a matching entry.
    static const TargetProfileData rows[] = {
        {10010, {kEncA, 1, 320, 240, -2997, 800}, {kAudio, 48000, 128}, {0, 0, 0}},
        {10030, {kEncB, 1, 640, 480, 2500, 1500}, {kAudio, 44100, 96}, {0, 0, 0}},
        {10031, {kEncA, 1, 333, 222, 2500, 500}, {kAudio, 44100, 96}, {0, 0, 0}},
    };
    BuildProfiles(rows, 3);
    // The dialog reads the current format when it is built, so a profile has to be selected by
    // then.
    SelectProfile(0);
  }
  HRESULT AddEncoders(const CString&, IGraphBuilder*, IPin**, IPin**) override { return E_NOTIMPL; }
  HRESULT AddMultiplexer() override { return E_NOTIMPL; }
  CString GetFileExtension() override { return u"x"; }
  CString GetDisplayName() override { return u"Fake"; }
  int GetAudioEncoderCount() override { return 1; }
  void GetAudioEncoder(int, CString* name, GUID* clsid) override {
    *name = u"Audio";
    *clsid = kAudio;
  }
  int GetVideoEncoderCount() override { return video_encoders_; }
  // Index 0 is encoder A and any other is B, the same order as in the box, so choosing position 1
  // there must store kEncB.
  void GetVideoEncoder(int index, CString* name, GUID* clsid) override {
    *name = index == 0 ? u"Video A" : u"Video B";
    *clsid = index == 0 ? kEncA : kEncB;
  }
  void GetFrameSizes(std::vector<std::pair<int, int>>& sizes) override { sizes = sizes_; }
  void GetVideoBitRateRange(int* lo, int* hi) override { *lo = 100, *hi = 5000; }
  void GetAudioBitRates(std::vector<int>& rates) override { rates = {96, 128, 192}; }
  void GetFrameRates(std::vector<int>& rates) override { rates = {0, 2500, -2997}; }
  void GetSampleRates(std::vector<int>& rates) override { rates = {44100, 48000}; }

 private:
  int video_encoders_;
  std::vector<std::pair<int, int>> sizes_;
};

// Like FindById, but a control that isn't found fails the test with its id. It uses EXPECT because
// ASSERT returns without a value and so can't stand in a function that returns a pointer.
template <class W>
W* Child(QWidget& parent, int id) {
  W* w = FindById<W>(&parent, id);
  EXPECT_NE(nullptr, w) << id;
  return w;
}

class DialogTest : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is created, so this comes ahead of
  // each test's dialogs.
  void SetUp() override { ui_test::App(); }
};

TEST_F(DialogTest, FormatDialogShowsTheHandlersListsAndWritesTheChoicesOnOk) {
  FakeHandler h(2);
  CFormatDlg dlg(&h);
  auto* rate = Child<QComboBox>(dlg, 1060);
  EXPECT_EQ(QStringLiteral("29.97"), rate->currentText());  // -2997 shows as 29.97
  EXPECT_EQ(QStringLiteral("Source"), rate->itemText(0));
  EXPECT_EQ(QStringLiteral("Source"), Child<QComboBox>(dlg, 1063)->itemText(0));
  EXPECT_EQ(QStringLiteral("320 x 240"), Child<QComboBox>(dlg, 1063)->currentText());
  EXPECT_TRUE(Child<QComboBox>(dlg, 1061)->isEnabled());
  EXPECT_FALSE(Child<QComboBox>(dlg, 1064)->isEnabled());  // one audio encoder: shown, disabled
  EXPECT_EQ(800, Child<QSpinBox>(dlg, 1071)->value());

  // The positions refer to the handler's lists: 2 is 640 x 480, 0 is 44100 Hz, 2 is 192 kbit/s and
  // 1 is encoder B. Each differs from what profile 0 starts with, so a control that isn't written
  // back shows up below.
  Child<QComboBox>(dlg, 1063)->setCurrentIndex(2);
  Child<QComboBox>(dlg, 1069)->setCurrentIndex(0);
  Child<QComboBox>(dlg, 1067)->setCurrentIndex(2);
  Child<QComboBox>(dlg, 1061)->setCurrentIndex(1);
  // Typed text that is no number in range leaves the last position.
  auto* spin = Child<QSpinBox>(dlg, 1071);
  spin->setValue(1234);
  // Only accept() copies the controls into the handler. The frame rate wasn't touched, yet it
  // makes the round trip through the text "29.97" and must come back as -2997, with its sign.
  dlg.accept();
  EXPECT_EQ(640, h.CurrentVideo().width);
  EXPECT_EQ(480, h.CurrentVideo().height);
  EXPECT_EQ(1, h.CurrentVideo().size_mode);
  EXPECT_EQ(-2997, h.CurrentVideo().frame_rate);  // chosen 29.97 stores -2997 again
  EXPECT_EQ(1234, h.CurrentVideo().bit_rate);
  EXPECT_EQ(kEncB, h.CurrentVideo().encoder);
  EXPECT_EQ(44100, h.CurrentAudio().sample_rate);
  EXPECT_EQ(192, h.CurrentAudio().bit_rate);
}

TEST_F(DialogTest, FormatDialogProfileChangeAppliesAtOnceAndCancelKeepsIt) {
  FakeHandler h(2);
  {
    CFormatDlg dlg(&h);
    // Changing the profile selects it in the handler at once and reloads the controls from it.
    // reject() doesn't undo this: it drops only edits made in the controls, so profile 1 is still
    // selected after the dialog is gone.
    dlg.OnProfileChanged(1);
    EXPECT_EQ(QStringLiteral("640 x 480"), Child<QComboBox>(dlg, 1063)->currentText());
    EXPECT_EQ(QStringLiteral("25.00"), Child<QComboBox>(dlg, 1060)->currentText());
    EXPECT_EQ(1500, Child<QSpinBox>(dlg, 1071)->value());
    dlg.reject();
  }
  EXPECT_EQ(1, h.GetSelectedProfile());
  EXPECT_EQ(640, h.CurrentVideo().width);
  // A size that is not offered leaves the list without selection; OK keeps it.
  h.SelectProfile(2);
  CFormatDlg dlg(&h);
  // With no entry for 333 x 222 the box has index -1. accept() must take that as "no choice" and
  // leave width and height alone instead of using it as a position in the list.
  EXPECT_EQ(-1, Child<QComboBox>(dlg, 1063)->currentIndex());
  dlg.accept();
  EXPECT_EQ(333, h.CurrentVideo().width);
  EXPECT_EQ(222, h.CurrentVideo().height);
}

// A single encoder is still shown by name, though there is nothing to choose. Without any, the
// size, frame rate and bit rate are disabled as well, while the audio sample rate stays usable.
TEST_F(DialogTest, FormatDialogDisablesVideoControlsWithoutVideoEncoders) {
  FakeHandler single(1), none(0);
  CFormatDlg one(&single);
  EXPECT_FALSE(Child<QComboBox>(one, 1061)->isEnabled());
  EXPECT_EQ(QStringLiteral("Video A"), Child<QComboBox>(one, 1061)->currentText());
  CFormatDlg zero(&none);
  EXPECT_FALSE(Child<QComboBox>(zero, 1063)->isEnabled());
  EXPECT_FALSE(Child<QComboBox>(zero, 1060)->isEnabled());
  EXPECT_FALSE(Child<QSpinBox>(zero, 1071)->isEnabled());
  EXPECT_TRUE(Child<QComboBox>(zero, 1069)->isEnabled());
}

TEST_F(DialogTest, FormatDialogOnTheMpeg4Handler) {
  CMPEG4TargetHandler h;
  CFormatDlg dlg(&h);
  EXPECT_EQ(static_cast<int>(h.GetProfiles().size()), Child<QComboBox>(dlg, 1018)->count());
  EXPECT_EQ(h.GetSelectedProfile(), Child<QComboBox>(dlg, 1018)->currentIndex());
  // A copy, not a reference, because accept() writes into the same handler. Opening the dialog and
  // pressing OK without a change must give back the same format, now with the lists of a real
  // handler.
  const TargetVideoFormat before = h.CurrentVideo();
  dlg.accept();
  EXPECT_EQ(before.width, h.CurrentVideo().width);
  EXPECT_EQ(before.bit_rate, h.CurrentVideo().bit_rate);
  EXPECT_EQ(before.encoder, h.CurrentVideo().encoder);
}

// ---- setup wizard ----

TEST_F(DialogTest, WizardFirstStartChecksAllAndPalAndCancelWritesNothing) {
  CSetupWizard wizard;
  ASSERT_EQ(4, wizard.List()->GetItemCount());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(wizard.List()->GetCheck(i)) << i;
  EXPECT_TRUE(Child<QRadioButton>(wizard, 1061)->isChecked());
  EXPECT_TRUE(wizard.List()->GetItem(0)->text.startsWith(QStringLiteral("Sony PSP\n")));
  EXPECT_EQ(QStringLiteral("Setup Wizard"), wizard.windowTitle());
  // Changes a device and the video system before the cancel, so that a wizard which stored its
  // choices at once would be caught.
  wizard.List()->SetCheck(0, false);
  Child<QRadioButton>(wizard, 1062)->setChecked(true);
  wizard.reject();
  // The default of 7 is returned only when no value is stored, since the wizard itself writes 0 or
  // 1. The check therefore needs a profile in which this key was not written before; later tests
  // in the file do write it.
  EXPECT_EQ(1, CKestrinApp::GetProfileInt(u"Devices", u"Sony PSP", 7) == 7 ? 1 : 0) << "nothing written";
  EXPECT_EQ(u"PAL", CKestrinApp::GetVideoSystem());
}

// An empty value counts as PAL. Each pass goes from the stored text to the radio button and, after
// OK, to the number the disc targets use: 1 for NTSC and 0 for PAL.
TEST_F(DialogTest, WizardReadsTheVideoSystemInAnyCase) {
  struct Case {
    const char16_t* stored;
    bool ntsc;
  } cases[] = {{u"NTSC", true}, {u"ntsc", true}, {u"Pal", false}, {u"", false}};
  for (const Case& c : cases) {
    CKestrinApp::WriteProfileString(u"Devices", u"Video System", c.stored);
    CSetupWizard wizard;
    EXPECT_EQ(c.ntsc, Child<QRadioButton>(wizard, 1062)->isChecked());
    // OK writes what is shown: the same system the disc targets read.
    wizard.accept();
    EXPECT_EQ(c.ntsc ? 1 : 0, CTargetDevice::GetVideoSystem());
  }
  // The profile outlives the test, and the last pass started from an empty value, so PAL is put
  // back explicitly.
  CKestrinApp::WriteProfileString(u"Devices", u"Video System", u"PAL");
}

TEST_F(DialogTest, UncheckingSonyPspHidesBothPspTabs) {
  ui_test::ScriptedDialogs dialogs;
  // OnSetupWizard() runs the wizard as a modal dialog, and this handler plays the user. accept()
  // stores the choices; the returned code is what the caller gets from the dialog.
  dialogs.On<CSetupWizard>([](CSetupWizard& w) {
    w.List()->SetCheck(0, false);  // "Sony PSP"
    w.accept();
    return static_cast<int>(QDialog::Accepted);
  });
  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc(fake_ui, power);
  CKestrinView view(doc);
  view.resize(1024, 700);
  // Sources: My Computer, Video DVD, YouTube, Slide Show, Audio CD, Sony PSP; targets: My Computer,
  // Video DVD, Blu-Ray Video, Audio CD, Netbook, Cell Phone, Sony PSP, Apple iPod, Apple iPhone.
  EXPECT_EQ(6u, view.SourceBar().Tabs().size());
  EXPECT_EQ(9u, view.TargetBar().Tabs().size());
  // Position 2, Blu-Ray Video, lies before the tab that is going to vanish. Sony PSP was at 6 in
  // the target bar, so Cell Phone keeps position 5 and Apple iPod moves up from 7 to 6.
  view.TargetBar().SetSelected(2);
  view.OnSetupWizard();
  EXPECT_EQ(5u, view.SourceBar().Tabs().size());
  ASSERT_EQ(8u, view.TargetBar().Tabs().size());
  EXPECT_EQ(QStringLiteral("Cell Phone"), view.TargetBar().Tabs()[5]->name);
  EXPECT_EQ(QStringLiteral("Apple iPod"), view.TargetBar().Tabs()[6]->name);
  EXPECT_EQ(2, view.TargetBar().GetSelected()) << "each bar keeps its selected index";
  EXPECT_EQ(0, CKestrinApp::GetProfileInt(u"Devices", u"Sony PSP", 1));
  // Puts the setting back, because a view built by a later test reads the same profile and would
  // start without the tabs.
  CKestrinApp::WriteProfileInt(u"Devices", u"Sony PSP", 1);
}

// Each row of the wizard hides the tabs of the devices carrying its name, and only those.
TEST_F(DialogTest, EachWizardRowHidesItsOwnDevicesTabs) {
  // Sony PSP is both a source and a target, so hiding it takes one tab from each bar: 6 to 5 and 9
  // to 8. The other three are targets only and leave the six sources as they are.
  struct Case {
    int row;
    const char* name;
    size_t sources, targets;  // tabs left
  } const cases[] = {
      {0, "Sony PSP", 5, 8}, {1, "Apple iPod", 6, 8}, {2, "Apple iPhone", 6, 8}, {3, "Cell Phone", 6, 8}};
  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc(fake_ui, power);
  CKestrinView view(doc);
  view.resize(1024, 700);
  auto names = [](const CDeviceTabHandler& bar) {
    QStringList n;
    for (const auto& t : bar.Tabs()) n << t->name;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::ScriptedDialogs dialogs;
    dialogs.On<CSetupWizard>([&](CSetupWizard& w) {
      // The last row reads "Cellular phone" in the wizard, while the setting and the tab are
      // called "Cell Phone". The two names must not be mixed up when a row is matched to its
      // device.
      EXPECT_TRUE(w.List()->GetItem(c.row)->text.startsWith(
          QString::fromUtf8(c.row == 3 ? "Cellular phone\n" : c.name)));
      // Sets all four rows, not just the one to hide, so the device hidden by the case before
      // comes back and the tab counts don't add up from case to case.
      for (int i = 0; i < 4; ++i) w.List()->SetCheck(i, i != c.row);
      w.accept();
      return static_cast<int>(QDialog::Accepted);
    });
    view.OnSetupWizard();
    // The default is 1, so a 0 can only come from a stored value.
    EXPECT_EQ(0, CKestrinApp::GetProfileInt(u"Devices", win32::utf8_to_utf16(c.name), 1));
    const QStringList sources = names(view.SourceBar()), targets = names(view.TargetBar());
    EXPECT_EQ(c.sources, static_cast<size_t>(sources.size()));
    EXPECT_EQ(c.targets, static_cast<size_t>(targets.size()));
    EXPECT_FALSE(sources.contains(QString::fromUtf8(c.name)));
    EXPECT_FALSE(targets.contains(QString::fromUtf8(c.name)));
  }
  // Ticked again, all of them come back.
  ui_test::ScriptedDialogs dialogs;
  // Besides checking that the tabs return, this leaves all four devices switched on in the profile
  // for the tests that follow.
  dialogs.On<CSetupWizard>([](CSetupWizard& w) {
    for (int i = 0; i < 4; ++i) w.List()->SetCheck(i, true);
    w.accept();
    return static_cast<int>(QDialog::Accepted);
  });
  view.OnSetupWizard();
  EXPECT_EQ(6u, view.SourceBar().Tabs().size());
  EXPECT_EQ(9u, view.TargetBar().Tabs().size());
}

// ---- task list ----

class ScriptTask : public ITask {
 public:
  explicit ScriptTask(std::u16string name, int* deleted) : name_(std::move(name)), deleted_(deleted) {}
  // Counts deletions through a pointer, because the task itself is gone when the test looks. The
  // counter must outlive every task, including those the document still holds when it is
  // destroyed.
  ~ScriptTask() override { ++*deleted_; }
  bool Start() override { return true; }
  void Abort() override {}
  bool Poll() override { return true; }
  float GetProgress() override { return 0.25f; }
  CString GetDescription() override { return name_; }

 private:
  std::u16string name_;
  int* deleted_;
};

class TaskSource : public CSourceDevice {
 public:
  TaskSource(CKestrinDoc* doc, int* deleted) : CSourceDevice(doc), deleted_(deleted) {
    id_ = ui_test::TestGuid(0x99);
  }
  // Makes one task per file, with the file name as its description, so the test can follow tasks
  // by name. files is used without a check and must not be null. The caller takes over the new
  // tasks.
  bool CreateTasks(std::vector<ITask*>& tasks, CTargetDevice*, const std::vector<CString>* files) override {
    for (const CString& f : *files) tasks.push_back(new ScriptTask(f, deleted_));
    return true;
  }
  int* deleted_;
};

TEST_F(DialogTest, TaskListRemovesTheTasksTheSelectedRowsShowed) {
  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
  // Declared before the document, so it still exists while the document is being destroyed along
  // with the tasks it has left.
  int deleted = 0;
  CKestrinDoc doc(fake_ui, power);
  auto* source = new TaskSource(&doc, &deleted);
  doc.AddDevice(source);
  // A source and a target are both called "My Computer". The second argument has to pick the
  // target, since static_cast does not check the type.
  auto* target = static_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1));
  const std::vector<CString> files{u"a", u"b", u"c", u"d"};
  doc.AddTasks(source, &files, target);
  CTaskListDlg dlg(&doc, false);
  dlg.OnTimer();  // lists a b c d, then starts a
  auto* list = Child<QListWidget>(dlg, 1055);
  ASSERT_EQ(4, list->count());
  EXPECT_EQ(QStringLiteral("a"), list->item(0)->text());
  EXPECT_EQ(QStringLiteral("a"), Child<QLabel>(dlg, 1088)->text());
  // The rows still show a and b; a has started since. Only b is removed.
  list->item(0)->setSelected(true);
  list->item(1)->setSelected(true);
  // The rows must be matched by task, not by position. The queue is now b, c, d, so using the
  // selected positions 0 and 1 on it would remove b and c, though the user had selected a and b.
  dlg.OnAbortSelected();
  // One deletion: b was taken out of the queue and freed, while a, already running, was left
  // alone.
  EXPECT_EQ(1, deleted);
  ASSERT_EQ(2u, doc.GetQueue().size());
  EXPECT_EQ(u"c", doc.GetQueue()[0]->GetDescription());
  EXPECT_EQ(u"a", doc.GetCurrentTask()->GetDescription());
  dlg.OnTimer();
  // The rows are renewed only by the timer. After this tick they show the two tasks still waiting.
  EXPECT_EQ(2, list->count());
}

// exec() returns only when the dialog closes, and nobody clicks here, so the test ends only if the
// dialog finds the queue idle and accepts itself. The true passed to the constructor asks for
// this; the test above passes false.
TEST_F(DialogTest, SendToTaskListClosesItselfWhenTheQueueIsIdle) {
  sandrel_test::FakeUi fake_ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc(fake_ui, power);
  CTaskListDlg dlg(&doc, true);
  EXPECT_EQ(QDialog::Accepted, dlg.exec());
}

// ---- small dialogs ----

TEST_F(DialogTest, PropertiesAreListedInHashBucketOrder) {
  CPropertiesDlg dlg;
  const char* added[] = {"Last modified",
                         "Contains video",
                         "Video width",
                         "Video height",
                         "Length in seconds",
                         "Frame rate",
                         "Contains audio",
                         "Audio sample rate",
                         "Number of audio channels",
                         "Audio resolution in bits"};
  for (const char* name : added) dlg.AddProperty(QString::fromLatin1(name), QStringLiteral("v"));
  // A name that is already there gets the new value and keeps its place, so eleven calls leave ten
  // rows and "Video width" stays at position 1.
  dlg.AddProperty(QStringLiteral("Video width"), QStringLiteral("320"));  // replaces
  QStringList names;
  for (const auto& row : dlg.Rows()) names << row.first;
  EXPECT_EQ(QStringList({"Contains video", "Video width", "Video height", "Number of audio channels",
                         "Audio sample rate", "Length in seconds", "Frame rate", "Audio resolution in bits",
                         "Contains audio", "Last modified"}),
            names);
  EXPECT_EQ(QStringLiteral("320"), dlg.Rows()[1].second);
}

TEST_F(DialogTest, CloseDialogKeepsTheProgramOpenUnlessAnswered) {
  CCloseAppDlg dlg;
  EXPECT_EQ(QStringLiteral("Close Sandrel"), dlg.windowTitle());
  // Pressing OK without touching the buttons gives 1116, the choice that keeps the program open.
  // Closing it takes the explicit selection of 1115.
  dlg.accept();
  EXPECT_EQ(1116, dlg.Result());
  CCloseAppDlg yes;
  Child<QRadioButton>(yes, 1115)->setChecked(true);
  yes.accept();
  EXPECT_EQ(1115, yes.Result());
}

TEST_F(DialogTest, MissingComponentShowsTheLinkWithoutItsSchemeAndOpensTheFullUrl) {
  ui_test::RecordingLauncher launcher;
  CMissingComponentDlg dlg(QStringLiteral("\u00A7APPNAME\u00A7 needs an encoder."),
                           QStringLiteral("http://codecs.example/get"));
  EXPECT_EQ(QStringLiteral("Sandrel needs an encoder."), Child<QLabel>(dlg, 1118)->text());
  auto* link = Child<CHyperLink>(dlg, 1141);
  EXPECT_EQ(QStringLiteral("codecs.example/get"), link->text());
  EXPECT_TRUE(link->OnClicked());
  EXPECT_EQ(std::vector<std::string>{"http://codecs.example/get"}, launcher.urls);
  EXPECT_TRUE(link->IsVisited());
  // A link that cannot be opened shows the shell's error text.
  ui_test::ScriptedDialogs dialogs;
  QString shown;
  dialogs.On<QMessageBox>([&](QMessageBox& box) {
    shown = box.text();
    return static_cast<int>(QMessageBox::Ok);
  });
  // Makes the launcher answer 2, the shell's code for a file that was not found. OnClicked() must
  // then report false and show the text that belongs to the code.
  launcher.url_result = 2;
  EXPECT_FALSE(link->OnClicked());
  EXPECT_EQ(QStringLiteral("Unable to open hyperlink:\n\nThe specified file was not found."), shown);
}

// Failures while the window is open go into it, below each other, instead of a window each; once
// it is closed the next failure opens a new one.
TEST_F(DialogTest, ErrorsCollectInOneWindowThatDoesNotBlockAndFreesItself) {
  CQtUiServices ui;
  // ShowErrorDialog() returns nothing, so the window has to be looked up among the application's
  // top-level widgets. Hidden ones are left out, as a closed window can exist for a while until Qt
  // deletes it.
  auto windows = [] {
    std::vector<CErrorDialog*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* e = qobject_cast<CErrorDialog*>(w); e && e->isVisible()) found.push_back(e);
    return found;
  };
  ui.ShowErrorDialog(u"one");
  ui.ShowErrorDialog(u"two\nits cause");
  ASSERT_EQ(1u, windows().size());
  // A QPointer becomes null when its object is deleted, so the test can see that the window frees
  // itself. A plain pointer would be left dangling.
  QPointer<CErrorDialog> first = windows()[0];
  EXPECT_EQ(QStringLiteral("one\n\ntwo\nits cause"), first->Message());
  EXPECT_FALSE(first->isModal());
  EXPECT_EQ(QStringLiteral("Sandrel"), first->windowTitle());
  Child<QPushButton>(*first, 1)->click();
  // The deletion is waited for instead of checked at once, because it may need a turn of the event
  // loop after the click.
  EXPECT_TRUE(ui_test::WaitFor([&] { return first.isNull(); }));
  ui.ShowErrorDialog(u"three");
  ASSERT_EQ(1u, windows().size());
  QPointer<CErrorDialog> second = windows()[0];
  // The new window starts with its own message only; the text of the closed one must not be
  // carried over.
  EXPECT_EQ(QStringLiteral("three"), second->Message());
  // Closing the window without its button has to free it in the same way.
  second->close();
  EXPECT_TRUE(ui_test::WaitFor([&] { return second.isNull(); }));
}

TEST_F(DialogTest, SplashShowsTheVersionAndClosesAfterItsTimer) {
  CSplashScreen splash(false);
  EXPECT_EQ(QSize(400, 300), splash.size());
  auto* version = Child<QLabel>(splash, 1087);
  EXPECT_TRUE(version->text().startsWith(QStringLiteral("Sandrel\nVersion 1.0.0 (build 1)")));
  EXPECT_FALSE(Child<CHyperLink>(splash, 1141)->text().contains(QStringLiteral("://")));
  splash.show();
  // The time is in milliseconds. The splash closes from a timer event, so WaitFor has to keep the
  // event loop running until it is hidden.
  splash.StartTimer(50);
  EXPECT_TRUE(ui_test::WaitFor([&] { return !splash.isVisible(); }));
  // The same class serves as the About box when built with true. It then has a title and a button
  // to close it, as no timer is started for it here.
  CSplashScreen about(true);
  EXPECT_EQ(QStringLiteral("About Sandrel"), about.windowTitle());
  EXPECT_NE(nullptr, FindById<QPushButton>(&about, 1));
}

}  // namespace
