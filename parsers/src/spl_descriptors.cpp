/*
 * Splits a descriptor loop into tag, length and payload records, keeps the bytes of each one
 * unchanged and writes them back in list order. A record's tag, or for tag 0x05 its format
 * identifier, sets a classification number while the record is built, and the list hands out the
 * first one that is not 0.
 */
#include "spl/spl_descriptors.h"

#include <cstring>

namespace SPL {

TSDescriptorBase::TSDescriptorBase(const uint8_t* data, int32_t n) {
  if (!data || n <= 0) return;
  bytes_.assign(data, data + n);
  tag_ = bytes_[0];
  const uint8_t len = GetLength();
  switch (tag_) {
    case 0x05:  // registration_descriptor: format_identifier
      // The declared length can exceed the bytes at hand, so n must also cover the two header
      // bytes and four identifier bytes.
      if (len >= 4 && n >= 6) {
        const uint8_t* f = data + 2;
        if (!memcmp(f, "AC-3", 4))
          classification_ = 3;
        else if (!memcmp(f, "BSSD", 4))
          classification_ = 13;
        else if (!memcmp(f, "VC-1", 4))
          classification_ = 17;
      }
      break;
    case 0x1C:
      classification_ = 4;
      break;  // MPEG-4 audio
    case 0x59:
      classification_ = 14;
      break;    // DVB subtitling
    case 0x6A:  // AC-3
    case 0x7A:
      classification_ = 3;
      break;  // enhanced AC-3
    default:
      break;
  }
}

void TSDescriptorBase::Write(BitstreamWriter& w) const {
  if (!bytes_.empty()) w.PutBytes(bytes_.data(), GetSize());
}

int32_t TSDescriptorsList::GetTotalSize() const {
  int32_t n = 0;
  for (const auto& d : list_) n += d.GetSize();
  return n;
}

void TSDescriptorsList::Write(BitstreamWriter& w) const {
  for (const auto& d : list_) d.Write(w);
}

bool TSDescriptorsList::Contains(uint8_t tag) const {
  for (const auto& d : list_)
    if (d.GetTag() == tag) return true;
  return false;
}

bool TSDescriptorsList::FindFirst(uint8_t tag, TSDescriptorBase* out) const {
  if (!out) return false;
  for (const auto& d : list_)
    if (d.GetTag() == tag) {
      *out = d;
      return true;
    }
  return false;
}

int32_t TSDescriptorsList::GetFirstClassification() const {
  for (const auto& d : list_)
    if (d.GetClassification()) return d.GetClassification();
  return 0;
}

bool TSDescriptorsList::SetDescriptorBytes(const uint8_t* data, int32_t n) {
  int32_t i = 0;
  while (i + 2 <= n) {
    // The length byte excludes the two header bytes: 0A 04 takes up 6 bytes. Records read before a
    // truncated one stay in the list although the result is false.
    const int32_t sz = 2 + data[i + 1];
    if (i + sz > n) return false;
    list_.emplace_back(data + i, sz);
    i += sz;
  }
  return i == n;
}

}  // namespace SPL
