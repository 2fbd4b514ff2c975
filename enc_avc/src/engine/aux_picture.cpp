// Auxiliary (alpha) coded pictures. Each primary picture's alpha plane is coded by a picture
// encoder of its own, set up for monochrome pictures of the primary's size and slices, and its
// slices (NAL type 19) follow the primary picture's in the same access unit. The alpha pictures
// are intra coded: none predicts from another, so no decoded alpha picture is ever kept, and
// their slice headers repeat the primary's frame number, picture order count, IDR identity and
// reference marking, as a decoder of auxiliary pictures reads them.
#include <algorithm>
#include <memory>
#include <new>

#include "engine_internal.h"

namespace avc {

struct avc_aux_coder {
  avc_engine_settings s{};  // the primary's settings, monochrome and without picture analysis
  avc_picture_encoder pe;
  plane_set src16;        // the alpha plane as the 16-bit macroblock path reads it
  avc_frame_store store;  // its reconstruction, which nothing reads after the picture
  avc_picture_entry entry;
};

bool aux_pictures_coded(const avc_engine_settings* s) { return s->AuxFormatIdc > 0; }

int aux_coder_create(avc_picture_encoder* pe) {
  const avc_engine_settings* s = pe->s;
  if (!aux_pictures_coded(s) || pe->aux) return 0;
  auto a = std::unique_ptr<avc_aux_coder>(new (std::nothrow) avc_aux_coder);
  if (!a) return -1;
  a->s = *s;
  a->s.AuxFormatIdc = -1;
  a->s.ChromaFormat = 0;
  a->s.BitDepthLuma = a->s.BitDepthChroma = s->BitDepthAux;
  // The alpha plane is coded as it is: no masking, grain level or refresh band of its own.
  for (auto& m : a->s.aq_strength) m = 0;
  a->s.FGOStrength = 0;
  a->s.AIRMode = 0;
  a->pe.pool_workers = pe->pool_workers;
  if (picture_encoder_create(&a->pe, &a->s, pe->view, pe->hd, pe->kernels, pe->heap, pe->header, pe->out) <
      0) {
    picture_encoder_destroy(&a->pe);
    return -1;
  }
  const avc_config_view* view = pe->view;
  avc_geometry_set geo{*view->luma, *view->chroma, *view->mbs};
  if (!plane_set_alloc(&a->src16, geo, pe->heap, 2) || !plane_set_alloc(&a->store.planes, geo, pe->heap, 2)) {
    plane_set_free(&a->src16, pe->heap);
    plane_set_free(&a->store.planes, pe->heap);
    picture_encoder_destroy(&a->pe);
    return -1;
  }
  plane_set_grey_chroma(&a->src16, 8);
  a->store.mbs.assign(size_t(view->mbs->width) * size_t(view->mbs->height), avc_mb_info{});
  pe->aux = a.release();
  return 0;
}

void aux_coder_destroy(avc_picture_encoder* pe) {
  avc_aux_coder* a = pe->aux;
  if (!a) return;
  pe->aux = nullptr;
  picture_encoder_destroy(&a->pe);
  plane_set_free(&a->src16, pe->heap);
  plane_set_free(&a->store.planes, pe->heap);
  delete a;
}

void aux_code_picture(avc_picture_encoder* pe, const avc_picture_entry* e, int qp) {
  avc_aux_coder* a = pe->aux;
  const avc_frame_slot* slot = e->slot;
  if (!a || !slot || !slot->alpha.origin[0] || pe->out_of_memory) return;
  const int w = pe->view->geometry->Width, h = pe->view->geometry->Height;
  plane_set_widen(slot->alpha, &a->src16, w, h);
  plane_set_pad(&a->src16, w, h);
  // The primary picture's identity and marking; every alpha picture an I picture.
  a->entry = *e;
  a->entry.type = 0;
  a->entry.slot = nullptr;
  avc_picture_encoder& ap = a->pe;
  avc_mb_picture& p = ap.mb_pic;
  p = avc_mb_picture{};
  for (int c = 0; c < 3; ++c) {
    p.src[c] = slot->alpha.origin[c];
    p.src16[c] = a->src16.origin16(c);
    p.rec16[c] = ap.rec.origin16(c);
    p.out16[c] = a->store.planes.origin16(c);
  }
  for (int c = 0; c < 2; ++c) {
    p.src_stride[c] = slot->alpha.stride[c];
    p.rec_stride[c] = ap.rec.stride[c];
    p.out_stride[c] = a->store.planes.stride[c];
    p.ref_stride[c] = a->store.planes.stride[c];
  }
  p.mbs = a->store.mbs.data();
  p.ref_pic = (e->flags & pic_reference) != 0;
  p.flags = e->flags;
  ap.entry = &a->entry;
  ap.store = &a->store;
  ap.dpb_view = nullptr;
  ap.header = pe->header;
  ap.out = pe->out;
  ap.inline_deblock = 0;
  ap.deblock_after = 0;
  ap.fallback = 0;
  ap.parity = 0;
  ap.second_field = 0;
  ap.out_of_memory = 0;
  ap.aux_pass = 1;
  avc_encode_slices(&ap, qp);
  ap.aux_pass = 0;
  pe->out_of_memory |= ap.out_of_memory;
}

}  // namespace avc
