// Loading shared libraries by Win32 names, their entry points and the modules' own paths.
#pragma once

#include "win32/handle.h"

#include <string>

using FARPROC = void (*)();
using PROC = FARPROC;

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// A name without a folder is looked up in the executable's folder, then "../modules" beside it,
// then the folders of SUITE_MODULE_PATH (colon-separated), then the system's search. A ".dll"
// suffix is tried as ".so" as well, with and without a "lib" prefix. Separators may be '\' or '/'.
PLATFORM_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
PLATFORM_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
PLATFORM_API HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
PLATFORM_API HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
PLATFORM_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
PLATFORM_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// Null names the executable. Returns the characters copied without the terminator; a short buffer
// gets a truncated, terminated path, the return value nSize and ERROR_INSUFFICIENT_BUFFER.
PLATFORM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
PLATFORM_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// Null names the executable; otherwise a library already loaded, found by file name.
PLATFORM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
PLATFORM_API HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, lpModuleName is an address inside the module.
PLATFORM_API BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);

namespace win32 {
// The module (executable or shared library) that contains the address; null when none does.
PLATFORM_API HMODULE module_from_address(const void* address);
// Full path of the module that contains the address, UTF-8 (empty when unknown).
PLATFORM_API std::string module_path_from_address(const void* address);
// Keeps the system libraries now loaded (those a module brought in) loaded for the life of the
// process; every module load does it, so unloading a module never unloads libavcodec and the like.
PLATFORM_API void pin_system_libraries();
}  // namespace win32
