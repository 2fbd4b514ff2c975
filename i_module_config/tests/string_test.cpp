// vxstring: construction, formatting rules of the modules' runtime, append, compare, narrow copies.
#include <VXString>
#include <win32/strings.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

using Veltrane::BaseUtils::vxstring;

namespace {

std::u16string text(const vxstring& s) { return s.c_str() ? std::u16string(s.c_str()) : std::u16string(); }

struct Case {
  const char* what;
  std::function<vxstring()> make;
  std::u16string expected;
};

}  // namespace

TEST(moduleconfig_string, WideFormattingTable) {
  const char16_t wide[] = u"wide";
  const char narrow[] = "narr\xC3\xA9";  // "narré" in UTF-8
  const Case cases[] = {
      {"plain text", [] { return vxstring(u"Bit rate"); }, u"Bit rate"},
      {"double percent", [] { return vxstring(u"100%%"); }, u"100%"},
      {"percent before bracket dropped", [] { return vxstring(u"Deblock strength (%)"); },
       u"Deblock strength ()"},
      {"percent at the end dropped", [] { return vxstring(u"50%"); }, u"50"},
      {"text with a conversion keeps it", [] { return vxstring(u"a %d b"); }, u"a %d b"},
      {"two ints", [] { return vxstring(u"%d x %d", 720, 576); }, u"720 x 576"},
      {"negative and width", [] { return vxstring(u"[%5d|%-5d|%05d]", -42, 7, 33); }, u"[  -42|7    |00033]"},
      {"long is 32 bits", [] { return vxstring(u"%ld %lu", -1, 0xFFFFFFFFu); }, u"-1 4294967295"},
      {"I64 is 64 bits", [] { return vxstring(u"%I64d %I64u", INT64_MIN, UINT64_MAX); },
       u"-9223372036854775808 18446744073709551615"},
      {"ll is 64 bits", [] { return vxstring(u"%lld", 1LL << 40); }, u"1099511627776"},
      {"short truncates", [] { return vxstring(u"%hd %hu", 65535, 65535); }, u"-1 65535"},
      {"hex and octal", [] { return vxstring(u"%x %X %08X %o %#x", 255, 255, 0xBEEF, 8, 16); },
       u"ff FF 0000BEEF 10 0x10"},
      {"fixed six decimals", [] { return vxstring(u"%f", 2.5); }, u"2.500000"},
      {"precision and width", [] { return vxstring(u"%8.3f|%.0f|%g", 3.14159, 2.5, 0.0001); },
       u"   3.142|2|0.0001"},
      {"wide string", [wide] { return vxstring(u"<%s>", wide); }, u"<wide>"},
      {"narrow string with S", [narrow] { return vxstring(u"<%S>", narrow); }, u"<narr\u00e9>"},
      {"narrow string with hs", [narrow] { return vxstring(u"<%hs>", narrow); }, u"<narr\u00e9>"},
      {"wide string with ls", [wide] { return vxstring(u"<%ls>", wide); }, u"<wide>"},
      {"string width and precision", [wide] { return vxstring(u"[%6s|%-6s|%.2s]", wide, wide, wide); },
       u"[  wide|wide  |wi]"},
      {"null string", [] { return vxstring(u"%s", static_cast<const char16_t*>(nullptr)); }, u"(null)"},
      {"characters", [] { return vxstring(u"%c%C", u'\u00e9', 'A'); }, u"\u00e9A"},
      {"star width", [] { return vxstring(u"[%*d|%-*d]", 4, 1, 3, 2); }, u"[   1|2  ]"},
      {"negative star width is left", [] { return vxstring(u"[%*d]", -3, 5); }, u"[5  ]"},
      {"unknown conversion keeps char", [] { return vxstring(u"%y%d", 3); }, u"y3"},
      {"plus and space flags", [] { return vxstring(u"%+d % d", 5, 5); }, u"+5  5"},
      {"narrow format", [] { return vxstring("%s=%d", "n", 4); }, u"n=4"},
      {"narrow format wide arg", [wide] { return vxstring("%S|%ls", wide, wide); }, u"wide|wide"},
      {"narrow text converted from UTF-8", [] { return vxstring("caf\xC3\xA9 (%)"); }, u"caf\u00e9 ()"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.make()), c.expected) << c.what;
}

TEST(moduleconfig_string, NullAndEmpty) {
  const vxstring empty;
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_FALSE(static_cast<bool>(empty));
  EXPECT_EQ(empty.c_str(), nullptr);

  const vxstring from_null(static_cast<const WCHAR*>(nullptr));
  EXPECT_FALSE(static_cast<bool>(from_null));

  // A formatted empty text has a (zero-length) block.
  const vxstring blank(u"");
  EXPECT_TRUE(static_cast<bool>(blank));
  EXPECT_EQ(blank.length(), 0u);

  // Copies of an empty text carry no block.
  const vxstring copy(blank);
  EXPECT_FALSE(static_cast<bool>(copy));
}

TEST(moduleconfig_string, CompareWithoutContentDoesNotAssert) {
  const vxstring none;
  const vxstring blank(u"");
  const vxstring abc(u"abc");
  EXPECT_TRUE(none == none);
  EXPECT_TRUE(none == blank);
  EXPECT_TRUE(blank == none);
  EXPECT_FALSE(none == abc);
  EXPECT_FALSE(abc == none);
  EXPECT_TRUE(abc == vxstring(u"abc"));
  EXPECT_FALSE(abc == vxstring(u"ABC"));  // case-sensitive
  EXPECT_FALSE(abc == vxstring(u"abcd"));
  EXPECT_TRUE(abc == u"abc");
  EXPECT_TRUE(none == static_cast<const WCHAR*>(nullptr));
}

TEST(moduleconfig_string, AppendAndAssign) {
  vxstring s;
  s += u"tail";
  EXPECT_EQ(text(s), u"tail");
  s += vxstring(u" end");
  EXPECT_EQ(text(s), u"tail end");
  s += static_cast<const WCHAR*>(nullptr);
  EXPECT_EQ(text(s), u"tail end");

  s = u"[GOP] Gop length";
  EXPECT_EQ(text(s), u"[GOP] Gop length");
  // Assignment copies the text as it stands: no formatting.
  s = u"100%";
  EXPECT_EQ(text(s), u"100%");
  s = static_cast<const WCHAR*>(nullptr);
  EXPECT_FALSE(static_cast<bool>(s));

  vxstring a(u"self");
  a = a;
  EXPECT_EQ(text(a), u"self");
  a += a.c_str();
  EXPECT_EQ(text(a), u"selfself");
  a = a.c_str() + 2;
  EXPECT_EQ(text(a), u"lfself");
}

TEST(moduleconfig_string, NarrowCopyIsCachedUntilChanged) {
  vxstring s(u"caf\u00e9 \u20ac");  // 3-byte UTF-8 character at the end
  const char* first = s.narrow(CP_ACP);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(s.narrow(CP_ACP), first);  // same block

  s = u"\u20ac\u20ac\u20ac";  // needs 9 bytes, more than 2 per character
  const char* second = s.narrow(CP_ACP);
  EXPECT_STREQ(second, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");

  s += u"x";
  EXPECT_STREQ(s.narrow(CP_ACP), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xACx");

  vxstring none;
  EXPECT_EQ(none.narrow(CP_ACP), nullptr);
}
