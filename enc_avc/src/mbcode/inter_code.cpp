// Rate-distortion comparison of coded candidates (cost = 16 x SSD + lambda x bits, the bits
// counted exactly as the CAVLC writer writes them, or the CABAC bin costs from the row's view of
// the context states) and the coding of an inter candidate:
// chroma, luma with the 8x8 and the 4x4 transform, the same prediction without luma residual and,
// for the skip or direct candidate, without any residual.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "mb_coder_tmpl.h"
#include "mb_internal.h"

namespace avc {

int64_t rd_candidate_bits(avc_mb_context* c, const luma_cand& lc) {
  return candidate_bits(c, chroma8{c}, lc);
}

int64_t rd_count_bits(avc_mb_context* c) {
  if (c->cfg->cabac) {
    // From the row's CABAC view; the states it leaves are dropped.
    avc_entropy_ctx& e = c->est_work;
    e = c->est_cabac;
    e.mb_written = c->mb_addr != c->slice.first_mb;
    // Field macroblocks of frames with frame and field pairs index fields.
    const int fields = c->slice.mbaff_pairs ? c->field : 0;
    e.ref_count = c->slice.ref_count << fields;
    e.ref_count_l1 = c->slice.ref_count_l1 << fields;
    return std::max(cabac_estimate_mb(&e, &c->scratch_info, c->scratch_coeff, c->cfg), 1);
  }
  avc_entropy_ctx e{};
  e.slice_type = c->slice.slice_type;
  e.transform_8x8 = c->cfg->transform_8x8;
  e.long_escape = c->cfg->long_escape;
  e.prev_qp = c->est_prev_qp < 0 ? c->qp : c->est_prev_qp;
  e.skip_run = c->est_skip_run;
  const int fields = c->slice.mbaff_pairs ? c->field : 0;
  e.ref_count = c->slice.ref_count << fields;
  e.ref_count_l1 = c->slice.ref_count_l1 << fields;
  return std::max(cavlc_estimate_mb(&c->scratch, &e, &c->scratch_info, c->scratch_coeff, c->cfg), 1);
}

namespace {

int eg_len(uint32_t k) {  // 2 floor(log2 k) + 1, 0 for k = 0
  return k == 0 ? 0 : 2 * (31 - __builtin_clz(k)) + 1;
}
// Bit i set where 16-bit lane i of w is not zero (the lanes' top bits gathered by one product).
inline uint32_t nonzero_lanes(uint64_t w) {
  constexpr uint64_t low15 = 0x7FFF7FFF7FFF7FFFull;
  const uint64_t top = (((w & low15) + low15) | w) & 0x8000800080008000ull;
  return uint32_t(((top >> 15) * 0x0001000200040008ull) >> 48);
}

}  // namespace

// A level v costs twice the length of its signed Exp-Golomb code plus one half bit, which is
// 4 floor(log2 |v|) + 7 for either sign; a zero before the last non-zero level costs 1. Visits
// only the non-zero levels: on noisy pictures this runs for every block of every candidate.
int levels_half_bits(const int16_t* lv, int from, int n) {
  static_assert(std::endian::native == std::endian::little, "lanes are read in memory order");
  uint32_t nz = 0;
  for (int k = 0; k < n; k += 4) {
    uint64_t w;
    std::memcpy(&w, lv + k, sizeof w);
    nz |= nonzero_lanes(w) << k;
  }
  nz &= ~0u << from;
  if (!nz) return 0;
  int e = 32 - __builtin_clz(nz) - from;  // last - from + 1
  do {
    const int k = __builtin_ctz(nz);
    nz &= nz - 1;
    e += 4 * (31 - __builtin_clz(uint32_t(std::abs(int(lv[k]))))) + 6;
  } while (nz);
  return e;
}

namespace {

// Chroma bits of a candidate from its levels (half bits, halved at the end).
int64_t chroma_estimate_bits(const avc_mb_context* c, const chroma_cand& ch, bool with_mode) {
  const int16_t* dc[2] = {ch.dc[0], ch.dc[1]};
  const int16_t(*ac[2])[16] = {ch.ac[0], ch.ac[1]};
  return chroma_levels_estimate_bits(ch.cbp, dc, ac, c->crows / 2, with_mode ? ch.mode : -1);
}

}  // namespace

int64_t chroma_levels_estimate_bits(int cbp, const int16_t* const dc[2], const int16_t (*const ac[2])[16],
                                    int blocks, int mode) {
  int e = 0;
  if (cbp) {
    for (int pl = 0; pl < 2; ++pl) e += 2 + levels_half_bits(dc[pl], 0, blocks);
    if (cbp == 2) {
      e += 2;
      for (int pl = 0; pl < 2; ++pl)
        for (int b = 0; b < blocks; ++b) e += 2 + levels_half_bits(ac[pl][b], 1, 16);
    }
  }
  if (mode >= 0) e += 4 * eg_len(uint32_t(mode + 1));
  return e >> 1;
}

// Luma-side bits of a candidate from a table of level costs, header first: once the header
// alone loses, the rest is not counted.
int64_t luma_estimate_bits(const avc_mb_context* c, const luma_cand& lc, int64_t partial) {
  const uint32_t kind = lc.kind;
  if (kind & mbk_skip) return 1;
  // With CABAC the header of a coded inter macroblock costs about 4 bits less than the table
  // says and a B_Direct_16x16 one about 3 bits more (its skip flag and type are rare beside the
  // skips around it); in B slices, where nearly every macroblock is skipped, the contexts make
  // each luma level about half as dear again as in the table. Without those corrections the
  // estimate takes direct macroblocks with residual where a skip does better and B pictures
  // spend a quarter more bits for the same quality.
  const bool cabac = c->cfg->cabac;
  int64_t e = 14;
  if (cabac && (kind & mbk_direct))
    e += 6;
  else if (cabac && (kind & mbk_inter))
    e -= 8;
  if (kind & mbk_i16x16) e = 4 + (lc.dc_coded ? levels_half_bits(lc.dc, 0, 16) : 0);
  const int b = c->b_slice;
  if (c->slice.slice_type == 2)
    e += 2 + ((kind & mbk_i16x16) ? 6 : 0);
  else
    e += ((kind & mbk_intra) ? 6 << b : 0) + ((kind & mbk_inter8x8) ? 12 << b : 2);
  if (kind & mbk_i_nxn) {
    if (kind & mbk_t8x8) {
      e += 8;
      for (int q = 0; q < 4; ++q) {
        const int i = (q >> 1) * 8 + (q & 1) * 2;
        e += 6 * (lc.modes[i] != lc.pred_modes[i]);
      }
    } else {
      e += 32;
      for (int i = 0; i < 16; ++i) e += 6 * (lc.modes[i] != lc.pred_modes[i]);
    }
  }
  if (kind & (mbk_inter | mbk_inter8x8)) {
    static constexpr int parts[4][4] = {{0}, {0, 2}, {0, 1}, {0, 1, 2, 3}};
    const int pk = lc.im.partition_kind;
    int64_t m = 0;
    for (int l = 0; l < 1 + b; ++l)
      for (int i = 0; i < part_count[pk]; ++i) {
        const int q = parts[pk][i];
        const avc_motion_entry& me = lc.im.m[l][q];
        if (me.ref_idx < 0) continue;
        m += mvd_se_bits(me.mvx - lc.im.pred[l][q][0]) + mvd_se_bits(me.mvy - lc.im.pred[l][q][1]) +
             2 * eg_len(uint32_t(me.ref_idx));
      }
    e += 2 * m;
  }
  if (c->best >= 0 && (e >> 1) * c->lambda + partial > c->best_cost) return e;
  const bool i16 = (kind & mbk_i16x16) != 0;
  int64_t r = 0;
  for (int q = 0; q < 4; ++q) {
    if (!(lc.cbp & (1 << q))) continue;
    for (int i = 0; i < 4; ++i) {
      const int blk = 4 * q + i, x = blk_x[blk], y = blk_y[blk];
      r += 2;
      if (!(lc.block_mask & (1u << (15 - (x + 4 * y))))) continue;
      if (kind & mbk_t8x8)
        r += levels_half_bits(lc.levels8[q] + 16 * i, 0, 16);
      else
        r += levels_half_bits(lc.levels[x + 4 * y], i16 ? 1 : 0, 16);
    }
  }
  if (cabac && b && (kind & mbk_any_inter)) r += r >> 1;
  return (e + r) >> 1;
}

// Film-grain optimisation: bi-prediction averages grain away and intra coding of grainy areas
// flickers against their inter neighbours, so their luma distortion counts more (64-bit: at
// strength 100 the product passes 32 bits for a distortion above about 4.3 million).
int64_t grain_weighted(const avc_mb_context* c, const luma_cand& lc, uint32_t kind, int64_t d) {
  const int64_t s = c->cfg->fgo_strength;
  if (s <= 0) return d;
  if (c->b_slice && c->pic->flags != fgo_exempt_flags && (kind & mbk_any_inter)) {
    int n = 0;
    for (int q = 0; q < 4; ++q) n += lc.im.m[0][q].ref_idx >= 0 && lc.im.m[1][q].ref_idx >= 0;
    if (n > 0) return d + (n + 1) * s * d / 1024;
  } else if (c->inter_slice && (kind & mbk_intra)) {
    return d + s * d / 32;
  }
  return d;
}

namespace {

// The 8-bit path's measures for rd_judge (mb_coder_tmpl.h): each record holds its reconstruction
// and chroma.
struct rd_depth8 {
  avc_mb_context* c;
  const dist_kernels& ssd = *c->pk->ssd_kernels;
  int64_t luma_dist(const luma_cand& lc, uint32_t kind) const {
    return grain_weighted(c, lc, kind, ssd.packed[2](c->src_y, lc.rec));
  }
  int64_t chroma_dist(const luma_cand& lc) const {
    int64_t d = 0;
    for (int pl = 0; pl < 2; ++pl) d += avc::chroma_dist(c, ssd, c->src_c[pl], lc.ch.rec[pl]);
    return d;
  }
  static int64_t scaled(int64_t d) { return d; }
  int64_t exact_bits(const luma_cand& lc) const { return rd_candidate_bits(c, lc); }
  int64_t chroma_bits(const luma_cand& lc, bool intra) const { return chroma_estimate_bits(c, lc.ch, intra); }
  void judged(int) {}
};

}  // namespace

int rd_compare(avc_mb_context* c, int work, uint32_t kind, int div) {
  rd_depth8 d{c};
  return rd_judge(c, d, work, kind, div);
}

int rd_take(avc_mb_context* c, int work, int64_t d, int64_t bits, int div) {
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

// The winner `from` again with other chroma levels. Its luma distortion and estimated bits stand
// (a winner's luma bits are counted in full), so only the chroma is measured, and the record is
// copied only when it wins; rd_compare of the copy would decide the same.
void rd_compare_chroma(avc_mb_context* c, int from, const chroma_cand& ch) {
  const int w = work_index(c);
  if (c->rdo_full) {
    luma_cand& lc = c->cand[w];
    if (w != from) lc = c->cand[from];
    lc.ch = ch;
    rd_compare(c, w, lc.kind, 32);
    return;
  }
  const luma_cand& f = c->cand[from];
  const dist_kernels& ssd = *c->pk->ssd_kernels;
  const int64_t d =
      f.dist_luma + chroma_dist(c, ssd, c->src_c[0], ch.rec[0]) + chroma_dist(c, ssd, c->src_c[1], ch.rec[1]);
  if (rd_hopeless(c, d)) return;
  const int64_t bits = std::max<int64_t>(chroma_estimate_bits(c, ch, false) + f.bits_luma, 1);
  if (16 * d + int64_t(c->lambda) * bits >= c->best_cost) return;
  luma_cand& lc = c->cand[w];
  if (w != from) lc = c->cand[from];
  lc.ch = ch;
  rd_take(c, w, d, bits, 32);
}

// The 8-bit path's inter candidates for inter_candidate (mb_coder_tmpl.h): each record keeps its
// reconstruction and its chroma.
struct inter_depth8 {
  static constexpr int levels_for_4x4 = 6;
  static constexpr bool chroma_variants = true;
  avc_mb_context* c;
  const uint8_t* pred;
  alignas(16) uint8_t cpred[2][chroma_mb_max];
  chroma_cand ch;  // the motion's chroma, coded once for the luma variants
  luma_cand& start(int w, const inter_motion& im) {
    luma_cand& lc = c->cand[w];
    lc.im = im;
    lc.ch = ch;
    return lc;
  }
  int chroma_cbp(const luma_cand& lc) const { return lc.ch.cbp; }
  int motion_chroma_cbp() const { return ch.cbp; }
  int compare(int w, uint32_t kind, int div) { return rd_compare(c, w, kind, div); }
  luma_cand& code_inter(int w, const inter_motion& im, bool t8, int* levels) {
    luma_cand& lc = start(w, im);
    const int n = code_inter_luma(c, lc, pred, t8);
    if (levels) *levels = n;
    return lc;
  }
  luma_cand& without_luma_residual(int w, const inter_motion& im) {
    luma_cand& lc = start(w, im);
    clear_luma_levels(lc);
    std::memcpy(lc.rec, pred, 256);
    return lc;
  }
  luma_cand& without_residual(int w, const inter_motion& im) {
    luma_cand& lc = without_luma_residual(w, im);
    lc.ch.cbp = 0;
    std::memset(lc.ch.dc, 0, sizeof lc.ch.dc);
    std::memset(lc.ch.ac, 0, sizeof lc.ch.ac);
    std::memcpy(lc.ch.rec, cpred, sizeof lc.ch.rec);
    return lc;
  }
  // This motion's winner again without chroma residual: the chroma levels are quantised before
  // the luma is decided and are not always worth their bits beside it. Two more comparisons of
  // coded records, no search: cheap enough for fast decisions too, not for the pair trials.
  void judge_chroma_variants(bool skip_flag, int64_t entry_cost) {
    if (c->pair_trial || ch.cbp == 0 || c->best < 0 || c->best_cost >= entry_cost ||
        c->cand[c->best].ch.cbp == 0 || (skip_flag && c->cand[c->best].cbp == 0))
      return;
    // The winner keeps its kind: it is not a skip (it has chroma levels, or luma levels where
    // the motion is a skip's), and neither variant below becomes one.
    const int from = c->best;
    const chroma_cand& fc = c->cand[from].ch;
    chroma_cand dc_only = fc;  // taken before the first variant can take the other record
    chroma_cand none = fc;
    none.cbp = 0;
    std::memset(none.dc, 0, sizeof none.dc);
    std::memset(none.ac, 0, sizeof none.ac);
    std::memcpy(none.rec, cpred, sizeof none.rec);
    rd_compare_chroma(c, from, none);
    // And with its chroma DC levels alone.
    if (dc_only.cbp == 2) {
      chroma_drop_ac(c, dc_only, cpred, 1);
      if (dc_only.cbp != 0 || c->cand[from].cbp != 0 || !skip_flag) rd_compare_chroma(c, from, dc_only);
    }
  }
};

}  // namespace

void inter_candidate_code(avc_mb_context* c, const inter_motion& im, const uint8_t* pred, bool skip_flag) {
  inter_depth8 d{c, pred, {}, {}};
  // Chroma of the motion, coded once for the luma variants below.
  inter_pred_motion_chroma(c, d.cpred, im.m, c->b_slice && skip_flag, im.partition_kind);
  chroma_residual(c, d.ch, d.cpred, 1);
  d.ch.mode = 0;
  inter_candidate(c, d, im, skip_flag);
}

}  // namespace avc
