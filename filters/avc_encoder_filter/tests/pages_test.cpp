// The AVC encoder filter's advanced list and version pages as GetPages names them, headless.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "h264enc_filter.h"
#include "h264enc_pages.h"
#include "pagetest.h"
#include "testfilters.h"

namespace {

// Fixture for the page tests. The modules are registered once for the suite, while each test gets
// its own filter and the IModuleConfig of that same filter. A test can therefore drive a page
// through simulated input and then read the outcome from the filter, not just from the page's
// texts.
class AvcPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/avc_encoder_filter.so"));
  }
  void SetUp() override {
    // SUCCEEDED is used because COM answers S_FALSE when the thread is already initialised, as it
    // can be after the suite's own call.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoCreateInstance(CLSID_H264EncFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               filter_.put_void()),
              S_OK);
    ASSERT_EQ(filter_.As(IID_IModuleConfig, &config_), S_OK);
  }
  // Looks a parameter up by the text in the first cell. It gives the first match, or -1 when no
  // row has that name, so check the result before casting it to size_t.
  static int Row(CWindow* list, const std::u16string& name) {
    for (size_t i = 0; i < list->Rows().size(); ++i)
      if (list->Rows()[i].cells[0] == name) return static_cast<int>(i);
    return -1;
  }
  // Posted messages are delivered before each check of the condition, so a text that the page sets
  // from a posted message can appear. The timer is not ticked here; a caller that needs a tick
  // must send it first.
  static void Wait(dshow_test::HeadlessPage& page, const std::function<bool()>& done) {
    suite_test::eventually(
        [&] {
          page.Host().DeliverPosted();
          return done();
        },
        "the page's texts");
  }

  ComPtr<IBaseFilter> filter_;
  ComPtr<IModuleConfig> config_;
};

}  // namespace

TEST_F(AvcPages, AdvancedListsSixtySevenWritableRows) {
  dshow_test::HeadlessPage page(filter_.get(), CLSID_H264EncAdvancedPage, SIZE{440, 458});
  ASSERT_EQ(page.activated, S_OK);
  CWindow* list = page.Item(IDC_PARAM_LIST);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Rows().size(), 67u);
  EXPECT_EQ(list->Rows().front().cells[0], u"[GOP] IDR frequency");
  EXPECT_EQ(list->Rows().back().cells[0], u"[Misc] Write picture structure info");
  // A running state and the preset are parameters that must not appear as rows, so the lookup has
  // to fail for both.
  EXPECT_EQ(Row(list, u"[State] Is running"), -1);
  EXPECT_EQ(Row(list, u"Preset"), -1);
  // The page runs exactly one timer, with id 1. The other tests tick it by that id.
  EXPECT_EQ(AsWindow(page.Dialog())->Timers(), std::vector<UINT_PTR>{1});
  PROPPAGEINFO info{};
  ASSERT_EQ(page.Page()->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Advanced Settings");
  // GetPageInfo hands over the title in COM task memory, which the caller has to free.
  CoTaskMemFree(info.pszTitle);
}

TEST_F(AvcPages, SearchRangeOutOfRangeIsRefused) {
  dshow_test::HeadlessPage page(filter_.get(), CLSID_H264EncAdvancedPage, SIZE{440, 458});
  CWindow* list = page.Item(IDC_PARAM_LIST);
  const int row = Row(list, u"[ME] Search range");
  ASSERT_GE(row, 0);
  // The preset's search range stays when 600 (beyond 511) is typed.
  const std::u16string before = list->Rows()[static_cast<size_t>(row)].cells[1];
  // The expected text is an owned string because one of the cases takes it from the list at run
  // time.
  struct Case {
    const char16_t* typed;
    std::u16string shown;
  };
  // The refused value has to come first: its expected text is the one read before any edit. The
  // accepted 128 then leaves the page with a change to apply.
  for (const Case& c : {Case{u"600", before}, Case{u"128", u"128"}}) {
    LVITEMW it{};
    // The mask names the bits to change. The row needs both focus and selection so that the space
    // key opens the editor on this row.
    it.state = it.stateMask = LVIS_FOCUSED | LVIS_SELECTED;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
    list->SetFocus();
    list->UserKey(VK_SPACE);  // the narrow list edits on the space key
    ASSERT_FALSE(list->Children().empty());
    // The in-place editor is a child window of the list, so it is fetched again in each round
    // after the key has opened it.
    CWindow* editor = list->Children().front();
    editor->UserType(c.typed);
    editor->UserKey(VK_RETURN);
    page.Host().DeliverPosted();
    AsWindow(page.Dialog())->UserTick(1);
    Wait(page, [&] { return list->Rows()[static_cast<size_t>(row)].cells[1] == c.shown; });
    // Repeats the awaited condition so that a mismatch prints both texts.
    EXPECT_EQ(list->Rows()[static_cast<size_t>(row)].cells[1], c.shown);
  }
  EXPECT_EQ(page.Page()->IsPageDirty(), S_OK);
  EXPECT_EQ(page.Page()->Apply(), S_OK);
  LONG count = 0;
  // The first call has no buffer and only asks for the count, which sizes the array for the second
  // call.
  config_->EnumParamIDs(&count, nullptr);
  std::vector<GUID> ids(static_cast<size_t>(count));
  config_->EnumParamIDs(&count, ids.data());
  bool found = false;
  for (const GUID& id : ids) {
    ComPtr<IParamConfig> p;
    config_->GetParamConfig(&id, p.put());
    BSTR name = nullptr;
    p->GetName(&name);
    if (name && std::u16string(name) == u"[ME] Search range") {
      VARIANT v;
      VariantInit(&v);
      config_->GetValue(&id, &v);
      // Converting to VT_I4 keeps the comparison independent of the type in which the filter
      // returns the value.
      VARIANT i4;
      VariantInit(&i4);
      EXPECT_TRUE(SUCCEEDED(VariantChangeType(&i4, &v, 0, VT_I4)));
      EXPECT_EQ(i4.lVal, 128) << "committed";
      found = true;
    }
    SysFreeString(name);
  }
  // Without this check the test would pass unnoticed if no parameter carried the name, since the
  // comparison sits inside the loop.
  EXPECT_TRUE(found);
}

TEST_F(AvcPages, VersionPage) {
  dshow_test::HeadlessPage page(filter_.get(), CLSID_H264EncAboutPage, SIZE{375, 247});
  ASSERT_EQ(page.activated, S_OK);
  EXPECT_EQ(page.Item(IDC_AVC_VERSION)->Text(), u"Version 8.5.0.9062 (build 2009/09/04)");
  EXPECT_EQ(page.Item(IDC_AVC_PRODUCT)->Text(), u"Veltrane AVC/H.264 Encoder");
  SendMessageW(page.Dialog(), WM_PAINT, 0, 0);
  // The rectangle of the last blend done while painting. With left 110, top 30 and a size of 197
  // by 96, its right edge is 307 and its bottom edge 126.
  const RECT b = page.Host().lastBlend;
  EXPECT_EQ(b.left, 110);
  EXPECT_EQ(b.top, 30);
  EXPECT_EQ(b.right - b.left, 197);
  EXPECT_EQ(b.bottom - b.top, 96);
  // A filter of another kind must be turned down when the page is connected to it, with
  // E_NOINTERFACE as the result.
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> other(new dshow_test::RecordingSinkFilter(&hr));
  dshow_test::HeadlessPage refused(other.get(), CLSID_H264EncAboutPage);
  EXPECT_EQ(refused.connected, E_NOINTERFACE);
}

// ---- main settings ----

#include "h264enc_main_page.h"

namespace {

// Adds to the base fixture a way to read and store parameters by name and to work the controls of
// the main page. Tests usually commit their starting values first and call Open afterwards, so
// that the page loads them.
class AvcMainPage : public AvcPages {
 protected:
  void SetUp() override {
    // The base step must run first because it obtains config_. Committing the defaults then gives
    // each test the same starting values.
    AvcPages::SetUp();
    config_->ResetToDefaults();
    ASSERT_EQ(config_->CommitChanges(nullptr), S_OK);
  }
  // Fills the name table on first use and answers from it afterwards. The returned pointer stays
  // valid while the fixture lives, because map entries do not move. An unknown name makes at()
  // throw.
  const GUID* Id(const std::u16string& name) {
    if (ids_.empty()) {
      LONG count = 0;
      config_->EnumParamIDs(&count, nullptr);
      std::vector<GUID> ids(static_cast<size_t>(count));
      config_->EnumParamIDs(&count, ids.data());
      for (const GUID& id : ids) {
        ComPtr<IParamConfig> p;
        config_->GetParamConfig(&id, p.put());
        BSTR n = nullptr;
        p->GetName(&n);
        if (n) ids_[n] = id;
        SysFreeString(n);
      }
    }
    return &ids_.at(name);
  }
  // Widens the value to 64 bits, so tests can compare parameters of different integer types with
  // plain numbers.
  long long Committed(const std::u16string& name) {
    VARIANT v, i8;
    VariantInit(&v);
    VariantInit(&i8);
    config_->GetValue(Id(name), &v);
    EXPECT_TRUE(SUCCEEDED(VariantChangeType(&i8, &v, 0, VT_I8)));
    VariantClear(&v);
    return i8.llVal;
  }
  void Commit(const std::u16string& name, long long value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I8;
    v.llVal = value;
    ASSERT_EQ(config_->SetValue(Id(name), &v), S_OK);
    ASSERT_EQ(config_->CommitChanges(nullptr), S_OK);
  }
  void Open() {
    page_ = std::make_unique<dshow_test::HeadlessPage>(filter_.get(), CLSID_H264EncMainPage, SIZE{435, 467});
    ASSERT_EQ(page_->activated, S_OK);
  }
  CWindow* Item(int id) { return page_->Item(id); }
  // Selects by the visible text, so tests do not depend on the order of the entries. A missing
  // entry is reported as a test failure.
  void Choose(int id, const std::u16string& name) {
    const auto& items = Item(id)->Items();
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == name) return Item(id)->UserSelect(static_cast<int>(i));
    ADD_FAILURE() << "no entry";
  }
  void Tick() { AsWindow(page_->Dialog())->UserTick(1); }

  std::map<std::u16string, GUID> ids_;
  // Being a member of the derived class, the page is destroyed before the filter and configuration
  // held by the base.
  std::unique_ptr<dshow_test::HeadlessPage> page_;
};

}  // namespace

// The box shows thousands, so a stored 600500 reads 600. Leaving the box without typing must not
// write 600000 back, while typing 700 must store 700000.
TEST_F(AvcMainPage, StoredBitRateSurvivesAnUnchangedEdit) {
  Commit(u"[RC] Average bit rate", 600500);
  Open();
  EXPECT_EQ(Item(IDC_AVC_BITRATE)->Text(), u"600");
  Item(IDC_AVC_BITRATE)->SetFocus();
  Item(IDC_AVC_BITRATE)->UserLeave();  // EN_KILLFOCUS saves the controls
  EXPECT_EQ(page_->Page()->Apply(), S_OK);
  EXPECT_EQ(Committed(u"[RC] Average bit rate"), 600500);
  Item(IDC_AVC_BITRATE)->UserType(u"700");
  Item(IDC_AVC_BITRATE)->SetFocus();
  Item(IDC_AVC_BITRATE)->UserLeave();
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_OK);
  EXPECT_EQ(page_->Page()->Apply(), S_OK);
  EXPECT_EQ(Committed(u"[RC] Average bit rate"), 700000);
}

TEST_F(AvcMainPage, ProfileChangesCommitTheirCodingTools) {
  struct Case {
    const char16_t* from;
    long long fromValue;
    const char16_t* to;
    long long cabac, intra8x8;
  };
  // Going from Baseline to High switches on entropy coding mode 1 and both 8x8 settings. Going
  // from Main to High also switches on the 8x8 settings but leaves the entropy mode at 0.
  const Case cases[] = {{u"Baseline", 0, u"High", 1, 1}, {u"Main", 1, u"High", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from, c.from + 4));
    Commit(u"Profile", c.fromValue);
    // All three tools start at 0, so a 1 found after Apply can only come from the profile change.
    Commit(u"[RDO] Entropy coding mode", 0);
    Commit(u"[IP] Enable I_8x8 mode in intra slices", 0);
    Commit(u"[IP] Enable I_8x8 mode in inter slices", 0);
    Open();
    EXPECT_EQ(Item(IDC_AVC_PROFILE)->Text(), c.from);
    Choose(IDC_AVC_PROFILE, c.to);
    EXPECT_EQ(page_->Page()->Apply(), S_OK);
    EXPECT_EQ(Committed(u"Profile"), 3);
    EXPECT_EQ(Committed(u"[RDO] Entropy coding mode"), c.cabac);
    EXPECT_EQ(Committed(u"[IP] Enable I_8x8 mode in intra slices"), c.intra8x8);
    EXPECT_EQ(Committed(u"[IP] Enable I_8x8 mode in inter slices"), c.intra8x8);
    // Closes the page before the next round commits new values. Open alone would build the new
    // page while the old one still existed.
    page_.reset();
  }
}

TEST_F(AvcMainPage, ConstantQuantizerEnablesTheFrameQps) {
  Open();
  Choose(IDC_AVC_RC_MODE, u"Constant quantizer");
  // The enabled states are checked after a timer tick, which lets the page react to the new mode.
  Tick();
  for (int id : {IDC_AVC_BITRATE, IDC_AVC_HSS_RATE, IDC_AVC_CPB_SIZE, IDC_AVC_HRD})
    EXPECT_FALSE(Item(id)->Enabled()) << id;
  EXPECT_TRUE(Item(IDC_AVC_QPS)->Enabled());
  struct Case {
    const char16_t* text;
    long long i, p, b;
  };
  const long long i0 = Committed(u"[RC] Quantizer for I slices");
  const long long p0 = Committed(u"[RC] Quantizer for P slices");
  const long long b0 = Committed(u"[RC] Quantizer for B slices");
  // One bad part rejects the whole text: with -1 as the third number, the valid 26 and 28 are not
  // stored either. The second text is accepted and sets all three.
  const Case cases[] = {{u"26-28--1", i0, p0, b0}, {u"26-28-30", 26, 28, 30}};
  for (const Case& c : cases) {
    Item(IDC_AVC_QPS)->UserType(c.text);
    Item(IDC_AVC_QPS)->SetFocus();
    Item(IDC_AVC_QPS)->UserLeave();
    ASSERT_EQ(page_->Page()->Apply(), S_OK);
    EXPECT_EQ(Committed(u"[RC] Quantizer for I slices"), c.i);
    EXPECT_EQ(Committed(u"[RC] Quantizer for P slices"), c.p);
    EXPECT_EQ(Committed(u"[RC] Quantizer for B slices"), c.b);
  }
}

// The B frame position is kept below the GOP length. Shrinking the length from 10 to 2 pulls 3 B
// frames down to 1; at length 3, a request for 3 stops at 2.
TEST_F(AvcMainPage, GopAndBFrameArrows) {
  Open();
  Choose(IDC_AVC_PROFILE, u"Main");
  Tick();  // B frames are for Main and High
  CWindow* gop = Item(IDC_AVC_GOP_SPIN);
  CWindow* b = Item(IDC_AVC_BFRAMES_SPIN);
  gop->UserSpin(10);
  b->UserSpin(3);
  gop->UserSpin(2);
  EXPECT_EQ(b->Pos(), 1);
  gop->UserSpin(3);
  b->UserSpin(3);
  EXPECT_EQ(b->Pos(), 2);
}

// The two ratios keep separate modes: a stored 12 : 11 sample ratio is shown as such while the
// picture ratio reads Auto.
TEST_F(AvcMainPage, AutoPictureRatioWhileASampleRatioIsStored) {
  Commit(u"[AR] SAR Auto Mode", 0);
  Commit(u"[AR] SAR X", 12);
  Commit(u"[AR] SAR Y", 11);
  Commit(u"[AR] PAR Auto Mode", 1);
  Open();
  EXPECT_EQ(Item(IDC_AVC_SAR)->Text(), u"12 : 11");
  EXPECT_EQ(Item(IDC_AVC_PAR)->Text(), u"Auto");
  EXPECT_EQ(Item(IDC_AVC_PAR)->Items().size(), 11u);
  EXPECT_EQ(Item(IDC_AVC_SAR)->Items().size(), 14u);
}

TEST_F(AvcMainPage, EveryControlKindAppliesAndRefusesAlike) {
  Commit(u"Profile", 1);  // Main: B frames can be set
  Commit(u"[GOP] Max length", 33);
  Open();
  struct Step {
    const char* what;
    std::function<void()> act;
    const char16_t* param;
    long long want;  // -1: the opposite of what was stored
    bool refused;    // a message is shown and the value stays
  };
  // The steps share one page and build on each other: the length goes from 33 to 35 to 48, and the
  // refused 400 must leave 48. The rate mode comes last because constant quantizer disables the
  // bit rate box.
  const Step steps[] = {
      {"arrowed length", [this] { Item(IDC_AVC_GOP_SPIN)->UserSpin(35); }, u"[GOP] Max length", 35, false},
      {"typed length", [this] { Item(IDC_AVC_GOP_EDIT)->UserType(u"48"); }, u"[GOP] Max length", 48, false},
      {"typed length beyond the arrows' range", [this] { Item(IDC_AVC_GOP_EDIT)->UserType(u"400"); },
       u"[GOP] Max length", 48, true},
      {"arrowed B frames", [this] { Item(IDC_AVC_BFRAMES_SPIN)->UserSpin(2); }, u"[GOP] Max B frames", 2,
       false},
      {"typed bit rate", [this] { Item(IDC_AVC_BITRATE)->UserType(u"2500"); }, u"[RC] Average bit rate",
       2500000, false},
      {"check box", [this] { Item(IDC_AVC_SCENE_CHANGE)->UserClick(); }, u"[GOP] Scene change detector", -1,
       false},
      {"combo", [this] { Choose(IDC_AVC_RC_MODE, u"Constant quantizer"); }, u"[RC] Bit rate mode", 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // The box count keeps growing over the steps, so each step is measured against the count
    // before it.
    const int boxes = page_->Host().boxCount;
    // Must be read before the action. For the check box, a stored 0 gives 1 and a stored 1 gives
    // 0.
    const long long want = s.want >= 0 ? s.want : 1 - Committed(s.param);
    s.act();
    if (!s.refused) {
      EXPECT_EQ(page_->Page()->IsPageDirty(), S_OK) << "Apply is offered";
    }
    // Apply returns S_OK for a refused value too; the refusal shows only in the message box and
    // the unchanged parameter.
    ASSERT_EQ(page_->Page()->Apply(), S_OK);
    EXPECT_EQ(Committed(s.param), want);
    EXPECT_EQ(page_->Host().boxCount, boxes + (s.refused ? 1 : 0));
    if (s.refused) {
      EXPECT_NE(page_->Host().lastBoxText.find(u"Max GOP length"), std::u16string::npos);
      EXPECT_EQ(Item(IDC_AVC_GOP_EDIT)->Text(), u"48") << "the box shows the kept value";
    }
  }
}
