// Stream detection: per-codec detection results that decide from a buffer whether their codec is
// present, and the content sniffer that collects a PES stream's payload and tries them by kind hint.
#pragma once

#include <map>
#include <memory>

#include "spl/spl_aac.h"
#include "spl/spl_ac3.h"
#include "spl/spl_aes.h"
#include "spl/spl_base.h"
#include "spl/spl_buffers.h"
#include "spl/spl_dts.h"
#include "spl/spl_h264.h"
#include "spl/spl_lpcm.h"
#include "spl/spl_mpeg4.h"
#include "spl/spl_vc1.h"
#include "spl/spl_ves.h"

namespace SPL_AES {

// Couples a detection flag with the header it was based on. Reset has to clear both, as the base
// class knows nothing of the header; header.Reset drops only the valid flag and leaves the other
// fields.
class AESStreamDescriptor : public SPL::BaseStreamDetector {
 public:
  bool Detect(const uint8_t* data, int32_t size, bool strict);
  void Reset() override {
    BaseStreamDetector::Reset();
    header.Reset();
  }
  AESHdr header;
  // A position inside the scanned data, of the kind DropTo takes. It is a bare pointer, so it
  // means nothing once that data has been moved or freed.
  const uint8_t* resume = nullptr;
};

}  // namespace SPL_AES

namespace SPL_AAC {

// Holds the result for both AAC framings, with latm telling them apart. The base copies its own
// bytes and flag, and CopyFields does the rest, shared by constructor and assignment.
class AACStreamDescriptor : public SPL::BaseStreamDetector {
 public:
  AACStreamDescriptor() = default;
  AACStreamDescriptor(const AACStreamDescriptor& o) : BaseStreamDetector(o) { CopyFields(o); }
  AACStreamDescriptor& operator=(const AACStreamDescriptor& o) {
    BaseStreamDetector::operator=(o);
    CopyFields(o);
    return *this;
  }
  // ADTS.
  bool Detect(const uint8_t* data, int32_t size, bool strict);
  // LOAS/LATM.
  bool DetectLATM(const uint8_t* data, int32_t size);
  AACHdr header;
  bool latm = false;
  int32_t channels = 0;
  int32_t sampling_rate = 0;
  const uint8_t* resume = nullptr;

 private:
  // Each new field must be added here, or copies silently lose it. The resume pointer is copied as
  // it is and still refers to the buffer the original was scanned from.
  void CopyFields(const AACStreamDescriptor& o) {
    header = o.header;
    latm = o.latm;
    channels = o.channels;
    sampling_rate = o.sampling_rate;
    resume = o.resume;
  }
};

}  // namespace SPL_AAC

namespace SPL_AC3 {

class AC3StreamDescriptor : public SPL::BaseStreamDetector {
 public:
  bool Detect(const uint8_t* data, int32_t size, bool strict);
  // Not touched by the inherited Reset, so after a reset ask IsDetected instead of looking at
  // header.valid.
  AC3Hdr header;
  const uint8_t* resume = nullptr;
};

}  // namespace SPL_AC3

namespace SPL_DTS {

class DTSStreamDescriptor : public SPL::BaseStreamDetector {
 public:
  bool Detect(const uint8_t* data, int32_t size, bool strict);
  DTSHdr header;
  const uint8_t* resume = nullptr;
};

class DTSHDStreamDescriptor : public SPL::BaseStreamDetector {
 public:
  bool Detect(const uint8_t* data, int32_t size, bool strict);
  DTSHDHdr header;
  const uint8_t* resume = nullptr;
};

}  // namespace SPL_DTS

namespace SPL_H264 {

// The parameter sets are kept with the slice header because an H.264 slice header can be decoded
// only with the sets it refers to.
class H264StreamDescriptor : public SPL::BaseStreamDetector {
 public:
  H264StreamDescriptor() = default;
  H264StreamDescriptor(const H264StreamDescriptor& o) : BaseStreamDetector(o) { CopyFields(o); }
  H264StreamDescriptor& operator=(const H264StreamDescriptor& o) {
    BaseStreamDetector::operator=(o);
    CopyFields(o);
    return *this;
  }
  bool Detect(const uint8_t* data, int32_t size, bool strict);
  H264HdrSeqParSet sps;
  H264HdrPictParSet pps;
  H264HdrSlice slice;
  const uint8_t* resume = nullptr;

 private:
  // Every field declared above has to appear here, since both copy operations rely on this list.
  void CopyFields(const H264StreamDescriptor& o) {
    sps = o.sps;
    pps = o.pps;
    slice = o.slice;
    resume = o.resume;
  }
};

}  // namespace SPL_H264

namespace SPL_MPEG4 {

// Same copying scheme as the H.264 result: base part first, then CopyFields for the two headers
// and the resume pointer.
class MPEG4StreamDescriptor : public SPL::BaseStreamDetector {
 public:
  MPEG4StreamDescriptor() = default;
  MPEG4StreamDescriptor(const MPEG4StreamDescriptor& o) : BaseStreamDetector(o) { CopyFields(o); }
  MPEG4StreamDescriptor& operator=(const MPEG4StreamDescriptor& o) {
    BaseStreamDetector::operator=(o);
    CopyFields(o);
    return *this;
  }
  bool Detect(const uint8_t* data, int32_t size);
  MPEG4HdrVidObjLayer layer;
  MPEG4HdrVisObjStart object;
  const uint8_t* resume = nullptr;

 private:
  void CopyFields(const MPEG4StreamDescriptor& o) {
    layer = o.layer;
    object = o.object;
    resume = o.resume;
  }
};

}  // namespace SPL_MPEG4

namespace SPL_VC1 {

// Needs no copy code of its own: the implicit copy calls the base class copy and then copies the
// members, including a resume pointer into the original's data.
class VC1StreamDescriptor : public SPL::BaseStreamDetector {
 public:
  bool Detect(const uint8_t* data, int32_t size);
  VC1HdrSequenceLayer sequence;
  VC1HdrEntryPoint entry;
  VC1HdrPictureLayer picture;
  const uint8_t* resume = nullptr;
};

}  // namespace SPL_VC1

namespace SPL_AES3 {

class AES3StreamDescriptor : public SPL::BaseStreamDetector {
 public:
  // One PES packet's payload start; true once four equal headers came in a row.
  bool AddPacket(const uint8_t* data, int32_t size);
  bool IsConfirmed();
  // The count must restart with the header, otherwise packets from before the reset would add to a
  // new run. The channels and sample_bits fields keep their values.
  void Reset() override {
    BaseStreamDetector::Reset();
    header.Reset();
    count = 0;
  }
  AES3Hdr header;
  uint8_t channels = 0, sample_bits = 0;
  int32_t count = 0;
};

}  // namespace SPL_AES3

namespace SPL_AVCHDLPCM {

class AVCHDLPCMStreamDescriptor : public SPL::BaseStreamDetector {
 public:
  // The header's valid flag alone decides, so SetDetected has no influence on this result.
  bool IsDetected() const override { return header.IsValid(); }
  AVCHDLPCMHdr header;
};

}  // namespace SPL_AVCHDLPCM

namespace SPL_HDMV {

// HDMV presentation or interactive graphics and text subtitles: decided by PID alone.
class HDMV_GSStreamDescriptor : public SPL::BaseStreamDetector {
 public:
  int32_t reserved = 0;
};

}  // namespace SPL_HDMV

namespace SPL_SUBP {

// DVD sub-pictures: decided by stream id alone.
class SUBPStreamDescriptor : public SPL::BaseStreamDetector {
 public:
  // Detected from the start, as no payload has to be examined.
  SUBPStreamDescriptor() { detected_ = true; }
  // Does not call the base Reset, which would clear detected_ and lose a result that nothing would
  // set again.
  void Reset() override { reserved = 0; }
  int32_t reserved = 0;
};

}  // namespace SPL_SUBP

namespace SPL {

class DetectStreams;

// Sub-stream kinds of private stream 1.
enum SubStreamKind : int32_t { kSubAC3 = 1, kSubLPCM = 2, kSubPicture = 3, kSubDTS = 4 };

// One private-stream-1 sub-stream being sniffed.
class DetectStreamsSub {
 public:
  // The key is held per sub-stream, and parent is a plain back pointer. The parent owns its
  // sub-streams through subs_, so it outlives those stored there.
  DetectStreamsSub(DetectStreams* parent, const StreamKey& key, int32_t sub_kind);
  virtual ~DetectStreamsSub() = default;
  void AddPayload(const uint8_t* data, int32_t size, bool unit_start);
  void Check();

  DetectStreams* parent;
  StreamKey key;
  // Starts at 0, whereas sub_kind holds the kind handed in at construction; keep the expected and
  // the found kind apart.
  int32_t detected_kind = 0;
  int32_t sub_kind;
  SPL_AC3::AC3StreamDescriptor ac3;
  SPL_LPCM::LPCMStreamDescriptor lpcm;
  SPL_DTS::DTSStreamDescriptor dts;

 private:
  // Each sub-stream collects its own bytes, so interleaved packets of several sub-streams do not
  // mix.
  BufferSequential buffer_;
};

// The content sniffer: collects a PES stream's payload and decides its codec by kind hint.
class DetectStreams {
 public:
  DetectStreams(const StreamKey& key, int32_t hint);
  // Sub-streams point back to their parent, so a copied or moved sniffer would leave those
  // pointers on the old object.
  DetectStreams(const DetectStreams&) = delete;
  DetectStreams& operator=(const DetectStreams&) = delete;
  virtual ~DetectStreams();

  virtual bool Detect(bool force);
  // The hooks from here on do nothing by default, so a subclass overrides just the codecs it
  // handles. Calls made while the base constructor or destructor runs would reach these empty
  // bodies, not the overrides.
  virtual void OnVES(SPL_VES::VESStreamDetector*) {}
  virtual void OnAES(SPL_AES::AESStreamDescriptor*) {}
  virtual void OnAAC(SPL_AAC::AACStreamDescriptor*) {}
  virtual void OnAES3(SPL_AES3::AES3StreamDescriptor*) {}
  virtual void OnSubAC3(SPL_AC3::AC3StreamDescriptor*, StreamKey*) {}
  virtual void OnAC3(SPL_AC3::AC3StreamDescriptor*) {}
  virtual void OnSubLPCM(SPL_LPCM::LPCMStreamDescriptor*, StreamKey*) {}
  virtual void OnH264(SPL_H264::H264StreamDescriptor*) {}
  virtual void OnMPEG4(SPL_MPEG4::MPEG4StreamDescriptor*) {}
  virtual void OnVC1(SPL_VC1::VC1StreamDescriptor*) {}
  virtual void OnSUBP(SPL_SUBP::SUBPStreamDescriptor*, StreamKey*) {}
  virtual void OnKind16() {}
  virtual void OnHDMVGraphics(SPL_HDMV::HDMV_GSStreamDescriptor*, StreamKey*) {}
  virtual void OnAVCHDLPCM(SPL_AVCHDLPCM::AVCHDLPCMStreamDescriptor*, StreamKey*) {}
  virtual void OnSubDTS(SPL_DTS::DTSStreamDescriptor*, StreamKey*) {}
  virtual void OnDTS(SPL_DTS::DTSStreamDescriptor*) {}
  virtual void OnDTSHD(SPL_DTS::DTSHDStreamDescriptor*) {}
  virtual void OnPrivateStream2() {}

  void AddPayload(const uint8_t* data, int32_t size, bool unit_start);
  int32_t GetDetectedKind() const { return detected_kind_; }
  int32_t GetHint() const { return hint_; }
  const StreamKey& GetSniffedKey() const { return key_; }
  // A reference to the live map, ordered by its byte key; its entries stay owned by this object.
  const std::map<uint8_t, std::unique_ptr<DetectStreamsSub>>& SubStreams() const { return subs_; }
  // detected_kind_ is protected, so code that has only a parent pointer, such as DetectStreamsSub,
  // can record a kind through this. No hook is called and no detector's flag changes.
  void SetParentDetected(int32_t kind) { detected_kind_ = kind; }

  // All detectors exist whatever the hint is, so the presence of a member says nothing about the
  // stream; check the detected kind or the flag of the detector concerned.
  SPL_VES::VESStreamDetector ves;
  SPL_AES::AESStreamDescriptor aes;
  SPL_AAC::AACStreamDescriptor aac;
  SPL_AC3::AC3StreamDescriptor ac3;
  SPL_H264::H264StreamDescriptor h264;
  SPL_MPEG4::MPEG4StreamDescriptor mpeg4;
  // Its flag is true from construction, so it is no evidence of a sub-picture stream by itself.
  SPL_SUBP::SUBPStreamDescriptor subp;
  SPL_AES3::AES3StreamDescriptor aes3;
  SPL_VC1::VC1StreamDescriptor vc1;
  SPL_HDMV::HDMV_GSStreamDescriptor hdmv;
  SPL_AVCHDLPCM::AVCHDLPCMStreamDescriptor avchd_lpcm;
  SPL_DTS::DTSStreamDescriptor dts;
  SPL_DTS::DTSHDStreamDescriptor dtshd;

 protected:
  void DetectStep();
  // Drops buffered bytes up to the earliest resume position among the given ones.
  void DropTo(std::initializer_list<const uint8_t*> resumes);

  StreamKey key_;
  BufferSequential buffer_;
  int32_t detected_kind_ = 0;
  int32_t hint_;
  uint8_t current_sub_ = 0xFF;
  // Held by pointer, so the address of a sub-stream stays the same while others are added.
  std::map<uint8_t, std::unique_ptr<DetectStreamsSub>> subs_;
};

}  // namespace SPL
