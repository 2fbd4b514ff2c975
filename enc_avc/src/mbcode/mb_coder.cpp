// Macroblock coding: preparation, intra mode decision, block pipelines on the quantisation
// tables of the encoder, reconstruction store, result commit and the coefficient stream.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "avc_control/quant.h"
#include "avc_kernels/kernels.h"
#include "avc_mb/init.h"
#include "avc_mb/transform.h"
#include "avc_mbcode/cavlc.h"
#include "avc_mbcode/mb.h"
#include "mb_coder_tmpl.h"
#include "mb_internal.h"
#include "mb_pipeline.h"

namespace avc {

const uint8_t chroma_qp_table[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                     18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                                     34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

void mb_settle_qp(avc_mb_info* mb, bool delta, int prev_qp, const avc_mb_config* config) {
  auto set = [](uint8_t& field, int v) {
    if (field != v) field = uint8_t(v);
  };
  if (delta) {
    set(mb->qp, mb->coded_qp);
  } else {
    set(mb->qp, prev_qp);
    set(mb->qp_cb, chroma_qp_table[std::clamp(prev_qp + config->cb_offset, 0, 51)]);
    set(mb->qp_cr, chroma_qp_table[std::clamp(prev_qp + config->cr_offset, 0, 51)]);
  }
}

void quant_set_build(avc_quant_set* s, const avc_quant_tables* t) {
  for (int g = 0; g < 6; ++g)
    for (int r = 0; r < 6; ++r)
      for (int p = 0; p < 16; ++p) {
        const int x = p & 3, y = p >> 2;
        // The forward multiplier is the encoder's own choice; weights below 4 would not fit.
        const uint16_t m = uint16_t(std::min<int32_t>(t->fwd4x4[g][r][p], 65535));
        const int16_t d = int16_t(std::min<int32_t>(t->deq4x4[g][r][p], 32767));
        s->mult4[g][r][x + 8 * y] = s->mult4[g][r][x + 4 + 8 * y] = m;
        s->deq4[g][r][x + 8 * y] = s->deq4[g][r][x + 4 + 8 * y] = d;
      }
  for (int g = 0; g < 2; ++g)
    for (int r = 0; r < 6; ++r)
      for (int p = 0; p < 64; ++p) {
        s->mult8[g][r][p] = uint16_t(std::min<int32_t>(t->fwd8x8[g][r][p], 65535));
        s->deq8[g][r][p] = int16_t(std::min<int32_t>(t->deq8x8[g][r][p], 32767));
      }
  std::memcpy(s->round4, t->round4x4, sizeof s->round4);
  std::memcpy(s->round8, t->round8x8, sizeof s->round8);
}

namespace {

// round(2^(k / 6)) and trunc(sqrt(2.5 x 2^floor(k / 4) + 0.5)) for k = QP - 12.
constexpr int32_t satd_lambda_table[40] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                           5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23,
                                           25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

}  // namespace

namespace {

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }

// The 8-bit instantiation of the block pipelines.
mb_samples<uint8_t> samples8(avc_mb_context* c) { return {c, *c->tk, c->coef, 8}; }

// ---- luma pipelines ----

uint8_t* rec_block(avc_mb_context* c, int bx, int by) {
  return c->pic->rec[0] + ptrdiff_t(c->mby * 16 + by) * c->pic->rec_stride[0] + c->mbx * 16 + bx;
}

// Luma as the shared steps code it: the 8-bit path codes no other plane like luma.
luma_plane<uint8_t> luma8(avc_mb_context* c) {
  return {c->src_y, &c->q_luma, &c->q_luma8, c->pred_best, nullptr};
}

// Without fast intra decisions in I slices, the predictions of least distortion and mode bits
// that are coded in full, the block's mode then chosen by 16 x SSD + lambda x bits (in P and B
// slices, where intra rarely wins, it would cost a quarter more time for a third of a percent).
constexpr int rd_block_modes = 3;

// The block's mode among the rd_block_modes cheapest predictions (mode_cost: distortion and mode
// bits, INT32_MAX for modes not allowed) by 16 x SSD of the coded block + lambda x its bits (levels
// from the level table): the prediction cost alone misjudges the residual's bits. The winner's
// levels, reconstruction and block bits are left as its coding left them, and *coded is what that
// coding returned; with fewer than two predictions nothing is coded and *coded stays -1.
int rd_block_mode(avc_mb_context* c, luma_cand& lc, int n, int bx, int by, int pm, int best,
                  const int* mode_cost, const uint8_t* top, const uint8_t* left, bool at, bool al,
                  int* coded) {
  const intra_nxn_kernels_t* kt = n == 4 ? c->pk->intra4x4_kernels : c->pk->intra8x8_kernels;
  int order[9], count = 0;
  for (int m = 0; m < 9; ++m)
    if (mode_cost[m] != INT32_MAX) order[count++] = m;
  // Ties keep the lower mode, as the prediction-cost choice does.
  std::stable_sort(order, order + count, [&](int a, int b) { return mode_cost[a] < mode_cost[b]; });
  count = std::min(count, rd_block_modes);
  if (count < 2) return best;
  const int stride = c->pic->rec_stride[0];
  uint8_t* rec = rec_block(c, bx, by);
  int16_t* lv = n == 4 ? lc.levels[(by / 4) * 4 + bx / 4] : lc.levels8[(by >> 3) * 2 + (bx >> 3)];
  const int levels = n * n;
  const uint32_t mask0 = lc.block_mask;
  int64_t best_rd = INT64_MAX;
  int pick = best, pick_coded = 0, last = -1;
  uint32_t pick_mask = mask0;
  alignas(16) int16_t keep_levels[64];
  alignas(16) uint8_t keep_rec[64];
  for (int i = 0; i < count; ++i) {
    const int m = order[i];
    predict_intra(samples8(c), kt, m, n, c->pred, top, left, at, al);
    lc.block_mask = mask0;  // code8x8 sets the block's bits
    const int r = code_plane_block(samples8(c), luma8(c), 0, lc, n, bx, by, c->pred);
    // Half bits: the mode (1 bit predicted, 4 otherwise) and the levels.
    int64_t half = m == pm ? 2 : 8;
    for (int k = 0; k < levels; k += 16) half += 2 + levels_half_bits(lv + k, 0, 16);
    const int64_t rd =
        32 * ssd_block(c->src_y + by * 16 + bx, 16, rec, stride, n, n) + int64_t(c->lambda) * half;
    if (rd < best_rd) {
      best_rd = rd;
      pick = m;
      pick_coded = r;
      pick_mask = lc.block_mask;
      last = i;
      if (i + 1 < count) {
        std::memcpy(keep_levels, lv, sizeof(int16_t) * size_t(levels));
        for (int y = 0; y < n; ++y) std::memcpy(keep_rec + n * y, rec + ptrdiff_t(y) * stride, size_t(n));
      }
    }
  }
  if (last != count - 1) {  // a later mode's coding stands in the block: put the winner's back
    std::memcpy(lv, keep_levels, sizeof(int16_t) * size_t(levels));
    for (int y = 0; y < n; ++y) std::memcpy(rec + ptrdiff_t(y) * stride, keep_rec + n * y, size_t(n));
  }
  lc.block_mask = pick_mask;
  *coded = pick_coded;
  return pick;
}

// ---- chroma ----

void code_chroma(avc_mb_context* c) {
  c->chroma.mode =
      code_intra_chroma(c, samples8(c), c->src_c, c->lambda_satd,
                        [c](uint8_t(*pred)[chroma_mb_max]) { chroma_residual(c, c->chroma, pred, 0); });
}

}  // namespace

// Chroma residual of a prediction with the intra (row 0) or inter (row 1) tables.
void chroma_residual(avc_mb_context* c, chroma_cand& ch, uint8_t (*best_pred)[chroma_mb_max], int row) {
  ch.cbp = chroma_residual_planes(samples8(c), c->coef_c, c->src_c, best_pred, ch.rec, c->q_chroma, row,
                                  c->crows, ch.dc, ch.ac);
}

void chroma_drop_ac(avc_mb_context* c, chroma_cand& ch, const uint8_t (*pred)[chroma_mb_max], int row) {
  bool any_dc = false;
  const int rows = c->crows, nb = rows / 2;
  for (int pl = 0; pl < 2; ++pl) {
    const int16_t* L = ch.dc[pl];
    int64_t dq[8];  // within 16 bits: chroma_residual made sure of it
    chroma_dc_dequantise(c->q_chroma[pl], row, rows, L, dq);
    // A block of its DC alone reconstructs as its prediction plus one value. Beyond +-256 every
    // sample clips alike, so a row of 8 samples is one vector of 16-bit lanes (this runs for
    // most coded inter candidates).
    using row16 = int16_t __attribute__((vector_size(16)));
    using row8 = uint8_t __attribute__((vector_size(8)));
    int16_t v[8];
    for (int b = 0; b < nb; ++b) {
      std::memset(ch.ac[pl][b], 0, sizeof ch.ac[pl][b]);
      v[b] = int16_t(clip3(-256, 256, int(dq[b] + 32) >> 6));
      any_dc |= L[b] != 0;
    }
    const row16 lo = {}, hi = lo + 255;
    for (int y = 0; y < rows; ++y) {
      const int16_t a = v[2 * (y >> 2)], b = v[2 * (y >> 2) + 1];
      const row16 add = {a, a, a, a, b, b, b, b};
      row8 p;
      std::memcpy(&p, pred[pl] + 8 * y, sizeof p);
      row16 s = __builtin_convertvector(p, row16) + add;
      s = s < lo ? lo : s;
      s = s > hi ? hi : s;
      const row8 r = __builtin_convertvector(s, row8);
      std::memcpy(ch.rec[pl] + 8 * y, &r, sizeof r);
    }
  }
  ch.cbp = any_dc ? 1 : 0;
}

int code_inter_luma(avc_mb_context* c, luma_cand& lc, const uint8_t* pred, bool t8) {
  return code_inter_residual(samples8(c), lc, c->src_y, pred, lc.rec, c->q_luma, c->q_luma8, t8);
}

namespace {

// ---- candidate bookkeeping ----

uint8_t* mb_rec_luma(avc_mb_context* c) {
  return c->pic->rec[0] + ptrdiff_t(c->mby * 16) * c->pic->rec_stride[0] + c->mbx * 16;
}
void save_rec(avc_mb_context* c, luma_cand& lc) {
  const uint8_t* r = mb_rec_luma(c);
  copy_block(r, c->pic->rec_stride[0], lc.rec, 16, 16, 16);
}
void load_rec(avc_mb_context* c, const luma_cand& lc) {
  uint8_t* r = mb_rec_luma(c);
  copy_block(lc.rec, 16, r, c->pic->rec_stride[0], 16, 16);
}

}  // namespace

avc_mb_context* mb_context_create(const avc_mb_config* config) {
  auto* c = new (std::nothrow) avc_mb_context();
  if (!c) return nullptr;
  c->cfg = config;
  c->pk = &config->kernels->pixel;
  c->tk = config->kernels->transform.transform_kernels8;
  c->qp = -1;
  bs_create(&c->scratch, 16384);
  c->crows = config->chroma_format >= 2 ? 16 : 8;
  // 8-bit 4:2:0 and 4:2:2 pictures take the 8-bit path.
  const bool path8 = config->bit_depth == 8 && (config->chroma_format == 1 || config->chroma_format == 2);
  if (!path8 && !(c->deep = deep_buffers_create())) {
    mb_context_free(c);
    return nullptr;
  }
  return c;
}

void mb_context_free(avc_mb_context* c) {
  if (!c) return;
  bs_free(&c->scratch);
  deep_buffers_free(c->deep);
  delete c;
}

void mb_context_start_slice(avc_mb_context* c, const avc_mb_slice* s) {
  const avc_mb_config& cfg = *c->cfg;
  c->slice = *s;
  c->pic = s->pic;
  c->inter_slice = s->slice_type != 2;
  c->b_slice = s->slice_type == 1;
  c->field = (s->pic->flags & (mb_pic_top | mb_pic_bottom)) != 0;
  c->num_ref[0] = c->inter_slice ? std::min(s->ref_count, s->pic->ref_count[0]) : 0;
  c->num_ref[1] = c->b_slice ? std::min(s->ref_count_l1, s->pic->ref_count[1]) : 0;
  c->candidate_flags = c->inter_slice ? cfg.cand_inter : cfg.cand_intra;
  // Without an enabled intra size (and in inter slices without references) 16x16 serves.
  const bool no_refs = c->inter_slice && (c->num_ref[0] <= 0 || (c->b_slice && c->num_ref[1] <= 0));
  if (no_refs) c->inter_slice = c->b_slice = 0;
  if (!(c->candidate_flags & (cand_i16 | cand_i8 | cand_i4)) && (!c->inter_slice || no_refs))
    c->candidate_flags |= cand_i16;
  if (!cfg.transform_8x8) c->candidate_flags &= ~uint32_t(cand_i8);
  const int ref = s->pic->ref_pic;
  auto fast = [&](int v) { return v == 2 ? !ref : v != 0; };
  c->use_satd = cfg.hadamard == 2 ? !ref : cfg.hadamard != 0;
  c->use_satd_chroma = c->use_satd;  // 4:2:0: chroma is present
  c->fast_intra = fast(cfg.fast_intra);
  c->fast_inter = fast(cfg.fast_inter);
  c->fast_subblock = fast(cfg.fast_sbme);
  c->fast_multiref = fast(cfg.fast_mrme);
  c->subpel_mode = cfg.subpel_mode;
  c->subblock_mode = cfg.subblock_mode;
  c->rdo_full = cfg.rdo_mode == 3 || (cfg.rdo_mode == 2 && ref);
  // 4:4:4 Cb and Cr have no level-table estimate of their own: their bits are always counted.
  if (c->deep && cfg.chroma_format == 3) c->rdo_full = 1;
  c->dist = c->use_satd ? c->pk->satd_kernels : c->pk->sad_kernels;
  c->level_limit = cfg.long_escape ? 16383 : 2063;
  c->qp = -1;
  mb_start_row(c, nullptr);
}

namespace {

void keep_row_view(avc_mb_context* c) {
  c->snap_skip_run = c->est_skip_run;
  c->snap_prev_qp = c->est_prev_qp;
  if (c->cfg->cabac && c->rdo_full) c->snap_cabac = c->est_cabac;
}

}  // namespace

void mb_start_row(avc_mb_context* c, const avc_mb_context* above) {
  const bool cabac = c->cfg->cabac && c->rdo_full;
  if (above) {
    c->est_skip_run = above->snap_skip_run;
    c->est_prev_qp = above->snap_prev_qp;
    if (cabac) c->est_cabac = above->snap_cabac;
  } else {
    c->est_skip_run = 0;
    c->est_prev_qp = -1;
    if (cabac) {
      const avc_mb_slice& s = c->slice;
      slice_entropy_begin(&c->est_cabac, s.slice_type, s.slice_qp, c->cfg);
      c->est_cabac.ref_count = s.ref_count;
      c->est_cabac.ref_count_l1 = s.ref_count_l1;
    }
  }
  keep_row_view(c);
}

void mb_set_qp(avc_mb_context* c, int qp) {
  qp = clip3(0, 51, qp);
  if (qp == c->qp) return;
  c->qp = qp;
  const avc_mb_config& cfg = *c->cfg;
  const int k = std::max(qp - 12, 0);
  c->lambda_me = motion_lambda_table[k];
  const int T = c->use_satd ? satd_lambda_table[k] : c->lambda_me;
  c->lambda_satd = T << c->use_satd;
  auto halve = [&](int v) { return c->fast_subblock ? (v * 170) >> 8 : v >> 1; };
  c->me_thresh[0] = 64 * c->lambda_me;
  c->me_thresh[1] = halve(c->me_thresh[0]);
  c->me_thresh[2] = halve(c->me_thresh[1]);
  c->sub_thresh[0] = std::min(64 * T, 200);
  c->sub_thresh[1] = halve(c->sub_thresh[0]);
  c->sub_thresh[2] = halve(c->sub_thresh[1]);
  int lambda = cfg.lambda[qp];
  if ((c->slice.slice_type == 2 && cfg.max_intra_period != 1) ||
      (c->slice.slice_type == 0 && cfg.b_frames > 0))
    lambda = 2 * lambda / 3;
  c->lambda = std::max(lambda, 1);
  c->skip_thresh = 6 * c->lambda;
  // The 8-bit path's DC rows stop at QP 51's step; the deep path's QP' passes 51 and they follow it.
  quant_records_set(c, 0, true, c->q_luma, c->q_luma8, c->q_chroma, nullptr);
}

void quant_records_set(avc_mb_context* c, int off, bool dc_cap, quant4x4_params& luma, quant8x8_params& luma8,
                       quant4x4_params (&chroma)[2], quant8x8_params* chroma8) {
  const avc_mb_config& cfg = *c->cfg;
  const avc_quant_set& qs = *cfg.quant;
  const int inter = c->slice.slice_type != 2, b = c->slice.slice_type == 1;
  auto setup4 = [&](quant4x4_params& q, int comp, int qpp) {
    const int r = qpp % 6, s = qpp / 6, qd = dc_cap ? std::min(qpp + 3, 51) : qpp + 3;
    q = quant4x4_params{};
    q.qp_div6 = s;
    for (int row = 0; row < 2; ++row) {
      q.mult[row] = qs.mult4[3 * row + comp][r];
      q.dequant[row] = qs.deq4[3 * row + comp][r];
      q.rounding[row] = qs.round4[comp][row ? (b ? 3 : 2) : inter][s];
      q.mult_dc[row] = qs.mult4[3 * row + comp][qd % 6];
      q.dequant_dc[row] = qs.deq4[3 * row + comp][qd % 6];
      q.rounding_dc[row] = qs.round4[comp][row ? (b ? 3 : 2) : inter][qd / 6];
    }
    q.qp_div6_dc = qd / 6;
    q.field_scan = c->field;
  };
  auto setup8 = [&](quant8x8_params& q, int qpp) {
    q = quant8x8_params{};
    q.qp_div6 = qpp / 6;
    q.field_scan = c->field;
    for (int row = 0; row < 2; ++row) {
      q.mult[row] = qs.mult8[row][qpp % 6];
      q.dequant[row] = qs.deq8[row][qpp % 6];
      q.rounding[row] = qs.round8[row ? (b ? 3 : 2) : inter][qpp / 6];
    }
  };
  setup4(luma, 0, c->qp + off);
  setup8(luma8, c->qp + off);
  const int offs[2] = {cfg.cb_offset, cfg.cr_offset};
  for (int pl = 0; pl < 2; ++pl) {
    // Below 0 (deep pictures only) the chroma QP is the luma's; the table starts at 0.
    const int qpi = std::clamp(c->qp + offs[pl], -off, 51);
    const int qpc = qpi < 0 ? qpi : chroma_qp_table[qpi];
    setup4(chroma[pl], 1 + pl, qpc + off);
    c->qp_c[pl] = std::max(qpc, 0);  // the record's chroma QP (read by deblocking only)
    // 4:4:4 8x8 blocks of Cb and Cr: luma's lists (the stream sends none of their own) at their QP.
    if (chroma8) setup8(chroma8[pl], qpc + off);
  }
}

namespace {

// A macroblock of a pair in a macroblock-adaptive frame with frame and field pairs (H.264
// 6.4.12.2): the view its samples come from, its position there, and its neighbours.
void prepare_pair_neighbours(avc_mb_context* c, int mb_addr) {
  const avc_mb_config& cfg = *c->cfg;
  const int W = cfg.mb_width;
  const int col = mb_addr % W, row = mb_addr / W, bot = row & 1, pr = row >> 1;
  const int field = c->pair_field;
  c->pic = field ? c->slice.field_views[bot] : c->slice.pic;
  c->field = field;
  c->q_luma.field_scan = c->q_luma8.field_scan = field;
  c->q_chroma[0].field_scan = c->q_chroma[1].field_scan = field;
  c->num_ref[0] = c->inter_slice ? std::min(c->slice.ref_count << field, c->pic->ref_count[0]) : 0;
  c->num_ref[1] = c->b_slice ? std::min(c->slice.ref_count_l1 << field, c->pic->ref_count[1]) : 0;
  c->mb_addr = mb_addr;
  c->mbx = col;
  c->mby = field ? pr : row;
  avc_mb_info* mbs = c->slice.pic->mbs;
  avc_mb_info* cur = &mbs[mb_addr];
  c->cur = cur;
  const int pair = pr * W + col, first = c->slice.first_pair;
  auto top_of = [&](int p) { return &mbs[2 * (p / W) * W + p % W]; };
  avc_mb_info* lp = col > 0 ? top_of(pair - 1) : nullptr;
  avc_mb_info* ap = pr > 0 ? top_of(pair - W) : nullptr;
  avc_mb_info* cp = pr > 0 && col < W - 1 ? top_of(pair - W + 1) : nullptr;
  avc_mb_info* dp = pr > 0 && col > 0 ? top_of(pair - W - 1) : nullptr;
  const bool in_a = lp && pair - 1 >= first, in_b = ap && pair - W >= first;
  const bool in_c = cp && pair - W + 1 >= first, in_d = dp && pair - W - 1 >= first;
  auto is_field = [](const avc_mb_info* m) { return (m->mb_kind & mbk_field) != 0; };
  cur->pair_left[0] = lp;
  cur->pair_left[1] = lp ? lp + W : nullptr;
  cur->pair_above[0] = ap;
  cur->pair_above[1] = ap ? ap + W : nullptr;
  cur->mbaff = uint8_t(mbaff_pairs_on | (bot ? mbaff_bottom_mb : 0) | (in_a ? mbaff_left_in : 0) |
                       (in_b ? mbaff_above_in : 0));
  // Above: the bottom macroblock of the pair above, its top field macroblock for a top field
  // macroblock, the pair's own top macroblock for a frame bottom one.
  const avc_mb_info* B = nullptr;
  bool b = false;
  if (!field && bot) {
    B = &mbs[mb_addr - W];
    b = true;
  } else if (in_b) {
    B = field && !bot && is_field(ap) ? ap : ap + W;
    b = true;
  }
  const avc_mb_info* C = nullptr;
  if (in_c && (field || !bot)) C = field && !bot && is_field(cp) ? cp : cp + W;
  const avc_mb_info* D = nullptr;
  c->d_row = 1;
  if (!field && bot) {
    if (in_a) {
      D = is_field(lp) ? lp + W : lp;
      c->d_row = is_field(lp) ? 0 : 1;
    }
  } else if (in_d) {
    D = field && !bot && is_field(dp) ? dp : dp + W;
  }
  uint32_t kind = uint32_t(c->slice.slice_number) << 24;
  if (in_a) kind |= mbk_avail_a;
  if (b) kind |= mbk_avail_b;
  if (C) kind |= mbk_avail_c;
  if (D) kind |= mbk_avail_d;
  if (field) kind |= mbk_field;
  cur->mb_addr = mb_addr;
  cur->mb_kind = kind | mbk_i16x16;
  int ym;
  const avc_mb_info* A = mb_left_row(cur, 0, 16, &ym);
  c->no_skip = c->slice.no_skip_first && mb_addr == c->slice.first_mb;
  // A skipped pair takes its inferred coding: a bottom macroblock after a skipped top one is coded
  // when the pair's coding differs from it.
  if (bot && field != c->pair_inferred && (mbs[mb_addr - W].mb_kind & mbk_skip)) c->no_skip = true;
  c->mb_a = A;
  c->mb_b = b ? B : nullptr;
  c->mb_c = C;
  c->mb_d = D;
  cur->nb_left = A;
  cur->nb_left_available = A != nullptr;
  cur->nb_top = B;
  cur->nb_top_available = b;
  // mb_skip_flag is read before the pair's mb_field_decoding_flag: its neighbours follow the
  // inferred coding (for a bottom macroblock only after a skipped top one).
  const int g = bot && !(mbs[mb_addr - W].mb_kind & mbk_skip) ? field : c->pair_inferred;
  cur->skip_nb[0] = in_a ? (bot && g == int(is_field(lp)) ? lp + W : lp) : nullptr;
  if (!g)
    cur->skip_nb[1] = bot ? &mbs[mb_addr - W] : in_b ? ap + W : nullptr;
  else
    cur->skip_nb[1] = in_b ? (!bot && is_field(ap) ? ap : ap + W) : nullptr;
  // Under constrained intra prediction inter neighbours lend no samples (H.264 8.3.1.2). The left
  // samples of a frame macroblock beside a field pair alternate between that pair's
  // macroblocks; those of a field macroblock beside a frame pair come from its top macroblock for
  // rows 0 to 7 and from its bottom one for rows 8 to 15 (H.264 6.4.12.2).
  auto usable = [&](const avc_mb_info* m) {
    return m && !(cfg.constrained_intra && (m->mb_kind & mbk_any_inter));
  };
  if (A && is_field(lp) != bool(field)) {
    const bool hi = usable(lp), lo = usable(lp + W);
    c->avail_a = field ? hi : hi && lo;
    c->avail_a_lo = field ? lo : hi && lo;
  } else {
    c->avail_a = c->avail_a_lo = usable(A);
  }
  c->avail_b = usable(c->mb_b);
  c->avail_c = usable(C);
  c->avail_d = usable(D);
  c->corner_hidden = false;
  cur->pos_x = int16_t(16 * c->mbx);
  cur->pos_y = int16_t(16 * c->mby);
  cur->pos_cx = int16_t(8 * c->mbx);
  cur->pos_cy = int16_t(c->crows * c->mby);
}

}  // namespace

void mb_set_pair_field(avc_mb_context* c, int top_addr, int field) {
  const int W = c->cfg->mb_width;
  const int col = top_addr % W, pair = (top_addr / W / 2) * W + col;
  const avc_mb_info* mbs = c->slice.pic->mbs;
  c->pair_field = field;
  if (col > 0 && pair - 1 >= c->slice.first_pair)
    c->pair_inferred = (mbs[top_addr - 1].mb_kind & mbk_field) ? 1 : 0;
  else if (pair >= W && pair - W >= c->slice.first_pair)
    c->pair_inferred = (mbs[top_addr - 2 * W].mb_kind & mbk_field) ? 1 : 0;
  else
    c->pair_inferred = 0;
}

namespace {

// A 4:2:2 field pair beside a frame pair of one intra and one inter macroblock would predict
// chroma DC from half a left column under constrained intra prediction; libavcodec builds those
// 4:2:2 predictions otherwise than H.264 8.3.4.3 does, so such pairs are coded as frames.
bool frame_only_pair(const avc_mb_context* c, int top_addr) {
  const avc_mb_config& cfg = *c->cfg;
  if (!cfg.constrained_intra || cfg.chroma_format != 2) return false;
  const int W = cfg.mb_width, col = top_addr % W, pair = (top_addr / W / 2) * W + col;
  if (col == 0 || pair - 1 < c->slice.first_pair) return false;
  const avc_mb_info* lp = &c->slice.pic->mbs[top_addr - 1];
  if (lp->mb_kind & mbk_field) return false;
  return bool(lp->mb_kind & mbk_any_inter) != bool(lp[W].mb_kind & mbk_any_inter);
}

}  // namespace

namespace {

// One macroblock of a trial decided with the fast settings; the top one's commit gives the
// bottom one its neighbour.
int64_t pair_decision_cost(avc_mb_context* c, int mb_addr, bool first, bool* plain) {
  mb_prepare(c, mb_addr);
  mb_decide_mode(c);
  if (first) mb_commit_result(c);
  *plain = c->cand[c->best].cbp == 0;
  return c->best_cost;
}

}  // namespace

int mb_pair_trial(avc_mb_context* c, int top_addr, int f, const pair_trial& t) {
  const int saved[9] = {c->fast_intra, c->fast_inter,      c->fast_subblock, c->fast_multiref, c->rdo_full,
                        c->use_satd,   c->use_satd_chroma, c->subpel_mode,   c->subblock_mode};
  const dist_kernels* dist = c->dist;
  const int skip_run = c->est_skip_run, prev_qp = c->est_prev_qp;
  const bool cabac_view = t.keep_cabac_view && c->cfg->cabac && c->rdo_full;
  avc_entropy_ctx cabac_before;
  if (cabac_view) cabac_before = c->est_cabac;
  c->fast_intra = c->fast_inter = c->fast_subblock = c->fast_multiref = 1;
  c->pair_trial = 1;
  c->subpel_mode = c->subblock_mode = 0;
  if (t.sad) {
    c->rdo_full = c->use_satd = c->use_satd_chroma = 0;
    c->dist = c->pk->sad_kernels;
  }
  const int W = c->cfg->mb_width;
  bool plain = false;
  auto run = [&](int field, int k) {
    mb_set_pair_field(c, top_addr, field);
    return t.cost(c, top_addr + k * W, k == 0, &plain);
  };
  // A macroblock that is cheap, or codes no luma residual, settles the pair without the other
  // coding's trial.
  auto cheap = [&](int64_t cost, int64_t limit) { return cost <= limit || plain; };
  int choice = f;
  int64_t cost = run(f, 0);
  if (!cheap(cost, 16 * int64_t(c->skip_thresh))) {
    cost += run(f, 1);
    if (!cheap(cost, 32 * int64_t(c->skip_thresh))) {
      int64_t other = run(1 - f, 0);
      if (other < cost) {
        other += run(1 - f, 1);
        if (other < cost) choice = 1 - f;
      }
    }
  }
  c->fast_intra = saved[0];
  c->fast_inter = saved[1];
  c->fast_subblock = saved[2];
  c->fast_multiref = saved[3];
  c->rdo_full = saved[4];
  c->use_satd = saved[5];
  c->use_satd_chroma = saved[6];
  c->subpel_mode = saved[7];
  c->subblock_mode = saved[8];
  c->pair_trial = 0;
  c->dist = dist;
  if (t.keep_entropy_view) {
    c->est_skip_run = skip_run;
    c->est_prev_qp = prev_qp;
  }
  if (cabac_view) c->est_cabac = cabac_before;
  mb_set_pair_field(c, top_addr, choice);
  return choice;
}

int mb_pair_choose(avc_mb_context* c, int top_addr) {
  if (frame_only_pair(c, top_addr)) {
    mb_set_pair_field(c, top_addr, 0);
    return 0;
  }
  const int f = mb_pair_prefers_field(c, top_addr);
  mb_set_pair_field(c, top_addr, f);
  if (c->fast_inter) return f;
  // The 16-bit path codes each macroblock in full; the 8-bit one decides with SAD and estimated
  // bits. Either way the trial's codings are undone in the row's view of the entropy state, so
  // the pair is coded from the state its left neighbour left.
  if (c->deep) return mb_pair_trial(c, top_addr, f, pair_trial{pair_coding_cost_16bit, false, true, true});
  return mb_pair_trial(c, top_addr, f, pair_trial{pair_decision_cost, true, true, false});
}

namespace {

// 1 when the pair's rows differ less from the next row of their own field than from the next
// row of the frame.
template <class S>
int rows_prefer_field(const S* s, int stride) {
  int64_t frame = 0, fields = 0;
  for (int y = 0; y < 31; ++y)
    for (int x = 0; x < 16; ++x) {
      const S* q = s + ptrdiff_t(y) * stride + x;
      frame += std::abs(int(q[0]) - int(q[stride]));
      if (y < 30) fields += std::abs(int(q[0]) - int(q[2 * stride]));
    }
  return fields < frame ? 1 : 0;
}

}  // namespace

int mb_pair_prefers_field(avc_mb_context* c, int top_addr) {
  const avc_mb_picture& p = *c->slice.pic;
  const int W = c->cfg->mb_width, S = p.src_stride[0];
  const ptrdiff_t at = ptrdiff_t(top_addr / W * 16) * S + (top_addr % W) * 16;
  return p.src16[0] ? rows_prefer_field(p.src16[0] + at, S) : rows_prefer_field(p.src[0] + at, S);
}

void prepare_neighbours(avc_mb_context* c, int mb_addr) {
  const avc_mb_config& cfg = *c->cfg;
  const int W = cfg.mb_width;
  if (c->slice.mbaff_pairs) {
    prepare_pair_neighbours(c, mb_addr);
    return;
  }
  c->mb_addr = mb_addr;
  c->mbx = mb_addr % W;
  c->mby = mb_addr / W;
  avc_mb_info* mbs = c->pic->mbs;
  avc_mb_info* cur = &mbs[mb_addr];
  c->cur = cur;
  const int first = c->slice.first_mb;
  // Neighbours in the same slice: the slice is a run of addresses from its first macroblock.
  const bool a = c->mbx > 0 && mb_addr - 1 >= first;
  const bool b = mb_addr - W >= first;
  const bool cc = c->mbx < W - 1 && mb_addr - W + 1 >= first && !(c->slice.pair_order && (c->mby & 1));
  const bool d = c->mbx > 0 && mb_addr - W - 1 >= first;
  uint32_t kind = uint32_t(c->slice.slice_number) << 24;
  if (a) kind |= mbk_avail_a;
  if (b) kind |= mbk_avail_b;
  if (cc) kind |= mbk_avail_c;
  if (d) kind |= mbk_avail_d;
  if (c->field) kind |= mbk_field;
  cur->mb_addr = mb_addr;
  cur->mb_kind = kind | mbk_i16x16;
  c->no_skip = c->slice.no_skip_first && mb_addr == first;
  c->mb_a = a ? &mbs[mb_addr - 1] : nullptr;
  c->mb_b = b ? &mbs[mb_addr - W] : nullptr;
  cur->nb_left = c->mb_a;
  cur->nb_left_available = a;
  cur->nb_top = c->mb_b;
  cur->nb_top_available = b;
  // Intra prediction may not use inter neighbours under constrained intra prediction.
  auto usable = [&](bool avail, int addr) {
    return avail && !(cfg.constrained_intra && (mbs[addr].mb_kind & mbk_any_inter));
  };
  c->avail_a = c->avail_a_lo = usable(a, mb_addr - 1);
  c->avail_b = usable(b, mb_addr - W);
  c->avail_c = usable(cc, mb_addr - W + 1);
  c->avail_d = usable(d, mb_addr - W - 1);
  c->corner_hidden = c->slice.hide_corner && c->avail_d;
  if (c->corner_hidden) c->avail_d = false;
  c->mb_c = cc ? &mbs[mb_addr - W + 1] : nullptr;
  c->mb_d = d ? &mbs[mb_addr - W - 1] : nullptr;
  c->d_row = 1;
  // The above-right record was just finished by another row's worker: its motion, which the
  // vector predictions read first, is fetched while the source is prepared.
  if (c->mb_c) {
    const char* motion = reinterpret_cast<const char*>(c->mb_c->motion);
    __builtin_prefetch(motion);
    __builtin_prefetch(motion + sizeof c->mb_c->motion - 1);
  }
  cur->mbaff = 0;
  cur->pos_x = int16_t(16 * c->mbx);
  cur->pos_y = int16_t(16 * c->mby);
  cur->pos_cx = int16_t(8 * c->mbx);
  cur->pos_cy = int16_t(c->crows * c->mby);
}

void mb_prepare(avc_mb_context* c, int mb_addr) {
  const avc_mb_config& cfg = *c->cfg;
  prepare_neighbours(c, mb_addr);
  uint8_t* const ch[2] = {c->src_c[0], c->src_c[1]};
  prepare_source(
      c, c->pic->src, c->src_y, ch, 2, 8, c->crows,
      [&](uint8_t* y) {
        if (cfg.black_level > 16) black_level_clamp_8bit(y, cfg.black_level);
      },
      [](uint8_t* block, int stride, int k) { dct_denoise_block_8bit(block, stride, k); });
}

namespace {

// Whether the intra candidates are worth coding after the inter search.
bool intra_search_worthwhile(avc_mb_context* c) {
  if (!(c->candidate_flags & 0xf00)) return false;
  if (!c->inter_slice || !c->fast_intra) return true;
  // The raw size of the macroblock: 256 luma and 2 x 64 chroma samples of 8 bits.
  if (c->best_bits > 2 * (128 * 8 + 128 * 8)) return true;
  if (c->best >= 0 && c->cand[c->best].cbp == 0 && c->cand[c->best].ch.cbp == 0 &&
      c->best_dist < (2 * 128 + 256) / 2)
    return false;
  const int64_t a = c->pk->block_activity_kernels->slot[0](c->src_y);
  return (a - 2048) * 32 < c->best_cost;
}

// The 8-bit path's buffers and steps for the shared decisions (mb_coder_tmpl.h): candidates keep
// their reconstruction and chroma in their own records.
struct depth8 : chroma8 {
  using sample = uint8_t;
  static constexpr bool gives_way = true, rd_block_modes = true, planes444 = false;
  static constexpr bool fallback_slices = true;
  uint8_t *nb_top, *nb_left;
  uint8_t *pred, *pred_best;
  luma_plane<uint8_t> plane[1];
  explicit depth8(avc_mb_context* ctx)
      : chroma8{ctx},
        nb_top(ctx->nb_top),
        nb_left(ctx->nb_left),
        pred(ctx->pred),
        pred_best(ctx->pred_best),
        plane{luma8(ctx)} {}
  mb_samples<uint8_t> samples() const { return samples8(c); }
  int64_t lambda() const { return c->lambda_satd; }
  int rd_block_mode(luma_cand& lc, int n, int bx, int by, int pm, int best, const int* mode_cost,
                    const uint8_t* top, const uint8_t* left, bool at, bool al, int* coded) {
    return avc::rd_block_mode(c, lc, n, bx, by, pm, best, mode_cost, top, left, at, al, coded);
  }
  void intra_chroma() { code_chroma(c); }
  // Candidates keep their reconstruction and chroma in their own records.
  void keep_intra(luma_cand& lc) {
    save_rec(c, lc);
    lc.ch = c->chroma;
  }
  int compare(int w, uint32_t kind, int div) { return rd_compare(c, w, kind, div); }
  void fallback_slice();
  void inter_search() { me_inter_search(c); }
  bool intra_worthwhile() { return intra_search_worthwhile(c); }
  bool intra_judged() { return true; }
  // No candidate could be judged (nothing enabled): intra 16x16 stands.
  void last_resort() {
    luma_cand& lc = c->cand[0];
    code_chroma(c);
    int64_t cost;
    decide_intra16(c, *this, lc, &cost);
    code_intra16(c, *this, lc);
    c->best = 0;
  }
  // The chosen record's reconstruction back to the unfiltered plane.
  void restore_chosen() { load_rec(c, c->cand[c->best]); }
};

// Last-resort inter macroblock: skipped, predicted with zero vectors from reference 0 of list 0
// (P) or of both lists (B). Within a slice coded this way that is the motion a decoder infers for
// every skipped macroblock (P_Skip and spatial direct both predict (0, 0) from such neighbours).
void fallback_inter(avc_mb_context* c) {
  const int w = work_index(c);
  luma_cand& lc = c->cand[w];
  inter_motion& im = lc.im;
  for (int l = 0; l < 2; ++l)
    for (int q = 0; q < 4; ++q) {
      im.m[l][q] = {0, 0, int8_t(l == 0 || c->b_slice ? 0 : -1), 0};
      im.pred[l][q][0] = im.pred[l][q][1] = 0;
    }
  im.partition_kind = 0;
  inter_pred_motion_luma(c, lc.rec, im.m, false, 0);
  alignas(16) uint8_t cpred[2][chroma_mb_max];
  inter_pred_motion_chroma(c, cpred, im.m, false, 0);
  chroma_cand& ch = lc.ch;
  std::memset(&ch, 0, sizeof ch);
  std::memcpy(ch.rec, cpred, sizeof ch.rec);
  // A macroblock that may not be skipped: the same motion as direct (B) or as 16x16 with zero
  // differences (P: no neighbour precedes the slice's first macroblock, so its predictor is 0).
  lc.kind = !c->no_skip ? mbk_skip : c->b_slice ? mbk_direct : mbk_inter;
  clear_luma_levels(lc);
  c->best = w;
  c->best_inter_satd = 0;
  c->cur->mb_cost_estimate = 0;
}

// Last-resort intra macroblock: the first enabled luma size, taken without comparison.
void fallback_intra(avc_mb_context* c) {
  const uint32_t flags = c->candidate_flags;
  if (!(flags & (cand_i16 | cand_i8 | cand_i4))) return;  // the driver's 16x16 stands in
  code_chroma(c);
  const int w = work_index(c);
  luma_cand& lc = c->cand[w];
  uint32_t kind = mbk_i16x16;
  depth8 d(c);
  if (flags & cand_i16) {
    int64_t cost;
    decide_intra16(c, d, lc, &cost);
    code_intra16(c, d, lc);
  } else {
    const int n = (flags & cand_i8) && intra8x8_ok(c) ? 8 : 4;
    intra_nxn(c, d, lc, n);  // no inter candidate, so it never gives up
    kind = n == 8 ? (mbk_i_nxn | mbk_t8x8) : mbk_i_nxn;
    d.keep_intra(lc);
  }
  rd_compare(c, w, kind, 32);  // the first candidate is always taken
}

void depth8::fallback_slice() {
  if (c->inter_slice)
    fallback_inter(c);
  else
    fallback_intra(c);
}

}  // namespace

void mb_decide_mode(avc_mb_context* c) {
  depth8 d(c);
  decide_macroblock(c, d);
}

namespace {

// Prediction direction of a quadrant: 0 list 0, 1 list 1, 2 both.
int direction(const inter_motion& im, int q) {
  if (im.m[0][q].ref_idx < 0) return 1;
  if (im.m[1][q].ref_idx < 0) return 0;
  return 2;
}

uint8_t type_code(int slice_type, const luma_cand& lc, int cbp) {
  const uint32_t k = lc.kind;
  if (k & mbk_intra) {
    const int base = slice_type == 2 ? 0 : slice_type == 0 ? 6 : 23;
    if (k & mbk_i16x16) return uint8_t(base + 1 + lc.i16_mode + 4 * (cbp >> 4) + ((cbp & 15) ? 12 : 0));
    return uint8_t(base);
  }
  if (k & (mbk_skip | mbk_direct)) return 0;
  const int kind = lc.im.partition_kind;
  if (slice_type == 0) return uint8_t(1 + kind);
  if (kind == 3) return 22;
  if (kind == 0) return uint8_t(1 + direction(lc.im, 0));
  static constexpr int B[9] = {0, 4, 8, 6, 2, 10, 12, 14, 16};
  return uint8_t(B[3 * direction(lc.im, 0) + direction(lc.im, 3)] + kind + 3);
}

}  // namespace

void fill_info(avc_mb_context* c, const luma_cand& lc, const chroma_cand& ch, avc_mb_info* mb) {
  mb->cbp = uint8_t(lc.cbp | (ch.cbp << 4));
  mb->mb_kind = (mb->mb_kind & ~0x27Fu) | lc.kind;
  const bool inter = (lc.kind & mbk_any_inter) != 0;
  mb->partition_kind = uint8_t(inter ? lc.im.partition_kind : 0);
  mb->mb_type_code = type_code(c->slice.slice_type, lc, mb->cbp);
  mb->intra_chroma_mode = uint8_t(inter ? 0 : ch.mode);
  for (int i = 0; i < 16; ++i) {
    mb->intra_modes[i][0] = uint8_t(lc.modes[i]);
    mb->intra_modes[i][1] = uint8_t(lc.pred_modes[i]);
  }
  std::memset(mb->mvd, 0, sizeof mb->mvd);
  if (inter) {
    for (int l = 0; l < 2; ++l)
      for (int q = 0; q < 4; ++q) {
        const avc_motion_entry& m = lc.im.m[l][q];
        mb->motion[l][q] = m;
        if (m.ref_idx >= 0 && (lc.kind & mbk_skip) == 0 && (lc.kind & mbk_direct) == 0) {
          mb->mvd[l][q][0] = int16_t(m.mvx - lc.im.pred[l][q][0]);
          mb->mvd[l][q][1] = int16_t(m.mvy - lc.im.pred[l][q][1]);
        }
      }
  } else {
    for (auto& l : mb->motion)
      for (auto& m : l) m = {0, 0, -1, 0};
  }
  mb->qp = uint8_t(c->qp);
  mb->coded_qp = int16_t(c->qp);
  mb->qp_cb = uint8_t(c->qp_c[0]);
  mb->qp_cr = uint8_t(c->qp_c[1]);
  mb->has_qp_delta = (lc.kind & mbk_i16x16) || mb->cbp;
  mb->deblock_flag = 0;
  mb->coded_luma = mb->coded_cb = mb->coded_cr = 0;
  std::memset(mb->total_coeff_luma, 0, sizeof mb->total_coeff_luma);
  std::memset(mb->total_coeff_chroma, 0, sizeof mb->total_coeff_chroma);
  std::memset(mb->total_coeff_dc, 0, sizeof mb->total_coeff_dc);
}

int put_block(const int16_t* lv, int from, int n, int16_t** out) {
  int last = -1, nz = 0;
  for (int k = from; k < n; ++k)
    if (lv[k]) {
      last = k;
      ++nz;
    }
  for (int k = from; k <= last; ++k) *(*out)++ = lv[k];
  return nz;
}

// The levels of a plane coded like luma in the order the writer visits them; the counts of its
// DC block and its 4x4 blocks (at 4x + y) and its coded bits.
void put_plane_levels(const luma_cand& lc, int cbp, uint8_t& dc_count, uint8_t* counts, uint32_t& coded,
                      int16_t** out) {
  const bool i16 = (lc.kind & mbk_i16x16) != 0;
  if (i16 && lc.dc_coded) {
    const int nz = put_block(lc.dc, 0, 16, out);
    dc_count = uint8_t(nz);
    if (nz) coded |= 1;
  }
  for (int q = 0; q < 4; ++q) {
    if (!(cbp & (1 << q))) continue;
    for (int i = 0; i < 4; ++i) {
      const int blk = 4 * q + i, x = blk_x[blk], y = blk_y[blk];
      if (!(lc.block_mask & (1u << (15 - (x + 4 * y))))) continue;
      const int nz = (lc.kind & mbk_t8x8) ? put_block(lc.levels8[q] + 16 * i, 0, 16, out)
                                          : put_block(lc.levels[x + 4 * y], i16 ? 1 : 0, 16, out);
      counts[4 * x + y] = uint8_t(nz);
      if (lc.kind & mbk_t8x8)
        coded |= 0x33u << (1 + (q & 1) * 2 + (q >> 1) * 8);
      else if (nz)
        coded |= 1u << (1 + x + 4 * y);
    }
  }
}

void put_luma_coefficients(avc_mb_info* mb, const luma_cand& lc, int16_t** out) {
  put_plane_levels(lc, mb->cbp, mb->total_coeff_dc[0], mb->total_coeff_luma, mb->coded_luma, out);
}

void put_chroma_levels(avc_mb_info* mb, const int16_t* const dc[2], const int16_t (*const ac[2])[16], int nb,
                       int16_t** out) {
  const int cbp_c = mb->cbp >> 4;
  if (cbp_c)
    for (int pl = 0; pl < 2; ++pl) {
      const int nz = put_block(dc[pl], 0, nb, out);
      mb->total_coeff_dc[1 + pl] = uint8_t(nz);
      if (nz) (pl ? mb->coded_cr : mb->coded_cb) |= 1;
    }
  if (cbp_c == 2)
    for (int pl = 0; pl < 2; ++pl)
      for (int b = 0; b < nb; ++b) {
        const int nz = put_block(ac[pl][b], 1, 16, out);
        mb->total_coeff_chroma[pl][4 * (b & 1) + (b >> 1)] = uint8_t(nz);
        if (nz) (pl ? mb->coded_cr : mb->coded_cb) |= 1u << (1 + b);
      }
}

void mb_commit_result(avc_mb_context* c) {
  const luma_cand& lc = c->cand[c->best];
  fill_info(c, lc, lc.ch, c->cur);
  row_view_commit(c);
}

// The row's own view of the entropy state for the exact counts of the next macroblocks.
void row_view_commit(avc_mb_context* c) {
  if (c->cur->mb_kind & mbk_skip) {
    ++c->est_skip_run;
  } else {
    c->est_skip_run = 0;
    if (c->cur->has_qp_delta) c->est_prev_qp = c->qp;
  }
}

void row_view_levels(avc_mb_context* c, const int16_t* levels) {
  if (c->cfg->cabac && c->rdo_full) {
    c->est_cabac.mb_written = c->mb_addr != c->slice.first_mb;
    cabac_estimate_mb(&c->est_cabac, c->cur, levels, c->cfg);
  }
  if (c->mbx == std::min(1, c->cfg->mb_width - 1)) keep_row_view(c);
}

void mb_advance_row_view(avc_mb_context* c, const int16_t* levels) {
  row_view_commit(c);
  row_view_levels(c, levels);
}

void avc_mb_encode_frame_8bit(avc_mb_context* c, int mb_addr, int16_t** coeff_out, int inline_deblock) {
  mb_prepare(c, mb_addr);
  depth8 d(c);
  decide_macroblock(c, d);
  finish_macroblock(c, d, coeff_out);
  if (inline_deblock) {
    const avc_mb_config& cfg = *c->cfg;
    const avc_mb_picture& p = *c->pic;
    deblock_mb_strength(c->cur, p.mbs, cfg.mb_width, c->slice.slice_type, c->slice.deblock_mode,
                        c->slice.first_mb, p.ref_id);
    if (c->cur->deblock_flag) {
      deblock_mb_luma_8bit(c->cur, &cfg, p.out[0], p.out_stride[0], c->slice.filter_offset_a,
                           c->slice.filter_offset_b);
      deblock_mb_chroma_8bit(c->cur, &cfg, p.out[1], p.out[2], p.out_stride[1], c->slice.filter_offset_a,
                             c->slice.filter_offset_b);
    }
  }
}

}  // namespace avc
