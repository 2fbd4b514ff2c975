// Framework, processors, buffers and bit I/O of the stream-parser library.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "spl/spl_aes.h"
#include "spl/spl_ves.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- parser

TEST(SplParser, MinimumStepAndSkip) {
  // A start code exactly `minimum` bytes before the end is not reported; one byte earlier it is.
  for (int lead : {0, 1}) {
    // The filler contains neither 0 nor 1, so the planted start code is the only one.
    Bytes b(20, 0x55);
    // With 20 bytes and a minimum of 10, the code sits at offset 10 for lead 0 and at offset 9 for
    // lead 1.
    const int at = static_cast<int>(b.size()) - 10 - lead;
    b[at] = 0;
    b[at + 1] = 0;
    b[at + 2] = 1;
    SPL_VES::VESParser p;
    p.SetData(b.data(), static_cast<int32_t>(b.size()));
    const uint8_t* u = p.FindNextUnit();
    if (lead == 0) {
      EXPECT_EQ(u, nullptr);
      // The scan stops at offset 10, right on the start code, so the code can still be found once
      // more data follows it.
      EXPECT_EQ(p.GetPosition(), static_cast<int32_t>(b.size()) - 10);
    } else {
      ASSERT_EQ(u, b.data() + at);
      // A hit leaves the position one byte past the unit's start, which keeps the next search from
      // returning the same unit.
      EXPECT_EQ(p.GetPosition(), at + 1);
      // With no further start code in the buffer, the unit size is everything left: 20 - 9 = 11.
      EXPECT_EQ(p.GetUnitSize(), static_cast<int32_t>(b.size()) - at);
      // Skip beyond the remainder stops `step` bytes before the end.
      p.Skip(1000);
      EXPECT_EQ(p.GetPosition(), static_cast<int32_t>(b.size()) - 1);
    }
  }
  // A buffer of at most `minimum` bytes is not searched.
  Bytes s = {0, 0, 1, 0xB3, 0, 0, 0, 0, 0, 0};
  SPL_VES::VESParser p;
  p.SetData(s.data(), 10);
  EXPECT_EQ(p.FindNextUnit(), nullptr);
  // The buffer does begin with a start code, but the position stays at 0 so that those bytes can
  // be presented again.
  EXPECT_EQ(p.GetPosition(), 0);
}

TEST(SplParser, FastScanEqualsBytewiseScan) {
  // The memchr scan must find exactly what the byte-by-byte sync test finds.
  struct Slow : SPL::BaseParserSimple {
    // Step 1 and minimum 10 must match the video parser's, or the two would stop at different
    // places near the end.
    Slow() : BaseParserSimple(1, 10) {}
    bool IsUnitStart(const uint8_t* p) const override { return p[0] == 0 && p[1] == 0 && p[2] == 1; }
  };
  uint32_t x = 12345;
  for (int round = 0; round < 50; ++round) {
    Bytes b(300 + round * 7);
    for (auto& v : b) {
      // A fixed seed and generator make each run use the same bytes, so a failure can be repeated.
      x = x * 1103515245 + 12345;
      // About a quarter of the bytes become 0 and another quarter 1, so start codes and near
      // misses turn up often even in a few hundred bytes.
      v = (x >> 16) % 4 == 0 ? 0 : ((x >> 20) % 3 == 0 ? 1 : static_cast<uint8_t>(x >> 24));
    }
    Slow slow;
    SPL_VES::VESParser fast;
    slow.SetData(b.data(), static_cast<int32_t>(b.size()));
    fast.SetData(b.data(), static_cast<int32_t>(b.size()));
    for (;;) {
      const uint8_t* a = slow.FindNextUnit();
      const uint8_t* c = fast.FindNextUnit();
      ASSERT_EQ(a, c);
      ASSERT_EQ(slow.GetPosition(), fast.GetPosition());
      // Both pointers were just asserted equal, so testing one ends the loop for both.
      if (!a) break;
    }
  }
}

TEST(SplParser, Sse2StartCodeScanEqualsPortable) {
#if defined(__SSE2__)
  uint32_t x = 777;
  for (int round = 0; round < 400; ++round) {
    // Sizes run from 3, the shortest that can hold a start code, to 99, so buffers below one
    // 16-byte vector and buffers of several are both covered.
    std::vector<uint8_t> b(3 + round % 97);
    for (auto& v : b) {
      x = x * 1664525 + 1013904223;
      v = (x >> 28) < 7 ? 0 : ((x >> 24) & 3) == 1 ? 1 : static_cast<uint8_t>(x >> 16);
    }
    for (bool four : {false, true}) {
      // The start moves in strides of 1 to 5 bytes, so scans begin at many different alignments.
      for (size_t from = 0; from + 3 <= b.size(); from += 1 + round % 5) {
        // The last address at which three bytes can still be read; the scan limit l must not go
        // beyond it.
        const uint8_t* last = b.data() + b.size() - 3;
        for (const uint8_t* l = b.data() + from; l <= last; l += 7)
          ASSERT_EQ(SPL::FindStartCodeSSE2(b.data() + from, l, four),
                    SPL::FindStartCodePortable(b.data() + from, l, four))
              << round << " " << from;
      }
    }
  }
#else
  GTEST_SKIP() << "no SSE2";
#endif
}

// ---- relations, listeners, keys, detectors

struct Node : SPL::BaseRelation {
  explicit Node(std::vector<int>* log, int id) : log_(log), id_(id) {}
  // A positive id in the log records a Close and a negative id a destruction, so a single list
  // shows how the two interleave.
  ~Node() override { log_->push_back(-id_); }
  void Close() override {
    // Logged before the base class closes the children, which puts a parent ahead of its
    // descendants in the list.
    log_->push_back(id_);
    BaseRelation::Close();
  }
  std::vector<int>* log_;
  int id_;
};

TEST(SplRelation, CloseOrderAndOwnership) {
  // Declared outside the block because the nodes' destructors still write to it when the block
  // ends.
  std::vector<int> log;
  {
    Node root(&log, 1);
    root.AdoptChild(std::make_unique<Node>(&log, 2));
    auto* c3 = static_cast<Node*>(root.AdoptChild(std::make_unique<Node>(&log, 3)));
    c3->AdoptChild(std::make_unique<Node>(&log, 4));
    Node member(&log, 5);  // not owned: survives Close, detached
    root.AddChild(&member);
    root.AddChild(&member);  // no duplicate
    // Nodes 2, 3 and 5 count; node 4 hangs below node 3.
    EXPECT_EQ(root.Children().size(), 3u);
    // Node 5 logs its Close here but no -5, since root only refers to it.
    root.Close();
    // Last-added first, depth first; owned children are destroyed when closed.
    EXPECT_EQ(log, (std::vector<int>{1, 5, 3, 4, -4, -3, 2, -2}));
    EXPECT_TRUE(root.Children().empty());
    EXPECT_TRUE(member.Parents().empty());
    log.clear();
  }
  // Locals are destroyed in reverse order, so member goes before root. Nodes 2 to 4 are absent
  // because Close already destroyed them.
  EXPECT_EQ(log, (std::vector<int>{-5, -1}));
}

// The list is static and shared by all recorders, so it shows the order among listeners. It must
// be cleared before each check.
struct Recorder : SPL::BaseNotify {
  void Notify(SPL::StreamStateHelper* s) override { seen.push_back({this, s->GetEvent()->GetPosition()}); }
  static std::vector<std::pair<Recorder*, int64_t>> seen;
};
std::vector<std::pair<Recorder*, int64_t>> Recorder::seen;

TEST(SplStream, ListenersInOrderWithoutDuplicates) {
  SPL_VES::VESStream s;
  Recorder a, b;
  // b is added before a although it is declared after it, so the expected order can come only from
  // the order of the AddListener calls.
  s.AddListener(&b);
  s.AddListener(&a);
  s.AddListener(&b);
  SPL_VES::VESHdrUserData ud;
  const uint8_t d[] = {0, 0, 1, 0xB2, 1, 2, 3};
  ASSERT_TRUE(ud.Parse(d, sizeof d));
  SPL::BaseEventParser<SPL_VES::VESHdrUserData> ev;
  ev.Set(&ud, 77, d, sizeof d, false, false);
  SPL::SkipInfo skip;
  Recorder::seen.clear();
  EXPECT_TRUE(s.ProcessEvent(&ev, &skip));
  EXPECT_EQ(skip.skip, 1);
  // The state follows from the event's type alone.
  EXPECT_EQ(s.GetState(), SPL_VES::UserData);
  ASSERT_EQ(Recorder::seen.size(), 2u);
  EXPECT_EQ(Recorder::seen[0].first, &b);
  EXPECT_EQ(Recorder::seen[1].first, &a);
  s.RemoveListener(&b);
  s.RemoveListener(&b);  // absent: ignored
  Recorder::seen.clear();
  s.ProcessEvent(&ev, &skip);
  EXPECT_EQ(Recorder::seen.size(), 1u);
  // An event of another codec is refused.
  SPL_AES::AESHdr h;
  // The wrapped header type differs from every video type, so no cast in ProcessEvent matches and
  // no listener is called.
  SPL::BaseEventParser<SPL_AES::AESHdr> other;
  other.Set(&h, 0, d, 1, false, false);
  EXPECT_FALSE(s.ProcessEvent(&other, &skip));
}

TEST(SplStreamKey, OrderEqualityAndText) {
  SPL::StreamKey a{0, 0xBD, 0x80, 0, 0}, b{0, 0xBD, 0x81, 0, 0};
  EXPECT_NE(a, b);
  EXPECT_TRUE(a < b);
  // The first three fields all differ (1 and 2, 0xE0 and 0xC0, 0 and 7), yet the keys are equal:
  // once a PID is given, they no longer count.
  SPL::StreamKey t1{1, 0xE0, 0, 0x100, 1}, t2{2, 0xC0, 7, 0x100, 1};
  EXPECT_EQ(t1, t2);
  // Equal keys must not be ordered either way, or an ordered container would treat them as two
  // streams.
  EXPECT_FALSE(t1 < t2);
  EXPECT_EQ(t1.ToString(), "Prog 1, PID 256");
  EXPECT_EQ(a.ToString(), "Prog 0, SID 189, SubSID 128");
  // A zero sub-stream id is left out of the text.
  EXPECT_EQ((SPL::StreamKey{3, 0xE0, 0, 0, 0}).ToString(), "Prog 3, SID 224");
}

TEST(SplDetector, CopyKeepsBytesAndFlag) {
  SPL::BaseStreamDetector d;
  const uint8_t bytes[] = {1, 2, 3};
  d.SetData(bytes, 3);
  d.SetDetected(true);
  SPL::BaseStreamDetector c(d);
  EXPECT_TRUE(c.IsDetected());
  ASSERT_EQ(c.GetByteCount(), 3);
  // Compares contents, not pointers, and does so before the original is reset.
  EXPECT_EQ(memcmp(c.GetBytes(), bytes, 3), 0);
  d.Reset();
  EXPECT_FALSE(d.IsDetected());
  EXPECT_EQ(d.GetBytes(), nullptr);
}

// ---- processors

struct Positions : SPL::BaseNotify {
  // Unlike Recorder, each instance keeps its own list, so tests need no clearing between
  // processors.
  void Notify(SPL::StreamStateHelper* s) override { pos.push_back(s->GetEvent()->GetPosition()); }
  std::vector<int64_t> pos;
};

Bytes Mp2Frames(int n) {
  // MPEG-1 Layer II, 48 kHz, 64 kbit/s: 192-byte frames.
  Bytes out;
  for (int i = 0; i < n; ++i) {
    Bytes f(192, 0x11);
    // 0xFF 0xFD is the sync with MPEG-1, Layer II and no CRC. In 0x44 the bitrate index is 4 (64
    // kbit/s) and the sampling index 1 (48 kHz), so a frame has 144 * 64000 / 48000 = 192 bytes.
    f[0] = 0xFF;
    f[1] = 0xFD;
    f[2] = 0x44;
    f[3] = 0xC0;
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(SplProcessor, PlainEmptyAndOverhang) {
  SPL_AES::AESProcessor p;
  Positions rec;
  p.GetStream().AddListener(&rec);
  // Null data with size 0 is a valid call that succeeds and consumes nothing.
  EXPECT_TRUE(p.ProcessData(0, nullptr, 0, false, false));
  EXPECT_EQ(p.GetProcessedSize(), 0);
  EXPECT_EQ(p.GetPendingSkip(), 0);
  const Bytes b = Mp2Frames(3);
  // Half of the second frame: the frame is reported and runs past the end.
  p.ProcessData(1000, b.data(), 192 + 96, true, false);
  // The second frame begins at 1000 + 192 = 1192 and is reported although only 96 of its bytes are
  // there.
  EXPECT_EQ(rec.pos, (std::vector<int64_t>{1000, 1192}));
  EXPECT_EQ(p.GetProcessedSize(), 192 + 96);
  // An offset into the buffer, not a stream position: two frames end at 2 * 192 = 384, which is 96
  // past the 288 bytes supplied.
  EXPECT_EQ(p.GetLastUnitEnd(), 384);
  // rec is destroyed before p, so it is taken off the listener list while both still exist.
  p.GetStream().RemoveListener(&rec);
}

TEST(SplProcessor, InPlaceChunksGiveSameEventsAndDropLongUnits) {
  const Bytes b = Mp2Frames(40);
  std::vector<int64_t> whole;
  {
    SPL_AES::AESProcessorInPlace p;
    Positions rec;
    p.GetStream().AddListener(&rec);
    p.ProcessData(0, b.data(), static_cast<int32_t>(b.size()), false, false);
    // Positions from one single call serve as the reference for all chunk sizes below.
    whole = rec.pos;
    p.GetStream().RemoveListener(&rec);
  }
  ASSERT_EQ(whole.size(), 40u);
  // Chunks of 191 and 193 bytes lie on either side of the 192-byte frame, so the cut drifts
  // through the headers; 1 and 5 split nearly everything, and 1000 spans several frames.
  for (size_t chunk : {1, 5, 100, 191, 193, 1000}) {
    SPL_AES::AESProcessorInPlace p;
    Positions rec;
    p.GetStream().AddListener(&rec);
    for (size_t off = 0; off < b.size(); off += chunk)
      p.ProcessData(static_cast<int64_t>(off), b.data() + off,
                    static_cast<int32_t>(std::min(chunk, b.size() - off)), false, false);
    EXPECT_EQ(rec.pos, whole) << chunk;
    p.GetStream().RemoveListener(&rec);
  }
  // A frame longer than what is buffered: its tail is discarded as it arrives (the first frame is
  // taken once the second one's header confirms it).
  SPL_AES::AESProcessorInPlace p;
  p.ProcessData(0, b.data(), 192 + 100, false, false);
  // The second frame ends at 384 and 292 bytes have arrived, so 384 - 292 = 92 are still to be
  // discarded.
  EXPECT_EQ(p.GetPendingDrop(), 92);
  p.ProcessData(292, b.data() + 292, 50, false, false);
  // The 50 new bytes all belong to that tail: 92 - 50 = 42.
  EXPECT_EQ(p.GetPendingDrop(), 42);
}

TEST(SplProcessor, VideoUnitsAreNotReportedTwice) {
  // Sequence header, GOP, picture, then slices; fed in every split the events stay the same.
  Bytes b = {0,    0,    1,    0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18, 0,    0,   1,
             0xB8, 0x00, 0x08, 0x00, 0x40, 0,    0,    1,    0x00, 0x00, 0x0F, 0xFF, 0xF8, 0,   0,
             1,    0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  std::vector<int64_t> whole;
  // Split 0 gives an empty first call and then the whole buffer, and its events become the
  // reference. The other splits cut at each remaining offset, including inside start codes.
  for (size_t split = 0; split <= b.size(); ++split) {
    SPL_VES::VESProcessor p;
    Positions rec;
    p.GetStream().AddListener(&rec);
    // Feed like the sink: re-present the unprocessed rest with the next input.
    Bytes carry(b.begin(), b.begin() + split);
    int64_t pos = 0;
    p.ProcessData(pos, carry.data(), static_cast<int32_t>(carry.size()), false, false);
    const int64_t done = p.GetProcessedSize();
    // Only processed bytes are removed. Keeping more would report units twice, and removing more
    // would lose a start code that was cut in two.
    carry.erase(carry.begin(), carry.begin() + done);
    // Advances by the same amount as the erase, so the carried bytes keep their stream positions.
    pos += done;
    carry.insert(carry.end(), b.begin() + split, b.end());
    p.ProcessData(pos, carry.data(), static_cast<int32_t>(carry.size()), false, false);
    if (split == 0) whole = rec.pos;
    EXPECT_EQ(rec.pos, whole) << split;
    p.GetStream().RemoveListener(&rec);
  }
  // Sequence header, GOP and picture start at 0, 12 and 20. The slice at 28 has a start code too
  // but yields no event.
  EXPECT_EQ(whole, (std::vector<int64_t>{0, 12, 20}));
}

// ---- buffers

TEST(SplBuffer, BlockedMapDropConsume) {
  SPL::BufferBlocked buf(100);
  Bytes d(30, 7);
  buf.Append(1000, d.data(), 10);
  buf.Append(5000, d.data(), 20);
  EXPECT_EQ(buf.MapOffset(9), 1009);
  // Offset 9 is the last byte of the first block, 1000 + 9, and offset 10 is the first byte of the
  // second, so the result jumps to 5000.
  EXPECT_EQ(buf.MapOffset(10), 5000);
  EXPECT_EQ(buf.MapOffset(30), 0);
  buf.Drop(15);
  ASSERT_EQ(buf.Blocks().size(), 1u);
  // Dropping 15 bytes removes the whole first block of 10 and 5 bytes of the second, leaving 15
  // bytes that start at 5005.
  EXPECT_EQ(buf.Blocks()[0].position, 5005);
  EXPECT_EQ(buf.Blocks()[0].length, 15);
  SPL::BufferSequential s(16);
  s.Commit(10);
  s.Consume(2);
  s.Consume(-4);  // only the 2 consumed bytes come back
  EXPECT_EQ(s.GetSize(), 10);
  // A commit is limited to the free space: 16 - 10 = 6, whatever was asked for.
  EXPECT_EQ(s.Commit(100), 6);
  EXPECT_EQ(s.GetFree(), 0);
  // A block that does not fit even after compacting is dropped.
  SPL::BufferBlocked small(8);
  EXPECT_FALSE(small.Append(0, d.data(), 9));
  // Nothing is stored in part: 9 bytes against a capacity of 8 leave the buffer empty.
  EXPECT_EQ(small.GetSize(), 0);
}

TEST(SplBits, ReaderEdgeCases) {
  const uint8_t d[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
  SPL::BitstreamReader r(d, 9);
  EXPECT_EQ(r.GetBits(32), 0x12345678u);
  EXPECT_EQ(r.GetBits(4), 0x9u);
  // 36 bits have been read, which rounds up to 5 bytes.
  EXPECT_EQ(r.GetBytePosition(), 5);  // bytes, not four times the words loaded
  // The peek starts in the middle of 0x9A and ends in the ninth byte, so it joins bits from three
  // 32-bit words.
  EXPECT_EQ(r.ShowBits(32), 0xABCDEF01u);
  // Five bytes are not a multiple of four, so the last byte has to come from a partly filled word.
  SPL::BitstreamReader five(d, 5);
  five.SkipBits(32);
  EXPECT_EQ(five.GetBits(8), 0x9Au);
  SPL::BitstreamReader seven(d, 1);
  seven.SkipBits(1);
  // Only seven bits are left. A read past the end returns 1, not the leftover bits, and sets
  // Error(), which is why callers test it after reading.
  EXPECT_EQ(seven.GetBits(8), 1u);
  EXPECT_TRUE(seven.Error());
  EXPECT_EQ(seven.GetBits(1), 1u);
  // A zero-bit read returns 0 even once the error is set.
  EXPECT_EQ(seven.GetBits(0), 0u);
  // ue(v)/se(v): 1 -> 0, 010 -> 1, 011 -> 2, 00100 -> 3 (se: 0, 1, -1, 2)
  const uint8_t eg[] = {0xA6, 0x42, 0x00};  // 1 010 011 00100 001...
  SPL::BitstreamReader u(eg, 3);
  EXPECT_EQ(u.GetUE(), 0u);
  EXPECT_EQ(u.GetUE(), 1u);
  EXPECT_EQ(u.GetUE(), 2u);
  // 00100 has two leading zeros, so two bits follow the 1: binary 100 less 1 is 3.
  EXPECT_EQ(u.GetUE(), 3u);
  SPL::BitstreamReader s(eg, 3);
  EXPECT_EQ(s.GetSE(), 0);
  EXPECT_EQ(s.GetSE(), 1);
  EXPECT_EQ(s.GetSE(), -1);
  // The signed form maps odd codes to positive and even codes to negative values: 3 becomes 2,
  // while 2 became -1 above.
  EXPECT_EQ(s.GetSE(), 2);
}

TEST(SplBits, EmulationRemoval) {
  const uint8_t d[] = {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x01, 0x77, 0x88};
  SPL::BitstreamReader on(d, 10, true), off(d, 10, false);
  EXPECT_EQ(on.GetBits(32), 0x00000301u);  // the first four bytes are taken as they are
  // The source bytes are 00 00 03 01 77. The 03 after two zeros is dropped, so this word uses up
  // five bytes.
  EXPECT_EQ(on.GetBits(32), 0x00000177u);
  EXPECT_EQ(off.GetBits(32), 0x00000301u);
  EXPECT_EQ(off.GetBits(32), 0x00000301u);
}

TEST(SplBits, WriterIsBoundedAndCountsBytes) {
  uint8_t buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // The writer is told of 3 bytes although the array has 4, so the last byte shows any write
  // beyond the limit.
  SPL::BitstreamWriter w(buf, 3);
  w.PutBits(0x5, 3);
  // The length counts complete bytes only, while the byte position rounds a started byte up.
  EXPECT_EQ(w.GetLength(), 0);
  EXPECT_EQ(w.GetBytePosition(), 1);
  w.PutBits(0x1F, 5);
  // 101 followed by 11111 is 10111111, or 0xBF.
  EXPECT_EQ(buf[0], 0xBF);
  w.PutWord(0x1234);
  EXPECT_EQ(w.GetBytePosition(), 3);
  EXPECT_FALSE(w.Overflow());
  w.PutByte(0xAA);  // past the end: refused
  w.PutBits(1, 1);
  w.SkipBytes(1);
  EXPECT_TRUE(w.Overflow());
  EXPECT_EQ(buf[3], 0xFF);
  EXPECT_EQ(w.GetLength(), 3);
  // Moving the length back frees space again, so the next byte goes to index 1 even after the
  // refused writes.
  w.SetLength(1);
  w.PutByte(0x77);
  EXPECT_EQ(buf[1], 0x77);
}

TEST(SplMemBuf, AssignmentRules) {
  const uint8_t a[] = {1, 2, 3}, b[] = {9, 8};
  IntMemBuf in(a, 3);
  ExtMemBuf ex(b, 2);
  ex = in;  // a referencing buffer never points into an owning one
  EXPECT_EQ(ex.GetData(), b);
  EXPECT_EQ(ex.GetSize(), 2);
  in = ex;  // an owning buffer copies
  EXPECT_EQ(in.GetSize(), 2);
  EXPECT_NE(in.GetData(), b);
  EXPECT_EQ(in.GetData()[0], 9);
  ExtMemBuf ex2;
  ex2 = ex;
  // Both buffers now point at b, which must outlive them.
  EXPECT_EQ(ex2.GetData(), b);
  EXPECT_TRUE(in.IsInternal());
  EXPECT_FALSE(ex.IsInternal());
  std::unique_ptr<MemBuf> m(CreateMemBuf(a, 3, true));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsInternal());
  EXPECT_NE(m->GetData(), a);
}

}  // namespace

#include "spl/spl_lpcm.h"
#include "spl/spl_template.h"

namespace {

// A minimal PES stream: each packet event carries a 9-byte header, then payload.
enum E_MockPES { MOCK_HEADER = 0, MOCK_PAYLOAD = 1 };
// Strips the 9-byte header from a packet, keeps the rest as the payload event and announces it, so
// that the template under test has a stream to sit on.
class MockPES : public SPL::BaseStream, public SPL::BaseEventConsumer, public SPL::StreamState<E_MockPES> {
 public:
  MockPES(const SPL::StreamKey& key, SPL::BaseStreamDetector* d) : BaseStream(key, d) {}
  virtual bool OnPESPacket(SPL::BaseEvent* e, SPL::SkipInfo*) {
    // A packet at 1000 has its payload at 1009. The event must hold at least 9 bytes, or the size
    // would be negative.
    payload_.Set(e->GetPosition() + 9, e->GetData() + 9, e->GetSize() - 9, e->GetDiscontinuity(), false);
    Announce(MOCK_PAYLOAD, &payload_);
    return true;
  }
  bool ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* s) override { return OnPESPacket(e, s); }
  // A continuation has no header, so data and position are taken unchanged.
  bool ProcessPayload(int64_t pos, const uint8_t* d, int32_t n, SPL::SkipInfo*, bool disc) override {
    payload_.Set(pos, d, n, disc, false);
    return true;
  }
  void Reset() override {}
  const SPL::BaseEvent& GetPayloadEvent() const { return payload_; }

 private:
  SPL::BaseEvent payload_;
};

TEST(SplTemplate, PesPayloadFeedsTheCodecProcessor) {
  // MPEG audio frames spread over packets and continuations reach the codec with their positions.
  const Bytes frames = Mp2Frames(6);  // 6 x 192 bytes
  using Tmpl = SPL::BaseStreamTemplate<SPL_AES::AESProcessorInPlace, MockPES>;
  SPL::StreamKey key{0, 0xC0, 0, 0, 0};
  Tmpl t(key, nullptr);
  EXPECT_EQ(t.GetElementaryStream()->GetKey(), key);
  Positions rec;
  t.GetProcessor()->GetStream().AddListener(&rec);
  // Packet 1: header + 500 payload bytes at stream position 1000; then a continuation of 652 bytes.
  Bytes pkt(9, 0xEE);
  // 500 bytes are two whole frames and 116 bytes of the third, so that frame is completed only by
  // the continuation.
  pkt.insert(pkt.end(), frames.begin(), frames.begin() + 500);
  SPL::BaseEvent ev;
  ev.Set(1000, pkt.data(), static_cast<int32_t>(pkt.size()), false, false);
  SPL::SkipInfo skip;
  EXPECT_TRUE(t.OnPESPacket(&ev, &skip));
  // The position continues where the packet ended, 1000 + 9 + 500 = 1509, and 500 + 652 = 1152
  // bytes make up all six frames.
  EXPECT_TRUE(t.ProcessPayload(1509, frames.data() + 500, 652, &skip, false));
  // Frames start at 1009 and follow every 192 bytes. The third, at 1393, begins in the packet and
  // ends in the continuation.
  EXPECT_EQ(rec.pos, (std::vector<int64_t>{1009, 1201, 1393, 1585, 1777, 1969}));
  t.GetProcessor()->GetStream().RemoveListener(&rec);

  // A payload offset passes over a fixed sub-stream header.
  using Tmpl4 = SPL::BaseStreamTemplate<SPL_AES::AESProcessorInPlace, MockPES>;
  Tmpl4 t4(key, nullptr, 4);
  Positions rec4;
  t4.GetProcessor()->GetStream().AddListener(&rec4);
  Bytes pkt4(9 + 4, 0xFF);  // the sub-stream header looks like a sync word on purpose
  pkt4.insert(pkt4.end(), frames.begin(), frames.end());
  ev.Set(0, pkt4.data(), static_cast<int32_t>(pkt4.size()), false, false);
  t4.OnPESPacket(&ev, &skip);
  // Must stop the test here, because front() on an empty vector is undefined.
  ASSERT_FALSE(rec4.pos.empty());
  // 9 header bytes plus the offset of 4: the 0xFF bytes before that were not taken for a frame.
  EXPECT_EQ(rec4.pos.front(), 13);
  t4.GetProcessor()->GetStream().RemoveListener(&rec4);

  // The LPCM stream is its own processor.
  SPL::BaseStreamTemplate<SPL_LPCM::LPCMStream, MockPES> lpcm(key, nullptr);
  EXPECT_EQ(lpcm.GetElementaryStream(), lpcm.GetProcessor());
}

}  // namespace
