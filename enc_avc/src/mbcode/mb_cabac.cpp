// CABAC macroblock layer (H.264 7.3.5 with the binarisations of 9.3.2 and the context index
// increments of 9.3.3.1) from the macroblock record and its coefficient stream. One walk serves
// the writer, which codes the bins, and the rate-distortion estimate, which sums their costs.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "avc_mbcode/cabac.h"
#include "avc_mbcode/mb.h"
#include "mb_internal.h"

namespace avc {

namespace {

// Context offsets of the residual elements per block category (H.264 ctxBlockCat 0 luma DC,
// 1 luma AC, 2 luma 4x4, 3 chroma DC, 4 chroma AC; 5, luma 8x8, has its own contexts).
constexpr int cbf_base = 85, sig_base = 105, last_base = 166, abs_base = 227;
constexpr int cat_offset[5] = {0, 15, 29, 44, 47};
constexpr int abs_offset[5] = {0, 10, 20, 30, 39};
constexpr int sig8_base = 402, last8_base = 417, abs8_base = 426;
// Field macroblocks (every macroblock of a field picture) have their own significance and last
// contexts.
constexpr int sig_field_base = 277, last_field_base = 338, sig8_field_base = 436, last8_field_base = 451;
// Luma 8x8 significance contexts by scan position, frame and field macroblocks (Table 9-43);
// the last contexts are shared.
constexpr uint8_t sig8_inc[63] = {0,  1,  2,  3,  4,  5,  5,  4, 4,  3,  3,  4,  4,  4,  5, 5,
                                  4,  4,  4,  4,  3,  3,  6,  7, 7,  7,  8,  9,  10, 9,  8, 7,
                                  7,  6,  11, 12, 13, 11, 6,  7, 8,  9,  14, 10, 9,  8,  6, 11,
                                  12, 13, 11, 6,  9,  14, 10, 9, 11, 12, 13, 11, 14, 10, 12};
constexpr uint8_t sig8_field_inc[63] = {0, 1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,
                                        6, 9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11,
                                        9, 9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  13, 13, 9,
                                        9, 10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14};
constexpr uint8_t last8_inc[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                   2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
                                   4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

// Codes bins through the slice's coder. It works on a copy of the coder that a walk keeps in
// registers: the context states are bytes, and a store through a byte pointer may alias any
// memory, so a coder reached through a pointer would be reloaded after every bin. The copy goes
// home only where a byte is formed or the slice ends, and when the walk is done (store()).
struct bin_coder {
  cabac_encoder* home;
  bit_writer* w;
  uint8_t* st;
  // The coder's fields one by one: a walk keeps scalars in registers, not a record.
  uint32_t low, range;
  int queued;
  int64_t bins, bits;
  bin_coder(cabac_encoder* e, bit_writer* out, uint8_t* states) : home(e), w(out), st(states) { load(); }
  void decision(int ctx, int bin) {
    int s = st[ctx];
    code(s, bin);
    st[ctx] = uint8_t(s);
  }
  // Bins of one context in a row (the unary prefix of a level): its state stays in a register.
  void repeat(int ctx, int ones, bool zero) {
    int s = st[ctx];
    for (int i = 0; i < ones; ++i) code(s, 1);
    if (zero) code(s, 0);
    st[ctx] = uint8_t(s);
  }
  // One bin in state s, without branches but where a byte is formed: on noisy pictures whether
  // a bin is the less probable one, and so whether the range needs renormalising, is close to a
  // coin toss.
  void code(int& s, int bin) {
    const uint32_t r = cabac_range_lps[s >> 1][(range >> 6) & 3];
    const uint32_t mps_range = range - r;
    const uint32_t lps = 0u - uint32_t(bin != (s & 1));
    low += mps_range & lps;
    range = (r & lps) | (mps_range & ~lps);
    s = cabac_states.next[s][bin];
    ++bins;
    const int n = __builtin_clz(range) - 23;  // 0 when range is at least 256
    range <<= n;
    low <<= n;
    queued += n;
    bits += n;
    if (queued >= 8) form_byte();
  }
  void bypass(int bin) {
    low = (low << 1) + (range & (0u - uint32_t(bin != 0)));
    ++queued;
    ++bins;
    ++bits;
    if (queued >= 8) form_byte();
  }
  void terminate(int bin) {
    store();
    cabac_encode_terminate(home, w, bin);
    load();
  }
  // I_PCM after its terminating bin 1 (the coder flushed, the writer byte-aligned): the raw
  // samples, then the coder starts again.
  void pcm(const int16_t** coeff, const avc_mb_config* config) {
    store();
    pcm_write_samples(w, coeff, config);
    home->bits += pcm_sample_bits(config);
    cabac_encoder_init(home);
    load();
  }
  void form_byte() {
    store();
    cabac_form_byte(home, w);
    load();
  }
  void load() {
    low = home->low;
    range = home->range;
    queued = home->queued;
    bins = home->bins;
    bits = home->bits;
  }
  // Hands the fields back to the coder (also when the walk is done).
  void store() const {
    home->low = low;
    home->range = range;
    home->queued = queued;
    home->bins = bins;
    home->bits = bits;
  }
  int64_t position() const { return bits; }
};

// Sums the costs of the bins (1/65536 bit) and advances the states as coding would.
struct bin_counter {
  uint8_t* st;
  int64_t cost = 0;
  void decision(int ctx, int bin) {
    const int s = st[ctx];
    cost += cabac_states.cost[s][bin];
    st[ctx] = cabac_states.next[s][bin];
  }
  void repeat(int ctx, int ones, bool zero) {
    for (int i = 0; i < ones; ++i) decision(ctx, 1);
    if (zero) decision(ctx, 0);
  }
  void bypass(int) { cost += 65536; }
  // The terminating bin 1 of I_PCM costs about seven bits (range 2 of at least 256).
  void terminate(int bin) { cost += bin ? 7 * 65536 : cabac_terminate_cost; }
  void pcm(const int16_t** coeff, const avc_mb_config* config) {
    *coeff += pcm_sample_count(config);
    cost += int64_t(65536) * pcm_sample_bits(config);
  }
  int64_t position() const { return cost >> 16; }
};

template <class S>
void put_exp_golomb(S& s, int v, int k) {
  while (v >= (1 << k)) {
    s.bypass(1);
    v -= 1 << k;
    ++k;
  }
  s.bypass(0);
  while (k--) s.bypass((v >> k) & 1);
}

// Intra mb_type from its first bin: I slices (neighbour contexts at 3) or the suffix of P and
// B slices (contexts from `base`); t is 0 for I_NxN, else the I_16x16 value 1..24.
template <class S>
void put_intra_type(S& s, bool slice_i, int inc, int base, int t) {
  s.decision(slice_i ? 3 + inc : base, t != 0);
  if (t == 0) return;
  s.terminate(t == 25);  // I_PCM
  if (t == 25) return;
  const int v = t - 1, chroma = (v / 4) % 3;
  s.decision(slice_i ? 6 : base + 1, v >= 12);
  s.decision(slice_i ? 7 : base + 2, chroma != 0);
  if (chroma) s.decision(slice_i ? 8 : base + 2, chroma == 2);
  s.decision(slice_i ? 9 : base + 3, (v >> 1) & 1);
  s.decision(slice_i ? 10 : base + 3, v & 1);
}

template <class S>
void put_b_type(S& s, int inc, int v) {
  s.decision(27 + inc, v != 0);
  if (v == 0) return;
  if (v <= 2) {
    s.decision(30, 0);
    s.decision(32, v == 2);
    return;
  }
  s.decision(30, 1);
  int bits, n;
  if (v <= 10) {
    bits = v - 3;  // 0xxx
    n = 4;
  } else if (v == 11) {
    bits = 14;
    n = 4;
  } else if (v == 22) {
    bits = 15;
    n = 4;
  } else if (v >= 23) {
    bits = 13;  // intra prefix, the suffix follows
    n = 4;
  } else {
    bits = v + 4;  // 1xxxx
    n = 5;
  }
  s.decision(31, (bits >> (n - 1)) & 1);
  for (int i = n - 2; i >= 0; --i) s.decision(32, (bits >> i) & 1);
  if (v >= 23) put_intra_type(s, false, 0, 32, v - 23);
}

// Neighbour partition of quadrant q to the left or above: this macroblock's own quadrant or
// the neighbour macroblock's (null when unavailable).
inline const avc_mb_info* left_part(const avc_mb_info* mb, const avc_mb_info* a, int q, int* nq) {
  *nq = q ^ 1;
  if (q & 1) return mb;
  if (!(mb->mbaff & mbaff_pairs_on)) return a;
  // Beside a pair of the other coding: the quadrant the partition's top-left row maps to.
  int ym;
  const avc_mb_info* n = mb_left_row(mb, 8 * (q >> 1), 16, &ym);
  *nq = 1 + 2 * (ym >> 3);
  return n;
}
inline const avc_mb_info* top_part(const avc_mb_info* mb, const avc_mb_info* b, int q, int* nq) {
  *nq = q ^ 2;
  return (q & 2) ? mb : b;
}
inline bool has_motion(const avc_mb_info* n) { return n && (n->mb_kind & (mbk_inter | mbk_inter8x8)); }

template <class S>
void put_mvd(S& s, int base, int sum, int v) {
  const int a = std::abs(v);
  s.decision(base + (sum < 3 ? 0 : sum <= 32 ? 1 : 2), a != 0);
  if (a == 0) return;
  const int prefix = std::min(a, 9);
  for (int i = 1; i < prefix; ++i) s.decision(base + 3 + std::min(i - 1, 3), 1);
  if (a < 9)
    s.decision(base + 3 + std::min(prefix - 1, 3), 0);
  else
    put_exp_golomb(s, a - 9, 3);
  s.bypass(v < 0);
}

template <class S>
void put_inter_prediction(S& s, const avc_entropy_ctx* e, const avc_mb_info* mb, const avc_mb_info* A,
                          const avc_mb_info* B) {
  static constexpr int parts[4][4] = {{0}, {0, 2}, {0, 1}, {0, 1, 2, 3}};
  static constexpr int counts[4] = {1, 2, 2, 4};
  const int kind = mb->partition_kind & 3;
  const bool b = e->slice_type == 1;
  if (kind == 3)
    for (int q = 0; q < 4; ++q) {
      if (!b) {
        s.decision(21, 1);  // P_L0_8x8
        continue;
      }
      const int l0 = mb->motion[0][q].ref_idx >= 0, l1 = mb->motion[1][q].ref_idx >= 0;
      s.decision(36, 1);
      if (l0 && l1) {
        s.decision(37, 1);
        s.decision(38, 0);
        s.decision(39, 0);
        s.decision(39, 0);
      } else {
        s.decision(37, 0);
        s.decision(39, l1);
      }
    }
  const int fields = e->mbaff == 2 && (mb->mb_kind & mbk_field) ? 1 : 0;
  const int refs[2] = {e->ref_count << fields, e->ref_count_l1 << fields};
  for (int l = 0; l < (b ? 2 : 1); ++l) {
    if (refs[l] < 2) continue;
    for (int i = 0; i < counts[kind]; ++i) {
      const int q = parts[kind][i];
      const int ref = mb->motion[l][q].ref_idx;
      if (ref < 0) continue;
      int qa, qb;
      const avc_mb_info* na = left_part(mb, A, q, &qa);
      const avc_mb_info* nb = top_part(mb, B, q, &qb);
      // A field neighbour of a frame macroblock counts its reference indices in fields.
      auto ref_cond = [&](const avc_mb_info* n, int nq) {
        return has_motion(n) && n->motion[l][nq].ref_idx > (mb_field_scale(mb, n) > 0 ? 1 : 0);
      };
      const int inc = ref_cond(na, qa) + 2 * ref_cond(nb, qb);
      s.decision(54 + inc, ref > 0);
      for (int k = 1; k <= ref; ++k) s.decision(k == 1 ? 58 : 59, k < ref);
    }
  }
  for (int l = 0; l < (b ? 2 : 1); ++l)
    for (int i = 0; i < counts[kind]; ++i) {
      const int q = parts[kind][i];
      if (mb->motion[l][q].ref_idx < 0) continue;
      int qa, qb;
      const avc_mb_info* na = left_part(mb, A, q, &qa);
      const avc_mb_info* nb = top_part(mb, B, q, &qb);
      // Vertical differences of a pair of the other coding in this macroblock's units.
      auto mvd_of = [&](const avc_mb_info* n, int nq, int comp) {
        if (!has_motion(n)) return 0;
        const int v = std::abs(n->mvd[l][nq][comp]);
        if (!comp) return v;
        const int scale = mb_field_scale(mb, n);
        return scale > 0 ? 2 * v : scale < 0 ? v >> 1 : v;
      };
      for (int comp = 0; comp < 2; ++comp) {
        const int sum = mvd_of(na, qa, comp) + mvd_of(nb, qb, comp);
        put_mvd(s, comp ? 47 : 40, sum, mb->mvd[l][q][comp]);
      }
    }
}

// Context offsets of one block category: coded_block_flag, significance, last and level.
struct block_contexts {
  int cbf, sig, last, abs;
};
// Categories 0-5 are luma (and 4:2:0 / 4:2:2 chroma); 6-9 the Cb and 10-13 the Cr blocks of
// 4:4:4, laid out as luma's 0, 1, 2 and 5.
block_contexts contexts_of(int cat, bool field) {
  if (cat < 5)
    return {cbf_base + 4 * cat, (field ? sig_field_base : sig_base) + cat_offset[cat],
            (field ? last_field_base : last_base) + cat_offset[cat], abs_base + abs_offset[cat]};
  if (cat == 5 || cat == 9 || cat == 13) {
    static constexpr block_contexts t8[3][2] = {
        {{1012, sig8_base, last8_base, abs8_base}, {1012, sig8_field_base, last8_field_base, abs8_base}},
        {{1016, 660, 690, 708}, {1016, 675, 699, 708}},
        {{1020, 718, 748, 766}, {1020, 733, 757, 766}}};
    return t8[(cat - 5) / 4][field];
  }
  const int k = (cat - 6) % 4, cr = cat >= 10;
  return {(cr ? 472 : 460) + 4 * k, (field ? (cr ? 864 : 776) : (cr ? 528 : 484)) + cat_offset[k],
          (field ? (cr ? 908 : 820) : (cr ? 616 : 572)) + cat_offset[k], (cr ? 982 : 952) + abs_offset[k]};
}

// One residual block: levels lv[first..n) in scan order; cbf_inc < 0 codes no coded_block_flag.
// Chroma DC (cat 3) of 4:2:2 shares each significance context between two positions.
template <class S>
void put_block(S& out, const int16_t* lv, int first, int n, int cat, int cbf_inc, bool field,
               int dc_share = 1) {
  // A local copy of the coder stays in registers across the bins (see bin_coder).
  S s = out;
  const int num = n - first;
  lv += first;
  // The last non-zero level, from the end four levels a step: most blocks end in zeros.
  int last = -1, j = num;
  for (; j >= 4 && last < 0; j -= 4) {
    uint64_t four;
    std::memcpy(&four, lv + j - 4, sizeof four);
    if (four)
      for (int k = j - 1; last < 0; --k)
        if (lv[k]) last = k;
  }
  for (int k = j - 1; k >= 0 && last < 0; --k)
    if (lv[k]) last = k;
  const block_contexts bc = contexts_of(cat, field);
  if (cbf_inc >= 0) s.decision(bc.cbf + cbf_inc, last >= 0);
  if (last < 0) {
    out = s;
    return;
  }
  const bool t8 = cat == 5 || cat == 9 || cat == 13;
  const int sig = bc.sig, lst = bc.last;
  const uint8_t* sig_inc = field ? sig8_field_inc : sig8_inc;
  for (int j = 0; j < num - 1; ++j) {
    const int f = lv[j] != 0;
    const int inc = cat == 3 ? std::min(j / dc_share, 2) : j;
    s.decision(sig + (t8 ? sig_inc[j] : inc), f);
    if (f) {
      s.decision(lst + (t8 ? last8_inc[j] : inc), j == last);
      if (j == last) break;
    }
  }
  const int ab = bc.abs;
  const int gt1_max = cat == 3 ? 3 : 4;
  int eq1 = 0, gt1 = 0;
  for (int j = last; j >= 0; --j) {
    const int v = lv[j];
    if (!v) continue;
    const int a = std::abs(v);
    s.decision(ab + (gt1 ? 0 : std::min(4, 1 + eq1)), a > 1);
    if (a > 1) {
      const int ctx = ab + 5 + std::min(gt1_max, gt1);
      s.repeat(ctx, std::min(a - 2, 13), a < 15);
      if (a >= 15) put_exp_golomb(s, a - 15, 0);
      ++gt1;
    } else {
      ++eq1;
    }
    s.bypass(v < 0);
  }
  out = s;
}

// coded_block_flag condition of a neighbour block: bit `bit` of its coded-block bits; an
// unavailable neighbour counts as coded for intra macroblocks only.
inline int cbf_cond(const avc_mb_info* n, uint32_t bits, int bit, bool intra) {
  return n ? int((bits >> bit) & 1) : int(intra);
}

// Everything after the end_of_slice_flag of the previous macroblock. residual_start receives
// the position before the residual (unchanged when there is none).
template <class S>
void put_macroblock(S& s, avc_entropy_ctx* e, const avc_mb_info* mb, const int16_t** coeff,
                    const avc_mb_config* config, int64_t* residual_start) {
  const uint32_t kind = mb->mb_kind;
  const avc_mb_info* A = mb->nb_left_available ? mb->nb_left : nullptr;
  const avc_mb_info* B = mb->nb_top_available ? mb->nb_top : nullptr;
  const int st = e->slice_type;
  if (st != 2) {
    // Frame and field pairs: the neighbours of the pair's inferred coding.
    const avc_mb_info* SA = e->mbaff == 2 ? mb->skip_nb[0] : A;
    const avc_mb_info* SB = e->mbaff == 2 ? mb->skip_nb[1] : B;
    const int inc = (SA && !(SA->mb_kind & mbk_skip)) + (SB && !(SB->mb_kind & mbk_skip));
    s.decision((st == 1 ? 24 : 11) + inc, (kind & mbk_skip) != 0);
    if (e->mbaff && !e->mbaff_bottom) e->top_skipped = (kind & mbk_skip) != 0;
    if (kind & mbk_skip) {
      e->last_dqp = 0;
      return;
    }
  }
  // mb_field_decoding_flag: the neighbouring pairs are field pairs when available (every pair of
  // a macroblock-adaptive frame is coded as fields).
  if (e->mbaff == 2 && (!e->mbaff_bottom || e->top_skipped)) {
    // Frame and field pairs: the left and the above pair in the slice.
    const int a = (mb->mbaff & mbaff_left_in) && (mb->pair_left[0]->mb_kind & mbk_field) ? 1 : 0;
    const int b = (mb->mbaff & mbaff_above_in) && (mb->pair_above[0]->mb_kind & mbk_field) ? 1 : 0;
    s.decision(70 + a + b, (kind & mbk_field) != 0);
  } else if (e->mbaff && (!e->mbaff_bottom || e->top_skipped)) {
    s.decision(70 + (A && (A->mb_kind & mbk_field) ? 1 : 0) + (B && (B->mb_kind & mbk_field) ? 1 : 0),
               (kind & mbk_field) != 0);
  }
  const bool i16 = (kind & mbk_i16x16) != 0, intra = (kind & mbk_intra) != 0;
  const int code = mb->mb_type_code;
  if (st == 2) {
    const int inc = (A && !(A->mb_kind & mbk_i_nxn)) + (B && !(B->mb_kind & mbk_i_nxn));
    put_intra_type(s, true, inc, 0, code);
  } else if (st == 0) {
    if (code >= 6) {
      s.decision(14, 1);
      put_intra_type(s, false, 0, 17, code - 6);
    } else {
      // P_L0_16x16 000, P_L0_L0_16x8 011, P_L0_L0_8x16 010, P_8x8 001.
      s.decision(14, 0);
      const int b1 = code == 2 || code == 3;
      s.decision(15, b1);
      s.decision(b1 ? 17 : 16, b1 ? code == 2 : code == 4);
    }
  } else {
    auto cond = [](const avc_mb_info* n) { return n && !(n->mb_kind & (mbk_skip | mbk_direct)); };
    put_b_type(s, cond(A) + cond(B), code);
  }
  if (kind & mbk_pcm) {
    s.pcm(coeff, config);
    e->last_dqp = 0;
    return;
  }
  auto t8_inc = [&] {
    return (A && (A->mb_kind & mbk_t8x8) ? 1 : 0) + (B && (B->mb_kind & mbk_t8x8) ? 1 : 0);
  };
  if (kind & mbk_i_nxn) {
    const bool t8 = (kind & mbk_t8x8) != 0;
    if (e->transform_8x8) s.decision(399 + t8_inc(), t8);
    const int n = t8 ? 4 : 16;
    for (int b = 0; b < n; ++b) {
      const int blk = t8 ? 4 * b : b;
      const int pos = blk_y[blk] * 4 + blk_x[blk];
      const int m = mb->intra_modes[pos][0], pm = mb->intra_modes[pos][1];
      s.decision(68, m == pm);
      if (m != pm) {
        const int r = m < pm ? m : m - 1;
        for (int k = 0; k < 3; ++k) s.decision(69, (r >> k) & 1);
      }
    }
  }
  // Monochrome and 4:4:4 macroblocks have no intra chroma mode and no chroma pattern bits.
  const bool chroma_array = config->chroma_format == 1 || config->chroma_format == 2;
  if (intra && chroma_array) {
    auto cond = [](const avc_mb_info* n) {
      return n && (n->mb_kind & mbk_intra) && n->intra_chroma_mode != 0 ? 1 : 0;
    };
    const int m = mb->intra_chroma_mode;
    s.decision(64 + cond(A) + cond(B), m != 0);
    if (m) {
      s.decision(67, m > 1);
      if (m > 1) s.decision(67, m > 2);
    }
  }
  if (kind & (mbk_inter | mbk_inter8x8)) put_inter_prediction(s, e, mb, A, B);
  const int cbp = mb->cbp;
  if (!i16) {
    for (int q = 0; q < 4; ++q) {
      int ca;
      if (q & 1) {
        ca = !((cbp >> (q - 1)) & 1);
      } else {
        int ym;
        const avc_mb_info* L = mb_left_row(mb, 8 * (q >> 1), 16, &ym);
        ca = L ? !((L->cbp >> (1 + 2 * (ym >> 3))) & 1) : 0;
      }
      const int cb = (q & 2) ? !((cbp >> (q - 2)) & 1) : B ? !((B->cbp >> (q + 2)) & 1) : 0;
      s.decision(73 + ca + 2 * cb, (cbp >> q) & 1);
    }
    const int cc = cbp >> 4;
    const int a1 = A && (A->cbp >> 4) != 0, b1 = B && (B->cbp >> 4) != 0;
    if (chroma_array) s.decision(77 + a1 + 2 * b1, cc != 0);
    if (cc) {
      const int a2 = A && (A->cbp >> 4) == 2, b2 = B && (B->cbp >> 4) == 2;
      s.decision(81 + a2 + 2 * b2, cc == 2);
    }
    if ((kind & (mbk_inter | mbk_inter8x8 | mbk_direct)) && e->transform_8x8 && (cbp & 15))
      s.decision(399 + t8_inc(), (kind & mbk_t8x8) != 0);
  }
  if (!(i16 || cbp)) {
    e->last_dqp = 0;
    return;
  }
  {
    // mb_qp_delta lies in -(26 + QpBdOffsetY / 2) .. 25 + QpBdOffsetY / 2.
    const int range = 52 + config->qp_bd_offset, half = range / 2;
    int d = mb->coded_qp - e->prev_qp;
    if (d < -half) d += range;
    if (d > half - 1) d -= range;
    const int k = d > 0 ? 2 * d - 1 : -2 * d;
    s.decision(60 + (e->last_dqp != 0), k != 0);
    if (k) {
      for (int i = 1; i < k; ++i) s.decision(i == 1 ? 62 : 63, 1);
      s.decision(k == 1 ? 62 : 63, 0);
    }
    e->last_dqp = d;
    e->prev_qp = mb->coded_qp;
  }
  if (residual_start) *residual_start = s.position();
  int16_t lv[64];
  const bool field = (kind & mbk_field) != 0;
  const int cbp_l = cbp & 15;
  // Luma, then in 4:4:4 Cb and Cr coded alike with their own categories and coded bits.
  for (int plane = 0; plane < (config->chroma_format == 3 ? 3 : 1); ++plane) {
    auto bits_of = [plane](const avc_mb_info* n) -> uint32_t {
      return !n ? 0u : plane == 0 ? n->coded_luma : plane == 1 ? n->coded_cb : n->coded_cr;
    };
    const uint32_t cl = bits_of(mb);
    const int cat0 = plane * 4 + (plane ? 2 : 0);  // 0, 6, 10: DC; +1 AC, +2 4x4, +3 8x8 (5 luma)
    const int cat8 = plane ? cat0 + 3 : 5;
    const uint8_t* totals = plane ? mb->total_coeff_chroma[plane - 1] : mb->total_coeff_luma;
    auto luma_inc = [&](int x, int y) {
      int ym = 0;
      const avc_mb_info* L = x > 0 ? nullptr : mb_left_row(mb, 4 * y, 16, &ym);
      const int a =
          x > 0 ? int((cl >> (x + 4 * y)) & 1) : cbf_cond(L, bits_of(L), 1 + 3 + 4 * (ym >> 2), intra);
      const int b =
          y > 0 ? int((cl >> (1 + x + 4 * (y - 1))) & 1) : cbf_cond(B, bits_of(B), 1 + x + 12, intra);
      return a + 2 * b;
    };
    // coded_block_flag of an 8x8 block (4:4:4 only): the neighbour 8x8 block counts when its
    // macroblock codes it with the 8x8 transform; skipped ones and 4x4-transform ones count 0.
    auto t8_cond = [&](const avc_mb_info* n, int nq) {
      if (!n) return int(intra);
      if (n->mb_kind & mbk_pcm) return 1;
      if ((n->mb_kind & mbk_skip) || !(n->mb_kind & mbk_t8x8) || !((n->cbp >> nq) & 1)) return 0;
      return int((bits_of(n) >> (1 + 2 * (nq & 1) + 8 * (nq >> 1))) & 1);
    };
    if (i16) {
      read_block(coeff, lv, 0, 16, mb->total_coeff_dc[plane]);
      const int inc = cbf_cond(A, bits_of(A), 0, intra) + 2 * cbf_cond(B, bits_of(B), 0, intra);
      put_block(s, lv, 0, 16, cat0, inc, field);
    }
    for (int q = 0; q < 4; ++q) {
      if (!(cbp_l & (1 << q))) continue;
      if (kind & mbk_t8x8) {
        // The stream holds the four interleaved lists of the 8x8 block.
        int16_t l4[16];
        std::fill(lv, lv + 64, int16_t(0));
        for (int i = 0; i < 4; ++i) {
          const int blk = 4 * q + i;
          read_block(coeff, l4, 0, 16, totals[4 * blk_x[blk] + blk_y[blk]]);
          for (int k = 0; k < 16; ++k) lv[4 * k + i] = l4[k];
        }
        int inc = -1;
        if (config->chroma_format == 3) {
          const int a = (q & 1) ? t8_cond(mb, q - 1) : t8_cond(A, q + 1);
          const int b = (q & 2) ? t8_cond(mb, q - 2) : t8_cond(B, q + 2);
          inc = a + 2 * b;
        }
        put_block(s, lv, 0, 64, cat8, inc, field);
        continue;
      }
      for (int i = 0; i < 4; ++i) {
        const int blk = 4 * q + i, x = blk_x[blk], y = blk_y[blk];
        const int total = totals[4 * x + y];
        if (i16) {
          read_block(coeff, lv, 1, 16, total);
          put_block(s, lv, 1, 16, cat0 + 1, luma_inc(x, y), field);
        } else {
          read_block(coeff, lv, 0, 16, total);
          put_block(s, lv, 0, 16, cat0 + 2, luma_inc(x, y), field);
        }
      }
    }
  }
  const int cbp_c = cbp >> 4;
  // 4:2:2 chroma: eight DC levels and two columns of four AC blocks per plane.
  const int crows = config->chroma_format == 2 ? 4 : 2, ndc = 2 * crows;
  if (cbp_c)
    for (int pl = 0; pl < 2; ++pl) {
      auto bits = [pl](const avc_mb_info* n) { return n ? (pl ? n->coded_cr : n->coded_cb) : 0u; };
      read_block(coeff, lv, 0, ndc, mb->total_coeff_dc[1 + pl]);
      put_block(s, lv, 0, ndc, 3, cbf_cond(A, bits(A), 0, intra) + 2 * cbf_cond(B, bits(B), 0, intra), field,
                ndc / 4);
    }
  if (cbp_c == 2)
    for (int pl = 0; pl < 2; ++pl) {
      auto bits = [pl](const avc_mb_info* n) { return n ? (pl ? n->coded_cr : n->coded_cb) : 0u; };
      const uint32_t own = bits(mb);
      for (int b = 0; b < ndc; ++b) {
        const int x = b & 1, y = b >> 1;
        int ym = 0;
        const avc_mb_info* L = x ? nullptr : mb_left_row(mb, 4 * y, 4 * crows, &ym);
        const int a = x ? int((own >> (1 + 2 * y)) & 1) : cbf_cond(L, bits(L), 1 + 1 + 2 * (ym >> 2), intra);
        const int t = y ? int((own >> (1 + x + 2 * (y - 1))) & 1)
                        : cbf_cond(B, bits(B), 1 + x + 2 * (crows - 1), intra);
        read_block(coeff, lv, 1, 16, mb->total_coeff_chroma[pl][4 * x + y]);
        put_block(s, lv, 1, 16, 4, a + 2 * t, field);
      }
    }
}

}  // namespace

int cabac_write_mb(bit_writer* w, avc_entropy_ctx* e, avc_mb_info* mb, const int16_t** coeff,
                   const avc_mb_config* config) {
  const int64_t start = e->coder.bits;
  const uint32_t kind = mb->mb_kind;
  if (kind & mbk_pcm) {
    mb_settle_pcm_qp(mb, config);
  } else {
    const bool delta = (kind & mbk_i16x16) || (!(kind & mbk_skip) && mb->cbp);
    mb_settle_qp(mb, delta, e->prev_qp, config);
  }
  bin_coder s(&e->coder, w, e->states);
  // end_of_slice_flag of the previous macroblock (of the previous pair in macroblock-adaptive frames)
  if (e->mb_written && !(e->mbaff && e->mbaff_bottom)) s.terminate(0);
  int64_t residual_start = -1;
  put_macroblock(s, e, mb, coeff, config, &residual_start);
  s.store();
  if (residual_start >= 0) e->residual_bits += e->coder.bits - residual_start;
  e->mb_written = 1;
  ++e->mb_count;
  return int(e->coder.bits - start);
}

int cabac_estimate_mb(avc_entropy_ctx* e, const avc_mb_info* mb, const int16_t* coeff,
                      const avc_mb_config* config) {
  bin_counter s{e->states};
  if (e->mb_written) s.terminate(0);
  const int16_t* in = coeff;
  put_macroblock(s, e, mb, &in, config, nullptr);
  return int((s.cost + 32768) >> 16);
}

}  // namespace avc
