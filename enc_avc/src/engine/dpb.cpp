// Decoded picture buffer: frame stores for the reconstructions, reference lists in the
// encoder's order, reference marking with the sliding window, statistics and border padding.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine_internal.h"

namespace avc {

int dpb_create(avc_dpb* d, const avc_engine_settings* s, const avc_geometry_set& g,
               const avc_allocator* heap) {
  const int refs = std::clamp(s->NumRefFrames, 0, 16);
  d->capacity = refs << (s->InterlaceMode == 1 ? 1 : 0);
  const size_t mbs = size_t(g.mbs.width) * size_t(g.mbs.height);
  for (int i = 0; i < refs + 1; ++i) {
    auto st = std::make_unique<avc_frame_store>();
    if (!plane_set_alloc(&st->planes, g, heap, deep_samples(s) ? 2 : 1)) return -1;
    st->mbs.assign(mbs, avc_mb_info{});
    for (size_t a = 0; a < mbs; ++a) st->mbs[a].mb_addr = int32_t(a);
    d->stores.push_back(std::move(st));
  }
  dpb_empty(d);
  return 0;
}

void dpb_destroy(avc_dpb* d, const avc_allocator* heap) {
  for (auto& st : d->stores) plane_set_free(&st->planes, heap);
  d->stores.clear();
}

void dpb_empty(avc_dpb* d) {
  for (auto& st : d->stores) {
    st->flags &= ~(0x80 | 0x40);
    st->poc = -1;
  }
  d->ref_frames = d->ref_pictures = 0;
  d->count[0] = d->count[1] = 0;
  d->most_recent = nullptr;
  d->current = nullptr;
}

avc_frame_store* dpb_get_store(avc_dpb* d, int flags) {
  if (flags & pic_idr) dpb_empty(d);
  for (auto& st : d->stores)
    if (!(st->flags & 0x80)) {
      d->current = st.get();
      st->flags = flags;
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

void pad_plane(uint8_t* o, int stride, int w, int h, int b) {
  for (int y = 0; y < h; ++y) {
    uint8_t* row = o + ptrdiff_t(y) * stride;
    std::memset(row - b, row[0], size_t(b));
    std::memset(row + w, row[w - 1], size_t(b));
  }
  for (int y = 1; y <= 2 * b; ++y) {
    std::memcpy(o - ptrdiff_t(y) * stride - b, o - b, size_t(stride));
    std::memcpy(o + ptrdiff_t(h - 1 + y) * stride - b, o + ptrdiff_t(h - 1) * stride - b, size_t(stride));
  }
}

}  // namespace

void dpb_mark_reference(avc_dpb* d, avc_frame_store* view, int visible_w, int visible_h) {
  view->flags &= ~0x40;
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
  // Statistics and borders for the pictures that predict from it (16-bit pictures are coded
  // intra only: nothing predicts from them).
  plane_set& p = view->planes;
  if (p.sample_bytes != 1) return;
  int64_t sum = 0, n = 0;
  for (int y = 0; y < visible_h; y += 4) {
    const uint8_t* r = p.origin[0] + ptrdiff_t(y) * p.stride[0];
    for (int x = 0; x < visible_w; ++x) sum += r[x];
    n += visible_w;
  }
  view->luma_mean = n ? int((sum + n / 2) / n) : 0;
  int64_t dev = 0;
  for (int y = 0; y < visible_h; y += 4) {
    const uint8_t* r = p.origin[0] + ptrdiff_t(y) * p.stride[0];
    for (int x = 0; x < visible_w; ++x) dev += std::abs(int(r[x]) - view->luma_mean);
  }
  view->luma_dev = n ? int((dev + n / 2) / n) : 0;
  pad_plane(p.origin[0], p.stride[0], p.width[0], p.height[0], p.border[0]);
  pad_plane(p.origin[1], p.stride[1], p.width[1], p.height[1], p.border[1]);
  pad_plane(p.origin[2], p.stride[1], p.width[1], p.height[1], p.border[1]);
  view->halfpel_ready = 0;
}

}  // namespace avc
