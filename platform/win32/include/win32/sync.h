// Critical sections, events, mutexes, semaphores, waits and interlocked operations.
#pragma once

#include "win32/handle.h"

#include <pthread.h>

// Recursive lock owned by one thread at a time.
struct CRITICAL_SECTION {
  // The lock lives inside the structure, so a critical section must stay at one address while in
  // use: POSIX does not define locking a copy of a mutex. Re-entry by the owner needs a recursive
  // mutex, which a default pthread mutex does not guarantee.
  pthread_mutex_t mutex;
  DWORD spin_count;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount);
PLATFORM_API BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD dwSpinCount, DWORD flags);
PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);
// Needed once for each successful enter, by the same thread; with a recursive lock, two enters and
// one leave still keep other threads out.
PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);

// ---- Waits ----
#define WAIT_OBJECT_0 0x00000000u
// The result ranges cannot overlap: with at most 64 handles, WAIT_OBJECT_0 + index ends at 0x3F
// and WAIT_ABANDONED_0 + index runs from 0x80 to 0xBF, below WAIT_TIMEOUT.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_WAIT_0 0x00000000u

// Events (names are accepted and ignored: objects are private to the process).
PLATFORM_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                        BOOL bInitialState, LPCWSTR lpName);
PLATFORM_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                        BOOL bInitialState, LPCSTR lpName);
#ifdef UNICODE
// The macro replaces the identifier wherever it appears after this header, including members named
// CreateEvent, so declaration and use must see the same UNICODE setting.
#define CreateEvent CreateEventW
#else
#define CreateEvent CreateEventA
#endif
PLATFORM_API BOOL WINAPI SetEvent(HANDLE hEvent);
PLATFORM_API BOOL WINAPI ResetEvent(HANDLE hEvent);

// Mutexes (recursive, owned by a thread; a wait acquires).
PLATFORM_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                        LPCWSTR lpName);
PLATFORM_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                        LPCSTR lpName);
PLATFORM_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// Semaphores (a wait takes one count).
PLATFORM_API HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpAttributes, LONG lInitialCount,
                                            LONG lMaximumCount, LPCWSTR lpName);
PLATFORM_API HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpAttributes, LONG lInitialCount,
                                            LONG lMaximumCount, LPCSTR lpName);
PLATFORM_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// Waits on events, mutexes, semaphores and threads. Time-outs are in milliseconds or INFINITE.
PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
PLATFORM_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                                 DWORD dwMilliseconds);
PLATFORM_API DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
PLATFORM_API DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                                   DWORD dwMilliseconds, BOOL bAlertable);

// ---- Interlocked operations (sequentially consistent, like the x86 locked instructions) ----
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the new value, so when a count of 1 is dropped exactly one caller sees 0 and can act on
// it.
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition, unlike InterlockedAdd: with *p at 5 and v at 3 this gives
// 5 and InterlockedAdd gives 8; both leave 8 in *p.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(LONG volatile* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  // On a mismatch the builtin writes the value it found into comparand; on a match comparand
  // already equals the old value. Either way the return is the previous *p, and callers detect
  // success by comparing it with what they passed. The false argument asks for the strong form: a
  // spurious failure would return the expected value and look like success.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Or, And and Xor return the bits from before the change: *p at 5 with v at 2 returns 5 and leaves
// 7. Testing the returned bit tells a caller whether it was the one to set it.
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand) {
  // Relies on the same write-back into comparand as the 32-bit form, so the previous value is
  // returned on success and on failure.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Swaps only the pointer, not what it points to. Each stored pointer is handed back to a single
// caller, so exchanging with null lets one thread take over the object.
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// With a null comparand, a null result means this call installed exchange; any other result is the
// pointer already there, which stays in place.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// A full fence also keeps an earlier store ahead of a later load, the one reordering x86 allows
// for ordinary memory accesses.
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
