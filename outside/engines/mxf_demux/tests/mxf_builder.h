// Builds small MXF files from given essence units, for what ffmpeg cannot write: sound-only files
// and OP-Atom files whose material plays essence stored in other files. Header partition with the
// metadata, body partitions with frame-wrapped essence, a footer with a frame index, and the
// random index pack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mxf_common/klv.h"

namespace mxf_test {

struct EssenceTrack {
  bool picture = true;
  uint32_t track_id = 0;  // 0: its position + 1
  // Picture: generic container mapping, picture coding label bytes 8..15, size and layout.
  uint8_t mapping = 0x02;  // DV
  uint8_t mapping_b14 = 0x02, mapping_b15 = 0x01;
  std::vector<uint8_t> coding = {0x04, 0x01, 0x02, 0x02, 0x02, 0x01, 0x02, 0x00};
  uint32_t width = 720, height = 288;
  uint8_t frame_layout = 1;
  // Sound.
  uint32_t channels = 2, bits = 16, sample_rate = 48000;
  // One element per edit unit.
  std::vector<std::vector<uint8_t>> units;
};

// A material track that plays a package stored in another file.
struct ExternalTrack {
  mxf::UMID package{};
  uint32_t track_id = 1;
  bool picture = true;
  int64_t duration = 0;
};

struct FileSpec {
  mxf::Rational edit_rate{25, 1};
  mxf::UMID material_uid{};
  mxf::UMID package_uid{};
  std::vector<EssenceTrack> tracks;     // stored here, in one file package
  std::vector<ExternalTrack> external;  // played from elsewhere, after the stored ones
  bool operational_atom = false;
  size_t units_per_partition = 0;  // 0: one body partition
  bool index = true;
  bool footer = true;  // footer partition and random index pack
  // Index entries from this unit on name stream offsets far past the end of the file.
  size_t bogus_index_from = SIZE_MAX;
  // The elements of an edit unit in the reverse order of the tracks.
  bool reverse_elements = false;
};

// A fixed UMID whose last bytes tell packages apart.
mxf::UMID MakeUmid(uint8_t material, uint8_t number);
std::vector<uint8_t> BuildFile(const FileSpec& spec);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace mxf_test
