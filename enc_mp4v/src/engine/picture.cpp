// Encode driver: picture intake (conversion, padding, prefilter, picture-type analysis), the
// frame queue with its coding order, the per-picture set-up (references, f_code, rounding type,
// time base), the attempt loop with the rate control, stuffing, statistics, adaptive
// quantisation, and the end of the stream.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "../kernels/m4_kernels.h"
#include "coding.h"
#include "headers.h"

namespace {

constexpr int kLumaBorder = 32;
constexpr int kChromaBorder = 16;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs fn(0) .. fn(n - 1) on the engine's worker pool and the calling thread: one job per
// thread, each taking the next call until none is left. Each call writes only its
// own results, so the outcome is the same for any thread count.
template <class Fn>
void for_each_job(const m4_engine* e, int n, Fn& fn) {
  const int jobs = e->pool ? std::min(n, e->pool_threads) : 1;
  if (jobs <= 1) {
    for (int i = 0; i < n; ++i) fn(i);
    return;
  }
  // Calls are taken a few at a time: one shared counter per call would keep its cache line
  // moving between the threads.
  struct shared {
    Fn* fn;
    int n, chunk;
    std::atomic<int> next{0};
  } all{&fn, n, std::max(1, n / (jobs * 8))};
  auto run = [](void* p) {
    shared* s = static_cast<shared*>(p);
    for (int i = s->next.fetch_add(s->chunk, std::memory_order_relaxed); i < s->n;
         i = s->next.fetch_add(s->chunk, std::memory_order_relaxed))
      for (int k = i; k < std::min(i + s->chunk, s->n); ++k) (*s->fn)(k);
  };
  m4_run_shared(e, jobs - 1, run, &all);
}

// Extends the rows [y0, y1) of a plane past its left edge and past column w to its full width
// and right border.
void pad_sides(uint8_t* p, int stride, int w, int y0, int y1, int full_w, int border) {
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = p + static_cast<ptrdiff_t>(y) * stride;
    std::memset(row - border, row[0], static_cast<size_t>(border));
    std::memset(row + w, row[w - 1], static_cast<size_t>(full_w + border - w));
  }
}

// Copies the first row (sides extended) over the top border and the last of h rows over every
// row below it.
void pad_top(uint8_t* p, int stride, int full_w, int border) {
  const size_t span = static_cast<size_t>(full_w + 2 * border);
  for (int y = 1; y <= border; ++y)
    std::memcpy(p - border - static_cast<ptrdiff_t>(y) * stride, p - border, span);
}

void pad_bottom(uint8_t* p, int stride, int h, int full_w, int full_h, int border) {
  const size_t span = static_cast<size_t>(full_w + 2 * border);
  for (int y = h; y < full_h + border; ++y)
    std::memcpy(p - border + static_cast<ptrdiff_t>(y) * stride,
                p - border + static_cast<ptrdiff_t>(h - 1) * stride, span);
}

void pad_ends(uint8_t* p, int stride, int h, int full_w, int full_h, int border) {
  pad_top(p, stride, full_w, border);
  pad_bottom(p, stride, h, full_w, full_h, border);
}

// Extends one band of 16 luma rows of a w x h picture and its 8 chroma rows: their sides, the
// top borders with the first band and the bottom borders with the last. Of an odd height the
// last chroma row lies in the band before the last: the last band extends it (the rows above
// are complete by then), so that no two bands touch the same row. The bands in any order, at
// once on several threads, give pad_frame's picture.
void pad_band(const m4_engine* e, m4_frame* f, int w, int h, int band) {
  const int cw = e->coded_w, ch = e->coded_h;
  const int bands = (h + 15) / 16;
  if (band >= bands) return;
  pad_sides(f->y, f->stride, w, 16 * band, std::min(16 * band + 16, h), cw, kLumaBorder);
  int c0 = 8 * band, c1 = std::min(8 * band + 8, h / 2);
  if ((h / 2 - 1) / 8 != bands - 1) {
    if (band == bands - 1) c0 = h / 2 - 1;
    if (band == (h / 2 - 1) / 8) c1 = h / 2 - 1;
  }
  for (uint8_t* c : {f->u, f->v}) pad_sides(c, f->cstride, w / 2, c0, c1, cw / 2, kChromaBorder);
  if (band == 0) {
    pad_top(f->y, f->stride, cw, kLumaBorder);
    for (uint8_t* c : {f->u, f->v}) pad_top(c, f->cstride, cw / 2, kChromaBorder);
  }
  if (band == bands - 1) {
    pad_bottom(f->y, f->stride, h, cw, ch, kLumaBorder);
    for (uint8_t* c : {f->u, f->v}) pad_bottom(c, f->cstride, h / 2, cw / 2, ch / 2, kChromaBorder);
  }
}

// Extends a w x h picture (even sizes) to its whole buffer, borders included: the sides of
// bands of 16 luma and 8 chroma rows as calls shared by the threads (before each band's sides,
// copy(band) may fill its rows), then the top and bottom.
template <class Copy>
void pad_frame_with(const m4_engine* e, m4_frame* f, int w, int h, Copy& copy) {
  const int cw = e->coded_w, ch = e->coded_h;
  auto band = [&](int b) {
    copy(b);
    pad_sides(f->y, f->stride, w, 16 * b, std::min(16 * b + 16, h), cw, kLumaBorder);
    for (uint8_t* c : {f->u, f->v})
      pad_sides(c, f->cstride, w / 2, 8 * b, std::min(8 * b + 8, h / 2), cw / 2, kChromaBorder);
  };
  for_each_job(e, (h + 15) / 16, band);
  pad_ends(f->y, f->stride, h, cw, ch, kLumaBorder);
  for (uint8_t* c : {f->u, f->v}) pad_ends(c, f->cstride, h / 2, cw / 2, ch / 2, kChromaBorder);
}

void pad_frame(const m4_engine* e, m4_frame* f, int w, int h) {
  auto none = [](int) {};
  pad_frame_with(e, f, w, h, none);
}

uint8_t clip255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void bgr_to_planar(const uint8_t* src, int pitch, int bpp, uint8_t* y, uint8_t* u, uint8_t* v, int stride,
                   int cstride, int w, int h) {
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(r) * pitch;
    for (int c = 0; c < w; ++c) {
      const int B = s[c * bpp], G = s[c * bpp + 1], R = s[c * bpp + 2];
      y[r * stride + c] = clip255(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
    }
  }
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      int sr = 0, sg = 0, sb = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* s = src + static_cast<ptrdiff_t>(2 * r + dy) * pitch + (2 * c + dx) * bpp;
          sb += s[0];
          sg += s[1];
          sr += s[2];
        }
      sr = (sr + 2) >> 2;
      sg = (sg + 2) >> 2;
      sb = (sb + 2) >> 2;
      u[r * cstride + c] = clip255(((-38 * sr - 74 * sg + 112 * sb + 128) >> 8) + 128);
      v[r * cstride + c] = clip255(((112 * sr - 94 * sg - 18 * sb + 128) >> 8) + 128);
    }
  }
}

void prefilter(const m4_engine* e, m4_frame* f);

// Copies the luma rows [y0, y1) (y0 even) of a planar I420 (colour code 0) or YV12 (3) picture,
// w samples wide, and the chroma rows beside them into f.
void copy_planar_rows(const m4_input_frame* in, m4_frame* f, int w, int y0, int y1) {
  const uint8_t* src = in->data;
  const int pitch = in->stride;
  const uint8_t* p1 = src + static_cast<ptrdiff_t>(in->height) * pitch;
  const uint8_t* p2 = p1 + static_cast<ptrdiff_t>(pitch / 2) * (in->height / 2);
  const bool yv12 = (in->colour_code & 0x7F) == 3;
  const uint8_t* su = yv12 ? p1 : p2;
  const uint8_t* sv = yv12 ? p2 : p1;
  for (int r = y0; r < y1; ++r)
    std::memcpy(f->y + r * f->stride, src + static_cast<ptrdiff_t>(r) * pitch, static_cast<size_t>(w));
  for (int r = y0 / 2; r < y1 / 2; ++r) {
    std::memcpy(f->u + r * f->cstride, su + static_cast<ptrdiff_t>(r) * (pitch / 2),
                static_cast<size_t>(w / 2));
    std::memcpy(f->v + r * f->cstride, sv + static_cast<ptrdiff_t>(r) * (pitch / 2),
                static_cast<size_t>(w / 2));
  }
}

// A planar input picture taken in band by band inside the analysis' shared step (one step
// fewer for the threads to gather at): band b copies its 16 luma rows and the chroma beside them
// and extends them to the borders; an analysis row starts once the band it reads is in.
struct intake_bands {
  int count = 0;
  std::function<void(int)> run;
  std::unique_ptr<CProgress[]> done;
  void finish(int b) const { done[b].Set(1); }
  void wait(int b) const { done[b].Wait(1); }
};

// Whether intake_bands can take the picture in: planar, not snapped to an H.263 size, no
// prefilter over the whole picture.
bool intake_by_bands(const m4_engine* e, const m4_input_frame* in) {
  const int code = in->colour_code & 0x7F;
  return (code == 0 || code == 3) && !e->snapped && !(e->params.deinterlace_vop && e->coded_h > 288);
}

bool make_intake_bands(const m4_engine* e, const m4_input_frame* in, m4_frame* f, intake_bands* out) {
  const int w = std::min(in->width, e->real_w) & ~1;
  const int h = std::min(in->height, e->real_h) & ~1;
  if (w <= 0 || h <= 0) return false;
  out->count = (h + 15) / 16;
  out->done = std::make_unique<CProgress[]>(static_cast<size_t>(out->count));
  out->run = [e, in, f, w, h](int b) {
    copy_planar_rows(in, f, w, 16 * b, std::min(16 * b + 16, h));
    pad_band(e, f, w, h, b);
  };
  return true;
}

// Converts one input picture into a planar frame of the coded size: conversion, H.263 black
// padding to the standard size, edge replication to whole macroblocks and the borders.
bool intake(const m4_engine* e, const m4_input_frame* in, m4_frame* f) {
  const int w = std::min(in->width, e->real_w) & ~1;
  const int h = std::min(in->height, e->real_h) & ~1;
  if (w <= 0 || h <= 0) return false;
  const uint8_t* src = in->data;
  const int pitch = in->stride;
  const int code = in->colour_code & 0x7F;
  if ((code == 0 || code == 3) && !e->snapped) {
    // Planar: each band's rows copied where its sides are extended.
    auto copy = [&](int b) { copy_planar_rows(in, f, w, 16 * b, std::min(16 * b + 16, h)); };
    pad_frame_with(e, f, w, h, copy);
    prefilter(e, f);
    return true;
  }
  switch (code) {
    case 0:
    case 3:
      copy_planar_rows(in, f, w, 0, h);
      break;
    case 1:
    case 2: {
      // The packed kernels write chroma with the luma stride halved; go through a scratch copy.
      const int stride = (w + 31) & ~15;
      std::vector<uint8_t> tmp(static_cast<size_t>(stride) * h * 3 / 2 + 64);
      uint8_t* planes[3] = {tmp.data(), tmp.data() + stride * h,
                            tmp.data() + stride * h + stride / 2 * (h / 2)};
      const m4k::packed_fn convert =
          (in->colour_code & 0x7F) == 1 ? e->kernels->yuy2_to_i420 : e->kernels->uyvy_to_i420;
      convert(src, pitch, stride, planes, w, h);
      for (int r = 0; r < h; ++r)
        std::memcpy(f->y + r * f->stride, planes[0] + r * stride, static_cast<size_t>(w));
      for (int r = 0; r < h / 2; ++r) {
        std::memcpy(f->u + r * f->cstride, planes[1] + r * (stride / 2), static_cast<size_t>(w / 2));
        std::memcpy(f->v + r * f->cstride, planes[2] + r * (stride / 2), static_cast<size_t>(w / 2));
      }
      break;
    }
    case 5:
      bgr_to_planar(src, pitch, 3, f->y, f->u, f->v, f->stride, f->cstride, w, h);
      break;
    case 6:
      bgr_to_planar(src, pitch, 4, f->y, f->u, f->v, f->stride, f->cstride, w, h);
      break;
    default:
      return false;
  }
  int pw = w, ph = h;
  if (e->snapped) {
    // Black to the H.263 standard size.
    for (int r = 0; r < e->snap_h; ++r)
      if (r < h)
        std::memset(f->y + r * f->stride + w, 0, static_cast<size_t>(e->snap_w - w));
      else
        std::memset(f->y + r * f->stride, 0, static_cast<size_t>(e->snap_w));
    for (int r = 0; r < e->snap_h / 2; ++r) {
      const int from = r < h / 2 ? w / 2 : 0;
      std::memset(f->u + r * f->cstride + from, 128, static_cast<size_t>(e->snap_w / 2 - from));
      std::memset(f->v + r * f->cstride + from, 128, static_cast<size_t>(e->snap_w / 2 - from));
    }
    pw = e->snap_w, ph = e->snap_h;
  }
  pad_frame(e, f, pw, ph);
  prefilter(e, f);
  return true;
}

// Prefilter: odd lines rebuilt from the even ones (pictures taller than 288 lines).
void prefilter(const m4_engine* e, m4_frame* f) {
  if (e->params.deinterlace_vop && e->coded_h > 288) {
    const int H = e->coded_h, W = e->coded_w;
    for (int r = 1; r < 2 * (H / 2 - 2); r += 2)
      for (int x = 0; x < W; ++x)
        f->y[r * f->stride + x] =
            static_cast<uint8_t>((f->y[(r - 1) * f->stride + x] + f->y[(r + 1) * f->stride + x] + 1) >> 1);
    for (uint8_t* c : {f->u, f->v})
      for (int r = 1; r < 2 * (H / 4 - 2); r += 2)
        for (int x = 0; x < W / 2; ++x)
          c[r * f->cstride + x] =
              static_cast<uint8_t>((c[(r - 1) * f->cstride + x] + c[(r + 1) * f->cstride + x] + 1) >> 1);
  }
}

// ---------------------------------------------------------------------------------------
// Picture-type analysis: every fourth macroblock (odd rows and columns) compared with the
// previous input picture.

int analysis_mv_bits(int d) {
  return d == 0 ? 1 : 2 * (32 - __builtin_clz(static_cast<unsigned>(std::abs(d)))) + 2;
}

// Luma of 4x4 means over the coded area.
std::vector<uint8_t> coarse_luma(const m4_engine* e, const m4_frame* f) {
  const int cw = e->coded_w / 4, ch = e->coded_h / 4;
  std::vector<uint8_t> c(static_cast<size_t>(cw) * ch);
  // Bands of four coarse rows (a macroblock row) per call, one column buffer each.
  auto band = [&](int b) {
    std::vector<uint16_t> col(static_cast<size_t>(4 * cw));
    for (int y = 4 * b; y < std::min(4 * b + 4, ch); ++y) {
      // The four rows summed down first (a loop the compiler vectorises), then across.
      const uint8_t* p = f->y + static_cast<ptrdiff_t>(4 * y) * f->stride;
      const ptrdiff_t st = f->stride;
      for (int i = 0; i < 4 * cw; ++i)
        col[static_cast<size_t>(i)] = static_cast<uint16_t>(p[i] + p[i + st] + p[i + 2 * st] + p[i + 3 * st]);
      for (int x = 0; x < cw; ++x) {
        const uint16_t* q = col.data() + 4 * x;
        c[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>((8 + q[0] + q[1] + q[2] + q[3]) >> 4);
      }
    }
  };
  for_each_job(e, (ch + 3) / 4, band);
  return c;
}

// Whole search of a macroblock's 4x4 coarse block over +-15 coarse samples (+-60 samples): the
// vector in samples with the least cost.
void coarse_search(const m4_engine* e, const std::vector<uint8_t>& cur, const std::vector<uint8_t>& prev,
                   int x, int y, int* vx, int* vy) {
  const int cw = e->coded_w / 4, ch = e->coded_h / 4, bx = x / 4, by = y / 4;
  const int lo_x = std::max(-15, -bx), hi_x = std::min(15, cw - 4 - bx);
  const int lo_y = std::max(-15, -by), hi_y = std::min(15, ch - 4 - by);
  // A point whose cost already reaches `bound` cannot win: its sum stops there.
  auto cost_at = [&](int dx, int dy, uint32_t bound) {
    uint32_t cost = static_cast<uint32_t>(2 * (analysis_mv_bits(4 * dx) + analysis_mv_bits(4 * dy)));
    for (int r = 0; r < 4 && cost < bound; ++r) {
      const uint8_t* a = cur.data() + static_cast<size_t>(by + r) * cw + bx;
      const uint8_t* b = prev.data() + static_cast<size_t>(by + dy + r) * cw + bx + dx;
      uint32_t sad = 0;
      for (int i = 0; i < 4; ++i) sad += static_cast<uint32_t>(std::abs(a[i] - b[i]));
      cost += 16 * sad;
    }
    return cost;
  };
  // The zero vector's cost bounds the scan from its start (most points then stop summing
  // early); the scan still takes the first point of the least cost in its order.
  uint32_t best = UINT32_MAX;
  if (lo_x <= 0 && hi_x >= 0 && lo_y <= 0 && hi_y >= 0) best = cost_at(0, 0, UINT32_MAX) + 1;
  int cx = 0, cy = 0;
  auto try_at = [&](int dx, int dy) {
    if (dx < lo_x || dx > hi_x || dy < lo_y || dy > hi_y) return;
    const uint32_t cost = cost_at(dx, dy, best);
    if (cost < best) best = cost, cx = dx, cy = dy;
  };
  for (int dy = lo_y; dy <= hi_y; ++dy)
    for (int dx = lo_x; dx <= hi_x; ++dx) try_at(dx, dy);
  *vx = 4 * cx, *vy = 4 * cy;
}

struct analysed_mb {
  int mx, my, a;
  uint32_t best;
  int bx, by;
  bool poor;
};

// Rough bits of the luma of a transformed 8x8 block at quantiser qp: levels that survive the
// dead zone (2 QP intra, 2.5 QP inter), more for larger ones.
int level_bits(const int16_t* coef, int start, int qp, bool intra) {
  const int threshold = intra ? 2 * qp : 2 * qp + qp / 2, offset = intra ? 0 : qp / 2;
  // Most blocks (noise, prediction errors) have no level at all: one pass finds them.
  const int peak = m4_level_peak(coef, start);
  if (peak < threshold) return 0;
  int bits = 0;
  for (int i = start; i < 64; ++i) {
    const int a = std::abs(coef[i]);
    if (a < threshold) continue;
    const int level = (a - offset) / (2 * qp);
    bits += 6 + 2 * (31 - __builtin_clz(static_cast<unsigned>(std::max(level, 1))));
  }
  return bits;
}

// Whether the picture, coded intra, would cost less than 1.5 times its prediction, in bits at
// quantiser 24 (fixed, so that both passes of a two-pass encoding type their pictures alike):
// activity and prediction error alike hold noise that the quantiser drops, which a comparison of
// their sums of differences counts as texture (a noisy picture would be coded as a run of
// I-VOPs). Only a picture that the sums call a scene change is checked.
bool intra_cheaper(const m4_engine* e, const m4_frame* cur, const m4_frame* prev,
                   const std::vector<analysed_mb>& res) {
  constexpr int qp = 24;
  const m4k::kernel_slots& k = *e->kernels;
  alignas(16) static const uint8_t zero[8 * 8] = {};
  // Each macroblock's bits on its own (summed in order afterwards): calls shared by the threads.
  std::vector<int> intra_bits(res.size()), mixed_bits(res.size());
  auto bits_of = [&](int i) {
    const analysed_mb& r = res[static_cast<size_t>(i)];
    // Intra, then the prediction at the found vector and at (0, 0): a vector found in noise
    // may be no better than none and still cost its bits.
    alignas(16) int16_t coef[64];
    int bi = 16, bp = 1, bz = 1;  // header and intra DC bits; a skipped macroblock
    for (int b = 0; b < 4; ++b) {
      const int x = r.mx * 16 + (b & 1) * 8, y = r.my * 16 + (b >> 1) * 8;
      const uint8_t* s = cur->y + static_cast<ptrdiff_t>(y) * cur->stride + x;
      k.residual(coef, s, cur->stride, zero, 8);
      k.fdct(coef);
      bi += 6 + level_bits(coef, 1, qp, true);
      k.residual(coef, s, cur->stride, prev->y + static_cast<ptrdiff_t>(y + r.by) * prev->stride + x + r.bx,
                 prev->stride);
      k.fdct(coef);
      bp += level_bits(coef, 0, qp, false);
      if (r.bx || r.by) {
        k.residual(coef, s, cur->stride, prev->y + static_cast<ptrdiff_t>(y) * prev->stride + x,
                   prev->stride);
        k.fdct(coef);
        bz += level_bits(coef, 0, qp, false);
      }
    }
    if (bp > 1 || r.bx || r.by) bp += 4 + 2 * (analysis_mv_bits(r.bx) + analysis_mv_bits(r.by));
    if (r.bx || r.by) bp = std::min(bp, bz > 1 ? bz + 6 : 1);
    intra_bits[static_cast<size_t>(i)] = bi;
    mixed_bits[static_cast<size_t>(i)] = std::min(bi + 16, bp);
  };
  for_each_job(e, static_cast<int>(res.size()), bits_of);
  int64_t intra = 1, mixed = 1;
  for (size_t i = 0; i < res.size(); ++i) intra += intra_bits[i], mixed += mixed_bits[i];
  return 2 * intra < 3 * mixed;
}

// With `bands`, the picture is taken in by the same shared step, its bands first.
void analyse(m4_engine* e, m4_queued* q, m4_frame* prev, std::vector<uint8_t>* cur_coarse,
             const intake_bands* bands = nullptr) {
  const m4k::kernel_slots& k = *e->kernels;
  const m4_frame* cur = q->frame.get();
  int64_t si = 1, sp = prev ? 1 : 0, sm = 1;
  int floor_count = 0, analysed = 0, poor_count = 0;
  q->motion.assign(static_cast<size_t>(2 * e->mb_w * e->mb_h), 0);
  const bool have_prev_motion = e->prev_motion.size() == q->motion.size();
  using result = analysed_mb;
  // One list per analysed row (the rows are searched as jobs), read in row order.
  const int analysed_rows = e->mb_h / 2;
  std::vector<std::vector<result>> row_res(static_cast<size_t>(analysed_rows));
  std::vector<int64_t> row_si(static_cast<size_t>(analysed_rows), 0);
  std::vector<int> row_analysed(static_cast<size_t>(analysed_rows), 0),
      row_poor(static_cast<size_t>(analysed_rows), 0);
  std::vector<int> cxs, cys;
  auto cost_at = [&](int x, int y, int vx, int vy) -> uint32_t {
    if (x + vx < -32 || y + vy < -32 || x + vx + 16 > e->coded_w + 32 || y + vy + 16 > e->coded_h + 32 ||
        std::abs(vx) > 63 || std::abs(vy) > 63)
      return UINT32_MAX;
    return k.sad16(cur->y + static_cast<ptrdiff_t>(y) * cur->stride + x, cur->stride,
                   prev->y + static_cast<ptrdiff_t>(y + vy) * prev->stride + x + vx, prev->stride) +
           static_cast<uint32_t>(2 * (analysis_mv_bits(vx) + analysis_mv_bits(vy)));
  };
  auto descend = [&](int x, int y, int* bx, int* by, uint32_t* best) {
    for (int step = 0; step < 16; ++step) {
      static const int d[8][2] = {{0, 2}, {-1, 1}, {-2, 0}, {-1, -1}, {0, -2}, {1, -1}, {2, 0}, {1, 1}};
      int nx = *bx, ny = *by;
      for (const auto& o : d) {
        const uint32_t v = cost_at(x, y, *bx + o[0], *by + o[1]);
        if (v < *best) *best = v, nx = *bx + o[0], ny = *by + o[1];
      }
      if (nx == *bx && ny == *by) break;
      *bx = nx, *by = ny;
    }
    static const int sd[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
    for (const auto& o : sd) {
      const uint32_t v = cost_at(x, y, *bx + o[0], *by + o[1]);
      if (v < *best) *best = v, *bx += o[0], *by += o[1];
    }
  };
  auto analyse_row = [&](int ri) {
    const int my = 2 * ri + 1;
    std::vector<result>& res = row_res[static_cast<size_t>(ri)];
    int lx = 0, ly = 0;
    for (int mx = 1; mx < e->mb_w; mx += 2) {
      const int x = mx * 16, y = my * 16;
      const int a =
          static_cast<int>(k.activity16(cur->y + static_cast<ptrdiff_t>(y) * cur->stride + x, cur->stride));
      row_si[static_cast<size_t>(ri)] += a;
      ++row_analysed[static_cast<size_t>(ri)];
      if (!prev) continue;
      int bx = 0, by = 0;
      uint32_t best = cost_at(x, y, 0, 0);
      // Candidates: the left neighbour's motion, the same place and the median of the last picture.
      const size_t at = 2 * (static_cast<size_t>(my) * e->mb_w + mx);
      int cand[3][2] = {{lx, ly}, {0, 0}, {e->prev_global_x, e->prev_global_y}};
      if (have_prev_motion) cand[1][0] = e->prev_motion[at], cand[1][1] = e->prev_motion[at + 1];
      for (const auto& c : cand) {
        const uint32_t v = cost_at(x, y, c[0], c[1]);
        if (v < best) best = v, bx = c[0], by = c[1];
      }
      descend(x, y, &bx, &by, &best);
      // A match still poor: the motion may lie beyond the candidates (a fast pan over fine
      // texture).
      const bool poor = 2 * static_cast<int64_t>(best) > a;
      if (poor) row_poor[static_cast<size_t>(ri)]++;
      res.push_back({mx, my, a, best, bx, by, poor});
      lx = bx, ly = by;
    }
  };
  const int pre = bands ? bands->count : 0;
  auto step = [&](int i) {
    if (i < pre) {
      bands->run(i);
      bands->finish(i);
      return;
    }
    // Rows past the last band are filled by that band.
    if (bands) bands->wait(std::min(2 * (i - pre) + 1, pre - 1));
    analyse_row(i - pre);
  };
  for_each_job(e, pre + analysed_rows, step);
  std::vector<result> res;
  for (int ri = 0; ri < analysed_rows; ++ri) {
    const auto& r = row_res[static_cast<size_t>(ri)];
    res.insert(res.end(), r.begin(), r.end());
    si += row_si[static_cast<size_t>(ri)];
    analysed += row_analysed[static_cast<size_t>(ri)];
    poor_count += row_poor[static_cast<size_t>(ri)];
  }
  // With many poor matches, a sample of them (at most about 24) searched on pictures of 4x4 means
  // gives the motion they share, refined at full resolution for each poor match. Coarse matches
  // that scatter (noise, unrelated pictures) share no motion and end the search there.
  if (poor_count > 0 && poor_count * 4 >= static_cast<int>(res.size())) {
    if (cur_coarse->empty()) *cur_coarse = coarse_luma(e, cur);
    if (prev->coarse.empty()) prev->coarse = coarse_luma(e, prev);
    const int every = std::max(4, poor_count / 24);
    int seen = 0;
    std::vector<const result*> sampled;
    for (const result& r : res)
      if (r.poor && seen++ % every == 0) sampled.push_back(&r);
    cxs.assign(sampled.size(), 0), cys.assign(sampled.size(), 0);
    // A few dozen searches, each writing its own vector (the pool's threads are still awake).
    auto search_one = [&](int i) {
      const size_t at = static_cast<size_t>(i);
      coarse_search(e, *cur_coarse, prev->coarse, sampled[at]->mx * 16, sampled[at]->my * 16, &cxs[at],
                    &cys[at]);
    };
    for_each_job(e, static_cast<int>(sampled.size()), search_one);
    std::vector<int> sx(cxs), sy(cys);
    std::nth_element(sx.begin(), sx.begin() + sx.size() / 2, sx.end());
    std::nth_element(sy.begin(), sy.begin() + sy.size() / 2, sy.end());
    const int gx = sx[sx.size() / 2], gy = sy[sy.size() / 2];
    size_t near = 0;
    for (size_t i = 0; i < cxs.size(); ++i) near += std::abs(cxs[i] - gx) <= 4 && std::abs(cys[i] - gy) <= 4;
    // Each poor match refined from the shared motion.
    auto refine = [&](int i) {
      result& r = res[static_cast<size_t>(i)];
      if (!r.poor) return;
      int vx = gx, vy = gy;
      uint32_t v = cost_at(r.mx * 16, r.my * 16, vx, vy);
      if (v == UINT32_MAX) return;
      descend(r.mx * 16, r.my * 16, &vx, &vy, &v);
      if (v < r.best) r.best = v, r.bx = vx, r.by = vy;
    };
    if (2 * near >= cxs.size()) for_each_job(e, static_cast<int>(res.size()), refine);
  }
  std::vector<int16_t> xs, ys;
  for (const result& r : res) {
    const size_t at = 2 * (static_cast<size_t>(r.my) * e->mb_w + r.mx);
    q->motion[at] = static_cast<int16_t>(r.bx);
    q->motion[at + 1] = static_cast<int16_t>(r.by);
    xs.push_back(static_cast<int16_t>(r.bx));
    ys.push_back(static_cast<int16_t>(r.by));
    int c = static_cast<int>(r.best);
    if (c <= 16) c = 16, ++floor_count;
    sp += c;
    sm += std::min(r.a + 512, c);
  }
  if (!xs.empty()) {
    std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
    std::nth_element(ys.begin(), ys.begin() + ys.size() / 2, ys.end());
    q->global_x = xs[xs.size() / 2];
    q->global_y = ys[ys.size() / 2];
  }
  q->intra_sum = si;
  q->inter_sum = sp;
  q->mixed_sum = prev ? sm : si;
  q->scene_class = 0;
  if (prev && analysed > 0) {
    // A picture that repeats its predecessor (every inter cost at the floor) is no scene change,
    // however flat it is.
    q->unpredictable = si < sp && floor_count < analysed;
    if (si < sm && floor_count < analysed && intra_cheaper(e, cur, prev, res))
      q->scene_class = 1;
    else if (si < sp || sm < sp)
      q->scene_class = 3;
  }
}

// ---------------------------------------------------------------------------------------
// Adaptive quantisation: per-macroblock quantisers of an I-VOP from the luma activity, within
// 2 of their raster neighbours.

void aq_map(const m4_engine* e, const m4_frame* src, int qp, std::vector<uint8_t>* out) {
  const int n = e->mb_w * e->mb_h;
  std::vector<double> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int x = (i % e->mb_w) * 16, y = (i / e->mb_w) * 16;
    const double d =
        e->kernels->activity16(src->y + static_cast<ptrdiff_t>(y) * src->stride + x, src->stride) / 256.0;
    v[static_cast<size_t>(i)] = d < 2.0 ? d * qp : qp;
  }
  v[0] = qp;
  const double lo = std::max(qp, e->params.min_quant);
  const double hi = std::max(lo, static_cast<double>(std::min(qp + qp / 2, e->params.max_quant)));
  auto R = [](double x) { return static_cast<int>(x + 0.5); };
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = std::clamp(v[static_cast<size_t>(i)], lo, hi);
  for (bool changed = true; changed;) {
    changed = false;
    for (int i = 1; i < n; ++i) {
      double& a = v[static_cast<size_t>(i)];
      double& b = v[static_cast<size_t>(i) - 1];
      if (R(a) - R(b) > 2) {
        a -= 0.5;
        changed = true;
      } else if (R(a) - R(b) < -2) {
        b -= 0.5;
        changed = true;
      }
      for (double* x : {&a, &b}) {
        if (*x > hi) *x = hi, changed = true;
        if (*x < lo) *x = lo, changed = true;
      }
    }
  }
  out->resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    (*out)[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(R(v[static_cast<size_t>(i)]), 2, 31));
  // MPEG-quantised intra macroblocks stay off QP 16 (see m4_shun_even_intra_qp), each a step of
  // at most 2 from the one before; a constant quantiser of 16 for the picture stays as set.
  if (!e->mpeg_quant || (e->params.rc_mode == 3 && qp == 16)) return;
  const int min_q = std::max(2, e->params.min_quant), max_q = std::min(31, e->params.max_quant);
  for (int i = 1; i < n; ++i) {
    const int before = (*out)[static_cast<size_t>(i) - 1], target = (*out)[static_cast<size_t>(i)];
    int q = std::clamp(target, before - 2, before + 2);
    if (q == 16) {
      const bool up_ok = before >= 15 && 17 <= max_q;
      const bool down_ok = before <= 17 && 15 >= min_q;
      if (up_ok && (target > 16 || !down_ok))
        q = 17;
      else if (down_ok)
        q = 15;
    }
    (*out)[static_cast<size_t>(i)] = static_cast<uint8_t>(q);
  }
}

// ---------------------------------------------------------------------------------------
// Statistics.

double psnr(double n, double sse) {
  return (n <= 0.1 || sse <= 0.1) ? 120.0 : 10.0 * std::log10(65025.0 * n / sse);
}

void psnr_update(m4_engine* e, const m4_frame* src, const m4_frame* rec) {
  auto& s = e->stats;
  const int w = e->real_w, h = e->real_h;
  const double N = static_cast<double>(w) * h, Nc = N / 4;
  const double k = s.pictures_coded;
  const double ey = static_cast<double>(e->kernels->sse(src->y, src->stride, rec->y, rec->stride, w, h));
  const double eu =
      static_cast<double>(e->kernels->sse(src->u, src->cstride, rec->u, rec->cstride, w / 2, h / 2));
  const double ev =
      static_cast<double>(e->kernels->sse(src->v, src->cstride, rec->v, rec->cstride, w / 2, h / 2));
  s.sse_y += ey;
  s.sse_cb += eu;
  s.sse_cr += ev;
  s.sse_all += ey + eu + ev;
  s.psnr_y = psnr(N, ey);
  s.psnr_cb = psnr(Nc, eu);
  s.psnr_cr = psnr(Nc, ev);
  s.psnr_weighted = (8 * s.psnr_y + s.psnr_cb + s.psnr_cr) / 10;
  s.overall_y = psnr(k * N, s.sse_y);
  s.overall_cb = psnr(k * Nc, s.sse_cb);
  s.overall_cr = psnr(k * Nc, s.sse_cr);
  s.overall_all = psnr(k * (N + 2 * Nc), s.sse_all);
}

// f_code change after a P-VOP from the mean vector size: -1, 0 or +1.
// The analysed median motion counts as well: motion beyond the range is never coded, and the
// range would not grow.
int fcode_adapt(m4_engine* e, const m4_frame* rec, int f_code, int analysed) {
  int64_t sum = 0, n = 0;
  for (const m4_mb& m : rec->mbs) {
    int v = 0;
    if (m.mode == 0 || m.mode == 1)
      v = std::abs(m.mv[0][0]) + std::abs(m.mv[0][1]);
    else if (m.mode == 2)
      for (int b = 0; b < 4; ++b) v += (std::abs(m.mv[b][0]) + std::abs(m.mv[b][1]));
    if (m.mode == 2) v >>= 2;
    sum += v;
    n += v != 0;
  }
  const int M = std::max(static_cast<int>(sum / (n + 1)), analysed);
  const int R = 1 << (f_code + 3);
  int change = 0;
  if (M > R / 2 && e->prev_mean > R / 2 && f_code < 5)
    change = 1;
  else if (M < R / 4 && e->prev_mean >= 0 && e->prev_mean < R / 4 && f_code > 2)
    change = -1;
  e->prev_mean = M;
  return change;
}

// ---------------------------------------------------------------------------------------
// Headers and pictures.

struct picture_setup {
  int type = 0;
  int64_t tick = 0;
  int temporal_ref = 0;
  int seconds = 0;
  bool gov = false;
  int64_t gov_tick = 0;
  bool user_data_gov = false;  // the user data of the previous picture, behind a GOV header
  int rounding = 0;
  int f_code = 1;
};

void write_picture_headers(m4_engine* e, const picture_setup& s, int qp, bool coded) {
  m4_bit_writer* w = &e->writer;
  if (e->short_header) {
    m4_write_h263_picture_header(w, e, s.type, s.temporal_ref, qp, s.rounding);
    return;
  }
  if (s.type == 0 && (!e->headers_done || e->params.vol_header_every_ivop || e->header_refresh)) {
    m4_write_vos_header(w, e);
    m4_write_vo_header(w);
    m4_write_video_object(w);
    m4_write_vol_header(w, e);
    if (e->params.gov_headers) m4_write_user_data(w);
  }
  if (s.gov) {
    m4_write_gov_header(w, e, s.gov_tick);
    if (s.user_data_gov) m4_write_user_data(w);
  }
  m4_write_vop_header(w, e, s.type, s.tick, s.seconds, qp, coded, s.rounding, s.f_code);
}

std::unique_ptr<m4_frame> take_frame(m4_engine* e) {
  if (e->spares.empty()) return m4_new_frame(e);
  std::unique_ptr<m4_frame> f = std::move(e->spares.back());
  e->spares.pop_back();
  return f;
}

void give_frame(m4_engine* e, std::unique_ptr<m4_frame> f) {
  if (f && e->spares.size() < 4) e->spares.push_back(std::move(f));
}

// The job of the picture q as `type` (its references, vectors, time distances) into rec.
// For a B-VOP, fwd and bwd name its references when they are not yet the engine's.
void setup_job(m4_engine* e, const m4_queued& q, int type, int f_code, int rounding, m4_frame* rec,
               m4_picture_job* job_out, const m4_frame* fwd = nullptr, const m4_frame* bwd = nullptr) {
  rec->tick = q.tick;
  rec->type = type;
  rec->coded = true;
  rec->number = q.number;
  m4_picture_job& job = *job_out;
  job.e = e;
  job.type = type;
  job.src = q.frame.get();
  job.rec = rec;
  job.f_code = f_code;
  job.rounding = rounding;
  if (type == 1) {
    job.fwd = e->ref_new.get();
    if (q.motion.size() == static_cast<size_t>(2 * e->mb_w * e->mb_h)) {
      job.motion = q.motion.data();
      job.global_x = q.global_x, job.global_y = q.global_y;
      job.motion_distance = q.number - job.fwd->number;
    }
  }
  if (type == 2) {
    job.fwd = fwd ? fwd : e->ref_old.get();
    job.bwd = bwd ? bwd : e->ref_new.get();
    const int64_t trd = job.bwd->tick - job.fwd->tick;
    job.trd = static_cast<int>(std::max<int64_t>(trd, 1));
    job.trb = static_cast<int>(q.tick - job.fwd->tick);
    job.backward_only = e->params.closed_gov && job.bwd->type == 0;
    if (q.motion.size() == static_cast<size_t>(2 * e->mb_w * e->mb_h)) {
      job.motion = q.motion.data();
      job.global_x = q.global_x, job.global_y = q.global_y;
      job.motion_distance = q.number - job.fwd->number;
      job.motion_distance_bwd = q.number - job.bwd->number;
    }
  }
}

// The rate control's inputs for picture q as `type`: the analysis sum of its type and the mean
// activity of its analysed macroblocks.
void rc_inputs(const m4_engine* e, const m4_queued& q, int type, int64_t* complexity, int* mean_activity) {
  *complexity = type == 0 ? q.intra_sum + 1 : q.mixed_sum + 1;
  const int n = std::max<int64_t>(1, ((e->mb_w) / 2) * ((e->mb_h) / 2));
  *mean_activity = static_cast<int>((q.intra_sum - 1) / n);
}

// A run of B-VOPs between the same two references. None is a reference, so their rows can be
// coded at once, and beside the rows of their backward reference (each row once the reference
// is far enough below it): with the reference's first attempt, at the quantisers a copy of the
// rate control gives them then (the one of the P-VOP before them, as a rule), or the later ones
// beside the first one's first attempt, at its quantiser. Each is still planned in its turn,
// after the bits of the one before: a picture whose quantiser then differs, that is forced
// intra, or whose reference was coded again, is coded again, so that the stream is the one
// coded one picture after the other.
struct b_run {
  struct ahead {
    int qp = -1;  // the quantiser it was coded at; -1: not coded
    std::unique_ptr<m4_frame> rec;
    m4_picture_job job;
  };
  std::vector<ahead> pictures;  // by queue index
  // Rows from the reference's sides to which a B-VOP's vectors may reach: set by the reference.
  int reach = 0;
  int coded_ahead = 0, taken = 0;  // pictures coded ahead, and of them taken in their turn
};

// After a coded picture: the H.263 inter codings since each macroblock's last intra coding, and
// the change of f_code the P-VOP's vectors ask for.
void adapt_after_picture(m4_engine* e, int type, bool skipped, const m4_picture_job& job, m4_frame* rec,
                         int f_code) {
  // H.263: inter codings of every macroblock since its last intra coding (every one counts, with
  // coefficients or not, so that the refresh comes at the latest when the standard asks for it).
  if (e->short_header && type == 1 && !skipped)
    for (size_t i = 0; i < rec->mbs.size(); ++i) {
      const m4_mb& m = rec->mbs[i];
      if (m.intra)
        e->inter_count[i] = 0;
      else if (m.mode != 5 && e->inter_count[i] < 255)
        ++e->inter_count[i];
    }
  if (type == 0) std::fill(e->inter_count.begin(), e->inter_count.end(), 0);
  if (type == 1 && !skipped && !e->params.fixed_f_code && (!e->short_header || e->annex_d))
    e->f_code_change = fcode_adapt(e, rec, f_code,
                                   ((std::abs(job.global_x) + std::abs(job.global_y)) * job.motion_distance)
                                       << (e->quarter ? 2 : 1));
}

// The engine's statistics after a picture of `bytes` bytes.
void count_picture(m4_engine* e, const m4_queued& q, int type, const m4_picture_job& job, const m4_frame* rec,
                   size_t bytes) {
  auto& st = e->stats;
  st.pictures_coded++;
  st.coded_count++;
  st.since_intra = type == 0 ? 0 : st.since_intra + 1;
  st.total_bits += static_cast<double>(bytes) * 8;
  st.last_clock = now_ms();
  st.elapsed_ms = static_cast<int32_t>(st.last_clock - st.start_clock);
  st.average_kbps = st.total_bits / st.coded_count * e->params.frame_rate / 1000.0;
  st.speed = st.elapsed_ms > 0 ? st.pictures_coded * 1000.0 / st.elapsed_ms : 1;
  st.min_qp = job.qp_min;
  st.max_qp = job.qp_max;
  st.average_qp = job.qp_sum / (e->mb_w * e->mb_h);
  if (e->params.calculate_psnr) psnr_update(e, q.frame.get(), rec);
}

// The reconstruction of a reference becomes the newest reference, a B-VOP's the last one.
void keep_reconstruction(m4_engine* e, b_run* run, const m4_queued& q, int type, bool b_coded, bool skipped,
                         std::unique_ptr<m4_frame> rec) {
  if (run && type != 2 && (!b_coded || skipped))
    // The B-VOPs coded beside an attempt that did not stand are coded again in their turn.
    for (b_run::ahead& a : run->pictures) a.qp = -1;
  if (type != 2) {
    // Rows coded beside B-VOPs were extended as they completed.
    if (!skipped && !b_coded) m4_pad_reference(e, rec.get());
    give_frame(e, std::move(e->ref_old));
    e->ref_old = std::move(e->ref_new);
    e->ref_new = std::move(rec);
    e->last_recon = e->ref_new.get();
    e->have_ref = true;
    e->last_ref_number = q.number;
  } else {
    give_frame(e, std::move(e->recon));
    e->recon = std::move(rec);
    e->last_recon = e->recon.get();
  }
}

// Hands the picture's `bytes` bytes to the callback with its time record; for stores in coding
// order the display times in coding order.
void hand_out(m4_engine* e, const m4_queued& q, int type, size_t bytes) {
  const m4_frame_times* times = q.times_length ? &q.times : nullptr;
  if (e->params.avi_b_vop_times && e->b_count > 0) {
    const m4_queued* pick = nullptr;
    if (type != 2) {
      for (const m4_queued& w2 : e->queue)
        if (w2.number < q.number && w2.type == 2 && (!pick || w2.number < pick->number)) pick = &w2;
    } else {
      for (const m4_queued& w2 : e->queue)
        if (w2.number > q.number && (!pick || w2.number < pick->number)) pick = &w2;
    }
    if (pick) times = pick->times_length ? &pick->times : nullptr;
  }
  m4_coded_picture cp{reinterpret_cast<const uint8_t*>(e->out_buffer.get()), static_cast<int32_t>(bytes),
                      type, times, times ? 24 : 0};
  if (e->callback) e->callback->OnAccessUnit(cp);
}

// A picture not coded: its headers and the reference repeated as its reconstruction.
m4_rc_picture_stats code_skipped(m4_engine* e, const picture_setup& s, int type, m4_frame* rec,
                                 m4_picture_job& job, m4_bit_writer* w) {
  w->reset();
  if (e->short_header) {
    m4_write_h263_picture_header(w, e, 1, s.temporal_ref, 31, s.rounding);
    for (int i = 0; i < e->mb_w * e->mb_h; ++i) w->put(1, 1);
  } else {
    write_picture_headers(e, s, 31, false);
  }
  const m4_frame* from = type == 2 ? e->ref_old.get() : e->ref_new.get();
  std::memcpy(rec->buffer.get(), from->buffer.get(), rec->buffer_size);
  for (m4_mb& m : rec->mbs) m = m4_mb{};
  rec->coded = false;
  const int bits = static_cast<int>(w->position());
  job.qp_min = job.qp_max = 31;
  job.qp_sum = 31.0 * e->mb_w * e->mb_h;
  return {type, 31, bits, bits, bits, 0, 0, 0, e->mb_w * e->mb_h};
}

// Stuffing for the constant bit rate: macroblock stuffing codes (MPEG-4 after the last
// macroblock, H.263 before the first); the stuffed bits.
int stuff_picture(m4_engine* e, const picture_setup& s, int type, int qp, int request, int bits,
                  m4_bit_writer* w) {
  int stuffed = 0;
  const int need = request > 0 ? e->rc->stuffing_bits(bits) : 0;
  if (need > 0 && type != 2 && e->rc->params().constant_rate) {
    if (e->short_header) {
      // Stuffing may not follow the last macroblock here: put it before the first one.
      w->reset();
      write_picture_headers(e, s, qp, true);
      stuffed = m4_write_mb_stuffing(w, need, type == 0);
      m4_append_rows(e, w, 0);
    } else {
      stuffed = m4_write_mb_stuffing(w, need, type == 0);
    }
  }
  return stuffed;
}

// The picture's header values as `type`: f_code and rounding type, and the time base as decoders
// track it. `skipped`: the picture becomes a skipped one.
picture_setup setup_picture(m4_engine* e, const m4_queued& q, int type, bool skipped) {
  picture_setup s;
  s.type = type;
  s.tick = q.tick;
  s.temporal_ref = q.temporal_ref;
  const int64_t res = e->time_resolution;
  const int64_t sec = q.tick / res;
  // f_code and rounding type.
  if (type == 1 && !skipped) {
    e->f_code = std::clamp(e->f_code + e->f_code_change, 1, 7);
    e->f_code_change = 0;
  }
  s.f_code = (e->short_header && !e->annex_d) ? 1 : e->f_code;
  if (type == 0) {
    e->rounding = e->rounding_alternation ? 1 : 0;
    s.rounding = 0;
  } else if (type == 1 && !skipped) {
    // A picture the host had skipped predicts nothing: the turn passes to the next coded one.
    e->rounding = e->rounding_alternation ? 1 - e->rounding : 0;
    s.rounding = e->rounding;
  }
  // Time base as decoders track it: whole seconds since the base of the last reference (B-VOPs:
  // of the one before); a GOV header sets the base to its own second.
  if (!e->short_header) {
    const bool user_data = e->params.user_data_after_vop && e->b_count == 0 && e->coded_since_start > 0;
    s.gov = (type == 0 && e->params.gov_headers) || user_data;
    s.user_data_gov = user_data;
    if (s.gov) {
      s.gov_tick = q.tick;
      // The GOV's time code is that of the first picture after it in display order.
      for (size_t i = 0; i < e->queue.size(); ++i)
        if (e->queue[i].number < q.number) s.gov_tick = std::min(s.gov_tick, e->queue[i].tick);
    }
    if (type == 2) {
      s.seconds = static_cast<int>(sec - e->last_base_sec);
    } else {
      const int64_t base = s.gov ? s.gov_tick / res : e->base_sec;
      s.seconds = static_cast<int>(sec - base);
      e->last_base_sec = base;
      e->base_sec = sec;
    }
  }
  return s;
}

// The B-VOPs of a run beside their reference's first attempt, each at the quantiser it would
// have if this attempt stood; false when none is, and the reference alone was coded.
bool code_b_beside(m4_engine* e, b_run* run, m4_picture_job& job, const picture_setup& s, m4_frame* rec,
                   m4_bit_writer* w) {
  // The quantiser each B-VOP would have if this attempt stood: from a copy of the rate
  // control with this picture's bits not yet counted (checked again in its turn).
  m4_rate_control probe = *e->rc;
  std::vector<m4_picture_job*> jobs{&job};
  // Vectors reach 16 << (f_code - 1) samples (direct ones no further than the reference's),
  // and the interpolation a few samples more.
  run->reach = ((16 << (s.f_code - 1)) + 31) / 16 + 2;
  for (size_t i = 0; i < run->pictures.size(); ++i) {
    b_run::ahead& a = run->pictures[i];
    const m4_queued& b = e->queue[i];
    int64_t bc = 0;
    int bm = 0, blo = 0, bhi = 0;
    rc_inputs(e, b, 2, &bc, &bm);
    const int bq =
        probe.choose_qp(2, e->stats.pictures_coded + 1 + static_cast<int>(i),
                        static_cast<int>(std::min<int64_t>(bc, INT_MAX)),
                        static_cast<int>(std::min<int64_t>(b.intra_sum, INT_MAX)), bm, -1, 0, &blo, &bhi);
    a.qp = -1;
    if (bq < 2 || bq > 31) continue;
    if (!a.rec) a.rec = take_frame(e);
    a.job = m4_picture_job{};
    setup_job(e, b, 2, s.f_code, 0, a.rec.get(), &a.job, e->ref_new.get(), rec);
    a.job.qp = m4_shun_even_intra_qp(e, 2, bq, -1);
    a.qp = a.job.qp;
    jobs.push_back(&a.job);
    ++run->coded_ahead;
  }
  if (jobs.size() > 1) {
    m4_code_rows(e, jobs.data(), static_cast<int>(jobs.size()), run->reach);
    m4_append_rows(e, w, 0);
    return true;
  }
  m4_encode_rows(e, &job);
  return false;
}

// Codes one picture of the queue (index qi) as `type` and hands it to the callback; a B-VOP of
// a run codes the later ones of the run beside it or takes their coded rows.
void encode_picture(m4_engine* e, size_t qi, int type, b_run* run = nullptr) {
  m4_queued& q = e->queue[qi];
  // A P-VOP the host asked to skip, and a B-VOP whose backward reference was not coded, become
  // skipped pictures.
  bool skipped = (type == 1 && q.type_request == 1) || (type == 2 && e->ref_new && !e->ref_new->coded);
  const picture_setup s = setup_picture(e, q, type, skipped);
  // References and the reconstruction (a B-VOP coded ahead brings its own).
  b_run::ahead* ahead = run && type == 2 && qi < run->pictures.size() ? &run->pictures[qi] : nullptr;
  std::unique_ptr<m4_frame> rec = ahead && ahead->rec ? std::move(ahead->rec) : take_frame(e);
  m4_picture_job job;
  setup_job(e, q, type, s.f_code, s.rounding, rec.get(), &job);
  if (type == 1 && e->b_count > 0)
    for (const m4_queued& w : e->queue)
      if (w.number < q.number && w.number > e->last_ref_number && w.type == 2)
        job.waiting_b.push_back(w.frame.get());
  int64_t complexity = 0;
  int mean_activity = 0;
  rc_inputs(e, q, type, &complexity, &mean_activity);
  // A reference with B-VOPs waiting codes them beside its first attempt (one pass: the copy of
  // the rate control is small).
  const bool with_b = run && type != 2 && !run->pictures.empty() && e->params.rc_pass <= 1;
  bool b_coded = false;  // this attempt coded the B-VOPs beside
  std::vector<uint8_t> aq;
  int qp = 2, prev_qp = -1, prev_bits = 0, bits = 0, forced = 0, lower = 0, upper = INT_MAX;
  int request = 0;
  m4_bit_writer* w = &e->writer;
  if (!skipped) {
    for (int left = 8; left >= 0;) {
      int r = e->rc->choose_qp(type, e->stats.pictures_coded,
                               static_cast<int>(std::min<int64_t>(complexity, INT_MAX)),
                               static_cast<int>(std::min<int64_t>(q.intra_sum, INT_MAX)), mean_activity,
                               prev_qp, prev_bits, &lower, &upper);
      if (r == 200) {
        skipped = true;
        break;
      }
      forced = r == 100;
      if (forced) r = 2;
      r = m4_shun_even_intra_qp(e, type, r, prev_qp);
      // The same quantiser again: the last attempt stands.
      if (r == prev_qp && !forced) break;
      qp = r;
      w->reset();
      request = 0;
      write_picture_headers(e, s, qp, true);
      job.qp = qp;
      job.forced_intra = forced;
      job.aq = nullptr;
      if (e->adaptive_quant && type == 0) {
        aq_map(e, q.frame.get(), qp, &aq);
        job.aq = aq.data();
      }
      const bool first = left == 8;
      b_coded = false;
      if (first && with_b) {
        b_coded = code_b_beside(e, run, job, s, rec.get(), w);
      } else if (first && ahead && ahead->qp == qp && !forced) {
        // Coded ahead at this quantiser: the same rows.
        const m4_picture_job& a = ahead->job;
        job.intra_mbs = a.intra_mbs, job.inter_mbs = a.inter_mbs, job.skipped_mbs = a.skipped_mbs;
        job.qp_min = a.qp_min, job.qp_max = a.qp_max, job.qp_sum = a.qp_sum;
        m4_append_rows(e, w, a.slot);
        ++run->taken;
      } else if (first && run && qi == 0 && run->pictures.size() > 1 && type == 2 && !forced) {
        // The later B-VOPs of the run beside this one, each in its own row slot.
        std::vector<m4_picture_job*> jobs{&job};
        for (size_t i = 1; i < run->pictures.size(); ++i) {
          b_run::ahead& a = run->pictures[i];
          if (!a.rec) a.rec = take_frame(e);
          a.job = m4_picture_job{};
          setup_job(e, e->queue[i], 2, s.f_code, s.rounding, a.rec.get(), &a.job);
          a.job.qp = qp;
          a.qp = qp;
          jobs.push_back(&a.job);
          ++run->coded_ahead;
        }
        m4_code_rows(e, jobs.data(), static_cast<int>(jobs.size()));
        m4_append_rows(e, w, 0);
      } else {
        m4_encode_rows(e, &job);
      }
      bits = static_cast<int>(w->position());
      const int need = e->rc->stuffing_bits(bits + w->stuffing_length());
      // Under the bound with few attempts left: stuffing makes up the rest.
      if (need > 0) request = need;
      --left;
      prev_qp = qp;
      prev_bits = bits;
      if (w->overflow) {
        // The writer ran out of room: a coarser quantiser however the bits compare.
        prev_bits = std::max(upper, 0) + 1;
        if (left >= 0) continue;
      }
      if (left < 0 || (bits >= lower && bits <= upper) || forced || (need > 0 && left < 2)) break;
      e->rc->retry_feedback(type, bits, qp);
    }
  }
  m4_rc_picture_stats ps{};
  if (skipped) {
    // Not coded: the reference is repeated.
    qp = 31;
    ps = code_skipped(e, s, type, rec.get(), job, w);
    bits = static_cast<int>(w->position());
  } else {
    const int stuffed = stuff_picture(e, s, type, qp, request, bits, w);
    bits = static_cast<int>(w->position());
    ps = {type, qp, bits, 0, bits - stuffed, forced, job.intra_mbs, job.inter_mbs, job.skipped_mbs};
  }
  if (e->short_header)
    w->zero_align();
  else
    w->next_start_code();
  // The closing alignment belongs to the picture's own bits: a second pass plans with them.
  const int aligned = static_cast<int>(w->position()) - bits;
  bits += aligned;
  ps.bits = bits;
  ps.bits_no_stuffing = std::min(ps.bits_no_stuffing + aligned, bits);
  if (skipped) ps.header_bits = bits;
  const m4_stats_record record = e->rc->picture_done(ps);
  if (e->side && e->side_open) {
    m4_stats_record r = record;
    e->side->control(e->side, 0, STREAM_CTRL_MP_WRITE, r.v, sizeof r.v);
  }
  const size_t bytes = w->flush();
  if (!e->short_header && type == 0) {
    e->headers_done = true;
    e->header_refresh = false;
  }
  adapt_after_picture(e, type, skipped, job, rec.get(), s.f_code);

  count_picture(e, q, type, job, rec.get(), bytes);

  keep_reconstruction(e, run, q, type, b_coded, skipped, std::move(rec));
  ++e->coded_since_start;

  hand_out(e, q, type, bytes);
}

// Type of a picture in display order.
int decide_type(m4_engine* e, const m4_queued& q) {
  const int n = q.number;
  if (e->params.gop_length <= 1) return 0;
  if (q.scene_class == 1 && e->params.scene_change_detection) return 0;
  if (n - e->last_ivop_number >= e->params.gop_length) return 0;
  if (q.type_request == 2) return 0;
  if (n - e->last_ref_sched > e->b_count) return 1;
  if (e->adaptive_b && (q.scene_class == 2 || q.scene_class == 3)) return 1;
  if (q.unpredictable) return 1;
  return 2;
}

// Codes everything that is ready: a reference as soon as it arrives, then the B-VOPs before it.
void drain(m4_engine* e) {
  while (!e->queue.empty()) {
    size_t ref = e->queue.size();
    for (size_t i = 0; i < e->queue.size(); ++i)
      if (e->queue[i].type != 2) {
        ref = i;
        break;
      }
    if (ref == e->queue.size()) return;
    // The B-VOPs before it in display order, in display order; with threads, coded beside it
    // and beside each other.
    b_run run;
    if (ref > 0 && e->pool && e->pool_threads > 1) {
      if (e->ahead_pause > 0)
        --e->ahead_pause;
      else
        run.pictures.resize(ref);
    }
    encode_picture(e, ref, e->queue[ref].type, &run);
    for (size_t i = 0; i < ref; ++i) encode_picture(e, i, 2, &run);
    // Work coded ahead and mostly thrown away (say beside references that end up not coded, and
    // so their B-VOPs neither) pauses coding ahead, for longer after each such run in a row.
    if (run.coded_ahead > 0) {
      if (2 * run.taken < run.coded_ahead) {
        e->ahead_pause = e->ahead_next_pause;
        e->ahead_next_pause = std::min(2 * e->ahead_next_pause, 32);
      } else {
        e->ahead_next_pause = 1;
      }
    }
    // Any reconstruction coded ahead and not taken goes back.
    for (b_run::ahead& a : run.pictures) give_frame(e, std::move(a.rec));
    for (size_t i = 0; i <= ref; ++i) {
      std::unique_ptr<m4_frame>& f = e->queue.front().frame;
      if (f.get() == e->prev_view) {
        // The next analysis still reads it.
        if (e->prev_input && e->input_spares.size() < 4) e->input_spares.push_back(std::move(e->prev_input));
        e->prev_input = std::move(f);
      } else if (e->input_spares.size() < 4) {
        e->input_spares.push_back(std::move(f));
      }
      e->queue.pop_front();
    }
  }
}

}  // namespace

std::unique_ptr<m4_frame> m4_new_frame(const m4_engine* e, bool records) {
  auto f = std::make_unique<m4_frame>();
  f->stride = e->coded_w + 2 * kLumaBorder;
  f->cstride = e->coded_w / 2 + 2 * kChromaBorder;
  const size_t ly = static_cast<size_t>(f->stride) * (e->coded_h + 2 * kLumaBorder);
  const size_t cy = static_cast<size_t>(f->cstride) * (e->coded_h / 2 + 2 * kChromaBorder);
  f->buffer_size = ly + 2 * cy + 64;
  f->buffer.reset(static_cast<uint8_t*>(std::calloc(f->buffer_size, 1)));
  if (!f->buffer) throw std::bad_alloc();
  uint8_t* base = f->buffer.get();
  f->y = base + kLumaBorder * f->stride + kLumaBorder;
  f->u = base + ly + kChromaBorder * f->cstride + kChromaBorder;
  f->v = base + ly + cy + kChromaBorder * f->cstride + kChromaBorder;
  if (records) f->mbs.assign(static_cast<size_t>(e->mb_w) * e->mb_h, m4_mb{});
  return f;
}

// References are extended from the picture's own edge, as decoders do.
void m4_pad_reference(const m4_engine* e, m4_frame* f) { pad_frame(e, f, e->snap_w, e->snap_h); }

void m4_pad_reference_band(const m4_engine* e, m4_frame* f, int band) {
  pad_band(e, f, e->snap_w, e->snap_h, band);
}

int m4_encode_frame(m4_engine* e, const m4_input_frame* in) {
  if (!e || !e->started || !in) return -3;
  m4_queued q;
  if (!e->input_spares.empty()) {
    q.frame = std::move(e->input_spares.back());
    e->input_spares.pop_back();
  } else {
    q.frame = m4_new_frame(e, false);
  }
  intake_bands bands;
  const bool by_bands = intake_by_bands(e, in);
  if (by_bands ? !make_intake_bands(e, in, q.frame.get(), &bands) : !intake(e, in, q.frame.get())) return -3;
  q.number = e->input_count;
  q.type_request = in->type_request;
  if (in->times && in->times_length > 0) {
    q.times = *in->times;
    q.times_length = 24;
  }
  const double fr = in->frame_rate > 0 ? in->frame_rate : e->params.frame_rate;
  const int64_t d = std::max<int64_t>(1, static_cast<int64_t>(e->time_resolution / fr + 0.5));
  if (e->input_count > 0) e->tick_acc += d;
  q.tick = e->tick_acc;
  if (e->short_header) {
    if (e->input_count > 0) {
      int t = e->temporal_ref + 1;
      const int64_t E = static_cast<int64_t>(e->input_count / e->params.frame_rate * 29.97002997 + 0.5);
      while (static_cast<int64_t>(t) * 1001 / 30000 < E * 1001 / 30000) ++t;
      while (t < E) ++t;
      e->temporal_ref = t;
    }
    q.temporal_ref = e->temporal_ref;
  }
  std::vector<uint8_t> coarse;  // made by the analysis when it needs it
  analyse(e, &q, e->prev_view, &coarse, by_bands ? &bands : nullptr);
  // This picture for the next analysis: read where the queue holds it (drain hands it to
  // prev_input when the queue lets it go).
  q.frame->coarse = std::move(coarse);
  e->prev_view = q.frame.get();
  e->prev_motion = q.motion;
  e->prev_global_x = q.global_x, e->prev_global_y = q.global_y;
  q.type = decide_type(e, q);
  if (q.type == 0) e->last_ivop_number = q.number;
  if (q.type != 2) e->last_ref_sched = q.number;
  e->input_count++;
  e->stats.frames_received++;
  e->queue.push_back(std::move(q));
  drain(e);
  return 0;
}

int m4_encode_flush(m4_engine* e) {
  if (!e || !e->started) return 0;
  // B-VOPs without a following reference: the last of them becomes a P-VOP.
  if (!e->queue.empty() && e->queue.back().type == 2) {
    e->queue.back().type = 1;
    e->last_ref_sched = e->queue.back().number;
  }
  drain(e);
  e->prev_input.reset();
  e->prev_view = nullptr;
  return 0;
}

int m4_engine_update(m4_engine* e, const m4_engine_params* p) {
  m4_engine_params np = *p;
  if (m4_check_params(&np, e->cb) != 0) return -3;
  // The picture size and the stream mode cannot change while running.
  if (np.width != e->params.width || np.height != e->params.height || np.h263_mode != e->params.h263_mode)
    return -3;
  const m4_engine_params& o = e->params;
  const bool rc_changed = np.rc_mode != o.rc_mode || np.target_bitrate != o.target_bitrate ||
                          np.max_bitrate != o.max_bitrate || np.vbv_buffer_size != o.vbv_buffer_size ||
                          np.quality_index != o.quality_index || np.frame_rate != o.frame_rate ||
                          np.write_vbv_params != o.write_vbv_params;
  const bool qp_changed = np.qp_intra != o.qp_intra || np.qp_inter != o.qp_inter ||
                          np.qp_bidir != o.qp_bidir || np.min_quant != o.min_quant ||
                          np.max_quant != o.max_quant || np.gop_length != o.gop_length;
  // The B-VOP grouping sizes the queue for the run.
  np.b_vop_count = o.b_vop_count;
  np.rc_pass = o.rc_pass;
  const bool was_quarter = e->quarter, was_interlaced = e->interlaced, was_mpeg = e->mpeg_quant;
  const int old_res = e->time_resolution;
  e->params = np;
  m4_derive_coding_params(e, &e->params);
  const bool headers_changed = e->quarter != was_quarter || e->interlaced != was_interlaced ||
                               e->mpeg_quant != was_mpeg || e->time_resolution != old_res || rc_changed;
  if ((rc_changed || qp_changed) && e->started) m4_make_rate_control(e);
  if (headers_changed && e->started) {
    // New stream headers: the next picture is an I-VOP that carries them.
    e->header_refresh = true;
    e->last_ivop_number = e->input_count - e->params.gop_length;
  }
  return 0;
}

void m4_copy_last_recon(const m4_engine* e, uint8_t* out) {
  const m4_frame* f = e->last_recon;
  if (!f) return;
  const int w = e->real_w, h = e->real_h;
  for (int y = 0; y < h; ++y) std::memcpy(out + y * w, f->y + y * f->stride, static_cast<size_t>(w));
  out += w * h;
  for (int y = 0; y < h / 2; ++y)
    std::memcpy(out + y * (w / 2), f->u + y * f->cstride, static_cast<size_t>(w / 2));
  out += (w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    std::memcpy(out + y * (w / 2), f->v + y * f->cstride, static_cast<size_t>(w / 2));
}

// MPEG-quantised intra blocks at QP 16 reconstruct to even sums whatever their levels, and
// decoders with and without the intra mismatch control then disagree. A quantiser the rate
// control chose for a picture that may hold intra macroblocks steps to 17 or 15 (the way the
// attempts were heading), within the quantiser limits; a constant quantiser stays as set.
int m4_shun_even_intra_qp(const m4_engine* e, int type, int qp, int prev_qp) {
  if (qp != 16 || !e->mpeg_quant || type == 2 || e->params.rc_mode == 3) return qp;
  const bool up_ok = e->params.rc_mode != 1 || e->params.max_quant >= 17;
  const bool down_ok = e->params.rc_mode != 1 || e->params.min_quant <= 15;
  if (up_ok && (prev_qp < 16 || !down_ok)) return 17;
  return down_ok ? 15 : qp;
}
