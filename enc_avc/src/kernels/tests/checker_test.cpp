// One parameterised test runs every SIMD kernel member against its portable member;
// one instance per family (every slot, every level this processor has).
#include <gtest/gtest.h>

#include <set>

#include "checker.h"

namespace {

using avc::check::check_case;

const std::vector<check_case>& cases() {
  static const std::vector<check_case> c = avc::check::all_cases();
  return c;
}

std::vector<std::string> families() {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& c : cases())
    if (seen.insert(c.family).second) out.push_back(c.family);
  return out;
}

class avckernels_Checker : public testing::TestWithParam<std::string> {};

TEST_P(avckernels_Checker, EveryMemberMatchesPortable) {
  for (const auto& c : cases()) {
    if (c.family != GetParam()) continue;
    const uint32_t seed = avc::check::run_seed() ^ uint32_t(std::hash<std::string>{}(c.name()));
    std::mt19937 rng(seed);
    const std::string err = c.check(rng, 300);
    EXPECT_EQ(err, "") << c.name() << " (case seed " << seed << "; rerun with AVCKERNELS_SEED="
                       << avc::check::run_seed() << " avckernels_checkasm " << c.name() << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(family, avckernels_Checker, testing::ValuesIn(families()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(avckernels_CheckerRegistry, CoversTheHotFamiliesAtSse2) {
  // At least the SSE2 members of the hot families are checked on any x86-64.
  bool sad = false, satd = false, intra = false, quant = false;
  for (const auto& c : cases()) {
    if (c.level != avc::kernel_level::sse2) continue;
    sad |= c.family == "sad_kernels";
    satd |= c.family == "satd_kernels";
    intra |= c.family == "intra16x16_kernels";
    quant |= c.family == "transform_kernels" && c.slot == "quant4x4";
  }
  EXPECT_TRUE(sad && satd && intra && quant);
}

}  // namespace
