// Paths: both '\' and '/' separate components; native paths use '/'.
#pragma once

#include "win32/types.h"

#include <string>
#include <string_view>

namespace win32 {
// The native form: every '\' becomes '/'.
PLATFORM_API std::string native_path(std::string_view path);
PLATFORM_API std::string native_path(std::u16string_view path);
inline bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
}  // namespace win32

// Shell path helpers (both separators accepted; appended separators are '\' as on Windows
// unless the path already uses '/').
PLATFORM_API BOOL WINAPI PathFileExistsW(LPCWSTR pszPath);
PLATFORM_API BOOL WINAPI PathFileExistsA(LPCSTR pszPath);
PLATFORM_API BOOL WINAPI PathIsDirectoryW(LPCWSTR pszPath);
PLATFORM_API BOOL WINAPI PathIsDirectoryA(LPCSTR pszPath);
PLATFORM_API LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath);
PLATFORM_API LPSTR WINAPI PathFindFileNameA(LPCSTR pszPath);
// The last '.' of the file name, or the terminator when there is none.
PLATFORM_API LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath);
PLATFORM_API LPSTR WINAPI PathFindExtensionA(LPCSTR pszPath);
// Removes the file name and the separator before it.
PLATFORM_API BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath);
PLATFORM_API BOOL WINAPI PathRemoveFileSpecA(LPSTR pszPath);
PLATFORM_API void WINAPI PathRemoveExtensionW(LPWSTR pszPath);
PLATFORM_API void WINAPI PathRemoveExtensionA(LPSTR pszPath);
// Buffers are MAX_PATH characters.
PLATFORM_API BOOL WINAPI PathRenameExtensionW(LPWSTR pszPath, LPCWSTR pszExt);
PLATFORM_API BOOL WINAPI PathRenameExtensionA(LPSTR pszPath, LPCSTR pszExt);
PLATFORM_API LPWSTR WINAPI PathAddBackslashW(LPWSTR pszPath);
PLATFORM_API LPSTR WINAPI PathAddBackslashA(LPSTR pszPath);
PLATFORM_API void WINAPI PathRemoveBackslashW(LPWSTR pszPath);
PLATFORM_API BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
PLATFORM_API BOOL WINAPI PathAppendA(LPSTR pszPath, LPCSTR pszMore);
PLATFORM_API LPWSTR WINAPI PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile);
PLATFORM_API LPSTR WINAPI PathCombineA(LPSTR pszDest, LPCSTR pszDir, LPCSTR pszFile);
PLATFORM_API void WINAPI PathStripPathW(LPWSTR pszPath);
PLATFORM_API BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath);
PLATFORM_API BOOL WINAPI PathIsRelativeA(LPCSTR pszPath);
