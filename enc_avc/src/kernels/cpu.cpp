/*
 * Turns CPUID output into a flag word and a logical processor count, both kept in process-wide
 * atomics. The registers are first captured as an identity, then decoded into flags and a
 * per-package count, and finally masked and stored. Decoding sees only the identity it is given,
 * so the made-up identities at the end take the same path as the running processor. Until a
 * detection has stored its result, the atomics say no features and one processor.
 */
#include "avc_kernels/cpu.h"

#include <cpuid.h>
#include <mmintrin.h>
#include <sched.h>
#include <unistd.h>

#include <mutex>

namespace avc {

std::atomic<uint32_t> cpu_features{0};
std::atomic<int> cpu_logical_count{1};

namespace {

constexpr uint32_t bit(int n) { return 1u << n; }

// Packs the twelve characters four at a time, lowest byte first, and compares them in the order
// EBX, EDX, ECX, which is how leaf 0 returns the vendor. "Auth" becomes 0x68747541 in EBX. The
// array size of 13 admits only twelve-character literals plus the terminator.
bool vendor_is(const cpuid_regs& leaf0, const char (&name)[13]) {
  auto word = [&](int i) {
    return uint32_t(uint8_t(name[i])) | uint32_t(uint8_t(name[i + 1])) << 8 |
           uint32_t(uint8_t(name[i + 2])) << 16 | uint32_t(uint8_t(name[i + 3])) << 24;
  };
  return leaf0.ebx == word(0) && leaf0.edx == word(4) && leaf0.ecx == word(8);
}

cpuid_regs set_vendor(const char (&name)[13], uint32_t max_leaf) {
  cpuid_regs r;
  auto word = [&](int i) {
    return uint32_t(uint8_t(name[i])) | uint32_t(uint8_t(name[i + 1])) << 8 |
           uint32_t(uint8_t(name[i + 2])) << 16 | uint32_t(uint8_t(name[i + 3])) << 24;
  };
  r.eax = max_leaf;
  r.ebx = word(0);
  r.edx = word(4);
  r.ecx = word(8);
  return r;
}

const cpu_identity& running_identity() {
  static std::once_flag once;
  static cpu_identity id;
  std::call_once(once, [] { id = cpu_read_identity(); });
  return id;
}

}  // namespace

cpu_identity cpu_read_identity() {
  cpu_identity id;
  // x86-64 always has CPUID (the ID bit toggles); __get_cpuid_max checks it on 32-bit builds.
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  id.has_cpuid = max_leaf != 0 || __get_cpuid_max(0x80000000u, nullptr) != 0;
  if (!id.has_cpuid) return id;
  __cpuid(0, id.leaf0.eax, id.leaf0.ebx, id.leaf0.ecx, id.leaf0.edx);
  // Leaves above the reported maximum are not read; their registers keep the zeros of the default
  // initialiser, which decode as no features.
  if (id.leaf0.eax >= 1) __cpuid(1, id.leaf1.eax, id.leaf1.ebx, id.leaf1.ecx, id.leaf1.edx);
  __cpuid(0x80000000u, id.ext0.eax, id.ext0.ebx, id.ext0.ecx, id.ext0.edx);
  if (id.ext0.eax > 0x80000000u) __cpuid(0x80000001u, id.ext1.eax, id.ext1.ebx, id.ext1.ecx, id.ext1.edx);
  return id;
}

cpu_probe cpu_decode_identity(const cpu_identity& id) {
  cpu_probe p;
  if (!id.has_cpuid || id.leaf0.eax == 0) return p;
  const bool amd = vendor_is(id.leaf0, "AuthenticAMD");
  const cpuid_regs& l1 = id.leaf1;
  if (l1.edx & bit(23)) p.flags |= CPU_MMX;
  // SSE includes the integer MMX extensions, so one bit sets both flags. AMD processors without
  // SSE report the extensions separately, in extended leaf 1 below.
  if (l1.edx & bit(25)) p.flags |= CPU_SSE | CPU_MMXEXT;
  if (l1.edx & bit(26)) p.flags |= CPU_SSE2;
  if (l1.ecx & bit(0)) p.flags |= CPU_SSE3;
  if (l1.ecx & bit(9)) p.flags |= CPU_SSSE3;
  if (l1.ecx & bit(20)) p.flags |= CPU_SSE42;
  if (l1.ecx & bit(19)) p.flags |= CPU_SSE41;
  // The count field in EBX bits 16 to 23 is meaningful only when the HTT bit is set: 2u << 16
  // gives 2 with it and 1 without it.
  p.per_package = (l1.edx & bit(28)) ? int((l1.ebx >> 16) & 0xFF) : 1;
  if (p.per_package < 1) p.per_package = 1;  // a zero field would leave no worker at all
  if (id.ext0.eax > 0x80000000u) {
    if (id.ext1.edx & bit(31)) p.flags |= CPU_3DNOW;
    if (id.ext1.ecx & bit(5)) p.flags |= CPU_EXT_ECX5;
    if (amd && (id.ext1.edx & bit(22))) p.flags |= CPU_MMXEXT;
  }
  return p;
}

int cpu_os_logical_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

void cpu_reset_features() {
  cpu_features.store(0, std::memory_order_relaxed);
  cpu_logical_count.store(1, std::memory_order_relaxed);
}

// The stored count is the smaller of the OS count and the per-package count. With an OS count of
// 16, the ssse3 identity stores 2, and sse2_only, which lacks the HTT bit, stores 1.
void cpu_detect_from(const cpu_identity& id, int os_count, uint32_t mask) {
  int count = os_count > 0 ? os_count : 1;
  cpu_probe p = cpu_decode_identity(id);
  cpu_features.store(p.flags & mask, std::memory_order_relaxed);
  // Without CPUID only the OS count is known.
  if (id.has_cpuid && id.leaf0.eax != 0 && p.per_package < count) count = p.per_package;
  cpu_logical_count.store(count, std::memory_order_relaxed);
}

void cpu_detect(uint32_t mask) { cpu_detect_from(running_identity(), cpu_os_logical_count(), mask); }

// With several bits in the mask, one stored bit is enough for a non-zero result; compare the
// result with the mask to require all of them.
uint32_t cpu_has_features(uint32_t mask) { return cpu_features.load(std::memory_order_relaxed) & mask; }

void cpu_clear_mmx_state() {
  // Kept for callers that run floating-point code after kernel batches.
  _mm_empty();
}

namespace fake_cpu {

cpu_identity no_cpuid() { return {}; }

cpu_identity amd_mmxext_no_sse() {
  cpu_identity id;
  id.has_cpuid = true;
  id.leaf0 = set_vendor("AuthenticAMD", 1);
  id.leaf1.edx = bit(23);  // MMX only in leaf 1
  // Must exceed 0x80000000, otherwise decoding ignores ext1 and both AMD flags set below are lost.
  id.ext0.eax = 0x80000001u;
  id.ext1.edx = bit(22) | bit(31);  // MMX extensions, 3DNow!
  return id;
}

cpu_identity sse2_only() {
  cpu_identity id;
  id.has_cpuid = true;
  id.leaf0 = set_vendor("GenuineIntel", 2);
  id.leaf1.edx = bit(23) | bit(25) | bit(26);
  id.ext0.eax = 0x80000008u;
  return id;
}

cpu_identity ssse3() {
  cpu_identity id = sse2_only();
  id.leaf1.ecx = bit(0) | bit(9);
  id.leaf1.edx |= bit(28);
  id.leaf1.ebx = 2u << 16;
  return id;
}

cpu_identity sse42() {
  cpu_identity id = ssse3();
  id.leaf1.ecx |= bit(19) | bit(20);
  id.leaf1.ebx = 8u << 16;
  id.ext1.ecx = bit(5);
  return id;
}

}  // namespace fake_cpu

}  // namespace avc
