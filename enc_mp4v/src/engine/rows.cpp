// Macroblock rows of a picture as jobs of the worker pool in wavefront order (a macroblock
// starts when the row above has finished the macroblock above and to the right), video packet,
// GOB and slice headers, the rows' bits joined in row order, and the H.263 Annex J deblocking
// filter in the decoder's macroblock order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "coding.h"
#include "headers.h"

namespace {

struct row_job {
  m4_engine* e = nullptr;
  m4_picture_job* pj = nullptr;
  m4_mb_ctx* ctx = nullptr;
  int mby = 0;
  m4_bit_writer* w = nullptr;
  // Where the row stands between the threads that take it in turn.
  int next = 0;  // the next macroblock to code
  int prev_qp = 0;
  bool begun = false;
};

int packet_of_row(const m4_engine* e, int row) { return std::min(row / e->rows_per_packet, e->packets - 1); }

constexpr int kDquantCode[5] = {1, 0, -1, 2, 3};  // quantiser change -2..+2

void begin_row(row_job& j) {
  m4_engine* e = j.e;
  m4_mb_ctx* c = j.ctx;
  j.w->reset();
  c->e = e;
  c->k = e->kernels;
  c->job = j.pj;
  c->mb_y = j.mby;
  c->packet = packet_of_row(e, j.mby);
  c->packet_row = c->packet * e->rows_per_packet;
  c->intra_mbs = c->inter_mbs = c->skipped_mbs = 0;
  c->qp_min = 31, c->qp_max = 2, c->qp_sum = 0;
  j.next = 0;
  j.prev_qp = 0;
  j.begun = true;
}

// Codes the row's next macroblock.
void code_next_mb(row_job& j) {
  m4_engine* e = j.e;
  m4_picture_job* pj = j.pj;
  m4_mb_ctx* c = j.ctx;
  const int mby = j.mby, mbx = j.next;
  const bool packet_start = mby > 0 && mby == c->packet_row;
  c->mb_x = mbx;
  const int idx = mby * e->mb_w + mbx;
  // Quantiser: the picture's, or the adaptive map's target with a change from the last one.
  c->qp = pj->qp;
  c->dquant = -1;
  if (pj->aq) {
    c->qp = pj->aq[idx];
    const bool no_change = idx == 0 || (packet_start && mbx == 0);
    if (!no_change) {
      const int prev = mbx > 0 ? j.prev_qp : pj->aq[idx - 1];
      const int diff = std::clamp(c->qp - prev, -2, 2);
      c->qp = prev + diff;
      c->dquant = kDquantCode[diff + 2];
    }
    j.prev_qp = c->qp;
  }
  if (mbx == 0 && packet_start) m4_write_packet_header(c, j.w, idx);
  m4_code_mb(c, j.w);
  ++j.next;
}

// The rows of one picture, or of a few independent pictures one after the other, shared by the
// threads that code them. A thread holds a row while the row above is far enough ahead, lets it
// go when it catches up and takes whichever row can run (the reference's first, then the
// highest of the picture furthest behind): no thread sleeps while a macroblock anywhere can
// start, and a row whose thread slept no longer waits for that thread to wake (on a busy machine
// a time slice late).
struct rows_shared {
  row_job* jobs = nullptr;
  m4_row_progress* rows = nullptr;
  int count = 0, width = 0;
  int height = 1;  // rows of one picture: a picture's first row waits for no row above
  // With reach > 0, the first picture is the others' backward reference: its rows are extended
  // to the borders as they complete, and the others' row r starts once its rows up to r + reach
  // are (`extended` of them in order from the top).
  int reach = 0;
  const m4_engine* e = nullptr;
  std::atomic<int> extended{0};
  std::atomic<int> first_open{0};  // every row above it is complete
  std::atomic<int> complete{0};
  std::atomic<int> sleepers{0};
  std::mutex lock;
  std::condition_variable moved;
};

// Macroblocks the row above must have finished before the macroblock `next` starts.
int needed_above(const rows_shared* s, int next) { return std::min(next + 2, s->width); }

// The first row of picture p, from row `from` on, that can start its next macroblock; -1 when
// none can.
int runnable_in(const rows_shared* s, int p, int from) {
  const int end = (p + 1) * s->height;
  for (int r = std::max(from, p * s->height); r < end; ++r) {
    const m4_row_progress& row = s->rows[r];
    const int done = row.done.load(std::memory_order_seq_cst);
    if (done >= s->width) continue;
    // The reference is not that far yet: nor for the rows below in this picture.
    if (s->reach > 0 && p > 0 && done == 0 &&
        s->extended.load(std::memory_order_seq_cst) < std::min(s->height, r % s->height + s->reach + 1))
      return -1;
    const int above = r % s->height == 0 ? s->width : s->rows[r - 1].done.load(std::memory_order_seq_cst);
    if (above >= needed_above(s, done) && row.held.load(std::memory_order_seq_cst) == 0) return r;
    // No row below can start before this one has finished two macroblocks.
    if (done < std::min(2, s->width)) return -1;
  }
  return -1;
}

// Takes a row that can start its next macroblock; -1 when none can. The reference's rows come
// first; then the highest row of the picture furthest behind, so that pictures coded beside each
// other end together, the last rows of each running at once rather than one picture's last rows
// after the other's.
int take_row(rows_shared* s) {
  int first = s->first_open.load(std::memory_order_seq_cst);
  int r = first;
  while (r < s->count && s->rows[r].done.load(std::memory_order_seq_cst) >= s->width) ++r;
  if (r != first) s->first_open.compare_exchange_strong(first, r, std::memory_order_acq_rel);
  const int pictures = s->count / s->height;
  for (;;) {
    int best = -1;
    for (int p = r / s->height; p < pictures; ++p) {
      const int c = runnable_in(s, p, r);
      if (c < 0) continue;
      if (s->reach > 0 && p == 0) {
        best = c;
        break;
      }
      if (best < 0 || c % s->height < best % s->height) best = c;
    }
    if (best < 0) return -1;
    int free = 0;
    if (s->rows[best].held.compare_exchange_strong(free, 1, std::memory_order_seq_cst)) return best;
    // Another thread took it meanwhile: look again.
  }
}

// Codes the held row r while the row above allows; lets it go when it catches up.
void run_row(rows_shared* s, int r) {
  row_job& j = s->jobs[r];
  m4_row_progress& own = s->rows[r];
  if (!j.begun) begin_row(j);
  while (j.next < s->width) {
    if (r % s->height != 0) {
      const int need = needed_above(s, j.next);
      const std::atomic<int>& above = s->rows[r - 1].done;
      int seen = 0;
      progress_spin([&] { return (seen = above.load(std::memory_order_acquire)) >= need; });
      if (seen < need) {
        own.held.store(0, std::memory_order_seq_cst);
        // The row above may have moved on while this row was still held (and then woke nobody
        // for it): look again now that the row is free.
        int free = 0;
        if (above.load(std::memory_order_seq_cst) < need ||
            !own.held.compare_exchange_strong(free, 1, std::memory_order_seq_cst))
          return;
        // Taken back: another thread may have coded further in between, past what the row
        // above allows now. Check again from where the row stands.
        continue;
      }
    }
    code_next_mb(j);
    own.done.store(j.next, std::memory_order_seq_cst);
    if (j.next == s->width || (r + 1) % s->height == 0 || s->sleepers.load(std::memory_order_seq_cst) == 0)
      continue;
    // Wake a sleeping thread for the row below once that row is free and can run a few
    // macroblocks (the end of this row wakes every sleeper).
    m4_row_progress& below = s->rows[r + 1];
    if (below.held.load(std::memory_order_seq_cst) != 0 ||
        j.next < needed_above(s, below.done.load(std::memory_order_seq_cst)) + 2)
      continue;
    std::lock_guard<std::mutex> hold(s->lock);
    s->moved.notify_one();
  }
  if (s->reach > 0 && r < s->height) {
    // A row of the reference: extended to the borders, then counted in order from the top.
    m4_pad_reference_band(s->e, j.pj->rec, r);
    own.extended.store(1, std::memory_order_seq_cst);
    int at = s->extended.load(std::memory_order_seq_cst);
    while (at < s->height && s->rows[at].extended.load(std::memory_order_seq_cst) != 0)
      if (s->extended.compare_exchange_weak(at, at + 1, std::memory_order_seq_cst)) ++at;
  }
  // Complete (the row stays held: nobody takes it again).
  s->complete.fetch_add(1, std::memory_order_seq_cst);
  if (s->sleepers.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard<std::mutex> hold(s->lock);
    s->moved.notify_all();
  }
}

// One thread's share of a picture: rows that can run, until every row is complete.
void work_rows(void* arg) {
  rows_shared* s = static_cast<rows_shared*>(arg);
  for (;;) {
    int r = take_row(s);
    // Looks before sleeping: the row above is usually a macroblock or two from letting a row
    // run, and a sleeping thread takes longer to wake than a row takes to code.
    if (r < 0) {
      bool over = false;
      progress_spin([&] {
        over = s->complete.load(std::memory_order_acquire) == s->count;
        return over || (r = take_row(s)) >= 0;
      });
      if (over) return;
    }
    if (r < 0) {
      std::unique_lock<std::mutex> hold(s->lock);
      s->sleepers.fetch_add(1, std::memory_order_seq_cst);
      r = take_row(s);
      if (r < 0) {
        if (s->complete.load(std::memory_order_seq_cst) == s->count) {
          s->sleepers.fetch_sub(1, std::memory_order_seq_cst);
          return;
        }
        s->moved.wait(hold);
      }
      s->sleepers.fetch_sub(1, std::memory_order_seq_cst);
      if (r < 0) continue;
    }
    run_row(s, r);
  }
}

void helper_job(void* arg) {
  m4_helpers* h = static_cast<m4_helpers*>(arg);
  h->queued.fetch_sub(1, std::memory_order_relaxed);
  for (;;) {
    const unsigned seen = h->round.load(std::memory_order_seq_cst);
    h->inside.fetch_add(1, std::memory_order_seq_cst);
    if (h->open.load(std::memory_order_seq_cst)) h->work(h->arg);
    if (h->inside.fetch_sub(1, std::memory_order_seq_cst) == 1) h->emptied.Add(1);
    // Wait a moment for the next opening.
    h->lingering.fetch_add(1, std::memory_order_seq_cst);
    bool again = false;
    progress_spin([&] {
      if (h->closing.load(std::memory_order_relaxed)) return true;
      again = h->round.load(std::memory_order_seq_cst) != seen;
      return again;
    });
    h->lingering.fetch_sub(1, std::memory_order_seq_cst);
    // An opening just after the wait ended may have counted this helper: take it still.
    if (!again &&
        (h->closing.load(std::memory_order_relaxed) || h->round.load(std::memory_order_seq_cst) == seen))
      return;
  }
}

// H.263 Annex J: the edges of one macroblock in the decoder's order (its internal horizontal
// edge, the top edge, the lower half of the internal vertical edge of the macroblock above, the
// left edge of the macroblock above, its own internal vertical edge, its left edge); the last
// row filters its own lower halves.
void deblock_mb(const m4_engine* e, m4_frame* f, int mbx, int mby) {
  const m4k::kernel_slots& k = *e->kernels;
  const int w = e->mb_w;
  auto q_of = [&](int x, int y) -> int {
    const m4_mb& m = f->mbs[static_cast<size_t>(y) * w + x];
    return m.mode == 5 ? 0 : m.qp;
  };
  auto strength = [&](int q) { return m4_deblock_strength[q]; };
  auto chroma_strength = [&](int q) { return m4_deblock_strength[e->annex_t ? m4_h263_chroma_qp[q] : q]; };
  const int ls = f->stride, cs = f->cstride;
  uint8_t* y = f->y + static_cast<ptrdiff_t>(mby) * 16 * ls + mbx * 16;
  uint8_t* u = f->u + static_cast<ptrdiff_t>(mby) * 8 * cs + mbx * 8;
  uint8_t* v = f->v + static_cast<ptrdiff_t>(mby) * 8 * cs + mbx * 8;
  const int qc = q_of(mbx, mby);
  const bool last_row = mby + 1 == e->mb_h;
  if (qc) {
    k.deblock_h(y + 8 * ls, ls, strength(qc));
    k.deblock_h(y + 8 * ls + 8, ls, strength(qc));
  }
  if (mby > 0) {
    const int qa = q_of(mbx, mby - 1);
    const int qt = qc ? qc : qa;
    if (qt) {
      k.deblock_h(y, ls, strength(qt));
      k.deblock_h(y + 8, ls, strength(qt));
      k.deblock_h(u, cs, chroma_strength(qt));
      k.deblock_h(v, cs, chroma_strength(qt));
    }
    if (qa) k.deblock_v(y - 8 * ls + 8, ls, strength(qa));
    if (mbx > 0) {
      const int qd = qa ? qa : q_of(mbx - 1, mby - 1);
      if (qd) {
        k.deblock_v(y - 8 * ls, ls, strength(qd));
        k.deblock_v(u - 8 * cs, cs, chroma_strength(qd));
        k.deblock_v(v - 8 * cs, cs, chroma_strength(qd));
      }
    }
  }
  if (qc) {
    k.deblock_v(y + 8, ls, strength(qc));
    if (last_row) k.deblock_v(y + 8 * ls + 8, ls, strength(qc));
  }
  if (mbx > 0) {
    const int ql = qc ? qc : q_of(mbx - 1, mby);
    if (ql) {
      k.deblock_v(y, ls, strength(ql));
      if (last_row) {
        k.deblock_v(y + 8 * ls, ls, strength(ql));
        k.deblock_v(u, cs, chroma_strength(ql));
        k.deblock_v(v, cs, chroma_strength(ql));
      }
    }
  }
}

}  // namespace

void m4_write_packet_header(m4_mb_ctx* c, m4_bit_writer* w, int mb_index) {
  m4_engine* e = c->e;
  if (!e->short_header) {
    m4_write_video_packet_header(w, e, c->job->type, c->job->f_code, mb_index, c->qp);
    return;
  }
  const int gob_height = e->coded_h <= 400 ? 1 : e->coded_h <= 800 ? 2 : 4;
  m4_write_gob_header(w, e, c->mb_y / gob_height, mb_index, c->qp, c->job->type);
}

void m4_run_shared(const m4_engine* e, int extra, void (*work)(void*), void* arg) {
  if (!e->pool || extra <= 0) {
    work(arg);
    return;
  }
  m4_helpers& h = e->helpers;
  h.work = work;
  h.arg = arg;
  h.open.store(true, std::memory_order_seq_cst);
  h.round.fetch_add(1, std::memory_order_seq_cst);
  // Helpers lingering after earlier work or still queued for it join this one: only the
  // missing ones are submitted.
  const int present = h.queued.load(std::memory_order_relaxed) + h.lingering.load(std::memory_order_seq_cst);
  for (int n = present; n < extra; ++n) {
    h.queued.fetch_add(1, std::memory_order_relaxed);
    e->pool->Submit({helper_job, &h, nullptr, 0});
  }
  work(arg);
  h.open.store(false, std::memory_order_seq_cst);
  // Only helpers inside the work (finishing what they took) are waited for.
  // Helpers that come in from here on see it closed; seeing none inside after that is enough
  // (a count read before `inside` moves on once the helpers inside now are out).
  for (;;) {
    const int emptied = h.emptied.Get(std::memory_order_seq_cst);
    if (h.inside.load(std::memory_order_seq_cst) == 0) break;
    h.emptied.WaitChange(emptied);
  }
}

void m4_reserve_row_slots(m4_engine* e, int slots) {
  if (slots <= e->row_slots) return;
  const size_t rows = static_cast<size_t>(e->mb_h) * static_cast<size_t>(slots);
  e->row_buffers.resize(rows);
  e->row_writers.resize(rows);
  for (size_t r = static_cast<size_t>(e->mb_h) * static_cast<size_t>(e->row_slots); r < rows; ++r) {
    const size_t words = static_cast<size_t>(e->mb_w) * 512 + 64;
    e->row_buffers[r].reset(new uint32_t[words]);
    e->row_writers[r].init(e->row_buffers[r].get(), words * 4, false);
  }
  e->progress = std::make_unique<m4_row_progress[]>(rows);
  e->contexts = std::make_unique<m4_mb_ctx[]>(rows);
  e->row_slots = slots;
}

void m4_append_rows(m4_engine* e, m4_bit_writer* w, int slot) {
  const size_t first = static_cast<size_t>(slot) * static_cast<size_t>(e->mb_h);
  for (int mby = 0; mby < e->mb_h; ++mby) {
    if (mby > 0 && !e->short_header && packet_of_row(e, mby) != packet_of_row(e, mby - 1))
      w->next_start_code();
    w->append(e->row_writers[first + static_cast<size_t>(mby)]);
  }
}

void m4_code_rows(m4_engine* e, m4_picture_job* const* pjs, int n, int reach) {
  static thread_local std::vector<row_job> jobs;
  const size_t h = static_cast<size_t>(e->mb_h);
  jobs.assign(h * static_cast<size_t>(n), row_job{});
  m4_reserve_row_slots(e, n);
  for (int k = 0; k < n; ++k) {
    pjs[k]->slot = k;
    const size_t first = static_cast<size_t>(k) * h;
    for (int mby = 0; mby < e->mb_h; ++mby) {
      e->progress[first + static_cast<size_t>(mby)].done.store(0, std::memory_order_relaxed);
      e->progress[first + static_cast<size_t>(mby)].held.store(0, std::memory_order_relaxed);
      e->progress[first + static_cast<size_t>(mby)].extended.store(0, std::memory_order_relaxed);
      row_job& j = jobs[static_cast<size_t>(k) * h + static_cast<size_t>(mby)];
      j.e = e;
      j.pj = pjs[k];
      j.ctx = &e->contexts[first + static_cast<size_t>(mby)];
      j.mby = mby;
      j.w = &e->row_writers[first + static_cast<size_t>(mby)];
    }
  }
  const int count = e->mb_h * n;
  const int lanes = std::max(1, std::min(e->pool_threads, count));
  if (e->pool && lanes > 1) {
    // The calling thread codes rows as well.
    rows_shared all;
    all.jobs = jobs.data();
    all.rows = e->progress.get();
    all.count = count;
    all.width = e->mb_w;
    all.height = e->mb_h;
    all.reach = n > 1 ? reach : 0;
    all.e = e;
    m4_run_shared(e, lanes - 1, work_rows, &all);
  } else {
    for (size_t i = 0; i < jobs.size(); ++i) {
      row_job& j = jobs[i];
      begin_row(j);
      while (j.next < e->mb_w) code_next_mb(j);
      if (n > 1 && reach > 0 && i + 1 == h) m4_pad_reference(e, pjs[0]->rec);
    }
  }
  for (int k = 0; k < n; ++k) {
    m4_picture_job* pj = pjs[k];
    pj->intra_mbs = pj->inter_mbs = pj->skipped_mbs = 0;
    pj->qp_min = 31, pj->qp_max = 2, pj->qp_sum = 0;
    for (int mby = 0; mby < e->mb_h; ++mby) {
      const m4_mb_ctx* c = jobs[static_cast<size_t>(k) * h + static_cast<size_t>(mby)].ctx;
      pj->intra_mbs += c->intra_mbs;
      pj->inter_mbs += c->inter_mbs;
      pj->skipped_mbs += c->skipped_mbs;
      pj->qp_min = std::min(pj->qp_min, c->qp_min);
      pj->qp_max = std::max(pj->qp_max, c->qp_max);
      pj->qp_sum += c->qp_sum;
    }
  }
}

void m4_encode_rows(m4_engine* e, m4_picture_job* pj) {
  m4_code_rows(e, &pj, 1);
  m4_append_rows(e, &e->writer, pj->slot);
  if (e->short_header && e->annex_j && pj->type != 2)
    for (int mby = 0; mby < e->mb_h; ++mby)
      for (int mbx = 0; mbx < e->mb_w; ++mbx) deblock_mb(e, pj->rec, mbx, mby);
}
