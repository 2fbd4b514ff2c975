// Text conversion between UTF-8 ("ANSI" and OEM code pages) and UTF-16, and the lstr* family.
#pragma once

#include "win32/types.h"

#include <string>
#include <string_view>

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// Every code page is UTF-8. cbMultiByte/cchWideChar -1 means zero-terminated (the terminator is
// converted and counted); a destination size of 0 returns the size needed. Invalid input becomes
// U+FFFD unless MB_ERR_INVALID_CHARS/WC_ERR_INVALID_CHARS is given (then 0, ERROR_NO_UNICODE_TRANSLATION).
PLATFORM_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                            int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
PLATFORM_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                            int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                            LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

PLATFORM_API int WINAPI lstrlenW(LPCWSTR s);
PLATFORM_API int WINAPI lstrlenA(LPCSTR s);
PLATFORM_API LPWSTR WINAPI lstrcpyW(LPWSTR dst, LPCWSTR src);
PLATFORM_API LPSTR WINAPI lstrcpyA(LPSTR dst, LPCSTR src);
// Copies at most n-1 characters and always terminates (n > 0).
PLATFORM_API LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int n);
PLATFORM_API LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int n);
PLATFORM_API LPWSTR WINAPI lstrcatW(LPWSTR dst, LPCWSTR src);
PLATFORM_API LPSTR WINAPI lstrcatA(LPSTR dst, LPCSTR src);
// Ordinal comparisons; the -i forms fold ASCII and Latin-1 letters.
PLATFORM_API int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b);
PLATFORM_API int WINAPI lstrcmpA(LPCSTR a, LPCSTR b);
PLATFORM_API int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b);
PLATFORM_API int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b);

namespace win32 {

// UTF-8 <-> UTF-16; invalid sequences become U+FFFD.
PLATFORM_API std::u16string utf8_to_utf16(std::string_view s);
PLATFORM_API std::string utf16_to_utf8(std::u16string_view s);
// Null pointers give empty strings.
inline std::u16string to_utf16(const char* s) { return s ? utf8_to_utf16(s) : std::u16string(); }
inline std::string to_utf8(const char16_t* s) { return s ? utf16_to_utf8(s) : std::string(); }

// Length of a zero-terminated UTF-16 string (0 for null).
inline size_t str16len(const char16_t* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Simple case folding of one UTF-16 unit (ASCII and Latin-1 letters).
inline char16_t fold16(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
  return c;
}

}  // namespace win32
