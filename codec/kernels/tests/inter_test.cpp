// Inter prediction, search, activity and row kernels against the H.264 formulas and worked
// values, in every member this processor runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "avc_kernels/cpu.h"
#include "avc_kernels/inter.h"
#include "avc_kernels/kernels.h"

namespace {

using namespace avc;

// Checks the kernel tables against plain scalar formulas and hand-worked numbers. members() picks
// the table entries that exist and that this processor can run, using runs(), and the tests loop
// over that list, so members of different levels meet the same expectations. ref_luma() is the
// independent luma model, shared by the block, half-sample plane and half-sample row tests; the
// chroma and weighting tests carry their own formulas. Output buffers are often prefilled with a
// marker value so that a write outside the requested block shows up.
bool runs(int level) {
  static const uint32_t have = cpu_decode_identity(cpu_read_identity()).flags;
  return (have & kernel_level_needs[level]) == kernel_level_needs[level];
}
template <class T>
std::vector<const T*> members(const T* const (&t)[kernel_levels]) {
  std::vector<const T*> v;
  for (int l = 0; l < kernel_levels; ++l)
    if (t[l] && runs(l)) v.push_back(t[l]);
  return v;
}
const kernel_catalogue& cat() { return kernel_tables(); }

// ---------------------------------------------------------------------------------
// Luma: a reference built the other way round from the portable member: whole planes of the
// unrounded vertical sums first (j from them, filtered horizontally), then the sixteen
// positions of H.264 Table 8-12.
template <class P>
struct plane {
  // pad comes before stride, whose initialiser reads it. Eight samples cover the filter's reach of
  // 2 before and 3 after a block that starts near the edge.
  int w, h, pad = 8, stride;
  std::vector<P> s;
  plane(int w_, int h_) : w(w_), h(h_), stride(w_ + 2 * pad), s(size_t(stride) * (h_ + 2 * pad)) {}
  P* at(int x, int y) { return s.data() + size_t(y + pad) * stride + x + pad; }
  int G(int x, int y) { return *at(x, y); }
};

// Computes the half samples around (x, y) whatever the fraction is, then picks one table entry, so
// the plane must hold 2 samples before and 3 after (x, y) in both directions.
template <class P>
int ref_luma(plane<P>& pl, int x, int y, int fx, int fy, int maxv) {
  auto clip = [maxv](int v) { return std::clamp(v, 0, maxv); };
  // The weights add up to 32, so a flat area of v sums to 32v and (32v + 16) >> 5 gives v back.
  auto tap = [](int e, int f, int g, int h, int i, int j) { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; };
  auto h1 = [&](int xx, int yy) {  // vertical, below (xx, yy)
    return tap(pl.G(xx, yy - 2), pl.G(xx, yy - 1), pl.G(xx, yy), pl.G(xx, yy + 1), pl.G(xx, yy + 2),
               pl.G(xx, yy + 3));
  };
  auto b1 = [&](int xx, int yy) {
    return tap(pl.G(xx - 2, yy), pl.G(xx - 1, yy), pl.G(xx, yy), pl.G(xx + 1, yy), pl.G(xx + 2, yy),
               pl.G(xx + 3, yy));
  };
  auto b = [&](int xx, int yy) { return clip((b1(xx, yy) + 16) >> 5); };
  auto h = [&](int xx, int yy) { return clip((h1(xx, yy) + 16) >> 5); };
  auto j = [&](int xx, int yy) {  // cc dd h1 m1 ee ff: the vertical sums filtered horizontally
    // h1 is taken before rounding and clipping, since rounding twice would change the result. Two
    // passes gain 32 x 32 = 1024, which the 512 and the shift by 10 remove.
    const int j1 =
        tap(h1(xx - 2, yy), h1(xx - 1, yy), h1(xx, yy), h1(xx + 1, yy), h1(xx + 2, yy), h1(xx + 3, yy));
    return clip((j1 + 512) >> 10);
  };
  auto av = [](int p, int q) { return (p + q + 1) >> 1; };
  const int G = pl.G(x, y), H = pl.G(x + 1, y), M = pl.G(x, y + 1);
  const int bb = b(x, y), hh = h(x, y), jj = j(x, y), m = h(x + 1, y), s = b(x, y + 1);
  // A fraction of 3 replaces G, hh or bb by its neighbour one sample on: H, M, m or s. With G 10
  // and bb 15, position a is (10 + 15 + 1) >> 1 = 13.
  const int table[4][4] = {
      {G, av(G, bb), bb, av(H, bb)},                   // yFrac 0: G a b c
      {av(G, hh), av(bb, hh), av(bb, jj), av(bb, m)},  // 1: d e f g
      {hh, av(hh, jj), jj, av(jj, m)},                 // 2: h i j k
      {av(M, hh), av(hh, s), av(jj, s), av(m, s)},     // 3: n p q r
  };
  return table[fy][fx];
}

template <class P, class Tab>
void luma_against_reference(const Tab* const (&tabs)[kernel_levels], int maxv) {
  std::mt19937 rng(11);
  plane<P> pl(48, 48);
  for (int pattern = 0; pattern < 3; ++pattern) {
    for (auto& v : pl.s) v = P(pattern == 0 ? rng() % (maxv + 1) : pattern == 1 ? (rng() & 1) * maxv : 0);
    // The products wrap at maxv + 1: in 8 bits the row with y + 8 = 16 climbs in steps of 16 to
    // 240 and drops to 0.
    if (pattern == 2)  // smooth ramp with spikes
      for (int y = -8; y < 56; ++y)
        for (int x = -8; x < 56; ++x) *pl.at(x, y) = P(std::min(maxv, (x + 8) * (y + 8) % (maxv + 1)));
    for (const Tab* t : members(tabs))
      for (int mvy = 0; mvy < 4; ++mvy)
        for (int mvx = 0; mvx < 4; ++mvx) {
          const int bx = 4 + int(rng() % 20), by = 4 + int(rng() % 20), rows = 1 + int(rng() % 16);
          alignas(16) P out[16 * 16];
          std::fill(out, out + 256, P(7));
          alignas(16) uint8_t scratch[512];
          // One slot serves quarter positions 1 and 3 alike, and the two flags say which is meant
          // in each direction.
          t->slot[luma_interp_slot(mvx, mvy)](out, pl.at(bx, by), scratch, rows, pl.stride, (mvx & 3) == 3,
                                              (mvy & 3) == 3);
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
              // Eight columns of the requested rows must be filled; the rest must still hold the
              // marker 7.
              const int want = (y < rows && x < 8) ? ref_luma(pl, bx + x, by + y, mvx, mvy, maxv) : 7;
              ASSERT_EQ(int(out[y * 16 + x]), want)
                  << kernel_level_name(t->level) << " fraction (" << mvx << ", " << mvy << ") at " << x << ","
                  << y << " pattern " << pattern;
            }
        }
  }
}

TEST(avckernels_Interpolation, LumaEveryQuarterPositionMatchesTheStandard) {
  luma_against_reference<uint8_t>(cat().luma_interp, 255);
  luma_against_reference<uint16_t>(cat().luma_interp_hbd, 1023);
}

// Every plane sample is the standard's full sample G or half sample b, h or j, and a quarter
// sample is the rounded average of two plane samples (e at (1, 1): H(0, 0) with V(0, 0)).
template <class P, class Tab>
void halfpel_against_reference(const Tab* const (&tabs)[kernel_levels], int maxv) {
  std::mt19937 rng(5);
  plane<P> pl(48, 48);
  for (auto& v : pl.s) v = P(rng() % (maxv + 1));
  for (const Tab* t : members(tabs))
    for (const auto& [w, h] : {std::pair{18, 16}, std::pair{8, 8}, std::pair{5, 3}, std::pair{30, 1}}) {
      const int bx = 4 + int(rng() % 8), by = 4 + int(rng() % 8);
      // Rows run from -3 to h + 2, hence h + 6 of them, and 7 marks samples that no member should
      // write.
      std::vector<P> planes(size_t(h + 6) * halfpel_row, P(7));
      alignas(16) uint8_t scratch[4096];
      // The two signatures differ, the 16-bit one ending in maxv, so the branch must be settled at
      // compile time or the other call would not compile.
      if constexpr (sizeof(P) == 2)
        t->build(pl.at(bx, by), planes.data(), scratch, w, h, pl.stride, maxv);
      else
        t->build(pl.at(bx, by), planes.data(), scratch, w, h, pl.stride);
      auto at = [&](int p, int x, int y) {
        // The four planes share a row, 32 samples apart, with column -1 first: plane 2 at (0, 0)
        // is index 65 of stored row 3.
        return int(planes[size_t((y + 3) * halfpel_row + x + 1 + 32 * p)]);
      };
      for (int y = -3; y <= h + 2; ++y)
        for (int x = -1; x <= w; ++x) {
          // The planes holding h and j cover rows -1 to h - 1; the full samples and b also cover
          // the extra rows above and below.
          const bool vertical = y >= -1 && y < h;
          const int want[4] = {ref_luma(pl, bx + x, by + y, 0, 0, maxv),
                               ref_luma(pl, bx + x, by + y, 2, 0, maxv),
                               vertical ? ref_luma(pl, bx + x, by + y, 0, 2, maxv) : 7,
                               vertical ? ref_luma(pl, bx + x, by + y, 2, 2, maxv) : 7};
          for (int p = 0; p < 4; ++p)
            ASSERT_EQ(at(p, x, y), want[p]) << kernel_level_name(t->level) << " plane " << p << " at " << x
                                            << "," << y << " of " << w << "x" << h;
        }
      EXPECT_EQ((at(1, 0, 0) + at(2, 0, 0) + 1) >> 1, ref_luma(pl, bx, by, 1, 1, maxv));
      // Beyond the valid columns nothing is written.
      for (int y = 0; y < h + 6; ++y)
        for (int p = 0; p < 4; ++p)
          for (int x = w + 1; x < 31; ++x) ASSERT_EQ(at(p, x, y - 3), 7) << kernel_level_name(t->level);
    }
}

TEST(avckernels_Interpolation, HalfSamplePlanesHoldTheStandardsSamples) {
  halfpel_against_reference<uint8_t>(cat().halfpel_plane, 255);
  halfpel_against_reference<uint16_t>(cat().halfpel_plane_hbd, 1023);
}

// The whole-row planes hold b, h and j of every sample they cover, in planes of the source's
// stride, and nothing between their rows or beyond their last sample. Widths on both sides of
// the members' step and run lengths, and a picture's width.
TEST(avckernels_Interpolation, HalfSampleRowsHoldTheStandardsSamples) {
  std::mt19937 rng(17);
  for (int pattern = 0; pattern < 2; ++pattern) {
    // Wide enough for the 1293-sample case: with bx at most 3 the last sample is column 1295, and
    // its filter reaches 1298.
    plane<uint8_t> pl(1300, 24);
    for (auto& v : pl.s) v = uint8_t(pattern == 0 ? rng() % 256 : (rng() & 1) * 255);
    for (const halfpel_rows_kernels_t* t : members(cat().halfpel_rows))
      for (const auto& [w, rows] :
           {std::pair{1, 1}, std::pair{7, 3}, std::pair{16, 2}, std::pair{31, 5}, std::pair{33, 4},
            std::pair{263, 2}, std::pair{290, 3}, std::pair{1293, 16}}) {
        const int bx = int(rng() % 4), by = int(rng() % 4);
        std::vector<uint8_t> out[3];
        uint8_t* o[3];
        for (int k = 0; k < 3; ++k) {
          out[k].assign(size_t(rows + 1) * pl.stride, 7);
          o[k] = out[k].data();
        }
        t->build(pl.at(bx, by), o, pl.stride, w, rows);
        for (int y = 0; y <= rows; ++y)
          for (int x = 0; x < pl.stride; ++x) {
            const bool in = y < rows && x < w;
            // The output order is b, h, j, that is fractions (2, 0), (0, 2) and (2, 2).
            const int want[3] = {in ? ref_luma(pl, bx + x, by + y, 2, 0, 255) : 7,
                                 in ? ref_luma(pl, bx + x, by + y, 0, 2, 255) : 7,
                                 in ? ref_luma(pl, bx + x, by + y, 2, 2, 255) : 7};
            for (int k = 0; k < 3; ++k)
              ASSERT_EQ(int(out[k][size_t(y) * pl.stride + x]), want[k])
                  << kernel_level_name(t->level) << " plane " << k << " at " << x << "," << y << " of " << w
                  << "x" << rows << " pattern " << pattern;
          }
      }
  }
}

TEST(avckernels_Interpolation, LumaWorkedValues) {
  // One row around G: half sample b and the quarter samples a and c.
  struct row_case {
    // The six samples go to columns 8 to 13. For 10 10 10 20 20 20 the sum is 10 - 50 + 200 + 400
    // - 100 + 20 = 480, and (480 + 16) >> 5 = 15.
    int e, f, g, h, i, j;
    int slot, x_flag, want;
  } cases[] = {
      {0, 0, 255, 255, 0, 0, 2, 0, 255},   // b1 10,200: clipped from 319
      {0, 255, 0, 0, 255, 0, 2, 0, 0},     // b1 -2,550
      {10, 10, 10, 20, 20, 20, 1, 0, 13},  // b 15: a = (G + b + 1) >> 1
      {10, 10, 10, 20, 20, 20, 1, 1, 18},  // c = (H + b + 1) >> 1
  };
  for (const luma_interp_kernels_t* t : members(cat().luma_interp))
    for (const auto& c : cases) {
      std::vector<uint8_t> pl(24 * 24);
      for (int y = 0; y < 24; ++y) {
        const int v[6] = {c.e, c.f, c.g, c.h, c.i, c.j};
        // Columns outside 8 to 13 repeat e or j, and every row is the same, so G sits at column
        // 10, where the call below starts.
        for (int x = 0; x < 24; ++x) pl[y * 24 + x] = uint8_t(v[std::clamp(x - 8, 0, 5)]);
      }
      alignas(16) uint8_t out[16 * 2] = {};
      alignas(16) uint8_t scratch[256];
      t->slot[c.slot](out, pl.data() + 8 * 24 + 10, scratch, 1, 24, c.x_flag, 0);
      EXPECT_EQ(out[0], c.want) << kernel_level_name(t->level) << " slot " << c.slot;
    }
  for (const luma_interp_kernels_hbd_t* t : members(cat().luma_interp_hbd)) {
    std::vector<uint16_t> pl(24 * 24, 0);
    // Two samples of 1023 under the weights 20 and 20 sum to 40,920, more than a signed 16-bit
    // lane can hold, and round to 1279 before the clip.
    for (int y = 0; y < 24; ++y) pl[y * 24 + 10] = pl[y * 24 + 11] = 1023;
    alignas(16) uint16_t out[16] = {};
    alignas(16) uint8_t scratch[512];
    t->slot[2](out, pl.data() + 8 * 24 + 10, scratch, 1, 24, 0, 0);
    EXPECT_EQ(out[0], 1023) << "not the unclipped 1279, " << kernel_level_name(t->level);
  }
}

TEST(avckernels_Interpolation, FlatReferenceGivesItsValueEverywhere) {
  for (int v : {0, 77, 255}) {
    std::vector<uint8_t> pl(40 * 40, uint8_t(v));
    for (const luma_interp_kernels_t* t : members(cat().luma_interp))
      for (int slot = 0; slot < 9; ++slot)
        for (int f = 0; f < 4; ++f) {
          alignas(16) uint8_t out[16 * 16] = {}, scratch[256];
          // The bits of f drive the two flags, so each slot is tried with its four flag pairs; on
          // a flat plane the flags must not matter.
          t->slot[slot](out, pl.data() + 10 * 40 + 10, scratch, 16, 40, f & 1, f >> 1);
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 8; ++x) ASSERT_EQ(out[y * 16 + x], v) << kernel_level_name(t->level) << slot;
        }
    for (const chroma_interp_kernels_t* t : members(cat().chroma_interp))
      for (int k = 0; k < 3; ++k)
        for (int d = 0; d < 64; ++d) {
          uint8_t out[8 * 4] = {};
          // d packs both eighth fractions, dx in the low three bits. The four weights total 64, so
          // a flat plane returns v.
          t->width[k](out, pl.data() + 40, 4, 40, d & 7, d >> 3);
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < (2 << k); ++x) ASSERT_EQ(out[y * 8 + x], v);
        }
  }
  std::vector<uint16_t> pl(40 * 40, 1023);
  for (const luma_interp_kernels_hbd_t* t : members(cat().luma_interp_hbd))
    for (int slot = 0; slot < 9; ++slot) {
      alignas(16) uint16_t out[16 * 16] = {};
      alignas(16) uint8_t scratch[512];
      t->slot[slot](out, pl.data() + 10 * 40 + 10, scratch, 16, 40, 1, 1);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(out[y * 16 + x], 1023);
    }
}

// ---------------------------------------------------------------------------------
// Chroma: the eighth-sample formula of H.264 8.4.2.2.2, and exactly `rows` rows written.

template <class P, class Tab>
void chroma_against_formula(const Tab* const (&tabs)[kernel_levels], int maxv) {
  std::mt19937 rng(5);
  // Blocks start at row 1, column 1; 16 rows and the row below them end at row 17 of the 20.
  std::vector<P> pl(32 * 20);
  for (auto& v : pl) v = P(rng() % (maxv + 1));
  for (const Tab* t : members(tabs))
    for (int k = 0; k < 3; ++k)
      for (int rows : {1, 3, 5, 8, 16})
        for (int d = 0; d < 64; ++d) {
          const int dx = d & 7, dy = d >> 3, w = 2 << k;
          P out[8 * 17];
          std::fill(out, out + 8 * 17, P(3));
          t->width[k](out, pl.data() + 32 + 1, rows, 32, dx, dy);
          for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 8; ++x) {
              const P* a = pl.data() + 32 + 1 + y * 32 + x;
              // At dx 4, dy 0 the weights are 32, 32, 0 and 0, so 10 and 13 give (320 + 416 + 32)
              // >> 6 = 12.
              const int want = (y < rows && x < w) ? ((8 - dx) * (8 - dy) * a[0] + dx * (8 - dy) * a[1] +
                                                      (8 - dx) * dy * a[32] + dx * dy * a[33] + 32) >>
                                                         6
                                                   : 3;
              ASSERT_EQ(int(out[y * 8 + x]), want) << kernel_level_name(t->level) << " width " << w
                                                   << " rows " << rows << " d " << dx << "," << dy;
            }
        }
}

TEST(avckernels_Interpolation, ChromaMatchesTheFormulaAndWritesOnlyItsRows) {
  chroma_against_formula<uint8_t>(cat().chroma_interp, 255);
  chroma_against_formula<uint16_t>(cat().chroma_interp_hbd, 1023);
}

// ---------------------------------------------------------------------------------
// Copies, averages and weighted prediction.

TEST(avckernels_BlockCopy, AveragesRoundUpAndStridedCopiesStayInTheirRows) {
  for (const block_copy_kernels_t* t : members(cat().block_copy))
    for (int wc = 0; wc < 3; ++wc) {
      const int w = 4 << wc;
      alignas(16) uint8_t a[16 * 16], b[16 * 16], d[16 * 16];
      std::fill(a, a + 256, 10), std::fill(b, b + 256, 11);
      // The mean of 0 and 255 is 127.5, so 128 shows rounding up, with an intermediate sum of 256
      // that 8 bits cannot hold.
      a[1] = 0, b[1] = 255;
      t->avg[wc](d, a, b, 16, 16, 4);
      EXPECT_EQ(d[0], 11);
      EXPECT_EQ(d[1], 128);
      // The destination may be the first source. This call comes after the one into d, since it
      // overwrites a.
      t->avg[wc](a, a, b, 16, 16, 4);  // in place gives the same
      EXPECT_TRUE(std::equal(a, a + w, d));
      alignas(16) uint8_t dst[16 * 8];
      std::fill(dst, dst + sizeof dst, 0xEE);
      t->strided[wc](dst, b, 16, 16, 4);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
          ASSERT_EQ(dst[y * 16 + x], (y < 4 && x < w) ? b[y * 16 + x] : 0xEE) << kernel_level_name(t->level);
    }
  for (const block_copy_kernels_hbd_t* t : members(cat().block_copy_hbd)) {
    alignas(16) uint16_t a[16 * 4], b[16 * 4], d[16 * 4];
    std::fill(a, a + 64, 1023), std::fill(b, b + 64, 1022);
    t->avg[2](d, a, b, 16, 16, 4);
    EXPECT_EQ(d[15], 1023);
  }
}

// H.264 8.4.2.3.2 for one list: logWD >= 1 rounds by 2^(logWD - 1), logWD 0 does not.
int standard_weight(int p, int w, int o, int log_wd, int maxv) {
  // The shift rounds down for negative products too: p 27, w -32, o 127 at log_wd 5 gives (-864 +
  // 16) >> 5 = -27, then 100.
  const int v = log_wd >= 1 ? ((p * w + (1 << (log_wd - 1))) >> log_wd) + o : p * w + o;
  return std::clamp(v, 0, maxv);
}

TEST(avckernels_WeightedPrediction, MatchesTheStandardAndTheWorkedValues) {
  struct wcase {
    // A want8 of -1 skips the 8-bit members for rows whose sample or offset goes beyond 8 bits,
    // such as a sample of 600.
    int weight, offset, shift, p, want8, want16;
  } cases[] = {
      {32, 0, 5, 100, 100, 100},   {32, 0, 5, 255, 255, 255}, {64, 0, 5, 100, 200, 200},
      {64, 0, 5, 200, 255, 400},   {64, 0, 5, 600, -1, 1023}, {-32, 0, 5, 200, 0, 0},
      {-32, 127, 5, 27, 100, 100}, {3, -20, 0, 40, 100, 100}, {-128, 511, 7, 1, -1, 510},
  };
  for (const auto& c : cases) {
    // Shift 0 needs its own branch because 1 << -1 is undefined.
    const int rounding = c.shift ? 1 << (c.shift - 1) : 0;
    for (const weighted_pred_kernels_t* t : members(cat().weighted_pred))
      for (int k = 1; k < 3; ++k) {
        if (c.want8 < 0) continue;
        alignas(16) uint8_t blk[16 * 8];
        std::fill(blk, blk + sizeof blk, uint8_t(c.p));
        t->width[k](blk, 8, 16, c.weight, c.offset, rounding, c.shift);
        EXPECT_EQ(blk[0], c.want8) << kernel_level_name(t->level) << " weight " << c.weight;
        EXPECT_EQ(int(blk[0]), standard_weight(c.p, c.weight, c.offset, c.shift, 255));
        EXPECT_EQ(blk[(4 << k) - 1 + 7 * 16], blk[0]);
        // At k 1 the block is 8 wide in a 16-sample row, so column 8 must keep its input; at k 2
        // the block fills the row and leaves no such column.
        if (k == 1) {
          EXPECT_EQ(blk[8], c.p) << "past the width";
        }
      }
    for (const weighted_pred_kernels_hbd_t* t : members(cat().weighted_pred_hbd))
      for (int k = 1; k < 3; ++k) {
        alignas(16) uint16_t blk[16 * 8];
        std::fill(blk, blk + 16 * 8, uint16_t(c.p));
        t->width[k](blk, 8, 16, c.weight, c.offset, rounding, c.shift);
        EXPECT_EQ(blk[0], c.want16) << kernel_level_name(t->level) << " weight " << c.weight;
        EXPECT_EQ(int(blk[0]), standard_weight(c.p, c.weight, c.offset, c.shift, 1023));
      }
  }
}

// ---------------------------------------------------------------------------------
// Search SADs and the partition minimum.

TEST(avckernels_SearchSad, ZeroForIdenticalBlocksAndTheLargestSums) {
  alignas(16) uint8_t src[256];
  std::vector<uint8_t> ref(16 * 40);
  std::vector<const search_sad_kernels_t*> all = members(cat().search_sad);
  // search_sad_timed() is added by hand, and only if level 3 runs, since calling its kernels
  // elsewhere could execute unsupported instructions.
  if (runs(3)) all.push_back(&search_sad_timed());
  for (const search_sad_kernels_t* t : all) {
    std::mt19937 rng(3);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) src[y * 16 + x] = ref[y * 40 + 5 + x] = uint8_t(rng());
    // The 9s prove that zeros are written and not just left over.
    quad_sad q{{9, 9, 9, 9}};
    EXPECT_EQ(t->sad16x16(src, ref.data() + 5, 40, &q), 0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(q.sad[k], 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t->sad[k](src, ref.data() + 5, 40), 0);
    std::fill(src, src + 256, 255);
    std::fill(ref.begin(), ref.end(), 0);
    // 256 x 255 = 65,280 is the largest 16x16 sum and still fits 16 bits; a quadrant's share is 64
    // x 255 = 16,320.
    EXPECT_EQ(t->sad16x16(src, ref.data(), 40, &q), 65280);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(q.sad[k], 16320);
    const int want[3] = {16320, 32640, 32640};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t->sad[k](src, ref.data(), 40), want[k]) << k;
    // One sample differs in the bottom-right quadrant.
    std::fill(src, src + 256, 0);
    src[15 * 16 + 15] = 9;
    EXPECT_EQ(t->sad16x16(src, ref.data(), 40, &q), 9);
    EXPECT_EQ(q.sad[3], 9);
    EXPECT_EQ(q.sad[0] + q.sad[1] + q.sad[2], 0);
  }
  for (const search_sad_kernels_hbd_t* t : members(cat().search_sad_hbd)) {
    alignas(16) uint16_t s16[256];
    std::vector<uint16_t> r16(16 * 24, 0);
    std::fill(s16, s16 + 256, 1023);
    quad_sad q;
    // At 10 bits a quadrant is 64 x 1023 = 65,472, which fits 16 bits, but the total of 261,888
    // does not.
    EXPECT_EQ(t->sad16x16(s16, r16.data(), 24, &q), 4 * 65472);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(q.sad[k], 65472);
    EXPECT_EQ(t->sad[search_sad_slot(16, 8)](s16, r16.data(), 24), 2 * 65472);
  }
}

// The refinement trusts the four-candidate SADs to be the SAD family's own: any difference would
// change its decisions.
TEST(avckernels_SearchSad, FourCandidatesEqualTheSadFamilysBlocksAndAverages) {
  const dist_kernels& sad = *cat().sad[0];
  std::mt19937 rng(11);
  std::vector<uint8_t> src(16 * 24), ref(2 * 48 * 20);
  for (const sad_x4_kernels_t* t : members(cat().sad_x4)) {
    for (int trial = 0; trial < 40; ++trial) {
      const int w8 = 1 + trial % 2, rows = trial < 2 ? 16 : 1 + int(rng() % 16);
      for (auto& v : src) v = uint8_t(trial % 5 == 4 ? 255 : rng());
      for (auto& v : ref) v = uint8_t(trial % 5 == 4 ? 0 : rng());
      const uint8_t* a[4] = {&ref[0], &ref[1], &ref[48 + 3], &ref[3 * 48 + 2]};
      const uint8_t* b[4] = {&ref[48 * 20], &ref[48 * 20 + 47], &ref[48 * 21 + 1], &ref[48 * 22]};
      int32_t got[4], got_avg[4];
      // The four-candidate tables begin at 8 wide, so width index w8 - 1 here corresponds to w8 in
      // the SAD family.
      t->strided[w8 - 1](src.data(), a, 24, 48, rows, got);
      t->avg[w8 - 1](src.data(), a, b, 24, 48, rows, got_avg);
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(got[k], sad.strided[w8](src.data(), a[k], 24, 48, rows))
            << kernel_level_name(t->level) << " w" << 8 * w8 << " rows " << rows << " candidate " << k;
        EXPECT_EQ(got_avg[k], sad.avg[w8](src.data(), a[k], b[k], 24, 48, rows))
            << kernel_level_name(t->level) << " w" << 8 * w8 << " rows " << rows << " candidate " << k;
      }
      if (trial % 5 == 4) EXPECT_EQ(got[0], 255 * 8 * w8 * rows);
    }
  }
}

TEST(avckernels_SearchSad, PartitionMinimumKeepsTheLeastCosts) {
  struct step {
    bool fresh;  // start from the block search's reset values
    quad_sad q;
    // Entries 0 to 3 are the quadrants and 4 to 7 the sums 0+2, 1+3, 0+1 and 2+3: for 1 2 3 4 that
    // is 4, 6, 3, 7.
    partition_best want;
  } steps[] = {
      {true, {{1, 2, 3, 4}}, {{1, 2, 3, 4, 4, 6, 3, 7}}},
      {false, {{5, 0, 0, 5}}, {{1, 0, 0, 4, 4, 5, 3, 5}}},
      // 16-bit sums: pair sums above 65,535 never replace an entry (no wrap to a small value).
      {true, {{65000, 600, 586, 65472}}, {{65000, 600, 586, 65472, 65535, 65535, 65535, 65535}}},
  };
  for (const partition_cost_min_t* t : members(cat().partition_cost_min)) {
    // best carries over from step to step, so the second step is judged against the first one's
    // minima; its sum 0+2 is 5 and leaves the 4 in place.
    partition_best best;
    for (const auto& s : steps) {
      // 65,535 is the reset value. The third step's 65000 + 586 = 65,586 must leave it standing,
      // where a wrapped sum would read 50.
      if (s.fresh) std::fill(best.cost, best.cost + 8, 65535);
      t->update(&s.q, &best);
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ(best.cost[i], s.want.cost[i]) << kernel_level_name(t->level) << " " << i;
    }
  }
}

// ---------------------------------------------------------------------------------
// Activity and the row kernels.

TEST(avckernels_Activity, WorkedValues) {
  for (const block_activity_kernels_t* t : members(cat().block_activity)) {
    alignas(16) uint8_t blk[256];
    std::fill(blk, blk + 256, 90);
    EXPECT_EQ(t->slot[0](blk), 0);
    std::fill(blk, blk + 256, 0);
    blk[3 * 16 + 3] = 15;  // mean floor(15 / 16) = 0
    EXPECT_EQ(t->slot[0](blk), 15);
    // This sample sits at column 9, row 5, in a different group of sixteen from the first, so the
    // two groups add up: |32 - 2| = 30 plus fifteen zeros at distance 2.
    blk[5 * 16 + 9] = 32;  // another sub-block: mean 2, 14 x 2 + 30 + 2... = sum |s - 2|
    EXPECT_EQ(t->slot[0](blk), 15 + 30 + 15 * 2);
  }
  for (const block_activity_kernels_hbd_t* t : members(cat().block_activity_hbd)) {
    alignas(16) uint16_t blk[256];
    std::fill(blk, blk + 256, 0);
    blk[0] = 1023;  // mean 63: 960 + 15 x 63
    EXPECT_EQ(t->slot[0](blk), 960 + 15 * 63);
  }
}

TEST(avckernels_Activity, TransformActivityWorkedValues) {
  auto block = [](auto f) {
    // The block is 8x8 in rows of 16; the right half of each row stays 0 and is not part of the
    // block.
    std::vector<uint8_t> b(8 * 16);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) b[y * 16 + x] = uint8_t(f(x, y));
    return b;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> blk;
    // The left-columns and top-rows blocks are transposes of each other yet expect 3564 and 3562,
    // so a member cannot exchange the two directions and still pass.
    int want;
  } cases[] = {
      {"constant", block([](int, int) { return 77; }), 0},
      {"top-left 255", block([](int x, int y) { return x == 0 && y == 0 ? 255 : 0; }), 9066},
      {"left columns 255", block([](int x, int) { return x < 4 ? 255 : 0; }), 3564},
      {"top rows 255", block([](int, int y) { return y < 4 ? 255 : 0; }), 3562},
      {"checkerboard", block([](int x, int y) { return (x + y) % 2 ? 0 : 255; }), 25003},
      {"top-left 4", block([](int x, int y) { return x == 0 && y == 0 ? 4 : 0; }), 54},
  };
  for (const aq_activity_kernel_t* t : members(cat().aq_activity))
    for (const auto& c : cases)
      EXPECT_EQ(t->activity(c.blk.data()), c.want) << kernel_level_name(t->level) << " " << c.name;
}

TEST(avckernels_Rows, AbsoluteDeviationAndWeighting) {
  std::vector<uint8_t> row(64, 200);
  for (const row_abs_dev_t* t : members(cat().row_abs_dev)) {
    // The arguments are row, reference value and count: 64 x |200 - 0| = 12,800, and a count of 0
    // must return 0.
    EXPECT_EQ(t->sum(row.data(), 0, 64), 12800);
    EXPECT_EQ(t->sum(row.data(), 200, 64), 0);
    EXPECT_EQ(t->sum(row.data(), 0, 0), 0);
  }
  std::vector<uint16_t> r16(512, 1023);
  for (const row_abs_dev_hbd_t* t : members(cat().row_abs_dev_hbd))
    EXPECT_EQ(t->sum(r16.data(), 0, 512), 512 * 1023);  // lane totals past 32,767 stay unsigned

  std::vector<uint8_t> src(64), dst(64);
  for (int i = 0; i < 64; ++i) src[i] = uint8_t(i * 4);
  for (const row_weight_t* t : members(cat().row_weight)) {
    // Weight 32 with rounding 16 and shift 5 is the identity: (32p + 16) >> 5 = p.
    t->weight(src.data(), dst.data(), 32, 0, 16, 5, 64);
    EXPECT_EQ(dst, src);
    t->weight(src.data(), dst.data(), 64, 0, 16, 5, 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(dst[i], std::min(255, 2 * src[i]));
    // The offset is added after the shift, so samples under 128 would go negative and clip to 0.
    t->weight(src.data(), dst.data(), 32, -128, 16, 5, 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(dst[i], src[i] < 128 ? 0 : src[i] - 128);
  }
  std::vector<uint16_t> s16(16, 400), d16(16);
  s16[0] = 1023;
  for (const row_weight_hbd_t* t : members(cat().row_weight_hbd)) {
    // (400 x 100 + 16) >> 5 = 1250, less 512 is 738; the sample of 1023 reaches 2685 and clips at
    // the maximum passed last.
    t->weight(s16.data(), d16.data(), 100, -512, 16, 5, 16, 1023);
    EXPECT_EQ(d16[0], 1023);
    EXPECT_EQ(d16[1], 738);
    // The limit comes from the argument, not the sample type: 738 now clips to 255.
    t->weight(s16.data(), d16.data(), 100, -512, 16, 5, 16, 255);
    EXPECT_EQ(d16[1], 255);
  }
}

}  // namespace
