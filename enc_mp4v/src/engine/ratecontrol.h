// Rate control: quantiser choice, bit bounds for the re-encode loop, stuffing, a bits model per
// picture type, the video buffer model, and the two-pass statistics ("M4VS", version 1, one
// 44-byte record per coded picture).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct m4_stats_record {
  // [0] type, [1] model QP, [2] number in coding order, [3] periods, [4] bits, [5] header bits of
  // a skipped picture, [6] bits without stuffing, [7] forced QP 2, [8] intra, [9] inter and
  // [10] skipped macroblocks.
  int32_t v[11];
};

// Statistics file bytes: the 8-byte header, then the records.
std::vector<uint8_t> m4_stats_header();
// Parses a whole statistics file; an empty string on success, else why it is refused.
std::string m4_stats_parse(const std::vector<uint8_t>& bytes, int mb_count,
                           std::vector<m4_stats_record>* out);

extern const int m4_quality_table[16][6];

struct m4_rc_params {
  int mode = 3, pass = 0;
  int qp[3] = {4, 4, 6};
  int min_qp = 2, max_qp = 31;
  int mb_count = 99;
  int constant_rate = 0;
  int bit_rate = 64000, max_bit_rate = 128000, vbv_size = 655360;
  int filler = 0, filler_rate = 128000;
  int gop_length = 30;
  int b_count = 0;
  double frame_rate = 25;
  int h263_mode = 0;
  int quality_index = 13;
  std::vector<m4_stats_record> pass1;  // the analysis pass's records (pass 2)
};

struct m4_rc_picture_stats {
  int type, qp, bits, header_bits, bits_no_stuffing, forced, intra, coded, skipped;
};

class m4_rate_control {
 public:
  explicit m4_rate_control(const m4_rc_params& p);
  // QP 2..31, 100 (QP 2, every macroblock intra) or 200 (code a skipped picture); the bit bounds
  // within which an attempt is accepted.
  int choose_qp(int type, int number, int complexity, int intra_complexity, int mean_activity, int prev_qp,
                int prev_bits, int* lower, int* upper);
  // Bits to add (positive), bits over the upper bound (negative) or 0.
  int stuffing_bits(int bits) const;
  // Stuffing that keeps the decoder's buffer from overflowing once the attempts are over (a
  // picture below the retry band whose quantiser could not go lower still gets it).
  int fill_bits(int bits) const;
  void retry_feedback(int type, int bits, int qp);
  // Updates the models; returns the record of the picture (written by the analysis pass).
  m4_stats_record picture_done(const m4_rc_picture_stats& s);
  const m4_rc_params& params() const { return p_; }
  bool second_pass() const { return p_.pass >= 2 && !p_.pass1.empty(); }

 private:
  double group_budget(int number, double* nP, double* nB) const;
  double b_ratio() const;
  double complexity_scale(int type, double complexity) const;
  int model_qp(int type, int number, double complexity);
  int round_qp(double q, int lo_q);

  m4_rc_params p_;
  // Buffer: fullness in bits of the decoder's buffer before the next picture is removed.
  double fullness_ = 0, per_picture_ = 0, fill_ = 0;
  // Bits model: bits = k[t] x complexity / qp.
  double k_[3] = {0, 0, 0};
  int k_n_[3] = {0, 0, 0};
  double last_qp_[3] = {0, 0, 0};
  double avg_complexity_[3] = {0, 0, 0};
  double total_bits_ = 0;
  int pictures_ = 0;
  double lower_ = 0, upper_ = 268435455;
  int model_qp_ = 0;
  double complexity_ = 1;
  double last_target_ = 0;
  double scale_ = 1.0;  // complexity scale of the picture being coded
  double base_q_ = 0;   // the P quantiser of the last decision
  int band_retries_ = 0;
  double inter_share_ = -1;  // recent inter over intra costs of P and B pictures
  double carry_ = 0;         // rounding carried between pictures
  double band_lo_ = 0, band_hi_ = 268435455;
  int gop_pictures_ = 0;
  double gop_bits_ = 0;
  // Two-pass plan: planned QP and cumulative bits per pass-1 picture.
  std::vector<double> plan_qp_, plan_bits_;
  double planned_total_ = 0;
};
