/*
 * Formats printf-style text into UTF-16 or narrow strings by the rules of the Microsoft runtime
 * rather than those of the host library. Both entry points feed one template parser, which
 * collects a Spec for each conversion and then pulls its argument from the shared va_list. Numbers
 * are handed to snprintf, while strings, characters and pointers are converted and padded here.
 * Arguments must be taken in the order width, precision, value, since one skipped or misread
 * shifts those that follow. Without a va_list, conversions are copied through unread.
 */
#include "vx_format.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "vx_text.h"

namespace Veltrane::BaseUtils::detail {

namespace {

// Where a conversion takes its arguments from; without a va_list nothing is read.
struct ArgSource {
  // A pointer, so copies of this struct advance the same list. Ending the list is left to the
  // caller.
  va_list* ap;
  bool has() const { return ap != nullptr; }
  // char and short arguments arrive promoted to int, so they are fetched here and narrowed by the
  // caller.
  int next_int() { return va_arg(*ap, int); }
  long long next_i64() { return va_arg(*ap, long long); }
  double next_double() { return va_arg(*ap, double); }
  const void* next_ptr() { return va_arg(*ap, const void*); }
};

enum class Size { None, Short, Char, Long32, Int64, PtrSize, Wide, Narrow };

struct Spec {
  std::string flags;  // any of "-+ #0"
  // -1 means not given, which differs from 0: "%.0f" prints no decimals, while "%f" prints six.
  int width = -1;
  int precision = -1;
  Size size = Size::None;
  bool left() const { return flags.find('-') != std::string::npos; }
  bool zero() const { return flags.find('0') != std::string::npos; }
};

template <class Ch>
void append_ascii(std::basic_string<Ch>& out, const std::string& s) {
  for (char c : s) out.push_back(static_cast<Ch>(static_cast<unsigned char>(c)));
}

// Pads to the width, counted in code units of the output. "ab" with width 5 becomes "   ab",
// "000ab" with the 0 flag, or "ab   " with the minus flag, which overrides the 0.
template <class Ch>
void append_text(std::basic_string<Ch>& out, const std::basic_string<Ch>& body, const Spec& spec) {
  const size_t len = body.size();
  const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  const Ch pad = spec.zero() && !spec.left() ? Ch('0') : Ch(' ');
  if (!spec.left() && width > len) out.append(width - len, pad);
  out += body;
  if (spec.left() && width > len) out.append(width - len, Ch(' '));
}

// Rebuilds a narrow specification for snprintf with the length prefix the caller really passes:
// "%05d" becomes "%05lld".
std::string numeric_spec(const Spec& spec, const char* length, char conv) {
  std::string s = "%" + spec.flags;
  if (spec.width >= 0) s += std::to_string(spec.width);
  if (spec.precision >= 0) {
    s += '.';
    s += std::to_string(spec.precision);
  }
  s += length;
  s += conv;
  return s;
}

// Formats twice, first to measure and then to write. The extra byte is for the terminator snprintf
// insists on, and it is trimmed afterwards. An empty result, such as "%.0d" with 0, returns early
// along with errors.
template <class... A>
std::string c_format(const std::string& spec, A... args) {
  int n = std::snprintf(nullptr, 0, spec.c_str(), args...);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), spec.c_str(), args...);
  s.resize(static_cast<size_t>(n));
  return s;
}

// Text of a string argument converted to the formatter's width; precision counts source characters.
std::u16string string_arg(const void* p, bool wide_arg, int precision, std::u16string*) {
  if (!p) return u"(null)";
  if (wide_arg) {
    const auto* w = static_cast<const char16_t*>(p);
    size_t n = 0;
    while (w[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
    return std::u16string(w, n);
  }
  const auto* a = static_cast<const char*>(p);
  size_t n = 0;
  while (a[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
  return utf8_to_utf16(std::string_view(a, n));
}

// The unnamed last parameter is never read; it selects the overload by output type, so the
// template can call one name for both widths.
std::string string_arg(const void* p, bool wide_arg, int precision, std::string*) {
  if (!p) return "(null)";
  if (!wide_arg) {
    const auto* a = static_cast<const char*>(p);
    size_t n = 0;
    while (a[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
    return std::string(a, n);
  }
  const auto* w = static_cast<const char16_t*>(p);
  size_t n = 0;
  while (w[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
  return utf16_to_utf8(std::u16string_view(w, n));
}

std::u16string char_arg(int c, bool wide_arg, std::u16string*) {
  // The int holds a single UTF-16 unit or a single byte, depending on wide_arg.
  if (wide_arg) return std::u16string(1, static_cast<char16_t>(c));
  const char a = static_cast<char>(c);
  return utf8_to_utf16(std::string_view(&a, 1));
}

std::string char_arg(int c, bool wide_arg, std::string*) {
  if (!wide_arg) return std::string(1, static_cast<char>(c));
  const char16_t w = static_cast<char16_t>(c);
  return utf16_to_utf8(std::u16string_view(&w, 1));
}

// One parser serves both character widths; Ch also decides what a plain %s or %c expects. Output
// is appended, so text already in out is kept.
template <class Ch>
void format_impl(std::basic_string<Ch>& out, const Ch* f, ArgSource args) {
  constexpr bool kWideFormatter = std::is_same_v<Ch, char16_t>;
  if (!f) return;
  while (*f) {
    if (*f != Ch('%')) {
      out.push_back(*f++);
      continue;
    }
    // Remembers where the conversion began so that it can be copied unchanged when there are no
    // arguments.
    const Ch* start = f++;
    if (*f == Ch('%')) {
      out.push_back(Ch('%'));
      ++f;
      continue;
    }
    Spec spec;
    bool star_used = false;
    // A repeated flag is kept once, which bounds the length of the rebuilt specification.
    while (*f == Ch('-') || *f == Ch('+') || *f == Ch(' ') || *f == Ch('#') || *f == Ch('0')) {
      if (spec.flags.find(static_cast<char>(*f)) == std::string::npos)
        spec.flags.push_back(static_cast<char>(*f));
      ++f;
    }
    if (*f == Ch('*')) {
      star_used = true;
      ++f;
      if (args.has()) {
        int w = args.next_int();
        // A negative width argument means left alignment: -8 becomes the minus flag with width 8.
        if (w < 0) {
          if (!spec.left()) spec.flags.push_back('-');
          w = -w;
        }
        spec.width = w;
      }
    } else {
      while (*f >= Ch('0') && *f <= Ch('9')) {
        spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + static_cast<int>(*f - Ch('0'));
        // The cap limits the padding and also keeps the multiplication by ten from overflowing on
        // a long run of digits.
        if (spec.width > 100000) spec.width = 100000;
        ++f;
      }
    }
    if (*f == Ch('.')) {
      ++f;
      // A point with no digits after it means precision 0.
      spec.precision = 0;
      if (*f == Ch('*')) {
        star_used = true;
        ++f;
        if (args.has()) {
          const int p = args.next_int();
          // A negative precision argument counts as not given.
          spec.precision = p < 0 ? -1 : p;
        }
      } else {
        while (*f >= Ch('0') && *f <= Ch('9')) {
          spec.precision = spec.precision * 10 + static_cast<int>(*f - Ch('0'));
          if (spec.precision > 100000) spec.precision = 100000;
          ++f;
        }
      }
    }
    // Size prefixes of the runtime: h, hh, l (32 bits), ll, L, I, I32, I64, w, j, z, t.
    if (*f == Ch('h')) {
      ++f;
      spec.size = Size::Short;
      if (*f == Ch('h')) {
        ++f;
        spec.size = Size::Char;
      }
    } else if (*f == Ch('l')) {
      ++f;
      spec.size = Size::Long32;
      if (*f == Ch('l')) {
        ++f;
        spec.size = Size::Int64;
      }
    } else if (*f == Ch('L')) {
      ++f;
      spec.size = Size::Int64;
    } else if (*f == Ch('w')) {
      ++f;
      spec.size = Size::Wide;
    } else if (*f == Ch('I')) {
      if (f[1] == Ch('6') && f[2] == Ch('4')) {
        f += 3;
        spec.size = Size::Int64;
      } else if (f[1] == Ch('3') && f[2] == Ch('2')) {
        f += 3;
        spec.size = Size::Long32;
      } else {
        ++f;
        spec.size = Size::PtrSize;
      }
    } else if (*f == Ch('j') || *f == Ch('z') || *f == Ch('t')) {
      ++f;
      spec.size = Size::PtrSize;
    }
    const Ch conv = *f;
    // Anything parsed before the end goes too, so a trailing "%5" leaves no output.
    if (conv == Ch(0)) break;  // a lone "%" at the end is dropped
    ++f;

    // This list has to match the cases of the switch below: a letter missing here is printed as
    // plain text, and one missing there is silently dropped.
    const bool reads_arg = conv == Ch('d') || conv == Ch('i') || conv == Ch('u') || conv == Ch('o') ||
                           conv == Ch('x') || conv == Ch('X') || conv == Ch('c') || conv == Ch('C') ||
                           conv == Ch('s') || conv == Ch('S') || conv == Ch('e') || conv == Ch('E') ||
                           conv == Ch('f') || conv == Ch('F') || conv == Ch('g') || conv == Ch('G') ||
                           conv == Ch('a') || conv == Ch('A') || conv == Ch('p') || conv == Ch('n');
    if (!reads_arg) {
      // Not a conversion: the "%" and what was parsed vanish, the character stays.
      out.push_back(conv);
      continue;
    }
    if (!args.has()) {
      // A plain text holding a conversion: keep it as written rather than read an argument.
      out.append(start, f);
      continue;
    }
    (void)star_used;
    switch (static_cast<char>(conv)) {
      case 'd':
      case 'i': {
        // Arguments are widened to long long so that one "ll" specification covers the different
        // sizes. The h prefix first cuts to 16 bits, so 70000 prints as 4464.
        long long v;
        switch (spec.size) {
          case Size::Int64:
          case Size::PtrSize:
            v = args.next_i64();
            break;
          case Size::Short:
            v = static_cast<short>(args.next_int());
            break;
          case Size::Char:
            v = static_cast<signed char>(args.next_int());
            break;
          default:
            v = args.next_int();
            break;
        }
        append_ascii(out, c_format(numeric_spec(spec, "ll", 'd'), v));
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        // Casting to the unsigned type of the right size before widening prevents sign extension:
        // -1 under %x prints ffffffff, not sixteen f digits.
        unsigned long long v;
        switch (spec.size) {
          case Size::Int64:
          case Size::PtrSize:
            v = static_cast<unsigned long long>(args.next_i64());
            break;
          case Size::Short:
            v = static_cast<unsigned short>(args.next_int());
            break;
          case Size::Char:
            v = static_cast<unsigned char>(args.next_int());
            break;
          default:
            v = static_cast<unsigned int>(args.next_int());
            break;
        }
        append_ascii(out, c_format(numeric_spec(spec, "ll", static_cast<char>(conv)), v));
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        // The runtime's long double is a double.
        const double v = args.next_double();
        append_ascii(out, c_format(numeric_spec(spec, "", static_cast<char>(conv)), v));
        break;
      }
      case 'p': {
        const void* p = args.next_ptr();
        // Only the minus flag and the width carry over. The pointer is printed as 16 uppercase hex
        // digits without a prefix, so 0x1A2B gives 0000000000001A2B.
        Spec hex;
        hex.flags = spec.left() ? "-" : "";
        hex.width = spec.width;
        const std::string digits =
            c_format("%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
        std::basic_string<Ch> body;
        append_ascii(body, digits);
        append_text(out, body, hex);
        break;
      }
      case 'n':
        // Writing through an argument is refused, as the runtime does by default.
        (void)args.next_ptr();
        break;
      case 'c':
      case 'C': {
        // Lowercase c takes a character of the formatter's own width and uppercase C the other
        // one; an h, l or w prefix overrides both.
        bool wide_arg = conv == Ch('c') ? kWideFormatter : !kWideFormatter;
        if (spec.size == Size::Short || spec.size == Size::Char) wide_arg = false;
        if (spec.size == Size::Long32 || spec.size == Size::Wide) wide_arg = true;
        const int c = args.next_int();
        Spec s = spec;
        s.precision = -1;
        append_text(out, char_arg(c, wide_arg, static_cast<std::basic_string<Ch>*>(nullptr)), s);
        break;
      }
      case 's':
      case 'S': {
        // The same rule as for characters: "%s" reads UTF-16 in the wide formatter and bytes in
        // the narrow one, "%S" the reverse, and "%hs" or "%ls" fix the width in either. Choosing
        // wrongly would read the pointer as the wrong kind of text.
        bool wide_arg = conv == Ch('s') ? kWideFormatter : !kWideFormatter;
        if (spec.size == Size::Short || spec.size == Size::Char) wide_arg = false;
        if (spec.size == Size::Long32 || spec.size == Size::Wide) wide_arg = true;
        const void* p = args.next_ptr();
        append_text(
            out, string_arg(p, wide_arg, spec.precision, static_cast<std::basic_string<Ch>*>(nullptr)), spec);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

// ap may be null, in which case "%%" still collapses to "%". Otherwise the caller starts and ends
// the list, and it has been advanced on return.
void vx_vformat(std::u16string& out, const WCHAR* format, va_list* ap) {
  format_impl(out, format, ArgSource{ap});
}

void vx_vformat(std::string& out, const char* format, va_list* ap) {
  format_impl(out, format, ArgSource{ap});
}

}  // namespace Veltrane::BaseUtils::detail
