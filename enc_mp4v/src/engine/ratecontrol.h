// Rate control: quantiser choice, bit bounds, bits model, buffer model and the two-pass
// statistics file ("M4VS", version 1, 44-byte records).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct m4_rc_params {
  int mode = 3, pass = 0;
  int qp[3] = {4, 4, 6};
  int min_qp = 2, max_qp = 31;
  int mb_count = 99;
  int constant_rate = 0;
  int bit_rate = 64000, max_bit_rate = 128000, vbv_size = 655360;
  int filler = 0, filler_rate = 128000;
  int gop_length = 30;
  double frame_rate = 25;
  int h263_mode = 0;
  int quality_index = 13;
  std::string stats_in;   // second pass
  std::string stats_out;  // first pass
};

struct m4_stats_record {
  int32_t v[11];
};

// Statistics file helpers (also used by tests).
bool m4_stats_file_read(const char* path, std::vector<m4_stats_record>* out);
extern const int m4_quality_table[16][6];

struct m4_vbv_model {
  int enabled = 0;
  int rate = 0, average = 0, size = 0;
  double fullness = 0, weight = 0, per_period = 0;
  int constant = 0;
  int stuffing = 0, underflow = 0;
  double frame_rate = 25;
  double ta = 0, tb = 0, tc = 0, td = 0;
  void init(int r, int avg, int b, double fps, int constant_rate);
  void update(int bits, int periods);
};

struct m4_rc_picture_stats {
  int type, qp, bits, header_bits, bits_no_stuffing, forced, intra, coded, skipped;
};

class m4_rate_control {
 public:
  explicit m4_rate_control(const m4_rc_params& p);
  ~m4_rate_control();
  // QP 2..31, 100 (forced QP 2) or 200 (code as skipped); lower/upper bounds out.
  int choose_qp(int type, int picture_number, int complexity, int intra_complexity, int prev_qp,
                int prev_bits, const int* mb_activity, int* lower, int* upper);
  int stuffing_bits(int bits) const;
  void retry_feedback(int type, int bits, int qp);
  int picture_done(const m4_rc_picture_stats& s);
  int last_model_qp() const { return static_cast<int>(last_qp_ + 0.5); }
  const m4_rc_params& params() const { return p_; }
  int entries() const { return static_cast<int>(plan_.size()); }

 private:
  int model_qp(int type, int picture_number);
  void setup();
  void initial_qp();
  void twopass_init();

  m4_rc_params p_;
  m4_vbv_model vbv_;
  int record_[11] = {0};
  // model state
  double A_ = 0, C_ = 0, F_[3] = {0, 0, 0}, Z_ = 3, G_ = 0;
  int I0_ = 0;
  double k_[3] = {1, 1, 1};
  int k_n_[3] = {1, 1, 1};
  double last_qp_ = 20, cur_qp_[3] = {20, 20, 20}, min_qpt_[3] = {2, 2, 2}, max_qpt_[3] = {31, 31, 31};
  int X_ = 0;
  double power_ = 1, sum_k_ = 0, sum_target_ = 0, Q_ = 1, total_bits_ = 0, avg_complexity_ = 0;
  int complexity_n_ = 0;
  double lb_ = 0, ub_ = 0;
  bool overshoot_ = false;
  int gop_pictures_ = 0, gop_bits_ = 0;
  FILE* stats_ = nullptr;
  bool write_stats_ = false;
  struct plan_entry {
    m4_stats_record rec;
    double qp, correction, complexity, cumulative;
  };
  std::vector<plan_entry> plan_;
  // quality mode
  int quality_qp_[3] = {0, 0, 0};
};
