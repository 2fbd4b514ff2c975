// Motion-vector prediction of frame macroblocks (H.264 8.4.1.3), the P_Skip motion (8.4.1.1)
// and the spatial direct motion of B slices (8.4.1.2.2) with direct_8x8_inference. Motion is
// kept per 8x8 quadrant, so a neighbouring 4x4 block reads its quadrant's entry.
#include <algorithm>
#include <cstdlib>

#include "mb_internal.h"

namespace avc {

namespace {

struct nb_motion {
  bool available;
  int ref;  // -1: intra, or the list is not used
  int mv[2];
};

// Motion of list `list` at the 4x4 block (bx, by) relative to the macroblock (bx -1..4,
// by -1..3). Blocks inside the macroblock are read from the partitions decided so far and are
// available only when they come earlier in decoding order (the caller asks only for those).
nb_motion fetch(const avc_mb_context* c, int list, int bx, int by, int row_in_block = 0) {
  const avc_motion_entry* e;
  const avc_mb_info* n = nullptr;
  if (bx >= 0 && bx < 4 && by >= 0) {
    e = &c->part_motion[list][(bx >> 1) + 2 * (by >> 1)];
  } else {
    int qx = (bx & 3) >> 1, qy = 1;
    if (by < 0 && bx < 0) {
      n = c->mb_d;
      qy = c->d_row;
    } else if (by < 0 && bx >= 4) {
      n = c->mb_c;
    } else if (by < 0) {
      n = c->mb_b;
    } else if (bx < 0) {
      int ym;
      n = mb_left_row(c->cur, 4 * by + row_in_block, 16, &ym);
      qy = ym >> 3;
    } else {
      return {false, -1, {0, 0}};  // right of the macroblock: not yet coded
    }
    if (!n) return {false, -1, {0, 0}};
    e = &n->motion[list][qx + 2 * qy];
  }
  if (e->ref_idx < 0) return {true, -1, {0, 0}};
  // A neighbour pair of the other coding: its vector and reference in this macroblock's units.
  switch (n ? mb_field_scale(c->cur, n) : 0) {
    case 1:
      return {true, e->ref_idx >> 1, {e->mvx, e->mvy * 2}};
    case -1:
      return {true, e->ref_idx * 2, {e->mvx, e->mvy / 2}};
    default:
      return {true, e->ref_idx, {e->mvx, e->mvy}};
  }
}

int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// A, B and C (D when C is unavailable) of the partition at (x8, y8) of w8 x h8.
void neighbours(const avc_mb_context* c, int list, int x8, int y8, int w8, nb_motion n[3]) {
  const int bx = 2 * x8, by = 2 * y8;
  n[0] = fetch(c, list, bx - 1, by);
  n[1] = fetch(c, list, bx, by - 1);
  const int cx = bx + 2 * w8, cy = by - 1;
  // Above-right inside the macroblock is available only for the bottom-left quadrant (its
  // top-right neighbour is coded first); right of the macroblock never.
  bool c_ok = cy < 0 || (cx < 4 && !(x8 == 1 && y8 == 1));
  if (cy >= 0 && cx >= 4) c_ok = false;
  n[2] = c_ok ? fetch(c, list, cx, cy) : nb_motion{false, -1, {0, 0}};
  // D is the sample above-left of the partition: beside a pair of the other coding its row's
  // parity picks the macroblock.
  if (!n[2].available) n[2] = fetch(c, list, bx - 1, by - 1, 3);
}

void predict(nb_motion n[3], int ref, int x8, int y8, int w8, int h8, int16_t out[2]) {
  nb_motion &A = n[0], &B = n[1], &C = n[2];
  if (!B.available && !C.available && A.available) B = C = A;
  if (w8 + h8 == 3) {
    const nb_motion* d = w8 == 2 ? (y8 == 0 ? &B : &A) : (x8 == 0 ? &A : &C);
    if (d->ref == ref) {
      out[0] = int16_t(d->mv[0]);
      out[1] = int16_t(d->mv[1]);
      return;
    }
  }
  const int matches = (A.ref == ref) + (B.ref == ref) + (C.ref == ref);
  for (int k = 0; k < 2; ++k)
    out[k] = int16_t(matches == 1 ? (A.ref == ref   ? A.mv[k]
                                     : B.ref == ref ? B.mv[k]
                                                    : C.mv[k])
                                  : median3(A.mv[k], B.mv[k], C.mv[k]));
}

// The vector's full-sample part lies strictly inside the window shrunk by 4 samples.
bool inside_margin(const avc_mb_context* c, int mvx, int mvy) {
  const int x = mvx / 4, y = mvy / 4;
  return c->win_min[0] + 4 < x && x < c->win_max[0] - 4 && c->win_min[1] + 4 < y && y < c->win_max[1] - 4;
}

}  // namespace

void mv_pred_partition(const avc_mb_context* c, int list, int ref, int x8, int y8, int w8, int h8,
                       int16_t out[2]) {
  nb_motion n[3];
  neighbours(c, list, x8, y8, w8, n);
  predict(n, ref, x8, y8, w8, h8, out);
}

bool mv_pred_pskip(avc_mb_context* c) {
  const nb_motion A = fetch(c, 0, -1, 0), B = fetch(c, 0, 0, -1);
  int16_t mv[2] = {0, 0};
  const bool zero = !A.available || !B.available || (A.ref == 0 && A.mv[0] == 0 && A.mv[1] == 0) ||
                    (B.ref == 0 && B.mv[0] == 0 && B.mv[1] == 0);
  if (!zero) mv_pred_partition(c, 0, 0, 0, 0, 2, 2, mv);
  for (int q = 0; q < 4; ++q) {
    c->direct_motion[0][q] = {mv[0], mv[1], 0, 0};
    c->direct_motion[1][q] = {0, 0, -1, 0};
  }
  return inside_margin(c, mv[0], mv[1]);
}

bool mv_pred_direct_spatial(avc_mb_context* c) {
  int ref[2];
  int16_t mv[2][2] = {{0, 0}, {0, 0}};
  for (int l = 0; l < 2; ++l) {
    nb_motion n[3];
    neighbours(c, l, 0, 0, 2, n);
    auto min_positive = [](int x, int y) { return x >= 0 && y >= 0 ? std::min(x, y) : std::max(x, y); };
    ref[l] = min_positive(min_positive(n[0].ref, n[1].ref), n[2].ref);
    if (ref[l] >= 0) predict(n, ref[l], 0, 0, 2, 2, mv[l]);
  }
  if (ref[0] < 0 && ref[1] < 0) {
    for (auto& l : c->direct_motion)
      for (auto& e : l) e = {0, 0, 0, 0};
    return true;
  }
  for (int l = 0; l < 2; ++l)
    if (ref[l] >= 0 && !inside_margin(c, mv[l][0], mv[l][1])) return false;
  // The co-located picture: list 1's first entry; its quadrant's list-0 motion, else list 1.
  const avc_mb_info* col = c->pic->refs[1][0].mbs ? &c->pic->refs[1][0].mbs[c->mb_addr] : nullptr;
  // The co-located records were written pictures ago and are rarely still cached: the next
  // macroblock of the row asks for its own one while this one is coded.
  if (col && c->mb_addr + 1 < c->cfg->mb_width * c->cfg->mb_height) {
    const char* next = reinterpret_cast<const char*>(col[1].motion);
    __builtin_prefetch(next);
    __builtin_prefetch(next + sizeof col->motion - 1);
  }
  for (int q = 0; q < 4; ++q) {
    bool col_zero = false;
    int cq = q;
    const avc_mb_info* cm = col;
    if (col && c->slice.mbaff_pairs) {
      // Pairs of macroblock-adaptive frames (H.264 8.4.1.2.1): the co-located pair's macroblock
      // of the same parity, of the nearer field under a frame macroblock, or both macroblocks of
      // a frame pair under a field macroblock; the records are the frame's.
      const int W = c->cfg->mb_width, bot = (c->mb_addr / W) & 1;
      const avc_mb_info* top = col - bot * W;
      const bool col_field = (col->mb_kind & mbk_field) != 0;
      if (col_field && !c->field) {
        cm = top + (c->slice.pic->col_bottom ? W : 0);
        cq = (q & 1) + 2 * bot;
      } else if (!col_field && c->field) {
        cm = top + (q >> 1) * W;
      }
    }
    if (cm) {
      const avc_motion_entry& m0 = cm->motion[0][cq];
      const avc_motion_entry& m = m0.ref_idx >= 0 ? m0 : cm->motion[1][cq];
      col_zero = m.ref_idx == 0 && std::abs(m.mvx) <= 1 && std::abs(m.mvy) <= 1;
    }
    for (int l = 0; l < 2; ++l) {
      avc_motion_entry& e = c->direct_motion[l][q];
      e.ref_idx = int8_t(ref[l]);
      e.spare = 0;
      if (ref[l] < 0 || (ref[l] == 0 && col_zero)) {
        e.mvx = e.mvy = 0;
      } else {
        e.mvx = mv[l][0];
        e.mvy = mv[l][1];
      }
    }
  }
  return true;
}

}  // namespace avc
