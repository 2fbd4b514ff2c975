// Second process of the persistence tests: creates the test filter by class identifier, stages and
// commits a known set of values, and saves them in the form asked for.
//   moduleconfig_peer stream FILE | readable KEY | binary KEY
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <com/com.h>
#include <win32/strings.h>

#include "test_filter.h"
#include "test_helpers.h"

using namespace moduleconfig_test;

namespace {

// Returns 1 so that main can report and leave in one statement; the last step of each save form
// keeps the result in rc instead, so the cleanup still runs.
int fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "moduleconfig_peer: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
  return 1;
}

// Stages six values and commits them with one call. The lambda keeps the first failure in hr:
// later calls skip SetValue but still clear their variant, so the text made for the file name is
// freed either way.
HRESULT stage(IModuleConfig* cfg) {
  HRESULT hr = S_OK;
  auto set = [&](const GUID& id, VARIANT v) {
    if (SUCCEEDED(hr)) hr = cfg->SetValue(&id, &v);
    VariantClear(&v);
  };
  set(PARAM_BitRate, make_i4(12300));
  set(PARAM_Mode, make_i4(2));
  set(PARAM_Quality, make_r8(0.125));
  set(PARAM_FileName, make_bstr(u"peer \u00e9t\u00e9.mp4"));
  VARIANT big;
  VariantInit(&big);
  big.vt = VT_UI8;
  // 2^64 - 2 fits neither a signed 64-bit integer nor a double exactly, so a lossy conversion
  // would change it.
  big.ullVal = 0xFFFFFFFFFFFFFFFEull;
  set(PARAM_MaxSize, big);
  set(PARAM_Offset, make_i4(-1));
  if (FAILED(hr)) return hr;
  VARIANT reason;
  VariantInit(&reason);
  hr = cfg->CommitChanges(&reason);
  VariantClear(&reason);
  return hr;
}

}  // namespace

// Exit codes: 0 when no failure was reported, 1 when a call failed, 2 for a wrong argument count
// or an unknown form. The form is looked at only after the values are committed.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: moduleconfig_peer stream FILE | readable KEY | binary KEY\n");
    return 2;
  }
  const std::string form = argv[1];
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return fail("CoInitialize", hr);
  IModuleConfig* cfg = nullptr;
  hr = CoCreateInstance(CLSID_TestFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IModuleConfig,
                        reinterpret_cast<void**>(&cfg));
  if (FAILED(hr)) return fail("CoCreateInstance", hr);
  hr = stage(cfg);
  if (FAILED(hr)) return fail("staging", hr);

  int rc = 0;
  if (form == "stream") {
    IStream* s = nullptr;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, &s);
    if (FAILED(hr)) return fail("CreateStreamOnHGlobal", hr);
    hr = cfg->Save(s, TRUE);
    if (FAILED(hr)) return fail("Save", hr);
    STATSTG st{};
    s->Stat(&st, STATFLAG_NONAME);
    std::vector<BYTE> bytes(static_cast<size_t>(st.cbSize.QuadPart));
    LARGE_INTEGER zero{};
    // Save leaves the position behind the last byte written; without the rewind Read would find
    // nothing and the file would hold zeros.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    s->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    s->Release();
    FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
      rc = fail("writing the file", E_FAIL);
    if (f) std::fclose(f);
  } else if (form == "readable" || form == "binary") {
    const std::u16string key = win32::utf8_to_utf16(argv[2]);
    hr = cfg->SaveToRegistry(HKEY_CURRENT_USER, key.c_str(), form == "readable");
    if (FAILED(hr)) rc = fail("SaveToRegistry", hr);
  } else {
    rc = 2;
  }
  cfg->Release();
  CoUninitialize();
  return rc;
}
