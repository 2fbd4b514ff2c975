// The multiplexer in a media graph: ffmpeg-made files go through a source (the raw test source fed
// with the file's packets, or the outside demultiplexer when it is built) into the multiplexer and
// the file writer; the output is checked with ffprobe, ffmpeg and mediainfo against the input.
#include <ffmpeg_filters/ids.h>
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "mp4_fixture.h"
#include "mp4mux_filter.h"
#include "filter_harness.h"
#include "testfilters.h"

using namespace veltrane::mp4muxer;
using namespace mp4_fixture;
using dshow_test::FirstPin;
using dshow_test::RawFrame;
using dshow_test::RawSourceFilter;

namespace {

bool FileExists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// The media type a demultiplexer gives each of these streams.
CMediaType TypeFor(const Stream& s) {
  CMediaType mt;
  // REFERENCE_TIME counts 100 ns units, so the fallback of 400000 for a stream with fewer than two
  // units is 40 ms, or 25 frames a second. Otherwise the gap between the first two starts is used:
  // starts of 0 and 400000 give the same 400000.
  REFERENCE_TIME frame = s.units.size() > 1 ? s.units[1].start - s.units[0].start : 400000;
  if (s.codec == "h264") {
    // avcC -> parameter sets behind 16-bit lengths.
    std::vector<BYTE> seq;
    const auto& x = s.extradata;
    // The first parameter set entry of an avcC record sits at offset 6, right after the count in
    // the low five bits of byte 5. The record must be complete, because its own counts and lengths
    // are what bound the two loops.
    size_t i = 6;
    for (int k = 0, n = x[5] & 0x1F; k < n; ++k) {
      // Lengths are big-endian. Bytes 00 18 give len 24, so 26 bytes are copied, prefix included,
      // and i moves from 6 to 32.
      size_t len = (x[i] << 8) | x[i + 1];
      seq.insert(seq.end(), x.begin() + i, x.begin() + i + 2 + len);
      i += 2 + len;
    }
    // Between the two lists stands the picture parameter set count. The i++ steps over it, so i
    // points at a length again when the body runs, and the sets end up behind the sequence sets in
    // seq.
    for (int k = 0, n = x[i++]; k < n; ++k) {
      size_t len = (x[i] << 8) | x[i + 1];
      seq.insert(seq.end(), x.begin() + i, x.begin() + i + 2 + len);
      i += 2 + len;
    }
    // The parameter sets are the variable tail of the structure, so the size depends on seq. Zero
    // filling gives the fields not set below a defined value.
    std::vector<BYTE> block(SIZE_MPEG2VIDEOINFO_WITH(static_cast<ULONG>(seq.size())), 0);
    auto* m = reinterpret_cast<MPEG2VIDEOINFO*>(block.data());
    m->hdr.AvgTimePerFrame = frame;
    m->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    m->hdr.bmiHeader.biWidth = s.width;
    m->hdr.bmiHeader.biHeight = s.height;
    // The 4:3 ratio is fixed for H.264 input whatever its size, 176x144 included. CheckOutput
    // compares width and height but no aspect ratio, so it does not depend on this.
    m->hdr.dwPictAspectRatioX = 4;
    m->hdr.dwPictAspectRatioY = 3;
    m->cbSequenceHeader = static_cast<DWORD>(seq.size());
    // For this subtype dwFlags holds the byte count of the length in front of each NAL unit in the
    // samples. It is not the 16-bit length used inside the sequence header.
    m->dwFlags = 4;
    std::memcpy(m->dwSequenceHeader, seq.data(), seq.size());
    mt.SetType(&MEDIATYPE_Video);
    GUID sub = MEDIASUBTYPE_AVC1;
    mt.SetSubtype(&sub);
    mt.SetFormatType(&FORMAT_MPEG2Video);
    mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  } else if (s.codec == "mpeg4" || s.codec == "h263") {
    // The decoder configuration follows the header directly. biSize stays that of
    // BITMAPINFOHEADER, so the length of the extra bytes can be told just from the size of the
    // format block.
    std::vector<BYTE> block(sizeof(VIDEOINFOHEADER) + s.extradata.size(), 0);
    auto* v = reinterpret_cast<VIDEOINFOHEADER*>(block.data());
    v->AvgTimePerFrame = frame;
    v->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    v->bmiHeader.biWidth = s.width;
    v->bmiHeader.biHeight = s.height;
    if (!s.extradata.empty())
      std::memcpy(block.data() + sizeof(VIDEOINFOHEADER), s.extradata.data(), s.extradata.size());
    mt.SetType(&MEDIATYPE_Video);
    GUID sub = s.codec == "mpeg4" ? MEDIASUBTYPE_MP4V : MEDIASUBTYPE_H263;
    mt.SetSubtype(&sub);
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  } else {
    // This branch takes whatever the two above did not: aac gets its own tag, and any other codec
    // name is described as MP3. A new kind of input therefore needs a branch of its own.
    WORD tag = s.codec == "aac" ? 0x00FF : 0x0055;
    // MP3 is passed on without extradata. For aac the bytes go behind the WAVEFORMATEX, and cbSize
    // has to equal their count for a reader to find them.
    std::vector<BYTE> extra = s.codec == "aac" ? s.extradata : std::vector<BYTE>();
    std::vector<BYTE> block(sizeof(WAVEFORMATEX) + extra.size(), 0);
    WAVEFORMATEX w{};
    w.wFormatTag = tag;
    w.nChannels = static_cast<WORD>(s.channels);
    w.nSamplesPerSec = static_cast<DWORD>(s.sample_rate);
    // A constant, not a measured rate: 16000 bytes a second is 128 kbit/s, whatever the file
    // really has.
    w.nAvgBytesPerSec = 16000;
    w.nBlockAlign = 1;
    w.cbSize = static_cast<WORD>(extra.size());
    std::memcpy(block.data(), &w, sizeof(w));
    if (!extra.empty()) std::memcpy(block.data() + sizeof(w), extra.data(), extra.size());
    mt.SetType(&MEDIATYPE_Audio);
    GUID sub = FourCCGuid(static_cast<DWORD>(tag));
    mt.SetSubtype(&sub);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  }
  return mt;
}

// Units become frames one to one and in stored order, because CheckOutput later compares the
// packets of the output with those of the same file. The key flag is carried over as the sync
// flag.
std::vector<RawFrame> FramesFor(const Stream& s) {
  std::vector<RawFrame> v;
  for (const Unit& u : s.units) {
    RawFrame f;
    f.data = u.data;
    f.start = u.start;
    f.stop = u.stop;
    f.sync = u.key;
    v.push_back(std::move(f));
  }
  return v;
}

// The caller owns the returned reference and wraps it with ComPtr::Attach, which adds no second
// one. p starts as null, so a lookup that does not set it gives null.
IPin* FindPin(IBaseFilter* f, const char16_t* name) {
  IPin* p = nullptr;
  f->FindPin(name, &p);
  return p;
}

// NewMux writes these numbers to the multiplexer as VT_I4 values. An order of 1 is the one for
// which CheckOutput expects a streamable file.
struct Settings {
  int format = 0, compat = 0, order = 0;
};

// The suite makes the input files once and shares them through dir_, while each test gets its own
// graph. A usual case adds the multiplexer and writer, connects sources to the numbered inputs,
// runs to the end and then compares the written file with its input.
class Mp4MuxGraphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/mp4_mux_filter.so"));
    std::string demux = std::string(SUITE_MODULE_DIR) + "/ffmpeg_filters.so";
    // The file test comes first, so a demultiplexer that was not built is not a failure. It leaves
    // have_demux_ false, and just the test that needs it is skipped.
    have_demux_ = FileExists(demux) && dshow_test::RegisterModule(demux);
    // Returning here leaves dir_ null, which is the sign SetUp uses to skip. Nothing that needs
    // the input files may run before that check.
    if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe")) return;
    dir_ = new std::string(suite_test::make_temp_dir("mp4graph"));
    const std::string d = *dir_;
    // One second at rate 25 gives 25 pictures. With -bf 2 the encoder may use B-frames, so the
    // order in the file can differ from the order of display.
    mp4_fixture::Run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=r=48000 -t 1 "
        "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -c:a aac -ac 2 '" +
        d + "/avc_aac.mp4'");
    mp4_fixture::Run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=r=44100 -t 1 "
        "-c:v mpeg4 -bf 1 -g 10 -c:a libmp3lame -ac 2 '" +
        d + "/mp4v_mp3.mp4'");
    // Baseline H.263 codes just a few fixed picture sizes. 176x144 is one of them, so this size
    // cannot be changed freely.
    mp4_fixture::Run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=15 -f lavfi -i sine=r=16000 -t 1 "
        "-c:v h263 -c:a aac -ac 1 '" +
        d + "/h263_aac.3gp'");
    mp4_fixture::Run("ffmpeg -v error -y -f lavfi -i sine=r=44100 -t 1 -c:a aac -ac 2 '" + d + "/aac.m4a'");
    // Noise coded losslessly: units of about 250 KB, several times a transfer piece, and more
    // than the input pipe holds in total, so the pipe wraps.
    mp4_fixture::Run(
        "ffmpeg -v error -y -f lavfi -i \"nullsrc=s=480x360:r=25,geq=lum='random(1)*255':cb=128:cr=128\" "
        "-frames:v 30 -c:v libx264 -preset ultrafast -qp 0 -g 10 -bf 2 -pix_fmt yuv420p '" +
        d + "/big_units.mp4'");
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    // COM answers a repeated call on the same thread with S_FALSE. SUCCEEDED accepts that, where a
    // comparison with S_OK would fail when SetUp runs again.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
  }
  void TearDown() override {
    // The graph is stopped before its interfaces are released. The null test is needed because
    // SetUp may have skipped before control was set, and because the looping tests call TearDown
    // themselves before gtest does.
    if (control) control->Stop();
    events.reset();
    control.reset();
    graph.reset();
  }
  std::string P(const std::string& name) { return *dir_ + "/" + name; }

  // Multiplexer and file writer; returns the multiplexer.
  ComPtr<IBaseFilter> AddMuxAndWriter(const Settings& s, const std::string& out) {
    ComPtr<IBaseFilter> mux = NewMux(s);
    // The multiplexer joins the graph before AddWriter runs, since ConnectDirect works on pins of
    // filters that are already in the graph.
    EXPECT_EQ(graph->AddFilter(mux.get(), nullptr), S_OK);
    AddWriter(mux.get(), out, graph.get());
    return mux;
  }

  // A multiplexer with these settings, in no graph yet.
  ComPtr<IBaseFilter> NewMux(const Settings& s) {
    ComPtr<IBaseFilter> mux;
    EXPECT_EQ(
        CoCreateInstance(CLSID_MP4Muxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.put_void()),
        S_OK);
    ComPtr<IModuleConfig> config;
    EXPECT_TRUE(SUCCEEDED(mux.As(IID_IModuleConfig, &config)));
    // The loop below sets three settings. Starting from the defaults gives the others a known
    // value too.
    EXPECT_EQ(config->ResetToDefaults(), S_OK);
    for (auto [id, value] :
         {std::pair{&MP4MUX_OutputFileFormat, s.format}, std::pair{&MP4MUX_Compatibility, s.compat},
          std::pair{&MP4MUX_AtomOrder, s.order}}) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_I4;
      v.lVal = value;
      EXPECT_EQ(config->SetValue(id, &v), S_OK);
    }
    // One commit after the loop hands over the three values together, before the filter is
    // connected to anything.
    EXPECT_EQ(config->CommitChanges(nullptr), S_OK);
    return mux;
  }

  // A file writer of `out` in graph g, fed by the multiplexer's output.
  void AddWriter(IBaseFilter* mux, const std::string& out, IGraphBuilder* g) {
    ComPtr<IBaseFilter> writer;
    EXPECT_EQ(
        CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.put_void()),
        S_OK);
    ComPtr<IFileSinkFilter> sink;
    EXPECT_TRUE(SUCCEEDED(writer.As(IID_IFileSinkFilter, &sink)));
    std::u16string name = win32::utf8_to_utf16(out);
    // The file name is set before the writer is connected, so the sink already has its target when
    // the graph runs.
    EXPECT_EQ(sink->SetFileName(name.c_str(), nullptr), S_OK);
    // The graph is a parameter because OversizedSampleAborts builds in the harness's graph and not
    // in the fixture's.
    EXPECT_EQ(g->AddFilter(writer.get(), u"writer"), S_OK);
    auto out_pin = ComPtr<IPin>::Attach(FindPin(mux, u"Output"));
    auto in_pin = ComPtr<IPin>::Attach(FirstPin(writer.get(), PINDIR_INPUT));
    // A null media type leaves the choice of type to the two pins.
    EXPECT_EQ(g->ConnectDirect(out_pin.get(), in_pin.get(), nullptr), S_OK);
  }

  // Connects a source pin to the multiplexer's next free input ("Input 0", "Input 1", ...).
  void ConnectToMux(IPin* from, IBaseFilter* mux, int index) {
    // Index 1 gives "Input 1". Callers count up from 0 without gaps, as each connection is made to
    // the next free input.
    std::u16string name = u"Input " + win32::utf8_to_utf16(std::to_string(index));
    auto in = ComPtr<IPin>::Attach(FindPin(mux, name.c_str()));
    // A failed ASSERT leaves this helper alone: the test is marked as failed, but the loop that
    // called it goes on.
    ASSERT_TRUE(in) << index;
    ASSERT_EQ(graph->ConnectDirect(from, in.get(), nullptr), S_OK);
  }

  // Raw sources with the file's packets of the given streams.
  void AddRawSources(const std::string& file, int streams, IBaseFilter* mux) {
    for (int i = 0; i < streams; ++i) {
      Stream s = mp4_fixture::Load(file, i);
      HRESULT hr = S_OK;
      auto* src = new RawSourceFilter(TypeFor(s), FramesFor(s), &hr);
      ComPtr<IBaseFilter> f;
      // A new filter object starts without a counted reference, so this query takes the first one
      // and f owns it. From here on the object lives by its count and must not be deleted by hand.
      // The graph keeps it once f goes out of scope.
      src->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
      ASSERT_EQ(graph->AddFilter(f.get(), nullptr), S_OK);
      auto out = ComPtr<IPin>::Attach(FirstPin(f.get(), PINDIR_OUTPUT));
      // Input i receives stream i, which lets CheckOutput compare the streams of both files by the
      // same index.
      ConnectToMux(out.get(), mux, i);
    }
  }

  // File source and the outside demultiplexer.
  void AddDemux(const std::string& file, int streams, IBaseFilter* mux, int* connected) {
    *connected = 0;
    ComPtr<IBaseFilter> source, demux;
    std::u16string name = win32::utf8_to_utf16(file);
    ASSERT_EQ(graph->AddSourceFilter(name.c_str(), u"source", source.put()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_OutsideDemultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               demux.put_void()),
              S_OK);
    ASSERT_EQ(graph->AddFilter(demux.get(), u"demux"), S_OK);
    auto a = ComPtr<IPin>::Attach(FirstPin(source.get(), PINDIR_OUTPUT));
    auto b = ComPtr<IPin>::Attach(FirstPin(demux.get(), PINDIR_INPUT));
    ASSERT_EQ(graph->ConnectDirect(a.get(), b.get(), nullptr), S_OK);
    for (int i = 0; i < streams; ++i) {
      auto out = ComPtr<IPin>::Attach(FirstPin(demux.get(), PINDIR_OUTPUT, i));
      // The first missing output ends the search. The caller sees the shortfall in *connected and
      // can leave the case out.
      if (!out) return;  // a stream kind the demultiplexer does not offer
      ConnectToMux(out.get(), mux, i);
      ++*connected;
    }
  }

  LONG RunToEnd() {
    EXPECT_EQ(control->Run(), S_OK);
    // If the wait runs out after 60 seconds, code is still 0 unless the call set it. That is not
    // EC_COMPLETE, so the caller's check fails as well.
    LONG code = 0;
    EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
    // The graph is stopped before returning, so it no longer runs when the caller opens the output
    // file.
    control->Stop();
    return code;
  }

  // Every check of an output against its input.
  void CheckOutput(const std::string& in, const std::string& out, int streams, const char* major,
                   const char* brands, int order) {
    EXPECT_EQ(Warnings(out), "");
    auto fmt = Format(out);
    EXPECT_EQ(fmt["tag:major_brand"], major);
    EXPECT_EQ(fmt["tag:compatible_brands"], brands);
    // Stream numbers must match between input and output, which holds because the sources were
    // connected in stream order.
    for (int i = 0; i < streams; ++i) {
      auto a = StreamInfo(in, i), b = StreamInfo(out, i);
      for (const char* key :
           {"codec_name", "width", "height", "avg_frame_rate", "sample_rate", "channels", "nb_frames"})
        EXPECT_EQ(a[key], b[key]) << key << " of stream " << i;
      EXPECT_EQ(FirstDifference(Packets(in, std::to_string(i)), Packets(out, std::to_string(i))), "")
          << "stream " << i;
    }
    // A blank width means that stream 0 is not video, as in aac.m4a, and then the frame hashes are
    // not compared.
    if (StreamInfo(in, 0)["width"] != "") {
      EXPECT_EQ(FirstDifference(FrameHashes(in), FrameHashes(out)), "");
    }
    // mediainfo is optional, unlike the other tools. This return drops whatever follows, so checks
    // that do not need it belong above.
    if (!suite_test::have_program("mediainfo")) return;
    std::string streamable = mp4_fixture::Run("mediainfo --Inform='General;%IsStreamable%' '" + out + "'");
    // The tool's answer ends with a line break, so the text is cut there. Without one, find gives
    // npos and the whole text is compared.
    EXPECT_EQ(streamable.substr(0, streamable.find('\n')), order == 1 ? "Yes" : "No");
  }

  // Null until the suite setup has found ffmpeg and ffprobe.
  static std::string* dir_;
  static bool have_demux_;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
};
std::string* Mp4MuxGraphTest::dir_ = nullptr;
bool Mp4MuxGraphTest::have_demux_ = false;

struct Case {
  const char* name;
  const char* input;
  int streams;
  // Filled in the order format, compat, order: {0, 3, 0} is format 0, compat 3, order 0.
  Settings settings;
  const char* major;
  // Brands are four characters each and stand without separators, so "isomiso2avc1mp41" is isom,
  // iso2, avc1 and mp41. The space in "M4V " belongs to the brand and must stay.
  const char* brands;
};

// The expected brands depend on the content as well as the settings. With settings {0, 0, 0} the
// H.264 inputs list avc1 and the AAC input does not.
const Case kCases[] = {
    {"avc_aac", "avc_aac.mp4", 2, {0, 0, 0}, "isom", "isomiso2avc1mp41"},
    {"avc_aac_moov_first", "avc_aac.mp4", 2, {0, 0, 1}, "isom", "isomiso2avc1mp41"},
    {"mp4v_mp3_ipod", "mp4v_mp3.mp4", 2, {0, 3, 0}, "M4V ", "M4V mp42isom"},
    {"h263_aac_3gp", "h263_aac.3gp", 2, {2, 0, 1}, "3gp6", "3gp63gp53gp4isom"},
    {"aac_only", "aac.m4a", 1, {0, 0, 0}, "isom", "isomiso2mp41"},
    {"big_units", "big_units.mp4", 1, {0, 0, 0}, "isom", "isomiso2avc1mp41"},
};

TEST_F(Mp4MuxGraphTest, RawSourcesThroughMuxAndWriter) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once for the whole test, but each case needs an empty graph. TearDown goes
    // first so that the old graph is stopped and released before the new one replaces it.
    TearDown();
    SetUp();
    // The ".raw" part keeps these outputs apart from the ".demux" ones, which go to the same
    // directory.
    std::string out = P(std::string(c.name) + ".raw.mp4");
    ComPtr<IBaseFilter> mux = AddMuxAndWriter(c.settings, out);
    AddRawSources(P(c.input), c.streams, mux.get());
    // A run that does not complete ends the whole test, so the cases after it are not tried.
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    CheckOutput(P(c.input), out, c.streams, c.major, c.brands, c.settings.order);
  }
}

TEST_F(Mp4MuxGraphTest, DemultiplexerThroughMuxAndWriter) {
  if (!have_demux_) GTEST_SKIP() << "outside demultiplexer not built";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string out = P(std::string(c.name) + ".demux.mp4");
    ComPtr<IBaseFilter> mux = AddMuxAndWriter(c.settings, out);
    int connected = 0;
    AddDemux(P(c.input), c.streams, mux.get(), &connected);
    if (connected < c.streams) {
      std::printf("%s: the demultiplexer offers %d of %d streams; case left out\n", c.name, connected,
                  c.streams);
      // The half-connected graph is left as it is. The TearDown of the next pass, or the one gtest
      // calls, releases it.
      continue;
    }
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    CheckOutput(P(c.input), out, c.streams, c.major, c.brands, c.settings.order);
  }
}

// An output that cannot be written stops the graph with EC_ERRORABORT, never EC_COMPLETE.
TEST_F(Mp4MuxGraphTest, FullDiskAborts) {
  // On Linux, writes to /dev/full fail with "no space left on device", which gives a full disk
  // without filling one.
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (int order : {0, 1}) {
    SCOPED_TRACE(order);
    TearDown();
    SetUp();
    Settings s;
    s.order = order;
    ComPtr<IBaseFilter> mux = AddMuxAndWriter(s, "/dev/full");
    AddRawSources(P("avc_aac.mp4"), 2, mux.get());
    // The error may surface at once, as a failing Run, or later, as an event while the graph runs.
    // Both are accepted here, and the event loop below applies to both.
    HRESULT run = control->Run();
    if (SUCCEEDED(run)) {
      LONG code = 0;
      EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
      EXPECT_EQ(code, EC_ERRORABORT);
      control->Stop();
    } else {
      EXPECT_EQ(run, HRESULT_FROM_WIN32(112u));  // the file could not even be started
    }
    // The events name the disk-full error, and nothing reports completion.
    bool abort_seen = false;
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // A timeout of 0 empties the queue without waiting. The abort must still be in it after
    // WaitForCompletion, or abort_seen stays false.
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      EXPECT_NE(code, EC_COMPLETE);
      if (code == EC_ERRORABORT) {
        abort_seen = true;
        // For EC_ERRORABORT the first parameter carries the HRESULT. Win32 error 112 becomes
        // 0x80070070.
        EXPECT_EQ(static_cast<HRESULT>(p1), HRESULT_FROM_WIN32(112u));
      }
      events->FreeEventParams(code, p1, p2);
    }
    EXPECT_TRUE(abort_seen);
  }
}

// A sample the input pipe cannot hold is refused with an error, not cut short.
TEST_F(Mp4MuxGraphTest, OversizedSampleAborts) {
  // The harness has its own graph, so the multiplexer is made without being added to the
  // fixture's.
  ComPtr<IBaseFilter> mux = NewMux(Settings{});
  dshow_test::FilterHarness h(mux.get(), u"Input 0");
  h.connect_output = false;  // the output goes to a file writer
  AddWriter(mux.get(), P("oversized.mp4"), h.Graph());
  Stream aac = mp4_fixture::Load(P("aac.m4a"), 0);
  std::vector<RawFrame> frames = FramesFor(aac);
  frames.resize(5);
  // Three ordinary frames come first and one follows. This one has 6553610 bytes, ten more than
  // 0x640000, so the limit is passed by a small margin.
  frames[3].data.assign(0x640000 + 10, 0x55);
  // Set to the size of the large frame, so that the harness has room for it and the refusal can
  // come from the multiplexer.
  h.input_buffer_bytes = 0x640000 + 10;
  ASSERT_EQ(h.SetInputType(TypeFor(aac)), S_OK);
  EXPECT_EQ(h.RunToEnd(frames), EC_ERRORABORT);
}

}  // namespace

namespace {

// The output connects only to a pin with IStream on a filter with IFileSinkFilter2.
TEST_F(Mp4MuxGraphTest, OutputNeedsAFileWriter) {
  ComPtr<IBaseFilter> mux;
  ASSERT_EQ(CoCreateInstance(CLSID_MP4Muxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.put_void()),
            S_OK);
  ASSERT_EQ(graph->AddFilter(mux.get(), nullptr), S_OK);
  HRESULT hr = S_OK;
  auto* sink = new dshow_test::RecordingSinkFilter(&hr);
  ComPtr<IBaseFilter> f;
  sink->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  ASSERT_EQ(graph->AddFilter(f.get(), u"sink"), S_OK);
  auto out = ComPtr<IPin>::Attach(FindPin(mux.get(), u"Output"));
  auto in = ComPtr<IPin>::Attach(FirstPin(f.get(), PINDIR_INPUT));
  // The pin is asked directly and not through the graph, so the result is that of the pin's own
  // checks.
  EXPECT_TRUE(FAILED(out->Connect(in.get(), nullptr)));
  EXPECT_FALSE(out->ConnectedTo(nullptr) == S_OK);
  EXPECT_EQ(control->Run(), E_FAIL);  // no connected output
}

}  // namespace

namespace {

// Seeking requests go to the first input's upstream pin.
TEST_F(Mp4MuxGraphTest, SeekingComesFromUpstream) {
  ComPtr<IBaseFilter> mux;
  ASSERT_EQ(CoCreateInstance(CLSID_MP4Muxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.put_void()),
            S_OK);
  ASSERT_EQ(graph->AddFilter(mux.get(), nullptr), S_OK);
  ComPtr<IMediaSeeking> seeking;
  // With no input connected there is no upstream pin to ask, so the interface itself is refused.
  // The same query must succeed once a source is connected.
  EXPECT_TRUE(FAILED(mux.As(IID_IMediaSeeking, &seeking)));
  // No writer is added: the query and the duration need just a connected input, and the graph is
  // not run.
  AddRawSources(P("aac.m4a"), 1, mux.get());
  ASSERT_EQ(mux.As(IID_IMediaSeeking, &seeking), S_OK);
  LONGLONG duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_GT(duration, 0);
}

}  // namespace
