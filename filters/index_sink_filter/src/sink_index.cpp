#include "sink_index.h"

#include <algorithm>
#include <cstring>

#pragma push_macro("CreateEvent")
#undef CreateEvent
#include <spl/spl_template.h>
#pragma pop_macro("CreateEvent")

#include "sink_filter.h"

// ---- positions

void CStreamState::AddPacketPosition(int64_t position) {
  packets_.push_back(position);
  if (packets_.size() > 100) packets_.pop_front();
  packets_added_ = true;
}

void CStreamState::AddTimestamp(int64_t position, int64_t time, bool time_valid) {
  stamps_.push_back({position, time_valid ? time : INT64_MAX, false});
  if (stamps_.size() > 100) stamps_.pop_front();
  stamps_added_ = true;
}

void CStreamState::Reset() {
  packets_.clear();
  stamps_.clear();
  packets_added_ = stamps_added_ = false;
}

int64_t CStreamState::MapPosition(int64_t p, bool mark_used) {
  if (!stamps_added_) return p;
  for (auto it = stamps_.rbegin(); it != stamps_.rend(); ++it) {
    if (static_cast<uint64_t>(it->position) <= static_cast<uint64_t>(p)) {
      if (mark_used) it->used = true;
      return it->position;
    }
  }
  return p;
}

// ---- groups of pictures

void CStreamGopBase::Add(std::unique_ptr<CPictHdrWrpBase> picture) {
  const uint16_t tr = picture->GetTemporalReference();
  if (pictures_.empty()) {
    smallest_ = largest_ = tr;
  } else {
    smallest_ = std::min(smallest_, tr);
    largest_ = std::max(largest_, tr);
  }
  pictures_.push_back(std::move(picture));
}

CPictHdrWrpBase* CStreamGopBase::FindByTemporalReference(uint16_t tr) const {
  for (const auto& p : pictures_)
    if (p->GetTemporalReference() == tr) return p.get();
  return nullptr;
}

int64_t CStreamGopBase::AssignTimes(int64_t t) {
  if (pictures_.empty()) return t;
  for (uint32_t tr = smallest_; tr <= largest_; ++tr) {
    CPictHdrWrpBase* p = FindByTemporalReference(static_cast<uint16_t>(tr));
    if (!p) continue;  // a gap does not advance the time
    p->time = t;
    t += p->duration;
  }
  return t;
}

void CStreamGopBase::Clear() {
  pictures_.clear();
  smallest_ = largest_ = 0;
}

bool CStreamGopMpeg::IsLeadingB(const CPictHdrWrpBase* p) const {
  auto* m = static_cast<const CPictHdrWrpMpeg*>(p);
  if (m->header.picture_coding_type != 3) return false;
  int refs = 0;
  for (const auto& q : pictures_) {
    if (q.get() == p) break;
    const uint8_t t = static_cast<const CPictHdrWrpMpeg*>(q.get())->header.picture_coding_type;
    if (t == 1 || t == 2) ++refs;
  }
  return refs <= 1;
}

// ---- the MPEG-1/2 builder

void CSequenceMPEG::Reset() {
  pending_picture_.reset();
  running_time_ = 0;
  header_seen_ = false;
  second_field_ = false;
  pending_header_position_ = INT64_MAX;
  CSequenceBase::Reset();
}

void CSequenceMPEG::OnSeqHdr(int64_t position, const SPL_VES::VESSeqHdr& h) {
  if (enabled_) {
    pending_header_position_ = position;
    header_seen_ = true;
  }
  if (h.frame_duration > 0) frame_duration_ = picture_duration_ = static_cast<uint32_t>(h.frame_duration);
}

void CSequenceMPEG::OnSeqExt(int64_t, const SPL_VES::VESSeqExt& e) {
  progressive_sequence_ = e.progressive_sequence;
}

void CSequenceMPEG::OnGop(int64_t position, const SPL_VES::VESGop&) {
  if (!enabled_) return;
  header_seen_ = true;
  if (pending_header_position_ == INT64_MAX) pending_header_position_ = position;
}

void CSequenceMPEG::OnPictureCodingExt(int64_t, const SPL_VES::VESPictureCodingExt& e) {
  if (!enabled_) return;
  // The second field of a frame adds nothing: the frame's record is its first field's.
  if (second_field_) return;
  if (pending_picture_) pending_picture_->picture_structure = e.picture_structure;
  const uint32_t d = frame_duration_;
  picture_duration_ = d;
  if (!e.progressive_frame) {
    duration_factor_ = 1.0f;
  } else if (progressive_sequence_) {
    if (e.repeat_first_field) {
      picture_duration_ = e.top_field_first ? 3 * d : 2 * d;
      duration_factor_ = e.top_field_first ? 3.0f : 2.0f;
    }
  } else if (e.repeat_first_field) {
    picture_duration_ = static_cast<uint32_t>(d * 1.5);
    duration_factor_ = 1.5f;
  }
  // Kept with the picture at once: a sequence header before the next picture must not change it.
  if (pending_picture_) pending_picture_->duration = picture_duration_;
}

void CSequenceMPEG::OnPicture(int64_t position, const SPL_VES::VESPictureHdr* header) {
  if (!enabled_) return;
  // A field picture with the temporal reference of the field before it completes that frame.
  if (header && header->IsValid() && pending_picture_ && pending_picture_->picture_structure != 3 &&
      header->temporal_reference == pending_picture_->GetTemporalReference() && !second_field_) {
    second_field_ = true;
    return;
  }
  second_field_ = false;
  if (pending_picture_) {
    const bool flush = header_seen_ || !header || !header->IsValid() || header->picture_coding_type == 1 ||
                       gop_.FindByTemporalReference(header->temporal_reference) ||
                       pending_picture_->GetTemporalReference() == header->temporal_reference;
    gop_.Add(std::move(pending_picture_));
    if (flush) {
      running_time_ = gop_.AssignTimes(running_time_);
      FlushGop();
      total_pictures_ += static_cast<int64_t>(gop_.Count());
      gop_.Clear();
    }
  }
  if (header && header->IsValid()) {
    pending_picture_ = std::make_unique<CPictHdrWrpMpeg>(*header);
    pending_picture_->duration = frame_duration_;
    pending_picture_->position =
        header_seen_ && pending_header_position_ != INT64_MAX ? pending_header_position_ : position;
    ++picture_counter_;
    header_seen_ = false;
    pending_header_position_ = INT64_MAX;
    picture_duration_ = frame_duration_;
  }
}

HRESULT CSequenceMPEG::FlushGop() {
  for (size_t i = 0; i < gop_.Count(); ++i) {
    auto* p = static_cast<CPictHdrWrpMpeg*>(gop_.GetAt(i));
    if (!p) return E_POINTER;
    char type;
    switch (p->header.picture_coding_type) {
      case 1:
        type = 'I';
        break;
      case 2:
        type = 'P';
        break;
      case 3:
        type = 'B';
        break;
      default:
        return S_OK;  // a D picture ends the records of its group
    }
    const uint32_t number =
        static_cast<uint32_t>(total_pictures_) + p->GetTemporalReference() - gop_.Smallest();
    if (type == 'I') {
      latest_i_offset_ = p->position;
      if (p->position != 0) pin_->WriteGop(previous_i_offset_, p->position, max_time_);
      previous_i_offset_ = p->position;
    }
    records_.push_back(index_sink::MakeIndexEntry(p->time, number, type, p->position));
  }
  return S_OK;
}

void CSequenceMPEG::WriteRecords(HANDLE file, bool new_file) {
  CSink* sink = pin_->Owner();
  SinkFilterParams& prm = sink->Params();
  if (file) index_file_ = file;
  if (new_file) StatSet(prm.fileFrames, ULONGLONG{0});
  if (records_.empty()) return;
  if (new_file) {
    min_offset_ = records_.front().offset;
    min_time_ = records_.front().time;
    min_number_ = records_.front().number;
    for (const auto& r : records_) {
      min_time_ = std::min(min_time_, r.time);
      min_number_ = std::min(min_number_, r.number);
    }
    records_written_ = 0;
    write_position_ = 304;
  }
  // "Start time (msec)" counts milliseconds; records count 100 ns.
  const int64_t start = prm.startTime * 10000;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  std::vector<index_sink::IndexEntry> out;
  out.reserve(records_.size());
  for (const auto& r : records_) {
    index_sink::IndexEntry e = r;
    e.time = r.time - min_time_ + start;
    e.number = r.number - min_number_;
    e.offset = r.offset - min_offset_;
    out.push_back(e);
    lo = std::min(lo, r.time);
    hi = std::max(hi, r.time);
  }
  if (index_file_ != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER at;
    at.QuadPart = write_position_;
    if (SetFilePointerEx(index_file_, at, nullptr, FILE_BEGIN)) {
      DWORD written = 0;
      const DWORD bytes = static_cast<DWORD>(out.size() * sizeof(index_sink::IndexEntry));
      if (WriteFile(index_file_, out.data(), bytes, &written, nullptr) && written == bytes) {
        records_written_ += static_cast<uint32_t>(out.size());
        write_position_ += bytes;
      }
    }
  }
  max_time_ = hi;
  const int64_t span = hi - lo;
  StatAdd(prm.fileTime, span);
  StatAdd(prm.totalTime, span);
  StatAdd(prm.fileFrames, records_.size());
  StatAdd(prm.totalFrames, records_.size());
  records_.clear();
}

// ---- notifiers

void Notifier::Attach(SPL_VES::VESStream* stream, CSinkInputPin* pin) {
  Detach();
  stream_ = stream;
  builder_ = std::make_unique<CSequenceMPEG>(stream ? stream->GetKey() : SPL::StreamKey{}, pin);
  builder_->SetIndexFile(index_file_);
  builder_->Enable(true);
}

void Notifier::Detach() {
  if (stream_) stream_->RemoveListener(this);
  stream_ = nullptr;
}

void Notifier::SetIndexFile(HANDLE h) {
  index_file_ = h;
  if (builder_) builder_->SetIndexFile(h);
}

void Notifier::Notify(SPL::StreamStateHelper* state) {
  if (!builder_) return;
  auto* v = static_cast<SPL_VES::VESStream*>(state);
  const SPL::BaseEvent* e = v->GetEvent();
  if (!e) return;
  const int64_t p = e->GetPosition();
  switch (v->GetState()) {
    case SPL_VES::SeqHdr:
      builder_->OnSeqHdr(builder_->MapPosition(p, false),
                         *static_cast<const SPL::BaseEventParser<SPL_VES::VESSeqHdr>*>(e)->GetHeader());
      break;
    case SPL_VES::SeqExt:
      builder_->OnSeqExt(builder_->MapPosition(p, false),
                         *static_cast<const SPL::BaseEventParser<SPL_VES::VESSeqExt>*>(e)->GetHeader());
      break;
    case SPL_VES::Gop:
      builder_->OnGop(builder_->MapPosition(p, false),
                      *static_cast<const SPL::BaseEventParser<SPL_VES::VESGop>*>(e)->GetHeader());
      break;
    case SPL_VES::PictureHdr: {
      const auto* h = static_cast<const SPL::BaseEventParser<SPL_VES::VESPictureHdr>*>(e)->GetHeader();
      switch (h->picture_coding_type) {
        case 1:
          seen_.i = true;
          break;
        case 2:
          seen_.p = true;
          break;
        case 3:
          seen_.b = true;
          break;
        default:
          break;
      }
      builder_->OnPicture(builder_->MapPosition(p, true), h);
      break;
    }
    case SPL_VES::PictureCodingExt:
      builder_->OnPictureCodingExt(
          builder_->MapPosition(p, false),
          *static_cast<const SPL::BaseEventParser<SPL_VES::VESPictureCodingExt>*>(e)->GetHeader());
      break;
    default:
      break;
  }
}

void Notifier::UpdateIndexHeader(bool flush) {
  if (!builder_) return;
  if (flush) builder_->OnPicture(0, nullptr);
  record_count_ = builder_->RecordsWritten();
  if (index_file_ == INVALID_HANDLE_VALUE) return;
  index_sink::IndexNameBlock nb;
  index_sink::IndexInfoBlock info;
  OVERLAPPED at{};
  DWORD n = 0;
  if (!ReadFile(index_file_, &nb, sizeof nb, &n, &at) || n != sizeof nb) return;
  at.u.s.Offset = sizeof nb;
  if (!ReadFile(index_file_, &info, sizeof info, &n, &at) || n != sizeof info) return;
  index_sink::UpdateIndexHeader(&nb, &info, static_cast<index_sink::IndexStreamType>(stream_type_ % 3), seen_,
                                stream_id_, record_count_);
  at.u.s.Offset = 0;
  WriteFile(index_file_, &nb, sizeof nb, &n, &at);
  at.u.s.Offset = sizeof nb;
  WriteFile(index_file_, &info, sizeof info, &n, &at);
  FlushFileBuffers(index_file_);
}

void NotifierPES::Notify(SPL::StreamStateHelper* state) {
  if (!target_ || !stream_ || state != static_cast<SPL::StreamStateHelper*>(stream_)) return;
  if (stream_->GetState() != SPL_PS::PES_HEADER || !target_->Builder()) return;
  const int64_t position =
      target_->UsesPacketPosition() ? target_->PacketPosition() : stream_->GetEvent()->GetPosition();
  target_->Builder()->AddTimestamp(position, 0, false);
}

using IndexedVideo = SPL::BaseStreamTemplate<SPL_VES::VESProcessorInPlace, SPL_PS::PSPESStream>;

void NotifierPS::Attach(SPL_PS::PSProgramStream* program, uint32_t pid, uint32_t stream_id,
                        CSinkInputPin* pin) {
  Detach();
  program_ = program;
  pin_ = pin;
  // Inside a transport stream the key names the PID; in a program stream the stream id alone, so
  // that the stream receives the packets of that stream id and the keys keep one order.
  selected_ = SPL::StreamKey{};
  selected_.stream_id = static_cast<uint8_t>(stream_id);
  if (pid) {
    selected_.pid = pid;
    selected_.transport = 1;
    selected_.program = 0;
  }
  program_->AddListener(this);
  SPL::StreamKey key = selected_;
  if (pid) program_->MakeKey(key);
  auto* s = new IndexedVideo(key, nullptr);
  s->SetKind(SPL::kKindMpegVideo);
  program_->AddStream(s);
}

void NotifierPS::Detach() {
  if (watched_) watched_->RemoveListener(&pes_);
  watched_ = nullptr;
  inner_.Detach();
  if (program_) program_->RemoveListener(this);
  program_ = nullptr;
  pes_.Point(nullptr, nullptr);
}

void NotifierPS::Notify(SPL::StreamStateHelper* state) {
  if (!program_ || state != static_cast<SPL::StreamStateHelper*>(program_)) return;
  if (program_->GetState() != SPL_PS::PS_STREAM_ADDED) return;
  SPL_PS::PSPESStream* s = program_->GetCurrentStream();
  if (!s) return;
  const SPL::StreamKey& k = s->GetKey();
  const bool same = k.transport ? k.pid == selected_.pid
                                : (k.program == selected_.program && k.stream_id == selected_.stream_id &&
                                   k.sub_stream_id == selected_.sub_stream_id);
  if (!same) return;
  auto* video = dynamic_cast<SPL_VES::VESStream*>(s->GetElementaryStream());
  if (!video) return;
  if (watched_) watched_->RemoveListener(&pes_);
  watched_ = s;
  s->AddListener(&pes_);
  inner_.Attach(video, pin_);
  video->AddListener(&inner_);
  pes_.Point(s, &inner_);
  inner_.SetStreamId(selected_.stream_id);
  inner_.SetIndexFile(pin_->Owner()->IndexFile());
}

void NotifierTS::Init(SPL_TS::TSTransportStream* ts, uint32_t pid, uint32_t stream_id, CSinkInputPin* pin) {
  Detach();
  ts_ = ts;
  pid_ = pid;
  stream_id_ = stream_id;
  pin_ = pin;
  ts_->AddListener(this);
}

void NotifierTS::Detach() {
  inner_.Detach();
  if (ts_) ts_->RemoveListener(this);
  ts_ = nullptr;
}

void NotifierTS::Notify(SPL::StreamStateHelper* state) {
  if (!ts_ || state != static_cast<SPL::StreamStateHelper*>(ts_)) return;
  switch (ts_->GetState()) {
    case SPL_TS::TS_PACKET:
      inner_.Inner().SetPacketPosition(ts_->GetEvent()->GetPosition());
      break;
    case SPL_TS::TS_NEW_PID_STREAM: {
      SPL_TS::TSStreamPID* s = ts_->GetLastPidStream();
      if (s && s->pid == pid_) inner_.Attach(&s->GetProgramStream(), pid_, stream_id_, pin_);
      break;
    }
    default:
      break;
  }
}
