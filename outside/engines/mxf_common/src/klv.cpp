/*
 * Encodes and decodes the key-length-value framing that the other writers and parsers build on.
 * ParseKlvHeader checks the label prefix and leaves the length to DecodeBerLength, while AppendKlv
 * writes key, length and value through EncodeBerLength. Running out of input is reported apart
 * from malformed input, so a caller can fetch more bytes and try again.
 */
#include "mxf_common/klv.h"

#include <cstring>

namespace mxf {

int DecodeBerLength(const uint8_t* p, size_t n, uint64_t* length) {
  if (n < 1) return 0;
  if (p[0] < 0x80) {
    *length = p[0];
    return 1;
  }
  // The low seven bits count the length bytes that follow. More than eight would not fit the
  // 64-bit result.
  const size_t count = p[0] & 0x7F;
  if (count == 0 || count > 8) return -1;
  if (n < 1 + count) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < count; ++i) v = v << 8 | p[1 + i];
  *length = v;
  return static_cast<int>(1 + count);
}

size_t EncodeBerLength(uint64_t length, uint8_t* out, size_t size) {
  if (size == 0) {
    if (length < 0x80) {
      out[0] = static_cast<uint8_t>(length);
      return 1;
    }
    // Counts the significant bytes: 0x1234 needs two, giving 82 12 34. The test against 8 comes
    // first because shifting a 64-bit value by 64 is undefined.
    size_t bytes = 1;
    while (bytes < 8 && (length >> (8 * bytes)) != 0) ++bytes;
    size = bytes + 1;
  }
  if (size == 1) {
    if (length >= 0x80) return 0;
    out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  const size_t bytes = size - 1;
  if (bytes > 8 || (bytes < 8 && (length >> (8 * bytes)) != 0)) return 0;
  out[0] = static_cast<uint8_t>(0x80 | bytes);
  for (size_t i = 0; i < bytes; ++i) out[1 + i] = static_cast<uint8_t>(length >> (8 * (bytes - 1 - i)));
  return size;
}

bool IsSmpteKey(const uint8_t* key) { return std::memcmp(key, kUlPrefix, 4) == 0; }

KlvParse ParseKlvHeader(const uint8_t* p, size_t n, KlvHeader* h) {
  // With four bytes at hand a wrong prefix is already final, so it is refused without waiting for
  // the full key.
  if (n < 16) return n >= 4 && !IsSmpteKey(p) ? KlvParse::kInvalid : KlvParse::kNeedMore;
  if (!IsSmpteKey(p)) return KlvParse::kInvalid;
  uint64_t length = 0;
  const int used = DecodeBerLength(p + 16, n - 16, &length);
  if (used < 0) return KlvParse::kInvalid;
  if (used == 0) return KlvParse::kNeedMore;
  std::memcpy(h->key.data(), p, 16);
  h->length = length;
  h->header_size = 16 + static_cast<uint32_t>(used);
  return KlvParse::kOk;
}

void AppendKlv(std::vector<uint8_t>& out, const UL& key, const uint8_t* value, size_t n, size_t ber_size) {
  out.insert(out.end(), key.begin(), key.end());
  uint8_t ber[kMaxBerBytes];
  size_t used = EncodeBerLength(n, ber, ber_size);
  // A value too long for the requested length field falls back to the shortest form, so the header
  // may be larger than ber_size suggests.
  if (used == 0) used = EncodeBerLength(n, ber, 0);
  out.insert(out.end(), ber, ber + used);
  if (n) out.insert(out.end(), value, value + n);
}

bool UlMatch(const uint8_t* key, const uint8_t* pattern, size_t n) {
  for (size_t i = 0; i < n && i < 16; ++i) {
    if (i == 7) continue;
    if (key[i] != pattern[i]) return false;
  }
  return true;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

void ByteWriter::U16(uint16_t v) {
  uint8_t b[2];
  WriteU16(b, v);
  Bytes(b, 2);
}
void ByteWriter::U32(uint32_t v) {
  uint8_t b[4];
  WriteU32(b, v);
  Bytes(b, 4);
}
void ByteWriter::U64(uint64_t v) {
  uint8_t b[8];
  WriteU64(b, v);
  Bytes(b, 8);
}

}  // namespace mxf
