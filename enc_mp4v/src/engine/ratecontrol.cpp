// Rate control: constant quantiser, constant quality, and the bits model with its buffer model
// for constant and variable bit rate; the two-pass statistics file.
#include "ratecontrol.h"

#include <algorithm>
#include <cmath>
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
}  // namespace

bool m4_stats_file_read(const char* path, std::vector<m4_stats_record>* out) {
  out->clear();
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::rewind(f);
  bool ok = size >= 52 && (size - 8) % kRecordSize == 0;
  std::vector<uint8_t> data;
  if (ok) {
    data.resize(static_cast<size_t>(size));
    ok = std::fread(data.data(), 1, data.size(), f) == data.size();
  }
  std::fclose(f);
  if (!ok) return false;
  uint32_t magic;
  uint16_t version, rsize;
  std::memcpy(&magic, data.data(), 4);
  std::memcpy(&version, data.data() + 4, 2);
  std::memcpy(&rsize, data.data() + 6, 2);
  if (magic != kMagic || version != 1 || rsize != kRecordSize) return false;
  const size_t n = (data.size() - 8) / kRecordSize;
  out->resize(n);
  for (size_t i = 0; i < n; ++i) std::memcpy((*out)[i].v, data.data() + 8 + i * kRecordSize, kRecordSize);
  return true;
}

void m4_vbv_model::init(int r, int avg, int b, double fps, int constant_rate) {
  enabled = 1;
  rate = r;
  average = avg;
  size = b;
  frame_rate = fps;
  per_period = r / fps;
  weight = 0;
  constant = constant_rate;
  fullness = std::floor(b / 16384.0) * 10880;
  td = tc = r > 0 ? fullness / r : 0;
  ta = tb = 0;
  stuffing = underflow = 0;
}

void m4_vbv_model::update(int bits, int periods) {
  stuffing = underflow = 0;
  if (rate <= 0) return;
  tb = ta + static_cast<double>(bits) / rate;
  tc = tc + periods / frame_rate;
  ta = constant ? tb : std::max(tb, tc - td);
  fullness -= bits;
  if (enabled) {
    if (fullness < 0) {
      underflow = static_cast<int>(0.5 - fullness);
    } else if (constant && fullness + periods * per_period > size) {
      int s = static_cast<int>(fullness + periods * per_period - size + 0.5);
      s = (s + 7) / 8 * 8;
      stuffing = std::max(s, 80);
    }
  }
  fullness = constant ? fullness + periods * per_period : rate * (tc - ta);
}

m4_rate_control::m4_rate_control(const m4_rc_params& p) : p_(p) {
  if (p_.mode == 2) {
    for (int t = 0; t < 3; ++t) quality_qp_[t] = m4_quality_table[std::clamp(p_.quality_index, 0, 15)][2 * t];
  } else if (p_.mode != 3) {
    vbv_.init(p_.mode == 1 ? p_.max_bit_rate : p_.bit_rate, p_.bit_rate, p_.vbv_size, p_.frame_rate,
              p_.constant_rate);
    write_stats_ = p_.pass > 0;
    setup();
    if (p_.pass > 1) twopass_init();
  }
  if (p_.pass > 0 && !p_.stats_out.empty() && p_.mode != 2 && p_.mode != 3) write_stats_ = true;
}

m4_rate_control::~m4_rate_control() {
  if (stats_) std::fclose(stats_);
}

void m4_rate_control::setup() {
  A_ = p_.bit_rate / p_.frame_rate;
  const double R = vbv_.rate;
  C_ = std::max(R / p_.frame_rate, p_.vbv_size / p_.frame_rate + R / p_.frame_rate);
  if (p_.constant_rate) {
    F_[0] = 2 * C_;
    F_[1] = C_;
    F_[2] = 0.5 * C_;
  } else {
    F_[0] = 2.5 * C_;
    F_[1] = 1.25 * C_;
    F_[2] = 0.6 * C_;
  }
  Z_ = 3;
  G_ = A_;
  I0_ = static_cast<int>(std::floor(p_.vbv_size / 16384.0) * 10880);
  initial_qp();
  if (p_.pass < 2) {
    sum_k_ = sum_target_ = 0;
    Q_ = 1;
    avg_complexity_ = 0;
    complexity_n_ = 0;
  }
  total_bits_ = 0;
}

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

// Pass 2: planned quantisers from the first pass, scaled so that the planned total meets the
// budget.
void m4_rate_control::twopass_init() {
  std::vector<m4_stats_record> recs;
  if (!m4_stats_file_read(p_.stats_in.c_str(), &recs) || recs.empty()) return;
  plan_.clear();
  for (const auto& r : recs)
    plan_.push_back(
        {r, static_cast<double>(std::max(r.v[1], 2)), 1.0, static_cast<double>(r.v[1]) * r.v[4], 0});
  double periods = 0;
  for (const auto& e : plan_) periods += e.rec.v[3] > 0 ? e.rec.v[3] : 1;
  const double budget = periods * A_;
  // Predicted bits of an entry at a quantiser: complexity / qp (bits * qp is about constant).
  auto total_at = [&](double scale) {
    double sum = 0;
    for (const auto& e : plan_) {
      const double q = std::clamp(e.qp * scale, std::max(2.0, e.qp - 6), std::min(31.0, e.qp + 6));
      sum += e.complexity / q;
    }
    return sum;
  };
  double lo = 0.05, hi = 20;
  for (int i = 0; i < 60; ++i) {
    const double mid = std::sqrt(lo * hi);
    if (total_at(mid) > budget)
      lo = mid;
    else
      hi = mid;
  }
  double cumulative = 0;
  for (auto& e : plan_) {
    e.qp = std::clamp(e.qp * hi, std::max(2.0, e.qp - 6), std::min(31.0, e.qp + 6));
    cumulative += e.complexity / e.qp;
    e.cumulative = cumulative;
  }
}

int m4_rate_control::model_qp(int type, int number) {
  std::memset(record_, 0, sizeof record_);
  record_[0] = type;
  record_[2] = number;
  record_[3] = 1;
  if (p_.pass >= 2 && number >= static_cast<int>(plan_.size())) {
    p_.pass = 1;
    setup();
  }
  double v;
  if (p_.pass >= 2) {
    auto& e = plan_[static_cast<size_t>(number)];
    double D = 3.0 * vbv_.average;
    if (p_.vbv_size > 0) D = std::min(D, static_cast<double>(p_.vbv_size));
    const double before = number > 0 ? plan_[static_cast<size_t>(number) - 1].cumulative : 0;
    const double factor = std::clamp((total_bits_ - before) / std::max(D, 1.0) + 1, 0.5, 2.0);
    v = std::clamp(e.qp * factor, min_qpt_[type], max_qpt_[type]);
    e.qp = v;
  } else if (type == 2) {
    v = 1.2 * cur_qp_[1];
  } else {
    const double xs = (complexity_n_ * avg_complexity_ + X_) / (complexity_n_ + 1);
    double w = std::pow(std::max(xs, 10.0), 0.15) / Q_;
    power_ = std::pow(std::max(xs, 10.0), 0.15);
    double d, r;
    if (p_.filler) {
      d = gop_bits_ - A_ * gop_pictures_;
      r = 0.95 * p_.filler_rate;
    } else {
      d = total_bits_ - number * A_;
      r = 1.5 * vbv_.average;
      if (p_.vbv_size >= 1) r = std::min(r, static_cast<double>(p_.vbv_size));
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
    const double pb = (X_ + 1) * k_[type] / v;
    if (p_.constant_rate) {
      const double F = vbv_.fullness;
      if (2 * pb > F) v = F / 2 <= 0.1 ? v + 10 : std::min(v + 10, v * pb / (F / 2));
      if (lb_ > 1 && pb < lb_) v = std::min(v, std::max(v - 10, pb * v / lb_ - 0.5));
    }
  }
  v = std::clamp(v, min_qpt_[type], max_qpt_[type]);
  cur_qp_[type] = v;
  last_qp_ = v;
  return std::clamp(static_cast<int>(v + 0.5), 2, 31);
}

int m4_rate_control::choose_qp(int type, int number, int complexity, int intra_complexity, int prev_qp,
                               int prev_bits, const int* last_activity, int* lower, int* upper) {
  if (p_.mode == 3 || p_.mode == 2) {
    *lower = 0;
    *upper = kUnbounded;
    int q = p_.mode == 3 ? p_.qp[type] : quality_qp_[type];
    if (p_.mode == 2 && last_activity) {
      // Constant quality: the quantiser follows the activity of the picture's last macroblock
      // within the quality row's range (one quantiser per picture: no per-macroblock steps).
      const int* row = m4_quality_table[std::clamp(p_.quality_index, 0, 15)];
      const int lo = row[2 * type], hi = row[2 * type + 1];
      q = std::clamp(lo + *last_activity * (hi - lo) / 0x8000, lo, hi);
      quality_qp_[type] = q;
    }
    return std::clamp(q, p_.h263_mode ? 3 : 2, 31);
  }
  if (p_.vbv_size <= 0) {
    *lower = 0;
    *upper = kUnbounded;
    return std::clamp(static_cast<int>(last_qp_ + 0.5), 2, 31);
  }
  X_ = complexity;
  const double B = p_.vbv_size;
  const double F = vbv_.fullness;
  const double u = (intra_complexity + 1) * k_[0] / std::min(2 * last_qp_, 31.0);
  double ub = 0.99 * B;
  double lb = p_.mode == 1 ? 0 : std::min(vbv_.per_period + F - ub, ub);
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
  if (p_.filler) {
    const int n = p_.gop_length - gop_pictures_;
    ub = std::min(ub, n * vbv_.per_period + F - (1.001 * I0_ + 80.0 * n - 80));
  }
  const double prev_lb = lb_, prev_ub = ub_;
  lb_ = lb;
  ub_ = ub;
  int qp;
  if (prev_qp >= 2 && prev_qp <= 31 && prev_bits > prev_ub && prev_ub > 0) {
    qp =
        std::max(prev_qp + 2, static_cast<int>(prev_qp * static_cast<double>(prev_bits) / std::max(ub, 1.0)));
    if (type == 1 && qp >= 32) {
      *lower = static_cast<int>(lb_);
      *upper = static_cast<int>(ub_);
      return 200;
    }
  } else {
    qp = model_qp(type, number);
    if (type != 2 && prev_qp >= 2 && qp == prev_qp && prev_bits < prev_lb) {
      if (qp < 3) {
        if (p_.mode == 0) {
          *lower = static_cast<int>(lb_);
          *upper = static_cast<int>(ub_);
          return 100;
        }
      } else {
        qp = std::max(
            2, static_cast<int>(std::min(prev_qp - 2.0, prev_qp * prev_bits / std::max(prev_lb, 1.0) - 2.5)));
      }
    }
  }
  if (p_.mode == 1) qp = std::clamp(qp, p_.min_qp, p_.max_qp);
  qp = std::clamp(qp, p_.h263_mode ? 3 : 2, 31);
  *lower = static_cast<int>(lb_);
  *upper = static_cast<int>(ub_);
  return qp;
}

int m4_rate_control::stuffing_bits(int bits) const {
  if (p_.mode != 0 && p_.mode != 1) return 0;
  if (p_.vbv_size <= 0) return 0;
  if (bits < lb_) return static_cast<int>(lb_) - bits;
  if (bits > ub_) return static_cast<int>(ub_) - bits;
  return 0;
}

void m4_rate_control::retry_feedback(int type, int bits, int qp) {
  if (p_.mode != 0 && p_.mode != 1) return;
  double sample;
  if (overshoot_ && bits < lb_) {
    sample = 1.5 * bits * qp / (X_ + 1.0);
    overshoot_ = false;
  } else {
    sample = static_cast<double>(bits) * qp / (X_ + 1.0);
  }
  const int n = k_n_[type];
  k_[type] = (sample + n * k_[type]) / (n + 1);
  if (bits > ub_) overshoot_ = true;
}

int m4_rate_control::picture_done(const m4_rc_picture_stats& s) {
  if (p_.mode == 2 || p_.mode == 3) {
    if (gop_pictures_ < p_.gop_length - 1)
      ++gop_pictures_;
    else
      gop_pictures_ = 0;
    return 0;
  }
  record_[0] = s.type;
  record_[1] = static_cast<int>(last_qp_ + 0.5);
  record_[4] = s.bits;
  record_[5] = s.header_bits;
  record_[6] = s.bits_no_stuffing;
  record_[7] = s.forced;
  record_[8] = s.intra;
  record_[9] = s.coded;
  record_[10] = s.skipped;
  overshoot_ = false;
  if (write_stats_ && !p_.stats_out.empty()) {
    if (record_[2] == 0 && !stats_) {
      stats_ = std::fopen(p_.stats_out.c_str(), "wb");
      if (stats_) {
        const uint32_t magic = kMagic;
        const uint16_t version = 1, rsize = kRecordSize;
        std::fwrite(&magic, 4, 1, stats_);
        std::fwrite(&version, 2, 1, stats_);
        std::fwrite(&rsize, 2, 1, stats_);
      }
    }
    if (stats_) {
      std::fwrite(record_, 4, 11, stats_);
      std::fflush(stats_);
    }
  }
  vbv_.update(s.bits, record_[3]);
  total_bits_ += s.bits;
  if (p_.pass < 2) {
    static const double weight[3] = {3.0, 1.0, 1.38};
    avg_complexity_ = (complexity_n_ * avg_complexity_ + X_) / (complexity_n_ + 1);
    complexity_n_ = std::min(complexity_n_ + 1, 2);
    sum_target_ += record_[3] * A_;
    sum_k_ += last_qp_ * s.bits / (weight[s.type] * std::max(power_, 1e-9));
    Q_ = (sum_target_ + 1) / (sum_k_ + 1);
    if (s.type != 2) {
      const int n = k_n_[s.type];
      k_[s.type] = (std::min(s.bits * last_qp_ / (X_ + 1.0), 10.0) + n * k_[s.type]) / (n + 1);
      k_n_[s.type] = std::min(n + 1, 2);
    }
    if (p_.filler)
      G_ = static_cast<int>((p_.filler_rate - gop_bits_ - s.bits) /
                            std::max(p_.gop_length - gop_pictures_ - 1, 1));
  }
  total_bits_ += vbv_.stuffing;
  if (gop_pictures_ < p_.gop_length - 1) {
    ++gop_pictures_;
    gop_bits_ += s.bits;
  } else {
    gop_pictures_ = 0;
    gop_bits_ = 0;
  }
  return vbv_.stuffing / 8;
}
