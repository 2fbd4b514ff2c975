// KLV coding of MXF files: universal labels, BER lengths, KLV headers and big-endian fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mxf {

using UL = std::array<uint8_t, 16>;
using UUID = std::array<uint8_t, 16>;
using UMID = std::array<uint8_t, 32>;

struct Rational {
  int32_t num = 0;
  int32_t den = 0;
};

// Longest BER length field we accept: 0x88 followed by eight bytes.
constexpr size_t kMaxBerBytes = 9;
// Every SMPTE label starts with these four bytes.
constexpr uint8_t kUlPrefix[4] = {0x06, 0x0E, 0x2B, 0x34};

// Decodes a BER length. Returns the bytes used, 0 when more bytes are needed, -1 when the form is
// invalid (indefinite length 0x80 or more than eight length bytes).
int DecodeBerLength(const uint8_t* p, size_t n, uint64_t* length);
// Encodes a length in `size` bytes (0: the shortest form). Returns the bytes written (at most 9),
// 0 when the length does not fit that size.
size_t EncodeBerLength(uint64_t length, uint8_t* out, size_t size = 0);

struct KlvHeader {
  UL key{};
  uint64_t length = 0;
  uint32_t header_size = 0;  // key and length field
};

enum class KlvParse { kOk, kNeedMore, kInvalid };
// Reads a key and its length; kInvalid when the key is not a SMPTE label or the length is malformed.
KlvParse ParseKlvHeader(const uint8_t* p, size_t n, KlvHeader* h);
// Appends a key, a length (in `ber_size` bytes, 0: shortest) and the value.
void AppendKlv(std::vector<uint8_t>& out, const UL& key, const uint8_t* value, size_t n, size_t ber_size = 4);

// Label comparison over the first `n` bytes, ignoring the version byte (byte 7).
bool UlMatch(const uint8_t* key, const uint8_t* pattern, size_t n = 16);
inline bool UlMatch(const UL& key, const UL& pattern, size_t n = 16) {
  return UlMatch(key.data(), pattern.data(), n);
}
bool IsSmpteKey(const uint8_t* key);
std::string ToHex(const uint8_t* p, size_t n);

inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t ReadU64(const uint8_t* p) { return static_cast<uint64_t>(ReadU32(p)) << 32 | ReadU32(p + 4); }
inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void WriteU64(uint8_t* p, uint64_t v) {
  WriteU32(p, static_cast<uint32_t>(v >> 32));
  WriteU32(p + 4, static_cast<uint32_t>(v));
}

// Appends big-endian fields to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  template <size_t N>
  void Bytes(const std::array<uint8_t, N>& a) {
    Bytes(a.data(), N);
  }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  size_t Size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace mxf
