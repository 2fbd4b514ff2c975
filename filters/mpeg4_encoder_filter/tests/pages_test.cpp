// The encoder's "Advanced Settings" list page as GetPages names it, on the headless window layer.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>

#include "m4enc_filter.h"
#include "m4enc_list_page.h"
#include "testfilters.h"

namespace {

class Mp4EncListPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/mpeg4_encoder_filter.so"));
  }
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(CoCreateInstance(CLSID_MP4_DSEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               filter_.put_void()),
              S_OK);
    ASSERT_EQ(filter_.As(IID_IModuleConfig, &config_), S_OK);
    DsPtr<ISpecifyPropertyPages> spp;
    ASSERT_EQ(filter_.As(IID_ISpecifyPropertyPages, &spp), S_OK);
    CAUUID ids{};
    ASSERT_EQ(spp->GetPages(&ids), S_OK);
    ASSERT_EQ(ids.cElems, 3u);
    EXPECT_EQ(ids.pElems[1], CLSID_MP4EncAdvancedPage);
    CoTaskMemFree(ids.pElems);
    page_ =
        std::make_unique<dshow_test::HeadlessPage>(filter_.get(), CLSID_MP4EncAdvancedPage, SIZE{420, 455});
    ASSERT_EQ(page_->activated, S_OK);
    list_ = page_->Item(IDC_PARAM_LIST);
    ASSERT_NE(list_, nullptr);
  }

  DsPtr<IBaseFilter> filter_;
  DsPtr<IModuleConfig> config_;
  std::unique_ptr<dshow_test::HeadlessPage> page_;
  CWindow* list_ = nullptr;
};

}  // namespace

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

TEST_F(Mp4EncListPage, ChangeNotifications) {
  DsPtr<IModuleCallback> cb;
  ASSERT_EQ(page_->Page()->QueryInterface(IID_IModuleCallback, cb.put_void()), S_OK);
  EXPECT_EQ(cb->OnParamsChanged(1, &m4enc::kIsRunning), E_FAIL) << "only a hidden parameter";
  const GUID both[] = {m4enc::kIsRunning, m4enc::kFieldOrder};
  EXPECT_EQ(cb->OnParamsChanged(2, both), S_OK);
}

TEST_F(Mp4EncListPage, StartingALabelEditOpensTheEditorAndMarksDirty) {
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_FALSE);
  NMHDR hdr{list_, IDC_PARAM_LIST, LVN_BEGINLABELEDITW};
  SendMessageW(page_->Dialog(), WM_NOTIFY, IDC_PARAM_LIST, reinterpret_cast<LPARAM>(&hdr));
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_OK);
  EXPECT_EQ(page_->site.last, PROPPAGESTATUS_DIRTY);
  EXPECT_FALSE(list_->Children().empty()) << "the first row's editor";
}

TEST_F(Mp4EncListPage, RefusesAnObjectWithoutSettings) {
  HRESULT hr = S_OK;
  auto* sink = new dshow_test::RecordingSinkFilter(&hr);
  DsPtr<IBaseFilter> other(sink);
  dshow_test::HeadlessPage p(other.get(), CLSID_MP4EncAdvancedPage);
  EXPECT_EQ(p.created, S_OK);
  EXPECT_EQ(p.connected, E_NOINTERFACE);
}
