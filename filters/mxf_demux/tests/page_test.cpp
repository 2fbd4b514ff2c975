// The demultiplexer's settings page as its GetPages names it, on the headless window layer, over a
// graph with a stereo file.
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include "mxf_fixtures.h"
#include <mxf_demux_filter/ids.h>
#include "mxf_page.h"
#include "pagetest.h"
#include "testfilters.h"

using namespace veltrane::mxfsplitter;

namespace {

// Drives the settings page through its controls and checks the results on the demultiplexer
// itself, by counting its output pins and reading back stored values. The fixture registers the
// modules once and gives each test its own demultiplexer. Only the test that needs real pins calls
// OpenStereoFile, which must succeed before pins are counted. Clicks mark the page dirty, and
// Apply is what carries them to the filter.
int OutputPins(IBaseFilter* f) {
  int n = 0;
  ComPtr<IEnumPins> e;
  f->EnumPins(e.put());
  IPin* p = nullptr;
  // Next hands over a reference with each pin, hence the Release in the loop. A null count pointer
  // is allowed because one pin is asked for at a time.
  while (e && e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    p->QueryDirection(&dir);
    if (dir == PINDIR_OUTPUT) ++n;
    p->Release();
  }
  return n;
}

// Reads the value from the filter, not from the page, so a tick that was never applied doesn't
// show here. Converting to VT_I4 lets callers compare with a plain number whatever integer type
// the setting is stored as.
LONG Committed(IBaseFilter* f, const GUID& id) {
  ComPtr<IModuleConfig> config;
  f->QueryInterface(IID_IModuleConfig, config.put_void());
  VARIANT v, i4;
  VariantInit(&v);
  VariantInit(&i4);
  config->GetValue(&id, &v);
  EXPECT_TRUE(SUCCEEDED(VariantChangeType(&i4, &v, 0, VT_I4)));
  return i4.lVal;
}

class MxfDemuxPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/mxf_demux.so"));
  }
  void SetUp() override {
    // Repeats the suite's call on the same thread. That returns S_FALSE, which still counts as
    // success, so the check is SUCCEEDED and not S_OK.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoCreateInstance(CLSID_MXFSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               demux_.put_void()),
              S_OK);
  }
  // The demultiplexer reading a stereo file in a graph.
  bool OpenStereoFile() {
    // Without ffmpeg nothing is built and graph_ and source_ stay null, so the caller has to skip
    // the test.
    if (!suite_test::have_program("ffmpeg")) return false;
    std::string path;
    for (const auto& f : mxf_test::Fixtures())
      if (std::string(f.name) == "mpeg2")
        path = mxf_test::MakeFixture(suite_test::make_temp_dir("mxfpage"), f);
    EXPECT_FALSE(path.empty());
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph_.put_void()),
              S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               source_.put_void()),
              S_OK);
    ComPtr<IFileSourceFilter> load;
    source_->QueryInterface(IID_IFileSourceFilter, load.put_void());
    EXPECT_EQ(load->Load(win32::utf8_to_utf16(path).c_str(), nullptr), S_OK);
    // Both filters must be in the graph before ConnectDirect can join their pins.
    graph_->AddFilter(source_.get(), u"File Source (Async.)");
    graph_->AddFilter(demux_.get(), u"Veltrane MXF Demultiplexer");
    IPin* out = nullptr;
    IPin* in = nullptr;
    ComPtr<IEnumPins> e;
    source_->EnumPins(e.put());
    e->Next(1, &out, nullptr);
    ComPtr<IEnumPins> e2;
    demux_->EnumPins(e2.put());
    e2->Next(1, &in, nullptr);
    const HRESULT hr = graph_->ConnectDirect(out, in, nullptr);
    out->Release();
    in->Release();
    return hr == S_OK;
  }

  ComPtr<IGraphBuilder> graph_;
  ComPtr<IBaseFilter> source_, demux_;
};

}  // namespace

TEST_F(MxfDemuxPage, DialogTable) {
  dshow_test::HeadlessPage page(demux_.get(), CLSID_MXFSplitterPropPage);
  ASSERT_EQ(page.activated, S_OK);
  EXPECT_EQ(page.Item(IDC_SEPARATE_AUDIO)->Text(), u"Separate audio channels");
  EXPECT_EQ(page.Item(IDC_PARSE_EXTERNAL)->Text(), u"Parse external streams (Panasonic P2, Ikegami)");
  EXPECT_EQ(page.Item(-1)->Text(), u"Demultiplexing options");
  EXPECT_EQ(page.Item(IDC_SEPARATE_AUDIO)->Check(), 0);
  PROPPAGEINFO info{};
  ASSERT_EQ(page.Page()->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Settings");
  // The title was allocated for the caller, who frees it, and only after the comparison above has
  // copied it.
  CoTaskMemFree(info.pszTitle);
}

TEST_F(MxfDemuxPage, SeparateAudioChannelsAppliedOnAStereoFileGivesTwoPins) {
  if (!OpenStereoFile()) GTEST_SKIP() << "ffmpeg missing";
  // The starting count, which the count after Apply is measured against: one video pin plus one
  // stereo pin.
  ASSERT_EQ(OutputPins(demux_.get()), 2) << "video and one stereo pin";
  dshow_test::HeadlessPage page(demux_.get(), CLSID_MXFSplitterPropPage);
  ASSERT_EQ(page.activated, S_OK);
  page.Item(IDC_SEPARATE_AUDIO)->UserClick();
  EXPECT_EQ(page.Page()->IsPageDirty(), S_OK);
  EXPECT_EQ(page.site.last, PROPPAGESTATUS_DIRTY);
  EXPECT_EQ(page.Page()->Apply(), S_OK);
  // The same connected filter is counted again without reopening the file: the stereo pin has
  // given way to two channel pins, so 1 + 2 = 3.
  EXPECT_EQ(OutputPins(demux_.get()), 3) << "video and one pin per channel";
  EXPECT_EQ(page.Item(IDC_SEPARATE_AUDIO)->Check(), 1) << "the box stays ticked";
  EXPECT_EQ(Committed(demux_.get(), MXFDEMUX_SeparateAudioChannels), 1);
}

TEST_F(MxfDemuxPage, ClosingWithoutApplyingChangesNothing) {
  {
    // The inner scope destroys the page before the value is read, so a teardown that committed the
    // pending tick would show up as 1 below.
    dshow_test::HeadlessPage page(demux_.get(), CLSID_MXFSplitterPropPage);
    page.Item(IDC_PARSE_EXTERNAL)->UserClick();
    EXPECT_EQ(page.Page()->IsPageDirty(), S_OK);
  }
  EXPECT_EQ(Committed(demux_.get(), MXFDEMUX_ParseExternalStreams), 0);
}

TEST_F(MxfDemuxPage, RefusesAnObjectWithoutSettings) {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> other(new dshow_test::RecordingSinkFilter(&hr));
  dshow_test::HeadlessPage page(other.get(), CLSID_MXFSplitterPropPage);
  // The refusal is expected when the object is handed to the page, before any control is used.
  EXPECT_EQ(page.connected, E_NOINTERFACE);
}
