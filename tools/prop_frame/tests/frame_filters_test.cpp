// The property frame over the registered filters' own pages, offscreen: QTest drives an edit, a
// combo box, up-down arrows and the list's in-place editor end to end.
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/wait.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QStyle>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <chrono>
#include <functional>

#include "qtpages/propframe.h"
#include "qtpages/qt_window.h"
#include "testfilters.h"

namespace {

// Drives the filters' property pages with synthetic mouse and key events and reads the outcome
// back through IModuleConfig. Open creates a filter, commits its defaults and shows a frame over
// its pages; Page then selects a tab and Widget turns a dialog control id into its Qt widget.
// Committed and PendingOf read the two sides of a parameter, which tells an applied edit from one
// that was only typed. The tests share one QApplication, which has to exist before the first
// widget, and the frame must go before the objects it shows.
QApplication* App() {
  // QApplication keeps references to argc and argv for its whole life, so they are static rather
  // than locals.
  static int argc = 1;
  static char arg0[] = "frame_filters_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// Text that does not parse records a failure but does not stop the caller, which goes on with the
// returned GUID.
GUID Clsid(const char16_t* text) {
  GUID g{};
  EXPECT_TRUE(SUCCEEDED(CLSIDFromString(text, &g)));
  return g;
}

class FrameOverFilters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    // Offscreen nobody can dismiss a modal box, so boxes are turned off before any page can raise
    // one.
    qtpages::SetShowMessageBoxes(false);
    // SUCCEEDED also accepts S_FALSE, which COM returns when this thread is already initialised.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    for (const char* m :
         {"dshow_runtime", "resampler_filter", "mxf_mux", "mp4_mux_filter", "mpeg4_encoder_filter"})
      ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/" + m + ".so")) << m;
  }
  // The fatal assertions here return from Open only, not from the test that called it; a caller
  // that must stop as well has to ask HasFatalFailure.
  void Open(const char16_t* clsid) {
    ASSERT_EQ(
        CoCreateInstance(Clsid(clsid), nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter_.put_void()),
        S_OK);
    ASSERT_EQ(filter_.As(IID_IModuleConfig, &config_), S_OK);
    // Reset changes the settings and CommitChanges makes them the committed ones, so a test starts
    // from the defaults whatever was set before. The revert test counts on this for its 24000.
    config_->ResetToDefaults();
    ASSERT_EQ(config_->CommitChanges(nullptr), S_OK);
    ComPtr<ISpecifyPropertyPages> spp;
    ASSERT_EQ(filter_.As(IID_ISpecifyPropertyPages, &spp), S_OK);
    CAUUID ids{};
    ASSERT_EQ(spp->GetPages(&ids), S_OK);
    // The array from GetPages belongs to the caller, so its ids are copied before the memory is
    // freed.
    std::vector<CLSID> pages(ids.pElems, ids.pElems + ids.cElems);
    CoTaskMemFree(ids.pElems);
    frame_ = std::make_unique<qtpages::PropertyFrame>("Test", std::vector<IUnknown*>{filter_.get()}, pages);
    frame_->show();
    // A widget gets the keyboard focus only inside the active window, and offscreen there is no
    // user to activate one.
    QApplication::setActiveWindow(frame_.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  }
  // The page whose title is given, shown.
  HWND Page(const QString& title) {
    for (int i = 0; i < frame_->PageCount(); ++i) {
      if (frame_->PageTitle(i) != title) continue;
      // Switching the tab first makes the page the visible one before a test clicks or types into
      // it.
      frame_->Tabs()->setCurrentIndex(i);
      return frame_->PageDialog(i);
    }
    // ASSERT macros need a function returning void, so a missing title is recorded here and
    // reported to the caller as null.
    ADD_FAILURE() << "no page " << title.toStdString();
    return nullptr;
  }
  template <class W>
  W* Widget(HWND dlg, int id) {
    // qobject_cast gives null when the control is backed by another widget class, so a caller's
    // null check also catches a control of the wrong kind.
    return qobject_cast<W*>(qtpages::QtWindow::WidgetOf(GetDlgItem(dlg, id)));
  }
  long long Committed(const GUID& id) {
    VARIANT v, i8;
    VariantInit(&v);
    VariantInit(&i8);
    config_->GetValue(&id, &v);
    // Converting to VT_I8 lets integer parameters of different widths be compared as one type. The
    // result holds a plain number and needs no clearing, unlike the source, which may own memory.
    EXPECT_TRUE(SUCCEEDED(VariantChangeType(&i8, &v, 0, VT_I8)));
    VariantClear(&v);
    return i8.llVal;
  }
  long long PendingOf(const GUID& id) {
    ComPtr<IParamConfig> p;
    config_->GetParamConfig(&id, p.put());
    VARIANT v, i8;
    VariantInit(&v);
    VariantInit(&i8);
    // FALSE asks the parameter for its pending value, where Committed goes through the module's
    // own GetValue.
    p->GetValue(&v, FALSE);
    EXPECT_TRUE(SUCCEEDED(VariantChangeType(&i8, &v, 0, VT_I8)));
    VariantClear(&v);
    return i8.llVal;
  }
  // Closes the frame while filter_ and config_ still hold their objects, also after a test that
  // stopped early with the frame open.
  void TearDown() override { frame_.reset(); }

  // Members are destroyed in reverse order, so frame_ stays last: it must not outlive the filter
  // it was opened over.
  ComPtr<IBaseFilter> filter_;
  ComPtr<IModuleConfig> config_;
  std::unique_ptr<qtpages::PropertyFrame> frame_;
};

// {1AF02EDB-7353-4A44-B4FE-106DB15EA05C}: the resampler's "Destination ratio".
const GUID kDestination = Clsid(u"{1AF02EDB-7353-4A44-B4FE-106DB15EA05C}");

}  // namespace

TEST_F(FrameOverFilters, OkCommitsTheTypedRate) {
  Open(u"{7C32A8A2-17B8-4925-9699-9863A9B7BCB8}");
  auto* edit = Widget<QLineEdit>(Page("Settings"), 1002);
  ASSERT_NE(edit, nullptr);
  // A freshly opened page is clean, so the enabled button further down can only come from the
  // typing.
  EXPECT_FALSE(frame_->ApplyButton()->isEnabled());
  edit->setFocus();
  // With the old text selected, the typed digits replace it instead of being inserted into it.
  edit->selectAll();
  QTest::keyClicks(edit, "48000");
  EXPECT_TRUE(frame_->ApplyButton()->isEnabled()) << "a dirty page";
  QTest::mouseClick(frame_->OkButton(), Qt::LeftButton);
  EXPECT_TRUE(frame_->Closed());
  // config_ is the fixture's own reference, so the value can still be read after OK has closed the
  // frame.
  EXPECT_EQ(Committed(kDestination), 48000);
}

TEST_F(FrameOverFilters, RefusedCommitKeepsTheFrameOpenAndCancelReverts) {
  Open(u"{7C32A8A2-17B8-4925-9699-9863A9B7BCB8}");
  auto* edit = Widget<QLineEdit>(Page("Settings"), 1002);
  edit->setFocus();
  edit->selectAll();
  // The edit accepts the digit; the resampler refuses a ratio of 0 only when OK commits it.
  QTest::keyClicks(edit, "0");
  QTest::mouseClick(frame_->OkButton(), Qt::LeftButton);
  EXPECT_FALSE(frame_->Closed()) << "a refused commit keeps the frame open";
  QTest::mouseClick(frame_->CancelButton(), Qt::LeftButton);
  EXPECT_TRUE(frame_->Closed());
  // 24000 is the default that Open committed. Neither the refused commit nor Cancel may leave the
  // typed 0 behind, on the committed or the pending side.
  EXPECT_EQ(Committed(kDestination), 24000);
  EXPECT_EQ(PendingOf(kDestination), 24000) << "pending equals committed";
}

TEST_F(FrameOverFilters, ComboBoxChoosesAProfile) {
  Open(u"{CEAC810E-594C-405C-87C3-23736F7AE274}");
  HWND dlg = Page("Settings");
  auto* profile = Widget<QComboBox>(dlg, 1013);
  ASSERT_NE(profile, nullptr);
  EXPECT_FALSE(Widget<QAbstractButton>(dlg, 1024)->isEnabled());
  profile->setFocus();
  // The key moves the selection one entry on, as a user would, so the page's own change handling
  // runs.
  QTest::keyClick(profile, Qt::Key_Down);  // "Sony XDCAM HD"
  EXPECT_EQ(profile->currentText(), "Sony XDCAM HD");
  EXPECT_TRUE(Widget<QAbstractButton>(dlg, 1024)->isEnabled()) << "its old-style switch";
  EXPECT_FALSE(Widget<QComboBox>(dlg, 1032)->isEnabled());
  EXPECT_TRUE(frame_->ApplyButton()->isEnabled());
  QTest::mouseClick(frame_->ApplyButton(), Qt::LeftButton);
  // Apply commits without closing, so the value is read while the frame is still open.
  EXPECT_EQ(Committed(Clsid(u"{A904DCD9-B615-4530-A962-67CB0204F24A}")), 32);
}

TEST_F(FrameOverFilters, UpDownArrowsStepTheSequenceLength) {
  Open(u"{B4633EA7-2795-4120-8DB1-55A3B1510B61}");
  HWND dlg = Page("Settings");
  auto* edit = Widget<QLineEdit>(dlg, 1012);
  QWidget* spin = qtpages::QtWindow::WidgetOf(GetDlgItem(dlg, 1011));
  ASSERT_TRUE(edit && spin);
  // Measured relative to the default, so the test does not depend on what that default is.
  const int before = edit->text().toInt();
  // findChildren returns the buttons in child order, and the first is the up arrow; the check for
  // before + 1 would fail if it were the other one.
  QToolButton* up = spin->findChildren<QToolButton*>().at(0);
  QTest::mouseClick(up, Qt::LeftButton);
  EXPECT_EQ(edit->text().toInt(), before + 1);
  EXPECT_TRUE(frame_->ApplyButton()->isEnabled());
  QTest::mouseClick(frame_->OkButton(), Qt::LeftButton);
  EXPECT_EQ(Committed(Clsid(u"{43BE713B-6699-425C-B847-21B7D5B8AD85}")), before + 1);
}

TEST_F(FrameOverFilters, ListEditorStoresTheTypedValue) {
  Open(u"{5294B79E-9E25-4205-80A5-C6898294329A}");
  HWND dlg = Page("Advanced Settings");
  auto* tree = Widget<QTreeWidget>(dlg, 2);
  ASSERT_NE(tree, nullptr);
  QTreeWidgetItem* row = nullptr;
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->text(0) == "[Rate] Output frame rate") row = tree->topLevelItem(i);
  ASSERT_NE(row, nullptr);
  const QRect r = tree->visualItemRect(row);
  // 250 pixels from the row's left edge is meant to land in the value column, the one read as
  // text(1) below. A change to the column widths can move the click off it.
  const QPoint at(r.left() + 250, r.center().y());
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);  // selects the row first
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::qWait(20);  // the editor opens from the event loop
  QLineEdit* editor = nullptr;
  // The tree may own line edits that are hidden, so only a visible one counts as the open editor.
  for (QLineEdit* e : tree->findChildren<QLineEdit*>())
    if (e->isVisible()) editor = e;
  ASSERT_NE(editor, nullptr) << "the value's editor over the cell";
  editor->selectAll();
  QTest::keyClicks(editor, "30");
  QTest::keyClick(editor, Qt::Key_Return);
  QTest::qWait(50);  // the editor closes from the event loop
  // The typed "30" comes back as "30.00": the cell shows the value as the list formats it, not the
  // raw text.
  EXPECT_EQ(row->text(1), "30.00");
  EXPECT_TRUE(frame_->ApplyButton()->isEnabled());
  QTest::mouseClick(frame_->ApplyButton(), Qt::LeftButton);
  // A successful Apply makes the page clean again.
  EXPECT_FALSE(frame_->ApplyButton()->isEnabled());
}

namespace {
// The multiplexer's settings over a filter whose state the test drives (an unconnected
// multiplexer cannot run).
class StateStandIn : public IUnknown {
 public:
  // Both pointers are borrowed without a reference, so the caller keeps the two objects alive
  // longer than this one.
  StateStandIn(IModuleConfig* config, IBaseFilter* filter) : config_(config), filter_(filter) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IModuleConfig) return config_->QueryInterface(riid, ppv);
    if (riid == IID_IBaseFilter) return filter_->QueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the stack, so counting must never delete it. The fixed results are
  // non-zero, so no holder sees a last release.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

 private:
  IModuleConfig* config_;
  IBaseFilter* filter_;
};

bool WaitFor(const std::function<bool()>& done) {
  return suite_test::eventually(
      [&] {
        // The pages' timers fire only while events are processed, so the loop has to be pumped
        // before each look at the controls.
        QCoreApplication::processEvents();
        return done();
      },
      "the frame's controls", std::chrono::seconds(5));
}
}  // namespace

TEST_F(FrameOverFilters, Mp4ControlsFollowTheGraphOnTheTimer) {
  ASSERT_EQ(CoCreateInstance(Clsid(u"{B4633EA7-2795-4120-8DB1-55A3B1510B61}"), nullptr, CLSCTX_INPROC_SERVER,
                             IID_IBaseFilter, filter_.put_void()),
            S_OK);
  ASSERT_EQ(filter_.As(IID_IModuleConfig, &config_), S_OK);
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> graph_filter(new dshow_test::RecordingSinkFilter(&hr));
  StateStandIn object(config_.get(), graph_filter.get());
  // The frame holds the stand-in, which lives on this stack: the frame goes first, on every exit.
  struct CloseFrame {
    // A reference to the fixture's pointer. close_frame is declared after object and so is
    // destroyed before it, also when an ASSERT returns early.
    std::unique_ptr<qtpages::PropertyFrame>& frame;
    ~CloseFrame() { frame.reset(); }
  } close_frame{frame_};
  frame_ = std::make_unique<qtpages::PropertyFrame>(
      "Test", std::vector<IUnknown*>{&object},
      std::vector<CLSID>{Clsid(u"{A7580C5B-4A94-434F-A0E3-BC3429D77009}")});
  frame_->show();
  HWND dlg = frame_->PageDialog(0);
  ASSERT_NE(dlg, nullptr);
  const int all[] = {1006, 1009, 1010, 1011, 1008, 1013, 4, 1014};
  auto enabled = [&](int id) { return qtpages::QtWindow::WidgetOf(GetDlgItem(dlg, id))->isEnabled(); };
  ASSERT_EQ(graph_filter->Pause(), S_OK);
  // A filter graph passes through the paused state on its way to running, and the test follows the
  // same order.
  ASSERT_EQ(graph_filter->Run(0), S_OK);
  EXPECT_TRUE(WaitFor([&] {
    for (int id : all)
      if (enabled(id)) return false;
    return true;
  })) << "all disabled while the graph runs";
  ASSERT_EQ(graph_filter->Stop(), S_OK);
  // Waits for one control and then checks the others at once, which relies on the page updating
  // them all in the same pass.
  EXPECT_TRUE(WaitFor([&] { return enabled(1006); }));
  // 1009 stays disabled even when stopped; the other seven must be enabled again.
  for (int id : all) EXPECT_EQ(enabled(id), id != 1009) << id;
  frame_->Cancel();
}

TEST_F(FrameOverFilters, PagesOverAnObjectWithoutSettingsStillOpen) {
  // Every page of these modules over a filter that has no settings at all.
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> plain(new dshow_test::RecordingSinkFilter(&hr));
  std::vector<CLSID> pages;
  for (const char16_t* filter :
       {u"{7C32A8A2-17B8-4925-9699-9863A9B7BCB8}", u"{CEAC810E-594C-405C-87C3-23736F7AE274}",
        u"{B4633EA7-2795-4120-8DB1-55A3B1510B61}", u"{5294B79E-9E25-4205-80A5-C6898294329A}"}) {
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(CoCreateInstance(Clsid(filter), nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()),
              S_OK);
    ComPtr<ISpecifyPropertyPages> spp;
    ASSERT_EQ(f.As(IID_ISpecifyPropertyPages, &spp), S_OK);
    CAUUID ids{};
    ASSERT_EQ(spp->GetPages(&ids), S_OK);
    // Only class ids are kept. Each filter is released at the end of its round, so the pages are
    // later created over plain alone.
    pages.insert(pages.end(), ids.pElems, ids.pElems + ids.cElems);
    CoTaskMemFree(ids.pElems);
  }
  frame_ = std::make_unique<qtpages::PropertyFrame>("Test", std::vector<IUnknown*>{plain.get()}, pages);
  frame_->show();
  // Pages that find no settings must still be created, not dropped from the frame.
  EXPECT_EQ(frame_->PageCount(), static_cast<int>(pages.size()));
  for (int i = 0; i < frame_->PageCount(); ++i) EXPECT_FALSE(frame_->Grab(i).isNull()) << i;
  QTest::qWait(150);  // the pages' timers tick over nothing
  // Applying with nothing to write to only has to return; its result is not checked.
  frame_->ApplyAll();
  frame_->Cancel();
  EXPECT_TRUE(frame_->Closed());
}

// Every page of every filter as a person sees it: each control's text fits its control with the
// font used, and what stands inside a group box stays clear of its title and frame.
TEST_F(FrameOverFilters, TextFitsEveryControlOfEveryPage) {
  for (const char* m : {"index_sink_filter", "avc_encoder_filter", "mxf_demux", "mpeg4_decoder_filter"})
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/" + m + ".so")) << m;
  const char16_t* const kFilters[] = {
      u"{7C32A8A2-17B8-4925-9699-9863A9B7BCB8}", u"{EDEE9686-1FE3-420D-A7BA-ADC57BD943DB}",
      u"{5294B79E-9E25-4205-80A5-C6898294329A}", u"{160F2530-4020-4B38-B1C6-E79B646CD7FC}",
      u"{CEAC810E-594C-405C-87C3-23736F7AE274}", u"{209FE7B1-5EC8-4352-846B-06E7493039CD}",
      u"{B4FB22A2-3856-4785-85CB-1EBA558E7FAA}", u"{B4633EA7-2795-4120-8DB1-55A3B1510B61}"};
  // An ampersand marks the shortcut letter and is not drawn, so "&Rate" is measured as "Rate".
  auto plain = [](QString t) { return t.remove(QLatin1Char('&')); };
  for (const char16_t* clsid : kFilters) {
    Open(clsid);
    if (HasFatalFailure()) return;
    for (int i = 0; i < frame_->PageCount(); ++i) {
      frame_->Tabs()->setCurrentIndex(i);
      HWND dlg = frame_->PageDialog(i);
      if (!dlg) continue;
      // Collected in a pass of its own, because a control may come before its group box in the
      // child order.
      std::vector<std::pair<QRect, int>> groups;  // frame, title height
      for (CWindow* c : AsWindow(dlg)->Children()) {
        QWidget* w = qtpages::QtWindow::WidgetOf(c);
        if (!w || c->Kind() != WindowKind::GroupBox) continue;
        groups.emplace_back(w->geometry(), QFontMetrics(w->font()).height());
      }
      for (CWindow* c : AsWindow(dlg)->Children()) {
        QWidget* w = qtpages::QtWindow::WidgetOf(c);
        // Controls the page itself has hidden are skipped; nobody sees their text.
        if (!w || !w->isVisibleTo(w->window())) continue;
        const std::string where = QString::fromStdU16String(std::u16string(clsid)).toStdString() + " page " +
                                  frame_->PageTitle(i).toStdString() + " control " + std::to_string(c->Id()) +
                                  " \"" + QString::fromStdU16String(c->Text()).toStdString() + "\"";
        const QFontMetrics fm(w->font());
        // Kinds without a case below keep need at 0 and so pass at any width.
        int need = 0, room = w->width();
        switch (c->Kind()) {
          case WindowKind::Static:
            need = fm.horizontalAdvance(plain(QString::fromStdU16String(c->Text())));
            break;
          case WindowKind::CheckBox:
          case WindowKind::RadioButton:
            need = fm.horizontalAdvance(plain(QString::fromStdU16String(c->Text())));
            // The indicator and a 4-pixel gap take their share: a 120-pixel check box with a
            // 16-pixel indicator leaves 100 for text.
            room -= w->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 4;
            break;
          case WindowKind::Button:
          case WindowKind::GroupBox:
            need = fm.horizontalAdvance(plain(QString::fromStdU16String(c->Text())));
            room -= 8;
            break;
          case WindowKind::ComboBox:
            // The widest entry has to fit, not just the selected one. Ampersands stay in, since a
            // combo box draws them.
            for (const std::u16string& item : c->Items())
              need = std::max(need, fm.horizontalAdvance(QString::fromStdU16String(item)));
            room -= w->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 6;
            break;
          default:
            break;
        }
        EXPECT_LE(need, room) << "text cut: " << where;
        if (c->Kind() == WindowKind::GroupBox) continue;
        for (const auto& [frame, title] : groups) {
          const QRect r = w->geometry();
          // A control that does not touch the box at all belongs elsewhere on the page.
          if (!frame.intersects(r)) continue;
          // For a box at (10, 10) of 200 x 100 with a title 15 high, the inner area starts at (12,
          // 27) and measures 196 x 81. A control that overlaps the box must lie wholly inside it.
          const QRect inner = frame.adjusted(2, title + 2, -2, -2);
          EXPECT_TRUE(inner.contains(r)) << "touches its group's frame: " << where;
        }
      }
    }
    // The next Open fills these members again, so they are emptied here, the frame before the
    // objects it shows.
    frame_.reset();
    filter_.reset();
    config_.reset();
  }
}
