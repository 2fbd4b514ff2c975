// The portable intra prediction kernels against a real decoder: small intra pictures of
// I_PCM macroblocks and predicted macroblocks (16x16 with at most one DC level, 4x4, 8x8,
// every chroma mode) are written as an H.264 stream, decoded by libavcodec, and every
// sample must equal what our prediction kernels and DC transform stages make of the same
// neighbours.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

#include "avc_kernels/kernels.h"
#include "h264_writer.h"
#include "avc_mb/transform.h"

namespace {

using namespace avc;
using avc::test::bits;
using avc::test::nal;

// ---------------------------------------------------------------------------------
// The picture and its macroblocks.
enum class mb_kind { pcm, i16, i4, i8 };

// The state shared by the stream writer and the comparison: the expected samples, and what later
// blocks need to know of earlier ones. The test initialises it with a positional brace list, so
// adding or moving a member means changing that list too.
struct picture {
  int mbw, mbh, depth, qp;
  int chroma_format = 1;                                  // 1 4:2:0, 2 4:2:2
  int ch() const { return chroma_format == 2 ? 16 : 8; }  // chroma rows per macroblock
  int maxv() const { return (1 << depth) - 1; }
  std::vector<uint16_t> y, cb, cr;  // expected reconstruction
  std::vector<mb_kind> kind;
  // Macroblocks of other kinds leave their entries at -1, which predicted_mode() reads as mode 2.
  std::vector<int> modes4;  // Intra4x4/8x8 mode per 4x4 block of the picture, -1 = not NxN
  // Set block by block inside a macroblock, whereas mb_done is set once the whole macroblock is
  // finished. Luma prediction needs the finer map; chroma and the Intra16x16 nC use the other.
  std::vector<bool> done4;  // luma 4x4 blocks decoded so far
  std::vector<bool> mb_done;
  std::vector<int> coeffs4;  // TotalCoeff of each luma 4x4 block (16 for I_PCM), for nC
  int W() const { return 16 * mbw; }
  int H() const { return 16 * mbh; }
};

// Neighbour arrays with room before index -1 and after the extents.
template <class P>
struct nbr {
  // top and left point into this object's own arrays, so a copied nbr would still refer to the
  // source's samples. Index -1 of both holds the corner sample.
  P tb[48] = {}, lb[48] = {};
  P* top = tb + 8;
  P* left = lb + 8;
};

// Luma sample availability: inside the picture and already decoded.
bool luma_avail(const picture& p, int x, int y) {
  if (x < 0 || y < 0 || x >= p.W() || y >= p.H()) return false;
  return p.done4[(y / 4) * (p.W() / 4) + x / 4];
}
// The macroblock being coded does not count as available: build() sets its mb_done after its coder
// method returns.
bool mb_avail(const picture& p, int mx, int my) {
  return mx >= 0 && my >= 0 && mx < p.mbw && my < p.mbh && p.mb_done[size_t(my * p.mbw + mx)];
}

// pred is packed, w samples per row, while the plane uses stride. All coordinates are in samples
// of that plane.
template <class P>
void store_block(picture& p, std::vector<uint16_t>& plane, int stride, int x0, int y0, int w, int h,
                 const P* pred) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) plane[size_t((y0 + y) * stride + x0 + x)] = pred[y * w + x];
  (void)p;
}

// Calls the portable kernels of either sample size through one interface.
struct kernels_of {
  bool hbd;
  const kernel_catalogue& k = kernel_tables();
  template <class P>
  void i16(int mode, P* out, const P* t, const P* l, int maxv) const {
    // The sample type selects the table at compile time, and index 0 is the portable level. Only
    // the 16-bit kernels take the largest sample value.
    if constexpr (sizeof(P) == 1)
      k.intra16x16[0]->mode[mode](out, t, l);
    else
      k.intra16x16_hbd[0]->mode[mode](out, t, l, uint16_t(maxv));
  }
  template <class P>
  void i4(int mode, P* out, const P* t, const P* l, int maxv) const {
    if constexpr (sizeof(P) == 1)
      k.intra4x4[0]->mode[mode](out, t, l);
    else
      k.intra4x4_hbd[0]->mode[mode](out, t, l, uint16_t(maxv));
  }
  template <class P>
  void i8(int mode, P* out, const P* t, const P* l, int maxv) const {
    if constexpr (sizeof(P) == 1)
      k.intra8x8[0]->mode[mode](out, t, l);
    else
      k.intra8x8_hbd[0]->mode[mode](out, t, l, uint16_t(maxv));
  }
  template <class P>
  void filter(P* t, P* l, int c, int tm, int lm) const {
    if constexpr (sizeof(P) == 1)
      k.intra8x8_filter[0]->filter(t, l, c, tm, lm);
    else
      k.intra8x8_filter_hbd[0]->filter(t, l, c, tm, lm);
  }
  template <class P>
  void chroma(int format, int mode, P* out, const P* dc, const P* t, const P* l, int maxv) const {
    // dc + second is where the second group of DC values starts: the lower row of two blocks in
    // 4:2:0, the right column of four in 4:2:2. DC prediction takes values worked out by the
    // caller because they depend on which neighbours exist.
    const int second = format == 2 ? 4 : 2;
    if constexpr (sizeof(P) == 1) {
      const chroma_pred_kernels_t* c = format == 2 ? k.chroma422[0] : k.chroma420[0];
      if (mode == 0)
        c->dc(out, dc, dc + second);
      else
        c->mode[mode](out, t, l);
    } else {
      const chroma_pred_kernels_hbd_t* c = format == 2 ? k.chroma422_hbd[0] : k.chroma420_hbd[0];
      if (mode == 0)
        c->dc(out, dc, dc + second, uint16_t(maxv));
      else
        c->mode[mode](out, t, l, uint16_t(maxv));
    }
  }
};

// Each macroblock method writes the syntax and at the same time builds the expected samples in p.
// They must run in decoding order, since prediction, mode coding and nC read what earlier calls
// left in p. P is uint8_t for 8-bit pictures and uint16_t for deeper ones.
template <class P>
struct coder {
  picture& p;
  std::mt19937& rng;
  bits& bs;
  kernels_of kr{sizeof(P) == 2};

  int pick(const std::vector<int>& allowed) { return allowed[rng() % allowed.size()]; }

  // Luma neighbours of a block at (x0, y0) of size n, with above-right of width ar.
  void gather(int x0, int y0, int n, int ar, nbr<P>& a, bool& top_ok, bool& left_ok, bool& corner_ok,
              bool& ar_ok) {
    // One sample per side is enough, because the samples along a side of the block become
    // available together.
    top_ok = luma_avail(p, x0, y0 - 1);
    left_ok = luma_avail(p, x0 - 1, y0);
    corner_ok = luma_avail(p, x0 - 1, y0 - 1);
    // Depends on decoding order, not just on position. The fourth 4x4 block of a macroblock, at
    // (4,4), asks for (8,3), which lies in the fifth block and is not decoded yet, so its
    // above-right samples are replaced.
    ar_ok = ar > 0 && luma_avail(p, x0 + n, y0 - 1);
    const int S = p.W();
    for (int i = 0; i < n; ++i) {
      a.top[i] = top_ok ? P(p.y[size_t((y0 - 1) * S + x0 + i)]) : P(0);
      a.left[i] = left_ok ? P(p.y[size_t((y0 + i) * S + x0 - 1)]) : P(0);
    }
    // Missing above-right samples repeat the last sample above the block, as H.264 prescribes.
    // This has to follow the loop that fills top[n - 1].
    for (int i = 0; i < ar; ++i)
      a.top[n + i] = ar_ok ? P(p.y[size_t((y0 - 1) * S + x0 + n + i)]) : a.top[n - 1];
    a.top[-1] = a.left[-1] = corner_ok ? P(p.y[size_t((y0 - 1) * S + x0 - 1)]) : P(0);
  }

  void fill(P* out, int count) { std::fill(out, out + count, P((p.maxv() + 1) / 2)); }

  // Call it after the block has been predicted and stored; from then on gather() and the nC rules
  // treat these samples as usable neighbours.
  void mark_luma(int x0, int y0, int n) {
    for (int y = y0 / 4; y < (y0 + n) / 4; ++y)
      for (int x = x0 / 4; x < (x0 + n) / 4; ++x) p.done4[size_t(y * (p.W() / 4) + x)] = true;
  }

  // Predicted mode of an Intra4x4/8x8 block from its neighbours' modes.
  int predicted_mode(int bx4, int by4) {
    // A missing neighbour and one without an NxN mode both yield 2, but only the first forces the
    // result. With mode 0 above, an unavailable left block gives 2, while an I_PCM block on the
    // left gives min(2, 0) = 0.
    auto mode_at = [&](int x4, int y4, bool& unavailable) {
      if (x4 < 0 || y4 < 0 || x4 >= p.W() / 4 || !p.done4[size_t(y4 * (p.W() / 4) + x4)]) {
        unavailable = true;
        return 2;
      }
      // One 4x4 position is enough for 8x8 blocks as well, because build() does not mix 4x4 and
      // 8x8 macroblocks in one picture.
      const int m = p.modes4[size_t(y4 * (p.W() / 4) + x4)];
      return m < 0 ? 2 : m;
    };
    bool ua = false, ub = false;
    const int a = mode_at(bx4 - 1, by4, ua), b = mode_at(bx4, by4 - 1, ub);
    if (ua || ub) return 2;
    return std::min(a, b);
  }

  // One bit says that the prediction holds; otherwise three bits carry the mode with the predicted
  // value left out, so that nine modes fit. With pred 2, mode 1 is sent as 1 and mode 5 as 4.
  void put_mode(int mode, int pred) {
    if (mode == pred) {
      bs.put(1, 1);
    } else {
      bs.put(1, 0);
      bs.put(3, uint32_t(mode < pred ? mode : mode - 1));
    }
  }

  // Writes raw samples and stores the same values as the expected picture. The samples start at a
  // byte boundary after mb_type 25, and go luma first, then Cb, then Cr. The style is drawn once
  // for the whole macroblock.
  void pcm_mb(int mx, int my) {
    bs.ue(25);
    bs.align_zero();
    std::uniform_int_distribution<int> u(0, p.maxv());
    const int style = int(rng() % 3);  // noise, extremes, smooth ramp
    auto sample = [&](int i) {
      if (style == 0) return u(rng);
      if (style == 1) return (rng() & 1) ? p.maxv() : 0;
      return std::clamp((i * 7 + int(rng() % 5)) % (p.maxv() + 1), 0, p.maxv());
    };
    for (int i = 0; i < 256; ++i) {
      const int v = sample(i);
      bs.put(p.depth, uint32_t(v));
      p.y[size_t((16 * my + i / 16) * p.W() + 16 * mx + i % 16)] = uint16_t(v);
    }
    // H.264 counts an I_PCM block as having 16 coefficients, which pushes the nC of its neighbours
    // into the higher code tables.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) p.coeffs4[size_t((4 * my + y) * (p.W() / 4) + 4 * mx + x)] = 16;
    for (auto* plane : {&p.cb, &p.cr})
      for (int i = 0; i < 8 * p.ch(); ++i) {
        const int v = sample(i);
        bs.put(p.depth, uint32_t(v));
        (*plane)[size_t((p.ch() * my + i / 8) * (p.W() / 2) + 8 * mx + i % 8)] = uint16_t(v);
      }
    mark_luma(16 * mx, 16 * my, 16);
  }

  // Chroma prediction of one macroblock; returns the mode written.
  // Chroma QP' of the slice QP (H.264 Table 8-15, chroma_qp_index_offset 0).
  int chroma_qp() const {
    // Below 30 the chroma QP equals the luma QP; from 30 on the table applies. Each extra bit of
    // depth adds 6. For example QP 40 at 10 bits gives table[10] = 36, then 36 + 12 = 48.
    static const int table[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                  36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    const int qpi = p.qp;
    return (qpi < 30 ? qpi : table[qpi - 30]) + 6 * (p.depth - 8);
  }

  // Adds the reconstruction of chroma DC level f(0,0) = level (the other three 0) to an
  // 8x8 chroma prediction, through our chroma DC stage from DC coefficients that
  // quantise to exactly that level.
  void add_chroma_dc(P* pred, int level) {
    // Handles one packed 8x8 plane, so it serves 4:2:0 alone; the callers keep the levels at 0 for
    // 4:2:2. The tables hold the flat values for qpc % 6, with the weight 16 included in the
    // dequantiser.
    static const int m0[6] = {13107, 11916, 10082, 9362, 8192, 7282}, v0[6] = {10, 11, 13, 14, 16, 18};
    const int qpc = chroma_qp();
    alignas(16) uint16_t mult[64];
    alignas(16) int16_t deq[64];
    alignas(16) int32_t rnd[64] = {};
    std::fill(mult, mult + 64, uint16_t(m0[qpc % 6]));
    std::fill(deq, deq + 64, int16_t(16 * v0[qpc % 6]));
    quant4x4_params q{};
    q.qp_div6 = qpc / 6;
    q.mult[0] = mult, q.dequant[0] = deq, q.rounding[0] = rnd;
    const int mag = level < 0 ? -level : level;
    const int sign = level < 0 ? -1 : 1;
    // Four equal DC coefficients sum to 4 * k0 at f(0,0) and cancel elsewhere. k0 is the
    // rounded-up quotient that just reaches the level with zero rounding. For level 1 at qpc 0 it
    // is (65536 + 52427) / 52428 = 2, and 4 * 2 * 13107 >> 16 = 1.
    const int k0 = int((int64_t(mag) * (1 << (q.qp_div6 + 16)) + 4 * m0[qpc % 6] - 1) / (4 * m0[qpc % 6]));
    std::vector<int16_t> c16(64, 0);
    std::vector<int32_t> c32(64, 0);
    int16_t lv[4];
    for (int k = 0; k < 4; ++k) c16[size_t(16 * k)] = int16_t(sign * k0), c32[size_t(16 * k)] = sign * k0;
    alignas(16) P rec[64];
    if constexpr (sizeof(P) == 1) {
      // The stage takes pointers to the four blocks' DC coefficients, writes the levels to lv and
      // leaves the dequantised values in place, where the inverse transform picks them up.
      int16_t* dc[4] = {&c16[0], &c16[16], &c16[32], &c16[48]};
      chroma_dc2x2_8bit(dc, lv, &q);
      inv4x4(4, c16.data());
      for (int k = 0; k < 4; ++k)
        recon4x4_8bit(pred + 32 * (k / 2) + 4 * (k % 2), 8, c16.data() + 16 * k,
                      rec + 32 * (k / 2) + 4 * (k % 2), 8, 1, 1);
    } else {
      int32_t* dc[4] = {&c32[0], &c32[16], &c32[32], &c32[48]};
      chroma_dc2x2_16bit(dc, lv, &q);
      inv4x4_wide(4, c32.data());
      for (int k = 0; k < 4; ++k)
        recon4x4_16bit(pred + 32 * (k / 2) + 4 * (k % 2), 8, c32.data() + 16 * k,
                       rec + 32 * (k / 2) + 4 * (k % 2), 8, 1, 1, p.maxv());
    }
    // If the coefficients did not quantise to the level written in the stream, a mismatch would
    // come from this set-up and not from the prediction kernels. The check keeps the two apart.
    EXPECT_TRUE(lv[0] == level && lv[1] == 0 && lv[2] == 0 && lv[3] == 0) << "test set-up: chroma DC levels";
    std::copy(rec, rec + 64, pred);
  }

  // The level of a block whose only coefficient it is (suffixLength 0, |level| <= 7).
  void write_level(int v) {
    if (v == 1 || v == -1) {
      bs.put(1, v < 0 ? 1 : 0);  // trailing_ones_sign_flag
      return;
    }
    // Not a trailing one, so the decoder adds 2 to the level code.
    const int code = (v > 0 ? 2 * v - 2 : -2 * v - 1) - 2;
    // A prefix of code zero bits and then a one. Level 2 gives code 0, -2 gives 1, 5 gives 6 and
    // -5 gives 7; no suffix bits follow at these sizes.
    bs.put(code, 0);  // level_prefix in unary
    bs.put(1, 1);
  }

  // Chroma DC residual blocks of Cb and Cr (nC -1): nothing, or one level at f(0,0).
  void write_chroma_dc(const int levels[2]) {
    // Cb's block precedes Cr's, and a zero level still costs a token. The level sits at the first
    // scan position, so total_zeros is 0.
    for (int i = 0; i < 2; ++i) {
      const int v = levels[i];
      if (!v) {
        bs.put(2, 1);  // coeff_token (0, 0)
        continue;
      }
      if (v == 1 || v == -1)
        bs.put(1, 1);  // coeff_token (1, 1)
      else
        bs.put(6, 7);  // coeff_token (1, 0)
      write_level(v);
      bs.put(1, 1);  // total_zeros 0
    }
  }

  // Predicts and stores both chroma planes and returns the mode, without touching the stream: the
  // caller writes it at the right place in the syntax. levels holds the Cb and Cr DC levels, 0 for
  // none.
  int chroma_mb(int mx, int my, const int levels[2]) {
    const bool top_ok = my > 0 && mb_avail(p, mx, my - 1);
    const bool left_ok = mx > 0 && mb_avail(p, mx - 1, my);
    const bool corner_ok = mx > 0 && my > 0 && mb_avail(p, mx - 1, my - 1);
    // DC is possible without neighbours. Horizontal (1) needs the left side, vertical (2) the top,
    // plane (3) both and the corner. Choosing a mode without its neighbours would make the stream
    // invalid. One mode serves both planes.
    std::vector<int> allowed = {0};
    if (left_ok) allowed.push_back(1);
    if (top_ok) allowed.push_back(2);
    if (top_ok && left_ok && corner_ok) allowed.push_back(3);
    const int mode = pick(allowed);
    const int CS = p.W() / 2, CH = p.ch();
    for (auto* plane : {&p.cb, &p.cr}) {
      nbr<P> a;
      for (int i = 0; i < 8; ++i)
        a.top[i] = top_ok ? P((*plane)[size_t((CH * my - 1) * CS + 8 * mx + i)]) : P(0);
      for (int i = 0; i < CH; ++i)
        a.left[i] = left_ok ? P((*plane)[size_t((CH * my + i) * CS + 8 * mx - 1)]) : P(0);
      a.top[-1] = a.left[-1] = corner_ok ? P((*plane)[size_t((CH * my - 1) * CS + 8 * mx - 1)]) : P(0);
      // DC per 4x4 chroma block (H.264 8.3.4.1 to 8.3.4.3), in the kernels' array order:
      // 4:2:0 raster; 4:2:2 the left block column top to bottom, then the right one.
      P dc[8];
      for (int b = 0; b < 2 * (CH / 4); ++b) {
        // For 4:2:2, b = 5 gives bx = 1, by = 1, the second block down in the right column. For
        // 4:2:0, b = 2 gives bx = 0, by = 1.
        const int bx = CH == 8 ? b % 2 : b / 4, by = CH == 8 ? b / 2 : b % 4;
        const int xo = 4 * bx, yo = 4 * by;
        int st = 0, sl = 0;
        for (int i = 0; i < 4; ++i) st += a.top[xo + i], sl += a.left[yo + i];
        int v = (p.maxv() + 1) / 2;
        // The top-left block and the right-hand blocks below the first row average both sides,
        // eight samples with a shift of 3. The others prefer the side they touch and fall back to
        // the other, four samples with a shift of 2. With no neighbours the mid value remains.
        const bool both_first = (xo == 0 && yo == 0) || (xo > 0 && yo > 0);
        if (both_first) {
          if (top_ok && left_ok)
            v = (st + sl + 4) >> 3;
          else if (left_ok)
            v = (sl + 2) >> 2;
          else if (top_ok)
            v = (st + 2) >> 2;
        } else if (xo > 0) {  // top row, right block: top first
          if (top_ok)
            v = (st + 2) >> 2;
          else if (left_ok)
            v = (sl + 2) >> 2;
        } else {  // left column, lower blocks: left first
          if (left_ok)
            v = (sl + 2) >> 2;
          else if (top_ok)
            v = (st + 2) >> 2;
        }
        dc[b] = P(v);
      }
      alignas(16) P out[128];
      kr.chroma(p.chroma_format, mode, out, dc, a.top, a.left, p.maxv());
      const int level = levels[plane == &p.cb ? 0 : 1];
      // Added before storing, because later macroblocks predict from the reconstructed samples and
      // not from the bare prediction.
      if (level) add_chroma_dc(out, level);
      store_block(p, *plane, CS, 8 * mx, CH * my, 8, CH, out);
    }
    return mode;
  }

  // Counts 16 for an I_PCM neighbour and 0 for the rest, although an NxN block may hold one
  // coefficient. That cannot change the code table: 16 and 1 average to 9 instead of 8, both in
  // the table for 8 and up, and two ones average to 1, still below 2.
  int nc_of(int mx, int my) {
    auto n = [&](int x, int y, bool& ok) {
      ok = mb_avail(p, x, y);
      return ok && p.kind[size_t(y * p.mbw + x)] == mb_kind::pcm ? 16 : 0;
    };
    bool oa, ob;
    const int na = n(mx - 1, my, oa), nb = n(mx, my - 1, ob);
    if (oa && ob) return (na + nb + 1) >> 1;
    if (oa) return na;
    if (ob) return nb;
    return 0;
  }

  // Predicts and stores the macroblock while writing its syntax in the order mb_type, chroma mode,
  // mb_qp_delta, luma DC, chroma DC. The luma level goes into the samples before chroma_mb() runs,
  // but its bits are written afterwards.
  void i16_mb(int mx, int my) {
    nbr<P> a;
    bool t, l, c, ar;
    gather(16 * mx, 16 * my, 16, 0, a, t, l, c, ar);
    std::vector<int> allowed = {2};
    if (t) allowed.push_back(0);
    if (l) allowed.push_back(1);
    if (t && l && c) allowed.push_back(3);
    const int mode = pick(allowed);
    alignas(16) P out[256];
    // The DC kernel averages both sides. Passing the one available side twice gives the one-sided
    // mean: (2 * S + 16) >> 5 equals (S + 8) >> 4, so a sum of 100 gives 6 either way. With
    // neither side there is nothing to average, and the block gets the mid value.
    if (mode == 2 && !t && !l)
      fill(out, 256);
    else if (mode == 2 && !t)
      kr.i16(2, out, a.left, a.left, p.maxv());
    else if (mode == 2 && !l)
      kr.i16(2, out, a.top, a.top, p.maxv());
    else
      kr.i16(mode, out, a.top, a.left, p.maxv());
    const int nc = nc_of(mx, my);
    // Half of these macroblocks carry one Intra16x16 DC level (|level| <= 5) at a random scan
    // position: the decoder then adds the dequantised, inverse-transformed DC, which our
    // transform stages must reproduce.
    const bool coded = rng() & 1;
    const int pos = int(rng() % 16), level = int(rng() % 5 + 1) * ((rng() & 1) ? 1 : -1);
    if (coded) add_dc(out, pos, level);
    store_block(p, p.y, p.W(), 16 * mx, 16 * my, 16, 16, out);
    mark_luma(16 * mx, 16 * my, 16);
    int clev[2] = {0, 0};
    const int cbpc = p.chroma_format == 1 ? int(rng() & 1) : 0;  // 4:2:0 chroma DC only
    // Each level lies between -4 and 4, and both may be 0 with cbpc set; write_chroma_dc() then
    // sends two empty blocks.
    if (cbpc) clev[0] = int(rng() % 9) - 4, clev[1] = int(rng() % 9) - 4;
    bs.ue(uint32_t(1 + mode + 4 * cbpc));  // I_16x16_<mode>_<cbpc>_0
    bs.ue(uint32_t(chroma_mb(mx, my, clev)));
    bs.se(0);  // mb_qp_delta
    // Intra16x16DCLevel: coeff_token for this nC (nC is 0, 8 or 16 here).
    if (!coded) {
      if (nc < 2)
        bs.put(1, 1);
      else
        bs.put(6, 3);
    } else {
      // A level of 1 or -1 is a trailing one, which has its own token and just a sign bit in
      // write_level(). The token and the level must agree on this or the decoder loses its place.
      const bool t1 = level == 1 || level == -1;
      if (nc < 2)
        t1 ? bs.put(2, 1) : bs.put(6, 5);  // TotalCoeff 1 with TrailingOnes 1 or 0
      else
        bs.put(6, t1 ? 1 : 0);
      write_level(level);
      // total_zeros for TotalCoeff 1 (H.264 Table 9-7, first column).
      static const struct {
        int len, code;
      } tz[16] = {{1, 1}, {3, 3}, {3, 2}, {4, 3}, {4, 2}, {5, 3}, {5, 2}, {6, 3},
                  {6, 2}, {7, 3}, {7, 2}, {8, 3}, {8, 2}, {9, 3}, {9, 2}, {9, 1}};
      // The single level at scan position pos has pos zeros before it, so total_zeros equals pos.
      // Position 3 is sent as code 3 in four bits.
      bs.put(tz[pos].len, uint32_t(tz[pos].code));
    }
    if (cbpc) write_chroma_dc(clev);
  }

  // Adds the reconstruction of one DC level at scan position pos to a 16x16 prediction.
  void add_dc(P* pred, int pos, int level) {
    // No quantiser is involved here: the level itself goes into the DC slot, as the decoder would
    // see it. scale is the flat dequantiser, weight 16 included, shifted by qp / 6.
    static const int v0[6] = {10, 11, 13, 14, 16, 18};
    const int qp = p.qp + 6 * (p.depth - 8);
    const int32_t scale = (16 * v0[qp % 6]) << (qp / 6);
    std::vector<int32_t> wide(256, 0);
    std::vector<int16_t> narrow(256, 0);
    // zigzag_scan4x4 turns the scan position into the raster index of a 4x4 block, and each block
    // takes 16 coefficients, so its DC is at 16 times that index. The reconstruction loop walks
    // the blocks in the same raster order.
    wide[size_t(16 * zigzag_scan4x4[pos])] = level;
    narrow[size_t(16 * zigzag_scan4x4[pos])] = int16_t(level);
    alignas(16) P rec[256];
    if constexpr (sizeof(P) == 1) {
      dequant_dc4x4(narrow.data(), scale);
      inv4x4(16, narrow.data());
      for (int k = 0; k < 16; ++k)
        recon4x4_8bit(pred + 64 * (k / 4) + 4 * (k % 4), 16, narrow.data() + 16 * k,
                      rec + 64 * (k / 4) + 4 * (k % 4), 16, 1, 1);
    } else {
      dequant_dc4x4_wide(wide.data(), scale);
      inv4x4_wide(16, wide.data());
      for (int k = 0; k < 16; ++k)
        recon4x4_16bit(pred + 64 * (k / 4) + 4 * (k % 4), 16, wide.data() + 16 * k,
                       rec + 64 * (k / 4) + 4 * (k % 4), 16, 1, 1, p.maxv());
    }
    std::copy(rec, rec + 256, pred);
  }

  // nC of a luma 4x4 block from the blocks to its left and above (H.264 9.2.1).
  int luma_nc(int x4, int y4) {
    // Coordinates are in 4x4 blocks of the picture. The counts stored here are 0, 1 or 16, so the
    // result is 0, 1, 8, 9 or 16.
    const int w4 = p.W() / 4;
    const bool oa = x4 > 0 && p.done4[size_t(y4 * w4 + x4 - 1)];
    const bool ob = y4 > 0 && p.done4[size_t((y4 - 1) * w4 + x4)];
    const int na = oa ? p.coeffs4[size_t(y4 * w4 + x4 - 1)] : 0,
              nb = ob ? p.coeffs4[size_t((y4 - 1) * w4 + x4)] : 0;
    if (oa && ob) return (na + nb + 1) >> 1;
    return oa ? na : ob ? nb : 0;
  }

  // Adds to a 4x4 prediction the reconstruction of one level at scan position pos, made by
  // our quantiser (from a coefficient that quantises to exactly that level), inverse
  // transform and reconstruction.
  void add_ac(P* pred, int pos, int level) {
    // Rows are qp % 6; columns are both coordinates even, both odd, and mixed, matching cls below.
    static const int m[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
    static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    const int qp = p.qp + 6 * (p.depth - 8);
    alignas(16) uint16_t mult[32];
    alignas(16) int16_t deq[32];
    alignas(16) int32_t rnd[16] = {};
    for (int i = 0; i < 32; ++i) {
      // The tables are eight entries wide with the four columns repeated, so coefficient r is
      // found at (r & 3) + 8 * (r >> 2): r = 5 is entry 9.
      const int x = i % 4, y = i / 8;
      const int cls = (x % 2 == 0 && y % 2 == 0) ? 0 : (x % 2 && y % 2) ? 1 : 2;
      mult[i] = uint16_t(m[qp % 6][cls]);
      deq[i] = int16_t(16 * v[qp % 6][cls]);
    }
    quant4x4_params q{};
    q.qp_div6 = qp / 6;
    q.mult[0] = mult, q.dequant[0] = deq, q.rounding[0] = rnd;
    const int r = zigzag_scan4x4[pos];
    // Rounds the division up to get the smallest coefficient that reaches the level with zero
    // rounding. At QP 0, position 0, level 2: (65536 + 13106) / 13107 = 6, and 6 * 13107 >> 15 =
    // 2, whereas 5 * 13107 = 65535 would fall one short. A multiplier is below 2^15, so the next
    // level is not reached.
    const int64_t need =
        (int64_t(level < 0 ? -level : level) << (q.qp_div6 + 15)) + mult[(r & 3) + 8 * (r >> 2)] - 1;
    const int32_t c = int32_t(need / mult[(r & 3) + 8 * (r >> 2)]) * (level < 0 ? -1 : 1);
    int16_t lv[16];
    alignas(16) P rec[16];
    if constexpr (sizeof(P) == 1) {
      alignas(16) int16_t co[16] = {};
      co[r] = int16_t(c);
      // The quantiser writes the level to lv and replaces co with the dequantised value, which the
      // inverse transform then takes in place.
      quant4x4(1, 0, co, lv, &q, 0);
      inv4x4(1, co);
      recon4x4_8bit(pred, 4, co, rec, 4, 1, 1);
    } else {
      alignas(16) int32_t co[16] = {};
      co[r] = c;
      quant4x4_wide(1, 0, co, lv, &q, 0);
      inv4x4_wide(1, co);
      recon4x4_16bit(pred, 4, co, rec, 4, 1, 1, p.maxv());
    }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(lv[i], i == pos ? level : 0) << "test set-up: 4x4 levels";
    std::copy(rec, rec + 16, pred);
  }

  // The same for an 8x8 block and a level at 8x8 scan position pos.
  void add_ac8(P* pred, int pos, int level) {
    // Columns follow the six position classes worked out below; rows are qp % 6.
    static const int v[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    const int qp = p.qp + 6 * (p.depth - 8);
    alignas(16) uint16_t mult[64];
    alignas(16) int16_t deq[64];
    alignas(16) int32_t rnd[64] = {};
    for (int i = 0; i < 64; ++i) {
      const int x = i % 8, y = i / 8;
      // Class 5 is what the tests leave over: one coordinate odd and the other 2 modulo 4, such as
      // x = 2, y = 1.
      int cls = 5;
      if (x % 4 == 0 && y % 4 == 0)
        cls = 0;
      else if (x % 2 == 1 && y % 2 == 1)
        cls = 1;
      else if (x % 4 == 2 && y % 4 == 2)
        cls = 2;
      else if ((x % 4 == 0 && y % 2 == 1) || (x % 2 == 1 && y % 4 == 0))
        cls = 3;
      else if ((x % 4 == 0 && y % 4 == 2) || (x % 4 == 2 && y % 4 == 0))
        cls = 4;
      mult[i] = 8192;  // any forward multiplier: the level is what the decoder sees
      deq[i] = int16_t(16 * v[qp % 6][cls]);
    }
    quant8x8_params q{};
    q.qp_div6 = qp / 6;
    // The stream is CAVLC, yet cabac is set here: lv then holds the levels in plain 8x8 scan
    // order, which the check below relies on. nxn_mb() does the split into four lists itself.
    q.cabac = 1;
    q.mult[0] = mult, q.dequant[0] = deq, q.rounding[0] = rnd;
    const int r = zigzag_scan8x8[pos];
    // With the multiplier 8192 the division is exact. Level 3 at qp_div6 2 gives 3 * 2^18 / 8192 =
    // 96, and 96 * 8192 >> 18 = 3.
    const int64_t need = (int64_t(level < 0 ? -level : level) << (q.qp_div6 + 16)) + 8191;
    const int32_t c = int32_t(need / 8192) * (level < 0 ? -1 : 1);
    int16_t lv[64];
    alignas(16) P rec[64];
    if constexpr (sizeof(P) == 1) {
      alignas(16) int16_t co[64] = {};
      co[r] = int16_t(c);
      quant8x8(0, &q, co, lv, 1);
      inv8x8(1, co);
      recon8x8_8bit(pred, 8, co, rec, 8, 1, 1);
    } else {
      alignas(16) int32_t co[64] = {};
      co[r] = c;
      quant8x8_wide(0, &q, co, lv, 1);
      inv8x8_wide(1, co);
      recon8x8_16bit(pred, 8, co, rec, 8, 1, 1, p.maxv());
    }
    for (int i = 0; i < 64; ++i) EXPECT_EQ(lv[i], i == pos ? level : 0) << "test set-up: 8x8 levels";
    std::copy(rec, rec + 64, pred);
  }

  // A 4x4 residual block with at most one level.
  void write_block(int nc, int pos, int level) {
    static const int zero[4][2] = {{1, 1}, {2, 3}, {4, 15}, {6, 3}};    // (TotalCoeff 0)
    static const int one_t1[4][2] = {{2, 1}, {2, 2}, {4, 14}, {6, 1}};  // (1, 1)
    static const int one[4][2] = {{6, 5}, {6, 11}, {6, 15}, {6, 0}};    // (1, 0)
    // The columns stand for nC 0 to 1, 2 to 3, 4 to 7, and 8 or more. Each entry above is a code
    // length followed by its value.
    const int col = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
    if (!level) {
      bs.put(zero[col][0], uint32_t(zero[col][1]));
      return;
    }
    const bool t1 = level == 1 || level == -1;
    bs.put(t1 ? one_t1[col][0] : one[col][0], uint32_t(t1 ? one_t1[col][1] : one[col][1]));
    write_level(level);
    static const struct {
      int len, code;
    } tz[16] = {{1, 1}, {3, 3}, {3, 2}, {4, 3}, {4, 2}, {5, 3}, {5, 2}, {6, 3},
                {6, 2}, {7, 3}, {7, 2}, {8, 3}, {8, 2}, {9, 3}, {9, 2}, {9, 1}};
    bs.put(tz[pos].len, uint32_t(tz[pos].code));
  }

  // The syntax wants all luma modes before the chroma mode, the coded block pattern and the
  // levels, yet each block predicts from neighbours with their levels already added. So the loop
  // chooses and reconstructs each level at once and keeps it in blocks until the stream reaches
  // that point.
  void nxn_mb(int mx, int my, bool eight) {
    const int n = eight ? 8 : 4;
    bs.ue(0);                  // I_NxN
    bs.put(1, eight ? 1 : 0);  // transform_size_8x8_flag
    const int count = eight ? 4 : 16;
    // 4x4 macroblocks code all four luma 8x8 quadrants half of the time, each 4x4 block
    // with no level or one level; the levels are written after coded_block_pattern.
    const bool luma_coded = rng() & 1;
    struct pending {
      int nc, pos, level;
    } blocks[16] = {};
    for (int k = 0; k < count; ++k) {
      // Decoding order: 8x8 blocks in raster, 4x4 blocks in raster inside each 8x8.
      const int bx = eight ? 8 * (k % 2) : 8 * ((k / 4) % 2) + 4 * (k % 2);
      // For 4x4 blocks, k = 6 gives bx = 8 and by = 4: the third block of the top-right quadrant.
      const int by = eight ? 8 * (k / 2) : 8 * (k / 8) + 4 * ((k / 2) % 2);
      const int x0 = 16 * mx + bx, y0 = 16 * my + by;
      nbr<P> a;
      bool t, l, c, ar;
      gather(x0, y0, n, n, a, t, l, c, ar);
      std::vector<int> allowed = {2};
      // Modes 0, 3 and 7 read the row above, 1 and 8 the left column, and 4, 5 and 6 both and the
      // corner. Missing above-right samples rule nothing out, because gather() has replaced them.
      if (t) allowed.insert(allowed.end(), {0, 3, 7});
      if (l) allowed.insert(allowed.end(), {1, 8});
      if (t && l && c) allowed.insert(allowed.end(), {4, 5, 6});
      const int mode = pick(allowed);
      put_mode(mode, predicted_mode(x0 / 4, y0 / 4));
      alignas(16) P out[64];
      // 8x8 prediction works on smoothed neighbours, so the filter runs before any mode, DC
      // included. The masks are -1 for a side that exists and 0 for one that does not.
      if (eight) kr.filter(a.top, a.left, c ? -1 : 0, t ? -1 : 0, l ? -1 : 0);
      if (mode == 2 && !t && !l)
        fill(out, n * n);
      else if (mode == 2 && !t)
        eight ? kr.i8(2, out, a.left, a.left, p.maxv()) : kr.i4(2, out, a.left, a.left, p.maxv());
      else if (mode == 2 && !l)
        eight ? kr.i8(2, out, a.top, a.top, p.maxv()) : kr.i4(2, out, a.top, a.top, p.maxv());
      else
        eight ? kr.i8(mode, out, a.top, a.left, p.maxv()) : kr.i4(mode, out, a.top, a.left, p.maxv());
      if (luma_coded && eight) {
        // One level at 8x8 scan position p8: CAVLC carries it in list p8 % 4 at p8 / 4,
        // each list coded as the 4x4 block at its place in the quadrant.
        const int p8 = int(rng() % 64);
        const int level8 = (rng() % 3 == 0) ? 0 : int(rng() % 5 + 1) * ((rng() & 1) ? 1 : -1);
        if (level8) add_ac8(out, p8, level8);
        for (int l = 0; l < 4; ++l) {
          pending& b = blocks[4 * k + l];
          b.pos = p8 / 4;
          b.level = (level8 && p8 % 4 == l) ? level8 : 0;
        }
      } else if (luma_coded) {
        pending& b = blocks[k];
        // Must be read before this block's own count is stored. The blocks to the left and above
        // come earlier in decoding order, so their counts are already final.
        b.nc = luma_nc(x0 / 4, y0 / 4);
        b.pos = int(rng() % 16);
        b.level = (rng() % 3 == 0) ? 0 : int(rng() % 5 + 1) * ((rng() & 1) ? 1 : -1);
        if (b.level) add_ac(out, b.pos, b.level);
        p.coeffs4[size_t((y0 / 4) * (p.W() / 4) + x0 / 4)] = b.level ? 1 : 0;
      }
      store_block(p, p.y, p.W(), x0, y0, n, n, out);
      mark_luma(x0, y0, n);
      // The mode is recorded in every 4x4 cell that the block covers, so a neighbour finds it at
      // whichever cell it looks up.
      for (int y = y0 / 4; y < (y0 + n) / 4; ++y)
        for (int x = x0 / 4; x < (x0 + n) / 4; ++x) p.modes4[size_t(y * (p.W() / 4) + x)] = mode;
    }
    int clev[2] = {0, 0};
    const int cbpc = p.chroma_format == 1 ? int(rng() & 1) : 0;
    if (cbpc) clev[0] = int(rng() % 9) - 4, clev[1] = int(rng() % 9) - 4;
    bs.ue(uint32_t(chroma_mb(mx, my, clev)));
    // coded_block_pattern (intra NxN codes): 0 -> 3, 16 -> 16, 15 -> 2, 31 -> 1.
    bs.ue(luma_coded ? (cbpc ? 1 : 2) : (cbpc ? 16 : 3));
    // For this macroblock type the field is present only when the coded block pattern is not zero;
    // writing it otherwise would shift all that follows.
    if (cbpc || luma_coded) bs.se(0);  // mb_qp_delta
    if (luma_coded && eight) {
      // The lists' nC come from the 4x4 blocks around each list's place, in list order.
      const int w4 = p.W() / 4;
      for (int k = 0; k < 16; ++k) {
        const int b8 = k / 4, l = k % 4;
        const int x4 = 4 * mx + 2 * (b8 % 2) + l % 2, y4 = 4 * my + 2 * (b8 / 2) + l / 2;
        p.coeffs4[size_t(y4 * w4 + x4)] = 0;
      }
      // Each list counts as the 4x4 block at its place. k = 6 is at column 2, row 1 of the
      // macroblock; its left neighbour is list 3 and the one above is list 4, both written by
      // then.
      for (int k = 0; k < 16; ++k) {
        const int b8 = k / 4, l = k % 4;
        const int x4 = 4 * mx + 2 * (b8 % 2) + l % 2, y4 = 4 * my + 2 * (b8 / 2) + l / 2;
        std::vector<bool> saved = p.done4;
        // Blocks of this macroblock count as available only once their list is written.
        for (int j = k; j < 16; ++j) {
          const int jb = j / 4, jl = j % 4;
          p.done4[size_t((4 * my + 2 * (jb / 2) + jl / 2) * w4 + 4 * mx + 2 * (jb % 2) + jl % 2)] = false;
        }
        const int nc = luma_nc(x4, y4);
        p.done4 = saved;
        write_block(nc, blocks[k].pos, blocks[k].level);
        p.coeffs4[size_t(y4 * w4 + x4)] = blocks[k].level ? 1 : 0;
      }
    } else if (luma_coded) {
      for (int k = 0; k < 16; ++k) write_block(blocks[k].nc, blocks[k].pos, blocks[k].level);
    }
    if (cbpc) write_chroma_dc(clev);
  }
};

// Builds one picture's stream and its expected reconstruction.
template <class P>
std::vector<uint8_t> build(picture& p, std::mt19937& rng, bool use8x8) {
  // Emits a parameter set for the sequence, one for the picture, and then a single slice. The
  // fields must agree with what the coder writes and reconstructs, since the decoder reads the
  // macroblock data by them.
  std::vector<uint8_t> stream;
  {
    bits s;
    s.put(8, p.chroma_format == 2 ? 122 : p.depth > 8 ? 110 : 100);  // High, High 10, High 4:2:2
    s.put(8, 0);
    s.put(8, 40);
    s.ue(0);  // seq_parameter_set_id
    s.ue(uint32_t(p.chroma_format));
    s.ue(uint32_t(p.depth - 8));
    s.ue(uint32_t(p.depth - 8));
    s.put(1, 0);  // qpprime_y_zero_transform_bypass_flag
    s.put(1, 0);  // seq_scaling_matrix_present_flag
    s.ue(0);      // log2_max_frame_num_minus4
    s.ue(0);      // pic_order_cnt_type
    s.ue(0);      // log2_max_pic_order_cnt_lsb_minus4
    s.ue(1);      // max_num_ref_frames
    s.put(1, 0);
    s.ue(uint32_t(p.mbw - 1));
    s.ue(uint32_t(p.mbh - 1));
    s.put(1, 1);  // frame_mbs_only_flag
    s.put(1, 1);  // direct_8x8_inference_flag
    s.put(1, 0);  // frame_cropping_flag
    s.put(1, 0);  // vui_parameters_present_flag
    s.trailing();
    nal(stream, 3, 7, s.out);
  }
  {
    bits s;
    s.ue(0), s.ue(0);
    // The coder writes CAVLC tokens, so this flag must stay 0.
    s.put(1, 0);  // CAVLC
    s.put(1, 0);
    s.ue(0);  // one slice group
    s.ue(0), s.ue(0);
    s.put(1, 0), s.put(2, 0);
    // Zero here means an initial QP of 26, which the slice header subtracts from p.qp, and a
    // chroma offset of 0, as chroma_qp() assumes.
    s.se(0), s.se(0), s.se(0);
    // Without this flag the slice header would have no field to turn the deblocking filter off,
    // and filtered samples would not match the expected ones.
    s.put(1, 1);  // deblocking_filter_control_present_flag
    s.put(1, 0);  // constrained_intra_pred_flag
    s.put(1, 0);  // redundant_pic_cnt_present_flag
    // Makes the decoder expect the transform size flag that nxn_mb() writes, also in pictures of
    // 4x4 blocks.
    s.put(1, 1);  // transform_8x8_mode_flag
    s.put(1, 0);  // pic_scaling_matrix_present_flag
    s.se(0);      // second_chroma_qp_index_offset
    s.trailing();
    nal(stream, 3, 8, s.out);
  }
  bits s;
  s.ue(0);                   // first_mb_in_slice
  s.ue(7);                   // I slice, all of the picture
  s.ue(0);                   // pic_parameter_set_id
  // Four bits because log2_max_frame_num_minus4 is 0 above; the picture order count below has its
  // width for the same reason.
  s.put(4, 0);               // frame_num
  s.ue(0);                   // idr_pic_id
  s.put(4, 0);               // pic_order_cnt_lsb
  s.put(1, 0), s.put(1, 0);  // dec_ref_pic_marking of an IDR picture
  s.se(p.qp - 26);           // slice_qp_delta
  s.ue(1);                   // disable_deblocking_filter_idc: unfiltered
  // The coder appends to the same bits object, so the macroblock data follows the slice header
  // without any alignment.
  coder<P> c{p, rng, s};
  for (int my = 0; my < p.mbh; ++my)
    for (int mx = 0; mx < p.mbw; ++mx) {
      const int i = my * p.mbw + mx;
      const int r = int(rng() % 10);
      // The first macroblock is I_PCM so that prediction starts from varied samples. After it,
      // about three in ten are I_PCM, three in ten 16x16 and four in ten NxN.
      p.kind[size_t(i)] = (i == 0 || r < 3) ? mb_kind::pcm
                          : r < 6           ? mb_kind::i16
                          : use8x8          ? mb_kind::i8
                                            : mb_kind::i4;
      switch (p.kind[size_t(i)]) {
        case mb_kind::pcm:
          c.pcm_mb(mx, my);
          break;
        case mb_kind::i16:
          c.i16_mb(mx, my);
          break;
        case mb_kind::i4:
          c.nxn_mb(mx, my, false);
          break;
        case mb_kind::i8:
          c.nxn_mb(mx, my, true);
          break;
      }
      p.mb_done[size_t(i)] = true;
    }
  s.trailing();
  nal(stream, 3, 5, s.out);
  return stream;
}

struct decoded {
  int w = 0, h = 0, depth = 0;
  std::vector<uint16_t> y, cb, cr;
};

// Decodes the one access unit into planes without padding, 16 bits per sample at either depth. On
// failure it returns false with a reason in err; the frees at the end run on success and failure
// alike.
bool decode(const std::vector<uint8_t>& stream, decoded& d, std::string& err) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return err = "no H.264 decoder", false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  // Makes the decoder report damage as an error instead of hiding it. A concealed macroblock would
  // otherwise surface later as a puzzling sample mismatch.
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CAREFUL;
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> buf(stream);
  // libavcodec may read past the end of the data and requires zeroed padding there. The packet
  // size leaves the padding out. The packet only points into buf, so buf has to outlive the calls.
  buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  pkt->data = buf.data();
  pkt->size = int(stream.size());
  if (ok) ok = avcodec_send_packet(ctx, pkt) == 0;
  // An empty packet starts draining, so the decoder hands out the single picture instead of
  // waiting for more input.
  if (ok) avcodec_send_packet(ctx, nullptr);
  if (ok) ok = avcodec_receive_frame(ctx, frame) == 0;
  if (ok && frame->decode_error_flags) ok = false, err = "decode error flags";
  if (ok) {
    d.w = frame->width, d.h = frame->height;
    d.depth = frame->format == AV_PIX_FMT_YUV420P10LE || frame->format == AV_PIX_FMT_YUV422P10LE ? 10 : 8;
    const int ch =
        frame->format == AV_PIX_FMT_YUV422P || frame->format == AV_PIX_FMT_YUV422P10LE ? d.h : d.h / 2;
    auto plane = [&](int i, int w, int h, std::vector<uint16_t>& out) {
      out.resize(size_t(w * h));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // linesize is in bytes and can exceed the row, so the row is located in bytes first and
          // read as 16-bit samples only at 10 bits.
          const uint8_t* row = frame->data[i] + y * frame->linesize[i];
          out[size_t(y * w + x)] = d.depth > 8 ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
        }
    };
    plane(0, d.w, d.h, d.y);
    plane(1, d.w / 2, ch, d.cb);
    plane(2, d.w / 2, ch, d.cr);
  } else if (err.empty()) {
    err = "the decoder rejected the stream";
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

std::string first_mismatch(const picture& p, const decoded& d) {
  auto cmp = [&](const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int w,
                 const char* name) -> std::string {
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) {
        // Dividing the plane's width and height by the macroblock counts gives the macroblock's
        // size in that plane: 16x16 for luma, 8x8 for 4:2:0 chroma, 8x16 for 4:2:2. Chroma column
        // 19 thus lies in macroblock column 2.
        const int x = int(i) % w, y = int(i) / w, mbx = x / (w / p.mbw),
                  mby = y / (int(a.size()) / w / p.mbh);
        return std::string(name) + " (" + std::to_string(x) + "," + std::to_string(y) + ") of macroblock (" +
               std::to_string(mbx) + "," + std::to_string(mby) + ", kind " +
               std::to_string(int(p.kind[size_t(mby * p.mbw + mbx)])) + "): ours " + std::to_string(a[i]) +
               ", decoder " + std::to_string(b[i]);
      }
    return {};
  };
  std::string e = cmp(p.y, d.y, p.W(), "luma");
  if (e.empty()) e = cmp(p.cb, d.cb, p.W() / 2, "Cb");
  if (e.empty()) e = cmp(p.cr, d.cr, p.W() / 2, "Cr");
  return e;
}

struct oracle_case {
  int depth;
  bool use8x8;
  int chroma_format;
};
// Found by GoogleTest through the type's namespace, so a failure prints readable parameters
// instead of raw bytes.
void PrintTo(const oracle_case& c, std::ostream* os) {
  *os << c.depth << "-bit, " << (c.use8x8 ? "8x8" : "4x4") << (c.chroma_format == 2 ? ", 4:2:2" : ", 4:2:0");
}

class avckernels_IntraOracle : public testing::TestWithParam<oracle_case> {};

TEST_P(avckernels_IntraOracle, DecoderReconstructsOurPredictions) {
  const oracle_case oc = GetParam();
  for (int picture_no = 0; picture_no < 40; ++picture_no) {
    // The seed depends on nothing but the parameters and the picture number, so a failure can be
    // repeated: picture 7 of the 8-bit 8x8 case uses 8107. chroma_format is not part of it.
    std::mt19937 rng(uint32_t(1000 * oc.depth + 100 * oc.use8x8 + picture_no));
    // Low QPs often: the DC scalings round differently only there.
    const int qp = (rng() % 4 == 0) ? int(rng() % 6) : int(rng() % 52);
    picture p{4 + int(rng() % 2),
              3 + int(rng() % 2),
              oc.depth,
              qp,
              oc.chroma_format,
              {},
              {},
              {},
              {},
              {},
              {},
              {},
              {}};
    p.y.assign(size_t(p.W() * p.H()), 0);
    p.cb.assign(size_t(p.W() / 2 * p.H() / (oc.chroma_format == 2 ? 1 : 2)), 0);
    p.cr = p.cb;
    p.kind.assign(size_t(p.mbw * p.mbh), mb_kind::pcm);
    // All per-block maps start empty, with -1 for the modes. build() visits each macroblock once
    // and relies on this, for instance where it leaves the coefficient counts of uncoded blocks at
    // 0.
    p.modes4.assign(size_t(p.W() / 4 * p.H() / 4), -1);
    p.done4.assign(p.modes4.size(), false);
    p.mb_done.assign(p.kind.size(), false);
    p.coeffs4.assign(p.modes4.size(), 0);
    const std::vector<uint8_t> stream =
        oc.depth > 8 ? build<uint16_t>(p, rng, oc.use8x8) : build<uint8_t>(p, rng, oc.use8x8);
    decoded d;
    std::string err;
    // ASSERT ends the test at the first bad picture. The size and depth come before the samples,
    // since comparing planes of another shape would only give a misleading position.
    ASSERT_TRUE(decode(stream, d, err)) << err << " (picture " << picture_no << ")";
    ASSERT_EQ(d.w, p.W());
    ASSERT_EQ(d.depth, p.depth);
    const std::string m = first_mismatch(p, d);
    ASSERT_EQ(m, "") << "picture " << picture_no;
  }
}

INSTANTIATE_TEST_SUITE_P(streams, avckernels_IntraOracle,
                         testing::Values(oracle_case{8, false, 1}, oracle_case{8, true, 1},
                                         oracle_case{10, false, 1}, oracle_case{10, true, 1},
                                         oracle_case{8, false, 2}, oracle_case{10, true, 2}),
                         [](const testing::TestParamInfo<oracle_case>& i) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so all three parameters go in, as in i8x8_10bit_422.
                           return std::string(i.param.use8x8 ? "i8x8_" : "i4x4_") +
                                  std::to_string(i.param.depth) + "bit" +
                                  (i.param.chroma_format == 2 ? "_422" : "_420");
                         });

}  // namespace
