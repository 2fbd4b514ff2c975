// Rows finished for the pictures in flight: the rows a slice sealed (within the bit limit,
// filtered) published with their borders and half-sample rows, and the rest of the store once
// the picture is coded.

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

template <class T>
void pad_rows(T* o, int stride, int w, int b, int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    T* row = o + ptrdiff_t(y) * stride;
    std::fill(row - b, row, row[0]);
    std::fill(row + w, row + w + b, row[w - 1]);
  }
}
template <class T>
void pad_rows_above(T* o, int stride, int b, int rows) {
  for (int y = 1; y <= rows; ++y)
    std::memcpy(o - ptrdiff_t(y) * stride - b, o - b, size_t(stride) * sizeof(T));
}
template <class T>
void pad_rows_below(T* o, int stride, int h, int b, int rows) {
  for (int y = 1; y <= rows; ++y)
    std::memcpy(o + ptrdiff_t(h - 1 + y) * stride - b, o + ptrdiff_t(h - 1) * stride - b,
                size_t(stride) * sizeof(T));
}
template <class T>
void pad_store_rows(plane_set& p, int y0, int y1, bool last) {
  for (int c = 0; c < 3; ++c) {
    const int k = c ? 1 : 0;
    T* o = reinterpret_cast<T*>(p.origin[c]);
    const int a = int(int64_t(y0) * p.height[k] / p.height[0]),
              e = int(int64_t(y1) * p.height[k] / p.height[0]);
    pad_rows(o, p.stride[k], p.width[k], p.border[k], a, e);
    if (y0 == 0 && e > 0) pad_rows_above(o, p.stride[k], p.border[k], 2 * p.border[k]);
    if (last) pad_rows_below(o, p.stride[k], p.height[k], p.border[k], 2 * p.border[k]);
  }
}

// Luma rows [finished_rows, rows) of the store are final: their borders, the half-sample rows
// they complete, and the readiness the pictures predicting from the store wait for. `last`: the
// whole store, with the rows below it and its statistics. Under finish_lock.
void finish_rows(avc_picture_encoder* pe, int rows, bool last) {
  avc_frame_store* f = pe->store;
  plane_set& p = f->planes;
  const int H = p.height[0];
  if (last) rows = H;
  const int from = pe->finished_rows;
  if (rows <= from && !last) return;
  if (p.sample_bytes == 2)
    pad_store_rows<uint16_t>(p, from, rows, last);
  else
    pad_store_rows<uint8_t>(p, from, rows, last);
  pe->finished_rows = rows;
  if (f->halfpel_planned) {
    // The half-sample kernel reads 3 rows beyond the rows it makes.
    const int b = p.border[0], S = p.stride[0];
    const size_t size = size_t(S) * size_t(H + 4 * b);
    uint8_t* out[3];
    for (int k = 0; k < 3; ++k) out[k] = f->halfpel.get() + k * size + ptrdiff_t(2 * b) * S + b;
    const int to = last ? H + 2 * b - 3 : rows - 3;
    if (to > pe->halfpel_rows)
      me_halfpel_frame_rows(pe->kernels, p.origin[0], S, out, -(b - 3), p.width[0] + b - 4, pe->halfpel_rows,
                            to);
    pe->halfpel_rows = std::max(pe->halfpel_rows, to);
  }
  if (last) dpb_luma_statistics(f, pe->view->geometry->Width, pe->view->geometry->Height);
  f->ready.Set(last ? store_ready_all : std::max(rows - 4, 0));
}

// The rows sealed by every slice from the top: each slice's sealed macroblocks, in address order.
void publish_sealed(avc_picture_encoder* pe) {
  const int W = pe->mb_cfg.mb_width;
  int prefix = 0;
  for (auto& sp : pe->slices) {
    if (sp->first_mb != prefix) break;
    prefix = sp->sealed_end;
    if (sp->sealed_end < sp->first_mb + sp->mb_count) break;
  }
  finish_rows(pe, 16 * (prefix / W), false);
}

}  // namespace

// A written row of a slice that seals rows: once its macroblocks are within the bit limit (a
// slice with a larger one is coded again) and it is filtered, the rows above it are final.
void slice_seal_row(avc_slice_context* sl, const avc_row_record* r) {
  avc_picture_encoder* pe = sl->pe;
  if (sl->overflow) {
    sl->seal = 0;
    return;
  }
  for (int a = r->write_first; a < r->write_end; ++a)
    if (sl->mb_bits[size_t(a - sl->first_mb)] > pe->mb_bit_limit) {
      sl->seal = 0;
      return;
    }
  const int end = sl->first_mb + sl->mb_count;
  // A slice with a deblocking pass filters each row once it is written (the QPs of its skipped
  // macroblocks are known then), in the order of the pass.
  if (pe->deblock_after && !(pe->inline_deblock && sl->uniform_qp)) {
    const int k0 = sl->deblocked_end - sl->first_mb, k1 = r->write_end - sl->first_mb;
    deblock_strength_range(sl, k0, k1);
    if (pe->s->DeblockMode != 1) {
      deblock_luma_range(sl, k0, k1);
      deblock_chroma_range(sl, k0, k1);
    }
    sl->deblocked_end = r->write_end;
  }
  // The row below filters this row's lowest samples.
  std::lock_guard<std::mutex> l(*pe->finish_lock);
  sl->sealed_end = r->write_end >= end ? end : r->write_first;
  publish_sealed(pe);
}

void avc_picture_finish_store(avc_picture_encoder* pe) {
  avc_frame_store* f = pe->store;
  plane_set& p = f->planes;
  const int W = pe->mb_cfg.mb_width;
  // Slices coded again after they sealed rows: their other rows from the scratch planes.
  for (auto& sp : pe->slices) {
    const avc_slice_context* sl = sp.get();
    if (!sl->redirected) continue;
    const int y0 = 16 * (sl->sealed_end / W), y1 = 16 * ((sl->first_mb + sl->mb_count + W - 1) / W);
    for (int c = 0; c < 3; ++c) {
      const int k = c ? 1 : 0;
      const int a = int(int64_t(y0) * p.height[k] / p.height[0]),
                e = int(int64_t(y1) * p.height[k] / p.height[0]);
      for (int y = a; y < e; ++y)
        std::memcpy(p.origin[c] + ptrdiff_t(y) * p.stride[k],
                    pe->scratch.origin[c] + ptrdiff_t(y) * pe->scratch.stride[k], size_t(p.width[k]));
    }
  }
  std::lock_guard<std::mutex> l(*pe->finish_lock);
  finish_rows(pe, p.height[0], true);
}

// A reference's rows come a band at a time from another picture's coder, usually long after a
// waiter would stop watching: it sleeps at once.
void store_wait_rows(avc_frame_store* f, int rows) { f->ready.Wait(rows, 0, 0); }

}  // namespace avc
