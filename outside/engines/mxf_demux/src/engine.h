// The engine behind the exported functions: the opened file and its external siblings, the tracks
// offered to the host, and readers that walk the essence and write units into bound streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "byte_source.h"
#include "mxf_demux/mxf_demux.h"
#include "mxf_file.h"

namespace mxfdemux {

// One file whose essence the engine reads: the opened file (0) or an external sibling.
struct Source {
  std::string path;
  std::unique_ptr<ByteSource> parse_bytes;   // used while parsing (the host's reader for file 0)
  std::unique_ptr<ByteSource> stream_bytes;  // the engine's own handle, used by readers
  MxfFile file;
};

// Where a unit's element lies, for seeking: the value the index names, the element's key, and
// the unit's number in its track.
struct UnitLocation {
  int64_t value = 0;
  int64_t element = 0;
  int64_t edit_unit = 0;
  // When the unit is cut from a clip-wrapped element: that element's value.
  int64_t clip_value = 0;
  int64_t clip_end = 0;
  // The element's key and length as read while the index was built (0: not read then), and where
  // the walk that found it started when only KLVs that are not essence lay between (-1 otherwise):
  // the reader takes them from here instead of reading them again.
  uint32_t header = 0;
  uint64_t value_size = 0;
  int64_t gap = -1;
};

struct Track {
  uint32_t index = 0;
  size_t source = 0;
  uint32_t track_id = 0;          // as the material names it
  uint32_t package_track_id = 0;  // in its file package
  uint32_t track_number = 0;
  uint32_t kind = MXF_KIND_UNKNOWN;
  uint32_t sub_kind = 0;
  bool picture = false;
  uint8_t frame_layout = 0;
  uint8_t frame_rate_code = 0;
  mxf::Rational edit_rate;
  int64_t duration = -1;
  uint32_t body_sid = 0;
  uint32_t index_sid = 0;
  MxfPictureDescriptor picture_desc{};
  MxfSoundDescriptor sound_desc{};
  std::vector<uint8_t> codec_data;
  std::vector<uint8_t> entries;                        // 11 bytes per unit, positions of unit values
  std::vector<UnitLocation> locations;                 // in unit order
  std::vector<std::pair<int64_t, uint32_t>> by_value;  // (value, unit) sorted, for seeking
  std::vector<int8_t> key_offsets;                     // key-frame offset per unit, from the index
  bool clip_wrapped = false;
  uint32_t clip_unit_bytes = 0;  // constant unit size inside a clip, 0 when it varies
  // Sound: units of one picture frame.
  double samples_per_unit = 0;
};

struct Binding {
  BufferStream* stream = nullptr;
  int64_t units = 0;  // units written since the last seek
  // The stream only counts the bytes (its host takes them from its own reads): none are read.
  bool counts_only = false;
};

// A reader's position in one source.
struct Cursor {
  int64_t pos = 0;
  bool at_end = false;
  int64_t units = 0;  // units delivered from this source, for interleaving sources
  // Inside a clip-wrapped element.
  bool in_clip = false;
  uint32_t clip_track = 0;
  int64_t clip_next = 0;
  int64_t clip_end = 0;
  int64_t clip_value = 0;
  int64_t clip_unit = 0;
  // The source's length when last asked; asked again only when a read would pass it.
  int64_t length = -1;
};

class Engine;

class Reader {
 public:
  explicit Reader(Engine* engine);
  int32_t Enable(uint32_t track, BufferStream* stream);
  int32_t Disable(uint32_t track);
  int32_t Seek(int64_t position);
  int32_t ReadNext();

 private:
  enum class Step { kUnit, kSkipped, kEnd, kError };
  Step ReadFrom(size_t source);
  // The track whose next unit's element, as read at open, starts at pos or after KLVs that are not
  // essence from pos on: its header in *h, its position in *element; null when there is none.
  Track* Known(size_t source, int64_t pos, mxf::KlvHeader* h, int64_t* element);
  Step NextClipUnit(size_t source);
  Step Deliver(size_t source, Track& t, int64_t value_pos, uint64_t value_size, int64_t element_pos,
               uint64_t element_size, uint32_t extra_flags);
  bool SourceActive(size_t source) const;
  void Restart();
  void SeekSourceToUnit(size_t source, int64_t edit_unit);
  bool Resync(size_t source, int64_t from);

  // Bytes at pos of one source for a KLV key and length: from the bytes read last where they hold
  // them (the small items of an edit unit and the key after a unit lie close together).
  bool Head(size_t source, int64_t pos, const uint8_t** p, size_t* got);
  void KeepHead(size_t source, int64_t pos, const uint8_t* p, size_t n);
  // The bytes from pos on that a counting stream of the source lends (*n of them), or null.
  const uint8_t* Lent(size_t source, int64_t pos, size_t* n);

  Engine* engine_;
  std::vector<Binding> bindings_;
  std::vector<Cursor> cursors_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> head_;
  int64_t head_pos_ = 0;
  size_t head_len_ = 0;
  size_t head_source_ = SIZE_MAX;
  // The bytes a stream lent during the current ReadNext (null outside it).
  const uint8_t* lent_ = nullptr;
  int64_t lent_pos_ = 0;
  size_t lent_len_ = 0;
  size_t lent_source_ = SIZE_MAX;
};

class Engine {
 public:
  explicit Engine(void* host, const MxfDemuxOpenSettings& settings);
  int32_t Open(const char* path);
  void Close();
  int32_t FileInfo(MxfFileInfo* info);
  int32_t TrackFormat(MxfTrackFormat* f, uint32_t track);
  int32_t TrackInfo(MxfTrackInfo* info, uint32_t track);

  // Records an error text (kept for mxfInDemuxGetLastError and told to the host); returns -1.
  int32_t Fail(const std::string& text);
  // Tells the host something worth knowing that is not an error.
  void Note(const std::string& text);
  const std::string& last_error() const { return last_error_; }

  std::vector<std::unique_ptr<Source>>& sources() { return sources_; }
  std::vector<Track>& tracks() { return tracks_; }
  bool opened() const { return opened_; }
  const std::string& name() const { return name_; }

 private:
  bool AddTrack(size_t source, const SourcePackage& pkg, const PackageTrack& pt, const MaterialTrack* m,
                bool external);
  // Where the walks of the index of the tracks built so far ended in each edit unit: a later track
  // of the same index starts there instead of reading the same keys again.
  struct IndexWalks {
    size_t source = SIZE_MAX;
    uint32_t index_sid = 0, body_sid = 0;
    std::vector<uint32_t> numbers;  // the walked tracks' numbers, none 0
    std::vector<int64_t> start;     // per edit unit: its essence position
    // Per edit unit: the end of the last element found, -1 when a later track must walk from the
    // start; before it lie only KLVs that are not essence elements and the walked tracks' elements.
    std::vector<int64_t> resume;
    std::vector<uint8_t> passed;  // KLVs passed up to `resume`
  };
  void BuildIndex(Track& t, IndexWalks* walks, BatchReader* batch);
  void Describe(Track& t, const PackageTrack& pt);
  const SourcePackage* FindExternal(const mxf::UMID& uid, size_t* source);

  void* host_;
  MxfDemuxOpenSettings settings_;
  bool opened_ = false;
  std::string name_;
  std::string last_error_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<Track> tracks_;
  int64_t duration_ = 0;
  mxf::Rational edit_rate_;
  bool siblings_scanned_ = false;
};

// Engine limits.
constexpr uint64_t kMaxUnitBytes = 256ull << 20;

// The bytes FindElement reads at a time where it looks for an element's key.
constexpr size_t kKeyWindow = 1024;

// `head`, when given, holds the head_len bytes at `from` (read as ByteSource::Read reads kKeyWindow
// of them), so the search starts without a read of its own.
bool FindElement(ByteSource* bytes, int64_t from, int64_t length, const Track& t, int64_t* element,
                 uint32_t* header, uint64_t* value_size, int steps = 0, int* passed = nullptr,
                 bool* clean = nullptr, const uint8_t* head = nullptr, size_t head_len = 0);
const char* LastErrorOfProcess();

}  // namespace mxfdemux
