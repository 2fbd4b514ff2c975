// MPEG-1/2 audio elementary streams (ISO/IEC 11172-3, 13818-3) and the SMPTE 302M AES3 header.
#pragma once

#include "spl/spl_processor.h"

namespace SPL_AES {

class AESHdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  bool DiffersFrom(const AESHdr& o) const;

  int32_t version = 0, layer = 0, mode = 0;
  uint8_t mode_extension = 0, protection_bit = 0, padding_bit = 0, copy_bit = 0, original_bit = 0,
          emphasis = 0;
  uint8_t bitrate_index = 0, sampling_frequency_index = 0;
  int32_t bit_rate = 0, sampling_rate = 0, frame_length = 0;
  int64_t frame_duration = 0;
};

class AESParser : public SPL::ParserSimpleT<AESParser> {
 public:
  // A sync is accepted only with 7 or more bytes from its start, so in a 10-byte buffer offset 3
  // is the last candidate. The search then goes on 2 bytes later, just behind the two bytes
  // tested.
  AESParser() : ParserSimpleT(2, 6) {}
  // Tests the eleven set sync bits: all of the first byte and the top three bits of the second. FF
  // FB passes and FF C0 does not. An ADTS header beginning FF F1 passes too, so a match alone does
  // not prove MPEG audio; version and layer bits are not looked at here.
  bool IsUnitStart(const uint8_t* p) const override { return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0; }
};

class AESParserConsumer : public SPL::BaseParserConsumer, private SPL::FrameSync {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;
  // Forgets the sync state only. A caller that must not see the old header has to reset header
  // itself.
  void Reset() override { ResetSync(); }
  AESHdr header;

 private:
  // One event object lives inside the consumer, so a pointer to it ends with the consumer and its
  // contents change with the next Set.
  SPL::BaseEventParser<AESHdr> event_;
};

enum E_AESStreamState { AES_HDR = 0 };

class AESStream : public SPL::ElementaryStream<E_AESStreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

using AESProcessor = SPL::ParserProcessor<AESParser, AESParserConsumer, AESStream>;
using AESProcessorInPlace = SPL::ParserProcessorInPlace<AESParser, AESParserConsumer, AESStream>;

}  // namespace SPL_AES

namespace SPL_AES3 {

class AES3Hdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // Invalid on either side means different. The test uses number_channels and bits_per_sample;
  // channels, sample_bits and audio_packet_size are left out, so a packet of another length with
  // the same format is no change.
  bool DiffersFrom(const AES3Hdr& o) const {
    return !(valid && o.valid && number_channels == o.number_channels &&
             bits_per_sample == o.bits_per_sample);
  }
  uint16_t audio_packet_size = 0;
  uint8_t number_channels = 0, channel_identification = 0, bits_per_sample = 0, alignment_bits = 0;
  uint8_t channels = 0, sample_bits = 0;
};

enum E_AES3StreamState { AES3_HDR = 0 };

// SMPTE 302M audio: one AES3 header at the start of every PES payload, announced per packet.
class AES3Stream : public SPL::BaseStream,
                   public SPL::BaseEventConsumer,
                   public SPL::StreamState<E_AES3StreamState>,
                   public SPL::ParserProcessorBase {
 public:
  // Events and payloads are accepted and ignored, because this stream acts as its own processor:
  // data enters through ProcessData, with no separate parser and consumer in between.
  bool ProcessEvent(SPL::BaseEvent*, SPL::SkipInfo*) override { return true; }
  bool ProcessPayload(int64_t, const uint8_t*, int32_t, SPL::SkipInfo*, bool) override { return true; }
  bool ProcessData(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                   bool unit_start) override;
  // This class keeps no byte buffer between packets, so there is nothing to discard or flush, and
  // the size queries below report 0. The header is left as it was.
  void Reset() override {}
  void Flush() override {}
  int64_t GetProcessedSize() const override { return 0; }
  int64_t GetPendingSkip() const override { return 0; }
  int64_t GetLastUnitEnd() const override { return 0; }
  AES3Hdr header;

 private:
  SPL::BaseEventParser<AES3Hdr> event_;
};

}  // namespace SPL_AES3
