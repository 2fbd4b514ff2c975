// Win32-style base types, result codes and their helpers.
// Sizes follow the 32-bit Windows ABI the suite's files and records were laid out for:
// LONG and DWORD are 32 bits, pointers and handles are native (64 bits here).
#pragma once

#include <cstddef>
#include <cstdint>

// Symbols of the platform layer's shared libraries.
#define PLATFORM_API __attribute__((visibility("default")))
// Entry points a module exports by name (Dll*, engine function families).
#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define CALLBACK

using BYTE = uint8_t;
using UCHAR = uint8_t;
using CHAR = char;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORDLONG = uint64_t;
using DWORD64 = uint64_t;
using UINT64 = uint64_t;
using INT64 = int64_t;
using UINT32 = uint32_t;
using INT32 = int32_t;
using UINT8 = uint8_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using FLOAT = float;
using DOUBLE = double;
using HRESULT = int32_t;
using SCODE = int32_t;
using LCID = uint32_t;
using ATOM = uint16_t;

// UTF-16 text; wchar_t is 32 bits on Linux.
using WCHAR = char16_t;
using OLECHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPOLESTR = char16_t*;
using LPCOLESTR = const char16_t*;
// "ANSI" text is UTF-8.
using LPSTR = char*;
using LPCSTR = const char*;
#ifdef UNICODE
using TCHAR = char16_t;
#else
using TCHAR = char;
#endif

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPLONG = LONG*;
using PULONG = ULONG*;
using LPBOOL = BOOL*;

using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;
using HDC = void*;
using HICON = void*;
using HBITMAP = void*;
using HMENU = void*;
using HGLOBAL = void*;

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
static_assert(sizeof(ULARGE_INTEGER) == 8);

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

struct RECT {
  LONG left, top, right, bottom;
};
struct POINT {
  LONG x, y;
};
struct SIZE {
  LONG cx, cy;
};

#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff))
#define HIBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xff))
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff))
#define MAKEWORD(a, b) \
  (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))
#define MAKELONG(a, b) \
  (static_cast<LONG>((static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))
#define MAKEFOURCC(a, b, c, d)                                                                  \
  (static_cast<DWORD>(static_cast<BYTE>(a)) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 8) | \
   (static_cast<DWORD>(static_cast<BYTE>(c)) << 16) | (static_cast<DWORD>(static_cast<BYTE>(d)) << 24))

// ---- HRESULT helpers ----
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define SCODE_CODE(sc) ((sc)&0xFFFF)
#define IS_ERROR(hr) (static_cast<uint32_t>(hr) >> 31 == 1)
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define MAKE_HRESULT(sev, fac, code)                                                              \
  (static_cast<HRESULT>((static_cast<uint32_t>(sev) << 31) | (static_cast<uint32_t>(fac) << 16) | \
                        static_cast<uint32_t>(code)))
#define MAKE_SCODE(sev, fac, code) MAKE_HRESULT(sev, fac, code)

constexpr HRESULT HRESULT_FROM_WIN32(uint32_t x) {
  return static_cast<HRESULT>(x) <= 0
             ? static_cast<HRESULT>(x)
             : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

#define HR(x) static_cast<HRESULT>(x##u)
#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define NOERROR S_OK
#define E_UNEXPECTED HR(0x8000FFFF)
#define E_NOTIMPL HR(0x80004001)
#define E_OUTOFMEMORY HR(0x8007000E)
#define E_INVALIDARG HR(0x80070057)
#define E_NOINTERFACE HR(0x80004002)
#define E_POINTER HR(0x80004003)
#define E_HANDLE HR(0x80070006)
#define E_ABORT HR(0x80004004)
#define E_FAIL HR(0x80004005)
#define E_ACCESSDENIED HR(0x80070005)
#define E_PENDING HR(0x8000000A)
#define E_BOUNDS HR(0x8000000B)
#define E_NOT_VALID_STATE HR(0x8007139F)
#define CLASS_E_NOAGGREGATION HR(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE HR(0x80040111)
#define REGDB_E_CLASSNOTREG HR(0x80040154)
#define REGDB_E_READREGDB HR(0x80040150)
#define REGDB_E_WRITEREGDB HR(0x80040151)
#define REGDB_E_KEYMISSING HR(0x80040152)
#define CO_E_NOTINITIALIZED HR(0x800401F0)
#define CO_E_DLLNOTFOUND HR(0x800401F8)
#define CO_E_ERRORINDLL HR(0x800401F9)
#define CO_E_SERVER_EXEC_FAILURE HR(0x80080005)
#define SELFREG_E_CLASS HR(0x80040201)
#define SELFREG_E_TYPELIB HR(0x80040200)
#define STG_E_INVALIDFUNCTION HR(0x80030001)
#define STG_E_FILENOTFOUND HR(0x80030002)
#define STG_E_ACCESSDENIED HR(0x80030005)
#define STG_E_INSUFFICIENTMEMORY HR(0x80030008)
#define STG_E_INVALIDPOINTER HR(0x80030009)
#define STG_E_WRITEFAULT HR(0x8003001D)
#define STG_E_READFAULT HR(0x8003001E)
#define STG_E_MEDIUMFULL HR(0x80030070)
#define STG_E_INVALIDPARAMETER HR(0x80030057)
#define STG_E_REVERTED HR(0x80030102)
#define STG_E_CANTSAVE HR(0x80030103)
#define DISP_E_TYPEMISMATCH HR(0x80020005)
#define DISP_E_OVERFLOW HR(0x8002000A)
#define DISP_E_BADVARTYPE HR(0x80020008)
#define DISP_E_BADINDEX HR(0x8002000B)
#define DISP_E_MEMBERNOTFOUND HR(0x80020003)
#define DISP_E_UNKNOWNNAME HR(0x80020006)
#define DISP_E_PARAMNOTFOUND HR(0x80020004)
#define DISP_E_BADPARAMCOUNT HR(0x8002000E)
#define DISP_E_EXCEPTION HR(0x80020009)
#define TYPE_E_ELEMENTNOTFOUND HR(0x8002802B)

// ---- Win32 error codes (GetLastError) ----
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_BAD_FORMAT 11
#define ERROR_INVALID_DATA 13
#define ERROR_OUTOFMEMORY 14
#define ERROR_NO_MORE_FILES 18
#define ERROR_NOT_READY 21
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_SHARING_VIOLATION 32
#define ERROR_LOCK_VIOLATION 33
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_DISK_FULL 112
#define ERROR_CALL_NOT_IMPLEMENTED 120
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_BUSY 170
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_DIRECTORY 267
#define ERROR_OPERATION_ABORTED 995
#define ERROR_IO_PENDING 997
#define ERROR_NOACCESS 998
#define ERROR_CANTOPEN 1011
#define ERROR_CANTREAD 1012
#define ERROR_CANTWRITE 1013
#define ERROR_REGISTRY_CORRUPT 1015
#define ERROR_KEY_DELETED 1018
#define ERROR_TIMEOUT 1460
#define ERROR_BADKEY 1010
#define ERROR_INVALID_STATE 5023
#define ERROR_NOT_FOUND 1168
#define ERROR_CANCELLED 1223
#define ERROR_UNRECOGNIZED_VOLUME 1005
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_BAD_PATHNAME 161
#define ERROR_NOT_OWNER 288
#define ERROR_TOO_MANY_POSTS 298
#define ERROR_NO_UNICODE_TRANSLATION 1113
#define ERROR_UNSUPPORTED_TYPE 1630
#define ERROR_BUFFER_OVERFLOW 111
