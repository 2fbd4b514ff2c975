/*
 * Implements a string that owns a zero-terminated UTF-16 buffer and builds a narrow copy on
 * demand. The text constructors and the Format functions pass their input through the shared
 * formatter, while assignment and appending copy text as it stands. Changing the text sets
 * m_bStale, which tells narrow() to rebuild its copy. A null buffer behaves as an empty string.
 */
#include <VXString>

#include <cstdarg>
#include <cstring>
#include <string>

#include "vx_format.h"
#include "vx_text.h"

#include <win32/strings.h>

namespace Veltrane::BaseUtils {

namespace {

size_t wlen(const WCHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

// The trailing parentheses zero the block, which supplies the terminator. The caller releases it
// with delete[].
WCHAR* wdup(const WCHAR* s, size_t n) {
  auto* p = new WCHAR[n + 1]();
  if (n) std::memcpy(p, s, n * sizeof(WCHAR));
  return p;
}

}  // namespace

vxstring::vxstring(const WCHAR* text) {
  if (!text) return;
  std::u16string out;
  // No argument list is passed, so "100%%" becomes "100%" while "%d" stays as written.
  detail::vx_vformat(out, text, nullptr);
  m_pwstr = wdup(out.data(), out.size());
  m_bStale = true;
}

vxstring::vxstring(const char* text) {
  if (!text) return;
  std::string out;
  detail::vx_vformat(out, text, nullptr);
  const std::u16string w = detail::utf8_to_utf16(out);
  m_pwstr = wdup(w.data(), w.size());
  m_bStale = true;
}

void vxstring::FormatW(const WCHAR* format, ...) {
  if (!format) return;
  std::u16string out;
  va_list ap;
  va_start(ap, format);
  detail::vx_vformat(out, format, &ap);
  va_end(ap);
  m_pwstr = wdup(out.data(), out.size());
  m_bStale = true;
}

void vxstring::FormatA(const char* format, ...) {
  if (!format) return;
  std::string out;
  va_list ap;
  va_start(ap, format);
  detail::vx_vformat(out, format, &ap);
  va_end(ap);
  const std::u16string w = detail::utf8_to_utf16(out);
  m_pwstr = wdup(w.data(), w.size());
  m_bStale = true;
}

vxstring::vxstring(const vxstring& other) {
  const size_t n = wlen(other.m_pwstr);
  // An empty source allocates nothing.
  if (n == 0) return;
  m_pwstr = wdup(other.m_pwstr, n);
  m_bStale = true;
}

void vxstring::Reset() {
  delete[] m_pwstr;
  m_pwstr = nullptr;
  delete[] m_pstr;
  m_pstr = nullptr;
}

vxstring& vxstring::operator=(const vxstring& other) {
  if (this == &other) return *this;
  return *this = other.m_pwstr;
}

vxstring& vxstring::operator=(const WCHAR* text) {
  // The text may live inside this string's own block.
  WCHAR* copy = text ? wdup(text, wlen(text)) : nullptr;
  Reset();
  m_pwstr = copy;
  m_bStale = true;
  return *this;
}

vxstring::~vxstring() {
  Reset();
  m_bStale = true;
}

vxstring& vxstring::operator+=(const vxstring& other) { return *this += other.m_pwstr; }

vxstring& vxstring::operator+=(const WCHAR* text) {
  const size_t a = wlen(m_pwstr);
  const size_t b = wlen(text);
  // The joined text is built before Reset, because the appended text may be this string's own
  // buffer, as in s += s.
  auto* p = new WCHAR[a + b + 1]();
  if (a) std::memcpy(p, m_pwstr, a * sizeof(WCHAR));
  if (b) std::memcpy(p + a, text, b * sizeof(WCHAR));
  Reset();
  m_pwstr = p;
  m_bStale = true;
  return *this;
}

size_t vxstring::length() const { return wlen(m_pwstr); }

bool vxstring::operator==(const vxstring& arg) const { return *this == arg.m_pwstr; }

// Null and empty compare equal on either side.
bool vxstring::operator==(const WCHAR* arg) const {
  const WCHAR* a = m_pwstr ? m_pwstr : u"";
  const WCHAR* b = arg ? arg : u"";
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The string keeps ownership of the result, which stays valid until the text changes and is
// converted again, or until the buffers are released. It is null when there is no text.
const char* vxstring::narrow(UINT codePage) {
  if (!m_bStale) return m_pstr;
  delete[] m_pstr;
  m_pstr = nullptr;
  m_bStale = false;
  if (!m_pwstr) return nullptr;
  // Measured first, not 2 bytes per character: a UTF-8 character may take three.
  const int bytes = WideCharToMultiByte(codePage, 0, m_pwstr, -1, nullptr, 0, nullptr, nullptr);
  // Passing -1 counts the terminator as well: a euro sign in UTF-8 measures 3 + 1 = 4 bytes. If
  // measuring fails, a single zero byte makes the result an empty string.
  m_pstr = new char[bytes > 0 ? bytes : 1]();
  if (bytes > 0) WideCharToMultiByte(codePage, 0, m_pwstr, -1, m_pstr, bytes, nullptr, nullptr);
  return m_pstr;
}

}  // namespace Veltrane::BaseUtils
