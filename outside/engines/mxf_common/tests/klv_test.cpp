// BER lengths, KLV headers, partition packs, the random index pack, primer and index segments:
// what the writers produce reads back, and malformed input is refused rather than over-read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mxf_common/index_table.h"
#include "mxf_common/klv.h"
#include "mxf_common/labels.h"
#include "mxf_common/local_set.h"
#include "mxf_common/partition.h"

namespace {

// Size 0 asks for the shortest form, other sizes are exact. The cases sit on the edges: 0x7F is
// the last one-byte length, 0x80 becomes 81 80, and 5 in four bytes is padded to 83 00 00 05.
TEST(Ber, ShortAndLongFormsRoundTrip) {
  struct Case {
    uint64_t length;
    size_t size;
    size_t expect_bytes;
  } cases[] = {{0, 0, 1}, {0x7F, 0, 1},     {0x80, 0, 2},       {0x1234, 0, 3},
               {5, 4, 4}, {0x123456, 4, 4}, {1ull << 62, 0, 9}, {1ull << 62, 9, 9}};
  for (const Case& c : cases) {
    uint8_t b[9];
    ASSERT_EQ(mxf::EncodeBerLength(c.length, b, c.size), c.expect_bytes) << c.length;
    // Decoding must consume exactly the bytes that were written, or a parser would start the value
    // at the wrong place.
    uint64_t back = 0;
    EXPECT_EQ(mxf::DecodeBerLength(b, c.expect_bytes, &back), static_cast<int>(c.expect_bytes));
    EXPECT_EQ(back, c.length);
    // One byte short asks for more.
    if (c.expect_bytes > 1) {
      EXPECT_EQ(mxf::DecodeBerLength(b, c.expect_bytes - 1, &back), 0);
    }
  }
  // Four bytes leave three for the number, and 0x1000000 needs four. The encoder refuses before
  // writing anything, so the two-byte buffer is enough.
  uint8_t too_big[2];
  EXPECT_EQ(mxf::EncodeBerLength(0x1000000, too_big, 4), 0u);
}

TEST(Ber, MalformedFormsAreRefused) {
  uint64_t v = 0;
  // 0x80 announces zero length bytes, the indefinite form. It must give -1 and not 0, or a reader
  // would keep waiting for more input.
  const uint8_t indefinite[] = {0x80};
  // All nine announced bytes are present, so the refusal comes from the count and not from a short
  // buffer.
  const uint8_t nine_bytes[] = {0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(mxf::DecodeBerLength(indefinite, 1, &v), -1);
  EXPECT_EQ(mxf::DecodeBerLength(nine_bytes, sizeof(nine_bytes), &v), -1);
}

TEST(Klv, HeaderNeedsAKeyAndACompleteLength) {
  std::vector<uint8_t> klv;
  const uint8_t value[3] = {1, 2, 3};
  // The default four-byte length makes the header 16 + 4 = 20 bytes, although 3 would fit in a
  // single byte.
  mxf::AppendKlv(klv, mxf::kFillKey, value, 3);
  mxf::KlvHeader h;
  ASSERT_EQ(mxf::ParseKlvHeader(klv.data(), klv.size(), &h), mxf::KlvParse::kOk);
  EXPECT_EQ(h.length, 3u);
  EXPECT_EQ(h.header_size, 20u);
  // 18 bytes hold the key and only two of the four length bytes, so the header is incomplete but
  // not wrong.
  EXPECT_EQ(mxf::ParseKlvHeader(klv.data(), 18, &h), mxf::KlvParse::kNeedMore);
  // Breaks the first byte of the label prefix while the length stays valid.
  klv[0] = 0x07;
  EXPECT_EQ(mxf::ParseKlvHeader(klv.data(), klv.size(), &h), mxf::KlvParse::kInvalid);
}

TEST(Klv, LabelsMatchWithoutTheirVersionByte) {
  mxf::UL a = mxf::kFillKey, b = mxf::kFillKey;
  // kFillKey has 2 in byte 7, so the labels now differ in the version alone.
  b[7] = 0x01;
  EXPECT_TRUE(mxf::UlMatch(a, b));
  b[12] = 0x02;
  EXPECT_FALSE(mxf::UlMatch(a, b));
  // Comparing 12 bytes covers indexes 0 to 11 and leaves out the changed byte 12.
  EXPECT_TRUE(mxf::UlMatch(a, b, 12));
}

TEST(Partition, PackRoundTripsWithItsContainers) {
  mxf::PartitionPack p;
  p.kind = mxf::kBodyPartition;
  p.status = 4;
  p.kag_size = 512;
  // This position and several values below need more than 32 bits, so a field written or read at
  // half width would show up.
  p.this_partition = 123456789012ull;
  p.previous_partition = 4096;
  p.footer_partition = 99999999999ull;
  p.header_byte_count = 7;
  p.index_byte_count = 8;
  p.index_sid = 2;
  p.body_offset = 1ull << 40;
  p.body_sid = 1;
  p.essence_containers = {mxf::ContainerLabel(mxf::kMapMpegEs, 0x60, 0x01), mxf::ContainerLabel(6, 1, 0)};
  std::vector<uint8_t> klv = mxf::BuildPartitionPack(p);
  mxf::KlvHeader h;
  ASSERT_EQ(mxf::ParseKlvHeader(klv.data(), klv.size(), &h), mxf::KlvParse::kOk);
  // The key read back carries the kind and status that the builder patched in, and the parser
  // takes both from there.
  ASSERT_TRUE(mxf::IsPartitionPackKey(h.key.data()));
  mxf::PartitionPack q;
  ASSERT_TRUE(mxf::ParsePartitionPack(h.key.data(), klv.data() + h.header_size, h.length, &q));
  EXPECT_EQ(q.kind, mxf::kBodyPartition);
  EXPECT_EQ(q.status, 4);
  EXPECT_EQ(q.this_partition, p.this_partition);
  EXPECT_EQ(q.footer_partition, p.footer_partition);
  EXPECT_EQ(q.body_offset, p.body_offset);
  EXPECT_EQ(q.body_sid, 1u);
  EXPECT_EQ(q.index_sid, 2u);
  ASSERT_EQ(q.essence_containers.size(), 2u);
  EXPECT_EQ(q.essence_containers[1], p.essence_containers[1]);
  // A pack cut inside its fixed part or its batch is refused.
  EXPECT_FALSE(mxf::ParsePartitionPack(h.key.data(), klv.data() + h.header_size, 87, &q));
  // At 119 bytes the batch has 31 bytes for two 16-byte labels, so ReadBatch refuses it.
  EXPECT_FALSE(mxf::ParsePartitionPack(h.key.data(), klv.data() + h.header_size, h.length - 1, &q));
}

TEST(Partition, RandomIndexPackEndsWithItsLength) {
  std::vector<mxf::RipEntry> in = {{0, 0}, {1, 6144}, {0, 376832}};
  std::vector<uint8_t> klv = mxf::BuildRandomIndexPack(in);
  // Three entries give 16 + 4 + 36 + 4 = 60 bytes. Because the pack ends with this number, a
  // reader can find its start from the end of the file.
  EXPECT_EQ(mxf::ReadU32(klv.data() + klv.size() - 4), klv.size());
  mxf::KlvHeader h;
  ASSERT_EQ(mxf::ParseKlvHeader(klv.data(), klv.size(), &h), mxf::KlvParse::kOk);
  std::vector<mxf::RipEntry> out;
  ASSERT_TRUE(mxf::ParseRandomIndexPack(klv.data() + h.header_size, h.length, &out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].body_sid, 1u);
  EXPECT_EQ(out[2].offset, 376832u);
  // 39 bytes less the trailer leave 35, which is not a multiple of 12.
  EXPECT_FALSE(mxf::ParseRandomIndexPack(klv.data() + h.header_size, h.length - 1, &out));
}

TEST(Partition, FillReachesTheNextGridLine) {
  // The starts cover a wide gap (511 bytes from 1), gaps too small for a fill header (12 from 500,
  // 19 from 493, 1 from 511), and 24 from 1000, which just has room for one.
  for (uint64_t from : {1ull, 500ull, 493ull, 511ull, 1000ull}) {
    std::vector<uint8_t> f = mxf::BuildFill(from, 512);
    EXPECT_EQ((from + f.size()) % 512, 0u) << from;
    EXPECT_GE(f.size(), 20u);
  }
  // An aligned position needs no fill, and a grid of 1 aligns everything.
  EXPECT_TRUE(mxf::BuildFill(1024, 512).empty());
  EXPECT_TRUE(mxf::BuildFill(5, 1).empty());
}

TEST(LocalSet, ItemsAndBatchesAreBoundsChecked) {
  mxf::LocalSetWriter w;
  w.U32(mxf::kTagTrackId, 7);
  // UUID{1} sets the first byte and zeroes the rest, which is enough to make two distinct
  // references.
  w.Batch(mxf::kTagTracks, {mxf::UUID{1}, mxf::UUID{2}});
  std::vector<uint8_t> klv = w.Finish(mxf::kLocalSetKey);
  mxf::KlvHeader h;
  ASSERT_EQ(mxf::ParseKlvHeader(klv.data(), klv.size(), &h), mxf::KlvParse::kOk);
  std::vector<mxf::LocalItem> items;
  // The items point into klv, so the vector has to stay alive and unchanged while they are used.
  ASSERT_TRUE(mxf::ReadLocalItems(klv.data() + h.header_size, h.length, &items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(mxf::ReadU32(items[0].data), 7u);
  uint32_t count = 0, size = 0;
  ASSERT_TRUE(mxf::ReadBatch(items[1].data, items[1].size, &count, &size));
  EXPECT_EQ(count, 2u);
  // The batch item is 8 + 32 = 40 bytes. One byte less leaves 31 for two 16-byte references.
  EXPECT_FALSE(mxf::ReadBatch(items[1].data, items[1].size - 1, &count, &size));
  // The last item cut short: the first is still reported, the set is flagged.
  EXPECT_FALSE(mxf::ReadLocalItems(klv.data() + h.header_size, h.length - 1, &items));
  EXPECT_EQ(items.size(), 1u);
  // An item longer than a local length can hold makes the set unwritable.
  mxf::LocalSetWriter big;
  std::vector<uint8_t> blob(70000);
  big.Bytes(0x3F0A, blob.data(), blob.size());
  // 70,000 bytes exceed the 16-bit item size, so the writer gives up the set instead of storing a
  // wrong size.
  EXPECT_TRUE(big.Finish(mxf::kIndexSegmentKey).empty());
}

TEST(IndexTable, SegmentWithSlicesRoundTrips) {
  mxf::IndexSegment s;
  s.edit_rate = {25, 1};
  s.duration = 3;
  s.index_sid = 2;
  s.body_sid = 1;
  // One slice makes each entry 11 + 4 = 15 bytes, and each entry below supplies exactly one slice
  // offset.
  s.slice_count = 1;
  s.deltas = {{0, 0, 0}, {-1, 0, 512}, {0, 1, 0}};
  // The negative offsets check that signed bytes survive the trip through unsigned ones: -1 is
  // stored as 0xFF and -2 as 0xFE.
  s.entries = {{0, 0, 0xC0, 0, {12288}}, {1, -1, 0x22, 16384, {6656}}, {-1, -2, 0x33, 27136, {1536}}};
  std::vector<uint8_t> klv = mxf::BuildIndexSegment(s);
  mxf::KlvHeader h;
  ASSERT_EQ(mxf::ParseKlvHeader(klv.data(), klv.size(), &h), mxf::KlvParse::kOk);
  mxf::IndexSegment t;
  std::string error;
  // error is streamed into the failure message, so a refused segment tells which array did not
  // fit.
  ASSERT_TRUE(mxf::ParseIndexSegment(klv.data() + h.header_size, h.length, &t, &error)) << error;
  EXPECT_EQ(t.edit_rate.num, 25);
  EXPECT_EQ(t.body_sid, 1u);
  ASSERT_EQ(t.deltas.size(), 3u);
  EXPECT_EQ(t.deltas[1].pos_table_index, -1);
  EXPECT_EQ(t.deltas[1].element_delta, 512u);
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.entries[2].temporal_offset, -1);
  EXPECT_EQ(t.entries[2].key_frame_offset, -2);
  EXPECT_EQ(t.entries[1].stream_offset, 16384u);
  EXPECT_EQ(t.entries[1].slice_offsets.at(0), 6656u);
}

TEST(IndexTable, EntryArrayLongerThanItsItemIsRefused) {
  mxf::IndexSegment s;
  // Without slices an entry is 11 bytes, so the array item holds 8 + 2 * 11 = 30 bytes.
  s.entries = {{0, 0, 0x80, 0, {}}, {0, 0, 0x80, 100, {}}};
  std::vector<uint8_t> klv = mxf::BuildIndexSegment(s);
  mxf::KlvHeader h;
  ASSERT_EQ(mxf::ParseKlvHeader(klv.data(), klv.size(), &h), mxf::KlvParse::kOk);
  // Claim a third entry in the array's count.
  const uint8_t count_two[] = {0, 0, 0, 2, 0, 0, 0, 11};
  // The array head, count 2 and item size 11, serves as the search pattern, so the test does not
  // depend on where the item lies in the set.
  auto it = std::search(klv.begin(), klv.end(), count_two, count_two + 8);
  ASSERT_NE(it, klv.end());
  // Changes the low byte of the big-endian count. Three entries would need 33 bytes where 22
  // follow the head, so parsing must stop before reading the third.
  it[3] = 3;
  mxf::IndexSegment t;
  std::string error;
  EXPECT_FALSE(mxf::ParseIndexSegment(klv.data() + h.header_size, h.length, &t, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
