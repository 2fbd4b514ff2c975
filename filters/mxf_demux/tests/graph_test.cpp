// The MXF demultiplexer in a media graph: File Source (Async.) -> demultiplexer -> recording sinks,
// checked against ffmpeg and ffprobe on files ffmpeg writes, and on files the KLV builder writes
// (sound only, OP-Atom essence in sibling files, damaged indexes). Seeking in time and frames, a
// growing file, channel splitting, parameters and registration; mxf_demux_run on the same path.
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>
#include <win32/registry.h>
#include <win32/strings.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "mxf_builder.h"
#include "mxf_fixtures.h"
#include "mxf_splitter.h"
#include "stand_in_reader.h"
#include "testfilters.h"

using namespace dshow_test;
using veltrane::mxfsplitter::CLSID_MXFSplitter;

namespace {

// Each `snprintf` writes two lower-case hex digits and a terminator that the next pass overwrites,
// so `hex` needs 33 bytes for the 16 digest bytes. The string returned holds the 32 digits without
// the terminator and is compared directly with the sums from `FrameMd5`.
std::string Md5(const BYTE* p, size_t n) {
  uint8_t d[16];
  av_md5_sum(d, p, static_cast<int>(n));
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

// The tests that take their expected values from these programs skip themselves when either one is
// missing. Tests on builder files alone do not ask.
bool HaveTools() { return suite_test::have_program("ffmpeg") && suite_test::have_program("ffprobe"); }

// Shared by the tests below, directly or through `MxfGraphFiles`. COM and the module registrations
// belong to the process, so they are set up once per suite and not per test; the
// `CoCreateInstance` calls in `BuildOver` and `Build` depend on them.
class MxfGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/mxf_demux.so"));
  }
};

// Ties an output pin of the demultiplexer to the sink that records it. `Graph::ConnectOutputs`
// fills these in the order the pins are enumerated, and the tests rely on that order when they use
// an index instead of `Named`.
struct Pin {
  std::string name;
  CMediaType type;
  ComPtr<IPin> pin;
  // Borrowed: the reference that keeps the sink alive is in `Graph::sinks`. After `ConnectOutputs`
  // runs again, an older copy of this pointer must not be used.
  RecordingSinkFilter* sink = nullptr;
  std::vector<Record> Records() const { return sink->Records(); }
  // Joins the samples in order of arrival, so the result does not show where one sample ended and
  // the next began. Tests that care about unit boundaries compare `Records` instead.
  std::string Bytes() const {
    std::string all;
    for (const Record& r : sink->Records())
      all.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    return all;
  }
};

// Owns a whole test graph. `Build` or `BuildOver` makes it and leaves the connection result in
// `connect`; when that succeeded, `ConnectOutputs` has already filled `pins` and `sinks`, and
// `Play` can be called repeatedly, with seeks or parameter changes between runs.
struct Graph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> source, demux;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  std::vector<Pin> pins;
  std::vector<ComPtr<IBaseFilter>> sinks;
  HRESULT connect = E_FAIL;

  // The graph is stopped first, so that no streaming is under way while its filters are taken out.
  // The sinks then go before the demultiplexer and the source, from the downstream end up.
  ~Graph() {
    if (control) control->Stop();
    for (auto& s : sinks) graph->RemoveFilter(s.get());
    if (demux) graph->RemoveFilter(demux.get());
    if (source) graph->RemoveFilter(source.get());
  }
  // Hands the caller a reference of its own, which the tests put into a `ComPtr` with `Attach`.
  // With no output pin, `at(0)` throws; when the pin lacks the interface, the result is null.
  IMediaSeeking* Seeking() {
    IMediaSeeking* ms = nullptr;
    pins.at(0).pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&ms));
    return ms;
  }
  // Runs to the end; the completion code (EC_COMPLETE, EC_ERRORABORT) and, for an abort, its result.
  LONG Play(HRESULT* abort_result = nullptr) {
    // Records of an earlier run are dropped here, so the counts and indexes a test sees after
    // `Play` belong to this run alone. A test that starts the graph with `Run` itself has to
    // separate the runs in another way.
    for (Pin& p : pins) p.sink->Clear();
    EXPECT_EQ(control->Run(), S_OK);
    LONG code = 0;
    // Waits at most two minutes. If nothing completes by then, the code is neither EC_COMPLETE nor
    // EC_ERRORABORT, and the caller's comparison fails instead of the test hanging.
    events->WaitForCompletion(120000, &code);
    LONG ev = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // The zero timeout drains what is queued without waiting. EC_ERRORABORT carries the failing
    // HRESULT in its first parameter, which is where `abort_result` comes from; every event
    // fetched has its parameters freed.
    while (events->GetEvent(&ev, &p1, &p2, 0) == S_OK) {
      if (ev == EC_ERRORABORT && abort_result) *abort_result = static_cast<HRESULT>(p1);
      events->FreeEventParams(ev, p1, p2);
    }
    control->Stop();
    return code;
  }
  // The pointer leads into `pins`, so it holds only until `ConnectOutputs` rebuilds that vector.
  // Null means that no pin has exactly this name.
  Pin* Named(const std::string& name) {
    for (Pin& p : pins)
      if (p.name == name) return &p;
    return nullptr;
  }
  // Lists the demultiplexer's output pins again (after a change of parameters) and connects sinks.
  void ConnectOutputs() {
    // Removing a filter from the graph also breaks its connections, which frees the
    // demultiplexer's pins for new sinks. It has to happen before `sinks` lets go of the
    // references, and `pins` is cleared with it because its entries point at the same sinks.
    for (auto& s : sinks) graph->RemoveFilter(s.get());
    sinks.clear();
    pins.clear();
    ComPtr<IEnumPins> e;
    demux->EnumPins(e.put());
    IPin* p = nullptr;
    while (e && e->Next(1, &p, nullptr) == S_OK) {
      // `Next` returns a pin that already carries a reference for the caller. `Attach` takes it
      // over without adding another, so the early `continue` for an input pin leaks nothing.
      ComPtr<IPin> pin = ComPtr<IPin>::Attach(p);
      PIN_DIRECTION dir;
      pin->QueryDirection(&dir);
      if (dir != PINDIR_OUTPUT) continue;
      HRESULT hr = S_OK;
      auto* sink = new RecordingSinkFilter(&hr);
      // A new filter object starts with a count of zero. The temporary reference keeps it alive
      // until `sinks` holds its own; after the release below, that one and those of the graph
      // decide its lifetime.
      sink->NonDelegatingAddRef();
      sinks.emplace_back(static_cast<IBaseFilter*>(sink));
      sink->NonDelegatingRelease();
      graph->AddFilter(sink, nullptr);
      EXPECT_EQ(graph->ConnectDirect(pin.get(), sink->GetPin(0), nullptr), S_OK);
      PIN_INFO info{};
      pin->QueryPinInfo(&info);
      // `QueryPinInfo` returns the owning filter with a reference added. Only the name is wanted,
      // so the reference is given back at once.
      if (info.pFilter) info.pFilter->Release();
      Pin out;
      out.name = win32::utf16_to_utf8(info.achName);
      // `ConnectionMediaType` allocates a format block for the caller. The assignment to the
      // `CMediaType` makes a copy of its own, so the local one is freed and `out.type` stays valid
      // for as long as the entry does.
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

// Setting and committing are two steps, and the tests look for the effect only after the commit.
// The assertions leave just this function, so after a failure the calling test goes on with its
// next line.
void SetParam(IBaseFilter* demux, const GUID& id, LONG value) {
  ComPtr<IModuleConfig> config;
  ASSERT_EQ(demux->QueryInterface(IID_IModuleConfig, config.put_void()), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  ASSERT_EQ(config->SetValue(&id, &v), S_OK);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
}

// A graph of the given source, the demultiplexer and recording sinks.
std::unique_ptr<Graph> BuildOver(IBaseFilter* source, bool separate = false, bool external = false) {
  auto g = std::make_unique<Graph>();
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                             g->graph.put_void()),
            S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_MXFSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             g->demux.put_void()),
            S_OK);
  // Both parameters are set explicitly and before the connection, because they decide which output
  // pins exist and `ConnectOutputs` lists those right after connecting. It also keeps a value
  // stored by an earlier filter object from changing a test.
  SetParam(g->demux.get(), veltrane::mxfsplitter::MXFDEMUX_SeparateAudioChannels, separate ? 1 : 0);
  SetParam(g->demux.get(), veltrane::mxfsplitter::MXFDEMUX_ParseExternalStreams, external ? 1 : 0);
  g->source = source;
  g->graph->AddFilter(source, u"File Source (Async.)");
  g->graph->AddFilter(g->demux.get(), u"Veltrane MXF Demultiplexer");
  g->graph->QueryInterface(IID_IMediaControl, g->control.put_void());
  g->graph->QueryInterface(IID_IMediaEvent, g->events.put_void());
  // `FirstPin` gives out a referenced pin, so both are released once the connection attempt is
  // over, whether it succeeded or not.
  IPin* out = FirstPin(source, PINDIR_OUTPUT);
  IPin* in = FirstPin(g->demux.get(), PINDIR_INPUT);
  g->connect = g->graph->ConnectDirect(out, in, nullptr);
  out->Release();
  in->Release();
  // A refused connection is not a failure here. The caller gets a graph with empty `pins` and
  // reads the reason from `connect`, as the tests of damaged files do.
  if (SUCCEEDED(g->connect)) g->ConnectOutputs();
  return g;
}

// The same over the file source reading `path`.
std::unique_ptr<Graph> Build(const std::string& path, bool separate = false, bool external = false) {
  ComPtr<IBaseFilter> source;
  EXPECT_EQ(
      CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, source.put_void()),
      S_OK);
  ComPtr<IFileSourceFilter> load;
  source->QueryInterface(IID_IFileSourceFilter, load.put_void());
  // The converted path is kept in a variable so that the pointer passed to `Load` stays valid for
  // the whole call.
  const std::u16string wide = win32::utf8_to_utf16(path);
  EXPECT_EQ(load->Load(wide.c_str(), nullptr), S_OK);
  // The local reference to the source ends with this function. The `Graph` took its own in
  // `BuildOver`, which is what keeps the source alive afterwards.
  return BuildOver(source.get(), separate, external);
}

// A block only as long as WAVEFORMATEX is accepted too, and then only `Format` may be read through
// the result. `dwChannelMask` lies beyond it and needs the full 40 bytes. Null means the type has
// no usable sound format.
const WAVEFORMATEXTENSIBLE* Wave(const CMediaType& mt) {
  return mt.cbFormat >= sizeof(WAVEFORMATEX) ? reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mt.pbFormat)
                                             : nullptr;
}

// Width and height of a picture type, whatever its format block.
std::pair<LONG, LONG> PictureSize(const CMediaType& mt) {
  // Stays null for a format block of another kind. The size then comes out as 0 by 0, which fails
  // the comparison with ffprobe without reading a wrong structure.
  const BITMAPINFOHEADER* b = nullptr;
  if (mt.formattype == FORMAT_VideoInfo)
    b = &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  // MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2, so one cast finds the bitmap header in both
  // kinds of block.
  if (mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video)
    b = &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
  return b ? std::make_pair(b->biWidth, b->biHeight) : std::make_pair(LONG{0}, LONG{0});
}

// The fixture is generated anew in a temporary directory, so a test may change or extend its file
// without touching another's. An unknown name gives an empty path, which the callers assert
// against before they build a graph.
std::string MakeFile(const char* name) {
  for (const auto& f : mxf_test::Fixtures())
    if (std::string(f.name) == name) return mxf_test::MakeFixture(suite_test::make_temp_dir("mxfg"), f);
  return "";
}

// The video packets of a file (its first stream) as ffprobe lists them.
std::vector<mxf_test::Packet> VideoPackets(const std::string& path) {
  // The order stays that of storage in the file, which differs from display order where there are
  // B pictures. An index into this list is therefore also an index into the `FrameMd5` sums and
  // into the samples of an undisturbed run.
  std::vector<mxf_test::Packet> video;
  for (const auto& p : mxf_test::ProbePackets(path))
    if (p.stream == 0) video.push_back(p);
  return video;
}

// ---------------------------------------------------------------------------------------------
// ffmpeg's files through the graph

struct Expect {
  const char* fixture;
  // One entry for each output pin, in pin order. The length is thus also the number of pins the
  // fixture must produce.
  std::vector<GUID> subtypes;
};
// googletest finds this overload by its name and arguments and uses it to show the parameter.
// Without it the messages would contain a dump of the structure's bytes.
void PrintTo(const Expect& e, std::ostream* os) { *os << e.fixture; }

// Joins the common suite setup with a fixture name per test instance, so the comparison with
// ffmpeg is written once for all the formats.
class MxfGraphFiles : public MxfGraph, public ::testing::WithParamInterface<Expect> {};

TEST_P(MxfGraphFiles, SamplesEqualFfmpegsPacketsAndDecode) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const Expect& x = GetParam();
  const std::string path = MakeFile(x.fixture);
  ASSERT_FALSE(path.empty());
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  // An assertion and not an expectation, because the loop below uses the pin's index for
  // `x.subtypes` as well.
  ASSERT_EQ(g->pins.size(), x.subtypes.size());
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  const std::vector<mxf_test::Packet> packets = mxf_test::ProbePackets(path);
  for (size_t i = 0; i < g->pins.size(); ++i) {
    SCOPED_TRACE(g->pins[i].name);
    const Pin& pin = g->pins[i];
    EXPECT_EQ(pin.type.subtype, x.subtypes[i]);
    // Pin `i` is compared with ffprobe's stream `i`, so the demultiplexer has to list its pins in
    // ffmpeg's stream order.
    const auto stream = mxf_test::ProbeStream(path, static_cast<int>(i));
    const std::vector<Record> records = pin.Records();
    if (pin.type.majortype == MEDIATYPE_Video) {
      const auto [w, h] = PictureSize(pin.type);
      EXPECT_EQ(std::to_string(w), stream.at("width"));
      EXPECT_EQ(std::to_string(h), stream.at("height"));
      const std::vector<std::string> md5 = mxf_test::FrameMd5(path);
      // Equal counts are required before anything is indexed. The sums and `pts` are both in
      // stored order, the order in which the samples arrive.
      ASSERT_EQ(records.size(), md5.size());
      std::vector<long long> pts;
      for (const auto& p : packets)
        if (p.stream == static_cast<int>(i)) pts.push_back(p.pts);
      for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(Md5(records[k].data.data(), records[k].data.size()), md5[k]) << k;
        // Reference times count 100 ns, and at 25 pictures a second one lasts 400000 of them. A
        // picture with pts 3 must start at 1200000 and stop at 1600000. With B pictures the starts
        // do not simply rise from sample to sample.
        EXPECT_EQ(records[k].start, pts[k] * 400000) << k;  // display order
        EXPECT_EQ(records[k].stop, records[k].start + 400000) << k;
        // Checked on each picture sample, whatever ffprobe says about it being a key frame.
        EXPECT_TRUE(records[k].sync) << k;
      }
      if (pin.type.subtype == MEDIASUBTYPE_MPEG2_VIDEO || pin.type.subtype == MEDIASUBTYPE_VeltraneAvc) {
        const auto* v = reinterpret_cast<const MPEG2VIDEOINFO*>(pin.type.pbFormat);
        // More than four bytes must be there, since the checks below read a four-byte start code
        // and then `seq[4]`.
        ASSERT_GT(v->cbSequenceHeader, 4u);
        const auto* seq = reinterpret_cast<const BYTE*>(v->dwSequenceHeader);
        // The header has to begin with the MPEG-2 sequence header code, or for AVC with a plain
        // four-byte start code before the first NAL unit. The low five bits of the byte after that
        // give the NAL type: 0x67 & 0x1F is 7, a sequence parameter set.
        const BYTE mpeg2[] = {0, 0, 1, 0xB3}, avc[] = {0, 0, 0, 1};
        EXPECT_EQ(std::memcmp(seq, pin.type.subtype == MEDIASUBTYPE_MPEG2_VIDEO ? mpeg2 : avc, 4), 0);
        if (pin.type.subtype != MEDIASUBTYPE_MPEG2_VIDEO) {
          EXPECT_EQ(seq[4] & 0x1F, 7);  // the SPS first
        }
      }
      continue;
    }
    const WAVEFORMATEXTENSIBLE* w = Wave(pin.type);
    ASSERT_NE(w, nullptr);
    // The block has the full extensible size even where the tag is plain PCM, so reading
    // `dwChannelMask` further down stays inside it.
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
      // A stereo sample of ffmpeg's decode takes 4 bytes (2 channels of 2 bytes), and the same
      // sample on the pin takes 24 (8 channels of 3 bytes). A decode of 7680 bytes holds 1920
      // samples and calls for 46080 bytes here.
      ASSERT_EQ(mine.size(), decode.size() / 4 * 24);
      size_t bad = 0;
      for (size_t s = 0; s < decode.size() / 4; ++s) {
        const char* o = mine.data() + 24 * s;
        // A 16-bit value is moved up into the 24-bit one: 0x1234 arrives as the bytes 00 34 12.
        // Channels 2 to 7 have no counterpart in the decode and must be silent.
        for (int c = 0; c < 8; ++c) {
          const char expect0 = 0;
          const char lo = c < 2 ? decode[4 * s + 2 * c] : 0, hi = c < 2 ? decode[4 * s + 2 * c + 1] : 0;
          if (o[3 * c] != expect0 || o[3 * c + 1] != lo || o[3 * c + 2] != hi) ++bad;
        }
      }
      // Mismatches are counted and reported once. An expectation per value could print many
      // thousands of lines for a single shifted byte.
      EXPECT_EQ(bad, 0u);
      continue;
    }
    EXPECT_EQ(std::to_string(w->Format.nChannels), stream.at("channels"));
    EXPECT_EQ(std::to_string(w->Format.wBitsPerSample), stream.at("bits_per_sample"));
    if (w->Format.wBitsPerSample == 24 && w->Format.nChannels == 4) {
      EXPECT_EQ(w->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
      EXPECT_EQ(w->dwChannelMask, 0xFu);
    }
    // The decode is asked for in the pin's own sample width, so both sides have the same layout
    // and can be compared byte for byte.
    const std::string decode = mxf_test::PcmDecode(path, w->Format.wBitsPerSample == 24 ? "s24le" : "s16le");
    // Compared inside `EXPECT_TRUE` so that a failure prints the two lengths and not the whole
    // sound data.
    EXPECT_TRUE(pin.Bytes() == decode) << pin.Bytes().size() << " vs " << decode.size();
    for (size_t k = 0; k < records.size(); ++k)
      EXPECT_EQ(records[k].start, static_cast<REFERENCE_TIME>(k) * 400000);
  }
}

// Each name must match an entry of `mxf_test::Fixtures()`, or `MakeFile` returns an empty path and
// the test fails. The name also ends the test's own name, where googletest allows only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, MxfGraphFiles,
                         ::testing::Values(Expect{"mpeg2", {MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_PCM}},
                                           Expect{"dv", {MEDIASUBTYPE_dvsd, MEDIASUBTYPE_PCM}},
                                           Expect{"dv_atom", {MEDIASUBTYPE_dvsd}},
                                           Expect{"avc", {MEDIASUBTYPE_VeltraneAvc, MEDIASUBTYPE_PCM}},
                                           Expect{"j2k", {MEDIASUBTYPE_MJ2C}},
                                           Expect{"dnxhd", {MEDIASUBTYPE_WVC3}},
                                           Expect{"d10", {MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_PCM}},
                                           Expect{"long", {MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_PCM}}),
                         [](const auto& info) { return std::string(info.param.fixture); });

// ---------------------------------------------------------------------------------------------
// Channels, seeking, a growing file, state cycles

TEST_F(MxfGraph, SeparateAudioChannelsSplitsTheSoundPinAndMergesItBack) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string path = MakeFile("long");
  ASSERT_FALSE(path.empty());
  const std::string decode = mxf_test::PcmDecode(path, "s24le");
  auto g = Build(path, true);
  ASSERT_EQ(g->connect, S_OK);
  // One picture pin and one pin for each of the four sound channels.
  ASSERT_EQ(g->pins.size(), 5u);
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  for (int c = 0; c < 4; ++c) {
    Pin* pin = g->Named("PCM Audio ID3 ch" + std::to_string(c));
    ASSERT_NE(pin, nullptr) << c;
    const WAVEFORMATEXTENSIBLE* w = Wave(pin->type);
    EXPECT_EQ(w->Format.nChannels, 1);
    EXPECT_EQ(w->Format.wBitsPerSample, 24);
    EXPECT_EQ(w->Format.wFormatTag, WAVE_FORMAT_PCM);
    std::string channel;
    // A sample of four 24-bit channels takes 12 bytes, with channel `c` at offset 3 * c: channel 2
    // is bytes 6 to 8 of each group. The loop condition leaves out an incomplete group at the end
    // of the decode.
    for (size_t s = 0; s + 12 <= decode.size(); s += 12) channel.append(decode, s + 3 * c, 3);
    EXPECT_TRUE(pin->Bytes() == channel) << c;
  }
  // Merged again: one pin with the track's name and all four channels.
  SetParam(g->demux.get(), veltrane::mxfsplitter::MXFDEMUX_SeparateAudioChannels, 0);
  // The change of parameter replaces the output pins, so the old sinks go and the new pins are
  // connected. The `Pin` pointers from the loop above end here. `Play` has left the graph stopped,
  // which a change of connections needs.
  g->ConnectOutputs();
  ASSERT_EQ(g->pins.size(), 2u);
  Pin* merged = g->Named("PCM Audio ID3");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(Wave(merged->type)->Format.nChannels, 4);
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  EXPECT_TRUE(merged->Bytes() == decode);
}

// The stored position of the last key frame whose presentation is not after `frames`.
size_t KeyFrameFor(const std::vector<mxf_test::Packet>& video, long long frames) {
  size_t best = 0;
  long long best_pts = -1;
  // All packets are looked at, because presentation times do not rise steadily in stored order.
  // With key frames at 0, 12 and 24, a target of 13 selects the one at 12. Starting from -1 lets a
  // key frame at 0 win, and position 0 is the answer when none qualifies.
  for (size_t k = 0; k < video.size(); ++k)
    if (video[k].key && video[k].pts <= frames && video[k].pts > best_pts) {
      best = k;
      best_pts = video[k].pts;
    }
  return best;
}

TEST_F(MxfGraph, ASeekStartsAtTheLastKeyFrameNotAfterItsTarget) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string path = MakeFile("long");
  ASSERT_FALSE(path.empty());
  const std::vector<mxf_test::Packet> video = VideoPackets(path);
  const std::vector<std::string> md5 = mxf_test::FrameMd5(path);
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  ComPtr<IMediaSeeking> ms = ComPtr<IMediaSeeking>::Attach(g->Seeking());
  ASSERT_TRUE(ms);
  // The targets take in the very start, places between key frames and one close to the end. Every
  // seek is made on the stopped graph, and the whole rest of the file is then played.
  for (double t : {0.0, 0.5, 3.3, 5.0, 10.6, 11.9}) {
    SCOPED_TRACE(t);
    LONGLONG at = static_cast<LONGLONG>(t * 10000000);
    ASSERT_EQ(ms->SetPositions(&at, AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame, nullptr,
                               AM_SEEKING_NoPositioning),
              S_OK);
    ASSERT_EQ(g->Play(), EC_COMPLETE);
    const std::vector<Record> r = g->pins[0].Records();
    ASSERT_FALSE(r.empty());
    // Seconds become frames at 25 a second, with halves rounded away from zero: 0.5 s is 12.5
    // frames and counts as 13. The expected start is the last key frame shown at or before that
    // frame.
    const size_t k = KeyFrameFor(video, std::llround(t * 25));
    EXPECT_EQ(Md5(r[0].data.data(), r[0].data.size()), md5[k]);
    EXPECT_TRUE(r[0].discontinuity);
    // Everything stored from the key frame on must arrive, including pictures shown before the
    // target. Nothing between the key frame and the target is left out.
    EXPECT_EQ(r.size(), video.size() - k);
    const std::vector<std::string> log = g->pins[0].sink->Log();
    const auto first = std::find(log.begin(), log.end(), "sample");
    // The search ends at the first sample, so getting `first` back means that no segment was
    // announced ahead of it. A sink needs the segment first in order to place the sample times.
    EXPECT_NE(std::find(log.begin(), first, "segment"), first);
  }
}

TEST_F(MxfGraph, FramesAreATimeFormatOfTheSeekingInterface) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  // Four seconds at 25 pictures a second make 100 frames, so durations and positions convert by
  // easy numbers: 40000000 units of media time, and 400000 for each frame.
  mxf_test::Fixture hundred{"hundred", "-t 4 -s 64x48 -c:v mpeg2video -g 12 -bf 2 -f mxf", false};
  const std::string path = mxf_test::MakeFixture(suite_test::make_temp_dir("mxfg"), hundred);
  ASSERT_FALSE(path.empty());
  std::vector<mxf_test::Packet> video = mxf_test::ProbePackets(path);
  const std::vector<std::string> md5 = mxf_test::FrameMd5(path);
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  ComPtr<IMediaSeeking> ms = ComPtr<IMediaSeeking>::Attach(g->Seeking());
  LONGLONG d = 0;
  ASSERT_EQ(ms->GetDuration(&d), S_OK);
  EXPECT_EQ(d, 40000000);
  EXPECT_EQ(ms->IsFormatSupported(&TIME_FORMAT_BYTE), S_FALSE);
  EXPECT_EQ(ms->SetTimeFormat(&TIME_FORMAT_BYTE), E_INVALIDARG);
  ASSERT_EQ(ms->SetTimeFormat(&TIME_FORMAT_FRAME), S_OK);
  ASSERT_EQ(ms->GetDuration(&d), S_OK);
  EXPECT_EQ(d, 100);
  LONGLONG media = 0;
  // A null source format stands for the current one, which is frames since the call above. Frame
  // 50 is 50 * 400000 = 20000000, or two seconds.
  EXPECT_EQ(ms->ConvertTimeFormat(&media, &TIME_FORMAT_MEDIA_TIME, 50, nullptr), S_OK);
  EXPECT_EQ(media, 20000000);
  // Read as a frame number and not as a time, because the time format is still TIME_FORMAT_FRAME.
  LONGLONG at = 50;
  ASSERT_EQ(ms->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  const std::vector<Record> r = g->pins[0].Records();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(Md5(r[0].data.data(), r[0].data.size()), md5[KeyFrameFor(video, 50)]);
  LONGLONG cur = 0;
  EXPECT_EQ(ms->GetCurrentPosition(&cur), S_OK);
  EXPECT_EQ(cur, 0);
  // Back in media time: a relative step of -1 s from 5 s lands on 4 s.
  ASSERT_EQ(ms->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  at = 30000000;
  ms->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  at = -10000000;
  ASSERT_EQ(ms->SetPositions(&at, AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime, nullptr,
                             AM_SEEKING_NoPositioning),
            S_OK);
  // AM_SEEKING_ReturnTime writes the resulting position back into `at`, replacing the offset. The
  // position was set to 30000000 before the step, and 30000000 - 10000000 gives 20000000.
  EXPECT_EQ(at, 20000000);
  // Past the end: refused, nothing moves.
  at = 50000000;
  EXPECT_EQ(ms->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            E_INVALIDARG);
  // A rate of 0 is accepted without an error, yet the rate read back remains 1.0.
  EXPECT_EQ(ms->SetRate(0), S_OK);
  double rate = 0;
  ms->GetRate(&rate);
  EXPECT_EQ(rate, 1.0);
  // Every pin hands out the same seeking object.
  ComPtr<IMediaSeeking> again = ComPtr<IMediaSeeking>::Attach(g->Seeking());
  EXPECT_EQ(again.get(), ms.get());
}

TEST_F(MxfGraph, AGrowingFileIsReadToItsNewEndAfterASeek) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string full = MakeFile("long");
  ASSERT_FALSE(full.empty());
  const std::string bytes = mxf_test::ReadAll(full);
  const std::vector<mxf_test::Packet> video = VideoPackets(full);
  // The first part ends where a picture element starts.
  const long long cut = video[120].pos;
  const std::string path = suite_test::make_temp_dir("grow") + "/growing.mxf";
  // Only the bytes before the cut are written, so the file lacks all that follows, its end
  // included. The first run must nevertheless complete normally with the pictures it can find.
  ASSERT_TRUE(mxf_test::WriteFile(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)));
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  size_t before = 0;
  // Counted by file position and not taken as 120, so the expectation holds whatever the order of
  // the packets in the list.
  for (const auto& p : video) before += p.pos < cut ? 1 : 0;
  EXPECT_EQ(g->pins[0].Records().size(), before);
  {
    // Appended to the same file while the graph stays connected to it. The stream is closed before
    // the seek, so that all the new bytes have left the C library's buffer by the time the
    // demultiplexer reads on.
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data() + cut, 1, bytes.size() - static_cast<size_t>(cut), f);
    std::fclose(f);
  }
  ComPtr<IMediaSeeking> ms = ComPtr<IMediaSeeking>::Attach(g->Seeking());
  LONGLONG zero = 0;
  ASSERT_EQ(ms->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  const std::vector<std::string> md5 = mxf_test::FrameMd5(full);
  const std::vector<Record> r = g->pins[0].Records();
  // The second run has to deliver the pictures of both parts. The sum of the last one, which lies
  // in the appended bytes, shows that the end was not taken from the length seen at connection.
  ASSERT_EQ(r.size(), video.size());
  EXPECT_EQ(Md5(r.back().data.data(), r.back().data.size()), md5.back());
}

TEST_F(MxfGraph, PauseSeekStopCyclesLeaveTheFilterWhole) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string path = MakeFile("mpeg2");
  ASSERT_FALSE(path.empty());
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  ComPtr<IMediaSeeking> ms = ComPtr<IMediaSeeking>::Attach(g->Seeking());
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(g->control->Pause(), S_OK);
    // The targets go through 0 to 0.9 s in steps of a tenth: pass 13 seeks to 3000000, which is
    // 0.3 s. All of them lie inside the file, which lasts 25 frames.
    LONGLONG at = (i % 10) * 1000000;
    ASSERT_EQ(ms->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(g->control->Stop(), S_OK);
  }
  LONGLONG zero = 0;
  ms->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  // After the 50 cycles a full run from the start must still give each pin its 25 units. A reader
  // left running or a flush left open by one of the cycles would show here.
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  EXPECT_EQ(g->pins[0].Records().size(), 25u);
  EXPECT_EQ(g->pins[1].Records().size(), 25u);
}

// Seeks that arrive while the reader is mid-file: after the flush the pin goes on from the key
// frame of each target, every unit from there once, in order, whatever the reader was doing.
TEST_F(MxfGraph, ASeekWhileRunningGoesOnFromTheKeyFrameOfItsTarget) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string path = MakeFile("long");
  ASSERT_FALSE(path.empty());
  const std::vector<mxf_test::Packet> video = VideoPackets(path);
  const std::vector<std::string> md5 = mxf_test::FrameMd5(path);
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  ComPtr<IMediaSeeking> ms = ComPtr<IMediaSeeking>::Attach(g->Seeking());
  RecordingSinkFilter* sink = g->pins[0].sink;
  // Slow delivery keeps the reader busy when the seek comes.
  for (Pin& p : g->pins) p.sink->receive_delay_ms = 2;
  ASSERT_EQ(g->control->Run(), S_OK);
  // The number of records at the last look. Waiting for five more before each seek makes sure that
  // the run in progress is really delivering when the seek interrupts it.
  size_t seen = 0;
  for (double t : {8.0, 1.0, 10.6, 0.0}) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(sink->WaitForRecords(seen + 5)) << "no units before the seek";
    LONGLONG at = static_cast<LONGLONG>(t * 10000000);
    ASSERT_EQ(ms->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    // The flush came within the call: what the log holds before its end belongs to the old run.
    const std::vector<std::string> log = sink->Log();
    // The search runs from the back, so it finds the latest flush, and going on from there to
    // `rend()` covers all that came earlier. The samples counted in that range give the index of
    // the first record of the new run.
    const auto flushed = std::find(log.rbegin(), log.rend(), "end-flush");
    ASSERT_NE(flushed, log.rend()) << "the seek flushed nothing";
    const size_t before = static_cast<size_t>(std::count(flushed, log.rend(), "sample"));
    // An earlier run may have reached its end before it was flushed, so the last wait asks for one
    // end of stream more than the log held at the flush.
    const int eos_before = static_cast<int>(std::count(flushed, log.rend(), "eos"));
    const size_t k = KeyFrameFor(video, std::llround(t * 25));
    if (t != 0.0) {
      // Only part of the file: the next seek comes while this run still reads.
      ASSERT_TRUE(sink->WaitForRecords(before + 5));
      const std::vector<Record> r = sink->Records();
      EXPECT_EQ(Md5(r[before].data.data(), r[before].data.size()), md5[k]);
      EXPECT_TRUE(r[before].discontinuity);
      // Record `before` corresponds to stored picture `k`, and both go on together. With `before`
      // at 40 and `k` at 200, record 42 must be picture 202. A unit lost, repeated or left over
      // from the old run breaks the match.
      for (size_t i = before; i < before + 5; ++i)
        EXPECT_EQ(Md5(r[i].data.data(), r[i].data.size()), md5[k + i - before]) << i;
      seen = r.size();
      continue;
    }
    // The last one runs to the end.
    for (Pin& p : g->pins) p.sink->receive_delay_ms = 0;
    ASSERT_TRUE(sink->WaitForEndOfStream(eos_before + 1, std::chrono::seconds(60)));
    const std::vector<Record> r = sink->Records();
    // The records are never cleared in this test, so the part belonging to the last run is what
    // remains after subtracting `before`.
    ASSERT_EQ(r.size() - before, video.size() - k);
    for (size_t i = before; i < r.size(); ++i)
      EXPECT_EQ(Md5(r[i].data.data(), r[i].data.size()), md5[k + i - before]) << i;
    EXPECT_TRUE(r[before].discontinuity);
  }
  g->control->Stop();
}

// ---------------------------------------------------------------------------------------------
// Damaged files and files of the builder

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The content repeats exactly from run to run. `i * 31` alone would repeat every 256 bytes, and
  // adding `i >> 8` shifts each such block by one, so data moved by a whole block is noticed. The
  // seed sets the first byte: 7 for seed 1, 14 for seed 2.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return v;
}

TEST_F(MxfGraph, DamagedFilesAbortWithEveryUnitBeforeTheFaultIntact) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string good = MakeFile("mpeg2");
  ASSERT_FALSE(good.empty());
  const std::string dir = suite_test::make_temp_dir("bad");
  const std::string bytes = mxf_test::ReadAll(good);
  const std::vector<mxf_test::Packet> packets = mxf_test::ProbePackets(good);
  const std::vector<std::string> md5 = mxf_test::FrameMd5(good);
  auto write = [&](const std::string& name, const std::string& content) {
    const std::string p = dir + "/" + name;
    mxf_test::WriteFile(p, std::vector<uint8_t>(content.begin(), content.end()));
    return p;
  };
  // Refused at connection: no output pin.
  mxf_test::FileSpec empty;
  // The material package gets its identifier but no tracks are added, so the file is well-formed
  // MXF with nothing to offer, unlike the text file beside it.
  empty.material_uid = mxf_test::MakeUmid(4, 0);
  const std::string no_tracks = dir + "/no_tracks.mxf";
  mxf_test::WriteFile(no_tracks, mxf_test::BuildFile(empty));
  for (const std::string& p : {write("text.mxf", std::string(3000, 't')), no_tracks}) {
    auto g = Build(p);
    EXPECT_TRUE(FAILED(g->connect)) << p;
    EXPECT_TRUE(g->pins.empty());
    IPin* out = FirstPin(g->demux.get(), PINDIR_OUTPUT);
    EXPECT_EQ(out, nullptr);
    if (out) out->Release();
  }
  // Six whole packets stay in front of the oversized element. Picture and sound alternate, so
  // three of them are pictures, the number given for the case below.
  std::string huge = bytes.substr(0, static_cast<size_t>(packets[6].pos));
  const uint8_t key[16] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01,
                           0x0D, 0x01, 0x03, 0x01, 0x15, 0x01, 0x05, 0x00};
  // A BER length in the long form: 0x88 announces eight length bytes, and 0x40 followed by seven
  // zeros is 2^62. Only 64 bytes follow in the file, and adding such a length to a file position
  // must not lead the reader astray.
  const uint8_t ber[9] = {0x88, 0x40, 0, 0, 0, 0, 0, 0, 0};
  huge.append(reinterpret_cast<const char*>(key), 16);
  huge.append(reinterpret_cast<const char*>(ber), 9);
  huge.append(std::string(64, 'u'));
  struct Case {
    const char* name;
    std::string path;
    // The least number of pictures that must still arrive. For the cut inside packet 8, the eight
    // packets before it are four pictures and four sound units.
    size_t video_intact;
  };
  const Case cases[] = {
      {"cut at a third", write("third.mxf", bytes.substr(0, bytes.size() / 3)), 1},
      {"cut inside a unit", write("unit.mxf", bytes.substr(0, static_cast<size_t>(packets[8].pos) + 100)), 4},
      {"length of 2^62", write("huge.mxf", huge), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Build(c.path);
    ASSERT_EQ(g->connect, S_OK);
    HRESULT why = S_OK;
    EXPECT_EQ(g->Play(&why), EC_ERRORABORT);
    EXPECT_EQ(why, E_FAIL);
    const std::vector<Record> r = g->pins[0].Records();
    EXPECT_GE(r.size(), c.video_intact);
    // More than the minimum may arrive, but each picture that does must be complete and in its
    // place. A truncated unit must never be passed on as if it were whole.
    for (size_t k = 0; k < r.size(); ++k) EXPECT_EQ(Md5(r[k].data.data(), r[k].data.size()), md5[k]) << k;
  }
  // Index entries past the end: dropped, and every unit still arrives.
  mxf_test::FileSpec bogus;
  bogus.material_uid = mxf_test::MakeUmid(3, 0);
  bogus.package_uid = mxf_test::MakeUmid(3, 1);
  mxf_test::EssenceTrack t;
  // Every unit differs in length (900 to 911 bytes) and in content, so swapped or wrongly cut
  // units cannot compare equal.
  for (size_t u = 0; u < 12; ++u) t.units.push_back(Pattern(900 + u, static_cast<uint32_t>(u)));
  bogus.tracks = {t};
  bogus.bogus_index_from = 5;
  const std::string b = dir + "/bogus.mxf";
  mxf_test::WriteFile(b, mxf_test::BuildFile(bogus));
  auto g = Build(b);
  ASSERT_EQ(g->connect, S_OK);
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  const std::vector<Record> r = g->pins[0].Records();
  ASSERT_EQ(r.size(), 12u);
  for (size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(r[k].data, t.units[k]) << k;
    EXPECT_EQ(r[k].start, static_cast<REFERENCE_TIME>(k) * 400000) << k;
  }
}

// A unit holds 1920 samples for each channel, which is 40 ms at 48 kHz; in 16-bit stereo that
// makes 7680 bytes. Unit `u` uses seed + u, so two tracks need seeds at least `units` apart if no
// unit of one is to equal a unit of the other.
mxf_test::EssenceTrack Sound(uint32_t channels, uint32_t bits, size_t units, uint32_t seed) {
  mxf_test::EssenceTrack t;
  t.picture = false;
  t.channels = channels;
  t.bits = bits;
  for (size_t u = 0; u < units; ++u) t.units.push_back(Pattern(1920 * channels * (bits / 8), seed + u));
  return t;
}

// The builder's counterpart of `Pin::Bytes`: the content of a track without its unit boundaries.
std::string Joined(const mxf_test::EssenceTrack& t) {
  std::string all;
  for (const auto& u : t.units) all.append(u.begin(), u.end());
  return all;
}

TEST_F(MxfGraph, SoundOnlyFilesLastOneFrameAUnit) {
  mxf_test::FileSpec spec;
  spec.material_uid = mxf_test::MakeUmid(1, 0);
  spec.package_uid = mxf_test::MakeUmid(1, 1);
  // The seeds run from 1 to 20 and from 40 to 59, so units delivered to the wrong pin would not
  // match.
  spec.tracks = {Sound(2, 16, 20, 1), Sound(2, 24, 20, 40)};
  const std::string path = suite_test::make_temp_dir("snd") + "/sound.mxf";
  ASSERT_TRUE(mxf_test::WriteFile(path, mxf_test::BuildFile(spec)));
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  ASSERT_EQ(g->pins.size(), 2u);
  EXPECT_EQ(g->pins[0].name, "PCM Audio ID1");
  EXPECT_EQ(Wave(g->pins[0].type)->Format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(Wave(g->pins[1].type)->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);  // 24-bit stereo
  // Bits 0 and 1 of the mask stand for the front left and front right speakers.
  EXPECT_EQ(Wave(g->pins[1].type)->dwChannelMask, 0x3u);
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(g->pins[i].Bytes() == Joined(spec.tracks[i])) << i;
    const std::vector<Record> r = g->pins[i].Records();
    ASSERT_EQ(r.size(), 20u);
    for (size_t k = 0; k < r.size(); ++k) {
      EXPECT_EQ(r[k].start, static_cast<REFERENCE_TIME>(k) * 400000);
      // Each unit ends where the next one begins: the last, number 19, runs from 7600000 to
      // 8000000, and no gap or overlap can build up. No picture track sets the pace here, so the
      // duration has to come from the sound track itself.
      EXPECT_EQ(r[k].stop, static_cast<REFERENCE_TIME>(k + 1) * 400000);
    }
  }
}

TEST_F(MxfGraph, OpAtomEssenceBesideTheFileComesThroughItsOwnPins) {
  const std::string dir = suite_test::make_temp_dir("atom");
  const mxf::UMID material = mxf_test::MakeUmid(7, 0), vpkg = mxf_test::MakeUmid(7, 1),
                  apkg = mxf_test::MakeUmid(7, 2);
  mxf_test::EssenceTrack picture;
  for (size_t u = 0; u < 15; ++u) picture.units.push_back(Pattern(2000 + u, static_cast<uint32_t>(u)));
  const mxf_test::EssenceTrack sound = Sound(2, 16, 15, 9);
  mxf_test::FileSpec v, a, m;
  v.operational_atom = a.operational_atom = m.operational_atom = true;
  // All three files describe the same material package, while picture and sound each have a source
  // package of their own. These identifiers are what connects a track to the essence in a sibling
  // file.
  v.material_uid = a.material_uid = m.material_uid = material;
  v.package_uid = vpkg;
  v.tracks = {picture};
  // Names the package holding the essence that this file only refers to. The flag is true for
  // picture and false for sound, and 15 is the number of units; the sound file refers back to the
  // picture in the same way.
  v.external = {{apkg, 1, false, 15}};
  a.package_uid = apkg;
  a.tracks = {sound};
  a.external = {{vpkg, 1, true, 15}};
  // A material file holding no essence at all: every pin external.
  m.external = {{vpkg, 1, true, 15}, {apkg, 1, false, 15}};
  const std::string vpath = dir + "/take_v1.mxf", apath = dir + "/take_a1.mxf", mpath = dir + "/take.mxf";
  ASSERT_TRUE(mxf_test::WriteFile(vpath, mxf_test::BuildFile(v)));
  ASSERT_TRUE(mxf_test::WriteFile(apath, mxf_test::BuildFile(a)));
  ASSERT_TRUE(mxf_test::WriteFile(mpath, mxf_test::BuildFile(m)));
  for (const std::string& path : {vpath, mpath}) {
    SCOPED_TRACE(path);
    auto g = Build(path, false, true);
    ASSERT_EQ(g->connect, S_OK);
    ASSERT_EQ(g->pins.size(), 2u);
    ASSERT_EQ(g->Play(), EC_COMPLETE);
    // The pins carry the same names whether the picture file or the file without essence is
    // opened, so the same checks serve both paths.
    Pin* p = g->Named("DV Video ID1");
    Pin* s = g->Named("PCM Audio ID2");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(p->type.subtype, MEDIASUBTYPE_dvsd);
    const std::vector<Record> r = p->Records();
    ASSERT_EQ(r.size(), 15u);
    for (size_t k = 0; k < 15; ++k) EXPECT_EQ(r[k].data, picture.units[k]) << k;
    EXPECT_TRUE(s->Bytes() == Joined(sound));
  }
  // Without the parameter only the stored essence; without the sibling only its pin goes.
  auto plain = Build(vpath, false, false);
  ASSERT_EQ(plain->connect, S_OK);
  EXPECT_EQ(plain->pins.size(), 1u);
  // With the sound file gone, the picture file still refers to its package. The connection must
  // succeed all the same, and only the pin whose essence cannot be found is left out.
  ASSERT_EQ(std::remove(apath.c_str()), 0);
  auto missing = Build(vpath, false, true);
  ASSERT_EQ(missing->connect, S_OK);
  ASSERT_EQ(missing->pins.size(), 1u);
  EXPECT_EQ(missing->pins[0].name, "DV Video ID1");
}

// ---------------------------------------------------------------------------------------------
// The filter object: registration, pages, parameters, joining a graph

// A graph that offers events but no configuration interface.
class BareGraph : public IFilterGraph, public IMediaEventSink {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // Both base interfaces derive from IUnknown, so a choice has to be made, and it is always the
    // IFilterGraph side. COM requires the same IUnknown pointer on every query.
    if (riid == IID_IUnknown || riid == IID_IFilterGraph)
      return GetInterface(static_cast<IFilterGraph*>(this), ppv);
    if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    *ppv = nullptr;
    // The refusal matters as much as the answers above: a filter that joins has to manage without
    // the graph's configuration interface.
    return E_NOINTERFACE;
  }
  // Constant counts, because the object is a local variable of the test and its scope ends it. No
  // `Release` may ever delete it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return S_OK; }
  STDMETHODIMP RemoveFilter(IBaseFilter*) override { return S_OK; }
  STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
  STDMETHODIMP Notify(LONG code, LONG_PTR, LONG_PTR) override {
    events.push_back(code);
    return S_OK;
  }
  // The codes in order of arrival; the event parameters are not kept.
  std::vector<LONG> events;
};

TEST_F(MxfGraph, FilterObjectRegistrationPagesParametersAndJoining) {
  const std::u16string filter_key = u"Filter\\{209FE7B1-5EC8-4352-846B-06E7493039CD}";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, filter_key.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  HRESULT hr = S_OK;
  // `CreateInstance` gives back an object with a count of zero. The `NonDelegatingAddRef` below
  // makes the test its owner, and the matching release destroys it.
  CUnknown* made = veltrane::mxfsplitter::CMXFSplitterFilter::CreateInstance(nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  auto* filter = static_cast<veltrane::mxfsplitter::CMXFSplitterFilter*>(made);
  filter->NonDelegatingAddRef();
  // Pages: the about page, then the settings page.
  CAUUID pages{};
  ASSERT_EQ(filter->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 2u);
  EXPECT_EQ(pages.pElems[0], veltrane::mxfsplitter::CLSID_MXFSplitterAboutPage);
  EXPECT_EQ(pages.pElems[1], veltrane::mxfsplitter::CLSID_MXFSplitterPropPage);
  // `GetPages` allocates the array with the COM task allocator, and the caller has to free it.
  CoTaskMemFree(pages.pElems);
  EXPECT_EQ(filter->GetPages(nullptr), E_POINTER);
  // Before a file is connected only the input pin exists, so index 1 already lies past the end and
  // gives null, not an error.
  EXPECT_EQ(filter->GetPinCount(), 1);
  EXPECT_EQ(filter->GetPin(1), nullptr);
  // An unknown parameter is refused with its reason.
  const GUID unknown = {0x12345679, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  VARIANT reason;
  VariantInit(&reason);
  EXPECT_EQ(filter->ApplyParams(1, &unknown, &reason), E_INVALIDARG);
  ASSERT_EQ(reason.vt, VT_BSTR);
  // The identifier is written in registry form: three number fields, then the first two of the
  // eight trailing bytes, then the other six, which gives 0102-030405060708.
  EXPECT_EQ(std::u16string(reason.bstrVal),
            u"Could not find the parameter identified by PropID = {12345679-1234-1234-0102-030405060708}");
  VariantClear(&reason);
  // Joined with a graph that has no configuration interface: its events arrive.
  BareGraph bare;
  EXPECT_EQ(filter->JoinFilterGraph(&bare, u"MXF"), S_OK);
  filter->NotifyEvent(EC_GRAPH_CHANGED, 0, 0);
  EXPECT_EQ(bare.events, std::vector<LONG>{EC_GRAPH_CHANGED});
  // Takes the filter out of the graph while `bare` still exists. Filters hold their graph without
  // a reference, so the pointer would otherwise outlive the local object.
  filter->JoinFilterGraph(nullptr, nullptr);
  // A committed change is stored under this program's name when the filter goes.
  SetParam(filter, veltrane::mxfsplitter::MXFDEMUX_SeparateAudioChannels, 1);
  filter->NonDelegatingRelease();
  CUnknown* again = veltrane::mxfsplitter::CMXFSplitterFilter::CreateInstance(nullptr, &hr);
  auto* second = static_cast<veltrane::mxfsplitter::CMXFSplitterFilter*>(again);
  second->NonDelegatingAddRef();
  EXPECT_EQ(second->Params().separateAudioChannels, 1);
  // Puts back the value 0. The setting outlives the filter object, and a stored 1 would be picked
  // up by filters created later, in other runs as well.
  SetParam(second, veltrane::mxfsplitter::MXFDEMUX_SeparateAudioChannels, 0);
  second->NonDelegatingRelease();
  HKEY host = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER,
                          u"Software\\Veltrane\\Veltrane MXF Demultiplexer\\mxf_demux_graph_test", 0,
                          KEY_READ, &host),
            ERROR_SUCCESS);
  if (host) RegCloseKey(host);
}

// ---------------------------------------------------------------------------------------------
// mxf_demux_run

TEST_F(MxfGraph, MxfDemuxRunPrintsPinsAndSamplesAndFailsWithTheReason) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string path = MakeFile("mpeg2");
  ASSERT_FALSE(path.empty());
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/mxf_demux_run";
  std::string out;
  ASSERT_EQ(mxf_test::Shell(tool + " '" + path + "'", &out), 0) << out;
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // Two pin lines and 25 sample lines for each of the two pins make 52.
  ASSERT_GE(lines.size(), 52u);
  EXPECT_EQ(lines[0], "pin,MPEG Video ID2,{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}");
  EXPECT_EQ(lines[1], "pin,PCM Audio ID3,{00000001-0000-0010-8000-00AA00389B71}");
  const std::vector<std::string> md5 = mxf_test::FrameMd5(path);
  const std::vector<mxf_test::Packet> packets = mxf_test::ProbePackets(path);
  EXPECT_EQ(lines[2], "sample,0,0,0,400000,1,1," + std::to_string(packets[0].size) + "," + md5[0]);
  EXPECT_EQ(
      static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("sample,1,", 0) == 0; })),
      25u);
  // The benchmark summary: the same counts and bytes, whether or not the sinks read the bytes.
  long long count0 = 0, bytes0 = 0;
  // The totals for pin 0 are added up from the detailed listing. A sample line has nine fields,
  // with the size in `f[7]` and the sum after it, and the summary printed with `--null` must show
  // the same count and bytes.
  for (const std::string& l : lines) {
    if (l.rfind("sample,0,", 0) != 0) continue;
    std::vector<std::string> f;
    std::istringstream fields(l);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 9u) << l;
    ++count0;
    bytes0 += std::stoll(f[7]);
  }
  std::string null_out, touch_out, usage;
  ASSERT_EQ(mxf_test::Shell(tool + " --null '" + path + "'", &null_out), 0);
  ASSERT_EQ(mxf_test::Shell(tool + " --null --touch '" + path + "'", &touch_out), 0);
  EXPECT_NE(
      null_out.find("pin,0,samples," + std::to_string(count0) + ",bytes," + std::to_string(bytes0) + "\n"),
      std::string::npos)
      << null_out;
  EXPECT_EQ(touch_out, null_out);
  EXPECT_EQ(mxf_test::Shell(tool + " --touch '" + path + "' 2>/dev/null", &usage), 2);  // only with --null
  // A seek in frames: the first picture is the key frame at or before frame 13.
  std::string seek;
  ASSERT_EQ(mxf_test::Shell(tool + " --frames --seek 13 '" + path + "'", &seek), 0);
  std::vector<mxf_test::Packet> video;
  for (const auto& p : packets)
    if (p.stream == 0) video.push_back(p);
  // The expected line has start 0 and stop 400000 whatever the key frame's own place in the file,
  // since sample times begin anew after a seek. Size and sum identify the picture.
  EXPECT_NE(seek.find("sample,0,0,0,400000,1,1," + std::to_string(video[KeyFrameFor(video, 13)].size) + "," +
                      md5[KeyFrameFor(video, 13)]),
            std::string::npos)
      << seek;
  // A damaged file: exit 1 with the abort and the engine's reason.
  const std::string bytes = mxf_test::ReadAll(path);
  const std::string cut = suite_test::make_temp_dir("run") + "/cut.mxf";
  mxf_test::WriteFile(
      cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)));
  std::string err;
  // The order of the redirections matters: standard error first goes where the output is captured,
  // and only then is standard output thrown away. The other way round both would be lost and `err`
  // would hold nothing to search.
  EXPECT_EQ(mxf_test::Shell(tool + " '" + cut + "' 2>&1 >/dev/null", &err), 1);
  EXPECT_NE(err.find("aborted"), std::string::npos) << err;
  EXPECT_NE(err.find("claims"), std::string::npos) << err;
  const std::string text = suite_test::make_temp_dir("run") + "/text.mxf";
  mxf_test::WriteFile(text, std::vector<uint8_t>(500, 'x'));
  EXPECT_EQ(mxf_test::Shell(tool + " '" + text + "' 2>&1 >/dev/null", &err), 1);
  EXPECT_NE(err.find("not an MXF file"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// A source whose reads fail, and a unit larger than the read window

// {5B1D2C3E-4F50-4617-8293-A4B5C6D7E8F9}
DEFINE_GUID(CLSID_FailingSource, 0x5B1D2C3E, 0x4F50, 0x4617, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9);

class FailingSource;

// An asynchronous reader that knows its length but fails every read; given bytes, it serves them
// and fails only the streaming reads that reach `fail_from` (a disk that fails, a file cut short
// under the reader). With `stall` those reads wait instead, until the reader is flushed, and the
// others take `delay_ms` each (a source that is slow to deliver).
class FailingPin : public CBasePin, public IAsyncReader {
 public:
  FailingPin(CBaseFilter* f, CCritSec* lock, HRESULT* phr, std::vector<uint8_t> bytes, LONGLONG fail_from,
             bool stall, int delay_ms)
      : CBasePin("failing pin", f, lock, phr, u"Output", PINDIR_OUTPUT),
        bytes_(std::move(bytes)),
        fail_from_(fail_from),
        stall_(stall),
        delay_ms_(delay_ms) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
  }
  // Only S_OK counts as acceptance, so S_FALSE turns down any type that is not a byte stream.
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i != 0) return VFW_S_NO_MORE_ITEMS;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Stream);
    // The null subtype makes no statement about the content, so the demultiplexer has to judge the
    // file by its bytes.
    mt->SetSubtype(&GUID_NULL);
    return S_OK;
  }
  // Setting the flag under the mutex and then notifying frees a read stalled in `SyncReadAligned`.
  // Without it that read would never return, and stopping the graph would wait for it.
  STDMETHODIMP BeginFlush() override {
    std::lock_guard<std::mutex> l(mu_);
    flushing_ = true;
    cv_.notify_all();
    return S_OK;
  }
  STDMETHODIMP EndFlush() override {
    std::lock_guard<std::mutex> l(mu_);
    flushing_ = false;
    return S_OK;
  }
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
  STDMETHODIMP RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                IMemAllocator** actual) override {
    return mxf_demux_test::AgreePreferredAllocator(preferred, props, actual);
  }
  // Queued reads are not offered: a request fails and a wait times out at once with no sample.
  // Data comes only through the two synchronous calls.
  STDMETHODIMP Request(IMediaSample*, DWORD_PTR) override { return E_FAIL; }
  STDMETHODIMP WaitForNext(DWORD, IMediaSample** s, DWORD_PTR*) override {
    *s = nullptr;
    return VFW_E_TIMEOUT;
  }
  STDMETHODIMP SyncReadAligned(IMediaSample* s) override {
    REFERENCE_TIME start = 0, stop = 0;
    BYTE* p = nullptr;
    if (FAILED(s->GetTime(&start, &stop)) || FAILED(s->GetPointer(&p))) return E_FAIL;
    // On this interface a sample's times carry byte positions multiplied by UNITS. The range is
    // cut at the end of the data, so the last read may be shorter than its buffer, and a read
    // starting at or past the end gives an `n` of zero or less.
    const LONGLONG at = start / UNITS, size = static_cast<LONGLONG>(bytes_.size());
    const LONGLONG n = std::min<LONGLONG>(stop / UNITS, size) - at;
    // The end of the read decides. With reads of 1 MiB and a limit of 1 << 20, the first read ends
    // exactly at the limit and is served, and the second one waits.
    if (at + n > fail_from_ && stall_) {
      std::unique_lock<std::mutex> l(mu_);
      stalled_ = true;
      // The lock is given up during the wait, so `Stalled` can be asked and `BeginFlush` can get
      // in. The flag as condition covers both a flush that came earlier and a wakeup without
      // cause.
      cv_.wait(l, [&] { return flushing_; });
      return VFW_E_WRONG_STATE;
    }
    if (at + n > fail_from_ || n <= 0) return E_FAIL;
    // The delay is spent without holding `mu_`, so a flush or a call of `Stalled` does not have to
    // wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    std::memcpy(p, bytes_.data() + at, static_cast<size_t>(n));
    s->SetActualDataLength(static_cast<LONG>(n));
    return S_OK;
  }
  // Neither `fail_from_` nor the stall applies here, only the bounds of the data. With no bytes
  // given, any read of at least one byte is out of bounds and fails.
  STDMETHODIMP SyncRead(LONGLONG at, LONG n, BYTE* p) override {
    if (at < 0 || n < 0 || at + n > static_cast<LONGLONG>(bytes_.size())) return HRESULT_FROM_WIN32(30u);
    std::memcpy(p, bytes_.data() + at, static_cast<size_t>(n));
    return S_OK;
  }
  // Without bytes a length of 100000 is claimed, so the source looks like an ordinary file whose
  // reads fail and not like an empty one.
  STDMETHODIMP Length(LONGLONG* total, LONGLONG* available) override {
    *total = *available = bytes_.empty() ? 100000 : static_cast<LONGLONG>(bytes_.size());
    return S_OK;
  }
  // Asked by the test's thread while the reader is waiting, hence the lock. Once a read has
  // stalled the answer stays true, also after a flush.
  bool Stalled() {
    std::lock_guard<std::mutex> l(mu_);
    return stalled_;
  }

 private:
  // The data and the settings never change after construction, so the reading thread uses them
  // without a lock. `mu_` guards only the two flags at the end.
  const std::vector<uint8_t> bytes_;
  const LONGLONG fail_from_;
  const bool stall_;
  const int delay_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool flushing_ = false, stalled_ = false;
};

// A source filter around one `FailingPin`. The constructor arguments pass through to the pin, and
// the defaults (no bytes, limit 0) give a source on which every read of data fails.
class FailingSource : public CBaseFilter, public IFileSourceFilter {
 public:
  explicit FailingSource(HRESULT* phr, std::vector<uint8_t> bytes = {}, LONGLONG fail_from = 0,
                         bool stall = false, int delay_ms = 0)
      : CBaseFilter("failing source", nullptr, &lock_, CLSID_FailingSource, phr) {
    pin_ = new FailingPin(this, &lock_, phr, std::move(bytes), fail_from, stall, delay_ms);
  }
  FailingPin* Pin() const { return pin_; }
  // The filter owns its pin. Pins pass their reference counting on to the filter, so no connection
  // can still hold the pin when the filter is destroyed.
  ~FailingSource() override { delete pin_; }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  // Accepts any name without opening anything, as the bytes were already given to the constructor.
  STDMETHODIMP Load(LPCOLESTR, const AM_MEDIA_TYPE*) override { return S_OK; }
  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE*) override { return AMGetWideString(u"", name); }

 private:
  CCritSec lock_;
  FailingPin* pin_;
};

TEST_F(MxfGraph, AFailedReadIsAFailureNotAFullBuffer) {
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(
      CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
      S_OK);
  HRESULT hr = S_OK;
  auto* source = new FailingSource(&hr);
  source->NonDelegatingAddRef();
  ComPtr<IBaseFilter> demux;
  ASSERT_EQ(
      CoCreateInstance(CLSID_MXFSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, demux.put_void()),
      S_OK);
  graph->AddFilter(source, u"failing");
  graph->AddFilter(demux.get(), u"demux");
  IPin* in = FirstPin(demux.get(), PINDIR_INPUT);
  EXPECT_TRUE(FAILED(graph->ConnectDirect(source->GetPin(0), in, nullptr)));
  in->Release();
  // The engine was told the read failed; with garbage in its buffer it would call the file no MXF.
  const std::string why = mxfInDemuxGetLastError(nullptr);
  EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
  graph->RemoveFilter(demux.get());
  graph->RemoveFilter(source);
  source->NonDelegatingRelease();
}

// Picture units of about 150 KB, each starting with a mark of its own by which it is found in the
// file.
mxf_test::EssenceTrack MarkedUnits(uint32_t count) {
  mxf_test::EssenceTrack t;
  for (uint32_t k = 0; k < count; ++k) {
    // The size grows with the number: 150000 bytes for unit 0, 150977 for unit 1. Boundaries thus
    // fall at changing places within the reads.
    t.units.push_back(Pattern(150000 + 977 * k, k));
    std::memcpy(t.units.back().data(), "UNIT", 4);
    // The mark takes bytes 0 to 3 and the unit's number bytes 4 to 7. `UnitsBefore` searches for
    // these eight bytes.
    std::memcpy(t.units.back().data() + 4, &k, 4);
  }
  return t;
}

// How many of the marked units lie wholly before byte `end` of the file.
size_t UnitsBefore(const std::vector<uint8_t>& bytes, const mxf_test::EssenceTrack& t, LONGLONG end) {
  size_t n = 0;
  auto at = bytes.begin();
  for (const auto& u : t.units) {
    // Each search goes on from the previous find, since the units are stored in order. Comparing
    // the first eight bytes is enough, as the number among them differs from unit to unit.
    at = std::search(at, bytes.end(), u.begin(), u.begin() + 8);
    // A unit counts only if its last byte lies before `end`. One that straddles the limit could
    // not have been cut from the reads that succeeded.
    if (at - bytes.begin() + static_cast<LONGLONG>(u.size()) <= end) ++n;
  }
  return n;
}

// Units cut from earlier reads may wait to go downstream together: a read that fails still lets
// every unit before it through, whole and in order, and then aborts.
TEST_F(MxfGraph, AReadFailingMidFileAbortsAfterEveryUnitBeforeIt) {
  mxf_test::FileSpec spec;
  spec.material_uid = mxf_test::MakeUmid(7, 0);
  spec.package_uid = mxf_test::MakeUmid(7, 1);
  const mxf_test::EssenceTrack t = MarkedUnits(60);
  spec.tracks = {t};
  const std::vector<uint8_t> bytes = mxf_test::BuildFile(spec);
  // Reads fail from about two thirds of the essence on, well past the first units' hand-off.
  const LONGLONG fail_from = static_cast<LONGLONG>(bytes.size()) * 2 / 3;
  // Reads go by whole buffers of 1 MiB: the units wholly before the start of the failing one arrive.
  const LONGLONG read_size = 1 << 20;
  // Rounds the limit down to the start of the read that contains it: 7000000 % 1048576 is 708544,
  // which gives 6291456. Bytes between that point and the limit exist but arrive with the failing
  // read, so they are never delivered.
  const size_t expected = UnitsBefore(bytes, t, fail_from - fail_from % read_size);
  // These two checks guard the test itself: several units must lie before the failure and some
  // after it, or the exact count below would prove little.
  ASSERT_GT(expected, 8u);
  ASSERT_LT(expected, t.units.size());
  HRESULT hr = S_OK;
  auto* source = new FailingSource(&hr, bytes, fail_from);
  source->NonDelegatingAddRef();
  {
    auto g = BuildOver(source);
    ASSERT_EQ(g->connect, S_OK);
    ASSERT_EQ(g->pins.size(), 1u);
    HRESULT why = S_OK;
    EXPECT_EQ(g->Play(&why), EC_ERRORABORT);
    EXPECT_TRUE(FAILED(why));
    const std::vector<Record> r = g->pins[0].Records();
    ASSERT_EQ(r.size(), expected);
    for (size_t k = 0; k < r.size(); ++k) EXPECT_EQ(r[k].data, t.units[k]) << k;
  }
  source->NonDelegatingRelease();
}

// A source slow to deliver: units cut from earlier reads do not wait for the reads of half the
// window. The first sample goes at once (a pausing graph waits for it); the others within 10 ms.
TEST_F(MxfGraph, UnitsOfASlowSourceLeaveWhileItKeepsTheNextRead) {
  mxf_test::FileSpec spec;
  spec.material_uid = mxf_test::MakeUmid(8, 0);
  spec.package_uid = mxf_test::MakeUmid(8, 1);
  const mxf_test::EssenceTrack t = MarkedUnits(60);
  spec.tracks = {t};
  const std::vector<uint8_t> bytes = mxf_test::BuildFile(spec);
  struct Case {
    LONGLONG stall_from;  // the read that reaches it waits until the reader is flushed
    int delay_ms;         // what each read before takes
    size_t arrive;        // units that arrive meanwhile
  };
  // In the first case the second read hangs and a single unit is enough, the one a pausing graph
  // waits for. In the second, reads of 20 ms each come before the stall at 3 MiB, and all units
  // that lie whole before it must have arrived while the next read is still waiting.
  const Case cases[] = {{1 << 20, 0, 1}, {3 << 20, 20, UnitsBefore(bytes, t, 3 << 20)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall_from);
    HRESULT hr = S_OK;
    auto* source = new FailingSource(&hr, bytes, c.stall_from, true, c.delay_ms);
    source->NonDelegatingAddRef();
    {
      auto g = BuildOver(source);
      ASSERT_EQ(g->connect, S_OK);
      ASSERT_EQ(g->pins.size(), 1u);
      g->control->Pause();
      // The wait covers both conditions together: units that came out only after the stalled read
      // had ended would not satisfy it, because here that read cannot end before the flush.
      suite_test::eventually(
          [&] { return source->Pin()->Stalled() && g->pins[0].Records().size() >= c.arrive; },
          "the stalled read and the units before it", std::chrono::seconds(5));
      EXPECT_TRUE(source->Pin()->Stalled());
      const std::vector<Record> r = g->pins[0].Records();
      ASSERT_GE(r.size(), c.arrive);
      for (size_t k = 0; k < r.size(); ++k) EXPECT_EQ(r[k].data, t.units[k]) << k;
      // Stopping flushes the reader, which is what releases the stalled read.
      g->control->Stop();
    }
    source->NonDelegatingRelease();
  }
}

// Without an index nothing sizes the window beforehand: units of up to half of it still come whole
// and in order, however the reads fall around them and the window's wrap.
TEST_F(MxfGraph, LargeUnitsWithoutAnIndexComeWholeAcrossTheWindowsWrap) {
  mxf_test::FileSpec spec;
  spec.material_uid = mxf_test::MakeUmid(6, 0);
  spec.package_uid = mxf_test::MakeUmid(6, 1);
  spec.index = false;
  mxf_test::EssenceTrack t;
  // Every third unit (2, 5, 8 and 11) is large: 7 << 19 is 3670016 bytes, or 3.5 MiB, plus 4099 *
  // k, so unit 2 has 3678214. The others have about 1000 bytes and shift the starting points of
  // the large ones.
  for (uint32_t k = 0; k < 12; ++k)
    t.units.push_back(Pattern(k % 3 == 2 ? (7u << 19) + 4099 * k : 1000 + k, k));
  spec.tracks = {t};
  const std::string path = suite_test::make_temp_dir("large") + "/large.mxf";
  ASSERT_TRUE(mxf_test::WriteFile(path, mxf_test::BuildFile(spec)));
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  ASSERT_EQ(g->Play(), EC_COMPLETE);
  const std::vector<Record> r = g->pins[0].Records();
  ASSERT_EQ(r.size(), t.units.size());
  for (size_t k = 0; k < r.size(); ++k) EXPECT_EQ(r[k].data, t.units[k]) << k;
}

TEST_F(MxfGraph, AUnitLargerThanTheReadWindowAbortsAfterTheUnitsBeforeIt) {
  mxf_test::FileSpec spec;
  spec.material_uid = mxf_test::MakeUmid(5, 0);
  spec.package_uid = mxf_test::MakeUmid(5, 1);
  spec.index = false;  // nothing tells the filter beforehand
  mxf_test::EssenceTrack t;
  // The third unit is 5 MiB, and the small one behind it must not arrive either. Skipping the
  // large unit and going on would hide a gap in the stream.
  t.units = {Pattern(1000, 1), Pattern(1200, 2), Pattern(5u << 20, 3), Pattern(1000, 4)};
  spec.tracks = {t};
  const std::string path = suite_test::make_temp_dir("big") + "/big.mxf";
  ASSERT_TRUE(mxf_test::WriteFile(path, mxf_test::BuildFile(spec)));
  auto g = Build(path);
  ASSERT_EQ(g->connect, S_OK);
  HRESULT why = S_OK;
  EXPECT_EQ(g->Play(&why), EC_ERRORABORT);
  EXPECT_TRUE(FAILED(why));
  const std::vector<Record> r = g->pins[0].Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].data, t.units[0]);
  EXPECT_EQ(r[1].data, t.units[1]);
}

}  // namespace
