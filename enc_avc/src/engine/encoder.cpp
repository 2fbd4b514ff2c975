// The encoder object: settings and parameter state, the input queue, decoded picture buffer and
// picture encoder, the encode loop on the caller's thread or on one asynchronous worker, Drain
// and Abort, the status record with its quality measures, and the encoding summary.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine_internal.h"
#include "frame_jobs.h"
#include "h264in.h"
#include "host_au.h"
#include "rate_control.h"
#include "win32/time.h"

namespace avc {
namespace {

struct locked {
  CRITICAL_SECTION* cs;
  explicit locked(CRITICAL_SECTION* c) : cs(c) { EnterCriticalSection(cs); }
  ~locked() { LeaveCriticalSection(cs); }
};

class CVideoEncoderAVC final : public IAVCEncoder {
 public:
  CVideoEncoderAVC() {
    engine_settings_defaults(&state_.settings, &state_.geometry);
    engine_geometry_derive(&state_.settings, &state_.geometry, &state_.planes);
    InitializeCriticalSection(&status_lock_);
  }
  ~CVideoEncoderAVC() override {
    Close();
    DeleteCriticalSection(&status_lock_);
  }

  int GetState() override { return 0; }
  int LoadConfig(const char* path, avc_engine_settings* s, avc_frame_geometry* g, avc_input_description* f,
                 std::string* why) override {
    if (!s || !g || !f) return -1;
    return config_file_read(path, engine_config_keys(s, g, f).data(), why);
  }
  int ParseConfigArgs(const char* const* args, avc_engine_settings* s, avc_frame_geometry* g,
                      avc_input_description* f, std::string* why) override {
    if (!s || !g || !f) return -1;
    return config_args_parse(args, engine_config_keys(s, g, f).data(), why);
  }
  int WriteConfig(const char* path, avc_engine_settings* s, avc_frame_geometry* g, avc_input_description* f,
                  std::string* why) override {
    if (!s || !g || !f) return -1;
    return config_file_write(path, engine_config_keys(s, g, f).data(), why);
  }
  int GetDefaults(avc_engine_settings* s, avc_frame_geometry* g) override {
    return engine_settings_defaults(s, g);
  }
  int SetSettings(const avc_engine_settings* s, const avc_frame_geometry* g) override;
  int GetSettings(avc_engine_settings* s, avc_frame_geometry* g) override {
    if (!s || !g) return -2;
    *s = state_.settings;
    *g = state_.geometry;
    return 0;
  }
  int ValidateSettings(avc_engine_settings* s, avc_frame_geometry* g) override {
    return engine_settings_validate(s, g);
  }
  int UpdateSettings(const avc_engine_settings* s, const avc_frame_geometry* g) override;
  using IAVCEncoder::Init;
  int Init(const avc_allocator& heap, IVideoCallback* callback, int side_data_size) override;
  int Close() override;
  int WriteEndOfSequence() override;
  int Drain() override;
  int Abort() override;
  int PutPicture(const avc_input_picture* picture) override;
  int GetParameterSets(uint8_t* buffer, uint32_t* length) override;
  int GetStatus(avc_status* out) override;
  int PrintSummary(summary_printf_fn out) override;
  const char* RateControlMessage() override { return rc_.error.c_str(); }
  const char* InputMessage() override { return input_error_.c_str(); }

 private:
  static void encode_job(void* self) { static_cast<CVideoEncoderAVC*>(self)->encode_loop(); }
  void encode_loop();
  // Access unit, status, quality and marking of a coded picture; false when the host stopped.
  bool deliver(avc_picture_entry* e, avc_frame_store* store, const avc_picture_encoder* pe, bit_writer* out,
               int64_t t0);
  // Pictures in flight: a picture handed to a job after the waits its type needs (1; 0 when no
  // job or store is free, 2 when put off rather than wait, 3 when it is to be coded alone on this
  // thread, -1 when the host stopped), the oldest
  // one taken back, all of them taken back (false when the host stopped), or dropped.
  int launch(avc_picture_entry* e, int64_t t0);
  // Codes a picture the loop took, by a job or on this thread: 1 done, 0 put off (deferred_),
  // -1 when the host stopped.
  int code_entry(avc_picture_entry* e, int64_t t0, int held, bool resumed);
  // The picture put off is handed out, waiting as long as that takes; false when the host stopped.
  bool launch_deferred();
  bool take_back_oldest();
  bool take_back_all();
  void drop_flight();
  int build_components();
  void destroy_components();
  void derive_headers();
  int64_t now() const;
  int64_t to_ms(int64_t t) const;
  void quality(const avc_picture_entry* e, const avc_frame_store* store);
  int put_picture(const avc_input_picture* in);
  int put_compressed(const avc_input_picture* in, const avc_compressed_input* ci);
  int put_host_unit(const avc_compressed_input* ci);
  void wait_async() {
    if (async_group_) async_group_->WaitAll();
  }

  avc_param_state state_{};
  avc_headers hd_{};
  avc_config_view view_{};
  bool view_built_ = false;
  IVideoCallback* callback_ = nullptr;
  std::vector<uint8_t> side_;
  avc_status status_{};
  CRITICAL_SECTION status_lock_;
  int64_t start_time_ = 0;
  int64_t freq_ = 1000;
  const kernel_selection* kernels_ = nullptr;
  const colour_convert_table* colour_ = nullptr;
  avc_allocator heap_{nullptr, nullptr};
  bit_writer header_{}, out_{};
  std::unique_ptr<avc_gop_state> gop_;
  std::unique_ptr<avc_dpb> dpb_;
  std::unique_ptr<avc_picture_encoder> pe_;
  std::unique_ptr<avc_frame_jobs> frames_;
  avc_rate_control rc_{};
  std::unique_ptr<avc_rc_lag> lag_;  // rate control of the pictures in flight
  avc_rate_control alone_rc_{};      // the plan of a picture coded without jobs under the lag
  void lag_restart();
  int rc_failed_ = 0;
  std::unique_ptr<CThreadPool> async_pool_;
  std::unique_ptr<CJobGroup> async_group_;
  bool running_ = false;
  int64_t coded_ = 0;
  // The encode loop on PutPicture's own thread puts off a picture that would wait for the
  // oldest in flight: PutPicture returns and stores the next input while the pictures code.
  // The picture is handed out, in the same order, by the next loop or the next wait for all.
  bool inline_loop_ = false, may_defer_ = false;
  avc_picture_entry* deferred_ = nullptr;
  int64_t deferred_t0_ = 0;
  int deferred_held_ = 0;
  int64_t last_delivery_ = 0;  // pictures in flight overlap: encoding time counts once
  std::atomic<int> abort_{0};
  std::atomic<int> stopped_{0};  // the callback asked to stop (output failure)
  // Memory for coding a picture could not be had: coding stops, PutPicture and Drain report it.
  std::atomic<int> out_of_memory_{0};
  void fail_out_of_memory() {
    out_of_memory_ = 1;
    stopped_ = 1;
  }
  void encode_loop_steps();
  avc_au_desc last_desc_{};
  double sse_sum_[3] = {0, 0, 0};
  bool progress_header_ = false;  // the progress header went out before the first line
  std::unique_ptr<h264in_parser> h264in_;
  avc_host_units host_;  // host access units of the intra classes
  int64_t passed_units_ = 0;
  std::string input_error_;
};

int CVideoEncoderAVC::SetSettings(const avc_engine_settings* s, const avc_frame_geometry* g) {
  if (!s || !g) return -1;
  avc_engine_settings copy = *s;
  avc_frame_geometry gcopy = *g;
  if (ValidateSettings(&copy, &gcopy) < 0) return -1;
  state_.settings = copy;
  state_.geometry = gcopy;
  engine_geometry_derive(&state_.settings, &state_.geometry, &state_.planes);
  return 0;
}

int CVideoEncoderAVC::UpdateSettings(const avc_engine_settings* s, const avc_frame_geometry* g) {
  if (!s || !g) return -1;
  avc_engine_settings copy = *s;
  avc_frame_geometry gcopy = *g;
  if (ValidateSettings(&copy, &gcopy) < 0) return -1;
  if (running_ && gop_analysis_threaded(gop_.get())) {
    // The update reaches the pictures that the encode loop takes after it, counted as if
    // PutPicture had analysed every picture stored so far: the loop first catches up.
    wait_async();
    gop_queue_settle(gop_.get());
    encode_loop();
  }
  param_state_set_pending(&state_, &copy, &gcopy);
  if (gop_) gop_request_timebase_reset(gop_.get());
  return 0;
}

void CVideoEncoderAVC::derive_headers() {
  sps_setup(&hd_.sps, &state_.settings, &state_.geometry);
  // Lists read from a scaling-matrix file go into the sequence parameter set as the quantisation
  // tables use them.
  const avc_engine_settings& s = state_.settings;
  if (hd_.sps.seq_scaling_matrix_present && s.ScalingMatrixFile[0] && !intra_class(&s)) {
    avc_scaling_state st;
    scaling_state_from_settings(&st, &s);
    bool any = false;
    for (int i = 0; i < 8; ++i) any |= st.present[i] != 0;
    if (!any && scaling_matrix_file_read(s.ScalingMatrixFile, &st) == 0)
      for (int i = 0; i < 8; ++i) {
        hd_.sps.scaling_list_present[i] = st.present[i];
        hd_.sps.use_default[i] = st.use_default[i];
        if (i < 6)
          std::memcpy(hd_.sps.scaling_4x4[i], st.list4x4[i], sizeof hd_.sps.scaling_4x4[i]);
        else
          std::memcpy(hd_.sps.scaling_8x8[i - 6], st.list8x8[i - 6], sizeof hd_.sps.scaling_8x8[i - 6]);
      }
  }
  sps_ext_setup(&hd_.ext, &state_.settings);
  pps_setup(&hd_.pps, &state_.settings);
}

int64_t CVideoEncoderAVC::now() const {
  if (state_.settings.PreciseTimeMeasurement) {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    return int64_t(c.QuadPart);
  }
  return int64_t(GetTickCount64());
}

int64_t CVideoEncoderAVC::to_ms(int64_t t) const {
  return state_.settings.PreciseTimeMeasurement ? t * 1000 / std::max<int64_t>(freq_, 1) : t;
}

int CVideoEncoderAVC::build_components() {
  const avc_engine_settings* s = &state_.settings;
  engine_geometry_derive(s, &state_.geometry, &state_.planes);
  derive_headers();
  if (view_built_) config_view_free(&view_);
  if (config_view_build(&state_, &view_) < 0) return -1;
  view_built_ = true;
  // Output writers: the largest access unit of the picture size, grown when a unit needs more.
  const size_t mbs = size_t(state_.planes.mbs.width) * size_t(state_.planes.mbs.height);
  bs_free(&out_);
  bs_free(&header_);
  const size_t out_bytes = std::max<size_t>(mbs * 512 + 65536, 1024);
  bs_create_from(&out_, out_bytes, &heap_);
  bs_create_from(&header_, 1 << 17, &heap_);
  if (!out_.start || !header_.start) return -1;
  gop_ = std::make_unique<avc_gop_state>();
  const int in_flight = frame_jobs_count(s);
  if (gop_queue_create(gop_.get(), s, &view_, &heap_, in_flight) < 0) return -1;
  dpb_ = std::make_unique<avc_dpb>();
  if (dpb_create(dpb_.get(), s, state_.planes, &heap_, in_flight) < 0) return -1;
  pe_ = std::make_unique<avc_picture_encoder>();
  if (picture_encoder_create(pe_.get(), s, &view_, &hd_, kernels_, &heap_, &header_, &out_) < 0) return -1;
  frames_ = std::make_unique<avc_frame_jobs>();
  if (frame_jobs_create(frames_.get(), in_flight, s, &view_, &hd_, kernels_, &heap_, out_bytes, 1 << 17,
                        pe_.get()) < 0)
    return -1;
  if (rc_create(&rc_, s, &hd_, state_.planes.mbs.width, state_.planes.mbs.height, view_.level) < 0) {
    rc_failed_ = 1;
    return -1;
  }
  pe_->rc = &rc_;
  gop_->rc = &rc_;
  lag_restart();
  return 0;
}

void CVideoEncoderAVC::lag_restart() {
  if (!lag_) lag_ = std::make_unique<avc_rc_lag>();
  rc_lag_reset(lag_.get(), &rc_);
  // One thread plans as the pictures in flight are planned, so the stream is the same for any
  // number of threads.
  if (frames_)
    frames_->lag = rc_.core && !rc_.fixed && frame_jobs_fly(&state_.settings) ? lag_.get() : nullptr;
}

void CVideoEncoderAVC::destroy_components() {
  if (frames_) frame_jobs_destroy(frames_.get());
  frames_.reset();
  rc_destroy(&rc_);
  if (pe_) picture_encoder_destroy(pe_.get());
  pe_.reset();
  if (dpb_) dpb_destroy(dpb_.get(), &heap_);
  dpb_.reset();
  if (gop_) gop_queue_destroy(gop_.get(), &heap_);
  gop_.reset();
  if (view_built_) config_view_free(&view_);
  view_built_ = false;
  bs_free(&out_);
  bs_free(&header_);
}

int CVideoEncoderAVC::Init(const avc_allocator& heap, IVideoCallback* callback, int side_data_size) {
  Close();
  // Blocks made before go back to the heap they came from (Close), the new ones come from this one.
  heap_ = heap;
  callback_ = callback;
  status_ = avc_status{};
  last_desc_ = avc_au_desc{};
  host_ = avc_host_units{};
  for (double& v : sse_sum_) v = 0;
  side_.assign(size_t(std::max(side_data_size, 0)), 0);
  rc_failed_ = 0;
  rc_.error.clear();
  // The instance's own kernels: another instance at another CPU level cannot change them.
  kernels_ = &kernels_init(state_.settings.CpuOpt);
  colour_ = &colour_select_table(kernels_->flags);
  if (build_components() < 0) {
    destroy_components();
    return -1;
  }
  status_.frame_rate = state_.settings.NumUnitsInTick > 0
                           ? double(state_.settings.TimeScale) / state_.settings.NumUnitsInTick
                           : 0.0;
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  freq_ = int64_t(f.QuadPart);
  start_time_ = now();
  async_pool_.reset(new CThreadPool(true, state_.settings.detach_thread ? 1 : -2));
  inline_loop_ = !state_.settings.detach_thread;
  may_defer_ = false;
  deferred_ = nullptr;
  async_group_.reset(new CJobGroup(async_pool_.get(), 1));
  coded_ = 0;
  last_delivery_ = 0;
  abort_ = 0;
  stopped_ = 0;
  running_ = true;
  return 0;
}

int CVideoEncoderAVC::Close() {
  if (h264in_) h264in_free(h264in_.get());
  h264in_.reset();
  if (!running_) return 0;
  abort_ = 1;
  wait_async();
  drop_flight();
  deferred_ = nullptr;
  async_group_.reset();
  async_pool_.reset();
  destroy_components();
  running_ = false;
  return 0;
}

void CVideoEncoderAVC::quality(const avc_picture_entry* e, const avc_frame_store* store) {
  const avc_engine_settings* s = &state_.settings;
  if (!s->CalcQuality) return;
  const int w = state_.geometry.Width, h = state_.geometry.Height;
  const bool deep = store->planes.sample_bytes == 2;
  const plane_set& src = deep ? e->slot->deep : e->slot->planes;
  const plane_set& rec = store->planes;
  // 4:2:2 chroma is as high as luma, 4:4:4 chroma also as wide; monochrome chroma is not coded
  // (its grey planes count as equal).
  const int ch = s->ChromaFormat >= 2 ? h : h / 2, cw = s->ChromaFormat == 3 ? w : w / 2;
  double n[3] = {double(w) * h, double(cw) * ch, double(cw) * ch};
  double e2[3];
  for (int c = 0; c < 3; ++c) {
    const int k = c ? 1 : 0;
    if (c && s->ChromaFormat == 0) {
      e2[c] = 0;
      continue;
    }
    e2[c] = deep ? double(plane_sse_16bit(src.origin16(c), src.stride[k], rec.origin16(c), rec.stride[k],
                                          c ? cw : w, c ? ch : h))
                 : double(plane_sse_8bit(src.origin[c], src.stride[k], rec.origin[c], rec.stride[k],
                                         c ? cw : w, c ? ch : h));
  }
  const int peak_bits = deep ? s->BitDepthLuma : 8;
  locked l(&status_lock_);
  const double frames = double(status_.frames_encoded);
  for (int c = 0; c < 3; ++c) {
    sse_sum_[c] += e2[c];
    status_.sse_sum[c] = sse_sum_[c];
    status_.psnr_last[c] = psnr_from_sse(n[c], e2[c], peak_bits);
    // The session's PSNR comes from the summed error, not from averaged picture PSNRs.
    status_.psnr_session[c] = psnr_from_sse(n[c] * frames, sse_sum_[c], peak_bits);
  }
  const double all_n = n[0] + 2 * n[1];
  status_.sse_sum[3] = sse_sum_[0] + sse_sum_[1] + sse_sum_[2];
  status_.psnr_last[3] = psnr_from_sse(all_n, e2[0] + e2[1] + e2[2], peak_bits);
  status_.psnr_session[3] = psnr_from_sse(all_n * frames, status_.sse_sum[3], peak_bits);
}

void CVideoEncoderAVC::encode_loop() {
  // A failed allocation of the standard containers ends the coding as a failed allocation of the
  // engine's own does, on whatever thread runs the loop.
  try {
    encode_loop_steps();
  } catch (const std::bad_alloc&) {
    fail_out_of_memory();
  }
}

void CVideoEncoderAVC::encode_loop_steps() {
  const avc_engine_settings* s = &state_.settings;
  const int64_t D =
      int64_t(s->encoding_buffering) * (s->NumUnitsInTick > 0 ? s->TimeScale / s->NumUnitsInTick : 1);
  for (;;) {
    if (abort_ || stopped_) return;
    if (deferred_) {
      avc_picture_entry* e = deferred_;
      deferred_ = nullptr;
      if (code_entry(e, deferred_t0_, deferred_held_, true) <= 0) return;
      continue;
    }
    const int64_t pushed = gop_pushed(gop_.get()), taken = gop_taken(gop_.get());
    const int held = gop_->hold_back ? 1 : 0;
    if (gop_->hold_back && pushed - taken < D) return;
    avc_picture_entry* e = gop_queue_next(gop_.get());
    if (!e) return;
    const int64_t t0 = now();
    // New settings reach no picture in flight.
    if ((state_.tools_changed || ((e->flags & pic_idr) && state_.update_pending)) && !take_back_all()) return;
    // Settings updates: the coding tools before every picture, everything at an IDR.
    param_state_apply_tools(&state_);
    if ((e->flags & pic_idr) && state_.update_pending) {
      const avc_frame_geometry before = state_.geometry;
      if (param_state_apply_pending(&state_)) {
        // The picture buffer and the picture encoders follow the new settings.
        frame_jobs_destroy(frames_.get());
        picture_encoder_destroy(pe_.get());
        dpb_destroy(dpb_.get(), &heap_);
        derive_headers();
        config_view_free(&view_);
        const int in_flight = frame_jobs_count(s);
        *dpb_ = avc_dpb{};
        *pe_ = avc_picture_encoder{};
        *frames_ = avc_frame_jobs{};
        // The jobs' writers are as large as the loop's.
        const size_t out_bytes = out_.capacity;
        // What was made is freed by Close, as after a failed Init.
        if (config_view_build(&state_, &view_) < 0 ||
            dpb_create(dpb_.get(), s, state_.planes, &heap_, in_flight) < 0 ||
            picture_encoder_create(pe_.get(), s, &view_, &hd_, kernels_, &heap_, &header_, &out_) < 0 ||
            frame_jobs_create(frames_.get(), in_flight, s, &view_, &hd_, kernels_, &heap_, out_bytes, 1 << 17,
                              pe_.get()) < 0) {
          fail_out_of_memory();
          return;
        }
        // Rate, buffer and mode take effect here, with the parameter sets that announce them.
        rc_rebuild(&rc_, s, &hd_, state_.planes.mbs.width, state_.planes.mbs.height, view_.level);
        pe_->rc = &rc_;
        lag_restart();
        (void)before;
      }
    }
    if (code_entry(e, t0, held, false) <= 0) return;
  }
}

int CVideoEncoderAVC::code_entry(avc_picture_entry* e, int64_t t0, int held, bool resumed) {
  const avc_engine_settings* s = &state_.settings;
  int launched = 0;
  // The planes built for the last reference are complete before any store is read or reused.
  avc_halfpel_settle(pe_.get());
  // A picture put off was allowed its job when it was taken; nothing has changed since.
  if (resumed || frame_jobs_allowed(frames_.get(), &rc_, pe_.get())) {
    if (!resumed) {
      frames_->queue_flag = held ? 0 : 1;
      frames_->queued = gop_pushed(gop_.get()) - gop_taken(gop_.get());
    }
    launched = launch(e, t0);
    if (launched < 0) return -1;
    if (launched == 2) {
      deferred_ = e;
      deferred_t0_ = t0;
      deferred_held_ = held;
      return 0;
    }
    if (launched == 1) {
      ++coded_;
      return 1;
    }
  }
  {
    // One picture at a time: those in flight go out first.
    if (!take_back_all()) return -1;
    avc_frame_store* store = dpb_get_store(dpb_.get(), e->flags);
    dpb_prepare_picture(dpb_.get(), store, e, s);
    // The size check keeps room for the pictures waiting in the queue, unless one is held back
    // for the lookahead.
    pe_->queue_flag = held ? 0 : 1;
    pe_->queued = gop_pushed(gop_.get()) - gop_taken(gop_.get());
    // Without jobs, a picture the jobs would code is planned and coded as they plan and code it.
    const bool planned = frames_->lag && (frames_->jobs.size() < 2 || launched == 3) &&
                         pe_->pending_state == 0 && pe_->air_step == 0;
    if (planned) {
      rc_lag_plan(frames_->lag, &alone_rc_, e);
      pe_->rc = &alone_rc_;
      pe_->fallback = 0;
    }
    if (host_unit_due(&host_, e)) {
      host_unit_write(&host_, pe_.get(), e);
    } else {
      host_unit_before_coded(&host_, e);
      avc_encode_picture(pe_.get(), e, store, dpb_.get());
    }
    pe_->rc = &rc_;
    if (pe_->out_of_memory) {
      fail_out_of_memory();
      return -1;
    }
    if (planned)
      rc_lag_apply(frames_->lag, &alone_rc_, e);
    else if (frames_->lag)
      rc_lag_note(frames_->lag, e);
    ++coded_;
    if (!deliver(e, store, pe_.get(), &out_, t0)) return -1;
    // The next picture predicts from it: its half-sample planes are built while the caller
    // stores and analyses that picture.
    avc_halfpel_prefetch(pe_.get(), store);
  }
  return 1;
}

bool CVideoEncoderAVC::launch_deferred() {
  if (!deferred_) return true;
  avc_picture_entry* e = deferred_;
  deferred_ = nullptr;
  const bool may = may_defer_;
  may_defer_ = false;
  const int r = code_entry(e, deferred_t0_, deferred_held_, true);
  may_defer_ = may;
  return r > 0;
}

int CVideoEncoderAVC::launch(avc_picture_entry* e, int64_t t0) {
  avc_frame_jobs* f = frames_.get();
  // The weights of a fade come from the statistics of whole references.
  if (e->slot && e->slot->kind == kind_fade && !take_back_all()) return -1;
  // Put off rather than wait for the oldest picture in flight, where the loop may.
  const auto must_wait = [&] {
    return may_defer_ && !f->flight.empty() &&
           WaitForSingleObject(f->flight.front()->done, 0) != WAIT_OBJECT_0;
  };
  // A rate-controlled picture is planned from the pictures rc_lag before it as coded.
  if (f->lag)
    while (rc_lag_must_wait(f->lag)) {
      if (must_wait()) return 2;
      if (!take_back_oldest()) return -1;
    }
  // A picture no other picture can code beside (the control still measuring the picture types)
  // is coded by the loop's own picture encoder, on every thread rather than a job's share.
  if (f->lag && f->flight.empty() && rc_lag_alone(f->lag)) return 3;
  for (;;) {
    while (!frame_jobs_free(f)) {
      if (must_wait()) return 2;
      if (!take_back_oldest()) return -1;
    }
    if (frame_jobs_launch(f, e, dpb_.get(), &state_.settings, t0)) return 1;
    // Every store is held by a picture in flight or by the lists.
    if (f->flight.empty()) return 0;
    if (!take_back_oldest()) return -1;
  }
}

bool CVideoEncoderAVC::take_back_oldest() {
  // A picture the buffer made shrink after it published rows is coded again, and those after it.
  if (!abort_ && !stopped_ && frames_->lag) frame_jobs_settle_oldest(frames_.get());
  avc_frame_job* j = frame_jobs_take_oldest(frames_.get());
  if (!j) return true;
  frame_jobs_unpin(j);
  if (j->pe.out_of_memory) fail_out_of_memory();
  if (abort_ || stopped_) {
    j->store->flags &= ~0x40;
    drop_flight();
    return false;
  }
  if (frames_->lag && j->rc.lag) rc_lag_apply(frames_->lag, &j->rc, &j->entry);
  if (!deliver(&j->entry, j->store, &j->pe, &j->out, j->started)) {
    drop_flight();
    return false;
  }
  return true;
}

bool CVideoEncoderAVC::take_back_all() {
  if (!launch_deferred()) return false;
  while (frames_ && !frames_->flight.empty())
    if (!take_back_oldest()) return false;
  return true;
}

void CVideoEncoderAVC::drop_flight() {
  if (!frames_) return;
  // A job checking its buffer waits for the pictures before it to be applied, which dropped
  // pictures never are.
  if (frames_->lag) rc_lag_drop(frames_->lag);
  while (avc_frame_job* j = frame_jobs_take_oldest(frames_.get())) {
    frame_jobs_unpin(j);
    j->store->flags &= ~0x40;
    gop_queue_release(gop_.get(), &j->entry, nullptr, 0);
  }
}

bool CVideoEncoderAVC::deliver(avc_picture_entry* e, avc_frame_store* store, const avc_picture_encoder* pe,
                               bit_writer* out, int64_t t0) {
  const avc_engine_settings* s = &state_.settings;
  // Status.
  {
    locked l(&status_lock_);
    ++status_.frames_encoded;
    status_.duration_fields += int32_t(e->duration);
    status_.bits_written += double(bs_bytes(out)) * 8;
    status_.average_bit_rate =
        status_.duration_fields ? status_.bits_written * 2 * status_.frame_rate / status_.duration_fields : 0;
    rc_cpb_fullness(&rc_, &status_.fullness_before, &status_.fullness_after);
    status_.qp_min_last = pe->qp_min;
    status_.qp_max_last = pe->qp_max;
    status_.qp_avg_last = pe->qp_avg;
    status_.qp_avg_sum += pe->qp_avg;
  }
  quality(e, store);
  {
    locked l(&status_lock_);
    const int64_t t1 = now();
    status_.elapsed = t1 - start_time_;
    status_.encoding_time += t1 - std::max(t0, last_delivery_);
    last_delivery_ = t1;
  }
  if (callback_) {
    avc_au_desc d{};
    d.data = out->start;
    d.bytes = int32_t(bs_bytes(out));
    d.picture_type = e->type;
    d.display_number = e->display_number + s->PicNumOffset;
    d.coding_number = e->coding_number + s->PicNumOffset;
    d.duration = int32_t(e->duration);
    const int64_t base = 2 * int64_t(e->slot->frame_number_offset) + s->pulldown_offset;
    d.presentation_count = e->pts + base;
    // Decoding runs the reorder delay ahead of presentation, so that no picture is
    // presented before it is decoded.
    d.decode_count = e->dts + base - e->reorder_delay;
    d.event_code = e->kind == kind_scene_cut ? 1 : e->kind == kind_chapter ? 4 : 0;
    d.pic_struct = e->pic_struct;
    d.idr = (e->flags & pic_idr) != 0;
    d.sequence_start = uint8_t(pe->wrote_sps);
    d.pps = uint8_t(pe->wrote_pps);
    void* preview = e->slot->option_a;
    d.side_length = gop_queue_release(gop_.get(), e, side_.data(), int(side_.size()));
    d.side_data = d.side_length > 0 ? side_.data() : nullptr;
    last_desc_ = d;
    if (callback_->OnAccessUnit(&d) == 1) {
      stopped_ = 1;
      dpb_mark_reference(dpb_.get(), store, state_.geometry.Width, state_.geometry.Height);
      return false;
    }
    if (preview) {
      avc_preview_info pv{};
      pv.request = preview;
      for (int c = 0; c < 3; ++c) pv.planes[c] = store->planes.origin[c];
      // Strides in samples: bytes for 8-bit pictures, 16-bit words for deeper ones.
      pv.strides[0] = store->planes.stride[0];
      pv.strides[1] = pv.strides[2] = store->planes.stride[1];
      pv.bit_depth = store->planes.sample_bytes == 2 ? s->BitDepthLuma : 8;
      pv.sample_bytes = store->planes.sample_bytes;
      pv.chroma_format = s->ChromaFormat;
      pv.width = state_.geometry.Width;
      pv.height = state_.geometry.Height;
      callback_->OnPreview(&pv);
    }
  } else {
    gop_queue_release(gop_.get(), e, nullptr, 0);
  }
  dpb_mark_reference(dpb_.get(), store, state_.geometry.Width, state_.geometry.Height);
  return true;
}

int CVideoEncoderAVC::PutPicture(const avc_input_picture* in) {
  if (!running_ || !in) return -1;
  if (out_of_memory_) return avc_out_of_memory;
  int r;
  if (in->passthrough) {
    const auto* ci = static_cast<const avc_compressed_input*>(in->passthrough);
    // Compressed input and host access units; other records are refused rather than dropped.
    if ((ci->kind & 0xFFFF) == avc_host_unit_kind)
      r = put_host_unit(ci);
    else if ((ci->kind & 0xFFFF) != avc_compressed_input_kind)
      return -1;
    else
      r = put_compressed(in, ci);
  } else {
    input_error_.clear();
    r = put_picture(in);
  }
  return out_of_memory_ ? avc_out_of_memory : r;
}

int CVideoEncoderAVC::put_host_unit(const avc_compressed_input* ci) {
  input_error_.clear();
  if (!intra_class(&state_.settings)) {
    input_error_ = "host access units are taken by the intra classes only";
    return -1;
  }
  if (ci->length <= 0 || !ci->data) {
    input_error_ = "a host access unit without data";
    return -1;
  }
  // The loop of the pictures before has delivered them: the unit goes with the next picture.
  wait_async();
  input_error_ =
      host_unit_take(&host_, ci->data, size_t(ci->length), &hd_, out_.capacity, gop_->queue.submissions);
  return input_error_.empty() ? 0 : -1;
}

int CVideoEncoderAVC::put_compressed(const avc_input_picture* in, const avc_compressed_input* ci) {
  const avc_engine_settings* s = &state_.settings;
  input_error_.clear();
  if (ci->length < 0 || (ci->length > 0 && !ci->data)) {
    input_error_ = "a compressed input without data";
    return -1;
  }
  const bool pass = (ci->flags & avc_compressed_passthrough) != 0;
  if (!h264in_) {
    // The frame rate is TimeScale / NumUnitsInTick here; pictures passed through are of the
    // session's size as those coded again are.
    h264in_ = h264in_create(ci->flags, 0, s->TimeScale, s->NumUnitsInTick, state_.geometry.Width,
                            state_.geometry.Height);
    if (!h264in_) {
      input_error_ = "no memory for the compressed input";
      return -1;
    }
    passed_units_ = 0;
  } else if (h264in_->passthrough != pass) {
    input_error_ = "the compressed input switched between pass-through and re-encoding";
    return -1;
  }
  h264in_parser* p = h264in_.get();
  const bool end = ci->length == 0;
  const size_t length = size_t(ci->length);
  size_t off = 0;
  for (;;) {
    if (!end && off >= length && !p->pending) return 0;
    off += h264in_feed(p, end ? nullptr : ci->data + off, end ? 0 : length - off);
    switch (p->state) {
      case h264in_picture_ready: {
        avc_input_picture pic = *in;
        pic.data = p->picture.get();
        pic.width = p->width;
        pic.height = p->height;
        pic.stride = p->width;
        pic.colour_code = 0;  // YV12: the decoder's planes are Y, V, U
        pic.passthrough = nullptr;
        const int r = put_picture(&pic);
        if (r != 0) {
          if (input_error_.empty()) input_error_ = "the encoder refused a decoded picture";
          return r;
        }
        break;
      }
      case h264in_unit_ready: {
        if (!callback_ || stopped_) return -1;
        avc_au_desc d{};
        d.data = p->unit;
        d.bytes = int32_t(p->unit_bytes);
        d.picture_type = -1;
        d.display_number = s->PicNumOffset + 2 * passed_units_;
        d.coding_number = d.display_number;
        d.duration = 2;
        // Times in decoding order: the unit's own order is not looked into.
        d.presentation_count = d.decode_count = 2 * passed_units_;
        d.passed_type = p->unit_slice_type;
        d.idr = uint8_t(p->unit_idr);
        d.sequence_start = uint8_t(p->unit_sps);
        ++passed_units_;
        last_desc_ = d;
        if (callback_->OnAccessUnit(&d) == 1) {
          stopped_ = 1;
          return -1;
        }
        break;
      }
      case h264in_end:
        return 0;
      case h264in_working:
        break;
      default:
        input_error_ = p->error.empty() ? "the compressed input is refused" : p->error;
        return -1;
    }
  }
}

int CVideoEncoderAVC::put_picture(const avc_input_picture* in) {
  const avc_engine_settings* s = &state_.settings;
  // A stream with auxiliary pictures codes each picture's alpha plane, which only planar 4:2:0
  // pictures carry (option value D); without it the slot would keep an older picture's alpha.
  if (aux_pictures_coded(s) && (!in->option_d || (in->colour_code != 0 && in->colour_code != 1))) {
    input_error_ = in->option_d ? "auxiliary (alpha) pictures are coded from YV12 or I420 pictures"
                                : "the picture carries no alpha plane for its auxiliary picture";
    return -1;
  }
  {
    locked l(&status_lock_);
    ++status_.pictures_received;
  }
  // User data of option value B waits for its picture number.
  if (const auto* item = static_cast<avc_user_data_item*>(in->option_b)) {
    if (item->data && item->length > 0 && item->length <= 32768 && (item->kind == 1 || item->kind == 2)) {
      wait_async();
      pe_->pending_user_data.assign(item->data, item->data + item->length);
      pe_->pending_user_kind = int(item->kind);
      pe_->pending_release = gop_->queue.submissions;
      pe_->pending_state = 1;
    }
  }
  if (gop_analysis_threaded(gop_.get()) && (state_.update_pending || state_.tools_changed)) {
    // The analysis takes the settings in force when its picture is stored, which the encode
    // loop changes while an update waits: it first gets as far as it would have got had the
    // pictures before been analysed here.
    wait_async();
    gop_queue_settle(gop_.get());
    encode_loop();
  }
  if (!gop_queue_push(gop_.get(), in, colour_, kernels_)) {
    if (gop_->queue.conversion_failed) {
      gop_->queue.conversion_failed = 0;
      return -5;
    }
    wait_async();
    // Slots waiting for their analysis count as stored, as they do when it runs here.
    gop_queue_settle(gop_.get());
    // Pictures in flight hold their slots until they are taken back: the oldest go out one at
    // a time, the others coding on, until a slot is free. Only a queue full of pictures not yet
    // taken has the loop take more, as a single picture encoder's would.
    while (!gop_queue_push(gop_.get(), in, colour_, kernels_)) {
      if (gop_->queue.conversion_failed) {
        gop_->queue.conversion_failed = 0;
        return -5;
      }
      if (frames_ && !frames_->flight.empty()) {
        if (!take_back_oldest()) return -1;
        continue;
      }
      if (stopped_) return -1;
      const int64_t before = coded_;
      encode_loop();
      if (coded_ == before) {
        // Nothing could be taken: let the held-back picture go.
        gop_queue_flush(gop_.get());
        encode_loop();
        if (coded_ == before) return -1;
      }
    }
  }
  if (s->BFramesCount <= 0) {
    wait_async();
    gop_queue_settle(gop_.get());
    encode_loop();
    // Without B pictures the access unit reaches the host before the call returns.
    if (!take_back_all()) return -1;
    return stopped_ ? -1 : 0;
  }
  // Until the first picture is taken the loop has nothing else to do: the picture just stored is
  // analysed first, so that the one before it (held back for that analysis) is coded now rather
  // than after the next input, as when the caller analyses.
  if (gop_analysis_threaded(gop_.get()) && gop_taken(gop_.get()) == 0) gop_queue_settle(gop_.get());
  if (inline_loop_) {
    may_defer_ = true;
    encode_loop();
    may_defer_ = false;
  } else if (async_group_->Poll()) {
    async_group_->Add(encode_job, this, 0);
  }
  return 0;
}

int CVideoEncoderAVC::Drain() {
  if (!running_) return 0;
  wait_async();
  if (stopped_) return out_of_memory_ ? avc_out_of_memory : 0;
  if (gop_analysis_threaded(gop_.get())) {
    // The pictures whose analysis was still running are taken as PutPicture would have taken
    // them had it analysed them itself (the one held back for the lookahead still counting).
    gop_queue_settle(gop_.get());
    encode_loop();
  }
  gop_queue_flush(gop_.get());
  while (!stopped_ && gop_taken(gop_.get()) < gop_pushed(gop_.get())) {
    const int64_t before = coded_;
    encode_loop();
    if (coded_ == before) break;
  }
  gop_queue_set_end(gop_.get());
  while (!stopped_ && coded_ < gop_pushed(gop_.get())) {
    const int64_t before = coded_;
    encode_loop();
    if (coded_ == before) {
      gop_queue_set_end(gop_.get());
      encode_loop();
      if (coded_ == before) break;
    }
  }
  take_back_all();
  if (!stopped_) rc_input_ended(&rc_);
  return out_of_memory_ ? avc_out_of_memory : 0;
}

int CVideoEncoderAVC::Abort() {
  if (!running_) return 0;
  abort_ = 1;
  wait_async();
  drop_flight();
  deferred_ = nullptr;
  rc_.abandoned = 1;
  if (lag_) lag_restart();
  gop_queue_reset(gop_.get());
  abort_ = 0;
  return 0;
}

int CVideoEncoderAVC::WriteEndOfSequence() {
  const avc_engine_settings* s = &state_.settings;
  if (!running_ || !s->WriteEOS || s->StreamType <= 1) return 0;
  wait_async();
  take_back_all();
  bs_reset(&out_);
  if (!write_end_of_sequence(&out_, s)) {
    fail_out_of_memory();
    return avc_out_of_memory;
  }
  if (callback_ && !stopped_) {
    avc_au_desc d = last_desc_;
    d.data = out_.start;
    d.bytes = int32_t(bs_bytes(&out_));
    d.picture_type = -1;
    if (callback_->OnAccessUnit(&d) == 1) stopped_ = 1;
  }
  return 0;
}

int CVideoEncoderAVC::GetParameterSets(uint8_t* buffer, uint32_t* length) {
  if (!buffer || !length) return 1;
  derive_headers();
  // Writers on the instance's heap, sized past the largest parameter set (every scaling list and
  // both HRD records at their longest codes stay below 4 KB; escaping adds at most a half).
  constexpr size_t kRbspBytes = 4096, kOutBytes = 2 * kRbspBytes + 64;
  bit_writer rbsp{}, out{};
  bs_create_from(&rbsp, kRbspBytes, &heap_);
  bs_create_from(&out, kOutBytes, &heap_);
  if (!rbsp.start || !out.start) {
    bs_free(&rbsp);
    bs_free(&out);
    return avc_out_of_memory;
  }
  sps_write(&rbsp, &hd_.sps);
  nal_wrap(&rbsp, &out, avc_nal_header{3, 7, 0, 1});
  pps_write(&rbsp, &hd_.pps);
  nal_wrap(&rbsp, &out, avc_nal_header{3, 8, 0, 1});
  const size_t n = bs_bytes(&out);
  int r = 1;
  if (n <= *length) {
    std::memcpy(buffer, out.start, n);
    *length = uint32_t(n);
    r = 0;
  }
  bs_free(&rbsp);
  bs_free(&out);
  return r;
}

int CVideoEncoderAVC::GetStatus(avc_status* out) {
  if (!out) return -2;
  locked l(&status_lock_);
  *out = status_;
  if (running_) out->elapsed = now() - start_time_;
  out->elapsed = to_ms(out->elapsed);
  out->encoding_time = to_ms(out->encoding_time);
  return 0;
}

int CVideoEncoderAVC::PrintSummary(summary_printf_fn out) {
  if (!out) return 1;
  avc_status st;
  GetStatus(&st);
  const double fe = st.frames_encoded;
  const avc_engine_settings& s = state_.settings;
  if (s.PrintProgress >= 2) {
    if (!progress_header_) out("Frames Speed BitRate(Desired)  FRate  YPSNR  UPSNR  VPSNR  OPSNR\n");
    progress_header_ = true;
    // One call per line: a host printer takes each call as a line of its own.
    char line[256];
    int n = std::snprintf(line, sizeof line, "%6d %5.1f %7.1f(%7.1f) %6.3f", st.frames_encoded,
                          fe * 1000 / double(st.elapsed), st.average_bit_rate / 1000,
                          s.RCMode != 0 ? s.AvgBitrate / 1000.0 : 0.0, st.frame_rate);
    if (st.psnr_session[3] > 0 && n > 0 && size_t(n) < sizeof line)
      std::snprintf(line + n, sizeof line - size_t(n), " %6.3f %6.3f %6.3f %6.3f", st.psnr_session[0],
                    st.psnr_session[1], st.psnr_session[2], st.psnr_session[3]);
    out("%s\n", line);
    return 0;
  }
  out("\n\nSummary information:\n");
  out("Number of coded frames  %d\n", st.frames_encoded);
  out("Total encoding time     %d ms\n", int32_t(st.elapsed));
  out("Pure encoding time      %d ms\n", int32_t(st.encoding_time));
  out("Average time per frame  %2.3f ms\n", double(st.elapsed) / fe);
  out("Average speed achieved  %.1f fps \n", fe * 1000 / double(st.elapsed));
  out("Average bitrate         %.2f kbit/sec @ %.3f Hz\n", st.average_bit_rate / 1000, st.frame_rate);
  out("Average QP              %.2f\n", st.qp_avg_sum / fe);
  if (st.psnr_session[0] > 0) {
    out("\n");
    out("Overall PSNR (Y)        %6.3f dB\n", st.psnr_session[0]);
    out("Overall PSNR (U)        %6.3f dB\n", st.psnr_session[1]);
    out("Overall PSNR (V)        %6.3f dB\n", st.psnr_session[2]);
    if (st.psnr_session[3] != 0) out("Overall PSNR (A)        %6.3f dB\n", st.psnr_session[3]);
  }
  return 0;
}

}  // namespace
}  // namespace avc

IAVCEncoder* h264_create_engine() { return new (std::nothrow) avc::CVideoEncoderAVC(); }
void h264_destroy_engine(IAVCEncoder* engine) { delete engine; }

namespace {

// The sum of squared differences of two planes: 16-sample runs by the SSD kernel of the sample
// type (ssd), the rest of each row sample by sample.
template <class S, class K>
int64_t plane_sse(const K& ssd, const S* a, int sa, const S* b, int sb, int w, int h) {
  int64_t total = 0;
  const int wide = w & ~15;
  for (int y = 0; y < h; ++y) {
    const S* ra = a + ptrdiff_t(y) * sa;
    const S* rb = b + ptrdiff_t(y) * sb;
    for (int x = 0; x < wide; x += 16) total += ssd.strided[2](ra + x, rb + x, sa, sb, 1);
    for (int x = wide; x < w; ++x) {
      const int64_t d = int64_t(ra[x]) - int64_t(rb[x]);
      total += d * d;
    }
  }
  return total;
}

}  // namespace

int64_t plane_sse_8bit(const uint8_t* a, int sa, const uint8_t* b, int sb, int w, int h) {
  return plane_sse(*avc::current_kernel_selection().pixel.ssd_kernels, a, sa, b, sb, w, h);
}

int64_t plane_sse_16bit(const uint16_t* a, int sa, const uint16_t* b, int sb, int w, int h) {
  return plane_sse(*avc::current_kernel_selection().pixel.ssd_kernels_hbd, a, sa, b, sb, w, h);
}

double psnr_from_sse(double n, double e, int b) {
  if (e > 0.1 && n > 0.1) {
    const double m = double((1 << b) - 1);
    return 10.0 * std::log10(n * m * m / e);
  }
  return 120.0;
}
