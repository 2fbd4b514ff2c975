// AAC: ADTS frames and the LATM/LOAS configuration structures (ISO/IEC 14496-3, 13818-7).
#pragma once

#include "spl/spl_processor.h"

namespace SPL_AAC {

class AACHdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // True unless both headers are valid and agree on rate and channels, so a header that was never
  // parsed differs even from itself. 48000 Hz stereo against 44100 Hz stereo differs; a change of
  // profile alone does not.
  bool DiffersFrom(const AACHdr& o) const {
    return !(valid && o.valid && sampling_rate == o.sampling_rate && channels == o.channels);
  }
  int32_t id = 0;
  uint8_t layer = 0, protection_absent = 0;
  int32_t profile = 0;
  uint8_t sampling_frequency_index = 0, private_bit = 0, channel_configuration = 0, original_copy = 0,
          home = 0;
  uint8_t copy_id_bit = 0, copy_id_start = 0;
  uint16_t aac_frame_length = 0, adts_buffer_fullness = 0;
  uint8_t number_of_raw_data_blocks_in_frame = 0;
  int32_t sampling_rate = 0;
  uint8_t channels = 0;
  int64_t frame_duration = 0;
};

class AACGASpecificConfig : public SPL::BaseHeaderSimple {
 public:
  // Reads from the caller's reader, in the middle of a larger configuration. The channel
  // configuration and object type come from that enclosing structure and have to be known first.
  bool Parse(SPL::BitstreamReader& r, uint8_t channelConfiguration, uint8_t audioObjectType);
};

class AACAudioSpecificConfig : public SPL::BaseHeaderSimple {
 public:
  bool Parse(SPL::BitstreamReader& r);
  // Wraps the bytes in a reader of their own. Use the reader overload when the configuration sits
  // inside other data, because here the position reached is lost.
  bool Parse(const uint8_t* data, int32_t size) {
    SPL::BitstreamReader r(data, size);
    return Parse(r);
  }
  uint8_t audioObjectType = 0;
  int32_t samplingFrequency = 0;
  uint8_t channelConfiguration = 0;
};

class AACLATMStreamMuxConfig : public SPL::BaseHeaderSimple {
 public:
  // Advances the caller's reader, so payload lengths that follow the configuration can be read
  // with the same one.
  bool Parse(SPL::BitstreamReader& r);
  bool Parse(const uint8_t* data, int32_t size) {
    SPL::BitstreamReader r(data, size);
    return Parse(r);
  }
  uint8_t audioMuxVersion = 0, numSubFrames = 0, numProgram = 0, allStreamsSameTimeFraming = 0;
  uint8_t numLayer[16] = {};
  // Gives the stream index for a program and a layer; 16 x 16 pairs match the 256 entries of the
  // per-stream tables. progSIndx and laySIndx lead back from a stream to its program and layer.
  uint8_t streamID[16][16] = {};
  uint8_t frameLengthType[256] = {};
  uint16_t frameLength[256] = {};
  uint8_t progSIndx[256] = {}, laySIndx[256] = {};
  // Held by value, which makes the object large, so it is better placed on the heap than on the
  // stack.
  AACAudioSpecificConfig config[256];
  int32_t streamCount = 0;
};

class AACPayloadLengthInfo : public SPL::BaseHeaderSimple {
 public:
  // The mux configuration must have been parsed successfully beforehand, because it decides which
  // lengths are present.
  bool Parse(SPL::BitstreamReader& r, const AACLATMStreamMuxConfig& mux);
  bool Parse(const uint8_t* data, int32_t size, const AACLATMStreamMuxConfig& mux) {
    SPL::BitstreamReader r(data, size);
    return Parse(r, mux);
  }
  uint16_t MuxSlotLengthBytes[256] = {};
  uint8_t MuxSlotLengthCoded[256] = {}, AuEndFlag[256] = {}, progCIndx[256] = {}, layCIndx[256] = {};
};

class AACParser : public SPL::ParserSimpleT<AACParser> {
 public:
  AACParser() : ParserSimpleT(4, 10) {}
  // Tests the 12 sync bits only: FF F1 passes and FF E3 does not. FF FB passes too, so a match is
  // a candidate that the header parse must still confirm. Two bytes must be readable at p.
  bool IsUnitStart(const uint8_t* p) const override { return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }
};

// A header is reported when it follows the previous frame, or when the next frame's header confirms
// it (a lone sync pattern in other data is not a frame).
class AACParserConsumer : public SPL::BaseParserConsumer, private SPL::FrameSync {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;
  // Forgets the frame tracked so far, so a header after a reset is not accepted as the successor
  // of a frame from before it.
  void Reset() override { ResetSync(); }
  AACHdr header;

 private:
  SPL::BaseEventParser<AACHdr> event_;
};

enum E_AACStreamState { AAC_HDR = 0 };

class AACStream : public SPL::ElementaryStream<E_AACStreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

using AACProcessor = SPL::ParserProcessor<AACParser, AACParserConsumer, AACStream>;
using AACProcessorInPlace = SPL::ParserProcessorInPlace<AACParser, AACParserConsumer, AACStream>;

// LOAS AudioSyncStream frames (ISO/IEC 14496-3 1.7.2): an 11-bit sync 0x2B7 and a 13-bit length.
class LATMHdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // A 13-bit value, at most 8191. It leaves out the 3 bytes of sync and length, so a value of 100
  // belongs to a frame_length of 103.
  uint16_t audioMuxLengthBytes = 0;
  int32_t frame_length = 0;  // the whole LOAS frame, sync and length included
};

class LATMParser : public SPL::ParserSimpleT<LATMParser> {
 public:
  LATMParser() : ParserSimpleT(1, 3) {}
  // The 11 sync bits fill the first byte and the top three bits of the second; the low five
  // already belong to the length and are masked off. 56 E1 passes and 56 C0 does not.
  bool IsUnitStart(const uint8_t* p) const override { return p[0] == 0x56 && (p[1] & 0xE0) == 0xE0; }
};

// Tracks frames with the same FrameSync helper as the ADTS consumer, but in its own instance, so
// the two formats do not share sync state.
class LATMParserConsumer : public SPL::BaseParserConsumer, private SPL::FrameSync {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;
  void Reset() override { ResetSync(); }
  LATMHdr header;

 private:
  SPL::BaseEventParser<LATMHdr> event_;
};

enum E_LATMStreamState { LATM_FRAME = 0 };

class LATMStream : public SPL::ElementaryStream<E_LATMStreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

using LATMProcessor = SPL::ParserProcessor<LATMParser, LATMParserConsumer, LATMStream>;
using LATMProcessorInPlace = SPL::ParserProcessorInPlace<LATMParser, LATMParserConsumer, LATMStream>;

}  // namespace SPL_AAC
