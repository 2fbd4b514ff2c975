// Motion search of P and B macroblocks: the vector cost tables, the whole-sample block search
// (start candidates, then large and small diamond steps), sub-sample refinement at half and
// quarter samples, and the candidates it proposes: skip or direct, 16x16 of each list,
// bi-predicted 16x16, and the 16x8, 8x16 and 8x8 partitionings.
// The same steps serve the 16-bit path (the *_16bit functions): templates on the sample type.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "avc_mb/init.h"
#include "mb_internal.h"

namespace avc {

// Partition choice: kinds 3, 2 and 1, each coded as a partitioning of its own.
constexpr int partitions_each_coded = 5;

const int32_t motion_lambda_table[40] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,
                                         4,  4,  6,  6,  6,  6,  8,  8,  8,  8,  12, 12, 12, 12,
                                         17, 17, 17, 17, 25, 25, 25, 25, 35, 35, 35, 35};

namespace {

int ue_len(uint32_t k) {  // length of the Exp-Golomb code of code number k
  return 2 * (31 - __builtin_clz(k + 1)) + 1;
}

constexpr int large_pattern[9][2] = {{0, 2},  {-1, 1}, {-2, 0}, {-1, -1}, {0, -2},
                                     {1, -1}, {2, 0},  {1, 1},  {0, 0}};
constexpr int small_pattern[5][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}, {0, 0}};

}  // namespace

int mvd_se_bits(int v) { return ue_len(v <= 0 ? uint32_t(-2 * int64_t(v)) : uint32_t(2 * int64_t(v) - 1)); }

bool me_mv_cost_tables_create(avc_mv_cost_tables* t, int luma_width, int luma_stride, int R) {
  *t = avc_mv_cost_tables{};
  static constexpr int W[4] = {205, 192, 154, 0};
  for (int qp = 0; qp < 52; ++qp) {
    const int L = motion_lambda_table[std::max(qp - 12, 0)];
    for (int w = 0; w < 4; ++w) {
      auto* a = new (std::nothrow) uint8_t[size_t(4 * R + 1)];
      if (!a) {
        me_mv_cost_tables_free(t, R);
        return false;
      }
      uint8_t* centre = a + 2 * R;
      for (int j = 0; j <= 2 * R; ++j) {
        const int B = ue_len(j == 0 ? 0u : uint32_t(8 * j - 1));
        centre[j] = centre[-j] = uint8_t(std::min(255, L * ((W[w] * B) >> 8)));
      }
      t->rows[qp][w] = centre;
    }
  }
  const int n = luma_width >= 16 ? luma_width >> 4 : 1;
  const int f = std::max((2 * n + 1) / 12, 1);
  const int e = std::min(n / f, 7);
  int count = 0;
  auto add = [&](int dx, int dy) {
    if (count < 64) {
      t->grid[count][0] = int16_t(dx);
      t->grid[count][1] = int16_t(dy);
      ++count;
    }
  };
  for (int m = 0; m <= e / 2; ++m)
    for (int k = 0; k <= e - 2 * m; ++k) {
      add(-f * k, -f * m);
      if (k) add(f * k, -f * m);
      if (m) add(-f * k, f * m);
      if (k && m) add(f * k, f * m);
    }
  t->grid_count = count;
  for (int i = 0; i < 9; ++i) {
    t->large_frame[i] = large_pattern[i][0] + large_pattern[i][1] * luma_stride;
    t->large_field[i] = large_pattern[i][0] + large_pattern[i][1] * 2 * luma_stride;
  }
  for (int i = 0; i < 5; ++i) {
    t->small_frame[i] = small_pattern[i][0] + small_pattern[i][1] * luma_stride;
    t->small_field[i] = small_pattern[i][0] + small_pattern[i][1] * 2 * luma_stride;
  }
  return true;
}

void me_halfpel_frame_rows(const kernel_selection* k, const uint8_t* luma, int stride, uint8_t* const out[3],
                           int x0, int x1, int y0, int y1) {
  if (x1 <= x0 || y1 <= y0) return;
  const ptrdiff_t at = ptrdiff_t(y0) * stride + x0;
  uint8_t* const o[3] = {out[0] + at, out[1] + at, out[2] + at};
  k->pixel.halfpel_rows_kernels->build(luma + at, o, stride, x1 - x0, y1 - y0);
}

void me_mv_cost_tables_free(avc_mv_cost_tables* t, int R) {
  for (auto& q : t->rows)
    for (auto& r : q) {
      if (r) delete[](r - 2 * R);
      r = nullptr;
    }
}

namespace {

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

int size_class(int w8, int h8) { return w8 + h8 == 4 ? 0 : w8 + h8 == 3 ? 1 : 2; }

// Bits of a reference index as the vector cost counts them: 0 for 0, else 2 floor(log2 r) + 1.
int ref_bits(int r) { return r == 0 ? 0 : 2 * (31 - __builtin_clz(uint32_t(r))) + 1; }

// ---- the samples of each path ----

// What the search reads and writes on the 8-bit path (uint8_t) and on the 16-bit one (uint16_t):
// source, reference luma, working buffers and kernels. Distortions of deeper samples are larger
// by 2^shift, so are the vector costs and the thresholds they meet.
template <class S>
struct me_samples;

template <>
struct me_samples<uint8_t> {
  using sad_fn = search_sad_fn;
  using quad_fn = search_sad_quad_fn;
  static constexpr bool deep = false;
  static int shift(const avc_mb_context*) { return 0; }
  static const uint8_t* src_y(const avc_mb_context* c) { return c->src_y; }
  static const uint8_t* search_luma(const avc_mb_ref& r) { return r.search_luma; }
  static const uint8_t* ref_halfpel(const avc_mb_ref& r, int k) { return r.halfpel[k]; }
  static uint8_t* pred_buf(avc_mb_context* c, int i) { return c->pred_buf[i]; }
  static uint8_t* halfpel_planes(avc_mb_context* c, int l) { return c->halfpel_planes[l]; }
  static uint8_t* halfpel_local(avc_mb_context* c) { return c->halfpel_local; }
  static uint8_t* interp_tmp(avc_mb_context* c) { return c->interp_tmp; }
  static const uint8_t* src_c(const avc_mb_context* c, int pl) { return c->src_c[pl]; }
  static uint8_t (*chroma_search(avc_mb_context* c))[chroma_mb_max] { return c->chroma_search; }
  static const search_sad_kernels_t& search_sad(const avc_mb_context* c) {
    return *c->pk->search_sad_kernels;
  }
  static const dist_kernels& sad(const avc_mb_context* c) { return *c->pk->sad_kernels; }
  static const dist_kernels& satd(const avc_mb_context* c) { return *c->pk->satd_kernels; }
  static const dist_kernels& dist(const avc_mb_context* c) { return *c->dist; }
  static const block_copy_kernels_t& copy(const avc_mb_context* c) { return *c->pk->block_copy_kernels; }
  static void build(avc_mb_context* c, const uint8_t* src, uint8_t* planes, int w, int h, int stride) {
    c->pk->halfpel_plane_kernels->build(src, planes, c->halfpel_scratch, w, h, stride);
  }
};

template <>
struct me_samples<uint16_t> {
  using sad_fn = search_sad_hbd_fn;
  using quad_fn = search_sad_quad_hbd_fn;
  static constexpr bool deep = true;
  static int shift(const avc_mb_context* c) { return c->cfg->bit_depth - 8; }
  static const uint16_t* src_y(const avc_mb_context* c) { return src16_y(c); }
  static const uint16_t* search_luma(const avc_mb_ref& r) { return r.search_luma16; }
  static const uint16_t* ref_halfpel(const avc_mb_ref&, int) { return nullptr; }
  static uint16_t* pred_buf(avc_mb_context* c, int i) { return me_buffers_16bit(c).pred_buf[i]; }
  static uint16_t* halfpel_planes(avc_mb_context* c, int l) { return me_buffers_16bit(c).halfpel_planes[l]; }
  static uint16_t* halfpel_local(avc_mb_context* c) { return me_buffers_16bit(c).halfpel_local; }
  static uint16_t* interp_tmp(avc_mb_context* c) { return me_buffers_16bit(c).interp_tmp; }
  static const uint16_t* src_c(const avc_mb_context* c, int pl) { return src16_c(c, pl); }
  static uint16_t (*chroma_search(avc_mb_context* c))[256] { return me_buffers_16bit(c).chroma_search; }
  static const search_sad_kernels_hbd_t& search_sad(const avc_mb_context* c) {
    return *c->pk->search_sad_kernels_hbd;
  }
  static const dist_kernels_hbd& sad(const avc_mb_context* c) { return *c->pk->sad_kernels_hbd; }
  static const dist_kernels_hbd& satd(const avc_mb_context* c) { return *c->pk->satd_kernels_hbd; }
  static const dist_kernels_hbd& dist(const avc_mb_context* c) {
    return c->use_satd ? *c->pk->satd_kernels_hbd : *c->pk->sad_kernels_hbd;
  }
  static const block_copy_kernels_hbd_t& copy(const avc_mb_context* c) {
    return *c->pk->block_copy_kernels_hbd;
  }
  static void build(avc_mb_context* c, const uint16_t* src, uint16_t* planes, int w, int h, int stride) {
    c->pk->halfpel_plane_kernels_hbd->build(src, planes, me_buffers_16bit(c).halfpel_scratch, w, h, stride,
                                            (1 << c->cfg->bit_depth) - 1);
  }
};

// Lambdas and thresholds in the distortion units of the path.
template <class S>
int lambda_me(const avc_mb_context* c) {
  return c->lambda_me << me_samples<S>::shift(c);
}
template <class S>
int lambda_satd(const avc_mb_context* c) {
  return c->lambda_satd << me_samples<S>::shift(c);
}
template <class S>
int me_thresh(const avc_mb_context* c, int size) {
  return c->me_thresh[size] << me_samples<S>::shift(c);
}
template <class S>
int sub_thresh(const avc_mb_context* c, int size) {
  return c->sub_thresh[size] << me_samples<S>::shift(c);
}

// ---- whole-sample block search ----

template <class S>
struct block_search {
  using io = me_samples<S>;
  const S* src;  // 16 per row, aligned
  const S* ref;  // reference luma at the block position
  int stride;
  int w, h;
  int px, py;  // predictor (full samples): vector costs are against it
  const uint8_t* row;
  int shift;  // of the vector costs
  int xmin, xmax, ymin, ymax;
  typename io::sad_fn sad;
  typename io::quad_fn sad16;
  partition_cost_min_fn pmin;
  partition_best* parts;  // 16x16: least sums of the partitions
  int64_t best = INT64_MAX;
  int bx = 0, by = 0;
  // Points measured already, by their low coordinate bits (a later point of the same bits takes
  // the slot). A point met again cannot win: best is the least cost of every point measured, and
  // measuring it again would only repeat its partition sums.
  uint64_t seen = 0;
  int32_t seen_at[64];
  bool fresh(int x, int y) {
    const int slot = (x & 7) | (y & 7) << 3;
    const int32_t key = x * 65536 + y;
    if ((seen >> slot & 1) && seen_at[slot] == key) return false;
    seen |= uint64_t(1) << slot;
    seen_at[slot] = key;
    return true;
  }
  int64_t cost(int x, int y) {
    const S* r = ref + ptrdiff_t(y) * stride + x;
    int32_t s;
    if (parts) {
      quad_sad q;
      s = sad16(src, r, stride, &q);
      pmin(&q, parts);
    } else {
      s = sad(src, r, stride);
    }
    return int64_t(s) + ((int64_t(row[x - px]) + row[y - py]) << shift);
  }
  bool inside(int x, int y) const { return x >= xmin && x <= xmax && y >= ymin && y <= ymax; }
  bool try_point(int x, int y) {
    if (!inside(x, y) || !fresh(x, y)) return false;
    const int64_t v = cost(x, y);
    if (v < best) {
      best = v;
      bx = x;
      by = y;
      return true;
    }
    return false;
  }
  // The lighter refinement: small diamond steps only, while they lead somewhere.
  void small_steps() {
    for (int step = 0; step < 8; ++step) {
      int move = -1;
      int64_t mc = best;
      const int cx = bx, cy = by;
      for (int k = 0; k < 4; ++k) {
        const int x = cx + small_pattern[k][0], y = cy + small_pattern[k][1];
        if (!inside(x, y) || !fresh(x, y)) continue;
        const int64_t v = cost(x, y);
        if (v < mc) {
          mc = v;
          move = k;
        }
      }
      if (move < 0) return;
      bx = cx + small_pattern[move][0];
      by = cy + small_pattern[move][1];
      best = mc;
    }
  }
  // Large diamond steps from the best point, then one small diamond step.
  void pattern() {
    int first = 0, count = 8;
    for (int step = 0; step < 8; ++step) {
      int move = -1;
      int64_t mc = best;
      const int cx = bx, cy = by;
      for (int j = 0; j < count; ++j) {
        const int k = (first + j) & 7;
        const int x = cx + large_pattern[k][0], y = cy + large_pattern[k][1];
        if (!inside(x, y) || !fresh(x, y)) continue;
        const int64_t v = cost(x, y);
        if (v < mc) {
          mc = v;
          move = k;
        }
      }
      if (move < 0) break;
      bx = cx + large_pattern[move][0];
      by = cy + large_pattern[move][1];
      best = mc;
      first = (move & 1) ? (move + 7) & 7 : (move + 6) & 7;
      count = (move & 1) ? 3 : 5;
    }
    int move = -1;
    int64_t mc = best;
    const int cx = bx, cy = by;
    for (int k = 0; k < 4; ++k) {
      const int x = cx + small_pattern[k][0], y = cy + small_pattern[k][1];
      if (!inside(x, y) || !fresh(x, y)) continue;
      const int64_t v = cost(x, y);
      if (v < mc) {
        mc = v;
        move = k;
      }
    }
    if (move >= 0) {
      bx = cx + small_pattern[move][0];
      by = cy + small_pattern[move][1];
      best = mc;
    }
  }
};

// Source block of a partition with 16 samples per row, 16-byte aligned.
template <class S>
const S* partition_source(avc_mb_context* c, int x8, int y8, S* tmp) {
  const S* src = me_samples<S>::src_y(c);
  if (x8 == 0) return src + 128 * y8;
  for (int y = 0; y < 16 - 8 * y8; ++y) std::memcpy(tmp + 16 * y, src + 16 * (8 * y8 + y) + 8, 8 * sizeof(S));
  return tmp;
}

void cand_add(avc_mb_context* c, int list, int x, int y) {
  int& n = c->search_cand_count[list][0];
  if (n >= 8) return;
  int16_t(*set)[2] = c->search_cand[list][0];
  x = clampi(x, c->win_min[0], c->win_max[0]);
  y = clampi(y, c->win_min[1], c->win_max[1]);
  for (int i = 0; i < n; ++i)
    if (set[i][0] == x && set[i][1] == y) return;
  set[n][0] = int16_t(x);
  set[n][1] = int16_t(y);
  ++n;
}

// Slots 1 .. min(n, 4) - 1 of a list from its slot 0: a reference further back sees the motion
// of slot 0 once more for every step back.
void cand_extend_refs(avc_mb_context* c, int list, int n) {
  const int count = c->search_cand_count[list][0];
  for (int k = 1; k < std::min(n, 4); ++k) {
    for (int i = 0; i < count; ++i)
      for (int j = 0; j < 2; ++j) {
        const int v = k == 1 ? c->search_cand[list][0][i][j]
                             : c->search_cand[list][k - 1][i][j] + c->search_cand[list][0][i][j];
        c->search_cand[list][k][i][j] = int16_t(clampi(v, c->win_min[j], c->win_max[j]));
      }
    c->search_cand_count[list][k] = count;
  }
}

// List 1 holds its own references first, then those of list 0 in the same order: the number
// of its own, or -1 when the lists are laid out otherwise.
int list1_own_refs(const avc_mb_context* c) {
  const int n0 = c->num_ref[0], own = c->num_ref[1] - n0;
  if (own < 0) return -1;
  for (int r = 0; r < n0; ++r)
    if (c->pic->refs[1][own + r].plane[0] != c->pic->refs[0][r].plane[0] ||
        c->pic->refs[1][own + r].plane16[0] != c->pic->refs[0][r].plane16[0])
      return -1;
  return own;
}

// Every slot of the slice's lists. Where list 1 holds its own references first, then those of
// list 0, its slots of list-0 references copy list 0's.
void cand_extend_lists(avc_mb_context* c) {
  const int n0 = c->num_ref[0];
  cand_extend_refs(c, 0, n0);
  if (!c->b_slice) return;
  const int own = list1_own_refs(c);
  if (own < 0) {
    cand_extend_refs(c, 1, c->num_ref[1]);
    return;
  }
  cand_extend_refs(c, 1, own);
  for (int k = own; k < std::min(c->num_ref[1], 4); ++k) {
    std::memcpy(c->search_cand[1][k], c->search_cand[0][k - own], sizeof c->search_cand[1][k]);
    c->search_cand_count[1][k] = c->search_cand_count[0][0];
  }
}

// Integer search of one reference: the best full-sample vector and its SAD; returns SAD +
// vector cost.
template <class Smp>
int64_t search_ref(avc_mb_context* c, int list, int r, int x8, int y8, int w8, int h8, const int16_t pred[2],
                   int* mvx, int* mvy, int64_t* sad_out, partition_best* parts) {
  using io = me_samples<Smp>;
  alignas(16) Smp tmp[256];
  block_search<Smp> s;
  s.src = partition_source(c, x8, y8, tmp);
  const int S = c->pic->ref_stride[0];
  s.stride = S;
  s.ref =
      io::search_luma(c->pic->refs[list][r]) + ptrdiff_t(S) * (16 * c->mby + 8 * y8) + 16 * c->mbx + 8 * x8;
  s.w = 8 * w8;
  s.h = 8 * h8;
  s.xmin = c->win_min[0];
  s.xmax = c->win_max[0];
  s.ymin = c->win_min[1];
  s.ymax = c->win_max[1];
  s.px = clampi((pred[0] + 2) / 4, s.xmin, s.xmax);
  s.py = clampi((pred[1] + 2) / 4, s.ymin, s.ymax);
  // Vectors grow cheaper as the macroblock's best cost so far grows.
  s.shift = io::shift(c);
  const int64_t cw = (c->best_inter_satd * ((8 >> c->use_satd) - c->use_satd_chroma) / 8) >> s.shift;
  const int cls = cw < 0 ? 0 : int(std::min<int64_t>(cw >> 10, 3));
  s.row = c->cfg->mv_costs->rows[c->qp][cls];
  const auto& k = io::search_sad(c);
  s.sad = k.sad[std::min(search_sad_slot(s.w, s.h), 2)];
  s.sad16 = k.sad16x16;
  s.pmin = c->pk->partition_cost_min->update;
  s.parts = w8 == 2 && h8 == 2 ? parts : nullptr;
  const int size = size_class(w8, h8);
  const int64_t T = std::min<int64_t>(me_thresh<Smp>(c, size), (w8 + h8) * c->nbr_cost / 4);
  s.try_point(s.px, s.py);
  const int slot = std::min(r, 3);
  for (int i = 0; i < c->search_cand_count[list][slot] && s.best >= T; ++i)
    s.try_point(c->search_cand[list][slot][i][0], c->search_cand[list][slot][i][1]);
  // Where the neighbours tell little (the picture's first row or column, or costly neighbours
  // for reference 0 of a whole macroblock), a coarse grid around the start finds large motion.
  const uint32_t kind = c->cur->mb_kind;
  // With fast decisions costly neighbours call for the grid only when the start vectors did much
  // worse than those neighbours did: on noisy content every neighbour is costly.
  const bool costly = r == 0 && w8 == 2 && h8 == 2 && me_thresh<Smp>(c, 0) < c->nbr_cost &&
                      (!c->fast_inter || s.best >= 2 * c->nbr_cost);
  const bool grid = c->pic->ref_pic && ((kind & (mbk_avail_a | mbk_avail_b | mbk_avail_c)) !=
                                            (mbk_avail_a | mbk_avail_b | mbk_avail_c) ||
                                        costly);
  if (grid && s.best >= 2 * T) {
    const avc_mv_cost_tables& t = *c->cfg->mv_costs;
    const int sx = s.px, sy = s.py;
    for (int i = 0; i < t.grid_count; ++i) s.try_point(sx + t.grid[i][0], sy + t.grid[i][1]);
  }
  // A start vector that came close to the threshold needs only the lighter refinement.
  if (s.best >= 2 * T)
    s.pattern();
  else if (s.best >= T)
    s.small_steps();
  *mvx = s.bx;
  *mvy = s.by;
  *sad_out = s.best - ((int64_t(s.row[s.bx - s.px]) + s.row[s.by - s.py]) << s.shift);
  return s.best + 2 * ref_bits(r) * lambda_me<Smp>(c);
}

// The last reference worth searching for a whole macroblock of list l: the furthest one its
// neighbours A, B, C and D use, or every one where a neighbour is missing.
int neighbour_ref_limit(const avc_mb_context* c, int l, int n) {
  const avc_mb_info* nbs[4] = {c->mb_a, c->mb_b, c->mb_c, c->mb_d};
  int most = 0;
  for (int i = 0; i < 4; ++i) {
    if (!nbs[i]) return n - 1;
    // A pair of the other coding counts its references in the other units.
    const int scale = mb_field_scale(c->cur, nbs[i]);
    for (const avc_motion_entry& m : nbs[i]->motion[l])
      most = std::max<int>(most, scale > 0 ? m.ref_idx >> 1 : scale < 0 ? 2 * m.ref_idx + 1 : m.ref_idx);
  }
  return std::min(most, n - 1);
}

// Whether neighbours A and B are both present and skipped.
bool neighbours_skipped(const avc_mb_context* c) {
  if (!c->mb_a || !c->mb_b) return false;
  return (c->mb_a->mb_kind & c->mb_b->mb_kind & mbk_skip) != 0;
}

// Integer search of a partition over the references of each list. List 1 starts from list 0's
// runner-up (a picture of both lists) and searches its own references only.
template <class S>
void search_refs(avc_mb_context* c, int x8, int y8, int w8, int h8) {
  const bool whole = w8 == 2 && h8 == 2;
  const int sub = w8 == 1 && h8 == 1 ? x8 + 2 * y8 : w8 == 1 ? 4 + x8 : 6 + y8;
  struct ranked {
    avc_motion_entry m = {0, 0, -1, 0};
    int64_t sad = no_cost, total = no_cost;
  } runner;
  for (int l = 0; l < 1 + c->b_slice; ++l) {
    c->list_best[l] = {0, 0, -1, 0};
    c->list_dist[l] = no_cost;
    c->list_total[l] = no_cost;
    c->list_sad[l] = no_cost;
    const int n = c->num_ref[l];
    int last = n - 1;
    const int own = l == 1 ? list1_own_refs(c) : -1;
    if (own >= 0) {
      if (runner.m.ref_idx >= 0) {
        const int r1 = runner.m.ref_idx + own;
        c->list_best[1] = {runner.m.mvx, runner.m.mvy, int8_t(r1), 0};
        c->list_sad[1] = runner.sad;
        c->list_total[1] = runner.sad + 2 * ref_bits(r1) * lambda_me<S>(c);
        mv_pred_partition(c, 1, r1, x8, y8, w8, h8, c->list_pred[1]);
      }
      const int h1 = std::max(own - 1, 0);
      last = h1;
      if (c->fast_multiref) last = whole ? std::max(h1 - 1 + c->pic->ref_pic, 0) : c->sub_ref[1][sub];
      last = std::min(last, n - 1);
    } else if (c->fast_multiref) {
      last = std::min(n - 1, whole ? std::max(n - 2 + c->pic->ref_pic, 0) : int(c->sub_ref[l][sub]));
    }
    // With fast decisions a whole macroblock searches the references its neighbours use, and
    // further ones only while it stays at least twice as dear as they were and above the search
    // threshold: background a moving object uncovers is often found only in an older picture.
    const int nbr_last = whole && c->fast_inter ? std::min(last, neighbour_ref_limit(c, l, n)) : last;
    const int64_t further = std::max<int64_t>(2 * c->nbr_cost, me_thresh<S>(c, 0));
    for (int r = 0; r <= last; ++r) {
      if (r > nbr_last && c->list_sad[l] < further) break;
      if (c->pic->refs[l][r].no_search) continue;
      int16_t p[2];
      mv_pred_partition(c, l, r, x8, y8, w8, h8, p);
      partition_best parts;
      for (auto& v : parts.cost) v = 65535;
      int mx, my;
      int64_t sad;
      const int64_t total = search_ref<S>(c, l, r, x8, y8, w8, h8, p, &mx, &my, &sad, &parts);
      if (whole) {
        c->list_best16[l] = std::min(c->list_best16[l], sad);
        for (int i = 0; i < 8; ++i)
          if (parts.cost[i] < c->sub_best[l][i]) {
            c->sub_best[l][i] = parts.cost[i];
            c->sub_ref[l][i] = int8_t(r);
          }
      }
      if (sad < runner.total) {
        const avc_motion_entry m = {int16_t(mx), int16_t(my), int8_t(r), 0};
        if (total < c->list_total[l]) {
          if (c->list_best[l].ref_idx >= 0) {
            runner.m = c->list_best[l];
            runner.sad = c->list_sad[l];
            runner.total = c->list_total[l];
          }
          c->list_total[l] = total;
          c->list_sad[l] = sad;
          c->list_best[l] = m;
          c->list_pred[l][0] = p[0];
          c->list_pred[l][1] = p[1];
        } else if (total < runner.total) {
          runner.m = m;
          runner.sad = sad;
          runner.total = total;
        }
      }
      const int64_t T = std::min<int64_t>(me_thresh<S>(c, size_class(w8, h8)), (w8 + h8) * c->nbr_cost / 4);
      if (c->fast_multiref && total < T) break;
      // A reference further back that did worse than the best so far: the older ones rarely do
      // better again.
      if (c->fast_inter && r > 0 && total > c->list_total[l]) break;
    }
  }
}

template <class S>
int64_t block_dist(avc_mb_context* c, const S* pred, int x8, int y8, int w8, int h8) {
  const int off = 8 * y8 * 16 + 8 * x8;
  return me_samples<S>::dist(c).strided[w8](me_samples<S>::src_y(c) + off, pred + off, 16, 16, 8 * h8);
}

// Chroma SATD of a partition predicted from one or both lists, added while the running
// distortion stays below `bound` (Cb, then Cr; monochrome: none).
template <class S>
int64_t chroma_cost(avc_mb_context* c, const avc_motion_entry* m0, const avc_motion_entry* m1, int x8, int y8,
                    int w8, int h8, int64_t d, int64_t bound) {
  using io = me_samples<S>;
  if (!c->use_satd_chroma || d >= bound || c->cfg->chroma_format == 0) return d;
  if (!(m0 && m0->ref_idx >= 0) && !(m1 && m1->ref_idx >= 0)) return d;
  auto* pred = io::chroma_search(c);
  inter_pred_chroma_unit(c, pred, m0, m1, x8, y8, w8, h8);
  // The partition in the chroma blocks: 4:4:4 as luma (16 per row), else 8 per row with 4 columns
  // a quadrant and 4 (4:2:0) or 8 (4:2:2) rows.
  const bool full = c->cfg->chroma_format == 3;
  const int stride = full ? 16 : 8, qw = full ? 8 : 4, qh = full ? 8 : c->crows / 2;
  const int off = qh * y8 * stride + qw * x8, h = qh * h8;
  const auto satd = io::satd(c).strided[full ? w8 : w8 - 1];
  for (int pl = 0; pl < 2 && d < bound; ++pl)
    d += satd(io::src_c(c, pl) + off, pred[pl] + off, stride, stride, h);
  return d;
}

// Distortion of a whole motion's prediction (luma into buf), with SATD costs plus its chroma SATD.
template <class S>
int64_t motion_dist(avc_mb_context* c, S* buf, const avc_motion_entry (*m)[4]) {
  using io = me_samples<S>;
  inter_pred_motion_luma(c, buf, m, true, 0);
  int64_t d = block_dist(c, buf, 0, 0, 2, 2);
  if (!c->use_satd_chroma || c->cfg->chroma_format == 0) return d;
  auto* pred = io::chroma_search(c);
  inter_pred_motion_chroma(c, pred, m, true, 0);
  // 4:4:4 chroma as luma (16 per row), else 8 per row.
  const int w = c->cfg->chroma_format == 3 ? 16 : 8, h = w == 16 ? 16 : c->crows;
  for (int pl = 0; pl < 2 && d < no_cost; ++pl)
    d += io::satd(c).strided[w / 8](io::src_c(c, pl), pred[pl], w, w, h);
  return d;
}

// The two plane samples whose rounded average is the quarter sample at offset (qx, qy) from
// the whole-sample position; half and whole positions give the same sample twice. H and V are
// taken one sample right or down where the standard uses the next half sample.
template <class S>
struct plane_pair {
  const S* a;
  const S* b;
};
// The planes F, H, V and HV at a block's whole-sample position, and their stride.
template <class S>
struct plane_view {
  const S* p[4];
  int stride;
};
constexpr int plane_f = 0, plane_h = 1, plane_v = 2, plane_hv = 3;
// By fraction (x + 4 y): plane, column and row step of each of the two samples.
constexpr int8_t quarter_pairs[16][2][3] = {
    {{plane_f, 0, 0}, {plane_f, 0, 0}},   {{plane_f, 0, 0}, {plane_h, 0, 0}},
    {{plane_h, 0, 0}, {plane_h, 0, 0}},   {{plane_h, 0, 0}, {plane_f, 1, 0}},
    {{plane_f, 0, 0}, {plane_v, 0, 0}},   {{plane_h, 0, 0}, {plane_v, 0, 0}},
    {{plane_h, 0, 0}, {plane_hv, 0, 0}},  {{plane_h, 0, 0}, {plane_v, 1, 0}},
    {{plane_v, 0, 0}, {plane_v, 0, 0}},   {{plane_v, 0, 0}, {plane_hv, 0, 0}},
    {{plane_hv, 0, 0}, {plane_hv, 0, 0}}, {{plane_hv, 0, 0}, {plane_v, 1, 0}},
    {{plane_v, 0, 0}, {plane_f, 0, 1}},   {{plane_v, 0, 0}, {plane_h, 0, 1}},
    {{plane_hv, 0, 0}, {plane_h, 0, 1}},  {{plane_v, 1, 0}, {plane_h, 0, 1}}};
template <class S>
inline plane_pair<S> plane_position(const plane_view<S>& v, int qx, int qy) {
  const int8_t(*k)[3] = quarter_pairs[(qy & 3) * 4 + (qx & 3)];
  const int bx = qx >> 2, by = qy >> 2;
  return {v.p[k[0][0]] + ptrdiff_t(by + k[0][2]) * v.stride + bx + k[0][1],
          v.p[k[1][0]] + ptrdiff_t(by + k[1][2]) * v.stride + bx + k[1][1]};
}

// The planes of the partition in the reference at its whole-sample vector (m in full samples,
// ref its F(0, 0)): the reference's own half-sample planes where it has them, else the list's
// 16x16 planes when they cover the partition, else planes built for it alone. The 16x16
// refinement builds the list's planes.
template <class S>
plane_view<S> partition_planes(avc_mb_context* c, int list, const avc_motion_entry& m, const S* ref,
                               int stride, int x8, int y8, int w8, int h8) {
  using io = me_samples<S>;
  const avc_mb_ref& r = c->pic->refs[list][m.ref_idx];
  if (io::ref_halfpel(r, 0) && !r.weighted) {
    const ptrdiff_t at = ref - io::search_luma(r);
    return {{ref, io::ref_halfpel(r, 0) + at, io::ref_halfpel(r, 1) + at, io::ref_halfpel(r, 2) + at},
            stride};
  }
  auto local = [](const S* o) { return plane_view<S>{{o, o + 32, o + 64, o + 96}, halfpel_row}; };
  const int w = 8 * w8, h = 8 * h8;
  S* planes = io::halfpel_planes(c, list);
  if (w8 == 2 && h8 == 2) {
    io::build(c, ref - 1, planes, 18, 16, stride);
    c->halfpel_planes_mv[list][0] = m.mvx;
    c->halfpel_planes_mv[list][1] = m.mvy;
    c->halfpel_planes_ref[list] = m.ref_idx;
    return local(planes + 3 * halfpel_row + 2);
  }
  if (c->halfpel_planes_ref[list] == m.ref_idx) {
    const int row = 8 * y8 + m.mvy - c->halfpel_planes_mv[list][1];
    const int col = 8 * x8 + m.mvx - c->halfpel_planes_mv[list][0];
    if (row >= 0 && row + h <= 16 && col >= -1 && col + w <= 17)
      return local(planes + (row + 3) * halfpel_row + col + 2);
  }
  io::build(c, ref, io::halfpel_local(c), w, h, stride);
  return local(io::halfpel_local(c) + 3 * halfpel_row + 1);
}

// The SADs of four candidates of a w8 x 8 wide partition: one call where all four are blocks of
// the planes or all are averages (as each step's neighbours are), else one call each.
template <class S>
void sad_x4(const avc_mb_context* c, int w8, const S* src, const plane_pair<S> (&pp)[4], int stride, int h,
            int64_t out[4]) {
  const bool planes = pp[0].a == pp[0].b && pp[1].a == pp[1].b && pp[2].a == pp[2].b && pp[3].a == pp[3].b;
  const bool averages = pp[0].a != pp[0].b && pp[1].a != pp[1].b && pp[2].a != pp[2].b && pp[3].a != pp[3].b;
  if constexpr (!me_samples<S>::deep) {
    if (planes || averages) {
      const S* a[4] = {pp[0].a, pp[1].a, pp[2].a, pp[3].a};
      const S* b[4] = {pp[0].b, pp[1].b, pp[2].b, pp[3].b};
      int32_t sad[4];
      const sad_x4_kernels_t& k = *c->pk->sad_x4_kernels;
      if (planes)
        k.strided[w8 - 1](src, a, 16, stride, h, sad);
      else
        k.avg[w8 - 1](src, a, b, 16, stride, h, sad);
      for (int i = 0; i < 4; ++i) out[i] = sad[i];
      return;
    }
  }
  const auto& sadk = me_samples<S>::sad(c);
  for (int i = 0; i < 4; ++i)
    out[i] = pp[i].a == pp[i].b ? sadk.strided[w8](src, pp[i].a, 16, stride, h)
                                : sadk.avg[w8](src, pp[i].a, pp[i].b, 16, stride, h);
}

// Refines list_best[list] (whole samples) to half and quarter samples on half-sample planes of
// the reference; the prediction of the partition goes to buf. Candidates are measured by SAD,
// or by SATD (with chroma) after a SAD prefilter. Returns distortion + vector cost.
template <class Smp>
int64_t refine(avc_mb_context* c, int list, int x8, int y8, int w8, int h8, Smp* buf) {
  using io = me_samples<Smp>;
  avc_motion_entry m = c->list_best[list];
  const avc_mb_ref& r = c->pic->refs[list][m.ref_idx];
  const int S = c->pic->ref_stride[0];
  const Smp* ref =
      io::search_luma(r) + ptrdiff_t(S) * (16 * c->mby + 8 * y8 + m.mvy) + 16 * c->mbx + 8 * x8 + m.mvx;
  const int px = c->list_pred[list][0], py = c->list_pred[list][1];
  const int64_t rb = 2 * ref_bits(m.ref_idx);
  const int lambda = lambda_satd<Smp>(c);
  auto vcost = [&](int x, int y) { return (mvd_se_bits(x - px) + mvd_se_bits(y - py) + rb) * lambda; };
  const int off = 8 * y8 * 16 + 8 * x8, h = 8 * h8;
  const Smp* src = io::src_y(c) + off;
  const auto& sadk = io::sad(c);
  const auto satd = io::satd(c).strided[w8];
  auto with_chroma = [&](int x, int y, int64_t d, int64_t bound) {
    avc_motion_entry e = m;
    e.mvx = int16_t(x);
    e.mvy = int16_t(y);
    return chroma_cost<Smp>(c, list == 0 ? &e : nullptr, list == 1 ? &e : nullptr, x8, y8, w8, h8, d, bound);
  };
  const int fx = m.mvx, fy = m.mvy;
  m.mvx = int16_t(fx * 4);
  m.mvy = int16_t(fy * 4);
  int64_t least_sad = c->list_sad[list];
  int64_t dist = least_sad;
  if (c->use_satd) dist = with_chroma(m.mvx, m.mvy, satd(src, ref, 16, S, h), no_cost);
  int64_t best = dist + vcost(m.mvx, m.mvy);
  const bool margin =
      c->win_min[0] + 4 < fx && fx < c->win_max[0] - 4 && c->win_min[1] + 4 < fy && fy < c->win_max[1] - 4;
  int qx = 0, qy = 0;  // chosen offset from the whole-sample vector
  plane_view<Smp> o{};
  if (c->subpel_mode > 0 && margin && sub_thresh<Smp>(c, size_class(w8, h8)) < best) {
    o = partition_planes(c, list, c->list_best[list], ref, S, x8, y8, w8, h8);
    static constexpr int ring[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    const int K = c->rdo_full ? 61 : 63;
    const bool use_satd = c->use_satd != 0;
    const bool fast_half = c->fast_inter != 0;
    Smp* tmp = io::interp_tmp(c);
    // With fast decisions the half-sample step tries the four nearest positions, then the one
    // diagonal between the better horizontal and the better vertical of them; the quarter-sample
    // step keeps all eight, which pays on noisy content, except in pictures nothing refers to.
    static constexpr int cross[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
    const bool unreferenced = c->b_slice && !c->pic->ref_pic;
    for (int step = 0; step < (c->subpel_mode > 1 ? 2 : 1); ++step) {
      const int sc = step == 0 ? 2 : 1, cx = qx, cy = qy;
      const bool cross_first = fast_half && (step == 0 || unreferenced);
      int64_t e[4] = {no_cost, no_cost, no_cost, no_cost};  // the four nearest positions' costs
      // The SADs of the fixed candidates, four at a time (a diagonal chosen after them on its own).
      const int fixed = cross_first ? 4 : 8;
      int64_t sads[8];
      for (int g = 0; g < fixed; g += 4) {
        plane_pair<Smp> four[4];
        for (int k = 0; k < 4; ++k) {
          const int* d = cross_first ? cross[k] : ring[g + k];
          four[k] = plane_position(o, cx + sc * d[0], cy + sc * d[1]);
        }
        sad_x4(c, w8, src, four, o.stride, h, sads + g);
      }
      for (int i = 0; i < (cross_first ? 5 : 8); ++i) {
        const int* d = cross_first ? (i < 4 ? cross[i] : nullptr) : ring[i];
        const int dx = d ? d[0] : e[1] <= e[2] ? -1 : 1, dy = d ? d[1] : e[0] <= e[3] ? -1 : 1;
        const int ox = cx + sc * dx, oy = cy + sc * dy;
        const plane_pair<Smp> pp = plane_position(o, ox, oy);
        const int64_t s = i < fixed      ? sads[i]
                          : pp.a == pp.b ? sadk.strided[w8](src, pp.a, 16, o.stride, h)
                                         : sadk.avg[w8](src, pp.a, pp.b, 16, o.stride, h);
        // Vector costs are never negative: a SAD alone that cannot win needs no vector cost.
        if (!use_satd && s >= best) continue;
        const int x = m.mvx + ox, y = m.mvy + oy;
        const int64_t v = vcost(x, y);
        int64_t dd = s;
        if (use_satd) {
          if (s * K / 64 >= least_sad) continue;
          least_sad = std::min(least_sad, s);
          int64_t t;
          if (pp.a == pp.b) {
            t = satd(src, pp.a, 16, o.stride, h);
          } else {
            io::copy(c).avg[w8](tmp + off, pp.a, pp.b, 16, o.stride, h);
            t = satd(src, tmp + off, 16, 16, h);
          }
          dd = with_chroma(x, y, t, best - v);
        }
        if (cross_first && i < 4) e[i] = dd + v;
        if (dd + v < best) {
          best = dd + v;
          dist = dd;
          qx = ox;
          qy = oy;
        }
      }
    }
  }
  m.mvx = int16_t(m.mvx + qx);
  m.mvy = int16_t(m.mvy + qy);
  if constexpr (io::deep) {
    // The weighted reference's search luma is its weighted copy: the prediction measured here
    // is the one coded (a candidate's coding builds its prediction anew from the motion).
    if (!o.p[0]) o = {{ref, ref, ref, ref}, S};
  }
  if (!io::deep && (!o.p[0] || r.weighted)) {
    if constexpr (!io::deep) inter_pred_luma(c, buf, m, list, x8, y8, w8, h8);
  } else {
    const plane_pair<Smp> pp = plane_position(o, qx, qy);
    const auto& bc = io::copy(c);
    if (pp.a == pp.b)
      bc.strided[w8](buf + off, pp.a, 16, o.stride, h);
    else
      bc.avg[w8](buf + off, pp.a, pp.b, 16, o.stride, h);
  }
  c->list_best[list] = m;
  c->list_dist[list] = dist;
  c->list_mvcost[list] = best - dist;
  return best;
}

// Bi-prediction of a partition from the refined lists' buffers into buf.
template <class S>
int64_t bi_cost(avc_mb_context* c, int x8, int y8, int w8, int h8, S* buf) {
  using io = me_samples<S>;
  const int off = 8 * y8 * 16 + 8 * x8;
  io::copy(c).avg[w8](buf + off, io::pred_buf(c, 1) + off, io::pred_buf(c, 2) + off, 16, 16, 8 * h8);
  const int64_t d = chroma_cost<S>(c, &c->list_best[0], &c->list_best[1], x8, y8, w8, h8,
                                   block_dist(c, buf, x8, y8, w8, h8), no_cost);
  return d + c->list_mvcost[0] + c->list_mvcost[1];
}

void fill_list(inter_motion& im, int list, const avc_motion_entry& m, const int16_t pred[2], int x8, int y8,
               int w8, int h8) {
  for (int y = y8; y < y8 + h8; ++y)
    for (int x = x8; x < x8 + w8; ++x) {
      im.m[list][x + 2 * y] = m;
      im.pred[list][x + 2 * y][0] = pred[0];
      im.pred[list][x + 2 * y][1] = pred[1];
    }
}

void clear_motion(inter_motion& im) {
  for (int l = 0; l < 2; ++l)
    for (int q = 0; q < 4; ++q) {
      im.m[l][q] = {0, 0, -1, 0};
      im.pred[l][q][0] = im.pred[l][q][1] = 0;
    }
}

void publish_search_mv(avc_mb_context* c, int list, const avc_motion_entry& m) {
  c->cur->search_mv[list][0] = m.mvx;
  c->cur->search_mv[list][1] = m.mvy;
}

}  // namespace

void me_begin_macroblock(avc_mb_context* c) {
  const avc_mb_config& cfg = *c->cfg;
  const int S = cfg.search_range, Sy = std::min(cfg.search_rows, S), W = 16 * cfg.mb_width;
  // Field macroblocks of frames with frame and field pairs read references whose borders repeat
  // each field's rows: their vectors reach beyond the field as far as a frame's.
  const int field_mb = c->slice.mbaff_pairs && c->field ? 1 : 0;
  const int H = 16 * cfg.mb_height >> field_mb;
  const int Mx = cfg.border_x, My = cfg.border_y;
  c->win_min[0] = std::max(-16 * c->mbx - Mx, -S);
  c->win_max[0] = std::min(Mx - 16 * c->mbx + W - 16, S);
  c->win_min[1] = std::max(-16 * c->mby - My, -Sy);
  c->win_max[1] = std::min(My - 16 * c->mby + H - 16, Sy);
  for (auto& l : c->part_motion)
    for (auto& e : l) e = {0, 0, -1, 0};
  for (auto& l : c->cur->motion)
    for (auto& e : l) e = {0, 0, -1, 0};
  std::memset(c->cur->search_mv, 0, sizeof c->cur->search_mv);
  c->nbr_cost = no_cost;
  c->subpart_ready = 0;
  c->halfpel_planes_ref[0] = c->halfpel_planes_ref[1] = -1;
  for (int l = 0; l < 2; ++l) {
    c->list_best16[l] = no_cost;
    for (int i = 0; i < 8; ++i) {
      c->sub_best[l][i] = 0xFFFFFFF;
      c->sub_ref[l][i] = 0;
    }
  }
}

void me_search_16x16_candidates(avc_mb_context* c) {
  std::memset(c->search_cand_count, 0, sizeof c->search_cand_count);
  for (int l = 0; l < 2; ++l) cand_add(c, l, 0, 0);
  const avc_mb_info* nbs[4] = {c->mb_a, c->mb_b, c->mb_c, c->mb_d};
  for (int l = 0; l < 1 + c->b_slice; ++l)
    for (int i = 0; i < 4; ++i) {
      if (!nbs[i]) continue;
      const avc_mb_info& n = *nbs[i];
      const int scale = mb_field_scale(c->cur, &n);
      const int vy = scale > 0   ? n.search_mv[l][1] * 2
                     : scale < 0 ? n.search_mv[l][1] / 2
                                 : n.search_mv[l][1];
      cand_add(c, l, n.search_mv[l][0] / 4, vy / 4);
      c->nbr_cost = std::min<int64_t>(c->nbr_cost, n.mb_cost_estimate);
    }
  cand_extend_lists(c);
}

namespace {

// Codes and judges an inter candidate on the path of S (pred: its luma on the 8-bit path; the
// 16-bit path builds its prediction from the motion).
template <class S>
void code_candidate(avc_mb_context* c, const inter_motion& im, const S* pred, bool skip_flag) {
  if constexpr (me_samples<S>::deep)
    inter_candidate_code_16bit(c, im, skip_flag);
  else
    inter_candidate_code(c, im, pred, skip_flag);
}

// The skip or direct candidate's cost and motion (in c->direct_motion) with its luma in buf;
// no_cost when unusable. pred receives the list-0 reference-0 predictor (P slices).
template <class S>
int64_t skip_direct_cost(avc_mb_context* c, S* buf, int16_t pred[2]) {
  pred[0] = pred[1] = 0;
  const int lambda = lambda_satd<S>(c);
  if (!c->b_slice) {
    if (!mv_pred_pskip(c)) return no_cost;
    const int64_t d = motion_dist(c, buf, c->direct_motion);
    mv_pred_partition(c, 0, 0, 0, 0, 2, 2, pred);
    const avc_motion_entry& m = c->direct_motion[0][0];
    return d + (d <= sub_thresh<S>(c, 0)
                    ? 0
                    : (mvd_se_bits(m.mvx - pred[0]) + mvd_se_bits(m.mvy - pred[1])) * lambda);
  }
  if (!mv_pred_direct_spatial(c)) return no_cost;
  const int64_t d = motion_dist(c, buf, c->direct_motion);
  return d - (10 >> c->pic->ref_pic) * lambda;
}

void skip_direct_motion(const avc_mb_context* c, inter_motion& im, const int16_t pred[2]) {
  clear_motion(im);
  im.partition_kind = 0;
  std::memcpy(im.m, c->direct_motion, sizeof im.m);
  if (!c->b_slice)
    for (int q = 0; q < 4; ++q) {
      im.pred[0][q][0] = pred[0];
      im.pred[0][q][1] = pred[1];
    }
}

template <class S>
int skip_direct(avc_mb_context* c) {
  S* buf = me_samples<S>::pred_buf(c, 0);
  int16_t p[2];
  const int64_t cost = skip_direct_cost(c, buf, p);
  if (cost >= no_cost) return 0;
  inter_motion im;
  skip_direct_motion(c, im, p);
  if (cost < c->best_inter_satd) {
    c->best_inter_satd = cost;
    for (int l = 0; l < 2; ++l) publish_search_mv(c, l, c->direct_motion[l][0]);
  }
  code_candidate(c, im, buf, true);
  return 1;
}

template <class S>
int search_16x16(avc_mb_context* c) {
  me_search_16x16_candidates(c);
  if (sub_thresh<S>(c, 0) >= c->best_inter_satd) return 0;
  search_refs<S>(c, 0, 0, 2, 2);
  return 1;
}

template <class S>
void refine_16x16(avc_mb_context* c, int list) {
  if (sub_thresh<S>(c, 0) >= c->best_inter_satd || c->list_best[list].ref_idx < 0) return;
  S* buf = me_samples<S>::pred_buf(c, 1 + list);
  const int64_t cost = refine(c, list, 0, 0, 2, 2, buf);
  if (cost < c->best_inter_satd) {
    c->best_inter_satd = cost;
    publish_search_mv(c, list, c->list_best[list]);
  }
  inter_motion im;
  clear_motion(im);
  im.partition_kind = 0;
  fill_list(im, list, c->list_best[list], c->list_pred[list], 0, 0, 2, 2);
  code_candidate(c, im, buf, false);
}

template <class S>
void bi_16x16(avc_mb_context* c) {
  // Both lists must have been refined at this macroblock (the list-1 step may have stopped).
  if (sub_thresh<S>(c, 0) >= c->best_inter_satd || c->list_best[0].ref_idx < 0 ||
      c->list_best[1].ref_idx < 0 || c->list_dist[0] == no_cost || c->list_dist[1] == no_cost)
    return;
  S* buf = me_samples<S>::pred_buf(c, 3);
  const int64_t cost = bi_cost(c, 0, 0, 2, 2, buf);
  c->best_inter_satd = std::min(c->best_inter_satd, cost);
  inter_motion im;
  clear_motion(im);
  im.partition_kind = 0;
  for (int l = 0; l < 2; ++l) fill_list(im, l, c->list_best[l], c->list_pred[l], 0, 0, 2, 2);
  code_candidate(c, im, buf, false);
}

template <class S>
int partition_worthwhile(avc_mb_context* c) {
  const int W = 16 * c->cfg->mb_width, H = 16 * c->cfg->mb_height;
  const int x = 16 * c->mbx, y = 16 * c->mby;
  if (!c->fast_subblock || x <= 0 || x > W - 17 || y < 2 || y > H - 17) return 4;
  if (c->best_cost < (16 * int64_t(c->skip_thresh)) << c->b_slice) return 0;
  const int64_t b16 = c->b_slice ? std::min(c->list_best16[0], c->list_best16[1]) : c->list_best16[0];
  if (b16 < int64_t(me_thresh<S>(c, 0)) << c->b_slice) return 0;
  int64_t hi = 0, lo = INT64_MAX;
  for (int q = 0; q < 4; ++q) {
    const int64_t v = c->b_slice ? std::min(c->sub_best[0][q], c->sub_best[1][q]) : c->sub_best[0][q];
    hi = std::max(hi, v);
    lo = std::min(lo, v);
  }
  if (28 * hi < 32 * lo) return 0;
  if (!c->fast_inter) return 4;
  if (hi >= 4 * lo || b16 >= 4 * c->nbr_cost) return partitions_each_coded;
  // One kind: the one whose partitions' least SADs over the 16x16 search, with about the bits of
  // their further vectors (and the 8x8 sub-types), fall furthest below the whole macroblock's.
  auto least = [&](int i) {
    return c->b_slice ? std::min<int64_t>(c->sub_best[0][i], c->sub_best[1][i]) : int64_t(c->sub_best[0][i]);
  };
  const int64_t v = int64_t(8 * lambda_me<S>(c)) << c->b_slice;
  const int64_t est[4] = {
      b16, least(6) + least(7) + v, least(4) + least(5) + v,
      least(0) + least(1) + least(2) + least(3) + 3 * v + (int64_t(4 * lambda_satd<S>(c)) << c->b_slice)};
  int pick = 0;
  for (int k = 1; k < 4; ++k)
    if (est[k] < est[pick]) pick = k;
  return pick;
}

// Start candidates of the partition searches, once per macroblock: the first four vectors of
// each list and the macroblock's own 16x16 vectors.
void cand_init_subpart(avc_mb_context* c) {
  if (c->subpart_ready) return;
  c->subpart_ready = 1;
  for (int l = 0; l < 1 + c->b_slice; ++l) {
    c->search_cand_count[l][0] = std::min(c->search_cand_count[l][0], 4);
    cand_add(c, l, c->cur->search_mv[l][0] / 4, c->cur->search_mv[l][1] / 4);
  }
  cand_extend_lists(c);
}

// Searches the partitions of a kind in raster order, each with its best list (or both), while
// the running sum stays below the budget. The motion goes to im, the prediction to fin; returns
// false when the budget ran out.
template <class S>
bool search_partitions(avc_mb_context* c, int kind, int64_t budget, int64_t* sum, inter_motion& im, S* fin) {
  using io = me_samples<S>;
  const int w8 = part_w8[kind], h8 = part_h8[kind];
  clear_motion(im);
  im.partition_kind = kind;
  for (auto& l : c->part_motion)
    for (auto& e : l) e = {0, 0, -1, 0};
  cand_init_subpart(c);
  const auto& bc = io::copy(c);
  for (int i = 0; i < part_count[kind]; ++i) {
    const int q = part_quadrant(kind, i), x8 = q & 1, y8 = q >> 1;
    search_refs<S>(c, x8, y8, w8, h8);
    int64_t cost[3] = {no_cost, no_cost, no_cost};
    for (int l = 0; l < 1 + c->b_slice; ++l) {
      c->list_dist[l] = no_cost;
      if (c->list_best[l].ref_idx >= 0) cost[l] = refine(c, l, x8, y8, w8, h8, io::pred_buf(c, 1 + l));
    }
    if (c->b_slice && cost[0] < no_cost && cost[1] < no_cost)
      cost[2] = fgo_raise(c, bi_cost(c, x8, y8, w8, h8, io::pred_buf(c, 3)));
    int pick = 0;
    for (int k = 1; k < 3; ++k)
      if (cost[k] < cost[pick]) pick = k;
    if (cost[pick] >= no_cost) return false;
    for (int l = 0; l < 2; ++l)
      if (pick == 2 || pick == l) {
        fill_list(im, l, c->list_best[l], c->list_pred[l], x8, y8, w8, h8);
        for (int y = y8; y < y8 + h8; ++y)
          for (int x = x8; x < x8 + w8; ++x) c->part_motion[l][x + 2 * y] = c->list_best[l];
      }
    const int off = 8 * y8 * 16 + 8 * x8;
    bc.strided[w8](fin + off, io::pred_buf(c, 1 + pick) + off, 16, 16, 8 * h8);
    *sum += cost[pick];
    if (*sum >= budget) return false;
  }
  return true;
}

template <class S>
bool partition(avc_mb_context* c, int kind) {
  const int sh = me_samples<S>::shift(c);
  int64_t budget = no_cost;
  if (c->fast_subblock)
    budget = std::min<int64_t>(c->best_inter_satd * 17 / 16,
                               (((int64_t(c->lambda) * c->best_bits) << c->use_satd) * 5 / 16) << sh);
  int64_t sum = kind == 3 ? int64_t(4 * lambda_satd<S>(c)) << c->b_slice : 0;
  inter_motion im;
  S* fin = me_samples<S>::pred_buf(c, 0);
  if (!search_partitions(c, kind, budget, &sum, im, fin)) return false;
  c->best_inter_satd = std::min(c->best_inter_satd, sum);
  code_candidate(c, im, fin, false);
  return true;
}

template <class S>
int fast_16x16(avc_mb_context* c) {
  using io = me_samples<S>;
  int16_t p[2];
  const int64_t skip = fgo_raise(c, skip_direct_cost(c, io::pred_buf(c, 0), p));
  me_search_16x16_candidates(c);
  // Early skip: between skipped neighbours A and B, a skip or direct prediction no dearer than
  // their choices is coded first, and when it codes to almost nothing the search is not run.
  bool skip_coded = false;
  if (skip > sub_thresh<S>(c, 0) && skip < no_cost && (skip >> (2 * c->use_satd)) <= c->nbr_cost &&
      neighbours_skipped(c)) {
    inter_motion im;
    skip_direct_motion(c, im, p);
    code_candidate(c, im, io::pred_buf(c, 0), true);
    if (c->best >= 0 && c->best_cost < 4 * int64_t(c->skip_thresh)) {
      c->best_inter_satd = std::min(c->best_inter_satd, skip);
      for (int l = 0; l < 2; ++l) publish_search_mv(c, l, c->direct_motion[l][0]);
      return 1;
    }
    skip_coded = true;
  }
  // Skip/direct, list 0, list 1, bi: the least wins, ties in this order.
  int64_t cost[4] = {skip, no_cost, no_cost, no_cost};
  if (skip > sub_thresh<S>(c, 0)) {
    search_refs<S>(c, 0, 0, 2, 2);
    for (int l = 0; l < 1 + c->b_slice; ++l)
      if (c->list_best[l].ref_idx >= 0) cost[1 + l] = refine(c, l, 0, 0, 2, 2, io::pred_buf(c, 1 + l));
    if (c->b_slice && cost[1] < no_cost && cost[2] < no_cost)
      cost[3] = fgo_raise(c, bi_cost(c, 0, 0, 2, 2, io::pred_buf(c, 3)));
  }
  int pick = 0;
  for (int k = 1; k < 4; ++k)
    if (cost[k] < cost[pick]) pick = k;
  if (cost[pick] >= no_cost) return 0;
  c->best_inter_satd = std::min(c->best_inter_satd, cost[pick]);
  inter_motion im;
  if (pick == 0) {
    skip_direct_motion(c, im, p);
    for (int l = 0; l < 2; ++l) publish_search_mv(c, l, c->direct_motion[l][0]);
  } else {
    clear_motion(im);
    im.partition_kind = 0;
    for (int l = 0; l < 2; ++l)
      if (pick == 3 || pick == 1 + l) {
        fill_list(im, l, c->list_best[l], c->list_pred[l], 0, 0, 2, 2);
        publish_search_mv(c, l, c->list_best[l]);
      }
  }
  if (!(pick == 0 && skip_coded)) code_candidate(c, im, io::pred_buf(c, pick), pick == 0);
  // In B slices the runner-up of the four, when its search cost is within an eighth of the
  // winner's and the winner codes a residual, is coded too: the search cost alone often misjudges
  // between direct, one list and both.
  if (c->b_slice && c->best >= 0 && (c->cand[c->best].cbp != 0 || c->cand[c->best].ch.cbp != 0)) {
    int second = -1;
    for (int k = 0; k < 4; ++k)
      if (k != pick && cost[k] < no_cost && (second < 0 || cost[k] < cost[second])) second = k;
    if (second >= 0 && !(second == 0 && skip_coded) && cost[second] * 16 <= cost[pick] * 18) {
      inter_motion im2;
      if (second == 0) {
        skip_direct_motion(c, im2, p);
      } else {
        clear_motion(im2);
        im2.partition_kind = 0;
        for (int l = 0; l < 2; ++l)
          if (second == 3 || second == 1 + l) fill_list(im2, l, c->list_best[l], c->list_pred[l], 0, 0, 2, 2);
      }
      code_candidate(c, im2, io::pred_buf(c, second), second == 0);
    }
  }
  return pick == 0;
}

template <class S>
int fast_partitions(avc_mb_context* c, int choice) {
  if (choice == partitions_each_coded) {
    bool coded = false;
    for (const int kind : {3, 2, 1}) coded |= partition<S>(c, kind);
    return coded;
  }
  const int sh = me_samples<S>::shift(c);
  const int64_t rate = (((int64_t(c->lambda) * c->best_bits) << c->use_satd) * 5 / 16) << sh;
  const int64_t budget = std::min<int64_t>(c->best_inter_satd, rate * 4 / 16);
  inter_motion best_im;
  alignas(16) S best_pred[256];
  bool accepted = false;
  int64_t best_sum = no_cost;
  static constexpr int all[3] = {3, 2, 1};
  const int n = choice == 4 ? 3 : 1;
  S* fin = me_samples<S>::pred_buf(c, 0);
  for (int i = 0; i < n; ++i) {
    const int kind = choice == 4 ? all[i] : choice;
    inter_motion im;
    int64_t sum = 0;
    const bool done = search_partitions(c, kind, budget, &sum, im, fin);
    if (kind == 3) {
      if (!done) return 0;
      sum += int64_t(4 * lambda_satd<S>(c)) << c->b_slice;
    }
    if (done && sum < budget) {
      best_im = im;
      std::memcpy(best_pred, fin, sizeof best_pred);
      best_sum = sum;
      accepted = true;
    }
  }
  if (!accepted) return 0;
  c->best_inter_satd = std::min(c->best_inter_satd, best_sum);
  code_candidate(c, best_im, best_pred, false);
  return 1;
}

// The inter search of a macroblock: each step's candidates coded as they are found.
template <class S>
void inter_search(avc_mb_context* c) {
  if (c->fast_inter) {
    fast_16x16<S>(c);
    if (c->subblock_mode > 0 && c->best >= 0 && c->cand[c->best].cbp != 0) {
      const int choice = partition_worthwhile<S>(c);
      if (choice) fast_partitions<S>(c, choice);
    }
  } else {
    skip_direct<S>(c);
  }
  if (!c->fast_inter && c->best_cost >= 4 * int64_t(c->skip_thresh) && search_16x16<S>(c)) {
    refine_16x16<S>(c, 0);
    if (c->b_slice) {
      refine_16x16<S>(c, 1);
      bi_16x16<S>(c);
    }
    if (c->subblock_mode > 0 && c->best_cost >= c->skip_thresh && partition_worthwhile<S>(c) == 4)
      for (const int kind : {3, 2, 1}) partition<S>(c, kind);
  }
  // Neighbours start their searches from this cost and this macroblock's vectors.
  c->cur->mb_cost_estimate = int32_t(std::min<int64_t>(c->best_inter_satd, no_cost) >> (2 * c->use_satd));
}

}  // namespace

void me_inter_search(avc_mb_context* c) { inter_search<uint8_t>(c); }
void me_inter_search_16bit(avc_mb_context* c) { inter_search<uint16_t>(c); }

}  // namespace avc
