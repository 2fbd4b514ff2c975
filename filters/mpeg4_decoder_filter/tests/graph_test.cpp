// The decoder filter in graphs: file source -> outside demultiplexer -> decoder -> recording sink,
// with streams made by ffmpeg and checked against ffmpeg's own decode.
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <ffmpeg_filters/ids.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "mpeg4dec_filter.h"
#include "filter_harness.h"
#include "testfilters.h"

using dshow_test::FirstPin;
using dshow_test::RecordingSinkFilter;

namespace {

// The streams are made once per suite because encoding is slow. Each test then gets a graph of its
// own, and the results are compared with what ffmpeg decodes from the same file.
class m4vdec_filter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/mpeg4_decoder_filter.so"));
    // Kept as a flag rather than asserted, so that tests needing the demultiplexer are skipped
    // when its module is missing.
    have_demux_ = dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/ffmpeg_filters.so");
    // dir_ stays null without ffmpeg; the SetUp methods read that as a reason to skip.
    if (!suite_test::have_program("ffmpeg")) return;
    dir_ = new std::string(suite_test::make_temp_dir("m4vgraph"));
    const std::string d = *dir_;
    // 1.2 s at 25 pictures a second make 30 pictures. The group length of 12 puts intra pictures
    // at 0, 12 and 24, and two B pictures in a row exercise the reordering.
    suite_test::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -t 1.2 -c:v mpeg4 -bf 2 "
        "-g 12 -vtag XVID '" +
        d + "/xvid_bf2.avi'");
    suite_test::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v mpeg4 -bf 1 "
        "-g 10 '" +
        d + "/mp4v.mp4'");
    // A picture-size change inside one elementary stream.
    suite_test::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -t 0.48 -c:v mpeg4 -bf 1 "
        "-g 6 -f m4v '" +
        d + "/a.m4v'");
    // Differs from the first part in size and in content, so a picture of one cannot pass for one
    // of the other.
    suite_test::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 0.48 -c:v mpeg4 -bf 1 "
        "-g 6 -f m4v '" +
        d + "/b.m4v'");
    suite_test::run_command("cat '" + d + "/a.m4v' '" + d + "/b.m4v' > '" + d + "/ab.m4v'");
  }
  void SetUp() override {
    if (!dir_ || !have_demux_) GTEST_SKIP() << "ffmpeg or the outside demultiplexer missing";
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
  }
  void TearDown() override {
    // Stopping comes first, so that no streaming thread is running when the graph is released. The
    // pointer is null when SetUp skipped the test.
    if (control) control->Stop();
    events.reset();
    control.reset();
    graph.reset();
  }
  static std::string P(const std::string& n) { return *dir_ + "/" + n; }

  // source -> demultiplexer -> decoder -> sink (taking only the given subtype).
  void Build(const std::string& file, const GUID& subtype) {
    ComPtr<IBaseFilter> source, demux;
    std::u16string name = win32::utf8_to_utf16(file);
    // The graph takes UTF-16 names, while the paths here are UTF-8.
    ASSERT_EQ(graph->AddSourceFilter(name.c_str(), u"source", source.put()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_OutsideDemultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               demux.put_void()),
              S_OK);
    ASSERT_EQ(graph->AddFilter(demux.get(), u"demux"), S_OK);
    auto a = ComPtr<IPin>::Attach(FirstPin(source.get(), PINDIR_OUTPUT));
    auto b = ComPtr<IPin>::Attach(FirstPin(demux.get(), PINDIR_INPUT));
    ASSERT_EQ(graph->ConnectDirect(a.get(), b.get(), nullptr), S_OK);
    ASSERT_EQ(
        CoCreateInstance(CLSID_Mpeg4Decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, dec.put_void()),
        S_OK);
    ASSERT_EQ(graph->AddFilter(dec.get(), u"decoder"), S_OK);
    // Settings persist per host program; each test starts from the defaults.
    ComPtr<IModuleConfig> config;
    ASSERT_EQ(dec.As(IID_IModuleConfig, &config), S_OK);
    ASSERT_EQ(config->ResetToDefaults(), S_OK);
    auto c = ComPtr<IPin>::Attach(FirstPin(demux.get(), PINDIR_OUTPUT));
    auto d = ComPtr<IPin>::Attach(FirstPin(dec.get(), PINDIR_INPUT));
    ASSERT_EQ(graph->ConnectDirect(c.get(), d.get(), nullptr), S_OK);
    HRESULT hr = S_OK;
    // sink_ is a bare pointer for reading the records; the reference that keeps the filter alive
    // is the one in snk.
    sink_ = new RecordingSinkFilter(&hr);
    // Must be set before the connection below. With a single accepted subtype, the choice of
    // output format is settled.
    sink_->accept_major = MEDIATYPE_Video;
    sink_->accept_subtype = subtype;
    sink_->NonDelegatingQueryInterface(IID_IBaseFilter, snk.put_void());
    ASSERT_EQ(graph->AddFilter(snk.get(), u"sink"), S_OK);
    auto e = ComPtr<IPin>::Attach(FirstPin(dec.get(), PINDIR_OUTPUT));
    auto f = ComPtr<IPin>::Attach(FirstPin(snk.get(), PINDIR_INPUT));
    ASSERT_EQ(graph->ConnectDirect(e.get(), f.get(), nullptr), S_OK);
  }
  void SetParam(const GUID& id, int value) {
    ComPtr<IModuleConfig> config;
    ASSERT_EQ(dec.As(IID_IModuleConfig, &config), S_OK);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    ASSERT_TRUE(SUCCEEDED(config->SetValue(&id, &v)));
    // SetValue only stages the value; the filter acts on it at the commit.
    ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  }
  void RunToEnd() {
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    // The time limit of one minute turns a hang into a failure.
    EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
    control->Stop();
  }
  // Decodes the whole file into raw frames, one after another. Frame i therefore starts at i times
  // the frame size. A filter such as "vflip" can be applied on the way.
  static std::vector<uint8_t> Reference(const std::string& file, const char* pix, const char* vf = nullptr) {
    const std::string out = file + "." + pix + ".raw";
    std::string cmd = "ffmpeg -v error -y -i '" + file + "' ";
    if (vf) cmd += std::string("-vf ") + vf + " ";
    cmd += std::string("-f rawvideo -pix_fmt ") + pix + " '" + out + "'";
    // The command line is printed on failure so it can be repeated by hand.
    EXPECT_EQ(suite_test::run_command(cmd), 0) << cmd;
    return suite_test::read_bytes(out);
  }

  static std::string* dir_;
  static bool have_demux_;
  // Set up anew for each test; the static members above are shared by the suite.
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IBaseFilter> dec, snk;
  RecordingSinkFilter* sink_ = nullptr;
};
std::string* m4vdec_filter::dir_ = nullptr;
bool m4vdec_filter::have_demux_ = false;

// The decoder alone, without a demultiplexer: the headers of an elementary stream in the input
// type, its pictures pushed one a sample, and out come ffmpeg's pictures, one each.
class m4vdec_alone : public m4vdec_filter {
 protected:
  // Replaces the base SetUp and leaves graph, control and events empty, since the harness runs the
  // filter. TearDown copes with the empty pointers.
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg missing";
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
};

TEST_F(m4vdec_alone, PushedPicturesEqualFfmpegDecode) {
  const auto es = suite_test::read_bytes(P("a.m4v"));
  std::vector<size_t> vops;  // where each picture starts (00 00 01 B6)
  // The bound i + 3 < size keeps the four-byte comparison inside the data, also for an empty file.
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB6) vops.push_back(i);
  ASSERT_GT(vops.size(), 2u);
  // The end of the data serves as one more start, so picture i is the range from vops[i] to vops[i
  // + 1] without a special case for the last.
  vops.push_back(es.size());
  std::vector<uint8_t> format(sizeof(VIDEOINFOHEADER));
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(format.data());
  // 40 ms in units of 100 ns, which is 25 pictures a second.
  vih->AvgTimePerFrame = 400000;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = 176;
  vih->bmiHeader.biHeight = 144;
  vih->bmiHeader.biCompression = MAKEFOURCC('m', 'p', '4', 'v');
  // Everything before the first picture follows the header structure, so the decoder gets it at
  // connection and the samples hold pictures only. The insertion may move the buffer, so vih must
  // not be used after it.
  format.insert(format.end(), es.begin(), es.begin() + long(vops[0]));  // the stream's headers
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_mp4v);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(format.data(), ULONG(format.size()));
  // One entry fewer than vops, because the last element is the end mark.
  std::vector<dshow_test::RawFrame> pictures(vops.size() - 1);
  for (size_t i = 0; i + 1 < vops.size(); ++i) {
    pictures[i].data.assign(es.begin() + long(vops[i]), es.begin() + long(vops[i + 1]));
    // Without time stamps, the order of the output depends on the stream alone.
    pictures[i].has_time = false;
  }

  // Hides the fixture's member of the same name; the harness works with this one.
  ComPtr<IBaseFilter> dec;
  ASSERT_EQ(
      CoCreateInstance(CLSID_Mpeg4Decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, dec.put_void()),
      S_OK);
  ComPtr<IModuleConfig> config;
  ASSERT_EQ(dec.As(IID_IModuleConfig, &config), S_OK);
  ASSERT_EQ(config->ResetToDefaults(), S_OK);
  dshow_test::FilterHarness h(dec.get());
  h.Sink()->accept_major = MEDIATYPE_Video;
  h.Sink()->accept_subtype = MEDIASUBTYPE_IYUV;
  ASSERT_EQ(h.SetInputType(mt), S_OK);
  ASSERT_EQ(h.Run(), S_OK);
  for (size_t i = 0; i < pictures.size(); ++i) ASSERT_EQ(h.Push(pictures[i]), S_OK) << "picture " << i;
  // The decoder still holds reordered pictures after the last push. The end of stream brings them
  // out, and the count below includes them.
  ASSERT_EQ(h.PushEndOfStream(), S_OK);
  ASSERT_EQ(h.WaitForCompletion(), EC_COMPLETE);
  h.Stop();
  const auto recs = h.Pull();
  const auto ref = Reference(P("a.m4v"), "yuv420p");
  // Planar 4:2:0 takes one and a half bytes a pixel: 38016 here.
  const size_t fb = 176 * 144 * 3 / 2;
  // Checked before the loop, which indexes the reference by the record number.
  ASSERT_EQ(recs.size(), ref.size() / fb);
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ(recs[i].data.size(), fb) << i;
    EXPECT_TRUE(std::equal(recs[i].data.begin(), recs[i].data.end(), ref.begin() + long(i * fb)))
        << "frame " << i;
  }
}

TEST_F(m4vdec_filter, FramesEqualFfmpegDecode) {
  struct Case {
    const char* file;
    int w, h;
  } cases[] = {{"xvid_bf2.avi", 176, 144}, {"mp4v.mp4", 320, 240}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.file);
    // Tears down the fixture's graph and builds another, so that nothing of the first file reaches
    // the second.
    TearDown();
    SetUp();
    Build(P(cs.file), MEDIASUBTYPE_IYUV);
    RunToEnd();
    auto recs = sink_->Records();
    EXPECT_EQ(sink_->EndOfStreamCount(), 1);
    const auto ref = Reference(P(cs.file), "yuv420p");
    // 38016 bytes for the first file and 115200 for the second.
    const size_t fb = size_t(cs.w) * cs.h * 3 / 2;
    // A picture lost or doubled by the decoder shows up here, before any content is compared.
    ASSERT_EQ(recs.size(), ref.size() / fb);
    for (size_t i = 0; i < recs.size(); ++i) {
      ASSERT_EQ(recs[i].data.size(), fb) << i;
      EXPECT_TRUE(std::equal(recs[i].data.begin(), recs[i].data.end(), ref.begin() + long(i * fb)))
          << "frame " << i;
      // Both time stamps must be present on every sample.
      EXPECT_EQ(recs[i].time_result, S_OK);
      // Display order, one frame duration apart.
      if (i > 0) {
        EXPECT_EQ(recs[i].start, recs[i - 1].stop) << i;
      }
      // One picture at 25 a second lasts 40 ms, or 400000 units.
      EXPECT_EQ(recs[i].stop - recs[i].start, 400000) << i;
    }
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].start, 0);
  }
}

TEST_F(m4vdec_filter, OutputTypesAndBottomUpRgb) {
  Build(P("xvid_bf2.avi"), MEDIASUBTYPE_RGB24);
  // The type is read from the decoder's pin, so it is the agreed one and not merely an offer.
  auto out = ComPtr<IPin>::Attach(FirstPin(dec.get(), PINDIR_OUTPUT));
  AM_MEDIA_TYPE amt{};
  ASSERT_EQ(out->ConnectionMediaType(&amt), S_OK);
  CMediaType mt(amt);
  // The copy in mt is deep, so the original can go.
  FreeMediaType(amt);
  EXPECT_EQ(*mt.FormatType(), FORMAT_VideoInfo2);
  const auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format());
  EXPECT_EQ(v->bmiHeader.biBitCount, 24);
  // Positive, which for RGB means that the bottom row comes first; the reference below is flipped
  // for that reason.
  EXPECT_EQ(v->bmiHeader.biHeight, 144);
  EXPECT_EQ(v->dwPictAspectRatioX, 11u);  // 176:144 reduced
  EXPECT_EQ(v->dwPictAspectRatioY, 9u);
  ComPtr<IEnumMediaTypes> e;
  ASSERT_EQ(out->EnumMediaTypes(e.put()), S_OK);
  int n = 0;
  AM_MEDIA_TYPE* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    // Position 8 is where the list starts over with the older header, again with YUY2.
    if (n == 8) {
      EXPECT_EQ(p->formattype, FORMAT_VideoInfo);
      EXPECT_EQ(p->subtype, MEDIASUBTYPE_YUY2);
    }
    DeleteMediaType(p);
    ++n;
  }
  // Eight formats in two header forms.
  EXPECT_EQ(n, 16);
  RunToEnd();
  auto recs = sink_->Records();
  const auto ref = Reference(P("xvid_bf2.avi"), "bgr24", "vflip");
  const size_t fb = 176 * 144 * 3;
  ASSERT_EQ(recs.size(), ref.size() / fb);
  int maxdiff = 0;
  for (size_t i = 0; i < recs.size(); ++i)
    for (size_t k = 0; k < fb && k < recs[i].data.size(); ++k)
      maxdiff = std::max(maxdiff, std::abs(int(recs[i].data[k]) - int(ref[i * fb + k])));
  // Two converters from YUV to RGB may round differently, so a difference of up to 3 a byte is
  // allowed.
  EXPECT_LE(maxdiff, 3);
}

TEST_F(m4vdec_filter, SkipModeOnlyIntra) {
  Build(P("xvid_bf2.avi"), MEDIASUBTYPE_IYUV);
  // A fixed mode rather than the automatic one, so the speed of the test machine has no influence
  // on the count.
  SetParam(M4VD_SkipMode2, 2);
  RunToEnd();
  // 30 pictures in groups of 12: three intra pictures.
  EXPECT_EQ(sink_->Records().size(), 3u);
  EXPECT_EQ(sink_->EndOfStreamCount(), 1);
}

// Sends quality messages by hand, with no stream running. It relies on Build having reset the skip
// mode to its default, the automatic 3.
TEST_F(m4vdec_filter, QualityMessagesSetSkipMode) {
  Build(P("xvid_bf2.avi"), MEDIASUBTYPE_IYUV);
  auto out = ComPtr<IPin>::Attach(FirstPin(dec.get(), PINDIR_OUTPUT));
  ComPtr<IQualityControl> qc;
  ASSERT_EQ(out.As(IID_IQualityControl, &qc), S_OK);
  // The filter runs in this process, so its interface pointer can be cast down to the class.
  // EffectiveSkipMode is not part of an interface.
  auto* f =
      static_cast<CMpeg4DecFilter*>(static_cast<CBaseFilter*>(reinterpret_cast<IBaseFilter*>(dec.get())));
  struct Q {
    int64_t late;
    uint32_t mode;
  } table[] = {{1000000, 1}, {-5000, 0}, {3000000, 2}, {500000, 0}, {750000, 1}, {2310000, 1}, {2310001, 2}};
  for (const auto& q : table) {
    Quality msg{Famine, 1000, q.late, 0};
    EXPECT_EQ(qc->Notify(nullptr, msg), S_OK);
    EXPECT_EQ(f->EffectiveSkipMode(), q.mode) << q.late;
  }
  SetParam(M4VD_SkipMode2, 1);
  Quality msg{Famine, 1000, 3000000, 0};
  // With a fixed mode the same delay that gave mode 2 above is turned down.
  EXPECT_EQ(qc->Notify(nullptr, msg), S_FALSE);
}

// A damaged stream decodes what it can and ends; nothing crashes or hangs.
TEST_F(m4vdec_filter, CorruptStreamEnds) {
  auto bytes = suite_test::read_bytes(P("xvid_bf2.avi"));
  // A fixed seed damages the same bytes in the same way on each run, so a failure can be repeated.
  uint32_t seed = 7;
  // The first 4096 bytes stay intact so that the container can still be opened. After them one
  // byte in 53 is changed.
  for (size_t i = 4096; i < bytes.size(); i += 53) {
    // A linear congruential step; the unsigned arithmetic wraps by definition. The bits from 16 up
    // are used because the low ones vary less.
    seed = seed * 1103515245 + 12345;
    bytes[i] ^= uint8_t(seed >> 16);
  }
  const std::string bad = P("corrupt.avi");
  std::ofstream(bad, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  Build(bad, MEDIASUBTYPE_IYUV);
  RunToEnd();
  // The end of stream must arrive even if pictures were lost.
  EXPECT_EQ(sink_->EndOfStreamCount(), 1);
  // How many pictures survive is left open, but each one must be complete in size.
  for (const auto& r : sink_->Records()) EXPECT_EQ(r.data.size(), 176u * 144 * 3 / 2);
}

TEST_F(m4vdec_filter, ParametersAndPages) {
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(
      CoCreateInstance(CLSID_Mpeg4Decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()),
      S_OK);
  ComPtr<IModuleConfig> config;
  ASSERT_EQ(f.As(IID_IModuleConfig, &config), S_OK);
  LONG count = 0;
  // A null array asks for the count alone, which is answered with S_FALSE.
  EXPECT_EQ(config->EnumParamIDs(&count, nullptr), S_FALSE);
  EXPECT_EQ(count, 23);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(config->GetValue(&M4VD_SkipMode, &v), S_OK);
  VARIANT n;
  VariantInit(&n);
  // The store may hold another integer type, so the value is converted before it is compared.
  EXPECT_TRUE(SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4)));
  EXPECT_EQ(n.lVal, 3);
  // Both GUIDs of a pair share one field.
  dec = f;
  SetParam(M4VD_Brightness, 200);
  VariantInit(&v);
  ASSERT_EQ(config->GetValue(&M4VD_Brightness2, &v), S_OK);
  EXPECT_TRUE(SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4)));
  EXPECT_EQ(n.lVal, 200);
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = VT_I4;
  bad.lVal = 300;
  // 300 is outside the range of the parameter and must be refused when it is set, before any
  // commit.
  EXPECT_EQ(config->SetValue(&M4VD_Contrast, &bad), E_INVALIDARG);
  ComPtr<ISpecifyPropertyPages> pages;
  ASSERT_EQ(f.As(IID_ISpecifyPropertyPages, &pages), S_OK);
  CAUUID ids{};
  ASSERT_EQ(pages->GetPages(&ids), S_OK);
  ASSERT_EQ(ids.cElems, 2u);
  EXPECT_EQ(ids.pElems[0], CLSID_Mpeg4DecoderAboutPage);
  EXPECT_EQ(ids.pElems[1], CLSID_Mpeg4DecoderSettingsPage);
  // GetPages allocates the array and leaves it to the caller.
  CoTaskMemFree(ids.pElems);
  // A null result pointer is refused even for a valid pin name.
  EXPECT_EQ(f->FindPin(u"Video In", nullptr), E_POINTER);
}

// Counts change notifications by GUID.
class Callback : public IModuleCallback {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so the count is a constant and Release destroys nothing.
  // The test must remove the callback before the object goes out of scope.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP OnParamsChanged(LONG count, const GUID* ids) override {
    // The array belongs to the caller, so its contents are copied. Each notification keeps its own
    // list, which lets the test tell one call with two identifiers from two calls.
    calls.emplace_back(ids, ids + count);
    return S_OK;
  }
  std::vector<std::vector<GUID>> calls;
};

TEST_F(m4vdec_filter, CaptureAnalysisAndStatistics) {
  Build(P("xvid_bf2.avi"), MEDIASUBTYPE_IYUV);
  ComPtr<IModuleConfig> config;
  ASSERT_EQ(dec.As(IID_IModuleConfig, &config), S_OK);
  Callback cb;
  config->AddCallback(&cb);
  // Capture can be read through GetValue, yet it is not listed as a parameter.
  EXPECT_EQ(config->HasParam(&M4VD_Capture), S_FALSE);
  EXPECT_EQ(config->GetValue(&M4VD_Capture, nullptr), E_INVALIDARG);
  RunToEnd();
  size_t captures = 0;
  // Adds 1 for each notification that names the capture identifier alone.
  for (const auto& c : cb.calls) captures += c.size() == 1 && c[0] == M4VD_Capture;
  // One notification for each picture that reached the sink.
  EXPECT_EQ(captures, sink_->Records().size());
  // The snapshot: the last decoded picture as a bottom-up 24-bit bitmap.
  VARIANT v;
  VariantInit(&v);
  const HRESULT capture = config->GetValue(&M4VD_Capture, &v);
  ASSERT_EQ(v.vt, VT_BYREF);
  auto* block = static_cast<BYTE*>(v.byref);
  // Takes ownership before the next assertion, so the block is freed even if that assertion leaves
  // the test.
  std::unique_ptr<BYTE, void (*)(BYTE*)> owned(block, [](BYTE* p) { CoTaskMemFree(p); });
  ASSERT_EQ(capture, S_OK);
  BYTE* bitmap = nullptr;
  // The block begins with the bitmap's address, followed by its size in four bytes. memcpy reads
  // both without assuming a type or an alignment.
  std::memcpy(&bitmap, block, sizeof(void*));
  int32_t size = 0;
  std::memcpy(&size, block + sizeof(void*), 4);
  // The 40-byte header plus 76032 bytes of pixels. A row of 176 * 3 = 528 bytes is already a
  // multiple of four and needs no padding.
  EXPECT_EQ(size, 40 + 176 * 144 * 3);
  BITMAPINFOHEADER bih{};
  std::memcpy(&bih, bitmap, 40);
  EXPECT_EQ(bih.biWidth, 176);
  EXPECT_EQ(bih.biHeight, 144);
  EXPECT_EQ(bih.biBitCount, 24);
  const auto ref = Reference(P("xvid_bf2.avi"), "bgr24", "vflip");
  const size_t fb = 176 * 144 * 3;
  ASSERT_GE(ref.size(), fb);
  // The engine's current picture is the last in decode order: compare with the best-matching frame.
  int best = 1 << 30;
  for (size_t f = 0; f + fb <= ref.size(); f += fb) {
    int maxdiff = 0;
    // The pixels start after the 40-byte header. The largest difference of a byte decides how well
    // a frame matches.
    for (size_t k = 0; k < fb; ++k)
      maxdiff = std::max(maxdiff, std::abs(int(bitmap[40 + k]) - int(ref[f + k])));
    best = std::min(best, maxdiff);
  }
  EXPECT_LE(best, 3);
  // Statistics: decoded frames follow the engine; resetting them notifies both counters.
  VARIANT n;
  VariantInit(&v);
  VariantInit(&n);
  ASSERT_EQ(config->GetValue(&M4VD_DecodedFrames, &v), S_OK);
  EXPECT_TRUE(SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4)));
  EXPECT_EQ(size_t(n.lVal), sink_->Records().size());
  // Forgets the notifications from playing, so that only those of the reset are examined.
  cb.calls.clear();
  SetParam(M4VD_ResetStatistics, 1);
  // The 1 before it makes the following 0 a real change; it is the 0 that clears the counters.
  SetParam(M4VD_ResetStatistics, 0);
  bool told = false;
  for (const auto& c : cb.calls)
    if (c.size() == 2 && c[0] == M4VD_SkippedFrames && c[1] == M4VD_DecodedFrames) told = true;
  EXPECT_TRUE(told);
  VariantInit(&v);
  config->GetValue(&M4VD_DecodedFrames, &v);
  // n still holds an earlier value, so the conversion has to succeed for the next check to mean
  // something.
  EXPECT_TRUE(SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4)));
  EXPECT_EQ(n.lVal, 0);
  // Needed before cb is destroyed at the end of the test, since the reference count does not
  // protect it.
  config->RemoveCallback(&cb);
  // Analysis and stream information interfaces.
  ComPtr<IMPEG4DecAnalyzer> analyzer;
  ASSERT_EQ(dec.As(IID_IMPEG4DecAnalyzer, &analyzer), S_OK);
  void* a = nullptr;
  EXPECT_EQ(analyzer->GetPictureAnalysis(&a), S_OK);
  EXPECT_NE(a, nullptr);
  ComPtr<IMPEGVideoDecoderStreamInfo> info;
  ASSERT_EQ(dec.As(IID_IMPEGVideoDecoderStreamInfo, &info), S_OK);
  // A null callback is refused at registration, so it does not end up in the list.
  EXPECT_EQ(info->RegisterStreamInfoCallback(nullptr), E_POINTER);
  // This pointer was not registered; removing an unknown one still counts as success.
  EXPECT_EQ(info->UnregisterStreamInfoCallback(reinterpret_cast<IMPEGVideoDecoderStreamInfoCallback*>(&cb)),
            S_OK);
  int x = 0, y = 0;
  // Two valid pointers fail and a null one gives a different code, so the pointers are checked on
  // their own.
  EXPECT_EQ(info->GetStreamInfoValues(&x, 0, &y), E_FAIL);
  EXPECT_EQ(info->GetStreamInfoValues(nullptr, 0, &y), E_POINTER);
}

// Settings live per host program and come back in the next instance.
TEST_F(m4vdec_filter, SettingsPersist) {
  {
    // No graph is needed: the settings belong to the filter object and its store.
    ASSERT_EQ(
        CoCreateInstance(CLSID_Mpeg4Decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, dec.put_void()),
        S_OK);
    SetParam(M4VD_Deinterlace2, 2);
    SetParam(M4VD_Contrast, 77);
    // Releases the first instance, so the values read below can come only from the store.
    dec.reset();
  }
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(
      CoCreateInstance(CLSID_Mpeg4Decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()),
      S_OK);
  ComPtr<IModuleConfig> config;
  ASSERT_EQ(f.As(IID_IModuleConfig, &config), S_OK);
  VARIANT v, n;
  VariantInit(&v);
  VariantInit(&n);
  config->GetValue(&M4VD_Contrast, &v);
  EXPECT_TRUE(SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4)));
  EXPECT_EQ(n.lVal, 77);
  VariantInit(&v);
  // Written through Deinterlace2 and read through Deinterlace: the pair shares one value in the
  // store as well.
  config->GetValue(&M4VD_Deinterlace, &v);
  EXPECT_TRUE(SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4)));
  EXPECT_EQ(n.lVal, 2);
  dec = f;
  // Puts ordinary values back, because the store outlives this test.
  SetParam(M4VD_Deinterlace2, 0);
  SetParam(M4VD_Contrast, 128);
}

// The stream changes its picture size. The recording sink takes the new type in QueryAccept but
// cannot be handed a new connection while connected, so the reconnection fails: the old format
// stays, the pictures of the new size are written clipped into it, and the stream still ends.
TEST_F(m4vdec_filter, SizeChangeWithoutReconnection) {
  // The file joins two elementary streams, 176 x 144 followed by 320 x 240.
  Build(P("ab.m4v"), MEDIASUBTYPE_IYUV);
  RunToEnd();
  auto recs = sink_->Records();
  EXPECT_EQ(sink_->EndOfStreamCount(), 1);
  const auto ra = Reference(P("a.m4v"), "yuv420p");
  const auto rb = Reference(P("b.m4v"), "yuv420p");
  // 38016 and 115200 bytes.
  const size_t fa = 176 * 144 * 3 / 2, fbs = 320 * 240 * 3 / 2;
  const size_t na = ra.size() / fa, nb = rb.size() / fbs;
  // Every picture of both sequences comes out (the held pictures of the first leave before the second).
  ASSERT_EQ(recs.size(), na + nb);
  for (size_t i = 0; i < recs.size(); ++i) {
    // The size of the first sequence throughout, also for pictures of the second, because the
    // output format did not change.
    ASSERT_EQ(recs[i].data.size(), fa) << i;
    // No sample may carry a new type, since downstream never agreed to one.
    EXPECT_FALSE(recs[i].type_changed) << i;
    if (i < na) {
      EXPECT_TRUE(std::equal(recs[i].data.begin(), recs[i].data.end(), ra.begin() + long(i * fa)))
          << "frame " << i;
    } else {
      // Top-left 176 x 144 of the luma of the larger picture.
      const uint8_t* big = rb.data() + (i - na) * fbs;
      bool same = true;
      for (int y = 0; y < 144 && same; ++y)
        same = std::memcmp(recs[i].data.data() + y * 176, big + y * 320, 176) == 0;
      EXPECT_TRUE(same) << "frame " << i;
    }
  }
}

// "Deinterlace" to or from "VMR" while stopped reconnects the output with the interlace flags.
TEST_F(m4vdec_filter, DeinterlaceReconnects) {
  Build(P("xvid_bf2.avi"), MEDIASUBTYPE_IYUV);
  auto out = ComPtr<IPin>::Attach(FirstPin(dec.get(), PINDIR_OUTPUT));
  // Reads the flags from the current connection each time, so it shows whether a reconnection
  // really took place. A type without the newer header gives a value that matches none of the
  // checks.
  auto flags = [&] {
    AM_MEDIA_TYPE amt{};
    EXPECT_EQ(out->ConnectionMediaType(&amt), S_OK);
    CMediaType mt(amt);
    FreeMediaType(amt);
    return *mt.FormatType() == FORMAT_VideoInfo2
               ? reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format())->dwInterlaceFlags
               : 0xFFFFFFFFu;
  };
  EXPECT_EQ(flags(), 0u);
  SetParam(M4VD_Deinterlace2, 2);  // not "VMR": nothing to reconnect
  EXPECT_EQ(flags(), 0u);
  SetParam(M4VD_Deinterlace2, 3);
  // The commit reconnects at once, because the graph is stopped and both pins are connected.
  EXPECT_EQ(flags(), 0x81u);
  SetParam(M4VD_Deinterlace2, 0);
  // Leaving mode 3 must reconnect too, or the flags would stay set.
  EXPECT_EQ(flags(), 0u);
  RunToEnd();
  // The pin has been reconnected twice by now and must still deliver all 30 pictures.
  EXPECT_EQ(sink_->Records().size(), 30u);
}

// Unconnected: state changes succeed, two pins, the output waits for the input.
TEST_F(m4vdec_filter, UnconnectedFilter) {
  ASSERT_EQ(
      CoCreateInstance(CLSID_Mpeg4Decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, dec.put_void()),
      S_OK);
  ASSERT_EQ(graph->AddFilter(dec.get(), u"decoder"), S_OK);
  HRESULT hr = S_OK;
  sink_ = new RecordingSinkFilter(&hr);
  sink_->NonDelegatingQueryInterface(IID_IBaseFilter, snk.put_void());
  ASSERT_EQ(graph->AddFilter(snk.get(), u"sink"), S_OK);
  // Both pins are unconnected and must not keep the filter from changing state.
  EXPECT_EQ(dec->Pause(), S_OK);
  EXPECT_EQ(dec->Stop(), S_OK);
  EXPECT_EQ(sink_->EndOfStreamCount(), 0);  // output unconnected: nothing to send to
  auto a = ComPtr<IPin>::Attach(FirstPin(dec.get(), PINDIR_INPUT));
  auto b = ComPtr<IPin>::Attach(FirstPin(dec.get(), PINDIR_OUTPUT));
  // Index 1 asks for a second output pin, which does not exist.
  auto c = ComPtr<IPin>::Attach(FirstPin(dec.get(), PINDIR_OUTPUT, 1));
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(c);
  // The output offers nothing and accepts nothing until the input is connected.
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_YUY2);
  // The subtype is one the pin could offer, so the refusal comes from the missing input.
  EXPECT_NE(b->QueryAccept(&mt), S_OK);
}

// A seek while running flushes the decoder: the pictures after the flush are whole pictures of the
// stream (each equal to one of ffmpeg's frames) and the stream still ends once.
TEST_F(m4vdec_filter, SeekFlushes) {
  Build(P("xvid_bf2.avi"), MEDIASUBTYPE_IYUV);
  // 30 pictures at 5 ms each keep the stream running long enough for the seek to arrive in the
  // middle.
  sink_->receive_delay_ms = 5;
  ASSERT_EQ(control->Run(), S_OK);
  // Some pictures must have passed first, so that the decoder holds references and reordered
  // pictures for the flush to discard.
  ASSERT_TRUE(sink_->WaitForRecords(4)) << "four pictures did not arrive";
  ComPtr<IMediaSeeking> seek;
  ASSERT_EQ(graph.As(IID_IMediaSeeking, &seek), S_OK);
  // 0.4 s in units of 100 ns, which is picture 10, between the intra pictures at 0 and 12.
  LONGLONG pos = 4000000;
  // The delay has done its work once the seek is due; the rest may run at full speed.
  sink_->receive_delay_ms = 0;
  EXPECT_EQ(seek->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            S_OK);
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
  control->Stop();
  auto log = sink_->Log();
  size_t end_flush = 0, samples_before = 0;
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i] == "end-flush") end_flush = i;
  // Zero would mean that no flush was logged or that it came before everything else.
  ASSERT_GT(end_flush, 0u);
  // The log and the records list samples in the same order, so this count is the index of the
  // first record after the flush.
  for (size_t i = 0; i < end_flush; ++i) samples_before += log[i] == "sample";
  auto recs = sink_->Records();
  ASSERT_GT(recs.size(), samples_before);
  const auto ref = Reference(P("xvid_bf2.avi"), "yuv420p");
  const size_t fb = 176 * 144 * 3 / 2;
  for (size_t i = samples_before; i < recs.size(); ++i) {
    ASSERT_EQ(recs[i].data.size(), fb);
    bool found = false;
    // f counts in whole frames, so a picture mixed from two frames or built on discarded
    // references finds no match.
    for (size_t f = 0; f + fb <= ref.size() && !found; f += fb)
      found = std::equal(recs[i].data.begin(), recs[i].data.end(), ref.begin() + long(f));
    EXPECT_TRUE(found) << "picture " << i << " after the flush is not a picture of the stream";
  }
  // The flush must neither add an end of stream nor swallow the real one.
  EXPECT_EQ(sink_->EndOfStreamCount(), 1);
}

}  // namespace
