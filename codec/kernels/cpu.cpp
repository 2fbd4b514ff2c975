/*
 * Detection stores the feature flags and a logical processor count in two relaxed atomics, and
 * queries mask the stored word, so before detection or after a reset they report no features.
 */
#include "avc_kernels/cpu.h"

#include <mmintrin.h>

namespace avc {

std::atomic<uint32_t> cpu_features{0};
std::atomic<int> cpu_logical_count{1};

void cpu_reset_features() {
  cpu_features.store(0, std::memory_order_relaxed);
  cpu_logical_count.store(1, std::memory_order_relaxed);
}

// CPUID can only lower the count: with an os_count of 8, per_package 4 stores 4 and per_package 16
// stores 8.
uint32_t cpu_detect_from(const cpu_identity& id, int os_count, uint32_t mask) {
  int count = os_count > 0 ? os_count : 1;
  const cpu_probe p = cpu_decode_identity(id);
  const uint32_t flags = p.flags & mask;
  cpu_features.store(flags, std::memory_order_relaxed);
  // Without CPUID only the OS count is known.
  if (id.has_cpuid && id.leaf0.eax != 0 && p.per_package < count) count = p.per_package;
  cpu_logical_count.store(count, std::memory_order_relaxed);
  return flags;
}

uint32_t cpu_detect(uint32_t mask) {
  return cpu_detect_from(codec::cpu_this_processor(), cpu_os_logical_count(), mask);
}

uint32_t cpu_has_features(uint32_t mask) { return cpu_features.load(std::memory_order_relaxed) & mask; }

void cpu_clear_mmx_state() {
  // Kept for callers that run floating-point code after kernel batches.
  _mm_empty();
}

}  // namespace avc
