// GUIDs: the 16-byte identifiers of classes and interfaces, their text form and byte layout.
#pragma once

#include "win32/types.h"

#include <string>
#include <string_view>

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using FMTID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFFMTID = const FMTID&;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

// A named GUID constant, one per module (no INITGUID needed).
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

#ifndef CO_E_CLASSSTRING
#define CO_E_CLASSSTRING HR(0x800401F3)
#endif
#ifndef CO_E_IIDSTRING
#define CO_E_IIDSTRING HR(0x800401F4)
#endif

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, 38 characters and the terminator.
// Returns the characters written with the terminator (39), or 0 when cchMax is too small.
PLATFORM_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The same text in a block from CoTaskMemAlloc (free with CoTaskMemFree).
[[nodiscard]] PLATFORM_API HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
[[nodiscard]] PLATFORM_API HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// Braced text form only (either case); CO_E_CLASSSTRING / E_INVALIDARG for anything else.
[[nodiscard]] PLATFORM_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
[[nodiscard]] PLATFORM_API HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

namespace com {

// Braced upper-case text, as StringFromGUID2.
PLATFORM_API std::string guid_to_string(const GUID& g);
PLATFORM_API std::u16string guid_to_u16string(const GUID& g);
// Accepts the braced form and the bare 36-character form, either case; false for anything else.
PLATFORM_API bool guid_from_string(std::string_view text, GUID* out);
PLATFORM_API bool guid_from_string(std::u16string_view text, GUID* out);

// The in-memory layout as stored in files: Data1, Data2, Data3 little-endian, then Data4.
PLATFORM_API void guid_to_bytes(const GUID& g, BYTE out[16]);
PLATFORM_API GUID guid_from_bytes(const BYTE in[16]);

// Orders GUIDs for maps (by the byte layout above).
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
  }
};

}  // namespace com
