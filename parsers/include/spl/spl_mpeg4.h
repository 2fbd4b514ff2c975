// MPEG-4 Part 2 visual elementary streams (ISO/IEC 14496-2).
#pragma once

#include "spl/spl_processor.h"

namespace SPL_MPEG4 {

class MPEG4HdrVisObjSeqStart : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  uint8_t profile_and_level_indication = 0;
};

class MPEG4HdrVisObjStart : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // visual_object_verid starts at 1 because that is the version to assume when
  // is_visual_object_identifier is 0 and no version is sent.
  uint8_t is_visual_object_identifier = 0, visual_object_verid = 1, visual_object_priority = 0,
          visual_object_type = 0, video_signal_type = 0, video_format = 0, video_range = 0,
          colour_description = 0, colour_primaries = 0, transfer_characteristics = 0, matrix_coefficients = 0;
};

// Has no fields beyond the base header, so all it can tell is whether a video object start was
// recognised.
class MPEG4HdrVidObj : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
};

class MPEG4HdrUD : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
};

class MPEG4HdrGOV : public SPL::BaseHeaderSimple {
 public:
  bool Parse(const uint8_t* data, int32_t size);
  // The time code is exact only to the second; the planes that follow add their own fraction
  // through vop_time_increment.
  uint8_t time_code_hours = 0, time_code_minutes = 0, time_code_seconds = 0, closed_gov = 0, broken_link = 0;
};

class MPEG4HdrVidObjLayer : public SPL::BaseHeaderSimple {
 public:
  // Assigning a new object brings back the defaults that are not zero, such as the versions, the
  // picture size and quant_precision, along with the base state. A new field is covered as long as
  // it has an initialiser.
  void Reset() override { *this = MPEG4HdrVidObjLayer(); }
  // vos may be left out, since a stream can reach a layer without a visual object header before
  // it. When given, it must only outlive the call if it is a caller's own object, as it is passed
  // by pointer.
  bool Parse(const uint8_t* data, int32_t size, const MPEG4HdrVisObjStart* vos = nullptr);

  // par_width and par_height are sent only when aspect_ratio_info is 15, the extended form; other
  // codes name a fixed ratio.
  uint16_t random_accessible_vol = 0, video_object_type_indication = 0, is_object_layer_identifier = 0,
           video_object_layer_verid = 1, video_object_layer_priority = 0, aspect_ratio_info = 0,
           par_width = 0, par_height = 0, vol_control_parameters = 0, chroma_format = 0, low_delay = 0,
           vbv_parameters = 0;
  // Each value is split in two around marker bits. For the bit rate the first half supplies the
  // bits above the lower 15, and the joined number counts units of 400 bits per second: halves 0
  // and 2500 mean 1000000.
  uint16_t first_half_bit_rate = 0, latter_half_bit_rate = 0, first_half_vbv_buffer_size = 0,
           latter_half_vbv_buffer_size = 0, first_half_vbv_occupancy = 0, latter_half_vbv_occupancy = 0;
  uint16_t video_object_layer_shape = 0, video_object_layer_shape_extension = 0;
  // Ticks per second for all plane times in this layer.
  uint16_t vop_time_increment_resolution = 0;
  uint16_t fixed_vop_rate = 0;
  // The bit count is the width of vop_time_increment and follows from the resolution: 30000 ticks
  // need values up to 29999, so 15 bits. The fixed increment matters only with fixed_vop_rate set;
  // 1001 of 30000 ticks is about 29.97 planes per second.
  int32_t vop_time_increment_bits = 0, fixed_vop_time_increment = 0;
  // Only rectangular layers send a size, so for other shapes 320 by 240 can remain as a mere
  // default and is no proof of the real picture size.
  int32_t video_object_layer_width = 320, video_object_layer_height = 240;
  uint8_t interlaced = 0, obmc_disable = 0, sprite_enable = 0;
  uint16_t sprite_width = 0, sprite_height = 0, sprite_left_coordinate = 0, sprite_top_coordinate = 0;
  // quant_precision 5 and bits_per_pixel 8 are the values implied when not_8_bit is 0, so they
  // must stand whenever the stream omits them.
  uint8_t no_of_sprite_warping_points = 0, sprite_warping_accuracy = 0, sprite_brightness_change = 0,
          low_latency_sprite_enable = 0, sadct_disable = 0, not_8_bit = 0, quant_precision = 5,
          bits_per_pixel = 8, no_gray_quant_update = 0, composition_method = 0, linear_composition = 0,
          quant_type = 0, load_intra_quant_mat = 0, load_nonintra_quant_mat = 0, quarter_sample = 0,
          complexity_estimation_disable = 1, estimation_method = 0, resync_marker_disable = 0,
          data_partitioned = 0, reversible_vlc = 0, newpred_enable = 0, requested_upstream_message_type = 0,
          newpred_segment_type = 0, reduced_resolution_vop_enable = 0, scalability = 0, hierarchy_type = 0,
          ref_layer_id = 0, ref_layer_sampling_direc = 0, hor_sampling_factor_n = 0,
          hor_sampling_factor_m = 0, vert_sampling_factor_n = 0, vert_sampling_factor_m = 0,
          enhancement_type = 0, use_ref_shape = 0, use_ref_texture = 0, shape_hor_sampling_factor_n = 0,
          shape_hor_sampling_factor_m = 0, shape_vert_sampling_factor_n = 0, shape_vert_sampling_factor_m = 0,
          fgs_layer_type = 0, fgs_field = 0;
  uint32_t complexity_flags = 0;

 private:
  bool ParseFGS(SPL::BitstreamReader& r);
};

class MPEG4HdrVidObjPlane : public SPL::BaseHeaderSimple {
 public:
  // Fails on purpose: the width of vop_time_increment and the presence of many later fields come
  // from the layer, so a full parse needs one.
  bool Parse(const uint8_t*, int32_t) { return false; }
  bool Parse(const uint8_t* data, int32_t size, const MPEG4HdrVidObjLayer& vol);
  // Reads only vop_coding_type.
  bool ParseType(const uint8_t* data, int32_t size);
  // I, P, B or S.
  char PictureType() const { return "IPBS"[vop_coding_type & 3]; }

  // Values 0 to 3 mean I, P, B and S. PictureType masks with 3, which keeps the index inside its
  // four letters for any stored value.
  uint8_t vop_coding_type = 0;
  int32_t coding_type = 0;
  // modulo_time_base counts whole seconds and vop_time_increment the ticks after them: 1 and 10 at
  // a resolution of 25 ticks mean 1.4 seconds after the reference time.
  int32_t modulo_time_base = 0, vop_time_increment = 0;
  // 255 marks a field that was not read. The rounding type has one bit and the threshold three, so
  // the stream cannot produce it.
  uint8_t vop_coded = 0, vop_rounding_type = 255, vop_reduced_resolution = 0, intra_dc_vlc_thr = 255;
  uint16_t vop_id = 0, vop_id_for_prediction_indication = 0, vop_id_for_prediction = 0;
  uint16_t vop_width = 0, vop_height = 0, vop_horizontal_spatial_ref = 0, vop_vertical_spatial_ref = 0;
  uint8_t background_composition = 0, change_conv_ratio_disable = 0, vop_constant_alpha = 0,
          vop_constant_alpha_value = 0;
};

class MPEG4Parser : public SPL::StartCodeParserT<false> {
 public:
  MPEG4Parser(int32_t step = 4, int32_t minimum = 16) : StartCodeParserT(step, minimum) {}
};

class MPEG4ParserConsumer : public SPL::BaseParserConsumer {
 public:
  SPL::BaseEvent* CreateEvent(int64_t position, const uint8_t* data, int32_t size) override;

  MPEG4HdrUD ud;
  MPEG4HdrGOV gov;
  MPEG4HdrVidObj vo;
  // Planes are read against a layer, so this must hold a parsed header before vop can be read in
  // full; ParseType alone works without it.
  MPEG4HdrVidObjLayer vol;
  MPEG4HdrVidObjPlane vop;
  MPEG4HdrVisObjStart visobj;
  MPEG4HdrVisObjSeqStart visobjseq;

 private:
  SPL::BaseEventParser<MPEG4HdrUD> ev_ud_;
  SPL::BaseEventParser<MPEG4HdrGOV> ev_gov_;
  SPL::BaseEventParser<MPEG4HdrVidObj> ev_vo_;
  SPL::BaseEventParser<MPEG4HdrVidObjLayer> ev_vol_;
  SPL::BaseEventParser<MPEG4HdrVidObjPlane> ev_vop_;
  SPL::BaseEventParser<MPEG4HdrVisObjStart> ev_visobj_;
  SPL::BaseEventParser<MPEG4HdrVisObjSeqStart> ev_visobjseq_;
};

// Numbers of this program, unrelated to start codes: a plane begins with code B6 in the stream but
// is 4 here.
enum E_MPEG4StreamState {
  MPEG4_UD = 0,
  MPEG4_GOV = 1,
  MPEG4_VO = 2,
  MPEG4_VOL = 3,
  MPEG4_VOP = 4,
  MPEG4_VISOBJ = 5,
  MPEG4_VISOBJSEQ = 6,
};

class MPEG4Stream : public SPL::ElementaryStream<E_MPEG4StreamState> {
 public:
  bool ProcessEvent(SPL::BaseEvent* event, SPL::SkipInfo* skip) override;
};

using MPEG4Processor = SPL::ParserProcessor<MPEG4Parser, MPEG4ParserConsumer, MPEG4Stream>;
using MPEG4ProcessorInPlace = SPL::ParserProcessorInPlace<MPEG4Parser, MPEG4ParserConsumer, MPEG4Stream>;

}  // namespace SPL_MPEG4
