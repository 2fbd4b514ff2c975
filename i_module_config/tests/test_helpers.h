// Small helpers shared by the settings library's tests.
#pragma once

#include <string>
#include <vector>

#include <IModuleConfig.h>
#include <com/bstr.h>
#include <com/variant.h>

namespace moduleconfig_test {

// Records every notification; lives on the stack, so reference counting is a formality.
class CallbackRecorder : public IModuleCallback {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IModuleCallback) {
      *ppv = static_cast<IModuleCallback*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP OnParamsChanged(LONG count, const GUID* ids) override {
    calls.emplace_back(ids, ids + count);
    return S_OK;
  }
  std::vector<std::vector<GUID>> calls;
};

// A VARIANT that clears itself.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  VARIANT* operator&() { return &v; }
  VARIANT* operator->() { return &v; }
  static void I4(VARIANT* v, LONG x) {
    VariantClear(v);
    v->vt = VT_I4;
    v->lVal = x;
  }
};

inline VARIANT make_i4(LONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.llVal = 0;
  v.lVal = x;
  return v;
}

inline VARIANT make_r8(double x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}

// Caller clears it.
inline VARIANT make_bstr(const char16_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

inline std::u16string take_bstr(BSTR b) {
  std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  return s;
}

}  // namespace moduleconfig_test
