// Header metadata sets in local-tag coding: reading the items of a set, batches, and writing sets.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mxf_common/klv.h"

namespace mxf {

struct LocalItem {
  uint16_t tag = 0;
  const uint8_t* data = nullptr;
  uint16_t size = 0;
};

// Splits a set value into its items. False when an item runs past the end (the items before it
// are still reported).
bool ReadLocalItems(const uint8_t* value, size_t n, std::vector<LocalItem>* out);
// A batch or array: 4-byte count, 4-byte item size, items. False when it does not fit `n`.
bool ReadBatch(const uint8_t* p, size_t n, uint32_t* count, uint32_t* item_size);

// Builds one set value item by item and wraps it in its key.
class LocalSetWriter {
 public:
  void U8(uint16_t tag, uint8_t v);
  void U16(uint16_t tag, uint16_t v);
  void U32(uint16_t tag, uint32_t v);
  void U64(uint16_t tag, uint64_t v);
  void Bytes(uint16_t tag, const uint8_t* p, size_t n);
  template <size_t N>
  void Bytes(uint16_t tag, const std::array<uint8_t, N>& a) {
    Bytes(tag, a.data(), N);
  }
  void Rational(uint16_t tag, mxf::Rational r);
  // A batch of 16-byte items (strong references or labels).
  void Batch(uint16_t tag, const std::vector<UUID>& items);
  // The whole KLV (2-byte local lengths, 4-byte BER set length); empty when an item was longer
  // than a local length can say (65,535 bytes): callers split such data (index segments).
  std::vector<uint8_t> Finish(const UL& key) const;

 private:
  std::vector<uint8_t> value_;
  bool ok_ = true;
};

}  // namespace mxf
