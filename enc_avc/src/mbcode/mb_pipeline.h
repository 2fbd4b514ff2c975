// The block pipelines and intra predictions of the macroblock coder, one template over the sample
// type: the 8-bit path (mb_coder.cpp) and the 16-bit path (mb_coder16.cpp) code with the same
// steps; mb_traits says what the sample size changes (coefficient width, kernel tables, the
// sample maximum). Instantiated for uint8_t and uint16_t in mb_pipeline.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "avc_mb/init.h"
#include "mb_internal.h"

namespace avc {

template <class S>
struct mb_traits;

template <>
struct mb_traits<uint8_t> {
  using coef_t = int16_t;
  using transform_t = transform_kernels;
  using dist_t = dist_kernels;
  using intra16_t = intra16x16_kernels_t;
  using intra_nxn_t = intra_nxn_kernels_t;
  using chroma_pred_t = chroma_pred_kernels_t;
  static uint8_t* const* rec(const avc_mb_picture& p) { return p.rec; }
  static uint8_t* const* out(const avc_mb_picture& p) { return p.out; }
  static const transform_t& transform(const avc_mb_context* c) { return *c->tk; }
  static void filter8x8(const avc_mb_context* c, uint8_t* top, uint8_t* left, bool at, bool al, bool atl) {
    c->pk->intra8x8_filter_neighbours->filter(top, left, atl ? -1 : 0, at ? -1 : 0, al ? -1 : 0);
  }
  static const dist_t* dist(const avc_mb_context* c) { return c->dist; }
  static const intra16_t* intra16(const avc_mb_context* c) { return c->pk->intra16x16_kernels; }
  static const intra_nxn_t* intra_nxn(const avc_mb_context* c, int n) {
    return n == 4 ? c->pk->intra4x4_kernels : c->pk->intra8x8_kernels;
  }
  static const chroma_pred_t* chroma_pred(const avc_mb_context* c, int rows) {
    return rows == 16 ? c->pk->chroma422_pred_kernels : c->pk->chroma420_pred_kernels;
  }
  template <class K>
  static void predict(const K* k, int m, uint8_t* out, const uint8_t* top, const uint8_t* left, int) {
    k->mode[m](out, top, left);
  }
  static void chroma_dc(const chroma_pred_t* k, uint8_t* out, const uint8_t* dc, int second, int) {
    k->dc(out, dc, dc + second);
  }
  static void recon4x4(const transform_t& t, const uint8_t* p, int ps, const coef_t* c, uint8_t* r, int rs,
                       int bw, int bh, int) {
    t.recon4x4(p, ps, c, r, rs, bw, bh);
  }
  static void recon8x8(const transform_t& t, const uint8_t* p, int ps, const coef_t* c, uint8_t* r, int rs,
                       int bw, int bh, int) {
    t.recon8x8(p, ps, c, r, rs, bw, bh);
  }
  // Motion-compensated prediction: the reference's planes and the depth's kernel tables.
  static const uint8_t* const* ref(const avc_mb_ref& r) { return r.plane; }
  static const luma_interp_kernels_t& luma_interp(const avc_mb_context* c) { return *c->pk->luma_interp_w8; }
  static const chroma_interp_kernels_t& chroma_interp(const avc_mb_context* c) {
    return *c->pk->chroma_interp_kernels;
  }
  static const weighted_pred_kernels_t& weighted(const avc_mb_context* c) {
    return *c->pk->weighted_pred_kernels;
  }
  static const block_copy_kernels_t& copy(const avc_mb_context* c) { return *c->pk->block_copy_kernels; }
  // The 8-bit kernels round and clip at the path's one depth.
  static bool exact_interp(const avc_mb_context*) { return false; }
  // Weighted-prediction offsets count in steps of the 8-bit range already.
  static int weight_offset(const avc_mb_context*, int offset) { return offset; }
};

template <>
struct mb_traits<uint16_t> {
  using coef_t = int32_t;
  using transform_t = transform_kernels_hbd;
  using dist_t = dist_kernels_hbd;
  using intra16_t = intra16x16_kernels_hbd_t;
  using intra_nxn_t = intra_nxn_kernels_hbd_t;
  using chroma_pred_t = chroma_pred_kernels_hbd_t;
  static uint16_t* const* rec(const avc_mb_picture& p) { return p.rec16; }
  static uint16_t* const* out(const avc_mb_picture& p) { return p.out16; }
  static const transform_t& transform(const avc_mb_context* c) {
    return *c->cfg->kernels->transform.transform_kernels16;
  }
  static void filter8x8(const avc_mb_context* c, uint16_t* top, uint16_t* left, bool at, bool al, bool atl) {
    c->pk->intra8x8_filter_neighbours_hbd->filter(top, left, atl ? -1 : 0, at ? -1 : 0, al ? -1 : 0);
  }
  static const dist_t* dist(const avc_mb_context* c) {
    return c->use_satd ? c->pk->satd_kernels_hbd : c->pk->sad_kernels_hbd;
  }
  static const intra16_t* intra16(const avc_mb_context* c) { return c->pk->intra16x16_kernels_hbd; }
  static const intra_nxn_t* intra_nxn(const avc_mb_context* c, int n) {
    return n == 4 ? c->pk->intra4x4_kernels_hbd : c->pk->intra8x8_kernels_hbd;
  }
  static const chroma_pred_t* chroma_pred(const avc_mb_context* c, int rows) {
    return rows == 16 ? c->pk->chroma422_pred_kernels_hbd : c->pk->chroma420_pred_kernels_hbd;
  }
  template <class K>
  static void predict(const K* k, int m, uint16_t* out, const uint16_t* top, const uint16_t* left, int maxv) {
    k->mode[m](out, top, left, uint16_t(maxv));
  }
  static void chroma_dc(const chroma_pred_t* k, uint16_t* out, const uint16_t* dc, int second, int maxv) {
    k->dc(out, dc, dc + second, uint16_t(maxv));
  }
  static void recon4x4(const transform_t& t, const uint16_t* p, int ps, const coef_t* c, uint16_t* r, int rs,
                       int bw, int bh, int maxv) {
    t.recon4x4(p, ps, c, r, rs, bw, bh, maxv);
  }
  static void recon8x8(const transform_t& t, const uint16_t* p, int ps, const coef_t* c, uint16_t* r, int rs,
                       int bw, int bh, int maxv) {
    t.recon8x8(p, ps, c, r, rs, bw, bh, maxv);
  }
  static const uint16_t* const* ref(const avc_mb_ref& r) { return r.plane16; }
  static const luma_interp_kernels_hbd_t& luma_interp(const avc_mb_context* c) {
    return *c->pk->luma_interp_w8_hbd;
  }
  static const chroma_interp_kernels_hbd_t& chroma_interp(const avc_mb_context* c) {
    return *c->pk->chroma_interp_kernels_hbd;
  }
  static const weighted_pred_kernels_hbd_t& weighted(const avc_mb_context* c) {
    return *c->pk->weighted_pred_kernels_hbd;
  }
  static const block_copy_kernels_hbd_t& copy(const avc_mb_context* c) {
    return *c->pk->block_copy_kernels_hbd;
  }
  // The kernels round and clip at 10 bits: shallower samples clip their half samples to their own
  // range, as a decoder does (luma_interp_exact), and their predictions after weighting.
  static bool exact_interp(const avc_mb_context* c) { return c->cfg->bit_depth < 10; }
  // Offsets count in steps of the 8-bit range.
  static int weight_offset(const avc_mb_context* c, int offset) {
    return offset * (1 << (c->cfg->bit_depth - 8));
  }
};

// What a pipeline codes with: the sample depth, the kernels and the coefficient scratch.
template <class S>
struct mb_samples {
  using traits = mb_traits<S>;
  const avc_mb_context* c;
  const typename traits::transform_t& t;
  typename traits::coef_t* coef;  // 256 coefficients
  int depth;
  int maxv() const { return (1 << depth) - 1; }
  S mid() const { return S(1 << (depth - 1)); }
};

// Copies a w x h block (a block whose dequantised coefficients are all zero reconstructs as its
// prediction; the chosen candidate's samples go to the planes).
template <class S>
void copy_block(const S* src, int ss, S* dst, int ds, int w, int h) {
  for (int y = 0; y < h; ++y)
    std::memcpy(dst + ptrdiff_t(y) * ds, src + ptrdiff_t(y) * ss, sizeof(S) * size_t(w));
}

// Sum of squared differences of a w x h block.
template <class S>
int64_t ssd_block(const S* a, int sa, const S* b, int sb, int w, int h) {
  int64_t sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int64_t d = int64_t(a[ptrdiff_t(y) * sa + x]) - b[ptrdiff_t(y) * sb + x];
      sum += d * d;
    }
  return sum;
}

// The chosen macroblock (mbx, mby) to the frame store: luma and 4:4:4 chroma from the unfiltered
// planes; 4:2:0 and 4:2:2 chroma from crec (8 a row) to the unfiltered planes and the store.
// Monochrome keeps its grey chroma.
template <class S>
void store_macroblock(const avc_mb_picture& p, int mbx, int mby, int chroma_format, const S* const crec[2]) {
  S* const* rec = mb_traits<S>::rec(p);
  S* const* out = mb_traits<S>::out(p);
  const int ls = p.rec_stride[0], cs = p.rec_stride[1], os = p.out_stride[0], ocs = p.out_stride[1];
  copy_block(rec[0] + ptrdiff_t(mby * 16) * ls + mbx * 16, ls, out[0] + ptrdiff_t(mby * 16) * os + mbx * 16,
             os, 16, 16);
  if (chroma_format == 0) return;
  if (chroma_format == 3) {
    for (int pl = 1; pl < 3; ++pl)
      copy_block(rec[pl] + ptrdiff_t(mby * 16) * cs + mbx * 16, cs,
                 out[pl] + ptrdiff_t(mby * 16) * ocs + mbx * 16, ocs, 16, 16);
    return;
  }
  const int rows = chroma_format == 2 ? 16 : 8;
  for (int pl = 0; pl < 2; ++pl) {
    copy_block(crec[pl], 8, rec[1 + pl] + ptrdiff_t(mby * rows) * cs + mbx * 8, cs, 8, rows);
    copy_block(crec[pl], 8, out[1 + pl] + ptrdiff_t(mby * rows) * ocs + mbx * 8, ocs, 8, rows);
  }
}

// The neighbours of the n x n intra block at (bx, by) in a plane coded like luma (its unfiltered
// reconstruction), with their availability; those of 8x8 blocks filtered.
template <class S>
void intra_neighbours(const mb_samples<S>& s, const S* plane, int n, int bx, int by, S* top, S* left,
                      bool& at, bool& al, bool& atl) {
  bool atr;
  fetch_luma(s.c, plane, bx, by, n, top, left, at, al, atl, atr, s.mid());
  if (n == 8) mb_traits<S>::filter8x8(s.c, top, left, at, al, atl);
}

// Mode m (and the predicted mode pm) for the 4x4 blocks of the n x n block at (bx, by).
inline void set_block_modes(luma_cand& lc, int n, int bx, int by, int m, int pm) {
  for (int y = 0; y < n / 4; ++y)
    for (int x = 0; x < n / 4; ++x) {
      lc.modes[(by / 4 + y) * 4 + bx / 4 + x] = int8_t(m);
      lc.pred_modes[(by / 4 + y) * 4 + bx / 4 + x] = int8_t(pm);
    }
}

// Intra 4x4 or 8x8 of a macroblock: lc set to the kind without levels, then each block in coding
// order (top and left: the neighbour arrays, plane: the unfiltered luma) handed with its
// neighbours and predicted mode to block(b, bx, by, at, al, atl, pm), which chooses its mode and
// codes it; false from it ends the walk (false).
template <class S, class F>
bool intra_nxn_walk(const mb_samples<S>& s, luma_cand& lc, int n, const S* plane, S* top, S* left,
                    F&& block) {
  lc.kind = mbk_i_nxn | (n == 8 ? uint32_t(mbk_t8x8) : 0u);
  lc.i16_mode = 0;
  lc.cbp = 0;
  lc.block_mask = 0;
  lc.dc_coded = 0;
  for (int b = 0; b < (n == 4 ? 16 : 4); ++b) {
    const int bx = n == 4 ? blk_x[b] * 4 : (b & 1) * 8, by = n == 4 ? blk_y[b] * 4 : (b >> 1) * 8;
    bool at, al, atl;
    intra_neighbours(s, plane, n, bx, by, top, left, at, al, atl);
    if (!block(b, bx, by, at, al, atl, predicted_mode(s.c, lc, bx >> 2, by >> 2))) return false;
  }
  return true;
}

// Intra prediction of mode m of an n x n block (4, 8 or 16; k is that size's table); DC reads
// substitutes for the neighbours it lacks.
template <class S, class K>
void predict_intra(const mb_samples<S>& s, const K* k, int m, int n, S* out, const S* top, const S* left,
                   bool at, bool al);

// The intra 4x4 or 8x8 mode of an n x n block (src 16 a row) of least distortion (dist: SAD or
// SATD) plus lambda x its mode bits (1 for the predicted mode pm, 4 otherwise) among the modes its
// neighbours allow; its prediction to best (work: scratch). The cost of each mode goes to
// mode_cost when given (INT32_MAX: not allowed), the winner's to *cost. Returns the mode.
template <class S>
int choose_nxn_mode(const mb_samples<S>& s, const typename mb_traits<S>::dist_t* dist, int n, const S* src,
                    const S* top, const S* left, bool at, bool al, bool atl, int pm, int64_t lambda, S* work,
                    S* best, int64_t* cost, int* mode_cost);

// The intra 16x16 mode (vertical, horizontal, DC, plane) of least distortion plus lambda x 2
// with these neighbours; its prediction to best (work: scratch). Returns the mode (-1: none
// allowed) with its cost in *cost.
template <class S>
int choose_intra16_mode(const mb_samples<S>& s, const typename mb_traits<S>::dist_t* dist, const S* src,
                        const S* top, const S* left, bool at, bool al, bool atl, int64_t lambda, S* work,
                        S* best, int64_t* cost);

// One intra 4x4 or 8x8 block (src and rec at the block, src 16 a row) from its prediction (n a
// row): levels to lc with the block's coded bits, reconstruction to rec. Returns the non-zero
// levels.
template <class S>
int code_intra_block(const mb_samples<S>& s, luma_cand& lc, int n, int bx, int by, const S* src,
                     const S* pred, S* rec, int stride, const quant4x4_params& q4, const quant8x8_params& q8);

// The intra 16x16 residual of a plane coded like luma: the sixteen DCs through the 4x4 Hadamard
// (levels kept so that their dequantised values stay within the depth's range), then each block's
// AC; levels to lc, reconstruction to rec. Returns whether an AC level survives.
template <class S>
bool code_intra16_plane(const mb_samples<S>& s, luma_cand& lc, const S* src, const S* pred, S* rec,
                        int stride, const quant4x4_params& q);

// A 16x16 inter residual with the 4x4 (t8 false) or the 8x8 transform and the inter tables:
// levels, coded bits and pattern bits to lc, reconstruction to rec (16 a row). Returns the
// non-zero levels.
template <class S>
int code_inter_residual(const mb_samples<S>& s, luma_cand& lc, const S* src, const S* pred, S* rec,
                        const quant4x4_params& q4, const quant8x8_params& q8, bool t8);

// One chroma plane pair's residual (4:2:0 rows 8, 4:2:2 rows 16; 8 samples a row) with the
// intra (row 0) or inter (row 1) tables: DC levels in coding order, AC levels from scan position 1,
// reconstruction to rec. AC is coded for both planes or for neither. Returns the chroma pattern
// (0, 1 or 2).
template <class S>
int code_chroma_residual(const mb_samples<S>& s, typename mb_traits<S>::coef_t* const coef[2],
                         const S* const src[2], const S* const pred[2], S* const rec[2],
                         const quant4x4_params* q, int row, int rows, int16_t* const dc[2],
                         int16_t (*const ac[2])[16]);

// The intra chroma mode of least distortion of both planes plus mode bits (lambda a bit), from
// the unfiltered planes' neighbours of the macroblock (base: its top-left sample, stride cs);
// its predictions to best[0] and best[1] (8 a row). Returns the mode.
template <class S>
int choose_chroma_mode(const mb_samples<S>& s, const S* const base[2], int cs, int rows,
                       const S* const src[2], int64_t lambda, S* const best[2]);

// The dequantised DCs of a chroma plane (4 or 8 levels in coding order) at the coefficient
// positions of its blocks.
void chroma_dc_dequantise(const quant4x4_params& q, int row, int rows, const int16_t* coded, int64_t* out);

}  // namespace avc
