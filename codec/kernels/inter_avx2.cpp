// AVX2 members of the 8-bit inter families: luma and chroma interpolation, weighted prediction
// and 4x4 activity, each working on two rows (or two bands) per 256-bit
// register where the 128-bit members work on one. Compiled with -mavx2 and reached only through
// the selection; everything here is internal to this file, so no AVX2 code is shared with other
// files. An odd last row goes to the SSE2 member.
#include <immintrin.h>

#include <cstddef>

#include "internal/kernels_internal.h"

namespace avc::detail::avx2 {
namespace {

inline __m128i loadl(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void storel(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
// Row p in the low lane, row p + stride in the high lane.
inline __m256i two(__m128i a, __m128i b) { return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1); }
inline __m256i two16(const uint8_t* p, int stride) { return two(loadu(p), loadu(p + stride)); }
inline __m256i two8(const uint8_t* p, int stride) { return two(loadl(p), loadl(p + stride)); }
// The low 8 bytes of each lane to two rows.
inline void store_two8(uint8_t* p, int stride, __m256i v) {
  storel(p, _mm256_castsi256_si128(v));
  storel(p + stride, _mm256_extracti128_si256(v, 1));
}
inline int32_t sum64(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(s, _mm_srli_si128(s, 8)));
}

// ---------------------------------------------------------------------------------
// Luma: the SSE2 member's arithmetic on rows y and y + 1 at once (16-bit lanes, lane 0 row y,
// lane 1 row y + 1).

inline __m256i six_tap16(__m256i e, __m256i f, __m256i g, __m256i h, __m256i i, __m256i j) {
  const __m256i outer = _mm256_add_epi16(e, j), mid = _mm256_add_epi16(f, i), inner = _mm256_add_epi16(g, h);
  return _mm256_add_epi16(_mm256_sub_epi16(outer, _mm256_mullo_epi16(mid, _mm256_set1_epi16(5))),
                          _mm256_mullo_epi16(inner, _mm256_set1_epi16(20)));
}
// Unrounded horizontal sums b1 right of p[0..7] and of the row below (reads p[-2..13]).
inline __m256i hsum2(const uint8_t* p, int st) {
  const __m256i z = _mm256_setzero_si256();
  const __m256i r = two16(p - 2, st);
  const __m256i lo = _mm256_unpacklo_epi8(r, z), hi = _mm256_unpackhi_epi8(r, z);
  return six_tap16(lo, _mm256_alignr_epi8(hi, lo, 2), _mm256_alignr_epi8(hi, lo, 4),
                   _mm256_alignr_epi8(hi, lo, 6), _mm256_alignr_epi8(hi, lo, 8),
                   _mm256_alignr_epi8(hi, lo, 10));
}
inline __m256i rows16(__m128i a, __m128i b) { return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b)); }
// Unrounded vertical sums h1 below p[0..7] and below the row under it.
inline __m256i vsum2(const uint8_t* p, int st) {
  __m128i r[7];
  for (int k = 0; k < 7; ++k) r[k] = loadl(p + (k - 2) * st);
  return six_tap16(rows16(r[0], r[1]), rows16(r[1], r[2]), rows16(r[2], r[3]), rows16(r[3], r[4]),
                   rows16(r[4], r[5]), rows16(r[5], r[6]));
}
inline __m256i round5(__m256i s) {  // Clip1((s + 16) >> 5), bytes in the low half of each lane
  const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(16)), 5);
  return _mm256_packus_epi16(v, v);
}
inline __m256i centre(const __m256i (&b)[6]) {
  const __m256i k_outer = _mm256_set1_epi16(1), k_mid = _mm256_set1_epi16(-5),
                k_inner = _mm256_set1_epi16(20);
  const __m256i k512 = _mm256_set1_epi32(512);
  auto lo = [&](__m256i a, __m256i c, __m256i k) {
    return _mm256_madd_epi16(_mm256_unpacklo_epi16(a, c), k);
  };
  auto hi = [&](__m256i a, __m256i c, __m256i k) {
    return _mm256_madd_epi16(_mm256_unpackhi_epi16(a, c), k);
  };
  __m256i l = _mm256_add_epi32(lo(b[0], b[5], k_outer), lo(b[1], b[4], k_mid));
  l = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(l, lo(b[2], b[3], k_inner)), k512), 10);
  __m256i h = _mm256_add_epi32(hi(b[0], b[5], k_outer), hi(b[1], b[4], k_mid));
  h = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(h, hi(b[2], b[3], k_inner)), k512), 10);
  const __m256i w = _mm256_packs_epi32(l, h);
  return _mm256_packus_epi16(w, w);
}

template <int Slot>
void luma8(uint8_t* dst, const uint8_t* src, void* scratch, int rows, int st, int xf, int yf) {
  int y = 0;
  if constexpr (Slot == 8 || Slot == 5 || Slot == 7) {
    // A window of b1 rows slides down two rows at a time; each pair of output rows takes the
    // six rows from its own start, side by side.
    __m128i win[7];
    if (rows >= 2) {
      for (int k = 0; k < 4; k += 2) {
        const __m256i h = hsum2(src + (k - 2) * st, st);
        win[k] = _mm256_castsi256_si128(h), win[k + 1] = _mm256_extracti128_si256(h, 1);
      }
      win[4] = _mm256_castsi256_si128(hsum2(src + 2 * st, st));
    }
    for (; y + 2 <= rows; y += 2, dst += 32, src += 2 * st) {
      const __m256i h = hsum2(src + 3 * st, st);
      win[5] = _mm256_castsi256_si128(h), win[6] = _mm256_extracti128_si256(h, 1);
      const __m256i b[6] = {two(win[0], win[1]), two(win[1], win[2]), two(win[2], win[3]),
                            two(win[3], win[4]), two(win[4], win[5]), two(win[5], win[6])};
      __m256i v = centre(b);
      if constexpr (Slot == 5) v = _mm256_avg_epu8(v, round5(b[2 + (yf != 0)]));            // f, q
      if constexpr (Slot == 7) v = _mm256_avg_epu8(v, round5(vsum2(src + (xf != 0), st)));  // i, k
      store_two8(dst, 16, v);
      for (int k = 0; k < 5; ++k) win[k] = win[k + 2];
    }
  } else {
    for (; y + 2 <= rows; y += 2, dst += 32, src += 2 * st) {
      __m256i v;
      if constexpr (Slot == 2) {
        v = round5(hsum2(src, st));
      } else if constexpr (Slot == 1) {
        v = _mm256_avg_epu8(round5(hsum2(src, st)), two8(src + (xf != 0), st));
      } else if constexpr (Slot == 3) {
        v = _mm256_avg_epu8(round5(vsum2(src, st)), two8(src + (yf != 0) * st, st));
      } else {  // Slot 4: b of row y (+1) with h of column x (+1)
        v = _mm256_avg_epu8(round5(hsum2(src + (yf != 0) * st, st)), round5(vsum2(src + (xf != 0), st)));
      }
      store_two8(dst, 16, v);
    }
  }
  if (y < rows) sse2::luma_interp_sse2.slot[Slot](dst, src, scratch, 1, st, xf, yf);
}

// ---------------------------------------------------------------------------------
// Weighted prediction on 16-bit lanes, exact as the SSE2 member: weight x p + rounding stays
// within -32,640..32,512.

struct weighting {
  __m256i w, r, o;
  __m128i sh;
  weighting(int weight, int offset, int rounding, int shift)
      : w(_mm256_set1_epi16(int16_t(weight))),
        r(_mm256_set1_epi16(int16_t(rounding))),
        o(_mm256_set1_epi16(int16_t(offset))),
        sh(_mm_cvtsi32_si128(shift)) {}
  __m256i operator()(__m256i p16) const {
    return _mm256_adds_epi16(_mm256_sra_epi16(_mm256_add_epi16(_mm256_mullo_epi16(p16, w), r), sh), o);
  }
};

void weighted16(uint8_t* blk, int rows, int stride, int weight, int offset, int rounding, int shift) {
  const weighting f(weight, offset, rounding, shift);
  int y = 0;
  for (; y + 2 <= rows; y += 2, blk += 2 * stride) {
    const __m256i a = f(_mm256_cvtepu8_epi16(loadu(blk))), b = f(_mm256_cvtepu8_epi16(loadu(blk + stride)));
    // packus interleaves by lane: (a 0-7, b 0-7 | a 8-15, b 8-15); the permute puts a, then b.
    const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    storeu(blk, _mm256_castsi256_si128(v));
    storeu(blk + stride, _mm256_extracti128_si256(v, 1));
  }
  if (y < rows) {
    const __m256i a = f(_mm256_cvtepu8_epi16(loadu(blk)));
    const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, a), _MM_SHUFFLE(3, 1, 2, 0));
    storeu(blk, _mm256_castsi256_si128(v));
  }
}

void weighted8(uint8_t* blk, int rows, int stride, int weight, int offset, int rounding, int shift) {
  const weighting f(weight, offset, rounding, shift);
  int y = 0;
  for (; y + 4 <= rows; y += 4, blk += 4 * stride) {
    const __m256i a = f(rows16(loadl(blk), loadl(blk + stride)));
    const __m256i b = f(rows16(loadl(blk + 2 * stride), loadl(blk + 3 * stride)));
    const __m256i v = _mm256_packus_epi16(a, b);  // rows 0, 2 | rows 1, 3
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    storel(blk, lo);
    storel(blk + stride, hi);
    storel(blk + 2 * stride, _mm_unpackhi_epi64(lo, lo));
    storel(blk + 3 * stride, _mm_unpackhi_epi64(hi, hi));
  }
  for (; y < rows; ++y, blk += stride) {
    const __m256i a = f(_mm256_cvtepu8_epi16(loadl(blk)));
    storel(blk, _mm256_castsi256_si128(_mm256_packus_epi16(a, a)));
  }
}

// ---------------------------------------------------------------------------------
// Chroma, eighth-sample positions: each sample beside its right neighbour as a byte pair, whose
// unsigned-by-signed multiply-add with the weight pair (8 - dx, dx) scaled by the row's weight
// gives the horizontal part of a row exactly (at most 64 x 255 in a 16-bit lane); rows y and
// y + 1 of the output at once, lane 0 and lane 1.

inline int32_t load4(const uint8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
template <int W>
inline __m128i pairs(const uint8_t* p) {
  if constexpr (W == 8)
    return _mm_unpacklo_epi8(loadl(p), loadl(p + 1));
  else
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(load4(p)), _mm_cvtsi32_si128(load4(p + 1)));
}
template <int W>
inline void store_row(uint8_t* p, __m128i v) {
  if constexpr (W == 8) {
    storel(p, v);
  } else {
    const int32_t x = _mm_cvtsi128_si32(v);
    __builtin_memcpy(p, &x, 4);
  }
}

template <int W>
void chroma8(uint8_t* dst, const uint8_t* src, int rows, int st, int dx, int dy) {
  const int a = (8 - dx) * (8 - dy), b = dx * (8 - dy), c = (8 - dx) * dy, d = dx * dy;
  const __m256i top_w = _mm256_set1_epi16(int16_t((b << 8) | a)),
                bot_w = _mm256_set1_epi16(int16_t((d << 8) | c));
  const __m256i k32 = _mm256_set1_epi16(32);
  __m128i top = pairs<W>(src);
  int y = 0;
  for (; y + 2 <= rows; y += 2, dst += 16) {
    const __m128i mid = pairs<W>(src + st), bot = pairs<W>(src + 2 * st);
    src += 2 * st;
    const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(two(top, mid), top_w),
                                       _mm256_maddubs_epi16(two(mid, bot), bot_w));
    const __m256i r = _mm256_srli_epi16(_mm256_add_epi16(s, k32), 6);
    const __m256i v = _mm256_packus_epi16(r, r);
    store_row<W>(dst, _mm256_castsi256_si128(v));
    store_row<W>(dst + 8, _mm256_extracti128_si256(v, 1));
    top = bot;
  }
  if (y < rows) sse2::chroma_interp_sse2.width[W == 8 ? 2 : 1](dst, src, 1, st, dx, dy);
}

// ---------------------------------------------------------------------------------
// 4x4 activity: the SSE2 member's method on two bands of four rows at once (band b in the low
// lane, band b + 1 in the high lane).

int32_t activity4(const uint8_t* b) {
  const __m256i z = _mm256_setzero_si256();
  const __m256i even = _mm256_set_epi32(0, -1, 0, -1, 0, -1, 0, -1);  // bytes 0-3 and 8-11 of each lane
  __m256i acc = z;
  for (int pair = 0; pair < 2; ++pair, b += 128) {
    __m256i r[4];
    for (int j = 0; j < 4; ++j) r[j] = two16(b + 16 * j, 64);
    __m256i se = z, so = z;
    for (int j = 0; j < 4; ++j) {
      se = _mm256_add_epi64(se, _mm256_sad_epu8(_mm256_and_si256(r[j], even), z));
      so = _mm256_add_epi64(so, _mm256_sad_epu8(_mm256_andnot_si256(even, r[j]), z));
    }
    __m256i m = _mm256_or_si256(_mm256_srli_epi64(se, 4), _mm256_slli_epi64(_mm256_srli_epi64(so, 4), 32));
    m = _mm256_or_si256(m, _mm256_slli_epi32(m, 8));
    m = _mm256_or_si256(m, _mm256_slli_epi32(m, 16));
    for (int j = 0; j < 4; ++j) acc = _mm256_add_epi64(acc, _mm256_sad_epu8(r[j], m));
  }
  return sum64(acc);
}

// ---------------------------------------------------------------------------------
// Half-sample planes of whole rows: the SSE2 member's order (h1 of a run of columns, then H, V
// and HV), 32 columns per step. The six-tap sums of samples are byte-pair products (pmaddubsw:
// taps 1 and -5, 20 and 20, -5 and 1), in the lane order of the byte unpacks (columns 0-7 and
// 16-23 in one register, 8-15 and 24-31 in the other), which the final byte pack undoes.

inline __m256i load32b(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store32b(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
// Six-tap sums of six byte rows (or the same row shifted) in the two lane orders.
inline void six_tap_bytes(const __m256i (&r)[6], __m256i& lo, __m256i& hi) {
  const __m256i k01 = _mm256_set1_epi16(int16_t(0xFB01)), k23 = _mm256_set1_epi16(0x1414),
                k45 = _mm256_set1_epi16(0x01FB);
  lo = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(r[0], r[1]), k01),
                                         _mm256_maddubs_epi16(_mm256_unpacklo_epi8(r[2], r[3]), k23)),
                        _mm256_maddubs_epi16(_mm256_unpacklo_epi8(r[4], r[5]), k45));
  hi = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(r[0], r[1]), k01),
                                         _mm256_maddubs_epi16(_mm256_unpackhi_epi8(r[2], r[3]), k23)),
                        _mm256_maddubs_epi16(_mm256_unpackhi_epi8(r[4], r[5]), k45));
}
inline __m256i round5_pair(__m256i lo, __m256i hi) {  // Clip1((s + 16) >> 5) of both, as bytes
  const __m256i k16 = _mm256_set1_epi16(16);
  return _mm256_packus_epi16(_mm256_srai_epi16(_mm256_add_epi16(lo, k16), 5),
                             _mm256_srai_epi16(_mm256_add_epi16(hi, k16), 5));
}
inline __m256i loadw(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
// j of sixteen columns from h1 in column order (32-bit sums), as sixteen 16-bit values in order.
inline __m256i centre16(const int16_t* t) {
  const __m256i a = loadw(t), b = loadw(t + 1), c = loadw(t + 2), d = loadw(t + 3), e = loadw(t + 4),
                f = loadw(t + 5);
  const __m256i k_outer = _mm256_set1_epi16(1), k_mid = _mm256_set1_epi16(-5),
                k_inner = _mm256_set1_epi16(20);
  const __m256i k512 = _mm256_set1_epi32(512);
  __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, f), k_outer);
  lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(b, e), k_mid));
  lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(c, d), k_inner));
  __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(a, f), k_outer);
  hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(b, e), k_mid));
  hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(c, d), k_inner));
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, k512), 10);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, k512), 10);
  return _mm256_packs_epi32(lo, hi);
}
// Two registers of sixteen 16-bit values in column order to 32 bytes in order, clipped.
inline __m256i bytes32(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

constexpr int rows_run = 256;
void halfpel_rows(const uint8_t* s, uint8_t* const out[3], int st, int w, int rows) {
  if (w < 32) {
    halfpel_rows_portable.build(s, out, st, w, rows);
    return;
  }
  alignas(32) int16_t h1[rows_run + 32 + 5];  // columns x0 - 2 .. x0 + n + 2, in order
  for (int y = 0; y < rows; ++y) {
    const ptrdiff_t row = ptrdiff_t(y) * st;
    const uint8_t* p = s + row;
    for (int x0 = 0; x0 < w;) {
      int n = w - x0 < rows_run ? w - x0 : rows_run;
      if (w - x0 - n < 32) n = w - x0;  // no run narrower than 32 is left behind
      const int m = n + 5;
      for (int i = 0; i < m; i += 32) {
        const int c = i < m - 32 ? i : m - 32;
        const uint8_t* q = p + x0 - 2 + c;
        const __m256i r[6] = {load32b(q - 2 * st), load32b(q - st),     load32b(q),
                              load32b(q + st),     load32b(q + 2 * st), load32b(q + 3 * st)};
        __m256i lo, hi;
        six_tap_bytes(r, lo, hi);
        store32b(h1 + c, _mm256_permute2x128_si256(lo, hi, 0x20));
        store32b(h1 + c + 16, _mm256_permute2x128_si256(lo, hi, 0x31));
      }
      for (int i = 0; i < n; i += 32) {
        const int c = i < n - 32 ? i : n - 32, x = x0 + c;
        const uint8_t* q = p + x;
        const __m256i r[6] = {load32b(q - 2), load32b(q - 1), load32b(q),
                              load32b(q + 1), load32b(q + 2), load32b(q + 3)};
        __m256i lo, hi;
        six_tap_bytes(r, lo, hi);
        store32b(out[0] + row + x, round5_pair(lo, hi));
        const __m256i k16 = _mm256_set1_epi16(16);
        const __m256i v0 = _mm256_srai_epi16(_mm256_add_epi16(loadw(h1 + c + 2), k16), 5);
        const __m256i v1 = _mm256_srai_epi16(_mm256_add_epi16(loadw(h1 + c + 18), k16), 5);
        store32b(out[1] + row + x, bytes32(v0, v1));
        store32b(out[2] + row + x, bytes32(centre16(h1 + c), centre16(h1 + c + 16)));
      }
      x0 += n;
    }
  }
}

}  // namespace

// Members that measured no faster than the level below (checkasm --bench) are left out (null):
// the whole-sample copy G, the vertical half sample h and the rounded averages (the SSE2 ones
// are already bound by loads and stores).
constinit const luma_interp_kernels_t luma_interp_avx2 = {
    kernel_level::avx2,
    {nullptr, luma8<1>, luma8<2>, luma8<3>, luma8<4>, luma8<5>, nullptr, luma8<7>, luma8<8>}};
constinit const weighted_pred_kernels_t weighted_pred_avx2 = {kernel_level::avx2,
                                                              {weighted_w4_portable, weighted8, weighted16}};
constinit const block_activity_kernels_t block_activity_avx2 = {
    kernel_level::avx2, {activity4, block_activity_8x8_portable, block_activity_16x16_portable}};
constinit const halfpel_rows_kernels_t halfpel_rows_avx2 = {kernel_level::avx2, halfpel_rows};
constinit const chroma_interp_kernels_t chroma_interp_avx2 = {kernel_level::avx2,
                                                              {chroma_w2_portable, chroma8<4>, chroma8<8>}};

}  // namespace avc::detail::avx2
