// Portable kernels against textbook computations, and the worked values of the
// distortion and intra prediction families in every member this processor runs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "avc_kernels/cpu.h"
#include "avc_kernels/kernels.h"

namespace {

using namespace avc;

// The processor is queried on the first call and the flags are kept in a function static, so later
// calls return the same value without asking again.
uint32_t have() {
  static const uint32_t f = cpu_decode_identity(cpu_read_identity()).flags;
  return f;
}
// Every bit in the level's mask has to be present. A plain non-zero test of the AND would accept a
// processor that has only some of them.
bool runs(int level) { return (have() & kernel_level_needs[level]) == kernel_level_needs[level]; }
// Every sub-table of a family that this processor can run.
template <class T>
std::vector<const T*> members(const T* const (&t)[kernel_levels]) {
  // Null entries mark levels for which the family has no table. The runs() check keeps a test from
  // executing instructions this processor lacks. Tables come out in ascending level order.
  std::vector<const T*> v;
  for (int l = 0; l < kernel_levels; ++l)
    if (t[l] && runs(l)) v.push_back(t[l]);
  return v;
}

// ---- textbook distortion ----
template <class P>
int64_t tb_sad(const P* a, const P* b, int sa, int sb, int w, int h) {
  int64_t s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s += std::abs(int(a[y * sa + x]) - int(b[y * sb + x]));
  return s;
}
template <class P>
int64_t tb_ssd(const P* a, const P* b, int sa, int sb, int w, int h) {
  int64_t s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Both samples are widened to int before subtracting, so the difference keeps its sign for
      // unsigned sample types. The int64_t makes the square and the sum 64-bit.
      int64_t d = int(a[y * sa + x]) - int(b[y * sb + x]);
      s += d * d;
    }
  return s;
}
// Y = M D M^T by matrix products.
template <class P>
int64_t tb_satd(const P* a, const P* b, int sa, int sb, int w, int h) {
  // Rows 1 to 3 each sum to zero, so a constant difference d leaves only the first coefficient, 16
  // * d. Each column's magnitudes sum to 5, so a single sample off by one gives 5 * 5 = 25
  // wherever it lies in the block.
  static const int M[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  int64_t s = 0;
  // w and h must be multiples of 4: a partial block would still be read as a full 4x4 one.
  for (int by = 0; by < h; by += 4)
    for (int bx = 0; bx < w; bx += 4) {
      int64_t D[4][4], T[4][4];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) D[i][j] = int(a[(by + i) * sa + bx + j]) - int(b[(by + i) * sb + bx + j]);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          T[i][j] = 0;
          for (int k = 0; k < 4; ++k) T[i][j] += M[i][k] * D[k][j];
        }
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          int64_t y = 0;
          // M[j][k] rather than M[k][j] multiplies by the transpose, which completes M D M^T.
          for (int k = 0; k < 4; ++k) y += T[i][k] * M[j][k];
          s += y < 0 ? -y : y;
        }
    }
  return s;
}

template <class P, class Tab>
void check_textbook(const Tab* t, int maxv, int kind) {
  // The fixed seed makes every run draw the same sizes, strides and samples, so a failure can be
  // reproduced.
  std::mt19937 rng(77);
  const int widths[3] = {4, 8, 16};
  for (int trial = 0; trial < 200; ++trial)
    for (int wc = 0; wc < 3; ++wc) {
      const int W = widths[wc];
      // kind 2 is SATD, which works on whole 4x4 blocks, so its row count is 4, 8, 12 or 16. The
      // other kinds take any count from 1 to 16.
      const int rows = kind == 2 ? 4 * (1 + int(rng() % 4)) : 1 + int(rng() % 16);
      // Strides count samples, not bytes, and run from W to W + 19. They differ between the two
      // operands, so a kernel that mixed them up would be noticed.
      const int sa = W + int(rng() % 20), sb = W + int(rng() % 20);
      // Sixteen rows cover the largest row count drawn. They also cover the packed call, which
      // reads W * W consecutive samples from the start of the same buffers.
      std::vector<P> A(size_t(16 * sa)), B(size_t(16 * sb)), B1(size_t(16 * sb)), avg(size_t(16 * sb));
      for (auto& v : A) v = P(rng() % (maxv + 1));
      for (auto& v : B) v = P(rng() % (maxv + 1));
      for (auto& v : B1) v = P(rng() % (maxv + 1));
      // The average rounds up on a tie: 10 and 11 give (10 + 11 + 1) >> 1 = 11. The sum is formed
      // in int, so it cannot wrap in the sample type.
      for (size_t i = 0; i < avg.size(); ++i) avg[i] = P((B[i] + B1[i] + 1) >> 1);
      auto tb = [&](const P* a, const P* b, int sa_, int sb_, int w, int h) {
        return kind == 0   ? tb_sad(a, b, sa_, sb_, w, h)
               : kind == 1 ? tb_ssd(a, b, sa_, sb_, w, h)
                           : tb_satd(a, b, sa_, sb_, w, h);
      };
      EXPECT_EQ(t->strided[wc](A.data(), B.data(), sa, sb, rows), tb(A.data(), B.data(), sa, sb, W, rows));
      // Width 4 is averaged over at most 8 rows here: 9 becomes 1, 12 becomes 4 and 16 becomes 8.
      // Subtracting 8 keeps a SATD count a multiple of 4.
      const int arows = (W == 4 && rows > 8) ? rows - 8 : rows;
      EXPECT_EQ(t->avg[wc](A.data(), B.data(), B1.data(), sa, sb, arows),
                tb(A.data(), avg.data(), sa, sb, W, arows));
      // Packed blocks are square with no gap between rows, so W serves as both strides and as the
      // height.
      EXPECT_EQ(t->packed[wc](A.data(), B.data()), tb(A.data(), B.data(), W, W, W, W));
    }
}

TEST(avckernels_DistortionReference, PortableEqualsTextbook) {
  // Entry 0 of each family is used without the null and processor checks of members(), so it must
  // exist and run everywhere.
  const kernel_catalogue& k = kernel_tables();
  check_textbook<uint8_t>(k.sad[0], 255, 0);
  check_textbook<uint8_t>(k.ssd[0], 255, 1);
  check_textbook<uint8_t>(k.satd[0], 255, 2);
  check_textbook<uint16_t>(k.sad_hbd[0], 1023, 0);
  check_textbook<uint16_t>(k.ssd_hbd[0], 1023, 1);
  check_textbook<uint16_t>(k.satd_hbd[0], 1023, 2);
}

// Worked values, in every member.
struct dist_case {
  const char* what;
  int w, rows;
  int a, b;         // constant blocks (a, b) unless pattern
  bool pattern;     // the largest-SATD sign pattern of magnitude 255
  bool one_sample;  // b = a except one sample differs by 1
  // A negative sad or ssd means that check is skipped for the case; satd is always compared.
  int32_t sad, ssd, satd;
};

TEST(avckernels_DistortionReference, WorkedValuesInEveryMember) {
  // For the sign pattern, the transform of the plain +1/-1 block has magnitudes summing to 18 + 38
  // + 18 + 32 = 106 over its four rows, and 106 * 255 = 27030. The 8x8 case repeats the pattern in
  // four blocks, hence four times that.
  const dist_case cases[] = {
      {"identical", 16, 16, 77, 77, false, false, 0, 0, 0},
      {"255 against 0", 4, 4, 255, 0, false, false, 4080, 16 * 255 * 255, 4080},
      {"one sample off by one", 4, 4, 10, 10, false, true, 1, 1, 25},
      {"sign pattern 4x4", 4, 4, 0, 0, true, false, -1, -1, 27030},
      {"sign pattern 8x8", 8, 8, 0, 0, true, false, -1, -1, 4 * 27030},
  };
  const kernel_catalogue& k = kernel_tables();
  static const int sg[4][4] = {{1, 1, -1, 1}, {-1, -1, 1, -1}, {-1, -1, 1, 1}, {-1, -1, 1, -1}};
  for (const auto& c : cases) {
    alignas(16) uint8_t A[256], B[256];
    for (int i = 0; i < c.w * c.w; ++i) {
      const int x = i % c.w, y = i / c.w;
      // A and B take opposite extremes, so each difference is +255 or -255 with the sign given by
      // sg.
      A[i] = uint8_t(c.pattern ? (sg[y & 3][x & 3] > 0 ? 255 : 0) : c.a);
      B[i] = uint8_t(c.pattern ? (sg[y & 3][x & 3] > 0 ? 0 : 255) : c.b);
    }
    if (c.one_sample) B[5] = uint8_t(B[5] + 1);
    const int wc = c.w == 4 ? 0 : c.w == 8 ? 1 : 2;
    for (const auto* t : members(k.sad))
      if (c.sad >= 0) {
        EXPECT_EQ(t->packed[wc](A, B), c.sad) << c.what << " " << kernel_level_name(t->level);
      }
    for (const auto* t : members(k.ssd))
      if (c.ssd >= 0) {
        EXPECT_EQ(t->packed[wc](A, B), c.ssd) << c.what << " " << kernel_level_name(t->level);
      }
    for (const auto* t : members(k.satd)) {
      EXPECT_EQ(t->packed[wc](A, B), c.satd) << c.what << " " << kernel_level_name(t->level);
      // Exchanging the operands negates every coefficient, which leaves the sum of magnitudes
      // unchanged.
      EXPECT_EQ(t->packed[wc](B, A), c.satd) << "operands exchanged";
    }
  }
}

TEST(avckernels_DistortionReference, AveragingAndSixteenBitValues) {
  const kernel_catalogue& k = kernel_tables();
  alignas(16) uint8_t src[256], r0[256], r1[256];
  std::fill(src, src + 256, 11);
  std::fill(r0, r0 + 256, 10);
  std::fill(r1, r1 + 256, 11);
  // The rounded average of 10 and 11 is 11, equal to the source. A truncating average would give
  // 10 and a SAD of 256.
  for (const auto* t : members(k.sad)) EXPECT_EQ(t->avg[2](src, r0, r1, 16, 16, 16), 0);
  std::fill(src, src + 256, 128);
  std::fill(r0, r0 + 256, 0);
  std::fill(r1, r1 + 256, 255);
  // (0 + 255 + 1) >> 1 = 128 matches the source exactly; truncation would give 127 and, over 8x5
  // samples, an SSD of 40. The odd row count also exercises kernels that take rows in groups.
  for (const auto* t : members(k.ssd)) EXPECT_EQ(t->avg[1](src, r0, r1, 16, 16, 5), 0);

  alignas(16) uint16_t a[256], b[256];
  std::fill(a, a + 256, 1023);
  std::fill(b, b + 256, 0);
  for (const auto* t : members(k.sad_hbd)) EXPECT_EQ(t->packed[2](a, b), 261888);
  // The total is 267911424, which fits the signed 32-bit range, while a single square of 1023
  // already needs 20 bits.
  for (const auto* t : members(k.ssd_hbd)) EXPECT_EQ(t->packed[2](a, b), 256 * 1023 * 1023);
  static const int sg[4][4] = {{1, 1, -1, 1}, {-1, -1, 1, -1}, {-1, -1, 1, 1}, {-1, -1, 1, -1}};
  // Only the first 16 samples are rewritten, which is all that the packed 4x4 entry measures.
  for (int i = 0; i < 16; ++i) {
    a[i] = uint16_t(sg[i / 4][i % 4] > 0 ? 1023 : 0);
    b[i] = uint16_t(1023 - a[i]);
  }
  for (const auto* t : members(k.satd_hbd)) EXPECT_EQ(t->packed[0](a, b), 106 * 1023);
}

TEST(avckernels_DistortionReference, StridedMeasuresExactlyTheGivenRows) {
  alignas(16) uint8_t a[16 * 32], b[16 * 32];
  std::fill(a, a + sizeof a, 0);
  std::fill(b, b + sizeof b, 1);
  // Each row adds exactly 16, so one row too many or too few shifts the result by 16.
  for (const auto* t : members(kernel_tables().sad))
    for (int rows : {1, 5, 13}) EXPECT_EQ(t->strided[2](a, b, 32, 32, rows), 16 * rows);
  for (const auto* t : members(kernel_tables().satd))  // 12 rows: three rows of 4x4 blocks
    EXPECT_EQ(t->strided[1](a, b, 32, 32, 12), 6 * 16);
}

// ---- intra prediction worked values ----
struct arrays8 {
  // The pointers start 8 bytes into zeroed buffers, so index -1, the corner sample, is valid. A
  // copied object still points into the buffers of the one it was copied from until its pointers
  // are set again.
  uint8_t tbuf[40] = {}, lbuf[40] = {};
  uint8_t* top = tbuf + 8;
  uint8_t* left = lbuf + 8;
};

TEST(avckernels_IntraReference, FourByFourValues) {
  for (const auto* t : members(kernel_tables().intra4x4)) {
    arrays8 n;
    const uint8_t l[4] = {10, 20, 30, 41};
    std::copy(l, l + 4, n.left);
    alignas(16) uint8_t out[16];
    // The expected value is 103 >> 2 = 25. Counting the column twice does not change it, since (2
    // * 101 + 4) >> 3 is also 25.
    t->mode[2](out, n.left, n.left);  // left column only: passed twice
    for (uint8_t v : out) EXPECT_EQ(v, (10 + 20 + 30 + 41 + 2) >> 2);
    const uint8_t top[8] = {20, 30, 40, 50, 50, 50, 50, 50};
    std::copy(top, top + 8, n.top);
    t->mode[3](out, n.top, n.left);
    // Each value depends only on x + y, through a 1-2-1 filter along the top row. The first is (20
    // + 2 * 30 + 40 + 2) >> 2 = 30 and the third is (40 + 2 * 50 + 50 + 2) >> 2 = 48.
    const uint8_t want[16] = {30, 40, 48, 50, 40, 48, 50, 50, 48, 50, 50, 50, 50, 50, 50, 50};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << kernel_level_name(t->level) << " " << i;
  }
}

TEST(avckernels_IntraReference, SixteenBySixteenPlaneExtremes) {
  for (const auto* t : members(kernel_tables().intra16x16)) {
    arrays8 n;
    for (int i = -1; i < 16; ++i) n.top[i] = n.left[i] = uint8_t(i < 8 ? 0 : 255);
    alignas(16) uint8_t out[256];
    t->mode[3](out, n.top, n.left);
    // Both gradients are (5 * 9180 + 32) >> 6 = 717 and the base is 16 * (255 + 255) = 8160. At x
    // = 3 in row 0 this gives (8160 - 4 * 717 - 7 * 717 + 16) >> 5 = 9. Samples 0 to 2 come out
    // negative and are clipped to 0.
    const uint8_t first[6] = {0, 0, 0, 9, 31, 53};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], first[i]) << kernel_level_name(t->level);
    EXPECT_EQ(out[13], 233);
    EXPECT_EQ(out[14], 255);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(out[240 + x], 255);
  }
  for (int maxv : {511, 1023})
    for (const auto* t : members(kernel_tables().intra16x16_hbd)) {
      uint16_t tb[24] = {}, lb[24] = {};
      uint16_t *top = tb + 4, *left = lb + 4;
      for (int i = -1; i < 16; ++i) top[i] = left[i] = uint16_t(i < 8 ? 0 : maxv);
      alignas(16) uint16_t out[256];
      // The samples are 16 bits wide, so the upper clip has to come from the maxv argument; the
      // bottom right corner overshoots it.
      t->mode[3](out, top, left, uint16_t(maxv));
      EXPECT_EQ(out[255], maxv) << kernel_level_name(t->level);
    }
}

TEST(avckernels_IntraReference, EightByEightFilterAndHorizontalUp) {
  for (const auto* f : members(kernel_tables().intra8x8_filter)) {
    arrays8 n;
    std::mt19937 rng(5);
    for (int i = -1; i < 16; ++i) n.top[i] = uint8_t(rng());
    for (int i = 0; i < 8; ++i) n.left[i] = uint8_t(rng());
    n.left[-1] = n.top[-1];
    arrays8 m = n;
    // The copy brought over n's pointers. Without pointing them at m's own buffers, the filter
    // would change n and the comparisons below would compare samples with themselves.
    m.top = m.tbuf + 8, m.left = m.lbuf + 8;
    f->filter(m.top, m.left, -1, 0, 0);  // corner only: nothing changes
    for (int i = -1; i < 16; ++i) EXPECT_EQ(m.top[i], n.top[i]);
    for (int i = -1; i < 8; ++i) EXPECT_EQ(m.left[i], n.left[i]);
    f->filter(m.top, m.left, 0, -1, 0);  // top without corner
    // With no corner, the first sample stands in for its missing neighbour and so has weight 3.
    // The expectation reads n, which still holds the unfiltered samples.
    EXPECT_EQ(m.top[0], (3 * n.top[0] + n.top[1] + 2) >> 2) << kernel_level_name(f->level);
    EXPECT_EQ(m.top[-1], n.top[-1]);
  }
  for (const auto* t : members(kernel_tables().intra8x8)) {
    arrays8 n;
    for (int i = 0; i < 8; ++i) n.left[i] = uint8_t(13 * i + 7);
    alignas(16) uint8_t out[64];
    t->mode[8](out, n.top, n.left);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // Along x + 2 * y the prediction runs down the left column. Past 13 there is nothing left
        // to interpolate, so the last sample, 98, repeats; at 13 it is (85 + 3 * 98 + 2) >> 2 =
        // 95.
        if (x + 2 * y > 13) {
          EXPECT_EQ(out[8 * y + x], n.left[7]);
        } else if (x + 2 * y == 13) {
          EXPECT_EQ(out[8 * y + x], (n.left[6] + 3 * n.left[7] + 2) >> 2);
        }
      }
  }
}

TEST(avckernels_IntraReference, ChromaValues) {
  const kernel_catalogue& k = kernel_tables();
  for (const auto* t : members(k.chroma420)) {
    const uint8_t dc[4] = {10, 20, 30, 40};
    alignas(16) uint8_t out[64];
    // For 4:2:0 the DC values go row by row: the first pair fills the upper two 4x4 blocks and the
    // second pair the lower two.
    t->dc(out, dc, dc + 2);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) EXPECT_EQ(out[8 * y + x], dc[(x / 4) + 2 * (y / 4)]);
    arrays8 n;
    for (int i = -1; i < 8; ++i) n.top[i] = n.left[i] = uint8_t(i < 4 ? 0 : 255);
    t->mode[3](out, n.top, n.left);
    // The gradients are (34 * 2550 + 32) >> 6 = 1355 and the base is 8160, so the first sample is
    // (8160 - 6 * 1355 + 16) >> 5 = 1.
    const uint8_t row0[8] = {1, 43, 86, 128, 170, 213, 255, 255};
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out[x], row0[x]) << kernel_level_name(t->level);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out[56 + x], 255);
  }
  for (const auto* t : members(k.chroma422)) {
    const uint8_t dc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    alignas(16) uint8_t out[128];
    // Unlike 4:2:0, the values go down the columns: the first four fill the left column of blocks
    // from top to bottom, the last four the right one.
    t->dc(out, dc, dc + 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[12 * 8], 4);
    EXPECT_EQ(out[4], 5);
    EXPECT_EQ(out[15 * 8 + 7], 8);
    arrays8 n;
    for (int i = -1; i < 8; ++i) n.top[i] = uint8_t(i < 4 ? 255 : 0);
    for (int i = -1; i < 16; ++i) n.left[i] = uint8_t(i < 8 ? 255 : 0);
    n.top = n.tbuf + 8;
    uint8_t lb[40] = {};
    uint8_t* left = lb + 8;
    for (int i = -1; i < 16; ++i) left[i] = uint8_t(i < 8 ? 255 : 0);
    t->mode[3](out, n.top, left);
    // The horizontal gradient is (34 * -2550 + 32) >> 6 = -1355, rounded towards minus infinity.
    // Rounding towards zero would give -1354 and turn the second value, 242, into 241.
    const uint8_t row0[8] = {255, 242, 199, 157, 115, 72, 30, 0};
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out[x], row0[x]) << kernel_level_name(t->level);
    EXPECT_EQ(out[11 * 8], 37);
    for (int x = 1; x < 8; ++x) EXPECT_EQ(out[11 * 8 + x], 0);
    // Row 12 begins (4065 - 5 x 717 + 16) >> 5 = 15 by H.264 8.3.4.4; rows 13 to 15 are 0.
    EXPECT_EQ(out[12 * 8], 15);
    for (int i = 12 * 8 + 1; i < 128; ++i) EXPECT_EQ(out[i], 0) << i;
  }
  for (const auto* t : members(k.chroma444)) {
    uint8_t dc[16];
    for (int i = 0; i < 16; ++i) dc[i] = uint8_t(i + 1);
    alignas(16) uint8_t out[256];
    t->dc(out, dc, nullptr);
    EXPECT_EQ(out[4 * 16 + 0], dc[1]);  // block column 0, block row 1
    EXPECT_EQ(out[4], dc[4]);           // block column 1, block row 0
  }
  for (const auto* t : members(k.chroma420_hbd)) {
    alignas(16) uint16_t tb[24] = {}, lb[24] = {};
    uint16_t *top = tb + 8, *left = lb + 8;
    for (int i = -1; i < 8; ++i) top[i] = left[i] = uint16_t(i < 4 ? 0 : 511);
    alignas(16) uint16_t out[64];
    // 511 is far below what the 16-bit type holds, so the last row checks that clipping follows
    // the argument: its first sample would otherwise be 596.
    t->mode[3](out, top, left, 511);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out[56 + x], 511) << kernel_level_name(t->level);
  }
}

TEST(avckernels_IntraModeSad, ExtremesAndNoStoreWithoutAsking) {
  if (!runs(3)) GTEST_SKIP() << "no SSSE3";
  arrays8 n;
  std::fill(n.tbuf, n.tbuf + 40, 0);
  alignas(16) uint8_t src[16], out[16];
  std::fill(src, src + 16, 255);
  std::fill(out, out + 16, 9);
  // begin takes the pointers once, and the mode and store calls that follow carry no arguments, so
  // they depend on it having run first.
  intra4x4_mode_sad_begin(n.top, n.left, src, out);
  EXPECT_EQ(intra4x4_mode_sad_0(), 4080u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 9);
  // src is refilled without another begin, and the next SAD is expected to be 0, so the source
  // must stay valid and is read when a mode is evaluated.
  std::fill(src, src + 16, 0);
  EXPECT_EQ(intra4x4_mode_sad_1(), 0u);
  // Only this call may write out: the 9s were still there after mode 0, and now the zeros
  // predicted by the last evaluated mode replace them.
  intra4x4_mode_sad_store();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0);
}

}  // namespace
