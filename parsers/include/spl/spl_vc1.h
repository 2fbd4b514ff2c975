// VC-1 elementary streams (SMPTE 421M): sequence, entry-point and picture headers.
#pragma once

#include "spl/spl_ves.h"

namespace SPL_VC1 {

// Simple/Main and Advanced profile streams code different groups of these fields, so look at
// PROFILE before reading the rest; a zero may only mean that the field was not sent.
class VC1HdrSequenceLayer : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  uint8_t PROFILE = 0;
  // Simple and Main profile (STRUCT_C)
  uint8_t RES_SM = 0, FRMRTQ_POSTPROC = 0, BITRTQ_POSTPROC = 0, LOOPFILTER = 0, RES_X8 = 0, MULTIRES = 0,
          RES_FASTTX = 0, FASTUVMC = 0, EXTENDED_MV = 0, DQUANT = 0, VSTRANSFORM = 0, RES_TRANSTAB = 0,
          OVERLAP = 0, SYNCMARKER = 0, RANGERED = 0, MAXBFRAMES = 0, QUANTIZER = 0, FINTERPFLAG = 0,
          RES_RTM_FLAG = 0;
  // Advanced profile
  uint8_t LEVEL = 0, COLORDIFF_FORMAT = 0, POSTPROCFLAG = 0;
  uint16_t MAX_CODED_WIDTH = 0, MAX_CODED_HEIGHT = 0;
  uint8_t PULLDOWN = 0, INTERLACE = 0, TFCNTRFLAG = 0, PSF = 0, DISPLAY_EXT = 0;
  uint16_t DISP_HORIZ_SIZE = 0, DISP_VERT_SIZE = 0;
  // The defaults of 1 describe square pixels, so a stream that sends no aspect ratio still gives a
  // usable 1:1.
  uint8_t ASPECT_RATIO_FLAG = 0, ASPECT_RATIO = 1, ASPECT_HORIZ_SIZE = 1, ASPECT_VERT_SIZE = 1;
  uint8_t FRAMERATE_FLAG = 0, FRAMERATEIND = 0, FRAMERATENR = 0, FRAMERATEDR = 0;
  uint16_t FRAMERATEEXP = 0;
  uint8_t COLOR_FORMAT_FLAG = 0, COLOR_PRIM = 0, TRANSFER_CHAR = 0, MATRIX_COEF = 0;
  uint8_t HRD_PARAM_FLAG = 0, HRD_NUM_LEAKY_BUCKETS = 0, BIT_RATE_EXPONENT = 0, BUFFER_SIZE_EXPONENT = 0;
  // One entry per leaky bucket. The coded count has 5 bits, at most 31, so it fits the 32 slots.
  uint16_t HRD_RATE[32] = {}, HRD_BUFFER[32] = {};
};

class VC1HdrEntryPoint : public SPL::BaseHeaderSimple {
 public:
  // Refuses all input: an entry point cannot be decoded on its own, since the number of HRD_FULL
  // entries comes from the sequence header. Use the overload that takes seq.
  bool Parse(const uint8_t*, int32_t) { return false; }
  bool Parse(const uint8_t* data, int32_t size, const VC1HdrSequenceLayer& seq);
  uint8_t BROKEN_LINK = 0, CLOSED_ENTRY = 0, PANSCAN_FLAG = 0, REFDIST_FLAG = 0, LOOPFILTER = 0, FASTUVMC = 0,
          EXTENDED_MV = 0, DQUANT = 0, VSTRANSFORM = 0, OVERLAP = 0, QUANTIZER = 0;
  uint8_t HRD_FULL[32] = {};
  uint8_t CODED_SIZE_FLAG = 0;
  // Meaningful only when CODED_SIZE_FLAG is set; otherwise the maximum size in the sequence header
  // applies.
  uint16_t CODED_WIDTH = 0, CODED_HEIGHT = 0;
  uint8_t EXTENDED_DMV = 0, RANGE_MAPY_FLAG = 0, RANGE_MAPY = 0, RANGE_MAPUV_FLAG = 0, RANGE_MAPUV = 0;
};

class VC1HdrPictureLayer : public SPL::BaseHeaderSimple {
 public:
  // Refuses all input, because sequence flags such as FINTERPFLAG, RANGERED and TFCNTRFLAG decide
  // which picture fields are present.
  bool Parse(const uint8_t*, int32_t) { return false; }
  bool Parse(const uint8_t* data, int32_t size, const VC1HdrSequenceLayer& seq);
  // I, P, B, BI or skipped ('S').
  char PictureType() const { return "?IPBBS"[picture_type >= 0 && picture_type <= 5 ? picture_type : 0]; }
  uint8_t INTERPFRM = 0, FRMCNT = 0, RANGEREDFRM = 0;
  // PictureType() maps picture_type 1 to 5 to I, P, B, B and S, so B and BI look alike there; 0 or
  // a value out of range, such as 6, gives '?'.
  int32_t FCM = 0, picture_type = 0;
  uint8_t TFCNTR = 0, RPTFRM = 0, TFF = 0, RFF = 0;
};

// Keeps the latest sequence header beside the other two, which need it for parsing. The aliases
// below feed it from the MPEG video parser, as both formats mark their units with start codes.
class VC1ParserConsumer : public SPL::BaseParserConsumer {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;
  VC1HdrSequenceLayer seq;
  VC1HdrEntryPoint entry;
  VC1HdrPictureLayer picture;

 private:
  SPL::BaseEventParser<VC1HdrSequenceLayer> ev_seq_;
  SPL::BaseEventParser<VC1HdrEntryPoint> ev_entry_;
  SPL::BaseEventParser<VC1HdrPictureLayer> ev_picture_;
};

// The numbers are labels and not stream order: a sequence header comes before its entry point, yet
// has the highest value.
enum E_VC1StreamState { VC1_ENTRY_POINT = 0, VC1_PICTURE = 1, VC1_SEQUENCE = 2 };

class VC1Stream : public SPL::ElementaryStream<E_VC1StreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

using VC1Processor = SPL::ParserProcessor<SPL_VES::VESParser, VC1ParserConsumer, VC1Stream>;
using VC1ProcessorInPlace = SPL::ParserProcessorInPlace<SPL_VES::VESParser, VC1ParserConsumer, VC1Stream>;

}  // namespace SPL_VC1
