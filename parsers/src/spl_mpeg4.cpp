/*
 * Parses MPEG-4 Visual units, each beginning with a 00 00 01 xx start code, into header structs
 * and reports them as typed events. CreateEvent offers a unit to one parser after another and
 * returns the event of the one that accepts it; ProcessEvent later maps an event's type to a
 * stream state and announces it. Picture headers cannot be read alone: their field widths and
 * optional fields come from the last layer header that parsed, so a layer must arrive before its
 * pictures.
 */
#include "spl/spl_mpeg4.h"

namespace SPL_MPEG4 {
namespace {

// Matches a start code whose last byte lies in lo..hi. The size test comes before the indexing, so
// d[3] is read only when four bytes exist.
bool Code(const uint8_t* d, int32_t size, uint8_t lo, uint8_t hi) {
  return d && size > 3 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] >= lo && d[3] <= hi;
}

// A quantiser matrix as the standard codes it: up to 64 8-bit values, ended early by a 0 value.
void SkipQuantMatrix(SPL::BitstreamReader& r) {
  // A full matrix has no terminator, so the count of 64 ends it; a shorter one ends with its 0
  // byte, which is consumed too. Reading either too far or too little would shift every later
  // field.
  for (int i = 0; i < 64 && !r.Error(); ++i)
    if (r.GetBits(8) == 0) break;
}

// Auxiliary components by video_object_layer_shape_extension (ISO/IEC 14496-2 Table V2-1).
const uint8_t kAuxComp[16] = {1, 1, 2, 2, 3, 1, 2, 1, 1, 2, 3, 2, 3, 0, 0, 0};

}  // namespace

bool MPEG4HdrVisObjSeqStart::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!Code(data, size, 0xB0, 0xB0)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  profile_and_level_indication = static_cast<uint8_t>(r.GetBits(8));
  if (r.Error()) return false;
  valid = true;
  return true;
}

bool MPEG4HdrVisObjStart::Parse(const uint8_t* data, int32_t size) {
  Reset();
  // Set after Reset, this is the version that holds when the identifier bit is 0 and no version is
  // coded. Layer parsing may inherit it.
  visual_object_verid = 1;
  if (!Code(data, size, 0xB5, 0xB5)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  is_visual_object_identifier = static_cast<uint8_t>(r.GetBit());
  if (is_visual_object_identifier) {
    visual_object_verid = static_cast<uint8_t>(r.GetBits(4));
    visual_object_priority = static_cast<uint8_t>(r.GetBits(3));
  }
  visual_object_type = static_cast<uint8_t>(r.GetBits(4));
  // Only types 1 and 2 carry the signal description; for other types those fields keep what Reset
  // gave them.
  if (visual_object_type == 1 || visual_object_type == 2) {
    video_signal_type = static_cast<uint8_t>(r.GetBit());
    if (video_signal_type) {
      video_format = static_cast<uint8_t>(r.GetBits(3));
      video_range = static_cast<uint8_t>(r.GetBit());
      colour_description = static_cast<uint8_t>(r.GetBit());
      if (colour_description) {
        colour_primaries = static_cast<uint8_t>(r.GetBits(8));
        transfer_characteristics = static_cast<uint8_t>(r.GetBits(8));
        matrix_coefficients = static_cast<uint8_t>(r.GetBits(8));
      }
    }
  }
  if (r.Error()) return false;
  valid = true;
  return true;
}

// Only the start code is examined. Its last byte, 0x00 to 0x1F, is the object number, which is not
// stored.
bool MPEG4HdrVidObj::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!Code(data, size, 0x00, 0x1F)) return false;
  valid = true;
  return true;
}

bool MPEG4HdrUD::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!Code(data, size, 0xB2, 0xB2)) return false;
  valid = true;
  return true;
}

bool MPEG4HdrGOV::Parse(const uint8_t* data, int32_t size) {
  Reset();
  if (!Code(data, size, 0xB3, 0xB3)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  time_code_hours = static_cast<uint8_t>(r.GetBits(5));
  time_code_minutes = static_cast<uint8_t>(r.GetBits(6));
  const uint32_t marker = r.GetBit();
  time_code_seconds = static_cast<uint8_t>(r.GetBits(6));
  closed_gov = static_cast<uint8_t>(r.GetBit());
  broken_link = static_cast<uint8_t>(r.GetBit());
  // The marker between minutes and seconds is tested only here, after the remaining fields are
  // read, so a failed parse can leave time code fields filled in. Check valid before using them.
  if (r.Error() || !marker) return false;
  valid = true;
  return true;
}

// Gives the number of bits needed to hold v, never less than 1. Callers pass the time resolution
// minus 1, the largest increment: 30 gives 29, binary 11101, so 5 bits; a resolution of 1 gives 0
// and still 1 bit.
static int BitCount(uint32_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n < 1 ? 1 : n;
}

// Continues from the reader position Parse has reached, just past the object type, and leaves
// setting valid to Parse.
bool MPEG4HdrVidObjLayer::ParseFGS(SPL::BitstreamReader& r) {
  // Fine granularity scalable layer: matrices are passed bit by bit up to the first 0 bit.
  auto skip_field = [&r]() {
    for (int i = 0; i < 4096 && !r.Error(); ++i)
      if (r.GetBit() == 0) break;
  };
  fgs_layer_type = static_cast<uint8_t>(r.GetBits(2));
  fgs_field = static_cast<uint8_t>(r.GetBits(3));
  aspect_ratio_info = static_cast<uint16_t>(r.GetBits(4));
  if (aspect_ratio_info == 15) {
    par_width = static_cast<uint16_t>(r.GetBits(8));
    par_height = static_cast<uint16_t>(r.GetBits(8));
  }
  vol_control_parameters = static_cast<uint16_t>(r.GetBit());
  if (vol_control_parameters) {
    chroma_format = static_cast<uint16_t>(r.GetBits(2));
    low_delay = static_cast<uint16_t>(r.GetBit());
  }
  if (!r.GetBit()) return false;
  vop_time_increment_resolution = static_cast<uint16_t>(r.GetBits(16));
  // Zero must be refused before the subtraction below, which is unsigned and would wrap to
  // 0xFFFFFFFF, giving a 32-bit increment width.
  if (!vop_time_increment_resolution || !r.GetBit()) return false;
  vop_time_increment_bits = BitCount(vop_time_increment_resolution - 1u);
  fixed_vop_rate = static_cast<uint16_t>(r.GetBit());
  if (fixed_vop_rate) fixed_vop_time_increment = static_cast<int32_t>(r.GetBits(vop_time_increment_bits));
  if (!r.GetBit()) return false;
  video_object_layer_width = static_cast<int32_t>(r.GetBits(13));
  if (!r.GetBit()) return false;
  video_object_layer_height = static_cast<int32_t>(r.GetBits(13));
  if (!r.GetBit() || !video_object_layer_width || !video_object_layer_height) return false;
  interlaced = static_cast<uint8_t>(r.GetBit());
  if (fgs_layer_type == 2 || fgs_layer_type == 3) r.GetBits(4);
  // Layer type 1 takes the first pass, type 2 the second and type 3 both.
  for (int set = 0; set < 2; ++set) {
    const bool applies = set == 0 ? (fgs_layer_type == 1 || fgs_layer_type == 3)
                                  : (fgs_layer_type == 2 || fgs_layer_type == 3);
    if (!applies) continue;
    // Both bits are read before either is tested. Folding the reads into the condition would leave
    // the second unread when the first is 0.
    const uint32_t a = r.GetBit(), b = r.GetBit();
    if (a && b)
      for (int i = 0; i < 3; ++i) skip_field();
  }
  // These two bits are not kept, but reading them lets the error test below cover the header to
  // its end.
  r.GetBit();
  r.GetBit();
  return !r.Error();
}

// Walks a layer header in which most fields have no fixed position: each flag decides which fields
// follow, so the order and conditions below must mirror the bitstream syntax exactly. One wrong
// width spoils everything after it. The optional vos supplies the version when the layer does not
// code its own.
bool MPEG4HdrVidObjLayer::Parse(const uint8_t* data, int32_t size, const MPEG4HdrVisObjStart* vos) {
  Reset();
  if (!Code(data, size, 0x20, 0x2F)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  random_accessible_vol = static_cast<uint16_t>(r.GetBit());
  video_object_type_indication = static_cast<uint16_t>(r.GetBits(8));
  // Type 18 has a layout of its own from here on, so the general fields that ParseFGS does not set
  // keep their Reset values.
  if (video_object_type_indication == 18) {
    if (!ParseFGS(r)) return false;
    valid = true;
    return true;
  }
  is_object_layer_identifier = static_cast<uint16_t>(r.GetBit());
  if (is_object_layer_identifier) {
    video_object_layer_verid = static_cast<uint16_t>(r.GetBits(4));
    video_object_layer_priority = static_cast<uint16_t>(r.GetBits(3));
  } else {
    video_object_layer_verid = vos && vos->IsValid() ? vos->visual_object_verid : 1;
  }
  // Version 1 streams lack several later fields and code sprite_enable in one bit rather than two,
  // so this choice steers the rest of the parse.
  const bool v1 = video_object_layer_verid == 1;
  aspect_ratio_info = static_cast<uint16_t>(r.GetBits(4));
  // The value 15 means the pixel aspect ratio is written out as width and height instead of picked
  // from a table.
  if (aspect_ratio_info == 15) {
    par_width = static_cast<uint16_t>(r.GetBits(8));
    par_height = static_cast<uint16_t>(r.GetBits(8));
  }
  vol_control_parameters = static_cast<uint16_t>(r.GetBit());
  if (vol_control_parameters) {
    chroma_format = static_cast<uint16_t>(r.GetBits(2));
    low_delay = static_cast<uint16_t>(r.GetBit());
    vbv_parameters = static_cast<uint16_t>(r.GetBit());
    if (vbv_parameters) {
      // Each quantity is split by a marker bit and its halves are stored separately. To join them,
      // shift the first half left by the width of the latter: 15 bits for bit rate and occupancy,
      // but 3 for buffer size.
      first_half_bit_rate = static_cast<uint16_t>(r.GetBits(15));
      r.GetBit();
      latter_half_bit_rate = static_cast<uint16_t>(r.GetBits(15));
      r.GetBit();
      first_half_vbv_buffer_size = static_cast<uint16_t>(r.GetBits(15));
      r.GetBit();
      latter_half_vbv_buffer_size = static_cast<uint16_t>(r.GetBits(3));
      first_half_vbv_occupancy = static_cast<uint16_t>(r.GetBits(11));
      r.GetBit();
      latter_half_vbv_occupancy = static_cast<uint16_t>(r.GetBits(15));
      r.GetBit();
    }
  }
  video_object_layer_shape = static_cast<uint16_t>(r.GetBits(2));
  const uint16_t shape = video_object_layer_shape;
  if (shape == 3 && !v1) video_object_layer_shape_extension = static_cast<uint16_t>(r.GetBits(4));
  if (!r.GetBit()) return false;
  vop_time_increment_resolution = static_cast<uint16_t>(r.GetBits(16));
  if (!r.GetBit()) return false;
  // A resolution of 0 is accepted here, unlike in ParseFGS, and yields a width of 1. A resolution
  // of 30000 gives 15 bits, since 29999 lies between 16384 and 32767. Picture parsing reads its
  // time increment with this width.
  vop_time_increment_bits = BitCount(vop_time_increment_resolution ? vop_time_increment_resolution - 1u : 0u);
  fixed_vop_rate = static_cast<uint16_t>(r.GetBit());
  if (fixed_vop_rate) fixed_vop_time_increment = static_cast<int32_t>(r.GetBits(vop_time_increment_bits));
  // Shape 2 is binary only: there is no texture, so the header ends after the resync flag, and
  // layer width and height are not set.
  if (shape == 2) {
    if (!v1) {
      scalability = static_cast<uint8_t>(r.GetBit());
      if (scalability) {
        ref_layer_id = static_cast<uint8_t>(r.GetBits(4));
        shape_hor_sampling_factor_n = static_cast<uint8_t>(r.GetBits(5));
        shape_hor_sampling_factor_m = static_cast<uint8_t>(r.GetBits(5));
        shape_vert_sampling_factor_n = static_cast<uint8_t>(r.GetBits(5));
        shape_vert_sampling_factor_m = static_cast<uint8_t>(r.GetBits(5));
      }
    }
    resync_marker_disable = static_cast<uint8_t>(r.GetBit());
    valid = true;
    return true;
  }
  // Only rectangular layers state their size here. For other shapes the size comes with the
  // individual pictures.
  if (shape == 0) {
    if (!r.GetBit()) return false;
    video_object_layer_width = static_cast<int32_t>(r.GetBits(13));
    if (!r.GetBit()) return false;
    video_object_layer_height = static_cast<int32_t>(r.GetBits(13));
    if (!r.GetBit()) return false;
  }
  interlaced = static_cast<uint8_t>(r.GetBit());
  obmc_disable = static_cast<uint8_t>(r.GetBit());
  // With one bit the value 2, global motion compensation, cannot occur, so version 1 layers have
  // at most static sprites.
  sprite_enable = static_cast<uint8_t>(r.GetBits(v1 ? 1 : 2));
  if (sprite_enable == 1 || sprite_enable == 2) {
    // Only a static sprite (1) has its own size and position; the warping fields after them are
    // shared with value 2.
    if (sprite_enable == 1) {
      sprite_width = static_cast<uint16_t>(r.GetBits(13));
      r.GetBit();
      sprite_height = static_cast<uint16_t>(r.GetBits(13));
      r.GetBit();
      sprite_left_coordinate = static_cast<uint16_t>(r.GetBits(13));
      r.GetBit();
      sprite_top_coordinate = static_cast<uint16_t>(r.GetBits(13));
      r.GetBit();
    }
    no_of_sprite_warping_points = static_cast<uint8_t>(r.GetBits(6));
    sprite_warping_accuracy = static_cast<uint8_t>(r.GetBits(2));
    sprite_brightness_change = static_cast<uint8_t>(r.GetBit());
    if (sprite_enable == 1) low_latency_sprite_enable = static_cast<uint8_t>(r.GetBit());
  }
  if (!v1 && shape != 0) sadct_disable = static_cast<uint8_t>(r.GetBit());
  not_8_bit = static_cast<uint8_t>(r.GetBit());
  if (not_8_bit) {
    quant_precision = static_cast<uint8_t>(r.GetBits(4));
    bits_per_pixel = static_cast<uint8_t>(r.GetBits(4));
  }
  if (shape == 3) {
    no_gray_quant_update = static_cast<uint8_t>(r.GetBit());
    composition_method = static_cast<uint8_t>(r.GetBit());
    linear_composition = static_cast<uint8_t>(r.GetBit());
  }
  quant_type = static_cast<uint8_t>(r.GetBit());
  // Matrix values are discarded and only the load flags kept. The matrices still have to be
  // walked, as their length varies and the next field follows directly.
  if (quant_type) {
    load_intra_quant_mat = static_cast<uint8_t>(r.GetBit());
    if (load_intra_quant_mat) SkipQuantMatrix(r);
    load_nonintra_quant_mat = static_cast<uint8_t>(r.GetBit());
    if (load_nonintra_quant_mat) SkipQuantMatrix(r);
    if (shape == 3) {
      // Each auxiliary component may bring two matrices, each behind its own flag. Extension 4
      // maps to 3 components, so up to 6 matrices are skipped; the mask keeps the index inside the
      // 16-entry table.
      for (int i = 0; i < kAuxComp[video_object_layer_shape_extension & 15]; ++i) {
        if (r.GetBit()) SkipQuantMatrix(r);
        if (r.GetBit()) SkipQuantMatrix(r);
      }
    }
  }
  if (!v1) quarter_sample = static_cast<uint8_t>(r.GetBit());
  complexity_estimation_disable = static_cast<uint8_t>(r.GetBit());
  if (!complexity_estimation_disable) {
    estimation_method = static_cast<uint8_t>(r.GetBits(2));
    if (estimation_method == 0 || estimation_method == 1) {
      auto group = [&](int n) {
        // The leading bit is a disable flag, so 0 means the group is present. Groups that are
        // present are packed together with the newest in the low bits; all five take 6 + 4 + 4 + 6
        // + 2 = 22 bits.
        if (!r.GetBit()) complexity_flags = (complexity_flags << n) | r.GetBits(n);
      };
      group(6);
      group(4);
      r.GetBit();
      group(4);
      group(6);
      r.GetBit();
      if (estimation_method == 1) group(2);
    }
  }
  resync_marker_disable = static_cast<uint8_t>(r.GetBit());
  data_partitioned = static_cast<uint8_t>(r.GetBit());
  if (data_partitioned) reversible_vlc = static_cast<uint8_t>(r.GetBit());
  // Both enable flags read here add fields to each coded picture header, so
  // MPEG4HdrVidObjPlane::Parse depends on them.
  if (!v1) {
    newpred_enable = static_cast<uint8_t>(r.GetBit());
    if (newpred_enable) {
      requested_upstream_message_type = static_cast<uint8_t>(r.GetBits(2));
      newpred_segment_type = static_cast<uint8_t>(r.GetBit());
    }
    reduced_resolution_vop_enable = static_cast<uint8_t>(r.GetBit());
  }
  scalability = static_cast<uint8_t>(r.GetBit());
  if (scalability) {
    hierarchy_type = static_cast<uint8_t>(r.GetBit());
    ref_layer_id = static_cast<uint8_t>(r.GetBits(4));
    ref_layer_sampling_direc = static_cast<uint8_t>(r.GetBit());
    hor_sampling_factor_n = static_cast<uint8_t>(r.GetBits(5));
    hor_sampling_factor_m = static_cast<uint8_t>(r.GetBits(5));
    vert_sampling_factor_n = static_cast<uint8_t>(r.GetBits(5));
    vert_sampling_factor_m = static_cast<uint8_t>(r.GetBits(5));
    enhancement_type = static_cast<uint8_t>(r.GetBit());
    // The separate shape sampling factors exist only for binary shape with hierarchy type 0.
    if (shape == 1 && hierarchy_type == 0) {
      use_ref_shape = static_cast<uint8_t>(r.GetBit());
      use_ref_texture = static_cast<uint8_t>(r.GetBit());
      shape_hor_sampling_factor_n = static_cast<uint8_t>(r.GetBits(5));
      shape_hor_sampling_factor_m = static_cast<uint8_t>(r.GetBits(5));
      shape_vert_sampling_factor_n = static_cast<uint8_t>(r.GetBits(5));
      shape_vert_sampling_factor_m = static_cast<uint8_t>(r.GetBits(5));
    }
  }
  valid = true;
  return true;
}

// Finds the picture type without needing a layer header, so it works before any layer is known.
// The other picture fields are left as Reset made them.
bool MPEG4HdrVidObjPlane::ParseType(const uint8_t* data, int32_t size) {
  Reset();
  // The coding type is in the byte after the start code: a VOP cut there is not one yet.
  if (size < 5 || !Code(data, size, 0xB6, 0xB6)) return false;
  // The type is the top two bits: 0x56 is binary 01010110, giving 1, a predicted picture.
  vop_coding_type = data[4] >> 6;
  coding_type = vop_coding_type;
  valid = true;
  return true;
}

// Clears the whole object first, then reads with widths and conditions taken from vol, which must
// be the layer this picture belongs to. Another layer's vol could pass every check and still give
// wrong fields.
bool MPEG4HdrVidObjPlane::Parse(const uint8_t* data, int32_t size, const MPEG4HdrVidObjLayer& vol) {
  *this = MPEG4HdrVidObjPlane();
  if (!vol.IsValid() || !Code(data, size, 0xB6, 0xB6)) return false;
  SPL::BitstreamReader r(data + 4, size - 4);
  vop_coding_type = static_cast<uint8_t>(r.GetBits(2));
  coding_type = vop_coding_type;
  while (r.GetBit() == 1 && !r.Error()) ++modulo_time_base;
  // The loop above counts 1 bits and also consumes the 0 that ends them, so bits 1 1 0 give 2. The
  // bit read here is the marker that follows.
  if (r.Error() || !r.GetBit()) return false;
  if (vol.vop_time_increment_bits > 0)
    vop_time_increment = static_cast<int32_t>(r.GetBits(vol.vop_time_increment_bits));
  if (!r.GetBit()) return false;
  vop_coded = static_cast<uint8_t>(r.GetBit());
  if (r.Error()) return false;
  // A picture that is not coded ends here. It is still valid and is reported, with type and time
  // filled in; callers have to look at vop_coded.
  if (!vop_coded) {
    valid = true;
    return true;
  }
  const uint16_t shape = vol.video_object_layer_shape;
  if (vol.newpred_enable) {
    // The id is three bits wider than the time increment, capped at 15: a width of 5 gives 8, and
    // 15 stays 15.
    int n = vol.vop_time_increment_bits + 3;
    if (n > 15) n = 15;
    vop_id = static_cast<uint16_t>(r.GetBits(n));
    vop_id_for_prediction_indication = static_cast<uint16_t>(r.GetBit());
    if (vop_id_for_prediction_indication) {
      vop_id_for_prediction = static_cast<uint16_t>(r.GetBits(n));
      r.GetBit();
    }
  }
  // Only predicted pictures, and sprite pictures using global motion compensation, carry a
  // rounding bit.
  if (shape != 2 && (vop_coding_type == 1 || (vop_coding_type == 3 && vol.sprite_enable == 2)))
    vop_rounding_type = static_cast<uint8_t>(r.GetBit());
  if (vol.reduced_resolution_vop_enable && shape == 0 && (vop_coding_type == 0 || vop_coding_type == 1))
    vop_reduced_resolution = static_cast<uint8_t>(r.GetBit());
  if (shape != 0) {
    // An intra picture of a static sprite layer has no size fields of its own; the layer header
    // holds the sprite size.
    if (!(vol.sprite_enable == 1 && vop_coding_type == 0)) {
      vop_width = static_cast<uint16_t>(r.GetBits(13));
      r.GetBit();
      vop_height = static_cast<uint16_t>(r.GetBits(13));
      r.GetBit();
      vop_horizontal_spatial_ref = static_cast<uint16_t>(r.GetBits(13));
      r.GetBit();
      vop_vertical_spatial_ref = static_cast<uint16_t>(r.GetBits(13));
      r.GetBit();
    }
    if (shape != 2 && vol.scalability && vol.enhancement_type)
      background_composition = static_cast<uint8_t>(r.GetBit());
    change_conv_ratio_disable = static_cast<uint8_t>(r.GetBit());
    vop_constant_alpha = static_cast<uint8_t>(r.GetBit());
    if (vop_constant_alpha) vop_constant_alpha_value = static_cast<uint8_t>(r.GetBits(8));
  }
  if (shape != 2) intra_dc_vlc_thr = static_cast<uint8_t>(r.GetBits(3));
  if (r.Error()) return false;
  valid = true;
  return true;
}

// The start codes accepted by these parsers do not overlap, so at most one takes a unit. Yet every
// Parse resets its struct before checking the code, so a failed attempt wipes what it held: a
// picture unit clears ud, gov and vo. The returned event is a member, owned by this object and
// reused for the next unit of its kind, so callers must not delete it.
SPL::BaseEvent* MPEG4ParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (ud.Parse(data, size)) {
    ev_ud_.Set(&ud, position, data, size, false, false);
    return &ev_ud_;
  }
  if (gov.Parse(data, size)) {
    ev_gov_.Set(&gov, position, data, size, false, false);
    return &ev_gov_;
  }
  if (vo.Parse(data, size)) {
    ev_vo_.Set(&vo, position, data, size, false, false);
    return &ev_vo_;
  }
  {
    // Parsing into a temporary keeps the current layer when the unit is something else or fails.
    // Parsing straight into vol would reset it on every picture, and the picture test below would
    // then never pass.
    MPEG4HdrVidObjLayer tmp;
    if (tmp.Parse(data, size)) {
      vol = tmp;
      ev_vol_.Set(&vol, position, data, size, false, false);
      return &ev_vol_;
    }
  }
  // Pictures that arrive before the first valid layer are refused by the remaining parsers as
  // well, so they yield nullptr.
  if (vol.IsValid() && vop.Parse(data, size, vol)) {
    ev_vop_.Set(&vop, position, data, size, false, false);
    return &ev_vop_;
  }
  if (visobj.Parse(data, size)) {
    ev_visobj_.Set(&visobj, position, data, size, false, false);
    return &ev_visobj_;
  }
  if (visobjseq.Parse(data, size)) {
    ev_visobjseq_.Set(&visobjseq, position, data, size, false, false);
    return &ev_visobjseq_;
  }
  return nullptr;
}

bool MPEG4Stream::ProcessEvent(SPL::BaseEvent* e, SPL::SkipInfo* skip) {
  E_MPEG4StreamState s;
  // The state is chosen by the event's dynamic type, not its contents. A null or foreign event
  // matches no cast, so it returns false with nothing announced and skip untouched.
  if (dynamic_cast<SPL::BaseEventParser<MPEG4HdrUD>*>(e))
    s = MPEG4_UD;
  else if (dynamic_cast<SPL::BaseEventParser<MPEG4HdrGOV>*>(e))
    s = MPEG4_GOV;
  else if (dynamic_cast<SPL::BaseEventParser<MPEG4HdrVidObj>*>(e))
    s = MPEG4_VO;
  else if (dynamic_cast<SPL::BaseEventParser<MPEG4HdrVidObjLayer>*>(e))
    s = MPEG4_VOL;
  else if (dynamic_cast<SPL::BaseEventParser<MPEG4HdrVidObjPlane>*>(e))
    s = MPEG4_VOP;
  else if (dynamic_cast<SPL::BaseEventParser<MPEG4HdrVisObjStart>*>(e))
    s = MPEG4_VISOBJ;
  else if (dynamic_cast<SPL::BaseEventParser<MPEG4HdrVisObjSeqStart>*>(e))
    s = MPEG4_VISOBJSEQ;
  else
    return false;
  Announce(s, e);
  // Set only for events recognised above; skip may be null.
  if (skip) skip->skip = 1;
  return true;
}

}  // namespace SPL_MPEG4
