// One parameterised test runs every SIMD kernel member against its portable member.
#include <gtest/gtest.h>

#include "checker.h"

namespace {

using avc::check::check_case;

class KernelChecker : public testing::TestWithParam<check_case> {};

TEST_P(KernelChecker, MatchesPortable) {
  const check_case& c = GetParam();
  const uint32_t seed = avc::check::run_seed() ^ uint32_t(std::hash<std::string>{}(c.name()));
  std::mt19937 rng(seed);
  const std::string err = c.check(rng, 300);
  EXPECT_EQ(err, "") << c.name() << " (run seed " << avc::check::run_seed() << ", case seed " << seed
                     << "; rerun with AVCKERNELS_SEED=" << avc::check::run_seed() << ")";
}

INSTANTIATE_TEST_SUITE_P(All, KernelChecker, testing::ValuesIn(avc::check::all_cases()),
                         [](const testing::TestParamInfo<check_case>& info) {
                           std::string n = info.param.name();
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(KernelCheckerRegistry, CoversEveryLevelThisMachineHas) {
  // At least the SSE2 members of the hot families are checked on any x86-64.
  bool sad = false, satd = false, intra = false, quant = false;
  for (const auto& c : avc::check::all_cases()) {
    if (c.level != avc::kernel_level::sse2) continue;
    sad |= c.family == "sad_kernels";
    satd |= c.family == "satd_kernels";
    intra |= c.family == "intra16x16_kernels";
    quant |= c.family == "transform_kernels" && c.slot == "quant4x4";
  }
  EXPECT_TRUE(sad && satd && intra && quant);
}

}  // namespace
