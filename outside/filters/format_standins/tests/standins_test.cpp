// The format stand-ins, each created by class identifier from its registered module and run in a
// small graph where it matters: the encoders driven by the settings records, the multiplexer's
// packs, the WAV and file-writing renderers, the ASF writer's profile checks, the optional DivX
// registration; and the RIFF writer's sizes and 4 GiB limit with a sink that keeps no data.
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <format_standins/ids.h>
#include <suite_test/test_env.h>
#include <typed_null_renderer/typed_null_renderer.h>
#include <win32/strings.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "riff_wave.h"
#include "filter_harness.h"
#include "testfilters.h"

using namespace dshow_test;
using namespace format_standins;

namespace {

// Each name becomes a .so file in SUITE_MODULE_DIR, and the modules are registered in this order.
const char* kModules[] = {"dshow_runtime", "mpeg2_video_encoder", "mpeg_audio_encoder", "mpeg2_multiplexer",
                          "wav_writer",    "dv_encoder",          "avi_multiplexer",    "asf_writer",
                          "divx_encoder",  "typed_null_renderer"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads a little-endian value by starting at the highest byte: 28 00 00 00 gives 40. The cast to
// unsigned char keeps bytes of 0x80 and above from being sign-extended into the result. The caller
// must make sure that four bytes exist at the offset.
uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// A sine of `seconds` as 16-bit PCM blocks of 100 ms.
std::vector<RawFrame> Tone(int rate, int channels, double seconds) {
  std::vector<RawFrame> frames;
  // At 22050 Hz a block is 2205 sample frames, so half a second gives five full blocks. When the
  // length is no multiple of a block, the last one is shorter; min below takes care of that.
  const int block = rate / 10;
  const int total = static_cast<int>(seconds * rate);
  for (int at = 0; at < total; at += block) {
    RawFrame f;
    const int n = std::min(block, total - at);
    f.data.resize(static_cast<size_t>(n * channels * 2));
    auto* s = reinterpret_cast<int16_t*>(f.data.data());
    // The phase comes from the absolute position at + i, so the sine runs on without a jump from
    // one block to the next.
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c)
        s[i * channels + c] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (at + i) / rate));
    // Times are in 100-ns units: position 4410 at 44100 Hz is 1,000,000, or 0.1 s. Both are
    // computed from absolute positions, so rounding does not add up and each stop equals the next
    // start. The cast comes before the multiplication because 4410 * 10000000 no longer fits in 32
    // bits.
    f.start = static_cast<REFERENCE_TIME>(at) * 10000000 / rate;
    f.stop = static_cast<REFERENCE_TIME>(at + n) * 10000000 / rate;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Sets one integer parameter and commits it. The first failing step decides the result, so a
// refused value is returned to the test without a commit.
HRESULT SetParam(IBaseFilter* f, const GUID& id, LONG value) {
  ComPtr<IModuleConfig> cfg;
  HRESULT hr = f->QueryInterface(IID_IModuleConfig, cfg.put_void());
  if (FAILED(hr)) return hr;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  hr = cfg->SetValue(&id, &v);
  if (FAILED(hr)) return hr;
  return cfg->CommitChanges(nullptr);
}

// A failure returns -1000, which is none of the defaults listed in the tests, so it shows up as a
// mismatch and not as a plausible value.
LONG GetParam(IBaseFilter* f, const GUID& id) {
  ComPtr<IModuleConfig> cfg;
  if (FAILED(f->QueryInterface(IID_IModuleConfig, cfg.put_void()))) return -1000;
  VARIANT v;
  VariantInit(&v);
  if (FAILED(cfg->GetValue(&id, &v))) return -1000;
  return v.lVal;
}

HRESULT SetFile(IBaseFilter* f, const std::string& path) {
  ComPtr<IFileSinkFilter> sink;
  HRESULT hr = f->QueryInterface(IID_IFileSinkFilter, sink.put_void());
  if (FAILED(hr)) return hr;
  return sink->SetFileName(win32::utf8_to_utf16(path).c_str(), nullptr);
}

// Returns the properties of the first stream by name: the line streams_stream_0_codec_name="mp2"
// becomes codec_name with the value mp2. The exit status of ffprobe is not looked at; if it prints
// nothing the map is empty, and a lookup then gives an empty string that fails the comparison. The
// path is put in single quotes, so it must not contain one.
std::map<std::string, std::string> ProbeStream(const std::string& path) {
  std::string out;
  suite_test::run_command("ffprobe -v error -show_streams -of flat=s=_ '" + path + "'", &out);
  std::map<std::string, std::string> values;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // A last line without a newline still has to be read, so its end is the end of the output.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line.rfind("streams_stream_0_", 0) == 0) {
      std::string v = line.substr(eq + 1);
      // ffprobe quotes text values and leaves integers such as the width bare; without the quotes
      // both compare as plain strings.
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      // The prefix streams_stream_0_ is 17 characters long, so the property name runs from there
      // to the equals sign.
      values[line.substr(17, eq - 17)] = v;
    }
    at = end + 1;
  }
  return values;
}

class FormatStandinsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the registrations are shared by its tests. A test that
  // changes them has to put them back.
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const char* m : kModules)
      ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/" + m + ".so")) << m;
  }
  void SetUp() override {
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     graph.put_void()));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
    ComPtr<IMediaFilter> mf;
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaFilter, &mf)));
    // Without a reference clock the renderers do not wait for the sample times, so a second of
    // media passes as fast as the filters can handle it.
    mf->SetSyncSource(nullptr);
    dir = suite_test::make_temp_dir("formats");
  }
  // The tests that loop over cases call this themselves, and the framework calls it once more at
  // the end. The resets leave null pointers, so the check on control makes the second call
  // harmless. The graph is stopped before its interfaces are released.
  void TearDown() override {
    if (control) control->Stop();
    control.reset();
    events.reset();
    graph.reset();
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one. A failed creation therefore gives the caller a null pointer.
  ComPtr<IBaseFilter> Create(const CLSID& clsid) {
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()));
    if (f) {
      EXPECT_TRUE(SUCCEEDED(graph->AddFilter(f.get(), nullptr)));
    }
    return f;
  }
  IBaseFilter* AddSource(const CMediaType& mt, std::vector<RawFrame> frames) {
    HRESULT hr = S_OK;
    auto* src = new RawSourceFilter(mt, std::move(frames), &hr);
    ComPtr<IBaseFilter> hold(src);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(src, u"Source")));
    // The pointer is borrowed: once hold is gone, the graph's reference keeps the filter alive. It
    // must not be used after TearDown has released the graph.
    return src;
  }
  // A null name for the output selects the first output pin, which is how the tests connect their
  // sources. A pin that cannot be found leaves its pointer null and gives VFW_E_NOT_FOUND.
  HRESULT Connect(IBaseFilter* from, const char16_t* out, IBaseFilter* to, const char16_t* in) {
    ComPtr<IPin> o, i;
    if (out) {
      from->FindPin(out, o.put());
    } else {
      o = ComPtr<IPin>::Attach(FirstPin(from, PINDIR_OUTPUT));
    }
    to->FindPin(in, i.put());
    if (!o || !i) return VFW_E_NOT_FOUND;
    // ConnectDirect inserts no filters in between, so the two pins must agree on a format by
    // themselves.
    return graph->ConnectDirect(o.get(), i.get(), nullptr);
  }
  LONG RunToEnd() {
    EXPECT_EQ(S_OK, control->Run());
    // If the wait of 60 seconds runs out, the code is not EC_COMPLETE, so the caller's comparison
    // fails along with the check here.
    LONG code = 0;
    EXPECT_EQ(S_OK, events->WaitForCompletion(60000, &code));
    control->Stop();
    return code;
  }
  // `count` test pictures at the size and rate, I420.
  std::vector<RawFrame> Pictures(int w, int h, const char* rate, int count, REFERENCE_TIME duration) {
    const std::string raw = dir + "/pictures.yuv";
    EXPECT_EQ(
        0, suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + std::to_string(w) + "x" +
                                   std::to_string(h) + ":r=" + rate + " -frames:v " + std::to_string(count) +
                                   " -f rawvideo -pix_fmt yuv420p '" + raw + "'"));
    // An I420 picture has a full luma plane and two chroma planes of a quarter each, so 352x288
    // takes 152,064 bytes. The file is cut at that size, and it must match the pixel format asked
    // of ffmpeg above.
    return RawSourceFilter::FramesFromFile(raw, static_cast<size_t>(w * h * 3 / 2), duration);
  }

  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  std::string dir;
};

TEST_F(FormatStandinsTest, EachClassIsCreatedWithItsPinsSettingsAndInterfaces) {
  struct Case {
    CLSID clsid;
    std::vector<std::u16string> pins;
    std::vector<std::pair<GUID, LONG>> params;  // parameter and default
    std::vector<GUID> interfaces;
  };
  const Case cases[] = {
      {CLSID_Mpeg2VideoEncoder,
       {u"In", u"Out"},
       {{PARAM_Preset, 2}, {PARAM_RateControlMode, 1}, {PARAM_BitRate, 0}, {PARAM_Mp2vVideoSystem, 0}},
       {IID_IModuleConfig}},
      // The MPEG audio settings module's defaults: original, stereo, model 2, 192 kbit/s.
      {CLSID_MpaEncoder,
       {u"In", u"Out"},
       {{PARAM_MpaOriginal, 1},
        {PARAM_MpaMode, 0},
        {PARAM_MpaEmphasis, 0},
        {PARAM_MpaErrorProtection, 0},
        {PARAM_MpaCopyright, 0},
        {PARAM_MpaPsychModel, 2},
        {PARAM_BitRate, 9}},
       {IID_IModuleConfig}},
      {CLSID_Mpeg2Multiplexer, {u"Input0", u"Input1", u"Out"}, {{PARAM_Mp2mPreset, 2}}, {IID_IModuleConfig}},
      {CLSID_WavWriter, {u"In"}, {}, {IID_IFileSinkFilter}},
      {CLSID_DVVideoEnc, {u"In", u"Out"}, {}, {IID_IDVEnc}},
      {CLSID_AviDest, {u"Input 01", u"Input 02", u"AVI Out"}, {}, {}},
      {CLSID_WMAsfWriter,
       {u"Video Input 01", u"Audio Input 01"},
       {},
       {IID_IFileSinkFilter, IID_IConfigAsfWriter}},
      {CLSID_TypedNullRenderer, {u"In"}, {}, {IID_ITypedNullRenderer, IID_IFileSinkFilter}},
  };
  // The filters are created outside any graph, and the parameters are read before anything is set,
  // so the values compared are the defaults.
  for (const Case& c : cases) {
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()));
    std::vector<std::u16string> names;
    ComPtr<IEnumPins> e;
    ASSERT_EQ(S_OK, f->EnumPins(e.put()));
    IPin* p = nullptr;
    while (e->Next(1, &p, nullptr) == S_OK) {
      // Next hands over a pin that already carries a reference; Attach takes that one over, so the
      // pin is released once per turn. The identifier from QueryId is the caller's to free.
      ComPtr<IPin> pin = ComPtr<IPin>::Attach(p);
      LPWSTR id = nullptr;
      pin->QueryId(&id);
      names.push_back(id);
      CoTaskMemFree(id);
    }
    // Compares the identifiers in enumeration order, so a missing, extra or reordered pin fails.
    EXPECT_EQ(c.pins, names);
    for (auto [id, value] : c.params) EXPECT_EQ(value, GetParam(f.get(), id));
    for (const GUID& iid : c.interfaces) {
      ComPtr<IUnknown> unk;
      EXPECT_EQ(S_OK, f->QueryInterface(iid, unk.put_void()));
    }
  }
}

TEST_F(FormatStandinsTest, Layer2EncoderTakesTheRateAndModeOfItsRecord) {
  const struct {
    int index, mode, rate, channels;
    const char* bit_rate;
    int out_channels;
  } cases[] = {{13, 0, 48000, 2, "384000", 2}, {0, 3, 44100, 2, "32000", 1}, {9, 0, 22050, 1, "96000", 1}};
  // The bit rate parameter is an index whose meaning depends on the sampling rate: 9 stands for
  // 192 kbit/s in the defaults above but gives 96000 at 22050 Hz. Mode 3 makes one channel out of
  // two, while mode 0 keeps the channel count of the source.
  for (const auto& c : cases) {
    // Each case gets a graph and a directory of its own, so no filter or output file is carried
    // over from the case before.
    SetUp();
    IBaseFilter* src = AddSource(PcmAudioType(c.rate, c.channels), Tone(c.rate, c.channels, 0.5));
    ComPtr<IBaseFilter> enc = Create(CLSID_MpaEncoder);
    ComPtr<IBaseFilter> sink = Create(CLSID_TypedNullRenderer);
    ASSERT_EQ(S_OK, SetParam(enc.get(), PARAM_BitRate, c.index));
    ASSERT_EQ(S_OK, SetParam(enc.get(), PARAM_MpaMode, c.mode));
    const std::string out = dir + "/tone.mpa";
    ASSERT_EQ(S_OK, SetFile(sink.get(), out));
    ASSERT_EQ(S_OK, Connect(src, nullptr, enc.get(), u"In"));
    ASSERT_EQ(S_OK, Connect(enc.get(), u"Out", sink.get(), u"In"));
    EXPECT_EQ(EC_COMPLETE, RunToEnd());
    auto s = ProbeStream(out);
    EXPECT_EQ("mp2", s["codec_name"]);
    EXPECT_EQ(c.bit_rate, s["bit_rate"]);
    EXPECT_EQ(std::to_string(c.rate), s["sample_rate"]);
    EXPECT_EQ(std::to_string(c.out_channels), s["channels"]);
    TearDown();
  }
}

TEST_F(FormatStandinsTest, Mpeg2EncoderTakesGopAspectAndSystemFromTheSettingsRecord) {
  const struct {
    int preset;
    int w, h;
    const char* rate;
    REFERENCE_TIME duration;
    const char* frame_rate;
    const char* aspect;  // display aspect ratio
  } cases[] = {
      {4, 720, 576, "25", 400000, "25/1", "4:3"},                // the DVD record's own size: its aspect
      {2, 320, 240, "30000/1001", 333667, "30000/1001", "4:3"},  // other sizes keep square pixels
      {2, 640, 360, "25", 400000, "25/1", "16:9"},
  };
  // The durations are 10,000,000 divided by the picture rate: 400000 for 25, and 333667 for
  // 30000/1001, rounded up. The 720x576 case tells the two aspect rules apart, since square pixels
  // would make it 5:4 and not 4:3.
  for (const auto& c : cases) {
    SetUp();
    IBaseFilter* src =
        AddSource(I420VideoType(c.w, c.h, c.duration), Pictures(c.w, c.h, c.rate, 30, c.duration));
    ComPtr<IBaseFilter> enc = Create(CLSID_Mpeg2VideoEncoder);
    ComPtr<IBaseFilter> sink = Create(CLSID_TypedNullRenderer);
    ASSERT_EQ(S_OK, SetParam(enc.get(), PARAM_Preset, c.preset));
    // This parameter is 1 in all the cases, yet the expected GOP below differs, so that
    // expectation goes with the picture duration and not with this setting.
    ASSERT_EQ(S_OK, SetParam(enc.get(), PARAM_Mp2vVideoSystem, 1));
    const std::string out = dir + "/video.mpv";
    ASSERT_EQ(S_OK, SetFile(sink.get(), out));
    ASSERT_EQ(S_OK, Connect(src, nullptr, enc.get(), u"In"));
    ASSERT_EQ(S_OK, Connect(enc.get(), u"Out", sink.get(), u"In"));
    EXPECT_EQ(EC_COMPLETE, RunToEnd());
    auto s = ProbeStream(out);
    EXPECT_EQ("mpeg2video", s["codec_name"]);
    EXPECT_EQ(std::to_string(c.w), s["width"]);
    EXPECT_EQ(c.frame_rate, s["r_frame_rate"]);
    EXPECT_EQ(c.aspect, s["display_aspect_ratio"]) << c.w << "x" << c.h;
    // The record's GOP: 12 pictures for PAL, 15 for NTSC.
    std::string types;
    suite_test::run_command(
        "ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 '" + out + "'", &types);
    std::vector<size_t> intra;
    size_t n = 0;
    for (char t : types)
      if (t == 'I' || t == 'P' || t == 'B') {
        if (t == 'I') intra.push_back(n);
        ++n;
      }
    EXPECT_EQ(30u, n);
    ASSERT_GE(intra.size(), 2u) << types;
    EXPECT_EQ(c.duration == 400000 ? 12u : 15u, intra[1] - intra[0]) << types;
    TearDown();
  }
}

TEST_F(FormatStandinsTest, DvdMultiplexingWritesWholePacksWithNavigationPackets) {
  // The same input runs through two presets, and the navigation start code is expected with 7 and
  // must be absent with 2.
  for (LONG preset : {2, 7}) {
    SetUp();
    IBaseFilter* video = AddSource(I420VideoType(352, 288, 400000), Pictures(352, 288, "25", 25, 400000));
    HRESULT hr = S_OK;
    // The second source is added by hand under its own name, because AddSource calls each of its
    // filters Source. As there, hold keeps it alive until the graph has its reference.
    auto* audio = new RawSourceFilter(PcmAudioType(48000, 2), Tone(48000, 2, 1.0), &hr);
    ComPtr<IBaseFilter> hold(audio);
    ASSERT_TRUE(SUCCEEDED(graph->AddFilter(audio, u"Sound")));
    ComPtr<IBaseFilter> venc = Create(CLSID_Mpeg2VideoEncoder);
    ComPtr<IBaseFilter> aenc = Create(CLSID_MpaEncoder);
    ComPtr<IBaseFilter> mux = Create(CLSID_Mpeg2Multiplexer);
    ComPtr<IBaseFilter> writer = Create(CLSID_FileWriter);
    ASSERT_EQ(S_OK, SetParam(mux.get(), PARAM_Mp2mPreset, preset));
    const std::string out = dir + "/stream.mpeg";
    ASSERT_EQ(S_OK, SetFile(writer.get(), out));
    ASSERT_EQ(S_OK, Connect(video, nullptr, venc.get(), u"In"));
    ASSERT_EQ(S_OK, Connect(audio, nullptr, aenc.get(), u"In"));
    ASSERT_EQ(S_OK, Connect(venc.get(), u"Out", mux.get(), u"Input0"));
    ASSERT_EQ(S_OK, Connect(aenc.get(), u"Out", mux.get(), u"Input1"));
    ASSERT_EQ(S_OK, Connect(mux.get(), u"Out", writer.get(), u"in"));
    EXPECT_EQ(EC_COMPLETE, RunToEnd());
    const std::string bytes = ReadFile(out);
    ASSERT_GT(bytes.size(), 2048u);
    EXPECT_EQ(0u, bytes.size() % 2048) << "packs of 2,048 bytes";
    // The length is given explicitly because the literal begins with a zero byte and would
    // otherwise make an empty string. 00 00 01 BF is the MPEG start code of private stream 2, and
    // 00 00 01 BA that of a pack header.
    const std::string nav("\x00\x00\x01\xBF", 4);
    EXPECT_EQ(preset == 7, bytes.find(nav) != std::string::npos) << preset;
    EXPECT_EQ(std::string("\x00\x00\x01\xBA", 4), bytes.substr(0, 4));
    TearDown();
  }
}

TEST_F(FormatStandinsTest, WavWriterWritesTheDataWithItsSizesAndFailsOnAFolderItCannotWrite) {
  IBaseFilter* src = AddSource(PcmAudioType(44100, 2), Tone(44100, 2, 0.35));
  ComPtr<IBaseFilter> wav = Create(CLSID_WavWriter);
  const std::string out = dir + "/tone.wav";
  ASSERT_EQ(S_OK, SetFile(wav.get(), out));
  ASSERT_EQ(S_OK, Connect(src, nullptr, wav.get(), u"In"));
  EXPECT_EQ(EC_COMPLETE, RunToEnd());
  const std::string bytes = ReadFile(out);
  // Repeats the truncating calculation in Tone, so both arrive at the same number of sample frames
  // even if the product falls just below a whole number. A frame is two channels of two bytes.
  const size_t data = static_cast<size_t>(0.35 * 44100) * 4;
  ASSERT_EQ(44 + data, bytes.size());
  // The RIFF size leaves out its own tag and size field, the first 8 bytes. The data size is at
  // offset 40 and the sampling rate at 24 of the 44-byte header.
  EXPECT_EQ(bytes.size() - 8, Le32(bytes, 4));
  EXPECT_EQ(data, Le32(bytes, 40));
  EXPECT_EQ(44100u, Le32(bytes, 24));
  auto s = ProbeStream(out);
  EXPECT_EQ("pcm_s16le", s["codec_name"]);

  // The failing case needs a new graph, because the first one already holds a connected source and
  // writer.
  TearDown();
  SetUp();
  src = AddSource(PcmAudioType(44100, 2), Tone(44100, 2, 0.1));
  wav = Create(CLSID_WavWriter);
  // The name is accepted although the folder does not exist; the error is expected only when the
  // graph is run.
  ASSERT_EQ(S_OK, SetFile(wav.get(), dir + "/no/such/folder/tone.wav"));
  ASSERT_EQ(S_OK, Connect(src, nullptr, wav.get(), u"In"));
  EXPECT_TRUE(FAILED(control->Run()));
}

TEST_F(FormatStandinsTest, TypedNullRendererWritesWhatItReceivesOnlyWhenGivenAFile) {
  std::vector<RawFrame> frames = Tone(8000, 1, 0.3);
  // The expected bytes are collected before the frames are passed on, and the blocks are joined
  // because the file has no trace of their borders.
  std::string expected;
  for (const RawFrame& f : frames)
    expected.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  IBaseFilter* src = AddSource(PcmAudioType(8000, 1), frames);
  ComPtr<IBaseFilter> sink = Create(CLSID_TypedNullRenderer);
  const std::string out = dir + "/bytes.raw";
  ASSERT_EQ(S_OK, SetFile(sink.get(), out));
  ASSERT_EQ(S_OK, Connect(src, nullptr, sink.get(), u"In"));
  EXPECT_EQ(EC_COMPLETE, RunToEnd());
  // A plain comparison keeps a failure from printing the binary contents of both strings.
  EXPECT_TRUE(ReadFile(out) == expected);
  ComPtr<IFileSinkFilter> file;
  ASSERT_EQ(S_OK, sink->QueryInterface(IID_IFileSinkFilter, file.put_void()));
  LPOLESTR name = nullptr;
  ASSERT_EQ(S_OK, file->GetCurFile(&name, nullptr));
  EXPECT_EQ(out, win32::utf16_to_utf8(name));
  CoTaskMemFree(name);

  // A new instance is needed here, since the first renderer already has a file name.
  ComPtr<IBaseFilter> plain;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TypedNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   plain.put_void()));
  ComPtr<IFileSinkFilter> none;
  ASSERT_EQ(S_OK, plain->QueryInterface(IID_IFileSinkFilter, none.put_void()));
  EXPECT_EQ(E_FAIL, none->GetCurFile(&name, nullptr)) << "no file: what arrives is dropped";
}

TEST_F(FormatStandinsTest, AsfWriterTakesOnlyProfilesWithAPictureSize) {
  ComPtr<IWMProfileManager> manager;
  ASSERT_EQ(S_OK, WMCreateProfileManager(manager.put()));
  // The two majortype identifiers are the ones the parser compares with the audio and video media
  // types. Only the picture size varies, so a difference in the outcome comes from the width and
  // height passed in.
  auto profile_text = [](const std::string& width, const std::string& height) {
    return win32::utf8_to_utf16(
        R"(<profile version="524288" storageformat="1" name="Test" description="Two streams">)"
        R"(<streamconfig majortype="{73647561-0000-0010-8000-00AA00389B71}" streamnumber="1" bitrate="64040">)"
        R"(<wmmediatype subtype="{00000161-0000-0010-8000-00AA00389B71}">)"
        R"(<waveformatex wFormatTag="353" nChannels="2" nSamplesPerSec="44100"/></wmmediatype></streamconfig>)"
        R"(<streamconfig majortype="{73646976-0000-0010-8000-00AA00389B71}" streamnumber="2" vbrenabled="1" )"
        R"(vbrquality="97"><wmmediatype subtype="{32564D57-0000-0010-8000-00AA00389B71}">)"
        R"(<videoinfoheader avgtimeperframe="333333"><bitmapinfoheader biwidth=")" +
        width + R"(" biheight=")" + height +
        R"("/></videoinfoheader></wmmediatype></streamconfig></profile>)");
  };
  ComPtr<IBaseFilter> writer = Create(CLSID_WMAsfWriter);
  ComPtr<IConfigAsfWriter> config;
  ASSERT_EQ(S_OK, writer->QueryInterface(IID_IConfigAsfWriter, config.put_void()));

  ComPtr<IWMProfile> profile;
  ASSERT_EQ(S_OK, manager->LoadProfileByData(profile_text("320", "240").c_str(), profile.put()));
  DWORD version = 0, streams = 0;
  profile->GetVersion(&version);
  profile->GetStreamCount(&streams);
  EXPECT_EQ(524288u, version);
  EXPECT_EQ(2u, streams);
  EXPECT_EQ(S_OK, config->ConfigureFilterUsingProfile(profile.get()));

  profile.reset();
  // A size of 0 by 0 still loads, since the parser asks only for whole numbers. Refusing it is
  // left to the writer when it is configured.
  ASSERT_EQ(S_OK, manager->LoadProfileByData(profile_text("0", "0").c_str(), profile.put()));
  EXPECT_TRUE(FAILED(config->ConfigureFilterUsingProfile(profile.get()))) << "a picture of no size";

  // The last text is well-formed and has a version, so it is the name of its root that gets it
  // refused. The pointer stays null after a failure because LoadProfileByData clears it before
  // parsing.
  for (const char* text : {"", "<profile", "<notaprofile version=\"1\"/>"}) {
    profile.reset();
    EXPECT_TRUE(FAILED(manager->LoadProfileByData(win32::utf8_to_utf16(text).c_str(), profile.put())))
        << text;
    EXPECT_EQ(nullptr, profile.get());
  }
  profile.reset();
  // "wide" is no number, so the stream counts as having no picture size and the load itself fails,
  // unlike the 0 by 0 profile.
  EXPECT_TRUE(FAILED(manager->LoadProfileByData(profile_text("wide", "240").c_str(), profile.put())));
}

TEST_F(FormatStandinsTest, TheDivXEncoderIsRegisteredOnlyByItsInstallOption) {
  // The module is opened directly to reach its DllInstall, which takes the option's name as text;
  // an unknown name must be refused without registering the class.
  void* module = dlopen((std::string(SUITE_MODULE_DIR) + "/divx_encoder.so").c_str(), RTLD_NOW);
  ASSERT_NE(nullptr, module);
  auto install = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(dlsym(module, "DllInstall"));
  ASSERT_NE(nullptr, install);
  ComPtr<IBaseFilter> f;
  // SetUpTestSuite ran its DllRegisterServer: nothing is registered.
  EXPECT_TRUE(FAILED(
      CoCreateInstance(CLSID_DivxEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void())));
  EXPECT_EQ(E_INVALIDARG, install(TRUE, u"xvid"));
  ASSERT_EQ(S_OK, install(TRUE, u"divx"));
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DivxEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   f.put_void()));
  // The encoder's code lives in the module, so the object is released before the class is
  // unregistered and the handle closed.
  f.reset();
  // Puts back the unregistered state that the test began with, as the registration outlives this
  // test.
  ASSERT_EQ(S_OK, install(FALSE, u"divx"));
  EXPECT_TRUE(FAILED(
      CoCreateInstance(CLSID_DivxEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void())));
  dlclose(module);
}

// ---- the RIFF writer ----

class MemorySink : public IByteSink {
 public:
  // Records how far the writer has got and keeps the first 64 bytes, which cover the 44-byte
  // header. With fail set, the write is still recorded but reported as failed.
  bool WriteAt(uint64_t position, const void* data, size_t size) override {
    // Only the header is kept: the data may be gigabytes that never existed.
    if (position < 64) {
      // A block of 1 GiB at position 44 copies just 20 bytes, so the caller's buffer may be far
      // smaller than the size it states.
      const size_t n = std::min<size_t>(size, 64 - position);
      if (header.size() < position + n) header.resize(position + n);
      std::memcpy(header.data() + position, data, n);
    }
    // The maximum keeps the end in place when the writer goes back to fill in the sizes near the
    // start.
    end = std::max(end, position + size);
    return !fail;
  }
  std::string header;
  uint64_t end = 0;
  bool fail = false;
};

// The derived fields must agree with the others: 2 channels of 16 bits make a block of 4 bytes,
// and 48000 of those make 192000 bytes per second.
WAVEFORMATEX Stereo16() {
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = 2;
  w.nSamplesPerSec = 48000;
  w.wBitsPerSample = 16;
  w.nBlockAlign = 4;
  w.nAvgBytesPerSec = 192000;
  return w;
}

TEST(RiffWaveTest, SizesAreWrittenBackWithThePadByteOfAnOddDataChunk) {
  MemorySink sink;
  CRiffWave wave(&sink);
  WAVEFORMATEX w = Stereo16();
  ASSERT_EQ(S_OK, wave.Begin(reinterpret_cast<const BYTE*>(&w), sizeof(w)));
  // The 44 bytes are 12 for the RIFF header, 24 for the format chunk and 8 for the header of the
  // data chunk.
  EXPECT_EQ(44u, wave.header_size());
  const BYTE some[3] = {1, 2, 3};
  ASSERT_EQ(S_OK, wave.Append(some, 3));
  ASSERT_EQ(S_OK, wave.Finish());
  EXPECT_EQ(48u, sink.end) << "44 + 3 + the pad byte";
  // The RIFF size counts the pad byte, 36 + 3 + 1 = 40, while the data chunk states its true
  // length of 3.
  EXPECT_EQ(40u, Le32(sink.header, 4));
  EXPECT_EQ(3u, Le32(sink.header, 40));
  EXPECT_EQ(16u, Le32(sink.header, 16)) << "the canonical PCM format chunk";
  EXPECT_EQ(E_UNEXPECTED, wave.Append(some, 1)) << "nothing after the end";
}

TEST(RiffWaveTest, AFileThatWouldPassFourGigabytesIsRefusedBeforeAnyByteOfIt) {
  MemorySink sink;
  CRiffWave wave(&sink);
  WAVEFORMATEX w = Stereo16();
  ASSERT_EQ(S_OK, wave.Begin(reinterpret_cast<const BYTE*>(&w), sizeof(w)));
  // The largest data chunk whose RIFF size (36 + data + pad byte) still fits in 32 bits: an odd
  // 0xFFFFFFFF - 36 would need a pad byte, so one less.
  const uint64_t largest = 0xFFFFFFFFull - 36 - 1;
  // The sink copies at most the header's 64 bytes from a block.
  const BYTE dummy[64] = {};
  uint64_t written = 0;
  const size_t step = 1u << 30;
  // The limit is 0xFFFFFFDA, so three blocks of 1 GiB fit and a fourth would pass it. The
  // remaining 0x3FFFFFDA bytes follow in one block after the loop and land exactly on the limit.
  while (written + step <= largest) {
    // The sink keeps no data: the pointer stands for a block of `step` bytes.
    ASSERT_EQ(S_OK, wave.Append(dummy, step));
    written += step;
  }
  ASSERT_EQ(S_OK, wave.Append(dummy, static_cast<size_t>(largest - written)));
  const uint64_t end = sink.end;
  // One more byte makes the data odd, so with its pad byte the RIFF size becomes 36 + 0xFFFFFFDC,
  // which is 2 to the power of 32. Two more bytes reach the same sum without a pad.
  EXPECT_EQ(static_cast<HRESULT>(0x800700DF), wave.Append(dummy, 1)) << "ERROR_FILE_TOO_LARGE (with its pad)";
  EXPECT_EQ(static_cast<HRESULT>(0x800700DF), wave.Append(dummy, 2)) << "ERROR_FILE_TOO_LARGE";
  EXPECT_EQ(end, sink.end) << "nothing of the refused block was written";
  EXPECT_EQ(largest, wave.data_size());
  // A refused block does not spoil the file: it can still be finished, with sizes for the data
  // accepted before. The limit is even, so no pad byte is added and the RIFF size is 36 +
  // 0xFFFFFFDA.
  ASSERT_EQ(S_OK, wave.Finish());
  EXPECT_EQ(0xFFFFFFFEu, Le32(sink.header, 4));
  EXPECT_EQ(static_cast<uint32_t>(largest), Le32(sink.header, 40));
}

TEST(RiffWaveTest, AWriteThatFailsIsReported) {
  MemorySink sink;
  CRiffWave wave(&sink);
  WAVEFORMATEX w = Stereo16();
  ASSERT_EQ(S_OK, wave.Begin(reinterpret_cast<const BYTE*>(&w), sizeof(w)));
  // Set only after Begin, so the header goes through and the failures come from the calls under
  // test. Finish has to fail too, so that a caller who checks only the last result still learns of
  // it.
  sink.fail = true;
  const BYTE some[4] = {};
  EXPECT_TRUE(FAILED(wave.Append(some, 4)));
  EXPECT_TRUE(FAILED(wave.Finish()));
}

}  // namespace
