// Block pipelines and intra predictions of both sample paths (see mb_pipeline.h).
#include "mb_pipeline.h"

#include <algorithm>
#include <cstring>

namespace avc {

namespace {

// Coding order of the 4:2:2 chroma DC levels among the 2x4 transform's (4 u + v).
constexpr int dc422_order[8] = {0, 1, 4, 2, 3, 5, 6, 7};

// The quadrant's four CAVLC lists (list i stands for its 4x4 block i in block order): coded bits
// to lc; returns the non-zero levels.
int mark_lists8x8(luma_cand& lc, int q8, const int16_t* lv) {
  // Adds only to lc.block_mask and never clears it, so the mask must be reset before a
  // macroblock's first block. Bit 15 is the top-left 4x4 block and bit 0 the bottom-right in
  // raster order, while i follows block order: hence the lookup through blk_x and blk_y.
  int any = 0;
  for (int i = 0; i < 4; ++i) {
    int n = 0;
    for (int k = 0; k < 16; ++k) n += lv[16 * i + k] != 0;
    const int blk = 4 * q8 + i;
    if (n) lc.block_mask |= 1u << (15 - (blk_x[blk] + 4 * blk_y[blk]));
    any += n;
  }
  return any;
}

}  // namespace

// Mode 2 is DC in the 4x4, 8x8 and 16x16 numberings alike, so one test serves all three tables.
// Every other mode reads the caller's arrays directly and must have been checked against the
// neighbours beforehand.
template <class S, class K>
void predict_intra(const mb_samples<S>& s, const K* k, int m, int n, S* out, const S* top, const S* left,
                   bool at, bool al) {
  using T = mb_traits<S>;
  if (m != 2) {
    T::predict(k, m, out, top, left, s.maxv());
    return;
  }
  // The substitutes go into copies because the caller's top and left are const and serve the next
  // modes tried as well. Both copies start at index -1, the corner, so t2 + 1 and l2 + 1 line up
  // with top and left.
  S t2[40], l2[40];
  // 4x4 and 8x8 DC read the row above and above-right, 16x16 the row above.
  std::copy(top - 1, top + (n == 16 ? n : 2 * n), t2);
  std::copy(left - 1, left + n, l2);
  dc_substitute(t2 + 1, l2 + 1, n, at, al, s.mid());
  T::predict(k, 2, out, t2 + 1, l2 + 1, s.maxv());
}

// Tries the nine modes in turn and keeps the cheapest; the strict comparison lets the lower mode
// number win a tie. If no mode passed the check, the result would be -1 with *cost and best left
// untouched.
template <class S>
int choose_nxn_mode(const mb_samples<S>& s, const typename mb_traits<S>::dist_t* dist, int n, const S* src,
                    const S* top, const S* left, bool at, bool al, bool atl, int pm, int64_t lambda, S* work,
                    S* best, int64_t* cost, int* mode_cost) {
  const auto* kt = mb_traits<S>::intra_nxn(s.c, n);
  const int cls = n == 4 ? 0 : 1;
  int mode = -1;
  for (int m = 0; m < 9; ++m) {
    if (mode_cost) mode_cost[m] = INT32_MAX;
    if (!mode_ok_nxn(m, at, al, atl)) continue;
    predict_intra(s, kt, m, n, work, top, left, at, al);
    // The predicted mode has a head start of 3 lambda: with lambda 10 it pays 10 and any other
    // mode 40, so another mode must save more than 30 in distortion to win.
    const int64_t cst = dist->strided[cls](src, work, 16, n, n) + lambda * (m == pm ? 1 : 4);
    if (mode_cost) mode_cost[m] = int(cst);
    // The test on mode comes first because *cost holds nothing of this search until one mode has
    // been accepted.
    if (mode < 0 || cst < *cost) {
      mode = m;
      *cost = cst;
      // Sizes the compiler knows: a few moves instead of a library call per better mode.
      if (n == 4)
        std::memcpy(best, work, 16 * sizeof(S));
      else
        std::memcpy(best, work, 64 * sizeof(S));
    }
  }
  return mode;
}

template <class S>
int choose_intra16_mode(const mb_samples<S>& s, const typename mb_traits<S>::dist_t* dist, const S* src,
                        const S* top, const S* left, bool at, bool al, bool atl, int64_t lambda, S* work,
                        S* best, int64_t* cost) {
  const auto* kt = mb_traits<S>::intra16(s.c);
  int mode = -1;
  *cost = no_cost;
  // Vertical needs the row above, horizontal the left column, and plane both with the corner. DC
  // is never skipped, so there is always a candidate.
  for (int m = 0; m < 4; ++m) {
    if ((m == 0 && !at) || (m == 1 && !al) || (m == 3 && !(at && al && atl))) continue;
    predict_intra(s, kt, m, 16, work, top, left, at, al);
    // The 2 lambda is the same for each mode and cannot change the choice here; it only makes
    // *cost comparable with the costs of other macroblock kinds. Source and prediction are both 16
    // a row, as the packed kernel expects.
    const int64_t cst = dist->packed[2](src, work) + 2 * lambda;
    if (mode < 0 || cst < *cost) {
      mode = m;
      *cost = cst;
      std::memcpy(best, work, 256 * sizeof(S));
    }
  }
  return mode;
}

// Runs residual, transform, quantisation, inverse and reconstruction for a single block. The
// reconstruction has to be in rec before the next block is predicted, since that block reads its
// neighbours from there. s.coef is scratch that each call overwrites.
template <class S>
int code_intra_block(const mb_samples<S>& s, luma_cand& lc, int n, int bx, int by, const S* src,
                     const S* pred, S* rec, int stride, const quant4x4_params& q4,
                     const quant8x8_params& q8) {
  using T = mb_traits<S>;
  const auto& t = s.t;
  auto* coef = s.coef;
  if (n == 4) {
    t.residual4x4(src, 16, pred, 4, 1, 1, coef);
    t.fwd4x4(1, coef);
    int16_t* lv = lc.levels[(by / 4) * 4 + bx / 4];
    // Without levels the residual is zero, so the prediction is the reconstruction and the inverse
    // transform is skipped.
    if (!t.quant4x4(1, 0, coef, lv, &q4, 0)) {
      copy_block(pred, 4, rec, stride, 4, 4);
      return 0;
    }
    guard4x4(s.c, lv, coef, &q4, 0, 0, coef_limit4(s.depth));
    // Counted after guard4x4, not taken from the quantiser's result, so that the coded bit and the
    // return value describe the final levels. by is a multiple of 4 and thus already 4 times the
    // block row: bx 8, by 4 gives block 2 + 4 = 6, bit 9.
    int nz = 0;
    for (int k = 0; k < 16; ++k) nz += lv[k] != 0;
    if (nz) lc.block_mask |= 1u << (15 - (bx / 4 + by));
    t.inv4x4(1, coef);
    T::recon4x4(t, pred, 4, coef, rec, stride, 1, 1, s.maxv());
    return nz;
  }
  t.residual8x8(src, 16, pred, 8, 1, 1, coef);
  t.fwd8x8(1, coef);
  const int q = (by >> 3) * 2 + (bx >> 3);
  int16_t* lv = lc.levels8[q];
  const uint32_t mask = t.quant8x8(0, &q8, coef, lv, 1);
  if (mask) guard8x8(s.c, lv, coef, &q8, 0, coef_limit8(s.depth));
  // Runs after guard8x8 so that the coded bits match the final levels. The choice to copy the
  // prediction still rests on the quantiser's own mask.
  const int any = mark_lists8x8(lc, q, lv);
  if (!mask) {
    copy_block(pred, 8, rec, stride, 8, 8);
    return any;
  }
  t.inv8x8(1, coef);
  T::recon8x8(t, pred, 8, coef, rec, stride, 1, 1, s.maxv());
  return any;
}

// The DCs are settled first, then the AC levels, and one inverse pass rebuilds all sixteen blocks.
// lc.cbp is not written here: the caller learns from the return value whether AC must be coded,
// and from lc.dc_coded whether the DC list has levels.
template <class S>
bool code_intra16_plane(const mb_samples<S>& s, luma_cand& lc, const S* src, const S* pred, S* rec,
                        int stride, const quant4x4_params& q) {
  using T = mb_traits<S>;
  const avc_mb_context* c = s.c;
  const auto& t = s.t;
  auto* coef = s.coef;
  const int q6 = q.qp_div6;
  lc.block_mask = 0;
  // Residual blocks in raster order of the 4x4 blocks (block x + 4y at 16 (x + 4y)).
  t.residual4x4(src, 16, pred, 16, 4, 4, coef);
  t.fwd4x4(16, coef);
  t.dc_hadamard4x4(coef);
  const uint8_t* scan = q.field_scan ? field_scan4x4 : zigzag_scan4x4;
  if constexpr (sizeof(S) == 1) {
    // 8-bit residuals keep the kernel's products inside 32 bits.
    t.quant_dc4x4(q6 + 16, coef, lc.dc, q.mult[0][0], 2 * q.rounding[0][0], q.field_scan);
  } else {
    // Deep residuals outgrow the kernel's 32 bits: 64-bit products.
    const int64_t mult = q.mult[0][0], round2 = 2 * int64_t(q.rounding[0][0]);
    // Magnitude and sign are handled apart so that both signs round alike: a quotient of -1.25
    // becomes -1, where shifting the negative product would give -2. The clamp comes before the
    // narrowing to int16_t, which could otherwise wrap.
    for (int p = 0; p < 16; ++p) {
      const int64_t v = coef[16 * scan[p]];
      const int64_t mag = std::min<int64_t>(((v < 0 ? -v : v) * mult + round2) >> (q6 + 16), c->level_limit);
      lc.dc[p] = int16_t(v < 0 ? -mag : mag);
    }
  }
  // Levels whose dequantised DCs would leave the depth's coefficient range are scaled back.
  const int64_t scale = int64_t(q.dequant[0][0]) << q6;
  // For 8-bit samples the range is -32768 to 32767, exactly what the int16_t coefficients hold;
  // for 10-bit it is -131072 to 131071.
  const int64_t lo = -(int64_t(1) << (7 + s.depth)), hi = -lo - 1;
  // Repeats the decoder's inverse Hadamard and scaling on a copy until all sixteen results fit.
  // Each retry shrinks the levels by 7/8 with truncation towards zero (8 becomes 7, 1 becomes 0),
  // so the loop ends at the latest when all are zero.
  for (bool fits = false; !fits;) {
    int64_t h[16];
    for (int p = 0; p < 16; ++p) {
      if (std::abs(lc.dc[p]) > c->level_limit)
        lc.dc[p] = int16_t(lc.dc[p] < 0 ? -c->level_limit : c->level_limit);
      h[scan[p]] = lc.dc[p];
    }
    // Columns first, then rows. The sums are 64-bit because sixteen levels times the scale can
    // exceed 32 bits.
    for (int x = 0; x < 4; ++x) {
      const int64_t a = h[x], b = h[4 + x], cc = h[8 + x], e = h[12 + x];
      h[x] = a + b + cc + e;
      h[4 + x] = a + b - cc - e;
      h[8 + x] = a - b - cc + e;
      h[12 + x] = a - b + cc - e;
    }
    fits = true;
    for (int y = 0; y < 4; ++y) {
      const int64_t* r = h + 4 * y;
      const int64_t v[4] = {r[0] + r[1] + r[2] + r[3], r[0] + r[1] - r[2] - r[3], r[0] - r[1] - r[2] + r[3],
                            r[0] - r[1] + r[2] - r[3]};
      for (const int64_t x : v) {
        const int64_t out = (x * scale + 32) >> 6;
        fits &= out >= lo && out <= hi;
      }
    }
    if (!fits)
      for (int16_t& l : lc.dc) l = int16_t(l * 7 / 8);
  }
  lc.dc_coded = 0;
  // The DC levels return to their blocks' first coefficients at raster position scan[p]. The AC
  // quantiser below starts at scan position 1, so they are still there for dequant_dc4x4.
  for (int p = 0; p < 16; ++p) {
    coef[16 * scan[p]] = lc.dc[p];
    lc.dc_coded |= lc.dc[p] != 0;
  }
  // AC of each block (scan positions 1 to 15).
  const uint32_t mask = t.quant4x4(16, 0, coef, &lc.levels[0][0], &q, 1);
  bool ac = false;
  for (int i = 0; i < 16; ++i) {
    int16_t* lv = lc.levels[i];
    // The DC travels in lc.dc, so position 0 of an AC list must be zero or it would be counted as
    // a level.
    lv[0] = 0;
    if (!(mask & (1u << (15 - i)))) continue;
    guard4x4(c, lv, coef + 16 * i, &q, 0, 1, coef_limit4(s.depth));
    bool any = false;
    for (int k = 1; k < 16; ++k) any |= lv[k] != 0;
    if (any) lc.block_mask |= 1u << (15 - i);
    ac |= any;
  }
  if (!ac && !lc.dc_coded) {
    copy_block(pred, 16, rec, stride, 16, 16);
    return false;
  }
  // A block without AC still needs the inverse transform when there is a DC level, because the
  // Hadamard spreads one DC level over all sixteen blocks.
  if (lc.dc_coded) {
    t.dequant_dc4x4(coef, int32_t(scale));
  } else {
    for (int i = 0; i < 16; ++i) coef[16 * i] = 0;
  }
  t.inv4x4(16, coef);
  T::recon4x4(t, pred, 16, coef, rec, stride, 4, 4, s.maxv());
  return ac;
}

// block_mask and cbp only gain bits below, so nothing of an earlier candidate may remain in them
// when the first block is marked.
template <class S>
int code_inter_residual(const mb_samples<S>& s, luma_cand& lc, const S* src, const S* pred, S* rec,
                        const quant4x4_params& q4, const quant8x8_params& q8, bool t8) {
  using T = mb_traits<S>;
  const auto& t = s.t;
  auto* coef = s.coef;
  int levels = 0;
  clear_luma_levels(lc);
  if (t8) {
    t.residual8x8(src, 16, pred, 16, 2, 2, coef);
    t.fwd8x8(4, coef);
    const uint32_t mask = t.quant8x8(1, &q8, coef, &lc.levels8[0][0], 4);
    // The 8x8 mask has quadrant q at bit q, the reverse direction of the 4x4 mask, whose first
    // block is the highest bit.
    for (int q = 0; q < 4; ++q) {
      int16_t* lv = lc.levels8[q];
      if (mask & (1u << q)) guard8x8(s.c, lv, coef + 64 * q, &q8, 1, coef_limit8(s.depth));
      const int n = mark_lists8x8(lc, q, lv);
      levels += n;
      if (n) lc.cbp = uint8_t(lc.cbp | (1 << q));
    }
    if (!mask) {
      copy_block(pred, 16, rec, 16, 16, 16);
      return 0;
    }
    // Quadrants without levels hold zero coefficients: their inverse is zero too.
    for (int q = 0; q < 4; ++q)
      if (mask & (1u << q)) t.inv8x8(1, coef + 64 * q);
    T::recon8x8(t, pred, 16, coef, rec, 16, 2, 2, s.maxv());
    return levels;
  }
  t.residual4x4(src, 16, pred, 16, 4, 4, coef);
  t.fwd4x4(16, coef);
  const uint32_t mask = t.quant4x4(16, 1, coef, &lc.levels[0][0], &q4, 0);
  // The pattern bit is the block's 8x8 quadrant: b = 6 (x 2, y 1) gives 0 * 2 + 1 = quadrant 1, b
  // = 13 (x 1, y 3) gives 1 * 2 + 0 = quadrant 2.
  for (int b = 0; b < 16; ++b) {  // raster block x + 4y
    if (!(mask & (1u << (15 - b)))) continue;
    guard4x4(s.c, lc.levels[b], coef + 16 * b, &q4, 1, 0, coef_limit4(s.depth));
    int n = 0;
    for (int k = 0; k < 16; ++k) n += lc.levels[b][k] != 0;
    if (!n) continue;
    levels += n;
    lc.block_mask |= 1u << (15 - b);
    lc.cbp = uint8_t(lc.cbp | 1 << ((b >> 3) * 2 + ((b & 3) >> 1)));
  }
  if (!mask) {
    copy_block(pred, 16, rec, 16, 16, 16);
    return 0;
  }
  // Blocks without levels hold zero coefficients: their inverse is zero too. The kernels take
  // blocks in pairs.
  for (int b = 0; b < 16; b += 2)
    if (mask & (3u << (14 - b))) t.inv4x4(2, coef + 16 * b);
  T::recon4x4(t, pred, 16, coef, rec, 16, 4, 4, s.maxv());
  return levels;
}

void chroma_dc_dequantise(const quant4x4_params& q, int row, int rows, const int16_t* coded, int64_t* out) {
  if (rows == 16) {
    // 4:2:2 has its own DC scale and shift (dequant_dc, qp_div6_dc) and rounds with 32 before the
    // shift; 4:2:0 below uses the AC values and truncates. A decoder computes the same, so the two
    // must not be unified.
    int L[8];  // 4 u + v
    for (int k = 0; k < 8; ++k) L[dc422_order[k]] = coded[k];
    static constexpr int A[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    const int64_t scale = int64_t(q.dequant_dc[row][0]) << q.qp_div6_dc;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 2; ++x) {
        int g = 0;
        for (int u = 0; u < 2; ++u)
          for (int v = 0; v < 4; ++v) g += (u && x ? -1 : 1) * A[v][y] * L[4 * u + v];
        out[x + 2 * y] = (scale * g + 32) >> 6;
      }
    return;
  }
  // The extra left shift by 1 before the final shift by 6 amounts to a shift by 5. With dequant
  // 160, qp_div6 0 and a single level 1 in L[0], t is 320 and each of the four DCs becomes 5.
  const int64_t t = int64_t(q.dequant[row][0]) << (q.qp_div6 + 1);
  const int16_t* L = coded;
  const int g[4] = {L[0] + L[1] + L[2] + L[3], L[0] - L[1] + L[2] - L[3], L[0] + L[1] - L[2] - L[3],
                    L[0] - L[1] - L[2] + L[3]};
  for (int k = 0; k < 4; ++k) out[k] = (t * g[k]) >> 6;
}

// Works in two passes, since the pattern is shared: both planes are quantised before either is
// reconstructed. That is why each plane has its own coefficient array instead of the scratch
// s.coef.
template <class S>
int code_chroma_residual(const mb_samples<S>& s, typename mb_traits<S>::coef_t* const coef[2],
                         const S* const src[2], const S* const pred[2], S* const rec[2],
                         const quant4x4_params* qs, int row, int rows, int16_t* const dc[2],
                         int16_t (*const ac[2])[16]) {
  using T = mb_traits<S>;
  using C = typename T::coef_t;
  const avc_mb_context* c = s.c;
  const auto& t = s.t;
  const int nb = rows / 2;
  const int64_t lo = -(int64_t(1) << (7 + s.depth)), hi = -lo - 1;
  bool any_dc = false, any_ac = false;
  for (int pl = 0; pl < 2; ++pl) {
    C* cf = coef[pl];
    // A copy, because table_row is set for this call and the caller's parameters are const.
    quant4x4_params q = qs[pl];
    q.table_row = row;
    t.residual4x4(src[pl], 8, pred[pl], 8, 2, rows / 4, cf);
    t.fwd4x4(nb, cf);
    int16_t* L = dc[pl];
    if (rows == 16) {
      int16_t stored[8];
      t.chroma_dc2x4(cf, stored, &q);
      for (int k = 0; k < 8; ++k) L[k] = stored[dc422_order[k]];
    } else {
      C* const dcp[4] = {cf, cf + 16, cf + 32, cf + 48};
      t.chroma_dc2x2(dcp, L, &q);
    }
    // Levels CAVLC can carry, whose dequantised DCs stay within the depth's coefficient range.
    for (bool fits = false; !fits;) {
      for (int k = 0; k < nb; ++k)
        if (std::abs(L[k]) > c->level_limit) L[k] = int16_t(L[k] < 0 ? -c->level_limit : c->level_limit);
      int64_t v[8];
      chroma_dc_dequantise(q, row, rows, L, v);
      fits = true;
      for (int k = 0; k < nb; ++k) fits &= v[k] >= lo && v[k] <= hi;
      if (!fits) {
        for (int k = 0; k < nb; ++k) L[k] = int16_t(L[k] * 7 / 8);
        continue;
      }
      // Unlike in the luma path, the values stored here are already dequantised, ready for the
      // inverse transform. The range check above makes the narrowing to C lossless.
      for (int k = 0; k < nb; ++k) cf[16 * k] = C(v[k]);
    }
    for (int k = 0; k < nb; ++k) any_dc |= L[k] != 0;
    int16_t(*lv)[16] = ac[pl];
    const uint32_t mask = t.quant4x4(nb, row, cf, &lv[0][0], &q, 1);
    for (int b = 0; b < nb; ++b) {
      lv[b][0] = 0;
      // The first block is the highest of nb bits: bit 3 in 4:2:0, bit 7 in 4:2:2.
      if (mask & (1u << (nb - 1 - b))) {
        guard4x4(c, lv[b], cf + 16 * b, &q, row, 1, coef_limit4(s.depth));
        for (int k = 1; k < 16; ++k) any_ac |= lv[b][k] != 0;
      }
    }
  }
  for (int pl = 0; pl < 2; ++pl) {
    C* cf = coef[pl];
    if (!any_ac)
      for (int b = 0; b < nb; ++b) {
        std::fill(cf + 16 * b + 1, cf + 16 * b + 16, C(0));
        std::fill(ac[pl][b], ac[pl][b] + 16, int16_t(0));
      }
    // If either plane has a level, both take the inverse path; a plane without any simply adds a
    // zero residual.
    if (!any_ac && !any_dc) {
      copy_block(pred[pl], 8, rec[pl], 8, 8, rows);
      continue;
    }
    t.inv4x4(nb, cf);
    T::recon4x4(t, pred[pl], 8, cf, rec[pl], 8, 2, rows / 4, s.maxv());
  }
  return any_ac ? 2 : any_dc ? 1 : 0;
}

// Chroma numbers its modes differently from luma 16x16: 0 is DC, 1 horizontal, 2 vertical, 3
// plane. One mode serves both planes, so their distortions are summed before comparing.
template <class S>
int choose_chroma_mode(const mb_samples<S>& s, const S* const base[2], int cs, int rows,
                       const S* const src[2], int64_t lambda, S* const best[2]) {
  using T = mb_traits<S>;
  const avc_mb_context* c = s.c;
  const auto* kt = T::chroma_pred(c, rows);
  const S mid = s.mid();
  const int maxv = s.maxv();
  S tops[2][40], lefts[2][40];
  // Horizontal and plane prediction need the whole left column; DC takes each half as it is.
  const bool at = c->avail_b, al = c->avail_a && c->avail_a_lo, atl = c->avail_d;
  for (int pl = 0; pl < 2; ++pl) {
    const S* b = base[pl];
    S* top = tops[pl] + 8;
    S* left = lefts[pl] + 8;
    for (int i = 0; i < 8; ++i) top[i] = at ? b[i - cs] : mid;
    std::fill(top + 8, top + 24, top[7]);
    // The upper and lower halves of the left column can be available separately; a missing half is
    // filled with mid, 128 for 8-bit samples.
    for (int i = 0; i < rows; ++i)
      left[i] = (i < rows / 2 ? c->avail_a : c->avail_a_lo) ? b[ptrdiff_t(i) * cs - 1] : mid;
    top[-1] = left[-1] = atl ? b[-cs - 1] : mid;
  }
  int mode = -1;
  int64_t best_cost = 0;
  alignas(16) S work[2][128];
  for (int m = 0; m < 4; ++m) {
    if ((m == 1 && !al) || (m == 2 && !at) || (m == 3 && !(at && al && atl))) continue;
    int64_t cst = lambda * (m == 0 ? 1 : 3);
    for (int pl = 0; pl < 2; ++pl) {
      const S* top = tops[pl] + 8;
      const S* left = lefts[pl] + 8;
      if (m == 0) {
        S dcv[8], kdc[8];
        chroma_dc_values(top, left, at, c->avail_a, c->avail_a_lo, rows / 4, mid, dcv);
        // The kernels take 4:2:2 values column by column.
        for (int k = 0; k < rows / 2; ++k) kdc[k] = rows == 16 ? dcv[2 * (k & 3) + (k >> 2)] : dcv[k];
        T::chroma_dc(kt, work[pl], kdc, rows / 4, maxv);
      } else {
        T::predict(kt, m, work[pl], top, left, maxv);
      }
      cst += T::dist(c)->strided[1](src[pl], work[pl], 8, 8, rows);
    }
    if (mode < 0 || cst < best_cost) {
      mode = m;
      best_cost = cst;
      for (int pl = 0; pl < 2; ++pl) std::memcpy(best[pl], work[pl], sizeof(S) * size_t(8 * rows));
    }
  }
  return mode;
}

// The templates are defined in this source file, so other files can link only to the instances
// listed here; a changed signature must be changed here too. predict_intra appears twice because
// the 16x16 and the smaller blocks use different table types.
#define AVC_MB_PIPELINE(S)                                                                                   \
  template void predict_intra(const mb_samples<S>&, const mb_traits<S>::intra16_t*, int, int, S*, const S*,  \
                              const S*, bool, bool);                                                         \
  template void predict_intra(const mb_samples<S>&, const mb_traits<S>::intra_nxn_t*, int, int, S*,          \
                              const S*, const S*, bool, bool);                                               \
  template int choose_nxn_mode(const mb_samples<S>&, const mb_traits<S>::dist_t*, int, const S*, const S*,   \
                               const S*, bool, bool, bool, int, int64_t, S*, S*, int64_t*, int*);            \
  template int choose_intra16_mode(const mb_samples<S>&, const mb_traits<S>::dist_t*, const S*, const S*,    \
                                   const S*, bool, bool, bool, int64_t, S*, S*, int64_t*);                   \
  template int code_intra_block(const mb_samples<S>&, luma_cand&, int, int, int, const S*, const S*, S*,     \
                                int, const quant4x4_params&, const quant8x8_params&);                        \
  template bool code_intra16_plane(const mb_samples<S>&, luma_cand&, const S*, const S*, S*, int,            \
                                   const quant4x4_params&);                                                  \
  template int code_inter_residual(const mb_samples<S>&, luma_cand&, const S*, const S*, S*,                 \
                                   const quant4x4_params&, const quant8x8_params&, bool);                    \
  template int code_chroma_residual(const mb_samples<S>&, mb_traits<S>::coef_t* const[2], const S* const[2], \
                                    const S* const[2], S* const[2], const quant4x4_params*, int, int,        \
                                    int16_t* const[2], int16_t(*const[2])[16]);                              \
  template int choose_chroma_mode(const mb_samples<S>&, const S* const[2], int, int, const S* const[2],      \
                                  int64_t, S* const[2]);

AVC_MB_PIPELINE(uint8_t)
AVC_MB_PIPELINE(uint16_t)

#undef AVC_MB_PIPELINE

}  // namespace avc
