// The engine alone: ffmpeg-made units fed through a reader record, the file written through an
// output record that applies the engine's patches; the results are read back with ffprobe.
#include <gtest/gtest.h>

#include <mp4_mux/mp4_mux.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "mp4_fixture.h"

using namespace mp4_fixture;

namespace {

// A reader record over a byte vector, enough for the engine's reserve/commit reads.
struct TestReader {
  BufferStream bs{};
  std::vector<uint8_t> buf;
  size_t pos = 0;
  TestReader() {
    bs.context = this;
    bs.available = [](BufferStream* b) -> uint32_t {
      auto* r = static_cast<TestReader*>(b->context);
      return static_cast<uint32_t>(r->buf.size() - r->pos);
    };
    bs.reserve = [](BufferStream* b, uint32_t n) -> uint8_t* {
      auto* r = static_cast<TestReader*>(b->context);
      return n <= r->buf.size() - r->pos ? r->buf.data() + r->pos : nullptr;
    };
    bs.commit = [](BufferStream* b, uint32_t n) -> uint32_t {
      auto* r = static_cast<TestReader*>(b->context);
      r->pos += n;
      if (r->pos == r->buf.size()) {
        r->buf.clear();
        r->pos = 0;
      }
      return n;
    };
    bs.control = [](BufferStream*, uint32_t, uint32_t, void*, uint32_t) -> int32_t { return 0; };
  }
  int32_t Unit(const std::vector<uint8_t>& data, int64_t start, int64_t stop) {
    buf.insert(buf.end(), data.begin(), data.end());
    unit_times_info t{start, stop, static_cast<uint32_t>(data.size()), 0};
    return bs.control(&bs, 0, STREAM_CTRL_UNIT_TIMES, &t, sizeof(t));
  }
};

// An output record writing to a file; patches are applied at once. `limit` makes writes fail.
struct TestOutput {
  BufferStream bs{};
  int fd = -1;
  uint64_t pos = 0;
  uint64_t limit = UINT64_MAX;
  int patches = 0;
  explicit TestOutput(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    bs.context = this;
    bs.transfer = [](BufferStream* b, uint8_t* p, uint32_t n) -> uint32_t {
      auto* o = static_cast<TestOutput*>(b->context);
      uint32_t allowed =
          static_cast<uint32_t>(std::min<uint64_t>(n, o->limit > o->pos ? o->limit - o->pos : 0));
      ssize_t w = pwrite(o->fd, p, allowed, static_cast<off_t>(o->pos));
      if (w < 0) return 0;
      o->pos += static_cast<uint64_t>(w);
      return static_cast<uint32_t>(w);
    };
    bs.control = [](BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t size) -> int32_t {
      auto* o = static_cast<TestOutput*>(b->context);
      if (id == STREAM_CTRL_PATCH && size == sizeof(stream_patch_info)) {
        auto* p = static_cast<stream_patch_info*>(data);
        if (pwrite(o->fd, p->data, p->size, p->offset) != static_cast<ssize_t>(p->size)) return -1;
        ++o->patches;
      }
      return 0;
    };
  }
  ~TestOutput() {
    if (fd >= 0) ::close(fd);
  }
};

struct Input {
  Stream stream;
  uint8_t codec;
  std::vector<uint8_t> config;
};

Mp4StreamInfo Info(const Input& in) {
  Mp4StreamInfo i{};
  i.codec_index = in.codec;
  i.bit_rate = 100000;
  i.width = static_cast<uint32_t>(in.stream.width);
  i.height = static_cast<uint32_t>(in.stream.height);
  i.config_length = static_cast<uint32_t>(in.config.size());
  i.config = in.config.data();
  i.channels = static_cast<uint32_t>(in.stream.channels);
  i.aspect_x = i.aspect_y = 1;
  return i;
}

// Feeds every unit in the input file's order (or the order of `arrival`) and completes the file.
int32_t Mux(std::vector<Input>& inputs, const Mp4MuxSettings& s, const std::string& out_path,
            TestOutput* out = nullptr, std::function<int64_t(const Unit&)> arrival = nullptr) {
  mp4_mux_instance* h = mp4OutMuxNew(0, &s);
  EXPECT_NE(h, nullptr);
  std::vector<std::unique_ptr<TestReader>> readers;
  for (auto& in : inputs) {
    readers.push_back(std::make_unique<TestReader>());
    EXPECT_EQ(mp4OutMuxAddStream(h, 0, &readers.back()->bs), 0);
    Mp4StreamInfo info = Info(in);
    EXPECT_EQ(readers.back()->bs.control(&readers.back()->bs, 0, STREAM_CTRL_MP4_STREAM_INFO, &info, 43), 0);
  }
  std::unique_ptr<TestOutput> own;
  if (!out) {
    own = std::make_unique<TestOutput>(out_path);
    out = own.get();
  }
  EXPECT_EQ(mp4OutMuxInit(h, 0, &out->bs), 0);
  std::vector<const Unit*> all;
  for (auto& in : inputs)
    for (auto& u : in.stream.units) all.push_back(&u);
  if (arrival)
    std::stable_sort(all.begin(), all.end(),
                     [&](const Unit* a, const Unit* b) { return arrival(*a) < arrival(*b); });
  else
    std::stable_sort(all.begin(), all.end(), [](const Unit* a, const Unit* b) { return a->pos < b->pos; });
  int32_t failures = 0;
  for (const Unit* u : all) {
    size_t k = 0;
    while (&inputs[k].stream.units.front() > u || &inputs[k].stream.units.back() < u) ++k;
    if (readers[k]->Unit(u->data, u->start, u->stop) != 0) ++failures;
  }
  int32_t done = mp4OutMuxDone(h, 0);
  mp4OutMuxFree(h);
  return failures ? -failures : done;
}

Mp4MuxSettings Defaults() {
  Mp4MuxSettings s;
  mp4OutMuxDefaults(&s, 0);
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe")) return;
    dir_ = new std::string(suite_test::make_temp_dir("mp4mux"));
    const std::string d = *dir_;
    mp4_fixture::Run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=r=48000 -t 1 "
        "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -c:a aac -ac 2 '" +
        d + "/avc_aac.mp4'");
    mp4_fixture::Run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=r=44100 -t 1 "
        "-c:v mpeg4 -bf 1 -g 10 -c:a libmp3lame -ac 2 '" +
        d + "/mp4v_mp3.mp4'");
    mp4_fixture::Run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=15 -f lavfi -i sine=r=16000 -t 1 "
        "-c:v h263 -c:a aac -ac 1 '" +
        d + "/h263_aac.3gp'");
    mp4_fixture::Run("ffmpeg -v error -y -f lavfi -i sine=r=44100 -t 1 -c:a aac -ac 2 '" + d + "/aac.m4a'");
    mp4_fixture::Run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v jpeg2000 -pix_fmt yuv420p '" +
        d + "/j2k.mov'");
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  }
  static std::string* dir_;
  std::string P(const std::string& name) { return *dir_ + "/" + name; }
};
std::string* EngineTest::dir_ = nullptr;

Input Load(const std::string& file, int index, uint8_t codec) {
  Input in{mp4_fixture::Load(file, index), codec, {}};
  in.config = in.stream.extradata;
  return in;
}

void ExpectSamePackets(const std::string& in, const std::string& out, int streams) {
  for (int i = 0; i < streams; ++i) {
    auto a = Packets(in, std::to_string(i));
    auto b = Packets(out, std::to_string(i));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(FirstDifference(a, b), "") << "stream " << i;
  }
}

struct Case {
  const char* name;
  const char* input;
  std::vector<uint8_t> codecs;
  uint32_t format, compat, order;
  const char* major;
  const char* brands;
  std::vector<const char*> codec_names;
};

TEST_F(EngineTest, RemuxedFilesMatchTheirInputs) {
  const std::vector<Case> cases = {
      {"avc_aac", "avc_aac.mp4", {3, 7}, 0, 0, 0, "isom", "isomiso2avc1mp41", {"h264", "aac"}},
      {"avc_aac_moov", "avc_aac.mp4", {3, 7}, 0, 0, 1, "isom", "isomiso2avc1mp41", {"h264", "aac"}},
      {"avc_aac_ipod", "avc_aac.mp4", {3, 7}, 0, 2, 0, "M4V ", "M4V mp42isom", {"h264", "aac"}},
      {"mp4v_mp3", "mp4v_mp3.mp4", {0, 9}, 0, 0, 0, "isom", "isomiso2mp41", {"mpeg4", "mp3"}},
      {"h263_aac_3gp", "h263_aac.3gp", {4, 7}, 1, 0, 0, "3gp6", "3gp63gp53gp4isom", {"h263", "aac"}},
      {"aac_only_moov", "aac.m4a", {7}, 0, 2, 1, "M4A ", "M4A mp42isom", {"aac"}},
      {"mj2", "j2k.mov", {6}, 2, 0, 0, "mjp2", "mjp2isom", {"jpeg2000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Input> inputs;
    for (size_t i = 0; i < c.codecs.size(); ++i)
      inputs.push_back(Load(P(c.input), static_cast<int>(i), c.codecs[i]));
    Mp4MuxSettings s = Defaults();
    s.output_format = c.format;
    s.compatibility = c.compat;
    s.atom_order = c.order;
    s.times_from_samples = 1;
    std::string out = P(std::string(c.name) + ".out.mp4");
    ASSERT_EQ(Mux(inputs, s, out), 0);
    EXPECT_EQ(Warnings(out), "");
    auto fmt = Format(out);
    EXPECT_EQ(fmt["tag:major_brand"], c.major);
    EXPECT_EQ(fmt["tag:compatible_brands"], c.brands);
    for (size_t i = 0; i < c.codec_names.size(); ++i) {
      auto a = StreamInfo(P(c.input), static_cast<int>(i));
      auto b = StreamInfo(out, static_cast<int>(i));
      EXPECT_EQ(b["codec_name"], c.codec_names[i]);
      for (const char* key : {"width", "height", "avg_frame_rate", "sample_rate", "channels", "nb_frames"})
        EXPECT_EQ(a[key], b[key]) << key;
    }
    ExpectSamePackets(P(c.input), out, static_cast<int>(c.codecs.size()));
    if (std::string(c.codec_names[0]) != "aac") {
      EXPECT_EQ(FirstDifference(FrameHashes(P(c.input)), FrameHashes(out)), "");
    }
    auto boxes = TopBoxes(ReadFile(out));
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
    EXPECT_EQ(moov < mdat, c.order == 1);
  }
}

// Chunk offsets and the media data size above the threshold take their 64-bit forms.
TEST_F(EngineTest, LargeOffsetsUse64BitForms) {
  for (uint32_t order : {0u, 1u}) {
    std::vector<Input> inputs = {Load(P("avc_aac.mp4"), 0, 3), Load(P("avc_aac.mp4"), 1, 7)};
    Mp4MuxSettings s = Defaults();
    s.atom_order = order;
    s.times_from_samples = 1;
    s.large_offset_threshold = 20000;
    std::string out = P("co64_" + std::to_string(order) + ".mp4");
    ASSERT_EQ(Mux(inputs, s, out), 0);
    std::vector<uint8_t> bytes = ReadFile(out);
    EXPECT_TRUE(Contains(bytes, "co64"));
    EXPECT_EQ(Warnings(out), "");
    ExpectSamePackets(P("avc_aac.mp4"), out, 2);
    EXPECT_EQ(FirstDifference(FrameHashes(P("avc_aac.mp4")), FrameHashes(out)), "");
  }
}

// Annex B units (start codes, parameter sets and delimiters in band) become length-prefixed
// samples with an avcC built from the in-band parameter sets.
TEST_F(EngineTest, AnnexBInputIsConverted) {
  Input in = Load(P("avc_aac.mp4"), 0, 2);
  // avcC -> parameter sets; every unit gets start codes, an access unit delimiter, and the
  // parameter sets before key frames.
  const std::vector<uint8_t>& x = in.config;
  std::vector<std::vector<uint8_t>> ps;
  size_t i = 6;
  for (int k = 0, n = x[5] & 0x1F; k < n; ++k, i += 2 + ((x[i] << 8) | x[i + 1]))
    ps.emplace_back(&x[i + 2], &x[i + 2] + ((x[i] << 8) | x[i + 1]));
  for (int k = 0, n = x[i++]; k < n; ++k, i += 2 + ((x[i] << 8) | x[i + 1]))
    ps.emplace_back(&x[i + 2], &x[i + 2] + ((x[i] << 8) | x[i + 1]));
  std::vector<size_t> payload_sizes;
  for (Unit& u : in.stream.units) {
    std::vector<uint8_t> b = {0, 0, 0, 1, 9, 0xF0};
    if (u.key)
      for (auto& p : ps) {
        b.insert(b.end(), {0, 0, 0, 1});
        b.insert(b.end(), p.begin(), p.end());
      }
    for (size_t j = 0; j < u.data.size();) {
      size_t len = (size_t(u.data[j]) << 24) | (u.data[j + 1] << 16) | (u.data[j + 2] << 8) | u.data[j + 3];
      b.insert(b.end(), {0, 0, 1});
      b.insert(b.end(), u.data.begin() + j + 4, u.data.begin() + j + 4 + len);
      j += 4 + len;
    }
    payload_sizes.push_back(u.data.size());
    u.data = b;
  }
  // An end of sequence after the last picture, in a unit of its own, is no sample.
  Unit end = in.stream.units.back();
  end.data = {0, 0, 0, 1, 10};
  end.key = false;
  in.stream.units.push_back(end);
  in.config.clear();
  std::vector<Input> inputs = {in};
  Mp4MuxSettings s = Defaults();
  s.times_from_samples = 1;
  std::string out = P("annexb.mp4");
  ASSERT_EQ(Mux(inputs, s, out), 0);
  EXPECT_EQ(Warnings(out), "");
  EXPECT_EQ(FirstDifference(FrameHashes(P("avc_aac.mp4")), FrameHashes(out)), "");
  // Delimiters, parameter sets and the end of sequence are dropped by default: the samples are the
  // original ones.
  auto a = Packets(P("avc_aac.mp4"), "0");
  auto b = Packets(out, "0");
  EXPECT_EQ(FirstDifference(a, b), "");
}

// A unit announced with more bytes than the pipe holds is refused, not written short; the file
// is then reported as failed.
TEST_F(EngineTest, ShortUnitIsRefused) {
  Mp4MuxSettings s = Defaults();
  mp4_mux_instance* h = mp4OutMuxNew(0, &s);
  TestReader r;
  ASSERT_EQ(mp4OutMuxAddStream(h, 0, &r.bs), 0);
  EXPECT_NE(mp4OutMuxAddStream(h, 0, &r.bs), 0);  // one pipe, one stream
  Input in{Stream{}, 7, {0x11, 0x90}};
  in.stream.channels = 2;
  Mp4StreamInfo info = Info(in);
  ASSERT_EQ(r.bs.control(&r.bs, 0, STREAM_CTRL_MP4_STREAM_INFO, &info, 43), 0);
  TestOutput o(P("short.mp4"));
  ASSERT_EQ(mp4OutMuxInit(h, 0, &o.bs), 0);
  EXPECT_EQ(r.Unit(std::vector<uint8_t>(100, 1), 0, 213333), 0);
  r.buf.insert(r.buf.end(), 50, 2);
  unit_times_info t{213333, 426666, 80, 0};  // announces 80, 50 are there
  EXPECT_EQ(r.bs.control(&r.bs, 0, STREAM_CTRL_UNIT_TIMES, &t, sizeof(t)), -1);
  EXPECT_EQ(mp4OutMuxDone(h, 0), 1);
  mp4OutMuxFree(h);
}

// An output that takes fewer bytes than given fails the units and the completion.
TEST_F(EngineTest, OutputWriteFailureIsReported) {
  for (uint32_t order : {0u, 1u}) {
    std::vector<Input> inputs = {Load(P("avc_aac.mp4"), 0, 3)};
    Mp4MuxSettings s = Defaults();
    s.atom_order = order;
    TestOutput o(P("full.mp4"));
    o.limit = 10000;
    EXPECT_NE(Mux(inputs, s, "", &o), 0);
  }
}

// Unknown codec indexes are refused; ids the engine does not know are ignored.
TEST_F(EngineTest, StreamDescriptionChecks) {
  Mp4MuxSettings s = Defaults();
  mp4_mux_instance* h = mp4OutMuxNew(0, &s);
  TestReader r;
  ASSERT_EQ(mp4OutMuxAddStream(h, 0, &r.bs), 0);
  Mp4StreamInfo info{};
  info.codec_index = 255;
  EXPECT_EQ(r.bs.control(&r.bs, 0, STREAM_CTRL_MP4_STREAM_INFO, &info, 43), -1);
  info.codec_index = 10;
  EXPECT_EQ(r.bs.control(&r.bs, 0, STREAM_CTRL_MP4_STREAM_INFO, &info, 43), -1);
  EXPECT_EQ(r.bs.control(&r.bs, 0, 0x1B3, nullptr, 0), 0);
  EXPECT_EQ(r.bs.control(&r.bs, 0, STREAM_CTRL_MP4_STREAM_INFO, &info, 20), -1);
  mp4OutMuxFree(h);
  // After the instance is gone, the record's control answers nothing.
  EXPECT_EQ(r.bs.control(&r.bs, 0, STREAM_CTRL_MP4_STREAM_INFO, &info, 43), 0);
}

}  // namespace

namespace {

// AMR-NB has no encoder here: frames of mode 12.2 kbit/s (header 0x3C, 31 payload bytes) are
// made up; the file must still read back as 8 kHz mono AMR with every frame in place.
TEST_F(EngineTest, AmrFramesInSamr) {
  Input in{Stream{}, 8, {}};
  in.stream.channels = 1;
  for (int i = 0; i < 50; ++i) {
    Unit u;
    u.data.assign(32, static_cast<uint8_t>(i));
    u.data[0] = 0x3C;
    u.start = i * 200000LL;
    u.stop = u.start + 200000;
    u.pos = i;
    in.stream.units.push_back(u);
  }
  std::vector<Input> inputs = {in};
  Mp4MuxSettings s = Defaults();
  s.output_format = MP4MUX_FORMAT_3GPP;
  std::string out = P("amr.3gp");
  ASSERT_EQ(Mux(inputs, s, out), 0);
  auto info = StreamInfo(out, 0);
  EXPECT_EQ(info["codec_name"], "amr_nb");
  EXPECT_EQ(info["codec_tag_string"], "samr");
  EXPECT_EQ(info["sample_rate"], "8000");
  EXPECT_EQ(info["channels"], "1");
  auto packets = Packets(out, "0");
  ASSERT_EQ(packets.size(), 50u);
  EXPECT_EQ(packets[1], "pts_time=0.020000|size=32|flags=K_");
}

}  // namespace

namespace {

// Streams that arrive out of step (video 1.5 s ahead of audio, as a graph's queues deliver them)
// are still interleaved by time: neighbouring chunks of different streams start at most about half
// a second apart, and every stream keeps its samples and times.
TEST_F(EngineTest, ChunksInterleaveByTime) {
  const std::string src = P("long_avc_aac.mp4");
  mp4_fixture::Run(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=r=48000 -t 4 "
      "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -c:a aac -ac 2 '" +
      src + "'");
  for (uint32_t order : {0u, 1u}) {
    SCOPED_TRACE(order);
    std::vector<Input> inputs = {Load(src, 0, 3), Load(src, 1, 7)};
    Mp4MuxSettings s = Defaults();
    s.atom_order = order;
    s.times_from_samples = 1;
    const std::string out = P("interleaved" + std::to_string(order) + ".mp4");
    // Each stream in its own (decode) order, timed by the latest presentation time so far; the
    // video 1.5 s ahead.
    std::map<const Unit*, int64_t> when;
    for (auto& in : inputs) {
      int64_t latest = INT64_MIN;
      for (const Unit& u : in.stream.units) {
        latest = std::max(latest, u.start);
        when[&u] = u.stream == 0 ? latest : latest + 15000000;
      }
    }
    ASSERT_EQ(Mux(inputs, s, out, nullptr, [&](const Unit& u) { return when[&u]; }), 0);
    ExpectSamePackets(src, out, 2);
    // Packets in file order; at each change of stream, the two neighbours' decode times.
    struct Pkt {
      int64_t pos;
      int stream;
      double dts;
    };
    std::vector<Pkt> packets;
    for (const std::string& line :
         Lines(mp4_fixture::Run("ffprobe -v error -show_entries packet=stream_index,dts_time,pos "
                                "-of compact=p=0 '" +
                                out + "'"))) {
      auto f = Fields(line);
      packets.push_back({std::stoll(f["pos"]), std::stoi(f["stream_index"]), std::stod(f["dts_time"])});
    }
    ASSERT_GT(packets.size(), 250u);
    std::sort(packets.begin(), packets.end(), [](const Pkt& a, const Pkt& b) { return a.pos < b.pos; });
    double worst = 0;
    int changes = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
      if (packets[i].stream == packets[i - 1].stream) continue;
      ++changes;
      worst = std::max(worst, std::abs(packets[i].dts - packets[i - 1].dts));
    }
    EXPECT_LE(worst, 0.6) << "neighbouring chunks this far apart";
    EXPECT_GE(changes, 12);  // about two chunks a second for each stream
  }
}

}  // namespace
