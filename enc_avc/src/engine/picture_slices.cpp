// The slices of a picture as jobs of the slice pool: slice headers, the macroblock bit limit
// (a slice coded again with I_PCM macroblocks or higher QPs), and the access unit with its
// slices' statistics.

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

int adaptive_term(int qp) {
  return qp <= 24   ? -6
         : qp <= 26 ? -5
         : qp <= 28 ? -4
         : qp <= 31 ? -3
         : qp <= 34 ? -2
         : qp <= 39 ? -1
         : qp <= 49 ? 0
                    : 1;
}

int slice_type_of(int picture_type) { return picture_type == 0 ? 2 : picture_type == 1 ? 0 : 1; }

// disable_deblocking_filter_idc of the picture's slices. A field picture of one slice filters the
// same with 0 as with 2 and says 0: libavcodec predicts intra macroblocks of fields with 2 from
// the filtered sample above-left (H.264 from the unfiltered one); several slices leave that
// sample out instead (avc_mb_slice::hide_corner).
int deblock_idc(const avc_picture_encoder* pe) {
  const int mode = pe->s->DeblockMode;
  return mode == 2 && pe->parity != 0 && pe->slice_count <= 1 ? 0 : mode;
}

void slice_header_fill(avc_slice_context* sl, const avc_picture_entry* e, const avc_dpb* dpb) {
  avc_picture_encoder* pe = sl->pe;
  const avc_engine_settings* s = pe->s;
  avc_slice_header& h = sl->sh;
  h = avc_slice_header{};
  h.first_mb = sl->first_mb;
  h.slice_type = slice_type_of(e->type);
  h.frame_num = e->frame_num;
  h.idr_pic_id = e->idr_pic_id & 1023;
  h.primary_idr = (e->flags & pic_idr) != 0;
  h.poc_lsb = e->poc;
  h.field_pic = pe->parity != 0;
  h.bottom_field = pe->parity == pic_bottom;
  h.delta_poc_bottom = 1;
  h.direct_spatial_mv_pred = 1;
  if (h.slice_type != 2 && dpb) {
    int n0 = dpb->count[0], n1 = dpb->count[1];
    if (s->max_l0_active >= 0) n0 = std::min(n0, s->max_l0_active + 1);
    if (s->max_l1_active >= 0) n1 = std::min(n1, s->max_l1_active + 1);
    h.num_ref_idx_active[0] = std::max(n0, 1);
    h.num_ref_idx_active[1] = std::max(n1, 1);
    const avc_pps& pps = pe->hd->pps;
    h.num_ref_idx_override =
        h.num_ref_idx_active[0] != pps.num_ref_idx_default_minus1[0] + 1 ||
        (h.slice_type == 1 && h.num_ref_idx_active[1] != pps.num_ref_idx_default_minus1[1] + 1);
    if (h.slice_type == 0 && pe->weights_in_use) {
      h.uses_weights = 1;
      for (int i = 0; i < h.num_ref_idx_active[0]; ++i) {
        h.luma_weight[i] = pe->mb_pic.refs[0][i].weight;
        h.luma_offset[i] = pe->mb_pic.refs[0][i].offset;
      }
    }
    if (h.slice_type == 0 && s->BFramesReference) {
      h.modification_count = h.num_ref_idx_active[0];
      for (int i = 0; i < h.modification_count; ++i) h.modification_frame_num[i] = dpb->list[0][i]->frame_num;
    }
  }
  h.slice_qp = sl->base_qp;
  h.disable_deblocking_filter_idc = deblock_idc(pe);
  h.alpha_offset = s->AlphaC0Offset;
  h.beta_offset = s->BetaOffset;
  // The macroblock filter uses the offsets the header carries (adaptive term included).
  int a = s->AlphaC0Offset, b = s->BetaOffset;
  if (s->AdaptiveStrength) {
    a = std::clamp(a + adaptive_term(sl->base_qp), -6, 6);
    b = std::clamp(b + adaptive_term(sl->base_qp), -6, 6);
  }
  sl->mb_slice.filter_offset_a = 2 * a;
  sl->mb_slice.filter_offset_b = 2 * b;
}

void avc_slice_worker(void* arg) {
  auto* sl = static_cast<avc_slice_context*>(arg);
  avc_picture_encoder* pe = sl->pe;
  const avc_picture_entry* e = pe->entry;
  const int limit = pe->mb_bit_limit;
  sl->deblocked_end = sl->first_mb;
  sl->redirected = 0;
  sl->out_of_memory = !sl->bw.start;
  if (sl->out_of_memory) return;
  std::fill(sl->pcm.begin(), sl->pcm.end(), 0);
  // A macroblock over the bit limit is coded as I_PCM where the slice type allows it, which
  // fits (the limit is RawMbBits plus 128; mb_type, alignment and the slice data's skip run and
  // field flag take fewer than 64 bits); otherwise, or under a lower VUI limit, its QP rises.
  const uint32_t pcm_flag = slice_type_of(e->type) == 2 ? pe->mb_cfg.cand_intra : pe->mb_cfg.cand_inter;
  const bool pcm_allowed = (pcm_flag & cand_pcm) && pcm_sample_bits(&pe->mb_cfg) + 64 <= limit;
  for (;;) {
    // A slice coded again after some of its rows were sealed leaves them as they are, read by
    // the pictures in flight: it writes into the scratch planes, and its other rows are copied
    // into the store after the picture (the sealed ones come out the same).
    if (sl->sealed_end > sl->first_mb && !sl->redirected && pe->scratch.origin[0]) {
      sl->redirected = 1;
      sl->scratch_pic = pe->mb_pic;
      for (int c = 0; c < 3; ++c) sl->scratch_pic.out[c] = pe->scratch.origin[c];
      for (int c = 0; c < 2; ++c) sl->scratch_pic.out_stride[c] = pe->scratch.stride[c];
    }
    sl->deblocked_end = sl->first_mb;
    sl->seal = pe->seal_rows && !sl->redirected;
    std::fill(sl->mb_bits.begin(), sl->mb_bits.end(), 0);
    sl->overflow = 0;
    sl->mb_slice.slice_type = slice_type_of(e->type);
    sl->mb_slice.slice_number = sl->index;
    sl->mb_slice.first_mb = sl->first_mb;
    sl->mb_slice.mb_count = sl->mb_count;
    sl->mb_slice.deblock_mode = deblock_idc(pe);
    sl->mb_slice.hide_corner = pe->parity != 0 && deblock_idc(pe) == 2;
    sl->mb_slice.fallback = pe->fallback;
    sl->mb_slice.pic = pe->mbaff ? &pe->mbaff_pic[0] : sl->redirected ? &sl->scratch_pic : &pe->mb_pic;
    sl->mb_slice.no_skip_first = pe->mbaff;
    sl->mb_slice.pair_order = 0;
    sl->mb_slice.slice_qp = sl->base_qp;
    slice_header_fill(sl, e, pe->dpb_view);
    // Field macroblocks of a macroblock-adaptive frame index the fields of the listed frames.
    const int fields = pe->mbaff && !pe->mbaff_frame;
    const int n0 = std::min(sl->sh.num_ref_idx_active[0] << fields, 32);
    const int n1 = std::min(sl->sh.num_ref_idx_active[1] << fields, 32);
    sl->mb_slice.ref_count = n0;
    sl->mb_slice.ref_count_l1 = n1;
    bs_reset(&sl->bw);
    slice_header_write(&sl->bw, &sl->sh, sl->nal_unit_type, sl->nal_ref_idc, pe->hd, pe->s);
    slice_entropy_begin(&sl->entropy, sl->mb_slice.slice_type, sl->base_qp, &pe->mb_cfg);
    sl->entropy.ref_count = n0;
    sl->entropy.ref_count_l1 = n1;
    sl->entropy.mbaff = pe->mbaff_pairs ? 2 : pe->mbaff;
    sl->mb_slice.mbaff_pairs = pe->mbaff_pairs;
    sl->mb_slice.first_pair = sl->first_mb;
    sl->mb_slice.field_views[0] = &pe->mbaff_pic[0];
    sl->mb_slice.field_views[1] = &pe->mbaff_pic[1];
    if (pe->mbaff_frame) {
      sl->view = 0;
      sl->mb_slice.pic = &pe->mb_pic;
      sl->mb_slice.first_mb = pair_first_raster(pe, sl->first_mb);
      sl->mb_slice.pair_order = 1;
      slice_run_rows(sl);
      if (!sl->overflow) slice_write_pairs(sl);
    } else if (pe->mbaff) {
      for (int v = 0; v < 2 && !sl->overflow; ++v) {
        sl->view = v;
        sl->mb_slice.pic = &pe->mbaff_pic[v];
        slice_run_rows(sl);
      }
      if (!sl->overflow) slice_write_pairs(sl);
    } else {
      slice_run_rows(sl);
    }
    if (sl->overflow) {
      sl->allowance += 64;
      bit_writer larger{};
      bs_create_from(&larger, size_t(sl->allowance) * size_t(sl->mb_count << pe->mbaff) + 2 * pe->mb_margin,
                     pe->heap);
      // Without a larger writer the slice stops here and its picture fails (a worker thread
      // cannot throw).
      if (!larger.start) {
        sl->out_of_memory = 1;
        return;
      }
      bs_free(&sl->bw);
      sl->bw = larger;
      continue;
    }
    bool raised = false;
    if (pcm_allowed)
      for (size_t i = 0; i < sl->mb_bits.size(); ++i)
        if (sl->mb_bits[i] > limit && !sl->pcm[i]) sl->pcm[i] = 1, raised = true;
    for (size_t i = 0; i < sl->qp.size() && !pcm_allowed; ++i) {
      // A pair shares its QP: the larger macroblock of the two decides.
      const int c = pe->mbaff ? std::max(sl->mb_bits[2 * i], sl->mb_bits[2 * i + 1]) : sl->mb_bits[i];
      if (c > limit && sl->qp[i] <= 50) {
        const int step = c > 9 * limit / 8 ? 8 : c > 33 * limit / 32 ? 3 : 1;
        sl->qp[i] = uint8_t(std::min(51, sl->qp[i] + step));
        raised = true;
      }
    }
    if (raised) {
      sl->uniform_qp = 0;
      sl->post_deblock = pe->inline_deblock;
      continue;
    }
    break;
  }
  slice_entropy_end(&sl->bw, &sl->entropy);
}

}  // namespace

// The picture's access unit into the output writer; a second field follows its first in it.
void encode_slices(avc_picture_encoder* pe, int qp) {
  const avc_picture_entry* e = pe->entry;
  // An auxiliary picture follows its primary picture's slices and takes its nal_ref_idc.
  const int nal_type = pe->aux_pass ? 19 : (e->flags & pic_idr) ? 5 : 1;
  const int ref_idc = (e->flags & pic_idr) ? 3 : (e->flags & pic_reference) ? 2 : 0;
  if (!pe->second_field && !pe->aux_pass) {
    bs_reset(pe->out);
    pe->wrote_sps = pe->wrote_pps = 0;
  }
  if (!pe->aux_pass) write_au_headers(pe, e);
  // Macroblock-adaptive frames: the QP of a pair follows the measures of its top field macroblock.
  if (pe->mbaff) pe->parity = pic_top;
  picture_fill_qps(pe, qp);
  if (pe->mbaff) pe->parity = 0;
  // The motion search's window spans the frame for frame pairs, a field view for field pairs.
  if (pe->mbaff) pe->mb_cfg.mb_height = pe->mbaff_rows << pe->mbaff_frame;
  // Every slice starts unsealed before any slice job runs: a slice job that seals its rows
  // publishes the rows from the top, and the slices above it must not count as sealed by the
  // picture this encoder coded before.
  {
    std::lock_guard<std::mutex> l(*pe->finish_lock);
    for (auto& sp : pe->slices) sp->sealed_end = sp->first_mb;
  }
  for (auto& sp : pe->slices) {
    avc_slice_context* sl = sp.get();
    sl->nal_unit_type = nal_type;
    sl->nal_ref_idc = ref_idc;
    sl->base_qp = std::clamp(qp, 0, 51);
    pe->group->Add(avc_slice_worker, sl, reinterpret_cast<uintptr_t>(sl));
  }
  pe->group->WaitAll();
  for (auto& sp : pe->slices) pe->out_of_memory |= sp->out_of_memory;
  if (pe->out_of_memory) return;
  if (pe->aux_pass) {
    for (auto& sp : pe->slices)
      write_nal(pe, &sp->bw, sp->nal_ref_idc, sp->nal_unit_type,
                sp->entropy.cabac ? sp->entropy.min_payload : 0);
    return;
  }
  // A field pair's measures cover both fields.
  if (!pe->second_field) {
    pe->largest_slice_bytes = 0;
    pe->qp_min = 51;
    pe->qp_max = 0;
    pe->qp_sum = 0;
    pe->qp_mbs = 0;
    rc_counters_reset(pe->rc);
  }
  int64_t qp_sum = 0, mbs = 0;
  // Intra classes: the access unit takes exactly its class's size. The last slice's unit is
  // completed with cabac_zero_words (CABAC) or followed by zero bytes (CAVLC) up to it; a picture
  // already larger is written whole, and the size check has it coded again.
  const int64_t budget = rc_fixed_bytes(pe->rc, pe->entry);
  pe->fixed_padding = 0;
  for (auto& sp : pe->slices) {
    avc_slice_context* sl = sp.get();
    const size_t before = bs_bytes(pe->out);
    const size_t min_payload = sl->entropy.cabac ? sl->entropy.min_payload : 0;
    write_nal(pe, &sl->bw, sl->nal_ref_idc, sl->nal_unit_type, min_payload);
    if (budget > 0 && sl == pe->slices.back().get()) {
      const int64_t room = budget - int64_t(before), natural = int64_t(bs_bytes(pe->out) - before);
      if (natural < room) {
        pe->fixed_padding = room - natural;
        if (picture_room(pe, pe->out, size_t(room) + 64)) {
          if (sl->entropy.cabac)
            nal_pad(pe->out, size_t(natural), size_t(room));  // inside the unit
          else
            pad_zero_bytes(pe, pe->out, before + size_t(room));
        }
      }
    }
    pe->largest_slice_bytes = std::max<int64_t>(pe->largest_slice_bytes, int64_t(bs_bytes(pe->out) - before));
    int smin = 51, smax = 0, intra = 0, inter = 0, skipped = 0;
    int64_t ssum = 0, mb_bits = 0;
    const int views = pe->mbaff ? 2 : 1;
    for (int i = 0; i < sl->mb_count * views; ++i) {
      const avc_mb_info& mb =
          pe->mbaff ? *pair_mb(pe, sl->first_mb + (i >> 1), i & 1) : pe->mb_pic.mbs[sl->first_mb + i];
      // I_PCM keeps QP 0 for deblocking; the statistics count the QP it was given.
      const int q = (mb.mb_kind & mbk_pcm) ? mb.coded_qp : mb.qp;
      smin = std::min(smin, q);
      smax = std::max(smax, q);
      ssum += q;
      mb_bits += sl->mb_bits[size_t(i)];
      if (mb.mb_kind & mbk_skip)
        ++skipped;
      else if (mb.mb_kind & mbk_intra)
        ++intra;
      else
        ++inter;
    }
    pe->qp_min = std::min(pe->qp_min, smin);
    pe->qp_max = std::max(pe->qp_max, smax);
    qp_sum += ssum;
    mbs += sl->mb_count * views;
    rc_add_macroblocks(pe->rc, sl->entropy.residual_bits, mb_bits - sl->entropy.residual_bits, intra, inter,
                       skipped, smin, smax, ssum);
  }
  pe->qp_sum += qp_sum;
  pe->qp_mbs += mbs;
  pe->qp_avg = pe->qp_mbs ? double(pe->qp_sum) / double(pe->qp_mbs) : 0;
}

void avc_encode_slices(avc_picture_encoder* pe, int qp) { encode_slices(pe, qp); }

}  // namespace avc
