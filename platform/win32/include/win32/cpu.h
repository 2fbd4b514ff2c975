// Processor identification, time-stamp counter and processor counts.
#pragma once

#include "win32/handle.h"

// Executes CPUID for leaf (and sub-leaf); regs receives EAX, EBX, ECX, EDX.
PLATFORM_API void CpuId(int regs[4], int leaf);
PLATFORM_API void CpuIdEx(int regs[4], int leaf, int subleaf);
// x86-64 processors always have the instruction; kept for callers that test for it.
inline bool CpuIdSupported() { return true; }
// Time-stamp counter, read without serialisation (the same instruction as __rdtsc of <x86intrin.h>).
inline ULONGLONG ReadTimeStampCounter() { return __builtin_ia32_rdtsc(); }

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    } s;
  } u;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_AMD_X8664 8664

// dwNumberOfProcessors is the number of processors this process may run on.
PLATFORM_API void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
PLATFORM_API void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
// Masks of the processors the process may run on (at most the first 64).
PLATFORM_API BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, DWORD_PTR* lpProcessAffinityMask,
                                                DWORD_PTR* lpSystemAffinityMask);

#define PF_MMX_INSTRUCTIONS_AVAILABLE 3
#define PF_XMMI_INSTRUCTIONS_AVAILABLE 6
#define PF_RDTSC_INSTRUCTION_AVAILABLE 8
#define PF_XMMI64_INSTRUCTIONS_AVAILABLE 10
#define PF_SSE3_INSTRUCTIONS_AVAILABLE 13
#define PF_SSSE3_INSTRUCTIONS_AVAILABLE 36
#define PF_SSE4_1_INSTRUCTIONS_AVAILABLE 37
#define PF_SSE4_2_INSTRUCTIONS_AVAILABLE 38
PLATFORM_API BOOL WINAPI IsProcessorFeaturePresent(DWORD ProcessorFeature);
