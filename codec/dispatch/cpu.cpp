/*
 * Reads the processor's CPUID leaves and XCR0 into a plain record, then turns that record into
 * flag words. Reading and decoding are separate steps: the two `decode` functions look only at the
 * record they are given, so the hand-built records at the end go through the same code as the
 * running processor. Leaves that were not read stay zero, which the decoders take as features
 * absent. The record of the running processor is filled once and shared by later callers.
 */
#include "codec_kernels/cpu.h"

#include <cpuid.h>
#include <sched.h>
#include <unistd.h>

#include <mutex>

namespace codec {

namespace {

constexpr uint32_t bit(int n) { return 1u << n; }

// Packs four characters with the first in the lowest byte, as CPUID returns them: "Genu" becomes
// 0x756E6547. The uint8_t casts keep a negative char from sign-extending over the other bytes.
uint32_t name_word(const char (&name)[13], int i) {
  return uint32_t(uint8_t(name[i])) | uint32_t(uint8_t(name[i + 1])) << 8 |
         uint32_t(uint8_t(name[i + 2])) << 16 | uint32_t(uint8_t(name[i + 3])) << 24;
}

cpuid_regs set_vendor(const char (&name)[13], uint32_t max_leaf) {
  cpuid_regs r;
  r.eax = max_leaf;
  r.ebx = name_word(name, 0);
  // The vendor string runs through EBX, EDX, ECX, in that order, not in register order.
  r.edx = name_word(name, 4);
  r.ecx = name_word(name, 8);
  return r;
}

}  // namespace

bool cpu_vendor_is(const cpuid_regs& leaf0, const char (&name)[13]) {
  return leaf0.ebx == name_word(name, 0) && leaf0.edx == name_word(name, 4) &&
         leaf0.ecx == name_word(name, 8);
}

cpu_identity cpu_read_identity() {
  cpu_identity id;
  // x86-64 always has CPUID (the ID bit toggles); __get_cpuid_max checks it on 32-bit builds.
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  id.has_cpuid = max_leaf != 0 || __get_cpuid_max(0x80000000u, nullptr) != 0;
  if (!id.has_cpuid) return id;
  __cpuid(0, id.leaf0.eax, id.leaf0.ebx, id.leaf0.ecx, id.leaf0.edx);
  // Each leaf is read only if leaf 0 reports it, because Intel processors answer an out-of-range
  // leaf with data from another one.
  if (id.leaf0.eax >= 1) __cpuid(1, id.leaf1.eax, id.leaf1.ebx, id.leaf1.ecx, id.leaf1.edx);
  if (id.leaf0.eax >= 7) __cpuid_count(7, 0, id.leaf7.eax, id.leaf7.ebx, id.leaf7.ecx, id.leaf7.edx);
  if (id.leaf1.ecx & bit(27)) {  // OSXSAVE: XGETBV is allowed
    uint32_t lo, hi;
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set. ECX = 0 selects XCR0, returned
    // in EDX:EAX.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    id.xcr0 = uint64_t(hi) << 32 | lo;
  }
  __cpuid(0x80000000u, id.ext0.eax, id.ext0.ebx, id.ext0.ecx, id.ext0.edx);
  if (id.ext0.eax > 0x80000000u) __cpuid(0x80000001u, id.ext1.eax, id.ext1.ebx, id.ext1.ecx, id.ext1.edx);
  return id;
}

const cpu_identity& cpu_this_processor() {
  static std::once_flag once;
  static cpu_identity id;
  // Concurrent first callers wait here until the record is complete, so the returned reference
  // never exposes a half-filled one.
  std::call_once(once, [] { id = cpu_read_identity(); });
  return id;
}

int cpu_os_logical_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's CPU mask is larger than `cpu_set_t`; the online count then stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

namespace avc_cpu {

probe decode(const cpu_identity& id) {
  probe p;
  if (!id.has_cpuid || id.leaf0.eax == 0) return p;
  const bool amd = cpu_vendor_is(id.leaf0, "AuthenticAMD");
  const cpuid_regs& l1 = id.leaf1;
  if (l1.edx & bit(23)) p.flags |= mmx;
  // SSE includes the MMX extensions, so one bit sets both flags.
  if (l1.edx & bit(25)) p.flags |= sse | mmxext;
  if (l1.edx & bit(26)) p.flags |= sse2;
  if (l1.ecx & bit(0)) p.flags |= sse3;
  if (l1.ecx & bit(9)) p.flags |= ssse3;
  if (l1.ecx & bit(20)) p.flags |= sse42;
  if (l1.ecx & bit(19)) p.flags |= sse41;
  // AVX2 needs the processor's bit and the OS saving the XMM and YMM states (XCR0 bits 1, 2).
  const bool ymm_saved = (l1.ecx & bit(27)) && (l1.ecx & bit(28)) && (id.xcr0 & 6) == 6;
  if (id.leaf0.eax >= 7 && (id.leaf7.ebx & bit(5)) && ymm_saved) p.flags |= avx2;
  // EBX bits 16-23 hold a count only when the HTT bit (EDX 28) is set: 2u << 16 gives 2.
  p.per_package = (l1.edx & bit(28)) ? int((l1.ebx >> 16) & 0xFF) : 1;
  if (p.per_package < 1) p.per_package = 1;  // a zero field would leave no worker at all
  if (id.ext0.eax > 0x80000000u) {
    if (id.ext1.edx & bit(31)) p.flags |= amd_3dnow;
    if (id.ext1.ecx & bit(5)) p.flags |= ext_ecx5;
    // Bit 22 has this meaning only on AMD, hence the vendor test; it covers processors that have
    // the MMX extensions but no SSE.
    if (amd && (id.ext1.edx & bit(22))) p.flags |= mmxext;
  }
  return p;
}

}  // namespace avc_cpu

namespace m4_cpu {

uint32_t decode(const cpu_identity& id) {
  uint32_t f = always;
  if (!id.has_cpuid || id.leaf0.eax == 0) return f;
  const cpuid_regs& l1 = id.leaf1;
  f |= standard_leaf;
  if (l1.edx & bit(4)) f |= tsc;
  if (l1.edx & bit(23)) f |= mmx;
  if (l1.edx & bit(15)) f |= cmov;
  if (l1.edx & bit(12)) f |= p6_mtrr;
  if (l1.edx & bit(25)) f |= sse | mmxext;
  if (l1.edx & bit(26)) f |= sse2;
  if (l1.ecx & bit(0)) f |= sse3;
  if (l1.edx & bit(28)) f |= ht;
  if (id.ext0.eax > 0x80000000u) {
    f |= extended_leaf;
    if (id.ext1.edx & bit(31)) f |= amd_3dnow;
    if (cpu_vendor_is(id.leaf0, "AuthenticAMD")) {
      if (id.ext1.edx & bit(30)) f |= amd_3dnowext;
      if (!(f & amd_3dnowext) && (id.ext1.edx & bit(22))) f |= mmxext;
      // Keeps family, model and stepping, dropping the type and extended fields: 0x58C is family
      // 5, model 8, stepping 12, and falls inside the range.
      const uint32_t signature = l1.eax & 0xFFF;
      if (signature >= 0x588 && signature <= 0x5FF) f |= k6_mtrr;
    }
  }
  return f;
}

}  // namespace m4_cpu

namespace fake_cpu {

cpu_identity no_cpuid() { return {}; }

cpu_identity amd_mmxext_no_sse() {
  cpu_identity id;
  id.has_cpuid = true;
  id.leaf0 = set_vendor("AuthenticAMD", 1);
  id.leaf1.edx = bit(23);  // MMX only in leaf 1
  // Must exceed 0x80000000, or the decoders ignore `ext1`.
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
  // Counted only because the HTT bit is set just above.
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

cpu_identity avx2() {
  cpu_identity id = sse42();
  // The inherited maximum leaf is 2, and `avc_cpu::decode` ignores leaf 7 below 7.
  id.leaf0.eax = 0xD;
  id.leaf1.ecx |= bit(27) | bit(28);  // OSXSAVE, AVX
  id.leaf7.ebx = bit(5);
  id.xcr0 = 7;  // x87, XMM, YMM
  return id;
}

cpu_identity avx2_no_os() {
  cpu_identity id = avx2();
  // 3 & 6 is 2, not 6, so AVX2 is dropped although its CPUID bits remain.
  id.xcr0 = 3;
  return id;
}

}  // namespace fake_cpu

}  // namespace codec
