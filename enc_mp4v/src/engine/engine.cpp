// Engine creation, derived coding parameters, start and teardown.
#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>

#include "../kernels/m4_kernels.h"
#include "coding.h"

namespace {

// Read from the steady clock, so the values serve only for differences and do not jump when the
// system time is changed.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Defined here and not in the header because the engine owns an array of m4_mb_ctx, which the
// header only declares; coding.h completes the type.
m4_engine::~m4_engine() = default;

// Divides both terms by their greatest common divisor in place. Only a denominator that still
// needs more than 16 bits is scaled down, and then the ratio is no longer exact: 900901/27000000
// has no common divisor and ends near 2186/65535.
void m4_reduce_fraction(int64_t* n, int64_t* d) {
  const int64_t g = std::gcd(*n, *d);
  if (g > 1) *n /= g, *d /= g;
  if (*d >= 65536) {
    // The resolution is written in 16 bits: scale the fraction down to fit.
    const double s = static_cast<double>(*d) / 65535.0;
    *n = static_cast<int64_t>(static_cast<double>(*n) / s);
    *d = static_cast<int64_t>(static_cast<double>(*d) / s);
    if (*d > 65535) *d = 65535;
  }
}

// Expresses the picture duration in units of 1/27000000 s and reduces that fraction. 25 pictures
// per second give 1080000/27000000, so increment 1 and resolution 25; 30000/1001 gives
// 900900/27000000, so 1001 and 30000.
void m4_time_base(double frame_rate, int* resolution, int* increment) {
  int64_t d = static_cast<int64_t>(27000000.0 / frame_rate + 0.5);
  int64_t res = 27000000;
  if (d < 1) d = 1;
  m4_reduce_fraction(&d, &res);
  *resolution = static_cast<int>(std::max<int64_t>(res, 1));
  *increment = static_cast<int>(std::max<int64_t>(d, 1));
}

// Returns the aspect code for the header. On entry par_x:par_y is the shape of the whole picture,
// on the computed paths it leaves as the shape of one sample; a mode other than 0 and 20 is
// returned directly with the pair untouched.
int m4_aspect_ratio(const m4_engine_params* p, int* par_x, int* par_y) {
  if (p->par_mode != 0 && p->par_mode != 20) return p->par_mode;
  if (*par_x <= 0 || *par_y <= 0) {
    *par_x = *par_y = 1;
    return 1;
  }
  // The sample shape is the picture shape times height over width: 4:3 at 352x288 gives 1152:1056,
  // which is 12:11 and returns code 2.
  int64_t a = static_cast<int64_t>(*par_x) * p->height;
  int64_t b = static_cast<int64_t>(*par_y) * p->width;
  static const int std_par[5][2] = {{1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
  for (int i = 0; i < 5; ++i) {
    // Cross-multiplied, so the match is exact and needs no division.
    if (b * std_par[i][0] - a * std_par[i][1] == 0) {
      *par_x = std_par[i][0];
      *par_y = std_par[i][1];
      return i + 1;
    }
  }
  // No listed ratio fits: 16:9 at 720x576 gives 9216:6480, reduced to 64:45 and returned with code
  // 15.
  const int64_t g = std::gcd(a, b);
  a /= g;
  b /= g;
  // Each term has to fit 8 bits. Halving both keeps the ratio only roughly, since odd values lose
  // their remainder.
  while (a > 255 || b > 255) {
    a /= 2;
    b /= 2;
  }
  // A ratio halved to zero would be a forbidden value in the header.
  *par_x = static_cast<int>(std::max<int64_t>(a, 1));
  *par_y = static_cast<int>(std::max<int64_t>(b, 1));
  return 15;
}

// Needs the snapped size and mb_h already set in the engine. It also writes to p: annex switches
// are cleared in H.263 mode 1 and the sample aspect is stored back.
void m4_derive_coding_params(m4_engine* e, m4_engine_params* p) {
  // Indexed by level for profile 0. A profile and level pair that none of the branches takes
  // leaves profile_level as it was.
  static const uint8_t sp_pli[] = {0x08, 0x01, 0x02, 0x03, 0x04, 0x05};
  if (p->profile == 0 && p->level >= 0 && p->level <= 5)
    e->profile_level = sp_pli[p->level];
  else if (p->profile == 0 && p->level == 10)
    e->profile_level = 0x09;
  else if (p->profile == 1 && p->level >= 0 && p->level <= 5)
    e->profile_level = static_cast<uint8_t>(0xF0 + p->level);
  e->short_header = p->h263_mode != 0;
  e->mpeg_quant = !e->short_header && p->quant_type == 1;
  // Profile 0 at level 0 (0x08) does not combine changing quantisers with AC prediction; there the
  // prediction wins.
  e->adaptive_quant = p->adaptive_quant && !(e->profile_level == 0x08 && p->ac_prediction);

  e->b_count = e->short_header ? 0 : p->b_vop_count;
  e->adaptive_b = e->b_count > 0 && p->adaptive_b_vops;

  // Field DCT in advanced simple profile for pictures taller than 352 lines that are not
  // deinterlaced at intake.
  e->interlaced =
      !e->short_header && p->profile == 1 && p->coding_mode == 1 && !p->deinterlace_vop && p->height > 352;
  e->top_field_first = p->field_order == 0;
  e->alternate_scan = e->interlaced && p->alternate_vertical_scan;

  // Capped at the number of macroblock rows so that a packet holds at least one. The division
  // rounds down: 18 rows in 4 packets give 4 rows per packet, with 2 left over.
  int n = (p->resync_marker && p->slice_count) ? p->slice_count : 1;
  n = std::min(n, e->mb_h);
  e->packets = std::max(n, 1);
  e->rows_per_packet = e->mb_h / e->packets;

  if (p->h263_mode == 1) p->annex_d = p->annex_i = p->annex_j = p->annex_k = p->annex_t = 0;
  e->annex_d = p->h263_mode == 2 && p->annex_d;
  e->annex_i = e->short_header && p->annex_i;
  e->annex_j = e->short_header && p->annex_j;
  e->annex_k = e->short_header && p->annex_k;
  e->annex_t = e->short_header && p->annex_t;
  e->plusptype = false;
  if (e->short_header) {
    const int w = e->snap_w, h = e->snap_h;
    if (w == 128 && h == 96)
      e->source_format = 1;
    else if (w == 176 && h == 144)
      e->source_format = 2;
    else if (w == 352 && h == 288)
      e->source_format = 3;
    else if (w == 704 && h == 576)
      e->source_format = 4;
    else if (w == 1408 && h == 1152)
      e->source_format = 5;
    else
      e->source_format = 6;
    e->plusptype =
        e->source_format == 6 || e->annex_d || e->annex_i || e->annex_j || e->annex_k || e->annex_t;
  }
  // P-VOP rounding types alternate (from 0 after each I-VOP) so that the half-sample rounding bias
  // does not build up along a group; H.263 carries the type only in the extended picture header.
  // libavcodec outside its bit-exact mode rounds type-1 averages its own way and drifts slightly.
  e->rounding_alternation = p->rounding_control && (!e->short_header || e->plusptype);

  e->quarter = !e->short_header && p->subpel_depth == 2;
  e->vol_type = e->quarter ? 17 : 1;
  e->vol_id = e->quarter;
  e->vol_verid = e->quarter ? 2 : 1;
  e->vol_priority = e->quarter ? 4 : 0;

  e->par_w = p->par_x;
  e->par_h = p->par_y;
  e->aspect_code = m4_aspect_ratio(p, &e->par_w, &e->par_h);
  p->par_x = e->par_w;
  p->par_y = e->par_h;

  e->vbv_params = p->write_vbv_params && p->target_bitrate > 0 && p->vbv_buffer_size > 0;
  // MPEG-4 carries low_delay among the control parameters, so B-VOPs need them written even
  // without VBV values.
  e->vol_control = e->b_count > 0 || e->vbv_params;
  e->low_delay = e->b_count == 0;

  m4_time_base(p->frame_rate, &e->time_resolution, &e->time_increment);
  // Smallest width that holds the tick values 0 to resolution - 1: 5 bits for 25, 15 bits for
  // 30000.
  int bits = 1;
  while ((1 << bits) < e->time_resolution) ++bits;
  e->time_bits = e->time_resolution <= 2 ? 1 : bits;
}

// Returns 0, -3 for bad arguments or settings, or -2 when memory runs out. *out is cleared first
// and set only at the end, so a failed call leaves it null.
int m4_engine_create(const m4_engine_params* params, m4_engine** out, const m4_callbacks* cb,
                     IMPEG4VideoCallback* callback) {
  if (out) *out = nullptr;
  if (!params || !out) {
    if (cb) M4_DBG(cb, "MPEG4: Invalid pointer of pParam.");
    return -3;
  }
  // The check works on a copy, so the caller's settings stay as they were.
  m4_engine_params p = *params;
  if (m4_check_params(&p, cb) != 0) return -3;
  auto* e = new (std::nothrow) m4_engine;
  if (!e) {
    M4_DBG(cb, "MPEG4: Failed to allocate memory.");
    return -2;
  }
  e->cb = cb;
  e->callback = callback;
  e->params = p;
  e->kernels = &m4k::kernels_for(0);  // until the start chooses
  e->real_w = p.width;
  e->real_h = p.height;
  e->snap_w = p.width;
  e->snap_h = p.height;
  if (p.h263_mode == 1) {
    static const int fmts[5][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    // The sizes ascend, so the first that covers both dimensions is the smallest: 320x240 becomes
    // 352x288 with 32 extra columns and 48 extra rows. A picture larger than the last entry keeps
    // its size.
    for (const auto& f : fmts) {
      if (p.width <= f[0] && p.height <= f[1]) {
        e->snap_w = f[0];
        e->snap_h = f[1];
        e->snapped = true;
        break;
      }
    }
    e->extra_cols = e->snap_w - p.width;
    e->extra_rows = e->snap_h - p.height;
  }
  // The outer remainder turns a padding of 16 into 0 for sizes already whole: 1080 lines get 8
  // more and make 68 rows, 720 get none.
  e->pad_cols = (16 - e->snap_w % 16) % 16;
  e->pad_rows = (16 - e->snap_h % 16) % 16;
  e->coded_w = e->snap_w + e->pad_cols;
  e->coded_h = e->snap_h + e->pad_rows;
  e->mb_w = e->coded_w / 16;
  e->mb_h = e->coded_h / 16;
  // Worst case of one picture: every coefficient of every block escaped, plus stuffing up to
  // a full video buffer.
  const size_t bytes = static_cast<size_t>(e->mb_w) * e->mb_h * 2048 + 8192 +
                       static_cast<size_t>(std::max(p.vbv_buffer_size, 0)) / 8;
  e->out_buffer.reset(new (std::nothrow) uint32_t[bytes / 4]);
  if (!e->out_buffer) {
    if (cb) M4_DBG(cb, "MPEG4: Failed to allocate memory.");
    delete e;
    return -2;
  }
  e->writer.init(e->out_buffer.get(), bytes, true);
  m4_reserve_row_slots(e, 1);
  e->inter_count.assign(static_cast<size_t>(e->mb_w) * e->mb_h, 0);
  // Comes after the geometry it reads, and works on the engine's own parameters so that its
  // corrections stay there.
  m4_derive_coding_params(e, &e->params);
  *out = e;
  return 0;
}

// Builds a fresh controller, so the state of the previous one is dropped.
void m4_make_rate_control(m4_engine* e) {
  m4_rc_params rp;
  const auto& p = e->params;
  rp.mode = p.rc_mode;
  rp.pass = p.rc_pass;
  rp.qp[0] = p.qp_intra;
  rp.qp[1] = p.qp_inter;
  rp.qp[2] = p.qp_bidir;
  rp.min_qp = p.min_quant;
  rp.max_qp = p.max_quant;
  rp.mb_count = e->mb_w * e->mb_h;
  rp.bit_rate = p.target_bitrate;
  rp.max_bit_rate = p.max_bitrate;
  rp.vbv_size = p.vbv_buffer_size;
  rp.gop_length = p.gop_length;
  rp.frame_rate = p.frame_rate;
  rp.h263_mode = p.h263_mode;
  rp.quality_index = p.quality_index;
  if (rp.mode == 4) {
    // Constant bit rate whose every group of pictures is filled up to its share of the target.
    rp.mode = 0;
    rp.filler = 1;
    // Bits due to one group: 1000000 bit/s with groups of 250 at 25 pictures per second make
    // 10000000. The cap keeps the result within an int.
    rp.filler_rate = static_cast<int>(std::min<double>(
        static_cast<double>(p.target_bitrate) * p.gop_length / std::max(p.frame_rate, 0.01), 2.0e9));
  }
  // Tested after mode 4 has been turned into 0, so that mode counts as constant rate too.
  rp.constant_rate = rp.mode == 0;
  // The first-pass records must be in the engine before this point.
  if (p.rc_pass > 1) rp.pass1 = e->pass1;
  e->rc = std::make_unique<m4_rate_control>(rp);
}

// Resets the state of a run, so an engine can be started again after a stop; geometry and derived
// parameters are kept from creation.
int m4_engine_start(m4_engine* e) {
  const m4k::kernel_choice kernels = m4k::kernels_init();
  e->kernel_flags = static_cast<int>(kernels.flags);
  e->kernels = kernels.kernels;
  e->f_code = e->params.fixed_f_code ? e->params.fixed_f_code : 2;
  if (e->short_header && !e->annex_d) e->f_code = 1;
  e->f_code_change = 0;
  e->prev_mean = -1;
  e->rounding = 0;
  e->stats = m4_stats_block{};
  e->stats.start_clock = e->stats.last_clock = now_ms();
  m4_make_rate_control(e);
  e->queue.clear();
  e->prev_input.reset();
  e->prev_view = nullptr;
  e->prev_motion.clear();
  e->prev_global_x = e->prev_global_y = 0;
  e->ref_old.reset();
  e->ref_new.reset();
  e->have_ref = false;
  e->input_count = 0;
  e->tick_acc = 0;
  e->temporal_ref = 0;
  e->base_sec = e->last_base_sec = 0;
  // Places the last I-VOP a whole group before picture 0.
  e->last_ivop_number = -e->params.gop_length;
  e->last_ref_number = -1;
  e->last_ref_sched = -1;
  e->headers_done = false;
  e->coded_since_start = 0;
  std::fill(e->inter_count.begin(), e->inter_count.end(), 0);
  // Row contexts: max_threads, or 3 per logical processor less 2; never more than the rows. The
  // pool has one thread per processor at most; the calling thread works beside it.
  const int cpus = std::max(1, CThreadPool::LogicalProcessors());
  // 8 processors ask for 22 contexts, which a picture of 18 rows cuts to 18; the pool then gets 8
  // threads.
  int contexts = e->params.max_threads > 0 ? e->params.max_threads : 3 * cpus - 2;
  contexts = std::clamp(contexts, 1, std::max(e->mb_h, 1));
  e->workers = contexts;
  e->pool_threads = 0;
  // Raised before the pool goes, to send lingering helpers away, and lowered again so that the new
  // pool's helpers may linger.
  e->helpers.closing.store(true);
  e->pool.reset();
  e->helpers.closing.store(false);
  e->helpers.queued.store(0);  // the old pool's queued helpers went with it
  if (contexts > 1) {
    e->pool_threads = std::min(contexts, cpus);
    e->pool = std::make_unique<CThreadPool>(false, e->pool_threads);
  }
  e->started = true;
  return 0;
}

// Drops queued pictures without coding them and zeroes the statistics, so flushing and the summary
// come before it. Null is accepted.
int m4_engine_stop(m4_engine* e) {
  if (!e) return 0;
  e->stats = m4_stats_block{};
  e->rc.reset();
  e->queue.clear();
  e->prev_input.reset();
  // Points into the queue or at prev_input, both just released.
  e->prev_view = nullptr;
  e->ref_old.reset();
  e->ref_new.reset();
  e->recon.reset();
  e->spares.clear();
  e->input_spares.clear();
  e->last_recon = nullptr;
  e->helpers.closing.store(true);
  e->pool.reset();
  e->helpers.closing.store(false);
  e->helpers.queued.store(0);
  e->started = false;
  return 0;
}

int m4_engine_destroy(m4_engine* e) {
  if (!e) return -3;
  m4_engine_stop(e);
  delete e;
  return 0;
}

// The PSNR columns appear only when an overall value has been gathered. Rates are printed in
// thousands of bits per second.
int m4_print_summary(m4_engine* e) {
  if (!e || !e->cb) return -1;
  const auto& s = e->stats;
  if (s.overall_all > 0)
    e->cb->inf_printf("%6d %5.1f %7.1f(%7.1f) %6.3f %6.3f %6.3f %6.3f %6.3f\n", s.pictures_coded, s.speed,
                      s.average_kbps, e->params.target_bitrate / 1000.0, e->params.frame_rate, s.overall_y,
                      s.overall_cb, s.overall_cr, s.overall_all);
  else
    e->cb->inf_printf("%6d %5.1f %7.1f(%7.1f) %6.3f\n", s.pictures_coded, s.speed, s.average_kbps,
                      e->params.target_bitrate / 1000.0, e->params.frame_rate);
  return 0;
}
