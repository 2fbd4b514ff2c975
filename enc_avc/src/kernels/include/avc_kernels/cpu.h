// Processor detection for the AVC encoder's kernel selection.
//
// One process-wide flag word says which instruction sets the kernels may use; the
// encoder's CPU level (its CpuOpt setting) masks what CPUID reports. The flag layout
// is the engine's own and is kept stable because settings and tests name its bits.
#pragma once

#include <atomic>
#include <cstdint>

namespace avc {

enum cpu_flag : uint32_t {
  CPU_MMX = 0x20,
  CPU_3DNOW = 0x80,
  CPU_MMXEXT = 0x200,
  CPU_SSE = 0x2000,
  CPU_SSE2 = 0x4000,
  CPU_SSE3 = 0x8000,
  CPU_SSSE3 = 0x10000,
  CPU_SSE42 = 0x20000,
  CPU_SSE41 = 0x40000,
  CPU_EXT_ECX5 = 0x80000,  // extended leaf 0x80000001 ECX bit 5 (reported, unused)
};

// Masks indexed by the CPU level 0..7 (0: all detected, 1: portable only).
inline constexpr uint32_t cpu_level_masks[8] = {0xFFFFFFFFu, 0,      0x60,    0x260,
                                                0x2260,      0x6260, 0x1E260, 0x3E260};

struct cpuid_regs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// What detection reads from the processor. Tests build fake processors with it.
struct cpu_identity {
  bool has_cpuid = false;  // the ID bit of EFLAGS can be toggled (always so on x86-64)
  cpuid_regs leaf0;        // highest standard leaf in eax, vendor in ebx/edx/ecx
  cpuid_regs leaf1;
  cpuid_regs ext0;  // leaf 0x80000000: highest extended leaf in eax
  cpuid_regs ext1;  // leaf 0x80000001
};

struct cpu_probe {
  uint32_t flags = 0;   // before masking
  int per_package = 1;  // logical processors per package (1 without HTT)
};

// Reads the running processor (no masking).
cpu_identity cpu_read_identity();
// Pure decoding of an identity into flags and logical processors per package.
cpu_probe cpu_decode_identity(const cpu_identity& id);
// Processors the OS lets this process run on (affinity), else the online count.
int cpu_os_logical_count();

// Process-wide state, written only by cpu_reset_features and cpu_detect.
extern std::atomic<uint32_t> cpu_features;
extern std::atomic<int> cpu_logical_count;

void cpu_reset_features();
// Detects the running processor (CPUID is read once per process) and keeps flags AND mask.
void cpu_detect(uint32_t mask);
// The same from a given identity and OS processor count (tests, fake processors).
void cpu_detect_from(const cpu_identity& id, int os_count, uint32_t mask);
// mask AND the stored flags; non-zero when the asked feature is allowed.
uint32_t cpu_has_features(uint32_t mask);
// Ends MMX register use before floating-point code (EMMS).
void cpu_clear_mmx_state();

// Ready-made identities of typical processors, for tests of the selection.
namespace fake_cpu {
cpu_identity no_cpuid();
cpu_identity amd_mmxext_no_sse();  // AuthenticAMD, MMX + extended MMX, no SSE
cpu_identity sse2_only();          // GenuineIntel, SSE2, no SSE3
cpu_identity ssse3();              // GenuineIntel up to SSSE3 with HTT, 2 per package
cpu_identity sse42();              // GenuineIntel up to SSE4.2
}  // namespace fake_cpu

}  // namespace avc
