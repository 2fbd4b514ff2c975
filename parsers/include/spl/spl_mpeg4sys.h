// MPEG-4 systems (ISO/IEC 14496-1) inside MPEG-2 transport streams: the initial and object
// descriptors with their elementary-stream, decoder-configuration and sync-layer descriptors, and the
// sync-layer packet header. Descriptors use one tag byte and one length byte (0 to 255).
#pragma once

#include <cstdint>
#include <vector>

#include "spl/spl_base.h"
#include "spl/spl_buffers.h"

namespace SPL_MPEG4 {

// Declared ahead because the callbacks below take references to these classes, while several of
// them derive from the class that declares those callbacks.
class MPEG4DescriptorIOD;
class MPEG4DescriptorOD;
class MPEG4DescriptorES;
class MPEG4DescriptorSLConfig;
class MPEG4DescriptorDecoderConfig;

// Base of the descriptor classes: the descriptor loop and its callbacks.
class MPEG4DescriptorParser {
 public:
  virtual ~MPEG4DescriptorParser() = default;
  // The callbacks do nothing by default, so a descriptor overrides only those for the children it
  // keeps: ES descriptors for an object descriptor, the SL and decoder configuration for an ES
  // descriptor.
  virtual void OnIod(MPEG4DescriptorIOD&) {}
  virtual void OnOd(MPEG4DescriptorOD&) {}
  virtual void OnEs(MPEG4DescriptorES&) {}
  virtual void OnSlConfig(MPEG4DescriptorSLConfig&) {}
  virtual void OnDecoderConfig(MPEG4DescriptorDecoderConfig&) {}
  // Runs the callbacks on each descriptor found in len bytes; unknown tags are skipped by length.
  void ParseDescriptors(const uint8_t* data, int32_t len);
};

class MPEG4DescriptorSLConfig {
 public:
  virtual ~MPEG4DescriptorSLConfig() = default;
  // Replaces the object with a new one, valid flag included. A derived class with fields of its
  // own would need its own override, as this assignment covers only the members here.
  virtual void Reset() { *this = MPEG4DescriptorSLConfig(); }
  virtual bool IsValid() const { return valid; }
  bool Parse(const uint8_t* data, int32_t size, int32_t* consumed);
  void Write(SPL::BitstreamWriter& w) const;

  // A value of 0 means that the settings below are spelled out in the descriptor; other values
  // stand for a ready-made set.
  uint8_t predefined = 0;
  // Most of these flags decide whether a field exists in each sync-layer packet header, so a
  // header read with the wrong configuration is misaligned from its first bits.
  uint8_t useAccessUnitStartFlag = 0, useAccessUnitEndFlag = 0, useRandomAccessPointFlag = 0,
          hasRandomAccessUnitsOnlyFlag = 0, usePaddingFlag = 0, useTimeStampsFlag = 0, useIdleFlag = 0,
          durationFlag = 0;
  // Ticks per second, the second argument that SlTimeTo100ns expects; at 90000, a stamp of 45000
  // is half a second or 5000000 units.
  uint32_t timeStampResolution = 0;
  uint32_t OCRResolution = 0;
  // Widths in bits, not values. A timeStampLength of 33 means stamps wrap after 2 to the power of
  // 33 ticks; a length of 0 leaves the field no bits.
  uint8_t timeStampLength = 0, OCRLength = 0, AU_Length = 0, instantBitrateLength = 0;
  uint8_t degradationPriorityLength = 0;
  uint8_t AU_seqNumLength = 0, packetSeqNumLength = 0;
  uint32_t timeScale = 0;
  uint16_t accessUnitDuration = 0, compositionUnitDuration = 0;
  // Start times for streams whose packets carry no time stamps, used when useTimeStampsFlag is 0.
  uint64_t startDecodingTimeStamp = 0, startCompositionTimeStamp = 0;
  bool valid = false;
};

class MPEG4DescriptorDecoderSpecificInfo {
 public:
  struct BaseConfig {
    virtual ~BaseConfig() = default;
    std::vector<uint8_t> bytes;
    bool valid = false;
  };
  struct MPEG4ConfigAudioSpecific : BaseConfig {
    uint8_t audioObjectType = 0, samplingFrequencyIndex = 0;
    int32_t samplingFrequency = 0;
    uint8_t channelConfiguration = 0;
  };
  // A fixed slot: count tells how many of the 256 bytes are in use, so a longer parameter set does
  // not fit and count must not pass 256.
  struct ParameterSetSlot {
    int32_t count = 0;
    uint8_t bytes[256] = {};
  };
  struct MPEG4ConfigAVCSpecific : BaseConfig {
    // lengthSizeMinusOne is the size of the NAL length prefix less one: 3 means prefixes of four
    // bytes.
    uint8_t configurationVersion = 0, AVCProfileIndication = 0, profile_compatibility = 0,
            AVCLevelIndication = 0, lengthSizeMinusOne = 0, numOfSequenceParameterSets = 0,
            numOfPictureParameterSets = 0;
    // Slot indexes must stay below 32 in both arrays. The 64 slots of 260 bytes are stored inline,
    // so each decoder configuration, and each ES descriptor holding one, copies over 16 KB.
    ParameterSetSlot sps[32];
    ParameterSetSlot pps[32];
  };

  virtual ~MPEG4DescriptorDecoderSpecificInfo() = default;
  // Clears only the flag and leaves the old contents of the three configurations in place, so
  // check IsValid before reading them.
  virtual void Reset() { valid = false; }
  virtual bool IsValid() const { return valid; }
  // The bytes do not say what they describe, so the types from the enclosing decoder configuration
  // must be passed in: object type 0x40 is MPEG-4 audio and 0x21 is AVC.
  bool Parse(const uint8_t* data, int32_t size, int32_t* consumed, uint8_t object_type, uint8_t stream_type);
  void Write(SPL::BitstreamWriter& w) const;

  BaseConfig generic;
  MPEG4ConfigAudioSpecific audio;
  MPEG4ConfigAVCSpecific avc;
  bool valid = false;
};

class MPEG4DescriptorDecoderConfig : public MPEG4DescriptorParser {
 public:
  virtual void Reset();
  virtual bool IsValid() const { return valid; }
  bool Parse(const uint8_t* data, int32_t size, int32_t* consumed);
  void Write(SPL::BitstreamWriter& w) const;

  // Must be known before specific is parsed, because its Parse takes the object and stream type as
  // arguments.
  uint8_t objectTypeIndication = 0, streamType = 0, upStream = 0;
  uint32_t bufferSizeDB = 0, maxBitrate = 0, avgBitrate = 0;
  MPEG4DescriptorDecoderSpecificInfo specific;
  bool valid = false;
};

class MPEG4DescriptorES : public MPEG4DescriptorParser {
 public:
  // Stores a copy, so the result does not depend on how long the object in the descriptor loop
  // lives. If a second one arrives it replaces the first; the same holds for the decoder
  // configuration.
  void OnSlConfig(MPEG4DescriptorSLConfig& sl) override { slConfig = sl; }
  void OnDecoderConfig(MPEG4DescriptorDecoderConfig& dc) override { decoderConfig = dc; }
  // Assigning a new object also resets the nested SL and decoder configurations, which clearing
  // the flag alone would leave filled.
  virtual void Reset() { *this = MPEG4DescriptorES(); }
  virtual bool IsValid() const { return valid; }
  bool Parse(const uint8_t* data, int32_t size, int32_t* consumed);
  void Write(SPL::BitstreamWriter& w) const;

  // The key by which FindEs looks up a descriptor and MergeEs matches one.
  uint16_t ES_ID = 0;
  uint8_t streamDependenceFlag = 0, URL_Flag = 0, OCRstreamFlag = 0, streamPriority = 0;
  // Has meaning only with streamDependenceFlag set, just as OCR_ES_Id depends on OCRstreamFlag;
  // their 0 is otherwise no stream id.
  uint16_t dependsOn_ES_ID = 0;
  uint16_t OCR_ES_Id = 0;
  MPEG4DescriptorSLConfig slConfig;
  MPEG4DescriptorDecoderConfig decoderConfig;
  bool valid = false;
};

class MPEG4DescriptorOD : public MPEG4DescriptorParser {
 public:
  // Appends without looking for an equal ES_ID, so a repeated descriptor is listed twice; MergeEs
  // is the path that replaces.
  void OnEs(MPEG4DescriptorES& es) override { esList.push_back(es); }
  virtual bool Parse(const uint8_t* data, int32_t size, int32_t* consumed);
  virtual void Write(SPL::BitstreamWriter& w) const;
  virtual void Reset() {
    ObjectDescriptorID = URL_Flag = 0;
    // The list has to be emptied because OnEs only appends; otherwise the next parse would add to
    // the old streams.
    esList.clear();
    valid = false;
  }
  virtual bool IsValid() const { return valid; }
  // Replaces the kept ES descriptor with each one's ES_ID, or appends it.
  void MergeEs(const MPEG4DescriptorOD& other);
  // esList holds its elements by value, so a pointer to one of them is no longer usable once the
  // list grows, is cleared or is reassigned.
  const MPEG4DescriptorES* FindEs(uint16_t es_id) const;

  uint8_t ObjectDescriptorID = 0;
  uint8_t URL_Flag = 0;
  std::vector<MPEG4DescriptorES> esList;
  bool valid = false;
};

class MPEG4DescriptorIOD : public MPEG4DescriptorParser {
 public:
  // Appends a copy in the order found; an equal ES_ID is not looked for.
  void OnEs(MPEG4DescriptorES& es) override { esList.push_back(es); }
  // An IOD_descriptor (tag 0x1D) of ISO/IEC 13818-1 that wraps an InitialObjectDescriptor.
  bool Parse(const uint8_t* data, int32_t size, int32_t* consumed);
  virtual void Reset() { valid = false; }
  virtual bool IsValid() const { return valid; }
  const MPEG4DescriptorES* FindEs(uint16_t es_id) const;

  uint8_t Scope_of_IOD_label = 0, IOD_label = 0, ObjectDescriptorID = 0, URL_Flag = 0,
          includeInlineProfileLevelFlag = 0;
  uint8_t ODProfileLevelIndication = 0, sceneProfileLevelIndication = 0, audioProfileLevelIndication = 0,
          visualProfileLevelIndication = 0, graphicsProfileLevelIndication = 0;
  std::vector<MPEG4DescriptorES> esList;
  bool valid = false;
};

// The sync-layer packet header at the start of each SL packet.
class MPEG4HdrSyncLayer : public SPL::BaseHeaderSimple {
 public:
  void Reset() override { *this = MPEG4HdrSyncLayer(); }
  // Always false: the header cannot be read without its configuration.
  bool Parse(const uint8_t*, int32_t) { return false; }
  // Without useAccessUnitStartFlag the packet has no start bit, and default_au_start lets the
  // caller supply what the header cannot tell.
  bool Parse(const uint8_t* data, int32_t size, const MPEG4DescriptorSLConfig& sl, bool default_au_start);
  // Needs the same configuration the reader will use, since it fixes which fields appear and their
  // widths.
  void Write(SPL::BitstreamWriter& w, const MPEG4DescriptorSLConfig& sl);

  uint8_t accessUnitStartFlag = 0, accessUnitEndFlag = 0, OCRflag = 0, idleFlag = 0, paddingFlag = 0;
  // Counts the padding bits at the end of the payload. With paddingFlag set, 0 means that the
  // whole payload is padding.
  uint8_t paddingBits = 0;
  // Wraps at the configured width: with packetSeqNumLength 4, the number after 15 is 0, which is
  // no loss.
  uint16_t packetSequenceNumber = 0;
  uint8_t DegPrioflag = 0;
  uint16_t degradationPriority = 0;
  uint64_t objectClockReference = 0;
  uint8_t randomAccessPointFlag = 0;
  uint16_t AU_sequenceNumber = 0;
  uint8_t decodingTimeStampFlag = 0, compositionTimeStampFlag = 0, instantBitrateFlag = 0;
  // Raw ticks of timeStampResolution, each meaningful only when its flag above is set; 64 bits
  // hold the longest stamp a configuration can ask for.
  uint64_t decodingTimeStamp = 0, compositionTimeStamp = 0;
  uint8_t accessUnitLength = 0;
  uint32_t instantBitrate = 0;
  int32_t header_length = 0;
};

// A sync-layer time stamp in units of `resolution` per second as 100 ns units (multiplied first).
int64_t SlTimeTo100ns(uint64_t value, uint32_t resolution);

}  // namespace SPL_MPEG4
