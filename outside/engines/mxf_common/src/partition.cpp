/*
 * Serialises and parses the packs that describe a file's layout: partition packs, the random index
 * pack and the primer, plus the fill between them. The builders collect big-endian fields in a
 * value buffer and frame it with AppendKlv. The parsers take a value whose KLV header has already
 * been read, and ParsePartitionPack also needs the key, which carries kind and status. Field order
 * in each builder must stay in step with the offsets in its parser.
 */
#include "mxf_common/partition.h"

#include <cstring>

#include "mxf_common/labels.h"
#include "mxf_common/local_set.h"

namespace mxf {

namespace {
// 80 bytes of fields plus the 8-byte head of the container batch, which is present even when the
// batch is empty.
constexpr size_t kPartitionFixed = 88;
}

bool IsPartitionPackKey(const uint8_t* key) {
  // The first 13 bytes are common to other packs too, so byte 13 decides: 2 to 4 is a partition,
  // while the primer has 5 there. The status in byte 14 is not checked.
  return UlMatch(key, kPartitionPackKey.data(), 13) && key[13] >= kHeaderPartition &&
         key[13] <= kFooterPartition && key[15] == 0;
}

bool ParsePartitionPack(const uint8_t* key, const uint8_t* v, size_t n, PartitionPack* out) {
  if (n < kPartitionFixed) return false;
  PartitionPack p;
  p.kind = key[13];
  p.status = key[14];
  p.major_version = ReadU16(v);
  p.minor_version = ReadU16(v + 2);
  p.kag_size = ReadU32(v + 4);
  p.this_partition = ReadU64(v + 8);
  p.previous_partition = ReadU64(v + 16);
  p.footer_partition = ReadU64(v + 24);
  p.header_byte_count = ReadU64(v + 32);
  p.index_byte_count = ReadU64(v + 40);
  p.index_sid = ReadU32(v + 48);
  p.body_offset = ReadU64(v + 52);
  p.body_sid = ReadU32(v + 60);
  std::memcpy(p.operational_pattern.data(), v + 64, 16);
  uint32_t count = 0, size = 0;
  if (!ReadBatch(v + 80, n - 80, &count, &size)) return false;
  // Containers of another item size are left out, yet the pack is still accepted.
  if (size == 16) {
    for (uint32_t i = 0; i < count; ++i) {
      UL ul;
      std::memcpy(ul.data(), v + 88 + 16 * static_cast<size_t>(i), 16);
      p.essence_containers.push_back(ul);
    }
  }
  *out = std::move(p);
  return true;
}

std::vector<uint8_t> BuildPartitionPack(const PartitionPack& p) {
  std::vector<uint8_t> v;
  ByteWriter w(v);
  w.U16(p.major_version);
  w.U16(p.minor_version);
  w.U32(p.kag_size);
  w.U64(p.this_partition);
  w.U64(p.previous_partition);
  w.U64(p.footer_partition);
  w.U64(p.header_byte_count);
  w.U64(p.index_byte_count);
  w.U32(p.index_sid);
  w.U64(p.body_offset);
  w.U32(p.body_sid);
  w.Bytes(p.operational_pattern);
  w.U32(static_cast<uint32_t>(p.essence_containers.size()));
  w.U32(16);
  for (const UL& ul : p.essence_containers) w.Bytes(ul);
  UL key = kPartitionPackKey;
  key[13] = p.kind;
  key[14] = p.status;
  std::vector<uint8_t> out;
  AppendKlv(out, key, v.data(), v.size());
  return out;
}

bool ParseRandomIndexPack(const uint8_t* v, size_t n, std::vector<RipEntry>* out) {
  // The value is a run of 12-byte entries and a 4-byte trailer, so 40 bytes hold three entries.
  // The trailer's number is not compared with the real size.
  if (n < 4 || (n - 4) % 12 != 0) return false;
  out->clear();
  for (size_t i = 0; i + 12 <= n - 4; i += 12) out->push_back(RipEntry{ReadU32(v + i), ReadU64(v + i + 4)});
  return true;
}

std::vector<uint8_t> BuildRandomIndexPack(const std::vector<RipEntry>& entries) {
  std::vector<uint8_t> v;
  ByteWriter w(v);
  for (const RipEntry& e : entries) {
    w.U32(e.body_sid);
    w.U64(e.offset);
  }
  // The overall length counts the key, a 4-byte length field, the entries and itself.
  w.U32(static_cast<uint32_t>(16 + 4 + v.size() + 4));
  std::vector<uint8_t> out;
  AppendKlv(out, kRandomIndexPackKey, v.data(), v.size());
  return out;
}

bool ParsePrimerPack(const uint8_t* v, size_t n, Primer* out) {
  uint32_t count = 0, size = 0;
  // Each item is a 2-byte tag and a 16-byte label. If a tag is repeated, the later label replaces
  // the earlier one.
  if (!ReadBatch(v, n, &count, &size) || size != 18) return false;
  out->clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = v + 8 + 18 * static_cast<size_t>(i);
    UL ul;
    std::memcpy(ul.data(), e + 2, 16);
    (*out)[ReadU16(e)] = ul;
  }
  return true;
}

std::vector<uint8_t> BuildPrimerPack(const Primer& primer) {
  std::vector<uint8_t> v;
  ByteWriter w(v);
  w.U32(static_cast<uint32_t>(primer.size()));
  w.U32(18);
  for (const auto& [tag, ul] : primer) {
    w.U16(tag);
    w.Bytes(ul);
  }
  std::vector<uint8_t> out;
  AppendKlv(out, kPrimerPackKey, v.data(), v.size());
  return out;
}

// The fill's own header takes 20 bytes, a 16-byte key and a 4-byte length, so a smaller gap is
// widened by whole grid steps. From 500 with a grid of 512 the gap is 12, which becomes 524 and
// ends at 1024.
std::vector<uint8_t> BuildFill(uint64_t from, uint32_t kag) {
  if (kag <= 1 || from % kag == 0) return {};
  uint64_t gap = kag - from % kag;
  while (gap < 20) gap += kag;
  // A gap of exactly 20 leaves an empty value, so the item is just its header.
  std::vector<uint8_t> zeros(static_cast<size_t>(gap - 20), 0);
  std::vector<uint8_t> out;
  AppendKlv(out, kFillKey, zeros.data(), zeros.size());
  return out;
}

}  // namespace mxf
