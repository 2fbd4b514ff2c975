// Portable intra prediction (H.264 clauses 8.3.1 to 8.3.4) for both sample sizes.
#include <algorithm>

#include "internal/kernels_internal.h"

namespace avc {

namespace {

// Neighbour access with p(x, -1) = top[x], p(-1, y) = left[y] and the corner at index -1.
template <class P>
struct nb {
  const P* top;
  const P* left;
  // The corner p(-1, -1) comes from left[-1], never from top[-1]. Both arrays must therefore hold
  // the same corner, which filter8x8 ensures when it writes it.
  int operator()(int x, int y) const { return x < 0 ? left[y] : top[x]; }
};

// Both helpers round to nearest: f3(10, 20, 40) is 92 >> 2 = 23 and f2(10, 13) is 24 >> 1 = 12.
// The result never exceeds the largest input, so callers need no clamp.
inline int f3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }
inline int f2(int a, int b) { return (a + b + 1) >> 1; }

// The nine Intra_4x4 / Intra_8x8 modes on (already filtered, for 8x8) neighbours.
template <class P, int N>
int directional(int mode, const nb<P>& p, int x, int y) {
  // Mode 2 (DC) is absent because nxn handles it before calling here.
  switch (mode) {
    case 0:
      return p(x, -1);
    case 1:
      return p(-1, y);
    case 3:
      // The last sample would need top[2N], one past the end, so the final neighbour is used
      // twice. For N = 4, x = y = 3 reads top[6] and top[7] with weights 1 and 3.
      if (x == N - 1 && y == N - 1) return (p(2 * N - 2, -1) + 3 * p(2 * N - 1, -1) + 2) >> 2;
      return f3(p(x + y, -1), p(x + y + 1, -1), p(x + y + 2, -1));
    case 4:
      // Above the diagonal only the top row and the corner are used, below it only the left column
      // and the corner. The diagonal itself joins both edges around the corner.
      if (x > y) return f3(p(x - y - 2, -1), p(x - y - 1, -1), p(x - y, -1));
      if (x < y) return f3(p(-1, y - x - 2), p(-1, y - x - 1), p(-1, y - x));
      return f3(p(0, -1), p(-1, -1), p(-1, 0));
    case 5: {
      // The sign and parity of z choose the filter: even values from 0 up average two top samples,
      // odd ones use three taps. At z = -1 the filter wraps round the corner, and below that it
      // runs down the left column. For x = 0, y = 2, z is -2 and the taps are left[1], left[0] and
      // the corner.
      int z = 2 * x - y;
      if (z >= 0 && !(z & 1)) return f2(p(x - (y >> 1) - 1, -1), p(x - (y >> 1), -1));
      if (z >= 0) return f3(p(x - (y >> 1) - 2, -1), p(x - (y >> 1) - 1, -1), p(x - (y >> 1), -1));
      if (z == -1) return f3(p(-1, 0), p(-1, -1), p(0, -1));
      return f3(p(-1, y - 2 * x - 1), p(-1, y - 2 * x - 2), p(-1, y - 2 * x - 3));
    }
    case 6: {
      // This is mode 5 with the roles of x and y, and of top and left, exchanged.
      int z = 2 * y - x;
      if (z >= 0 && !(z & 1)) return f2(p(-1, y - (x >> 1) - 1), p(-1, y - (x >> 1)));
      if (z >= 0) return f3(p(-1, y - (x >> 1) - 2), p(-1, y - (x >> 1) - 1), p(-1, y - (x >> 1)));
      if (z == -1) return f3(p(-1, 0), p(-1, -1), p(0, -1));
      return f3(p(x - 2 * y - 1, -1), p(x - 2 * y - 2, -1), p(x - 2 * y - 3, -1));
    }
    case 7:
      // Even rows average two samples and odd rows use three taps, moving one sample right every
      // two rows. For N = 8 the furthest read is top[12], at x = y = 7.
      if (!(y & 1)) return f2(p(x + (y >> 1), -1), p(x + (y >> 1) + 1, -1));
      return f3(p(x + (y >> 1), -1), p(x + (y >> 1) + 1, -1), p(x + (y >> 1) + 2, -1));
    case 8: {
      // The left column ends at N - 1, so z decides how much of it remains. For N = 4, z below 5
      // filters normally, z = 5 weights left[2] and left[3] by 1 and 3, and larger z repeats
      // left[3].
      int z = x + 2 * y;
      if (z < 2 * N - 3 && !(z & 1)) return f2(p(-1, y + (x >> 1)), p(-1, y + (x >> 1) + 1));
      if (z < 2 * N - 3) return f3(p(-1, y + (x >> 1)), p(-1, y + (x >> 1) + 1), p(-1, y + (x >> 1) + 2));
      if (z == 2 * N - 3) return (p(-1, N - 2) + 3 * p(-1, N - 1) + 2) >> 2;
      return p(-1, N - 1);
    }
  }
  return 0;
}

// The mode is a template argument, so each mode becomes its own function with the signature the
// tables need. Output rows are packed, N samples apart.
template <class P, int N, int Mode>
void nxn(P* out, const P* top, const P* left) {
  nb<P> p{top, left};
  if (Mode == 2) {
    int s = 0;
    for (int i = 0; i < N; ++i) s += top[i] + left[i];
    // The sum covers 2N samples, so N is half the divisor and rounds to nearest. For N = 4 with
    // all neighbours at 100, (800 + 4) >> 3 = 100. Both edges are always read, so the caller must
    // fill both.
    const P dc = P((s + N) >> (N == 4 ? 3 : 4));
    std::fill(out, out + N * N, dc);
    return;
  }
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) out[y * N + x] = P(directional<P, N>(Mode, p, x, y));
}

template <int N, int Mode>
void nxn8(uint8_t* out, const uint8_t* top, const uint8_t* left) {
  nxn<uint8_t, N, Mode>(out, top, left);
}
// The maximum sample value can be ignored because these modes only copy or average neighbours.
template <int N, int Mode>
void nxn16(uint16_t* out, const uint16_t* top, const uint16_t* left, uint16_t) {
  nxn<uint16_t, N, Mode>(out, top, left);
}

// Generic W x H plane prediction; b and c factors per format.
template <class P, int W, int H>
void plane(P* out, const P* top, const P* left, int maxv) {
  // These offsets move the gradient's centre: 16-sample sides use eight differences, 8-sample
  // sides four. The last difference reads index -1, so the corner must be set in both top and
  // left.
  constexpr int xcf = W == 16 ? 4 : 0, ycf = H == 16 ? 4 : 0;
  int hs = 0, vs = 0;
  for (int i = 0; i <= 3 + xcf; ++i) hs += (i + 1) * (int(top[4 + xcf + i]) - int(top[2 + xcf - i]));
  for (int i = 0; i <= 3 + ycf; ++i) vs += (i + 1) * (int(left[4 + ycf + i]) - int(left[2 + ycf - i]));
  const int a = 16 * (int(left[H - 1]) + int(top[W - 1]));
  // The factors 5 and 34 make both sizes yield the slope in 1/32 sample steps. A top row rising by
  // 1 per sample gives hs = 408 for width 16 and 60 for width 8, and b is 32 in both cases.
  const int b = ((xcf ? 5 : 34) * hs + 32) >> 6;
  const int c = ((ycf ? 5 : 34) * vs + 32) >> 6;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // The plane extrapolates beyond its neighbours and can go negative or above the sample
      // range, so the clamp is required before narrowing to P.
      int v = (a + b * (x - 3 - xcf) + c * (y - 3 - ycf) + 16) >> 5;
      out[y * W + x] = P(std::clamp(v, 0, maxv));
    }
}

template <class P, int W, int H>
void vertical(P* out, const P* top) {
  for (int y = 0; y < H; ++y) std::copy(top, top + W, out + y * W);
}
template <class P, int W, int H>
void horizontal(P* out, const P* left) {
  for (int y = 0; y < H; ++y) std::fill(out + y * W, out + (y + 1) * W, left[y]);
}

void i16_v(uint8_t* o, const uint8_t* t, const uint8_t*) { vertical<uint8_t, 16, 16>(o, t); }
void i16_h(uint8_t* o, const uint8_t*, const uint8_t* l) { horizontal<uint8_t, 16, 16>(o, l); }
void i16_dc(uint8_t* o, const uint8_t* t, const uint8_t* l) {
  int s = 0;
  for (int i = 0; i < 16; ++i) s += t[i] + l[i];
  std::fill(o, o + 256, uint8_t((s + 16) >> 5));
}
void i16_p(uint8_t* o, const uint8_t* t, const uint8_t* l) { plane<uint8_t, 16, 16>(o, t, l, 255); }

void i16_v_hbd(uint16_t* o, const uint16_t* t, const uint16_t*, uint16_t) {
  vertical<uint16_t, 16, 16>(o, t);
}
void i16_h_hbd(uint16_t* o, const uint16_t*, const uint16_t* l, uint16_t) {
  horizontal<uint16_t, 16, 16>(o, l);
}
void i16_dc_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t maxv) {
  int s = 0;
  for (int i = 0; i < 16; ++i) s += t[i] + l[i];
  // The average cannot exceed maxv while the neighbours are in range, so the minimum takes effect
  // only for out-of-range input.
  std::fill(o, o + 256, uint16_t(std::min((s + 16) >> 5, int(maxv))));
}
void i16_p_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t maxv) {
  plane<uint16_t, 16, 16>(o, t, l, maxv);
}

// Filters in place: top must be readable from -1 to 15 and left from -1 to 7, whatever the masks
// say. The masks are only tested for zero. One top mask covers all 16 samples, so the top-right
// half must be filled whenever it is set.
template <class P>
void filter8x8(P* top, P* left, int32_t corner_mask, int32_t top_mask, int32_t left_mask) {
  // Each output needs its unfiltered neighbours, so the taps read these copies. Indices shift by
  // one: t[x + 1] is the old top[x].
  P t[17], l[9];  // unfiltered copies, index 0 = corner
  std::copy(top - 1, top + 16, t);
  std::copy(left - 1, left + 8, l);
  const int c = t[0];
  if (top_mask) {
    // Without a corner, the first sample stands in for it. With corner 100 and samples 120, 140
    // the result is 120; without the corner it is 125.
    top[0] = P(corner_mask ? f3(c, t[1], t[2]) : (3 * t[1] + t[2] + 2) >> 2);
    for (int x = 1; x <= 14; ++x) top[x] = P(f3(t[x], t[x + 1], t[x + 2]));
    top[15] = P((t[15] + 3 * t[16] + 2) >> 2);
  }
  // A missing edge is replaced by the corner itself, and with neither edge the value stays as it
  // was. The write goes to both arrays because directional reads the corner from left while plane
  // uses each array's own.
  if (corner_mask) {
    int nc = c;
    if (top_mask && left_mask)
      nc = f3(t[1], c, l[1]);
    else if (top_mask)
      nc = (3 * c + t[1] + 2) >> 2;
    else if (left_mask)
      nc = (3 * c + l[1] + 2) >> 2;
    top[-1] = left[-1] = P(nc);
  }
  if (left_mask) {
    left[0] = P(corner_mask ? f3(c, l[1], l[2]) : (3 * l[1] + l[2] + 2) >> 2);
    for (int y = 1; y <= 6; ++y) left[y] = P(f3(l[y], l[y + 1], l[y + 2]));
    left[7] = P((l[7] + 3 * l[8] + 2) >> 2);
  }
}

template <class P, int W, int H>
void chroma_dc(P* out, const P* dc, const P* second) {
  // Block (bx, by) value: 4:2:0 dc[bx + 2 by] (second = dc + 2), 4:2:2 left column then
  // right column (second = dc + 4), 4:4:4 column order 4 bx + by.
  for (int by = 0; by < H / 4; ++by)
    for (int bx = 0; bx < W / 4; ++bx) {
      // For 4:4:4, block bx = 2, by = 1 takes dc[9] and second is not read. For 4:2:2, bx = 1, by
      // = 2 takes second[2].
      P v;
      if (W == 16)
        v = dc[4 * bx + by];
      else if (H == 8)
        v = by ? second[bx] : dc[bx];
      else
        v = bx ? second[by] : dc[by];
      for (int y = 0; y < 4; ++y)
        std::fill(out + (4 * by + y) * W + 4 * bx, out + (4 * by + y) * W + 4 * bx + 4, v);
    }
}

template <int W, int H>
void c_dc(uint8_t* o, const uint8_t* d, const uint8_t* s) {
  chroma_dc<uint8_t, W, H>(o, d, s);
}
template <int W, int H>
void c_dc_hbd(uint16_t* o, const uint16_t* d, const uint16_t* s, uint16_t) {
  chroma_dc<uint16_t, W, H>(o, d, s);
}
template <int W, int H>
void c_h(uint8_t* o, const uint8_t*, const uint8_t* l) {
  horizontal<uint8_t, W, H>(o, l);
}
template <int W, int H>
void c_v(uint8_t* o, const uint8_t* t, const uint8_t*) {
  vertical<uint8_t, W, H>(o, t);
}
template <int W, int H>
void c_p(uint8_t* o, const uint8_t* t, const uint8_t* l) {
  plane<uint8_t, W, H>(o, t, l, 255);
}
template <int W, int H>
void c_h_hbd(uint16_t* o, const uint16_t*, const uint16_t* l, uint16_t) {
  horizontal<uint16_t, W, H>(o, l);
}
template <int W, int H>
void c_v_hbd(uint16_t* o, const uint16_t* t, const uint16_t*, uint16_t) {
  vertical<uint16_t, W, H>(o, t);
}
template <int W, int H>
void c_p_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) {
  plane<uint16_t, W, H>(o, t, l, m);
}

// The position in the initialiser is the mode number, so the entries must stay in this order.
template <int N>
constexpr intra_nxn_kernels_t nxn_table() {
  return {kernel_level::portable,
          {nxn8<N, 0>, nxn8<N, 1>, nxn8<N, 2>, nxn8<N, 3>, nxn8<N, 4>, nxn8<N, 5>, nxn8<N, 6>, nxn8<N, 7>,
           nxn8<N, 8>}};
}
template <int N>
constexpr intra_nxn_kernels_hbd_t nxn_table_hbd() {
  return {kernel_level::portable,
          {nxn16<N, 0>, nxn16<N, 1>, nxn16<N, 2>, nxn16<N, 3>, nxn16<N, 4>, nxn16<N, 5>, nxn16<N, 6>,
           nxn16<N, 7>, nxn16<N, 8>}};
}

}  // namespace

namespace detail {

// Slots run vertical, horizontal, DC, plane. With constinit the table is ready before any dynamic
// initialisation, so other static initialisers may read it.
constinit const intra16x16_kernels_t intra16x16_portable = {kernel_level::portable,
                                                            {i16_v, i16_h, i16_dc, i16_p}};
constinit const intra16x16_kernels_hbd_t intra16x16_hbd_portable = {
    kernel_level::portable, {i16_v_hbd, i16_h_hbd, i16_dc_hbd, i16_p_hbd}};
// 8x8 Vertical and Horizontal are the 4:2:0 chroma kernels (the same 8x8 operations).
constinit const intra_nxn_kernels_t intra8x8_portable = {
    kernel_level::portable,
    {c_v<8, 8>, c_h<8, 8>, nxn8<8, 2>, nxn8<8, 3>, nxn8<8, 4>, nxn8<8, 5>, nxn8<8, 6>, nxn8<8, 7>,
     nxn8<8, 8>}};
constinit const intra_nxn_kernels_t intra4x4_portable = nxn_table<4>();
// Slots 0 and 1 give the same samples as nxn16<8, 0> and nxn16<8, 1>, but work on whole rows.
constinit const intra_nxn_kernels_hbd_t intra8x8_hbd_portable = {
    kernel_level::portable,
    {c_v_hbd<8, 8>, c_h_hbd<8, 8>, nxn16<8, 2>, nxn16<8, 3>, nxn16<8, 4>, nxn16<8, 5>, nxn16<8, 6>,
     nxn16<8, 7>, nxn16<8, 8>}};
constinit const intra_nxn_kernels_hbd_t intra4x4_hbd_portable = nxn_table_hbd<4>();
constinit const intra8x8_filter_t intra8x8_filter_portable = {kernel_level::portable, filter8x8<uint8_t>};
constinit const intra8x8_filter_hbd_t intra8x8_filter_hbd_portable = {kernel_level::portable,
                                                                      filter8x8<uint16_t>};

// Chroma numbers its modes DC, horizontal, vertical, plane, unlike 16x16 luma. Slot 0 is null
// since DC takes block values through its own field.
constinit const chroma_pred_kernels_t chroma420_portable = {
    kernel_level::portable, c_dc<8, 8>, {nullptr, c_h<8, 8>, c_v<8, 8>, c_p<8, 8>}};
constinit const chroma_pred_kernels_t chroma422_portable = {
    kernel_level::portable, c_dc<8, 16>, {nullptr, c_h<8, 16>, c_v<8, 16>, c_p<8, 16>}};
// 4:4:4 reuses the 16x16 luma Horizontal, Vertical and Plane kernels.
constinit const chroma_pred_kernels_t chroma444_portable = {
    kernel_level::portable, c_dc<16, 16>, {nullptr, i16_h, i16_v, i16_p}};
constinit const chroma_pred_kernels_hbd_t chroma420_hbd_portable = {
    kernel_level::portable, c_dc_hbd<8, 8>, {nullptr, c_h_hbd<8, 8>, c_v_hbd<8, 8>, c_p_hbd<8, 8>}};
constinit const chroma_pred_kernels_hbd_t chroma422_hbd_portable = {
    kernel_level::portable, c_dc_hbd<8, 16>, {nullptr, c_h_hbd<8, 16>, c_v_hbd<8, 16>, c_p_hbd<8, 16>}};
constinit const chroma_pred_kernels_hbd_t chroma444_hbd_portable = {
    kernel_level::portable, c_dc_hbd<16, 16>, {nullptr, i16_h_hbd, i16_v_hbd, i16_p_hbd}};

}  // namespace detail

}  // namespace avc
