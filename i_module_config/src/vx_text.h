// UTF-8 ("ANSI") and UTF-16 conversions used by the string class and its formatter.
#pragma once

#include <string>
#include <string_view>

#include <win32/strings.h>

namespace Veltrane::BaseUtils::detail {

inline std::u16string utf8_to_utf16(std::string_view s) { return win32::utf8_to_utf16(s); }
inline std::string utf16_to_utf8(std::u16string_view s) { return win32::utf16_to_utf8(s); }

}  // namespace Veltrane::BaseUtils::detail
