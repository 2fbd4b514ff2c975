// The MPEG-4 encoder filter in media graphs: raw source -> encoder -> MP4 multiplexer -> file
// writer, checked with ffprobe and against the engine's own output and reconstruction; H.263 into
// 3GP; parameters in two commit rounds; two passes; downstream failures, stop, seek and restart.
#include <mp4_mux_filter/ids.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/profile.h>
#include <win32/strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filter_harness.h"
#include "m4enc_test_util.h"

using dshow_test::FirstPin;
using dshow_test::RawFrame;
using dshow_test::RawSourceFilter;
using dshow_test::RecordingSinkFilter;
using namespace m4enc;
using namespace m4enc_test;

namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  suite_test::run_command(cmd + " 2>&1", &out);
  return out;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// "key=value" lines of ffprobe's default writer.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

std::map<std::string, std::string> StreamInfo(const std::string& file) {
  return Fields(
      Shell("ffprobe -v error -select_streams v:0 -show_entries "
            "stream=codec_name,profile,level,width,height,r_frame_rate,nb_frames,has_b_frames "
            "-of default=nw=1 '" +
            file + "'"));
}

std::string Brand(const std::string& file) {
  return Fields(Shell("ffprobe -v error -show_entries format_tags=major_brand -of default=nw=1 '" + file +
                      "'"))["TAG:major_brand"];
}

// Packet key flags in file order ("K" or "_").
std::vector<bool> KeyFlags(const std::string& file) {
  std::vector<bool> keys;
  std::istringstream in(
      Shell("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + file + "'"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) keys.push_back(line[0] == 'K');
  return keys;
}

// Picture types in display order, as the decoder reports them.
std::string PictureTypes(const std::string& file) {
  std::string types;
  std::istringstream in(
      Shell("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" + file + "'"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) types += line[0];
  return types;
}

// Decoded I420 pictures (libavcodec with the XviD inverse transform, which the engine's pinned
// transform matches exactly, bit-exact for the averages of rounding type 1), or empty after a
// decoding error.
std::vector<std::vector<uint8_t>> Decode(const std::string& file, int w, int h, std::string* errors) {
  const std::string yuv = file + ".yuv";
  *errors = Shell(
      "ffmpeg -nostdin -v error -xerror -err_detect +explode -threads 1 -flags +bitexact -idct xvid -i '" +
      file + "' -f rawvideo -pix_fmt yuv420p -y '" + yuv + "'");
  std::vector<uint8_t> all = ReadFile(yuv);
  std::vector<std::vector<uint8_t>> pics;
  const size_t size = size_t(w) * h * 3 / 2;
  for (size_t o = 0; o + size <= all.size(); o += size)
    pics.emplace_back(all.begin() + o, all.begin() + o + size);
  return pics;
}

// The elementary stream of the file: its packets one after the other.
std::vector<uint8_t> Elementary(const std::string& file, const char* format) {
  const std::string es = file + "." + format;
  Shell(std::string("ffmpeg -nostdin -v error -i '") + file + "' -map 0:v -c copy -f " + format + " -y '" +
        es + "'");
  return ReadFile(es);
}

// ---- the engine on its own, for the reference ----

struct Direct {
  std::vector<uint8_t> bytes;               // every unit, in coding order
  std::vector<int> types;                   // 1 I, 2 P, 3 B, in coding order
  std::vector<std::vector<uint8_t>> recon;  // display order
};

struct Recorder {
  BufferStream bs{};
  Direct* out = nullptr;
  m4_instance* enc = nullptr;
  std::vector<uint8_t> block;
  int w = 0, h = 0;
  int64_t start = 0;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> by_time;

  Recorder() {
    bs.context = this;
    bs.block_size = [](BufferStream*) -> uint32_t { return 1 << 20; };
    bs.reserve = [](BufferStream* s, uint32_t n) -> uint8_t* {
      auto* r = static_cast<Recorder*>(s->context);
      r->block.assign(n, 0);
      return r->block.data();
    };
    bs.commit = [](BufferStream* s, uint32_t n) -> uint32_t {
      auto* r = static_cast<Recorder*>(s->context);
      r->out->bytes.insert(r->out->bytes.end(), r->block.begin(), r->block.begin() + n);
      return n;
    };
    bs.control = [](BufferStream* s, uint32_t, uint32_t id, void* data, uint32_t size) -> int32_t {
      auto* r = static_cast<Recorder*>(s->context);
      if (id == STREAM_CTRL_PICTURE_START && size >= 4) r->out->types.push_back(*static_cast<int32_t*>(data));
      if (id == STREAM_CTRL_UNIT_TIMES && size >= 8) std::memcpy(&r->start, data, 8);
      if (id == STREAM_CTRL_UNIT_COMPLETE) {
        std::vector<uint8_t> rec(size_t(r->w) * r->h * 3 / 2);
        m4OutVideoGetRecon(r->enc, rec.data());
        r->by_time.emplace_back(r->start, std::move(rec));
      }
      return 0;
    };
  }
};

// What the engine makes of the pictures with the filter's settings, handed over as the filter does.
Direct EncodeDirect(m4_settings s, const Layout& l, int w, int h, const std::vector<RawFrame>& frames) {
  Direct d;
  if (s.level == 10) s.level = 4;
  Recorder r;
  r.out = &d;
  r.w = w;
  r.h = h;
  r.enc = m4OutVideoNew(nullptr, &s, 0, 0, 0, 0);
  if (!r.enc) return d;
  m4OutVideoInit(r.enc, &r.bs, 0, nullptr);
  const CMediaType mt = TypeOf(l, w, h);
  const DWORD fourcc = CMP4_DSEncoder::MediaTypeToFourCC(&mt);
  const bool rgb = l.bits >= 24;
  const LONG stride = l.bits == 12 ? w : w * l.bits / 8;
  for (const RawFrame& f : frames) {
    FrameInfo fi{f.start, f.stop, FRAME_FLAG_START_VALID | FRAME_FLAG_STOP_VALID | FRAME_FLAG_SYNC, 0};
    void* opts[1] = {&fi};
    const uint8_t* data = f.data.data() + (rgb ? size_t(stride) * (h - 1) : 0);
    m4OutVideoPutFrame(r.enc, data, rgb ? -stride : stride, w, h, fourcc, 0x10000000, opts);
  }
  m4OutVideoDone(r.enc, 0);
  m4OutVideoFree(r.enc);
  std::stable_sort(r.by_time.begin(), r.by_time.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& p : r.by_time) d.recon.push_back(std::move(p.second));
  return d;
}

}  // namespace

namespace {

// The quarter_sample flag of the first video object layer header in a stream, or -1.
int QuarterSampleFlag(const std::vector<uint8_t>& es) {
  for (size_t i = 0; i + 4 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1 || (es[i + 3] & 0xF0) != 0x20) continue;
    size_t bit = (i + 4) * 8;
    auto read = [&](int n) {
      uint32_t v = 0;
      for (int k = 0; k < n; ++k, ++bit) {
        if (bit / 8 >= es.size()) return 0u;
        v = (v << 1) | ((es[bit / 8] >> (7 - bit % 8)) & 1);
      }
      return v;
    };
    read(1);  // random_accessible_vol
    read(8);  // video_object_type_indication
    int verid = 1;
    if (read(1)) {
      verid = static_cast<int>(read(4));
      read(3);
    }
    if (read(4) == 15) read(16);  // extended pixel aspect ratio
    if (read(1)) {                // vol_control_parameters
      read(3);
      if (read(1)) read(79);  // vbv parameters
    }
    const uint32_t shape = read(2);
    read(1);
    const uint32_t resolution = read(16);
    read(1);
    if (read(1)) {
      int bits = 1;
      while ((1u << bits) < resolution) ++bits;
      read(bits);
    }
    if (shape == 0) read(29);                 // marker, width, marker, height, marker
    read(1);                                  // interlaced
    read(1);                                  // obmc_disable
    if (read(verid == 1 ? 1 : 2)) return -1;  // sprites: not written by the engine
    if (read(1)) read(8);                     // not_8_bit
    if (read(1)) {                            // quant_type: MPEG matrices
      for (int m = 0; m < 2; ++m)
        if (read(1)) {
          for (int k = 0; k < 64; ++k)
            if (read(8) == 0) break;
        }
    }
    return verid == 1 ? 0 : static_cast<int>(read(1));
  }
  return -1;
}

class Mp4EncGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/mpeg4_encoder_filter.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/mp4_mux_filter.so"));
    // The transform level whose inverse transform libavcodec's XviD transform reproduces exactly.
    WriteProfileStringA("mpeg4_encoder", "CPUFeatures", "mmx mmxext");
  }
  static void TearDownTestSuite() { WriteProfileStringA("mpeg4_encoder", "CPUFeatures", nullptr); }
  void SetUp() override {
    if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
      GTEST_SKIP() << "ffmpeg/ffprobe missing";
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    dir_ = suite_test::make_temp_dir("m4venc");
    NewGraph();
  }
  void TearDown() override { ReleaseGraph(); }
  void NewGraph() {
    ReleaseGraph();
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
  }
  void ReleaseGraph() {
    if (control) control->Stop();
    events.reset();
    control.reset();
    graph.reset();
    src.reset();
    sink.reset();
    sink_ = nullptr;
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  // Source -> encoder; the encoder is added under the name the main program uses.
  HRESULT ConnectSource(IBaseFilter* enc, const CMediaType& mt, std::vector<RawFrame> frames) {
    HRESULT hr = S_OK;
    auto* source = new RawSourceFilter(mt, std::move(frames), &hr);
    source->NonDelegatingQueryInterface(IID_IBaseFilter, src.put_void());
    EXPECT_EQ(graph->AddFilter(src.get(), u"source"), S_OK);
    EXPECT_EQ(graph->AddFilter(enc, u"Video Encoder"), S_OK);
    auto a = ComPtr<IPin>::Attach(FirstPin(src.get(), PINDIR_OUTPUT));
    ComPtr<IPin> in;
    enc->FindPin(u"In", in.put());
    return graph->ConnectDirect(a.get(), in.get(), nullptr);
  }
  // Encoder -> MP4 multiplexer -> file writer.
  HRESULT ConnectMux(IBaseFilter* enc, const std::string& file, int format) {
    ComPtr<IBaseFilter> mux, writer;
    HRESULT hr =
        CoCreateInstance(CLSID_MP4Muxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.put_void());
    if (FAILED(hr)) return hr;
    ComPtr<IModuleConfig> mc;
    EXPECT_TRUE(SUCCEEDED(mux.As(IID_IModuleConfig, &mc)));
    mc->ResetToDefaults();
    SetInt(mc.get(), MP4MUX_OutputFileFormat, format);
    EXPECT_EQ(mc->CommitChanges(nullptr), S_OK);
    EXPECT_EQ(graph->AddFilter(mux.get(), u"mux"), S_OK);
    EXPECT_EQ(
        CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.put_void()),
        S_OK);
    ComPtr<IFileSinkFilter> fs;
    EXPECT_TRUE(SUCCEEDED(writer.As(IID_IFileSinkFilter, &fs)));
    const std::u16string name = win32::utf8_to_utf16(file);
    EXPECT_EQ(fs->SetFileName(name.c_str(), nullptr), S_OK);
    EXPECT_EQ(graph->AddFilter(writer.get(), u"writer"), S_OK);
    ComPtr<IPin> out, mux_in, mux_out;
    enc->FindPin(u"Out", out.put());
    mux->FindPin(u"Input 0", mux_in.put());
    mux->FindPin(u"Output", mux_out.put());
    hr = graph->ConnectDirect(out.get(), mux_in.get(), nullptr);
    if (FAILED(hr)) return hr;
    auto w = ComPtr<IPin>::Attach(FirstPin(writer.get(), PINDIR_INPUT));
    return graph->ConnectDirect(mux_out.get(), w.get(), nullptr);
  }
  // Encoder -> recording sink.
  HRESULT ConnectSink(IBaseFilter* enc) {
    HRESULT hr = S_OK;
    sink_ = new RecordingSinkFilter(&hr);
    sink_->NonDelegatingQueryInterface(IID_IBaseFilter, sink.put_void());
    EXPECT_EQ(graph->AddFilter(sink.get(), u"sink"), S_OK);
    ComPtr<IPin> out;
    enc->FindPin(u"Out", out.put());
    auto in = ComPtr<IPin>::Attach(FirstPin(sink.get(), PINDIR_INPUT));
    return graph->ConnectDirect(out.get(), in.get(), nullptr);
  }
  LONG RunToEnd() {
    EXPECT_EQ(control->Run(), S_OK);
    LONG code = 0;
    EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
    control->Stop();
    return code;
  }
  // Every event still queued; true when one of them has that code.
  bool SawEvent(LONG wanted, LONG_PTR* param = nullptr) {
    bool seen = false;
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      if (code == wanted && !seen) {
        seen = true;
        if (param) *param = p1;
      }
      events->FreeEventParams(code, p1, p2);
    }
    return seen;
  }

  // The checks every file gets: what ffprobe reports, the packets against the engine's own units
  // and key flags, and the decoded pictures against the engine's reconstruction.
  void CheckFile(const std::string& file, const char* es_format, const Direct& d, int w, int h, int frames) {
    auto info = StreamInfo(file);
    EXPECT_EQ(info["width"], std::to_string(w));
    EXPECT_EQ(info["height"], std::to_string(h));
    EXPECT_EQ(info["r_frame_rate"], "25/1");
    EXPECT_EQ(info["nb_frames"], std::to_string(frames));
    ASSERT_EQ(static_cast<int>(d.types.size()), frames);
    EXPECT_TRUE(Elementary(file, es_format) == d.bytes) << "the file's packets are not the engine's units";
    std::vector<bool> expect_keys;
    for (int t : d.types) expect_keys.push_back(t == 1);
    EXPECT_EQ(KeyFlags(file), expect_keys);
    std::string errors;
    auto pictures = Decode(file, w, h, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(pictures.size(), d.recon.size());
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_TRUE(pictures[i] == d.recon[i]) << "picture " << i;
  }

  std::string dir_;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IBaseFilter> src, sink;
  RecordingSinkFilter* sink_ = nullptr;
};

// Raw pictures of every input layout through the encoder into an MP4 file.
TEST_F(Mp4EncGraph, EncodesEachInputLayoutIntoMp4) {
  struct Case {
    const Layout* layout;
    bool vih2;
  } cases[] = {{&kI420, false}, {&kYV12, true},   {&kYUY2, true},
               {&kUYVY, false}, {&kRGB24, false}, {&kRGB32, false}};
  const int w = 96, h = 64, n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout->name) + (c.vih2 ? " VIH2" : ""));
    NewGraph();
    FilterRef f;
    ASSERT_EQ(SetInt(f.config.get(), kGopLength, 5), S_OK);
    ASSERT_EQ(f.config->CommitChanges(nullptr), S_OK);
    auto frames = Frames(*c.layout, w, h, n);
    ASSERT_EQ(ConnectSource(f.base.get(), TypeOf(*c.layout, w, h, c.vih2), frames), S_OK);
    const std::string file = P(std::string(c.layout->name) + (c.vih2 ? "_2" : "") + ".mp4");
    ASSERT_EQ(ConnectMux(f.base.get(), file, 0), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    const Direct d = EncodeDirect(f.filter->Params().m4, *c.layout, w, h, frames);
    ASSERT_GE(d.bytes.size(), 5u);
    // The profile and level the engine signalled are what ffprobe reads.
    auto info = StreamInfo(file);
    EXPECT_EQ(info["codec_name"], "mpeg4");
    EXPECT_EQ(info["profile"], "Simple Profile");
    EXPECT_EQ(d.bytes[4], 0x08);  // simple profile, level 0
    EXPECT_EQ(info["level"], "0");
    CheckFile(file, "m4v", d, w, h, n);
    EXPECT_EQ(GetInt(f.config.get(), kEncodedFrames), n);
    EXPECT_EQ(GetInt(f.config.get(), kIsRunning), 0);
  }
}

// H.263 into a 3GP file (the multiplexer's output file format 2).
TEST_F(Mp4EncGraph, H263Into3gp) {
  const int w = 176, h = 144, n = 8;
  for (int preset : {30, 33}) {
    SCOPED_TRACE(preset);
    NewGraph();
    FilterRef f;
    ASSERT_EQ(SetInt(f.config.get(), kPreset, preset), S_OK);
    ASSERT_EQ(SetInt(f.config.get(), kSetDefaults, 1), S_OK);
    ASSERT_EQ(f.config->CommitChanges(nullptr), S_OK);
    auto frames = Frames(kI420, w, h, n);
    ASSERT_EQ(ConnectSource(f.base.get(), TypeOf(kI420, w, h), frames), S_OK);
    const std::string file = P("h263_" + std::to_string(preset) + ".3gp");
    ASSERT_EQ(ConnectMux(f.base.get(), file, 2), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    EXPECT_EQ(Brand(file).substr(0, 3), "3gp");
    EXPECT_EQ(StreamInfo(file)["codec_name"], "h263");
    const Direct d = EncodeDirect(f.filter->Params().m4, kI420, w, h, frames);
    CheckFile(file, "h263", d, w, h, n);
  }
}

// Parameters set through IModuleConfig in two commit rounds, as the main program sets them (a
// preset with its defaults, then the rate control), take effect in the file.
TEST_F(Mp4EncGraph, ParametersInTwoCommitRounds) {
  struct Case {
    const char* name;
    int preset;
    std::vector<std::pair<const GUID*, int>> second;
    int frames;
  } cases[] = {
      {"cbr_96k", 7, {{&kRateControlMode, 0}, {&kTargetBitrate, 96000}}, 50},
      {"cbr_384k", 7, {{&kRateControlMode, 0}, {&kTargetBitrate, 384000}}, 50},
      {"vbr_192k", 7, {{&kRateControlMode, 1}, {&kTargetBitrate, 192000}}, 50},
      {"gop_5", 7, {{&kRateControlMode, 3}, {&kGopLength, 5}}, 12},
      {"b_vops_2", 7, {{&kRateControlMode, 3}, {&kBVopCount, 2}}, 12},
      {"simple_level_1", 1, {{&kRateControlMode, 0}, {&kTargetBitrate, 64000}}, 12},
      {"advanced_simple_level_5", 9, {{&kRateControlMode, 3}, {&kSubpelDepth, 1}}, 12},
  };
  const int w = 176, h = 144;
  std::map<std::string, double> rates;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewGraph();
    FilterRef f;
    IModuleConfig* mc = f.config.get();
    ASSERT_EQ(SetInt(mc, kPreset, c.preset), S_OK);
    ASSERT_EQ(SetInt(mc, kSetDefaults, 1), S_OK);
    ASSERT_EQ(mc->CommitChanges(nullptr), S_OK);
    for (auto [id, value] : c.second) ASSERT_EQ(SetInt(mc, *id, value), S_OK);
    ASSERT_EQ(mc->CommitChanges(nullptr), S_OK);
    for (auto [id, value] : c.second) EXPECT_EQ(GetInt(mc, *id), value);
    auto frames = Frames(kI420, w, h, c.frames);
    ASSERT_EQ(ConnectSource(f.base.get(), TypeOf(kI420, w, h), frames), S_OK);
    const std::string file = P(std::string(c.name) + ".mp4");
    ASSERT_EQ(ConnectMux(f.base.get(), file, 0), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    auto info = StreamInfo(file);
    EXPECT_EQ(info["nb_frames"], std::to_string(c.frames));
    const std::string name = c.name;
    const std::vector<uint8_t> es = Elementary(file, "m4v");
    const double kbps = es.size() * 8.0 / (c.frames / 25.0) / 1000.0;
    rates[name] = kbps;
    if (name == "cbr_96k") {
      EXPECT_NEAR(kbps, 96, 96 * 0.2);
    }
    if (name == "cbr_384k") {
      EXPECT_NEAR(kbps, 384, 384 * 0.2);
    }
    if (name == "vbr_192k") {
      EXPECT_NEAR(kbps, 192, 192 * 0.3);
    }
    if (name == "gop_5") {
      std::vector<bool> keys;
      for (int i = 0; i < c.frames; ++i) keys.push_back(i % 5 == 0);
      EXPECT_EQ(KeyFlags(file), keys);
    }
    if (name == "b_vops_2") {
      // Reordered pictures still decode to the engine's reconstruction.
      EXPECT_NE(PictureTypes(file).find('B'), std::string::npos);
      EXPECT_NE(info["has_b_frames"], "0");
      CheckFile(file, "m4v", EncodeDirect(f.filter->Params().m4, kI420, w, h, frames), w, h, c.frames);
    }
    if (name == "simple_level_1") {
      EXPECT_EQ(info["profile"], "Simple Profile");
      EXPECT_EQ(info["level"], "1");
    } else {
      EXPECT_EQ(info["profile"], "Advanced Simple Profile");
      EXPECT_EQ(info["level"], c.preset == 7 ? "3" : "5");
    }
    if (name == "advanced_simple_level_5") {
      EXPECT_EQ(QuarterSampleFlag(es), 0);
    }
  }
  // The rate takes effect: four times the target, several times the bits.
  EXPECT_GT(rates["cbr_384k"], 2.5 * rates["cbr_96k"]);
}

// Quarter-sample motion asked for in the second round reaches the engine; the stream carries it
// once the engine codes it.
TEST_F(Mp4EncGraph, QuarterSampleRequest) {
  const int w = 176, h = 144, n = 6;
  FilterRef f;
  IModuleConfig* mc = f.config.get();
  ASSERT_EQ(SetInt(mc, kPreset, 9), S_OK);
  ASSERT_EQ(SetInt(mc, kSetDefaults, 1), S_OK);
  ASSERT_EQ(mc->CommitChanges(nullptr), S_OK);
  ASSERT_EQ(SetInt(mc, kSubpelDepth, 2), S_OK);
  ASSERT_EQ(mc->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(GetInt(mc, kSubpelDepth), 2);
  EXPECT_EQ(f.filter->Params().m4.subpel_depth, 2);
  auto frames = Frames(kI420, w, h, n);
  ASSERT_EQ(ConnectSource(f.base.get(), TypeOf(kI420, w, h), frames), S_OK);
  const std::string file = P("qpel.mp4");
  ASSERT_EQ(ConnectMux(f.base.get(), file, 0), S_OK);
  ASSERT_EQ(RunToEnd(), EC_COMPLETE);
  const Direct d = EncodeDirect(f.filter->Params().m4, kI420, w, h, frames);
  CheckFile(file, "m4v", d, w, h, n);
  EXPECT_EQ(QuarterSampleFlag(d.bytes), 1);
  EXPECT_EQ(QuarterSampleFlag(Elementary(file, "m4v")), 1);
}

// The header reader above agrees with libavcodec's encoder about the quarter-sample flag.
TEST_F(Mp4EncGraph, QuarterSampleReaderMatchesFfmpeg) {
  for (int qpel : {0, 1}) {
    const std::string file = P("qpel" + std::to_string(qpel) + ".m4v");
    Shell(std::string(
              "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=96x64:rate=25 -frames:v 2 -c:v mpeg4 ") +
          (qpel ? "-flags +qpel " : "") + "-f m4v -y '" + file + "'");
    EXPECT_EQ(QuarterSampleFlag(ReadFile(file)), qpel);
  }
}

// Two passes through the filter: the analysis pass writes its side file in the filter's private
// folder, the encoding pass reads it and meets the target; the side files go with the filter.
TEST_F(Mp4EncGraph, TwoPassThroughPrivateSideFiles) {
  const int w = 176, h = 144, n = 100;
  const int target = 160000;
  auto frames = Frames(kI420, w, h, n);
  const std::string tmp = suite_test::make_temp_dir("m4vtmp");
  const char* old = std::getenv("TEMP");
  const std::string saved = old ? old : "";
  setenv("TEMP", tmp.c_str(), 1);
  std::string folder;
  double kbps = 0;
  {
    FilterRef f;
    IModuleConfig* mc = f.config.get();
    ASSERT_EQ(SetInt(mc, kPreset, 7), S_OK);
    ASSERT_EQ(SetInt(mc, kSetDefaults, 1), S_OK);
    ASSERT_EQ(mc->CommitChanges(nullptr), S_OK);
    ASSERT_EQ(SetInt(mc, kRateControlMode, 1), S_OK);
    ASSERT_EQ(SetInt(mc, kTargetBitrate, target), S_OK);
    ASSERT_EQ(SetInt(mc, kPassMode, 1), S_OK);
    ASSERT_EQ(mc->CommitChanges(nullptr), S_OK);
    ASSERT_EQ(GetInt(mc, kPassMode), 1);
    EXPECT_FALSE(f.filter->SideFolderExists());  // made when a pass needs it
    ASSERT_EQ(ConnectSource(f.base.get(), TypeOf(kI420, w, h), frames), S_OK);
    ASSERT_EQ(ConnectSink(f.base.get()), S_OK);

    // The analysis pass gets a side-file stream in a folder of the filter's own.
    ASSERT_EQ(control->Pause(), S_OK);
    BufferStream* side = f.filter->MultipassStream();
    ASSERT_NE(side, nullptr);
    folder = f.filter->SideFolderPath();
    EXPECT_EQ(folder.rfind(tmp + "/m4v_stat", 0), 0u) << folder;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(side->control(side, 7, STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0), 0);
    EXPECT_TRUE(std::filesystem::exists(folder + "/m4v_stat.md7"));
    side->control(side, 7, STREAM_CTRL_MP_CLOSE, nullptr, 0);
    side->control(side, 7, STREAM_CTRL_MP_DELETE, nullptr, 0);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    EXPECT_EQ(f.filter->MultipassStream(), nullptr);  // closed with the session
    // The analysis pass's statistics: the "M4VS" header and one 44-byte record per picture.
    const std::string stats = folder + "/m4v_stat.md0";
    ASSERT_TRUE(std::filesystem::exists(stats));
    EXPECT_EQ(std::filesystem::file_size(stats), 8u + 44u * n);
    sink_->Clear();
    ASSERT_EQ(SetInt(mc, kPassMode, 2), S_OK);
    ASSERT_EQ(mc->CommitChanges(nullptr), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    size_t bytes = 0;
    for (const auto& r : sink_->Records()) bytes += r.data.size();
    kbps = bytes * 8.0 / (n / 25.0) / 1000.0;
    ReleaseGraph();
  }
  // The folder and every side file in it are gone with the filter.
  EXPECT_FALSE(std::filesystem::exists(folder));
  if (old)
    setenv("TEMP", saved.c_str(), 1);
  else
    unsetenv("TEMP");
  EXPECT_NEAR(kbps, target / 1000.0, target / 1000.0 * 0.03);
}

// A file writer on a full disk stops the stream with an error event; nothing reports completion.
TEST_F(Mp4EncGraph, FullDiskStopsTheStream) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ComPtr<IBaseFilter> enc;
  ASSERT_EQ(
      CoCreateInstance(CLSID_MP4_DSEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, enc.put_void()),
      S_OK);
  ASSERT_EQ(ConnectSource(enc.get(), TypeOf(kI420, 96, 64), Frames(kI420, 96, 64, 25)), S_OK);
  ASSERT_EQ(ConnectMux(enc.get(), "/dev/full", 0), S_OK);
  const HRESULT run = control->Run();
  if (SUCCEEDED(run)) {
    LONG code = 0;
    EXPECT_EQ(events->WaitForCompletion(30000, &code), S_OK);
    EXPECT_EQ(code, EC_ERRORABORT);
    control->Stop();
    EXPECT_FALSE(SawEvent(EC_COMPLETE));
  } else {
    EXPECT_EQ(run, HRESULT_FROM_WIN32(112u));  // the file could not even be started
  }
}

// A downstream pin that fails stops the encoding: the failure reaches the source, and the graph
// hears of it.
TEST_F(Mp4EncGraph, DownstreamFailureStopsTheStream) {
  ComPtr<IBaseFilter> enc;
  ASSERT_EQ(
      CoCreateInstance(CLSID_MP4_DSEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, enc.put_void()),
      S_OK);
  ASSERT_EQ(ConnectSource(enc.get(), TypeOf(kI420, 96, 64), Frames(kI420, 96, 64, 40)), S_OK);
  ASSERT_EQ(ConnectSink(enc.get()), S_OK);
  sink_->receive_result = E_FAIL;
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(30000, &code), S_OK);
  control->Stop();
  EXPECT_EQ(code, EC_ERRORABORT);
  EXPECT_LT(sink_->Records().size(), 40u);
  EXPECT_EQ(sink_->EndOfStreamCount(), 0);
}

namespace {

// The VOP coding type of a coded picture (1 I, 2 P, 3 B), or 0 when there is no VOP start code.
int VopType(const std::vector<BYTE>& unit) {
  for (size_t i = 0; i + 4 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && unit[i + 3] == 0xB6)
      return (unit[i + 4] >> 6) + 1;
  return 0;
}

// The stream headers at the end of the connection's format block.
std::vector<uint8_t> HeadersOf(const CMediaType& mt) {
  const size_t fixed = *mt.FormatType() == FORMAT_VideoInfo    ? 88
                       : *mt.FormatType() == FORMAT_VideoInfo2 ? 112
                                                               : 132;
  if (mt.FormatLength() < fixed) return {};
  return std::vector<uint8_t>(mt.Format() + fixed, mt.Format() + mt.FormatLength());
}

CMediaType ConnectionType(IBaseFilter* f, const char16_t* pin) {
  ComPtr<IPin> p;
  f->FindPin(pin, p.put());
  AM_MEDIA_TYPE mt{};
  p->ConnectionMediaType(&mt);
  CMediaType r(mt);
  FreeMediaType(mt);
  return r;
}

// Decodes an elementary stream; the number of pictures, or -1 after a decoding error.
int DecodeCount(const std::vector<uint8_t>& es, const std::string& path, std::string* errors) {
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(es.data()), static_cast<std::streamsize>(es.size()));
  }
  *errors = Shell("ffmpeg -nostdin -v error -xerror -err_detect +explode -threads 1 -f m4v -i '" + path +
                  "' -f framecrc -y '" + path + ".crc'");
  if (!errors->empty()) return -1;
  std::ifstream in(path + ".crc");
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') ++n;
  return n;
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Waits for a condition of the sink or the process (the test filters signal nothing to wait on).
template <class Pred>
bool WaitFor(Pred pred, int ms = 10000) {
  return suite_test::eventually(pred, "the sink's records", std::chrono::milliseconds(ms));
}

}  // namespace

// Stop, seek and restart: the stream after each goes on from an intra picture and decodes.
TEST_F(Mp4EncGraph, StopSeekAndRestartKeepTheStreamDecodable) {
  ComPtr<IBaseFilter> enc;
  ASSERT_EQ(
      CoCreateInstance(CLSID_MP4_DSEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, enc.put_void()),
      S_OK);
  const int n = 30;
  ASSERT_EQ(ConnectSource(enc.get(), TypeOf(kI420, 96, 64), Frames(kI420, 96, 64, n)), S_OK);
  ASSERT_EQ(ConnectSink(enc.get()), S_OK);
  const std::vector<uint8_t> headers = HeadersOf(ConnectionType(enc.get(), u"Out"));
  ASSERT_FALSE(headers.empty());
  auto stream_of = [&](const std::vector<dshow_test::Record>& recs, size_t from) {
    std::vector<uint8_t> es = headers;
    for (size_t i = from; i < recs.size(); ++i) es.insert(es.end(), recs[i].data.begin(), recs[i].data.end());
    return es;
  };

  // Seek while running: the flush drops what was queued; the stream starts again from an I-VOP.
  sink_->receive_delay_ms = 4;
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(graph.As(IID_IMediaSeeking, &seeking), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return sink_->Records().size() >= 4; }))
      << "fewer than 4 samples reached the sink within 10 s";
  REFERENCE_TIME pos = 0;
  ASSERT_EQ(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            S_OK);
  sink_->receive_delay_ms = 0;
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(30000, &code), S_OK);
  control->Stop();
  EXPECT_EQ(code, EC_COMPLETE);
  {
    auto log = sink_->Log();
    auto end = std::find(log.begin(), log.end(), "end-flush");
    ASSERT_NE(end, log.end());
    size_t before = 0;
    for (auto it = log.begin(); it != end; ++it) before += *it == "sample";
    auto recs = sink_->Records();
    ASSERT_GT(recs.size(), before);
    EXPECT_TRUE(recs[before].sync);
    EXPECT_EQ(VopType(recs[before].data), 1);
    EXPECT_EQ(recs.size() - before, size_t(n));
    std::string errors;
    EXPECT_EQ(DecodeCount(stream_of(recs, before), P("seek.m4v"), &errors), n) << errors;
  }

  // Stop in the middle and run again: a new session, a whole new stream.
  sink_->Clear();
  sink_->receive_delay_ms = 4;
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return sink_->Records().size() >= 3; }))
      << "fewer than 3 samples reached the sink within 10 s";
  ASSERT_EQ(control->Stop(), S_OK);
  sink_->receive_delay_ms = 0;
  {
    std::string errors;
    auto recs = sink_->Records();
    EXPECT_GE(DecodeCount(stream_of(recs, 0), P("stopped.m4v"), &errors), 3) << errors;
  }
  sink_->Clear();
  EXPECT_EQ(RunToEnd(), EC_COMPLETE);
  auto recs = sink_->Records();
  ASSERT_EQ(recs.size(), size_t(n));
  EXPECT_EQ(VopType(recs[0].data), 1);
  std::string errors;
  EXPECT_EQ(DecodeCount(stream_of(recs, 0), P("restart.m4v"), &errors), n) << errors;
}

// A hundred run/stop cycles: no thread, file or session outlives its cycle (memory is checked by
// the leak sanitizer at exit).
TEST_F(Mp4EncGraph, HundredRunStopCyclesLeakNothing) {
  ComPtr<IBaseFilter> enc;
  ASSERT_EQ(
      CoCreateInstance(CLSID_MP4_DSEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, enc.put_void()),
      S_OK);
  ComPtr<IModuleConfig> mc;
  EXPECT_TRUE(SUCCEEDED(enc.As(IID_IModuleConfig, &mc)));
  ASSERT_EQ(ConnectSource(enc.get(), TypeOf(kI420, 64, 48), Frames(kI420, 64, 48, 6)), S_OK);
  ASSERT_EQ(ConnectSink(enc.get()), S_OK);
  auto cycle = [&] {
    sink_->Clear();
    ASSERT_EQ(control->Run(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return !sink_->Records().empty() || sink_->EndOfStreamCount() > 0; }))
        << "no sample and no end of stream within 10 s";
    ASSERT_EQ(control->Stop(), S_OK);
    EXPECT_EQ(GetInt(mc.get(), kIsRunning), 0);
  };
  cycle();
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") <= threads; }, 2000))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
}

// A type the engine cannot code is refused when the pins connect, not at the first sample.
TEST_F(Mp4EncGraph, UncodableTypesRefusedAtConnection) {
  struct Case {
    const char* what;
    CMediaType mt;
  } cases[] = {
      {"NV12", UncompressedVideoType(MEDIASUBTYPE_NV12, FCC('N', 'V', '1', '2'), 64, 48, 12, false)},
      {"RGB565", UncompressedVideoType(MEDIASUBTYPE_RGB565, 0, 64, 48, 16, false)},
      {"4096x2160", TypeOf(kI420, 4096, 2160)},
      {"odd width", TypeOf(kYUY2, 95, 64)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    NewGraph();
    ComPtr<IBaseFilter> enc;
    ASSERT_EQ(
        CoCreateInstance(CLSID_MP4_DSEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, enc.put_void()),
        S_OK);
    EXPECT_TRUE(FAILED(ConnectSource(enc.get(), c.mt, {})));
    ComPtr<IPin> in;
    enc->FindPin(u"In", in.put());
    IPin* peer = nullptr;
    EXPECT_EQ(in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  }
}

// The three output types with the engine's stream headers, the H.263 subtypes after a change of
// mode, and an output buffer that holds the largest picture.
TEST_F(Mp4EncGraph, OutputTypesAndBuffer) {
  FilterRef f;
  const int w = 176, h = 144;
  ASSERT_EQ(ConnectSource(f.base.get(), TypeOf(kI420, w, h), {}), S_OK);
  ASSERT_EQ(ConnectSink(f.base.get()), S_OK);
  ComPtr<IPin> out;
  f.base->FindPin(u"Out", out.put());
  auto types = [&] {
    std::vector<CMediaType> v;
    ComPtr<IEnumMediaTypes> e;
    EXPECT_EQ(out->EnumMediaTypes(e.put()), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    while (e && e->Next(1, &mt, nullptr) == S_OK) {
      v.emplace_back(*mt);
      DeleteMediaType(mt);
    }
    return v;
  };
  auto v = types();
  ASSERT_EQ(v.size(), 3u);
  const GUID* formats[] = {&FORMAT_VideoInfo, &FORMAT_VideoInfo2, &FORMAT_MPEG2Video};
  const GUID* subs[] = {&MEDIASUBTYPE_divx, &MEDIASUBTYPE_divx, &MEDIASUBTYPE_VeltraneMpeg4};
  const DWORD comps[] = {FCC('D', 'I', 'V', 'X'), FCC('D', 'I', 'V', 'X'), FCC('M', 'P', 'G', '4')};
  const std::vector<uint8_t> headers = HeadersOf(v[0]);
  ASSERT_GT(headers.size(), 16u);
  EXPECT_EQ(headers[3], 0xB0);  // the visual object sequence comes first
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*v[i].Type(), MEDIATYPE_Video);
    EXPECT_EQ(*v[i].FormatType(), *formats[i]);
    EXPECT_EQ(*v[i].Subtype(), *subs[i]);
    EXPECT_TRUE(v[i].IsTemporalCompressed());
    EXPECT_FALSE(v[i].IsFixedSize());
    EXPECT_EQ(HeadersOf(v[i]), headers);
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(v[i].Format());
    const BITMAPINFOHEADER& bmi =
        i == 0 ? vih->bmiHeader : reinterpret_cast<const VIDEOINFOHEADER2*>(vih)->bmiHeader;
    EXPECT_EQ(bmi.biCompression, comps[i]);
    EXPECT_EQ(bmi.biWidth, w);
    EXPECT_EQ(bmi.biHeight, h);
    EXPECT_EQ(bmi.biXPelsPerMeter, 2000);
    EXPECT_EQ(vih->AvgTimePerFrame, 400000);
    EXPECT_EQ(vih->rcSource.right, w);
    if (i > 0) {
      // Square samples: the picture's own shape.
      const auto* v2 = reinterpret_cast<const VIDEOINFOHEADER2*>(vih);
      EXPECT_EQ(v2->dwPictAspectRatioX, 11u);
      EXPECT_EQ(v2->dwPictAspectRatioY, 9u);
    }
  }
  EXPECT_EQ(reinterpret_cast<const MPEG2VIDEOINFO*>(v[2].Format())->cbSequenceHeader, headers.size());
  CMediaType beyond;
  EXPECT_EQ(f.filter->GetMediaType(3, &beyond), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(f.filter->GetMediaType(-1, &beyond), E_INVALIDARG);

  // The output sample holds the worst-case picture.
  const uint32_t worst = CMP4_DSEncoder::WorstCasePictureBytes(w, h, 0);
  EXPECT_EQ(static_cast<uint32_t>(GetInt(f.config.get(), kOutputSampleSize)), worst);
  ComPtr<IMemInputPin> sink_in;
  auto in = ComPtr<IPin>::Attach(FirstPin(sink.get(), PINDIR_INPUT));
  ASSERT_EQ(in.As(IID_IMemInputPin, &sink_in), S_OK);
  ComPtr<IMemAllocator> alloc;
  ASSERT_EQ(sink_in->GetAllocator(alloc.put()), S_OK);
  ALLOCATOR_PROPERTIES props{};
  ASSERT_EQ(alloc->GetProperties(&props), S_OK);
  EXPECT_GE(static_cast<uint32_t>(props.cbBuffer), worst);

  // A change of mode while stopped and connected gives the connection the H.263 type.
  ASSERT_EQ(SetInt(f.config.get(), kH263Mode, 1), S_OK);
  ASSERT_EQ(f.config->CommitChanges(nullptr), S_OK);
  CMediaType now = ConnectionType(f.base.get(), u"Out");
  EXPECT_EQ(*now.Subtype(), MEDIASUBTYPE_H263);
  EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(now.Format())->bmiHeader.biCompression,
            FCC('h', '2', '6', '3'));
  for (const CMediaType& t : types()) EXPECT_EQ(*t.Subtype(), MEDIASUBTYPE_H263);
  // Output types of another size, or of the other bitstream, are refused.
  CMediaType in_type = ConnectionType(f.base.get(), u"In");
  CMediaType other = v[0];
  EXPECT_EQ(f.filter->CheckTransform(&in_type, &other), VFW_E_TYPE_NOT_ACCEPTED);
  CMediaType big = now;
  reinterpret_cast<VIDEOINFOHEADER*>(big.Format())->bmiHeader.biWidth = 352;
  EXPECT_EQ(f.filter->CheckTransform(&in_type, &big), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(f.filter->CheckTransform(&in_type, &now), S_OK);
}

// Noisy pictures at quantiser 2: far beyond 12 bits per pixel, and still every one delivered.
TEST_F(Mp4EncGraph, NoisyPicturesAtQuantiserTwoAllDelivered) {
  const int w = 64, h = 48, n = 8;
  std::vector<RawFrame> frames;
  uint32_t seed = 12345;
  for (int i = 0; i < n; ++i) {
    RawFrame fr;
    fr.data.resize(size_t(w) * h * 3 / 2);
    for (auto& b : fr.data) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(seed >> 24);
    }
    fr.start = i * 400000;
    fr.stop = fr.start + 400000;
    frames.push_back(std::move(fr));
  }
  FilterRef f;
  IModuleConfig* mc = f.config.get();
  ASSERT_EQ(SetInt(mc, kRateControlMode, 3), S_OK);
  ASSERT_EQ(SetInt(mc, kQuantI, 2), S_OK);
  ASSERT_EQ(SetInt(mc, kQuantP, 2), S_OK);
  ASSERT_EQ(SetInt(mc, kGopLength, 1), S_OK);
  ASSERT_EQ(mc->CommitChanges(nullptr), S_OK);
  ASSERT_EQ(ConnectSource(f.base.get(), TypeOf(kI420, w, h), frames), S_OK);
  ASSERT_EQ(ConnectSink(f.base.get()), S_OK);
  ASSERT_EQ(RunToEnd(), EC_COMPLETE);
  auto recs = sink_->Records();
  ASSERT_EQ(recs.size(), size_t(n));
  size_t largest = 0;
  for (const auto& r : recs) largest = std::max(largest, r.data.size());
  EXPECT_GT(largest, size_t(w) * h * 12 / 8);
  const Direct d = EncodeDirect(f.filter->Params().m4, kI420, w, h, frames);
  std::vector<uint8_t> all;
  for (const auto& r : recs) all.insert(all.end(), r.data.begin(), r.data.end());
  EXPECT_TRUE(all == d.bytes);
}

// A commit while running that the engine refuses stops the stream with the error instead of
// coding on with the old settings.
TEST_F(Mp4EncGraph, RefusedSettingsUpdateFailsTheStream) {
  FilterRef f;
  const int n = 40;
  ASSERT_EQ(ConnectSource(f.base.get(), TypeOf(kI420, 96, 64), Frames(kI420, 96, 64, n)), S_OK);
  ASSERT_EQ(ConnectSink(f.base.get()), S_OK);
  sink_->receive_delay_ms = 5;
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return sink_->Records().size() >= 2; }))
      << "fewer than 2 samples reached the sink within 10 s";
  // The bitstream cannot change in the middle of a stream.
  ASSERT_EQ(SetInt(f.config.get(), kH263Mode, 2), S_OK);
  ASSERT_EQ(f.config->CommitChanges(nullptr), S_OK);
  sink_->receive_delay_ms = 0;
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(30000, &code), S_OK);
  control->Stop();
  EXPECT_EQ(code, EC_ERRORABORT);
  EXPECT_LT(sink_->Records().size(), size_t(n));
  EXPECT_FALSE(f.filter->HasEncoder());
}

// A new input size while running is refused; the query ends nothing downstream.
TEST_F(Mp4EncGraph, NewSizeWhileRunningRefusedQuietly) {
  FilterRef f;
  const int n = 20;
  ASSERT_EQ(ConnectSource(f.base.get(), TypeOf(kI420, 96, 64), Frames(kI420, 96, 64, n)), S_OK);
  ASSERT_EQ(ConnectSink(f.base.get()), S_OK);
  sink_->receive_delay_ms = 3;
  ASSERT_EQ(control->Run(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return sink_->Records().size() >= 2; }))
      << "fewer than 2 samples reached the sink within 10 s";
  ComPtr<IPin> in;
  f.base->FindPin(u"In", in.put());
  CMediaType bigger = TypeOf(kI420, 128, 96);
  EXPECT_NE(in->QueryAccept(&bigger), S_OK);
  EXPECT_EQ(sink_->EndOfStreamCount(), 0);
  sink_->receive_delay_ms = 0;
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(30000, &code), S_OK);
  control->Stop();
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(sink_->Records().size(), size_t(n));
  EXPECT_EQ(sink_->EndOfStreamCount(), 1);
}

// Samples carry the input's times, sync points only for I-VOPs, and the engine's count shows in
// the parameters; a lower fixed output rate codes every second picture of a 50 Hz input.
TEST_F(Mp4EncGraph, SampleTimesFlagsAndRateReduction) {
  struct Case {
    int fixed;
    int coded;
  } cases[] = {{0, 20}, {1, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixed);
    NewGraph();
    FilterRef f;
    IModuleConfig* mc = f.config.get();
    ASSERT_EQ(SetInt(mc, kGopLength, 4), S_OK);
    ASSERT_EQ(SetInt(mc, kFixedOutputRate, c.fixed), S_OK);
    ASSERT_EQ(SetDouble(mc, kOutputRate, 25.0), S_OK);
    ASSERT_EQ(mc->CommitChanges(nullptr), S_OK);
    ASSERT_EQ(
        ConnectSource(f.base.get(), TypeOf(kI420, 96, 64, false, 200000), Frames(kI420, 96, 64, 20, 200000)),
        S_OK);
    ASSERT_EQ(ConnectSink(f.base.get()), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    auto recs = sink_->Records();
    ASSERT_EQ(recs.size(), size_t(c.coded));
    const REFERENCE_TIME step = c.fixed ? 400000 : 200000;
    for (size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(recs[i].time_result, S_OK);
      EXPECT_EQ(recs[i].start, REFERENCE_TIME(i) * step);
      EXPECT_EQ(recs[i].stop, REFERENCE_TIME(i) * step + step);
      EXPECT_EQ(recs[i].sync, VopType(recs[i].data) == 1) << [&] {
        std::string hex;
        for (size_t k = 0; k < std::min<size_t>(recs[i].data.size(), 40); ++k) {
          char b[4];
          std::snprintf(b, sizeof b, "%02x ", recs[i].data[k]);
          hex += b;
        }
        return hex;
      }();
      EXPECT_EQ(recs[i].sync, i % 4 == 0);
    }
    EXPECT_EQ(GetInt(mc, kEncodedFrames), c.coded);
    EXPECT_GT(GetDouble(mc, kCurrentBits), 0.0);
  }
}

// A sample shorter than the connected picture stops the stream instead of being read past its end.
TEST_F(Mp4EncGraph, ShortSampleStopsTheStream) {
  FilterRef f;
  auto frames = Frames(kI420, 96, 64, 6);
  frames[2].data.resize(frames[2].data.size() / 2);
  dshow_test::FilterHarness h(f.base.get());
  ASSERT_EQ(h.SetInputType(TypeOf(kI420, 96, 64)), S_OK);
  EXPECT_EQ(h.RunToEnd(frames), EC_ERRORABORT);
  EXPECT_LE(GetInt(f.config.get(), kEncodedFrames), 2);
}

// A sample call that fails on the way out (a length beyond the buffer, say) stops the stream with
// that error: no picture goes out with a wrong length, time or flags.
TEST_F(Mp4EncGraph, FailingSampleCallStopsTheStream) {
  using dshow_test::SampleFault;
  for (SampleFault fault : {SampleFault::kSetActualDataLength, SampleFault::kSetTime,
                            SampleFault::kSetSyncPoint, SampleFault::kSetDiscontinuity}) {
    SCOPED_TRACE(static_cast<int>(fault));
    FilterRef f;
    dshow_test::FilterHarness h(f.base.get());
    h.Sink()->sample_fault = fault;
    ASSERT_EQ(h.SetInputType(TypeOf(kI420, 96, 64)), S_OK);
    EXPECT_EQ(h.RunToEnd(Frames(kI420, 96, 64, 4)), EC_ERRORABORT);
    EXPECT_TRUE(h.Pull().empty());
  }
}

// Pictures without times follow one another at the output frame duration; the samples carry
// times only where the input had them, unless the output rate is fixed.
TEST_F(Mp4EncGraph, PicturesWithoutTimes) {
  for (int fixed : {0, 1}) {
    SCOPED_TRACE(fixed);
    FilterRef f;
    ASSERT_EQ(SetInt(f.config.get(), kFixedOutputRate, fixed), S_OK);
    ASSERT_EQ(SetDouble(f.config.get(), kOutputRate, 25.0), S_OK);
    ASSERT_EQ(f.config->CommitChanges(nullptr), S_OK);
    auto frames = Frames(kI420, 96, 64, 6);
    for (auto& fr : frames) fr.has_time = false;
    dshow_test::FilterHarness h(f.base.get());
    ASSERT_EQ(h.SetInputType(TypeOf(kI420, 96, 64)), S_OK);
    ASSERT_EQ(h.RunToEnd(frames), EC_COMPLETE);
    auto recs = h.Pull();
    ASSERT_EQ(recs.size(), 6u);
    for (size_t i = 0; i < recs.size(); ++i) {
      if (fixed) {
        EXPECT_EQ(recs[i].time_result, S_OK);
        EXPECT_EQ(recs[i].start, REFERENCE_TIME(i) * 400000);
        EXPECT_EQ(recs[i].stop, REFERENCE_TIME(i + 1) * 400000);
      } else {
        EXPECT_NE(recs[i].time_result, S_OK);
      }
    }
  }
}

}  // namespace
