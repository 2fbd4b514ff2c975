// Tick and performance counters, system time.
#pragma once

#include "win32/types.h"

// Milliseconds since an arbitrary start (monotonic); the 32-bit form wraps after 49.7 days.
PLATFORM_API DWORD WINAPI GetTickCount();
PLATFORM_API ULONGLONG WINAPI GetTickCount64();
PLATFORM_API DWORD WINAPI timeGetTime();
PLATFORM_API UINT WINAPI timeBeginPeriod(UINT uPeriod);
PLATFORM_API UINT WINAPI timeEndPeriod(UINT uPeriod);

// Monotonic high-resolution counter; the frequency is constant for the process's life.
PLATFORM_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
PLATFORM_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
using LPSYSTEMTIME = SYSTEMTIME*;

PLATFORM_API void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);  // UTC
PLATFORM_API void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
// 100 ns units since 1601-01-01 UTC.
PLATFORM_API void WINAPI GetSystemTimeAsFileTime(FILETIME* lpSystemTimeAsFileTime);
PLATFORM_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
PLATFORM_API BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime);
PLATFORM_API BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime);
