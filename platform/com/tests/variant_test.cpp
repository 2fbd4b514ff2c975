// VARIANT lifetime, copies and type changes, including under a locale with a decimal comma.
#include "com/com.h"

#include "suite_test/test_env.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <string>
#include <vector>

namespace {

// A value description that tables can hold; made into a real VARIANT when used.
struct Val {
  // Every argument has a default and the constructor is not explicit, so {} is an empty value and
  // {VT_I4, 5} converts in place inside a table row. Each family has its own slot: i for signed
  // integers and booleans, u for unsigned integers, d for reals and s for text. The vt decides
  // which slot make reads.
  Val(VARTYPE t = VT_EMPTY, int64_t iv = 0, uint64_t uv = 0, double dv = 0, std::u16string sv = {})
      : vt(t), i(iv), u(uv), d(dv), s(std::move(sv)) {}
  VARTYPE vt;
  int64_t i;
  uint64_t u;
  double d;
  std::u16string s;
};

// These helpers keep table rows short. They don't check ranges; make narrows the number to the
// width of the type, so a row should pass a value that fits.
Val I1(int v) { return {VT_I1, v}; }
Val UI1(unsigned v) { return {VT_UI1, 0, v}; }
Val I2(int v) { return {VT_I2, v}; }
Val UI2(unsigned v) { return {VT_UI2, 0, v}; }
Val I4(int64_t v) { return {VT_I4, v}; }
Val UI4(uint64_t v) { return {VT_UI4, 0, v}; }
Val INT_(int64_t v) { return {VT_INT, v}; }
Val UINT_(uint64_t v) { return {VT_UINT, 0, v}; }
Val I8(int64_t v) { return {VT_I8, v}; }
Val UI8(uint64_t v) { return {VT_UI8, 0, v}; }
Val R4(double v) { return {VT_R4, 0, 0, v}; }
Val R8(double v) { return {VT_R8, 0, 0, v}; }
// True is stored as -1, the value of VARIANT_TRUE. A row that needs a true stored as 1 builds the
// Val directly.
Val BOOL_(bool v) { return {VT_BOOL, v ? -1 : 0}; }
Val STR(const char16_t* v) { return {VT_BSTR, 0, 0, 0, v}; }
Val EMPTY() { return {}; }
Val NUL() { return {VT_NULL}; }

// Builds a VARIANT that the caller owns. For VT_BSTR it holds a new string, so the caller must
// pass it to VariantClear; the other types made here own nothing.
VARIANT make(const Val& v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = v.vt;
  switch (v.vt) {
    case VT_I1:
      r.cVal = static_cast<CHAR>(v.i);
      break;
    case VT_UI1:
      r.bVal = static_cast<BYTE>(v.u);
      break;
    case VT_I2:
      r.iVal = static_cast<SHORT>(v.i);
      break;
    case VT_UI2:
      r.uiVal = static_cast<USHORT>(v.u);
      break;
    case VT_I4:
      r.lVal = static_cast<LONG>(v.i);
      break;
    case VT_UI4:
      r.ulVal = static_cast<ULONG>(v.u);
      break;
    case VT_INT:
      r.intVal = static_cast<INT>(v.i);
      break;
    case VT_UINT:
      r.uintVal = static_cast<UINT>(v.u);
      break;
    case VT_I8:
      r.llVal = v.i;
      break;
    case VT_UI8:
      r.ullVal = v.u;
      break;
    case VT_R4:
      r.fltVal = static_cast<float>(v.d);
      break;
    case VT_R8:
      r.dblVal = v.d;
      break;
    case VT_BOOL:
      r.boolVal = static_cast<VARIANT_BOOL>(v.i);
      break;
    case VT_BSTR:
      // Passing the length gives empty text a real zero-length BSTR instead of a null pointer.
      r.bstrVal = SysAllocStringLen(v.s.data(), static_cast<UINT>(v.s.size()));
      break;
    // VT_EMPTY and VT_NULL have no payload, so the type word set above is enough.
    default:
      break;
  }
  return r;
}

// Turns a VARIANT into text for failure messages. same_value also compares integers and booleans
// through this text, so each of their cases has to print the full value; a shortened format would
// let different values pass as equal.
std::string describe(const VARIANT& v) {
  char buf[96];
  switch (v.vt) {
    case VT_I1:
      std::snprintf(buf, sizeof buf, "I1 %d", static_cast<signed char>(v.cVal));
      break;
    case VT_UI1:
      std::snprintf(buf, sizeof buf, "UI1 %u", v.bVal);
      break;
    case VT_I2:
      std::snprintf(buf, sizeof buf, "I2 %d", v.iVal);
      break;
    case VT_UI2:
      std::snprintf(buf, sizeof buf, "UI2 %u", v.uiVal);
      break;
    case VT_I4:
      std::snprintf(buf, sizeof buf, "I4 %d", v.lVal);
      break;
    case VT_UI4:
      std::snprintf(buf, sizeof buf, "UI4 %u", v.ulVal);
      break;
    case VT_INT:
      std::snprintf(buf, sizeof buf, "INT %d", v.intVal);
      break;
    case VT_UINT:
      std::snprintf(buf, sizeof buf, "UINT %u", v.uintVal);
      break;
    case VT_I8:
      std::snprintf(buf, sizeof buf, "I8 %lld", static_cast<long long>(v.llVal));
      break;
    case VT_UI8:
      std::snprintf(buf, sizeof buf, "UI8 %llu", static_cast<unsigned long long>(v.ullVal));
      break;
    case VT_R4:
      // Nine significant digits identify a float uniquely and seventeen a double, so two reals
      // that differ also look different in a message.
      std::snprintf(buf, sizeof buf, "R4 %.9g", v.fltVal);
      break;
    case VT_R8:
      std::snprintf(buf, sizeof buf, "R8 %.17g", v.dblVal);
      break;
    case VT_BOOL:
      std::snprintf(buf, sizeof buf, "BOOL %d", v.boolVal);
      break;
    case VT_BSTR:
      return "BSTR \"" + com::bstr_to_utf8(v.bstrVal) + "\"";
    default:
      // Other types show just their number, so two values of such a type look the same here
      // whatever they hold.
      std::snprintf(buf, sizeof buf, "vt %u", v.vt);
      break;
  }
  return buf;
}

// One row of the conversion table: convert from to the type to, expect hr and, on success, the
// value expect. In rows that fail, expect stays {} and is not looked at.
struct Case {
  Val from;
  VARTYPE to;
  HRESULT hr;
  Val expect;  // used when hr is S_OK
  // Last and defaulted, so that just the rows testing VARIANT_ALPHABOOL need to name it.
  USHORT flags = 0;
};

constexpr int64_t kI8Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI8Max = std::numeric_limits<int64_t>::max();
// This value has no exact double: converted to a real it rounds up to 18446744073709551616, which
// is what the VT_R8 row expects.
constexpr uint64_t kU8Max = std::numeric_limits<uint64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr HRESULT OK = S_OK;
constexpr HRESULT OVER = DISP_E_OVERFLOW;
constexpr HRESULT MISMATCH = DISP_E_TYPEMISMATCH;

// Reals are rounded first and range-checked afterwards, with ties going to the even neighbour. For
// VT_UI1, 254.5 becomes 254 and fits, while 255.5 becomes 256 and overflows; -0.4 becomes 0 and
// fits, while -0.6 becomes -1 and overflows. Booleans differ from integers here: a true of -1
// gives 255 as VT_UI1, although the integer -1 overflows the same type.
std::vector<Case> change_type_cases() {
  // Text rows separate two failures: text that is not a number is a type mismatch, and a number
  // that doesn't fit is an overflow. Large whole numbers must be parsed exactly, because
  // 18446744073709551615 fits VT_UI8 and one more does not, yet both are the same double. Going to
  // text, VT_R8 keeps 15 significant digits and VT_R4 keeps 7, so a third becomes
  // 0.333333333333333 or 0.3333333, and negative zero prints as 0.
  return {
      // Integer to integer: in range, at the limits, one past them.
      {I4(100), VT_I1, OK, I1(100)},
      {I4(-128), VT_I1, OK, I1(-128)},
      {I4(128), VT_I1, OVER, {}},
      {I4(-129), VT_I1, OVER, {}},
      {I4(255), VT_UI1, OK, UI1(255)},
      {I4(256), VT_UI1, OVER, {}},
      {I4(-1), VT_UI1, OVER, {}},
      {I4(-32768), VT_I2, OK, I2(-32768)},
      {I4(32768), VT_I2, OVER, {}},
      {I4(65535), VT_UI2, OK, UI2(65535)},
      {I2(-1), VT_UI2, OVER, {}},
      {I8(2147483647), VT_I4, OK, I4(2147483647)},
      {I8(2147483648LL), VT_I4, OVER, {}},
      {I8(-2147483648LL), VT_I4, OK, I4(-2147483648LL)},
      {I8(-2147483649LL), VT_I4, OVER, {}},
      {I4(-1), VT_UI4, OVER, {}},
      {UI4(4294967295u), VT_I4, OVER, {}},
      {UI4(4294967295u), VT_UINT, OK, UINT_(4294967295u)},
      {I8(4294967296LL), VT_UI4, OVER, {}},
      {I8(4294967296LL), VT_UINT, OVER, {}},
      {I8(-2147483649LL), VT_INT, OVER, {}},
      {INT_(-5), VT_I4, OK, I4(-5)},
      {I4(-5), VT_INT, OK, INT_(-5)},
      {UINT_(7), VT_UI4, OK, UI4(7)},
      {UI8(kU8Max), VT_I8, OVER, {}},
      {UI8(static_cast<uint64_t>(kI8Max)), VT_I8, OK, I8(kI8Max)},
      {I8(-1), VT_UI8, OVER, {}},
      {I8(kI8Max), VT_UI8, OK, UI8(static_cast<uint64_t>(kI8Max))},
      {UI1(200), VT_I1, OVER, {}},
      {I1(-1), VT_I8, OK, I8(-1)},
      // Reals to integers round half to even; the rounded value must fit.
      {R8(2.5), VT_I4, OK, I4(2)},
      {R8(3.5), VT_I4, OK, I4(4)},
      {R8(-2.5), VT_I4, OK, I4(-2)},
      {R8(-3.5), VT_I4, OK, I4(-4)},
      {R8(2.4999), VT_I4, OK, I4(2)},
      {R8(2.5000001), VT_I4, OK, I4(3)},
      {R8(2147483647.4), VT_I4, OK, I4(2147483647)},
      {R8(2147483647.5), VT_I4, OVER, {}},
      {R8(-2147483648.5), VT_I4, OK, I4(-2147483648LL)},
      {R8(254.5), VT_UI1, OK, UI1(254)},
      {R8(255.5), VT_UI1, OVER, {}},
      {R8(-0.4), VT_UI1, OK, UI1(0)},
      {R8(-0.6), VT_UI1, OVER, {}},
      {R8(1e19), VT_I8, OVER, {}},
      {R8(1e19), VT_UI8, OK, UI8(10000000000000000000ull)},
      {R8(18446744073709551616.0), VT_UI8, OVER, {}},
      {R8(-9223372036854775808.0), VT_I8, OK, I8(kI8Min)},
      {R8(kNaN), VT_I4, OVER, {}},
      {R8(kInf), VT_I2, OVER, {}},
      {R4(1.5), VT_I2, OK, I2(2)},
      {R4(-1.5), VT_I1, OK, I1(-2)},
      {R4(0.5), VT_UINT, OK, UINT_(0)},
      // Integers and reals to reals.
      {I4(123), VT_R8, OK, R8(123)},
      {UI8(kU8Max), VT_R8, OK, R8(18446744073709551616.0)},
      {I8(kI8Min), VT_R4, OK, R4(-9223372036854775808.0)},
      {R8(1e39), VT_R4, OVER, {}},
      {R8(-1e39), VT_R4, OVER, {}},
      {R8(3.4e38), VT_R4, OK, R4(3.4e38)},
      {R8(0.1), VT_R4, OK, R4(0.1)},
      {R4(0.1), VT_R8, OK, R8(static_cast<double>(0.1f))},
      // Booleans.
      {I4(0), VT_BOOL, OK, BOOL_(false)},
      {I4(5), VT_BOOL, OK, BOOL_(true)},
      {R8(0.0), VT_BOOL, OK, BOOL_(false)},
      {R8(0.1), VT_BOOL, OK, BOOL_(true)},
      {UI8(kU8Max), VT_BOOL, OK, BOOL_(true)},
      {BOOL_(true), VT_I4, OK, I4(-1)},
      {BOOL_(true), VT_I1, OK, I1(-1)},
      {BOOL_(true), VT_UI1, OK, UI1(255)},
      {BOOL_(true), VT_UI4, OK, UI4(4294967295u)},
      {BOOL_(false), VT_UI1, OK, UI1(0)},
      {BOOL_(true), VT_R8, OK, R8(-1)},
      {STR(u"True"), VT_BOOL, OK, BOOL_(true)},
      {STR(u"false"), VT_BOOL, OK, BOOL_(false)},
      {STR(u" TRUE "), VT_BOOL, OK, BOOL_(true)},
      {STR(u"0"), VT_BOOL, OK, BOOL_(false)},
      {STR(u"2.5"), VT_BOOL, OK, BOOL_(true)},
      {STR(u"yes"), VT_BOOL, MISMATCH, {}},
      // Text to numbers, C locale.
      {STR(u"42"), VT_I4, OK, I4(42)},
      {STR(u" -17 "), VT_I4, OK, I4(-17)},
      {STR(u"\t+8\r\n"), VT_I1, OK, I1(8)},
      {STR(u"1.5"), VT_I4, OK, I4(2)},
      {STR(u"2.5"), VT_I4, OK, I4(2)},
      {STR(u"1e3"), VT_I4, OK, I4(1000)},
      {STR(u"1.5E2"), VT_I2, OK, I2(150)},
      {STR(u"128"), VT_I1, OVER, {}},
      {STR(u"-1"), VT_UI4, OVER, {}},
      {STR(u"4294967295"), VT_UI4, OK, UI4(4294967295u)},
      {STR(u"4294967296"), VT_UI4, OVER, {}},
      {STR(u"18446744073709551615"), VT_UI8, OK, UI8(kU8Max)},
      {STR(u"18446744073709551616"), VT_UI8, OVER, {}},
      {STR(u"-9223372036854775808"), VT_I8, OK, I8(kI8Min)},
      {STR(u"-9223372036854775809"), VT_I8, OVER, {}},
      {STR(u"99999999999999999999"), VT_R8, OK, R8(1e20)},
      {STR(u"1.5"), VT_R8, OK, R8(1.5)},
      {STR(u"-0.25"), VT_R4, OK, R4(-0.25)},
      {STR(u".5"), VT_R8, OK, R8(0.5)},
      {STR(u"5."), VT_R8, OK, R8(5)},
      {STR(u"1e400"), VT_R8, OVER, {}},
      {STR(u"1e39"), VT_R4, OVER, {}},
      {STR(u"1e-400"), VT_R8, OK, R8(0)},
      {STR(u"12abc"), VT_I4, MISMATCH, {}},
      {STR(u""), VT_I4, MISMATCH, {}},
      {STR(u"   "), VT_R8, MISMATCH, {}},
      {STR(u"1,5"), VT_R8, MISMATCH, {}},
      {STR(u"1 000"), VT_I4, MISMATCH, {}},
      {STR(u"-"), VT_I4, MISMATCH, {}},
      {STR(u"."), VT_R8, MISMATCH, {}},
      {STR(u"1e"), VT_R8, MISMATCH, {}},
      {STR(u"0x10"), VT_I4, MISMATCH, {}},
      {STR(u"--1"), VT_I4, MISMATCH, {}},
      {STR(u"nan"), VT_R8, MISMATCH, {}},
      {STR(u"inf"), VT_R8, MISMATCH, {}},
      // Numbers to text, C locale.
      {I1(-5), VT_BSTR, OK, STR(u"-5")},
      {UI1(200), VT_BSTR, OK, STR(u"200")},
      {I2(-32768), VT_BSTR, OK, STR(u"-32768")},
      {UI2(65535), VT_BSTR, OK, STR(u"65535")},
      {I4(-2147483648LL), VT_BSTR, OK, STR(u"-2147483648")},
      {UI4(4294967295u), VT_BSTR, OK, STR(u"4294967295")},
      {INT_(12), VT_BSTR, OK, STR(u"12")},
      {UINT_(4000000000u), VT_BSTR, OK, STR(u"4000000000")},
      {I8(kI8Min), VT_BSTR, OK, STR(u"-9223372036854775808")},
      {UI8(kU8Max), VT_BSTR, OK, STR(u"18446744073709551615")},
      {R8(1.5), VT_BSTR, OK, STR(u"1.5")},
      {R8(0.1), VT_BSTR, OK, STR(u"0.1")},
      {R8(1.0 / 3), VT_BSTR, OK, STR(u"0.333333333333333")},
      {R8(1e20), VT_BSTR, OK, STR(u"1E+20")},
      {R8(1.5e-5), VT_BSTR, OK, STR(u"1.5E-05")},
      {R8(-0.0), VT_BSTR, OK, STR(u"0")},
      {R8(123456789), VT_BSTR, OK, STR(u"123456789")},
      {R8(-2.5), VT_BSTR, OK, STR(u"-2.5")},
      {R4(0.1), VT_BSTR, OK, STR(u"0.1")},
      {R4(1.0 / 3), VT_BSTR, OK, STR(u"0.3333333")},
      {R4(3.4028235e38), VT_BSTR, OK, STR(u"3.402823E+38")},
      {BOOL_(true), VT_BSTR, OK, STR(u"-1")},
      {BOOL_(false), VT_BSTR, OK, STR(u"0")},
      {Val(VT_BOOL, 1), VT_BSTR, OK, STR(u"1")},  // a true stored as 1 keeps its value
      {Val(VT_BOOL, 1), VT_UI2, OK, UI2(1)},
      {Val(VT_BOOL, 1), VT_BSTR, OK, STR(u"True"), VARIANT_ALPHABOOL},
      {BOOL_(true), VT_BSTR, OK, STR(u"True"), VARIANT_ALPHABOOL},
      {BOOL_(false), VT_BSTR, OK, STR(u"False"), VARIANT_ALPHABOOL},
      // Empty, null and same-type copies.
      {EMPTY(), VT_I4, OK, I4(0)},
      {EMPTY(), VT_R8, OK, R8(0)},
      {EMPTY(), VT_BOOL, OK, BOOL_(false)},
      {EMPTY(), VT_BSTR, OK, STR(u"")},
      {NUL(), VT_I4, MISMATCH, {}},
      {NUL(), VT_BSTR, MISMATCH, {}},
      {STR(u"same"), VT_BSTR, OK, STR(u"same")},
      {R8(2.75), VT_R8, OK, R8(2.75)},
  };
}

// The type must match before any value is compared, so an I4 of 5 is not equal to an INT of 5.
// Reals are compared with ==, which treats 0.0 and -0.0 as equal and a NaN as unequal to itself.
// Strings are compared by content, since the two sides hold separate allocations.
bool same_value(const VARIANT& got, const VARIANT& want) {
  if (got.vt != want.vt) return false;
  switch (got.vt) {
    case VT_R4:
      return got.fltVal == want.fltVal;
    case VT_R8:
      return got.dblVal == want.dblVal;
    case VT_BSTR:
      return com::bstr_view(got.bstrVal) == com::bstr_view(want.bstrVal);
    default:
      // For integers and booleans the printed text carries the whole value, so a true stored as 1
      // differs from one stored as -1.
      return describe(got) == describe(want);
  }
}

// Runs under whatever locale the calling thread has, which lets the two table tests share it and
// demand identical results.
void run_change_type_table() {
  for (const Case& c : change_type_cases()) {
    VARIANT src = make(c.from);
    VARIANT dst;
    // The destination starts empty so that the failure branch can tell whether a failed conversion
    // wrote to it.
    VariantInit(&dst);
    const HRESULT hr = VariantChangeType(&dst, &src, c.flags, c.to);
    const std::string what = describe(src) + " -> vt " + std::to_string(c.to);
    EXPECT_EQ(hr, c.hr) << what;
    // The value is checked when success was both expected and returned. Otherwise the destination
    // must still be empty, which also reports the value produced by a conversion that should have
    // failed.
    if (c.hr == S_OK && hr == S_OK) {
      VARIANT want = make(c.expect);
      EXPECT_TRUE(same_value(dst, want)) << what << ": got " << describe(dst) << ", want " << describe(want);
      if (dst.vt == VT_BSTR && src.vt == VT_BSTR) {
        // A string converted to its own type must be a new allocation. A shared pointer would be
        // freed twice by the two VariantClear calls below.
        EXPECT_NE(dst.bstrVal, src.bstrVal) << what;
      }
      VariantClear(&want);
    } else {
      EXPECT_EQ(dst.vt, VT_EMPTY) << what << ": failed conversion wrote " << describe(dst);
    }
    VariantClear(&dst);
    VariantClear(&src);
  }
}

// Selects no locale, and a C++ program starts in the C locale until something changes it.
TEST(VariantChangeType, TableInCLocale) { run_change_type_table(); }

// Finds or builds a locale whose decimal separator is a comma.
locale_t comma_locale() {
  // Returns the first name the system knows, and the caller must free the result. The mask covers
  // number formatting alone; with a null base, the other categories come from the C locale.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
    locale_t l = newlocale(LC_NUMERIC_MASK, name, nullptr);
    if (l) return l;
  }
  // Compile one into this process's private folder when the locale sources are installed.
  if (!suite_test::have_program("localedef")) return nullptr;
  // The output path given to localedef contains slashes, so the compiled locale goes to that
  // folder and not to the system's locale archive.
  const std::string dir = suite_test::make_temp_dir("locale");
  const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (suite_test::run_command(cmd) != 0) return nullptr;
  // The C library searches the folder in LOCPATH when newlocale runs, so the variable has to be
  // set before that call and can be removed right after it.
  setenv("LOCPATH", dir.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler keep;  // the C library keeps the locale path for the process
#endif
  locale_t l = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr);
  unsetenv("LOCPATH");
  return l;
}

TEST(VariantChangeType, TableUnderDecimalCommaLocale) {
  locale_t comma = comma_locale();
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma is installed or can be built";
  // uselocale changes the calling thread only and returns the locale that was active, which is
  // needed to undo the change.
  locale_t old = uselocale(comma);
  char probe[16];
  // Proves that formatting really uses a comma now. Without this check the table could pass in a
  // plain C locale and show nothing about locale independence.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5") << "the locale is not in effect";
  // The expected results are the same as in the C locale: "1.5" still parses, "1,5" is still
  // refused, and output uses a point.
  run_change_type_table();
  // The old locale goes back first, because freeing a locale that is still in use is undefined.
  uselocale(old);
  freelocale(comma);
}

// Covers who owns the strings when source and destination are the same VARIANT and when they
// differ. In place, the old text must be read before it is freed.
TEST(VariantChangeType, InPlaceConversionFreesTheOldValue) {
  VARIANT v = make(STR(u"  42 "));
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_UI2), S_OK);  // LeakSanitizer catches a kept BSTR
  EXPECT_EQ(v.vt, VT_UI2);
  EXPECT_EQ(v.uiVal, 42);
  // A failure leaves the VARIANT as it was.
  VARIANT t = make(STR(u"4x"));
  // Keeping the pointer shows that a failed call leaves the very same string in place, not an
  // equal copy.
  BSTR before = t.bstrVal;
  EXPECT_EQ(VariantChangeType(&t, &t, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(t.vt, VT_BSTR);
  EXPECT_EQ(t.bstrVal, before);
  VariantClear(&t);
  // A different destination is cleared before it takes the result.
  VARIANT dst = make(STR(u"old"));
  VARIANT src = make(I4(7));
  // The string "old" must be freed by this call, since nothing else holds it afterwards. The
  // source is an integer and needs no clearing.
  EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), S_OK);
  EXPECT_EQ(com::bstr_to_utf8(dst.bstrVal), "7");
  VariantClear(&dst);
}

TEST(VariantChangeType, ReadsThroughByRefAndRefusesBadTypes) {
  LONG value = 300;
  VARIANT ref;
  // The type word and the pointer are both set by hand, so VariantInit isn't needed for this one.
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &value;
  VARIANT out;
  VariantInit(&out);
  // The value 300 is read through the pointer and fits VT_I2, but VT_I1 ends at 127 and overflows
  // below.
  EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_I2), S_OK);
  EXPECT_EQ(out.vt, VT_I2);
  EXPECT_EQ(out.iVal, 300);
  EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_I1), DISP_E_OVERFLOW);

  VARIANT src = make(I4(1));
  // Two kinds of refusal are told apart: a target that can't be a VARIANT type at all gives
  // DISP_E_BADVARTYPE, while VT_DISPATCH is a proper type that an integer can't be turned into and
  // gives a mismatch.
  EXPECT_EQ(VariantChangeType(&out, &src, 0, 0x0FFF), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_I4 | VT_VECTOR), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(nullptr, &src, 0, VT_I4), E_INVALIDARG);
  VARIANT bad;
  bad.vt = 0x0FFF;
  // VariantClear has to report a type it doesn't know instead of treating the value as plain data.
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

// Counts references so that copies and clears can be checked.
struct Counted : IUnknown {
  // The count starts at 1 for the test's own hold on the object. Release never deletes, so the
  // object can live on the stack and the count can be read at any time.
  LONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

TEST(Variant, CopyIsDeepAndClearReleases) {
  VARIANT a = make(STR(u"text"));
  VARIANT b;
  VariantInit(&b);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(com::bstr_view(b.bstrVal), u"text");
  // Copying a VARIANT onto itself must succeed; clearing the destination first would destroy the
  // source.
  EXPECT_EQ(VariantCopy(&b, &b), S_OK);
  VariantClear(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);

  Counted obj;
  VARIANT u;
  u.vt = VT_UNKNOWN;
  // The pointer is stored without AddRef, so u merely borrows the object and must not be cleared.
  // The count stays at 1 until the copy into b makes it 2.
  u.punkVal = &obj;
  ASSERT_EQ(VariantCopy(&b, &u), S_OK);  // also frees b's BSTR
  EXPECT_EQ(obj.refs, 2);
  VARIANT c;
  VariantInit(&c);
  // Converting to the same interface type is a copy with its own reference, which takes the count
  // to 3. Clearing c and then b brings it back to 1.
  EXPECT_EQ(VariantChangeType(&c, &b, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(obj.refs, 3);
  VariantClear(&c);
  VariantClear(&b);
  EXPECT_EQ(obj.refs, 1);

  // Arrays are copied whole.
  VARIANT arr;
  arr.vt = VT_ARRAY | VT_BSTR;
  // Two elements with lower bound 0, so index 1 is the last one and element 0 stays a null string.
  arr.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  LONG i = 1;
  BSTR s = SysAllocString(u"x");
  // The array stores its own copy of the string, which is why s is freed straight away.
  EXPECT_TRUE(SUCCEEDED(SafeArrayPutElement(arr.parray, &i, s)));
  SysFreeString(s);
  VARIANT arr2;
  VariantInit(&arr2);
  ASSERT_EQ(VariantCopy(&arr2, &arr), S_OK);
  EXPECT_NE(arr2.parray, arr.parray);
  // The original is cleared before the copy is read, so an element shared between the two arrays
  // would show up as a use of freed memory.
  VariantClear(&arr);
  BSTR got = nullptr;
  // The element comes back as a new string that the caller has to free, apart from the one in the
  // array.
  EXPECT_EQ(SafeArrayGetElement(arr2.parray, &i, &got), S_OK);
  EXPECT_EQ(com::bstr_view(got), u"x");
  SysFreeString(got);
  VariantClear(&arr2);

  // VariantCopyInd copies what a reference points to.
  BSTR text = SysAllocString(u"pointed");
  VARIANT ref;
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &text;
  VARIANT ind;
  VariantInit(&ind);
  ASSERT_EQ(VariantCopyInd(&ind, &ref), S_OK);
  EXPECT_EQ(ind.vt, VT_BSTR);
  // The copy must own its text: ind is cleared and text is freed separately below.
  EXPECT_NE(ind.bstrVal, text);
  EXPECT_EQ(com::bstr_view(ind.bstrVal), u"pointed");
  VariantClear(&ind);
  SysFreeString(text);

  // A VT_BYREF value owns nothing.
  LONG x = 5;
  VARIANT r;
  r.vt = VT_BYREF;
  r.byref = &x;
  // Clearing resets the VARIANT but must not follow the pointer, since x is a local variable that
  // was never allocated.
  EXPECT_EQ(VariantClear(&r), S_OK);
  EXPECT_EQ(x, 5);
}

// Fixes the binary layout for 64-bit builds: the type word and reserved words fill the first 8
// bytes, and the value union takes the other 16. Code that exchanges VARIANTs in binary form
// depends on these offsets.
TEST(Variant, LayoutKeepsTypeWordAndWidenedValue) {
  EXPECT_EQ(sizeof(VARIANT), 24u);
  EXPECT_EQ(offsetof(VARIANT, vt), 0u);
  EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
  EXPECT_EQ(offsetof(VARIANT, bstrVal), 8u);
}

}  // namespace
