// Access-unit writing: the room of the picture's writers, units into the access unit, the
// access-unit headers (delimiter, parameter sets, SEI) and the end-of-sequence unit.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "aq.h"
#include "picture_internal.h"
#include "rate_control.h"
#include "win32/thread.h"

namespace avc {

// Makes room for `need` more bytes in a writer, keeping what it holds; false, with the writer as
// it was, when the larger buffer cannot be had (nothing more may be written then).
bool ensure_room(bit_writer* w, size_t need) {
  const size_t used = size_t(w->wp - w->start);
  if (w->start && w->capacity >= used + need + 8) return true;
  bit_writer bigger{};
  bs_create_from(&bigger, std::max(w->capacity * 2, used + need + 65536), w->alloc);
  if (!bigger.start) return false;
  if (used) std::memcpy(bigger.start, w->start, used);
  bigger.wp = bigger.start + used;
  bigger.acc = w->acc;
  bigger.free_bits = w->free_bits;
  bs_free(w);
  *w = bigger;
  return true;
}

// Room in a writer of the picture; without it the picture fails for want of memory.
bool picture_room(avc_picture_encoder* pe, bit_writer* w, size_t need) {
  if (ensure_room(w, need)) return true;
  pe->out_of_memory = 1;
  return false;
}

// Zero bytes after the last unit until the writer holds `total` bytes (trailing zero bytes of
// the byte stream).
void pad_zero_bytes(avc_picture_encoder* pe, bit_writer* w, size_t total) {
  const size_t have = bs_bytes(w);
  if (have >= total || !picture_room(pe, w, total - have)) return;
  for (size_t i = have; i < total; ++i) bs_put_bits(8, w, 0);
  bs_align_fill(w, 0);
}

void write_nal(avc_picture_encoder* pe, const bit_writer* rbsp, int ref_idc, int type, size_t min_payload) {
  if (!picture_room(pe, pe->out, bs_bytes(rbsp) * 3 / 2 + 64 + min_payload)) return;
  nal_wrap(rbsp, pe->out, avc_nal_header{ref_idc, type, min_payload, pe->s->AnnexB});
}

void write_au_headers(avc_picture_encoder* pe, const avc_picture_entry* e) {
  const avc_engine_settings* s = pe->s;
  bit_writer* hw = pe->header;
  const bool idr = (e->flags & pic_idr) != 0, intra = e->type == 0;
  // The intra classes carry the parameter sets in the first access unit only.
  if (intra_class(s) && e->display_number != 0) pe->sets_once = 1;
  const bool sps_due = !pe->sets_once && ((s->WriteSPS == 0 && idr) || (s->WriteSPS == 1 && intra));
  const bool pps_due = !pe->sets_once && ((s->WritePPS == 0 && idr) || (s->WritePPS == 1 && intra));
  // The second field starts one field later.
  const int64_t start = e->pts + 2 * int64_t(e->slot ? e->slot->frame_number_offset : 0) +
                        s->pulldown_offset + pe->second_field;
  const bool even = (start & 1) == 0;
  const bool sei_stream = s->StreamType == 1 || s->StreamType == 2;
  if (s->StreamType >= 2 && s->WriteAUD) {
    aud_write(hw, e->type == 0 ? 0 : e->type == 1 ? 1 : 2);
    write_nal(pe, hw, 0, 9);
  }
  bool sps_written = false;
  if (s->StreamType >= 2 && even && sps_due) {
    sps_write(hw, &pe->hd->sps);
    write_nal(pe, hw, 3, 7);
    if (pe->hd->ext.aux_format_idc >= 0) {
      sps_ext_write(hw, &pe->hd->ext);
      write_nal(pe, hw, 3, 13);
    }
    sps_written = true;
    pe->wrote_sps = 1;
    // The intra classes' delimiter and sequence parameter set fill the first 256 bytes.
    if (intra_class(s)) pad_zero_bytes(pe, pe->out, 256);
  }
  avc_sei_picture pic{};
  pic.initial_cpb_removal_delay = (e->flags & pic_buffering_period) ? rc_removal_delay(pe->rc, e) : 45000;
  pic.initial_cpb_removal_delay_offset = 0;
  // A second field leaves the buffer one field after the first and is output one field after it.
  pic.cpb_removal_delay = uint32_t(std::max<int64_t>(0, e->cpb_removal_delay) + pe->second_field);
  pic.dpb_output_delay = uint32_t(std::max<int64_t>(0, e->dpb_output_delay));
  pic.pic_struct = e->pic_struct;
  pic.field = pe->parity == pic_top ? 1 : pe->parity == pic_bottom ? 2 : 0;
  pic.time_fields = start;
  pic.width_mbs = pe->mb_cfg.mb_width;
  bool bp_written = false;
  if (sei_stream && sps_due) {
    uint32_t mask = 0;
    if (even && (s->VideoType == 7 || s->VideoType == 64)) mask |= 0x01;
    avc_sei_picture first = pic;
    if (pe->pending_state == 1 && e->display_index >= pe->pending_release && !pe->pending_user_data.empty()) {
      first.user_data = pe->pending_user_data.data();
      first.user_data_size = pe->pending_user_data.size();
      mask |= pe->pending_user_kind == 1 ? 0x10 : 0x20;
      pe->pending_state = 2;
    }
    bs_reset(hw);
    if (intra_class(s)) mask = 0;
    if ((mask & uint32_t(s->sei_mask)) != 0 && picture_room(pe, pe->out, 8192 + 2 * first.user_data_size)) {
      const size_t n = sei_write(hw, pe->out, &first, pe->hd, s, mask, 0);
      if (n) {
        bs_write_trailing_bits(hw, 0);
        write_nal(pe, hw, 0, 6);
      }
      bp_written = (mask & 0x01 & uint32_t(s->sei_mask)) != 0;
    }
  }
  if (s->StreamType >= 2) {
    const bool every = s->VideoType == 7 || s->VideoType == 8 || s->VideoType == 9 || s->VideoType == 14 ||
                       s->VideoType == 64;
    if (every || pps_due) {
      avc_pps pps = pe->hd->pps;
      if (every) {
        const int n0 = intra ? 0 : pe->dpb_view ? pe->dpb_view->count[0] : 0;
        const int n1 = intra ? 0 : pe->dpb_view ? pe->dpb_view->count[1] : 0;
        pps.num_ref_idx_default_minus1[0] = std::max(n0 - 1, 0);
        pps.num_ref_idx_default_minus1[1] = std::max(n1 - 1, 0);
      }
      pps_write(hw, &pps);
      const size_t at = bs_bytes(pe->out);
      write_nal(pe, hw, 3, 8);
      // The intra classes' picture parameter set takes 256 bytes.
      if (intra_class(s)) pad_zero_bytes(pe, pe->out, at + 256);
      pe->wrote_pps = 1;
    }
  }
  // The intra classes' first access unit: six bytes of filler data.
  if (intra_class(s) && e->display_number == 0) {
    bs_reset(hw);
    filler_payload_write(hw, 6, s->AnnexB);
    write_nal(pe, hw, 0, 12);
  }
  if (sei_stream && intra_class(s)) {
    // The intra classes' SEI section: the UMID message and the user data of an IDR picture.
    if (idr && (s->sei_mask & 0x20) && !pe->user_area.empty()) {
      avc_sei_picture item = pic;
      const avc_frame_slot* slot = e->slot;
      if (slot && !slot->user_data.empty()) {
        item.user_data = slot->user_data.data();
        item.user_data_size = slot->user_data.size();
      }
      if (picture_room(pe, pe->out, 2 * pe->user_area.size() + 4096))
        sei_write_intra_class(pe->out, s, &item, e->display_number, pe->user_area.data(),
                              pe->user_area.size());
    }
  } else if (sei_stream) {
    uint32_t mask = 0x02;
    if (pps_due && even && s->VideoType != 7 && s->VideoType != 64) mask |= 0x01;
    if (s->VideoType == 7 || s->VideoType == 64) mask |= 0x04;
    if (sps_written && !bp_written) mask |= 0x01;
    avc_sei_picture second = pic;
    const avc_frame_slot* slot = e->slot;
    // The frame's user data goes with its first field.
    if (slot && !slot->user_data.empty() && !pe->second_field) {
      second.user_data = slot->user_data.data();
      second.user_data_size = slot->user_data.size();
      mask |= slot->user_kind == 1 ? 0x10 : 0x20;
    }
    if ((mask & uint32_t(s->sei_mask)) != 0 && picture_room(pe, pe->out, 8192 + 2 * second.user_data_size)) {
      bs_reset(hw);
      const size_t n = sei_write(hw, pe->out, &second, pe->hd, s, mask, 0);
      if (n) {
        bs_write_trailing_bits(hw, 0);
        write_nal(pe, hw, 0, 6);
      }
    }
  }
}

bool write_end_of_sequence(bit_writer* out, const avc_engine_settings* s) {
  bit_writer empty{};
  uint8_t none[8] = {};
  bs_attach(&empty, none);
  bs_reset(&empty);
  if (!ensure_room(out, 16)) return false;
  nal_wrap(&empty, out, avc_nal_header{0, 10, 0, s->AnnexB});
  return true;
}

}  // namespace avc
