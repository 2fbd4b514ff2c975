// MPEG-2 program streams (ISO/IEC 13818-1 clause 2.5): pack headers, PES packets, system headers,
// program stream maps, PES streams and the program-stream container.
#pragma once

#include <map>
#include <vector>

#include "spl/spl_base.h"
#include "spl/spl_descriptors.h"
#include "spl/spl_detect.h"
#include "spl/spl_mpeg4sys.h"
#include "spl/spl_processor.h"

namespace SPL {

// Codec or stream kind hints of the parsers' detection.
enum StreamKind : int32_t {
  kKindUnknown = 0,
  kKindMpegVideo = 1,
  kKindMpegAudio = 2,
  kKindAC3 = 3,
  kKindAacAdts = 4,
  kKindAacLatm = 5,
  kKindPrivate1 = 6,
  kKindPrivate2 = 7,
  kKindPadding = 8,
  kKindMpeg4Visual = 9,
  kKindH264 = 10,
  kKindAES3 = 13,
  kKindSubPicture = 14,
  kKindHint16 = 16,
  kKindVC1 = 17,
  kKindHdmvPG = 19,
  kKindHdmvIG = 20,
  kKindHdmvText = 21,
  kKindHdmvLpcm = 22,
  kKindDTS = 23,
  kKindDTSHD = 24,
  kKindSLSections = 25,
  kKindSLPes = 26,
  kKindUnknownSubStream = 27,
  // Labels of the streams made for private-stream-1 sub-streams (not hints).
  kKindDvdLpcm = 28,
  kKindLatmStream = 29,
};
const char* StreamKindName(int32_t kind);
inline bool IsValidKindHint(int32_t k) { return k >= 1 && k <= 26; }

}  // namespace SPL

namespace SPL_PS {

class PSPackHeader : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  uint64_t scr_base = 0;
  uint16_t scr_extension = 0;
  uint32_t mux_rate = 0;
};

class PSPesPacket : public SPL::BaseHeaderSimple {
 public:
  // Reads only the bytes that lie within `size`: a header cut short fails.
  bool Parse(const uint8_t* data, int32_t size, bool strict);
  void Reset() override {
    BaseHeaderSimple::Reset();
    stream_id = flags1 = flags2 = header_data_length = sub_stream_id = 0;
    packet_length = 0;
    memset(pts, 0, sizeof pts);
    memset(dts, 0, sizeof dts);
  }
  int32_t GetHeaderLength() const {
    return (stream_id == 0xBF || stream_id == 0xBE) ? 6 : 9 + header_data_length;
  }
  int32_t GetPacketLength() const { return packet_length ? packet_length + 6 : 0; }
  bool HasPts() const { return stream_id != 0xBF && stream_id != 0xBE && (flags2 & 0x80); }
  bool HasDts() const { return HasPts() && (flags2 & 0xC0) == 0xC0; }
  static int64_t TimeStamp(const uint8_t b[5]) {
    return (int64_t(b[0] >> 1) & 7) << 30 | int64_t(b[1]) << 22 | int64_t(b[2] >> 1) << 15 |
           int64_t(b[3]) << 7 | int64_t(b[4] >> 1);
  }
  int64_t GetPts() const { return HasPts() ? TimeStamp(pts) : -1; }
  int64_t GetDts() const { return HasDts() ? TimeStamp(dts) : -1; }

  uint8_t stream_id = 0;
  uint16_t packet_length = 0;
  uint8_t flags1 = 0;
  uint8_t flags2 = 0;
  uint8_t header_data_length = 0;
  uint8_t pts[5] = {};
  uint8_t dts[5] = {};
  uint8_t sub_stream_id = 0;
};

class PSHdrSysPack : public SPL::BaseHeaderSimple {
 public:
  struct EntryPSTD {
    uint8_t stream_id = 0;
    uint8_t buffer_bound_scale = 0;
    uint16_t buffer_size_bound = 0;
  };
  bool Parse(const uint8_t* data, int32_t size);
  void Reset() override {
    BaseHeaderSimple::Reset();
    entries.clear();
  }
  uint16_t header_length = 0;
  uint32_t rate_bound = 0;
  uint32_t rate = 0;
  uint8_t audio_bound = 0;
  uint8_t fixed_flag = 0, csps_flag = 0, system_audio_lock_flag = 0, system_video_lock_flag = 0;
  uint8_t video_bound = 0;
  uint8_t packet_rate_restriction_flag = 0;
  std::vector<EntryPSTD> entries;
};

class PSMap : public SPL::BaseHeaderSimple {
 public:
  struct EntryPSMap {
    uint8_t stream_type = 0;
    uint8_t elementary_stream_id = 0;
    SPL::TSDescriptorsList descriptors;
  };
  // Every entry and its descriptors must lie within the map and within `size`.
  bool Parse(const uint8_t* data, int32_t size);
  void Reset() override {
    BaseHeaderSimple::Reset();
    entries.clear();
    info_length = map_length = 0;
    info.clear();
  }
  uint16_t length = 0;
  uint8_t version = 0;
  uint8_t current_next = 0;
  uint16_t info_length = 0;
  uint16_t map_length = 0;
  std::vector<uint8_t> info;
  std::vector<EntryPSMap> entries;
};

// 00 00 01 unit starts; a unit is reported while more than 34 bytes remain from it.
class PSProgramStreamParser : public SPL::StartCodeParserT<false> {
 public:
  PSProgramStreamParser() : StartCodeParserT<false>(1, 34) {}
};

class PSProgramStreamParserConsumer : public SPL::BaseParserConsumer {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;

  PSPackHeader pack;
  PSPesPacket pes;
  PSHdrSysPack system;
  PSMap map;
  SPL::BaseEventParser<PSPackHeader> pack_event;
  SPL::BaseEventParser<PSPesPacket> pes_event;
  SPL::BaseEventParser<PSHdrSysPack> system_event;
  SPL::BaseEventParser<PSMap> map_event;
};

// First offset i (i + 4 <= n) of a PES start (00 00 01 BC..FE) or an MPEG-2 pack start; -1 when none.
int32_t FindPacketStart(const uint8_t* data, int32_t n);

enum E_PESStreamState { PES_HEADER = 0, PES_PAYLOAD = 1 };

// One elementary stream's PES packets: header events, then the payload bytes of each packet, also
// those that continue it in later buffers.
class PSPESStream : public SPL::BaseStream,
                    public SPL::BaseEventConsumer,
                    public SPL::StreamState<E_PESStreamState> {
 public:
  PSPESStream(const SPL::StreamKey& key, SPL::BaseStreamDetector* detector) : BaseStream(key, detector) {}
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
  virtual bool OnPESPacket(SPL::BaseEvent* event, SPL::SkipInfo* skip);
  bool ProcessPayload(int64_t position, const uint8_t* data, int32_t size, SPL::SkipInfo* skip,
                      bool discontinuity) override;
  void Reset() override {
    remaining_ = 0;
    expected_ = 0;
  }
  const SPL::BaseEvent& GetPayloadEvent() const { return payload_; }
  // The header of the packet that is being delivered (valid during the header notification).
  const PSPesPacket* GetHeader() const { return header_; }
  int32_t GetKind() const { return kind_; }
  void SetKind(int32_t k) { kind_ = k; }
  int64_t GetRemaining() const { return remaining_; }

 protected:
  bool ComputeSkip(SPL::BaseEvent* event, SPL::SkipInfo* skip);
  bool EmitPacket(SPL::BaseEvent* event, SPL::SkipInfo* skip);

  SPL::BaseEvent payload_;
  const PSPesPacket* header_ = nullptr;
  int64_t remaining_ = 0;
  int64_t expected_ = 0;
  int32_t kind_ = 0;
};

// PES packets of an MPEG-4 sync-layer stream: each payload starts with a sync-layer packet header,
// which is taken off before the payload is announced.
class PSPESStreamSL : public PSPESStream {
 public:
  using PSPESStream::PSPESStream;
  bool OnPESPacket(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
  bool ProcessPayload(int64_t position, const uint8_t* data, int32_t size, SPL::SkipInfo* skip,
                      bool discontinuity) override;
  void Reset() override {
    resync_ = true;
    PSPESStream::Reset();
  }
  void SetSLConfig(const SPL_MPEG4::MPEG4DescriptorSLConfig& sl) { sl_ = sl; }
  const SPL_MPEG4::MPEG4DescriptorSLConfig& GetSLConfig() const { return sl_; }
  const SPL_MPEG4::MPEG4HdrSyncLayer& GetSLHeader() const { return sl_header_; }
  // The last sync-layer time stamp in 100 ns, INT64_MAX when none came.
  int64_t GetLastTimestamp() const { return last_timestamp_; }

 private:
  SPL_MPEG4::MPEG4DescriptorSLConfig sl_;
  SPL_MPEG4::MPEG4HdrSyncLayer sl_header_;
  int64_t last_timestamp_ = INT64_MAX;
  bool resync_ = true;
};

enum E_ProgramStreamState {
  PS_PES_PACKET = 0,
  PS_PACK_HEADER = 1,
  PS_SYSTEM_HEADER = 2,
  PS_STREAM_ADDED = 3,
  PS_CURRENT_STREAM_CHANGED = 4,
  PS_STREAM_MAP = 5,
  // A detector was made for a new stream; it is the current stream.
  PS_DETECTOR_ADDED = 6,
};

// Kind hint of a stream key (stream-id class), and of a program-stream-map entry.
int32_t KindHintFromKey(const SPL::StreamKey& key);
int32_t PsmKind(const SPL::StreamKey& key, uint8_t stream_type, const SPL::TSDescriptorsList& es);

class PSProgramStream;

}  // namespace SPL_PS

namespace SPL {

// A program stream's set of detectors, keyed with sub-stream id 0. The detectors are children of
// the program stream; the map does not own them.
template <class Detector, class PES>
class BaseDetect {
 public:
  virtual ~BaseDetect() { detectors_.clear(); }
  // True when at least one detector decided and, unless forced, none is undecided.
  virtual bool IsDetectionComplete(bool force) {
    bool yes = false, no = false;
    for (auto& [key, d] : detectors_) (d->Detect(force) ? yes : no) = true;
    return yes && (force || !no);
  }
  // Every detector makes its codec stream, then leaves.
  virtual void CompleteDetection() {
    std::vector<Detector*> all;
    for (auto& [key, d] : detectors_) all.push_back(d);
    for (Detector* d : all) d->Replace();
    for (Detector* d : all) d->Close();
    detectors_.clear();
  }
  virtual Detector* FindDetector(const StreamKey& key) const {
    StreamKey k = key;
    k.sub_stream_id = 0;
    auto it = detectors_.find(k);
    return it == detectors_.end() ? nullptr : it->second;
  }
  virtual void AddStream(PES* stream) = 0;
  virtual void AddDetector(Detector* d) {
    StreamKey k = d->GetKey();
    k.sub_stream_id = 0;
    detectors_[k] = d;
  }
  const std::map<StreamKey, Detector*>& Detectors() const { return detectors_; }

 protected:
  void ForgetDetector(const BaseRelation* d) {
    for (auto it = detectors_.begin(); it != detectors_.end();) {
      if (static_cast<const BaseRelation*>(it->second) == d)
        it = detectors_.erase(it);
      else
        ++it;
    }
  }
  std::map<StreamKey, Detector*> detectors_;
};

// A PES stream whose payload goes to the content sniffer until its codec is known; then it makes
// the codec stream and hands it to its program stream.
template <class PS, class PES>
class CommonStreamDetector : public PES, public DetectStreams {
 public:
  CommonStreamDetector(const StreamKey& key, PS* program, int32_t hint)
      : PES(key, nullptr), DetectStreams(key, hint), program_(program) {
    this->SetKind(hint);
  }
  bool Detect(bool force) override { return DetectStreams::Detect(force); }
  // Makes the codec stream(s) for the detected kind; false while nothing is decided.
  virtual bool Replace();
  bool OnPESPacket(BaseEvent* event, SkipInfo* skip) override {
    PES::OnPESPacket(event, skip);
    const BaseEvent& p = this->GetPayloadEvent();
    AddPayload(p.GetData(), p.GetSize(), true);
    return true;
  }
  bool ProcessPayload(int64_t position, const uint8_t* data, int32_t size, SkipInfo* skip,
                      bool discontinuity) override {
    if (!PES::ProcessPayload(position, data, size, skip, discontinuity)) return false;
    const BaseEvent& p = this->GetPayloadEvent();
    AddPayload(p.GetData(), p.GetSize(), false);
    return true;
  }

 private:
  PS* program_;
};

}  // namespace SPL

namespace SPL_PS {

using PSStreamDetector = SPL::CommonStreamDetector<PSProgramStream, PSPESStream>;

// The codec stream that detection made for a kind under `key`, with a copy of the detection result;
// null for kinds without a stream. Sub-stream kinds are those of SPL::SubStreamKind with `sub` set.
PSPESStream* MakeDetectedStream(const SPL::StreamKey& key, int32_t kind, const SPL::DetectStreams& sniffer);
PSPESStream* MakeDetectedSubStream(const SPL::DetectStreamsSub& sub);

// The program-stream container: one child PES stream per elementary stream key, and a detector for
// each stream whose codec is not yet known.
class PSProgramStream : public SPL::BaseRelation,
                        public SPL::BaseEventConsumer,
                        public SPL::StreamState<E_ProgramStreamState>,
                        public SPL::BaseDetect<PSStreamDetector, PSPESStream> {
 public:
  ~PSProgramStream() override;
  void Close() override;
  void RemoveChild(SPL::BaseRelation* child) override;
  virtual void Flush();
  virtual uint16_t GetPid() const { return 0; }
  virtual bool OnPackHeader(SPL::BaseEvent* event, SPL::SkipInfo* skip);
  virtual bool OnPESPacket(SPL::BaseEvent* event, SPL::SkipInfo* skip);
  virtual bool OnSystemHeader(SPL::BaseEvent* event, SPL::SkipInfo* skip);
  virtual bool OnPSM(SPL::BaseEvent* event, SPL::SkipInfo* skip);
  virtual void MakeKey(SPL::StreamKey& key);
  virtual PSPESStream* CreateStream(const SPL::StreamKey& key);
  virtual PSStreamDetector* CreateDetector(const SPL::StreamKey& key, int32_t kind);
  // Plants a stream (as a child) under its key; it becomes the current stream.
  void AddStream(PSPESStream* stream) override;
  void AddDetector(PSStreamDetector* d) override;
  void CompleteDetection() override;
  // The stream for the key, else the detector registered for it.
  PSPESStream* FindStream(const SPL::StreamKey& key) const;

  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
  bool ProcessPayload(int64_t position, const uint8_t* data, int32_t size, SPL::SkipInfo* skip,
                      bool discontinuity) override;
  void Reset() override;

  PSPESStream* GetCurrentStream() const { return current_; }
  const std::map<SPL::StreamKey, PSPESStream*>& Streams() const { return streams_; }

 protected:
  std::map<SPL::StreamKey, PSPESStream*> streams_;
  PSPESStream* current_ = nullptr;
  SPL::BaseEventParser<PSMap> map_event_;
};

using PSProcessor =
    SPL::ParserProcessor<PSProgramStreamParser, PSProgramStreamParserConsumer, PSProgramStream>;

// True when the buffer holds a pack header and a PES packet (in either order), or a PES packet of known
// length followed by a pack header.
class DetectPES {
 public:
  bool Detect(const uint8_t* data, int32_t size);
};

}  // namespace SPL_PS

namespace SPL {

template <class PS, class PES>
bool CommonStreamDetector<PS, PES>::Replace() {
  DetectStreams::Detect(true);
  const int32_t k = GetDetectedKind();
  if (k == 0) return false;
  if (k == kKindPrivate1) {
    for (auto& [id, sub] : SubStreams())
      if (sub->detected_kind)
        if (PES* s = SPL_PS::MakeDetectedSubStream(*sub)) program_->AddStream(s);
    return true;
  }
  if (PES* s = SPL_PS::MakeDetectedStream(this->GetKey(), k, *this)) program_->AddStream(s);
  return true;
}

}  // namespace SPL
