// Portable residual, transform, quantisation and reconstruction stages.
#include "avc_mb/transform.h"

#include <algorithm>
#include <cstdlib>

namespace avc {

namespace {

// bw and bh count blocks, while the strides count samples. Blocks are visited in raster order and
// each becomes N * N consecutive coefficients, the layout that the transform and quantiser loops
// step through.
template <class S, class C, int N>
void residual(const S* src, int ss, const S* pred, int ps, int bw, int bh, C* coef) {
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx, coef += N * N)
      for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
          coef[x + N * y] =
              C(int(src[(by * N + y) * ss + bx * N + x]) - int(pred[(by * N + y) * ps + bx * N + x]));
}

// Reads the coefficients in the block order that residual() writes. Each sample is read before its
// own position is written, so pred and rec may be the same buffer with the same stride.
template <class S, class C, int N>
void reconstruct(const S* pred, int ps, const C* coef, S* rec, int rs, int bw, int bh, int maxv) {
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx, coef += N * N)
      for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
          // The inverse transforms leave a gain of 64. Adding 32 before the shift rounds to
          // nearest, so a coefficient of 640 adds 10.
          int v = int(pred[(by * N + y) * ps + bx * N + x]) + ((int(coef[x + N * y]) + 32) >> 6);
          rec[(by * N + y) * rs + bx * N + x] = S(std::clamp(v, 0, maxv));
        }
}

// One 4-point forward core transform on x[0], x[s], x[2s], x[3s].
template <class C>
void fwd4(C* x, int s) {
  // All four inputs are read before the first write, because the transform works in place.
  int s0 = x[0] + x[3 * s], d0 = x[0] - x[3 * s], s1 = x[s] + x[2 * s], d1 = x[s] - x[2 * s];
  x[0] = C(s0 + s1);
  x[s] = C(2 * d0 + d1);
  x[2 * s] = C(s0 - s1);
  x[3 * s] = C(d0 - 2 * d1);
}
template <class C>
void inv4(C* x, int s) {
  int d0 = x[0], d1 = x[s], d2 = x[2 * s], d3 = x[3 * s];
  int e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
  x[0] = C(e0 + e3);
  x[s] = C(e1 + e2);
  x[2 * s] = C(e1 - e2);
  x[3 * s] = C(e0 - e3);
}
template <class C>
void fwd8(C* x, int s) {
  int v[8];
  for (int i = 0; i < 8; ++i) v[i] = x[i * s];
  int a0 = v[0] + v[7], a1 = v[1] + v[6], a2 = v[2] + v[5], a3 = v[3] + v[4];
  int a4 = v[0] - v[7], a5 = v[1] - v[6], a6 = v[2] - v[5], a7 = v[3] - v[4];
  int b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
  // x + (x >> 1) is an integer 1.5 x. Together with the quarter terms below, the first odd output
  // weights a4 to a7 by 12, 10, 6 and 3 eighths, apart from truncation.
  int b4 = a5 + a6 + (a4 >> 1) + a4;
  int b5 = a4 - a7 - ((a6 >> 1) + a6);
  int b6 = a4 + a7 - ((a5 >> 1) + a5);
  int b7 = a5 - a6 + (a7 >> 1) + a7;
  x[0] = C(b0 + b1);
  x[4 * s] = C(b0 - b1);
  x[2 * s] = C(b2 + (b3 >> 1));
  x[6 * s] = C((b2 >> 1) - b3);
  x[1 * s] = C(b4 + (b7 >> 2));
  x[3 * s] = C(b5 + (b6 >> 2));
  x[5 * s] = C(b6 - (b5 >> 2));
  x[7 * s] = C((b4 >> 2) - b7);
}
template <class C>
void inv8(C* x, int s) {
  int d[8];
  for (int i = 0; i < 8; ++i) d[i] = x[i * s];
  // Even-indexed inputs form one half and odd-indexed inputs the other. Outputs i and 7 - i use
  // the same pair of terms and differ only in the sign of the odd half.
  int a0 = d[0] + d[4], a4 = d[0] - d[4], a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  int a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  int a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  x[0] = C(b0 + b7);
  x[1 * s] = C(b2 + b5);
  x[2 * s] = C(b4 + b3);
  x[3 * s] = C(b6 + b1);
  x[4 * s] = C(b6 - b1);
  x[5 * s] = C(b4 - b3);
  x[6 * s] = C(b2 - b5);
  x[7 * s] = C(b0 - b7);
}

template <class C>
void fwd4x4_t(int n, C* c) {
  for (int b = 0; b < n; ++b, c += 16) {
    // The 4-point forward transform has no shifts, so the order of the passes does not affect the
    // result while the values fit in C.
    for (int y = 0; y < 4; ++y) fwd4(c + 4 * y, 1);  // rows
    for (int x = 0; x < 4; ++x) fwd4(c + x, 4);      // columns
  }
}
template <class C>
void inv4x4_t(int n, C* c) {
  for (int b = 0; b < n; ++b, c += 16) {
    // Rows must come before columns, as in H.264, because the halvings in inv4 drop bits. A lone 1
    // in row 1, column 3 gives -1 at sample (1, 1) this way and 0 the other way, and such
    // differences would make the encoder drift from a decoder.
    for (int y = 0; y < 4; ++y) inv4(c + 4 * y, 1);
    for (int x = 0; x < 4; ++x) inv4(c + x, 4);
  }
}
template <class C>
void fwd8x8_t(int n, C* c) {
  for (int b = 0; b < n; ++b, c += 64) {
    for (int y = 0; y < 8; ++y) fwd8(c + 8 * y, 1);
    for (int x = 0; x < 8; ++x) fwd8(c + x, 8);
  }
}
template <class C>
void inv8x8_t(int n, C* c) {
  for (int b = 0; b < n; ++b, c += 64) {
    for (int y = 0; y < 8; ++y) inv8(c + 8 * y, 1);
    for (int x = 0; x < 8; ++x) inv8(c + x, 8);
  }
}

// Dead-zone quantisation of one value: (|c| x m + o) >> s in 32 bits, limited to 32767.
inline int16_t quant_one(int64_t c, uint32_t m, int64_t o, int s) {
  // The sign is put back last, so c and -c give opposite levels: c = -8, m = 13107, o = 10912, s =
  // 15 gives 115768 >> 15 = 3, then -3. The mask reduces the sum modulo 2^32, so a larger product
  // wraps before the limit is applied.
  uint64_t mag = (uint64_t(c < 0 ? -c : c) * m + uint64_t(o)) & 0xFFFFFFFFu;
  mag >>= s;
  if (mag > 32767) mag = 32767;
  return int16_t(c < 0 ? -int(mag) : int(mag));
}

// 4-point Hadamard with rows (1,1,1,1), (1,1,-1,-1), (1,-1,-1,1), (1,-1,1,-1).
inline void had4(int* x, int s) {
  // The matrix is symmetric and its square is four times the identity, so the same function serves
  // the forward and the inverse direction.
  int a = x[0], b = x[s], c = x[2 * s], d = x[3 * s];
  x[0] = a + b + c + d;
  x[s] = a + b - c - d;
  x[2 * s] = a - b - c + d;
  x[3 * s] = a - b + c - d;
}

template <class C>
void dc_hadamard_t(C* blocks) {
  int d[16];
  // Halving before the sums keeps the result within 16 bits for 8-bit video: a DC of 16 x 255 =
  // 4080 becomes 2040, and sixteen of those add up to 32640. The low bit of an odd DC is lost.
  for (int k = 0; k < 16; ++k) d[k] = int(blocks[16 * k]) >> 1;
  for (int x = 0; x < 4; ++x) had4(d + x, 4);      // columns
  for (int y = 0; y < 4; ++y) had4(d + 4 * y, 1);  // rows
  for (int k = 0; k < 16; ++k) blocks[16 * k] = C(d[k]);
}

// Expects DCs already passed through dc_hadamard_t. The caller supplies the final shift and
// offset, as no QP is known here. Levels go to list in scan order and also back into the DC slots,
// where dequant_dc_t reads them.
template <class C>
int quant_dc_t(int shift, C* blocks, int16_t* list, uint16_t mult, int32_t rounding2, int field) {
  const uint8_t* scan = field ? field_scan4x4 : zigzag_scan4x4;
  int nz = 0;
  for (int p = 0; p < 16; ++p) {
    C* c = blocks + 16 * scan[p];  // DC array position x + 4y is block x + 4y
    int16_t l = quant_one(*c, mult, rounding2, shift);
    list[p] = l;
    *c = C(l);
    nz |= l;
  }
  return nz != 0;
}

template <class C>
void dequant_dc_t(C* blocks, int32_t scale) {
  int g[16];
  for (int k = 0; k < 16; ++k) g[k] = int(blocks[16 * k]);
  for (int x = 0; x < 4; ++x) had4(g + x, 4);
  for (int y = 0; y < 4; ++y) had4(g + 4 * y, 1);
  // scale must already include the factor 2^qp_div6. Scaling after the Hadamard passes means each
  // DC is rounded once, and the 64-bit product leaves room for large sums.
  for (int k = 0; k < 16; ++k) blocks[16 * k] = C((int64_t(g[k]) * scale + 32) >> 6);
}

// levels receives the list to be coded, while coef is replaced by dequantised values for the
// inverse transform. With first = 1, the DC and levels[0] keep their contents, and a block with
// nothing but a DC counts as empty.
template <class C>
uint32_t quant4x4_t(int n, int row, C* coef, int16_t* levels, const quant4x4_params* q, int first) {
  const uint8_t* scan = q->field_scan ? field_scan4x4 : zigzag_scan4x4;
  const uint16_t* m = q->mult[row];
  const int16_t* dq = q->dequant[row];
  const int32_t* o = q->rounding[row];
  const int s = q->qp_div6 + 15;
  uint32_t mask = 0;
  for (int b = 0; b < n; ++b, coef += 16, levels += 16) {
    int nz = 0;
    for (int p = first; p < 16; ++p) {
      const int r = scan[p], x = r & 3, y = r >> 2;
      // mult and dequant have eight entries per row, hence x + 8 * y, while rounding is packed
      // four per row and takes the raster position r.
      int16_t l = quant_one(coef[r], m[x + 8 * y], o[r], s);
      levels[p] = l;
      nz |= l;
      // l may be negative, so it is multiplied by the power of two rather than shifted. Level 3
      // with entry 160 at qp_div6 = 0 gives (480 + 8) >> 4 = 30.
      coef[r] = C(((int64_t(l) * dq[x + 8 * y] * (int64_t(1) << q->qp_div6)) + 8) >> 4);
    }
    // Earlier blocks move up one bit each time, so the first block ends in bit n - 1.
    mask = 2 * mask + (nz != 0);
  }
  return mask;
}

template <class C>
uint32_t quant8x8_t(int row, const quant8x8_params* q, C* coef, int16_t* levels, int n) {
  const uint8_t* scan = q->field_scan ? field_scan8x8 : zigzag_scan8x8;
  const uint16_t* m = q->mult[row];
  const int16_t* dq = q->dequant[row];
  const int32_t* o = q->rounding[row];
  // One more bit of shift than for 4x4 blocks; the dequantisation below likewise divides by 64
  // instead of 16.
  const int s = q->qp_div6 + 16;
  uint32_t mask = 0;
  for (int b = 0; b < n; ++b, coef += 64, levels += 64) {
    int nz = 0;
    for (int p = 0; p < 64; ++p) {
      const int r = scan[p];
      int16_t l = quant_one(coef[r], m[r], o[r], s);
      // CAVLC codes an 8x8 block as four interleaved lists of 16, so p = 5 goes to list 1, slot 1,
      // which is index 17.
      levels[q->cabac ? p : (p % 4) * 16 + p / 4] = l;
      nz |= l;
      coef[r] = C(((int64_t(l) * dq[r] * (int64_t(1) << q->qp_div6)) + 32) >> 6);
    }
    // Block b sets bit b, the reverse of the order in quant4x4_t.
    if (nz) mask |= 1u << b;
  }
  return mask;
}

// The DCs are reached through pointers and need not be evenly spaced, but they must come as top
// left, top right, bottom left, bottom right for the signs to fit.
template <class C>
int chroma_dc2x2_t(C* const dc[4], int16_t* levels, const quant4x4_params* q) {
  const int r = q->table_row;
  const int c0 = *dc[0], c1 = *dc[1], c2 = *dc[2], c3 = *dc[3];
  const int f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
  int nz = 0;
  for (int i = 0; i < 4; ++i) {
    levels[i] = quant_one(f[i], q->mult[r][0], int64_t(2) * q->rounding[r][0], q->qp_div6 + 16);
    nz |= levels[i];
  }
  // The DCs still hold their untransformed input here. Without clearing, they would enter the
  // inverse transform although no level is coded for them.
  if (!nz) {
    for (int k = 0; k < 4; ++k) *dc[k] = 0;
    return 0;
  }
  const int64_t t = int64_t(q->dequant[r][0]) << (q->qp_div6 + 1);
  const int L0 = levels[0], L1 = levels[1], L2 = levels[2], L3 = levels[3];
  const int g[4] = {L0 + L1 + L2 + L3, L0 - L1 + L2 - L3, L0 + L1 - L2 - L3, L0 - L1 - L2 + L3};
  // There is no rounding term, so the shift rounds down: with t = 62, g = 1 gives 0 but g = -1
  // gives -1.
  for (int k = 0; k < 4; ++k) *dc[k] = C((t * g[k]) >> 6);
  return 1;
}

// Vertical basis over block rows y = 0..3 and horizontal basis over block columns.
constexpr int kA[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
constexpr int kH[2][2] = {{1, 1}, {1, -1}};

template <class C>
int chroma_dc2x4_t(C* blocks, int16_t* levels, const quant4x4_params* q) {
  const int r = q->table_row;
  int nz = 0;
  for (int u = 0; u < 2; ++u)
    for (int v = 0; v < 4; ++v) {
      int f = 0;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 2; ++x) f += kH[u][x] * kA[v][y] * int(blocks[16 * (x + 2 * y)]);
      // The separate _dc tables and qp_div6_dc allow a different QP for the DCs than for the AC
      // coefficients, as H.264 requires for 4:2:2 chroma.
      int16_t l = quant_one(f, q->mult_dc[r][0], int64_t(2) * q->rounding_dc[r][0], q->qp_div6_dc + 16);
      // Levels are grouped by horizontal frequency u, with four vertical frequencies in each
      // group, not in raster order.
      levels[4 * u + v] = l;
      nz |= l;
    }
  if (!nz) {
    for (int k = 0; k < 8; ++k) blocks[16 * k] = 0;
    return 0;
  }
  const int64_t scale = int64_t(q->dequant_dc[r][0]) << q->qp_div6_dc;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) {
      int g = 0;
      for (int u = 0; u < 2; ++u)
        for (int v = 0; v < 4; ++v) g += kH[u][x] * kA[v][y] * levels[4 * u + v];
      // Unlike the 2x2 case, this rounds to nearest. The sums read only levels, so the DCs can be
      // overwritten as the loop goes.
      blocks[16 * (x + 2 * y)] = C((scale * g + 32) >> 6);
    }
  return 1;
}

}  // namespace

// The 8-bit functions pair uint8_t samples with int16_t coefficients. The 16-bit and _wide ones
// pair uint16_t samples with int32_t, which gives room for higher bit depths.
void residual4x4_8bit(const uint8_t* s, int ss, const uint8_t* p, int ps, int bw, int bh, int16_t* c) {
  residual<uint8_t, int16_t, 4>(s, ss, p, ps, bw, bh, c);
}
void residual8x8_8bit(const uint8_t* s, int ss, const uint8_t* p, int ps, int bw, int bh, int16_t* c) {
  residual<uint8_t, int16_t, 8>(s, ss, p, ps, bw, bh, c);
}
void residual4x4_16bit(const uint16_t* s, int ss, const uint16_t* p, int ps, int bw, int bh, int32_t* c) {
  residual<uint16_t, int32_t, 4>(s, ss, p, ps, bw, bh, c);
}
void residual8x8_16bit(const uint16_t* s, int ss, const uint16_t* p, int ps, int bw, int bh, int32_t* c) {
  residual<uint16_t, int32_t, 8>(s, ss, p, ps, bw, bh, c);
}
void fwd4x4(int n, int16_t* c) { fwd4x4_t(n, c); }
void fwd4x4_wide(int n, int32_t* c) { fwd4x4_t(n, c); }
void fwd8x8(int n, int16_t* c) { fwd8x8_t(n, c); }
void fwd8x8_wide(int n, int32_t* c) { fwd8x8_t(n, c); }
void inv4x4(int n, int16_t* c) { inv4x4_t(n, c); }
void inv4x4_wide(int n, int32_t* c) { inv4x4_t(n, c); }
void inv8x8(int n, int16_t* c) { inv8x8_t(n, c); }
void inv8x8_wide(int n, int32_t* c) { inv8x8_t(n, c); }
// With a separate DC stage the order is fwd4x4, dc_hadamard4x4, quant_dc4x4, dequant_dc4x4,
// inv4x4. quant4x4 with first = 1 does not touch the DCs, so it can run anywhere between the two
// transforms.
void dc_hadamard4x4(int16_t* b) { dc_hadamard_t(b); }
void dc_hadamard4x4_wide(int32_t* b) { dc_hadamard_t(b); }
int quant_dc4x4(int shift, int16_t* b, int16_t* l, uint16_t m, int32_t o, int f) {
  return quant_dc_t(shift, b, l, m, o, f);
}
int quant_dc4x4_wide(int shift, int32_t* b, int16_t* l, uint16_t m, int32_t o, int f) {
  return quant_dc_t(shift, b, l, m, o, f);
}
void dequant_dc4x4(int16_t* b, int32_t scale) { dequant_dc_t(b, scale); }
void dequant_dc4x4_wide(int32_t* b, int32_t scale) { dequant_dc_t(b, scale); }
uint32_t quant4x4(int n, int row, int16_t* c, int16_t* l, const quant4x4_params* q, int first) {
  return quant4x4_t(n, row, c, l, q, first);
}
uint32_t quant4x4_wide(int n, int row, int32_t* c, int16_t* l, const quant4x4_params* q, int first) {
  return quant4x4_t(n, row, c, l, q, first);
}
uint32_t quant8x8(int row, const quant8x8_params* q, int16_t* c, int16_t* l, int n) {
  return quant8x8_t(row, q, c, l, n);
}
uint32_t quant8x8_wide(int row, const quant8x8_params* q, int32_t* c, int16_t* l, int n) {
  return quant8x8_t(row, q, c, l, n);
}
void recon4x4_8bit(const uint8_t* p, int ps, const int16_t* c, uint8_t* r, int rs, int bw, int bh) {
  reconstruct<uint8_t, int16_t, 4>(p, ps, c, r, rs, bw, bh, 255);
}
void recon8x8_8bit(const uint8_t* p, int ps, const int16_t* c, uint8_t* r, int rs, int bw, int bh) {
  reconstruct<uint8_t, int16_t, 8>(p, ps, c, r, rs, bw, bh, 255);
}
// maxv is the largest sample value at the bit depth in use, such as 1023 for 10 bits.
void recon4x4_16bit(const uint16_t* p, int ps, const int32_t* c, uint16_t* r, int rs, int bw, int bh,
                    int maxv) {
  reconstruct<uint16_t, int32_t, 4>(p, ps, c, r, rs, bw, bh, maxv);
}
void recon8x8_16bit(const uint16_t* p, int ps, const int32_t* c, uint16_t* r, int rs, int bw, int bh,
                    int maxv) {
  reconstruct<uint16_t, int32_t, 8>(p, ps, c, r, rs, bw, bh, maxv);
}
int chroma_dc2x2_8bit(int16_t* const dc[4], int16_t* l, const quant4x4_params* q) {
  return chroma_dc2x2_t(dc, l, q);
}
int chroma_dc2x2_16bit(int32_t* const dc[4], int16_t* l, const quant4x4_params* q) {
  return chroma_dc2x2_t(dc, l, q);
}
// b holds eight blocks of 16 coefficients, two per block row, with the DC first in each.
int chroma_dc2x4_8bit(int16_t* b, int16_t* l, const quant4x4_params* q) { return chroma_dc2x4_t(b, l, q); }
int chroma_dc2x4_16bit(int32_t* b, int16_t* l, const quant4x4_params* q) { return chroma_dc2x4_t(b, l, q); }

}  // namespace avc
