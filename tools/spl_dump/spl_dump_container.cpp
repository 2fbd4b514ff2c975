#include "spl_dump_container.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>

#include "cli/md5.h"
#include "spl/spl_aac.h"
#include "spl/spl_ac3.h"
#include "spl/spl_aes.h"
#include "spl/spl_dts.h"
#include "spl/spl_h264.h"
#include "spl/spl_lpcm.h"
#include "spl/spl_mpeg4.h"
#include "spl/spl_ps.h"
#include "spl/spl_ts.h"
#include "spl/spl_ves.h"

namespace spl_dump {
namespace {

// Detection looks at least this far into a file before it may end.
constexpr int64_t kMinProbe = 2 << 20;
// ...and stops here whatever it found.
constexpr int64_t kMaxProbe = 64 << 20;

std::string Hex(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Drives a plain processor: the unprocessed rest is presented again with the next input; PES packets
// that run past a buffer are continued by the processor itself.
template <class Proc>
class Feeder {
 public:
  // The few bytes held back from the previous piece are joined with the start of this one only; the
  // rest of the piece is parsed where it lies.
  void Feed(Proc& proc, const uint8_t* data, size_t size) {
    total_ += static_cast<int64_t>(size);
    size_t from = 0;
    if (!carry_.empty()) {
      const size_t held = carry_.size();
      const size_t head = size < kSplice ? size : kSplice;
      carry_.insert(carry_.end(), data, data + head);
      const size_t done = Process(proc, carry_.data(), carry_.size());
      if (done < held) {
        // Still within what was held: hold it all.
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<ptrdiff_t>(done));
        carry_.insert(carry_.end(), data + head, data + size);
        const size_t more = Process(proc, carry_.data(), carry_.size());
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<ptrdiff_t>(more));
        return;
      }
      from = done - held;
      carry_.clear();
    }
    const size_t done = Process(proc, data + from, size - from);
    carry_.assign(data + from + done, data + size);
  }
  // Zero bytes after the end let the parsers reach the units near it (they need look-ahead).
  void End(Proc& proc) {
    static const uint8_t kPad[256] = {};
    const int64_t t = total_;
    Feed(proc, kPad, sizeof kPad);
    total_ = t;
  }
  void Restart() {
    carry_.clear();
    pos_ = 0;
    total_ = 0;
  }
  int64_t Total() const { return total_; }

 private:
  static constexpr size_t kSplice = 64 << 10;
  // Bytes the processor took from buf, in calls of at most 64 MiB.
  size_t Process(Proc& proc, const uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
      const int32_t n = static_cast<int32_t>(len - done < (64u << 20) ? len - done : (64u << 20));
      proc.ProcessData(pos_, buf + done, n, false, false);
      int64_t processed = proc.GetProcessedSize();
      if (processed < 0) processed = 0;
      if (processed > n) processed = n;
      pos_ += processed;
      done += static_cast<size_t>(processed);
      if (processed < n) break;
    }
    return done;
  }
  std::vector<uint8_t> carry_;
  int64_t pos_ = 0;
  int64_t total_ = 0;
};

bool IsAudioKind(int32_t k) {
  return k == SPL::kKindMpegAudio || k == SPL::kKindAC3 || k == SPL::kKindAacAdts || k == SPL::kKindAacLatm ||
         k == SPL::kKindDTS || k == SPL::kKindDTSHD;
}

// The payload bytes of one elementary stream, cut into units at the starts its codec parser reports.
// Only the bytes of the unit still open (and those not yet known to lie before a unit) are held, and
// those of the units ended but not handed to the hasher yet: they go a batch at a time, while the
// batch is still in the cache, and their digests come back when the collector finishes.
class UnitCutter {
 public:
  UnitCutter(std::string id, std::deque<EsUnit>* out, cli::Md5Batches* hasher)
      : id_(std::move(id)), out_(out), hasher_(hasher) {}
  void Append(int64_t position, const uint8_t* data, int32_t size) {
    if (size <= 0) return;
    // Bytes dropped from the front are given back once they outweigh the bytes kept.
    if (head_ > 0 && head_ >= bytes_.size() - head_) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    if (first_block_ > 0 && first_block_ >= blocks_.size() - first_block_) {
      blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<ptrdiff_t>(first_block_));
      first_block_ = 0;
    }
    blocks_.push_back({position, base_ + static_cast<int64_t>(Held()), size});
    bytes_.insert(bytes_.end(), data, data + size);
    // Without an open unit only recent bytes can still become part of one.
    if (open_ < 0 && Held() > kIdleHold) DropTo(base_ + static_cast<int64_t>(Held()) - kIdleHold);
  }
  // A unit begins at this container position (within bytes already appended).
  void Start(int64_t position) {
    const int64_t es = Map(position);
    if (es < 0) return;
    if (open_ >= 0) {
      if (es < open_) return;
      Emit(es);
    } else {
      DropTo(es);
    }
    open_ = es;
    open_position_ = position;
  }
  // Ends the unit still open; every unit ended has its digest.
  void Finish() {
    if (open_ >= 0) Emit(base_ + static_cast<int64_t>(Held()));
    open_ = -1;
    HashEnded();
  }
  // Container position of the unit still open; -1 without one.
  int64_t OpenPosition() const { return open_ >= 0 ? open_position_ : -1; }

 private:
  static constexpr size_t kIdleHold = 4 << 20;
  static constexpr int64_t kBatchBytes = 1 << 20;
  struct Block {
    int64_t position;
    int64_t es;
    int32_t size;
  };
  struct Ended {
    size_t index;  // in out_
    int64_t es, size;
  };
  // Bytes held from base_ on (those kept before it only wait for their digest).
  size_t Held() const {
    return static_cast<size_t>(kept_ + static_cast<int64_t>(bytes_.size() - head_) - base_);
  }
  int64_t Map(int64_t position) const {
    for (auto it = blocks_.rbegin(); it != blocks_.rend() - static_cast<ptrdiff_t>(first_block_); ++it)
      if (position >= it->position && position < it->position + it->size)
        return it->es + (position - it->position);
    return -1;
  }
  void DropTo(int64_t es) {
    const int64_t n = std::min<int64_t>(es - base_, static_cast<int64_t>(Held()));
    if (n <= 0) return;
    base_ += n;
    while (first_block_ < blocks_.size() && blocks_[first_block_].es + blocks_[first_block_].size <= base_)
      ++first_block_;
    Release();
  }
  // Gives back the bytes before base_ that no unit waiting for its digest needs.
  void Release() {
    const int64_t keep_from = ended_.empty() ? base_ : std::min(base_, ended_.front().es);
    if (keep_from <= kept_) return;
    head_ += static_cast<size_t>(keep_from - kept_);
    kept_ = keep_from;
  }
  void Emit(int64_t end) {
    const int64_t from = open_ - base_;
    const int64_t to = std::min<int64_t>(end - base_, static_cast<int64_t>(Held()));
    if (from >= 0 && to >= from) {
      out_->push_back({id_, open_position_, to - from, std::string()});
      ended_.push_back({out_->size() - 1, open_, to - from});
      ended_bytes_ += to - from;
    }
    DropTo(base_ + to);
    open_ = -1;
    if (ended_bytes_ >= kBatchBytes) HashEnded();
  }
  void HashEnded() {
    if (ended_.empty()) return;
    std::vector<cli::Md5Run> runs;
    std::vector<size_t> tags;
    runs.reserve(ended_.size());
    tags.reserve(ended_.size());
    for (const Ended& u : ended_) {
      runs.push_back({bytes_.data() + head_ + (u.es - kept_), static_cast<size_t>(u.size)});
      tags.push_back(u.index);
    }
    hasher_->Add(runs, tags);
    ended_.clear();
    ended_bytes_ = 0;
    Release();
  }

  std::string id_;
  std::deque<EsUnit>* out_;
  cli::Md5Batches* hasher_;
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;   // bytes_[0, head_) are given back
  int64_t kept_ = 0;  // stream offset of bytes_[head_]
  // One per payload piece: kept in a vector whose front is dropped now and then, not in a deque
  // that allocates and frees a node every few pieces.
  std::vector<Block> blocks_;
  size_t first_block_ = 0;  // blocks_[0, first_block_) are dropped
  int64_t base_ = 0;        // stream offset of the first byte held
  int64_t open_ = -1;
  int64_t open_position_ = 0;
  std::vector<Ended> ended_;  // units ended, their digests still to be worked out
  int64_t ended_bytes_ = 0;
};

// What one watched stream contributes: its PES packets, its payload cut into units, its pictures.
struct Watched {
  std::string id;
  int32_t kind = 0;
  int32_t pes_skip = 0;    // bytes at the start of every PES payload that belong to no unit
  bool pes_units = false;  // every PES payload (after pes_skip) is one unit
  bool header_seen = false;
  int64_t open_pes = -1;
  int64_t pending = -1;  // start of headers that open the next unit (video)
  bool in_picture = false;
  bool any_picture = false;
  std::unique_ptr<UnitCutter> cutter;
  // The codec stream's parser family, found once: its events are many.
  SPL_VES::VESStream* ves = nullptr;
  SPL_H264::H264Stream* h264 = nullptr;
  SPL_MPEG4::MPEG4Stream* mpeg4 = nullptr;
};

// Collects PES packets, units and pictures of the streams it watches.
class Collector : public SPL::BaseNotify {
 public:
  explicit Collector(ContainerResult* r) : r_(r) {}
  ~Collector() { Unwatch(); }
  bool Watching(SPL_PS::PSPESStream* s) const {
    return pes_.count(static_cast<SPL::StreamStateHelper*>(s)) != 0;
  }
  void Watch(SPL_PS::PSPESStream* s, const std::string& id, bool codec) {
    auto* h = static_cast<SPL::StreamStateHelper*>(s);
    if (pes_.count(h)) return;
    auto w = std::make_unique<Watched>();
    w->id = id;
    w->kind = s->GetKind();
    const bool private1 = !s->GetKey().transport && s->GetKey().stream_id == 0xBD;
    if (codec) {
      if (w->kind == SPL::kKindDvdLpcm) {
        w->pes_units = true;
        w->pes_skip = 4;  // sub-stream id, frame count and access-unit pointer: the format bytes stay
      } else if (w->kind == SPL::kKindAES3) {
        w->pes_units = true;
      } else if (private1 && (w->kind == SPL::kKindAC3 || w->kind == SPL::kKindDTS)) {
        w->pes_skip = 4;  // sub-stream id, frame count and access-unit pointer
      }
      w->cutter = std::make_unique<UnitCutter>(id, &r_->es_units, &hasher_);
      SPL::BaseStream* es = s->GetElementaryStream();
      if (auto* e = dynamic_cast<SPL::StreamStateHelper*>(es); e && !w->pes_units) {
        w->ves = dynamic_cast<SPL_VES::VESStream*>(e);
        w->h264 = dynamic_cast<SPL_H264::H264Stream*>(e);
        w->mpeg4 = dynamic_cast<SPL_MPEG4::MPEG4Stream*>(e);
        es_[e] = w.get();
        e->AddListener(this);
      }
    }
    s->AddListener(this);
    pes_[h] = std::move(w);
    last_pes_ = last_es_ = {};
  }
  void Unwatch() {
    for (auto& [h, w] : pes_) h->RemoveListener(this);
    for (auto& [h, w] : es_) h->RemoveListener(this);
    es_.clear();
    last_pes_ = last_es_ = {};
  }
  void Finish(int64_t total, bool clip) {
    // The units still open end with the data: they go out in the order they start, as the others
    // do. The streams' map is ordered by address, which differs from run to run.
    std::vector<UnitCutter*> open;
    for (auto& [h, w] : pes_)
      if (w->cutter && w->cutter->OpenPosition() >= 0) open.push_back(w->cutter.get());
    std::stable_sort(open.begin(), open.end(), [](const UnitCutter* a, const UnitCutter* b) {
      return a->OpenPosition() < b->OpenPosition();
    });
    for (UnitCutter* c : open) c->Finish();
    for (auto& [h, w] : pes_)
      if (w->cutter) w->cutter->Finish();
    for (cli::Md5Batches::Digest& d : hasher_.Finish()) r_->es_units[d.tag].md5 = std::move(d.hex);
    if (clip)
      for (auto& u : r_->units)
        if (u.offset + u.size > total) u.size = total - u.offset;
  }
  // Called for every payload piece and every header: the streams of the last calls of either kind
  // are tried before the maps.
  void Notify(SPL::StreamStateHelper* h) override {
    if (h == last_es_.first) return OnCodecEvent(h, *last_es_.second);
    if (h == last_pes_.first) return OnPesEvent(static_cast<SPL_PS::PSPESStream*>(h), *last_pes_.second);
    auto e = es_.find(h);
    if (e != es_.end()) {
      last_es_ = {h, e->second};
      return OnCodecEvent(h, *e->second);
    }
    auto p = pes_.find(h);
    if (p != pes_.end()) {
      last_pes_ = {h, p->second.get()};
      OnPesEvent(static_cast<SPL_PS::PSPESStream*>(h), *p->second);
    }
  }
  int64_t packet_start = -1;

 private:
  void OnPesEvent(SPL_PS::PSPESStream* s, Watched& w) {
    if (s->GetState() == SPL_PS::PES_HEADER) {
      const SPL_PS::PSPesPacket* p = s->GetHeader();
      PesUnit u;
      u.id = w.id;
      u.offset = packet_start >= 0 ? packet_start : s->GetEvent()->GetPosition();
      u.size = p->GetHeaderLength();
      if (auto* sl = dynamic_cast<SPL_PS::PSPESStreamSL*>(s)) u.size += sl->GetSLHeader().header_length;
      u.pts = p->GetPts();
      u.dts = p->GetDts();
      w.open_pes = static_cast<int64_t>(r_->units.size());
      r_->units.push_back(u);
      w.header_seen = true;
      return;
    }
    const SPL::BaseEvent* ev = s->GetEvent();
    if (w.open_pes >= 0) r_->units[w.open_pes].size += ev->GetSize();
    if (!w.cutter) return;
    int64_t pos = ev->GetPosition();
    const uint8_t* data = ev->GetData();
    int32_t n = ev->GetSize();
    if (w.header_seen) {
      const int32_t k = std::min(n, w.pes_skip);
      pos += k;
      data += k;
      n -= k;
    }
    w.cutter->Append(pos, data, n);
    if (w.header_seen && w.pes_units && n > 0) w.cutter->Start(pos);
    w.header_seen = false;
  }

  void Picture(const Watched& w, int64_t position, char type) {
    r_->pictures.push_back({w.id, position, type});
  }

  void OnCodecEvent(SPL::StreamStateHelper* h, Watched& w) {
    const SPL::BaseEvent* ev = h->GetEvent();
    if (!ev) return;
    const int64_t pos = ev->GetPosition();
    if (auto* v = w.ves) {
      switch (v->GetState()) {
        case SPL_VES::SeqHdr:
        case SPL_VES::Gop:
          if (w.pending < 0) w.pending = pos;
          break;
        case SPL_VES::PictureHdr: {
          auto* e = static_cast<const SPL::BaseEventParser<SPL_VES::VESPictureHdr>*>(ev);
          static const char kTypes[5] = {'?', 'I', 'P', 'B', 'D'};
          const uint8_t t = e->GetHeader()->coding_type;
          Picture(w, pos, kTypes[t <= 4 ? t : 0]);
          w.cutter->Start(w.pending >= 0 ? w.pending : pos);
          w.pending = -1;
          break;
        }
        default:
          break;
      }
      return;
    }
    if (auto* a = w.h264) {
      if (a->GetState() == SPL_H264::H264_SLICE) {
        auto* e = static_cast<const SPL::BaseEventParser<SPL_H264::H264HdrSlice>*>(ev);
        if (e->GetHeader()->first_mb_in_slice == 0) {
          const int64_t start = w.pending >= 0 ? w.pending : pos;
          Picture(w, start, e->GetHeader()->PictureType());
          w.cutter->Start(start);
        }
        w.pending = -1;
        w.in_picture = true;
        w.any_picture = true;
      } else if (a->GetState() != SPL_H264::H264_FILLER) {
        // Delimiters, parameter sets and SEI after a picture (or before the first) open the next
        // access unit.
        if (w.pending < 0 && (w.in_picture || !w.any_picture || a->GetState() == SPL_H264::H264_AUD))
          w.pending = pos;
        w.in_picture = false;
      }
      return;
    }
    if (auto* m = w.mpeg4) {
      if (m->GetState() == SPL_MPEG4::MPEG4_VOP) {
        auto* e = static_cast<const SPL::BaseEventParser<SPL_MPEG4::MPEG4HdrVidObjPlane>*>(ev);
        const int64_t start = w.pending >= 0 ? w.pending : pos;
        Picture(w, pos, e->GetHeader()->PictureType());
        w.cutter->Start(start);
        w.pending = -1;
      } else if (w.pending < 0) {
        w.pending = pos;
      }
      return;
    }
    // Audio: every header begins a frame.
    if (IsAudioKind(w.kind)) Picture(w, pos, 'A');
    w.cutter->Start(pos);
  }

  ContainerResult* r_;
  cli::Md5Batches hasher_;  // before the cutters that hand it their units
  std::map<SPL::StreamStateHelper*, std::unique_ptr<Watched>> pes_;
  std::map<SPL::StreamStateHelper*, Watched*> es_;
  std::pair<SPL::StreamStateHelper*, Watched*> last_pes_{}, last_es_{};
};

std::string PsId(const SPL::StreamKey& k) {
  std::string id = Hex(k.stream_id);
  if (k.sub_stream_id) id += "." + Hex(k.sub_stream_id);
  return id;
}

class PsDumper : public ContainerDumper, public SPL::BaseNotify {
 public:
  PsDumper() : collector_(&result_) { proc_.GetStream().AddListener(this); }
  ~PsDumper() override {
    proc_.GetStream().RemoveListener(this);
    collector_.Unwatch();
  }
  bool Probe(const uint8_t* d, size_t n) override {
    feeder_.Feed(proc_, d, n);
    const int64_t seen = feeder_.Total();
    return seen >= kMaxProbe || (seen >= kMinProbe && proc_.GetStream().IsDetectionComplete(false));
  }
  void EndProbe() override {
    feeder_.End(proc_);
    collecting_ = true;
    proc_.GetStream().CompleteDetection();
    proc_.Reset();
    feeder_.Restart();
  }
  void Feed(const uint8_t* d, size_t n) override { feeder_.Feed(proc_, d, n); }
  ContainerResult Finish() override {
    feeder_.End(proc_);
    collector_.Finish(feeder_.Total(), true);
    return std::move(result_);
  }
  void Notify(SPL::StreamStateHelper*) override {
    if (!collecting_) return;
    auto& ps = proc_.GetStream();
    const auto state = ps.GetState();
    if ((state == SPL_PS::PS_STREAM_ADDED || state == SPL_PS::PS_DETECTOR_ADDED) && ps.GetCurrentStream()) {
      SPL_PS::PSPESStream* s = ps.GetCurrentStream();
      if (collector_.Watching(s)) return;
      const std::string id = PsId(s->GetKey());
      const bool codec = state == SPL_PS::PS_STREAM_ADDED;
      result_.streams.push_back("stream," + id + "," + SPL::StreamKindName(s->GetKind()));
      if (codec) result_.codecs.push_back("es," + id + "," + SPL::StreamKindName(s->GetKind()));
      collector_.Watch(s, id, codec);
    } else if (state == SPL_PS::PS_STREAM_MAP && !map_seen_) {
      map_seen_ = true;
      auto* e = static_cast<SPL::BaseEventParser<SPL_PS::PSMap>*>(ps.GetEvent());
      std::string line = "psm";
      for (const auto& en : e->GetHeader()->entries)
        line.append(",").append(Hex(en.stream_type)).append(":").append(Hex(en.elementary_stream_id));
      result_.tables.push_back(line);
    }
  }

 private:
  SPL_PS::PSProcessor proc_;
  Feeder<SPL_PS::PSProcessor> feeder_;
  ContainerResult result_;
  Collector collector_;
  bool map_seen_ = false;
  bool collecting_ = false;
};

class TsDumper : public ContainerDumper, public SPL::BaseNotify {
 public:
  TsDumper() : collector_(&result_) { proc_.GetStream().AddListener(this); }
  ~TsDumper() override {
    proc_.GetStream().RemoveListener(this);
    for (auto* p : programs_) p->RemoveListener(this);
    collector_.Unwatch();
  }
  bool Probe(const uint8_t* d, size_t n) override {
    if (head_.size() < kHead) {
      head_.insert(head_.end(), d, d + std::min(n, kHead - head_.size()));
      if (head_.size() >= kHead) LearnStride();
    }
    feeder_.Feed(proc_, d, n);
    const int64_t seen = feeder_.Total();
    return seen >= kMaxProbe || (seen >= kMinProbe && proc_.GetStream().IsDetectionComplete(false));
  }
  void EndProbe() override {
    if (head_.size() < kHead) LearnStride();
    feeder_.End(proc_);
    proc_.GetStream().CompleteDetection();
    collecting_ = true;
    // The PID streams and their codec streams stay; parsing starts again from the first byte.
    for (auto* p : programs_)
      for (auto& [key, s] : p->Streams()) WatchCodec(p, s);
    proc_.Reset();
    feeder_.Restart();
  }
  void Feed(const uint8_t* d, size_t n) override { feeder_.Feed(proc_, d, n); }
  ContainerResult Finish() override {
    feeder_.End(proc_);
    collector_.Finish(feeder_.Total(), false);
    return std::move(result_);
  }
  void Notify(SPL::StreamStateHelper* h) override {
    auto& ts = proc_.GetStream();
    if (h != static_cast<SPL::StreamStateHelper*>(&ts)) {
      // A PID's program stream made a stream or a detector.
      auto* ps = static_cast<SPL_TS::TSProgramStream*>(h);
      const auto state = ps->GetState();
      if (collecting_ && ps->GetCurrentStream()) {
        if (state == SPL_PS::PS_STREAM_ADDED) WatchCodec(ps, ps->GetCurrentStream());
        if (state == SPL_PS::PS_DETECTOR_ADDED)
          collector_.Watch(ps->GetCurrentStream(), Hex(ps->GetPid()), false);
      }
      return;
    }
    switch (ts.GetState()) {
      case SPL_TS::TS_PACKET:
        collector_.packet_start = ts.GetEvent()->GetPosition();
        break;
      case SPL_TS::TS_NEW_PID_STREAM: {
        SPL_TS::TSStreamPID* s = ts.GetLastPidStream();
        result_.streams.push_back("stream," + Hex(s->pid) + "," + SPL::StreamKindName(s->kind) + "," +
                                  std::to_string(s->program) + "," +
                                  Hex(static_cast<unsigned>(s->stream_type)));
        s->GetProgramStream().AddListener(this);
        programs_.push_back(&s->GetProgramStream());
        break;
      }
      case SPL_TS::TS_PAT: {
        auto* e = static_cast<SPL::BaseEventParser<SPL_TS::TSTablePAT>*>(ts.GetEvent());
        std::string line = "pat";
        for (const auto& p : e->GetHeader()->programs)
          line.append(",").append(std::to_string(p.program_number)).append(":").append(Hex(p.pid));
        Once(line);
        break;
      }
      case SPL_TS::TS_PMT: {
        auto* e = static_cast<SPL::BaseEventParser<SPL_TS::TSTablePMT>*>(ts.GetEvent());
        const auto* t = e->GetHeader();
        std::string line = "pmt," + std::to_string(t->header.table_id_extension) + "," + Hex(t->pmt_pid) +
                           "," + Hex(t->pcr_pid);
        for (const auto& en : t->entries)
          line.append(",").append(Hex(en.stream_type)).append(":").append(Hex(en.elementary_pid));
        Once(line);
        break;
      }
    }
  }

 private:
  static constexpr size_t kHead = 64 << 10;
  void LearnStride() {
    SPL_TS::TSStreamDescriptor d;
    if (d.Detect(head_.data(), static_cast<int32_t>(head_.size())))
      proc_.GetStream().SetPacketStride(d.stride);
  }
  void WatchCodec(SPL_TS::TSProgramStream* ps, SPL_PS::PSPESStream* s) {
    if (collector_.Watching(s)) return;
    const std::string id = Hex(ps->GetPid());
    result_.codecs.push_back("es," + id + "," + SPL::StreamKindName(s->GetKind()));
    collector_.Watch(s, id, true);
  }
  void Once(const std::string& line) {
    for (const auto& l : result_.tables)
      if (l == line) return;
    result_.tables.push_back(line);
  }
  SPL_TS::TSProcessor proc_;
  Feeder<SPL_TS::TSProcessor> feeder_;
  ContainerResult result_;
  Collector collector_;
  std::vector<SPL_TS::TSProgramStream*> programs_;
  std::vector<uint8_t> head_;
  bool collecting_ = false;
};

}  // namespace

std::unique_ptr<ContainerDumper> MakeProgramStreamDumper() { return std::make_unique<PsDumper>(); }
std::unique_ptr<ContainerDumper> MakeTransportStreamDumper() { return std::make_unique<TsDumper>(); }

std::string DetectContainer(const uint8_t* data, size_t size) {
  const int32_t n = static_cast<int32_t>(size < (1u << 20) ? size : (1u << 20));
  SPL_TS::TSStreamDescriptor ts;
  if (ts.Detect(data, n)) return "ts," + std::to_string(ts.stride);
  SPL_PS::DetectPES ps;
  if (ps.Detect(data, n)) return "ps";
  return "unknown";
}

bool WriteContainerCsv(const ContainerResult& r, const std::function<bool(const std::string&)>& write) {
  // Written in pieces: the listing of a long stream runs to megabytes.
  std::string out;
  bool ok = true;
  auto line = [&](const char* text, size_t n) {
    out.append(text, n);
    if (out.size() >= (64 << 10)) {
      ok = write(out) && ok;
      out.clear();
    }
  };
  for (const auto& l : r.tables) line((l + "\n").c_str(), l.size() + 1);
  for (const auto& l : r.streams) line((l + "\n").c_str(), l.size() + 1);
  for (const auto& l : r.codecs) line((l + "\n").c_str(), l.size() + 1);
  char b[200];
  for (const auto& u : r.units) {
    std::string pts = u.pts >= 0 ? std::to_string(u.pts) : "";
    std::string dts = u.dts >= 0 ? std::to_string(u.dts) : "";
    const int n =
        snprintf(b, sizeof b, "pes,%s,%lld,%lld,%s,%s\n", u.id.c_str(), static_cast<long long>(u.offset),
                 static_cast<long long>(u.size), pts.c_str(), dts.c_str());
    line(b, static_cast<size_t>(std::min<int>(n, sizeof b - 1)));
  }
  for (const auto& p : r.pictures) {
    const int n =
        snprintf(b, sizeof b, "pic,%s,%lld,%c\n", p.id.c_str(), static_cast<long long>(p.position), p.type);
    line(b, static_cast<size_t>(std::min<int>(n, sizeof b - 1)));
  }
  for (const auto& u : r.es_units) {
    const int n = snprintf(b, sizeof b, "unit,%s,%lld,%lld,%s\n", u.id.c_str(),
                           static_cast<long long>(u.position), static_cast<long long>(u.size), u.md5.c_str());
    line(b, static_cast<size_t>(std::min<int>(n, sizeof b - 1)));
  }
  if (!out.empty()) ok = write(out) && ok;
  return ok;
}

std::string FormatContainerCsv(const ContainerResult& r) {
  std::string all;
  WriteContainerCsv(r, [&](const std::string& piece) {
    all += piece;
    return true;
  });
  return all;
}

}  // namespace spl_dump
