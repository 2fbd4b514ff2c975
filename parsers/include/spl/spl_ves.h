// MPEG-1/2 video elementary streams (ISO/IEC 11172-2, 13818-2).
#pragma once

#include "spl/spl_processor.h"

namespace SPL_VES {

// Holds the coded values together with figures derived from them, such as width, frame_rate and
// bit_rate. For MPEG-2 the coded sizes and rates are only the low bits; VESSeqExt carries the
// rest.
class VESSeqHdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size, bool strict = true);
  uint16_t horizontal_size_value = 0, vertical_size_value = 0;
  uint8_t aspect_ratio_information = 0, frame_rate_code = 0;
  uint32_t bit_rate_value = 0;
  uint8_t marker_bit = 0;
  uint16_t vbv_buffer_size_value = 0;
  uint8_t constrained_parameters_flag = 0, load_intra_quantiser_matrix = 0,
          load_non_intra_quantiser_matrix = 0;
  uint16_t width = 0, height = 0;
  double frame_rate = 0, pel_aspect_ratio = 0;
  int64_t frame_duration = 0;
  uint32_t bit_rate = 0;
};

class VESSeqExt : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size, bool strict = true);
  uint8_t profile_and_level_indication = 0, progressive_sequence = 0, chroma_format_code = 0;
  // These bits sit above the 12 bits of the sequence header's size values, so an extension of 1
  // adds 4096 pixels.
  uint8_t horizontal_size_extension = 0, vertical_size_extension = 0;
  // Extends the 18-bit bit_rate_value upwards: an extension of 1 adds 262144 units of 400 bit/s.
  uint16_t bit_rate_extension = 0;
  uint8_t marker_bit = 0, vbv_buffer_size_extension = 0, low_delay = 0;
  // The frame rate is scaled by (n + 1) / (d + 1), so the default zeros leave it unchanged.
  uint8_t frame_rate_extension_n = 0, frame_rate_extension_d = 0;
  uint32_t profile = 0, level = 0, chroma_format = 0;
};

class VESGop : public SPL::BaseHeaderSimple {
 public:
  // Unlike the sequence headers, strict has no default here, so each caller has to choose.
  bool Parse(const uint8_t* data, int32_t size, bool strict);
  uint8_t drop_frame_flag = 0, time_code_hours = 0, time_code_minutes = 0, marker_bit = 0;
  uint8_t time_code_seconds = 0, time_code_pictures = 0, closed_gop = 0, broken_link = 0;
};

class VESPictureHdr : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // Display position within the group of pictures. It is a 10-bit counter that wraps after 1023,
  // so compare values with the wrap in mind.
  uint16_t temporal_reference = 0;
  uint8_t picture_coding_type = 0;
  uint16_t vbv_delay = 0;
  // MPEG-1 motion vector ranges. MPEG-2 streams carry fixed values here and put the real ranges in
  // VESPictureCodingExt::f_code.
  uint8_t full_pel_forward_vector = 0, forward_f_code = 0, full_pel_backward_vector = 0, backward_f_code = 0;
  uint32_t coding_type = 0;
};

class VESPictureCodingExt : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // First index: forward, backward. Second index: horizontal, vertical.
  uint8_t f_code[2][2] = {{0, 0}, {0, 0}};
  // A coded picture_structure is 1 for a top field, 2 for a bottom field and 3 for a frame, so the
  // default 0 matches no real picture.
  uint8_t intra_dc_precision = 0, picture_structure = 0, top_field_first = 0, frame_pred_frame_dct = 0;
  uint8_t concealment_motion_vectors = 0, q_scale_type = 0, intra_vlc_format = 0, alternate_scan = 0;
  uint8_t repeat_first_field = 0, chroma_420_type = 0, progressive_frame = 0, composite_display_flag = 0;
  // Present in the stream only when composite_display_flag is set.
  uint8_t v_axis = 0, field_sequence = 0, sub_carrier = 0, burst_amplitude = 0, sub_carrier_phase = 0;
};

class VESHdrSeqDisplayExt : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size, bool strict);
  // The two colour fields and matrix_coefficients are sent only when colour_description is set.
  uint8_t video_format = 0, colour_description = 0, colour_primaries = 0, transfer_characteristics = 0;
  uint8_t matrix_coefficients = 0;
  uint16_t display_horizontal_size = 0, display_vertical_size = 0;
  uint8_t marker_bit = 0;
};

// Adds no fields to the base, because user data has no fixed layout.
class VESHdrUserData : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
};

// Only fixes the constructor arguments of the shared start code parser. The VC-1 processors use
// this class too, so a change here affects both formats.
class VESParser : public SPL::StartCodeParserT<false> {
 public:
  VESParser() : StartCodeParserT(1, 10) {}
};

class VESParserConsumer : public SPL::BaseParserConsumer {
 public:
  // The sequence, display and picture coding extensions share one start code, so the identifier
  // that follows it has to be read to tell them apart.
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;

  VESPictureHdr picture;
  VESPictureCodingExt picture_ext;
  VESSeqHdr seq;
  VESSeqExt seq_ext;
  VESGop gop;
  VESHdrSeqDisplayExt display_ext;
  VESHdrUserData user_data;

 private:
  SPL::BaseEventParser<VESPictureHdr> ev_picture_;
  SPL::BaseEventParser<VESPictureCodingExt> ev_picture_ext_;
  SPL::BaseEventParser<VESSeqHdr> ev_seq_;
  SPL::BaseEventParser<VESSeqExt> ev_seq_ext_;
  SPL::BaseEventParser<VESGop> ev_gop_;
  SPL::BaseEventParser<VESHdrSeqDisplayExt> ev_display_ext_;
  SPL::BaseEventParser<VESHdrUserData> ev_user_data_;
};

enum E_VESStreamState {
  SeqHdr = 0,
  SeqExt = 1,
  Gop = 2,
  PictureHdr = 3,
  PictureCodingExt = 4,
  SeqDisplayExt = 5,
  UserData = 6,
};

class VESStream : public SPL::ElementaryStream<E_VESStreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

class VESStreamDetector : public SPL::BaseStreamDetector {
 public:
  VESStreamDetector() = default;
  // Copies go through CopyHeaders() both here and in the assignment below, so that the two cannot
  // drift apart.
  VESStreamDetector(const VESStreamDetector& o) : BaseStreamDetector(o) { CopyHeaders(o); }
  VESStreamDetector& operator=(const VESStreamDetector& o) {
    BaseStreamDetector::operator=(o);
    CopyHeaders(o);
    return *this;
  }
  bool Detect(const uint8_t* data, int32_t size, bool strict);
  VESSeqHdr seq;
  VESSeqExt seq_ext;
  VESPictureHdr picture;
  VESPictureCodingExt picture_ext;
  // Points into memory that this class neither allocates nor frees. A copied detector points at
  // the same bytes, so use it only while that buffer lives.
  const uint8_t* position = nullptr;

 private:
  // A field added to this class must be added here as well, or copies will silently lack it.
  void CopyHeaders(const VESStreamDetector& o) {
    seq = o.seq;
    seq_ext = o.seq_ext;
    picture = o.picture;
    picture_ext = o.picture_ext;
    position = o.position;
  }
};

using VESProcessor = SPL::ParserProcessor<VESParser, VESParserConsumer, VESStream>;
using VESProcessorInPlace = SPL::ParserProcessorInPlace<VESParser, VESParserConsumer, VESStream>;

}  // namespace SPL_VES
