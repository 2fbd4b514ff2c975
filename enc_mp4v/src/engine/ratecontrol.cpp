// Rate control: constant quantiser, constant quality, and for constant and variable bit rate a
// bits-versus-quantiser model per picture type with a complexity model and a video buffer
// model; the second pass plans its quantisers from the first pass's statistics.
#include "ratecontrol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const int m4_quality_table[16][6] = {
    {25, 31, 25, 31, 25, 31}, {24, 30, 24, 30, 24, 30}, {23, 28, 23, 28, 23, 28}, {23, 27, 23, 27, 23, 27},
    {23, 25, 23, 25, 23, 25}, {20, 23, 20, 23, 20, 23}, {18, 23, 18, 23, 18, 23}, {15, 21, 15, 21, 15, 21},
    {12, 18, 12, 18, 12, 18}, {8, 15, 8, 15, 8, 15},    {5, 12, 5, 12, 5, 12},    {5, 8, 5, 8, 5, 8},
    {4, 7, 4, 7, 4, 7},       {3, 5, 3, 5, 3, 5},       {2, 7, 2, 7, 2, 7},       {2, 4, 2, 4, 2, 5},
};

namespace {
constexpr uint32_t kMagic = 0x5356344D;  // "M4VS"
constexpr int kRecordSize = 44;
constexpr int kUnbounded = 268435455;
// A B-VOP's quantiser from the P-VOP's: coarser, as nothing predicts from it, but the same at the
// finest quantisers, where the rate would otherwise stop short of high targets.
double b_from_p(double qp) { return std::max(qp, 1.4 * qp - 0.5); }
// An I-VOP's quantiser over the P-VOPs' at variable bit rate.
constexpr double kIFromP = 0.85;
// Seconds over which the rate control weighs the coded pictures (one pass: bit targets against
// bits x QP; second pass: coded against predicted bits): long enough to average a group of
// B-VOPs and their references, short enough to follow the content.
constexpr double kRatioMemory = 0.75;
// Seconds before the end of the second pass from which the deviation from the budget is made up
// only in part.
constexpr double kDriftHorizon = 0.4;

int to_int(double v) { return static_cast<int>(std::clamp(v, -2.0e9, 2.0e9)); }
}  // namespace

std::vector<uint8_t> m4_stats_header() {
  std::vector<uint8_t> h(8);
  const uint32_t magic = kMagic;
  const uint16_t version = 1, size = kRecordSize;
  std::memcpy(h.data(), &magic, 4);
  std::memcpy(h.data() + 4, &version, 2);
  std::memcpy(h.data() + 6, &size, 2);
  return h;
}

std::string m4_stats_parse(const std::vector<uint8_t>& bytes, int mb_count,
                           std::vector<m4_stats_record>* out) {
  out->clear();
  if (bytes.size() < 8) return "it is shorter than its header";
  uint32_t magic;
  uint16_t version, size;
  std::memcpy(&magic, bytes.data(), 4);
  std::memcpy(&version, bytes.data() + 4, 2);
  std::memcpy(&size, bytes.data() + 6, 2);
  if (magic != kMagic || version != 1 || size != kRecordSize) return "it is not an MPEG-4 statistics file";
  if (bytes.size() < 8 + kRecordSize) return "it holds no picture";
  if ((bytes.size() - 8) % kRecordSize) return "it is truncated";
  const size_t n = (bytes.size() - 8) / kRecordSize;
  out->resize(n);
  for (size_t i = 0; i < n; ++i) std::memcpy((*out)[i].v, bytes.data() + 8 + i * kRecordSize, kRecordSize);
  for (size_t i = 0; i < n; ++i) {
    const auto& r = (*out)[i];
    if (r.v[0] < 0 || r.v[0] > 2 || r.v[2] != static_cast<int>(i) || r.v[4] < 0 ||
        r.v[8] + r.v[9] + r.v[10] != mb_count) {
      out->clear();
      return "it was written for another picture size or is damaged";
    }
    if (r.v[1] < 1 || r.v[1] > 31 || r.v[3] < 1 || r.v[6] < 0 || r.v[6] > r.v[4] || r.v[5] < 0 ||
        r.v[5] > r.v[4] || r.v[8] < 0 || r.v[9] < 0 || r.v[10] < 0) {
      out->clear();
      return "record " + std::to_string(i) + " is damaged";
    }
  }
  return {};
}

void m4_vbv_model::init(int r, int avg, int sz, double fps, int cr) {
  *this = m4_vbv_model{};
  enabled = 1;
  rate = std::max(r, 1);
  average = avg;
  size = sz;
  frame_rate = fps;
  per_period = rate / fps;
  constant_rate = cr;
  fullness = std::floor(sz / 16384.0) * 10880;
  td = tc = fullness / rate;
}

void m4_vbv_model::update(int bits, int periods) {
  stuffing = underflow = 0;
  tb = ta + static_cast<double>(bits) / rate;
  tc += periods / frame_rate;
  ta = constant_rate ? tb : std::max(tb, tc - td);
  fullness -= bits;
  if (enabled) {
    if (fullness < 0) {
      underflow = to_int(0.5 - fullness);
    } else if (constant_rate && fullness + periods * per_period > size) {
      int s = to_int(fullness + periods * per_period - size + 0.5);
      s = (s + 7) / 8 * 8;
      stuffing = std::max(s, 80);
    }
  }
  fullness = constant_rate ? fullness + periods * per_period : rate * (tc - ta);
}

m4_rate_control::m4_rate_control(const m4_rc_params& p) : p_(p), pass_(p.pass) {
  if (p_.mode == 2 || p_.mode == 3) return;
  const double fps = std::max(p_.frame_rate, 0.01);
  // Variable bit rate fills the buffer at the peak rate (never below the mean one).
  const int in_rate = p_.mode == 1 ? std::max(p_.max_bit_rate, p_.bit_rate) : p_.bit_rate;
  vbv_.init(in_rate, p_.bit_rate, std::max(p_.vbv_size, 0), fps, p_.constant_rate);
  setup();
  if (pass_ >= 2 && !p_.pass1.empty()) twopass_init();
}

void m4_rate_control::setup() {
  const double fps = vbv_.frame_rate;
  A_ = p_.bit_rate / fps;
  C_ = std::max(vbv_.rate / fps, vbv_.size / fps + vbv_.rate / fps);
  const double f[2][3] = {{2.5, 1.25, 0.6}, {2.0, 1.0, 0.5}};
  for (int t = 0; t < 3; ++t) F_[t] = f[p_.constant_rate ? 1 : 0][t] * C_;
  Z_ = 3;
  G_ = A_;
  I0_ = static_cast<int>(std::floor(vbv_.size / 16384.0) * 10880);
  initial_qp();
  if (pass_ < 2) {
    sum_k_ = sum_target_ = 0;
    Q_ = 1;
    floor_unspent_ = 0;
    avg_complexity_ = 0;
    complexity_n_ = 0;
  }
  total_bits_ = 0;
}

// The starting quantiser from the bits per macroblock.
void m4_rate_control::initial_qp() {
  const double b = A_ / std::max(p_.mb_count, 1);
  static const int start[7] = {20, 16, 10, 8, 6, 4, 2};
  double t = 6.1728;
  int n = 0;
  while (t < b && n < 6) {
    t *= 2;
    ++n;
  }
  for (int i = 0; i < 3; ++i) {
    cur_qp_[i] = start[n];
    min_qpt_[i] = 2;
    max_qpt_[i] = 31;
    k_[i] = 1;
    k_n_[i] = 1;
  }
  last_qp_ = start[n];
}

double m4_rate_control::clamp_type(int type, double q) const {
  const int t = std::clamp(type, 0, 2);
  double lo = min_qpt_[t], hi = max_qpt_[t];
  if (p_.mode == 1) lo = std::max(lo, double(p_.min_qp)), hi = std::min(hi, double(p_.max_qp));
  return std::clamp(q, lo, std::max(lo, hi));
}

// Bits of a first-pass picture at another quantiser: the texture scales with 1 / QP, the headers
// stay.
double m4_rate_control::plan_bits_at(size_t i, double q) const {
  const pass1_entry& e = plan_[i];
  return e.header + e.texture / std::max(q, 1.0);
}

// Pictures with many intra macroblocks are planned finer, by a fifth of their intra share, less
// the mean share of the pictures that follow up to the next intra-heavy one (they predict from
// it and need less).
double m4_rate_control::twopass_correction(size_t i) const {
  const auto share = [&](size_t j) {
    const auto& v = plan_[j].r.v;
    const int mbs = std::max(plan_[0].r.v[8] + plan_[0].r.v[9] + plan_[0].r.v[10], 1);
    return 0.2 * v[8] / mbs;
  };
  double c = 1 + share(i);
  const size_t n = std::min<size_t>(15, plan_.size() - i - 1);
  for (size_t j = i + 1; j <= i + n; ++j) {
    const double s = share(j);
    if (s > 0.1) break;
    c -= s / static_cast<double>(n);
  }
  return std::max(c, 0.5);
}

// The plan: every picture starts at its first-pass quantiser over its correction; one scale for
// all (each quantiser within 6 steps of its start) brings the planned bits to the budget; then
// the buffer walk.
void m4_rate_control::twopass_init() {
  const auto& r = p_.pass1;
  plan_.resize(r.size());
  double periods = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    pass1_entry& e = plan_[i];
    e.r = r[i];
    const auto& v = e.r.v;
    // Bits without the macroblock stuffing (a constant-rate first pass stuffs to fill its buffer).
    const double b = v[6] > 0 ? v[6] : v[4];
    const bool skipped = v[10] == p_.mb_count && v[5] > 0;
    // Macroblock headers and vectors stay with the quantiser; at most half the bits of a coded
    // picture are taken as such (a large picture at a low rate is mostly headers and vectors,
    // yet a coarser quantiser still saves bits).
    e.header = skipped ? b : std::min(0.5 * b, 32.0 + v[10] + 12.0 * (v[8] + v[9]));
    e.texture = (b - e.header) * std::max(v[1], 2);
    periods += v[3];
  }
  for (size_t i = 0; i < plan_.size(); ++i)
    plan_[i].correction = plan_[i].r.v[0] == 2 ? 1.0 : twopass_correction(i);
  const bool buffer_limit = p_.max_bit_rate > 0.01 && p_.vbv_size > 0.01;
  plan_budget_ = periods * A_;
  if (buffer_limit)
    plan_budget_ = std::min(plan_budget_, periods * vbv_.per_period + vbv_.fullness - vbv_.weight);
  std::vector<double> start(plan_.size());
  for (size_t i = 0; i < plan_.size(); ++i)
    start[i] = clamp_type(plan_[i].r.v[0], std::max(plan_[i].r.v[1], 2) / plan_[i].correction);
  auto apply = [&](double scale) {
    double total = 0;
    for (size_t i = 0; i < plan_.size(); ++i) {
      const double q = std::clamp(start[i] * scale, start[i] - 6, start[i] + 6);
      plan_[i].qp = clamp_type(plan_[i].r.v[0], q);
      total += plan_bits_at(i, plan_[i].qp);
    }
    return total;
  };
  // The scale walks by 1.15, by its square root after each change of direction.
  double scale = 1, step = 1.15;
  int last_dir = 0;
  for (int it = 0; it < 31; ++it) {
    const double total = apply(scale);
    if (std::fabs(total / std::max(plan_budget_, 1.0) - 1) < 0.001) break;
    const int dir = total > plan_budget_ ? 1 : -1;
    if (last_dir && dir != last_dir) step = std::sqrt(step);
    last_dir = dir;
    scale = dir > 0 ? scale * step : scale / step;
  }
  apply(scale);
  if (buffer_limit) twopass_allocate();
  double cum = 0;
  for (size_t i = 0; i < plan_.size(); ++i) {
    plan_[i].cum = cum;
    cum += plan_bits_at(i, plan_[i].qp);
    rem_h_ += plan_[i].header;
    rem_t_ += plan_[i].texture / plan_[i].qp;
  }
}

// The buffer walk: where the buffer would run empty the pictures since the last repair give up
// bits in proportion (never below their bits at QP 31); at constant rate a full buffer's excess
// goes to the picture. A plan left well under the budget is raised and walked once more. Each
// picture's quantiser then follows from its planned bits.
void m4_rate_control::twopass_allocate() {
  const size_t n = plan_.size();
  std::vector<double> bits(n);
  for (size_t i = 0; i < n; ++i) bits[i] = plan_bits_at(i, plan_[i].qp);
  const double B = vbv_.size, per = vbv_.per_period;
  auto walk = [&]() {
    double F = vbv_.fullness, F_from = F;
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      if (F < bits[i]) {
        double sum = 0;
        for (size_t j = from; j <= i; ++j) sum += bits[j];
        const double scale = 0.95 * std::max(sum - (bits[i] - F), 0.0) / std::max(sum, 1.0);
        for (size_t j = from; j <= i; ++j) bits[j] = std::max(bits[j] * scale, plan_bits_at(j, 31));
        F = F_from;
        for (size_t j = from; j < i; ++j) F = std::min(F - bits[j] + plan_[j].r.v[3] * per, B);
        from = i + 1;
      }
      F += plan_[i].r.v[3] * per - bits[i];
      if (F > B) {
        if (p_.constant_rate) bits[i] += F - B;
        F = B;
      }
      if (from == i + 1) F_from = F;
    }
  };
  walk();
  double total = 0;
  for (double b : bits) total += b;
  const double ratio = plan_budget_ / std::max(total, 1.0);
  if (ratio > 1.05) {
    for (double& b : bits) b *= std::min(ratio, 1.2);
    walk();
  }
  // A picture without texture bits keeps its scaled quantiser: its bits do not tell another.
  for (size_t i = 0; i < n; ++i) {
    const double tex = bits[i] - plan_[i].header;
    if (plan_[i].texture > 0)
      plan_[i].qp = clamp_type(plan_[i].r.v[0], tex > 0 ? plan_[i].texture / tex : 31.0);
  }
}

// In flight: the pictures left at their planned quantisers x s spend the bits left, with the
// recent ratio of coded to predicted bits; the plan's quantisers keep their proportions. The
// last kDriftHorizon seconds make up only their share of the deviation (a last picture at a
// quarter of its quantiser costs far more than the model says), and s stays within 0.5..2.
double m4_rate_control::drift_corrected(size_t n) const {
  const double prior = 2 * A_;
  const double rho = (coded_sum_ + prior) / (predicted_sum_ + prior);
  const double planned = rho * (rem_h_ + rem_t_);
  const double left = static_cast<double>(plan_.size() - n);
  const double share = std::min(1.0, left / std::max(kDriftHorizon * vbv_.frame_rate, 1.0));
  const double den = (planned + (plan_budget_ - total_bits_ - planned) * share) / rho - rem_h_;
  const double s = den > 0 ? std::max(rem_t_, 0.0) / den : 2.0;
  return plan_[n].qp * std::clamp(s, 0.5, 2.0);
}

// Past the first pass's pictures or off its order: one pass from here.
void m4_rate_control::check_record(int type, int number) {
  if (pass_ < 2 || plan_.empty()) return;
  const bool past = number >= static_cast<int>(plan_.size());
  if (!past && type != plan_[static_cast<size_t>(number)].r.v[0]) {
    mismatch_at_ = number;
    mismatch_type_ = type;
    mismatch_record_ = plan_[static_cast<size_t>(number)].r.v[0];
  }
  if (past || mismatch_at_ >= 0) {
    pass_ = 1;
    setup();
  }
}

std::string m4_rate_control::mismatch(bool at_end) const {
  static const char* const kType[3] = {"an I-VOP", "a P-VOP", "a B-VOP"};
  if (plan_.empty()) return {};
  if (mismatch_at_ >= 0)
    return "picture " + std::to_string(mismatch_at_) + " in coding order is " + kType[mismatch_type_] +
           ", its record " + kType[mismatch_record_];
  const size_t n = static_cast<size_t>(pictures_);
  if (n > plan_.size() || (at_end && n < plan_.size()))
    return "they hold " + std::to_string(plan_.size()) + " pictures, this pass " +
           (at_end ? "coded " : "has ") + std::to_string(n);
  return {};
}

double m4_rate_control::complexity_power() {
  const double xs = (complexity_n_ * avg_complexity_ + X_) / (complexity_n_ + 1);
  power_ = std::pow(std::max(xs, 10.0), 0.15);
  return power_ / Q_;
}

int m4_rate_control::last_qp() const { return std::clamp(static_cast<int>(last_qp_ + 0.5), 2, 31); }

int m4_rate_control::model_qp(int type, int number, int* forced) {
  record_ = m4_stats_record{};
  record_.v[0] = type;
  record_.v[2] = number;
  record_.v[3] = 1;
  check_record(type, number);
  double v;
  if (pass_ >= 2) {
    const auto n = static_cast<size_t>(number);
    v = clamp_type(type, drift_corrected(n));
    plan_[n].chosen = v;
    if (plan_[n].r.v[7]) *forced = 1;
  } else if (type == 2) {
    v = b_from_p(cur_qp_[1]);
  } else if (type == 0 && have_p_ && !p_.constant_rate && !p_.filler) {
    // An I-VOP at the P-VOPs' quantiser: the pictures after it predict from it, and its bits are
    // spread over its group.
    v = kIFromP * cur_qp_[1];
  } else {
    double w = complexity_power();
    double d, r;
    if (p_.filler) {
      d = gop_bits_ - A_ * gop_pictures_;
      r = 0.95 * p_.filler_rate;
    } else {
      d = total_bits_ + floor_unspent_ - number * A_ - spread_left_;
      r = 1.5 * vbv_.average;
      if (vbv_.size >= 1) r = std::min(r, static_cast<double>(vbv_.size));
    }
    double f = d / std::max(r, 1.0) + 1, h;
    if (f <= 0.25) {
      f = 0.25;
      h = 1.5;
    } else if (f >= 2) {
      f = 2;
      h = 3;
    } else {
      h = f > 1.1 ? 3 : 1.5;
    }
    w *= f;
    const double q = cur_qp_[type];
    const double low = f < 0.9 ? q / 1.5 : q / 1.2;
    v = w <= low ? low : std::min(h * q, w);
    // Towards the quantiser that spends the group's remaining bits evenly (a spent budget
    // moves it up).
    if (p_.filler && type == 1) v = G_ > 0 ? std::clamp(X_ * k_[1] / G_, v - 2, v + 2) : v + 2;
    const double pb = X_ * k_[type] / v;
    if (p_.constant_rate) {
      const double F = vbv_.fullness;
      if (2 * pb > F) v = F / 2 <= 0.1 ? v + 10 : std::min(v + 10, v * pb / (F / 2));
      if (lower_ > 1 && pb < lower_) v = std::min(v, std::max(v - 10, pb * v / lower_ - 0.5));
    }
  }
  v = std::clamp(v, min_qpt_[type], max_qpt_[type]);
  cur_qp_[type] = v;
  last_qp_ = v;
  return last_qp();
}

int m4_rate_control::choose_qp(int type, int number, int complexity, int intra_complexity, int mean_activity,
                               int prev_qp, int prev_bits, int* lower, int* upper) {
  const int lo_q = p_.h263_mode ? 3 : 2;
  type = std::clamp(type, 0, 2);
  if (p_.mode == 3 || p_.mode == 2) {
    *lower = 0;
    *upper = kUnbounded;
    int q = p_.qp[type];
    if (p_.mode == 2) {
      // Constant quality: the picture's mean macroblock activity within the quality row's range.
      const int* row = m4_quality_table[std::clamp(p_.quality_index, 0, 15)];
      const int lo = row[2 * type], hi = row[2 * type + 1];
      q = std::clamp(lo + mean_activity * (hi - lo) / 0x8000, lo, hi);
    }
    return std::clamp(q, lo_q, 31);
  }
  X_ = complexity;
  int forced = 0;
  int q;
  if (vbv_.size <= 0) {
    // No buffer: the model alone, every attempt accepted.
    lower_ = 0;
    upper_ = kUnbounded;
    q = model_qp(type, number, &forced);
  } else {
    const double B = vbv_.size, F = vbv_.fullness;
    const double u = (intra_complexity + 1.0) * k_[0] / std::min(2 * last_qp_, 31.0);
    double ub = 0.99 * B;
    const double lb = p_.mode == 1 ? 0 : std::min(vbv_.per_period + F - ub, ub);
    if (type == 0) {
      Z_ = 2 * F / B + 1;
      ub = std::min({ub, 0.9 * B, Z_ * F_[0]});
    } else if (type == 1) {
      Z_ = 2 * F / B + 1;
      ub = std::min({ub, F, 0.99 * (C_ + F) - u, 0.6 * B, Z_ * F_[1]});
      if (ub > C_) ub = std::min(ub, C_ + F / 3);
    } else {
      ub = std::min({ub, 0.99 * (F + C_) - u, 0.3 * B, Z_ * F_[2]});
    }
    ub = std::max(ub, lb);
    const int left = p_.gop_length - gop_pictures_;
    if (p_.filler) ub = std::min(ub, left * vbv_.per_period + F - (1.001 * I0_ + 80.0 * left - 80));
    const double prev_lb = lower_, prev_ub = upper_;
    lower_ = lb;
    upper_ = ub;
    if (prev_qp >= 2 && prev_qp <= 31 && prev_bits > prev_ub) {
      // Over the bound: a coarser quantiser in proportion, by 2 at least; a P picture past 31
      // is not coded.
      q = std::max(prev_qp + 2, to_int(prev_qp * static_cast<double>(prev_bits) / std::max(ub, 1.0)));
      if (type == 1 && q >= 32) {
        *lower = to_int(lower_);
        *upper = to_int(upper_);
        return 200;
      }
    } else {
      q = model_qp(type, number, &forced);
      if (p_.filler && gop_pictures_ >= p_.gop_length / 2) {
        // Second half of the group: the quantiser that leaves the buffer its start fullness.
        const double P = (X_ + 1) * k_[type] / q;
        const double S = vbv_.per_period - P + (left - 1) * (vbv_.per_period - G_);
        const double M = 1.01 * I0_;
        if (M > 0 && S < M - F) {
          const double d = std::floor(M - F - S);
          const double den = S + d * (left - 1) / std::max(left, 1);
          // A deficit beyond the remaining pictures' room takes the largest step.
          const double scale = den > 0 ? std::clamp((M - F) / den, 1.0, 3.0) : 3.0;
          q = std::clamp(static_cast<int>(q * scale + 0.5), 2, 31);
        }
      }
      if (!forced && type != 2 && prev_qp >= 2 && q == prev_qp && prev_bits < prev_lb) {
        // Under the bound at the model's quantiser: finer in proportion.
        if (q < 3) {
          if (p_.mode == 0) forced = 1;
        } else {
          q = std::max(2, static_cast<int>(
                              std::min(prev_qp - 2.0, prev_qp * prev_bits / std::max(prev_lb, 1.0) - 2.5)));
        }
      }
    }
  }
  *lower = to_int(lower_);
  *upper = to_int(std::min(upper_, double(kUnbounded)));
  if (forced) return 100;
  if (p_.mode == 1) q = std::clamp(q, p_.min_qp, p_.max_qp);
  return std::clamp(q, lo_q, 31);
}

int m4_rate_control::stuffing_bits(int bits) const {
  if (p_.mode != 0 && p_.mode != 1) return 0;
  int r = 0;
  if (bits < lower_)
    r = to_int(lower_) - bits;
  else if (bits > upper_)
    r = to_int(upper_) - bits;
  if (p_.filler && gop_pictures_ == p_.gop_length - 1) {
    // The group's last picture brings the group to its share of the filler rate.
    const double x = vbv_.per_period + vbv_.fullness - bits;
    if (I0_ < x)
      r = to_int(p_.filler_rate - gop_bits_ - bits);
    else if (I0_ > x)
      r = std::min(r, to_int(x - I0_));
  }
  return r;
}

void m4_rate_control::retry_feedback(int type, int bits, int qp) {
  if (p_.mode != 0 && p_.mode != 1) return;
  type = std::clamp(type, 0, 2);
  double sample = static_cast<double>(bits) * qp / (X_ + 1);
  if (overshoot_ && bits < lower_) {
    sample *= 1.5;
    overshoot_ = false;
  }
  const int n = k_n_[type];
  k_[type] = (sample + n * k_[type]) / (n + 1);
  if (bits > upper_) overshoot_ = true;
}

m4_stats_record m4_rate_control::picture_done(const m4_rc_picture_stats& s) {
  const int t = std::clamp(s.type, 0, 2);
  check_record(t, pictures_);
  m4_stats_record& r = record_;
  r.v[0] = t;
  r.v[2] = pictures_++;
  r.v[3] = 1;
  r.v[4] = s.bits;
  r.v[5] = s.header_bits;
  r.v[6] = s.bits_no_stuffing;
  r.v[7] = s.forced;
  r.v[8] = s.intra;
  r.v[9] = s.coded;
  r.v[10] = s.skipped;
  if (p_.mode == 2 || p_.mode == 3) {
    r.v[1] = s.qp;
    if (gop_pictures_ < p_.gop_length - 1)
      ++gop_pictures_;
    else
      gop_pictures_ = 0;
    return r;
  }
  r.v[1] = last_qp();
  overshoot_ = false;
  if (getenv("M4V_RC_DEBUG")) {
    const bool planned = pass_ >= 2 && static_cast<size_t>(r.v[2]) < plan_.size();
    fprintf(stderr,
            "rc: #%d t%d qp %d model %.2f bits %d X %.0f full %.0f k %.3f Q %.4g plan %.2f at %.0f of %.0f\n",
            r.v[2], t, s.qp, last_qp_, s.bits, X_, vbv_.fullness, k_[t], Q_, planned ? plan_[r.v[2]].qp : 0.0,
            planned ? plan_[r.v[2]].cum : 0.0, total_bits_);
  }
  vbv_.update(s.bits, r.v[3]);
  total_bits_ += s.bits;
  if (pass_ < 2) {
    // Each picture's bits x QP in P quantiser units against its share of the rate: an I-VOP
    // counts with its whole bits, a B-VOP's quantiser is b_from_p of the P one. Only the last
    // kRatioMemory seconds count, so that the ratio follows the content.
    const double weight[3] = {1.0, 1.0, b_from_p(cur_qp_[1]) / std::max(cur_qp_[1], 1.0)};
    const double keep = 1 - 1 / std::max(kRatioMemory * vbv_.frame_rate, 1.0);
    sum_target_ *= keep;
    sum_k_ *= keep;
    avg_complexity_ = (complexity_n_ * avg_complexity_ + X_) / (complexity_n_ + 1);
    complexity_n_ = std::min(complexity_n_ + 1, 2);
    // At variable bit rate the opening picture is taken as on target: alone against one
    // picture's target, an I-VOP of many pictures' bits sent the P-VOPs after it to QP 25-30 at
    // rates that carry QP 6, and the pictures after them predict from those. (Constant bit rate
    // has to win those bits back from the buffer soon.)
    const bool opening = complexity_n_ == 1 && !p_.constant_rate;
    const bool spread = !p_.constant_rate && !p_.filler;
    double target = r.v[3] * A_;
    if (spread && t == 0) {
      // Taken as on target; the bits beyond its share come off the targets of its group.
      spread_left_ = s.bits - target;
      const double n = std::clamp(p_.gop_length - 1.0, 1.0, 10 * vbv_.frame_rate);
      spread_step_ = spread_left_ / n;
      target = s.bits / weight[t];
    } else if (spread && spread_left_ != 0) {
      const double step = std::abs(spread_step_) < std::abs(spread_left_) ? spread_step_ : spread_left_;
      spread_left_ -= step;
      target -= step;
    }
    // A picture under its target at the finest quantiser allowed says nothing of how much finer
    // the quantiser could be: taken as on target, else the ratio winds up while the quantiser
    // cannot follow and holds it at the floor long after the pictures have grown.
    const int finest = std::max(p_.h263_mode ? 3 : 2, p_.mode == 1 ? p_.min_qp : 2);
    const bool at_floor = s.qp <= finest && s.bits / weight[t] < target;
    sum_target_ += opening || at_floor ? s.bits / weight[t] : target;
    // Nor are the bits it leaves unspent banked for later pictures: spent on harder pictures at
    // the end of the stream they would carry the rate past its target.
    if (at_floor) floor_unspent_ += std::max(0.0, r.v[3] * A_ - s.bits);
    if (t == 1) have_p_ = true;
    sum_k_ += last_qp_ * s.bits / (weight[t] * power_);
    Q_ = (sum_target_ + 1) / (sum_k_ + 1);
    if (t != 2) {
      const int n = k_n_[t];
      k_[t] = (std::min(s.bits * last_qp_ / (X_ + 1), 10.0) + n * k_[t]) / (n + 1);
      k_n_[t] = std::min(n + 1, 2);
    }
    if (p_.filler)
      G_ = std::floor((p_.filler_rate - gop_bits_ - s.bits) / std::max(p_.gop_length - gop_pictures_ - 1, 1));
  }
  if (pass_ >= 2 && static_cast<size_t>(r.v[2]) < plan_.size()) {
    const auto n = static_cast<size_t>(r.v[2]);
    const pass1_entry& e = plan_[n];
    const double keep = 1 - 1 / std::max(kRatioMemory * vbv_.frame_rate, 1.0);
    predicted_sum_ = keep * predicted_sum_ + e.header + e.texture / std::max(s.qp, 2);
    coded_sum_ = keep * coded_sum_ + s.bits;
    rem_h_ -= e.header;
    rem_t_ -= e.texture / e.qp;
  }
  total_bits_ += vbv_.stuffing;
  if (gop_pictures_ < p_.gop_length - 1) {
    ++gop_pictures_;
    gop_bits_ += s.bits;
  } else {
    gop_pictures_ = 0;
    gop_bits_ = 0;
  }
  return r;
}
