// The settings page as the filter names it: created by the class identifier GetPages gives, on the
// headless window layer.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>

#include "resampler_filter.h"
#include "resampler_page.h"
#include "testfilters.h"
#include "pagetest.h"

namespace {

using Site = dshow_test::RecordingPageSite;

// Fixture that gives each test a fresh filter and its settings page, already activated in a host
// window, so a test can type into controls at once and compare the page with the filter's own
// configuration.
class ResamplerPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/resampler_filter.so"));
  }
  void SetUp() override {
    // SetUpTestSuite has already initialised COM on this thread, so this call returns S_FALSE, a
    // success code; hence SUCCEEDED and not a comparison with S_OK.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoCreateInstance(CLSID_AudioResampler, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               filter_.put_void()),
              S_OK);
    ASSERT_EQ(filter_.As(IID_IModuleConfig, &config_), S_OK);
    ComPtr<ISpecifyPropertyPages> spp;
    ASSERT_EQ(filter_.As(IID_ISpecifyPropertyPages, &spp), S_OK);
    CAUUID ids{};
    ASSERT_EQ(spp->GetPages(&ids), S_OK);
    ASSERT_EQ(ids.cElems, 2u);
    // Every listed page must be creatable, but only the one with the settings class identifier is
    // kept; the other is released at the end of its pass.
    for (ULONG i = 0; i < ids.cElems; ++i) {
      ComPtr<IPropertyPage> p;
      EXPECT_EQ(
          CoCreateInstance(ids.pElems[i], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, p.put_void()),
          S_OK)
          << "every page the filter names can be created";
      if (ids.pElems[i] == CLSID_AudioResamplerPropPage) page_ = p;
    }
    // The caller owns the array from GetPages, and the loop above still reads it, so it is freed
    // only here.
    CoTaskMemFree(ids.pElems);
    ASSERT_TRUE(page_);
    // The page needs its site and its object before Activate, which builds the dialog as the first
    // child of host_.
    ASSERT_EQ(page_->SetPageSite(&site_), S_OK);
    IUnknown* obj = filter_.get();
    ASSERT_EQ(page_->SetObjects(1, &obj), S_OK);
    RECT r{0, 0, 385, 208};
    ASSERT_EQ(page_->Activate(&host_, &r, TRUE), S_OK);
    dlg_ = host_.Children().at(0);
  }
  void TearDown() override {
    // Empty when SetUp stopped early or when a test has released the page itself.
    if (!page_) return;
    page_->Deactivate();
    page_->SetObjects(0, nullptr);
    page_->SetPageSite(nullptr);
  }
  LONG Committed() {
    VARIANT v;
    VariantInit(&v);
    config_->GetValue(&ARF_DestinationRatio, &v);
    return v.lVal;
  }
  CWindow* Item(int id) { return AsWindow(GetDlgItem(dlg_, id)); }

  CWindow host_{nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, 385, 208}, 0};
  ComPtr<IBaseFilter> filter_;
  ComPtr<IModuleConfig> config_;
  ComPtr<IPropertyPage> page_;
  // Members are destroyed in reverse order, so this goes before page_; the page must therefore
  // drop its site pointer first, as TearDown makes it do.
  Site site_;
  HWND dlg_ = nullptr;
};

}  // namespace

TEST_F(ResamplerPage, ShowsBothRates) {
  EXPECT_EQ(Item(IDC_SOURCE_RATE)->Text(), u"24000");
  EXPECT_FALSE(Item(IDC_SOURCE_RATE)->Enabled());
  EXPECT_EQ(Item(IDC_DESTINATION_RATE)->Text(), u"24000");
  EXPECT_EQ(page_->IsPageDirty(), S_FALSE);
  PROPPAGEINFO info{};
  ASSERT_EQ(page_->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Settings");
  CoTaskMemFree(info.pszTitle);
  for (const char16_t* label : {u"Input Frequency:", u"Output Frequency:"}) {
    bool found = false;
    for (CWindow* c : AsWindow(dlg_)->Children()) found |= c->Text() == label;
    EXPECT_TRUE(found) << "label of the dialog table";
  }
}

TEST_F(ResamplerPage, TypeAndApply) {
  struct Case {
    const char16_t* typed;
    bool dirty;
    HRESULT applied;
    LONG committed;
    const char16_t* box;  // the "Warning" text, or null for none
  };
  // The rows share one page and filter, so order matters: the 48000 committed by the second row is
  // what the last two rows must still find.
  const Case cases[] = {
      {u"24000", false, S_OK, 24000, nullptr},  // the committed rate: still clean
      {u"48000", true, S_OK, 48000, nullptr},
      {u"0", true, E_FAIL, 48000, u"Dst ratio must be > 0"},
      {u"44k", true, S_OK, 48000, nullptr},  // no number: nothing stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed, c.typed + std::char_traits<char16_t>::length(c.typed)));
    // The count runs on across rows, so each row checks only the increase.
    const int boxes = host_.boxCount;
    Item(IDC_DESTINATION_RATE)->UserType(c.typed);
    EXPECT_EQ(page_->IsPageDirty(), c.dirty ? S_OK : S_FALSE);
    // For a clean row the site may still hold a status from an earlier change, so it is not
    // checked.
    if (c.dirty) {
      EXPECT_EQ(site_.last, PROPPAGESTATUS_DIRTY);
    }
    EXPECT_EQ(page_->Apply(), c.applied);
    EXPECT_EQ(Committed(), c.committed);
    EXPECT_EQ(host_.boxCount, boxes + (c.box ? 1 : 0));
    if (c.box) {
      EXPECT_EQ(host_.lastBoxText, c.box);
      EXPECT_EQ(host_.lastBoxCaption, u"Warning");
    }
    // Drops any rate left pending, so that the next row starts from the committed one.
    config_->RevertChanges();
  }
}

// Follows one rate through both stages: 32000 becomes pending on Deactivate, and detaching the
// object with SetObjects(0) puts the pending value back to the committed 24000.
TEST_F(ResamplerPage, ClosingWithoutApplyingRevertsThePendingRate) {
  Item(IDC_DESTINATION_RATE)->UserType(u"32000");
  ASSERT_EQ(page_->Deactivate(), S_OK);  // stores the typed rate as pending
  ComPtr<IParamConfig> pc;
  ASSERT_EQ(config_->GetParamConfig(&ARF_DestinationRatio, pc.put()), S_OK);
  VARIANT v;
  VariantInit(&v);
  pc->GetValue(&v, FALSE);
  EXPECT_EQ(v.lVal, 32000);
  ASSERT_EQ(page_->SetObjects(0, nullptr), S_OK);
  pc->GetValue(&v, FALSE);
  EXPECT_EQ(v.lVal, 24000);
  EXPECT_EQ(Committed(), 24000);
  page_->SetPageSite(nullptr);
  // With page_ empty TearDown returns early, which is why the site is cleared by hand just above.
  page_ = ComPtr<IPropertyPage>();
}

TEST_F(ResamplerPage, RefusesAnObjectWithoutSettings) {
  HRESULT hr = S_OK;
  auto* sink = new dshow_test::RecordingSinkFilter(&hr);
  ComPtr<IBaseFilter> other(sink);
  HRESULT phr = S_OK;
  CUnknown* u = CARPropPage::CreateInstance(nullptr, &phr);
  ComPtr<IPropertyPage> p;
  // A new CUnknown starts with a reference count of zero; this query adds the first reference, and
  // p owns it.
  ASSERT_EQ(u->NonDelegatingQueryInterface(IID_IPropertyPage, p.put_void()), S_OK);
  IUnknown* obj = other.get();
  EXPECT_EQ(p->SetObjects(1, &obj), E_NOINTERFACE);
}
