// Steps of the macroblock layer that a decoder does not see directly: the engine's 8x8 transform
// pair, the DCT-domain denoise, the black level and the deblocking strengths of Part-built records;
// the last-resort decision of intra slices, which no picture of the encoder reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "avc_control/engine_settings.h"
#include "avc_control/quant.h"
#include "avc_kernels/dct8.h"
#include "avc_mb/init.h"
#include "avc_mbcode/mb.h"
#include "coder_setup.h"
#include "mb_internal.h"

using namespace avc;

// The half-sample planes of a whole reference, built in tiles, hold at every position of the
// range the samples H.264 interpolates (b, h and j), and nothing is written outside the range.
TEST(avc_mb_steps, reference_half_sample_planes) {
  constexpr int S = 160, B = 24, H = 120;  // stride, rows above and below the picture
  std::mt19937 rng(3);
  std::vector<uint8_t> luma(size_t(S) * (H + 2 * B));
  for (auto& v : luma) v = uint8_t(rng() % 4 == 0 ? rng() : 100 + rng() % 40);
  const uint8_t* o = luma.data() + size_t(B) * S + 16;  // picture origin
  auto at = [&](int x, int y) { return int(o[ptrdiff_t(y) * S + x]); };
  auto tap_h = [&](int x, int y) {
    return at(x - 2, y) - 5 * at(x - 1, y) + 20 * at(x, y) + 20 * at(x + 1, y) - 5 * at(x + 2, y) +
           at(x + 3, y);
  };
  auto tap_v = [&](int x, int y) {
    return at(x, y - 2) - 5 * at(x, y - 1) + 20 * at(x, y) + 20 * at(x, y + 1) - 5 * at(x, y + 2) +
           at(x, y + 3);
  };
  auto clip = [](int v) { return std::clamp(v, 0, 255); };
  // Wider and taller than one tile, with ragged ends and a start left of and above the origin.
  const int x0 = -13, x1 = 127, y0 = -17, y1 = 101;
  for (const kernel_selection* k : {&kernel_selection_for(0), &kernels_init(0)}) {
    std::vector<uint8_t> planes[3];
    uint8_t* out[3];
    for (int p = 0; p < 3; ++p) {
      planes[p].assign(luma.size(), 7);
      out[p] = planes[p].data() + (o - luma.data());
    }
    me_halfpel_frame_rows(k, o, S, out, x0, x1, y0, y1);
    int wrong = 0;
    for (int y = -B + 6; y < H + B - 6; ++y)
      for (int x = -13; x < S - 16 - 4; ++x) {
        const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
        int want[3] = {7, 7, 7};
        if (inside) {
          want[0] = clip((tap_h(x, y) + 16) >> 5);
          want[1] = clip((tap_v(x, y) + 16) >> 5);
          const int j = tap_h(x, y - 2) - 5 * tap_h(x, y - 1) + 20 * tap_h(x, y) + 20 * tap_h(x, y + 1) -
                        5 * tap_h(x, y + 2) + tap_h(x, y + 3);
          want[2] = clip((j + 512) >> 10);
        }
        for (int p = 0; p < 3; ++p) wrong += out[p][ptrdiff_t(y) * S + x] != want[p];
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(avc_mb_steps, dct8_flat_block_and_round_trip) {
  uint8_t flat[64];
  std::memset(flat, 100, sizeof flat);
  int16_t c[64];
  dct8x8_forward(flat, 8, c);
  EXPECT_EQ(c[0], 711);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(c[i], 0) << i;
  uint8_t back[64];
  dct8x8_inverse(c, back, 8);
  EXPECT_EQ(0, std::memcmp(back, flat, 64));
  std::mt19937 rng(5);
  for (int t = 0; t < 200; ++t) {
    uint8_t b[64], r[64];
    for (auto& v : b) v = uint8_t(rng());
    dct8x8_forward(b, 8, c);
    dct8x8_inverse(c, r, 8);
    for (int i = 0; i < 64; ++i) EXPECT_LE(std::abs(int(b[i]) - int(r[i])), 2) << t << " " << i;
  }
}

TEST(avc_mb_steps, denoise_keeps_flat_blocks_and_smooths_noise) {
  uint8_t flat[64];
  std::memset(flat, 77, sizeof flat);
  dct_denoise_block_8bit(flat, 8, 1000);
  for (uint8_t v : flat) EXPECT_EQ(v, 77);
  std::mt19937 rng(9);
  uint8_t noisy[64], copy[64];
  for (auto& v : noisy) v = uint8_t(128 + int(rng() % 9) - 4);
  std::memcpy(copy, noisy, 64);
  dct_denoise_block_8bit(noisy, 8, 100);
  auto spread = [](const uint8_t* b) {
    int lo = 255, hi = 0;
    for (int i = 0; i < 64; ++i) lo = std::min<int>(lo, b[i]), hi = std::max<int>(hi, b[i]);
    return hi - lo;
  };
  EXPECT_LT(spread(noisy), spread(copy));
}

TEST(avc_mb_steps, black_level) {
  uint8_t y[256];
  std::memset(y, 100, sizeof y);
  y[17] = 20;
  y[18] = 21;
  black_level_clamp_8bit(y, 20);
  EXPECT_EQ(y[17], 16);
  EXPECT_EQ(y[18], 21);
  // Level 40: an isolated dark sample stays; a dark area turns to 16; a corner needs 4 of its 3.
  std::memset(y, 100, sizeof y);
  y[5 * 16 + 5] = 30;
  for (int r = 8; r < 12; ++r)
    for (int c = 8; c < 12; ++c) y[r * 16 + c] = 35;
  y[0] = y[1] = y[16] = y[17] = 10;
  black_level_clamp_8bit(y, 40);
  EXPECT_EQ(y[5 * 16 + 5], 30);
  EXPECT_EQ(y[9 * 16 + 9], 16);
  EXPECT_EQ(y[0], 10);
}

namespace {
avc_mb_info record(int addr, uint32_t kind) {
  avc_mb_info m{};
  m.mb_addr = addr;
  m.mb_kind = kind;
  for (auto& l : m.motion)
    for (auto& e : l) e = {0, 0, -1, 0};
  m.qp = 30;
  m.qp_cb = m.qp_cr = 29;
  return m;
}
}  // namespace

TEST(avc_mb_steps, deblocking_strengths) {
  // A 2x2 picture: intra everywhere gives 3 inside and 4 on macroblock edges.
  std::vector<avc_mb_info> mbs = {record(0, mbk_i16x16), record(1, mbk_i16x16), record(2, mbk_i_nxn),
                                  record(3, mbk_i_nxn)};
  deblock_mb_strength(&mbs[3], mbs.data(), 2, 2, 0, 0);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(mbs[3].bs_inner[i], 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mbs[3].bs_left[i], 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mbs[3].bs_top[i], 4);
  EXPECT_NE(mbs[3].deblock_flag, 0u);
  EXPECT_EQ(mbs[3].qp_avg_left, 30);
  // P_Skip beside an identical P_Skip: nothing to filter.
  mbs = {record(0, mbk_skip), record(1, mbk_skip)};
  for (auto& m : mbs) m.motion[0][0] = m.motion[0][1] = m.motion[0][2] = m.motion[0][3] = {4, 8, 0, 0};
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 0, 0, 0);
  EXPECT_EQ(mbs[1].deblock_flag, 0u);
  // A vertical difference of 2 quarter samples: 1 between field macroblocks, 0 between frame ones.
  mbs[0].motion[0][1].mvy = 10;
  mbs[0].motion[0][3].mvy = 10;
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 0, 0, 0);
  EXPECT_EQ(mbs[1].bs_left[0], 0);
  mbs[0].mb_kind |= mbk_field;
  mbs[1].mb_kind |= mbk_field;
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 0, 0, 0);
  EXPECT_EQ(mbs[1].bs_left[0], 1);
  // Coefficients beside an edge give 2.
  mbs = {record(0, mbk_inter), record(1, mbk_inter)};
  mbs[1].cbp = 1;
  mbs[1].coded_luma = 1u << (1 + 0 + 4 * 1);  // block (0, 1)
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 0, 0, 0);
  EXPECT_EQ(mbs[1].bs_left[1], 2);
  EXPECT_EQ(mbs[1].bs_left[0], 0);
  EXPECT_EQ(mbs[1].bs_inner[1], 2);  // vertical edge x = 4, segment 1
  // DeblockMode 2: a neighbour in another slice is not filtered, and its QP is not averaged.
  mbs = {record(0, mbk_i16x16), record(1, mbk_i16x16)};
  mbs[1].qp_avg_left = 0;
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 2, 2, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mbs[1].bs_left[i], 0);
  EXPECT_EQ(mbs[1].qp_avg_left, 0);
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 2, 0, 1);
  EXPECT_EQ(mbs[1].bs_left[0], 4);
}

// Strengths compare the pictures the blocks predict from, not their reference indices.
TEST(avc_mb_steps, deblocking_strength_compares_referenced_pictures) {
  auto pair = [](int8_t ref_p, int8_t ref_q) {
    std::vector<avc_mb_info> mbs = {record(0, mbk_inter), record(1, mbk_inter)};
    for (auto& e : mbs[0].motion[0]) e = {4, 4, ref_p, 0};
    for (auto& e : mbs[1].motion[0]) e = {4, 4, ref_q, 0};
    return mbs;
  };
  int32_t ids[64] = {};
  ids[0] = 7, ids[1] = 7, ids[2] = 9;  // list 0: entries 0 and 1 are one picture
  auto mbs = pair(0, 1);
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 0, 0, 0, ids);
  EXPECT_EQ(mbs[1].bs_left[0], 0);
  mbs = pair(0, 2);
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 0, 0, 0, ids);
  EXPECT_EQ(mbs[1].bs_left[0], 1);
  // B: list 0 of P and list 1 of Q name the same picture with the same vector.
  ids[32] = 9;
  mbs = pair(2, -1);
  for (auto& e : mbs[1].motion[1]) e = {4, 4, 0, 0};
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 1, 0, 0, ids);
  EXPECT_EQ(mbs[1].bs_left[0], 0);
  // Two vectors each into two pictures, crossed between the lists: matched by picture.
  mbs = pair(0, 2);
  for (auto& e : mbs[0].motion[1]) e = {40, 0, 0, 0};  // picture 9
  for (auto& e : mbs[1].motion[0]) e = {40, 0, 2, 0};  // picture 9
  for (auto& e : mbs[1].motion[1]) e = {4, 4, -1, 0};
  mbs[1].motion[1][0] = mbs[1].motion[1][1] = mbs[1].motion[1][2] = mbs[1].motion[1][3] = {4, 4, 1, 0};
  ids[33] = 7;  // list 1 entry 1: picture 7
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 1, 0, 0, ids);
  EXPECT_EQ(mbs[1].bs_left[0], 0);
  mbs[1].motion[0][0].mvx = 48;
  deblock_mb_strength(&mbs[1], mbs.data(), 2, 1, 0, 0, ids);
  EXPECT_EQ(mbs[1].bs_left[0], 1);
}

namespace {

std::string written_bits(const avc_entropy_ctx& e0, avc_mb_info mb, const std::vector<int16_t>& coeff,
                         const avc_mb_config& cfg, int* count) {
  bit_writer w;
  bs_create(&w, 8192);
  avc_entropy_ctx e = e0;
  const int16_t* in = coeff.data();
  *count = cavlc_write_mb(&w, &e, &mb, &in, &cfg);
  const int64_t n = bs_bit_count(&w);
  bs_write_trailing_bits(&w, 0);
  std::string s;
  for (int64_t i = 0; i < n; ++i) s += (w.start[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  bs_free(&w);
  return s;
}

}  // namespace

// The exact CAVLC count equals what the writer writes, for macroblocks of every inter shape
// after skip runs, and leaves the entropy state and the record alone.
TEST(avc_mb_steps, cavlc_estimate_equals_the_bits_written) {
  avc_mb_config cfg{};
  cfg.transform_8x8 = 1;
  std::mt19937 rng(11);
  bit_writer scratch;
  bs_create(&scratch, 16384);
  int checked = 0;
  for (int t = 0; t < 300; ++t) {
    const int slice_type = t % 2;  // P, B
    avc_entropy_ctx e{};
    e.slice_type = slice_type;
    e.transform_8x8 = 1;
    e.prev_qp = 28;
    e.skip_run = int(rng() % 5);
    e.ref_count = 1 + int(rng() % 4);
    e.ref_count_l1 = 1 + int(rng() % 3);
    avc_mb_info mb = record(0, 0);
    const int kind = int(rng() % 4);
    mb.partition_kind = uint8_t(kind);
    mb.mb_kind = kind == 3 ? mbk_inter8x8 : mbk_inter;
    if (rng() % 5 == 0 && slice_type == 1) mb.mb_kind = mbk_direct;
    for (int l = 0; l < 2; ++l)
      for (int q = 0; q < 4; ++q) {
        const bool used = l == 0 ? (slice_type == 0 || rng() % 3 != 0) : slice_type == 1 && rng() % 2;
        const int count = l ? e.ref_count_l1 : e.ref_count;
        mb.motion[l][q] = {int16_t(rng() % 64 - 32), int16_t(rng() % 64 - 32),
                           int8_t(used ? int(rng() % unsigned(count)) : -1), 0};
        mb.mvd[l][q][0] = int16_t(rng() % 200 - 100);
        mb.mvd[l][q][1] = int16_t(rng() % 200 - 100);
      }
    for (int q = 0; q < 4; ++q)
      if (mb.motion[0][q].ref_idx < 0 && mb.motion[1][q].ref_idx < 0) mb.motion[0][q].ref_idx = 0;
    mb.mb_type_code = slice_type == 0 ? uint8_t(1 + kind) : kind == 3 ? 22 : 1;
    if (mb.mb_kind == mbk_direct) mb.mb_type_code = 0;
    // Luma levels in a few blocks, chroma DC.
    std::vector<int16_t> coeff;
    mb.cbp = uint8_t(rng() % 16) | 0x10;
    mb.coded_qp = int16_t(20 + rng() % 20);
    if (rng() % 2 && (mb.cbp & 15)) mb.mb_kind |= mbk_t8x8;
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y) {
        const int q = (x >> 1) + 2 * (y >> 1);
        if (!(mb.cbp & (1 << q)) || rng() % 2) continue;
        const int n = 1 + int(rng() % 6);
        mb.total_coeff_luma[4 * x + y] = uint8_t(n);
      }
    // The stream holds the blocks in the writer's order: 8x8 blocks (raster of 4x4 in each
    // quadrant), each as its levels up to the last non-zero one.
    static constexpr int bx[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
    static constexpr int by[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
    for (int blk = 0; blk < 16; ++blk) {
      if (!(mb.cbp & (1 << (blk >> 2)))) continue;
      const int n = mb.total_coeff_luma[4 * bx[blk] + by[blk]];
      for (int k = 0; k < n; ++k) {
        const int v = int(rng() % 9) - 4;
        coeff.push_back(int16_t(v == 0 ? 1 : v));
      }
    }
    for (int pl = 0; pl < 2; ++pl) {
      mb.total_coeff_dc[1 + pl] = 1;
      coeff.push_back(int16_t(pl ? -2 : 3));
    }
    mb.has_qp_delta = 1;
    const avc_entropy_ctx before = e;
    const int estimate = cavlc_estimate_mb(&scratch, &e, &mb, coeff.data(), &cfg);
    EXPECT_EQ(std::memcmp(&before, &e, sizeof e), 0);
    int written = 0;
    written_bits(e, mb, coeff, cfg, &written);
    EXPECT_EQ(estimate, written) << t;
    ++checked;
  }
  bs_free(&scratch);
  EXPECT_EQ(checked, 300);
}

// mb_qp_delta wraps by 52 + QpBdOffsetY: with 10-bit luma (offset 12) a step of 30 is coded
// as 30, not as -22.
// The level estimate of the fast decisions: each level up to the last non-zero one as twice its
// signed Exp-Golomb length plus one half bit, zeros one half bit, levels before `from` ignored.
TEST(avc_mb_steps, level_estimate_counts_each_level_as_its_exp_golomb_code) {
  auto reference = [](const int16_t* lv, int from, int n) {
    int last = -1;
    for (int k = from; k < n; ++k)
      if (lv[k]) last = k;
    int e = 0;
    for (int k = from; k <= last; ++k) {
      const int v = lv[k];
      if (!v) {
        e += 1;
        continue;
      }
      const uint32_t code = v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v);
      int len = 0;
      while ((code + 1) >> (len + 1)) ++len;
      e += 2 * (2 * len + 1) + 1;
    }
    return e;
  };
  struct row {
    const char* name;
    int from, n;
    std::vector<int16_t> lv;  // the rest zeros
    int half_bits;
  };
  const row rows[] = {
      {"all zero", 0, 16, {}, 0},
      {"only the skipped first level", 1, 16, {5}, 0},
      {"one and minus one", 0, 16, {1, 0, -1}, 7 + 1 + 7},
      {"last position alone", 0, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 15 + 11},
      {"lane tops: -32768 and 32767", 0, 8, {0, 0, 0, 0, -32768, 0, 0, 32767}, 4 + 67 + 2 + 63},
      {"chroma dc of four", 0, 4, {-3, 0, 0, 4}, 11 + 2 + 15},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int16_t lv[16] = {};
    std::copy(r.lv.begin(), r.lv.end(), lv);
    EXPECT_EQ(reference(lv, r.from, r.n), r.half_bits);
    EXPECT_EQ(levels_half_bits(lv, r.from, r.n), r.half_bits);
  }
  std::mt19937 rng(29);
  for (int t = 0; t < 20000; ++t) {
    int16_t lv[16];
    const int density = int(rng() % 101);
    for (int16_t& v : lv) {
      const int mag = rng() % 8 == 0 ? int(rng() % 32769) : int(rng() % 6);
      v = int(rng() % 100) < density ? int16_t(rng() % 2 ? -std::min(mag, 32768) : std::min(mag, 32767)) : 0;
    }
    const int n = t % 3 == 0 ? 4 : t % 3 == 1 ? 8 : 16;
    const int from = int(rng() % 2);
    ASSERT_EQ(levels_half_bits(lv, from, n), reference(lv, from, n)) << "case " << t;
  }
}

TEST(avc_mb_steps, qp_delta_wraps_with_the_bit_depth_offset) {
  avc_mb_config cfg{};
  avc_entropy_ctx e{};
  e.slice_type = 2;
  e.prev_qp = 0;
  avc_mb_info mb = record(0, mbk_i16x16);
  mb.mb_type_code = 1;  // I_16x16_0_0_0
  mb.coded_qp = 30;
  mb.has_qp_delta = 1;
  std::vector<int16_t> coeff;
  int n = 0;
  cfg.qp_bd_offset = 12;
  // mb_type ue(1) "010", intra_chroma_pred_mode ue(0) "1", then se(30) = ue(59).
  EXPECT_EQ(written_bits(e, mb, coeff, cfg, &n).substr(0, 15),
            "0101"
            "00000111100");
  cfg.qp_bd_offset = 0;
  // 8 bits: the step wraps to -22 = ue(44).
  EXPECT_EQ(written_bits(e, mb, coeff, cfg, &n).substr(0, 15),
            "0101"
            "00000101101");
}

namespace {

// A 64x48 picture coded macroblock by macroblock through the coder's own steps, with the
// quantisation of the default settings; `refs` reference pictures (all a copy of `ref`).
struct small_coder {
  static constexpr int W = 4, H = 3, w = 64, h = 48;
  coder_setup setup{W, H, 100, cand_i16 | cand_i8 | cand_i4};
  avc_mb_config& cfg = setup.cfg;
  std::vector<uint8_t> src[3], rec[3], out[3], refp[3];
  std::vector<avc_mb_info> mbs;
  avc_mb_picture pic{};
  small_coder() {
    cfg.cand_inter = cand_i16 | cand_i8 | cand_i4;
    std::mt19937 rng(5);
    for (int c = 0; c < 3; ++c) {
      const size_t n = c ? size_t(w / 2) * (h / 2) : size_t(w) * h;
      src[c].resize(n);
      for (size_t i = 0; i < n; ++i) src[c][i] = uint8_t((i * 7 % 200) + rng() % 40);
      rec[c].assign(n, 0);
      out[c].assign(n, 0);
      pic.src[c] = src[c].data();
      pic.rec[c] = rec[c].data();
      pic.out[c] = out[c].data();
    }
    pic.src_stride[0] = pic.rec_stride[0] = pic.out_stride[0] = w;
    pic.src_stride[1] = pic.rec_stride[1] = pic.out_stride[1] = w / 2;
    mbs.assign(size_t(W * H), avc_mb_info{});
    pic.mbs = mbs.data();
    pic.flags = 1;
  }
  // Codes the picture as one slice of `type`; the kind word of every macroblock.
  std::vector<uint32_t> code(int type, int fallback) {
    avc_mb_context* ctx = mb_context_create(&cfg);
    avc_mb_slice sl{};
    sl.slice_type = type;
    sl.mb_count = W * H;
    sl.fallback = fallback;
    sl.pic = &pic;
    mb_context_start_slice(ctx, &sl);
    std::vector<int16_t> coeff(size_t(W * H) * mb_coeff_max);
    int16_t* cp = coeff.data();
    std::vector<uint32_t> kinds;
    for (int a = 0; a < W * H; ++a) {
      mb_set_qp(ctx, 30);
      avc_mb_encode_frame_8bit(ctx, a, &cp, 0);
      kinds.push_back(mbs[size_t(a)].mb_kind & 0x27f);
    }
    mb_context_free(ctx);
    return kinds;
  }
};

}  // namespace

// The last-resort coding of an intra slice takes the first enabled intra size for every
// macroblock (16x16, else 8x8, else 4x4) without weighing the others.
TEST(avc_mb_steps, last_resort_intra_slices_take_the_first_enabled_size) {
  small_coder sc;
  const auto normal = sc.code(2, 0);
  int sizes = 0;
  for (const uint32_t k : {uint32_t(mbk_i16x16), uint32_t(mbk_i_nxn), mbk_i_nxn | mbk_t8x8})
    sizes += std::count(normal.begin(), normal.end(), k) > 0;
  EXPECT_GE(sizes, 2) << "the ordinary decision mixes sizes on this picture";
  const struct {
    uint32_t enabled, kind;
  } cases[] = {
      {cand_i16 | cand_i8 | cand_i4, mbk_i16x16},
      {cand_i8 | cand_i4, mbk_i_nxn | mbk_t8x8},
      {cand_i4, mbk_i_nxn},
  };
  for (const auto& c : cases) {
    sc.cfg.cand_intra = c.enabled;
    for (const uint32_t k : sc.code(2, 1)) EXPECT_EQ(k, c.kind) << "sizes " << c.enabled;
  }
}
