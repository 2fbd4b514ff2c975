// One MXF file as the engine sees it: its partitions, header metadata, index segments and the
// picture and sound tracks of its packages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "byte_source.h"
#include "mxf_common/index_table.h"
#include "mxf_common/klv.h"
#include "mxf_common/partition.h"

namespace mxfdemux {

// Limits that keep a damaged file from making the engine allocate or loop without end.
constexpr uint64_t kMaxMetadataBytes = 64ull << 20;
constexpr uint64_t kMaxIndexBytes = 64ull << 20;
constexpr size_t kMaxPartitions = 1 << 20;

struct PartitionInfo {
  int64_t position = 0;  // of the partition pack's key
  mxf::PartitionPack pack;
  int64_t metadata_start = 0;  // after the pack and the fill that follows it
  int64_t essence_start = -1;  // where the body's bytes of this partition begin, when it has a body
};

struct MetadataSet {
  uint8_t type = 0;  // byte 14 of the key
  std::map<uint16_t, std::vector<uint8_t>> items;

  const std::vector<uint8_t>* Item(uint16_t tag) const;
  bool U8(uint16_t tag, uint8_t* v) const;
  bool U16(uint16_t tag, uint16_t* v) const;
  bool U32(uint16_t tag, uint32_t* v) const;
  bool I64(uint16_t tag, int64_t* v) const;
  bool Rational(uint16_t tag, mxf::Rational* v) const;
  bool Label(uint16_t tag, mxf::UL* v) const;
  bool Umid(uint16_t tag, mxf::UMID* v) const;
  bool Uuid(uint16_t tag, mxf::UUID* v) const;
  std::vector<mxf::UUID> Refs(uint16_t tag) const;
};

enum class TrackKind { kOther, kPicture, kSound };

// A picture or sound track of a source (file) package.
struct PackageTrack {
  uint32_t track_id = 0;
  uint32_t track_number = 0;
  TrackKind kind = TrackKind::kOther;
  mxf::Rational edit_rate;
  int64_t duration = -1;
  const MetadataSet* descriptor = nullptr;  // the track's own descriptor (inside a multiple one)
};

struct SourcePackage {
  mxf::UMID uid{};
  uint32_t body_sid = 0;  // nonzero when this file holds the package's essence
  uint32_t index_sid = 0;
  const MetadataSet* descriptor = nullptr;  // as referenced by the package
  std::vector<PackageTrack> tracks;
};

// A picture or sound track of the material package and the essence it plays.
struct MaterialTrack {
  uint32_t track_id = 0;
  TrackKind kind = TrackKind::kOther;
  mxf::Rational edit_rate;
  int64_t duration = -1;
  mxf::UMID source_package{};
  uint32_t source_track_id = 0;
};

class MxfFile {
 public:
  // Reads the partitions, the header metadata and the index segments. False with a reason.
  bool Parse(ByteSource* src, std::string* error);

  ByteSource* source() const { return src_; }
  int64_t length() const { return length_; }
  int64_t run_in() const { return run_in_; }
  const std::vector<PartitionInfo>& partitions() const { return partitions_; }
  const std::vector<mxf::IndexSegment>& segments() const { return segments_; }
  const std::vector<SourcePackage>& packages() const { return packages_; }
  const std::vector<MaterialTrack>& material_tracks() const { return material_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  const SourcePackage* FindPackage(const mxf::UMID& uid) const;

  // Absolute position of a body's stream offset, or -1 when no partition known here holds it.
  int64_t EssencePosition(uint32_t body_sid, uint64_t stream_offset) const;
  // Position of the first byte of a body (its first partition's essence), or -1.
  int64_t BodyStart(uint32_t body_sid) const;

 private:
  bool FindHeader(std::string* error);
  bool ReadPartitionAt(int64_t pos, PartitionInfo* out);
  void FindPartitions();
  void ReadIndexSegments(const PartitionInfo& p);
  bool ReadMetadata(std::string* error);
  void BuildModel();
  void Warn(const std::string& text) { warnings_.push_back(text); }

  ByteSource* src_ = nullptr;
  int64_t length_ = 0;
  int64_t run_in_ = 0;
  std::vector<PartitionInfo> partitions_;
  std::map<mxf::UUID, MetadataSet> sets_;
  std::vector<mxf::IndexSegment> segments_;
  std::vector<SourcePackage> packages_;
  std::vector<MaterialTrack> material_;
  std::vector<std::string> warnings_;
};

}  // namespace mxfdemux
