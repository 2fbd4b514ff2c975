/*
 * Implements the life cycle of VARIANT values and their conversion between types. A conversion
 * runs through coerce, which follows any reference, checks both type words and passes the value to
 * to_number, to_bool or to_bstr; numeric sources, including text, go through the intermediate
 * Number. Copies and conversions are completed in a local VARIANT before the destination is
 * cleared, so a failure leaves the destination's old value alone. What deref returns is borrowed
 * from the source and must be copied, never cleared.
 */
#include "com/variant.h"

#include "com/safearray.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Type words a VARIANT may carry.
bool valid_base(VARTYPE base) {
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_VOID:
    case VT_HRESULT:
    case VT_PTR:
    case VT_RECORD:
    case VT_INT_PTR:
    case VT_UINT_PTR:
      return true;
    default:
      return false;
  }
}

// The mask strips the array and by-reference flags, so VT_ARRAY | VT_I4 is judged by VT_I4 alone.
// Vector and reserved bits are refused outright.
bool valid_vt(VARTYPE vt) {
  if (vt & (VT_VECTOR | VT_RESERVED)) return false;
  return valid_base(vt & VT_TYPEMASK);
}

// Reads the value a VT_BYREF VARIANT points to into a VARIANT that shares it (no copy made).
HRESULT deref(const VARIANT* src, VARIANT* out) {
  VariantInit(out);
  const VARTYPE base = src->vt & ~VT_BYREF;
  if (!src->byref) return E_INVALIDARG;
  if (base & VT_ARRAY) {
    out->vt = base;
    // Only the pointer is taken over; the array still belongs to the variable referred to.
    out->parray = *src->pparray;
    return S_OK;
  }
  size_t size = 0;
  switch (base) {
    case VT_I1:
    case VT_UI1:
      size = 1;
      break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      size = 2;
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      size = 4;
      break;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      size = 8;
      break;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      size = sizeof(void*);
      break;
    case VT_VARIANT: {
      const VARIANT* inner = src->pvarVal;
      // The inner VARIANT may itself be a reference, so it is followed until a plain value is
      // reached.
      if (inner->vt & VT_BYREF) return deref(inner, out);
      *out = *inner;
      return S_OK;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
  out->vt = base;
  // The union members share one address, so writing at llVal fills whichever member the type uses.
  // The size matches the referenced type, so nothing beyond the caller's variable is read.
  std::memcpy(&out->llVal, src->byref, size);
  return S_OK;
}

// ---- numbers ----

struct Number {
  enum Kind { Signed, Unsigned, Real } kind = Signed;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool beyond_64_bits = false;  // integer text no 64-bit type can hold
};

// Rounds half to even, as the automation conversions do.
double round_even(double d) {
  double f = std::floor(d);
  const double diff = d - f;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0.0)) f += 1.0;
  return f;
}

// Converts to an integer type with a range check, and leaves *out untouched on failure.
template <class T>
HRESULT number_to(const Number& n, T* out) {
  using L = std::numeric_limits<T>;
  // The double alone would not catch every case: -9223372036854775809 rounds to exactly -2^63 and
  // would pass the range test for a 64-bit signed type.
  if (n.beyond_64_bits) return DISP_E_OVERFLOW;
  switch (n.kind) {
    case Number::Signed:
      if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested first, because a negative value cast to unsigned would look like a
        // huge positive one.
        if (n.i < 0 || static_cast<uint64_t>(n.i) > L::max()) return DISP_E_OVERFLOW;
      } else {
        if (n.i < L::min() || n.i > L::max()) return DISP_E_OVERFLOW;
      }
      *out = static_cast<T>(n.i);
      return S_OK;
    case Number::Unsigned:
      if (n.u > static_cast<uint64_t>(L::max())) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.u);
      return S_OK;
    case Number::Real: {
      if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
      const double r = round_even(n.d);
      // 2^bits as a double is exact; the largest value of T is one below it.
      const double upper = std::ldexp(1.0, L::digits);
      const double lower = std::is_signed_v<T> ? -upper : 0.0;
      if (r < lower || r >= upper) return DISP_E_OVERFLOW;
      *out = static_cast<T>(r);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

// Parses text in the C locale: blanks, a sign, digits with an optional fraction, an optional
// exponent, blanks. Integers without fraction or exponent are read exactly.
HRESULT parse_number(const OLECHAR* text, size_t len, Number* out) {
  size_t i = 0;
  while (i < len && is_blank(text[i])) ++i;
  while (len > i && is_blank(text[len - 1])) --len;
  std::string s;
  bool negative = false;
  // The sign stays out of s, since std::from_chars does not accept a leading plus; it is applied
  // at the end.
  if (i < len && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Counts digits on both sides of the point, so "5." and ".5" are accepted but "." is not.
  size_t digits = 0;
  bool integral = true;
  for (; i < len && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits)
    s.push_back(static_cast<char>(text[i]));
  if (i < len && text[i] == u'.') {
    integral = false;
    s.push_back('.');
    for (++i; i < len && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits)
      s.push_back(static_cast<char>(text[i]));
  }
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  if (i < len && (text[i] == u'e' || text[i] == u'E')) {
    integral = false;
    s.push_back('e');
    ++i;
    if (i < len && (text[i] == u'+' || text[i] == u'-')) s.push_back(static_cast<char>(text[i++]));
    size_t exp_digits = 0;
    for (; i < len && text[i] >= u'0' && text[i] <= u'9'; ++i, ++exp_digits)
      s.push_back(static_cast<char>(text[i]));
    if (exp_digits == 0) return DISP_E_TYPEMISMATCH;
  }
  // Anything left over makes the whole text invalid, as in "12abc" or "1 2".
  if (i != len) return DISP_E_TYPEMISMATCH;

  if (integral) {
    uint64_t mag = 0;
    bool too_big = false;
    for (char c : s) {
      const unsigned v = static_cast<unsigned>(c - '0');
      // Tests before multiplying so that mag cannot wrap. With mag at 1844674407370955161, a
      // further 5 just reaches the 64-bit maximum, while a 6 is too big.
      if (mag > (std::numeric_limits<uint64_t>::max() - v) / 10) {
        too_big = true;
        break;
      }
      mag = mag * 10 + v;
    }
    if (!too_big) {
      if (!negative) {
        out->kind = Number::Unsigned;
        out->u = mag;
        return S_OK;
      }
      // The negative range reaches one further than the positive, so a magnitude of 2^63 is still
      // accepted.
      if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        out->kind = Number::Signed;
        // Negating in unsigned arithmetic avoids signed overflow for 2^63.
        out->i = mag == 0 ? 0 : static_cast<int64_t>(0 - mag);
        return S_OK;
      }
    }
    // Beyond 64 bits: no integer type takes it, a real type may.
    out->beyond_64_bits = true;
  }
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow only for large magnitudes; tiny values become zero.
    const auto e = s.find('e');
    const bool tiny = e != std::string::npos && s[e + 1] == '-';
    if (!tiny) return DISP_E_OVERFLOW;
    d = 0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  out->kind = Number::Real;
  out->d = negative ? -d : d;
  return S_OK;
}

// Only the text is folded, and only for A to Z, so word must be given in lower case.
bool equals_ignoring_case(const OLECHAR* text, size_t len, const char* word) {
  size_t n = std::strlen(word);
  if (len != n) return false;
  for (size_t k = 0; k < n; ++k) {
    char16_t c = text[k];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<char16_t>(word[k])) return false;
  }
  return true;
}

// Expects a source without VT_BYREF; coerce has already followed references. Arrays, objects and
// other types without a case here end in DISP_E_TYPEMISMATCH.
HRESULT source_number(const VARIANT* src, Number* n) {
  switch (src->vt) {
    case VT_EMPTY:
      n->kind = Number::Signed;
      n->i = 0;
      return S_OK;
    case VT_I1:
      n->kind = Number::Signed;
      // The cast keeps negative values negative even where plain char is unsigned.
      n->i = static_cast<signed char>(src->cVal);
      return S_OK;
    case VT_I2:
      n->kind = Number::Signed;
      n->i = src->iVal;
      return S_OK;
    case VT_I4:
      n->kind = Number::Signed;
      n->i = src->lVal;
      return S_OK;
    case VT_INT:
      n->kind = Number::Signed;
      n->i = src->intVal;
      return S_OK;
    case VT_I8:
      n->kind = Number::Signed;
      n->i = src->llVal;
      return S_OK;
    case VT_BOOL:
      n->kind = Number::Signed;
      // VARIANT_TRUE is -1, so signed and real targets receive -1, not 1.
      n->i = src->boolVal;
      return S_OK;
    case VT_UI1:
      n->kind = Number::Unsigned;
      n->u = src->bVal;
      return S_OK;
    case VT_UI2:
      n->kind = Number::Unsigned;
      n->u = src->uiVal;
      return S_OK;
    case VT_UI4:
      n->kind = Number::Unsigned;
      n->u = src->ulVal;
      return S_OK;
    case VT_UINT:
      n->kind = Number::Unsigned;
      n->u = src->uintVal;
      return S_OK;
    case VT_UI8:
      n->kind = Number::Unsigned;
      n->u = src->ullVal;
      return S_OK;
    case VT_R4:
      n->kind = Number::Real;
      n->d = src->fltVal;
      return S_OK;
    case VT_R8:
      n->kind = Number::Real;
      n->d = src->dblVal;
      return S_OK;
    case VT_DATE:
      n->kind = Number::Real;
      n->d = src->date;
      return S_OK;
    case VT_CY:
      n->kind = Number::Real;
      // Currency is an integer scaled by 10000: 12345 stands for 1.2345.
      n->d = static_cast<double>(src->cyVal.int64) / 10000.0;
      return S_OK;
    case VT_BSTR:
      return parse_number(src->bstrVal, SysStringLen(src->bstrVal), n);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

bool is_unsigned_target(VARTYPE vt) {
  return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8;
}

// Sets the type word of dst only once the value has been stored, so on failure dst still carries
// the type it came with.
HRESULT to_number(VARIANT* dst, const VARIANT* src, VARTYPE vt) {
  Number n;
  // Without this branch VARIANT_TRUE would arrive as -1 and be refused as out of range. Here it
  // becomes 255 in VT_UI1 and 65535 in VT_UI2.
  if (src->vt == VT_BOOL && is_unsigned_target(vt)) {
    // A boolean keeps its bit pattern in an unsigned type: VARIANT_TRUE sets all bits.
    n.kind = Number::Unsigned;
    n.u = static_cast<uint64_t>(static_cast<int64_t>(src->boolVal));
    switch (vt) {
      case VT_UI1:
        dst->bVal = static_cast<BYTE>(n.u);
        break;
      case VT_UI2:
        dst->uiVal = static_cast<USHORT>(n.u);
        break;
      case VT_UI4:
        dst->ulVal = static_cast<ULONG>(n.u);
        break;
      case VT_UINT:
        dst->uintVal = static_cast<UINT>(n.u);
        break;
      default:
        dst->ullVal = n.u;
        break;
    }
    dst->vt = vt;
    return S_OK;
  }
  HRESULT hr = source_number(src, &n);
  if (FAILED(hr)) return hr;
  switch (vt) {
    case VT_I1: {
      // Using int8_t gives number_to signed limits whether or not plain char is signed.
      int8_t v;
      hr = number_to(n, &v);
      dst->cVal = static_cast<CHAR>(v);
      break;
    }
    case VT_UI1:
      hr = number_to(n, &dst->bVal);
      break;
    case VT_I2:
      hr = number_to(n, &dst->iVal);
      break;
    case VT_UI2:
      hr = number_to(n, &dst->uiVal);
      break;
    case VT_I4:
      hr = number_to(n, &dst->lVal);
      break;
    case VT_UI4:
      hr = number_to(n, &dst->ulVal);
      break;
    case VT_INT:
      hr = number_to(n, &dst->intVal);
      break;
    case VT_UINT:
      hr = number_to(n, &dst->uintVal);
      break;
    case VT_I8:
      hr = number_to(n, &dst->llVal);
      break;
    case VT_UI8:
      hr = number_to(n, &dst->ullVal);
      break;
    case VT_R8:
      // beyond_64_bits is not consulted for real targets, so integer text too long for 64 bits
      // still converts, to the nearest double. Integers above 2^53 may lose low digits.
      dst->dblVal = n.kind == Number::Real     ? n.d
                    : n.kind == Number::Signed ? static_cast<double>(n.i)
                                               : static_cast<double>(n.u);
      break;
    case VT_R4: {
      const double d = n.kind == Number::Real     ? n.d
                       : n.kind == Number::Signed ? static_cast<double>(n.i)
                                                  : static_cast<double>(n.u);
      // Compared as a double, before the narrowing cast. NaN fails both tests and so passes
      // through as NaN.
      if (std::isinf(d) || std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      dst->fltVal = static_cast<float>(d);
      break;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) return hr;
  dst->vt = vt;
  return S_OK;
}

// Text is tried as the words true and false, in any case and with blanks around them, and then as
// a number. Any nonzero number is true without rounding, so 0.4 and "0.4" both give VARIANT_TRUE.
HRESULT to_bool(VARIANT* dst, const VARIANT* src) {
  bool value;
  if (src->vt == VT_BSTR) {
    const OLECHAR* text = src->bstrVal;
    size_t len = SysStringLen(src->bstrVal);
    size_t i = 0;
    while (i < len && is_blank(text[i])) ++i;
    size_t end = len;
    while (end > i && is_blank(text[end - 1])) --end;
    if (equals_ignoring_case(text + i, end - i, "true")) {
      value = true;
    } else if (equals_ignoring_case(text + i, end - i, "false")) {
      value = false;
    } else {
      Number n;
      const HRESULT hr = parse_number(text, len, &n);
      if (FAILED(hr)) return hr;
      value = n.kind == Number::Real ? n.d != 0 : n.kind == Number::Signed ? n.i != 0 : n.u != 0;
    }
  } else {
    Number n;
    const HRESULT hr = source_number(src, &n);
    if (FAILED(hr)) return hr;
    value = n.kind == Number::Real ? n.d != 0 : n.kind == Number::Signed ? n.i != 0 : n.u != 0;
  }
  dst->vt = VT_BOOL;
  dst->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// The callers pass 7 digits for a float and 15 for a double, few enough to hide binary noise, so
// 0.1 prints as "0.1". The general format drops trailing zeros, and 1e20 comes out as "1E+20".
std::string format_real(double d, int digits) {
  if (d == 0) return "0";  // also for -0
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, digits);
  std::string s(buf, r.ptr);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

// Formats with integers only, so no digit is lost to a double. For -12500 the magnitude splits
// into 1 and 2500, the trailing zeros go, and the result is "-1.25".
std::string format_currency(int64_t v) {
  const bool negative = v < 0;
  // The negation is done in unsigned arithmetic because the lowest int64_t has no positive
  // counterpart.
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string s = std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac) {
    char f[5];
    // Filling from the right keeps leading zeros: a fraction of 5 becomes "0005", so 10005 prints
    // as "1.0005".
    for (int k = 3; k >= 0; --k, frac /= 10) f[k] = static_cast<char>('0' + frac % 10);
    size_t n = 4;
    while (n > 0 && f[n - 1] == '0') --n;
    s += '.';
    s.append(f, n);
  }
  return negative ? "-" + s : s;
}

HRESULT to_bstr(VARIANT* dst, const VARIANT* src, USHORT flags) {
  std::string text;
  switch (src->vt) {
    case VT_EMPTY:
      // Gives a zero-length string that is allocated, not a null BSTR.
      break;
    case VT_I1:
      text = std::to_string(static_cast<signed char>(src->cVal));
      break;
    case VT_I2:
      text = std::to_string(src->iVal);
      break;
    case VT_I4:
      text = std::to_string(src->lVal);
      break;
    case VT_INT:
      text = std::to_string(src->intVal);
      break;
    case VT_I8:
      text = std::to_string(src->llVal);
      break;
    case VT_UI1:
      text = std::to_string(src->bVal);
      break;
    case VT_UI2:
      text = std::to_string(src->uiVal);
      break;
    case VT_UI4:
      text = std::to_string(src->ulVal);
      break;
    case VT_UINT:
      text = std::to_string(src->uintVal);
      break;
    case VT_UI8:
      text = std::to_string(src->ullVal);
      break;
    case VT_R4:
      text = format_real(src->fltVal, 7);
      break;
    case VT_R8:
      text = format_real(src->dblVal, 15);
      break;
    case VT_CY:
      text = format_currency(src->cyVal.int64);
      break;
    case VT_BOOL:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
        text = src->boolVal ? "True" : "False";
      else
        text = std::to_string(src->boolVal);  // VARIANT_TRUE gives "-1"
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  if (!b) return E_OUTOFMEMORY;
  // The text built above is plain ASCII, so each char widens directly to one UTF-16 unit.
  for (size_t k = 0; k < text.size(); ++k) b[k] = static_cast<OLECHAR>(text[k]);
  dst->vt = VT_BSTR;
  dst->bstrVal = b;
  return S_OK;
}

// Writes a converted value to dst, which must come in initialised and holding nothing, as its old
// content is not released by the conversions. VariantChangeTypeEx passes a fresh local for this.
HRESULT coerce(VARIANT* dst, const VARIANT* src_in, USHORT flags, VARTYPE vt) {
  VARIANT plain;
  const VARIANT* src = src_in;
  if (src_in->vt & VT_BYREF) {
    const HRESULT hr = deref(src_in, &plain);
    if (FAILED(hr)) return hr;
    // plain only borrows the referenced value, so it is never cleared; doing so would free the
    // caller's data.
    src = &plain;
  }
  if (!valid_vt(src->vt)) return DISP_E_BADVARTYPE;
  // VT_ARRAY passes this test, but an array target succeeds only through the equal-type copy
  // below, as no conversion handles arrays.
  if ((vt & (VT_BYREF | VT_VECTOR | VT_RESERVED)) || !valid_base(vt & VT_TYPEMASK)) return DISP_E_BADVARTYPE;
  // This must precede the VT_NULL test further down, or copying VT_NULL to VT_NULL would be
  // refused.
  if (src->vt == vt) return VariantCopy(dst, src);
  switch (vt) {
    case VT_EMPTY:
      dst->vt = VT_EMPTY;
      return S_OK;
    case VT_NULL:
      dst->vt = VT_NULL;
      return S_OK;
    default:
      break;
  }
  if (src->vt == VT_NULL) return DISP_E_TYPEMISMATCH;
  switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
      return to_number(dst, src, vt);
    case VT_BOOL:
      return to_bool(dst, src);
    case VT_BSTR:
      return to_bstr(dst, src, flags);
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      // A null object pointer cannot be queried, so it is refused here. It converts only when the
      // type is already the same.
      if ((src->vt != VT_UNKNOWN && src->vt != VT_DISPATCH) || !src->punkVal) return DISP_E_TYPEMISMATCH;
      void* p = nullptr;
      const HRESULT hr = src->punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
      dst->vt = vt;
      // byref shares its storage with the interface members of the union. The reference taken by
      // QueryInterface now belongs to dst.
      dst->byref = p;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

// Sets the type word only and releases nothing, so it is for fresh storage; on a VARIANT that owns
// something it would leak the content.
void VariantInit(VARIANTARG* pvarg) {
  if (pvarg) pvarg->vt = VT_EMPTY;
}

// Releases what the VARIANT owns and marks it empty, so clearing it again does nothing more. The
// type word is read first, so the VARIANT must have been initialised.
HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  if (!valid_vt(pvarg->vt) && pvarg->vt != VT_BYREF) return DISP_E_BADVARTYPE;
  // A reference does not own its target, so only the type word is reset.
  if (!(pvarg->vt & VT_BYREF)) {
    if (pvarg->vt & VT_ARRAY) {
      if (pvarg->parray) {
        const HRESULT hr = SafeArrayDestroy(pvarg->parray);
        // SafeArrayDestroy refuses a locked array; the VARIANT then keeps its type and its array.
        if (FAILED(hr)) return hr;
      }
    } else {
      switch (pvarg->vt) {
        case VT_BSTR:
          SysFreeString(pvarg->bstrVal);
          break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
          if (pvarg->punkVal) pvarg->punkVal->Release();
          break;
        default:
          break;
      }
    }
  }
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  // Copying onto itself must stop here, before any duplicate is made or content cleared.
  if (pvargDest == pvargSrc) return S_OK;
  if (!valid_vt(pvargSrc->vt) && pvargSrc->vt != VT_BYREF) return DISP_E_BADVARTYPE;
  // Starts as a bitwise copy, which is complete for plain values and references. For owned types
  // the branches below replace the pointer with a duplicate or add a reference.
  VARIANT copy = *pvargSrc;
  if (!(pvargSrc->vt & VT_BYREF)) {
    if (pvargSrc->vt & VT_ARRAY) {
      if (pvargSrc->parray) {
        const HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (pvargSrc->vt == VT_BSTR) {
      if (pvargSrc->bstrVal) {
        // The byte length keeps embedded nulls and strings holding binary data intact.
        copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                             SysStringByteLen(pvargSrc->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
      }
    } else if (pvargSrc->vt == VT_UNKNOWN || pvargSrc->vt == VT_DISPATCH) {
      if (copy.punkVal) copy.punkVal->AddRef();
    }
  }
  // Cleared only after the copy is complete, because the source may live inside the destination,
  // for instance as an element of its array. If clearing fails, the new copy is released and the
  // destination keeps its value.
  const HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *pvargDest = copy;
  return S_OK;
}

// Works like VariantCopy but stores the value a reference points to, so the result owns its
// content and does not depend on the variable referred to.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  VARIANT plain;
  const HRESULT hr = deref(pvargSrc, &plain);
  if (FAILED(hr)) return hr;
  if (pvarDest == pvargSrc) {
    // The copy must be made before the destination (the reference) is overwritten.
    VARIANT tmp;
    VariantInit(&tmp);
    const HRESULT hc = VariantCopy(&tmp, &plain);
    if (FAILED(hc)) return hc;
    *pvarDest = tmp;
    return S_OK;
  }
  return VariantCopy(pvarDest, &plain);
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, 0, wFlags, vt);
}

// The locale is not used: numbers are read and written the same way for every caller.
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID /*lcid*/, USHORT wFlags,
                            VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (pvargDest == pvarSrc && pvarSrc->vt == vt) return S_OK;
  VARIANT result;
  VariantInit(&result);
  // result is separate from both arguments, so the source and destination may be the same VARIANT:
  // the old value is still there to read during the conversion.
  const HRESULT hr = coerce(&result, pvarSrc, wFlags, vt);
  if (FAILED(hr)) return hr;
  // The destination must be initialised, as its old content is released here. If it holds a locked
  // array this fails, and the converted value is released instead.
  const HRESULT hc = VariantClear(pvargDest);
  if (FAILED(hc)) {
    VariantClear(&result);
    return hc;
  }
  *pvargDest = result;
  return S_OK;
}
