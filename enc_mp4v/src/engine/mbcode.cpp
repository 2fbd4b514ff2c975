// Macroblock analysis and coding: motion search with half- and quarter-sample refinement,
// vector prediction, motion compensation, the texture trials (transform, quantisation, DC/AC
// prediction, H.263 advanced intra coding), the rate-distortion choice between the candidates
// of I-, P- and B-pictures, the macroblock's coding record, its bits and its reconstruction.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "coding.h"
#include "texture.h"
#include "vlc.h"

const uint8_t m4_h263_chroma_qp[32] = {0,  1,  2,  3,  4,  5,  6,  6,  7,  8,  9,  9,  10, 10, 11, 11,
                                       12, 12, 12, 13, 13, 13, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15};
const uint8_t m4_modified_quant[2][32] = {{0,  3,  1,  2,  3,  4,  5,  6,  7,  8,  9,  9,  10, 11, 12, 13,
                                           14, 15, 16, 17, 18, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28},
                                          {0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14, 15, 16, 17,
                                           18, 19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 31, 31, 26}};
const uint8_t m4_deblock_strength[32] = {0, 1, 1, 2, 2, 3, 3, 4,  4,  4,  5,  5,  6,  6,  7,  7,
                                         7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12, 12};

int m4_dc_scaler(int qp, bool luma) {
  if (qp <= 4) return 8;
  if (luma) return qp <= 8 ? 2 * qp : qp <= 24 ? qp + 8 : 2 * qp - 16;
  return qp <= 24 ? (qp + 13) / 2 : qp - 6;
}

namespace {

constexpr int64_t kMaxCost = INT64_MAX / 4;

int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// ---------------------------------------------------------------------------------------
// Motion compensation.

// Chroma vector (half chroma samples) from one luma vector in coded units.
int chroma_one(int v, bool quarter) {
  if (quarter) v /= 2;
  return (v >> 1) | (v & 1);
}

// Chroma vector from the sum of four luma vectors (each halved first in quarter-sample mode).
int chroma_four(int sum) {
  static const int round16[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
  return round16[sum & 15] + ((sum >> 3) & ~1);
}

void pred_luma(const m4k::kernel_slots& k, uint8_t* dst, int ds, const m4_frame* ref, int x, int y, int vx,
               int vy, int size, bool quarter, int rounding) {
  if (quarter) {
    const uint8_t* s = ref->y + static_cast<ptrdiff_t>(y + (vy >> 2)) * ref->stride + x + (vx >> 2);
    k.qpel(dst, ds, s, ref->stride, size, vx & 3, vy & 3, rounding);
  } else {
    const uint8_t* s = ref->y + static_cast<ptrdiff_t>(y + (vy >> 1)) * ref->stride + x + (vx >> 1);
    k.hpel(dst, ds, s, ref->stride, size, (vx & 1) | ((vy & 1) << 1), rounding);
  }
}

// Both chroma 8x8 blocks of a macroblock at chroma position (x, y) with chroma vector (cx, cy).
void pred_chroma(const m4k::kernel_slots& k, uint8_t* pred, const m4_frame* ref, int x, int y, int cx, int cy,
                 int rounding) {
  const ptrdiff_t off = static_cast<ptrdiff_t>(y + (cy >> 1)) * ref->cstride + x + (cx >> 1);
  const int dxy = (cx & 1) | ((cy & 1) << 1);
  k.hpel(pred + 256, 8, ref->u + off, ref->cstride, 8, dxy, rounding);
  k.hpel(pred + 320, 8, ref->v + off, ref->cstride, 8, dxy, rounding);
}

// Prediction of a whole macroblock from one vector, or from four (per 8x8 block).
void predict_mb(const m4_mb_ctx* c, uint8_t* pred, const m4_frame* ref, const int16_t (*mv)[2], bool four,
                int rounding) {
  const m4k::kernel_slots& k = *c->k;
  const bool q = c->e->quarter;
  const int x = c->mb_x * 16, y = c->mb_y * 16;
  if (!four) {
    pred_luma(k, pred, 16, ref, x, y, mv[0][0], mv[0][1], 16, q, rounding);
    pred_chroma(k, pred, ref, x / 2, y / 2, chroma_one(mv[0][0], q), chroma_one(mv[0][1], q), rounding);
    return;
  }
  int sx = 0, sy = 0;
  // Half-sample prediction is sample by sample: four equal vectors predict the four blocks as
  // one 16x16 block does (the quarter-sample filter mirrors at each block's edges instead).
  const bool one_luma = !q && mv[1][0] == mv[0][0] && mv[1][1] == mv[0][1] && mv[2][0] == mv[0][0] &&
                        mv[2][1] == mv[0][1] && mv[3][0] == mv[0][0] && mv[3][1] == mv[0][1];
  if (one_luma) pred_luma(k, pred, 16, ref, x, y, mv[0][0], mv[0][1], 16, q, rounding);
  for (int b = 0; b < 4; ++b) {
    if (!one_luma)
      pred_luma(k, pred + (b >> 1) * 128 + (b & 1) * 8, 16, ref, x + (b & 1) * 8, y + (b >> 1) * 8, mv[b][0],
                mv[b][1], 8, q, rounding);
    sx += q ? mv[b][0] / 2 : mv[b][0];
    sy += q ? mv[b][1] / 2 : mv[b][1];
  }
  pred_chroma(k, pred, ref, x / 2, y / 2, chroma_four(sx), chroma_four(sy), rounding);
}

// A B macroblock's two-way prediction: the average of the forward and backward predictions
// (B pictures always predict with rounding type 0).
void predict_mb_both(const m4_mb_ctx* c, uint8_t* pred, const m4_frame* fwd, const int16_t (*fv)[2],
                     const m4_frame* bwd, const int16_t (*bv)[2], bool four) {
  alignas(16) uint8_t back[384];
  predict_mb(c, pred, fwd, fv, four, 0);
  predict_mb(c, back, bwd, bv, four, 0);
  c->k->average(pred, 16, pred, 16, back, 16, 16);
  c->k->average(pred + 256, 8, pred + 256, 8, back + 256, 8, 8);
  c->k->average(pred + 320, 8, pred + 320, 8, back + 320, 8, 8);
}

// ---------------------------------------------------------------------------------------
// Vector admissibility and prediction.

// Largest reference position (block-relative) that the visible part of a run of `size` outputs
// reads: `visible` outputs from the block's start, integer offset `off`, a fractional position
// reading one sample further (half samples) or up to four (the quarter-sample filter, which
// mirrors at the block's last sample).
int last_read(int off, int visible, int size, bool frac, bool quarter) {
  if (!frac) return off + visible - 1;
  return off + (quarter ? std::min(size, visible - 1 + 4) : visible);
}

// Whether the visible part of a block reads only visible reference samples. Decoders extend a
// reference beyond a picture edge that is not a multiple of 16 in different ways (from the edge,
// or from the decoded macroblocks beyond it); what the visible picture shows then never depends
// on the way.
bool reads_visible(int bx, int by, int size, int ix, int iy, bool fx, bool fy, bool quarter, int vis_w,
                   int vis_h, int coded_w, int coded_h) {
  if (vis_w < coded_w) {
    const int visible = std::min(size, vis_w - bx);
    if (visible > 0 && bx + last_read(ix, visible, size, fx, quarter) > vis_w - 1) return false;
  }
  if (vis_h < coded_h) {
    const int visible = std::min(size, vis_h - by);
    if (visible > 0 && by + last_read(iy, visible, size, fy, quarter) > vis_h - 1) return false;
  }
  return true;
}

// Whether a vector in coded units may be coded and read for a size x size luma block at
// (bx, by): within the f_code range (unless H.263 Annex D), inside the picture in baseline
// H.263, inside the padded reference everywhere, and reading only visible samples for visible
// outputs; 8x8 blocks start at most 16 samples before the picture.
bool vector_ok(const m4_mb_ctx* c, int vx, int vy, int bx, int by, int size, int f_code) {
  const m4_engine* e = c->e;
  if (!(e->short_header && e->annex_d)) {
    const int f = 1 << (f_code - 1);
    if (vx < -32 * f || vx > 32 * f - 1 || vy < -32 * f || vy > 32 * f - 1) return false;
  }
  const int s = e->quarter ? 2 : 1;
  // A macroblock's vectors keep it within one macroblock of the picture: decoders of the Xvid
  // family clip vectors reaching further before they derive the chroma vector.
  if (!e->short_header) {
    const int u = 16 << s;
    if (vx < -(c->mb_x + 1) * u || vx > (e->mb_w - c->mb_x) * u || vy < -(c->mb_y + 1) * u ||
        vy > (e->mb_h - c->mb_y) * u)
      return false;
  }
  const int ix = vx >> s, iy = vy >> s;
  const bool fx = (vx & ((1 << s) - 1)) != 0, fy = (vy & ((1 << s) - 1)) != 0;
  const int px = bx + ix, py = by + iy;
  if (e->short_header && !e->annex_d)
    return px >= 0 && py >= 0 && px + size - 1 + fx <= e->coded_w - 1 && py + size - 1 + fy <= e->coded_h - 1;
  const int lo = size == 8 ? -16 : -32;
  if (px < lo || py < lo || px + size + 1 > e->coded_w + 32 || py + size + 1 > e->coded_h + 32) return false;
  return reads_visible(bx, by, size, ix, iy, fx, fy, e->quarter, e->snap_w, e->snap_h, e->coded_w,
                       e->coded_h);
}

// The same for the chroma blocks of a macroblock with chroma vector (cx, cy) in half chroma
// samples; four-vector chroma starts at most 8 samples before the picture.
bool chroma_ok(const m4_mb_ctx* c, int cx, int cy, bool four) {
  const m4_engine* e = c->e;
  const int bx = c->mb_x * 8, by = c->mb_y * 8;
  const int px = bx + (cx >> 1), py = by + (cy >> 1);
  const int lo = four ? -8 : -16;
  if (px < lo || py < lo || px + 9 > e->coded_w / 2 + 16 || py + 9 > e->coded_h / 2 + 16) return false;
  if (e->short_header && !e->annex_d) return true;
  return reads_visible(bx, by, 8, cx >> 1, cy >> 1, cx & 1, cy & 1, false, e->snap_w / 2, e->snap_h / 2,
                       e->coded_w / 2, e->coded_h / 2);
}

// Whether a macroblock's prediction from one vector (or four) may be used.
bool prediction_ok(const m4_mb_ctx* c, const int16_t (*mv)[2], bool four, int f_code, bool limit_range) {
  const bool q = c->e->quarter;
  const int x = c->mb_x * 16, y = c->mb_y * 16;
  const int f = limit_range ? f_code : 7;
  if (!four) {
    if (!vector_ok(c, mv[0][0], mv[0][1], x, y, 16, f)) return false;
    return chroma_ok(c, chroma_one(mv[0][0], q), chroma_one(mv[0][1], q), false);
  }
  int sx = 0, sy = 0;
  for (int b = 0; b < 4; ++b) {
    if (!vector_ok(c, mv[b][0], mv[b][1], x + (b & 1) * 8, y + (b >> 1) * 8, 8, f)) return false;
    sx += q ? mv[b][0] / 2 : mv[b][0];
    sy += q ? mv[b][1] / 2 : mv[b][1];
  }
  return chroma_ok(c, chroma_four(sx), chroma_four(sy), true);
}

// Median prediction of block `block`'s vector in a P-picture (block 0 serves one-vector
// macroblocks); own holds the vectors of this macroblock's earlier blocks.
void predict_vector(const m4_mb_ctx* c, const int16_t (*own)[2], int block, int* px, int* py) {
  const m4_engine* e = c->e;
  const std::vector<m4_mb>& mbs = c->job->rec->mbs;
  const int x = c->mb_x, y = c->mb_y, w = e->mb_w;
  const bool first_line = y == c->packet_row;
  auto left = [&](int b, int comp) {
    return x > 0 ? mbs[static_cast<size_t>(y) * w + x - 1].mv[b][comp] : 0;
  };
  auto above = [&](int b, int comp) { return mbs[static_cast<size_t>(y - 1) * w + x].mv[b][comp]; };
  auto above_right = [&](int b, int comp) {
    return x < w - 1 ? mbs[static_cast<size_t>(y - 1) * w + x + 1].mv[b][comp] : 0;
  };
  for (int comp = 0; comp < 2; ++comp) {
    int a, b, cc;
    switch (block) {
      case 0:
        if (first_line) {
          (comp ? *py : *px) = left(1, comp);
          continue;
        }
        a = left(1, comp), b = above(2, comp), cc = above_right(2, comp);
        break;
      case 1:
        if (first_line) {
          (comp ? *py : *px) = own[0][comp];
          continue;
        }
        a = own[0][comp], b = above(3, comp), cc = above_right(2, comp);
        break;
      case 2:
        a = left(3, comp), b = own[0][comp], cc = own[1][comp];
        break;
      default:
        a = own[2][comp], b = own[0][comp], cc = own[1][comp];
        break;
    }
    (comp ? *py : *px) = median3(a, b, cc);
  }
}

// ---------------------------------------------------------------------------------------
// Motion search.

// Vector bits for the search cost.
// Inlined: the search asks at every point it tries.
[[gnu::always_inline]] inline int vector_bits(const m4_mb_ctx* c, int dx, int dy, int f_code) {
  if (c->e->short_header && c->e->annex_d) return m4_umv_bits(dx) + m4_umv_bits(dy);
  return m4_mvd_bits(dx, f_code) + m4_mvd_bits(dy, f_code);
}

const int kLambda16[32] = {0,  1,  1,  2,  2,  3,  4,  4,  5,  5,  6,  7,  7,  8,  8,  9,
                           10, 10, 11, 11, 12, 13, 13, 14, 14, 15, 16, 16, 17, 17, 18, 19};
const int kLambda8[32] = {0,  2,  3,  5,  6,  8,  9,  11, 12, 14, 15, 17, 18, 20, 21, 23,
                          24, 26, 27, 29, 30, 32, 33, 35, 36, 38, 39, 41, 42, 44, 45, 47};

struct search {
  const m4_mb_ctx* c;
  const m4_frame* ref;
  const uint8_t* cur;  // the block in the macroblock's source copy (stride 16)
  int bx, by, size;    // block position in the picture and its size
  int px, py;          // predictor (coded units)
  int f_code;
  int lambda;
  int rounding;
  int shift;  // coded units per sample: 1 half, 2 quarter
  // Set once: the block's place in the reference, its SAD member, and the coded vectors that
  // need no further check (the search asks at every point it tries).
  const uint8_t* at;  // the reference at the block
  m4k::sad_fn sad;
  int min_vx, max_vx, min_vy, max_vy;
  const uint8_t* mvd_bits = nullptr;  // by difference, |difference| < mvd_half; null with Annex D
  int mvd_half = 0;
  uint32_t zero_sad = UINT32_MAX;  // the SAD at (0, 0) when the caller has it already

  search(const m4_mb_ctx* ctx, const m4_frame* reference, const uint8_t* block, int x, int y, int block_size,
         int pred_x, int pred_y, int fc, int lam, int round, int units)
      : c(ctx),
        ref(reference),
        cur(block),
        bx(x),
        by(y),
        size(block_size),
        px(pred_x),
        py(pred_y),
        f_code(fc),
        lambda(lam),
        rounding(round),
        shift(units) {
    at = ref->y + static_cast<ptrdiff_t>(by) * ref->stride + bx;
    sad = size == 16 ? c->k->sad16 : c->k->sad8;
    // Within the f_code range and at least four samples inside the padded reference (the chroma
    // block is then inside as well) of a picture without invisible coded samples; none where
    // every vector needs the full check.
    const m4_engine* e = c->e;
    min_vx = min_vy = 1, max_vx = max_vy = 0;
    if (!e->short_header && e->snap_w == e->coded_w && e->snap_h == e->coded_h) {
      const int f = 32 << (f_code - 1);
      const int lo = (size == 8 ? -16 : -32) + 4;
      // floor(v / 2^shift) >= a exactly when v >= a * 2^shift; <= b when v < (b + 1) * 2^shift.
      min_vx = std::max(-f, (lo - bx) * (1 << shift));
      min_vy = std::max(-f, (lo - by) * (1 << shift));
      max_vx = std::min(f - 1, (e->coded_w + 32 - size - 5 - bx + 1) * (1 << shift) - 1);
      max_vy = std::min(f - 1, (e->coded_h + 32 - size - 5 - by + 1) * (1 << shift) - 1);
      const int u = 16 << shift;  // as vector_ok: within one macroblock of the picture
      min_vx = std::max(min_vx, -(c->mb_x + 1) * u), max_vx = std::min(max_vx, (e->mb_w - c->mb_x) * u);
      min_vy = std::max(min_vy, -(c->mb_y + 1) * u), max_vy = std::min(max_vy, (e->mb_h - c->mb_y) * u);
    }
    if (!(e->short_header && e->annex_d) && f_code >= 1 && f_code <= 7)
      mvd_bits = m4_mvd_bits_row(f_code), mvd_half = 32 << f_code;
  }

  // The search's vector bits (vector_bits from a table).
  int bits(int dx, int dy) const {
    if (mvd_bits && dx > -mvd_half && dx < mvd_half && dy > -mvd_half && dy < mvd_half)
      return mvd_bits[dx] + mvd_bits[dy];
    return vector_bits(c, dx, dy, f_code);
  }

  uint32_t sad_full(int ix, int iy) const {
    if ((ix | iy) == 0 && zero_sad != UINT32_MAX) return zero_sad;
    return sad(cur, 16, at + static_cast<ptrdiff_t>(iy) * ref->stride + ix, ref->stride);
  }
  uint32_t sad_coded(int vx, int vy) const {
    if (shift == 1) {
      const uint8_t* r = ref->y + static_cast<ptrdiff_t>(by + (vy >> 1)) * ref->stride + bx + (vx >> 1);
      return c->k->hpel_sad(cur, 16, r, ref->stride, size, (vx & 1) | ((vy & 1) << 1), rounding);
    }
    alignas(16) uint8_t tmp[256];
    const uint8_t* r = ref->y + static_cast<ptrdiff_t>(by + (vy >> 2)) * ref->stride + bx + (vx >> 2);
    c->k->qpel(tmp, 16, r, ref->stride, size, vx & 3, vy & 3, rounding);
    return size == 16 ? c->k->sad16(cur, 16, tmp, 16) : c->k->sad8(cur, 16, tmp, 16);
  }
  bool ok(int vx, int vy) const {
    if (vx >= min_vx && vx <= max_vx && vy >= min_vy && vy <= max_vy) return true;
    if (size == 8) return vector_ok(c, vx, vy, bx, by, 8, f_code);
    const int16_t v[1][2] = {{static_cast<int16_t>(vx), static_cast<int16_t>(vy)}};
    return prediction_ok(c, v, false, f_code, true);
  }
  // Cost of a whole-sample vector, or UINT32_MAX when it is not admissible.
  uint32_t cost_full(int ix, int iy) const {
    const int vx = ix << shift, vy = iy << shift;
    if (!ok(vx, vy)) return UINT32_MAX;
    return sad_full(ix, iy) + static_cast<uint32_t>(lambda * bits(vx - px, vy - py));
  }
  uint32_t cost_coded(int vx, int vy) const {
    if (!ok(vx, vy)) return UINT32_MAX;
    return sad_coded(vx, vy) + static_cast<uint32_t>(lambda * bits(vx - px, vy - py));
  }

  // Diamond search from (ix, iy) with cost `best`; the large diamond moves at most `steps`
  // times, then the small diamond settles.
  void diamond(int* ix, int* iy, uint32_t* best, int steps) const {
    static const int large[8][2] = {{0, 2}, {-1, 1}, {-2, 0}, {-1, -1}, {0, -2}, {1, -1}, {2, 0}, {1, 1}};
    static const int small[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
    int s = 0, e = 7;
    for (int step = 0; step < steps; ++step) {
      int found = -1;
      int bxv = *ix, byv = *iy;
      for (int i = s; i <= e; ++i) {
        const int k = i & 7;
        const uint32_t v = cost_full(*ix + large[k][0], *iy + large[k][1]);
        if (v < *best) *best = v, found = k, bxv = *ix + large[k][0], byv = *iy + large[k][1];
      }
      if (found < 0) break;
      *ix = bxv, *iy = byv;
      if (found & 1)
        s = found - 1, e = found + 1;
      else
        s = found - 2, e = found + 2;
      if (s < 0) s += 8, e += 8;
    }
    for (const auto& d : small) {
      const uint32_t v = cost_full(*ix + d[0], *iy + d[1]);
      if (v < *best) *best = v, *ix += d[0], *iy += d[1];
    }
  }

  // Sub-sample refinement of a coded vector: half samples (8 neighbours), or quarter samples
  // (8 neighbours at 2 quarters, then 8 at 1).
  void refine(int* vx, int* vy, uint32_t* best) const {
    if (c->e->params.subpel_depth == 0) return;
    // Below the highest search effort five neighbours of the eight are tried.
    const bool cheap = c->e->params.search_effort < 2;
    const int stages = shift == 2 ? 2 : 1;
    for (int st = 0; st < stages; ++st) {
      const int d = shift == 2 && st == 0 ? 2 : 1;
      const int cx = *vx, cy = *vy;
      if (cheap) {
        // The four axial neighbours, then the one diagonal between the better of each pair.
        const uint32_t l = cost_coded(cx - d, cy), r = cost_coded(cx + d, cy);
        const uint32_t u = cost_coded(cx, cy - d), w = cost_coded(cx, cy + d);
        const int hx = l < r ? -d : d, hy = u < w ? -d : d;
        const uint32_t h = std::min(l, r), v = std::min(u, w);
        if (h < *best) *best = h, *vx = cx + hx, *vy = cy;
        if (v < *best) *best = v, *vx = cx, *vy = cy + hy;
        const uint32_t g = cost_coded(cx + hx, cy + hy);
        if (g < *best) *best = g, *vx = cx + hx, *vy = cy + hy;
        continue;
      }
      for (int dy = -d; dy <= d; dy += d)
        for (int dx = -d; dx <= d; dx += d) {
          if (!dx && !dy) continue;
          const uint32_t v = cost_coded(cx + dx, cy + dy);
          if (v < *best) *best = v, *vx = cx + dx, *vy = cy + dy;
        }
    }
  }
};

int step_limit(int f_code) {
  static const int limits[8] = {8, 8, 16, 19, 22, 24, 24, 24};
  return limits[std::clamp(f_code, 0, 7)];
}

// Early exit of the zero vector.
uint32_t zero_threshold(int qp) { return qp < 6 ? static_cast<uint32_t>(4 << qp) : 256u; }

// ---------------------------------------------------------------------------------------
// Quantisation.

// Clears a block of 64 coefficients (a library memset of unknown alignment starts slowly, and
// the texture trials clear blocks at every candidate).
inline void clear_block(int16_t* p) {
#if defined(__SSE2__)
  const __m128i z = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), z);
#else
  std::memset(p, 0, 64 * sizeof(int16_t));
#endif
}

#if defined(__SSE2__)
// The first eight coefficients from `start` on (0 or 1): the blocks' sums below skip the DC of
// intra blocks; the compiler left their loops scalar.
inline __m128i from_start(int start) {
  return _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                         _mm_set1_epi16(static_cast<int16_t>(start - 1)));
}

inline int32_t lanes_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return _mm_cvtsi128_si32(v);
}
#endif

}  // namespace

int m4_level_peak(const int16_t* level, int start) {
#if defined(__SSE2__)
  if (start <= 1) {
    const __m128i zero = _mm_setzero_si128();
    __m128i m = zero;
    for (int i = 0; i < 64; i += 8) {
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(level + i));
      if (i == 0) c = _mm_and_si128(c, from_start(start));
      m = _mm_max_epi16(m, _mm_max_epi16(c, _mm_subs_epi16(zero, c)));
    }
    m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0xB1));
    m = _mm_max_epi16(m, _mm_shufflelo_epi16(m, 0xB1));
    return _mm_extract_epi16(m, 0);
  }
#endif
  int peak = 0;
  for (int i = start; i < 64; ++i) peak = std::max(peak, std::abs(static_cast<int>(level[i])));
  return std::min(peak, 32767);
}

namespace {

void limit_levels(int16_t* level, int16_t* coef, int qp, int start, int max_level) {
  const int step = 2 * qp, add = (qp & 1) ? qp : qp - 1;
  // Nearly every block is within the limits: one pass for the largest level decides.
  const int peak = m4_level_peak(level, start);
  if (peak <= max_level && step * peak + add <= 2047) return;
  for (int i = start; i < 64; ++i) {
    int L = std::abs(level[i]);
    if (!L) continue;
    if (L <= max_level && step * L + add <= 2047) continue;
    while (L > max_level || step * L + add > 2047) --L;
    const int s = level[i] < 0 ? -1 : 1;
    level[i] = static_cast<int16_t>(s * L);
    coef[i] = static_cast<int16_t>(L ? s * (step * L + add) : 0);
  }
}

// Right after the quantiser: `coef` holds its reconstruction, already limited to -2048..2047.
void limit_mpeg_levels(int16_t* level, int16_t* coef, int qp, bool intra) {
  // A level too large shows as a reconstruction at the limit (2046 or beyond once the mismatch
  // control toggled it); without one the quantiser's reconstruction is the final one.
  int at_limit = 0;
  for (int i = 0; i < 64; ++i) at_limit |= coef[i] >= 2046 || coef[i] <= -2046;
  if (!at_limit) return;
  const int16_t* m = intra ? m4k::mpeg_intra_matrix : m4k::mpeg_inter_matrix;
  for (int i = intra ? 1 : 0; i < 64; ++i) {
    int L = std::abs(level[i]);
    if (!L) continue;
    auto rec = [&](int l) { return intra ? (l * m[i] * qp) >> 3 : ((2 * l + 1) * m[i] * qp) >> 4; };
    while (L > 2047 || rec(L) > 2047) --L;
    level[i] = static_cast<int16_t>(level[i] < 0 ? -L : L);
  }
  const int16_t keep = coef[0];
  m4k::dequant_mpeg(level, coef, qp, intra);
  if (intra) coef[0] = keep;
}

// Decoders disagree on the mismatch control of MPEG-quantised intra blocks: the standard's
// toggles the last coefficient when the reconstruction sums to an even value, Xvid and libavcodec
// outside its bit-exact mode leave the block as it is. An odd sum is left alone by all of them,
// so an even one is made odd by the cheapest change of one level (the DC when its scaler is odd).
// Returns the change of the squared error.
int64_t make_intra_sum_odd(int16_t* level, int16_t* coef, const int16_t* orig, int* qdc, int dc, int dc_scale,
                           int qp) {
  int sum = 0;
  for (int i = 0; i < 64; ++i) sum += coef[i];
  if (sum & 1) return 0;
  auto sq = [](int64_t v) { return v * v; };
  // Bits priced in squared error: a new level costs about 8 bits, a removed one saves about 6.
  const int64_t lambda = static_cast<int64_t>(qp) * qp;
  int64_t best_cost = INT64_MAX, best_delta = 0;
  int best_pos = -1, best_level = 0, best_value = 0;
  if (dc_scale & 1)
    for (int q : {*qdc - 1, *qdc + 1}) {
      if (q < 0 || q * dc_scale > 2047) continue;
      const int64_t delta = sq(dc - q * dc_scale) - sq(dc - coef[0]);
      if (delta < best_cost)
        best_cost = best_delta = delta, best_pos = 0, best_level = q, best_value = q * dc_scale;
    }
  bool any = false;
  for (int i = 1; i < 64; ++i) any = any || level[i];
  for (int i = 1; i < 64; ++i) {
    const int L = std::abs(level[i]);
    const int sign = level[i] ? (level[i] < 0 ? -1 : 1) : (orig[i] < 0 ? -1 : 1);
    for (int n : {L - 1, L + 1}) {
      if (n < 0 || n > 2047) continue;
      const int p = (n * m4k::mpeg_intra_matrix[i] * qp) >> 3;
      if (p > 2047) continue;
      const int v = sign * p;
      if (!((v ^ coef[i]) & 1)) continue;
      const int64_t delta = sq(orig[i] - v) - sq(orig[i] - coef[i]);
      const int bits = L == 0 ? (any ? 8 : 12) : n == 0 ? -6 : 0;
      const int64_t cost = delta + lambda * bits;
      if (cost < best_cost)
        best_cost = cost, best_delta = delta, best_pos = i, best_level = sign * n, best_value = v;
    }
  }
  // At QP 16 every reconstruction and both DC scalers are even: the decoders cannot be brought
  // to agree, and the block stays as Xvid and libavcodec's default decode read it.
  if (best_pos < 0) return 0;
  if (best_pos == 0)
    *qdc = best_level;
  else
    level[best_pos] = static_cast<int16_t>(best_level);
  coef[best_pos] = static_cast<int16_t>(best_value);
  return best_delta;
}

// Coefficients and reconstructions stay within 12 bits: their differences fit 16 bits and 64
// squares of them 32-bit sums.
int64_t block_energy(const int16_t* coef, int start) {
#if defined(__SSE2__)
  if (start <= 1) {
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i));
      if (i == 0) c = _mm_and_si128(c, from_start(start));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(c, c));
    }
    return lanes_sum(acc);
  }
#endif
  int32_t s = 0;
  for (int i = start; i < 64; ++i) s += coef[i] * coef[i];
  return s;
}

int64_t block_error(const int16_t* orig, const int16_t* rec, int start) {
#if defined(__SSE2__)
  if (start <= 1) {
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
      __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(orig + i)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + i)));
      if (i == 0) d = _mm_and_si128(d, from_start(start));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    }
    return lanes_sum(acc);
  }
#endif
  int32_t s = 0;
  for (int i = start; i < 64; ++i) {
    const int d = orig[i] - rec[i];
    s += d * d;
  }
  return s;
}

// Whether every coefficient's magnitude is below `limit` (at most 32767).
bool all_below(const int16_t* coef, int limit) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i m = zero;
  for (int i = 0; i < 64; i += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i));
    m = _mm_max_epi16(m, _mm_max_epi16(c, _mm_subs_epi16(zero, c)));
  }
  const __m128i over = _mm_cmpgt_epi16(m, _mm_set1_epi16(static_cast<int16_t>(limit - 1)));
  return _mm_movemask_epi8(over) == 0;
#else
  for (int i = 0; i < 64; ++i)
    if (std::abs(static_cast<int>(coef[i])) >= limit) return false;
  return true;
#endif
}

bool any_level(const int16_t* level, int start) {
#if defined(__SSE2__)
  if (start <= 1) {
    __m128i m = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(level)), from_start(start));
    for (int i = 8; i < 64; i += 8)
      m = _mm_or_si128(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(level + i)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(m, _mm_setzero_si128())) != 0xFFFF;
  }
#endif
  int bits = 0;
  for (int i = start; i < 64; ++i) bits |= level[i];
  return bits != 0;
}

// Inter block: transformed coefficients in `coef`, levels out, `coef` replaced by the
// reconstruction; returns the squared error.
int64_t quant_inter(const m4_mb_ctx* c, int16_t* coef, int16_t* level, int qp) {
  const m4_engine* e = c->e;
  alignas(16) int16_t orig[64];
  std::memcpy(orig, coef, sizeof orig);
  int32_t d;
  if (e->mpeg_quant) {
    c->k->quant_mpeg_inter(level, coef, m4k::qp_reciprocal[qp], 0, qp, &d);
    limit_mpeg_levels(level, coef, qp, false);
  } else {
    c->k->quant_inter(level, coef, m4k::qp_reciprocal[qp], 2 * qp, (qp & 1) ? qp : qp - 1, qp >> 1, &d);
    limit_levels(level, coef, qp, 0, e->short_header ? 127 : 2047);
    if (e->short_header)
      for (int i = 0; i < 64; ++i)
        if (level[i] < -126) {
          level[i] = -126;
          coef[i] = static_cast<int16_t>(-(2 * qp * 126 + ((qp & 1) ? qp : qp - 1)));
        }
  }
  if (!any_level(level, 0)) {
    clear_block(coef);
    return block_energy(orig, 0);
  }
  return block_error(orig, coef, 0);
}

// ---------------------------------------------------------------------------------------
// Texture trials.

// 16x16 luma lines of four 8x8 blocks: frame order, or field order (even lines in blocks 0, 1).
void luma_to_blocks(const int16_t* mb16, int16_t (*blocks)[64], bool field) {
  for (int b = 0; b < 4; ++b)
    for (int r = 0; r < 8; ++r) {
      const int line = field ? (b >> 1) + 2 * r : (b >> 1) * 8 + r;
      std::memcpy(blocks[b] + 8 * r, mb16 + line * 16 + (b & 1) * 8, 16);
    }
}

void blocks_to_luma(const int16_t (*blocks)[64], int16_t* mb16, bool field) {
  for (int b = 0; b < 4; ++b)
    for (int r = 0; r < 8; ++r) {
      const int line = field ? (b >> 1) + 2 * r : (b >> 1) * 8 + r;
      std::memcpy(mb16 + line * 16 + (b & 1) * 8, blocks[b] + 8 * r, 16);
    }
}

// Transform and quantisation of an inter candidate whose prediction is in t->pred: levels,
// reconstruction, coded blocks, distortion and coefficient bits. Distortion and bits only grow
// block by block: once their cost reaches `bound` (the best candidate's) the candidate cannot
// win, and its remaining blocks are left with a distortion that prices it out.
void inter_texture(m4_mb_ctx* c, m4_trial* t, int64_t bound = kMaxCost) {
  const m4_engine* e = c->e;
  const m4k::kernel_slots& k = *c->k;
  t->field_dct = 0;
  if (e->interlaced) {
    alignas(16) int16_t r16[256];
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        r16[y * 16 + x] = static_cast<int16_t>(c->src[y * 16 + x] - t->pred[y * 16 + x]);
    t->field_dct = k.field_decision(r16);
    luma_to_blocks(r16, t->coef, t->field_dct != 0);
  } else {
    for (int b = 0; b < 4; ++b) {
      const int off = (b >> 1) * 128 + (b & 1) * 8;
      k.residual(t->coef[b], c->src + off, 16, t->pred + off, 16);
    }
  }
  k.residual(t->coef[4], c->src + 256, 8, t->pred + 256, 8);
  k.residual(t->coef[5], c->src + 320, 8, t->pred + 320, 8);
  const int coder = e->short_header ? m4_coder_h263 : m4_coder_mpeg4_inter;
  const uint8_t* scan = e->alternate_scan ? m4_scan(2) : m4_scan(0);
  t->cbp = 0;
  t->dist = 0;
  t->bits = 0;
  for (int b = 0; b < 6; ++b) {
    if (b > 0 && bound < kMaxCost && t->dist * 256 + static_cast<int64_t>(c->lambda) * t->bits >= bound) {
      t->dist = kMaxCost / 256;
      return;
    }
    const int qp = b < 4 ? c->qp : c->chroma_qp;
    // A residual too small for any coefficient to reach the first level needs no transform: no
    // coefficient exceeds a quarter of the absolute sum (plus the transform's rounding), and the
    // H.263 quantiser gives level 0 below 2 QP + QP / 2. The transform keeps the energy.
    if (!e->mpeg_quant) {
      uint32_t sum;
      if (t->field_dct) {
        sum = 0;
        for (int i = 0; i < 64; ++i) sum += static_cast<uint32_t>(std::abs(t->coef[b][i]));
      } else {
        const int off = b < 4 ? (b >> 1) * 128 + (b & 1) * 8 : 256 + (b - 4) * 64, stride = b < 4 ? 16 : 8;
        sum = k.sad8(c->src + off, stride, t->pred + off, stride);
      }
      if (static_cast<int>(sum) < 4 * (2 * qp + (qp >> 1) - 3)) {
        int energy = 0;
        for (int i = 0; i < 64; ++i) energy += t->coef[b][i] * t->coef[b][i];
#ifndef NDEBUG
        alignas(16) int16_t probe[64], probe_level[64];
        std::memcpy(probe, t->coef[b], sizeof probe);
        k.fdct(probe);
        quant_inter(c, probe, probe_level, qp);
        assert(!any_level(probe_level, 0));
#endif
        clear_block(t->level[b]);
        clear_block(t->coef[b]);
        t->dist += energy;
        continue;
      }
    }
    k.fdct(t->coef[b]);
    // Below the H.263 quantiser's first level everywhere: nothing to quantise.
    if (!e->mpeg_quant && all_below(t->coef[b], 2 * qp + (qp >> 1))) {
      t->dist += block_energy(t->coef[b], 0);
      clear_block(t->level[b]);
      clear_block(t->coef[b]);
      continue;
    }
    alignas(16) int16_t orig[64];
    std::memcpy(orig, t->coef[b], sizeof orig);
    int64_t d = quant_inter(c, t->coef[b], t->level[b], qp);
    if (any_level(t->level[b], 0)) {
      const int bits = m4_block_bits(t->level[b], scan, 0, coder, false);
      const int64_t zero = block_energy(orig, 0);
      // A block whose few levels buy less than they cost is not coded.
      if (zero * 256 <= d * 256 + c->lambda * bits) {
        clear_block(t->level[b]);
        clear_block(t->coef[b]);
        d = zero;
      } else {
        t->cbp |= 32 >> b;
        t->bits += bits;
      }
    }
    t->dist += d;
  }
}

// Intra: source blocks transformed; DC and AC quantised with prediction per the coder.
struct intra_neighbours {
  bool left, above, above_left;
};

// Whether the macroblock at (x, y) of the current picture can serve intra prediction.
bool intra_available(const m4_mb_ctx* c, int x, int y) {
  if (x < 0 || y < 0 || x >= c->e->mb_w) return false;
  if (y < c->packet_row) return false;
  const m4_mb& m = c->job->rec->mbs[static_cast<size_t>(y) * c->e->mb_w + x];
  return m.intra != 0;
}

// The neighbour block of block b in direction dir (0 left, 1 above-left, 2 above): its
// macroblock position and block index; false when outside.
bool neighbour_block(const m4_mb_ctx* c, int b, int dir, int* nx, int* ny, int* nb) {
  int x = c->mb_x, y = c->mb_y;
  if (b < 4) {
    int bx = 2 * x + (b & 1), by = 2 * y + (b >> 1);
    if (dir == 0) --bx;
    if (dir == 1) --bx, --by;
    if (dir == 2) --by;
    if (bx < 0 || by < 0) return false;
    *nx = bx >> 1, *ny = by >> 1, *nb = (bx & 1) + 2 * (by & 1);
  } else {
    if (dir == 0) --x;
    if (dir == 1) --x, --y;
    if (dir == 2) --y;
    *nx = x, *ny = y, *nb = b;
  }
  return true;
}

// Reconstructed DC and first row / column of a neighbour block, when it can be used.
const m4_mb* neighbour(const m4_mb_ctx* c, const m4_trial* own, int b, int dir, int* nb) {
  int nx, ny;
  if (!neighbour_block(c, b, dir, &nx, &ny, nb)) return nullptr;
  if (nx == c->mb_x && ny == c->mb_y) return reinterpret_cast<const m4_mb*>(own);  // marker: own block
  if (!intra_available(c, nx, ny)) return nullptr;
  return &c->job->rec->mbs[static_cast<size_t>(ny) * c->e->mb_w + nx];
}

int rounded_div(int a, int b) { return a > 0 ? (a + (b >> 1)) / b : (a - (b >> 1)) / b; }

// MPEG-4: DC prediction and the choice of AC prediction (ISO/IEC 14496-2 7.4.3). When it tried
// AC prediction, block_bits holds each block's coefficient bits as chosen, else -1.
void mpeg4_intra_prediction(m4_mb_ctx* c, m4_trial* t, const int qdc[6], int block_bits[6]) {
  const m4_engine* e = c->e;
  int dir[6];
  alignas(16) int16_t predicted[6][64];
  int bits0 = 0, bits1 = 0, plain[6], predicted_bits[6];
  const bool try_ac = e->params.ac_prediction && !e->alternate_scan;
  for (int b = 0; b < 6; ++b) {
    const int s = m4_dc_scaler(c->qp, b < 4);
    int nb[3];
    const m4_mb* n[3];
    int F[3];
    for (int d = 0; d < 3; ++d) {
      n[d] = neighbour(c, t, b, d, &nb[d]);
      if (!n[d])
        F[d] = 1024;
      else if (n[d] == reinterpret_cast<const m4_mb*>(t))
        F[d] = t->dc_rec[nb[d]];
      else
        F[d] = n[d]->dc[nb[d]];
    }
    // Prediction from above when the horizontal gradient is the smaller.
    const bool from_above = std::abs(F[0] - F[1]) < std::abs(F[1] - F[2]);
    const int Fp = from_above ? F[2] : F[0];
    dir[b] = from_above ? 1 : 2;
    t->dc_code[b] = qdc[b] - (Fp + (s >> 1)) / s;
    // The stored first column and row are the block's own levels.
    for (int i = 0; i < 7; ++i) {
      t->ac_store[b][i] = t->level[b][8 * (i + 1)];
      t->ac_store[b][7 + i] = t->level[b][i + 1];
    }
    if (!try_ac) continue;
    std::memcpy(predicted[b], t->level[b], sizeof predicted[b]);
    const int d = from_above ? 2 : 0;
    const m4_mb* src = n[d];
    if (src) {
      const bool own = src == reinterpret_cast<const m4_mb*>(t);
      const int16_t* acs = own ? t->ac_store[nb[d]] : src->ac[nb[d]];
      const int qn = own ? c->qp : src->qp;
      for (int i = 0; i < 7; ++i) {
        const int v = from_above ? acs[7 + i] : acs[i];
        const int p = qn == c->qp ? v : rounded_div(v * qn, c->qp);
        if (from_above)
          predicted[b][i + 1] = static_cast<int16_t>(predicted[b][i + 1] - p);
        else
          predicted[b][8 * (i + 1)] = static_cast<int16_t>(predicted[b][8 * (i + 1)] - p);
      }
    }
    plain[b] = m4_block_bits(t->level[b], m4_scan(0), 1, m4_coder_mpeg4_intra, false);
    predicted_bits[b] =
        m4_block_bits(predicted[b], m4_scan(from_above ? 1 : 2), 1, m4_coder_mpeg4_intra, false);
    bits0 += plain[b];
    bits1 += predicted_bits[b];
  }
  t->ac_pred = try_ac && bits1 < bits0;
  for (int b = 0; b < 6; ++b) block_bits[b] = !try_ac ? -1 : t->ac_pred ? predicted_bits[b] : plain[b];
  if (t->ac_pred)
    for (int b = 0; b < 6; ++b) {
      std::memcpy(t->level[b], predicted[b], sizeof predicted[b]);
      t->scan[b] = dir[b] == 1 ? 1 : 2;
    }
  else
    for (int b = 0; b < 6; ++b) t->scan[b] = e->alternate_scan ? 2 : 0;
}

// H.263 Annex I: the DC-only, vertical and horizontal prediction modes (by their bits).
void aic_intra_prediction(m4_mb_ctx* c, m4_trial* t, const int dc_orig[6]) {
  const m4_engine* e = c->e;
  const bool annex_t = e->annex_t;
  struct alt {
    int16_t level[6][64];
    int16_t dc_rec[6];
    int bits;
  };
  static thread_local alt alts[3];
  const int16_t(*orig)[64] = t->level;  // the unpredicted AC levels (DC at 0 unused)
  auto dc_quant = [&](int d, int P, int s, int16_t* rec) {
    int q = d - P >= 0 ? (d - P + s / 2) / s : (d - P - s / 2) / s;
    if (!annex_t) q = std::clamp(q, -127, 127);
    int r = q * s + P;
    r = r < 0 ? 0 : (r | 1);
    *rec = static_cast<int16_t>(r);
    return q;
  };
  const int modes = e->params.ac_prediction ? 3 : 1;
  for (int m = 0; m < modes; ++m) {
    alt& a = alts[m];
    a.bits = 0;
    for (int b = 0; b < 6; ++b) {
      const int s = b < 4 ? 2 * c->qp : 2 * c->chroma_qp;
      std::memcpy(a.level[b], orig[b], sizeof a.level[b]);
      int nbl = 0, nba = 0;
      const m4_mb* L = neighbour(c, t, b, 0, &nbl);
      const m4_mb* A = neighbour(c, t, b, 2, &nba);
      const bool own_l = L == reinterpret_cast<const m4_mb*>(t),
                 own_a = A == reinterpret_cast<const m4_mb*>(t);
      const int dl = !L ? 1024 : own_l ? a.dc_rec[nbl] : L->dc[nbl];
      const int da = !A ? 1024 : own_a ? a.dc_rec[nba] : A->dc[nba];
      int P;
      if (m == 0) {
        P = (dl != 1024 && da != 1024) ? (dl + da) >> 1 : dl != 1024 ? dl : da;
      } else if (m == 1) {
        P = da;
        if (da != 1024) {
          const int16_t* acs = own_a ? t->ac_store[nba] : A->ac[nba];
          for (int i = 0; i < 7; ++i)
            a.level[b][i + 1] = static_cast<int16_t>(a.level[b][i + 1] - acs[7 + i]);
        }
      } else {
        P = dl;
        if (dl != 1024) {
          const int16_t* acs = own_l ? t->ac_store[nbl] : L->ac[nbl];
          for (int i = 0; i < 7; ++i)
            a.level[b][8 * (i + 1)] = static_cast<int16_t>(a.level[b][8 * (i + 1)] - acs[i]);
        }
      }
      a.level[b][0] = static_cast<int16_t>(dc_quant(dc_orig[b], P, s, &a.dc_rec[b]));
      a.bits += m4_block_bits(a.level[b], m4_scan(m == 0 ? 0 : m == 1 ? 1 : 2), 0, m4_coder_aic, annex_t);
    }
  }
  int m = 0;
  if (modes == 3) {
    if (alts[1].bits < alts[0].bits && alts[1].bits < alts[2].bits)
      m = 1;
    else if (alts[2].bits < alts[0].bits)
      m = 2;
  }
  t->ac_pred = m;
  for (int b = 0; b < 6; ++b) {
    std::memcpy(t->level[b], alts[m].level[b], sizeof t->level[b]);
    t->dc_rec[b] = alts[m].dc_rec[b];
    t->coef[b][0] = alts[m].dc_rec[b];
    t->scan[b] = m;
  }
}

// The intra candidate: returns its coefficient bits in t->bits, the distortion in t->dist. With
// the H.263 quantiser the distortion only grows block by block: false (the trial unfinished) as
// soon as it alone reaches `bound`, the best candidate's cost.
bool intra_texture(m4_mb_ctx* c, m4_trial* t, int64_t bound = kMaxCost) {
  const m4_engine* e = c->e;
  const m4k::kernel_slots& k = *c->k;
  t->field_dct = 0;
  if (e->interlaced) {
    alignas(16) int16_t s16[256];
    for (int i = 0; i < 256; ++i) s16[i] = c->src[i];
    t->field_dct = k.field_decision(s16);
    luma_to_blocks(s16, t->coef, t->field_dct != 0);
  } else {
    for (int b = 0; b < 4; ++b) k.load(t->coef[b], c->src + (b >> 1) * 128 + (b & 1) * 8, 16);
  }
  k.load(t->coef[4], c->src + 256, 8);
  k.load(t->coef[5], c->src + 320, 8);
  t->dist = 0;
  int qdc[6], dc_orig[6];
  const bool aic = e->short_header && e->annex_i;
  const bool bounded = bound < kMaxCost && !e->mpeg_quant;
  for (int b = 0; b < 6; ++b) {
    if (bounded && b > 0 && t->dist * 256 >= bound) return false;
    int16_t* coef = t->coef[b];
    int16_t* level = t->level[b];
    k.fdct(coef);
    alignas(16) int16_t orig[64];
    std::memcpy(orig, coef, sizeof orig);
    const int qp = b < 4 ? c->qp : c->chroma_qp;
    const int dc = coef[0];
    dc_orig[b] = dc;
    coef[0] = 0;
    level[0] = 0;
    int32_t d;
    if (aic) {
      // Reconstruction without the rounding offset: quantise to the nearest level.
      const int step = 2 * qp, lim = e->annex_t ? 2047 : 127;
      for (int i = 1; i < 64; ++i) {
        const int a = std::abs(coef[i]);
        int L = std::min((a + qp) / step, lim);
        while (L && step * L > 2047) --L;
        level[i] = static_cast<int16_t>(coef[i] < 0 ? -L : L);
        coef[i] = static_cast<int16_t>(coef[i] < 0 ? -step * L : step * L);
      }
    } else if (e->mpeg_quant) {
      k.quant_mpeg_intra(level, coef, m4k::qp_reciprocal[qp], (3 * qp + 2) >> 2, qp, &d);
      limit_mpeg_levels(level, coef, qp, true);
    } else {
      k.quant_intra(level, coef, m4k::qp_reciprocal[qp], 2 * qp, (qp & 1) ? qp : qp - 1, 0, &d);
      limit_levels(level, coef, qp, 1, e->short_header && !e->annex_t ? 127 : 2047);
      if (e->short_header && !e->annex_t)
        for (int i = 1; i < 64; ++i)
          if (level[i] < -126) {
            level[i] = -126;
            coef[i] = static_cast<int16_t>(-(2 * qp * 126 + ((qp & 1) ? qp : qp - 1)));
          }
    }
    level[0] = 0;
    t->dist += block_error(orig, coef, 1);
    if (aic) continue;  // the DC is quantised with its prediction
    int rec;
    if (e->short_header) {
      const int q = std::clamp((dc + 4) >> 3, 1, 254);
      t->dc_code[b] = q == 128 ? 255 : q;
      rec = q * 8;
      qdc[b] = q;
    } else {
      const int s = m4_dc_scaler(qp, b < 4);
      qdc[b] = (dc + (s >> 1)) / s;
      rec = qdc[b] * s;
    }
    coef[0] = static_cast<int16_t>(rec);
    t->dc_rec[b] = static_cast<int16_t>(rec);
    t->dist += (dc - rec) * (dc - rec);
    if (e->mpeg_quant) {
      t->dist += make_intra_sum_odd(level, coef, orig, &qdc[b], dc, m4_dc_scaler(qp, b < 4), qp);
      t->dc_rec[b] = coef[0];
    }
  }
  // Past the bound on distortion alone: the prediction and the bits cannot bring it back.
  if (bounded && !aic && t->dist * 256 >= bound) return false;
  t->ac_pred = 0;
  for (int b = 0; b < 6; ++b) t->scan[b] = 0;
  int known_bits[6] = {-1, -1, -1, -1, -1, -1};
  if (aic) {
    for (int b = 0; b < 6; ++b)
      for (int i = 0; i < 7; ++i) {
        t->ac_store[b][i] = t->level[b][8 * (i + 1)];
        t->ac_store[b][7 + i] = t->level[b][i + 1];
      }
    aic_intra_prediction(c, t, dc_orig);
    for (int b = 0; b < 6; ++b) t->dist += (dc_orig[b] - t->dc_rec[b]) * (dc_orig[b] - t->dc_rec[b]);
    // The AC levels that the neighbours predict from are the block's own (unpredicted) ones.
  } else if (!e->short_header) {
    mpeg4_intra_prediction(c, t, qdc, known_bits);
  } else {
    for (int b = 0; b < 6; ++b)
      for (int i = 0; i < 7; ++i) {
        t->ac_store[b][i] = t->level[b][8 * (i + 1)];
        t->ac_store[b][7 + i] = t->level[b][i + 1];
      }
  }
  t->cbp = 0;
  t->bits = 0;
  for (int b = 0; b < 6; ++b) {
    const bool coded = any_level(t->level[b], aic ? 0 : 1);
    if (coded) t->cbp |= 32 >> b;
    if (!coded) continue;
    if (aic)
      t->bits += m4_block_bits(t->level[b], m4_scan(t->scan[b]), 0, m4_coder_aic, e->annex_t);
    else if (e->short_header)
      t->bits += m4_block_bits(t->level[b], m4_scan(0), 1, m4_coder_h263, e->annex_t);
    else if (known_bits[b] >= 0)
      t->bits += known_bits[b];
    else
      t->bits += m4_block_bits(t->level[b], m4_scan(t->scan[b]), 1, m4_coder_mpeg4_intra, false);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Candidates and the decision.

// Rate-distortion cost of a trial whose header bits are now known.
int64_t finish_cost(m4_mb_ctx* c, m4_trial* t) {
  t->bits += m4_mb_header_bits(c, t);
  t->cost = t->dist * 256 + c->lambda * t->bits;
  return t->cost;
}

// The trial record to fill next (the one that is not the best).
m4_trial* scratch(m4_mb_ctx* c) { return &c->trials[c->best ^ 1]; }
void consider(m4_mb_ctx* c, m4_trial* t, int64_t* best_cost) {
  if (t->cost < *best_cost) {
    *best_cost = t->cost;
    c->best ^= 1;
  }
}

void intra_candidate(m4_mb_ctx* c, int64_t* best_cost) {
  m4_trial* t = scratch(c);
  t->dquant = c->dquant;
  t->mode = c->dquant >= 0 ? 4 : 3;
  t->qp = c->qp;
  std::memset(t->mv, 0, sizeof t->mv);
  std::memset(t->mvb, 0, sizeof t->mvb);
  std::memset(t->mvd, 0, sizeof t->mvd);
  if (!intra_texture(c, t, *best_cost)) return;
  finish_cost(c, t);
  consider(c, t, best_cost);
}

// Skipping is safe when every B-VOP waiting between the forward reference and this P-VOP matches
// the reference at the macroblock (their co-located macroblocks are then skipped as well).
bool skip_safe(const m4_mb_ctx* c) {
  const m4_picture_job* j = c->job;
  if (j->waiting_b.empty()) return true;
  const int x = c->mb_x * 16, y = c->mb_y * 16;
  const m4_frame* r = j->fwd;
  const uint32_t threshold = static_cast<uint32_t>(30 * c->qp);
  for (const m4_frame* b : j->waiting_b) {
    const uint32_t sad = c->k->sad16(b->y + static_cast<ptrdiff_t>(y) * b->stride + x, b->stride,
                                     r->y + static_cast<ptrdiff_t>(y) * r->stride + x, r->stride);
    if (sad >= threshold) return false;
  }
  return true;
}

// Vectors of the neighbours as search candidates.
void neighbour_candidates(const m4_mb_ctx* c, int (*cand)[2], int* n) {
  const std::vector<m4_mb>& mbs = c->job->rec->mbs;
  const int w = c->e->mb_w, x = c->mb_x, y = c->mb_y;
  if (x > 0) {
    const m4_mb& m = mbs[static_cast<size_t>(y) * w + x - 1];
    cand[*n][0] = m.mv[1][0], cand[*n][1] = m.mv[1][1], ++*n;
  }
  if (y > c->packet_row) {
    const m4_mb& m = mbs[static_cast<size_t>(y - 1) * w + x];
    cand[*n][0] = m.mv[2][0], cand[*n][1] = m.mv[2][1], ++*n;
    if (x < w - 1) {
      const m4_mb& r = mbs[static_cast<size_t>(y - 1) * w + x + 1];
      cand[*n][0] = r.mv[2][0], cand[*n][1] = r.mv[2][1], ++*n;
    }
  }
}

// Vectors of the B neighbours in one direction (0 forward, 1 backward) as search candidates.
void b_neighbour_candidates(const m4_mb_ctx* c, int dir, int (*cand)[2], int* n) {
  const std::vector<m4_mb>& mbs = c->job->rec->mbs;
  const int w = c->e->mb_w, x = c->mb_x, y = c->mb_y;
  auto add = [&](const m4_mb& m) { cand[*n][0] = m.mv[dir][0], cand[*n][1] = m.mv[dir][1], ++*n; };
  if (y > c->packet_row) {
    add(mbs[static_cast<size_t>(y - 1) * w + x]);
    if (x < w - 1) add(mbs[static_cast<size_t>(y - 1) * w + x + 1]);
    if (x > 0) add(mbs[static_cast<size_t>(y - 1) * w + x - 1]);
  }
}

// Integer search of a 16x16 or 8x8 block from candidates (coded units), then refinement;
// returns the coded vector and its search cost.
uint32_t search_block(const search& s, const int (*cand)[2], int ncand, int start_x, int start_y, bool refine,
                      uint32_t threshold, int* vx, int* vy) {
  int ix = start_x, iy = start_y;
  uint32_t best = s.cost_full(ix, iy);
  if (best == UINT32_MAX) ix = iy = 0, best = s.cost_full(0, 0);
  if (best >= threshold) {
    // Each distinct whole-sample candidate once (neighbours often share their vector; a point
    // tried again cannot win).
    int tried[9][2] = {{ix, iy}};
    int ntried = 1;
    for (int i = 0; i < ncand; ++i) {
      const int cx = cand[i][0] >> s.shift, cy = cand[i][1] >> s.shift;
      bool seen = false;
      for (int t = 0; t < ntried && !seen; ++t) seen = tried[t][0] == cx && tried[t][1] == cy;
      if (seen) continue;
      if (ntried < 9) tried[ntried][0] = cx, tried[ntried][1] = cy, ++ntried;
      const uint32_t v = s.cost_full(cx, cy);
      if (v < best) best = v, ix = cx, iy = cy;
    }
    s.diamond(&ix, &iy, &best, s.size == 16 ? step_limit(s.f_code) : step_limit(s.f_code) / 2);
  }
  *vx = ix << s.shift;
  *vy = iy << s.shift;
  if (refine) s.refine(vx, vy, &best);
  return best;
}

void p_candidates(m4_mb_ctx* c, int64_t* best_cost, bool* was_skipped) {
  m4_engine* e = c->e;
  const m4_picture_job* j = c->job;
  const int shift = e->quarter ? 2 : 1;
  const int x = c->mb_x * 16, y = c->mb_y * 16;
  static const int16_t none[4][2] = {};
  int px, py;
  predict_vector(c, none, 0, &px, &py);
  search s{c, j->fwd, c->src, x, y, 16, px, py, j->f_code, kLambda16[c->qp], j->rounding, shift};
  // The zero vector is taken at once when it is good enough.
  const uint32_t zero_sad = s.sad_full(0, 0);
  s.zero_sad = zero_sad;
  int vx = 0, vy = 0;
  uint32_t sad_cost;
  if (zero_sad < zero_threshold(c->qp)) {
    sad_cost = zero_sad;
  } else {
    int cand[8][2];
    int n = 0;
    cand[n][0] = px, cand[n][1] = py, ++n;
    if (e->params.search_effort >= 1) neighbour_candidates(c, cand, &n);
    if (e->params.search_effort > 1) {
      const m4_mb& co = j->fwd->mbs[static_cast<size_t>(c->mb_y) * e->mb_w + c->mb_x];
      cand[n][0] = co.mv[0][0], cand[n][1] = co.mv[0][1], ++n;
    }
    if (j->motion && j->motion_distance > 0) {
      // The picture analysis's motion here (nearest analysed macroblock) and its median, over the
      // pictures up to the reference: fast motion that the neighbours do not carry yet.
      const int mx = std::min(c->mb_x | 1, (e->mb_w - 2) | 1), my = std::min(c->mb_y | 1, (e->mb_h - 2) | 1);
      const int16_t* m = j->motion + 2 * (static_cast<size_t>(my) * e->mb_w + mx);
      const int d = j->motion_distance << shift;
      cand[n][0] = m[0] * d, cand[n][1] = m[1] * d, ++n;
      cand[n][0] = j->global_x * d, cand[n][1] = j->global_y * d, ++n;
    }
    sad_cost = search_block(s, cand, n, px >> shift, py >> shift, true, 0, &vx, &vy);
    // The zero vector's cost with its SAD from above.
    const uint32_t zc =
        s.ok(0, 0) ? zero_sad + static_cast<uint32_t>(s.lambda * s.bits(-px, -py)) : UINT32_MAX;
    if (zc <= sad_cost) vx = vy = 0, sad_cost = zc;
  }
  // One vector.
  m4_trial* t = scratch(c);
  t->qp = c->qp;
  t->dquant = -1;
  for (auto& v : t->mv) v[0] = static_cast<int16_t>(vx), v[1] = static_cast<int16_t>(vy);
  std::memset(t->mvd, 0, sizeof t->mvd);
  t->mvd[0][0] = static_cast<int16_t>(vx - px);
  t->mvd[0][1] = static_cast<int16_t>(vy - py);
  predict_mb(c, t->pred, j->fwd, t->mv, false, j->rounding);
  inter_texture(c, t);
  t->mode = 0;
  if (t->cbp == 0 && vx == 0 && vy == 0 && skip_safe(c)) {
    t->mode = 5;
    t->field_dct = 0;
  }
  finish_cost(c, t);
  consider(c, t, best_cost);
  *was_skipped = c->trials[c->best].mode == 5;
  // Four vectors: each block searched around the one-vector result.
  const bool four_allowed = e->params.four_mv && (!e->short_header || e->annex_j);
  // Below the highest search effort only a one-vector prediction that leaves enough to gain is
  // split: a match within four times the zero vector's threshold rarely pays for three more
  // vectors, nor one whose residual the quantiser drops whole (noise: the block searches there
  // fit the noise, took a third of the time and won nothing).
  bool split_worth = e->params.search_effort >= 2 || (sad_cost >= 4 * zero_threshold(c->qp) && t->cbp != 0);
  if (split_worth && e->params.search_effort < 2 && four_allowed && !*was_skipped &&
      zero_sad >= zero_threshold(c->qp)) {
    // Nor one whose error is spread evenly over the four blocks (no block above 1.2 times their
    // mean): that is noise or texture the one vector already follows, where the block searches
    // found a better split for one macroblock in a hundred; an edge of the motion leaves one
    // block far worse than the others.
    uint32_t most = 0, sum = 0;
    for (int b = 0; b < 4; ++b) {
      const int off = (b >> 1) * 128 + (b & 1) * 8;
      const uint32_t v = c->k->sad8(c->src + off, 16, t->pred + off, 16);
      most = std::max(most, v);
      sum += v;
    }
    split_worth = 10 * most >= 3 * sum;
  }
  if (four_allowed && !*was_skipped && zero_sad >= zero_threshold(c->qp) && split_worth) {
    m4_trial* f = scratch(c);
    f->qp = c->qp;
    f->dquant = -1;
    int16_t mv4[4][2] = {};
    uint64_t cost4 = 0;
    for (int b = 0; b < 4; ++b) {
      int bpx, bpy;
      predict_vector(c, mv4, b, &bpx, &bpy);
      search sb{c,
                j->fwd,
                c->src + (b >> 1) * 128 + (b & 1) * 8,
                x + (b & 1) * 8,
                y + (b >> 1) * 8,
                8,
                bpx,
                bpy,
                j->f_code,
                kLambda8[c->qp],
                j->rounding,
                shift};
      const int cand[2][2] = {{bpx, bpy}, {vx, vy}};
      int bvx, bvy;
      cost4 +=
          search_block(sb, cand, 2, vx >> shift, vy >> shift, true, zero_threshold(c->qp) / 4, &bvx, &bvy);
      mv4[b][0] = static_cast<int16_t>(bvx);
      mv4[b][1] = static_cast<int16_t>(bvy);
      f->mvd[b][0] = static_cast<int16_t>(bvx - bpx);
      f->mvd[b][1] = static_cast<int16_t>(bvy - bpy);
    }
    std::memcpy(f->mv, mv4, sizeof mv4);
    bool all_same = true;
    for (int b = 1; b < 4; ++b) all_same = all_same && mv4[b][0] == mv4[0][0] && mv4[b][1] == mv4[0][1];
    // Below the highest search effort the four vectors get the texture trial only when their
    // prediction is better than the one vector's.
    const bool promising = e->params.search_effort >= 2 || cost4 < sad_cost;
    if (!all_same && promising && prediction_ok(c, f->mv, true, j->f_code, true)) {
      predict_mb(c, f->pred, j->fwd, f->mv, true, j->rounding);
      inter_texture(c, f, *best_cost);
      f->mode = 2;
      finish_cost(c, f);
      consider(c, f, best_cost);
    }
  }
  // Intra when the inter prediction is not clearly better than the macroblock's own texture.
  // The part of the inter SAD that is a shift of the mean costs one level per block, not a
  // texture: it does not count (the intra candidate pays its DC as well).
  const uint32_t act = c->k->activity16(c->src, 16);
  uint32_t inter_ac = sad_cost;
  if (sad_cost > act) {
    alignas(16) static const uint8_t zero[256] = {};
    const uint32_t s = c->k->sad16(c->src, 16, zero, 16), p = c->k->sad16(t->pred, 16, zero, 16);
    inter_ac -= std::min(sad_cost, s > p ? s - p : p - s);
  }
  if (inter_ac > act) {
    intra_candidate(c, best_cost);
  }
}

// ---------------------------------------------------------------------------------------
// B-pictures.

void b_candidates(m4_mb_ctx* c, int64_t* best_cost) {
  m4_engine* e = c->e;
  const m4_picture_job* j = c->job;
  const int shift = e->quarter ? 2 : 1;
  const int x = c->mb_x * 16, y = c->mb_y * 16;
  const size_t idx = static_cast<size_t>(c->mb_y) * e->mb_w + c->mb_x;
  if (c->mb_x == 0) std::memset(c->bpred, 0, sizeof c->bpred);
  const m4_mb& co = j->bwd->mbs[idx];
  // Skipped with its co-located macroblock: forward prediction from the co-sited block.
  if (co.mode == 5) {
    m4_trial* t = scratch(c);
    t->mode = 15;
    t->cbp = 0;
    t->qp = c->qp;
    std::memset(t->mv, 0, sizeof t->mv);
    std::memset(t->mvb, 0, sizeof t->mvb);
    std::memset(t->mvd, 0, sizeof t->mvd);
    t->field_dct = 0;
    predict_mb(c, t->pred, j->fwd, t->mv, false, 0);
    t->cost = 0;
    *best_cost = kMaxCost;
    consider(c, t, best_cost);
    return;
  }
  // Direct mode: vectors scaled from the co-located macroblock's.
  const bool co_four = co.mode == 2;
  const bool co_intra = co.intra != 0;
  int16_t dfw[4][2], dbw[4][2];
  for (int b = 0; b < 4; ++b) {
    const int src = co_four ? b : 0;
    for (int comp = 0; comp < 2; ++comp) {
      const int v = co_intra ? 0 : co.mv[src][comp];
      dfw[b][comp] = static_cast<int16_t>(v * j->trb / j->trd);
      dbw[b][comp] = static_cast<int16_t>(v * (j->trb - j->trd) / j->trd);
    }
  }
  // Direct vectors are not limited by the f_code, only by what may be read.
  const bool direct_ok = prediction_ok(c, dfw, true, 7, false) && prediction_ok(c, dbw, true, 7, false);
  // Each candidate's prediction cost first (the searches' costs, the direct prediction's SAD);
  // below the highest search effort only those near the best get the texture trial.
  alignas(16) uint8_t direct_pred[384];
  uint32_t direct_cost = UINT32_MAX, fwd_cost = UINT32_MAX;
  if (direct_ok && !j->backward_only) {
    // Direct mode predicts four 8x8 blocks (in quarter-sample mode the filter's block edges
    // differ from a 16x16 prediction), and chroma from the four vectors.
    predict_mb_both(c, direct_pred, j->fwd, dfw, j->bwd, dbw, true);
    direct_cost = c->k->sad16(c->src, 16, direct_pred, 16);
  }
  // Searches in both directions (below the highest effort, not when the direct prediction is
  // within twice what a zero vector needs to be taken at once): from the direct vector, with the
  // row predictor, the neighbours above and the analysed motion as candidates, refined to
  // sub-samples.
  const bool all = e->params.search_effort >= 2;
  const bool search_more = all || direct_cost >= 2 * zero_threshold(c->qp);
  int bvx = 0, bvy = 0, fvx = 0, fvy = 0;
  uint32_t bwd_cost = UINT32_MAX;
  auto b_search = [&](int dir, const m4_frame* ref, int sx, int sy, int* vx, int* vy) {
    search s{c, ref,  c->src, x, y, 16, c->bpred[dir][0], c->bpred[dir][1], j->f_code, kLambda16[c->qp],
             0, shift};
    int cand[8][2] = {{c->bpred[dir][0], c->bpred[dir][1]}};
    int n = 1;
    if (e->params.search_effort >= 1) b_neighbour_candidates(c, dir, cand, &n);
    if (j->motion) {
      // The analysed motion scaled to this direction's distance: fast motion the neighbours
      // and the co-located vector miss.
      const int d = (dir ? j->motion_distance_bwd : j->motion_distance) << shift;
      const int mx = std::min(c->mb_x | 1, (e->mb_w - 2) | 1), my = std::min(c->mb_y | 1, (e->mb_h - 2) | 1);
      const int16_t* m = j->motion + 2 * (static_cast<size_t>(my) * e->mb_w + mx);
      cand[n][0] = m[0] * d, cand[n][1] = m[1] * d, ++n;
      cand[n][0] = j->global_x * d, cand[n][1] = j->global_y * d, ++n;
    }
    return search_block(s, cand, n, sx, sy, true, zero_threshold(c->qp), vx, vy);
  };
  if (search_more) {
    const int sx = direct_ok ? dbw[0][0] >> shift : 0, sy = direct_ok ? dbw[0][1] >> shift : 0;
    bwd_cost = b_search(1, j->bwd, sx, sy, &bvx, &bvy);
  }
  if (search_more && !j->backward_only) {
    const int fx = direct_ok ? dfw[0][0] >> shift : 0, fy = direct_ok ? dfw[0][1] >> shift : 0;
    fwd_cost = b_search(0, j->fwd, fx, fy, &fvx, &fvy);
  }
  // The interpolated prediction from both search results, priced like the searches.
  uint32_t interp_cost = UINT32_MAX;
  int ifx = fvx, ify = fvy, ibx = bvx, iby = bvy;
  if (fwd_cost != UINT32_MAX && bwd_cost != UINT32_MAX) {
    // The two vectors refined together: each direction's neighbours (a sub-sample away, or a
    // sample without sub-sample vectors) priced by the average with the other direction's
    // prediction, the other held (one round each way); below the highest search effort five
    // neighbours of the eight, as in the refinement of one vector.
    const search sf{c,         j->fwd,           c->src, x,    y, 16, c->bpred[0][0], c->bpred[0][1],
                    j->f_code, kLambda16[c->qp], 0,      shift};
    const search sb{c,         j->bwd,           c->src, x,    y, 16, c->bpred[1][0], c->bpred[1][1],
                    j->f_code, kLambda16[c->qp], 0,      shift};
    alignas(16) uint8_t other[256], mine[256];
    // `center` is the cost at (*vx, *vy) when already known; returns the cost at the result.
    auto refine_one = [&](const search& s, const search& o, int ovx, int ovy, int* vx, int* vy,
                          uint32_t center) -> uint32_t {
      pred_luma(*c->k, other, 16, o.ref, x, y, ovx, ovy, 16, e->quarter, 0);
      auto cost = [&](int cx, int cy) -> uint32_t {
        if (!s.ok(cx, cy)) return UINT32_MAX;
        pred_luma(*c->k, mine, 16, s.ref, x, y, cx, cy, 16, e->quarter, 0);
        c->k->average(mine, 16, mine, 16, other, 16, 16);
        return c->k->sad16(c->src, 16, mine, 16) +
               static_cast<uint32_t>(s.lambda * s.bits(cx - s.px, cy - s.py));
      };
      uint32_t best = center != UINT32_MAX ? center : cost(*vx, *vy);
      const int cx = *vx, cy = *vy, d = e->params.subpel_depth == 0 ? 1 << shift : 1;
      if (e->params.search_effort >= 2) {
        for (int dy = -d; dy <= d; dy += d)
          for (int dx = -d; dx <= d; dx += d) {
            const uint32_t v = dx || dy ? cost(cx + dx, cy + dy) : UINT32_MAX;
            if (v < best) best = v, *vx = cx + dx, *vy = cy + dy;
          }
        return best;
      }
      // The four axial neighbours, then the diagonal between the better of each pair.
      const uint32_t l = cost(cx - d, cy), r = cost(cx + d, cy), u = cost(cx, cy - d), w = cost(cx, cy + d);
      const int hx = l < r ? -d : d, hy = u < w ? -d : d;
      const uint32_t h = std::min(l, r), v = std::min(u, w), g = cost(cx + hx, cy + hy);
      if (h < best) best = h, *vx = cx + hx, *vy = cy;
      if (v < best) best = v, *vx = cx, *vy = cy + hy;
      if (g < best) best = g, *vx = cx + hx, *vy = cy + hy;
      return best;
    };
    const int lambda = kLambda16[c->qp];
    auto fwd_bits = [&] { return vector_bits(c, ifx - c->bpred[0][0], ify - c->bpred[0][1], j->f_code); };
    auto bwd_bits = [&] { return vector_bits(c, ibx - c->bpred[1][0], iby - c->bpred[1][1], j->f_code); };
    const uint32_t first = refine_one(sf, sb, bvx, bvy, &ifx, &ify, UINT32_MAX);
    // Both rounds price the same average (it is symmetric): when the forward vector stayed, the
    // second round's start differs from the first's result only in whose vector bits count.
    const uint32_t start =
        ifx == fvx && ify == fvy && first != UINT32_MAX
            ? first - static_cast<uint32_t>(lambda * fwd_bits()) + static_cast<uint32_t>(lambda * bwd_bits())
            : UINT32_MAX;
    const uint32_t second = refine_one(sb, sf, ifx, ify, &ibx, &iby, start);
    // The second round's cost is the luma SAD of the final average with the backward bits.
    if (second != UINT32_MAX) interp_cost = second + static_cast<uint32_t>(lambda * fwd_bits());
  }
  const uint32_t least = std::min({direct_cost, bwd_cost, fwd_cost, interp_cost});
  auto worth = [&](uint32_t v) { return v != UINT32_MAX && (all || v - least <= least / 4); };
  if (direct_cost != UINT32_MAX && worth(direct_cost)) {
    m4_trial* t = scratch(c);
    t->qp = c->qp;
    t->dquant = -1;
    std::memcpy(t->mv, dfw, sizeof dfw);
    std::memcpy(t->mvb, dbw, sizeof dbw);
    std::memset(t->mvd, 0, sizeof t->mvd);
    std::memcpy(t->pred, direct_pred, sizeof direct_pred);
    inter_texture(c, t, *best_cost);
    t->mode = t->cbp ? 3 : 4;
    finish_cost(c, t);
    consider(c, t, best_cost);
  }
  if (worth(bwd_cost) || least == UINT32_MAX) {
    m4_trial* t = scratch(c);
    t->qp = c->qp;
    t->dquant = -1;
    for (auto& v : t->mv) v[0] = static_cast<int16_t>(bvx), v[1] = static_cast<int16_t>(bvy);
    std::memcpy(t->mvb, t->mv, sizeof t->mv);
    std::memset(t->mvd, 0, sizeof t->mvd);
    t->mvd[1][0] = static_cast<int16_t>(bvx - c->bpred[1][0]);
    t->mvd[1][1] = static_cast<int16_t>(bvy - c->bpred[1][1]);
    predict_mb(c, t->pred, j->bwd, t->mv, false, 0);
    inter_texture(c, t, *best_cost);
    t->mode = 1;
    finish_cost(c, t);
    consider(c, t, best_cost);
  }
  if (!j->backward_only) {
    if (worth(fwd_cost)) {
      m4_trial* t = scratch(c);
      t->qp = c->qp;
      t->dquant = -1;
      for (auto& v : t->mv) v[0] = static_cast<int16_t>(fvx), v[1] = static_cast<int16_t>(fvy);
      std::memset(t->mvb, 0, sizeof t->mvb);
      std::memset(t->mvd, 0, sizeof t->mvd);
      t->mvd[0][0] = static_cast<int16_t>(fvx - c->bpred[0][0]);
      t->mvd[0][1] = static_cast<int16_t>(fvy - c->bpred[0][1]);
      predict_mb(c, t->pred, j->fwd, t->mv, false, 0);
      inter_texture(c, t, *best_cost);
      t->mode = 0;
      finish_cost(c, t);
      consider(c, t, best_cost);
    }
    // The fast B search gives the interpolated candidate its texture trial only when its
    // prediction costs least; the full one whenever the other candidates get theirs.
    const bool full = !e->params.fast_bvop_search && e->params.b_vop_count > 2;
    if (interp_cost != UINT32_MAX &&
        ((full && search_more) || (e->params.fast_bvop_search ? interp_cost == least : worth(interp_cost)))) {
      m4_trial* u = scratch(c);
      u->qp = c->qp;
      u->dquant = -1;
      for (auto& v : u->mv) v[0] = static_cast<int16_t>(ifx), v[1] = static_cast<int16_t>(ify);
      for (auto& v : u->mvb) v[0] = static_cast<int16_t>(ibx), v[1] = static_cast<int16_t>(iby);
      std::memset(u->mvd, 0, sizeof u->mvd);
      u->mvd[0][0] = static_cast<int16_t>(ifx - c->bpred[0][0]);
      u->mvd[0][1] = static_cast<int16_t>(ify - c->bpred[0][1]);
      u->mvd[1][0] = static_cast<int16_t>(ibx - c->bpred[1][0]);
      u->mvd[1][1] = static_cast<int16_t>(iby - c->bpred[1][1]);
      const int16_t fv[4][2] = {{static_cast<int16_t>(ifx), static_cast<int16_t>(ify)}};
      const int16_t bv[4][2] = {{static_cast<int16_t>(ibx), static_cast<int16_t>(iby)}};
      predict_mb_both(c, u->pred, j->fwd, fv, j->bwd, bv, false);
      inter_texture(c, u, *best_cost);
      u->mode = 2;
      finish_cost(c, u);
      consider(c, u, best_cost);
    }
  }
  const m4_trial* b = &c->trials[c->best];
  if (b->mode == 0 || b->mode == 2) c->bpred[0][0] = b->mv[0][0], c->bpred[0][1] = b->mv[0][1];
  if (b->mode == 1 || b->mode == 2) c->bpred[1][0] = b->mvb[0][0], c->bpred[1][1] = b->mvb[0][1];
}

// ---------------------------------------------------------------------------------------
// Reconstruction.

void reconstruct(m4_mb_ctx* c, m4_trial* t) {
  const m4_engine* e = c->e;
  const m4k::kernel_slots& k = *c->k;
  m4_frame* r = c->job->rec;
  const int x = c->mb_x * 16, y = c->mb_y * 16;
  uint8_t* ly = r->y + static_cast<ptrdiff_t>(y) * r->stride + x;
  uint8_t* lu = r->u + static_cast<ptrdiff_t>(y / 2) * r->cstride + x / 2;
  uint8_t* lv = r->v + static_cast<ptrdiff_t>(y / 2) * r->cstride + x / 2;
  const bool intra = c->job->type != 2 && (t->mode == 3 || t->mode == 4);
  for (int b = 0; b < 6; ++b)
    if (intra || (t->cbp & (32 >> b))) k.idct(t->coef[b]);
  if (intra) {
    if (t->field_dct) {
      alignas(16) int16_t l16[256];
      blocks_to_luma(t->coef, l16, true);
      for (int b = 0; b < 4; ++b) {
        alignas(16) int16_t q[64];
        for (int rr = 0; rr < 8; ++rr)
          std::memcpy(q + 8 * rr, l16 + ((b >> 1) * 8 + rr) * 16 + (b & 1) * 8, 16);
        k.store_clip(ly + (b >> 1) * 8 * r->stride + (b & 1) * 8, r->stride, q);
      }
    } else {
      for (int b = 0; b < 4; ++b)
        k.store_clip(ly + (b >> 1) * 8 * r->stride + (b & 1) * 8, r->stride, t->coef[b]);
    }
    k.store_clip(lu, r->cstride, t->coef[4]);
    k.store_clip(lv, r->cstride, t->coef[5]);
    return;
  }
  // Inter: residual (in frame order) on the prediction.
  if (t->field_dct && (t->cbp & 0x3C)) {
    alignas(16) int16_t blocks[4][64];
    for (int b = 0; b < 4; ++b) {
      if (t->cbp & (32 >> b))
        std::memcpy(blocks[b], t->coef[b], sizeof blocks[b]);
      else
        std::memset(blocks[b], 0, sizeof blocks[b]);
    }
    alignas(16) int16_t l16[256];
    blocks_to_luma(blocks, l16, true);
    for (int b = 0; b < 4; ++b) {
      alignas(16) int16_t q[64];
      for (int rr = 0; rr < 8; ++rr)
        std::memcpy(q + 8 * rr, l16 + ((b >> 1) * 8 + rr) * 16 + (b & 1) * 8, 16);
      const int off = (b >> 1) * 128 + (b & 1) * 8;
      k.add_clip(ly + (b >> 1) * 8 * r->stride + (b & 1) * 8, r->stride, q, t->pred + off, 16);
    }
  } else {
    for (int b = 0; b < 4; ++b) {
      const int off = (b >> 1) * 128 + (b & 1) * 8;
      uint8_t* d = ly + (b >> 1) * 8 * r->stride + (b & 1) * 8;
      if (t->cbp & (32 >> b))
        k.add_clip(d, r->stride, t->coef[b], t->pred + off, 16);
      else
        k.copy8(d, r->stride, t->pred + off, 16, 8);
    }
  }
  if (t->cbp & 2)
    k.add_clip(lu, r->cstride, t->coef[4], t->pred + 256, 8);
  else
    k.copy8(lu, r->cstride, t->pred + 256, 8, 8);
  if (t->cbp & 1)
    k.add_clip(lv, r->cstride, t->coef[5], t->pred + 320, 8);
  else
    k.copy8(lv, r->cstride, t->pred + 320, 8, 8);
  (void)e;
}

}  // namespace

void m4_code_mb(m4_mb_ctx* c, m4_bit_writer* w) {
  m4_engine* e = c->e;
  m4_picture_job* j = c->job;
  const m4k::kernel_slots& k = *c->k;
  const int x = c->mb_x * 16, y = c->mb_y * 16;
  const size_t idx = static_cast<size_t>(c->mb_y) * e->mb_w + c->mb_x;
  const m4_frame* s = j->src;
  k.copy16(c->src, 16, s->y + static_cast<ptrdiff_t>(y) * s->stride + x, s->stride, 16);
  k.copy8(c->src + 256, 8, s->u + static_cast<ptrdiff_t>(y / 2) * s->cstride + x / 2, s->cstride, 8);
  k.copy8(c->src + 320, 8, s->v + static_cast<ptrdiff_t>(y / 2) * s->cstride + x / 2, s->cstride, 8);
  c->chroma_qp = e->short_header && e->annex_t ? m4_h263_chroma_qp[c->qp] : c->qp;
  // lambda x 256 = 0.85 x QP^2 x 256.
  c->lambda = (218 * c->qp * c->qp);
  // Nothing predicts from a B-VOP, so its texture is worth less than a reference's at the same
  // quantiser: twice the lambda favours the cheaper modes and fewer coefficients (a panned
  // photograph needs 20% fewer bits at equal PSNR, a zoom 0.7%).
  if (j->type == 2) c->lambda *= 2;
  int64_t best_cost = kMaxCost;
  c->trials[c->best].cost = kMaxCost;
  const bool refresh = e->short_header && j->type == 1 && e->inter_count[idx] >= 131;
  if (j->type == 0 || j->forced_intra || refresh) {
    intra_candidate(c, &best_cost);
  } else if (j->type == 1) {
    bool skipped = false;
    p_candidates(c, &best_cost, &skipped);
  } else {
    b_candidates(c, &best_cost);
  }
  m4_trial* t = &c->trials[c->best];
  // The coding record: what later macroblocks, pictures and the writer read.
  m4_mb& m = j->rec->mbs[idx];
  m.mode = static_cast<uint8_t>(t->mode);
  m.qp = static_cast<uint8_t>(c->qp);
  m.cbp = static_cast<uint8_t>(t->cbp);
  m.field_dct = static_cast<uint8_t>(t->field_dct);
  m.packet = static_cast<uint16_t>(c->packet);
  const bool intra = j->type != 2 && (t->mode == 3 || t->mode == 4);
  m.intra = intra;
  if (j->type == 2) {
    // Forward vector in slot 0 and backward in 1, for the candidates of later macroblocks.
    const int16_t z[2] = {0, 0};
    const int16_t* f = (t->mode == 0 || t->mode == 2 || t->mode == 3) ? t->mv[0] : z;
    const int16_t* b = (t->mode == 1 || t->mode == 2 || t->mode == 3) ? t->mvb[0] : z;
    for (int i = 0; i < 4; ++i) {
      m.mv[i][0] = i == 1 ? b[0] : f[0];
      m.mv[i][1] = i == 1 ? b[1] : f[1];
    }
  } else if (intra || t->mode == 5) {
    std::memset(m.mv, 0, sizeof m.mv);
  } else {
    std::memcpy(m.mv, t->mv, sizeof m.mv);
  }
  if (intra) {
    std::memcpy(m.dc, t->dc_rec, sizeof m.dc);
    std::memcpy(m.ac, t->ac_store, sizeof m.ac);
  }
  m4_put_mb(c, t, w);
  reconstruct(c, t);
  // Row statistics.
  if (intra)
    ++c->intra_mbs;
  else if (t->mode == 5 || t->mode == 15)
    ++c->skipped_mbs;
  else
    ++c->inter_mbs;
  c->qp_min = std::min<double>(c->qp_min, c->qp);
  c->qp_max = std::max<double>(c->qp_max, c->qp);
  c->qp_sum += c->qp;
}
