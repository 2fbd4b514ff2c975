// BSTR: length-prefixed UTF-16 text of OLE Automation.
//
// The pointer addresses the first character; the byte length is stored in the four bytes before
// it and the text is followed by a 16-bit terminator. A null BSTR counts as the empty text.
#pragma once

#include "win32/types.h"

#include <string>
#include <string_view>

using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

// A copy of the zero-terminated text; null for a null argument or when memory runs out.
PLATFORM_API BSTR SysAllocString(const OLECHAR* psz);
// ui characters copied from strIn; with strIn null the text is ui zero characters.
PLATFORM_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// len bytes copied from psz (null: zero bytes), followed by a 16-bit terminator.
PLATFORM_API BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
PLATFORM_API void SysFreeString(BSTR bstrString);
// Replaces *pbstr with a copy of psz (the old text is freed). FALSE when memory runs out.
PLATFORM_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
PLATFORM_API INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
// Length in characters (bytes / 2) and in bytes; 0 for null.
PLATFORM_API UINT SysStringLen(BSTR pbstr);
PLATFORM_API UINT SysStringByteLen(BSTR bstr);

namespace com {
// Conversions for code that holds its text as UTF-8 or std::u16string.
PLATFORM_API BSTR bstr_from_utf8(std::string_view text);
PLATFORM_API BSTR bstr_from_u16(std::u16string_view text);
PLATFORM_API std::string bstr_to_utf8(BSTR b);
inline std::u16string_view bstr_view(BSTR b) {
  return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view();
}
}  // namespace com
