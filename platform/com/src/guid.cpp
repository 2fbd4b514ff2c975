/*
 * Converts GUIDs between their struct form, their text form and a 16-byte form. Text output goes
 * through format_braced, and the functions around it differ in character type and in who owns the
 * buffer. Text input goes through parse_any and parse_bare, which are templates so that narrow and
 * UTF-16 text follow the same rules. The COM-style parsers accept the braced form alone, while
 * guid_from_string also takes the bare one. The byte form has its own pair of functions and orders
 * the first three fields differently from the text.
 */
#include "com/guid.h"

#include "com/memory.h"

#include <cstring>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The 38 characters of the braced form, without the terminator.
void format_braced(const GUID& g, char out[38]) {
  BYTE b[16];
  // Big-endian order of the text: Data1, Data2, Data3, then Data4 as stored.
  b[0] = static_cast<BYTE>(g.Data1 >> 24);
  b[1] = static_cast<BYTE>(g.Data1 >> 16);
  b[2] = static_cast<BYTE>(g.Data1 >> 8);
  b[3] = static_cast<BYTE>(g.Data1);
  b[4] = static_cast<BYTE>(g.Data2 >> 8);
  b[5] = static_cast<BYTE>(g.Data2);
  b[6] = static_cast<BYTE>(g.Data3 >> 8);
  b[7] = static_cast<BYTE>(g.Data3);
  std::memcpy(b + 8, g.Data4, 8);
  int p = 0;
  out[p++] = '{';
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits: 32
    // digits, 4 dashes and 2 braces make 38.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[p++] = '-';
    out[p++] = kHex[b[i] >> 4];
    out[p++] = kHex[b[i] & 15];
  }
  out[p++] = '}';
}

// Takes char32_t so that char and char16_t share it; a negative char converts to a huge value,
// matches no range and gives -1.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Parses the 36-character form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
template <class Char>
bool parse_bare(const Char* s, size_t n, GUID* out) {
  if (n != 36) return false;
  BYTE b[16];
  int k = 0;
  for (size_t i = 0; i < 36;) {
    // These are the dash positions. Each group between them has an even length, so reading s[i +
    // 1] below neither meets a dash nor passes index 35.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = hex_value(static_cast<char32_t>(s[i]));
    const int lo = hex_value(static_cast<char32_t>(s[i + 1]));
    if (hi < 0 || lo < 0) return false;
    b[k++] = static_cast<BYTE>(hi << 4 | lo);
    i += 2;
  }
  // Written only after the whole text has parsed, so a failure leaves *out as it was. The casts
  // come before the shifts because a BYTE promotes to int, where a value of 0x80 or more shifted
  // by 24 would reach the sign bit.
  out->Data1 =
      static_cast<DWORD>(b[0]) << 24 | static_cast<DWORD>(b[1]) << 16 | static_cast<DWORD>(b[2]) << 8 | b[3];
  out->Data2 = static_cast<WORD>(b[4] << 8 | b[5]);
  out->Data3 = static_cast<WORD>(b[6] << 8 | b[7]);
  std::memcpy(out->Data4, b + 8, 8);
  return true;
}

template <class Char>
bool parse_any(const Char* s, size_t n, GUID* out) {
  // The length is tested first, so s[0] and s[37] are read only when they exist.
  if (n == 38 && s[0] == '{' && s[37] == '}') return parse_bare(s + 1, 36, out);
  return parse_bare(s, n, out);
}

size_t length16(LPCOLESTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

// Returns the characters written including the terminator, so 39, or 0 with nothing written when
// the buffer holds fewer.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (!lpsz || cchMax < 39) return 0;
  char text[38];
  format_braced(rguid, text);
  for (int i = 0; i < 38; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
  lpsz[38] = 0;
  return 39;
}

// The caller owns the string and frees it with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
  if (!lplpsz) return E_INVALIDARG;
  *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*lplpsz) return E_OUTOFMEMORY;
  StringFromGUID2(rclsid, *lplpsz, 39);
  return S_OK;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

// A null string yields GUID_NULL and succeeds. Unbraced text is refused, and *pclsid then keeps
// its old value.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  if (!lpsz) {
    *pclsid = GUID_NULL;
    return S_OK;
  }
  const size_t n = length16(lpsz);
  if (n != 38 || lpsz[0] != u'{' || !parse_any(lpsz, n, pclsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

// Follows the rules of CLSIDFromString, but reports malformed text as E_INVALIDARG.
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (!lpiid) return E_INVALIDARG;
  if (!lpsz) {
    *lpiid = GUID_NULL;
    return S_OK;
  }
  const size_t n = length16(lpsz);
  if (n != 38 || lpsz[0] != u'{' || !parse_any(lpsz, n, lpiid)) return E_INVALIDARG;
  return S_OK;
}

namespace com {

std::string guid_to_string(const GUID& g) {
  char text[38];
  format_braced(g, text);
  return std::string(text, 38);
}

std::u16string guid_to_u16string(const GUID& g) {
  char text[38];
  format_braced(g, text);
  return std::u16string(text, text + 38);
}

bool guid_from_string(std::string_view text, GUID* out) {
  GUID g;
  if (!out || !parse_any(text.data(), text.size(), &g)) return false;
  *out = g;
  return true;
}

bool guid_from_string(std::u16string_view text, GUID* out) {
  GUID g;
  if (!out || !parse_any(text.data(), text.size(), &g)) return false;
  *out = g;
  return true;
}

// Data1 to Data3 go out low byte first, unlike in the text: a Data1 of 0x01020304 becomes 04 03 02
// 01. Data4 is copied as stored.
void guid_to_bytes(const GUID& g, BYTE out[16]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(g.Data1 >> (8 * i));
  out[4] = static_cast<BYTE>(g.Data2);
  out[5] = static_cast<BYTE>(g.Data2 >> 8);
  out[6] = static_cast<BYTE>(g.Data3);
  out[7] = static_cast<BYTE>(g.Data3 >> 8);
  std::memcpy(out + 8, g.Data4, 8);
}

GUID guid_from_bytes(const BYTE in[16]) {
  GUID g;
  g.Data1 = static_cast<DWORD>(in[0]) | static_cast<DWORD>(in[1]) << 8 | static_cast<DWORD>(in[2]) << 16 |
            static_cast<DWORD>(in[3]) << 24;
  g.Data2 = static_cast<WORD>(in[4] | in[5] << 8);
  g.Data3 = static_cast<WORD>(in[6] | in[7] << 8);
  std::memcpy(g.Data4, in + 8, 8);
  return g;
}

}  // namespace com
