// Adaptive quantisation and film-grain analysis (see aq.h).
#include "aq.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "avc_kernels/dct8.h"

namespace avc {

namespace {

// Lowest QP and strength of the masking per picture type (I, P, B, reference B).
constexpr int type_lowest_qp[4] = {7, 8, 11, 9};
constexpr double type_strength[4] = {0.40, 0.45, 0.80, 0.50};

struct mb_measures {
  int brightness, contrast, complexity;
};

// The three measures of the 16x16 block (16 samples per row, 16-byte aligned); a measure whose
// strength is 0 is left 0.
mb_measures measure_mb(const uint8_t* b, const int32_t strength[3], const aq_activity_kernel_t* act) {
  mb_measures m{0, 0, 0};
  int sum = 0;
  if (strength[1] != 0) {
    int lo = 255, hi = 0;
    for (int i = 0; i < 256; ++i) {
      lo = std::min<int>(lo, b[i]);
      hi = std::max<int>(hi, b[i]);
      sum += b[i];
    }
    int c = std::clamp((hi - lo) * 3 / 2, 0, 255);
    if (c < 6) c /= 2;
    if (c < 12) c /= 2;
    m.contrast = c;
  } else if (strength[0] != 0) {
    for (int i = 0; i < 256; ++i) sum += b[i];
  }
  if (strength[2] != 0) {
    const int tl = act->activity(b), tr = act->activity(b + 8);
    const int bl = act->activity(b + 128), br = act->activity(b + 136);
    const int halves[4] = {tl + tr, tl + bl, tr + br, bl + br};
    int x;
    if (strength[2] > 0) {
      x = *std::min_element(halves, halves + 4) >> 4;
      if (x > 255) {
        x = 255;
      } else {
        // Smooth blocks are pushed towards 0 so that they get the finest quantisers.
        for (int limit : {15, 25, 35, 45})
          if (x < limit) x /= 2;
      }
    } else {
      x = std::clamp(*std::max_element(halves, halves + 4) >> 7, 0, 255);
    }
    m.complexity = x;
  }
  if (strength[0] != 0) {
    const int mean = (sum + 128) >> 8;
    m.brightness = std::clamp((5 * mean - 110) / 4, 0, 255);
  }
  return m;
}

// True when the picture was analysed before (a re-encode); marks it analysed otherwise. Entries
// are reused, so the coding number tells pictures apart.
bool analysed(avc_picture_encoder* pe, const avc_picture_entry* e) {
  if (pe->aq_entry == e && pe->aq_coding_number == e->coding_number) return true;
  pe->aq_entry = e;
  pe->aq_coding_number = e->coding_number;
  return false;
}

bool masking_on(const avc_engine_settings* s) {
  return s->aq_strength[0] != 0 || s->aq_strength[1] != 0 || s->aq_strength[2] != 0;
}

}  // namespace

double aq_scale(double qp) { return 0.85 * std::exp2((qp - 12.0) / 6.0); }
double aq_qp_of_scale(double scale) { return 12.0 + 6.0 * std::log2(scale / 0.85); }

int aq_create(avc_aq_context* c, const avc_config_view* view, int mb_count, const kernel_selection* kernels) {
  c->view = view;
  c->kernels = kernels;
  c->mb_count = mb_count;
  c->qp.assign(size_t(mb_count), 0);
  c->measures.assign(size_t(mb_count) * 3, 0);
  c->analysed = 0;
  return 0;
}

void aq_destroy(avc_aq_context* c) {
  c->qp.clear();
  c->qp.shrink_to_fit();
  c->measures.clear();
  c->measures.shrink_to_fit();
  c->mb_count = 0;
}

void aq_picture(avc_aq_context* c, const avc_picture_entry* e, int qp, const int32_t strengths[3],
                int parity) {
  std::fill(c->qp.begin(), c->qp.end(), int8_t(std::clamp(qp, 0, 51)));
  c->analysed = 0;
  c->max_strength = 0;
  c->normaliser = 0;
  if (strengths[0] == 0 && strengths[1] == 0 && strengths[2] == 0) return;
  // A field is measured through its view: every other row, the bottom field one row down.
  const plane_set& p = e->slot->planes;
  const int field = parity ? 1 : 0;
  const uint8_t* origin = p.origin[0] + (parity == pic_bottom ? p.stride[0] : 0);
  const int stride = p.stride[0] << field;
  const int W = p.width[0] / 16, H = (p.height[0] >> field) / 16;
  const int n = std::min(W * H, c->mb_count);
  double w[3];
  for (int i = 0; i < 3; ++i) w[i] = std::abs(strengths[i]) / 100.0;
  const double M = std::max({w[0], w[1], w[2]});
  const double K = M / (w[0] + w[1] + w[2]);
  const aq_activity_kernel_t* act = c->kernels->pixel.aq_activity_kernel;
  alignas(16) uint8_t block[256];
  double score_sum = 0;
  for (int a = 0; a < n; ++a) {
    const uint8_t* src = origin + ptrdiff_t(a / W) * 16 * stride + (a % W) * 16;
    for (int y = 0; y < 16; ++y) std::memcpy(block + 16 * y, src + ptrdiff_t(y) * stride, 16);
    const mb_measures m = measure_mb(block, strengths, act);
    const int v[3] = {m.brightness, m.contrast, m.complexity};
    double score = 0;
    for (int i = 0; i < 3; ++i) {
      if (strengths[i] == 0) continue;
      // A negative strength masks the other way: low values count as busy.
      const int vi = strengths[i] < 0 ? std::clamp(512 / (v[i] + 1), 0, 255) : v[i];
      score += vi * w[i] / 80.0;
    }
    score_sum += score;
    int32_t* out = &c->measures[size_t(a) * 3];
    out[0] = int32_t(K * score * 1024.0);
    out[1] = m.contrast;
    out[2] = m.complexity;
  }
  const int P = int(M * 512.0);
  const int Q = P * int(80.0 * score_sum / std::max(n, 1)) / 16;
  c->normaliser = Q < P ? P : std::min(3 * P, Q);
  c->max_strength = M;
  c->analysed = 1;
}

int aq_assign_qps(int type, avc_aq_context* c, int mb_count, int qp, int normaliser, double max_strength) {
  type = std::clamp(type, 0, 3);
  const avc_engine_settings* s = c->view->settings;
  const double sc = aq_scale(qp);
  const double lo = aq_scale(std::max(type_lowest_qp[type], s->QuantMin));
  const double hi = aq_scale(std::min(s->QuantMax, 51));
  const double k = type_strength[type] * (1.5 - max_strength);
  const double base = std::clamp(k * sc, lo, hi);
  const double slope = sc * 0.384 / (k * std::max(normaliser, 1));
  const int n = std::min(mb_count, c->mb_count);
  double sum = 0;
  for (int a = 0; a < n; ++a) {
    const double u = std::clamp(base + c->measures[size_t(a) * 3] * slope, lo, hi);
    c->qp[size_t(a)] = int8_t(std::clamp(int(std::floor(aq_qp_of_scale(u) + 0.5)), 0, 51));
    sum += u;
  }
  if (n == 0) return qp;
  return std::clamp(int(std::floor(aq_qp_of_scale(sum / n) + 0.5)), 0, 51);
}

void grain_level_8bit(avc_picture_entry* e, int enabled) {
  if (!enabled || !e->slot) {
    e->grain = 0;
    return;
  }
  const plane_set& p = e->slot->planes;
  // Energy per coefficient position, 64-bit: a 1080-line picture's sums pass 2^32.
  uint64_t energy[64] = {};
  int16_t coef[64];
  for (int y = 0; y + 8 <= p.height[0]; y += 8)
    for (int x = 0; x + 8 <= p.width[0]; x += 8) {
      dct8x8_forward(p.origin[0] + ptrdiff_t(y) * p.stride[0] + x, p.stride[0], coef);
      for (int i = 0; i < 64; ++i) energy[i] += uint64_t(int64_t(coef[i]) * coef[i]);
    }
  // The 8x8 zig-zag scan (H.264 8.5.6, frames): diagonals from the top-left, alternating in
  // direction. Coefficient (u horizontal, v vertical) sits at 8u + v.
  uint64_t low[7], high[54];
  int pos = 0, nl = 0, nh = 0;
  for (int d = 0; d < 15; ++d) {
    const int first = std::max(0, d - 7), last = std::min(d, 7);
    for (int i = 0; i <= last - first; ++i) {
      const int u = (d & 1) ? last - i : first + i;  // odd diagonals run from the top row down
      const int v = d - u;
      if (pos >= 10)
        high[nh++] = energy[8 * u + v];
      else if (pos >= 3)
        low[nl++] = energy[8 * u + v];
      ++pos;
    }
  }
  std::sort(low, low + nl);
  std::sort(high, high + nh);
  const uint64_t level = (high[nh / 2] * 400 + 1) / (low[nl / 2] + 1);
  e->grain = int(std::min<uint64_t>(level, 100));
}

void picture_analyse(avc_picture_encoder* pe, int qp) {
  const avc_engine_settings* s = pe->s;
  avc_picture_entry* e = pe->entry;
  if (analysed(pe, e)) return;
  // The measures do not depend on the QP: one analysis per picture, however often it is re-coded.
  if (masking_on(s) && pe->aq) aq_picture(pe->aq, e, qp, s->aq_strength, pe->parity);
  grain_level_8bit(e, s->FGOStrength != 0);
}

int picture_fill_qps(avc_picture_encoder* pe, int qp) {
  const avc_engine_settings* s = pe->s;
  avc_picture_entry* e = pe->entry;
  const int base = std::clamp(qp, 0, 51);
  const bool masking = masking_on(s) && pe->aq;
  picture_analyse(pe, base);
  int average = base;
  if (masking)
    average =
        aq_assign_qps(e->type, pe->aq, pe->aq->mb_count, base, pe->aq->normaliser, pe->aq->max_strength);
  for (auto& sp : pe->slices) {
    avc_slice_context* sl = sp.get();
    if (masking) {
      for (int i = 0; i < sl->mb_count; ++i)
        sl->qp[size_t(i)] = uint8_t(pe->aq->qp[size_t(sl->first_mb + i)]);
      // Neighbouring macroblocks differ in QP: the deblocking runs as a pass after the rows.
      sl->uniform_qp = 0;
      sl->post_deblock = pe->inline_deblock;
    } else {
      std::fill(sl->qp.begin(), sl->qp.end(), uint8_t(base));
      sl->uniform_qp = 1;
      sl->post_deblock = 0;
    }
  }
  pe->aq_average_qp = average;
  return average;
}

}  // namespace avc
