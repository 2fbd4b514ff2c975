// Processor detection shared by the encoder engines.
//
// CPUID is read once per process; each engine turns what it reports into its own flag word
// (the AVC and the MPEG-4 engines lay their bits out differently, and settings, profile
// tokens and tests name those bits, so both layouts are kept) and masks it with its CPU level.
#pragma once

#include <cstdint>

namespace codec {

struct cpuid_regs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// What detection reads from the processor. Tests build fake processors with it.
struct cpu_identity {
  bool has_cpuid = false;  // the ID bit of EFLAGS can be toggled (always so on x86-64)
  cpuid_regs leaf0;        // highest standard leaf in eax, vendor in ebx/edx/ecx
  cpuid_regs leaf1;
  cpuid_regs ext0;    // leaf 0x80000000: highest extended leaf in eax
  cpuid_regs ext1;    // leaf 0x80000001
  cpuid_regs leaf7;   // leaf 7, sub-leaf 0 (read when leaf 0 reports it)
  uint64_t xcr0 = 0;  // XGETBV(0) when the OS enabled XSAVE (leaf 1 ECX bit 27): the register states it saves
};

// Reads the running processor.
cpu_identity cpu_read_identity();
// The running processor, read at the first call and kept for the process.
const cpu_identity& cpu_this_processor();
// Processors the OS lets this process run on (affinity), else the online count.
int cpu_os_logical_count();
// True when leaf 0 names the vendor ("GenuineIntel", "AuthenticAMD").
bool cpu_vendor_is(const cpuid_regs& leaf0, const char (&name)[13]);

// The AVC engine's flag word and CPU levels.
namespace avc_cpu {
enum flag : uint32_t {
  mmx = 0x20,
  amd_3dnow = 0x80,
  mmxext = 0x200,
  sse = 0x2000,
  sse2 = 0x4000,
  sse3 = 0x8000,
  ssse3 = 0x10000,
  sse42 = 0x20000,
  sse41 = 0x40000,
  ext_ecx5 = 0x80000,  // extended leaf 0x80000001 ECX bit 5 (reported, unused)
  // Leaf 7 EBX bit 5 with the YMM state enabled by the OS. Outside the masks of levels 1..7, so
  // only level 0 (everything detected) lets it through.
  avx2 = 0x100000,
};
// Masks indexed by the CPU level 0..7 (0: all detected, 1: portable only).
inline constexpr uint32_t level_masks[8] = {0xFFFFFFFFu, 0, 0x60, 0x260, 0x2260, 0x6260, 0x1E260, 0x3E260};

struct probe {
  uint32_t flags = 0;   // before masking
  int per_package = 1;  // logical processors per package (1 without HTT)
};
probe decode(const cpu_identity& id);
}  // namespace avc_cpu

// The MPEG-4 engine's flag word and level caps.
namespace m4_cpu {
enum flag : uint32_t {
  always = 0x1,
  standard_leaf = 0x2,  // leaf 1 was read
  extended_leaf = 0x4,  // leaf 0x80000001 was read
  tsc = 0x10,
  mmx = 0x20,
  cmov = 0x40,
  amd_3dnow = 0x80,
  amd_3dnowext = 0x100,
  mmxext = 0x200,
  sse = 0x400,  // set together with mmxext
  k6_mtrr = 0x800,
  p6_mtrr = 0x1000,
  sse2 = 0x2000,
  ht = 0x4000,
  sse3 = 0x8000,
};
inline constexpr uint32_t level_caps[7] = {0xFFFFFFFFu, 0, 0x60, 0x260, 0x660, 0x2660, 0xA660};
uint32_t decode(const cpu_identity& id);
}  // namespace m4_cpu

// Ready-made identities of typical processors, for tests of the selections.
namespace fake_cpu {
cpu_identity no_cpuid();
cpu_identity amd_mmxext_no_sse();  // AuthenticAMD, MMX + extended MMX, no SSE
cpu_identity sse2_only();          // GenuineIntel, SSE2, no SSE3
cpu_identity ssse3();              // GenuineIntel up to SSSE3 with HTT, 2 per package
cpu_identity sse42();              // GenuineIntel up to SSE4.2
cpu_identity avx2();               // GenuineIntel up to SSE4.2 and AVX2, YMM state enabled
cpu_identity avx2_no_os();         // the same processor under an OS that does not save YMM state
}  // namespace fake_cpu

}  // namespace codec
