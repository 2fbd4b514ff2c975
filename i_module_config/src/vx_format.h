// printf-style formatting with the rules of the codec modules' C runtime: "%l" is 32 bits, "%I64"
// is 64 bits, "%s" takes the formatter's own character width and "%S" the other one, and a "%"
// followed by a character that starts no conversion is dropped while the character is kept.
#pragma once

#include <cstdarg>
#include <string>

#include <win32/types.h>

namespace Veltrane::BaseUtils::detail {

// Formats into out. ap may be null: conversions that would read an argument are then copied
// through as they are written instead of reading one.
void vx_vformat(std::u16string& out, const WCHAR* format, va_list* ap);
void vx_vformat(std::string& out, const char* format, va_list* ap);

}  // namespace Veltrane::BaseUtils::detail
