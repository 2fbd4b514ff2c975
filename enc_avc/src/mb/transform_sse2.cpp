// SSE2 transform stages; every one equals its portable counterpart for the inputs the
// block coding pipelines pass (residuals of valid samples and their quantised levels).
#include <emmintrin.h>

#include <cstring>

#include "internal/transform_internal.h"

namespace avc::detail::sse2 {

namespace {

inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
// Exactly four bytes are read, so a row of a 4-wide block can be fetched without touching what
// follows it. The copy also makes p free of any alignment need.
inline __m128i load32(const void* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline void store64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void store32(void* p, __m128i v) {
  int32_t x = _mm_cvtsi128_si32(v);
  __builtin_memcpy(p, &x, 4);
}

// Transposes two 4x4 int16 blocks held side by side (lanes 0-3 and 4-7 of four rows).
inline void transpose_pair(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  // Interleaving the rows twice gathers columns: a starts with r0[0] r1[0] r0[1] r1[1], so ab0
  // holds columns 0 and 1 of the first block, and cd0 those of the second. The 64-bit unpacks then
  // put column k of both blocks into row k, the first block still in lanes 0-3.
  __m128i a = _mm_unpacklo_epi16(r0, r1), b = _mm_unpacklo_epi16(r2, r3);
  __m128i c = _mm_unpackhi_epi16(r0, r1), d = _mm_unpackhi_epi16(r2, r3);
  __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
  __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
  r0 = _mm_unpacklo_epi64(ab0, cd0);
  r1 = _mm_unpackhi_epi64(ab0, cd0);
  r2 = _mm_unpacklo_epi64(ab1, cd1);
  r3 = _mm_unpackhi_epi64(ab1, cd1);
}

// One 4-point forward butterfly per 16-bit lane, the four inputs lying across the registers.
// Inputs 1, 2, 3, 4 give s0 = 5, d0 = -3, s1 = 5, d1 = -1, hence 10, -7, 0, -1. A pass grows a
// value at most sixfold, so residuals within 255 reach at most 9180 after two passes and fit
// int16.
inline void fwd4_pass(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  __m128i s0 = _mm_add_epi16(x0, x3), d0 = _mm_sub_epi16(x0, x3);
  __m128i s1 = _mm_add_epi16(x1, x2), d1 = _mm_sub_epi16(x1, x2);
  x0 = _mm_add_epi16(s0, s1);
  x2 = _mm_sub_epi16(s0, s1);
  x1 = _mm_add_epi16(_mm_add_epi16(d0, d0), d1);
  x3 = _mm_sub_epi16(d0, _mm_add_epi16(d1, d1));
}
// The halvings are arithmetic shifts that round towards minus infinity (-1 >> 1 is -1), so this
// pass is not exactly linear and its rounding has to be kept as it is. With only d1 = 3 the
// results are 3, 1, -1, -3.
inline void inv4_pass(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3) {
  __m128i e0 = _mm_add_epi16(d0, d2), e1 = _mm_sub_epi16(d0, d2);
  __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(d1, 1), d3), e3 = _mm_add_epi16(d1, _mm_srai_epi16(d3, 1));
  d0 = _mm_add_epi16(e0, e3);
  d1 = _mm_add_epi16(e1, e2);
  d2 = _mm_sub_epi16(e1, e2);
  d3 = _mm_sub_epi16(e0, e3);
}

// Applies fn to a pair of 4x4 blocks at a and b (b may equal a scratch block).
template <class F>
inline void pair_4x4(int16_t* a, int16_t* b, F fn) {
  // Row i of a goes to the low half of ri and row i of b to the high half, the layout
  // transpose_pair expects. fn takes the rows by reference and leaves its results in them for the
  // stores below.
  __m128i r0 = _mm_unpacklo_epi64(load64(a), load64(b));
  __m128i r1 = _mm_unpacklo_epi64(load64(a + 4), load64(b + 4));
  __m128i r2 = _mm_unpacklo_epi64(load64(a + 8), load64(b + 8));
  __m128i r3 = _mm_unpacklo_epi64(load64(a + 12), load64(b + 12));
  fn(r0, r1, r2, r3);
  store64(a, r0), store64(a + 4, r1), store64(a + 8, r2), store64(a + 12, r3);
  store64(b, _mm_srli_si128(r0, 8)), store64(b + 4, _mm_srli_si128(r1, 8));
  store64(b + 8, _mm_srli_si128(r2, 8)), store64(b + 12, _mm_srli_si128(r3, 8));
}

// Runs fn over n consecutive blocks of 16 coefficients, two at a time. With an odd n the last
// block is paired with a zeroed spare whose result is dropped, so nothing past the n blocks is
// read or written: n = 3 handles blocks 0 and 1, then block 2 with the spare.
template <class F>
inline void each_pair(int n, int16_t* c, F fn) {
  int b = 0;
  for (; b + 2 <= n; b += 2) pair_4x4(c + 16 * b, c + 16 * (b + 1), fn);
  if (b < n) {
    alignas(16) int16_t spare[16] = {};
    pair_4x4(c + 16 * b, spare, fn);
  }
}

// 8x8 int16 transpose.
inline void transpose8(__m128i* r) {
  // Runs of one column grow from two values to four to eight: a0 pairs rows 0 and 1, b0 joins rows
  // 0-3, and the last unpack adds rows 4-7. All of r is read into temporaries before any of it is
  // overwritten, so it works in place.
  __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4), r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5), r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6), r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7), r[7] = _mm_unpackhi_epi64(b3, b7);
}

// The AVX2 transforms define helpers with these same names ahead of the same fwd8_pass.inc, so a
// change of name or meaning here has to be checked against that shared text as well as inv8_pass.
inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
inline __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
inline __m128i sr1(__m128i a) { return _mm_srai_epi16(a, 1); }
inline __m128i sr2(__m128i a) { return _mm_srai_epi16(a, 2); }

#include "fwd8_pass.inc"
// The even inputs form b0, b2, b4, b6 and the odd ones b1, b3, b5, b7; outputs k and 7 - k are the
// sum and difference of the same two terms. A lone d[0] = 64 gives 64 everywhere. A lone d[1] = 8
// gives a3 = 8, a5 = -8, a7 = 12, then b7 = 12, b5 = 10, b3 = 6, b1 = 3, so the outputs are 12,
// 10, 6, 3, -3, -6, -10, -12.
inline void inv8_pass(__m128i* d) {
  __m128i a0 = add(d[0], d[4]), a4 = sub(d[0], d[4]), a2 = sub(sr1(d[2]), d[6]), a6 = add(d[2], sr1(d[6]));
  __m128i b0 = add(a0, a6), b2 = add(a4, a2), b4 = sub(a4, a2), b6 = sub(a0, a6);
  __m128i a1 = sub(sub(sub(d[5], d[3]), d[7]), sr1(d[7]));
  __m128i a3 = sub(sub(add(d[1], d[7]), d[3]), sr1(d[3]));
  __m128i a5 = add(add(sub(d[7], d[1]), d[5]), sr1(d[5]));
  __m128i a7 = add(add(add(d[3], d[5]), d[1]), sr1(d[1]));
  __m128i b1 = add(a1, sr2(a7)), b7 = sub(a7, sr2(a1)), b3 = add(a3, sr2(a5)), b5 = sub(sr2(a3), a5);
  d[0] = add(b0, b7);
  d[1] = add(b2, b5);
  d[2] = add(b4, b3);
  d[3] = add(b6, b1);
  d[4] = sub(b6, b1);
  d[5] = sub(b4, b3);
  d[6] = sub(b2, b5);
  d[7] = sub(b0, b7);
}

// (|c| x m + o) >> s limited to 32767, with the sign of c; 8 coefficients, 32-bit math.
inline __m128i quant8(__m128i c, __m128i m, __m128i o_lo, __m128i o_hi, __m128i shift) {
  // The sign is an all-ones or all-zeros mask, and xor then subtract negates where it is set; the
  // same two steps put the sign back at the end. Working on magnitudes makes the rounding
  // symmetric: c = -100 with m = 8192, o = 16384 and a shift of 16 gives 835584 >> 16 = 12, hence
  // -12, just as 100 gives 12.
  __m128i sign = _mm_srai_epi16(c, 15);
  __m128i a = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);  // -32768 stays 0x8000 = 32768 unsigned
  // The low and high halves of the unsigned 16 x 16 product, interleaved below into 32-bit values:
  // positions 0-3 take o_lo and 4-7 take o_hi. Even 32768 x 65535 plus a non-negative int32 offset
  // stays below 2^32, so the sum cannot wrap.
  __m128i lo = _mm_mullo_epi16(a, m), hi = _mm_mulhi_epu16(a, m);
  __m128i p0 = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), o_lo), shift);
  __m128i p1 = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), o_hi), shift);
  // The callers shift by 15 or more, which leaves bit 31 clear, so the signed pack sees
  // non-negative values and only limits them to 32767. That limit also lets the sign be applied
  // without overflow.
  __m128i mag = _mm_packs_epi32(p0, p1);
  return _mm_sub_epi16(_mm_xor_si128(mag, sign), sign);
}
// ((l x dq) << qp_div6 + round) >> bits, truncated to 16 bits.
inline __m128i dequant8(__m128i l, __m128i dq, __m128i qshift, __m128i round, int bits) {
  // round has to be half of 1 << bits: the callers pass 8 with 4 and 32 with 6. For l = -3, dq =
  // 10 and qp_div6 = 0 with bits = 4, (-30 + 8) >> 4 = -2.
  __m128i lo = _mm_mullo_epi16(l, dq), hi = _mm_mulhi_epi16(l, dq);
  __m128i p0 = _mm_unpacklo_epi16(lo, hi), p1 = _mm_unpackhi_epi16(lo, hi);
  p0 = _mm_sra_epi32(_mm_add_epi32(_mm_sll_epi32(p0, qshift), round), _mm_cvtsi32_si128(bits));
  p1 = _mm_sra_epi32(_mm_add_epi32(_mm_sll_epi32(p1, qshift), round), _mm_cvtsi32_si128(bits));
  // Sign-extends the low 16 bits so that the pack below truncates instead of saturating: 40000
  // becomes -25536, where a direct pack would give 32767.
  p0 = _mm_srai_epi32(_mm_slli_epi32(p0, 16), 16);
  p1 = _mm_srai_epi32(_mm_slli_epi32(p1, 16), 16);
  return _mm_packs_epi32(p0, p1);
}

// Levels of one 8x8 block (raster order, 16-byte aligned) into `levels` in coding order: the block
// cleared with wide stores, then only the non-zero levels placed. Returns whether any is non-zero.
inline bool place_levels8(const int16_t* raster, int16_t* levels, const quant8x8_params* q) {
  // Bit r of nz stands for raster[r]. Each turn covers two rows, so its 16 bits land at 0, 16, 32
  // or 48.
  const __m128i z = _mm_setzero_si128();
  uint64_t nz = 0;
  for (int y = 0; y < 8; y += 2) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(raster + 8 * y));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(raster + 8 * y + 8));
    const int zero = _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, z), _mm_cmpeq_epi16(b, z)));
    // The complement of the 16-bit mask also sets the upper bits of the int; without the AND they
    // would mark later rows as non-zero.
    nz |= uint64_t(~zero & 0xFFFF) << (8 * y);
  }
  for (int i = 0; i < 8; ++i) storeu(levels + 8 * i, z);
  // slot maps a raster position to its place in levels, the opposite direction to the scan tables
  // of the 4x4 quantisers, so that only non-zero positions need a lookup.
  const uint8_t* slot = level_slots8.at[q->field_scan ? 1 : 0][q->cabac ? 1 : 0];
  // m & (m - 1) drops the lowest set bit: 0b1010 visits positions 1 and 3. The loop condition
  // keeps zero away from __builtin_ctzll, whose result is undefined there.
  for (uint64_t m = nz; m; m &= m - 1) {
    const int r = __builtin_ctzll(m);
    levels[slot[r]] = raster[r];
  }
  return nz != 0;
}

}  // namespace

// Blocks are taken left to right, then top to bottom, and written as consecutive runs of 16
// coefficients, while samples keep their own strides. With bw = 2, coef + 16 gets the block 4
// samples to the right and coef + 32 the one 4 rows down.
void residual4x4(const uint8_t* src, int ss, const uint8_t* pred, int ps, int bw, int bh, int16_t* coef) {
  const __m128i z = _mm_setzero_si128();
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx, coef += 16)
      for (int y = 0; y < 4; y += 2) {
        const uint8_t* s = src + (4 * by + y) * ss + 4 * bx;
        const uint8_t* p = pred + (4 * by + y) * ps + 4 * bx;
        __m128i sv = _mm_unpacklo_epi32(load32(s), load32(s + ss));
        __m128i pv = _mm_unpacklo_epi32(load32(p), load32(p + ps));
        // Interleaving with zero widens the unsigned samples to 16 bits, so the differences keep
        // the full range -255 to 255.
        storeu(coef + 4 * y, _mm_sub_epi16(_mm_unpacklo_epi8(sv, z), _mm_unpacklo_epi8(pv, z)));
      }
}
void residual8x8(const uint8_t* src, int ss, const uint8_t* pred, int ps, int bw, int bh, int16_t* coef) {
  const __m128i z = _mm_setzero_si128();
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx, coef += 64)
      for (int y = 0; y < 8; ++y) {
        __m128i sv = load64(src + (8 * by + y) * ss + 8 * bx);
        __m128i pv = load64(pred + (8 * by + y) * ps + 8 * bx);
        storeu(coef + 8 * y, _mm_sub_epi16(_mm_unpacklo_epi8(sv, z), _mm_unpacklo_epi8(pv, z)));
      }
}

// Works in place. The second transpose returns the coefficients to raster order, which the
// quantiser's tables are indexed by.
void fwd4x4(int n, int16_t* c) {
  each_pair(n, c, [](__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    fwd4_pass(r0, r1, r2, r3);  // columns (exact integers: order does not matter)
    transpose_pair(r0, r1, r2, r3);
    fwd4_pass(r0, r1, r2, r3);  // rows
    transpose_pair(r0, r1, r2, r3);
  });
}
// Rows and columns cannot be swapped here, because the halvings in inv4_pass round between the
// passes. The results are still scaled by 64; recon4x4 does the final rounding shift.
void inv4x4(int n, int16_t* c) {
  each_pair(n, c, [](__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    transpose_pair(r0, r1, r2, r3);
    inv4_pass(r0, r1, r2, r3);  // rows first, as H.264 does
    transpose_pair(r0, r1, r2, r3);
    inv4_pass(r0, r1, r2, r3);  // columns
  });
}
// Eight rows of eight values fill the registers, so blocks go one at a time with no pairing. The
// transpose comes first because the pass combines whole registers; the second one restores raster
// order before the column pass.
void fwd8x8(int n, int16_t* c) {
  for (int b = 0; b < n; ++b, c += 64) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i) r[i] = loadu(c + 8 * i);
    transpose8(r);
    fwd8_pass(r);  // rows
    transpose8(r);
    fwd8_pass(r);  // columns
    for (int i = 0; i < 8; ++i) storeu(c + 8 * i, r[i]);
  }
}
// Same order as fwd8x8, rows and then columns, and the shifts inside inv8_pass make that order
// matter. The division by 64 is left to recon8x8.
void inv8x8(int n, int16_t* c) {
  for (int b = 0; b < n; ++b, c += 64) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i) r[i] = loadu(c + 8 * i);
    transpose8(r);
    inv8_pass(r);
    transpose8(r);
    inv8_pass(r);
    for (int i = 0; i < 8; ++i) storeu(c + 8 * i, r[i]);
  }
}

// Quantises n blocks, replacing coef by its dequantised values and writing the levels in scan
// order. The returned mask has the first block in its highest used bit: with n = 3 and only block
// 0 coded it is 4. With first = 1, coef[0] and levels[0] come out unchanged and do not count
// towards the mask.
uint32_t quant4x4(int n, int row, int16_t* coef, int16_t* levels, const quant4x4_params* q, int first) {
  const uint8_t* scan = q->field_scan ? field_scan4x4 : zigzag_scan4x4;
  const uint16_t* m = q->mult[row];
  const int16_t* dq = q->dequant[row];
  const int32_t* o = q->rounding[row];
  // The multiplier and dequantiser tables keep each row of four at the start of a row of eight,
  // hence the steps of 8. The rounding offsets are sixteen consecutive values and load directly.
  const __m128i m0 = _mm_unpacklo_epi64(load64(m), load64(m + 8));
  const __m128i m1 = _mm_unpacklo_epi64(load64(m + 16), load64(m + 24));
  const __m128i d0 = _mm_unpacklo_epi64(load64(dq), load64(dq + 8));
  const __m128i d1 = _mm_unpacklo_epi64(load64(dq + 16), load64(dq + 24));
  const __m128i o0 = loadu(o), o1 = loadu(o + 4), o2 = loadu(o + 8), o3 = loadu(o + 12);
  const __m128i shift = _mm_cvtsi32_si128(q->qp_div6 + 15);
  const __m128i qshift = _mm_cvtsi32_si128(q->qp_div6);
  const __m128i round = _mm_set1_epi32(8);
  uint32_t mask = 0;
  for (int b = 0; b < n; ++b, coef += 16, levels += 16) {
    // Taken before coef is overwritten, so that both paths below can put it back when first is
    // set.
    const int16_t dc = coef[0];
    __m128i l0 = quant8(loadu(coef), m0, o0, o1, shift);
    __m128i l1 = quant8(loadu(coef + 8), m1, o2, o3, shift);
    if (first) l0 = _mm_insert_epi16(l0, 0, 0);  // the DC position is coded apart
    const __m128i z = _mm_setzero_si128();
    // The OR is zero in all eight lanes only if all sixteen levels are zero. It comes after the DC
    // level is cleared, so a DC on its own does not make the block coded.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(l0, l1), z)) == 0xFFFF) {
      // Most blocks quantise to nothing: no scan, and the dequantised block is zero.
      storeu(coef, z);
      storeu(coef + 8, z);
      const int16_t kept = first ? levels[0] : 0;  // not the kernel's to clear when first is 1
      storeu(levels, z);
      storeu(levels + 8, z);
      if (first) {
        levels[0] = kept;
        coef[0] = dc;
      }
      mask = 2 * mask;
      continue;
    }
    alignas(16) int16_t raster[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(raster), l0);
    _mm_store_si128(reinterpret_cast<__m128i*>(raster + 8), l1);
    storeu(coef, dequant8(l0, d0, qshift, round, 4));
    storeu(coef + 8, dequant8(l1, d1, qshift, round, 4));
    // The cleared level has dequantised to (0 + 8) >> 4 = 0 here, so the saved DC has to be
    // restored.
    if (first) coef[0] = dc;
    // scan[p] is the raster position of the p-th level in coding order; starting at first leaves
    // levels[0] alone when the DC is coded apart.
    for (int p = first; p < 16; ++p) levels[p] = raster[scan[p]];
    mask = 2 * mask + 1;
  }
  return mask;
}

// Unlike quant4x4, block b sets bit b, so with n = 3 and only block 0 coded the mask is 1, and n
// must not exceed 32. There is no separate DC: all 64 positions are quantised. Both shifts are
// larger too, qp_div6 + 16 for the levels and 6 bits for the dequantiser.
uint32_t quant8x8(int row, const quant8x8_params* q, int16_t* coef, int16_t* levels, int n) {
  const uint16_t* m = q->mult[row];
  const int16_t* dq = q->dequant[row];
  const int32_t* o = q->rounding[row];
  const __m128i shift = _mm_cvtsi32_si128(q->qp_div6 + 16);
  const __m128i qshift = _mm_cvtsi32_si128(q->qp_div6);
  const __m128i round = _mm_set1_epi32(32);
  uint32_t mask = 0;
  const __m128i z = _mm_setzero_si128();
  for (int b = 0; b < n; ++b, coef += 64, levels += 64) {
    __m128i l[8], any = z;
    for (int y = 0; y < 8; ++y) {
      // The offsets are 32-bit, so one row of eight needs two loads of them beside one of
      // coefficients and one of multipliers.
      l[y] = quant8(loadu(coef + 8 * y), loadu(m + 8 * y), loadu(o + 8 * y), loadu(o + 8 * y + 4), shift);
      any = _mm_or_si128(any, l[y]);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, z)) == 0xFFFF) {
      // Most blocks quantise to nothing: no dequantisation and no scan.
      for (int y = 0; y < 8; ++y) storeu(coef + 8 * y, z), storeu(levels + 8 * y, z);
      continue;
    }
    alignas(16) int16_t raster[64];
    for (int y = 0; y < 8; ++y) {
      _mm_store_si128(reinterpret_cast<__m128i*>(raster + 8 * y), l[y]);
      storeu(coef + 8 * y, dequant8(l[y], loadu(dq + 8 * y), qshift, round, 6));
    }
    if (place_levels8(raster, levels, q)) mask |= 1u << b;
  }
  return mask;
}

void recon4x4(const uint8_t* pred, int ps, const int16_t* coef, uint8_t* rec, int rs, int bw, int bh) {
  const __m128i z = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx, coef += 16)
      for (int y = 0; y < 4; y += 2) {
        const uint8_t* p = pred + (4 * by + y) * ps + 4 * bx;
        uint8_t* r = rec + (4 * by + y) * rs + 4 * bx;
        // (c + 32) >> 6 == ((c >> 5) + 1) >> 1 without 16-bit overflow.
        __m128i c = _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(loadu(coef + 4 * y), 5), one), 1);
        __m128i pv = _mm_unpacklo_epi8(_mm_unpacklo_epi32(load32(p), load32(p + ps)), z);
        // The rounded residual lies within -512 to 512, so adding a sample cannot overflow 16
        // bits, and the unsigned pack clips the sum to 0-255.
        __m128i v = _mm_packus_epi16(_mm_add_epi16(pv, c), z);
        store32(r, v);
        store32(r + rs, _mm_srli_si128(v, 4));
      }
}
void recon8x8(const uint8_t* pred, int ps, const int16_t* coef, uint8_t* rec, int rs, int bw, int bh) {
  const __m128i z = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx, coef += 64)
      for (int y = 0; y < 8; ++y) {
        // For c = 100 this is 100 >> 5 = 3, then (3 + 1) >> 1 = 2, equal to (100 + 32) >> 6.
        // Adding 32 directly would wrap for coefficients above 32735.
        __m128i c = _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(loadu(coef + 8 * y), 5), one), 1);
        __m128i pv = _mm_unpacklo_epi8(load64(pred + (8 * by + y) * ps + 8 * bx), z);
        store64(rec + (8 * by + y) * rs + 8 * bx, _mm_packus_epi16(_mm_add_epi16(pv, c), z));
      }
}

// ---- 16-bit samples, int32 coefficients ----
namespace {
inline void transpose4_32(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  __m128i a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpacklo_epi32(r2, r3);
  __m128i c = _mm_unpackhi_epi32(r0, r1), d = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(a, b), r1 = _mm_unpackhi_epi64(a, b);
  r2 = _mm_unpacklo_epi64(c, d), r3 = _mm_unpackhi_epi64(c, d);
}
inline void fwd4_pass32(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  __m128i s0 = _mm_add_epi32(x0, x3), d0 = _mm_sub_epi32(x0, x3);
  __m128i s1 = _mm_add_epi32(x1, x2), d1 = _mm_sub_epi32(x1, x2);
  x0 = _mm_add_epi32(s0, s1);
  x2 = _mm_sub_epi32(s0, s1);
  x1 = _mm_add_epi32(_mm_add_epi32(d0, d0), d1);
  x3 = _mm_sub_epi32(d0, _mm_add_epi32(d1, d1));
}
// Same steps as inv4_pass on 32-bit lanes, with the same downward rounding of the halved terms.
inline void inv4_pass32(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3) {
  __m128i e0 = _mm_add_epi32(d0, d2), e1 = _mm_sub_epi32(d0, d2);
  __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(d1, 1), d3), e3 = _mm_add_epi32(d1, _mm_srai_epi32(d3, 1));
  d0 = _mm_add_epi32(e0, e3);
  d1 = _mm_add_epi32(e1, e2);
  d2 = _mm_sub_epi32(e1, e2);
  d3 = _mm_sub_epi32(e0, e3);
}
}  // namespace

// A row of four int32 values fills a register, so each block is transformed alone and an odd n
// needs no spare block.
void fwd4x4_hbd(int n, int32_t* c) {
  for (int b = 0; b < n; ++b, c += 16) {
    __m128i r0 = loadu(c), r1 = loadu(c + 4), r2 = loadu(c + 8), r3 = loadu(c + 12);
    fwd4_pass32(r0, r1, r2, r3);
    transpose4_32(r0, r1, r2, r3);
    fwd4_pass32(r0, r1, r2, r3);
    transpose4_32(r0, r1, r2, r3);
    storeu(c, r0), storeu(c + 4, r1), storeu(c + 8, r2), storeu(c + 12, r3);
  }
}
void inv4x4_hbd(int n, int32_t* c) {
  for (int b = 0; b < n; ++b, c += 16) {
    __m128i r0 = loadu(c), r1 = loadu(c + 4), r2 = loadu(c + 8), r3 = loadu(c + 12);
    transpose4_32(r0, r1, r2, r3);
    inv4_pass32(r0, r1, r2, r3);
    transpose4_32(r0, r1, r2, r3);
    inv4_pass32(r0, r1, r2, r3);
    storeu(c, r0), storeu(c + 4, r1), storeu(c + 8, r2), storeu(c + 12, r3);
  }
}
namespace {
// N has to be a multiple of 4, as each step handles four samples. The comparison below is signed,
// so maxv may be at most 32767.
template <int N>
void recon_hbd(const uint16_t* pred, int ps, const int32_t* coef, uint16_t* rec, int rs, int bw, int bh,
               int maxv) {
  const __m128i z = _mm_setzero_si128(), r32 = _mm_set1_epi32(32), vmax = _mm_set1_epi16(short(maxv));
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx, coef += N * N)
      for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; x += 4) {
          const uint16_t* p = pred + (N * by + y) * ps + N * bx + x;
          // 32-bit lanes leave room to add 32 before the shift, so the two-step rounding of the
          // 8-bit versions is not needed.
          __m128i c = _mm_srai_epi32(_mm_add_epi32(loadu(coef + N * y + x), r32), 6);
          __m128i v = _mm_add_epi32(_mm_unpacklo_epi16(load64(p), z), c);
          // Saturating pack keeps the order of values, so clipping after it is exact.
          v = _mm_packs_epi32(v, v);
          // With maxv = 1023, a prediction of 1000 plus a residual of 100 is stored as 1023, and a
          // negative sum as 0.
          v = _mm_min_epi16(_mm_max_epi16(v, z), vmax);
          store64(rec + (N * by + y) * rs + N * bx + x, v);
        }
}
}  // namespace
void recon4x4_hbd(const uint16_t* p, int ps, const int32_t* c, uint16_t* r, int rs, int bw, int bh, int m) {
  recon_hbd<4>(p, ps, c, r, rs, bw, bh, m);
}
void recon8x8_hbd(const uint16_t* p, int ps, const int32_t* c, uint16_t* r, int rs, int bw, int bh, int m) {
  recon_hbd<8>(p, ps, c, r, rs, bw, bh, m);
}

// ---- 16-bit path: quantisers on 32-bit lanes ----
// (The 8x8 transforms on 32-bit lanes measured no faster than the portable ones.)
namespace {

// Low 32 bits of a x b for unsigned 32-bit lanes.
inline __m128i mullo32(__m128i a, __m128i b) {
  // SSE2 multiplies only lanes 0 and 2 to 64 bits, so lanes 1 and 3 are shifted down for a second
  // multiply. The shuffles keep the low half of each product and the unpack restores the order 0,
  // 1, 2, 3.
  __m128i even = _mm_mul_epu32(a, b);
  __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Eight int32 coefficients (two registers) -> eight int16 levels; coefficients replaced
// by their dequantised values.
inline __m128i quant_wide8(int32_t* c, const uint16_t* m, const int32_t* o0, const int32_t* o1,
                           const int16_t* dq, __m128i shift, __m128i qshift, __m128i round, __m128i bits) {
  const __m128i z = _mm_setzero_si128();
  __m128i c0 = loadu(c), c1 = loadu(c + 4);
  __m128i s0 = _mm_srai_epi32(c0, 31), s1 = _mm_srai_epi32(c1, 31);
  __m128i a0 = _mm_sub_epi32(_mm_xor_si128(c0, s0), s0), a1 = _mm_sub_epi32(_mm_xor_si128(c1, s1), s1);
  __m128i mv = loadu(m);
  // Only the low 32 bits of the product are kept and the shift is unsigned, so |c| x m + o has to
  // stay below 2^32 for a correct level.
  __m128i p0 = _mm_srl_epi32(_mm_add_epi32(mullo32(a0, _mm_unpacklo_epi16(mv, z)), loadu(o0)), shift);
  __m128i p1 = _mm_srl_epi32(_mm_add_epi32(mullo32(a1, _mm_unpackhi_epi16(mv, z)), loadu(o1)), shift);
  // The 32-bit masks are 0 or -1, which the saturating pack carries to 16 bits unchanged.
  __m128i sign = _mm_packs_epi32(s0, s1);
  __m128i l = _mm_packs_epi32(p0, p1);  // limits the magnitude to 32767
  l = _mm_sub_epi16(_mm_xor_si128(l, sign), sign);
  __m128i dv = loadu(dq);
  __m128i lo = _mm_mullo_epi16(l, dv), hi = _mm_mulhi_epi16(l, dv);
  // The dequantised values stay 32 bits wide because the coefficients are int32; the 16-bit
  // truncation of dequant8 has no place here.
  __m128i d0 = _mm_sra_epi32(_mm_add_epi32(_mm_sll_epi32(_mm_unpacklo_epi16(lo, hi), qshift), round), bits);
  __m128i d1 = _mm_sra_epi32(_mm_add_epi32(_mm_sll_epi32(_mm_unpackhi_epi16(lo, hi), qshift), round), bits);
  storeu(c, d0);
  storeu(c + 4, d1);
  return l;
}

}  // namespace

uint32_t quant4x4_hbd(int n, int row, int32_t* coef, int16_t* levels, const quant4x4_params* q, int first) {
  const uint8_t* scan = q->field_scan ? field_scan4x4 : zigzag_scan4x4;
  const uint16_t* m = q->mult[row];
  const int16_t* dq = q->dequant[row];
  const int32_t* o = q->rounding[row];
  // Rows 0-1 and 2-3 of the 4x4 tables as eight consecutive values.
  alignas(16) uint16_t m8[16];
  alignas(16) int16_t d8[16];
  // Drops the unused half of each table row: m8[5], row 1 and column 1, comes from m[9].
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) m8[4 * y + x] = m[x + 8 * y], d8[4 * y + x] = dq[x + 8 * y];
  const __m128i shift = _mm_cvtsi32_si128(q->qp_div6 + 15), qshift = _mm_cvtsi32_si128(q->qp_div6);
  const __m128i round = _mm_set1_epi32(8), bits = _mm_cvtsi32_si128(4);
  uint32_t mask = 0;
  for (int b = 0; b < n; ++b, coef += 16, levels += 16) {
    const int32_t dc = coef[0];
    alignas(16) int16_t raster[16];
    __m128i l0 = quant_wide8(coef, m8, o, o + 4, d8, shift, qshift, round, bits);
    __m128i l1 = quant_wide8(coef + 8, m8 + 8, o + 8, o + 12, d8 + 8, shift, qshift, round, bits);
    _mm_store_si128(reinterpret_cast<__m128i*>(raster), l0);
    _mm_store_si128(reinterpret_cast<__m128i*>(raster + 8), l1);
    // quant_wide8 has processed the DC like any other position, so its coefficient is restored and
    // its level cleared before the scan and the mask test see it.
    if (first) {
      coef[0] = dc;
      raster[0] = 0;
    }
    for (int p = first; p < 16; ++p) levels[p] = raster[scan[p]];
    __m128i any = _mm_or_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(raster)),
                               _mm_load_si128(reinterpret_cast<const __m128i*>(raster + 8)));
    // The comparison adds 1 for a block with any non-zero level, giving the same mask order as
    // quant4x4: the first block ends up highest.
    mask = 2 * mask + (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF);
  }
  return mask;
}

// There is no shortcut for empty blocks: zero levels dequantise to (0 + 32) >> 6 = 0, and
// place_levels8 clears the output and reports whether bit b is to be set. As in quant8x8, n must
// not exceed 32.
uint32_t quant8x8_hbd(int row, const quant8x8_params* q, int32_t* coef, int16_t* levels, int n) {
  const uint16_t* m = q->mult[row];
  const int16_t* dq = q->dequant[row];
  const int32_t* o = q->rounding[row];
  const __m128i shift = _mm_cvtsi32_si128(q->qp_div6 + 16), qshift = _mm_cvtsi32_si128(q->qp_div6);
  const __m128i round = _mm_set1_epi32(32), bits = _mm_cvtsi32_si128(6);
  uint32_t mask = 0;
  for (int b = 0; b < n; ++b, coef += 64, levels += 64) {
    alignas(16) int16_t raster[64];
    for (int y = 0; y < 8; ++y) {
      __m128i l = quant_wide8(coef + 8 * y, m + 8 * y, o + 8 * y, o + 8 * y + 4, dq + 8 * y, shift, qshift,
                              round, bits);
      _mm_store_si128(reinterpret_cast<__m128i*>(raster + 8 * y), l);
    }
    if (place_levels8(raster, levels, q)) mask |= 1u << b;
  }
  return mask;
}

}  // namespace avc::detail::sse2
