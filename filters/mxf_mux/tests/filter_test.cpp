// The MXF multiplexer filter created by class identifier in a media graph: its pins as inputs
// connect, a refused commit, a run with an output left unconnected, and sound that arrives in
// buffers of one and a half frames.
#include <mxf_mux_filter/ids.h>
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <dshow/filter_harness.h>
#include <dshow/testfilters.h>
#include <suite_test/test_env.h>
#include <win32/registry.h>
#include <win32/strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "mxf_fixtures.h"

using namespace dshow_test;

namespace {

using veltrane::mxfmuxer::CLSID_MXFMuxer;
using veltrane::mxfmuxer::MXFMUX_OperationalPattern;
using veltrane::mxfmuxer::MXFMUX_StartTimecode;

class MxfMuxFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const char* m : {"dshow_runtime", "mxf_mux"})
      ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/" + m + ".so")) << m;
  }
  void SetUp() override {
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    ASSERT_EQ(
        CoCreateInstance(CLSID_MXFMuxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.put_void()),
        S_OK);
    graph->AddFilter(mux.get(), u"mux");
  }
  void TearDown() override {
    if (ComPtr<IMediaControl> c; SUCCEEDED(graph->QueryInterface(IID_IMediaControl, c.put_void())) && c)
      c->Stop();
    for (auto& f : others) graph->RemoveFilter(f.get());
    graph->RemoveFilter(mux.get());
  }
  std::vector<std::string> PinNames() {
    std::vector<std::string> v;
    ComPtr<IEnumPins> e;
    mux->EnumPins(e.put());
    IPin* p = nullptr;
    while (e && e->Next(1, &p, nullptr) == S_OK) {
      PIN_INFO info{};
      p->QueryPinInfo(&info);
      if (info.pFilter) info.pFilter->Release();
      v.push_back(win32::utf16_to_utf8(info.achName));
      p->Release();
    }
    return v;
  }
  // A raw source of `mt` connected to the multiplexer's first free input.
  HRESULT Feed(const CMediaType& mt, std::vector<RawFrame> frames) {
    HRESULT hr = S_OK;
    auto* src = new RawSourceFilter(mt, std::move(frames), &hr);
    src->NonDelegatingAddRef();
    others.emplace_back(static_cast<IBaseFilter*>(src));
    src->NonDelegatingRelease();
    graph->AddFilter(src, nullptr);
    for (int skip = 0;; ++skip) {
      ComPtr<IPin> in = ComPtr<IPin>::Attach(FirstPin(mux.get(), PINDIR_INPUT, skip));
      if (!in) return E_FAIL;
      IPin* peer = nullptr;
      if (in->ConnectedTo(&peer) == S_OK) {
        peer->Release();
        continue;
      }
      return graph->ConnectDirect(src->GetPin(0), in.get(), nullptr);
    }
  }
  // A file writer on the multiplexer's n-th output.
  HRESULT Write(int n, const std::string& path) {
    return WriteTo(graph.get(), mux.get(), n, path, &others.emplace_back());
  }
  // A multiplexer of its own, for a one-input harness (the fixture's stays in the fixture's graph).
  static ComPtr<IBaseFilter> NewMux() {
    ComPtr<IBaseFilter> m;
    EXPECT_EQ(CoCreateInstance(CLSID_MXFMuxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, m.put_void()),
              S_OK);
    return m;
  }
  // A file writer in graph `g` on the n-th output of `m`.
  static HRESULT WriteTo(IGraphBuilder* g, IBaseFilter* m, int n, const std::string& path,
                         ComPtr<IBaseFilter>* writer = nullptr) {
    ComPtr<IBaseFilter> w;
    HRESULT hr =
        CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, w.put_void());
    if (FAILED(hr)) return hr;
    ComPtr<IFileSinkFilter> sink;
    w->QueryInterface(IID_IFileSinkFilter, sink.put_void());
    std::u16string wide = win32::utf8_to_utf16(path);
    sink->SetFileName(wide.c_str(), nullptr);
    g->AddFilter(w.get(), nullptr);
    if (writer) *writer = w;
    ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(m, PINDIR_OUTPUT, n));
    ComPtr<IPin> in = ComPtr<IPin>::Attach(FirstPin(w.get(), PINDIR_INPUT));
    return g->ConnectDirect(out.get(), in.get(), nullptr);
  }
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> mux;
  std::vector<ComPtr<IBaseFilter>> others;
};

CMediaType Mpeg2Type() {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  std::vector<BYTE> block(sizeof(MPEG2VIDEOINFO), 0);
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(block.data());
  info->hdr.AvgTimePerFrame = 400000;
  info->hdr.bmiHeader.biWidth = 720;
  info->hdr.bmiHeader.biHeight = 576;
  mt.SetFormatType(&FORMAT_MPEG2Video);
  mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  return mt;
}

CMediaType PcmType(int channels, int bits, int rate) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  WAVEFORMATEX w{};
  w.wFormatTag = 1;
  w.nChannels = static_cast<WORD>(channels);
  w.nSamplesPerSec = static_cast<DWORD>(rate);
  w.wBitsPerSample = static_cast<WORD>(bits);
  w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<BYTE*>(&w), sizeof(w));
  return mt;
}

}  // namespace

TEST_F(MxfMuxFilter, PinsFollowTheInputs) {
  EXPECT_EQ(PinNames(), (std::vector<std::string>{"input 0", "output"}));
  ASSERT_EQ(Feed(Mpeg2Type(), {}), S_OK);
  EXPECT_EQ(PinNames(), (std::vector<std::string>{"input 0", "input 1", "Compound Stream"}));
  // Refused at connection: 44.1 kHz, 32-bit and nine channels. Each refusal leaves one free input.
  EXPECT_TRUE(FAILED(Feed(PcmType(2, 16, 44100), {})));
  EXPECT_TRUE(FAILED(Feed(PcmType(2, 32, 48000), {})));
  EXPECT_TRUE(FAILED(Feed(PcmType(9, 16, 48000), {})));
  ASSERT_EQ(Feed(PcmType(2, 24, 48000), {}), S_OK);
  const std::vector<std::string> names = PinNames();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "input 0");
  EXPECT_EQ(names[3], "Compound Stream");
  int free_inputs = 0;
  for (int skip = 0;; ++skip) {
    ComPtr<IPin> in = ComPtr<IPin>::Attach(FirstPin(mux.get(), PINDIR_INPUT, skip));
    if (!in) break;
    IPin* peer = nullptr;
    if (in->ConnectedTo(&peer) == S_OK)
      peer->Release();
    else
      ++free_inputs;
  }
  EXPECT_EQ(free_inputs, 1);
}

// A refused commit changes no committed value, also those that would have passed alone.
TEST_F(MxfMuxFilter, RefusedCommitKeepsEveryValue) {
  ASSERT_EQ(Feed(Mpeg2Type(), {}), S_OK);
  ASSERT_EQ(Feed(Mpeg2Type(), {}), S_OK);
  ComPtr<IModuleConfig> config;
  ASSERT_EQ(mux->QueryInterface(IID_IModuleConfig, config.put_void()), S_OK);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(config->GetValue(&MXFMUX_OperationalPattern, &v), S_OK);
  const ULONG pattern = v.ulVal;
  EXPECT_EQ(pattern, 3u);  // two pictures: Op1B
  v.vt = VT_UI4;
  v.ulVal = 1234;
  ASSERT_TRUE(SUCCEEDED(config->SetValue(&MXFMUX_StartTimecode, &v)));
  v.ulVal = 2;
  ASSERT_TRUE(SUCCEEDED(config->SetValue(&MXFMUX_OperationalPattern, &v)));
  VARIANT reason;
  VariantInit(&reason);
  EXPECT_EQ(config->CommitChanges(&reason), E_FAIL);
  ASSERT_EQ(reason.vt, VT_BSTR);
  EXPECT_EQ(win32::utf16_to_utf8(reason.bstrVal),
            "Invalid combination of operational pattern and input streams");
  VariantClear(&reason);
  config->RevertChanges();
  VariantInit(&v);
  config->GetValue(&MXFMUX_StartTimecode, &v);
  EXPECT_EQ(v.ulVal, 0u);
  config->GetValue(&MXFMUX_OperationalPattern, &v);
  EXPECT_EQ(v.ulVal, pattern);
}

TEST_F(MxfMuxFilter, RunWithAnUnconnectedOutputFails) {
  ASSERT_EQ(Feed(PcmType(2, 16, 48000), {}), S_OK);
  EXPECT_EQ(mux->Run(0), E_FAIL);
  EXPECT_EQ(mux->Pause(), E_UNEXPECTED);  // no engine stream on that output
  mux->Stop();
}

// Sound alone uses the 29.97 cadence; buffers of one and a half frames are framed whole, the half
// held for the next buffer, and every sample reaches the file.
TEST_F(MxfMuxFilter, SoundInBuffersOfOneAndAHalfFrames) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe")) GTEST_SKIP();
  const std::string dir = suite_test::make_temp_dir("mxffilter");
  const std::string pcm = dir + "/in.s16", out = dir + "/sound.mxf";
  ASSERT_EQ(mxf_test::Shell("ffmpeg -nostdin -v error -f lavfi -i sine=r=48000 -ac 2 -t 0.5 -f s16le '" +
                            pcm + "' 2>&1"),
            0);
  const std::vector<RawFrame> frames = RawSourceFilter::FramesFromFile(pcm, 1602 * 3 / 2 * 4, 500000);
  ComPtr<IBaseFilter> m = NewMux();
  FilterHarness h(m.get());
  h.connect_output = false;
  ASSERT_EQ(h.SetInputType(PcmType(2, 16, 48000)), S_OK);
  ASSERT_EQ(WriteTo(h.Graph(), m.get(), 0, out), S_OK);
  // A second run on the same filter starts again with its stream header and the cadence's start.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(h.RunToEnd(frames), EC_COMPLETE);
    std::string sizes;
    mxf_test::Shell("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 '" + out + "'",
                    &sizes);
    EXPECT_EQ(sizes.substr(0, 30), "6408\n6404\n6408\n6404\n6408\n6408\n");
    std::string a, b;
    mxf_test::Shell("ffmpeg -nostdin -v error -i '" + out + "' -f s16le - | md5sum", &a);
    mxf_test::Shell("md5sum < '" + pcm + "'", &b);
    EXPECT_EQ(a, b);
  }
}

// Stop in the middle of a run: the file is closed and complete and holds every picture received.
TEST_F(MxfMuxFilter, StopInMidRunCompletesTheFile) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("mediainfo")) GTEST_SKIP();
  const std::string dir = suite_test::make_temp_dir("mxfstop");
  const std::string es = dir + "/in.m2v", out = dir + "/stopped.mxf";
  ASSERT_EQ(mxf_test::Shell(
                "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=352x288:rate=25 -t 1 -c:v mpeg2video "
                "-g 12 -bf 2 -f mpeg2video '" +
                es + "' 2>&1"),
            0);
  // Pieces without times or sync points, as a byte stream comes; no end of stream follows.
  const std::string bytes = mxf_test::ReadAll(es);
  std::vector<RawFrame> pieces;
  for (size_t at = 0; at < bytes.size(); at += 5000) {
    RawFrame f;
    f.data.assign(bytes.begin() + static_cast<long>(at),
                  bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 5000)));
    f.has_time = false;
    f.sync = false;
    pieces.push_back(std::move(f));
  }
  ComPtr<IBaseFilter> m = NewMux();
  FilterHarness h(m.get());
  h.connect_output = false;
  ASSERT_EQ(h.SetInputType(Mpeg2Type()), S_OK);
  ASSERT_EQ(WriteTo(h.Graph(), m.get(), 0, out), S_OK);
  ASSERT_EQ(h.Run(), S_OK);
  ASSERT_EQ(h.Push(pieces), S_OK);
  h.Stop();
  std::string info;
  mxf_test::Shell("mediainfo --Inform='General;%Format_Settings%' '" + out + "'", &info);
  EXPECT_EQ(info, "Closed / Complete\n");
  std::string a, b;
  mxf_test::Shell("ffmpeg -nostdin -v error -i '" + out +
                      "' -map 0:v -c copy -f framemd5 - | grep -v '^#' | cut -d, -f5,6",
                  &a);
  mxf_test::Shell("ffmpeg -nostdin -v error -i '" + es +
                      "' -map 0:v -c copy -f framemd5 - | grep -v '^#' | cut -d, -f5,6",
                  &b);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.empty());
}
