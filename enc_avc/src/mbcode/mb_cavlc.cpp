// CAVLC macroblock layer (H.264 7.3.5) from the macroblock record and its coefficient stream.
#include <algorithm>
#include <cstring>

#include "avc_mbcode/cavlc.h"
#include "avc_mbcode/mb.h"

namespace avc {

namespace {

constexpr int blk_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int blk_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// The next block of the stream: `total` non-zero levels from scan position `from`.
void read_block(const int16_t** in, int16_t* out, int from, int n, int total) {
  std::fill(out, out + n, int16_t(0));
  for (int k = from, seen = 0; seen < total && k < n; ++k) {
    const int16_t v = *(*in)++;
    out[k] = v;
    seen += v != 0;
  }
}

int luma_nc(const avc_mb_info* mb, int x, int y) {
  int na = -1, nb = -1;
  if (x > 0)
    na = mb->total_coeff_luma[4 * (x - 1) + y];
  else if (mb->nb_left_available)
    na = mb->nb_left->total_coeff_luma[4 * 3 + y];
  if (y > 0)
    nb = mb->total_coeff_luma[4 * x + y - 1];
  else if (mb->nb_top_available)
    nb = mb->nb_top->total_coeff_luma[4 * x + 3];
  return cavlc_nc(na, nb);
}

int chroma_nc(const avc_mb_info* mb, int pl, int x, int y) {
  int na = -1, nb = -1;
  if (x > 0)
    na = mb->total_coeff_chroma[pl][4 * (x - 1) + y];
  else if (mb->nb_left_available)
    na = mb->nb_left->total_coeff_chroma[pl][4 * 1 + y];
  if (y > 0)
    nb = mb->total_coeff_chroma[pl][4 * x + y - 1];
  else if (mb->nb_top_available)
    nb = mb->nb_top->total_coeff_chroma[pl][4 * x + 1];
  return cavlc_nc(na, nb);
}

}  // namespace

void slice_entropy_begin(avc_entropy_ctx* e, int slice_type, int slice_qp, const avc_mb_config* config) {
  *e = avc_entropy_ctx{};
  e->slice_type = slice_type;
  e->transform_8x8 = config->transform_8x8;
  e->long_escape = config->long_escape;
  e->prev_qp = slice_qp;
  e->skip_run = 0;
}

void slice_entropy_end(bit_writer* w, avc_entropy_ctx* e) {
  if (e->slice_type != 2 && e->skip_run > 0) bs_put_ue(uint32_t(e->skip_run), w);
  e->skip_run = 0;
  bs_write_trailing_bits(w, 0);
}

int cavlc_write_mb(bit_writer* w, avc_entropy_ctx* e, avc_mb_info* mb, const int16_t** coeff,
                   const avc_mb_config* config) {
  const int64_t start = bs_bit_count(w);
  const uint32_t kind = mb->mb_kind;
  const bool i16 = (kind & mbk_i16x16) != 0;
  const bool delta = i16 || mb->cbp;
  // QP: carried by mb_qp_delta, or inherited from the previous macroblock of the slice. The
  // record is written only when the value changes: with one QP for the slice the rows' inline
  // deblocking reads these fields of finished rows while this writer runs.
  auto set = [](uint8_t& field, int v) {
    if (field != v) field = uint8_t(v);
  };
  if (delta) {
    set(mb->qp, mb->coded_qp);
  } else {
    set(mb->qp, e->prev_qp);
    set(mb->qp_cb, chroma_qp_table[std::clamp(e->prev_qp + config->cb_offset, 0, 51)]);
    set(mb->qp_cr, chroma_qp_table[std::clamp(e->prev_qp + config->cr_offset, 0, 51)]);
  }
  if (kind & mbk_skip) {
    ++e->skip_run;
    return 0;
  }
  if (e->slice_type != 2) {
    bs_put_ue(uint32_t(e->skip_run), w);
    e->skip_run = 0;
  }
  // mb_type: the record's code counts P_Skip as 0 in P slices.
  bs_put_ue(uint32_t(mb->mb_type_code - (e->slice_type == 0 ? 1 : 0)), w);
  if (kind & mbk_inter) {
    // One 16x16 partition predicted from a picture of list 0: ref_idx as te(v).
    const int ref = mb->motion[0][0].ref_idx;
    if (e->ref_count == 2)
      bs_put_bits(1, w, ref == 0 ? 1 : 0);
    else if (e->ref_count > 2)
      bs_put_ue(uint32_t(ref), w);
    bs_put_se(mb->mvd[0][0][0], w);
    bs_put_se(mb->mvd[0][0][1], w);
    bs_put_ue(uint32_t(cavlc_cbp_code(mb->cbp, 1)), w);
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
    bs_put_ue(mb->intra_chroma_mode, w);
    if (!i16) bs_put_ue(uint32_t(cavlc_cbp_code(mb->cbp, 0)), w);
  }
  if (delta) {
    int d = mb->coded_qp - e->prev_qp;
    if (d < -26) d += 52;
    if (d > 25) d -= 52;
    bs_put_se(d, w);
    e->prev_qp = mb->coded_qp;
  }
  const int cbp_l = mb->cbp & 15, cbp_c = mb->cbp >> 4;
  const bool esc = e->long_escape != 0;
  const int64_t residual_start = bs_bit_count(w);
  int16_t lv[16];
  if (i16) {
    read_block(coeff, lv, 0, 16, mb->total_coeff_dc[0]);
    cavlc_write_block(w, lv, 16, luma_nc(mb, 0, 0), esc);
  }
  if (cbp_l || i16) {
    for (int blk = 0; blk < 16; ++blk) {
      if (!(cbp_l & (1 << (blk >> 2)))) continue;
      const int x = blk_x[blk], y = blk_y[blk];
      const int total = mb->total_coeff_luma[4 * x + y];
      if (i16) {
        read_block(coeff, lv, 1, 16, total);
        cavlc_write_block(w, lv + 1, 15, luma_nc(mb, x, y), esc);
      } else {
        read_block(coeff, lv, 0, 16, total);
        cavlc_write_block(w, lv, 16, luma_nc(mb, x, y), esc);
      }
    }
  }
  if (cbp_c)
    for (int pl = 0; pl < 2; ++pl) {
      read_block(coeff, lv, 0, 4, mb->total_coeff_dc[1 + pl]);
      cavlc_write_block(w, lv, 4, -1, esc);
    }
  if (cbp_c == 2)
    for (int pl = 0; pl < 2; ++pl)
      for (int b = 0; b < 4; ++b) {
        const int x = b & 1, y = b >> 1;
        read_block(coeff, lv, 1, 16, mb->total_coeff_chroma[pl][4 * x + y]);
        cavlc_write_block(w, lv + 1, 15, chroma_nc(mb, pl, x, y), esc);
      }
  e->residual_bits += bs_bit_count(w) - residual_start;
  return int(bs_bit_count(w) - start);
}

}  // namespace avc
