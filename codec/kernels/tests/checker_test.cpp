// One parameterised test runs every SIMD kernel member against its portable member;
// one instance per family (every slot, every level this processor has).
#include <gtest/gtest.h>

#include "checker.h"

namespace {

using avc::check::check_case;

// Runs the checker over its cases, a list built once on first use and shared by the first two
// tests and the instantiation, so the family names and the cases they select agree. The
// parameterised test fails with the checker's own text, and the registry test makes sure the list
// is not quietly short. The last test puts one wrong member into a copied table and expects the
// checker to object.
const std::vector<check_case>& cases() {
  static const std::vector<check_case> c = avc::check::all_cases();
  return c;
}

class avckernels_Checker : public testing::TestWithParam<std::string> {};

TEST_P(avckernels_Checker, EveryMemberMatchesPortable) {
  EXPECT_EQ(avc::check::check_family(cases(), GetParam(), 300), "");
}

INSTANTIATE_TEST_SUITE_P(family, avckernels_Checker, testing::ValuesIn(avc::check::families(cases())),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(avckernels_CheckerRegistry, CoversTheHotFamiliesAtSse2) {
  // At least the SSE2 members of the hot families are checked on any x86-64.
  bool sad = false, satd = false, intra = false, luma = false, search = false;
  for (const auto& c : cases()) {
    if (c.level != "sse2") continue;
    sad |= c.family == "sad_kernels";
    satd |= c.family == "satd_kernels";
    intra |= c.family == "intra16x16_kernels";
    luma |= c.family == "luma_interp_w8" && c.slot == "j";
    search |= c.family == "search_sad_kernels_hbd" && c.slot == "16x16";
  }
  EXPECT_TRUE(sad && satd && intra && luma && search);
}

// The checker itself: broken members are caught, with the failing parameters.
int32_t sad16_off_at_13_rows(const uint8_t* a, const uint8_t* b, int sa, int sb, int rows) {
  // Off by one at 13 rows alone, so a check that skips that row count would pass it.
  return avc::kernel_tables().sad[0]->strided[2](a, b, sa, sb, rows) + (rows == 13);
}
void ddl_writes_past_the_block(uint8_t* out, const uint8_t* top, const uint8_t* left) {
  avc::kernel_tables().intra4x4[0]->mode[3](out, top, left);
  // Index 16 is the first sample after a 4x4 block; the sixteen before it still come from the
  // portable member.
  out[16] = 0;
}

TEST(avckernels_CheckerRegistry, CatchesBrokenMembersAndNamesTheParameters) {
  const avc::kernel_catalogue& k = avc::kernel_tables();
  avc::dist_kernels broken = *k.sad[0];
  broken.level = avc::kernel_level::sse2;
  broken.strided[2] = sad16_off_at_13_rows;
  // The table is indexed by level: the portable member at 0, nothing at 1 and the broken copy at
  // 2, so one case is expected.
  const avc::dist_kernels* sad[avc::kernel_levels] = {k.sad[0], nullptr, &broken};
  auto cases = avc::check::distortion_cases("sad_kernels", sad);
  ASSERT_EQ(cases.size(), 1u);
  std::mt19937 rng(1);
  const std::string err = cases[0].check(rng, 300);
  EXPECT_NE(err.find("rows=13"), std::string::npos) << err;

  avc::intra_nxn_kernels_t writes = *k.intra4x4[0];
  writes.level = avc::kernel_level::sse2;
  writes.mode[3] = ddl_writes_past_the_block;
  const avc::intra_nxn_kernels_t* i4[avc::kernel_levels] = {k.intra4x4[0], nullptr, &writes};
  auto icases = avc::check::intra4x4_cases("intra4x4_kernels", i4);
  ASSERT_EQ(icases.size(), 1u);
  EXPECT_NE(icases[0].check(rng, 10).find("wrote outside"), std::string::npos);
}

}  // namespace
