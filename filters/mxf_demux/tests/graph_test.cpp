// The MXF demultiplexer in a media graph: File Source (Async.) -> demultiplexer -> recording sinks,
// checked against ffmpeg and ffprobe on files ffmpeg writes, and on files the KLV builder writes
// (sound only, OP-Atom essence in sibling files, damaged indexes). Seeking in time and frames, a
// growing file, channel splitting, parameters and registration; mxf_demux_run on the same path.
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <win32/registry.h>
#include <win32/strings.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <chrono>
#include <cstring>
#include <thread>

#include "mxf_builder.h"
#include "mxf_fixtures.h"
#include "mxf_ids.h"
#include "testfilters.h"

using namespace dshow_test;
using veltrane::mxfsplitter::CLSID_MXFSplitter;

namespace {

std::string Md5(const BYTE* p, size_t n) {
  uint8_t d[16];
  av_md5_sum(d, p, static_cast<int>(n));
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

bool HaveTools() { return suite_test::have_program("ffmpeg") && suite_test::have_program("ffprobe"); }

class MxfGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/mxf_demux.so"));
  }
};

struct Pin {
  std::string name;
  CMediaType type;
  DsPtr<IPin> pin;
  RecordingSinkFilter* sink = nullptr;
  std::vector<Record> Records() const { return sink->Records(); }
  std::string Bytes() const {
    std::string all;
    for (const Record& r : sink->Records())
      all.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    return all;
  }
};

struct Graph {
  DsPtr<IGraphBuilder> graph;
  DsPtr<IBaseFilter> source, demux;
  DsPtr<IMediaControl> control;
  DsPtr<IMediaEvent> events;
  std::vector<Pin> pins;
  std::vector<DsPtr<IBaseFilter>> sinks;
  HRESULT connect = E_FAIL;

  ~Graph() {
    if (control) control->Stop();
    for (auto& s : sinks) graph->RemoveFilter(s.get());
    if (demux) graph->RemoveFilter(demux.get());
    if (source) graph->RemoveFilter(source.get());
  }
  IMediaSeeking* Seeking() {
    IMediaSeeking* ms = nullptr;
    pins.at(0).pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&ms));
    return ms;
  }
  // Runs to the end; the completion code (EC_COMPLETE, EC_ERRORABORT) and, for an abort, its result.
  LONG Play(HRESULT* abort_result = nullptr) {
    for (Pin& p : pins) p.sink->Clear();
    EXPECT_EQ(control->Run(), S_OK);
    LONG code = 0;
    events->WaitForCompletion(120000, &code);
    LONG ev = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&ev, &p1, &p2, 0) == S_OK) {
      if (ev == EC_ERRORABORT && abort_result) *abort_result = static_cast<HRESULT>(p1);
      events->FreeEventParams(ev, p1, p2);
    }
    control->Stop();
    return code;
  }
  Pin* Named(const std::string& name) {
    for (Pin& p : pins)
      if (p.name == name) return &p;
    return nullptr;
  }
  // Lists the demultiplexer's output pins again (after a change of parameters) and connects sinks.
  void ConnectOutputs() {
    for (auto& s : sinks) graph->RemoveFilter(s.get());
    sinks.clear();
    pins.clear();
    DsPtr<IEnumPins> e;
    demux->EnumPins(e.put());
    IPin* p = nullptr;
    while (e && e->Next(1, &p, nullptr) == S_OK) {
      DsPtr<IPin> pin = DsPtr<IPin>::Attach(p);
      PIN_DIRECTION dir;
      pin->QueryDirection(&dir);
      if (dir != PINDIR_OUTPUT) continue;
      HRESULT hr = S_OK;
      auto* sink = new RecordingSinkFilter(&hr);
      sink->NonDelegatingAddRef();
      sinks.emplace_back(static_cast<IBaseFilter*>(sink));
      sink->NonDelegatingRelease();
      graph->AddFilter(sink, nullptr);
      EXPECT_EQ(graph->ConnectDirect(pin.get(), sink->GetPin(0), nullptr), S_OK);
      PIN_INFO info{};
      pin->QueryPinInfo(&info);
      if (info.pFilter) info.pFilter->Release();
      Pin out;
      out.name = win32::utf16_to_utf8(info.achName);
      AM_MEDIA_TYPE mt{};
      pin->ConnectionMediaType(&mt);
      out.type = mt;
      FreeMediaType(mt);
      out.pin = pin;
      out.sink = sink;
      pins.push_back(std::move(out));
    }
  }
};

void SetParam(IBaseFilter* demux, const GUID& id, LONG value) {
  DsPtr<IModuleConfig> config;
  ASSERT_EQ(demux->QueryInterface(IID_IModuleConfig, config.put_void()), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  ASSERT_EQ(config->SetValue(&id, &v), S_OK);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
}

std::unique_ptr<Graph> Build(const std::string& path, bool separate = false, bool external = false) {
  auto g = std::make_unique<Graph>();
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                             g->graph.put_void()),
            S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             g->source.put_void()),
            S_OK);
  DsPtr<IFileSourceFilter> load;
  g->source->QueryInterface(IID_IFileSourceFilter, load.put_void());
  const std::u16string wide = win32::utf8_to_utf16(path);
  EXPECT_EQ(load->Load(wide.c_str(), nullptr), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_MXFSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             g->demux.put_void()),
            S_OK);
  SetParam(g->demux.get(), veltrane::mxfsplitter::MXFDEMUX_SeparateAudioChannels, separate ? 1 : 0);
  SetParam(g->demux.get(), veltrane::mxfsplitter::MXFDEMUX_ParseExternalStreams, external ? 1 : 0);
  g->graph->AddFilter(g->source.get(), u"File Source (Async.)");
  g->graph->AddFilter(g->demux.get(), u"Veltrane MXF Demultiplexer");
  g->graph->QueryInterface(IID_IMediaControl, g->control.put_void());
  g->graph->QueryInterface(IID_IMediaEvent, g->events.put_void());
  IPin* out = FirstPin(g->source.get(), PINDIR_OUTPUT);
  IPin* in = FirstPin(g->demux.get(), PINDIR_INPUT);
  g->connect = g->graph->ConnectDirect(out, in, nullptr);
  out->Release();
  in->Release();
  if (SUCCEEDED(g->connect)) g->ConnectOutputs();
  return g;
}

const WAVEFORMATEXTENSIBLE* Wave(const CMediaType& mt) {
  return mt.cbFormat >= sizeof(WAVEFORMATEX) ? reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mt.pbFormat)
                                             : nullptr;
}

// Width and height of a picture type, whatever its format block.
std::pair<LONG, LONG> PictureSize(const CMediaType& mt) {
  const BITMAPINFOHEADER* b = nullptr;
  if (mt.formattype == FORMAT_VideoInfo)
    b = &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  if (mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video)
    b = &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
  return b ? std::make_pair(b->biWidth, b->biHeight) : std::make_pair(LONG{0}, LONG{0});
}

std::string MakeFile(const char* name) {
  for (const auto& f : mxf_test::Fixtures())
    if (std::string(f.name) == name) return mxf_test::MakeFixture(suite_test::make_temp_dir("mxfg"), f);
  return "";
}

// ---------------------------------------------------------------------------------------------
// ffmpeg's files through the graph

struct Expect {
  const char* fixture;
  std::vector<GUID> subtypes;
};
void PrintTo(const Expect& e, std::ostream* os) { *os << e.fixture; }

class MxfGraphFiles : public MxfGraph, public ::testing::WithParamInterface<Expect> {};

TEST_P(MxfGraphFiles, SamplesEqualFfmpegsPacketsAndDecode) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const Expect& x = GetParam();
  const std::string path = MakeFile(x.fixture);
  ASSERT_FALSE(path.empty());
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  ASSERT_EQ(g->pins.size(), x.subtypes.size());
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  const std::vector<mxf_test::Packet> packets = mxf_test::ProbePackets(path);
  for (size_t i = 0; i < g->pins.size(); ++i) {
    SCOPED_TRACE(g->pins[i].name);
    const Pin& pin = g->pins[i];
    EXPECT_EQ(pin.type.subtype, x.subtypes[i]);
    const auto stream = mxf_test::ProbeStream(path, static_cast<int>(i));
    const std::vector<Record> records = pin.Records();
    if (pin.type.majortype == MEDIATYPE_Video) {
      const auto [w, h] = PictureSize(pin.type);
      EXPECT_EQ(std::to_string(w), stream.at("width"));
      EXPECT_EQ(std::to_string(h), stream.at("height"));
      const std::vector<std::string> md5 = mxf_test::FrameMd5(path);
      ASSERT_EQ(records.size(), md5.size());
      std::vector<long long> pts;
      for (const auto& p : packets)
        if (p.stream == static_cast<int>(i)) pts.push_back(p.pts);
      for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(Md5(records[k].data.data(), records[k].data.size()), md5[k]) << k;
        EXPECT_EQ(records[k].start, pts[k] * 400000) << k;  // display order
        EXPECT_EQ(records[k].stop, records[k].start + 400000) << k;
        EXPECT_TRUE(records[k].sync) << k;
      }
      if (pin.type.subtype == MEDIASUBTYPE_MPEG2_VIDEO ||
          pin.type.subtype == veltrane::mxfsplitter::MEDIASUBTYPE_VeltraneAvc) {
        const auto* v = reinterpret_cast<const MPEG2VIDEOINFO*>(pin.type.pbFormat);
        ASSERT_GT(v->cbSequenceHeader, 4u);
        const auto* seq = reinterpret_cast<const BYTE*>(v->dwSequenceHeader);
        const BYTE mpeg2[] = {0, 0, 1, 0xB3}, avc[] = {0, 0, 0, 1};
        EXPECT_EQ(std::memcmp(seq, pin.type.subtype == MEDIASUBTYPE_MPEG2_VIDEO ? mpeg2 : avc, 4), 0);
        if (pin.type.subtype != MEDIASUBTYPE_MPEG2_VIDEO) EXPECT_EQ(seq[4] & 0x1F, 7);  // the SPS first
      }
      continue;
    }
    const WAVEFORMATEXTENSIBLE* w = Wave(pin.type);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(pin.type.cbFormat, 40u);
    EXPECT_EQ(std::to_string(w->Format.nSamplesPerSec), stream.at("sample_rate"));
    for (const Record& r : records) EXPECT_TRUE(r.sync);
    if (std::string(x.fixture) == "d10") {
      // Eight 24-bit channels: ffmpeg's 16-bit decode in the upper bytes of channels 0 and 1.
      EXPECT_EQ(w->Format.nChannels, 8);
      EXPECT_EQ(w->Format.wBitsPerSample, 24);
      EXPECT_EQ(w->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
      EXPECT_EQ(w->dwChannelMask, 0xFFu);
      const std::string decode = mxf_test::PcmDecode(path, "s16le");
      const std::string mine = pin.Bytes();
      ASSERT_EQ(mine.size(), decode.size() / 4 * 24);
      size_t bad = 0;
      for (size_t s = 0; s < decode.size() / 4; ++s) {
        const char* o = mine.data() + 24 * s;
        for (int c = 0; c < 8; ++c) {
          const char expect0 = 0;
          const char lo = c < 2 ? decode[4 * s + 2 * c] : 0, hi = c < 2 ? decode[4 * s + 2 * c + 1] : 0;
          if (o[3 * c] != expect0 || o[3 * c + 1] != lo || o[3 * c + 2] != hi) ++bad;
        }
      }
      EXPECT_EQ(bad, 0u);
      continue;
    }
    EXPECT_EQ(std::to_string(w->Format.nChannels), stream.at("channels"));
    EXPECT_EQ(std::to_string(w->Format.wBitsPerSample), stream.at("bits_per_sample"));
    if (w->Format.wBitsPerSample == 24 && w->Format.nChannels == 4) {
      EXPECT_EQ(w->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
      EXPECT_EQ(w->dwChannelMask, 0xFu);
    }
    const std::string decode = mxf_test::PcmDecode(path, w->Format.wBitsPerSample == 24 ? "s24le" : "s16le");
    EXPECT_TRUE(pin.Bytes() == decode) << pin.Bytes().size() << " vs " << decode.size();
    for (size_t k = 0; k < records.size(); ++k)
      EXPECT_EQ(records[k].start, static_cast<REFERENCE_TIME>(k) * 400000);
  }
}

const GUID kPcm = MEDIASUBTYPE_PCM;
INSTANTIATE_TEST_SUITE_P(Files, MxfGraphFiles,
                         ::testing::Values(Expect{"mpeg2", {MEDIASUBTYPE_MPEG2_VIDEO, kPcm}},
                                           Expect{"dv", {FourCCGuid('d', 'v', 's', 'd'), kPcm}},
                                           Expect{"dv_atom", {FourCCGuid('d', 'v', 's', 'd')}},
                                           Expect{"avc",
                                                  {veltrane::mxfsplitter::MEDIASUBTYPE_VeltraneAvc, kPcm}},
                                           Expect{"j2k", {FourCCGuid('M', 'J', '2', 'C')}},
                                           Expect{"dnxhd", {FourCCGuid('W', 'V', 'C', '3')}},
                                           Expect{"d10", {MEDIASUBTYPE_MPEG2_VIDEO, kPcm}},
                                           Expect{"long", {MEDIASUBTYPE_MPEG2_VIDEO, kPcm}}),
                         [](const auto& info) { return std::string(info.param.fixture); });

}  // namespace
