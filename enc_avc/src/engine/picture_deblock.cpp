// The deblocking pass of a picture after its slices, slice by slice on the slice pool, for the
// macroblocks the rows did not filter while they were coded.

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

// The macroblocks of a slice in decoding order: frame pairs of a macroblock-adaptive frame top
// then bottom (the filters run in that order), otherwise in address order.
int deblock_count(const avc_picture_encoder* pe, const avc_slice_context* sl) {
  return sl->mb_count << pe->mbaff_frame;
}
avc_mb_info* deblock_mb_at(avc_picture_encoder* pe, const avc_slice_context* sl, int k) {
  return pe->mbaff_frame ? pair_mb(pe, sl->first_mb + (k >> 1), k & 1) : &pe->mb_pic.mbs[sl->first_mb + k];
}

// The view a macroblock is filtered in: the field of its parity for field macroblocks of frames
// with frame and field pairs, else the picture.
const avc_mb_picture& deblock_view(const avc_picture_encoder* pe, const avc_mb_info* mb) {
  if (pe->mbaff_pairs && (mb->mb_kind & mbk_field))
    return pe->mbaff_pic[(mb->mbaff & mbaff_bottom_mb) ? 1 : 0];
  return pe->mb_pic;
}

// The planes a slice's rows were written into: the scratch planes of a slice coded again after
// it sealed rows, else those of the macroblock's view.
const avc_mb_picture& slice_out(const avc_picture_encoder* pe, const avc_slice_context* sl,
                                const avc_mb_info* mb) {
  return sl->redirected ? sl->scratch_pic : deblock_view(pe, mb);
}

}  // namespace

void deblock_strength_range(avc_slice_context* sl, int k0, int k1) {
  avc_picture_encoder* pe = sl->pe;
  const int first = pe->mbaff_frame ? pair_first_raster(pe, sl->first_mb) : sl->first_mb;
  for (int k = k0; k < k1; ++k) {
    avc_mb_info* mb = deblock_mb_at(pe, sl, k);
    deblock_mb_strength(mb, pe->mb_pic.mbs, pe->mb_cfg.mb_width, sl->mb_slice.slice_type, pe->s->DeblockMode,
                        first, deblock_view(pe, mb).ref_id);
  }
}
void deblock_luma_range(avc_slice_context* sl, int k0, int k1) {
  avc_picture_encoder* pe = sl->pe;
  for (int k = k0; k < k1; ++k) {
    const avc_mb_info* mb = deblock_mb_at(pe, sl, k);
    if (!mb->deblock_flag) continue;
    const avc_mb_picture& o = slice_out(pe, sl, mb);
    if (o.out16[0])
      deblock_mb_luma_16bit(mb, &pe->mb_cfg, o.out16[0], o.out_stride[0], sl->mb_slice.filter_offset_a,
                            sl->mb_slice.filter_offset_b);
    else
      deblock_mb_luma_8bit(mb, &pe->mb_cfg, o.out[0], o.out_stride[0], sl->mb_slice.filter_offset_a,
                           sl->mb_slice.filter_offset_b);
  }
}
void deblock_chroma_range(avc_slice_context* sl, int k0, int k1) {
  avc_picture_encoder* pe = sl->pe;
  for (int k = k0; k < k1; ++k) {
    const avc_mb_info* mb = deblock_mb_at(pe, sl, k);
    if (!mb->deblock_flag) continue;
    const avc_mb_picture& o = slice_out(pe, sl, mb);
    if (o.out16[1])
      deblock_mb_chroma_16bit(mb, &pe->mb_cfg, o.out16[1], o.out16[2], o.out_stride[1],
                              sl->mb_slice.filter_offset_a, sl->mb_slice.filter_offset_b);
    else
      deblock_mb_chroma_8bit(mb, &pe->mb_cfg, o.out[1], o.out[2], o.out_stride[1],
                             sl->mb_slice.filter_offset_a, sl->mb_slice.filter_offset_b);
  }
}

namespace {

// The pass starts after the macroblocks filtered while the rows were coded.
int deblock_first(const avc_slice_context* sl) { return sl->deblocked_end - sl->first_mb; }
void deblock_strength_job(void* arg) {
  auto* sl = static_cast<avc_slice_context*>(arg);
  deblock_strength_range(sl, deblock_first(sl), deblock_count(sl->pe, sl));
}
void deblock_luma_job(void* arg) {
  auto* sl = static_cast<avc_slice_context*>(arg);
  deblock_luma_range(sl, deblock_first(sl), deblock_count(sl->pe, sl));
}
void deblock_chroma_job(void* arg) {
  auto* sl = static_cast<avc_slice_context*>(arg);
  deblock_chroma_range(sl, deblock_first(sl), deblock_count(sl->pe, sl));
}

void deblock_pass_view(avc_picture_encoder* pe) {
  const avc_engine_settings* s = pe->s;
  bool any = !pe->inline_deblock;
  for (auto& sl : pe->slices) any |= sl->post_deblock != 0;
  if (!any) return;
  for (auto& sl : pe->slices)
    if (!pe->inline_deblock || sl->post_deblock) pe->group->Add(deblock_strength_job, sl.get(), 0);
  pe->group->WaitAll();
  for (auto& sl : pe->slices) {
    if (pe->inline_deblock && !sl->post_deblock) continue;
    if (s->DeblockMode == 1) continue;
    pe->group->Add(deblock_luma_job, sl.get(), 0);
    pe->group->Add(deblock_chroma_job, sl.get(), 0);
    pe->group->WaitAll();
  }
}

}  // namespace

// Deblocking pass after all slices where the rows did not filter.
void deblock_pass(avc_picture_encoder* pe) {
  if (!pe->mbaff || pe->mbaff_frame) {
    deblock_pass_view(pe);
    return;
  }
  // Field pairs only: each field view filters as a field would, its rows apart from the other's.
  const avc_mb_picture frame = pe->mb_pic;
  for (int v = 0; v < 2; ++v) {
    pe->mb_pic = pe->mbaff_pic[v];
    deblock_pass_view(pe);
  }
  pe->mb_pic = frame;
}

}  // namespace avc
