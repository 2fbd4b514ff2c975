// DTS core (ETSI TS 102 114) and DTS-HD extension substream elementary streams.
#pragma once

#include "spl/spl_processor.h"

namespace SPL_DTS {

// 16-bit big-endian sync 7F FE 80 01, or the 14-bit big-endian packed form 1F FF E8 00 07 Fx.
bool IsDTSSync(const uint8_t* p, bool* packed14);

class DTSHdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // Only sample_rate and FSIZE are compared, so a change of AMODE or bit_rate alone does not count
  // as a difference.
  bool DiffersFrom(const DTSHdr& o) const {
    // The negation covers validity too: if either header is not valid the result is true, so a
    // default-constructed header differs from everything, itself included.
    return !(valid && o.valid && sample_rate == o.sample_rate && FSIZE == o.FSIZE);
  }
  bool FTYPE = false;
  uint8_t SHORT = 0;
  bool CPF = false;
  uint8_t NBLKS = 0;
  // Holds the frame length less one, so FrameBytes adds the one back before it does anything else.
  uint16_t FSIZE = 0;
  uint8_t AMODE = 0;
  // Sixteen bits reach 65535, which holds 48000 but not 96000.
  uint16_t sample_rate = 0;
  int32_t bit_rate = 0;
  bool DYNF = false, TIMEF = false, AUXF = false, HDCD = false;
  uint8_t EXT_AUDIO_ID = 0;
  bool EXT_AUDIO = false;
  uint8_t ASPF = 0, LFF = 0, HFLAG = 0;
  // Selects the formula in FrameBytes. With FSIZE 1005 the frame is 1006 bytes or 8048 bits;
  // packed, that takes (8048 + 13) / 14 = 575 words, which is 1150 bytes.
  bool packed14 = false;
  int64_t frame_duration = 0;
  // Bytes the frame takes in the stream (FSIZE + 1, or the 16-bit words that carry it 14 bits each).
  int32_t FrameBytes() const { return packed14 ? ((FSIZE + 1) * 8 + 13) / 14 * 2 : FSIZE + 1; }
};

class DTSHDHdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // Two valid headers are equal whatever their fields hold; only a missing valid flag on either
  // side makes them differ.
  bool DiffersFrom(const DTSHDHdr& o) const { return !(valid && o.valid); }
  uint32_t fixed_rate = 1920000;
  uint16_t header_size = 0;
  int32_t substream_size = 0;
  uint8_t presentations = 0, assets = 0;
  uint16_t reference_clock = 0;
  int64_t frame_duration = 0;
};

// CRC-16 (polynomial 0x1021, MSB first) over n bytes starting from crc.
uint16_t Crc16(uint16_t crc, const uint8_t* data, int32_t n);

class DTSParser : public SPL::ParserSimpleT<DTSParser> {
 public:
  DTSParser() : ParserSimpleT(4, 12) {}
  bool IsUnitStart(const uint8_t* p) const override {
    // IsDTSSync needs somewhere to report the form it found. The value is dropped, since either
    // form starts a unit.
    bool packed;
    return IsDTSSync(p, &packed);
  }
};

class DTSHDParser : public SPL::ParserSimpleT<DTSHDParser> {
 public:
  DTSHDParser() : ParserSimpleT(4, 12) {}
  bool IsUnitStart(const uint8_t* p) const override {
    // This is the extension substream sync word 0x64582025 in stream order. Four bytes must be
    // readable at p.
    return p[0] == 0x64 && p[1] == 0x58 && p[2] == 0x20 && p[3] == 0x25;
  }
};

class DTSParserConsumer : public SPL::BaseParserConsumer, private SPL::FrameSync {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;
  // Forgets the frame sync but does not itself touch header, which a caller can still read
  // afterwards.
  void Reset() override { ResetSync(); }
  DTSHdr header;

 private:
  SPL::BaseEventParser<DTSHdr> event_;
};

class DTSHDParserConsumer : public SPL::BaseParserConsumer, private SPL::FrameSync {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;
  void Reset() override { ResetSync(); }
  DTSHDHdr header;

 private:
  SPL::BaseEventParser<DTSHDHdr> event_;
};

enum E_DTSStreamState { DTS_HDR = 0 };
enum E_DTSHDStreamState { DTSHD_HDR = 0 };

class DTSStream : public SPL::ElementaryStream<E_DTSStreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

class DTSHDStream : public SPL::ElementaryStream<E_DTSHDStreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

using DTSProcessor = SPL::ParserProcessor<DTSParser, DTSParserConsumer, DTSStream>;
using DTSProcessorInPlace = SPL::ParserProcessorInPlace<DTSParser, DTSParserConsumer, DTSStream>;
using DTSHDProcessor = SPL::ParserProcessor<DTSHDParser, DTSHDParserConsumer, DTSHDStream>;
using DTSHDProcessorInPlace = SPL::ParserProcessorInPlace<DTSHDParser, DTSHDParserConsumer, DTSHDStream>;

}  // namespace SPL_DTS
