// MPEG-2 transport streams (ISO/IEC 13818-1 clause 2.4): packets, adaptation fields, program-specific
// tables, PID streams and the transport-stream container.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "spl/spl_base.h"
#include "spl/spl_descriptors.h"
#include "spl/spl_processor.h"
#include "spl/spl_mpeg4sys.h"
#include "spl/spl_ps.h"

namespace SPL_TS {

class TSAdaptationField : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  bool HasPcr() const { return valid && (flags & 0x10) && pcr_read; }
  bool IsRandomAccess() const { return valid && (flags & 0x40); }
  bool IsDiscontinuity() const { return valid && (flags & 0x80); }

  uint8_t length = 0;
  uint8_t flags = 0;
  uint64_t pcr = 0;
  uint64_t opcr = 0;
  bool pcr_read = false;
};

class TSPacketHdr : public SPL::BaseHeaderSimple {
 public:
  TSPacketHdr() = default;
  TSPacketHdr(const TSPacketHdr&) = delete;
  TSPacketHdr& operator=(const TSPacketHdr&) = delete;
  ~TSPacketHdr() override { ReleaseAdaptationField(); }

  bool Parse(const uint8_t* data, int32_t size);
  bool ParseWithField(const uint8_t* data, int32_t size, TSAdaptationField* field);
  void Reset() override {
    ReleaseAdaptationField();
    valid = false;
  }
  void ReleaseAdaptationField() {
    if (owns_field) delete field;
    field = nullptr;
    owns_field = false;
  }
  uint16_t GetPid() const { return static_cast<uint16_t>((bytes[0] & 0x1F) << 8 | bytes[1]); }
  bool GetUnitStart() const { return bytes[0] & 0x40; }
  uint8_t GetAdaptationFieldControl() const { return (bytes[2] >> 4) & 3; }
  uint8_t GetContinuityCounter() const { return bytes[2] & 0x0F; }
  bool HasAdaptationField() const { return GetAdaptationFieldControl() >= 2 && field && field->IsValid(); }
  bool HasPayload() const { return GetAdaptationFieldControl() == 1 || GetAdaptationFieldControl() == 3; }
  int32_t GetPayloadOffset() const {
    return (GetAdaptationFieldControl() >= 2 && field) ? field->length + 5 : 4;
  }
  uint8_t GetPayloadSize() const { return static_cast<uint8_t>(188 - GetPayloadOffset()); }
  int32_t GetPidClass() const;
  const TSAdaptationField* GetAdaptationField() const { return field; }

  uint8_t packet_size = 188;
  uint8_t bytes[3] = {};

 private:
  bool ParseInto(const uint8_t* data, int32_t size, TSAdaptationField* f);
  TSAdaptationField* field = nullptr;
  bool owns_field = false;
};

// Sync-byte search: a packet is reported while more than 204 bytes remain from its sync byte.
class TSTransportStreamParser : public SPL::ParserSimpleT<TSTransportStreamParser> {
 public:
  TSTransportStreamParser() : ParserSimpleT(1, 204) {}
  bool IsUnitStart(const uint8_t* p) const override { return p[0] == 0x47; }
};

class TSTransportStreamParserConsumer : public SPL::BaseParserConsumer {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;
  TSPacketHdr header;
  TSAdaptationField field;
  SPL::BaseEventParser<TSPacketHdr> event;
};

// Decides whether a buffer holds a transport stream: 16 parsable headers in a row, one stride apart.
class TSStreamDescriptor : public SPL::BaseStreamDetector {
 public:
  bool Detect(const uint8_t* data, int32_t size);
  int32_t stride = 0;  // 0 unknown, else 188, 192 or 204
};

// ---- program-specific information (clause 2.4.4)

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, MSB first, no final XOR.
uint32_t Crc32Mpeg(const uint8_t* data, size_t n);

struct TSTableHeader {
  bool Parse(const uint8_t* data, int32_t size);
  uint8_t table_id = 0;
  uint8_t section_syntax_indicator = 0;
  uint16_t section_length = 0;
  uint16_t table_id_extension = 0;
  uint8_t version_number = 0;
  uint8_t current_next_indicator = 0;
  uint8_t section_number = 0;
  uint8_t last_section_number = 0;
};

// Collects one section from the payloads of several packets.
class TSSectionAssembler {
 public:
  bool ParseSection(const uint8_t* data, int32_t size, bool start);
  bool IsComplete() const { return expected_ > 0 && collected_ == expected_; }
  void ResetBuffer() {
    buffer_.clear();
    expected_ = collected_ = 0;
  }
  const uint8_t* Data() const { return buffer_.data(); }
  int32_t Size() const { return collected_; }

 private:
  std::vector<uint8_t> buffer_;
  int32_t expected_ = 0;
  int32_t collected_ = 0;
};

class TSTablePAT {
 public:
  struct Program {
    uint16_t program_number = 0;
    uint16_t pid = 0;
  };
  bool Parse(const uint8_t* data, int32_t size);
  bool IsValid() const { return valid; }
  TSTableHeader header;
  std::vector<Program> programs;
  bool valid = false;
};

class TSTablePMT {
 public:
  struct Entry {
    uint8_t stream_type = 0;
    uint16_t elementary_pid = 0;
    SPL::TSDescriptorsList descriptors;
  };
  // Checks the section's CRC as well: a corrupt map is never announced.
  bool Parse(const uint8_t* data, int32_t size);
  bool IsValid() const { return valid; }
  TSTableHeader header;
  uint16_t pcr_pid = 0;
  uint16_t pmt_pid = 0;
  uint16_t program_info_length = 0;
  std::vector<uint8_t> program_info;
  SPL::TSDescriptorsList descriptors;
  std::vector<Entry> entries;
  bool valid = false;
};

// The ES_ID of an entry's SL_descriptor (tag 0x1E, length 2), 0 when none.
uint16_t EntryEsId(const TSTablePMT::Entry& e);

// ISO/IEC 14496 object-descriptor sections: the object descriptors received so far.
class TSSection14496 : public SPL_MPEG4::MPEG4DescriptorParser {
 public:
  void OnOd(SPL_MPEG4::MPEG4DescriptorOD& od) override;
  // One complete section: table_id 5, an SL packet header, then an ObjectDescriptorUpdate.
  bool ParseOd(const uint8_t* data, int32_t size, const SPL_MPEG4::MPEG4DescriptorSLConfig& sl);
  const SPL_MPEG4::MPEG4DescriptorES* FindEsDescriptor(uint16_t es_id) const;
  const std::vector<SPL_MPEG4::MPEG4DescriptorOD>& Ods() const { return ods_; }
  TSSectionAssembler assembly;
  bool valid = false;

 private:
  std::vector<SPL_MPEG4::MPEG4DescriptorOD> ods_;
};

// Assembles and keeps the PAT and the PMTs; the container hears of accepted tables through its hooks.
class TSTableSupervisor {
 public:
  virtual ~TSTableSupervisor() = default;
  bool IsTablePid(uint16_t pid) const;
  // Section bytes of a table packet: returns true when a table was accepted.
  bool ProcessSection(const TSPacketHdr& hdr, const uint8_t* packet);
  virtual void OnPat(const TSTablePAT& pat);
  virtual void OnPmt(const TSTablePMT& pmt);
  void ClearTablePids() { table_pids_.clear(); }
  const TSTablePAT& GetPat() const { return pat_; }
  const std::map<uint16_t, TSTablePMT>& PmtsByProgram() const { return pmts_by_program_; }
  // The PMT entry listing pid (first program in number order), or null.
  const TSTablePMT::Entry* FindEntry(uint16_t pid, const TSTablePMT** pmt) const;
  const SPL_MPEG4::MPEG4DescriptorIOD& GetIod() const { return iod_; }
  const TSSection14496& GetOdSection() const { return od_section_; }

 protected:
  struct TablePid {
    int kind = 1;  // 1 PMT, 2 ISO/IEC 14496 sections, 3 network information
    int count = 0;
  };
  bool ProcessOdSection(uint16_t pid, const uint8_t* p, int32_t n, bool start);
  SPL_MPEG4::MPEG4DescriptorIOD iod_;
  TSSection14496 od_section_;
  std::map<uint16_t, TablePid> table_pids_;
  TSSectionAssembler pat_assembly_;
  TSTablePAT pat_;
  std::map<uint16_t, TSSectionAssembler> pmt_assembly_;
  std::map<uint16_t, int> pmt_version_;  // version of the valid map kept per PID
  std::map<uint16_t, TSTablePMT> pmts_by_pid_;
  std::map<uint16_t, TSTablePMT> pmts_by_program_;
};

// Stream kind of a PMT entry from its stream type and descriptors (ES and program level).
int32_t MapStreamKind(uint8_t stream_type, const SPL::TSDescriptorsList* es,
                      const SPL::TSDescriptorsList* program);
// Kind of the PES stream inside a PID from its override, PMT stream type and stream id.
int32_t PidStreamKind(int32_t override_kind, uint8_t stream_type, uint8_t stream_id);

// The PES packets of one PID, re-parsed as a program stream with transport keys.
class TSProgramStream : public SPL_PS::PSProgramStream {
 public:
  void SetStreamInfo(const SPL::StreamKey& key, uint8_t type, int32_t kind) {
    key_ = key;
    stream_type_ = type;
    kind_ = kind;
  }
  void MakeKey(SPL::StreamKey& key) override {
    key.program = key_.program;
    key.pid = key_.pid;
    key.transport = 1;
  }
  uint16_t GetPid() const override { return static_cast<uint16_t>(key_.pid); }
  SPL_PS::PSPESStream* CreateStream(const SPL::StreamKey& key) override;
  uint8_t GetStreamType() const { return stream_type_; }
  int32_t GetKind() const { return kind_; }

 private:
  SPL::StreamKey key_;
  uint8_t stream_type_ = 0;
  int32_t kind_ = 0;
};

class TSStreamPIDBase {
 public:
  virtual ~TSStreamPIDBase() = default;
  virtual bool StartPayload(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                            bool random_access) = 0;
  virtual bool ContinuePayload(int64_t position, const uint8_t* data, int32_t size, bool discontinuity) = 0;
  virtual void SetStreamInfo(const SPL::StreamKey& key, uint8_t type, int32_t kind) {
    pid = static_cast<uint16_t>(key.pid);
    program = static_cast<uint16_t>(key.program);
    stream_type = type;
    this->kind = kind;
  }
  virtual void Reset() = 0;
  virtual void Flush() {}
  virtual bool IsDetectionComplete(bool force) = 0;
  virtual void CompleteDetection() = 0;
  uint16_t pid = 0;
  uint16_t program = 0;
  int32_t stream_type = 0;
  int32_t kind = 0;
};

class TSStreamPID : public SPL::BaseRelation, public TSStreamPIDBase {
 public:
  bool StartPayload(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                    bool random_access) override;
  bool ContinuePayload(int64_t position, const uint8_t* data, int32_t size, bool discontinuity) override;
  void SetStreamInfo(const SPL::StreamKey& key, uint8_t type, int32_t kind) override {
    TSStreamPIDBase::SetStreamInfo(key, type, kind);
    program_stream_.SetStreamInfo(key, type, kind);
  }
  void Reset() override { program_stream_.Reset(); }
  void Flush() override { program_stream_.Flush(); }
  void Close() override {
    program_stream_.Close();
    BaseRelation::Close();
  }
  bool IsDetectionComplete(bool force) override { return program_stream_.IsDetectionComplete(force); }
  void CompleteDetection() override { program_stream_.CompleteDetection(); }
  TSProgramStream& GetProgramStream() { return program_stream_; }

 protected:
  TSProgramStream program_stream_;

 private:
  SPL_PS::PSPesPacket pes_;
  SPL::BaseEventParser<SPL_PS::PSPesPacket> event_;
};

// A PID carrying an MPEG-4 stream in sync-layer packets (stream type 0x12): its codec stream is made
// from the elementary-stream descriptor of the object descriptors, without content detection.
class TSStreamPIDSL : public TSStreamPID {
 public:
  explicit TSStreamPIDSL(const SPL_MPEG4::MPEG4DescriptorES& es) : es_(es) {}
  bool IsDetectionComplete(bool) override { return true; }
  void CompleteDetection() override;
  const SPL_MPEG4::MPEG4DescriptorES& GetEsDescriptor() const { return es_; }

 private:
  SPL_MPEG4::MPEG4DescriptorES es_;
  bool made_ = false;
};

enum E_TransportStreamState { TS_PACKET = 0, TS_NEW_PID_STREAM = 4, TS_PAT = 5, TS_PMT = 6 };

class TSTransportStream : public SPL::BaseStream,
                          public SPL::BaseEventConsumer,
                          public SPL::StreamState<E_TransportStreamState>,
                          public TSTableSupervisor {
 public:
  ~TSTransportStream() override;
  void Close() override;
  void RemoveChild(SPL::BaseRelation* child) override;
  void Flush() override;

  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
  bool ProcessPayload(int64_t, const uint8_t*, int32_t, SPL::SkipInfo*, bool) override { return true; }
  void Reset() override;
  void OnPat(const TSTablePAT& pat) override;
  void OnPmt(const TSTablePMT& pmt) override;

  virtual bool ProcessPacket(SPL::BaseEventParser<TSPacketHdr>* event, SPL::SkipInfo* skip);
  virtual void OnPcr(uint64_t) {}
  virtual TSStreamPID* CreatePidStream(uint16_t pid, uint16_t program, uint8_t type, int32_t kind);
  virtual bool IsStreamTypeSupported(uint8_t type, const SPL::TSDescriptorsList* es,
                                     const SPL::TSDescriptorsList* program) {
    return SPL::IsValidKindHint(MapStreamKind(type, es, program));
  }
  virtual uint8_t MapStreamType(uint8_t type, uint16_t) { return type; }
  void AddPidStream(TSStreamPID* stream);
  bool AreStreamsComplete(bool force) const;
  // True when every PID stream knows its codec (with force: when at least one does).
  bool IsDetectionComplete(bool force);
  // The PID streams' detectors make their codec streams.
  void CompleteDetection();
  // Packet stride (188, 192 or 204) when known from container detection; otherwise it is learnt
  // from the distances between packets. A known stride never lets prefix or parity bytes pass for
  // a sync byte.
  void SetPacketStride(int32_t stride) { stride_ = stride == 192 || stride == 204 ? stride : 188; }
  int32_t GetPacketStride() const { return stride_; }

  TSStreamPID* GetLastPidStream() const { return last_; }
  const std::map<uint16_t, TSStreamPID*>& PidStreams() const { return pid_streams_; }

 private:
  int CheckContinuity(const TSPacketHdr& h);
  TSStreamPID* CreateStreamForPid(uint16_t pid);

  std::map<uint16_t, TSStreamPID*> pid_streams_;
  std::map<uint16_t, uint8_t> continuity_;
  TSStreamPID* last_ = nullptr;
  int32_t stride_ = 188;
  int64_t last_packet_ = -1;
  int32_t stride_votes_ = 0;
  SPL::BaseEventParser<TSTablePAT> pat_event_;
  SPL::BaseEventParser<TSTablePMT> pmt_event_;
};

using TSProcessor =
    SPL::ParserProcessor<TSTransportStreamParser, TSTransportStreamParserConsumer, TSTransportStream>;

}  // namespace SPL_TS
