#include "spl_dump_container.h"

#include <cstdio>
#include <map>

#include "spl/spl_ps.h"
#include "spl/spl_ts.h"
#include "spl/spl_aac.h"
#include "spl/spl_ac3.h"
#include "spl/spl_aes.h"
#include "spl/spl_ves.h"

namespace spl_dump {
namespace {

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
  void Feed(Proc& proc, const uint8_t* data, size_t size) {
    total_ += static_cast<int64_t>(size);
    if (carry_.empty()) {
      Run(proc, data, size, false);
    } else {
      carry_.insert(carry_.end(), data, data + size);
      Run(proc, carry_.data(), carry_.size(), true);
    }
  }
  // Zero bytes after the end let the parsers reach the units near it (they need look-ahead).
  void End(Proc& proc) {
    static const uint8_t kPad[256] = {};
    const int64_t t = total_;
    Feed(proc, kPad, sizeof kPad);
    total_ = t;
  }
  int64_t Total() const { return total_; }

 private:
  void Run(Proc& proc, const uint8_t* buf, size_t len, bool from_carry) {
    while (len > 0) {
      const int32_t n = static_cast<int32_t>(len < (64u << 20) ? len : (64u << 20));
      proc.ProcessData(pos_, buf, n, false, false);
      int64_t processed = proc.GetProcessedSize();
      if (processed < 0) processed = 0;
      if (processed > n) processed = n;
      pos_ += processed;
      buf += processed;
      len -= static_cast<size_t>(processed);
      if (processed < n) break;
    }
    if (from_carry) {
      if (len) memmove(carry_.data(), buf, len);
      carry_.resize(len);
    } else {
      carry_.assign(buf, buf + len);
    }
  }
  std::vector<uint8_t> carry_;
  int64_t pos_ = 0;
  int64_t total_ = 0;
};

// Collects PES packets of the streams it listens to.
class PesCollector : public SPL::BaseNotify {
 public:
  void Watch(SPL_PS::PSPESStream* s, const std::string& id) {
    ids_[s] = id;
    s->AddListener(this);
    SPL::BaseStream* es = s->GetElementaryStream();
    if (auto* v = dynamic_cast<SPL_VES::VESStream*>(es)) {
      video_[v] = id;
      v->AddListener(this);
    } else if (auto* h = dynamic_cast<SPL::StreamStateHelper*>(es)) {
      audio_[h] = id;
      h->AddListener(this);
    }
  }
  void Notify(SPL::StreamStateHelper* h) override {
    if (auto* v = dynamic_cast<SPL_VES::VESStream*>(h)) {
      if (v->GetState() == SPL_VES::PictureHdr) {
        auto* e = static_cast<SPL::BaseEventParser<SPL_VES::VESPictureHdr>*>(v->GetEvent());
        static const char kTypes[5] = {'?', 'I', 'P', 'B', 'D'};
        const uint8_t t = e->GetHeader()->coding_type;
        pictures.push_back({video_[v], e->GetPosition(), kTypes[t <= 4 ? t : 0]});
      }
      return;
    }
    auto a = audio_.find(h);
    if (a != audio_.end()) {
      pictures.push_back({a->second, h->GetEvent() ? h->GetEvent()->GetPosition() : -1, 'A'});
      return;
    }
    auto* s = static_cast<SPL_PS::PSPESStream*>(h);
    auto it = ids_.find(s);
    if (it == ids_.end()) return;
    if (s->GetState() == SPL_PS::PES_HEADER) {
      const SPL_PS::PSPesPacket* p = s->GetHeader();
      PesUnit u;
      u.id = it->second;
      u.offset = packet_start_ >= 0 ? packet_start_ : s->GetEvent()->GetPosition();
      u.size = p->GetHeaderLength();
      u.pts = p->GetPts();
      u.dts = p->GetDts();
      open_[s] = units.size();
      units.push_back(u);
    } else {
      auto o = open_.find(s);
      if (o != open_.end()) units[o->second].size += s->GetEvent()->GetSize();
    }
  }
  void Unwatch() {
    for (auto& [s, id] : ids_) s->RemoveListener(this);
    for (auto& [v, id] : video_) v->RemoveListener(this);
    for (auto& [a, id] : audio_) a->RemoveListener(this);
    audio_.clear();
    ids_.clear();
    video_.clear();
  }
  std::vector<PesUnit> units;
  std::vector<PictureUnit> pictures;
  int64_t packet_start_ = -1;

 private:
  std::map<SPL_PS::PSPESStream*, std::string> ids_;
  std::map<SPL_PS::PSPESStream*, size_t> open_;
  std::map<SPL_VES::VESStream*, std::string> video_;
  std::map<SPL::StreamStateHelper*, std::string> audio_;
};

class PsDumper : public ContainerDumper, public SPL::BaseNotify {
 public:
  PsDumper() { proc_.GetStream().AddListener(this); }
  ~PsDumper() override {
    proc_.GetStream().RemoveListener(this);
    pes_.Unwatch();
  }
  void Feed(const uint8_t* d, size_t n) override { feeder_.Feed(proc_, d, n); }
  ContainerResult Finish() override {
    feeder_.End(proc_);
    result_.units = pes_.units;
    result_.pictures = pes_.pictures;
    for (auto& u : result_.units)
      if (u.offset + u.size > feeder_.Total()) u.size = feeder_.Total() - u.offset;
    return result_;
  }
  void Notify(SPL::StreamStateHelper*) override {
    auto& ps = proc_.GetStream();
    if (ps.GetState() == SPL_PS::PS_STREAM_ADDED && ps.GetCurrentStream()) {
      SPL_PS::PSPESStream* s = ps.GetCurrentStream();
      const auto& k = s->GetKey();
      std::string id = Hex(k.stream_id);
      if (k.sub_stream_id) id += "." + Hex(k.sub_stream_id);
      result_.streams.push_back("stream," + id + "," + SPL::StreamKindName(s->GetKind()));
      pes_.Watch(s, id);
    } else if (ps.GetState() == SPL_PS::PS_STREAM_MAP && !map_seen_) {
      map_seen_ = true;
      auto* e = static_cast<SPL::BaseEventParser<SPL_PS::PSMap>*>(ps.GetEvent());
      std::string line = "psm";
      for (const auto& en : e->GetHeader()->entries)
        line += "," + Hex(en.stream_type) + ":" + Hex(en.elementary_stream_id);
      result_.tables.push_back(line);
    }
  }

 private:
  SPL_PS::PSProcessor proc_;
  Feeder<SPL_PS::PSProcessor> feeder_;
  PesCollector pes_;
  ContainerResult result_;
  bool map_seen_ = false;
};

class TsDumper : public ContainerDumper, public SPL::BaseNotify {
 public:
  TsDumper() { proc_.GetStream().AddListener(this); }
  ~TsDumper() override {
    proc_.GetStream().RemoveListener(this);
    for (auto* p : programs_) p->RemoveListener(this);
    pes_.Unwatch();
  }
  void Feed(const uint8_t* d, size_t n) override { feeder_.Feed(proc_, d, n); }
  ContainerResult Finish() override {
    feeder_.End(proc_);
    result_.units = pes_.units;
    result_.pictures = pes_.pictures;
    return result_;
  }
  void Notify(SPL::StreamStateHelper* h) override {
    auto& ts = proc_.GetStream();
    if (h != static_cast<SPL::StreamStateHelper*>(&ts)) {
      // A PID's program stream announced its PES stream.
      auto* ps = static_cast<SPL_TS::TSProgramStream*>(h);
      if (ps->GetState() == SPL_PS::PS_STREAM_ADDED && ps->GetCurrentStream())
        pes_.Watch(ps->GetCurrentStream(), Hex(ps->GetPid()));
      return;
    }
    switch (ts.GetState()) {
      case SPL_TS::TS_PACKET:
        pes_.packet_start_ = ts.GetEvent()->GetPosition();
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
          line += "," + std::to_string(p.program_number) + ":" + Hex(p.pid);
        Once(line);
        break;
      }
      case SPL_TS::TS_PMT: {
        auto* e = static_cast<SPL::BaseEventParser<SPL_TS::TSTablePMT>*>(ts.GetEvent());
        const auto* t = e->GetHeader();
        std::string line = "pmt," + std::to_string(t->header.table_id_extension) + "," + Hex(t->pmt_pid) +
                           "," + Hex(t->pcr_pid);
        for (const auto& en : t->entries) line += "," + Hex(en.stream_type) + ":" + Hex(en.elementary_pid);
        Once(line);
        break;
      }
    }
  }

 private:
  void Once(const std::string& line) {
    for (const auto& l : result_.tables)
      if (l == line) return;
    result_.tables.push_back(line);
  }
  SPL_TS::TSProcessor proc_;
  Feeder<SPL_TS::TSProcessor> feeder_;
  PesCollector pes_;
  ContainerResult result_;
  std::vector<SPL_TS::TSProgramStream*> programs_;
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

std::string FormatContainerCsv(const ContainerResult& r) {
  std::string out;
  for (const auto& l : r.tables) out += l + "\n";
  for (const auto& l : r.streams) out += l + "\n";
  char b[160];
  for (const auto& u : r.units) {
    std::string pts = u.pts >= 0 ? std::to_string(u.pts) : "";
    std::string dts = u.dts >= 0 ? std::to_string(u.dts) : "";
    snprintf(b, sizeof b, "pes,%s,%lld,%lld,%s,%s\n", u.id.c_str(), static_cast<long long>(u.offset),
             static_cast<long long>(u.size), pts.c_str(), dts.c_str());
    out += b;
  }
  for (const auto& p : r.pictures) {
    snprintf(b, sizeof b, "pic,%s,%lld,%c\n", p.id.c_str(), static_cast<long long>(p.position), p.type);
    out += b;
  }
  return out;
}

}  // namespace spl_dump
