// CAVLC macroblock layer (H.264 7.3.5) from the macroblock record and its coefficient stream.
#include <algorithm>
#include <cstring>

#include "avc_mbcode/cavlc.h"
#include "avc_mbcode/mb.h"
#include "mb_internal.h"

namespace avc {

namespace {

// The 4x4 block counts of a colour plane coded like luma: luma, or Cb and Cr of 4:4:4.
inline const uint8_t* plane_totals(const avc_mb_info* mb, int plane) {
  return plane ? mb->total_coeff_chroma[plane - 1] : mb->total_coeff_luma;
}

int luma_nc(const avc_mb_info* mb, int x, int y, int plane = 0) {
  int na = -1, nb = -1;
  int ym;
  const avc_mb_info* left = x > 0 ? nullptr : mb_left_row(mb, 4 * y, 16, &ym);
  if (x > 0)
    na = plane_totals(mb, plane)[4 * (x - 1) + y];
  else if (left)
    na = plane_totals(left, plane)[4 * 3 + (ym >> 2)];
  if (y > 0)
    nb = plane_totals(mb, plane)[4 * x + y - 1];
  else if (mb->nb_top_available)
    nb = plane_totals(mb->nb_top, plane)[4 * x + 3];
  return cavlc_nc(na, nb);
}

// rows: block rows of a chroma plane (2 in 4:2:0, 4 in 4:2:2).
int chroma_nc(const avc_mb_info* mb, int pl, int x, int y, int rows) {
  int na = -1, nb = -1;
  int ym;
  const avc_mb_info* left = x > 0 ? nullptr : mb_left_row(mb, 4 * y, 4 * rows, &ym);
  if (x > 0)
    na = mb->total_coeff_chroma[pl][4 * (x - 1) + y];
  else if (left)
    na = left->total_coeff_chroma[pl][4 * 1 + (ym >> 2)];
  if (y > 0)
    nb = mb->total_coeff_chroma[pl][4 * x + y - 1];
  else if (mb->nb_top_available)
    nb = mb->nb_top->total_coeff_chroma[pl][4 * x + rows - 1];
  return cavlc_nc(na, nb);
}

// mb_pred or sub_mb_pred of an inter macroblock (H.264 7.3.5.1, 7.3.5.2): sub-macroblock
// types, then ref_idx of list 0 and list 1, then mvd of list 0 and list 1, per partition.
void write_inter_prediction(bit_writer* w, const avc_entropy_ctx* e, const avc_mb_info* mb) {
  static constexpr int parts[4][4] = {{0}, {0, 2}, {0, 1}, {0, 1, 2, 3}};
  static constexpr int counts[4] = {1, 2, 2, 4};
  const int kind = mb->partition_kind & 3;
  const bool b = e->slice_type == 1;
  if (kind == 3)
    for (int q = 0; q < 4; ++q) {
      // B: 1 list 0, 2 list 1, 3 both (8x8 each); P: P_L0_8x8.
      const int l0 = mb->motion[0][q].ref_idx >= 0, l1 = mb->motion[1][q].ref_idx >= 0;
      bs_put_ue(b ? uint32_t(l0 && l1 ? 3 : l0 ? 1 : 2) : 0u, w);
    }
  // Field macroblocks of frame and field pairs index the fields of the listed frames.
  const int fields = e->mbaff == 2 && (mb->mb_kind & mbk_field) ? 1 : 0;
  const int refs[2] = {e->ref_count << fields, e->ref_count_l1 << fields};
  for (int l = 0; l < (b ? 2 : 1); ++l)
    for (int i = 0; i < counts[kind]; ++i) {
      const int ref = mb->motion[l][parts[kind][i]].ref_idx;
      if (ref < 0 || refs[l] < 2) continue;
      if (refs[l] == 2)
        bs_put_bits(1, w, ref == 0 ? 1 : 0);
      else
        bs_put_ue(uint32_t(ref), w);
    }
  for (int l = 0; l < (b ? 2 : 1); ++l)
    for (int i = 0; i < counts[kind]; ++i) {
      const int q = parts[kind][i];
      if (mb->motion[l][q].ref_idx < 0) continue;
      bs_put_se(mb->mvd[l][q][0], w);
      bs_put_se(mb->mvd[l][q][1], w);
    }
}

}  // namespace

int cavlc_estimate_mb(bit_writer* scratch, const avc_entropy_ctx* e, const avc_mb_info* mb,
                      const int16_t* coeff, const avc_mb_config* config) {
  // The writer itself, on copies, into the caller's scratch buffer.
  bs_reset(scratch);
  avc_entropy_ctx ec = *e;
  avc_mb_info copy = *mb;
  const int16_t* in = coeff;
  return cavlc_write_mb(scratch, &ec, &copy, &in, config);
}

void slice_entropy_begin(avc_entropy_ctx* e, int slice_type, int slice_qp, const avc_mb_config* config) {
  *e = avc_entropy_ctx{};
  e->slice_type = slice_type;
  e->transform_8x8 = config->transform_8x8;
  e->long_escape = config->long_escape;
  e->prev_qp = slice_qp;
  e->skip_run = 0;
  e->cabac = config->cabac;
  if (e->cabac) {
    cabac_init_contexts(e->states, slice_type, slice_qp);
    cabac_encoder_init(&e->coder);
    static constexpr int chroma[4] = {0, 64, 128, 256};
    e->raw_mb_bits = (256 + 2 * chroma[config->chroma_format & 3]) * (8 + config->qp_bd_offset / 6);
  }
}

void slice_entropy_end(bit_writer* w, avc_entropy_ctx* e) {
  if (e->cabac) {
    cabac_encode_terminate(&e->coder, w, 1);
    // Bins may not outnumber 32/3 per byte plus RawMbBits / 32 per macroblock (H.264 7.4.2.10):
    // the NAL unit is filled up to the bytes that keeps.
    const int64_t excess = e->coder.bins - int64_t(e->raw_mb_bits) * e->mb_count / 32;
    e->min_payload = excess > 0 ? size_t((3 * excess + 31) / 32) : 0;
    return;
  }
  if (e->slice_type != 2 && e->skip_run > 0) bs_put_ue(uint32_t(e->skip_run), w);
  e->skip_run = 0;
  bs_write_trailing_bits(w, 0);
}

int cavlc_write_mb(bit_writer* w, avc_entropy_ctx* e, avc_mb_info* mb, const int16_t** coeff,
                   const avc_mb_config* config) {
  const int64_t start = bs_bit_count(w);
  const uint32_t kind = mb->mb_kind;
  const bool i16 = (kind & mbk_i16x16) != 0;
  const bool pcm = (kind & mbk_pcm) != 0;
  const bool delta = !pcm && (i16 || mb->cbp);
  if (pcm)
    mb_settle_pcm_qp(mb, config);
  else
    mb_settle_qp(mb, delta, e->prev_qp, config);
  if (e->mbaff && !e->mbaff_bottom) e->top_skipped = (kind & mbk_skip) != 0;
  if (kind & mbk_skip) {
    ++e->skip_run;
    return 0;
  }
  if (e->slice_type != 2) {
    bs_put_ue(uint32_t(e->skip_run), w);
    e->skip_run = 0;
  }
  if (e->mbaff && (!e->mbaff_bottom || e->top_skipped)) bs_put_bits(1, w, (kind & mbk_field) ? 1 : 0);
  // mb_type: the record's code counts P_Skip as 0 in P slices.
  bs_put_ue(uint32_t(mb->mb_type_code - (e->slice_type == 0 ? 1 : 0)), w);
  if (pcm) {
    // pcm_alignment_zero_bits, then the samples.
    bs_align_fill(w, 0);
    const int64_t residual_start = bs_bit_count(w);
    pcm_write_samples(w, coeff, config);
    e->residual_bits += bs_bit_count(w) - residual_start;
    return int(bs_bit_count(w) - start);
  }
  if (kind & (mbk_inter | mbk_inter8x8)) write_inter_prediction(w, e, mb);
  // Monochrome and 4:4:4 patterns have no chroma bits, nor intra chroma modes.
  const bool chroma_array = config->chroma_format == 1 || config->chroma_format == 2;
  auto cbp_code = [&](int inter) {
    return chroma_array ? cavlc_cbp_code(mb->cbp, inter) : cavlc_cbp_code_no_chroma(mb->cbp, inter);
  };
  if (kind & (mbk_inter | mbk_inter8x8 | mbk_direct)) {
    bs_put_ue(uint32_t(cbp_code(1)), w);
    if (e->transform_8x8 && (mb->cbp & 15)) bs_put_bits(1, w, (kind & mbk_t8x8) ? 1 : 0);
  }
  if (kind & mbk_i_nxn) {
    const bool t8 = (kind & mbk_t8x8) != 0;
    if (e->transform_8x8) bs_put_bits(1, w, t8);
    const int n = t8 ? 4 : 16;
    for (int b = 0; b < n; ++b) {
      const int blk = t8 ? 4 * b : b;
      const int pos = blk_y[blk] * 4 + blk_x[blk];
      const int m = mb->intra_modes[pos][0], pm = mb->intra_modes[pos][1];
      if (m == pm) {
        bs_put_bits(1, w, 1);
      } else {
        bs_put_bits(1, w, 0);
        bs_put_bits(3, w, uint32_t(m < pm ? m : m - 1));
      }
    }
  }
  if (kind & mbk_intra) {
    if (chroma_array) bs_put_ue(mb->intra_chroma_mode, w);
    if (!i16) bs_put_ue(uint32_t(cbp_code(0)), w);
  }
  if (delta) {
    // mb_qp_delta lies in -(26 + QpBdOffsetY / 2) .. 25 + QpBdOffsetY / 2.
    const int range = 52 + config->qp_bd_offset, half = range / 2;
    int d = mb->coded_qp - e->prev_qp;
    if (d < -half) d += range;
    if (d > half - 1) d -= range;
    bs_put_se(d, w);
    e->prev_qp = mb->coded_qp;
  }
  const int cbp_l = mb->cbp & 15, cbp_c = mb->cbp >> 4;
  const bool esc = e->long_escape != 0;
  const int64_t residual_start = bs_bit_count(w);
  int16_t lv[16];
  // Luma, then in 4:4:4 Cb and Cr coded alike.
  for (int plane = 0; plane < (config->chroma_format == 3 ? 3 : 1); ++plane) {
    if (i16) {
      read_block(coeff, lv, 0, 16, mb->total_coeff_dc[plane]);
      cavlc_write_block(w, lv, 16, luma_nc(mb, 0, 0, plane), esc);
    }
    if (cbp_l || i16) {
      for (int blk = 0; blk < 16; ++blk) {
        if (!(cbp_l & (1 << (blk >> 2)))) continue;
        const int x = blk_x[blk], y = blk_y[blk];
        const int total = plane_totals(mb, plane)[4 * x + y];
        if (i16) {
          read_block(coeff, lv, 1, 16, total);
          cavlc_write_block(w, lv + 1, 15, luma_nc(mb, x, y, plane), esc);
        } else {
          read_block(coeff, lv, 0, 16, total);
          cavlc_write_block(w, lv, 16, luma_nc(mb, x, y, plane), esc);
        }
      }
    }
  }
  // 4:2:0 planes hold 2 x 2 chroma blocks, 4:2:2 planes 2 x 4.
  const int rows = config->chroma_format == 2 ? 4 : 2, blocks = 2 * rows;
  if (cbp_c)
    for (int pl = 0; pl < 2; ++pl) {
      read_block(coeff, lv, 0, blocks, mb->total_coeff_dc[1 + pl]);
      cavlc_write_block(w, lv, blocks, rows == 4 ? -2 : -1, esc);
    }
  if (cbp_c == 2)
    for (int pl = 0; pl < 2; ++pl)
      for (int b = 0; b < blocks; ++b) {
        const int x = b & 1, y = b >> 1;
        read_block(coeff, lv, 1, 16, mb->total_coeff_chroma[pl][4 * x + y]);
        cavlc_write_block(w, lv + 1, 15, chroma_nc(mb, pl, x, y, rows), esc);
      }
  e->residual_bits += bs_bit_count(w) - residual_start;
  return int(bs_bit_count(w) - start);
}

}  // namespace avc
