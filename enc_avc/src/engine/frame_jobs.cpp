// Pictures in flight: picture encoders of their own on the jobs of a frame pool.
#include "frame_jobs.h"

#include <algorithm>

namespace avc {
namespace {

constexpr int max_in_flight = 4;

void frame_job_run(void* arg) {
  auto* j = static_cast<avc_frame_job*>(arg);
  avc_picture_code(&j->pe, &j->entry, j->store, &j->lists);
}

}  // namespace

int frame_jobs_count(const avc_engine_settings* s) {
  const int threads = s->NumThreads > 0 ? s->NumThreads : CThreadPool::LogicalProcessors();
  // Without B pictures every access unit goes out before the next picture comes in: nothing
  // would be in flight.
  if (threads < 2 || s->BFramesCount <= 0 || s->RCMode != 0 || intra_class(s) || s->InterlaceMode != 0 ||
      s->AIRMode != 0 || s->max_slice_size > 0)
    return 1;
  return std::min(threads, max_in_flight);
}

bool frame_jobs_allowed(const avc_frame_jobs* f, const avc_rate_control* rc,
                        const avc_picture_encoder* main_pe) {
  return f->jobs.size() >= 2 && !rc->core && main_pe->pending_state == 0 && main_pe->air_step == 0;
}

int frame_jobs_create(avc_frame_jobs* f, int count, const avc_engine_settings* s, const avc_config_view* view,
                      const avc_headers* hd, const kernel_selection* kernels, const avc_allocator* heap,
                      size_t out_bytes, size_t header_bytes) {
  f->heap = heap;
  if (count < 2) return 0;
  for (int i = 0; i < count; ++i) {
    auto j = std::make_unique<avc_frame_job>();
    bs_create_from(&j->out, out_bytes, heap);
    bs_create_from(&j->header, header_bytes, heap);
    j->done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    avc_frame_job* raw = j.get();
    f->jobs.push_back(std::move(j));
    // A session that cannot have its jobs has none (and codes one picture at a time).
    if (!raw->done ||
        picture_encoder_create(&raw->pe, s, view, hd, kernels, heap, &raw->header, &raw->out) < 0) {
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
  for (avc_frame_job* j : f->flight) WaitForSingleObject(j->done, INFINITE);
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

bool frame_jobs_reference_in_flight(const avc_frame_jobs* f) {
  for (const avc_frame_job* j : f->flight)
    if (j->entry.flags & pic_reference) return true;
  return false;
}

avc_frame_job* frame_jobs_launch(avc_frame_jobs* f, const avc_picture_entry* e, avc_dpb* dpb,
                                 const avc_engine_settings* s, int64_t now) {
  avc_frame_job* j = nullptr;
  for (auto& c : f->jobs)
    if (std::find(f->flight.begin(), f->flight.end(), c.get()) == f->flight.end()) {
      j = c.get();
      break;
    }
  if (!j) return nullptr;
  // An IDR picture empties the buffer when it is taken back, after the pictures before it
  // are marked; its store is one no picture holds.
  avc_frame_store* store = dpb_get_store(dpb, e->flags & ~pic_idr);
  if (!store) return nullptr;
  j->store = store;
  // The group's entries are reused by later groups: the job keeps its own copy.
  j->entry = *e;
  j->store->flags = e->flags;
  dpb_prepare_picture(dpb, j->store, &j->entry, s);
  avc_picture_prepare(&j->pe, &j->entry, j->store, dpb);
  // What the coding reads of the picture buffer: the lists, fixed until the picture is marked.
  avc_dpb& l = j->lists;
  for (int k = 0; k < 2; ++k) {
    l.count[k] = dpb->count[k];
    std::copy(dpb->list[k], dpb->list[k] + 32, l.list[k]);
    std::copy(dpb->list_parity[k], dpb->list_parity[k] + 32, l.list_parity[k]);
  }
  l.field_coding = dpb->field_coding;
  l.mbaff = dpb->mbaff;
  l.current = j->store;
  j->started = now;
  ResetEvent(j->done);
  f->flight.push_back(j);
  f->pool->Submit({frame_job_run, j, j->done, 0});
  return j;
}

avc_frame_job* frame_jobs_take_oldest(avc_frame_jobs* f) {
  if (f->flight.empty()) return nullptr;
  avc_frame_job* j = f->flight.front();
  WaitForSingleObject(j->done, INFINITE);
  f->flight.pop_front();
  return j;
}

}  // namespace avc
