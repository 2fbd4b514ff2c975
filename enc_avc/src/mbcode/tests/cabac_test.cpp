// The CABAC coder's states and flush, and the bit estimate of the rate-distortion decisions
// against the bits the writer produces for slices of random macroblocks of every kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "avc_mbcode/cabac.h"
#include "avc_mbcode/mb.h"

using namespace avc;

namespace {

constexpr int state(int p, int mps) { return (p << 1) | mps; }

}  // namespace

TEST(avc_cabac, state_initialisation_tables_and_transitions) {
  // m = -28, n = 127: pre-state 126 at QP 0 (pStateIdx 62, MPS 1), 37 at QP 51 (26, MPS 0); the
  // QP is clipped to 0..51 and the pre-state to 1..126.
  EXPECT_EQ(cabac_init_state(-28, 127, 0), state(62, 1));
  EXPECT_EQ(cabac_init_state(-28, 127, 51), state(26, 0));
  EXPECT_EQ(cabac_init_state(-28, 127, 60), state(26, 0));
  EXPECT_EQ(cabac_init_state(0, -20, 30), state(62, 0));
  EXPECT_EQ(cabac_init_state(0, 64, 30), state(0, 1));
  EXPECT_EQ(cabac_init_state(0, 63, 30), state(0, 0));
  // An improbable bin in pStateIdx 62 falls to 38; in pStateIdx 0 it swaps the MPS.
  EXPECT_EQ(cabac_states.next[state(62, 0)][1], state(38, 0));
  EXPECT_EQ(cabac_states.next[state(62, 0)][0], state(62, 0));
  EXPECT_EQ(cabac_states.next[state(0, 1)][0], state(0, 0));
  EXPECT_EQ(cabac_states.next[state(0, 1)][1], state(1, 1));
  // Costs in 1/65536 bit: one bit at even odds; the most skewed state.
  EXPECT_NEAR(cabac_states.cost[state(0, 0)][0], 65536, 3);
  EXPECT_NEAR(cabac_states.cost[state(0, 1)][1], 65536, 3);
  EXPECT_NEAR(cabac_states.cost[state(62, 0)][0], 1886, 3);
  EXPECT_NEAR(cabac_states.cost[state(62, 0)][1], 371051, 3);
  EXPECT_NEAR(cabac_states.cost[state(61, 1)][1], 1988, 3);
  EXPECT_NEAR(cabac_states.cost[state(61, 1)][0], 366122, 3);
  // I and P/B tables differ from mb_skip_flag on; mb_type of I slices is shared.
  uint8_t i_states[cabac_context_count], p_states[cabac_context_count];
  cabac_init_contexts(i_states, 2, 26);
  cabac_init_contexts(p_states, 0, 26);
  EXPECT_EQ(std::memcmp(i_states, p_states, 11), 0);
  EXPECT_NE(std::memcmp(i_states, p_states, sizeof i_states), 0);
}

// A slice whose only bin is end_of_slice_flag 1: the first bit produced is dropped, the seven
// outstanding bits follow, then the last two bits (the second is the stop bit) and zero padding.
TEST(avc_cabac, terminating_flush_writes_the_outstanding_bits_and_the_stop_bit) {
  bit_writer w;
  bs_create(&w, 64);
  cabac_encoder e{};
  cabac_encoder_init(&e);
  cabac_encode_terminate(&e, &w, 1);
  ASSERT_EQ(bs_bytes(&w), 2u);
  EXPECT_EQ(w.start[0], 0xFE);
  EXPECT_EQ(w.start[1], 0x80);
  EXPECT_EQ(e.bins, 1);
  EXPECT_EQ(e.bits, 10);  // seven steps, the decided bit and two more
  bs_free(&w);
}

namespace {

// H.264 9.3.4.2 bit by bit: each renormalisation step decides a bit or defers it as outstanding.
struct bitwise_coder {
  bit_writer* w;
  uint32_t low = 0, range = 510;
  int outstanding = 0, longest = 0;
  bool first = true;
  int64_t bits = 0, bins = 0;
  void put(int b) {
    if (!first) bs_put_bits(1, w, uint32_t(b));
    first = false;
    for (; outstanding > 0; --outstanding) bs_put_bits(1, w, uint32_t(1 - b));
  }
  void renorm() {
    for (; range < 256; range <<= 1, low <<= 1, ++bits) {
      if (low < 256) {
        put(0);
      } else if (low >= 512) {
        low -= 512;
        put(1);
      } else {
        low -= 256;
        longest = std::max(longest, ++outstanding);
      }
    }
  }
  void decision(uint8_t* st, int bin) {
    const uint32_t r = cabac_range_lps[*st >> 1][(range >> 6) & 3];
    range -= r;
    if (bin != (*st & 1)) {
      low += range;
      range = r;
    }
    *st = cabac_states.next[*st][bin];
    ++bins;
    renorm();
  }
  void bypass(int bin) {
    low = 2 * low + (bin ? range : 0);
    ++bins;
    ++bits;
    if (low >= 1024) {
      put(1);
      low -= 1024;
    } else if (low < 512) {
      put(0);
    } else {
      low -= 512;
      longest = std::max(longest, ++outstanding);
    }
  }
  void terminate(int bin) {
    range -= 2;
    ++bins;
    if (bin) {
      low += range;
      range = 2;
      renorm();
      put(int((low >> 9) & 1));
      bs_put_bits(2, w, ((low >> 7) & 3) | 1);
      bits += 3;
      bs_align_fill(w, 0);
    } else {
      renorm();
    }
  }
};

}  // namespace

// The coder forms bytes where the procedure decides single bits; the bytes, the bit count and
// the carries through long runs of 0xFF bytes must come out the same, from any bit position.
TEST(avc_cabac, byte_coder_matches_the_bit_by_bit_procedure) {
  struct mix {
    const char* name;
    int bypass_pct;  // share of bypass bins
    int lps_pct;     // share of decisions coded against the state's most probable value
    int ones_pct;    // share of ones among bypass bins
    int prefix;      // bits in the writer before the slice data
  };
  static constexpr mix mixes[] = {
      {"even decisions", 0, 50, 50, 0}, {"probable decisions", 0, 3, 50, 5},
      {"mixed", 30, 20, 50, 3},         {"bypass ones (long outstanding runs)", 90, 50, 100, 7},
      {"bypass zeros", 90, 50, 0, 1},   {"improbable decisions", 10, 97, 50, 0},
  };
  for (const mix& m : mixes) {
    SCOPED_TRACE(m.name);
    int longest = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
      std::mt19937 rng(seed);
      bit_writer wa, wb;
      bs_create(&wa, 1 << 16);
      bs_create(&wb, 1 << 16);
      bs_put_bits(m.prefix, &wa, 0x55u & ((1u << m.prefix) - 1));
      bs_put_bits(m.prefix, &wb, 0x55u & ((1u << m.prefix) - 1));
      uint8_t sa[cabac_context_count], sb[cabac_context_count];
      cabac_init_contexts(sa, int(seed % 3), int(seed % 52));
      std::memcpy(sb, sa, sizeof sa);
      cabac_encoder e;
      cabac_encoder_init(&e);
      e.bins = e.bits = 0;
      bitwise_coder ref{&wb};
      const int n = 200 + int(rng() % 8000);
      for (int i = 0; i < n; ++i) {
        const int pick = int(rng() % 100);
        if (pick < m.bypass_pct) {
          const int bin = int(rng() % 100) < m.ones_pct;
          cabac_encode_bypass(&e, &wa, bin);
          ref.bypass(bin);
        } else if (pick == 99 && i % 7 == 0) {
          cabac_encode_terminate(&e, &wa, 0);
          ref.terminate(0);
        } else {
          const int ctx = int(rng() % 460);
          const int bin = (sa[ctx] & 1) ^ (int(rng() % 100) < m.lps_pct);
          cabac_encode_decision(&e, &wa, &sa[ctx], bin);
          ref.decision(&sb[ctx], bin);
        }
        ASSERT_EQ(e.bits, ref.bits) << "seed " << seed << " bin " << i;
      }
      cabac_encode_terminate(&e, &wa, 1);
      ref.terminate(1);
      EXPECT_EQ(e.bins, ref.bins);
      EXPECT_EQ(e.bits, ref.bits);
      ASSERT_EQ(bs_bytes(&wa), bs_bytes(&wb)) << "seed " << seed;
      ASSERT_EQ(std::memcmp(wa.start, wb.start, bs_bytes(&wa)), 0) << "seed " << seed;
      EXPECT_EQ(std::memcmp(sa, sb, sizeof sa), 0);
      longest = std::max(longest, ref.longest);
      bs_free(&wa);
      bs_free(&wb);
    }
    if (m.ones_pct == 100) EXPECT_GE(longest, 64) << "the runs that carry through many bytes were reached";
  }
}

namespace {

constexpr int W = 4, H = 3;
constexpr int blk_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int blk_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

struct slice_gen {
  std::mt19937 rng;
  int slice_type;
  int refs[2];

  int level() {
    const unsigned r = rng() % 100;
    const int a = r < 65   ? 1
                  : r < 90 ? 2 + int(rng() % 3)
                  : r < 98 ? 5 + int(rng() % 20)
                           : 30 + int(rng() % 600);
    return rng() % 2 ? a : -a;
  }
  // Levels of a block in scan order from `from`; at least one non-zero when `need`.
  void block(int16_t* lv, int from, int n, bool need) {
    std::fill(lv, lv + n, int16_t(0));
    const int density = 5 + int(rng() % 60);
    for (int k = from; k < n; ++k)
      if (int(rng() % 100) < density * (n - k) / n + 2) lv[k] = int16_t(level());
    if (need && std::all_of(lv + from, lv + n, [](int16_t v) { return v == 0; }))
      lv[from + int(rng() % unsigned(n - from))] = int16_t(level());
  }
  static int put(const int16_t* lv, int from, int n, std::vector<int16_t>& out) {
    int last = -1, nz = 0;
    for (int k = from; k < n; ++k)
      if (lv[k]) last = k, ++nz;
    for (int k = from; k <= last; ++k) out.push_back(lv[k]);
    return nz;
  }

  void motion(avc_mb_info& mb, int kind, int code) {
    mb.partition_kind = uint8_t(kind);
    static constexpr int B[9] = {0, 4, 8, 6, 2, 10, 12, 14, 16};
    int dir[4];  // per quadrant: 0 list 0, 1 list 1, 2 both
    if (slice_type == 0) {
      std::fill(dir, dir + 4, 0);
    } else if (kind == 0) {
      std::fill(dir, dir + 4, code - 1);
    } else if (kind == 3) {
      for (int& d : dir) d = int(rng() % 3);
    } else {
      int pair = -1;
      for (int i = 0; i < 9; ++i)
        if (B[i] + kind + 3 == code) pair = i;
      const int d0 = pair / 3, d1 = pair % 3;
      for (int q = 0; q < 4; ++q) dir[q] = (kind == 1 ? q >> 1 : q & 1) ? d1 : d0;
    }
    auto mvd = [&] {
      const unsigned r = rng() % 10;
      const int a = r < 3 ? 0 : r < 7 ? int(rng() % 9) : r < 9 ? int(rng() % 40) : int(rng() % 2000);
      return int16_t(rng() % 2 ? a : -a);
    };
    for (int q = 0; q < 4; ++q) {
      // The quadrant that carries the partition's values.
      const int src = kind == 0 ? 0 : kind == 1 ? q & 2 : kind == 2 ? q & 1 : q;
      for (int l = 0; l < 2; ++l) {
        if (src != q) {
          mb.motion[l][q] = mb.motion[l][src];
          mb.mvd[l][q][0] = mb.mvd[l][src][0];
          mb.mvd[l][q][1] = mb.mvd[l][src][1];
          continue;
        }
        const bool used = dir[q] == 2 || dir[q] == l;
        mb.motion[l][q] = {int16_t(rng() % 64), int16_t(rng() % 64),
                           int8_t(used ? int(rng() % unsigned(refs[l])) : -1), 0};
        mb.mvd[l][q][0] = used ? mvd() : 0;
        mb.mvd[l][q][1] = used ? mvd() : 0;
      }
    }
  }

  // One macroblock record and its levels as the coder leaves them.
  void macroblock(avc_mb_info& mb, std::vector<int16_t>& coeff) {
    const unsigned r = rng() % 10;
    uint32_t kind;
    int code = 0, ptype = 0;
    bool intra = slice_type == 2 || r >= 8;
    if (!intra && r < 2) {
      kind = mbk_skip;
    } else if (intra) {
      const unsigned t = rng() % 3;
      kind = t == 0 ? mbk_i16x16 : t == 1 ? mbk_i_nxn : mbk_i_nxn | mbk_t8x8;
    } else if (slice_type == 1 && r < 3) {
      kind = mbk_direct;
    } else {
      ptype = int(rng() % 4);
      kind = ptype == 3 ? mbk_inter8x8 : mbk_inter;
      if (slice_type == 0) {
        code = 1 + ptype;
      } else if (ptype == 0) {
        code = 1 + int(rng() % 3);
      } else if (ptype == 3) {
        code = 22;
      } else {
        static constexpr int B[9] = {0, 4, 8, 6, 2, 10, 12, 14, 16};
        code = B[rng() % 9] + ptype + 3;
      }
    }
    for (auto& l : mb.motion)
      for (auto& m : l) m = {0, 0, -1, 0};
    std::memset(mb.mvd, 0, sizeof mb.mvd);
    std::memset(mb.total_coeff_luma, 0, sizeof mb.total_coeff_luma);
    std::memset(mb.total_coeff_chroma, 0, sizeof mb.total_coeff_chroma);
    std::memset(mb.total_coeff_dc, 0, sizeof mb.total_coeff_dc);
    mb.coded_luma = mb.coded_cb = mb.coded_cr = 0;
    mb.intra_chroma_mode = 0;
    mb.cbp = 0;
    mb.coded_qp = int16_t(18 + rng() % 20);
    if (kind & (mbk_inter | mbk_inter8x8)) motion(mb, ptype, code);
    if (kind & mbk_skip) {
      mb.mb_kind = (mb.mb_kind & 0xF000u) | kind;
      mb.mb_type_code = 0;
      return;
    }
    const bool i16 = kind & mbk_i16x16;
    int cbp_l = i16 ? (rng() % 2 ? 15 : 0) : int(rng() % 16);
    const int cbp_c = int(rng() % 3);
    if (kind & mbk_t8x8 && !(kind & mbk_intra) && !cbp_l) kind &= ~mbk_t8x8;
    if (!(kind & mbk_intra) && cbp_l && rng() % 2) kind |= mbk_t8x8;
    mb.mb_kind = (mb.mb_kind & 0xF000u) | kind;
    mb.cbp = uint8_t(cbp_l | cbp_c << 4);
    if (kind & mbk_intra) {
      mb.intra_chroma_mode = uint8_t(rng() % 4);
      for (auto& m : mb.intra_modes) m[0] = uint8_t(rng() % 9), m[1] = uint8_t(rng() % 3 ? m[0] : rng() % 9);
      const int base = slice_type == 2 ? 0 : slice_type == 0 ? 6 : 23;
      code = i16 ? base + 1 + int(rng() % 4) + 4 * cbp_c + (cbp_l ? 12 : 0) : base;
    }
    mb.mb_type_code = uint8_t(code);
    int16_t lv[64];
    if (i16) {
      block(lv, 0, 16, false);
      mb.total_coeff_dc[0] = uint8_t(put(lv, 0, 16, coeff));
      if (mb.total_coeff_dc[0]) mb.coded_luma |= 1;
    }
    for (int q = 0; q < 4; ++q) {
      if (!(cbp_l & (1 << q))) continue;
      if (kind & mbk_t8x8) {
        block(lv, 0, 64, true);
        for (int i = 0; i < 4; ++i) {
          int16_t list[16];
          for (int k = 0; k < 16; ++k) list[k] = lv[4 * k + i];
          const int blk = 4 * q + i;
          mb.total_coeff_luma[4 * blk_x[blk] + blk_y[blk]] = uint8_t(put(list, 0, 16, coeff));
        }
        mb.coded_luma |= 0x33u << (1 + (q & 1) * 2 + (q >> 1) * 8);
        continue;
      }
      for (int i = 0; i < 4; ++i) {
        const int blk = 4 * q + i, x = blk_x[blk], y = blk_y[blk];
        block(lv, i16 ? 1 : 0, 16, false);
        const int nz = put(lv, i16 ? 1 : 0, 16, coeff);
        mb.total_coeff_luma[4 * x + y] = uint8_t(nz);
        if (nz) mb.coded_luma |= 1u << (1 + x + 4 * y);
      }
    }
    if (cbp_c)
      for (int pl = 0; pl < 2; ++pl) {
        block(lv, 0, 4, false);
        mb.total_coeff_dc[1 + pl] = uint8_t(put(lv, 0, 4, coeff));
        if (mb.total_coeff_dc[1 + pl]) (pl ? mb.coded_cr : mb.coded_cb) |= 1;
      }
    if (cbp_c == 2)
      for (int pl = 0; pl < 2; ++pl)
        for (int b = 0; b < 4; ++b) {
          block(lv, 1, 16, false);
          const int nz = put(lv, 1, 16, coeff);
          mb.total_coeff_chroma[pl][4 * (b & 1) + (b >> 1)] = uint8_t(nz);
          if (nz) (pl ? mb.coded_cr : mb.coded_cb) |= 1u << (1 + b);
        }
  }
};

}  // namespace

// The estimate walks the macroblock as the writer codes it: from the writer's state it leaves
// the same context states and QP bookkeeping, and its cost stays close to the bits written.
TEST(avc_cabac, estimate_follows_the_writer_and_stays_close_to_the_bits_written) {
  avc_mb_config cfg{};
  cfg.transform_8x8 = 1;
  cfg.cabac = 1;
  bit_writer w;
  bs_create(&w, 1 << 20);
  int64_t total_est = 0, total_written = 0, abs_diff = 0, mbs = 0;
  int worst = 0;
  for (int t = 0; t < 90; ++t) {
    slice_gen g{std::mt19937(unsigned(t)), t % 3, {1 + t % 4, 1 + t / 3 % 3}};
    avc_entropy_ctx e;
    slice_entropy_begin(&e, g.slice_type, 20 + t % 20, &cfg);
    e.ref_count = g.refs[0];
    e.ref_count_l1 = g.refs[1];
    bs_reset(&w);
    std::vector<avc_mb_info> rec(W * H);
    for (int a = 0; a < W * H; ++a) {
      avc_mb_info& mb = rec[size_t(a)];
      mb = avc_mb_info{};
      mb.mb_addr = a;
      mb.nb_left_available = a % W > 0;
      mb.nb_left = mb.nb_left_available ? &rec[size_t(a - 1)] : nullptr;
      mb.nb_top_available = a >= W;
      mb.nb_top = mb.nb_top_available ? &rec[size_t(a - W)] : nullptr;
      mb.mb_kind = (mb.nb_left_available ? mbk_avail_a : 0u) | (mb.nb_top_available ? mbk_avail_b : 0u);
      std::vector<int16_t> coeff;
      g.macroblock(mb, coeff);
      avc_entropy_ctx copy = e;
      const int est = cabac_estimate_mb(&copy, &mb, coeff.data(), &cfg);
      const int16_t* in = coeff.data();
      const int written = cabac_write_mb(&w, &e, &mb, &in, &cfg);
      ASSERT_EQ(in, coeff.data() + coeff.size()) << t << " " << a;
      ASSERT_EQ(std::memcmp(copy.states, e.states, sizeof e.states), 0) << t << " " << a;
      ASSERT_EQ(copy.prev_qp, e.prev_qp);
      ASSERT_EQ(copy.last_dqp, e.last_dqp);
      total_est += est;
      total_written += written;
      abs_diff += std::abs(est - written);
      worst = std::max(worst, std::abs(est - written));
      ++mbs;
    }
    slice_entropy_end(&w, &e);
  }
  bs_free(&w);
  // Sums of bin costs differ from the arithmetic coder's output by the coder's rounding of the
  // probabilities and by the bits a macroblock leaves outstanding for the next one.
  const double rel = double(total_est - total_written) / double(total_written);
  std::printf(
      "CABAC estimate: %lld macroblocks, %lld bits written, %lld estimated (%+.2f%%), mean |diff| %.2f bits, "
      "worst %d\n",
      (long long)mbs, (long long)total_written, (long long)total_est, 100 * rel,
      double(abs_diff) / double(mbs), worst);
  EXPECT_LT(std::abs(rel), 0.01);
  EXPECT_LT(double(abs_diff) / double(mbs), 2.0);
  EXPECT_LE(worst, 8);
}

// Field macroblocks (every macroblock of a field picture) code their significance maps in the
// field contexts and frame macroblocks in the frame ones; the estimate follows the writer in both.
TEST(avc_cabac, field_macroblocks_take_the_field_significance_contexts) {
  avc_mb_config cfg{};
  cfg.transform_8x8 = 1;
  cfg.cabac = 1;
  bit_writer w;
  bs_create(&w, 1 << 20);
  auto in = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
  // significant and last flags: frame 105-226 and 402-425, field 277-398 and 436-459
  auto frame_map = [&](int c) { return in(c, 105, 226) || in(c, 402, 425); };
  auto field_map = [&](int c) { return in(c, 277, 398) || in(c, 436, 459); };
  for (const bool field : {false, true}) {
    SCOPED_TRACE(field ? "field" : "frame");
    std::vector<bool> touched(cabac_context_count, false);
    for (int t = 0; t < 60; ++t) {
      slice_gen g{std::mt19937(unsigned(100 + t)), t % 3, {1 + t % 4, 1 + t / 3 % 3}};
      avc_entropy_ctx e;
      slice_entropy_begin(&e, g.slice_type, 12 + t % 30, &cfg);
      e.ref_count = g.refs[0];
      e.ref_count_l1 = g.refs[1];
      uint8_t start[cabac_context_count];
      std::memcpy(start, e.states, sizeof start);
      bs_reset(&w);
      std::vector<avc_mb_info> rec(W * H);
      for (int a = 0; a < W * H; ++a) {
        avc_mb_info& mb = rec[size_t(a)];
        mb = avc_mb_info{};
        mb.mb_addr = a;
        mb.nb_left_available = a % W > 0;
        mb.nb_left = mb.nb_left_available ? &rec[size_t(a - 1)] : nullptr;
        mb.nb_top_available = a >= W;
        mb.nb_top = mb.nb_top_available ? &rec[size_t(a - W)] : nullptr;
        mb.mb_kind = (mb.nb_left_available ? mbk_avail_a : 0u) | (mb.nb_top_available ? mbk_avail_b : 0u);
        std::vector<int16_t> coeff;
        g.macroblock(mb, coeff);
        if (field) mb.mb_kind |= mbk_field;
        avc_entropy_ctx copy = e;
        cabac_estimate_mb(&copy, &mb, coeff.data(), &cfg);
        const int16_t* next = coeff.data();
        cabac_write_mb(&w, &e, &mb, &next, &cfg);
        ASSERT_EQ(next, coeff.data() + coeff.size()) << t << " " << a;
        ASSERT_EQ(std::memcmp(copy.states, e.states, sizeof e.states), 0) << t << " " << a;
      }
      slice_entropy_end(&w, &e);
      for (int c = 0; c < cabac_context_count; ++c)
        if (e.states[c] != start[c]) touched[size_t(c)] = true;
    }
    int own = 0, other = 0;
    for (int c = 0; c < cabac_context_count; ++c) {
      if (field ? field_map(c) : frame_map(c)) own += touched[size_t(c)];
      if (field ? frame_map(c) : field_map(c)) other += touched[size_t(c)];
    }
    // All 146 contexts of the own kind are reached; none of the other kind.
    EXPECT_EQ(own, 146);
    EXPECT_EQ(other, 0);
  }
  bs_free(&w);
}
