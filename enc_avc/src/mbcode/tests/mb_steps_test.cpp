// Steps of the macroblock layer that a decoder does not see directly: the engine's 8x8 transform
// pair, the DCT-domain denoise, the black level and the deblocking strengths of Part-built records.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "avc_kernels/dct8.h"
#include "avc_mbcode/mb.h"

using namespace avc;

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
