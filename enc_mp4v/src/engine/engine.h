// The engine record of one encoding run: geometry, derived coding parameters, input queue,
// reference store, rate control, statistics and the encode driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "../api/settings.h"
#include "bitwriter.h"
#include "ratecontrol.h"
#include "worker_pool/progress.h"
#include "worker_pool/thread_pool.h"

struct m4_instance;
struct m4_mb_ctx;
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

// Macroblock coding record. I/P modes: 0 inter, 1 inter with quantiser change, 2 four vectors,
// 3 intra, 4 intra with quantiser change, 5 skipped. B modes: 0 forward, 1 backward,
// 2 interpolated, 3 direct, 4 direct without residual, 15 skipped with its co-located macroblock.
struct m4_mb {
  uint8_t mode = 5;
  uint8_t qp = 0;
  uint8_t intra = 0;
  uint8_t cbp = 0;
  uint8_t field_dct = 0;
  uint16_t packet = 0;
  int16_t mv[4][2] = {};   // coded units; B: forward in 0, backward in 1 (interpolated)
  int16_t dc[6] = {};      // reconstructed intra DC (prediction domain), for DC prediction
  int16_t ac[6][14] = {};  // first column (0..6) and first row (7..13) levels of intra blocks
};

// Planar 4:2:0 picture with borders (luma 32, chroma 16) and the coding records of its
// macroblocks.
struct m4_frame {
  // Zeroed by calloc: the pages of a new picture are mapped as the threads first write its
  // bands, not cleared beforehand on the calling thread.
  struct release {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], release> buffer;
  size_t buffer_size = 0;
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int stride = 0, cstride = 0;
  std::vector<m4_mb> mbs;  // reconstructions only
  int64_t tick = 0;        // time stamp in ticks of the time resolution
  int type = 0;
  bool coded = true;  // false when the rate control turned the picture into a skipped one
  int number = 0;     // input number of the picture it holds
  // Luma of 4x4 means for the coarse motion search of the type analysis (input pictures only).
  std::vector<uint8_t> coarse;
};

// A picture taken in and waiting to be coded.
struct m4_queued {
  std::unique_ptr<m4_frame> frame;
  int number = 0;  // input number (display order)
  int64_t tick = 0;
  int temporal_ref = 0;
  int type_request = 0;
  m4_frame_times times{};
  int times_length = 0;
  int type = -1;
  // Picture-type analysis: class (0, 1 scene change, 3 intra-like) and the complexity sums.
  int scene_class = 0;
  int64_t intra_sum = 1, inter_sum = 0, mixed_sum = 1;
  // The prediction from the previous picture differs from it more than its own texture varies
  // (temporal noise, content that changes throughout): B-VOPs do not pay there.
  bool unpredictable = false;
  // Whole-sample motion to the previous input found by the analysis: a pair per macroblock (set
  // on odd rows and columns), and their median; the motion search starts from them.
  std::vector<int16_t> motion;
  int global_x = 0, global_y = 0;
};

// A macroblock row's progress, on its own cache line (the rows below read it at every
// macroblock): the macroblocks finished, and whether a thread holds the row. A row is held only
// while it can run; a row that has caught up with the one above is let go, and whichever thread
// is free when the row above has moved on takes it back.
struct m4_row_progress {
  alignas(64) std::atomic<int> done{0};
  std::atomic<int> held{0};
  std::atomic<int> extended{0};  // a reference's row: complete and extended to its borders
};

// Pool threads that join the calling thread in work it shares out (the rows of a picture,
// the analysis calls). A helper that the system runs only after the work is over leaves at once:
// the calling thread never waits for a helper that has not started, only for those inside.
struct m4_helpers {
  std::atomic<bool> open{false};
  std::atomic<int> inside{0};  // helpers running the work
  CProgress emptied;           // counts the times `inside` fell to 0 (wraps round)
  std::atomic<int> queued{0};  // helpers submitted that have not started
  // A helper whose work is over stays a moment for the next (the next call's work, or the next
  // picture's) rather than going back to sleep in the pool: waking a sleeping thread takes longer
  // than a row of macroblocks. `round` counts the openings; `closing` sends lingerers away.
  std::atomic<int> lingering{0};
  std::atomic<unsigned> round{0};
  std::atomic<bool> closing{false};
  void (*work)(void*) = nullptr;
  void* arg = nullptr;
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
  bool quarter = false;     // quarter-sample motion
  bool interlaced = false;  // field DCT
  bool top_field_first = true, alternate_scan = false;
  bool annex_d = false, annex_i = false, annex_j = false, annex_k = false, annex_t = false;
  bool adaptive_quant = false;
  bool rounding_alternation = false;
  int aspect_code = 1, par_w = 1, par_h = 1;
  bool vol_control = false, low_delay = true, vbv_params = false;
  int time_resolution = 25, time_increment = 1, time_bits = 5;
  int packets = 1, rows_per_packet = 1;
  int b_count = 0;
  bool adaptive_b = false;
  int workers = 1;       // row contexts
  int pool_threads = 0;  // threads of the worker pool (0: none)

  // Output.
  // Sized for the worst picture and not cleared: the writer reads only what it has stored.
  std::unique_ptr<uint32_t[]> out_buffer;
  m4_bit_writer writer;
  bool headers_done = false;
  bool header_refresh = false;

  // Input queue (display order) and the coding state of the frame queue.
  std::deque<m4_queued> queue;
  // The last picture taken in, for the type analysis: prev_view points at it in the queue, or
  // at prev_input, which takes it over when the queue lets it go (no copy of the picture).
  std::unique_ptr<m4_frame> prev_input;
  m4_frame* prev_view = nullptr;
  std::vector<int16_t> prev_motion;  // its analysed motion and median
  int prev_global_x = 0, prev_global_y = 0;
  int input_count = 0;
  int64_t tick_acc = 0;
  int temporal_ref = 0;
  int last_ivop_number = 0;
  int last_ref_sched = -1;   // display number of the last picture typed as a reference
  int last_ref_number = -1;  // display number of the last coded reference

  // References: the forward (older) and the newest reference; the reconstruction in progress.
  std::unique_ptr<m4_frame> ref_old, ref_new;
  std::unique_ptr<m4_frame> recon;
  // Reconstructions no longer needed, for the next pictures (a run of B-VOPs coded together
  // takes one each).
  std::vector<std::unique_ptr<m4_frame>> spares;
  // Input pictures already coded, for the next ones to take in (every sample is written again).
  std::vector<std::unique_ptr<m4_frame>> input_spares;
  const m4_frame* last_recon = nullptr;
  bool have_ref = false;

  // Time base (whole seconds) as a decoder tracks it: the base after the last reference and the
  // one before it (B-VOPs count from that one).
  int64_t base_sec = 0, last_base_sec = 0;

  // Motion: the current f_code, the pending change, the previous mean vector size; rounding.
  int f_code = 2;
  int f_code_change = 0;
  int prev_mean = -1;
  int rounding = 0;

  // H.263: codings of every macroblock since it was last coded intra (forced refresh at 132).
  std::vector<uint8_t> inter_count;

  std::unique_ptr<m4_rate_control> rc;
  m4_stats_block stats{};
  bool started = false;
  int coded_since_start = 0;

  // Two-pass statistics through the host's side-file stream: the analysis pass appends every
  // record, the encoding pass reads them back.
  BufferStream* side = nullptr;
  bool side_open = false;
  std::vector<m4_stats_record> pass1;

  // The kernels chosen at start for this engine's processor level; engines started later at
  // other levels never change them.
  int kernel_flags = 0;
  const m4k::kernel_slots* kernels = nullptr;

  // Row jobs: the helpers' state (it outlives the pool, whose late jobs still look at it), the
  // worker pool, the row contexts and their progress. Pictures coded at once each take a slot
  // of mb_h rows: slot k holds rows [k * mb_h, (k + 1) * mb_h).
  mutable m4_helpers helpers;
  std::unique_ptr<CThreadPool> pool;
  int row_slots = 0;
  // B-VOPs coded ahead of their turn: runs left to code without it after runs whose pictures
  // coded ahead were mostly coded again (say references that end up not coded), and the next
  // pause, doubled after each such run.
  int ahead_pause = 0, ahead_next_pause = 1;
  // Not cleared: a writer reads only the words it has stored, and a row's bits use few of its
  // pages (clearing every row's worst case would touch them all, on the calling thread).
  std::vector<std::unique_ptr<uint32_t[]>> row_buffers;
  std::vector<m4_bit_writer> row_writers;
  std::unique_ptr<m4_row_progress[]> progress;
  std::unique_ptr<m4_mb_ctx[]> contexts;  // one per macroblock row of every slot
  ~m4_engine();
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
void m4_reduce_fraction(int64_t* n, int64_t* d);
// Time resolution and per-picture increment for a frame rate (the resolution fits 16 bits).
void m4_time_base(double frame_rate, int* resolution, int* increment);

// Encode driver.
int m4_encode_frame(m4_engine* e, const m4_input_frame* in);
int m4_encode_flush(m4_engine* e);
int m4_engine_update(m4_engine* e, const m4_engine_params* p);
// Stream headers before the first picture (VOS..VOL, or the d263 block in short-header mode).
int m4_write_parameter_sets(m4_engine* e, m4_bit_writer* w);
// Reconstruction of the last coded picture (luma, then Cb, Cr planes of the real size), for
// tests and the harness.
void m4_copy_last_recon(const m4_engine* e, uint8_t* out);

// Picture buffers and border extension (picture.cpp).
// A reconstruction holds the coding records of its macroblocks; an input picture does not.
std::unique_ptr<m4_frame> m4_new_frame(const m4_engine* e, bool records = true);
// Replaces everything outside the picture's edge (w x h luma) with the nearest edge sample.
void m4_pad_reference(const m4_engine* e, m4_frame* f);
// The same for one macroblock row's band (its sides; the top border with the first band, the
// bottom with the last): the bands in any order give m4_pad_reference's picture.
void m4_pad_reference_band(const m4_engine* e, m4_frame* f, int band);

// The quantiser a picture of `type` is coded with instead of the rate control's `qp`: MPEG
// quantisation keeps intra macroblocks off QP 16 (picture.cpp).
int m4_shun_even_intra_qp(const m4_engine* e, int type, int qp, int prev_qp);

// Row coding of one picture (rows.cpp): writes the macroblocks of every row into the picture
// writer after the headers; fills the picture's statistics.
struct m4_picture_job;
void m4_encode_rows(m4_engine* e, m4_picture_job* job);
// Codes the rows of n pictures at once (job k in row slot k), without joining them into the
// picture writer; fills each job's statistics. With reach > 0 the first picture is the backward
// reference of the others: each of its rows is extended to the borders once complete, and a row
// of the others starts once the reference's rows up to `reach` rows below it are.
void m4_code_rows(m4_engine* e, m4_picture_job* const* jobs, int n, int reach = 0);
// Makes room for `slots` pictures' rows.
void m4_reserve_row_slots(m4_engine* e, int slots);
// Runs work(arg) on the calling thread and on up to `extra` pool threads at once; returns when
// the calling thread's call has returned and no pool thread is inside. The work must return when
// nothing is left to do, also when it is entered after that.
void m4_run_shared(const m4_engine* e, int extra, void (*work)(void*), void* arg);
// Appends the rows coded last in a slot to w (video packets byte-aligned in MPEG-4 mode).
void m4_append_rows(m4_engine* e, m4_bit_writer* w, int slot);
