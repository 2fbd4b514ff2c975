// The MXF demultiplexer engine through its exported functions, against ffprobe and ffmpeg on files
// ffmpeg writes, and against files the KLV builder writes where ffmpeg cannot (sound only, OP-Atom
// essence in sibling files), plus damaged files.
#include <gtest/gtest.h>

#include <mxf_demux/mxf_demux.h>
#include <suite_test/test_env.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "mxf_builder.h"
#include "mxf_common/klv.h"
#include "mxf_fixtures.h"

namespace {

using mxf_test::Packet;

std::string Md5(const uint8_t* p, size_t n) {
  uint8_t d[16];
  av_md5_sum(d, p, static_cast<int>(n));
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

// Plain copies of the packed records' fields.
struct Unit {
  uint32_t track = 0;
  int64_t position = 0, element_position = 0;
  uint64_t size = 0, element_size = 0;
  uint32_t flags = 0, channels = 0;
  std::string md5;
  std::vector<uint8_t> bytes;
  size_t counted = 0;
};

struct Track {
  uint32_t kind = 0, sub_kind = 0, layout = 0, external = 0, rate_code = 0;
  uint32_t width = 0, height = 0, channels = 0, rate = 0, bits = 0;
  int64_t frame = 0;
  std::vector<int64_t> entries;  // value positions the index names
  bool is_picture() const { return kind >= 2 && kind <= 127; }
};

struct EngineRun {
  int open = -1;
  int last = 0;
  std::string error;
  MxfFileInfo file{};
  std::vector<Track> tracks;
  std::vector<Unit> units;
  std::vector<Unit> Of(uint32_t track) const {
    std::vector<Unit> out;
    for (const Unit& u : units)
      if (u.track == track) out.push_back(u);
    return out;
  }
};

struct Sink {
  BufferStream bs{};
  std::vector<uint8_t> bytes;
  uint32_t track = 0;
  EngineRun* run = nullptr;
  bool keep = false;
  bool counts_only = false;           // answers that it needs no bytes, as the filter's picture sinks do
  size_t counted = 0;                 // bytes passed without data
  const std::string* lend = nullptr;  // a counting sink's file bytes, lent for keys
  size_t* lent = nullptr;             // how often they were
};

Sink* Of(BufferStream* b) { return static_cast<Sink*>(b->context); }
uint32_t Available(BufferStream*) { return 0x7FFFFFFF; }
uint8_t* Reserve(BufferStream* b, uint32_t n) {
  Sink* s = Of(b);
  s->bytes.resize(s->bytes.size() + n);
  return s->bytes.data() + s->bytes.size() - n;
}
uint32_t Commit(BufferStream*, uint32_t n) { return n; }
uint32_t Transfer(BufferStream* b, uint8_t* d, uint32_t n) {
  if (!d) {
    Of(b)->counted += n;
    return Of(b)->counts_only ? n : 0;  // only a counting sink takes a size without bytes
  }
  Of(b)->bytes.insert(Of(b)->bytes.end(), d, d + n);
  return n;
}
uint32_t Block(BufferStream*) { return 65536; }
int32_t Control(BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t size) {
  Sink* s = Of(b);
  if (id == STREAM_CTRL_MXF_COUNTS_ONLY && s->counts_only && size == 4) {
    const uint32_t yes = 1;
    std::memcpy(data, &yes, 4);
    return 0;
  }
  if (id == STREAM_CTRL_MXF_PEEK && s->counts_only && s->lend && size == sizeof(MxfPeek)) {
    MxfPeek peek;
    std::memcpy(&peek, data, sizeof(peek));
    if (peek.position >= 0 && static_cast<size_t>(peek.position) < s->lend->size()) {
      peek.data = reinterpret_cast<const uint8_t*>(s->lend->data()) + peek.position;
      peek.size = static_cast<uint32_t>(s->lend->size() - static_cast<size_t>(peek.position));
      std::memcpy(data, &peek, sizeof(peek));
      ++*s->lent;
    }
    return 0;
  }
  if (id != STREAM_CTRL_MXF_UNIT_INFO || size != sizeof(MxfUnitInfo)) return 0;
  Unit u;
  u.track = s->track;
  MxfUnitInfo info;
  std::memcpy(&info, data, sizeof(info));
  u.position = info.position;
  u.element_position = info.element_position;
  u.size = info.size;
  u.element_size = info.element_size;
  u.flags = info.flags;
  u.channels = info.channels;
  u.md5 = Md5(s->bytes.data(), s->bytes.size());
  if (s->keep) u.bytes = s->bytes;
  u.counted = s->counted;
  s->run->units.push_back(std::move(u));
  s->bytes.clear();
  s->counted = 0;
  return 0;
}
int32_t Split(BufferStream*) { return 0; }
void Finish(BufferStream*, int32_t) {}
void Release(BufferStream*) {}

EngineRun Open(const std::string& path, bool external = false, bool keep = false, size_t limit = 0,
               int64_t seek = -1, bool count_pictures = false,
               const std::function<void()>& before_read = nullptr, const std::string* lend = nullptr,
               size_t* lent = nullptr) {
  EngineRun run;
  MxfDemuxOpenSettings settings{};
  settings.version = 1;
  settings.parse_external = external ? 1 : 0;
  mxf_demux_engine* e = mxfInDemuxNew(nullptr, nullptr, &settings);
  run.open = mxfInDemuxOpen(e, nullptr, path.c_str());
  if (run.open != 0) {
    run.error = mxfInDemuxGetLastError(e);
    mxfInDemuxFree(e);
    return run;
  }
  mxfInDemuxGetFileInfo(e, &run.file);
  std::vector<Sink> sinks(run.file.track_count);
  mxf_demux_reader* r = mxfInDemuxNewReader(e, nullptr);
  for (uint32_t i = 0; i < run.file.track_count; ++i) {
    Track t;
    MxfTrackInfo info{};
    mxfInDemuxGetTrackInfo(e, &info, i);
    const MxfTrackFormat& f = info.format;
    t.kind = f.kind;
    t.sub_kind = f.sub_kind;
    t.layout = f.frame_layout;
    t.external = f.external;
    t.rate_code = info.frame_rate_code;
    if (t.is_picture() && f.descriptor) {
      const MxfPictureDescriptor d = *static_cast<const MxfPictureDescriptor*>(f.descriptor);
      t.width = d.width;
      t.height = d.height;
      t.frame = d.frame_duration;
    } else if (f.descriptor) {
      const MxfSoundDescriptor d = *static_cast<const MxfSoundDescriptor*>(f.descriptor);
      t.channels = d.channels;
      t.rate = d.sample_rate;
      t.bits = d.bits;
    }
    for (uint32_t k = 0; k < f.index_entry_count; ++k)
      t.entries.push_back(static_cast<int64_t>(mxf::ReadU64(f.index_entries + 11 * k + 3)));
    run.tracks.push_back(t);
    Sink& s = sinks[i];
    s.bs = BufferStream{Available, Reserve, Commit,  Transfer,     Block, Control,
                        Split,     Finish,  Release, {0, 0, 1, 0}, &s};
    s.track = i;
    s.run = &run;
    s.keep = keep;
    s.counts_only = count_pictures && t.is_picture();
    s.lend = lend;
    s.lent = lent;
    MxfTrackBinding b{i, &s.bs};
    EXPECT_EQ(mxfInDemuxEnableTrack(e, r, &b), 0);
  }
  if (seek >= 0) {
    EXPECT_EQ(mxfInDemuxSeek(e, r, seek), 0);
  }
  if (before_read) before_read();
  for (;;) {
    if (limit && run.units.size() >= limit) break;
    run.last = mxfInDemuxReadNext(e, r);
    if (run.last <= 0) break;
  }
  if (run.last < 0) run.error = mxfInDemuxGetLastError(e);
  mxfInDemuxFreeReader(e, r);
  mxfInDemuxClose(e);
  mxfInDemuxFree(e);
  return run;
}

bool HaveTools() { return suite_test::have_program("ffmpeg") && suite_test::have_program("ffprobe"); }

// ---------------------------------------------------------------------------------------------
// ffmpeg's files

struct Expect {
  const char* fixture;
  std::vector<uint32_t> kinds;
  uint32_t dv_sub_kind;
  bool sound_entries = false;  // the PCM tracks are indexed unit by unit as well
};

void PrintTo(const Expect& e, std::ostream* os) { *os << e.fixture; }

class EngineFixture : public ::testing::TestWithParam<Expect> {};

TEST_P(EngineFixture, UnitsAreFfprobesPacketsAndIndexNamesTheirValues) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const Expect& x = GetParam();
  const mxf_test::Fixture* fixture = nullptr;
  for (const auto& f : mxf_test::Fixtures())
    if (std::string(f.name) == x.fixture) fixture = &f;
  ASSERT_TRUE(fixture);
  const std::string path = mxf_test::MakeFixture(suite_test::make_temp_dir("mxf"), *fixture);
  ASSERT_FALSE(path.empty()) << "ffmpeg could not write " << x.fixture;
  const EngineRun run = Open(path);
  ASSERT_EQ(run.open, 0) << run.error;
  EXPECT_EQ(run.last, 0) << run.error;
  ASSERT_EQ(run.tracks.size(), x.kinds.size());
  const std::vector<Packet> packets = mxf_test::ProbePackets(path);
  for (uint32_t i = 0; i < run.tracks.size(); ++i) {
    SCOPED_TRACE("track " + std::to_string(i));
    const Track& t = run.tracks[i];
    EXPECT_EQ(t.kind, x.kinds[i]);
    EXPECT_EQ(t.external, 0);
    const auto stream = mxf_test::ProbeStream(path, static_cast<int>(i));
    if (t.is_picture()) {
      EXPECT_EQ(std::to_string(t.width), stream.at("width"));
      const uint32_t height = t.layout == 1 ? 2 * t.height : t.height;
      EXPECT_EQ(std::to_string(height), stream.at("height"));
      EXPECT_EQ(t.frame, 400000);
      if (t.kind == 20) {
        EXPECT_EQ(t.sub_kind, x.dv_sub_kind);
      }
    } else {
      EXPECT_EQ(std::to_string(t.rate), stream.at("sample_rate"));
      if (t.kind == 213) {
        EXPECT_EQ(t.channels, 8);  // the element's eight AES3 channels
      } else {
        EXPECT_EQ(std::to_string(t.channels), stream.at("channels"));
        EXPECT_EQ(std::to_string(t.bits), stream.at("bits_per_sample"));
      }
    }
    std::vector<Packet> mine;
    for (const Packet& p : packets)
      if (p.stream == static_cast<int>(i)) mine.push_back(p);
    const std::vector<Unit> units = run.Of(i);
    ASSERT_EQ(units.size(), mine.size());
    for (size_t k = 0; k < units.size(); ++k) {
      const Unit& u = units[k];
      if (u.flags & MXF_UNIT_CLIP) {
        // Cut from one clip-wrapped element: ffprobe names the unit's bytes themselves.
        EXPECT_EQ(u.position, mine[k].pos) << k;
        EXPECT_EQ(u.size, mine[k].size) << k;
      } else if (t.kind == 213) {
        EXPECT_EQ(u.element_position, mine[k].pos + 20) << k;
        EXPECT_EQ(u.element_size, 4 + 32 * (static_cast<uint64_t>(mine[k].size) / 4)) << k;
        EXPECT_EQ(u.size, 32 * (static_cast<uint64_t>(mine[k].size) / 4)) << k;
      } else {
        EXPECT_EQ(u.position, mine[k].pos + 20) << k;
        EXPECT_EQ(u.size, mine[k].size) << k;
      }
    }
    if (t.is_picture()) {
      const std::vector<std::string> md5 = mxf_test::FrameMd5(path);
      ASSERT_EQ(md5.size(), units.size());
      for (size_t k = 0; k < units.size(); ++k) EXPECT_EQ(units[k].md5, md5[k]) << k;
    }
    // The index names every unit's value, past later body partitions too; each sound track its own
    // element of the edit unit, also when several tracks share the index.
    if (t.is_picture() || (x.sound_entries && t.kind == 201)) {
      ASSERT_EQ(t.entries.size(), units.size());
      for (size_t k = 0; k < units.size(); ++k) EXPECT_EQ(t.entries[k], units[k].position) << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, EngineFixture,
                         ::testing::Values(Expect{"mpeg2", {3, 201}, 0, true}, Expect{"dv", {20, 201}, 16},
                                           Expect{"dv_atom", {20}, 16}, Expect{"avc", {10, 201}, 0, true},
                                           Expect{"j2k", {25}, 0}, Expect{"dnxhd", {30}, 0},
                                           Expect{"d10", {3, 213}, 0}, Expect{"long", {3, 201}, 0, true},
                                           Expect{"mono3", {3, 201, 201, 201}, 0, true}),
                         [](const auto& info) { return std::string(info.param.fixture); });

// A stream that only counts is told each unit without its bytes being read; the others still get
// every byte, and the units are described alike.
TEST(EngineRead, CountingStreamsGetSizesAndTheOthersTheirBytes) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  for (size_t f : {size_t{0}, size_t{6}}) {  // MPEG-2 with PCM, D-10 with AES3
    const mxf_test::Fixture& fixture = mxf_test::Fixtures()[f];
    SCOPED_TRACE(fixture.name);
    const std::string path = mxf_test::MakeFixture(suite_test::make_temp_dir("mxf"), fixture);
    ASSERT_FALSE(path.empty());
    const EngineRun read = Open(path);
    const EngineRun counted = Open(path, false, false, 0, -1, true);
    ASSERT_EQ(counted.open, 0) << counted.error;
    EXPECT_EQ(counted.last, 0) << counted.error;
    ASSERT_EQ(counted.units.size(), read.units.size());
    ASSERT_FALSE(read.units.empty());
    const std::string empty = Md5(nullptr, 0);
    size_t pictures = 0;
    for (size_t k = 0; k < read.units.size(); ++k) {
      const Unit& a = read.units[k];
      const Unit& b = counted.units[k];
      ASSERT_EQ(a.track, b.track) << k;
      EXPECT_EQ(a.position, b.position) << k;
      EXPECT_EQ(a.size, b.size) << k;
      EXPECT_EQ(a.flags, b.flags) << k;
      if (read.tracks[a.track].is_picture()) {
        ++pictures;
        EXPECT_EQ(b.md5, empty) << k;
        EXPECT_EQ(b.counted, b.size) << k;
      } else {
        EXPECT_EQ(b.md5, a.md5) << k;
        EXPECT_EQ(b.counted, 0u) << k;
      }
    }
    EXPECT_GT(pictures, 0u);
  }
}

// Overwrites 16 bytes at each unit's key and at the item after it (as far as the file goes), so
// that a read of those keys after the open finds no key.
void DamageKeysAround(const std::string& path, const std::vector<Unit>& units, size_t file_size) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_TRUE(f);
  const std::string junk(16, '\x55');
  for (const Unit& u : units)
    for (int64_t at : {u.position - 20, u.position + static_cast<int64_t>(u.size)}) {
      if (static_cast<size_t>(at) + junk.size() > file_size) continue;
      ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), f), junk.size());
    }
  std::fclose(f);
}

void ExpectTheSameUnits(const EngineRun& run, const EngineRun& intact) {
  ASSERT_EQ(run.units.size(), intact.units.size());
  for (size_t k = 0; k < run.units.size(); ++k) {
    EXPECT_EQ(run.units[k].track, intact.units[k].track) << k;
    EXPECT_EQ(run.units[k].position, intact.units[k].position) << k;
    EXPECT_EQ(run.units[k].size, intact.units[k].size) << k;
    EXPECT_EQ(run.units[k].md5, intact.units[k].md5) << k;
  }
}

// The keys and lengths the index walks read at open are not read again while streaming, nor the
// items that are not essence between the elements of an edit unit: damaged on disk after the open,
// they still give every unit as before (a second read would stop at the first bad key), while a new
// open of the damaged file does stop there.
TEST(EngineRead, KeysReadAtOpenAreNotReadAgain) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  for (bool counts : {false, true}) {
    SCOPED_TRACE(counts ? "counting picture streams" : "reading streams");
    const std::string path = mxf_test::MakeFixture(suite_test::make_temp_dir("mxf"), mxf_test::Fixtures()[0]);
    ASSERT_FALSE(path.empty());
    const EngineRun intact = Open(path, false, false, 0, -1, counts);
    ASSERT_EQ(intact.last, 0) << intact.error;
    const std::vector<Unit> pictures = intact.Of(0);
    ASSERT_GT(pictures.size(), 10u);
    // ffmpeg writes a 16-byte key and a 4-byte length before each element's value.
    const std::string bytes = mxf_test::ReadAll(path);
    for (const Unit& u : pictures) {
      ASSERT_EQ(bytes.substr(static_cast<size_t>(u.position) - 20, 4), std::string("\x06\x0E\x2B\x34"));
      ASSERT_EQ(static_cast<uint8_t>(bytes[static_cast<size_t>(u.position) - 4]), 0x83);
    }
    auto damage = [&] { DamageKeysAround(path, pictures, bytes.size()); };
    const EngineRun run = Open(path, false, false, 0, -1, counts, damage);
    EXPECT_EQ(run.last, 0) << run.error;
    ExpectTheSameUnits(run, intact);
    const EngineRun again = Open(path, false, false, 0, -1, counts);
    EXPECT_EQ(again.last, -1);
    EXPECT_NE(again.error.find("no KLV key"), std::string::npos) << again.error;
  }
}

// A counting stream that lends the file's bytes it holds spares the engine its own reads of the keys
// between units: with every element key and the item after every element damaged on disk after the
// open, the units come out as before from the lent bytes.
TEST(EngineRead, KeysComeFromTheBytesACountingStreamLends) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string path = mxf_test::MakeFixture(suite_test::make_temp_dir("mxf"), mxf_test::Fixtures()[0]);
  ASSERT_FALSE(path.empty());
  const std::string bytes = mxf_test::ReadAll(path);
  const EngineRun intact = Open(path, false, false, 0, -1, true);
  ASSERT_EQ(intact.last, 0) << intact.error;
  ASSERT_GT(intact.units.size(), 20u);
  for (const Unit& u : intact.units)  // ffmpeg's 16-byte key and 4-byte length
    ASSERT_EQ(bytes.substr(static_cast<size_t>(u.position) - 20, 4), std::string("\x06\x0E\x2B\x34"));
  auto damage = [&] { DamageKeysAround(path, intact.units, bytes.size()); };
  size_t lent = 0;
  const EngineRun run = Open(path, false, false, 0, -1, true, damage, &bytes, &lent);
  EXPECT_EQ(run.last, 0) << run.error;
  EXPECT_GT(lent, 0u);
  ExpectTheSameUnits(run, intact);
}

TEST(EngineSeek, AnIndexedUnitStartsTheReadAndOthersResumeAtTheNextElement) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string path = mxf_test::MakeFixture(suite_test::make_temp_dir("mxf"), mxf_test::Fixtures()[7]);
  ASSERT_FALSE(path.empty());
  const EngineRun all = Open(path);
  ASSERT_EQ(all.open, 0) << all.error;
  const Track& video = all.tracks[0];
  ASSERT_GT(video.entries.size(), 260u);
  // Unit 252 lies in the second body partition.
  for (size_t k : {size_t{12}, size_t{252}}) {
    const EngineRun from = Open(path, false, false, 3, video.entries[k] - 20);
    ASSERT_FALSE(from.units.empty());
    EXPECT_EQ(from.units[0].track, 0u);
    EXPECT_EQ(from.units[0].position, video.entries[k]);
    EXPECT_EQ(from.units[0].md5, all.Of(0)[k].md5);
  }
  // A position inside a unit resumes at the next element after it.
  const EngineRun mid = Open(path, false, false, 1, video.entries[100] + 7);
  ASSERT_FALSE(mid.units.empty());
  EXPECT_GT(mid.units[0].position, video.entries[100]);
  EXPECT_LE(mid.units[0].position, video.entries[101]);
  // Zero starts again at the beginning.
  const EngineRun zero = Open(path, false, false, 1, 0);
  ASSERT_FALSE(zero.units.empty());
  EXPECT_EQ(zero.units[0].md5, all.units[0].md5);
}

// ---------------------------------------------------------------------------------------------
// Built files

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return v;
}

mxf_test::EssenceTrack SoundTrack(uint32_t channels, uint32_t bits, size_t units, uint32_t seed) {
  mxf_test::EssenceTrack t;
  t.picture = false;
  t.channels = channels;
  t.bits = bits;
  for (size_t u = 0; u < units; ++u) t.units.push_back(Pattern(1920 * channels * (bits / 8), seed + u));
  return t;
}

mxf_test::EssenceTrack PictureTrack(size_t units, uint32_t seed) {
  mxf_test::EssenceTrack t;
  t.picture = true;
  for (size_t u = 0; u < units; ++u) t.units.push_back(Pattern(1000 + 17 * u, seed + u));
  return t;
}

// Tracks of one index find their own elements of each edit unit, whatever order the elements are in
// (a later track may look past the earlier tracks' elements only when nothing else lies before them).
// 300 units take the walk at open over several batches of key reads, with partitions across them.
TEST(EngineBuilt, EveryTrackOfASharedIndexNamesItsOwnElements) {
  struct Case {
    size_t units, per_partition;
    bool reverse;
  };
  for (const Case& c : {Case{12, 5, false}, Case{12, 5, true}, Case{300, 0, false}, Case{300, 97, true}}) {
    SCOPED_TRACE(std::to_string(c.units) + " units, " +
                 (c.reverse ? "elements in reverse" : "in track order"));
    mxf_test::FileSpec spec;
    spec.material_uid = mxf_test::MakeUmid(7, 0);
    spec.package_uid = mxf_test::MakeUmid(7, 1);
    spec.tracks = {PictureTrack(c.units, 3), SoundTrack(2, 16, c.units, 20), SoundTrack(1, 24, c.units, 40)};
    spec.reverse_elements = c.reverse;
    spec.units_per_partition = c.per_partition;
    const std::string path = suite_test::make_temp_dir("mxf") + "/shared.mxf";
    ASSERT_TRUE(mxf_test::WriteFile(path, mxf_test::BuildFile(spec)));
    const EngineRun run = Open(path, false, true);
    ASSERT_EQ(run.open, 0) << run.error;
    EXPECT_EQ(run.last, 0) << run.error;
    ASSERT_EQ(run.tracks.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("track " + std::to_string(i));
      const std::vector<Unit> units = run.Of(i);
      ASSERT_EQ(units.size(), c.units);
      ASSERT_EQ(run.tracks[i].entries.size(), c.units);
      for (size_t k = 0; k < units.size(); ++k) {
        EXPECT_EQ(units[k].bytes, spec.tracks[i].units[k]) << k;
        EXPECT_EQ(run.tracks[i].entries[k], units[k].position) << k;
      }
    }
  }
}

TEST(EngineBuilt, SoundOnlyFileGivesPcmUnitsOfOneFrame) {
  mxf_test::FileSpec spec;
  spec.material_uid = mxf_test::MakeUmid(1, 0);
  spec.package_uid = mxf_test::MakeUmid(1, 1);
  spec.tracks = {SoundTrack(2, 16, 30, 1), SoundTrack(4, 24, 30, 50)};
  spec.units_per_partition = 10;
  const std::string path = suite_test::make_temp_dir("mxf") + "/sound.mxf";
  ASSERT_TRUE(mxf_test::WriteFile(path, mxf_test::BuildFile(spec)));
  const EngineRun run = Open(path, false, true);
  ASSERT_EQ(run.open, 0) << run.error;
  EXPECT_EQ(run.last, 0) << run.error;
  ASSERT_EQ(run.tracks.size(), 2u);
  EXPECT_EQ(run.file.duration, 30);
  for (uint32_t i = 0; i < 2; ++i) {
    const Track& t = run.tracks[i];
    EXPECT_EQ(t.kind, 201u);
    EXPECT_EQ(t.rate_code, 3);  // 25 frames a second
    EXPECT_EQ(t.channels, spec.tracks[i].channels);
    EXPECT_EQ(t.bits, spec.tracks[i].bits);
    EXPECT_EQ(t.entries.size(), 30u);
    const std::vector<Unit> units = run.Of(i);
    ASSERT_EQ(units.size(), 30u);
    for (size_t k = 0; k < units.size(); ++k) {
      EXPECT_EQ(units[k].bytes, spec.tracks[i].units[k]) << k;
      EXPECT_EQ(units[k].flags & MXF_UNIT_PCM, static_cast<uint32_t>(MXF_UNIT_PCM));
      EXPECT_EQ(units[k].channels, spec.tracks[i].channels);
      if (i == 0) {
        EXPECT_EQ(t.entries[k], units[k].position);
      }
    }
  }
}

struct AtomPair {
  std::string dir, video, audio;
};

// Two OP-Atom files of one material: the picture in one, the sound in the other.
AtomPair MakeAtomPair(size_t units) {
  AtomPair p;
  p.dir = suite_test::make_temp_dir("atom");
  p.video = p.dir + "/clip_v1.mxf";
  p.audio = p.dir + "/clip_a1.mxf";
  const mxf::UMID material = mxf_test::MakeUmid(7, 0), vpkg = mxf_test::MakeUmid(7, 1),
                  apkg = mxf_test::MakeUmid(7, 2);
  mxf_test::FileSpec v;
  v.operational_atom = true;
  v.material_uid = material;
  v.package_uid = vpkg;
  v.tracks = {PictureTrack(units, 3)};
  v.external = {{apkg, 1, false, static_cast<int64_t>(units)}};
  mxf_test::FileSpec a;
  a.operational_atom = true;
  a.material_uid = material;
  a.package_uid = apkg;
  a.tracks = {SoundTrack(2, 16, units, 9)};
  a.external = {{vpkg, 1, true, static_cast<int64_t>(units)}};
  EXPECT_TRUE(mxf_test::WriteFile(p.video, mxf_test::BuildFile(v)));
  EXPECT_TRUE(mxf_test::WriteFile(p.audio, mxf_test::BuildFile(a)));
  return p;
}

TEST(EngineBuilt, OpAtomEssenceIsFoundBesideTheFileByPackage) {
  const AtomPair pair = MakeAtomPair(20);
  // Without "parse external streams": only the essence stored in the file.
  const EngineRun alone = Open(pair.video, false);
  ASSERT_EQ(alone.open, 0) << alone.error;
  ASSERT_EQ(alone.tracks.size(), 1u);
  EXPECT_EQ(alone.tracks[0].kind, 20u);
  // With it: the sound of the sibling file, interleaved with the pictures.
  const EngineRun both = Open(pair.video, true, true);
  ASSERT_EQ(both.open, 0) << both.error;
  ASSERT_EQ(both.tracks.size(), 2u);
  EXPECT_EQ(both.tracks[1].kind, 201u);
  EXPECT_EQ(both.tracks[1].external, 1);
  EXPECT_EQ(both.tracks[1].entries.size(), 20u);
  const std::vector<Unit> sound = both.Of(1);
  ASSERT_EQ(sound.size(), 20u);
  ASSERT_EQ(both.Of(0).size(), 20u);
  for (size_t k = 0; k < sound.size(); ++k) EXPECT_EQ(sound[k].bytes, SoundTrack(2, 16, 20, 9).units[k]) << k;
  // Units of the two files alternate rather than one file after the other.
  EXPECT_NE(both.units[0].track, both.units[1].track);
  // Opened from the sound file, the pictures are the external ones.
  const EngineRun from_audio = Open(pair.audio, true);
  ASSERT_EQ(from_audio.tracks.size(), 2u);
  EXPECT_EQ(from_audio.tracks[0].kind, 201u);
  EXPECT_EQ(from_audio.tracks[1].external, 1);
  // A missing sibling costs only its track.
  ASSERT_EQ(std::remove(pair.audio.c_str()), 0);
  const EngineRun missing = Open(pair.video, true);
  ASSERT_EQ(missing.open, 0) << missing.error;
  EXPECT_EQ(missing.tracks.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Damaged files

TEST(EngineDamaged, ClearErrorsAndEveryUnitBeforeTheFaultIntact) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string dir = suite_test::make_temp_dir("bad");
  const std::string good = mxf_test::MakeFixture(dir, mxf_test::Fixtures()[0]);
  ASSERT_FALSE(good.empty());
  const EngineRun full = Open(good);
  ASSERT_EQ(full.open, 0);
  const std::string bytes = mxf_test::ReadAll(good);
  const std::vector<Packet> packets = mxf_test::ProbePackets(good);
  auto write = [&](const std::string& name, const std::string& content) {
    const std::string p = dir + "/" + name;
    mxf_test::WriteFile(p, std::vector<uint8_t>(content.begin(), content.end()));
    return p;
  };
  // A huge length: a fake element after the first packets.
  std::string huge = bytes.substr(0, static_cast<size_t>(packets[6].pos));
  const uint8_t key[16] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01,
                           0x0D, 0x01, 0x03, 0x01, 0x15, 0x01, 0x05, 0x00};
  huge.append(reinterpret_cast<const char*>(key), 16);
  const uint8_t ber[9] = {0x88, 0x40, 0, 0, 0, 0, 0, 0, 0};  // 2^62
  huge.append(reinterpret_cast<const char*>(ber), 9);
  huge.append(std::string(100, '\x55'));
  // The index and RIP of the built file name offsets past its end.
  mxf_test::FileSpec spec;
  spec.material_uid = mxf_test::MakeUmid(3, 0);
  spec.package_uid = mxf_test::MakeUmid(3, 1);
  spec.tracks = {PictureTrack(12, 1)};
  spec.bogus_index_from = 5;
  const std::string bogus = dir + "/bogus_index.mxf";
  mxf_test::WriteFile(bogus, mxf_test::BuildFile(spec));
  mxf_test::FileSpec empty;
  empty.material_uid = mxf_test::MakeUmid(4, 0);
  const std::string no_tracks = dir + "/no_tracks.mxf";
  mxf_test::WriteFile(no_tracks, mxf_test::BuildFile(empty));

  struct Case {
    std::string name, path;
    bool opens;
    const char* reason;  // part of the error text
    size_t intact;       // units that must come out unchanged before the error
  };
  const Case cases[] = {
      {"not mxf", write("not.mxf", std::string(5000, 'x')), false, "not an MXF file", 0},
      {"empty", write("empty.mxf", ""), false, "empty", 0},
      {"no tracks", no_tracks, false, "no picture or sound track", 0},
      {"cut at a third", write("third.mxf", bytes.substr(0, bytes.size() / 3)), true, "claims", 1},
      {"cut in a key", write("key.mxf", bytes.substr(0, static_cast<size_t>(packets[4].pos) + 10)), true,
       "ends inside", 4},
      {"length of 2^62", write("huge.mxf", huge), true, "claims", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineRun run = Open(c.path);
    if (!c.opens) {
      EXPECT_NE(run.open, 0);
      EXPECT_NE(run.error.find(c.reason), std::string::npos) << run.error;
      continue;
    }
    ASSERT_EQ(run.open, 0) << run.error;
    EXPECT_EQ(run.last, -1);
    EXPECT_NE(run.error.find(c.reason), std::string::npos) << run.error;
    ASSERT_GE(run.units.size(), c.intact);
    for (size_t k = 0; k < run.units.size(); ++k) EXPECT_EQ(run.units[k].md5, full.units[k].md5) << k;
  }
  // Index entries past the end are dropped; every unit is still read.
  const EngineRun b = Open(bogus, false, true);
  ASSERT_EQ(b.open, 0) << b.error;
  EXPECT_EQ(b.last, 0) << b.error;
  EXPECT_EQ(b.tracks[0].entries.size(), 5u);
  ASSERT_EQ(b.units.size(), 12u);
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(b.units[k].bytes, spec.tracks[0].units[k]);
}

// The walk at open reads the keys of many units ahead; where it meets a fault in a later batch it
// stops at that unit all the same: a damaged key ends the index of its track there (and the read,
// with every unit before it intact), and entries past the end of the file are dropped.
TEST(EngineDamaged, TheWalkAtOpenStopsAtTheFirstBadUnitOfAnyBatch) {
  mxf_test::FileSpec spec;
  spec.material_uid = mxf_test::MakeUmid(6, 0);
  spec.package_uid = mxf_test::MakeUmid(6, 1);
  spec.tracks = {PictureTrack(300, 5), SoundTrack(2, 16, 300, 30)};
  spec.units_per_partition = 110;
  const std::string dir = suite_test::make_temp_dir("walk");
  const std::string good = dir + "/good.mxf";
  ASSERT_TRUE(mxf_test::WriteFile(good, mxf_test::BuildFile(spec)));
  const EngineRun full = Open(good);
  ASSERT_EQ(full.open, 0) << full.error;
  ASSERT_EQ(full.last, 0) << full.error;
  const std::vector<Unit> pictures = full.Of(0), sound = full.Of(1);
  ASSERT_EQ(pictures.size(), 300u);
  ASSERT_EQ(sound.size(), 300u);
  const std::string bytes = mxf_test::ReadAll(good);
  struct Case {
    const char* name;
    uint32_t track;
    size_t unit;   // whose element key is damaged
    size_t other;  // index entries of the other track (the sound's walk passes the picture's key)
  };
  for (const Case& c :
       {Case{"first unit of the second batch", 0, 128, 128}, Case{"inside a later batch", 0, 201, 201},
        Case{"sound, after the pictures' walk", 1, 250, 300}, Case{"last unit", 1, 299, 300}}) {
    SCOPED_TRACE(c.name);
    const Unit& u = c.track == 0 ? pictures[c.unit] : sound[c.unit];
    std::string damaged = bytes;
    damaged.replace(static_cast<size_t>(u.position) - 20, 16, std::string(16, '\x55'));
    const std::string path = dir + "/damaged.mxf";
    ASSERT_TRUE(mxf_test::WriteFile(path, std::vector<uint8_t>(damaged.begin(), damaged.end())));
    const EngineRun run = Open(path);
    ASSERT_EQ(run.open, 0) << run.error;
    EXPECT_EQ(run.tracks[c.track].entries.size(), c.unit);
    EXPECT_EQ(run.tracks[1 - c.track].entries.size(), c.other);
    for (size_t k = 0; k < c.unit; ++k)
      EXPECT_EQ(run.tracks[c.track].entries[k], (c.track == 0 ? pictures : sound)[k].position) << k;
    EXPECT_EQ(run.last, -1);
    EXPECT_NE(run.error.find("no KLV key"), std::string::npos) << run.error;
    for (size_t k = 0; k < run.units.size(); ++k) {
      EXPECT_EQ(run.units[k].md5, full.units[k].md5) << k;
      EXPECT_LT(run.units[k].position, u.position) << k;
    }
    EXPECT_GE(run.units.size(), 2 * c.unit + c.track);
  }
  // The index names stream offsets past the end of the file from unit 200 on, within a batch.
  spec.bogus_index_from = 200;
  const std::string bogus = dir + "/bogus.mxf";
  ASSERT_TRUE(mxf_test::WriteFile(bogus, mxf_test::BuildFile(spec)));
  const EngineRun b = Open(bogus);
  ASSERT_EQ(b.open, 0) << b.error;
  EXPECT_EQ(b.last, 0) << b.error;
  EXPECT_EQ(b.tracks[0].entries.size(), 200u);
  EXPECT_EQ(b.tracks[1].entries.size(), 200u);
  ASSERT_EQ(b.units.size(), 600u);
  for (size_t k = 0; k < b.units.size(); ++k) EXPECT_EQ(b.units[k].md5, full.units[k].md5) << k;
}

// Byte counts of a partition pack near 2^63: every partition of a built file in turn, through
// mxf_probe; the counts are refused without any sum wrapping (the sanitizers stop on a wrap).
TEST(EngineDamaged, HugeByteCountsInAPartitionPackAreRefusedWithoutOverflow) {
  mxf_test::FileSpec spec;
  spec.material_uid = mxf_test::MakeUmid(5, 0);
  spec.package_uid = mxf_test::MakeUmid(5, 1);
  spec.tracks = {PictureTrack(12, 4)};
  spec.units_per_partition = 4;
  const std::vector<uint8_t> good = mxf_test::BuildFile(spec);
  // The partition packs: key bytes 0..12 fixed, byte 13 the kind.
  static const uint8_t kPack[13] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01,
                                    0x01, 0x0D, 0x01, 0x02, 0x01, 0x01};
  std::vector<size_t> packs;
  for (size_t i = 0; i + 17 < good.size(); ++i)
    if (std::memcmp(&good[i], kPack, 13) == 0 && good[i + 13] >= 2 && good[i + 13] <= 4) packs.push_back(i);
  ASSERT_GE(packs.size(), 3u);
  const std::string dir = suite_test::make_temp_dir("huge");
  // HeaderByteCount sits 32 bytes into the value, IndexByteCount 40.
  struct Field {
    size_t at;
    uint64_t value;
  };
  const Field kFields[] = {
      {32, 0x7FFFFFFFFFFFFFF0ull}, {32, 0xFFFFFFFFFFFFFFF0ull}, {40, 0x7FFFFFFFFFFFFFF0ull}};
  for (size_t pack : packs) {
    for (const Field& f : kFields) {
      std::vector<uint8_t> bytes = good;
      mxf::KlvHeader h;
      ASSERT_EQ(mxf::ParseKlvHeader(&bytes[pack], bytes.size() - pack, &h), mxf::KlvParse::kOk);
      mxf::WriteU64(&bytes[pack + h.header_size + f.at], f.value);
      const std::string path = dir + "/p" + std::to_string(pack) + "_" + std::to_string(f.at) + ".mxf";
      ASSERT_TRUE(mxf_test::WriteFile(path, bytes));
      SCOPED_TRACE(path);
      std::string out;
      const int rc =
          mxf_test::Shell(std::string(SUITE_TOOL_DIR) + "/mxf_probe --units 0 '" + path + "' 2>&1", &out);
      EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
      EXPECT_TRUE(rc == 0 || rc == 1) << rc << " " << out;
      if (rc == 1) {
        EXPECT_NE(out.find("mxf_probe"), std::string::npos) << out;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// mxf_probe

// Clip-wrapped OP-Atom sound that ffmpeg indexes sample by sample: units of one edit unit (a 25 fps
// frame's samples) each, the packets ffmpeg reads, and never one unit per sample.
TEST(MxfProbe, ClipWrappedAtomSoundComesInFrameSizedUnits) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string dir = suite_test::make_temp_dir("atom_pcm");
  struct Case {
    const char* name;
    const char* args;
  };
  const Case cases[] = {{"mono24", "-ac 1 -c:a pcm_s24le"}, {"mono16", "-ac 1 -c:a pcm_s16le"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".mxf";
    ASSERT_EQ(mxf_test::Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=r=48000:d=3.01 " +
                              std::string(c.args) + " -f mxf_opatom '" + path + "' 2>&1"),
              0);
    std::string out;
    ASSERT_EQ(mxf_test::Shell(std::string(SUITE_TOOL_DIR) + "/mxf_probe --units 0 '" + path + "'", &out), 0);
    std::vector<std::string> md5;
    std::vector<long long> sizes;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("unit,", 0) != 0) continue;
      std::vector<std::string> f;
      std::istringstream fs(line);
      std::string x;
      while (std::getline(fs, x, ',')) f.push_back(x);
      ASSERT_EQ(f.size(), 6u) << line;
      sizes.push_back(std::stoll(f[3]));
      md5.push_back(f[5]);
    }
    const std::vector<Packet> packets = mxf_test::ProbePackets(path);
    ASSERT_EQ(sizes.size(), packets.size());
    for (size_t k = 0; k < packets.size(); ++k) EXPECT_EQ(sizes[k], packets[k].size) << k;
    EXPECT_EQ(md5, mxf_test::FrameMd5(path, "0:a"));
  }
}

TEST(MxfProbe, PrintsTracksAndUnitsAndFailsWithTheEnginesReason) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const std::string dir = suite_test::make_temp_dir("probe");
  const std::string path = mxf_test::MakeFixture(dir, mxf_test::Fixtures()[0]);
  ASSERT_FALSE(path.empty());
  std::string out;
  ASSERT_EQ(mxf_test::Shell(std::string(SUITE_TOOL_DIR) + "/mxf_probe --units 3 '" + path + "'", &out), 0);
  const std::vector<Packet> packets = mxf_test::ProbePackets(path);
  const std::vector<std::string> md5 = mxf_test::FrameMd5(path);
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "track,0,3,2,64,48,400000,0,0,0,25,0");
  EXPECT_EQ(lines[1], "track,1,201,3,0,0,0,2,48000,16,25,0");
  EXPECT_EQ(lines[2], "unit,0," + std::to_string(packets[0].pos + 20) + "," +
                          std::to_string(packets[0].size) + ",0x1," + md5[0]);
  EXPECT_EQ(lines[3].rfind("unit,1," + std::to_string(packets[1].pos + 20) + ",", 0), 0u) << lines[3];
  const std::string bad = dir + "/bad.mxf";
  mxf_test::WriteFile(bad, std::vector<uint8_t>(100, 7));
  std::string err;
  EXPECT_EQ(mxf_test::Shell(std::string(SUITE_TOOL_DIR) + "/mxf_probe '" + bad + "' 2>&1", &err), 1);
  EXPECT_NE(err.find("not an MXF file"), std::string::npos) << err;
}

}  // namespace
