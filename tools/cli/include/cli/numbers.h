// Strict number parsing for command-line values: a value is taken only when all of it is a number
// within range; otherwise the reason is given, quoting the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// Whole numbers: an optional sign, then decimal digits or "0x" and hexadecimal digits. Leading
// zeros are decimal ("010" is ten).
bool parse_integer(std::string_view text, int64_t lo, int64_t hi, int64_t* out, std::string* why);

// Decimal numbers (digits, point, exponent); neither infinities nor NaN.
bool parse_real(std::string_view text, double lo, double hi, double* out, std::string* why);

// A rate "NUM/DEN" or "NUM", both whole and positive, each at most 2^31 - 1.
bool parse_ratio(std::string_view text, int32_t* num, int32_t* den, std::string* why);

}  // namespace cli
