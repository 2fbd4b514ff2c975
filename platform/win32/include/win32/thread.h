// Threads, sleeping and thread/process identity.
#pragma once

#include "win32/handle.h"

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID lpThreadParameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define STILL_ACTIVE 259

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// The returned handle is signalled when the thread ends; its exit code is the routine's result.
PLATFORM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                        LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                        DWORD dwCreationFlags, LPDWORD lpThreadId);
// The C runtime's form; the result is the thread handle (0 on failure).
PLATFORM_API uintptr_t _beginthreadex(void* security, unsigned stack_size,
                                      unsigned(WINAPI* start_address)(void*), void* arglist,
                                      unsigned initflag, unsigned* thrdaddr);
PLATFORM_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Returns the previous suspend count, or (DWORD)-1.
PLATFORM_API DWORD WINAPI ResumeThread(HANDLE hThread);
// Ends the calling thread with the given exit code (only threads created by CreateThread/_beginthreadex).
[[noreturn]] PLATFORM_API void WINAPI ExitThread(DWORD dwExitCode);
[[noreturn]] PLATFORM_API void _endthreadex(unsigned retval);

PLATFORM_API HANDLE WINAPI GetCurrentThread();  // pseudo-handle
PLATFORM_API DWORD WINAPI GetCurrentThreadId();
PLATFORM_API HANDLE WINAPI GetCurrentProcess();  // pseudo-handle
PLATFORM_API DWORD WINAPI GetCurrentProcessId();

// Priorities and affinity are recorded but scheduling is left to the system.
PLATFORM_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
PLATFORM_API int WINAPI GetThreadPriority(HANDLE hThread);
PLATFORM_API DWORD_PTR WINAPI SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask);
PLATFORM_API DWORD WINAPI SetThreadIdealProcessor(HANDLE hThread, DWORD dwIdealProcessor);

// Sleep(0) yields the rest of the time slice.
PLATFORM_API void WINAPI Sleep(DWORD dwMilliseconds);
PLATFORM_API BOOL WINAPI SwitchToThread();

// Thread-local slots.
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
PLATFORM_API DWORD WINAPI TlsAlloc();
PLATFORM_API BOOL WINAPI TlsFree(DWORD dwTlsIndex);
PLATFORM_API LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex);
PLATFORM_API BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
