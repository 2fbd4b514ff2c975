// Motion-compensated prediction of the macroblock's candidates for both sample depths, partition
// unit by partition unit through the depth's kernel tables (mb_traits): luma six-tap
// interpolation with explicit weights, chroma eighth-sample interpolation (4:4:4 chroma as luma),
// and the rounded average of two lists.
#include <algorithm>

#include "mb_internal.h"
#include "mb_pipeline.h"

namespace avc {

namespace {

// Luma sample interpolation of an 8 x rows block (into dst, 16 per row) for samples shallower
// than the kernels' 10 bits: half samples clip to the depth's range before the quarter samples
// average them, as a decoder computes them.
template <class S>
void luma_interp_exact(S* dst, const S* src, int stride, int rows, int mvx, int mvy, int maxv) {
  // Masking and shifting agree for negative vectors: mvx = -5 gives fraction 3 here and whole step
  // -2 in the caller, and -8 + 3 = -5.
  const int fx = mvx & 3, fy = mvy & 3;
  auto clip = [maxv](int v) { return std::clamp(v, 0, maxv); };
  // Six-tap sum left unrounded and unclipped, so that it can feed both the half samples and the
  // second pass for j. Its taps add up to 32.
  auto tap = [](const S* p, ptrdiff_t st) {
    return int(p[-2 * st]) - 5 * p[-st] + 20 * p[0] + 20 * p[st] - 5 * p[2 * st] + p[3 * st];
  };
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < 8; ++x) {
      // All half samples are computed before the case is chosen, so even a whole-sample vector
      // reads two samples before and three after the block in both directions. The reference must
      // be readable there.
      const S* p = src + ptrdiff_t(y) * stride + x;
      const int G = p[0], H = p[1], M = p[stride];
      const int b = clip((tap(p, 1) + 16) >> 5), h = clip((tap(p, stride) + 16) >> 5);
      // s is b taken one row down and m is h taken one column right; the quarter samples nearer
      // those edges average with them.
      const int s = clip((tap(p + stride, 1) + 16) >> 5), m = clip((tap(p + 1, stride) + 16) >> 5);
      int j1 = 0;
      static constexpr int k6[6] = {1, -5, 20, 20, -5, 1};
      // The centre sample filters six raw row sums. The gain is 32 x 32 = 1024, hence the rounding
      // by 512 and the shift by 10; clipping the row sums first would change the result.
      for (int k = 0; k < 6; ++k) j1 += k6[k] * tap(p + ptrdiff_t(k - 2) * stride, 1);
      const int j = clip((j1 + 512) >> 10);
      int v;
      // Vertical fraction times four plus horizontal: fx = 1 and fy = 2 give case 9, the rounded
      // average of h and j.
      switch (fy * 4 + fx) {
        case 0:
          v = G;
          break;
        case 1:
          v = (G + b + 1) >> 1;
          break;
        case 2:
          v = b;
          break;
        case 3:
          v = (b + H + 1) >> 1;
          break;
        case 4:
          v = (G + h + 1) >> 1;
          break;
        case 5:
          v = (b + h + 1) >> 1;
          break;
        case 6:
          v = (b + j + 1) >> 1;
          break;
        case 7:
          v = (b + m + 1) >> 1;
          break;
        case 8:
          v = h;
          break;
        case 9:
          v = (h + j + 1) >> 1;
          break;
        case 10:
          v = j;
          break;
        case 11:
          v = (j + m + 1) >> 1;
          break;
        case 12:
          v = (h + M + 1) >> 1;
          break;
        case 13:
          v = (h + s + 1) >> 1;
          break;
        case 14:
          v = (j + s + 1) >> 1;
          break;
        default:
          v = (s + m + 1) >> 1;
          break;
      }
      dst[16 * y + x] = S(v);
    }
}

bool same(const avc_motion_entry& a, const avc_motion_entry& b) {
  // Two unused entries match whatever vectors they still hold.
  if (a.ref_idx < 0 && b.ref_idx < 0) return true;
  return a.ref_idx == b.ref_idx && a.mvx == b.mvx && a.mvy == b.mvy;
}

bool uniform(const avc_motion_entry (*m)[4]) {
  for (int l = 0; l < 2; ++l)
    for (int q = 0; q < 3; ++q)
      if (!same(m[l][q], m[l][q + 1])) return false;
  return true;
}

// Units of a motion in 8x8 units: {x8, y8, w8, h8}.
int units(const avc_motion_entry (*m)[4], bool per_quadrant, int kind, int u[4][4]) {
  // Equal motion in all four quadrants becomes one 16x16 unit, even when per_quadrant is set; this
  // saves calls and predicts the same samples. Otherwise per_quadrant overrides the given kind
  // with four 8x8 units.
  if (uniform(m))
    kind = 0;
  else if (per_quadrant)
    kind = 3;
  for (int i = 0; i < part_count[kind]; ++i) {
    const int q = part_quadrant(kind, i);
    u[i][0] = q & 1;
    u[i][1] = q >> 1;
    u[i][2] = part_w8[kind];
    u[i][3] = part_h8[kind];
  }
  return part_count[kind];
}

bool mono(const avc_mb_context* c) { return c->cfg->chroma_format == 0; }
bool colour444(const avc_mb_context* c) { return c->cfg->chroma_format == 3; }

}  // namespace

// Predicts one unit from one list into its place in a macroblock buffer of 16 samples per row; the
// rest of dst is untouched. ref_idx indexes the reference table directly, so callers must rule out
// negative values first.
template <class S>
void inter_pred_luma(avc_mb_context* c, S* dst, const avc_motion_entry& m, int list, int x8, int y8, int w8,
                     int h8, int plane) {
  using T = mb_traits<S>;
  const avc_mb_ref& r = c->pic->refs[list][m.ref_idx];
  // 4:4:4 chroma planes have luma's geometry, so luma's stride serves them.
  const int st = c->pic->ref_stride[0];
  // The whole-sample part of the vector is added to the unit's picture position. With mby = 2, y8
  // = 1 and mvy = -5 the source row is 32 + 8 - 2 = 38.
  const S* src = T::ref(r)[plane] + ptrdiff_t(st) * ((m.mvy >> 2) + 16 * c->mby + 8 * y8) + (m.mvx >> 2) +
                 16 * c->mbx + 8 * x8;
  S* d = dst + 8 * y8 * 16 + 8 * x8;
  const bool exact = T::exact_interp(c);
  const int maxv = (1 << c->cfg->bit_depth) - 1;
  alignas(16) uint8_t scratch[512];
  const auto f = T::luma_interp(c).slot[luma_interp_slot(m.mvx, m.mvy)];
  // Works in columns 8 samples wide: a unit with w8 = 2 takes two passes, at offsets 0 and 8,
  // which share one vector and so one kernel.
  for (int h = 0; h < w8; ++h)
    if (exact)
      luma_interp_exact(d + 8 * h, src + 8 * h, st, 8 * h8, m.mvx, m.mvy, maxv);
    else
      f(d + 8 * h, src + 8 * h, scratch, 8 * h8, st, (m.mvx & 3) == 3, (m.mvy & 3) == 3);
  // The slice header weighs luma only.
  if (plane == 0 && r.weighted)
    T::weighted(c).width[w8](d, 8 * h8, 16, r.weight, T::weight_offset(c, r.offset), 16, 5);
  // Comes after the weighting, which can raise a sample above the depth's maximum: at 9 bits a
  // value of 600 becomes 511.
  if (exact)
    for (int y = 0; y < 8 * h8; ++y)
      for (int x = 0; x < 8 * w8; ++x) d[16 * y + x] = std::min(d[16 * y + x], S(maxv));
}

template <class S>
void inter_pred_motion_luma(avc_mb_context* c, S* dst, const avc_motion_entry (*m)[4], bool per_quadrant,
                            int partition_kind) {
  int u[4][4];
  const int n = units(m, per_quadrant, partition_kind, u);
  alignas(16) S tmp[256];
  for (int i = 0; i < n; ++i) {
    const int x8 = u[i][0], y8 = u[i][1], w8 = u[i][2], h8 = u[i][3];
    // The unit's top-left quadrant supplies the motion for the whole unit.
    const int q = x8 + 2 * y8;
    const bool l0 = m[0][q].ref_idx >= 0, l1 = m[1][q].ref_idx >= 0;
    if (l0) inter_pred_luma(c, dst, m[0][q], 0, x8, y8, w8, h8);
    // List 1 goes to tmp only when list 0 already occupies dst, so a unit with a single list needs
    // no copy. With neither list in use dst keeps its old content.
    if (l1) inter_pred_luma(c, l0 ? tmp : dst, m[1][q], 1, x8, y8, w8, h8);
    if (l0 && l1) {
      const int off = 8 * y8 * 16 + 8 * x8;
      mb_traits<S>::copy(c).avg[w8](dst + off, dst + off, tmp + off, 16, 16, 8 * h8);
    }
  }
}

template <class S, size_t N>
void inter_pred_chroma_unit(avc_mb_context* c, S (*out)[N], const avc_motion_entry* m0,
                            const avc_motion_entry* m1, int x8, int y8, int w8, int h8) {
  using T = mb_traits<S>;
  // Without chroma planes the output is left as it was.
  if (mono(c)) return;
  alignas(16) S tmp[2][N];
  const avc_motion_entry* lists[2] = {m0, m1};
  int used = 0;
  if (colour444(c)) {
    // 4:4:4 chroma is predicted as luma is, quarter samples included (16 per row).
    for (int l = 0; l < 2; ++l) {
      // Either list's pointer may be null, which counts as unused just as a negative index does.
      const avc_motion_entry* e = lists[l];
      if (!e || e->ref_idx < 0) continue;
      for (int pl = 0; pl < 2; ++pl)
        inter_pred_luma(c, used ? tmp[pl] : out[pl], *e, l, x8, y8, w8, h8, 1 + pl);
      // Counted after both planes, so that both planes of one list land in the same buffer.
      ++used;
    }
    const int off = 8 * y8 * 16 + 8 * x8;
    if (used == 2)
      for (int pl = 0; pl < 2; ++pl)
        T::copy(c).avg[w8](out[pl] + off, out[pl] + off, tmp[pl] + off, 16, 16, 8 * h8);
    return;
  }
  const int Sc = c->pic->ref_stride[1];
  // 4:2:2 chroma is as high as the luma: eighth samples across, quarter samples down, and no
  // offset between fields of other parities (their chroma rows are the luma rows).
  const bool c422 = c->crows == 16;
  // Chroma rows per quadrant: 4 for 4:2:0 and 8 for 4:2:2. The quadrant at x8 = 1, y8 = 1
  // therefore starts at offset 36 or 68 in rows of 8.
  const int q_rows = c->crows / 2;
  const int off = q_rows * y8 * 8 + 4 * x8;
  for (int l = 0; l < 2; ++l) {
    const avc_motion_entry* e = lists[l];
    if (!e || e->ref_idx < 0) continue;
    const avc_mb_ref& r = c->pic->refs[l][e->ref_idx];
    // A quarter luma sample is an eighth of a chroma sample at half width, so the number serves
    // unchanged. With mbx = 1, x8 = 1 and mvx = 5, X is 101: column 12, fraction 5.
    const int X = e->mvx + 4 * (16 * c->mbx + 8 * x8);
    int iy, fy;
    if (c422) {
      const int Y = e->mvy + 4 * (16 * c->mby + 8 * y8);
      iy = Y >> 2;
      // Doubled because the kernel takes eighths: three quarters becomes 6.
      fy = (Y & 3) << 1;
    } else {
      // The offset joins before the split into row and fraction, so that it can carry into the
      // row.
      const int Y = e->mvy + r.chroma_dy + 4 * (16 * c->mby + 8 * y8);
      iy = Y >> 3;
      fy = Y & 7;
    }
    for (int pl = 0; pl < 2; ++pl) {
      const S* src = T::ref(r)[1 + pl] + ptrdiff_t(Sc) * iy + (X >> 3);
      S* d = used ? tmp[pl] : out[pl];
      T::chroma_interp(c).width[w8](d + off, src, q_rows * h8, Sc, X & 7, fy);
    }
    ++used;
  }
  // Chroma units are half as wide as luma units, hence the table index one lower: w8 = 2 means 8
  // chroma samples, the width that luma reaches with index 1.
  if (used == 2)
    for (int pl = 0; pl < 2; ++pl)
      T::copy(c).avg[w8 - 1](out[pl] + off, out[pl] + off, tmp[pl] + off, 8, 8, q_rows * h8);
}

// Splits the motion exactly as the luma prediction does, so both cover the same units when given
// the same arguments.
template <class S, size_t N>
void inter_pred_motion_chroma(avc_mb_context* c, S (*out)[N], const avc_motion_entry (*m)[4],
                              bool per_quadrant, int partition_kind) {
  int u[4][4];
  const int n = units(m, per_quadrant, partition_kind, u);
  for (int i = 0; i < n; ++i) {
    const int q = u[i][0] + 2 * u[i][1];
    inter_pred_chroma_unit(c, out, &m[0][q], &m[1][q], u[i][0], u[i][1], u[i][2], u[i][3]);
  }
}

// The two depths' instantiations: 8-bit chroma in rows of chroma_mb_max, 16-bit in 256.
template void inter_pred_luma(avc_mb_context*, uint8_t*, const avc_motion_entry&, int, int, int, int, int,
                              int);
template void inter_pred_luma(avc_mb_context*, uint16_t*, const avc_motion_entry&, int, int, int, int, int,
                              int);
template void inter_pred_motion_luma(avc_mb_context*, uint8_t*, const avc_motion_entry (*)[4], bool, int);
template void inter_pred_motion_luma(avc_mb_context*, uint16_t*, const avc_motion_entry (*)[4], bool, int);
// N is part of the signature, so a caller with another plane size needs its own instantiation
// here.
template void inter_pred_chroma_unit(avc_mb_context*, uint8_t (*)[chroma_mb_max], const avc_motion_entry*,
                                     const avc_motion_entry*, int, int, int, int);
template void inter_pred_chroma_unit(avc_mb_context*, uint16_t (*)[256], const avc_motion_entry*,
                                     const avc_motion_entry*, int, int, int, int);
template void inter_pred_motion_chroma(avc_mb_context*, uint8_t (*)[chroma_mb_max],
                                       const avc_motion_entry (*)[4], bool, int);
template void inter_pred_motion_chroma(avc_mb_context*, uint16_t (*)[256], const avc_motion_entry (*)[4],
                                       bool, int);

}  // namespace avc
