// SSE2 intra prediction kernels. Every member equals the portable one bit for bit.
#include <emmintrin.h>

#include "internal/kernels_internal.h"

namespace avc::detail::sse2 {

namespace {

inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
// Aligned store: p must sit on a 16-byte boundary, so kernels that use it need an aligned out.
// store64 and store32 accept any address.
inline void store(void* p, __m128i v) { _mm_store_si128(static_cast<__m128i*>(p), v); }
inline void store64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void store32(void* p, __m128i v) {
  int32_t x = _mm_cvtsi128_si32(v);
  __builtin_memcpy(p, &x, 4);
}

// (a + 2b + c + 2) >> 2 on bytes without widening: avg(avg(a, c) - ((a ^ c) & 1), b).
inline __m128i smooth3(__m128i a, __m128i b, __m128i c) {
  // avg_epu8 rounds up, so subtracting the low bit of a ^ c turns avg(a, c) into floor((a + c) /
  // 2), and rounding then happens only once, in the second average. With a = 1, b = 3, c = 2: 2 -
  // 1 = 1, avg(1, 3) = 2, equal to (1 + 6 + 2 + 2) >> 2.
  __m128i ac = _mm_avg_epu8(a, c);
  ac = _mm_sub_epi8(ac, _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
  return _mm_avg_epu8(ac, b);
}

// Loads exactly n samples; for 4 and 8 the rest of the register is zero and adds nothing. The SAD
// against zero leaves a partial sum in each 64-bit half, and the last line adds the two.
int sum_u8(const uint8_t* p, int n) {  // n = 4, 8 or 16
  __m128i v = n == 16  ? loadu(p)
              : n == 8 ? load64(p)
                       : _mm_cvtsi32_si128(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24);
  v = _mm_sad_epu8(v, _mm_setzero_si128());
  return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_srli_si128(v, 8)));
}

}  // namespace

// ----- 16x16 -----
void i16_v(uint8_t* out, const uint8_t* top, const uint8_t*) {
  __m128i t = loadu(top);
  for (int y = 0; y < 16; ++y) store(out + 16 * y, t);
}
// Unpacking a register with itself doubles each sample: 2, 4, 8 and finally 16 copies. left[5],
// for example, passes through q[1] and the high half of d0 and lands in row 0 + 4 + 1 = 5.
void i16_h(uint8_t* out, const uint8_t*, const uint8_t* left) {
  for (int y = 0; y < 16; y += 8) {
    __m128i l = load64(left + y);
    l = _mm_unpacklo_epi8(l, l);
    const __m128i q[2] = {_mm_unpacklo_epi16(l, l), _mm_unpackhi_epi16(l, l)};
    for (int k = 0; k < 2; ++k) {
      const __m128i d0 = _mm_unpacklo_epi32(q[k], q[k]), d1 = _mm_unpackhi_epi32(q[k], q[k]);
      store(out + 16 * (y + 4 * k), _mm_unpacklo_epi64(d0, d0));
      store(out + 16 * (y + 4 * k + 1), _mm_unpackhi_epi64(d0, d0));
      store(out + 16 * (y + 4 * k + 2), _mm_unpacklo_epi64(d1, d1));
      store(out + 16 * (y + 4 * k + 3), _mm_unpackhi_epi64(d1, d1));
    }
  }
}
void i16_dc(uint8_t* out, const uint8_t* top, const uint8_t* left) {
  // Rounded mean of 32 neighbours. It fits a byte even with all of them at 255: (8160 + 16) >> 5 =
  // 255.
  __m128i v = _mm_set1_epi8(char((sum_u8(top, 16) + sum_u8(left, 16) + 16) >> 5));
  for (int y = 0; y < 16; ++y) store(out + 16 * y, v);
}

namespace {
// W x H plane prediction in 16-bit lanes (8-bit samples stay inside int16 here).
template <int W, int H>
void plane8(uint8_t* out, const uint8_t* top, const uint8_t* left) {
  // A 16-sample side moves the gradient centre from index 3 to index 7, and the sums below take 8
  // weighted differences instead of 4.
  constexpr int xcf = W == 16 ? 4 : 0, ycf = H == 16 ? 4 : 0;
  int hs = 0, vs = 0;
  // The last step reads top[-1], and the next loop left[-1], so both arrays need the corner sample
  // just before index 0.
  for (int i = 0; i <= 3 + xcf; ++i) hs += (i + 1) * (int(top[4 + xcf + i]) - int(top[2 + xcf - i]));
  for (int i = 0; i <= 3 + ycf; ++i) vs += (i + 1) * (int(left[4 + ycf + i]) - int(left[2 + ycf - i]));
  const int a = 16 * (int(left[H - 1]) + int(top[W - 1]));
  // Scales the sum to 1/32 sample per pixel. For a top row rising by 1 per sample, hs is 408 at
  // width 16 and 60 at width 8; 5 * 408 and 34 * 60 are both 2040, so b = (2040 + 32) >> 6 = 32,
  // one full sample per pixel.
  const int b = ((xcf ? 5 : 34) * hs + 32) >> 6;
  const int c = ((ycf ? 5 : 34) * vs + 32) >> 6;
  const __m128i ramp = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i vb = _mm_set1_epi16(short(b));
  // lo holds the unshifted sums for x = 0 to 7 of row 0, and hi the same run moved on by 8 * b.
  // The rounding term 16 for the later shift by 5 is folded in here, so a new row costs only the
  // addition of c.
  __m128i lo = _mm_add_epi16(_mm_set1_epi16(short(a + b * (-3 - xcf) + c * (-3 - ycf) + 16)),
                             _mm_mullo_epi16(ramp, vb));
  __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(vb, 3));
  const __m128i vc = _mm_set1_epi16(short(c));
  for (int y = 0; y < H; ++y) {
    // packus saturates to 0..255, which is the clipping step of the plane. At width 8 only the low
    // half, from lo, is stored.
    __m128i p = _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5));
    // Rows of 8 bytes fall on a 16-byte boundary only every other time, so width 8 can't use the
    // aligned store.
    if constexpr (W == 16)
      store(out + 16 * y, p);
    else
      store64(out + 8 * y, p);
    lo = _mm_add_epi16(lo, vc);
    hi = _mm_add_epi16(hi, vc);
  }
}
}  // namespace

void i16_p(uint8_t* out, const uint8_t* top, const uint8_t* left) { plane8<16, 16>(out, top, left); }

// ----- chroma 4:2:0 and 4:2:2 (8 wide) -----
void c420_dc(uint8_t* out, const uint8_t* dc, const uint8_t* second) {
  // dc holds the left and right values of the upper two 4x4 blocks, second those of the lower two.
  // r0 is one row, four bytes of each value; doubling it puts two rows in a register.
  __m128i r0 = _mm_unpacklo_epi32(_mm_set1_epi8(char(dc[0])), _mm_set1_epi8(char(dc[1])));
  __m128i r1 = _mm_unpacklo_epi32(_mm_set1_epi8(char(second[0])), _mm_set1_epi8(char(second[1])));
  __m128i top = _mm_unpacklo_epi64(r0, r0), bottom = _mm_unpacklo_epi64(r1, r1);
  store(out, top);
  store(out + 16, top);
  store(out + 32, bottom);
  store(out + 48, bottom);
}
// The arguments are laid out differently from c420_dc: dc[by] is the left block and second[by] the
// right block of block row by, so each array has four values.
void c422_dc(uint8_t* out, const uint8_t* dc, const uint8_t* second) {
  for (int by = 0; by < 4; ++by) {
    __m128i r = _mm_unpacklo_epi32(_mm_set1_epi8(char(dc[by])), _mm_set1_epi8(char(second[by])));
    r = _mm_unpacklo_epi64(r, r);
    store(out + 32 * by, r);
    store(out + 32 * by + 16, r);
  }
}
// Rows y and y+1 of an 8-wide horizontal prediction for eight left samples at a time.
inline void h8_rows(uint8_t* out, const uint8_t* left) {
  // Two unpacks make 4 copies of each sample and the epi32 unpack makes 8, so each register holds
  // two finished rows. A call writes 8 rows, 64 bytes.
  __m128i l = load64(left);
  l = _mm_unpacklo_epi8(l, l);
  __m128i lo = _mm_unpacklo_epi16(l, l), hi = _mm_unpackhi_epi16(l, l);
  store(out, _mm_unpacklo_epi32(lo, lo));
  store(out + 16, _mm_unpackhi_epi32(lo, lo));
  store(out + 32, _mm_unpacklo_epi32(hi, hi));
  store(out + 48, _mm_unpackhi_epi32(hi, hi));
}
template <int H>
void c8_h(uint8_t* out, const uint8_t*, const uint8_t* left) {
  for (int y = 0; y < H; y += 8) h8_rows(out + 8 * y, left + y);
}
template <int H>
void c8_v(uint8_t* out, const uint8_t* top, const uint8_t*) {
  __m128i t = load64(top);
  t = _mm_unpacklo_epi64(t, t);
  // One register holds the top row twice, hence the step of 2.
  for (int y = 0; y < H; y += 2) store(out + 8 * y, t);
}
void c420_h(uint8_t* o, const uint8_t* t, const uint8_t* l) { c8_h<8>(o, t, l); }
void c420_v(uint8_t* o, const uint8_t* t, const uint8_t* l) { c8_v<8>(o, t, l); }
void c420_p(uint8_t* o, const uint8_t* t, const uint8_t* l) { plane8<8, 8>(o, t, l); }
// The 4:2:2 block is 16 rows high, so H is the only change from the 4:2:0 wrappers. In the plane
// case it also switches ycf to 4 and the vertical factor to 5.
void c422_h(uint8_t* o, const uint8_t* t, const uint8_t* l) { c8_h<16>(o, t, l); }
void c422_v(uint8_t* o, const uint8_t* t, const uint8_t* l) { c8_v<16>(o, t, l); }
void c422_p(uint8_t* o, const uint8_t* t, const uint8_t* l) { plane8<8, 16>(o, t, l); }

// ----- 4x4 and 8x8 -----
namespace {

// Smoothed edge arrays of one block: e holds the left column bottom-up, the corner and
// the top row (with above-right), padded by replication, so that the directional modes
// become windows into E2 (two-tap) and E3 (three-tap) arrays. P is the sample type.
inline __m128i avg_p(__m128i a, __m128i b, uint8_t) { return _mm_avg_epu8(a, b); }
// The unnamed last argument is just a tag: build passes P(), and overload resolution picks byte or
// word arithmetic at compile time.
inline __m128i avg_p(__m128i a, __m128i b, uint16_t) { return _mm_avg_epu16(a, b); }
inline __m128i smooth3_p(__m128i a, __m128i b, __m128i c, uint8_t) { return smooth3(a, b, c); }
inline __m128i smooth3_p(__m128i a, __m128i b, __m128i c, uint16_t) {
  // (a + 2b + c + 2) >> 2 stays inside 16 bits for samples up to 14 bits.
  __m128i s = _mm_add_epi16(_mm_add_epi16(a, c), _mm_add_epi16(_mm_add_epi16(b, b), _mm_set1_epi16(2)));
  // The shift must be logical, because the sum can set the top bit: 4 * 16383 + 2 = 65534.
  return _mm_srli_epi16(s, 2);
}

// Index map: e[C] is the corner, e[C - 1 - j] is left[j] and e[C + 1 + i] is top[i], so rising
// indices climb the left column and then run along the top row. For N = 8, left[7] is e[0] and
// top[15] is e[24].
template <class P, int N>
struct edge {
  static constexpr int L = 16 / int(sizeof(P));  // samples per register
  static constexpr int C = N;                    // index of the corner
  // Leaves room for the loop in build, which reads L + 2 samples from e + i. With N = 8 and 16-bit
  // samples E is 32, the last i is 16 and the highest sample read is e[25].
  static constexpr int E = N == 8 ? (L == 16 ? 48 : 32) : (L == 16 ? 32 : 24);
  alignas(16) P e[E];
  alignas(16) P e2[E];           // e2[i] = (e[i] + e[i+1] + 1) >> 1
  alignas(16) P e3[E];           // e3[i] = (e[i-1] + 2 e[i] + e[i+1] + 2) >> 2
  alignas(16) P l[48];           // left column top-down from l[1], padded with left[N-1]
  alignas(16) P l2[32], l3[32];  // two-tap at left[j]; three-tap centred at left[j]

  // Reads top[-1] to top[2N - 1] and left[0] to left[N - 1], whatever the mode. Without
  // need_left_rows the arrays l, l2 and l3 stay uninitialised; only nxn_hu asks for them.
  void build(const P* top, const P* left, bool need_left_rows) {
    for (int j = 0; j < N; ++j) e[C - 1 - j] = left[j];
    __builtin_memcpy(e + C, top - 1, (2 * N + 1) * sizeof(P));
    for (int j = C + 1 + 2 * N; j < E; ++j) e[j] = top[2 * N - 1];
    for (int i = 0; i + L < E; i += L) {
      // The three-tap store is shifted by one, so e3[0] is never set; the lowest entry read is
      // e3[1], as in the bottom left of nxn_ddr. For 16-bit 8x8 blocks the last entry written is
      // e3[24], which nxn_ddl needs for its bottom right sample.
      __m128i a = loadu(e + i), b = loadu(e + i + 1), c = loadu(e + i + 2);
      store(e2 + i, avg_p(a, b, P()));
      // Lane k of the three-tap result is centred at e[i + k + 1].
      _mm_storeu_si128(reinterpret_cast<__m128i*>(e3 + i + 1), smooth3_p(a, b, c, P()));
    }
    if (need_left_rows) {
      l[0] = left[0];  // only feeds lanes the modes never read
      __builtin_memcpy(l + 1, left, N * sizeof(P));
      // With this padding, both filters return left[N - 1] itself once they are past the end of
      // the column, so nxn_hu needs no special case there.
      for (int j = N + 1; j < 48; ++j) l[j] = left[N - 1];
      for (int i = 0; i < 32; i += L) {
        __m128i a = loadu(l + i), b = loadu(l + i + 1), c = loadu(l + i + 2);
        store(l2 + i, avg_p(b, c, P()));         // l2[j] = (left[j] + left[j+1] + 1) >> 1
        store(l3 + i, smooth3_p(a, b, c, P()));  // l3[j] = three-tap centred at left[j]
      }
    }
  }
};

template <int N, class P>
inline void put_row(P* out, int y, const P* src) {
  __builtin_memcpy(out + N * y, src, N * sizeof(P));
}

template <int N>
void nxn_v(uint8_t* out, const uint8_t* top, const uint8_t*) {
  for (int y = 0; y < N; ++y) put_row<N, uint8_t>(out, y, top);
}
template <int N>
void nxn_h(uint8_t* out, const uint8_t*, const uint8_t* left) {
  if constexpr (N == 8) {
    h8_rows(out, left);
  } else {
    // Two unpacks give 4 copies of each of the four samples, which is the whole 16-byte block.
    __m128i l = _mm_cvtsi32_si128(left[0] | left[1] << 8 | left[2] << 16 | left[3] << 24);
    l = _mm_unpacklo_epi8(l, l);
    store(out, _mm_unpacklo_epi16(l, l));
  }
}
template <int N>
void nxn_dc(uint8_t* out, const uint8_t* top, const uint8_t* left) {
  const int s = sum_u8(top, N) + sum_u8(left, N);
  // There are 2N neighbours, so N is half the divisor and the shift is 3 for N = 4 and 4 for N =
  // 8.
  __m128i v = _mm_set1_epi8(char((s + N) >> (N == 4 ? 3 : 4)));
  for (int i = 0; i < N * N; i += 16) store(out + i, v);
}
// Each row is the window of the row above moved one entry up in e3, which gives equal values along
// the down-left diagonals.
template <int N, class P = uint8_t>
void nxn_ddl(P* out, const P* top, const P* left) {
  edge<P, N> g;
  g.build(top, left, false);
  // (x, y) = three-tap centred at top[x + y + 1]; the last sample uses top[2N] = top[2N-1].
  for (int y = 0; y < N; ++y) put_row<N, P>(out, y, g.e3 + g.C + 2 + y);
}
// The window moves one entry down in e3 per row, so pixels with x = y are centred on the corner
// and those below the diagonal take the left column.
template <int N, class P = uint8_t>
void nxn_ddr(P* out, const P* top, const P* left) {
  edge<P, N> g;
  g.build(top, left, false);
  for (int y = 0; y < N; ++y) put_row<N, P>(out, y, g.e3 + g.C - y);
}
// The window start moves every second row: even rows average top[x + y / 2] with its right
// neighbour, odd rows take the three-tap centred at top[x + y / 2 + 1].
template <int N, class P = uint8_t>
void nxn_vl(P* out, const P* top, const P* left) {
  edge<P, N> g;
  g.build(top, left, false);
  for (int y = 0; y < N; ++y)
    put_row<N, P>(out, y, (y & 1) ? g.e3 + g.C + 2 + (y >> 1) : g.e2 + g.C + 1 + (y >> 1));
}
template <int N, class P = uint8_t>
void nxn_vr(P* out, const P* top, const P* left) {
  edge<P, N> g;
  g.build(top, left, false);
  for (int y = 0; y < N; ++y) {
    put_row<N, P>(out, y, (y & 1) ? g.e3 + g.C - (y >> 1) : g.e2 + g.C - (y >> 1));
    // Left of the corner the source moves two entries of e per pixel, not one, so these pixels of
    // the copied window are overwritten singly. In row 7 of an 8x8 block x = 0, 1, 2 take e3[2],
    // e3[4], e3[6], centred at left[5], left[3] and left[1].
    for (int x = 0; 2 * x < y - 1; ++x) out[N * y + x] = g.e3[g.C + 1 + 2 * x - y];
  }
}
template <int N, class P = uint8_t>
void nxn_hd(P* out, const P* top, const P* left) {
  edge<P, N> g;
  g.build(top, left, false);
  for (int y = 0; y < N; ++y) {
    P* o = out + N * y;
    for (int x = 0; x < N; ++x) {
      // 2y - x picks the edge: from -1 up the pixel uses the left column and corner, two-tap for
      // even x and three-tap for odd x; below that it is a three-tap on the top row. In row 0, x =
      // 1 reads e3[C], the corner, and x = 2 reads e3[C + 1], centred at top[0].
      if (2 * y - x >= -1)
        o[x] = (x & 1) ? g.e3[g.C - y + (x >> 1)] : g.e2[g.C - 1 - y + (x >> 1)];
      else
        o[x] = g.e3[g.C - 1 + x - 2 * y];
    }
  }
}
template <int N, class P = uint8_t>
void nxn_hu(P* out, const P* top, const P* left) {
  edge<P, N> g;
  // This mode walks down the left column, against the order of e, so it needs the top-down arrays.
  g.build(top, left, true);
  for (int y = 0; y < N; ++y) {
    // Even x: two-tap at left[y + x/2]; odd x: three-tap centred at left[y + x/2 + 1].
    if constexpr (sizeof(P) == 1) {
      // Interleaving puts the two-tap values at even x and the three-tap values at odd x, and just
      // the first N are stored. Reading l3 from y + 1 skips l3[0], whose upper neighbour is a copy
      // of left[0] and not the corner.
      __m128i il = _mm_unpacklo_epi8(loadu(g.l2 + y), loadu(g.l3 + y + 1));
      if constexpr (N == 8)
        store64(out + 8 * y, il);
      else
        store32(out + 4 * y, il);
    } else {
      __m128i il = _mm_unpacklo_epi16(loadu(g.l2 + y), loadu(g.l3 + y + 1));
      if constexpr (N == 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), il);
      else
        store64(out + 4 * y, il);
    }
  }
}

}  // namespace

// The 4x4 directional modes for bytes are shuffles in detail::ssse3.
void i4_v(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_v<4>(o, t, l); }
void i4_h(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_h<4>(o, t, l); }
void i4_dc(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_dc<4>(o, t, l); }
void i8_v(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_v<8>(o, t, l); }
void i8_h(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_h<8>(o, t, l); }
void i8_dc(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_dc<8>(o, t, l); }
// The directional 8x8 modes need 16 top samples and the corner, since build copies them all; nxn_v
// and nxn_dc read only top[0..7].
void i8_ddl(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_ddl<8>(o, t, l); }
void i8_ddr(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_ddr<8>(o, t, l); }
void i8_vr(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_vr<8>(o, t, l); }
void i8_hd(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_hd<8>(o, t, l); }
void i8_vl(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_vl<8>(o, t, l); }
void i8_hu(uint8_t* o, const uint8_t* t, const uint8_t* l) { nxn_hu<8>(o, t, l); }

// ----- 16-bit samples -----
namespace {
inline __m128i clip16(__m128i v, __m128i maxv) {
  // Both comparisons are signed, so maxv must not exceed 32767.
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), maxv);
}
// Same plane as plane8, but in 32-bit lanes: with 10-bit samples a alone reaches 16 * 2046 =
// 32736, and adding a gradient would overflow int16.
template <int W, int H>
void plane16(uint16_t* out, const uint16_t* top, const uint16_t* left, uint16_t maxv) {
  constexpr int xcf = W == 16 ? 4 : 0, ycf = H == 16 ? 4 : 0;
  int hs = 0, vs = 0;
  for (int i = 0; i <= 3 + xcf; ++i) hs += (i + 1) * (int(top[4 + xcf + i]) - int(top[2 + xcf - i]));
  for (int i = 0; i <= 3 + ycf; ++i) vs += (i + 1) * (int(left[4 + ycf + i]) - int(left[2 + ycf - i]));
  const int a = 16 * (int(left[H - 1]) + int(top[W - 1]));
  const int b = ((xcf ? 5 : 34) * hs + 32) >> 6;
  const int c = ((ycf ? 5 : 34) * vs + 32) >> 6;
  const __m128i vmax = _mm_set1_epi16(short(maxv));
  __m128i acc[W / 4];
  for (int k = 0; k < W / 4; ++k) {
    // acc[k] covers pixels 4k to 4k + 3, and x is the distance of the first one from the gradient
    // centre: -7 for k = 0 at width 16.
    const int x = 4 * k - 3 - xcf;
    const int base = a + c * (-3 - ycf) + 16;
    acc[k] = _mm_setr_epi32(base + b * x, base + b * (x + 1), base + b * (x + 2), base + b * (x + 3));
  }
  const __m128i vc = _mm_set1_epi32(c);
  for (int y = 0; y < H; ++y) {
    for (int k = 0; k < W / 4; k += 2) {
      // Saturating packs keep the order of values, so clipping after it is exact.
      __m128i p = _mm_packs_epi32(_mm_srai_epi32(acc[k], 5), _mm_srai_epi32(acc[k + 1], 5));
      store(out + W * y + 4 * k, clip16(p, vmax));
      acc[k] = _mm_add_epi32(acc[k], vc);
      acc[k + 1] = _mm_add_epi32(acc[k + 1], vc);
    }
  }
}
// n is 4, 8 or 16. madd with ones adds neighbouring words into 32-bit lanes; it reads them as
// signed, so samples must stay below 32768. The two shuffles then fold the four lanes into the
// lowest one.
int sum_u16(const uint16_t* p, int n) {
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < n; i += 8)
    acc = _mm_add_epi32(acc, _mm_madd_epi16(n == 4 ? load64(p + i) : loadu(p + i), _mm_set1_epi16(1)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(acc);
}
template <int W, int H>
void fill16(uint16_t* out, __m128i v) {
  for (int i = 0; i < W * H; i += 8) store(out + i, v);
}
}  // namespace

// The last parameter is the largest sample value. Copies and averages of samples within range stay
// within range, so the copying and smoothing kernels ignore it.
void i16_v_hbd(uint16_t* out, const uint16_t* top, const uint16_t*, uint16_t) {
  __m128i a = loadu(top), b = loadu(top + 8);
  for (int y = 0; y < 16; ++y) {
    store(out + 16 * y, a);
    store(out + 16 * y + 8, b);
  }
}
void i16_h_hbd(uint16_t* out, const uint16_t*, const uint16_t* left, uint16_t) {
  for (int y = 0; y < 16; ++y) {
    __m128i v = _mm_set1_epi16(short(left[y]));
    store(out + 16 * y, v);
    store(out + 16 * y + 8, v);
  }
}
void i16_dc_hbd(uint16_t* out, const uint16_t* top, const uint16_t* left, uint16_t maxv) {
  int dc = (sum_u16(top, 16) + sum_u16(left, 16) + 16) >> 5;
  // The rounded mean can't exceed the largest neighbour, so the cap acts only if a neighbour is
  // itself above maxv.
  fill16<16, 16>(out, _mm_set1_epi16(short(dc < maxv ? dc : maxv)));
}
void i16_p_hbd(uint16_t* out, const uint16_t* top, const uint16_t* left, uint16_t maxv) {
  plane16<16, 16>(out, top, left, maxv);
}
template <int N>
void nxn_v16(uint16_t* out, const uint16_t* top, const uint16_t*, uint16_t) {
  __m128i t = N == 8 ? loadu(top) : load64(top);
  // A 4-wide row fills half a register, so it is doubled and each store writes two rows.
  if (N == 4) t = _mm_unpacklo_epi64(t, t);
  for (int i = 0; i < N * N; i += 8) store(out + i, t);
}
template <int N>
void nxn_h16(uint16_t* out, const uint16_t*, const uint16_t* left, uint16_t) {
  if constexpr (N == 8) {
    for (int y = 0; y < 8; ++y) store(out + 8 * y, _mm_set1_epi16(short(left[y])));
  } else {
    for (int y = 0; y < 4; y += 2)
      store(out + 4 * y,
            _mm_unpacklo_epi64(_mm_set1_epi16(short(left[y])), _mm_set1_epi16(short(left[y + 1]))));
  }
}
template <int N>
void nxn_dc16(uint16_t* out, const uint16_t* top, const uint16_t* left, uint16_t) {
  const int s = sum_u16(top, N) + sum_u16(left, N);
  for (int i = 0; i < N * N; i += 8) store(out + i, _mm_set1_epi16(short((s + N) >> (N == 4 ? 3 : 4))));
}
void i4_v_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) { nxn_v16<4>(o, t, l, m); }
void i4_h_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) { nxn_h16<4>(o, t, l, m); }
void i4_dc_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) { nxn_dc16<4>(o, t, l, m); }
void i8_v_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) { nxn_v16<8>(o, t, l, m); }
void i8_h_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) { nxn_h16<8>(o, t, l, m); }
void i8_dc_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) { nxn_dc16<8>(o, t, l, m); }

// P is deduced as uint16_t from the pointer arguments, which overrides the uint8_t default of the
// template.
void i8_ddl_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t) { nxn_ddl<8>(o, t, l); }
void i8_ddr_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t) { nxn_ddr<8>(o, t, l); }
void i8_vr_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t) { nxn_vr<8>(o, t, l); }
void i8_hd_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t) { nxn_hd<8>(o, t, l); }
void i8_hu_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t) { nxn_hu<8>(o, t, l); }

void c420_dc_hbd(uint16_t* out, const uint16_t* dc, const uint16_t* second, uint16_t) {
  // One register is a full row here, four words of each value, so each half of the block takes
  // four stores.
  __m128i t = _mm_unpacklo_epi64(_mm_set1_epi16(short(dc[0])), _mm_set1_epi16(short(dc[1])));
  __m128i b = _mm_unpacklo_epi64(_mm_set1_epi16(short(second[0])), _mm_set1_epi16(short(second[1])));
  for (int y = 0; y < 4; ++y) store(out + 8 * y, t);
  for (int y = 4; y < 8; ++y) store(out + 8 * y, b);
}
// An 8x8 chroma block has the same packed layout as an 8x8 luma block, so the copy kernels are
// shared.
void c420_h_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) { nxn_h16<8>(o, t, l, m); }
void c420_v_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) { nxn_v16<8>(o, t, l, m); }
void c420_p_hbd(uint16_t* o, const uint16_t* t, const uint16_t* l, uint16_t m) { plane16<8, 8>(o, t, l, m); }

}  // namespace avc::detail::sse2
