// AC-3 and E-AC-3 elementary streams (ATSC A/52 and its Annex E).
#pragma once

#include "spl/spl_processor.h"

namespace SPL_AC3 {

class AC3Hdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // True also when either header is invalid, so two headers that were never parsed count as
  // different. Only the sample rate and frame size are compared: a change of acmod or bit_rate
  // alone still gives false.
  bool DiffersFrom(const AC3Hdr& o) const {
    return !(valid && o.valid && sample_rate == o.sample_rate && frame_size == o.frame_size);
  }
  uint8_t substreamid = 0, strmtyp = 0, fscod2 = 0, numblkscod = 0, dialnorm2 = 0, compr2e = 0, compr2 = 0,
          chanmape = 0;
  uint16_t chanmap = 0;
  uint8_t big_endian_sync = 0;
  uint16_t crc1 = 0;
  uint8_t fscod = 0, frmsizecod = 0;
  uint16_t sample_rate = 0;
  uint8_t channels = 0;
  uint16_t frame_size = 0;
  int32_t bit_rate = 0;
  int64_t frame_duration = 0;
  uint8_t bsid = 0, bsmod = 0, acmod = 0, cmixlev = 0, surmixlev = 0, dsurmod = 0, lfeon = 0, dialnorm = 0,
          compre = 0, compr = 0, langcode = 0, langcod = 0;
};

class AC3Parser : public SPL::ParserSimpleT<AC3Parser> {
 public:
  // The next search starts 4 bytes after a found sync, and a sync needs at least 11 bytes from its
  // own start. In a 20-byte buffer the last offset accepted is 9, because 20 - 9 = 11 is more than
  // 10.
  AC3Parser() : ParserSimpleT(4, 10) {}
  bool IsUnitStart(const uint8_t* p) const override {
    // The sync word is matched in both byte orders, so streams with swapped 16-bit words are
    // framed as well.
    return (p[0] == 0x0B && p[1] == 0x77) || (p[0] == 0x77 && p[1] == 0x0B);
  }
};

class AC3ParserConsumer : public SPL::BaseParserConsumer, private SPL::FrameSync {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;
  // Only the sync state is cleared; header keeps its last values and its valid flag.
  void Reset() override { ResetSync(); }
  AC3Hdr header;

 private:
  SPL::BaseEventParser<AC3Hdr> event_;
};

// The sole state equals the initial E(0), so GetState cannot show whether a header was announced
// yet; GetEvent is null until the first announcement.
enum E_AC3StreamState { AC3_HDR = 0 };

class AC3Stream : public SPL::ElementaryStream<E_AC3StreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

using AC3Processor = SPL::ParserProcessor<AC3Parser, AC3ParserConsumer, AC3Stream>;
using AC3ProcessorInPlace = SPL::ParserProcessorInPlace<AC3Parser, AC3ParserConsumer, AC3Stream>;

}  // namespace SPL_AC3
