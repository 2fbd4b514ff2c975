// Input queue and picture-type decision: frame slots with converted, padded pictures, the
// decision of IDR, I, P and B pictures, coding order, numbering and HRD timing.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "engine_internal.h"
#include "rate_control.h"

namespace avc {

// ---- planes ----

bool plane_set_alloc(plane_set* p, const avc_geometry_set& g, const avc_allocator* heap, int sample_bytes,
                     bool whole) {
  *p = plane_set{};
  p->sample_bytes = sample_bytes;
  const avc_plane_geometry* geo[2] = {&g.luma, &g.chroma};
  for (int c = 0; c < 3; ++c) {
    const avc_plane_geometry& pg = *geo[c ? 1 : 0];
    const size_t bytes = size_t(pg.alloc_size) * size_t(sample_bytes);
    p->alloc[c] = static_cast<uint8_t*>(whole ? engine_alloc_pages_from(heap, bytes)
                                              : engine_alloc_aligned_from(heap, bytes));
    // The allocation comes zeroed (fresh pages, or cleared once for a caller's allocator): no
    // second pass over planes that the coder or the input conversion writes whole.
    if (!p->alloc[c]) {
      plane_set_free(p, heap);
      return false;
    }
    p->origin[c] = p->alloc[c] + (ptrdiff_t(2 * pg.border) * pg.stride + pg.border) * sample_bytes;
  }
  for (int c = 0; c < 2; ++c) {
    p->stride[c] = geo[c]->stride;
    p->width[c] = geo[c]->width;
    p->height[c] = geo[c]->height;
    p->border[c] = geo[c]->border;
  }
  return true;
}

void plane_set_grey_chroma(plane_set* p, int bit_depth) {
  const size_t n = size_t(p->stride[1]) * size_t(p->height[1] + 4 * p->border[1]);
  for (int c = 1; c < 3; ++c) {
    if (!p->alloc[c]) continue;
    if (p->sample_bytes == 2)
      std::fill_n(reinterpret_cast<uint16_t*>(p->alloc[c]), n, uint16_t(1 << (bit_depth - 1)));
    else
      std::memset(p->alloc[c], 128, n);
  }
}

namespace {

struct side_item {
  const std::function<void(int)>* job;
  int index;
  bool failed;
};

void side_run(void* arg) {
  auto* item = static_cast<side_item*>(arg);
  try {
    (*item->job)(item->index);
  } catch (const std::bad_alloc&) {
    item->failed = true;
  }
}

// The input conversion is the first to write a slot, on the caller's thread, and no picture is
// coded before the first slots are full: the slots' pages are mapped side by side while the
// session starts, not one by one on the input path. Where they cannot be mapped in one call, each
// page is mapped by writing one of its samples back as it is (nothing else reads the memory yet).
void touch_slots(const avc_lookahead& q, const avc_geometry_set& g, int threads) {
  constexpr size_t chunk = size_t(1) << 20;
  std::vector<std::pair<uint8_t*, size_t>> spans;
  for (const auto& slot : q.slots)
    for (const plane_set* set : {&slot->planes, &slot->deep}) plane_set_spans(*set, g, chunk, &spans);
  side_by_side(int(spans.size()), threads, [&spans](int i) {
    const auto& [at, bytes] = spans[size_t(i)];
    if (map_pages(at, bytes)) return;
    volatile uint8_t* v = at;
    for (size_t k = 0; k < bytes; k += 4096) v[k] = v[k];
  });
}

}  // namespace

bool map_pages(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t page = 4096;
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  return b <= a || madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE) == 0;
#else
  (void)p, (void)bytes;
  return false;
#endif
}

void plane_set_spans(const plane_set& p, const avc_geometry_set& g, size_t chunk,
                     std::vector<std::pair<uint8_t*, size_t>>* spans) {
  for (int c = 0; c < 3; ++c) {
    if (!p.alloc[c]) continue;
    const size_t bytes = size_t(c ? g.chroma.alloc_size : g.luma.alloc_size) * size_t(p.sample_bytes);
    for (size_t at = 0; at < bytes; at += chunk)
      spans->emplace_back(p.alloc[c] + at, std::min(chunk, bytes - at));
  }
}

void side_by_side(int count, int threads, const std::function<void(int)>& job) {
  const int workers = std::min(threads, count);
  if (workers < 2) {
    for (int i = 0; i < count; ++i) job(i);
    return;
  }
  std::vector<side_item> items(static_cast<size_t>(count));
  {
    CThreadPool pool(false, workers);
    CJobGroup group(&pool, count);
    for (int i = 0; i < count; ++i) {
      items[size_t(i)] = {&job, i, false};
      if (!group.Add(side_run, &items[size_t(i)], 0)) side_run(&items[size_t(i)]);
    }
    group.WaitAll();
  }
  for (const auto& item : items)
    if (item.failed) throw std::bad_alloc();
}

void plane_set_free(plane_set* p, const avc_allocator* heap) {
  for (auto& a : p->alloc)
    if (a) engine_free_aligned_from(heap, a);
  *p = plane_set{};
}

namespace {

// The visible part of a chroma plane: the luma area scaled as the set's chroma planes are.
void chroma_visible(const plane_set* p, int vw, int vh, int* w, int* h) {
  *w = p->width[0] ? int(int64_t(vw) * p->width[1] / p->width[0]) : 0;
  *h = p->height[0] ? int(int64_t(vh) * p->height[1] / p->height[0]) : 0;
}

template <class T>
void pad_planes(plane_set* p, int vw, int vh) {
  for (int c = 0; c < 3; ++c) {
    const int k = c ? 1 : 0;
    int w = vw, h = vh;
    if (c) chroma_visible(p, vw, vh, &w, &h);
    w = std::min(w, p->width[k]);
    h = std::min(h, p->height[k]);
    const int b = p->border[k], stride = p->stride[k];
    T* o = reinterpret_cast<T*>(p->origin[c]);
    for (int y = 0; y < h; ++y) {
      T* row = o + ptrdiff_t(y) * stride;
      std::fill(row - b, row, row[0]);
      std::fill(row + w, row + p->width[k] + b, row[w - 1]);
    }
    const size_t row_bytes = size_t(stride) * sizeof(T);
    for (int y = h; y < p->height[k] + 2 * b; ++y)
      std::memcpy(o + ptrdiff_t(y) * stride - b, o + ptrdiff_t(h - 1) * stride - b, row_bytes);
    for (int y = 1; y <= 2 * b; ++y) std::memcpy(o - ptrdiff_t(y) * stride - b, o - b, row_bytes);
  }
}

}  // namespace

void plane_set_pad(plane_set* p, int vw, int vh) {
  if (p->sample_bytes == 2)
    pad_planes<uint16_t>(p, vw, vh);
  else
    pad_planes<uint8_t>(p, vw, vh);
}

void plane_set_widen(const plane_set& narrow, plane_set* deep, int vw, int vh) {
  for (int c = 0; c < 3; ++c) {
    const int k = c ? 1 : 0;
    int w = vw, h = vh;
    if (c) chroma_visible(deep, vw, vh, &w, &h);
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = narrow.origin[c] + ptrdiff_t(y) * narrow.stride[k];
      std::copy(row, row + w, deep->origin16(c) + ptrdiff_t(y) * deep->stride[k]);
    }
  }
}

void plane_set_narrow(const plane_set& deep, plane_set* narrow, int bit_depth, int vw, int vh) {
  const int shift = std::max(bit_depth - 8, 0);
  for (int c = 0; c < 3; ++c) {
    const int k = c ? 1 : 0;
    int w = vw, h = vh;
    if (c) chroma_visible(&deep, vw, vh, &w, &h);
    const uint16_t* src = deep.origin16(c);
    uint8_t* dst = narrow->origin[c];
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        dst[ptrdiff_t(y) * narrow->stride[k] + x] =
            uint8_t(std::min(255, src[ptrdiff_t(y) * deep.stride[k] + x] >> shift));
  }
  plane_set_pad(narrow, vw, vh);
}

namespace {

struct locked {
  CRITICAL_SECTION* cs;
  explicit locked(CRITICAL_SECTION* c) : cs(c) { EnterCriticalSection(cs); }
  ~locked() { LeaveCriticalSection(cs); }
};

int64_t frames_per_second(const avc_engine_settings* s) {
  return s->NumUnitsInTick > 0 ? std::max<int64_t>(1, s->TimeScale / s->NumUnitsInTick) : 1;
}

// DeltaTfiDivisor of H.264 Table E-6.
int delta_tfi(int pic_struct) {
  static const int d[9] = {2, 1, 1, 2, 2, 3, 3, 4, 6};
  return pic_struct >= 0 && pic_struct <= 8 ? d[pic_struct] : 2;
}

int gop_pic_struct(const avc_gop_state* st, const avc_frame_slot* slot) {
  const avc_engine_settings* s = st->s;
  const int p = int((s->PicNumOffset / 2 + slot->display_index) % 4);
  const bool tff = s->TopFieldFirst != 0;
  const bool even = ((s->PicNumOffset / 2 + slot->display_index) & 1) == 0;
  switch (s->pulldown_mode) {
    case 1: {
      static const int a[4] = {4, 6, 3, 5}, b[4] = {3, 5, 4, 6};
      return tff ? b[p] : a[p];
    }
    case 2: {
      static const int a[4] = {6, 3, 5, 4}, b[4] = {5, 4, 6, 3};
      return tff ? b[p] : a[p];
    }
    case 4:
      return even ? 7 : 8;
    case 5:
      return even ? 8 : 7;
    case 6:
      return slot->pic_struct;
    case 7:
      return 7;
    case 8:
      return 8;
    default:
      return s->FrameMBsMode ? (tff ? 3 : 4) : 0;
  }
}

// The filled, untaken slot with the lowest display index.
avc_frame_slot* take_lowest(avc_lookahead* q, bool ignore_hold_back) {
  locked l(&q->lock);
  avc_frame_slot* best = nullptr;
  for (auto& sp : q->slots) {
    avc_frame_slot* s = sp.get();
    if (!(s->state & slot_filled) || (s->state & slot_taken)) continue;
    // Analysed in display order: a slot still waiting for its analysis has none below it.
    if (!(s->state & slot_analysed)) continue;
    if ((s->state & slot_analysis_ref) && !ignore_hold_back) continue;
    if (!best || s->display_index < best->display_index) best = s;
  }
  return best;
}

// The costs of the frame after `s` in display order, when it is analysed: the rate control's
// view of how much the pictures after an I picture predict from it.
void note_next_costs(avc_lookahead* q, avc_frame_slot* s) {
  locked l(&q->lock);
  s->next_intra_cost = s->next_best = -1;
  for (auto& sp : q->slots) {
    const avc_frame_slot* n = sp.get();
    if ((n->state & slot_filled) && (n->state & slot_analysed) && n->display_index == s->display_index + 1) {
      s->next_intra_cost = n->intra_cost;
      s->next_best = n->best;
      return;
    }
  }
}

void mark_taken(avc_lookahead* q, avc_frame_slot* s) {
  locked l(&q->lock);
  s->state |= slot_taken;
}

void release_slot(avc_lookahead* q, avc_frame_slot* s) {
  locked l(&q->lock);
  s->state &= ~(slot_filled | slot_taken);
}

// Type decision of one frame (0 I, 1 P, 2 B).
int decide_type(avc_gop_state* st, const avc_frame_slot* slot, int hint) {
  const avc_engine_settings* s = st->s;
  const int64_t d = slot->display_index - st->last_i, e = slot->display_index - st->last_anchor;
  if (d == s->MaxIntraPeriod || slot->kind == kind_chapter || hint == 0) return 0;
  if (d >= s->MinIntraPeriod && s->EnableSCD && slot->kind == kind_scene_cut) return 0;
  if (e > s->BFramesCount || hint == 1) return 1;
  if (s->AdaptiveB &&
      (slot->kind == kind_flash || slot->kind == kind_hard || (slot->kind == kind_fade && e > 1)))
    return 1;
  return 2;
}

// Coding order of a group of n frames: entry indices (display order) by output position.
const int coding_order[5][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 1, 0}, {3, 0, 1, 2}};
const int pyramid_order[4] = {3, 1, 0, 2};

void clear_group(avc_gop_state* st) {
  st->frames = 0;
  st->complete = 0;
  st->out_position = 0;
  for (auto& g : st->group) g = nullptr;
}

void place_frame(avc_gop_state* st, int i, int type, bool idr) {
  avc_picture_entry& e = st->entries[i];
  e = avc_picture_entry{};
  e.slot = st->group[i];
  e.type = type;
  e.flags = pic_frame | (idr ? pic_idr : 0);
  e.display_index = e.slot->display_index;
  e.pts = e.slot->pts;
  e.duration = e.slot->duration;
  e.pic_struct = e.slot->pic_struct;
  e.kind = e.slot->kind;
}

// The lookahead's job: analyses the stored slots in order until none is left.
void lookahead_job(void* arg) {
  auto* q = static_cast<avc_lookahead*>(arg);
  for (;;) {
    std::pair<avc_frame_slot*, avc_analysis_params> next;
    const kernel_selection* kernels = nullptr;
    {
      std::lock_guard<std::mutex> l(q->work_lock);
      if (q->pending.empty()) {
        q->worker_running = 0;
        q->work_idle.notify_all();
        return;
      }
      next = q->pending.front();
      q->pending.pop_front();
      kernels = q->kernels;
    }
    lookahead_analyse_slot(q, next.first, next.second, kernels, &q->lock);
  }
}

// Drops the slots not yet analysed and waits for the one being analysed.
void lookahead_cancel(avc_lookahead* q) {
  std::unique_lock<std::mutex> l(q->work_lock);
  q->pending.clear();
  q->work_idle.wait(l, [q] { return !q->worker_running; });
}

}  // namespace

bool gop_analysis_threaded(const avc_gop_state* st) { return st->queue.pool != nullptr; }

void gop_queue_settle(avc_gop_state* st) {
  avc_lookahead& q = st->queue;
  if (!q.pool) return;
  std::unique_lock<std::mutex> l(q.work_lock);
  q.work_idle.wait(l, [&q] { return !q.worker_running && q.pending.empty(); });
}

int gop_queue_create(avc_gop_state* st, const avc_engine_settings* s, const avc_config_view* view,
                     const avc_allocator* heap, int in_flight) {
  st->s = s;
  st->view = view;
  InitializeCriticalSection(&st->lock);
  InitializeCriticalSection(&st->queue.lock);
  const int g = intra_class(s) ? 1 : 4;
  avc_lookahead& q = st->queue;
  // A later pass analyses as the first did, so that it decides the same picture types that its
  // statistics describe.
  q.analysis_on = !intra_class(s);
  q.progressive = s->InterlaceMode == 0;
  const int64_t count =
      g + int64_t(s->Buffering) * frames_per_second(s) + (q.analysis_on ? 1 : 0) + std::max(in_flight - 1, 0);
  avc_geometry_set geo{*view->luma, *view->chroma, *view->mbs};
  for (int64_t i = 0; i < count; ++i) {
    auto slot = std::make_unique<avc_frame_slot>();
    if (!plane_set_alloc(&slot->planes, geo, heap)) return -1;
    if (deep_samples(s) && !plane_set_alloc(&slot->deep, geo, heap, 2)) return -1;
    if (s->ChromaFormat == 0) {
      plane_set_grey_chroma(&slot->planes, 8);
      plane_set_grey_chroma(&slot->deep, s->BitDepthLuma);
    }
    if (aux_pictures_coded(s)) {
      if (!plane_set_alloc(&slot->alpha, geo, heap)) return -1;
      plane_set_grey_chroma(&slot->alpha, 8);
    }
    q.slots.push_back(std::move(slot));
  }
  touch_slots(q, geo, engine_threads(s));
  if (q.analysis_on) {
    q.weighted_stride = view->luma->stride;
    zeroed_mapped(q.weighted, size_t(view->luma->alloc_size));
    q.vectors.assign(size_t(2 * view->mbs->width * (view->mbs->height / 2 + 1)), 0);
    // With B pictures the decision waits for the analysis of the picture after the one it
    // takes, so the analysis can run beside the coding; without them each picture is coded
    // before PutPicture returns and its analysis stays on the caller's thread. One thread
    // means no worker beside the caller's.
    const int threads = engine_threads(s);
    if (s->BFramesCount > 0 && threads >= 2) q.pool.reset(new CThreadPool(false, 1));
    // There the caller's analysis holds up every picture (about a tenth of the time at 8
    // threads): its grid rows are shared with workers of its own.
    if (!q.pool && threads >= 2) q.helpers.reset(new CThreadPool(false, std::min(threads, 8) - 1));
  }
  // Minimum removal interval (field units) from the level's macroblock rate.
  const avc_level_row* L = view->level;
  const double mbs = double(view->mbs->width) * view->mbs->height;
  const double interval = std::max(L ? mbs / double(L->max_mbps) : 0.0, 1.0 / 172);
  st->min_removal_interval = int64_t(interval * s->TimeScale / std::max(1, s->NumUnitsInTick));
  gop_queue_reset(st);
  return 0;
}

void gop_queue_destroy(avc_gop_state* st, const avc_allocator* heap) {
  lookahead_cancel(&st->queue);
  st->queue.pool.reset();
  st->queue.helpers.reset();
  for (auto& sp : st->queue.slots) {
    plane_set_free(&sp->planes, heap);
    plane_set_free(&sp->deep, heap);
    plane_set_free(&sp->alpha, heap);
  }
  st->queue.slots.clear();
  DeleteCriticalSection(&st->queue.lock);
  DeleteCriticalSection(&st->lock);
}

void gop_queue_reset(avc_gop_state* st) {
  lookahead_cancel(&st->queue);
  locked l(&st->lock);
  {
    locked q(&st->queue.lock);
    for (auto& sp : st->queue.slots) sp->state = 0;
    st->queue.submissions = 0;
    st->queue.analysis_ref = nullptr;
    st->queue.position = 0;
    st->queue.conversion_failed = 0;
  }
  const avc_engine_settings* s = st->s;
  st->busy = 0;
  st->end_of_input = 0;
  clear_group(st);
  st->poc = 0;
  st->frame_num = 0;
  st->idr_pic_id = intra_class(s) ? 3 : 0;
  st->intra_periods = s->IDRPeriod;
  st->last_i = -int64_t(s->MaxIntraPeriod);
  st->last_anchor = -int64_t(s->BFramesCount) - 1;
  st->pushed = st->taken = st->handed_out = 0;
  st->hold_back = s->BFramesCount > 0 && st->queue.analysis_on;
  st->running_dts = st->running_pts = 0;
  st->base_time = -int64_t(s->CpbRemovalDelay);
  st->pending_reset = 0;
}

int gop_queue_push(avc_gop_state* st, const avc_input_picture* in, const colour_convert_table* colour,
                   const kernel_selection* kernels) {
  avc_lookahead& q = st->queue;
  const avc_engine_settings* s = st->s;
  avc_frame_slot* slot = nullptr;
  // The worker analyses while the picture before is held back for it. Without the hold-back
  // (after a flush, or with B pictures turned off) the decision reads a slot as soon as it is
  // analysed, before the next one may call it a flash: the analysis runs here again.
  bool threaded = false;
  if (q.pool) {
    {
      locked l(&st->lock);
      threaded = st->hold_back && s->BFramesCount > 0;
    }
    if (!threaded) gop_queue_settle(st);
  }
  bool queued = false;
  {
    locked l(&q.lock);
    const int n = int(q.slots.size());
    for (int i = 0; i < n; ++i) {
      avc_frame_slot* c = q.slots[size_t((q.position + i) % n)].get();
      if (!(c->state & (slot_filled | slot_taken | slot_analysis_ref))) {
        q.position = (q.position + i) % n;
        slot = c;
        break;
      }
    }
    if (!slot) return 0;
    // Conversion into the slot and its padding.
    colour_convert_job job{};
    // Deeper pictures are converted into their 16-bit planes, the 8-bit ones into the planes
    // every analysis reads.
    const bool deep = slot->deep.sample_bytes == 2;
    // 8-bit monochrome and 4:4:4 pictures are converted at 8 bits and widened into the 16-bit planes.
    const bool widen = deep && s->BitDepthLuma == 8;
    if (deep && !widen) {
      job.dst_y16 = slot->deep.origin16(0);
      job.dst_u16 = slot->deep.origin16(1);
      job.dst_v16 = slot->deep.origin16(2);
    } else {
      job.dst_y = slot->planes.origin[0];
      job.dst_u = slot->planes.origin[1];
      job.dst_v = slot->planes.origin[2];
    }
    job.src = in->data;
    // The alpha plane of a stream with auxiliary pictures comes with the picture.
    if (slot->alpha.origin[0]) {
      job.dst_aux = slot->alpha.origin[0];
      job.src_aux = static_cast<const uint8_t*>(in->option_d);
    }
    job.width = st->view->geometry->Width;
    job.height = st->view->geometry->Height;
    job.stride = slot->planes.stride[0];
    job.chroma_stride = slot->planes.stride[1];
    job.src_width = in->width;
    job.src_height = in->height;
    job.src_pitch = in->stride;
    job.progressive = q.progressive;
    job.bit_depth = s->BitDepthLuma;
    job.chroma_bit_depth = s->BitDepthChroma;
    if (colour_convert_dispatch(*colour, &job, in->colour_code, in->chroma_target) != 1) {
      q.conversion_failed = 1;
      return 0;
    }
    if (widen) plane_set_widen(slot->planes, &slot->deep, job.width, job.height);
    if (deep) {
      plane_set_pad(&slot->deep, job.width, job.height);
      plane_set_narrow(slot->deep, &slot->planes, s->BitDepthLuma, job.width, job.height);
    } else {
      plane_set_pad(&slot->planes, job.width, job.height);
    }
    if (job.src_aux) plane_set_pad(&slot->alpha, job.width, job.height);
    slot->side_len = 0;
    if (in->frame_info && in->frame_info_size > 0) {
      slot->side_len = std::min(in->frame_info_size, int(sizeof slot->side));
      std::memcpy(slot->side, in->frame_info, size_t(slot->side_len));
    }
    slot->display_index = q.submissions;
    slot->intra_cost = slot->inter_cost = slot->weighted_cost = slot->best = slot->best_weighted = 0;
    slot->motion_rows = -1;
    slot->kind = in->chapter_mark;
    slot->pic_struct = in->pic_struct;
    slot->pts = -1;
    slot->duration = 0;
    slot->chapter_distance = in->chapter_distance;
    slot->frame_number_offset = in->frame_number_offset;
    slot->option_a = in->option_a;
    slot->user_data.clear();
    slot->user_kind = 0;
    if (const auto* item = static_cast<avc_user_data_item*>(in->option_c)) {
      if (item->data && item->length > 0 && (item->kind == 1 || item->kind == 2)) {
        slot->user_data.assign(item->data, item->data + item->length);
        slot->user_kind = int(item->kind);
      }
      // Stored with the picture: the host may reuse its block, the slot keeps a copy.
      const_cast<avc_user_data_item*>(item)->state = 1;
    }
    slot->state = slot_filled;
    if (!q.analysis_on)
      slot->state |= slot_analysed;
    else if (!threaded)
      lookahead_analyse_slot(&q, slot, lookahead_params(s, st->view), kernels);
    else
      queued = true;
    ++q.submissions;
  }
  if (queued) {
    bool start = false;
    {
      std::lock_guard<std::mutex> l(q.work_lock);
      q.kernels = kernels;
      q.pending.emplace_back(slot, lookahead_params(s, st->view));
      if (!q.worker_running) {
        q.worker_running = 1;
        start = true;
      }
    }
    if (start) q.pool->Submit({lookahead_job, &q, nullptr, 0});
  }
  locked l(&st->lock);
  ++st->pushed;
  return 1;
}

int64_t gop_pushed(avc_gop_state* st) {
  locked l(&st->lock);
  return st->pushed;
}
int64_t gop_taken(avc_gop_state* st) {
  locked l(&st->lock);
  return st->taken;
}

void gop_queue_flush(avc_gop_state* st) {
  gop_queue_settle(st);
  locked l(&st->lock);
  {
    locked q(&st->queue.lock);
    for (auto& sp : st->queue.slots) sp->state &= ~slot_analysis_ref;
    st->queue.analysis_ref = nullptr;
  }
  st->hold_back = 0;
}

void gop_queue_set_end(avc_gop_state* st) {
  locked l(&st->lock);
  st->end_of_input = 1;
}

void gop_request_timebase_reset(avc_gop_state* st) {
  locked l(&st->lock);
  st->pending_reset = 1;
}

avc_picture_entry* gop_queue_next(avc_gop_state* st) {
  locked l(&st->lock);
  const avc_engine_settings* s = st->s;
  if (!st->complete) {
    for (;;) {
      if (st->end_of_input) {
        st->end_of_input = 0;
        if (st->frames == 0) return nullptr;
        // The last gathered frame becomes the group's anchor.
        st->group_types[st->frames - 1] = 1;
        st->last_anchor = st->group[st->frames - 1]->display_index;
        st->complete = 1;
        break;
      }
      avc_frame_slot* slot = take_lowest(&st->queue, s->BFramesCount < 1 || !st->hold_back);
      if (!slot) return nullptr;
      int hint = 2;
      if (slot->pts < 0) {
        // A later pass takes type, kind and timing from the first pass's record of the picture.
        avc_stats_record r;
        // A field pair is coded and recorded as one picture: one record per frame.
        const int64_t number = slot->display_index;
        if (s->RCMode != 0 && st->rc && rc_first_pass_record(st->rc, number, &r)) {
          hint = r.w[0] == 0 ? 0 : r.w[0] == 1 ? 1 : 2;
          // A chapter point of this pass is kept: the host asked for an I picture there.
          if (slot->kind != kind_chapter) slot->kind = r.w[1];
          slot->pic_struct = std::clamp(int(r.w[2]), 0, 8);
          slot->duration = std::max(1, int(r.w[7]));
        } else {
          slot->pic_struct = gop_pic_struct(st, slot);
          slot->duration = delta_tfi(slot->pic_struct);
        }
        slot->pts = st->running_pts;
        st->running_pts += slot->duration;
      }
      int type = decide_type(st, slot, hint);
      // Chapter balance and fixed I positions.
      {
        const int64_t d = slot->display_index - st->last_i;
        const int64_t t = s->MaxIntraPeriod <= 0 ? 300 : s->MaxIntraPeriod - d;
        if (slot->chapter_distance >= 0 && t < slot->chapter_distance && slot->chapter_distance <= d)
          type = 0;
        if (s->fixed_i_position && s->MaxIntraPeriod > 0 && slot->display_index % s->MaxIntraPeriod == 0)
          type = 0;
      }
      const bool idr = type == 0 && st->intra_periods == s->IDRPeriod;
      if (idr && st->frames > 0) {
        // The IDR starts the next group; the frame before it closes this one.
        st->group_types[st->frames - 1] = 1;
        st->last_anchor = st->group[st->frames - 1]->display_index;
        st->complete = 1;
        break;
      }
      if (type == 0) note_next_costs(&st->queue, slot);
      mark_taken(&st->queue, slot);
      ++st->taken;
      const int i = st->frames;
      st->group[i] = slot;
      st->group_types[i] = type;
      st->group_idr[i] = idr;
      st->frames = i + 1;
      st->out_position = 0;
      if (type == 0) {
        st->last_i = st->last_anchor = slot->display_index;
        st->intra_periods = idr ? 1 : st->intra_periods + 1;
        st->complete = 1;
        break;
      }
      if (type == 1) {
        st->last_anchor = slot->display_index;
        st->complete = 1;
        break;
      }
      if (st->frames == 4) {  // a full group closes with its last frame as anchor
        st->group_types[3] = 1;
        st->last_anchor = slot->display_index;
        st->complete = 1;
        break;
      }
    }
    // Numbering in display order and the entries.
    for (int i = 0; i < st->frames; ++i) {
      place_frame(st, i, st->group_types[i], st->group_idr[i] != 0);
      if (st->group_idr[i])
        st->poc = 0;
      else
        st->poc += 2;
      st->entries[i].poc = st->poc;
    }
    st->out_position = 0;
  }
  // Hand out the next entry in coding order.
  const int n = st->frames;
  const bool pyramid = s->PyramidCoding && n == 4;
  const int k = st->out_position;
  avc_picture_entry& e = st->entries[pyramid ? pyramid_order[k] : coding_order[n][k]];
  if (e.type == 2 && ((pyramid && k < n / 2) || (!s->PyramidCoding && s->BFramesReference))) e.type = 3;
  if (e.type != 2) e.flags |= pic_reference;
  if (e.flags & pic_idr) st->frame_num = 0;
  e.frame_num = st->frame_num;
  e.idr_pic_id = st->idr_pic_id;
  if (e.flags & pic_reference) ++st->frame_num;
  if (e.flags & pic_idr) {
    ++st->idr_pic_id;
    if (intra_class(s) && st->idr_pic_id > 5) st->idr_pic_id = 3;
  }
  e.dts = st->running_dts;
  st->running_dts += e.duration;
  e.display_number = 2 * e.display_index;
  e.coding_number = 2 * st->handed_out;
  ++st->handed_out;
  // HRD timing.
  int64_t r = s->PyramidCoding ? ((s->BFramesCount + 2) & ~1) : s->BFramesCount > 0 ? 2 : 0;
  switch (s->pulldown_mode) {
    case 1:
    case 2:
      r = (3 * r + 1) / 2;
      break;
    case 4:
    case 5:
    case 6:
    case 8:
      r = 3 * r;
      break;
    case 7:
      r = 2 * r;
      break;
    default:
      break;
  }
  if (s->VideoType == 8 || s->VideoType == 9) r = std::min<int64_t>(r, 4);
  e.reorder_delay = r;
  if (st->pending_reset && (e.flags & pic_idr)) {
    st->pending_reset = 0;
    st->base_time = e.dts;
  }
  int64_t h;
  if (k + 1 < n) {
    const avc_picture_entry& next = st->entries[pyramid ? pyramid_order[k + 1] : coding_order[n][k + 1]];
    h = std::min(st->running_dts, next.pts + r) - st->base_time;
  } else {
    h = e.dts + e.duration - st->base_time;
  }
  e.next_removal = h;
  int64_t removal = e.dts - st->base_time, output = e.pts - e.dts + r;
  if (output < 0) {
    removal += output;
    output = 0;
  }
  if (removal > h - st->min_removal_interval) {
    output += removal - (h - st->min_removal_interval);
    removal = h - st->min_removal_interval;
  }
  e.cpb_removal_delay = removal;
  e.dpb_output_delay = output;
  if ((e.flags & pic_idr) || (s->WriteSPS && e.type == 0)) {
    e.flags |= pic_buffering_period;
    st->base_time = e.dts;
  } else {
    e.flags &= ~pic_buffering_period;
  }
  if (++st->out_position >= n) clear_group(st);
  return &e;
}

int gop_queue_release(avc_gop_state* st, avc_picture_entry* e, uint8_t* side, int side_size) {
  int n = 0;
  avc_frame_slot* slot = e->slot;
  if (slot) {
    if (side && slot->side_len > 0) {
      n = std::min(slot->side_len, side_size);
      std::memcpy(side, slot->side, size_t(n));
    }
    e->flags |= pic_read_back;
    release_slot(&st->queue, slot);
  }
  return n;
}

}  // namespace avc
