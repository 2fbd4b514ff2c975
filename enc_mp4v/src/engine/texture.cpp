// Coefficient codes with their escapes, motion vector differences, intra DC and the
// macroblock layers of I-, P- and B-pictures (ISO/IEC 14496-2, ITU-T H.263 with Annexes D, I, T).
#include "texture.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vlc.h"

namespace {

// A code with a zero sign bit appended (the sign goes into bit 0), or len 0 when only escape
// type 3 can code the event.
struct coef_code {
  // An escape of type 1 or 2 is stored whole, prefix included, so a writer needs a single put for
  // it.
  uint32_t code = 0;
  uint8_t len = 0;
};

// Both the bit counters and the writers read these tables, so the price of an event and the bits
// written for it come from the same entry. The first index of mpeg4 runs against m4_coder, where
// m4_coder_mpeg4_intra is 0.
struct coef_tables {
  coef_code mpeg4[2][2][64][64];  // [inter 0 / intra 1][last][run][|level|]
  coef_code h263[2][64][64];      // [last][run][|level|], H.263 Table 16 proper
  coef_code aic[2][64][64];       // [last][run][|level|], Annex I
};

// Filled on the first call and constant afterwards. Each MPEG-4 event gets the first form that
// fits, tried in the order plain code, escape type 1, escape type 2. An entry that none of them
// fits keeps len 0.
const coef_tables& tables() {
  static const coef_tables t = [] {
    coef_tables c{};
    for (int intra = 0; intra < 2; ++intra) {
      const m4_tcoef_lookup& lk = m4_tcoef_table(intra != 0);
      for (int last = 0; last < 2; ++last)
        for (int run = 0; run < 64; ++run)
          for (int level = 1; level < 64; ++level) {
            coef_code& out = c.mpeg4[intra][last][run][level];
            // The lookup holds levels below 32, so the range test has to come before the index.
            if (level < 32 && lk.code[last][run][level].len) {
              const m4_vlc& v = lk.code[last][run][level];
              out = {v.code << 1, static_cast<uint8_t>(v.len + 1)};
              continue;
            }
            // Escape type 1: the level reduced by LMAX(last, run).
            const int lmax = lk.max_level[last][run];
            const int l1 = level - lmax;
            // With LMAX 12, level 15 is sent as the code of level 3. The prefix 0000011 0 takes 8
            // bits, so a 5-bit code makes 8 + 5 + 1 = 14 bits. Levels of 32 and more can still
            // pass here if the reduced level is below 32.
            if (lmax > 0 && l1 >= 1 && l1 < 32 && lk.code[last][run][l1].len) {
              const m4_vlc& v = lk.code[last][run][l1];
              out = {(((3u << 1) | 0u) << (v.len + 1)) | (v.code << 1), static_cast<uint8_t>(8 + v.len + 1)};
              continue;
            }
            // Escape type 2: the run reduced by RMAX(last, level) + 1.
            const int rmax = level < 32 ? lk.max_run[last][level] : -1;
            // With RMAX 10, run 12 is sent as the code of run 1 (12 - 10 - 1). An RMAX of -1 means
            // that no code has this last and level, which rules type 2 out.
            const int r2 = run - rmax - 1;
            if (rmax >= 0 && r2 >= 0 && lk.code[last][r2][level].len) {
              const m4_vlc& v = lk.code[last][r2][level];
              // The prefix is 0000011 10, nine bits, one more than for type 1.
              out = {(((3u << 2) | 2u) << (v.len + 1)) | (v.code << 1), static_cast<uint8_t>(9 + v.len + 1)};
            }
          }
    }
    for (int k = 0; k < 102; ++k) {
      const m4_aic_event& a = m4_aic_events[k];
      const m4_tcoef_entry& e = m4_tcoef_inter[k];
      c.aic[a.last][a.run][a.level] = {e.code << 1, static_cast<uint8_t>(e.len + 1)};
      // (last 0, run 1, level 6) goes to the escape in H.263.
      if (!(e.last == 0 && e.run == 1 && e.level == 6))
        c.h263[e.last][e.run][e.level] = {e.code << 1, static_cast<uint8_t>(e.len + 1)};
    }
    return c;
  }();
  return t;
}

// One event of the H.263 coders: table code, or the escape (with Annex T's extended level).
int h263_event_bits(int coder, int last, int run, int level, bool annex_t) {
  const int a = std::abs(level);
  const coef_tables& t = tables();
  if (coder == m4_coder_aic) {
    if (a < 64 && t.aic[last][run][a].len) return t.aic[last][run][a].len;
  } else if (a < 64 && t.h263[last][run][a].len) {
    return t.h263[last][run][a].len;
  }
  // 22 is the sum of 7 bits of escape, 1 of last, 6 of run and 8 of level. The extended level adds
  // 5 + 6 bits, which makes 33. h263_put_event has to write just as many.
  return (annex_t && a > 127) ? 33 : 22;
}

void h263_put_event(m4_bit_writer* w, int coder, int last, int run, int level, bool annex_t) {
  const int a = std::abs(level);
  // Bit 0 of a stored code is zero, so the sign can simply be ORed in.
  const uint32_t sign = level < 0;
  const coef_tables& t = tables();
  if (coder == m4_coder_aic) {
    if (a < 64 && t.aic[last][run][a].len) {
      w->put(t.aic[last][run][a].len, t.aic[last][run][a].code | sign);
      return;
    }
  } else if (a < 64 && t.h263[last][run][a].len) {
    w->put(t.h263[last][run][a].len, t.h263[last][run][a].code | sign);
    return;
  }
  w->put(7, 3);
  w->put(1, static_cast<uint32_t>(last));
  w->put(6, static_cast<uint32_t>(run));
  // The 8-bit level 0x80 announces the extended one. With annex_t, level -128 takes this path too,
  // since its plain form would be that same byte.
  if (annex_t && a > 127) {
    const uint32_t v = static_cast<uint32_t>(level) & 0x7FF;
    w->put(8, 0x80);
    // The low five bits go before the high six: level 200 is written as 8, then 6, because 6 * 32
    // + 8 = 200.
    w->put(5, v & 31);
    w->put(6, v >> 5);
  } else {
    w->put(8, static_cast<uint32_t>(level) & 0xFF);
  }
}

}  // namespace

const uint8_t* m4_scan(int index) {
  return index == 1 ? m4_alt_horizontal : index == 2 ? m4_alt_vertical : m4_zigzag;
}

namespace {

// Raster position -> index in each of the three scans.
struct scan_positions {
  uint8_t index[3][64];
  // Inverts each scan, so that a raster bit can be turned into its scan bit with one lookup.
  scan_positions() {
    for (int s = 0; s < 3; ++s)
      for (int i = 0; i < 64; ++i) index[s][m4_scan(s)[i]] = static_cast<uint8_t>(i);
  }
};

// The scan is recognised by its address, not its contents: a copy of an alternate scan would be
// taken for the zigzag. Pass pointers that come from m4_scan.
const uint8_t* scan_index(const uint8_t* scan) {
  static const scan_positions p;
  return p.index[scan == m4_alt_horizontal ? 1 : scan == m4_alt_vertical ? 2 : 0];
}

// The levels that are not zero, as bits in raster order.
uint64_t nonzero_mask(const int16_t* level) {
  uint64_t m = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16) {
    // The compare marks the zero levels with all ones, and packing keeps one byte for each level.
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(level + i)), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(level + i + 8)), zero);
    // movemask yields a bit for each zero level, so it is inverted to mark the others. The cut to
    // 16 bits keeps the inverted upper half out of the neighbouring groups.
    m |= static_cast<uint64_t>(~_mm_movemask_epi8(_mm_packs_epi16(a, b)) & 0xFFFF) << i;
  }
#else
  for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(level[i] != 0) << i;
#endif
  return m;
}

}  // namespace

namespace {

// The scan indices of the levels that are not zero from `start` on, as bits, lowest first.
uint64_t scan_mask(const int16_t* level, const uint8_t* scan, int start) {
  uint64_t raster = nonzero_mask(level);
  if (!raster) return 0;
  const uint8_t* index = scan_index(scan);
  uint64_t m = 0;
  // Clears the lowest set bit on each turn, so the loop runs once per nonzero level, in raster
  // order. The result is ordered by scan all the same, since each bit is placed by its index.
  for (; raster; raster &= raster - 1) m |= uint64_t{1} << index[std::countr_zero(raster)];
  // Start 1 drops bit 0, the DC position, and start 0 drops nothing. start has to stay below 64
  // for the shift to be defined.
  return m & ~((uint64_t{1} << start) - 1);
}

// Calls f(run, last, level) for each level that is not zero, in scan order from start, straight
// from the mask of those levels (noise leaves dozens in a block: a walk over every position
// mispredicts at each of them).
template <class F>
void for_each_event(const int16_t* level, const uint8_t* scan, int start, F&& f) {
  uint64_t m = scan_mask(level, scan, start);
  // As if a level had just been coded before start, so the first run counts zeros from start. With
  // start 1 and levels at scan positions 1 and 4, the events are run 0, last 0 and then run 2,
  // last 1.
  int prev = start - 1;
  while (m) {
    const int i = std::countr_zero(m);
    // The bit is cleared before f is called, so that an empty mask tells the final event.
    m &= m - 1;
    f(i - prev - 1, m == 0 ? 1 : 0, static_cast<int>(level[scan[i]]));
    prev = i;
  }
}

}  // namespace

// Sums the events without writing, and has to choose the same forms as m4_put_block. A block with
// no level from start on costs 0 bits.
int m4_block_bits(const int16_t* level, const uint8_t* scan, int start, int coder, bool annex_t) {
  int bits = 0;
  if (coder == m4_coder_mpeg4_intra || coder == m4_coder_mpeg4_inter) {
    const auto& table = tables().mpeg4[coder == m4_coder_mpeg4_intra];
    for_each_event(level, scan, start, [&](int run, int last, int v) {
      const int a = std::abs(v);
      // From 64 up even type 1 is out of reach: LMAX is at most 31, which would leave a level of
      // 33 or more. Such levels, like entries with len 0, cost the 30 bits of escape type 3.
      const int len = a < 64 ? table[last][run][a].len : 0;
      bits += len ? len : 30;
    });
    return bits;
  }
  for_each_event(level, scan, start,
                 [&](int run, int last, int v) { bits += h263_event_bits(coder, last, run, v, annex_t); });
  return bits;
}

// A block with no level from start on writes nothing, not even an event with last set, so
// m4_put_mb calls this just for blocks whose cbp bit is set.
void m4_put_block(m4_bit_writer* w, const int16_t* level, const uint8_t* scan, int start, int coder,
                  bool annex_t) {
  if (coder == m4_coder_mpeg4_intra || coder == m4_coder_mpeg4_inter) {
    const auto& table = tables().mpeg4[coder == m4_coder_mpeg4_intra];
    for_each_event(level, scan, start, [&](int run, int last, int v) {
      const int a = std::abs(v);
      const coef_code cc = a < 64 ? table[last][run][a] : coef_code{};
      if (cc.len) {
        w->put(cc.len, cc.code | (v < 0 ? 1u : 0u));
      } else {
        // Escape type 3 (30 bits): 0000011 11, last, run, marker, level in 12 bits two's
        // complement, marker.
        w->put(30, (0xFu << 21) | (static_cast<uint32_t>(last) << 20) | (static_cast<uint32_t>(run) << 14) |
                       (1u << 13) | ((static_cast<uint32_t>(v) & 0xFFF) << 1) | 1u);
      }
    });
    return;
  }
  for_each_event(level, scan, start,
                 [&](int run, int last, int v) { h263_put_event(w, coder, last, run, v, annex_t); });
}

// The returned pointer is to the middle of the row, so negative d can index it directly. For
// f_code 1 the row covers -64 to 63, twice the range of a coded difference, and m4_mvd_bits does
// the wrapping for the outer half. The rows are built once and stay in place.
const uint8_t* m4_mvd_bits_row(int f_code) {
  static const auto rows = [] {
    std::array<std::vector<uint8_t>, 8> r;
    for (int f = 1; f < 8; ++f) {
      const int half = 32 << f;
      r[f].resize(2 * static_cast<size_t>(half));
      for (int d = -half; d < half; ++d)
        r[f][static_cast<size_t>(d + half)] = static_cast<uint8_t>(m4_mvd_bits(d, f));
    }
    return r;
  }();
  return rows[f_code].data() + (32 << f_code);
}

void m4_put_mvd(m4_bit_writer* w, int d, int f_code) {
  const int r_size = f_code - 1;
  const int f = 1 << r_size;
  const int range = 64 * f;
  // Differences are sent modulo the range. With f_code 2 the limits are -64 to 63, so 70 becomes
  // 70 - 128 = -58. One step is added or taken at most, so d may lie no more than one range
  // outside.
  if (d < -32 * f) d += range;
  if (d > 32 * f - 1) d -= range;
  if (d == 0) {
    w->put(1, 1);
    return;
  }
  // Splits the magnitude into a table code and r_size residual bits. For f_code 2 and d = -5, a is
  // 4, the code is 4 / 2 + 1 = 3, the sign is 1 and the residual 0. At the lower limit -32 * f the
  // code is 32, the last entry of the table.
  const int a = std::abs(d) - 1;
  const int code = a / f + 1;
  w->put(m4_mvd[code].len, m4_mvd[code].code);
  w->put(1, d < 0);
  if (r_size) w->put(r_size, static_cast<uint32_t>(a % f));
}

// k is the bit length of |d|. The leading one is implied, each bit below it costs two, and the
// opening 0, the sign and the closing 0 make three: 2 * (k - 1) + 3 = 2 * k + 1.
int m4_umv_bits(int d) {
  if (d == 0) return 1;
  int k = 0;
  for (int m = std::abs(d); m; m >>= 1) ++k;
  return 2 * k + 1;
}

void m4_put_umv(m4_bit_writer* w, int d) {
  if (d == 0) {
    w->put(1, 1);
    return;
  }
  // For d = 5 (binary 101) the bits are 0, 0, 1, 1, 1, 0, 0: seven, as m4_umv_bits counts for k =
  // 3.
  const int m = std::abs(d);
  int k = 0;
  for (int v = m; v; v >>= 1) ++k;
  // 0, then every bit of m below its leading one followed by a 1, then the sign and a 0; the
  // first of these bits stands alone.
  w->put(1, 0);
  bool first = true;
  for (int b = k - 2; b >= 0; --b) {
    if (!first) w->put(1, 1);
    w->put(1, static_cast<uint32_t>((m >> b) & 1));
    first = false;
  }
  if (!first) w->put(1, 1);
  w->put(1, d < 0);
  w->put(1, 0);
}

// size is the bit length of |diff|, 3 for a diff of 5. The tables end at size 12, so |diff| must
// not exceed 4095.
int m4_dc_bits(int diff, bool luma) {
  int size = 0;
  for (int a = std::abs(diff); a; a >>= 1) ++size;
  const m4_vlc& v = luma ? m4_dc_size_luma[size] : m4_dc_size_chroma[size];
  return v.len + size + (size > 8 ? 1 : 0);
}

void m4_put_dc(m4_bit_writer* w, int diff, bool luma) {
  int size = 0;
  for (int a = std::abs(diff); a; a >>= 1) ++size;
  const m4_vlc& v = luma ? m4_dc_size_luma[size] : m4_dc_size_chroma[size];
  w->put(v.len, v.code);
  if (size) {
    // A negative diff is sent as the complement of its magnitude: -5 gives -5 + 8 - 1 = 2, binary
    // 010 against 101 for 5. The top bit thus tells the sign.
    w->put(size, static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1));
    // A marker bit follows the longer values, and m4_dc_bits counts it as well.
    if (size > 8) w->put(1, 1);
  }
}

namespace {

// Vector differences of a P macroblock (one pair, or four for mode 2).
int pmb_vector_bits(const m4_engine* e, const m4_trial* t, int f_code) {
  // Has to stay in step with put_pmb_vectors, including the extra bit for the pair (1, 1).
  const int pairs = t->mode == 2 ? 4 : 1;
  int bits = 0;
  for (int i = 0; i < pairs; ++i) {
    const int dx = t->mvd[i][0], dy = t->mvd[i][1];
    if (e->annex_d)
      bits += m4_umv_bits(dx) + m4_umv_bits(dy) + (dx == 1 && dy == 1 ? 1 : 0);
    else
      bits += m4_mvd_bits(dx, f_code) + m4_mvd_bits(dy, f_code);
  }
  return bits;
}

void put_pmb_vectors(const m4_engine* e, const m4_trial* t, int f_code, m4_bit_writer* w) {
  const int pairs = t->mode == 2 ? 4 : 1;
  for (int i = 0; i < pairs; ++i) {
    const int dx = t->mvd[i][0], dy = t->mvd[i][1];
    if (e->annex_d) {
      m4_put_umv(w, dx);
      m4_put_umv(w, dy);
      // A difference of 1 is coded 000, so the pair (1, 1) gives six zeros in a row. The extra 1
      // breaks the run, which could otherwise help to imitate a start code.
      if (dx == 1 && dy == 1) w->put(1, 1);
    } else {
      m4_put_mvd(w, dx, f_code);
      m4_put_mvd(w, dy, f_code);
    }
  }
}

// The H.263 Annex T quantiser change: "1x" steps through the table, "0" + 5 bits sets it.
int modified_dquant_bits(int from, int to) {
  // A step of either row costs two bits, and any other change a flag and five bits.
  return (m4_modified_quant[0][from] == to || m4_modified_quant[1][from] == to) ? 2 : 6;
}

void put_modified_dquant(m4_bit_writer* w, int from, int to) {
  // Row 0 is tried first, so it wins where both rows lead to the same quantiser.
  if (m4_modified_quant[0][from] == to) {
    w->put(2, 2);
  } else if (m4_modified_quant[1][from] == to) {
    w->put(2, 3);
  } else {
    w->put(1, 0);
    w->put(5, static_cast<uint32_t>(to));
  }
}

// Indexed by dquant, whose value is also the 2-bit code that is sent. Since c->qp is the quantiser
// after the change, taking the delta off gives the one before: qp 10 with dquant 3 comes from 8.
constexpr int kDquantDelta[4] = {-1, -2, 1, 2};

}  // namespace

int m4_mb_header_bits(const m4_mb_ctx* c, const m4_trial* t) {
  const m4_engine* e = c->e;
  const int type = c->job->type;
  const int f_code = c->job->f_code;
  if (type == 2) {
    if (t->mode == 15) return 0;
    if (t->mode == 4) return 1;
    static const int type_len[4] = {4, 3, 2, 1};  // forward, backward, interpolated, direct
    // Two bits say whether a cbp follows, then comes the type. A forward macroblock with no cbp,
    // no interlacing and zero differences costs 2 + 4 + 1 + 1 = 8 bits.
    int bits = 2 + type_len[t->mode];
    if (t->cbp) bits += 6 + (t->mode != 3 ? 1 : 0);
    if (e->interlaced) bits += (t->cbp ? 1 : 0) + (t->mode != 3 ? 1 : 0);
    if (t->mode == 0 || t->mode == 2)
      bits += m4_mvd_bits(t->mvd[0][0], f_code) + m4_mvd_bits(t->mvd[0][1], f_code);
    if (t->mode == 1 || t->mode == 2)
      bits += m4_mvd_bits(t->mvd[1][0], f_code) + m4_mvd_bits(t->mvd[1][1], f_code);
    // Direct mode sends a zero vector difference, one bit for each component.
    if (t->mode == 3) bits += 2;
    return bits;
  }
  if (t->mode == 5) return 1;
  const bool intra = t->mode == 3 || t->mode == 4;
  // The low two bits of cbp are the chroma blocks and the upper four the luma blocks: 41 (101001)
  // splits into cbpc 1 and cbpy 10.
  const int cbpc = t->cbp & 3, cbpy = t->cbp >> 2;
  int bits = type == 1 ? 1 : 0;
  bits +=
      type == 0 ? m4_mcbpc_intra[(t->mode == 4 ? 4 : 0) + cbpc].len : m4_mcbpc_inter[t->mode * 4 + cbpc].len;
  // The table is laid out for intra, so inter macroblocks look up the inverted pattern: cbpy 10
  // uses entry 5.
  bits += m4_cbpy[intra ? cbpy : cbpy ^ 15].len;
  if (t->mode == 1 || t->mode == 4)
    bits += e->annex_t ? modified_dquant_bits(c->qp - kDquantDelta[t->dquant], c->qp) : 2;
  if (intra) {
    if (!e->short_header)
      bits += 1;
    else if (e->annex_i)
      bits += t->ac_pred ? 2 : 1;
    if (e->interlaced) bits += 1;
    if (!e->short_header)
      for (int b = 0; b < 6; ++b) bits += m4_dc_bits(t->dc_code[b], b < 4);
    else if (!e->annex_i)
      bits += 48;
  } else {
    if (e->interlaced) bits += (t->cbp ? 1 : 0) + (t->mode != 2 ? 1 : 0);
    bits += pmb_vector_bits(e, t, f_code);
  }
  return bits;
}

void m4_put_mb(const m4_mb_ctx* c, const m4_trial* t, m4_bit_writer* w) {
  const m4_engine* e = c->e;
  const int type = c->job->type;
  const int f_code = c->job->f_code;
  const bool annex_t = e->annex_t;
  if (type == 2) {
    if (t->mode == 15) return;
    if (t->mode == 4) {
      w->put(1, 1);
      return;
    }
    w->put(2, t->cbp ? 0u : 1u);
    static const m4_vlc types[4] = {{1, 4}, {1, 3}, {1, 2}, {1, 1}};
    w->put(types[t->mode].len, types[t->mode].code);
    if (t->cbp) {
      w->put(6, static_cast<uint32_t>(t->cbp));
      if (t->mode != 3) w->put(1, 0);  // dbquant: no change
    }
    if (e->interlaced) {
      if (t->cbp) w->put(1, static_cast<uint32_t>(t->field_dct));
      if (t->mode != 3) w->put(1, 0);  // field_prediction
    }
    if (t->mode == 0 || t->mode == 2) {
      m4_put_mvd(w, t->mvd[0][0], f_code);
      m4_put_mvd(w, t->mvd[0][1], f_code);
    }
    if (t->mode == 1 || t->mode == 2) {
      m4_put_mvd(w, t->mvd[1][0], f_code);
      m4_put_mvd(w, t->mvd[1][1], f_code);
    }
    if (t->mode == 3) {
      m4_put_mvd(w, 0, 1);
      m4_put_mvd(w, 0, 1);
    }
    // Bit 32 stands for block 0 and bit 1 for block 5, so the blocks go out from the top bit of
    // cbp down.
    for (int b = 0; b < 6; ++b)
      if (t->cbp & (32 >> b))
        m4_put_block(w, t->level[b], e->alternate_scan ? m4_scan(2) : m4_scan(0), 0, m4_coder_mpeg4_inter,
                     false);
    return;
  }
  if (type == 1) w->put(1, t->mode == 5 ? 1u : 0u);
  if (t->mode == 5) return;
  const bool intra = t->mode == 3 || t->mode == 4;
  const int cbpc = t->cbp & 3, cbpy = t->cbp >> 2;
  const m4_vlc& mcbpc =
      type == 0 ? m4_mcbpc_intra[(t->mode == 4 ? 4 : 0) + cbpc] : m4_mcbpc_inter[t->mode * 4 + cbpc];
  w->put(mcbpc.len, mcbpc.code);
  if (intra) {
    if (!e->short_header) {
      w->put(1, static_cast<uint32_t>(t->ac_pred != 0));
    } else if (e->annex_i) {
      // Prediction off is the single bit 0, and the two other modes are 10 and 11.
      if (t->ac_pred == 0)
        w->put(1, 0);
      else
        w->put(2, t->ac_pred == 1 ? 2u : 3u);
    }
  }
  w->put(m4_cbpy[intra ? cbpy : cbpy ^ 15].len, m4_cbpy[intra ? cbpy : cbpy ^ 15].code);
  if (t->mode == 1 || t->mode == 4) {
    if (annex_t)
      put_modified_dquant(w, c->qp - kDquantDelta[t->dquant], c->qp);
    else
      w->put(2, static_cast<uint32_t>(t->dquant));
  }
  if (e->interlaced) {
    // Intra sends the DCT type in any case, while inter sends it just when some block is coded.
    if (intra) {
      w->put(1, static_cast<uint32_t>(t->field_dct));
    } else {
      if (t->cbp) w->put(1, static_cast<uint32_t>(t->field_dct));
      if (t->mode != 2) w->put(1, 0);  // field_prediction
    }
  }
  if (!intra) put_pmb_vectors(e, t, f_code, w);
  for (int b = 0; b < 6; ++b) {
    const bool coded = t->cbp & (32 >> b);
    if (intra) {
      if (!e->short_header) {
        // The DC is written even when the cbp bit is clear. The events then start at 1, so that it
        // is not coded twice.
        m4_put_dc(w, t->dc_code[b], b < 4);
        if (coded) m4_put_block(w, t->level[b], m4_scan(t->scan[b]), 1, m4_coder_mpeg4_intra, false);
      } else if (e->annex_i) {
        if (coded) m4_put_block(w, t->level[b], m4_scan(t->scan[b]), 0, m4_coder_aic, annex_t);
      } else {
        w->put(8, static_cast<uint32_t>(t->dc_code[b]));
        if (coded) m4_put_block(w, t->level[b], m4_scan(0), 1, m4_coder_h263, annex_t);
      }
    } else if (coded) {
      m4_put_block(w, t->level[b], e->alternate_scan ? m4_scan(2) : m4_scan(0), 0,
                   e->short_header ? m4_coder_h263 : m4_coder_mpeg4_inter, false);
    }
  }
}
