// Index table segments: edit units to stream offsets, with reordering and key-frame offsets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mxf_common/klv.h"

namespace mxf {

struct DeltaEntry {
  int8_t pos_table_index = 0;
  uint8_t slice = 0;
  uint32_t element_delta = 0;
};

struct IndexEntry {
  int8_t temporal_offset = 0;
  int8_t key_frame_offset = 0;
  uint8_t flags = 0;
  uint64_t stream_offset = 0;
  std::vector<uint32_t> slice_offsets;
};

// Index entry flags.
enum : uint8_t { kIndexRandomAccess = 0x80, kIndexSequenceHeader = 0x40 };

struct IndexSegment {
  UUID instance_uid{};
  Rational edit_rate;
  int64_t start_position = 0;
  int64_t duration = 0;
  uint32_t edit_unit_byte_count = 0;  // nonzero: constant-size edit units, no entry array
  uint32_t index_sid = 0;
  uint32_t body_sid = 0;
  uint8_t slice_count = 0;
  uint8_t pos_table_count = 0;
  std::vector<DeltaEntry> deltas;
  std::vector<IndexEntry> entries;
};

// Parses a segment's value; false with a reason when an array does not fit the value.
bool ParseIndexSegment(const uint8_t* value, size_t n, IndexSegment* out, std::string* error);
// The whole KLV of a segment.
std::vector<uint8_t> BuildIndexSegment(const IndexSegment& s);

}  // namespace mxf
