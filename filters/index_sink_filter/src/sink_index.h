// The index builder of the sink: listener chains over the stream-parser library that report MPEG-1/2
// video headers, and the builder that turns each group of pictures into index records and hands the
// media to the writer one group at a time.
#pragma once

#include <win32/windows.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// The platform names CreateEvent as a macro; the parsers have a member of that name.
#pragma push_macro("CreateEvent")
#undef CreateEvent
#include <spl/spl_ps.h>
#include <spl/spl_ts.h>
#include <spl/spl_ves.h>
#pragma pop_macro("CreateEvent")

#include "sink_index_file.h"

class CSinkInputPin;

// Where the pictures' positions and times were seen: PES starts (or the transport packets that begin
// them), at most 100 of each.
class CStreamState {
 public:
  explicit CStreamState(const SPL::StreamKey& key) : key_(key) {}
  virtual ~CStreamState() = default;
  virtual void AddPacketPosition(int64_t position);
  virtual void AddTimestamp(int64_t position, int64_t time, bool time_valid);
  virtual void Reset();
  // The position of the newest time stamp not after p (p itself when there is none).
  int64_t MapPosition(int64_t p, bool mark_used);

 protected:
  struct Stamp {
    int64_t position;
    int64_t time;
    bool used;
  };
  SPL::StreamKey key_;
  std::deque<int64_t> packets_;
  std::deque<Stamp> stamps_;
  bool packets_added_ = false;
  bool stamps_added_ = false;
};

class CSequenceBase : public CStreamState {
 public:
  using CStreamState::CStreamState;
  virtual bool IsIndexing() const { return true; }
  virtual void ResetCounters() { picture_counter_ = 0; }
  virtual void SetTime(int64_t t) { running_time_ = t; }
  virtual int64_t GetCount() const { return picture_counter_; }
  virtual void Enable(bool on) { enabled_ = on; }
  virtual void OnPicture(int64_t, const SPL_VES::VESPictureHdr*) {}
  virtual void OnPictureCodingExt(int64_t, const SPL_VES::VESPictureCodingExt&) {}
  virtual void OnSeqHdr(int64_t, const SPL_VES::VESSeqHdr&) {}
  virtual void OnSeqExt(int64_t, const SPL_VES::VESSeqExt&) {}
  virtual void OnGop(int64_t, const SPL_VES::VESGop&) {}
  void Reset() override {
    CStreamState::Reset();
    total_pictures_ = 0;
    picture_counter_ = 0;
    running_time_ = 0;
  }

 protected:
  int64_t total_pictures_ = 0;
  int64_t picture_counter_ = 0;
  bool enabled_ = false;
  int64_t running_time_ = 0;
};

// One picture of a group of pictures.
class CPictHdrWrpBase {
 public:
  virtual ~CPictHdrWrpBase() = default;
  virtual uint16_t GetTemporalReference() const = 0;
  int64_t time = INT64_MAX;
  uint32_t duration = 333333;
  int64_t position = INT64_MAX;
};

class CPictHdrWrpMpeg : public CPictHdrWrpBase {
 public:
  explicit CPictHdrWrpMpeg(const SPL_VES::VESPictureHdr& h) : header(h) {}
  uint16_t GetTemporalReference() const override { return header.temporal_reference; }
  SPL_VES::VESPictureHdr header;
  uint8_t picture_structure = 3;  // from its picture coding extension; 3 = frame
};

class CStreamGopBase {
 public:
  virtual ~CStreamGopBase() = default;
  virtual void Add(std::unique_ptr<CPictHdrWrpBase> picture);
  virtual bool IsLeadingB(const CPictHdrWrpBase*) const { return false; }
  size_t Count() const { return pictures_.size(); }
  CPictHdrWrpBase* GetAt(size_t i) const { return i < pictures_.size() ? pictures_[i].get() : nullptr; }
  CPictHdrWrpBase* FindByTemporalReference(uint16_t tr) const;
  // Display times from `t` in temporal-reference order, each picture advancing by its own duration;
  // returns the time after the last picture.
  int64_t AssignTimes(int64_t t);
  void Clear();
  uint16_t Smallest() const { return smallest_; }

 protected:
  std::vector<std::unique_ptr<CPictHdrWrpBase>> pictures_;
  uint16_t smallest_ = 0;
  uint16_t largest_ = 0;
};

class CStreamGopMpeg : public CStreamGopBase {
 public:
  bool IsLeadingB(const CPictHdrWrpBase* p) const override;
};

// The MPEG-1/2 index builder.
class CSequenceMPEG : public CSequenceBase {
 public:
  CSequenceMPEG(const SPL::StreamKey& key, CSinkInputPin* pin) : CSequenceBase(key), pin_(pin) {}
  void Reset() override;
  void Enable(bool on) override {
    Reset();
    enabled_ = on;
  }
  int64_t GetCount() const override { return picture_counter_; }
  void OnPicture(int64_t position, const SPL_VES::VESPictureHdr* header) override;
  void OnPictureCodingExt(int64_t position, const SPL_VES::VESPictureCodingExt& ext) override;
  void OnSeqHdr(int64_t position, const SPL_VES::VESSeqHdr& header) override;
  void OnSeqExt(int64_t position, const SPL_VES::VESSeqExt& ext) override;
  void OnGop(int64_t position, const SPL_VES::VESGop& header) override;

  // Writes the queued records; with `new_file` they begin a new index file (with a new base).
  void WriteRecords(HANDLE file, bool new_file);
  void SetIndexFile(HANDLE h) { index_file_ = h; }
  uint32_t RecordsWritten() const { return records_written_; }
  size_t Queued() const { return records_.size(); }

 private:
  HRESULT FlushGop();

  CSinkInputPin* pin_;
  HANDLE index_file_ = INVALID_HANDLE_VALUE;
  std::vector<index_sink::IndexEntry> records_;
  int64_t min_time_ = 0;
  uint32_t min_number_ = 0;
  int64_t min_offset_ = 0;
  int64_t max_time_ = 0;
  int64_t write_position_ = 304;
  uint32_t records_written_ = 0;
  float duration_factor_ = 1.0f;
  CStreamGopMpeg gop_;
  bool header_seen_ = false;
  int64_t previous_i_offset_ = 0;
  int64_t latest_i_offset_ = 0;
  int64_t pending_header_position_ = INT64_MAX;
  uint32_t frame_duration_ = 333333;
  uint32_t picture_duration_ = 333333;
  std::unique_ptr<CPictHdrWrpMpeg> pending_picture_;
  bool progressive_sequence_ = false;
  bool second_field_ = false;  // the picture being skipped is the second field of a frame
};

// Listens to an MPEG-1/2 video stream and feeds the builder.
class Notifier : public SPL::BaseNotify {
 public:
  ~Notifier() { Detach(); }
  void Notify(SPL::StreamStateHelper* state) override;
  void Attach(SPL_VES::VESStream* stream, CSinkInputPin* pin);
  void Detach();
  void SetIndexFile(HANDLE h);
  void SetStreamType(uint32_t t) { stream_type_ = t; }
  void SetStreamId(uint32_t id) { stream_id_ = id; }
  void ResetSeenTypes() {
    record_count_ = 0;
    seen_ = {};
  }
  // Rewrites the index header; with `flush` the last group of pictures is finished first.
  void UpdateIndexHeader(bool flush);
  void SetPacketPosition(int64_t p) { packet_position_ = p; }
  void UsePacketPosition(bool on) { use_packet_position_ = on; }
  bool UsesPacketPosition() const { return use_packet_position_; }
  int64_t PacketPosition() const { return packet_position_; }
  CSequenceMPEG* Builder() { return builder_.get(); }

 private:
  uint32_t record_count_ = 0;
  index_sink::PictureTypesSeen seen_;
  uint32_t stream_id_ = 0;
  uint32_t stream_type_ = 0;
  SPL_VES::VESStream* stream_ = nullptr;
  std::unique_ptr<CSequenceMPEG> builder_;
  HANDLE index_file_ = INVALID_HANDLE_VALUE;
  int64_t packet_position_ = 0;
  bool use_packet_position_ = false;
};

// Listens to the PES stream that carries the video: each PES start is a position pictures map to.
class NotifierPES : public SPL::BaseNotify {
 public:
  void Notify(SPL::StreamStateHelper* state) override;
  void Point(SPL_PS::PSPESStream* stream, Notifier* target) {
    stream_ = stream;
    target_ = target;
  }

 private:
  SPL_PS::PSPESStream* stream_ = nullptr;
  Notifier* target_ = nullptr;
};

class NotifierPS : public SPL::BaseNotify {
 public:
  ~NotifierPS() { Detach(); }
  void Notify(SPL::StreamStateHelper* state) override;
  void Attach(SPL_PS::PSProgramStream* program, uint32_t pid, uint32_t stream_id, CSinkInputPin* pin);
  void Detach();
  Notifier& Inner() { return inner_; }

 private:
  SPL_PS::PSProgramStream* program_ = nullptr;
  NotifierPES pes_;
  SPL::StreamKey selected_;
  CSinkInputPin* pin_ = nullptr;
  Notifier inner_;
  SPL_PS::PSPESStream* watched_ = nullptr;
};

class NotifierTS : public SPL::BaseNotify {
 public:
  NotifierTS() { inner_.Inner().UsePacketPosition(true); }
  ~NotifierTS() { Detach(); }
  void Notify(SPL::StreamStateHelper* state) override;
  void Init(SPL_TS::TSTransportStream* ts, uint32_t pid, uint32_t stream_id, CSinkInputPin* pin);
  void Detach();
  NotifierPS& Inner() { return inner_; }

 private:
  SPL_TS::TSTransportStream* ts_ = nullptr;
  uint32_t stream_id_ = 0;
  uint32_t pid_ = 0;
  CSinkInputPin* pin_ = nullptr;
  NotifierPS inner_;
};
