// Kernel-object handles, last-error value and debugger output.
#pragma once

#include "win32/types.h"

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

// Closes any handle of the platform layer (event, mutex, semaphore, thread, file).
PLATFORM_API BOOL WINAPI CloseHandle(HANDLE hObject);
// Adds a reference to the same object (only within this process).
PLATFORM_API BOOL WINAPI DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess,
                                         HANDLE* lpTarget, DWORD dwDesiredAccess, BOOL bInheritHandle,
                                         DWORD dwOptions);

// Per-thread last error value.
PLATFORM_API DWORD WINAPI GetLastError();
PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode);

// Debugger output goes to stderr when SUITE_DEBUG_OUTPUT is set, else nowhere.
PLATFORM_API void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
PLATFORM_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
