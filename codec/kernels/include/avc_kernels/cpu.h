// Processor detection for the AVC encoder's kernel selection.
//
// The flag word and CPU levels are the engine's own (codec_kernels/cpu.h holds both engines'
// layouts); the encoder's CPU level (its CpuOpt setting) masks what CPUID reports. The
// process-wide word below is kept for callers without an encoder instance; an instance uses
// the selection that kernels_init (avc_mb/init.h) returns for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec_kernels/cpu.h"

namespace avc {

enum cpu_flag : uint32_t {
  CPU_MMX = codec::avc_cpu::mmx,
  CPU_3DNOW = codec::avc_cpu::amd_3dnow,
  CPU_MMXEXT = codec::avc_cpu::mmxext,
  CPU_SSE = codec::avc_cpu::sse,
  CPU_SSE2 = codec::avc_cpu::sse2,
  CPU_SSE3 = codec::avc_cpu::sse3,
  CPU_SSSE3 = codec::avc_cpu::ssse3,
  CPU_SSE42 = codec::avc_cpu::sse42,
  CPU_SSE41 = codec::avc_cpu::sse41,
  CPU_EXT_ECX5 = codec::avc_cpu::ext_ecx5,
  CPU_AVX2 = codec::avc_cpu::avx2,
};

// Masks indexed by the CPU level 0..7 (0: all detected, 1: portable only).
inline constexpr const uint32_t (&cpu_level_masks)[8] = codec::avc_cpu::level_masks;

using codec::cpu_identity;
using codec::cpu_os_logical_count;
using codec::cpu_read_identity;
using codec::cpuid_regs;
using cpu_probe = codec::avc_cpu::probe;
namespace fake_cpu = codec::fake_cpu;

// Pure decoding of an identity into flags and logical processors per package.
inline cpu_probe cpu_decode_identity(const cpu_identity& id) { return codec::avc_cpu::decode(id); }

// Process-wide state, written only by cpu_reset_features and cpu_detect.
extern std::atomic<uint32_t> cpu_features;
extern std::atomic<int> cpu_logical_count;

void cpu_reset_features();
// Detects the running processor (CPUID is read once per process) and keeps flags AND mask.
// Returns the masked flags.
uint32_t cpu_detect(uint32_t mask);
// The same from a given identity and OS processor count (tests, fake processors).
uint32_t cpu_detect_from(const cpu_identity& id, int os_count, uint32_t mask);
// mask AND the stored flags; non-zero when the asked feature is allowed.
uint32_t cpu_has_features(uint32_t mask);
// Ends MMX register use before floating-point code (EMMS).
void cpu_clear_mmx_state();

}  // namespace avc
