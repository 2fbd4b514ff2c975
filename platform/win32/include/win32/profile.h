// Profile strings: win.ini ("win.ini" in the user's configuration folder,
// $XDG_CONFIG_HOME/sandrel-suite, XDG_CONFIG_HOME defaulting to ~/.config) and private INI files.
#pragma once

#include "win32/types.h"

// Section and key names compare case-insensitively. A null key lists the section's keys, a null
// section lists the sections (each terminated, the list ends with an extra zero). Returns the
// characters copied without the terminator; when the buffer is short the text is truncated and
// the result is nSize - 1 (nSize - 2 for lists).
PLATFORM_API DWORD WINAPI GetProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                            LPWSTR lpReturnedString, DWORD nSize);
PLATFORM_API DWORD WINAPI GetProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                            LPSTR lpReturnedString, DWORD nSize);
// The leading decimal number of the value, nDefault when the key is missing.
PLATFORM_API UINT WINAPI GetProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault);
PLATFORM_API UINT WINAPI GetProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault);
// A null value deletes the key, a null key deletes the section.
PLATFORM_API BOOL WINAPI WriteProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString);
PLATFORM_API BOOL WINAPI WriteProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString);

// The same on a named file; a name without a folder is taken in the user's configuration folder.
PLATFORM_API DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                                   LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
PLATFORM_API DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                                   LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
PLATFORM_API UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault,
                                               LPCWSTR lpFileName);
PLATFORM_API UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                               LPCSTR lpFileName);
PLATFORM_API BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                                    LPCWSTR lpFileName);
PLATFORM_API BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                                    LPCSTR lpFileName);
