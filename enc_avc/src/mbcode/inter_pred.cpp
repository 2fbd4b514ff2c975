// Motion-compensated prediction of the macroblock's candidates through the kernel tables:
// luma six-tap interpolation with explicit weights, chroma eighth-sample interpolation, and
// the rounded average of two lists.
#include <cstring>

#include "mb_internal.h"

namespace avc {

void inter_pred_luma(avc_mb_context* c, uint8_t* dst, const avc_motion_entry& m, int list, int x8, int y8,
                     int w8, int h8, bool weight) {
  const avc_mb_ref& r = c->pic->refs[list][m.ref_idx];
  const int S = c->pic->ref_stride[0];
  const uint8_t* src =
      r.plane[0] + ptrdiff_t(S) * ((m.mvy >> 2) + 16 * c->mby + 8 * y8) + (m.mvx >> 2) + 16 * c->mbx + 8 * x8;
  const luma_interp_fn f = c->pk->luma_interp_w8->slot[luma_interp_slot(m.mvx, m.mvy)];
  uint8_t* d = dst + 8 * y8 * 16 + 8 * x8;
  for (int h = 0; h < w8; ++h)
    f(d + 8 * h, src + 8 * h, c->interp_scratch, 8 * h8, S, (m.mvx & 3) == 3, (m.mvy & 3) == 3);
  if (weight && r.weighted) c->pk->weighted_pred_kernels->width[w8](d, 8 * h8, 16, r.weight, r.offset, 16, 5);
}

namespace {

bool same(const avc_motion_entry& a, const avc_motion_entry& b) {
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

}  // namespace

void inter_pred_motion_luma(avc_mb_context* c, uint8_t* dst, const avc_motion_entry (*m)[4],
                            bool per_quadrant, int partition_kind) {
  int u[4][4];
  const int n = units(m, per_quadrant, partition_kind, u);
  const block_copy_kernels_t& bc = *c->pk->block_copy_kernels;
  for (int i = 0; i < n; ++i) {
    const int x8 = u[i][0], y8 = u[i][1], w8 = u[i][2], h8 = u[i][3];
    const int q = x8 + 2 * y8;
    const bool l0 = m[0][q].ref_idx >= 0, l1 = m[1][q].ref_idx >= 0;
    if (l0) inter_pred_luma(c, dst, m[0][q], 0, x8, y8, w8, h8, true);
    if (l1) inter_pred_luma(c, l0 ? c->interp_tmp : dst, m[1][q], 1, x8, y8, w8, h8, true);
    if (l0 && l1) {
      const int off = 8 * y8 * 16 + 8 * x8;
      bc.avg[w8](dst + off, dst + off, c->interp_tmp + off, 16, 16, 8 * h8);
    }
  }
}

void inter_pred_chroma_unit(avc_mb_context* c, uint8_t (*out)[chroma_mb_max], const avc_motion_entry* m0,
                            const avc_motion_entry* m1, int x8, int y8, int w8, int h8) {
  const chroma_interp_kernels_t& ck = *c->pk->chroma_interp_kernels;
  const int Sc = c->pic->ref_stride[1];
  // 4:2:2 chroma is as high as the luma: eighth samples across, quarter samples down, and no
  // offset between fields of other parities (their chroma rows are the luma rows).
  const bool c422 = c->crows == 16;
  const int q_rows = c->crows / 2;
  const int off = q_rows * y8 * 8 + 4 * x8;
  const avc_motion_entry* lists[2] = {m0, m1};
  int used = 0;
  for (int l = 0; l < 2; ++l) {
    const avc_motion_entry* e = lists[l];
    if (!e || e->ref_idx < 0) continue;
    const avc_mb_ref& r = c->pic->refs[l][e->ref_idx];
    const int X = e->mvx + 4 * (16 * c->mbx + 8 * x8);
    int iy, fy;
    if (c422) {
      const int Y = e->mvy + 4 * (16 * c->mby + 8 * y8);
      iy = Y >> 2;
      fy = (Y & 3) << 1;
    } else {
      const int Y = e->mvy + r.chroma_dy + 4 * (16 * c->mby + 8 * y8);
      iy = Y >> 3;
      fy = Y & 7;
    }
    for (int pl = 0; pl < 2; ++pl) {
      const uint8_t* src = r.plane[1 + pl] + ptrdiff_t(Sc) * iy + (X >> 3);
      uint8_t* d = used ? c->chroma_tmp[pl] : out[pl];
      ck.width[w8](d + off, src, q_rows * h8, Sc, X & 7, fy);
    }
    ++used;
  }
  if (used == 2)
    for (int pl = 0; pl < 2; ++pl)
      c->pk->block_copy_kernels->avg[w8 - 1](out[pl] + off, out[pl] + off, c->chroma_tmp[pl] + off, 8, 8,
                                             q_rows * h8);
}

void inter_pred_motion_chroma(avc_mb_context* c, uint8_t (*out)[chroma_mb_max],
                              const avc_motion_entry (*m)[4], bool per_quadrant, int partition_kind) {
  int u[4][4];
  const int n = units(m, per_quadrant, partition_kind, u);
  for (int i = 0; i < n; ++i) {
    const int q = u[i][0] + 2 * u[i][1];
    inter_pred_chroma_unit(c, out, &m[0][q], &m[1][q], u[i][0], u[i][1], u[i][2], u[i][3]);
  }
}

}  // namespace avc
