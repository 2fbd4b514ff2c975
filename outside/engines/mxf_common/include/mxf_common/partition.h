// Partition packs, the random index pack and the primer pack.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "mxf_common/klv.h"

namespace mxf {

struct PartitionPack {
  uint8_t kind = 0;    // PartitionKind
  uint8_t status = 0;  // 1 open incomplete, 2 closed incomplete, 3 open complete, 4 closed complete
  uint16_t major_version = 1;
  uint16_t minor_version = 3;
  uint32_t kag_size = 1;
  uint64_t this_partition = 0;
  uint64_t previous_partition = 0;
  uint64_t footer_partition = 0;
  uint64_t header_byte_count = 0;
  uint64_t index_byte_count = 0;
  uint32_t index_sid = 0;
  uint64_t body_offset = 0;
  uint32_t body_sid = 0;
  UL operational_pattern{};
  std::vector<UL> essence_containers;
};

bool IsPartitionPackKey(const uint8_t* key);
// Parses a partition pack value; false when it is shorter than its fixed part or its batch is malformed.
bool ParsePartitionPack(const uint8_t* key, const uint8_t* value, size_t n, PartitionPack* out);
// The whole KLV of a partition pack (4-byte BER length).
std::vector<uint8_t> BuildPartitionPack(const PartitionPack& p);

struct RipEntry {
  uint32_t body_sid = 0;
  uint64_t offset = 0;
};
// Parses a random index pack value (entries and the trailing overall length).
bool ParseRandomIndexPack(const uint8_t* value, size_t n, std::vector<RipEntry>* out);
// The whole KLV of a random index pack, ending with its own overall length.
std::vector<uint8_t> BuildRandomIndexPack(const std::vector<RipEntry>& entries);

using Primer = std::map<uint16_t, UL>;
bool ParsePrimerPack(const uint8_t* value, size_t n, Primer* out);
std::vector<uint8_t> BuildPrimerPack(const Primer& primer);

// A fill item that makes `from + size` reach the next multiple of `kag` (at least 20 bytes, so it
// may reach the multiple after it). Empty when `from` is already aligned or kag <= 1.
std::vector<uint8_t> BuildFill(uint64_t from, uint32_t kag);

}  // namespace mxf
