// The property frame and the Qt window layer over a page of the test's own.
#include <gtest/gtest.h>

#include <com/factory.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "qtpages/propframe.h"
#include "qtpages/qt_window.h"
#include "testfilters.h"

namespace {

// QApplication keeps a reference to argc and uses the argv strings for as long as it lives, so all
// of them are static. The object is made on the first call and is not deleted; later calls return
// the same one.
QApplication* App() {
  static int argc = 1;
  static char arg0[] = "dshow_qt_pages_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// {5B0E3A52-6E0C-4F5C-9C7B-2C1A0F6A7D01}
DEFINE_GUID(CLSID_TestPageA, 0x5b0e3a52, 0x6e0c, 0x4f5c, 0x9c, 0x7b, 0x2c, 0x1a, 0x0f, 0x6a, 0x7d, 0x01);
// {5B0E3A52-6E0C-4F5C-9C7B-2C1A0F6A7D02}
DEFINE_GUID(CLSID_TestPageB, 0x5b0e3a52, 0x6e0c, 0x4f5c, 0x9c, 0x7b, 0x2c, 0x1a, 0x0f, 0x6a, 0x7d, 0x02);

// Positions and sizes are in dialog units. The edit runs from 50 to 50 + 53 = 103 across, which
// the geometry test relies on, and the up-down starts beside it at 104. OnActivate finds the
// controls by their ids, 1000 to 1002.
const DialogItem kItems[] = {
    {-1, WindowKind::Static, u"Value:", 7, 10, 40, 8, 0},
    {1000, WindowKind::Edit, u"", 50, 8, 53, 14, ES_NUMBER},
    {1001, WindowKind::ComboBox, u"", 50, 28, 80, 60, CBS_DROPDOWNLIST},
    {1002, WindowKind::UpDown, u"", 104, 8, 10, 14, 0},
};
// 102 is also the number TestPage hands to its base class. The last value is the length of kItems
// and has to change with it.
const DialogResource kDialog = {102, 200, 100, u"MS Sans Serif", 8, kItems, 4};

// What the pages did, shared by the test.
struct Log {
  int applied = 0;
  int refuse = 0;  // how many applies to refuse
  int disconnected = 0;
  int deactivated = 0;
  std::u16string committed;
  UINT lastCommand = 0;
};
// Both pages write here, so the counters are sums over the two. SetUp replaces the whole log
// before each test.
Log g_log;

class TestPage : public CBasePropertyPage {
 public:
  explicit TestPage(const char16_t* title) : CBasePropertyPage("test page", nullptr, 102, 1, title) {}
  const DialogResource* GetDialogResource() const override { return &kDialog; }
  HRESULT OnActivate() override {
    HWND combo = GetDlgItem(m_Dlg, 1001);
    for (const char16_t* s : {u"Low", u"High"})
      SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    SendMessageW(combo, CB_SETCURSEL, 0, 0);
    SendMessageW(GetDlgItem(m_Dlg, 1002), UDM_SETRANGE32, 0, 10);
    SendMessageW(GetDlgItem(m_Dlg, 1002), UDM_SETBUDDY, reinterpret_cast<WPARAM>(GetDlgItem(m_Dlg, 1000)), 0);
    // Setting the text can raise EN_CHANGE. Without the flag, OnReceiveMessage would take that for
    // a user's edit and a freshly activated page would be dirty.
    loading_ = true;
    SetDlgItemTextW(m_Dlg, 1000, g_log.committed.c_str());
    loading_ = false;
    return S_OK;
  }
  HRESULT OnDeactivate() override {
    ++g_log.deactivated;
    return S_OK;
  }
  HRESULT OnDisconnect() override {
    ++g_log.disconnected;
    return S_OK;
  }
  HRESULT OnApplyChanges() override {
    // A refusal uses up one count and returns before `applied` and `committed` are touched, so the
    // next try can succeed.
    if (g_log.refuse > 0) {
      --g_log.refuse;
      return E_FAIL;
    }
    ++g_log.applied;
    g_log.committed = GetWindowString(GetDlgItem(m_Dlg, 1000));
    return S_OK;
  }
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == WM_COMMAND) {
      // Logged even while loading; only the dirty mark below depends on loading_.
      g_log.lastCommand = static_cast<UINT>(wp);
      if (!loading_ && (HIWORD(wp) == EN_CHANGE || HIWORD(wp) == CBN_SELCHANGE)) SetDirty();
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wp, lp);
  }

 private:
  bool loading_ = false;
};

CUnknown* CreateA(LPUNKNOWN, HRESULT* phr) {
  *phr = S_OK;
  return new TestPage(u"First");
}
CUnknown* CreateB(LPUNKNOWN, HRESULT* phr) {
  *phr = S_OK;
  return new TestPage(u"Second");
}

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The application object has to exist before the frame's widgets are made.
    App();
    qtpages::SetShowMessageBoxes(false);
    EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    EXPECT_TRUE(
        SUCCEEDED(CoRegisterClassObject(CLSID_TestPageA, new com::ClassFactory(CLSID_TestPageA, CreateA),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &a_)));
    EXPECT_TRUE(
        SUCCEEDED(CoRegisterClassObject(CLSID_TestPageB, new com::ClassFactory(CLSID_TestPageB, CreateB),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &b_)));
  }
  static void TearDownTestSuite() {
    CoRevokeClassObject(a_);
    CoRevokeClassObject(b_);
  }
  void SetUp() override {
    g_log = Log{};
    g_log.committed = u"3";
    HRESULT hr = S_OK;
    filter_ = new dshow_test::RecordingSinkFilter(&hr);
    // hold_ owns a reference for the length of the test; filter_ is a plain pointer to the same
    // object.
    hold_ = ComPtr<IBaseFilter>(filter_);
    // The suite registers no factory for the middle CLSID, so the second test page ends up at
    // index 1, not 2.
    frame_ = std::make_unique<qtpages::PropertyFrame>(
        "Test", std::vector<IUnknown*>{static_cast<IBaseFilter*>(filter_)},
        std::vector<CLSID>{CLSID_TestPageA, GUID{}, CLSID_TestPageB});
    frame_->show();
  }
  QLineEdit* Edit(int page) {
    return static_cast<QLineEdit*>(qtpages::QtWindow::WidgetOf(GetDlgItem(frame_->PageDialog(page), 1000)));
  }

  static DWORD a_, b_;
  dshow_test::RecordingSinkFilter* filter_ = nullptr;
  ComPtr<IBaseFilter> hold_;
  std::unique_ptr<qtpages::PropertyFrame> frame_;
};
DWORD Frame::a_ = 0;
DWORD Frame::b_ = 0;

TEST_F(Frame, TabPerPageTitledFromPageInfo) {
  ASSERT_EQ(frame_->PageCount(), 2) << "a page that cannot be created is left out";
  EXPECT_EQ(frame_->Tabs()->tabText(0), "First");
  EXPECT_EQ(frame_->Tabs()->tabText(1), "Second");
  EXPECT_FALSE(frame_->ApplyButton()->isEnabled());
  // Controls sit at their dialog units scaled by the font's base units.
  const SIZE b = qtpages::DialogBaseUnits(qtpages::DialogFont());
  QLineEdit* e = Edit(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->geometry().left(), 50 * b.cx / 4);
  EXPECT_EQ(e->geometry().top(), 8 * b.cy / 8);
  // Both edges are scaled and then subtracted, which can differ from scaling the width. With a
  // base unit of 7, 103 * 7 / 4 - 50 * 7 / 4 = 180 - 87 = 93, while 53 * 7 / 4 = 92.
  EXPECT_EQ(e->geometry().width(), 103 * b.cx / 4 - 50 * b.cx / 4);
  EXPECT_EQ(e->text(), "3");
}

TEST_F(Frame, ApplyEnabledOnlyWhileAPageIsDirty) {
  QLineEdit* e = Edit(1);
  frame_->Tabs()->setCurrentIndex(1);
  e->setFocus();
  QTest::keyClicks(e, "7x");
  EXPECT_EQ(e->text(), "37") << "a digit-only edit refuses letters";
  EXPECT_EQ(g_log.lastCommand, MAKEWPARAM(1000, EN_CHANGE));
  EXPECT_TRUE(frame_->ApplyButton()->isEnabled());
  QTest::mouseClick(frame_->ApplyButton(), Qt::LeftButton);
  // Only the second page was typed into, so a single apply is expected although two pages exist.
  EXPECT_EQ(g_log.applied, 1);
  EXPECT_EQ(g_log.committed, u"37");
  EXPECT_FALSE(frame_->ApplyButton()->isEnabled());
}

TEST_F(Frame, ComboAndUpDownDriveThePage) {
  frame_->Tabs()->setCurrentIndex(0);
  auto* combo = static_cast<QComboBox*>(qtpages::QtWindow::WidgetOf(GetDlgItem(frame_->PageDialog(0), 1001)));
  ASSERT_EQ(combo->count(), 2);
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Down);
  EXPECT_EQ(SendMessageW(GetDlgItem(frame_->PageDialog(0), 1001), CB_GETCURSEL, 0, 0), 1);
  // The page is made dirty by CBN_SELCHANGE, yet the last command logged is CBN_SELENDOK: one key
  // press has to send both, the selection change first.
  EXPECT_EQ(HIWORD(g_log.lastCommand), CBN_SELENDOK);
  EXPECT_TRUE(frame_->ApplyButton()->isEnabled());
  QWidget* spin = qtpages::QtWindow::WidgetOf(GetDlgItem(frame_->PageDialog(0), 1002));
  auto* up = spin->findChildren<QToolButton*>().at(0);
  QTest::mouseClick(up, Qt::LeftButton);
  QTest::mouseClick(up, Qt::LeftButton);
  // The edit held "3", but two clicks are expected to give 2, not 5: the up-down counts from its
  // own position, 0, and overwrites the text.
  EXPECT_EQ(Edit(0)->text(), "2") << "the arrows write their buddy";
}

TEST_F(Frame, OkAppliesEveryDirtyPageAndClosesOnlyWhenAllSucceed) {
  AsWindow(GetDlgItem(frame_->PageDialog(0), 1000))->UserType(u"5");
  AsWindow(GetDlgItem(frame_->PageDialog(1), 1000))->UserType(u"6");
  g_log.refuse = 1;
  EXPECT_FALSE(frame_->Ok());
  EXPECT_FALSE(frame_->Closed()) << "a refused commit keeps the frame open";
  // One refusal and one success: Ok goes on to the second page after the first has refused. The
  // next Ok brings the count to 2, not 3, because the page already committed is clean.
  EXPECT_EQ(g_log.applied, 1);
  EXPECT_TRUE(frame_->ApplyButton()->isEnabled()) << "the refused page is still dirty";
  EXPECT_TRUE(frame_->Ok());
  EXPECT_TRUE(frame_->Closed());
  EXPECT_EQ(g_log.applied, 2);
  EXPECT_EQ(g_log.deactivated, 2);
  EXPECT_EQ(g_log.disconnected, 2);
}

TEST_F(Frame, EnterInAPageIsOk) {
  frame_->activateWindow();
  Edit(0)->setFocus();
  // The old "3" is selected so that typing replaces it; otherwise the committed text would be
  // longer than "7".
  Edit(0)->selectAll();
  QTest::keyClicks(Edit(0), "7");
  QTest::keyClick(Edit(0), Qt::Key_Return);
  EXPECT_TRUE(frame_->Closed());
  EXPECT_EQ(g_log.applied, 1);
  EXPECT_EQ(g_log.committed, u"7");
}

TEST_F(Frame, CancelDeactivatesAndDisconnectsWithoutApplying) {
  AsWindow(GetDlgItem(frame_->PageDialog(0), 1000))->UserType(u"9");
  QTest::mouseClick(frame_->CancelButton(), Qt::LeftButton);
  EXPECT_TRUE(frame_->Closed());
  EXPECT_EQ(g_log.applied, 0);
  EXPECT_EQ(g_log.committed, u"3");
  // Both pages count, though the second tab was never brought to the front.
  EXPECT_EQ(g_log.deactivated, 2);
  EXPECT_EQ(g_log.disconnected, 2);
}

TEST_F(Frame, PagesGrabAtTheirSize) {
  const QImage img = frame_->Grab(0);
  // The dialog is 200 by 100 units. With base units of at least 6 by 13 that gives 200 * 6 / 4 =
  // 300 and 100 * 13 / 8 = 162 pixels.
  EXPECT_GE(img.width(), 300);
  EXPECT_GE(img.height(), 162);
}

}  // namespace
