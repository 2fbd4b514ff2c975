// Macroblock rows of a picture as jobs of the worker pool in wavefront order (a macroblock
// starts when the row above has finished the macroblock above and to the right), video packet,
// GOB and slice headers, the rows' bits joined in row order, and the H.263 Annex J deblocking
// filter in the decoder's macroblock order.
#include <algorithm>
#include <atomic>
#include <climits>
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
  bool wavefront = false;  // rows run at once on the pool: wait for the row above, publish progress
  // Macroblocks beyond the needed ones that a row which has caught up sleeps for in the row
  // above: as many as still let every lane have a row in flight (rows start that far apart),
  // so a row is woken as seldom as the wavefront allows.
  int wake_lead = 1;
};

int packet_of_row(const m4_engine* e, int row) { return std::min(row / e->rows_per_packet, e->packets - 1); }

constexpr int kDquantCode[5] = {1, 0, -1, 2, 3};  // quantiser change -2..+2

void run_row(void* arg) {
  row_job& j = *static_cast<row_job*>(arg);
  m4_engine* e = j.e;
  m4_picture_job* pj = j.pj;
  m4_mb_ctx* c = j.ctx;
  const int mby = j.mby;
  j.w->reset();
  c->e = e;
  c->k = e->kernels;
  c->job = pj;
  c->mb_y = mby;
  c->packet = packet_of_row(e, mby);
  c->packet_row = c->packet * e->rows_per_packet;
  c->intra_mbs = c->inter_mbs = c->skipped_mbs = 0;
  c->qp_min = 31, c->qp_max = 2, c->qp_sum = 0;
  const bool packet_start = mby > 0 && mby == c->packet_row;
  int prev_qp = 0;
  for (int mbx = 0; mbx < e->mb_w; ++mbx) {
    if (j.wavefront && mby > 0) {
      // A short spin, then sleep until the row above is a few macroblocks further than needed:
      // spinning workers would take the processors from the rows they wait for, and a wakeup
      // at every macroblock costs more than the row above gains.
      const int need = std::min(mbx + 2, e->mb_w);
      m4_row_progress& above = e->progress[mby - 1];
      int seen = above.done.load(std::memory_order_acquire);
      for (int spin = 0; seen < need && spin < 32; ++spin) seen = above.done.load(std::memory_order_acquire);
      if (seen < need) {
        const int target = std::min(need + j.wake_lead, e->mb_w);
        std::unique_lock<std::mutex> hold(above.lock);
        above.wake_at.store(target, std::memory_order_seq_cst);
        while (above.done.load(std::memory_order_seq_cst) < target) above.moved.wait(hold);
        above.wake_at.store(INT_MAX, std::memory_order_relaxed);
      }
    }
    c->mb_x = mbx;
    const int idx = mby * e->mb_w + mbx;
    // Quantiser: the picture's, or the adaptive map's target with a change from the last one.
    c->qp = pj->qp;
    c->dquant = -1;
    if (pj->aq) {
      c->qp = pj->aq[idx];
      const bool no_change = idx == 0 || (packet_start && mbx == 0);
      if (!no_change) {
        const int prev = mbx > 0 ? prev_qp : pj->aq[idx - 1];
        const int diff = std::clamp(c->qp - prev, -2, 2);
        c->qp = prev + diff;
        c->dquant = kDquantCode[diff + 2];
      }
      prev_qp = c->qp;
    }
    if (mbx == 0 && packet_start) m4_write_packet_header(c, j.w, idx);
    m4_code_mb(c, j.w);
    if (!j.wavefront) continue;
    // The full fence of this store (against a lost wakeup) costs while the macroblock's stores
    // drain, so the rows coded one after the other skip it.
    m4_row_progress& own = e->progress[mby];
    own.done.store(mbx + 1, std::memory_order_seq_cst);
    if (own.wake_at.load(std::memory_order_seq_cst) <= mbx + 1) {
      std::lock_guard<std::mutex> hold(own.lock);
      own.moved.notify_all();
    }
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

void m4_append_rows(m4_engine* e, m4_bit_writer* w) {
  for (int mby = 0; mby < e->mb_h; ++mby) {
    if (mby > 0 && !e->short_header && packet_of_row(e, mby) != packet_of_row(e, mby - 1))
      w->next_start_code();
    w->append(e->row_writers[static_cast<size_t>(mby)]);
  }
}

void m4_encode_rows(m4_engine* e, m4_picture_job* pj) {
  static thread_local std::vector<row_job> jobs;
  jobs.assign(static_cast<size_t>(e->mb_h), row_job{});
  const int lanes = std::max(1, std::min(e->pool_threads, e->mb_h));
  for (int mby = 0; mby < e->mb_h; ++mby) {
    e->progress[mby].done.store(0, std::memory_order_relaxed);
    e->progress[mby].wake_at.store(INT_MAX, std::memory_order_relaxed);
    row_job& j = jobs[static_cast<size_t>(mby)];
    j.e = e;
    j.pj = pj;
    j.ctx = &e->contexts[static_cast<size_t>(mby)];
    j.mby = mby;
    j.w = &e->row_writers[static_cast<size_t>(mby)];
    j.wavefront = e->jobs && e->mb_h > 1;
    j.wake_lead = std::max(1, e->mb_w / lanes - 2);
  }
  if (e->jobs && e->mb_h > 1) {
    // One job per pool thread, each taking the next row in order: a row being coded has every
    // row above it taken by a running job, so the wavefront always moves, and the pool wakes
    // a thread once per picture rather than once per row.
    struct rows_shared {
      std::vector<row_job>* jobs;
      std::atomic<int> next{0};
    } all{&jobs};
    auto take_rows = [](void* p) {
      rows_shared* s = static_cast<rows_shared*>(p);
      const int n = static_cast<int>(s->jobs->size());
      for (int r = s->next.fetch_add(1, std::memory_order_relaxed); r < n;
           r = s->next.fetch_add(1, std::memory_order_relaxed))
        run_row(&(*s->jobs)[static_cast<size_t>(r)]);
    };
    int added = 0;
    while (added < lanes && e->jobs->Add(take_rows, &all, 0)) ++added;
    if (added == 0) take_rows(&all);  // a full job group: the rows in this thread
    e->jobs->WaitAll();
  } else {
    for (auto& j : jobs) run_row(&j);
  }
  pj->intra_mbs = pj->inter_mbs = pj->skipped_mbs = 0;
  pj->qp_min = 31, pj->qp_max = 2, pj->qp_sum = 0;
  for (int mby = 0; mby < e->mb_h; ++mby) {
    const m4_mb_ctx* c = jobs[static_cast<size_t>(mby)].ctx;
    pj->intra_mbs += c->intra_mbs;
    pj->inter_mbs += c->inter_mbs;
    pj->skipped_mbs += c->skipped_mbs;
    pj->qp_min = std::min(pj->qp_min, c->qp_min);
    pj->qp_max = std::max(pj->qp_max, c->qp_max);
    pj->qp_sum += c->qp_sum;
  }
  m4_append_rows(e, &e->writer);
  if (e->short_header && e->annex_j && pj->type != 2)
    for (int mby = 0; mby < e->mb_h; ++mby)
      for (int mbx = 0; mbx < e->mb_w; ++mbx) deblock_mb(e, pj->rec, mbx, mby);
}
