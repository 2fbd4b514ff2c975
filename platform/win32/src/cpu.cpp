// Processor identification and counts.
#include "win32/cpu.h"

#include <cpuid.h>
#include <sched.h>
#include <unistd.h>

void CpuId(int regs[4], int leaf) { CpuIdEx(regs, leaf, 0); }

void CpuIdEx(int regs[4], int leaf, int subleaf) {
  unsigned a, b, c, d;
  __cpuid_count(static_cast<unsigned>(leaf), static_cast<unsigned>(subleaf), a, b, c, d);
  regs[0] = static_cast<int>(a);
  regs[1] = static_cast<int>(b);
  regs[2] = static_cast<int>(c);
  regs[3] = static_cast<int>(d);
}

namespace {
DWORD_PTR affinity_mask(DWORD* count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  DWORD_PTR mask = 0;
  DWORD n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) {
        if (n < 64) mask |= static_cast<DWORD_PTR>(1) << n;
        ++n;
      }
  }
  if (n == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<DWORD>(online) : 1;
    mask = n >= 64 ? ~static_cast<DWORD_PTR>(0) : (static_cast<DWORD_PTR>(1) << n) - 1;
  }
  if (count) *count = n;
  return mask;
}
}  // namespace

void WINAPI GetSystemInfo(LPSYSTEM_INFO si) {
  if (!si) return;
  *si = SYSTEM_INFO{};
  si->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  long page = sysconf(_SC_PAGESIZE);
  si->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  si->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x10000));
  si->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x7FFFFFFEFFFFull));
  DWORD n = 0;
  si->dwActiveProcessorMask = affinity_mask(&n);
  si->dwNumberOfProcessors = n;
  si->dwProcessorType = PROCESSOR_AMD_X8664;
  si->dwAllocationGranularity = 65536;
  int regs[4];
  CpuId(regs, 1);
  si->wProcessorLevel = static_cast<WORD>((regs[0] >> 8) & 0xF);
  si->wProcessorRevision = static_cast<WORD>(((regs[0] >> 4) & 0xF) << 8 | (regs[0] & 0xF));
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO si) { GetSystemInfo(si); }

BOOL WINAPI GetProcessAffinityMask(HANDLE, DWORD_PTR* lpProcessAffinityMask,
                                   DWORD_PTR* lpSystemAffinityMask) {
  if (!lpProcessAffinityMask || !lpSystemAffinityMask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD_PTR m = affinity_mask(nullptr);
  *lpProcessAffinityMask = m;
  long online = sysconf(_SC_NPROCESSORS_CONF);
  DWORD n = online > 0 ? static_cast<DWORD>(online) : 1;
  DWORD_PTR sys = n >= 64 ? ~static_cast<DWORD_PTR>(0) : (static_cast<DWORD_PTR>(1) << n) - 1;
  *lpSystemAffinityMask = sys | m;
  return TRUE;
}

BOOL WINAPI IsProcessorFeaturePresent(DWORD feature) {
  int r1[4];
  CpuId(r1, 1);
  const unsigned ecx = static_cast<unsigned>(r1[2]), edx = static_cast<unsigned>(r1[3]);
  switch (feature) {
    case PF_MMX_INSTRUCTIONS_AVAILABLE:
      return (edx >> 23) & 1;
    case PF_XMMI_INSTRUCTIONS_AVAILABLE:
      return (edx >> 25) & 1;
    case PF_RDTSC_INSTRUCTION_AVAILABLE:
      return (edx >> 4) & 1;
    case PF_XMMI64_INSTRUCTIONS_AVAILABLE:
      return (edx >> 26) & 1;
    case PF_SSE3_INSTRUCTIONS_AVAILABLE:
      return ecx & 1;
    case PF_SSSE3_INSTRUCTIONS_AVAILABLE:
      return (ecx >> 9) & 1;
    case PF_SSE4_1_INSTRUCTIONS_AVAILABLE:
      return (ecx >> 19) & 1;
    case PF_SSE4_2_INSTRUCTIONS_AVAILABLE:
      return (ecx >> 20) & 1;
    default:
      return FALSE;
  }
}
