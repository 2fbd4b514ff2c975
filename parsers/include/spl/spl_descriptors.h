// Descriptors of MPEG-2 systems tables (ISO/IEC 13818-1 clause 2.6), kept whole as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spl/spl_buffers.h"

namespace SPL {

class TSDescriptorBase {
 public:
  TSDescriptorBase() = default;
  // Keeps a copy of the n bytes (tag, length, body) and classifies them.
  TSDescriptorBase(const uint8_t* data, int32_t n);
  virtual ~TSDescriptorBase() = default;
  TSDescriptorBase(const TSDescriptorBase&) = default;
  TSDescriptorBase& operator=(const TSDescriptorBase&) = default;

  uint8_t GetTag() const { return bytes_.empty() ? tag_ : bytes_[0]; }
  uint8_t GetLength() const { return bytes_.size() >= 2 ? bytes_[1] : 0; }
  int32_t GetSize() const { return static_cast<int32_t>(bytes_.size()); }
  int32_t GetClassification() const { return classification_; }
  const uint8_t* GetBytes() const { return bytes_.data(); }
  virtual void Write(BitstreamWriter& w) const;

 private:
  std::vector<uint8_t> bytes_;
  uint8_t tag_ = 0;
  int32_t classification_ = 0;
};

class TSDescriptorsList {
 public:
  virtual ~TSDescriptorsList() = default;
  void Add(const TSDescriptorBase& d) { list_.push_back(d); }
  void Append(const TSDescriptorsList& o) { list_.insert(list_.end(), o.list_.begin(), o.list_.end()); }
  void Clear() { list_.clear(); }
  int32_t GetTotalSize() const;
  void Write(BitstreamWriter& w) const;
  bool Contains(uint8_t tag) const;
  bool FindFirst(uint8_t tag, TSDescriptorBase* out) const;
  int32_t GetFirstClassification() const;
  size_t Count() const { return list_.size(); }
  bool Empty() const { return list_.empty(); }
  const TSDescriptorBase& operator[](size_t i) const { return list_[i]; }

  // Splits n bytes into descriptors (2 + length each). Returns false when the last one would run
  // past n; it is then not kept (a truncated descriptor is never read beyond the bytes given).
  bool SetDescriptorBytes(const uint8_t* data, int32_t n);

 private:
  std::vector<TSDescriptorBase> list_;
};

}  // namespace SPL
