// The demultiplexer's parts on their own: the track sink's assembly and limits, the index table and
// the key frames a seek picks, the MPEG-2 and AVC finders, the read window with its wrap, the pull
// reader's runs and the time-format helper.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <vector>

#include "mxf_splitter.h"
#include "stand_in_reader.h"
#include "track_sink.h"

using namespace veltrane::mxfsplitter;

namespace {

// A sink that is given the bytes and assembles them: sound from another file (plain PCM of the opened
// file is cut from the read window instead).
MxfTrackInfo SoundTrackRecord() {
  MxfTrackInfo t{};
  t.format.kind = MXF_KIND_PCM;
  t.format.external = 1;
  return t;
}

struct SinkHolder {
  explicit SinkHolder(uint32_t bytes, const MxfTrackInfo& t) : bs(MxfTrackSink::Create(bytes, false, &t)) {}
  ~SinkHolder() {
    if (bs) bs->release(bs);
  }
  int32_t Info(const MxfUnitInfo& info) {
    MxfUnitInfo copy = info;
    return bs->control(bs, 0, STREAM_CTRL_MXF_UNIT_INFO, &copy, sizeof(copy));
  }
  uint32_t Size() {
    uint32_t n = 0xDEAD;
    bs->control(bs, 0, STREAM_CTRL_MXF_GET_UNIT_SIZE, &n, 4);
    return n;
  }
  BufferStream* bs;
};

// ---------------------------------------------------------------------------------------------
// Track sink

TEST(TrackSink, Aes3SubframesBecomeThreeByteSamples) {
  SinkHolder s(kSoundSinkBytes, SoundTrackRecord());
  std::vector<uint8_t> unit(4 * 2 * 1920);
  for (size_t i = 0; i < unit.size() / 4; ++i) {
    const uint32_t w = static_cast<uint32_t>((i * 0x1234567u) & 0x0FFFFFF0u) | (i & 0xF);
    std::memcpy(unit.data() + 4 * i, &w, 4);
  }
  ASSERT_EQ(s.bs->transfer(s.bs, unit.data(), static_cast<uint32_t>(unit.size())), unit.size());
  MxfUnitInfo info{};
  info.size = static_cast<uint32_t>(unit.size());
  info.flags = MXF_UNIT_AES3;
  info.channel_valid = 0x03;
  s.Info(info);
  ASSERT_EQ(s.Size(), 11520u);
  std::vector<uint8_t> out(11520);
  ASSERT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_READ_UNIT, out.data(), 11520), 0);
  for (size_t i = 0; i < unit.size() / 4; ++i) {
    uint32_t w;
    std::memcpy(&w, unit.data() + 4 * i, 4);
    const uint32_t expect = (w >> 4) & 0xFFFFFF;
    const uint32_t got = out[3 * i] | out[3 * i + 1] << 8 | out[3 * i + 2] << 16;
    ASSERT_EQ(got, expect) << i;
  }
  // Read once: the count is gone.
  EXPECT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_READ_UNIT, out.data(), 11520), -1);
}

TEST(TrackSink, ChannelPartsCompleteWithTheLastChannel) {
  SinkHolder s(kSoundSinkBytes, SoundTrackRecord());
  std::vector<uint8_t> left(3 * 4, 0x11), right(3 * 4, 0x22);
  MxfUnitInfo info{};
  info.flags = MXF_UNIT_CHANNEL;
  info.bits = 24;
  info.channels = 2;
  info.size = 12;
  s.bs->transfer(s.bs, left.data(), 12);
  info.channel_index = 0;
  s.Info(info);
  EXPECT_EQ(s.Size(), 0xDEADu);  // not complete: nothing written
  s.bs->transfer(s.bs, right.data(), 12);
  info.channel_index = 1;
  s.Info(info);
  ASSERT_EQ(s.Size(), 24u);
  std::vector<uint8_t> out(24);
  ASSERT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_READ_UNIT, out.data(), 24), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(out[6 * k], 0x11);
    EXPECT_EQ(out[6 * k + 3], 0x22);
  }
}

TEST(TrackSink, AssemblyLargerThanTheStagingAreaGrowsIt) {
  SinkHolder s(kSoundSinkBytes, SoundTrackRecord());
  const uint32_t part = 70002;  // two channels of these need more than the 131,072 bytes staged
  std::vector<uint8_t> left(part, 0x33), right(part, 0x44);
  MxfUnitInfo info{};
  info.flags = MXF_UNIT_CHANNEL;
  info.bits = 24;
  info.channels = 2;
  info.size = part;
  s.bs->transfer(s.bs, left.data(), part);
  s.Info(info);
  s.bs->transfer(s.bs, right.data(), part);
  info.channel_index = 1;
  s.Info(info);
  EXPECT_FALSE(MxfTrackSink::Failed(s.bs));
  ASSERT_EQ(s.Size(), 2 * part);
  std::vector<uint8_t> out(2 * part);
  ASSERT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_READ_UNIT, out.data(), 2 * part), 0);
  EXPECT_EQ(out[2 * part - 1], 0x44);
  EXPECT_EQ(out[2 * part - 4], 0x33);
}

TEST(TrackSink, RequestsOfTheWrongSizeAreRefusedAndKeepTheirData) {
  SinkHolder s(kSoundSinkBytes, SoundTrackRecord());
  std::vector<uint8_t> unit(400, 9);
  s.bs->transfer(s.bs, unit.data(), 400);
  MxfUnitInfo info{};
  info.size = 400;
  info.flags = MXF_UNIT_PCM;
  info.bits = 16;
  info.channels = 2;
  s.Info(info);
  uint8_t small[77];
  EXPECT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_GET_UNIT_INFO, small, 77), -1);
  MxfUnitInfo back{};
  EXPECT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_GET_UNIT_INFO, &back, sizeof(back)), 0);
  EXPECT_EQ(back.size, 400u);
  EXPECT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_GET_UNIT_INFO, &back, sizeof(back)), -1);  // taken
  std::vector<uint8_t> out(400);
  EXPECT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_READ_UNIT, out.data(), 399), -1);
  EXPECT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_READ_UNIT, out.data(), 400), 0);
  EXPECT_EQ(out, unit);
}

// Only a sink that counts may spare the engine the reading: every other one needs the bytes (AES3
// to convert, units of other files to copy).
TEST(TrackSink, OnlyCountingSinksSayTheyNeedNoBytes) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool external, copying, counts;
  } cases[] = {
      {"picture of the opened file", MXF_KIND_MPEG_VIDEO, false, false, true},
      {"picture asked to copy", MXF_KIND_MPEG_VIDEO, false, true, false},
      {"external picture", MXF_KIND_DV_VIDEO, true, false, false},
      {"PCM of the opened file", MXF_KIND_PCM, false, false, true},
      {"external PCM", MXF_KIND_PCM, true, false, false},
      {"D-10 sound", MXF_KIND_D10_AES3, false, false, false},
  };
  for (const Case& c : cases) {
    MxfTrackInfo t{};
    t.format.kind = c.kind;
    t.format.external = c.external ? 1 : 0;
    BufferStream* bs = MxfTrackSink::Create(4096, c.copying, &t);
    ASSERT_NE(bs, nullptr) << c.name;
    uint32_t answer = 0;
    EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MXF_COUNTS_ONLY, &answer, 4), 0) << c.name;
    EXPECT_EQ(answer, c.counts ? 1u : 0u) << c.name;
    uint64_t wide = 0;  // a payload of the wrong size is left alone
    bs->control(bs, 0, STREAM_CTRL_MXF_COUNTS_ONLY, &wide, 8);
    EXPECT_EQ(wide, 0u) << c.name;
    bs->release(bs);
  }
}

TEST(TrackSink, AUnitTakenInPlaceIsTakenOnce) {
  SinkHolder s(kSoundSinkBytes, SoundTrackRecord());
  std::vector<uint8_t> unit(5760);
  for (size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<uint8_t>(i * 7);
  uint8_t* room = s.bs->reserve(s.bs, 5760);
  ASSERT_NE(room, nullptr);
  std::memcpy(room, unit.data(), unit.size());
  ASSERT_EQ(s.bs->commit(s.bs, 5760), 5760u);
  MxfUnitInfo info{};
  info.size = 5760;
  info.flags = MXF_UNIT_PCM;
  info.bits = 24;
  info.channels = 1;
  s.Info(info);
  ASSERT_EQ(s.Size(), 5760u);
  EXPECT_EQ(MxfTrackSink::TakeUnit(s.bs, 5759), nullptr);  // not the unit's size: nothing taken
  const uint8_t* p = MxfTrackSink::TakeUnit(s.bs, 5760);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 5760), unit);
  EXPECT_EQ(MxfTrackSink::TakeUnit(s.bs, 5760), nullptr);
  EXPECT_EQ(s.Size(), 0xDEADu);  // no longer complete
  std::vector<uint8_t> out(5760);
  EXPECT_EQ(s.bs->control(s.bs, 0, STREAM_CTRL_MXF_READ_UNIT, out.data(), 5760), -1);
}

TEST(TrackSink, NoRoomMeansNoPointerAndBadUnitsAreRefused) {
  SinkHolder s(1000, SoundTrackRecord());
  std::vector<uint8_t> unit(1200, 1);
  EXPECT_EQ(s.bs->reserve(s.bs, 1001), nullptr);  // never the start of a buffer in use
  EXPECT_EQ(s.bs->transfer(s.bs, unit.data(), 1200), 0u);
  ASSERT_NE(s.bs->reserve(s.bs, 600), nullptr);
  s.bs->commit(s.bs, 600);
  EXPECT_EQ(s.bs->reserve(s.bs, 500), nullptr);
  EXPECT_FALSE(MxfTrackSink::Failed(s.bs));
  // An AES3 unit without channel bits, and a description of bytes never given.
  MxfUnitInfo info{};
  info.flags = MXF_UNIT_AES3;
  info.size = 64;
  s.Info(info);
  EXPECT_TRUE(MxfTrackSink::Failed(s.bs));
  s.bs->control(s.bs, 0, STREAM_CTRL_MXF_RESET, nullptr, 0);
  EXPECT_FALSE(MxfTrackSink::Failed(s.bs));
  info.flags = MXF_UNIT_PCM;
  info.size = 900;
  s.Info(info);  // the buffer holds nothing now
  const char* why = nullptr;
  EXPECT_TRUE(MxfTrackSink::Failed(s.bs, &why));
  EXPECT_NE(why, nullptr);
}

TEST(TrackSink, PictureSinksCountWithoutCopying) {
  MxfTrackInfo t{};
  t.format.kind = MXF_KIND_MPEG_VIDEO;
  BufferStream* counting = MxfTrackSink::Create(4096, false, &t);
  ASSERT_NE(counting, nullptr);
  EXPECT_EQ(counting->transfer(counting, nullptr, 100000), 100000u);  // bytes come from the window
  counting->release(counting);
  t.format.external = 1;
  BufferStream* copying = MxfTrackSink::Create(4096, false, &t);
  std::vector<uint8_t> unit(100, 3);
  EXPECT_EQ(copying->transfer(copying, unit.data(), 100), 100u);
  EXPECT_EQ(std::memcmp(copying->reserve(copying, 0) - 100, unit.data(), 100), 0);
  copying->release(copying);
}

// A counting sink lends the engine the window's bytes from a file position inside the window to its
// end; outside it, from a sink that copies, or once the window is taken back, it lends nothing.
TEST(TrackSink, CountingSinksLendTheWindowTheyAreGiven) {
  MxfTrackInfo t{};
  t.format.kind = MXF_KIND_MPEG_VIDEO;
  BufferStream* counting = MxfTrackSink::Create(4096, false, &t);
  t.format.external = 1;
  BufferStream* copying = MxfTrackSink::Create(4096, false, &t);
  ASSERT_NE(counting, nullptr);
  ASSERT_NE(copying, nullptr);
  std::vector<uint8_t> window(100);
  auto lent = [](BufferStream* bs, int64_t at) {
    MxfPeek peek{at, nullptr, 0};
    EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MXF_PEEK, &peek, sizeof(peek)), 0);
    return peek;
  };
  MxfTrackSink::SetWindow(counting, window.data(), 1000, 100);
  MxfTrackSink::SetWindow(copying, window.data(), 1000, 100);
  struct Case {
    int64_t at;
    size_t offset, size;  // size 0: nothing lent
  } cases[] = {{999, 0, 0}, {1000, 0, 100}, {1064, 64, 36}, {1099, 99, 1}, {1100, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const MxfPeek p = lent(counting, c.at);
    EXPECT_EQ(p.size, c.size);
    EXPECT_EQ(p.data, c.size ? window.data() + c.offset : nullptr);
    EXPECT_EQ(lent(copying, c.at).data, nullptr);
  }
  MxfTrackSink::SetWindow(counting, nullptr, 0, 0);
  EXPECT_EQ(lent(counting, 1000).data, nullptr);
  counting->release(counting);
  copying->release(copying);
}

// ---------------------------------------------------------------------------------------------
// Index table and seek positions

MxfTrackInfo IndexRecord(std::vector<uint8_t>& storage,
                         const std::vector<std::tuple<int, int, int64_t>>& entries) {
  storage.clear();
  for (const auto& [temporal, key, pos] : entries) {
    storage.push_back(static_cast<uint8_t>(static_cast<int8_t>(temporal)));
    storage.push_back(static_cast<uint8_t>(static_cast<int8_t>(key)));
    storage.push_back(0);
    for (int b = 7; b >= 0; --b) storage.push_back(static_cast<uint8_t>(pos >> (8 * b)));
  }
  MxfTrackInfo t{};
  t.format.index_entry_count = static_cast<uint32_t>(entries.size());
  t.format.index_entry_size = 11;
  t.format.index_entries = storage.data();
  return t;
}

TEST(IndexTable, StartsFollowTheReordering) {
  std::vector<uint8_t> storage;
  CStreamInfoVideo s(0);
  s.unit_duration = 400000;
  // Stored I0 P3 B1 B2: entry 0 shows I0, entry 1 (offset +2) shows the frame stored two further.
  ASSERT_EQ(s.BuildIndexTable(IndexRecord(storage, {{0, 0, 100}, {1, -1, 200}, {1, -2, 300}, {-2, -3, 400}})),
            S_OK);
  std::vector<double> starts;
  for (const SampleEntry* e = s.index->Current(); e; e = s.index->Next()) starts.push_back(e->start);
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_DOUBLE_EQ(starts[0], 0.0);
  EXPECT_DOUBLE_EQ(starts[1], 0.12);  // P3
  EXPECT_DOUBLE_EQ(starts[2], 0.04);  // B1
  EXPECT_DOUBLE_EQ(starts[3], 0.08);  // B2
  CStreamInfoVideo plain(0);
  plain.unit_duration = 400000;
  plain.BuildIndexTable(IndexRecord(storage, {{0, 0, 10}, {0, 0, 20}, {0, 0, 30}}));
  plain.index->First();
  EXPECT_DOUBLE_EQ(plain.index->Next()->start, 0.04);
  EXPECT_DOUBLE_EQ(plain.index->Next()->start, 0.08);
}

TEST(IndexTable, EntriesAreWalkedInPositionOrder) {
  CSamplesTable t;
  // Entries out of position order and a repeated position (the first one stays).
  for (const auto& [index, position] :
       std::vector<std::pair<int, int64_t>>{{0, 300}, {1, 100}, {2, 200}, {3, 100}}) {
    SampleEntry e;
    e.index = index;
    e.position = position;
    t.Insert(e);
  }
  ASSERT_EQ(t.Size(), 3u);
  t.First();
  std::vector<int> order;
  for (const SampleEntry* e = t.Current(); e; e = t.Next()) order.push_back(e->index);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(t.Next(), nullptr);  // past the end it stays there
  ASSERT_TRUE(t.StepBack());     // and steps back to the last entry
  EXPECT_EQ(t.Current()->index, 0);
  // An entry put before the cursor leaves the cursor on its entry.
  SampleEntry early;
  early.index = 4;
  early.position = 50;
  t.Insert(early);
  EXPECT_EQ(t.Current()->index, 0);
  t.PositionAt(2);
  EXPECT_EQ(t.Current()->position, 200);
  ASSERT_TRUE(t.StepBack());
  ASSERT_TRUE(t.StepBack());
  EXPECT_EQ(t.Current()->index, 4);
  EXPECT_FALSE(t.StepBack());  // the first entry is as far back as it goes
  t.Clear();
  t.First();
  EXPECT_EQ(t.Current(), nullptr);
  EXPECT_FALSE(t.StepBack());
}

TEST(IndexTable, SeeksPickTheKeyFrameShownNoLaterThanTheTarget) {
  std::vector<uint8_t> storage;
  CStreamInfoVideo s(0);
  s.unit_duration = 400000;
  // GOPs of three: I P P | I P P, positions 100..600; a duplicate position keeps the first entry.
  s.BuildIndexTable(IndexRecord(
      storage,
      {{0, 0, 100}, {0, -1, 200}, {0, -2, 300}, {0, 0, 400}, {0, -1, 500}, {0, -2, 600}, {0, 0, 600}}));
  EXPECT_EQ(s.index->Size(), 6u);
  struct Case {
    REFERENCE_TIME t;
    int64_t byte;
    int entry;
    REFERENCE_TIME offset;
  } cases[] = {{0, 100, 0, 0}, {900000, 100, 0, 0}, {1200000, 400, 3, 1200000}, {2300000, 400, 3, 1200000}};
  for (const Case& c : cases) {
    CSeekPosition pos;
    pos.start = c.t;
    pos.stop = 3000000;
    ASSERT_EQ(s.SetPosition(pos), S_OK);
    EXPECT_EQ(s.seek_byte_position, c.byte) << c.t;
    EXPECT_EQ(s.key_entry, c.entry) << c.t;
    EXPECT_EQ(s.key_time_offset, c.offset) << c.t;
  }
  // A time in no entry leaves the last results.
  CSeekPosition beyond;
  beyond.start = 90000000;
  s.SetPosition(beyond);
  EXPECT_EQ(s.seek_byte_position, 400);
  // No key frame before the target: the first entry, never before it.
  CStreamInfoVideo nokey(0);
  nokey.unit_duration = 400000;
  nokey.BuildIndexTable(IndexRecord(storage, {{0, 1, 100}, {0, 1, 200}}));
  CSeekPosition p;
  p.start = 500000;
  nokey.SetPosition(p);
  EXPECT_EQ(nokey.seek_byte_position, 100);
}

TEST(IndexTable, StreamsWithoutIndexSeekByTheirShareOfTheDuration) {
  CStreamInfoAudioWave s(0);
  s.byte_length = 1000000;
  s.duration = 40000000;
  CSeekPosition p;
  p.start = 0;
  p.stop = 1;
  s.SetPosition(p);
  EXPECT_EQ(s.seek_byte_position, 0);
  p.start = 20000000;
  p.stop = 25000000;  // the stop does not matter
  s.SetPosition(p);
  EXPECT_EQ(s.seek_byte_position, 500000);
  s.duration = 0;  // nothing to divide by
  s.SetPosition(p);
  EXPECT_EQ(s.seek_byte_position, 0);
}

// ---------------------------------------------------------------------------------------------
// MPEG-2 and AVC finders

std::unique_ptr<BYTE[]> Exact(const std::vector<BYTE>& v) {
  std::unique_ptr<BYTE[]> p(new BYTE[v.size()]);
  std::memcpy(p.get(), v.data(), v.size());
  return p;
}

TEST(Mpeg2Parser, FindsTheHeaderAndItsSequenceExtensionWithinTheUnit) {
  const std::vector<BYTE> gop = {0, 0, 1, 0xB8, 1, 2, 3, 4};
  const std::vector<BYTE> seq = {0, 0, 1, 0xB3, 0x04, 0x00, 0x30, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
  const std::vector<BYTE> seq_ext = {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};
  const std::vector<BYTE> pic_ext = {0, 0, 1, 0xB5, 0x8F, 0xFF, 0xF3, 0x41, 0x80};
  const std::vector<BYTE> picture = {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0};
  CMPEG2Parser parser;
  struct Case {
    std::vector<std::vector<BYTE>> parts;
    size_t expect_len;  // 0: not found
  } cases[] = {
      {{gop, seq, seq_ext, picture}, seq.size() + seq_ext.size()},
      {{seq, pic_ext, picture}, seq.size()},
      {{gop, picture}, 0},
      {{seq}, 0},  // nothing after the header inside the unit
  };
  for (const Case& c : cases) {
    std::vector<BYTE> unit;
    for (const auto& p : c.parts) unit.insert(unit.end(), p.begin(), p.end());
    auto exact = Exact(unit);
    size_t len = 0;
    const BYTE* h = parser.FindSequenceHeader(exact.get(), unit.size(), &len);
    if (c.expect_len == 0) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h[3], 0xB3);
    EXPECT_EQ(len, c.expect_len);
  }
}

TEST(AvcParameterSets, TakesTheSequenceAndPictureSetsOfTheUnitOnly) {
  const std::vector<BYTE> unit = {0, 0, 0, 1,    0x09, 0xF0,                    // access unit delimiter
                                  0, 0, 0, 1,    0x67, 0x64, 0x00, 0x0A, 0xAC,  // SPS
                                  0, 0, 1, 0x68, 0xEE, 0x3C, 0x80,              // PPS (3-byte start code)
                                  0, 0, 1, 0x06, 0x05, 0x01,                    // SEI
                                  0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};       // IDR slice
  auto exact = Exact(unit);
  const std::vector<BYTE> sets = AvcParameterSets(exact.get(), unit.size());
  const std::vector<BYTE> expect = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x0A, 0xAC,
                                    0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
  EXPECT_EQ(sets, expect);
  const std::vector<BYTE> none = {0, 0, 1, 0x65, 1, 2, 3};
  auto exact2 = Exact(none);
  EXPECT_TRUE(AvcParameterSets(exact2.get(), none.size()).empty());
}

// ---------------------------------------------------------------------------------------------
// Read window

struct Window {
  Window(LONG count, LONG size) {
    HRESULT hr = S_OK;
    alloc = new CSequentialAllocator(nullptr, &hr);
    alloc->AddRef();
    ALLOCATOR_PROPERTIES req{count, size, 1, 0}, actual{};
    EXPECT_EQ(alloc->SetProperties(&req, &actual), S_OK);
    EXPECT_EQ(alloc->Commit(), S_OK);
  }
  ~Window() {
    alloc->Flush();
    alloc->Decommit();
    alloc->Release();
  }
  // Takes the next buffer, fills it with a pattern and adds `n` of its bytes to the window.
  BYTE* Read(LONG n, BYTE seed) {
    IMediaSample* s = nullptr;
    EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    EXPECT_EQ(s->GetPointer(&p), S_OK);
    for (LONG i = 0; i < s->GetSize(); ++i) p[i] = static_cast<BYTE>(seed + i);
    EXPECT_EQ(s->SetActualDataLength(n), S_OK);
    alloc->AddSample(s);
    s->Release();
    return p;
  }
  CSequentialAllocator* alloc;
};

TEST(ReadWindow, ReadsJoinIntoOneContiguousWindow) {
  Window w(128, 65536);
  BYTE* first = w.Read(65536, 0);
  w.Read(65536, 1);
  w.Read(65536, 2);
  EXPECT_EQ(w.alloc->ReadPointer(), first);
  EXPECT_EQ(w.alloc->WindowBytes(), 196608);
  // An empty read adds nothing.
  w.Read(0, 3);
  EXPECT_EQ(w.alloc->WindowBytes(), 196608);
}

TEST(ReadWindow, ConsumingAllInsideABufferMovesToTheNextAndFreesIt) {
  Window w(4, 1000);
  BYTE* first = w.Read(1000, 0);
  w.Read(500, 1);
  LONG free_before = 0;
  w.alloc->GetFreeCount(&free_before);
  EXPECT_EQ(w.alloc->Consume(1500), S_OK);
  EXPECT_EQ(w.alloc->WindowBytes(), 0);
  EXPECT_EQ(w.alloc->ReadPointer(), first + 2000);
  LONG free_after = 0;
  w.alloc->GetFreeCount(&free_after);
  EXPECT_EQ(free_after, free_before + 2);
}

TEST(ReadWindow, BytesAtTheBlockEndMoveToItsStartInOnePiece) {
  Window w(8, 1000);
  for (int i = 0; i < 8; ++i) w.Read(1000, static_cast<BYTE>(i * 10));
  // A unit starting 10 bytes before the end: all but those 10 bytes are consumed.
  std::vector<BYTE> tail(w.alloc->ReadPointer() + 7990, w.alloc->ReadPointer() + 8000);
  ASSERT_EQ(w.alloc->Consume(7990), S_OK);
  BYTE* p = w.alloc->ReadPointer();
  ASSERT_EQ(w.alloc->WindowBytes(), 10);
  EXPECT_EQ(std::vector<BYTE>(p, p + 10), tail);
  // The next read continues right after them, so the 100-byte unit is contiguous.
  BYTE* next = w.Read(1000, 77);
  EXPECT_EQ(next, p + 10);
  EXPECT_EQ(w.alloc->WindowBytes(), 1010);
  EXPECT_EQ(next[0], 77);
}

TEST(ReadWindow, AWindowSampleDownstreamHoldsItsBuffer) {
  Window w(2, 100);
  BYTE* first = w.Read(100, 0);
  HRESULT hr = S_OK;
  auto* sub = new CSubAllocator(w.alloc, &hr);
  sub->AddRef();
  IMediaSample* held = sub->WrapSample(first + 10, 50);
  ASSERT_NE(held, nullptr);
  w.Read(100, 1);
  w.alloc->Consume(200);
  // Round again: buffer 0 is still held downstream.
  IMediaSample* s = nullptr;
  EXPECT_EQ(w.alloc->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  held->Release();
  ASSERT_EQ(w.alloc->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
  s->Release();
  EXPECT_EQ(sub->WrapSample(reinterpret_cast<BYTE*>(&hr), 4), nullptr);  // not in the block
  sub->Release();
}

// ---------------------------------------------------------------------------------------------
// The pull reader's runs

// A file of zeros, long enough that no run meets its end.
class ZeroReader : public IAsyncReader {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IAsyncReader) return E_NOINTERFACE;
    *ppv = static_cast<IAsyncReader*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack
  STDMETHODIMP RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                IMemAllocator** actual) override {
    return mxf_demux_test::AgreePreferredAllocator(preferred, props, actual);
  }
  STDMETHODIMP Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
  STDMETHODIMP WaitForNext(DWORD, IMediaSample** s, DWORD_PTR*) override {
    *s = nullptr;
    return VFW_E_TIMEOUT;
  }
  STDMETHODIMP SyncReadAligned(IMediaSample* s) override {
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memset(p, 0, static_cast<size_t>(s->GetSize()));
    return s->SetActualDataLength(s->GetSize());
  }
  STDMETHODIMP SyncRead(LONGLONG, LONG n, BYTE* p) override {
    std::memset(p, 0, static_cast<size_t>(n));
    return S_OK;
  }
  STDMETHODIMP Length(LONGLONG* total, LONGLONG* available) override {
    *total = *available = 64LL << 20;
    return S_OK;
  }
  STDMETHODIMP BeginFlush() override { return S_OK; }
  STDMETHODIMP EndFlush() override { return S_OK; }

 private:
  ULONG refs_ = 1;
};

// Its first buffer meets the end of the file (the dispatcher asks the reader to stop) and is then
// refused by a seek's flush; every later buffer ends its run.
class EndMetThenFlushed : public CAdaptivePullPin {
 public:
  bool WaitFor(int buffers, int ends) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return buffers_ >= buffers || ends_ >= ends; });
  }
  int buffers() {
    std::lock_guard<std::mutex> hold(lock_);
    return buffers_;
  }
  int ends() {
    std::lock_guard<std::mutex> hold(lock_);
    return ends_;
  }

 protected:
  HRESULT Receive(IMediaSample*, REFERENCE_TIME) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (++buffers_ == 1) SetStopLoop();
    changed_.notify_all();
    return S_FALSE;
  }
  HRESULT EndOfStream() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++ends_;
    changed_.notify_all();
    return S_OK;
  }
  void OnError(HRESULT) override {}
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  void OnSeek() override {}

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int buffers_ = 0, ends_ = 0;
};

// A run that met the end of the file and was cut short by a seek's flush must not end the run from
// the new position at once: that run reads again instead of ending the stream.
TEST(PullReader, ARunAfterTheEndWasMetReadsFromItsStart) {
  ZeroReader file;
  HRESULT hr = S_OK;
  auto* alloc = new CMemAllocator("test", nullptr, &hr);
  alloc->AddRef();
  struct Release {
    CMemAllocator* a;
    ~Release() { a->Release(); }
  } release{alloc};
  EndMetThenFlushed pin;
  ASSERT_EQ(pin.Connect(&file, alloc), S_OK);
  ASSERT_EQ(pin.Start(), S_OK);
  ASSERT_TRUE(pin.WaitFor(1, 1));
  ASSERT_EQ(pin.Seek(0, MAX_TIME, false), S_OK);
  EXPECT_TRUE(pin.WaitFor(2, 1));
  EXPECT_EQ(pin.buffers(), 2);
  EXPECT_EQ(pin.ends(), 0) << "the run after the seek ended at once";
  pin.StopThread();
  pin.Disconnect();
}

// ---------------------------------------------------------------------------------------------
// Time formats

TEST(FormatHelper, FramesAndMediaTime) {
  CFormatHelper f;
  f.frame_duration = 400000;
  LONGLONG out = 0;
  EXPECT_EQ(f.Convert(50, &TIME_FORMAT_FRAME, &TIME_FORMAT_MEDIA_TIME, &out), S_OK);
  EXPECT_EQ(out, 20000000);
  EXPECT_EQ(f.Convert(40000000, &TIME_FORMAT_MEDIA_TIME, &TIME_FORMAT_FRAME, &out), S_OK);
  EXPECT_EQ(out, 100);
  EXPECT_EQ(f.Convert(1, &TIME_FORMAT_BYTE, &TIME_FORMAT_FRAME, &out), E_INVALIDARG);
  f.frame_duration = 0;
  EXPECT_EQ(f.Convert(1, &TIME_FORMAT_MEDIA_TIME, &TIME_FORMAT_FRAME, &out), E_INVALIDARG);
  f.format = TIME_FORMAT_FRAME;
  EXPECT_EQ(f.ToMediaTime(7), 0);  // no frame duration: 0
}

}  // namespace
