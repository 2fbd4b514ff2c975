/*
 * Reads and writes MPEG-4 descriptors and sync-layer packet headers through a bit reader and
 * writer. ParseDescriptors walks a run of tag, length and body, offers the bytes to each
 * descriptor type in turn and hands a match to its handler. IOD, OD and ES bodies contain further
 * descriptors, so their Parse methods call it again, with a per-thread counter limiting the depth.
 * Where a type has a Write, it must keep to the field order of its Parse. The sync-layer
 * descriptor's flags and widths then decide which fields a packet header has.
 */
#include "spl/spl_mpeg4sys.h"

#include <algorithm>
#include <memory>

namespace SPL_MPEG4 {

namespace {

// Reads n bits (up to 64 are kept; a longer field keeps its last 64 bits).
uint64_t ReadBits64(SPL::BitstreamReader& r, int n) {
  uint64_t v = 0;
  // A 100-bit field skips 32 and then 4 bits, which leaves 64 to be read as two 32-bit halves.
  while (n > 64) {
    const int k = std::min(n - 64, 32);
    r.SkipBits(k);
    n -= k;
  }
  while (n > 0) {
    const int k = std::min(n, 32);
    v = (v << k) | r.GetBits(k);
    n -= k;
  }
  return v;
}

// Counterpart of ReadBits64: a field wider than 64 bits gets leading zeros, so the value reads
// back unchanged at the same width. With n = 70, 6 zero bits go out before the value. A width of 0
// writes nothing.
void PutBitsLong(SPL::BitstreamWriter& w, uint64_t v, int n) {
  while (n > 64) {
    w.PutBits(0, std::min(n - 64, 32));
    n -= std::min(n - 64, 32);
  }
  if (n > 0) w.PutBits(v, n);
}

// A descriptor's length byte is reserved first and set once the body is written.
class LengthScope {
 public:
  // Has to be created before the body is written, since the tag goes out here. Descriptors nested
  // in the body close their own scope first, so their bytes count towards the outer length.
  LengthScope(SPL::BitstreamWriter& w, uint8_t tag) : w_(w) {
    w_.PutByte(tag);
    at_ = w_.GetBytePosition();
    w_.PutByte(0);
  }
  ~LengthScope() {
    // Goes back to the reserved byte, writes the count and returns to the end, so later output
    // follows the body. The length byte itself is not counted: at_ = 1 and end = 6 give 6 - 1 - 1
    // = 4.
    const int32_t end = w_.GetBytePosition();
    w_.SetLength(at_);
    w_.PutByte(static_cast<uint8_t>(end - at_ - 1));
    w_.SetLength(end);
  }

 private:
  SPL::BitstreamWriter& w_;
  int32_t at_;
};

// Nesting of descriptors is bounded: a hostile stream cannot exhaust the stack.
thread_local int g_depth = 0;
// Eight nested calls of ParseDescriptors do their work; a ninth returns before it looks at its
// data.
constexpr int kMaxDepth = 8;

// The count goes up even when Ok() then fails, and the destructor takes it back either way, so
// early returns leave g_depth balanced.
struct DepthGuard {
  DepthGuard() { ++g_depth; }
  ~DepthGuard() { --g_depth; }
  bool Ok() const { return g_depth <= kMaxDepth; }
};

// Indexed by the 4-bit sampling frequency index, e.g. 3 gives 48000. ParseAudioConfig treats 12
// and above separately, so the table is not read past index 11.
const int32_t kSamplingFrequencies[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                          24000, 22050, 16000, 12000, 11025, 8000};

}  // namespace

// ---- descriptor loop

void MPEG4DescriptorParser::ParseDescriptors(const uint8_t* data, int32_t len) {
  DepthGuard guard;
  if (!guard.Ok() || !data) return;
  // One scratch object per type serves the whole run and is reset after its handler returns, so a
  // handler must take what it needs before that. Heap storage keeps the stack frame small while
  // calls nest.
  auto iod = std::make_unique<MPEG4DescriptorIOD>();
  auto od = std::make_unique<MPEG4DescriptorOD>();
  auto es = std::make_unique<MPEG4DescriptorES>();
  auto sl = std::make_unique<MPEG4DescriptorSLConfig>();
  auto dc = std::make_unique<MPEG4DescriptorDecoderConfig>();
  int32_t at = 0;
  // The tag and the length byte are both read, so two bytes must remain. A step is at least 2
  // bytes, which keeps the loop moving.
  while (len - at > 1) {
    const uint8_t* p = data + at;
    const int32_t left = len - at;
    int32_t consumed = 0;
    // Each type tests for a different tag, so the order of these attempts does not affect the
    // result.
    if (iod->Parse(p, left, &consumed)) {
      OnIod(*iod);
      iod->Reset();
    } else if (od->Parse(p, left, &consumed)) {
      OnOd(*od);
      od->Reset();
    } else if (es->Parse(p, left, &consumed)) {
      OnEs(*es);
      es->Reset();
    } else if (sl->Parse(p, left, &consumed)) {
      OnSlConfig(*sl);
      sl->Reset();
    } else if (dc->Parse(p, left, &consumed)) {
      OnDecoderConfig(*dc);
      dc->Reset();
    } else {
      // Reached for an unknown tag and also when a known type refused its bytes. It replaces the
      // value such a Parse may have left in consumed.
      consumed = p[1] + 2;
    }
    // A descriptor claiming more than is left ends the loop: with 10 bytes left and a length byte
    // of 50, the step is 10, not 52.
    at += std::min(consumed, left);
  }
}

// ---- IOD

bool MPEG4DescriptorIOD::Parse(const uint8_t* d, int32_t size, int32_t* consumed) {
  if (size < 4 || d[0] != 0x1D) return false;
  *consumed = d[1] + 2;
  // The IOD_descriptor's own bytes bound what is read.
  const int32_t n = std::min(size, *consumed);
  // The fixed part is 13 bytes: tag, length, scope, label, the inner tag and length, two bytes of
  // id and flags, and five level bytes up to d[12].
  if (n < 13) return false;
  Scope_of_IOD_label = d[2];
  IOD_label = d[3];
  if (d[4] != 0x02) return false;
  SPL::BitstreamReader r(d + 6, n - 6);
  ObjectDescriptorID = static_cast<uint8_t>(r.GetBits(10));
  URL_Flag = static_cast<uint8_t>(r.GetBit());
  includeInlineProfileLevelFlag = static_cast<uint8_t>(r.GetBit());
  ODProfileLevelIndication = d[8];
  sceneProfileLevelIndication = d[9];
  audioProfileLevelIndication = d[10];
  visualProfileLevelIndication = d[11];
  graphicsProfileLevelIndication = d[12];
  // Emptied before the nested descriptors are parsed, so no stream from an earlier parse stays in
  // the list.
  esList.clear();
  ParseDescriptors(d + 13, n - 13);
  return true;
}

// Returns the first entry with this id, or null. The pointer refers into esList, so do not keep it
// across a change to the list.
const MPEG4DescriptorES* MPEG4DescriptorIOD::FindEs(uint16_t id) const {
  for (const auto& e : esList)
    if (e.ES_ID == id) return &e;
  return nullptr;
}

// ---- OD

bool MPEG4DescriptorOD::Parse(const uint8_t* d, int32_t size, int32_t* consumed) {
  if (size < 4 || d[0] != 0x01) return false;
  *consumed = d[1] + 2;
  // Limits the nested parse to this descriptor, so it cannot run on into the next one: 40 bytes
  // given and a length byte of 20 make n = 22.
  const int32_t n = std::min(size, *consumed);
  SPL::BitstreamReader r(d + 2, n - 2);
  ObjectDescriptorID = static_cast<uint8_t>(r.GetBits(10));
  URL_Flag = static_cast<uint8_t>(r.GetBit());
  r.SkipBits(5);
  valid = true;
  // Id, flag and skipped bits are 10 + 1 + 5 = 16 bits, so nested descriptors start at offset 2 +
  // 2 = 4.
  if (n > 4) ParseDescriptors(d + 4, n - 4);
  return true;
}

void MPEG4DescriptorOD::Write(SPL::BitstreamWriter& w) const {
  LengthScope scope(w, 0x01);
  w.PutBits(ObjectDescriptorID, 10);
  w.PutBits(URL_Flag, 1);
  w.PutBits(0x1F, 5);
  for (const auto& e : esList) e.Write(w);
}

// An entry with a known ES_ID is replaced in place, and a new one goes to the end; entries missing
// from other stay. Merging {2, 3} into {1, 2} gives {1, 2, 3}, with 2 taken from other.
void MPEG4DescriptorOD::MergeEs(const MPEG4DescriptorOD& other) {
  for (const auto& e : other.esList) {
    auto it = std::find_if(esList.begin(), esList.end(), [&](const auto& k) { return k.ES_ID == e.ES_ID; });
    if (it != esList.end())
      *it = e;
    else
      esList.push_back(e);
  }
}

const MPEG4DescriptorES* MPEG4DescriptorOD::FindEs(uint16_t id) const {
  for (const auto& e : esList)
    if (e.ES_ID == id) return &e;
  return nullptr;
}

// ---- ES

bool MPEG4DescriptorES::Parse(const uint8_t* d, int32_t size, int32_t* consumed) {
  if (size < 4 || d[0] != 0x03) return false;
  const int32_t length = d[1];
  *consumed = length + 2;
  const int32_t n = std::min(size, *consumed);
  if (n < 5) return false;
  SPL::BitstreamReader r(d + 2, n - 2);
  ES_ID = static_cast<uint16_t>(r.GetBits(16));
  streamDependenceFlag = static_cast<uint8_t>(r.GetBit());
  URL_Flag = static_cast<uint8_t>(r.GetBit());
  OCRstreamFlag = static_cast<uint8_t>(r.GetBit());
  streamPriority = static_cast<uint8_t>(r.GetBits(5));
  // Follows the reader in bytes. Each optional id adds 2, so with both flags set the nested
  // descriptors start at offset 9.
  int32_t at = 5;
  if (streamDependenceFlag) {
    dependsOn_ES_ID = static_cast<uint16_t>(r.GetBits(16));
    at += 2;
  }
  if (OCRstreamFlag) {
    OCR_ES_Id = static_cast<uint16_t>(r.GetBits(16));
    at += 2;
  }
  valid = true;
  if (n > at) ParseDescriptors(d + at, n - at);
  return true;
}

void MPEG4DescriptorES::Write(SPL::BitstreamWriter& w) const {
  LengthScope scope(w, 0x03);
  w.PutBits(ES_ID, 16);
  w.PutBits(streamDependenceFlag, 1);
  w.PutBits(URL_Flag, 1);
  w.PutBits(OCRstreamFlag, 1);
  w.PutBits(streamPriority, 5);
  // The stream this one depends on is written as kept, never left as whatever the buffer held.
  if (streamDependenceFlag) w.PutBits(dependsOn_ES_ID, 16);
  if (OCRstreamFlag) w.PutBits(OCR_ES_Id, 16);
  // Only parts that were filled in are written. They lie inside this scope and so are included in
  // its length.
  if (decoderConfig.IsValid()) decoderConfig.Write(w);
  if (slConfig.IsValid()) slConfig.Write(w);
}

// ---- decoder configuration

void MPEG4DescriptorDecoderConfig::Reset() {
  objectTypeIndication = streamType = upStream = 0;
  bufferSizeDB = maxBitrate = avgBitrate = 0;
  // A fresh object also drops the codec bytes and their valid flags. Otherwise the next descriptor
  // parsed into the same object could still show the earlier codec data.
  specific = MPEG4DescriptorDecoderSpecificInfo();
  valid = false;
}

bool MPEG4DescriptorDecoderConfig::Parse(const uint8_t* d, int32_t size, int32_t* consumed) {
  if (size <= 3 || d[0] != 0x04) return false;
  const int32_t length = d[1];
  *consumed = length + 2;
  const int32_t n = std::min(size, *consumed);
  SPL::BitstreamReader r(d + 2, n - 2);
  objectTypeIndication = static_cast<uint8_t>(r.GetBits(8));
  streamType = static_cast<uint8_t>(r.GetBits(6));
  upStream = static_cast<uint8_t>(r.GetBit());
  r.SkipBits(1);
  bufferSizeDB = r.GetBits(24);
  maxBitrate = r.GetBits(32);
  avgBitrate = r.GetBits(32);
  // The fixed fields take 104 bits, or 13 bytes, so codec data starts at 2 + 13 = 15. Its parser
  // needs at least 4 bytes, so nothing is lost by passing over lengths of 14 and 15.
  if (length > 15 && n > 15) {
    int32_t c = 0;
    // The two types read above select the codec format. The result and c are not used: the outer
    // length sets the step, and this descriptor is valid without codec data too.
    specific.Parse(d + 15, n - 15, &c, objectTypeIndication, streamType);
  }
  valid = true;
  return true;
}

void MPEG4DescriptorDecoderConfig::Write(SPL::BitstreamWriter& w) const {
  LengthScope scope(w, 0x04);
  w.PutBits(objectTypeIndication, 8);
  w.PutBits(streamType, 6);
  w.PutBits(upStream, 1);
  w.PutBits(1, 1);
  w.PutBits(bufferSizeDB, 24);
  w.PutBits(maxBitrate, 32);
  w.PutBits(avgBitrate, 32);
  if (specific.IsValid()) specific.Write(w);
}

// ---- decoder-specific information

namespace {

// Takes 5 bits of object type, 4 of frequency index and 4 of channels. The bytes 0x12 0x10 give
// type 2, index 4 (44100) and 2 channels. Index 15 means that an explicit 24-bit frequency
// follows, and 13 and 14 yield 0.
bool ParseAudioConfig(const uint8_t* d, int32_t n,
                      MPEG4DescriptorDecoderSpecificInfo::MPEG4ConfigAudioSpecific& a) {
  SPL::BitstreamReader r(d, n);
  a.audioObjectType = static_cast<uint8_t>(r.GetBits(5));
  a.samplingFrequencyIndex = static_cast<uint8_t>(r.GetBits(4));
  if (a.samplingFrequencyIndex == 15)
    a.samplingFrequency = static_cast<int32_t>(r.GetBits(24));
  else if (a.samplingFrequencyIndex < 12)
    a.samplingFrequency = kSamplingFrequencies[a.samplingFrequencyIndex];
  else if (a.samplingFrequencyIndex == 12)
    a.samplingFrequency = 7350;
  else
    a.samplingFrequency = 0;
  a.channelConfiguration = static_cast<uint8_t>(r.GetBits(4));
  // The raw bytes are kept because Write sends them back as they are rather than rebuilding them
  // from the fields.
  a.bytes.assign(d, d + std::min<int32_t>(n, 1024));
  a.valid = true;
  return true;
}

// Reads the fixed bytes, then the sequence and picture parameter sets, each behind a 16-bit
// length. valid stays false until the announced number of picture sets has been passed; a record
// cut short returns false but leaves what was read so far in c.
bool ParseAvcConfig(const uint8_t* d, int32_t n,
                    MPEG4DescriptorDecoderSpecificInfo::MPEG4ConfigAVCSpecific& c) {
  c.bytes.assign(d, d + n);
  c.valid = false;
  for (auto& s : c.sps) s.count = 0;
  for (auto& s : c.pps) s.count = 0;
  if (n < 5) return false;
  c.configurationVersion = d[0];
  c.AVCProfileIndication = d[1];
  c.profile_compatibility = d[2];
  c.AVCLevelIndication = d[3];
  // The upper six bits must be ones and the lower two hold the size: 0xFF passes and gives
  // lengthSizeMinusOne = 3. In the next byte 0xE1 passes and announces one sequence set.
  if ((d[4] >> 2) != 0x3F) return false;
  c.lengthSizeMinusOne = d[4] & 3;
  if (n < 6 || (d[5] >> 5) != 7) return false;
  c.numOfSequenceParameterSets = d[5] & 0x1F;
  int32_t at = 6;
  for (int i = 0; i < c.numOfSequenceParameterSets; ++i) {
    if (n - at < 2) return false;
    const int32_t L = d[at] << 8 | d[at + 1];
    if (n - at < 2 + L) return false;
    // Three sets are stored, up to 256 bytes each, but the position moves past the whole set in
    // any case: L = 300 stores 256 bytes and moves on by 302.
    if (i < 3) {
      c.sps[i].count = std::min(L, 256);
      memcpy(c.sps[i].bytes, d + at + 2, static_cast<size_t>(c.sps[i].count));
    }
    at += 2 + L;
  }
  if (at >= n) return false;
  c.numOfPictureParameterSets = d[at++];
  if (c.numOfPictureParameterSets == 0) {
    c.valid = true;
    return true;
  }
  int read = 0;
  while (n - at > 1) {
    const int32_t L = d[at] << 8 | d[at + 1];
    if (n - at < 2 + L) break;
    if (read < 3) {
      c.pps[read].count = std::min(L, 256);
      memcpy(c.pps[read].bytes, d + at + 2, static_cast<size_t>(c.pps[read].count));
    }
    at += 2 + L;
    // Sets that were passed over count as well, so a record announcing five is complete only after
    // the fifth.
    if (++read == c.numOfPictureParameterSets) {
      c.valid = true;
      return true;
    }
  }
  return false;
}

// Rebuilds the record from the fields. The reserved bits go out as ones (0x3F and 7), the values
// ParseAvcConfig insists on.
void WriteAvcConfig(SPL::BitstreamWriter& w,
                    const MPEG4DescriptorDecoderSpecificInfo::MPEG4ConfigAVCSpecific& c) {
  w.PutByte(c.configurationVersion);
  w.PutByte(c.AVCProfileIndication);
  w.PutByte(c.profile_compatibility);
  w.PutByte(c.AVCLevelIndication);
  w.PutBits(0x3F, 6);
  w.PutBits(c.lengthSizeMinusOne, 2);
  w.PutBits(7, 3);
  w.PutBits(c.numOfSequenceParameterSets, 5);
  for (int i = 0; i < c.numOfSequenceParameterSets && i < 32; ++i) {
    w.PutBits(static_cast<uint32_t>(c.sps[i].count), 16);
    w.PutBytes(c.sps[i].bytes, c.sps[i].count);
  }
  w.PutByte(c.numOfPictureParameterSets);
  for (int i = 0; i < c.numOfPictureParameterSets && i < 32; ++i) {
    w.PutBits(static_cast<uint32_t>(c.pps[i].count), 16);
    w.PutBytes(c.pps[i].bytes, c.pps[i].count);
  }
}

}  // namespace

bool MPEG4DescriptorDecoderSpecificInfo::Parse(const uint8_t* d, int32_t size, int32_t* consumed,
                                               uint8_t object_type, uint8_t stream_type) {
  if (size < 4 || d[0] != 0x05) return false;
  const int32_t length = d[1];
  *consumed = length + 2;
  const int32_t n = std::min(size - 2, length);
  const uint8_t* body = d + 2;
  // Stream type and object type together choose the format. For other pairs the body is kept as it
  // is in generic.
  if (stream_type == 5 && object_type == 0x40)
    ParseAudioConfig(body, n, audio);
  else if (stream_type == 4 && object_type == 0x21)
    ParseAvcConfig(body, n, avc);
  else {
    generic.bytes.assign(body, body + n);
    generic.valid = true;
  }
  // Says only that the descriptor was present; avc.valid tells whether an AVC record was complete.
  valid = true;
  return true;
}

void MPEG4DescriptorDecoderSpecificInfo::Write(SPL::BitstreamWriter& w) const {
  LengthScope scope(w, 0x05);
  // One form is written, the first one present in this order. With none, the descriptor has length
  // 0.
  if (audio.valid)
    w.PutBytes(audio.bytes.data(), static_cast<int32_t>(audio.bytes.size()));
  else if (avc.valid)
    WriteAvcConfig(w, avc);
  else if (!generic.bytes.empty())
    w.PutBytes(generic.bytes.data(), static_cast<int32_t>(generic.bytes.size()));
}

// ---- sync-layer configuration

bool MPEG4DescriptorSLConfig::Parse(const uint8_t* d, int32_t size, int32_t* consumed) {
  if (size < 4 || d[0] != 0x06) return false;
  *consumed = d[1] + 2;
  const int32_t n = std::min(size, *consumed);
  SPL::BitstreamReader r(d + 2, n - 2);
  predefined = static_cast<uint8_t>(r.GetBits(8));
  // Value 0 means the configuration is spelled out in the next 120 bits, or 15 bytes.
  if (predefined == 0) {
    useAccessUnitStartFlag = static_cast<uint8_t>(r.GetBit());
    useAccessUnitEndFlag = static_cast<uint8_t>(r.GetBit());
    useRandomAccessPointFlag = static_cast<uint8_t>(r.GetBit());
    hasRandomAccessUnitsOnlyFlag = static_cast<uint8_t>(r.GetBit());
    usePaddingFlag = static_cast<uint8_t>(r.GetBit());
    useTimeStampsFlag = static_cast<uint8_t>(r.GetBit());
    useIdleFlag = static_cast<uint8_t>(r.GetBit());
    durationFlag = static_cast<uint8_t>(r.GetBit());
    timeStampResolution = r.GetBits(32);
    OCRResolution = r.GetBits(32);
    timeStampLength = static_cast<uint8_t>(r.GetBits(8));
    OCRLength = static_cast<uint8_t>(r.GetBits(8));
    AU_Length = static_cast<uint8_t>(r.GetBits(8));
    instantBitrateLength = static_cast<uint8_t>(r.GetBits(8));
    degradationPriorityLength = static_cast<uint8_t>(r.GetBits(4));
    AU_seqNumLength = static_cast<uint8_t>(r.GetBits(5));
    packetSeqNumLength = static_cast<uint8_t>(r.GetBits(5));
    r.SkipBits(2);
  } else if (predefined == 1 || predefined == 2) {
    // The assignment would wipe predefined too, so it is saved and put back. Value 1 stands for a
    // resolution of 1000 with 32-bit times, and 2 for per-packet time stamp flags.
    const uint8_t p = predefined;
    *this = MPEG4DescriptorSLConfig();
    predefined = p;
    useTimeStampsFlag = p == 2 ? 1 : 0;
    timeStampResolution = p == 1 ? 1000 : 0;
    timeStampLength = p == 1 ? 32 : 0;
  }
  if (durationFlag) {
    timeScale = r.GetBits(32);
    accessUnitDuration = static_cast<uint16_t>(r.GetBits(16));
    compositionUnitDuration = static_cast<uint16_t>(r.GetBits(16));
  }
  // Without time stamps in the packets, the descriptor carries the start times, two 32-bit values
  // for predefined 1. The width is an 8-bit field and can reach 255, hence ReadBits64.
  if (!useTimeStampsFlag) {
    startDecodingTimeStamp = ReadBits64(r, timeStampLength);
    startCompositionTimeStamp = ReadBits64(r, timeStampLength);
  }
  valid = true;
  return true;
}

void MPEG4DescriptorSLConfig::Write(SPL::BitstreamWriter& w) const {
  LengthScope scope(w, 0x06);
  w.PutBits(predefined, 8);
  if (predefined == 0) {
    // The list has to keep the order in which Parse reads the flags.
    for (uint8_t f :
         {useAccessUnitStartFlag, useAccessUnitEndFlag, useRandomAccessPointFlag,
          hasRandomAccessUnitsOnlyFlag, usePaddingFlag, useTimeStampsFlag, useIdleFlag, durationFlag})
      w.PutBits(f, 1);
    w.PutBits(timeStampResolution, 32);
    w.PutBits(OCRResolution, 32);
    w.PutBits(timeStampLength, 8);
    w.PutBits(OCRLength, 8);
    w.PutBits(AU_Length, 8);
    w.PutBits(instantBitrateLength, 8);
    w.PutBits(degradationPriorityLength, 4);
    w.PutBits(AU_seqNumLength, 5);
    w.PutBits(packetSeqNumLength, 5);
    w.PutBits(3, 2);
  }
  if (durationFlag) {
    w.PutBits(timeScale, 32);
    w.PutBits(accessUnitDuration, 16);
    w.PutBits(compositionUnitDuration, 16);
  }
  if (!useTimeStampsFlag) {
    PutBitsLong(w, startDecodingTimeStamp, timeStampLength);
    PutBitsLong(w, startCompositionTimeStamp, timeStampLength);
  }
}

// ---- sync-layer packet header

bool MPEG4HdrSyncLayer::Parse(const uint8_t* d, int32_t size, const MPEG4DescriptorSLConfig& sl,
                              bool default_au_start) {
  Reset();
  SPL::BitstreamReader r(d, size < 0 ? 0 : size);
  int64_t bits = 0;
  // Counts the bits asked for even after the data has run out, as the header has no length field
  // of its own.
  auto get = [&](int n) -> uint64_t {
    bits += n;
    return ReadBits64(r, n);
  };
  accessUnitStartFlag = sl.useAccessUnitStartFlag ? static_cast<uint8_t>(get(1)) : default_au_start;
  if (sl.useAccessUnitEndFlag) accessUnitEndFlag = static_cast<uint8_t>(get(1));
  // With neither flag configured, each packet is one complete access unit, whatever
  // default_au_start says.
  if (!sl.useAccessUnitStartFlag && !sl.useAccessUnitEndFlag) accessUnitStartFlag = accessUnitEndFlag = 1;
  if (sl.OCRLength > 0) OCRflag = static_cast<uint8_t>(get(1));
  if (sl.useIdleFlag) idleFlag = static_cast<uint8_t>(get(1));
  if (sl.usePaddingFlag) paddingFlag = static_cast<uint8_t>(get(1));
  if (paddingFlag) paddingBits = static_cast<uint8_t>(get(3));
  // An idle packet, or one flagged as padding with a count of 0, has no further header fields.
  if (!idleFlag && !(paddingFlag && paddingBits == 0)) {
    if (sl.packetSeqNumLength > 0) packetSequenceNumber = static_cast<uint16_t>(get(sl.packetSeqNumLength));
    if (sl.degradationPriorityLength > 0) {
      DegPrioflag = static_cast<uint8_t>(get(1));
      if (DegPrioflag) degradationPriority = static_cast<uint16_t>(get(sl.degradationPriorityLength));
    }
    if (OCRflag) objectClockReference = get(sl.OCRLength);
    if (accessUnitStartFlag) {
      randomAccessPointFlag =
          sl.useRandomAccessPointFlag ? static_cast<uint8_t>(get(1)) : sl.hasRandomAccessUnitsOnlyFlag;
      if (sl.AU_seqNumLength > 0) AU_sequenceNumber = static_cast<uint16_t>(get(sl.AU_seqNumLength));
      if (sl.useTimeStampsFlag) {
        // The flags come first and their values follow after instantBitrateFlag, so these reads
        // cannot be regrouped.
        decodingTimeStampFlag = static_cast<uint8_t>(get(1));
        compositionTimeStampFlag = static_cast<uint8_t>(get(1));
      }
      if (sl.instantBitrateLength > 0) instantBitrateFlag = static_cast<uint8_t>(get(1));
      if (decodingTimeStampFlag) decodingTimeStamp = get(sl.timeStampLength);
      if (compositionTimeStampFlag) compositionTimeStamp = get(sl.timeStampLength);
      if (sl.AU_Length > 0) accessUnitLength = static_cast<uint8_t>(get(sl.AU_Length));
      if (instantBitrateFlag) instantBitrate = static_cast<uint32_t>(get(sl.instantBitrateLength));
    }
  }
  // Rounded up to whole bytes, e.g. 13 bits make 2. It can exceed size when the data was short, so
  // limit it before using it as an offset.
  header_length = static_cast<int32_t>((bits + 7) / 8);
  valid = true;
  return true;
}

// Mirrors Parse and must change together with it. The reader needs the same sl, because nothing in
// the header tells which fields are present.
void MPEG4HdrSyncLayer::Write(SPL::BitstreamWriter& w, const MPEG4DescriptorSLConfig& sl) {
  int64_t bits = 0;
  auto put = [&](uint64_t v, int n) {
    bits += n;
    PutBitsLong(w, v, n);
  };
  if (sl.useAccessUnitStartFlag) put(accessUnitStartFlag, 1);
  if (sl.useAccessUnitEndFlag) put(accessUnitEndFlag, 1);
  if (sl.OCRLength > 0) put(OCRflag, 1);
  if (sl.useIdleFlag) put(idleFlag, 1);
  if (sl.usePaddingFlag) put(paddingFlag, 1);
  if (paddingFlag) put(paddingBits, 3);
  if (!idleFlag && !(paddingFlag && paddingBits == 0)) {
    if (sl.packetSeqNumLength > 0) put(packetSequenceNumber, sl.packetSeqNumLength);
    if (sl.degradationPriorityLength > 0) {
      put(DegPrioflag, 1);
      if (DegPrioflag) put(degradationPriority, sl.degradationPriorityLength);
    }
    if (OCRflag) put(objectClockReference, sl.OCRLength);
    if (accessUnitStartFlag) {
      if (sl.useRandomAccessPointFlag) put(randomAccessPointFlag, 1);
      if (sl.AU_seqNumLength > 0) put(AU_sequenceNumber, sl.AU_seqNumLength);
      if (sl.useTimeStampsFlag) {
        put(decodingTimeStampFlag, 1);
        put(compositionTimeStampFlag, 1);
      }
      if (sl.instantBitrateLength > 0) put(instantBitrateFlag, 1);
      if (decodingTimeStampFlag) put(decodingTimeStamp, sl.timeStampLength);
      if (compositionTimeStampFlag) put(compositionTimeStamp, sl.timeStampLength);
      if (sl.AU_Length > 0) put(accessUnitLength, sl.AU_Length);
      if (instantBitrateFlag) put(instantBitrate, sl.instantBitrateLength);
    }
  }
  // Zero bits complete the last byte, so the payload starts on a byte boundary: 13 bits get 3
  // more.
  if (bits % 8) w.PutBits(0, static_cast<int>(8 - bits % 8));
  header_length = static_cast<int32_t>((bits + 7) / 8);
}

// Converts ticks to 100 ns units, rounding down: 45000 at a resolution of 90000 gives 5000000,
// half a second. The product can exceed 64 bits, hence the 128-bit step; a result too large is
// held at INT64_MAX, and a resolution of 0 gives 0.
int64_t SlTimeTo100ns(uint64_t value, uint32_t resolution) {
  if (resolution == 0) return 0;
  const unsigned __int128 v = static_cast<unsigned __int128>(value) * 10000000u / resolution;
  return v > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

}  // namespace SPL_MPEG4
