// The disc engines' module: each engine created by its class identifier.
#include <com/factory.h>

#include "audio_cd_engine.h"
#include "bluray_engine.h"
#include "dvd_engine.h"

namespace {

// Class creation and registration both read this table, so an engine without a row can be neither
// created nor registered here. The threading model "Both" lets COM create an engine directly in a
// single-threaded or a multithreaded apartment.
const com::ClassEntry kClasses[] = {
    {&CLSID_AudioCdEngine, u"Audio CD engine", &disc_engines::CAudioCdEngine::Create, u"Both"},
    {&CLSID_DvdEngine, u"DVD engine", &disc_engines::CDvdEngine::Create, u"Both"},
    {&CLSID_BluRayEngine, u"Blu-ray engine", &disc_engines::CBluRayEngine::Create, u"Both"},
};
constexpr int kClassCount = sizeof kClasses / sizeof kClasses[0];

}  // namespace

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return com::get_class_object(kClasses, kClassCount, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() {
  return com::register_classes(kClasses, kClassCount, com::this_module_path().c_str(), true);
}

// Passes the same table and module path as DllRegisterServer; only the last argument differs.
MODULE_EXPORT HRESULT DllUnregisterServer() {
  return com::register_classes(kClasses, kClassCount, com::this_module_path().c_str(), false);
}
