// Stream states of the output pins: durations, running time, the index table and the positions a
// seek chose; the collector is the filter's ordered list of them.
#pragma once

#include <dshow/streams.h>
#include <mxf_demux/mxf_demux.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace veltrane {
namespace mxfsplitter {

class CSplitterInputPin;
class CSplitterOutputPin;

struct SampleEntry {
  int index = 0;
  int64_t position = 0;
  int key_offset = 0;
  double duration = 0;
  double start = 0;
  double end = 0;
  double time_offset = 0;
};

// The index table of one stream: entries by file position, with a cursor.
class CSamplesTable {
 public:
  void Reserve(size_t n) { entries_.reserve(n); }
  // Keeps the entries ordered by position; an entry at a position already held is not taken.
  void Insert(const SampleEntry& e);
  void Clear();
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  const SampleEntry* Current() const;
  const SampleEntry* Next();
  void PositionAt(int index);
  const SampleEntry* FindContaining(double seconds);
  // Moves to the preceding entry; false (staying put) at the first.
  bool StepBack();
  void First();

 private:
  static constexpr size_t kEnd = SIZE_MAX;
  // A sorted array: the cursor steps once per unit through adjacent memory, not tree nodes.
  std::vector<SampleEntry> entries_;
  size_t cursor_ = kEnd;
};

// What the seek manager hands the streams.
struct CSeekPosition {
  virtual ~CSeekPosition() = default;
  int format = 0;  // 0 media time, 1 frames
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
};

class CStreamInfoBase {
 public:
  CStreamInfoBase(uint32_t track_index, bool picture);
  virtual ~CStreamInfoBase();
  virtual void Prepare() { Reset(); }
  virtual void ApplyPosition() { running_base = 0; }
  virtual void Reset() { running_base = 0; }
  virtual void ClearIndex();
  virtual HRESULT SetPosition(const CSeekPosition& pos);
  // Marks the stream as leading the move; the byte the reader goes on from.
  virtual int64_t Reposition();

  HRESULT BuildIndexTable(const MxfTrackInfo& track);

  CSplitterInputPin* input = nullptr;
  CSplitterOutputPin* output = nullptr;
  std::unique_ptr<CSamplesTable> index;
  int64_t byte_length = 0;
  REFERENCE_TIME unit_duration = 0;
  REFERENCE_TIME duration = 0;
  uint32_t track_index = 0;
  int ordinal = 0;
  int key_entry = 0;
  REFERENCE_TIME running_base = 0;
  REFERENCE_TIME key_time_offset = 0;
  REFERENCE_TIME last_stop = 0;  // where a stream stamped past its index continues
  uint32_t channels = 0;
  uint32_t channel_index = 0;
  int64_t seek_byte_position = 0;
  bool reposition_pending = false;
  bool picture = false;
  bool per_channel = false;
  bool external = false;
};

class CStreamInfoVideo : public CStreamInfoBase {
 public:
  explicit CStreamInfoVideo(uint32_t track_index) : CStreamInfoBase(track_index, true) {}
};

class CStreamInfoAudioWave : public CStreamInfoBase {
 public:
  explicit CStreamInfoAudioWave(uint32_t track_index) : CStreamInfoBase(track_index, false) {}
};

class CStreamInfoCollector {
 public:
  void Add(CStreamInfoBase* s);
  void Remove(CStreamInfoBase* s);
  void Clear();
  size_t Count() const { return list_.size(); }
  CStreamInfoBase* At(size_t i) const { return i < list_.size() ? list_[i] : nullptr; }
  const std::vector<CStreamInfoBase*>& List() const { return list_; }
  CStreamInfoBase* ByTrack(uint32_t track) const;
  CStreamInfoBase* ByOrdinal(int ordinal) const;
  CStreamInfoBase* ByPin(const CSplitterOutputPin* pin) const;

  void ResetAll();
  void SetByteLengths(int64_t length);
  void ResetStates();
  // Whether a seek moves anything: some stream takes part in it.
  bool AnyTakesPart() const;
  // With the reader still: each stream taking part finds its key frame for the position.
  HRESULT SetPositions(const CSeekPosition& pos);
  // With the reader still: the stream that leads the move; false when none does. `read_from` is the
  // byte the reader goes on from.
  bool ChooseAndApply(int64_t* read_from);
  void ApplyPositions();
  bool SeekPending() const;

  bool external_streams = false;
  REFERENCE_TIME duration = 0;
  REFERENCE_TIME unit_duration = 0;
  int64_t seek_byte_position = 0;

 private:
  bool TakesPart(const CStreamInfoBase* s) const;
  std::vector<CStreamInfoBase*> list_;
};

}  // namespace mxfsplitter
}  // namespace veltrane
