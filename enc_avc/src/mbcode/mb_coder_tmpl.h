// The macroblock coder's decisions, one template over the sample depth: the 8-bit path
// (mb_coder.cpp) and the 16-bit path (mb_coder16.cpp) decide with the same steps. A depth D gives
// its sample type, its buffers and the steps that store and judge a candidate, and says as
// constants where its decisions differ:
//   D::gives_way       with fast intra decisions an intra candidate gives up as soon as it cannot
//                      beat the inter candidate (a dear 16x16 prediction, a losing 16x16 between
//                      inter neighbours, a dear 4x4 or 8x8 block). The 16-bit path gates intra
//                      once before it starts (its 16x16 estimate against the inter cost) and
//                      codes the candidates it starts in full.
//   D::rd_block_modes  without fast intra decisions in I slices each 4x4 or 8x8 block's mode is
//                      chosen among its cheapest predictions by the coded block's rate and
//                      distortion (the 8-bit path; the 16-bit one keeps the prediction's choice).
//   D::fallback_slices a slice coded as a fallback takes the last-resort codings without a search
//                      (the 8-bit path; the 16-bit one decides its macroblocks as any other).
//   D::levels_for_4x4  with fast inter decisions the 4x4 transform is tried after the 8x8 one only
//                      where that left this many levels: 6 luma levels on the 8-bit path (sharp
//                      edges spread over many 8x8 levels and often code better in 4x4 blocks),
//                      any level of any plane on the 16-bit path.
//   D::chroma_variants the winner of a motion is judged again without its chroma AC levels and
//                      without chroma residual (the 8-bit path, whose candidates keep their own
//                      chroma; the 16-bit path's share one chroma coding a motion).
//   D::planes444       the path codes 4:4:4 pictures, whose Cb and Cr follow luma's modes (only
//                      the 16-bit path; 8-bit 4:4:4 and monochrome pictures take it too).
// Steps whose rules differ stay members of the depth, each beside its reason: the test whether
// intra is worth trying after the inter search (d.intra_worthwhile), which intra sizes are judged
// against each other (d.intra_judged), the last resort (d.last_resort) and the film-grain weight
// of a distortion (d.luma_dist). So does where a candidate is kept: both depths code intra
// candidates into the unfiltered planes, then the 8-bit path keeps each candidate's
// reconstruction and chroma in its record and the 16-bit one in working buffers with the best
// one's beside them (d.keep_intra, d.restore_chosen; d.chroma_of, d.crec_of and d.put_chroma say
// where a candidate's chroma is for counting, storing and writing it).
#pragma once

#include "mb_pipeline.h"

namespace avc {

// The macroblock's source copied out of the picture planes src (of the view prepare_neighbours
// chose, so they are read after it): luma to y (16 per row), each of `planes` chroma planes to ch (cw per row, rows high). The copy
// is then conditioned as the depth does it: black_level(y) first, then denoise(block, stride,
// strength) on each 8x8 block of luma and of chroma.
template <class S, class Black, class Denoise>
void prepare_source(const avc_mb_context* c, const S* const* src, S* y, S* const ch[2], int planes, int cw,
                    int rows, Black black_level, Denoise denoise) {
  const int ys = c->pic->src_stride[0], cs = c->pic->src_stride[1];
  copy_block(src[0] + ptrdiff_t(c->mby * 16) * ys + c->mbx * 16, ys, y, 16, 16, 16);
  for (int pl = 0; pl < planes; ++pl)
    copy_block(src[1 + pl] + ptrdiff_t(c->mby * rows) * cs + c->mbx * cw, cs, ch[pl], cw, cw, rows);
  const avc_mb_config& cfg = *c->cfg;
  black_level(y);
  if (cfg.denoise_y)
    for (int q = 0; q < 4; ++q) denoise(y + (q >> 1) * 128 + (q & 1) * 8, 16, cfg.denoise_y);
  if (cfg.denoise_c)
    for (int pl = 0; pl < planes; ++pl)
      for (int blk = 0; blk < rows / 8 * (cw / 8); ++blk)
        denoise(ch[pl] + 8 * cw * (blk / (cw / 8)) + 8 * (blk % (cw / 8)), cw, cfg.denoise_c);
}

// A plane coded like luma (luma; on the 16-bit path also 4:4:4 Cb and Cr): its source copy (16 a
// row), quantisation records, the decided intra 16x16 prediction and, for Cb and Cr, the record
// its levels go to (luma's go to the candidate's).
template <class S>
struct luma_plane {
  const S* src;
  const quant4x4_params* q4;
  const quant8x8_params* q8;
  S* pred16;
  luma_cand* cand;
};

// One intra n x n block at (bx, by) of plane pl coded from pred (n a row): levels to lc, the
// reconstruction to the unfiltered plane, where the next blocks predict from it. Returns the
// non-zero levels.
template <class S>
int code_plane_block(const mb_samples<S>& s, const luma_plane<S>& p, int pl, luma_cand& lc, int n, int bx,
                     int by, const S* pred) {
  const avc_mb_context* c = s.c;
  // 4:4:4 chroma planes have luma's geometry, so luma's stride serves them.
  const int stride = c->pic->rec_stride[0];
  S* rec = mb_traits<S>::rec(*c->pic)[pl] + ptrdiff_t(c->mby * 16 + by) * stride + c->mbx * 16 + bx;
  return code_intra_block(s, lc, n, bx, by, p.src + by * 16 + bx, pred, rec, stride, *p.q4, *p.q8);
}

// Intra 16x16 luma: the mode of least distortion of its prediction (by dist) plus lambda x mode
// bits, from the unfiltered plane around the macroblock (neighbours fetched into nb_top and
// nb_left); its prediction to best (work a scratch block), the cost to *cost. Returns the mode, -1
// when none is allowed.
template <class S>
int intra16_mode(const mb_samples<S>& s, const typename mb_traits<S>::dist_t* dist, const S* src, S* nb_top,
                 S* nb_left, int64_t lambda, S* work, S* best, int64_t* cost) {
  S* top = nb_top + 8;
  S* left = nb_left + 8;
  bool at, al, atl, atr;
  fetch_luma(s.c, static_cast<const S*>(mb_traits<S>::rec(*s.c->pic)[0]), 0, 0, 16, top, left, at, al, atl,
             atr, s.mid());
  return choose_intra16_mode(s, dist, src, top, left, at, al, atl, lambda, work, best, cost);
}

// The intra 16x16 candidate's mode (intra16_mode, with the depth's distortion and lambda) and
// its prediction to d.plane[0].pred16; in 4:4:4 (D::planes444) Cb's and Cr's with the same mode
// from their own neighbours. The cost goes to *cost. False when there is none.
template <class D>
bool decide_intra16(avc_mb_context* c, D& d, luma_cand& lc, int64_t* cost) {
  using S = typename D::sample;
  using T = mb_traits<S>;
  *cost = no_cost;
  if (!T::intra16(c)) return false;
  const int m = intra16_mode(d.samples(), T::dist(c), d.plane[0].src, d.nb_top, d.nb_left, d.lambda(), d.pred,
                             d.plane[0].pred16, cost);
  if (m < 0) return false;
  lc.i16_mode = m;
  if constexpr (D::planes444)
    if (c->cfg->chroma_format == 3) {
      S* top = d.nb_top + 8;
      S* left = d.nb_left + 8;
      bool at, al, atl, atr;
      for (int pl = 1; pl < 3; ++pl) {
        fetch_luma(c, static_cast<const S*>(T::rec(*c->pic)[pl]), 0, 0, 16, top, left, at, al, atl, atr,
                   d.samples().mid());
        predict_intra(d.samples(), T::intra16(c), m, 16, d.plane[pl].pred16, top, left, at, al);
      }
    }
  return true;
}

// The intra 16x16 candidate from the decided predictions, coded into the unfiltered planes and
// kept (d.keep_intra): luma and, in 4:4:4, Cb and Cr alike, one AC pattern bit for all three.
template <class D>
void code_intra16(avc_mb_context* c, D& d, luma_cand& lc) {
  using S = typename D::sample;
  const int stride = c->pic->rec_stride[0];
  const ptrdiff_t at = ptrdiff_t(c->mby * 16) * stride + c->mbx * 16;
  auto code = [&](luma_cand& pc, int pl) {
    const luma_plane<S>& p = d.plane[pl];
    return code_intra16_plane(d.samples(), pc, p.src, p.pred16, mb_traits<S>::rec(*c->pic)[pl] + at, stride,
                              *p.q4);
  };
  lc.kind = mbk_i16x16;
  bool ac = code(lc, 0);
  if constexpr (D::planes444)
    if (c->cfg->chroma_format == 3)
      for (int pl = 1; pl < 3; ++pl) {
        luma_cand& pc = *d.plane[pl].cand;
        pc.kind = mbk_i16x16;
        pc.cbp = 0;
        ac |= code(pc, pl);
      }
  lc.cbp = ac ? 15 : 0;
  for (int i = 0; i < 16; ++i) lc.modes[i] = lc.pred_modes[i] = 2;
  d.keep_intra(lc);
}

// The chroma residual (4:2:0, 4:2:2) of prediction pred with the intra (row 0) or inter (row 1)
// tables, on planes of N samples: levels to dc and ac, reconstruction to rec. Returns the coded
// block pattern.
template <class S, class C, size_t N, size_t M>
int chroma_residual_planes(const mb_samples<S>& s, C (*coef)[M], const S (*src_c)[N], const S (*pred)[N],
                           S (*rec)[N], const quant4x4_params* q, int row, int rows, int16_t (*dc)[8],
                           int16_t (*ac)[8][16]) {
  C* const cf[2] = {coef[0], coef[1]};
  const S* const sp[2] = {src_c[0], src_c[1]};
  const S* const pp[2] = {pred[0], pred[1]};
  S* const rp[2] = {rec[0], rec[1]};
  int16_t* const dp[2] = {dc[0], dc[1]};
  int16_t(*const ap[2])[16] = {ac[0], ac[1]};
  return code_chroma_residual(s, cf, sp, pp, rp, q, row, rows, dp, ap);
}

// The intra chroma (4:2:0, 4:2:2): the mode by the distortion of both planes plus mode bits, from
// the unfiltered planes around the macroblock, then residual(prediction) codes the chosen mode's
// prediction (planes of N samples, as the depth's source). Returns the mode.
template <class S, size_t N, class Residual>
int code_intra_chroma(const avc_mb_context* c, const mb_samples<S>& s, const S (*src_c)[N], int64_t lambda,
                      Residual residual) {
  const int rows = c->crows, cs = c->pic->rec_stride[1];
  const ptrdiff_t at = ptrdiff_t(c->mby * rows) * cs + c->mbx * 8;
  const S* const* rec = mb_traits<S>::rec(*c->pic);
  const S* const base[2] = {rec[1] + at, rec[2] + at};
  const S* const src[2] = {src_c[0], src_c[1]};
  alignas(16) S pred[2][N];
  S* const best[2] = {pred[0], pred[1]};
  const int mode = choose_chroma_mode(s, base, cs, rows, src, lambda, best);
  residual(pred);
  return mode;
}

// Intra 4x4 or 8x8 luma: the mode of each block by distortion and mode bits, coded as it goes.
// False when the candidate gave up (D::gives_way).
template <class D>
bool intra_nxn(avc_mb_context* c, D& d, luma_cand& lc, int n) {
  using S = typename D::sample;
  const bool fast = c->fast_intra && c->best_inter_satd < no_cost;
  const int64_t limit = n == 4 ? (c->best_inter_satd + 4) / 8 : (c->best_inter_satd + 1) / 2;
  S* top = d.nb_top + 8;
  S* left = d.nb_left + 8;
  auto block = [&](int, int bx, int by, bool at, bool al, bool atl, int pm) {
    int mode_cost[9];
    int64_t best_cost = 0;
    int best = choose_nxn_mode(d.samples(), mb_traits<S>::dist(c), n, d.plane[0].src + by * 16 + bx, top,
                               left, at, al, atl, pm, d.lambda(), d.pred, d.pred_best, &best_cost, mode_cost);
    if constexpr (D::gives_way)
      if (fast && best_cost > limit) return false;
    int coded = -1;  // the block's coding when the mode choice has coded it already
    if constexpr (D::rd_block_modes)
      if (!c->fast_intra && !c->inter_slice)
        best = d.rd_block_mode(lc, n, bx, by, pm, best, mode_cost, top, left, at, al, &coded);
    set_block_modes(lc, n, bx, by, best, pm);
    const uint8_t bit = uint8_t(1 << ((by >> 3) * 2 + (bx >> 3)));
    if (coded >= 0 ? coded : code_plane_block(d.samples(), d.plane[0], 0, lc, n, bx, by, d.pred_best))
      lc.cbp |= bit;
    if constexpr (D::planes444)
      if (c->cfg->chroma_format == 3)
        // 4:4:4 Cb and Cr take the luma block's mode from their own neighbours.
        for (int pl = 1; pl < 3; ++pl) {
          bool pat, pal, patl;
          intra_neighbours(d.samples(), static_cast<const S*>(mb_traits<S>::rec(*c->pic)[pl]), n, bx, by, top,
                           left, pat, pal, patl);
          predict_intra(d.samples(), mb_traits<S>::intra_nxn(c, n), best, n, d.pred_best, top, left, pat,
                        pal);
          if (code_plane_block(d.samples(), d.plane[pl], pl, *d.plane[pl].cand, n, bx, by, d.pred_best))
            lc.cbp |= bit;
        }
    return true;
  };
  if constexpr (D::planes444) d.begin_nxn();
  return intra_nxn_walk(d.samples(), lc, n, static_cast<const S*>(mb_traits<S>::rec(*c->pic)[0]), top, left,
                        block);
}

// The intra candidates (16x16, 8x8 and 4x4 as enabled) with the intra chroma, each judged.
template <class D>
void intra_candidates(avc_mb_context* c, D& d) {
  const uint32_t flags = c->candidate_flags;
  const int64_t inter = c->best_inter_satd;
  const bool fast = c->fast_intra && c->inter_slice && inter < no_cost;  // an inter candidate to beat
  int w16 = -1;
  int64_t cost16 = no_cost;
  bool have16 = false;
  if (flags & cand_i16) {
    w16 = work_index(c);
    have16 = decide_intra16(c, d, c->cand[w16], &cost16);
    // A 16x16 prediction half as dear again as the inter search's ends the intra decision before
    // anything is coded: intra hardly ever wins there.
    if constexpr (D::gives_way)
      if (fast && c->best >= 0 && 3 * inter < 2 * cost16) return;
  }
  d.intra_chroma();
  if (have16) {
    int r = 1;
    // With fast decisions a 16x16 prediction twice as dear as the inter search's is not offered.
    if (!(fast && 2 * inter < cost16)) {
      code_intra16(c, d, c->cand[w16]);
      r = d.compare(w16, mbk_i16x16, 24);
    }
    // A clearly worse 16x16 between inter neighbours ends the intra decision.
    if constexpr (D::gives_way)
      if (c->fast_intra && c->inter_slice && r == 0 && c->mb_a && c->mb_b &&
          (c->mb_a->mb_kind & mbk_any_inter) && (c->mb_b->mb_kind & mbk_any_inter))
        return;
  }
  for (const int n : {8, 4}) {
    if (!(flags & (n == 8 ? cand_i8 : cand_i4)) || (n == 8 && !intra8x8_ok(c))) continue;
    // With fast decisions an inter candidate without luma residual is not challenged.
    if (c->fast_intra && c->best >= 0 && c->best_bits != no_cost && c->cand[c->best].cbp == 0) continue;
    const int w = work_index(c);
    luma_cand& lc = c->cand[w];
    if (!intra_nxn(c, d, lc, n)) continue;
    d.keep_intra(lc);
    d.compare(w, lc.kind, 32);
  }
}

// Judges record `work` with code `kind` by 16 x SSD + lambda x bits (exact bits with full
// rate-distortion optimisation, else estimated from the levels); 1 when it became the best or
// div x cost / 32 is below the best cost. The depth measures the distortion at the 8-bit scale,
// its luma weighed for film grain as the depth weighs it (d.luma_dist), and keeps what the best
// record leaves beside it (d.judged).
template <class D>
int rd_judge(avc_mb_context* c, D& d, int work, uint32_t kind, int div) {
  luma_cand& lc = c->cand[work];
  lc.kind = kind;
  const int64_t dl = d.luma_dist(lc, kind);
  const int64_t dist = d.scaled(dl + d.chroma_dist(lc));
  lc.dist_luma = dl;
  if (rd_hopeless(c, dist)) return 0;
  int64_t bits;
  if (c->rdo_full) {
    bits = d.exact_bits(lc);
  } else {
    const int64_t bc = d.chroma_bits(lc, (kind & mbk_intra) != 0);
    lc.bits_luma = luma_estimate_bits(c, lc, 16 * dist + c->lambda * bc);
    bits = std::max<int64_t>(bc + lc.bits_luma, 1);
  }
  const int r = rd_take(c, work, dist, bits, div);
  d.judged(work);
  return r;
}

// Skip when nothing is coded and the motion is what a decoder infers for a skipped macroblock.
inline uint32_t inter_kind(const avc_mb_context* c, const luma_cand& lc, int chroma_cbp, bool skip_flag) {
  if (skip_flag) {
    if ((lc.cbp | chroma_cbp) == 0 && !c->no_skip) return mbk_skip;
    return c->b_slice ? mbk_direct : mbk_inter;
  }
  return lc.im.partition_kind == 3 ? mbk_inter8x8 : mbk_inter;
}

// Codes the inter candidate of motion im and judges it: with the 8x8 and the 4x4 transform,
// without luma residual and, for skip or direct, without any residual, since at coarse quantisers
// chroma levels survive where the luma's vanish. The depth has coded the motion's chroma.
template <class D>
void inter_candidate(avc_mb_context* c, D& d, const inter_motion& im, bool skip_flag) {
  const int64_t skip_thresh = c->skip_thresh;
  const int64_t entry_cost = c->best < 0 ? INT64_MAX : c->best_cost;  // a winner below it is this motion's
  const bool t8 = c->cfg->transform_8x8;
  int levels8 = 0;  // the levels the 8x8 coding left, as the depth counts them
  if (t8 && skip_thresh < c->best_cost) {
    const int w = work_index(c);
    luma_cand& lc = d.code_inter(w, im, true, &levels8);
    d.compare(w, inter_kind(c, lc, d.chroma_cbp(lc), skip_flag) | (lc.cbp ? mbk_t8x8 : 0u), 16);
  }
  if (!(c->fast_inter && t8 && levels8 < D::levels_for_4x4) && skip_thresh < c->best_cost) {
    const int w = work_index(c);
    luma_cand& lc = d.code_inter(w, im, false, nullptr);
    d.compare(w, inter_kind(c, lc, d.chroma_cbp(lc), skip_flag), 16);
  }
  if (c->best < 0 || c->cand[c->best].cbp != 0) {
    // The same prediction without luma residual.
    const int w = work_index(c);
    luma_cand& lc = d.without_luma_residual(w, im);
    d.compare(w, inter_kind(c, lc, d.chroma_cbp(lc), skip_flag), 32);
  }
  if constexpr (D::chroma_variants) d.judge_chroma_variants(skip_flag, entry_cost);
  if (skip_flag && d.motion_chroma_cbp() != 0) {
    // The skip itself: no residual in luma or chroma.
    const int w = work_index(c);
    luma_cand& lc = d.without_residual(w, im);
    d.compare(w, inter_kind(c, lc, 0, true), 32);
  }
}

// Adaptive intra refresh: the macroblock lies in the refresh band of a flagged picture.
inline bool forced_intra(const avc_mb_context* c) {
  const avc_mb_picture& p = *c->pic;
  return p.refresh && c->mby >= p.refresh_row && c->mby < p.refresh_row + p.refresh_rows;
}

// The macroblock's candidates decided and judged: in P and B slices the inter search, then the
// intra candidates where the depth finds them worth trying (d.intra_worthwhile); in I slices,
// refreshed macroblocks and where the search judged nothing, the intra candidates the depth
// judges (d.intra_judged); the depth's last resort when nothing was judged.
template <class D>
void decide_macroblock(avc_mb_context* c, D& d) {
  c->best = -1;
  c->best_cost = c->best_bits = c->best_dist = no_cost;
  c->best_inter_satd = no_cost;
  const bool forced = c->inter_slice && forced_intra(c);
  if (c->inter_slice) me_begin_macroblock(c);
  auto decide = [&] {
    if constexpr (D::fallback_slices)
      if (c->slice.fallback) return d.fallback_slice();
    if (forced) {
      // Refreshed macroblocks skip the inter search and the test whether intra is worth trying.
      c->cur->mb_cost_estimate = int32_t(no_cost >> (2 * c->use_satd));
    } else if (c->inter_slice) {
      d.inter_search();
      if (c->best >= 0 && d.intra_worthwhile()) intra_candidates(c, d);
    }
    if (c->best < 0 && d.intra_judged()) intra_candidates(c, d);
  };
  decide();
  if (c->best < 0) d.last_resort();
  d.restore_chosen();
}

// The bits of candidate lc as the entropy coder would write them from the row's view of its
// state, with its chroma where the depth keeps it (k.chroma_of, k.put_chroma).
template <class K>
int64_t candidate_bits(avc_mb_context* c, const K& k, const luma_cand& lc) {
  avc_mb_info& info = c->scratch_info;
  info = *c->cur;
  fill_info(c, lc, k.chroma_of(lc), &info);
  int16_t* out = c->scratch_coeff;
  put_luma_coefficients(&info, lc, &out);
  k.put_chroma(&info, lc, &out);
  return rd_count_bits(c);
}

// The decided macroblock (its reconstruction back in the unfiltered planes) to the frame store,
// its record filled and its levels appended at *out; the row's view of the entropy state moves on
// by it. Its chroma is where the depth keeps it (d.chroma_of, d.crec_of, d.put_chroma).
template <class D>
void finish_macroblock(avc_mb_context* c, D& d, int16_t** out) {
  using S = typename D::sample;
  const luma_cand& lc = c->cand[c->best];
  const S* const crec[2] = {d.crec_of(lc, 0), d.crec_of(lc, 1)};
  store_macroblock(*c->pic, c->mbx, c->mby, c->cfg->chroma_format, crec);
  fill_info(c, lc, d.chroma_of(lc), c->cur);
  row_view_commit(c);
  const int16_t* levels = *out;
  put_luma_coefficients(c->cur, lc, out);
  d.put_chroma(c->cur, lc, out);
  row_view_levels(c, levels);
}

}  // namespace avc
