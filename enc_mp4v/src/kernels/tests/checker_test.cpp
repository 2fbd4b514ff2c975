// One parameterised test runs every SIMD kernel member against its reference member, one
// instance per family; a deliberately broken member shows that the checker catches faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "checker.h"

namespace {

using m4k::check::check_case;

// Built at the first call and kept, so the instance list from families() and the test body read
// the same cases.
const std::vector<check_case>& cases() {
  static const std::vector<check_case> c = m4k::check::all_cases();
  return c;
}

// Lists each family once, in the order of its first case; the set only detects repeats. The unique
// names matter, because gtest rejects duplicate parameter names.
std::vector<std::string> families() {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& c : cases())
    if (seen.insert(c.family).second) out.push_back(c.family);
  return out;
}

class mp4v_kernels : public testing::TestWithParam<std::string> {};

TEST_P(mp4v_kernels, EveryMemberMatchesItsReference) {
  for (const auto& c : cases()) {
    if (c.family != GetParam()) continue;
    // The generator is seeded per case from the run seed and the case itself, so the trials of a
    // member don't depend on which cases ran before it. That is why the seed and name in the
    // message are enough for a rerun.
    std::mt19937 rng(checkasm::case_seed(m4k::check::run_seed(), c));
    EXPECT_EQ(c.check(rng, 400), "") << c.name() << " (rerun: checkasm --seed " << m4k::check::run_seed()
                                     << " " << c.name() << ")";
  }
}

// The family string becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(family, mp4v_kernels, testing::ValuesIn(families()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// One too high only when the bottom right pixel of the 16x16 block in a is 255; the checker needs
// sample data that reaches this extreme.
uint32_t broken_sad(const uint8_t* a, int as, const uint8_t* b, int bs) {
  return m4k::sad16_c(a, as, b, bs) + (a[15 * as + 15] == 255 ? 1 : 0);
}
// Moves a nonzero last level up by one (2 becomes 3, -1 becomes 0) after the reconstruction,
// distortion and return value are done, so only a comparison of the levels shows it.
int broken_quant(int16_t* l, int16_t* c, int32_t r, int s, int a, int o, int32_t* d) {
  const int v = m4k::quant_h263_inter_c(l, c, r, s, a, o, d);
  if (l[63]) l[63] = static_cast<int16_t>(l[63] + 1);
  return v;
}

// The 64 coefficients are right; only the element just behind them changes, so comparing results
// alone would pass.
void writes_past_the_block(int16_t* block) {
  m4k::fdct_c(block);
  block[64] = 0;
}

TEST(mp4v_kernels_checker, CatchesBrokenMembers) {
  // Value-initialised, so the slots not filled below are null and give no case.
  m4k::kernel_catalogue k{};
  k.sad16[m4k::level_portable] = m4k::sad16_c;
  k.sad16[m4k::level_sse2] = broken_sad;
  k.quant_inter[m4k::level_portable] = m4k::quant_h263_inter_c;
  k.quant_inter[m4k::level_mmx] = broken_quant;
  k.fdct[m4k::level_portable] = m4k::fdct_c;
  k.fdct[m4k::level_mmxext] = writes_past_the_block;
  std::vector<std::string> errors;
  for (const auto& c : m4k::check::catalogue_cases(k)) {
    std::mt19937 rng(1);
    errors.push_back(c.name() + ": " + c.check(rng, 400));
  }
  // One case per broken member: the portable references give none. The order is that of the
  // checker's registry (sad16, fdct, quant_inter), not of the assignments above, so the indices
  // below depend on it. The assert also stops the test before a missing element is read.
  ASSERT_EQ(errors.size(), 3u);
  // Every failure names the member and the trial's parameters.
  EXPECT_NE(errors[0].find("m4v:sad16/sse2: trial"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("cur_stride="), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("fdct/mmxext: trial"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("wrote outside the block"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("quant_inter/mmx: trial"), std::string::npos) << errors[2];
  EXPECT_NE(errors[2].find("qp="), std::string::npos) << errors[2];
}

// MPEG quantiser faults that only some blocks show: an intra member that clears position 0 (the
// caller's DC), and an inter member whose mismatch control misses a last coefficient of 0.
int clears_position_0(int16_t* l, int16_t* c, int32_t r, int k, int qp, int32_t* d) {
  const int v = m4k::quant_mpeg_intra_c(l, c, r, k, qp, d);
  // Levels, distortion and return value stay right, so the fault shows only in the reconstruction,
  // and only when position 0 wasn't already 0.
  c[0] = 0;
  return v;
}
int misses_mismatch_control(int16_t* l, int16_t* c, int32_t r, int k, int qp, int32_t* d) {
  const int v = m4k::quant_mpeg_inter_c(l, c, r, k, qp, d);
  // Undoes the correction only where it turned a last coefficient of 0 into 1. For example, a lone
  // 25 at position 0 with qp 10 reconstructs to 30, an even sum, so the reference sets c[63] to 1
  // and this member puts it back to 0.
  if (l[63] == 0 && c[63] == 1) c[63] = 0;
  return v;
}

TEST(mp4v_kernels_checker, CatchesMpegQuantiserFaults) {
  m4k::kernel_catalogue k{};
  k.quant_mpeg_intra[m4k::level_portable] = m4k::quant_mpeg_intra_c;
  k.quant_mpeg_intra[m4k::level_sse2] = clears_position_0;
  k.quant_mpeg_inter[m4k::level_portable] = m4k::quant_mpeg_inter_c;
  k.quant_mpeg_inter[m4k::level_sse2] = misses_mismatch_control;
  std::vector<std::string> errors;
  for (const auto& c : m4k::check::catalogue_cases(k)) {
    std::mt19937 rng(1);
    errors.push_back(c.name() + ": " + c.check(rng, 400));
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("quant_mpeg_intra/sse2: trial"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("reconstruction"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("quant_mpeg_inter/sse2: trial"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("reconstruction"), std::string::npos) << errors[1];
}

TEST(mp4v_kernels_checker, SelectionPortableFirstThenEachLevel) {
  // Level by level as the CPUFeatures tokens allow; the inverse transform tells the levels apart.
  const struct {
    // The input flag word, then the members expected for it. SSE2 alone selects its whole set,
    // whereas MMX extensions alone stay portable; sad16 remains the portable member at both MMX
    // levels.
    uint32_t flags;
    m4k::dct_fn idct, fdct;
    m4k::sad_fn sad16;
  } rows[] = {
      {0, m4k::idct_chen_wang, m4k::fdct_c, m4k::sad16_c},
      {m4k::cpu_mmx, m4k::idct_ap922_a, m4k::fdct_ap922, m4k::sad16_c},
      {m4k::cpu_mmxext, m4k::idct_chen_wang, m4k::fdct_c, m4k::sad16_c},  // MMX extensions need MMX too
      {m4k::cpu_mmx | m4k::cpu_mmxext, m4k::idct_ap922_a, m4k::fdct_ap922, m4k::sad16_c},
      {m4k::cpu_sse2, m4k::sse2::idct_ap922_b, m4k::sse2::fdct, m4k::sse2::sad16},
      {m4k::cpu_mmx | m4k::cpu_mmxext | m4k::cpu_sse2, m4k::sse2::idct_ap922_b, m4k::sse2::fdct,
       m4k::sse2::sad16}};
  for (const auto& r : rows) {
    const m4k::kernel_slots& k = m4k::kernels_for(r.flags);
    EXPECT_EQ(k.idct, r.idct) << std::hex << r.flags;
    EXPECT_EQ(k.sad16, r.sad16) << std::hex << r.flags;
    EXPECT_EQ(k.fdct, r.fdct) << std::hex << r.flags;
    // A second request must return the same object, not just equal contents.
    EXPECT_EQ(&m4k::kernels_for(r.flags), &k) << "one record per flag word";
  }
  // The packed input converters: portable up to the MMX levels (their vector members are SSE2
  // code, which an MMX limit must not run), the vector member with SSE2.
  for (const uint32_t flags : {0u, uint32_t{m4k::cpu_mmx}, uint32_t{m4k::cpu_mmx | m4k::cpu_mmxext}}) {
    EXPECT_EQ(m4k::kernels_for(flags).yuy2_to_i420, m4k::kernel_tables().yuy2_to_i420[m4k::level_portable]);
    EXPECT_EQ(m4k::kernels_for(flags).uyvy_to_i420, m4k::kernel_tables().uyvy_to_i420[m4k::level_portable]);
  }
  EXPECT_EQ(m4k::kernels_for(m4k::cpu_sse2).yuy2_to_i420, m4k::kernel_tables().yuy2_to_i420[m4k::level_sse2]);
  EXPECT_EQ(m4k::kernels_for(m4k::cpu_sse2).uyvy_to_i420, m4k::kernel_tables().uyvy_to_i420[m4k::level_sse2]);
}

TEST(mp4v_kernels_checker, CpuFeatureTokens) {
  // Each token contributes a bit: mmx 0x20, mmxext 0x200 and SSE2 0x2000. Spaces and commas both
  // separate tokens.
  EXPECT_EQ(m4k::parse_cpu_tokens("mmx mmxext"), 0x220);
  EXPECT_EQ(m4k::parse_cpu_tokens("SSE2,mmx"), 0x2020);
  EXPECT_EQ(m4k::parse_cpu_tokens("none"), 0);
  // An unknown token gives -1, distinct from the 0 of "none". Test for it before using the result
  // as a flag word, since converted to uint32_t it has every bit set.
  EXPECT_EQ(m4k::parse_cpu_tokens("avx512"), -1);
}

// Both forward transforms against the exact one on residual and sample blocks: the processor
// levels' transform rounds to nearest (error at most 0.6), the portable one leans about a half
// downwards (error below 1.5); a flat block of 255 gives DC 2040 and 2039.
TEST(mp4v_kernels_checker, ForwardTransformsFollowTheExactTransform) {
  std::mt19937 rng(11);
  double worst[2] = {0, 0};
  for (int t = 0; t < 3000; ++t) {
    int16_t src[64], blk[2][64];
    const bool intra = t % 2 == 0;
    // Samples are 0..255, residuals -255..255. The cast to int comes before the subtraction, which
    // would otherwise wrap in unsigned arithmetic.
    for (auto& v : src) v = static_cast<int16_t>(intra ? rng() % 256 : static_cast<int>(rng() % 511) - 255);
    if (t % 3 == 0)  // smooth blocks, whose high frequencies are small
      for (int i = 0; i < 64; ++i)
        src[i] = static_cast<int16_t>(intra ? 4 * (i / 8) + 3 * (i % 8) + 60 : i - 32);
    // The transforms work in place, so each gets its own copy and src stays intact for the exact
    // sum.
    std::memcpy(blk[0], src, sizeof src);
    std::memcpy(blk[1], src, sizeof src);
    m4k::fdct_ap922(blk[0]);
    m4k::fdct_c(blk[1]);
    for (int u = 0; u < 8; ++u)
      for (int v = 0; v < 8; ++v) {
        // The 8x8 DCT straight from its definition, with u the vertical and v the horizontal
        // frequency. A flat block of 255 gives 0.25 * 0.5 * 64 * 255 = 2040 at DC.
        double sum = 0;
        for (int x = 0; x < 8; ++x)
          for (int y = 0; y < 8; ++y)
            sum += src[8 * x + y] * std::cos((2 * x + 1) * u * M_PI / 16) *
                   std::cos((2 * y + 1) * v * M_PI / 16);
        const double exact = 0.25 * (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2) * sum;
        for (int m = 0; m < 2; ++m) worst[m] = std::max(worst[m], std::fabs(blk[m][8 * u + v] - exact));
      }
  }
  EXPECT_LE(worst[0], 0.75) << worst[0] << " " << worst[1];
  EXPECT_LT(worst[1], 1.5);
  // A lower bound on purpose: the portable transform must show its downward lean, so swapping in
  // one that rounds to nearest fails here.
  EXPECT_GT(worst[1], 0.75) << worst[1];
  int16_t flat[2][64];
  std::fill(flat[0], flat[0] + 64, int16_t(255));
  std::fill(flat[1], flat[1] + 64, int16_t(255));
  m4k::fdct_ap922(flat[0]);
  m4k::fdct_c(flat[1]);
  EXPECT_EQ(flat[0][0], 2040);
  EXPECT_EQ(flat[1][0], 2039);
}

// The inverse transforms on decoded-picture data stay within one of each other, as IEEE 1180
// compliant transforms must.
TEST(mp4v_kernels_checker, InverseTransformsAgreeWithinOne) {
  std::mt19937 rng(7);
  for (int t = 0; t < 2000; ++t) {
    alignas(16) int16_t src[64], a[64], b[64], c[64];
    for (auto& v : src) v = static_cast<int16_t>(static_cast<int>(rng() % 512) - 256);
    m4k::fdct_c(src);
    // Truncates towards zero to multiples of 16, like a coarse quantiser: 47 becomes 32, -47
    // becomes -32, and anything below 16 in size vanishes.
    for (auto& v : src) v = static_cast<int16_t>(v / 16 * 16);
    std::memcpy(a, src, sizeof a);
    std::memcpy(b, src, sizeof b);
    std::memcpy(c, src, sizeof c);
    m4k::idct_chen_wang(a);
    m4k::idct_ap922_a(b);
    m4k::idct_ap922_b(c);
    for (int i = 0; i < 64; ++i) {
      // The AP-922 results are limited to -256..255 here before comparison; the Chen-Wang result
      // is compared as it comes.
      const int bb = std::clamp<int>(b[i], -256, 255), cc = std::clamp<int>(c[i], -256, 255);
      ASSERT_LE(std::abs(a[i] - bb), 1) << t << " " << i;
      ASSERT_LE(std::abs(bb - cc), 1) << t << " " << i;
    }
  }
}

}  // namespace

namespace {

struct quant_result {
  int level;
  int rec;
};

// Quantises a block whose only nonzero coefficient is value at pos, and returns the level and the
// reconstruction there; the quantiser overwrites the coefficient in c with the latter.
quant_result one(int (*k)(int16_t*, int16_t*, int32_t, int, int, int, int32_t*), int qp, int pos, int value,
                 int32_t* dist = nullptr, int* ret = nullptr) {
  alignas(16) int16_t c[64] = {}, l[64] = {};
  c[pos] = static_cast<int16_t>(value);
  int32_t d;
  // The H.263 parameters derived from qp: step 2 * qp, the odd reconstruction addend, and the
  // inter dead-zone offset. For qp 10 they are 20, 9 and 5; for qp 11 they are 22, 11 and 5.
  const int r = k(l, c, m4k::qp_reciprocal[qp], 2 * qp, (qp & 1) ? qp : qp - 1, qp >> 1, &d);
  if (dist) *dist = d;
  if (ret) *ret = r;
  return {l[pos], c[pos]};
}

TEST(mp4v_kernels_reference, QuantiserCases) {
  int32_t d;
  int r;
  // (25 - 5) / 20 = 1, rebuilt as 20 + 9 = 29, with distortion 4 * 4 = 16. One less, 24, falls to
  // level 0 and its distortion is the whole 24 * 24 = 576.
  auto q = one(m4k::quant_h263_inter_c, 10, 5, 25, &d, &r);
  EXPECT_EQ(q.level, 1);
  EXPECT_EQ(q.rec, 29);
  EXPECT_EQ(d, 16);
  EXPECT_EQ(r, 1);
  q = one(m4k::quant_h263_inter_c, 10, 5, 24, &d);
  EXPECT_EQ(q.level, 0);
  EXPECT_EQ(d, 576);
  EXPECT_EQ(one(m4k::quant_h263_inter_c, 11, 5, 100).rec, 99);
  EXPECT_EQ(one(m4k::quant_h263_inter_c, 2, 5, 2047).level, 511);
  // Level 39 rebuilds to 39 * 52 + 25 = 2053, which is limited to 2047.
  EXPECT_EQ(one(m4k::quant_h263_inter_c, 26, 5, 2040).rec, 2047);
  // Exact division gives (1514 - 15) / 60 = 24.98, hence 24; multiplying by the rounded reciprocal
  // reaches 25. Replacing the reciprocal with a true division would change levels.
  EXPECT_EQ(one(m4k::quant_h263_inter_c, 30, 5, 1514).level, 25);
  EXPECT_EQ(one(m4k::quant_h263_intra_c, 10, 5, 19).level, 0);
  // The magnitude is quantised and the sign restored: 45 / 20 = 2, then 2 * 20 + 9 = 49.
  EXPECT_EQ(one(m4k::quant_h263_intra_c, 10, 5, -45).rec, -49);
  // MPEG quantisers with the default matrices.
  alignas(16) int16_t c[64] = {}, l[64] = {};
  c[0] = 25;
  // With matrix entry 16 the level is 1 and the reconstruction (2 * 1 + 1) * 10 = 30; the even sum
  // then makes c[63] 1.
  EXPECT_EQ(m4k::quant_mpeg_inter_c(l, c, m4k::qp_reciprocal[10], 0, 10, &d), 1);
  EXPECT_EQ(c[0], 30);
  EXPECT_EQ(c[63], 1);  // mismatch control
  std::fill(c, c + 64, int16_t(0));
  c[63] = 40;
  EXPECT_EQ(m4k::quant_mpeg_inter_c(l, c, m4k::qp_reciprocal[10], 0, 10, &d), 0);
  EXPECT_EQ(d, 1600);
  std::fill(c, c + 64, int16_t(0));
  c[1] = 25;
  c[63] = 100;
  // The fourth argument is a rounding term, 8 for qp 10. At position 63, with matrix entry 45, 100
  // * 16 / 45 = 35.6; adding 8 and dividing by 20 gives 2, where without it the level would be 1.
  // The reconstruction is 2 * 2 * 45 * 10 / 16 = 112.
  m4k::quant_mpeg_intra_c(l, c, m4k::qp_reciprocal[10], (3 * 10 + 2) >> 2, 10, &d);
  EXPECT_EQ(l[1], 1);
  EXPECT_EQ(c[1], 21);
  EXPECT_EQ(l[63], 2);
  EXPECT_EQ(c[63], 112);
}

TEST(mp4v_kernels_reference, TransformCases) {
  alignas(16) int16_t b[64];
  std::fill(b, b + 64, int16_t(255));
  m4k::fdct_c(b);
  EXPECT_EQ(b[0], 2039);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(b[i], 0);
  for (auto idct : {m4k::idct_chen_wang, m4k::idct_ap922_a, m4k::idct_ap922_b}) {
    std::fill(b, b + 64, int16_t(0));
    // A lone DC spreads evenly as DC / 8, so 16 gives 2 everywhere.
    b[0] = 16;
    idct(b);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], 2);
    std::fill(b, b + 64, int16_t(0));
    // The smallest AC coefficient contributes less than 0.2 per sample, which must round to 0 at
    // every position.
    b[1] = 1;
    idct(b);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], 0);
  }
  std::fill(b, b + 64, int16_t(0));
  // 2047 / 8 = 255.875 would round to 256; the expected 255 is the top of the residual range.
  b[0] = 2047;
  m4k::idct_chen_wang(b);
  EXPECT_EQ(b[0], 255);
}

}  // namespace
