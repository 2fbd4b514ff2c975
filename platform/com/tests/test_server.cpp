// A small in-process server: one aggregatable class with a counter interface.
#include "test_server.h"

#include <cstdlib>
#include <new>

namespace {

// Implements an in-process COM server with one counter class that can stand alone or be part of an
// outer object. The kClasses table ties the class ID to CTestCounter::Create, and the exported
// functions hand that table to the com helpers for class objects and registration. Environment
// variables, read on each call, let a test make creation or registration fail.
class CTestCounter : public CUnknown, public ITestCounter {
 public:
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr) {
    // Reports a failure code yet still returns an object, so the caller's handling of both at once
    // can be exercised.
    if (std::getenv("COM_TEST_SERVER_CREATE_FAILS")) {
      *phr = E_ACCESSDENIED;
      return new (std::nothrow) CTestCounter(outer);
    }
    return new (std::nothrow) CTestCounter(outer);
  }

  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ITestCounter) return GetInterface(static_cast<ITestCounter*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP Add(LONG n) override {
    value_ += n;
    return S_OK;
  }
  STDMETHODIMP Get(LONG* value) override {
    if (!value) return E_POINTER;
    *value = value_;
    return S_OK;
  }

 private:
  explicit CTestCounter(LPUNKNOWN outer) : CUnknown("CTestCounter", outer) {}
  LONG value_ = 0;
};

const com::ClassEntry kClasses[] = {
    {&CLSID_ComTestCounter, u"COM test counter", &CTestCounter::Create, u"Both"},
};
constexpr int kClassCount = sizeof kClasses / sizeof kClasses[0];

}  // namespace

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return com::get_class_object(kClasses, kClassCount, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() {
  // Returns before register_classes is called, so a forced failure registers nothing.
  if (std::getenv("COM_TEST_SERVER_REGISTER_FAILS")) return E_ACCESSDENIED;
  return com::register_classes(kClasses, kClassCount, com::this_module_path().c_str(), true);
}

MODULE_EXPORT HRESULT DllUnregisterServer() {
  return com::register_classes(kClasses, kClassCount, com::this_module_path().c_str(), false);
}
