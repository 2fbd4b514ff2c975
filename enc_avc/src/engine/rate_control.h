// Rate control: the quantiser of every picture by constant QP, average bit rate (one pass or
// planned from a first pass's statistics), variable bit rate around a constant quality, and the
// fixed picture sizes of the intra-class video types; the coded-picture-buffer model of H.264
// Annex C behind the buffering-period and picture-timing values; the statistics file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avc_control/engine_settings.h"
#include "avc_control/headers.h"
#include "engine_internal.h"

namespace avc {

// One statistics record: 17 little-endian 32-bit words per coded picture.
struct avc_stats_record {
  int32_t w[17];
};
static_assert(sizeof(avc_stats_record) == 68, "statistics record size");
constexpr uint32_t stats_magic = 0x53435641;  // "AVCS"
constexpr int stats_version = 7;
constexpr size_t stats_header_size = 8;

struct avc_stats_entry {
  avc_stats_record r;
  double first_scale, planned_scale, total_bits, predicted_bits;
  size_t segment_end;  // the next record that restarts the buffer (a settings update), or the count
};

// A later pass's rows, shared by the copies of the control that plan the pictures in flight: a
// copy per picture would cost the length of the clip each time. Written only while no copy
// plans (set-up and rebuild); a write to shared rows copies them first.
template <class T>
class avc_shared_rows {
 public:
  avc_shared_rows() = default;
  explicit avc_shared_rows(std::vector<T> rows) : rows_(std::make_shared<std::vector<T>>(std::move(rows))) {}
  size_t size() const { return rows_ ? rows_->size() : 0; }
  const T& operator[](size_t i) const { return (*rows_)[i]; }
  const T* begin() const { return rows_ ? rows_->data() : nullptr; }
  const T* end() const { return rows_ ? rows_->data() + rows_->size() : nullptr; }
  std::vector<T>& edit() {
    if (!rows_)
      rows_ = std::make_shared<std::vector<T>>();
    else if (rows_.use_count() > 1)
      rows_ = std::make_shared<std::vector<T>>(*rows_);
    return *rows_;
  }

 private:
  std::shared_ptr<std::vector<T>> rows_;
};

// Checks a whole statistics image (header and records) for a clip of `mbs` macroblocks per
// picture; "" when it can be used, else why not.
std::string stats_check(const uint8_t* data, size_t size, int mbs, int start, int limit);

// The coded picture buffer (H.264 Annex C) as the decoder sees it from the stream's values.
struct avc_vbv {
  int hrd = 0, cbr = 0;
  double ticks = 50;  // clock ticks (field units) per second
  double S = 0, R = 0, r_tick = 0;
  double initial = 0, target = 0;
  double F = 0;              // bits the current picture may take (fullness before its removal)
  double final_arrival = 0;  // of the previous picture, seconds
  double removal = 0, removal_prev = 0, base = 0, delay = 0;
  int started = 0;
  double stuffing = 0, underflow = 0, last_bits = 0;
  int min_cr = 0;
  double max_mbps = 0;
  double max_size[4] = {0, 0, 0, 0};
};

struct avc_rate_control {
  const avc_engine_settings* s = nullptr;
  int core = 0;  // bit-rate modes and the intra-class types
  int mode = 0;  // RCMode
  int state = 0, read = 0, write = 0, writing_stopped = 0;
  FILE* file = nullptr;
  std::string file_tmp;
  int abandoned = 0;  // an aborted pass leaves no statistics file
  std::string error;  // why the statistics were refused
  int mbs = 0;
  double field_rate = 50;
  double bits_per_unit = 0;
  int intra_period = 301;
  int qmin = 0, qmax = 51;
  int64_t max_picture_bytes = 0;
  int vbr = 0;  // variable-rate curve (RCMode 3)
  int variable_power = 0;
  // Current picture.
  int64_t residual_bits = 0, header_bits = 0;
  int intra_mbs = 0, inter_mbs = 0, skipped_mbs = 0, qp_min = 51, qp_max = 0;
  int64_t qp_sum = 0;
  avc_stats_record rec{};
  int64_t last_coding_number = -1;
  int type = 0, prev_type = -1;
  int at_limit = 0;  // pictures planned at the coarsest quantiser
  double scale = 1;
  int qp = 26;
  // Per picture type.
  double last[4] = {}, smin[4] = {}, smax[4] = {}, last_vbr[4] = {};
  // The last pictures of each type (at most 3): bits times scale, and the complexity sample plus
  // one. Their sums' ratio is the type's bits coefficient; the mean of the first, without the
  // lookahead's cost, predicts a picture planned but not yet coded.
  double size_sum[4] = {}, size_val[3][4] = {};
  double sample_sum[4] = {}, sample_val[3][4] = {};
  int size_n[4] = {};
  // Model.
  double sample = 1, complexity = 0, complexity_w = 0;
  // How much of the picture the next ones predict (0..1, from the lookahead's costs), that of the
  // last anchor picture, and the scale factor the current picture was planned with for it.
  double reuse = 0, reuse_anchor = 0, gain = 1;
  // An I picture: the share the picture after it keeps (-1 when the lookahead has not measured
  // it); whether a P picture has shown its share yet. The display index of the last I picture
  // and how far the current picture lies after it.
  double reuse_next = -1;
  int anchor_seen = 0;
  int64_t intra_display = 0, since_intra = 0;
  double rate_factor = 1, expected = 0, actual = 0, norm_sum = 0;
  // The last I picture's count in `norm_sum` still to come, and the part each picture adds.
  double norm_pending = 0, norm_step = 0;
  // The last I picture's bits above one picture's share of the rate, and its presentation time:
  // the pictures up to the next I picture pay them back.
  double intra_excess = 0;
  int64_t intra_pts = 0;
  double dq_num = 0, dq_w = 0;
  double p_qps[3] = {0, 0, 0};
  int p_qp_n = 0;
  double ip = 1.4, pb = 1, vbr_factor = 1, vbr_step = 1;
  double decayed = 0, decayed_w = 0;
  int64_t time_origin = 0;
  int origin_set = 0;
  avc_shared_rows<avc_stats_entry> entries;
  avc_shared_rows<avc_stats_record> by_display;  // the loaded records by display number
  int position = 0;
  double planned_before = 0;
  // Per picture type in a later pass: the plan's bits and pictures, its bits of the pictures
  // coded so far, and their coded bits and the model's bits at the QPs they were coded with.
  double type_planned[4] = {}, type_count[4] = {}, type_before[4] = {};
  double type_spent[4] = {}, type_modelled[4] = {};
  avc_vbv vbv;
  // Intra-class fixed sizes.
  int fixed = 0;
  int64_t target_bytes = 0;
  int i_qp = 10;
  int64_t padding = 0;
  int64_t frames_total = 0;
  // The host's statistics blocks (memory form).
  const uint8_t* read_block = nullptr;
  size_t read_size = 0;
  uint8_t* write_block = nullptr;
  int32_t* write_length = nullptr;
  // A picture in flight (frame jobs): its planned QP, the shared record of the pictures in
  // flight and its place in coding order among them, and its coded bits.
  int forced_qp = -1;
  struct avc_rc_lag* lag = nullptr;
  int64_t lag_index = 0;
  int64_t lag_bits = 0;
  int lag_settled = 0;  // not expected to be coded again (its rows can be published early)
};

// Rate control of pictures in flight. The QP of the n-th picture handed out is planned from the
// control as it stood after picture n - rc_lag was coded, followed by the pictures after it as
// planned, each with the bits the model gives it (while the control after picture n - rc_lag has
// not measured I and P pictures, from the first later one that has, else from picture n - 1);
// rc_lag does not depend on the threads, so neither does the stream. With a buffer model a picture is checked, coded again and stuffed
// against the buffer as the pictures before it left it, which its job waits for.
constexpr int rc_lag = 4;
// A picture as planned: its entry without its frame slot (which later input reuses) and the
// lookahead cost the control read from the slot.
struct avc_rc_planned {
  avc_picture_entry e;
  int qp = 0;
  double sample = 1, reuse = 0, reuse_next = -1;
};
struct avc_rc_lag {
  avc_rate_control* real = nullptr;  // the control as the pictures taken back left it
  int64_t launched = 0, applied = 0;
  // The control after each of the last pictures applied (the front one after picture
  // applied - history.size(), -1 for the control before any), and the plans of the pictures
  // from plans_first on, in coding order.
  std::deque<avc_rate_control> history;
  std::deque<avc_rc_planned> plans;
  int64_t plans_first = 0;
  // Set while the pictures in flight are dropped: none of them is applied, so none may wait.
  bool dropping = false;
  std::mutex lock;
  std::condition_variable cv;
};
void rc_lag_reset(avc_rc_lag* lag, avc_rate_control* real);
// Pictures to take back before the next one is handed out.
bool rc_lag_must_wait(avc_rc_lag* lag);
// Nothing is in flight and the picture after the next one would wait for the next one to be taken
// back (the control has not measured the picture types yet): the next one is coded alone.
bool rc_lag_alone(avc_rc_lag* lag);
// Plans the next picture into `job` (a copy of the control) on the encode loop's thread.
void rc_lag_plan(avc_rc_lag* lag, avc_rate_control* job, const avc_picture_entry* e);
// The oldest picture in flight, taken back: the real control codes it as it came out.
void rc_lag_apply(avc_rc_lag* lag, const avc_rate_control* job, const avc_picture_entry* e);
// A picture coded one at a time with the real control.
void rc_lag_note(avc_rc_lag* lag, const avc_picture_entry* e);
// The pictures in flight are dropped without being applied: their waits end, until the control
// is reset.
void rc_lag_drop(avc_rc_lag* lag);

// 0, or -1 when the statistics of a later pass cannot be used (rc->error says why).
int rc_create(avc_rate_control* rc, const avc_engine_settings* s, const avc_headers* hd, int mb_width,
              int mb_height, const avc_level_row* level);
// New settings at an IDR picture: the control starts again from them, keeping the statistics
// being written and, in a later pass, planning the pictures still ahead.
void rc_rebuild(avc_rate_control* rc, const avc_engine_settings* s, const avc_headers* hd, int mb_width,
                int mb_height, const avc_level_row* level);
void rc_destroy(avc_rate_control* rc);
// All pictures are coded: statistics that describe more pictures are named in the message.
void rc_input_ended(avc_rate_control* rc);
// The first pass's record of display number `number` while a later pass plans from them.
bool rc_first_pass_record(const avc_rate_control* rc, int64_t number, avc_stats_record* out);

int rc_picture_qp(avc_rate_control* rc, const avc_picture_entry* e, int auxiliary);
void rc_counters_reset(avc_rate_control* rc);
// The slice's macroblocks as finally coded.
void rc_add_macroblocks(avc_rate_control* rc, int64_t residual, int64_t header, int intra, int inter,
                        int skipped, int qp_min, int qp_max, int64_t qp_sum);
// Bits by which the picture must shrink; 0 when it fits.
int64_t rc_overshoot(avc_rate_control* rc, const avc_picture_entry* e, int64_t bits, int queue_flag,
                     int64_t queued);
void rc_picture_end(avc_rate_control* rc, const avc_picture_entry* e, int64_t bits);
int64_t rc_stuffing_bytes(const avc_rate_control* rc);
void rc_cpb_fullness(const avc_rate_control* rc, int32_t* before, int32_t* after);
// initial_cpb_removal_delay (90 kHz) of a picture that starts a buffering period.
uint32_t rc_removal_delay(avc_rate_control* rc, const avc_picture_entry* e);
// Intra-class types: the access unit's size in bytes (0 for other types). The first picture's
// unit also carries the two 256-byte parameter-set areas.
int64_t rc_fixed_bytes(const avc_rate_control* rc, const avc_picture_entry* e);
// The bytes that completed the last picture to its size.
void rc_fixed_padding(avc_rate_control* rc, int64_t bytes);

}  // namespace avc
