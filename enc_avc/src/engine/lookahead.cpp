// Lookahead analysis of a stored frame against the previous analysed frame: luma statistics,
// fade weighting, intra and inter costs on a half-height grid of 16x16 blocks, and the frame
// kind (scene cut, fade, hard to predict, ordinary) that drives the picture-type decision.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "engine_internal.h"
#include "win32/thread.h"

namespace avc {

namespace {

constexpr int64_t motion_run_gap = int64_t(1) << 20;

// Mean and mean absolute deviation of the luma over every second row.
void luma_stats(const plane_set& p, int w, int h, const kernel_selection* kernels, int* mean, int* dev) {
  const row_abs_dev_t& dev_of = *kernels->pixel.row_abs_dev;
  // A row's deviation from 0 is its sum.
  int64_t sum = 0, n = 0;
  for (int y = 0; y < h; y += 2) {
    sum += dev_of.sum(p.origin[0] + ptrdiff_t(y) * p.stride[0], 0, w);
    n += w;
  }
  const int m = n ? int((sum + n / 2) / n) : 0;
  int64_t ad = 0;
  for (int y = 0; y < h; y += 2) ad += dev_of.sum(p.origin[0] + ptrdiff_t(y) * p.stride[0], m, w);
  *mean = m;
  *dev = n ? int((ad + n / 2) / n) : 0;
}

// Vector cost of a full-sample displacement at QP 25, class 0 (weight 205/256).
int mv_cost(int d) {
  if (d < 0) d = -d;
  int bits = 1;
  if (d) {
    int k = 8 * d, l = 0;
    while (k >>= 1) ++l;
    bits = 2 * l + 1;
  }
  return std::min(255, 4 * ((205 * bits) >> 8));
}

struct search {
  const uint8_t* src;  // 16x16 block, stride 16
  const uint8_t* ref;  // reference at the block position (half-height rows)
  int stride;          // of the half-height reference
  int xmin, xmax, ymin, ymax;
  const dist_kernels* sad;
  int best_cost = (1 << 28) - 1;
  int bx = 0, by = 0;
  int cost(int x, int y) const {
    return sad->strided[2](src, ref + ptrdiff_t(y) * stride + x, 16, stride, 16) + mv_cost(x) + mv_cost(y);
  }
};

const int large[8][2] = {{0, 2}, {-1, 1}, {-2, 0}, {-1, -1}, {0, -2}, {1, -1}, {2, 0}, {1, 1}};
const int small[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};

// Candidates first (early exit at 256), then the pattern search; the block cost is the SAD of
// the final vector less 256, at least 1.
int block_cost(search& s, const int (*cand)[2], int ncand) {
  for (int i = 0; i < ncand; ++i) {
    const int c = s.cost(cand[i][0], cand[i][1]);
    if (c < s.best_cost) {
      s.best_cost = c;
      s.bx = cand[i][0];
      s.by = cand[i][1];
      if (c < 256) break;
    }
  }
  if (s.best_cost >= 256) {
    int first = 0, count = 8;
    for (int step = 0; step < 8; ++step) {
      if (s.bx - s.xmin < 3 || s.xmax - s.bx < 3 || s.by - s.ymin < 3 || s.ymax - s.by < 3) break;
      int move = -1, mc = s.best_cost;
      for (int j = 0; j < count; ++j) {
        const int k = (first + j) & 7;
        const int c = s.cost(s.bx + large[k][0], s.by + large[k][1]);
        if (c < mc) {
          mc = c;
          move = k;
        }
      }
      if (move < 0) break;
      s.bx += large[move][0];
      s.by += large[move][1];
      s.best_cost = mc;
      if (move & 1) {
        first = (move + 7) & 7;
        count = 3;
      } else {
        first = (move + 6) & 7;
        count = 5;
      }
    }
    if (s.bx - s.xmin >= 2 && s.xmax - s.bx >= 2 && s.by - s.ymin >= 2 && s.ymax - s.by >= 2) {
      int move = -1, mc = s.best_cost;
      for (int k = 0; k < 4; ++k) {
        const int c = s.cost(s.bx + small[k][0], s.by + small[k][1]);
        if (c < mc) {
          mc = c;
          move = k;
        }
      }
      if (move >= 0) {
        s.bx += small[move][0];
        s.by += small[move][1];
        s.best_cost = mc;
      }
    }
  }
  const int sad = s.best_cost - mv_cost(s.bx) - mv_cost(s.by);
  return std::max(1, sad - 256);
}

struct grid_sums {
  int64_t intra = 0, plain = 0, weighted = 0, best = 0, best_w = 0;
  int reach = 0;  // largest vertical vector, in rows of the half-height grid
};

// A grid row's progress and sums, on a cache line of its own: its worker writes it while the
// next row's reads it.
struct alignas(64) grid_row {
  CProgress done;  // the last block finished
  grid_sums sums;
};

// The grid rows of the inter analysis of a frame. A block's candidates are the vectors of its
// left, upper and upper-left neighbours, so a row follows the row above it by a block; the
// caller and the helpers take the rows in order.
struct grid_job {
  avc_lookahead* q = nullptr;
  const avc_frame_slot* slot = nullptr;
  const avc_analysis_params* p = nullptr;
  const plane_set* rp = nullptr;
  bool weigh = false;
  const uint8_t* plane = nullptr;   // the reference
  const uint8_t* wplane = nullptr;  // weighted (the reference itself when the weight is plain)
  const dist_kernels* sad = nullptr;
  block_activity_fn activity = nullptr;
  int W = 0;
  int rows = 0;
  CThreadPool* pool = nullptr;  // of the helpers, and how many the first of them wakes
  int more = 0;
  CProgress open;  // 1 once the fields above are set
  std::atomic<int> next_row{0};
  std::unique_ptr<grid_row[]> row;

  void analyse_row(int i);
};

void grid_job::analyse_row(int i) {
  const int br = i + 1;
  const int R = p->search_range, g = rp->border[0] >> 1;
  const int half_stride = 2 * rp->stride[0];
  grid_sums t;  // kept here until the row's end
  int above = 0;
  alignas(16) uint8_t blk[256];
  for (int bc = 1; bc + 1 < W; ++bc) {
    // The upper neighbour's vector is final first.
    if (i > 0 && above < bc) {
      above = row[size_t(i - 1)].done.Wait(bc);
    }
    const uint8_t* src = slot->planes.origin[0] + ptrdiff_t(16 * br) * half_stride + 16 * bc;
    for (int y = 0; y < 16; ++y) std::memcpy(blk + 16 * y, src + ptrdiff_t(y) * half_stride, 16);
    const int a = activity(blk);
    auto run = [&](const uint8_t* ref_plane, int16_t* vec) {
      search s2;
      s2.src = blk;
      s2.ref = ref_plane + ptrdiff_t(16 * br) * half_stride + 16 * bc;
      s2.stride = half_stride;
      s2.xmin = std::max(-R, 3 - 16 * bc - g);
      s2.xmax = std::min(R, p->luma_width + g - 19 - 16 * bc);
      s2.ymin = std::max(-(R >> 1), 3 - 16 * br - g);
      s2.ymax = std::min(R >> 1, (p->luma_height >> 1) + g - 19 - 16 * br);
      s2.sad = sad;
      auto clampv = [&](int& x, int& y) {
        x = std::clamp(x, s2.xmin, s2.xmax);
        y = std::clamp(y, s2.ymin, s2.ymax);
      };
      int cand[4][2] = {{0, 0}};
      int n = 1;
      auto add = [&](int x, int y) {
        clampv(x, y);
        for (int k = 0; k < n; ++k)
          if (std::abs(cand[k][0] - x) <= 2 && std::abs(cand[k][1] - y) <= 2) return;
        cand[n][0] = x;
        cand[n][1] = y;
        ++n;
      };
      const int16_t* left = q->vectors.data() + 2 * (br * W + bc - 1);
      const int16_t* up = q->vectors.data() + 2 * ((br - 1) * W + bc);
      const int16_t* ul = q->vectors.data() + 2 * ((br - 1) * W + bc - 1);
      if (bc < 2)
        add(3, 0);
      else
        add(left[0], left[1]);
      if (br < 2)
        add(0, 3);
      else
        add(up[0], up[1]);
      if (bc < 2 || br < 2)
        add(0, -3);
      else
        add(ul[0], ul[1]);
      if (s2.xmin > s2.xmax || s2.ymin > s2.ymax) {
        s2.xmin = s2.xmax = s2.ymin = s2.ymax = 0;
        n = 1;
      }
      const int c = block_cost(s2, cand, n);
      if (vec) {
        vec[0] = int16_t(s2.bx);
        vec[1] = int16_t(s2.by);
        t.reach = std::max(t.reach, std::abs(s2.by));
      }
      return c;
    };
    int16_t* vec = q->vectors.data() + 2 * (br * W + bc);
    const int v = run(plane, weigh ? nullptr : vec);
    const int u = weigh ? run(wplane, vec) : v;
    t.intra += a + 512;
    t.plain += v;
    t.weighted += u;
    t.best += std::min(v, a + 1024);
    t.best_w += std::min(u, a + 1024);
    // Published every few blocks: the row below is seldom that close.
    if (bc % 4 == 0 || bc + 2 == W) row[size_t(i)].done.Set(bc);
  }
  row[size_t(i)].sums = t;
}

void grid_job_run(void* arg) {
  auto* g = static_cast<grid_job*>(arg);
  g->open.Wait(1);
  for (int i; (i = g->next_row.fetch_add(1, std::memory_order_relaxed)) < g->rows;) g->analyse_row(i);
}

// The first helper wakes the others: each wake-up costs the waker tens of microseconds, which
// the caller's thread then spends on the statistics instead.
void grid_job_lead(void* arg) {
  auto* g = static_cast<grid_job*>(arg);
  std::optional<CJobGroup> others;
  if (g->more > 0) {
    others.emplace(g->pool, g->more);
    for (int i = 0; i < g->more; ++i) others->Add(grid_job_run, g, 0);
  }
  grid_job_run(g);
  if (others) others->WaitAll();
}

}  // namespace

avc_analysis_params lookahead_params(const avc_engine_settings* s, const avc_config_view* view) {
  avc_analysis_params p;
  p.width = view->geometry->Width;
  p.height = view->geometry->Height;
  p.mb_width = view->mbs->width;
  p.mb_height = view->mbs->height;
  p.luma_width = view->luma->width;
  p.luma_height = view->luma->height;
  p.search_range = s->SearchRange;
  return p;
}

void lookahead_analyse_slot(avc_lookahead* q, avc_frame_slot* slot, const avc_analysis_params& p,
                            const kernel_selection* kernels, CRITICAL_SECTION* commit_lock) {
  const int w = p.width, h = p.height;
  avc_frame_slot* r = q->analysis_ref;
  // Helpers are woken first: they take a wake-up's time to come, which the statistics and the
  // weighted copy below cover.
  grid_job g;
  if (r) {
    g.rows = std::max(0, p.mb_height / 2 - 2);
    g.row = std::make_unique<grid_row[]>(size_t(g.rows));
  }
  const int helpers = r && q->helpers && g.rows > 1 ? std::min(q->helpers->WorkerCount(), g.rows - 1) : 0;
  std::optional<CJobGroup> group;
  if (helpers > 0) {
    g.pool = q->helpers.get();
    g.more = helpers - 1;
    group.emplace(g.pool, 1);
    group->Add(grid_job_lead, &g, 0);
  }
  int m = 0, d = 0;
  luma_stats(slot->planes, w, h, kernels, &m, &d);
  slot->luma_mean = m;
  slot->luma_dev = d;
  int k = kind_ordinary;
  if (!r) {
    // No reference yet: the intra cost alone, on the same grid, so that the rate control can
    // size the first I picture from its content.
    const int W = p.mb_width, H = p.mb_height / 2;
    const int half_stride = 2 * slot->planes.stride[0];
    const block_activity_fn activity = kernels->pixel.block_activity_kernels->slot[0];
    alignas(16) uint8_t blk[256];
    int64_t intra = 1;
    for (int br = 1; br + 1 < H; ++br)
      for (int bc = 1; bc + 1 < W; ++bc) {
        const uint8_t* src = slot->planes.origin[0] + ptrdiff_t(16 * br) * half_stride + 16 * bc;
        for (int y = 0; y < 16; ++y) std::memcpy(blk + 16 * y, src + ptrdiff_t(y) * half_stride, 16);
        intra += activity(blk) + 512;
      }
    slot->intra_cost = intra;
  } else {
    // Fade weighting of the reference.
    int wgt = r->luma_dev ? int((r->luma_dev / 2 + 32 * int64_t(d)) / r->luma_dev) : 32;
    const int64_t num = 32 * int64_t(m) - int64_t(wgt) * r->luma_mean;
    int off = int(num >= 0 ? (num + 16) / 32 : -((-num + 16) / 32));
    wgt = std::clamp(wgt, -64, 127);
    off = std::clamp(off, -128, 127);
    const int W = p.mb_width, H = p.mb_height / 2;
    g.q = q;
    g.slot = slot;
    g.p = &p;
    g.rp = &r->planes;
    g.weigh = !(wgt == 32 && off == 0);
    g.plane = r->planes.origin[0];
    g.wplane = g.weigh ? q->weighted.data() + ptrdiff_t(2 * r->planes.border[0]) * r->planes.stride[0] +
                             r->planes.border[0]
                       : g.plane;
    g.sad = kernels->pixel.sad_kernels;
    g.activity = kernels->pixel.block_activity_kernels->slot[0];
    g.W = W;
    if (g.weigh) {
      // Weighted copy of every second row of the padded reference.
      const plane_set& rp = r->planes;
      const int b = rp.border[0], stride = rp.stride[0];
      const row_weight_t& rw = *kernels->pixel.row_weight;
      uint8_t* dst_origin = q->weighted.data() + ptrdiff_t(2 * b) * stride + b;
      for (int y = -2 * b; y < rp.height[0] + 2 * b; y += 2)
        rw.weight(rp.origin[0] + ptrdiff_t(y) * stride - b, dst_origin + ptrdiff_t(y) * stride - b, wgt, off,
                  16, 5, stride);
    }
    // Rows are taken in order by whoever runs, so a row's upper neighbour is always being
    // worked on: any number of helpers gives the same vectors and sums.
    g.open.Set(1);
    grid_job_run(&g);
    if (group) group->WaitAll();
    int64_t intra = 1, plain = 1, weighted = 1, best = 0, best_w = 0;
    int reach = 0;
    for (int i = 0; i < g.rows; ++i) {
      const grid_sums& t = g.row[size_t(i)].sums;
      intra += t.intra;
      plain += t.plain;
      weighted += t.weighted;
      best += t.best;
      best_w += t.best_w;
      reach = std::max(reach, t.reach);
    }
    slot->intra_cost = intra;
    slot->inter_cost = plain;
    slot->weighted_cost = weighted;
    slot->best = best;
    slot->best_weighted = best_w;
    // Each grid row is two luma rows.
    q->motion_rows += 2 * reach;
    if (W > 2 && H > 2) {
      if (intra < std::min(best, best_w))
        k = kind_scene_cut;
      else if (intra < std::min(plain, weighted) * 24 / 16)
        k = kind_hard;
      else if (weighted < plain)
        k = kind_fade;
    }
  }
  // No frame to measure against: a run of its own, further from the frames before than any window.
  if (!r) q->motion_rows += motion_run_gap;
  slot->motion_rows = q->motion_rows;
  // The marks and kinds that the picture-type decision reads.
  if (commit_lock) EnterCriticalSection(commit_lock);
  if (r) {
    if (k == kind_scene_cut) {
      const int64_t mine = std::min(slot->best, slot->best_weighted),
                    theirs = std::min(r->best, r->best_weighted);
      if (r->kind == kind_hard && std::llabs(mine - theirs) * 8 < theirs)
        k = kind_hard;
      else if (r->kind == kind_scene_cut)
        r->kind = kind_flash;
    }
    r->state &= ~slot_analysis_ref;
  }
  q->analysis_ref = slot;
  slot->state |= slot_analysis_ref | slot_analysed;
  if (slot->kind != kind_chapter) slot->kind = k;
  if (commit_lock) LeaveCriticalSection(commit_lock);
}

}  // namespace avc
