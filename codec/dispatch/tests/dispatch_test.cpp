// The shared selection machinery: the level ladder, records built once per flag word, and the
// MPEG-4 engine's flag word decoded from fake processors.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "codec_kernels/cpu.h"
#include "codec_kernels/dispatch.h"

namespace {

int member0() { return 0; }
int member1() { return 1; }
int member3() { return 3; }
using member_fn = int (*)();

TEST(codec_kernels, PickFillsPortableFirstThenEachAllowedLevel) {
  const member_fn members[4] = {member0, member1, nullptr, member3};
  const uint32_t needs[4] = {0, 0x1, 0x2, 0x4 | 0x8};
  const struct {
    uint32_t flags;
    int want;
  } rows[] = {
      {0, 0},          // portable when nothing is allowed
      {0x1, 1},        // the level's own member
      {0x3, 1},        // a level without a member keeps the lower choice
      {0x4 | 0x1, 1},  // a level needs all its bits
      {0xF, 3},        // the highest allowed level wins
      {0xC, 3},        // levels do not depend on one another
  };
  for (const auto& r : rows) EXPECT_EQ(codec::pick(members, needs, r.flags)(), r.want) << r.flags;
}

struct record {
  uint32_t flags;
  int built_for;
};
std::atomic<int> g_builds{0};
record build(uint32_t flags) {
  ++g_builds;
  return {flags, int(flags) * 10};
}

TEST(codec_kernels, SelectionsAreBuiltOnceAndNeverMove) {
  codec::selections<record> s(build);
  g_builds = 0;
  EXPECT_EQ(s.current().flags, 0u) << "portable before any publication";
  const record& a = s.get(5);
  const record& b = s.publish(7);
  EXPECT_EQ(&s.current(), &b);
  EXPECT_EQ(&s.get(5), &a);
  EXPECT_EQ(a.built_for, 50);
  // Many threads asking for and publishing records at once all see the same few records.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 500; ++n) {
        const uint32_t f = uint32_t((i + n) % 4);
        const record& r = (n & 1) ? s.publish(f) : s.get(f);
        if (r.flags != f || r.built_for != int(f) * 10) ++mismatches;
        const record& c = s.current();
        if (c.built_for != int(c.flags) * 10) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(&s.get(5), &a);
  EXPECT_EQ(g_builds.load(), 6) << "flag words 0, 5, 7, 1, 2, 3: one build each";
}

TEST(codec_kernels, Mpeg4FlagWordFromFakeProcessors) {
  using namespace codec::m4_cpu;
  const uint32_t base = always | standard_leaf | extended_leaf;
  EXPECT_EQ(decode(codec::fake_cpu::no_cpuid()), uint32_t(always));
  EXPECT_EQ(decode(codec::fake_cpu::sse2_only()), base | mmx | mmxext | sse | sse2);
  EXPECT_EQ(decode(codec::fake_cpu::ssse3()), base | mmx | mmxext | sse | sse2 | sse3 | ht);
  // AMD without SSE: the MMX extensions come from the extended leaf, as does 3DNow!.
  EXPECT_EQ(decode(codec::fake_cpu::amd_mmxext_no_sse()), base | mmx | amd_3dnow | mmxext);
  // With the 3DNow! extensions bit the MMX extensions are not taken from that leaf.
  codec::cpu_identity k6 = codec::fake_cpu::amd_mmxext_no_sse();
  k6.ext1.edx |= 1u << 30;
  k6.leaf1.eax = 0x58C;  // a K6 signature
  EXPECT_EQ(decode(k6), base | mmx | amd_3dnow | amd_3dnowext | k6_mtrr);
  // The running processor: every x86-64 processor has SSE2.
  EXPECT_NE(decode(codec::cpu_this_processor()) & sse2, 0u);
  EXPECT_TRUE(codec::cpu_vendor_is(codec::fake_cpu::sse2_only().leaf0, "GenuineIntel"));
  EXPECT_FALSE(codec::cpu_vendor_is(codec::fake_cpu::sse2_only().leaf0, "AuthenticAMD"));
}

}  // namespace
