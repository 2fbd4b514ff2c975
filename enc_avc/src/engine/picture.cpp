// Picture encoding: the picture set up for the macroblock layer, the re-encode loop (buffer
// model, size limits, the last-resort coding), field pairs, macroblock-adaptive frames coded
// frame or field pair by pair, filler data and the band of intra-refreshed rows.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "aq.h"
#include "picture_internal.h"
#include "rate_control.h"
#include "win32/thread.h"

namespace avc {

namespace {

// The picture (a frame, or the field of the given parity) as the macroblock layer sees it.
void set_picture_planes(avc_picture_encoder* pe, const avc_picture_entry* e, avc_frame_store* store,
                        int parity, avc_mb_picture& p) {
  const bool deep = pe->rec.sample_bytes == 2;
  const int bottom = parity == pic_bottom ? 1 : 0, field = parity ? 1 : 0;
  for (int c = 0; c < 3; ++c) {
    const int r = c ? 1 : 0;
    p.src[c] = e->slot->planes.origin[c] + ptrdiff_t(bottom) * e->slot->planes.stride[r];
    p.rec[c] = deep ? nullptr : pe->rec.origin[c] + ptrdiff_t(bottom) * pe->rec.stride[r];
    p.out[c] = deep ? nullptr : store->planes.origin[c] + ptrdiff_t(bottom) * store->planes.stride[r];
    p.src16[c] = deep ? e->slot->deep.origin16(c) + ptrdiff_t(bottom) * e->slot->deep.stride[r] : nullptr;
    p.rec16[c] = deep ? pe->rec.origin16(c) + ptrdiff_t(bottom) * pe->rec.stride[r] : nullptr;
    p.out16[c] = deep ? store->planes.origin16(c) + ptrdiff_t(bottom) * store->planes.stride[r] : nullptr;
  }
  for (int c = 0; c < 2; ++c) {
    p.src_stride[c] = e->slot->planes.stride[c] << field;
    p.rec_stride[c] = pe->rec.stride[c] << field;
    p.out_stride[c] = store->planes.stride[c] << field;
  }
  p.mbs = store->mbs.data() + size_t(bottom) * size_t(pe->mb_cfg.mb_width * pe->mbaff_rows);
  p.ref_pic = (e->flags & pic_reference) != 0;
  p.flags = pe->mbaff ? (e->flags & ~(pic_frame | pic_top | pic_bottom)) | parity : e->flags;
}

// Filler data, the band of intra-refreshed rows and the pending user data after a picture.
void finish_picture(avc_picture_encoder* pe, const avc_picture_entry* e, int extra_bits) {
  const avc_engine_settings* s = pe->s;
  // Filler data: the buffer model's stuffing and the six bytes some types always carry.
  const int n = int(rc_stuffing_bytes(pe->rc)) + extra_bits / 8;
  if (n > 0 && (!s->AnnexB || n > 5)) {
    bs_reset(pe->header);
    // A constant rate far above what a small picture needs stuffs more than the header writer holds.
    if (picture_room(pe, pe->header, size_t(n) + 64) &&
        (filler_payload_write(pe->header, n, s->AnnexB) > 0 || n == 6))
      write_nal(pe, pe->header, 0, 12);
  }
  // The band restarts at the top after the last row (not after as many rows as the picture has
  // macroblocks, which would leave most pictures of the period without a band).
  if (e->flags & pic_reference) {
    if (e->type == 0)
      pe->air_position = 0;
    else if (pe->air_step)
      pe->air_position =
          pe->air_position + pe->air_step >= pe->mbaff_rows ? 0 : pe->air_position + pe->air_step;
  }
  if (pe->pending_state == 2) {
    pe->pending_state = 0;
    pe->pending_user_data.clear();
  }
}

// Both fields of a frame, first field first, each an access unit of its own in the output. The
// second field of an I frame predicts from the first unless every picture is intra; the frame's
// QP serves both.
void encode_field_pair(avc_picture_encoder* pe, avc_picture_entry* e, avc_frame_store* store, avc_dpb* dpb) {
  const avc_engine_settings* s = pe->s;
  const int first = s->TopFieldFirst ? pic_top : pic_bottom;
  const int parities[2] = {first, first == pic_top ? pic_bottom : pic_top};
  const bool wanted = (e->flags & pic_reference) || s->CalcQuality || (e->slot && e->slot->option_a);
  const bool filter = s->DeblockMode != 1 && wanted;
  pe->inline_deblock = filter && (s->DeblockMode != 0 || pe->slice_count <= 1) && pe->rec.sample_bytes != 2;
  int qp = rc_picture_qp(pe->rc, e, 0);
  const int extra_bits = (s->VideoType == 7 || s->VideoType == 64) ? 48 : 0;
  avc_dpb_marks marks;
  dpb_save_marks(dpb, &marks);
  int64_t f = 0;
  if (e->type != 2) pe->fallback = 0;
  // Each coding writes the access units anew, the pending user data included.
  const int pending = pe->pending_state;
  for (;;) {
    if (qp > 51) pe->fallback = e->type != 0;
    pe->pending_state = pending;
    for (int k = 0; k < 2; ++k) {
      avc_picture_entry& fe = pe->field_entry;
      fe = *e;
      fe.poc = e->poc + k;
      fe.coding_number = e->coding_number + k;  // in field units: each field is analysed once
      fe.flags = (e->flags & ~(pic_frame | pic_top | pic_bottom | pic_first_field)) | parities[k] |
                 (k == 0 ? pic_first_field : 0);
      if (k == 1) {
        fe.flags &= ~(pic_idr | pic_buffering_period);
        if (e->type == 0 && s->MaxIntraPeriod != 1) fe.type = 1;
      }
      pe->parity = parities[k];
      pe->second_field = k;
      pe->entry = &fe;
      dpb_prepare_field(dpb, store, &fe, parities[k]);
      set_picture_planes(pe, &fe, store, parities[k], pe->mb_pic);
      avc_mb_picture& p = pe->mb_pic;
      p.refresh = pe->air_step > 0 && fe.type != 0 && p.ref_pic;
      p.refresh_row = pe->air_position;
      p.refresh_rows = pe->air_step;
      set_references(pe, &fe, dpb);
      reference_halfpel_planes(pe, &fe, dpb);
      for (int c = 0; c < 2; ++c) p.ref_stride[c] = store->planes.stride[c] << 1;
      encode_slices(pe, qp);
      if (pe->out_of_memory) break;
      if (filter) deblock_pass(pe);
      // The first field is a reference for the second as soon as it is coded.
      dpb_mark_field(dpb, store, parities[k]);
    }
    if (pe->out_of_memory) break;
    f = int64_t(bs_bytes(pe->out)) * 8 + extra_bits;
    int64_t g = rc_overshoot(pe->rc, e, f, pe->queue_flag, pe->queued);
    if (s->max_slice_size > 0) g = std::max<int64_t>(g, pe->largest_slice_bytes * 8 - s->max_slice_size);
    if (qp > 51 || g <= 0 || s->LiveMode) break;
    qp = std::min(52, qp + (g > f * 3 / 4 ? 8 : g > f / 2 ? 3 : 1));
    dpb_restore_marks(dpb, marks);
  }
  if (e->type == 2) pe->fallback = 0;
  pe->entry = e;
  pe->parity = 0;
  pe->second_field = 0;
  if (pe->out_of_memory) return;
  rc_picture_end(pe->rc, e, f);
  finish_picture(pe, e, extra_bits);
}

}  // namespace

void avc_encode_picture(avc_picture_encoder* pe, avc_picture_entry* e, avc_frame_store* store, avc_dpb* dpb) {
  if (pe->field) {
    pe->entry = e;
    pe->store = store;
    pe->dpb_view = dpb;
    encode_field_pair(pe, e, store, dpb);
    return;
  }
  avc_picture_prepare(pe, e, store, dpb);
  avc_picture_code(pe, e, store, dpb);
}

void avc_picture_prepare(avc_picture_encoder* pe, avc_picture_entry* e, avc_frame_store* store,
                         avc_dpb* dpb) {
  const avc_engine_settings* s = pe->s;
  pe->entry = e;
  pe->store = store;
  pe->dpb_view = dpb;
  // The picture as the macroblock layer sees it.
  avc_mb_picture& p = pe->mb_pic;
  const bool deep = pe->rec.sample_bytes == 2;
  set_picture_planes(pe, e, store, 0, p);
  // Reference P and B pictures refresh their band of rows; the band moves on after each.
  p.refresh = pe->air_step > 0 && e->type != 0 && p.ref_pic;
  p.refresh_row = pe->air_position;
  p.refresh_rows = pe->air_step;
  if (pe->mbaff) {
    for (int v = 0; v < 2; ++v) {
      avc_mb_picture& vp = pe->mbaff_pic[v];
      set_picture_planes(pe, e, store, v ? pic_bottom : pic_top, vp);
      if (pe->mbaff_pairs) vp.mbs = p.mbs;  // one record array, pairs in frame order
      vp.refresh = p.refresh;
      vp.refresh_row = p.refresh_row;
      vp.refresh_rows = p.refresh_rows;
      for (int c = 0; c < 2; ++c) vp.ref_stride[c] = store->planes.stride[c] << 1;
    }
    // The references follow the pairs each coding of the picture takes (mbaff_references).
  } else {
    set_references(pe, e, dpb);
    reference_halfpel_planes(pe, e, dpb);
  }
  store->motion_rows = e->slot ? e->slot->motion_rows : -1;
  pe->mb_cfg.search_rows =
      pe->mbaff ? pe->mb_cfg.search_range : picture_search_rows(s, pe->mb_cfg.search_range, e, dpb);
  for (int c = 0; c < 2; ++c) p.ref_stride[c] = store->planes.stride[c];
  // The reconstruction is filtered when later pictures predict from it, when its quality is
  // measured and when the host asked to see it.
  const bool wanted = p.ref_pic || s->CalcQuality || (e->slot && e->slot->option_a);
  const bool single = pe->slice_count <= 1;
  const bool filter = s->DeblockMode != 1 && wanted;
  // Macroblock-adaptive frames filter after the pairs are written: a macroblock without
  // mb_qp_delta takes the QP of the one before it in pair order. The 16-bit path filters after
  // the picture.
  pe->inline_deblock = filter && (s->DeblockMode != 0 || single) && !pe->mbaff && !deep;
  pe->deblock_after = filter;
}

void avc_picture_code(avc_picture_encoder* pe, avc_picture_entry* e, avc_frame_store* store, avc_dpb* dpb) {
  const avc_engine_settings* s = pe->s;
  pe->entry = e;
  pe->store = store;
  pe->dpb_view = dpb;
  const bool filter = pe->deblock_after != 0;
  int qp = rc_picture_qp(pe->rc, e, 0);
  const int extra_bits = (s->VideoType == 7 || s->VideoType == 64) ? 48 : 0;
  int64_t f = 0;
  // Re-encode at a higher QP while the picture breaks the buffer model or a size limit; one still
  // too large at 51 is coded once more at "52": P and B pictures by the last-resort coding (slice
  // QP 51).
  if (e->type != 2) pe->fallback = 0;
  // Each coding writes the access unit anew, the pending user data included.
  const int pending = pe->pending_state;
  for (;;) {
    if (qp > 51) pe->fallback = e->type != 0;
    if (!pe->mbaff) {
      pe->pending_state = pending;
      encode_slices(pe, qp);
      if (pe->aux) aux_code_picture(pe, e, qp);
    } else {
      auto code = [&](int frame) {
        if (pe->out_of_memory) return;
        pe->mbaff_frame = frame;
        pe->pending_state = pending;
        mbaff_references(pe, e, dpb, frame);
        encode_slices(pe, qp);
      };
      if (pe->mbaff_pairs) {
        code(1);  // each pair chooses its coding
      } else if (intra_class(s)) {
        code(0);  // the intra classes' frames are field pairs
      } else if (e->type == 0 || (e->type == 1 && pe->mbaff_trial)) {
        // An I picture, and the first P picture after it for the P and B pictures that follow:
        // field pairs or frame pairs, the smaller.
        code(0);
        const size_t fields = bs_bytes(pe->out);
        code(1);
        if (fields < bs_bytes(pe->out)) code(0);
      } else {
        code(pe->mbaff_gop_frame);
      }
    }
    // A picture without the memory it needed is not delivered: nothing more is made of it.
    if (pe->out_of_memory) {
      pe->mbaff_frame = 0;
      return;
    }
    f = int64_t(bs_bytes(pe->out)) * 8 + extra_bits;
    int64_t g = rc_overshoot(pe->rc, e, f, pe->queue_flag, pe->queued);
    if (s->max_slice_size > 0) g = std::max<int64_t>(g, pe->largest_slice_bytes * 8 - s->max_slice_size);
    // A picture that published rows to the pictures in flight stays as it is (only the size guard
    // of a stream without a buffer model could ask for more); under a buffer model the encode
    // loop codes it again, and the pictures that may have read its rows after it.
    if (qp > 51 || g <= 0 || s->LiveMode) break;
    if (pe->seal_rows) {
      pe->redo = pe->seal_guess;
      break;
    }
    qp = std::min(52, qp + (g > f * 3 / 4 ? 8 : g > f / 2 ? 3 : 1));
  }
  if (e->type == 2) pe->fallback = 0;
  rc_picture_end(pe->rc, e, f);
  if (rc_fixed_bytes(pe->rc, e) > 0) rc_fixed_padding(pe->rc, pe->fixed_padding);
  if (filter) deblock_pass(pe);
  if (pe->mbaff && e->type == 0) pe->mbaff_trial = 1;
  if (pe->mbaff && e->type == 1 && pe->mbaff_trial) {
    pe->mbaff_gop_frame = pe->mbaff_frame;
    pe->mbaff_trial = 0;
  }
  pe->mbaff_frame = 0;
  finish_picture(pe, e, extra_bits);
}

}  // namespace avc
