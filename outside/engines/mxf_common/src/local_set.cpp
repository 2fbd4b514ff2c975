/*
 * Reads and writes sets of items that each carry a 2-byte tag and a 2-byte size. Reading yields
 * pointers into the caller's buffer, which must outlive the items. Writing appends to value_ and
 * records any oversized item in ok_, which Finish checks before it wraps the bytes in a KLV.
 */
#include "mxf_common/local_set.h"

namespace mxf {

bool ReadLocalItems(const uint8_t* v, size_t n, std::vector<LocalItem>* out) {
  out->clear();
  size_t p = 0;
  while (p + 4 <= n) {
    LocalItem item;
    item.tag = ReadU16(v + p);
    item.size = ReadU16(v + p + 2);
    if (p + 4 + item.size > n) return false;
    item.data = v + p + 4;
    out->push_back(item);
    p += 4 + item.size;
  }
  // One to three stray bytes after the last item also make the set fail.
  return p == n;
}

bool ReadBatch(const uint8_t* p, size_t n, uint32_t* count, uint32_t* item_size) {
  if (n < 8) return false;
  *count = ReadU32(p);
  *item_size = ReadU32(p + 4);
  // The product is taken in 64 bits, since two large 32-bit factors would wrap and pass the check.
  return static_cast<uint64_t>(*count) * *item_size <= n - 8;
}

namespace {
void Header(std::vector<uint8_t>& v, uint16_t tag, size_t size, bool* ok) {
  // An oversized item is still appended with a truncated size, but the flag is never reset, so
  // Finish discards the whole set.
  if (size > 0xFFFF) *ok = false;
  ByteWriter w(v);
  w.U16(tag);
  w.U16(static_cast<uint16_t>(size));
}
}  // namespace

void LocalSetWriter::U8(uint16_t tag, uint8_t x) {
  Header(value_, tag, 1, &ok_);
  value_.push_back(x);
}
void LocalSetWriter::U16(uint16_t tag, uint16_t x) {
  Header(value_, tag, 2, &ok_);
  ByteWriter(value_).U16(x);
}
void LocalSetWriter::U32(uint16_t tag, uint32_t x) {
  Header(value_, tag, 4, &ok_);
  ByteWriter(value_).U32(x);
}
void LocalSetWriter::U64(uint16_t tag, uint64_t x) {
  Header(value_, tag, 8, &ok_);
  ByteWriter(value_).U64(x);
}
void LocalSetWriter::Bytes(uint16_t tag, const uint8_t* p, size_t n) {
  Header(value_, tag, n, &ok_);
  value_.insert(value_.end(), p, p + n);
}
void LocalSetWriter::Rational(uint16_t tag, mxf::Rational r) {
  Header(value_, tag, 8, &ok_);
  ByteWriter w(value_);
  w.U32(static_cast<uint32_t>(r.num));
  w.U32(static_cast<uint32_t>(r.den));
}
void LocalSetWriter::Batch(uint16_t tag, const std::vector<UUID>& items) {
  Header(value_, tag, 8 + 16 * items.size(), &ok_);
  ByteWriter w(value_);
  w.U32(static_cast<uint32_t>(items.size()));
  w.U32(16);
  for (const UUID& u : items) w.Bytes(u);
}

std::vector<uint8_t> LocalSetWriter::Finish(const UL& key) const {
  std::vector<uint8_t> out;
  if (!ok_) return out;
  AppendKlv(out, key, value_.data(), value_.size());
  return out;
}

}  // namespace mxf
