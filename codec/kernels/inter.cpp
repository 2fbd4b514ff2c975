// Portable inter prediction kernels: luma and chroma interpolation, block copy and rounded
// average, explicit weighted prediction.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "internal/kernels_internal.h"

namespace avc::detail {
namespace {

// Computes predicted samples one at a time in plain C++ and publishes the routines as constant
// tables of function pointers, for 8-bit and for 16-bit samples. For luma, a slot number and two
// flags become quarter-sample fractions, which select a formula built from six-tap sums. Nothing
// is kept between calls and the sums are recomputed for each output sample, so the caller must
// provide readable source margins around the block. The vector tables borrow several of these
// functions for narrow blocks, so the arithmetic here has to agree with theirs.
template <class P>
inline int at(const P* s, int stride, int x, int y) {
  return s[y * stride + x];
}
// Unrounded six-tap sums: horizontal half sample right of (x, y), vertical one below it.
template <class P>
inline int tap_h(const P* s, int st, int x, int y) {
  // The taps 1, -5, 20, 20, -5, 1 add up to 32, so a flat area of 100 gives 3200, and (3200 + 16)
  // >> 5 restores 100. Columns x - 2 to x + 3 must be readable.
  return at(s, st, x - 2, y) - 5 * at(s, st, x - 1, y) + 20 * at(s, st, x, y) + 20 * at(s, st, x + 1, y) -
         5 * at(s, st, x + 2, y) + at(s, st, x + 3, y);
}
template <class P>
inline int tap_v(const P* s, int st, int x, int y) {
  // Reads rows y - 2 to y + 3, so a block needs two source rows above it and three below.
  return at(s, st, x, y - 2) - 5 * at(s, st, x, y - 1) + 20 * at(s, st, x, y) + 20 * at(s, st, x, y + 1) -
         5 * at(s, st, x, y + 2) + at(s, st, x, y + 3);
}
template <int Max>
inline int clip(int v) {
  // Needed because the filter overshoots at edges: samples 0, 0, 255, 255, 0, 0 sum to 10200,
  // which rounds to 319 and is cut to 255.
  return std::clamp(v, 0, Max);
}
template <int Max, class P>
inline int half_b(const P* s, int st, int x, int y) {
  return clip<Max>((tap_h(s, st, x, y) + 16) >> 5);
}
template <int Max, class P>
inline int half_h(const P* s, int st, int x, int y) {
  return clip<Max>((tap_v(s, st, x, y) + 16) >> 5);
}
template <int Max, class P>
inline int centre_j(const P* s, int st, int x, int y) {
  // Filters the unrounded horizontal sums vertically. Rounding them first, as half_b does, would
  // change the result. The two passes scale by 32 x 32 = 1024, hence the single + 512 and >> 10 at
  // the end.
  const int j1 = tap_h(s, st, x, y - 2) - 5 * tap_h(s, st, x, y - 1) + 20 * tap_h(s, st, x, y) +
                 20 * tap_h(s, st, x, y + 1) - 5 * tap_h(s, st, x, y + 2) + tap_h(s, st, x, y + 3);
  return clip<Max>((j1 + 512) >> 10);
}
// Ties round up: avg2(10, 11) is 11.
inline int avg2(int a, int b) { return (a + b + 1) >> 1; }

// Half-sample planes (inter.h): F and H over rows -3..h+2, V and HV over rows -1..h-1.
template <class P>
void halfpel_planes(const P* s, P* out, int w, int h, int st, int maxv) {
  auto clip = [maxv](int v) { return P(std::clamp(v, 0, maxv)); };
  for (int y = -3; y <= h + 2; ++y) {
    // Stored row 0 is source row -3, and the + 1 puts column -1 at the start of the row. The four
    // planes lie side by side, 32 samples apart, so w + 2 must not exceed 32.
    P* row = out + (y + 3) * halfpel_row + 1;
    for (int x = -1; x <= w; ++x) {
      row[x] = P(at(s, st, x, y));
      row[32 + x] = clip((tap_h(s, st, x, y) + 16) >> 5);
    }
  }
  // The vertical taps of rows -1 to h - 1 reach from row -3 to h + 2, the same rows the loop above
  // reads. The remaining rows of V and HV are left unwritten.
  for (int y = -1; y < h; ++y) {
    P* row = out + (y + 3) * halfpel_row + 1;
    for (int x = -1; x <= w; ++x) {
      row[64 + x] = clip((tap_v(s, st, x, y) + 16) >> 5);
      const int j1 = tap_h(s, st, x, y - 2) - 5 * tap_h(s, st, x, y - 1) + 20 * tap_h(s, st, x, y) +
                     20 * tap_h(s, st, x, y + 1) - 5 * tap_h(s, st, x, y + 2) + tap_h(s, st, x, y + 3);
      row[96 + x] = clip((j1 + 512) >> 10);
    }
  }
}
void halfpel8(const uint8_t* s, uint8_t* out, void*, int w, int h, int st) {
  halfpel_planes(s, out, w, h, st, 255);
}

// Half-sample planes of whole rows (inter.h): b, h and j of every sample.
void halfpel_rows8(const uint8_t* s, uint8_t* const out[3], int st, int w, int rows) {
  for (int y = 0; y < rows; ++y) {
    const ptrdiff_t row = ptrdiff_t(y) * st;
    for (int x = 0; x < w; ++x) {
      // The outputs share the source stride, so sample (x, y) has the same index in the three
      // planes as in s.
      out[0][row + x] = uint8_t(half_b<255>(s, st, x, y));
      out[1][row + x] = uint8_t(half_h<255>(s, st, x, y));
      out[2][row + x] = uint8_t(centre_j<255>(s, st, x, y));
    }
  }
}
void halfpel16(const uint16_t* s, uint16_t* out, void*, int w, int h, int st, int maxv) {
  halfpel_planes(s, out, w, h, st, maxv);
}

// One output sample at horizontal fraction fx and vertical fraction fy (0..3).
template <int Max, class P>
int luma_sample(const P* s, int st, int x, int y, int fx, int fy) {
  // An odd fraction averages two neighbouring samples, and fraction 3 takes the neighbour at x + 1
  // or y + 1. For example fx = 3, fy = 1 gives 7: b averaged with h one column to the right.
  switch (fy * 4 + fx) {
    case 0:
      return at(s, st, x, y);
    case 1:
      return avg2(at(s, st, x, y), half_b<Max>(s, st, x, y));  // a
    case 2:
      return half_b<Max>(s, st, x, y);  // b
    case 3:
      return avg2(at(s, st, x + 1, y), half_b<Max>(s, st, x, y));  // c
    case 4:
      return avg2(at(s, st, x, y), half_h<Max>(s, st, x, y));  // d
    case 5:
      return avg2(half_b<Max>(s, st, x, y), half_h<Max>(s, st, x, y));  // e
    case 6:
      return avg2(half_b<Max>(s, st, x, y), centre_j<Max>(s, st, x, y));  // f
    case 7:
      return avg2(half_b<Max>(s, st, x, y), half_h<Max>(s, st, x + 1, y));  // g
    case 8:
      return half_h<Max>(s, st, x, y);  // h
    case 9:
      return avg2(half_h<Max>(s, st, x, y), centre_j<Max>(s, st, x, y));  // i
    case 10:
      return centre_j<Max>(s, st, x, y);  // j
    case 11:
      return avg2(centre_j<Max>(s, st, x, y), half_h<Max>(s, st, x + 1, y));  // k
    case 12:
      return avg2(at(s, st, x, y + 1), half_h<Max>(s, st, x, y));  // n
    case 13:
      return avg2(half_h<Max>(s, st, x, y), half_b<Max>(s, st, x, y + 1));  // p
    case 14:
      return avg2(centre_j<Max>(s, st, x, y), half_b<Max>(s, st, x, y + 1));  // q
    default:
      return avg2(half_h<Max>(s, st, x + 1, y), half_b<Max>(s, st, x, y + 1));  // r
  }
}

// Slot classes to fractions: class 1 is fraction 1, or 3 with the flag.
template <int Slot, int Max, class P>
void luma_slot(P* dst, const P* src, void*, int rows, int stride, int xf, int yf) {
  // Slot is 3 * vc + hc, with class 0 whole, 1 quarter and 2 half. Slot 5 has hc = 2 and vc = 1:
  // yf clear gives fy = 1 (f), yf set gives fy = 3 (q).
  constexpr int hc = Slot % 3, vc = Slot / 3;
  const int fx = hc == 1 ? 1 + 2 * (xf != 0) : hc;
  const int fy = vc == 1 ? 1 + 2 * (yf != 0) : vc;
  // Destination rows are 16 samples apart whatever the source stride.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < 8; ++x) dst[y * 16 + x] = P(luma_sample<Max>(src, stride, x, y, fx, fy));
}

template <int W, class P>
void chroma_w(P* dst, const P* src, int rows, int stride, int dx, int dy) {
  // The weights add up to 64: dx = 2, dy = 4 gives 24, 8, 24, 8. The result is a weighted mean,
  // which cannot exceed the largest input, so no clip is needed.
  const int wa = (8 - dx) * (8 - dy), wb = dx * (8 - dy), wc = (8 - dx) * dy, wd = dx * dy;
  // Column W and the row below the last are read even when their weights are zero, so they must be
  // readable.
  for (int y = 0; y < rows; ++y, dst += 8, src += stride)
    for (int x = 0; x < W; ++x)
      dst[x] = P((wa * src[x] + wb * src[x + 1] + wc * src[x + stride] + wd * src[x + stride + 1] + 32) >> 6);
}

template <int W, class P>
void copy_packed(P* dst, const P* src) {
  // Both blocks are contiguous, with no gap between rows, and must not overlap.
  std::memcpy(dst, src, sizeof(P) * W * W);
}
template <int W, class P>
void copy_strided(P* dst, const P* src, int ds, int ss, int rows) {
  // Strides count samples; the memcpy size is in bytes.
  for (int y = 0; y < rows; ++y) std::memcpy(dst + y * ds, src + y * ss, sizeof(P) * W);
}
template <int W, class P>
void copy_avg(P* dst, const P* a, const P* b, int ds, int ss, int rows) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < W; ++x) dst[y * ds + x] = P((a[y * ss + x] + b[y * ss + x] + 1) >> 1);
}

template <int W, int Max, class P>
void weighted(P* blk, int rows, int stride, int weight, int offset, int rounding, int shift) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < W; ++x) {
      P& p = blk[y * stride + x];
      // The offset is added after the shift and so is not scaled: p = 100, weight 40, rounding 16,
      // shift 5, offset 3 gives 4016 >> 5 = 125, then 128.
      p = P(clip<Max>(offset + ((rounding + weight * int(p)) >> shift)));
    }
}

// The position in this list is the slot number, so the order must follow the 3 * vc + hc that
// luma_slot decodes.
#define AVC_LUMA_SLOTS(Max, P)                                                                  \
  {                                                                                             \
    luma_slot<0, Max, P>, luma_slot<1, Max, P>, luma_slot<2, Max, P>, luma_slot<3, Max, P>,     \
        luma_slot<4, Max, P>, luma_slot<5, Max, P>, luma_slot<6, Max, P>, luma_slot<7, Max, P>, \
        luma_slot<8, Max, P>                                                                    \
  }

}  // namespace

// Lives outside the unnamed namespace so that the SSE2 and AVX2 tables can name it.
void chroma_w2_portable(uint8_t* d, const uint8_t* s, int r, int st, int dx, int dy) {
  chroma_w<2>(d, s, r, st, dx, dy);
}
void chroma_w4_portable(uint8_t* d, const uint8_t* s, int r, int st, int dx, int dy) {
  chroma_w<4>(d, s, r, st, dx, dy);
}
void weighted_w4_portable(uint8_t* b, int rows, int stride, int w, int o, int r, int sh) {
  weighted<4, 255>(b, rows, stride, w, o, r, sh);
}
void weighted_w4_hbd_portable(uint16_t* b, int rows, int stride, int w, int o, int r, int sh) {
  weighted<4, 1023>(b, rows, stride, w, o, r, sh);
}
void chroma_w2_hbd_portable(uint16_t* d, const uint16_t* s, int r, int st, int dx, int dy) {
  chroma_w<2>(d, s, r, st, dx, dy);
}

constinit const luma_interp_kernels_t luma_interp_portable = {kernel_level::portable,
                                                              AVC_LUMA_SLOTS(255, uint8_t)};
constinit const luma_interp_kernels_hbd_t luma_interp_hbd_portable = {kernel_level::portable,
                                                                      AVC_LUMA_SLOTS(1023, uint16_t)};
// Entries go by width 2, 4, 8; the AVX2 chroma member relies on this order when it indexes the
// matching SSE2 table.
constinit const chroma_interp_kernels_t chroma_interp_portable = {
    kernel_level::portable, {chroma_w2_portable, chroma_w4_portable, chroma_w<8, uint8_t>}};
constinit const chroma_interp_kernels_hbd_t chroma_interp_hbd_portable = {
    kernel_level::portable, {chroma_w2_hbd_portable, chroma_w<4, uint16_t>, chroma_w<8, uint16_t>}};
constinit const block_copy_kernels_t block_copy_portable = {
    kernel_level::portable,
    {copy_packed<4, uint8_t>, copy_packed<8, uint8_t>, copy_packed<16, uint8_t>},
    {copy_strided<4, uint8_t>, copy_strided<8, uint8_t>, copy_strided<16, uint8_t>},
    {copy_avg<4, uint8_t>, copy_avg<8, uint8_t>, copy_avg<16, uint8_t>}};
constinit const block_copy_kernels_hbd_t block_copy_hbd_portable = {
    kernel_level::portable,
    {copy_packed<4, uint16_t>, copy_packed<8, uint16_t>, copy_packed<16, uint16_t>},
    {copy_strided<4, uint16_t>, copy_strided<8, uint16_t>, copy_strided<16, uint16_t>},
    {copy_avg<4, uint16_t>, copy_avg<8, uint16_t>, copy_avg<16, uint16_t>}};
constinit const weighted_pred_kernels_t weighted_pred_portable = {
    kernel_level::portable, {weighted_w4_portable, weighted<8, 255, uint8_t>, weighted<16, 255, uint8_t>}};
constinit const weighted_pred_kernels_hbd_t weighted_pred_hbd_portable = {
    kernel_level::portable,
    {weighted_w4_hbd_portable, weighted<8, 1023, uint16_t>, weighted<16, 1023, uint16_t>}};
constinit const halfpel_plane_kernels_t halfpel_plane_portable = {kernel_level::portable, halfpel8};
constinit const halfpel_plane_kernels_hbd_t halfpel_plane_hbd_portable = {kernel_level::portable, halfpel16};
// The vector members call build of this table for rows too narrow for their registers, so the
// entry must stay filled.
constinit const halfpel_rows_kernels_t halfpel_rows_portable = {kernel_level::portable, halfpel_rows8};

}  // namespace avc::detail
