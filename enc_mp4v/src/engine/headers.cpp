// Stream, layer, group and picture headers of ISO/IEC 14496-2 and ITU-T H.263.
#include "headers.h"

#include <algorithm>

void m4_write_vos_header(m4_bit_writer* w, const m4_engine* e) {
  w->stuff_if_unaligned();
  w->put(32, 0x000001B0);
  w->put(8, e->profile_level);
}

void m4_write_vo_header(m4_bit_writer* w) {
  w->stuff_if_unaligned();
  w->put(32, 0x000001B5);
  w->put(1, 0);  // is_visual_object_identifier
  w->put(4, 1);  // video ID
  w->put(1, 0);  // video_signal_type
}

void m4_write_video_object(m4_bit_writer* w) {
  w->stuff_if_unaligned();
  // Together with the next five bits this forms the start code 0x00000100, video object number 0.
  w->put(27, 8);
  w->put(5, 0);
}

void m4_write_vol_header(m4_bit_writer* w, const m4_engine* e) {
  const auto& p = e->params;
  w->stuff_if_unaligned();
  w->put(28, 0x12);
  w->put(4, 0);
  w->put(1, 0);  // random_accessible_vol
  w->put(8, static_cast<uint32_t>(e->vol_type));
  w->put(1, e->vol_id);
  if (e->vol_id) {
    w->put(4, static_cast<uint32_t>(e->vol_verid));
    w->put(3, static_cast<uint32_t>(e->vol_priority));
  }
  w->put(4, static_cast<uint32_t>(e->aspect_code));
  if (e->aspect_code == 15) {
    // The field has eight bits, so a larger ratio term is clamped to 255 instead of losing its
    // high bits.
    w->put(8, static_cast<uint32_t>(std::min(e->par_w, 255)));
    w->put(8, static_cast<uint32_t>(std::min(e->par_h, 255)));
  }
  w->put(1, e->vol_control);
  if (e->vol_control) {
    w->put(2, 1);
    w->put(1, e->low_delay);
    w->put(1, e->vbv_params);
    if (e->vbv_params) {
      const int rate =
          p.rc_mode == 4 ? static_cast<int>(p.filler_rate * p.frame_rate / p.gop_length) : p.target_bitrate;
      // Rate goes out in units of 400 bit/s, buffer size in 16384 bits and occupancy in 64 bits. A
      // full buffer is 256 occupancy units per size unit, so 170 means about two thirds full:
      // 1048576 bits give W = 64 and occ = 10880, or 696320 bits.
      const uint32_t r = static_cast<uint32_t>(rate) / 400;
      const uint32_t W = static_cast<uint32_t>(p.vbv_buffer_size) / 16384;
      const uint32_t occ = W * 170;
      // Each value is split around marker bits, which keep long zero runs from imitating a start
      // code.
      w->put(15, (r >> 15) & 0x7FFF);
      w->put(1, 1);
      w->put(15, r & 0x7FFF);
      w->put(1, 1);
      w->put(15, (W >> 3) & 0x7FFF);
      w->put(1, 1);
      w->put(3, W & 7);
      w->put(11, (occ >> 15) & 0x7FF);
      w->put(1, 1);
      w->put(15, occ & 0x7FFF);
      w->put(1, 1);
    }
  }
  w->put(2, 0);  // rectangular
  w->put(1, 1);
  w->put(16, static_cast<uint32_t>(e->time_resolution));
  w->put(1, 1);
  w->put(1, 0);  // fixed_vop_rate
  w->put(1, 1);
  w->put(13, static_cast<uint32_t>(e->real_w));
  w->put(1, 1);
  w->put(13, static_cast<uint32_t>(e->real_h));
  w->put(1, 1);
  w->put(1, e->interlaced);
  w->put(1, 1);  // obmc_disable
  // The sprite field is one bit wide in version 1 and two bits later. A decoder learns the version
  // only from the identifier above, so vol_id must be set whenever vol_verid is not 1.
  w->put(e->vol_verid == 1 ? 1 : 2, 0);
  w->put(1, 0);  // not_8_bit
  w->put(1, e->mpeg_quant);
  if (e->mpeg_quant) {
    w->put(1, 0);  // load_intra_quant_mat: the default matrix
    w->put(1, 0);  // load_nonintra_quant_mat
  }
  if (e->vol_verid != 1) w->put(1, e->quarter);
  w->put(1, 1);  // complexity_estimation_disable
  // A set bit disables resync markers, so video packet headers may appear only when packets
  // differs from 1.
  w->put(1, e->packets == 1);
  w->put(1, 0);  // data_partitioned
  if (e->vol_verid != 1) {
    w->put(1, 0);
    w->put(1, 0);
  }
  w->put(1, 0);  // scalability
}

void m4_write_user_data(m4_bit_writer* w) {
  w->stuff_if_unaligned();
  w->put(32, 0x000001B2);
  w->put(8, 0x20);
}

void m4_write_gov_header(m4_bit_writer* w, const m4_engine* e, int64_t tick) {
  w->stuff_if_unaligned();
  w->put(32, 0x000001B3);
  // Only whole seconds are kept: at resolution 30, tick 111750 is second 3725, written as 1:02:05.
  // Hours wrap after a day.
  const int64_t s = tick / e->time_resolution;
  const int64_t m = s / 60, h = m / 60;
  w->put(5, static_cast<uint32_t>(h % 24));
  w->put(6, static_cast<uint32_t>(m % 60));
  w->put(1, 1);
  w->put(6, static_cast<uint32_t>(s % 60));
  w->put(1, e->params.closed_gov != 0);
  w->put(1, 0);
}

void m4_write_vop_header(m4_bit_writer* w, const m4_engine* e, int type, int64_t tick, int seconds, int qp,
                         bool coded, int rounding, int f_code) {
  w->stuff_if_unaligned();
  w->put(32, 0x000001B6);
  w->put(2, static_cast<uint32_t>(type));
  // Elapsed seconds are unary, closed by a zero. At resolution 25, tick 60 with seconds = 1 writes
  // 1, 0, a marker, then the remainder 10.
  for (int i = 0; i < seconds; ++i) w->put(1, 1);
  w->put(1, 0);
  w->put(1, 1);
  w->put(e->time_bits, static_cast<uint32_t>(tick % e->time_resolution));
  w->put(1, 1);
  w->put(1, coded);
  // A picture that is not coded ends here, without quantiser or vector range.
  if (!coded) return;
  if (type == 1) w->put(1, static_cast<uint32_t>(rounding));
  w->put(3, 0);  // intra_dc_vlc_thr
  if (e->interlaced) {
    w->put(1, e->top_field_first);
    w->put(1, e->alternate_scan);
  }
  w->put(5, static_cast<uint32_t>(qp));
  if (type != 0) w->put(3, static_cast<uint32_t>(f_code));
  // Both directions of a B picture share one f_code.
  if (type == 2) w->put(3, static_cast<uint32_t>(f_code));
}

int m4_mb_number_bits(int mb_count) {
  // Starting at 1 keeps the field at least one bit wide; 396 macroblocks need 9 bits.
  int l = 1;
  while ((1 << l) < mb_count) ++l;
  return l;
}

void m4_write_video_packet_header(m4_bit_writer* w, const m4_engine* e, int type, int f_code, int mb_number,
                                  int qp) {
  // The marker must outlast any zero run in the vector codes, so it grows with f_code: a P picture
  // with f_code 3 gets 18 zeros and a one.
  const int z = type == 0 ? 16 : type == 1 ? 15 + f_code : std::max(17, 15 + f_code);
  w->put(z, 0);
  w->put(1, 1);
  w->put(m4_mb_number_bits(e->mb_w * e->mb_h), static_cast<uint32_t>(mb_number));
  w->put(5, static_cast<uint32_t>(qp));
  w->put(1, 0);
}

namespace {

// Width of the MBA field of Annex K (H.263 Table K.2).
int mba_bits(int mb_count) {
  // The table is indexed by the highest macroblock address, not the count: 396 macroblocks give
  // 395 and 9 bits, 397 give 11.
  const int m = mb_count - 1;
  static const int limits[6][2] = {{47, 6}, {98, 7}, {395, 9}, {1583, 11}, {6335, 13}, {9215, 14}};
  for (const auto& l : limits)
    if (m <= l[0]) return l[1];
  return 14;
}

}  // namespace

void m4_write_h263_picture_header(m4_bit_writer* w, const m4_engine* e, int type, int temporal_ref, int qp,
                                  int rounding) {
  w->zero_align();
  w->put(22, 0x20);
  w->put(8, static_cast<uint32_t>(temporal_ref & 0xFF));
  w->put(1, 1);
  w->put(1, 0);
  w->put(1, 0);
  w->put(1, 0);
  w->put(1, 0);
  // The short form has no rounding field, so rounding must be 0 on this path.
  if (!e->plusptype) {
    w->put(3, static_cast<uint32_t>(e->source_format));
    w->put(1, type != 0);
    w->put(4, 0);
    w->put(5, static_cast<uint32_t>(qp));
    w->put(1, 0);  // CPM
  } else {
    w->put(3, 7);
    // Sends the full option set with every picture, so none relies on an earlier header.
    w->put(3, 1);  // UFEP
    w->put(3, static_cast<uint32_t>(e->source_format));
    w->put(1, 0);  // custom PCF
    w->put(1, e->annex_d);
    w->put(1, 0);  // annex E
    w->put(1, 0);  // annex F
    w->put(1, e->annex_i);
    w->put(1, e->annex_j);
    w->put(1, e->annex_k);
    w->put(1, 0);  // annex N
    w->put(1, 0);  // annex S
    w->put(1, 0);  // alternative inter VLC
    w->put(1, e->annex_t);
    w->put(1, 1);
    w->put(3, 0);
    w->put(3, type != 0 ? 1u : 0u);
    w->put(1, 0);  // RPR
    w->put(1, 0);  // RRU
    w->put(1, static_cast<uint32_t>(rounding));
    w->put(2, 0);
    w->put(1, 1);
    w->put(1, 0);  // CPM
    if (e->source_format == 6) {
      w->put(4, static_cast<uint32_t>(e->aspect_code));
      // Width is coded in fours minus one, height in fours: 352x288 becomes 87 and 72.
      w->put(9, static_cast<uint32_t>(e->snap_w / 4 - 1));
      w->put(1, 1);
      w->put(9, static_cast<uint32_t>(e->snap_h / 4));
      if (e->aspect_code == 15) {
        w->put(8, static_cast<uint32_t>(e->par_w));
        w->put(8, static_cast<uint32_t>(e->par_h));
      }
    }
    if (e->annex_d) w->put(2, 1);  // UUI 01: unlimited vectors
    if (e->annex_k) w->put(2, 0);  // SSS: no rectangular slices, slices in order
    w->put(5, static_cast<uint32_t>(qp));
  }
  w->put(1, 0);  // PEI
  // The first slice has no start code of its own; its address 0 follows here, and it uses the
  // picture's quantiser.
  if (e->annex_k) {
    w->put(1, 1);
    w->put(mba_bits(e->mb_w * e->mb_h), 0);
    w->put(1, 1);
  }
}

void m4_write_gob_header(m4_bit_writer* w, const m4_engine* e, int gob_number, int mb_index, int qp,
                         int type) {
  w->put(17, 1);
  // GFID: the same in every header of a picture; pictures of one type share it.
  const uint32_t gfid = type == 0 ? 0u : 1u;
  if (e->annex_k) {
    const int mbs = e->mb_w * e->mb_h;
    w->put(1, 1);
    w->put(mba_bits(mbs), static_cast<uint32_t>(mb_index));
    if (mbs > 1583) w->put(1, 1);
    w->put(5, static_cast<uint32_t>(qp));
    w->put(1, 1);
    w->put(2, gfid);
  } else {
    w->put(5, static_cast<uint32_t>(gob_number));
    w->put(2, gfid);
    w->put(5, static_cast<uint32_t>(qp));
  }
}

int m4_write_mb_stuffing(m4_bit_writer* w, int bits, bool intra) {
  // At least the bits asked for: less would let the decoder's buffer overflow.
  const int unit = intra ? 9 : 10;
  // Rounds up to whole codes: 25 bits in an inter picture become three codes, 30 bits. Zero or
  // negative requests write nothing.
  const int k = (bits + unit - 1) / unit;
  for (int i = 0; i < k; ++i) {
    if (!intra) w->put(1, 0);
    w->put(9, 1);
  }
  return k > 0 ? k * unit : 0;
}

int m4_h263_level(const m4_engine* e) {
  const int w = e->real_w, h = e->real_h;
  const double fr = e->params.frame_rate > 0 ? e->params.frame_rate : 30000.0 / 1001;
  // Hundredths of a frame per second, truncated, so 30000/1001 gives 2997 and passes the limit
  // below while exactly 30 does not.
  const int F = static_cast<int>(fr * 100);
  const int64_t R = e->params.target_bitrate;
  const bool C = e->plusptype;
  // Tests run from small to large and fall through: 176x144 at 29.97 and 200000 bit/s misses level
  // 20 here and gets 30 from the next block.
  if (w <= 176 && h <= 144) {
    if (F <= 1499 && R <= 64000 && !C) return 10;
    if (F <= 2997 && R <= 128000 && !C) return 20;
  }
  if (w <= 352 && h <= 288) {
    if (F <= 1499 && R <= 128000 && !C) return 20;
    if (F <= 2997) {
      if (R <= 384000 && !C) return 30;
      if (R <= 2048000 && !C) return 40;
    }
    if (F <= 5000 && R <= 4096000) return 50;
  }
  if (w <= 352 && h <= 240 && F <= 5994 && R <= 4096000) return 50;
  if (w <= 720 && ((h <= 288 && F <= 5000 && R <= 8192000) || (h <= 240 && F <= 5994 && R <= 8192000)))
    return 60;
  return 70;
}

void m4_write_d263_info(m4_bit_writer* w, const m4_engine* e) {
  const auto& p = e->params;
  w->put(32, 0);
  w->put(8, 1);
  w->put(8, static_cast<uint32_t>(m4_h263_level(e)));
  // Reads the requested parameters rather than the engine's own annex flags; Annex D alone leaves
  // the profile at 0.
  w->put(8, (p.annex_i || p.annex_j || p.annex_k || p.annex_t) ? 3u : 0u);
}

int m4_write_parameter_sets(m4_engine* e, m4_bit_writer* w) {
  if (e->short_header) {
    m4_write_d263_info(w, e);
  } else {
    m4_write_vos_header(w, e);
    m4_write_vo_header(w);
    m4_write_video_object(w);
    m4_write_vol_header(w, e);
    w->stuff_if_unaligned();
  }
  return static_cast<int>(w->flush());
}
