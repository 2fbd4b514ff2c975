// Decoded picture buffer: frame stores for the reconstructions, reference lists in the
// encoder's order, reference marking with the sliding window, statistics and border padding.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine_internal.h"

namespace avc {
namespace {

// A store's memory: its macroblock records, planes and (when the pictures' coders will build
// them) half-sample planes. Mapping small pages one fault at a time costs more than the records'
// contents: the stores of a session with several threads are mapped side by side, each in a few
// calls where the system can. Planes on huge pages are left to their first writer: a picture
// that no other predicts from never pads its borders nor builds half-sample planes, and a
// session keeps some stores for such pictures only, whose pages mapping ahead made resident.
void store_map(avc_frame_store* store, size_t mbs, const avc_geometry_set& g, bool halfpel) {
  zeroed_mapped(store->mbs, mbs);
  for (size_t a = 0; a < mbs; ++a) store->mbs[a].mb_addr = int32_t(a);
  std::vector<std::pair<uint8_t*, size_t>> spans;
  plane_set_spans(store->planes, g, SIZE_MAX, &spans);
  for (const auto& [at, bytes] : spans)
    if (!engine_block_on_huge_pages(at)) map_pages(at, bytes);
  if (halfpel && halfpel_alloc(store) && !engine_block_on_huge_pages(store->halfpel.get()))
    map_pages(store->halfpel.get(), store->halfpel_bytes);
}

}  // namespace

int dpb_create(avc_dpb* d, const avc_engine_settings* s, const avc_geometry_set& g, const avc_allocator* heap,
               int in_flight) {
  d->field_coding = s->InterlaceMode == 1;
  d->mbaff = s->InterlaceMode == 2;
  d->heap = heap;
  d->geometry = g;
  d->sample_bytes = deep_samples(s) ? 2 : 1;
  // A coded field stays marked until its frame is complete: field coding keeps at least one
  // reference frame, as the H.264 sliding window (Max(max_num_ref_frames, 1)) does.
  const int refs = std::clamp(s->NumRefFrames, d->field_coding ? 1 : 0, 16);
  d->capacity = refs << (d->field_coding ? 1 : 0);
  const size_t mbs = size_t(g.mbs.width) * size_t(g.mbs.height);
  // One store for each picture being coded besides the references, and with pictures in flight
  // two more for references that left the lists while pictures in flight still read them.
  for (int i = 0; i < refs + std::max(in_flight, 1) + (in_flight > 1 ? 2 : 0); ++i) {
    auto st = std::make_unique<avc_frame_store>();
    if (!plane_set_alloc(&st->planes, g, heap, d->sample_bytes)) return -1;
    if (s->ChromaFormat == 0) plane_set_grey_chroma(&st->planes, s->BitDepthLuma);
    st->bit_depth = s->BitDepthLuma;
    d->stores.push_back(std::move(st));
  }
  // As the coder of a reference picture plans them (frame_jobs.cpp).
  const bool halfpel =
      s->EnableME && s->SubPelMode > 0 && s->BitDepthLuma == 8 && d->sample_bytes == 1 && g.luma.border >= 8;
  for (auto& st : d->stores) st->spares = d->spares.get();
  // Planes for the references and the next one up front; pictures in flight that are
  // references take theirs when they come.
  const int early = refs + 1;
  side_by_side(int(d->stores.size()), engine_threads(s), [d, mbs, &g, halfpel, early](int i) {
    store_map(d->stores[size_t(i)].get(), mbs, g, halfpel && i < early);
  });
  dpb_empty(d);
  return 0;
}

void dpb_destroy(avc_dpb* d, const avc_allocator* heap) {
  for (auto& st : d->stores) {
    plane_set_free(&st->planes, heap);
    plane_set_free(&st->field_copy, heap);
  }
  d->stores.clear();
  if (d->spares) d->spares->planes.clear();
}

void dpb_empty(avc_dpb* d) {
  for (auto& st : d->stores) {
    // Pictures still being coded keep their stores as they are.
    if (st->flags & 0x40) continue;
    st->flags &= ~0x80;
    st->poc = -1;
    st->field_marks = 0;
  }
  d->ref_frames = d->ref_pictures = 0;
  d->count[0] = d->count[1] = 0;
  d->most_recent = nullptr;
  d->current = nullptr;
}

avc_frame_store* dpb_get_store(avc_dpb* d, int flags) {
  if (flags & pic_idr) dpb_empty(d);
  for (auto& st : d->stores)
    if (!(st->flags & (0x80 | 0x40)) && st->readers == 0) {
      d->current = st.get();
      // A picture no one predicts from builds no half-sample planes: they wait for a reference.
      if (!(flags & pic_reference) && st->halfpel && st->spares) {
        std::lock_guard<std::mutex> l(st->spares->lock);
        st->spares->planes.push_back(std::move(st->halfpel));
        st->halfpel_bytes = 0;
        st->halfpel_ready = 0;
      }
      st->flags = flags;
      st->field_marks = 0;
      st->early = 0;
      st->field_copy_ready = 0;
      st->motion_rows = -1;  // until the picture's coder sets it
      return st.get();
    }
  return nullptr;
}

void dpb_prepare_picture(avc_dpb* d, avc_frame_store* view, const avc_picture_entry* e,
                         const avc_engine_settings* s) {
  view->type = e->type;
  view->poc = e->poc;
  view->frame_num = e->frame_num;
  view->idr_pic_id = e->idr_pic_id;
  view->flags |= 0x40;
  d->count[0] = d->count[1] = 0;
  if (e->type == 0) return;
  std::vector<avc_frame_store*> before, after;
  for (auto& st : d->stores) {
    if (st.get() == view || !(st->flags & 0x80)) continue;
    (st->poc <= e->poc ? before : after).push_back(st.get());
  }
  std::sort(before.begin(), before.end(), [](auto* a, auto* b) { return a->poc > b->poc; });
  std::sort(after.begin(), after.end(), [](auto* a, auto* b) { return a->poc < b->poc; });
  for (auto* f : before)
    if (d->count[0] < 32) d->list[0][d->count[0]++] = f;
  if (e->type >= 2) {
    for (auto* f : after)
      if (d->count[1] < 32) d->list[1][d->count[1]++] = f;
    for (auto* f : before)
      if (d->count[1] < 32) d->list[1][d->count[1]++] = f;
    if (s->ConstrainedME) {
      d->count[0] = std::min(d->count[0], 1);
      d->count[1] = std::min(d->count[1], 1);
    }
  }
}

namespace {

// Borders of b columns and `rows` rows above and below; a field is padded through its own view
// (twice the stride), so each parity repeats its own first and last rows.
template <class S>
void pad_plane(S* o, int stride, int w, int h, int b, int rows, int row_samples) {
  for (int y = 0; y < h; ++y) {
    S* row = o + ptrdiff_t(y) * stride;
    std::fill(row - b, row, row[0]);
    std::fill(row + w, row + w + b, row[w - 1]);
  }
  for (int y = 1; y <= rows; ++y) {
    std::memcpy(o - ptrdiff_t(y) * stride - b, o - b, size_t(row_samples) * sizeof(S));
    std::memcpy(o + ptrdiff_t(h - 1 + y) * stride - b, o + ptrdiff_t(h - 1) * stride - b,
                size_t(row_samples) * sizeof(S));
  }
}

// Every plane of a store as a frame (strides in samples).
void pad_frame(plane_set& p) {
  for (int c = 0; c < 3; ++c) {
    const int r = c ? 1 : 0;
    if (p.sample_bytes == 2)
      pad_plane(p.origin16(c), p.stride[r], p.width[r], p.height[r], p.border[r], 2 * p.border[r],
                p.stride[r]);
    else
      pad_plane(p.origin[c], p.stride[r], p.width[r], p.height[r], p.border[r], 2 * p.border[r], p.stride[r]);
  }
}

// The rows of one parity (k 0 top, 1 bottom) of every plane, padded as a field.
void pad_field(plane_set& p, int k) {
  for (int c = 0; c < 3; ++c) {
    const int r = c ? 1 : 0;
    if (p.sample_bytes == 2)
      pad_plane(p.origin16(c) + ptrdiff_t(k) * p.stride[r], 2 * p.stride[r], p.width[r], p.height[r] / 2,
                p.border[r], p.border[r], p.stride[r]);
    else
      pad_plane(p.origin[c] + ptrdiff_t(k) * p.stride[r], 2 * p.stride[r], p.width[r], p.height[r] / 2,
                p.border[r], p.border[r], p.stride[r]);
  }
}

}  // namespace

namespace {

// Luma mean and mean absolute deviation of every fourth row, for the weights of a fade.
void luma_statistics(avc_frame_store* view, int visible_w, int visible_h) {
  const plane_set& p = view->planes;
  if (p.sample_bytes == 2) {
    // Deeper samples: measured at their depth, kept in 8-bit units as the lookahead's statistics
    // of the source are.
    const int shift = view->bit_depth - 8, half = shift ? 1 << (shift - 1) : 0;
    int64_t sum = 0, n = 0;
    for (int y = 0; y < visible_h; y += 4) {
      const uint16_t* r = p.origin16(0) + ptrdiff_t(y) * p.stride[0];
      for (int x = 0; x < visible_w; ++x) sum += r[x];
      n += visible_w;
    }
    const int mean = n ? int((sum + n / 2) / n) : 0;
    const row_abs_dev_hbd_t& dev_of = *current_kernel_selection().pixel.row_abs_dev_hbd;
    int64_t dev = 0;
    for (int y = 0; y < visible_h; y += 4)
      dev += dev_of.sum(p.origin16(0) + ptrdiff_t(y) * p.stride[0], mean, visible_w);
    view->luma_mean = (mean + half) >> shift;
    view->luma_dev = n ? int(((dev + n / 2) / n + half) >> shift) : 0;
    return;
  }
  // A row's deviation from 0 is its sum.
  const row_abs_dev_t& dev_of = *current_kernel_selection().pixel.row_abs_dev;
  int64_t sum = 0, n = 0;
  for (int y = 0; y < visible_h; y += 4) {
    sum += dev_of.sum(p.origin[0] + ptrdiff_t(y) * p.stride[0], 0, visible_w);
    n += visible_w;
  }
  view->luma_mean = n ? int((sum + n / 2) / n) : 0;
  int64_t dev = 0;
  for (int y = 0; y < visible_h; y += 4)
    dev += dev_of.sum(p.origin[0] + ptrdiff_t(y) * p.stride[0], view->luma_mean, visible_w);
  view->luma_dev = n ? int((dev + n / 2) / n) : 0;
}

}  // namespace

void dpb_mark_reference(avc_dpb* d, avc_frame_store* view, int visible_w, int visible_h) {
  view->flags &= ~0x40;
  // A picture of a frame job was marked when it was handed out; its coder made the borders.
  if (view->early) return;
  // Fields were marked and padded as they were coded; the frame's statistics follow its second
  // field.
  if (d->field_coding) {
    if (view->field_marks) luma_statistics(view, visible_w, visible_h);
    return;
  }
  if (!(view->flags & pic_reference)) return;
  view->flags |= 0x80;
  ++d->ref_pictures;
  ++d->ref_frames;
  // Sliding window: the reference with the smallest frame number leaves.
  while (d->ref_frames > std::max(d->capacity, 0)) {
    avc_frame_store* oldest = nullptr;
    for (auto& st : d->stores)
      if ((st->flags & 0x80) && (!oldest || st->frame_num < oldest->frame_num)) oldest = st.get();
    if (!oldest) break;
    oldest->flags &= ~0x80;
    --d->ref_frames;
    --d->ref_pictures;
  }
  if (!(view->flags & 0x80)) return;
  if (!d->most_recent || view->poc > d->most_recent->poc) d->most_recent = view;
  // Statistics and borders for the pictures that predict from it.
  plane_set& p = view->planes;
  luma_statistics(view, visible_w, visible_h);
  view->halfpel_ready = 0;
  if (d->mbaff) {
    view->frame_padded = 1;
    dpb_pad_store(view, 0);
    return;
  }
  pad_frame(p);
}

void dpb_luma_statistics(avc_frame_store* view, int visible_w, int visible_h) {
  luma_statistics(view, visible_w, visible_h);
}

void dpb_mark_launched(avc_dpb* d, avc_frame_store* view) {
  if (!(view->flags & pic_reference)) return;
  view->flags |= 0x80;
  ++d->ref_pictures;
  ++d->ref_frames;
  while (d->ref_frames > std::max(d->capacity, 0)) {
    avc_frame_store* oldest = nullptr;
    for (auto& st : d->stores)
      if ((st->flags & 0x80) && (!oldest || st->frame_num < oldest->frame_num)) oldest = st.get();
    if (!oldest) break;
    oldest->flags &= ~0x80;
    --d->ref_frames;
    --d->ref_pictures;
  }
  if ((view->flags & 0x80) && (!d->most_recent || view->poc > d->most_recent->poc)) d->most_recent = view;
}

void dpb_empty_launched(avc_dpb* d) {
  dpb_empty(d);
  // Pictures still in flight keep their stores, but no longer as references.
  for (auto& st : d->stores) st->flags &= ~0x80;
}

void dpb_pad_store(avc_frame_store* view, int as_frame) {
  plane_set& p = view->planes;
  if (view->frame_padded == as_frame) return;
  view->frame_padded = as_frame;
  view->halfpel_ready = 0;
  if (as_frame) {
    pad_frame(p);
    return;
  }
  for (int k = 0; k < 2; ++k) pad_field(p, k);
}

const plane_set* dpb_field_copy(avc_dpb* d, avc_frame_store* view) {
  plane_set& c = view->field_copy;
  if (view->field_copy_ready) return &c;
  // The copy's memory comes with the first picture that reads the store through field pairs
  // (intra-only streams never do) and stays with the store.
  if (!c.alloc[0] && !plane_set_alloc(&c, d->geometry, d->heap, d->sample_bytes)) return nullptr;
  const plane_set& p = view->planes;
  for (int k = 0; k < 3; ++k) {
    const int r = k ? 1 : 0;
    std::memcpy(c.alloc[k], p.alloc[k],
                size_t(p.stride[r]) * size_t(p.height[r] + 4 * p.border[r]) * size_t(p.sample_bytes));
  }
  for (int k = 0; k < 2; ++k) pad_field(c, k);
  view->field_copy_ready = 1;
  return &c;
}

void dpb_prepare_field(avc_dpb* d, avc_frame_store* view, const avc_picture_entry* e, int parity) {
  view->type = e->type;
  view->frame_num = e->frame_num;
  view->idr_pic_id = e->idr_pic_id;
  view->flags |= 0x40;
  d->count[0] = d->count[1] = 0;
  if (e->type == 0) return;
  std::vector<avc_frame_store*> frames;
  for (auto& st : d->stores)
    if (st->field_marks) frames.push_back(st.get());
  const int other = parity == pic_top ? pic_bottom : pic_top;
  // Fields of the frames in the given order, alternating from the current parity; the rest of
  // one parity follows when the other runs out.
  auto fields_of = [&](const std::vector<avc_frame_store*>& order, int l) {
    std::vector<avc_frame_store*> same, opposite;
    for (auto* f : order) {
      if (f->field_marks & parity) same.push_back(f);
      if (f->field_marks & other) opposite.push_back(f);
    }
    size_t i = 0, j = 0;
    for (bool turn = true; d->count[l] < 32 && (i < same.size() || j < opposite.size()); turn = !turn) {
      const bool take_same = (turn && i < same.size()) || j >= opposite.size();
      d->list_parity[l][d->count[l]] = take_same ? parity : other;
      d->list[l][d->count[l]++] = take_same ? same[i++] : opposite[j++];
    }
  };
  if (e->type < 2) {
    std::sort(frames.begin(), frames.end(), [](auto* a, auto* b) { return a->frame_num > b->frame_num; });
    fields_of(frames, 0);
    return;
  }
  // B fields: frames before the field nearest first, then those after nearest first (list 1 the
  // other way round).
  std::vector<avc_frame_store*> before, after;
  for (auto* f : frames) (f->poc <= e->poc ? before : after).push_back(f);
  std::sort(before.begin(), before.end(), [](auto* a, auto* b) { return a->poc > b->poc; });
  std::sort(after.begin(), after.end(), [](auto* a, auto* b) { return a->poc < b->poc; });
  std::vector<avc_frame_store*> l0 = before, l1 = after;
  l0.insert(l0.end(), after.begin(), after.end());
  l1.insert(l1.end(), before.begin(), before.end());
  fields_of(l0, 0);
  fields_of(l1, 1);
  // A list 1 equal to list 0 starts with its second entry (H.264 8.2.4.2.4).
  bool equal = d->count[1] > 1 && d->count[0] == d->count[1];
  for (int k = 0; equal && k < d->count[0]; ++k)
    equal = d->list[0][k] == d->list[1][k] && d->list_parity[0][k] == d->list_parity[1][k];
  if (equal) {
    std::swap(d->list[1][0], d->list[1][1]);
    std::swap(d->list_parity[1][0], d->list_parity[1][1]);
  }
}

void dpb_mark_field(avc_dpb* d, avc_frame_store* view, int parity) {
  if (!(view->flags & pic_reference)) return;
  // The first field of a new frame: the store's half-sample planes are stale.
  if (!view->field_marks) {
    ++d->ref_frames;
    view->halfpel_ready = 0;
  }
  view->field_marks |= parity;
  view->flags |= 0x80;
  ++d->ref_pictures;
  // Sliding window over fields: the oldest frame leaves with both its fields.
  while (d->ref_pictures > std::max(d->capacity, 0)) {
    avc_frame_store* oldest = nullptr;
    for (auto& st : d->stores)
      if (st.get() != view && st->field_marks && (!oldest || st->frame_num < oldest->frame_num))
        oldest = st.get();
    if (!oldest) break;
    d->ref_pictures -= (oldest->field_marks & pic_top ? 1 : 0) + (oldest->field_marks & pic_bottom ? 1 : 0);
    --d->ref_frames;
    oldest->field_marks = 0;
    oldest->flags &= ~0x80;
  }
  pad_field(view->planes, parity == pic_bottom ? 1 : 0);
}

void dpb_save_marks(const avc_dpb* d, avc_dpb_marks* m) {
  m->flags.clear();
  m->field_marks.clear();
  for (auto& st : d->stores) {
    m->flags.push_back(st->flags);
    m->field_marks.push_back(st->field_marks);
  }
  m->ref_frames = d->ref_frames;
  m->ref_pictures = d->ref_pictures;
}

void dpb_restore_marks(avc_dpb* d, const avc_dpb_marks& m) {
  for (size_t k = 0; k < d->stores.size() && k < m.flags.size(); ++k) {
    d->stores[k]->flags = m.flags[k];
    d->stores[k]->field_marks = m.field_marks[k];
  }
  d->ref_frames = m.ref_frames;
  d->ref_pictures = m.ref_pictures;
}

}  // namespace avc
