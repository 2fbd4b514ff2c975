// Tick and performance counters, system time.
#include "win32/time.h"

#include <ctime>

namespace {

constexpr ULONGLONG kEpochDiff = 116444736000000000ull;  // 1601-01-01 to 1970-01-01 in 100 ns

ULONGLONG monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000000000ull + static_cast<ULONGLONG>(ts.tv_nsec);
}

void to_systemtime(const tm& t, long ms, SYSTEMTIME* st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(ms);
}

ULONGLONG filetime_value(const FILETIME* ft) {
  return (static_cast<ULONGLONG>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}

void set_filetime(FILETIME* ft, ULONGLONG v) {
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

}  // namespace

ULONGLONG WINAPI GetTickCount64() { return monotonic_ns() / 1000000ull; }
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
DWORD WINAPI timeGetTime() { return GetTickCount(); }
UINT WINAPI timeBeginPeriod(UINT) { return 0; }
UINT WINAPI timeEndPeriod(UINT) { return 0; }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) return FALSE;
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(monotonic_ns());
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) return FALSE;
  lpFrequency->QuadPart = 1000000000;
  return TRUE;
}

void WINAPI GetSystemTime(LPSYSTEMTIME st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  to_systemtime(t, ts.tv_nsec / 1000000, st);
}

void WINAPI GetLocalTime(LPSYSTEMTIME st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  to_systemtime(t, ts.tv_nsec / 1000000, st);
}

void WINAPI GetSystemTimeAsFileTime(FILETIME* ft) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  set_filetime(ft, static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull +
                       static_cast<ULONGLONG>(ts.tv_nsec) / 100 + kEpochDiff);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) return FALSE;
  ULONGLONG v = filetime_value(ft);
  if (v >= 0x8000000000000000ull) return FALSE;
  long long since_epoch = static_cast<long long>(v) - static_cast<long long>(kEpochDiff);
  long long secs = since_epoch >= 0 ? since_epoch / 10000000 : -((-since_epoch + 9999999) / 10000000);
  long ms = static_cast<long>((since_epoch - secs * 10000000) / 10000);
  time_t tt = static_cast<time_t>(secs);
  tm t;
  if (!gmtime_r(&tt, &t)) return FALSE;
  to_systemtime(t, ms, st);
  return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
    return FALSE;
  tm t{};
  t.tm_year = st->wYear - 1900;
  t.tm_mon = st->wMonth - 1;
  t.tm_mday = st->wDay;
  t.tm_hour = st->wHour;
  t.tm_min = st->wMinute;
  t.tm_sec = st->wSecond;
  long long secs = static_cast<long long>(timegm(&t));
  set_filetime(ft,
               static_cast<ULONGLONG>(secs * 10000000 + static_cast<long long>(st->wMilliseconds) * 10000 +
                                      static_cast<long long>(kEpochDiff)));
  return TRUE;
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
  if (!ft || !local) return FALSE;
  ULONGLONG v = filetime_value(ft);
  time_t secs =
      static_cast<time_t>((static_cast<long long>(v) - static_cast<long long>(kEpochDiff)) / 10000000);
  tm t;
  localtime_r(&secs, &t);
  set_filetime(local, v + static_cast<ULONGLONG>(static_cast<long long>(t.tm_gmtoff) * 10000000));
  return TRUE;
}
