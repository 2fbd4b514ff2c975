// The macroblock rows of a slice: a wavefront of row jobs on the slice pool (a pair of rows a
// job with several workers), each row following the row above, and the entropy coding of
// finished rows in the slice job.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "aq.h"
#include "picture_internal.h"
#include "rate_control.h"
#include "win32/thread.h"

namespace avc {

namespace {

constexpr int row_done = 65535;

}  // namespace

// Macroblock k of pair `pair` (k 0 top, 1 bottom) of a macroblock-adaptive frame.
avc_mb_info* pair_mb(avc_picture_encoder* pe, int pair, int k) {
  const int W = pe->mb_cfg.mb_width;
  if (pe->mbaff_frame) return &pe->mb_pic.mbs[(2 * (pair / W) + k) * W + pair % W];
  return &pe->mbaff_pic[k].mbs[pair];
}
int pair_first_raster(const avc_picture_encoder* pe, int pair) {
  const int W = pe->mb_cfg.mb_width;
  return 2 * (pair / W) * W + pair % W;
}

namespace {

void row_report(avc_row_record* r, int progress) {
  // No lock on the way: each macroblock's report would otherwise bounce two locks' lines between
  // the workers. The order of store and load here and in the writer linking the row below is
  // sequentially consistent, so one side always sees the other's store.
  std::atomic_ref<int>(r->progress).store(progress);
  avc_row_record* below = std::atomic_ref<avc_row_record*>(r->below).load();
  if (below) below->above.Set(progress);
}

// The reference rows the row's prediction can reach are final (pictures in flight).
void row_wait_refs(const avc_row_record* r) {
  const avc_picture_encoder* pe = r->slice->pe;
  if (pe->wait_refs.empty()) return;
  const int need = 16 * (r->row + 1) + pe->wait_reach;
  const int rows = need > 16 * pe->mb_cfg.mb_height - 8 ? store_ready_all : need;
  for (avc_frame_store* f : pe->wait_refs) store_wait_rows(f, rows);
}

// Waits until the row above finished `need` macroblocks; returns its progress then. A row that
// has to sleep is woken a macroblock later than it could run: a row that caught up with the row
// above then sleeps once per few macroblocks, not once per macroblock (the row above always ends
// with row_done).
int row_wait_above(avc_row_record* r, int need) { return r->above.Wait(need, need + 1); }

// Codes macroblock `col` of the row, whose neighbours above are final, and reports it.
void row_code(avc_row_record* r, int col, int16_t** coeff) {
  avc_slice_context* sl = r->slice;
  avc_picture_encoder* pe = sl->pe;
  const int W = pe->mb_cfg.mb_width;
  if (col == r->col_first) mb_start_row(r->ctx, r->above_ctx);
  const int addr = r->row * W + col;
  mb_set_qp(r->ctx, sl->qp[size_t(addr - sl->first_mb)]);
  // Macroblock-adaptive frames keep each macroblock's levels until its pair is written.
  if (pe->mbaff) *coeff = sl->mb_coeff[sl->view].data() + size_t(addr - sl->first_mb) * mb_coeff_max;
  if (pe->mbaff_frame) {
    // A frame pair: its top and its bottom macroblock; or either coding, as the pair chooses.
    if (pe->mbaff_pairs) mb_pair_choose(r->ctx, 2 * r->row * W + col);
    for (int k = 0; k < 2; ++k) {
      *coeff = sl->mb_coeff[k].data() + size_t(addr - sl->first_mb) * mb_coeff_max;
      if (sl->pcm[2 * size_t(addr - sl->first_mb) + size_t(k)])
        avc_mb_encode_pcm(r->ctx, (2 * r->row + k) * W + col, coeff);
      else if (pe->rec.sample_bytes == 2)
        avc_mb_encode_frame_16bit(r->ctx, (2 * r->row + k) * W + col, coeff);
      else
        avc_mb_encode_frame_8bit(r->ctx, (2 * r->row + k) * W + col, coeff, 0);
    }
  } else if (sl->pcm[pe->mbaff ? 2 * size_t(addr - sl->first_mb) + size_t(sl->view)
                               : size_t(addr - sl->first_mb)]) {
    avc_mb_encode_pcm(r->ctx, addr, coeff);
  } else if (pe->rec.sample_bytes == 2) {
    avc_mb_encode_frame_16bit(r->ctx, addr, coeff);
  } else {
    avc_mb_encode_frame_8bit(r->ctx, addr, coeff, pe->inline_deblock && sl->uniform_qp);
  }
  row_report(r, col + 1);
}

void avc_mb_row_job(void* arg) {
  auto* r = static_cast<avc_row_record*>(arg);
  const int W = r->slice->pe->mb_cfg.mb_width;
  int16_t* coeff = r->coeff.data();
  row_wait_refs(r);
  // The progress of the row above last read: it only grows, so a column it already covers needs
  // no second look.
  int above_seen = 0;
  for (int col = r->col_first; col < r->col_end; ++col) {
    // The macroblocks above, above-left and above-right are finished first.
    const int need = std::min(col + 2, W);
    if (above_seen < need) above_seen = row_wait_above(r, need);
    row_code(r, col, &coeff);
  }
  row_report(r, row_done);
}

// Consecutive rows of a slice coded by one worker, a macroblock of each in turn, each row two
// macroblocks behind the one above. A row reads the reconstruction, motion and levels of the row
// above at every macroblock: written on another processor, each of those reads moves a cache
// line between them, which made a row's macroblocks a third slower on two workers than on one.
// Within a group they stay in the worker's own cache. The records' done events are set here, row
// by row, as the slice's writer waits for them in order.
void avc_mb_group_job(void* arg) {
  const avc_row_group group = *static_cast<const avc_row_group*>(arg);
  const int W = group.rows[0]->slice->pe->mb_cfg.mb_width;
  int col[row_group_max], end[row_group_max], seen[row_group_max];
  int16_t* coeff[row_group_max];
  for (int i = 0; i < group.count; ++i) {
    avc_row_record* r = group.rows[i];
    col[i] = r->col_first;
    end[i] = r->col_end;
    seen[i] = 0;
    coeff[i] = r->coeff.data();
  }
  int first = 0;  // rows before it are finished and handed to the writer
  while (first < group.count) {
    bool moved = false;
    for (int i = first; i < group.count; ++i) {
      if (col[i] >= end[i]) continue;
      avc_row_record* r = group.rows[i];
      const int need = std::min(col[i] + 2, W);
      if (seen[i] < need) seen[i] = r->above.Get();
      if (seen[i] < need) continue;
      if (col[i] == r->col_first) row_wait_refs(r);
      row_code(r, col[i], &coeff[i]);
      moved = true;
      if (++col[i] < end[i]) continue;
      row_report(r, row_done);
      // The writer may take the record again from here on: nothing of it is read below.
      if (i == first) {
        while (first < group.count && col[first] >= end[first]) SetEvent(group.rows[first++]->done);
      }
    }
    // Every row waits for the one above, and the first unfinished one for a row of another
    // worker (the rows above it in the group are finished).
    if (!moved && first < group.count)
      seen[first] = row_wait_above(group.rows[first], std::min(col[first] + 2, W));
  }
}

// Entropy coding of a finished row into the slice's writer.
void slice_write_row(avc_slice_context* sl, avc_row_record* r) {
  avc_picture_encoder* pe = sl->pe;
  if (pe->mbaff) return;  // written pair by pair once both views are coded
  const int16_t* coeff = r->coeff.data();
  avc_mb_info* mbs = pe->mb_pic.mbs;
  for (int a = r->write_first; a < r->write_end; ++a) {
    if (sl->overflow) return;
    // CABAC bits still outstanding are owed to the buffer as well.
    const size_t owed = sl->entropy.cabac ? cabac_unwritten_bytes(&sl->entropy.coder) + 8 : 0;
    if (size_t(sl->bw.wp - sl->bw.start) + owed + pe->mb_margin > sl->bw.capacity) {
      sl->overflow = 1;
      return;
    }
    sl->mb_bits[size_t(a - sl->first_mb)] =
        pe->mb_cfg.cabac ? cabac_write_mb(&sl->bw, &sl->entropy, &mbs[a], &coeff, &pe->mb_cfg)
                         : cavlc_write_mb(&sl->bw, &sl->entropy, &mbs[a], &coeff, &pe->mb_cfg);
  }
}

}  // namespace

void slice_run_rows(avc_slice_context* sl) {
  avc_picture_encoder* pe = sl->pe;
  const int W = pe->mb_cfg.mb_width;
  const int first_row = sl->first_mb / W, first_col = sl->first_mb % W;
  const int last = sl->first_mb + sl->mb_count;
  const int R = (sl->mb_count + first_col - 1) / W + 1;
  const int K = int(sl->records.size());
  const int G = sl->group_rows;
  for (auto& r : sl->records) {
    mb_context_start_slice(r.ctx, &sl->mb_slice);
    r.pending = 0;
    r.below = nullptr;
    SetEvent(r.done);
  }
  avc_row_record* prev = nullptr;
  for (int j = 0; j < R + K; ++j) {
    avc_row_record& r = sl->records[size_t(j % K)];
    if (WaitForSingleObject(r.done, 0) != WAIT_OBJECT_0) pe->pool->WaitTask(r.done);
    if (r.pending) {
      slice_write_row(sl, &r);
      r.pending = 0;
      if (sl->seal) slice_seal_row(sl, &r);
    }
    if (j >= R) continue;
    ResetEvent(r.done);
    // The row above hands on its view of the entropy state after its second macroblock; a row
    // that starts later than that column hands on the slice's start.
    r.above_ctx = prev && prev->col_first <= std::min(1, W - 1) ? prev->ctx : nullptr;
    const int row = first_row + j;
    r.row = row;
    r.col_first = j == 0 ? first_col : 0;
    r.col_end = std::min(W, last - row * W);
    r.write_first = row * W + r.col_first;
    r.write_end = row * W + r.col_end;
    // The record's last row and the row above that one are finished: nothing reads it now.
    r.below = nullptr;
    r.progress = r.col_first;
    r.above.Reset(row_done);
    if (prev && prev != &r) {
      // The row above reports to this record from the moment it is linked; what it finished
      // before it saw the link is read after linking, and the larger of the two stays.
      r.above.Reset(0);
      std::atomic_ref<avc_row_record*>(prev->below).store(&r);
      r.above.Raise(std::atomic_ref<int>(prev->progress).load());
    }
    r.pending = 1;
    prev = &r;
    if (G == 1) {
      pe->pool->Submit({avc_mb_row_job, &r, r.done, reinterpret_cast<uintptr_t>(sl)});
      continue;
    }
    // A group's structure is taken again only after the first row of its last job finished,
    // and a job copies it when it starts.
    avc_row_group& g = sl->groups[size_t(j / G) % sl->groups.size()];
    if (j % G == 0) g.count = 0;
    g.rows[g.count++] = &r;
    if (g.count == G || j == R - 1)
      pe->pool->Submit({avc_mb_group_job, &g, nullptr, reinterpret_cast<uintptr_t>(sl)});
  }
}

// Entropy coding of a macroblock-adaptive slice: top and bottom macroblock of each pair.
void slice_write_pairs(avc_slice_context* sl) {
  avc_picture_encoder* pe = sl->pe;
  for (int i = 0; i < sl->mb_count; ++i)
    for (int v = 0; v < 2; ++v) {
      const size_t owed = sl->entropy.cabac ? cabac_unwritten_bytes(&sl->entropy.coder) + 8 : 0;
      if (size_t(sl->bw.wp - sl->bw.start) + owed + pe->mb_margin > sl->bw.capacity) {
        sl->overflow = 1;
        return;
      }
      const int16_t* coeff = sl->mb_coeff[v].data() + size_t(i) * mb_coeff_max;
      avc_mb_info* mb = pair_mb(pe, sl->first_mb + i, v);
      sl->entropy.mbaff_bottom = v;
      sl->mb_bits[size_t(2 * i + v)] = pe->mb_cfg.cabac
                                           ? cabac_write_mb(&sl->bw, &sl->entropy, mb, &coeff, &pe->mb_cfg)
                                           : cavlc_write_mb(&sl->bw, &sl->entropy, mb, &coeff, &pe->mb_cfg);
    }
}

}  // namespace avc
