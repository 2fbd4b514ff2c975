// GUID text and byte forms, BSTR storage and the task allocator.
#include "com/com.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// {4303A294-A3D4-4007-BD8C-DD0E090E971B}: a sample of no class.
DEFINE_GUID(kSample, 0x4303A294, 0xA3D4, 0x4007, 0xBD, 0x8C, 0xDD, 0x0E, 0x09, 0x0E, 0x97, 0x1B);

// The count of 39 is 32 hex digits, 4 hyphens, 2 braces and the terminator. The returned length
// includes that terminator, and a buffer one unit too small yields 0 instead of cut text.
TEST(Guid, FormatsUpperCaseBraced) {
  OLECHAR buf[39];
  ASSERT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{4303A294-A3D4-4007-BD8C-DD0E090E971B}");
  EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);  // no room for the terminator
  EXPECT_EQ(com::guid_to_string(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
}

TEST(Guid, RoundTripsThroughTextAndBytes) {
  // The list runs from all zeros to all ones, so a field that loses its leading zeros or has its
  // top bit sign-extended fails to come back equal.
  const GUID cases[] = {
      GUID_NULL,   IID_IUnknown,
      IID_IStream, IID_ISequentialStream,
      kSample,     {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
  for (const GUID& g : cases) {
    // StringFromCLSID allocates the text and the caller owns it, hence the CoTaskMemFree once both
    // parsers have read it.
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(g, &text), S_OK);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, g);
    IID iid{};
    EXPECT_EQ(IIDFromString(text, &iid), S_OK);
    EXPECT_TRUE(IsEqualIID(iid, g));
    CoTaskMemFree(text);

    GUID g2{};
    EXPECT_TRUE(com::guid_from_string(com::guid_to_string(g), &g2));
    EXPECT_EQ(g2, g);
    BYTE bytes[16];
    com::guid_to_bytes(g, bytes);
    EXPECT_EQ(com::guid_from_bytes(bytes), g);
  }
}

// The first three fields are stored low byte first, so 0x4303A294 becomes 94 A2 03 43 and 0xA3D4
// becomes D4 A3, while the last eight bytes keep the order in which the text shows them.
TEST(Guid, BytesAreLittleEndianFields) {
  // As Python's uuid.UUID('4303a294-a3d4-4007-bd8c-dd0e090e971b').bytes_le gives them.
  const BYTE expected[16] = {0x94, 0xA2, 0x03, 0x43, 0xD4, 0xA3, 0x07, 0x40,
                             0xBD, 0x8C, 0xDD, 0x0E, 0x09, 0x0E, 0x97, 0x1B};
  BYTE bytes[16];
  com::guid_to_bytes(kSample, bytes);
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
  EXPECT_EQ(std::memcmp(&kSample, expected, 16), 0);  // the in-memory layout on this machine
}

TEST(Guid, ParsesEitherCaseAndRefusesMalformedText) {
  GUID g{};
  // guid_from_string accepts the text with or without braces and hex digits of either case;
  // CLSIDFromString below insists on the braces.
  EXPECT_TRUE(com::guid_from_string(std::string_view("{4303a294-a3d4-4007-bd8c-dd0e090e971b}"), &g));
  EXPECT_EQ(g, kSample);
  EXPECT_TRUE(com::guid_from_string(std::string_view("4303A294-A3D4-4007-BD8C-DD0E090E971B"), &g));
  EXPECT_EQ(g, kSample);
  // Each entry breaks one rule: no text, no digits, a digit short, no closing brace, a missing
  // hyphen, a non-hex digit, a trailing character, the wrong brackets. The fifth has an extra
  // digit at the end to make up for its hyphen, so it is still 38 characters long and a check of
  // the length alone would let it through.
  const char* bad[] = {"",
                       "{}",
                       "{4303A294-A3D4-4007-BD8C-DD0E090E971}",
                       "{4303A294-A3D4-4007-BD8C-DD0E090E971B",
                       "{4303A294A3D4-4007-BD8C-DD0E090E971B0}",
                       "{4303A294-A3D4-4007-BD8C-DD0E090E971G}",
                       "{4303A294-A3D4-4007-BD8C-DD0E090E971B}x",
                       "(4303A294-A3D4-4007-BD8C-DD0E090E971B)"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(com::guid_from_string(std::string_view(text), &g));
    // Widening one char at a time is enough because these texts are plain ASCII.
    const std::u16string wide(text, text + std::strlen(text));
    CLSID c{};
    // Both functions refuse the same text but with different codes, and callers that test for a
    // particular one depend on that.
    EXPECT_EQ(CLSIDFromString(wide.c_str(), &c), CO_E_CLASSSTRING);
    EXPECT_EQ(IIDFromString(wide.c_str(), &c), E_INVALIDARG);
  }
  // CLSIDFromString takes the braced form only.
  CLSID c{};
  EXPECT_EQ(CLSIDFromString(u"4303A294-A3D4-4007-BD8C-DD0E090E971B", &c), CO_E_CLASSSTRING);
}

TEST(Bstr, StoresLengthInFrontAndTerminates) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  // The length is kept in bytes without the terminator: 3 units of 2 bytes give 6, the value read
  // from the four bytes before the text.
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(b[3], 0);
  DWORD prefix;
  std::memcpy(&prefix, reinterpret_cast<BYTE*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  // The alignment is asked of the text pointer, not of the length prefix that sits 4 bytes before
  // it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);

  // Embedded zeros count.
  BSTR z = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(SysStringLen(z), 3u);
  EXPECT_EQ(z[1], 0);
  EXPECT_EQ(z[2], u'b');

  // Byte lengths: an odd count keeps its bytes and a zero unit follows.
  BSTR odd = SysAllocStringByteLen("xyz", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  // Three bytes hold one whole 16-bit unit, so the unit count rounds down to 1 while the byte
  // count stays 3.
  EXPECT_EQ(SysStringLen(odd), 1u);
  EXPECT_EQ(std::memcmp(odd, "xyz\0\0", 5), 0);

  // A null source gives zeroed text of the asked length (filled by the caller, as a stream reader does).
  BSTR empty = SysAllocStringByteLen(nullptr, 8);
  EXPECT_EQ(SysStringLen(empty), 4u);
  // The loop runs to 4 inclusive to cover the terminator behind the four units.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(empty[i], 0);

  // A length that wrapped below zero (a stored length of 1 minus the terminator) is refused.
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  // 0x80000000 units of 2 bytes come to 2^32 bytes, which a 32-bit length would store as 0.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);

  // The source lies inside the string being replaced, so the new copy has to be made before the
  // old storage is freed. The call updates b, and the later SysFreeString must use that new
  // pointer.
  EXPECT_TRUE(SysReAllocString(&b, b + 1));  // overlapping source
  EXPECT_EQ(std::u16string(b), u"bc");
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  SysFreeString(b);
  SysFreeString(z);
  SysFreeString(odd);
  SysFreeString(empty);
}

TEST(Bstr, ConvertsUtf8) {
  BSTR b = com::bstr_from_utf8("Grüße \xF0\x9F\x8E\xAC");
  // Six units for the word and the space plus two for the pair make 8.
  EXPECT_EQ(SysStringLen(b), 8u);  // the emoji is a surrogate pair
  EXPECT_EQ(com::bstr_to_utf8(b), "Grüße \xF0\x9F\x8E\xAC");
  SysFreeString(b);
  EXPECT_EQ(com::bstr_to_utf8(nullptr), "");
}

TEST(GlobalMemory, KeepsHandleAcrossGrowthAndCountsLocks) {
  HGLOBAL h = GlobalAlloc(GHND, 4);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 4u);
  auto* p = static_cast<BYTE*>(GlobalLock(h));
  EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0);
  p[0] = 7;
  EXPECT_EQ(GlobalReAlloc(h, 1000, GMEM_ZEROINIT), nullptr);  // locked: would move
  // GlobalUnlock returns FALSE when the lock count reaches zero, so a false result here means the
  // block is fully unlocked.
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GlobalReAlloc(h, 1000, GMEM_ZEROINIT), h);
  EXPECT_EQ(GlobalSize(h), 1000u);
  // Growth may move the memory while the handle stays the same, so the pointer has to be fetched
  // again.
  p = static_cast<BYTE*>(GlobalLock(h));
  EXPECT_EQ(p[0], 7);
  EXPECT_EQ(p[999], 0);
  GlobalUnlock(h);
  EXPECT_EQ(GlobalFree(h), nullptr);
  int not_a_block = 0;
  // GlobalFree returns null on success and hands the handle back on failure, as it does for this
  // address that no GlobalAlloc returned.
  EXPECT_EQ(GlobalFree(&not_a_block), static_cast<HGLOBAL>(&not_a_block));
  EXPECT_EQ(GlobalLock(&not_a_block), nullptr);
}

}  // namespace
