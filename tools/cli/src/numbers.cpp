#include "cli/numbers.h"

#include "cli/report.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace cli {

namespace {

std::string range_text(int64_t lo, int64_t hi) { return cat(std::to_string(lo), "..", std::to_string(hi)); }

std::string real_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

bool parse_integer(std::string_view text, int64_t lo, int64_t hi, int64_t* out, std::string* why) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  // from_chars takes no sign, blanks or prefix here, so what is left must be all digits.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  if (t.empty() || end != t.data() + t.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    if (why) *why = cat(quoted(text), " is not a whole number");
    return false;
  }
  const uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    if (why) *why = cat(quoted(text), " is out of range ", range_text(lo, hi));
    return false;
  }
  const int64_t v = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  if (v < lo || v > hi) {
    if (why) *why = cat(quoted(text), " is out of range ", range_text(lo, hi));
    return false;
  }
  *out = v;
  return true;
}

bool parse_real(std::string_view text, double lo, double hi, double* out, std::string* why) {
  std::string_view t = text;
  const bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (t.empty() || end != t.data() + t.size() || ec == std::errc::invalid_argument || !std::isfinite(v) ||
      (plus && t[0] == '-')) {
    if (why) *why = cat(quoted(text), " is not a number");
    return false;
  }
  if (ec == std::errc::result_out_of_range || v < lo || v > hi) {
    if (why) *why = cat(quoted(text), " is out of range ", real_text(lo), "..", real_text(hi));
    return false;
  }
  *out = v;
  return true;
}

bool parse_ratio(std::string_view text, int32_t* num, int32_t* den, std::string* why) {
  const size_t slash = text.find('/');
  const std::string_view a = text.substr(0, slash);
  const std::string_view b = slash == std::string_view::npos ? std::string_view("1") : text.substr(slash + 1);
  int64_t n = 0, d = 0;
  std::string reason;
  if (!parse_integer(a, 1, std::numeric_limits<int32_t>::max(), &n, &reason) ||
      !parse_integer(b, 1, std::numeric_limits<int32_t>::max(), &d, &reason)) {
    if (why) *why = cat(quoted(text), " is not a positive NUM/DEN or NUM");
    return false;
  }
  *num = int32_t(n);
  *den = int32_t(d);
  return true;
}

}  // namespace cli
