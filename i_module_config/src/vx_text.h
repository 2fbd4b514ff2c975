// UTF-8 ("ANSI") and UTF-16 conversions used by the string class and its formatter.
#pragma once

#include <string>
#include <string_view>

namespace Veltrane::BaseUtils::detail {

std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace Veltrane::BaseUtils::detail
