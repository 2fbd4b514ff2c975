// The encoder's "Advanced Settings" list page as GetPages names it, on the headless window layer.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>

#include <ModulePages.h>
#include <functional>

#include "m4enc_filter.h"
#include "m4enc_list_page.h"
#include "pagetest.h"
#include "testfilters.h"

namespace {

// Gives each test a new filter with the list page open on it. Members are destroyed in reverse
// order, so the page goes before the interfaces of the filter it was opened on.
class Mp4EncListPage : public ::testing::Test {
 protected:
  // Runs once per suite, and again for the suite of the derived fixture, which inherits it.
  // Registration must come first because SetUp creates the filter by its CLSID.
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/mpeg4_encoder_filter.so"));
  }
  void SetUp() override {
    // COM may already be initialised on this thread by the suite setup. The call then returns
    // S_FALSE, which SUCCEEDED accepts, whereas a comparison with S_OK would fail.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoCreateInstance(CLSID_MP4_DSEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               filter_.put_void()),
              S_OK);
    ASSERT_EQ(filter_.As(IID_IModuleConfig, &config_), S_OK);
    ComPtr<ISpecifyPropertyPages> spp;
    ASSERT_EQ(filter_.As(IID_ISpecifyPropertyPages, &spp), S_OK);
    CAUUID ids{};
    ASSERT_EQ(spp->GetPages(&ids), S_OK);
    ASSERT_EQ(ids.cElems, 3u);
    // The position counts too: the list page is the second of the three that the filter names.
    EXPECT_EQ(ids.pElems[1], CLSID_MP4EncAdvancedPage);
    // GetPages allocates the array and leaves it to the caller to free.
    CoTaskMemFree(ids.pElems);
    page_ =
        std::make_unique<dshow_test::HeadlessPage>(filter_.get(), CLSID_MP4EncAdvancedPage, SIZE{420, 455});
    ASSERT_EQ(page_->activated, S_OK);
    list_ = page_->Item(IDC_PARAM_LIST);
    ASSERT_NE(list_, nullptr);
  }

  ComPtr<IBaseFilter> filter_;
  ComPtr<IModuleConfig> config_;
  std::unique_ptr<dshow_test::HeadlessPage> page_;
  // Points to a window of page_ and does not own it, so it is invalid once page_ is reset.
  CWindow* list_ = nullptr;
};

}  // namespace

// Pins the number of rows and both ends of the list, so adding a visible parameter, or moving the
// first or last one, means changing this test.
TEST_F(Mp4EncListPage, TwentySixVisibleRowsInTableOrder) {
  const auto& rows = list_->Rows();
  ASSERT_EQ(rows.size(), 26u);
  EXPECT_EQ(rows.front().cells[0], u"[Picture] Field order");
  EXPECT_EQ(rows.back().cells[0], u"[Misc] Max number of threads");
  PROPPAGEINFO info{};
  ASSERT_EQ(page_->Page()->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Advanced Settings");
  CoTaskMemFree(info.pszTitle);
}

// The page answers E_FAIL when the changed parameters include none that it shows; a single visible
// one among them is enough for S_OK.
TEST_F(Mp4EncListPage, ChangeNotifications) {
  ComPtr<IModuleCallback> cb;
  ASSERT_EQ(page_->Page()->QueryInterface(IID_IModuleCallback, cb.put_void()), S_OK);
  // The address of one GUID serves as an array of length 1.
  EXPECT_EQ(cb->OnParamsChanged(1, &m4enc::kIsRunning), E_FAIL) << "only a hidden parameter";
  const GUID both[] = {m4enc::kIsRunning, m4enc::kFieldOrder};
  EXPECT_EQ(cb->OnParamsChanged(2, both), S_OK);
}

TEST_F(Mp4EncListPage, StartingALabelEditOpensTheEditorAndMarksDirty) {
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_FALSE);
  // The notification is sent by hand and consists of the header alone, with no item data behind
  // it, so the page has to manage with the NMHDR fields.
  NMHDR hdr{list_, IDC_PARAM_LIST, LVN_BEGINLABELEDITW};
  SendMessageW(page_->Dialog(), WM_NOTIFY, IDC_PARAM_LIST, reinterpret_cast<LPARAM>(&hdr));
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_OK);
  // Being dirty has two sides: the page answers S_OK when asked, and it has also told its site.
  EXPECT_EQ(page_->site.last, PROPPAGESTATUS_DIRTY);
  EXPECT_FALSE(list_->Children().empty()) << "the first row's editor";
}

// The sink filter offers no IModuleConfig. The page object itself can still be created; the
// refusal comes when it is connected to the filter.
TEST_F(Mp4EncListPage, RefusesAnObjectWithoutSettings) {
  HRESULT hr = S_OK;
  auto* sink = new dshow_test::RecordingSinkFilter(&hr);
  ComPtr<IBaseFilter> other(sink);
  dshow_test::HeadlessPage p(other.get(), CLSID_MP4EncAdvancedPage);
  EXPECT_EQ(p.created, S_OK);
  EXPECT_EQ(p.connected, E_NOINTERFACE);
}

// ---- main page ----

#include "m4enc_main_page.h"

namespace {

// Reuses the filter and registration of the list page fixture, but closes that page and opens the
// main page on a filter reset to its defaults.
class Mp4EncMainPage : public Mp4EncListPage {
 protected:
  void SetUp() override {
    Mp4EncListPage::SetUp();
    // Leaves list_ dangling, so tests of this fixture must go through Item and not use list_.
    page_.reset();
    config_->ResetToDefaults();
    // The defaults are committed before the page is created, so that it loads them and starts
    // without unsaved edits.
    ASSERT_EQ(config_->CommitChanges(nullptr), S_OK);
    main_ = std::make_unique<dshow_test::HeadlessPage>(filter_.get(), CLSID_MP4EncMainPage, SIZE{423, 458});
    ASSERT_EQ(main_->activated, S_OK);
  }
  CWindow* Item(int id) { return main_->Item(id); }
  // Picks an entry by its displayed text, as a user would. A missing name records a failure but
  // does not stop the test, so later checks may fail as a consequence.
  void Choose(int id, const std::u16string& name) {
    const auto& items = Item(id)->Items();
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == name) return Item(id)->UserSelect(static_cast<int>(i));
    ADD_FAILURE() << "no entry";
  }
  long Pending(const GUID& id) {
    ComPtr<IParamConfig> p;
    config_->GetParamConfig(&id, p.put());
    // The conversion goes to a second variant so that v, which may own memory, can still be
    // cleared; i4 holds a plain number and needs no clearing.
    VARIANT v, i4;
    VariantInit(&v);
    VariantInit(&i4);
    p->GetValue(&v, FALSE);
    EXPECT_TRUE(SUCCEEDED(VariantChangeType(&i4, &v, 0, VT_I4)));
    VariantClear(&v);
    return i4.lVal;
  }
  std::unique_ptr<dshow_test::HeadlessPage> main_;
};

}  // namespace

TEST_F(Mp4EncMainPage, ControlsOfTheDialogTable) {
  for (int id :
       {IDC_M4_PRESET,       IDC_M4_PROFILE,    IDC_M4_LEVEL,     IDC_M4_PERFORMANCE,  IDC_M4_CODING_MODE,
        IDC_M4_PAR_MODE,     IDC_M4_RC_MODE,    IDC_M4_PAR_X,     IDC_M4_PAR_Y,        IDC_M4_SLICES,
        IDC_M4_BITRATE,      IDC_M4_MAX_RATE,   IDC_M4_VBV_SIZE,  IDC_M4_QPS,          IDC_M4_GOP_EDIT,
        IDC_M4_GOP_SPIN,     IDC_M4_BVOP_EDIT,  IDC_M4_BVOP_SPIN, IDC_M4_SCENE_CHANGE, IDC_M4_ADAPTIVE_B,
        IDC_M4_WRITE_VBV,    IDC_M4_PSNR_CHECK, IDC_M4_RESTORE,   IDC_M4_RESOLUTION,   IDC_M4_FRAME_RATE,
        IDC_M4_PICTURE_TYPE, IDC_M4_COLOUR,     IDC_M4_FRAMES,    IDC_M4_SPEED,        IDC_M4_REAL_BITRATE,
        IDC_M4_PSNR})
    EXPECT_NE(Item(id), nullptr) << id;
  EXPECT_EQ(Item(IDC_M4_RESOLUTION)->Text(), u"na") << "no input yet";
  EXPECT_EQ(Item(IDC_M4_COLOUR)->Text(), u"na");
  EXPECT_EQ(main_->Page()->IsPageDirty(), S_FALSE) << "loading is no edit";
  // Timer 1 is the one that AspectRatioMeaning fires through UserTick(1).
  EXPECT_EQ(AsWindow(main_->Dialog())->Timers(), std::vector<UINT_PTR>{1});
  PROPPAGEINFO info{};
  ASSERT_EQ(main_->Page()->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Main Settings");
  CoTaskMemFree(info.pszTitle);
}

// The entry names the shape of the picture, while the boxes show that of a pixel: 704x576 with
// 16:11 pixels is displayed at 16:9. The boxes are open to typing only under "Custom".
TEST_F(Mp4EncMainPage, AspectRatioMeaning) {
  Choose(IDC_M4_PAR_MODE, u"16:9 PAL");
  EXPECT_EQ(Item(IDC_M4_PAR_X)->Text(), u"16");
  EXPECT_EQ(Item(IDC_M4_PAR_Y)->Text(), u"11");
  // The timer is fired by hand before the enabled state is checked, here and after the next
  // choice.
  AsWindow(main_->Dialog())->UserTick(1);
  EXPECT_FALSE(Item(IDC_M4_PAR_X)->Enabled());
  EXPECT_FALSE(Item(IDC_M4_PAR_Y)->Enabled());
  Choose(IDC_M4_PAR_MODE, u"Custom");
  AsWindow(main_->Dialog())->UserTick(1);
  EXPECT_TRUE(Item(IDC_M4_PAR_X)->Enabled());
  EXPECT_TRUE(Item(IDC_M4_PAR_Y)->Enabled());
  EXPECT_EQ(main_->Page()->IsPageDirty(), S_OK);
}

// The B-frame count is held to the key interval minus one, whichever of the two spins moves.
TEST_F(Mp4EncMainPage, GopAndBFrameSpins) {
  CWindow* gop = Item(IDC_M4_GOP_SPIN);
  CWindow* b = Item(IDC_M4_BVOP_SPIN);
  gop->UserSpin(12);
  b->UserSpin(3);
  EXPECT_EQ(b->Pos(), 3);
  // Lowering the interval to 2 pulls the B-frame count from 3 down to 1.
  gop->UserSpin(2);
  EXPECT_EQ(b->Pos(), 1) << "fewer B-frames than the key interval";
  gop->UserSpin(3);
  // The limit also applies from this side: with an interval of 3, asking for 3 gives 2, and the
  // edit box follows.
  b->UserSpin(3);
  EXPECT_EQ(b->Pos(), 2);
  EXPECT_EQ(Item(IDC_M4_BVOP_EDIT)->Text(), u"2");
  EXPECT_EQ(main_->Page()->IsPageDirty(), S_OK);
}

TEST_F(Mp4EncMainPage, FrameQps) {
  Choose(IDC_M4_RC_MODE, u"Constant quantizer");
  EXPECT_TRUE(Item(IDC_M4_QPS)->Enabled());
  // Read before any typing, as the value that the incomplete text has to leave alone.
  const long i0 = Pending(m4enc::kQuantI);
  struct Case {
    const char16_t* text;
    long i, p, b;
  };
  // Two numbers are too few and change nothing, while "4-5-6" sets I, P and B in that order. The
  // incomplete text must come first, since i0 no longer holds after the full one. A p of -1 skips
  // the P and B checks.
  const Case cases[] = {{u"4-5", i0, -1, -1}, {u"4-5-6", 4, 5, 6}};
  for (const Case& c : cases) {
    Item(IDC_M4_QPS)->UserType(c.text);
    main_->Page()->Apply();
    EXPECT_EQ(Pending(m4enc::kQuantI), c.i);
    if (c.p >= 0) {
      EXPECT_EQ(Pending(m4enc::kQuantP), c.p);
      EXPECT_EQ(Pending(m4enc::kQuantB), c.b);
    }
  }
}

TEST_F(Mp4EncMainPage, TextsOfMoreThan249CharactersChangeNothing) {
  Item(IDC_M4_BITRATE)->UserType(u"123456789");
  EXPECT_EQ(Item(IDC_M4_BITRATE)->Text(), u"12345678") << "eight characters";
  // Taken after the nine typed characters, so that whatever they changed is already part of the
  // value compared at the end.
  const long before = Pending(m4enc::kTargetBitrate);
  // A limit of 0 lifts the cap on typed text. Without this the box would cut the 250 digits to
  // eight and the long text would never reach the page.
  SendMessageW(main_->Item(IDC_M4_BITRATE), EM_LIMITTEXT, 0, 0);
  Item(IDC_M4_BITRATE)->UserType(std::u16string(250, u'7'));
  main_->Page()->Apply();
  EXPECT_EQ(Pending(m4enc::kTargetBitrate), before);
}

// The steps share one page and build on each other, so their order matters: the refused 999 must
// leave the 48 typed just before it. Each step edits a control, applies, then compares the
// committed value and the number of message boxes.
TEST_F(Mp4EncMainPage, EveryControlKindAppliesAndRefusesAlike) {
  struct Step {
    const char* what;
    std::function<void()> act;
    const GUID* id;
    long want;     // -1: the opposite of what was stored
    bool refused;  // a message is shown and the value stays
    // Text the message must contain; read only for refused steps, null in the others.
    const char16_t* named;
  };
  const Step steps[] = {
      {"arrowed interval", [this] { Item(IDC_M4_GOP_SPIN)->UserSpin(40); }, &m4enc::kGopLength, 40, false,
       nullptr},
      {"typed interval", [this] { Item(IDC_M4_GOP_EDIT)->UserType(u"48"); }, &m4enc::kGopLength, 48, false,
       nullptr},
      {"typed interval beyond the arrows' range", [this] { Item(IDC_M4_GOP_EDIT)->UserType(u"999"); },
       &m4enc::kGopLength, 48, true, u"Max key interval"},
      {"typed bit rate", [this] { Item(IDC_M4_BITRATE)->UserType(u"50000"); }, &m4enc::kTargetBitrate, 50000,
       false, nullptr},
      {"check box", [this] { Item(IDC_M4_SCENE_CHANGE)->UserClick(); }, &m4enc::kSceneChange, -1, false,
       nullptr},
      {"combo", [this] { Choose(IDC_M4_RC_MODE, u"Constant quantizer"); }, &m4enc::kRateControlMode, -2,
       false, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Boxes add up over the steps, so each step compares against its own starting count.
    const int boxes = main_->Host().boxCount;
    // Must be worked out before the step acts: a stored 1 gives a want of 0, and after the click
    // the same sum would give the old value.
    long want = s.want == -1 ? 1 - Pending(*s.id) : s.want;
    if (s.want == -2) {  // the value the combo's choice names
      ComPtr<IParamConfig> p;
      config_->GetParamConfig(s.id, p.put());
      // NameToValue supplies the number, so the table need not know it. The string belongs to the
      // test and is freed below.
      BSTR name = SysAllocString(u"Constant quantizer");
      VARIANT v;
      VariantInit(&v);
      ASSERT_EQ(p->NameToValue(name, &v), S_OK);
      want = static_cast<long>(VariantToInt(v).value_or(-99));
      SysFreeString(name);
      VariantClear(&v);
    }
    s.act();
    // Apply returns S_OK for the refused step as well; the refusal shows only in the kept value
    // and the extra box.
    ASSERT_EQ(main_->Page()->Apply(), S_OK);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(config_->GetValue(s.id, &v), S_OK);
    EXPECT_EQ(VariantToInt(v).value_or(-99), want) << "committed";
    VariantClear(&v);
    EXPECT_EQ(main_->Host().boxCount, boxes + (s.refused ? 1 : 0));
    if (s.refused) {
      EXPECT_NE(main_->Host().lastBoxText.find(s.named), std::u16string::npos) << "the field is named";
    }
  }
  // Set by the fourth step, and still there after the check box and combo steps were applied.
  EXPECT_EQ(Item(IDC_M4_BITRATE)->Text(), u"50000") << "the box shows the kept value";
}
