// Deblocking of one macroblock: boundary strengths and QP averages from the macroblock
// records (frame macroblocks), then the luma and chroma edges (H.264 8.7).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "avc_kernels/deblock.h"
#include "avc_kernels/kernels.h"
#include "avc_mb/init.h"
#include "avc_mbcode/mb.h"

namespace avc {

namespace {

inline bool is_intra(const avc_mb_info* m) { return (m->mb_kind & mbk_intra) != 0; }
inline bool is_field(const avc_mb_info* m) { return (m->mb_kind & mbk_field) != 0; }

// The pictures a quadrant predicts from and its vectors, in list order.
struct block_refs {
  int n;
  int pic[2];
  int mv[2][2];
};

block_refs refs_of(const avc_mb_info* m, int quad, const int32_t* ref_id) {
  block_refs r{};
  for (int l = 0; l < 2; ++l) {
    const avc_motion_entry& e = m->motion[l][quad];
    if (e.ref_idx < 0) continue;
    r.pic[r.n] = ref_id ? ref_id[32 * l + e.ref_idx] : 32 * l + e.ref_idx;
    r.mv[r.n][0] = e.mvx;
    r.mv[r.n][1] = e.mvy;
    ++r.n;
  }
  return r;
}

// Motion of quadrant a of P and quadrant b of Q differs (H.264 8.7.2.1): other pictures, another
// number of vectors, or vectors for the same picture a sample or more apart.
bool motion_differs(const avc_mb_info* p, int a, const avc_mb_info* q, int b, const int32_t* ref_id) {
  const int ylim = is_field(q) ? 2 : 4;
  auto far = [&](const int* u, const int* v) {
    return std::abs(u[0] - v[0]) >= 4 || std::abs(u[1] - v[1]) >= ylim;
  };
  const block_refs P = refs_of(p, a, ref_id), Q = refs_of(q, b, ref_id);
  if (P.n != Q.n) return true;
  if (P.n == 0) return false;
  if (P.n == 1) return P.pic[0] != Q.pic[0] || far(P.mv[0], Q.mv[0]);
  const bool same_p = P.pic[0] == P.pic[1];
  if (!same_p) {
    if (P.pic[0] == Q.pic[0] && P.pic[1] == Q.pic[1]) return far(P.mv[0], Q.mv[0]) || far(P.mv[1], Q.mv[1]);
    if (P.pic[0] == Q.pic[1] && P.pic[1] == Q.pic[0]) return far(P.mv[0], Q.mv[1]) || far(P.mv[1], Q.mv[0]);
    return true;
  }
  if (Q.pic[0] != P.pic[0] || Q.pic[1] != P.pic[0]) return true;
  return (far(P.mv[0], Q.mv[0]) || far(P.mv[1], Q.mv[1])) && (far(P.mv[0], Q.mv[1]) || far(P.mv[1], Q.mv[0]));
}

// A 4x4 luma block with levels (in 4:4:4 those of Cb and Cr do not count).
inline bool coded(const avc_mb_info* m, int x, int y) { return (m->coded_luma >> (1 + x + 4 * y)) & 1; }

uint32_t word(const uint8_t* b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

void averages(avc_mb_info* q, const avc_mb_info* p, bool top) {
  const uint8_t a = uint8_t((p->qp + q->qp + 1) >> 1), b = uint8_t((p->qp_cb + q->qp_cb + 1) >> 1),
                c = uint8_t((p->qp_cr + q->qp_cr + 1) >> 1);
  if (top) {
    q->qp_avg_top = a;
    q->qp_cb_avg_top = b;
    q->qp_cr_avg_top = c;
  } else {
    q->qp_avg_left = a;
    q->qp_cb_avg_left = b;
    q->qp_cr_avg_left = c;
  }
}

// A partition edge: byte = 2 when either 4x4 block beside it is coded, else the motion flag.
void partition_edge(avc_mb_info* q, uint8_t* bs, bool vertical, bool m_lo, bool m_hi) {
  for (int k = 0; k < 4; ++k) {
    const bool c = vertical ? (coded(q, 1, k) || coded(q, 2, k)) : (coded(q, k, 1) || coded(q, k, 2));
    bs[k] = c ? 2 : uint8_t(k < 2 ? m_lo : m_hi);
  }
  q->deblock_flag |= word(bs);
}

}  // namespace

namespace {

void averages2(avc_mb_info* q, const avc_mb_info* p, bool top) {
  const uint8_t a = uint8_t((p->qp + q->qp + 1) >> 1), b = uint8_t((p->qp_cb + q->qp_cb + 1) >> 1),
                c = uint8_t((p->qp_cr + q->qp_cr + 1) >> 1);
  (top ? q->qp_avg_top2 : q->qp_avg_left2) = a;
  (top ? q->qp_cb_avg_top2 : q->qp_cb_avg_left2) = b;
  (top ? q->qp_cr_avg_top2 : q->qp_cr_avg_left2) = c;
}

// The outer edges of a macroblock of a frame with frame and field pairs (H.264 8.7.2): the top
// edge of a frame pair under a field pair is filtered twice, once per field of the pair above;
// the left edge beside a pair of the other coding takes a strength per row, each row against the
// macroblock of the left pair that holds its left sample.
bool pair_outer_edges(avc_mb_info* q, const avc_mb_info* mbs, int mb_width, int deblock_mode,
                      const int32_t* bsl) {
  const bool bot = (q->mbaff & mbaff_bottom_mb) != 0, qf = is_field(q);
  const avc_mb_info* ap = q->pair_above[0];
  const bool above = ap && ((q->mbaff & mbaff_above_in) || deblock_mode != 2);
  if (!qf && !bot && above && is_field(ap)) {
    for (int k = 0; k < 2; ++k) {
      const avc_mb_info* p = ap + k * mb_width;
      uint8_t* bs = k ? q->bs_top2 : q->bs_top;
      if (k)
        averages2(q, p, true);
      else
        averages(q, p, true);
      for (int i = 0; i < 4; ++i)
        bs[i] = is_intra(p) || is_intra(q) ? 3 : coded(q, i, 0) || coded(p, i, 3) ? 2 : 1;
    }
    q->deblock_flag = 1;
  } else {
    const avc_mb_info* p = !qf && bot                   ? &mbs[q->mb_addr - mb_width]
                           : !above                     ? nullptr
                           : qf && !bot && is_field(ap) ? ap
                                                        : ap + mb_width;
    if (p) {
      averages(q, p, true);
      if (is_intra(p) || is_intra(q)) {
        std::memset(q->bs_top, is_field(q) || is_field(p) ? 3 : 4, 4);
        q->deblock_flag = 1;
      } else {
        const bool mixed = is_field(q) != is_field(p);
        const bool m0 = mixed || motion_differs(p, 2, q, 0, bsl);
        const bool m1 = mixed || motion_differs(p, 3, q, 1, bsl);
        for (int k = 0; k < 4; ++k)
          q->bs_top[k] = coded(q, k, 0) || coded(p, k, 3) ? 2 : uint8_t(k < 2 ? m0 : m1);
        q->deblock_flag |= word(q->bs_top);
      }
    }
  }
  const avc_mb_info* lp = q->pair_left[0];
  if (!lp || (!(q->mbaff & mbaff_left_in) && deblock_mode == 2)) return false;
  if (is_field(lp) == qf) {
    const avc_mb_info* p = lp + (bot ? mb_width : 0);
    averages(q, p, false);
    if (is_intra(p) || is_intra(q)) {
      std::memset(q->bs_left, 4, 4);
      q->deblock_flag = 1;
    } else {
      const bool m0 = motion_differs(p, 1, q, 0, bsl);
      const bool m1 = motion_differs(p, 3, q, 2, bsl);
      for (int k = 0; k < 4; ++k)
        q->bs_left[k] = coded(q, 0, k) || coded(p, 3, k) ? 2 : uint8_t(k < 2 ? m0 : m1);
      q->deblock_flag |= word(q->bs_left);
    }
    return false;
  }
  averages(q, lp, false);
  averages2(q, lp + mb_width, false);
  for (int y = 0; y < 16; ++y) {
    int ym;
    const avc_mb_info* p = mb_left_row(q, y, 16, &ym, true);
    q->bs_left[y] = is_intra(p) || is_intra(q) ? 4 : coded(q, 0, y >> 2) || coded(p, 3, ym >> 2) ? 2 : 1;
  }
  q->deblock_flag = 1;
  return true;
}

}  // namespace

void deblock_mb_strength(avc_mb_info* q, const avc_mb_info* mbs, int mb_width, int slice_type,
                         int deblock_mode, int slice_first_mb, const int32_t* bsl) {
  const int addr = q->mb_addr;
  const int mbx = addr % mb_width;
  // A neighbour outside the slice is filtered only when the filter crosses slice edges.
  auto available = [&](int n) { return n >= 0 && (n >= slice_first_mb || deblock_mode != 2); };
  // Top edge.
  std::memset(q->bs_top, 0, 4);
  std::memset(q->bs_top2, 0, 4);
  std::memset(q->bs_left, 0, 16);
  q->deblock_flag = 0;
  if (q->mbaff & mbaff_pairs_on) {
    pair_outer_edges(q, mbs, mb_width, deblock_mode, bsl);
  } else if (addr >= mb_width && available(addr - mb_width)) {
    const avc_mb_info* p = &mbs[addr - mb_width];
    averages(q, p, true);
    if (is_intra(p) || is_intra(q)) {
      std::memset(q->bs_top, is_field(q) || is_field(p) ? 3 : 4, 4);
      q->deblock_flag = 1;
    } else {
      const bool mixed = is_field(q) != is_field(p);
      const bool m0 = mixed || motion_differs(p, 2, q, 0, bsl);
      const bool m1 = mixed || motion_differs(p, 3, q, 1, bsl);
      for (int k = 0; k < 4; ++k)
        q->bs_top[k] = coded(q, k, 0) || coded(p, k, 3) ? 2 : uint8_t(k < 2 ? m0 : m1);
      q->deblock_flag |= word(q->bs_top);
    }
  }
  // Left edge.
  if (!(q->mbaff & mbaff_pairs_on) && mbx > 0 && available(addr - 1)) {
    const avc_mb_info* p = &mbs[addr - 1];
    averages(q, p, false);
    if (is_intra(p) || is_intra(q)) {
      std::memset(q->bs_left, 4, 4);
      q->deblock_flag = 1;
    } else {
      const bool same = is_field(q) == is_field(p);
      const bool m0 = !same || motion_differs(p, 1, q, 0, bsl);
      const bool m1 = !same || motion_differs(p, 3, q, 2, bsl);
      for (int k = 0; k < 4; ++k)
        q->bs_left[k] = coded(q, 0, k) || coded(p, 3, k) ? 2 : uint8_t(k < 2 ? m0 : m1);
      q->deblock_flag |= word(q->bs_left);
    }
  }
  // Inner edges.
  if (is_intra(q)) {
    std::memset(q->bs_inner, 3, 24);
    q->deblock_flag = 1;
    return;
  }
  const int shape = (slice_type == 1 && (q->mb_kind & (mbk_skip | mbk_direct))) ? 3 : q->partition_kind;
  std::memset(q->bs_inner, 0, 24);
  if (shape == 1) {
    partition_edge(q, q->bs_inner + 16, false, motion_differs(q, 0, q, 2, bsl),
                   motion_differs(q, 0, q, 2, bsl));
  } else if (shape == 2) {
    partition_edge(q, q->bs_inner + 4, true, motion_differs(q, 0, q, 1, bsl),
                   motion_differs(q, 0, q, 1, bsl));
  } else if (shape == 3) {
    partition_edge(q, q->bs_inner + 4, true, motion_differs(q, 0, q, 1, bsl),
                   motion_differs(q, 2, q, 3, bsl));
    partition_edge(q, q->bs_inner + 16, false, motion_differs(q, 0, q, 2, bsl),
                   motion_differs(q, 1, q, 3, bsl));
  }
  if (q->cbp) {
    static const int wh[4][2] = {{4, 4}, {4, 2}, {2, 4}, {2, 2}};
    const int vstep = 3 - wh[shape][0] / 2, hstep = 3 - wh[shape][1] / 2;
    for (int e = 1; e <= 3; e += vstep) {
      uint8_t* b = q->bs_inner + 4 * (e - 1);
      for (int k = 0; k < 4; ++k)
        if (coded(q, e - 1, k) || coded(q, e, k)) b[k] = 2;
      q->deblock_flag |= word(b);
    }
    for (int e = 1; e <= 3; e += hstep) {
      uint8_t* b = q->bs_inner + 12 + 4 * (e - 1);
      for (int k = 0; k < 4; ++k)
        if (coded(q, k, e - 1) || coded(q, k, e)) b[k] = 2;
      q->deblock_flag |= word(b);
    }
  }
}

namespace {

// One edge of 16 luma (or 8 chroma) lines with its four strengths, by the kernels k of the sample
// type S; on 16-bit samples the thresholds scale to the bit depth and the kernels clip to it.
template <bool Luma, class K, class S>
void filter_edge(const K& k, S* p, int step, int line, const uint8_t* bs, int qp_av, int off_a, int off_b,
                 int depth) {
  if (!word(bs)) return;
  const int ia = std::clamp(qp_av + off_a, 0, 51), ib = std::clamp(qp_av + off_b, 0, 51);
  const int sh = depth - 8, maxv = (1 << depth) - 1;
  const int alpha = deblock_alpha_table[ia] << sh, beta = deblock_beta_table[ib] << sh;
  if (bs[0] == 4 && bs[1] == 4 && bs[2] == 4 && bs[3] == 4) {
    if (Luma)
      k.luma_strong(p, step, line, alpha, beta);
    else
      k.chroma_strong(p, step, line, alpha, beta);
    return;
  }
  int8_t tc0[4];
  for (int i = 0; i < 4; ++i)
    tc0[i] = bs[i] ? int8_t(deblock_tc0_table[ia][std::min<int>(bs[i], 3) - 1] << sh) : -1;
  const auto normal = Luma ? k.luma_normal : k.chroma_normal;
  if constexpr (sizeof(S) == 1)
    normal(p, step, line, alpha, beta, tc0);
  else
    normal(p, step, line, alpha, beta, tc0, maxv);
}

}  // namespace

namespace {

// One line across a vertical edge at p[0] (q0; p0 at p[-1]) with strength bs (H.264 8.7.2.3,
// 8.7.2.4): the left edge beside a pair of the other coding, where strength and QP change by row.
// Thresholds scale to the bit depth as the edge kernels' do.
template <class S>
void filter_line(S* p, int bs, int qp_av, int off_a, int off_b, bool luma, int depth = 8) {
  if (!bs) return;
  const int ia = std::clamp(qp_av + off_a, 0, 51), ib = std::clamp(qp_av + off_b, 0, 51);
  const int sh = depth - 8, maxv = (1 << depth) - 1;
  const int alpha = deblock_alpha_table[ia] << sh, beta = deblock_beta_table[ib] << sh;
  const int p0 = p[-1], p1 = p[-2], q0 = p[0], q1 = p[1];
  if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) return;
  auto clip = [maxv](int v) { return S(std::clamp(v, 0, maxv)); };
  if (!luma) {
    if (bs < 4) {
      const int tc = (deblock_tc0_table[ia][bs - 1] << sh) + 1;
      const int d = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
      p[-1] = clip(p0 + d);
      p[0] = clip(q0 - d);
    } else {
      p[-1] = S((2 * p1 + p0 + q1 + 2) >> 2);
      p[0] = S((2 * q1 + q0 + p1 + 2) >> 2);
    }
    return;
  }
  const int p2 = p[-3], q2 = p[2];
  const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
  if (bs < 4) {
    const int tc0 = deblock_tc0_table[ia][bs - 1] << sh;
    const int tc = tc0 + (ap < beta) + (aq < beta);
    const int d = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
    p[-1] = clip(p0 + d);
    p[0] = clip(q0 - d);
    if (ap < beta) p[-2] = S(p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0));
    if (aq < beta) p[1] = S(q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0));
    return;
  }
  const int p3 = p[-4], q3 = p[3];
  const bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
  if (ap < beta && strong) {
    p[-1] = S((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    p[-2] = S((p2 + p1 + p0 + q0 + 2) >> 2);
    p[-3] = S((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
  } else {
    p[-1] = S((2 * p1 + p0 + q1 + 2) >> 2);
  }
  if (aq < beta && strong) {
    p[0] = S((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
    p[1] = S((p0 + q0 + q1 + q2 + 2) >> 2);
    p[2] = S((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
  } else {
    p[0] = S((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

// Whether the left edge lies beside a pair of the other coding, and whether the top edge is a
// frame pair's under a field pair.
bool mixed_left(const avc_mb_info* mb) {
  return (mb->mbaff & mbaff_pairs_on) && mb->pair_left[0] && is_field(mb->pair_left[0]) != is_field(mb);
}
bool field_pair_above(const avc_mb_info* mb) {
  return (mb->mbaff & mbaff_pairs_on) && !is_field(mb) && !(mb->mbaff & mbaff_bottom_mb) &&
         mb->pair_above[0] && is_field(mb->pair_above[0]);
}

// The QPs an edge of a plane filtered as luma averages: the macroblock's own, the left and the
// top neighbours' and, beside a pair of the other coding, those of its second macroblock.
struct edge_qps {
  int own, left, left2, top, top2;
};

// The edges of a plane filtered as luma (luma; 4:4:4 Cb and Cr at their own QPs) with the kernels
// k: vertical edges left to right, then horizontal edges top to bottom; inner edges of 8x8
// transform blocks only on the 8x8 grid. The left edge beside a pair of the other coding is
// filtered line by line, the top edge of a frame pair under a field pair once per field.
template <class K, class S>
void luma_edges(const K& k, const avc_mb_info* mb, S* base, int stride, const edge_qps& q, int off_a,
                int off_b, int depth) {
  auto edge = [&](S* p, int step, int line, const uint8_t* bs, int qp) {
    filter_edge<true>(k, p, step, line, bs, qp, off_a, off_b, depth);
  };
  const bool t8 = (mb->mb_kind & mbk_t8x8) != 0;
  if (mixed_left(mb)) {
    const bool f = is_field(mb);
    for (int y = 0; y < 16; ++y)
      filter_line(base + ptrdiff_t(y) * stride, mb->bs_left[y], (f ? y >> 3 : y & 1) ? q.left2 : q.left,
                  off_a, off_b, true, depth);
  } else {
    edge(base, 1, stride, mb->bs_left, q.left);
  }
  for (int e = 1; e < 4; ++e)
    if (!t8 || e == 2) edge(base + 4 * e, 1, stride, mb->bs_inner + 4 * (e - 1), q.own);
  if (field_pair_above(mb)) {
    // Each field of the pair above against the rows of the same parity.
    edge(base, 2 * stride, 1, mb->bs_top, q.top);
    edge(base + stride, 2 * stride, 1, mb->bs_top2, q.top2);
  } else {
    edge(base, stride, 1, mb->bs_top, q.top);
  }
  for (int e = 1; e < 4; ++e)
    if (!t8 || e == 2)
      edge(base + ptrdiff_t(4 * e) * stride, stride, 1, mb->bs_inner + 12 + 4 * (e - 1), q.own);
}

// The edges of 4:2:0 or 4:2:2 chroma (Cb and Cr) of a macroblock, each 8-line edge through
// edge(p, step, line, bs, qp); 4:2:2 chroma is as high as the luma: vertical edges of 16 lines
// and four horizontal edges.
template <class S, class Edge>
void chroma_edges(const avc_mb_info* mb, S* cb, S* cr, int stride, int off_a, int off_b, bool c422, int depth,
                  Edge&& edge) {
  // A vertical edge of 16 lines: lines 4i..4i+3 take strength i, as the luma rows beside them.
  auto vertical = [&](S* p, const uint8_t* bs, int qp) {
    if (!c422) {
      edge(p, 1, stride, bs, qp);
      return;
    }
    for (int half = 0; half < 2; ++half) {
      const uint8_t b2[4] = {bs[2 * half], bs[2 * half], bs[2 * half + 1], bs[2 * half + 1]};
      edge(p + ptrdiff_t(8 * half) * stride, 1, stride, b2, qp);
    }
  };
  for (int pl = 0; pl < 2; ++pl) {
    S* base = (pl ? cr : cb) + ptrdiff_t(mb->pos_cy) * stride + mb->pos_cx;
    const int qp = pl ? mb->qp_cr : mb->qp_cb;
    const int qp_left = pl ? mb->qp_cr_avg_left : mb->qp_cb_avg_left;
    const int qp_top = pl ? mb->qp_cr_avg_top : mb->qp_cb_avg_top;
    if (mixed_left(mb)) {
      // Beside a pair of the other coding each row takes the strength and the left macroblock's
      // QP of a luma row: 4:2:0 row r that of luma row 2r (field macroblock) or of the luma row of
      // its parity in the same pair of rows (frame macroblock), 4:2:2 row r that of luma row r.
      const bool f = is_field(mb);
      const int qp_left2 = pl ? mb->qp_cr_avg_left2 : mb->qp_cb_avg_left2;
      for (int y = 0; y < (c422 ? 16 : 8); ++y) {
        const int luma_row = c422 ? y : f ? 2 * y : 2 * (y & ~1) + (y & 1);
        const bool second = f ? (c422 ? y >> 3 : y >> 2) != 0 : (y & 1) != 0;
        filter_line(base + ptrdiff_t(y) * stride, mb->bs_left[luma_row], second ? qp_left2 : qp_left, off_a,
                    off_b, false, depth);
      }
    } else {
      vertical(base, mb->bs_left, qp_left);
    }
    vertical(base + 4, mb->bs_inner + 4, qp);
    if (field_pair_above(mb)) {
      const int qp_top2 = pl ? mb->qp_cr_avg_top2 : mb->qp_cb_avg_top2;
      edge(base, 2 * stride, 1, mb->bs_top, qp_top);
      edge(base + stride, 2 * stride, 1, mb->bs_top2, qp_top2);
    } else {
      edge(base, stride, 1, mb->bs_top, qp_top);
    }
    if (c422) {
      // Chroma rows 4, 8 and 12 lie on the luma rows of the same number.
      for (int e = 1; e < 4; ++e)
        edge(base + ptrdiff_t(4 * e) * stride, stride, 1, mb->bs_inner + 12 + 4 * (e - 1), qp);
    } else {
      edge(base + ptrdiff_t(4) * stride, stride, 1, mb->bs_inner + 16, qp);
    }
  }
}

}  // namespace

void deblock_mb_luma_16bit(const avc_mb_info* mb, const avc_mb_config* cfg, uint16_t* plane, int stride,
                           int off_a, int off_b) {
  luma_edges(deblock_kernels_hbd_portable(), mb, plane + ptrdiff_t(mb->pos_y) * stride + mb->pos_x, stride,
             {mb->qp, mb->qp_avg_left, mb->qp_avg_left2, mb->qp_avg_top, mb->qp_avg_top2}, off_a, off_b,
             cfg->bit_depth);
}

void deblock_mb_chroma_16bit(const avc_mb_info* mb, const avc_mb_config* cfg, uint16_t* cb, uint16_t* cr,
                             int stride, int off_a, int off_b) {
  const deblock_edge_kernels_hbd& k = deblock_kernels_hbd_portable();
  const int bd = cfg->bit_depth;
  if (cfg->chroma_format == 0) return;
  if (cfg->chroma_format == 3) {
    // 4:4:4 chroma is filtered as luma is, edge for edge, at the planes' own QPs.
    for (int pl = 0; pl < 2; ++pl) {
      const edge_qps q = pl ? edge_qps{mb->qp_cr, mb->qp_cr_avg_left, mb->qp_cr_avg_left2, mb->qp_cr_avg_top,
                                       mb->qp_cr_avg_top2}
                            : edge_qps{mb->qp_cb, mb->qp_cb_avg_left, mb->qp_cb_avg_left2, mb->qp_cb_avg_top,
                                       mb->qp_cb_avg_top2};
      luma_edges(k, mb, (pl ? cr : cb) + ptrdiff_t(mb->pos_y) * stride + mb->pos_x, stride, q, off_a, off_b,
                 bd);
    }
    return;
  }
  auto edge = [&](uint16_t* p, int step, int line, const uint8_t* bs, int qp) {
    filter_edge<false>(k, p, step, line, bs, qp, off_a, off_b, bd);
  };
  chroma_edges(mb, cb, cr, stride, off_a, off_b, cfg->chroma_format == 2, bd, edge);
}

void deblock_mb_luma_8bit(const avc_mb_info* mb, const avc_mb_config* cfg, uint8_t* plane, int stride,
                          int off_a, int off_b) {
  luma_edges(*cfg->kernels->pixel.deblock_kernels, mb, plane + ptrdiff_t(mb->pos_y) * stride + mb->pos_x,
             stride, {mb->qp, mb->qp_avg_left, mb->qp_avg_left2, mb->qp_avg_top, mb->qp_avg_top2}, off_a,
             off_b, 8);
}

void deblock_mb_chroma_8bit(const avc_mb_info* mb, const avc_mb_config* cfg, uint8_t* cb, uint8_t* cr,
                            int stride, int off_a, int off_b) {
  const deblock_edge_kernels& k = *cfg->kernels->pixel.deblock_kernels;
  auto edge = [&](uint8_t* p, int step, int line, const uint8_t* bs, int qp) {
    filter_edge<false>(k, p, step, line, bs, qp, off_a, off_b, 8);
  };
  chroma_edges(mb, cb, cr, stride, off_a, off_b, cfg->chroma_format == 2, 8, edge);
}

}  // namespace avc
