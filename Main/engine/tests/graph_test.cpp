// The graph halves with real modules: the default source chain into recording sinks that stand in
// for the encoders (checked against ffmpeg's own decoding, scaling and frame-rate conversion), the
// scaler choice of the size modes, filters by friendly name, and whole transfers of the computer
// target that abort, name their outputs, read from a web address or have no sound.
#include <ffmpeg_filters/ids.h>
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/mpeg4_handlers.h>
#include <sandrel/task.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>
#include <transfer_standins/ids.h>
#include <win32/strings.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <suite_test/http_server.h>
#include "testfilters.h"
#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;
using namespace sandrel_test;
using dshow_test::RawFrame;
using dshow_test::RawSourceFilter;
using dshow_test::RecordingSinkFilter;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;

namespace {

// Any stat failure reads as "not there", a dangling link or an unreachable folder included.
bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// Iteration order is unspecified, so the names are sorted to compare with fixed lists. Names that
// start with a dot are listed too, so a temporary output left behind would show up in these
// comparisons.
std::vector<std::string> FolderContents(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the last comma-separated field of each framemd5 line and drops its leading blanks: "0, 0,
// 0, 1, 345600, ab12" gives "ab12". Lines that start with '#' are headers with no picture behind
// them. The order of the pictures is kept, so two lists can be compared slot by slot.
std::vector<std::string> Hashes(const std::string& framemd5) {
  std::vector<std::string> out;
  std::istringstream in(framemd5);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string h = line.substr(line.rfind(',') + 1);
    h.erase(0, h.find_first_not_of(' '));
    out.push_back(h);
  }
  return out;
}

// An output format whose "encoders" are recording sinks; the frame-rate converter and the scaler
// go in front of the video sink by the handler's current settings, as every format does.
class ProbeHandler : public CTargetHandler {
 public:
  // Returns the two pins with a reference each, which the caller must release. The graph is
  // remembered here because AddMultiplexer gets no argument, so this has to run first.
  HRESULT AddEncoders(const CString&, IGraphBuilder* graph, IPin** video_in, IPin** audio_in) override {
    HRESULT hr = S_OK;
    video = new RecordingSinkFilter(&hr);
    audio = new RecordingSinkFilter(&hr);
    video_hold = video;
    audio_hold = audio;
    video->accept_major = MEDIATYPE_Video;
    // With GUID_NULL no particular layout is named here; WritePictures reads from the connection
    // which one was agreed on.
    video->accept_subtype = picture_subtype;
    audio->accept_major = MEDIATYPE_Audio;
    audio->accept_subtype = MEDIASUBTYPE_PCM;
    graph->AddFilter(video, u"Video Encoder");
    graph->AddFilter(audio, u"Audio Encoder");
    graph_ = graph;
    *video_in = video->GetPin(0);
    (*video_in)->AddRef();
    *audio_in = audio->GetPin(0);
    (*audio_in)->AddRef();
    return S_OK;
  }
  // Both steps insert in front of the same sink pin, so the scaler, which goes in second, ends up
  // nearest the sink and the frame-rate converter works on unscaled pictures. If the converter
  // fails, the scaler is not tried.
  HRESULT AddMultiplexer() override {
    // This pointer carries no reference of its own, so it is not released here, and AddEncoders
    // has to add one for each pin it hands out.
    IPin* pin = video->GetPin(0);
    HRESULT hr = InsertFrameRateConverter(graph_.get(), pin);
    if (SUCCEEDED(hr)) hr = InsertResizer(pin, graph_.get());
    return hr;
  }
  CString GetFileExtension() override { return u"none"; }
  CString GetDisplayName() override { return u"Probe"; }
  // With both counts at zero there is no valid index for the two getters, so their empty bodies
  // leave the output arguments untouched.
  int GetAudioEncoderCount() override { return 0; }
  void GetAudioEncoder(int, CString*, GUID*) override {}
  int GetVideoEncoderCount() override { return 0; }
  void GetVideoEncoder(int, CString*, GUID*) override {}

  GUID picture_subtype = MEDIASUBTYPE_YV12;  // planar 4:2:0 as the decoders give it
  RecordingSinkFilter* video = nullptr;
  RecordingSinkFilter* audio = nullptr;
  // These keep the sinks alive beyond the task and its graph. RunProbe's task is gone when the
  // tests read the records through the raw pointers above.
  ComPtr<IBaseFilter> video_hold, audio_hold;
};

// Puts ProbeHandler in the place of a real target, so that a task builds its source half and ends
// in the recording sinks. BuildGraph must come before CompleteGraph, which relies on the sink and
// the graph that AddEncoders stored.
class ProbeTarget : public CTargetDevice {
 public:
  explicit ProbeTarget(CKestrinDoc* doc) : CTargetDevice(doc) {}
  HRESULT BuildGraph(CSourceDevice*, CTranscodeTask* task) override {
    ComPtr<IPin> v, a;
    HRESULT hr = handler.AddEncoders(u"", task->GetGraph(), v.put(), a.put());
    if (SUCCEEDED(hr)) task->SetInputPins(v.get(), a.get());
    return hr;
  }
  HRESULT CompleteGraph(CSourceDevice*, CTranscodeTask* task) override {
    HRESULT hr = handler.AddMultiplexer();
    // The time grabber goes in only once the converter and the scaler are in place; a failure
    // there is returned as it is.
    return FAILED(hr) ? hr : task->InsertTimeGrabber();
  }
  ProbeHandler handler;
};

// The picture tests run in a fixed chain: RunProbe records a clip, WritePictures turns the records
// into one raw file, and OurHashes and SourceHashes give one hash per picture for that file and
// for ffmpeg's own reading of the clip.
class GraphTest : public ::testing::Test {
 protected:
  // Runs once per suite, and again for TransferTest, which inherits it as a suite of its own.
  static void SetUpTestSuite() {
    std::string missing;
    ASSERT_TRUE(RegisterTransferModules(&missing)) << missing;
  }
  void SetUp() override {
    // A second call on the same thread gives S_FALSE, which is still a success; a check for S_OK
    // would fail from the second test on.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    doc = std::make_unique<CKestrinDoc>(ui, power);
    // Both device pointers belong to the document and are valid only as long as it is. The casts
    // are unchecked, so the id and the name must lead to devices of exactly these types.
    source = static_cast<CSourceDevice*>(doc->FindDeviceById(CKestrinDoc::kComputerSource));
    computer = static_cast<CComputerTgtDev*>(doc->FindDeviceByName(u"My Computer", 1));
  }
  // Runs one task of the probe target to its end.
  std::unique_ptr<ProbeTarget> RunProbe(const std::string& clip, const TargetVideoFormat& video,
                                        const GUID& subtype = MEDIASUBTYPE_YV12) {
    // The target is declared before the task, so it outlives it, and it is returned because its
    // handler owns the recordings. The format and the subtype must be set before Start, which
    // leads to the graph being built from them.
    auto target = std::make_unique<ProbeTarget>(doc.get());
    target->handler.CurrentVideo() = video;
    target->handler.picture_subtype = subtype;
    CTranscodeTask task(source, target.get(), u"probe", utf8_to_utf16(clip), false);
    EXPECT_TRUE(task.Start()) << (ui.errors.empty() ? "" : ui.errors[0]);
    // Poll returns false once the task is over, whether well or badly; HasFailed then tells which.
    suite_test::eventually([&] { return !task.Poll(); }, "the probe's task to end", std::chrono::minutes(5));
    EXPECT_FALSE(task.HasFailed());
    return target;
  }
  // The recorded pictures as planar 4:2:0 (I420 order) in a file, with their size.
  std::string WritePictures(RecordingSinkFilter* sink, int* w, int* h) {
    // The call fills mt with a copy whose format block belongs to the caller. The size and the
    // subtype are therefore read before FreeMediaType, after which bmi points to freed memory.
    AM_MEDIA_TYPE mt{};
    EXPECT_EQ(S_OK, sink->GetPin(0)->ConnectionMediaType(&mt));
    // The bitmap header lies at a different offset in the two format structures, so the format
    // type has to choose the cast.
    const BITMAPINFOHEADER* bmi = mt.formattype == FORMAT_VideoInfo2
                                      ? &reinterpret_cast<VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader
                                      : &reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    *w = bmi->biWidth;
    *h = std::abs(bmi->biHeight);
    // YV12 stores the V plane before the U plane; IYUV and I420 store U first.
    const bool yv12 = mt.subtype == MEDIASUBTYPE_YV12;
    EXPECT_TRUE(yv12 || mt.subtype == MEDIASUBTYPE_IYUV || mt.subtype == MEDIASUBTYPE_I420);
    FreeMediaType(mt);
    // Odd sizes round the chroma planes up. For 640x360, luma is 230400 bytes and each chroma
    // plane 320 * 180 = 57600, so a record must hold 345600 bytes; rows with padding would fail
    // the size check below.
    const size_t luma = size_t(*w) * *h, chroma = size_t((*w + 1) / 2) * ((*h + 1) / 2);
    std::string path = NewFolder("pictures") + "/rec.yuv";
    std::ofstream out(path, std::ios::binary);
    for (const auto& r : sink->Records()) {
      EXPECT_EQ(luma + 2 * chroma, r.data.size());
      const char* p = reinterpret_cast<const char*>(r.data.data());
      out.write(p, std::streamsize(luma));
      // U is written first: for YV12 it is the second chroma plane, so the first is skipped here
      // and written by the next line.
      out.write(p + luma + (yv12 ? chroma : 0), std::streamsize(chroma));
      out.write(p + luma + (yv12 ? 0 : chroma), std::streamsize(chroma));
    }
    return path;
  }
  // A raw file has no header, so ffmpeg must be told the size and the layout. A wrong size would
  // cut the pictures at the wrong places and change every hash.
  std::vector<std::string> OurHashes(const std::string& raw, int w, int h) {
    std::string out;
    Shell("ffmpeg -v error -f rawvideo -s " + std::to_string(w) + "x" + std::to_string(h) +
              " -pix_fmt yuv420p -i '" + raw + "' -f framemd5 -",
          &out);
    return Hashes(out);
  }
  // Passthrough keeps ffmpeg from repeating or dropping pictures to even out the rate, so the list
  // has one hash per picture that leaves the decoder or the filters. The filter text goes into the
  // command unquoted and must hold no blanks. Both lists use yuv420p, without which the hashes
  // could not be compared.
  std::vector<std::string> SourceHashes(const std::string& clip, const std::string& filters) {
    std::string out;
    Shell("ffmpeg -v error -i '" + clip + "' -map 0:v -vsync passthrough " +
              (filters.empty() ? "" : "-vf " + filters + " ") + "-pix_fmt yuv420p -f framemd5 -",
          &out);
    return Hashes(out);
  }

  FakeUi ui;
  FakePower power;
  std::unique_ptr<CKestrinDoc> doc;
  CSourceDevice* source = nullptr;
  CComputerTgtDev* computer = nullptr;
};

TEST_F(GraphTest, SourceHalfDeliversExactlyWhatFfmpegDecodes) {
  const Clip clips[] = {Clip::Mp4Avc640x360, Clip::MpegPs640x480, Clip::XvidAvi640x480, Clip::Mkv160x120};
  for (Clip c : clips) {
    const std::string clip = MakeClip(c);
    SCOPED_TRACE(clip);
    // A zeroed format asks for neither a new size nor a new rate, so the sink should get the
    // decoder's pictures unchanged.
    auto target = RunProbe(clip, TargetVideoFormat{});
    int w = 0, h = 0;
    std::string raw = WritePictures(target->handler.video, &w, &h);
    std::vector<std::string> ours = OurHashes(raw, w, h), ref = SourceHashes(clip, "");
    // Without this, a failed ffmpeg run and an empty recording would compare as equal.
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(ref, ours);
    // The sound as 16-bit PCM, byte for byte, from time 0 on (the AAC decoder's priming frame
    // comes before it, at a negative time, and ffmpeg leaves it out).
    std::vector<BYTE> pcm;
    // Buffers are kept or dropped whole: one that ends at or before 0 goes, one that starts before
    // 0 but ends after it stays complete.
    for (const auto& r : target->handler.audio->Records())
      if (r.stop > 0) pcm.insert(pcm.end(), r.data.begin(), r.data.end());
    std::string ref_pcm;
    Shell("ffmpeg -v error -i '" + clip + "' -map 0:a -f s16le -", &ref_pcm);
    ASSERT_GT(pcm.size(), 0u);
    EXPECT_EQ(ref_pcm.size(), pcm.size());
    // Compares only the common length, so differing sizes are reported above without reading past
    // the shorter buffer. The check for an empty recording matters here, since comparing zero
    // bytes would succeed.
    EXPECT_EQ(0, std::memcmp(pcm.data(), ref_pcm.data(), std::min(pcm.size(), ref_pcm.size())))
        << "sound differs";
  }
}

TEST_F(GraphTest, ScalerInFrontOfTheEncoderEqualsFfmpegBicubic) {
  const std::string clip = MakeClip(Clip::Mp4Avc640x360);
  TargetVideoFormat fmt{};
  // Mode 1 gives a frame of the full target size. 640x360 fits into 320x240 as 320x180, which
  // leaves 60 lines, 30 above and 30 below; that is where the pad filter's offset 0:30 comes from.
  fmt.size_mode = 1;
  fmt.width = 320;
  fmt.height = 240;
  auto target = RunProbe(clip, fmt, GUID_NULL);
  int w = 0, h = 0;
  std::string raw = WritePictures(target->handler.video, &w, &h);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  // The 16:9 picture keeps its shape in the 4:3 frame, between black bars.
  EXPECT_EQ(SourceHashes(clip, "scale=320:180:flags=bicubic,pad=320:240:0:30:black"), OurHashes(raw, w, h));
}

TEST_F(GraphTest, FrameRateConverterPassesOnlySourcePicturesInFfmpegsCount) {
  // Its pictures start 5 ms in, which decides the slots of the repeated pictures; ffmpeg's command
  // line keeps that start as the source half does.
  const std::string clip = MakeClip(Clip::Mkv160x120);
  TargetVideoFormat fmt{};
  // Asks for 29.97 pictures a second, the rate the expected list gets from fps=30000/1001.
  fmt.frame_rate = -2997;
  auto target = RunProbe(clip, fmt);
  int w = 0, h = 0;
  std::string raw = WritePictures(target->handler.video, &w, &h);
  std::vector<std::string> ours = OurHashes(raw, w, h);
  std::vector<std::string> source_frames = SourceHashes(clip, "");
  // Membership in this set shows that the converter only repeats or drops whole pictures; a
  // blended or altered one would have a hash of its own. It says nothing about order, which the
  // slot comparison covers.
  std::set<std::string> known(source_frames.begin(), source_frames.end());
  for (const std::string& hash : ours) EXPECT_TRUE(known.count(hash)) << "a picture that is not the source's";
  // The same pictures in the same slots as ffmpeg's fps filter, give or take the last one.
  const std::vector<std::string> expected = SourceHashes(clip, "fps=30000/1001");
  // One picture of difference is allowed at the end of the stream, so the loop below stops at the
  // shorter list.
  EXPECT_NEAR(double(expected.size()), double(ours.size()), 1.0);
  for (size_t i = 0; i < std::min(expected.size(), ours.size()); ++i)
    ASSERT_EQ(expected[i], ours[i]) << "slot " << i;
  // At this rate 25 source pictures fill about 30 slots, so an output no longer than the source
  // would mean that nothing was repeated.
  EXPECT_GT(ours.size(), source_frames.size()) << "25 to 29.97 repeats pictures";
}

// Works on a graph of one source and one sink that never runs: the choice depends only on the
// connected type and the settings, so the source needs no pictures.
TEST_F(GraphTest, ScaleDownOnlyModeChoosesTheScalerBySourceSize) {
  struct Case {
    int mode, target_w, target_h, src_w, src_h;
    HRESULT result;
    int out_w, out_h;  // 0: no scaler
    LONG full_hd;
  };
  // Mode 2 fits the picture into the target without enlarging it: 640x480 into 320x240 is scaled,
  // while 640x360 into 1920x1080 gets no scaler. A source that just reaches one target side, such
  // as 1920x800 or 720x1080, gets a scaler set to its own size. Mode 1 takes the target size even
  // when that enlarges, mode 0 never scales, and mode 3 is refused. The full HD setting is 1 for
  // 1920x1080 but not for 1920x1088.
  const Case cases[] = {
      {2, 1920, 1080, 640, 360, S_OK, 0, 0, 0},       {2, 1920, 1080, 1920, 800, S_OK, 1920, 800, 0},
      {2, 1920, 1080, 720, 1080, S_OK, 720, 1080, 0}, {2, 320, 240, 640, 480, S_OK, 320, 240, 0},
      {2, 320, 240, 160, 120, S_OK, 0, 0, 0},         {1, 1920, 1080, 640, 360, S_OK, 1920, 1080, 1},
      {1, 1920, 1088, 640, 360, S_OK, 1920, 1088, 0}, {0, 1920, 1080, 640, 360, S_OK, 0, 0, 0},
      {3, 320, 240, 640, 360, E_FAIL, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + ": " + std::to_string(c.src_w) + "x" + std::to_string(c.src_h));
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     graph.put_void()));
    VIDEOINFOHEADER v{};
    // In units of 100 ns: 40 ms a picture, or 25 a second.
    v.AvgTimePerFrame = 400000;
    v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    v.bmiHeader.biWidth = c.src_w;
    v.bmiHeader.biHeight = c.src_h;
    v.bmiHeader.biBitCount = 12;
    // Subtypes made from a FourCC carry that code in the first field of the GUID, which is also
    // what biCompression expects.
    v.bmiHeader.biCompression = MEDIASUBTYPE_I420.Data1;
    // 4:2:0 takes 12 bits a pixel: 640x360 gives 345600 bytes.
    v.bmiHeader.biSizeImage = DWORD(c.src_w * c.src_h * 3 / 2);
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_I420);
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
    HRESULT hr = S_OK;
    auto* src = new RawSourceFilter(mt, {}, &hr);
    ComPtr<IBaseFilter> src_hold(src);
    auto* sink = new RecordingSinkFilter(&hr);
    ComPtr<IBaseFilter> sink_hold(sink);
    graph->AddFilter(src, u"Source");
    graph->AddFilter(sink, u"Encoder");
    // A direct connection puts no other filter in between, so a scaler found later can only come
    // from InsertResizer.
    ASSERT_EQ(S_OK, graph->ConnectDirect(src->GetPin(0), sink->GetPin(0), nullptr));
    ProbeHandler handler;
    handler.CurrentVideo() = TargetVideoFormat{GUID_NULL, c.mode, c.target_w, c.target_h, 0, 0};
    EXPECT_EQ(c.result, handler.InsertResizer(sink->GetPin(0), graph.get()));
    // Looks back from the sink to the filter that now feeds it: the scaler if one was inserted,
    // otherwise still the source.
    ComPtr<IPin> up;
    sink->GetPin(0)->ConnectedTo(up.put());
    PIN_INFO info{};
    up->QueryPinInfo(&info);
    // QueryPinInfo hands out the filter with a reference; Attach takes that one over instead of
    // adding another, which would leak the filter.
    ComPtr<IBaseFilter> before = ComPtr<IBaseFilter>::Attach(info.pFilter);
    CLSID clsid{};
    before->GetClassID(&clsid);
    // This also covers the refused mode, which must leave the graph without a scaler.
    if (c.out_w == 0) {
      EXPECT_NE(CLSID_StandinScaler, clsid);
      continue;
    }
    ASSERT_EQ(CLSID_StandinScaler, clsid);
    ComPtr<IModuleConfig> cfg;
    ASSERT_EQ(S_OK, before.As(IID_IModuleConfig, &cfg));
    auto get = [&](const GUID& id) {
      VARIANT var;
      VariantInit(&var);
      cfg->GetValue(&id, &var);
      return var.lVal;
    };
    EXPECT_EQ(1, get(PARAM_ScalerEnable));
    EXPECT_EQ(c.out_w, get(PARAM_ScalerWidth));
    EXPECT_EQ(c.out_h, get(PARAM_ScalerHeight));
    EXPECT_EQ(c.full_hd, get(PARAM_ScalerFullHd));
  }
}

TEST_F(GraphTest, FriendlyNameMatchesAtTheStartOnly) {
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(S_OK, FindFilterByFriendlyName(u"Frame Rate", f.put()));
  CLSID clsid{};
  f->GetClassID(&clsid);
  EXPECT_EQ(CLSID_StandinFrameRateConverter, clsid);
  ASSERT_EQ(S_OK, FindFilterByFriendlyName(u"Typed Null Renderer", f.put()));
  f->GetClassID(&clsid);
  EXPECT_EQ(CLSID_TypedNullRenderer, clsid);
  // f held the renderer before this search, so the null check below shows that a failed search
  // leaves no earlier result behind.
  EXPECT_EQ(E_FAIL, FindFilterByFriendlyName(u"Rate Converter", f.put()));
  EXPECT_EQ(nullptr, f.get());
}

TEST_F(GraphTest, SelectedDurationSumsWhatTheMetadataReaderMeasures) {
  // The -RegServer switch is the usual way to have a COM server program register its classes,
  // which has to happen before anything is measured.
  ASSERT_EQ(0, Shell("'" SUITE_TOOL_DIR "/Dravit' -RegServer"));
  const std::string bogus = NewFolder("bogus") + "/bogus.mp4";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is measured.
  std::ofstream(bogus) << "not a media file";
  auto* page = static_cast<CFolderPage*>(source->GetPage());
  page->SetMarkedFiles({utf8_to_utf16(MakeClip(Clip::Mp4Avc640x360)), utf8_to_utf16(bogus),
                        utf8_to_utf16(MakeClip(Clip::Mp3))});
  // Two clips of two seconds; the file the reader cannot open counts nothing.
  EXPECT_NEAR(4.0, source->GetSelectedDuration(), 0.1);
  std::vector<CString> still;
  page->GetSelectedFiles(still);
  EXPECT_EQ(3u, still.size()) << "measuring leaves the marks";
}

// ---- whole transfers of the computer target ----

class TransferTest : public GraphTest {
 protected:
  // Records every hint code in order and, for finished transfers, copies out what the tests need
  // while the task and its graph are at hand.
  class Hints : public IDocumentView {
   public:
    void OnUpdate(LPARAM hint, void* object) override {
      codes.push_back(int(hint));
      if (hint != HINT_TRANSFER_FINISHED) return;
      // A void pointer must go back to the type it was made from, here ITask, before the cast
      // down; going straight to CTranscodeTask could give a wrong address if ITask is not at its
      // start.
      auto* task = static_cast<CTranscodeTask*>(static_cast<ITask*>(object));
      outputs.push_back(utf16_to_utf8(task->GetOutputFile()));
      // The AVC decoder's two settings, as the source half gave them.
      ComPtr<IBaseFilter> decoder;
      ComPtr<IModuleConfig> config;
      // Reset for each finished task, so that one without this decoder shows -1 and not the values
      // of the task before.
      decoder_mode = -1;
      decoder_rate = -1;
      if (FAILED(task->GetGraph()->FindFilterByName(u"Video Decoder", decoder.put())) ||
          FAILED(decoder.As(IID_IModuleConfig, &config)))
        return;
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(config->GetValue(&PARAM_AvcDecoderMode, &v))) decoder_mode = v.lVal;
      VariantInit(&v);
      // dblVal means something only if the variant holds a double, hence the type check.
      if (SUCCEEDED(config->GetValue(&PARAM_AvcDecoderFrameRate, &v)) && v.vt == VT_R8)
        decoder_rate = v.dblVal;
    }
    std::vector<int> codes;
    std::vector<std::string> outputs;
    LONG decoder_mode = -1;
    double decoder_rate = -1;
  };
  // The base part comes first because it creates the document and finds the computer device used
  // here.
  void SetUp() override {
    GraphTest::SetUp();
    folder = NewFolder("target");
    computer->GetFolderPage()->ShowFolder(utf8_to_utf16(folder));
    // These transfers are about the task and the source chain: MPEG-4 files, whose decoder settings
    // and sizes the checks read.
    computer->SelectHandler(1);
    doc->AddView(&hints);
  }
  // hints is destroyed before the document, which belongs to the base class, so it must be taken
  // off the document's list here. The document can be missing if SetUp stopped early.
  void TearDown() override {
    if (doc) doc->RemoveView(&hints);
  }
  // Only queues the files, one task for each; RunQueue then carries them out. The list is local
  // and exists just for the call.
  void Send(const std::vector<std::string>& files) {
    std::vector<CString> list;
    for (auto& f : files) list.push_back(utf8_to_utf16(f));
    doc->AddTasks(source, &list, computer);
  }
  std::string folder;
  Hints hints;
};

TEST_F(TransferTest, AbortNearAThirdDeletesThePartialOutputAndNothingElse) {
  std::ofstream(folder + "/keep.txt") << "keep";
  // The name is close to the output's but leaves "avc640.mp4" free, so it should neither change
  // the chosen name nor be deleted by the abort.
  std::ofstream(folder + "/avc640 (2).mp4") << "not ours";
  Send({MakeClip(Clip::Mp4Avc640x360)});
  bool aborted = false;
  std::string partial, output;
  RunQueue(*doc, 300000, [&] {
    // The cast gives null when no task is current or it is of another kind. The flag keeps later
    // calls from aborting twice.
    auto* task = dynamic_cast<CTranscodeTask*>(doc->GetCurrentTask());
    if (task && !aborted && task->GetProgress() >= 0.3f) {
      // Both names are copied before the abort, since the task is not available after the queue
      // has ended.
      partial = utf16_to_utf8(task->GetWritePath());
      output = utf16_to_utf8(task->GetOutputFile());
      EXPECT_TRUE(Exists(partial)) << "the output is being written under its temporary name";
      EXPECT_FALSE(Exists(output)) << "and its own name holds nothing yet";
      // Makes sure the abort falls in the middle of the transfer and not at its last moments.
      EXPECT_LT(task->GetProgress(), 0.9f);
      doc->AbortCurrentTask();
      aborted = true;
    }
  });
  // If the transfer ended before the abort came, both names would be empty and the checks that
  // nothing exists would pass for no reason.
  ASSERT_TRUE(aborted);
  EXPECT_EQ(folder + "/avc640.mp4", output);
  // A search from the end limited to position 0 is a test for a prefix: the temporary file lies in
  // the target folder itself, under a name starting with a dot.
  EXPECT_EQ(0u, partial.rfind(folder + "/.avc640.", 0)) << partial;
  EXPECT_FALSE(Exists(partial));
  EXPECT_FALSE(Exists(output));
  EXPECT_EQ((std::vector<std::string>{"avc640 (2).mp4", "keep.txt"}), FolderContents(folder));
  // A single code also proves that no finished hint followed the abort.
  EXPECT_EQ(std::vector<int>{HINT_TRANSFER_ABORTED}, hints.codes);
  EXPECT_TRUE(ui.errors.empty());
}

TEST_F(TransferTest, OutputNamesSkipExistingFilesAndASoundlessSourceTransfers) {
  const std::string clip = NewFolder("source") + "/clip.mp4";
  std::filesystem::copy_file(MakeClip(Clip::Mp4VideoOnly), clip);
  struct Case {
    std::vector<std::string> existing;
    std::string written;
  };
  // The first free name is taken. With "clip.mp4" and "clip (2).mp4" present the result is "clip
  // (3).mp4"; with only "clip (2).mp4" present the plain name is free and is used.
  const Case cases[] = {{{"clip.mp4", "clip (2).mp4"}, "clip (3).mp4"}, {{"clip (2).mp4"}, "clip.mp4"}};
  for (const Case& c : cases) {
    // Each case starts from an empty folder, or the first case's output would change the names in
    // the second.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (auto& e : c.existing) std::ofstream(folder + "/" + e) << "existing " << e;
    hints.outputs.clear();
    Send({clip});
    ASSERT_TRUE(RunQueue(*doc));
    ASSERT_EQ(std::vector<std::string>{folder + "/" + c.written}, hints.outputs);
    for (auto& e : c.existing) {
      std::ifstream in(folder + "/" + e);
      // The old files must keep their text, which shows that they were not overwritten on the way
      // to a free name.
      EXPECT_EQ("existing " + e, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    EXPECT_EQ(2, hints.decoder_mode);
    EXPECT_DOUBLE_EQ(25.0, hints.decoder_rate);
    Probe p = ProbeFile(folder + "/" + c.written);
    EXPECT_EQ(1, p.Count("video"));
    // A source without sound must give a file with no audio stream at all, not an empty one.
    EXPECT_EQ(0, p.Count("audio"));
    EXPECT_EQ("176", p.Get(p.Stream("video") + "width"));
    EXPECT_EQ("", DecodeErrors(folder + "/" + c.written));
  }
  EXPECT_TRUE(ui.errors.empty());
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(TransferTest, WebAddressesGoThroughTheUrlSourceAndCapitalsDoNot) {
  if (!suite_test::have_program("python3")) GTEST_SKIP() << "python3 is needed for the local HTTP server";
  const std::string served = NewFolder("served");
  std::filesystem::copy_file(MakeClip(Clip::Mp4VideoOnly), served + "/web.mp4");
  test_http::Server server(served);
  ASSERT_TRUE(server.ready());
  const std::string url = server.Url("web.mp4");
  std::string caps = url;
  // Only the scheme's four letters change, so both entries name the same file on the same server
  // and differ in nothing but case.
  caps.replace(0, 4, "HTTP");
  Send({url, caps});
  // True here means that the queue ran to its end; the second item fails all the same and is
  // checked through the errors below.
  ASSERT_TRUE(RunQueue(*doc));
  ASSERT_EQ(std::vector<std::string>{folder + "/web.mp4"}, hints.outputs);
  EXPECT_EQ("", DecodeErrors(folder + "/web.mp4"));
  // "HTTP://" is no web address for the source chain: the file source cannot open it.
  ASSERT_EQ(1u, ui.errors.size());
  EXPECT_EQ(
      "An error occured during the transfer. The source item was not transferred to the target.\n"
      "cannot read '" +
          caps + "': no such file",
      ui.errors[0]);
  // The listing would also show a temporary file, so the failed item has left nothing behind.
  EXPECT_EQ((std::vector<std::string>{"web.mp4"}), FolderContents(folder));
}

}  // namespace
