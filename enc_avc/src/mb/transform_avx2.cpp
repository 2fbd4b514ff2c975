// AVX2 members of the 8-bit transform family: the 8x8 residual, the forward transforms and the
// quantisers, with a 4x4 block or a row of an 8x8 block per 128-bit lane and a whole 4x4 block
// per register in the quantiser. Compiled with -mavx2 and reached only through the selection;
// everything here is file-local and its tables are compile-time constants, so no AVX2 code runs
// before the selection picks it.
#include <immintrin.h>

#include <cstdint>

#include "internal/transform_internal.h"

namespace avc::detail::avx2 {
namespace {

inline __m128i load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline void store256(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
// a in the low lane, b in the high lane.
inline __m256i two(__m128i a, __m128i b) { return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1); }
// Sixteen residuals of one row of samples.
inline __m256i diff16(const uint8_t* s, const uint8_t* p) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(load128(s)), _mm256_cvtepu8_epi16(load128(p)));
}
inline void store_two(void* a, void* b, __m256i v) {
  store128(a, _mm256_castsi256_si128(v));
  store128(b, _mm256_extracti128_si256(v, 1));
}

// The butterflies and transposes are written once for both register widths: the 256-bit form
// works on two independent 128-bit lanes, each exactly what the 128-bit form does.
inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
inline __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
inline __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
inline __m128i sr1(__m128i a) { return _mm_srai_epi16(a, 1); }
inline __m256i sr1(__m256i a) { return _mm256_srai_epi16(a, 1); }
inline __m128i sr2(__m128i a) { return _mm_srai_epi16(a, 2); }
inline __m256i sr2(__m256i a) { return _mm256_srai_epi16(a, 2); }
inline __m128i lo16(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
inline __m256i lo16(__m256i a, __m256i b) { return _mm256_unpacklo_epi16(a, b); }
inline __m128i hi16(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
inline __m256i hi16(__m256i a, __m256i b) { return _mm256_unpackhi_epi16(a, b); }
inline __m128i lo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
inline __m256i lo32(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
inline __m128i hi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
inline __m256i hi32(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
inline __m128i lo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
inline __m256i lo64(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
inline __m128i hi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }
inline __m256i hi64(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }

// One 4x4 block per lane, rows 0-1 in r01 and 2-3 in r23: the butterflies pair the halves of
// the registers, so that no other block is needed beside it.
inline __m128i swap_halves(__m128i a) { return _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)); }
inline __m256i swap_halves(__m256i a) { return _mm256_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)); }
inline __m128i and_high(__m128i a) { return _mm_and_si128(a, _mm_set_epi64x(-1, 0)); }
inline __m256i and_high(__m256i a) { return _mm256_and_si256(a, _mm256_set_epi64x(-1, 0, -1, 0)); }
template <class V>
inline void fwd4_pass(V& r01, V& r23) {
  const V r32 = swap_halves(r23);
  const V s = add(r01, r32), d = sub(r01, r32);  // s0 s1, d0 d1
  const V a = lo64(s, d), b = hi64(s, d);        // s0 d0, s1 d1
  r01 = add(add(a, b), and_high(a));             // s0 + s1, 2 d0 + d1
  r23 = sub(sub(a, b), and_high(b));             // s0 - s1, d0 - 2 d1
}
template <class V>
inline void transpose4(V& r01, V& r23) {
  const V t0 = lo16(r01, r23), t1 = hi16(r01, r23);
  r01 = lo16(t0, t1);
  r23 = hi16(t0, t1);
}
template <class V>
inline void fwd4_block(V& r01, V& r23) {
  fwd4_pass(r01, r23);  // columns
  transpose4(r01, r23);
  fwd4_pass(r01, r23);  // rows
  transpose4(r01, r23);
}

// Transposes the 8x8 block of each lane.
template <class V>
inline void transpose8(V* r) {
  const V a0 = lo16(r[0], r[1]), a1 = hi16(r[0], r[1]), a2 = lo16(r[2], r[3]), a3 = hi16(r[2], r[3]);
  const V a4 = lo16(r[4], r[5]), a5 = hi16(r[4], r[5]), a6 = lo16(r[6], r[7]), a7 = hi16(r[6], r[7]);
  const V b0 = lo32(a0, a2), b1 = hi32(a0, a2), b2 = lo32(a1, a3), b3 = hi32(a1, a3);
  const V b4 = lo32(a4, a6), b5 = hi32(a4, a6), b6 = lo32(a5, a7), b7 = hi32(a5, a7);
  r[0] = lo64(b0, b4), r[1] = hi64(b0, b4), r[2] = lo64(b1, b5), r[3] = hi64(b1, b5);
  r[4] = lo64(b2, b6), r[5] = hi64(b2, b6), r[6] = lo64(b3, b7), r[7] = hi64(b3, b7);
}
#include "fwd8_pass.inc"
template <class V>
inline void fwd8_both(V* r) {
  transpose8(r);
  fwd8_pass(r);  // rows
  transpose8(r);
  fwd8_pass(r);  // columns
}

// (|c| x m + o) >> s limited to 32767, with the sign of c; 32-bit sums. The in-lane unpacks give
// the sums of positions 0-3 and 8-11 (o_lo) and of 4-7 and 12-15 (o_hi).
inline __m256i quant16(__m256i c, __m256i m, __m256i o_lo, __m256i o_hi, __m128i shift) {
  const __m256i a = _mm256_abs_epi16(c);  // -32768 gives 0x8000: 32768 unsigned
  const __m256i lo = _mm256_mullo_epi16(a, m), hi = _mm256_mulhi_epu16(a, m);
  const __m256i p0 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), o_lo), shift);
  const __m256i p1 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), o_hi), shift);
  // sign_epi16 zeroes where its second operand is zero: c | 1 has the sign of c and never is.
  return _mm256_sign_epi16(_mm256_packs_epi32(p0, p1), _mm256_or_si256(c, _mm256_set1_epi16(1)));
}
// The rounding offsets of sixteen positions in quant16's order.
inline void rounding16(const int32_t* o, __m256i& lo, __m256i& hi) {
  lo = two(load128(o), load128(o + 8));
  hi = two(load128(o + 4), load128(o + 12));
}

// ((l x d) << qp_div6 + 2^(bits - 1)) >> bits truncated to 16 bits, from the halves of the 32-bit
// products, without widening: from qp_div6 = bits on it is the low half shifted left; below, it
// is the high half and the low one shifted by k = bits - qp_div6, the rounding carrying from the
// low half into the high one.
struct dequantiser {
  bool shift_only;
  __m128i left, k, rest;
  __m256i round;
  dequantiser(int qp_div6, int bits)
      : shift_only(qp_div6 >= bits),
        left(_mm_cvtsi32_si128(qp_div6 - bits)),
        k(_mm_cvtsi32_si128(bits - qp_div6)),
        rest(_mm_cvtsi32_si128(16 - bits + qp_div6)),
        round(_mm256_set1_epi16(qp_div6 < bits ? int16_t(1 << (bits - qp_div6 - 1)) : int16_t(0))) {}
  __m256i operator()(__m256i l, __m256i d) const {
    const __m256i lo = _mm256_mullo_epi16(l, d);
    if (shift_only) return _mm256_sll_epi16(lo, left);
    const __m256i hi = _mm256_mulhi_epi16(l, d), lo2 = _mm256_add_epi16(lo, round);
    // The rounding (at most 32) carries out exactly where the top bit goes from set to clear.
    const __m256i carry = _mm256_srli_epi16(_mm256_andnot_si256(lo2, lo), 15);
    return _mm256_or_si256(_mm256_sll_epi16(_mm256_add_epi16(hi, carry), rest), _mm256_srl_epi16(lo2, k));
  }
};

// A 4x4 block's levels from raster into scan order with two byte shuffles: one within each lane,
// one from the other lane (0x80 clears a byte).
struct scan_shuffle {
  alignas(32) uint8_t same[32];
  alignas(32) uint8_t other[32];
};
consteval scan_shuffle make_scan_shuffle(const uint8_t (&scan)[16]) {
  scan_shuffle t{};
  for (int p = 0; p < 16; ++p) {
    const int s = scan[p], at = 2 * p, from = 2 * (s % 8);
    const bool same = s / 8 == p / 8;
    t.same[at] = same ? uint8_t(from) : 0x80;
    t.same[at + 1] = same ? uint8_t(from + 1) : 0x80;
    t.other[at] = same ? 0x80 : uint8_t(from);
    t.other[at + 1] = same ? 0x80 : uint8_t(from + 1);
  }
  return t;
}
constexpr scan_shuffle scan4[2] = {make_scan_shuffle(zigzag_scan4x4), make_scan_shuffle(field_scan4x4)};

inline __m256i scan16(__m256i l, const scan_shuffle& s) {
  const __m256i swapped = _mm256_permute4x64_epi64(l, 0x4E);
  return _mm256_or_si256(_mm256_shuffle_epi8(l, load256(s.same)),
                         _mm256_shuffle_epi8(swapped, load256(s.other)));
}

// Rows of four of a 4x4 table kept at the start of rows of eight.
template <class T>
inline __m256i rows_of_four(const T* t) {
  return two(_mm_unpacklo_epi64(load64(t), load64(t + 8)),
             _mm_unpacklo_epi64(load64(t + 16), load64(t + 24)));
}

template <bool First>
uint32_t quant4x4_t(int n, int row, int16_t* coef, int16_t* levels, const quant4x4_params* q) {
  const __m256i m = rows_of_four(q->mult[row]), d = rows_of_four(q->dequant[row]);
  __m256i o_lo, o_hi;
  rounding16(q->rounding[row], o_lo, o_hi);
  const __m128i shift = _mm_cvtsi32_si128(q->qp_div6 + 15);
  const dequantiser dequant(q->qp_div6, 4);
  const scan_shuffle& scan = scan4[q->field_scan ? 1 : 0];
  // With First the DC is coded apart: its coefficient and level stay as they are.
  const __m256i z = _mm256_setzero_si256();
  const __m256i keep = First ? _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) : z;
  uint32_t mask = 0;
  for (int b = 0; b < n; ++b, coef += 16, levels += 16) {
    const __m256i c = load256(coef);
    __m256i l = quant16(c, m, o_lo, o_hi, shift);
    if (First) l = _mm256_andnot_si256(keep, l);
    mask *= 2;
    if (_mm256_testz_si256(l, l)) {
      // Most blocks quantise to nothing: no scan, and the dequantised block is zero.
      store256(coef, First ? _mm256_and_si256(c, keep) : z);
      store256(levels, First ? _mm256_and_si256(load256(levels), keep) : z);
      continue;
    }
    // Position 0 of both results is zero with First (its level was cleared).
    const __m256i dq = dequant(l, d), sc = scan16(l, scan);
    store256(coef, First ? _mm256_or_si256(dq, _mm256_and_si256(c, keep)) : dq);
    store256(levels, First ? _mm256_or_si256(sc, _mm256_and_si256(load256(levels), keep)) : sc);
    mask += 1;
  }
  return mask;
}

// Bit i set where value i of a then b (32 in all) is non-zero.
inline uint32_t nonzero32(__m256i a, __m256i b) {
  const __m256i z = _mm256_setzero_si256();
  // The in-lane pack interleaves the halves of a and b; the permute puts them back in order.
  const __m256i zero = _mm256_packs_epi16(_mm256_cmpeq_epi16(a, z), _mm256_cmpeq_epi16(b, z));
  return ~uint32_t(_mm256_movemask_epi8(_mm256_permute4x64_epi64(zero, 0xD8)));
}

}  // namespace

void residual8x8(const uint8_t* src, int ss, const uint8_t* pred, int ps, int bw, int bh, int16_t* coef) {
  if (bw % 2 == 0) {
    // Two blocks side by side: two rows of both, then two rows of each block per store.
    for (int by = 0; by < bh; ++by)
      for (int bx = 0; bx < bw; bx += 2, coef += 128) {
        const uint8_t* s = src + 8 * by * ss + 8 * bx;
        const uint8_t* p = pred + 8 * by * ps + 8 * bx;
        for (int y = 0; y < 8; y += 2) {
          const __m256i a = diff16(s + y * ss, p + y * ps), b = diff16(s + (y + 1) * ss, p + (y + 1) * ps);
          store256(coef + 8 * y, _mm256_permute2x128_si256(a, b, 0x20));
          store256(coef + 64 + 8 * y, _mm256_permute2x128_si256(a, b, 0x31));
        }
      }
    return;
  }
  // Odd widths block by block, a row per register.
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx, coef += 64) {
      const uint8_t* s = src + 8 * by * ss + 8 * bx;
      const uint8_t* p = pred + 8 * by * ps + 8 * bx;
      for (int y = 0; y < 8; ++y, s += ss, p += ps)
        store128(coef + 8 * y, _mm_sub_epi16(_mm_cvtepu8_epi16(load64(s)), _mm_cvtepu8_epi16(load64(p))));
    }
}

void fwd4x4(int n, int16_t* c) {
  // A block per lane (four in a row measured no faster).
  int b = 0;
  for (; b + 2 <= n; b += 2, c += 32) {
    __m256i r01 = two(load128(c), load128(c + 16)), r23 = two(load128(c + 8), load128(c + 24));
    fwd4_block(r01, r23);
    store_two(c, c + 16, r01);
    store_two(c + 8, c + 24, r23);
  }
  if (b < n) {  // a lone block in 128-bit registers
    __m128i r01 = load128(c), r23 = load128(c + 8);
    fwd4_block(r01, r23);
    store128(c, r01);
    store128(c + 8, r23);
  }
}

void fwd8x8(int n, int16_t* c) {
  int b = 0;
  for (; b + 2 <= n; b += 2, c += 128) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = two(load128(c + 8 * i), load128(c + 64 + 8 * i));
    fwd8_both(r);
    for (int i = 0; i < 8; ++i) store_two(c + 8 * i, c + 64 + 8 * i, r[i]);
  }
  if (b < n) {  // a lone block in 128-bit registers
    __m128i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load128(c + 8 * i);
    fwd8_both(r);
    for (int i = 0; i < 8; ++i) store128(c + 8 * i, r[i]);
  }
}

uint32_t quant4x4(int n, int row, int16_t* coef, int16_t* levels, const quant4x4_params* q, int first) {
  return first ? quant4x4_t<true>(n, row, coef, levels, q) : quant4x4_t<false>(n, row, coef, levels, q);
}

uint32_t quant8x8(int row, const quant8x8_params* q, int16_t* coef, int16_t* levels, int n) {
  const uint16_t* m = q->mult[row];
  const int16_t* dq = q->dequant[row];
  __m256i o_lo[4], o_hi[4];
  for (int k = 0; k < 4; ++k) rounding16(q->rounding[row] + 16 * k, o_lo[k], o_hi[k]);
  const __m128i shift = _mm_cvtsi32_si128(q->qp_div6 + 16);
  const dequantiser dequant(q->qp_div6, 6);
  const uint8_t* slot = level_slots8.at[q->field_scan ? 1 : 0][q->cabac ? 1 : 0];
  const __m256i z = _mm256_setzero_si256();
  uint32_t mask = 0;
  for (int b = 0; b < n; ++b, coef += 64, levels += 64) {
    __m256i l[4];
    for (int k = 0; k < 4; ++k)
      l[k] = quant16(load256(coef + 16 * k), load256(m + 16 * k), o_lo[k], o_hi[k], shift);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(l[0], l[1]), _mm256_or_si256(l[2], l[3]));
    for (int k = 0; k < 4; ++k) store256(levels + 16 * k, z);
    if (_mm256_testz_si256(any, any)) {
      // Most blocks quantise to nothing: no dequantisation and no scan.
      for (int k = 0; k < 4; ++k) store256(coef + 16 * k, z);
      continue;
    }
    alignas(32) int16_t raster[64];
    for (int k = 0; k < 4; ++k) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(raster + 16 * k), l[k]);
      store256(coef + 16 * k, dequant(l[k], load256(dq + 16 * k)));
    }
    // Only the non-zero levels are placed: coded blocks hold few.
    const uint64_t nz = nonzero32(l[0], l[1]) | uint64_t(nonzero32(l[2], l[3])) << 32;
    for (uint64_t bits = nz; bits; bits &= bits - 1) {
      const int r = __builtin_ctzll(bits);
      levels[slot[r]] = raster[r];
    }
    mask |= 1u << b;
  }
  return mask;
}

}  // namespace avc::detail::avx2
