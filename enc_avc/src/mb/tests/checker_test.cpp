// One parameterised test runs every SIMD member of the transform stages against its portable
// member; one instance per family (every slot, every level this processor has).
#include <gtest/gtest.h>

#include "transform_checker.h"

namespace {

using avc::check::check_case;

const std::vector<check_case>& cases() {
  static const std::vector<check_case> c = avc::check::transform_cases();
  return c;
}

class avckernels_TransformChecker : public testing::TestWithParam<std::string> {};

TEST_P(avckernels_TransformChecker, EveryMemberMatchesPortable) {
  EXPECT_EQ(avc::check::check_family(cases(), GetParam(), 300), "");
}

INSTANTIATE_TEST_SUITE_P(family, avckernels_TransformChecker,
                         testing::ValuesIn(avc::check::families(cases())),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(avckernels_CheckerRegistry, CoversQuantisationAtSse2AndTheEngineRegistryHoldsBoth) {
  // The SSE2 quantisation is checked on any x86-64, and the checkasm tool's registry holds the
  // pixel kernels' cases and the transform stages'.
  bool quant = false;
  for (const auto& c : cases())
    quant |= c.level == "sse2" && c.family == "transform_kernels" && c.slot == "quant4x4";
  EXPECT_TRUE(quant);
  bool sad = false, transform = false;
  for (const auto& c : avc::check::engine_cases()) {
    sad |= c.family == "sad_kernels";
    transform |= c.family == "transform_kernels";
  }
  EXPECT_TRUE(sad && transform);
}

}  // namespace
