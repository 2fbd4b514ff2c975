// Macroblock coding of the 16-bit sample path: deep (9- to 14-bit; 10-bit in P and B slices)
// 4:2:0 and 4:2:2 pictures, and monochrome and 4:4:4 pictures at any depth. Monochrome
// macroblocks code luma only; 4:4:4 ones code Cb and Cr like luma, with luma's prediction
// modes and motion. Intra luma is coded as intra 16x16, 8x8 or 4x4 (by rate and distortion among
// those enabled), modes chosen by distortion and mode bits; chroma as on the 8-bit path with the
// 2x4 DC transform for 4:2:2. P and B macroblocks are proposed skip or direct, one 16x16
// partition of either list or both, or (with sub-block search) 16x8, 8x16 or 8x8 partitions of
// either list or both, each by SATD and vector bits, with vectors from a whole-sample search and a
// half- and quarter-sample refinement; the proposals and the intra candidates are then coded and
// judged by rate and distortion as on the 8-bit path.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "avc_control/quant.h"
#include "avc_kernels/kernels.h"
#include "avc_mb/init.h"
#include "avc_mb/transform.h"
#include "avc_mbcode/mb.h"
#include "mb_coder_tmpl.h"
#include "mb_internal.h"
#include "mb_pipeline.h"

namespace avc {

struct deep_buffers {
  alignas(16) uint16_t src_y[256];
  alignas(16) uint16_t src_c[2][256];
  // Film-grain optimisation: what intra coding of the source's grain adds to a distortion.
  int64_t grain_energy = 0;
  alignas(16) uint16_t pred[256];
  alignas(16) uint16_t pred_best[64];
  // Intra 16x16: the chosen mode's prediction of luma and (4:4:4) of Cb and Cr.
  alignas(16) uint16_t pred16[3][256];
  alignas(16) uint16_t cpred[2][256];
  alignas(16) uint16_t crec[2][256];
  alignas(16) int32_t coef[256];
  // Inter: the luma prediction of the candidate being coded, its reconstruction and the motion
  // search's buffers.
  alignas(16) uint16_t ipred[1][256];
  alignas(16) uint16_t irec[256];
  me_buffers16 me;
  alignas(16) int32_t coef_c[2][256];
  uint16_t nb_top[72], nb_left[40];
  // 4:4:4: the Cb and Cr levels, coded-block masks and pattern bits, laid out as luma's.
  luma_cand planes[2];
  quant8x8_params q_chroma8[2]{};
  // QP step (QP' = QP + QpBdOffset).
  int qp = -1, slice_type = -1, field = 0;
  int lambda = 0;
  quant4x4_params q_luma{}, q_chroma[2]{};
  quant8x8_params q_luma8{};
  // Chroma: mode, cbp, DC levels in coding order, AC levels in scan order from 1.
  int chroma_mode = 0, chroma_cbp = 0;
  int16_t dc[2][8];
  int16_t ac[2][8][16];
  // What the best candidate of the rate-distortion comparison leaves beside its luma record:
  // reconstructions, chroma levels and (4:4:4) the Cb and Cr records.
  struct saved {
    alignas(16) uint16_t rec[256];
    alignas(16) uint16_t crec[2][256];
    int chroma_mode, chroma_cbp;
    int16_t dc[2][8];
    int16_t ac[2][8][16];
    luma_cand planes[2];
  } best;
};

deep_buffers* deep_buffers_create() { return new (std::nothrow) deep_buffers(); }
void deep_buffers_free(deep_buffers* d) { delete d; }
const uint16_t* src16_y(const avc_mb_context* c) { return c->deep->src_y; }
const uint16_t* src16_c(const avc_mb_context* c, int pl) { return c->deep->src_c[pl]; }
me_buffers16& me_buffers_16bit(avc_mb_context* c) { return c->deep->me; }

namespace {

int depth(const avc_mb_context* c) { return c->cfg->bit_depth; }
uint16_t max_sample(const avc_mb_context* c) { return uint16_t((1 << depth(c)) - 1); }
bool colour444(const avc_mb_context* c) { return c->cfg->chroma_format == 3; }
bool mono(const avc_mb_context* c) { return c->cfg->chroma_format == 0; }

const transform_kernels_hbd& tk16(const avc_mb_context* c) {
  return *c->cfg->kernels->transform.transform_kernels16;
}
// The 16-bit instantiation of the block pipelines.
mb_samples<uint16_t> samples16(const avc_mb_context* c, deep_buffers& d) {
  return {c, tk16(c), d.coef, depth(c)};
}

// Quantisation records of the current QP with the bit depth's offset (intra rows of I slices).
void deep_set_qp(avc_mb_context* c, deep_buffers& d) {
  if (d.qp == c->qp && d.slice_type == c->slice.slice_type && d.field == c->field) return;
  d.field = c->field;
  d.qp = c->qp;
  d.slice_type = c->slice.slice_type;
  // Distortion grows with the sample range, so does the weight of the mode bits.
  d.lambda = c->lambda_satd << (depth(c) - 8);
  // QP' + 3 of the DC rows runs past 51 here (QP' = QP + QpBdOffset), so it is not capped.
  quant_records_set(c, c->cfg->qp_bd_offset, false, d.q_luma, d.q_luma8, d.q_chroma, d.q_chroma8);
}

// ---- luma ----

// The planes coded like luma: luma and 4:4:4 Cb (1) and Cr (2).
luma_plane<uint16_t> plane16(deep_buffers& d, int pl) {
  if (pl == 0) return {d.src_y, &d.q_luma, &d.q_luma8, d.pred16[0], nullptr};
  return {d.src_c[pl - 1], &d.q_chroma[pl - 1], &d.q_chroma8[pl - 1], d.pred16[pl], &d.planes[pl - 1]};
}

void planes_reset(deep_buffers& d) {
  for (luma_cand& pc : d.planes) {
    pc.cbp = 0;
    pc.block_mask = 0;
  }
}

// ---- chroma ----

void chroma_residual16(avc_mb_context* c, deep_buffers& d, uint16_t (*pred)[256], int row) {
  d.chroma_cbp = chroma_residual_planes(samples16(c, d), d.coef_c, d.src_c, pred, d.crec, d.q_chroma, row,
                                        c->crows, d.dc, d.ac);
}

// Chroma mode by the distortion of both planes plus mode bits, then its residual.
void code_chroma16(avc_mb_context* c, deep_buffers& d) {
  d.chroma_mode = code_intra_chroma(c, samples16(c, d), d.src_c, d.lambda,
                                    [c, &d](uint16_t(*pred)[256]) { chroma_residual16(c, d, pred, 0); });
}

// Source copies of the macroblock, with black level and denoise.
void prepare16(avc_mb_context* c, deep_buffers& d, int mb_addr) {
  const avc_mb_config& cfg = *c->cfg;
  prepare_neighbours(c, mb_addr);
  const int rows = c->crows;
  uint16_t* const ch[2] = {d.src_c[0], d.src_c[1]};
  const uint16_t maxv = max_sample(c);
  prepare_source(
      c, c->pic->src16, d.src_y, ch, mono(c) ? 0 : 2, colour444(c) ? 16 : 8, rows,
      [&](uint16_t* y) {
        if (cfg.black_level > 0) black_level_clamp_16bit(y, cfg.black_level, depth(c));
      },
      [maxv](uint16_t* block, int stride, int k) { dct_denoise_block_16bit(block, stride, k, maxv); });
  // The high-band energy of the conditioned luma, which intra candidates of inter slices pay.
  d.grain_energy = 0;
  if (cfg.fgo_strength > 0) {
    int64_t e = 0;
    for (int q = 0; q < 4; ++q) e += block_high_band_energy_16bit(d.src_y + (q >> 1) * 128 + (q & 1) * 8, 1);
    d.grain_energy = e * cfg.fgo_strength / 64;
  }
}

// The levels of 4:4:4 Cb (plane 0) or Cr after luma's, in luma's order, with their counts and
// coded bits in luma's layout.
void put_plane444(avc_mb_info* mb, const luma_cand& lc, int pl, int16_t** out) {
  put_plane_levels(lc, mb->cbp, mb->total_coeff_dc[1 + pl], mb->total_coeff_chroma[pl],
                   pl ? mb->coded_cr : mb->coded_cb, out);
}

// Where the 16-bit path keeps the working candidate's chroma (for candidate_bits and
// finish_macroblock, mb_coder_tmpl.h): in the working buffers, whatever the record.
struct chroma16 {
  avc_mb_context* c;
  deep_buffers& d;
  const chroma_cand& chroma_of(const luma_cand&) const {
    c->chroma.mode = d.chroma_mode;
    c->chroma.cbp = d.chroma_cbp;
    return c->chroma;
  }
  const uint16_t* crec_of(const luma_cand&, int pl) const { return d.crec[pl]; }
  // The chroma levels after luma's: 4:4:4 Cb and Cr as luma's, else the DC of both planes, then
  // their AC blocks.
  void put_chroma(avc_mb_info* mb, const luma_cand& lc, int16_t** out) const {
    if (mono(c)) return;
    if (colour444(c)) {
      for (int pl = 0; pl < 2; ++pl) {
        d.planes[pl].kind = lc.kind;
        put_plane444(mb, d.planes[pl], pl, out);
      }
      return;
    }
    const int16_t* const dc[2] = {d.dc[0], d.dc[1]};
    const int16_t(*const ac[2])[16] = {d.ac[0], d.ac[1]};
    put_chroma_levels(mb, dc, ac, c->crows / 2, out);
  }
};

// ---- inter macroblocks (10-bit P and B slices) ----

// Inter luma with the 4x4 or the 8x8 transform into the candidate record; reconstruction to irec.
// Plane 1 and 2: 4:4:4 Cb and Cr coded alike, reconstructed to crec.
void code_inter_luma16(avc_mb_context* c, deep_buffers& d, luma_cand& lc, const uint16_t* pred, bool t8,
                       int plane = 0) {
  const luma_plane<uint16_t> p = plane16(d, plane);
  code_inter_residual(samples16(c, d), lc, p.src, pred, plane ? d.crec[plane - 1] : d.irec, *p.q4, *p.q8, t8);
}

// The least SATD of the intra 16x16 predictions, the estimate an inter candidate must beat.
int64_t intra16_estimate(avc_mb_context* c, deep_buffers& d) {
  alignas(16) uint16_t pred[256], best_pred[256];
  int64_t best = no_cost;
  intra16_mode(samples16(c, d), c->pk->satd_kernels_hbd, d.src_y, d.nb_top, d.nb_left, 0, pred, best_pred,
               &best);
  return best + 6 * int64_t(d.lambda);
}

// ---- rate-distortion comparison ----

// Sum of squared differences of a w x h block (16-bit rows of `stride` samples).
int64_t ssd16(const avc_mb_context* c, const uint16_t* a, const uint16_t* b, int w, int h) {
  const dist_kernels_hbd* k = c->pk->ssd_kernels_hbd;
  // The kernels sum in 32 bits, enough up to 10 bits.
  if (k && depth(c) <= 10) {
    if (w == 16 && h == 16) return k->packed[2](a, b);
    if (w == 8) {
      int64_t s = 0;
      for (int y = 0; y < h; y += 8) s += k->packed[1](a + 8 * y, b + 8 * y);
      return s;
    }
  }
  int64_t s = 0;
  for (int i = 0; i < w * h; ++i) {
    const int64_t v = int64_t(a[i]) - b[i];
    s += v * v;
  }
  return s;
}

// What the best candidate leaves beside its luma record, from the working buffers into d.best
// (save) or back (load).
enum class best_copy { save, load };
void copy_best(const avc_mb_context* c, deep_buffers& d, best_copy way) {
  deep_buffers::saved& b = d.best;
  auto copy = [way](auto& work, auto& kept) {
    static_assert(sizeof work == sizeof kept &&
                  std::is_trivially_copyable_v<std::remove_reference_t<decltype(work)>>);
    if (way == best_copy::save)
      std::memcpy(&kept, &work, sizeof kept);
    else
      std::memcpy(&work, &kept, sizeof kept);
  };
  copy(d.irec, b.rec);
  copy(d.chroma_mode, b.chroma_mode);
  copy(d.chroma_cbp, b.chroma_cbp);
  if (mono(c)) return;
  copy(d.crec, b.crec);
  if (colour444(c)) {
    copy(d.planes, b.planes);
    return;
  }
  copy(d.dc, b.dc);
  copy(d.ac, b.ac);
}

// The 16-bit path's measures for rd_judge (mb_coder_tmpl.h): the working candidate's
// reconstructions are in irec and crec, its chroma levels in the working buffers; the best one's
// buffers are kept.
struct rd_depth16 {
  avc_mb_context* c;
  deep_buffers& d;
  // Intra coding of grain flickers against inter neighbours: it pays the grain's high-band energy
  // (bi-prediction is not weighed here, unlike on the 8-bit path).
  int64_t luma_dist(const luma_cand&, uint32_t kind) const {
    int64_t dist = ssd16(c, d.src_y, d.irec, 16, 16);
    if (c->inter_slice && (kind & mbk_intra)) dist += d.grain_energy;
    return dist;
  }
  int64_t chroma_dist(const luma_cand&) const {
    int64_t dist = 0;
    if (colour444(c))
      for (int pl = 0; pl < 2; ++pl) dist += ssd16(c, d.src_c[pl], d.crec[pl], 16, 16);
    else if (!mono(c))
      for (int pl = 0; pl < 2; ++pl) dist += ssd16(c, d.src_c[pl], d.crec[pl], 8, c->crows);
    return dist;
  }
  // In steps of the 8-bit range, so that lambda and the thresholds keep their meaning.
  int64_t scaled(int64_t dist) const {
    const int sh = 2 * (depth(c) - 8);
    return sh ? (dist + (int64_t(1) << (sh - 1))) >> sh : dist;
  }
  int64_t exact_bits(const luma_cand& lc) const { return candidate_bits(c, chroma16{c, d}, lc); }
  int64_t chroma_bits(const luma_cand&, bool intra) const {
    if (mono(c)) return 0;
    const int16_t* dc[2] = {d.dc[0], d.dc[1]};
    const int16_t(*ac[2])[16] = {d.ac[0], d.ac[1]};
    return chroma_levels_estimate_bits(d.chroma_cbp, dc, ac, c->crows / 2, intra ? d.chroma_mode : -1);
  }
  void judged(int work) {
    if (c->best == work) copy_best(c, d, best_copy::save);
  }
};

int rd_compare16(avc_mb_context* c, deep_buffers& d, int work, uint32_t kind, int div) {
  rd_depth16 k{c, d};
  return rd_judge(c, k, work, kind, div);
}

// The 16-bit path's inter candidates for inter_candidate (mb_coder_tmpl.h): the candidate being
// coded lives in the working buffers beside the motion's one chroma coding.
struct inter_depth16 {
  static constexpr int levels_for_4x4 = 1;
  static constexpr bool chroma_variants = false;
  avc_mb_context* c;
  deep_buffers& d;
  const uint16_t* pred;
  uint16_t (*cpred)[256];
  int chroma_cbp(const luma_cand&) const { return d.chroma_cbp; }
  int motion_chroma_cbp() const { return d.chroma_cbp; }
  int compare(int w, uint32_t kind, int div) { return rd_compare16(c, d, w, kind, div); }
  luma_cand& code_inter(int w, const inter_motion& im, bool t8, int* levels) {
    luma_cand& lc = c->cand[w];
    lc.im = im;
    code_inter_luma16(c, d, lc, pred, t8);
    if (colour444(c))
      for (int pl = 0; pl < 2; ++pl) {
        // Cb and Cr residuals as luma's; a quadrant's pattern bit covers all three planes.
        code_inter_luma16(c, d, d.planes[pl], cpred[pl], t8, 1 + pl);
        lc.cbp = uint8_t(lc.cbp | d.planes[pl].cbp);
      }
    if (levels) *levels = lc.cbp != 0;
    return lc;
  }
  luma_cand& without_luma_residual(int w, const inter_motion& im) {
    luma_cand& lc = c->cand[w];
    lc.im = im;
    clear_luma_levels(lc);
    std::memcpy(d.irec, pred, sizeof d.irec);
    if (colour444(c)) {
      planes_reset(d);
      std::memcpy(d.crec, cpred, sizeof d.crec);
    }
    return lc;
  }
  luma_cand& without_residual(int w, const inter_motion& im) {
    luma_cand& lc = without_luma_residual(w, im);
    d.chroma_cbp = 0;
    std::memset(d.dc, 0, sizeof d.dc);
    std::memset(d.ac, 0, sizeof d.ac);
    for (int pl = 0; pl < 2; ++pl) std::copy(cpred[pl], cpred[pl] + 8 * c->crows, d.crec[pl]);
    return lc;
  }
};

// The macroblock's luma and 4:4:4 Cb and Cr reconstruction from the unfiltered planes to the
// working buffers, or back (to_planes).
void planes_rec(avc_mb_context* c, deep_buffers& d, bool to_planes) {
  const int ls = c->pic->rec_stride[0];
  const ptrdiff_t at = ptrdiff_t(c->mby * 16) * ls + c->mbx * 16;
  auto copy = [&](uint16_t* plane, uint16_t* work) {
    if (to_planes)
      copy_block(work, 16, plane + at, ls, 16, 16);
    else
      copy_block(plane + at, ls, work, 16, 16, 16);
  };
  copy(c->pic->rec16[0], d.irec);
  if (colour444(c))
    for (int pl = 0; pl < 2; ++pl) copy(c->pic->rec16[1 + pl], d.crec[pl]);
}

// The 16-bit path's buffers and steps for the shared decisions (mb_coder_tmpl.h): the candidate
// being coded lives in the working buffers, the best one's beside them (copy_best).
struct depth16 : chroma16 {
  using sample = uint16_t;
  static constexpr bool gives_way = false, rd_block_modes = false, planes444 = true;
  static constexpr bool fallback_slices = false;
  uint16_t *nb_top, *nb_left;
  uint16_t *pred, *pred_best;
  luma_plane<uint16_t> plane[3];
  depth16(avc_mb_context* ctx, deep_buffers& db)
      : chroma16{ctx, db},
        nb_top(db.nb_top),
        nb_left(db.nb_left),
        pred(db.pred),
        pred_best(db.pred_best),
        plane{plane16(db, 0), plane16(db, 1), plane16(db, 2)} {}
  mb_samples<uint16_t> samples() const { return samples16(c, d); }
  int64_t lambda() const { return d.lambda; }
  // 4:4:4 Cb and Cr start each intra 4x4 or 8x8 candidate without levels.
  void begin_nxn() { planes_reset(d); }
  void intra_chroma() {
    if (c->cfg->chroma_format == 1 || c->cfg->chroma_format == 2)
      code_chroma16(c, d);
    else
      d.chroma_mode = d.chroma_cbp = 0;
  }
  // Intra candidates reconstruct into the unfiltered planes; the working buffers keep them.
  void keep_intra(luma_cand&) { planes_rec(c, d, false); }
  int compare(int w, uint32_t kind, int div) { return rd_compare16(c, d, w, kind, div); }
  void inter_search() { me_inter_search_16bit(c); }
  // With fast intra decisions, a busy macroblock (activity scaled to 8 bits against the inter
  // cost) keeps its inter candidate without an intra estimate, and intra is coded only where its
  // 16x16 prediction beats the inter search's cost.
  bool intra_worthwhile() {
    if (!(c->candidate_flags & (cand_i16 | cand_i8 | cand_i4))) return false;
    const int64_t inter = c->best_inter_satd;
    if (!c->fast_intra || inter >= no_cost) return true;
    const int64_t a = c->pk->block_activity_kernels_hbd->slot[0](d.src_y) >> (depth(c) - 8);
    return (a - 2048) * 32 < (inter >> (depth(c) - 8)) * 16 && intra16_estimate(c, d) < inter;
  }
  // Intra macroblocks with 16x16 or both smaller sizes enabled: the size by rate and distortion.
  bool intra_judged() {
    const uint32_t flags = c->candidate_flags;
    return (flags & cand_i16) || ((flags & cand_i8) && (flags & cand_i4));
  }
  // Otherwise the one smaller size, taken without comparison.
  void last_resort() {
    c->best = 0;
    if (c->cfg->chroma_format == 1 || c->cfg->chroma_format == 2) {
      code_chroma16(c, d);
    } else {
      d.chroma_mode = d.chroma_cbp = 0;
      planes_reset(d);
    }
    intra_nxn(c, *this, c->cand[0], (c->candidate_flags & cand_i8) && intra8x8_ok(c) ? 8 : 4);
    keep_intra(c->cand[0]);
    copy_best(c, d, best_copy::save);
  }
  // The chosen candidate's buffers back, its reconstruction to the unfiltered planes.
  void restore_chosen() {
    copy_best(c, d, best_copy::load);
    planes_rec(c, d, true);
  }
};

}  // namespace

void inter_candidate_code_16bit(avc_mb_context* c, const inter_motion& im, bool skip_flag) {
  deep_buffers& d = *c->deep;
  alignas(16) uint16_t cpred[2][256];
  // The prediction from the motion (inter_pred.cpp): one 16x16 unit where the quadrants move
  // alike, else quadrant by quadrant.
  inter_pred_motion_luma(c, d.ipred[0], im.m, true, 0);
  inter_pred_motion_chroma(c, cpred, im.m, true, 0);
  d.chroma_mode = 0;
  d.chroma_cbp = 0;
  if (!colour444(c) && !mono(c)) chroma_residual16(c, d, cpred, 1);
  inter_depth16 k{c, d, d.ipred[0], cpred};
  inter_candidate(c, k, im, skip_flag);
}

void avc_mb_encode_frame_16bit(avc_mb_context* c, int mb_addr, int16_t** coeff_out) {
  deep_buffers& d = *c->deep;
  prepare16(c, d, mb_addr);
  deep_set_qp(c, d);
  depth16 k(c, d);
  decide_macroblock(c, k);
  finish_macroblock(c, k, coeff_out);
}

// The cost of one macroblock of a pair coded in full with the pair's coding: 16 x SSD (at the
// 8-bit scale) + lambda x the CAVLC bits of its levels and side information. The records, levels
// and reconstruction it leaves are written again when the pair is coded.
int64_t pair_coding_cost_16bit(avc_mb_context* c, int mb_addr, bool, bool* plain) {
  deep_buffers& d = *c->deep;
  int16_t* out = c->scratch_coeff;
  avc_mb_encode_frame_16bit(c, mb_addr, &out);
  const avc_mb_picture& p = *c->pic;
  const int rows = c->crows, ls = p.rec_stride[0], cs = p.rec_stride[1];
  int64_t dist = ssd_block(d.src_y, 16, p.rec16[0] + ptrdiff_t(c->mby * 16) * ls + c->mbx * 16, ls, 16, 16);
  for (int pl = 0; pl < 2; ++pl)
    dist +=
        ssd_block(d.src_c[pl], 8, p.rec16[1 + pl] + ptrdiff_t(c->mby * rows) * cs + c->mbx * 8, cs, 8, rows);
  avc_entropy_ctx e{};
  e.slice_type = c->slice.slice_type;
  e.transform_8x8 = c->cfg->transform_8x8;
  e.long_escape = c->cfg->long_escape;
  e.prev_qp = c->qp;
  e.ref_count = c->slice.ref_count << c->field;
  e.ref_count_l1 = c->slice.ref_count_l1 << c->field;
  const int bits = cavlc_estimate_mb(&c->scratch, &e, c->cur, c->scratch_coeff, c->cfg);
  *plain = (c->cur->cbp & 15) == 0;
  return 16 * (dist >> (2 * (depth(c) - 8))) + int64_t(c->lambda) * bits;
}

}  // namespace avc
