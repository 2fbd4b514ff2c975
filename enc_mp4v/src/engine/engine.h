// The engine record of one encoding run: geometry, derived coding parameters, frame queue,
// reference store, rate control, statistics and the encode driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "../api/settings.h"
#include "bitwriter.h"
#include "ratecontrol.h"
#include "worker_pool/thread_pool.h"

struct m4_instance;
namespace m4k {
struct kernel_slots;
}

// One coded picture handed to the callback object.
struct m4_coded_picture {
  const uint8_t* data;
  int32_t bytes;
  int32_t type;  // 0 I, 1 P, 2 B
  const m4_frame_times* times;
  int32_t times_length;
};

class IMPEG4VideoCallback {
 public:
  virtual ~IMPEG4VideoCallback() = default;
  virtual int OnAccessUnit(const m4_coded_picture& picture) = 0;
};

// The record handed to the encode driver for every picture.
struct m4_input_frame {
  const uint8_t* data;
  int32_t width, height, stride;
  int32_t colour_code;
  double frame_rate;
  int32_t type_request;  // 0 none, 1 skipped picture, 2 I-VOP
  const m4_frame_times* times;
  int32_t times_length;
};

struct m4_stats_block {
  int32_t frames_received, pictures_coded, elapsed_ms, zero;
  double total_bits, average_kbps, speed;
  int32_t since_intra, coded_count;
  double psnr_y, psnr_cb, psnr_cr, psnr_weighted;
  double sse_y, sse_cb, sse_cr, sse_all;
  double overall_y, overall_cb, overall_cr, overall_all;
  int64_t start_clock, last_clock;
  double min_qp, max_qp, average_qp;
};

// Planar 4:2:0 picture with borders (luma 32, chroma 16).
struct m4_frame {
  std::vector<uint8_t> buffer;
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int stride = 0, cstride = 0;
};

struct m4_queued {
  std::unique_ptr<m4_frame> frame;
  int64_t tick = 0;  // time stamp in ticks of the time resolution
  int temporal_ref = 0;
  int number = 0;  // input number
  int type_request = 0;
  m4_frame_times times{};
  int times_length = 0;
  int type = -1;  // decided picture type
};

struct m4_mb_info {
  int16_t mvx = 0, mvy = 0;  // half-sample units
  int16_t bmv[4][2] = {};    // the four block vectors (all equal unless four vectors are coded)
  uint8_t intra = 0;
  uint8_t skipped = 0;
  int packet = 0;
  int16_t dc[6] = {0};       // reconstructed DC of intra blocks (quantised domain x scaler)
  int16_t acrow[6][7] = {};  // first-row AC levels of intra blocks (before AC prediction)
  int16_t accol[6][7] = {};  // first-column AC levels
  int qp = 0;
};

struct m4_engine {
  m4_engine_params params{};
  const m4_callbacks* cb = nullptr;
  IMPEG4VideoCallback* callback = nullptr;

  // Geometry.
  int real_w = 0, real_h = 0;    // settings size
  int snap_w = 0, snap_h = 0;    // after H.263 source-format snapping (coded size before padding)
  int coded_w = 0, coded_h = 0;  // multiples of 16
  int mb_w = 0, mb_h = 0;
  int pad_cols = 0, pad_rows = 0, extra_cols = 0, extra_rows = 0;
  bool snapped = false;

  // Derived coding parameters.
  uint8_t profile_level = 0;
  bool short_header = false;
  bool mpeg_quant = false;  // quant_type 1: MPEG quantisation with the default matrices
  bool plusptype = false;   // H.263 with extended PTYPE
  int source_format = 0;
  int vol_type = 1, vol_verid = 1, vol_priority = 0;
  bool vol_id = false;
  int aspect_code = 1, par_w = 1, par_h = 1;
  bool vol_control = false, low_delay = true, vbv_params = false;
  int time_resolution = 25, time_increment = 1, time_bits = 5;
  int packets = 1, rows_per_packet = 1;
  int f_code = 1;
  int b_count = 0;
  bool adaptive_b = false;

  // Output.
  std::vector<uint32_t> out_buffer;
  m4_bit_writer writer;
  bool headers_done = false;
  bool header_refresh = false;

  // Queue and references.
  std::deque<m4_queued> queue;
  std::unique_ptr<m4_frame> ref[2];  // past and future references (ref[1] newest)
  std::unique_ptr<m4_frame> recon;
  int64_t ref_tick[2] = {0, 0};
  bool have_ref = false;
  int input_count = 0;
  int64_t tick_acc = 0;
  int temporal_ref = 0;
  int64_t time_base_sec = 0;
  int64_t prev_base_sec = 0;  // time base before the newest reference (B-VOPs count from it)
  const m4_frame* last_recon = nullptr;
  int last_ivop_number = -1000000;
  int coded_in_gop = 0;
  int last_p_qp = 0;

  std::vector<m4_mb_info> mbs;
  std::unique_ptr<m4_rate_control> rc;
  m4_stats_block stats{};
  bool started = false;

  // The kernels chosen at start for this engine's processor level; engines started later at
  // other levels never change them.
  int kernel_flags = 0;
  const m4k::kernel_slots* kernels = nullptr;

  // Row jobs: the worker pool, one job group per picture and the rows' writers and progress.
  std::unique_ptr<CThreadPool> pool;
  std::unique_ptr<CJobGroup> jobs;
  std::vector<std::vector<uint32_t>> row_buffers;
  std::unique_ptr<std::atomic<int>[]> progress;
};

int m4_engine_create(const m4_engine_params* params, m4_engine** out, const m4_callbacks* cb,
                     IMPEG4VideoCallback* callback);
void m4_derive_coding_params(m4_engine* e, m4_engine_params* p);
int m4_engine_start(m4_engine* e);
// (Re)creates the rate control from the parameters.
void m4_make_rate_control(m4_engine* e);
int m4_engine_stop(m4_engine* e);
int m4_engine_destroy(m4_engine* e);
int m4_print_summary(m4_engine* e);
int m4_aspect_ratio(const m4_engine_params* p, int* par_x, int* par_y);
void m4_reduce_fraction(int* n, int* d);

// Encode driver.
int m4_encode_frame(m4_engine* e, const m4_input_frame* in);
int m4_encode_flush(m4_engine* e);
int m4_engine_update(m4_engine* e, const m4_engine_params* p);
// Stream headers before the first picture (VOS..VOL, or the d263 block in short-header mode).
int m4_write_parameter_sets(m4_engine* e, m4_bit_writer* w);
// Reconstruction of the last coded picture (luma, then Cb, Cr planes of the real size), for
// tests and the harness.
void m4_copy_last_recon(const m4_engine* e, uint8_t* out);
