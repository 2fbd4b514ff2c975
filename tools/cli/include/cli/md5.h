// MD5 (RFC 1321) of byte runs fed in pieces; the digest is printed as 32 lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

class Md5 {
 public:
  Md5() { Reset(); }
  void Reset();
  void Update(const uint8_t* data, size_t n);
  // Ends the message and returns the digest in hex; the object starts afresh afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t* p);
  uint32_t h_[4];
  uint8_t pending_[64];
  size_t pending_size_ = 0;
  uint64_t length_ = 0;
};

// The digests of many separate byte runs, the same as Md5 gives each: eight runs are hashed side by
// side in vector lanes, several times faster than one after another.
struct Md5Run {
  const uint8_t* data;
  size_t size;
};
std::vector<std::string> Md5HexDigests(const std::vector<Md5Run>& runs);

}  // namespace cli
