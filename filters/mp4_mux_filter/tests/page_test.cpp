// The multiplexer's settings page as its GetPages names it, on the headless window layer.
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>

#include <functional>

#include "mp4mux_filter.h"
#include "mp4mux_page.h"
#include "pagetest.h"
#include "testfilters.h"

using namespace veltrane::mp4muxer;

namespace {

// Each test starts with a new multiplexer at its default settings and a page opened on it. Tests
// act on the controls as a user would, call Apply, and read the result from the filter with
// Committed, so they see what was stored and not just what the page shows.
class Mp4MuxPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/mp4_mux_filter.so"));
  }
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(
        CoCreateInstance(CLSID_MP4Muxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux_.put_void()),
        S_OK);
    ASSERT_EQ(mux_.As(IID_IModuleConfig, &config_), S_OK);
    config_->ResetToDefaults();
    // The defaults are committed before the page opens, because the page fills its controls from
    // the filter's settings.
    ASSERT_EQ(config_->CommitChanges(nullptr), S_OK);
    Open();
  }
  void Open() {
    // A new page on the same multiplexer. Calling this after Close shows whether a value was kept
    // by the filter and not by the old page.
    page_ = std::make_unique<dshow_test::HeadlessPage>(mux_.get(), CLSID_MP4MuxerPropPage, SIZE{375, 276});
    ASSERT_EQ(page_->activated, S_OK);
  }
  CWindow* Item(int id) { return page_->Item(id); }
  void Choose(int id, const std::u16string& name) {
    const auto& items = Item(id)->Items();
    // Entries are found by their visible text, so a test does not depend on their position. A
    // missing entry is recorded as a failure, but the test goes on.
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == name) return Item(id)->UserSelect(static_cast<int>(i));
    ADD_FAILURE() << "no such entry";
  }
  LONG Committed(const GUID& id) {
    VARIANT v, i4;
    VariantInit(&v);
    VariantInit(&i4);
    config_->GetValue(&id, &v);
    // Converting to VT_I4 lets one helper read settings whatever integer type they are stored as.
    // v is cleared because GetValue filled it, while i4 holds a plain number and owns nothing.
    EXPECT_TRUE(SUCCEEDED(VariantChangeType(&i4, &v, 0, VT_I4)));
    VariantClear(&v);
    return i4.lVal;
  }
  // The length box IDC_MP4_SEQUENCE is not in this list, so loops over it prove nothing about that
  // box.
  const std::vector<int> kAll = {IDC_MP4_FORMAT, IDC_MP4_COMPATIBILITY, IDC_MP4_ATOM_ORDER, IDC_MP4_SPIN,
                                 IDC_MP4_LIVE,   IDC_MP4_REMOVE_SEI,    IDC_MP4_KEEP_PS,    IDC_MP4_KEEP_AUD};

  ComPtr<IBaseFilter> mux_;
  ComPtr<IModuleConfig> config_;
  // Declared last and so destroyed first, while the multiplexer and its settings still exist.
  std::unique_ptr<dshow_test::HeadlessPage> page_;
};

}  // namespace

TEST_F(Mp4MuxPage, ControlsAndLabels) {
  for (int id : kAll) EXPECT_NE(Item(id), nullptr) << id;
  EXPECT_EQ(Item(1003)->Text(), u"Atom reordering");
  EXPECT_EQ(Item(IDC_MP4_FORMAT)->Text(), u"MP4 file");
  const std::string length = std::to_string(Committed(MP4MUX_SequenceLength));
  // The digits are plain ASCII, so widening them character by character gives the UTF-16 text.
  EXPECT_EQ(Item(IDC_MP4_SEQUENCE)->Text(), std::u16string(length.begin(), length.end()));
  // The timer's id is 1, the same id ControlsFollowTheFilterState passes to UserTick.
  EXPECT_EQ(AsWindow(page_->Dialog())->Timers(), std::vector<UINT_PTR>{1}) << "the state is polled";
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_FALSE);
}

TEST_F(Mp4MuxPage, FormatAndCompatibilityLists) {
  Choose(IDC_MP4_FORMAT, u"3GPP file");
  // Compatibility applies to MP4 files, so another format disables the list and going back to MP4
  // enables it.
  EXPECT_FALSE(Item(IDC_MP4_COMPATIBILITY)->Enabled());
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_OK);
  Choose(IDC_MP4_FORMAT, u"MP4 file");
  EXPECT_TRUE(Item(IDC_MP4_COMPATIBILITY)->Enabled());
  Choose(IDC_MP4_FORMAT, u"JPEG2000 file");
  Item(IDC_MP4_COMPATIBILITY)->Enable(true);  // as a person could not, to reach the rule
  Choose(IDC_MP4_COMPATIBILITY, u"ISMA");
  EXPECT_EQ(Item(IDC_MP4_FORMAT)->Text(), u"MP4 file") << "a compatibility means an MP4 file";
  ASSERT_EQ(page_->Page()->Apply(), S_OK);
  // ISMA is stored as 1 and the MP4 format as 0. The format is checked too, because it was changed
  // by the rule and not by a direct choice.
  EXPECT_EQ(Committed(MP4MUX_Compatibility), 1);
  EXPECT_EQ(Committed(MP4MUX_OutputFileFormat), 0);
  EXPECT_EQ(Item(IDC_MP4_COMPATIBILITY)->Text(), u"ISMA");
  // Applying again without a change keeps it.
  page_->Page()->Apply();
  EXPECT_EQ(Committed(MP4MUX_Compatibility), 1);
  page_->Close();
  Open();
  EXPECT_EQ(Item(IDC_MP4_COMPATIBILITY)->Text(), u"ISMA");
}

TEST_F(Mp4MuxPage, UpDownBetweenOneAndThirtyTwo) {
  CWindow* spin = Item(IDC_MP4_SPIN);
  // Each limit is overshot on purpose: 40 must become 32 and 0 must become 1, both in the box and
  // in the stored setting.
  spin->UserSpin(40);
  EXPECT_EQ(Item(IDC_MP4_SEQUENCE)->Text(), u"32");
  ASSERT_EQ(page_->Page()->Apply(), S_OK);
  EXPECT_EQ(Committed(MP4MUX_SequenceLength), 32);
  spin->UserSpin(0);
  EXPECT_EQ(Item(IDC_MP4_SEQUENCE)->Text(), u"1");
  ASSERT_EQ(page_->Page()->Apply(), S_OK);
  EXPECT_EQ(Committed(MP4MUX_SequenceLength), 1);
}

namespace {
// The multiplexer's settings over a filter whose state the test drives (an unconnected
// multiplexer cannot run).
class StateStandIn : public IUnknown {
 public:
  StateStandIn(IModuleConfig* config, IBaseFilter* filter) : config_(config), filter_(filter) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // The query is passed to the real object, so references gained this way are counted there and
    // not here.
    if (riid == IID_IModuleConfig) return config_->QueryInterface(riid, ppv);
    if (riid == IID_IBaseFilter) return filter_->QueryInterface(riid, ppv);
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed because the object lives on the test's stack and must not be deleted by a
  // Release.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

 private:
  // Both pointers are borrowed, so the objects behind them have to outlive this one.
  IModuleConfig* config_;
  IBaseFilter* filter_;
};
}  // namespace

TEST_F(Mp4MuxPage, ControlsFollowTheFilterState) {
  page_->Close();
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> running(new dshow_test::RecordingSinkFilter(&hr));
  StateStandIn object(config_.get(), running.get());
  page_ = std::make_unique<dshow_test::HeadlessPage>(&object, CLSID_MP4MuxerPropPage);
  ASSERT_EQ(page_->activated, S_OK);
  ASSERT_EQ(running->Pause(), S_OK);
  ASSERT_EQ(running->Run(0), S_OK);
  // The page notices a state change when its timer fires, so the tick is sent by hand after each
  // change.
  AsWindow(page_->Dialog())->UserTick(1);
  for (int id : kAll) EXPECT_FALSE(Item(id)->Enabled()) << id;
  ASSERT_EQ(running->Stop(), S_OK);
  AsWindow(page_->Dialog())->UserTick(1);
  // After a stop the compatibility list stays disabled, even though the other controls come back.
  for (int id : kAll) EXPECT_EQ(Item(id)->Enabled(), id != IDC_MP4_COMPATIBILITY) << id;
  Choose(IDC_MP4_FORMAT, u"MP4 file");
  EXPECT_TRUE(Item(IDC_MP4_COMPATIBILITY)->Enabled()) << "back once a format is chosen";
}

TEST_F(Mp4MuxPage, RefusesAnObjectWithoutSettings) {
  HRESULT hr = S_OK;
  // This filter has no settings interface, so the page must refuse it when it is connected.
  ComPtr<IBaseFilter> other(new dshow_test::RecordingSinkFilter(&hr));
  dshow_test::HeadlessPage page(other.get(), CLSID_MP4MuxerPropPage);
  EXPECT_EQ(page.connected, E_FAIL);
}

TEST_F(Mp4MuxPage, EveryControlKindAppliesAndRefusesAlike) {
  // Each step acts on one control, applies, and reads the filter's settings back.
  struct Step {
    const char* what;
    std::function<void()> act;
    const GUID* id;
    LONG want;     // -1: the opposite of what was stored
    bool refused;  // a message is shown and the value stays
  };
  // The steps build on each other, so their order matters. The two refused lengths expect 9
  // because the arrow step before them stored 9.
  const Step steps[] = {
      {"typed length", [this] { Item(IDC_MP4_SEQUENCE)->UserType(u"7"); }, &MP4MUX_SequenceLength, 7, false},
      {"arrowed length", [this] { Item(IDC_MP4_SPIN)->UserSpin(9); }, &MP4MUX_SequenceLength, 9, false},
      {"typed beyond the range", [this] { Item(IDC_MP4_SEQUENCE)->UserType(u"40"); }, &MP4MUX_SequenceLength,
       9, true},
      {"typed no number", [this] { Item(IDC_MP4_SEQUENCE)->UserType(u""); }, &MP4MUX_SequenceLength, 9, true},
      {"check box", [this] { Item(IDC_MP4_KEEP_AUD)->UserClick(); }, &MP4MUX_KeepAUD, -1, false},
      {"combo", [this] { Choose(IDC_MP4_FORMAT, u"3GPP file"); }, &MP4MUX_OutputFileFormat, 2, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Taken before the action, so that the check below counts just the message boxes of this step.
    const int boxes = page_->Host().boxCount;
    // For a want of -1 the stored value is flipped: 0 gives 1 and 1 gives 0. It must be read
    // before the action changes it.
    const LONG want = s.want >= 0 ? s.want : 1 - Committed(*s.id);
    s.act();
    if (!s.refused) {
      EXPECT_EQ(page_->Page()->IsPageDirty(), S_OK) << "Apply is offered";
    }
    // Apply returns S_OK for a refused value too. The refusal shows in the message box and in the
    // unchanged setting.
    ASSERT_EQ(page_->Page()->Apply(), S_OK);
    EXPECT_EQ(Committed(*s.id), want);
    EXPECT_EQ(page_->Host().boxCount, boxes + (s.refused ? 1 : 0));
    if (s.refused) {
      EXPECT_NE(page_->Host().lastBoxText.find(u"Sequence length"), std::u16string::npos);
      EXPECT_EQ(Item(IDC_MP4_SEQUENCE)->Text(), u"9") << "the box shows the kept value";
    }
  }
}
