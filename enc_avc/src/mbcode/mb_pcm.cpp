// I_PCM macroblocks: the source samples are the reconstruction and, in place of levels, the
// coefficient stream's content; the writers copy them raw (H.264 7.3.5, pcm_sample_*).
#include <algorithm>
#include <cstring>

#include "avc_mbcode/mb.h"
#include "mb_internal.h"

namespace avc {

namespace {

// Chroma block of one plane in samples: width and height (0 x 0 for monochrome).
void chroma_block(const avc_mb_config* config, int* w, int* h) {
  switch (config->chroma_format) {
    case 0:
      *w = *h = 0;
      return;
    case 2:
      *w = 8, *h = 16;
      return;
    case 3:
      *w = *h = 16;
      return;
    default:
      *w = *h = 8;
      return;
  }
}

template <class S>
void copy_block(const S* src, int ss, S* rec, int rs, S* out, int os, int w, int h, int16_t** coeff) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const S v = src[ptrdiff_t(y) * ss + x];
      rec[ptrdiff_t(y) * rs + x] = v;
      out[ptrdiff_t(y) * os + x] = v;
      *(*coeff)++ = int16_t(v);
    }
}

}  // namespace

int pcm_sample_count(const avc_mb_config* config) {
  int w, h;
  chroma_block(config, &w, &h);
  return 256 + 2 * w * h;
}

int pcm_sample_bits(const avc_mb_config* config) { return pcm_sample_count(config) * config->bit_depth; }

void pcm_write_samples(bit_writer* w, const int16_t** coeff, const avc_mb_config* config) {
  const int n = pcm_sample_count(config), depth = config->bit_depth;
  for (int i = 0; i < n; ++i) bs_put_bits(depth, w, uint32_t(uint16_t(*(*coeff)++)));
}

void mb_settle_pcm_qp(avc_mb_info* mb, const avc_mb_config* config) {
  // Deblocking takes QP 0 for I_PCM (H.264 8.7.2.2), as libavcodec's QP table shows it; the next
  // macroblock's QP prediction goes on from the writer's previous QP.
  auto set = [](uint8_t& field, int v) {
    if (field != v) field = uint8_t(v);
  };
  set(mb->qp, 0);
  set(mb->qp_cb, chroma_qp_table[std::clamp(config->cb_offset, 0, 51)]);
  set(mb->qp_cr, chroma_qp_table[std::clamp(config->cr_offset, 0, 51)]);
}

void avc_mb_encode_pcm(avc_mb_context* c, int mb_addr, int16_t** coeff_out) {
  const avc_mb_config& cfg = *c->cfg;
  prepare_neighbours(c, mb_addr);
  const bool deep = c->deep != nullptr;
  int cw, ch;
  chroma_block(c->cfg, &cw, &ch);
  avc_mb_info* mb = c->cur;
  mb->pos_cy = int16_t(ch * c->mby);
  const int16_t* levels = *coeff_out;
  const avc_mb_picture& p = *c->pic;
  const int ss = p.src_stride[0], scs = p.src_stride[1], rs = p.rec_stride[0], rcs = p.rec_stride[1];
  const int os = p.out_stride[0], ocs = p.out_stride[1];
  const ptrdiff_t ly = ptrdiff_t(c->mby) * 16, lx = c->mbx * 16, cy = ptrdiff_t(c->mby) * ch,
                  cx = c->mbx * cw;
  if (deep) {
    copy_block(p.src16[0] + ly * ss + lx, ss, p.rec16[0] + ly * rs + lx, rs, p.out16[0] + ly * os + lx, os,
               16, 16, coeff_out);
    for (int pl = 0; pl < 2 && cw; ++pl)
      copy_block(p.src16[1 + pl] + cy * scs + cx, scs, p.rec16[1 + pl] + cy * rcs + cx, rcs,
                 p.out16[1 + pl] + cy * ocs + cx, ocs, cw, ch, coeff_out);
  } else {
    copy_block(p.src[0] + ly * ss + lx, ss, p.rec[0] + ly * rs + lx, rs, p.out[0] + ly * os + lx, os, 16, 16,
               coeff_out);
    for (int pl = 0; pl < 2 && cw; ++pl)
      copy_block(p.src[1 + pl] + cy * scs + cx, scs, p.rec[1 + pl] + cy * rcs + cx, rcs,
                 p.out[1 + pl] + cy * ocs + cx, ocs, cw, ch, coeff_out);
  }
  // The record: every block counts as coded with 16 coefficients (H.264 9.2.1, 9.3.3.1.1.9),
  // no motion, no QP delta.
  const int st = c->slice.slice_type;
  mb->mb_kind = (mb->mb_kind & ~0x27Fu) | mbk_pcm;
  mb->mb_type_code = uint8_t((st == 2 ? 0 : st == 0 ? 6 : 23) + 25);
  mb->cbp = 0x2F;
  mb->partition_kind = 0;
  mb->intra_chroma_mode = 0;
  for (auto& m : mb->intra_modes) m[0] = m[1] = 2;
  for (auto& l : mb->motion)
    for (auto& m : l) m = {0, 0, -1, 0};
  std::memset(mb->mvd, 0, sizeof mb->mvd);
  mb->coded_qp = int16_t(c->qp);
  mb->has_qp_delta = 0;
  mb_settle_pcm_qp(mb, &cfg);
  mb->deblock_flag = 0;
  mb->coded_luma = mb->coded_cb = mb->coded_cr = 0x1FFFF;
  std::memset(mb->total_coeff_luma, 16, sizeof mb->total_coeff_luma);
  std::memset(mb->total_coeff_chroma, 16, sizeof mb->total_coeff_chroma);
  std::memset(mb->total_coeff_dc, 16, sizeof mb->total_coeff_dc);
  mb_advance_row_view(c, levels);
}

}  // namespace avc
