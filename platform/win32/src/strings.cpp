// UTF-8 <-> UTF-16 conversion and the lstr* family.
#include "win32/strings.h"

#include "win32/handle.h"

#include <cstring>

namespace {

// Decodes UTF-8; returns false when an invalid sequence was replaced by U+FFFD.
bool decode_utf8(const unsigned char* s, size_t n, std::u16string& out) {
  bool clean = true;
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    unsigned need = 0;
    // min holds the smallest code point that justifies this sequence length, so the check after
    // the loop can reject overlong forms. For example, C0 80 decodes to 0, which is below 0x80,
    // and the pair becomes one U+FFFD.
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3, cp = c & 0x07, min = 0x10000;
    } else {
      // A stray continuation byte or a lead of 0xF8 and above has no usable length, so it costs
      // one U+FFFD and decoding resumes at the very next byte.
      out.push_back(0xFFFD);
      clean = false;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= need; ++j) {
      // The length test comes first so that a sequence cut off by the end of input never reads
      // past s[n - 1]. A break leaves j <= need, which the next test uses to recognise a short
      // sequence, and the byte that ended it is decoded afresh.
      if (i + j >= n || (s[i + j] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    // Besides short and overlong sequences, this refuses values above the Unicode limit and
    // encoded surrogates, which would otherwise put unpaired halves into the UTF-16 output.
    if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      clean = false;
      i += j;  // skip the lead and the continuation bytes that were consumed
      continue;
    }
    i += need + 1;
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair carrying 10 bits each. U+1F600 leaves
      // 0xF600, whose top bits 0x3D give D83D and low bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return clean;
}

// Appends one code point as one to four bytes, with no validation: callers must already have
// replaced surrogates and stay at or below 0x10FFFF. U+20AC takes the three-byte branch and yields
// E2 82 AC.
void put_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Encodes UTF-16; returns false when a lone surrogate was replaced by U+FFFD.
bool encode_utf8(const char16_t* s, size_t n, std::string& out) {
  bool clean = true;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    // A high half counts as paired only if a low half follows within n. The bound matters because
    // input with an explicit length need not be terminated.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Reverses the split made by decode_utf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra increment then steps over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
      clean = false;
    }
    put_utf8(c, out);
  }
  return clean;
}

// Compares unit by unit and returns exactly -1, 0 or 1. Units are widened as unsigned so that
// values with the top bit set sort above ASCII, and folding is applied to both sides before the
// comparison.
template <class C>
int fold_compare(const C* a, const C* b, bool fold) {
  if (!a) a = reinterpret_cast<const C*>(u"");
  if (!b) b = reinterpret_cast<const C*>(u"");
  for (;; ++a, ++b) {
    unsigned ca = static_cast<std::make_unsigned_t<C>>(*a), cb = static_cast<std::make_unsigned_t<C>>(*b);
    if (fold) {
      ca = win32::fold16(static_cast<char16_t>(ca));
      cb = win32::fold16(static_cast<char16_t>(cb));
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both units are equal here, so testing one for zero is enough to know that both strings ended
    // together.
    if (!ca) return 0;
  }
}

}  // namespace

namespace win32 {

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // One unit per input byte is an upper bound: even a four-byte sequence yields just two units,
  // and a bad byte yields one. The decoder therefore never has to regrow the string.
  out.reserve(s.size());
  decode_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  // This is only a starting size, since a single UTF-16 unit can expand to three bytes.
  out.reserve(s.size());
  encode_utf8(s.data(), s.size(), out);
  return out;
}

}  // namespace win32

int WINAPI MultiByteToWideChar(UINT, DWORD dwFlags, LPCSTR src, int cb, LPWSTR dst, int cch) {
  if (!src || cb == 0 || cb < -1 || cch < 0 || (cch > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted too. With an explicit length the output ends
  // in a zero only if the input did.
  size_t n = cb == -1 ? std::strlen(src) + 1 : static_cast<size_t>(cb);
  std::u16string out;
  bool clean = decode_utf8(reinterpret_cast<const unsigned char*>(src), n, out);
  // Tested before the size query, so a strict caller gets the failure even when only asking for
  // the length. Without the flag, the U+FFFD replacements are kept and the call succeeds.
  if (!clean && (dwFlags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (cch == 0) return static_cast<int>(out.size());
  // The whole result is built first and copied only if it fits, so a short buffer is left
  // untouched rather than partly filled.
  if (out.size() > static_cast<size_t>(cch)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
  return static_cast<int>(out.size());
}

int WINAPI WideCharToMultiByte(UINT, DWORD dwFlags, LPCWSTR src, int cch, LPSTR dst, int cb, LPCSTR,
                               LPBOOL lpUsedDefaultChar) {
  if (!src || cch == 0 || cch < -1 || cb < 0 || (cb > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // As in MultiByteToWideChar, -1 brings the terminator into both the conversion and the returned
  // count.
  size_t n = cch == -1 ? win32::str16len(src) + 1 : static_cast<size_t>(cch);
  std::string out;
  bool clean = encode_utf8(src, n, out);
  if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
  if (!clean && (dwFlags & WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // A zero cb asks for the required size in bytes, which is why dst may be null in that case.
  if (cb == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cb)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, out.data(), out.size());
  return static_cast<int>(out.size());
}

int WINAPI lstrlenW(LPCWSTR s) { return static_cast<int>(win32::str16len(s)); }
int WINAPI lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

LPWSTR WINAPI lstrcpyW(LPWSTR dst, LPCWSTR src) {
  if (!dst || !src) return nullptr;
  LPWSTR d = dst;
  while ((*d++ = *src++)) {}
  return dst;
}

LPSTR WINAPI lstrcpyA(LPSTR dst, LPCSTR src) {
  if (!dst || !src) return nullptr;
  return std::strcpy(dst, src);
}

// n is the capacity of dst including the terminator, so at most n - 1 units are copied: "hello"
// with n = 4 stores "hel" and a zero. A non-positive n writes nothing, not even the terminator.
LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int n) {
  if (!dst || !src || n <= 0) return dst;
  int i = 0;
  for (; i < n - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int n) {
  if (!dst || !src || n <= 0) return dst;
  int i = 0;
  for (; i < n - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR WINAPI lstrcatW(LPWSTR dst, LPCWSTR src) {
  if (!dst || !src) return nullptr;
  // dst must already be terminated and have room for both strings, as no size is checked.
  lstrcpyW(dst + win32::str16len(dst), src);
  return dst;
}

LPSTR WINAPI lstrcatA(LPSTR dst, LPCSTR src) {
  if (!dst || !src) return nullptr;
  return std::strcat(dst, src);
}

int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) { return fold_compare(a, b, false); }
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return fold_compare(a, b, true); }
int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) {
  // strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 to match the other
  // comparisons.
  return std::strcmp(a ? a : "", b ? b : "") < 0 ? -1 : std::strcmp(a ? a : "", b ? b : "") > 0 ? 1 : 0;
}
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a ? a : "");
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b ? b : "");
  for (;; ++x, ++y) {
    // Only A to Z are folded, by adding 32. Bytes of 0x80 and above compare by raw value, unlike
    // lstrcmpiW, which folds through win32::fold16.
    unsigned cx = (*x >= 'A' && *x <= 'Z') ? *x + 32 : *x, cy = (*y >= 'A' && *y <= 'Z') ? *y + 32 : *y;
    if (cx != cy) return cx < cy ? -1 : 1;
    if (!cx) return 0;
  }
}
