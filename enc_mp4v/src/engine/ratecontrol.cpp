// Rate control: constant quantiser, constant quality, and for constant and variable bit rate a
// bits model per picture type with a video buffer model; the second pass plans its quantisers
// from the first pass's statistics.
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
// Quantiser of a type relative to the P quantiser in the second pass.
constexpr double kTypeScale[3] = {1.0, 1.0, 1.25};
// Bits x QP of a P picture against an I picture, of a B picture against a P picture: the priors
// until a picture of the type is coded.
constexpr double kPFromI = 0.15, kBFromP = 0.35;
// The I quantiser over the P quantiser: every picture of the group predicts from the I picture.
constexpr double kIRatio = 0.8;

// Bits of a first-pass picture at another quantiser: the texture scales with 1 / QP, the headers
// stay.
double bits_at(const m4_stats_record& r, double q) {
  const double b = r.v[6] > 0 ? r.v[6] : r.v[4];
  const double header = std::min(b, 32.0 + r.v[10] + 12.0 * (r.v[8] + r.v[9]));
  const double q1 = std::max(r.v[1], 2);
  return header + (b - header) * q1 / q;
}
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
  }
  return {};
}

m4_rate_control::m4_rate_control(const m4_rc_params& p) : p_(p) {
  const double fps = std::max(p_.frame_rate, 0.01);
  per_picture_ = p_.bit_rate / fps;
  const double in_rate = p_.mode == 1 ? std::max(p_.max_bit_rate, p_.bit_rate) : p_.bit_rate;
  fill_ = in_rate / fps;
  fullness_ = p_.vbv_size > 0 ? std::floor(p_.vbv_size / 16384.0) * 10880 : 0;
  if (p_.vbv_size > 0 && fullness_ < fill_) fullness_ = std::min<double>(fill_, p_.vbv_size);
  if (second_pass()) {
    // Quantisers that make the first pass's pictures meet the budget at one quality: a common
    // P quantiser Q, the other types scaled from it.
    const auto& r = p_.pass1;
    const double budget = per_picture_ * static_cast<double>(r.size());
    auto total_at = [&](double Q) {
      double sum = 0;
      for (const auto& e : r)
        sum += bits_at(
            e, std::clamp(Q * kTypeScale[std::clamp(e.v[0], 0, 2)], double(p_.min_qp), double(p_.max_qp)));
      return sum;
    };
    double lo = 1.0, hi = 64.0;
    for (int i = 0; i < 60; ++i) {
      const double mid = std::sqrt(lo * hi);
      if (total_at(mid) > budget)
        lo = mid;
      else
        hi = mid;
    }
    double cum = 0;
    for (const auto& e : r) {
      const double q =
          std::clamp(hi * kTypeScale[std::clamp(e.v[0], 0, 2)], double(p_.min_qp), double(p_.max_qp));
      plan_qp_.push_back(q);
      cum += bits_at(e, q);
      plan_bits_.push_back(cum);
    }
    planned_total_ = cum;
  }
}

// The budget of a group of pictures (the long-run deviation from the rate absorbed over about one
// second at constant bit rate, two at variable bit rate) and its share of picture types.
double m4_rate_control::group_budget(int number, double* nP, double* nB) const {
  const double G = std::max(p_.gop_length, 1);
  *nB = p_.b_count > 0 ? (G - 1) * p_.b_count / (p_.b_count + 1.0) : 0;
  *nP = G - 1 - *nB;
  const double deviation = total_bits_ - number * per_picture_;
  const double tau = p_.mode == 0 ? 1.0 : 2.0;
  return per_picture_ * G * std::clamp(1.0 - deviation / (tau * p_.bit_rate), 0.25, 3.0);
}

// The B quantiser over the P quantiser. The better the references predict the pictures (the
// lower their inter over intra cost in the analysis), the more of the references' quality
// carries on to the pictures after them and the less a B picture's own texture is worth: about
// 1.45 where the inter cost is a quarter of the intra cost, up to 2.4 for a still picture panned
// (about a twelfth).
double m4_rate_control::b_ratio() const {
  const double r = std::clamp(inter_share_, 0.01, 1.0);
  return std::clamp(1.0 + 0.45 * (std::log2(1.0 / r) - 1.0), 1.1, 2.4);
}

// Complexity relative to the recent pictures of the type: variable bit rate lets it raise or
// lower the bits of a picture, constant bit rate only a little.
double m4_rate_control::complexity_scale(int type, double complexity) const {
  if (avg_complexity_[type] <= 0) return 1.0;
  const double r = std::sqrt(complexity / avg_complexity_[type]);
  return p_.mode == 1 ? std::clamp(r, 0.5, 2.0) : std::clamp(r, 0.8, 1.25);
}

int m4_rate_control::model_qp(int type, int number, double complexity) {
  const int lo_q = p_.h263_mode ? 3 : 2;
  if (second_pass() && number < static_cast<int>(plan_qp_.size())) {
    const double before = number > 0 ? plan_bits_[static_cast<size_t>(number) - 1] : 0;
    const double remaining = std::max(planned_total_ - before, 0.0);
    const double D = std::max(remaining, 0.5 * p_.bit_rate);
    const double factor = std::clamp(1.0 + (total_bits_ - before) / D, 0.5, 2.0);
    const double q = std::clamp(plan_qp_[static_cast<size_t>(number)] * factor, double(p_.min_qp), 31.0);
    last_qp_[type] = q;
    return round_qp(q, lo_q);
  }
  double nP, nB;
  const double budget = group_budget(number, &nP, &nB);
  double q;
  if (k_n_[0] + k_n_[1] + k_n_[2] == 0) {
    // First picture: the quantiser from the bits per macroblock.
    const double share = type == 0 ? 4.0 : 1.0;
    last_target_ = budget * share / (share + nP + 0.6 * nB);
    const double b = last_target_ / std::max(p_.mb_count, 1);
    static const int start[7] = {20, 16, 10, 8, 6, 4, 2};
    double t = 6.1728 * (type == 0 ? 4 : 1);
    int n = 0;
    while (t < b && n < 6) t *= 2, ++n;
    q = start[n];
  } else {
    // One P quantiser Q for the group, the I and B quantisers in fixed ratios to it (references
    // are worth more than the B pictures nobody predicts from): bits of a type = k / (ratio x Q),
    // k = bits x QP of the recent pictures of the type (priors from the other types until one
    // is coded).
    const double kP = k_n_[1] ? k_[1] : k_n_[0] ? kPFromI * k_[0] : k_[2] / kBFromP;
    const double kI = k_n_[0] ? k_[0] : kP / kPFromI;
    const double kB = k_n_[2] ? k_[2] : kBFromP * kP;
    const double k[3] = {kI, kP, kB};
    const double ratio[3] = {kIRatio, 1.0, b_ratio()};
    double Q = (kI / ratio[0] + nP * kP + nB * kB / ratio[2]) / std::max(budget, 1.0);
    if (base_q_ > 0) Q = std::clamp(Q, base_q_ / 2, base_q_ * 2);
    base_q_ = Q;
    // Variable bit rate gives a complex picture scale times the bits (the same quantiser);
    // constant bit rate keeps the bits and raises the quantiser.
    scale_ = complexity_scale(type, complexity);
    q = ratio[type] * Q * (p_.mode == 1 ? 1.0 : scale_);
    // The decoder's buffer holds the picture.
    if (p_.vbv_size > 0) q = std::max(q, k[type] * scale_ / std::max(0.85 * fullness_, 1.0));
    last_target_ = k[type] * scale_ / std::max(q, 1.0);
  }
  if (p_.mode == 1) q = std::clamp(q, double(p_.min_qp), double(p_.max_qp));
  q = std::clamp(q, double(lo_q), 31.0);
  last_qp_[type] = q;
  return round_qp(q, lo_q);
}

// Rounds a real quantiser, carrying the rounding error to the next picture so that the mean
// quantiser is the real one.
int m4_rate_control::round_qp(double q, int lo_q) {
  const int r = std::clamp(static_cast<int>(std::floor(q + carry_ + 0.5)), lo_q, 31);
  carry_ = std::clamp(carry_ + q - r, -0.5, 0.5);
  return r;
}

int m4_rate_control::choose_qp(int type, int number, int complexity, int intra_complexity, int mean_activity,
                               int prev_qp, int prev_bits, int* lower, int* upper) {
  const int lo_q = p_.h263_mode ? 3 : 2;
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
  complexity_ = std::max(complexity, 1);
  if (prev_qp < 0 && type != 0 && intra_complexity > 1) {
    const double r = static_cast<double>(complexity_) / intra_complexity;
    inter_share_ = inter_share_ < 0 ? r : 0.8 * inter_share_ + 0.2 * r;
  }
  if (prev_qp < 0) {
    model_qp_ = model_qp(type, number, complexity_);
    if (second_pass()) last_target_ = 0;
  }
  if (p_.vbv_size > 0) {
    upper_ = std::max(0.0, 0.96 * fullness_);
    lower_ = p_.constant_rate ? std::max(0.0, fullness_ + fill_ - p_.vbv_size) : 0.0;
    if (p_.filler && gop_pictures_ == p_.gop_length - 1)
      lower_ = std::max(lower_, std::min(upper_, p_.filler_rate - gop_bits_));
    lower_ = std::min(lower_, upper_);
  } else {
    upper_ = kUnbounded;
    lower_ = 0;
  }
  // Until the model knows the picture type, an attempt far from its target is coded again (twice
  // at most; B pictures follow their references' quantiser and are not coded again for it).
  band_retries_ = prev_qp < 0 ? 0 : band_retries_ + 1;
  band_lo_ = 0, band_hi_ = kUnbounded;
  if (type != 2 && k_n_[type] < 1 && last_target_ > 0 && band_retries_ < 2)
    band_lo_ = last_target_ / 2.5, band_hi_ = last_target_ * 2.5;
  *lower = static_cast<int>(std::max(lower_, band_lo_));
  *upper = static_cast<int>(std::min({upper_, band_hi_, double(kUnbounded)}));
  int q;
  if (prev_qp < 0) {
    q = model_qp_;
  } else if (prev_bits > std::min(upper_, band_hi_)) {
    // Over: a coarser quantiser in proportion; over the buffer past 31, a skipped P picture.
    const double limit = std::min(upper_, band_hi_ > last_target_ ? last_target_ : band_hi_);
    q = std::max(prev_qp + 1, static_cast<int>(std::ceil(prev_qp * prev_bits / std::max(limit, 1.0))));
    if (q > 31) {
      if (type == 1 && prev_qp >= 31 && prev_bits > upper_) return 200;
      q = 31;
    }
  } else if (prev_bits < band_lo_ && prev_qp > lo_q) {
    // Under: a finer quantiser, by a third at most (the bits of detailed pictures grow much
    // faster than 1 / QP towards the finest quantisers).
    q = std::max(
        {lo_q, static_cast<int>(prev_qp * prev_bits / std::max(last_target_, 1.0)), (2 * prev_qp + 2) / 3});
    if (q == prev_qp) q = prev_qp - 1;
  } else {
    q = prev_qp;
  }
  if (p_.mode == 1 && !second_pass()) q = std::clamp(q, p_.min_qp, p_.max_qp);
  return std::clamp(q, lo_q, 31);
}

int m4_rate_control::stuffing_bits(int bits) const {
  if (p_.mode != 0 && p_.mode != 1) return 0;
  if (bits > std::min(upper_, band_hi_)) return static_cast<int>(std::min(upper_, band_hi_)) - bits;
  if (bits < band_lo_) return -1;
  if (bits < lower_) return static_cast<int>(std::ceil(lower_)) - bits;
  return 0;
}

int m4_rate_control::fill_bits(int bits) const {
  if (p_.mode != 0 && p_.mode != 1) return 0;
  return bits < lower_ ? static_cast<int>(std::ceil(lower_)) - bits : 0;
}

void m4_rate_control::retry_feedback(int type, int bits, int qp) {
  if (p_.mode != 0 && p_.mode != 1) return;
  const double k = static_cast<double>(bits) * qp / scale_;
  k_[type] = k_n_[type] ? 0.5 * (k_[type] + k) : k;
}

m4_stats_record m4_rate_control::picture_done(const m4_rc_picture_stats& s) {
  if (getenv("M4V_RC_DEBUG"))
    fprintf(stderr, "rc: #%d t%d qp %d bits %d target %.0f X %.0f full %.0f k %.3f\n", pictures_, s.type,
            s.qp, s.bits, last_target_, complexity_, fullness_, k_[std::clamp(s.type, 0, 2)]);
  m4_stats_record r{};
  r.v[0] = s.type;
  r.v[1] = s.qp;
  r.v[2] = pictures_;
  r.v[3] = 1;
  r.v[4] = s.bits;
  r.v[5] = s.header_bits;
  r.v[6] = s.bits_no_stuffing;
  r.v[7] = s.forced;
  r.v[8] = s.intra;
  r.v[9] = s.coded;
  r.v[10] = s.skipped;
  ++pictures_;
  if (gop_pictures_ < p_.gop_length - 1) {
    ++gop_pictures_;
    gop_bits_ += s.bits;
  } else {
    gop_pictures_ = 0;
    gop_bits_ = 0;
  }
  if (p_.mode != 0 && p_.mode != 1) return r;
  total_bits_ += s.bits;
  if (p_.vbv_size > 0) {
    fullness_ = fullness_ - s.bits + fill_;
    fullness_ = std::min<double>(std::max(fullness_, 0.0), p_.vbv_size);
  }
  const int t = std::clamp(s.type, 0, 2);
  if (s.skipped < p_.mb_count && s.qp > 0) {
    const double k = static_cast<double>(s.bits_no_stuffing) * s.qp / scale_;
    k_[t] = k_n_[t] ? 0.5 * k_[t] + 0.5 * k : k;
    k_n_[t] = std::min(k_n_[t] + 1, 100);
    avg_complexity_[t] = avg_complexity_[t] > 0 ? 0.8 * avg_complexity_[t] + 0.2 * complexity_ : complexity_;
  }
  scale_ = 1.0;
  return r;
}
