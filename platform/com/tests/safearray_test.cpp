// One-dimensional SAFEARRAYs: bounds, access, owned elements, copies and resizing.
#include "com/com.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SafeArray, ByteVectorAsAThumbnailBuffer) {
  // The 52 elements have the indices 0 to 51, so the upper bound is 51 and not the count.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 40 + 12);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(psa), 1u);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  LONG lo = -1, hi = -1;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 51);
  // Dimensions are numbered from 1, so a one-dimensional array refuses both 2 and 0.
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &hi), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lo), DISP_E_BADINDEX);

  BYTE* data = nullptr;
  // Access locks the array until the matching SafeArrayUnaccessData. Destroying it in between is
  // refused, which keeps the data pointer valid, and a second unaccess has no lock left to drop.
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  for (int k = 0; k < 52; ++k) EXPECT_EQ(data[k], 0);
  data[51] = 0xAB;
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  LONG i = 51;
  BYTE b = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, &i, &b), S_OK);
  EXPECT_EQ(b, 0xAB);
  i = 52;
  EXPECT_EQ(SafeArrayGetElement(psa, &i, &b), DISP_E_BADINDEX);
  i = -1;
  EXPECT_EQ(SafeArrayPutElement(psa, &i, &b), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, LowerBoundAndRefusedShapes) {
  // Three elements from -2 have the indices -2, -1 and 0, so the upper bound is -2 + 3 - 1 = 0.
  // Each element holds ten times its index, and reading -20 at index -2 shows that the lower bound
  // is subtracted.
  SAFEARRAYBOUND b{3, -2};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 1, &b);
  ASSERT_NE(psa, nullptr);
  LONG hi = 0;
  EXPECT_TRUE(SUCCEEDED(SafeArrayGetUBound(psa, 1, &hi)));
  EXPECT_EQ(hi, 0);
  for (LONG i = -2; i <= 0; ++i) {
    LONG v = i * 10;
    EXPECT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
  }
  LONG i = -2, v = 0;
  EXPECT_TRUE(SUCCEEDED(SafeArrayGetElement(psa, &i, &v)));
  EXPECT_EQ(v, -20);
  i = 1;
  EXPECT_EQ(SafeArrayGetElement(psa, &i, &v), DISP_E_BADINDEX);
  SafeArrayDestroy(psa);

  SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, two), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  // 0x40000000 elements of 4 bytes make exactly 2^32 bytes, which would wrap to 0 in a 32-bit
  // size.
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 0x40000000u), nullptr);  // 4 GiB of data
  SAFEARRAY* empty = SafeArrayCreateVector(VT_R8, 5, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(SUCCEEDED(SafeArrayGetUBound(empty, 1, &hi)));
  // With no elements the upper bound is one below the lower one, 5 + 0 - 1 = 4, so a loop from
  // lower to upper bound runs zero times.
  EXPECT_EQ(hi, 4);
  SafeArrayDestroy(empty);
}

TEST(SafeArray, OwnsStringsAndVariantsAndCopiesDeeply) {
  SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 2);
  EXPECT_EQ(strings->fFeatures & FADF_BSTR, FADF_BSTR);
  BSTR a = SysAllocString(u"alpha");
  LONG i = 0;
  // A BSTR element is passed as the string pointer itself, whereas the VT_I4 test above passes the
  // address of its value.
  EXPECT_EQ(SafeArrayPutElement(strings, &i, a), S_OK);
  SysFreeString(a);                                            // the array keeps its own copy
  EXPECT_EQ(SafeArrayPutElement(strings, &i, nullptr), S_OK);  // replacing frees the old copy
  BSTR b = SysAllocString(u"beta");
  EXPECT_TRUE(SUCCEEDED(SafeArrayPutElement(strings, &i, b)));
  SysFreeString(b);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(strings, &copy), S_OK);
  // The source goes first, so the string read below can only come from storage that the copy owns.
  SafeArrayDestroy(strings);
  BSTR got = nullptr;
  EXPECT_EQ(SafeArrayGetElement(copy, &i, &got), S_OK);
  EXPECT_EQ(com::bstr_view(got), u"beta");
  // SafeArrayGetElement returned a fresh copy of the string, which the caller frees separately
  // from the array.
  SysFreeString(got);
  SafeArrayDestroy(copy);

  // The second argument is the lower bound, so the single element has index 1.
  SAFEARRAY* vars = SafeArrayCreateVector(VT_VARIANT, 1, 1);
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"inside");
  i = 1;
  EXPECT_EQ(SafeArrayPutElement(vars, &i, &v), S_OK);
  // The array copied the variant together with its string, so the caller still clears its own.
  VariantClear(&v);
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(SafeArrayGetElement(vars, &i, &out), S_OK);
  EXPECT_EQ(com::bstr_view(out.bstrVal), u"inside");
  VariantClear(&out);
  SafeArrayDestroy(vars);
}

TEST(SafeArray, RedimKeepsPrefixAndFreesDropped) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 3);
  for (LONG i = 0; i < 3; ++i) {
    BSTR s = SysAllocString(u"x");
    EXPECT_TRUE(SUCCEEDED(SafeArrayPutElement(psa, &i, s)));
    SysFreeString(s);
  }
  SAFEARRAYBOUND smaller{1, 0};
  EXPECT_EQ(SafeArrayRedim(psa, &smaller), S_OK);  // LeakSanitizer checks the two dropped strings
  // Growing from 1 to 4 keeps the string at index 0 and fills the new slots with null, not with
  // what they held before the shrink.
  SAFEARRAYBOUND larger{4, 0};
  EXPECT_EQ(SafeArrayRedim(psa, &larger), S_OK);
  BSTR* data = nullptr;
  EXPECT_TRUE(SUCCEEDED(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data))));
  EXPECT_EQ(com::bstr_view(data[0]), u"x");
  EXPECT_EQ(data[3], nullptr);
  // While the data is accessed a resize is refused, since it could move the elements away from
  // under the pointer.
  EXPECT_EQ(SafeArrayRedim(psa, &smaller), DISP_E_ARRAYISLOCKED);
  SafeArrayUnaccessData(psa);
  SafeArrayDestroy(psa);
}

}  // namespace
