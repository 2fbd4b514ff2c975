// The sink's parameter page as its GetPages names it, on the headless window layer.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>

#include <chrono>
#include <thread>

#include "sink_page.h"
#include "sink_params.h"
#include "pagetest.h"
#include "testfilters.h"

namespace {

// Drives the parameter page the way a user would and compares its list, its warning box and the
// filter's own configuration. Each test gets a new sink, reset to committed defaults before the
// page is created on it, so expected values do not depend on earlier tests. Edits go through a
// double click on a row, input into the in-place editor and delivery of posted messages; Apply
// then passes them to the sink.
class SinkPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/index_sink_filter.so"));
  }
  void SetUp() override {
    // Repeated calls on one thread return S_FALSE, which SUCCEEDED accepts and a comparison with
    // S_OK would not.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(
        CoCreateInstance(CLSID_IndexSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, sink_.put_void()),
        S_OK);
    ASSERT_EQ(sink_.As(IID_IModuleConfig, &config_), S_OK);
    config_->ResetToDefaults();
    ASSERT_EQ(config_->CommitChanges(nullptr), S_OK);
    page_ = std::make_unique<dshow_test::HeadlessPage>(sink_.get(), CLSID_IndexSinkPropPage, SIZE{390, 260});
    ASSERT_EQ(page_->activated, S_OK);
    list_ = page_->Item(IDC_PARAM_LIST);
    ASSERT_NE(list_, nullptr);
  }
  // at() throws on a bad row or column, so a missing cell fails the test instead of reading out of
  // bounds.
  std::u16string Cell(int row, int col) { return list_->Rows().at(row).cells.at(col); }
  int Row(const std::u16string& name) {
    for (size_t i = 0; i < list_->Rows().size(); ++i)
      if (list_->Rows()[i].cells[0] == name) return static_cast<int>(i);
    return -1;
  }
  // Posted messages must be delivered before the editor is looked up. An unknown name passes row
  // -1 on to the list, and callers check the result for null.
  CWindow* Edit(const std::u16string& name) {
    list_->UserDoubleClick(Row(name));
    page_->Host().DeliverPosted();
    return list_->Children().empty() ? nullptr : list_->Children().front();  // the in-place editor
  }

  ComPtr<IBaseFilter> sink_;
  ComPtr<IModuleConfig> config_;
  // Declared after the interface pointers, so it is destroyed before them.
  std::unique_ptr<dshow_test::HeadlessPage> page_;
  CWindow* list_ = nullptr;
};

}  // namespace

TEST_F(SinkPage, FourteenRowsInOrder) {
  const std::vector<std::u16string> names = {
      u"Output",      u"Crop Mode",    u"Crop Size",  u"Index file (MPEG-2 VES/PS/TS only)",
      u"Stream Type", u"Stream ID",    u"Stream PID", u"Start time (msec)",
      u"File frames", u"Total frames", u"File bytes", u"Total bytes",
      u"File time",   u"Total time"};
  ASSERT_EQ(list_->Rows().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(Cell(static_cast<int>(i), 0), names[i]);
  EXPECT_EQ(Cell(0, 1), u"Overwrite File");
  EXPECT_EQ(Cell(1, 1), u"Don't Crop");
  PROPPAGEINFO info{};
  ASSERT_EQ(page_->Page()->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Properties");
  // The title was allocated by GetPageInfo with the COM task allocator, and the caller has to free
  // it.
  CoTaskMemFree(info.pszTitle);
}

TEST_F(SinkPage, RefusedCropSizeShownInAWarning) {
  CWindow* combo = Edit(u"Crop Mode");
  ASSERT_NE(combo, nullptr);
  ASSERT_EQ(combo->Kind(), WindowKind::ComboBox);
  combo->UserSelect(1);  // "Crop by Size(KB)"
  page_->Host().DeliverPosted();
  EXPECT_EQ(Cell(1, 1), u"Crop by Size(KB)");
  CWindow* edit = Edit(u"Crop Size");
  ASSERT_NE(edit, nullptr);
  // The editor takes the zero; the refusal comes only at Apply, which leaves the page dirty so the
  // value can be corrected.
  edit->UserType(u"0");
  edit->UserKey(VK_RETURN);
  page_->Host().DeliverPosted();
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_OK);
  EXPECT_TRUE(FAILED(page_->Page()->Apply()));
  EXPECT_EQ(page_->Host().lastBoxText, u"The cropping size should be greater then 0");
  EXPECT_EQ(page_->Host().lastBoxCaption, u"Warning");
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_OK) << "the page stays dirty";
  // Corrected, it goes through.
  edit = Edit(u"Crop Size");
  edit->UserType(u"2048");
  edit->UserKey(VK_RETURN);
  page_->Host().DeliverPosted();
  EXPECT_EQ(page_->Page()->Apply(), S_OK);
  VARIANT v;
  VariantInit(&v);
  config_->GetValue(&SINK_CropSize, &v);
  VARIANT u8;
  VariantInit(&u8);
  // Converted first, so the check does not depend on which integer type the parameter is stored
  // as.
  EXPECT_TRUE(SUCCEEDED(VariantChangeType(&u8, &v, 0, VT_UI8)));
  EXPECT_EQ(u8.ullVal, 2048u);
}

TEST_F(SinkPage, ClosingWithoutApplyDropsTheEdit) {
  CWindow* edit = Edit(u"Stream PID");
  ASSERT_NE(edit, nullptr);
  edit->UserType(u"300");
  edit->UserKey(VK_RETURN);
  // Completes the edit, so that closing the page has a pending 300 to drop.
  page_->Host().DeliverPosted();
  page_->Close();
  ComPtr<IParamConfig> pc;
  ASSERT_EQ(config_->GetParamConfig(&SINK_StreamPid, pc.put()), S_OK);
  VARIANT v;
  VariantInit(&v);
  pc->GetValue(&v, FALSE);
  // The default restored in SetUp, not the 300 typed above.
  EXPECT_EQ(v.ulVal, 101u);
}
