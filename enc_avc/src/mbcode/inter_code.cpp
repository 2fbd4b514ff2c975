// Rate-distortion comparison of coded candidates (cost = 16 x SSD + lambda x bits, the bits
// counted exactly as the entropy coder writes them) and the coding of an inter candidate:
// chroma, luma with the 8x8 and the 4x4 transform, and the same prediction without residual.
#include <algorithm>
#include <cstring>

#include "mb_internal.h"

namespace avc {

int64_t rd_candidate_bits(avc_mb_context* c, const luma_cand& lc) {
  avc_mb_info& info = c->scratch_info;
  info = *c->cur;
  fill_info(c, lc, lc.ch, &info);
  int16_t* out = c->scratch_coeff;
  put_coefficients(&info, lc, lc.ch, &out);
  avc_entropy_ctx e{};
  e.slice_type = c->slice.slice_type;
  e.transform_8x8 = c->cfg->transform_8x8;
  e.long_escape = c->cfg->long_escape;
  e.prev_qp = c->est_prev_qp < 0 ? c->qp : c->est_prev_qp;
  e.skip_run = c->est_skip_run;
  e.ref_count = c->slice.ref_count;
  e.ref_count_l1 = c->slice.ref_count_l1;
  return std::max(cavlc_estimate_mb(&c->scratch, &e, &info, c->scratch_coeff, c->cfg), 1);
}

int rd_compare(avc_mb_context* c, int work, uint32_t kind, int div) {
  luma_cand& lc = c->cand[work];
  lc.kind = kind;
  int64_t d = ssd_block(c->src_y, 16, lc.rec, 16, 16, 16);
  for (int pl = 0; pl < 2; ++pl) d += ssd_block(c->src_c[pl], 8, lc.ch.rec[pl], 8, 8, 8);
  // A candidate that cannot win even with almost no bits is not counted.
  if (c->best >= 0 && c->best_cost <= 16 * d + 6 * int64_t(c->lambda)) return 0;
  const int64_t bits = rd_candidate_bits(c, lc);
  const int64_t cost = 16 * d + int64_t(c->lambda) * bits;
  if (c->best < 0 || cost < c->best_cost) {
    c->best = work;
    c->best_cost = cost;
    c->best_bits = bits;
    c->best_dist = d;
    return 1;
  }
  return div * cost / 32 < c->best_cost ? 1 : 0;
}

namespace {

// Skip when nothing is coded and the motion is what a decoder infers for a skipped macroblock.
uint32_t inter_kind(const avc_mb_context* c, const luma_cand& lc, bool skip_flag) {
  if (skip_flag) {
    if ((lc.cbp | lc.ch.cbp) == 0) return mbk_skip;
    return c->b_slice ? mbk_direct : mbk_inter;
  }
  return lc.im.partition_kind == 3 ? mbk_inter8x8 : mbk_inter;
}

}  // namespace

void inter_candidate_code(avc_mb_context* c, const inter_motion& im, const uint8_t* pred, bool skip_flag) {
  // Chroma of the motion, coded once for the luma variants below.
  alignas(16) uint8_t cpred[2][64];
  inter_pred_motion_chroma(c, cpred, im.m, c->b_slice && skip_flag, im.partition_kind);
  chroma_cand ch;
  chroma_residual(c, ch, cpred, 1);
  ch.mode = 0;
  auto start = [&](int w) -> luma_cand& {
    luma_cand& lc = c->cand[w];
    lc.im = im;
    lc.ch = ch;
    return lc;
  };
  const int64_t skip_thresh = c->skip_thresh;
  if (c->cfg->transform_8x8 && skip_thresh < c->best_cost) {
    const int w = work_index(c);
    luma_cand& lc = start(w);
    code_inter_luma(c, lc, pred, true);
    rd_compare(c, w, inter_kind(c, lc, skip_flag) | (lc.cbp ? mbk_t8x8 : 0u), 16);
  }
  if (skip_thresh < c->best_cost) {
    const int w = work_index(c);
    luma_cand& lc = start(w);
    code_inter_luma(c, lc, pred, false);
    rd_compare(c, w, inter_kind(c, lc, skip_flag), 16);
  }
  if (c->best < 0 || c->cand[c->best].cbp != 0) {
    // The same prediction without luma residual.
    const int w = work_index(c);
    luma_cand& lc = start(w);
    lc.cbp = 0;
    lc.block_mask = 0;
    lc.dc_coded = 0;
    lc.i16_mode = 0;
    for (int i = 0; i < 16; ++i) lc.modes[i] = lc.pred_modes[i] = 2;
    std::memcpy(lc.rec, pred, 256);
    rd_compare(c, w, inter_kind(c, lc, skip_flag), 32);
  }
}

}  // namespace avc
