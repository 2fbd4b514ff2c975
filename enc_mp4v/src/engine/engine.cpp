// Engine creation, derived coding parameters, start and teardown.
#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "../kernels/m4_kernels.h"

namespace {

int gcd_positive(int a, int b) {
  while (a != b) {
    if (a > b)
      a -= b;
    else
      b -= a;
  }
  return a;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void m4_reduce_fraction(int* n, int* d) {
  for (int k = *n; k >= 2;) {
    if (*n % k == 0 && *d % k == 0) {
      *n /= k;
      *d /= k;
      k = *n;
    } else {
      --k;
    }
  }
  if (*d >= 65536) {
    const float s = static_cast<float>(*d) / 65535.0f;
    *n = static_cast<int>(*n / s);
    *d = static_cast<int>(*d / s);
  }
}

int m4_aspect_ratio(const m4_engine_params* p, int* par_x, int* par_y) {
  if (p->par_mode != 0 && p->par_mode != 20) return p->par_mode;
  if (*par_x <= 0 || *par_y <= 0) {
    *par_x = *par_y = 1;
    return 1;
  }
  int64_t a = static_cast<int64_t>(*par_x) * p->height;
  int64_t b = static_cast<int64_t>(*par_y) * p->width;
  static const int std_par[5][2] = {{1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
  for (int i = 0; i < 5; ++i) {
    if (b * std_par[i][0] - a * std_par[i][1] == 0) {
      *par_x = std_par[i][0];
      *par_y = std_par[i][1];
      return i + 1;
    }
  }
  const int64_t g = gcd_positive(static_cast<int>(a), static_cast<int>(b));
  a /= g;
  b /= g;
  while (a > 255 || b > 255) {
    a /= 2;
    b /= 2;
  }
  // A ratio halved to zero would be a forbidden value in the header.
  *par_x = static_cast<int>(std::max<int64_t>(a, 1));
  *par_y = static_cast<int>(std::max<int64_t>(b, 1));
  return 15;
}

void m4_derive_coding_params(m4_engine* e, m4_engine_params* p) {
  static const uint8_t sp_pli[] = {0x08, 0x01, 0x02, 0x03, 0x04, 0x05};
  if (p->profile == 0 && p->level >= 0 && p->level <= 5)
    e->profile_level = sp_pli[p->level];
  else if (p->profile == 0 && p->level == 10)
    e->profile_level = 0x09;
  else if (p->profile == 1 && p->level >= 0 && p->level <= 5)
    e->profile_level = static_cast<uint8_t>(0xF0 + p->level);
  e->short_header = p->h263_mode != 0;
  e->mpeg_quant = !e->short_header && p->quant_type == 1;

  e->b_count = p->b_vop_count;
  e->adaptive_b = p->b_vop_count > 0 && p->adaptive_b_vops;

  int n = (p->resync_marker && p->slice_count) ? p->slice_count : 1;
  n = std::min(n, e->mb_h);
  e->packets = std::max(n, 1);
  e->rows_per_packet = e->mb_h / e->packets;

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
    else {
      e->source_format = 6;
      e->plusptype = true;
    }
  }

  // Quarter-sample motion is not implemented: the layer is written as half-sample.
  e->vol_type = 1;
  e->vol_id = false;
  e->vol_verid = 1;
  e->vol_priority = 0;

  e->par_w = p->par_x;
  e->par_h = p->par_y;
  e->aspect_code = m4_aspect_ratio(p, &e->par_w, &e->par_h);
  p->par_x = e->par_w;
  p->par_y = e->par_h;

  e->vbv_params = p->write_vbv_params && p->target_bitrate > 0 && p->vbv_buffer_size > 0;
  e->vol_control = e->b_count > 0 || e->vbv_params;
  e->low_delay = e->b_count == 0;

  int d = static_cast<int>(27000000.0 / p->frame_rate + 0.5);
  int res = 27000000;
  m4_reduce_fraction(&res, &d);
  e->time_resolution = std::max(res, 1);
  e->time_increment = std::max(d, 1);
  int bits = 1;
  while ((1 << bits) < e->time_resolution) ++bits;
  e->time_bits = e->time_resolution <= 2 ? 1 : bits;

  if (p->h263_mode == 1) p->annex_d = p->annex_i = p->annex_j = p->annex_k = p->annex_t = 0;
}

int m4_engine_create(const m4_engine_params* params, m4_engine** out, const m4_callbacks* cb,
                     IMPEG4VideoCallback* callback) {
  if (out) *out = nullptr;
  if (!params || !out) {
    if (cb) M4_DBG(cb, "MPEG4: Invalid pointer of pParam.");
    return -3;
  }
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
  e->pad_cols = (16 - e->snap_w % 16) % 16;
  e->pad_rows = (16 - e->snap_h % 16) % 16;
  e->coded_w = e->snap_w + e->pad_cols;
  e->coded_h = e->snap_h + e->pad_rows;
  e->mb_w = e->coded_w / 16;
  e->mb_h = e->coded_h / 16;
  // Worst case of one picture: every coefficient of every block escaped.
  const size_t bytes = static_cast<size_t>(e->mb_w) * e->mb_h * 1600 + 8192;
  e->out_buffer.assign(bytes / 4, 0);
  e->writer.init(e->out_buffer.data(), bytes, true);
  e->mbs.resize(static_cast<size_t>(e->mb_w) * e->mb_h);
  e->row_buffers.assign(static_cast<size_t>(e->mb_h),
                        std::vector<uint32_t>(static_cast<size_t>(e->mb_w) * 400 + 16));
  e->progress = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(e->mb_h));
  m4_derive_coding_params(e, &e->params);
  *out = e;
  return 0;
}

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
  rp.filler_rate = p.filler_rate;
  rp.gop_length = p.gop_length;
  rp.frame_rate = p.frame_rate;
  rp.h263_mode = p.h263_mode;
  rp.quality_index = p.quality_index;
  if (rp.mode == 4) {
    rp.mode = 0;
    rp.filler = 1;
    rp.bit_rate = static_cast<int>(p.filler_rate * p.frame_rate / p.gop_length);
  }
  rp.constant_rate = rp.mode == 0;
  if (p.rc_pass > 1) rp.stats_in = p.stats_file_name;
  if (p.rc_pass > 0) rp.stats_out = p.stats_out_name;
  e->rc = std::make_unique<m4_rate_control>(rp);
}

int m4_engine_start(m4_engine* e) {
  const m4k::kernel_choice kernels = m4k::kernels_init();
  e->kernel_flags = static_cast<int>(kernels.flags);
  e->kernels = kernels.kernels;
  e->f_code = e->params.fixed_f_code ? e->params.fixed_f_code : 1;
  e->stats = m4_stats_block{};
  e->stats.start_clock = e->stats.last_clock = now_ms();
  m4_make_rate_control(e);
  e->queue.clear();
  e->ref[0].reset();
  e->ref[1].reset();
  e->have_ref = false;
  e->input_count = 0;
  e->tick_acc = 0;
  e->temporal_ref = 0;
  e->time_base_sec = 0;
  e->headers_done = false;
  // One worker per logical processor unless max_threads says otherwise; the calling thread waits.
  e->jobs.reset();
  e->pool = std::make_unique<CThreadPool>(false, e->params.max_threads > 0 ? e->params.max_threads : 0);
  e->jobs = std::make_unique<CJobGroup>(e->pool.get(), e->mb_h);
  e->started = true;
  return 0;
}

int m4_engine_stop(m4_engine* e) {
  if (!e) return 0;
  e->stats = m4_stats_block{};
  e->rc.reset();
  e->queue.clear();
  e->ref[0].reset();
  e->ref[1].reset();
  e->recon.reset();
  e->last_recon = nullptr;
  e->jobs.reset();
  e->pool.reset();
  e->started = false;
  return 0;
}

int m4_engine_destroy(m4_engine* e) {
  if (!e) return -3;
  m4_engine_stop(e);
  delete e;
  return 0;
}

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
