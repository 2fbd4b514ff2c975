// Encode driver, picture intake, motion estimation and macroblock texture coding.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>

#include "../kernels/m4_kernels.h"
#include "engine.h"
#include "headers.h"
#include "vlc.h"

namespace {

// Samples kept on each side of a plane, so that motion vectors pointing past the picture edge read
// replicated samples. Chroma planes have half the size and need half the border.
constexpr int kLumaBorder = 32;
constexpr int kChromaBorder = 16;

// One buffer holds the three planes, each inside its own border, and y, u and v point at the first
// picture sample, so offsets back into the border are valid. A coded size of 176x144 gives strides
// 240 and 120, 49920 bytes of luma and 12480 for each chroma plane.
std::unique_ptr<m4_frame> new_frame(const m4_engine* e) {
  auto f = std::make_unique<m4_frame>();
  f->stride = e->coded_w + 2 * kLumaBorder;
  f->cstride = e->coded_w / 2 + 2 * kChromaBorder;
  const size_t ly = static_cast<size_t>(f->stride) * (e->coded_h + 2 * kLumaBorder);
  const size_t cy = static_cast<size_t>(f->cstride) * (e->coded_h / 2 + 2 * kChromaBorder);
  f->buffer.assign(ly + 2 * cy + 64, 0);
  uint8_t* base = f->buffer.data();
  f->y = base + kLumaBorder * f->stride + kLumaBorder;
  f->u = base + ly + kChromaBorder * f->cstride + kChromaBorder;
  f->v = base + ly + cy + kChromaBorder * f->cstride + kChromaBorder;
  return f;
}

// Edge replication of a w x h plane: `lead` samples to the left and above, `right` and
// `below` samples beyond its right and bottom edges.
void pad_plane(uint8_t* p, int stride, int w, int h, int lead, int right, int below) {
  // Sides come first: the rows copied up and down afterwards then already contain their left and
  // right borders, which fills the corners as well.
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p + static_cast<ptrdiff_t>(y) * stride;
    std::memset(row - lead, row[0], lead);
    std::memset(row + w, row[w - 1], right);
  }
  const size_t span = static_cast<size_t>(lead + w + right);
  // Copies whole widened rows, starting lead samples left of the picture.
  for (int y = 1; y <= lead; ++y) std::memcpy(p - lead - static_cast<ptrdiff_t>(y) * stride, p - lead, span);
  for (int y = 1; y <= below; ++y)
    std::memcpy(p - lead + static_cast<ptrdiff_t>(h - 1 + y) * stride,
                p - lead + static_cast<ptrdiff_t>(h - 1) * stride, span);
}

// References are extended from the edge of the coded (whole-macroblock) picture, as decoders do.
void pad_reference(const m4_engine* e, m4_frame* f) {
  // Works on the coded size, so the extra terms for right and bottom are zero and the border
  // widths remain. Must run before a picture is used as ref, since the motion search reads the
  // border.
  const int w = e->coded_w, h = e->coded_h, cw = (w + 1) / 2, ch = (h + 1) / 2;
  pad_plane(f->y, f->stride, w, h, kLumaBorder, kLumaBorder + e->coded_w - w, kLumaBorder + e->coded_h - h);
  for (uint8_t* c : {f->u, f->v})
    pad_plane(c, f->cstride, cw, ch, kChromaBorder, kChromaBorder + e->coded_w / 2 - cw,
              kChromaBorder + e->coded_h / 2 - ch);
}

// Saturates instead of wrapping: prediction plus residual, and the colour sums, can leave the
// range of a byte.
uint8_t clip255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Samples are stored as B, G, R; with bpp 4 the fourth byte is skipped. Luma lands in the 16 to
// 235 range: white gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235. Width and height must be
// even, which intake ensures.
void bgr_to_planar(const uint8_t* src, int pitch, int bpp, uint8_t* y, uint8_t* u, uint8_t* v, int stride,
                   int cstride, int w, int h) {
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(r) * pitch;
    for (int c = 0; c < w; ++c) {
      const int B = s[c * bpp], G = s[c * bpp + 1], R = s[c * bpp + 2];
      y[r * stride + c] = clip255(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
    }
  }
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      // Chroma is computed from the rounded mean of a 2x2 square. The weights of each chroma row
      // add up to zero, so a grey input gives exactly 128.
      int sr = 0, sg = 0, sb = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* s = src + static_cast<ptrdiff_t>(2 * r + dy) * pitch + (2 * c + dx) * bpp;
          sb += s[0];
          sg += s[1];
          sr += s[2];
        }
      sr = (sr + 2) >> 2;
      sg = (sg + 2) >> 2;
      sb = (sb + 2) >> 2;
      u[r * cstride + c] = clip255(((-38 * sr - 74 * sg + 112 * sb + 128) >> 8) + 128);
      v[r * cstride + c] = clip255(((112 * sr - 94 * sg - 18 * sb + 128) >> 8) + 128);
    }
  }
}

// Takes one input picture into a planar frame of the coded size: conversion, H.263 black
// padding to the standard size and edge replication to whole macroblocks.
bool intake(const m4_engine* e, const m4_input_frame* in, m4_frame* f) {
  // Takes no more than both the input and the configured picture hold, and clears the low bit
  // because the chroma planes are halved in both directions. A size that shrinks to zero is
  // refused.
  const int w = std::min(in->width, e->real_w) & ~1;
  const int h = std::min(in->height, e->real_h) & ~1;
  if (w <= 0 || h <= 0) return false;
  const uint8_t* src = in->data;
  const int pitch = in->stride;
  // The top bit of the colour code plays no part in the choice of the layout.
  switch (in->colour_code & 0x7F) {
    case 0:
    case 3: {
      // The chroma planes are located with the input's full height, not the cropped h, or cropping
      // would shift them. With pitch 176 and height 144 they start at 25344 and 31680. Code 3 has
      // U first, code 0 has V first.
      const uint8_t* p1 = src + static_cast<ptrdiff_t>(in->height) * pitch;
      const uint8_t* p2 = p1 + static_cast<ptrdiff_t>(pitch / 2) * (in->height / 2);
      const uint8_t* su = (in->colour_code & 0x7F) == 3 ? p1 : p2;
      const uint8_t* sv = (in->colour_code & 0x7F) == 3 ? p2 : p1;
      for (int r = 0; r < h; ++r)
        std::memcpy(f->y + r * f->stride, src + static_cast<ptrdiff_t>(r) * pitch, w);
      for (int r = 0; r < h / 2; ++r) {
        std::memcpy(f->u + r * f->cstride, su + static_cast<ptrdiff_t>(r) * (pitch / 2), w / 2);
        std::memcpy(f->v + r * f->cstride, sv + static_cast<ptrdiff_t>(r) * (pitch / 2), w / 2);
      }
      break;
    }
    case 1:
    case 2: {
      // The packed kernels write chroma with the luma stride halved; go through a scratch copy.
      const int stride = (w + 31) & ~15;
      // The scratch stride is the width rounded to 16 with at least 16 bytes to spare: 176 gives
      // 192. Size is luma plus two quarter planes at that stride.
      std::vector<uint8_t> tmp(static_cast<size_t>(stride) * h * 3 / 2 + 64);
      uint8_t* planes[3] = {tmp.data(), tmp.data() + stride * h,
                            tmp.data() + stride * h + stride / 2 * (h / 2)};
      const m4k::packed_fn convert =
          (in->colour_code & 0x7F) == 1 ? e->kernels->yuy2_to_i420 : e->kernels->uyvy_to_i420;
      convert(src, pitch, stride, planes, w, h);
      for (int r = 0; r < h; ++r) std::memcpy(f->y + r * f->stride, planes[0] + r * stride, w);
      for (int r = 0; r < h / 2; ++r) {
        std::memcpy(f->u + r * f->cstride, planes[1] + r * (stride / 2), w / 2);
        std::memcpy(f->v + r * f->cstride, planes[2] + r * (stride / 2), w / 2);
      }
      break;
    }
    case 5:
      bgr_to_planar(src, pitch, 3, f->y, f->u, f->v, f->stride, f->cstride, w, h);
      break;
    case 6:
      bgr_to_planar(src, pitch, 4, f->y, f->u, f->v, f->stride, f->cstride, w, h);
      break;
    default:
      // An unknown layout is refused before the picture is queued; m4_encode_frame passes this on
      // as -3.
      return false;
  }
  // Black to the H.263 standard size, replication to whole macroblocks.
  const int sw = e->snapped ? e->snap_w : w, sh = e->snapped ? e->snap_h : h;
  // Black is luma 0 with chroma 128; zero chroma would give a strong colour. The area right of the
  // picture and the rows below it are filled separately.
  if (e->snapped) {
    for (int r = 0; r < sh; ++r)
      if (r < h)
        std::memset(f->y + r * f->stride + w, 0, sw - w);
      else
        std::memset(f->y + r * f->stride, 0, sw);
    for (int r = 0; r < sh / 2; ++r) {
      if (r < h / 2) {
        std::memset(f->u + r * f->cstride + w / 2, 128, (sw - w) / 2);
        std::memset(f->v + r * f->cstride + w / 2, 128, (sw - w) / 2);
      } else {
        std::memset(f->u + r * f->cstride, 128, sw / 2);
        std::memset(f->v + r * f->cstride, 128, sw / 2);
      }
    }
  }
  // Columns are extended before rows, so that the rows repeated below carry the extended right
  // part too.
  for (int r = 0; r < sh; ++r)
    std::memset(f->y + r * f->stride + sw, f->y[r * f->stride + sw - 1], e->coded_w - sw);
  for (int r = sh; r < e->coded_h; ++r)
    std::memcpy(f->y + r * f->stride, f->y + (r - 1) * f->stride, e->coded_w);
  for (uint8_t* c : {f->u, f->v}) {
    for (int r = 0; r < sh / 2; ++r)
      std::memset(c + r * f->cstride + sw / 2, c[r * f->cstride + sw / 2 - 1], (e->coded_w - sw) / 2);
    for (int r = sh / 2; r < e->coded_h / 2; ++r)
      std::memcpy(c + r * f->cstride, c + (r - 1) * f->cstride, e->coded_w / 2);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Macroblock coding.

struct alignas(16) mb_blocks {
  // Blocks 0 to 3 are luma in reading order, 4 is Cb and 5 is Cr. coef first holds the transform
  // of the block; quantising replaces it with the reconstructed coefficients, which the inverse
  // transform later consumes.
  int16_t coef[6][64];
  int16_t level[6][64];
};

// The step of the intra DC grows more slowly than qp: qp 10 gives 18 for luma and 11 for chroma,
// qp 31 gives 46 and 25. code_intra_mb and the DC prediction must use the same value. The short
// header has a fixed step of 8 instead.
int dc_scaler(int qp, bool luma) {
  if (qp <= 4) return 8;
  if (luma) return qp <= 8 ? 2 * qp : qp <= 24 ? qp + 8 : 2 * qp - 16;
  return qp <= 24 ? (qp + 13) / 2 : qp - 6;
}

// Estimates what put_mvd will spend on one component: code, sign and r_size residual bits. For d 5
// and f_code 2 the code index is 4 / 2 + 1 = 3. Large differences are capped at index 32, whereas
// put_mvd wraps them.
int mvd_bits(int d, int f_code) {
  const int r_size = f_code - 1;
  if (d == 0) return 1;
  const int code = (std::abs(d) - 1) / (1 << r_size) + 1;
  return m4_mvd[std::min(code, 32)].len + 1 + r_size;
}

// What the macroblock coders need for one picture. Each row job gets its own copy with its own
// writer, so the counters are changed without locking and summed by code_picture afterwards.
struct picture_ctx {
  m4_engine* e;
  const m4_frame* src;
  const m4_frame* ref;
  m4_frame* rec;
  m4_bit_writer* w;
  // Value 2 stands for a B-VOP, which run_row hands to code_b_mb.
  int type;  // 0 I, 1 P
  int qp;
  int intra_mbs = 0, coded_mbs = 0, skipped_mbs = 0;
};

m4_mb_info& mb_at(m4_engine* e, int x, int y) { return e->mbs[static_cast<size_t>(y) * e->mb_w + x]; }

// Rows left over by the division join the last packet: with 4 rows per packet and 2 packets, rows
// 0 to 3 are packet 0 and rows 4 to 8 are packet 1.
int packet_of_row(const m4_engine* e, int row) { return std::min(row / e->rows_per_packet, e->packets - 1); }

// DC of a neighbouring intra block for prediction, or -1 when it may not be used.
int neighbour_dc(m4_engine* e, int mbx, int mby, int blk, int packet) {
  if (mbx < 0 || mby < 0 || mbx >= e->mb_w) return -1;
  const m4_mb_info& m = mb_at(e, mbx, mby);
  // Prediction must not cross a packet boundary, because a packet has to be decodable without its
  // neighbours. The stored DC is the reconstructed one, already multiplied by its scaler.
  if (!m.intra || m.packet != packet) return -1;
  return m.dc[blk];
}

// Predicted quantised DC of block blk of the macroblock (mbx, mby).
struct dc_prediction {
  int pred;          // predicted quantised DC
  int dir;           // 1 from above, 2 from the left
  int nx, ny, nblk;  // the neighbour block predicted from
};

dc_prediction predict_dc_dir(m4_engine* e, int mbx, int mby, int blk, int scaler, int packet);

dc_prediction predict_dc_dir(m4_engine* e, int mbx, int mby, int blk, int scaler, int packet) {
  int lx, ly, lb, ux, uy, ub;  // left and above neighbour blocks
  int a, b, c;
  if (blk < 4) {
    // Luma blocks are addressed on a picture-wide 8x8 grid, so a neighbour may lie in the same
    // macroblock: the left neighbour of block 1 is block 0. The caller must therefore have stored
    // intra, packet and the DC values of its own macroblock first.
    const int bx = 2 * mbx + (blk & 1), by = 2 * mby + (blk >> 1);
    auto luma = [&](int x, int y) { return neighbour_dc(e, x >> 1, y >> 1, (x & 1) + 2 * (y & 1), packet); };
    a = bx > 0 ? luma(bx - 1, by) : -1;
    b = (bx > 0 && by > 0) ? luma(bx - 1, by - 1) : -1;
    c = by > 0 ? luma(bx, by - 1) : -1;
    lx = (bx - 1) >> 1, ly = by >> 1, lb = ((bx - 1) & 1) + 2 * (by & 1);
    ux = bx >> 1, uy = (by - 1) >> 1, ub = (bx & 1) + 2 * ((by - 1) & 1);
  } else {
    lx = mbx - 1, ly = mby, lb = blk;
    ux = mbx, uy = mby - 1, ub = blk;
    a = neighbour_dc(e, mbx - 1, mby, blk, packet);
    b = neighbour_dc(e, mbx - 1, mby - 1, blk, packet);
    c = neighbour_dc(e, mbx, mby - 1, blk, packet);
  }
  // A missing neighbour counts as 1024, the DC of a flat block of 128.
  if (a < 0) a = 1024;
  if (b < 0) b = 1024;
  if (c < 0) c = 1024;
  // Predicts along the smaller gradient. With left 1024, above-left 1024 and above 800 the
  // differences are 0 and 224, so 800 is taken from above; scaler 8 turns it into 100. Equal
  // differences choose the left block.
  const bool above = std::abs(a - b) < std::abs(b - c);
  const int pred = above ? c : a;
  dc_prediction r{(pred + (scaler >> 1)) / scaler, above ? 1 : 2, above ? ux : lx, above ? uy : ly,
                  above ? ub : lb};
  return r;
}

// Sends the number of bits of the magnitude, then that many bits. A negative value is sent as diff
// + 2^size - 1: 5 gives 101 and -5 gives 010, so the leading bit shows the sign.
void put_dc_diff(m4_bit_writer* w, int diff, bool luma) {
  int size = 0;
  for (int a = std::abs(diff); a; a >>= 1) ++size;
  const m4_vlc& v = luma ? m4_dc_size_luma[size] : m4_dc_size_chroma[size];
  w->put(v.len, v.code);
  if (size) {
    w->put(size, static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1));
    // Sizes above 8 need a marker bit, which keeps long runs of zeros out of the stream.
    if (size > 8) w->put(1, 1);
  }
}

// Run-level coding of a block's levels in zigzag order from position start.
void put_coefficients(m4_bit_writer* w, const int16_t* level, int start, bool intra_table, bool short_header,
                      const uint8_t* scan = m4_zigzag) {
  const m4_tcoef_lookup& t = m4_tcoef_table(intra_table);
  int last_pos = -1;
  // The last non-zero level must be known beforehand, because its code carries the end-of-block
  // flag. If there is none, the loop below writes nothing, so callers clear the block's cbp bit in
  // that case.
  for (int i = 63; i >= start; --i)
    if (level[scan[i]]) {
      last_pos = i;
      break;
    }
  int run = 0;
  for (int i = start; i <= last_pos; ++i) {
    const int v = level[scan[i]];
    if (!v) {
      ++run;
      continue;
    }
    const int last = i == last_pos;
    const int a = std::abs(v);
    const uint32_t sign = v < 0;
    // A length of zero marks a combination without a code. The test a < 32 comes first because it
    // guards the table index.
    if (a < 32 && t.code[last][run][a].len) {
      w->put(t.code[last][run][a].len + 1, (t.code[last][run][a].code << 1) | sign);
    } else if (short_header) {
      // The short header has a single escape with an 8-bit level in two's complement, which is why
      // limit_levels is called with 127 in that mode.
      w->put(7, 3);
      w->put(1, static_cast<uint32_t>(last));
      w->put(6, static_cast<uint32_t>(run));
      w->put(8, static_cast<uint32_t>(v) & 0xFF);
    } else {
      // The first two escapes reuse the normal table with a smaller level or a shorter run. If
      // max_level is 12, level 15 is sent as the code for 3. The run form subtracts max_run + 1 in
      // the same way.
      const int lmax = t.max_level[last][run];
      const int a1 = a - lmax;
      const int rmax = a < 32 ? t.max_run[last][a] : -1;
      const int r2 = run - (rmax + 1);
      if (lmax > 0 && a1 > 0 && a1 < 32 && t.code[last][run][a1].len) {
        w->put(7, 3);
        w->put(1, 0);
        w->put(t.code[last][run][a1].len + 1, (t.code[last][run][a1].code << 1) | sign);
      } else if (rmax >= 0 && r2 >= 0 && t.code[last][r2][a].len) {
        w->put(7, 3);
        w->put(2, 2);
        w->put(t.code[last][r2][a].len + 1, (t.code[last][r2][a].code << 1) | sign);
      } else {
        // The last resort is a fixed form of 30 bits: escape, last, run and a 12-bit level between
        // two marker bits.
        w->put(7, 3);
        w->put(2, 3);
        w->put(1, static_cast<uint32_t>(last));
        w->put(6, static_cast<uint32_t>(run));
        w->put(1, 1);
        w->put(12, static_cast<uint32_t>(v) & 0xFFF);
        w->put(1, 1);
      }
    }
    run = 0;
  }
}

// Levels whose reconstruction would leave the coefficient range (or the syntax) are lowered.
void limit_levels(int16_t* level, int16_t* coef, int qp, int start, int max_level) {
  // The reconstruction is step * level + add, with add made odd. At qp 10 these are 20 and 9:
  // level 101 gives 2029 and stays, 102 gives 2049 and is lowered to 101. coef is rewritten so
  // that encoder and decoder keep the same picture.
  const int step = 2 * qp, add = (qp & 1) ? qp : qp - 1;
  for (int i = start; i < 64; ++i) {
    int L = std::abs(level[i]);
    if (!L) continue;
    while (L > max_level || step * L + add > 2047) --L;
    const int s = level[i] < 0 ? -1 : 1;
    level[i] = static_cast<int16_t>(s * L);
    coef[i] = static_cast<int16_t>(L ? s * (step * L + add) : 0);
  }
}

// MPEG levels whose reconstruction would leave the coefficient range are lowered; the
// reconstruction (with the inter mismatch control) is then taken from the final levels.
void limit_mpeg_levels(int16_t* level, int16_t* coef, int qp, bool intra) {
  const int16_t* m = intra ? m4k::mpeg_intra_matrix : m4k::mpeg_inter_matrix;
  // The intra DC is quantised separately, so index 0 is left out there.
  for (int i = intra ? 1 : 0; i < 64; ++i) {
    int L = std::abs(level[i]);
    if (!L) continue;
    // Mirrors the decoder's formula. For level 20, matrix entry 16 and qp 8 it gives 320 for intra
    // and 328 for inter.
    auto rec = [&](int l) { return intra ? (l * m[i] * qp) >> 3 : ((2 * l + 1) * m[i] * qp) >> 4; };
    while (L > 2047 || rec(L) > 2047) --L;
    level[i] = static_cast<int16_t>(level[i] < 0 ? -L : L);
  }
  m4k::dequant_mpeg(level, coef, qp, intra);
}

// Quantises one inter block with the stream's method; true when any level is not zero.
bool inter_quant(const m4_engine* e, int16_t* level, int16_t* coef, int qp) {
  int32_t dist;
  if (e->mpeg_quant) {
    // A block that quantises to nothing needs no limiting; its coefficients are not used, since
    // the caller leaves the cbp bit clear and copies the prediction.
    if (!m4k::quant_mpeg_inter_c(level, coef, m4k::qp_reciprocal[qp], 0, qp, &dist)) return false;
    limit_mpeg_levels(level, coef, qp, false);
  } else {
    const int step = 2 * qp, add = (qp & 1) ? qp : qp - 1;
    if (!e->kernels->quant_inter(level, coef, m4k::qp_reciprocal[qp], step, add, qp >> 1, &dist))
      return false;
    limit_levels(level, coef, qp, 0, e->short_header ? 127 : 2047);
  }
  // Looks at the final levels, because the answer becomes the cbp bit: a set bit with no level
  // behind it would make a decoder read texture that was not written.
  for (int i = 0; i < 64; ++i)
    if (level[i]) return true;
  return false;
}

void load_block(int16_t* dst, const uint8_t* src, int stride) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[8 * y + x] = src[y * stride + x];
}

// Fills in the block order used throughout, which is also the order of the cbp bits: bit 32 >> b
// belongs to block b.
void block_ptrs(const m4_frame* f, int mbx, int mby, const uint8_t* p[6], int stride[6]) {
  for (int b = 0; b < 4; ++b) {
    p[b] = f->y + (mby * 16 + (b >> 1) * 8) * f->stride + mbx * 16 + (b & 1) * 8;
    stride[b] = f->stride;
  }
  p[4] = f->u + mby * 8 * f->cstride + mbx * 8;
  p[5] = f->v + mby * 8 * f->cstride + mbx * 8;
  stride[4] = stride[5] = f->cstride;
}

// Codes one intra macroblock (texture into the writer, reconstruction into the frame).
void code_intra_mb(picture_ctx& c, int mbx, int mby, int packet) {
  m4_engine* e = c.e;
  mb_blocks mb;
  const uint8_t* sp[6];
  int ss[6];
  block_ptrs(c.src, mbx, mby, sp, ss);
  const int qp = c.qp;
  const int32_t recip = m4k::qp_reciprocal[qp];
  const int step = 2 * qp, add = (qp & 1) ? qp : qp - 1;
  int cbp = 0;
  int qdc[6];
  m4_mb_info& info = mb_at(e, mbx, mby);
  // The record is filled before prediction, since blocks 1 to 3 look at this macroblock itself.
  // Zero vectors are stored so that later inter neighbours predict from zero.
  info.intra = 1;
  info.skipped = 0;
  info.mvx = info.mvy = 0;
  std::memset(info.bmv, 0, sizeof info.bmv);
  info.packet = packet;
  info.qp = qp;
  for (int b = 0; b < 6; ++b) {
    int16_t* coef = mb.coef[b];
    load_block(coef, sp[b], ss[b]);
    e->kernels->fdct(coef);
    // The DC has its own quantiser, so it is taken out before the AC coefficients are quantised
    // and put back afterwards.
    const int dc = coef[0];
    coef[0] = 0;
    int32_t dist;
    if (e->mpeg_quant) {
      m4k::quant_mpeg_intra_c(mb.level[b], coef, recip, (3 * qp + 2) >> 2, qp, &dist);
      limit_mpeg_levels(mb.level[b], coef, qp, true);
    } else {
      e->kernels->quant_intra(mb.level[b], coef, recip, step, add, 0, &dist);
      limit_levels(mb.level[b], coef, qp, 1, e->short_header ? 127 : 2047);
    }
    int scaler, q;
    if (e->short_header) {
      scaler = 8;
      // The 8-bit DC field cannot carry 0 or 255 as levels, hence the range 1 to 254. Level 128 is
      // written as 255 below.
      q = std::clamp((dc + 4) / 8, 1, 254);
    } else {
      scaler = dc_scaler(qp, b < 4);
      q = (dc + (scaler >> 1)) / scaler;
    }
    qdc[b] = q;
    mb.level[b][0] = 0;
    // The level's DC slot stays zero because the DC is sent separately, while coef and info.dc
    // take the reconstructed value.
    coef[0] = static_cast<int16_t>(q * scaler);
    info.dc[b] = static_cast<int16_t>(q * scaler);
    for (int i = 1; i < 64; ++i)
      if (mb.level[b][i]) {
        cbp |= 32 >> b;
        break;
      }
  }
  // AC prediction (MPEG-4 mode): the first row or column predicted from the block the DC is
  // predicted from, kept only when it saves bits.
  bool ac_pred = false;
  const uint8_t* scans[6] = {m4_zigzag, m4_zigzag, m4_zigzag, m4_zigzag, m4_zigzag, m4_zigzag};
  dc_prediction dcp[6];
  alignas(16) int16_t pred_level[6][64];
  if (!e->short_header) {
    for (int b = 0; b < 6; ++b) {
      // Saves the true levels, not the predicted differences that may replace them further down:
      // the neighbours to the right and below predict from these.
      for (int i = 0; i < 7; ++i) {
        info.acrow[b][i] = mb.level[b][1 + i];
        info.accol[b][i] = mb.level[b][8 * (1 + i)];
      }
      dcp[b] = predict_dc_dir(e, mbx, mby, b, dc_scaler(qp, b < 4), packet);
    }
    if (e->params.ac_prediction) {
      alignas(16) uint32_t scratch[1024];
      m4_bit_writer bw;
      // This writer only measures. A block needs at most 63 escapes of 30 bits, 1890 bits, far
      // below the 32768 bits of scratch, so position() counts in full.
      bw.init(scratch, sizeof scratch, false);
      int bits0 = 0, bits1 = 0;
      for (int b = 0; b < 6; ++b) {
        std::memcpy(pred_level[b], mb.level[b], sizeof pred_level[b]);
        const dc_prediction& d = dcp[b];
        // Without a usable neighbour nothing is subtracted, yet the block still takes the
        // alternate scan, because one flag covers the whole macroblock. Levels can be subtracted
        // directly since a picture is coded with a single qp.
        const bool avail = neighbour_dc(e, d.nx, d.ny, d.nblk, packet) >= 0;
        if (avail) {
          const m4_mb_info& n = mb_at(e, d.nx, d.ny);
          for (int i = 0; i < 7; ++i) {
            if (d.dir == 1)
              pred_level[b][1 + i] = static_cast<int16_t>(pred_level[b][1 + i] - n.acrow[d.nblk][i]);
            else
              pred_level[b][8 * (1 + i)] =
                  static_cast<int16_t>(pred_level[b][8 * (1 + i)] - n.accol[d.nblk][i]);
          }
        }
        bw.reset();
        put_coefficients(&bw, mb.level[b], 1, true, false);
        bits0 += static_cast<int>(bw.position());
        bw.reset();
        put_coefficients(&bw, pred_level[b], 1, true, false,
                         d.dir == 1 ? m4_alt_horizontal : m4_alt_vertical);
        bits1 += static_cast<int>(bw.position());
      }
      // Equal cost keeps the plain levels and the zigzag scan.
      if (bits1 < bits0) {
        ac_pred = true;
        // cbp has to be rebuilt: prediction can empty a block or put levels into an empty one.
        // coef is left alone, as the decoder adds the prediction back and arrives at the same
        // coefficients.
        cbp = 0;
        for (int b = 0; b < 6; ++b) {
          std::memcpy(mb.level[b], pred_level[b], sizeof pred_level[b]);
          scans[b] = dcp[b].dir == 1 ? m4_alt_horizontal : m4_alt_vertical;
          for (int i = 1; i < 64; ++i)
            if (mb.level[b][i]) {
              cbp |= 32 >> b;
              break;
            }
        }
      }
    }
  }
  // Header.
  m4_bit_writer* w = c.w;
  // cbp 33, binary 100001, splits into cbpy 8 and cbpc 1.
  const int cbpc = cbp & 3, cbpy = cbp >> 2;
  if (c.type == 0) {
    w->put(m4_mcbpc_intra[cbpc].len, m4_mcbpc_intra[cbpc].code);
  } else {
    // In a P picture the macroblock starts with the coded flag, and type 3 of the inter table
    // announces an intra macroblock.
    w->put(1, 0);  // not_coded / COD
    w->put(m4_mcbpc_inter[3 * 4 + cbpc].len, m4_mcbpc_inter[3 * 4 + cbpc].code);
  }
  if (!e->short_header) w->put(1, ac_pred);
  w->put(m4_cbpy[cbpy].len, m4_cbpy[cbpy].code);
  for (int b = 0; b < 6; ++b) {
    if (e->short_header) {
      w->put(8, qdc[b] == 128 ? 255u : static_cast<uint32_t>(qdc[b]));
    } else {
      put_dc_diff(w, qdc[b] - dcp[b].pred, b < 4);
    }
    if (cbp & (32 >> b)) put_coefficients(w, mb.level[b], 1, !e->short_header, e->short_header, scans[b]);
  }
  // Reconstruction.
  uint8_t* rp[6];
  int rs[6];
  block_ptrs(c.rec, mbx, mby, const_cast<const uint8_t**>(reinterpret_cast<uint8_t**>(rp)), rs);
  for (int b = 0; b < 6; ++b) {
    // The inverse transform works in place and destroys coef, so nothing may need the coefficients
    // after this loop.
    e->kernels->idct(mb.coef[b]);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) rp[b][y * rs[b] + x] = clip255(mb.coef[b][8 * y + x]);
  }
  c.intra_mbs++;
}

// Motion-compensated prediction of a macroblock into pred (16x16 luma, then 8x8 Cb, Cr).
void predict_mb(const m4k::kernel_slots& k, const m4_frame* ref, int mbx, int mby, int mvx, int mvy,
                uint8_t* pred) {
  // Vectors count half samples: the shift gives the whole part, rounded down, and the low bit the
  // half. -3 becomes -2 plus a half, which is -1.5.
  const uint8_t* sy = ref->y + (mby * 16 + (mvy >> 1)) * ref->stride + mbx * 16 + (mvx >> 1);
  k.hpel(pred, 16, sy, ref->stride, 16, (mvx & 1) | ((mvy & 1) << 1), 0);
  // Halves the vector for chroma and turns any remainder into a half sample: 5 gives 3, that is
  // 1.5 chroma samples, and 4 gives 2, exactly one.
  const int cx = (mvx >> 1) | (mvx & 1), cy = (mvy >> 1) | (mvy & 1);
  const int off = (mby * 8 + (cy >> 1)) * ref->cstride + mbx * 8 + (cx >> 1);
  const int dxy = (cx & 1) | ((cy & 1) << 1);
  k.hpel(pred + 256, 8, ref->u + off, ref->cstride, 8, dxy, 0);
  k.hpel(pred + 320, 8, ref->v + off, ref->cstride, 8, dxy, 0);
}

// For 3, -1 and 7 this gives max(-1, min(3, 7)) = 3.
int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Median prediction of block blk's vector (blk 0 serves one-vector macroblocks). Candidates
// outside the picture or the video packet are invalid: one invalid counts as zero, two take
// the third, three give zero. cur holds the vectors of the macroblock's earlier blocks.
void predict_block_mv(m4_engine* e, int mbx, int mby, int blk, int packet, const int16_t (*cur)[2], int* px,
                      int* py) {
  struct cand {
    int dx, dy, b;
  };
  // Offsets are in macroblocks, followed by the block within it; the order is left, above, above
  // right. Offset 0, 0 means this macroblock, whose vectors are not yet in the engine's record and
  // come from cur.
  static const cand table[4][3] = {{{-1, 0, 1}, {0, -1, 2}, {1, -1, 2}},
                                   {{0, 0, 0}, {0, -1, 3}, {1, -1, 2}},
                                   {{-1, 0, 3}, {0, 0, 0}, {0, 0, 1}},
                                   {{0, 0, 2}, {0, 0, 0}, {0, 0, 1}}};
  int vx[3], vy[3];
  bool valid[3];
  for (int i = 0; i < 3; ++i) {
    const cand& c = table[blk][i];
    vx[i] = vy[i] = 0;
    if (c.dx == 0 && c.dy == 0) {
      valid[i] = true;
      vx[i] = cur[c.b][0];
      vy[i] = cur[c.b][1];
      continue;
    }
    const int x = mbx + c.dx, y = mby + c.dy;
    // The packet test also enforces the packet boundary. The macroblock above right must be
    // finished, which the wait in run_row guarantees.
    valid[i] = x >= 0 && x < e->mb_w && y >= 0 && mb_at(e, x, y).packet == packet;
    if (valid[i]) {
      vx[i] = mb_at(e, x, y).bmv[c.b][0];
      vy[i] = mb_at(e, x, y).bmv[c.b][1];
    }
  }
  const int invalid = !valid[0] + !valid[1] + !valid[2];
  if (invalid == 3) {
    *px = *py = 0;
    return;
  }
  if (invalid == 2) {
    const int k = valid[0] ? 0 : valid[1] ? 1 : 2;
    *px = vx[k];
    *py = vy[k];
    return;
  }
  *px = median3(vx[0], vx[1], vx[2]);
  *py = median3(vy[0], vy[1], vy[2]);
}

void predict_mv(m4_engine* e, int mbx, int mby, int packet, int* px, int* py) {
  // Block 0 takes no candidate from its own macroblock, so zeros are enough here.
  static const int16_t none[4][2] = {};
  predict_block_mv(e, mbx, mby, 0, packet, none, px, py);
}

// Chroma vector of four luma vectors (ISO/IEC 14496-2 Table 7-9 rounding of the sum).
int chroma_4mv(int sum) {
  static const int round16[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
  // The sum of four half-sample vectors is eight times the chroma vector in half samples. Four
  // vectors of 5 sum to 20: 4 maps to 1, plus 2 gives 3, the same as predict_mb gets for one
  // vector of 5. Negative sums are mirrored.
  return sum >= 0 ? round16[sum & 15] + ((sum >> 3) & ~1) : -(round16[(-sum) & 15] + (((-sum) >> 3) & ~1));
}

// Prediction of a four-vector macroblock.
void predict_mb4(const m4k::kernel_slots& k, const m4_frame* ref, int mbx, int mby, const int16_t (*mv)[2],
                 uint8_t* pred) {
  // Luma is predicted in four 8x8 parts, where 128 bytes are eight rows of the 16-byte prediction
  // stride. Chroma has a single vector made from the sum.
  int sx = 0, sy = 0;
  for (int b = 0; b < 4; ++b) {
    const int x = mbx * 16 + (b & 1) * 8, y = mby * 16 + (b >> 1) * 8;
    const uint8_t* src = ref->y + (y + (mv[b][1] >> 1)) * ref->stride + x + (mv[b][0] >> 1);
    k.hpel(pred + (b >> 1) * 128 + (b & 1) * 8, 16, src, ref->stride, 8,
           (mv[b][0] & 1) | ((mv[b][1] & 1) << 1), 0);
    sx += mv[b][0];
    sy += mv[b][1];
  }
  const int cx = chroma_4mv(sx), cy = chroma_4mv(sy);
  const int off = (mby * 8 + (cy >> 1)) * ref->cstride + mbx * 8 + (cx >> 1);
  const int dxy = (cx & 1) | ((cy & 1) << 1);
  k.hpel(pred + 256, 8, ref->u + off, ref->cstride, 8, dxy, 0);
  k.hpel(pred + 320, 8, ref->v + off, ref->cstride, 8, dxy, 0);
}

void put_mvd(m4_bit_writer* w, int d, int f_code) {
  const int r_size = f_code - 1;
  const int f = 1 << r_size;
  // Differences wrap around the vector range, and the decoder undoes it: with f_code 1 a
  // difference of 40 is sent as -24.
  const int range = 64 * f;
  if (d < -32 * f) d += range;
  if (d > 32 * f - 1) d -= range;
  if (d == 0) {
    w->put(1, 1);
    return;
  }
  // Splits the magnitude into a code and a residual: -6 with f_code 2 gives a 5, code 3, sign 1
  // and residual 1 in one bit. mvd_bits must follow the same split.
  const int a = std::abs(d) - 1;
  const int code = a / f + 1;
  w->put(m4_mvd[code].len, m4_mvd[code].code);
  w->put(1, d < 0);
  if (r_size) w->put(r_size, static_cast<uint32_t>(a % f));
}

struct mv_search {
  int min_x, max_x, min_y, max_y;  // half-sample bounds
};

// Whole-sample vectors are compared straight in the reference; others are interpolated into
// scratch first, which needs 256 bytes.
uint32_t sad_at(const picture_ctx& c, int mbx, int mby, int mvx, int mvy, uint8_t* scratch) {
  const uint8_t* cur = c.src->y + mby * 16 * c.src->stride + mbx * 16;
  const uint8_t* r = c.ref->y + (mby * 16 + (mvy >> 1)) * c.ref->stride + mbx * 16 + (mvx >> 1);
  const int dxy = (mvx & 1) | ((mvy & 1) << 1);
  if (!dxy) return c.e->kernels->sad16(cur, c.src->stride, r, c.ref->stride);
  c.e->kernels->hpel(scratch, 16, r, c.ref->stride, 16, dxy, 0);
  return c.e->kernels->sad16(cur, c.src->stride, scratch, 16);
}

void code_inter_picture_mb(picture_ctx& c, int mbx, int mby, int packet) {
  m4_engine* e = c.e;
  const int f_code = e->f_code;
  int pmx, pmy;
  // The same predictor serves the search cost and the vector written later, so the bits estimated
  // are those of the real difference.
  predict_mv(e, mbx, mby, packet, &pmx, &pmy);
  // Search bounds in half samples: the vector range of f_code, and for baseline H.263 the
  // prediction must stay inside the picture.
  mv_search b;
  // With f_code 1 the range is 32, leaving -30 to 30 half samples, or 15 whole samples each way.
  const int vr = 32 * (1 << (f_code - 1));
  b.min_x = b.min_y = -vr + 2;
  b.max_x = b.max_y = vr - 2;
  if (e->short_header) {
    b.min_x = std::max(b.min_x, -mbx * 32);
    b.min_y = std::max(b.min_y, -mby * 32);
    b.max_x = std::min(b.max_x, (e->coded_w - 16 - mbx * 16) * 2);
    b.max_y = std::min(b.max_y, (e->coded_h - 16 - mby * 16) * 2);
  }
  alignas(16) uint8_t scratch[256];
  // Converts vector bits into the scale of the sample differences; coarser quantisers make vector
  // bits weigh more.
  const int lambda = std::max(1, c.qp / 2);
  auto cost = [&](int x, int y) -> uint32_t {
    return sad_at(c, mbx, mby, x, y, scratch) +
           static_cast<uint32_t>(lambda * (mvd_bits(x - pmx, f_code) + mvd_bits(y - pmy, f_code)));
  };
  auto inside = [&](int x, int y) { return x >= b.min_x && x <= b.max_x && y >= b.min_y && y <= b.max_y; };
  // The zero vector is the starting point because it is within the bounds for every macroblock.
  // Later candidates must be strictly better to replace it.
  int bx = 0, by = 0;
  uint32_t best = cost(0, 0);
  // Clearing the low bit rounds down to whole samples, which the diamond search relies on: -3
  // becomes -4.
  const int cands[3][2] = {
      {pmx & ~1, pmy & ~1},
      {mbx > 0 ? mb_at(e, mbx - 1, mby).mvx & ~1 : 0, mbx > 0 ? mb_at(e, mbx - 1, mby).mvy & ~1 : 0},
      {mby > 0 ? mb_at(e, mbx, mby - 1).mvx & ~1 : 0, mby > 0 ? mb_at(e, mbx, mby - 1).mvy & ~1 : 0}};
  for (const auto& cd : cands) {
    if (!inside(cd[0], cd[1])) continue;
    const uint32_t v = cost(cd[0], cd[1]);
    if (v < best) best = v, bx = cd[0], by = cd[1];
  }
  // Diamond search on whole samples.
  for (int iter = 0; iter < 32; ++iter) {
    static const int d[4][2] = {{2, 0}, {-2, 0}, {0, 2}, {0, -2}};
    // Goes to the best of the four neighbours and repeats until none improves, at most 32 times.
    // Steps of 2 are one whole sample.
    int nbx = bx, nby = by;
    for (const auto& s : d) {
      const int x = bx + s[0], y = by + s[1];
      if (!inside(x, y)) continue;
      const uint32_t v = cost(x, y);
      if (v < best) best = v, nbx = x, nby = y;
    }
    if (nbx == bx && nby == by) break;
    bx = nbx;
    by = nby;
  }
  if (e->params.subpel_depth >= 1) {
    // The centre is held fixed while bx and by follow the best result; otherwise the window would
    // drift during the loop.
    const int cx = bx, cy = by;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if (!dx && !dy) continue;
        const int x = cx + dx, y = cy + dy;
        if (!inside(x, y)) continue;
        const uint32_t v = cost(x, y);
        if (v < best) best = v, bx = x, by = y;
      }
  }
  const uint32_t sad = sad_at(c, mbx, mby, bx, by, scratch);
  const uint32_t act = e->kernels->activity16(c.src->y + mby * 16 * c.src->stride + mbx * 16, c.src->stride);
  // Intra is chosen when the activity is clearly below the prediction error. Activity 1000 against
  // an error of 1600 goes intra, against 1500 it stays inter. The intra path writes the whole
  // macroblock, so nothing may have been written before this point.
  if (act + 512 < sad) {
    code_intra_mb(c, mbx, mby, packet);
    return;
  }
  // Four vectors: each 8x8 block refined around the macroblock vector, taken when the
  // blocks' costs with their vector bits undercut the one-vector cost.
  int16_t mv4[4][2] = {};
  bool four = false;
  if (e->params.four_mv && !e->short_header) {
    const uint8_t* cur = c.src->y + mby * 16 * c.src->stride + mbx * 16;
    // Starts with a charge of 8 lambda against four vectors, on top of the vector bits counted per
    // block.
    uint32_t cost4 = static_cast<uint32_t>(lambda * 8);
    // Block vectors keep their 8x8 reference inside the coded picture, where every decoder
    // agrees on the samples (edge extension of partial macroblocks differs between them).
    auto block_inside = [&](int b, int x, int y) {
      // Half-sample positions read one column or row more, hence the added low bits.
      const int px = mbx * 16 + (b & 1) * 8 + (x >> 1), py = mby * 16 + (b >> 1) * 8 + (y >> 1);
      return px >= 0 && py >= 0 && px + 8 + (x & 1) <= e->coded_w && py + 8 + (y & 1) <= e->coded_h;
    };
    for (int k = 0; k < 4; ++k) {
      int kpx, kpy;
      // Blocks must be handled in order: the prediction of block k reads the vectors of the
      // earlier blocks from mv4.
      predict_block_mv(e, mbx, mby, k, packet, mv4, &kpx, &kpy);
      const uint8_t* cb = cur + (k >> 1) * 8 * c.src->stride + (k & 1) * 8;
      const uint8_t* rb = c.ref->y + (mby * 16 + (k >> 1) * 8) * c.ref->stride + mbx * 16 + (k & 1) * 8;
      auto bcost = [&](int x, int y) -> uint32_t {
        alignas(16) uint8_t tmp[64];
        e->kernels->hpel(tmp, 8, rb + (y >> 1) * c.ref->stride + (x >> 1), c.ref->stride, 8,
                         (x & 1) | ((y & 1) << 1), 0);
        return e->kernels->sad8(cb, c.src->stride, tmp, 8) +
               static_cast<uint32_t>(lambda * (mvd_bits(x - kpx, f_code) + mvd_bits(y - kpy, f_code)));
      };
      // The macroblock vector is the start even when it leads this block outside the picture, so
      // the result still has to be checked after the loop.
      int kx = bx, ky = by;
      uint32_t kbest = bcost(kx, ky);
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int x = bx + dx, y = by + dy;
          if ((!dx && !dy) || !inside(x, y) || !block_inside(k, x, y)) continue;
          const uint32_t v = bcost(x, y);
          if (v < kbest) kbest = v, kx = x, ky = y;
        }
      mv4[k][0] = static_cast<int16_t>(kx);
      mv4[k][1] = static_cast<int16_t>(ky);
      cost4 += kbest;
    }
    // One block left outside rules out the four-vector form, as the maximum cost cannot undercut
    // best.
    for (int k = 0; k < 4; ++k)
      if (!block_inside(k, mv4[k][0], mv4[k][1])) cost4 = UINT32_MAX;
    // Four equal vectors say the same as one vector, which is the shorter form.
    four = cost4 < best && !(mv4[0][0] == mv4[1][0] && mv4[1][0] == mv4[2][0] && mv4[2][0] == mv4[3][0] &&
                             mv4[0][1] == mv4[1][1] && mv4[1][1] == mv4[2][1] && mv4[2][1] == mv4[3][1]);
  }
  // Inter texture.
  alignas(16) uint8_t pred[384];
  if (four)
    predict_mb4(*e->kernels, c.ref, mbx, mby, mv4, pred);
  else
    predict_mb(*e->kernels, c.ref, mbx, mby, bx, by, pred);
  mb_blocks mb;
  const uint8_t* sp[6];
  int ss[6];
  block_ptrs(c.src, mbx, mby, sp, ss);
  const int qp = c.qp;
  int cbp = 0;
  for (int blk = 0; blk < 6; ++blk) {
    const uint8_t* pp = blk < 4 ? pred + (blk >> 1) * 128 + (blk & 1) * 8 : pred + 256 + (blk - 4) * 64;
    const int ps = blk < 4 ? 16 : 8;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        mb.coef[blk][8 * y + x] = static_cast<int16_t>(sp[blk][y * ss[blk] + x] - pp[y * ps + x]);
    e->kernels->fdct(mb.coef[blk]);
    // inter_quant also turns coef into the decoder's coefficients, which the reconstruction at the
    // end uses.
    if (inter_quant(e, mb.level[blk], mb.coef[blk], qp)) cbp |= 32 >> blk;
  }
  m4_mb_info& info = mb_at(e, mbx, mby);
  info.intra = 0;
  info.packet = packet;
  info.qp = qp;
  m4_bit_writer* w = c.w;
  uint8_t* rp[6];
  int rs[6];
  block_ptrs(c.rec, mbx, mby, const_cast<const uint8_t**>(reinterpret_cast<uint8_t**>(rp)), rs);
  // With B-VOPs in use no macroblock is left uncoded: a decoder skips the B macroblock at the
  // place of an uncoded one in the later reference, but code_b_mb writes data for each macroblock.
  if (cbp == 0 && !four && bx == 0 && by == 0 && e->b_count == 0) {
    w->put(1, 1);  // not coded
    info.skipped = 1;
    info.mvx = info.mvy = 0;
    std::memset(info.bmv, 0, sizeof info.bmv);
    c.skipped_mbs++;
  } else if (four) {
    info.skipped = 0;
    // The first block's vector serves as a search start for later macroblocks; the vector
    // prediction itself reads bmv.
    info.mvx = mv4[0][0];
    info.mvy = mv4[0][1];
    const int cbpc = cbp & 3, cbpy = cbp >> 2;
    w->put(1, 0);
    w->put(m4_mcbpc_inter[2 * 4 + cbpc].len, m4_mcbpc_inter[2 * 4 + cbpc].code);
    // Inter macroblocks use the pattern table inverted: no coded luma block sends entry 15.
    w->put(m4_cbpy[cbpy ^ 15].len, m4_cbpy[cbpy ^ 15].code);
    int16_t done[4][2] = {};
    for (int k = 0; k < 4; ++k) {
      int kpx, kpy;
      // Predicts again with the vectors sent so far, as the decoder will.
      predict_block_mv(e, mbx, mby, k, packet, done, &kpx, &kpy);
      put_mvd(w, mv4[k][0] - kpx, f_code);
      put_mvd(w, mv4[k][1] - kpy, f_code);
      done[k][0] = mv4[k][0];
      done[k][1] = mv4[k][1];
    }
    std::memcpy(info.bmv, mv4, sizeof info.bmv);
    for (int blk = 0; blk < 6; ++blk)
      if (cbp & (32 >> blk)) put_coefficients(w, mb.level[blk], 0, false, false);
    c.coded_mbs++;
  } else {
    info.skipped = 0;
    info.mvx = static_cast<int16_t>(bx);
    info.mvy = static_cast<int16_t>(by);
    // All four entries are filled because neighbours ask for different blocks of this macroblock.
    for (auto& v : info.bmv) {
      v[0] = static_cast<int16_t>(bx);
      v[1] = static_cast<int16_t>(by);
    }
    const int cbpc = cbp & 3, cbpy = cbp >> 2;
    w->put(1, 0);
    w->put(m4_mcbpc_inter[cbpc].len, m4_mcbpc_inter[cbpc].code);
    w->put(m4_cbpy[cbpy ^ 15].len, m4_cbpy[cbpy ^ 15].code);
    put_mvd(w, bx - pmx, f_code);
    put_mvd(w, by - pmy, f_code);
    for (int blk = 0; blk < 6; ++blk)
      if (cbp & (32 >> blk)) put_coefficients(w, mb.level[blk], 0, false, e->short_header);
    c.coded_mbs++;
  }
  for (int blk = 0; blk < 6; ++blk) {
    const uint8_t* pp = blk < 4 ? pred + (blk >> 1) * 128 + (blk & 1) * 8 : pred + 256 + (blk - 4) * 64;
    const int ps = blk < 4 ? 16 : 8;
    // Blocks without levels take the prediction unchanged, exactly as a decoder does, so the
    // reference stays identical on both sides.
    if (cbp & (32 >> blk)) {
      e->kernels->idct(mb.coef[blk]);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          rp[blk][y * rs[blk] + x] = clip255(pp[y * ps + x] + mb.coef[blk][8 * y + x]);
    } else {
      for (int y = 0; y < 8; ++y) std::memcpy(rp[blk] + y * rs[blk], pp + y * ps, 8);
    }
  }
}

// Motion search of one macroblock in a reference around a start vector (half samples).
int search_mv(const picture_ctx& c, const m4_frame* ref, int mbx, int mby, int px, int py, int* ox, int* oy) {
  // sad_at reads the reference from the context, so a copy with another ref is used and the
  // caller's context stays as it was.
  picture_ctx rc = c;
  rc.ref = ref;
  const int vr = 32 * (1 << (c.e->f_code - 1));
  // There is no limit at the picture edge as in the short-header search: m4_check_params sets the
  // B-VOP count to zero in H.263 mode.
  auto inside = [&](int x, int y) { return x >= -vr + 2 && x <= vr - 2 && y >= -vr + 2 && y <= vr - 2; };
  alignas(16) uint8_t scratch[256];
  const int lambda = std::max(1, c.qp / 2);
  auto cost = [&](int x, int y) -> uint32_t {
    return sad_at(rc, mbx, mby, x, y, scratch) +
           static_cast<uint32_t>(lambda * (mvd_bits(x - px, c.e->f_code) + mvd_bits(y - py, c.e->f_code)));
  };
  int bx = 0, by = 0;
  uint32_t best = cost(0, 0);
  // The predictor is tried after the zero vector. Then follow the same diamond and half-sample
  // steps as for P macroblocks, and the returned cost includes the vector bits.
  if (inside(px & ~1, py & ~1)) {
    const uint32_t v = cost(px & ~1, py & ~1);
    if (v < best) best = v, bx = px & ~1, by = py & ~1;
  }
  for (int iter = 0; iter < 32; ++iter) {
    static const int d[4][2] = {{2, 0}, {-2, 0}, {0, 2}, {0, -2}};
    int nbx = bx, nby = by;
    for (const auto& st : d) {
      const int x = bx + st[0], y = by + st[1];
      if (!inside(x, y)) continue;
      const uint32_t v = cost(x, y);
      if (v < best) best = v, nbx = x, nby = y;
    }
    if (nbx == bx && nby == by) break;
    bx = nbx;
    by = nby;
  }
  if (c.e->params.subpel_depth >= 1) {
    const int cx = bx, cy = by;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if ((!dx && !dy) || !inside(cx + dx, cy + dy)) continue;
        const uint32_t v = cost(cx + dx, cy + dy);
        if (v < best) best = v, bx = cx + dx, by = cy + dy;
      }
  }
  *ox = bx;
  *oy = by;
  return static_cast<int>(best);
}

// Lives for one row: run_row creates it anew, so prediction starts from zero at the left edge, as
// the decoder's does.
struct b_row_state {
  int fx = 0, fy = 0, bx = 0, by = 0;  // forward and backward predictors
};

// B-VOP macroblock: forward, backward or interpolated prediction (direct mode is not used).
void code_b_mb(picture_ctx& c, const m4_frame* past, const m4_frame* future, int mbx, int mby,
               b_row_state& st) {
  m4_engine* e = c.e;
  int fmx, fmy, bmx, bmy;
  const int fcost = search_mv(c, past, mbx, mby, st.fx, st.fy, &fmx, &fmy);
  const int bcost = search_mv(c, future, mbx, mby, st.bx, st.by, &bmx, &bmy);
  alignas(16) uint8_t pf[384], pb[384], pi[384];
  predict_mb(*e->kernels, past, mbx, mby, fmx, fmy, pf);
  predict_mb(*e->kernels, future, mbx, mby, bmx, bmy, pb);
  // The mean is rounded up: 10 and 11 give 11.
  for (int i = 0; i < 384; ++i) pi[i] = static_cast<uint8_t>((pf[i] + pb[i] + 1) >> 1);
  const uint8_t* cur = c.src->y + mby * 16 * c.src->stride + mbx * 16;
  const int lambda = std::max(1, c.qp / 2);
  // Interpolation has to pay for both vectors, so it wins when the better match outweighs the
  // extra bits.
  const int icost = static_cast<int>(e->kernels->sad16(cur, c.src->stride, pi, 16)) +
                    lambda * (mvd_bits(fmx - st.fx, e->f_code) + mvd_bits(fmy - st.fy, e->f_code) +
                              mvd_bits(bmx - st.bx, e->f_code) + mvd_bits(bmy - st.by, e->f_code));
  // mode: 1 interpolate, 2 backward, 3 forward
  int mode = 3;
  const uint8_t* pred = pf;
  // Forward is the default. Backward must beat forward and may tie with interpolation;
  // interpolation must beat both. Costs of 100 forward, 90 backward and 90 interpolated choose
  // backward.
  if (bcost < fcost && bcost <= icost)
    mode = 2, pred = pb;
  else if (icost < fcost && icost < bcost)
    mode = 1, pred = pi;
  mb_blocks mb;
  const uint8_t* sp[6];
  int ss[6];
  block_ptrs(c.src, mbx, mby, sp, ss);
  const int qp = c.qp;
  int cbp = 0;
  for (int blk = 0; blk < 6; ++blk) {
    const uint8_t* pp = blk < 4 ? pred + (blk >> 1) * 128 + (blk & 1) * 8 : pred + 256 + (blk - 4) * 64;
    const int ps = blk < 4 ? 16 : 8;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        mb.coef[blk][8 * y + x] = static_cast<int16_t>(sp[blk][y * ss[blk] + x] - pp[y * ps + x]);
    e->kernels->fdct(mb.coef[blk]);
    if (inter_quant(e, mb.level[blk], mb.coef[blk], qp)) cbp |= 32 >> blk;
  }
  m4_bit_writer* w = c.w;
  w->put(2, cbp ? 0u : 1u);  // modb: "00" type and cbpb follow, "01" type only
  // One more zero precedes the final 1 with each index, so forward, mode 3, is 0001. Index 0 is
  // the direct mode and is not sent.
  static const m4_vlc types[4] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}};
  w->put(types[mode].len, types[mode].code);
  if (cbp) {
    w->put(6, static_cast<uint32_t>(cbp));
    w->put(1, 0);  // dbquant 0
  }
  // A vector is sent, and its predictor moved, only if the mode uses it. The decoder updates its
  // predictors by the same rule, so changing one side here would shift the later vectors of the
  // row.
  if (mode == 1 || mode == 3) {
    put_mvd(w, fmx - st.fx, e->f_code);
    put_mvd(w, fmy - st.fy, e->f_code);
    st.fx = fmx;
    st.fy = fmy;
  }
  if (mode == 1 || mode == 2) {
    put_mvd(w, bmx - st.bx, e->f_code);
    put_mvd(w, bmy - st.by, e->f_code);
    st.bx = bmx;
    st.by = bmy;
  }
  for (int blk = 0; blk < 6; ++blk)
    if (cbp & (32 >> blk)) put_coefficients(w, mb.level[blk], 0, false, false);
  uint8_t* rp[6];
  int rs[6];
  block_ptrs(c.rec, mbx, mby, const_cast<const uint8_t**>(reinterpret_cast<uint8_t**>(rp)), rs);
  for (int blk = 0; blk < 6; ++blk) {
    const uint8_t* pp = blk < 4 ? pred + (blk >> 1) * 128 + (blk & 1) * 8 : pred + 256 + (blk - 4) * 64;
    const int ps = blk < 4 ? 16 : 8;
    if (cbp & (32 >> blk)) {
      e->kernels->idct(mb.coef[blk]);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          rp[blk][y * rs[blk] + x] = clip255(pp[y * ps + x] + mb.coef[blk][8 * y + x]);
    } else {
      for (int y = 0; y < 8; ++y) std::memcpy(rp[blk] + y * rs[blk], pp + y * ps, 8);
    }
  }
  m4_mb_info& info = mb_at(e, mbx, mby);
  info.intra = 0;
  c.coded_mbs++;
}

// A row has its own context copy and writer, so rows running at once share the engine's macroblock
// records, the frames and the progress counters but no bit buffer.
struct row_job {
  picture_ctx ctx;
  int mby = 0;
  m4_bit_writer w;
};

// One macroblock row. A macroblock starts only when the row above has finished the macroblock
// above and to the right (motion vector and DC prediction read them).
void run_row(void* arg) {
  row_job& j = *static_cast<row_job*>(arg);
  m4_engine* e = j.ctx.e;
  const int mby = j.mby;
  // The writer is linked here, inside the job, since the copied context still points at the
  // picture writer. The counters restart because code_picture adds them up.
  j.ctx.w = &j.w;
  j.ctx.intra_mbs = j.ctx.coded_mbs = j.ctx.skipped_mbs = 0;
  j.w.reset();
  const int packet = packet_of_row(e, mby);
  // The first row of a new packet starts with its own header. Row 0 needs none, as the picture
  // header precedes it.
  if (mby > 0 && packet != packet_of_row(e, mby - 1)) {
    if (e->short_header)
      m4_write_gob_header(&j.w, packet, j.ctx.qp);
    else
      m4_write_video_packet_header(&j.w, e, j.ctx.type, mby * e->mb_w, j.ctx.qp);
  }
  b_row_state st;
  for (int mbx = 0; mbx < e->mb_w; ++mbx) {
    if (mby > 0) {
      // The last macroblock has no neighbour above right, so the count is capped: with 11
      // macroblocks, index 10 waits for 11, not 12. The acquire pairs with the release store below
      // and makes the neighbour's record visible.
      const int need = std::min(mbx + 2, e->mb_w);
      while (e->progress[mby - 1].load(std::memory_order_acquire) < need) std::this_thread::yield();
    }
    if (j.ctx.type == 0)
      code_intra_mb(j.ctx, mbx, mby, packet);
    else if (j.ctx.type == 1)
      code_inter_picture_mb(j.ctx, mbx, mby, packet);
    else
      code_b_mb(j.ctx, e->ref[0].get(), e->ref[1].get(), mbx, mby, st);
    // Must come after the macroblock's record and samples are complete, because the row below
    // reads them as soon as it sees this count.
    e->progress[mby].store(mbx + 1, std::memory_order_release);
  }
}

// Codes one picture at one quantiser; returns its bits.
int64_t code_picture(m4_engine* e, m4_queued& q, int type, int qp, picture_ctx* out_ctx) {
  // Starts from scratch at each call, as encode_one may code the same picture several times with
  // different quantisers. Lasting state such as the time base and headers_done is therefore left
  // to encode_one.
  m4_bit_writer* w = &e->writer;
  w->reset();
  // The reference rotation in encode_one can leave recon empty during the first pictures;
  // afterwards the three frames are reused.
  if (!e->recon) e->recon = new_frame(e);
  picture_ctx c{e, q.frame.get(), e->ref[1].get(), e->recon.get(), w, type, qp};
  // Clears the records, so no prediction sees data of the previous picture or of an earlier
  // attempt.
  for (auto& m : e->mbs) m = m4_mb_info{};
  const int64_t sec = q.tick / e->time_resolution;
  if (e->short_header) {
    m4_write_h263_picture_header(w, e, type, q.temporal_ref, qp);
  } else {
    const bool headers_due =
        type == 0 && (!e->headers_done || e->params.vol_header_every_ivop || e->header_refresh);
    if (headers_due) {
      m4_write_vos_header(w, e);
      m4_write_vo_header(w);
      m4_write_video_object(w);
      m4_write_vol_header(w, e);
      if (e->params.gov_headers) m4_write_user_data(w);
    }
    // Whole seconds are counted from a base. A B-VOP counts from the base before its later
    // reference, which was coded first and has already moved time_base_sec. A group header sets
    // the base to its own second, giving a count of zero.
    int64_t base = type == 2 ? e->prev_base_sec : e->time_base_sec;
    if (type == 0 && e->params.gov_headers) {
      m4_write_gov_header(w, e, q.tick);
      base = sec;
    }
    m4_write_vop_header(w, e, type, q.tick, static_cast<int>(std::max<int64_t>(sec - base, 0)), qp, true, 0);
  }
  // Macroblock rows run as jobs of the worker pool in wavefront order, each into its own
  // writer; the rows are then appended in order.
  std::vector<row_job> jobs(static_cast<size_t>(e->mb_h));
  // The counters must be zero before the first job is added. The vector has its final size here
  // because the jobs are passed by address.
  for (int mby = 0; mby < e->mb_h; ++mby) {
    e->progress[mby].store(0, std::memory_order_relaxed);
    row_job& j = jobs[static_cast<size_t>(mby)];
    j.ctx = c;
    j.mby = mby;
    j.w.init(e->row_buffers[static_cast<size_t>(mby)].data(),
             e->row_buffers[static_cast<size_t>(mby)].size() * 4, false);
  }
  if (e->jobs) {
    // Added from the top row down, since a row spins until the row above has advanced; rows below
    // cannot finish without it.
    for (auto& j : jobs) e->jobs->Add(run_row, &j, 0);
    e->jobs->WaitAll();
  } else {
    for (auto& j : jobs) run_row(&j);
  }
  for (int mby = 0; mby < e->mb_h; ++mby) {
    const row_job& j = jobs[static_cast<size_t>(mby)];
    // A video packet header must begin on a byte boundary, so the packet before it is stuffed
    // first.
    if (mby > 0 && packet_of_row(e, mby) != packet_of_row(e, mby - 1) && !e->short_header)
      w->next_start_code();
    // Joins the rows bit by bit, as they rarely end on a word. An overflow in a row is carried
    // into the picture writer, where encode_one looks for it.
    w->append(j.w);
    c.intra_mbs += j.ctx.intra_mbs;
    c.coded_mbs += j.ctx.coded_mbs;
    c.skipped_mbs += j.ctx.skipped_mbs;
  }
  if (e->short_header)
    w->zero_align();
  else
    w->next_start_code();
  if (out_ctx) *out_ctx = c;
  return static_cast<int64_t>(w->position());
}

double plane_sse(const uint8_t* a, int as, const uint8_t* b, int bs, int w, int h) {
  double s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = a[y * as + x] - b[y * bs + x];
      s += d * d;
    }
  return s;
}

// A perfect match would divide by zero, so it is reported as 99.
double psnr(double sse, double n) { return sse > 0 ? 10.0 * std::log10(255.0 * 255.0 * n / sse) : 99.0; }

int64_t now_ms() {
  // A steady clock keeps the elapsed time right when the system time is changed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Decides the type of the next picture, codes it with the rate control's attempt loop and
// hands it to the callback.
bool intra_due(const m4_engine* e, const m4_queued& q) {
  // The distance counts input pictures: with gop_length 30 and the last I-VOP at number 0, picture
  // 30 is due.
  return !e->have_ref || q.type_request == 2 || q.number - e->last_ivop_number >= e->params.gop_length;
}

void encode_one(m4_engine* e, m4_queued& q, bool as_b) {
  int type = as_b ? 2 : intra_due(e, q) ? 0 : 1;
  // A skipped picture repeats the newest reference: only possible without B-VOPs, whose
  // groups code the reference ahead of the pictures before it.
  const bool skip_request = q.type_request == 1 && e->have_ref && type == 1 && e->b_count == 0;
  int lower = 0, upper = 0;
  int qp = 0, bits = 0, prev_qp = -1, prev_bits = 0;
  int forced = 0;
  picture_ctx ctx{};
  bool skipped = skip_request;
  // Complexity for the bits model: activity sums (intra) and differences to the reference.
  int64_t intra_cx = 0, inter_cx = 0;
  int last_activity = 0;
  for (int mby = 0; mby < e->mb_h; ++mby)
    for (int mbx = 0; mbx < e->mb_w; ++mbx) {
      const uint8_t* src = q.frame->y + mby * 16 * q.frame->stride + mbx * 16;
      last_activity = static_cast<int>(e->kernels->activity16(src, q.frame->stride));
      intra_cx += last_activity;
      // The first picture has no reference and leaves inter_cx at zero; it is coded as intra, so
      // that zero is not used.
      if (e->ref[1]) {
        const m4_frame* r = e->ref[1].get();
        inter_cx +=
            e->kernels->sad16(src, q.frame->stride, r->y + mby * 16 * r->stride + mbx * 16, r->stride);
      }
    }
  // The lower of the two sums is used, as a picture that the reference predicts badly costs about
  // what its own activity suggests.
  const int64_t cx = type == 0 ? intra_cx : std::min(intra_cx, inter_cx);
  const int complexity = static_cast<int>(std::min<int64_t>(cx, INT32_MAX - 1));
  const int intra_complexity = static_cast<int>(std::min<int64_t>(intra_cx, INT32_MAX - 1));
  // Codes the picture, asks the rate control whether the size fits and tries again with the
  // previous quantiser and size as feedback, up to nine times.
  for (int attempt = 0; attempt < 9 && !skipped; ++attempt) {
    int r = e->rc->choose_qp(type, e->stats.pictures_coded, complexity, intra_complexity, prev_qp, prev_bits,
                             &last_activity, &lower, &upper);
    // A return of 200 asks for the picture to be dropped. This is possible for a P picture without
    // B-VOPs; elsewhere the coarsest quantiser is used.
    if (r == 200 && type == 1 && e->b_count == 0) {
      skipped = true;
      break;
    }
    if (r == 200) r = 31;
    // A return of 100 forces the finest quantiser, 2. The short header otherwise stays at 3 or
    // above, which the line after the clamp overrides for this case.
    if (r == 100) {
      r = 2;
      forced = 1;
    }
    qp = std::clamp(r, e->short_header ? 3 : 2, 31);
    if (e->short_header && forced) qp = 2;
    bits = static_cast<int>(code_picture(e, q, type, qp, &ctx));
    if (e->writer.overflow) {
      // The true size is unknown after an overflow, so a size just above the upper limit is
      // reported to the next choice.
      prev_qp = qp;
      prev_bits = upper + 1;
      continue;
    }
    const int s = e->rc->stuffing_bits(bits);
    if (s >= 0) break;
    // No coarser quantiser exists above 31, so the result is accepted as it is.
    if (attempt == 8 || qp >= 31) break;
    e->rc->retry_feedback(type, bits, qp);
    prev_qp = qp;
    prev_bits = bits;
  }
  m4_rc_picture_stats ps{};
  size_t bytes;
  if (skipped) {
    // A picture not coded: the reference is repeated.
    m4_bit_writer* w = &e->writer;
    // Discards what earlier attempts wrote. The short header has no flag for an empty picture, so
    // each macroblock gets its not-coded bit; the VOP header says it with one flag.
    w->reset();
    if (e->short_header) {
      m4_write_h263_picture_header(w, e, 1, q.temporal_ref, 31);
      for (int i = 0; i < e->mb_w * e->mb_h; ++i) w->put(1, 1);
      w->zero_align();
    } else {
      const int64_t sec = q.tick / e->time_resolution;
      m4_write_vop_header(w, e, 1, q.tick, static_cast<int>(std::max<int64_t>(sec - e->time_base_sec, 0)), 31,
                          false, 0);
      e->time_base_sec = sec;
      w->next_start_code();
    }
    bits = static_cast<int>(w->position());
    bytes = w->flush();
    type = 1;
    // Decoders show the reference again, so it is also the reconstruction reported for this
    // picture.
    e->last_recon = e->ref[1].get();
    ps = {1, 31, bits, bits, bits, 0, 0, 0, e->mb_w * e->mb_h};
  } else if (type == 2) {
    // A B-VOP is not a reference: the frames are not rotated, the time base stays, and recon is
    // overwritten by the next coded picture.
    bytes = e->writer.flush();
    e->last_recon = e->recon.get();
    ps = {type, qp, bits, 0, bits, forced, ctx.intra_mbs, ctx.coded_mbs, ctx.skipped_mbs};
  } else {
    if (!e->short_header && e->params.user_data_after_vop && e->b_count == 0) {
      m4_write_user_data(&e->writer);
      bits = static_cast<int>(e->writer.position());
    }
    bytes = e->writer.flush();
    if (!e->short_header) {
      e->headers_done = true;
      e->header_refresh = false;
      // The old base must be saved before the next line replaces it. If the previous reference was
      // in second 2 and this one is in second 3, the B-VOPs between them count from 2.
      e->prev_base_sec = type == 0 && e->params.gov_headers ? q.tick / e->time_resolution : e->time_base_sec;
      e->time_base_sec = q.tick / e->time_resolution;
    }
    // The reconstruction becomes the newest reference.
    pad_reference(e, e->recon.get());
    // Rotates the frames: references A, B and reconstruction C become references B, C with A free
    // for the next picture. The B-VOPs that follow then find the earlier reference in ref[0] and
    // the later one in ref[1].
    std::swap(e->ref[0], e->ref[1]);
    std::swap(e->ref[1], e->recon);
    e->last_recon = e->ref[1].get();
    e->have_ref = true;
    if (type == 0) e->last_ivop_number = q.number;
    ps = {type, qp, bits, 0, bits, forced, ctx.intra_mbs, ctx.coded_mbs, ctx.skipped_mbs};
  }
  // Called once per picture with the final size, however many attempts were made.
  e->rc->picture_done(ps);

  // Statistics.
  auto& s = e->stats;
  s.pictures_coded++;
  s.total_bits += bits;
  s.since_intra = type == 0 ? 0 : s.since_intra + 1;
  s.coded_count++;
  s.last_clock = now_ms();
  s.elapsed_ms = static_cast<int32_t>(s.last_clock - s.start_clock);
  // 1000000 bits over 100 pictures at 25 per second give 250 kbit/s.
  s.average_kbps = s.total_bits * e->params.frame_rate / s.coded_count / 1000.0;
  s.speed = s.elapsed_ms > 0 ? s.pictures_coded * 1000.0 / s.elapsed_ms : 0;
  s.min_qp = s.max_qp = s.average_qp = skipped ? 31 : qp;
  if (e->params.calculate_psnr && e->ref[1]) {
    const m4_frame* r = e->ref[1].get();
    const m4_frame* src = q.frame.get();
    // Measured on the real size, so the padding to whole macroblocks does not count.
    const int w = e->real_w, h = e->real_h;
    const double sy = plane_sse(src->y, src->stride, r->y, r->stride, w, h);
    const double su = plane_sse(src->u, src->cstride, r->u, r->cstride, w / 2, h / 2);
    const double sv = plane_sse(src->v, src->cstride, r->v, r->cstride, w / 2, h / 2);
    const double n = static_cast<double>(w) * h;
    s.psnr_y = psnr(sy, n);
    s.psnr_cb = psnr(su, n / 4);
    s.psnr_cr = psnr(sv, n / 4);
    s.psnr_weighted = (8 * s.psnr_y + s.psnr_cb + s.psnr_cr) / 10;
    s.sse_y += sy;
    s.sse_cb += su;
    s.sse_cr += sv;
    s.sse_all += sy + su + sv;
    // The overall figures come from the summed errors rather than from a mean of the single PSNR
    // values. 1.5 n is luma plus two quarter planes.
    s.overall_y = psnr(s.sse_y, n * s.pictures_coded);
    s.overall_cb = psnr(s.sse_cb, n / 4 * s.pictures_coded);
    s.overall_cr = psnr(s.sse_cr, n / 4 * s.pictures_coded);
    s.overall_all = psnr(s.sse_all, n * 1.5 * s.pictures_coded);
  }

  m4_coded_picture cp{reinterpret_cast<const uint8_t*>(e->out_buffer.data()), static_cast<int32_t>(bytes),
                      type, q.times_length ? &q.times : nullptr, q.times_length};
  // The output buffer is reused by the next picture and the queue entry is removed soon after, so
  // the receiver must take what it needs during the call.
  if (e->callback) e->callback->OnAccessUnit(cp);
}

// Codes what the queue allows: without B-VOPs every picture at once; with them a reference
// followed by the B-VOPs that precede it in display order. A group never straddles an I-VOP,
// so no B-VOP refers across a group-of-VOP header.
void drain(m4_engine* e, bool flushing) {
  while (!e->queue.empty()) {
    // An I-VOP at the front is coded by itself before any grouping, so the loop further down can
    // start at index 1.
    if (e->b_count == 0 || !e->have_ref || intra_due(e, e->queue.front())) {
      encode_one(e, e->queue.front(), false);
      e->queue.pop_front();
      continue;
    }
    // With two B-VOPs the group is three pictures: index 2 is coded first as the reference, then 0
    // and 1.
    int k = e->b_count;  // index of the next reference
    if (static_cast<int>(e->queue.size()) <= k) {
      // Waits for more input, since the next reference has not arrived. When flushing, the last
      // queued picture becomes the reference instead.
      if (!flushing) return;
      k = static_cast<int>(e->queue.size()) - 1;
    }
    for (int i = 1; i <= k; ++i)
      if (intra_due(e, e->queue[static_cast<size_t>(i)])) {
        // The group ends before the I-VOP: if index 2 is due, index 1 becomes the reference and
        // index 0 the B-VOP.
        k = i - 1;
        break;
      }
    // The order matters: coding the reference moves it into ref[1], from which the B-VOPs then
    // predict. The entries are removed at the end, so the indices stay valid until then.
    encode_one(e, e->queue[static_cast<size_t>(k)], false);
    for (int i = 0; i < k; ++i) encode_one(e, e->queue[static_cast<size_t>(i)], true);
    for (int i = 0; i <= k; ++i) e->queue.pop_front();
  }
}

}  // namespace

// Converts the input into a frame of its own, so the caller's buffer is free on return even when
// the picture waits for its group. A refused picture returns -3 before any counter moves, and
// success does not mean that output was delivered.
int m4_encode_frame(m4_engine* e, const m4_input_frame* in) {
  if (!e || !e->started || !in) return -3;
  m4_queued q;
  q.frame = new_frame(e);
  if (!intake(e, in, q.frame.get())) return -3;
  q.number = e->input_count;
  q.type_request = in->type_request;
  if (in->times && in->times_length > 0) {
    q.times = *in->times;
    q.times_length = 24;
  }
  // The picture's own rate wins over the configured one. At resolution 30000 and 29.97 the step is
  // 1001 ticks; a minimum of 1 keeps two pictures from sharing a time. The first picture adds no
  // step.
  const double fr = in->frame_rate > 0 ? in->frame_rate : e->params.frame_rate;
  const int64_t d = std::max<int64_t>(1, static_cast<int64_t>(e->time_resolution / fr + 0.5));
  if (e->input_count > 0) e->tick_acc += d;
  q.tick = e->tick_acc;
  if (e->short_header) {
    if (e->input_count > 0) {
      // Begins one above the last value, so the reference grows by at least one per picture.
      int t = e->temporal_ref + 1;
      const int64_t E = static_cast<int64_t>(e->input_count / e->params.frame_rate * 29.97002997 + 0.5);
      while (static_cast<int64_t>(t) * 1001 / 30000 < E * 1001 / 30000) ++t;
      e->temporal_ref = t;
    }
    q.temporal_ref = e->temporal_ref;
  }
  e->input_count++;
  e->stats.frames_received++;
  e->queue.push_back(std::move(q));
  drain(e, false);
  return 0;
}

// Codes the pictures still waiting for a group; needed at the end of the input when B-VOPs are
// used. An engine that has not started has nothing queued, so 0 is returned.
int m4_encode_flush(m4_engine* e) {
  if (!e || !e->started) return 0;
  drain(e, true);
  return 0;
}

// Works on a checked copy, so a refusal leaves the running parameters untouched.
int m4_engine_update(m4_engine* e, const m4_engine_params* p) {
  m4_engine_params np = *p;
  if (m4_check_params(&np, e->cb) != 0) return -3;
  // The picture size and the stream mode cannot change while running.
  if (np.width != e->params.width || np.height != e->params.height || np.h263_mode != e->params.h263_mode)
    return -3;
  // This is a reference to the live record, so comparisons and copies from it must come before
  // e->params is overwritten.
  const m4_engine_params& o = e->params;
  const bool rc_changed =
      np.rc_mode != o.rc_mode || np.target_bitrate != o.target_bitrate || np.max_bitrate != o.max_bitrate ||
      np.vbv_buffer_size != o.vbv_buffer_size || np.qp_intra != o.qp_intra || np.qp_inter != o.qp_inter ||
      np.qp_bidir != o.qp_bidir || np.min_quant != o.min_quant || np.max_quant != o.max_quant ||
      np.quality_index != o.quality_index || np.frame_rate != o.frame_rate || np.gop_length != o.gop_length;
  // B-VOP grouping and the layer's coding tools are fixed for the run: a change would need new
  // stream headers that decoders do not expect mid-stream.
  np.b_vop_count = o.b_vop_count;
  np.quant_type = o.quant_type;
  e->params = np;
  m4_derive_coding_params(e, &e->params);
  // The rate control is rebuilt from the new values, and the next I-VOP repeats the stream headers
  // even if they are not sent with every one.
  if (rc_changed && e->started) {
    m4_make_rate_control(e);
    e->header_refresh = true;
  }
  return 0;
}

// Writes the planes without gaps in the order Y, U, V, at the real size and without borders:
// 176x144 needs 38016 bytes in out. Before the first coded picture out is left unchanged.
void m4_copy_last_recon(const m4_engine* e, uint8_t* out) {
  const m4_frame* f = e->last_recon;
  if (!f) return;
  const int w = e->real_w, h = e->real_h;
  for (int y = 0; y < h; ++y) std::memcpy(out + y * w, f->y + y * f->stride, w);
  out += w * h;
  for (int y = 0; y < h / 2; ++y) std::memcpy(out + y * (w / 2), f->u + y * f->cstride, w / 2);
  out += (w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y) std::memcpy(out + y * (w / 2), f->v + y * f->cstride, w / 2);
}
