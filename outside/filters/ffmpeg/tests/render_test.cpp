// RenderFile over the FFmpeg stand-ins on files that ffmpeg makes: the graph builds reader,
// demultiplexer and decoders by itself, and the renderers receive exactly what ffmpeg decodes.
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <ffmpeg_filters/ids.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "testfilters.h"

using namespace dshow_test;

namespace {

// {7A1F3C20-5E11-4C8B-A7D1-0B6E2F3A4C10}
DEFINE_GUID(CLSID_TestRecordingRenderer, 0x7A1F3C20, 0x5E11, 0x4C8B, 0xA7, 0xD1, 0x0B, 0x6E, 0x2F, 0x3A, 0x4C,
            0x10);

// Guards g_sinks: the factory adds to the list while a graph is being built, and the fixture
// searches and clears it.
std::mutex g_sinks_mu;
// Holds one reference to each renderer the factory has made since the list was last cleared. That
// includes renderers the graph tried and did not connect, so Sink() checks the connection before
// it returns one.
std::vector<ComPtr<IBaseFilter>> g_sinks;

// Creates the renderers that the graph asks for by CLSID_TestRecordingRenderer and notes each one
// in g_sinks. The tests can therefore read the records of the very object that the graph
// connected.
class RecorderFactory final : public com::RefCounted<IClassFactory, IID_IClassFactory> {
 public:
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    HRESULT hr = S_OK;
    auto* sink = new RecordingSinkFilter(&hr);
    // This reference keeps the sink alive until the function returns; the Release below gives it
    // back. Afterwards the list and, if the query succeeded, the caller hold their own references.
    sink->NonDelegatingAddRef();
    {
      std::lock_guard<std::mutex> lk(g_sinks_mu);
      g_sinks.emplace_back(sink);
    }
    hr = sink->NonDelegatingQueryInterface(riid, ppv);
    sink->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// Filled by CoRegisterClassObject in SetUpTestSuite and needed by TearDownTestSuite to revoke the
// same registration.
DWORD g_cookie = 0;

// Returns the digest as 32 lower-case hex digits, the form that ffmpeg's framemd5 output uses, so
// the two can be compared as strings. Each snprintf writes two digits and a terminator that the
// next one overwrites, hence the 33rd byte.
std::string Md5(const BYTE* p, size_t n) {
  uint8_t d[16];
  av_md5_sum(d, p, n);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

// Per-frame MD5s of ffmpeg's decoding (planar 4:2:0, Y then U then V).
std::vector<std::string> ReferenceVideoMd5(const std::string& file, const std::string& dir) {
  std::string out = dir + "/ref.framemd5";
  // Passthrough keeps ffmpeg from duplicating or dropping pictures to even out the rate, so the
  // reference has one line for each decoded picture.
  std::string cmd = "ffmpeg -nostdin -v error -y -i '" + file +
                    "' -map 0:v:0 -fps_mode passthrough -pix_fmt yuv420p -f framemd5 '" + out + "'";
  // A function that returns a value cannot use ASSERT, so a failed command is recorded here and
  // the comparison in the caller goes on with whatever was written.
  EXPECT_EQ(suite_test::run_command(cmd), 0) << cmd;
  std::vector<std::string> md5s;
  std::istringstream in(suite_test::read_file(out));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last field of a line such as "0, 0, 0, 1, 38016, <hash>": rfind finds the
    // last comma, and adding 2 steps over it and the space that follows.
    md5s.push_back(line.substr(line.rfind(',') + 2, 32));
  }
  return md5s;
}

// MD5 of the whole first audio stream as 16-bit PCM, decoded without the trimming that the
// container asks for (a decoder's own delay, as Windows Media Audio's, is still dropped).
std::string ReferenceAudioMd5(const std::string& file, const std::string& dir) {
  std::string out = dir + "/ref.pcm";
  // The choice goes by the file name alone, so a Windows Media case under another extension would
  // be decoded with the skip_manual flag.
  const bool wma = file.find(".wmv") != std::string::npos || file.find(".asf") != std::string::npos;
  std::string cmd = "ffmpeg -nostdin -v error -y " + std::string(wma ? "" : "-flags2 +skip_manual ") +
                    "-i '" + file + "' -map 0:a:0 -f s16le -c:a pcm_s16le '" + out + "'";
  EXPECT_EQ(suite_test::run_command(cmd), 0) << cmd;
  // The decoded sound also stays on disk as ref.pcm, because the failure message of the comparing
  // test reads its size again.
  std::string pcm = suite_test::read_file(out);
  return Md5(reinterpret_cast<const BYTE*>(pcm.data()), pcm.size());
}

// The modules, the recording renderer and the temporary directory are set up once for the suite;
// the graph and its interfaces are made anew for each test. A test that needs several graphs calls
// RenderNew, which replaces the current one.
class RenderFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/ffmpeg_filters.so"));
    // A recording renderer above the default renderers for decoded pictures and sound.
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestRecordingRenderer, new RecorderFactory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &g_cookie),
              S_OK);
    FilterRecord rec;
    rec.clsid = CLSID_TestRecordingRenderer;
    rec.category = CLSID_LegacyAmFilterCategory;
    rec.name = u"Recording renderer";
    // The graph tries filters of higher merit first, and 0x900000 lies above MERIT_PREFERRED
    // (0x800000).
    rec.merit = 0x900000;
    FilterPinRecord pin;
    pin.rendered = true;
    // Only uncompressed types are listed, so a compressed stream cannot go straight to this
    // renderer and the graph has to put a decoder in between.
    pin.types = {{MEDIATYPE_Video, MEDIASUBTYPE_YV12}, {MEDIATYPE_Audio, MEDIASUBTYPE_PCM}};
    rec.pins = {pin};
    ASSERT_EQ(WriteFilterRecord(rec), S_OK);
    dir_ = new std::string(suite_test::make_temp_dir("render"));
  }
  static void TearDownTestSuite() {
    CoRevokeClassObject(g_cookie);
    delete dir_;
  }
  // Runs before each test and again from RenderNew. CoInitializeEx returns S_FALSE on a thread
  // that is already initialised, which is why the check is SUCCEEDED and not equality with S_OK.
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
      std::lock_guard<std::mutex> lk(g_sinks_mu);
      // Dropping the renderers of earlier graphs first means that Sink() can only find one made
      // for the graph created below.
      g_sinks.clear();
    }
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaFilter, &media_filter)));
  }
  // Stops the graph before letting go of it, and drops the renderers last. The null check covers a
  // SetUp that ended before the control interface was obtained.
  void TearDown() override {
    if (control) control->Stop();
    control.reset();
    events.reset();
    media_filter.reset();
    graph.reset();
    std::lock_guard<std::mutex> lk(g_sinks_mu);
    g_sinks.clear();
  }
  // Runs ffmpeg with `args` placed before the output path and returns that path. An existing file
  // of the same name is overwritten, and a failing command is recorded without stopping the test.
  static std::string Make(const std::string& name, const std::string& args) {
    std::string path = *dir_ + "/" + name;
    std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
    EXPECT_EQ(suite_test::run_command(cmd), 0) << cmd;
    return path;
  }
  // A fresh graph that has rendered a file made by ffmpeg from `args`.
  HRESULT RenderNew(const std::string& name, const std::string& args, std::string* path) {
    // The framework has already run SetUp when a test body starts, so the graph at hand is taken
    // down before a new one is made.
    TearDown();
    SetUp();
    *path = Make(name, args);
    // The result is passed on unchanged, since callers must tell S_OK from success codes such as
    // VFW_S_PARTIAL_RENDER.
    return graph->RenderFile(win32::utf8_to_utf16(*path).c_str(), nullptr);
  }
  // Finds the first filter of a class in the graph, or returns an empty pointer when there is
  // none.
  ComPtr<IBaseFilter> Filter(const CLSID& clsid) {
    ComPtr<IEnumFilters> e;
    graph->EnumFilters(e.put());
    for (IBaseFilter* f = nullptr; e->Next(1, &f, nullptr) == S_OK;) {
      CLSID c{};
      f->GetClassID(&c);
      // Next() handed over a reference. Attach keeps that one without adding another, while
      // filters that do not match are released in the loop.
      if (c == clsid) return ComPtr<IBaseFilter>::Attach(f);
      f->Release();
    }
    return {};
  }
  std::vector<CLSID> Classes() {
    std::vector<CLSID> out;
    ComPtr<IEnumFilters> e;
    graph->EnumFilters(e.put());
    IBaseFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
      CLSID c{};
      f->GetClassID(&c);
      out.push_back(c);
      f->Release();
    }
    return out;
  }
  // Returns the renderer whose input is connected with the given major type, or null. The pointer
  // is borrowed: it is valid only until SetUp or TearDown clears g_sinks. The cast holds because
  // nothing but RecorderFactory fills the list.
  RecordingSinkFilter* Sink(const GUID& major) {
    std::lock_guard<std::mutex> lk(g_sinks_mu);
    for (auto& s : g_sinks) {
      auto* sink = static_cast<RecordingSinkFilter*>(s.get());
      if (sink->GetPin(0)->IsConnected() && sink->GetPin(0)->CurrentMediaType().majortype == major)
        return sink;
    }
    return nullptr;
  }
  // Empties the event queue and counts the EC_COMPLETE events in it; other events are discarded.
  // The wait applies to each event, so 0 takes just what is already queued.
  int CountCompletions(LONG wait_ms) {
    int n = 0;
    LONG code;
    LONG_PTR p1, p2;
    while (events->GetEvent(&code, &p1, &p2, wait_ms) == S_OK)
      if (code == EC_COMPLETE) ++n;
    return n;
  }

  // Allocated at the end of SetUpTestSuite and deleted in TearDownTestSuite; the tests put their
  // media files and ffmpeg's reference output there.
  static std::string* dir_;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IMediaFilter> media_filter;
};
std::string* RenderFileTest::dir_ = nullptr;

bool Has(const std::vector<CLSID>& v, const CLSID& c) { return std::find(v.begin(), v.end(), c) != v.end(); }

// Both generators are endless, and -t 1.6 ends them. That gives 1.6 x 25 = 40 pictures, the count
// that later tests expect, so a change here must be carried over to them. The trailing space lets
// a test append its codec options directly.
const char* kSource =
    "-f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.6 "
    "-pix_fmt yuv420p ";

}  // namespace

// Renders each file, runs it to the end and compares the recorded data with ffmpeg's own decoding.
// Pictures are compared as whole lists of hashes, so a missing, extra or reordered picture fails
// as well as a wrong one.
TEST_F(RenderFileTest, EverydayFilesDecodeExactlyAsFfmpegDoes) {
  // GUID_NULL for audio means that no decoder is expected in the graph. Width and height are the
  // expected coded size, which the DV cases override with 720 by 576.
  struct Case {
    const char* file;
    std::string args;
    CLSID demux, video, audio;
    int width = 176, height = 144;
  } cases[] = {
      {"h264_aac.mp4", std::string(kSource) + "-c:v libx264 -preset ultrafast -bf 2 -g 12 -c:a aac -b:a 96k",
       CLSID_OutsideDemultiplexer, CLSID_OutsideAvcDecoder, CLSID_OutsideAacDecoder},
      {"mpeg2_ac3.mpg", std::string(kSource) + "-c:v mpeg2video -bf 2 -g 12 -c:a ac3 -b:a 128k -f vob",
       CLSID_OutsideDemultiplexer, CLSID_OutsideMpeg2Decoder, CLSID_OutsideAc3Decoder},
      {"h264_mp2.mkv", std::string(kSource) + "-c:v libx264 -preset ultrafast -c:a mp2 -b:a 128k",
       CLSID_OutsideDemultiplexer, CLSID_OutsideAvcDecoder, CLSID_OutsideMpegAudioDecoder},
      {"h264_adts.ts",
       std::string(kSource) + "-c:v libx264 -preset ultrafast -bf 2 -c:a aac -b:a 96k -f mpegts",
       CLSID_OutsideDemultiplexer, CLSID_OutsideAvcDecoder, CLSID_OutsideAacDecoder},
      // Everyday sources that only intelligent connection decodes: DV,
      // Windows Media, Sorenson Spark and QuickTime's big-endian PCM.
      {"dv_pcm.avi", std::string(kSource) + "-vf scale=720:576 -c:v dvvideo -c:a pcm_s16le",
       CLSID_OutsideDemultiplexer, CLSID_OutsideDvDecoder, GUID_NULL, 720, 576},
      {"dv_twos.mov", std::string(kSource) + "-vf scale=720:576 -c:v dvvideo -c:a pcm_s16be",
       CLSID_OutsideDemultiplexer, CLSID_OutsideDvDecoder, CLSID_OutsideWindowsMediaAudioDecoder, 720, 576},
      {"wmv2_wma.wmv", std::string(kSource) + "-c:v wmv2 -c:a wmav2 -b:a 64k", CLSID_OutsideDemultiplexer,
       CLSID_OutsideWindowsMediaDecoder, CLSID_OutsideWindowsMediaAudioDecoder},
      {"wmv1_wma1.asf", std::string(kSource) + "-c:v wmv1 -c:a wmav1 -b:a 64k", CLSID_OutsideDemultiplexer,
       CLSID_OutsideWindowsMediaDecoder, CLSID_OutsideWindowsMediaAudioDecoder},
      {"flv1_mp3.flv", std::string(kSource) + "-c:v flv1 -c:a libmp3lame -ar 44100",
       CLSID_OutsideDemultiplexer, CLSID_OutsideSorensonDecoder, CLSID_OutsideMpegAudioDecoder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path;
    ASSERT_EQ(RenderNew(c.file, c.args, &path), S_OK);
    auto classes = Classes();
    EXPECT_TRUE(Has(classes, CLSID_AsyncReader));
    EXPECT_TRUE(Has(classes, c.demux));
    EXPECT_TRUE(Has(classes, c.video));
    if (c.audio != GUID_NULL) {  // PCM needs no decoder
      EXPECT_TRUE(Has(classes, c.audio));
    }
    RecordingSinkFilter* video = Sink(MEDIATYPE_Video);
    RecordingSinkFilter* audio = Sink(MEDIATYPE_Audio);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    // Without a clock the graph runs as fast as it can instead of in real time, and no picture is
    // late against a presentation time.
    ASSERT_EQ(media_filter->SetSyncSource(nullptr), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    // The limit is two minutes; a graph that never completes fails the test here instead of
    // blocking it.
    ASSERT_EQ(events->WaitForCompletion(120000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);

    const CMediaType& vt = video->GetPin(0)->CurrentMediaType();
    // The bitmap header sits at a different offset in the two format blocks, so the format type
    // has to be checked before the cast.
    const BITMAPINFOHEADER& bmi = vt.formattype == FORMAT_VideoInfo2
                                      ? reinterpret_cast<const VIDEOINFOHEADER2*>(vt.Format())->bmiHeader
                                      : reinterpret_cast<const VIDEOINFOHEADER*>(vt.Format())->bmiHeader;
    // For 176 by 144 the chroma planes are 88 by 72, so a picture holds 25344 + 2 x 6336 = 38016
    // bytes.
    size_t w = static_cast<size_t>(bmi.biWidth), h = static_cast<size_t>(bmi.biHeight), cw = w / 2,
           ch = h / 2;
    std::vector<std::string> ours;
    for (const Record& r : video->Records()) {
      // YV12 is Y, V, U; the reference hashes Y, U, V.
      std::vector<BYTE> i420(r.data.begin(), r.data.begin() + static_cast<long>(w * h));
      // At 176 by 144, V starts at byte 25344 and U at byte 31680. Copying U first and V second
      // gives the plane order of the reference.
      const BYTE* v = r.data.data() + w * h;
      const BYTE* u = v + cw * ch;
      i420.insert(i420.end(), u, u + cw * ch);
      i420.insert(i420.end(), v, v + cw * ch);
      ours.push_back(Md5(i420.data(), i420.size()));
    }
    EXPECT_EQ(ours, ReferenceVideoMd5(path, *dir_));

    // The samples are joined before hashing, so how the sound was divided into samples does not
    // matter, only its bytes and their order.
    std::vector<BYTE> pcm;
    for (const Record& r : audio->Records()) pcm.insert(pcm.end(), r.data.begin(), r.data.end());
    EXPECT_EQ(Md5(pcm.data(), pcm.size()), ReferenceAudioMd5(path, *dir_))
        << pcm.size() << " bytes against " << suite_test::read_file(*dir_ + "/ref.pcm").size() << " in "
        << audio->Records().size() << " samples from " << audio->Records().front().start << " to "
        << audio->Records().back().start;

    // The video window's view of the connected picture.
    ComPtr<IBasicVideo2> basic;
    ASSERT_EQ(graph.As(IID_IBasicVideo2, &basic), S_OK);
    LONG vw = 0, vh = 0, ax = 0, ay = 0;
    EXPECT_EQ(basic->GetVideoSize(&vw, &vh), S_OK);
    EXPECT_EQ(vw, c.width);
    EXPECT_EQ(vh, c.height);
    EXPECT_EQ(basic->GetPreferredAspectRatio(&ax, &ay), S_OK);
    // Cross-multiplying compares the ratios without requiring a particular reduction: 11:9 passes
    // because 11 x 144 and 9 x 176 are both 1584. The DV cases must give the same shape although
    // 720 by 576 is 5:4.
    EXPECT_EQ(ax * 144, ay * 176) << "the source's display aspect, whatever the coded size";
    ComPtr<IVideoWindow> window;
    ASSERT_EQ(graph.As(IID_IVideoWindow, &window), S_OK);
    EXPECT_EQ(window->SetWindowPosition(0, 0, 640, 480), S_OK);
    LONG l, t, w2, h2;
    window->GetWindowPosition(&l, &t, &w2, &h2);
    EXPECT_EQ(w2, 640);

    control->Stop();
    // Both renderers reach the end of their streams, yet the graph must report this once. The
    // count relies on WaitForCompletion having left the event in the queue.
    EXPECT_EQ(CountCompletions(0), 1) << "one EC_COMPLETE for the whole graph";
  }
}

// The expected result is a success code: the graph stays usable with its sound connected, and the
// video pin is left open with its compressed type on offer.
TEST_F(RenderFileTest, StreamsWithoutDecoderLeaveAPartialRender) {
  // MPEG-4 Part 2 video has no decoder here: the demultiplexer still offers its compressed type.
  std::string path = Make("mpeg4_aac.mp4", std::string(kSource) + "-c:v mpeg4 -c:a aac");
  EXPECT_EQ(graph->RenderFile(win32::utf8_to_utf16(path).c_str(), nullptr), VFW_S_PARTIAL_RENDER);
  ComPtr<IBaseFilter> demux;
  ComPtr<IEnumFilters> e;
  graph->EnumFilters(e.put());
  IBaseFilter* f = nullptr;
  while (e->Next(1, &f, nullptr) == S_OK) {
    CLSID c{};
    f->GetClassID(&c);
    // This constructor adds a reference of its own, unlike Attach in Filter(), so the Release
    // below is due for the matching filter too.
    if (c == CLSID_OutsideDemultiplexer) demux = ComPtr<IBaseFilter>(f);
    f->Release();
  }
  ASSERT_TRUE(demux);
  ComPtr<IPin> video;
  ASSERT_EQ(demux->FindPin(u"Video", video.put()), S_OK);
  ComPtr<IPin> peer;
  EXPECT_EQ(video->ConnectedTo(peer.put()), VFW_E_NOT_CONNECTED);
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(video->EnumMediaTypes(types.put()), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_mp4v);
  EXPECT_EQ(mt->formattype, FORMAT_VideoInfo);
  EXPECT_GT(mt->cbFormat, sizeof(VIDEOINFOHEADER)) << "the decoder configuration follows the header";
  DeleteMediaType(mt);
  // The audio still plays to the end.
  media_filter->SetSyncSource(nullptr);
  // With the video pin unconnected, the end of the sound alone has to complete the graph.
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(120000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
}

// Builds the chain by hand. ConnectDirect inserts no filters between two pins, so each connection
// shows that the two pins agree on a type by themselves; only the decoder's output is left to the
// graph's own choice.
TEST_F(RenderFileTest, ProgramStreamDemultiplexerConnectsDirectly) {
  std::string path = Make("direct.mpg", std::string(kSource) + "-c:v mpeg2video -c:a mp2 -f vob");
  ComPtr<IBaseFilter> source, demux;
  ASSERT_EQ(graph->AddSourceFilter(win32::utf8_to_utf16(path).c_str(), nullptr, source.put()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_OutsidePsDemultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             demux.put_void()),
            S_OK);
  // The DVD source configures the demultiplexer through its settings interface.
  ComPtr<IModuleConfig> config;
  ASSERT_EQ(demux.As(IID_IModuleConfig, &config), S_OK);
  const GUID settings[6] = {PARAM_DvdDemux1, PARAM_DvdDemux2, PARAM_DvdDemux3,
                            PARAM_DvdDemux4, PARAM_DvdDemux5, PARAM_DvdDemux6};
  for (const GUID& g : settings) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 16777216;
    // SetValue only stages a value; the callback further down hears of it when CommitChanges is
    // called.
    EXPECT_EQ(config->SetValue(&g, &v), S_OK);
  }
  // Lives on the stack, so AddRef and Release return fixed numbers and never delete it. It has to
  // be removed from the module before the test function returns.
  struct Recorder : IModuleCallback {
    std::vector<GUID> ids;
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnParamsChanged(LONG n, const GUID* changed) override {
      ids.insert(ids.end(), changed, changed + n);
      return S_OK;
    }
  } recorder;
  ASSERT_EQ(config->AddCallback(&recorder), S_OK);
  EXPECT_EQ(config->CommitChanges(nullptr), S_OK);
  // The commit must report all six identifiers, in the order in which they were set.
  EXPECT_EQ(recorder.ids, std::vector<GUID>(std::begin(settings), std::end(settings)));
  EXPECT_EQ(config->CommitChanges(nullptr), S_OK);  // nothing staged: no call
  EXPECT_EQ(recorder.ids.size(), 6u);
  EXPECT_EQ(config->RemoveCallback(&recorder), S_OK);
  // A callback that is no longer registered gives S_FALSE, not an error.
  EXPECT_EQ(config->RemoveCallback(&recorder), S_FALSE);
  // The settings are not kept: saving and loading say so instead of reporting success.
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  EXPECT_EQ(config->Save(stream, TRUE), E_NOTIMPL);
  EXPECT_EQ(config->Load(stream), E_NOTIMPL);
  stream->Release();
  EXPECT_EQ(config->SaveToRegistry(HKEY_CURRENT_USER, u"Software\\Veltrane\\Outside", FALSE), E_NOTIMPL);
  EXPECT_EQ(config->LoadFromRegistry(HKEY_CURRENT_USER, u"Software\\Veltrane\\Outside", TRUE), E_NOTIMPL);
  VARIANT got;
  VariantInit(&got);
  ASSERT_EQ(config->GetValue(&settings[1], &got), S_OK);
  EXPECT_EQ(got.lVal, 16777216);
  VARIANT other;
  VariantInit(&other);
  other.vt = VT_I4;
  // CLSID_FilterGraph names a class and not a parameter, so it stands in here for an unknown
  // identifier.
  EXPECT_EQ(config->SetValue(&CLSID_FilterGraph, &other), E_INVALIDARG);
  ASSERT_EQ(graph->AddFilter(demux.get(), u"Demultiplexer"), S_OK);
  ComPtr<IPin> out, in, video;
  ASSERT_EQ(source->FindPin(u"Output", out.put()), S_OK);
  ASSERT_EQ(demux->FindPin(u"Input", in.put()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
  ASSERT_EQ(demux->FindPin(u"Video", video.put()), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(video->EnumMediaTypes(types.put()), S_OK);
  ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_MPEG2_VIDEO);
  DeleteMediaType(mt);
  // The MPEG-2 decoder by class identifier, input connected directly.
  ComPtr<IBaseFilter> decoder;
  ASSERT_EQ(CoCreateInstance(CLSID_OutsideMpeg2Decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             decoder.put_void()),
            S_OK);
  // Both filters must be in the graph before ConnectDirect can join their pins.
  ASSERT_EQ(graph->AddFilter(decoder.get(), u"Video Decoder"), S_OK);
  ComPtr<IPin> dec_in, sub_in, dec_out;
  ASSERT_EQ(decoder->FindPin(u"In", dec_in.put()), S_OK);
  ASSERT_EQ(decoder->FindPin(u"SubPicture In", sub_in.put()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(video.get(), dec_in.get(), nullptr), S_OK);
  ASSERT_EQ(decoder->FindPin(u"Out", dec_out.put()), S_OK);
  // The subpicture input was looked up but left unconnected, and rendering the picture output must
  // succeed without it.
  ASSERT_EQ(graph->Render(dec_out.get()), S_OK);
}

// Packets read ahead are bounded by bytes as well as by count: a camera's high-rate stream must
// not hold 32 pictures of a megabyte each in the demultiplexer's queue.
TEST_F(RenderFileTest, HighRateVideoReadsFewerPacketsAhead) {
  // The buffer count of the video connection must lie between fewest and most. Everyday video
  // reaches the limit by count, 32. The noise has 1280 x 720 = 921600 luma bytes a picture that
  // hardly compress, so there the limit by bytes applies first. Its 3 pictures come from 3 seconds
  // at one a second.
  struct Case {
    const char* file;
    std::string args;
    LONG fewest, most;
    size_t pictures;
  } cases[] = {
      {"everyday.mp4", std::string(kSource) + "-c:v libx264 -preset ultrafast -c:a aac", 32, 32, 40},
      // Noise, coded losslessly at one picture a second: about a megabyte per picture.
      {"high_rate.mp4",
       "-f lavfi -i nullsrc=size=1280x720:rate=1,geq=lum='random(1)*255':cb=128:cr=128 -t 3 -pix_fmt yuv420p "
       "-c:v libx264 -preset ultrafast -qp 0",
       12, 13, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path;
    ASSERT_EQ(RenderNew(c.file, c.args, &path), S_OK);
    ComPtr<IBaseFilter> demux = Filter(CLSID_OutsideDemultiplexer);
    ASSERT_TRUE(demux);
    ComPtr<IPin> video, peer;
    ASSERT_EQ(demux->FindPin(u"Video", video.put()), S_OK);
    ASSERT_EQ(video->ConnectedTo(peer.put()), S_OK);
    ComPtr<IMemInputPin> input;
    ASSERT_EQ(peer.As(IID_IMemInputPin, &input), S_OK);
    ComPtr<IMemAllocator> allocator;
    // The decoder's input pin gives the allocator of this connection. Its buffer count is the
    // number of packets that can be under way at once, and so how far the demultiplexer can read
    // ahead.
    ASSERT_EQ(input->GetAllocator(allocator.put()), S_OK);
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(allocator->GetProperties(&props), S_OK);
    EXPECT_GE(props.cBuffers, c.fewest);
    EXPECT_LE(props.cBuffers, c.most);
    // The short queue still carries every picture through.
    ASSERT_EQ(media_filter->SetSyncSource(nullptr), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(120000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    RecordingSinkFilter* sink = Sink(MEDIATYPE_Video);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Records().size(), c.pictures);
  }
}

TEST_F(RenderFileTest, HundredRunStopCyclesOnOneDecodingGraph) {
  std::string path = Make("cycles.mp4", std::string(kSource) + "-c:v libx264 -preset ultrafast -c:a aac");
  ASSERT_EQ(graph->RenderFile(win32::utf8_to_utf16(path).c_str(), nullptr), S_OK);
  media_filter->SetSyncSource(nullptr);
  RecordingSinkFilter* video = Sink(MEDIATYPE_Video);
  ASSERT_NE(video, nullptr);
  for (int i = 0; i < 100; ++i) {
    // Cleared before each run, so that the wait below is met by a picture of this cycle and not by
    // one left from the cycle before.
    video->Clear();
    ASSERT_EQ(control->Run(), S_OK);
    ASSERT_TRUE(video->WaitForRecords(1)) << "cycle " << i << ": no picture reached the renderer";
    ASSERT_EQ(control->Stop(), S_OK);
  }
  video->Clear();
  // A short cycle may have reached the end of the file. Its EC_COMPLETE is removed here, or the
  // wait below could return before the last run has finished.
  CountCompletions(0);
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(120000, &code), S_OK);
  // All 40 pictures mean that the run began at the start of the file and lost nothing after a
  // hundred stops.
  EXPECT_EQ(video->Records().size(), 40u);
}

// Each damaged file may be refused by RenderFile or may render. If it renders, the run must end
// with a completion or an abort event within the time limit.
TEST_F(RenderFileTest, BadInputFailsOrAbortsButNeverHangs) {
  std::string good = Make("bad_base.mp4", std::string(kSource) + "-c:v libx264 -preset ultrafast -c:a aac");
  std::string content = suite_test::read_file(good);
  std::string mkv = suite_test::read_file(
      Make("bad_base.mkv", std::string(kSource) + "-c:v libx264 -preset ultrafast -c:a mp2"));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated.mp4", content.substr(0, content.size() * 6 / 10)},
      {"truncated.mkv", mkv.substr(0, mkv.size() * 6 / 10)},
      {"corrupt.mp4",
       [&] {
         std::string s = content;
         // Overwrites up to 4000 bytes from one third of the file on; the second bound covers a
         // file that ends sooner.
         for (size_t i = s.size() / 3; i < s.size() / 3 + 4000 && i < s.size(); ++i)
           s[i] = static_cast<char>(i * 131);
         return s;
       }()},
      {"noise.bin",
       [] {
         std::string s(50000, '\0');
         uint32_t x = 12345;
         // A generator with a fixed seed gives the same noise on each run. The top byte is taken
         // because the low bits of such a generator repeat after short periods.
         for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
         return s;
       }()},
      {"empty.mp4", std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string path = *dir_ + "/" + c.name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the graph opens it.
    std::ofstream(path, std::ios::binary) << c.bytes;
    HRESULT hr = graph->RenderFile(win32::utf8_to_utf16(path).c_str(), nullptr);
    if (FAILED(hr)) continue;
    media_filter->SetSyncSource(nullptr);
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(120000, &code), S_OK);
    EXPECT_TRUE(code == EC_COMPLETE || code == EC_ERRORABORT) << code;
    control->Stop();
  }
  std::u16string missing = win32::utf8_to_utf16(*dir_ + "/missing file.mp4");
  // 2 is ERROR_FILE_NOT_FOUND. The error text below must name the whole path, including the space
  // in it.
  EXPECT_EQ(graph->RenderFile(missing.c_str(), nullptr), HRESULT_FROM_WIN32(2u));
  ComPtr<IGraphErrorText> text;
  ASSERT_EQ(graph.As(IID_IGraphErrorText, &text), S_OK);
  LPWSTR message = nullptr;
  ASSERT_EQ(text->GetLastErrorText(&message), S_OK);
  EXPECT_NE(std::u16string(message).find(missing), std::u16string::npos);
  CoTaskMemFree(message);
}

// With a scene-cut threshold of 0 and equal minimum and maximum spacing, key frames fall at
// exactly every 12th picture. A seek to 1.0 s must therefore restart at picture 24.
TEST_F(RenderFileTest, SeekingWhilePausedFlushesAndRestartsAtTheKeyFrame) {
  // Key frames every 12 pictures at 25 per second: 0, 0.48, 0.96, 1.44 s.
  std::string path = Make("seek.mp4", std::string(kSource) +
                                          "-c:v libx264 -preset ultrafast -g 12 -keyint_min 12 "
                                          "-sc_threshold 0 -c:a aac");
  ASSERT_EQ(graph->RenderFile(win32::utf8_to_utf16(path).c_str(), nullptr), S_OK);
  media_filter->SetSyncSource(nullptr);
  RecordingSinkFilter* video = Sink(MEDIATYPE_Video);
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(control->Pause(), S_OK);
  ASSERT_TRUE(video->WaitForRecords(1)) << "pausing delivered no picture";
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(graph.As(IID_IMediaSeeking, &seeking), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  // Times are in units of 100 ns, so 1.6 s is 1.6e7; a tenth of a second either way is accepted.
  EXPECT_NEAR(static_cast<double>(duration), 1.6e7, 0.1e7);
  LONGLONG target = 10000000;  // 1.0 s
  ASSERT_EQ(seeking->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(120000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  // Pictures after the last flush: from the key frame at 0.96 s to the end.
  auto log = video->Log();
  auto last_flush = std::find(log.rbegin(), log.rend(), std::string("end-flush"));
  ASSERT_NE(last_flush, log.rend()) << "the seek flushed the renderer";
  // Counting backwards from the end of the log to the last flush gives the pictures delivered
  // after the seek.
  size_t after = static_cast<size_t>(std::count(log.rbegin(), last_flush, std::string("sample")));
  auto recs = video->Records();
  ASSERT_GE(recs.size(), after);
  ASSERT_GT(after, 0u);
  // The records still hold pictures from before the seek, so the first new one is found from the
  // end: with 1 old and 16 new records it is at index 17 - 16 = 1.
  const Record& first = recs[recs.size() - after];
  // Picture 24 at 25 a second starts at 0.96 s, or 9.6e6 units. The tolerance is half a picture's
  // duration, so a neighbouring picture would fail.
  EXPECT_NEAR(static_cast<double>(first.start), 9.6e6, 0.2e6);
  EXPECT_EQ(after, 16u) << "pictures 24 to 39";
}
