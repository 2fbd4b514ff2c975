// Processor detection and kernel selection: fake processors at every CPU level, and
// concurrent initialisation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "avc_colour/colour.h"
#include "avc_kernels/copy.h"
#include "avc_kernels/cpu.h"
#include "avc_kernels/deblock.h"
#include "avc_kernels/kernels.h"
#include "avc_mb/init.h"
#include "avc_mb/transform.h"

namespace {

using namespace avc;
using L = kernel_level;

struct fake {
  const char* name;
  cpu_identity (*make)();
};
const fake fakes[] = {{"no_cpuid", fake_cpu::no_cpuid},    {"amd_mmxext_no_sse", fake_cpu::amd_mmxext_no_sse},
                      {"sse2_only", fake_cpu::sse2_only},  {"ssse3", fake_cpu::ssse3},
                      {"sse42", fake_cpu::sse42},          {"avx2", fake_cpu::avx2},
                      {"avx2_no_os", fake_cpu::avx2_no_os}};

// Highest kernel level each fake processor allows at CPU levels 0..7
// (P portable, M MMX extensions, 2 SSE2, 3 SSSE3, 4 SSSE3 plus SSE4.2, 5 AVX2 as well).
const char* const allowed[7] = {
    "PPPPPPPP",  // no CPUID: nothing at any level
    "MPPMMMMM",  // MMX extensions through the AMD extended leaf
    "2PPMM222", "3PPMM233",
    "4PPMM234",  // SSE4.2 only at level 0 and the unclamped level 7
    "5PPMM234",  // AVX2 only at level 0: levels 1..7 keep their kernels
    "4PPMM234",  // AVX2 without the OS saving YMM registers: never
};

struct family_levels {
  const char* family;
  const char* own;  // levels with a sub-table of their own
  L (*chosen)(const kernel_set&, const transform_set&);
};

#define K(field) [](const kernel_set& k, const transform_set&) { return k.field->level; }
#define T(field) [](const kernel_set&, const transform_set& t) { return t.field->level; }
const family_levels families[] = {
    {"sad_kernels", "PM235", K(sad_kernels)},
    {"satd_kernels", "PM23", K(satd_kernels)},
    {"ssd_kernels", "PM25", K(ssd_kernels)},
    {"sad_kernels_hbd", "P23", K(sad_kernels_hbd)},
    {"ssd_kernels_hbd", "P23", K(ssd_kernels_hbd)},
    {"satd_kernels_hbd", "P23", K(satd_kernels_hbd)},
    {"intra16x16_kernels", "PM23", K(intra16x16_kernels)},
    {"intra8x8_kernels", "PM23", K(intra8x8_kernels)},
    {"intra4x4_kernels", "PM23", K(intra4x4_kernels)},
    {"intra8x8_filter_neighbours", "PM23", K(intra8x8_filter_neighbours)},
    {"intra16x16_kernels_hbd", "P2", K(intra16x16_kernels_hbd)},
    {"intra8x8_kernels_hbd", "P2", K(intra8x8_kernels_hbd)},
    {"intra4x4_kernels_hbd", "P2", K(intra4x4_kernels_hbd)},
    {"intra8x8_filter_neighbours_hbd", "P", K(intra8x8_filter_neighbours_hbd)},
    {"chroma420_pred_kernels", "PM23", K(chroma420_pred_kernels)},
    {"chroma422_pred_kernels", "P2", K(chroma422_pred_kernels)},
    {"chroma444_pred_kernels", "P", K(chroma444_pred_kernels)},
    {"chroma420_pred_kernels_hbd", "P2", K(chroma420_pred_kernels_hbd)},
    {"chroma422_pred_kernels_hbd", "P", K(chroma422_pred_kernels_hbd)},
    {"chroma444_pred_kernels_hbd", "P", K(chroma444_pred_kernels_hbd)},
    {"deblock_edge_kernels", "PM2", K(deblock_kernels)},
    {"block_copy_kernels", "PM2", K(block_copy_kernels)},
    {"block_copy_kernels_hbd", "P2", K(block_copy_kernels_hbd)},
    {"weighted_pred_kernels", "PM5", K(weighted_pred_kernels)},
    {"weighted_pred_kernels_hbd", "P2", K(weighted_pred_kernels_hbd)},
    {"luma_interp_w8", "PM25", K(luma_interp_w8)},
    {"luma_interp_w8_hbd", "P2", K(luma_interp_w8_hbd)},
    {"chroma_interp_kernels", "PM25", K(chroma_interp_kernels)},
    {"chroma_interp_kernels_hbd", "P2", K(chroma_interp_kernels_hbd)},
    {"halfpel_plane_kernels", "PM2", K(halfpel_plane_kernels)},
    {"halfpel_plane_kernels_hbd", "P2", K(halfpel_plane_kernels_hbd)},
    {"halfpel_rows_kernels", "PM25", K(halfpel_rows_kernels)},
    {"search_sad_kernels", "PM5", K(search_sad_kernels)},  // SSSE3: timed winners in the MMX-ext table
    {"search_sad_kernels_hbd", "P23", K(search_sad_kernels_hbd)},
    {"sad_x4_kernels", "P25", K(sad_x4_kernels)},
    {"partition_cost_min", "P24", K(partition_cost_min)},
    {"block_activity_kernels", "PM235", K(block_activity_kernels)},
    {"block_activity_kernels_hbd", "P23", K(block_activity_kernels_hbd)},
    {"aq_activity_kernel", "P2", K(aq_activity_kernel)},
    {"row_abs_dev", "PM23", K(row_abs_dev)},
    {"row_abs_dev_hbd", "P23", K(row_abs_dev_hbd)},
    {"row_weight", "PM23", K(row_weight)},
    {"row_weight_hbd", "P23", K(row_weight_hbd)},
    {"transform_kernels", "PM25", T(transform_kernels8)},
    {"transform_kernels_hbd", "P2", T(transform_kernels16)},
};
#undef K
#undef T

L level_of(char c) {
  switch (c) {
    case 'M':
      return L::mmxext;
    case '2':
      return L::sse2;
    case '3':
      return L::ssse3;
    case '4':
      return L::sse42;
    case '5':
      return L::avx2;
  }
  return L::portable;
}

// The highest own level of a family that does not exceed the allowed one.
L expected(const char* own, char allow) {
  static const std::string order = "PM2345";
  L best = L::portable;
  for (const char* c = own; *c; ++c)
    if (order.find(*c) <= order.find(allow)) best = level_of(*c);
  return best;
}

TEST(avckernels_KernelSelection, EveryFamilyAtEveryLevelOfEveryFakeProcessor) {
  for (int f = 0; f < 7; ++f)
    for (int level = 0; level < 8; ++level) {
      cpu_reset_features();
      cpu_detect_from(fakes[f].make(), 4, cpu_level_masks[level]);
      const uint32_t flags = cpu_features.load();
      const kernel_set k = kernels_select(flags);
      const transform_set t = transforms_select(flags);
      for (const auto& fam : families)
        EXPECT_EQ(int(fam.chosen(k, t)), int(expected(fam.own, allowed[f][level])))
            << fakes[f].name << " level " << level << " " << fam.family;
    }
}

TEST(avckernels_KernelSelection, SpotChecksOfTheLevelRules) {
  // Level 3 on an SSE2 processor: MMX extensions where a family has them, portable elsewhere.
  cpu_detect_from(fake_cpu::sse2_only(), 4, cpu_level_masks[3]);
  kernel_set k = kernels_select(cpu_features.load());
  EXPECT_EQ(k.sad_kernels->level, L::mmxext);
  EXPECT_EQ(k.sad_kernels_hbd->level, L::portable);
  EXPECT_EQ(k.chroma422_pred_kernels->level, L::portable);
  // Level 0 on an SSE4.2 processor: SSD stays at SSE2, 4:2:2 chroma at SSE2, SATD at SSSE3.
  cpu_detect_from(fake_cpu::sse42(), 4, cpu_level_masks[0]);
  k = kernels_select(cpu_features.load());
  EXPECT_EQ(k.ssd_kernels->level, L::sse2);
  EXPECT_EQ(k.chroma422_pred_kernels->level, L::sse2);
  EXPECT_EQ(k.satd_kernels->level, L::ssse3);
  EXPECT_EQ(k.intra16x16_kernels_hbd->level, L::sse2);
}

// A clock for the timed choice that returns scripted readings.
std::vector<uint64_t> g_readings;
size_t g_next = 0;
uint64_t scripted_clock() { return g_readings[g_next++ % g_readings.size()]; }

TEST(avckernels_KernelSelection, TimedSearchChoiceTakesTheFasterAndTiesGoToSsse3) {
  const kernel_catalogue& c = kernel_tables();
  if (!(cpu_decode_identity(cpu_read_identity()).flags & CPU_SSSE3)) GTEST_SKIP() << "no SSSE3 here";
  const struct {
    uint64_t d1, d2;
    bool second_wins;
  } rows[] = {{10, 20, false}, {10, 10, true}, {20, 10, true}, {0, 0, true}};
  for (const auto& r : rows)
    for (int slot = 0; slot < 4; ++slot) {
      g_readings = {100, 100 + r.d1, 500, 500 + r.d2};
      g_next = 0;
      EXPECT_EQ(kernel_pick_faster(*c.search_sad[1], *c.search_sad[3], slot, scripted_clock), r.second_wins)
          << "slot " << slot << " d1 " << r.d1 << " d2 " << r.d2;
      EXPECT_EQ(g_next, 4u);  // two readings per member
    }
  // Whatever the clock says, the chosen table mixes members of the two levels slot by slot.
  for (unsigned m = 0; m < 16; ++m) {
    const search_sad_kernels_t& t = search_sad_mixed(m);
    EXPECT_EQ(t.level, L::mmxext);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(t.sad[k], (m >> k & 1) ? c.search_sad[3]->sad[k] : c.search_sad[1]->sad[k]) << m << " " << k;
    EXPECT_EQ(t.sad16x16, (m & 8) ? c.search_sad[3]->sad16x16 : c.search_sad[1]->sad16x16);
  }
  const kernel_set k = kernels_select(cpu_level_masks[6] & cpu_decode_identity(cpu_read_identity()).flags);
  bool found = false;
  for (unsigned m = 0; m < 16; ++m) found |= k.search_sad_kernels == &search_sad_mixed(m);
  EXPECT_TRUE(found);
}

TEST(avckernels_KernelSelection, MemoryCopyFollowsMmxAndSse) {
  // Level 1: the runtime copy; level 2 (0x60): the MMX copy; level 4 and up: the SSE copy.
  const struct {
    int level;
    copy_level want;
  } rows[] = {{1, copy_level::runtime},
              {2, copy_level::mmx},
              {3, copy_level::mmx},
              {4, copy_level::sse},
              {0, copy_level::sse}};
  for (const auto& r : rows) {
    cpu_detect_from(fake_cpu::sse2_only(), 1, cpu_level_masks[r.level]);
    EXPECT_EQ(int(copy_select_kernel(cpu_features.load()).level), int(r.want)) << "level " << r.level;
  }
  cpu_detect_from(fake_cpu::amd_mmxext_no_sse(), 1, cpu_level_masks[0]);
  EXPECT_EQ(copy_select_kernel(cpu_features.load()).level, copy_level::mmx);
}

TEST(avckernels_KernelSelection, ColourConversionFollowsTheCpuLevel) {
  // The converters used to take the streaming set whatever the level: level 1 must give the
  // portable kernels, MMX the vector set, SSE the streaming set, on any processor.
  const struct {
    const char* fake;
    cpu_identity (*make)();
    const char* by_level;  // P portable, V vector, S streaming, for levels 0..7
  } rows[] = {{"no_cpuid", fake_cpu::no_cpuid, "PPPPPPPP"},
              {"amd_mmxext_no_sse", fake_cpu::amd_mmxext_no_sse, "VPVVVVVV"},
              {"sse2_only", fake_cpu::sse2_only, "SPVVSSSS"},
              {"sse42", fake_cpu::sse42, "SPVVSSSS"}};
  for (const auto& r : rows)
    for (int level = 0; level < 8; ++level) {
      const uint32_t flags = cpu_decode_identity(r.make()).flags & cpu_level_masks[level];
      const colour_convert_table& t = colour_select_table(flags);
      const char want = r.by_level[level];
      const std::string name = want == 'P' ? "portable" : want == 'V' ? "vector" : "streaming";
      EXPECT_EQ(t.name, name) << r.fake << " level " << level;
      // The packed YUV cell of the table reaches that level's preview set too.
      EXPECT_EQ(t.preview == &preview_converters_portable(), want == 'P') << r.fake << " level " << level;
    }
  // What the engine's initialisation at level 1 hands an instance on this processor.
  EXPECT_STREQ(colour_select_table(kernels_init(1).flags).name, "portable");
  EXPECT_STREQ(colour_select_table(kernels_init(0).flags).name, "streaming");
}

TEST(avckernels_KernelSelection, AnInstancesSelectionOutlivesLaterInitialisations) {
  // An encoder keeps the record kernels_init gave it; initialising another at another level
  // publishes another record and leaves the first one unchanged.
  const kernel_selection& full = kernels_init(0);
  const kernel_selection copy = full;
  const kernel_selection& portable = kernels_init(1);
  EXPECT_NE(&full, &portable);
  EXPECT_EQ(std::memcmp(&copy, &full, sizeof copy), 0);
  EXPECT_GE(int(full.pixel.sad_kernels->level), int(L::sse2)) << "every x86-64 processor has SSE2";
  EXPECT_EQ(portable.pixel.sad_kernels->level, L::portable);
  EXPECT_EQ(portable.pixel.deblock_kernels->level, L::portable);
  EXPECT_EQ(full.pixel.deblock_kernels->level, L::sse2);
  const bool avx2_here = cpu_decode_identity(cpu_read_identity()).flags & CPU_AVX2;
  EXPECT_EQ(full.pixel.luma_interp_w8->level, avx2_here ? L::avx2 : L::sse2);
  EXPECT_EQ(portable.pixel.luma_interp_w8->level, L::portable);
  EXPECT_EQ(portable.pixel.search_sad_kernels->level, L::portable);
  EXPECT_EQ(&kernels_init(0), &full) << "one record per flag word";
  // The timed search choice is made once per record: a later start finds the same winners.
  EXPECT_EQ(kernels_init(0).pixel.search_sad_kernels, copy.pixel.search_sad_kernels);
  EXPECT_EQ(&current_kernel_selection(), &full);
}

TEST(avckernels_CpuDetection, FlagsAndLogicalCounts) {
  struct row {
    cpu_identity (*make)();
    int os_count;
    uint32_t mask;
    uint32_t flags;
    int count;
  } rows[] = {
      {fake_cpu::no_cpuid, 3, 0xFFFFFFFF, 0, 3},  // no CPUID: the OS count stands
      {fake_cpu::amd_mmxext_no_sse, 1, 0xFFFFFFFF, CPU_MMX | CPU_MMXEXT | CPU_3DNOW, 1},
      {fake_cpu::sse2_only, 8, 0xFFFFFFFF, CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2, 1},  // no HTT bit
      {fake_cpu::ssse3, 8, 0xFFFFFFFF, CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_SSE3 | CPU_SSSE3, 2},
      {fake_cpu::sse42, 2, 0xFFFFFFFF,
       CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_SSE3 | CPU_SSSE3 | CPU_SSE41 | CPU_SSE42 |
           CPU_EXT_ECX5,
       2},
      {fake_cpu::avx2, 4, 0xFFFFFFFF,
       CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_SSE3 | CPU_SSSE3 | CPU_SSE41 | CPU_SSE42 |
           CPU_EXT_ECX5 | CPU_AVX2,
       4},
      {fake_cpu::avx2_no_os, 4, 0xFFFFFFFF,
       CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_SSE3 | CPU_SSSE3 | CPU_SSE41 | CPU_SSE42 |
           CPU_EXT_ECX5,
       4},
      {fake_cpu::avx2, 4, cpu_level_masks[7],
       (CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_SSE3 | CPU_SSSE3 | CPU_SSE41 | CPU_SSE42) & 0x3E260u,
       4},
      {fake_cpu::sse42, 16, cpu_level_masks[6],
       0x1E260 & (CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_SSE3 | CPU_SSSE3), 8},
      {fake_cpu::sse42, 16, cpu_level_masks[1], 0, 8},
  };
  for (const auto& r : rows) {
    cpu_reset_features();
    EXPECT_EQ(cpu_features.load(), 0u);
    EXPECT_EQ(cpu_logical_count.load(), 1);
    cpu_detect_from(r.make(), r.os_count, r.mask);
    EXPECT_EQ(cpu_features.load(), r.flags);
    EXPECT_EQ(cpu_logical_count.load(), r.count);
    EXPECT_EQ(cpu_has_features(CPU_SSE2), r.flags & CPU_SSE2);
  }
}

TEST(avckernels_CpuDetection, RunningProcessorAndLevels) {
  kernels_init(1);
  EXPECT_EQ(cpu_features.load(), 0u);
  EXPECT_EQ(kernels().sad_kernels->level, L::portable);
  EXPECT_EQ(transforms().transform_kernels8->level, L::portable);
  EXPECT_GE(cpu_logical_count.load(), 1);
  kernels_init(0);
  const uint32_t f = cpu_features.load();
  EXPECT_NE(f & CPU_SSE2, 0u) << "every x86-64 processor has SSE2";
  EXPECT_EQ(kernels().ssd_kernels->level, f & CPU_AVX2 ? L::avx2 : L::sse2);
  EXPECT_EQ(transforms().transform_kernels8->level, f & CPU_AVX2 ? L::avx2 : L::sse2);
  kernels_init(99);  // clamped to the highest level
  EXPECT_EQ(cpu_features.load() & ~cpu_level_masks[7], 0u);
  kernels_init(0);
}

TEST(avckernels_KernelSelection, ConcurrentInitialisationNeverMixesSets) {
  // Encoders starting at once at levels 0 and 1 while others read the selection: every
  // reader sees one whole set, never a mixture.
  kernels_init(0);
  const kernel_set full = kernels();
  kernels_init(1);
  const kernel_set portable = kernels();
  auto same = [](const kernel_set& a, const kernel_set& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] {
      for (int n = 0; n < 200; ++n) kernels_init((i + n) % 2);
    });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      while (!stop.load()) {
        const kernel_set& k = kernels();
        if (!same(k, full) && !same(k, portable)) ++mixed;
        alignas(16) uint8_t a[256] = {}, b[256] = {};
        b[7] = 3;
        if (k.sad_kernels->packed[2](a, b) != 3) ++mixed;
      }
    });
  for (int i = 0; i < 4; ++i) threads[i].join();
  stop = true;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(mixed.load(), 0);
  kernels_init(0);
  EXPECT_TRUE(same(kernels(), full));
}

}  // namespace
