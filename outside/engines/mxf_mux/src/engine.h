// The MXF multiplexer engine: inputs announce units through their pipes' control slot; once every
// input has said what it carries the files are laid out (operational pattern and profile), and
// each unit goes into the essence container of its file as soon as it can be written.
#pragma once

#include <mxf_mux/mxf_mux.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "essence.h"
#include "mxf_common/index_table.h"
#include "mxf_common/klv.h"
#include "mxf_common/partition.h"

namespace mxf {
class LocalSetWriter;
}

namespace mxfmux {

class Engine;
struct MetadataSets;

// What an input hands over: a picture, or one sound frame in the host's framing.
using Unit = Picture;

struct Input {
  Engine* engine = nullptr;
  BufferStream* pipe = nullptr;
  size_t index = 0;
  enum class Kind { kUndeclared, kPicture, kSound } kind = Kind::kUndeclared;
  Codec codec = Codec::kUnknown;
  std::unique_ptr<Reframer> reframer;
  std::vector<uint8_t> head;  // picture bytes before the codec is known
  bool have_header = false;
  SoundHeader sound;
  uint32_t channels = 0;  // sound: channels of the stream
  uint32_t bytes_per_sample = 0;
  bool aes3_low_bits = false;  // AES3 elements: some sample uses the bits below 16
  std::deque<Unit> waiting;    // units that came before the layout was known
  int64_t pictures = 0;        // pictures dispatched so far
  std::vector<size_t> tracks;  // tracks it feeds
  // Sound: buffers of written elements, for the next elements (a frame of the same size needs no
  // new allocation and no clearing).
  std::vector<std::vector<uint8_t>> spare;
  size_t out = 0, most_out = 0;  // elements made and not yet written: now, and the most at once
};

// A picture or sound track of a file package.
struct Track {
  size_t input = 0;
  int channel = -1;  // sound: -1 all channels, else this one channel alone
  bool picture = true;
  size_t container = 0;
  uint32_t track_id = 0;  // in its file package (1 is the timecode track)
  uint32_t material_track_id = 0;
  uint32_t number = 0;  // essence element key bytes 12..15
  mxf::UL key{};
  mxf::UL container_label{};
  int64_t written = 0;
  // Frame wrapping: elements waiting for their content package.
  std::deque<Unit> queue;
};

struct EditUnit {
  uint64_t offset = 0;                  // in the container's stream (clip: in the element's value)
  std::vector<uint32_t> element_sizes;  // whole KLVs, in content package order
  Unit meta;                            // the picture's attributes (bytes not kept)
  bool has_picture = false;
};

// An essence container: one file package, one body stream.
struct Container {
  size_t file = 0;
  std::vector<size_t> tracks;
  uint32_t body_sid = 0, index_sid = 0;
  bool clip = false;
  bool system_item = false;        // D-10 content packages
  uint32_t picture_item_size = 0;  // D-10: the picture element and its fill, when constant
  mxf::UMID package_uid{};
  std::vector<EditUnit> units;
  uint64_t stream_offset = 0;
  // Several containers in one file: units gathered for the next body partition.
  std::vector<uint8_t> batch;
  std::deque<uint64_t> batch_sizes;  // bytes of each unit in the batch
  // Clip wrapping.
  bool clip_open = false;
  uint64_t clip_length_at = 0;
  uint64_t clip_value_bytes = 0;
};

struct File {
  BufferStream* out = nullptr;
  uint64_t written = 0;  // bytes of the file so far, gathered ones included
  // Bytes wait here for one write of a whole 64 KiB block at its place in the file; a piece that
  // starts a block goes out from where it is, in whole blocks.
  std::vector<uint8_t> gather;
  std::vector<size_t> containers;
  bool header_written = false;
  uint64_t pack_size = 0;
  uint64_t metadata_reserved = 0;
  std::vector<mxf::RipEntry> rip;
  uint64_t last_partition = 0;
  int open_body = -1;                   // container whose body partition receives essence now
  std::vector<size_t> material_tracks;  // tracks the material package plays, in order
};

class Engine {
 public:
  explicit Engine(const MxfMuxSettings& s);
  ~Engine();

  int32_t AddStream(BufferStream* input);
  int32_t AddOutput(BufferStream* output);
  int32_t Control(Input& in, uint32_t id, const void* data, uint32_t size);
  // `hold`, when set, keeps picture bytes where they are until the pictures are written.
  int32_t WriteUnit(int32_t input, int32_t kind, const uint8_t* data, uint32_t size,
                    const std::shared_ptr<const void>& hold = nullptr);
  // The host's failure: the run fails, with its text.
  void SetHostError(const std::string& text);
  void Done(int32_t abort);
  const std::string& last_error() const { return last_error_; }
  void DetachInputs();

 private:
  int32_t Fail(const std::string& text);
  int32_t ReadUnit(Input& in, uint32_t count, std::vector<uint8_t>* copy, bool picture);
  int32_t FeedPicture(Input& in, const uint8_t* p, size_t n);
  int32_t PicturesFed(Input& in);
  int32_t AfterUnit();
  int32_t TakeSound(Input& in, std::vector<uint8_t>& bytes, bool header);
  int32_t CheckSound(Input& in, const uint8_t* bytes, size_t size);
  int32_t DispatchSound(Input& in, const uint8_t* src, size_t size, std::vector<uint8_t>* owned,
                        bool interleaved = false);
  int32_t DrainPictures(Input& in);
  void BoundHeld(Input& in);
  bool AllDeclared() const;
  int32_t Plan();
  void PlanIdentities();
  int32_t Dispatch(Input& in, Unit&& unit);
  int32_t Push(Track& t, Unit&& element);
  int32_t WriteContentPackages(Container& c, bool partial);
  int32_t WriteClipUnit(Container& c, Track& t, Unit&& element);
  void Recycle(const Track& t, std::vector<uint8_t>&& bytes);
  int32_t FlushBatch(Container& c, size_t units);
  int32_t FlushInterleaved(File& f, bool end);
  int32_t EnsureHeader(File& f);
  int32_t OpenBody(File& f, Container& c);
  int32_t Emit(File& f, const uint8_t* p, size_t n);
  int32_t Emit(File& f, const std::vector<uint8_t>& v) { return Emit(f, v.data(), v.size()); }
  int32_t Write(File& f, const uint8_t* p, size_t n);
  int32_t FlushGather(File& f);
  int32_t Patch(File& f, uint64_t offset, const std::vector<uint8_t>& bytes);
  int32_t Finish(File& f);
  // Header metadata (engine_metadata.cpp): the sets in the order they are written, which is also the
  // order their instance ids are handed out in.
  std::vector<uint8_t> Metadata(const File& f) const;
  void PrefaceSets(const File& f, const mxf::UUID& preface, const mxf::UUID& ident, const mxf::UUID& storage,
                   MetadataSets& m) const;
  void StorageSets(const File& f, const mxf::UUID& storage, const mxf::UUID& material,
                   const std::vector<mxf::UUID>& ecds, const std::vector<mxf::UUID>& packages,
                   MetadataSets& m) const;
  mxf::UUID TrackSets(uint32_t id, uint32_t number, const mxf::UL& data_def, int64_t duration,
                      std::vector<mxf::UUID>& refs, MetadataSets& m) const;
  void TimecodeTrack(bool sound_only, int64_t duration, std::vector<mxf::UUID>& refs, MetadataSets& m) const;
  void EssenceTrack(uint32_t id, uint32_t number, bool picture, int64_t duration, const mxf::UMID& source,
                    uint32_t source_track, std::vector<mxf::UUID>& refs, MetadataSets& m) const;
  void PackageSet(mxf::LocalSetWriter& w, const mxf::UUID& instance, const mxf::UMID& uid,
                  const std::vector<mxf::UUID>& refs) const;
  void MaterialPackage(const File& f, const mxf::UUID& instance, int64_t longest, MetadataSets& m) const;
  void SourcePackage(const Container& c, const mxf::UUID& instance, int64_t longest, MetadataSets& m) const;
  mxf::UUID Descriptors(const Container& c, MetadataSets& m) const;
  uint8_t PictureDescriptor(const Input& in, mxf::LocalSetWriter& d) const;
  uint8_t SoundDescriptor(const Track& t, const Input& in, mxf::LocalSetWriter& d) const;
  std::vector<uint8_t> HeaderPack(const File& f, uint8_t status, uint64_t footer) const;
  std::vector<mxf::IndexSegment> IndexOf(const Container& c) const;
  std::vector<mxf::UL> Labels(const File& f) const;
  mxf::UL OperationalPattern(const File& f) const;
  mxf::UL PictureCoding(const Input& in) const;
  const PictureInfo* InfoOf(const Input& in) const;
  std::vector<uint8_t> SystemItem(const Container& c, int64_t unit) const;
  uint32_t SoundBits(const Input& in) const;
  uint64_t StartFrame(bool sound) const;

  MxfMuxSettings settings_;
  std::u16string clip_name_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Input>> inputs_;
  std::vector<File> files_;
  std::vector<Track> tracks_;
  std::vector<Container> containers_;
  bool planned_ = false;
  bool failed_ = false;
  bool done_ = false;
  mxf::Rational edit_rate_{25, 1};
  uint16_t timecode_base_ = 25;
  mxf::UMID material_uid_{};
  uint8_t uid_base_[8] = {};
  uint8_t timestamp_[8] = {};
  bool d10_ = false;
  std::string last_error_;
};

// The input record's control slot, and the look-up from a pipe to its input.
int32_t InputControl(BufferStream* bs, uint32_t sub_id, uint32_t id, void* data, uint32_t size);
void RegisterInput(BufferStream* bs, Input* in);
void UnregisterInput(BufferStream* bs, const Input* in);
void SetProcessError(const std::string& text);
const char* ProcessError();

}  // namespace mxfmux
