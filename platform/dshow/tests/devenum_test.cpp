// The system device enumerator lists the filters registered in a category as monikers; the property
// bag of each gives its "FriendlyName" and "CLSID", and the moniker binds to the filter itself.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/devenum.h>
#include <dshow/streams.h>

#include <string>
#include <vector>

#include "testfilters.h"

namespace {

// {6B1C0E61-3C61-4B7E-9D55-3E7B7F1A0B01} and ...0B02: two converters registered under friendly names.
DEFINE_GUID(CLSID_NamedA, 0x6B1C0E61, 0x3C61, 0x4B7E, 0x9D, 0x55, 0x3E, 0x7B, 0x7F, 0x1A, 0x0B, 0x01);
DEFINE_GUID(CLSID_NamedB, 0x6B1C0E61, 0x3C61, 0x4B7E, 0x9D, 0x55, 0x3E, 0x7B, 0x7F, 0x1A, 0x0B, 0x02);
// A category nothing is registered in.
DEFINE_GUID(CLSID_EmptyCategory, 0x6B1C0E61, 0x3C61, 0x4B7E, 0x9D, 0x55, 0x3E, 0x7B, 0x7F, 0x1A, 0x0B, 0x03);

class DevEnumTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. SUCCEEDED also accepts S_FALSE, which
  // CoInitializeEx returns when COM is already initialised on this thread. The ASSERT lines return
  // from this function at the first failure, so the converters are registered only after the
  // module is.
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_EQ(S_OK, dshow_test::RegisterConverter(CLSID_NamedA, u"Test Scaler Deluxe", MERIT_NORMAL,
                                                  MEDIATYPE_Video, MEDIASUBTYPE_YV12, MEDIASUBTYPE_IYUV));
    ASSERT_EQ(S_OK, dshow_test::RegisterConverter(CLSID_NamedB, u"Another Test Scaler", MERIT_NORMAL,
                                                  MEDIATYPE_Video, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_IYUV));
  }
  static void TearDownTestSuite() { dshow_test::RevokeConverters(); }
};

// The strings are copies and the moniker is a held reference, so an entry stays usable after the
// enumerator and property bag in List are gone.
struct Entry {
  std::u16string name, clsid, display;
  ComPtr<IMoniker> moniker;
};

// Walks the category and reads each moniker's properties. The caller must check *result: the
// vector is empty unless it is S_OK. Checks here are EXPECT because gtest's ASSERT macros need a
// function returning void.
std::vector<Entry> List(REFCLSID category, HRESULT* result) {
  std::vector<Entry> out;
  ComPtr<ICreateDevEnum> devenum;
  *result = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                             devenum.put_void());
  if (FAILED(*result)) return out;
  ComPtr<IEnumMoniker> e;
  *result = devenum->CreateClassEnumerator(category, e.put(), 0);
  // S_FALSE, the answer for an empty category, is a success code, so FAILED would let it through
  // to the loop with no enumerator to call.
  if (*result != S_OK) return out;
  IMoniker* m = nullptr;
  while (e->Next(1, &m, nullptr) == S_OK) {
    Entry entry;
    // Next hands over a reference; Attach adopts it without adding another, and m stays valid
    // below because the entry holds it.
    entry.moniker = ComPtr<IMoniker>::Attach(m);
    ComPtr<IPropertyBag> bag;
    EXPECT_EQ(S_OK, m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    EXPECT_EQ(S_OK, bag->Read(u"FriendlyName", &v, nullptr));
    entry.name = v.bstrVal;
    VariantClear(&v);
    // VariantClear freed the first string and reset v to VT_EMPTY, so this read, unlike the one
    // above, requests no particular type.
    EXPECT_EQ(S_OK, bag->Read(u"CLSID", &v, nullptr));
    entry.clsid = v.bstrVal;
    VariantClear(&v);
    EXPECT_EQ(E_INVALIDARG, bag->Read(u"NoSuchProperty", &v, nullptr));
    LPOLESTR display = nullptr;
    EXPECT_EQ(S_OK, m->GetDisplayName(nullptr, nullptr, &display));
    entry.display = display;
    // The caller owns the display name, which is freed once the entry has its copy.
    CoTaskMemFree(display);
    out.push_back(std::move(entry));
  }
  return out;
}

TEST_F(DevEnumTest, LegacyCategoryListsRegisteredFiltersWithNamesAndBindsThem) {
  HRESULT hr;
  auto entries = List(CLSID_LegacyAmFilterCategory, &hr);
  ASSERT_EQ(S_OK, hr);
  // Points into entries, so the vector must not change while a is in use.
  const Entry* a = nullptr;
  bool writer = false;
  for (auto& e : entries) {
    if (e.name == u"Test Scaler Deluxe") a = &e;
    if (e.name == u"File writer") writer = true;
  }
  ASSERT_NE(nullptr, a);
  EXPECT_TRUE(writer) << "the runtime's own filters are listed too";
  // A GUID in text form takes 38 characters plus the terminator, so 64 is ample.
  WCHAR text[64];
  StringFromGUID2(CLSID_NamedA, text, 64);
  EXPECT_EQ(std::u16string(text), a->clsid);
  // Position 0 means the name starts with this prefix, not merely contains it.
  EXPECT_EQ(0u, a->display.find(u"@device:sw:"));

  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(S_OK, a->moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.put_void()));
  CLSID clsid{};
  filter->GetClassID(&clsid);
  EXPECT_EQ(CLSID_NamedA, clsid);
}

TEST_F(DevEnumTest, EmptyCategoryGivesSFalseAndNoEnumerator) {
  ComPtr<ICreateDevEnum> devenum;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                   devenum.put_void()));
  // Starts as a non-null dummy so that the null check below proves the call cleared it.
  IEnumMoniker* e = reinterpret_cast<IEnumMoniker*>(1);
  EXPECT_EQ(S_FALSE, devenum->CreateClassEnumerator(CLSID_EmptyCategory, &e, 0));
  EXPECT_EQ(nullptr, e);
  EXPECT_EQ(E_POINTER, devenum->CreateClassEnumerator(CLSID_EmptyCategory, nullptr, 0));
}

}  // namespace
