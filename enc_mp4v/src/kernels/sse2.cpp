// SSE2 kernel members (intrinsics). SAD, half-sample prediction and the quantisers (H.263 and
// MPEG) give the portable members' results bit for bit; the inverse transform is the AP-922
// transform with rounding set B, bit for bit equal to its portable rendering idct_ap922_b, and
// the forward transform equals fdct_ap922.
#include <emmintrin.h>

#include <cstdlib>

#include "m4_kernels.h"
#include "sse2_hpel.h"

namespace m4k {

namespace {

// Computes block differences, half-sample predictions, quantisation and the 8x8 transforms in both
// directions, several lanes at a time. The workers have internal linkage, and the thin functions
// of namespace sse2 at the end expose them. The transforms work in place; the quantisers write the
// levels and replace the coefficients by their reconstruction, so the originals are gone
// afterwards. Constant tables are static locals, built at the first call that needs them. The
// inverse transform and the H.263 quantisers use aligned access on the caller's arrays, which must
// therefore lie on 16-byte boundaries; the forward transform and the MPEG quantisers accept any
// address.
uint32_t sad16_sse2(const uint8_t* cur, int cs, const uint8_t* ref, int rs) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y, cur += cs, ref += rs) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref));
    // The instruction leaves one sum per 64-bit half. Each half grows by at most 8 * 255 = 2040 a
    // row, 32640 over the block, so reading the low 32 bits of both halves at the end loses
    // nothing.
    acc = _mm_add_epi64(acc, _mm_sad_epu8(a, b));
  }
  return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
}

uint32_t sad8_sse2(const uint8_t* cur, int cs, const uint8_t* ref, int rs) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y, cur += cs, ref += rs) {
    // The eight-byte load clears the upper half of both operands, so the upper sum stays 0 and
    // only the lower one is read back.
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ref));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(a, b));
  }
  return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

inline __m128i load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Eight predicted samples of one row at p (16-bit lanes).
inline __m128i hpel8(const uint8_t* p, int ss, int dxy, __m128i round) {
  // Bit 0 of dxy brings in the sample to the right and bit 1 the one below; any value but 0, 1 and
  // 2 is treated as both. The source must therefore be readable one column or one row beyond the
  // block when that bit is set.
  switch (dxy) {
    case 0:
      return load8(p);
    case 1:
      return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(load8(p), load8(p + 1)), round), 1);
    case 2:
      return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(load8(p), load8(p + ss)), round), 1);
    default: {
      const __m128i s = _mm_add_epi16(_mm_add_epi16(load8(p), load8(p + 1)),
                                      _mm_add_epi16(load8(p + ss), load8(p + ss + 1)));
      return _mm_srli_epi16(_mm_add_epi16(s, round), 2);
    }
  }
}

void hpel_sse2(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int dxy, int rounding) {
  if (size == 16) {
    sse2::hpel_rows16(src, ss, dxy, rounding, [&](int y, __m128i row) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<ptrdiff_t>(y) * ds), row);
    });
    return;
  }
  if (size == 8) {
    // Each prediction register holds two rows, the first in its lower half, so the pointers
    // advance by two strides.
    for (int y = 0; y < 8; y += 2, dst += 2 * ds, src += 2 * ss) {
      const __m128i v = sse2::hpel_two8(src, ss, dxy, rounding);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + ds), _mm_srli_si128(v, 8));
    }
    return;
  }
  // Rounding term for the other sizes: 1 - rounding for two samples, 2 - rounding for four.
  // Samples 10, 11, 12, 13 add up to 46, so rounding 0 gives 48 >> 2 = 12 and rounding 1 gives 47
  // >> 2 = 11.
  const __m128i round = _mm_set1_epi16(static_cast<int16_t>((dxy == 3 ? 2 : 1) - rounding));
  for (int y = 0; y < size; ++y, dst += ds, src += ss) {
    // Eight bytes are written per step, so size has to be a multiple of 8 or the row runs past its
    // end.
    for (int x = 0; x < size; x += 8) {
      const __m128i v = hpel8(src + x, ss, dxy, round);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(v, v));
    }
  }
}

// H.263 quantiser over positions first..63 (the intra member leaves position 0 alone).
template <bool inter>
int quant_h263_sse2(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                    int32_t* distortion) {
  // The sweep below covers position 0 as well and overwrites both arrays, so the first entries are
  // saved before anything is stored. Only the intra variant puts them back.
  const int16_t keep_level = level[0], keep_coef = coef[0];
  // The cast keeps the bit pattern, and the multiply later reads it as unsigned, so recip may use
  // all 16 bits but no more.
  const __m128i R = _mm_set1_epi16(static_cast<int16_t>(recip));
  const __m128i vstep = _mm_set1_epi16(static_cast<int16_t>(step));
  const __m128i vadd = _mm_set1_epi16(static_cast<int16_t>(add));
  // Intra blocks ignore the offset argument; only inter magnitudes are reduced before the
  // division.
  const __m128i voff = _mm_set1_epi16(static_cast<int16_t>(inter ? offset : 0));
  const __m128i lim_pos = _mm_set1_epi16(2047), lim_neg = _mm_set1_epi16(2048);
  const __m128i zero = _mm_setzero_si128();
  __m128i dist = zero, sum = zero;
  for (int i = 0; i < 64; i += 8) {
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(coef + i));
    // s is 0 or -1 in each lane, and (v ^ s) - s negates exactly where it is -1. The same step
    // takes the magnitude here and puts the sign back on level and reconstruction: -5 becomes 4 +
    // 1 = 5.
    const __m128i s = _mm_srai_epi16(c, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(c, s), s);
    // Unsigned saturation turns magnitudes below the offset into 0 instead of letting them wrap to
    // large values.
    const __m128i t = _mm_subs_epu16(a, voff);
    // t < step gives 0 through the reciprocal as well; the compare keeps it explicit.
    __m128i L = _mm_mulhi_epu16(t, R);
    // This division is a multiply that keeps the high half. With step 10 and recip 6554, t = 25
    // gives 163850 >> 16 = 2, and t = 19 gives 1.
    L = _mm_andnot_si128(_mm_cmplt_epi16(t, vstep), L);
    // The mask is set where the level is 0. The reconstruction formula would give add there, so
    // the mask clears it to 0 further down.
    const __m128i nz = _mm_cmpeq_epi16(L, zero);
    // Magnitude of the reconstruction. For an intra coefficient of -25 with step 10 and add 4, the
    // level is -2 and the magnitude 2 * 10 + 4 = 24, so coef becomes -24 and the distortion grows
    // by 1.
    __m128i m = _mm_add_epi16(_mm_mullo_epi16(L, vstep), vadd);
    // The limit depends on the sign, which keeps the result within -2048..2047. The comparison is
    // signed, so the product must stay below 32768.
    m = _mm_min_epi16(m, _mm_or_si128(_mm_and_si128(s, lim_neg), _mm_andnot_si128(s, lim_pos)));
    __m128i rec = _mm_sub_epi16(_mm_xor_si128(m, s), s);
    rec = _mm_andnot_si128(nz, rec);
    _mm_store_si128(reinterpret_cast<__m128i*>(level + i), _mm_sub_epi16(_mm_xor_si128(L, s), s));
    _mm_store_si128(reinterpret_cast<__m128i*>(coef + i), rec);
    // c still holds the original coefficient in its register, so the error can be taken after coef
    // has been overwritten.
    const __m128i d = _mm_sub_epi16(c, rec);
    dist = _mm_add_epi32(dist, _mm_madd_epi16(d, d));
    // Multiplying by ones adds neighbouring 16-bit levels into 32-bit lanes, which avoids overflow
    // in the sum of magnitudes.
    sum = _mm_add_epi32(sum, _mm_madd_epi16(L, _mm_set1_epi16(1)));
  }
  int32_t dv[4], sv[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dv), dist);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sv), sum);
  int32_t d = dv[0] + dv[1] + dv[2] + dv[3];
  int total = sv[0] + sv[1] + sv[2] + sv[3];
  if (!inter) {
    // Position 0 belongs to the caller: undo what the sweep did there.
    const int32_t c0 = keep_coef;
    const int32_t r0 = coef[0];
    // coef[0] still holds the sweep's reconstruction at this point, so its share of the distortion
    // must come off before the saved value returns. With c0 = 50 and r0 = 44, for example, 36 is
    // removed.
    d -= (c0 - r0) * (c0 - r0);
    level[0] = keep_level;
    coef[0] = keep_coef;
    // Intra calls return 0; only inter calls report the sum of magnitudes.
    total = 0;
  }
  *distortion = d;
  return total;
}

int quant_h263_intra_sse2(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                          int32_t* distortion) {
  return quant_h263_sse2<false>(level, coef, recip, step, add, offset, distortion);
}
int quant_h263_inter_sse2(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                          int32_t* distortion) {
  return quant_h263_sse2<true>(level, coef, recip, step, add, offset, distortion);
}

// MPEG quantisers. Per position: the weight, its half and floor(65536 / W) + 1 of the default
// matrices. For coefficients of -2048..2047 (what the forward transform gives) every product fits
// an unsigned 16-bit multiply, so the members equal the portable ones there for every quantiser.
struct mpeg_tables {
  // The first index is 1 for intra and 0 for inter, which the quantisers select with !inter. A
  // weight of 16 gives half 8 and recip 4097. Weights must be at least 2, since the reciprocal of
  // 1 would be 65537 and not fit 16 bits; values above 32767 survive because the multiply reads
  // them as unsigned.
  alignas(16) int16_t w[2][64], half[2][64], recip[2][64];
};
const mpeg_tables& mpeg_weights() {
  static const mpeg_tables t = [] {
    mpeg_tables m{};
    for (int i = 0; i < 64; ++i)
      for (int intra = 0; intra < 2; ++intra) {
        const int W = (intra ? mpeg_intra_matrix : mpeg_inter_matrix)[i];
        m.w[intra][i] = static_cast<int16_t>(W);
        m.half[intra][i] = static_cast<int16_t>(W >> 1);
        m.recip[intra][i] = static_cast<int16_t>(65536 / W + 1);
      }
    return m;
  }();
  return t;
}

template <bool inter>
int quant_mpeg_sse2(int16_t* level, int16_t* coef, int32_t recip, int k, int qp, int32_t* distortion) {
  const mpeg_tables& t = mpeg_weights();
  const int16_t keep_level = level[0], keep_coef = coef[0];
  const __m128i R = _mm_set1_epi16(static_cast<int16_t>(recip));
  // k takes effect for intra blocks only; inter levels are cut off without it.
  const __m128i vk = _mm_set1_epi16(static_cast<int16_t>(inter ? 0 : k));
  const __m128i vqp = _mm_set1_epi16(static_cast<int16_t>(qp));
  const __m128i lim_pos = _mm_set1_epi16(2047), one = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  __m128i dist = zero, sum = zero, parity = zero;
  for (int i = 0; i < 64; i += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i));
    const __m128i s = _mm_srai_epi16(c, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(c, s), s);
    const __m128i half = _mm_load_si128(reinterpret_cast<const __m128i*>(t.half[!inter] + i));
    const __m128i rw = _mm_load_si128(reinterpret_cast<const __m128i*>(t.recip[!inter] + i));
    const __m128i wq =
        _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(t.w[!inter] + i)), vqp);
    // x is 16 |c| / W rounded to nearest. For c = -100 and W = 16 this is (1600 + 8) * 4097 >> 16
    // = 100.
    const __m128i x = _mm_mulhi_epu16(_mm_add_epi16(_mm_slli_epi16(a, 4), half), rw);
    __m128i L = _mm_mulhi_epu16(inter ? x : _mm_add_epi16(x, vk), R);
    // Keeps a zero coefficient at level 0, whatever half and vk have added to it.
    L = _mm_andnot_si128(_mm_cmpeq_epi16(c, zero), L);
    const __m128i none = _mm_cmpeq_epi16(L, zero);
    // Magnitude L W QP >> 3 (intra) or (2L + 1) W QP >> 4 (inter): about 8 |c| + W QP or
    // 16 |c| + W QP + W, below 65536 for |c| <= 2048, so the unsigned 16-bit product is exact.
    const __m128i m = inter ? _mm_add_epi16(_mm_add_epi16(L, L), one) : L;
    // With L = 6, W = 16 and QP = 8, wq is 128, so intra gives 6 * 128 >> 3 = 96 and inter 13 *
    // 128 >> 4 = 104.
    const __m128i p = _mm_srli_epi16(_mm_mullo_epi16(m, wq), inter ? 4 : 3);
    // Limited to 2047, or 2048 for negative values (s is -1 there).
    const __m128i pm = _mm_min_epi16(p, _mm_sub_epi16(lim_pos, s));
    const __m128i rec = _mm_andnot_si128(none, _mm_sub_epi16(_mm_xor_si128(pm, s), s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(level + i), _mm_sub_epi16(_mm_xor_si128(L, s), s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + i), rec);
    const __m128i d = _mm_sub_epi16(c, rec);
    dist = _mm_add_epi32(dist, _mm_madd_epi16(d, d));
    if (inter) {
      sum = _mm_add_epi32(sum, _mm_madd_epi16(L, one));
      // Bit 0 of an exclusive or over all values equals bit 0 of their sum, so no separate
      // addition is needed for the mismatch test.
      parity = _mm_xor_si128(parity, rec);
    }
  }
  // Folds four lanes into one: the upper pair onto the lower, then the second lane onto the first.
  dist = _mm_add_epi32(dist, _mm_srli_si128(dist, 8));
  dist = _mm_add_epi32(dist, _mm_srli_si128(dist, 4));
  int32_t d = _mm_cvtsi128_si32(dist);
  int total = 0;
  if (inter) {
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
    total = _mm_cvtsi128_si32(sum);
    // Folds eight 16-bit lanes into the lowest one, of which only bit 0 is tested. The toggle that
    // may follow changes the last reconstructed value only; level[63] and the distortion already
    // summed stay as they are.
    parity = _mm_xor_si128(parity, _mm_srli_si128(parity, 8));
    parity = _mm_xor_si128(parity, _mm_srli_si128(parity, 4));
    parity = _mm_xor_si128(parity, _mm_srli_si128(parity, 2));
    // Mismatch control: an even sum of the reconstruction toggles the last coefficient.
    if (!(_mm_cvtsi128_si32(parity) & 1)) coef[63] = static_cast<int16_t>(coef[63] ^ 1);
  } else {
    // Position 0 belongs to the caller: undo what the sweep did there.
    const int32_t c0 = keep_coef, r0 = coef[0];
    d -= (c0 - r0) * (c0 - r0);
    level[0] = keep_level;
    coef[0] = keep_coef;
  }
  *distortion = d;
  return total;
}

// Sum of the absolute differences between 256 pixels and their mean, in two passes because the
// mean has to be known first. With 128 pixels of 10 and 128 of 13 the sum is 2944, the mean (2944
// + 128) >> 8 = 12, and the result 128 * 2 + 128 * 1 = 384.
uint32_t activity16_sse2(const uint8_t* src, int stride) {
  __m128i acc = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y)
    acc = _mm_add_epi64(
        acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y * stride)), zero));
  const uint32_t sum =
      static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
  // The rounded mean is at most (65280 + 128) >> 8 = 255, so it fits a byte.
  const __m128i mean = _mm_set1_epi8(static_cast<char>((sum + 128) >> 8));
  __m128i dev = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y)
    dev = _mm_add_epi64(
        dev, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y * stride)), mean));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(dev) + _mm_cvtsi128_si32(_mm_srli_si128(dev, 8)));
}

// AP-922 inverse transform, rounding set B. Row pass: the four even-part and four odd-part sums
// of a row at once, each lane a multiply-add of one coefficient pair per input pair (exact 32-bit
// sums, as the portable rendering); column pass: eight columns at once in saturating 16-bit
// arithmetic.
struct idct_tables {
  // Per row table: input pairs (x0, x2), (x4, x6) for the even part, (x1, x3), (x5, x7) for the
  // odd part; lane k of each holds the pair's coefficients of output k.
  alignas(16) int16_t even02[4][8], even46[4][8], odd13[4][8], odd57[4][8];
  // One constant per block row, repeated over the four lanes. Unlike the coefficient tables it is
  // indexed by the row itself, since rows that share a table still round differently.
  alignas(16) int32_t round[8][4];
  idct_tables() {
    static const int32_t rows[4][7] = {
        {16384, 22725, 21407, 19266, 12873, 8867, 4520},
        {22725, 31521, 29692, 26722, 17855, 12299, 6270},
        {21407, 29692, 27969, 25172, 16819, 11585, 5906},
        {19266, 26722, 25172, 22654, 15137, 10426, 5315},
    };
    for (int t = 0; t < 4; ++t) {
      const int32_t W4 = rows[t][0], W1 = rows[t][1], W2 = rows[t][2], W3 = rows[t][3], W5 = rows[t][4],
                    W6 = rows[t][5], W7 = rows[t][6];
      // Row k lists the factors of output k for x0, x2, x4, x6, and b does the same for x1, x3,
      // x5, x7. The largest factor, 31521, still fits a signed 16-bit lane.
      const int32_t a[4][4] = {{W4, W2, W4, W6}, {W4, W6, -W4, -W2}, {W4, -W6, -W4, W2}, {W4, -W2, W4, -W6}};
      const int32_t b[4][4] = {{W1, W3, W5, W7}, {W3, -W7, -W1, -W5}, {W5, -W1, W7, W3}, {W7, -W5, W3, -W1}};
      for (int k = 0; k < 4; ++k) {
        even02[t][2 * k] = static_cast<int16_t>(a[k][0]);
        even02[t][2 * k + 1] = static_cast<int16_t>(a[k][1]);
        even46[t][2 * k] = static_cast<int16_t>(a[k][2]);
        even46[t][2 * k + 1] = static_cast<int16_t>(a[k][3]);
        odd13[t][2 * k] = static_cast<int16_t>(b[k][0]);
        odd13[t][2 * k + 1] = static_cast<int16_t>(b[k][1]);
        odd57[t][2 * k] = static_cast<int16_t>(b[k][2]);
        odd57[t][2 * k + 1] = static_cast<int16_t>(b[k][3]);
      }
    }
    // Added before the row pass shifts by 11. The first entry is worth almost 32 after that shift,
    // half of the 64 that the column pass divides by, and since row 0 enters each column output
    // with weight 1 it supplies the rounding there.
    const int32_t r[8] = {65535, 3612, 2271, 1203, 1023, 102, 398, 469};
    for (int i = 0; i < 8; ++i)
      for (int k = 0; k < 4; ++k) round[i][k] = r[i];
  }
};

// Needs a 16-byte aligned address; the instruction faults on others.
inline __m128i ld(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }

void idct_ap922_b_sse2(int16_t* blk) {
  static const idct_tables tab;
  // Rows 0 and 4 share a table, as do 1 and 7, 2 and 6, and 3 and 5.
  static const int row_of[8] = {0, 1, 2, 3, 0, 3, 2, 1};
  __m128i x[8];
  for (int r = 0; r < 8; ++r) {
    const int t = row_of[r];
    // (x0, x2, x1, x3, x4, x6, x5, x7): one input pair per 32-bit lane.
    const __m128i v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(ld(blk + 8 * r), 0xD8), 0xD8);
    // Each shuffle repeats one input pair over all four lanes, so one multiply-add serves four
    // outputs. The rounding goes into a alone, because both a + b and a - b carry it on.
    const __m128i a =
        _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(v, 0x00), ld(tab.even02[t])),
                                    _mm_madd_epi16(_mm_shuffle_epi32(v, 0xAA), ld(tab.even46[t]))),
                      ld(tab.round[r]));
    const __m128i b = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(v, 0x55), ld(tab.odd13[t])),
                                    _mm_madd_epi16(_mm_shuffle_epi32(v, 0xFF), ld(tab.odd57[t])));
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(a, b), 11);  // outputs 0..3
    const __m128i hi = _mm_srai_epi32(_mm_sub_epi32(a, b), 11);  // outputs 7..4
    // The pack saturates to 16 bits. Its upper half arrives as outputs 7, 6, 5, 4, and the shuffle
    // turns it round into natural order.
    x[r] = _mm_shufflehi_epi16(_mm_packs_epi32(lo, hi), 0x1B);
  }
  // Fractions of 65536: T1 and T2 are the tangents of pi/16 and 2pi/16. The tangent of 3pi/16 is
  // too large for a signed lane, so T3 holds it minus 1 and users add the operand back. C4 is half
  // the cosine of pi/4 for the same reason.
  const __m128i T1 = _mm_set1_epi16(13036), T2 = _mm_set1_epi16(27146), T3 = _mm_set1_epi16(-21746),
                C4 = _mm_set1_epi16(23170);
  // Register r holds row r, so each lane is one column and the vertical pass needs no
  // transposition.
  const __m128i x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
  const __m128i tp17 = _mm_adds_epi16(x1, _mm_mulhi_epi16(x7, T1));
  const __m128i tm17 = _mm_subs_epi16(_mm_mulhi_epi16(x1, T1), x7);
  const __m128i tp35 = _mm_adds_epi16(x3, _mm_adds_epi16(x5, _mm_mulhi_epi16(x5, T3)));
  const __m128i tm35 = _mm_subs_epi16(_mm_adds_epi16(x3, _mm_mulhi_epi16(x3, T3)), x5);
  const __m128i b0 = _mm_adds_epi16(tp17, tp35), t1 = _mm_subs_epi16(tp17, tp35);
  const __m128i b3 = _mm_subs_epi16(tm17, tm35), t2 = _mm_adds_epi16(tm17, tm35);
  __m128i b1 = _mm_mulhi_epi16(_mm_adds_epi16(t1, t2), C4);
  // Doubling makes up for C4 being only half of the cosine.
  b1 = _mm_adds_epi16(b1, b1);
  __m128i b2 = _mm_mulhi_epi16(_mm_subs_epi16(t1, t2), C4);
  b2 = _mm_adds_epi16(b2, b2);
  const __m128i tp26 = _mm_adds_epi16(x2, _mm_mulhi_epi16(x6, T2));
  const __m128i tm26 = _mm_subs_epi16(_mm_mulhi_epi16(x2, T2), x6);
  const __m128i tp04 = _mm_adds_epi16(x0, x4), tm04 = _mm_subs_epi16(x0, x4);
  const __m128i a0 = _mm_adds_epi16(tp04, tp26), a3 = _mm_subs_epi16(tp04, tp26);
  const __m128i a1 = _mm_adds_epi16(tm04, tm26), a2 = _mm_subs_epi16(tm04, tm26);
  auto store = [&](int i, __m128i v) {
    // No rounding term appears here because row 0 already brought it. A block with only blk[0] = 8
    // gives (8 * 16384 + 65535) >> 11 = 95 along row 0, and the shift by 6 leaves 1 in each
    // position.
    _mm_store_si128(reinterpret_cast<__m128i*>(blk + 8 * i), _mm_srai_epi16(v, 6));
  };
  store(0, _mm_adds_epi16(a0, b0));
  store(1, _mm_adds_epi16(a1, b1));
  store(2, _mm_adds_epi16(a2, b2));
  store(3, _mm_adds_epi16(a3, b3));
  store(4, _mm_subs_epi16(a3, b3));
  store(5, _mm_subs_epi16(a2, b2));
  store(6, _mm_subs_epi16(a1, b1));
  store(7, _mm_subs_epi16(a0, b0));
}

// Forward transform, the processor levels' algorithm: the column pass on eight columns at once,
// then the row pass on the transposed block, eight rows at once: each output of the rows is a
// multiply-add of two pairs of their sums (even outputs) or differences (odd outputs) with the
// rows' own coefficients, the 32-bit sums of the portable rendering.
struct fdct_tables {
  // [output][pair of sums or differences (0, 1) / (2, 3)][rows 0-3 / 4-7]: the coefficient pairs.
  alignas(16) int16_t c[8][2][2][8];
  alignas(16) int16_t corr[8][8];  // [output][row]
  fdct_tables() {
    for (int r = 0; r < 8; ++r) {
      int32_t w[8][4];
      fdct_row_coefficients(r, w);
      for (int i = 0; i < 8; ++i) {
        for (int p = 0; p < 2; ++p) {
          // The layout follows the interleaved samples in fdct_sse2: row 5, for example, goes to
          // the second half, lanes 2 and 3.
          c[i][p][r >> 2][2 * (r & 3)] = static_cast<int16_t>(w[i][2 * p]);
          c[i][p][r >> 2][2 * (r & 3) + 1] = static_cast<int16_t>(w[i][2 * p + 1]);
        }
        // The indices swap because one register there holds the same output of eight rows.
        corr[i][r] = fdct_row_correction[r][i];
      }
    }
  }
};

// Transposes in place by interleaving 16-, 32- and then 64-bit units, so lane c of register r ends
// up as lane r of register c.
inline void transpose8x8(__m128i* v) {
  const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
  const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
  const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
  const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  v[0] = _mm_unpacklo_epi64(b0, b4), v[1] = _mm_unpackhi_epi64(b0, b4);
  v[2] = _mm_unpacklo_epi64(b1, b5), v[3] = _mm_unpackhi_epi64(b1, b5);
  v[4] = _mm_unpacklo_epi64(b2, b6), v[5] = _mm_unpackhi_epi64(b2, b6);
  v[6] = _mm_unpacklo_epi64(b3, b7), v[7] = _mm_unpackhi_epi64(b3, b7);
}

void fdct_sse2(int16_t* blk) {
  static const fdct_tables tab;
  auto load = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * i)); };
  const __m128i T1 = _mm_set1_epi16(13036), T2 = _mm_set1_epi16(27146), T3 = _mm_set1_epi16(-21746),
                C4 = _mm_set1_epi16(23170), one = _mm_set1_epi16(1);
  const __m128i x0 = load(0), x1 = load(1), x2 = load(2), x3 = load(3), x4 = load(4), x5 = load(5),
                x6 = load(6), x7 = load(7);
  const __m128i tp07 = _mm_adds_epi16(x0, x7), tp16 = _mm_adds_epi16(x1, x6), tp25 = _mm_adds_epi16(x2, x5),
                tp34 = _mm_adds_epi16(x3, x4);
  // The middle differences are shifted one bit further than the outer ones, because they are
  // multiplied by C4, half the cosine, without a doubling afterwards.
  const __m128i tm07 = _mm_slli_epi16(_mm_subs_epi16(x0, x7), 3),
                tm16 = _mm_slli_epi16(_mm_subs_epi16(x1, x6), 4),
                tm25 = _mm_slli_epi16(_mm_subs_epi16(x2, x5), 4),
                tm34 = _mm_slli_epi16(_mm_subs_epi16(x3, x4), 3);
  const __m128i tm03 = _mm_slli_epi16(_mm_subs_epi16(tp07, tp34), 3),
                tm12 = _mm_slli_epi16(_mm_subs_epi16(tp16, tp25), 3),
                tp03 = _mm_slli_epi16(_mm_adds_epi16(tp07, tp34), 3),
                tp12 = _mm_slli_epi16(_mm_adds_epi16(tp16, tp25), 3);
  __m128i y[8];
  y[0] = _mm_adds_epi16(tp03, tp12);
  y[4] = _mm_subs_epi16(tp03, tp12);
  // The forced low bit is part of the arithmetic: y[2], y[6] and s get it, while y[0], y[4] and d
  // do not. Moving it would change results that must equal fdct_ap922.
  y[2] = _mm_or_si128(_mm_adds_epi16(tm03, _mm_mulhi_epi16(tm12, T2)), one);
  y[6] = _mm_or_si128(_mm_subs_epi16(_mm_mulhi_epi16(tm03, T2), tm12), one);
  const __m128i s = _mm_or_si128(_mm_mulhi_epi16(_mm_adds_epi16(tm16, tm25), C4), one);
  const __m128i d = _mm_mulhi_epi16(_mm_subs_epi16(tm16, tm25), C4);
  const __m128i p0 = _mm_subs_epi16(tm07, s), p2 = _mm_adds_epi16(tm07, s), p1 = _mm_adds_epi16(tm34, d),
                p3 = _mm_subs_epi16(tm34, d);
  y[1] = _mm_adds_epi16(p2, _mm_mulhi_epi16(p1, T1));
  y[7] = _mm_subs_epi16(_mm_mulhi_epi16(p2, T1), p1);
  // The inner sum is p3 times the full tangent of 3pi/16, since T3 lacks 1.
  y[3] = _mm_subs_epi16(p0, _mm_adds_epi16(p3, _mm_mulhi_epi16(p3, T3)));
  y[5] = _mm_adds_epi16(p3, _mm_adds_epi16(p0, _mm_mulhi_epi16(p0, T3)));
  // Columns of the rows: lane r of y[i] is row r's sample i.
  transpose8x8(y);
  // Sums and differences of the mirrored samples, paired (0, 1) and (2, 3), rows 0-3 and 4-7.
  __m128i pairs[2][2][2];  // [sums / differences][pair][rows half]
  for (int sd = 0; sd < 2; ++sd) {
    __m128i v[4];
    for (int j = 0; j < 4; ++j) v[j] = sd ? _mm_subs_epi16(y[j], y[7 - j]) : _mm_adds_epi16(y[j], y[7 - j]);
    pairs[sd][0][0] = _mm_unpacklo_epi16(v[0], v[1]), pairs[sd][0][1] = _mm_unpackhi_epi16(v[0], v[1]);
    pairs[sd][1][0] = _mm_unpacklo_epi16(v[2], v[3]), pairs[sd][1][1] = _mm_unpackhi_epi16(v[2], v[3]);
  }
  __m128i out[8];
  for (int i = 0; i < 8; ++i) {
    // Even outputs use the sums of mirrored samples, odd outputs the differences.
    const auto& pr = pairs[i & 1];
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(pr[0][0], ld(tab.c[i][0][0])),
                                     _mm_madd_epi16(pr[1][0], ld(tab.c[i][1][0])));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(pr[0][1], ld(tab.c[i][0][1])),
                                     _mm_madd_epi16(pr[1][1], ld(tab.c[i][1][1])));
    const __m128i o = _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
    // The correction is added between the shifts by 16 and by 4, so it counts in sixteenths of the
    // final value.
    out[i] = _mm_srai_epi16(_mm_adds_epi16(o, ld(tab.corr[i])), 4);
  }
  // out[i] holds output i of all rows; transposing again gives one block row per register for
  // storing.
  transpose8x8(out);
  for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8 * r), out[r]);
}

}  // namespace

namespace sse2 {
uint32_t sad16(const uint8_t* cur, int cs, const uint8_t* ref, int rs) {
  return sad16_sse2(cur, cs, ref, rs);
}
uint32_t sad8(const uint8_t* cur, int cs, const uint8_t* ref, int rs) { return sad8_sse2(cur, cs, ref, rs); }
void hpel(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int dxy, int rounding) {
  hpel_sse2(dst, ds, src, ss, size, dxy, rounding);
}
// The block must be 16-byte aligned, unlike the one passed to fdct.
void idct_ap922_b(int16_t* block) { idct_ap922_b_sse2(block); }
void fdct(int16_t* block) { fdct_sse2(block); }
int quant_h263_intra(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                     int32_t* distortion) {
  return quant_h263_intra_sse2(level, coef, recip, step, add, offset, distortion);
}
int quant_h263_inter(int16_t* level, int16_t* coef, int32_t recip, int step, int add, int offset,
                     int32_t* distortion) {
  return quant_h263_inter_sse2(level, coef, recip, step, add, offset, distortion);
}
int quant_mpeg_intra(int16_t* level, int16_t* coef, int32_t recip, int k, int qp, int32_t* distortion) {
  return quant_mpeg_sse2<false>(level, coef, recip, k, qp, distortion);
}
// k belongs to the signature shared with the intra function and has no effect here.
int quant_mpeg_inter(int16_t* level, int16_t* coef, int32_t recip, int k, int qp, int32_t* distortion) {
  return quant_mpeg_sse2<true>(level, coef, recip, k, qp, distortion);
}
uint32_t activity16(const uint8_t* src, int stride) { return activity16_sse2(src, stride); }
}  // namespace sse2

}  // namespace m4k
