// Picture and access-unit encoding: access-unit headers (delimiter, parameter sets, SEI), the
// slices of a picture as jobs of the slice pool, each slice's macroblock rows as a wavefront of
// row jobs with the entropy coding of finished rows in the slice job, the re-encode loop, the
// deblocking pass and filler data.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "aq.h"
#include "engine_internal.h"
#include "rate_control.h"
#include "win32/thread.h"

namespace avc {

namespace {

struct locked {
  CRITICAL_SECTION* cs;
  explicit locked(CRITICAL_SECTION* c) : cs(c) { EnterCriticalSection(cs); }
  ~locked() { LeaveCriticalSection(cs); }
};

constexpr int row_done = 65535;

// Chroma samples of a macroblock per component.
int chroma_samples(const avc_engine_settings* s) {
  return s->ChromaFormat == 0 ? 0 : s->ChromaFormat == 1 ? 64 : s->ChromaFormat == 2 ? 128 : 256;
}

// Room a slice writer keeps for one macroblock: up to 80 bits for each coefficient (the longest
// level escapes of the sample depth with coeff_token and run codes) and 1 KB of header, for the
// coefficients of the sample format; never below 4 KB. CABAC may spend up to about 17 bytes on
// a coefficient: 17 bins of at most 6 bits each (an improbable bin in the most skewed state)
// and 30 bypass bits of the largest escape.
size_t mb_margin_of(const avc_engine_settings* s) {
  const int chroma = chroma_samples(s);
  const size_t per_coeff = s->EntropyMode == 1 ? 17 : 10;
  return std::max<size_t>(4096, size_t(256 + 2 * chroma) * per_coeff + 1024);
}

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

void write_nal(avc_picture_encoder* pe, const bit_writer* rbsp, int ref_idc, int type,
               size_t min_payload = 0) {
  if (!picture_room(pe, pe->out, bs_bytes(rbsp) * 3 / 2 + 64 + min_payload)) return;
  nal_wrap(rbsp, pe->out, avc_nal_header{ref_idc, type, min_payload, pe->s->AnnexB});
}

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

// ---- rows ----

// Macroblock k of pair `pair` (k 0 top, 1 bottom) of a macroblock-adaptive frame.
avc_mb_info* pair_mb(avc_picture_encoder* pe, int pair, int k) {
  const int W = pe->mb_cfg.mb_width;
  if (pe->mbaff_frame) return &pe->mb_pic.mbs[(2 * (pair / W) + k) * W + pair % W];
  return &pe->mbaff_pic[k].mbs[pair];
}
int pair_first_raster(const avc_picture_encoder* pe, int pair) {
  const int W = pe->mb_cfg.mb_width;
  return 2 * (pair / W) * W + pair % W;
}

void row_report(avc_row_record* r, int progress) {
  // No lock on the way: each macroblock's report would otherwise bounce two locks' lines between
  // the workers. The order of store and load here and in the writer linking the row below is
  // sequentially consistent, so one side always sees the other's store.
  std::atomic_ref<int>(r->progress).store(progress);
  avc_row_record* below = std::atomic_ref<avc_row_record*>(r->below).load();
  if (below) below->above.Set(progress);
}

// The reference rows the row's prediction can reach are final (pictures in flight).
void row_wait_refs(const avc_row_record* r) {
  const avc_picture_encoder* pe = r->slice->pe;
  if (pe->wait_refs.empty()) return;
  const int need = 16 * (r->row + 1) + pe->wait_reach;
  const int rows = need > 16 * pe->mb_cfg.mb_height - 8 ? store_ready_all : need;
  for (avc_frame_store* f : pe->wait_refs) store_wait_rows(f, rows);
}

// Waits until the row above finished `need` macroblocks; returns its progress then. A row that
// has to sleep is woken a macroblock later than it could run: a row that caught up with the row
// above then sleeps once per few macroblocks, not once per macroblock (the row above always ends
// with row_done).
int row_wait_above(avc_row_record* r, int need) { return r->above.Wait(need, need + 1); }

// Codes macroblock `col` of the row, whose neighbours above are final, and reports it.
void row_code(avc_row_record* r, int col, int16_t** coeff) {
  avc_slice_context* sl = r->slice;
  avc_picture_encoder* pe = sl->pe;
  const int W = pe->mb_cfg.mb_width;
  if (col == r->col_first) mb_start_row(r->ctx, r->above_ctx);
  const int addr = r->row * W + col;
  mb_set_qp(r->ctx, sl->qp[size_t(addr - sl->first_mb)]);
  // Macroblock-adaptive frames keep each macroblock's levels until its pair is written.
  if (pe->mbaff) *coeff = sl->mb_coeff[sl->view].data() + size_t(addr - sl->first_mb) * mb_coeff_max;
  if (pe->mbaff_frame) {
    // A frame pair: its top and its bottom macroblock; or either coding, as the pair chooses.
    if (pe->mbaff_pairs) mb_pair_choose(r->ctx, 2 * r->row * W + col);
    for (int k = 0; k < 2; ++k) {
      *coeff = sl->mb_coeff[k].data() + size_t(addr - sl->first_mb) * mb_coeff_max;
      if (sl->pcm[2 * size_t(addr - sl->first_mb) + size_t(k)])
        avc_mb_encode_pcm(r->ctx, (2 * r->row + k) * W + col, coeff);
      else if (pe->rec.sample_bytes == 2)
        avc_mb_encode_frame_16bit(r->ctx, (2 * r->row + k) * W + col, coeff);
      else
        avc_mb_encode_frame_8bit(r->ctx, (2 * r->row + k) * W + col, coeff, 0);
    }
  } else if (sl->pcm[pe->mbaff ? 2 * size_t(addr - sl->first_mb) + size_t(sl->view)
                               : size_t(addr - sl->first_mb)]) {
    avc_mb_encode_pcm(r->ctx, addr, coeff);
  } else if (pe->rec.sample_bytes == 2) {
    avc_mb_encode_frame_16bit(r->ctx, addr, coeff);
  } else {
    avc_mb_encode_frame_8bit(r->ctx, addr, coeff, pe->inline_deblock && sl->uniform_qp);
  }
  row_report(r, col + 1);
}

void avc_mb_row_job(void* arg) {
  auto* r = static_cast<avc_row_record*>(arg);
  const int W = r->slice->pe->mb_cfg.mb_width;
  int16_t* coeff = r->coeff.data();
  row_wait_refs(r);
  // The progress of the row above last read: it only grows, so a column it already covers needs
  // no second look.
  int above_seen = 0;
  for (int col = r->col_first; col < r->col_end; ++col) {
    // The macroblocks above, above-left and above-right are finished first.
    const int need = std::min(col + 2, W);
    if (above_seen < need) above_seen = row_wait_above(r, need);
    row_code(r, col, &coeff);
  }
  row_report(r, row_done);
}

// Consecutive rows of a slice coded by one worker, a macroblock of each in turn, each row two
// macroblocks behind the one above. A row reads the reconstruction, motion and levels of the row
// above at every macroblock: written on another processor, each of those reads moves a cache
// line between them, which made a row's macroblocks a third slower on two workers than on one.
// Within a group they stay in the worker's own cache. The records' done events are set here, row
// by row, as the slice's writer waits for them in order.
void avc_mb_group_job(void* arg) {
  const avc_row_group group = *static_cast<const avc_row_group*>(arg);
  const int W = group.rows[0]->slice->pe->mb_cfg.mb_width;
  int col[row_group_max], end[row_group_max], seen[row_group_max];
  int16_t* coeff[row_group_max];
  for (int i = 0; i < group.count; ++i) {
    avc_row_record* r = group.rows[i];
    col[i] = r->col_first;
    end[i] = r->col_end;
    seen[i] = 0;
    coeff[i] = r->coeff.data();
  }
  int first = 0;  // rows before it are finished and handed to the writer
  while (first < group.count) {
    bool moved = false;
    for (int i = first; i < group.count; ++i) {
      if (col[i] >= end[i]) continue;
      avc_row_record* r = group.rows[i];
      const int need = std::min(col[i] + 2, W);
      if (seen[i] < need) seen[i] = r->above.Get();
      if (seen[i] < need) continue;
      if (col[i] == r->col_first) row_wait_refs(r);
      row_code(r, col[i], &coeff[i]);
      moved = true;
      if (++col[i] < end[i]) continue;
      row_report(r, row_done);
      // The writer may take the record again from here on: nothing of it is read below.
      if (i == first) {
        while (first < group.count && col[first] >= end[first]) SetEvent(group.rows[first++]->done);
      }
    }
    // Every row waits for the one above, and the first unfinished one for a row of another
    // worker (the rows above it in the group are finished).
    if (!moved && first < group.count)
      seen[first] = row_wait_above(group.rows[first], std::min(col[first] + 2, W));
  }
}

// Entropy coding of a finished row into the slice's writer.
void slice_write_row(avc_slice_context* sl, avc_row_record* r) {
  avc_picture_encoder* pe = sl->pe;
  if (pe->mbaff) return;  // written pair by pair once both views are coded
  const int16_t* coeff = r->coeff.data();
  avc_mb_info* mbs = pe->mb_pic.mbs;
  for (int a = r->write_first; a < r->write_end; ++a) {
    if (sl->overflow) return;
    // CABAC bits still outstanding are owed to the buffer as well.
    const size_t owed = sl->entropy.cabac ? cabac_unwritten_bytes(&sl->entropy.coder) + 8 : 0;
    if (size_t(sl->bw.wp - sl->bw.start) + owed + pe->mb_margin > sl->bw.capacity) {
      sl->overflow = 1;
      return;
    }
    sl->mb_bits[size_t(a - sl->first_mb)] =
        pe->mb_cfg.cabac ? cabac_write_mb(&sl->bw, &sl->entropy, &mbs[a], &coeff, &pe->mb_cfg)
                         : cavlc_write_mb(&sl->bw, &sl->entropy, &mbs[a], &coeff, &pe->mb_cfg);
  }
}

// Entropy coding of a macroblock-adaptive slice: top and bottom macroblock of each pair.
void slice_write_pairs(avc_slice_context* sl) {
  avc_picture_encoder* pe = sl->pe;
  for (int i = 0; i < sl->mb_count; ++i)
    for (int v = 0; v < 2; ++v) {
      const size_t owed = sl->entropy.cabac ? cabac_unwritten_bytes(&sl->entropy.coder) + 8 : 0;
      if (size_t(sl->bw.wp - sl->bw.start) + owed + pe->mb_margin > sl->bw.capacity) {
        sl->overflow = 1;
        return;
      }
      const int16_t* coeff = sl->mb_coeff[v].data() + size_t(i) * mb_coeff_max;
      avc_mb_info* mb = pair_mb(pe, sl->first_mb + i, v);
      sl->entropy.mbaff_bottom = v;
      sl->mb_bits[size_t(2 * i + v)] = pe->mb_cfg.cabac
                                           ? cabac_write_mb(&sl->bw, &sl->entropy, mb, &coeff, &pe->mb_cfg)
                                           : cavlc_write_mb(&sl->bw, &sl->entropy, mb, &coeff, &pe->mb_cfg);
    }
}

void slice_seal_row(avc_slice_context* sl, const avc_row_record* r);

void slice_run_rows(avc_slice_context* sl) {
  avc_picture_encoder* pe = sl->pe;
  const int W = pe->mb_cfg.mb_width;
  const int first_row = sl->first_mb / W, first_col = sl->first_mb % W;
  const int last = sl->first_mb + sl->mb_count;
  const int R = (sl->mb_count + first_col - 1) / W + 1;
  const int K = int(sl->records.size());
  const int G = sl->group_rows;
  for (auto& r : sl->records) {
    mb_context_start_slice(r.ctx, &sl->mb_slice);
    r.pending = 0;
    r.below = nullptr;
    SetEvent(r.done);
  }
  avc_row_record* prev = nullptr;
  for (int j = 0; j < R + K; ++j) {
    avc_row_record& r = sl->records[size_t(j % K)];
    if (WaitForSingleObject(r.done, 0) != WAIT_OBJECT_0) pe->pool->WaitTask(r.done);
    if (r.pending) {
      slice_write_row(sl, &r);
      r.pending = 0;
      if (sl->seal) slice_seal_row(sl, &r);
    }
    if (j >= R) continue;
    ResetEvent(r.done);
    // The row above hands on its view of the entropy state after its second macroblock; a row
    // that starts later than that column hands on the slice's start.
    r.above_ctx = prev && prev->col_first <= std::min(1, W - 1) ? prev->ctx : nullptr;
    const int row = first_row + j;
    r.row = row;
    r.col_first = j == 0 ? first_col : 0;
    r.col_end = std::min(W, last - row * W);
    r.write_first = row * W + r.col_first;
    r.write_end = row * W + r.col_end;
    // The record's last row and the row above that one are finished: nothing reads it now.
    r.below = nullptr;
    r.progress = r.col_first;
    r.above.Reset(row_done);
    if (prev && prev != &r) {
      // The row above reports to this record from the moment it is linked; what it finished
      // before it saw the link is read after linking, and the larger of the two stays.
      r.above.Reset(0);
      std::atomic_ref<avc_row_record*>(prev->below).store(&r);
      r.above.Raise(std::atomic_ref<int>(prev->progress).load());
    }
    r.pending = 1;
    prev = &r;
    if (G == 1) {
      pe->pool->Submit({avc_mb_row_job, &r, r.done, reinterpret_cast<uintptr_t>(sl)});
      continue;
    }
    // A group's structure is taken again only after the first row of its last job finished,
    // and a job copies it when it starts.
    avc_row_group& g = sl->groups[size_t(j / G) % sl->groups.size()];
    if (j % G == 0) g.count = 0;
    g.rows[g.count++] = &r;
    if (g.count == G || j == R - 1)
      pe->pool->Submit({avc_mb_group_job, &g, nullptr, reinterpret_cast<uintptr_t>(sl)});
  }
}

// ---- slices ----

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

// ---- deblocking pass ----

// The macroblocks of a slice in decoding order: frame pairs of a macroblock-adaptive frame top
// then bottom (the filters run in that order), otherwise in address order.
int deblock_count(const avc_picture_encoder* pe, const avc_slice_context* sl) {
  return sl->mb_count << pe->mbaff_frame;
}
avc_mb_info* deblock_mb_at(avc_picture_encoder* pe, const avc_slice_context* sl, int k) {
  return pe->mbaff_frame ? pair_mb(pe, sl->first_mb + (k >> 1), k & 1) : &pe->mb_pic.mbs[sl->first_mb + k];
}

// The view a macroblock is filtered in: the field of its parity for field macroblocks of frames
// with frame and field pairs, else the picture.
const avc_mb_picture& deblock_view(const avc_picture_encoder* pe, const avc_mb_info* mb) {
  if (pe->mbaff_pairs && (mb->mb_kind & mbk_field))
    return pe->mbaff_pic[(mb->mbaff & mbaff_bottom_mb) ? 1 : 0];
  return pe->mb_pic;
}

// The planes a slice's rows were written into: the scratch planes of a slice coded again after
// it sealed rows, else those of the macroblock's view.
const avc_mb_picture& slice_out(const avc_picture_encoder* pe, const avc_slice_context* sl,
                                const avc_mb_info* mb) {
  return sl->redirected ? sl->scratch_pic : deblock_view(pe, mb);
}

void deblock_strength_range(avc_slice_context* sl, int k0, int k1) {
  avc_picture_encoder* pe = sl->pe;
  const int first = pe->mbaff_frame ? pair_first_raster(pe, sl->first_mb) : sl->first_mb;
  for (int k = k0; k < k1; ++k) {
    avc_mb_info* mb = deblock_mb_at(pe, sl, k);
    deblock_mb_strength(mb, pe->mb_pic.mbs, pe->mb_cfg.mb_width, sl->mb_slice.slice_type, pe->s->DeblockMode,
                        first, deblock_view(pe, mb).ref_id);
  }
}
void deblock_luma_range(avc_slice_context* sl, int k0, int k1) {
  avc_picture_encoder* pe = sl->pe;
  for (int k = k0; k < k1; ++k) {
    const avc_mb_info* mb = deblock_mb_at(pe, sl, k);
    if (!mb->deblock_flag) continue;
    const avc_mb_picture& o = slice_out(pe, sl, mb);
    if (o.out16[0])
      deblock_mb_luma_16bit(mb, &pe->mb_cfg, o.out16[0], o.out_stride[0], sl->mb_slice.filter_offset_a,
                            sl->mb_slice.filter_offset_b);
    else
      deblock_mb_luma_8bit(mb, &pe->mb_cfg, o.out[0], o.out_stride[0], sl->mb_slice.filter_offset_a,
                           sl->mb_slice.filter_offset_b);
  }
}
void deblock_chroma_range(avc_slice_context* sl, int k0, int k1) {
  avc_picture_encoder* pe = sl->pe;
  for (int k = k0; k < k1; ++k) {
    const avc_mb_info* mb = deblock_mb_at(pe, sl, k);
    if (!mb->deblock_flag) continue;
    const avc_mb_picture& o = slice_out(pe, sl, mb);
    if (o.out16[1])
      deblock_mb_chroma_16bit(mb, &pe->mb_cfg, o.out16[1], o.out16[2], o.out_stride[1],
                              sl->mb_slice.filter_offset_a, sl->mb_slice.filter_offset_b);
    else
      deblock_mb_chroma_8bit(mb, &pe->mb_cfg, o.out[1], o.out[2], o.out_stride[1],
                             sl->mb_slice.filter_offset_a, sl->mb_slice.filter_offset_b);
  }
}
// The pass starts after the macroblocks filtered while the rows were coded.
int deblock_first(const avc_slice_context* sl) { return sl->deblocked_end - sl->first_mb; }
void deblock_strength_job(void* arg) {
  auto* sl = static_cast<avc_slice_context*>(arg);
  deblock_strength_range(sl, deblock_first(sl), deblock_count(sl->pe, sl));
}
void deblock_luma_job(void* arg) {
  auto* sl = static_cast<avc_slice_context*>(arg);
  deblock_luma_range(sl, deblock_first(sl), deblock_count(sl->pe, sl));
}
void deblock_chroma_job(void* arg) {
  auto* sl = static_cast<avc_slice_context*>(arg);
  deblock_chroma_range(sl, deblock_first(sl), deblock_count(sl->pe, sl));
}

// ---- rows finished for the pictures in flight ----

template <class T>
void pad_rows(T* o, int stride, int w, int b, int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    T* row = o + ptrdiff_t(y) * stride;
    std::fill(row - b, row, row[0]);
    std::fill(row + w, row + w + b, row[w - 1]);
  }
}
template <class T>
void pad_rows_above(T* o, int stride, int b, int rows) {
  for (int y = 1; y <= rows; ++y)
    std::memcpy(o - ptrdiff_t(y) * stride - b, o - b, size_t(stride) * sizeof(T));
}
template <class T>
void pad_rows_below(T* o, int stride, int h, int b, int rows) {
  for (int y = 1; y <= rows; ++y)
    std::memcpy(o + ptrdiff_t(h - 1 + y) * stride - b, o + ptrdiff_t(h - 1) * stride - b,
                size_t(stride) * sizeof(T));
}
template <class T>
void pad_store_rows(plane_set& p, int y0, int y1, bool last) {
  for (int c = 0; c < 3; ++c) {
    const int k = c ? 1 : 0;
    T* o = reinterpret_cast<T*>(p.origin[c]);
    const int a = int(int64_t(y0) * p.height[k] / p.height[0]),
              e = int(int64_t(y1) * p.height[k] / p.height[0]);
    pad_rows(o, p.stride[k], p.width[k], p.border[k], a, e);
    if (y0 == 0 && e > 0) pad_rows_above(o, p.stride[k], p.border[k], 2 * p.border[k]);
    if (last) pad_rows_below(o, p.stride[k], p.height[k], p.border[k], 2 * p.border[k]);
  }
}

// Luma rows [finished_rows, rows) of the store are final: their borders, the half-sample rows
// they complete, and the readiness the pictures predicting from the store wait for. `last`: the
// whole store, with the rows below it and its statistics. Under finish_lock.
void finish_rows(avc_picture_encoder* pe, int rows, bool last) {
  avc_frame_store* f = pe->store;
  plane_set& p = f->planes;
  const int H = p.height[0];
  if (last) rows = H;
  const int from = pe->finished_rows;
  if (rows <= from && !last) return;
  if (p.sample_bytes == 2)
    pad_store_rows<uint16_t>(p, from, rows, last);
  else
    pad_store_rows<uint8_t>(p, from, rows, last);
  pe->finished_rows = rows;
  if (f->halfpel_planned) {
    // The half-sample kernel reads 3 rows beyond the rows it makes.
    const int b = p.border[0], S = p.stride[0];
    const size_t size = size_t(S) * size_t(H + 4 * b);
    uint8_t* out[3];
    for (int k = 0; k < 3; ++k) out[k] = f->halfpel.get() + k * size + ptrdiff_t(2 * b) * S + b;
    const int to = last ? H + 2 * b - 3 : rows - 3;
    if (to > pe->halfpel_rows)
      me_halfpel_frame_rows(pe->kernels, p.origin[0], S, out, -(b - 3), p.width[0] + b - 4, pe->halfpel_rows,
                            to);
    pe->halfpel_rows = std::max(pe->halfpel_rows, to);
  }
  if (last) dpb_luma_statistics(f, pe->view->geometry->Width, pe->view->geometry->Height);
  {
    std::lock_guard<std::mutex> l(f->ready_lock);
    f->ready.store(last ? store_ready_all : std::max(rows - 4, 0), std::memory_order_release);
  }
  f->ready_cv.notify_all();
}

// The rows sealed by every slice from the top: each slice's sealed macroblocks, in address order.
void publish_sealed(avc_picture_encoder* pe) {
  const int W = pe->mb_cfg.mb_width;
  int prefix = 0;
  for (auto& sp : pe->slices) {
    if (sp->first_mb != prefix) break;
    prefix = sp->sealed_end;
    if (sp->sealed_end < sp->first_mb + sp->mb_count) break;
  }
  finish_rows(pe, 16 * (prefix / W), false);
}

// A written row of a slice that seals rows: once its macroblocks are within the bit limit (a
// slice with a larger one is coded again) and it is filtered, the rows above it are final.
void slice_seal_row(avc_slice_context* sl, const avc_row_record* r) {
  avc_picture_encoder* pe = sl->pe;
  if (sl->overflow) {
    sl->seal = 0;
    return;
  }
  for (int a = r->write_first; a < r->write_end; ++a)
    if (sl->mb_bits[size_t(a - sl->first_mb)] > pe->mb_bit_limit) {
      sl->seal = 0;
      return;
    }
  const int end = sl->first_mb + sl->mb_count;
  // A slice with a deblocking pass filters each row once it is written (the QPs of its skipped
  // macroblocks are known then), in the order of the pass.
  if (pe->deblock_after && !(pe->inline_deblock && sl->uniform_qp)) {
    const int k0 = sl->deblocked_end - sl->first_mb, k1 = r->write_end - sl->first_mb;
    deblock_strength_range(sl, k0, k1);
    if (pe->s->DeblockMode != 1) {
      deblock_luma_range(sl, k0, k1);
      deblock_chroma_range(sl, k0, k1);
    }
    sl->deblocked_end = r->write_end;
  }
  // The row below filters this row's lowest samples.
  std::lock_guard<std::mutex> l(*pe->finish_lock);
  sl->sealed_end = r->write_end >= end ? end : r->write_first;
  publish_sealed(pe);
}

// ---- access-unit headers ----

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

// The explicit luma weight and offset (log2 denominator 5) of a P picture on a fade for one of
// its references, from the luma means and deviations of the picture and of the reference; false
// when the picture is not weighted or the weight comes out as the identity.
bool fade_weight(const avc_picture_encoder* pe, const avc_picture_entry* e, const avc_frame_store* f,
                 int* weight, int* offset) {
  const bool fade = e->slot && e->slot->kind == kind_fade;
  if (e->type != 1 || !pe->hd->pps.weighted_pred || !fade) return false;
  const int m1 = e->slot->luma_mean, d1 = e->slot->luma_dev;
  const int m0 = f->luma_mean, d0 = f->luma_dev;
  int w = d0 ? (d0 / 2 + d1 * 32) / d0 : 32;
  const int num = m1 * 32 - w * m0;
  int o = num >= 0 ? (num + 16) / 32 : -((-num + 16) / 32);
  w = std::clamp(w, -64, 127);
  o = std::clamp(o, -128, 127);
  if (w == 32 && o == 0) return false;
  *weight = w;
  *offset = o;
  return true;
}

// The weighted copy of a reference's luma over the padded plane (the search reads into the
// borders) for the search of r (weight and offset set); a reference field's rows are the copy's
// rows of its parity.
void weighted_search_luma(avc_picture_encoder* pe, const plane_set& ps, avc_mb_ref& r,
                          std::vector<uint8_t>& buf, std::vector<uint16_t>& buf16, int bottom) {
  const int stride = ps.stride[0], b = ps.border[0], H = ps.height[0], w = r.weight, o = r.offset;
  if (ps.sample_bytes == 2) {
    buf16.resize(size_t(stride) * size_t(H + 4 * b));
    const uint16_t* top = ps.origin16(0) - ptrdiff_t(2 * b) * stride - b;
    const row_weight_hbd_t& rw = *pe->kernels->pixel.row_weight_hbd;
    const int sh = pe->mb_cfg.bit_depth - 8;
    for (int y = 0; y < H + 4 * b; ++y)
      rw.weight(top + ptrdiff_t(y) * stride, buf16.data() + ptrdiff_t(y) * stride, w, o * (1 << sh), 16, 5,
                stride, (1 << pe->mb_cfg.bit_depth) - 1);
    r.search_luma16 = buf16.data() + ptrdiff_t(2 * b + bottom) * stride + b;
    return;
  }
  buf.resize(size_t(stride) * size_t(H + 4 * b));
  const uint8_t* top = ps.origin[0] - ptrdiff_t(2 * b) * stride - b;
  uint8_t* dst = buf.data();
  const row_weight_t& rw = *pe->kernels->pixel.row_weight;
  for (int y = 0; y < H + 4 * b; ++y)
    rw.weight(top + ptrdiff_t(y) * stride, dst + ptrdiff_t(y) * stride, w, o, 16, 5, stride);
  r.search_luma = dst + ptrdiff_t(2 * b + bottom) * stride + b;
}

// The reference lists as the macroblock layer sees them, with the explicit weights of a P
// picture on a fade: weight and offset from the luma means and deviations of the picture and
// of each reference, and a weighted copy of the reference luma for the motion search.
void set_references(avc_picture_encoder* pe, const avc_picture_entry* e, const avc_dpb* dpb) {
  avc_mb_picture& p = pe->mb_pic;
  pe->weights_in_use = 0;
  for (int l = 0; l < 2; ++l) {
    p.ref_count[l] = 0;
    if (!dpb || e->type == 0 || (l == 1 && e->type < 2)) continue;
    p.ref_count[l] = std::min(dpb->count[l], 32);
    for (int i = 0; i < p.ref_count[l]; ++i) {
      const avc_frame_store* f = dpb->list[l][i];
      avc_mb_ref& r = p.refs[l][i];
      // A reference field: its rows of the store, its half of the motion records.
      const int bottom = dpb->list_parity[l][i] == pic_bottom ? 1 : 0;
      for (int c = 0; c < 3; ++c) {
        r.plane[c] = f->planes.origin[c] + ptrdiff_t(bottom) * f->planes.stride[c ? 1 : 0];
        r.plane16[c] = f->planes.sample_bytes == 2
                           ? f->planes.origin16(c) + ptrdiff_t(bottom) * f->planes.stride[c ? 1 : 0]
                           : nullptr;
      }
      r.search_luma = r.plane[0];
      r.search_luma16 = r.plane16[0];
      r.mbs = f->mbs.data() + size_t(bottom) * size_t(pe->mb_cfg.mb_width * pe->mb_cfg.mb_height);
      r.chroma_dy = pe->parity ? 2 * ((pe->parity == pic_bottom ? 1 : 0) - bottom) : 0;
      r.no_search = l == 0 && e->type == 1 && pe->s->ConstrainedME && f->type == 3;
      r.weighted = 0;
      r.weight = 32;
      r.offset = 0;
      r.halfpel[0] = r.halfpel[1] = r.halfpel[2] = nullptr;
      int id = 0;
      for (size_t k = 0; k < dpb->stores.size(); ++k)
        if (dpb->stores[k].get() == f) id = int(k);
      p.ref_id[32 * l + i] = pe->parity ? 2 * id + bottom : id;
    }
  }
  for (int i = 0; i < std::min(p.ref_count[0], 16); ++i) {
    const avc_frame_store* f = dpb->list[0][i];
    // The other field of the frame being coded has no statistics yet.
    if (f == pe->store) continue;
    avc_mb_ref& r = p.refs[0][i];
    if (!fade_weight(pe, e, f, &r.weight, &r.offset)) continue;
    r.weighted = 1;
    pe->weights_in_use = 1;
    const int bottom = dpb->list_parity[0][i] == pic_bottom ? 1 : 0;
    weighted_search_luma(pe, f->planes, r, pe->weighted_luma[i], pe->weighted_luma16[i], bottom);
  }
}

void halfpel_band_job(void* arg) {
  const auto* b = static_cast<const avc_halfpel_band*>(arg);
  me_halfpel_frame_rows(b->kernels, b->luma, b->stride, b->out, b->x0, b->x1, b->y0, b->y1);
}

constexpr int halfpel_bands = 8;
static_assert(sizeof(avc_picture_encoder::prefetch_bands) == halfpel_bands * sizeof(avc_halfpel_band));

// The bands of the half-sample planes of a reference frame (pic_frame) or of one of its fields
// (pic_top, pic_bottom) into `out`; false when the planes cannot be had.
bool halfpel_bands_of(avc_picture_encoder* pe, avc_frame_store* f, int part,
                      avc_halfpel_band band[halfpel_bands], uint8_t* out[3]) {
  const int field = part != pic_frame ? 1 : 0;
  const plane_set& ps = f->planes;
  const int b = ps.border[0], S = ps.stride[0];
  const size_t size = size_t(S) * size_t(ps.height[0] + 4 * b);
  const int bottom = part == pic_bottom ? 1 : 0;
  if (!halfpel_alloc(f)) return false;
  for (int k = 0; k < 3; ++k) out[k] = f->halfpel.get() + k * size + ptrdiff_t(2 * b + bottom) * S + b;
  // The search stays well inside the padding; the kernel reads 3 rows and 3 columns beyond.
  const int rows = field ? b : 2 * b;  // border rows of the view
  const int x0 = -(b - 3), x1 = ps.width[0] + b - 4, y0 = -(rows - 3),
            y1 = (ps.height[0] >> field) + rows - 3;
  const int per = (y1 - y0 + halfpel_bands - 1) / halfpel_bands;
  for (int j = 0; j < halfpel_bands; ++j)
    band[j] = {pe->kernels,
               ps.origin[0] + ptrdiff_t(bottom) * S,
               S << field,
               {out[0], out[1], out[2]},
               x0,
               x1,
               std::min(y1, y0 + j * per),
               std::min(y1, y0 + (j + 1) * per)};
  return true;
}

// Half-sample planes of a reference frame (pic_frame) or of one of its fields (pic_top, pic_bottom),
// built once per reference picture in bands of rows on the pool; a field's planes are built
// through its field view into its rows of the store's planes.
void halfpel_planes_of(avc_picture_encoder* pe, avc_frame_store* f, int part, const uint8_t* planes[3]) {
  avc_halfpel_settle(pe);
  avc_halfpel_band band[halfpel_bands];
  uint8_t* out[3];
  if (!halfpel_bands_of(pe, f, part, band, out)) return;  // planes stay null: the refinement builds its own
  if (!(f->halfpel_ready & part)) {
    for (auto& b : band)
      if (!pe->band_group->Add(halfpel_band_job, &b, 0)) halfpel_band_job(&b);
    pe->band_group->WaitAll();
    f->halfpel_ready |= part;
  }
  for (int k = 0; k < 3; ++k) planes[k] = out[k];
}

// Whether the sub-sample refinement reads half-sample planes of the references.
bool halfpel_in_use(const avc_engine_settings* s) {
  return s->EnableME && s->SubPelMode > 0 && s->BitDepthLuma == 8;
}

bool halfpel_wanted(const avc_picture_encoder* pe, const avc_picture_entry* e, const avc_dpb* dpb) {
  return dpb && e->type != 0 && halfpel_in_use(pe->s);
}

// Half-sample planes of the unweighted references for the sub-sample refinement instead of
// planes around every refined block.
void reference_halfpel_planes(avc_picture_encoder* pe, const avc_picture_entry* e, const avc_dpb* dpb) {
  if (!halfpel_wanted(pe, e, dpb)) return;
  const int field = pe->parity ? 1 : 0;
  avc_mb_picture& p = pe->mb_pic;
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < p.ref_count[l]; ++i) {
      avc_mb_ref& r = p.refs[l][i];
      avc_frame_store* f = dpb->list[l][i];
      if (r.weighted || r.no_search || f->planes.border[0] < 8) continue;
      // Readiness by parity for fields (pic_top, pic_bottom), pic_frame for the frame.
      halfpel_planes_of(pe, f, field ? dpb->list_parity[l][i] : pic_frame, r.halfpel);
    }
}

// The references of both field views of a macroblock-adaptive frame: entry i of a frame list
// gives entries 2i (the field of the view's parity) and 2i + 1 (the other field) of the view's
// list (H.264 8.4.2.1). No explicit weights in macroblock-adaptive frames.
void set_references_mbaff(avc_picture_encoder* pe, const avc_picture_entry* e, avc_dpb* dpb,
                          bool pairs = false) {
  const int W = pe->mb_cfg.mb_width, Hf = pe->mbaff_rows;
  // Frames with frame and field pairs: the records of each reference are the frame's, and the
  // refinement builds its half-sample planes around each block (a store's planes serve one view).
  const bool halfpel = !pairs && halfpel_wanted(pe, e, dpb);
  pe->weights_in_use = 0;
  for (int v = 0; v < 2; ++v) {
    avc_mb_picture& p = pe->mbaff_pic[v];
    for (int l = 0; l < 2; ++l) {
      p.ref_count[l] = 0;
      if (!dpb || e->type == 0 || (l == 1 && e->type < 2)) continue;
      const int n = std::min(dpb->count[l], 16);
      p.ref_count[l] = 2 * n;
      for (int i = 0; i < n; ++i) {
        avc_frame_store* f = dpb->list[l][i];
        int id = 0;
        for (size_t k = 0; k < dpb->stores.size(); ++k)
          if (dpb->stores[k].get() == f) id = int(k);
        // Field macroblocks beside frame macroblocks read the copy whose borders repeat each
        // field's rows, so their vectors may point beyond the picture as frame macroblocks' do.
        const plane_set* copy = pairs ? dpb_field_copy(dpb, f) : &f->planes;
        // Without the copy the picture is coded from the frame borders and never delivered.
        if (!copy) pe->out_of_memory = 1;
        const plane_set& ps = copy ? *copy : f->planes;
        for (int k = 0; k < 2; ++k) {
          const int bottom = k ? 1 - v : v;
          avc_mb_ref& r = p.refs[l][2 * i + k];
          for (int c = 0; c < 3; ++c) {
            r.plane[c] = ps.origin[c] + ptrdiff_t(bottom) * ps.stride[c ? 1 : 0];
            r.plane16[c] =
                ps.sample_bytes == 2 ? ps.origin16(c) + ptrdiff_t(bottom) * ps.stride[c ? 1 : 0] : nullptr;
          }
          r.search_luma = r.plane[0];
          r.search_luma16 = r.plane16[0];
          r.mbs = f->mbs.data() + (pairs ? 0 : size_t(bottom) * size_t(W * Hf));
          r.chroma_dy = 2 * (v - bottom);
          r.no_search = l == 0 && e->type == 1 && pe->s->ConstrainedME && f->type == 3;
          r.weighted = 0;
          r.weight = 32;
          r.offset = 0;
          r.halfpel[0] = r.halfpel[1] = r.halfpel[2] = nullptr;
          if (halfpel && !r.no_search && f->planes.border[0] >= 8)
            halfpel_planes_of(pe, f, bottom ? pic_bottom : pic_top, r.halfpel);
          p.ref_id[32 * l + 2 * i + k] = 2 * id + bottom;
        }
      }
    }
  }
}

}  // namespace

bool halfpel_alloc(avc_frame_store* f) {
  const plane_set& ps = f->planes;
  const size_t bytes = 3 * size_t(ps.stride[0]) * size_t(ps.height[0] + 4 * ps.border[0]);
  if (f->halfpel_bytes == bytes) return true;
  // Fresh pages from calloc are zero already: no pass over the planes the builds write whole.
  f->halfpel.reset(static_cast<uint8_t*>(std::calloc(bytes, 1)));
  f->halfpel_bytes = f->halfpel ? bytes : 0;
  return f->halfpel != nullptr;
}

int picture_encoder_create(avc_picture_encoder* pe, const avc_engine_settings* s, const avc_config_view* view,
                           const avc_headers* hd, const kernel_selection* kernels, const avc_allocator* heap,
                           bit_writer* header, bit_writer* out) {
  pe->s = s;
  pe->view = view;
  pe->hd = hd;
  pe->kernels = kernels;
  pe->heap = heap;
  pe->header = header;
  pe->out = out;
  pe->finish_lock = std::make_unique<std::mutex>();
  pe->field = s->InterlaceMode == 1;
  pe->mbaff = s->InterlaceMode == 2;
  // 4:2:0 and 4:2:2 pictures choose frame or field coding pair by pair; the intra classes code
  // field pairs, 4:4:4 and monochrome frames choose picture by picture.
  pe->mbaff_pairs = pe->mbaff && !intra_class(s) && (s->ChromaFormat == 1 || s->ChromaFormat == 2);
  // Field pictures, and the field views of macroblock-adaptive frames, have half the frame's
  // macroblock rows.
  const int fv = pe->field | pe->mbaff;
  const int W = view->mbs->width, H = view->mbs->height >> fv;
  pe->mbaff_rows = H;
  // Quantisation tables from the scaling lists (settings or matrix file) and rounding offsets.
  pe->qtables = quant_tables_create();
  if (!pe->qtables) return -1;
  avc_scaling_state st;
  scaling_state_from_settings(&st, s);
  quant_intra_lists(&st, s);
  quant_build_tables(pe->qtables, &st, hd->pps.transform_8x8_mode, s);
  quant_build_offsets(pe->qtables, s);
  pe->qset.reset(new (std::nothrow) avc_quant_set);
  if (!pe->qset) return -1;
  quant_set_build(pe->qset.get(), pe->qtables);
  avc_mb_config& c = pe->mb_cfg;
  c.kernels = kernels;
  c.quant = pe->qset.get();
  c.lambda = view->lambda;
  c.mb_width = W;
  c.mb_height = H;
  c.profile_idc = hd->sps.profile_idc;
  c.transform_8x8 = hd->pps.transform_8x8_mode;
  c.constrained_intra = hd->pps.constrained_intra_pred;
  c.cb_offset = hd->pps.chroma_qp_index_offset;
  c.cr_offset = hd->pps.second_chroma_qp_index_offset;
  c.max_intra_period = s->MaxIntraPeriod;
  c.b_frames = s->BFramesCount;
  c.rdo_mode = s->RDOMode;
  c.hadamard = s->HadamardTransform;
  c.fast_intra = s->FastIntraDecision;
  c.cand_intra = (s->EnableIntra_16x16 ? cand_i16 : 0) | (s->EnableIntra_8x8 ? cand_i8 : 0) |
                 (s->EnableIntra_4x4 ? cand_i4 : 0) | (s->EnableIntra_PCM ? cand_pcm : 0);
  c.cand_inter = (s->EnableInter_16x16 ? cand_i16 : 0) | (s->EnableInter_8x8 ? cand_i8 : 0) |
                 (s->EnableInter_4x4 ? cand_i4 : 0) | (s->EnableInter_PCM ? cand_pcm : 0);
  c.black_level = s->BlackLevel;
  c.denoise_y = s->DenoiseStrengthY;
  c.denoise_c = s->DenoiseStrengthC;
  c.long_escape = c.profile_idc >= 100;
  c.cabac = hd->pps.entropy_coding_mode;
  c.qp_bd_offset = 6 * hd->sps.bit_depth_luma_minus8;
  c.chroma_format = s->ChromaFormat;
  c.bit_depth = s->BitDepthLuma;
  // The 16-bit path codes monochrome, 4:2:0, 4:2:2 and 4:4:4 pictures: the intra classes at their
  // depths, other streams at 8 or 10 bits (the inter kernels' range); interlaced monochrome and
  // 4:4:4 video as intra-only field pictures.
  const bool fields_ok = s->InterlaceMode == 0 || s->ChromaFormat == 1 || s->ChromaFormat == 2 ||
                         (s->InterlaceMode == 1 && s->MaxIntraPeriod == 1);
  if (deep_samples(s) && (s->BitDepthLuma != s->BitDepthChroma || s->BitDepthLuma > 14 ||
                          s->ChromaFormat < 0 || s->ChromaFormat > 3 || !fields_ok ||
                          (!intra_class(s) && s->BitDepthLuma != 10 && s->BitDepthLuma != 8)))
    return -1;
  // Motion search: vectors reach into the replicated borders by up to 8 samples less than
  // their width (the chroma filter reads one sample beyond its block).
  if (!me_mv_cost_tables_create(&pe->mv_costs, view->luma->width, view->luma->stride << fv, 511)) return -1;
  pe->mv_costs_built = 1;
  c.mv_costs = &pe->mv_costs;
  c.search_range = s->EnableME ? std::clamp(s->SearchRange, 0, 511) : 0;
  c.search_rows = c.search_range;
  c.subpel_mode = s->EnableME ? s->SubPelMode : 0;
  c.subblock_mode = s->EnableME ? s->SubBlockMode : 0;
  c.fast_inter = s->FastInterDecision;
  c.fast_sbme = s->FastSBME;
  c.fast_mrme = s->FastMRME;
  c.constrained_me = s->ConstrainedME;
  c.border_x = s->OutOfPicMVs ? view->luma->border - 8 : 0;
  // A field view has half the frame's border rows.
  c.border_y = s->OutOfPicMVs ? (fv ? 1 : 2) * view->luma->border - 8 : 0;
  c.fgo_strength = s->FGOStrength;
  // Unfiltered reconstruction for intra prediction.
  avc_geometry_set geo{*view->luma, *view->chroma, *view->mbs};
  if (!plane_set_alloc(&pe->rec, geo, heap, deep_samples(s) ? 2 : 1)) return -1;
  // Slices: a fixed number of runs of whole macroblock rows, the fraction carried; the intra
  // classes give every slice the same number of macroblocks, wherever in a row it starts.
  pe->mb_margin = mb_margin_of(s);
  pe->slice_count = std::max(1, std::min(s->SliceArgument, H));
  const bool equal_slices = intra_class(s);
  const int per_slice = W * H / pe->slice_count;
  const double u = double(H) / pe->slice_count;
  double v = u;
  int first = 0;
  // Row jobs: with several workers each codes a pair of rows (avc_mb_group_job; macroblock-
  // adaptive frames code pairs of rows already). Records for twice the pool's workers' jobs: a
  // record is taken again only once the slice job has written its row, so with one job's records
  // per worker the workers wait for the writer; a second lets them code the rows below meanwhile
  // (a fifth faster at 2 to 8 workers, the same stream). Every slice's jobs fit the pool's task
  // ring together with the slice jobs.
  const int workers = pe->pool_workers ? pe->pool_workers : engine_threads(s);
  const int jobs = std::max(1, 60 / pe->slice_count - 1);
  const int group_rows = workers > 1 && !pe->mbaff && jobs >= 2 ? row_group_max : 1;
  const int records = std::min(workers > 1 ? 2 * workers * group_rows : 1, jobs * group_rows);
  for (int i = 0; i < pe->slice_count; ++i) {
    auto sl = std::make_unique<avc_slice_context>();
    sl->pe = pe;
    sl->index = i;
    sl->first_mb = first;
    const int rows = int(v);
    sl->mb_count = i + 1 == pe->slice_count ? W * H - first : equal_slices ? per_slice : rows * W;
    v += u - rows;
    first += sl->mb_count;
    // Room for the largest macroblocks of the sample format (deeper samples code longer levels).
    sl->allowance =
        std::max(sl->allowance,
                 (128 + 256 * s->BitDepthLuma + 2 * chroma_samples(s) * s->BitDepthChroma + 7) / 8 + 64);
    sl->mb_bits.assign(size_t(sl->mb_count) << pe->mbaff, 0);
    sl->pcm.assign(size_t(sl->mb_count) << pe->mbaff, 0);
    if (pe->mbaff)
      for (auto& v : sl->mb_coeff) v.assign(size_t(sl->mb_count) * mb_coeff_max, 0);
    sl->qp.assign(size_t(sl->mb_count), 26);
    bs_create_from(&sl->bw, size_t(sl->allowance) * size_t(sl->mb_count << pe->mbaff) + 2 * pe->mb_margin,
                   heap);
    if (!sl->bw.start) return -1;
    const int slice_rows = (sl->mb_count + sl->first_mb % W - 1) / W + 1;
    while (sl->records.size() < size_t(std::max(1, std::min(records, slice_rows))))
      sl->records.emplace_back();
    sl->group_rows = group_rows;
    sl->groups.resize((sl->records.size() + size_t(group_rows) - 1) / size_t(group_rows));
    for (auto& r : sl->records) {
      r.slice = sl.get();
      r.done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
      r.ctx = mb_context_create(&pe->mb_cfg);
      if (!r.done || !r.ctx) return -1;
    }
    pe->slices.push_back(std::move(sl));
  }
  // The rows' coefficient streams: a fifth of a megabyte each at 1080p, two jobs' worth a worker.
  std::vector<avc_row_record*> rows;
  for (auto& sl : pe->slices)
    for (auto& r : sl->records) rows.push_back(&r);
  side_by_side(int(rows.size()), workers,
               [&rows, W](int i) { rows[size_t(i)]->coeff.assign(size_t(W) * mb_coeff_max, 0); });
  pe->pool.reset(new CThreadPool(true, pe->pool_workers ? pe->pool_workers : s->NumThreads));
  pe->group.reset(new CJobGroup(pe->pool.get(), std::max(pe->slice_count, 2)));
  pe->band_group.reset(new CJobGroup(pe->pool.get(), 16));
  // Macroblock bit limit (H.264 7.4.5, E.2.1): 128 + RawMbBits of the sample format.
  {
    const int chroma = chroma_samples(s);
    int limit = 128 + 256 * s->BitDepthLuma + 2 * chroma * s->BitDepthChroma;
    if (hd->sps.vui.max_bits_per_mb_denom > 0) limit /= hd->sps.vui.max_bits_per_mb_denom;
    pe->mb_bit_limit = limit;
  }
  // The intra classes' user-data area, 0xFF until a picture's item is copied in.
  if (intra_class(s)) pe->user_area.assign(s->intra_format_index < 5 ? 9216 : 5120, 0xFF);
  pe->air_step = s->AIRMode * (H < 45 ? 1 : 2);
  pe->air_position = 0;
  pe->aq = new (std::nothrow) avc_aq_context;
  if (!pe->aq || aq_create(pe->aq, view, W * H, kernels) < 0) return -1;
  return aux_coder_create(pe);
}

void picture_encoder_destroy(avc_picture_encoder* pe) {
  aux_coder_destroy(pe);
  if (pe->band_group) avc_halfpel_settle(pe);
  if (pe->group) pe->group->WaitAll();
  pe->group.reset();
  pe->band_group.reset();
  pe->pool.reset();
  for (auto& sl : pe->slices) {
    for (auto& r : sl->records) {
      if (r.done) CloseHandle(r.done);
      mb_context_free(r.ctx);
    }
    bs_free(&sl->bw);
  }
  pe->slices.clear();
  plane_set_free(&pe->rec, pe->heap);
  plane_set_free(&pe->scratch, pe->heap);
  if (pe->aq) aq_destroy(pe->aq);
  delete pe->aq;
  pe->aq = nullptr;
  if (pe->mv_costs_built) me_mv_cost_tables_free(&pe->mv_costs, 511);
  pe->mv_costs_built = 0;
  quant_tables_free(pe->qtables);
  pe->qtables = nullptr;
  pe->qset.reset();
}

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

// The references of a macroblock-adaptive P or B picture coded with frame pairs (read as frames)
// or with field pairs (as fields), each with borders repeating its own rows.
void mbaff_references(avc_picture_encoder* pe, const avc_picture_entry* e, avc_dpb* dpb, int frame) {
  if (e->type == 0) return;
  if (pe->mbaff_pairs) {
    // Frame pairs read the references as frames, field pairs as fields: the vectors keep away
    // from the rows beyond the picture, which suit one of the two only.
    for (int l = 0; l < 2 && dpb; ++l)
      for (int i = 0; i < dpb->count[l]; ++i) dpb_pad_store(dpb->list[l][i], 1);
    set_references(pe, e, dpb);
    set_references_mbaff(pe, e, dpb, true);
    // The co-located field under a frame macroblock: the one nearer in output order.
    pe->mb_pic.col_bottom = 0;
    if (e->type == 2 && dpb && dpb->count[1] > 0) {
      const int delta = pe->hd->pps.bottom_field_pic_order_in_frame_present ? 1 : 0;
      const int top = dpb->list[1][0]->poc;
      pe->mb_pic.col_bottom = std::abs(top - e->poc) >= std::abs(top + delta - e->poc);
    }
    return;
  }
  for (int l = 0; l < 2 && dpb; ++l)
    for (int i = 0; i < dpb->count[l]; ++i) dpb_pad_store(dpb->list[l][i], frame);
  if (frame) {
    set_references(pe, e, dpb);
    reference_halfpel_planes(pe, e, dpb);
  } else {
    set_references_mbaff(pe, e, dpb);
  }
}

// Deblocking pass after all slices where the rows did not filter.
void deblock_pass_view(avc_picture_encoder* pe);
void deblock_pass(avc_picture_encoder* pe) {
  if (!pe->mbaff || pe->mbaff_frame) {
    deblock_pass_view(pe);
    return;
  }
  // Field pairs only: each field view filters as a field would, its rows apart from the other's.
  const avc_mb_picture frame = pe->mb_pic;
  for (int v = 0; v < 2; ++v) {
    pe->mb_pic = pe->mbaff_pic[v];
    deblock_pass_view(pe);
  }
  pe->mb_pic = frame;
}

void deblock_pass_view(avc_picture_encoder* pe) {
  const avc_engine_settings* s = pe->s;
  bool any = !pe->inline_deblock;
  for (auto& sl : pe->slices) any |= sl->post_deblock != 0;
  if (!any) return;
  for (auto& sl : pe->slices)
    if (!pe->inline_deblock || sl->post_deblock) pe->group->Add(deblock_strength_job, sl.get(), 0);
  pe->group->WaitAll();
  for (auto& sl : pe->slices) {
    if (pe->inline_deblock && !sl->post_deblock) continue;
    if (s->DeblockMode == 1) continue;
    pe->group->Add(deblock_luma_job, sl.get(), 0);
    pe->group->Add(deblock_chroma_job, sl.get(), 0);
    pe->group->WaitAll();
  }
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

void avc_encode_slices(avc_picture_encoder* pe, int qp) { encode_slices(pe, qp); }

int picture_search_rows(const avc_engine_settings* s, int range, const avc_picture_entry* e,
                        const avc_dpb* dpb) {
  if (!s->FastMRME || s->InterlaceMode != 0 || e->type == 0 || !e->slot || !dpb) return range;
  const int64_t at = e->slot->motion_rows;
  if (at < 0) return range;
  int64_t reach = 0;
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < dpb->count[l]; ++i) {
      const int64_t m = dpb->list[l][i]->motion_rows;
      if (m < 0) return range;
      reach = std::max(reach, m > at ? m - at : at - m);
    }
  return int(std::min<int64_t>(range, reach + reach / 4 + 16));
}

void avc_halfpel_prefetch(avc_picture_encoder* pe, avc_frame_store* f) {
  const avc_engine_settings* s = pe->s;
  // One thread asked for: the caller's thread does it all, as it waits for the bands.
  if (pe->halfpel_pending || !pe->pool || pe->pool->WorkerCount() < 1 || engine_threads(s) < 2 || pe->field ||
      pe->mbaff || intra_class(s) || !halfpel_in_use(s) || f->planes.sample_bytes != 1 ||
      f->planes.border[0] < 8 || !(f->flags & 0x80) || (f->halfpel_ready & pic_frame))
    return;
  uint8_t* out[3];
  if (!halfpel_bands_of(pe, f, pic_frame, pe->prefetch_bands, out)) return;
  for (auto& b : pe->prefetch_bands)
    if (!pe->band_group->Add(halfpel_band_job, &b, 0)) halfpel_band_job(&b);
  pe->halfpel_pending = f;
}

void avc_halfpel_settle(avc_picture_encoder* pe) {
  if (!pe->halfpel_pending) return;
  pe->band_group->WaitAll();
  pe->halfpel_pending->halfpel_ready |= pic_frame;
  pe->halfpel_pending = nullptr;
}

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

void avc_picture_finish_store(avc_picture_encoder* pe) {
  avc_frame_store* f = pe->store;
  plane_set& p = f->planes;
  const int W = pe->mb_cfg.mb_width;
  // Slices coded again after they sealed rows: their other rows from the scratch planes.
  for (auto& sp : pe->slices) {
    const avc_slice_context* sl = sp.get();
    if (!sl->redirected) continue;
    const int y0 = 16 * (sl->sealed_end / W), y1 = 16 * ((sl->first_mb + sl->mb_count + W - 1) / W);
    for (int c = 0; c < 3; ++c) {
      const int k = c ? 1 : 0;
      const int a = int(int64_t(y0) * p.height[k] / p.height[0]),
                e = int(int64_t(y1) * p.height[k] / p.height[0]);
      for (int y = a; y < e; ++y)
        std::memcpy(p.origin[c] + ptrdiff_t(y) * p.stride[k],
                    pe->scratch.origin[c] + ptrdiff_t(y) * pe->scratch.stride[k], size_t(p.width[k]));
    }
  }
  std::lock_guard<std::mutex> l(*pe->finish_lock);
  finish_rows(pe, p.height[0], true);
}

void store_wait_rows(avc_frame_store* f, int rows) {
  if (f->ready.load(std::memory_order_acquire) >= rows) return;
  std::unique_lock<std::mutex> l(f->ready_lock);
  f->ready_cv.wait(l, [&] { return f->ready.load(std::memory_order_acquire) >= rows; });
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
