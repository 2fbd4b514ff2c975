// Pictures in flight: picture encoders of their own on the jobs of a frame pool.
#include "frame_jobs.h"

#include <algorithm>

namespace avc {
namespace {

constexpr int max_in_flight = 8;
// Rows beyond the search range that a macroblock row may read of a reference: the quarter-sample
// refinement and its filter taps, vectors of skipped and direct macroblocks, chroma.
constexpr int reach_margin = 32;

void frame_job_run(void* arg) {
  auto* j = static_cast<avc_frame_job*>(arg);
  avc_picture_code(&j->pe, &j->entry, j->store, &j->lists);
  if (j->pe.finish_store) avc_picture_finish_store(&j->pe);
}

}  // namespace

bool frame_jobs_fly(const avc_engine_settings* s) {
  // Without B pictures each access unit is out before PutPicture returns: one picture at a time.
  return s->BFramesCount > 0 && !intra_class(s) && s->InterlaceMode == 0 && s->AIRMode == 0 &&
         s->max_slice_size <= 0;
}

int frame_jobs_count(const avc_engine_settings* s) {
  const int threads = engine_threads(s);
  if (threads < 2 || !frame_jobs_fly(s)) return 1;
  // Two row workers a picture from four threads on: a picture's rows wait for its references'
  // rows in flight, and a second worker codes on meanwhile (at a fixed QP on 8 threads eight
  // pictures of one worker took a twentieth longer than four of two).
  const int pictures = threads >= 4 ? threads / 2 : threads;
  // A rate-controlled picture is handed out only once the one rc_lag before it is taken back, so
  // no more are ever in flight: further jobs, their stores and queue slots would only cost memory
  // and set-up time.
  return std::min(pictures, s->RCMode != 0 ? rc_lag : max_in_flight);
}

int frame_jobs_row_workers(const avc_engine_settings* s, int count) {
  // The pictures in flight share the threads: a pool of every thread for each of them put some
  // 70 threads on 8 processors, and their wake-ups and switches cost more than the rows gained.
  // Each gets its share (at least one), so a session never runs more row workers than the
  // threads it was given (two each kept four processors busy when two threads were asked for).
  // The rows give the same stream for any number of workers.
  return std::max(1, engine_threads(s) / std::max(count, 1));
}

bool frame_jobs_allowed(const avc_frame_jobs* f, const avc_rate_control* rc,
                        const avc_picture_encoder* main_pe) {
  return f->jobs.size() >= 2 && (!rc->core || (f->lag && !rc->fixed)) && main_pe->pending_state == 0 &&
         main_pe->air_step == 0;
}

int frame_jobs_create(avc_frame_jobs* f, int count, const avc_engine_settings* s, const avc_config_view* view,
                      const avc_headers* hd, const kernel_selection* kernels, const avc_allocator* heap,
                      size_t out_bytes, size_t header_bytes, const avc_picture_encoder* main) {
  f->heap = heap;
  if (count < 2) return 0;
  const avc_geometry_set geo{*view->luma, *view->chroma, *view->mbs};
  const int row_workers = frame_jobs_row_workers(s, count);
  for (int i = 0; i < count; ++i) {
    auto j = std::make_unique<avc_frame_job>();
    bs_create_from(&j->out, out_bytes, heap);
    bs_create_from(&j->header, header_bytes, heap);
    j->done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    avc_frame_job* raw = j.get();
    f->jobs.push_back(std::move(j));
    raw->pe.pool_workers = row_workers;
    raw->pe.shared_mv_costs = main->mb_cfg.mv_costs;
    // A session that cannot have its jobs has none (and codes one picture at a time).
    if (!raw->done || !raw->out.start || !raw->header.start ||
        picture_encoder_create(&raw->pe, s, view, hd, kernels, heap, &raw->header, &raw->out) < 0 ||
        (!deep_samples(s) && !plane_set_alloc(&raw->pe.scratch, geo, heap, 1, false))) {
      frame_jobs_destroy(f);
      return -1;
    }
    raw->rc.s = s;
    raw->pe.rc = &raw->rc;
  }
  f->pool.reset(new CThreadPool(false, count));
  return 0;
}

void frame_jobs_destroy(avc_frame_jobs* f) {
  for (avc_frame_job* j : f->flight) {
    WaitForSingleObject(j->done, INFINITE);
    frame_jobs_unpin(j);
  }
  f->flight.clear();
  f->pool.reset();
  for (auto& j : f->jobs) {
    picture_encoder_destroy(&j->pe);
    bs_free(&j->out);
    bs_free(&j->header);
    if (j->done) CloseHandle(j->done);
  }
  f->jobs.clear();
}

bool frame_jobs_free(const avc_frame_jobs* f) { return f->flight.size() < f->jobs.size(); }

avc_frame_job* frame_jobs_launch(avc_frame_jobs* f, const avc_picture_entry* e, avc_dpb* dpb,
                                 const avc_engine_settings* s, int64_t now) {
  avc_frame_job* j = nullptr;
  for (auto& c : f->jobs)
    if (std::find(f->flight.begin(), f->flight.end(), c.get()) == f->flight.end()) {
      j = c.get();
      break;
    }
  if (!j) return nullptr;
  // Stores that pictures in flight read stay theirs: an IDR picture unmarks them only.
  avc_frame_store* store = dpb_get_store(dpb, e->flags & ~pic_idr);
  if (!store) return nullptr;
  if (e->flags & pic_idr) {
    dpb_empty_launched(dpb);
    dpb->current = store;
  }
  j->store = store;
  // The group's entries are reused by later groups: the job keeps its own copy.
  j->entry = *e;
  store->flags = e->flags;
  const bool reference = (e->flags & pic_reference) != 0;
  // The coder of a reference finishes its store for the pictures that predict from it.
  store->early = 1;
  store->ready.Reset(0);
  const plane_set& ps = store->planes;
  store->halfpel_planned = reference && s->EnableME && s->SubPelMode > 0 && s->BitDepthLuma == 8 &&
                           ps.sample_bytes == 1 && ps.border[0] >= 8 && halfpel_alloc(store);
  store->halfpel_ready = store->halfpel_planned ? pic_frame : 0;
  if (f->lag) rc_lag_plan(f->lag, &j->rc, &j->entry);
  if (f->lag) j->planned = j->rc;
  // The last-resort coding passes to the next B picture only one picture at a time.
  j->pe.fallback = 0;
  j->pe.queue_flag = f->queue_flag;
  j->pe.queued = f->queued;
  dpb_prepare_picture(dpb, store, &j->entry, s);
  avc_picture_prepare(&j->pe, &j->entry, store, dpb);
  // What the coding reads of the picture buffer: the lists, fixed until the picture is marked.
  avc_dpb& l = j->lists;
  j->pinned.clear();
  j->pe.wait_refs.clear();
  for (int k = 0; k < 2; ++k) {
    l.count[k] = dpb->count[k];
    std::copy(dpb->list[k], dpb->list[k] + 32, l.list[k]);
    std::copy(dpb->list_parity[k], dpb->list_parity[k] + 32, l.list_parity[k]);
    for (int i = 0; i < dpb->count[k]; ++i) {
      avc_frame_store* r = dpb->list[k][i];
      if (std::find(j->pinned.begin(), j->pinned.end(), r) != j->pinned.end()) continue;
      j->pinned.push_back(r);
      ++r->readers;
      if (r->early && r->ready.Get() < store_ready_all) j->pe.wait_refs.push_back(r);
    }
  }
  l.field_coding = dpb->field_coding;
  l.mbaff = dpb->mbaff;
  l.current = j->store;
  avc_picture_encoder& pe = j->pe;
  // The picture's own vertical window (set by avc_picture_prepare from the measured motion).
  pe.wait_reach = pe.mb_cfg.search_rows + reach_margin;
  pe.finish_store = reference;
  // Rows are sealed while they are coded when the picture is not coded again (or, under a buffer
  // model, is coded again by frame_jobs_settle_oldest) and the rows of a slice do not wait for the
  // filtering of another slice.
  pe.seal_guess = f->lag && pe.rc->vbv.hrd;
  pe.redo = 0;
  pe.seal_rows = reference && ps.sample_bytes == 1 && pe.scratch.origin[0] &&
                 (!pe.rc->core || pe.rc->lag_settled || pe.seal_guess) && s->max_slice_size <= 0 &&
                 (pe.slice_count <= 1 || s->DeblockMode != 0);
  pe.finished_rows = 0;
  pe.halfpel_rows = -(2 * ps.border[0] - 3);
  // The pictures after it list it at once.
  dpb_mark_launched(dpb, store);
  j->started = now;
  ResetEvent(j->done);
  f->flight.push_back(j);
  f->pool->Submit({frame_job_run, j, j->done, 0});
  return j;
}

namespace {

// Starts a job's picture again from its plan, with the lists it was prepared with.
void frame_job_restart(avc_frame_jobs* f, avc_frame_job* j) {
  avc_picture_encoder& pe = j->pe;
  j->rc = j->planned;
  pe.fallback = 0;
  pe.redo = 0;
  pe.finished_rows = 0;
  pe.halfpel_rows = -(2 * j->store->planes.border[0] - 3);
  pe.wait_refs.clear();
  for (avc_frame_store* r : j->pinned)
    if (r->early && r->ready.Get() < store_ready_all) pe.wait_refs.push_back(r);
  ResetEvent(j->done);
  f->pool->Submit({frame_job_run, j, j->done, 0});
}

}  // namespace

int frame_jobs_settle_oldest(avc_frame_jobs* f) {
  if (f->flight.empty()) return 0;
  avc_frame_job* a = f->flight.front();
  WaitForSingleObject(a->done, INFINITE);
  if (!a->pe.redo) return 0;
  // The pictures after it wait to check their size against the buffer until it is taken back:
  // they end without it, and nothing of them is kept.
  {
    std::lock_guard<std::mutex> l(f->lag->lock);
    f->lag->dropping = true;
  }
  f->lag->cv.notify_all();
  for (avc_frame_job* j : f->flight) WaitForSingleObject(j->done, INFINITE);
  {
    std::lock_guard<std::mutex> l(f->lag->lock);
    f->lag->dropping = false;
  }
  // No picture codes now: every store in flight is unpublished before any starts again.
  for (avc_frame_job* j : f->flight) j->store->ready.Reset(0);
  a->pe.seal_rows = 0;
  for (avc_frame_job* j : f->flight) frame_job_restart(f, j);
  WaitForSingleObject(a->done, INFINITE);
  return 1;
}

avc_frame_job* frame_jobs_take_oldest(avc_frame_jobs* f) {
  if (f->flight.empty()) return nullptr;
  avc_frame_job* j = f->flight.front();
  WaitForSingleObject(j->done, INFINITE);
  f->flight.pop_front();
  return j;
}

void frame_jobs_unpin(avc_frame_job* j) {
  for (avc_frame_store* r : j->pinned) --r->readers;
  j->pinned.clear();
}

}  // namespace avc
