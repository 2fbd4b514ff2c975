// The reference lists of a picture as the macroblock layer sees them: explicit weights of a fade,
// the field views of macroblock-adaptive frames, the references' half-sample planes (built in
// bands on the pool, or ahead of the next picture) and the vertical search window.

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

// The explicit luma weight and offset (log2 denominator 5) of a P picture on a fade for one of
// its references, from the luma means and deviations of the picture and of the reference; false
// when the picture is not weighted or the weight comes out as the identity.
bool fade_weight(const avc_picture_encoder* pe, const avc_picture_entry* e, const avc_frame_store* f,
                 int* weight, int* offset) {
  const bool fade = e->slot && e->slot->kind == kind_fade;
  if (e->type != 1 || !pe->hd->pps.weighted_pred || !fade) return false;
  const int m1 = e->slot->luma_mean, d1 = e->slot->luma_dev;
  const int m0 = f->luma_mean, d0 = f->luma_dev;
  int w = d0 ? (d0 / 2 + d1 * 32) / d0 : 32;
  const int num = m1 * 32 - w * m0;
  int o = num >= 0 ? (num + 16) / 32 : -((-num + 16) / 32);
  w = std::clamp(w, -64, 127);
  o = std::clamp(o, -128, 127);
  if (w == 32 && o == 0) return false;
  *weight = w;
  *offset = o;
  return true;
}

// The weighted copy of a reference's luma over the padded plane (the search reads into the
// borders) for the search of r (weight and offset set); a reference field's rows are the copy's
// rows of its parity.
void weighted_search_luma(avc_picture_encoder* pe, const plane_set& ps, avc_mb_ref& r,
                          std::vector<uint8_t>& buf, std::vector<uint16_t>& buf16, int bottom) {
  const int stride = ps.stride[0], b = ps.border[0], H = ps.height[0], w = r.weight, o = r.offset;
  if (ps.sample_bytes == 2) {
    buf16.resize(size_t(stride) * size_t(H + 4 * b));
    const uint16_t* top = ps.origin16(0) - ptrdiff_t(2 * b) * stride - b;
    const row_weight_hbd_t& rw = *pe->kernels->pixel.row_weight_hbd;
    const int sh = pe->mb_cfg.bit_depth - 8;
    for (int y = 0; y < H + 4 * b; ++y)
      rw.weight(top + ptrdiff_t(y) * stride, buf16.data() + ptrdiff_t(y) * stride, w, o * (1 << sh), 16, 5,
                stride, (1 << pe->mb_cfg.bit_depth) - 1);
    r.search_luma16 = buf16.data() + ptrdiff_t(2 * b + bottom) * stride + b;
    return;
  }
  buf.resize(size_t(stride) * size_t(H + 4 * b));
  const uint8_t* top = ps.origin[0] - ptrdiff_t(2 * b) * stride - b;
  uint8_t* dst = buf.data();
  const row_weight_t& rw = *pe->kernels->pixel.row_weight;
  for (int y = 0; y < H + 4 * b; ++y)
    rw.weight(top + ptrdiff_t(y) * stride, dst + ptrdiff_t(y) * stride, w, o, 16, 5, stride);
  r.search_luma = dst + ptrdiff_t(2 * b + bottom) * stride + b;
}

}  // namespace

// The reference lists as the macroblock layer sees them, with the explicit weights of a P
// picture on a fade: weight and offset from the luma means and deviations of the picture and
// of each reference, and a weighted copy of the reference luma for the motion search.
void set_references(avc_picture_encoder* pe, const avc_picture_entry* e, const avc_dpb* dpb) {
  avc_mb_picture& p = pe->mb_pic;
  pe->weights_in_use = 0;
  for (int l = 0; l < 2; ++l) {
    p.ref_count[l] = 0;
    if (!dpb || e->type == 0 || (l == 1 && e->type < 2)) continue;
    p.ref_count[l] = std::min(dpb->count[l], 32);
    for (int i = 0; i < p.ref_count[l]; ++i) {
      const avc_frame_store* f = dpb->list[l][i];
      avc_mb_ref& r = p.refs[l][i];
      // A reference field: its rows of the store, its half of the motion records.
      const int bottom = dpb->list_parity[l][i] == pic_bottom ? 1 : 0;
      for (int c = 0; c < 3; ++c) {
        r.plane[c] = f->planes.origin[c] + ptrdiff_t(bottom) * f->planes.stride[c ? 1 : 0];
        r.plane16[c] = f->planes.sample_bytes == 2
                           ? f->planes.origin16(c) + ptrdiff_t(bottom) * f->planes.stride[c ? 1 : 0]
                           : nullptr;
      }
      r.search_luma = r.plane[0];
      r.search_luma16 = r.plane16[0];
      r.mbs = f->mbs.data() + size_t(bottom) * size_t(pe->mb_cfg.mb_width * pe->mb_cfg.mb_height);
      r.chroma_dy = pe->parity ? 2 * ((pe->parity == pic_bottom ? 1 : 0) - bottom) : 0;
      r.no_search = l == 0 && e->type == 1 && pe->s->ConstrainedME && f->type == 3;
      r.weighted = 0;
      r.weight = 32;
      r.offset = 0;
      r.halfpel[0] = r.halfpel[1] = r.halfpel[2] = nullptr;
      int id = 0;
      for (size_t k = 0; k < dpb->stores.size(); ++k)
        if (dpb->stores[k].get() == f) id = int(k);
      p.ref_id[32 * l + i] = pe->parity ? 2 * id + bottom : id;
    }
  }
  for (int i = 0; i < std::min(p.ref_count[0], 16); ++i) {
    const avc_frame_store* f = dpb->list[0][i];
    // The other field of the frame being coded has no statistics yet.
    if (f == pe->store) continue;
    avc_mb_ref& r = p.refs[0][i];
    if (!fade_weight(pe, e, f, &r.weight, &r.offset)) continue;
    r.weighted = 1;
    pe->weights_in_use = 1;
    const int bottom = dpb->list_parity[0][i] == pic_bottom ? 1 : 0;
    weighted_search_luma(pe, f->planes, r, pe->weighted_luma[i], pe->weighted_luma16[i], bottom);
  }
}

namespace {

void halfpel_band_job(void* arg) {
  const auto* b = static_cast<const avc_halfpel_band*>(arg);
  me_halfpel_frame_rows(b->kernels, b->luma, b->stride, b->out, b->x0, b->x1, b->y0, b->y1);
}

constexpr int halfpel_bands = 8;
static_assert(sizeof(avc_picture_encoder::prefetch_bands) == halfpel_bands * sizeof(avc_halfpel_band));

// The bands of the half-sample planes of a reference frame (pic_frame) or of one of its fields
// (pic_top, pic_bottom) into `out`; false when the planes cannot be had.
bool halfpel_bands_of(avc_picture_encoder* pe, avc_frame_store* f, int part,
                      avc_halfpel_band band[halfpel_bands], uint8_t* out[3]) {
  const int field = part != pic_frame ? 1 : 0;
  const plane_set& ps = f->planes;
  const int b = ps.border[0], S = ps.stride[0];
  const size_t size = size_t(S) * size_t(ps.height[0] + 4 * b);
  const int bottom = part == pic_bottom ? 1 : 0;
  if (!halfpel_alloc(f)) return false;
  for (int k = 0; k < 3; ++k) out[k] = f->halfpel.get() + k * size + ptrdiff_t(2 * b + bottom) * S + b;
  // The search stays well inside the padding; the kernel reads 3 rows and 3 columns beyond.
  const int rows = field ? b : 2 * b;  // border rows of the view
  const int x0 = -(b - 3), x1 = ps.width[0] + b - 4, y0 = -(rows - 3),
            y1 = (ps.height[0] >> field) + rows - 3;
  const int per = (y1 - y0 + halfpel_bands - 1) / halfpel_bands;
  for (int j = 0; j < halfpel_bands; ++j)
    band[j] = {pe->kernels,
               ps.origin[0] + ptrdiff_t(bottom) * S,
               S << field,
               {out[0], out[1], out[2]},
               x0,
               x1,
               std::min(y1, y0 + j * per),
               std::min(y1, y0 + (j + 1) * per)};
  return true;
}

// Half-sample planes of a reference frame (pic_frame) or of one of its fields (pic_top, pic_bottom),
// built once per reference picture in bands of rows on the pool; a field's planes are built
// through its field view into its rows of the store's planes.
void halfpel_planes_of(avc_picture_encoder* pe, avc_frame_store* f, int part, const uint8_t* planes[3]) {
  avc_halfpel_settle(pe);
  avc_halfpel_band band[halfpel_bands];
  uint8_t* out[3];
  if (!halfpel_bands_of(pe, f, part, band, out)) return;  // planes stay null: the refinement builds its own
  if (!(f->halfpel_ready & part)) {
    for (auto& b : band)
      if (!pe->band_group->Add(halfpel_band_job, &b, 0)) halfpel_band_job(&b);
    pe->band_group->WaitAll();
    f->halfpel_ready |= part;
  }
  for (int k = 0; k < 3; ++k) planes[k] = out[k];
}

// Whether the sub-sample refinement reads half-sample planes of the references.
bool halfpel_in_use(const avc_engine_settings* s) {
  return s->EnableME && s->SubPelMode > 0 && s->BitDepthLuma == 8;
}

bool halfpel_wanted(const avc_picture_encoder* pe, const avc_picture_entry* e, const avc_dpb* dpb) {
  return dpb && e->type != 0 && halfpel_in_use(pe->s);
}

}  // namespace

// Half-sample planes of the unweighted references for the sub-sample refinement instead of
// planes around every refined block.
void reference_halfpel_planes(avc_picture_encoder* pe, const avc_picture_entry* e, const avc_dpb* dpb) {
  if (!halfpel_wanted(pe, e, dpb)) return;
  const int field = pe->parity ? 1 : 0;
  avc_mb_picture& p = pe->mb_pic;
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < p.ref_count[l]; ++i) {
      avc_mb_ref& r = p.refs[l][i];
      avc_frame_store* f = dpb->list[l][i];
      if (r.weighted || r.no_search || f->planes.border[0] < 8) continue;
      // Readiness by parity for fields (pic_top, pic_bottom), pic_frame for the frame.
      halfpel_planes_of(pe, f, field ? dpb->list_parity[l][i] : pic_frame, r.halfpel);
    }
}

// The references of both field views of a macroblock-adaptive frame: entry i of a frame list
// gives entries 2i (the field of the view's parity) and 2i + 1 (the other field) of the view's
// list (H.264 8.4.2.1). No explicit weights in macroblock-adaptive frames.
void set_references_mbaff(avc_picture_encoder* pe, const avc_picture_entry* e, avc_dpb* dpb, bool pairs) {
  const int W = pe->mb_cfg.mb_width, Hf = pe->mbaff_rows;
  // Frames with frame and field pairs: the records of each reference are the frame's, and the
  // refinement builds its half-sample planes around each block (a store's planes serve one view).
  const bool halfpel = !pairs && halfpel_wanted(pe, e, dpb);
  pe->weights_in_use = 0;
  for (int v = 0; v < 2; ++v) {
    avc_mb_picture& p = pe->mbaff_pic[v];
    for (int l = 0; l < 2; ++l) {
      p.ref_count[l] = 0;
      if (!dpb || e->type == 0 || (l == 1 && e->type < 2)) continue;
      const int n = std::min(dpb->count[l], 16);
      p.ref_count[l] = 2 * n;
      for (int i = 0; i < n; ++i) {
        avc_frame_store* f = dpb->list[l][i];
        int id = 0;
        for (size_t k = 0; k < dpb->stores.size(); ++k)
          if (dpb->stores[k].get() == f) id = int(k);
        // Field macroblocks beside frame macroblocks read the copy whose borders repeat each
        // field's rows, so their vectors may point beyond the picture as frame macroblocks' do.
        const plane_set* copy = pairs ? dpb_field_copy(dpb, f) : &f->planes;
        // Without the copy the picture is coded from the frame borders and never delivered.
        if (!copy) pe->out_of_memory = 1;
        const plane_set& ps = copy ? *copy : f->planes;
        for (int k = 0; k < 2; ++k) {
          const int bottom = k ? 1 - v : v;
          avc_mb_ref& r = p.refs[l][2 * i + k];
          for (int c = 0; c < 3; ++c) {
            r.plane[c] = ps.origin[c] + ptrdiff_t(bottom) * ps.stride[c ? 1 : 0];
            r.plane16[c] =
                ps.sample_bytes == 2 ? ps.origin16(c) + ptrdiff_t(bottom) * ps.stride[c ? 1 : 0] : nullptr;
          }
          r.search_luma = r.plane[0];
          r.search_luma16 = r.plane16[0];
          r.mbs = f->mbs.data() + (pairs ? 0 : size_t(bottom) * size_t(W * Hf));
          r.chroma_dy = 2 * (v - bottom);
          r.no_search = l == 0 && e->type == 1 && pe->s->ConstrainedME && f->type == 3;
          r.weighted = 0;
          r.weight = 32;
          r.offset = 0;
          r.halfpel[0] = r.halfpel[1] = r.halfpel[2] = nullptr;
          if (halfpel && !r.no_search && f->planes.border[0] >= 8)
            halfpel_planes_of(pe, f, bottom ? pic_bottom : pic_top, r.halfpel);
          p.ref_id[32 * l + 2 * i + k] = 2 * id + bottom;
        }
      }
    }
  }
}

bool halfpel_alloc(avc_frame_store* f) {
  const plane_set& ps = f->planes;
  const size_t bytes = 3 * size_t(ps.stride[0]) * size_t(ps.height[0] + 4 * ps.border[0]);
  if (f->halfpel_bytes == bytes) return true;
  if (f->spares && !f->halfpel) {
    std::lock_guard<std::mutex> l(f->spares->lock);
    if (!f->spares->planes.empty()) {
      f->halfpel = std::move(f->spares->planes.back());
      f->spares->planes.pop_back();
      f->halfpel_bytes = bytes;
      return true;
    }
  }
  // Fresh pages are zero already: no pass over the planes the builds write whole.
  f->halfpel.reset(static_cast<uint8_t*>(engine_alloc_pages_from(nullptr, bytes)));
  f->halfpel_bytes = f->halfpel ? bytes : 0;
  return f->halfpel != nullptr;
}

// The references of a macroblock-adaptive P or B picture coded with frame pairs (read as frames)
// or with field pairs (as fields), each with borders repeating its own rows.
void mbaff_references(avc_picture_encoder* pe, const avc_picture_entry* e, avc_dpb* dpb, int frame) {
  if (e->type == 0) return;
  if (pe->mbaff_pairs) {
    // Frame pairs read the references as frames, field pairs as fields: the vectors keep away
    // from the rows beyond the picture, which suit one of the two only.
    for (int l = 0; l < 2 && dpb; ++l)
      for (int i = 0; i < dpb->count[l]; ++i) dpb_pad_store(dpb->list[l][i], 1);
    set_references(pe, e, dpb);
    set_references_mbaff(pe, e, dpb, true);
    // The co-located field under a frame macroblock: the one nearer in output order.
    pe->mb_pic.col_bottom = 0;
    if (e->type == 2 && dpb && dpb->count[1] > 0) {
      const int delta = pe->hd->pps.bottom_field_pic_order_in_frame_present ? 1 : 0;
      const int top = dpb->list[1][0]->poc;
      pe->mb_pic.col_bottom = std::abs(top - e->poc) >= std::abs(top + delta - e->poc);
    }
    return;
  }
  for (int l = 0; l < 2 && dpb; ++l)
    for (int i = 0; i < dpb->count[l]; ++i) dpb_pad_store(dpb->list[l][i], frame);
  if (frame) {
    set_references(pe, e, dpb);
    reference_halfpel_planes(pe, e, dpb);
  } else {
    set_references_mbaff(pe, e, dpb);
  }
}

int picture_search_rows(const avc_engine_settings* s, int range, const avc_picture_entry* e,
                        const avc_dpb* dpb) {
  if (!s->FastMRME || s->InterlaceMode != 0 || e->type == 0 || !e->slot || !dpb) return range;
  const int64_t at = e->slot->motion_rows;
  if (at < 0) return range;
  int64_t reach = 0;
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < dpb->count[l]; ++i) {
      const int64_t m = dpb->list[l][i]->motion_rows;
      if (m < 0) return range;
      reach = std::max(reach, m > at ? m - at : at - m);
    }
  return int(std::min<int64_t>(range, reach + reach / 4 + 16));
}

void avc_halfpel_prefetch(avc_picture_encoder* pe, avc_frame_store* f) {
  const avc_engine_settings* s = pe->s;
  // One thread asked for: the caller's thread does it all, as it waits for the bands.
  if (pe->halfpel_pending || !pe->pool || pe->pool->WorkerCount() < 1 || engine_threads(s) < 2 || pe->field ||
      pe->mbaff || intra_class(s) || !halfpel_in_use(s) || f->planes.sample_bytes != 1 ||
      f->planes.border[0] < 8 || !(f->flags & 0x80) || (f->halfpel_ready & pic_frame))
    return;
  uint8_t* out[3];
  if (!halfpel_bands_of(pe, f, pic_frame, pe->prefetch_bands, out)) return;
  for (auto& b : pe->prefetch_bands)
    if (!pe->band_group->Add(halfpel_band_job, &b, 0)) halfpel_band_job(&b);
  pe->halfpel_pending = f;
}

void avc_halfpel_settle(avc_picture_encoder* pe) {
  if (!pe->halfpel_pending) return;
  pe->band_group->WaitAll();
  pe->halfpel_pending->halfpel_ready |= pic_frame;
  pe->halfpel_pending = nullptr;
}

}  // namespace avc
