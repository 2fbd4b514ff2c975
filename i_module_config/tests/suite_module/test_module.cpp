// A filter module whose one object is the test filter's settings class, created by class identifier.
#include <com/com.h>

#include "../test_filter.h"

using namespace moduleconfig_test;

namespace {

CUnknown* create_current(LPUNKNOWN outer, HRESULT*) { return new CTestFilter(&CLSID_TestFilter, 2, outer); }
CUnknown* create_next_version(LPUNKNOWN outer, HRESULT*) {
  return new CTestFilter(&CLSID_TestFilterV3, 3, outer);
}

const com::ClassEntry kClasses[] = {
    {&CLSID_TestFilter, u"ModuleConfig Test Filter", create_current, nullptr},
    {&CLSID_TestFilterV3, u"ModuleConfig Test Filter (settings version 3)", create_next_version, nullptr},
};
constexpr int kClassCount = sizeof kClasses / sizeof kClasses[0];

}  // namespace

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return com::get_class_object(kClasses, kClassCount, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() {
  return com::register_classes(kClasses, kClassCount, com::this_module_path().c_str(), true);
}

MODULE_EXPORT HRESULT DllUnregisterServer() {
  return com::register_classes(kClasses, kClassCount, com::this_module_path().c_str(), false);
}
