/*
 * Turns MPEG video start-code units into header structs, wraps them as events and detects the
 * beginning of a video sequence in a buffer. Each Parse resets its struct, checks the start code
 * and a minimum size, reads the fields in bitstream order and sets valid only as its last step, so
 * a refused unit may leave fields partly filled. CreateEvent offers a unit to the parsers in turn,
 * and ProcessEvent maps the resulting event type to a stream state and announces it. The detector
 * runs the same parsers directly, without events, and requires a header to be followed by a
 * picture.
 */
#include "spl/spl_ves.h"

namespace SPL_VES {
namespace {

// The size test against 4 protects d[3] even if a caller passes a smaller min, and the null test
// comes first because the rest dereferences d.
bool StartCode(const uint8_t* d, int32_t size, int32_t min, uint8_t code) {
  return d && size >= min && size >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == code;
}

// Extensions share start code 0xB5 and are told apart by the high nibble of the fifth byte: 0x14
// there has id 1, 0x82 has id 8.
bool Extension(const uint8_t* d, int32_t size, int32_t min, uint8_t id) {
  return StartCode(d, size, min, 0xB5) && size >= 5 && (d[4] >> 4) == id;
}

// Indexed by a 4-bit code, so sixteen entries cover every value it can take. Index 0 and indices 9
// to 15 hold 25.0, which keeps the later division away from zero.
const double kFrameRates[16] = {25.0, 24000.0 / 1001, 24.0, 25.0, 30000.0 / 1001, 30.0, 50.0, 60000.0 / 1001,
                                60.0, 25.0,           25.0, 25.0, 25.0,           25.0, 25.0, 25.0};
// Entry 0 only fills the slot: the sequence header parser refuses codes 0 and 15 before it looks
// anything up here.
const double kPelAspect[15] = {1.0,    1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                               0.9157, 0.9815, 1.0255, 1.0695, 1.095,  1.1575, 1.2015};

}  // namespace

bool VESSeqHdr::Parse(const uint8_t* data, int32_t size, bool) {
  Reset();
  // Twelve bytes are the start code plus 64 bits of fields, counting both matrix flags and no
  // matrix.
  if (!StartCode(data, size, 12, 0xB3)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  horizontal_size_value = static_cast<uint16_t>(r.GetBits(12));
  vertical_size_value = static_cast<uint16_t>(r.GetBits(12));
  aspect_ratio_information = static_cast<uint8_t>(r.GetBits(4));
  frame_rate_code = static_cast<uint8_t>(r.GetBits(4));
  bit_rate_value = r.GetBits(18);
  marker_bit = static_cast<uint8_t>(r.GetBit());
  vbv_buffer_size_value = static_cast<uint16_t>(r.GetBits(10));
  constrained_parameters_flag = static_cast<uint8_t>(r.GetBit());
  load_intra_quantiser_matrix = static_cast<uint8_t>(r.GetBit());
  if (load_intra_quantiser_matrix) {
    // The 64-byte matrix sits between the two load flags, so the second flag ends at byte 12 + 64
    // = 76. The matrix must be skipped, not ignored, or that flag would be read from its first
    // bits.
    if (size < 76) return false;
    r.SkipLong(64 * 8);
  }
  load_non_intra_quantiser_matrix = static_cast<uint8_t>(r.GetBit());
  if (r.Error()) return false;
  if (!marker_bit || aspect_ratio_information == 0 || aspect_ratio_information > 14) return false;
  width = horizontal_size_value;
  height = vertical_size_value;
  // frame_rate_code 0 is forbidden; it is taken as 25 like the reserved codes.
  frame_rate = kFrameRates[frame_rate_code];
  pel_aspect_ratio = kPelAspect[aspect_ratio_information];
  // Duration in units of 100 ns, rounded to nearest: 25 fps gives 400000, and 30000/1001 fps gives
  // 333666.67, stored as 333667.
  frame_duration = static_cast<int64_t>(10000000.0 / frame_rate + 0.5);
  // The field counts steps of 400 bit/s. Its 18-bit maximum, 262143, gives 104857200, which still
  // fits in 32 bits.
  bit_rate = bit_rate_value * 400u;
  valid = true;
  return true;
}

bool VESSeqExt::Parse(const uint8_t* data, int32_t size, bool) {
  Reset();
  if (!Extension(data, size, 9, 1)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  // Passes over the id nibble that Extension() has already checked.
  r.SkipBits(4);
  profile_and_level_indication = static_cast<uint8_t>(r.GetBits(8));
  progressive_sequence = static_cast<uint8_t>(r.GetBit());
  chroma_format_code = static_cast<uint8_t>(r.GetBits(2));
  horizontal_size_extension = static_cast<uint8_t>(r.GetBits(2));
  vertical_size_extension = static_cast<uint8_t>(r.GetBits(2));
  bit_rate_extension = static_cast<uint16_t>(r.GetBits(12));
  marker_bit = static_cast<uint8_t>(r.GetBit());
  vbv_buffer_size_extension = static_cast<uint8_t>(r.GetBits(8));
  low_delay = static_cast<uint8_t>(r.GetBit());
  frame_rate_extension_n = static_cast<uint8_t>(r.GetBits(2));
  frame_rate_extension_d = static_cast<uint8_t>(r.GetBits(5));
  // Fields are read without a check on each one; a single Error() test at the end catches a unit
  // that stops in the middle of them.
  if (r.Error() || !marker_bit) return false;
  const uint8_t pli = profile_and_level_indication;
  // With the top bit clear, bits 4 to 6 are the profile and the low nibble is the level. 0x48
  // gives p = 4, so profile 6 - 4 = 2, and nibble 8 gives level 2. Values outside the known ranges
  // become 0 and do not fail the parse.
  if (!(pli & 0x80)) {
    const int p = (pli >> 4) & 7;
    profile = (p >= 1 && p <= 5) ? static_cast<uint32_t>(6 - p) : 0;
    switch (pli & 15) {
      case 4:
        level = 4;
        break;
      case 6:
        level = 3;
        break;
      case 8:
        level = 2;
        break;
      case 10:
        level = 1;
        break;
      // This level nibble also fixes the profile, replacing whatever was derived from p above.
      case 5:
        profile = 2;
        level = 5;
        break;
      default:
        level = 0;
        break;
    }
  } else {
    // With the top bit set the byte is matched as a whole, because the nibble split does not apply
    // to these codes.
    switch (pli) {
      case 0x82:
        profile = 6;
        level = 4;
        break;
      case 0x85:
        profile = 6;
        level = 2;
        break;
      case 0x8A:
        profile = 7;
        level = 4;
        break;
      case 0x8B:
        profile = 7;
        level = 3;
        break;
      case 0x8D:
        profile = 7;
        level = 2;
        break;
      case 0x8E:
        profile = 7;
        level = 1;
        break;
      default:
        profile = 0;
        level = 0;
        break;
    }
  }
  // Code 0 leaves chroma_format as Reset() set it.
  if (chroma_format_code) chroma_format = chroma_format_code;
  valid = true;
  return true;
}

bool VESGop::Parse(const uint8_t* data, int32_t size, bool strict) {
  Reset();
  if (!StartCode(data, size, 7, 0xB8)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  drop_frame_flag = static_cast<uint8_t>(r.GetBit());
  time_code_hours = static_cast<uint8_t>(r.GetBits(5));
  time_code_minutes = static_cast<uint8_t>(r.GetBits(6));
  marker_bit = static_cast<uint8_t>(r.GetBit());
  time_code_seconds = static_cast<uint8_t>(r.GetBits(6));
  time_code_pictures = static_cast<uint8_t>(r.GetBits(6));
  closed_gop = static_cast<uint8_t>(r.GetBit());
  broken_link = static_cast<uint8_t>(r.GetBit());
  if (r.Error()) return false;
  // Only strict mode checks the marker and the time ranges. The bytes 00 08 00 40 pass: the time
  // is 0:00:00, the marker bit is 1 and closed_gop is 1.
  if (strict && (!marker_bit || time_code_hours >= 24 || time_code_minutes >= 60 || time_code_seconds >= 60 ||
                 time_code_pictures >= 60))
    return false;
  valid = true;
  return true;
}

bool VESPictureHdr::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!StartCode(data, size, 7, 0x00)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  temporal_reference = static_cast<uint16_t>(r.GetBits(10));
  picture_coding_type = static_cast<uint8_t>(r.GetBits(3));
  vbv_delay = static_cast<uint16_t>(r.GetBits(16));
  // The vector fields exist only in P (2) and B (3) pictures, and B adds a backward pair. Reading
  // them for other types would consume bits that belong to something else.
  if (picture_coding_type == 2 || picture_coding_type == 3) {
    full_pel_forward_vector = static_cast<uint8_t>(r.GetBit());
    forward_f_code = static_cast<uint8_t>(r.GetBits(3));
  }
  if (picture_coding_type == 3) {
    full_pel_backward_vector = static_cast<uint8_t>(r.GetBit());
    backward_f_code = static_cast<uint8_t>(r.GetBits(3));
  }
  if (r.Error() || picture_coding_type < 1 || picture_coding_type > 4) return false;
  coding_type = picture_coding_type;
  valid = true;
  return true;
}

bool VESPictureCodingExt::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!Extension(data, size, 8, 8)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  r.SkipBits(4);
  f_code[0][0] = static_cast<uint8_t>(r.GetBits(4));
  f_code[0][1] = static_cast<uint8_t>(r.GetBits(4));
  f_code[1][0] = static_cast<uint8_t>(r.GetBits(4));
  f_code[1][1] = static_cast<uint8_t>(r.GetBits(4));
  intra_dc_precision = static_cast<uint8_t>(r.GetBits(2));
  picture_structure = static_cast<uint8_t>(r.GetBits(2));
  top_field_first = static_cast<uint8_t>(r.GetBit());
  frame_pred_frame_dct = static_cast<uint8_t>(r.GetBit());
  concealment_motion_vectors = static_cast<uint8_t>(r.GetBit());
  q_scale_type = static_cast<uint8_t>(r.GetBit());
  intra_vlc_format = static_cast<uint8_t>(r.GetBit());
  alternate_scan = static_cast<uint8_t>(r.GetBit());
  repeat_first_field = static_cast<uint8_t>(r.GetBit());
  chroma_420_type = static_cast<uint8_t>(r.GetBit());
  progressive_frame = static_cast<uint8_t>(r.GetBit());
  composite_display_flag = static_cast<uint8_t>(r.GetBit());
  // These 20 bits are present only when the flag is set; otherwise the fields keep their reset
  // values.
  if (composite_display_flag) {
    v_axis = static_cast<uint8_t>(r.GetBit());
    field_sequence = static_cast<uint8_t>(r.GetBits(3));
    sub_carrier = static_cast<uint8_t>(r.GetBit());
    burst_amplitude = static_cast<uint8_t>(r.GetBits(7));
    sub_carrier_phase = static_cast<uint8_t>(r.GetBits(8));
  }
  if (r.Error()) return false;
  valid = true;
  return true;
}

bool VESHdrSeqDisplayExt::Parse(const uint8_t* data, int32_t size, bool strict) {
  Reset();
  // Twelve bytes hold the long form: the start code and 61 bits of fields, 24 of them colour data.
  if (!Extension(data, size, 12, 2)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  r.SkipBits(4);
  video_format = static_cast<uint8_t>(r.GetBits(3));
  colour_description = static_cast<uint8_t>(r.GetBit());
  if (colour_description) {
    colour_primaries = static_cast<uint8_t>(r.GetBits(8));
    transfer_characteristics = static_cast<uint8_t>(r.GetBits(8));
    matrix_coefficients = static_cast<uint8_t>(r.GetBits(8));
  }
  display_horizontal_size = static_cast<uint16_t>(r.GetBits(14));
  marker_bit = static_cast<uint8_t>(r.GetBit());
  display_vertical_size = static_cast<uint16_t>(r.GetBits(14));
  if (r.Error()) return false;
  if (strict && !marker_bit) return false;
  valid = true;
  return true;
}

// No payload is interpreted here; consumers get at the bytes through the event's data and size.
bool VESHdrUserData::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!StartCode(data, size, 4, 0xB2)) return false;
  valid = true;
  return true;
}

// The start codes and extension ids exclude each other, so at most one parser accepts a unit.
// Every parser tried resets its struct first, so a call also clears the structs tested before the
// match. The returned event is a member that refers to a member struct: the caller must not delete
// it, and the next unit of that kind overwrites it.
SPL::BaseEvent* VESParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (picture.Parse(data, size)) {
    ev_picture_.Set(&picture, position, data, size, false, false);
    return &ev_picture_;
  }
  if (picture_ext.Parse(data, size)) {
    ev_picture_ext_.Set(&picture_ext, position, data, size, false, false);
    return &ev_picture_ext_;
  }
  if (seq.Parse(data, size, true)) {
    ev_seq_.Set(&seq, position, data, size, false, false);
    return &ev_seq_;
  }
  if (seq_ext.Parse(data, size, true)) {
    ev_seq_ext_.Set(&seq_ext, position, data, size, false, false);
    return &ev_seq_ext_;
  }
  if (gop.Parse(data, size, true)) {
    ev_gop_.Set(&gop, position, data, size, false, false);
    return &ev_gop_;
  }
  if (display_ext.Parse(data, size, true)) {
    ev_display_ext_.Set(&display_ext, position, data, size, false, false);
    return &ev_display_ext_;
  }
  if (user_data.Parse(data, size)) {
    ev_user_data_.Set(&user_data, position, data, size, false, false);
    return &ev_user_data_;
  }
  // Slices and units that fail their checks end here and produce no event.
  return nullptr;
}

// The state comes from the event's dynamic type. A null event or one of another codec matches no
// cast and returns false before any listener is told.
bool VESStream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  E_VESStreamState s;
  if (dynamic_cast<SPL::BaseEventParser<VESSeqHdr>*>(e))
    s = SeqHdr;
  else if (dynamic_cast<SPL::BaseEventParser<VESSeqExt>*>(e))
    s = SeqExt;
  else if (dynamic_cast<SPL::BaseEventParser<VESGop>*>(e))
    s = Gop;
  else if (dynamic_cast<SPL::BaseEventParser<VESPictureHdr>*>(e))
    s = PictureHdr;
  else if (dynamic_cast<SPL::BaseEventParser<VESPictureCodingExt>*>(e))
    s = PictureCodingExt;
  else if (dynamic_cast<SPL::BaseEventParser<VESHdrSeqDisplayExt>*>(e))
    s = SeqDisplayExt;
  else if (dynamic_cast<SPL::BaseEventParser<VESHdrUserData>*>(e))
    s = UserData;
  else
    return false;
  Announce(s, e);
  // One byte, not the event's size, which may run to the end of the buffer and take later units
  // with it.
  if (skip) skip->skip = 1;
  return true;
}

bool VESStreamDetector::Detect(const uint8_t* data, int32_t size, bool strict) {
  // Default for a failed search: 100 bytes before the end, or the start of a shorter buffer. For
  // 1000 bytes it is data + 900.
  position = size > 100 ? data + size - 100 : data;
  seq.Reset();
  seq_ext.Reset();
  if (!data || size <= 0) return false;
  VESParser parser;
  parser.SetData(data, size);
  // Counts to the end of the buffer, not to the next start code, so the parsers' size checks tell
  // only whether enough bytes remain.
  auto unit_size = [&](const uint8_t* u) { return static_cast<int32_t>(data + size - u); };
  const uint8_t* u = parser.FindNextUnit();
  while (u) {
    if (!seq.Parse(u, unit_size(u), strict)) {
      u = parser.FindNextUnit();
      continue;
    }
    const uint8_t* seq_start = u;
    // From here on a failed detection leaves position at the latest sequence header found.
    position = u;
    if (!(u = parser.FindNextUnit())) return false;
    if (seq_ext.Parse(u, unit_size(u), strict)) {
      if (!(u = parser.FindNextUnit())) return false;
    }
    // Keeps the header and its extension, if there was one, up to the next start code. This
    // happens before a picture confirms the sequence, so stored bytes alone do not mean detection.
    SetData(seq_start, static_cast<int32_t>(u - seq_start));
    for (;;) {
      bool parsed = false;
      // Local structs are used for these units so that the seq and seq_ext members keep what was
      // parsed above.
      VESSeqExt ext;
      VESGop gop;
      VESHdrUserData ud;
      VESHdrSeqDisplayExt disp;
      if (picture_ext.Parse(u, unit_size(u)) || ext.Parse(u, unit_size(u), strict) ||
          gop.Parse(u, unit_size(u), strict) || ud.Parse(u, unit_size(u)) ||
          disp.Parse(u, unit_size(u), strict)) {
        parsed = true;
        if (!(u = parser.FindNextUnit())) return false;
      }
      if (parsed) continue;
      if (picture.Parse(u, unit_size(u)) && (picture.coding_type == 1 || picture.coding_type == 2)) {
        detected_ = true;
        position = nullptr;
        // Detection already stands; this only looks for a picture coding extension. position stays
        // null if none follows.
        while ((u = parser.FindNextUnit())) {
          if (picture_ext.Parse(u, unit_size(u))) {
            position = u;
            break;
          }
        }
        return true;
      }
      break;  // resume the search for a sequence header after this unit
    }
    u = parser.FindNextUnit();
  }
  return false;
}

}  // namespace SPL_VES
