// Rate control: quantiser choice, bit bounds for the re-encode loop, stuffing, a bits model per
// picture type, the video buffer model, and the two-pass statistics ("M4VS", version 1, one
// 44-byte record per coded picture).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct m4_stats_record {
  // [0] type, [1] model QP, [2] number in coding order, [3] periods, [4] bits, [5] header bits of
  // a skipped picture, [6] bits without the macroblock stuffing, [7] forced QP 2, [8] intra,
  // [9] inter and [10] skipped macroblocks. The bit counts include the closing alignment.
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
  double frame_rate = 25;
  int h263_mode = 0;
  int quality_index = 13;
  std::vector<m4_stats_record> pass1;  // the analysis pass's records (pass 2)
};

struct m4_rc_picture_stats {
  int type, qp, bits, header_bits, bits_no_stuffing, forced, intra, coded, skipped;
};

// The decoder's buffer as the rate control models it (fullness in bits before the next picture
// is removed, and the arrival and removal times of the variable-rate case).
struct m4_vbv_model {
  int enabled = 0;
  int rate = 0, average = 0, size = 0;
  double fullness = 0, weight = 0, per_period = 0;
  int constant_rate = 0;
  int stuffing = 0, underflow = 0;
  double frame_rate = 25;
  double ta = 0, tb = 0, tc = 0, td = 0;
  void init(int rate, int average, int size, double frame_rate, int constant_rate);
  void update(int bits, int periods);
};

class m4_rate_control {
 public:
  explicit m4_rate_control(const m4_rc_params& p);
  // QP 2..31, 100 (QP 2, every macroblock intra) or 200 (code a skipped picture); the bit bounds
  // within which an attempt is accepted. complexity is the analysis sum of the picture's type
  // plus 1, intra_complexity its intra sum.
  int choose_qp(int type, int number, int complexity, int intra_complexity, int mean_activity, int prev_qp,
                int prev_bits, int* lower, int* upper);
  // Bits to add (positive), bits over the upper bound (negative) or 0.
  int stuffing_bits(int bits) const;
  void retry_feedback(int type, int bits, int qp);
  // Updates the models; returns the record of the picture (written by the analysis pass).
  m4_stats_record picture_done(const m4_rc_picture_stats& s);
  const m4_rc_params& params() const { return p_; }
  bool second_pass() const { return pass_ >= 2 && !plan_.empty(); }
  const m4_vbv_model& buffer() const { return vbv_; }
  // Second pass: why the first pass's records do not fit the pictures coded (another picture
  // type, more or fewer pictures: other settings or another source), empty while they fit. The
  // pictures from the first one that does not fit are coded in one pass.
  std::string mismatch(bool at_end) const;
  bool second_pass_started() const { return !plan_.empty(); }

 private:
  void setup();
  void initial_qp();
  void check_record(int type, int number);
  // Second pass: the plan from the first pass's records (QPs scaled to the budget, then the
  // buffer walk), the intra correction of one entry, and the buffer walk itself.
  void twopass_init();
  double twopass_correction(size_t i) const;
  void twopass_allocate();
  // Planned bits of entry i at quantiser q.
  double plan_bits_at(size_t i, double q) const;
  double clamp_type(int type, double q) const;
  // The planned quantiser of entry n scaled so that the pictures left spend the bits left, at
  // the recent ratio of coded to predicted bits.
  double drift_corrected(size_t n) const;
  double complexity_power();
  int model_qp(int type, int number, int* forced);
  int last_qp() const;

  m4_rc_params p_;
  int pass_ = 0;
  m4_vbv_model vbv_;
  m4_stats_record record_{};
  int pictures_ = 0;
  // Group of pictures: pictures coded in it and their bits.
  int gop_pictures_ = 0;
  double gop_bits_ = 0;
  int I0_ = 0;
  double A_ = 0, C_ = 0, F_[3] = {0, 0, 0}, Z_ = 3, G_ = 0;
  // Bits model: predicted bits = (X + 1) x k[t] / QP.
  double k_[3] = {1, 1, 1};
  int k_n_[3] = {1, 1, 1};
  double last_qp_ = 2;
  double cur_qp_[3] = {2, 2, 2}, min_qpt_[3] = {2, 2, 2}, max_qpt_[3] = {31, 31, 31};
  // Complexity model: the quantiser follows complexity^0.15 over Q, Q the ratio of the bit
  // targets to the bits x QP figures of the recent coded pictures.
  double X_ = 1, power_ = 1, sum_k_ = 0, sum_target_ = 0, Q_ = 1, total_bits_ = 0;
  double avg_complexity_ = 0;
  int complexity_n_ = 0;
  // Variable bit rate: an I-VOP's bits beyond one picture's share are spread over the pictures
  // of its group (those still to come, and the share of each).
  double spread_left_ = 0, spread_step_ = 0;
  double floor_unspent_ = 0;  // bits pictures at the finest quantiser left under their share
  bool have_p_ = false;
  double lower_ = 0, upper_ = 268435455;
  bool overshoot_ = false;
  // One entry per first-pass picture: its record, header bits and texture bits x QP, the intra
  // correction, planned QP, planned bits before it and the quantiser the second pass chose.
  struct pass1_entry {
    m4_stats_record r;
    double header, texture, correction, qp, cum, chosen;
  };
  std::vector<pass1_entry> plan_;
  double plan_budget_ = 0;
  // Sums over the entries not yet coded: header bits and texture x QP over the planned QP.
  double rem_h_ = 0, rem_t_ = 0;
  // Coded and predicted bits of the second pass's recent pictures (decaying sums).
  double coded_sum_ = 0, predicted_sum_ = 0;
  // The first picture whose type differs from its record's (-1: none), its type and the record's.
  int mismatch_at_ = -1, mismatch_type_ = 0, mismatch_record_ = 0;
};
