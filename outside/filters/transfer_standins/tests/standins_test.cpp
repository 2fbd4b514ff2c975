// The stand-in filters of the transfer graphs, each created by class identifier from its registered
// module and run in a small graph; ffmpeg is the oracle for the converter's frame choice, the
// scaler's pictures and the encoder's AAC stream.
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <transfer_standins/ids.h>
#include <win32/strings.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <suite_test/http_server.h>
#include "filter_harness.h"
#include "testfilters.h"

using namespace dshow_test;

namespace {

// Runs DirectShow filters end to end and checks what comes out of them. The suite registers the
// modules listed here once, and SetUp gives a test an empty, clockless graph. A typical test adds
// a source of prepared frames, the filter under test and a recording sink, commits settings with
// SetParam before joining the filters with Chain, and plays the graph with RunToEnd. The recorded
// samples are then compared with the input frames, with ffmpeg's output or with worked values.
// Tests that need several graphs call TearDown and SetUp themselves, so both must work when
// repeated.
const char* kModules[] = {"dshow_runtime",        "aac_encoder",  "url_source",         "time_grabber",
                          "frame_rate_converter", "video_scaler", "typed_null_renderer"};

// The stream is opened in binary mode and read through istreambuf_iterator, which skips no
// whitespace, so the bytes arrive unchanged. A file that cannot be opened gives an empty vector,
// not an error.
std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream closes at the end of the statement, so the data is flushed before a caller
// hands the path to ffmpeg or the HTTP server.
void WriteFile(const std::string& path, const std::vector<BYTE>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
// The hash column of `ffmpeg -f framemd5` lines.
std::vector<std::string> Hashes(const std::string& framemd5) {
  std::vector<std::string> out;
  std::istringstream in(framemd5);
  std::string line;
  while (std::getline(in, line)) {
    // Header lines start with '#' and carry no picture, so skipping them leaves one entry per
    // frame, in output order.
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated field. A line ending in "4608, ab12" yields " ab12",
    // and the loop below strips the padding.
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  for (auto& h : out) h.erase(0, h.find_first_not_of(' '));
  return out;
}

// Sets one module parameter and commits it. The first failing step ends the call with its HRESULT,
// so a filter without IModuleConfig reports the QueryInterface error and a refused value is not
// committed.
HRESULT SetParam(IBaseFilter* f, const GUID& id, VARTYPE vt, LONG value) {
  ComPtr<IModuleConfig> cfg;
  HRESULT hr = f->QueryInterface(IID_IModuleConfig, cfg.put_void());
  if (FAILED(hr)) return hr;
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  // lVal shares its storage with the VARIANT's other 32-bit members, so the same assignment serves
  // VT_I4 and VT_UI4. A negative LONG passed as VT_UI4 keeps its bit pattern.
  v.lVal = value;
  hr = cfg->SetValue(&id, &v);
  if (FAILED(hr)) return hr;
  return cfg->CommitChanges(nullptr);
}

// Owns the graph and the helpers that fill it. The raw filter pointers handed out by AddSource and
// AddSink live only as long as the graph holds the filters, so they must not be used after
// TearDown.
class StandinsTest : public ::testing::Test {
 protected:
  // Registration comes before the first SetUp because CoCreateInstance can find a class only once
  // its module is known. The ASSERT leaves the loop at the first module that fails and names it.
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const char* m : kModules)
      ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/" + m + ".so")) << m;
  }
  // Starts a fresh graph and a new working directory. It overwrites the members, so a test that
  // calls it again must first have called TearDown to stop and release the old graph.
  void SetUp() override {
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     graph.put_void()));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
    ComPtr<IMediaFilter> mf;
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaFilter, &mf)));
    // Without a reference clock, renderers do not wait for each sample's presentation time, so a
    // run goes as fast as the filters can process and does not last as long as the media.
    mf->SetSyncSource(nullptr);
    dir = suite_test::make_temp_dir("standins");
  }
  // Stops the graph before releasing it, so no streaming thread is still running while filters go
  // away. The check on control allows a second call: a test may end with its own TearDown, and the
  // framework's later call then finds null pointers and does nothing. Files in dir are left in
  // place.
  void TearDown() override {
    if (control) control->Stop();
    control.reset();
    events.reset();
    graph.reset();
  }
  // Creates a filter by class identifier and adds it to the graph. On failure it records the error
  // and returns a null pointer, which callers must not use.
  ComPtr<IBaseFilter> Create(const CLSID& clsid, LPCWSTR name) {
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()));
    if (f) {
      EXPECT_TRUE(SUCCEEDED(graph->AddFilter(f.get(), name)));
    }
    return f;
  }
  RawSourceFilter* AddSource(const CMediaType& mt, std::vector<RawFrame> frames) {
    HRESULT hr = S_OK;
    auto* src = new RawSourceFilter(mt, std::move(frames), &hr);
    // The temporary reference keeps the new filter alive across AddFilter. When it is dropped on
    // return, the graph's own reference is what keeps the returned raw pointer valid.
    ComPtr<IBaseFilter> hold(src);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(src, u"Source")));
    return src;
  }
  RecordingSinkFilter* AddSink() {
    HRESULT hr = S_OK;
    auto* sink = new RecordingSinkFilter(&hr);
    ComPtr<IBaseFilter> hold(sink);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(sink, u"Sink")));
    return sink;
  }
  // Connects each filter's first output pin to the next one's first input pin and stops at the
  // first refusal, leaving earlier connections in place. Three filters make two connections: 0 to
  // 1 and 1 to 2.
  HRESULT Chain(std::vector<IBaseFilter*> filters) {
    // Writing i + 1 < size() rather than i < size() - 1 keeps an empty list from wrapping the
    // unsigned size around.
    for (size_t i = 0; i + 1 < filters.size(); ++i) {
      ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(filters[i], PINDIR_OUTPUT));
      ComPtr<IPin> in = ComPtr<IPin>::Attach(FirstPin(filters[i + 1], PINDIR_INPUT));
      // ConnectDirect inserts no intermediate filters, so a success means the two pins agreed on a
      // type themselves.
      HRESULT hr = graph->ConnectDirect(out.get(), in.get(), nullptr);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  // Plays the graph until it signals its end and returns the event code. After 60 seconds without
  // completion code is still 0, so a caller comparing it with EC_COMPLETE fails as well.
  LONG RunToEnd() {
    EXPECT_EQ(S_OK, control->Run());
    LONG code = 0;
    EXPECT_EQ(S_OK, events->WaitForCompletion(60000, &code));
    control->Stop();
    return code;
  }
  // 64x48 test pictures, each different, as I420 frames at 25 fps.
  std::string MakePictures(int count) {
    // The returned string keeps the full path, so a test may go on reading the pictures after a
    // later SetUp has changed dir.
    std::string raw = dir + "/pictures.yuv";
    EXPECT_EQ(0,
              suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25 -frames:v " +
                                      std::to_string(count) + " -f rawvideo -pix_fmt yuv420p '" + raw + "'"));
    return raw;
  }
  // Runs ffmpeg and returns its captured output. A non-zero exit is recorded as a test failure
  // together with the arguments, but the output is still returned.
  std::string Ffmpeg(const std::string& args) {
    std::string out;
    EXPECT_EQ(0, suite_test::run_command("ffmpeg -v error " + args, &out)) << args;
    return out;
  }

  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  std::string dir;
};

TEST_F(StandinsTest, EachClassIsCreatedWithItsPinsAndSettings) {
  struct Case {
    CLSID clsid;
    std::vector<std::u16string> pins;
    std::vector<std::pair<GUID, LONG>> params;  // parameter and default
  };
  const Case cases[] = {
      {CLSID_StandinAacEncoder, {u"In", u"Out"}, {{PARAM_BitRate, 18}}},
      {CLSID_StandinTimeGrabber, {u"In", u"Out"}, {}},
      {CLSID_StandinFrameRateConverter, {u"In", u"Out"}, {{PARAM_FrcFrameRate, 0}}},
      {CLSID_StandinScaler,
       {u"In", u"Out"},
       {{PARAM_ScalerEnable, 0}, {PARAM_ScalerWidth, 0}, {PARAM_ScalerHeight, 0}, {PARAM_ScalerFullHd, 0}}},
      {CLSID_TypedNullRenderer, {u"In"}, {}},
      {CLSID_StandinUrlSource, {}, {}},  // pins only once an address is loaded
  };
  for (const Case& c : cases) {
    // The filter is created directly and joins no graph, so the pins and defaults seen here are
    // those of a newly made object.
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()));
    std::vector<std::u16string> names;
    ComPtr<IEnumPins> e;
    f->EnumPins(e.put());
    IPin* p = nullptr;
    // Next hands over one reference for each pin, which the Release at the end of the loop body
    // gives back. The identifier is copied into names before its memory is freed.
    while (e->Next(1, &p, nullptr) == S_OK) {
      LPWSTR id = nullptr;
      p->QueryId(&id);
      names.push_back(id);
      CoTaskMemFree(id);
      ComPtr<IPin> found;
      // A pin's identifier must lead back to the very same pin object, not just to one with an
      // equal name.
      EXPECT_EQ(S_OK, f->FindPin(names.back().c_str(), found.put()));
      EXPECT_EQ(p, found.get());
      p->Release();
    }
    EXPECT_EQ(c.pins, names);
    ComPtr<IModuleConfig> cfg;
    HRESULT has = f->QueryInterface(IID_IModuleConfig, cfg.put_void());
    // A filter with no listed parameters must refuse IModuleConfig, and one with parameters must
    // offer it. For refusing filters the loop below has nothing to visit, so the null cfg is never
    // used.
    EXPECT_EQ(c.params.empty(), FAILED(has));
    for (auto& [id, value] : c.params) {
      VARIANT v;
      VariantInit(&v);
      ASSERT_EQ(S_OK, cfg->GetValue(&id, &v));
      EXPECT_EQ(value, v.lVal);
    }
  }
}

// Which source picture each output slot shows, against ffmpeg's fps filter on the same pictures.
TEST_F(StandinsTest, FrameRateConverterPicksTheSourcePicturesOfFfmpegsFpsFilter) {
  const std::string raw = MakePictures(40);
  struct Case {
    LONG value;
    const char* ffmpeg_rate;
    REFERENCE_TIME offset;  // of the first picture (whole milliseconds)
  };
  // The parameter holds the rate in hundredths, so 1500 is 15 fps. 0xFFFFF44B read as a signed
  // LONG is -2997, paired here with the exact fraction 30000/1001.
  const Case cases[] = {{static_cast<LONG>(0xFFFFF44Bu), "30000/1001", 0},
                        {static_cast<LONG>(0xFFFFF44Bu), "30000/1001", 100000},
                        {1500, "15", 0},
                        {2400, "24", 0},
                        {5000, "50", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ffmpeg_rate) + " from " + std::to_string(c.offset));
    // Each case needs an unconnected source, converter and sink, so the graph that SetUp or the
    // previous case left is replaced first.
    TearDown();
    SetUp();
    // An I420 picture of 64x48 takes 64 * 48 * 3 / 2 = 4608 bytes. 400000 units of 100 ns are 40
    // ms, the frame duration at 25 fps.
    auto frames = RawSourceFilter::FramesFromFile(raw, 64 * 48 * 3 / 2, 400000);
    for (auto& f : frames) f.start += c.offset, f.stop += c.offset;
    auto* src = AddSource(I420VideoType(64, 48, 400000), frames);
    ComPtr<IBaseFilter> frc = Create(CLSID_StandinFrameRateConverter, u"FRC");
    ASSERT_EQ(S_OK, SetParam(frc.get(), PARAM_FrcFrameRate, VT_UI4, c.value));
    auto* sink = AddSink();
    ASSERT_EQ(S_OK, Chain({src, frc.get(), sink}));
    ASSERT_EQ(EC_COMPLETE, RunToEnd());

    // The test pictures all differ, so the bytes alone identify the source picture. An output
    // sample missing from this map was altered or made up by the converter.
    std::map<std::vector<BYTE>, int> index;
    for (size_t i = 0; i < frames.size(); ++i) index[frames[i].data] = static_cast<int>(i);
    std::vector<int> ours;
    std::vector<BYTE> all;
    // Starting at -1 lets a first picture at time 0 pass the strict comparison. After that, two
    // samples with the same start time are an error.
    REFERENCE_TIME last = -1;
    for (const Record& r : sink->Records()) {
      ASSERT_TRUE(index.count(r.data)) << "an output picture that is not a source picture";
      ours.push_back(index[r.data]);
      EXPECT_GT(r.start, last);
      last = r.start;
      all.insert(all.end(), r.data.begin(), r.data.end());
    }
    WriteFile(dir + "/ours.yuv", all);
    // The same offset in ffmpeg's timeline (in its own time base, where it is exact).
    const std::string shift = "settb=1/1000,setpts=PTS+" + std::to_string(c.offset / 10000) + ",";
    std::vector<std::string> ref =
        Hashes(Ffmpeg("-f rawvideo -s 64x48 -pix_fmt yuv420p -r 25 -i '" + raw + "' -vf " + shift +
                      "fps=" + c.ffmpeg_rate + " -f framemd5 -"));
    // The -r 25 only gives the raw file a frame rate to be read with. The hashes cover picture
    // bytes, so the converter's real output rate does not affect the comparison.
    std::vector<std::string> got =
        Hashes(Ffmpeg("-f rawvideo -s 64x48 -pix_fmt yuv420p -r 25 -i '" + dir + "/ours.yuv' -f framemd5 -"));
    // The two may differ by one slot at the end of the stream, so only the common slots are
    // compared. Within those, each picture must match.
    EXPECT_NEAR(double(ref.size()), double(got.size()), 1.0);
    size_t common = std::min(ref.size(), got.size());
    for (size_t i = 0; i < common; ++i) ASSERT_EQ(ref[i], got[i]) << "slot " << i;
  }
}

TEST_F(StandinsTest, FrameRateConverterSetsTheNewFrameDurationAndPassesThroughAtZero) {
  // The first half sets no parameter, so the converter runs at its default rate of 0, and each
  // start time must come out as it went in.
  auto frames = RawSourceFilter::FramesFromFile(MakePictures(5), 64 * 48 * 3 / 2, 400000);
  auto* src = AddSource(I420VideoType(64, 48, 400000), frames);
  ComPtr<IBaseFilter> frc = Create(CLSID_StandinFrameRateConverter, u"FRC");
  auto* sink = AddSink();
  ASSERT_EQ(S_OK, Chain({src, frc.get(), sink}));
  ASSERT_EQ(EC_COMPLETE, RunToEnd());
  auto recs = sink->Records();
  ASSERT_EQ(frames.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(frames[i].start, recs[i].start);

  TearDown();
  SetUp();
  // AddSource takes the vector by value and was given a copy before, so the same frames can feed a
  // second source.
  src = AddSource(I420VideoType(64, 48, 400000), frames);
  frc = Create(CLSID_StandinFrameRateConverter, u"FRC");
  // The rate is committed before Chain because the check reads the media type agreed during
  // connection. The graph is never run in this half.
  ASSERT_EQ(S_OK, SetParam(frc.get(), PARAM_FrcFrameRate, VT_UI4, static_cast<LONG>(0xFFFFF44Bu)));
  sink = AddSink();
  ASSERT_EQ(S_OK, Chain({src, frc.get(), sink}));
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(S_OK, sink->GetPin(0)->ConnectionMediaType(&mt));
  // One frame at 30000/1001 fps lasts 10000000 * 1001 / 30000 = 333666.67 units of 100 ns, which
  // rounds to 333667.
  EXPECT_EQ(333667, reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame);
  // ConnectionMediaType returns a copy whose format block belongs to the caller, so it has to be
  // freed here.
  FreeMediaType(mt);
}

TEST_F(StandinsTest, ScalerEqualsFfmpegBicubicScale) {
  const std::string raw = MakePictures(6);
  const std::vector<BYTE> bytes = ReadFile(raw);
  // A pw of 0 means the picture fills the frame. Otherwise x, y, pw and ph place it: in a 64x24
  // frame the 4:3 picture is limited by the height to 32x24, leaving (64 - 32) / 2 = 16 columns on
  // each side. In 48x48 it becomes 48x36 with 6 rows above and below.
  struct Case {
    GUID subtype;
    int w, h;
    // The picture within the frame (all of it when the frame has the source's 4:3 shape).
    int x = 0, y = 0, pw = 0, ph = 0;
  };
  // YV12 input carries the same pictures with the chroma planes swapped. A frame of another shape
  // gets the picture centred between black bars: pillarbox, letterbox.
  const Case cases[] = {{MEDIASUBTYPE_I420, 40, 30},
                        {MEDIASUBTYPE_YV12, 96, 72},
                        {MEDIASUBTYPE_IYUV, 64, 48},
                        {MEDIASUBTYPE_I420, 64, 24, 16, 0, 32, 24},
                        {MEDIASUBTYPE_I420, 48, 48, 0, 6, 48, 36}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    TearDown();
    SetUp();
    auto frames = RawSourceFilter::FramesFromFile(raw, 64 * 48 * 3 / 2, 400000);
    // The luma plane takes 3072 bytes and each chroma plane 32 * 24 = 768. Exchanging bytes 3072
    // to 3839 with 3840 to 4607 turns I420 order into YV12 order while the picture stays the same,
    // so the reference can still be made from the unswapped file.
    if (c.subtype == MEDIASUBTYPE_YV12)
      for (auto& f : frames)
        std::swap_ranges(f.data.begin() + 64 * 48, f.data.begin() + 64 * 48 + 32 * 24,
                         f.data.begin() + 64 * 48 + 32 * 24);
    auto* src = AddSource(I420VideoType(64, 48, 400000, c.subtype), frames);
    ComPtr<IBaseFilter> scaler = Create(CLSID_StandinScaler, u"Scaler");
    ASSERT_EQ(S_OK, SetParam(scaler.get(), PARAM_ScalerEnable, VT_UI4, 1));
    ASSERT_EQ(S_OK, SetParam(scaler.get(), PARAM_ScalerWidth, VT_UI4, c.w));
    ASSERT_EQ(S_OK, SetParam(scaler.get(), PARAM_ScalerHeight, VT_UI4, c.h));
    auto* sink = AddSink();
    ASSERT_EQ(S_OK, Chain({src, scaler.get(), sink}));
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(S_OK, sink->GetPin(0)->ConnectionMediaType(&mt));
    // The output is I420 whichever of the three planar subtypes went in, so one yuv420p reference
    // layout serves all cases.
    EXPECT_EQ(MEDIASUBTYPE_I420, mt.subtype);
    // Progressive pictures, said so in a VIDEOINFOHEADER2.
    ASSERT_EQ(FORMAT_VideoInfo2, mt.formattype);
    auto* vih2 = reinterpret_cast<VIDEOINFOHEADER2*>(mt.pbFormat);
    EXPECT_EQ(c.w, vih2->bmiHeader.biWidth);
    EXPECT_EQ(c.h, vih2->bmiHeader.biHeight);
    EXPECT_EQ(0u, vih2->dwInterlaceFlags);
    // The frame's shape: square pixels at these sizes.
    EXPECT_EQ(uint64_t(c.w) * vih2->dwPictAspectRatioY, uint64_t(c.h) * vih2->dwPictAspectRatioX);
    FreeMediaType(mt);
    ASSERT_EQ(EC_COMPLETE, RunToEnd());
    std::vector<BYTE> ours;
    for (const Record& r : sink->Records()) ours.insert(ours.end(), r.data.begin(), r.data.end());
    const std::string ref = dir + "/ref.yuv";
    // ffmpeg scales to the picture's size first, and the pad filter then adds the black bars.
    // Scaling straight to the frame size would stretch the pictures in the last two cases.
    const std::string size = std::to_string(c.pw ? c.pw : c.w) + ":" + std::to_string(c.ph ? c.ph : c.h);
    const std::string pad = c.pw ? ",pad=" + std::to_string(c.w) + ":" + std::to_string(c.h) + ":" +
                                       std::to_string(c.x) + ":" + std::to_string(c.y) + ":black"
                                 : "";
    Ffmpeg("-y -f rawvideo -s 64x48 -pix_fmt yuv420p -i '" + raw + "' -vf scale=" + size + ":flags=bicubic" +
           pad + " -f rawvideo -pix_fmt yuv420p '" + ref + "'");
    // The comparison is byte for byte over all pictures, bars included, with no tolerance for
    // rounding.
    EXPECT_TRUE(ReadFile(ref) == ours) << "pictures differ from ffmpeg's";
    // Equal bytes do not show how they were divided into samples, so the count is checked
    // separately.
    EXPECT_EQ(6u, sink->Records().size());
  }
}

TEST_F(StandinsTest, AacEncoderWritesADecodableStreamAtItsIndexedRate) {
  const std::string pcm = dir + "/tone.pcm";
  Ffmpeg("-y -f lavfi -i sine=f=440:r=44100 -t 2 -ac 2 -f s16le '" + pcm + "'");
  // One sample for both channels takes 4 bytes, so a buffer of 4410 * 4 bytes holds 100 ms, or
  // 1000000 units. The two seconds of tone make 20 buffers.
  auto frames = RawSourceFilter::FramesFromFile(pcm, 4410 * 4, 1000000);
  auto* src = AddSource(PcmAudioType(44100, 2), frames);
  ComPtr<IBaseFilter> aac = Create(CLSID_StandinAacEncoder, u"AAC");
  // The value is an index into the encoder's rates, not a rate in itself.
  ASSERT_EQ(S_OK, SetParam(aac.get(), PARAM_BitRate, VT_I4, 14));  // 64 kbit/s
  auto* sink = AddSink();
  ASSERT_EQ(S_OK, Chain({src, aac.get(), sink}));
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(S_OK, sink->GetPin(0)->ConnectionMediaType(&mt));
  ASSERT_EQ(MEDIASUBTYPE_RAW_AAC1, mt.subtype);
  // The two bytes after WAVEFORMATEX are the AudioSpecificConfig. Their presence is asserted
  // before they are read.
  ASSERT_EQ(sizeof(WAVEFORMATEX) + 2, mt.cbFormat);
  // AAC-LC, 44100 Hz (index 4), two channels.
  EXPECT_EQ(0x12, mt.pbFormat[sizeof(WAVEFORMATEX)]);
  // In bits the two bytes are 00010 0100 0010 000: object type 2, rate index 4, channel
  // configuration 2, and three zero flags.
  EXPECT_EQ(0x10, mt.pbFormat[sizeof(WAVEFORMATEX) + 1]);
  FreeMediaType(mt);
  ASSERT_EQ(EC_COMPLETE, RunToEnd());

  // Raw frames behind ADTS headers for ffmpeg.
  std::vector<BYTE> adts;
  size_t bytes = 0;
  // The first start time is expected to be negative, so the comparison begins at -10 seconds
  // rather than at -1.
  REFERENCE_TIME prev = -100000000;
  auto recs = sink->Records();
  for (const Record& r : recs) {
    EXPECT_GT(r.start, prev);
    prev = r.start;
    // The ADTS length field counts the 7 header bytes as well as the payload.
    size_t len = r.data.size() + 7;
    bytes += r.data.size();
    // The 13-bit length is spread over three bytes. For len = 207 the top two bits are 0, the next
    // eight are 207 >> 3 = 25, and the low three are 7, giving 0x80, 0x19 and 0xFF. The third byte
    // carries the object type minus one and rate index 4. 0xF1 says that no checksum follows,
    // which is why the header is 7 bytes long.
    BYTE h[7] = {0xFF,
                 0xF1,
                 static_cast<BYTE>((1 << 6) | (4 << 2)),
                 static_cast<BYTE>((2 << 6) | (len >> 11)),
                 static_cast<BYTE>((len >> 3) & 0xFF),
                 static_cast<BYTE>(((len & 7) << 5) | 0x1F),
                 0xFC};
    adts.insert(adts.end(), h, h + 7);
    adts.insert(adts.end(), r.data.begin(), r.data.end());
  }
  EXPECT_LT(recs.front().start, 0) << "the encoder's priming frame comes before the first sample";
  const double seconds = 2.0;
  // A frame holds 1024 samples, so two seconds give 88200 / 1024 = 86.1 frames, and one more for
  // priming makes about 87. The tolerance of 2 allows for padding at the end.
  EXPECT_NEAR(double(recs.size()), seconds * 44100 / 1024 + 1, 2.0);
  // Only payload is counted, without the added headers. Over two seconds the limits of 48000 and
  // 80000 bit/s mean 12000 to 20000 bytes.
  EXPECT_NEAR(bytes * 8 / seconds, 64000.0, 64000.0 * 0.25);
  WriteFile(dir + "/out.aac", adts);
  // With -v error ffmpeg prints only problems, and 2>&1 brings them into the captured text, so an
  // empty string means the whole stream decoded without complaint.
  EXPECT_EQ("", Ffmpeg("-xerror -i '" + dir + "/out.aac' -f null - 2>&1"));
}

TEST_F(StandinsTest, UrlSourceServesTheDownloadedBytesAndFailsForMissingPages) {
  if (!suite_test::have_program("python3")) GTEST_SKIP() << "python3 is needed for the local HTTP server";
  // 300000 bytes is more than the source's 65536-byte read buffer, so the download needs several
  // rounds of its loop. The pattern makes misplaced blocks visible.
  std::vector<BYTE> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>((i * 131) >> 3);
  WriteFile(dir + "/body.bin", data);
  test_http::Server server(dir);
  ASSERT_TRUE(server.ready());

  ComPtr<IBaseFilter> missing;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_StandinUrlSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   missing.put_void()));
  ComPtr<IFileSourceFilter> load;
  ASSERT_EQ(S_OK, missing.As(IID_IFileSourceFilter, &load));
  // Load opens the address before it returns, so a missing page shows up as its result rather than
  // in a later read.
  EXPECT_TRUE(FAILED(load->Load(win32::utf8_to_utf16(server.Url("nothing.bin")).c_str(), nullptr)));

  ComPtr<IBaseFilter> url = Create(CLSID_StandinUrlSource, u"URL");
  ASSERT_EQ(S_OK, url.As(IID_IFileSourceFilter, &load));
  ASSERT_EQ(S_OK, load->Load(win32::utf8_to_utf16(server.Url("body.bin")).c_str(), nullptr));
  // The output pin can be found only after a successful Load, because the source reports no pins
  // until then.
  ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(url.get(), PINDIR_OUTPUT));
  ASSERT_TRUE(out);
  ComPtr<IAsyncReader> reader;
  ASSERT_EQ(S_OK, out.As(IID_IAsyncReader, &reader));
  BYTE tail[16];
  // The request covers bytes 299992 to 300007, of which only 8 exist. The awaited end never
  // arrives, so the read waits until the download finishes and then returns those 8 bytes with
  // S_FALSE.
  EXPECT_EQ(S_FALSE, reader->SyncRead(static_cast<LONGLONG>(data.size()) - 8, 16, tail))
      << "short at the end";
  EXPECT_EQ(0, std::memcmp(tail, data.data() + data.size() - 8, 8));
  LONGLONG total = 0, avail = 0;
  // The read above returned only once the download had ended, so the total is now the number of
  // bytes that arrived.
  ASSERT_EQ(S_OK, reader->Length(&total, &avail));
  EXPECT_EQ(static_cast<LONGLONG>(data.size()), total);

  HRESULT hr = S_OK;
  auto* pull = new PullSinkFilter(&hr, 1, 4096);
  ComPtr<IBaseFilter> hold(pull);
  graph->AddFilter(pull, u"Pull");
  // The pin that was just read directly now feeds the pull sink. Reads take a position and consume
  // nothing, so the sink still gets the whole body from byte 0.
  ASSERT_EQ(S_OK, graph->ConnectDirect(out.get(), pull->GetPin(0), nullptr));
  ASSERT_EQ(EC_COMPLETE, RunToEnd());
  EXPECT_TRUE(pull->Data() == data);
}

TEST_F(StandinsTest, TimeGrabberReportsTheLastForwardedTime) {
  auto frames = RawSourceFilter::FramesFromFile(MakePictures(7), 64 * 48 * 3 / 2, 400000);
  auto* src = AddSource(I420VideoType(64, 48, 400000), frames);
  ComPtr<IBaseFilter> grabber = Create(CLSID_StandinTimeGrabber, u"Time Grabber");
  ComPtr<ITimeGrabber> time;
  ASSERT_EQ(S_OK, grabber.As(IID_ITimeGrabber, &time));
  EXPECT_EQ(0, time->GetCurrentTime());
  auto* sink = AddSink();
  ASSERT_EQ(S_OK, Chain({src, grabber.get(), sink}));
  ASSERT_EQ(EC_COMPLETE, RunToEnd());
  // The seven pictures start at 0, 400000 and so on up to 6 * 400000 = 2400000. The value is the
  // last start time, as the last stop time would be 2800000. It can still be read after the graph
  // has stopped.
  EXPECT_EQ(6 * 400000, time->GetCurrentTime());
  auto recs = sink->Records();
  ASSERT_EQ(frames.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_TRUE(recs[i].data == frames[i].data);
}

// Upstream allocators smaller, as large and larger than the grabber's own (two buffers, as the
// sink asks none): the pictures go on unchanged with their times and flags, the preroll ones
// are dropped, whether they are copied or passed on as they came.
TEST_F(StandinsTest, TimeGrabberForwardsEveryPictureButPrerollWhateverTheUpstreamBuffers) {
  const std::string raw = MakePictures(6);
  for (LONG buffers : {1, 2, 6}) {
    SCOPED_TRACE("upstream buffers " + std::to_string(buffers));
    // The first case uses the graph the framework has already set up. Later ones need a new SetUp
    // because the loop body ends with TearDown.
    if (buffers != 1) SetUp();  // a graph of its own for each case
    auto frames = RawSourceFilter::FramesFromFile(raw, 64 * 48 * 3 / 2, 400000);
    // The marks are spread so that each flag is tested alone: two leading preroll pictures, then
    // one without sync and one with a discontinuity.
    frames[0].preroll = frames[1].preroll = true;
    frames[3].sync = false;
    frames[4].discontinuity = true;
    auto* src = AddSource(I420VideoType(64, 48, 400000), frames);
    // The buffer count has to be set before Chain, since allocators are agreed on while the pins
    // connect.
    src->buffers = buffers;
    ComPtr<IBaseFilter> grabber = Create(CLSID_StandinTimeGrabber, u"Time Grabber");
    auto* sink = AddSink();
    ASSERT_EQ(S_OK, Chain({src, grabber.get(), sink}));
    ASSERT_EQ(EC_COMPLETE, RunToEnd());
    auto recs = sink->Records();
    ASSERT_EQ(frames.size() - 2, recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      // The two dropped pictures come first, so output i is input i + 2. The picture without sync,
      // input 3, is therefore expected as output 1.
      const RawFrame& f = frames[2 + i];
      EXPECT_TRUE(recs[i].data == f.data) << i;
      EXPECT_FALSE(recs[i].preroll) << i;
      EXPECT_EQ(f.start, recs[i].start) << i;
      EXPECT_EQ(f.stop, recs[i].stop) << i;
      EXPECT_EQ(f.sync, recs[i].sync) << i;
      EXPECT_EQ(f.discontinuity, recs[i].discontinuity) << i;
    }
    TearDown();
  }
}

TEST_F(StandinsTest, TypedNullRendererAcceptsOnlyItsTypeAndCompletes) {
  auto* audio = AddSource(PcmAudioType(48000, 2), {RawFrame{std::vector<BYTE>(400), 0, 10000}});
  auto frames = RawSourceFilter::FramesFromFile(MakePictures(3), 64 * 48 * 3 / 2, 400000);
  auto* video = AddSource(I420VideoType(64, 48, 400000), frames);
  ComPtr<IBaseFilter> tnr = Create(CLSID_TypedNullRenderer, u"Null");
  ComPtr<ITypedNullRenderer> typed;
  ASSERT_EQ(S_OK, tnr.As(IID_ITypedNullRenderer, &typed));
  // GUID_NULL leaves the subtype open, so the I420 video connects and the audio is refused for its
  // major type.
  ASSERT_EQ(S_OK, typed->SetAcceptedType(MEDIATYPE_Video, GUID_NULL));
  EXPECT_TRUE(FAILED(Chain({audio, tnr.get()})));
  // The graph held the remaining reference to the audio source, so the pointer must not be used
  // after this. The renderer's input pin stayed free after the refusal and can take the video.
  graph->RemoveFilter(audio);
  ASSERT_EQ(S_OK, Chain({video, tnr.get()}));
  EXPECT_EQ(EC_COMPLETE, RunToEnd());
}

}  // namespace
