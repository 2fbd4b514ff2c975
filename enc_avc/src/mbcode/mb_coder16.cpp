// Macroblock coding of the 16-bit sample path: intra macroblocks of I slices of deep (9- to
// 14-bit) 4:2:0 and 4:2:2 pictures. Luma is coded as intra 8x8 (or 4x4 where the picture
// parameters leave out the 8x8 transform), each block's mode chosen by distortion and mode
// bits; chroma as on the 8-bit path with the 2x4 DC transform for 4:2:2.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "avc_control/quant.h"
#include "avc_kernels/kernels.h"
#include "avc_mb/init.h"
#include "avc_mb/transform.h"
#include "avc_mbcode/mb.h"
#include "mb_internal.h"

namespace avc {

struct deep_buffers {
  alignas(16) uint16_t src_y[256];
  alignas(16) uint16_t src_c[2][128];
  alignas(16) uint16_t pred[64];
  alignas(16) uint16_t pred_best[64];
  alignas(16) uint16_t cpred[2][128];
  alignas(16) uint16_t crec[2][128];
  alignas(16) int32_t coef[64];
  alignas(16) int32_t coef_c[2][128];
  uint16_t nb_top[72], nb_left[40];
  // QP step (QP' = QP + QpBdOffset).
  int qp = -1;
  int lambda = 0;
  quant4x4_params q_luma{}, q_chroma[2]{};
  quant8x8_params q_luma8{};
  // Chroma: mode, cbp, DC levels in coding order, AC levels in scan order from 1.
  int chroma_mode = 0, chroma_cbp = 0;
  int16_t dc[2][8];
  int16_t ac[2][8][16];
};

deep_buffers* deep_buffers_create() { return new (std::nothrow) deep_buffers(); }
void deep_buffers_free(deep_buffers* d) { delete d; }

namespace {

// Coding order of the 4:2:2 chroma DC levels among the 2x4 transform's (4 u + v).
constexpr int dc422_order[8] = {0, 1, 4, 2, 3, 5, 6, 7};

int depth(const avc_mb_context* c) { return c->cfg->bit_depth; }
uint16_t max_sample(const avc_mb_context* c) { return uint16_t((1 << depth(c)) - 1); }
uint16_t mid_sample(const avc_mb_context* c) { return uint16_t(1 << (depth(c) - 1)); }
int chroma_rows(const avc_mb_context* c) { return c->cfg->chroma_format == 2 ? 16 : 8; }

const transform_kernels_hbd& tk16(const avc_mb_context* c) {
  return *c->cfg->kernels->transform.transform_kernels16;
}
const dist_kernels_hbd* dist16(const avc_mb_context* c) {
  return c->use_satd ? c->pk->satd_kernels_hbd : c->pk->sad_kernels_hbd;
}

// Quantisation records of the current QP with the bit depth's offset (intra rows of I slices).
void deep_set_qp(avc_mb_context* c, deep_buffers& d) {
  if (d.qp == c->qp) return;
  d.qp = c->qp;
  const avc_mb_config& cfg = *c->cfg;
  const avc_quant_set& qs = *cfg.quant;
  const int off = cfg.qp_bd_offset;
  // Distortion grows with the sample range, so does the weight of the mode bits.
  d.lambda = c->lambda_satd << (depth(c) - 8);
  auto setup4 = [&](quant4x4_params& q, int comp, int qpp) {
    const int r = qpp % 6, s = qpp / 6, qd = qpp + 3;
    q = quant4x4_params{};
    q.qp_div6 = s;
    for (int row = 0; row < 2; ++row) {
      q.mult[row] = qs.mult4[3 * row + comp][r];
      q.dequant[row] = qs.deq4[3 * row + comp][r];
      q.rounding[row] = qs.round4[comp][0][s];
      q.mult_dc[row] = qs.mult4[3 * row + comp][qd % 6];
      q.dequant_dc[row] = qs.deq4[3 * row + comp][qd % 6];
      q.rounding_dc[row] = qs.round4[comp][0][qd / 6];
    }
    q.qp_div6_dc = qd / 6;
  };
  const int qpy = c->qp + off;
  setup4(d.q_luma, 0, qpy);
  quant8x8_params& q8 = d.q_luma8;
  q8 = quant8x8_params{};
  q8.qp_div6 = qpy / 6;
  for (int row = 0; row < 2; ++row) {
    q8.mult[row] = qs.mult8[row][qpy % 6];
    q8.dequant[row] = qs.deq8[row][qpy % 6];
    q8.rounding[row] = qs.round8[0][qpy / 6];
  }
  const int offs[2] = {cfg.cb_offset, cfg.cr_offset};
  for (int pl = 0; pl < 2; ++pl) {
    const int qpi = std::clamp(c->qp + offs[pl], -off, 51);
    const int qpc = qpi < 0 ? qpi : chroma_qp_table[qpi];
    setup4(d.q_chroma[pl], 1 + pl, qpc + off);
    c->qp_c[pl] = std::max(qpc, 0);  // the record's chroma QP (read by deblocking only)
  }
}

// ---- luma ----

int code_block(avc_mb_context* c, deep_buffers& d, luma_cand& lc, int n, int bx, int by) {
  const transform_kernels_hbd& t = tk16(c);
  const int stride = c->pic->rec_stride[0];
  uint16_t* rec = c->pic->rec16[0] + ptrdiff_t(c->mby * 16 + by) * stride + c->mbx * 16 + bx;
  const uint16_t* src = d.src_y + by * 16 + bx;
  const int bd = depth(c);
  int any = 0;
  if (n == 8) {
    t.residual8x8(src, 16, d.pred_best, 8, 1, 1, d.coef);
    t.fwd8x8(1, d.coef);
    const int q8 = (by >> 3) * 2 + (bx >> 3);
    int16_t* lv = lc.levels8[q8];
    if (t.quant8x8(0, &d.q_luma8, d.coef, lv, 1)) guard8x8(c, lv, d.coef, &d.q_luma8, 0, coef_limit8(bd));
    // CAVLC lists: list i of the quadrant stands for its 4x4 block i (in block order).
    for (int i = 0; i < 4; ++i) {
      int nz = 0;
      for (int k = 0; k < 16; ++k) nz += lv[16 * i + k] != 0;
      const int blk = 4 * q8 + i;
      if (nz) lc.block_mask |= 1u << (15 - (blk_x[blk] + 4 * blk_y[blk]));
      any += nz;
    }
    t.inv8x8(1, d.coef);
    t.recon8x8(d.pred_best, 8, d.coef, rec, stride, 1, 1, max_sample(c));
  } else {
    t.residual4x4(src, 16, d.pred_best, 4, 1, 1, d.coef);
    t.fwd4x4(1, d.coef);
    int16_t* lv = lc.levels[(by / 4) * 4 + bx / 4];
    if (t.quant4x4(1, 0, d.coef, lv, &d.q_luma, 0)) {
      guard4x4(c, lv, d.coef, &d.q_luma, 0, 0, coef_limit4(bd));
      for (int k = 0; k < 16; ++k) any += lv[k] != 0;
    }
    if (any) lc.block_mask |= 1u << (15 - (bx / 4 + by));
    t.inv4x4(1, d.coef);
    t.recon4x4(d.pred_best, 4, d.coef, rec, stride, 1, 1, max_sample(c));
  }
  return any;
}

// Intra NxN luma: each block's mode by distortion plus mode bits, coded as it goes.
void code_luma(avc_mb_context* c, deep_buffers& d, luma_cand& lc, int n) {
  const kernel_set& k = *c->pk;
  const intra_nxn_kernels_hbd_t* kt = n == 4 ? k.intra4x4_kernels_hbd : k.intra8x8_kernels_hbd;
  const uint16_t maxv = max_sample(c), mid = mid_sample(c);
  uint16_t* top = d.nb_top + 8;
  uint16_t* left = d.nb_left + 8;
  lc.kind = mbk_i_nxn | (n == 8 ? uint32_t(mbk_t8x8) : 0u);
  lc.i16_mode = 0;
  lc.cbp = 0;
  lc.block_mask = 0;
  lc.dc_coded = 0;
  const int blocks = n == 4 ? 16 : 4, cls = n == 4 ? 0 : 1;
  for (int b = 0; b < blocks; ++b) {
    const int bx = n == 4 ? blk_x[b] * 4 : (b & 1) * 8, by = n == 4 ? blk_y[b] * 4 : (b >> 1) * 8;
    bool at, al, atl, atr;
    fetch_luma(c, static_cast<const uint16_t*>(c->pic->rec16[0]), bx, by, n, top, left, at, al, atl, atr,
               mid);
    if (n == 8) k.intra8x8_filter_neighbours_hbd->filter(top, left, atl ? -1 : 0, at ? -1 : 0, al ? -1 : 0);
    const int pm = predicted_mode(c, lc, bx >> 2, by >> 2);
    int best = -1;
    int64_t best_cost = 0;
    for (int m = 0; m < 9; ++m) {
      if (!mode_ok_nxn(m, at, al, atl)) continue;
      if (m == 2) {
        uint16_t t2[40], l2[40];
        std::copy(top - 1, top + 2 * n, t2);
        std::copy(left - 1, left + n, l2);
        dc_substitute(t2 + 1, l2 + 1, n, at, al, mid);
        kt->mode[2](d.pred, t2 + 1, l2 + 1, maxv);
      } else {
        kt->mode[m](d.pred, top, left, maxv);
      }
      const int64_t cst = dist16(c)->strided[cls](d.src_y + by * 16 + bx, d.pred, 16, n, n) +
                          int64_t(d.lambda) * (m == pm ? 1 : 4);
      if (best < 0 || cst < best_cost) {
        best = m;
        best_cost = cst;
        std::copy(d.pred, d.pred + n * n, d.pred_best);
      }
    }
    for (int y = 0; y < n / 4; ++y)
      for (int x = 0; x < n / 4; ++x) {
        lc.modes[(by / 4 + y) * 4 + bx / 4 + x] = int8_t(best);
        lc.pred_modes[(by / 4 + y) * 4 + bx / 4 + x] = int8_t(pm);
      }
    if (code_block(c, d, lc, n, bx, by)) lc.cbp |= uint8_t(1 << ((by >> 3) * 2 + (bx >> 3)));
  }
}

// ---- chroma ----

// The dequantised DCs of a plane from levels that were limited after the DC stage.
void chroma_dc_rebuild(const avc_mb_context* c, const quant4x4_params& q, const int16_t* coded,
                       int32_t* coef) {
  if (c->cfg->chroma_format == 2) {
    int L[8];  // 4 u + v
    for (int k = 0; k < 8; ++k) L[dc422_order[k]] = coded[k];
    static constexpr int A[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    const int64_t scale = int64_t(q.dequant_dc[0][0]) << q.qp_div6_dc;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 2; ++x) {
        int g = 0;
        for (int u = 0; u < 2; ++u)
          for (int v = 0; v < 4; ++v) g += (u && x ? -1 : 1) * A[v][y] * L[4 * u + v];
        coef[16 * (x + 2 * y)] = int32_t((scale * g + 32) >> 6);
      }
    return;
  }
  const int64_t t = int64_t(q.dequant[0][0]) << (q.qp_div6 + 1);
  const int16_t* L = coded;
  const int g[4] = {L[0] + L[1] + L[2] + L[3], L[0] - L[1] + L[2] - L[3], L[0] + L[1] - L[2] - L[3],
                    L[0] - L[1] - L[2] + L[3]};
  for (int k = 0; k < 4; ++k) coef[16 * k] = int32_t((t * g[k]) >> 6);
}

void chroma_residual16(avc_mb_context* c, deep_buffers& d, uint16_t (*pred)[128]) {
  const transform_kernels_hbd& t = tk16(c);
  const int rows = chroma_rows(c), nb = rows / 2;
  const int64_t limit = coef_limit4(depth(c));
  bool any_dc = false, any_ac = false;
  for (int pl = 0; pl < 2; ++pl) {
    int32_t* coef = d.coef_c[pl];
    const quant4x4_params& q = d.q_chroma[pl];
    t.residual4x4(d.src_c[pl], 8, pred[pl], 8, 2, rows / 4, coef);
    t.fwd4x4(nb, coef);
    int16_t* dcl = d.dc[pl];
    if (rows == 16) {
      int16_t stored[8];
      t.chroma_dc2x4(coef, stored, &q);
      for (int k = 0; k < 8; ++k) dcl[k] = stored[dc422_order[k]];
    } else {
      int32_t* const dcp[4] = {coef, coef + 16, coef + 32, coef + 48};
      t.chroma_dc2x2(dcp, dcl, &q);
    }
    bool limited = false;
    for (int k = 0; k < nb; ++k)
      if (std::abs(int(dcl[k])) > c->level_limit) {
        dcl[k] = int16_t(dcl[k] < 0 ? -c->level_limit : c->level_limit);
        limited = true;
      }
    if (limited) chroma_dc_rebuild(c, q, dcl, coef);
    for (int k = 0; k < nb; ++k) any_dc |= dcl[k] != 0;
    int16_t(*lv)[16] = d.ac[pl];
    const uint32_t mask = t.quant4x4(nb, 0, coef, &lv[0][0], &q, 1);
    for (int b = 0; b < nb; ++b) {
      lv[b][0] = 0;
      if (mask & (1u << (nb - 1 - b))) {
        guard4x4(c, lv[b], coef + 16 * b, &q, 0, 1, limit);
        for (int k = 1; k < 16; ++k) any_ac |= lv[b][k] != 0;
      }
    }
  }
  // AC is coded for both planes or for neither.
  for (int pl = 0; pl < 2; ++pl) {
    int32_t* coef = d.coef_c[pl];
    if (!any_ac)
      for (int b = 0; b < nb; ++b) {
        std::fill(coef + 16 * b + 1, coef + 16 * b + 16, 0);
        std::fill(d.ac[pl][b], d.ac[pl][b] + 16, int16_t(0));
      }
    t.inv4x4(nb, coef);
    t.recon4x4(pred[pl], 8, coef, d.crec[pl], 8, 2, rows / 4, max_sample(c));
  }
  d.chroma_cbp = any_ac ? 2 : any_dc ? 1 : 0;
}

// Chroma mode by the distortion of both planes plus mode bits, then its residual.
void code_chroma16(avc_mb_context* c, deep_buffers& d) {
  const int rows = chroma_rows(c);
  const chroma_pred_kernels_hbd_t* kt =
      rows == 16 ? c->pk->chroma422_pred_kernels_hbd : c->pk->chroma420_pred_kernels_hbd;
  const uint16_t maxv = max_sample(c), mid = mid_sample(c);
  const int cs = c->pic->rec_stride[1];
  uint16_t tops[2][24], lefts[2][24];
  const bool at = c->avail_b, al = c->avail_a, atl = c->avail_d;
  for (int pl = 0; pl < 2; ++pl) {
    const uint16_t* base = c->pic->rec16[1 + pl] + ptrdiff_t(c->mby * rows) * cs + c->mbx * 8;
    uint16_t* top = tops[pl] + 1;
    uint16_t* left = lefts[pl] + 1;
    for (int i = 0; i < 8; ++i) top[i] = at ? base[i - cs] : mid;
    for (int i = 0; i < rows; ++i) left[i] = al ? base[ptrdiff_t(i) * cs - 1] : mid;
    top[-1] = left[-1] = atl ? base[-cs - 1] : mid;
  }
  int best = -1;
  int64_t best_cost = 0;
  alignas(16) uint16_t best_pred[2][128];
  for (int m = 0; m < 4; ++m) {
    if ((m == 1 && !al) || (m == 2 && !at) || (m == 3 && !(at && al && atl))) continue;
    int64_t cst = int64_t(d.lambda) * (m == 0 ? 1 : 3);
    for (int pl = 0; pl < 2; ++pl) {
      const uint16_t* top = tops[pl] + 1;
      const uint16_t* left = lefts[pl] + 1;
      if (m == 0) {
        uint16_t dc[8], kdc[8];
        chroma_dc_values(top, left, at, al, rows / 4, mid, dc);
        // The kernels take 4:2:2 values column by column.
        for (int k = 0; k < 2 * rows / 4; ++k) kdc[k] = rows == 16 ? dc[2 * (k & 3) + (k >> 2)] : dc[k];
        kt->dc(d.cpred[pl], kdc, kdc + rows / 4, maxv);
      } else {
        kt->mode[m](d.cpred[pl], top, left, maxv);
      }
      cst += dist16(c)->strided[1](d.src_c[pl], d.cpred[pl], 8, 8, rows);
    }
    if (best < 0 || cst < best_cost) {
      best = m;
      best_cost = cst;
      std::memcpy(best_pred, d.cpred, sizeof best_pred);
    }
  }
  d.chroma_mode = best;
  chroma_residual16(c, d, best_pred);
}

// Source copies of the macroblock, with black level and denoise.
void prepare16(avc_mb_context* c, deep_buffers& d, int mb_addr) {
  prepare_neighbours(c, mb_addr);
  const int rows = chroma_rows(c);
  c->cur->pos_cy = int16_t(rows * c->mby);
  const int ys = c->pic->src_stride[0], cs = c->pic->src_stride[1];
  const uint16_t* sy = c->pic->src16[0] + ptrdiff_t(c->mby * 16) * ys + c->mbx * 16;
  for (int y = 0; y < 16; ++y)
    std::copy(sy + ptrdiff_t(y) * ys, sy + ptrdiff_t(y) * ys + 16, d.src_y + 16 * y);
  for (int pl = 0; pl < 2; ++pl) {
    const uint16_t* sc = c->pic->src16[1 + pl] + ptrdiff_t(c->mby * rows) * cs + c->mbx * 8;
    for (int y = 0; y < rows; ++y)
      std::copy(sc + ptrdiff_t(y) * cs, sc + ptrdiff_t(y) * cs + 8, d.src_c[pl] + 8 * y);
  }
  const avc_mb_config& cfg = *c->cfg;
  if (cfg.black_level > 0) black_level_clamp_16bit(d.src_y, cfg.black_level, depth(c));
  if (cfg.denoise_y)
    for (int q = 0; q < 4; ++q)
      dct_denoise_block_16bit(d.src_y + (q >> 1) * 128 + (q & 1) * 8, 16, cfg.denoise_y, max_sample(c));
  if (cfg.denoise_c)
    for (int pl = 0; pl < 2; ++pl)
      for (int half = 0; half < rows / 8; ++half)
        dct_denoise_block_16bit(d.src_c[pl] + 64 * half, 8, cfg.denoise_c, max_sample(c));
}

// The chosen reconstruction to the frame store; chroma also to the unfiltered planes.
void store16(avc_mb_context* c, deep_buffers& d) {
  const avc_mb_picture& p = *c->pic;
  const int rows = chroma_rows(c);
  const int ls = p.rec_stride[0], cs = p.rec_stride[1], os = p.out_stride[0], ocs = p.out_stride[1];
  const uint16_t* r = p.rec16[0] + ptrdiff_t(c->mby * 16) * ls + c->mbx * 16;
  uint16_t* o = p.out16[0] + ptrdiff_t(c->mby * 16) * os + c->mbx * 16;
  for (int y = 0; y < 16; ++y)
    std::copy(r + ptrdiff_t(y) * ls, r + ptrdiff_t(y) * ls + 16, o + ptrdiff_t(y) * os);
  for (int pl = 0; pl < 2; ++pl) {
    uint16_t* rc = p.rec16[1 + pl] + ptrdiff_t(c->mby * rows) * cs + c->mbx * 8;
    uint16_t* oc = p.out16[1 + pl] + ptrdiff_t(c->mby * rows) * ocs + c->mbx * 8;
    for (int y = 0; y < rows; ++y) {
      std::copy(d.crec[pl] + 8 * y, d.crec[pl] + 8 * y + 8, rc + ptrdiff_t(y) * cs);
      std::copy(d.crec[pl] + 8 * y, d.crec[pl] + 8 * y + 8, oc + ptrdiff_t(y) * ocs);
    }
  }
}

// The macroblock's chroma levels after its luma: DC of both planes, then their AC blocks.
void put_chroma16(avc_mb_context* c, deep_buffers& d, avc_mb_info* mb, int16_t** out) {
  const int cbp_c = mb->cbp >> 4, nb = chroma_rows(c) / 2;
  if (cbp_c)
    for (int pl = 0; pl < 2; ++pl) {
      const int nz = put_block(d.dc[pl], 0, nb, out);
      mb->total_coeff_dc[1 + pl] = uint8_t(nz);
      if (nz) (pl ? mb->coded_cr : mb->coded_cb) |= 1;
    }
  if (cbp_c == 2)
    for (int pl = 0; pl < 2; ++pl)
      for (int b = 0; b < nb; ++b) {
        const int nz = put_block(d.ac[pl][b], 1, 16, out);
        mb->total_coeff_chroma[pl][4 * (b & 1) + (b >> 1)] = uint8_t(nz);
        if (nz) (pl ? mb->coded_cr : mb->coded_cb) |= 1u << (1 + b);
      }
}

}  // namespace

void avc_mb_encode_frame_16bit(avc_mb_context* c, int mb_addr, int16_t** coeff_out) {
  deep_buffers& d = *c->deep;
  prepare16(c, d, mb_addr);
  deep_set_qp(c, d);
  code_chroma16(c, d);
  luma_cand& lc = c->cand[0];
  code_luma(c, d, lc, (c->candidate_flags & cand_i8) ? 8 : 4);
  c->best = 0;
  store16(c, d);
  chroma_cand& ch = c->chroma;
  ch.mode = d.chroma_mode;
  ch.cbp = d.chroma_cbp;
  fill_info(c, lc, ch, c->cur);
  put_luma_coefficients(c->cur, lc, coeff_out);
  put_chroma16(c, d, c->cur, coeff_out);
}

}  // namespace avc
