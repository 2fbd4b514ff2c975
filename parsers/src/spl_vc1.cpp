/*
 * Recognises VC-1 sequence, entry point and picture units by their start codes and unpacks their
 * bit fields. The consumer keeps the last good sequence header and hands it to the other two
 * parsers, whose bit layout depends on it, so nothing else is reported before a sequence header
 * has been read. The resulting event goes to the stream, which announces it under the matching
 * state. The order of the bit reads is the format itself: leaving one out shifts the fields after
 * it.
 */
#include "spl/spl_vc1.h"

namespace SPL_VC1 {
namespace {

// Requires at least one byte after the four-byte start code, so the readers built on data + 4
// never start empty.
bool Code(const uint8_t* d, int32_t size, uint8_t code) {
  return d && size > 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == code;
}

const uint8_t kAspect[14][2] = {{1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
                                {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}};

}  // namespace

// The object is reset first and valid is set at the very end. After a failure some fields may be
// filled, so IsValid must be asked before they are used.
bool VC1HdrSequenceLayer::Parse(const uint8_t* data, int32_t size) {
  *this = VC1HdrSequenceLayer();
  if (size < 8 || !Code(data, size, 0x0F)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  PROFILE = static_cast<uint8_t>(r.GetBits(2));
  // Profiles 0 and 1, simple and main, have their own layout and return from this branch. Profile
  // 3, advanced, continues below, and 2 is refused.
  if (PROFILE == 0 || PROFILE == 1) {
    RES_SM = static_cast<uint8_t>(r.GetBits(2));
    FRMRTQ_POSTPROC = static_cast<uint8_t>(r.GetBits(3));
    BITRTQ_POSTPROC = static_cast<uint8_t>(r.GetBits(5));
    LOOPFILTER = static_cast<uint8_t>(r.GetBit());
    RES_X8 = static_cast<uint8_t>(r.GetBit());
    MULTIRES = static_cast<uint8_t>(r.GetBit());
    RES_FASTTX = static_cast<uint8_t>(r.GetBit());
    FASTUVMC = static_cast<uint8_t>(r.GetBit());
    EXTENDED_MV = static_cast<uint8_t>(r.GetBit());
    DQUANT = static_cast<uint8_t>(r.GetBits(2));
    VSTRANSFORM = static_cast<uint8_t>(r.GetBit());
    RES_TRANSTAB = static_cast<uint8_t>(r.GetBit());
    OVERLAP = static_cast<uint8_t>(r.GetBit());
    SYNCMARKER = static_cast<uint8_t>(r.GetBit());
    RANGERED = static_cast<uint8_t>(r.GetBit());
    MAXBFRAMES = static_cast<uint8_t>(r.GetBits(3));
    QUANTIZER = static_cast<uint8_t>(r.GetBits(2));
    FINTERPFLAG = static_cast<uint8_t>(r.GetBit());
    RES_RTM_FLAG = static_cast<uint8_t>(r.GetBit());
    if (r.Error()) return false;
    valid = true;
    return true;
  }
  if (PROFILE == 2) return false;
  LEVEL = static_cast<uint8_t>(r.GetBits(3));
  if (LEVEL > 4) return false;
  COLORDIFF_FORMAT = static_cast<uint8_t>(r.GetBits(2));
  // Format 1 is 4:2:0. Without display or buffer data the header takes 48 bits, which with the
  // start code makes the 10 bytes asked for.
  if (COLORDIFF_FORMAT != 1 || size < 10) return false;
  FRMRTQ_POSTPROC = static_cast<uint8_t>(r.GetBits(3));
  BITRTQ_POSTPROC = static_cast<uint8_t>(r.GetBits(5));
  POSTPROCFLAG = static_cast<uint8_t>(r.GetBit());
  // Width and height are kept as coded. The standard defines the size as 2 * (value + 1), so 959
  // stands for 1920.
  MAX_CODED_WIDTH = static_cast<uint16_t>(r.GetBits(12));
  MAX_CODED_HEIGHT = static_cast<uint16_t>(r.GetBits(12));
  PULLDOWN = static_cast<uint8_t>(r.GetBit());
  INTERLACE = static_cast<uint8_t>(r.GetBit());
  TFCNTRFLAG = static_cast<uint8_t>(r.GetBit());
  FINTERPFLAG = static_cast<uint8_t>(r.GetBit());
  // A reserved bit, read only to keep the following fields in place.
  r.GetBit();
  PSF = static_cast<uint8_t>(r.GetBit());
  DISPLAY_EXT = static_cast<uint8_t>(r.GetBit());
  if (DISPLAY_EXT) {
    if (size < 33) return false;
    DISP_HORIZ_SIZE = static_cast<uint16_t>(r.GetBits(14));
    DISP_VERT_SIZE = static_cast<uint16_t>(r.GetBits(14));
    ASPECT_RATIO_FLAG = static_cast<uint8_t>(r.GetBit());
    if (ASPECT_RATIO_FLAG) {
      ASPECT_RATIO = static_cast<uint8_t>(r.GetBits(4));
      // Code 15 carries the ratio as two explicit bytes, while codes below 14 index kAspect: code
      // 2 gives 12:11.
      if (ASPECT_RATIO == 15) {
        ASPECT_HORIZ_SIZE = static_cast<uint8_t>(r.GetBits(8));
        ASPECT_VERT_SIZE = static_cast<uint8_t>(r.GetBits(8));
      } else if (ASPECT_RATIO < 14) {
        ASPECT_HORIZ_SIZE = kAspect[ASPECT_RATIO][0];
        ASPECT_VERT_SIZE = kAspect[ASPECT_RATIO][1];
      }  // 14 is reserved: square pixels are kept
    }
    FRAMERATE_FLAG = static_cast<uint8_t>(r.GetBit());
    if (FRAMERATE_FLAG) {
      FRAMERATEIND = static_cast<uint8_t>(r.GetBit());
      // A set bit means one explicit 16-bit rate value; otherwise the rate comes as separate codes
      // for numerator and denominator.
      if (FRAMERATEIND) {
        FRAMERATEEXP = static_cast<uint16_t>(r.GetBits(16));
      } else {
        FRAMERATENR = static_cast<uint8_t>(r.GetBits(8));
        FRAMERATEDR = static_cast<uint8_t>(r.GetBits(4));
      }
    }
    COLOR_FORMAT_FLAG = static_cast<uint8_t>(r.GetBit());
    if (COLOR_FORMAT_FLAG) {
      COLOR_PRIM = static_cast<uint8_t>(r.GetBits(8));
      TRANSFER_CHAR = static_cast<uint8_t>(r.GetBits(8));
      MATRIX_COEF = static_cast<uint8_t>(r.GetBits(8));
    }
  }
  HRD_PARAM_FLAG = static_cast<uint8_t>(r.GetBit());
  if (HRD_PARAM_FLAG) {
    HRD_NUM_LEAKY_BUCKETS = static_cast<uint8_t>(r.GetBits(5));
    BIT_RATE_EXPONENT = static_cast<uint8_t>(r.GetBits(4));
    BUFFER_SIZE_EXPONENT = static_cast<uint8_t>(r.GetBits(4));
    // Each bucket takes two 16-bit values, so two buckets need at least 4 * 2 + 12 = 20 bytes.
    if (size < 4 * HRD_NUM_LEAKY_BUCKETS + 12) return false;
    for (int i = 0; i < HRD_NUM_LEAKY_BUCKETS; ++i) {
      HRD_RATE[i] = static_cast<uint16_t>(r.GetBits(16));
      HRD_BUFFER[i] = static_cast<uint16_t>(r.GetBits(16));
    }
  }
  // Reads are not checked one by one; an error in any of them is caught here, before the header is
  // marked valid.
  if (r.Error()) return false;
  valid = true;
  return true;
}

bool VC1HdrEntryPoint::Parse(const uint8_t* data, int32_t size, const VC1HdrSequenceLayer& seq) {
  *this = VC1HdrEntryPoint();
  // Without a valid sequence header the number of buffer bytes below is unknown, and the fields
  // after them could not be located.
  if (!Code(data, size, 0x0E) || !seq.IsValid()) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  BROKEN_LINK = static_cast<uint8_t>(r.GetBit());
  CLOSED_ENTRY = static_cast<uint8_t>(r.GetBit());
  PANSCAN_FLAG = static_cast<uint8_t>(r.GetBit());
  REFDIST_FLAG = static_cast<uint8_t>(r.GetBit());
  LOOPFILTER = static_cast<uint8_t>(r.GetBit());
  FASTUVMC = static_cast<uint8_t>(r.GetBit());
  EXTENDED_MV = static_cast<uint8_t>(r.GetBit());
  DQUANT = static_cast<uint8_t>(r.GetBits(2));
  VSTRANSFORM = static_cast<uint8_t>(r.GetBit());
  OVERLAP = static_cast<uint8_t>(r.GetBit());
  QUANTIZER = static_cast<uint8_t>(r.GetBits(2));
  // One byte for each bucket announced by the sequence header. The count comes from five bits, so
  // it is at most 31.
  if (seq.HRD_PARAM_FLAG)
    for (int i = 0; i < seq.HRD_NUM_LEAKY_BUCKETS && i < 32; ++i)
      HRD_FULL[i] = static_cast<uint8_t>(r.GetBits(8));
  CODED_SIZE_FLAG = static_cast<uint8_t>(r.GetBit());
  if (CODED_SIZE_FLAG) {
    CODED_WIDTH = static_cast<uint16_t>(r.GetBits(12));
    CODED_HEIGHT = static_cast<uint16_t>(r.GetBits(12));
  }
  // This bit exists only when EXTENDED_MV is set; reading it otherwise would shift the range
  // mapping fields.
  if (EXTENDED_MV) EXTENDED_DMV = static_cast<uint8_t>(r.GetBit());
  RANGE_MAPY_FLAG = static_cast<uint8_t>(r.GetBit());
  if (RANGE_MAPY_FLAG) RANGE_MAPY = static_cast<uint8_t>(r.GetBits(3));
  RANGE_MAPUV_FLAG = static_cast<uint8_t>(r.GetBit());
  if (RANGE_MAPUV_FLAG) RANGE_MAPUV = static_cast<uint8_t>(r.GetBits(3));
  if (r.Error()) return false;
  valid = true;
  return true;
}

bool VC1HdrPictureLayer::Parse(const uint8_t* data, int32_t size, const VC1HdrSequenceLayer& seq) {
  *this = VC1HdrPictureLayer();
  if (!Code(data, size, 0x0D) || !seq.IsValid()) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  if (seq.PROFILE == 3) {
    FCM = 0;
    // A prefix code, present in interlaced sequences: 0 gives FCM 0, 10 gives 2 and 11 gives 3.
    if (seq.INTERLACE && r.GetBit()) FCM = 2 + static_cast<int32_t>(r.GetBit());
    if (FCM == 3) {
      static const int32_t kField[8] = {1, 1, 2, 2, 3, 3, 4, 4};
      picture_type = kField[r.GetBits(3)];
    } else if (!r.GetBit()) {
      picture_type = 2;
    } else if (!r.GetBit()) {
      picture_type = 3;
    } else if (!r.GetBit()) {
      picture_type = 1;
    } else {
      picture_type = r.GetBit() ? 5 : 4;
    }
    if (seq.TFCNTRFLAG && picture_type == 5) TFCNTR = static_cast<uint8_t>(r.GetBits(8));
    if (seq.PULLDOWN) {
      // Interlaced material signals pulldown by field flags, progressive or segmented material by
      // a two-bit frame repeat count.
      if (seq.INTERLACE && seq.PSF != 1) {
        TFF = static_cast<uint8_t>(r.GetBit());
        RFF = static_cast<uint8_t>(r.GetBit());
      } else {
        RPTFRM = static_cast<uint8_t>(r.GetBits(2));
      }
    }
  } else {
    if (seq.FINTERPFLAG) INTERPFRM = static_cast<uint8_t>(r.GetBit());
    FRMCNT = static_cast<uint8_t>(r.GetBits(2));
    if (seq.RANGERED) RANGEREDFRM = static_cast<uint8_t>(r.GetBit());
    if (seq.MAXBFRAMES == 0) {
      picture_type = r.GetBit() ? 2 : 1;
    } else if (r.GetBit()) {
      picture_type = 2;
    } else {
      picture_type = r.GetBit() ? 1 : 3;
    }
  }
  if (r.Error()) return false;
  valid = true;
  return true;
}

// The three parsers ask for different start codes, so at most one accepts a unit. Headers and
// events are members, and a later unit of the same sort overwrites them.
SPL::BaseEvent* VC1ParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (seq.IsValid()) {
    if (picture.Parse(data, size, seq)) {
      ev_picture_.Set(&picture, position, data, size, false, false);
      return &ev_picture_;
    }
    if (entry.Parse(data, size, seq)) {
      ev_entry_.Set(&entry, position, data, size, false, false);
      return &ev_entry_;
    }
  }
  // Parsing into a local keeps seq intact when the unit is something else, because Parse clears
  // its object before looking at the data.
  VC1HdrSequenceLayer tmp;
  if (tmp.Parse(data, size)) {
    seq = tmp;
    ev_seq_.Set(&seq, position, data, size, false, false);
    return &ev_seq_;
  }
  return nullptr;
}

// The event's type selects the state. A null or foreign event matches no cast and is returned as
// not handled, with skip untouched.
bool VC1Stream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  E_VC1StreamState s;
  if (dynamic_cast<SPL::BaseEventParser<VC1HdrEntryPoint>*>(e))
    s = VC1_ENTRY_POINT;
  else if (dynamic_cast<SPL::BaseEventParser<VC1HdrPictureLayer>*>(e))
    s = VC1_PICTURE;
  else if (dynamic_cast<SPL::BaseEventParser<VC1HdrSequenceLayer>*>(e))
    s = VC1_SEQUENCE;
  else
    return false;
  Announce(s, e);
  // One byte is enough to move the search past the start code just handled.
  if (skip) skip->skip = 1;
  return true;
}

}  // namespace SPL_VC1
