// Deblocking of one macroblock: boundary strengths and QP averages from the macroblock
// records (frame macroblocks), then the luma and 4:2:0 chroma edges (H.264 8.7).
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

void deblock_mb_strength(avc_mb_info* q, const avc_mb_info* mbs, int mb_width, int slice_type,
                         int deblock_mode, int slice_first_mb, const int32_t* bsl) {
  const int addr = q->mb_addr;
  const int mbx = addr % mb_width;
  // A neighbour outside the slice is filtered only when the filter crosses slice edges.
  auto available = [&](int n) { return n >= 0 && (n >= slice_first_mb || deblock_mode != 2); };
  // Top edge.
  std::memset(q->bs_top, 0, 4);
  std::memset(q->bs_top2, 0, 4);
  q->deblock_flag = 0;
  if (addr >= mb_width && available(addr - mb_width)) {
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
  std::memset(q->bs_left, 0, 16);
  if (mbx > 0 && available(addr - 1)) {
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

// One edge of 16 luma (or 8 chroma) lines with its four strengths.
template <bool Luma>
void filter_edge(const deblock_edge_kernels& k, uint8_t* p, int step, int line, const uint8_t* bs, int qp_av,
                 int off_a, int off_b) {
  if (!word(bs)) return;
  const int ia = std::clamp(qp_av + off_a, 0, 51), ib = std::clamp(qp_av + off_b, 0, 51);
  const int alpha = deblock_alpha_table[ia], beta = deblock_beta_table[ib];
  if (bs[0] == 4 && bs[1] == 4 && bs[2] == 4 && bs[3] == 4) {
    if (Luma)
      k.luma_strong(p, step, line, alpha, beta);
    else
      k.chroma_strong(p, step, line, alpha, beta);
    return;
  }
  int8_t tc0[4];
  for (int i = 0; i < 4; ++i)
    tc0[i] = bs[i] ? int8_t(deblock_tc0_table[ia][std::min<int>(bs[i], 3) - 1]) : -1;
  if (Luma)
    k.luma_normal(p, step, line, alpha, beta, tc0);
  else
    k.chroma_normal(p, step, line, alpha, beta, tc0);
}

// The same over 16-bit samples: thresholds scaled to the bit depth, chroma edges of 4:2:2 with
// 16 lines (each half with its two strengths) and four horizontal edges.
template <bool Luma>
void filter_edge16(const deblock_edge_kernels_hbd& k, uint16_t* p, int step, int line, const uint8_t* bs,
                   int qp_av, int off_a, int off_b, int depth) {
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
  if (Luma)
    k.luma_normal(p, step, line, alpha, beta, tc0, maxv);
  else
    k.chroma_normal(p, step, line, alpha, beta, tc0, maxv);
}

}  // namespace

void deblock_mb_luma_16bit(const avc_mb_info* mb, const avc_mb_config* cfg, uint16_t* plane, int stride,
                           int off_a, int off_b) {
  const deblock_edge_kernels_hbd& k = deblock_kernels_hbd_portable();
  uint16_t* base = plane + ptrdiff_t(mb->pos_y) * stride + mb->pos_x;
  const bool t8 = (mb->mb_kind & mbk_t8x8) != 0;
  const int bd = cfg->bit_depth;
  filter_edge16<true>(k, base, 1, stride, mb->bs_left, mb->qp_avg_left, off_a, off_b, bd);
  for (int e = 1; e < 4; ++e)
    if (!t8 || e == 2)
      filter_edge16<true>(k, base + 4 * e, 1, stride, mb->bs_inner + 4 * (e - 1), mb->qp, off_a, off_b, bd);
  filter_edge16<true>(k, base, stride, 1, mb->bs_top, mb->qp_avg_top, off_a, off_b, bd);
  for (int e = 1; e < 4; ++e)
    if (!t8 || e == 2)
      filter_edge16<true>(k, base + ptrdiff_t(4 * e) * stride, stride, 1, mb->bs_inner + 12 + 4 * (e - 1),
                          mb->qp, off_a, off_b, bd);
}

void deblock_mb_chroma_16bit(const avc_mb_info* mb, const avc_mb_config* cfg, uint16_t* cb, uint16_t* cr,
                             int stride, int off_a, int off_b) {
  const deblock_edge_kernels_hbd& k = deblock_kernels_hbd_portable();
  const int bd = cfg->bit_depth;
  if (cfg->chroma_format == 0) return;
  if (cfg->chroma_format == 3) {
    // 4:4:4 chroma is filtered as luma is, edge for edge, at the planes' own QPs.
    const bool t8 = (mb->mb_kind & mbk_t8x8) != 0;
    for (int pl = 0; pl < 2; ++pl) {
      uint16_t* base = (pl ? cr : cb) + ptrdiff_t(mb->pos_y) * stride + mb->pos_x;
      const int qp = pl ? mb->qp_cr : mb->qp_cb;
      filter_edge16<true>(k, base, 1, stride, mb->bs_left, pl ? mb->qp_cr_avg_left : mb->qp_cb_avg_left,
                          off_a, off_b, bd);
      for (int e = 1; e < 4; ++e)
        if (!t8 || e == 2)
          filter_edge16<true>(k, base + 4 * e, 1, stride, mb->bs_inner + 4 * (e - 1), qp, off_a, off_b, bd);
      filter_edge16<true>(k, base, stride, 1, mb->bs_top, pl ? mb->qp_cr_avg_top : mb->qp_cb_avg_top, off_a,
                          off_b, bd);
      for (int e = 1; e < 4; ++e)
        if (!t8 || e == 2)
          filter_edge16<true>(k, base + ptrdiff_t(4 * e) * stride, stride, 1, mb->bs_inner + 12 + 4 * (e - 1),
                              qp, off_a, off_b, bd);
    }
    return;
  }
  const bool c422 = cfg->chroma_format == 2;
  // A vertical edge of 16 lines: lines 4i..4i+3 take strength i, as the luma rows beside them.
  auto vertical = [&](uint16_t* p, const uint8_t* bs, int qp) {
    if (!c422) {
      filter_edge16<false>(k, p, 1, stride, bs, qp, off_a, off_b, bd);
      return;
    }
    for (int half = 0; half < 2; ++half) {
      const uint8_t b2[4] = {bs[2 * half], bs[2 * half], bs[2 * half + 1], bs[2 * half + 1]};
      filter_edge16<false>(k, p + ptrdiff_t(8 * half) * stride, 1, stride, b2, qp, off_a, off_b, bd);
    }
  };
  for (int pl = 0; pl < 2; ++pl) {
    uint16_t* base = (pl ? cr : cb) + ptrdiff_t(mb->pos_cy) * stride + mb->pos_cx;
    const int qp = pl ? mb->qp_cr : mb->qp_cb;
    const int qp_left = pl ? mb->qp_cr_avg_left : mb->qp_cb_avg_left;
    const int qp_top = pl ? mb->qp_cr_avg_top : mb->qp_cb_avg_top;
    vertical(base, mb->bs_left, qp_left);
    vertical(base + 4, mb->bs_inner + 4, qp);
    filter_edge16<false>(k, base, stride, 1, mb->bs_top, qp_top, off_a, off_b, bd);
    if (c422) {
      // Chroma rows 4, 8 and 12 lie on the luma rows of the same number.
      for (int e = 1; e < 4; ++e)
        filter_edge16<false>(k, base + ptrdiff_t(4 * e) * stride, stride, 1, mb->bs_inner + 12 + 4 * (e - 1),
                             qp, off_a, off_b, bd);
    } else {
      filter_edge16<false>(k, base + ptrdiff_t(4) * stride, stride, 1, mb->bs_inner + 16, qp, off_a, off_b,
                           bd);
    }
  }
}

void deblock_mb_luma_8bit(const avc_mb_info* mb, const avc_mb_config* cfg, uint8_t* plane, int stride,
                          int off_a, int off_b) {
  const deblock_edge_kernels& k = *cfg->kernels->pixel.deblock_kernels;
  uint8_t* base = plane + ptrdiff_t(mb->pos_y) * stride + mb->pos_x;
  const bool t8 = (mb->mb_kind & mbk_t8x8) != 0;
  // Vertical edges left to right, then horizontal edges top to bottom.
  filter_edge<true>(k, base, 1, stride, mb->bs_left, mb->qp_avg_left, off_a, off_b);
  for (int e = 1; e < 4; ++e)
    if (!t8 || e == 2)
      filter_edge<true>(k, base + 4 * e, 1, stride, mb->bs_inner + 4 * (e - 1), mb->qp, off_a, off_b);
  filter_edge<true>(k, base, stride, 1, mb->bs_top, mb->qp_avg_top, off_a, off_b);
  for (int e = 1; e < 4; ++e)
    if (!t8 || e == 2)
      filter_edge<true>(k, base + ptrdiff_t(4 * e) * stride, stride, 1, mb->bs_inner + 12 + 4 * (e - 1),
                        mb->qp, off_a, off_b);
}

void deblock_mb_chroma420_8bit(const avc_mb_info* mb, const avc_mb_config* cfg, uint8_t* cb, uint8_t* cr,
                               int stride, int off_a, int off_b) {
  const deblock_edge_kernels& k = *cfg->kernels->pixel.deblock_kernels;
  for (int pl = 0; pl < 2; ++pl) {
    uint8_t* base = (pl ? cr : cb) + ptrdiff_t(mb->pos_cy) * stride + mb->pos_cx;
    const int qp = pl ? mb->qp_cr : mb->qp_cb;
    const int qp_left = pl ? mb->qp_cr_avg_left : mb->qp_cb_avg_left;
    const int qp_top = pl ? mb->qp_cr_avg_top : mb->qp_cb_avg_top;
    filter_edge<false>(k, base, 1, stride, mb->bs_left, qp_left, off_a, off_b);
    filter_edge<false>(k, base + 4, 1, stride, mb->bs_inner + 4, qp, off_a, off_b);
    filter_edge<false>(k, base, stride, 1, mb->bs_top, qp_top, off_a, off_b);
    filter_edge<false>(k, base + ptrdiff_t(4) * stride, stride, 1, mb->bs_inner + 16, qp, off_a, off_b);
  }
}

}  // namespace avc
